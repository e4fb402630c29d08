#pragma once
// Vector quantisation kernels of the subband encoder (SSSE3, level 4). Each
// quantises `num_lines` full rows of `width` samples (a multiple of 8) from
// `column` of each line into sign-magnitude words, rows `width` entries
// apart from `dest`, and returns the OR of the magnitudes. Every kernel
// gives exactly the words of `ord_quantizer`, saturation included.

#include <cstdint>

#include "orr/subband/ord_encoder.h"

using ord_encoder_quant_kernel = std::uint32_t (*)(
    void* const* lines, int num_lines, int column, int width, std::int32_t* dest, const ord_quantizer& q);

std::uint32_t ord_ssse3_encoder_rev16(
    void* const* lines, int num_lines, int column, int width, std::int32_t* dest, const ord_quantizer& q);
std::uint32_t ord_ssse3_encoder_rev32(
    void* const* lines, int num_lines, int column, int width, std::int32_t* dest, const ord_quantizer& q);
std::uint32_t ord_ssse3_encoder_fixed16(
    void* const* lines, int num_lines, int column, int width, std::int32_t* dest, const ord_quantizer& q);
std::uint32_t ord_ssse3_encoder_float32(
    void* const* lines, int num_lines, int column, int width, std::int32_t* dest, const ord_quantizer& q);

// The kernel for a quantiser at a SIMD level, or null for the general path:
// none below level 4, for flipped or transposed blocks, for 16-bit
// reversible lines of more than 15 planes, or for reversible K outside
// 1 .. 31.
ord_encoder_quant_kernel ord_choose_encoder_kernel(const ord_quantizer& q, bool reorients, int level);
