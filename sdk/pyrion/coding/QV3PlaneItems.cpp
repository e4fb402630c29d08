/*
 * Encodes and decodes the variable-length item headers and tracks the subblock, plane and bit
 * plane that a position in the walk stands for. The first byte of a header holds the flags and the
 * low five bits of the number, and further bytes add higher bits. Both readItemHeader overloads
 * feed one parser through a byte callback, so streams and buffers follow the same rules.
 */
#include "pyrion/coding/QV3PlaneItems.h"

#include "pyrion/container/PyrionStatus.h"

namespace Norvane {

namespace {

// The header from bytes handed out one at a time by next(byte), which
// answers false when none is left.
template <typename Next> NVStatus parseItemHeader(Next&& next, bool longForm, QV3ItemHeader& header)
{
    std::uint8_t byte = 0;
    if (!next(byte)) {
        return PYRION_READ_ERROR;
    }
    // The bytes A5 03 (hex) give a record, not raw, with more to come: 5 from the first byte plus
    // 3 << 5 makes 101, size 2.
    header.record = (byte & 0x80) != 0;
    header.raw = (byte & 0x40) != 0;
    std::uint64_t number = byte & 0x1F;
    bool more = (byte & 0x20) != 0;
    std::uint32_t size = 1;
    if (longForm) {
        int shift = 5;
        while (more) {
            // Eight bytes carry at most 5 + 7 * 7 = 54 bits, so a continuation flag on the eighth
            // is refused.
            if (size == 8) {
                return PYRION_BAD_CONTEXT;
            }
            if (!next(byte)) {
                return PYRION_READ_ERROR;
            }
            ++size;
            number |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            shift += 7;
            more = (byte & 0x80) != 0;
        }
    } else {
        static constexpr int kShifts[3] = {5, 12, 19};
        for (int i = 0; i < 3 && more; ++i) {
            if (!next(byte)) {
                return PYRION_READ_ERROR;
            }
            ++size;
            if (i < 2) {
                number |= static_cast<std::uint64_t>(byte & 0x7F) << kShifts[i];
                more = (byte & 0x80) != 0;
            } else {
                // The fourth byte has no continuation flag; all eight bits are value, giving 5 + 7
                // + 7 + 8 = 27 bits.
                number |= static_cast<std::uint64_t>(byte) << kShifts[i];
            }
        }
    }
    // A record of length 0 is accepted, a run of 0 is not. The flags in the header are already set
    // by then, so callers may use it only on success.
    if (!header.record && number == 0) {
        return PYRION_READ_ERROR;
    }
    header.number = number;
    header.size = size;
    return NV_SUCCESS;
}

} // namespace

NVStatus readItemHeader(NVIOStreamInf& stream, bool longForm, QV3ItemHeader& header)
{
    // Reading single bytes leaves the stream right behind the header.
    return parseItemHeader([&stream](std::uint8_t& byte) { return stream.read(&byte, 1) == 1; }, longForm, header);
}

NVStatus readItemHeader(const std::uint8_t* bytes, std::size_t available, bool longForm, QV3ItemHeader& header)
{
    // This count stays local; the caller learns how far to move from header.size.
    std::size_t used = 0;
    return parseItemHeader(
        [&](std::uint8_t& byte) {
            if (used == available) {
                return false;
            }
            byte = bytes[used++];
            return true;
        },
        longForm, header);
}

// A record of 1000 bytes gives A8 1F (hex): 1000 & 31 is 8 beside the record and continuation
// flags, and 1000 >> 5 is 31.
bool writeItemHeader(NVIOStreamInf& stream, bool record, bool raw, std::uint64_t number)
{
    std::uint8_t bytes[8];
    std::uint32_t size = 0;
    std::uint64_t rest = number >> 5;
    bytes[size++] = static_cast<std::uint8_t>((record ? 0x80 : 0) | (raw ? 0x40 : 0) | (rest != 0 ? 0x20 : 0) |
                                              (number & 0x1F));
    while (rest != 0 && size < 8) {
        const std::uint64_t next = rest >> 7;
        bytes[size++] = static_cast<std::uint8_t>((rest & 0x7F) | (next != 0 ? 0x80 : 0));
        rest = next;
    }
    // A remainder means the number needs more than 54 bits; nothing is written then.
    return rest == 0 && stream.write(bytes, size) == size;
}

bool writeShortItemHeader(NVIOStreamInf& stream, bool record, bool raw, std::uint32_t number)
{
    // This limit keeps number >> 19 within the single last byte, 255 at most. Below 2^26 the
    // output equals the long form.
    if (number >= (1u << 27)) {
        return false;
    }
    std::uint8_t bytes[4];
    std::uint32_t size = 0;
    bytes[size++] = static_cast<std::uint8_t>((record ? 0x80 : 0) | (raw ? 0x40 : 0) | (number >= 32 ? 0x20 : 0) |
                                              (number & 0x1F));
    if (number >= 32) {
        bytes[size++] = static_cast<std::uint8_t>(((number >> 5) & 0x7F) | (number >= (1u << 12) ? 0x80 : 0));
        if (number >= (1u << 12)) {
            bytes[size++] = static_cast<std::uint8_t>(((number >> 12) & 0x7F) | (number >= (1u << 19) ? 0x80 : 0));
            if (number >= (1u << 19)) {
                bytes[size++] = static_cast<std::uint8_t>(number >> 19);
            }
        }
    }
    return stream.write(bytes, size) == size;
}

NVStatus QV3PlaneDescIter::init(const QV3ImageInfo& info, std::uint32_t order)
{
    m_iter.reset(createSubblockIter(order));
    if (!m_iter || !m_iter->init(info)) {
        // Dropped on failure; the other methods dereference the iterator, so they need a
        // successful init.
        m_iter.reset();
        return PYRION_BAD_ARGUMENT;
    }
    m_planes = info.planeCount;
    reset();
    return NV_SUCCESS;
}

void QV3PlaneDescIter::reset()
{
    m_iter->reset();
    plane = 0;
    bitplane = 0;
}

void QV3PlaneDescIter::step() { advance(1); }

void QV3PlaneDescIter::advance(std::uint64_t count)
{
    if (atEnd()) {
        return;
    }
    const std::uint64_t perSubblock = std::uint64_t{m_planes} * 32;
    // Plane and bit plane are flattened into one index. With 3 planes, plane 2, bit plane 30 and a
    // count of 5, the index is 99; 96 positions make a subblock, so the walk moves on one subblock
    // to plane 0, bit plane 3.
    const std::uint64_t index = std::uint64_t{plane} * 32 + bitplane + count;
    const std::uint64_t subblocks = index / perSubblock;
    const std::uint64_t within = index % perSubblock;
    if (subblocks != 0) {
        m_iter->advance(subblocks);
    }
    if (atEnd()) {
        // Past the end, both fields take out-of-range marks, and further advances do nothing.
        plane = 0xFFFF;
        bitplane = 0xFF;
        return;
    }
    plane = static_cast<std::uint16_t>(within / 32);
    bitplane = static_cast<std::uint8_t>(within % 32);
}

} // namespace Norvane
