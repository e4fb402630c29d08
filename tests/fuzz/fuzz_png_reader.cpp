// Opens arbitrary bytes as a PNG file through the PNG reader and, when they
// open, reads its embedded colour profile and the image (small ones whole, any at its smallest level) with
// all bands and with the last band alone. Refusals are statuses; nothing may
// crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <cpl_vsi.h>

#include "NVISceneBuffer.h"
#include "NVUtilException.h"
#include "PNGImageReader.h"
#include "ReaderFuzzHarness.h"

using namespace Norvane;

namespace {

void readAll(PNGImageReader& reader, double magnification) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (reader.getDimsAtMag(magnification, width, height) != NV_SUCCESS)
        return;
    // Big images are read at their smallest level only.
    if (std::uint64_t(width) * height > (std::uint64_t(1) << 20))
        return;
    const NVIScene scene(0.0, 0.0, width, height, magnification);
    const std::uint16_t last = std::uint16_t(reader.getNumBands() - 1);
    const NVIPixel lastBand(reader.getPixelProps(), &last, 1);
    for (const NVIPixel* props : {&reader.getPixelProps(), &lastBand}) {
        try {
            NVISceneBuffer buffer(*props, width, height);
            reader.read(buffer, scene);
        } catch (const NVUtilException&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = "/vsimem/fuzz_png_reader.png";
    VSILFILE* file = VSIFileFromMemBuffer(path.c_str(), const_cast<GByte*>(data), vsi_l_offset(size), FALSE);
    if (!file)
        std::abort();
    VSIFCloseL(file);
    PNGImageReader* reader = PNGImageReader::create();
    if (!reader)
        std::abort();
    if (reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false, true) == NV_SUCCESS) {
        fuzz::readBlob(*reader, "iccprofile");
        readAll(*reader, 1.0);
        readAll(*reader, reader->getMinMagnification());
    }
    reader->release();
    VSIUnlink(path.c_str());
    return 0;
}
