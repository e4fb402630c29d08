/*
 * Decodes a rectangle of a wavelet-compressed image, at a chosen resolution level, into scene
 * buffers one strip at a time. decodeBegin clips the rectangle and counts the strips, each
 * decodeStrip handles the next one from top to bottom, and decodeEnd drops the state. For a strip,
 * a tree of subband regions is worked out from the root down, its leaves are filled from
 * Huffman-coded blocks, and the inverse wavelet runs back up to the root before colour conversion.
 * Neighbouring strips share leaf rows through previousLeaves_ and half-read blocks through
 * resumeCache_, so the strip order matters. Failures travel as NVUtilException until decodeStrip
 * turns them into a status.
 */
#include "pyrion/qv2/QV2Decoder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVUtilException.h"

// The lifting steps and colour formulas run in single precision in the order
// written; this file is compiled without floating-point contraction so that
// results are the same on every machine.

namespace Norvane {

namespace {

// Lies above 511, the largest entry that can stand for a symbol, so an unused branch cannot be
// mistaken for a node or a symbol.
constexpr std::uint16_t kNoChild = 666;
// kHighGain and kLowGain are reciprocals of each other. The lifting in qv2SynthesizeLine has no
// scaling step, so these factors reach the samples through the node gains and the dequantizer
// step.
constexpr double kHighGain = 0.8698644206960049;
constexpr double kLowGain = 1.1496044397354126;
// kLowGain squared, in single precision: the gain of one low-pass split taken across both columns
// and rows.
constexpr float kLevelGain = 1.3215904f;
// Close to 2 / kLevelGain, so that this base and the level gain multiply to about 2 for each
// level.
constexpr double kStepBase = 1.5133281569763917;

[[noreturn]] void fail(NVStatus status) { throw NVUtilException(status); }

// Half of x rounded up, for negative x too: 7 gives 4, -3 gives -1. Plain integer division would
// round towards zero and give 3 for the first.
std::int64_t ceilHalf(std::int64_t x) { return x >= 0 ? (x + 1) / 2 : -((-x) / 2); }

// Whole-sample symmetric extension of a signal of n samples.
std::int64_t mirror(std::int64_t p, std::int64_t n)
{
    // A single sample would make the period 0 and the modulo below a division by zero.
    if (n <= 1) {
        return 0;
    }
    // With n = 8 the period is 14, so position -3 reads sample 3 and position 9 reads sample 14 -
    // 9 = 5. The end samples are not repeated. As the period is even, a position keeps its parity,
    // which qv2SynthesizeLine relies on to tell low from high samples.
    const std::int64_t period = 2 * (n - 1);
    p = p < 0 ? -p : p;
    p %= period;
    return p >= n ? period - p : p;
}

// Finds which child samples are needed to rebuild parent samples a to b, both inclusive. The
// margins match the reach of qv2SynthesizeLine: even positions from a - 3 to b + 3 and odd ones
// from a - 4 to b + 4. For a = 64, b = 127 in a large band, the low child needs 31 to 65 and the
// high child 30 to 65.
void childRange(std::int64_t a, std::int64_t b, std::int64_t parentSize, bool high, std::int64_t& start,
                std::int64_t& end)
{
    const std::int64_t first = high ? ceilHalf(a - 5) : ceilHalf(a - 3);
    std::int64_t last = (b + 3) / 2;
    start = std::max<std::int64_t>(first, 0);
    // The range spans at least five samples, counted from the start before it was clamped to 0;
    // the band's own size then cuts it.
    last = std::max(last, first + 4);
    // The low child takes the extra sample of an odd size. A parent of size 1 has a high child of
    // size 0, whose end becomes -1, and makeNode refuses such a region.
    const std::int64_t size = high ? parentSize / 2 : (parentSize + 1) / 2;
    end = std::min(last, size - 1);
}

// Builds a node and, recursively, the children needed to rebuild its region. Only the child that
// is low in both directions goes one level deeper; the three detail children are given the last
// level at once, which makes them leaves. Sizes and gain come from the parent, or for a root from
// the image size and level. Throws when a region leaves its band, is empty, or the level exceeds
// the file's.
std::unique_ptr<QV2Subband> makeNode(std::uint32_t width, std::uint32_t height, std::uint32_t levels,
                                     std::int32_t level, const QV2Rect& region, const QV2Subband* parent,
                                     int colKind, int rowKind)
{
    auto node = std::make_unique<QV2Subband>();
    node->level = level;
    node->region = region;
    if (parent) {
        node->gain = static_cast<float>(double(parent->gain) * (colKind ? kHighGain : kLowGain) *
                                        (rowKind ? kHighGain : kLowGain));
        node->bandWidth = colKind ? parent->bandWidth / 2 : (parent->bandWidth + 1) / 2;
        node->bandHeight = rowKind ? parent->bandHeight / 2 : (parent->bandHeight + 1) / 2;
    } else {
        node->gain = 1.0f;
        node->bandWidth = width;
        node->bandHeight = height;
        // A negative level asks for an enlarged image: 100 columns at level -2 give a band of 400.
        // The splits then pass down through level 0 to the file's own levels.
        if (level < 0) {
            if (level < -31) {
                fail(QV2_BAD_REGION);
            }
            node->gain = std::pow(kLevelGain, static_cast<float>(level));
            node->bandWidth = std::int64_t(width) << -level;
            node->bandHeight = std::int64_t(height) << -level;
            // Region coordinates are 32-bit, so a band must not be larger than they can address.
            if (node->bandWidth > INT32_MAX || node->bandHeight > INT32_MAX) {
                fail(QV2_BAD_REGION);
            }
        } else {
            // Gives the root the size and gain it would have after this many low-pass splits: 1001
            // columns at level 2 go to 501, then 251. The gain is multiplied step by step in
            // single precision, which need not round like one call of pow, so the loop affects the
            // exact output.
            for (std::int32_t i = 0; i < level && i < 64; ++i) {
                node->bandWidth = (node->bandWidth + 1) / 2;
                node->bandHeight = (node->bandHeight + 1) / 2;
                node->gain = node->gain * kLevelGain;
            }
        }
    }
    if (region.x0 < 0 || region.y0 < 0 || region.x1 >= node->bandWidth || region.y1 >= node->bandHeight) {
        fail(QV2_BAD_REGION);
    }
    if (level > std::int32_t(levels)) {
        fail(QV2_BAD_LEVEL);
    }
    if (region.isEmpty()) {
        fail(QV2_BAD_REGION);
    }
    if (level < std::int32_t(levels)) {
        for (int rowKind2 = 0; rowKind2 < 2; ++rowKind2) {
            for (int colKind2 = 0; colKind2 < 2; ++colKind2) {
                std::int64_t x0, x1, y0, y1;
                childRange(region.x0, region.x1, node->bandWidth, colKind2 != 0, x0, x1);
                childRange(region.y0, region.y1, node->bandHeight, rowKind2 != 0, y0, y1);
                const QV2Rect childRegion{std::int32_t(x0), std::int32_t(y0), std::int32_t(x1), std::int32_t(y1)};
                // The detail bands are not split again, whatever the depth of this node.
                const std::int32_t childLevel = colKind2 == 0 && rowKind2 == 0 ? level + 1 : std::int32_t(levels);
                node->children[colKind2][rowKind2] =
                    makeNode(width, height, levels, childLevel, childRegion, node.get(), colKind2, rowKind2);
            }
        }
    }
    return node;
}

// Leaves in file subband order: the deepest low-pass band, then the three
// detail bands of each level from coarse to fine.
void numberLeaves(QV2Subband& node, std::uint32_t& next)
{
    if (node.isLeaf()) {
        node.leaf = next++;
        return;
    }
    numberLeaves(*node.children[0][0], next);
    numberLeaves(*node.children[1][0], next);
    numberLeaves(*node.children[0][1], next);
    numberLeaves(*node.children[1][1], next);
}

template <typename Visit>
void forEachLeaf(QV2Subband& node, Visit&& visit)
{
    if (node.isLeaf()) {
        visit(node);
        return;
    }
    forEachLeaf(*node.children[0][0], visit);
    forEachLeaf(*node.children[1][0], visit);
    forEachLeaf(*node.children[0][1], visit);
    forEachLeaf(*node.children[1][1], visit);
}

// The first twelve values are those of the format; the rest are not
// published and stand at 0 (dithered files decode close to, not exactly as,
// their writer intended).
struct DitherTable {
    float values[128][128] = {};
    DitherTable()
    {
        const float row0[] = {-0.164586f, 0.124951f, -0.201814f, 0.185233f,
                              0.038652f,  0.142900f, 0.096097f,  -0.065617f};
        const float row1[] = {0.178876f, 0.144467f, 0.039238f, -0.200255f};
        std::copy(std::begin(row0), std::end(row0), values[0]);
        std::copy(std::begin(row1), std::end(row1), values[1]);
    }
};

const DitherTable& ditherTable()
{
    // Built once, on the first call, and shared from then on.
    static const DitherTable table;
    return table;
}

// The values already hold the rounding half.
template <typename T>
void storeRow(T* out, const float* values, std::uint32_t width, float maximum)
{
    // The cast cuts towards zero, so with the half already added a sample of 127.6 arrives as
    // 128.1 and is stored as 128. Values over the maximum are held there, such as 300 becoming 255
    // in 8 bits.
    for (std::uint32_t x = 0; x < width; ++x) {
        // Written so that a NaN (from a file's NaN step) gives 0.
        out[x] = static_cast<T>(values[x] > 0.0f ? std::min(values[x], maximum) : 0.0f);
    }
}

} // namespace

// Builds a binary tree from the number of codes of each length, 1 to 16 bits, and the symbols in
// code order. In left_ and right_ an entry below 256 is the index of another node, 256 to 511 is a
// symbol plus 256, and kNoChild is a branch not in use. Throws on counts that do not form a prefix
// code.
QV2HuffmanDecoder::QV2HuffmanDecoder(const std::uint8_t counts[16], const std::uint8_t* symbols,
                                     std::uint32_t numSymbols)
{
    std::fill(std::begin(left_), std::end(left_), kNoChild);
    std::fill(std::begin(right_), std::end(right_), kNoChild);
    std::uint32_t total = 0;
    for (int i = 0; i < 16; ++i) {
        total += counts[i];
    }
    // Each code takes one symbol from the list below, so the counts must not ask for more than
    // were supplied.
    if (total > 255 || total > numSymbols) {
        fail(QV2_DECODE_ERROR);
    }
    // Codes are handed out in rising order, with a zero bit appended when the length grows. Two
    // codes of length 2 and one of length 3 become 00, 01 and 100.
    std::uint32_t code = 0;
    std::uint32_t k = 0;
    std::uint16_t nextNode = 1;
    for (std::uint32_t length = 1; length <= 16; ++length) {
        for (std::uint32_t i = 0; i < counts[length - 1]; ++i, ++code) {
            // More codes than the length has room for, such as a third code of one bit.
            if (code >= (1u << length)) {
                fail(QV2_DECODE_ERROR);
            }
            std::uint16_t node = 0;
            // Walks the bits above the lowest one, creating inner nodes on the way; the lowest bit
            // then places the symbol.
            for (std::uint32_t bit = length - 1; bit >= 1; --bit) {
                std::uint16_t& entry = ((code >> bit) & 1) ? right_[node] : left_[node];
                if (entry == kNoChild) {
                    // Node indices must stay below 256, because larger entries mean symbols.
                    if (nextNode > 255) {
                        fail(QV2_DECODE_ERROR);
                    }
                    entry = nextNode++;
                } else if (entry >= 256) {
                    fail(QV2_DECODE_ERROR);
                }
                node = entry;
            }
            std::uint16_t& last = (code & 1) ? right_[node] : left_[node];
            if (last != kNoChild) {
                fail(QV2_DECODE_ERROR);
            }
            last = static_cast<std::uint16_t>(256 + symbols[k++]);
        }
        code <<= 1;
    }
}

// Decodes the part of a block inside clip into out, which holds clip's samples row by row and must
// be zeroed beforehand, as zero runs only move the position. Starts at the block's header, or at a
// resume point from an earlier call. Returns true and fills next if the block reaches past clip to
// the right or below; otherwise returns false and leaves next alone. The object itself does not
// change.
bool QV2HuffmanDecoder::decodeBlock(const std::uint8_t* bytes, std::uint32_t length, std::int32_t* out,
                                    const QV2Rect& block, const QV2Rect& clip, const QV2ResumePoint* resume,
                                    QV2ResumePoint& next) const
{
    std::uint32_t pos = 0;
    std::uint8_t cur = 0;
    std::uint32_t bit = 0;
    std::uint64_t count = 0;
    if (!resume) {
        if (length < 3 || bytes[0] != 0xFF || bytes[1] != 0xA3) {
            fail(QV2_BAD_BLOCK);
        }
        pos = 2;
        cur = bytes[pos++];
        // In the coded data a 0xFF byte is followed by a zero byte that carries no bits. Another
        // value there is a marker, which as the first thing in the block means that no data
        // follows.
        if (cur == 0xFF) {
            if (pos >= length) {
                fail(QV2_DECODE_ERROR);
            }
            if (bytes[pos] != 0) {
                return false; // a block without coefficients
            }
            ++pos;
        }
    } else {
        pos = resume->byteOffset;
        cur = resume->currentByte;
        bit = resume->bitPosition;
        count = resume->count;
        // A bit position of 8 is valid: the current byte is used up and the next one is loaded
        // when a bit is asked for.
        if (pos > length || bit > 8) {
            fail(QV2_INTERNAL_ERROR);
        }
    }
    const auto takeBit = [&]() -> std::uint32_t {
        // Loads bytes on demand and hands out bits from the highest down. The byte after a 0xFF is
        // skipped, so it never reaches the code reader.
        if (bit == 8) {
            if (pos >= length) {
                fail(QV2_DECODE_ERROR);
            }
            cur = bytes[pos++];
            if (cur == 0xFF) {
                if (pos >= length) {
                    fail(QV2_DECODE_ERROR);
                }
                ++pos;
            }
            bit = 0;
        }
        return (cur >> (7 - bit++)) & 1u;
    };
    const auto takeBits = [&](int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = (v << 1) | takeBit();
        }
        return v;
    };
    const std::uint64_t wb = static_cast<std::uint64_t>(block.width());
    const std::uint64_t wc = static_cast<std::uint64_t>(clip.width());
    const std::uint64_t hc = static_cast<std::uint64_t>(clip.height());
    // start and end bound the current clip row as sample indices in the block. In a block 64 wide,
    // a clip 20 wide that begins 10 columns in and 2 rows down has start 138 and end 158; its next
    // row starts at 202.
    std::uint64_t start = wb * std::uint64_t(clip.y0 - block.y0) + std::uint64_t(clip.x0 - block.x0);
    std::uint64_t end = start + wc;
    std::uint64_t row = 0;
    const auto advanceRows = [&]() {
        // A loop and not a single step, since one zero run can cover several rows. Afterwards
        // count is below end, or the clip is finished.
        while (row < hc && count >= end) {
            ++row;
            start += wb;
            end += wb;
        }
    };
    advanceRows();
    while (row < hc) {
        std::uint16_t node = 0;
        std::uint32_t symbol = 0;
        for (;;) {
            const std::uint16_t entry = takeBit() ? right_[node] : left_[node];
            if (entry >= 256) {
                // The bits led to a branch that no code uses.
                if (entry > 511) {
                    fail(QV2_DECODE_ERROR);
                }
                symbol = entry - 256u;
                break;
            }
            node = entry;
        }
        std::int32_t value = 0;
        std::uint64_t run = 0;
        bool isValue = true;
        switch (symbol) {
        case 101: value = static_cast<std::int32_t>(takeBits(8)); break;
        case 102: value = -static_cast<std::int32_t>(takeBits(8)); break;
        case 103: value = static_cast<std::int16_t>(takeBits(16)); break;
        case 104: value = -static_cast<std::int32_t>(static_cast<std::int16_t>(takeBits(16))); break;
        case 105: run = takeBits(8); isValue = false; break;
        case 106: run = takeBits(16); isValue = false; break;
        default:
            // Symbols 0 to 100 are zero runs of that length, 101 to 106 take their value or run
            // from the bits that follow, and 107 to 255 are the values -73 to 75.
            if (symbol <= 100) {
                run = symbol;
                isValue = false;
            } else {
                value = static_cast<std::int32_t>(symbol) - 180;
            }
        }
        if (isValue) {
            // Samples left of the clip, or above it, are decoded and counted but not stored.
            // advanceRows has already kept count below end, so the index stays inside the current
            // row.
            if (count >= start) {
                out[row * wc + (count - start)] = value;
            }
            ++count;
        } else {
            count += run;
        }
        advanceRows();
    }
    if (clip.x1 < block.x1 || clip.y1 < block.y1) {
        // count may already lie beyond the clip if a run crossed its last row. When decoding
        // resumes, the samples that run covered are passed over and stay zero.
        next = {pos, cur, bit, count};
        return true;
    }
    return false;
}

