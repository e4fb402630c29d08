#pragma once
// The development of one camera raw file that all readers of its path share:
// the developed image, the tags LibRaw reported while parsing and the file's
// XMP packet. States live in the process-wide CameraRawStateTable.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "formats/raw/CameraRawImageReader.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVStatus.h"
#include "foundation/TIFFDirectory.h"

class LibRaw;
class LibRaw_abstract_datastream;

namespace Norvane {

class CameraRawImageReader::State {
public:
    // A tag value larger than this is dropped: real EXIF values (maker notes
    // included) are far smaller, and the count comes from the file.
    static constexpr std::uint64_t kMaxTagBytes = std::uint64_t(16) << 20;
    // All tags of one file together, sub-directories included.
    static constexpr std::uint64_t kMaxTotalTagBytes = std::uint64_t(64) << 20;

    explicit State(const NVFileSpec& file);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Copies LibRaw's parsed description fields and XMP packet into the tags
    // and the packet. 8 when out of memory.
    NVStatus copyTags(const LibRaw& raw);
    // The main directory's EXIF sub-directory, created empty when missing.
    TIFFDirectory* getExifDirectory();
    // Reads a tag value at the stream's position into an entry of the given
    // directory. Nothing is kept when the value cannot be read or would
    // exceed the limits above.
    void addTagFromStream(TIFFDirectory& directory, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                          bool bigEndian, LibRaw_abstract_datastream& stream, std::int64_t base);

    // The "exif" blob: a big-endian TIFF block of the image-level tags and
    // the EXIF and GPS directories, at position 0. No stream (status 0) when
    // the file had no EXIF data.
    NVStatus writeExifBlob(std::unique_ptr<NVIOStreamInf>& stream) const;

    // Records the outcome of the development, with LibRaw's text as the
    // message argument (empty for none), and reports it on this thread.
    NVStatus setResult(NVStatus status, const char* text);
    // Reports the recorded outcome again, for a reader that shares it.
    NVStatus reportResult() const;

    // The byte stream interface over LibRaw's data stream, for the tag reader.
    class DataStream;

    // Constant after construction.
    const NVFileSpec file;
    // Readers holding the state; guarded by the table's mutex.
    std::int32_t useCount = 0;
    // Makes the development exclusive; everything below is written only while
    // it is held and read only after the development ended.
    std::mutex lock;
    bool developed = false;
    NVStatus status = NV_SUCCESS;
    std::string statusText;
    TIFFDirectory tags;
    NVISceneBuffer image;
    std::vector<std::uint8_t> xmp;

private:
    // What the tags read so far may still add, sub-directories included.
    std::uint64_t tagBytesLeft_ = kMaxTotalTagBytes;
};

class CameraRawImageReader::State::DataStream : public NVIOStreamInf {
public:
    explicit DataStream(LibRaw_abstract_datastream& stream) : stream_(stream) {}

    bool isEOF() override;
    bool isOpen() override { return true; }
    NVStatus open() override { return NV_SUCCESS; }
    NVStatus close() override { return NV_SUCCESS; }
    std::uint32_t read(void* buffer, std::uint32_t count) override;
    std::uint32_t write(const void*, std::uint32_t) override { return 0; }
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override;
    std::int64_t tell() override;
    NVIOStreamInf* duplicate() override { return nullptr; }
    NVStatus getLastError() override { return NV_FAILURE; }
    const char* getID() override;

private:
    LibRaw_abstract_datastream& stream_;
};

} // namespace Norvane
