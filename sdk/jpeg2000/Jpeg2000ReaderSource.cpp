#include "jpeg2000/Jpeg2000ReaderSource.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "foundation/NVLogHandle.h"
#include "foundation/StatusData.h"
#include "jpeg2000/JPXBox.h"
#include "orr/jp2/jp2_input_box.h"
#include "pipeline/RequestInterruptScope.h"

namespace Norvane {

namespace {
// Metadata payloads are read whole into memory: larger ones are refused
// rather than allowed to take memory a file merely claims.
constexpr std::int64_t kMaxPayload = std::int64_t(64) << 20;
// What each kept box's record costs besides its payload.
constexpr std::int64_t kTreeNodeBytes = 96;
constexpr std::int64_t kMaxTreeBytes = Jpeg2000ReaderSource::kMaxMetadataTreeBytes;
// Payloads are read in pieces of this size, and the request asked in
// between whether it still wants them.
constexpr int kReadPiece = 64 * 1024;
} // namespace

NVStatus readBoxPayload(jp2_input_box& box, std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length)
{
    return readBoxPayload(box, data, length, kMaxPayload);
}

NVStatus readBoxPayload(jp2_input_box& box, std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length,
                        std::int64_t cap, bool* overCap)
{
    data.reset();
    length = 0;
    if (overCap != nullptr)
        *overCap = false;
    const std::int64_t known = box.bytes_left();
    if (known > cap) {
        if (overCap != nullptr)
            *overCap = true;
        box.close();
        return J2K_ERROR_READING_METADATA;
    }
    std::vector<std::uint8_t> bytes;
    try {
        // The buffer grows as bytes arrive, not as far as the box claims: a
        // box may claim more than the file holds. One that runs to the end
        // of the file is read until it holds more than the cap.
        const std::int64_t bound = known >= 0 ? known : cap + 1;
        std::int64_t filled = 0;
        while (filled < bound) {
            if (const NVStatus interrupted = RequestInterruptScope::check()) {
                box.close();
                return interrupted;
            }
            const int want = static_cast<int>(std::min<std::int64_t>(kReadPiece, bound - filled));
            bytes.resize(static_cast<std::size_t>(filled + want));
            const int n = box.read(bytes.data() + filled, want);
            if (n < 0 || (n == 0 && known >= 0)) {
                box.close();
                return J2K_ERROR_READING_METADATA;
            }
            filled += n;
            if (n == 0)
                break;
        }
        bytes.resize(static_cast<std::size_t>(filled));
        if (filled > cap) {
            if (overCap != nullptr)
                *overCap = true;
            box.close();
            return J2K_ERROR_READING_METADATA;
        }
        data.reset(new std::uint8_t[bytes.empty() ? 1 : bytes.size()]);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    if (!bytes.empty())
        std::memcpy(data.get(), bytes.data(), bytes.size());
    length = static_cast<std::int64_t>(bytes.size());
    return NV_SUCCESS;
}

namespace {

// Reads the identifier of an open "uuid" box; false, with the box closed,
// when the box is shorter than one.
bool readUUIDIdentifier(jp2_input_box& box, std::uint8_t boxId[16])
{
    int got = 0;
    while (got < 16) {
        const int n = box.read(boxId + got, 16 - got);
        if (n <= 0)
            break;
        got += n;
    }
    if (got < 16)
        box.close();
    return got == 16;
}

// Opens the first top-level "uuid" box of the file whose identifier is
// `id`, positioned after the identifier; 50911 when there is none, 50910
// when a box is shorter than its identifier.
NVStatus openJP2UUIDBox(jp2_family_src& familySource, const std::uint8_t id[16], jp2_input_box& box)
{
    bool open = box.open(&familySource, jp2_locator());
    while (open) {
        if (const NVStatus interrupted = RequestInterruptScope::check()) {
            box.close();
            return interrupted;
        }
        if (box.get_box_type() == jp2_box_type("uuid")) {
            std::uint8_t boxId[16];
            if (!readUUIDIdentifier(box, boxId))
                return J2K_ERROR_READING_METADATA;
            if (std::memcmp(boxId, id, 16) == 0)
                return NV_SUCCESS;
        }
        box.close();
        open = box.open_next();
    }
    return J2K_UUID_NOT_FOUND;
}

} // namespace

NVStatus findJP2UUIDBox(jp2_family_src& familySource, const std::uint8_t id[16],
                        std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length)
{
    data.reset();
    length = 0;
    jp2_input_box box;
    if (const NVStatus status = openJP2UUIDBox(familySource, id, box))
        return status;
    const NVStatus status = readBoxPayload(box, data, length);
    if (box.exists())
        box.close();
    return status;
}

namespace {

// What collecting the metadata boxes notes of the top-level "uuid" boxes,
// so that looking one up does not walk every box of the file again.
constexpr std::size_t kMaxIndexedUUIDBoxes = 256;

} // namespace

bool Jpeg2000ReaderSource::BoxWalkInterrupt::should_stop()
{
    status_ = RequestInterruptScope::check();
    return status_ != NV_SUCCESS;
}

Jpeg2000ReaderSource::~Jpeg2000ReaderSource()
{
    releaseCodec();
}

void Jpeg2000ReaderSource::releaseCodec()
{
    for (std::size_t i = 0; i < m_codestreams.size(); ++i) {
        if (m_codestreams[i] && m_codestreams[i]->exists())
            m_codestreams[i]->destroy();
        m_codestreams[i].reset();
        if (i < m_codestreamBoxes.size() && m_codestreamBoxes[i] != nullptr)
            m_codestreamBoxes[i]->close();
    }
    m_codestreams.clear();
    m_codestreamSources.clear();
    m_codestreamBoxes.clear();
    m_originAndSize.clear();
    m_headersJudged.clear();
    m_wholeReadCosts.clear();
    m_jpxSource.reset();
    m_familySource.reset();
    deleteMetadataBoxes();
    m_compressedSource.reset();
    m_accessControl.reset();
    m_count = 0;
}

orr_codestream* Jpeg2000ReaderSource::getCodestream(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_codestreams.size()))
        return nullptr;
    return m_codestreams[static_cast<std::size_t>(index)].get();
}