// The table repeats every 128 rows and columns: row 130 reads row 2.
float qv2DitherValue(std::uint32_t row, std::uint32_t col) { return ditherTable().values[row & 127][col & 127]; }

// Turns quantized integers into floats in the same memory. The offsets are symmetric about zero:
// with step 2, a value of 3 gives (3 - 0.44) * 2 + 1 = 6.12 and -3 gives -6.12. Zero stays zero,
// and a step of 0 clears the whole array.
void qv2Dequantize(std::int32_t* data, std::uint32_t count, float step)
{
    float* out = reinterpret_cast<float*>(data);
    static_assert(sizeof(float) == sizeof(std::int32_t));
    for (std::uint32_t i = 0; i < count; ++i) {
        std::int32_t v;
        // Copying the bytes lets the same storage be read as an integer and written as a float
        // without breaking the aliasing rules.
        std::memcpy(&v, data + i, sizeof v);
        float f = 0.0f;
        if (step != 0.0f && v > 0) {
            f = (static_cast<float>(v) - 0.44f) * step + step * 0.5f;
        } else if (step != 0.0f && v < 0) {
            f = (static_cast<float>(v) + 0.44f) * step - step * 0.5f;
        }
        std::memcpy(out + i, &f, sizeof f);
    }
}

// Subtracts a step-sized share of the table from each sample, zeros included. The table is indexed
// by position in the subband, not in the clip, so the pattern does not depend on how the image is
// cut into strips and blocks.
void qv2ApplyDither(float* data, const QV2Rect& clip, float step, std::uint32_t ditherCol, std::uint32_t ditherRow)
{
    if (step == 0.0f) {
        return;
    }
    const DitherTable& table = ditherTable();
    const std::uint32_t wc = static_cast<std::uint32_t>(clip.width());
    for (std::int32_t r = 0; r < clip.height(); ++r) {
        const float* row = table.values[(ditherRow + std::uint32_t(clip.y0) + std::uint32_t(r)) & 127];
        float* out = data + std::size_t(r) * wc;
        for (std::uint32_t c = 0; c < wc; ++c) {
            out[c] = out[c] + (-step) * row[(ditherCol + std::uint32_t(clip.x0) + c) & 127];
        }
    }
}

