/*
 * Codes an image subblock by subblock and hands the results in one fixed order to rate control,
 * over one or more passes. The first pass reads source strips, runs each plane through its own
 * transform chain into band stores, and cuts off a row of subblocks once the coding order reaches
 * it and its samples are complete. TBB tasks encode such rows; the calling thread takes them from
 * the front of a queue, so the order does not depend on which task ends first. With several passes
 * the coded subblocks also go to a temporary file, which later passes replay instead of coding
 * again.
 */
#include "pyrion/writer/QV3PlanesetEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/coding/OrderingPipe.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/writer/QV3EncoderSupport.h"
#include "pyrion/writer/QV3EncoderTool.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/writer/QV3OptAlg.h"
#include "pyrion/coding/QV3Subblock.h"

namespace Norvane {

// ---- spool

QV3SubblockSpool::~QV3SubblockSpool()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

std::string qv3TempFolder(const std::string& directory)
{
    if (!directory.empty()) {
        return directory;
    }
    const char* env = std::getenv("TMPDIR");
    return env != nullptr && *env != '\0' ? env : "/tmp";
}

std::FILE* qv3OpenTempFile(const std::string& directory)
{
    const std::string dir = qv3TempFolder(directory);
    // A file without a name where the file system offers one; else a named
    // one unlinked at once. Either way nothing is left behind, whatever ends
    // the encode.
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
    // The descriptor is still -1 both where O_TMPFILE is not defined and where the folder's file
    // system refused it, so the named file serves both cases.
    if (fd < 0) {
        std::string path = dir + "/.pyrion-spool-XXXXXX";
        // mkostemp replaces the six X in place, so it needs a writable, null-terminated copy
        // rather than the string's own constant buffer.
        std::vector<char> name(path.begin(), path.end());
        name.push_back('\0');
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            return nullptr;
        }
        ::unlink(name.data());
    }
    std::FILE* file = ::fdopen(fd, "w+b");
    if (file == nullptr) {
        // close may set errno itself. The cause of the fdopen failure is kept across it because
        // failed() reports errno after this function has returned null.
        const int cause = errno;
        ::close(fd);
        errno = cause;
        return nullptr;
    }
    // A 1 MiB buffer gathers the many one- to four-byte writes of the spool into few system calls.
    // setvbuf has to come before any other operation on the stream.
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
    return file;
}

// The directory and the failure sink are stored before the file is opened, since failed() needs
// both if the opening itself goes wrong.
NVStatus QV3SubblockSpool::open(const std::string& directory, QV3ScratchFailure* failure)
{
    m_directory = directory;
    m_failure = failure;
    m_file = qv3OpenTempFile(directory);
    if (m_file == nullptr) {
        return failed();
    }
    m_bytes = 0;
    return NV_SUCCESS;
}

// Reads errno, so it has to run right after the call that failed, before anything else can
// overwrite the cause. Without a sink only the status is returned.
NVStatus QV3SubblockSpool::failed()
{
    if (m_failure != nullptr) {
        m_failure->note(errno, m_directory);
    }
    return PYRION_WRITE_ERROR;
}

namespace {

// Stores the value's bytes as they lie in memory, with the size of the argument's type. That is
// enough because the same process reads them back, but read must use variables of exactly the
// types written here or the two get out of step.
template <typename T>
bool put(std::FILE* f, T value)
{
    return std::fwrite(&value, sizeof value, 1, f) == 1;
}

template <typename T>
bool get(std::FILE* f, T& value)
{
    return std::fread(&value, sizeof value, 1, f) == 1;
}

constexpr std::uint8_t kEmptyRecord = 0;
constexpr std::uint8_t kFullRecord = 1;

} // namespace

