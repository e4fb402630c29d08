/*
 * Turns one compressed code block into sample words, bit plane by bit plane, and also fetches the
 * codec's own samples for comparison. referenceDecode builds a Decoder for the block and calls
 * run, which decodes the coding passes in order and then packs 64-bit working values into 32-bit
 * words. The passes share per-sample significance, sign and visited state, so their order matters.
 * Bits come from a ReferenceMq or from a raw bit reader, both restarted at every codeword segment,
 * while the adaptive context states live in Decoder and survive a restart unless the block's modes
 * ask for a reset.
 */
#include "ReferenceBlockDecoder.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "orr/codestream/packets/orr_code_block.h"
#include "orr/coding/ord_block_decoder.h"
#include "orr/subband/ord_decoder_plan.h"

namespace codec_test {

// A row's position is the state index that nmps and nlps refer to. State 46 leads back to itself
// on both paths, so a context placed there does not adapt. The header's extern declaration gives
// this const array external linkage, so the include above must stay.
const QeRow kQeTable[47] = {
    {0x5601, 1, 1, 1},    {0x3401, 2, 6, 0},    {0x1801, 3, 9, 0},    {0x0AC1, 4, 12, 0},   {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0},  {0x5601, 7, 6, 1},    {0x5401, 8, 14, 0},   {0x4801, 9, 14, 0},   {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0},  {0x2401, 12, 18, 0},  {0x1C01, 13, 20, 0},  {0x1601, 29, 21, 0},  {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0},  {0x5101, 17, 15, 0},  {0x4801, 18, 16, 0},  {0x3801, 19, 17, 0},  {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0},  {0x2801, 22, 19, 0},  {0x2401, 23, 20, 0},  {0x2201, 24, 21, 0},  {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0},  {0x1601, 27, 24, 0},  {0x1401, 28, 25, 0},  {0x1201, 29, 26, 0},  {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0},  {0x09C1, 32, 29, 0},  {0x08A1, 33, 30, 0},  {0x0521, 34, 31, 0},  {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0},  {0x0221, 37, 34, 0},  {0x0141, 38, 35, 0},  {0x0111, 39, 36, 0},  {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0},  {0x0025, 42, 39, 0},  {0x0015, 43, 40, 0},  {0x0009, 44, 41, 0},  {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0},  {0x5601, 46, 46, 0}};

namespace {

// Significance labels by (h, v, d) for LL/LH, with h and v exchanged for HL.
int labelLowHigh(int h, int v, int d)
{
    // Horizontal neighbours dominate: v matters only when h is below 2, and d only when v adds
    // nothing. For example h=1, v=0, d=3 gives 6, and h=0, v=0, d=3 gives 2.
    if (h == 2) return 8;
    if (h == 1) return v >= 1 ? 7 : d >= 1 ? 6 : 5;
    if (v == 2) return 4;
    if (v == 1) return 3;
    return d >= 2 ? 2 : d;
}

// Here the diagonal count decides first and hv, the sum of horizontal and vertical neighbours (0
// to 4), only refines the choice: d=1 with hv=3 gives 5.
int labelDiagonal(int hv, int d)
{
    if (d >= 3) return 8;
    if (d == 2) return hv >= 1 ? 7 : 6;
    if (d == 1) return hv >= 2 ? 5 : hv == 1 ? 4 : 3;
    return hv >= 2 ? 2 : hv;
}

// Context labels: 0-8 significance, 9-13 sign, 14-16 refinement, 17 run
// length, 18 uniform.
enum { kRun = 17, kUniform = 18, kNumLabels = 19 };

// Holds the state of one block for one decode. It keeps a reference to the block, which must
// outlive it, and relies on freshly zeroed arrays, so run is meant to be called once per object.
class Decoder {
public:
    explicit Decoder(const ReferenceBlock& b)
        : b_(b), w_(b.columns + 2), h_(b.rows + 2), sig_(w_ * h_), neg_(w_ * h_), visited_(w_ * h_),
          sigPlane_(w_ * h_), value_(static_cast<std::size_t>(b.rows) * b.columns)
    {
    }

