#include "jpeg2000/JPCReader.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "foundation/LevelArithmetic.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jp2_palette.h"
#include "orr/jp2/jpx/jpx_codestream_source.h"
#include "orr/jp2/jpx/jpx_layer_source.h"
#include "jpeg2000/J2KMainHeaderCheck.h"
#include "jpeg2000/J2KWholeReadCost.h"
#include "jpeg2000/Jpeg2000Georef.h"
#include "jpeg2000/Jpeg2000ReaderManager.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"
#include "orr/output/orr_stripe_decompressor.h"
#include "orr/messaging/orr_warning.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/RequestInterruptScope.h"
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane {

namespace {

// A codec failure arrives as a thrown value of the codec's own; an
// NVUtilException carries an SDK status.
NVStatus plainStatusOfCurrentException() { return statusFromException(NV_OUT_OF_MEMORY, J2K_INTERNAL_ERROR); }

// The codec's space code of a vendor colour description (METH 4).
constexpr int kVendorSpace = 200;

std::atomic<std::uint64_t> decodeMemoryLimit{JPCReader::kDefaultDecodeMemoryLimit};

int getInt(orr_params* params, const char* name, int record, int field)
{
    int value = 0;
    if (params != nullptr)
        params->get_int(name, record, field, value);
    return value;
}

bool getBool(orr_params* params, const char* name)
{
    bool value = false;
    if (params != nullptr)
        params->get_bool(name, 0, 0, value);
    return value;
}

// True when one component (through one table, if any) of code-stream
// `stream` carries the opacity, or the pre-multiplied opacity, of every
// colour channel; that component and table are returned.
bool sharedOpacity(const jp2_channels& channels, bool premultiplied, int stream, int& comp, int& lut)
{
    const auto mapping = [&](int colour, int& c, int& l, int& s) {
        return premultiplied ? channels.get_premult_mapping(colour, c, l, s)
                             : channels.get_opacity_mapping(colour, c, l, s);
    };
    int stream0 = -1;
    comp = lut = -1;
    if (!mapping(0, comp, lut, stream0) || stream0 != stream)
        return false;
    for (int colour = 1; colour < channels.get_num_colours(); colour++) {
        int c = -1, l = -1, s = -1;
        if (!mapping(colour, c, l, s) || s != stream || c != comp || l != lut)
            return false;
    }
    return comp != -1;
}

// (a - 1) / s + 1 for a > 0, a / s otherwise.
std::int64_t ceilDiv(std::int64_t a, std::int64_t s)
{
    return a > 0 ? (a - 1) / s + 1 : a / s;
}

// The manager's message sinks around one codec call of a manager's member;
// nothing for a reader of its own.
class MemberMessages {
public:
    MemberMessages(Jpeg2000ReaderManager* manager, int index)
    {
        if (manager != nullptr)
            scope_.emplace(*manager, index);
    }

private:
    std::optional<Jpeg2000ReaderManager::MessageScope> scope_;
};

} // namespace

JPCReader* JPCReader::create() { return new (std::nothrow) JPCReader(); }

void JPCReader::setDecodeMemoryLimit(std::uint64_t bytes) { decodeMemoryLimit.store(bytes, std::memory_order_relaxed); }

std::uint64_t JPCReader::getDecodeMemoryLimit() { return decodeMemoryLimit.load(std::memory_order_relaxed); }

int JPCReader::tileCacheBytes()
{
    return static_cast<int>(std::min(kTileCacheBytes, getDecodeMemoryLimit() / 8));
}

std::int64_t JPCReader::keptPrecinctBytes()
{
    return static_cast<std::int64_t>(std::min(kKeptPrecinctBytes, getDecodeMemoryLimit() / 8));
}

JPCReader::JPCReader() : NVIImageReader(true) {}

JPCReader::~JPCReader()
{
    // No other copy may unload this one's tiles once it is torn down.
    tileBudget_.leave();
    {
        const MemberMessages messages(manager_, codestreamIndex_);
        destroyDecompressor();
        if (codestream_ != nullptr && codestream_->exists())
            codestream_->set_interrupt(nullptr);
        if (source_ != nullptr) {
            try {
                source_->closeCodestream(codestreamIndex_);
            } catch (...) {
                // The code-stream is gone however its teardown ended.
            }
        }
    }
    // The manager may own the source: it goes after the code-stream is
    // closed.
    if (manager_ != nullptr) {
        manager_->memberClosed(static_cast<std::uint32_t>(codestreamIndex_));
        manager_->release();
        manager_ = nullptr;
    }
}

void JPCReader::CodecInterrupt::begin()
{
    status = NV_SUCCESS;
    reading_ = std::this_thread::get_id();
    // A request that may be asked from any thread is kept for the work the
    // codec does on its threads (a tile opened in the background while the
    // reading thread waits for it).
    NVIInterruptDelegate* request = RequestInterruptScope::current();
    shared_.store(request != nullptr && request->isThreadSafe() ? request : nullptr, std::memory_order_release);
}

bool JPCReader::CodecInterrupt::should_stop()
{
    if (status == NV_SUCCESS && std::this_thread::get_id() == reading_) {
        NVIInterruptDelegate* request = RequestInterruptScope::current();
        status = request != nullptr ? request->checkInterrupt() : NV_SUCCESS;
        NVIInterruptDelegate* own = reader_.getInterruptDelegate();
        if (status == NV_SUCCESS && own != nullptr && own != request)
            status = own->checkInterrupt();
    } else if (status == NV_SUCCESS) {
        // Another thread: only a request that allows it is asked, and the
        // stop is left for the reading thread to note.
        NVIInterruptDelegate* shared = shared_.load(std::memory_order_acquire);
        return shared != nullptr && shared->checkInterrupt() != NV_SUCCESS;
    }
    return status != NV_SUCCESS;
}

NVStatus JPCReader::statusOfCurrentException() const
{
    // A precinct refused for the memory its records need: the codec's text
    // names it. A code-stream refused at open for what its main header
    // makes is gone: the source says so.
    const bool refused = (codestream_ != nullptr && codestream_->exists() && codestream_->take_memory_refusal())
        || (source_ != nullptr && source_->takeMemoryRefusal());
    if (manager_ != nullptr)
        return manager_->statusOfCurrentException(refused ? NV_OUT_OF_MEMORY : J2K_INTERNAL_ERROR);
    if (refused)
        return NV_OUT_OF_MEMORY;
    if (source_ != nullptr)
        if (const NVStatus stopped = source_->takeInterruptStatus())
            return stopped;
    return plainStatusOfCurrentException();
}

void JPCReader::destroyDecompressor()
{
    decoding_ = false;
    if (!decompressor_)
        return;
    try {
        decompressor_->finish();
        decompressor_->reset(true);
    } catch (...) {
        // The decompressor is released below however its finish ended.
    }
    decompressor_.reset();
    // A read that failed or was interrupted left the thread group failed;
    // with its decompressor gone none of its work is left in the group, and
    // the group serves the next read (of this reader or any other). The
    // code-stream's background processing, which a failed group could not
    // end, is ended now, so that the next read starts it afresh.
    if (threadEnv_ != nullptr && threadEnv_->clear_failure() && codestream_ != nullptr && codestream_->exists()) {
        try {
            threadEnv_->cs_terminate(*codestream_);
        } catch (...) {
            // The next read meets the code-stream as it is.
        }
    }
}

void JPCReader::endRead()
{
    if (!decoding_)
        return;
    decoding_ = false;
    // Room for the tiles the read leaves is found before they close: a tile
    // that closes past the reader's allowance is unloaded at once.
    if (isPersistent_)
        widenClosedTiles();
    // The decompressor keeps its tile records and sample pools for the next
    // read of a persistent reader; only a one-read reader lets them go.
    decompressor_->finish();
    decompressor_->reset(!isPersistent_);
    // The read's tiles are closed now. Tiles reached by their tile-part
    // addresses are not read through the code-stream's own sequence, which is
    // where surplus tiles are otherwise unloaded: the budget is applied here,
    // so the memory a reader keeps stays bounded however many regions it
    // reads.
    if (isPersistent_) {
        codestream_->set_tile_unloading_threshold(INT_MAX);
        // The buffers and precinct objects of the tiles unloaded stay pooled
        // for the next read; beyond an eighth of the precincts' worth of
        // buffers and a few objects they go back, so that a read of a large
        // tile (a stream without wavelet levels read whole) leaves the reader
        // holding about what it keeps and books, not what it read.
        codestream_->release_free_memory(keptPrecinctBytes() / 8);
    }
}

std::int64_t JPCReader::codestreamBytes() const
{
    if (codestream_ == nullptr || !codestream_->exists())
        return 0;
    const std::int64_t bytes =
        codestream_->get_compressed_data_memory(false) + codestream_->get_compressed_state_memory(false);
    return std::max<std::int64_t>(bytes, 0);
}

std::int64_t JPCReader::closedTileBytes() const { return std::max<std::int64_t>(codestreamBytes() - openedBytes_, 0); }

void JPCReader::setTileAllowance(std::int64_t bytes)
{
    if (codestream_ == nullptr || !codestream_->exists())
        return;
    // The codec's allowance covers everything the code-stream holds, so
    // what it held when opened comes beside the closed tiles.
    const std::int64_t target = openedBytes_ + std::max<std::int64_t>(bytes, 0);
    while (codecAllowance_ != target) {
        const std::int64_t step = std::clamp<std::int64_t>(target - codecAllowance_, -INT_MAX, INT_MAX);
        codestream_->add_cache_allowance(static_cast<int>(step));
        codecAllowance_ += step;
    }
}

std::int64_t JPCReader::keepClosedTiles(std::int64_t bytes)
{
    try {
        const bool lowered = bytes < closedTileBytes();
        setTileAllowance(bytes);
        if (codestream_ != nullptr && codestream_->exists()) {
            codestream_->set_tile_unloading_threshold(INT_MAX);
            // Tiles unloaded as the reader leaves its entry take their
            // pooled buffers with them, so what it gave back is really free.
            if (lowered)
                codestream_->release_free_memory(0);
        }
    } catch (...) {
        // What could not be unloaded stays, and is booked by what is returned.
    }
    return closedTileBytes();
}

void JPCReader::widenClosedTiles()
{
    if (!tileBudget_.reading() || codestream_ == nullptr || !codestream_->exists())
        return;
    // A whole read keeps what a read of a region would: what it read is its
    // own memory, reserved for it, not tiles for later reads.
    setTileAllowance(tileBudget_.widen(closedTileBytes(), wholeRead_ ? readKeep_ : -1, tileCacheBytes()));
}

void JPCReader::settleClosedTiles()
{
    if (!isPersistent_ || !tileBudget_.reading())
        return;
    if (codestream_ == nullptr || !codestream_->exists()) {
        tileBudget_.giveBack();
        return;
    }
    tileBudget_.settle(closedTileBytes());
}

NVStatus JPCReader::initialize(Jpeg2000ReaderSource* source, int codestreamIndex, bool isPersistent, float rate,
                               const NVIMetadataDatabase* uuidMetadata)
{
    return initialize(nullptr, source, codestreamIndex, isPersistent, rate, uuidMetadata);
}

NVStatus JPCReader::initialize(Jpeg2000ReaderManager* manager, Jpeg2000ReaderSource* source, int codestreamIndex,
                               bool isPersistent, float rate, const NVIMetadataDatabase* uuidMetadata)
{
    if (manager != nullptr && manager_ == nullptr) {
        manager->retain();
        manager_ = manager;
        codestreamIndex_ = codestreamIndex;
    }
    if (source == nullptr)
        return NV_BAD_PARAMETER;
    const MemberMessages messages(manager_, codestreamIndex_);
    try {
        if (const NVStatus status = readCodestreamParams(source, codestreamIndex, isPersistent, rate))
            return status;
        return readImageProps(uuidMetadata);
    } catch (...) {
        return statusOfCurrentException();
    }
}

NVStatus JPCReader::readCodestreamParams(Jpeg2000ReaderSource* source, int index, bool isPersistent, float rate)
{
    source_ = source;
    codestreamIndex_ = index;
    if (const NVStatus status = source->openCodestream(index))
        return status;
    accessControl_ = source->getAccessControl();
    codestream_ = source->getCodestream(index);
    if (codestream_ == nullptr || accessControl_ == nullptr)
        return J2K_INTERNAL_ERROR;
    isPersistent_ = isPersistent;
    // The byte limit is worked out below, once the sizes are known.
    maxBytes_ = 0;
    configureCodestream();

    orr_codestream& cs = *codestream_;
    const int n = cs.get_num_components();
    if (n > 65535)
        return J2K_UNSUPPORTED_COLORSPACE;
    if (n < 1)
        return J2K_INTERNAL_ERROR;
    numComponents_ = n;

    orr_params* siz = cs.access_siz();
    tileHeight_ = getInt(siz, Stiles, 0, 0);
    tileWidth_ = getInt(siz, Stiles, 0, 1);

    const std::size_t count = static_cast<std::size_t>(n);
    rowGaps_.reset(new (std::nothrow) int[count]);
    precisions_.reset(new (std::nothrow) int[count]);
    stripeHeights_.reset(new (std::nothrow) int[count]);
    signedFlags_.reset(new (std::nothrow) bool[count]);
    if (!rowGaps_ || !precisions_ || !stripeHeights_ || !signedFlags_)
        return NV_OUT_OF_MEMORY;

    nativePrecision_ = outputPrecision_ = cs.get_bit_depth(0);
    minPrecision_ = 1;
    maxPrecision_ = nativePrecision_ <= 8 ? 8 : 16;
    signedFlags_[0] = cs.get_signed(0);
    precisions_[0] = outputPrecision_;
    for (int c = 1; c < n; c++) {
        if (cs.get_bit_depth(c) != nativePrecision_ || cs.get_signed(c) != signedFlags_[0]) {
            // The bands of an image share one data type: irregular bands, and
            // the note says which component breaks it (its size may not).
            const char* name = source->getName();
            const auto kind = [&cs](int component) {
                return std::to_string(cs.get_bit_depth(component)) + "-bit " +
                       (cs.get_signed(component) ? "signed" : "unsigned");
            };
            StatusData::setNote(J2K_IRREGULAR_BANDS,
                                std::string(name != nullptr ? name : "") + ": component " + std::to_string(c) +
                                    " holds " + kind(c) + " samples and component 0 " + kind(0) +
                                    " ones; the components of an image must share their bit depth and sign");
            return J2K_IRREGULAR_BANDS;
        }
        precisions_[c] = precisions_[0];
        signedFlags_[c] = signedFlags_[0];
    }

    // The file's first reader of the code-stream judges its headers; the
    // readers after it (the member made for the summary, then the one kept)
    // take the verdict.
    if (!source->headersJudged(index)) {
        if (const NVStatus status = checkMainHeader(cs, n, *source, index))
            return status;
        source->setHeadersJudged(index);
    }
    orr_params* cod = siz != nullptr ? siz->access_cluster("COD") : nullptr;
    numLayers_ = qualityLayers_ = maxQualityLayers_ = getInt(cod, Clayers, 0, 0);
    minQualityLayers_ = 1;
    isWavelet97_ = getInt(cod, Ckernels, 0, 0) == 0;
    if (getBool(cod, Cuse_precincts)) {
        const int levels = getInt(cod, Clevels, 0, 0);
        numPrecinctSizes_ = std::max(levels + 1, 0);
        precinctWidths_.reset(new (std::nothrow) std::int32_t[static_cast<std::size_t>(numPrecinctSizes_) + 1]);
        precinctHeights_.reset(new (std::nothrow) std::int32_t[static_cast<std::size_t>(numPrecinctSizes_) + 1]);
        if (!precinctWidths_ || !precinctHeights_)
            return NV_OUT_OF_MEMORY;
        for (int r = 0; r < numPrecinctSizes_; r++) {
            precinctHeights_[r] = getInt(cod, Cprecincts, r, 0);
            precinctWidths_[r] = getInt(cod, Cprecincts, r, 1);
        }
    }
    codeBlockHeight_ = getInt(cod, Cblk, 0, 0);
    codeBlockWidth_ = getInt(cod, Cblk, 0, 1);
    const int order = getInt(cod, Corder, 0, 0);
    if (order < 0 || order > 4)
        return J2K_BAD_PROGRESSION_ORDER;
    progressionOrder_ = order + 1;
    isYCC_ = getBool(cod, Cycc);

    if (rate > 0.0f) {
        // Bits per pixel of the largest component, not per sample.
        int components = getInt(siz, Scomponents, 0, 0);
        std::int64_t maxHeight = 0, maxWidth = 0;
        for (int c = 0; c < components; c++) {
            maxHeight = std::max<std::int64_t>(maxHeight, getInt(siz, Sdims, c, 0));
            maxWidth = std::max<std::int64_t>(maxWidth, getInt(siz, Sdims, c, 1));
        }
        maxBytes_ = static_cast<std::int64_t>(double(rate) * 0.125 * double(maxHeight) * double(maxWidth));
        cs.set_max_bytes(maxBytes_, false, true);
    }
    return NV_SUCCESS;
}

void JPCReader::configureCodestream()
{
    orr_codestream& cs = *codestream_;
    cs.set_interrupt(&codecInterrupt_);
    const std::uint64_t limit = getDecodeMemoryLimit();
    cs.set_precinct_record_limit(limit > std::uint64_t(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(limit));
    // Damaged data is concealed and passed over rather than refused.
    cs.set_resilient(false);
    if (isPersistent_) {
        cs.set_persistent();
        cs.set_parked_precinct_limit(keptPrecinctBytes());
        // Closed tiles stay for later reads within the reader's allowance;
        // beyond it they are unloaded and their precincts released. A
        // code-stream opened afresh keeps none until a read of it ends; one
        // opened within a read may keep up to the reader's bound until then.
        tileBudget_.giveBack();
        openedBytes_ = codestreamBytes();
        codecAllowance_ = 0;
        setTileAllowance(tileBudget_.readAllowance());
        cs.set_tile_unloading_threshold(INT_MAX);
    }
    if (maxBytes_ > 0)
        cs.set_max_bytes(maxBytes_, false, true);
}

bool JPCReader::reopenWithoutPointers(NVStatus& status)
{
    if (withoutPointers_ || codestream_ == nullptr || !codestream_->exists() || !codestream_->pointers_failed())
        return false;
    withoutPointers_ = true;
    std::string why = manager_ != nullptr ? manager_->getErrorSink().getLastMessage() : std::string();
    // The codec's own text is long: its first sentence says enough.
    const std::size_t stop = why.find(". ");
    if (stop != std::string::npos)
        why.resize(stop);
    {
        orr_warning w("Orrery Core Warning:\n");
        w << "The code-stream's pointer segments (TLM, PLT) cannot be followed";
        if (!why.empty())
            w << " (" << why.c_str() << ")";
        w << "; it is read from tile-part to tile-part instead.";
    }
    const NVStatus reopened = reopenCodestream();
    if (isStopStatus(reopened))
        status = reopened;
    return reopened == NV_SUCCESS;
}

NVStatus JPCReader::reopenCodestream()
{
    reopenPending_ = true;
    // The closed tiles go with the code-stream. The allowance goes first, so
    // that no other copy unloads tiles of this one while it is taken down.
    tileBudget_.giveBack();
    destroyDecompressor();
    if (codestream_ != nullptr && codestream_->exists())
        codestream_->set_interrupt(nullptr);
    codestream_ = nullptr;
    try {
        source_->closeCodestream(codestreamIndex_);
        if (const NVStatus status = source_->openCodestream(codestreamIndex_, withoutPointers_))
            return status;
    } catch (...) {
        return statusOfCurrentException();
    }
    codestream_ = source_->getCodestream(codestreamIndex_);
    if (codestream_ == nullptr)
        return J2K_INTERNAL_ERROR;
    damageSeen_ = 0;
    configureCodestream();
    reopenPending_ = false;
    return NV_SUCCESS;
}

NVStatus JPCReader::failedReadStatus()
{
    // A read that ended by an exception may leave tiles open on the
    // code-stream (a stop met by a thread of the group part way through a
    // tile's packets): the next read opens it afresh either way.
    reopenPending_ = true;
    if (codecInterrupt_.should_stop())
        return codecInterrupt_.status;
    return statusOfCurrentException();
}

void JPCReader::closeFailedCodestream()
{
    destroyDecompressor();
    if (!reopenPending_ || codestream_ == nullptr)
        return;
    if (codestream_->exists())
        codestream_->set_interrupt(nullptr);
    // The closed tiles go with the code-stream.
    tileBudget_.giveBack();
    codestream_ = nullptr;
    try {
        source_->closeCodestream(codestreamIndex_);
    } catch (...) {
        // The next read closes it before opening it again.
    }
}

void JPCReader::relayDamage()
{
    std::string text;
    bool notice = false;
    if (threadEnv_ == nullptr || codestream_ == nullptr || !codestream_->take_damage_note(damageSeen_, text, notice))
        return;
    orr_warning w(notice ? orr_notice_lead_in : "Orrery Core Warning:\n");
    w << text.c_str();
}

NVStatus JPCReader::restartRead(NVISceneBuffer& buffer)
{
    if (!readPixel_ || !readScene_)
        return J2K_INTERNAL_ERROR;
    const std::int32_t pulled = rowsPulled_;
    const std::int32_t delivered = rowsDelivered_;
    std::vector<std::vector<std::uint8_t>> lastRows = lastRows_;
    if (const NVStatus status = guardedDecodeBegin(*readPixel_, *readScene_))
        return status;
    // The rows delivered already are decoded again and dropped.
    const std::int32_t room = static_cast<std::int32_t>(buffer.getNumRows());
    for (std::int32_t skipped = 0; skipped < pulled;) {
        const std::int32_t rows = std::min(pulled - skipped, room);
        if (const NVStatus status = paletted_ ? expandStrip(buffer, rows) : pullStrip(buffer, rows))
            return status;
        skipped += rows;
    }
    rowsPulled_ = pulled;
    rowsDelivered_ = delivered;
    lastRows_ = std::move(lastRows);
    return NV_SUCCESS;
}

NVStatus JPCReader::unsupportedPrecision(int bits) const
{
    const char* name = source_->getName();
    StatusData::setNote(J2K_UNSUPPORTED_DATATYPE, std::string(name != nullptr ? name : "") + ": " +
                                                      std::to_string(bits) + "-bit samples; the worker reads up to " +
                                                      std::to_string(kMaxSampleBits));
    return J2K_UNSUPPORTED_DATATYPE;
}

NVStatus JPCReader::missingComponent(int comp) const
{
    const char* name = source_->getName();
    StatusData::setNote(J2K_UNSUPPORTED_COLORSPACE,
                        std::string(name != nullptr ? name : "") + ": the file's header takes a channel from component " +
                            std::to_string(comp) + ", but the code-stream holds " + std::to_string(numComponents_) +
                            (numComponents_ == 1 ? " component" : " components"));
    return J2K_UNSUPPORTED_COLORSPACE;
}

NVStatus JPCReader::readChannels()
{
    // Without channel definitions that say otherwise the bands are the
    // components in stored order.
    bandComponents_.clear();
    bandLuts_.clear();
    for (int c = 0; c < numComponents_; c++) {
        bandComponents_.push_back(c);
        bandLuts_.push_back(-1);
    }
    opacity_ = 0;
    jpx_source* jpx = source_->getJpxSource();
    if (jpx == nullptr)
        return NV_SUCCESS;
    jpx_layer_source layer = jpx->access_layer(0);
    if (!layer.exists())
        return NV_SUCCESS;
    jp2_colour colour = layer.access_colour(0);
    jp2_channels channels = layer.access_channels();
    if (!colour.exists() || !channels.exists())
        return NV_SUCCESS;

    // Every colour must come from this code-stream for its bands to be
    // this reader's; one through a palette table makes the file paletted.
    std::vector<int> comps, luts;
    bool throughPalette = false;
    for (int c = 0; c < channels.get_num_colours(); c++) {
        int comp = -1, lut = -1, stream = -1;
        if (!channels.get_colour_mapping(c, comp, lut, stream) || stream != codestreamIndex_)
            return NV_SUCCESS;
        if (comp < 0 || comp >= numComponents_)
            return missingComponent(comp);
        comps.push_back(comp);
        luts.push_back(lut);
        throughPalette = throughPalette || lut >= 0;
    }
    // One component serving every colour as its opacity is the image's
    // alpha band, the last one.
    int opacityComp = -1, opacityLut = -1;
    if (sharedOpacity(channels, true, codestreamIndex_, opacityComp, opacityLut))
        opacity_ = NVI_CS_PREMULTIPLIED;
    else if (sharedOpacity(channels, false, codestreamIndex_, opacityComp, opacityLut))
        opacity_ = NVI_CS_ALPHA;
    if (opacity_ != 0 && (opacityComp < 0 || opacityComp >= numComponents_))
        return missingComponent(opacityComp);
    throughPalette = throughPalette || (opacity_ != 0 && opacityLut >= 0);
    if (opacity_ != 0) {
        comps.push_back(opacityComp);
        luts.push_back(opacityLut);
    }
    if (throughPalette)
        return readPalette(comps, luts);

    // Colour i comes from the channel the definitions name for it, whatever
    // its place in the code-stream; components that are neither a colour
    // nor the opacity follow the colours in stored order, and the opacity
    // ends the pixel.
    std::vector<bool> named(static_cast<std::size_t>(numComponents_), false);
    for (const int comp : comps)
        named[std::size_t(comp)] = true;
    const std::size_t colours = comps.size() - (opacity_ != 0 ? 1 : 0);
    bandComponents_.assign(comps.begin(), comps.begin() + std::ptrdiff_t(colours));
    for (int c = 0; c < numComponents_; c++)
        if (!named[std::size_t(c)])
            bandComponents_.push_back(c);
    if (opacity_ != 0)
        bandComponents_.push_back(opacityComp);
    bandLuts_.assign(bandComponents_.size(), -1);
    return NV_SUCCESS;
}

NVStatus JPCReader::readPalette(std::vector<int>& comps, std::vector<int>& luts)
{
    jp2_palette palette = source_->getJpxSource()->access_codestream(codestreamIndex_).access_palette();
    const j2_palette* tables = palette.get_state();
    if (tables == nullptr || tables->num_luts < 1 || tables->num_entries < 1)
        return J2K_UNSUPPORTED_COLORSPACE;
    orr_codestream& cs = *codestream_;
    // The columns of a palette may differ in depth: every band is delivered
    // at the widest one, the narrower ones scaled up to it. They must share
    // their sign.
    std::vector<int> depths;
    int depth = 0;
    for (std::size_t b = 0; b < comps.size(); b++) {
        if (luts[b] >= tables->num_luts)
            return J2K_UNSUPPORTED_COLORSPACE;
        // Indices are pulled as 32-bit samples of their own depth.
        if (cs.get_bit_depth(comps[b]) > 32)
            return unsupportedPrecision(cs.get_bit_depth(comps[b]));
        depths.push_back(luts[b] >= 0 ? palette.get_bit_depth(luts[b]) : cs.get_bit_depth(comps[b]));
        depth = std::max(depth, depths.back());
    }
    const auto isSigned = [&](std::size_t b) {
        return luts[b] >= 0 ? palette.get_signed(luts[b]) : cs.get_signed(comps[b]);
    };
    for (std::size_t b = 1; b < comps.size(); b++) {
        if (isSigned(b) != isSigned(0)) {
            const char* name = source_->getName();
            const auto kind = [&](std::size_t band) {
                return std::to_string(depths[band]) + "-bit " + (isSigned(band) ? "signed" : "unsigned");
            };
            StatusData::setNote(J2K_IRREGULAR_BANDS,
                                std::string(name != nullptr ? name : "") + ": palette band " + std::to_string(b) +
                                    " holds " + kind(b) + " samples and band 0 " + kind(0) +
                                    " ones; the bands of an image must share their sign");
            return J2K_IRREGULAR_BANDS;
        }
    }
    if (depth > kMaxSampleBits)
        return unsupportedPrecision(depth);
    if (*std::min_element(depths.begin(), depths.end()) < 1)
        return J2K_UNSUPPORTED_DATATYPE;
    const bool signedBands = isSigned(0);

    // Entries are held left-justified in 32 bits, unsigned ones moved down
    // by half the range: undo both to get samples of the table's depth.
    lutSamples_.assign(static_cast<std::size_t>(tables->num_luts), {});
    for (std::size_t b = 0; b < luts.size(); b++) {
        const int t = luts[b];
        if (t < 0 || !lutSamples_[std::size_t(t)].empty())
            continue;
        std::vector<std::int32_t>& samples = lutSamples_[std::size_t(t)];
        const int shift = 32 - depths[b];
        for (int e = 0; e < tables->num_entries; e++) {
            const std::int32_t entry = tables->luts[std::size_t(t)][std::size_t(e)];
            samples.push_back(signedBands ? entry >> shift
                                          : static_cast<std::int32_t>((static_cast<std::uint32_t>(entry) ^ 0x80000000u) >>
                                                                      shift));
        }
    }
    bandShifts_.clear();
    for (const int d : depths)
        bandShifts_.push_back(depth - d);
    bandComponents_ = std::move(comps);
    bandLuts_ = std::move(luts);
    paletted_ = true;
    paletteSigned_ = signedBands;
    nativePrecision_ = outputPrecision_ = depth;
    maxPrecision_ = depth <= 8 ? 8 : 16;
    return NV_SUCCESS;
}

namespace {

// The colour space a JP2 description names (multispectral for those this
// reader has no name for).
NVIColorSpace spaceOfDescription(const jp2_colour& colour)
{
    switch (colour.get_space()) {
    case 11:
        return NVI_CS_CMY;
    case 12:
        return NVI_CS_CMYK;
    case 16:
    case 20:
    case 21:
    case 101:
        return NVI_CS_RGB;
    case 17:
    case 100:
        return NVI_CS_GRAYSCALE;
    default:
        return NVI_CS_MULTISPECTRAL;
    }
}

} // namespace

NVIColorSpace JPCReader::colorSpaceFromFile(int n) const
{
    const NVIColorSpace plain = n == 1 ? NVI_CS_GRAYSCALE : n == 3 ? NVI_CS_RGB : NVI_CS_MULTISPECTRAL;
    jpx_source* jpx = source_->getJpxSource();
    if (jpx == nullptr)
        return plain;
    jpx_layer_source layer = jpx->access_layer(0);
    if (!layer.exists())
        return plain;
    // The picture is shown with the first description the reader can show
    // it with: a vendor's description (whose meaning only its vendor knows)
    // before it is passed over, as the format tells readers.
    int first = 0;
    jp2_colour colour = layer.access_colour(0);
    for (; colour.exists() && colour.get_space() == kVendorSpace; first++) {
        const jp2_colour next = layer.access_colour(first + 1);
        if (!next.exists())
            break;
        colour = next;
    }
    jp2_channels channels = layer.access_channels();
    if (!colour.exists() || !channels.exists())
        return plain;

    // Opacity counts only when one component serves every colour channel;
    // it is then the last band.
    const NVIColorSpace alpha = n != colour.get_num_colours() ? opacity_ : 0;
    NVIColorSpace space = spaceOfDescription(colour);
    // Bands that are the components in stored order, more than the first
    // description's colours, are shown as a later description of exactly
    // that many colours describes them (a grey box ahead of an sRGB one
    // over three components shows, and names, an RGB picture).
    bool storedOrder = !paletted_ && alpha == 0;
    for (std::size_t b = 0; storedOrder && b < bandComponents_.size(); b++)
        storedOrder = bandComponents_[b] == int(b);
    for (int i = first + 1; storedOrder && getNumBandsOfColorSpace(space) < n; i++) {
        const jp2_colour later = layer.access_colour(i);
        if (!later.exists())
            break;
        const NVIColorSpace laterSpace = spaceOfDescription(later);
        if (laterSpace != NVI_CS_MULTISPECTRAL && getNumBandsOfColorSpace(laterSpace) == n)
            space = laterSpace;
    }
    // A colour description that names more colours than the bands
    // delivered (colours taken from other code-streams) describes another
    // image: the samples are delivered as they are stored.
    if (getNumBandsOfColorSpace(space | alpha) > n)
        return plain;
    return space | alpha;
}

NVStatus JPCReader::readImageProps(const NVIMetadataDatabase* database)
{
    if (const NVStatus status = init(nullptr))
        return status;
    NVIMetadataDatabase* own = getMetadataDatabase();
    if (database != nullptr && own != nullptr) {
        if (const NVStatus status = own->addRecords(*database))
            return status;
    }

    orr_codestream& cs = *codestream_;
    const int n = numComponents_;
    orr_dims dims0;
    cs.get_dims(0, dims0);
    for (int c = 1; c < n; c++) {
        orr_dims dims;
        cs.get_dims(c, dims);
        if (dims.pos.x != dims0.pos.x || dims.pos.y != dims0.pos.y || dims.size.x != dims0.size.x ||
            dims.size.y != dims0.size.y) {
            // Its own note, naming the component and both grids: a caller
            // must not be left with no reason, or another file's.
            const char* name = getSourceName();
            const auto grid = [](const orr_dims& d) {
                return std::to_string(d.size.x) + " x " + std::to_string(d.size.y) + " samples at (" +
                       std::to_string(d.pos.x) + ", " + std::to_string(d.pos.y) + ")";
            };
            StatusData::setNote(J2K_IRREGULAR_BANDS,
                                std::string(name != nullptr ? name : "") + ": component " + std::to_string(c) +
                                    " covers " + grid(dims) + " and component 0 " + grid(dims0) +
                                    "; the components of an image must share their size and origin, so "
                                    "sub-sampled components are not read");
            return J2K_IRREGULAR_BANDS;
        }
    }
    if (dims0.size.x <= 0 || dims0.size.y <= 0)
        return J2K_INTERNAL_ERROR;
    componentOriginX_ = dims0.pos.x;
    componentOriginY_ = dims0.pos.y;
    if (const NVStatus status =
            setDimensions(static_cast<std::uint32_t>(dims0.size.x), static_cast<std::uint32_t>(dims0.size.y)))
        return status;

    if (const NVStatus status = readChannels())
        return status;
    const int bands = static_cast<int>(bandComponents_.size());
    if (bands > 65535)
        return J2K_UNSUPPORTED_COLORSPACE;
    const NVIColorSpace colorSpace = colorSpaceFromFile(bands);

    const bool isSigned = paletted_ ? paletteSigned_ : signedFlags_[0];
    NVIDataType dataType = NVI_UINT8;
    if (nativePrecision_ > kMaxSampleBits)
        return unsupportedPrecision(nativePrecision_);
    if (nativePrecision_ > 8)
        dataType = isSigned ? NVI_SINT16 : NVI_UINT16;
    else
        dataType = isSigned ? NVI_SINT8 : NVI_UINT8;

    NVIPixel pixel(colorSpace, static_cast<std::uint16_t>(bands), dataType);
    for (int b = 0; b < bands; b++)
        pixel.getSample(static_cast<std::uint16_t>(b)).setPrecision(static_cast<std::uint32_t>(outputPrecision_));
    if (const NVStatus status = setPixelProps(pixel))
        return status;
    if (own != nullptr) {
        const NVIMetadataDatabase copy(*own);
        if (const NVStatus status = setPropertiesFromMetadata(copy, pixel, false, true))
            return status;
    }

    numLevels_ = cs.get_min_dwt_levels();
    std::int32_t level = numLevels_;
    for (;;) {
        std::uint32_t width = 0, height = 0;
        dimsAtLevel(level, width, height);
        // A level without samples (a tiny image at an odd origin) has
        // nothing to repeat at its edge.
        const bool empty = width == 0 || height == 0;
        if (!(level > 0 && (empty || ((width < 16 || height < 16) && level > 1))))
            break;
        level--;
    }
    if (const NVStatus status = setMagnification(std::ldexp(1.0, -level), 1.0))
        return status;
    // Strong reductions of a source of one resolution may be read one output
    // row at a time, each row a region read of its own. A region of a stream
    // without levels costs far more than its rows: the read walks every
    // packet ahead of it in the tiles it meets and decodes whole code-block
    // rows, so a thumbnail read row by row repeats the walk of the whole
    // stream for every row. Such a stream is read once from top to bottom
    // where what that holds (a row of tiles' data and code-block state at
    // once) fits the decode limit; beyond it, row by row, slowly but within
    // the limit. A stream whose packets hold next to nothing is read row by
    // row too: its rows cost less than a whole read's samples. A need that
    // cannot be told is taken as too large.
    bool whole = level == 0;
    wholeReadNeed_ = -1;
    wholeReadCost_ = WholeReadCost();
    if (whole) {
        NVStatus stopped = NV_SUCCESS;
        const WholeReadCost cost = wholeReadCost(cs, *source_, codestreamIndex_, stopped);
        if (stopped != NV_SUCCESS)
            return stopped;
        wholeReadNeed_ = cost.need;
        wholeReadCost_ = cost;
        whole = !cost.rowsAreCheaper && cost.need >= 0 &&
                static_cast<std::uint64_t>(cost.need) <= getDecodeMemoryLimit();
    }
    setIsSelective(!whole);

    if (NVIOStreamInf* worldFile = source_->getWorldFileStream()) {
        if (const NVStatus status = worldFile->open())
            return status;
        NVIGeoCoord geo(getGeoCoord());
        if (const NVStatus status = geo.readWorldFile(*worldFile))
            return status;
        if (const NVStatus status = setGeoCoord(geo))
            return status;
        if (const NVStatus status = worldFile->close())
            return status;
    }
    return NV_SUCCESS;
}

void JPCReader::dimsAtLevel(std::int32_t level, std::uint32_t& width, std::uint32_t& height) const
{
    // The codec holds at most 32 levels; anything beyond leaves one sample.
    const std::int64_t s = std::int64_t(1) << std::clamp(level, 0, 40);
    const std::int64_t w = std::int64_t(getWidth());
    const std::int64_t h = std::int64_t(getHeight());
    width = static_cast<std::uint32_t>(ceilDiv(componentOriginX_ + w, s) - ceilDiv(componentOriginX_, s));
    height = static_cast<std::uint32_t>(ceilDiv(componentOriginY_ + h, s) - ceilDiv(componentOriginY_, s));
}

NVStatus JPCReader::getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const
{
    if (!(magnification >= getMinMagnification() && magnification <= getMaxMagnification()))
        return NVI_MAGNIFICATION_OUT_OF_RANGE;
    sceneDimsAtLevel(magnificationToLevel(magnification), width, height);
    return NV_SUCCESS;
}

void JPCReader::sceneDimsAtLevel(std::int32_t level, std::uint32_t& width, std::uint32_t& height) const
{
    const std::int64_t s = std::int64_t(1) << std::clamp(level, 0, 40);
    width = static_cast<std::uint32_t>(ceilDiv(std::int64_t(getWidth()), s));
    height = static_cast<std::uint32_t>(ceilDiv(std::int64_t(getHeight()), s));
}

NVIModificationFlags JPCReader::getModifications(const NVIScene& scene) const
{
    NVIModificationFlags flags = NVI_MOD_UNKNOWN;
    NVIModificationFlags recorded = 0;
    if (NVIMetadataReadHelper(getMetadata()).getModifications(recorded) == NV_SUCCESS)
        flags = recorded;
    const double magnification = scene.getMagnification();
    if (magnification != 1.0 && magnification >= getMinMagnification() && magnification <= getMaxMagnification())
        flags |= NVI_MOD_SCALED;
    return flags;
}

NVStatus JPCReader::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    if (decodeCount_ > 0 && !isPersistent_)
        return J2K_SECOND_DECODE;
    decodeCount_++;
    // A read of a stream without levels holds what its estimate says for
    // the tiles and code-blocks its scene meets (a whole read, a row of
    // tiles at a time; a region, its own part of its tiles), at any
    // reduction, whatever road the read takes and however large the stream:
    // it books that room in its request's memory before it starts (waiting
    // its turn there, or stopping the request's run to wait for it where
    // the request must not wait on its thread). A need past the request's
    // limit books the whole limit: the code-stream's state is held within
    // the limit (its records refused past it), so the read never holds
    // more than it booked, and reads that cannot be told apart by their
    // estimate go one at a time rather than all at once unbooked.
    readBooking_.giveBack();
    if (tileBudget_.claimed() == 0) {
        const std::int64_t need = getReadNeed(scene);
        if (need > 0) {
            std::uint64_t bytes = static_cast<std::uint64_t>(need);
            if (const RequestMemory* memory = RequestMemory::current())
                bytes = std::min(bytes, memory->getLimit());
            NVIInterruptDelegate* interrupt = getInterruptDelegate();
            const NVStatus status =
                readBooking_.add(bytes, interrupt != nullptr ? interrupt : RequestInterruptScope::current());
            if (status != NV_SUCCESS && status != NV_OUT_OF_MEMORY)
                return status;
        }
    }
    // Until the read ends its entry is never given up, and the read may
    // keep the closed tiles the reader keeps and those it reserves room for
    // now; it books what it keeps when it ends. Copies given up for the room
    // go before the read's own codec calls.
    if (isPersistent_) {
        readKeep_ = tileBudget_.startRead(tileCacheBytes());
        wholeRead_ = tileBudget_.claimed() > 0 || readBooking_.getBytes() > 0;
    }
    const MemberMessages messages(manager_, codestreamIndex_);
    if (isPersistent_)
        setTileAllowance(readKeep_);
    const NVStatus status = beginRead(pixelProps, scene);
    if (status != NV_SUCCESS) {
        settleClosedTiles();
        tileBudget_.finishRead();
        readBooking_.giveBack();
    }
    return status;
}

std::int64_t JPCReader::getReadNeed(const NVIScene& scene) const
{
    // Only the full resolution of a stream without levels is measured.
    if (wholeReadNeed_ < 0 || magnificationToLevel(scene.getMagnification()) != 0)
        return -1;
    const std::int64_t left = std::max<std::int64_t>(scene.getUpperLeftCol(), 0);
    const std::int64_t top = std::max<std::int64_t>(scene.getUpperLeftRow(), 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(scene.getUpperLeftCol()) + scene.getNumCols(),
                                                      std::int64_t(getWidth()));
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(scene.getUpperLeftRow()) + scene.getNumRows(),
                                                       std::int64_t(getHeight()));
    if (right <= left || bottom <= top)
        return 0;
    return wholeReadCost_.regionNeed(componentOriginX_ + left, componentOriginY_ + top, componentOriginX_ + right,
                                     componentOriginY_ + bottom);
}

