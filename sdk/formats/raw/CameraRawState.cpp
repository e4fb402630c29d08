/*
 * Gathers the tags, XMP packet and outcome of one raw development and writes the tags out as an
 * EXIF blob. Values read from the file's directories come in through addTagFromStream while LibRaw
 * parses; copyTags then fills the gaps from LibRaw's own fields, so it has to run after parsing.
 * DataStream adapts LibRaw's stream to the interface the TIFF value reader expects. setResult
 * stores the outcome, and reportResult repeats it for readers that share the state.
 */
#include "formats/raw/CameraRawState.h"

#include <cstring>
#include <memory>
#include <new>

#include <libraw/libraw.h>

#include "foundation/ExifAccessors.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/StatusData.h"
#include "foundation/TIFFReadContext.h"
#include "foundation/TIFFTypes.h"

namespace Norvane {

namespace {

constexpr std::uint16_t kTagImageDescription = 270;
constexpr std::uint16_t kTagMake = 271;
constexpr std::uint16_t kTagModel = 272;
constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagSoftware = 305;
constexpr std::uint16_t kTagArtist = 315;

// LibRaw's fixed-size text fields, which need not be terminated.
template <std::size_t N>
std::size_t fieldLength(const char (&text)[N])
{
    // The bound N keeps the scan inside a field that is full and has no terminator.
    return strnlen(text, N);
}

// An ASCII entry from LibRaw's text, unless the text is empty or the file's
// own first IFD already gave the tag.
template <std::size_t N>
NVStatus addTextTag(TIFFDirectory& directory, std::uint16_t tag, const char (&text)[N])
{
    // A skipped tag counts as success, so an empty field does not stop copyTags from adding the
    // ones after it.
    const std::size_t length = fieldLength(text);
    if (length == 0 || directory.findEntry(tag)) {
        return NV_SUCCESS;
    }
    try {
        // A TIFF ASCII count includes the terminator: "Canon" has length 5 and becomes an entry of
        // 6 bytes.
        auto entry = std::make_unique<TIFFDirectoryEntry>(tag, TIFF_TYPE_ASCII, length + 1, nullptr);
        std::memcpy(entry->value.data(), text, length);
        entry->value[length] = 0;
        return directory.addEntry(std::move(entry));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
}

} // namespace

CameraRawImageReader::State::State(const NVFileSpec& path) : file(path) {}

CameraRawImageReader::State::~State() = default;

// Stops at the first failure and leaves the tags added up to then in place, so the caller has to
// treat a nonzero status as a failed development.
NVStatus CameraRawImageReader::State::copyTags(const LibRaw& raw)
{
    const libraw_data_t& data = raw.imgdata;
    if (const NVStatus status = addTextTag(tags, kTagImageDescription, data.other.desc)) {
        return status;
    }
    if (const NVStatus status = addTextTag(tags, kTagMake, data.idata.make)) {
        return status;
    }
    if (const NVStatus status = addTextTag(tags, kTagModel, data.idata.model)) {
        return status;
    }
    // The development is upright whatever the camera recorded.
    if (const NVStatus status = tags.setShort(kTagOrientation, 1)) {
        return status;
    }
    if (const NVStatus status = addTextTag(tags, kTagSoftware, data.idata.software)) {
        return status;
    }
    if (const NVStatus status = addTextTag(tags, kTagArtist, data.other.artist)) {
        return status;
    }
    if (data.idata.xmpdata && data.idata.xmplen != 0) {
        // LibRaw counts the terminator it appends; the packet is what the
        // file holds.
        std::size_t length = data.idata.xmplen;
        // With xmplen 101 and a final zero byte, 100 bytes are kept; without that zero all 101
        // are. The zero length test above keeps length - 1 from wrapping.
        if (data.idata.xmpdata[length - 1] == 0) {
            --length;
        }
        try {
            xmp.assign(data.idata.xmpdata, data.idata.xmpdata + length);
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
    }
    return NV_SUCCESS;
}

// The returned directory stays owned by its entry in the tags. Null means that the entry could not
// be added or memory ran out.
TIFFDirectory* CameraRawImageReader::State::getExifDirectory()
{
    try {
        TIFFDirectoryEntry* pointer = tags.findEntry(TIFF_TAG_EXIF_IFD);
        if (!pointer) {
            // The directory hangs off the entry in memory, so the offset stored as the entry's
            // value is just a zero placeholder.
            const std::uint32_t zero = 0;
            if (tags.addEntry(std::make_unique<TIFFDirectoryEntry>(TIFF_TAG_EXIF_IFD, TIFF_TYPE_IFD, 1, &zero))) {
                return nullptr;
            }
            // The entry was moved into the directory, so it is looked up again to get a pointer to
            // the stored one.
            pointer = tags.findEntry(TIFF_TAG_EXIF_IFD);
        }
        // An EXIF pointer entry may be present without a directory attached; it gets an empty one
        // here.
        if (!pointer->subDirectory) {
            pointer->subDirectory = std::make_unique<TIFFDirectory>();
        }
        return pointer->subDirectory.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CameraRawImageReader::State::addTagFromStream(TIFFDirectory& directory, std::uint16_t tag, std::uint16_t type,
                                                   std::uint32_t count, bool bigEndian,
                                                   LibRaw_abstract_datastream& stream, std::int64_t base)
{
    // The count comes from the file: bound it before anything is allocated.
    std::uint64_t size = 0;
    // Unknown types, sizes that cannot be computed and values over either limit are dropped before
    // allocation. Three SHORTs, for example, need 6 bytes. The base must fit 32 bits because
    // readValue takes it as an int32_t, and the cast below would otherwise change it.
    if (tiffTypeSize(type) == 0 || !tiffValueSize(type, count, size) || size > kMaxTagBytes
        || size > tagBytesLeft_ || base < INT32_MIN || base > INT32_MAX) {
        return;
    }
    DataStream data(stream);
    TIFFReadContext context;
    if (context.begin(data) != NV_SUCCESS) {
        return;
    }
    // The size check above covers this value alone; the allowance also bounds what readValue takes
    // beyond it, such as sub-directories.
    context.limitAllowance(tagBytesLeft_);
    const std::uint64_t before = context.allowance();
    std::unique_ptr<TIFFDirectoryEntry> entry;
    try {
        entry = std::make_unique<TIFFDirectoryEntry>(tag, type, count, nullptr);
    } catch (const std::bad_alloc&) {
        return;
    }
    const NVStatus status =
        entry->readValue(data, bigEndian, false, static_cast<std::int32_t>(base), context);
    // What a failed read took is charged too: it was allocated, if only for a while.
    tagBytesLeft_ -= before - context.allowance();
    // An entry whose value could not be read is freed on return and the parse goes on without that
    // tag.
    if (status == NV_SUCCESS) {
        directory.addEntry(std::move(entry));
    }
}

NVStatus CameraRawImageReader::State::writeExifBlob(std::unique_ptr<NVIOStreamInf>& stream) const
{
    stream.reset();
    TIFFDirectoryHolder directory;
    // A directory that cannot be built is reported as success with a null stream, so callers have
    // to test the stream as well as the status.
    if (buildExifDirectory(directory, tags) != NV_SUCCESS) {
        return NV_SUCCESS;
    }
    std::unique_ptr<NVIOStreamInf> block(openDynamicMemStream());
    if (!block) {
        return NV_OUT_OF_MEMORY;
    }
    NVStatus status = writeTIFFDirectory(directory, *block, true);
    // Writing leaves the position behind the last byte; the rewind lets the receiver read the
    // block from its start.
    if (status == NV_SUCCESS) {
        status = block->seek(0, NVIOStreamInf::Start);
    }
    stream = std::move(block);
    return status;
}

// A failure also sets developed, so readers already sharing the state get the same status instead
// of starting another development.
NVStatus CameraRawImageReader::State::setResult(NVStatus result, const char* text)
{
    developed = true;
    status = result;
    try {
        // Losing the text to a failed allocation must not replace the real outcome, so the status
        // is kept with an empty message.
        statusText = text ? text : "";
    } catch (const std::bad_alloc&) {
        statusText.clear();
    }
    return reportResult();
}

NVStatus CameraRawImageReader::State::reportResult() const
{
    // Without a text no status data is recorded and the caller gets the bare code.
    if (status != NV_SUCCESS && !statusText.empty()) {
        StatusData::begin(status);
        StatusData::pushString(statusText);
        StatusData::end();
    }
    return status;
}

bool CameraRawImageReader::State::DataStream::isEOF() { return stream_.eof() != 0; }

std::uint32_t CameraRawImageReader::State::DataStream::read(void* buffer, std::uint32_t count)
{
    // An item size of 1 makes LibRaw's item count a byte count. Zero and negative results both
    // come back as 0 bytes read.
    const int got = stream_.read(buffer, 1, count);
    return got > 0 ? static_cast<std::uint32_t>(got) : 0;
}

NVStatus CameraRawImageReader::State::DataStream::seek(std::int64_t offset, SeekOrigin origin)
{
    int whence = 0;
    switch (origin) {
    case Start:
        whence = SEEK_SET;
        break;
    case Current:
        whence = SEEK_CUR;
        break;
    case End:
        whence = SEEK_END;
        break;
    default:
        return NV_FAILURE;
    }
    return stream_.seek(offset, whence) != 0 ? NV_FAILURE : NV_SUCCESS;
}

std::int64_t CameraRawImageReader::State::DataStream::tell() { return stream_.tell(); }

const char* CameraRawImageReader::State::DataStream::getID()
{
    const char* name = stream_.fname();
    return name ? name : "";
}

} // namespace Norvane
