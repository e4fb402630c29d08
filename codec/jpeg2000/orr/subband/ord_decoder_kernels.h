#pragma once
// Vector zero and transfer kernels of the subband decoder, one file per
// instruction set (ord_decoder_sse2.cpp, _ssse3.cpp, _avx.cpp, _avx2.cpp). Each works on
// whole rows of a multiple of 8 samples and writes exactly `width` samples
// from `column` of each line.
//
// Transfer kernels dequantise sign-magnitude block samples:
// - reversible: +/-(m >> (31 - K)), 16-bit lines saturated; exactly the
//   generic result;
// - irreversible, 32-bit lines: the float +/-m x delta x 2^(K - 31), exactly
//   the generic result;
// - irreversible, 16-bit lines (13 fraction bits): +/-m x delta x 8192 x
//   2^(K - 31) in single precision, rounded to nearest and saturated, which
//   may differ by one unit from the generic fixed-point arithmetic.

#include "orr/subband/ord_decoder.h"

// Level 2.
void ord_sse2_decoder_zero16(void* const* lines, int num_lines, int column, int width);
void ord_sse2_decoder_zero32(void* const* lines, int num_lines, int column, int width);
void ord_sse2_decoder_rev16(const std::int32_t* source, void* const* lines, int num_lines, int column, int width,
    int K, float delta);
void ord_sse2_decoder_fixed16(const std::int32_t* source, void* const* lines, int num_lines, int column, int width,
    int K, float delta);
// Level 4.
void ord_ssse3_decoder_rev16(const std::int32_t* source, void* const* lines, int num_lines, int column, int width,
    int K, float delta);
void ord_ssse3_decoder_rev32(const std::int32_t* source, void* const* lines, int num_lines, int column, int width,
    int K, float delta);
// Level 6.
void ord_avx_decoder_fixed16(const std::int32_t* source, void* const* lines, int num_lines, int column, int width,
    int K, float delta);
void ord_avx_decoder_float32(const std::int32_t* source, void* const* lines, int num_lines, int column, int width,
    int K, float delta);
// Level 7.
void ord_avx2_decoder_rev16(const std::int32_t* source, void* const* lines, int num_lines, int column, int width,
    int K, float delta);
void ord_avx2_decoder_rev32(const std::int32_t* source, void* const* lines, int num_lines, int column, int width,
    int K, float delta);

// The kernels for a decoder's lines and block orientation at a SIMD level
// (null: the general path).
ord_decoder_zero_kernel ord_choose_decoder_zero_kernel(bool use_shorts, int level);
ord_decoder_transfer_kernel ord_choose_decoder_transfer_kernel(
    bool use_shorts, bool reversible, bool reorients, int level);