    std::vector<std::int32_t> run()
    {
        // If decodePasses returns early, value_ is still all zero and the result is a block of
        // zero words.
        decodePasses();
        // Up to 30 planes the top one is at bit 30 already; a deeper block's
        // first coded plane is at bit 62.
        const int shift = b_.magnitude_planes > 30 ? 32 + b_.missing_msbs : 0;
        std::vector<std::int32_t> words;
        for (std::uint64_t v : value_) {
            // The mask drops the sign in bit 63 before the shift. With 2 missing planes the shift
            // is 34, which takes a plane at bit 62 to bit 28. A shift of 64 or more is undefined
            // in C++, hence the explicit zero.
            const std::uint64_t m = shift >= 64 ? 0 : (v & (~std::uint64_t{0} >> 1)) >> shift;
            const std::uint32_t magnitude = m & 0x7FFFFFFFu;
            // The sign moves from bit 63 to bit 31. A magnitude that was shifted out entirely
            // gives plain 0, not a zero with the sign bit set.
            words.push_back(static_cast<std::int32_t>(magnitude == 0 ? 0 : (v >> 63 << 31) | magnitude));
        }
        return words;
    }

    void decodePasses()
    {
        int planes = b_.magnitude_planes - b_.missing_msbs;
        const int first = b_.magnitude_planes > 30 ? 62 : 30 - b_.missing_msbs;
        // Stops at plane 1, because each plane p also needs bit p - 1 for its half step. The top
        // plane has one pass and each lower one three: first = 30 allows 88 passes, the last being
        // the cleanup of plane 1.
        int total = std::min(b_.passes, 3 * first - 2);
        if (planes <= 0 || total < 1 || b_.missing_msbs < 0)
            return;
        // Two mode bits pick the first pass that may be raw: 10, 7, 4 or 1. All of these are
        // significance passes, so raw coding starts at the beginning of a plane.
        int bypassFrom = 10 - 3 * (((b_.modes >> 6) & 1) + 2 * ((b_.modes >> 7) & 1));
        std::size_t offset = 0;
        int p = first;
        for (int z = 0; z < total; ++z) {
            // The top plane has only a cleanup pass, so pass 0 is kind 2 and passes 1, 2, 3 are
            // kinds 0, 1, 2. The plane therefore moves down at each significance pass.
            int kind = z == 0 ? 2 : (z - 1) % 3; // 0 significance, 1 refinement, 2 cleanup
            if (kind == 0)
                --p;
            bool raw = (b_.modes & 1) && z >= bypassFrom && kind != 2;
            if (z == 0 || terminatedAfter(z - 1, bypassFrom)) {
                // A new codeword segment: its passes run to the next
                // termination (or the last pass decoded).
                int last = z;
                while (last + 1 < total && !terminatedAfter(last, bypassFrom))
                    ++last;
                // A segment's length is the sum over its passes, so pass_lengths needs an entry
                // for each decoded pass and bytes must hold at least their total.
                std::size_t length = 0;
                for (int i = z; i <= last; ++i)
                    length += static_cast<std::size_t>(b_.pass_lengths[i]);
                std::vector<std::uint8_t> segment(b_.bytes.begin() + offset, b_.bytes.begin() + offset + length);
                offset += length;
                segment_ = segment;
                rawPos_ = 0;
                rawBits_ = 0;
                rawByte_ = 0;
                // A raw segment leaves mq_ as it was. The next cleanup pass gets a new decoder,
                // because terminatedAfter ends the segment after every raw refinement pass.
                if (!raw)
                    mq_ = std::make_unique<ReferenceMq>(segment);
            }
            // Contexts are reset per block or per pass, not per segment, so statistics carry over
            // into a new segment unless mode bit 2 is set.
            if (z == 0 || (b_.modes & 2))
                resetContexts();
            if (kind == 0)
                significancePass(p, raw);
            else if (kind == 1)
                refinementPass(p, raw);
            else
                cleanupPass(p);
            // With this mode four more symbols follow each cleanup pass. Their values are ignored,
            // but decoding them is needed to keep the arithmetic decoder and the uniform context
            // in step for the passes after.
            if (kind == 2 && (b_.modes & 32))
                for (int i = 0; i < 4; ++i)
                    decode(kUniform);
        }
    }

private:
    // Tells whether the codeword segment ends after pass z. In bypass mode with bypassFrom = 10
    // the segments are passes 0-9, 10-11 (raw), 12 (cleanup), 13-14, 15 and so on.
    bool terminatedAfter(int z, int bypassFrom) const
    {
        if (b_.modes & 4)
            return true;
        if (!(b_.modes & 1))
            return false;
        int kind = z == 0 ? 2 : (z - 1) % 3;
        if (z < bypassFrom - 1)
            return false;
        if (z == bypassFrom - 1)
            return true;
        return kind != 0; // after each raw pair and each cleanup
    }

