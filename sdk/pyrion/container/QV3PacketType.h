#pragma once
// The header of one packet of a QV3/QV4 container, in memory and on the wire;
// it is also the key by which packets are looked up, with -1 as a wildcard.
#include <cstdint>

#include "pyrion/container/DBObjectType.h"

namespace Norvane {

class QV3PacketType : public DBObjectType {
public:
    static constexpr std::uint32_t kAny = 0xFFFFFFFFu;

    QV3PacketType(std::int32_t type, std::uint32_t kind, std::uint32_t index, std::uint32_t imageNumber,
                  std::uint8_t versionMajor, std::uint8_t versionMinor);
    QV3PacketType(const QV3PacketType& other) = default;
    QV3PacketType& operator=(const QV3PacketType& other) = default;
    ~QV3PacketType() override = default;

    // Key and body version; the position only when it is valid; no extra id.
    QV3PacketType* clone() const override;
    // Type, kind, index and image number each equal or a wildcard on
    // either side; body version and extra id are not compared.
    bool matches(const DBObjectType& other) const override;
    NVStatus read(NVIOStreamInf& stream, std::uint64_t& bodyLength) override;
    NVStatus patchLength(NVIOStreamInf& stream, std::int64_t lengthPosition, std::uint64_t bodyLength) override;
    NVStatus write(NVIOStreamInf& stream, std::int64_t& lengthPosition) const override;
    std::uint32_t headerSize() const override;

    static bool keysMatch(const QV3PacketType& a, const QV3PacketType& b);

    std::int32_t type;
    std::uint8_t versionMajor;
    std::uint8_t versionMinor;
    std::uint32_t kind;
    std::uint32_t index;
    std::uint32_t imageNumber;
    std::uint32_t extraId = 0;
    bool hasPosition = false;
    std::int64_t headerPosition = 0;
    std::int64_t headerLength = 0;
};

} // namespace Norvane
