// Opens arbitrary bytes as a PNG file through the PNG reader and, when they
// open, reads its embedded colour profile and the image (small ones whole, any at its smallest level) with
// all bands and with the last band alone. Refusals are statuses; nothing may
// crash or read out of bounds.
//
// Chunk checksums are put right before the read: a mutation would almost
// always break one, and libpng would then refuse the file before any of the
// reader's own paths run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <cpl_vsi.h>

#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "formats/png/PNGImageReader.h"
#include "ReaderFuzzHarness.h"

using namespace Norvane;

namespace {

std::uint32_t crc32(const std::uint8_t* bytes, std::size_t size) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i)
        c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Rewrites the checksum of every whole chunk after the signature.
void fixChunkChecksums(std::vector<std::uint8_t>& file) {
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const std::uint32_t length = std::uint32_t(file[at]) << 24 | std::uint32_t(file[at + 1]) << 16 |
                                     std::uint32_t(file[at + 2]) << 8 | file[at + 3];
        if (length > file.size() - at - 12)
            return;
        const std::uint32_t crc = crc32(&file[at + 4], 4 + std::size_t(length));
        std::uint8_t* out = &file[at + 8 + length];
        out[0] = std::uint8_t(crc >> 24);
        out[1] = std::uint8_t(crc >> 16);
        out[2] = std::uint8_t(crc >> 8);
        out[3] = std::uint8_t(crc);
        at += 12 + std::size_t(length);
    }
}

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
    std::vector<std::uint8_t> bytes(data, data + size);
    fixChunkChecksums(bytes);
    VSILFILE* file = VSIFileFromMemBuffer(path.c_str(), bytes.data(), vsi_l_offset(bytes.size()), FALSE);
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
