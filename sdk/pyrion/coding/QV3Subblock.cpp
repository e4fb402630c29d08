/*
 * Turns the coefficients of a subblock into bit-plane records and back. encode rewrites samples as
 * sign-magnitude, then walks the bit planes from the highest set bit down, giving each symbol a
 * context label from a grid of neighbour state words. decode rebuilds that grid as it reads, so
 * both must scan and update it in the same order. Contexts and state words carry over between bit
 * planes of a plane, so a record decodes only after those before it. Plane count and band geometry
 * must be set first, because they fix the record array, label table and coded region.
 */
#include "pyrion/coding/QV3Subblock.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/LevelArithmetic.h"
#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/coding/QV3ArithmeticCoder.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

namespace {

// State word bits.
constexpr std::uint32_t kSE = 0x0001;
constexpr std::uint32_t kSW = 0x0002;
constexpr std::uint32_t kNE = 0x0004;
constexpr std::uint32_t kNW = 0x0008;
constexpr std::uint32_t kE = 0x0010;
constexpr std::uint32_t kW = 0x0020;
constexpr std::uint32_t kN = 0x0040;
constexpr std::uint32_t kS = 0x0080;
// These are the significance bits above shifted left by four, so (s >> 4) & 0xFF holds both groups
// and indexes the sign tables. A significant neighbour without its positive bit counts as
// negative.
constexpr std::uint32_t kEPositive = 0x0100;
constexpr std::uint32_t kWPositive = 0x0200;
constexpr std::uint32_t kNPositive = 0x0400;
constexpr std::uint32_t kSPositive = 0x0800;
constexpr std::uint32_t kRefined = 0x1000;
constexpr std::uint32_t kSignificant = 0x2000;

// The context label tables, indexed by the low byte of a state word (and,
// for signs, by its bits 4 to 11).
struct LabelTables {
    std::uint8_t significance[3][256]; // LL/LH, HL, HH
    std::uint8_t refinement[256];
    std::uint8_t signLabel[256];
    std::uint8_t signFlip[256];

    LabelTables()
    {
        for (int s = 0; s < 256; ++s) {
            const int h = ((s & kE) ? 1 : 0) + ((s & kW) ? 1 : 0);
            const int v = ((s & kN) ? 1 : 0) + ((s & kS) ? 1 : 0);
            const int d = std::popcount(static_cast<unsigned>(s & 0x0F));
            significance[0][s] = lowPassLabel(h, v, d);
            significance[1][s] = lowPassLabel(v, h, d);
            significance[2][s] = diagonalLabel(h + v, d);
            // Labels 14 and 15 serve a sample's first refinement, 14 when the eight neighbours are
            // all insignificant. encode and decode pick 16 themselves for later refinements, since
            // that depends on kRefined, which is outside the low byte.
            refinement[s] = s == 0 ? 14 : 15;
            // Bits 4 to 11 of the word: significance of E, W, N, S, then
            // whether each is positive.
            auto contribution = [s](int sigBit, int posBit) { return (s & sigBit) ? ((s & posBit) ? 1 : -1) : 0; };
            // Two agreeing neighbours count no more than one. With E and W both negative and N and
            // S insignificant, horizontal is -1 and vertical 0, giving label 12 with flip 1, so a
            // negative sample is coded as symbol 0.
            const int horizontal = std::clamp(contribution(0x01, 0x10) + contribution(0x02, 0x20), -1, 1);
            const int vertical = std::clamp(contribution(0x04, 0x40) + contribution(0x08, 0x80), -1, 1);
            static constexpr std::uint8_t labels[3][3] = {{13, 12, 11}, {10, 9, 10}, {11, 12, 13}};
            static constexpr std::uint8_t flips[3][3] = {{1, 1, 1}, {1, 0, 0}, {0, 0, 0}};
            signLabel[s] = labels[horizontal + 1][vertical + 1];
            signFlip[s] = flips[horizontal + 1][vertical + 1];
        }
    }

