#pragma once
// The stripe-column context words shared by the block decoder and the block
// encoder, which must read and update them identically.
//
// Context word of one column of a stripe of four rows (row r of the stripe;
// rows -1 and 4 belong to the stripes above and below):
//   bits 3t, 3t+1, 3t+2 (t = 0..5)  significance of (row t-1; columns c-1, c, c+1)
//   bit 18                          sign of (row -1, column c)
//   bit 19+3r                       refine: significant before this bit-plane
//   bit 20+3r                       visited by this bit-plane's significance pass
//   bit 21+3r                       sign when significant, else outside the block
//   bit 31                          sign of (row 4, column c)
// The significance-context index of row r is then (word >> 3r) & 0x1EF, and a
// zero word means nothing of the column or its neighbourhood is significant.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ord_context_words {

constexpr std::uint32_t sig_bit(int r) { return 1u << (3 * r + 4); }
constexpr std::uint32_t refine_bit(int r) { return 1u << (19 + 3 * r); }
constexpr std::uint32_t visited_bit(int r) { return 1u << (20 + 3 * r); }
constexpr std::uint32_t sign_or_outside_bit(int r) { return 1u << (21 + 3 * r); }
constexpr std::uint32_t all_sig = 0x2490;          // rows 0-3 significant
constexpr std::uint32_t all_refine = 0x12480000;   // rows 0-3 refine flags
constexpr std::uint32_t all_visited = 0x24900000;  // rows 0-3 visited flags
constexpr std::uint32_t all_outside = 0x49200000;  // rows 0-3 outside
constexpr std::uint32_t neighbourhood = 0x1EF;

enum : int { ctx_run = 9, ctx_sign = 10, ctx_refine_first = 15, ctx_refine_first_nb = 16, ctx_refine_later = 17 };
constexpr int num_contexts = 18;

// The sign-table index of row r: significance and sign of the samples above,
// left, right and below. `w` is the column's own word (a caller may hold it
// in a register); wp[-1] and wp[1] are read for the signs of the neighbours.
// The word keeps the significance of all four neighbours three bits apart
// (bits 3r+1, 3r+3, 3r+5, 3r+7), so one shift lays them on the even bits of
// the index; the signs above and below (bits 3r+18 and 3r+24, bit 31 for row
// 3) lie six apart, as bits 1 and 7 of the index do.
inline int sign_index(std::uint32_t w, const std::uint32_t* wp, int r)
{
    std::uint32_t index = (w >> (3 * r + 1)) & 0x55;
    if (r == 3)
        index |= ((w >> 26) & 0x02) | ((w >> 24) & 0x80);
    else
        index |= (w >> (3 * r + 17)) & 0x82;
    index |= (wp[-1] >> (3 * r + 18)) & 0x08;
    index |= (wp[1] >> (3 * r + 16)) & 0x20;
    return static_cast<int>(index);
}

inline int sign_index(const std::uint32_t* wp, int r) { return sign_index(wp[0], wp, r); }

// Marks (row r of the stripe, this column) significant with sign s (1 =
// negative) in its own word `w` and in the words of its neighbours; `stride`
// is the distance between the words of one column in adjacent stripes.
inline void make_significant(std::uint32_t& w, std::uint32_t* wp, int r, std::uint32_t s, int stride, bool causal)
{
    w |= sig_bit(r) | (s << (21 + 3 * r));
    wp[-1] |= 1u << (3 * r + 5);
    wp[1] |= 1u << (3 * r + 3);
    if (r == 0 && !causal) {
        std::uint32_t* up = wp - stride;
        up[-1] |= 1u << 17;
        up[0] |= (1u << 16) | (s << 31);
        up[1] |= 1u << 15;
    } else if (r == 3) {
        std::uint32_t* down = wp + stride;
        down[-1] |= 1u << 2;
        down[0] |= (1u << 1) | (s << 18);
        down[1] |= 1u;
    }
}

inline void make_significant(std::uint32_t* wp, int r, std::uint32_t s, int stride, bool causal)
{
    make_significant(wp[0], wp, r, s, stride, causal);
}

// Zeroes `count` 32-bit words with inline vector stores. The C library's
// memset hands buffers of a few kilobytes to `rep stosb`, which costs far
// more than the stores on some processors, and the block coders clear such
// buffers for every code-block.
inline void clear_words(void* words, std::size_t count)
{
    auto* p = static_cast<unsigned char*>(words);
    std::size_t bytes = count * 4;
    for (; bytes >= 32; bytes -= 32, p += 32) {
        __builtin_memset(p, 0, 32);
        // Hides the pointer's progress so that the loop is not turned back
        // into one memset call.
        asm("" : "+r"(p));
    }
    __builtin_memset(p, 0, bytes);
}

// Clears the context buffer (a row of words above the first stripe, one row
// per stripe, one below the last, one spare word) and marks the rows and
// columns that lie outside the block. `words` is column 0 of stripe 0.
inline void prepare(std::int32_t* buffer, std::uint32_t* words, int rows, int columns, int stripes, int stride)
{
    // The rows above the first and below the last stripe are only ever
    // written to; clear them too so that no word is left undefined.
    clear_words(buffer, static_cast<std::size_t>(stride) * (stripes + 2) + 1);
    static const std::uint32_t partial[4] = {0, 0x49000000, 0x48000000, 0x40000000};
    if (rows % 4 != 0) {
        std::uint32_t* wp = words + (stripes - 1) * stride;
        for (int c = 0; c < columns; ++c)
            wp[c] = partial[rows % 4];
    }
    for (int k = 0; k < stripes; ++k) {
        std::uint32_t* wp = words + k * stride + columns;
        wp[0] = wp[1] = wp[2] = all_outside;
    }
}

} // namespace ord_context_words