// Layout: one byte of band and four of subblock number, then every bit-plane record of every plane
// in order. An empty record costs one byte; any other takes 12 bytes (kind 1, flags 1, distortion
// 2, key 4, length 4) plus its data, so a record with 100 data bytes adds 112. The plane count is
// not stored: the reader has to know it.
NVStatus QV3SubblockSpool::write(const QV3Subblock& subblock)
{
    if (m_file == nullptr) {
        return PYRION_BAD_CONTEXT;
    }
    bool ok = put(m_file, subblock.getBand()) && put(m_file, subblock.getSubblockNumber());
    m_bytes += 5;
    const std::uint16_t planes = subblock.getPlaneCount();
    for (std::uint16_t p = 0; ok && p < planes; ++p) {
        for (int j = 0; ok && j < QV3Subblock::kBitplanes; ++j) {
            const QV3SubblockBitplane& r = subblock.record(p, j);
            // Ownership of the byte buffer concerns only the record in memory. It is left out of
            // the file, and read sets it again for the buffer that it allocates.
            const std::uint8_t flags = static_cast<std::uint8_t>(r.flags & ~QV3SubblockBitplane::kOwnsBytes);
            if (flags == 0 && r.length == 0 && r.distortion == 0 && r.keyNumber == 0) {
                ok = put(m_file, kEmptyRecord);
                m_bytes += 1;
                continue;
            }
            // A record may have a length without the data flag. The length is then kept but no
            // bytes follow, and read decides by the same flag whether to expect them.
            const std::uint32_t bytes = r.hasData() ? r.length : 0;
            ok = put(m_file, kFullRecord) && put(m_file, flags) && put(m_file, r.distortion) &&
                 put(m_file, r.keyNumber) && put(m_file, r.length) &&
                 (bytes == 0 || std::fwrite(r.bytes, 1, bytes, m_file) == bytes);
            m_bytes += 12u + bytes;
        }
    }
    return ok ? NV_SUCCESS : failed();
}

// Called before each replay. C requires a flush or a repositioning between writing and reading the
// same stream, and the flush also brings out write errors that the buffer has held back so far.
NVStatus QV3SubblockSpool::rewind()
{
    if (m_file == nullptr) {
        return PYRION_BAD_CONTEXT;
    }
    if (std::fflush(m_file) != 0 || std::fseek(m_file, 0, SEEK_SET) != 0) {
        return failed();
    }
    return NV_SUCCESS;
}

// The subblock must already have the plane count it was written with, because that count decides
// how many records are read. A wrong one would make the next subblock start in the middle of this
// one's records.
NVStatus QV3SubblockSpool::read(QV3Subblock& subblock, const QV3ImageInfo& info)
{
    if (m_file == nullptr) {
        return PYRION_BAD_CONTEXT;
    }
    std::uint8_t band = 0;
    std::uint32_t number = 0;
    // The band is checked before setPosition uses it together with the description's bands; a
    // short read ends here too.
    if (!get(m_file, band) || !get(m_file, number) || band >= info.bandCount) {
        return PYRION_IO_ERROR;
    }
    subblock.setPosition(band, number, info);
    subblock.clearBitplanes();
    const std::uint16_t planes = subblock.getPlaneCount();
    for (std::uint16_t p = 0; p < planes; ++p) {
        for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
            std::uint8_t kind = 0;
            if (!get(m_file, kind) || kind > kFullRecord) {
                return PYRION_IO_ERROR;
            }
            QV3SubblockBitplane& r = subblock.record(p, j);
            if (kind == kEmptyRecord) {
                r.clear();
                r.flags = 0;
                r.length = 0;
                r.distortion = 0;
                r.keyNumber = 0;
                continue;
            }
            std::uint8_t flags = 0;
            std::int16_t distortion = 0;
            std::uint32_t key = 0;
            std::uint32_t length = 0;
            if (!get(m_file, flags) || !get(m_file, distortion) || !get(m_file, key) || !get(m_file, length)) {
                return PYRION_IO_ERROR;
            }
            std::uint8_t* bytes = nullptr;
            if ((flags & QV3SubblockBitplane::kHasData) != 0) {
                // Only this process wrote the spool, but a length is still
                // checked against what the coder can produce.
                if (length == 0 || length > (1u << 28)) {
                    return PYRION_IO_ERROR;
                }
                bytes = new (std::nothrow) std::uint8_t[length];
                if (bytes == nullptr) {
                    return PYRION_OUT_OF_MEMORY;
                }
                if (std::fread(bytes, 1, length, m_file) != length) {
                    delete[] bytes;
                    return PYRION_IO_ERROR;
                }
                flags |= QV3SubblockBitplane::kOwnsBytes;
            }
            // The record is changed only after its data has arrived in full. Every failure above
            // leaves it as it was, so it cannot end up pointing to a buffer that has been deleted.
            r.clear();
            r.bytes = bytes;
            r.length = length;
            r.distortion = distortion;
            r.keyNumber = key;
            r.flags = flags;
        }
    }
    return NV_SUCCESS;
}

// ---- plane-set encoder

QV3PlanesetEncoder::QV3PlanesetEncoder(const QV3ImageInfo& info, NVIImageStage& source, const QV3FloatRange* ranges,
                                       std::uint32_t stripHeight, std::int32_t windowLow, std::int32_t windowHigh,
                                       std::uint8_t headroom, QV3ProgressCounter* progress)
    : m_info(info),
      m_source(source),
      m_ranges(ranges),
      m_stripHeight(stripHeight),
      m_windowLow(windowLow),
      m_windowHigh(windowHigh),
      m_headroom(headroom),
      m_progress(progress)
{
}

