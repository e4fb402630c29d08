#include "formats/png/PNGImageReader.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <cpl_vsi.h>
#include <gdal_frmts.h>

#include "foundation/StatusData.h"

namespace Norvane {

namespace {

const char* const kPNGDriverOnly[] = {"PNG", nullptr};

constexpr NVStatus kCannotDecodeFile = 50311;
// The largest chunk other than image data that a PNG may carry here; the
// same cap libpng puts on its own chunk buffers.
constexpr std::uint32_t kMaxAncillaryChunkBytes = 8000000;
constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

NVStatus refuse(const std::string& reason)
{
    StatusData::begin(kCannotDecodeFile);
    StatusData::pushString(reason);
    StatusData::end();
    return kCannotDecodeFile;
}

struct FileCloser {
    void operator()(VSILFILE* file) const { VSIFCloseL(file); }
};

} // namespace

PNGImageReader* PNGImageReader::create() { return new (std::nothrow) PNGImageReader(); }

PNGImageReader::PNGImageReader() { setAllowedDrivers(kPNGDriverOnly); }

PNGImageReader::~PNGImageReader() = default;

NVStatus PNGImageReader::checkFile(const NVFileSpec& file) {
    const char* path = file.getUTF8String();
    // Through GDAL's file layer, so that its in-memory files are checked too.
    std::unique_ptr<VSILFILE, FileCloser> in(path ? VSIFOpenL(path, "rb") : nullptr);
    // What cannot be opened or is no PNG at all is left to the driver, which
    // reports it as usual.
    if (!in || VSIFSeekL(in.get(), 0, SEEK_END) != 0)
        return NV_SUCCESS;
    const vsi_l_offset end = VSIFTellL(in.get());
    unsigned char signature[8];
    if (VSIFSeekL(in.get(), 0, SEEK_SET) != 0 || VSIFReadL(signature, 1, sizeof signature, in.get()) != sizeof signature ||
        std::memcmp(signature, kSignature, sizeof signature) != 0)
        return NV_SUCCESS;
    const auto size = static_cast<std::uint64_t>(end);
    std::uint64_t at = sizeof signature;
    while (at + 8 <= size) {
        unsigned char header[8];
        if (VSIFSeekL(in.get(), at, SEEK_SET) != 0 || VSIFReadL(header, 1, 8, in.get()) != 8)
            break;
        const std::uint32_t length = std::uint32_t(header[0]) << 24 | std::uint32_t(header[1]) << 16 |
                                     std::uint32_t(header[2]) << 8 | header[3];
        char type[5] = {};
        for (int i = 0; i < 4; ++i) {
            const unsigned char c = header[4 + i];
            type[i] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? char(c) : '?';
        }
        if (length > 0x7FFFFFFFu)
            return refuse("chunk '" + std::string(type) + "' declares " + std::to_string(length) + " bytes");
        const bool imageData = std::strcmp(type, "IDAT") == 0;
        // Image data is streamed, never held whole: a cut-off file still
        // shows the rows it has, and its strips past the cut fail. Any other
        // chunk is read into one buffer, so its length, type, data and CRC
        // must lie inside the file.
        if (at + 12 + length > size) {
            if (imageData)
                break;
            return refuse("chunk '" + std::string(type) + "' declares " + std::to_string(length) +
                          " bytes, more than the file holds");
        }
        if (!imageData && length > kMaxAncillaryChunkBytes)
            return refuse("chunk '" + std::string(type) + "' of " + std::to_string(length) + " bytes is too large");
        if (std::strcmp(type, "IEND") == 0)
            break;
        at += 12 + std::uint64_t(length);
    }
    return NV_SUCCESS;
}

void PNGImageReader::registerDriver() {
    static std::once_flag registered;
    std::call_once(registered, [] { GDALRegister_PNG(); });
}

} // namespace Norvane