const Jpeg2000ReaderSource::OriginAndSize* Jpeg2000ReaderSource::getOriginAndSize(int index) const
{
    if (index < 0 || index >= static_cast<int>(m_originAndSize.size()))
        return nullptr;
    return m_originAndSize[static_cast<std::size_t>(index)].get();
}

NVStatus Jpeg2000ReaderSource::walkCodestream(int index,
                                              const std::function<NVStatus(orr_compressed_source&)>& walk)
{
    if (getCodestream(index) == nullptr || m_accessControl == nullptr)
        return J2K_INVALID_CODESTREAM_INDEX;
    const std::size_t i = static_cast<std::size_t>(index);
    Jpeg2000SourceAccess access(*m_accessControl);
    if (m_jpxSource != nullptr) {
        // A box of its own over the code-stream's bytes (its fragments).
        if (i >= m_codestreamSources.size())
            return NV_FAILURE;
        jpx_input_box box;
        if (m_codestreamSources[i].open_stream(&box) == nullptr)
            return NV_FAILURE;
        if ((box.get_capabilities() & ORR_SOURCE_CAP_SEEKABLE) == 0)
            return NV_FAILURE;
        struct Closing {
            jpx_input_box& box;
            ~Closing() { box.close(); }
        } closing{box};
        return walk(box);
    }
    // A raw code-stream is read where the codec reads it: its place is put
    // back however the walk ends.
    if (m_compressedSource == nullptr)
        return NV_FAILURE;
    Jpeg2000CompressedSource& src = *m_compressedSource;
    const std::int64_t pos = src.get_pos();
    if (pos < 0)
        return NV_FAILURE;
    struct Restoring {
        Jpeg2000CompressedSource& src;
        std::int64_t pos;
        ~Restoring() { src.seek(pos); }
    } restoring{src, pos};
    return walk(src);
}

