#pragma once
// Sample transfer kernels: vector replacements for the stripe decompressor's
// generic conversion of decoded lines into a caller's buffer, for the common
// layouts (one component with unit sample gap into 8-bit, 16-bit or float
// samples; three or four interleaved 8-bit channels). One call converts one
// line (or one line of every channel of an interleaved group) and writes
// exactly `width` samples or pixels, nothing outside them.
//
// Each kernel gives the values of the generic conversion with the same
// precision, bit depth and signedness, except that kernels fed by float lines
// round x * 2^P to the nearest integer with ties to even, where the generic
// conversion truncates x * 2^24 and rounds halves up: the two may differ by
// one unit where x * 2^P lies at (or within 2^(P-24) of) a half-integer.
//
// Sources: SSSE3-level kernels may read each source line up to the next
// multiple of 16 samples past the width, AVX2 kernels only inside the line;
// the engine's lines and the decompressor's pad lines leave that room. No
// alignment is needed anywhere. Streaming stores (bit 0 of the store
// preferences) are used by the AVX2 kernels and the SSSE3 8-bit one-component
// kernel, only when the destination is aligned to its sample size; a store
// fence follows them.

#include <cstdint>

// kernel(destination, source lines, width, P, Q, absolute, signed, store preferences)
//   destination: the line's first output sample, or the first byte of the
//     first pixel of an interleaved group;
//   source lines: entry k feeds channel k of each pixel (one-component kernels
//     read entry 0 only); 16-bit lines, 32-bit integer lines or float lines as
//     the kernel's name says;
//   P: the buffer precision (1..8 for 8-bit, 1..16 for 16-bit buffers), or
//     the exponent E (-64..64) of a float buffer;
//   Q: the component's bit depth; absolute: the lines hold integers (else
//     16-bit fixed point with 13 fraction bits, or floats); signed: signed
//     16-bit or float output (8-bit output is always unsigned).
using ord_transfer_kernel = void (*)(void* destination, const void* const* sources, int width, int precision,
                                     int original_precision, bool absolute, bool is_signed, int store_preferences);

// Buffer types, as the stripe decompressor numbers them.
constexpr int ord_transfer_bytes = 0;
constexpr int ord_transfer_words = 1;
constexpr int ord_transfer_ints = 2;
constexpr int ord_transfer_floats = 6;

// Bit 0 of the store preferences: streaming (non-temporal) stores.
constexpr int ord_transfer_streaming = 1;

// The kernel for one tile-component, or null when the generic conversion must
// be used:
//   shorts, absolute: the line representation (16-bit lines; integer lines);
//   buffer_type: one of the constants above; sample_gap: 1 for one component
//     per buffer, 3 or 4 for a complete interleaved 8-bit group;
//   width: samples (pixels) per line; precision P (already clamped to the
//     buffer's range), original precision Q (the component's bit depth);
//   level: the stored SIMD level (`ord_simd_level`).
// SSSE3-level kernels need level 4 and a width above 16 (8-bit buffers) or 8
// (16-bit and float buffers), AVX2 kernels level 7 and a width above 32.
// 16-bit integer lines need Q < 16 (and P <= Q into 8-bit buffers), 32-bit
// integer lines go to 16-bit buffers only, with P <= Q <= 32. The shuffle
// tables its kernels read are built before a kernel is returned (once per
// process, safe from several threads).
ord_transfer_kernel ord_select_transfer_kernel(bool shorts, bool absolute, int buffer_type, int sample_gap, int width,
                                               int precision, int original_precision, int level);

// Byte-shuffle patterns: G0, G1, G2 (split three-channel streams), S0, S1, S2
// (their inverses: interleave runs of 6/5/5, 5/6/5 and 5/5/6 channel bytes
// into three-channel pixels), T (4 x 4 byte transpose).
enum ord_shuffle_index : int { ord_shuffle_g0, ord_shuffle_g1, ord_shuffle_g2, ord_shuffle_s0, ord_shuffle_s1,
                               ord_shuffle_s2, ord_shuffle_t };
constexpr int ord_shuffle_patterns = 7;
// Each pattern in 16 bytes; in 32 bytes (repeated in both halves).
alignas(16) extern std::uint8_t ord_ssse3_shuffles[ord_shuffle_patterns][16];
alignas(32) extern std::uint8_t ord_avx2_shuffles[ord_shuffle_patterns][32];
// Word permutations for 256-bit vectors: L0 = 0 4 1 5 2 6 3 7 (restores sample
// order after two stages of in-half packs), L1 = 0 2 4 6 1 3 5 7.
alignas(32) extern std::uint32_t ord_avx2_lane_orders[2][8];

// The table builders; each runs its body once per process whatever the number
// of calls or threads. `ord_select_transfer_kernel` calls them as its level
// needs; code that calls kernels directly calls them first.
void ord_init_ssse3_shuffles();
void ord_init_avx2_shuffles();

