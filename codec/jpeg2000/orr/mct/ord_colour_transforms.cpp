/*
 * Provides the scalar kernels that work on every platform and decides, entry by entry, which
 * kernel the process-wide table holds. Selection writes the scalar set first and then lays the
 * vector sets over it, so an entry no vector set covers still has a working kernel. Each scalar
 * kernel reads a pixel's three samples into locals before writing, because input and output share
 * the same lines.
 */
#include "orr/mct/ord_colour_transforms.h"

#include <cstdint>

#include "orr/simd/ord_processor_probe.h"

// Null throughout until ord_select_colour_transform_kernels has run, so no transform may be called
// through it earlier. The fill takes no lock and must be over before other threads read the table.
ord_colour_kernel ord_colour_transform_table[ord_colour_entries];

namespace {

using s16 = std::int16_t;
using s32 = std::int32_t;
using u32 = std::uint32_t;

// 32-bit lines wrap like the vector kernels: the sums are formed modulo 2^32,
// never as signed overflow.
inline s32 wrap_add(s32 a, s32 b)
{
    // Unsigned addition makes overflow well defined: 2147483647 + 1 becomes -2147483648.
    return static_cast<s32>(static_cast<u32>(a) + static_cast<u32>(b));
}

inline s32 wrap_sub(s32 a, s32 b)
{
    return static_cast<s32>(static_cast<u32>(a) - static_cast<u32>(b));
}

void forward_rct16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i++) {
        const int r = a[i], g = b[i], bl = c[i];
        // The two bits dropped here can be recovered, since the sum equals 4 * g plus both
        // differences. For (101, 50, 20) the line values become 55, -30 and 51.
        a[i] = static_cast<s16>((r + 2 * g + bl) >> 2);
        // A difference can need 17 bits: 32767 - (-1) is stored as -32768. The lossless round trip
        // relies on differences that fit in 16.
        b[i] = static_cast<s16>(bl - g);
        c[i] = static_cast<s16>(r - g);
    }
}

void inverse_rct16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i++) {
        const int y = a[i], db = b[i], dr = c[i];
        // The shift must round down as the forward one does; a division by 4 would round negative
        // sums towards zero and lose exactness. From 55, -30 and 51 comes 55 - (21 >> 2) = 50,
        // then red 101 and blue 20.
        const int g = y - ((db + dr) >> 2);
        a[i] = static_cast<s16>(dr + g);
        b[i] = static_cast<s16>(g);
        c[i] = static_cast<s16>(db + g);
    }
}

void forward_rct32(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s32*>(l0);
    auto* b = static_cast<s32*>(l1);
    auto* c = static_cast<s32*>(l2);
    for (int i = 0; i < n; i++) {
        const s32 r = a[i], g = b[i], bl = c[i];
        // The shift acts on the wrapped sum, so bits lost above 32 are not regained; an exact
        // round trip needs sums that fit.
        a[i] = wrap_add(wrap_add(r, wrap_add(g, g)), bl) >> 2;
        b[i] = wrap_sub(bl, g);
        c[i] = wrap_sub(r, g);
    }
}

void inverse_rct32(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s32*>(l0);
    auto* b = static_cast<s32*>(l1);
    auto* c = static_cast<s32*>(l2);
    for (int i = 0; i < n; i++) {
        const s32 y = a[i], db = b[i], dr = c[i];
        const s32 g = wrap_sub(y, wrap_add(db, dr) >> 2);
        a[i] = wrap_add(dr, g);
        b[i] = g;
        c[i] = wrap_add(db, g);
    }
}

// The 16-bit ICT works with 14 fraction bits: the constants are the ICT's
// coefficients times 2^14, and 8192 rounds. With 16-bit inputs no product or
// sum leaves the 32-bit range.
void forward_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i++) {
        const int r = a[i], g = b[i], bl = c[i];
        // The three weights add up to 16384, so a grey pixel keeps its exact value and luma never
        // leaves the 16-bit range.
        const int y = (4899 * r + 9617 * g + 1868 * bl + 8192) >> 14;
        a[i] = static_cast<s16>(y);
        // For (-4096, -4096, 4096) luma is -3162, and 9246 * 7258 rounds to 4096, the top of the
        // nominal range.
        b[i] = static_cast<s16>((9246 * (bl - y) + 8192) >> 14);
        c[i] = static_cast<s16>((11686 * (r - y) + 8192) >> 14);
    }
}

