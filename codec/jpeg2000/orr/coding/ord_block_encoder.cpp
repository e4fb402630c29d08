/*
 * Codes one block of sign-magnitude samples into MQ or raw coding passes, and records for each
 * pass its byte length and a rate-distortion slope. The encode method checks the block, sizes its
 * buffers, works out how many passes it can carry and describes the work in an encode_job. From
 * that, encode_passes runs cleanup, significance and refinement passes plane by plane; they share
 * the context words, the adaptive contexts and one encoder. Lengths are estimates while a codeword
 * segment is open and become final when it is terminated. Slopes are computed last, from the final
 * lengths and the distortion gains, which come from tables that must be filled before any block is
 * coded.
 */
#include "orr/coding/ord_block_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <new>

#include "orr/codestream/packets/orr_code_block.h"
#include "orr/coding/ord_context_luts.h"
#include "orr/coding/ord_context_words.h"
#include "orr/coding/ord_mq_encoder.h"
#include "orr/ord_startup.h"

// Squared-error reductions in units of a squared plane step, scaled so that 65536 is one. The
// significance tables are indexed by the five bits below the new 1, the refinement tables by the
// refined bit followed by the five bits below it.
std::int32_t ord_sig_distortion_lossy[32];
std::int32_t ord_sig_distortion_lossless[32];
std::int32_t ord_ref_distortion_lossy[64];
std::int32_t ord_ref_distortion_lossless[64];

// Before a sample becomes significant the decoder holds 0, so its error is v squared. For i = 0, v
// is 1.015625: the lossless entry is 67600 and the lossy one 53952, the difference being the error
// left after reconstruction.
void ord_init_significance_distortion_tables()
{
    for (int i = 0; i < 32; ++i) {
        // A magnitude in [1, 2) plane steps: the new 1 and the next five bits.
        double v = (i + 32.5) / 32.0;
        // The remaining error assumes a decoder that places the value at 1.5 three times out of
        // four and at 1.375 otherwise.
        double remaining = 0.75 * (v - 1.5) * (v - 1.5) + 0.25 * (v - 1.375) * (v - 1.375);
        ord_sig_distortion_lossy[i] = static_cast<std::int32_t>(std::floor((v * v - remaining) * 65536.0 + 0.5));
        ord_sig_distortion_lossless[i] = static_cast<std::int32_t>(std::floor(v * v * 65536.0 + 0.5));
    }
}

// Entries can be negative, because a refinement may move the reconstruction away from the true
// value. For i = 32 the sample sits at 1.015625, almost on the old mid-point 1.0, and the lossy
// entry is -12480. Callers must therefore not assume that a pass has a positive gain.
void ord_init_refinement_distortion_tables()
{
    for (int i = 0; i < 64; ++i) {
        // The refined bit and the five below it, against the mid-point of
        // the interval known before the refinement.
        double a = (i + 0.5) / 32.0;
        double before = 0.75 * (a - 1.0) * (a - 1.0) + 0.25 * (a - 0.75) * (a - 0.75);
        // Takes the value relative to the half interval that the refined bit selects, whose
        // mid-point is 0.5 in either case.
        double a2 = i < 32 ? a : a - 1.0;
        double after = 0.75 * (a2 - 0.5) * (a2 - 0.5) + 0.25 * (a2 - 0.375) * (a2 - 0.375);
        ord_ref_distortion_lossy[i] = static_cast<std::int32_t>(std::floor((before - after) * 65536.0 + 0.5));
        // With no planes left below, the refined value is exact and the whole earlier error is
        // removed.
        ord_ref_distortion_lossless[i] = static_cast<std::int32_t>(std::floor(before * 65536.0 + 0.5));
    }
}