    static std::uint8_t lowPassLabel(int h, int v, int d)
    {
        if (h == 2) {
            return 8;
        }
        if (h == 1) {
            return v >= 1 ? 7 : d >= 1 ? 6 : 5;
        }
        if (v == 2) {
            return 4;
        }
        if (v == 1) {
            return 3;
        }
        return d >= 2 ? 2 : d == 1 ? 1 : 0;
    }

    static std::uint8_t diagonalLabel(int hv, int d)
    {
        if (d >= 3) {
            return 8;
        }
        if (d == 2) {
            return hv >= 1 ? 7 : 6;
        }
        if (d == 1) {
            return hv >= 2 ? 5 : hv == 1 ? 4 : 3;
        }
        return hv >= 2 ? 2 : hv == 1 ? 1 : 0;
    }
};

const LabelTables& labelTables()
{
    static const LabelTables tables;
    return tables;
}

// Which significance table a band uses: HL bands (4g - 2) exchange the
// horizontal and vertical counts, HH bands (4g) count diagonals first.
int significanceVariant(std::uint32_t band)
{
    // Band 0 must be caught here, because 0 % 4 would select the HH table.
    if (band == 0) {
        return 0;
    }
    switch (band % 4) {
    case 2: return 1;
    case 0: return 2;
    default: return 0;
    }
}

// Marks a sample significant and tells its neighbours.
inline void becomeSignificant(std::uint32_t* word, std::int32_t stride, bool negative, bool raw)
{
    // The writes reach one word in each direction without a bounds test, so the caller's grid
    // needs a border around the samples.
    word[0] |= kSignificant;
    word[-1] |= kE;
    word[1] |= kW;
    word[-stride] |= kS;
    word[stride] |= kN;
    // Diagonal bits feed the significance and refinement labels, which raw symbols do without. The
    // E, W, N and S bits are still needed, because a raw sign is also stored after the flip they
    // select.
    if (!raw) {
        word[-stride - 1] |= kSE;
        word[-stride + 1] |= kSW;
        word[stride - 1] |= kNE;
        word[stride + 1] |= kNW;
    }
    if (!negative) {
        word[-1] |= kEPositive;
        word[1] |= kWPositive;
        word[-stride] |= kSPositive;
        word[stride] |= kNPositive;
    }
}

// Reads raw symbols most significant bit first; zeros past the end.
class BitReader {
public:
    BitReader(const std::uint8_t* bytes, std::uint32_t length) : m_bytes(bytes), m_length(length) {}
    inline int read()
    {
        // A byte is fetched when the previous one is used up; the byte 0xA0 yields 1, 0, 1 and
        // then five zeros. Past m_length the position still advances and the reader supplies zero
        // bytes, so a short record decodes without reading outside its buffer.
        if (m_bit == 0) {
            m_current = m_position < m_length ? m_bytes[m_position] : 0;
            ++m_position;
            m_bit = 8;
        }
        --m_bit;
        return (m_current >> m_bit) & 1;
    }

private:
    const std::uint8_t* m_bytes;
    std::uint32_t m_length;
    std::uint32_t m_position = 0;
    std::uint32_t m_current = 0;
    int m_bit = 0;
};

std::int16_t upperBits(float value)
{
    // Keeps the sign, the exponent and the top seven mantissa bits; 1.0f is 0x3F800000 and is
    // stored as 0x3F80. The rest is cut off, not rounded.
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bits >> 16));
}

// Seven bits of the magnitude with the given top bit, zeros below bit 0.
inline std::uint32_t sevenBitsFrom(std::uint32_t magnitude, int top)
{
    // The mask drops bits above top: magnitude 5 with top 1 is shifted left by 5 to 160 and masked
    // to 32, so its leading bit at position 2 is gone.
    return (top >= 6 ? magnitude >> (top - 6) : magnitude << (6 - top)) & 0x7F;
}

} // namespace

void QV3SubblockBitplane::clear()
{
    // Both flags are needed before freeing: kOwnsBytes survives a clear and can also be set on a
    // record without data. length, distortion and keyNumber keep their old values.
    if ((flags & kHasData) != 0 && (flags & kOwnsBytes) != 0) {
        delete[] bytes;
    }
    bytes = nullptr;
    flags &= 0x3F;
}