void inverse_ict16(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<s16*>(l0);
    auto* b = static_cast<s16*>(l1);
    auto* c = static_cast<s16*>(l2);
    for (int i = 0; i < n; i++) {
        // Luma is scaled up to the products' 14 fraction bits, so each output is rounded just
        // once.
        const int y = a[i] * 16384, cb = b[i], cr = c[i];
        // The cast truncates instead of clamping: luma 32767 with a cr of 100 gives 32907, stored
        // as -32629.
        a[i] = static_cast<s16>((y + 22970 * cr + 8192) >> 14);
        b[i] = static_cast<s16>((y - 5638 * cb - 11700 * cr + 8192) >> 14);
        c[i] = static_cast<s16>((y + 29032 * cb + 8192) >> 14);
    }
}

void forward_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    for (int i = 0; i < n; i++) {
        const double r = a[i], g = b[i], bl = c[i];
        // Luma stays in double precision for the two differences below; only the stored values are
        // rounded to float.
        const double y = (0.587 * g + 0.299 * r) + 0.114 * bl;
        a[i] = static_cast<float>(y);
        b[i] = static_cast<float>((bl - y) * 0.5643340857787811);
        c[i] = static_cast<float>((r - y) * 0.7132667617689015);
    }
}

void inverse_ict_float(void* l0, void* l1, void* l2, int n)
{
    auto* a = static_cast<float*>(l0);
    auto* b = static_cast<float*>(l1);
    auto* c = static_cast<float*>(l2);
    for (int i = 0; i < n; i++) {
        const double y = a[i], cb = b[i], cr = c[i];
        a[i] = static_cast<float>(y + 1.402 * cr);
        b[i] = static_cast<float>((y - 0.7141362862010222 * cr) - 0.3441362862010222 * cb);
        c[i] = static_cast<float>(y + 1.772 * cb);
    }
}

} // namespace

// Has no null entry, which is what guarantees a complete table after selection.
const ord_colour_kernel ord_generic_colour_kernels[ord_colour_entries] = {
    forward_rct16, forward_ict16, forward_rct32, forward_ict_float,
    inverse_rct16, inverse_ict16, inverse_rct32, inverse_ict_float,
};

void ord_choose_colour_kernels(
    int level, std::span<const ord_colour_kernel_set> sets, ord_colour_kernel (&table)[ord_colour_entries])
{
    // Starting from the full generic set also discards the choices of an earlier call.
    for (int e = 0; e < ord_colour_entries; e++)
        table[e] = ord_generic_colour_kernels[e];
    for (const ord_colour_kernel_set& set : sets) {
        // Skips just this set rather than stopping, so the sets need not be sorted by level; their
        // order decides only which one wins.
        if (level < set.min_level)
            continue;
        for (int e = 0; e < ord_colour_entries; e++)
            if (set.kernels[e])
                table[e] = set.kernels[e];
    }
}

void ord_select_colour_transform_kernels()
{
    // Later sets replace earlier choices: SSE2 for every entry, SSSE3 for the
    // 16-bit ICT, AVX for the float ICT, AVX2 for every entry.
    const ord_colour_kernel_set sets[] = {
        { 2, ord_sse2_colour_kernels },
        { 4, ord_ssse3_colour_kernels },
        { 6, ord_avx_colour_kernels },
        { 7, ord_avx2_colour_kernels },
    };
    // At level 6, for example, the float ICT comes from AVX, the 16-bit ICT from SSSE3 and both
    // RCTs from SSE2; below level 2 everything stays generic.
    ord_choose_colour_kernels(ord_get_simd_level(), sets, ord_colour_transform_table);
}
