/*
 * Reads, writes and orders the four version bytes that follow the signature in the file header.
 * The ordinal packs them into one number by which memberKind and the comparison operators rank
 * versions, while isAccepted tests the bytes themselves and decides whether readFileHeader
 * succeeds.
 */
#include "pyrion/container/QV3Version.h"

#include <cstring>

#include "pyrion/container/PyrionStatus.h"

namespace Norvane {

namespace {
constexpr std::uint8_t kSignature[4] = {0x70, 0x79, 0x72, 0x6E}; // "pyrn"
}

QV3Version::QV3Version() = default;

QV3Version::QV3Version(std::uint8_t major_, std::uint8_t minor_, std::uint8_t revision_, char letter_)
    : major(major_), minor(minor_), revision(revision_), letter(static_cast<std::uint8_t>(letter_))
{
}

NVStatus QV3Version::readFileHeader(NVIOStreamInf& stream)
{
    std::uint8_t bytes[8];
    if (stream.read(bytes, 8) != 8) {
        return PYRION_READ_ERROR;
    }
    if (std::memcmp(bytes, kSignature, 4) != 0) {
        return PYRION_BAD_VERSION;
    }
    // Filled in before the acceptance test, so a refused version can still be inspected; a short
    // read or a wrong signature leaves the old values.
    major = bytes[4];
    minor = bytes[5];
    revision = bytes[6];
    letter = bytes[7];
    return isAccepted() ? NV_SUCCESS : PYRION_BAD_VERSION;
}

NVStatus QV3Version::writeFileHeader(NVIOStreamInf& stream) const
{
    const std::uint8_t bytes[8] = {kSignature[0], kSignature[1], kSignature[2], kSignature[3],
                                   major, minor, revision, letter};
    return stream.write(bytes, 8) == 8 ? NV_SUCCESS : PYRION_WRITE_ERROR;
}

bool QV3Version::isAccepted() const
{
    if (major == 3 && minor == 0 && revision == 26) {
        // The letter 'p' falls in the gap and is refused.
        return letter == 'o' || (letter >= 'q' && letter <= 'u');
    }
    return major == 3 && minor == 4 && revision == 0 && letter == 'a';
}

std::int32_t QV3Version::ordinal() const
{
    // The major number sits in the top byte and weighs most: 3.0.26.q is 0x03001A71, below 3.4.0.a
    // at 0x03040061.
    const std::uint32_t v = (std::uint32_t{major} << 24) | (std::uint32_t{minor} << 16) |
                            (std::uint32_t{revision} << 8) | letter;
    return static_cast<std::int32_t>(v);
}

std::int32_t QV3Version::memberKind() const
{
    const std::int32_t qv4 = qv4Version().ordinal();
    const std::int32_t own = ordinal();
    if (own < qv4) {
        return 2;
    }
    return own == qv4 ? 5 : 0;
}

} // namespace Norvane
