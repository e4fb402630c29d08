#pragma once
// The plane data of one image: the source is read strip by strip, pushed
// through the streaming forward transform, and every finished subblock row
// is coded (its subblocks in parallel), colour-transformed across planes
// when the description asks for it, and handed to rate control in the
// pipeline order that the plane data stores. The first pass is the only one
// that reads the source: when the rate control asks for more passes, the
// coded subblocks are spooled to an unlinked temporary file and the later
// passes replay them in the same order.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <tbb/enumerable_thread_specific.h>

#include "foundation/NVStatus.h"
#include "pyrion/coding/QV3ColorTransformSupport.h"
#include "pyrion/wavelet/QV3ForwardWavelet.h"

namespace Norvane {

class NVIImageStage;
class OrderingPipe;
class QV3ImageInfo;
class QV3OptAlg;
class QV3ProgressCounter;
class QV3Subblock;
struct QV3FloatRange;

// The folder of the encoder's temporary files: directory, else $TMPDIR,
// else /tmp.
std::string qv3TempFolder(const std::string& directory);

// A temporary file opened for reading and writing in that folder, that is
// gone once closed (or when the process ends); null (errno set) when none
// can be made.
std::FILE* qv3OpenTempFile(const std::string& directory);

// The first refusal of the system while the encoder made or wrote one of its
// temporary files: what the writer names when the encode fails for it.
struct QV3ScratchFailure {
    int error = 0; // the system's error number; 0 while none came
    std::string folder;

    // Keeps the first refusal (an unknown one as EIO).
    void note(int cause, const std::string& directory)
    {
        if (error == 0) {
            error = cause != 0 ? cause : EIO;
            folder = qv3TempFolder(directory);
        }
    }
};

// Coded subblocks in a temporary file that is gone once closed (or when
// the process ends): written in pass order, read back in the same order.
class QV3SubblockSpool {
public:
    QV3SubblockSpool() = default;
    ~QV3SubblockSpool();
    QV3SubblockSpool(const QV3SubblockSpool&) = delete;
    QV3SubblockSpool& operator=(const QV3SubblockSpool&) = delete;

    // In directory, else $TMPDIR, else /tmp. 2002 when none can be made.
    // The system's refusals, there and in the writes, go to the failure
    // record when one is given.
    NVStatus open(const std::string& directory, QV3ScratchFailure* failure = nullptr);
    // The subblock's position and every record (flags, distortion, key
    // number and bytes). 2002 on a failed write (a full disk).
    NVStatus write(const QV3Subblock& subblock);
    // Back to the first subblock; 2002 when the written data cannot be flushed.
    NVStatus rewind();
    // The next subblock, positioned with the description. 2004 on a short
    // or inconsistent read.
    NVStatus read(QV3Subblock& subblock, const QV3ImageInfo& info);
    std::uint64_t bytesWritten() const { return m_bytes; }

private:
    // 2002, the system's cause noted.
    NVStatus failed();

    std::FILE* m_file = nullptr;
    std::uint64_t m_bytes = 0;
    std::string m_directory;
    QV3ScratchFailure* m_failure = nullptr;
};

class QV3PlanesetEncoder : private QV3BandRowSink {
public:
    // info: the description the subblocks are positioned and coded with;
    // ranges: one per band for FLOAT32 sources (else null).
    QV3PlanesetEncoder(const QV3ImageInfo& info, NVIImageStage& source, const QV3FloatRange* ranges,
                       std::uint32_t stripHeight, std::int32_t windowLow, std::int32_t windowHigh,
                       std::uint8_t headroom, QV3ProgressCounter* progress);
    ~QV3PlanesetEncoder() override;
    QV3PlanesetEncoder(const QV3PlanesetEncoder&) = delete;
    QV3PlanesetEncoder& operator=(const QV3PlanesetEncoder&) = delete;

    // Where the spool of multi-pass rate control goes (empty: $TMPDIR or /tmp).
    void setSpoolDirectory(const std::string& directory) { m_spoolDirectory = directory; }
    // Where the spool's refusals are noted (none: not noted).
    void setScratchFailure(QV3ScratchFailure* failure) { m_scratchFailure = failure; }