    // All contexts start in state 0 with MPS 0 except three: the label for no significant
    // neighbours, the run-length label and the uniform label.
    void resetContexts()
    {
        for (int i = 0; i < kNumLabels; ++i) {
            index_[i] = 0;
            mps_[i] = 0;
        }
        index_[0] = 4;
        index_[kRun] = 3;
        index_[kUniform] = 46;
    }

    int decode(int label) { return mq_->decode(index_[label], mps_[label]); }

    // Reads bits from the top of each byte down. After 0xFF, a byte below 0x90 carries only seven
    // bits, its top bit being stuffing. Otherwise the position stays put and the 0xFF is served
    // again, so an exhausted segment yields ones without end.
    int rawBit()
    {
        if (rawBits_ == 0) {
            auto at = [this](std::size_t i) -> int { return i < segment_.size() ? segment_[i] : 0xFF; };
            if (rawByte_ == 0xFF) {
                if (at(rawPos_) < 0x90) {
                    rawByte_ = at(rawPos_++);
                    rawBits_ = 7;
                } else {
                    rawBits_ = 8;
                }
            } else {
                rawByte_ = at(rawPos_++);
                rawBits_ = 8;
            }
        }
        --rawBits_;
        return (rawByte_ >> rawBits_) & 1;
    }

    // The arrays have a one-sample border on every side, so r and c may be -1 or one past the end.
    // Border samples stay insignificant, which spares the neighbour tests any bounds checks.
    std::size_t at(int r, int c) const { return static_cast<std::size_t>(r + 1) * w_ + (c + 1); }

    // A neighbour in a later stripe counts as insignificant in causal mode.
    bool sigSeen(int r, int c, int fromRow) const
    {
        // Only the last row of a stripe is affected: row 3 looking at row 4 gets false, while row
        // 4 looking back at row 3 still sees its state.
        if ((b_.modes & 8) && r / 4 > fromRow / 4 && r >= 0)
            return false;
        return sig_[at(r, c)];
    }

    void neighbours(int r, int c, int& h, int& v, int& d) const
    {
        h = sigSeen(r, c - 1, r) + sigSeen(r, c + 1, r);
        v = sigSeen(r - 1, c, r) + sigSeen(r + 1, c, r);
        d = sigSeen(r - 1, c - 1, r) + sigSeen(r - 1, c + 1, r) + sigSeen(r + 1, c - 1, r) + sigSeen(r + 1, c + 1, r);
    }

    int sigLabel(int r, int c) const
    {
        int h, v, d;
        neighbours(r, c, h, v, d);
        return referenceSignificanceLabel(b_.band, h, v, d);
    }

    // Goes through sigSeen so that causal mode hides a later stripe from sign contexts as well as
    // from significance contexts.
    int contribution(int r, int c, int fromRow) const
    {
        if (!sigSeen(r, c, fromRow))
            return 0;
        return neg_[at(r, c)] ? -1 : 1;
    }

    void decodeSign(int r, int c, int p)
    {
        // Two neighbours of equal sign count as one and opposite signs cancel, which leaves -1, 0
        // or 1 per direction.
        int hc = std::clamp(contribution(r, c - 1, r) + contribution(r, c + 1, r), -1, 1);
        int vc = std::clamp(contribution(r - 1, c, r) + contribution(r + 1, c, r), -1, 1);
        static const int label[3][3] = {{13, 12, 11}, {10, 9, 10}, {11, 12, 13}}; // [H+1][V+1]
        static const int flip[3][3] = {{1, 1, 1}, {1, 0, 0}, {0, 0, 0}};
        // Opposite neighbourhoods share a label and differ in the flip, so the decoded symbol says
        // whether the prediction held. With only a negative left neighbour, hc=-1 and vc=0 give
        // label 12 and flip 1, so a decoded 0 means negative.
        int bit = decode(label[hc + 1][vc + 1]) ^ flip[hc + 1][vc + 1];
        becomeSignificant(r, c, bit, p);
    }

    void becomeSignificant(int r, int c, int negative, int p)
    {
        sig_[at(r, c)] = 1;
        neg_[at(r, c)] = static_cast<std::uint8_t>(negative);
        sigPlane_[at(r, c)] = p;
        // Setting bits p and p - 1 places the magnitude at the middle of its interval; at p=5 that
        // is 32 + 16 = 48. This needs p to be at least 1.
        value_[static_cast<std::size_t>(r) * b_.columns + c] =
            (static_cast<std::uint64_t>(negative) << 63) | (std::uint64_t{3} << (p - 1));
    }

