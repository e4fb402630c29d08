#include "orr/coding/ord_block_decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "orr/codestream/packets/orr_code_block.h"
#include "orr/coding/ord_context_luts.h"
#include "orr/coding/ord_context_words.h"
#include "orr/coding/ord_mq_decoder.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"
#include "orr/ord_startup.h"

namespace {

using namespace ord_context_words;

void reset_contexts(ord_mq_context* ctx)
{
    for (int i = 0; i < num_contexts; ++i)
        ctx[i] = ord_mq_make_context(0, 0);
    ctx[0] = ord_mq_make_context(4, 0);
    ctx[ctx_run] = ord_mq_make_context(3, 0);
}

// The MQ decoder's arithmetic on local registers, for the coding passes. A and
// C are held reduced by D = min(C, A - 0x800000) (never below 0), so an MPS
// decision without renormalisation is one comparison and one subtraction.
//
// C's low byte holds CT code bits as in the decoder. The bytes after them are
// read ahead four at a time into B (NB bits, the first one highest) whenever
// none of them, nor the byte before them, is 0xFF and they lie inside the
// segment, so that a renormalisation that runs out of bits in C refills C's
// low byte from B with a few shifts. Near a 0xFF or the segment's end the
// bytes are read one at a time, when their first bit is needed, exactly as
// the decoder does, so that a carry out of a byte after 0xFF and the marker
// count come out the same. `save` gives back the bytes read ahead, leaving
// the decoder's registers as if it had read one byte at a time.
struct fast_mq {
    std::int32_t A, C, D, CT;
    std::uint8_t* pos;
    std::int32_t markers;
    const std::uint8_t* end;
    std::uint64_t B = 0;
    std::int32_t NB = 0;

    explicit fast_mq(const ord_mq_decoder& d)
        : A(d.A), C(d.C), D(0), CT(d.CT), pos(d.read_pos), markers(d.marker_count), end(d.segment_end())
    {
        split();
    }

    void save(ord_mq_decoder& d) const
    {
        // The decoder holds at most 7 bits in C's low byte and has read no
        // further: the whole bytes beyond those bits were read ahead.
        const int pending = CT + NB;
        const int kept = pending & 7;
        std::int32_t c = C + D;
        const std::uint64_t bits = static_cast<std::uint64_t>(c & 0xFF) << 56 | B >> CT;
        c = (c & ~0xFF) | static_cast<std::int32_t>((bits >> 56) & (0xFF00u >> kept) & 0xFFu);
        d.A = A + D;
        d.C = c;
        d.CT = kept;
        d.read_pos = pos - (pending >> 3);
        d.T = d.read_pos[-1];
        d.marker_count = markers;
    }

    void split()
    {
        D = std::max(0, std::min(C, A - 0x800000));
        A -= D;
        C -= D;
    }

    void add_to_c(std::int32_t v)
    {
        C = static_cast<std::int32_t>(static_cast<std::uint32_t>(C) + static_cast<std::uint32_t>(v));
    }

    // The decoder's byte input (B is empty and CT is 0).
    void fill_byte()
    {
        if (pos[-1] == 0xFF) {
            std::int32_t b = *pos;
            if (b < 0x90) {
                ++pos;
                add_to_c(b << 1);
                CT = 7;
            } else {
                add_to_c(0xFF);
                CT = 8;
                ++markers;
            }
        } else {
            add_to_c(*pos++);
            CT = 8;
        }
    }