    // The rate control's begin (bytesWritten: the file's bytes before the
    // plane data), its passes, and its finish. The plane writer's begin and
    // finish are the caller's. 2009 for an odd strip height, 2012 out of
    // memory; source, coder, spool, rate-control and writer failures pass up.
    NVStatus writePlaneData(QV3OptAlg& rateControl, std::int64_t bytesWritten);

    // For tests: the subblock rows (band, row) in the order they were
    // coded in the first pass, and the most subblock rows that one band
    // held at once (coded or waiting for their turn).
    void recordRowOrder(std::vector<std::pair<std::uint32_t, std::uint32_t>>* order) { m_rowOrder = order; }
    std::size_t maxHeldBlocks() const { return m_maxHeld; }
    // The strip height the source was read with (the given one, bounded).
    std::uint32_t readStripHeight() const { return m_readRows; }

private:
    struct BandStore {
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::uint32_t columns = 0;
        std::uint32_t firstBlock = 0; // subblock row of blocks.front()
        std::deque<std::vector<std::int32_t>> blocks;
        std::vector<std::vector<std::int32_t>> spare;
    };

    std::int32_t* bandRow(std::uint32_t band, std::uint16_t plane, std::uint32_t row) override;
    NVStatus runFirstPass(QV3OptAlg& rateControl, QV3SubblockSpool* spool);
    NVStatus replayPass(QV3OptAlg& rateControl, QV3SubblockSpool& spool);
    NVStatus transformSource(QV3OptAlg& rateControl, QV3SubblockSpool* spool);
    NVStatus prepare();
    // Makes room for the next rows of every band.
    NVStatus reserveRows(std::uint32_t ahead);
    // Codes every finished subblock row whose turn has come.
    NVStatus codeReadyRows(QV3OptAlg& rateControl, QV3SubblockSpool* spool, bool end);
    // Starts coding the row's subblocks on the arena; the row keeps its
    // block until it is coded.
    NVStatus dispatchRow(std::uint32_t band, std::uint32_t row);
    // Hands the coded rows at the front of the queue to rate control in
    // order: those already coded, or (wait) all of them, or as many as
    // bring the queue under its limits.
    NVStatus handRows(QV3OptAlg& rateControl, QV3SubblockSpool* spool, bool all);
    // After a failure: no task may outlive the encode.
    void cancelPending();
    NVStatus hand(QV3Subblock& subblock, QV3OptAlg& rateControl);
    NVStatus convertSamples(const void* data, std::size_t stride, std::uint16_t plane, std::int32_t rows);

    const QV3ImageInfo& m_info;
    NVIImageStage& m_source;
    const QV3FloatRange* m_ranges;
    std::uint32_t m_stripHeight;
    std::uint32_t m_readRows = 0; // the strip height the source is read with
    std::int32_t m_windowLow;
    std::int32_t m_windowHigh;
    std::uint8_t m_headroom;
    QV3ProgressCounter* m_progress;
    std::string m_spoolDirectory;
    QV3ScratchFailure* m_scratchFailure = nullptr;

    std::vector<float> m_distortion;
    std::unique_ptr<QV3ColorTransformSupport::Transformer> m_colour;
    std::vector<FPipeChain> m_chains;
    std::vector<BandStore> m_bands;
    std::unique_ptr<OrderingPipe> m_order;
    std::uint64_t m_nextPosition = 0;
    bool m_haveNext = false;
    std::uint32_t m_nextBand = 0;
    std::uint32_t m_nextRow = 0;
    struct PendingRow;
    std::deque<std::unique_ptr<PendingRow>> m_pending;
    std::vector<std::unique_ptr<PendingRow>> m_spareRows;
    std::size_t m_pendingBytes = 0;
    std::size_t m_pendingLimit = 1;
    // Working rows of one subblock, per thread.
    tbb::enumerable_thread_specific<std::vector<std::int32_t>> m_scratch;
    std::vector<std::pair<std::uint32_t, std::uint32_t>>* m_rowOrder = nullptr;
    std::size_t m_maxHeld = 0;
    std::uint64_t m_subblocksCoded = 0;
};

} // namespace Norvane
