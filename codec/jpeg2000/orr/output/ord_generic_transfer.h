#pragma once
// The generic conversions of the stripe decompressor: one row of an engine
// line (16-bit or 32-bit; integer, fixed-point or float samples, centred on
// zero) into the caller's samples at a sample gap, and the constant pad
// channel beside it. The vector transfer kernels give the same values.

#include <cstdint>

// The buffer types (`ord_transfer_bytes` ...) are declared with the kernels.
#include "orr/output/ord_transfer_kernels.h"

// Converts `width` samples of `src` into `dst` (sample 0 at `dst`, then every
// `gap` samples). `shorts`: the line holds 16-bit samples, else 32-bit words;
// `integers`: the samples are integers of `bit_depth` bits, else 16-bit fixed
// point with 13 fraction bits or floats of nominal range -0.5 .. 0.5.
// `precision` is already clamped to the buffer type's range (for floats, the
// power-of-two exponent of the full-scale value).
void ord_generic_transfer(int buffer_type, const void* src, bool shorts, bool integers, void* dst, int width, int gap,
    int precision, int bit_depth, bool is_signed);

// Writes `width` pad values at `gap` from one sample before (pad flag bit 0)
// or after (bit 1) `dst`; nothing when the gap is 1 or neither bit is set.
void ord_generic_pad(int buffer_type, void* dst, int width, int gap, int precision, bool is_signed, int pad_flags);