// Rebuilds samples s to e, inclusive, of one line from its low and high halves by undoing four
// lifting steps. low and high hold just a slice of each half, beginning at lowStart and highStart,
// with stride floats between samples, so the same code serves rows and columns. nL and nH are the
// full sizes of the halves, needed to mirror at the true ends of the line. Throws if a needed
// sample is outside the slices.
void qv2SynthesizeLine(float* out, std::int64_t s, std::int64_t e, const float* low, std::int64_t lowStart,
                       std::int64_t lowCount, const float* high, std::int64_t highStart, std::int64_t highCount,
                       std::int64_t stride, std::int64_t nL, std::int64_t nH)
{
    const std::int64_t n = nL + nH;
    // Four extra positions on each side give the lifting steps their neighbours; position s - 4
    // sits at index 0.
    const std::int64_t base = s - 4;
    const std::int64_t size = e - s + 9;
    // Kept between calls on the same thread, so that a line does not need a new allocation each
    // time.
    thread_local std::vector<float> buffer;
    buffer.assign(static_cast<std::size_t>(size), 0.0f);
    float* x = buffer.data();
    // Even positions hold low-pass samples and are needed from s - 3, odd
    // ones high-pass samples needed from s - 4, each up to the same distance
    // past e.
    for (std::int64_t p = s - 4; p <= e + 4; ++p) {
        const bool even = (p & 1) == 0;
        if (even && (p < s - 3 || p > e + 3)) {
            continue;
        }
        // Mirroring keeps the parity, so an even position still finds a low sample and an odd one
        // a high sample.
        const std::int64_t q = mirror(p, n);
        if (even) {
            const std::int64_t i = q / 2 - lowStart;
            if (i < 0 || i >= lowCount) {
                fail(QV2_SYNTHESIS_INPUT);
            }
            x[p - base] = low[i * stride];
        } else {
            const std::int64_t i = (q - 1) / 2 - highStart;
            if (i < 0 || i >= highCount) {
                fail(QV2_SYNTHESIS_INPUT);
            }
            x[p - base] = high[i * stride];
        }
    }
    // Masking with 1 also gives the right parity for negative positions, which occur when s is
    // near 0.
    const auto firstOfParity = [](std::int64_t from, int parity) { return (from & 1) == parity ? from : from + 1; };
    // Each step changes one parity using neighbours of the other as the step before left them, so
    // the four loops cannot be swapped. Each loop also reaches one position less far out, from s -
    // 3 to s, because its neighbours must be up to date.
    for (std::int64_t p = firstOfParity(s - 3, 0); p <= e + 3; p += 2) {
        float* v = x + (p - base);
        v[0] = v[0] - (v[-1] + v[1]) * 0.44350684f;
    }
    for (std::int64_t p = firstOfParity(s - 2, 1); p <= e + 2; p += 2) {
        float* v = x + (p - base);
        v[0] = v[0] - (v[-1] + v[1]) * 0.8829111f;
    }
    for (std::int64_t p = firstOfParity(s - 1, 0); p <= e + 1; p += 2) {
        float* v = x + (p - base);
        v[0] = (v[-1] + v[1]) * 0.052980117f + v[0];
    }
    // The even samples became final in the step before; this one completes the odd samples.
    for (std::int64_t p = firstOfParity(s, 1); p <= e; p += 2) {
        float* v = x + (p - base);
        v[0] = (v[-1] + v[1]) * 1.5861344f + v[0];
    }
    std::memcpy(out, x + (s - base), static_cast<std::size_t>(e - s + 1) * sizeof(float));
}

// rect is inclusive and in the pixel coordinates of the given level, not of the full-size image.
// Leaves are numbered after the tree is complete, and errors are thrown.
std::unique_ptr<QV2Subband> qv2CreateSubbandTree(std::uint32_t width, std::uint32_t height,
                                                 std::uint32_t levels, const QV2Rect& rect, std::int32_t level)
{
    auto root = makeNode(width, height, levels, level, rect, nullptr, 0, 0);
    std::uint32_t next = 0;
    numberLeaves(*root, next);
    return root;
}

// Keeps the address of the caller's database pointer, not the pointer itself, so each call looks
// up the current database and checks it for null.
QV2Decoder::QV2Decoder(QV2DBInfo* const* database, NVIInterruptDelegate* interrupt)
    : database_(database), interrupt_(interrupt)
{
}

QV2Decoder::~QV2Decoder() = default;

NVStatus QV2Decoder::initialize()
{
    reset();
    return NV_SUCCESS;
}

// Kept rows and resume points fit one rectangle and level, so they must go before another decode
// starts.
void QV2Decoder::reset()
{
    previousLeaves_.clear();
    resumeCache_.clear();
    open_ = false;
}

// Clips the rectangle to the image at this level and counts the strips, without reading image
// data. A level beyond 31 either way, or a rectangle outside the image, still succeeds and leaves
// no strips. A level deeper than the file has is only refused when a strip is decoded.
NVStatus QV2Decoder::decodeBegin(const QV2Rect& rect, std::int32_t level, std::uint32_t stripHeight)
{
    if (open_) {
        reset();
    }
    if (!*database_ || stripHeight == 0) {
        return QV2_INTERNAL_ERROR;
    }
    const QV2DBInfo& db = **database_;
    requested_ = rect;
    level_ = level;
    stripHeight_ = stripHeight;
    stripCounter_ = 0;
    numStrips_ = 0;
    open_ = true;
    if (level < -31 || level > 31) {
        area_ = QV2Rect{};
        return NV_SUCCESS;
    }
    const auto last = [&](std::int64_t size) {
        // Last valid index at the level. For 1001 columns at level 2, 1000 >> 2 = 250, which
        // agrees with the 251 columns makeNode computes.
        return level >= 0 ? (size - 1) >> level : (size << -level) - 1;
    };
    const std::int64_t lastCol = last(db.getWidth());
    const std::int64_t lastRow = last(db.getHeight());
    area_ = QV2Rect{};
    const std::int64_t x0 = std::max<std::int64_t>(rect.x0, 0), x1 = std::min<std::int64_t>(rect.x1, lastCol);
    const std::int64_t y0 = std::max<std::int64_t>(rect.y0, 0), y1 = std::min<std::int64_t>(rect.y1, lastRow);
    if (x1 >= x0 && y1 >= y0) {
        area_ = {std::int32_t(x0), std::int32_t(y0), std::int32_t(x1), std::int32_t(y1)};
        // Rounds up: rows 0 to 99 with strips of 32 give (99 + 32 - 0) / 32 = 4 strips.
        numStrips_ = static_cast<std::uint32_t>((y1 + stripHeight - y0) / stripHeight);
    }
    return NV_SUCCESS;
}

QV2Rect QV2Decoder::stripRect(std::uint32_t k) const
{
    if (area_.isEmpty() || k >= numStrips_) {
        return {};
    }
    const std::int64_t y0 = std::int64_t(area_.y0) + std::int64_t(k) * stripHeight_;
    // The last strip may be shorter: for 100 rows and a height of 32, strip 3 covers rows 96 to
    // 99.
    const std::int64_t y1 = std::min<std::int64_t>(area_.y1, y0 + stripHeight_ - 1);
    return {area_.x0, std::int32_t(y0), area_.x1, std::int32_t(y1)};
}

// Decodes the next strip and moves on only if that succeeds, so a call after a failure tries the
// same strip again. Once the strips are used up, calls succeed without touching the buffer.
// Exceptions are turned into a status here and do not reach the caller.
NVStatus QV2Decoder::decodeStrip(NVISceneBuffer& buffer)
{
    if (!open_ || !*database_) {
        return QV2_INTERNAL_ERROR;
    }
    const QV2Rect strip = stripRect(stripCounter_);
    if (strip.isEmpty()) {
        ++stripCounter_;
        return NV_SUCCESS;
    }
    QV2DBInfo& db = **database_;
    if (const NVStatus s = db.openStream()) {
        return s;
    }
    NVStatus status = NV_SUCCESS;
    try {
        decodeStripRegion(strip, buffer);
    } catch (const NVUtilException& e) {
        status = e.status;
    } catch (const std::bad_alloc&) {
        status = QV2_NO_MEMORY;
    } catch (...) {
        status = QV2_UNKNOWN_EXCEPTION;
    }
    // The stream is closed after a failed decode as well, and the decode's own error is the one
    // reported.
    const NVStatus closed = db.closeStream();
    if (status != NV_SUCCESS) {
        // The rows kept for the next strip no longer follow on.
        previousLeaves_.clear();
        resumeCache_.clear();
        return status;
    }
    if (closed != NV_SUCCESS) {
        return closed;
    }
    ++stripCounter_;
    return NV_SUCCESS;
}

NVStatus QV2Decoder::decodeEnd()
{
    reset();
    return NV_SUCCESS;
}

// Leaves the decode through an exception when the delegate asks to stop; without a delegate it
// does nothing.
void QV2Decoder::checkInterrupt()
{
    if (interrupt_ && interrupt_->checkInterrupt() != NV_SUCCESS) {
        fail(QV2_INTERRUPT);
    }
}

void QV2Decoder::decodeStripRegion(const QV2Rect& strip, NVISceneBuffer& buffer)
{
    const QV2DBInfo& db = **database_;
    const NVIDataType type = buffer.getPixelProps().getDataType();
    if (type != NVI_UINT8 && type != NVI_UINT16 && type != NVI_FLOAT32) {
        fail(NVI_UNSUPPORTED_DATA_TYPE);
    }
    // The four-band conversion in writeOutput measures colours from the top of the sample range,
    // and for float output that top is FLT_MAX.
    if (db.getNumBands() == 4 && type == NVI_FLOAT32) {
        fail(QV2_BAD_COLOR_CONVERSION);
    }
    if (buffer.getNumBands() < db.getNumBands() || buffer.getNumCols() < std::uint32_t(strip.width()) ||
        buffer.getNumRows() < std::uint32_t(strip.height())) {
        fail(QV2_INTERNAL_ERROR);
    }
    auto root = qv2CreateSubbandTree(db.getWidth(), db.getHeight(), db.getNumLevels(), strip, level_);
    // The next strip's leaf regions say which decoded rows to keep.
    std::map<std::uint32_t, QV2Rect> nextRegions;
    const QV2Rect nextStrip = stripRect(stripCounter_ + 1);
    if (!nextStrip.isEmpty()) {
        auto next = qv2CreateSubbandTree(db.getWidth(), db.getHeight(), db.getNumLevels(), nextStrip, level_);
        forEachLeaf(*next, [&](QV2Subband& leaf) { nextRegions[leaf.leaf] = leaf.region; });
    }
    std::map<std::uint32_t, LeafRows> kept;
    forEachLeaf(*root, [&](QV2Subband& leaf) {
        fillLeaf(leaf);
        const auto it = nextRegions.find(leaf.leaf);
        if (it == nextRegions.end() || leaf.planes.empty()) {
            return;
        }
        const QV2Rect& region = leaf.region;
        const QV2Rect common = region.intersect(it->second);
        // Kept rows are copied as one contiguous run, which works only if both regions cover the
        // same columns.
        if (common.isEmpty() || common.x0 != region.x0 || common.x1 != region.x1) {
            return;
        }
        LeafRows rows;
        rows.region = common;
        const std::size_t w = std::size_t(region.width());
        const std::size_t from = std::size_t(common.y0 - region.y0) * w;
        const std::size_t to = from + std::size_t(common.height()) * w;
        // Copied now because synthesize frees the leaves as it goes. With strips of 64 rows, a low
        // child directly under a root covers rows 0 to 33, then 31 to 65, so rows 31 to 33 are
        // kept.
        for (const auto& plane : leaf.planes) {
            rows.planes.emplace_back(plane.begin() + std::ptrdiff_t(from), plane.begin() + std::ptrdiff_t(to));
        }
        kept[leaf.leaf] = std::move(rows);
    });
    // Replaced only after the last leaf is filled, since fillLeaf still reads the rows kept by the
    // strip before.
    previousLeaves_ = std::move(kept);
    // When the requested level is the file's deepest, the root is itself leaf 0 and needs no
    // synthesis.
    if (!root->isLeaf()) {
        synthesize(*root);
    }
    writeOutput(buffer, *root);
}

// Fills a leaf with dequantized samples, taking rows kept from the previous strip where it can and
// decoding the rest. Samples that neither source supplies stay zero.
void QV2Decoder::fillLeaf(QV2Subband& leaf)
{
    const QV2DBInfo& db = **database_;
    const std::size_t w = std::size_t(leaf.region.width());
    const std::size_t h = std::size_t(leaf.region.height());
    leaf.planes.assign(db.getNumBands(), std::vector<float>(w * h, 0.0f));
    // The file numbers its subbands 0 to 3 * levels. An enlarged image has finer leaves beyond
    // that: with 2 levels, a root at level -1 adds leaves 7 to 9. These stay zero.
    if (leaf.leaf >= 3 * db.getNumLevels() + 1 || !db.getSubband(leaf.leaf)) {
        return;
    }
    QV2Rect rows = leaf.region;
    const auto previous = previousLeaves_.find(leaf.leaf);
    if (previous != previousLeaves_.end()) {
        const LeafRows& kept = previous->second;
        if (kept.region.x0 == leaf.region.x0 && kept.region.x1 == leaf.region.x1 &&
            kept.region.y0 >= leaf.region.y0 && kept.region.y0 <= leaf.region.y1) {
            const std::int32_t copyEnd = std::min(kept.region.y1, leaf.region.y1);
            const std::size_t offset = std::size_t(kept.region.y0 - leaf.region.y0) * w;
            const std::size_t count = std::size_t(copyEnd - kept.region.y0 + 1) * w;
            for (std::size_t b = 0; b < leaf.planes.size(); ++b) {
                std::copy_n(kept.planes[b].begin(), count, leaf.planes[b].begin() + std::ptrdiff_t(offset));
            }
            // Decoding may start below the kept rows only if they begin at the leaf's first row.
            // Otherwise there is a gap above them, and the whole leaf is decoded.
            if (kept.region.y0 == leaf.region.y0) {
                rows.y0 = copyEnd + 1;
            }
        }
    }
    if (rows.y0 == leaf.region.y0) {
        // Decoding from the leaf's first row again: resume points of this
        // leaf may lie past it.
        for (auto it = resumeCache_.begin(); it != resumeCache_.end();) {
            it = std::get<2>(it->first) == leaf.leaf ? resumeCache_.erase(it) : std::next(it);
        }
    }
    if (!rows.isEmpty()) {
        decodeLeafRows(leaf, rows);
    }
}

