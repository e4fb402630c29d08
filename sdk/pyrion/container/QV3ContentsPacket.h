#pragma once
// The contents packet (type 6): which member is the overview image and, in
// body version 1, a table of every packet header of the file.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/NVIODynamicMemStream.h"
#include "pyrion/container/QV3Packet.h"

namespace Norvane {

class DB;

class QV3ContentsPacket : public QV3Packet {
public:
    // Registers the table stream as the database's shadow stream, so that a
    // save collects every header written.
    QV3ContentsPacket(const QV3PacketType& type, DB* database);
    ~QV3ContentsPacket() override;

    QV3ContentsPacket* clone() const override;
    NVStatus read(NVIOStreamInf& stream, std::uint64_t bodyLength) override;
    // Version 1 is written in two phases within a database save: the first
    // call reserves room and answers 2025, the rewrite fills in the table.
    NVStatus write(NVIOStreamInf& stream) override;
    bool equals(const QV3Packet& other) const override;

    std::int32_t getOverviewImage() const { return m_overviewImage; }
    void setOverviewImage(std::int32_t image) { m_overviewImage = image; }
    // The table of contents of a version-1 body as read.
    const std::vector<std::uint8_t>& getTable() const { return m_readTable; }

private:
    std::int32_t m_overviewImage = -1;
    // Collects the headers of a database save; emptied once written.
    std::unique_ptr<NVIODynamicMemStream> m_table;
    std::vector<std::uint8_t> m_readTable;
    DB* m_database;
    std::int64_t m_pendingTableSize = 0;
};

} // namespace Norvane
