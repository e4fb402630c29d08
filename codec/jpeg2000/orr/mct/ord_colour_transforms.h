#pragma once
// The colour transforms of ISO/IEC 15444-1: the reversible RCT and the irreversible ICT,
// forward and inverse, on 16-bit and 32-bit sample lines, reached through one
// process-wide table of kernels that the start-up sequence fills by SIMD
// level. Choosing a kernel then costs one indexed load per line.
//
// Every kernel transforms three lines in place, sample by sample:
// kernel(line 0, line 1, line 2, n). Forward kernels take R, G, B and leave
// Y, Cb, Cr (the RCT: Y, B - G, R - G); inverse kernels the reverse. A count
// of 0 or less leaves the lines untouched. Sample forms: 16-bit integers,
// 16-bit fixed point with 13 fraction bits (nominal range -4096 .. 4096),
// 32-bit integers, 32-bit floats (nominal range -0.5 .. 0.5).

#include <span>

using ord_colour_kernel = void (*)(void* line0, void* line1, void* line2, int n);

// Table entries.
enum ord_colour_entry : int {
    ord_forward_rct16 = 0,   // 16-bit integers
    ord_forward_ict16 = 1,   // 16-bit fixed point
    ord_forward_rct32 = 2,   // 32-bit integers
    ord_forward_ict_float = 3,
    ord_inverse_rct16 = 4,
    ord_inverse_ict16 = 5,
    ord_inverse_rct32 = 6,
    ord_inverse_ict_float = 7,
};
constexpr int ord_colour_entries = 8;

extern ord_colour_kernel ord_colour_transform_table[ord_colour_entries];

// The generic kernels, one per entry: exact integer arithmetic (16-bit
// samples computed in 32 bits and stored back truncated to 16 bits; 32-bit
// samples wrap), the 16-bit ICT with 14-bit constants and rounding, the float
// ICT in double precision stored as single precision.
extern const ord_colour_kernel ord_generic_colour_kernels[ord_colour_entries];

// The vector kernels, one address per entry, null where a set has none (and
// everywhere off x86). They work on whole vectors and so read and write past
// the count up to the end of the last vector (at most 15 16-bit or 7 32-bit
// samples), which the lines' rounded right extensions allow. The 16-bit RCT
// kernels saturate their sums to 16 bits; the 16-bit ICT kernels approximate
// the generic arithmetic (SSE2: inverse within one unit, forward within two,
// over the nominal range; SSSE3 and AVX2, with 15-bit constants: within one)
// and saturate; the float kernels work in single precision.
//   SSE2, level 2: every entry, 8 16-bit, 4 32-bit or 4 float samples a step.
//   SSSE3, level 4: the 16-bit ICT (entries 1 and 5), 8 samples a step.
//   AVX, level 6: the float ICT (entries 3 and 7), 8 samples a step.
//   AVX2, level 7: every entry, 16 16-bit or 8 32-bit samples a step, the
//   float ICT with fused multiply-adds.
extern const ord_colour_kernel ord_sse2_colour_kernels[ord_colour_entries];
extern const ord_colour_kernel ord_ssse3_colour_kernels[ord_colour_entries];
extern const ord_colour_kernel ord_avx_colour_kernels[ord_colour_entries];
extern const ord_colour_kernel ord_avx2_colour_kernels[ord_colour_entries];

// Vector kernels that replace entries from a SIMD level on: `kernels` has
// one address per entry, null for an entry the set leaves as it was.
struct ord_colour_kernel_set {
    int min_level;
    const ord_colour_kernel* kernels;
};

// Fills `table` with the generic kernels, then applies each set whose level
// is reached, in order, a later set replacing an earlier one's choice.
void ord_choose_colour_kernels(
    int level, std::span<const ord_colour_kernel_set> sets, ord_colour_kernel (&table)[ord_colour_entries]);

// Fills the process-wide table for the level `ord_get_simd_level` reports.
void ord_select_colour_transform_kernels();