    // Reads four bytes ahead into B when they may be.
    [[gnu::always_inline]] void top_up()
    {
        if (NB > 32 || end - pos < 4 || pos[-1] == 0xFF)
            return;
        std::uint32_t w;
        std::memcpy(&w, pos, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        w = __builtin_bswap32(w);
#endif
        if ((~w - 0x01010101u) & w & 0x80808080u)
            return; // one of them is 0xFF
        B |= static_cast<std::uint64_t>(w) << (32 - NB);
        NB += 32;
        pos += 4;
    }

    // Shifts until A >= 0x800000 (it is below, and positive, on entry), as
    // many bits at a time as the bits left in C allow. Most calls find the
    // bits they need in C and shift once.
    [[gnu::always_inline]] void renormalise()
    {
        int n = __builtin_clz(static_cast<std::uint32_t>(A)) - 8;
        if (n <= CT) [[likely]] {
            A <<= n;
            C = static_cast<std::int32_t>(static_cast<std::uint32_t>(C) << n);
            CT -= n;
            return;
        }
        renormalise_across_bytes(n);
    }

    [[gnu::always_inline]] void renormalise_across_bytes(int n)
    {
        // The 8 - CT clear bits of C's low byte and the n bits shifted in
        // after them, from B in one piece.
        const int m = 8 - CT + n;
        if (NB < m)
            top_up();
        if (NB >= m) {
            A <<= n;
            C = static_cast<std::int32_t>((static_cast<std::uint32_t>(C) << n) + static_cast<std::uint32_t>(B >> (64 - m)));
            B <<= m;
            NB -= m;
            CT = 8;
            return;
        }
        do {
            if (CT == 0) {
                if (NB > 0) {
                    add_to_c(static_cast<std::int32_t>(B >> 56));
                    CT = std::min(NB, 8);
                    B <<= CT;
                    NB -= CT;
                } else {
                    fill_byte();
                }
            }
            int k = std::min(n, CT);
            A <<= k;
            C = static_cast<std::int32_t>(static_cast<std::uint32_t>(C) << k);
            CT -= k;
            n -= k;
        } while (n > 0);
    }

    // The full decision, taken when the reduced D cannot absorb q. It always
    // ends in a renormalisation: either C lies below q, or A - q fell below
    // 0x800000. Whether the symbol is the LPS (C below q, unless the
    // conditional exchange applies, and the other way round) is computed
    // without branches, since it is as good as random. Inlined: keeping the
    // registers out of memory matters more than the code size.
    [[gnu::always_inline]] int decode_slow(ord_mq_context& ctx)
    {
        A += D;
        C += D;
        const std::int32_t q = ctx.word & ~1;
        const int m = ctx.word & 1;
        A -= q;
        const int lower = C < q;
        const int lps = lower ^ static_cast<int>(A < q);
        // Masks rather than conditionals, which the compiler turns into
        // branches.
        const std::int32_t keep = -lower;
        C -= q & ~keep;
        A = (q & keep) | (A & ~keep);
        ctx = ctx.transition->successor(lps);
        renormalise();
        split();
        return m ^ lps;
    }

    [[gnu::always_inline]] int decode(ord_mq_context& ctx)
    {
        std::int32_t q = ctx.word & ~1;
        // No likelihood hint: at high rates most decisions take the full
        // path, and with the hint the compiler keeps A, C and CT in memory
        // for it.
        if (D >= q) {
            D -= q;
            return ctx.word & 1;
        }
        return decode_slow(ctx);
    }

    // Two symbols of the uniform context (state 46, which never changes).
    [[gnu::always_inline]] int decode_run()
    {
        ord_mq_context uniform = ord_mq_make_context(46, 0);
        int high = decode(uniform);
        return high << 1 | decode(uniform);
    }
};

// The raw bit reader on local registers.
struct fast_raw {
    std::int32_t CT, T;
    std::uint8_t* pos;

    explicit fast_raw(const ord_mq_decoder& d) : CT(d.CT), T(d.T), pos(d.read_pos) {}

    void save(ord_mq_decoder& d) const
    {
        d.CT = CT;
        d.T = T;
        d.read_pos = pos;
    }

