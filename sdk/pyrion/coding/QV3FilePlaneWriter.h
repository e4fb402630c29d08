#pragma once
// The item writer of the plane data, and its two layouts: interleaved (each
// record's header followed by its bytes) and data-first (all record bytes,
// then all headers, collected in a scratch stream).
#include <cstdint>
#include <memory>

#include "foundation/NVIOStreamInf.h"
#include "pyrion/coding/QV3PlaneWriter.h"

namespace Norvane {

class NVLock;

class QV3FilePlaneWriter : public QV3PlaneWriter {
public:
    QV3FilePlaneWriter(std::uint8_t order, std::uint8_t layout, bool distortionStored, std::uint8_t keyNumberWidth,
                       NVIOStreamInf& headers, NVIOStreamInf& bytes);

    // Every record is enciphered through the lock (not owned) as it is
    // written; the caller's record keeps its plain bytes.
    void setLock(NVLock* lock) { m_lock = lock; }
    NVStatus writePlaneHeader();
    NVStatus writeRecord(const QV3BitplaneKey& key, const QV3SubblockBitplane& record) override;
    void skipRecord() override { ++m_pendingRun; }
    void skipRecords(std::uint32_t count) override { m_pendingRun += count; }
    NVStatus flushCount();
    std::uint64_t recordsWritten() const { return m_records; }

protected:
    std::uint8_t m_order;
    std::uint8_t m_layout;
    bool m_distortionStored;
    std::uint8_t m_keyNumberWidth;
    NVLock* m_lock = nullptr;
    NVIOStreamInf& m_headers;
    NVIOStreamInf& m_bytes;
    std::uint64_t m_pendingRun = 0;
    std::uint64_t m_records = 0;
    std::int64_t m_afterHeader = -1;
};

class QV3InterleavedPlaneWriter : public QV3FilePlaneWriter {
public:
    QV3InterleavedPlaneWriter(std::uint8_t order, NVIOStreamInf& stream, bool distortionStored,
                              std::uint8_t keyNumberWidth)
        : QV3FilePlaneWriter(order, 0, distortionStored, keyNumberWidth, stream, stream)
    {
    }
    // A writer of headers and bytes to the stream, enciphering through the
    // lock (not owned, may be null); null when out of memory.
    static QV3InterleavedPlaneWriter* create(std::uint8_t order, NVIOStreamInf& stream, bool distortionStored,
                                             std::uint8_t keyNumberWidth, NVLock* lock);
    NVStatus begin() override;
    NVStatus finish() override;
};

class QV3DataFirstPlaneWriter : public QV3FilePlaneWriter {
public:
    // Items are collected in the scratch stream (borrowed) from its current
    // position; the writer leaves it at that position when it is destroyed.
    QV3DataFirstPlaneWriter(std::uint8_t order, NVIOStreamInf& stream, NVIOStreamInf& scratch, bool distortionStored,
                            std::uint8_t keyNumberWidth);
    ~QV3DataFirstPlaneWriter() override;
    QV3DataFirstPlaneWriter(const QV3DataFirstPlaneWriter&) = delete;
    QV3DataFirstPlaneWriter& operator=(const QV3DataFirstPlaneWriter&) = delete;

    // Without a scratch stream the items collect in a memory stream of the
    // writer's own. The lock (not owned) may be null. Null when out of
    // memory or when no memory stream could be opened.
    static QV3DataFirstPlaneWriter* create(std::uint8_t order, NVIOStreamInf& stream, NVIOStreamInf* scratch,
                                           bool distortionStored, std::uint8_t keyNumberWidth, NVLock* lock);
    NVStatus begin() override;
    NVStatus finish() override;

private:
    QV3DataFirstPlaneWriter(std::uint8_t order, NVIOStreamInf& stream, std::unique_ptr<NVIOStreamInf>&& scratch,
                            bool distortionStored, std::uint8_t keyNumberWidth);

    std::unique_ptr<NVIOStreamInf> m_ownedScratch;
    std::int64_t m_scratchStart;
};

} // namespace Norvane
