#pragma once
// The members of a JPEG 2000 file: one image stage per code-stream (member i
// is code-stream i; a raw code-stream has one). The manager holds the file's
// source, the codec's message sinks of its readers, each member's decode
// settings and a summary of each member, and creates every member as a
// code-stream reader with the georeferencing of the file applied.
//
// A code-stream is read by one member at a time: its codec state is not
// shared between two readers.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/NVIMetadataDatabase.h"
#include "jpeg2000/ClosedTileBudget.h"
#include "jpeg2000/J2KErrorHandler.h"
#include "jpeg2000/Jpeg2000Georef.h"
#include "jpeg2000/Jpeg2000ReaderSource.h"
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/ImageWarnings.h"
#include "pipeline/NVIImageStageManager.h"
#include "pipeline/NVITypes.h"

class orr_thread_env;

namespace Norvane {

class JPCReader;

// A High-Throughput JPEG 2000 code-stream, which the codec does not decode.
constexpr NVStatus J2K_HIGH_THROUGHPUT = 50956;

class Jpeg2000ReaderManager : public NVIImageStageManager {
public:
    struct MemberSummary {
        std::int32_t width = 0;
        std::int32_t height = 0;
        // Alpha included.
        std::uint16_t numBands = 0;
        NVIDataType dataType = NVI_DATATYPE_UNKNOWN;
        NVIColorSpace colorSpace = 0;
        NVIGeoCoord geoCoord;
    };

    // A new manager holding one reference; null when out of memory.
    static Jpeg2000ReaderManager* create();

    // Takes the source (opened and prepared, Jpeg2000ReaderStreamSource);
    // with ownsSource the manager deletes it when it goes, after the last
    // member. Reads the file's georeferencing and summarises member 0; the
    // other members are summarised when first asked for.
    NVStatus initialize(Jpeg2000ReaderSource* source, bool ownsSource);

    // Member `index` with its stored settings.
    NVStatus createImageStage(std::uint32_t index, NVIImageStage*& stage) override;
    // The settings later createImageStage calls use; 50954 for an index
    // that names no code-stream.
    virtual NVStatus setImageOptions(std::uint32_t index, bool isPersistent, float rate);
    // A new member reader of code-stream `index`, handed over only on
    // success. 50954 for an index that names no code-stream; 4 while another
    // member of this manager reads that code-stream.
    virtual NVStatus createJPCReader(std::uint32_t index, bool isPersistent, float rate, JPCReader*& reader);

    // The thread environment members made from now on decode with (not
    // owned; null: on the calling thread); see JPCReader::setThreadEnv.
    void setThreadEnv(orr_thread_env* env) { threadEnv_ = env; }
    orr_thread_env* getThreadEnv() const { return threadEnv_; }
    // The entry members made from now on book in (null: none), so that a
    // file's members are booked and given up with its copy; see
    // JPCReader::setMemoryEntry.
    void setMemoryEntry(std::shared_ptr<ReaderMemoryEntry> entry) { memoryEntry_ = std::move(entry); }

    // Member i's summary; null when i names no code-stream or the member
    // cannot be opened.
    const MemberSummary* getMemberSummary(std::uint32_t i);
    std::uint32_t getNumCodestreams() const { return getNumImages(); }
    int getNumMetadataBoxes() const { return source_ ? source_->getNumMetadataBoxes() : 0; }
    JPXBox* getMetadataBox(int i) const { return source_ ? source_->getMetadataBox(i) : nullptr; }
    Jpeg2000ReaderSource* getSource() const { return source_; }
    const char* getSourceName() const
    {
        return source_ ? source_->getName() : opening_ ? opening_->getName() : nullptr;
    }
    // The source being opened before it is handed over, so that what the
    // codec says meanwhile names the file; null again once it is opened.
    void setOpeningSource(Jpeg2000ReaderSource* source) { opening_ = source; }
    // False for a raw code-stream; else what the file-type box says.
    bool isJP2() const;
    bool isJP2Compatible() const;
    bool isRawCodestream() const { return source_ == nullptr || !source_->isJP2Family(); }
    bool hasGMLGeoCoord() const { return gml_.found; }
    // The GML texts GDAL collected from the GMLJP2 association, by index;
    // null beyond them.
    int getNumGMLMetadata() const;
    const char* getGMLMetadataName(int i) const;
    const char* getGMLMetadataValue(int i) const;
    const char* getGMLRootInstance() const;
    // Adds the records of the file's UUID boxes to `database`; 0.
    NVStatus readUUIDMetadata(NVIMetadataDatabase& database);
    NVStatus readUUIDBox(const std::uint8_t id[16], NVIOStreamInf& target);
    NVStatus readUUIDBoxData(const std::uint8_t id[16], std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length);
    void releaseMetadata();

