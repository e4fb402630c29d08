#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "jpeg2000/ord_startup.h"
#include "jpeg2000/transform/ord_colour_transforms.h"
#include "jpeg2000/transform/ord_processor_probe.h"

namespace {

template <typename T> struct Lines {
    std::vector<T> c[3];
    explicit Lines(std::size_t n) { for (auto& v : c) v.assign(n, T{}); }
    void set(std::size_t i, T a, T b, T d) { c[0][i] = a; c[1][i] = b; c[2][i] = d; }
    void run(int entry, int n) { ord_generic_colour_kernels[entry](c[0].data(), c[1].data(), c[2].data(), n); }
};

TEST(ColourTransforms, RctExampleOnBothWidths)
{
    Lines<std::int16_t> s(1);
    s.set(0, 200, 100, 50);
    s.run(ord_forward_rct16, 1);
    EXPECT_EQ(s.c[0][0], 112);
    EXPECT_EQ(s.c[1][0], -50);
    EXPECT_EQ(s.c[2][0], 100);
    s.run(ord_inverse_rct16, 1);
    EXPECT_EQ(s.c[0][0], 200);
    EXPECT_EQ(s.c[1][0], 100);
    EXPECT_EQ(s.c[2][0], 50);

    Lines<std::int32_t> w(1);
    w.set(0, 200, 100, 50);
    w.run(ord_forward_rct32, 1);
    EXPECT_EQ(w.c[0][0], 112);
    EXPECT_EQ(w.c[1][0], -50);
    EXPECT_EQ(w.c[2][0], 100);
}

// Forward then inverse RCT restores every triple whose differences fit the
// sample width.
template <typename T> void checkRctRoundTrip(int forward, int inverse, std::int64_t lo, std::int64_t hi)
{
    const std::size_t n = 100003; // not a multiple of any vector length
    Lines<T> s(n);
    std::mt19937_64 rng(44);
    std::uniform_int_distribution<std::int64_t> value(lo, hi);
    for (std::size_t i = 0; i < n; i++)
        s.set(i, T(value(rng)), T(value(rng)), T(value(rng)));
    // The corners of the range.
    for (int k = 0; k < 8; k++)
        s.set(k, T(k & 1 ? hi : lo), T(k & 2 ? hi : lo), T(k & 4 ? hi : lo));
    const Lines<T> original = s;
    s.run(forward, int(n));
    s.run(inverse, int(n));
    for (int c = 0; c < 3; c++)
        EXPECT_TRUE(s.c[c] == original.c[c]) << "component " << c;
}

TEST(ColourTransforms, RctRoundTripsExactly)
{
    checkRctRoundTrip<std::int16_t>(ord_forward_rct16, ord_inverse_rct16, -16384, 16383);
    // 32-bit lines carry up to 30 bits of precision plus the RCT's extra bit.
    checkRctRoundTrip<std::int32_t>(ord_forward_rct32, ord_inverse_rct32, -(1 << 29), (1 << 29) - 1);
}

TEST(ColourTransforms, Rct32WrapsModulo32Bits)
{
    // Out of range for the transform: the sums wrap as 32-bit integers rather
    // than overflow (R + 2G + B = 2^32 is 0).
    Lines<std::int32_t> w(1);
    w.set(0, 1 << 30, 1 << 30, 1 << 30);
    w.run(ord_forward_rct32, 1);
    EXPECT_EQ(w.c[0][0], 0);
    w.set(0, INT32_MAX, INT32_MIN, INT32_MAX);
    w.run(ord_inverse_rct32, 1); // Db + Dr = -1, so G = Y + 1 wraps
    EXPECT_EQ(w.c[1][0], INT32_MIN);
    EXPECT_EQ(w.c[0][0], -1); // Dr + G
    EXPECT_EQ(w.c[2][0], 0);  // Db + G
}

// The ICT of ISO/IEC 15444-1 Annex G in double precision.
std::array<double, 3> ictForward(double r, double g, double b)
{
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    return {y, (b - y) / 1.772, (r - y) / 1.402};
}

std::array<double, 3> ictInverse(double y, double cb, double cr)
{
    const double r = y + 1.402 * cr, b = y + 1.772 * cb;
    return {r, (y - 0.299 * r - 0.114 * b) / 0.587, b};
}

TEST(ColourTransforms, Ict16WithinItsRoundingOfTheExactTransform)
{
    Lines<std::int16_t> s(1);
    s.set(0, 1000, 0, 0);
    s.run(ord_inverse_ict16, 1);
    EXPECT_EQ(s.c[0][0], 1000);
    EXPECT_EQ(s.c[1][0], 1000);
    EXPECT_EQ(s.c[2][0], 1000);

    // Half a unit of rounding plus the error of the 14-bit constants over the
    // nominal range -4096 .. 4096 (forward: Y's error also passes into the
    // chroma differences).
    const double forward_bound[3] = {0.71, 0.93, 1.09};
    const double inverse_bound[3] = {0.60, 0.69, 0.62};
    const std::size_t n = 50000;
    std::mt19937 rng(97);
    std::uniform_int_distribution<int> value(-4096, 4096);
    Lines<std::int16_t> f(n), v(n);
    for (std::size_t i = 0; i < n; i++) {
        f.set(i, std::int16_t(value(rng)), std::int16_t(value(rng)), std::int16_t(value(rng)));
        v.set(i, std::int16_t(value(rng)), std::int16_t(value(rng)), std::int16_t(value(rng)));
    }
    const Lines<std::int16_t> f0 = f, v0 = v;
    f.run(ord_forward_ict16, int(n));
    v.run(ord_inverse_ict16, int(n));
    double worst_f[3] = {}, worst_v[3] = {};
    for (std::size_t i = 0; i < n; i++) {
        const auto rf = ictForward(f0.c[0][i], f0.c[1][i], f0.c[2][i]);
        const auto rv = ictInverse(v0.c[0][i], v0.c[1][i], v0.c[2][i]);
        for (int c = 0; c < 3; c++) {
            worst_f[c] = std::max(worst_f[c], std::abs(f.c[c][i] - rf[c]));
            worst_v[c] = std::max(worst_v[c], std::abs(v.c[c][i] - rv[c]));
        }
    }
    for (int c = 0; c < 3; c++) {
        EXPECT_LE(worst_f[c], forward_bound[c]) << "forward component " << c;
        EXPECT_LE(worst_v[c], inverse_bound[c]) << "inverse component " << c;
    }
}

// One unit in the last place of a float of this magnitude.
double ulp(double x)
{
    const float f = std::abs(static_cast<float>(x));
    return std::nextafter(f, INFINITY) - f;
}

TEST(ColourTransforms, FloatIctRoundsTheExactTransformOnce)
{
    const std::size_t n = 50000;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    Lines<float> f(n), v(n);
    for (std::size_t i = 0; i < n; i++) {
        f.set(i, value(rng), value(rng), value(rng));
        v.set(i, value(rng), value(rng), value(rng));
    }
    const Lines<float> f0 = f, v0 = v;
    f.run(ord_forward_ict_float, int(n));
    v.run(ord_inverse_ict_float, int(n));
    for (std::size_t i = 0; i < n; i++) {
        const auto rf = ictForward(f0.c[0][i], f0.c[1][i], f0.c[2][i]);
        const auto rv = ictInverse(v0.c[0][i], v0.c[1][i], v0.c[2][i]);
        for (int c = 0; c < 3; c++) {
            ASSERT_LE(std::abs(f.c[c][i] - rf[c]), ulp(rf[c])) << "forward " << i << " component " << c;
            ASSERT_LE(std::abs(v.c[c][i] - rv[c]), ulp(rv[c])) << "inverse " << i << " component " << c;
        }
    }
    // And back: forward then inverse returns the input within float rounding.
    f.run(ord_inverse_ict_float, int(n));
    for (std::size_t i = 0; i < n; i++)
        for (int c = 0; c < 3; c++)
            ASSERT_NEAR(f.c[c][i], f0.c[c][i], 3e-7) << i;
}

TEST(ColourTransforms, CountOfZeroOrLessLeavesTheLinesUntouched)
{
    for (int entry = 0; entry < ord_colour_entries; entry++)
        for (int n : {0, -1, -1000}) {
            // Wide enough for any sample type; a pattern that every kernel would change.
            std::array<std::uint32_t, 4> line[3];
            for (int c = 0; c < 3; c++)
                line[c].fill(0x12345678u * (c + 1));
            const auto before = line[0];
            const auto before1 = line[1], before2 = line[2];
            ord_generic_colour_kernels[entry](line[0].data(), line[1].data(), line[2].data(), n);
            EXPECT_EQ(line[0], before) << entry << " n=" << n;
            EXPECT_EQ(line[1], before1) << entry << " n=" << n;
            EXPECT_EQ(line[2], before2) << entry << " n=" << n;
        }
}

// Stand-ins for the vector kernel sets, to follow which set fills an entry.
int last_stand_in = 0;
template <int Set, int Entry> void standIn(void*, void*, void*, int)
{
    last_stand_in = Set * 8 + Entry; // distinct bodies, so distinct addresses
}

template <int Set, std::size_t... E> constexpr std::array<ord_colour_kernel, 8> standInSet(std::index_sequence<E...>)
{
    return {standIn<Set, E>...};
}

TEST(ColourTransforms, KernelsChosenByLevel)
{
    constexpr auto sse2 = standInSet<2>(std::make_index_sequence<8>());
    constexpr auto avx2 = standInSet<7>(std::make_index_sequence<8>());
    std::array<ord_colour_kernel, 8> ssse3{}, avx{};
    ssse3[1] = standIn<4, 1>;
    ssse3[5] = standIn<4, 5>;
    avx[3] = standIn<6, 3>;
    avx[7] = standIn<6, 7>;
    const ord_colour_kernel_set sets[] = {
        {2, sse2.data()}, {4, ssse3.data()}, {6, avx.data()}, {7, avx2.data()}};

    // Which set each entry comes from at each level (0 = generic).
    const int expected[8][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {2, 2, 2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2, 2, 2},
        {2, 4, 2, 2, 2, 4, 2, 2}, {2, 4, 2, 2, 2, 4, 2, 2}, {2, 4, 2, 6, 2, 4, 2, 6}, {7, 7, 7, 7, 7, 7, 7, 7},
    };
    for (int level = 0; level < 8; level++) {
        ord_colour_kernel table[ord_colour_entries];
        ord_choose_colour_kernels(level, sets, table);
        for (int e = 0; e < 8; e++) {
            const int from = expected[level][e];
            const ord_colour_kernel want = from == 0 ? ord_generic_colour_kernels[e]
                : from == 2 ? sse2[e] : from == 4 ? ssse3[e] : from == 6 ? avx[e] : avx2[e];
            EXPECT_EQ(table[e], want) << "level " << level << " entry " << e;
        }
    }
}

TEST(ColourTransforms, ProcessTableFollowsTheForcedLevel)
{
    ord_initialise_codec();
    for (int e = 0; e < ord_colour_entries; e++)
        EXPECT_NE(ord_colour_transform_table[e], nullptr) << e;
    const int suite_level = ord_get_simd_level();
    // Below SSE2 every entry keeps its generic kernel.
    for (int level : {0, 1}) {
        ord_force_simd_level(level);
        ord_select_colour_transform_kernels();
        for (int e = 0; e < ord_colour_entries; e++)
            EXPECT_EQ(ord_colour_transform_table[e], ord_generic_colour_kernels[e]) << "level " << level << " entry " << e;
    }
    if (suite_level == ord_detect_simd_level())
        ord_release_forced_simd_level();
    else
        ord_force_simd_level(suite_level);
    ord_select_colour_transform_kernels();
}

} // namespace
