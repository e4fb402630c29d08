// The vector lifting and interleave routines against the generic lifting
// arithmetic, at every SIMD level this processor offers: random lines of
// many widths, misaligned starts, and guard samples past the last vector.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "orr/dwt/ord_lifting_kernels.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/simd/ord_simd_targets.h"

#if ORD_X86_KERNELS

namespace {

// Chosen around the vector sizes of 4, 8 and 16 samples: empty, shorter than a vector, exactly
// whole vectors, and one sample either side. The interleave tests use the same numbers as pair
// counts.
const int kWidths[] = { 0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 80, 127, 1000 };
// Start offsets in samples: aligned, odd, and 8 bytes past a 16-byte
// boundary for 16-bit samples.
const int kOffsets[] = { 0, 1, 4 };
// Levels with routines of their own to test. From level 7 on vectors are 32 bytes wide, below that
// 16.
const int kLevels[] = { 2, 4, 7 };
// Fill patterns for places that must stay untouched; a changed value reveals a write beyond the
// permitted end.
constexpr std::int32_t kGuard32 = 0x5A5A5A5A;
constexpr std::int16_t kGuard16 = 0x5A5A;

// A step as the wavelet stages describe it, with its coefficients.
struct StepCase {
    std::string name;
    int kernel_id; // 0 W9X7, 1 W5X3, 2 other
    bool reversible;
    bool shorts;
    int step_idx;
    std::vector<float> coefficients;
    int downshift;
    int rounding;
    // Largest allowed difference from the generic result: integer units, or
    // for float lines a few units in the last place of the largest values
    // (samples of about 1000 give sums of a few thousand).
    double tolerance;
    // Sample magnitude of the random lines.
    int amplitude;
};

// Converts each factor to fixed point by scaling with 2^downshift and rounding to nearest. For
// -1.586134342 and a downshift of 14 the product is about -25987.2, which gives -25987; 0.25 with
// downshift 2 gives exactly 1.
std::vector<std::int32_t> integerCoefficients(const StepCase& c)
{
    std::vector<std::int32_t> ic;
    for (float v : c.coefficients)
        ic.push_back(static_cast<std::int32_t>(std::floor(std::ldexp(static_cast<double>(v), c.downshift) + 0.5)));
    return ic;
}

std::vector<StepCase> stepCases()
{
    std::vector<StepCase> cases;
    // W5X3, 16-bit and 32-bit integers.
    for (bool shorts : { true, false }) {
        // Amplitudes leave headroom, since overflow would make the comparison meaningless. With
        // 2^28 the sum of two sources stays within 2^29, and with 8000 it stays within 16000,
        // inside their 32 and 16 bits.
        const int amp = shorts ? 8000 : 1 << 28;
        cases.push_back({ std::string("w5x3_step0_") + (shorts ? "16" : "32"), 1, true, shorts, 0, { -0.5f, -0.5f }, 1,
            1, 0, amp });
        cases.push_back({ std::string("w5x3_step1_") + (shorts ? "16" : "32"), 1, true, shorts, 1, { 0.25f, 0.25f }, 2,
            2, 0, amp });
    }
    // W9X7 on 16-bit fixed point, with the downshifts and rounding offsets
    // the stages give it.
    const float w97[4] = { -1.586134342f, -0.052980118f, 0.882911076f, 0.443506852f };
    // Each downshift keeps the scaled factor within 16 bits: 0.882911076 * 2^15 is about 28931,
    // while 2^16 would give 57862 and not fit.
    const int ds97[4] = { 14, 16, 15, 16 };
    // Half of 2^downshift, so that the shift rounds to nearest. For a downshift of 16 that would
    // be 32768, one more than the 16-bit field filled by `makeStep` can hold, hence 32767.
    const int ro97[4] = { 8192, 32767, 16384, 32767 };
    for (int s = 0; s < 4; s++)
        cases.push_back(
            { "w9x7_16_step" + std::to_string(s), 0, false, true, s, { w97[s], w97[s] }, ds97[s], ro97[s], 2, 4095 });
    // W9X7 and other irreversible kernels on floats.
    for (int s = 0; s < 4; s++)
        cases.push_back({ "w9x7_float_step" + std::to_string(s), 0, false, false, s, { w97[s], w97[s] }, 0, 0, 4e-3,
            1000 });
    // One, three and four taps exercise support lengths other than the two-tap steps above.
    cases.push_back({ "atk_float_1tap", 2, false, false, 0, { 0.75f }, 0, 0, 4e-3, 1000 });
    cases.push_back({ "atk_float_3tap", 2, false, false, 1, { 0.3f, -0.2f, 0.1f }, 0, 0, 4e-3, 1000 });
    cases.push_back({ "atk_float_4tap", 2, false, false, 2, { -0.1f, 0.6f, 0.6f, -0.1f }, 0, 0, 4e-3, 1000 });
    // Other kernels on 16-bit samples, reversible and irreversible, 1 to 4
    // taps, with lifting terms inside 16 bits.
    cases.push_back({ "atk_16_1tap", 2, true, true, 0, { -0.5f }, 1, 1, 0, 8000 });
    // With downshift 3 the factors become 2 and 1, so the largest sum is 2 * 8000 + 8000 + 4 =
    // 24004.
    cases.push_back({ "atk_16_2tap", 2, true, true, 1, { 0.25f, 0.125f }, 3, 4, 0, 8000 });
    cases.push_back({ "atk_16_3tap", 2, false, true, 0, { 0.2f, -0.3f, 0.1f }, 15, 16384, 0, 4000 });
    // The factors become -1, 9, 9, -1 at downshift 4. The weighted sum can reach 160000 before the
    // shift, but the term added to the target is at most about 10000.
    cases.push_back({ "atk_16_4tap", 2, true, true, 1, { -0.0625f, 0.5625f, 0.5625f, -0.0625f }, 4, 8, 0, 8000 });
    // Reversible kernels of explicit steps on 32-bit integers.
    cases.push_back({ "atk_32_2tap", 2, true, false, 0, { -0.5f, 1.25f }, 2, 2, 0, 1 << 20 });
    // The same four factors with 2^20 samples give sums of about 20 * 2^20, far below the 32-bit
    // limit.
    cases.push_back({ "atk_32_4tap", 2, true, false, 1, { -0.0625f, 0.5625f, 0.5625f, -0.0625f }, 4, 8, 0, 1 << 20 });
    return cases;
}

// The step stores raw pointers into `c` and `ic`, so both have to outlive it. A temporary vector
// passed as `ic` would leave `icoeffs` dangling.
ord_lifting_step makeStep(const StepCase& c, const std::vector<std::int32_t>& ic)
{
    ord_lifting_step st;
    st.step_idx = static_cast<std::uint8_t>(c.step_idx);
    st.support_length = static_cast<std::uint8_t>(c.coefficients.size());
    st.downshift = static_cast<std::uint8_t>(c.downshift);
    st.rounding_offset = static_cast<std::int16_t>(c.rounding);
    st.coefficients = c.coefficients.data();
    st.icoeffs = ic.data();
    st.reversible = c.reversible;
    st.kernel_id = static_cast<std::uint8_t>(c.kernel_id);
    return st;
}

// Float lines live in 32-bit integer vectors and are written by their bit pattern, so one template
// serves both kinds of sample.
template <typename T> void fillRandom(std::vector<T>& v, std::mt19937& rng, int amplitude, bool floats)
{
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    for (T& x : v) {
        // Decided at compile time because a four-byte copy into a 16-bit element would run over
        // its neighbour.
        if constexpr (sizeof(T) == 4) {
            if (floats) {
                // The low two bits of a second draw add 0, 0.25, 0.5 or 0.75, so float lines also
                // carry fractions.
                const float f = static_cast<float>(d(rng)) + 0.25f * static_cast<float>(d(rng) & 3);
                std::memcpy(&x, &f, sizeof f);
                continue;
            }
        }
        x = static_cast<T>(d(rng));
    }
}

// Returns the absolute difference in the units of `tolerance`. Integers are widened to double
// first, as subtracting two large 32-bit values directly could overflow.
template <typename T> double difference(T a, T b, bool floats)
{
    if constexpr (sizeof(T) == 4) {
        if (floats) {
            float fa, fb;
            std::memcpy(&fa, &a, 4);
            std::memcpy(&fb, &b, 4);
            return std::fabs(static_cast<double>(fa) - fb);
        }
    }
    return std::fabs(static_cast<double>(a) - static_cast<double>(b));
}

// The generic arithmetic over targets 0 .. count-1 from the given source
// rows.
template <typename T>
void generic(const ord_lifting_step& chosen, T** rows, T* in, T* out, int count, bool synthesis)
{
    // Works on a copy, so the caller's step keeps its chosen routines. The cleared pointers keep
    // the reference result from being computed by the very routine under test.
    ord_lifting_step g = chosen;
    g.vlift16 = nullptr;
    g.vlift32 = nullptr;
    if constexpr (sizeof(T) == 2)
        ord_lifting_step_apply16(&g, rows, out, in, count, 0, synthesis);
    else
        ord_lifting_step_apply32(&g, rows, out, in, count, 0, synthesis);
}

// `T` has to agree with `c.shorts`, since it decides both which routine pointer is read and how
// samples are compared. The expected line comes from `generic`, the other from the chosen routine,
// both starting from the same random target.
template <typename T> void checkCase(const StepCase& c, int level, bool vertical)
{
    const std::vector<std::int32_t> ic = integerCoefficients(c);
    ord_lifting_step st = makeStep(c, ic);
    ord_choose_lifting_routines(&st, 1, vertical, c.shorts, level);
    const void* routine = nullptr;
    if constexpr (sizeof(T) == 2)
        routine = vertical ? reinterpret_cast<const void*>(st.vlift16) : reinterpret_cast<const void*>(st.hlift16);
    else
        routine = vertical ? reinterpret_cast<const void*>(st.vlift32) : reinterpret_cast<const void*>(st.hlift32);
    // Stops here when nothing was chosen, because the loops below call through the pointer without
    // testing it again.
    ASSERT_NE(routine, nullptr) << c.name << " has no routine at level " << level;
    // Samples per vector: 16 or 8 for 16-bit and 32-bit samples at level 7, otherwise 8 or 4.
    const int vec = (level >= 7 ? 32 : 16) / static_cast<int>(sizeof(T));
    const bool floats = !c.reversible && sizeof(T) == 4;
    // A fixed seed per level makes a failing line come out the same on the next run.
    std::mt19937 rng(1234u + static_cast<unsigned>(level));
    for (int width : kWidths) {
        for (int offset : kOffsets) {
            for (bool synthesis : { true, false }) {
                SCOPED_TRACE(c.name + " level " + std::to_string(level) + (vertical ? " vertical" : " horizontal")
                    + " width " + std::to_string(width) + " offset " + std::to_string(offset)
                    + (synthesis ? " synthesis" : " analysis"));
                // Width rounded up to whole vectors, for example 9 samples with `vec` = 8 give 16.
                // Routines may write up to this point but not beyond it.
                const int padded = (width + vec - 1) / vec * vec;
                // The extra two vectors and 8 samples give room for the guards and for sources
                // read beyond the width. Width 9 at offset 1 with `vec` = 8 makes 1 + 16 + 16 + 8
                // = 41 samples.
                const int size = offset + padded + 2 * vec + 8;
                std::vector<T> target(static_cast<std::size_t>(size));
                fillRandom(target, rng, c.amplitude, floats);
                std::vector<std::vector<T>> srcs(4, std::vector<T>(static_cast<std::size_t>(size)));
                for (auto& s : srcs)
                    fillRandom(s, rng, c.amplitude, floats);
                std::vector<T> expected = target;
                std::vector<T> got = target;
                T* rows[4];
                // Vertical lifting reads a separate line for each tap. Horizontal lifting takes
                // neighbouring samples of one line, which the reference sees as four rows each
                // starting one sample later.
                for (int j = 0; j < 4; j++)
                    rows[j] = vertical ? srcs[static_cast<std::size_t>(j)].data() + offset : srcs[0].data() + offset + j;
                generic(st, rows, expected.data() + offset, expected.data() + offset, width, synthesis);
                // Guard samples from the end of the last whole vector on.
                for (int k = offset + padded; k < size; k++)
                    got[static_cast<std::size_t>(k)] = sizeof(T) == 2 ? static_cast<T>(kGuard16) : static_cast<T>(kGuard32);
                if (vertical) {
                    // Vertical routines have separate input and output, so the output line needs
                    // its own guards. It otherwise starts as zeros, and a target sample left
                    // unwritten does not pass for a result by holding the old input.
                    std::vector<T> out(got.size());
                    for (int k = offset + padded; k < size; k++)
                        out[static_cast<std::size_t>(k)] = got[static_cast<std::size_t>(k)];
                    if constexpr (sizeof(T) == 2)
                        st.vlift16(rows, got.data() + offset, out.data() + offset, width, &st, synthesis);
                    else
                        st.vlift32(rows, got.data() + offset, out.data() + offset, width, &st, synthesis);
                    got = out;
                } else {
                    // Horizontal routines update the target in place and find all their taps from
                    // the single source pointer.
                    if constexpr (sizeof(T) == 2)
                        st.hlift16(rows[0], got.data() + offset, width, &st, synthesis);
                    else
                        st.hlift32(rows[0], got.data() + offset, width, &st, synthesis);
                }
                // Only the first `width` samples have to match; those from there to the end of the
                // last vector may hold anything.
                double worst = 0;
                for (int k = 0; k < width; k++)
                    worst = std::max(worst,
                        difference(got[static_cast<std::size_t>(offset + k)],
                            expected[static_cast<std::size_t>(offset + k)], floats));
                EXPECT_LE(worst, c.tolerance);
                // For width 0 `padded` is 0 too, so this also requires that an empty line writes
                // nothing from the start position on.
                for (int k = offset + padded; k < size; k++)
                    ASSERT_EQ(got[static_cast<std::size_t>(k)],
                        sizeof(T) == 2 ? static_cast<T>(kGuard16) : static_cast<T>(kGuard32))
                        << "written past the last vector at " << k - offset;
            }
        }
    }
}

// Levels are cumulative: a processor at level 7 also runs the tests for 2 and 4. It has to be
// asked before any routine is called, because an unsupported instruction would end the whole test
// program.
bool levelAvailable(int level)
{
    return ord_detect_simd_level() >= level;
}

TEST(CodecLiftingKernels, EveryRoutineMatchesTheGenericArithmetic)
{
    for (int level : kLevels) {
        if (!levelAvailable(level))
            continue;
        for (const StepCase& c : stepCases()) {
            // Reversible kernels of explicit steps on 32-bit integers have
            // routines at level 7 only.
            const bool atk32 = c.kernel_id == 2 && c.reversible && !c.shorts;
            // Without this skip, the null check in `checkCase` would report a failure for a
            // combination that has no routine at the lower levels.
            if (atk32 && level < 7)
                continue;
            for (bool vertical : { true, false }) {
                if (c.shorts)
                    checkCase<std::int16_t>(c, level, vertical);
                else
                    checkCase<std::int32_t>(c, level, vertical);
            }
        }
    }
}

TEST(CodecLiftingKernels, W9x7RoutinesKeepTheirHeadroomFlagsAndTableC)
{
    const std::int16_t c4[4] = { -19206, -13888, 28931, 14533 };
    // Both initialisers must deliver the same four multipliers, one for each lifting step.
    const std::int16_t* ssse3 = ord_init_ssse3_w9x7_multipliers();
    const std::int16_t* avx2 = ord_init_avx2_w9x7_multipliers();
    for (int s = 0; s < 4; s++) {
        EXPECT_EQ(ssse3[s], c4[s]);
        EXPECT_EQ(avx2[s], c4[s]);
    }
    // Steps 0, 2 and 3 add their two sources in 16 bits; step 1 does not.
    for (const StepCase& c : stepCases()) {
        if (c.kernel_id != 0 || !c.shorts)
            continue;
        const std::vector<std::int32_t> ic = integerCoefficients(c);
        for (int level : kLevels) {
            if (!levelAvailable(level))
                continue;
            ord_lifting_step st = makeStep(c, ic);
            // Two calls on the same step, first vertical and then horizontal, because each
            // direction has its own flag to check.
            ord_choose_lifting_routines(&st, 1, true, true, level);
            ord_choose_lifting_routines(&st, 1, false, true, level);
            EXPECT_EQ(st.vert_add_shorts_first, c.step_idx != 1) << c.name << " level " << level;
            EXPECT_EQ(st.hor_add_shorts_first, c.step_idx != 1) << c.name << " level " << level;
        }
    }
}

TEST(CodecLiftingKernels, LevelZeroAndUnfitStepsKeepTheGenericArithmetic)
{
    // Level 0 and 1 choose nothing; a 16-bit step whose coefficient does not
    // fit 16 bits, or one with more than four taps, neither.
    std::vector<float> wide = { 2.5f, 1.0f };
    // Set directly instead of derived from the floats: 40000 exceeds the 16-bit maximum of 32767
    // while 16000 fits, so a single unfit coefficient has to rule out the routine.
    std::vector<std::int32_t> wideInt = { 40000, 16000 };
    std::vector<float> five = { 0.1f, 0.1f, 0.1f, 0.1f, 0.1f };
    std::vector<std::int32_t> fiveInt = { 1, 1, 1, 1, 1 };
    ord_lifting_step st;
    st.kernel_id = 2;
    st.reversible = true;
    st.support_length = 2;
    st.downshift = 14;
    st.coefficients = wide.data();
    st.icoeffs = wideInt.data();
    // The detected level is tried as well, so on a capable processor the null pointer comes from
    // the coefficient and not from a low level.
    for (int level : { 0, 1, ord_detect_simd_level() }) {
        ord_choose_lifting_routines(&st, 1, true, true, level);
        EXPECT_EQ(st.vlift16, nullptr) << level;
    }
    // All five integer coefficients are 1 and the samples are 32-bit, which leaves the number of
    // taps as the reason for refusal.
    st.support_length = 5;
    st.coefficients = five.data();
    st.icoeffs = fiveInt.data();
    ord_choose_lifting_routines(&st, 1, true, false, ord_detect_simd_level());
    EXPECT_EQ(st.vlift32, nullptr);
}

TEST(CodecLiftingKernels, InterleaversMatchThePlainLoopAndStopAtThePairCount)
{
    std::mt19937 rng(99);
    for (int level : { 2, 7 }) {
        if (!levelAvailable(level))
            continue;
        for (bool shorts : { true, false }) {
            for (int upshift : { 0, 3 }) {
                // An upshift is tested for 16-bit samples only; 32-bit lines are called with 0
                // below.
                if (!shorts && upshift)
                    continue;
                for (int pairs : kWidths) {
                    for (int offset : kOffsets) {
                        const ord_interleave_func f = ord_choose_interleave(shorts, pairs, upshift, level);
                        // Short lines keep the plain loop.
                        if (f == nullptr) {
                            // A null result is accepted only below 8 pairs for 16-bit and below 4
                            // for 32-bit samples. A longer line without a routine fails here.
                            EXPECT_LE(pairs, shorts ? 7 : 3);
                            continue;
                        }
                        ASSERT_NE(f, nullptr);
                        SCOPED_TRACE("level " + std::to_string(level) + " pairs " + std::to_string(pairs)
                            + " offset " + std::to_string(offset) + (shorts ? " 16-bit" : " 32-bit"));
                        // The 32 spare samples keep vector reads beyond the last pair inside the
                        // buffers.
                        const int n = offset + pairs + 32;
                        std::vector<std::int32_t> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n));
                        // The range fits 16 bits, so narrowing these values to `a16` and `b16`
                        // below loses nothing.
                        std::uniform_int_distribution<int> d(-30000, 30000);
                        for (int k = 0; k < n; k++) {
                            a[static_cast<std::size_t>(k)] = d(rng);
                            b[static_cast<std::size_t>(k)] = d(rng);
                        }
                        if (shorts) {
                            std::vector<std::int16_t> a16(a.begin(), a.end()), b16(b.begin(), b.end());
                            // Guards begin directly after the last pair. Unlike the lifting
                            // routines, an interleaver may not round its output up to a whole
                            // vector.
                            std::vector<std::int16_t> out(static_cast<std::size_t>(2 * pairs + 16), kGuard16);
                            f(a16.data() + offset, b16.data() + offset, out.data(), pairs, upshift);
                            for (int k = 0; k < pairs; k++) {
                                // Shifts as unsigned and keeps the low 16 bits, so large samples
                                // wrap: 30000 << 3 is 240000, which becomes -22144. The routine
                                // has to wrap in the same way.
                                const auto sh = [&](std::int16_t v) {
                                    return static_cast<std::int16_t>(static_cast<std::uint32_t>(v) << upshift);
                                };
                                ASSERT_EQ(out[static_cast<std::size_t>(2 * k)], sh(a16[static_cast<std::size_t>(offset + k)]));
                                ASSERT_EQ(out[static_cast<std::size_t>(2 * k + 1)], sh(b16[static_cast<std::size_t>(offset + k)]));
                            }
                            for (std::size_t k = static_cast<std::size_t>(2 * pairs); k < out.size(); k++)
                                ASSERT_EQ(out[k], kGuard16);
                        } else {
                            std::vector<std::int32_t> out(static_cast<std::size_t>(2 * pairs + 16), kGuard32);
                            f(a.data() + offset, b.data() + offset, out.data(), pairs, 0);
                            for (int k = 0; k < pairs; k++) {
                                ASSERT_EQ(out[static_cast<std::size_t>(2 * k)], a[static_cast<std::size_t>(offset + k)]);
                                ASSERT_EQ(out[static_cast<std::size_t>(2 * k + 1)], b[static_cast<std::size_t>(offset + k)]);
                            }
                            for (std::size_t k = static_cast<std::size_t>(2 * pairs); k < out.size(); k++)
                                ASSERT_EQ(out[k], kGuard32);
                        }
                    }
                }
            }
        }
    }
}