    inline int bit()
    {
        if (CT == 0) {
            if (T == 0xFF) {
                std::int32_t b = *pos;
                if (b < 0x90) {
                    ++pos;
                    T = b;
                    CT = 7;
                } else {
                    CT = 8;
                }
            } else {
                T = *pos++;
                CT = 8;
            }
        }
        --CT;
        return (T >> CT) & 1;
    }
};

// Runs body(row) for rows 0 to 3 of a stripe column with the row as a
// compile-time constant, so that every shift of the context word is by a
// constant.
template <typename F> [[gnu::always_inline]] inline void for_each_row(F&& body)
{
    body(std::integral_constant<int, 0>{});
    body(std::integral_constant<int, 1>{});
    body(std::integral_constant<int, 2>{});
    body(std::integral_constant<int, 3>{});
}

// The geometry of one decode. Samples are 32-bit words, or 64-bit ones for
// a block of more bit-planes than 32-bit words hold.
template <typename S> struct block_layout {
    std::uint32_t* words; // column 0 of stripe 0
    S* samples;           // row 0, column 0
    int stripes;
    int columns;
    int stride; // words per stripe row
    bool causal;
    const std::uint8_t* sig_lut;
};

template <typename S> inline S significant_value(std::uint32_t s, int p)
{
    using U = std::make_unsigned_t<S>;
    constexpr int sign = 8 * sizeof(S) - 1;
    return static_cast<S>((static_cast<U>(s) << sign) | (U{ 3 } << (p - 1)));
}

// Rows of a column that need no significance decision in this pass: those
// already significant and those outside the block (a sign bit without the
// significance bit).
inline bool column_settled(std::uint32_t w)
{
    return ((w | (w >> 17)) & all_sig) == all_sig;
}

// The columns with a sample to refine among up to 64 of a stripe: bit i is
// set when wp[i] has a refine bit, for i below n. The refinement passes walk
// these bits rather than every column, as at most rates a good share of the
// columns has nothing to refine. The words are read four at a time, up to
// three past column n - 1: a stripe row ends in three padding words (which
// have no refine bit).
inline std::uint64_t refined_columns(const std::uint32_t* wp, int n)
{
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    const __m128i refine = _mm_set1_epi32(static_cast<int>(all_refine));
    for (int i = 0; i < n; i += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp + i));
        const __m128i none = _mm_cmpeq_epi32(_mm_and_si128(w, refine), _mm_setzero_si128());
        bits |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(none)) ^ 15) << i;
    }
#else
    for (int i = 0; i < n; ++i)
        bits |= static_cast<std::uint64_t>((wp[i] & all_refine) != 0) << i;
#endif
    return n == 64 ? bits : bits & ((1ull << n) - 1);
}

// Runs visit(c, w) for the columns c of stripe k with a sample to refine, w
// being the column's context word.
template <typename S, typename F>
[[gnu::always_inline]] inline void for_each_refined_column(const block_layout<S>& b, int k, F&& visit)
{
    const std::uint32_t* const words = b.words + k * b.stride;
    for (int c0 = 0; c0 < b.columns; c0 += 64) {
        for (std::uint64_t m = refined_columns(words + c0, std::min(64, b.columns - c0)); m; m &= m - 1) {
            const int c = c0 + __builtin_ctzll(m);
            visit(c, words[c]);
        }
    }
}