// Running tasks hold this object and raw pointers to pending rows, so they must have ended before
// any member is destroyed.
QV3PlanesetEncoder::~QV3PlanesetEncoder()
{
    cancelPending();
}

// The call order per pass is setLastPass, then prepareLastPass before the last of several, then
// resetCounter, then the subblocks. The first pass codes and fills the spool; each later one
// replays it. With a single pass there is no spool, no call of prepareLastPass, and the first pass
// is already the last.
NVStatus QV3PlanesetEncoder::writePlaneData(QV3OptAlg& rateControl, std::int64_t bytesWritten)
{
    NVStatus status = rateControl.begin(bytesWritten);
    if (status != NV_SUCCESS) {
        return status;
    }
    const int passes = rateControl.passCount();
    std::unique_ptr<QV3SubblockSpool> spool;
    if (passes > 1) {
        try {
            spool = std::make_unique<QV3SubblockSpool>();
        } catch (const std::bad_alloc&) {
            return PYRION_OUT_OF_MEMORY;
        }
        if ((status = spool->open(m_spoolDirectory, m_scratchFailure)) != NV_SUCCESS) {
            return status;
        }
    }
    for (int pass = 1; pass <= passes; ++pass) {
        rateControl.setLastPass(pass == passes);
        if (pass == passes && passes > 1) {
            rateControl.prepareLastPass();
        }
        rateControl.resetCounter();
        status = pass == 1 ? runFirstPass(rateControl, spool.get()) : replayPass(rateControl, *spool);
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    return rateControl.finish();
}

// Checks the description and resets all state of the first pass. The band count must be four per
// level plus one, for example 21 bands for 5 levels; the band arithmetic in dispatchRow relies on
// this numbering.
NVStatus QV3PlanesetEncoder::prepare()
{
    if (m_info.subblockOrder != 1 || m_info.bands == nullptr || m_info.bandCount != 4u * m_info.levels + 1u ||
        m_info.width <= 0 || m_info.height <= 0 || m_info.subblockSizeS == 0) {
        return PYRION_BAD_ARGUMENT;
    }
    m_colour.reset(QV3ColorTransformSupport::createTransformer(m_info, false, nullptr));
    try {
        // Entry 0 is a place for the weight of a band: dispatchRow fills it in its own copy of the
        // table for every row.
        m_distortion.assign(257, 0.0f);
        buildDistortionTable(m_distortion.data());
        m_order = std::make_unique<OrderingPipe>(m_info.subblockSizeS, m_info.levels,
                                                 static_cast<std::uint32_t>(m_info.height),
                                                 static_cast<std::uint32_t>(m_info.width));
        m_bands.clear();
        m_bands.resize(m_info.bandCount);
        for (std::uint32_t k = 0; k < m_info.bandCount; ++k) {
            BandStore& band = m_bands[k];
            band.width = m_info.band(k).width;
            band.height = m_info.band(k).height;
            // Rounds up so that a narrower last subblock counts as a column: a width of 130 with
            // subblocks of 64 gives (130 + 63) / 64 = 3. An empty band gets 0 columns.
            band.columns = static_cast<std::uint32_t>((band.width + m_info.subblockSizeS - 1) / m_info.subblockSizeS);
        }
        m_pending.clear();
        m_pendingBytes = 0;
        // Enough rows in flight to keep every thread busy while the source
        // is read and transformed.
        m_pendingLimit = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())) * 2 + 2;
        m_chains.clear();
        m_chains.resize(m_info.planeCount);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint16_t p = 0; p < m_info.planeCount; ++p) {
        const NVStatus status = m_chains[p].init(m_info.width, m_info.levels, p, m_windowLow, m_windowHigh, *this);
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    std::uint32_t band = 0;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    m_nextPosition = 0;
    m_haveNext = m_order->subblockAt(0, band, row, column);
    m_nextBand = band;
    m_nextRow = row;
    m_maxHeld = 0;
    m_subblocksCoded = 0;
    return NV_SUCCESS;
}

std::int32_t* QV3PlanesetEncoder::bandRow(std::uint32_t band, std::uint16_t plane, std::uint32_t row)
{
    BandStore& store = m_bands[band];
    if (store.width == 0 || row >= static_cast<std::uint32_t>(store.height)) {
        return nullptr;
    }
    const std::uint32_t s = m_info.subblockSizeS;
    std::vector<std::int32_t>& block = store.blocks[row / s - store.firstBlock];
    return block.data() + (static_cast<std::size_t>(plane) * s + row % s) * static_cast<std::size_t>(store.width);
}