// Decodes the given rows of a leaf from the tiles they touch: each block is Huffman-decoded,
// dequantized, dithered where it applies, and copied to its place in the leaf's planes. Blocks
// that go on below these rows leave a resume point for the next strip.
void QV2Decoder::decodeLeafRows(QV2Subband& leaf, const QV2Rect& rows)
{
    QV2DBInfo& db = **database_;
    QV2SubbandInfo& subband = *db.getSubband(leaf.leaf);
    // Together with the root's gain this cancels to about 2 per level: at level 2 it is 2.290, the
    // gain 1.747, and the product 4. Level 2 uses a plain product, whose last bit need not match
    // that of pow.
    const double c = level_ == 2 ? kStepBase * kStepBase : std::pow(kStepBase, double(level_));
    const float cs = static_cast<float>(c);
    QV2TileIterator tiles(subband);
    if (const NVStatus s = tiles.start(rows)) {
        fail(s);
    }
    std::vector<std::int32_t> ints;
    for (QV2TileBands* tile = tiles.current(); tile; tile = tiles.current()) {
        for (std::uint32_t b = 0; b < tile->bands.size() && b < leaf.planes.size(); ++b) {
            const QV2Band* band = tile->bands[b].get();
            // A band without coded blocks leaves the zeros already in the plane.
            if (!band || band->blockOffsets.empty()) {
                continue;
            }
            const QV2HuffmanDecoder huffman(band->counts, band->symbols.data(),
                                            static_cast<std::uint32_t>(band->symbols.size()));
            const float step = band->quantStep * ((1.0f / cs) / leaf.gain);
            const std::int64_t bw = band->blockWidth;
            const std::int64_t bh = band->blockHeight;
            const QV2Rect& t = tile->rect;
            const QV2Rect want = t.intersect(rows);
            if (want.isEmpty()) {
                continue;
            }
            const std::int64_t bx0 = (want.x0 - t.x0) / bw, bx1 = (want.x1 - t.x0) / bw;
            const std::int64_t by0 = (want.y0 - t.y0) / bh, by1 = (want.y1 - t.y0) / bh;
            for (std::int64_t by = by0; by <= by1; ++by) {
                for (std::int64_t bx = bx0; bx <= bx1; ++bx) {
                    // Blocks are numbered row by row within the tile.
                    const std::uint32_t j = static_cast<std::uint32_t>(by * band->blocksAcross + bx);
                    const std::int64_t x0 = t.x0 + bx * bw, y0 = t.y0 + by * bh;
                    // Blocks at the right and bottom edges are cut to the tile. decodeBlock counts
                    // coefficients by the width of this rectangle, so the cut width is the one
                    // that must be passed.
                    const QV2Rect block{std::int32_t(x0), std::int32_t(y0),
                                        std::int32_t(std::min<std::int64_t>(t.x1, x0 + bw - 1)),
                                        std::int32_t(std::min<std::int64_t>(t.y1, y0 + bh - 1))};
                    const QV2Rect clip = block.intersect(rows);
                    if (clip.isEmpty()) {
                        continue;
                    }
                    const std::uint8_t* data = nullptr;
                    std::uint32_t length = 0;
                    if (const NVStatus s = band->readBlock(j, data, length)) {
                        fail(s);
                    }
                    const std::size_t samples = std::size_t(clip.width()) * std::size_t(clip.height());
                    // decodeBlock writes no zeros for runs, so values from the previous block must
                    // be cleared.
                    ints.assign(samples, 0);
                    checkInterrupt();
                    // fillLeaf picks out a leaf's entries by the third element, so the order of
                    // this key matters.
                    const ResumeKey key{b, tile->tile, leaf.leaf, j};
                    const auto found = resumeCache_.find(key);
                    QV2ResumePoint next;
                    const bool more = huffman.decodeBlock(data, length + 2, ints.data(), block, clip,
                                                          found != resumeCache_.end() ? &found->second : nullptr,
                                                          next);
                    if (more) {
                        // Stored for the strip below. When the block is finished, its entry is
                        // dropped instead, so that a later read starts at the header.
                        resumeCache_[key] = next;
                    } else if (found != resumeCache_.end()) {
                        resumeCache_.erase(found);
                    }
                    checkInterrupt();
                    qv2Dequantize(ints.data(), static_cast<std::uint32_t>(samples), step);
                    float* values = reinterpret_cast<float*>(ints.data());
                    // Only the first band is dithered.
                    if (b == 0 && db.getDither()) {
                        qv2ApplyDither(values, clip, step, subband.getDitherCol(), subband.getDitherRow());
                    }
                    std::vector<float>& plane = leaf.planes[b];
                    const std::size_t lw = std::size_t(leaf.region.width());
                    for (std::int32_t r = 0; r < clip.height(); ++r) {
                        const std::size_t at = std::size_t(clip.y0 - leaf.region.y0 + r) * lw +
                                               std::size_t(clip.x0 - leaf.region.x0);
                        std::memcpy(plane.data() + at, values + std::size_t(r) * std::size_t(clip.width()),
                                    std::size_t(clip.width()) * sizeof(float));
                    }
                }
            }
        }
        if (const NVStatus s = tiles.step()) {
            fail(s);
        }
    }
}

// Rebuilds a node's planes from its four children, deepest nodes first. Columns are combined
// first, giving a low and a high half for each row, and then the rows. The children are indexed by
// column kind and then row kind, so hl is high across columns and low across rows.
void QV2Decoder::synthesize(QV2Subband& node)
{
    for (int rowKind = 0; rowKind < 2; ++rowKind) {
        for (int colKind = 0; colKind < 2; ++colKind) {
            QV2Subband& child = *node.children[colKind][rowKind];
            if (!child.isLeaf()) {
                synthesize(child);
            }
        }
    }
    const QV2Subband& ll = *node.children[0][0];
    const QV2Subband& hl = *node.children[1][0];
    const QV2Subband& lh = *node.children[0][1];
    const QV2Subband& hh = *node.children[1][1];
    // The column pass walks both children with one stride and one column count, so each pair must
    // cover the same columns.
    if (ll.region.x0 != lh.region.x0 || ll.region.x1 != lh.region.x1) {
        fail(QV2_SHAPE_MISMATCH);
    }
    if (hl.region.x0 != hh.region.x0 || hl.region.x1 != hh.region.x1) {
        fail(8026);
    }
    const std::size_t bands = ll.planes.size();
    if (lh.planes.size() != bands || hl.planes.size() != bands || hh.planes.size() != bands) {
        fail(QV2_TREE_SHAPE);
    }
    const std::int64_t nh = node.region.height();
    const std::int64_t nw = node.region.width();
    const std::int64_t lowCols = ll.region.width();
    const std::int64_t highCols = hl.region.width();
    std::vector<std::vector<float>> planes(bands);
    // Both hold their columns one after another, each nh samples long. The row pass therefore
    // starts at offset r and steps by nh to read row r.
    std::vector<float> a(std::size_t(lowCols * nh));
    std::vector<float> b(std::size_t(highCols * nh));
    for (std::size_t band = 0; band < bands; ++band) {
        for (std::int64_t c = 0; c < lowCols; ++c) {
            qv2SynthesizeLine(a.data() + c * nh, node.region.y0, node.region.y1, ll.planes[band].data() + c,
                              ll.region.y0, ll.region.height(), lh.planes[band].data() + c, lh.region.y0,
                              lh.region.height(), lowCols, ll.bandHeight, lh.bandHeight);
            checkInterrupt();
        }
        for (std::int64_t c = 0; c < highCols; ++c) {
            qv2SynthesizeLine(b.data() + c * nh, node.region.y0, node.region.y1, hl.planes[band].data() + c,
                              hl.region.y0, hl.region.height(), hh.planes[band].data() + c, hh.region.y0,
                              hh.region.height(), highCols, hl.bandHeight, hh.bandHeight);
            checkInterrupt();
        }
        std::vector<float>& plane = planes[band];
        plane.resize(std::size_t(nw * nh));
        for (std::int64_t r = 0; r < nh; ++r) {
            qv2SynthesizeLine(plane.data() + r * nw, node.region.x0, node.region.x1, a.data() + r, ll.region.x0,
                              lowCols, b.data() + r, hl.region.x0, highCols, nh, ll.bandWidth, hl.bandWidth);
        }
    }
    node.planes = std::move(planes);
    // The children are no longer needed, and freeing them here limits how much of the tree is in
    // memory at once.
    for (auto& column : node.children) {
        for (auto& child : column) {
            child.reset();
        }
    }
}