NVStatus JPCReader::beginRead(const NVIPixel& pixelProps, const NVIScene& scene)
{
    codecInterrupt_.begin();
    try {
        readPixel_.emplace(pixelProps);
        readScene_.emplace(scene);
    } catch (...) {
        return NV_OUT_OF_MEMORY;
    }
    // A read that failed may have left tiles of the code-stream discarded
    // half-way: the code-stream is opened afresh, so that this read meets
    // the stream as the first one did (and names the same damage).
    if (reopenPending_) {
        if (const NVStatus status = reopenCodestream())
            return status;
    }
    for (bool retried = false;; retried = true) {
        try {
            const NVStatus status = guardedDecodeBegin(pixelProps, scene);
            relayDamage();
            return status;
        } catch (...) {
            NVStatus status = failedReadStatus();
            destroyDecompressor();
            if (retried || codecInterrupt_.status != NV_SUCCESS || !reopenWithoutPointers(status)) {
                closeFailedCodestream();
                return status;
            }
        }
    }
}

NVStatus JPCReader::guardedDecodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    // A read left without its end is ended here; one that cannot end
    // leaves nothing for this read to reuse.
    try {
        endRead();
    } catch (...) {
        destroyDecompressor();
    }
    // A read stopped part way through a tile-part header left the
    // code-stream unable to read that tile-part: it is opened anew.
    if (codestream_ != nullptr && codestream_->stopped_in_header())
        if (const NVStatus status = reopenCodestream())
            return status;
    const std::int32_t discard = magnificationToLevel(scene.getMagnification());
    if (discard < 0 || discard > numLevels_)
        return NVI_MAGNIFICATION_OUT_OF_RANGE;

    const std::uint16_t bands = pixelProps.getNumBands();
    components_.reset(new (std::nothrow) int[std::max<std::size_t>(bands, 1)]);
    if (!components_)
        return NV_OUT_OF_MEMORY;
    // Each component is decoded once however many bands come from it.
    numDecoded_ = 0;
    bandSlots_.assign(bands, 0);
    bandOfRequest_.assign(bands, 0);
    for (std::uint16_t b = 0; b < bands; b++) {
        const int index = pixelProps.getSample(b).getIndex();
        if (index < 0 || index >= static_cast<int>(bandComponents_.size()))
            return NV_BAD_PARAMETER;
        const int comp = bandComponents_[std::size_t(index)];
        int slot = 0;
        while (slot < numDecoded_ && components_[slot] != comp)
            slot++;
        if (slot == numDecoded_)
            components_[numDecoded_++] = comp;
        bandSlots_[b] = slot;
        bandOfRequest_[b] = index;
    }
    numRequested_ = bands;

    source_->onDecodeBegin(codestreamIndex_);
    orr_codestream& cs = *codestream_;
    // The main header's layer count is the most a caller can ask for, but a
    // tile's COD may give that tile more layers: asking for the most means
    // every layer of every tile (0: no limit).
    const int layerLimit = qualityLayers_ < maxQualityLayers_ ? qualityLayers_ : 0;
    cs.apply_input_restrictions(numDecoded_, components_.get(), discard, layerLimit, nullptr, 0, nullptr);

    // The scene is in samples of the image at its magnification, clipped to
    // the image's size there; the level (component 0's region at it, on the
    // component's own grid, which is not the canvas's when the component is
    // sub-sampled) may be a line smaller, and a scene line beyond it is
    // decoded from the level's last one.
    orr_dims dims;
    cs.get_dims(0, dims);
    std::uint32_t sceneWidth = 0, sceneHeight = 0;
    sceneDimsAtLevel(discard, sceneWidth, sceneHeight);
    const std::int64_t left = std::max<std::int64_t>(scene.getUpperLeftCol(), 0);
    const std::int64_t top = std::max<std::int64_t>(scene.getUpperLeftRow(), 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(scene.getUpperLeftCol()) + scene.getNumCols(), sceneWidth);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(scene.getUpperLeftRow()) + scene.getNumRows(), sceneHeight);
    if (right - left <= 0 || bottom - top <= 0 || dims.size.x <= 0 || dims.size.y <= 0)
        return J2K_INVALID_REGION;
    const std::int64_t decodedLeft = std::min<std::int64_t>(left, dims.size.x - 1);
    const std::int64_t decodedTop = std::min<std::int64_t>(top, dims.size.y - 1);
    const std::int64_t decodedRight = std::min<std::int64_t>(right, dims.size.x);
    const std::int64_t decodedBottom = std::min<std::int64_t>(bottom, dims.size.y);

    orr_dims region;
    region.pos.x = static_cast<int>(dims.pos.x + decodedLeft);
    region.pos.y = static_cast<int>(dims.pos.y + decodedTop);
    region.size.x = static_cast<int>(decodedRight - decodedLeft);
    region.size.y = static_cast<int>(decodedBottom - decodedTop);
    orr_dims full;
    cs.map_region(0, region, full);
    cs.apply_input_restrictions(numDecoded_, components_.get(), discard, layerLimit, &full, 0, nullptr);
    cs.get_dims(0, dims, true);
    regionWidth_ = dims.size.x;
    regionHeight_ = dims.size.y;
    sceneWidth_ = static_cast<std::int32_t>(right - left);
    sceneHeight_ = static_cast<std::int32_t>(bottom - top);
    // At most one line each way is repeated.
    if (regionWidth_ <= 0 || regionHeight_ <= 0 || sceneWidth_ - regionWidth_ < 0 || sceneWidth_ - regionWidth_ > 1 ||
        sceneHeight_ - regionHeight_ < 0 || sceneHeight_ - regionHeight_ > 1)
        return J2K_INVALID_REGION;
    rowsPulled_ = 0;
    rowsDelivered_ = 0;
    lastRows_.assign(sceneHeight_ > regionHeight_ ? static_cast<std::size_t>(numRequested_) : 0, {});

    if (!decompressor_) {
        decompressor_.reset(new (std::nothrow) orr_stripe_decompressor());
        if (!decompressor_)
            return NV_OUT_OF_MEMORY;
    }
    decompressor_->start(cs, false, false, threadEnv_, nullptr, -1, -1, nullptr);
    decoding_ = true;
    return NV_SUCCESS;
}