// The first cleanup pass also clears the samples, a stripe at a time just
// before decoding into it, so that they are written while in cache; the
// padding rows of the last stripe are cleared too.
// The passes are kept out of line: inlined into the pass loop (as the
// compiler may choose) they take more instructions.
template <typename S, bool first>
[[gnu::noinline]] void cleanup_pass(const block_layout<S>& b, ord_mq_decoder& dec, ord_mq_context* ctx, int p)
{
    fast_mq mq(dec);
    // Locals, as stores through the sample and word pointers could otherwise
    // alias the layout and force it to be read again.
    const int cols = b.columns;
    const int stride = b.stride;
    const bool causal = b.causal;
    const std::uint8_t* const sig_lut = b.sig_lut;
    for (int k = 0; k < b.stripes; ++k) {
        std::uint32_t* wp = b.words + k * stride;
        S* sp = b.samples + 4 * k * cols;
        if (first)
            clear_words(sp, 4 * static_cast<std::size_t>(cols) * (sizeof(S) / 4));
        for (int c = 0; c < cols; ++c, ++wp, ++sp) {
            std::uint32_t w = *wp;
            int first_row = 0;
            if (w == 0) {
                // Four empty columns in a row are four MPS decisions of the
                // run context when they fit without renormalisation.
                if (wp[3] == 0 && (ctx[ctx_run].word & 1) == 0 && mq.D >= 4 * ctx[ctx_run].word) {
                    mq.D -= 4 * ctx[ctx_run].word;
                    wp += 3;
                    sp += 3;
                    c += 3;
                    continue;
                }
                if (!mq.decode(ctx[ctx_run]))
                    continue;
                int r = mq.decode_run();
                int entry = ord_sign_context_lut[sign_index(w, wp, r)];
                int s = mq.decode(ctx[ctx_sign + (entry >> 1)]) ^ (entry & 1);
                make_significant(w, wp, r, static_cast<std::uint32_t>(s), stride, causal);
                sp[r * cols] = significant_value<S>(static_cast<std::uint32_t>(s), p);
                first_row = r + 1;
            }
            for_each_row([&](auto row) __attribute__((always_inline)) {
                constexpr int r = decltype(row)::value;
                if (r < first_row || (w & (sig_bit(r) | visited_bit(r) | sign_or_outside_bit(r))))
                    return;
                if (!mq.decode(ctx[sig_lut[(w >> (3 * r)) & neighbourhood]]))
                    return;
                int entry = ord_sign_context_lut[sign_index(w, wp, r)];
                int s = mq.decode(ctx[ctx_sign + (entry >> 1)]) ^ (entry & 1);
                make_significant(w, wp, r, static_cast<std::uint32_t>(s), stride, causal);
                sp[r * cols] = significant_value<S>(static_cast<std::uint32_t>(s), p);
            });
            *wp = (w | ((w & all_sig) << 15)) & ~all_visited;
        }
    }
    mq.save(dec);
}

template <typename S>
[[gnu::noinline]] void significance_pass(const block_layout<S>& b, ord_mq_decoder& dec, ord_mq_context* ctx, int p)
{
    fast_mq mq(dec);
    const int cols = b.columns;
    const int stride = b.stride;
    const bool causal = b.causal;
    const std::uint8_t* const sig_lut = b.sig_lut;
    for (int k = 0; k < b.stripes; ++k) {
        std::uint32_t* wp = b.words + k * stride;
        S* sp = b.samples + 4 * k * cols;
        for (int c = 0; c < cols; ++c, ++wp, ++sp) {
            std::uint32_t w = *wp;
            if (w == 0 || column_settled(w))
                continue;
            for_each_row([&](auto row) __attribute__((always_inline)) {
                constexpr int r = decltype(row)::value;
                std::uint32_t nb = (w >> (3 * r)) & neighbourhood;
                if (nb == 0 || (w & (sig_bit(r) | sign_or_outside_bit(r))))
                    return;
                w |= visited_bit(r);
                if (!mq.decode(ctx[sig_lut[nb]]))
                    return;
                int entry = ord_sign_context_lut[sign_index(w, wp, r)];
                int s = mq.decode(ctx[ctx_sign + (entry >> 1)]) ^ (entry & 1);
                make_significant(w, wp, r, static_cast<std::uint32_t>(s), stride, causal);
                sp[r * cols] = significant_value<S>(static_cast<std::uint32_t>(s), p);
            });
            *wp = w;
        }
    }
    mq.save(dec);
}

template <typename S> void raw_significance_pass(const block_layout<S>& b, ord_mq_decoder& dec, int p)
{
    fast_raw raw(dec);
    for (int k = 0; k < b.stripes; ++k) {
        std::uint32_t* wp = b.words + k * b.stride;
        S* sp = b.samples + 4 * k * b.columns;
        for (int c = 0; c < b.columns; ++c, ++wp, ++sp) {
            if (*wp == 0)
                continue;
            for_each_row([&](auto row) __attribute__((always_inline)) {
                constexpr int r = decltype(row)::value;
                std::uint32_t w = *wp;
                if (((w >> (3 * r)) & neighbourhood) == 0 || (w & (sig_bit(r) | sign_or_outside_bit(r))))
                    return;
                *wp = w | visited_bit(r);
                if (!raw.bit())
                    return;
                std::uint32_t s = static_cast<std::uint32_t>(raw.bit());
                make_significant(wp, r, s, b.stride, b.causal);
                sp[r * b.columns] = significant_value<S>(s, p);
            });
        }
    }
    raw.save(dec);
}

// The new magnitude after refinement bit `bit` at bit position p.
template <typename S> inline S refined(S sample, int bit, int p)
{
    using U = std::make_unsigned_t<S>;
    auto v = static_cast<U>(sample);
    v = (v ^ (static_cast<U>(1 - bit) << p)) | (U{ 1 } << (p - 1));
    return static_cast<S>(v);
}

template <typename S>
[[gnu::noinline]] void refinement_pass(const block_layout<S>& b, ord_mq_decoder& dec, ord_mq_context* ctx, int p)
{
    fast_mq mq(dec);
    const int cols = b.columns;
    for (int k = 0; k < b.stripes; ++k) {
        S* const samples = b.samples + 4 * k * cols;
        for_each_refined_column(b, k, [&](int c, std::uint32_t w) __attribute__((always_inline)) {
            S* const sp = samples + c;
            for_each_row([&](auto row) __attribute__((always_inline)) {
                constexpr int r = decltype(row)::value;
                if (!(w & refine_bit(r)))
                    return;
                S& sample = sp[r * cols];
                const auto magnitude = static_cast<std::make_unsigned_t<S>>(sample) & std::numeric_limits<S>::max();
                int label = (magnitude >> p) > 3 ? ctx_refine_later
                            : ((w >> (3 * r)) & neighbourhood) ? ctx_refine_first_nb
                                                                : ctx_refine_first;
                sample = refined(sample, mq.decode(ctx[label]), p);
            });
        });
    }
    mq.save(dec);
}

template <typename S> void raw_refinement_pass(const block_layout<S>& b, ord_mq_decoder& dec, int p)
{
    fast_raw raw(dec);
    for (int k = 0; k < b.stripes; ++k) {
        S* const samples = b.samples + 4 * k * b.columns;
        for_each_refined_column(b, k, [&](int c, std::uint32_t w) {
            for (int r = 0; r < 4; ++r)
                if (w & refine_bit(r))
                    samples[r * b.columns + c] = refined(samples[r * b.columns + c], raw.bit(), p);
        });
    }
    raw.save(dec);
}

// Clears the context words and marks the rows and columns that lie outside
// the block. The samples are written by the first cleanup pass.
template <typename S> void prepare(const block_layout<S>& b, orr_code_block* block, int rows)
{
    ord_context_words::prepare(block->context_buffer, b.words, rows, b.columns, b.stripes, b.stride);
}

// A block that decodes no pass is all zeros.
template <typename S> int clear_samples(const block_layout<S>& b)
{
    std::memset(b.samples, 0, sizeof(S) * 4 * static_cast<std::size_t>(b.stripes) * b.columns);
    return -1;
}

[[noreturn]] void report_corruption_error()
{
    {
        orr_error e("Orrery Core Error:\n");
        e << "Encountered incorrectly terminated codeword segment, or invalid SEGMARK symbol in code-block "
             "bit-stream.  You may like to use the \"resilient\" mode to recover from and conceal such errors.";
    }
    throw -1; // not reached: the error's end throws
}

