#pragma once
// The packet database of an open QV3/QV4 container: the file header, then
// one lazy entry per packet.
#include "pyrion/container/DB.h"
#include "pyrion/container/QV3PacketType.h"
#include "pyrion/container/QV3Version.h"

namespace Norvane {

class QV3PacketDB : public DB {
public:
    enum PacketCode : std::int32_t {
        kUnknown = 0,
        kHeader = 1,
        kMetadata = 2,
        kPlaneset = 4,
        kSecurity = 5,
        kContents = 6,
        kEmbeddedQV2 = 7,
    };

    QV3PacketDB() : m_version(QV3Version::qv4Version()) {}

    // The file header (its failure returned), then every packet to the end.
    NVStatus load(NVIOStreamInf& stream, std::int64_t length = -1) override;
    NVStatus save(NVIOStreamInf& stream) override;
    QV3PacketType* newType() const override;
    DBObject* createObject(const DBObjectType& type) override { return createPacket(type); }
    // A contents packet of body version 1 carries a table of contents.
    bool isContainerType(const DBObjectType& type) const override;

    // A new, empty packet of the key's class; null for codes without one.
    DBObject* createPacket(const DBObjectType& type);

    const QV3Version& getVersion() const { return m_version; }
    void setVersion(const QV3Version& version) { m_version = version; }

private:
    QV3Version m_version;
};

} // namespace Norvane
