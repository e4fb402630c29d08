// Which vector routine each lifting step of a wavelet stage takes, by SIMD
// level. Levels are tried upwards; a later match replaces an earlier one,
// together with its headroom flag. Steps no routine fits keep the generic
// arithmetic.

#include "orr/dwt/ord_lifting_kernels.h"
#include "orr/simd/ord_simd_targets.h"

namespace {

// The vertical and horizontal routine of a step are chosen together; ord_choose_lifting_routines
// then stores just the one for the direction it was asked for.
struct routines16 {
    ord_vlift16_func v;
    ord_hlift16_func h;
};
struct routines32 {
    ord_vlift32_func v;
    ord_hlift32_func h;
};

// The routines take the integer coefficients as 16-bit values: a
// coefficient out of that range keeps the generic arithmetic.
bool coefficients_fit_16(const ord_lifting_step& st)
{
    // A coefficient of 32768 already fails: as a signed 16-bit value it would turn into -32768 and
    // flip the sign of its tap.
    for (int j = 0; j < st.support_length; j++)
        if (st.icoeffs[j] < -32768 || st.icoeffs[j] > 32767)
            return false;
    return true;
}

// W5X3 steps as the routines hard-wire them: two taps of -1 (step 0) or +1.
bool is_w5x3_step(const ord_lifting_step& st)
{
    // The coefficients are compared as well as the kernel id because the W5X3 routines do not
    // multiply by them; a reversible step of kernel 1 with other values matches no test here and
    // stays generic.
    if (st.kernel_id != 1 || !st.reversible || st.support_length != 2)
        return false;
    const int c = st.step_idx == 0 ? -1 : 1;
    return st.icoeffs[0] == c && st.icoeffs[1] == c;
}

bool is_w9x7_step(const ord_lifting_step& st)
{
    // Identified by kernel id, type, length and index alone; the coefficient values are not
    // compared.
    return st.kernel_id == 0 && !st.reversible && st.support_length == 2 && st.step_idx < 4;
}

bool is_other_kernel(const ord_lifting_step& st)
{
    // Kernels 0 and 1 are excluded, so this never overlaps the two tests above. Reversible and
    // irreversible steps both pass, and choose32 adds its own test for reversibility.
    return st.kernel_id != 0 && st.kernel_id != 1 && st.support_length >= 1 && st.support_length <= 4;
}

#if ORD_X86_KERNELS
// r and headroom are changed only on a match, so the caller must preset them to null and false.
// Each branch that replaces the routines also sets the flag, since a flag left from a lower level
// could belong to a different routine.
void choose16(ord_lifting_step& st, int level, bool analysis, routines16& r, bool& headroom)
{
    const bool w53 = is_w5x3_step(st), w97 = is_w9x7_step(st);
    const bool other = is_other_kernel(st) && coefficients_fit_16(st);
    const bool two = st.support_length <= 2;
    if (level >= 2) {
        if (w53) {
            r = st.step_idx == 0 ? routines16 { ord_sse2_vlift16_w5x3_step0, ord_sse2_hlift16_w5x3_step0 }
                                 : routines16 { ord_sse2_vlift16_w5x3, ord_sse2_hlift16_w5x3 };
            headroom = true;
        } else if (w97) {
            r = { ord_sse2_vlift16_w9x7, ord_sse2_hlift16_w9x7 };
            headroom = st.step_idx != 1;
        } else if (other && !analysis) {
            // At this level the general tap routines are offered for synthesis only; analysis with
            // another kernel stays generic until level 7, where the matching branch has no such
            // condition.
            r = two ? routines16 { ord_sse2_vlift16_2tap, ord_sse2_hlift16_2tap }
                    : routines16 { ord_sse2_vlift16_4tap, ord_sse2_hlift16_4tap };
            headroom = false;
        }
    }
    if (level >= 4 && w97) {
        // Called for its effect, with the returned pointer ignored, before any routine that
        // depends on the factors is handed out. It runs for each W9X7 step, and at level 7 again
        // through the AVX2 initialiser, so it must tolerate repeated calls.
        ord_init_ssse3_w9x7_multipliers();
        if (st.step_idx == 0)
            r = { ord_ssse3_vlift16_w9x7_step0, ord_ssse3_hlift16_w9x7_step0 };
        else if (st.step_idx == 1)
            r = { ord_ssse3_vlift16_w9x7_step1, ord_ssse3_hlift16_w9x7_step1 };
        else
            r = { ord_ssse3_vlift16_w9x7_step23, ord_ssse3_hlift16_w9x7_step23 };
        headroom = st.step_idx != 1;
    }
    // A step without a match here keeps its earlier choice. W5X3 has no level 4 routines, so at
    // levels 2 to 6 it stays with SSE2.
    if (level >= 7) {
        if (w53) {
            r = st.step_idx == 0 ? routines16 { ord_avx2_vlift16_w5x3_step0, ord_avx2_hlift16_w5x3_step0 }
                                 : routines16 { ord_avx2_vlift16_w5x3, ord_avx2_hlift16_w5x3 };
            headroom = true;
        } else if (w97) {
            ord_init_avx2_w9x7_multipliers();
            if (st.step_idx == 0)
                r = { ord_avx2_vlift16_w9x7_step0, ord_avx2_hlift16_w9x7_step0 };
            else if (st.step_idx == 1)
                r = { ord_avx2_vlift16_w9x7_step1, ord_avx2_hlift16_w9x7_step1 };
            else
                r = { ord_avx2_vlift16_w9x7_step23, ord_avx2_hlift16_w9x7_step23 };
            headroom = st.step_idx != 1;
        } else if (other) {
            r = two ? routines16 { ord_avx2_vlift16_2tap, ord_avx2_hlift16_2tap }
                    : routines16 { ord_avx2_vlift16_4tap, ord_avx2_hlift16_4tap };
            headroom = false;
        }
    }
}

// There is no headroom argument: the flag stays false for 32-bit steps. Reversible steps of other
// kernels find a routine only from level 7, and without the 16-bit coefficient check, because
// taps32 multiplies by full 32-bit factors.
void choose32(const ord_lifting_step& st, int level, routines32& r)
{
    const bool w53 = is_w5x3_step(st);
    const bool taps = st.support_length >= 1 && st.support_length <= 4;
    const bool two = st.support_length <= 2;
    if (level >= 2) {
        if (w53)
            r = st.step_idx == 0 ? routines32 { ord_sse2_vlift32_w5x3_step0, ord_sse2_hlift32_w5x3_step0 }
                                 : routines32 { ord_sse2_vlift32_w5x3, ord_sse2_hlift32_w5x3 };
        else if (!st.reversible && taps)
            r = two ? routines32 { ord_sse2_vlift32_float2, ord_sse2_hlift32_float2 }
                    : routines32 { ord_sse2_vlift32_float4, ord_sse2_hlift32_float4 };
    }
    if (level >= 7) {
        if (w53)
            r = st.step_idx == 0 ? routines32 { ord_avx2_vlift32_w5x3_step0, ord_avx2_hlift32_w5x3_step0 }
                                 : routines32 { ord_avx2_vlift32_w5x3, ord_avx2_hlift32_w5x3 };
        else if (!st.reversible && taps)
            r = two ? routines32 { ord_avx2_vlift32_float2, ord_avx2_hlift32_float2 }
                    : routines32 { ord_avx2_vlift32_float4, ord_avx2_hlift32_float4 };
        else if (is_other_kernel(st) && st.reversible)
            r = two ? routines32 { ord_avx2_vlift32_2tap, ord_avx2_hlift32_2tap }
                    : routines32 { ord_avx2_vlift32_4tap, ord_avx2_hlift32_4tap };
    }
}
#endif

} // namespace