    // Visits stripes of four rows from the top, columns left to right, and rows downwards within a
    // column. The passes depend on this order because a sample's context includes what was decoded
    // just before it.
    template <typename F> void scan(F&& f)
    {
        for (int top = 0; top < b_.rows; top += 4)
            for (int c = 0; c < b_.columns; ++c)
                for (int r = top; r < std::min(top + 4, b_.rows); ++r)
                    f(r, c);
    }

    void significancePass(int p, bool raw)
    {
        scan([&](int r, int c) {
            if (sig_[at(r, c)])
                return;
            int label = sigLabel(r, c);
            if (label == 0)
                return;
            // Marked even if the sample turns out to be zero, so that the cleanup pass of this
            // plane does not decode it a second time.
            visited_[at(r, c)] = 1;
            if (raw) {
                // In raw mode the sign follows directly as a plain bit, with no context and no
                // flip.
                if (rawBit())
                    becomeSignificant(r, c, rawBit(), p);
            } else if (decode(label)) {
                decodeSign(r, c, p);
            }
        });
    }

    void refinementPass(int p, bool raw)
    {
        scan([&](int r, int c) {
            // Samples that became significant in this plane's significance pass already have bit p
            // and are left out.
            if (!sig_[at(r, c)] || sigPlane_[at(r, c)] <= p)
                return;
            int bit;
            if (raw) {
                bit = rawBit();
            } else {
                int label;
                // More than one plane since becoming significant means the sample has been refined
                // before. Only the first refinement looks at the neighbours.
                if (sigPlane_[at(r, c)] > p + 1) {
                    label = 16;
                } else {
                    int h, v, d;
                    neighbours(r, c, h, v, d);
                    label = h + v + d == 0 ? 14 : 15;
                }
                bit = decode(label);
            }
            auto& word = value_[static_cast<std::size_t>(r) * b_.columns + c];
            // Bit p is already set as the previous half step, so only a 0 has to change it. A
            // value of 48 refined at p=4 becomes 40 for bit 0 and 56 for bit 1.
            if (!bit)
                word &= ~(std::uint64_t{1} << p);
            word |= std::uint64_t{1} << (p - 1);
        });
    }

    void cleanupPass(int p)
    {
        for (int top = 0; top < b_.rows; top += 4) {
            for (int c = 0; c < b_.columns; ++c) {
                int r = top;
                // Run mode needs a full column of four samples, all insignificant, unvisited and
                // without significant neighbours. A shorter last stripe is decoded sample by
                // sample.
                if (top + 4 <= b_.rows) {
                    bool runMode = true;
                    for (int i = top; i < top + 4 && runMode; ++i)
                        runMode = !sig_[at(i, c)] && !visited_[at(i, c)] && sigLabel(i, c) == 0;
                    if (runMode) {
                        // A 0 settles all four samples as still insignificant with one symbol.
                        if (!decode(kRun))
                            continue;
                        // Two bits, high one first, give the row of the first significant sample.
                        // Its significance is implied, so only the sign is decoded. Bits 1 and 0
                        // mean row top + 2, and the loop below then resumes at top + 3.
                        int first = decode(kUniform) << 1;
                        first |= decode(kUniform);
                        decodeSign(top + first, c, p);
                        r = top + first + 1;
                    }
                }
                for (; r < std::min(top + 4, b_.rows); ++r) {
                    if (sig_[at(r, c)] || visited_[at(r, c)])
                        continue;
                    if (decode(sigLabel(r, c)))
                        decodeSign(r, c, p);
                }
            }
        }
        // The marks hold for one plane only and must be gone before the next significance pass.
        std::fill(visited_.begin(), visited_.end(), 0);
    }

