#pragma once
// Vector lifting and interleave routines of the wavelet stages, one file per
// instruction set (ord_lifting_sse2.cpp, _ssse3.cpp, _avx2.cpp), and the
// choice of them for a stage's steps.
//
// Every routine works on whole vectors from index 0: 8 16-bit samples or 4
// 32-bit samples a step with 128-bit registers, 16 or 8 with 256-bit ones,
// so it may read and write up to one vector past the count; the stages' line
// buffers are padded for this. Vertical routines: (sources, input, output,
// count, step, synthesis?), column k of the output from column k of the
// input and the Ls source rows. Horizontal routines: (source, target, count,
// step, synthesis?), target k updated in place from source k .. k + Ls - 1,
// the source positioned at the first source sample of target 0.
//
// Routines that depart from the generic arithmetic of ord_lifting_step:
// - W5X3 on 16-bit samples adds its two sources in 16 bits (wrapping).
// - W9X7 on 16-bit samples approximates the four lifting factors in its own
//   fixed point (tables A, B at 128 bits; table C with rounded high
//   multiplies from SSSE3 on), within a unit or two of the generic result.
// - Float routines add their products in another order (pairwise, or fused
//   multiply-adds), within float rounding of the generic result.
// - Other 16-bit kernels keep the lifting term to 16 bits: saturated, except
//   the 128-bit horizontal routine, which keeps its low 16 bits.
// Interleave routines (even-or-odd first half, second half, output, pairs,
// left shift) write exactly 2 x pairs samples. De-interleave routines of the
// forward transform (input, first half, second half, pairs[, downshift])
// split exactly 2 x pairs samples: first[k] = in[2k], second[k] = in[2k+1],
// the downshifting variant storing (v + 2^(ds-1)) >> ds without overflow.

#include <cstdint>

#include "orr/dwt/ord_lifting_step.h"

using ord_interleave_func = void (*)(const void* first, const void* second, void* out, int pairs, int upshift);

// Level 2 (SSE2).
void ord_sse2_vlift16_w5x3_step0(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_sse2_vlift16_w5x3(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_sse2_hlift16_w5x3_step0(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_sse2_hlift16_w5x3(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_sse2_vlift32_w5x3_step0(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_sse2_vlift32_w5x3(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_sse2_hlift32_w5x3_step0(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_sse2_hlift32_w5x3(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);
// W9X7 on 16-bit samples, all four steps (tables A and B).
void ord_sse2_vlift16_w9x7(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_sse2_hlift16_w9x7(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
// Other kernels on 16-bit samples, 1-2 and 3-4 taps.
void ord_sse2_vlift16_2tap(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_sse2_vlift16_4tap(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_sse2_hlift16_2tap(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_sse2_hlift16_4tap(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
// Irreversible kernels on float lines (passed as int32 pointers), 1-2 and
// 3-4 taps.
void ord_sse2_vlift32_float2(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_sse2_vlift32_float4(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_sse2_hlift32_float2(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_sse2_hlift32_float4(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_sse2_interleave16(const void* first, const void* second, void* out, int pairs, int upshift);
void ord_sse2_interleave16_shift(const void* first, const void* second, void* out, int pairs, int upshift);
void ord_sse2_interleave32(const void* first, const void* second, void* out, int pairs, int upshift);
void ord_sse2_deinterleave16(const std::int16_t* in, std::int16_t* first, std::int16_t* second, int pairs);
void ord_sse2_deinterleave16_shift(
    const std::int16_t* in, std::int16_t* first, std::int16_t* second, int pairs, int downshift);

// Level 4 (SSSE3): W9X7 on 16-bit samples with table C.
// Builds table C once per process and returns its four multipliers.
const std::int16_t* ord_init_ssse3_w9x7_multipliers();
void ord_ssse3_vlift16_w9x7_step0(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_ssse3_vlift16_w9x7_step1(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_ssse3_vlift16_w9x7_step23(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_ssse3_hlift16_w9x7_step0(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_ssse3_hlift16_w9x7_step1(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_ssse3_hlift16_w9x7_step23(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);

// Level 7 (AVX2 with FMA).
const std::int16_t* ord_init_avx2_w9x7_multipliers();
void ord_avx2_vlift16_w5x3_step0(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift16_w5x3(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift16_w5x3_step0(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift16_w5x3(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift32_w5x3_step0(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift32_w5x3(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift32_w5x3_step0(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift32_w5x3(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift16_w9x7_step0(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift16_w9x7_step1(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift16_w9x7_step23(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift16_w9x7_step0(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift16_w9x7_step1(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift16_w9x7_step23(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift16_2tap(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift16_4tap(std::int16_t** sources, std::int16_t* input, std::int16_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift16_2tap(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift16_4tap(
    std::int16_t* source, std::int16_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift32_float2(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift32_float4(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift32_float2(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift32_float4(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);
// Reversible kernels of explicit steps on 32-bit integers.
void ord_avx2_vlift32_2tap(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_vlift32_4tap(std::int32_t** sources, std::int32_t* input, std::int32_t* output, int count,
    const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift32_2tap(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_hlift32_4tap(
    std::int32_t* source, std::int32_t* target, int count, const ord_lifting_step* step, bool synthesis);
void ord_avx2_interleave16(const void* first, const void* second, void* out, int pairs, int upshift);
void ord_avx2_interleave32(const void* first, const void* second, void* out, int pairs, int upshift);
void ord_avx2_deinterleave16(const std::int16_t* in, std::int16_t* first, std::int16_t* second, int pairs);
void ord_avx2_deinterleave16_shift(
    const std::int16_t* in, std::int16_t* first, std::int16_t* second, int pairs, int downshift);
void ord_avx2_deinterleave32(const std::int32_t* in, std::int32_t* first, std::int32_t* second, int pairs);

// Chooses the routines of a stage's steps for the SIMD level: fills the
// vertical or horizontal routine slots and headroom flags of `steps` (null
// where the generic arithmetic stays). 16-bit or 32-bit lines as given.
// The forward transform (`analysis`) takes no 16-bit routine for other
// kernels at level 2.
void ord_choose_lifting_routines(
    ord_lifting_step* steps, int num_steps, bool vertical, bool use_shorts, int level, bool analysis = false);
// The interleave routine for `pairs` output pairs (null: the generic loop).
ord_interleave_func ord_choose_interleave(bool use_shorts, int pairs, int upshift, int level);
// The forward transform's de-interleave routine for a row of `pairs` pairs
// (ceil(width / 2)) and the given downshift of 16-bit samples; null: the
// generic loop. 16-bit routines are written (first, second, in, pairs,
// downshift), the plain ones ignoring the downshift.
using ord_deinterleave16_func = void (*)(const std::int16_t* in, std::int16_t* first, std::int16_t* second, int pairs,
    int downshift);
using ord_deinterleave32_func = void (*)(const std::int32_t* in, std::int32_t* first, std::int32_t* second, int pairs);
ord_deinterleave16_func ord_choose_deinterleave16(int pairs, int downshift, int level);
ord_deinterleave32_func ord_choose_deinterleave32(int pairs, int level);
