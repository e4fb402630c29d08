// Reads arbitrary bytes as the plane data of a small image: the first eight
// bytes choose the image description and the plane-set header, the rest is
// the plane data. The offset tables are built in both memory models, every
// subblock is loaded and decoded, and the image is run through the inverse
// transform. Every failure must be a status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pyrion/wavelet/DecodeBase.h"
#include "foundation/NVIOMemStream.h"
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/container/QV3PacketType.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/coding/QV3Subblock.h"

using namespace Norvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8) {
        return 0;
    }
    QV3ImageInfo info;
    info.width = 3 + data[0] % 62;
    info.height = 3 + data[1] % 62;
    info.levels = data[2] % 4;
    info.subblockSizeS = static_cast<std::uint16_t>(4 << (data[3] % 3));
    info.planeCount = static_cast<std::uint16_t>(1 + data[4] % 3);
    info.bitPlanes = 32;
    info.distortionStored = (data[5] & 1) != 0;
    info.keyNumbersStored = (data[5] & 2) != 0;
    info.keyNumberWidth = info.keyNumbersStored ? static_cast<std::uint8_t>(1 << ((data[5] >> 2) % 3)) : 0;
    info.colorTransform = (data[5] & 0x20) != 0 ? 10 : 1;
    if (info.computeBandLayout() != NV_SUCCESS) {
        return 0;
    }
    const std::uint8_t order = (data[6] & 1) != 0 ? 5 : 1;
    const std::uint8_t layout = (data[6] & 2) != 0 ? 2 : 0;
    const std::uint8_t minor = (data[6] & 4) != 0 ? 0 : 1;
    const std::uint8_t model = (data[7] & 1) != 0 ? QV3FilePlaneStore::kPartial : QV3FilePlaneStore::kFull;

    // A plane-set packet: header, the plane header, then the given bytes.
    std::vector<std::uint8_t> file = {0x44, 0x03, 0x00, minor, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::uint64_t bodyLength = 10 + (size - 8);
    for (int i = 0; i < 8; ++i) {
        file[4 + i] = static_cast<std::uint8_t>(bodyLength >> (56 - 8 * i));
    }
    file.insert(file.end(), {order, layout, 0, 0, 0, 0, 0, 0, 0, 0});
    file.insert(file.end(), data + 8, data + size);
    NVIOMemStream stream;
    if (stream.initialize(file.data(), file.size()) != NV_SUCCESS || stream.open() != NV_SUCCESS) {
        std::abort();
    }
    QV3PacketType type(0, 0, 0, 0, 0, 0);
    std::uint64_t length = 0;
    if (type.read(stream, length) != NV_SUCCESS) {
        std::abort();
    }
    QV3PlanesetPacket planeset(type);
    if (planeset.read(stream, length) != NV_SUCCESS) {
        std::abort();
    }
    QV3FilePlaneStore store(info, model);
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(info, planeset, &stream, false, true));
    if (!scanner || store.load(*scanner, planeset.getPlaneDataPosition()) != NV_SUCCESS) {
        return 0;
    }
    QV3FilePlaneStoreClient client(store, createPlaneReader(info, planeset, &stream, false, true));
    DecodeBase base(info, client, nullptr, 1 + data[7] % 3);
    const std::int32_t a = info.levels;
    std::unique_ptr<PipelinedWaveletDecoder> decoder(PipelinedWaveletDecoder::create(
        QV3Rect{0, 0, info.width - 1, info.height - 1}, static_cast<std::uint8_t>(a), info.height, info.width,
        info.planeCount, 0, info, base));
    if (!decoder || decoder->begin(16, -1000, 1000) != NV_SUCCESS) {
        return 0;
    }
    std::vector<std::vector<std::int32_t>> rows(info.planeCount, std::vector<std::int32_t>(info.width));
    std::vector<std::int32_t*> pointers;
    for (auto& row : rows) {
        pointers.push_back(row.data());
    }
    for (std::int32_t y = 0; y < info.height; ++y) {
        if (decoder->getRows(y, y, pointers.data(), info.width) != NV_SUCCESS) {
            break;
        }
    }
    return 0;
}