NVStatus JPCReader::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    if (!decoding_)
        return NV_BAD_CONTEXT;
    const MemberMessages messages(manager_, codestreamIndex_);
    if (accessControl_->beginAccess() != NV_SUCCESS)
        return J2K_ERROR_READING_FILE;
    NVStatus status = NV_SUCCESS;
    if (notifySourceOnStrip_)
        status = source_->onDecodeStrip(&buffer.getPixelProps(), &stripScene, getInterruptDelegate(), 0);
    if (status == NV_SUCCESS) {
        for (bool retried = false;; retried = true) {
            try {
                status = guardedDecodeStrip(buffer);
                break;
            } catch (...) {
                status = failedReadStatus();
                // A pull that failed leaves the decompressor mid-row: the
                // read is over and nothing of it is kept.
                destroyDecompressor();
            }
            // Pointers that cannot be followed: the read begins again on the
            // code-stream opened without them and goes on where it was.
            if (retried || codecInterrupt_.status != NV_SUCCESS || !reopenWithoutPointers(status))
                break;
            // Opening the code-stream ended its own access to the file.
            if ((status = accessControl_->beginAccess()) != NV_SUCCESS)
                break;
            try {
                status = restartRead(buffer);
            } catch (...) {
                status = failedReadStatus();
                destroyDecompressor();
            }
            if (status != NV_SUCCESS)
                break;
        }
    }
    try {
        relayDamage();
    } catch (...) {
        // Saying it is not worth failing the read over.
    }
    const NVStatus endStatus = accessControl_->endAccess();
    if (status != NV_SUCCESS)
        closeFailedCodestream();
    return status != NV_SUCCESS ? status : endStatus;
}

