#pragma once
// The image stage opened for a JPEG 2000 file (JP2, JPX or a raw
// code-stream): a filter whose previous stage is the code-stream reader of
// the file's first code-stream, member 0. The file's reader manager holds the
// source and makes the members; every member holds the manager, so the
// source outlives every code-stream reader made on it, including members
// taken from the manager that outlive this reader.
#include <cstdint>
#include <memory>

#include "foundation/NVFileSpec.h"
#include "jpeg2000/JPCReader.h"
#include "jpeg2000/Jpeg2000ReaderManager.h"
#include "jpeg2000/Jpeg2000ReaderStreamSource.h"
#include "pipeline/NVIImageFilter.h"

namespace Norvane {

class J2KImageReader : public NVIImageFilter {
public:
    // A new reader holding one reference; null when out of memory.
    static J2KImageReader* create();

    // Opens the file and member 0. The source's statuses (50950 missing,
    // 50951 unreadable, 50952 not JPEG 2000) are returned unchanged, and so
    // are the code-stream reader's. Nothing thrown leaves: a codec error
    // while the file is opened (its boxes or member 0's main header) gives
    // 50952, one while it is read 50904, each with the codec's text as the
    // status note.
    NVStatus initialize(const NVFileSpec& file, bool isPersistent, float rate, bool useWorldFile);
    // The same over a caller's open stream (not owned), without a world file.
    NVStatus initialize(NVIOStreamInf* stream, bool isPersistent, float rate);

    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    std::uint32_t getDecodedSizeKB() const { return member_ ? member_->getDecodedSizeKB() : 0; }

    Jpeg2000ReaderStreamSource* getSource() const { return source_; }
    // The file's members (one per code-stream); null before initialize.
    Jpeg2000ReaderManager* getManager() const { return manager_; }
    JPCReader* getMember() const { return member_; }
    NVStatus readUUIDBox(const std::uint8_t id[16], NVIOStreamInf& target);
    // The thread environment member 0 and the members made later decode
    // with (not owned; null: on the calling thread). The worker's transcoder
    // mode hands one with a thread per core; see JPCReader::setThreadEnv.
    void setThreadEnv(orr_thread_env* env)
    {
        if (manager_)
            manager_->setThreadEnv(env);
        if (member_)
            member_->setThreadEnv(env);
    }
    // The entry member 0 and the members made later book in together; see
    // JPCReader::setMemoryEntry.
    void setMemoryEntry(const std::shared_ptr<ReaderMemoryEntry>& entry)
    {
        if (manager_)
            manager_->setMemoryEntry(entry);
        if (member_)
            member_->setMemoryEntry(entry);
    }
    // The codec memory member 0 holds and the file's kept metadata boxes.
    std::uint64_t getDecoderMemory() const
    {
        return (member_ ? member_->getDecoderMemory() : 0) + (source_ ? source_->getMetadataMemory() : 0);
    }
    // The same without the closed tiles member 0's entry books, for the
    // image cache's booking of the copy beside them.
    std::uint64_t getDecoderMemoryBesideClosedTiles() const
    {
        return (member_ ? member_->getDecoderMemoryBesideClosedTiles() : 0) +
               (source_ ? source_->getMetadataMemory() : 0);
    }

    // Member 0's settings and code-stream values; the reader must be
    // initialised.
    NVStatus setQualityLayers(std::int32_t n) { return member_->setQualityLayers(n); }
    NVStatus setOutputPrecision(std::int32_t p) { return member_->setOutputPrecision(p); }
    std::int32_t getNumLevels() const { return member_->getNumLevels(); }
    void getCodeBlockSize(std::int32_t& width, std::int32_t& height) const { member_->getCodeBlockSize(width, height); }
    std::int32_t getNumLayers() const { return member_->getNumLayers(); }
    std::int32_t getPrecision() const { return member_->getPrecision(); }
    std::int32_t getQualityLayers() const { return member_->getQualityLayers(); }
    std::int32_t getMaxQualityLayers() const { return member_->getMaxQualityLayers(); }
    std::int32_t getMinQualityLayers() const { return member_->getMinQualityLayers(); }
    std::int32_t getMaxPrecision() const { return member_->getMaxPrecision(); }
    std::int32_t getMinPrecision() const { return member_->getMinPrecision(); }
    std::int32_t getOutputPrecision() const { return member_->getOutputPrecision(); }
    void getPrecinctSizes(std::int32_t level, std::int32_t& width, std::int32_t& height) const
    {
        member_->getPrecinctSize(level, width, height);
    }
    std::int32_t getProgressionOrder() const { return member_->getProgressionOrder(); }
    void getTileSize(std::int32_t& width, std::int32_t& height) const { member_->getTileSize(width, height); }
    bool isYCC() const { return member_->isYCC(); }
    bool isWavelet97() const { return member_->isWavelet97(); }

protected:
    J2KImageReader() = default;
    ~J2KImageReader() override;

private:
    // Creates the manager; 8 without memory.
    NVStatus createManager();
    NVStatus initializeFromSource(std::unique_ptr<Jpeg2000ReaderStreamSource> source, bool isPersistent, float rate);

    Jpeg2000ReaderManager* manager_ = nullptr;
    // Owned by the manager.
    Jpeg2000ReaderStreamSource* source_ = nullptr;
    JPCReader* member_ = nullptr;
};

} // namespace Norvane