    // The message sinks that every codec call of this file's readers runs
    // under (see MessageScope).
    J2KErrorHandler& getErrorSink() { return errorSink_; }
    J2KErrorHandler& getWarningSink() { return warningSink_; }

    // Installs the manager's sinks on the calling thread for one codec call
    // of member `index` (-1: the file as a whole). When the codec warned
    // during the call and the member has not been reported yet, one warning
    // is logged: a damaged image is reported once, however many of its tiles
    // or code-blocks are damaged and however often it is read, and once for
    // all the copies of the image that share the image's warnings record
    // (the one current when the manager was made, see ImageWarnings). A
    // notice (a writer's fault the codec made up for) is logged once too,
    // and does not take the place of damage: damage met after it is still
    // logged, a notice after damage is not. Scopes nest (a member opened
    // while the file is): a warning belongs to the innermost scope around
    // it, and the scopes outside it leave it alone.
    class MessageScope {
    public:
        MessageScope(Jpeg2000ReaderManager& manager, std::int32_t index);
        ~MessageScope();
        MessageScope(const MessageScope&) = delete;
        MessageScope& operator=(const MessageScope&) = delete;

    private:
        Jpeg2000ReaderManager& manager_;
        std::int32_t index_;
        std::uint64_t warningsBefore_;
        std::uint64_t claimedBefore_;
        J2KSinkScope sinks_;
    };

    // The status of a failure caught in a codec call: an NVUtilException's
    // own status, 8 for memory, 50956 for the codec's refusal of a
    // High-Throughput code-stream, otherwise `codecStatus` (the codec's
    // error); the codec's text is recorded as the status note.
    NVStatus statusOfCurrentException(NVStatus codecStatus);

    // Called by a member reader when it lets go of its code-stream.
    void memberClosed(std::uint32_t index);

protected:
    Jpeg2000ReaderManager();
    ~Jpeg2000ReaderManager() override;

private:
    struct Settings {
        bool isPersistent = true;
        float rate = -1.0f;
    };

    // The one place where the file's georeferencing is read, once per file,
    // before any member is made: UUID boxes into uuidMetadata_, GMLJP2 into
    // gml_. A world file beside the image is read by each
    // member itself and wins over both.
    NVStatus readGeoreferencing();
    NVStatus summarise(std::uint32_t index);
    void reportWarning(std::int32_t index, bool notice);

    Jpeg2000ReaderSource* source_ = nullptr;
    bool ownsSource_ = false;
    J2KErrorHandler errorSink_;
    J2KErrorHandler warningSink_;
    std::vector<Settings> settings_;
    std::vector<std::unique_ptr<MemberSummary>> summaries_;
    // Members reading each code-stream now (0 or 1).
    std::vector<std::uint8_t> held_;
    // Warned: index 0 the file as a whole, i + 1 member i; kNoticeLogged or
    // kDamageLogged.
    static constexpr std::uint8_t kNoticeLogged = 1, kDamageLogged = 2;
    std::vector<std::uint8_t> warned_;
    // The warnings that message scopes which have ended took as their own.
    std::uint64_t warningsClaimed_ = 0;
    NVIMetadataDatabase uuidMetadata_;
    bool haveUUIDMetadata_ = false;
    // The GeoJP2 box placed the image: its placement wins over the GML one.
    bool geoJP2Placed_ = false;
    Jpeg2000ReaderSource* opening_ = nullptr;
    GMLJP2Info gml_;
    orr_thread_env* threadEnv_ = nullptr;
    std::shared_ptr<ReaderMemoryEntry> memoryEntry_;
    // Shared with the other copies of the image; null: none.
    std::shared_ptr<ImageWarnings> imageWarnings_ = ImageWarnings::current();
};

} // namespace Norvane