// Rewrites the routine pointers and the flag of one direction in every step and leaves the other
// direction's fields alone, so a step used both ways needs two calls. A null pointer afterwards
// means the generic arithmetic.
void ord_choose_lifting_routines(
    ord_lifting_step* steps, int num_steps, bool vertical, bool use_shorts, int level, bool analysis)
{
    for (int s = 0; s < num_steps; s++) {
        ord_lifting_step& st = steps[s];
        // Bound to the step's own field, so what choose16 assigns lands directly in the
        // descriptor.
        bool& headroom = vertical ? st.vert_add_shorts_first : st.hor_add_shorts_first;
        if (vertical) {
            st.vlift16 = nullptr;
            st.vlift32 = nullptr;
        } else {
            st.hlift16 = nullptr;
            st.hlift32 = nullptr;
        }
        // Cleared before choosing, because a step that matches nothing would otherwise keep the
        // flag of an earlier configuration.
        headroom = false;
#if ORD_X86_KERNELS
        // A step without taps ends here with null pointers and a cleared flag.
        if (st.support_length == 0)
            continue;
        if (use_shorts) {
            routines16 r { nullptr, nullptr };
            choose16(st, level, analysis, r, headroom);
            if (vertical)
                st.vlift16 = r.v;
            else
                st.hlift16 = r.h;
        } else {
            routines32 r { nullptr, nullptr };
            choose32(st, level, r);
            if (vertical)
                st.vlift32 = r.v;
            else
                st.hlift32 = r.h;
        }
#else
        (void)use_shorts;
        (void)level;
        (void)analysis;
#endif
    }
}

