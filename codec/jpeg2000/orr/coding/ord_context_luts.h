#pragma once
// The lookup tables that turn a sample's neighbourhood into a coding context
// of the block coder.
//
// Significance tables are indexed by a 9-bit pattern of significant
// neighbours: bit 0 above-left, 1 above, 2 above-right, 3 left, 4 the sample
// itself (always masked off), 5 right, 6 below-left, 7 below, 8 below-right.
// Each entry is a significance context label 0 to 8.
//
// The sign table is indexed by a significance bit and a sign bit (1 =
// negative) for each direct neighbour: bits 0-1 above, 2-3 left, 4-5 right,
// 6-7 below. Each entry is k << 1 | x: k the sign context offset 0 to 4, x
// the bit to XOR with the decoded symbol to obtain the sign.

#include <cstdint>

// Tables for LL/LH, HL and HH code-blocks.
extern std::uint8_t ord_sig_context_lut[3][512];
// The table of each band index (0 LL, 1 HL, 2 LH, 3 HH).
extern const std::uint8_t* ord_sig_context_lut_of_band[4];
extern std::uint8_t ord_sign_context_lut[256];

void ord_init_significance_context_luts();
void ord_init_sign_context_lut();
