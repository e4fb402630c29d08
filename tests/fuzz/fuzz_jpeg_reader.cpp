// Opens arbitrary bytes as a JPEG file through the reader, reads its blobs,
// then a few strips at magnification 1.0 (moving forward, then back to the
// top, which restarts the decompression) and a read at a reduced
// magnification, and releases the reader.
//
// The input goes through a scratch file (see ReaderFuzzHarness.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/jpeg/JpegImageReader.h"
#include "foundation/NVFileSpec.h"
#include "ReaderFuzzHarness.h"

using namespace Norvane;
using namespace Norvane::fuzz;

namespace {

const std::string& scratchPath()
{
    static const std::string path = scratchPathFor("fuzz_jpeg_reader", ".jpg");
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!writeScratch(scratchPath(), data, size)) {
        std::abort();
    }
    JpegImageReader* reader = JpegImageReader::create();
    if (!reader) {
        std::abort();
    }
    if (reader->initialize(NVFileSpec(scratchPath().c_str(), NVFileSpec::kUTF8), false) == NV_SUCCESS) {
        for (const char* name : {"exif", "xmp", "iccprofile"}) {
            readBlob(*reader, name);
        }
        // Scenes stay small; libjpeg decodes whole rows of the file anyway.
        const double width = std::min<double>(reader->getWidth(), 256.0);
        const double height = reader->getHeight();
        const double rows = std::min(height, 64.0);
        readStrips(*reader, NVIScene(0.0, 0.0, width, rows, 1.0), 4);
        if (height > 8.0) {
            readStrips(*reader, NVIScene(std::min(8.0, width / 2.0), std::min(height - 4.0, 40.0), width / 2.0, 4.0,
                                         1.0),
                       2);
        }
        readStrips(*reader, NVIScene(0.0, 0.0, width, std::min(rows, 2.0), 1.0), 2);
        readStrips(*reader, NVIScene(0.0, 0.0, std::floor(width / 2.0), std::floor(rows / 2.0), 0.5), 2);
    }
    reader->release();
    std::remove(scratchPath().c_str());
    return 0;
}
