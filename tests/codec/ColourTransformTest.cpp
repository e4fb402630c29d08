/*
 * Checks the colour-transform kernels, which rewrite three component lines in place. The generic
 * kernels are held to hand-worked triples, round trips and a double-precision reference, and the
 * vector kernels are then held to the generic ones. Tests of the process table depend on shared
 * state: the codec is initialised, a SIMD level is forced and the kernels are selected, in that
 * order. A test that forces a level has to put the suite's level back and select again, or later
 * tests would run with the wrong kernels.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "orr/ord_startup.h"
#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_processor_probe.h"

namespace {

// Three equally long component lines for the generic kernels. Since run overwrites its input, a
// test that needs the original samples has to copy the whole object first.
template <typename T> struct Lines {
    std::vector<T> c[3];
    explicit Lines(std::size_t n) { for (auto& v : c) v.assign(n, T{}); }
    void set(std::size_t i, T a, T b, T d) { c[0][i] = a; c[1][i] = b; c[2][i] = d; }
    // The count is passed separately from the vectors' size, so n must not exceed the length given
    // to the constructor.
    void run(int entry, int n) { ord_generic_colour_kernels[entry](c[0].data(), c[1].data(), c[2].data(), n); }
};

TEST(ColourTransforms, RctExampleOnBothWidths)
{
    Lines<std::int16_t> s(1);
    // Forward: Y = (200 + 2*100 + 50) >> 2 = 450 >> 2 = 112, Db = B - G = -50 and Dr = R - G =
    // 100. Inverse: G = 112 - ((-50 + 100) >> 2) = 112 - 12 = 100, and then R = Dr + G = 200 and B
    // = Db + G = 50.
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
    // The fixed seed makes a failing triple come back on the next run.
    std::mt19937_64 rng(44);
    std::uniform_int_distribution<std::int64_t> value(lo, hi);
    for (std::size_t i = 0; i < n; i++)
        s.set(i, T(value(rng)), T(value(rng)), T(value(rng)));
    // The corners of the range.
    for (int k = 0; k < 8; k++)
        s.set(k, T(k & 1 ? hi : lo), T(k & 2 ? hi : lo), T(k & 4 ? hi : lo));
    // Taken after the corners are written and before the kernels run, because both passes work in
    // place on s.
    const Lines<T> original = s;
    s.run(forward, int(n));
    s.run(inverse, int(n));
    for (int c = 0; c < 3; c++)
        EXPECT_TRUE(s.c[c] == original.c[c]) << "component " << c;
}

TEST(ColourTransforms, RctRoundTripsExactly)
{
    // The widest difference here is 16383 - (-16384) = 32767, which just fits 16 bits. In the
    // 32-bit call below, R + 2G + B runs from -2^31 to 2^31 - 4, so even the undivided sum fits.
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
    // Read as Y, Db, Dr. The sum Db + Dr is -1 and its arithmetic shift by 2 is still -1, so G =
    // INT32_MAX + 1 wraps to INT32_MIN. B = INT32_MIN + INT32_MIN then wraps to 0.
    w.set(0, INT32_MAX, INT32_MIN, INT32_MAX);
    w.run(ord_inverse_rct32, 1); // Db + Dr = -1, so G = Y + 1 wraps
    EXPECT_EQ(w.c[1][0], INT32_MIN);
    EXPECT_EQ(w.c[0][0], -1); // Dr + G
    EXPECT_EQ(w.c[2][0], 0);  // Db + G
}

// The ICT of ISO/IEC 15444-1 Annex G in double precision.
std::array<double, 3> ictForward(double r, double g, double b)
{
    // The divisors are 2 * (1 - 0.114) = 1.772 and 2 * (1 - 0.299) = 1.402, which keep each chroma
    // within half the span of the inputs. Nothing is rounded, so a kernel's whole error shows in
    // the comparison.
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    return {y, (b - y) / 1.772, (r - y) / 1.402};
}

std::array<double, 3> ictInverse(double y, double cb, double cr)
{
    // R and B follow directly from the chroma. G is then solved from the luma equation, so this
    // undoes ictForward up to double rounding without a second set of constants for G.
    const double r = y + 1.402 * cr, b = y + 1.772 * cb;
    return {r, (y - 0.299 * r - 0.114 * b) / 0.587, b};
}

TEST(ColourTransforms, Ict16WithinItsRoundingOfTheExactTransform)
{
    Lines<std::int16_t> s(1);
    // With both chroma lines zero the result is a grey, so each component must equal Y exactly.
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
    // The inverse gets its own random lines instead of the forward output, so an error in one
    // direction can't hide or cancel one in the other.
    Lines<std::int16_t> f(n), v(n);
    for (std::size_t i = 0; i < n; i++) {
        f.set(i, std::int16_t(value(rng)), std::int16_t(value(rng)), std::int16_t(value(rng)));
        v.set(i, std::int16_t(value(rng)), std::int16_t(value(rng)), std::int16_t(value(rng)));
    }
    // The kernels overwrite f and v, while the reference has to start from the same inputs.
    const Lines<std::int16_t> f0 = f, v0 = v;
    f.run(ord_forward_ict16, int(n));
    v.run(ord_inverse_ict16, int(n));
    double worst_f[3] = {}, worst_v[3] = {};
    for (std::size_t i = 0; i < n; i++) {
        const auto rf = ictForward(f0.c[0][i], f0.c[1][i], f0.c[2][i]);
        const auto rv = ictInverse(v0.c[0][i], v0.c[1][i], v0.c[2][i]);
        for (int c = 0; c < 3; c++) {
            // Keeps the largest error for each component, so the bounds are tested once per
            // component after the loop and a failure reports the worst case instead of thousands
            // of samples.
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
    // Measures the gap to the next float above |x|, for example 2^-23 at 1.0. The gap shrinks with
    // the magnitude, so results close to zero are held to a much tighter absolute error.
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
            // The reference is a double and is not rounded to float first. One ulp therefore
            // leaves room for a single rounding of the result, but not for float errors piling up
            // through the intermediate products.
            ASSERT_LE(std::abs(f.c[c][i] - rf[c]), ulp(rf[c])) << "forward " << i << " component " << c;
            ASSERT_LE(std::abs(v.c[c][i] - rv[c]), ulp(rv[c])) << "inverse " << i << " component " << c;
        }
    }
    // And back: forward then inverse returns the input within float rounding.
    f.run(ord_inverse_ict_float, int(n));
    // The tolerance is absolute: 3e-7 is about five float steps at 0.5, the edge of the input
    // range. It has to cover the rounding of two passes.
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
            // Each line gets a different pattern (0x12345678, 0x2468ACF0, 0x369D0368), so a kernel
            // that mixed or swapped lines would be noticed too.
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
    // These two sets are sparse. A null entry means the set has no kernel for it, and the choice
    // must then stay with the best lower set.
    std::array<ord_colour_kernel, 8> ssse3{}, avx{};
    ssse3[1] = standIn<4, 1>;
    ssse3[5] = standIn<4, 5>;
    avx[3] = standIn<6, 3>;
    avx[7] = standIn<6, 7>;
    // Listed by ascending level. A set counts once the requested level reaches its own, so level 3
    // still uses set 2 and level 5 still uses set 4. At level 6, entry 1 comes from set 4, entry 3
    // from set 6 and entry 0 from set 2.
    const ord_colour_kernel_set sets[] = {
        {2, sse2.data()}, {4, ssse3.data()}, {6, avx.data()}, {7, avx2.data()}};

    // Which set each entry comes from at each level (0 = generic).
    const int expected[8][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {2, 2, 2, 2, 2, 2, 2, 2}, {2, 2, 2, 2, 2, 2, 2, 2},
        {2, 4, 2, 2, 2, 4, 2, 2}, {2, 4, 2, 2, 2, 4, 2, 2}, {2, 4, 2, 6, 2, 4, 2, 6}, {7, 7, 7, 7, 7, 7, 7, 7},
    };
    for (int level = 0; level < 8; level++) {
        // Left uninitialised, so the chooser has to write every entry, including those that fall
        // back to the generic kernel.
        ord_colour_kernel table[ord_colour_entries];
        ord_choose_colour_kernels(level, sets, table);
        for (int e = 0; e < 8; e++) {
            const int from = expected[level][e];
            // Turns the expected set number into the pointer that set holds for this entry.
            // Comparing pointers is enough, and no kernel is called.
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
    // Read before the first force, since afterwards the suite's level could no longer be asked
    // for.
    const int suite_level = ord_get_simd_level();
    // Below SSE2 every entry keeps its generic kernel.
    for (int level : {0, 1}) {
        ord_force_simd_level(level);
        ord_select_colour_transform_kernels();
        for (int e = 0; e < ord_colour_entries; e++)
            EXPECT_EQ(ord_colour_transform_table[e], ord_generic_colour_kernels[e]) << "level " << level << " entry " << e;
    }
    // If the suite ran at the detected level, dropping the force gives that level again. Otherwise
    // the suite had a lower or different level forced, and that one is set again.
    if (suite_level == ord_detect_simd_level())
        ord_release_forced_simd_level();
    else
        ord_force_simd_level(suite_level);
    // Changing the level is followed by a new selection here as well, so that the table matches
    // the restored level.
    ord_select_colour_transform_kernels();
}

} // namespace

namespace {

// Three lines laid out like the sample pool's: every line rounded up to whole
// vectors (16 16-bit or 8 32-bit samples), the first one starting 8 bytes
// past a 64-byte boundary, and canary bytes after each rounded line.
struct PaddedLines {
    static constexpr std::size_t canary = 64;
    static constexpr std::uint8_t canary_value = 0xA5;
    // Length of a line after rounding up to whole vectors, not n * sample_bytes. The canary bytes
    // start at this offset.
    std::size_t bytes_per_line = 0;
    std::vector<std::uint8_t> storage;
    // Points into storage, so a copy of this object would still refer to the lines of the
    // original.
    std::uint8_t* base[3] = {};

    PaddedLines(int n, std::size_t sample_bytes)
    {
        const std::size_t vector = sample_bytes == 2 ? 16 : 8;
        // For 17 samples of 2 bytes this gives 32 samples, or 64 bytes. The stride is then (64 +
        // 64 + 63) / 64 * 64 + 64 = 192, and the last 64 bytes leave room for the 8-byte shift of
        // the first line.
        const std::size_t rounded = (static_cast<std::size_t>(n) + vector - 1) / vector * vector;
        bytes_per_line = rounded * sample_bytes;
        const std::size_t stride = (bytes_per_line + canary + 63) / 64 * 64 + 64;
        // The fill also covers the padding samples inside each rounded line. The extra 128 bytes
        // absorb the alignment step below, which skips up to 63.
        storage.assign(3 * stride + 128, canary_value);
        std::uint8_t* p = storage.data();
        // The outer remainder turns a step of 64 into 0 when the storage already starts on a
        // boundary.
        p += (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64;
        for (int c = 0; c < 3; c++)
            base[c] = p + c * stride + (c == 0 ? 8 : 0);
    }
    // Looks only past the rounded length. A kernel may write the padding samples of its last
    // vector, but a store beyond that vector is caught.
    bool canariesIntact() const
    {
        for (int c = 0; c < 3; c++)
            for (std::size_t i = 0; i < canary; i++)
                if (base[c][bytes_per_line + i] != canary_value)
                    return false;
        return true;
    }
};

// Restores the suite's level and colour table when a test ends.
struct LevelGuard {
    // Captured when the guard is constructed, so the guard has to be declared before the test
    // forces its first level.
    int suite_level = ord_get_simd_level();
    // Runs on every way out of the test's scope, including an early return from a failed ASSERT.
    ~LevelGuard()
    {
        if (suite_level == ord_detect_simd_level())
            ord_release_forced_simd_level();
        else
            ord_force_simd_level(suite_level);
        ord_select_colour_transform_kernels();
    }
};

// How far a level's kernel may be from the generic one: 0 exact.
double colourTolerance(int entry, int level)
{
    // Below level 2 the table holds the generic kernels themselves, so no difference is allowed.
    // The reversible transforms are integer arithmetic and must match at every level.
    switch (entry) {
    case ord_forward_ict16: // Y sums three rounded products
        return level >= 2 ? 2 : 0;
    case ord_inverse_ict16:
        return level >= 2 ? 1 : 0;
    case ord_forward_ict_float:
    case ord_inverse_ict_float:
        return level >= 2 ? 1e-6 : 0; // single against double precision
    default:
        return 0;
    }
}

// Picks inputs on which all kernels should agree. For the 16-bit RCT the largest sum is 4 * 8191 =
// 32764, just inside 16 bits. Wider values would make the vector kernels saturate where the
// generic one does not.
template <typename T> void fillRandom(T* line, int n, std::mt19937_64& rng, int entry)
{
    for (int i = 0; i < n; i++) {
        if constexpr (std::is_same_v<T, float>)
            line[i] = std::uniform_real_distribution<float>(-0.5f, 0.5f)(rng);
        else if constexpr (std::is_same_v<T, std::int32_t>)
            line[i] = static_cast<std::int32_t>(rng()); // the 32-bit RCT wraps alike everywhere
        else if (entry == ord_forward_ict16 || entry == ord_inverse_ict16)
            line[i] = static_cast<T>(std::uniform_int_distribution<int>(-4096, 4096)(rng));
        else // no 16-bit RCT sum leaves the 16-bit range
            line[i] = static_cast<T>(std::uniform_int_distribution<int>(-8191, 8191)(rng));
    }
}

// Runs one entry through the generic kernel and the process table on the same samples. The caller
// must already have forced the level and selected the kernels, as level only sets the seed, the
// tolerance and the messages. A failed ASSERT leaves this helper, not the test, so the remaining
// entries are still checked.
template <typename T> void checkEntryAgainstGeneric(int entry, int level)
{
    std::mt19937_64 rng(1000 * entry + level);
    std::vector<int> widths;
    // Every width up to 80 covers the empty line, lines shorter than one vector and each possible
    // remainder after several whole vectors.
    for (int n = 0; n <= 80; n++)
        widths.push_back(n);
    widths.push_back(127);
    widths.push_back(1000);
    const double tolerance = colourTolerance(entry, level);
    for (int n : widths) {
        PaddedLines vec(n, sizeof(T));
        std::vector<T> ref[3];
        for (int c = 0; c < 3; c++) {
            // One spare element keeps data() pointing at real storage when n is 0.
            ref[c].resize(static_cast<std::size_t>(n) + 1);
            fillRandom(ref[c].data(), n, rng, entry);
            // Only n samples are copied. The padding keeps its fill pattern, so whatever a kernel
            // computes there is not compared.
            std::memcpy(vec.base[c], ref[c].data(), n * sizeof(T));
        }
        ord_generic_colour_kernels[entry](ref[0].data(), ref[1].data(), ref[2].data(), n);
        ord_colour_transform_table[entry](vec.base[0], vec.base[1], vec.base[2], n);
        for (int c = 0; c < 3; c++)
            for (int i = 0; i < n; i++) {
                T got;
                std::memcpy(&got, vec.base[c] + i * sizeof(T), sizeof(T));
                // Both values are widened to double, which holds any 32-bit integer exactly, so
                // the subtraction can't overflow.
                ASSERT_LE(std::abs(double(got) - double(ref[c][i])), tolerance)
                    << "entry " << entry << " level " << level << " width " << n << " line " << c << " sample " << i;
            }
        ASSERT_TRUE(vec.canariesIntact()) << "entry " << entry << " level " << level << " width " << n;
    }
}

TEST(ColourTransforms, EveryLevelsKernelsMatchTheGenericArithmetic)
{
    ord_initialise_codec();
    LevelGuard guard;
    // Stops at the detected level, because kernels above it may use instructions this processor
    // lacks.
    for (int level = 0; level <= ord_detect_simd_level(); level++) {
        ord_force_simd_level(level);
        ord_select_colour_transform_kernels();
        for (int entry : {ord_forward_rct16, ord_inverse_rct16, ord_forward_ict16, ord_inverse_ict16})
            checkEntryAgainstGeneric<std::int16_t>(entry, level);
        for (int entry : {ord_forward_rct32, ord_inverse_rct32})
            checkEntryAgainstGeneric<std::int32_t>(entry, level);
        for (int entry : {ord_forward_ict_float, ord_inverse_ict_float})
            checkEntryAgainstGeneric<float>(entry, level);
    }
}

TEST(ColourTransforms, ProcessTableTakesTheNamedSetsByLevel)
{
    ord_initialise_codec();
    LevelGuard guard;
    const int probed = ord_detect_simd_level();
    for (int level = 0; level <= probed; level++) {
        ord_force_simd_level(level);
        ord_select_colour_transform_kernels();
        for (int e = 0; e < ord_colour_entries; e++) {
            // Each later test overrides the earlier choice, so the order must stay ascending. The
            // SSE2 and AVX2 sets are taken without a null check because they must fill every
            // entry, while SSSE3 and AVX replace only the entries they have.
            ord_colour_kernel want = ord_generic_colour_kernels[e];
            if (level >= 2)
                want = ord_sse2_colour_kernels[e];
            if (level >= 4 && ord_ssse3_colour_kernels[e])
                want = ord_ssse3_colour_kernels[e];
            if (level >= 6 && ord_avx_colour_kernels[e])
                want = ord_avx_colour_kernels[e];
            if (level >= 7)
                want = ord_avx2_colour_kernels[e];
            EXPECT_EQ(ord_colour_transform_table[e], want) << "level " << level << " entry " << e;
        }
    }
}

// The vector 16-bit RCT saturates its sums: Db + Dr = 32767 before the shift,
// where the generic kernel forms 65534 in 32 bits.
TEST(ColourTransforms, VectorInverseRctSaturatesItsSums)
{
    ord_initialise_codec();
    LevelGuard guard;
    // Starts at 2, the first level with vector kernels. On this input the generic arithmetic gives
    // 65534 >> 2 = 16383, so G = -16383 and R = 16384, which differs from the values expected
    // below.
    for (int level = 2; level <= ord_detect_simd_level(); level++) {
        ord_force_simd_level(level);
        ord_select_colour_transform_kernels();
        // A single sample still gets a full line of 16, so the kernel can load and store a whole
        // vector.
        PaddedLines lines(1, 2);
        const std::int16_t y = 0, db = 32767, dr = 32767;
        std::memcpy(lines.base[0], &y, 2);
        std::memcpy(lines.base[1], &db, 2);
        std::memcpy(lines.base[2], &dr, 2);
        ord_colour_transform_table[ord_inverse_rct16](lines.base[0], lines.base[1], lines.base[2], 1);
        std::int16_t rgb[3];
        for (int c = 0; c < 3; c++)
            std::memcpy(&rgb[c], lines.base[c], 2);
        EXPECT_EQ(rgb[1], -8191) << level; // G = 0 - (32767 >> 2)
        EXPECT_EQ(rgb[0], 24576) << level; // R = Dr + G
        EXPECT_EQ(rgb[2], 24576) << level;
    }
}

} // namespace