// Makes room for the band rows that the next input can produce, on the calling thread, so that no
// band store grows while the chains run in parallel. Chain 0 speaks for all planes since they
// receive the same number of image rows. With 100 rows done, 36 ahead and subblocks of 64, 136
// rows are needed, so blocks up to 135 / 64 = 2 must exist.
NVStatus QV3PlanesetEncoder::reserveRows(std::uint32_t ahead)
{
    const std::uint32_t s = m_info.subblockSizeS;
    const std::size_t blockSize = static_cast<std::size_t>(m_info.planeCount) * s;
    for (std::uint32_t k = 0; k < m_bands.size(); ++k) {
        BandStore& store = m_bands[k];
        if (store.width == 0) {
            continue;
        }
        const std::uint64_t need =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(m_chains[0].bandRows(k)) + ahead,
                                    static_cast<std::uint64_t>(store.height));
        if (need == 0) {
            continue;
        }
        const std::uint64_t lastBlock = (need - 1) / s;
        try {
            while (store.firstBlock + store.blocks.size() <= lastBlock) {
                // Spare blocks come back from handRows to the band they were taken from, so their
                // size fits. They still hold old samples, whereas a new block starts as zeros.
                if (!store.spare.empty()) {
                    store.blocks.push_back(std::move(store.spare.back()));
                    store.spare.pop_back();
                } else {
                    store.blocks.emplace_back(blockSize * static_cast<std::size_t>(store.width));
                }
            }
        } catch (const std::bad_alloc&) {
            return PYRION_OUT_OF_MEMORY;
        }
        m_maxHeld = std::max(m_maxHeld, store.blocks.size());
    }
    return NV_SUCCESS;
}

namespace {

template <typename T>
void copySamples(const void* samples, std::int32_t width, std::int32_t* out)
{
    const T* in = static_cast<const T*>(samples);
    std::copy(in, in + width, out);
}

} // namespace

// Integer samples are only widened and ignore the range. Float samples are quantized to the
// nearest step above the minimum: with minimum 10 and step 0.5, a sample of 12.3 gives floor(4.6 +
// 0.5) = 5. Without a range, float samples are refused.
NVStatus qv3SamplesToIntegers(NVIDataType type, const void* samples, std::int32_t width, const QV3FloatRange* range,
                              std::int32_t* out)
{
    switch (type) {
    case NVI_UINT8: copySamples<std::uint8_t>(samples, width, out); return NV_SUCCESS;
    case NVI_SINT8: copySamples<std::int8_t>(samples, width, out); return NV_SUCCESS;
    case NVI_UINT16: copySamples<std::uint16_t>(samples, width, out); return NV_SUCCESS;
    case NVI_SINT16: copySamples<std::int16_t>(samples, width, out); return NV_SUCCESS;
    case NVI_FLOAT32: {
        if (range == nullptr) {
            return PYRION_FLOAT_NEEDS_QUANTIZATION;
        }
        const float* in = static_cast<const float*>(samples);
        for (std::int32_t x = 0; x < width; ++x) {
            const float s = in[x];
            // The no-data test comes before the clamp, which would otherwise move a marker outside
            // the range onto its edge. With a positive step, -42 cannot come from a real sample,
            // as those start at 0. If the marker itself is NaN this test is off, and NaN samples
            // become 0 through the minimum.
            if (!std::isnan(range->noData) && s == range->noData) {
                out[x] = -42;
                continue;
            }
            // NaN passes a clamp unchanged and has no integer: it takes the
            // minimum, as a sample below the range does.
            const double v = std::isnan(s) ? static_cast<double>(range->minimum)
                                           : std::clamp(static_cast<double>(s), static_cast<double>(range->minimum),
                                                        static_cast<double>(range->maximum));
            out[x] = static_cast<std::int32_t>(std::floor((v - range->minimum) / range->step + 0.5));
        }
        return NV_SUCCESS;
    }
    default: return PYRION_BAD_ARGUMENT;
    }
}

// The stride counts samples, not bytes, and the offset is computed in size_t so that tall or wide
// strips do not overflow 32 bits. Samples go straight into the chain's input row, which
// pushImageRow then consumes. Several planes run this at once, each touching only its own chain.
NVStatus QV3PlanesetEncoder::convertSamples(const void* data, std::size_t stride, std::uint16_t plane, std::int32_t rows)
{
    const NVIDataType type = m_source.getPixelProps().getDataType();
    const QV3FloatRange* range = m_ranges != nullptr ? &m_ranges[plane] : nullptr;
    FPipeChain& chain = m_chains[plane];
    for (std::int32_t r = 0; r < rows; ++r) {
        const void* row = static_cast<const std::uint8_t*>(data) + static_cast<std::size_t>(r) * stride * getDataTypeNumBytes(type);
        if (const NVStatus status = qv3SamplesToIntegers(type, row, m_info.width, range, chain.imageRow());
            status != NV_SUCCESS) {
            return status;
        }
        chain.pushImageRow();
    }
    return NV_SUCCESS;
}