NVStatus QV3SubblockBitplane::copyFrom(const QV3SubblockBitplane& other)
{
    if (&other == this) {
        return NV_SUCCESS;
    }
    // The copy is made before the old bytes are freed, so a failed allocation leaves this record
    // as it was.
    std::uint8_t* copy = nullptr;
    if (other.bytes != nullptr && other.length != 0) {
        copy = new (std::nothrow) std::uint8_t[other.length];
        if (copy == nullptr) {
            return PYRION_OUT_OF_MEMORY;
        }
        std::memcpy(copy, other.bytes, other.length);
    }
    clear();
    bytes = copy;
    length = other.length;
    distortion = other.distortion;
    keyNumber = other.keyNumber;
    flags = static_cast<std::uint8_t>(other.flags | kOwnsBytes);
    if (copy == nullptr) {
        flags &= static_cast<std::uint8_t>(~kHasData);
    }
    return NV_SUCCESS;
}

NVStatus QV3SubblockBitplane::takeFrom(QV3SubblockBitplane& other)
{
    if ((other.flags & kOwnsBytes) == 0 || (other.flags & kHasData) == 0) {
        return copyFrom(other);
    }
    clear();
    bytes = other.bytes;
    length = other.length;
    distortion = other.distortion;
    keyNumber = other.keyNumber;
    flags = other.flags;
    // The source keeps its pointer and kHasData but no longer frees the buffer, so its bytes are
    // valid only as long as this record holds them.
    other.flags &= static_cast<std::uint8_t>(~kOwnsBytes);
    return NV_SUCCESS;
}

void QV3SubblockBitplane::set(std::uint8_t* newBytes, bool owns, std::uint32_t newLength, std::int16_t newDistortion,
                              bool raw)
{
    // The old bytes go first, so newBytes must not be the buffer this record already owns.
    clear();
    if (newBytes != nullptr && newLength > 0) {
        bytes = newBytes;
        flags |= kHasData;
    } else if (owns) {
        delete[] newBytes;
    }
    length = newLength;
    distortion = newDistortion;
    flags = static_cast<std::uint8_t>((flags & ~(kOwnsBytes | kRaw)) | kCoded | (owns ? kOwnsBytes : 0) |
                                      (raw ? kRaw : 0));
}

// Swaps the buffer while length, distortion and kHasData stay as they are, so the new bytes must
// match the stored length. Passing the current pointer changes the ownership alone.
void QV3SubblockBitplane::setData(std::uint8_t* newBytes, bool owns)
{
    if ((flags & kHasData) != 0 && (flags & kOwnsBytes) != 0 && bytes != newBytes) {
        delete[] bytes;
    }
    bytes = newBytes;
    flags = static_cast<std::uint8_t>((flags & ~kOwnsBytes) | (owns ? kOwnsBytes : 0));
}

float QV3SubblockBitplane::distortionValue() const
{
    const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<std::uint16_t>(distortion)) << 16;
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

NVStatus QV3Subblock::setPlaneCount(std::uint16_t count)
{
    // An unchanged count keeps the array together with the records' contents, so callers that need
    // empty records must clear them.
    if (count != m_planeCount || !m_records) {
        m_records.reset();
        // Zeroed before the allocation, so a failure leaves an object with no planes and no array
        // instead of a count that outruns it.
        m_planeCount = 0;
        if (count != 0) {
            m_records.reset(new (std::nothrow) QV3SubblockBitplane[static_cast<std::size_t>(count) * kBitplanes]);
            if (!m_records) {
                return PYRION_OUT_OF_MEMORY;
            }
        }
        m_planeCount = count;
    }
    resetGeometry();
    m_band = 0;
    m_subblockNumber = 0;
    return NV_SUCCESS;
}

void QV3Subblock::resetGeometry()
{
    m_width = 0;
    m_height = 0;
    codedX0 = 0;
    codedX1 = -1;
    codedY0 = 0;
    codedY1 = -1;
}

