#pragma once
// The version bytes of a QV3/QV4 container: major, minor, revision and a
// letter, ordered as one signed 32-bit number.
#include <cstdint>

#include "foundation/NVIOStreamInf.h"

namespace Norvane {

class QV3Version {
public:
    // The base QV3 version 3.0.26.q.
    QV3Version();
    QV3Version(std::uint8_t major, std::uint8_t minor, std::uint8_t revision, char letter);

    static QV3Version multispectralVersion() { return {3, 0, 26, 'r'}; }
    static QV3Version extendedSampleVersion() { return {3, 0, 26, 's'}; }
    static QV3Version alphaVersion() { return {3, 0, 26, 'u'}; }
    static QV3Version qv4Version() { return {3, 4, 0, 'a'}; }

    // The 8-byte file header: 2001 when short, 2006 for a wrong signature or
    // a version that is not accepted.
    NVStatus readFileHeader(NVIOStreamInf& stream);
    // "pyrn" and the four version bytes; 2002 unless all 8 were written.
    NVStatus writeFileHeader(NVIOStreamInf& stream) const;

    // 3.0.26 with letter 'o' or 'q'..'u', or exactly 3.4.0.a.
    bool isAccepted() const;
    // 2 (QV3 members) below 3.4.0.a, 5 (QV4 members) at it, 0 above.
    std::int32_t memberKind() const;
    std::int32_t ordinal() const;
    bool operator<(const QV3Version& other) const { return ordinal() < other.ordinal(); }
    bool operator==(const QV3Version& other) const { return ordinal() == other.ordinal(); }
    void assign(const QV3Version& other) { *this = other; }

    std::uint8_t major = 3;
    std::uint8_t minor = 0;
    std::uint8_t revision = 26;
    std::uint8_t letter = 'q';
};

} // namespace Norvane
