#pragma once
// A walk over every bit-plane record of an image's plane data, for tools
// that report on the coded planes.
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/NVStatus.h"
#include "pyrion/coding/QV3FilePlaneReader.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/coding/QV3Subblock.h"

namespace Norvane {

class QV3PlaneInfoTool {
public:
    // Called for every plane and bit plane 0..31 of every subblock, records
    // without data included; a status other than 0 ends the walk with it.
    using PlaneVisitor = std::function<NVStatus(const QV3RecordKey& key, const QV3SubblockBitplane& record)>;

    // A client of the loaded store reading through the reader (taken even on
    // failure); opens the reader's stream. 2012 without memory.
    NVStatus init(QV3FilePlaneStore& store, QV3FilePlaneReader* reader);
    // Subblocks in the description's subblock order (pipeline order when it
    // names none); 2009 before init.
    NVStatus visitBitplanes(const PlaneVisitor& visitor, bool decipher);

private:
    std::unique_ptr<QV3FilePlaneStoreClient> m_client;
    std::unique_ptr<QV3Subblock> m_subblock;
    QV3FilePlaneReader* m_reader = nullptr;
};

} // namespace Norvane