void QV3Subblock::resetPosition(std::uint8_t band, std::uint32_t subblockNumber)
{
    m_band = band;
    m_subblockNumber = subblockNumber;
    resetGeometry();
}

void QV3Subblock::setGeometry(std::uint8_t band, std::int32_t width, std::int32_t height)
{
    m_band = band;
    x0 = 0;
    y0 = 0;
    x1 = width - 1;
    y1 = height - 1;
    m_width = width;
    m_height = height;
    codedX0 = 0;
    codedY0 = 0;
    codedX1 = width - 1;
    codedY1 = height - 1;
}

namespace {

// The band-coordinate range of the encode region along one axis.
void regionRange(std::int64_t r0, std::int64_t r1, std::int64_t size, int high, int e, std::int64_t& b0,
                 std::int64_t& b1)
{
    if (e == 0) {
        b0 = r0;
        b1 = r1;
        return;
    }
    // Rounds toward minus infinity for negative values too: -5 with e = 1 gives -3.
    auto floorShift = [e](std::int64_t v) { return v >= 0 ? v >> e : -((-v + (std::int64_t{1} << e) - 1) >> e); };
    // The range is widened by one sample at the start for a high-pass axis and by one at the end
    // for both kinds. With r0 = 5, r1 = 12, size = 20, high = 1 and e = 1, b0 is 2 - 1 = 1 and b1
    // is min(5 + 1, 9) = 6.
    b0 = std::max<std::int64_t>(floorShift(r0) - high, 0);
    if (r1 == 0) {
        b1 = 0;
    } else {
        // The second term is the index of the band's last sample: a size of 9 with e = 1 gives 4
        // for the low band and 3 for the high one.
        b1 = std::min(floorShift(r1 - 1) + 1, floorShift(size - high * (std::int64_t{1} << (e - 1)) - 1));
    }
}

void codedAxis(std::int64_t b0, std::int64_t b1, std::int32_t origin, std::int32_t size, std::int32_t& c0,
               std::int32_t& c1)
{
    // Shifts band coordinates to the subblock's own and clips them. A range of 50 to 100 in a
    // subblock at origin 64 with size 64 becomes 0 to 36.
    const std::int64_t from = std::max<std::int64_t>(b0 - origin, 0);
    const std::int64_t to = std::min<std::int64_t>(b1 - origin, size - 1);
    if (to < from) {
        c0 = 1;
        c1 = 0;
    } else {
        c0 = static_cast<std::int32_t>(from);
        c1 = static_cast<std::int32_t>(to);
    }
}

} // namespace

void QV3Subblock::setPosition(std::uint8_t band, std::uint32_t subblockNumber, const QV3ImageInfo& info)
{
    m_band = band;
    m_subblockNumber = subblockNumber;
    const QV3Rect rect = info.subblockRect(band, subblockNumber);
    x0 = rect.x0;
    y0 = rect.y0;
    x1 = rect.x1;
    y1 = rect.y1;
    m_width = x1 - x0 + 1;
    m_height = y1 - y0 + 1;
    codedX0 = 0;
    codedY0 = 0;
    codedX1 = m_width - 1;
    codedY1 = m_height - 1;
    if (!info.regionSet) {
        return;
    }
    const int rl = info.regionLevel;
    const std::int64_t w = shiftRightCeil(info.width, rl);
    const std::int64_t h = shiftRightCeil(info.height, rl);
    // Band 0 is treated as band 1, since d - 1 would wrap around in unsigned arithmetic.
    const std::uint32_t d = std::max<std::uint32_t>(band, 1);
    // e is the number of halvings between the region's level and the band. With 5 levels and
    // regionLevel 0, band 7 gives 5 - 1 = 4, with hx = 0 and hy = 1.
    const int e = static_cast<int>(info.levels) - static_cast<int>((d - 1) / 4) - rl;
    // A band finer than the region level has no defined coded region.
    if (e < 0 || e > 62) {
        return;
    }
    const int hx = d % 2 == 0 ? 1 : 0;
    const int hy = ((d - 1) / 2) % 2 == 1 ? 1 : 0;
    std::int64_t bx0 = 0;
    std::int64_t bx1 = 0;
    std::int64_t by0 = 0;
    std::int64_t by1 = 0;
    regionRange(info.region.x0, info.region.x1, w, hx, e, bx0, bx1);
    regionRange(info.region.y0, info.region.y1, h, hy, e, by0, by1);
    codedAxis(bx0, bx1, x0, m_width, codedX0, codedX1);
    codedAxis(by0, by1, y0, m_height, codedY0, codedY1);
}