NVStatus QV3PlanesetEncoder::runFirstPass(QV3OptAlg& rateControl, QV3SubblockSpool* spool)
{
    if ((m_stripHeight & 1) != 0 || m_stripHeight == 0) {
        return PYRION_BAD_ARGUMENT;
    }
    NVStatus status = prepare();
    if (status != NV_SUCCESS) {
        return status;
    }
    // Every band keeps room for about half a strip as 32-bit samples of
    // every plane, so a caller's strip height (often sized for a plain
    // raster writer, and growing with the image) would let memory follow
    // the image. The source is read in strips of at most two subblock rows
    // (and 16 MB of samples) instead, which keeps every band at a few
    // subblock rows; the coded data does not depend on the strip height.
    constexpr std::uint64_t kStripBytes = std::uint64_t{16} << 20;
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(m_info.width) * m_info.planeCount * sizeof(std::int32_t);
    // Works out the strip height, kept even and at least 16. With 4 planes of width 40000 a row
    // takes 640000 bytes, so 16 MB hold 26 rows, fewer than the 128 of two subblock rows of 64.
    // With 3 planes of width 10000 the 16 MB would hold 139 rows, and the 128 decide.
    const std::uint64_t bounded =
        std::max<std::uint64_t>(16, std::min<std::uint64_t>(2u * m_info.subblockSizeS,
                                                            kStripBytes / std::max<std::uint64_t>(rowBytes, 1))) &
        ~std::uint64_t{1};
    m_readRows = static_cast<std::uint32_t>(std::min<std::uint64_t>(m_stripHeight, bounded));
    const NVIPixel& pixel = m_source.getPixelProps();
    const NVIScene scene(0.0, 0.0, m_info.width, m_info.height, 1.0);
    status = m_source.setStripHeight(m_readRows);
    if (status == NV_SUCCESS) {
        status = m_source.readBegin(pixel, scene);
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    status = transformSource(rateControl, spool);
    // After a failure tasks may still be running; they have to end before the chains and bands are
    // cleared. After success the queue is already empty and this does nothing.
    cancelPending();
    // The source ends its read whatever happened; an earlier failure wins.
    const NVStatus endStatus = m_source.readEnd();
    // Later passes read only the spool, so the transform's memory is released before they start.
    m_chains.clear();
    m_bands.clear();
    return status != NV_SUCCESS ? status : endStatus;
}

// For each strip: read it, reserve band rows, transform all planes in parallel, then code whatever
// rows have become complete. The reservation must precede the transform and the coding must follow
// it, since dispatching removes blocks from the stores that the chains write to.
NVStatus QV3PlanesetEncoder::transformSource(QV3OptAlg& rateControl, QV3SubblockSpool* spool)
{
    const std::int32_t width = m_info.width;
    const std::int32_t height = m_info.height;
    const std::uint16_t planes = m_info.planeCount;
    const NVIPixel& pixel = m_source.getPixelProps();
    if (pixel.getNumBands() != planes) {
        return PYRION_BAD_ARGUMENT;
    }
    std::unique_ptr<NVISceneBuffer> buffer;
    try {
        buffer = std::make_unique<NVISceneBuffer>(pixel, static_cast<std::uint32_t>(width), m_readRows);
    } catch (...) {
        return PYRION_OUT_OF_MEMORY;
    }
    NVStatus status = NV_SUCCESS;
    std::int32_t next = 0;
    const std::uint32_t strips = m_source.getNumStrips();
    for (std::uint32_t i = 0; i < strips && next < height; ++i) {
        const NVIScene strip = m_source.getStripScene(i);
        const std::int32_t y0 = strip.getUpperLeftRow();
        const std::int32_t rows = std::min<std::int32_t>(strip.getNumRows(), height - y0);
        // Strips come top to bottom, each right after the one before.
        if (y0 != next || rows <= 0 || static_cast<std::uint32_t>(rows) > m_readRows ||
            strip.getNumCols() != width) {
            return PYRION_BAD_ARGUMENT;
        }
        // A view of the shared buffer with just this strip's rows, as the last strip may be
        // shorter. It is cleared before reading, so samples that the source leaves untouched are
        // zero and not left over from the strip before.
        NVISceneBuffer view(*buffer, 0, 0, static_cast<std::uint32_t>(width),
                            static_cast<std::uint32_t>(strip.getNumRows()));
        view.zeroData();
        if ((status = m_source.readStrip(view, strip)) != NV_SUCCESS) {
            return status;
        }
        if ((status = reserveRows(static_cast<std::uint32_t>(rows) / 2 + 4)) != NV_SUCCESS) {
            return status;
        }
        // The planes are independent: each runs its rows through its own
        // chain of levels.
        std::vector<NVStatus> results(planes, NV_SUCCESS);
        tbb::parallel_for(std::uint32_t{0}, std::uint32_t{planes}, [&](std::uint32_t p) {
            results[p] = convertSamples(view.getBandData(static_cast<std::uint16_t>(p)), view.getTotalNumCols(),
                                     static_cast<std::uint16_t>(p), rows);
        });
        // Each plane has its own result slot, so the tasks need no lock. If several planes fail,
        // the one with the lowest number decides the status.
        for (NVStatus result : results) {
            if (result != NV_SUCCESS) {
                return result;
            }
        }
        next += rows;
        if ((status = codeReadyRows(rateControl, spool, false)) != NV_SUCCESS) {
            return status;
        }
    }
    // Fewer strips than the image height would leave bands incomplete, so that is an error and not
    // a shorter image.
    if (next != height) {
        return PYRION_BAD_ARGUMENT;
    }
    // finish can still deliver band rows that the chains were holding back, so they need room
    // first. The loop after it checks that every band has reached its full height before the
    // remaining rows are coded without that test.
    if ((status = reserveRows(4)) != NV_SUCCESS) {
        return status;
    }
    tbb::parallel_for(std::uint32_t{0}, std::uint32_t{planes}, [&](std::uint32_t p) { m_chains[p].finish(); });
    for (std::uint32_t k = 0; k < m_bands.size(); ++k) {
        if (m_chains[0].bandRows(k) != static_cast<std::uint32_t>(m_bands[k].height)) {
            return PYRION_BAD_ARGUMENT;
        }
    }
    if ((status = codeReadyRows(rateControl, spool, true)) != NV_SUCCESS) {
        return status;
    }
    // A position left over means that the coding order and the band sizes disagree.
    return m_haveNext ? PYRION_BAD_ARGUMENT : NV_SUCCESS;
}

// Dispatches rows of subblocks strictly in coding order and stops at the first one whose samples
// are incomplete, even if a later one would be ready. The last row of a band may be short: with
// height 100 and subblocks of 64, row 1 needs min(128, 100) = 100 band rows. With end set all
// samples are there, and handRows empties the queue.
NVStatus QV3PlanesetEncoder::codeReadyRows(QV3OptAlg& rateControl, QV3SubblockSpool* spool, bool end)
{
    const std::uint32_t s = m_info.subblockSizeS;
    NVStatus status = NV_SUCCESS;
    while (m_haveNext) {
        const BandStore& store = m_bands[m_nextBand];
        const std::uint64_t need = std::min<std::uint64_t>(static_cast<std::uint64_t>(m_nextRow + 1) * s,
                                                           static_cast<std::uint64_t>(store.height));
        if (!end && m_chains[0].bandRows(m_nextBand) < need) {
            break;
        }
        if ((status = dispatchRow(m_nextBand, m_nextRow)) != NV_SUCCESS ||
            (status = handRows(rateControl, spool, false)) != NV_SUCCESS) {
            cancelPending();
            return status;
        }
        // Steps over a whole row at once, which counts on the order visiting the subblocks of a
        // row without a break.
        m_nextPosition += store.columns;
        std::uint32_t column = 0;
        m_haveNext = m_order->subblockAt(m_nextPosition, m_nextBand, m_nextRow, column);
    }
    if ((status = handRows(rateControl, spool, end)) != NV_SUCCESS) {
        cancelPending();
    }
    return status;
}

// One row of subblocks on its way through the encoder. Tasks hold a raw pointer to it, so it lives
// behind a unique_ptr and keeps its address while the queue changes. The remaining counter lets
// handRows see without blocking whether the row is finished. Used rows are recycled together with
// their subblocks.
struct QV3PlanesetEncoder::PendingRow {
    std::uint32_t band = 0;
    std::uint32_t row = 0;
    std::uint32_t columns = 0;
    std::vector<std::int32_t> block;
    std::vector<float> table;
    std::vector<std::unique_ptr<QV3Subblock>> subblocks;
    std::vector<NVStatus> results;
    std::atomic<std::uint32_t> remaining{0};
    tbb::task_group tasks;
};

NVStatus QV3PlanesetEncoder::dispatchRow(std::uint32_t band, std::uint32_t row)
{
    BandStore& store = m_bands[band];
    // The row takes the front block, so the rows of a band must be dispatched from top to bottom
    // without gaps.
    if (store.blocks.empty() || store.firstBlock != row) {
        return PYRION_BAD_ARGUMENT;
    }
    if (m_rowOrder != nullptr) {
        m_rowOrder->emplace_back(band, row);
    }
    std::unique_ptr<PendingRow> pending;
    try {
        if (!m_spareRows.empty()) {
            pending = std::move(m_spareRows.back());
            m_spareRows.pop_back();
        } else {
            pending = std::make_unique<PendingRow>();
        }
        pending->band = band;
        pending->row = row;
        pending->columns = store.columns;
        // Each row has its own copy of the table because entry 0 differs between bands, and rows
        // of several bands are encoded at the same time.
        pending->table = m_distortion;
        pending->table[0] = bandWeight(band);
        // A recycled row may hold more subblocks than this band has columns. They are kept, and
        // only the first columns are used.
        while (pending->subblocks.size() < store.columns) {
            pending->subblocks.push_back(std::make_unique<QV3Subblock>());
            const NVStatus status = pending->subblocks.back()->setPlaneCount(m_info.planeCount);
            if (status != NV_SUCCESS) {
                return status;
            }
        }
        pending->results.assign(store.columns, NV_SUCCESS);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    // The row takes its block along; the band goes on with the next one.
    pending->block = std::move(store.blocks.front());
    store.blocks.pop_front();
    ++store.firstBlock;
    m_pendingBytes += pending->block.size() * sizeof(std::int32_t);

    const std::uint32_t s = m_info.subblockSizeS;
    const std::uint16_t planes = m_info.planeCount;
    const std::int32_t bandWidth = store.width;
    // 255 stands for no headroom at all (the range already starts below
    // the window): every residual band is coded then.
    const bool skip = band % 4 == 1 && m_headroom != 255 && m_headroom >= m_info.levels - band / 4;
    PendingRow* target = pending.get();
    // The counter is set and the row queued before the first task starts: a task counts down as
    // soon as it ends, and cancelPending finds only rows that are in the queue.
    target->remaining.store(store.columns);
    m_pending.push_back(std::move(pending));
    const std::size_t area = static_cast<std::size_t>(s) * s;
    // The subblocks of the row are independent; rate control sees them one
    // by one afterwards, in order.
    for (std::uint32_t c = 0; c < target->columns; ++c) {
        target->tasks.run([this, target, c, s, planes, bandWidth, skip, area] {
            QV3Subblock& subblock = *target->subblocks[c];
            subblock.setPosition(static_cast<std::uint8_t>(target->band), target->row * target->columns + c, m_info);
            const std::int32_t w = subblock.getWidth();
            const std::int32_t h = subblock.getHeight();
            std::vector<std::int32_t>& scratch = m_scratch.local();
            std::int32_t* rows[256];
            std::vector<std::int32_t*> manyRows;
            std::int32_t** pointers = rows;
            try {
                if (scratch.size() < area * planes) {
                    scratch.resize(area * planes);
                }
                if (planes > 256) {
                    manyRows.resize(planes);
                    pointers = manyRows.data();
                }
            } catch (const std::bad_alloc&) {
                // Failures travel through the result slot. The counter has to go down on this path
                // too, or the row would look unfinished.
                target->results[c] = PYRION_OUT_OF_MEMORY;
                target->remaining.fetch_sub(1);
                return;
            }
            // The block begins at band row row * s, so this turns the subblock's position in the
            // band into a line within the block. Samples are then packed w to a line, the stride
            // that the colour transform and encode receive.
            const std::int32_t top = subblock.y0 - static_cast<std::int32_t>(target->row * s);
            for (std::uint16_t p = 0; p < planes; ++p) {
                pointers[p] = scratch.data() + area * p;
                const std::int32_t* from = target->block.data() +
                                           (static_cast<std::size_t>(p) * s + top) * bandWidth + subblock.x0;
                for (std::int32_t y = 0; y < h; ++y) {
                    std::copy(from + static_cast<std::size_t>(y) * bandWidth,
                              from + static_cast<std::size_t>(y) * bandWidth + w,
                              pointers[p] + static_cast<std::size_t>(y) * w);
                }
            }
            // The transform changes the scratch copy in place and needs three planes. Skipped
            // subblocks do without it but still go through encode. With 5 levels and a headroom of
            // 2, bands 13 and 17 are skipped, as 5 - 13 / 4 = 2 and 5 - 17 / 4 = 1; a headroom of
            // 0 skips none.
            if (!skip && m_colour && planes >= 3) {
                m_colour->apply(pointers[0], pointers[1], pointers[2], w, 0, w, h);
            }
            target->results[c] = subblock.encode(pointers, w, 0, target->table.data(), skip);
            target->remaining.fetch_sub(1);
        });
    }
    return NV_SUCCESS;
}

// Passes finished rows to the spool and to rate control, from the front of the queue only, which
// keeps the coding order. It returns at an unfinished front row unless all rows are wanted or too
// much is in flight, and then waits for it.
NVStatus QV3PlanesetEncoder::handRows(QV3OptAlg& rateControl, QV3SubblockSpool* spool, bool all)
{
    constexpr std::size_t kPendingBytes = std::size_t{32} << 20;
    while (!m_pending.empty()) {
        PendingRow& front = *m_pending.front();
        // The byte limit does not apply to a single queued row, so a very wide band does not force
        // a wait after each dispatch. With 8 threads the row limit is 18, so a nineteenth row
        // makes the caller wait.
        const bool over = m_pending.size() > m_pendingLimit || (m_pending.size() > 1 && m_pendingBytes > kPendingBytes);
        if (!all && !over && front.remaining.load() != 0) {
            return NV_SUCCESS;
        }
        // The waiting thread helps with the queued subblocks.
        front.tasks.wait();
        std::unique_ptr<PendingRow> done = std::move(m_pending.front());
        m_pending.pop_front();
        m_pendingBytes -= done->block.size() * sizeof(std::int32_t);
        BandStore& store = m_bands[done->band];
        // The tasks copied their samples to scratch, so the block can be reused by its band before
        // the subblocks are handed on.
        store.spare.push_back(std::move(done->block));
        for (std::uint32_t c = 0; c < done->columns; ++c) {
            if (done->results[c] != NV_SUCCESS) {
                return done->results[c];
            }
            QV3Subblock& subblock = *done->subblocks[c];
            NVStatus status = NV_SUCCESS;
            // The spool comes first because rate control may change the subblock or take over its
            // records, and later passes need it as it was coded.
            if (spool != nullptr && (status = spool->write(subblock)) != NV_SUCCESS) {
                return status;
            }
            if ((status = hand(subblock, rateControl)) != NV_SUCCESS) {
                return status;
            }
        }
        m_spareRows.push_back(std::move(done));
    }
    return NV_SUCCESS;
}

// All rows are cancelled before the first wait, so queued tasks of later rows do not start in the
// meantime. A cancelled task may never write its result or count down, which is why the rows are
// dropped and not recycled.
void QV3PlanesetEncoder::cancelPending()
{
    for (auto& pending : m_pending) {
        pending->tasks.cancel();
    }
    for (auto& pending : m_pending) {
        pending->tasks.wait();
    }
    m_pending.clear();
    m_pendingBytes = 0;
}

// Every pass but the last goes to analyse, rehearsals included. Progress advances once per
// subblock and pass, and an error from the progress counter ends the encode like any other.
NVStatus QV3PlanesetEncoder::hand(QV3Subblock& subblock, QV3OptAlg& rateControl)
{
    // Every subblock is coded, those of skipped residual bands empty: none
    // goes to the operations for subblocks that are not coded.
    NVStatus status = rateControl.isLastPass() ? rateControl.code(subblock, false, false)
                                               : rateControl.analyse(subblock, false, false);
    if (status != NV_SUCCESS) {
        return status;
    }
    ++m_subblocksCoded;
    if (m_progress != nullptr && (status = m_progress->advance()) != NV_SUCCESS) {
        return status;
    }
    return NV_SUCCESS;
}

// The number of spooled subblocks is the count left by the pass before. It is saved and set to
// zero, and hand counts it up again, so the next replay finds the same number: 1000 after the
// first pass, and 1000 again after each replay.
NVStatus QV3PlanesetEncoder::replayPass(QV3OptAlg& rateControl, QV3SubblockSpool& spool)
{
    NVStatus status = spool.rewind();
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::uint64_t total = m_subblocksCoded;
    m_subblocksCoded = 0;
    QV3Subblock subblock;
    if ((status = subblock.setPlaneCount(m_info.planeCount)) != NV_SUCCESS) {
        return status;
    }
    for (std::uint64_t i = 0; i < total; ++i) {
        if ((status = spool.read(subblock, m_info)) != NV_SUCCESS) {
            return status;
        }
        if ((status = hand(subblock, rateControl)) != NV_SUCCESS) {
            return status;
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane
