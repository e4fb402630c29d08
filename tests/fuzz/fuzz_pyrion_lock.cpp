// Reads arbitrary bytes as the body of a security packet (the first byte
// picks the short or the long key records), then deciphers records of every
// key number through its lock with a password provider registered. Every
// failure must be a status.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pyrion/lock/KeyProvider.h"
#include "foundation/NVIOMemStream.h"
#include "pyrion/lock/NVLock.h"
#include "pyrion/container/QV3PacketType.h"
#include "pyrion/container/QV3SecurityPacket.h"
#include "pyrion/coding/QV3Subblock.h"

using namespace Norvane;

namespace {

class FixedPassword : public KeyProviderPwd {
public:
    std::string getPassword(std::uint32_t) override { return "pw"; }
    void onWrongKey() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const KeyProviderRef provider = [] {
        KeyProviderRef ref(new FixedPassword);
        registerKeyProvider(ref);
        return ref;
    }();
    if (size < 1) {
        return 0;
    }
    std::vector<std::uint8_t> input(data + 1, data + size);
    NVIOMemStream stream;
    if (stream.initialize(input.data(), input.size()) != NV_SUCCESS || stream.open() != NV_SUCCESS) {
        return 0;
    }
    QV3SecurityPacket packet(QV3PacketType(5, 0, 0, 0, static_cast<std::uint8_t>(data[0] & 1), 0));
    if (packet.read(stream, input.size()) != NV_SUCCESS || packet.getLock() == nullptr) {
        return 0;
    }
    NVLock* lock = packet.getLock();
    for (std::uint32_t stored : {0u, 1u, 2u, 0xFFu, 0xFFFFu, 0xFFFFFFFFu}) {
        QV3SubblockBitplane record;
        auto* bytes = new std::uint8_t[9]{1, 2, 3, 4, 5, 6, 7, 8, 9};
        record.set(bytes, true, 9, 0, false);
        record.keyNumber = stored;
        QV3BitplaneKey position;
        position.band = static_cast<std::uint8_t>(stored % 13);
        position.subblockNumber = 0;
        NVLock::decipherSubblock(lock, position, record);
    }
    return 0;
}
