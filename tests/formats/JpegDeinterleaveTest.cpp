/*
 * Checks the splitting of interleaved 8-bit and 16-bit samples into one row per component, against
 * a plain indexing formula worked out in the test itself. One test runs through the code path,
 * component count, width and inversion in nested loops, with fresh inputs and outputs for each
 * combination. The path is chosen by a process-wide switch, which has to be set before the calls
 * and is turned back on at the end for later tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "formats/jpeg/JpegDeinterleave.h"

using namespace Norvane;

namespace {

// Both the SIMD and the portable paths split every width (whole 16-pixel
// steps, tails, none) of every component count into the reference's rows,
// inverted or not, and write nothing past a row's end.
TEST(JpegDeinterleaveTest, EveryPathMatchesTheReference)
{
    for (const bool simd : {true, false}) {
        setDeinterleaveSimdAllowed(simd);
        for (std::uint32_t components = 1; components <= 5; ++components) {
            for (const std::uint32_t width : {0u, 1u, 15u, 16u, 17u, 33u, 100u}) {
                for (const bool invert : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "simd " << simd << " components " << components << " width "
                                                    << width << " invert " << invert);
                    // At width 0 the inputs are empty, and the calls must then leave the outputs
                    // alone.
                    std::vector<std::uint8_t> in(std::size_t(width) * components);
                    std::vector<std::uint16_t> in16(in.size());
                    for (std::size_t i = 0; i < in.size(); ++i) {
                        in[i] = static_cast<std::uint8_t>(i * 37 + 11);
                        // The modulus keeps samples within 0 to 4095, so that inverting them as
                        // 4095 - v can't go below zero.
                        in16[i] = static_cast<std::uint16_t>((i * 997 + 5) % 4096);
                    }
                    // Each row has one element more than the width, preset to a marker value. A
                    // write past the row's end changes it and is caught by the checks on index
                    // width below.
                    std::vector<std::vector<std::uint8_t>> rows(components, std::vector<std::uint8_t>(width + 1, 0x5A));
                    std::vector<std::vector<std::uint16_t>> rows16(components,
                                                                   std::vector<std::uint16_t>(width + 1, 0x5A5A));
                    std::vector<std::uint8_t*> out;
                    std::vector<std::uint16_t*> out16;
                    for (std::uint32_t k = 0; k < components; ++k) {
                        out.push_back(rows[k].data());
                        out16.push_back(rows16[k].data());
                    }
                    deinterleaveSamples8(in.data(), out.data(), components, width, invert);
                    deinterleaveSamples16(in16.data(), out16.data(), components, width, invert, 4095);
                    for (std::uint32_t k = 0; k < components; ++k) {
                        for (std::uint32_t c = 0; c < width; ++c) {
                            // Sample k of column c sits at c * components + k: with 3 components,
                            // column 2 of band 1 is input 7. Inverted, an 8-bit 11 becomes 244.
                            const std::uint8_t v = in[std::size_t(c) * components + k];
                            const std::uint16_t v16 = in16[std::size_t(c) * components + k];
                            ASSERT_EQ(rows[k][c], invert ? 255 - v : v) << "band " << k << " column " << c;
                            ASSERT_EQ(rows16[k][c], invert ? 4095 - v16 : v16) << "band " << k << " column " << c;
                        }
                        EXPECT_EQ(rows[k][width], 0x5A);
                        EXPECT_EQ(rows16[k][width], 0x5A5A);
                    }
                }
            }
        }
    }
    setDeinterleaveSimdAllowed(true);
}

} // namespace