TEST(CodecLiftingKernels, DeinterleaversSplitExactlyAndRoundTheirDownshift)
{
    using split16 = void (*)(const std::int16_t*, std::int16_t*, std::int16_t*, int, int);
    struct Case {
        int level;
        split16 f;
    };
    // The order matters: even entries are plain splitters whose wrapper drops the shift argument,
    // odd ones take it. `shifting` is derived from the index alone.
    const Case cases[] = {
        { 2, [](const std::int16_t* in, std::int16_t* a, std::int16_t* b, int n, int) { ord_sse2_deinterleave16(in, a, b, n); } },
        { 2, ord_sse2_deinterleave16_shift },
        { 7, [](const std::int16_t* in, std::int16_t* a, std::int16_t* b, int n, int) { ord_avx2_deinterleave16(in, a, b, n); } },
        { 7, ord_avx2_deinterleave16_shift },
    };
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-32768, 32767);
    for (std::size_t c = 0; c < std::size(cases); c++) {
        if (!levelAvailable(cases[c].level))
            continue;
        const bool shifting = (c & 1) != 0;
        for (int ds : { 0, 1, 3, 15 }) {
            // Plain splitters ignore the shift, so any value but 0 would compare them with a
            // wrongly scaled expectation.
            if (!shifting && ds)
                continue;
            for (int pairs : kWidths) {
                for (int offset : kOffsets) {
                    SCOPED_TRACE("case " + std::to_string(c) + " ds " + std::to_string(ds) + " pairs "
                        + std::to_string(pairs) + " offset " + std::to_string(offset));
                    std::vector<std::int16_t> in(static_cast<std::size_t>(offset + 2 * pairs + 32));
                    for (auto& v : in)
                        v = static_cast<std::int16_t>(d(rng));
                    // Extremes, where a sum before the shift would overflow.
                    if (pairs > 0) {
                        // With ds = 1 the first gives (32767 + 1) >> 1 = 16384, though 32768 does
                        // not fit 16 bits; the second gives (-32768 + 1) >> 1 = -16384.
                        in[static_cast<std::size_t>(offset)] = 32767;
                        in[static_cast<std::size_t>(offset + 1)] = -32768;
                    }
                    std::vector<std::int16_t> a(static_cast<std::size_t>(pairs + 16), kGuard16), b = a;
                    cases[c].f(in.data() + offset, a.data(), b.data(), pairs, ds);
                    for (int k = 0; k < pairs; k++) {
                        // Computed in `int`, where adding half the divisor cannot overflow. For ds
                        // = 0 the formula is bypassed, as 1 << -1 is undefined. At ds = 15 the two
                        // extremes become 1 and -1.
                        const auto expect = [&](int v) {
                            return static_cast<std::int16_t>(ds == 0 ? v : (v + (1 << (ds - 1))) >> ds);
                        };
                        ASSERT_EQ(a[static_cast<std::size_t>(k)], expect(in[static_cast<std::size_t>(offset + 2 * k)]));
                        ASSERT_EQ(b[static_cast<std::size_t>(k)], expect(in[static_cast<std::size_t>(offset + 2 * k + 1)]));
                    }
                    // Both outputs must end exactly at the pair count, with no rounding up to a
                    // vector.
                    for (std::size_t k = static_cast<std::size_t>(pairs); k < a.size(); k++) {
                        ASSERT_EQ(a[k], kGuard16);
                        ASSERT_EQ(b[k], kGuard16);
                    }
                }
            }
        }
    }
    // The 32-bit splitter below is a level 7 routine, so lower processors end the test here.
    if (!levelAvailable(7))
        return;
    for (int pairs : kWidths) {
        // One leading sample shifts the input start by four bytes, so the routine reads from an
        // address off the vector boundary; the 16 at the end are slack for reads.
        std::vector<std::int32_t> in(static_cast<std::size_t>(1 + 2 * pairs + 16));
        for (auto& v : in)
            v = static_cast<std::int32_t>(rng());
        std::vector<std::int32_t> a(static_cast<std::size_t>(pairs + 8), kGuard32), b = a;
        ord_avx2_deinterleave32(in.data() + 1, a.data(), b.data(), pairs);
        for (int k = 0; k < pairs; k++) {
            // With the input starting at index 1, pair k lies at 1 + 2k and 2 + 2k: pair 0 is
            // samples 1 and 2.
            ASSERT_EQ(a[static_cast<std::size_t>(k)], in[static_cast<std::size_t>(1 + 2 * k)]) << pairs;
            ASSERT_EQ(b[static_cast<std::size_t>(k)], in[static_cast<std::size_t>(2 + 2 * k)]) << pairs;
        }
        for (std::size_t k = static_cast<std::size_t>(pairs); k < a.size(); k++)
            ASSERT_EQ(a[k], kGuard32);
    }
}

} // namespace

#endif