void QV3Subblock::clearBitplanes()
{
    for (std::size_t i = 0; i < static_cast<std::size_t>(m_planeCount) * kBitplanes; ++i) {
        m_records[i].clear();
    }
}

NVStatus QV3Subblock::copyFrom(const QV3Subblock& other, bool withData)
{
    if (&other == this) {
        return NV_SUCCESS;
    }
    // This also resets band and geometry, so it has to run before they are copied.
    NVStatus status = setPlaneCount(other.m_planeCount);
    if (status != NV_SUCCESS) {
        return status;
    }
    m_band = other.m_band;
    m_subblockNumber = other.m_subblockNumber;
    x0 = other.x0;
    y0 = other.y0;
    x1 = other.x1;
    y1 = other.y1;
    m_width = other.m_width;
    m_height = other.m_height;
    codedX0 = other.codedX0;
    codedX1 = other.codedX1;
    codedY0 = other.codedY0;
    codedY1 = other.codedY1;
    for (std::size_t i = 0; i < static_cast<std::size_t>(m_planeCount) * kBitplanes; ++i) {
        if (withData) {
            status = m_records[i].copyFrom(other.m_records[i]);
            if (status != NV_SUCCESS) {
                return status;
            }
        } else {
            m_records[i].clear();
        }
    }
    return NV_SUCCESS;
}