// Decodes the record's passes once. Returns -1 when the block decoded
// cleanly, else the number of passes to keep.
template <typename S> int decode_passes(const block_layout<S>& b, orr_code_block* block, int rows)
{
    prepare(b, block, rows);
    const int modes = block->modes;
    // 32-bit words put the block's most significant bit-plane at bit 30,
    // the first coded one at 30 - missing_msbs, and end at bit 1 (bit 0 takes
    // the mid-point of a last plane there). 64-bit words put the first coded
    // plane at bit 62, so that they hold every pass a block may carry.
    constexpr bool wide = sizeof(S) == 8;
    if (block->missing_msbs < 0 || (!wide && block->missing_msbs > 30))
        return clear_samples(b);
    const std::int64_t planes = static_cast<std::int64_t>(block->K_max_prime) - block->missing_msbs;
    if (planes <= 0)
        return clear_samples(b);
    const std::int64_t max_passes = 3 * planes - 2;
    const int first_plane = wide ? 62 : 30 - block->missing_msbs;
    int passes = std::min({block->num_passes, 3 * first_plane - 2, block->pass_capacity});
    // Passes whose bytes would run past the buffer (leaving no room for the
    // two bytes planted after each segment) are dropped as if the block had
    // been truncated there.
    std::int64_t total = 0;
    for (int z = 0; z < passes; ++z) {
        std::int32_t length = block->pass_lengths[z];
        if (length < 0 || total + length + 2 > block->byte_capacity) {
            passes = z;
            block->num_passes = z;
            break;
        }
        total += length;
    }
    if (passes < 1)
        return clear_samples(b);

    const bool check = (modes & orr_code_block::ERTERM) && (block->resilient || block->fussy);
    const bool segmark = modes & orr_code_block::SEGMARK;
    const bool judge_segmark = segmark && (block->resilient || block->fussy);
    int bypass_start = 0;
    if (modes & orr_code_block::BYPASS) {
        bypass_start = 10;
        if (modes & orr_code_block::BYPASS_E1)
            bypass_start -= 3;
        if (modes & orr_code_block::BYPASS_E2)
            bypass_start -= 6;
    }

    ord_mq_context ctx[num_contexts];
    ord_mq_decoder dec;
    std::uint8_t* next_segment = block->byte_buffer;
    int segment_start = 0;
    int segment_left = 0;
    bool truncated = false;
    int p = first_plane;
    for (int z = 0; z < passes; ++z) {
        // 0 significance propagation, 1 refinement, 2 cleanup.
        const int type = (z + 2) % 3;
        if (type == 0)
            --p;
        if (segment_left == 0) {
            segment_start = z;
            std::int64_t n = max_passes;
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
            truncated = false;
            if (z + n > passes) {
                n = passes - z;
                truncated = passes < max_passes;
            }
            int length = 0;
            for (int i = z; i < z + n; ++i)
                length += block->pass_lengths[i];
            dec.start(next_segment, length, mq);
            next_segment += length;
            segment_left = static_cast<int>(n);
        }
        if (z == 0 || (modes & orr_code_block::RESET))
            reset_contexts(ctx);

        if (type == 2)
            z == 0 ? cleanup_pass<S, true>(b, dec, ctx, p) : cleanup_pass<S, false>(b, dec, ctx, p);
        else if (!dec.is_mq())
            type == 0 ? raw_significance_pass(b, dec, p) : raw_refinement_pass(b, dec, p);
        else
            type == 0 ? significance_pass(b, dec, ctx, p) : refinement_pass(b, dec, ctx, p);

        if (type == 2 && segmark) {
            int high = dec.decode_run();
            int symbol = high << 2 | dec.decode_run();
            if (symbol != 0xA && judge_segmark) {
                dec.finish(false);
                int keep = std::max(z - 2, 0);
                return check ? std::max(keep, segment_start) : keep;
            }
        }
        if (--segment_left == 0 && !dec.finish(check && !truncated)) {
            int keep = segment_start;
            return segmark ? std::max(keep, z - type) : keep;
        }
    }
    return -1;
}