namespace {

using namespace ord_context_words;

// Planes 30 down to 0 give one cleanup pass and then 30 planes of three passes: 1 + 3 * 30 = 91.
// The fixed arrays below rely on this limit.
constexpr int max_passes = 91;

void reset_contexts(ord_mq_enc_context* ctx)
{
    for (int i = 0; i < num_contexts; ++i)
        ctx[i] = ord_mq_make_enc_context(0, 0);
    // Context 0 and the run context start in more skewed states than the rest, as JPEG 2000
    // prescribes; a decoder must start from the same states.
    ctx[0] = ord_mq_make_enc_context(4, 0);
    ctx[ctx_run] = ord_mq_make_enc_context(3, 0);
}

// Samples and context words are laid out differently: a stripe advances 4 * columns samples but
// only one stride of words, since one word holds the state of four rows in a column.
struct block_layout {
    std::uint32_t* words;         // column 0 of stripe 0
    const std::int32_t* samples;  // row 0, column 0
    int stripes;
    int columns;
    int stride;
    bool causal;
    // Maps a row's neighbourhood bits to its significance context; the table depends on the
    // block's orientation.
    const std::uint8_t* sig_lut;
};

// The tables of the bit-plane being coded.
struct distortion_tables {
    const std::int32_t* sig;
    const std::int32_t* ref;
};

// Strips the sign so that plane p is simply bit p, with 30 the highest.
inline std::uint32_t magnitude(std::int32_t sample) { return static_cast<std::uint32_t>(sample) & 0x7FFFFFFFu; }
inline std::uint32_t sign(std::int32_t sample) { return static_cast<std::uint32_t>(sample) >> 31; }

// The bits of m from position p - 5 up (bits below position 0 read as 0).
inline std::uint32_t bits_below(std::uint32_t m, int p) { return p >= 5 ? m >> (p - 5) : m << (5 - p); }

// The low bit of the table entry is the predicted sign and the rest selects the context, so what
// gets coded is whether the prediction failed. The passes call this before make_significant, while
// the neighbourhood is still the one a decoder has at this point.
inline void code_sign(ord_mq_encoder& enc, ord_mq_enc_context* ctx, std::uint32_t* wp, int r, std::uint32_t s)
{
    int entry = ord_sign_context_lut[sign_index(wp, r)];
    enc.encode(static_cast<int>(s) ^ (entry & 1), ctx[ctx_sign + (entry >> 1)]);
}

// Codes whatever the other two passes left over in plane p and returns the summed table gains. It
// also prepares the state bits for the next plane.
std::int64_t cleanup_pass(const block_layout& b, ord_mq_encoder& enc, ord_mq_enc_context* ctx, int p,
                          const distortion_tables& t)
{
    std::int64_t gain = 0;
    for (int k = 0; k < b.stripes; ++k) {
        std::uint32_t* wp = b.words + k * b.stride;
        const std::int32_t* sp = b.samples + 4 * k * b.columns;
        for (int c = 0; c < b.columns; ++c, ++wp, ++sp) {
            int first_row = 0;
            if (*wp == 0) {
                // Run mode: a zero word has all four rows inside the block.
                int r = 0;
                while (r < 4 && !((magnitude(sp[r * b.columns]) >> p) & 1))
                    ++r;
                // One symbol says whether any of the four rows becomes significant. If none does,
                // the word stays zero and needs no end-of-plane update.
                enc.encode(r < 4, ctx[ctx_run]);
                if (r == 4)
                    continue;
                // Sends the position of the first 1 as two bits, so r = 2 is sent as 1, 0. That
                // sample's significance is now implied and only its sign follows; the rows above
                // it are known to be 0, so normal coding resumes at r + 1.
                enc.encode_run(r);
                std::int32_t v = sp[r * b.columns];
                code_sign(enc, ctx, wp, r, sign(v));
                make_significant(wp, r, sign(v), b.stride, b.causal);
                // bits_below moves bit p to position 5, and the mask drops it to leave the five
                // bits under it as the index.
                gain += t.sig[bits_below(magnitude(v), p) & 31];
                first_row = r + 1;
            }
            for (int r = first_row; r < 4; ++r) {
                // Reloaded for every row, because make_significant changes the neighbourhood of
                // the rows below in this same word.
                std::uint32_t w = *wp;
                // For a sample that is not yet significant, the sign bit marks a row outside the
                // block. The test comes before the sample is read, so rows past the bottom edge
                // are never fetched.
                if (w & (sig_bit(r) | visited_bit(r) | sign_or_outside_bit(r)))
                    continue;
                std::int32_t v = sp[r * b.columns];
                int bit = (magnitude(v) >> p) & 1;
                enc.encode(bit, ctx[b.sig_lut[(w >> (3 * r)) & neighbourhood]]);
                if (!bit)
                    continue;
                code_sign(enc, ctx, wp, r, sign(v));
                make_significant(wp, r, sign(v), b.stride, b.causal);
                gain += t.sig[bits_below(magnitude(v), p) & 31];
            }
            // Marks every significant sample for refinement and clears the visited bits. Doing
            // this only here keeps a sample that became significant in this plane out of
            // refinement until the next one.
            std::uint32_t w = *wp;
            *wp = (w | ((w & all_sig) << 15)) & ~all_visited;
        }
    }
    return gain;
}

// Codes the insignificant samples that have at least one significant neighbour. Samples found here
// influence later ones in the same scan.
std::int64_t significance_pass(const block_layout& b, ord_mq_encoder& enc, ord_mq_enc_context* ctx, int p,
                               const distortion_tables& t)
{
    const bool raw = !enc.is_mq();
    std::int64_t gain = 0;
    for (int k = 0; k < b.stripes; ++k) {
        std::uint32_t* wp = b.words + k * b.stride;
        const std::int32_t* sp = b.samples + 4 * k * b.columns;
        for (int c = 0; c < b.columns; ++c, ++wp, ++sp) {
            if (*wp == 0)
                continue;
            for (int r = 0; r < 4; ++r) {
                std::uint32_t w = *wp;
                std::uint32_t nb = (w >> (3 * r)) & neighbourhood;
                // The visited bit set after this test is kept even when the coded bit is 0;
                // without it the cleanup pass would code the sample a second time.
                if (nb == 0 || (w & (sig_bit(r) | sign_or_outside_bit(r))))
                    continue;
                *wp = w | visited_bit(r);
                std::int32_t v = sp[r * b.columns];
                int bit = (magnitude(v) >> p) & 1;
                if (raw)
                    enc.raw_encode(bit);
                else
                    enc.encode(bit, ctx[b.sig_lut[nb]]);
                if (!bit)
                    continue;
                // Raw segments carry the sign bit itself, with neither prediction nor context.
                if (raw)
                    enc.raw_encode(static_cast<int>(sign(v)));
                else
                    code_sign(enc, ctx, wp, r, sign(v));
                make_significant(wp, r, sign(v), b.stride, b.causal);
                gain += t.sig[bits_below(magnitude(v), p) & 31];
            }
        }
    }
    return gain;
}

// Refines samples that were significant before this plane began. Context words are only read, so
// the scan order does not affect the contexts chosen.
std::int64_t refinement_pass(const block_layout& b, ord_mq_encoder& enc, ord_mq_enc_context* ctx, int p,
                             const distortion_tables& t)
{
    const bool raw = !enc.is_mq();
    std::int64_t gain = 0;
    for (int k = 0; k < b.stripes; ++k) {
        const std::uint32_t* wp = b.words + k * b.stride;
        const std::int32_t* sp = b.samples + 4 * k * b.columns;
        for (int c = 0; c < b.columns; ++c, ++wp, ++sp) {
            std::uint32_t w = *wp;
            if ((w & all_refine) == 0)
                continue;
            for (int r = 0; r < 4; ++r) {
                if (!(w & refine_bit(r)))
                    continue;
                // A sample with its refine bit set has its top bit above plane p, so m >> p is at
                // least 2. Values 2 and 3 mean a first refinement; 5, for example, means a later
                // one.
                std::uint32_t m = magnitude(sp[r * b.columns]);
                int bit = (m >> p) & 1;
                if (raw) {
                    enc.raw_encode(bit);
                } else {
                    // Significant two or more planes up: a later refinement.
                    int label = (m >> p) > 3 ? ctx_refine_later
                                : ((w >> (3 * r)) & neighbourhood) ? ctx_refine_first_nb
                                                                    : ctx_refine_first;
                    enc.encode(bit, ctx[label]);
                }
                // Six bits are kept, since the refined bit itself is part of the index.
                gain += t.ref[bits_below(m, p) & 63];
            }
        }
    }
    return gain;
}

// The 16-bit log-slope of a distortion-length slope (2^64 maps to 65536).
std::uint16_t log_slope(double slope)
{
    // Each doubling of the slope adds 256. A slope of 2^10 gives 65536 + 256 * (10 - 64) = 51712.
    double ratio = std::min(slope / 18446744073709551616.0, 1.0);
    if (!(ratio > 0.0))
        return 2;
    double v = std::floor(std::log(ratio) * 256.0 / std::log(2.0) + 65536.0);
    // Starting at 2 keeps 0 free for passes off the hull and 1 for a last pass that is kept
    // despite having no slope. An infinite slope ends up at 65535.
    return static_cast<std::uint16_t>(std::max(2.0, std::min(65535.0, v)));
}

// Slopes from the convex hull of (cumulative length, cumulative distortion
// reduction): a pass off the hull or without gain gets 0.
void compute_slopes(int passes, const std::int64_t* lengths, const double* gains, std::uint16_t* slopes)
{
    std::array<int, max_passes> hull;
    std::array<double, max_passes> hull_slope;
    std::array<double, max_passes> total;
    int h = 0;
    double sum = 0.0;
    for (int z = 0; z < passes; ++z) {
        sum += gains[z];
        total[z] = sum;
        slopes[z] = 0;
    }
    // The hull is a stack with strictly falling slopes. With cumulative lengths 10, 20, 30 and
    // gains 40, 5, 25, pass 1 enters at 0.5; pass 2 reaches 2.5 against it, removes it and enters
    // at 30 / 20 = 1.5 against pass 0. The slopes are then 4, 0 and 1.5.
    for (int z = 0; z < passes; ++z) {
        for (;;) {
            double base_gain = h > 0 ? total[hull[h - 1]] : 0.0;
            std::int64_t base_length = h > 0 ? lengths[hull[h - 1]] : 0;
            double dd = total[z] - base_gain;
            std::int64_t dl = lengths[z] - base_length;
            if (dd <= 0.0)
                break;
            // Gain that costs no bytes counts as infinitely steep and so displaces its
            // predecessor.
            double s = dl > 0 ? dd / static_cast<double>(dl) : std::numeric_limits<double>::infinity();
            if (h > 0 && s >= hull_slope[h - 1]) {
                --h; // the predecessor is not on the hull after all
                continue;
            }
            hull[h] = z;
            hull_slope[h] = s;
            ++h;
            break;
        }
    }
    for (int i = 0; i < h; ++i)
        slopes[hull[i]] = log_slope(hull_slope[i]);
}

// Whether coding should stop after pass z: the recent passes' slopes have
// fallen, and keep falling, below the early-termination slope.
bool terminate_early(int z, double limit, const std::int64_t* lengths, const double* gains)
{
    int counted = 0;
    double last = 0.0;
    int d = z;
    for (;; --d) {
        // Finds the lowest average slope over windows of one to seven passes ending at d. Windows
        // without bytes count as infinite, so if no window has any bytes the answer is not to
        // stop.
        double lowest = std::numeric_limits<double>::infinity();
        double lowest_gain = 0.0;
        std::int64_t lowest_length = 0;
        double gain = 0.0;
        for (int j = 1; j <= 7 && d - j + 1 >= 0; ++j) {
            gain += gains[d - j + 1];
            std::int64_t length = lengths[d] - (d - j >= 0 ? lengths[d - j] : 0);
            double s = length > 0 ? gain / static_cast<double>(length) : std::numeric_limits<double>::infinity();
            if (s < lowest) {
                lowest = s;
                lowest_gain = gain;
                lowest_length = length;
            }
        }
        // The bar rises threefold for every three passes back, that is per plane: limit for the
        // last three passes, 3 * limit for the three before them.
        double threshold = limit * std::pow(3.0, (z - d) / 3);
        if (lowest > threshold)
            return false;
        if (lowest_gain > 0.0 && lowest_length > 0 && (counted == 0 || lowest > last)) {
            ++counted;
            last = lowest;
        }
        if (counted == 3 || d == 0)
            break;
    }
    // Needs two or more rising slopes going back and a span of at least four passes, so coding
    // cannot stop before pass index 3.
    return counted >= 2 && z - d > 2;
}

struct encode_job {
    orr_code_block* block;
    block_layout layout;
    int rows;
    int passes;        // passes to code
    int segment_plan;  // the block's largest number of passes
    bool reversible;
    double weight;
    double early_slope; // 0 = none
};

// Makes room for one more pass after `used` bytes, moving the live encoders
// with the buffer.
void make_room(orr_code_block* block, std::int64_t used, std::int64_t need, ord_mq_encoder* encoders,
               int count, ord_mq_encoder& current, bool current_live, std::uint8_t*& next_segment)
{
    // Growth is the shortfall rounded up to 8192. With capacity 8192, 6000 used and 4096 needed,
    // 1904 bytes are lacking and the capacity becomes 16384.
    std::int64_t capacity = block->byte_capacity;
    if (capacity - used >= need)
        return;
    std::int64_t grown = capacity + (need - (capacity - used) + 8191) / 8192 * 8192;
    if (grown > std::numeric_limits<int>::max() - 1)
        throw std::bad_alloc();
    std::uint8_t* old = block->byte_buffer;
    block->reserve_byte_buffer(static_cast<int>(grown), true);
    // The snapshots of the open segment, the live encoder and next_segment all refer to positions
    // in the buffer, so each is shifted by the same distance. An encoder that is not live is
    // skipped because it is started afresh from next_segment.
    std::ptrdiff_t delta = block->byte_buffer - old;
    for (int i = 0; i < count; ++i)
        encoders[i].rebase(delta);
    if (current_live)
        current.rebase(delta);
    next_segment += delta;
}

// Codes the passes once; returns the number of passes kept.
int encode_passes(const encode_job& job)
{
    orr_code_block* block = job.block;
    const block_layout& b = job.layout;
    const int modes = block->modes;
    // Rebuilds the context words on every call, which is what allows timed repetitions to code the
    // same block again.
    ord_context_words::prepare(block->context_buffer, b.words, job.rows, b.columns, b.stripes, b.stride);

    const bool erterm = modes & orr_code_block::ERTERM;
    const bool segmark = modes & orr_code_block::SEGMARK;
    int bypass_start = 0;
    if (modes & orr_code_block::BYPASS) {
        // The modes give a start at pass 10, 7, 4 or 1. It never reaches 0, so a positive value
        // also serves as the flag that bypass is on.
        bypass_start = 10;
        if (modes & orr_code_block::BYPASS_E1)
            bypass_start -= 3;
        if (modes & orr_code_block::BYPASS_E2)
            bypass_start -= 6;
    }
    // Worst case of one pass: three MQ symbols a sample, each renormalising
    // at most 15 bits, plus stuffing and termination.
    const std::int64_t samples = 4 * static_cast<std::int64_t>(b.stripes) * b.columns;
    // Three symbols of 15 bits are under 6 bytes a sample, and 7 leaves a margin. A 64 by 64 block
    // asks for 28736 bytes per pass.
    const std::int64_t need = std::max<std::int64_t>(4096, samples * 7 + 64);

    // Encoder states saved after each pass that does not end its segment; truncation lengths are
    // worked out from them once the segment is closed.
    std::array<ord_mq_encoder, max_passes> at_pass_end;
    std::array<std::int64_t, max_passes> lengths{};
    std::array<double, max_passes> gains{};
    ord_mq_enc_context ctx[num_contexts];
    ord_mq_encoder enc;
    bool live = false;
    std::uint8_t* next_segment = block->byte_buffer;
    int segment_start = 0;
    int segment_left = 0;
    int p = 30 - block->missing_msbs;
    double unit = job.weight * std::ldexp(1.0, -32) * std::pow(0.25, block->missing_msbs);
    // The block's K_max_prime planes start at bit 30, so with 8 of them the lowest is bit 23.
    const int last_plane = 31 - block->K_max_prime;
    int passes = job.passes;
    for (int z = 0; z < passes; ++z) {
        const int type = (z + 2) % 3; // 0 significance, 1 refinement, 2 cleanup
        if (type == 0) {
            // Each plane after the first opens with a significance pass. Halving the step quarters
            // the squared error that one table unit stands for.
            --p;
            unit *= 0.25;
        }
        {
            // Room is secured before every pass, because the pass loops make no capacity check of
            // their own.
            std::uint8_t* at = live ? enc.segment() + enc.bytes_so_far() : next_segment;
            make_room(block, at - block->byte_buffer + 1, need, at_pass_end.data() + segment_start,
                      z - segment_start, enc, live, next_segment);
        }
        if (segment_left == 0) {
            // Chooses how many passes share a segment. With bypass from pass 10, passes 0 to 9
            // form one MQ segment, 10 and 11 a raw one, 12 an MQ one, 13 and 14 a raw one, and so
            // on. RESTART cuts each to a single pass but leaves the MQ or raw choice alone.
            std::int64_t n = job.segment_plan;
            bool mq = true;
            if (bypass_start > 0) {
                if (z < bypass_start)
                    n = bypass_start - z;
                else if (type == 2)
                    n = 1;
                else {
                    n = 2;
                    mq = false;
                }
            }
            if (modes & orr_code_block::RESTART)
                n = 1;
            segment_start = z;
            // Clipping to the passes left guarantees that the last pass closes its segment.
            segment_left = static_cast<int>(std::min<std::int64_t>(n, passes - z));
            enc.start(next_segment, mq);
            live = true;
        }
        if (z == 0 || (modes & orr_code_block::RESET))
            reset_contexts(ctx);

        // In the lowest plane of a reversible block nothing remains uncoded, so the tables without
        // leftover error apply.
        const bool lossless_plane = job.reversible && p == last_plane;
        distortion_tables t{lossless_plane ? ord_sig_distortion_lossless : ord_sig_distortion_lossy,
                            lossless_plane ? ord_ref_distortion_lossless : ord_ref_distortion_lossy};
        std::int64_t gain;
        if (type == 2)
            gain = cleanup_pass(b, enc, ctx, p, t);
        else if (type == 0)
            gain = significance_pass(b, enc, ctx, p, t);
        else
            gain = refinement_pass(b, enc, ctx, p, t);
        if (type == 2 && segmark) {
            enc.encode_run(2); // 1, 0
            enc.encode_run(2); // 1, 0
        }
        gains[z] = static_cast<double>(gain) * unit;
        const std::int64_t base = next_segment - block->byte_buffer;
        // Provisional and cumulative from the start of the buffer; early termination works with
        // this estimate.
        lengths[z] = base + enc.bytes_so_far();

        bool stop = false;
        if (job.early_slope > 0.0 && z + 1 < passes && terminate_early(z, job.early_slope, lengths.data(), gains.data())) {
            stop = true;
            passes = z + 1;
        }
        if (--segment_left > 0 && !stop) {
            // The state must be copied now, before the next pass moves the encoder on.
            at_pass_end[z] = enc;
            continue;
        }
        enc.terminate(erterm);
        live = false;
        std::int64_t previous = segment_start > 0 ? lengths[segment_start - 1] : 0;
        // Now that the segment's bytes are final, each earlier pass gets the length
        // find_truncation reports for it. Taking the maximum with the previous length keeps the
        // cumulative lengths from ever decreasing.
        for (int i = segment_start; i < z; ++i) {
            lengths[i] = std::max(previous, base + at_pass_end[i].find_truncation(enc.length()));
            previous = lengths[i];
        }
        lengths[z] = std::max(previous, base + enc.length());
        // The next segment follows directly on the last byte kept.
        next_segment = block->byte_buffer + lengths[z];
        segment_left = 0;
    }

    std::int64_t previous = 0;
    for (int z = 0; z < passes; ++z) {
        block->pass_lengths[z] = static_cast<std::int32_t>(lengths[z] - previous);
        previous = lengths[z];
    }
    if (job.weight > 0.0)
        compute_slopes(passes, lengths.data(), gains.data(), block->pass_slopes);
    else
        std::fill(block->pass_slopes, block->pass_slopes + passes, 0);
    // A reversible block coded to its last plane keeps its last pass.
    if (job.reversible && passes == job.passes && passes > 0 && block->pass_slopes[passes - 1] == 0)
        block->pass_slopes[passes - 1] = 1;
    return passes;
}

} // namespace