NVStatus JPCReader::guardedDecodeStrip(NVISceneBuffer& buffer)
{
    if (buffer.getNumBands() != numRequested_)
        return NV_BAD_PARAMETER;
    const std::int32_t rows =
        std::min<std::int32_t>(static_cast<std::int32_t>(buffer.getNumRows()), sceneHeight_ - rowsDelivered_);
    if (rows <= 0)
        return NV_SUCCESS;
    // Each row gets the scene's width: the decoded region's and the
    // repeated edge.
    if (std::int64_t(buffer.getNumCols()) < sceneWidth_)
        return J2K_INVALID_REGION;
    const NVIDataType type = buffer.getPixelProps().getSample(0).getDataType();
    for (int b = 0; b < numRequested_; b++) {
        if (buffer.getPixelProps().getSample(static_cast<std::uint16_t>(b)).getDataType() != type)
            return NV_BAD_PARAMETER;
    }
    if (type != NVI_UINT8 && type != NVI_SINT8 && type != NVI_UINT16 && type != NVI_SINT16)
        return J2K_UNSUPPORTED_DATATYPE;
    const std::int32_t pulled = std::min(rows, regionHeight_ - rowsPulled_);
    if (pulled > 0) {
        if (const NVStatus status = paletted_ ? expandStrip(buffer, pulled) : pullStrip(buffer, pulled))
            return status;
        rowsPulled_ += pulled;
    }
    padStrip(buffer, pulled, rows);
    rowsDelivered_ += rows;
    return NV_SUCCESS;
}