// Decodes the record with samples of type S, concealing corrupted passes.
template <typename S> void decode_block(orr_code_block* block, int stripes, int stride)
{
    const int rows = block->size.y;
    const int columns = block->size.x;
    block_layout<S> layout;
    layout.words = reinterpret_cast<std::uint32_t*>(block->context_buffer) + stride + 1;
    layout.samples = reinterpret_cast<S*>(block->sample_buffer);
    layout.stripes = stripes;
    layout.columns = columns;
    layout.stride = stride;
    layout.causal = block->modes & orr_code_block::CAUSAL;
    layout.sig_lut = ord_sig_context_lut_of_band[block->orientation & 3];

    std::clock_t started = 0;
    int repetitions = 1;
    if (block->timing_repetitions > 0) {
        started = std::clock();
        repetitions = block->timing_repetitions;
    }
    for (int rep = 0; rep < repetitions; ++rep) {
        for (;;) {
            int keep = decode_passes(layout, block, rows);
            if (keep < 0)
                break;
            if (block->fussy)
                report_corruption_error();
            if (!block->corruption_reported) {
                block->corruption_reported = 1;
                orr_warning w("Orrery Core Warning:\n");
                w << "One or more corrupted block bit-streams detected.\n";
            }
            // Rebuild the block from the passes before the error only; each
            // round keeps fewer passes, so this ends.
            block->num_passes = keep;
        }
    }
    if (block->timing_repetitions > 0) {
        block->cpu_seconds += static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
        block->sample_count += static_cast<std::int64_t>(rows) * columns;
    }
}

// Deep blocks are rare (large region-of-interest up-shifts): their code is
// kept out of the way of the common path's.
[[gnu::cold]] [[gnu::noinline]] void decode_wide_block(orr_code_block* block, int stripes, int stride)
{
    decode_block<std::int64_t>(block, stripes, stride);
}

} // namespace

ord_block_decoder::ord_block_decoder()
{
    ord_initialise_codec();
}

std::unique_ptr<orr_block_decoder_base> ord_block_decoder::create()
{
    return std::make_unique<ord_block_decoder>();
}

void ord_block_decoder::decode(orr_code_block* block)
{
    const int rows = block->size.y;
    const int columns = block->size.x;
    if (rows <= 0 || columns <= 0)
        return;
    const int stripes = (rows + 3) / 4;
    const int stride = columns + 3;
    const bool wide = block->K_max_prime > ORD_NARROW_PLANES;
    // 32-bit entries of the sample buffer (two per 64-bit word).
    const std::int64_t sample_need = 4 * static_cast<std::int64_t>(stripes) * columns * (wide ? 2 : 1);
    const std::int64_t context_need = static_cast<std::int64_t>(stride) * (stripes + 2) + 1;
    if (sample_need > (1 << 26) || context_need > (1 << 26))
        return; // far beyond any legal code-block (at most 4096 samples)
    if (block->sample_capacity < sample_need) {
        block->reserve_sample_buffer(2, std::max<int>(4096, static_cast<int>(sample_need)));
        block->sample_buffer = block->reserved_buffer(2);
        block->sample_capacity = block->reserved_capacity(2);
    }
    if (block->context_capacity < context_need) {
        block->reserve_sample_buffer(1, std::max<int>(1600, static_cast<int>(context_need)));
        block->context_buffer = block->reserved_buffer(1);
        block->context_capacity = block->reserved_capacity(1);
    }

    if (wide)
        decode_wide_block(block, stripes, stride);
    else
        decode_block<std::int32_t>(block, stripes, stride);
}
