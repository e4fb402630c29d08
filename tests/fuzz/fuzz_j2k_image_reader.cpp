// Opens arbitrary bytes as a JPEG 2000 file (raw code-stream, JP2 or JPX)
// through the JPEG 2000 image reader and, when they open, reads the first
// a small window at the full-size image's bottom-right corner (as a client
// asks for one tile of a large picture: the read goes to the last tile
// without reading those before it), then the first strips of the image at
// its smallest level and, for small images, at full resolution, with all
// bands and with the last band alone. Refusals are statuses; nothing may
// crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jpeg2000/J2KImageReader.h"
#include "ReaderFuzzHarness.h"

using namespace Norvane;

namespace {

void readAt(J2KImageReader& reader, double magnification)
{
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (reader.getDimsAtMag(magnification, width, height) != NV_SUCCESS)
        return;
    // Strips are as wide as the image: wide images are read at a window.
    width = std::min<std::uint32_t>(width, 4096);
    height = std::min<std::uint32_t>(height, 4096);
    const NVIScene scene(0.0, 0.0, width, height, magnification);
    fuzz::readStrips(reader, scene, 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = fuzz::scratchPathFor("fuzz_j2k_image_reader", ".jp2");
    if (!fuzz::writeScratch(path, data, size))
        std::abort();
    J2KImageReader* reader = J2KImageReader::create();
    if (!reader)
        std::abort();
    if (reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), true, -1.0f, false) == NV_SUCCESS) {
        std::uint32_t width = 0, height = 0;
        if (reader->getDimsAtMag(1.0, width, height) == NV_SUCCESS && width > 0 && height > 0) {
            const std::uint32_t w = std::min<std::uint32_t>(width, 32), h = std::min<std::uint32_t>(height, 32);
            fuzz::readStrips(*reader, NVIScene(width - w, height - h, w, h, 1.0), 2);
        }
        readAt(*reader, reader->getMinMagnification());
        if (reader->getDimsAtMag(1.0, width, height) == NV_SUCCESS &&
            std::uint64_t(width) * height <= (std::uint64_t(1) << 18))
            readAt(*reader, 1.0);
    }
    reader->release();
    std::remove(path.c_str());
    return 0;
}
