#pragma once
// The base of the plane writers: the way coded bit-plane records reach the
// plane data of a plane-set packet.
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

class QV3Subblock;
class QV3SubblockBitplane;

// The address of one bit-plane record in the plane data.
struct QV3BitplaneKey {
    std::uint32_t subblockNumber = 0xFFFFFFFFu;
    std::uint16_t plane = 0xFFFF;
    std::uint8_t band = 0xFF;
    std::uint8_t bitplane = 0xFF;
};

class QV3PlaneWriter {
public:
    QV3PlaneWriter(std::uint32_t first, std::uint32_t second, std::uint8_t third, std::uint8_t fourth)
        : m_first(first), m_second(second), m_third(third), m_fourth(fourth)
    {
    }
    virtual ~QV3PlaneWriter() = default;

    // Writes the plane header; the record count is filled in by finish.
    virtual NVStatus begin() = 0;
    virtual NVStatus writeRecord(const QV3BitplaneKey& key, const QV3SubblockBitplane& record) = 0;
    virtual void skipRecord() = 0;
    virtual void skipRecords(std::uint32_t count) = 0;
    virtual NVStatus finish() = 0;

    // Every plane's 32 records in order: written when they have data,
    // skipped otherwise. The first failing write is returned.
    NVStatus writeSubblock(const QV3Subblock& subblock);

protected:
    std::uint32_t m_first;
    std::uint32_t m_second;
    std::uint8_t m_third;
    std::uint8_t m_fourth;
};

} // namespace Norvane
