// Opens arbitrary bytes as a TIFF file through the reader (GeoTIFF keys
// included), reads its blobs, then the first strip or row of tiles and a
// small sub-scene at magnification 1.0, and releases the reader.
//
// The input goes through a scratch file (see ReaderFuzzHarness.h).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/tiff/TIFFXImageReader.h"
#include "foundation/NVFileSpec.h"
#include "ReaderFuzzHarness.h"

using namespace Norvane;
using namespace Norvane::fuzz;

namespace {

const std::string& scratchPath()
{
    static const std::string path = scratchPathFor("fuzz_tiff_reader", ".tif");
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!writeScratch(scratchPath(), data, size)) {
        std::abort();
    }
    TIFFXImageReader* reader = TIFFXImageReader::create();
    if (!reader) {
        std::abort();
    }
    if (reader->initialize(NVFileSpec(scratchPath().c_str(), NVFileSpec::kUTF8), false) == NV_SUCCESS) {
        for (const char* name : {"exif", "xmp", "iccprofile", "photoshop"}) {
            readBlob(*reader, name);
        }
        // Scenes stay small: one row of tiles or one strip at most.
        const double width = std::min<double>(reader->getWidth(), 256.0);
        const double height = reader->getHeight();
        const double rows = std::min<double>({height, 64.0, double(reader->getStripHeight())});
        readStrips(*reader, NVIScene(0.0, 0.0, width, rows, 1.0), 1);
        if (height > 8.0 && width > 2.0) {
            readStrips(*reader, NVIScene(width / 2.0, height / 2.0, width / 2.0, 4.0, 1.0), 1);
        }
    }
    reader->release();
    std::remove(scratchPath().c_str());
    return 0;
}