    const ReferenceBlock& b_;
    // Must be declared before the vectors: members are initialised in declaration order and the
    // array sizes are computed from these two.
    int w_, h_;
    std::vector<std::uint8_t> sig_, neg_, visited_;
    // Plane at which each sample became significant; meaningful only where sig_ is set.
    std::vector<int> sigPlane_;
    // Sign in bit 63 and magnitude below it. Unlike the state arrays it has no border, so it is
    // indexed by r * columns + c rather than through at().
    std::vector<std::uint64_t> value_;
    int index_[kNumLabels] = {};
    int mps_[kNumLabels] = {};
    std::unique_ptr<ReferenceMq> mq_;
    std::vector<std::uint8_t> segment_;
    std::size_t rawPos_ = 0;
    int rawBits_ = 0;
    int rawByte_ = 0;
};

} // namespace

ReferenceMq::ReferenceMq(std::vector<std::uint8_t> segment) : data_(std::move(segment))
{
    c_ = static_cast<std::uint32_t>(byteAt(0)) << 16;
    // byteIn sets ct_ to 8 or 7, so after the seven shifts below 1 or 0 bits remain before the
    // next byte is fetched.
    byteIn();
    c_ <<= 7;
    ct_ -= 7;
    a_ = 0x8000;
}

void ReferenceMq::byteIn()
{
    // After 0xFF, a byte above 0x8F is a marker: bp_ stays and ones are fed in. A smaller byte
    // holds a stuffed bit, so it is added one place higher and lasts for seven shifts. Since
    // byteAt gives 0xFF past the end, a finished segment settles in the marker case.
    if (byteAt(bp_) == 0xFF) {
        if (byteAt(bp_ + 1) > 0x8F) {
            c_ += 0xFF00;
            ct_ = 8;
        } else {
            ++bp_;
            c_ += static_cast<std::uint32_t>(byteAt(bp_)) << 9;
            ct_ = 7;
        }
    } else {
        ++bp_;
        c_ += static_cast<std::uint32_t>(byteAt(bp_)) << 8;
        ct_ = 8;
    }
}

void ReferenceMq::renormalise()
{
    // Callers arrive with a_ below 0x8000, so at least one shift is always due. The refill comes
    // before the shift so that new bits are in place when they are needed.
    do {
        if (ct_ == 0)
            byteIn();
        a_ <<= 1;
        c_ <<= 1;
        --ct_;
    } while ((a_ & 0x8000) == 0);
}

int ReferenceMq::decode(int& index, int& mps)
{
    const QeRow& s = kQeTable[index];
    std::uint32_t qe = s.qe;
    int d;
    a_ -= qe;
    if ((c_ >> 16) < qe) {
        // The less probable symbol normally owns the interval of size qe, but the roles swap when
        // the rest is smaller. From a_ = 0x8000 in state 0, a_ drops to 0x29FF, below 0x5601, so
        // this branch returns the MPS.
        if (a_ < qe) {
            d = mps;
            index = s.nmps;
        } else {
            d = 1 - mps;
            if (s.swap)
                mps = 1 - mps;
            index = s.nlps;
        }
        a_ = qe;
        renormalise();
    } else {
        c_ -= qe << 16;
        // While a_ stays at or above 0x8000 the symbol is the MPS and the state is unchanged.
        // Contexts adapt only when renormalisation takes place.
        if ((a_ & 0x8000) == 0) {
            if (a_ < qe) {
                d = 1 - mps;
                if (s.swap)
                    mps = 1 - mps;
                index = s.nlps;
            } else {
                d = mps;
                index = s.nmps;
            }
            renormalise();
        } else {
            d = mps;
        }
    }
    return d;
}

int referenceSignificanceLabel(int band, int h, int v, int d)
{
    switch (band) {
    // Band 1 swaps the horizontal and vertical counts so that it can share the table of bands 0
    // and 2.
    case 1: return labelLowHigh(v, h, d);
    case 3: return labelDiagonal(h + v, d);
    default: return labelLowHigh(h, v, d);
    }
}

std::vector<std::int32_t> referenceDecode(const ReferenceBlock& block)
{
    return Decoder(block).run();
}

std::vector<std::int32_t> decodedWords(orr_code_block& record)
{
    // Rows are rounded up to whole stripes of four, so 5 rows are narrowed as 8. The copy below
    // takes only the real rows, which lie first in the buffer.
    const int count = 4 * ((record.size.y + 3) / 4) * record.size.x;
    if (record.K_max_prime > ORD_NARROW_PLANES)
        ord_narrow_wide_samples(record.sample_buffer, count, record.K_max_prime, record.K_max_prime,
                                record.missing_msbs);
    return std::vector<std::int32_t>(record.sample_buffer,
                                     record.sample_buffer + static_cast<std::size_t>(record.size.y) * record.size.x);
}

} // namespace codec_test
