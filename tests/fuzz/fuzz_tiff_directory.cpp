// Reads arbitrary bytes as a TIFF block, then runs the EXIF operations and a
// write and reload on whatever was read. Any crash, leak, sanitizer report
// or broken invariant is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "foundation/ExifAccessors.h"
#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOMemStream.h"
#include "foundation/TIFFDirectory.h"

using namespace Norvane;

namespace {

// True when no entry that trimming may remove is left in the tree.
bool onlyPointersLeft(const TIFFDirectory& dir)
{
    for (std::size_t i = 0; const TIFFDirectoryEntry* e = dir.getEntry(i); ++i) {
        if (!e->subDirectory || !onlyPointersLeft(*e->subDirectory)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    NVIOMemStream input;
    if (input.initialize(const_cast<std::uint8_t*>(data), size) != NV_SUCCESS || input.open() != NV_SUCCESS) {
        return 0;
    }
    TIFFDirectoryHolder holder;
    if (loadTIFFDirectory(holder, input) != NV_SUCCESS || !holder) {
        return 0;
    }

    static std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) {
        holder->dump(sink);
    }
    float x = 0;
    float y = 0;
    int unit = 0;
    getExifResolution(holder, x, y, unit);
    getExifOrientation(holder);
    swapExifPixelDimensions(holder);
    trimTIFFDirectory(holder, kExifApp1BlockLimit);

    NVIODynamicMemStream output;
    if (output.initialize(4096, 2.0f) != NV_SUCCESS || output.open() != NV_SUCCESS) {
        return 0;
    }
    if (writeTIFFDirectory(holder, output, true) != NV_SUCCESS) {
        return 0;
    }
    // Trimming must leave a block that fits, unless only the pointer entries
    // it never removes are left.
    if (output.getSize() > kExifApp1BlockLimit && !onlyPointersLeft(*holder)) {
        std::abort();
    }
    // What we wrote must read back.
    NVIOMemStream reread;
    if (reread.initialize(const_cast<std::uint8_t*>(output.getData()), output.getSize()) != NV_SUCCESS
        || reread.open() != NV_SUCCESS) {
        return 0;
    }
    TIFFDirectoryHolder back;
    if (loadTIFFDirectory(back, reread) != NV_SUCCESS || back->getEntryCount() != holder->getEntryCount()) {
        std::abort();
    }
    return 0;
}