NVStatus JPCReader::pullStrip(NVISceneBuffer& buffer, std::int32_t rows)
{
    const NVIDataType type = buffer.getPixelProps().getSample(0).getDataType();
    const bool narrow = type == NVI_UINT8 || type == NVI_SINT8;
    if (!narrow && type != NVI_UINT16 && type != NVI_SINT16)
        return J2K_UNSUPPORTED_DATATYPE;
    // Each decoded component lands in the first band that asks for it; the
    // other bands from it are copied afterwards.
    std::unique_ptr<void*[]> bufs(new void*[static_cast<std::size_t>(numDecoded_)]);
    for (int b = numRequested_ - 1; b >= 0; b--)
        bufs[bandSlots_[std::size_t(b)]] = buffer.getBandData(static_cast<std::uint16_t>(b));
    for (int d = 0; d < numDecoded_; d++) {
        stripeHeights_[d] = rows;
        rowGaps_[d] = static_cast<int>(buffer.getTotalNumCols());
    }
    if (narrow) {
        auto** bytes = reinterpret_cast<std::uint8_t**>(bufs.get());
        decompressor_->pull_line(bytes, stripeHeights_.get(), nullptr, rowGaps_.get(), precisions_.get());
        if (type == NVI_SINT8) {
            // The 8-bit pull delivers signed samples offset by half their
            // range; the buffer holds two's complement.
            for (int d = 0; d < numDecoded_; d++) {
                const std::uint8_t offset = static_cast<std::uint8_t>(1u << (precisions_[d] - 1));
                for (std::int32_t r = 0; r < rows; r++) {
                    std::uint8_t* row = bytes[d] + std::size_t(r) * std::size_t(rowGaps_[d]);
                    for (std::int32_t x = 0; x < regionWidth_; x++)
                        row[x] = static_cast<std::uint8_t>(row[x] - offset);
                }
            }
        }
    } else {
        decompressor_->pull_line(reinterpret_cast<std::int16_t**>(bufs.get()), stripeHeights_.get(), nullptr,
                                 rowGaps_.get(), precisions_.get(), signedFlags_.get());
    }
    const std::size_t sampleBytes = narrow ? 1 : 2;
    const std::size_t rowBytes = buffer.getTotalNumCols() * sampleBytes;
    for (int b = 0; b < numRequested_; b++) {
        auto* band = static_cast<std::uint8_t*>(buffer.getBandData(static_cast<std::uint16_t>(b)));
        const auto* from = static_cast<const std::uint8_t*>(bufs[bandSlots_[std::size_t(b)]]);
        if (from == band)
            continue;
        for (std::int32_t r = 0; r < rows; r++)
            std::memcpy(band + std::size_t(r) * rowBytes, from + std::size_t(r) * rowBytes,
                        std::size_t(regionWidth_) * sampleBytes);
    }
    return NV_SUCCESS;
}

