/*
 * Sorts a stream into JP2-family file, raw code-stream or neither by comparing its leading bytes
 * with two fixed patterns. The longer signature box is tried first, and the code-stream marker
 * pair is read only when that does not match.
 */
#include "jpeg2000/Jpeg2000StreamDetection.h"

#include <cstdint>
#include <cstring>

namespace Norvane {

namespace {
const std::uint8_t kSignatureBox[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
const std::uint8_t kSocSiz[4] = {0xFF, 0x4F, 0xFF, 0x51};
} // namespace

NVStatus detectJpeg2000Stream(NVIOStreamInf& stream, int& kind)
{
    kind = kJpeg2000Neither;
    std::uint8_t head[12];
    const std::uint32_t got = stream.read(head, sizeof(head));
    if (got == sizeof(head)) {
        // The twelve bytes are handed back before the comparison, so the marker test below starts
        // at the same byte.
        if (NVStatus status = stream.seek(-12, NVIOStreamInf::Current))
            return status;
        if (std::memcmp(head, kSignatureBox, sizeof(head)) == 0) {
            kind = kJpeg2000Family;
            return NV_SUCCESS;
        }
    } else if (NVStatus status = stream.getLastError()) {
        return status;
    }
    std::uint8_t soc[4];
    if (stream.read(soc, sizeof(soc)) != sizeof(soc))
        return stream.getLastError();
    if (NVStatus status = stream.seek(-4, NVIOStreamInf::Current))
        return status;
    if (std::memcmp(soc, kSocSiz, sizeof(soc)) == 0)
        kind = kJpeg2000Codestream;
    return NV_SUCCESS;
}

} // namespace Norvane