// Converts the root's planes to output samples and writes them from the buffer's first row,
// whichever strip this is. One band is copied as it is, three are turned from a luminance and two
// colour-difference planes into RGB, and with four the RGB is turned on into CMYK. Each sample
// gets the rounding half here, which storeRow expects.
void QV2Decoder::writeOutput(NVISceneBuffer& buffer, const QV2Subband& root) const
{
    const NVIDataType type = buffer.getPixelProps().getDataType();
    const float maximum = type == NVI_UINT8 ? 255.0f : type == NVI_UINT16 ? 65535.0f : FLT_MAX;
    const std::uint32_t width = static_cast<std::uint32_t>(root.region.width());
    const std::uint32_t height = static_cast<std::uint32_t>(root.region.height());
    const std::size_t bands = root.planes.size();
    // Buffer rows can be wider than the strip, so stepping to the next row uses the buffer's full
    // column count.
    const std::size_t stride = buffer.getTotalNumCols();
    const std::size_t sampleSize = type == NVI_UINT8 ? 1 : type == NVI_UINT16 ? 2 : 4;
    std::vector<float> rgb[4];
    for (auto& row : rgb) {
        row.resize(width);
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::size_t at = std::size_t(y) * width;
        const float* rows[4] = {};
        if (bands == 1) {
            const float* v = root.planes[0].data() + at;
            for (std::uint32_t x = 0; x < width; ++x) {
                rgb[0][x] = v[x] + 0.5f;
            }
            rows[0] = rgb[0].data();
        } else {
            const float* yp = root.planes[0].data() + at;
            const float* ip = root.planes[1].data() + at;
            const float* qp = root.planes[2].data() + at;
            for (std::uint32_t x = 0; x < width; ++x) {
                const float Y = yp[x], I = ip[x], Q = qp[x];
                rgb[0][x] = (I * 0.94521606f + Y) + Q * 0.63271606f;
                rgb[1][x] = (Y - I * 0.28935185f) - Q * 0.60185188f;
                rgb[2][x] = (Y - I * 1.0995370f) + Q * 1.7129630f;
            }
            if (bands == 4) {
                const float* kp = root.planes[3].data() + at;
                const float twice = 2.0f * maximum;
                for (std::uint32_t x = 0; x < width; ++x) {
                    // Inks are twice the distance from full brightness, held between 0 and twice
                    // the maximum.
                    const float c = std::min(std::max(2.0f * (maximum - rgb[0][x]), 0.0f), twice);
                    const float m = std::min(std::max(2.0f * (maximum - rgb[1][x]), 0.0f), twice);
                    const float ye = std::min(std::max(2.0f * (maximum - rgb[2][x]), 0.0f), twice);
                    const float u = std::min(std::min(c, m), ye);
                    // The fourth plane says how much of the part common to the three inks stays in
                    // them; the rest moves to black. With inks 100, 80 and 60 and a plane value of
                    // 20, k = 60 - 20 = 40, and the inks become 60, 40 and 20.
                    const float k = u - std::min(u, std::max(kp[x], 0.0f));
                    rgb[0][x] = (c + 0.5f) - k;
                    rgb[1][x] = (m + 0.5f) - k;
                    rgb[2][x] = (ye + 0.5f) - k;
                    rgb[3][x] = k + 0.5f;
                }
            } else {
                for (std::size_t b = 0; b < 3; ++b) {
                    for (std::uint32_t x = 0; x < width; ++x) {
                        rgb[b][x] = rgb[b][x] + 0.5f;
                    }
                }
            }
            for (std::size_t b = 0; b < bands; ++b) {
                rows[b] = rgb[b].data();
            }
        }
        for (std::size_t b = 0; b < bands; ++b) {
            auto* out = static_cast<std::uint8_t*>(buffer.getBandData(static_cast<std::uint16_t>(b))) +
                        std::size_t(y) * stride * sampleSize;
            if (type == NVI_UINT8) {
                storeRow(out, rows[b], width, maximum);
            } else if (type == NVI_UINT16) {
                storeRow(reinterpret_cast<std::uint16_t*>(out), rows[b], width, maximum);
            } else {
                storeRow(reinterpret_cast<float*>(out), rows[b], width, maximum);
            }
        }
    }
}

} // namespace Norvane
