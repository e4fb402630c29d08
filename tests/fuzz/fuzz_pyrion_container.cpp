// Loads arbitrary bytes as a QV3/QV4 container and reads every packet body;
// the georeferencing records among the metadata are parsed too, and the
// database is saved to a stream that keeps nothing. Every failure must be a
// status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/NVIOMemStream.h"
#include "foundation/NVIONullStream.h"
#include "pyrion/container/QV3GeoInfo.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3MetadataPacket.h"
#include "pyrion/container/QV3PacketDB.h"

using namespace Norvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> input(data, data + size);
    NVIOMemStream stream;
    if (stream.initialize(input.data(), input.size()) != NV_SUCCESS || stream.open() != NV_SUCCESS) {
        std::abort();
    }
    QV3PacketDB db;
    db.load(stream);
    std::uint32_t colorCode = 10;
    for (std::size_t i = 0; i < db.size(); ++i) {
        DBObject* object = nullptr;
        if (db.at(i)->getObject(object) != NV_SUCCESS) {
            continue;
        }
        if (auto* header = dynamic_cast<QV3HeaderPacket*>(object)) {
            const QV3ImageInfo* info = header->getImageInfo();
            if (info == nullptr || info->bandCount != 4 * info->levels + 1) {
                std::abort();
            }
            colorCode = info->sourceColorCode;
        }
        auto* metadata = dynamic_cast<QV3MetadataPacket*>(object);
        if (metadata != nullptr && metadata->getKey().getKind() == 3 && metadata->getLength() != 0) {
            NVIOMemStream body;
            if (body.initialize(const_cast<std::uint8_t*>(metadata->getData()), metadata->getLength()) == NV_SUCCESS &&
                body.open() == NV_SUCCESS) {
                QV3GeoInfo geo;
                geo.read(body, colorCode);
            }
        }
    }
    NVIONullStream sink;
    sink.open();
    db.save(sink);
    return 0;
}