NVStatus Jpeg2000ReaderSource::closeCodestream(int index)
{
    if (index < 0 || index >= m_count)
        return NV_SUCCESS;
    const std::size_t i = static_cast<std::size_t>(index);
    if (m_codestreams[i]) {
        if (m_codestreams[i]->exists())
            m_codestreams[i]->destroy();
        m_codestreams[i].reset();
    }
    if (m_codestreamBoxes[i] != nullptr) {
        m_codestreamBoxes[i]->close();
        m_codestreamBoxes[i] = nullptr;
    }
    if (m_codestreamSources[i].exists()) {
        m_codestreamSources[i] = jpx_codestream_source();
        m_originAndSize[i].reset();
    }
    return NV_SUCCESS;
}

NVStatus Jpeg2000ReaderSource::prepareCodestreams()
{
    Jpeg2000SourceAccess access(*m_accessControl);
    if (m_jpxSource) {
        int count = 0;
        // The codec keeps the colour descriptions and metadata nodes it meets
        // while it counts, leaving the kept trees their share.
        m_familySource->set_metadata_limit(kMaxKeptMetadataBytes - kMaxMetadataTreeBytes);
        // A box the codec refuses raises its error to the caller, which
        // reports the codec's text with the file.
        m_jpxSource->count_codestreams(count);
        // The first compositing layer's colour descriptions too, before the
        // trees: a layer that must keep one past the codec's share then takes
        // it from the trees' share, not past what the file may keep.
        if (count > 0)
            m_jpxSource->access_layer(0);
        m_familySource->set_metadata_limit(kMaxKeptMetadataBytes);
        // The codec's own warning is the file's one warning about it.
        if (m_familySource->metadata_passed_over())
            m_keptWarned = true;
        if (count <= 0) {
            const char* name = getName();
            StatusData::setNote(J2K_NOT_JPEG2000,
                                std::string(name != nullptr ? name : "") + ": the file holds no code-stream box");
            return J2K_NOT_JPEG2000;
        }
        m_count = count;
    } else
        m_count = 1;
    try {
        const std::size_t n = static_cast<std::size_t>(m_count);
        m_codestreams.clear();
        m_codestreams.resize(n);
        m_codestreamSources.assign(n, jpx_codestream_source());
        m_codestreamBoxes.assign(n, nullptr);
        m_originAndSize.clear();
        m_originAndSize.resize(n);
        m_headersJudged.assign(n, 0);
        m_wholeReadCosts.assign(n, std::nullopt);
        if (m_jpxSource)
            m_metadataBoxes = std::make_unique<MetadataBoxList>();
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    if (m_jpxSource)
        if (NVStatus status = collectMetadataBoxes())
            return status;
    return NV_SUCCESS;
}

namespace {

bool isMetadataBoxType(std::uint32_t type)
{
    return type == jp2_box_type("lbl ") || type == jp2_box_type("nlst") || type == jp2_box_type("uuid") ||
           type == jp2_box_type("xml ");
}

// A new box of the metadata kind of `type`; null for any other box.
std::unique_ptr<JPXBox> makeMetadataBox(std::uint32_t type)
{
    if (type == jp2_box_type("lbl "))
        return std::make_unique<JPXBoxLabel>();
    if (type == jp2_box_type("nlst"))
        return std::make_unique<JPXBoxNList>();
    if (type == jp2_box_type("uuid"))
        return std::make_unique<JPXBoxUUID>();
    if (type == jp2_box_type("xml "))
        return std::make_unique<JPXBoxXML>();
    return nullptr;
}

} // namespace

NVStatus Jpeg2000ReaderSource::readMetadataBox(jp2_input_box& box, JPXBox*& tree)
{
    tree = nullptr;
    std::unique_ptr<JPXBox> made;
    if (const NVStatus status = readMetadataTree(box, made))
        return status;
    tree = made.release();
    return NV_SUCCESS;
}

NVStatus Jpeg2000ReaderSource::readMetadataTree(jp2_input_box& box, std::unique_ptr<JPXBox>& tree)
{
    tree.reset();
    // Boxes of no metadata kind are passed over without asking the request:
    // the scan of the top level asks for those in batches.
    const bool assoc = box.get_box_type() == jp2_box_type("asoc");
    if (!assoc && !isMetadataBoxType(box.get_box_type()))
        return NV_SUCCESS;
    if (const NVStatus interrupted = RequestInterruptScope::check())
        return interrupted;
    try {
        if (!assoc) {
            std::unique_ptr<JPXBox> made = makeMetadataBox(box.get_box_type());
            // A box larger than any payload the reader takes, or a "uuid"
            // box too short for its identifier, is not kept, rather than
            // failing the whole file.
            const std::int64_t left = box.bytes_left();
            if (!made || left > kMaxPayload || (made->getType() == JPXBox::UUID && left >= 0 && left < 16))
                return NV_SUCCESS;
            // Nor is one that does not fit in what the trees may still hold,
            // or in what the file may keep.
            const std::int64_t room = m_treeBytesLeft - kTreeNodeBytes;
            if (left < 0 || left > room) {
                passOverTreeBox(box, left);
                return NV_SUCCESS;
            }
            // A failed read closes the box, which then has no type to name.
            const std::uint32_t type = box.get_box_type();
            if (const NVStatus status = made->read(box)) {
                // A box that claims more than the file holds (the file was
                // cut short in it) is passed over, as an oversized one is.
                if (status != J2K_ERROR_READING_METADATA)
                    return status;
                passOverShortBox(type, left);
                return NV_SUCCESS;
            }
            if (!m_familySource->keep_metadata(kTreeNodeBytes + left)) {
                passOverTreeBox(box, left);
                return NV_SUCCESS;
            }
            m_treeBytesLeft -= kTreeNodeBytes + left;
            tree = std::move(made);
            return NV_SUCCESS;
        }
        if (m_treeBytesLeft < kTreeNodeBytes || !m_familySource->keep_metadata(kTreeNodeBytes)) {
            passOverTreeBox(box, box.bytes_left());
            return NV_SUCCESS;
        }
        m_treeBytesLeft -= kTreeNodeBytes;
        auto assoc = std::make_unique<JPXBoxAssoc>();
        // An association at the deepest level the box reader opens keeps no
        // children: nesting that deep is not metadata anyone wrote.
        if (box.get_depth() < JP2_MAX_BOX_DEPTH) {
            jp2_input_box sub;
            bool first = true;
            for (bool open = sub.open(&box); open; open = sub.open_next()) {
                // Once the trees are full the rest of the children are not
                // looked at.
                if (m_treeBytesLeft < kTreeNodeBytes ||
                    m_familySource->get_kept_metadata() > kMaxKeptMetadataBytes - kTreeNodeBytes) {
                    passOverTreeBox(sub, sub.bytes_left());
                    sub.close();
                    break;
                }
                std::unique_ptr<JPXBox> child;
                const NVStatus status = readMetadataTree(sub, child);
                sub.close();
                if (status)
                    return status;
                if (first)
                    assoc->setFirstChild(std::move(child));
                else if (child)
                    if (const NVStatus added = assoc->addChild(std::move(child)))
                        return added;
                first = false;
            }
        }
        tree = std::move(assoc);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

namespace {

// A box type as printable text.
struct BoxTypeText {
    explicit BoxTypeText(std::uint32_t t)
    {
        for (int i = 0; i < 4; ++i) {
            const char c = static_cast<char>((t >> (24 - 8 * i)) & 0xFF);
            text[i] = c >= 0x20 && c < 0x7F ? c : '?';
        }
    }
    char text[5] = {};
};

} // namespace

void Jpeg2000ReaderSource::passOverShortBox(std::uint32_t type, std::int64_t length)
{
    if (m_shortBoxWarned)
        return;
    m_shortBoxWarned = true;
    const char* name = getName();
    NVLogHandle().warning("JPEG 2000 file %s: metadata box '%s' passed over, it claims %lld bytes, more than the file "
                          "holds",
                          name != nullptr ? name : "", BoxTypeText(type).text, static_cast<long long>(length));
}

void Jpeg2000ReaderSource::passOverTreeBox(jp2_input_box& box, std::int64_t length)
{
    warnMetadataPassedOver(BoxTypeText(box.get_box_type()).text, length);
}

void Jpeg2000ReaderSource::warnMetadataPassedOver(const char* type, std::int64_t length)
{
    if (m_keptWarned)
        return;
    m_keptWarned = true;
    const char* name = getName();
    if (type != nullptr)
        NVLogHandle().warning("JPEG 2000 file %s: metadata box '%s' (%lld bytes) and any after it that do not fit "
                              "passed over, a file keeps up to %lld bytes of metadata boxes and %lld of metadata in "
                              "all",
                              name != nullptr ? name : "", type, static_cast<long long>(length),
                              static_cast<long long>(kMaxTreeBytes), static_cast<long long>(kMaxKeptMetadataBytes));
    else
        NVLogHandle().warning("JPEG 2000 file %s: metadata passed over, a file keeps up to %lld bytes of metadata",
                              name != nullptr ? name : "", static_cast<long long>(kMaxKeptMetadataBytes));
}

NVStatus Jpeg2000ReaderSource::collectMetadataBoxes()
{
    m_treeBytesLeft = kMaxTreeBytes;
    m_shortBoxWarned = false;
    m_uuidBoxes.clear();
    m_uuidIndexComplete = false;
    bool indexOverflow = false;
    jp2_input_box box;
    // The signature box is skipped.
    if (!box.open(m_familySource.get(), jp2_locator()))
        return NV_SUCCESS;
    box.close();
    // A file of millions of tiny boxes is passed over at the cost of a
    // header read each; the request is asked once per batch of them.
    constexpr unsigned kBoxesPerPoll = 1024;
    unsigned sincePoll = 0;
    while (box.open_next()) {
        if (++sincePoll == kBoxesPerPoll) {
            sincePoll = 0;
            if (const NVStatus interrupted = RequestInterruptScope::check()) {
                box.close();
                return interrupted;
            }
        }
        if (box.get_box_type() == jp2_box_type("uuid")) {
            if (m_uuidBoxes.size() < kMaxIndexedUUIDBoxes)
                m_uuidBoxes.push_back(box.get_locator().get_file_pos());
            else
                indexOverflow = true;
        }
        JPXBox* tree = nullptr;
        const NVStatus status = readMetadataBox(box, tree);
        box.close();
        if (status)
            return status;
        if (tree != nullptr) {
            try {
                m_metadataBoxes->push_back(tree);
            } catch (const std::bad_alloc&) {
                // A box that cannot be listed is dropped.
                delete tree;
            }
        }
    }
    m_uuidIndexComplete = !indexOverflow;
    return NV_SUCCESS;
}

std::uint64_t Jpeg2000ReaderSource::getMetadataMemory() const
{
    return m_familySource ? static_cast<std::uint64_t>(m_familySource->get_kept_metadata()) : 0;
}

bool Jpeg2000ReaderSource::keepMetadata(std::int64_t bytes)
{
    if (!m_familySource || m_familySource->keep_metadata(bytes))
        return true;
    warnMetadataPassedOver(nullptr, -1);
    return false;
}

int Jpeg2000ReaderSource::getNumMetadataBoxes() const
{
    return m_metadataBoxes ? static_cast<int>(m_metadataBoxes->size()) : 0;
}

JPXBox* Jpeg2000ReaderSource::getMetadataBox(int i) const
{
    if (!m_metadataBoxes || i < 0 || i >= static_cast<int>(m_metadataBoxes->size()))
        return nullptr;
    return (*m_metadataBoxes)[static_cast<std::size_t>(i)];
}

void Jpeg2000ReaderSource::deleteMetadataBoxes()
{
    if (m_metadataBoxes)
        for (JPXBox* box : *m_metadataBoxes)
            delete box;
    m_metadataBoxes.reset();
    m_treeBytesLeft = kMaxTreeBytes;
}

NVStatus Jpeg2000ReaderSource::readUUIDBoxData(const std::uint8_t id[16], std::unique_ptr<std::uint8_t[]>& data,
                                               std::int64_t& length)
{
    bool passedOver = false;
    return readUUIDPayload(id, nullptr, MetadataBoxBudget::Purpose(), data, length, passedOver);
}

NVStatus Jpeg2000ReaderSource::openUUIDBox(const std::uint8_t id[16], jp2_input_box& box)
{
    if (!m_uuidIndexComplete)
        return openJP2UUIDBox(*m_familySource, id, box);
    for (const std::int64_t pos : m_uuidBoxes) {
        if (!box.open(m_familySource.get(), jp2_locator(pos)))
            continue;
        std::uint8_t boxId[16];
        if (!readUUIDIdentifier(box, boxId))
            return J2K_ERROR_READING_METADATA;
        if (std::memcmp(boxId, id, 16) == 0)
            return NV_SUCCESS;
        box.close();
    }
    return J2K_UUID_NOT_FOUND;
}

NVStatus Jpeg2000ReaderSource::readUUIDBoxFor(MetadataBoxBudget::Purpose purpose, const std::uint8_t id[16],
                                              MetadataBoxBudget::Booking& booking,
                                              std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length,
                                              bool& passedOver)
{
    return readUUIDPayload(id, &booking, purpose, data, length, passedOver);
}

NVStatus Jpeg2000ReaderSource::readUUIDPayload(const std::uint8_t id[16], MetadataBoxBudget::Booking* booking,
                                               MetadataBoxBudget::Purpose purpose,
                                               std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length,
                                               bool& passedOver)
{
    data.reset();
    length = 0;
    passedOver = false;
    if (!m_familySource || !m_accessControl)
        return J2K_UUID_NOT_FOUND;
    Jpeg2000SourceAccess access(*m_accessControl);
    if (const NVStatus status = access.status())
        return status;
    std::unique_ptr<std::uint8_t[]> found;
    std::int64_t foundLength = 0;
    NVStatus lookup = NV_SUCCESS;
    try {
        jp2_input_box box;
        lookup = openUUIDBox(id, box);
        if (lookup == NV_SUCCESS && booking == nullptr) {
            lookup = readBoxPayload(box, found, foundLength);
        } else if (lookup == NV_SUCCESS) {
            // The payload is booked before it is read; one that runs to the
            // end of the file is booked at the purpose's cap.
            lookup = booking->book(purpose, box.bytes_left(), getName(), passedOver);
            if (lookup == NV_SUCCESS && !passedOver) {
                bool overCap = false;
                lookup = readBoxPayload(box, found, foundLength, MetadataBoxBudget::getCap(purpose), &overCap);
                // Only a box that runs to the end of the file can turn out
                // larger than its cap here.
                if (overCap) {
                    MetadataBoxBudget::warnPassedOver(purpose, -1, getName());
                    passedOver = true;
                    lookup = NV_SUCCESS;
                }
            }
        }
        if (box.exists())
            box.close();
    } catch (...) {
        // A box the codec refuses, or a walk the request stopped, ends the
        // lookup; the file is closed again.
        const NVStatus stopped = takeInterruptStatus();
        lookup = stopped != NV_SUCCESS ? stopped : J2K_ERROR_READING_METADATA;
    }
    if (const NVStatus end = access.end())
        return end;
    if (lookup || passedOver)
        return lookup;
    data = std::move(found);
    length = foundLength;
    return NV_SUCCESS;
}

NVStatus Jpeg2000ReaderSource::readUUIDBox(const std::uint8_t id[16], NVIOStreamInf& target)
{
    std::unique_ptr<std::uint8_t[]> data;
    std::int64_t length = 0;
    if (NVStatus status = readUUIDBoxData(id, data, length))
        return status;
    std::int64_t written = 0;
    while (written < length) {
        const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::int64_t>(length - written, 1 << 30));
        if (target.write(data.get() + written, piece) != piece) {
            // A short write is a failure even when the target keeps no error.
            const NVStatus error = target.getLastError();
            return error ? error : NV_FAILURE;
        }
        written += piece;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