void JPCReader::padStrip(NVISceneBuffer& buffer, std::int32_t pulled, std::int32_t rows)
{
    const NVIDataType type = buffer.getPixelProps().getSample(0).getDataType();
    const std::size_t bytes = type == NVI_UINT8 || type == NVI_SINT8 ? 1 : 2;
    const std::size_t rowBytes = buffer.getTotalNumCols() * bytes;
    const std::size_t decoded = static_cast<std::size_t>(regionWidth_) * bytes;
    const std::size_t width = static_cast<std::size_t>(sceneWidth_) * bytes;
    for (int b = 0; b < numRequested_; b++) {
        auto* band = static_cast<std::uint8_t*>(buffer.getBandData(static_cast<std::uint16_t>(b)));
        if (width > decoded) {
            for (std::int32_t r = 0; r < pulled; r++) {
                std::uint8_t* row = band + std::size_t(r) * rowBytes;
                for (std::size_t at = decoded; at < width; at += bytes)
                    std::memcpy(row + at, row + decoded - bytes, bytes);
            }
        }
        if (lastRows_.empty())
            continue;
        std::vector<std::uint8_t>& last = lastRows_[std::size_t(b)];
        if (pulled > 0)
            last.assign(band + std::size_t(pulled - 1) * rowBytes, band + std::size_t(pulled - 1) * rowBytes + width);
        for (std::int32_t r = pulled; r < rows && last.size() == width; r++)
            std::memcpy(band + std::size_t(r) * rowBytes, last.data(), width);
    }
}

