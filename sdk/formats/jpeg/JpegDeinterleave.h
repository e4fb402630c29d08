#pragma once
// Splitting libjpeg's pixel-interleaved output rows into the band rows of a
// scene buffer. The decoder spends as long here as in a plain copy: one pass
// over the row whatever the number of components, in SIMD registers where
// the processor has SSSE3 (chosen at run time).
#include <cstdint>

namespace Norvane {

// Copies `width` pixels of `components` interleaved 8-bit samples from `in`
// to the rows out[0] .. out[components - 1]; `invert` stores 255 - v (Adobe
// CMYK). Any number of components is accepted; 1, 3 and 4 take fast paths.
void deinterleaveSamples8(const std::uint8_t* in, std::uint8_t* const* out, std::uint32_t components,
                          std::uint32_t width, bool invert);

// The same for 16-bit samples holding values up to `maxSample`; `invert`
// stores maxSample - v.
void deinterleaveSamples16(const std::uint16_t* in, std::uint16_t* const* out, std::uint32_t components,
                           std::uint32_t width, bool invert, std::uint16_t maxSample);

// Test hook: false makes the 8-bit form use its portable loops even where
// SSSE3 is there, so that both paths can be compared; true restores the
// probe's choice.
void setDeinterleaveSimdAllowed(bool allowed);

} // namespace Norvane
