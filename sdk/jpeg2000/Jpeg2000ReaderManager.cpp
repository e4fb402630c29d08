#include "jpeg2000/Jpeg2000ReaderManager.h"

#include <new>
#include <string>

#include "foundation/HeapGiveBack.h"
#include "foundation/NVLogHandle.h"
#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "jpeg2000/JPCReader.h"
#include "orr/jp2/jpx/jpx_compatibility.h"
#include "orr/orr_freed_memory.h"
#include "orr/params/orr_unsupported_streams.h"
#include "pipeline/NVIPixel.h"

namespace Norvane {

Jpeg2000ReaderManager* Jpeg2000ReaderManager::create()
{
    try {
        return new Jpeg2000ReaderManager();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Jpeg2000ReaderManager::Jpeg2000ReaderManager()
    : errorSink_(J2KErrorHandler::kErrorSink), warningSink_(J2KErrorHandler::kWarningSink), warned_(1, 0)
{
    // The file's own slot exists from the start: warnings raised while the
    // file is opened, before its members are counted, are reported too.
    // The tile state the codec frees counts toward the process's give-back
    // of freed heap memory.
    static const bool countsFreedState = [] {
        orr_set_freed_memory_handler(&HeapGiveBack::noteFreedInProcess);
        return true;
    }();
    (void)countsFreedState;
}

Jpeg2000ReaderManager::~Jpeg2000ReaderManager()
{
    // Every member holds a reference, so none is left; the codec objects of
    // the source may still raise while they are torn down.
    if (ownsSource_ && source_ != nullptr) {
        J2KSinkScope sinks(&errorSink_, &warningSink_);
        delete source_;
    }
    source_ = nullptr;
}

NVStatus Jpeg2000ReaderManager::initialize(Jpeg2000ReaderSource* source, bool ownsSource)
{
    if (source == nullptr)
        return NV_NULL_POINTER;
    source_ = source;
    ownsSource_ = ownsSource;
    const int count = source->getNumCodestreams();
    if (count <= 0)
        return NV_FAILURE;
    const std::size_t n = static_cast<std::size_t>(count);
    try {
        settings_.assign(n, Settings());
        summaries_.clear();
        summaries_.resize(n);
        held_.assign(n, 0);
        warned_.resize(n + 1, 0);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    setNumImages(static_cast<std::uint32_t>(count));
    if (const NVStatus status = readGeoreferencing())
        return status;
    // The first compositing layer's description (colour, channel
    // definitions), which every member reads its bands from, is the file's:
    // what the codec warns of while reading it is reported for the file,
    // not as a damaged code-stream.
    if (jpx_source* jpx = source->getJpxSource())
        jpx->access_layer(0);
    return summarise(0);
}

NVStatus Jpeg2000ReaderManager::readGeoreferencing()
{
    // A raw code-stream has no boxes to carry georeferencing.
    if (isRawCodestream())
        return NV_SUCCESS;
    // The UUID boxes go into every member's metadata (and give its
    // placement); a world file beside the image, read by each member,
    // replaces that placement; the GMLJP2 coverage replaces it only without
    // a world file or a GeoJP2 placement. A missing or unreadable coverage is
    // no failure.
    if (const NVStatus status = readUUIDMetadata(uuidMetadata_))
        return status;
    gml_ = GMLJP2Info();
    const NVStatus status = readGMLJP2(*source_, gml_);
    if (isStopStatus(status))
        return status;
    if (status != NV_SUCCESS)
        gml_ = GMLJP2Info();
    return NV_SUCCESS;
}

NVStatus Jpeg2000ReaderManager::readUUIDMetadata(NVIMetadataDatabase& database)
{
    // The classic-metadata, world-transform and GeoJP2 boxes, in this order,
    // each adding its records; their statuses are not failures of the file,
    // but an interrupted request or memory refused ends the reading.
    NVStatus stopped = NV_SUCCESS;
    haveUUIDMetadata_ = source_ != nullptr && collectUUIDMetadata(*source_, database, &geoJP2Placed_, &stopped);
    return stopped;
}

int Jpeg2000ReaderManager::getNumGMLMetadata() const
{
    return gml_.getNumEntries();
}

const char* Jpeg2000ReaderManager::getGMLMetadataName(int i) const
{
    return i >= 0 && i < gml_.getNumEntries() ? gml_.entries[static_cast<std::size_t>(i)].first.c_str() : nullptr;
}

const char* Jpeg2000ReaderManager::getGMLMetadataValue(int i) const
{
    return i >= 0 && i < gml_.getNumEntries() ? gml_.entries[static_cast<std::size_t>(i)].second.c_str() : nullptr;
}

const char* Jpeg2000ReaderManager::getGMLRootInstance() const
{
    return gml_.getRootInstance();
}

NVStatus Jpeg2000ReaderManager::summarise(std::uint32_t index)
{
    JPCReader* member = nullptr;
    const NVStatus status = createJPCReader(index, settings_[index].isPersistent, settings_[index].rate, member);
    if (member != nullptr)
        member->release();
    return status;
}

const Jpeg2000ReaderManager::MemberSummary* Jpeg2000ReaderManager::getMemberSummary(std::uint32_t i)
{
    if (i >= summaries_.size())
        return nullptr;
    if (!summaries_[i] && summarise(i) != NV_SUCCESS)
        return nullptr;
    return summaries_[i].get();
}

NVStatus Jpeg2000ReaderManager::setImageOptions(std::uint32_t index, bool isPersistent, float rate)
{
    if (index >= settings_.size())
        return J2K_INVALID_CODESTREAM_INDEX;
    settings_[index].isPersistent = isPersistent;
    settings_[index].rate = rate;
    return NV_SUCCESS;
}

NVStatus Jpeg2000ReaderManager::createImageStage(std::uint32_t index, NVIImageStage*& stage)
{
    stage = nullptr;
    if (index >= settings_.size())
        return J2K_INVALID_CODESTREAM_INDEX;
    JPCReader* reader = nullptr;
    const NVStatus status = createJPCReader(index, settings_[index].isPersistent, settings_[index].rate, reader);
    if (status != NV_SUCCESS) {
        if (reader != nullptr)
            reader->release();
        return status;
    }
    stage = reader;
    return NV_SUCCESS;
}

NVStatus Jpeg2000ReaderManager::createJPCReader(std::uint32_t index, bool isPersistent, float rate,
                                                JPCReader*& reader)
{
    reader = nullptr;
    if (source_ == nullptr)
        return NV_BAD_CONTEXT;
    if (index >= held_.size())
        return J2K_INVALID_CODESTREAM_INDEX;
    // Two readers of one code-stream would share its codec state, and the
    // first to go would destroy it under the other.
    if (held_[index] != 0)
        return NV_BAD_CONTEXT;
    reader = JPCReader::create();
    if (reader == nullptr)
        return NV_OUT_OF_MEMORY;
    // Cleared by the reader when it lets go of the code-stream, also when
    // the caller releases it after a failure below.
    held_[index] = 1;
    reader->setThreadEnv(threadEnv_);
    if (memoryEntry_)
        reader->setMemoryEntry(memoryEntry_);
    if (const NVStatus status = reader->initialize(this, source_, static_cast<int>(index), isPersistent, rate,
                                                   haveUUIDMetadata_ ? &uuidMetadata_ : nullptr))
        return status;
    // GMLJP2 georeferencing yields to a world file beside the image and to
    // a GeoJP2 placement, and only a transform with both resolutions is used.
    if (const NVStatus status =
            applyGMLJP2(gml_, source_->getWorldFileStream() != nullptr || geoJP2Placed_, *reader))
        return status;
    if (!summaries_[index]) {
        try {
            auto summary = std::make_unique<MemberSummary>();
            summary->width = static_cast<std::int32_t>(reader->getWidth());
            summary->height = static_cast<std::int32_t>(reader->getHeight());
            const NVIPixel& pixel = reader->getPixelProps();
            summary->numBands = pixel.getNumBands();
            summary->dataType = pixel.getDataType();
            summary->colorSpace = pixel.getColorSpace();
            summary->geoCoord = reader->getGeoCoord();
            summaries_[index] = std::move(summary);
        } catch (...) {
            return statusFromException();
        }
    }
    return NV_SUCCESS;
}

void Jpeg2000ReaderManager::memberClosed(std::uint32_t index)
{
    if (index < held_.size())
        held_[index] = 0;
}

bool Jpeg2000ReaderManager::isJP2() const
{
    jpx_source* jpx = source_ != nullptr ? source_->getJpxSource() : nullptr;
    return jpx != nullptr && jpx->access_compatibility().is_plain_jp2();
}

bool Jpeg2000ReaderManager::isJP2Compatible() const
{
    jpx_source* jpx = source_ != nullptr ? source_->getJpxSource() : nullptr;
    return jpx != nullptr && jpx->access_compatibility().is_jp2_compatible();
}

NVStatus Jpeg2000ReaderManager::readUUIDBox(const std::uint8_t id[16], NVIOStreamInf& target)
{
    if (source_ == nullptr)
        return NV_BAD_CONTEXT;
    MessageScope scope(*this, -1);
    try {
        return source_->readUUIDBox(id, target);
    } catch (...) {
        return statusOfCurrentException(J2K_ERROR_READING_METADATA);
    }
}

NVStatus Jpeg2000ReaderManager::readUUIDBoxData(const std::uint8_t id[16], std::unique_ptr<std::uint8_t[]>& data,
                                                std::int64_t& length)
{
    if (source_ == nullptr)
        return NV_BAD_CONTEXT;
    MessageScope scope(*this, -1);
    try {
        return source_->readUUIDBoxData(id, data, length);
    } catch (...) {
        return statusOfCurrentException(J2K_ERROR_READING_METADATA);
    }
}

void Jpeg2000ReaderManager::releaseMetadata()
{
    if (source_ != nullptr)
        source_->deleteMetadataBoxes();
    gml_ = GMLJP2Info();
}

NVStatus Jpeg2000ReaderManager::statusOfCurrentException(NVStatus codecStatus)
{
    try {
        throw;
    } catch (const NVUtilException& e) {
        return e.status;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    } catch (...) {
    }
    // A walk over the file's boxes that the request stopped: the codec has
    // nothing to say about that, the request's status says it.
    if (Jpeg2000ReaderSource* source = source_ != nullptr ? source_ : opening_)
        if (const NVStatus stopped = source->takeInterruptStatus())
            return stopped;
    // What the codec said, with the file it said it about.
    const char* name = getSourceName();
    const std::string& text = errorSink_.getLastMessage();
    if (text == orr_high_throughput_refusal)
        codecStatus = J2K_HIGH_THROUGHPUT;
    try {
        StatusData::setNote(codecStatus, std::string(name != nullptr ? name : "") +
                                             (text.empty() ? "" : ": " + text));
    } catch (...) {
        // The status stands without its note.
    }
    return codecStatus;
}

void Jpeg2000ReaderManager::reportWarning(std::int32_t index, bool notice)
{
    const std::size_t slot = static_cast<std::size_t>(index + 1);
    const std::uint8_t level = notice ? kNoticeLogged : kDamageLogged;
    if (slot >= warned_.size() || warned_[slot] >= level)
        return;
    warned_[slot] = level;
    const char* name = getSourceName();
    if (imageWarnings_) {
        try {
            // Damage claims the notice's key as well: no notice follows it.
            const std::string key = std::string(name != nullptr ? name : "") + '\n' + std::to_string(index);
            if (!imageWarnings_->claim(notice ? key + "\nnotice" : key))
                return;
            if (!notice)
                imageWarnings_->claim(key + "\nnotice");
        } catch (...) {
            // Said once more rather than not at all.
        }
    }
    const char* text = warningSink_.getLastMessage().c_str();
    if (index < 0)
        NVLogHandle().warning("JPEG 2000 file %s: %s", name != nullptr ? name : "", text);
    else if (notice)
        NVLogHandle().warning("JPEG 2000 file %s, code-stream %d: %s", name != nullptr ? name : "", index, text);
    else
        NVLogHandle().warning("JPEG 2000 file %s, code-stream %d is damaged; showing what it holds: %s",
                              name != nullptr ? name : "", index, text);
}

Jpeg2000ReaderManager::MessageScope::MessageScope(Jpeg2000ReaderManager& manager, std::int32_t index)
    : manager_(manager), index_(index), warningsBefore_(manager.warningSink_.getMessageCount()),
      claimedBefore_(manager.warningsClaimed_), sinks_(&manager.errorSink_, &manager.warningSink_)
{
}

Jpeg2000ReaderManager::MessageScope::~MessageScope()
{
    // The warnings of scopes inside this one were theirs to report.
    const std::uint64_t raised = manager_.warningSink_.getMessageCount() - warningsBefore_;
    const std::uint64_t inside = manager_.warningsClaimed_ - claimedBefore_;
    if (raised <= inside)
        return;
    manager_.warningsClaimed_ += raised - inside;
    manager_.reportWarning(index_, manager_.warningSink_.lastIsNotice());
}

} // namespace Norvane