NVStatus JPCReader::expandStrip(NVISceneBuffer& buffer, std::int32_t rows)
{
    const NVIDataType type = buffer.getPixelProps().getSample(0).getDataType();
    const bool narrow = type == NVI_UINT8 || type == NVI_SINT8;
    // Indices are pulled at their own depth and signedness, whatever the
    // output precision, so that each names its palette entry exactly.
    const std::size_t width = static_cast<std::size_t>(regionWidth_);
    const std::size_t plane = width * static_cast<std::size_t>(rows);
    indexRows_.resize(plane * static_cast<std::size_t>(numDecoded_));
    std::vector<std::int32_t*> planes(static_cast<std::size_t>(numDecoded_));
    std::vector<int> depths(static_cast<std::size_t>(numDecoded_));
    std::unique_ptr<bool[]> signs(new bool[static_cast<std::size_t>(numDecoded_)]);
    orr_codestream& cs = *codestream_;
    for (int d = 0; d < numDecoded_; d++) {
        planes[std::size_t(d)] = indexRows_.data() + plane * std::size_t(d);
        depths[std::size_t(d)] = cs.get_bit_depth(components_[d]);
        signs[d] = cs.get_signed(components_[d]);
        stripeHeights_[d] = rows;
        rowGaps_[d] = regionWidth_;
    }
    decompressor_->pull_line(planes.data(), stripeHeights_.get(), nullptr, rowGaps_.get(), depths.data(),
                             signs.get());

    const int outputShift = outputPrecision_ - nativePrecision_;
    const std::size_t rowGap = buffer.getTotalNumCols();
    for (int b = 0; b < numRequested_; b++) {
        const std::int32_t* src = planes[std::size_t(bandSlots_[std::size_t(b)])];
        const std::size_t index = std::size_t(bandOfRequest_[std::size_t(b)]);
        const int lut = bandLuts_[index];
        const int shift = outputShift + bandShifts_[index];
        const std::vector<std::int32_t>* samples = lut >= 0 ? &lutSamples_[std::size_t(lut)] : nullptr;
        const std::int32_t last = samples != nullptr ? static_cast<std::int32_t>(samples->size()) - 1 : 0;
        void* band = buffer.getBandData(static_cast<std::uint16_t>(b));
        for (std::int32_t r = 0; r < rows; r++) {
            for (std::size_t x = 0; x < width; x++) {
                std::int32_t v = src[std::size_t(r) * width + x];
                // An index beyond the table takes its last entry: the
                // palette is never read past its end.
                if (samples != nullptr)
                    v = (*samples)[std::size_t(std::clamp<std::int32_t>(v, 0, last))];
                v = shift >= 0 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << shift) : v >> -shift;
                const std::size_t at = std::size_t(r) * rowGap + x;
                if (narrow)
                    static_cast<std::uint8_t*>(band)[at] = static_cast<std::uint8_t>(v);
                else
                    static_cast<std::int16_t*>(band)[at] = static_cast<std::int16_t>(v);
            }
        }
    }
    return NV_SUCCESS;
}