// SSSE3 level (the three-channel kernels use SSSE3, the others SSE2 only).
void ord_ssse3_shorts_to_bytes(void*, const void* const*, int, int, int, bool, bool, int);
void ord_ssse3_floats_to_bytes(void*, const void* const*, int, int, int, bool, bool, int);
void ord_ssse3_shorts_to_words(void*, const void* const*, int, int, int, bool, bool, int);
void ord_ssse3_floats_to_words(void*, const void* const*, int, int, int, bool, bool, int);
void ord_ssse3_ints_to_words(void*, const void* const*, int, int, int, bool, bool, int);
void ord_ssse3_floats_to_floats(void*, const void* const*, int, int, int, bool, bool, int);
void ord_ssse3_shorts_to_bytes_x3(void*, const void* const*, int, int, int, bool, bool, int);
void ord_ssse3_floats_to_bytes_x3(void*, const void* const*, int, int, int, bool, bool, int);
void ord_ssse3_shorts_to_bytes_x4(void*, const void* const*, int, int, int, bool, bool, int);
void ord_ssse3_floats_to_bytes_x4(void*, const void* const*, int, int, int, bool, bool, int);

// AVX2 level (with BMI2 and FMA).
void ord_avx2_shorts_to_bytes(void*, const void* const*, int, int, int, bool, bool, int);
void ord_avx2_floats_to_bytes(void*, const void* const*, int, int, int, bool, bool, int);
void ord_avx2_shorts_to_words(void*, const void* const*, int, int, int, bool, bool, int);
void ord_avx2_floats_to_words(void*, const void* const*, int, int, int, bool, bool, int);
void ord_avx2_ints_to_words(void*, const void* const*, int, int, int, bool, bool, int);
void ord_avx2_floats_to_floats(void*, const void* const*, int, int, int, bool, bool, int);
void ord_avx2_shorts_to_bytes_x3(void*, const void* const*, int, int, int, bool, bool, int);
void ord_avx2_floats_to_bytes_x3(void*, const void* const*, int, int, int, bool, bool, int);
void ord_avx2_shorts_to_bytes_x4(void*, const void* const*, int, int, int, bool, bool, int);
void ord_avx2_floats_to_bytes_x4(void*, const void* const*, int, int, int, bool, bool, int);

// Import direction: one row of a caller's buffer into one, three or four
// lines. No decoding path uses these; they complete the set for encoding.
// kernel(destination lines, source buffer, width, P, Q, absolute, signed):
// a buffer sample x becomes the 16-bit value v = ((x - (signed ? 0 : h(P)))
// mod 2^P) * 2^(16-P), then v / 65536 in a float line, v >> (16 - B) in a
// 16-bit line (B = Q for integer lines, 13 for fixed point), (v * 65536) >>
// (32 - Q) in a 32-bit line. Float buffers give x * 2^-E - (signed ? 0 : 0.5),
// P being the exponent E. Interleaved buffers feed line k from channel k.
// SSSE3-level members read the buffer only inside the width and may write
// each line up to 7 samples past it (whole vectors of 8 16-bit or 4 32-bit
// samples); AVX2 members need a width of at least 16 and stay inside it.
using ord_import_kernel = void (*)(void* const* lines, const void* source, int width, int precision,
                                   int original_precision, bool absolute, bool is_signed);

void ord_ssse3_import_floats_to_floats(void* const*, const void*, int, int, int, bool, bool);
void ord_ssse3_import_words_to_floats(void* const*, const void*, int, int, int, bool, bool);
void ord_ssse3_import_bytes_to_floats(void* const*, const void*, int, int, int, bool, bool);
void ord_ssse3_import_bytes_x3_to_floats(void* const*, const void*, int, int, int, bool, bool);
void ord_ssse3_import_bytes_x4_to_floats(void* const*, const void*, int, int, int, bool, bool);
void ord_ssse3_import_words_to_shorts(void* const*, const void*, int, int, int, bool, bool);
void ord_ssse3_import_bytes_to_shorts(void* const*, const void*, int, int, int, bool, bool);
void ord_ssse3_import_bytes_x3_to_shorts(void* const*, const void*, int, int, int, bool, bool);
void ord_ssse3_import_bytes_x4_to_shorts(void* const*, const void*, int, int, int, bool, bool);
void ord_ssse3_import_words_to_ints(void* const*, const void*, int, int, int, bool, bool);

void ord_avx2_import_floats_to_floats(void* const*, const void*, int, int, int, bool, bool);
void ord_avx2_import_words_to_floats(void* const*, const void*, int, int, int, bool, bool);
void ord_avx2_import_bytes_to_floats(void* const*, const void*, int, int, int, bool, bool);
void ord_avx2_import_bytes_x3_to_floats(void* const*, const void*, int, int, int, bool, bool);
void ord_avx2_import_bytes_x4_to_floats(void* const*, const void*, int, int, int, bool, bool);
void ord_avx2_import_words_to_shorts(void* const*, const void*, int, int, int, bool, bool);
void ord_avx2_import_bytes_to_shorts(void* const*, const void*, int, int, int, bool, bool);
void ord_avx2_import_bytes_x3_to_shorts(void* const*, const void*, int, int, int, bool, bool);
void ord_avx2_import_bytes_x4_to_shorts(void* const*, const void*, int, int, int, bool, bool);
void ord_avx2_import_words_to_ints(void* const*, const void*, int, int, int, bool, bool);
