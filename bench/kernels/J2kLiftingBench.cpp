// JPEG 2000 wavelet and subband kernels at each SIMD level, in samples per
// second: one lifting step over a line (vertical, and horizontal between two
// half lines), the interleave of two half lines, and the subband decoder's
// transfer of a decoded block into lines. Level 0 is the generic arithmetic;
// a level above the processor's is skipped.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "orr/subband/ord_decoder_kernels.h"
#include "orr/subband/ord_decoder_plan.h"
#include "orr/dwt/ord_lifting_kernels.h"
#include "orr/simd/ord_processor_probe.h"

namespace {

// Times three inner loops of the wavelet codec on synthetic data held in memory. Each benchmark
// first checks that the processor has the requested SIMD level, then asks the library's chooser
// for a routine at that level, and only then enters the timed loop. A null routine leads to
// generic code; the lifting and transfer benchmarks accept that at level 0 only and skip higher
// levels, so that generic timings are not reported under a SIMD label.
constexpr int kWidth = 4096; // samples per line
// Spare elements past the end of a line. The horizontal lifting case needs at least one, because
// its second input row is the first shifted by one sample.
constexpr int kPad = 64;

// On false the benchmark is already marked as skipped, and the caller must return without entering
// its timed loop.
bool levelAvailable(benchmark::State& state, int level)
{
    if (level <= ord_detect_simd_level())
        return true;
    state.SkipWithError("the processor lacks this SIMD level");
    return false;
}

// One lifting step in both its forms: c is the real coefficient, while downshift and rounding
// describe the fixed-point version. Where downshift is not 0, rounding is half of 2^downshift,
// such as 2 for a shift of 2 and 8192 for a shift of 14.
struct LiftCase {
    int kernel_id;
    bool reversible;
    bool shorts;
    int step_idx;
    float c;
    int downshift;
    int rounding;
};

// 0: W5X3 16-bit step 1; 1: W9X7 16-bit step 0; 2: W5X3 32-bit step 1;
// 3: W9X7 float step 0.
const LiftCase kLiftCases[] = {
    { 1, true, true, 1, 0.25f, 2, 2 },
    { 0, false, true, 0, -1.586134342f, 14, 8192 },
    { 1, true, false, 1, 0.25f, 2, 2 },
    { 0, false, false, 0, -1.586134342f, 0, 0 },
};

// Arguments: case, SIMD level, vertical (1) or horizontal (0).
void liftingStep(benchmark::State& state)
{
    const LiftCase& c = kLiftCases[state.range(0)];
    const int level = static_cast<int>(state.range(1));
    const bool vertical = state.range(2) != 0;
    if (!levelAvailable(state, level))
        return;
    const float coeffs[2] = { c.c, c.c };
    // Scales the coefficient by 2^downshift and rounds to the nearest integer: 0.25 with a shift
    // of 2 becomes 1, and -1.586134342 with a shift of 14 becomes -25987.
    const auto ic = static_cast<std::int32_t>(std::floor(std::ldexp(static_cast<double>(c.c), c.downshift) + 0.5));
    const std::int32_t icoeffs[2] = { ic, ic };
    ord_lifting_step st;
    st.step_idx = static_cast<std::uint8_t>(c.step_idx);
    st.support_length = 2;
    st.downshift = static_cast<std::uint8_t>(c.downshift);
    st.rounding_offset = static_cast<std::int16_t>(c.rounding);
    // The step keeps pointers to these two local arrays, so they must outlive every use of st.
    st.coefficients = coeffs;
    st.icoeffs = icoeffs;
    st.reversible = c.reversible;
    st.kernel_id = static_cast<std::uint8_t>(c.kernel_id);
    ord_choose_lifting_routines(&st, 1, vertical, c.shorts, level);
    // Four routine pointers exist, one for each pairing of sample size and direction; only the one
    // this case would use is tested.
    if (level > 0 && (c.shorts ? (vertical ? !st.vlift16 : !st.hlift16) : (vertical ? !st.vlift32 : !st.hlift32))) {
        state.SkipWithError("no routine at this level");
        return;
    }
    std::mt19937 rng(3);
    std::vector<std::int32_t> a(kWidth + kPad), b(kWidth + kPad), t(kWidth + kPad);
    for (auto* v : { &a, &b, &t })
        for (auto& x : *v) {
            x = static_cast<std::int32_t>(rng() % 4096) - 2048;
            if (!c.shorts && !c.reversible) {
                const float f = static_cast<float>(x) / 4096.0f;
                std::memcpy(&x, &f, 4);
            }
        }
    auto* a16 = reinterpret_cast<std::int16_t*>(a.data());
    auto* b16 = reinterpret_cast<std::int16_t*>(b.data());
    auto* t16 = reinterpret_cast<std::int16_t*>(t.data());
    for (int k = 0; k < kWidth + kPad; k++) { // 16-bit lines in the low half, same values
        a16[k] = static_cast<std::int16_t>(k % 4096 - 2048);
        b16[k] = static_cast<std::int16_t>((k * 7) % 4096 - 2048);
    }
    // The step has two inputs per output sample. Vertically they come from two separate lines;
    // horizontally they are neighbours in one line, so output k uses samples k and k + 1, and the
    // last one reads index kWidth.
    std::int16_t* rows16[2] = { a16, vertical ? b16 : a16 + 1 };
    std::int32_t* rows32[2] = { a.data(), vertical ? b.data() : a.data() + 1 };
    for (auto _ : state) {
        // Synthesis then analysis: the line returns to its values.
        for (bool synthesis : { true, false }) {
            if (c.shorts) {
                // A horizontal routine is called directly with the line itself. Vertical steps,
                // and horizontal ones without a routine, go through the apply function, which
                // takes the array of row pointers and gets t as both input and output.
                if (!vertical && st.hlift16)
                    st.hlift16(a16, t16, kWidth, &st, synthesis);
                else
                    ord_lifting_step_apply16(&st, rows16, t16, t16, kWidth, 0, synthesis);
            } else {
                if (!vertical && st.hlift32)
                    st.hlift32(a.data(), t.data(), kWidth, &st, synthesis);
                else
                    ord_lifting_step_apply32(&st, rows32, t.data(), t.data(), kWidth, 0, synthesis);
            }
        }
        benchmark::ClobberMemory();
    }
    // Twice the line width, because each iteration runs the step in both directions.
    state.SetItemsProcessed(state.iterations() * kWidth * 2);
}

// Arguments: 16-bit (1) or 32-bit (0), SIMD level.
void halfLineInterleave(benchmark::State& state)
{
    const bool shorts = state.range(0) != 0;
    const int level = static_cast<int>(state.range(1));
    if (!levelAvailable(state, level))
        return;
    const ord_interleave_func f = ord_choose_interleave(shorts, kWidth, 0, level);
    std::vector<std::int32_t> a(kWidth + kPad, 5), b(kWidth + kPad, -3), out(2 * kWidth + kPad);
    for (auto _ : state) {
        // A null f selects the plain loops below, whatever level was asked for. They put the first
        // half line at even positions and the second at odd ones: k = 3 fills outputs 6 and 7.
        if (f)
            f(a.data(), b.data(), out.data(), kWidth, 0);
        else if (shorts) {
            const auto* s0 = reinterpret_cast<const std::int16_t*>(a.data());
            const auto* s1 = reinterpret_cast<const std::int16_t*>(b.data());
            auto* o = reinterpret_cast<std::int16_t*>(out.data());
            for (int k = 0; k < kWidth; k++) {
                o[2 * k] = s0[k];
                o[2 * k + 1] = s1[k];
            }
        } else {
            for (int k = 0; k < kWidth; k++) {
                out[static_cast<std::size_t>(2 * k)] = a[static_cast<std::size_t>(k)];
                out[static_cast<std::size_t>(2 * k + 1)] = b[static_cast<std::size_t>(k)];
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * 2);
}

// Arguments: case (0 reversible 16-bit, 1 irreversible 16-bit, 2 reversible
// 32-bit, 3 irreversible float), SIMD level. A 64 x 64 block.
void subbandTransfer(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    if (!levelAvailable(state, level))
        return;
    // Bit 1 of the case selects the sample size and bit 0 the coding path, so case 2 is 32-bit
    // reversible and case 3 is 32-bit irreversible.
    const bool shorts = kind < 2, reversible = (kind & 1) == 0;
    const ord_decoder_transfer_kernel kernel = ord_choose_decoder_transfer_kernel(shorts, reversible, false, level);
    if (level > 0 && !kernel) {
        state.SkipWithError("no kernel at this level");
        return;
    }
    constexpr int n = 64;
    std::vector<std::int32_t> words(n * n);
    std::mt19937 rng(11);
    // Words are in sign-magnitude form, not two's complement: bit 31 is the sign, and a magnitude
    // of 0 to 511 sits in bits 21 to 29.
    for (auto& w : words)
        w = static_cast<std::int32_t>((rng() & 0x80000000u) | ((rng() % 512u) << 21));
    std::vector<std::vector<std::int32_t>> storage(n, std::vector<std::int32_t>(n + kPad));
    std::vector<void*> lines;
    // Holds raw pointers into storage, so the line vectors must not be resized from here on.
    for (auto& l : storage)
        lines.push_back(l.data());
    // Describes the same block and lines to the generic functions that the kernel receives as
    // separate arguments, so both paths do the same transfer.
    ord_block_transfer t;
    t.source = words.data();
    t.stride = n;
    t.width = n;
    t.height = n;
    t.lines = lines.data();
    for (auto _ : state) {
        // The generic branches are reached only at level 0, since a missing kernel at a higher
        // level has already returned. The step 1/512 is 2^-9, in line with the 9 passed beside it.
        if (kernel)
            kernel(words.data(), lines.data(), n, 0, n, 9, 1.0f / 512.0f);
        else if (kind == 0)
            ord_transfer_rev16(t, 9);
        else if (kind == 1)
            ord_transfer_fixed16(t, 1.0f / 512.0f, 9);
        else if (kind == 2)
            ord_transfer_rev32(t, 9);
        else
            ord_transfer_float(t, 1.0f / 512.0f, 9);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n * n);
}

} // namespace

// The order of the lists must match the state.range indices read in each function. Every
// combination is run, here 4 x 4 x 2 = 32; those above the processor's level report a skip.
BENCHMARK(liftingStep)->ArgNames({ "case", "level", "vertical" })->ArgsProduct({ { 0, 1, 2, 3 }, { 0, 2, 4, 7 }, { 1, 0 } });
BENCHMARK(halfLineInterleave)->ArgNames({ "shorts", "level" })->ArgsProduct({ { 1, 0 }, { 0, 2, 7 } });
BENCHMARK(subbandTransfer)->ArgNames({ "case", "level" })->ArgsProduct({ { 0, 1, 2, 3 }, { 0, 2, 4, 6, 7 } });
