/*
 * Turns metadata boxes into objects and back. The plain kinds take their payload from an open
 * input box and write it to an output box opened either at the top level of a target or inside a
 * parent box. An association writes itself by opening its own box and passing that to its children
 * as their parent, which is how a tree becomes nested boxes. Raw boxes skip the object form:
 * readBoxHeader finds type and length in a byte stream, and the payload is copied through in
 * pieces.
 */
#include "jpeg2000/JPXBox.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/NVIOStreamFunctions.h"
#include "jpeg2000/Jpeg2000ReaderSource.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_output_box.h"

namespace Norvane {

namespace {

// A number list holds at most as many entries as the largest metadata
// payload the reader takes has words.
constexpr std::size_t kMaxListEntries = (std::size_t(64) << 20) / 4;

NVStatus readWholePayload(jp2_input_box& box, std::unique_ptr<std::uint8_t[]>& data, std::int64_t& length)
{
    return readBoxPayload(box, data, length);
}

} // namespace

// A given target wins and parent is then ignored; parent must be valid when target is null.
void JPXBox::openOutput(jp2_output_box& out, std::uint32_t boxType, jp2_family_tgt* target, jp2_output_box* parent)
{
    if (target != nullptr)
        out.open(target, boxType);
    else
        out.open(parent, boxType);
}

void JPXBox::writeBytes(jp2_output_box& out, const std::uint8_t* data, std::size_t length)
{
    // The box writer takes int-sized pieces.
    while (length > 0) {
        // The cap of 2^30 fits an int. A payload of 2.5 GiB goes out as 1 GiB, 1 GiB and 0.5 GiB;
        // an empty one writes nothing.
        const int piece = static_cast<int>(std::min<std::size_t>(length, std::size_t(1) << 30));
        out.write(data, piece);
        data += piece;
        length -= static_cast<std::size_t>(piece);
    }
}

// XML

NVStatus JPXBoxXML::read(jp2_input_box& box)
{
    std::unique_ptr<std::uint8_t[]> data;
    std::int64_t length = 0;
    if (const NVStatus status = readWholePayload(box, data, length))
        return status;
    try {
        // The text is copied, since the payload buffer is freed on return. Running out of memory
        // here becomes a status and does not escape as an exception.
        m_text.assign(reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus JPXBoxXML::write(jp2_family_tgt* target, jp2_output_box* parent)
{
    jp2_output_box out;
    openOutput(out, jp2_box_type("xml "), target, parent);
    writeBytes(out, reinterpret_cast<const std::uint8_t*>(m_text.data()), m_text.size());
    out.close();
    return NV_SUCCESS;
}

void JPXBoxXML::get(const char*& text, std::uint32_t& length) const
{
    // The caller gets a view into the box, good until the text is changed or the box destroyed.
    text = m_text.data();
    length = static_cast<std::uint32_t>(m_text.size());
}

void JPXBoxXML::setText(const char* text, std::int64_t length)
{
    // An explicit length may take in NUL bytes; a negative one stops at the first NUL. Null clears
    // the text whatever the length says.
    if (text == nullptr)
        m_text.clear();
    else if (length < 0)
        m_text.assign(text);
    else
        m_text.assign(text, static_cast<std::size_t>(length));
}

// UUID

NVStatus JPXBoxUUID::read(jp2_input_box& box)
{
    std::unique_ptr<std::uint8_t[]> data;
    std::int64_t length = 0;
    if (const NVStatus status = readWholePayload(box, data, length))
        return status;
    // This must come before the copy, which takes 16 bytes unconditionally. A payload of exactly
    // 16 is accepted and leaves the data empty.
    if (length < 16)
        return J2K_ERROR_READING_METADATA;
    try {
        std::memcpy(m_id, data.get(), 16);
        m_data.assign(data.get() + 16, data.get() + length);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus JPXBoxUUID::write(jp2_family_tgt* target, jp2_output_box* parent)
{
    jp2_output_box out;
    openOutput(out, jp2_box_type("uuid"), target, parent);
    // The identifier goes first because read takes the first 16 bytes as such.
    writeBytes(out, m_id, 16);
    writeBytes(out, m_data.data(), m_data.size());
    out.close();
    return NV_SUCCESS;
}

void JPXBoxUUID::get(const std::uint8_t*& id, const std::uint8_t*& data, std::uint32_t& length) const
{
    id = m_id;
    data = m_data.data();
    length = static_cast<std::uint32_t>(m_data.size());
}

void JPXBoxUUID::set(const std::uint8_t id[16], const std::uint8_t* data, std::uint32_t length)
{
    std::memcpy(m_id, id, 16);
    // With null data the length is ignored and the box keeps only its identifier.
    if (data == nullptr)
        m_data.clear();
    else
        m_data.assign(data, data + length);
}

// Label

NVStatus JPXBoxLabel::read(jp2_input_box& box)
{
    std::unique_ptr<std::uint8_t[]> data;
    std::int64_t length = 0;
    if (const NVStatus status = readWholePayload(box, data, length))
        return status;
    try {
        m_text.assign(reinterpret_cast<const char*>(data.get()), static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus JPXBoxLabel::write(jp2_family_tgt* target, jp2_output_box* parent)
{
    jp2_output_box out;
    openOutput(out, jp2_box_type("lbl "), target, parent);
    writeBytes(out, reinterpret_cast<const std::uint8_t*>(m_text.data()), m_text.size());
    out.close();
    return NV_SUCCESS;
}

// Number list

NVStatus JPXBoxNList::read(jp2_input_box& box)
{
    std::uint32_t word = 0;
    while (box.read(word)) {
        // The rest of an oversized list is left unread.
        if (m_entries.size() >= kMaxListEntries)
            break;
        try {
            // The cast keeps the bits: the word 0xFFFFFFFF is held as -1, and write casts it back
            // to the same word.
            m_entries.push_back(static_cast<std::int32_t>(word));
        } catch (const std::bad_alloc&) {
            // An entry that cannot be stored is dropped.
        }
    }
    return NV_SUCCESS;
}

NVStatus JPXBoxNList::write(jp2_family_tgt* target, jp2_output_box* parent)
{
    jp2_output_box out;
    openOutput(out, jp2_box_type("nlst"), target, parent);
    for (const std::int32_t entry : m_entries)
        out.write(static_cast<std::uint32_t>(entry));
    out.close();
    return NV_SUCCESS;
}

std::int32_t JPXBoxNList::getEntry(std::int32_t i) const
{
    // An index out of range gives 0, which may also be a stored entry, so callers need
    // getNumEntries to tell them apart.
    if (i < 0 || i >= getNumEntries())
        return 0;
    return m_entries[static_cast<std::size_t>(i)];
}

// Association

JPXBoxAssoc::~JPXBoxAssoc()
{
    // The children go first, then the first child.
    m_children.clear();
    m_firstChild.reset();
}

NVStatus JPXBoxAssoc::read(jp2_input_box&)
{
    return NV_UNREACHABLE;
}

NVStatus JPXBoxAssoc::write(jp2_family_tgt* target, jp2_output_box* parent)
{
    jp2_output_box out;
    openOutput(out, jp2_box_type("asoc"), target, parent);
    // The first child is written ahead of the others. Each child gets a null target, which makes
    // openOutput nest it in this box, so all of them must be written before the box is closed.
    if (m_firstChild)
        m_firstChild->write(nullptr, &out);
    for (const auto& child : m_children)
        child->write(nullptr, &out);
    out.close();
    return NV_SUCCESS;
}

NVStatus JPXBoxAssoc::addChild(std::unique_ptr<JPXBox> child)
{
    try {
        // If the list cannot grow, the child was not taken over and is destroyed with the
        // argument; the children already held stay as they were.
        m_children.push_back(std::move(child));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

JPXBox* JPXBoxAssoc::getChild(std::int32_t i) const
{
    // The first child is held apart and is not counted here: index 0 is the first one given to
    // addChild.
    if (i < 0 || i >= getNumChildren())
        return nullptr;
    return m_children[static_cast<std::size_t>(i)].get();
}

// Raw boxes

NVStatus JPXBoxRaw::read(jp2_input_box&)
{
    return NV_UNREACHABLE;
}

namespace {

NVStatus streamError(NVIOStreamInf& stream)
{
    // A short read may leave no error behind in the stream, and returning that 0 would look like
    // success.
    const NVStatus error = stream.getLastError();
    return error ? error : J2K_ERROR_READING_METADATA;
}

bool readExactly(NVIOStreamInf& stream, std::uint8_t* buffer, std::uint32_t count)
{
    return stream.read(buffer, count) == count;
}

} // namespace

// On success the stream stands at the first payload byte, which the raw copy relies on.
NVStatus readBoxHeader(NVIOStreamInf& stream, std::int64_t& payloadLength, std::uint32_t& type)
{
    std::uint8_t header[8];
    if (!readExactly(stream, header, 8))
        return streamError(stream);
    // Bytes are widened before the shift, as shifting a promoted int by 24 could overflow. The
    // bytes 00 00 01 00 give 256, a payload of 248.
    const std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                                 (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    type = (std::uint32_t(header[4]) << 24) | (std::uint32_t(header[5]) << 16) | (std::uint32_t(header[6]) << 8) |
           std::uint32_t(header[7]);
    if (length == 1) {
        std::uint8_t extended[8];
        if (!readExactly(stream, extended, 8))
            return streamError(stream);
        std::uint64_t xl = 0;
        for (const std::uint8_t byte : extended)
            xl = (xl << 8) | byte;
        // The extended length counts its own 16 header bytes, so 20 means a payload of 4 and less
        // than 16 is impossible. The upper bound keeps the cast to a signed length valid.
        if (xl < 16 || xl > std::uint64_t(INT64_MAX))
            return J2K_ERROR_READING_METADATA;
        payloadLength = static_cast<std::int64_t>(xl) - 16;
    } else if (length == 0) {
        // The position is taken after the 8 header bytes, so they are not counted in the payload.
        const std::int64_t size = getStreamSize(stream);
        const std::int64_t here = stream.tell();
        if (size < 0 || here < 0 || size < here)
            return J2K_ERROR_READING_METADATA;
        payloadLength = size - here;
    } else {
        if (length < 8)
            return J2K_ERROR_READING_METADATA;
        payloadLength = std::int64_t(length) - 8;
    }
    return NV_SUCCESS;
}

// The copy starts at the stream's current position and leaves it after the last box copied. The
// header is written anew by the box writer; only type and payload are carried over.
NVStatus JPXBoxRaw::write(jp2_family_tgt* target, jp2_output_box* parent)
{
    if (m_stream == nullptr)
        return NV_NULL_POINTER;
    NVIOStreamInf& stream = *m_stream;
    std::uint8_t piece[4096];
    for (;;) {
        const std::int64_t here = stream.tell();
        const std::int64_t size = getStreamSize(stream);
        // The end is tested before a header is read, so a stream that stops on a box boundary ends
        // in success and not in a short read.
        if (here < 0 || size < 0 || here >= size)
            return NV_SUCCESS;
        std::int64_t left = 0;
        std::uint32_t type = 0;
        if (const NVStatus status = readBoxHeader(stream, left, type))
            return status;
        jp2_output_box out;
        openOutput(out, type, target, parent);
        while (left > 0) {
            // A payload of 10000 bytes is copied as 4096, 4096 and 1808, so memory use does not
            // grow with the box.
            const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::int64_t>(left, sizeof(piece)));
            if (!readExactly(stream, piece, n))
                return streamError(stream);
            out.write(piece, static_cast<int>(n));
            left -= n;
        }
        out.close();
        if (m_oneBoxOnly)
            return NV_SUCCESS;
    }
}

} // namespace Norvane