bool JPCReader::claimWholeRead()
{
    if (isSelective())
        return false;
    // A request's read books its room as it begins, waiting for it there.
    if (RequestMemory::current() != nullptr)
        return true;
    return !isPersistent_ || tileBudget_.claim(wholeReadNeed_);
}

NVStatus JPCReader::decodeEnd()
{
    const NVStatus status = finishRead();
    settleClosedTiles();
    tileBudget_.finishRead();
    readBooking_.giveBack();
    return status;
}

NVStatus JPCReader::finishRead()
{
    if (!decoding_)
        return NV_SUCCESS;
    const MemberMessages messages(manager_, codestreamIndex_);
    try {
        endRead();
        relayDamage();
        return NV_SUCCESS;
    } catch (...) {
        const NVStatus status = failedReadStatus();
        closeFailedCodestream();
        return status;
    }
}

const char* JPCReader::getSourceName() const { return source_ != nullptr ? source_->getName() : nullptr; }

NVStatus JPCReader::setQualityLayers(std::int32_t n)
{
    if (n < minQualityLayers_ || n > maxQualityLayers_)
        return J2K_BAD_QUALITY_LAYERS;
    qualityLayers_ = n;
    return NV_SUCCESS;
}

NVStatus JPCReader::setOutputPrecision(std::int32_t p)
{
    if (p < minPrecision_ || p > maxPrecision_)
        return J2K_BAD_PRECISION;
    outputPrecision_ = p;
    for (int c = 0; c < numComponents_; c++)
        precisions_[c] = p;
    return NV_SUCCESS;
}

void JPCReader::getPrecinctSize(std::int32_t level, std::int32_t& width, std::int32_t& height) const
{
    if (level < 0 || level >= numPrecinctSizes_) {
        width = height = 1;
        return;
    }
    width = precinctWidths_[level];
    height = precinctHeights_[level];
}

bool JPCReader::isSigned(std::int32_t component) const
{
    return component >= 0 && component < numComponents_ && signedFlags_[component];
}

std::uint64_t JPCReader::getDecoderMemory() const
{
    return tileBudget_.measure([this](std::int64_t) { return heldMemory(); });
}

std::uint64_t JPCReader::getDecoderMemoryBesideClosedTiles() const
{
    // Measured while the allowance stays as it is.
    return tileBudget_.measure([this](std::int64_t allowance) {
        const std::uint64_t booked =
            static_cast<std::uint64_t>(std::clamp<std::int64_t>(closedTileBytes(), 0, allowance));
        return heldMemory() - booked;
    });
}

std::uint64_t JPCReader::heldMemory() const
{
    if (codestream_ == nullptr || !codestream_->exists())
        return 0;
    const std::uint64_t pools = decompressor_ ? decompressor_->get_sample_pool_bytes() : 0;
    return static_cast<std::uint64_t>(codestreamBytes()) + pools;
}

} // namespace Norvane
