#pragma once
// The items of the plane data: a record (its byte length and raw flag) or a
// run of empty bit planes, and the walk of their positions over subblocks,
// planes and bit planes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/NVIOStreamInf.h"
#include "pyrion/coding/QV3SubblockIter.h"

namespace Norvane {

struct QV3ItemHeader {
    bool record = false;
    bool raw = false;
    std::uint64_t number = 0;
    std::uint32_t size = 0;
};

// Long form (plane-set body 0.1): continuation bytes of 7 bits, at most 8
// bytes. Short form (body 0.0): at most 4 bytes. 2001 short or for a run of
// nothing, 2010 for an over-long number.
NVStatus readItemHeader(NVIOStreamInf& stream, bool longForm, QV3ItemHeader& header);
// The same from the available bytes of a buffer.
NVStatus readItemHeader(const std::uint8_t* bytes, std::size_t available, bool longForm, QV3ItemHeader& header);
// The long form; false on a short write.
bool writeItemHeader(NVIOStreamInf& stream, bool record, bool raw, std::uint64_t number);
// The short form, for numbers below 2^27.
bool writeShortItemHeader(NVIOStreamInf& stream, bool record, bool raw, std::uint32_t number);

// A position over the items: subblock (in the plane set's order), plane, bit plane.
class QV3PlaneDescIter {
public:
    // 2009 when the order has no iterator or it cannot be set up.
    NVStatus init(const QV3ImageInfo& info, std::uint32_t order);
    void reset();
    void step();
    void advance(std::uint64_t count);
    bool atEnd() const { return m_iter->atEnd(); }
    std::uint32_t subblockNumber() const { return m_iter->subblockNumber; }
    std::uint8_t band() const { return m_iter->band; }
    std::uint16_t plane = 0;
    std::uint8_t bitplane = 0;

private:
    std::unique_ptr<QV3SubblockIter> m_iter;
    std::uint16_t m_planes = 0;
};

} // namespace Norvane