ord_block_encoder::ord_block_encoder()
{
    ord_initialise_codec();
}

std::unique_ptr<orr_block_encoder_base> ord_block_encoder::create()
{
    return std::make_unique<ord_block_encoder>();
}

void ord_block_encoder::encode(orr_code_block* block, bool reversible, double weight, int slope_threshold)
{
    // Cleared first, so that every early return leaves a block with no passes.
    block->num_passes = 0;
    const int rows = block->size.y;
    const int columns = block->size.x;
    if (rows <= 0 || columns <= 0)
        return;
    const int stripes = (rows + 3) / 4;
    // The extra words form a border around the block: the layout starts one stride and one word
    // into the buffer, and context_need allows for a stripe above and one below.
    const int stride = columns + 3;
    const std::int64_t sample_need = 4 * static_cast<std::int64_t>(stripes) * columns;
    const std::int64_t context_need = static_cast<std::int64_t>(stride) * (stripes + 2) + 1;
    if (sample_need > (1 << 26) || context_need > (1 << 26))
        return; // far beyond any legal code-block (at most 4096 samples)
    // Unpadded rows are enough, since the passes skip rows outside the block before reading them.
    if (block->sample_buffer == nullptr ||
        block->sample_capacity < static_cast<std::int64_t>(rows) * columns)
        return; // no samples to code
    if (block->context_capacity < context_need) {
        // A 64 by 64 block needs 67 * 18 + 1 = 1207 entries, within the minimum; a 1024 by 4 block
        // needs 3082.
        block->reserve_sample_buffer(1, std::max<int>(1600, static_cast<int>(context_need)));
        block->context_buffer = block->reserved_buffer(1);
        block->context_capacity = block->reserved_capacity(1);
    }

    const int missing = block->missing_msbs;
    const std::int64_t planes = static_cast<std::int64_t>(block->K_max_prime) - missing;
    std::int64_t passes = 0;
    // The first plane has only a cleanup pass, and no plane below bit 0 can be coded. K_max_prime
    // 10 with 3 missing planes gives 3 * 7 - 2 = 19 passes; K_max_prime 40 would give 109 and is
    // cut to 82.
    if (missing >= 0 && missing <= 30 && planes > 0)
        passes = std::min<std::int64_t>(3 * planes - 2, 91 - 3 * static_cast<std::int64_t>(missing));
    passes = std::max<std::int64_t>(passes, 0);
    block->reserve_pass_arrays(static_cast<int>(passes) + 10, false);
    if (passes == 0)
        return;

    encode_job job;
    job.block = block;
    job.layout.words = reinterpret_cast<std::uint32_t*>(block->context_buffer) + stride + 1;
    job.layout.samples = block->sample_buffer;
    job.layout.stripes = stripes;
    job.layout.columns = columns;
    job.layout.stride = stride;
    job.layout.causal = block->modes & orr_code_block::CAUSAL;
    job.layout.sig_lut = ord_sig_context_lut_of_band[block->orientation & 3];
    job.rows = rows;
    job.passes = static_cast<int>(passes);
    job.segment_plan = static_cast<int>(std::min<std::int64_t>(3 * planes - 2, 1 << 20));
    job.reversible = reversible;
    job.weight = weight;
    job.early_slope = 0.0;
    // Inverts log_slope: a threshold of 51712 becomes 2^-54 * 2^64 = 1024. Blocks of orientation 0
    // are always coded in full.
    if (slope_threshold > 1 && weight > 0.0 && block->orientation != 0)
        job.early_slope = std::pow(2.0, (slope_threshold - 65536) / 256.0) * 18446744073709551616.0;

    std::clock_t started = 0;
    int repetitions = 1;
    if (block->timing_repetitions > 0) {
        started = std::clock();
        repetitions = block->timing_repetitions;
    }
    int kept = 0;
    // Each repetition starts over and overwrites the previous lengths and slopes, so only the last
    // run's results remain.
    for (int rep = 0; rep < repetitions; ++rep)
        kept = encode_passes(job);
    block->num_passes = kept;
    if (block->timing_repetitions > 0) {
        block->cpu_seconds += static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
        block->sample_count += static_cast<std::int64_t>(rows) * columns;
    }
}