// A routine is taken only if the pairs fill at least one of its vectors: 12 pairs of 16-bit
// samples at level 7 get the SSE2 routine, 16 get AVX2, and 7 get null. SSE2 has a separate
// routine for a nonzero upshift, while the AVX2 one receives the upshift as an argument.
ord_interleave_func ord_choose_interleave(bool use_shorts, int pairs, int upshift, int level)
{
    ord_interleave_func f = nullptr;
#if ORD_X86_KERNELS
    if (use_shorts) {
        if (level >= 2 && pairs > 7)
            f = upshift != 0 ? ord_sse2_interleave16_shift : ord_sse2_interleave16;
        if (level >= 7 && pairs > 15)
            f = ord_avx2_interleave16;
    } else {
        if (level >= 2 && pairs > 3)
            f = ord_sse2_interleave32;
        if (level >= 7 && pairs > 7)
            f = ord_avx2_interleave32;
    }
#else
    (void)use_shorts;
    (void)pairs;
    (void)upshift;
    (void)level;
#endif
    return f;
}

#if ORD_X86_KERNELS
namespace {
// Adapts the unshifted routine to the five-argument pointer type by dropping the downshift, which
// is zero whenever this wrapper is chosen.
void sse2_deinterleave16_plain(const std::int16_t* in, std::int16_t* first, std::int16_t* second, int pairs, int)
{
    ord_sse2_deinterleave16(in, first, second, pairs);
}
void avx2_deinterleave16_plain(const std::int16_t* in, std::int16_t* first, std::int16_t* second, int pairs, int)
{
    ord_avx2_deinterleave16(in, first, second, pairs);
}
} // namespace
#endif

// Uses the same vector-size thresholds as the 16-bit interleave; a nonzero downshift selects the
// shifting variant at either level.
ord_deinterleave16_func ord_choose_deinterleave16(int pairs, int downshift, int level)
{
    ord_deinterleave16_func f = nullptr;
#if ORD_X86_KERNELS
    if (level >= 2 && pairs > 7)
        f = downshift != 0 ? ord_sse2_deinterleave16_shift : sse2_deinterleave16_plain;
    if (level >= 7 && pairs > 15)
        f = downshift != 0 ? ord_avx2_deinterleave16_shift : avx2_deinterleave16_plain;
#else
    (void)pairs;
    (void)downshift;
    (void)level;
#endif
    return f;
}

// Only AVX2 has a routine here, so lower levels and rows under 8 pairs get null, which
// ord_analysis takes as the generic loop.
ord_deinterleave32_func ord_choose_deinterleave32(int pairs, int level)
{
#if ORD_X86_KERNELS
    if (level >= 7 && pairs > 7)
        return ord_avx2_deinterleave32;
#else
    (void)pairs;
    (void)level;
#endif
    return nullptr;
}