NVStatus QV3Subblock::encode(std::int32_t* const* rows, std::int32_t stride, std::int32_t offset,
                             const float* distortionTable, bool skip)
{
    clearBitplanes();
    if (skip) {
        return NV_SUCCESS;
    }
    if (stride == -1) {
        stride = m_width;
    }
    const std::int32_t codedWidth = codedX1 - codedX0 + 1;
    const std::int32_t codedHeight = codedY1 - codedY0 + 1;
    if (codedWidth <= 0 || codedHeight <= 0) {
        return NV_SUCCESS;
    }
    const std::size_t area = static_cast<std::size_t>(codedWidth) * static_cast<std::size_t>(codedHeight);
    // Two extra words on each side give becomeSignificant room to write past the edges, so states
    // has (m_width + 4) * (m_height + 4) words.
    const std::int32_t sw = m_width + 4;
    std::vector<std::uint32_t> states;
    std::vector<std::uint8_t> symbols;
    std::vector<std::uint8_t> labels;
    try {
        states.resize(static_cast<std::size_t>(sw) * static_cast<std::size_t>(m_height + 4));
        // In one bit plane a sample yields at most two symbols, its bit and a sign.
        symbols.resize(2 * area);
        labels.resize(2 * area);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    const LabelTables& tables = labelTables();
    const std::uint8_t* significance = tables.significance[significanceVariant(m_band)];
    const float* sigGain = distortionTable + 1;
    const float* refGain = distortionTable + 129;
    const bool partial = area < static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height);
    // Scales the estimate from the coded samples to the full subblock; coding half its area gives
    // 2.
    const float areaRatio = partial ? static_cast<float>(static_cast<double>(m_width) * m_height / area) : 1.0f;
    NVBacData codeword;
    // Plain pointers: stores of symbol bytes may alias any object, so the
    // vectors' own pointers would be reloaded after each one.
    std::uint8_t* const symbolOut = symbols.data();
    std::uint8_t* const labelOut = labels.data();
    std::uint32_t* const stateWords = states.data();

    for (std::uint16_t p = 0; p < m_planeCount; ++p) {
        std::int32_t* base = rows[p] + offset;
        std::uint32_t largest = 0;
        for (std::int32_t y = codedY0; y <= codedY1; ++y) {
            std::int32_t* row = base + static_cast<std::ptrdiff_t>(y) * stride;
            for (std::int32_t x = codedX0; x <= codedX1; ++x) {
                const std::int32_t v = row[x];
                // Tested before the negation, which would overflow for this value.
                if (v == INT32_MIN) {
                    return PYRION_BAD_ARGUMENT;
                }
                const std::uint32_t magnitude = v < 0 ? static_cast<std::uint32_t>(-v) : static_cast<std::uint32_t>(v);
                largest = std::max(largest, magnitude);
                // The input is overwritten, so -5 becomes 0x80000005, and the rows have to be
                // refilled before another encode.
                row[x] = static_cast<std::int32_t>(v < 0 ? (magnitude | 0x80000000u) : magnitude);
            }
        }
        if (largest == 0) {
            continue;
        }
        // Bit planes above the largest magnitude are skipped. A largest value of 5 has 29 leading
        // zeros, so coding starts at record 29 with b = 2 and records 29 to 31 are filled.
        const int first = std::countl_zero(largest);
        QV3ContextSet contexts;
        contexts.init();
        std::fill(states.begin(), states.end(), 0u);
        bool raw = false;
        for (int j = first; j < kBitplanes; ++j) {
            const int b = 31 - j;
            std::size_t n = 0;
            float sum = 0.0f;
            for (std::int32_t y = codedY0; y <= codedY1; ++y) {
                const std::uint32_t* row = reinterpret_cast<const std::uint32_t*>(base + static_cast<std::ptrdiff_t>(y) * stride);
                std::uint32_t* word = stateWords + static_cast<std::size_t>(y + 2) * sw + 2 + codedX0;
                for (std::int32_t x = codedX0; x <= codedX1; ++x, ++word) {
                    const std::uint32_t value = row[x];
                    const std::uint32_t magnitude = value & 0x7FFFFFFFu;
                    const std::uint32_t s = *word;
                    const std::uint8_t bit = static_cast<std::uint8_t>((magnitude >> b) & 1);
                    if ((s & kSignificant) != 0) {
                        symbolOut[n] = bit;
                        labelOut[n++] = (s & kRefined) != 0 ? 16 : tables.refinement[s & 0xFF];
                        *word = s | kRefined;
                        sum += j == 31 ? 0.25f : refGain[sevenBitsFrom(magnitude, b)];
                    } else {
                        symbolOut[n] = bit;
                        labelOut[n++] = significance[s & 0xFF];
                        if (bit != 0) {
                            // The table index is the seven bits below the leading one: magnitude 5
                            // at b = 2 gives 32, for a value of 1.25 times the bit.
                            sum += j == 31 ? 1.0f : sigGain[sevenBitsFrom(magnitude, b - 1)];
                            const std::uint32_t signIndex = (s >> 4) & 0xFF;
                            const bool negative = (value & 0x80000000u) != 0;
                            // The symbol is 1 when the sign differs from the one the neighbours
                            // predict.
                            symbolOut[n] = static_cast<std::uint8_t>((negative ? 1 : 0) ^ tables.signFlip[signIndex]);
                            labelOut[n++] = tables.signLabel[signIndex];
                            // Neighbours later in the scan see this within the same bit plane, so
                            // the update cannot wait until the pass ends.
                            becomeSignificant(word, sw, negative, raw);
                        }
                    }
                }
            }
            float estimate = distortionTable[0] * sum * std::ldexp(1.0f, 2 * b);
            if (partial) {
                estimate *= areaRatio;
            }
            const std::int16_t distortion = upperBits(estimate);
            const std::uint32_t rawLength = static_cast<std::uint32_t>((n + 7) / 8);
            if (!raw) {
                qv3EncodeBitplane(symbolOut, labelOut, static_cast<std::uint32_t>(n), contexts, codeword);
                // Arithmetic coding wins ties. Once a codeword outgrows the packed symbols, this
                // bit plane and the rest of the plane are stored raw; 20 symbols allow up to 3
                // bytes.
                if (codeword.length() > rawLength) {
                    raw = true;
                } else {
                    auto* bytes = new (std::nothrow) std::uint8_t[codeword.length()];
                    if (bytes == nullptr) {
                        return PYRION_OUT_OF_MEMORY;
                    }
                    std::memcpy(bytes, codeword.bytes.data(), codeword.length());
                    record(p, j).set(bytes, true, codeword.length(), distortion, false);
                    continue;
                }
            }
            auto* bytes = new (std::nothrow) std::uint8_t[rawLength]();
            if (bytes == nullptr) {
                return PYRION_OUT_OF_MEMORY;
            }
            for (std::size_t i = 0; i < n; ++i) {
                // Packs most significant bit first, the order BitReader uses; symbol 9 goes to bit
                // 6 of byte 1.
                bytes[i / 8] |= static_cast<std::uint8_t>(symbolOut[i] << (7 - i % 8));
            }
            record(p, j).set(bytes, true, rawLength, distortion, true);
        }
    }
    return NV_SUCCESS;
}

