#pragma once
// Small helpers of the Pyrion tests: memory streams over byte vectors, the
// bytes a stream holds, temporary files, the description of an image to
// code, and the decode of a whole container.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pyrion/wavelet/DecodeBase.h"
#include "foundation/NVIODynamicMemStream.h"
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/coding/QV3FilePlaneReader.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/container/QV3SecurityPacket.h"

namespace Norvane::test {

using Bytes = std::vector<std::uint8_t>;

// An open growing memory stream holding the bytes, positioned at 0.
inline std::unique_ptr<NVIODynamicMemStream> streamOf(const Bytes& bytes = {})
{
    auto stream = std::make_unique<NVIODynamicMemStream>();
    stream->initialize(4096, 2.0f);
    stream->open();
    if (!bytes.empty()) {
        stream->write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        stream->seek(0, NVIOStreamInf::Start);
    }
    return stream;
}

inline Bytes bytesOf(const NVIODynamicMemStream& stream)
{
    return Bytes(stream.getData(), stream.getData() + stream.getSize());
}

inline void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The bytes in a new file under /tmp, removed with this object; the path is
// empty when the file could not be written.
class TemporaryFile {
public:
    TemporaryFile(const void* data, std::size_t size)
    {
        char pattern[] = "/tmp/nv-pyrion-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd < 0) {
            return;
        }
        const bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
        ::close(fd);
        if (written) {
            m_path = pattern;
        } else {
            std::remove(pattern);
        }
    }
    explicit TemporaryFile(const Bytes& bytes) : TemporaryFile(bytes.data(), bytes.size()) {}
    // An empty file, for a writer to fill.
    TemporaryFile() : TemporaryFile(nullptr, 0) {}
    ~TemporaryFile()
    {
        if (!m_path.empty()) {
            std::remove(m_path.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The description of an image the encoder tests code: data-first plane
// data, subblock order 1, distortions stored, 32 bit planes, no colour
// transform; the band layout computed.
inline QV3ImageInfo describeCoded(std::int32_t width, std::int32_t height, std::uint8_t levels, std::uint16_t planes,
                                  std::int32_t minimum, std::int32_t maximum, std::uint16_t subblockSize = 16)
{
    QV3ImageInfo info;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.subblockSizeS = subblockSize;
    info.planeCount = planes;
    info.bitPlanes = 32;
    info.distortionStored = true;
    info.subblockOrder = 1;
    info.planeLayout = 2;
    info.valueMinimum = minimum;
    info.valueMaximum = maximum;
    EXPECT_EQ(info.computeBandLayout(), NV_SUCCESS);
    return info;
}

// A memory stream that counts the reads made through it.
class CountingStream : public NVIODynamicMemStream {
public:
    std::uint32_t read(void* buffer, std::uint32_t count) override
    {
        ++reads;
        return NVIODynamicMemStream::read(buffer, count);
    }
    int reads = 0;
};

// Decodes the whole image of a container at full resolution into pixels (one
// plane, row after row). A lock comes from the container's security packet;
// locked, when given, tells whether the key numbers are stored.
inline NVStatus decodeContainer(NVIODynamicMemStream& file, std::vector<std::int32_t>& pixels, bool* locked = nullptr)
{
    file.seek(0, NVIOStreamInf::Start);
    QV3PacketDB db;
    if (const NVStatus status = db.load(file); status != NV_SUCCESS) {
        return status;
    }
    QV3HeaderPacket* header = nullptr;
    QV3PlanesetPacket* planeset = nullptr;
    QV3SecurityPacket* security = nullptr;
    for (std::size_t i = 0; i < db.size(); ++i) {
        DBObject* object = nullptr;
        if (const NVStatus status = db.at(i)->getObject(object); status != NV_SUCCESS) {
            return status;
        }
        if (auto* h = dynamic_cast<QV3HeaderPacket*>(object)) {
            header = h;
        } else if (auto* p = dynamic_cast<QV3PlanesetPacket*>(object)) {
            planeset = p;
        } else if (auto* s = dynamic_cast<QV3SecurityPacket*>(object)) {
            security = s;
        }
    }
    if (header == nullptr || planeset == nullptr) {
        return PYRION_FORMAT_ERROR;
    }
    QV3ImageInfo info(*header->getImageInfo());
    info.subblockOrder = planeset->getSubblockOrder();
    info.planeLayout = planeset->getPlaneLayout();
    if (locked != nullptr) {
        *locked = info.keyNumbersStored;
    }
    QV3FilePlaneStore store(info, QV3FilePlaneStore::kFull);
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(info, *planeset, &file, false, true));
    if (!scanner) {
        return PYRION_FORMAT_ERROR;
    }
    if (const NVStatus status = store.load(*scanner, planeset->getPlaneDataPosition()); status != NV_SUCCESS) {
        return status;
    }
    QV3FilePlaneStoreClient client(store, createPlaneReader(info, *planeset, &file, false, true));
    client.setLock(security != nullptr ? security->getLock() : nullptr);
    DecodeBase base(info, client, nullptr, 2);
    QV3Rect region{0, 0, info.width - 1, info.height - 1};
    std::unique_ptr<PipelinedWaveletDecoder> decoder(
        PipelinedWaveletDecoder::create(region, info.levels, info.height, info.width, info.planeCount, 0, info, base));
    if (!decoder) {
        return PYRION_OUT_OF_MEMORY;
    }
    NVStatus status = decoder->begin(8, info.valueMinimum, info.valueMaximum);
    pixels.assign(static_cast<std::size_t>(info.width) * info.height, -1);
    std::int32_t* rows[1] = {pixels.data()};
    if (status == NV_SUCCESS) {
        status = decoder->getRows(0, info.height - 1, rows, info.width);
    }
    const NVStatus ended = decoder->end();
    return status != NV_SUCCESS ? status : ended;
}

} // namespace Norvane::test