NVStatus QV3Subblock::decode(std::int32_t* const* rows, std::int32_t stride, std::int32_t offset, bool midpoint) const
{
    if (m_width <= 0 || m_height <= 0) {
        return NV_SUCCESS;
    }
    const std::int32_t sw = m_width + 4;
    std::vector<std::uint32_t> states;
    try {
        states.resize(static_cast<std::size_t>(sw) * static_cast<std::size_t>(m_height + 4));
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    const LabelTables& tables = labelTables();
    const std::uint8_t* significance = tables.significance[significanceVariant(m_band)];
    const bool coded = codedX1 >= codedX0 && codedY1 >= codedY0;

    for (std::uint16_t p = 0; p < m_planeCount; ++p) {
        std::int32_t* base = rows[p] + offset;
        for (std::int32_t y = 0; y < m_height; ++y) {
            std::fill_n(base + static_cast<std::ptrdiff_t>(y) * stride, m_width, 0);
        }
        int firstRecord = 0;
        while (firstRecord < kBitplanes && !record(p, firstRecord).hasData()) {
            ++firstRecord;
        }
        if (firstRecord == kBitplanes || !coded) {
            continue;
        }
        QV3ContextSet contexts;
        contexts.init();
        std::fill(states.begin(), states.end(), 0u);
        int last = firstRecord;
        // A gap ends the plane, since later records depend on the states and contexts the missing
        // one would have left.
        for (int j = firstRecord; j < kBitplanes && record(p, j).hasData(); ++j) {
            const QV3SubblockBitplane& rec = record(p, j);
            const int b = 31 - j;
            const std::uint32_t bitValue = std::uint32_t{1} << b;
            last = j;
            if (rec.isRaw()) {
                BitReader reader(rec.bytes, rec.length);
                for (std::int32_t y = codedY0; y <= codedY1; ++y) {
                    auto* row = reinterpret_cast<std::uint32_t*>(base + static_cast<std::ptrdiff_t>(y) * stride);
                    std::uint32_t* word = states.data() + static_cast<std::size_t>(y + 2) * sw + 2 + codedX0;
                    for (std::int32_t x = codedX0; x <= codedX1; ++x, ++word) {
                        const std::uint32_t s = *word;
                        if ((s & kSignificant) != 0) {
                            if (reader.read() != 0) {
                                row[x] |= bitValue;
                            }
                        } else if (reader.read() != 0) {
                            row[x] |= bitValue;
                            const bool negative = (reader.read() ^ tables.signFlip[(s >> 4) & 0xFF]) != 0;
                            if (negative) {
                                row[x] |= 0x80000000u;
                            }
                            // Raw records need no context labels, so kRefined is not kept and
                            // diagonals are skipped; this relies on encode storing no arithmetic
                            // record after a raw one.
                            becomeSignificant(word, sw, negative, true);
                        }
                    }
                }
                continue;
            }
            QV3MQDecoder decoder(rec.bytes, rec.length);
            for (std::int32_t y = codedY0; y <= codedY1; ++y) {
                auto* row = reinterpret_cast<std::uint32_t*>(base + static_cast<std::ptrdiff_t>(y) * stride);
                std::uint32_t* word = states.data() + static_cast<std::size_t>(y + 2) * sw + 2 + codedX0;
                for (std::int32_t x = codedX0; x <= codedX1; ++x, ++word) {
                    const std::uint32_t s = *word;
                    if ((s & kSignificant) != 0) {
                        const int label = (s & kRefined) != 0 ? 16 : tables.refinement[s & 0xFF];
                        *word = s | kRefined;
                        if (decoder.decode(contexts, label) != 0) {
                            row[x] |= bitValue;
                        }
                    } else if (decoder.decode(contexts, significance[s & 0xFF]) != 0) {
                        row[x] |= bitValue;
                        const std::uint32_t signIndex = (s >> 4) & 0xFF;
                        const bool negative =
                            (decoder.decode(contexts, tables.signLabel[signIndex]) ^ tables.signFlip[signIndex]) != 0;
                        if (negative) {
                            row[x] |= 0x80000000u;
                        }
                        becomeSignificant(word, sw, negative, false);
                    }
                }
            }
        }
        // Sign-magnitude to two's complement, with the midpoint of the
        // interval the undecoded bits leave.
        const std::uint32_t step = last < 31 ? std::uint32_t{1} << (30 - last) : 0;
        for (std::int32_t y = codedY0; y <= codedY1; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(base + static_cast<std::ptrdiff_t>(y) * stride);
            for (std::int32_t x = codedX0; x <= codedX1; ++x) {
                const std::uint32_t value = row[x];
                std::uint32_t magnitude = value & 0x7FFFFFFFu;
                if (magnitude == 0) {
                    row[x] = 0;
                    continue;
                }
                if (midpoint && step != 0) {
                    const bool odd = ((static_cast<std::int64_t>(y) * m_width + x) & 1) != 0;
                    // Half the interval left by the missing bits is step. If record 29 is the
                    // last, step is 2 and magnitude 4 stands for 4 to 7; it becomes 6 at odd
                    // positions and 5 at even ones, so the two roundings of 5.5 alternate along a
                    // row.
                    magnitude += odd ? step : step - 1;
                }
                row[x] = (value & 0x80000000u) != 0 ? 0u - magnitude : magnitude;
            }
        }
    }
    return NV_SUCCESS;
}

void buildDistortionTable(float* table)
{
    table[0] = 1.0f;
    for (int f = 0; f < 128; ++f) {
        // f is the fraction below the leading bit in 128ths. The gain is the squared value minus
        // the squared error left by reconstructing at 1.5: f = 0 gives 1 - 0.25 = 0.75 and f = 64
        // gives 2.25.
        table[1 + f] = static_cast<float>(((f + 128) * (f + 128) - (f - 64) * (f - 64)) / 16384.0);
    }
    for (int r = 0; r < 128; ++r) {
        // r is the refined bit and the six below it, in 64ths. The gain is the squared error
        // around 1 before the bit minus that around the new midpoint after it; r = 0 gives 0.75, r
        // = 64 gives -0.25.
        table[129 + r] = static_cast<float>(((r - 64) * (r - 64) - ((r % 64) - 32) * ((r % 64) - 32)) / 4096.0);
    }
}

float bandWeight(std::uint32_t band)
{
    if (band <= 1) {
        return 1.0f;
    }
    const std::uint32_t g = (band + 3) / 4;
    // Four bands share a group g, whose weight falls by a factor of 4 per group: band 5 has g = 2
    // and 0.25, band 8 divides that by 16 to 1/64.
    const float w = std::ldexp(1.0f, -2 * static_cast<int>(g - 1));
    switch (band % 4) {
    case 1: return w;
    case 0: return w / 16.0f;
    default: return w / 4.0f;
    }
}

} // namespace Norvane
