/*
 * Checks wavelet kernels against filter values and gains that can be worked out independently,
 * then checks how a kernel number or an ATK parameter cluster becomes a list of lifting steps. In
 * the first part the tests initialise an `orr_kernels` object and query it; `taps` flattens a
 * filter into a vector and `expectTaps` compares it with known numbers. The second part fills one
 * `ord_kernel_description` again and again through `ord_get_kernel_steps`, with a parameter tree
 * supplying the custom kernel. Refused requests are compared by the message text that `errorText`
 * returns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "orr/params/orr_kernels.h"

using codec_test::errorText;

namespace {

// The pointer from `get_filter_taps` addresses the centre tap, so indices run from -half to half
// and the vector gets 2 * half + 1 entries. `which` selects 0 low analysis, 1 high analysis, 2 low
// synthesis or 3 high synthesis.
std::vector<float> taps(const orr_kernels& k, int which)
{
    int half = 0;
    const float* t = k.get_filter_taps(which, half);
    std::vector<float> out;
    for (int n = -half; n <= half; n++)
        out.push_back(t[n]);
    return out;
}

void expectTaps(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what)
{
    // A size mismatch ends this helper before the loop could index past `got`; the calling test
    // still goes on with its next statement.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_NEAR(got[i], want[i], tol) << what << " tap " << i;
}

TEST(CodecKernels, W5X3FiltersAreTheStandardOnesUnscaled)
{
    orr_kernels k;
    k.init_from_id(ORR_W5X3, true);
    EXPECT_EQ(k.get_num_steps(), 2);
    EXPECT_EQ(k.get_steps()[0].support_min, 0);
    EXPECT_EQ(k.get_steps()[1].support_min, -1);
    EXPECT_EQ(k.get_steps()[0].downshift, 1);
    EXPECT_EQ(k.get_steps()[1].rounding_offset, 2);
    // The taps follow from the two lifting steps: each high sample is odd - 0.5 * (both even
    // neighbours), and low is even + 0.25 * (both highs). The centre is then 1 + 2 * 0.25 * -0.5 =
    // 0.75 and the outermost tap 0.25 * -0.5 = -0.125. These are exact in binary, hence the
    // tolerance of 0.
    expectTaps(taps(k, 0), { -0.125, 0.25, 0.75, 0.25, -0.125 }, 0, "low analysis");
    expectTaps(taps(k, 1), { -0.5, 1, -0.5 }, 0, "high analysis");
    expectTaps(taps(k, 2), { 0.5, 1, 0.5 }, 0, "low synthesis");
    expectTaps(taps(k, 3), { -0.125, -0.25, 0.75, -0.25, -0.125 }, 0, "high synthesis");
    EXPECT_EQ(k.get_low_scale(), 1.0f);
    EXPECT_EQ(k.get_high_scale(), 1.0f);
    // Index 4 is one past the last filter and must yield a null pointer. `taps` cannot be used for
    // this, as it would index that pointer.
    int half = 7;
    EXPECT_EQ(k.get_filter_taps(4, half), nullptr);
}

// The 9/7 analysis filters of the standard; the high-pass one is published
// with a Nyquist gain of 2, where ours is normalised to 1.
TEST(CodecKernels, W9X7NormalisedFiltersMatchThePublishedTaps)
{
    orr_kernels k;
    k.init_from_id(ORR_W9X7, false);
    // Both arrays hold one half of a symmetric filter, ordered from the outermost tap to the
    // centre.
    const double low[] = { 0.026748757411, -0.016864118443, -0.078223266529, 0.266864118443, 0.602949018236 };
    const double high[] = { 0.091271763114, -0.057543526229, -0.591271763114, 1.115087052457 };
    std::vector<double> want_low(low, low + 5), want_high(high, high + 4);
    // Mirroring starts one short of the centre so that tap is not doubled: 5 + 4 gives 9 low taps,
    // and 4 + 3 below gives 7 high taps.
    for (int i = 3; i >= 0; i--)
        want_low.push_back(low[i]);
    for (int i = 2; i >= 0; i--)
        want_high.push_back(high[i]);
    for (auto& t : want_high)
        t /= 2;
    expectTaps(taps(k, 1), want_high, 1e-6, "high analysis");
    expectTaps(taps(k, 0), want_low, 1e-6, "low analysis");

    // The normalisation itself: the low-pass taps sum to 1 (gain at DC), and the high-pass taps
    // with alternating signs sum to 1 (gain at Nyquist).
    float sum_low = 0, alt_high = 0;
    int half = 0;
    const float* l = k.get_filter_taps(0, half);
    for (int n = -half; n <= half; n++)
        sum_low += l[n];
    // This call overwrites `half`, which drops from 4 to 3, so the low-pass loop has to be
    // finished before it.
    const float* h = k.get_filter_taps(1, half);
    for (int n = -half; n <= half; n++)
        alt_high += (n & 1) ? -h[n] : h[n];
    EXPECT_NEAR(sum_low, 1.0f, 1e-6);
    EXPECT_NEAR(alt_high, 1.0f, 1e-6);
    // The lifting factors are kept as single-precision constants.
    EXPECT_EQ(k.get_coefficients()[0], -1.5861343f);
    EXPECT_EQ(k.get_coefficients()[3], 0.44350687f);
}

TEST(CodecKernels, InitFromStepsOfThe53KernelGivesItsFilters)
{
    orr_kernels by_id, by_steps;
    by_id.init_from_id(ORR_W5X3, true);
    // Each step starts with its support length and `support_min`. The coefficients of all steps
    // lie end to end in one array, so step 0 takes the first two and step 1 the next two.
    orr_kernel_step steps[2] = { { 2, 0, 1, 1 }, { 2, -1, 2, 2 } };
    const float coeffs[] = { -0.5f, -0.5f, 0.25f, 0.25f };
    by_steps.init_from_steps(2, steps, coeffs, true, true, true);
    // A kernel built from explicit steps reports id -1, even when its steps equal those of a
    // numbered kernel.
    EXPECT_EQ(by_steps.get_kernel_id(), -1);
    for (int which = 0; which < 4; which++)
        EXPECT_EQ(taps(by_steps, which), taps(by_id, which)) << which;
    // A re-initialisation discards the previous kernel.
    by_steps.init_from_id(ORR_W9X7, false);
    // Nine taps belong to the 9/7 low-pass filter; the 5/3 filter held before had five.
    EXPECT_EQ(taps(by_steps, 0).size(), 9u);
}

TEST(CodecKernels, GainsOfOneLevelAreTheFilterSums)
{
    // For the 5/3 kernel the absolute analysis sums are 1.5 (low) and 2 (high), and the squared
    // synthesis sums 1.5 and 0.71875. BIBO gains come from the analysis filters, energy gains from
    // the synthesis filters.
    for (int id : { ORR_W5X3, ORR_W9X7 }) {
        orr_kernels k;
        k.init_from_id(id, id == ORR_W5X3);
        double abs_low = 0, abs_high = 0, sq_low = 0, sq_high = 0;
        for (float t : taps(k, 0))
            abs_low += std::fabs(t);
        for (float t : taps(k, 1))
            abs_high += std::fabs(t);
        for (float t : taps(k, 2))
            sq_low += double(t) * t;
        for (float t : taps(k, 3))
            sq_high += double(t) * t;
        const bool lo[1] = { false }, hi[1] = { true };
        // With no levels and no path nothing is filtered, so the gain is exactly 1.
        EXPECT_DOUBLE_EQ(k.get_bibo_gain(0, 0, nullptr), 1.0);
        EXPECT_NEAR(k.get_bibo_gain(1, 0, nullptr), abs_low, 1e-6) << id;
        EXPECT_NEAR(k.get_bibo_gain(0, 1, hi), abs_high, 1e-6) << id;
        // The cached sibling answers the same as a fresh computation.
        EXPECT_NEAR(k.get_bibo_gain(0, 1, lo), abs_low, 1e-6) << id;
        EXPECT_NEAR(k.get_energy_gain(0, 1, lo), sq_low, 1e-9) << id;
        EXPECT_NEAR(k.get_energy_gain(0, 1, hi), sq_high, 1e-9) << id;
    }
}

TEST(CodecKernels, EnergyGainBeyondFourLevelsDoublesPerLevel)
{
    orr_kernels k;
    k.init_from_id(ORR_W9X7, false);
    // Only the first `n` flags of a row are used, so for `n` = 0 the three rows ask the same
    // question.
    const bool paths[][3] = { { false, false, false }, { true, false, false }, { false, true, true } };
    for (int n = 0; n <= 3; n++)
        for (const auto& path : paths) {
            double at4 = k.get_energy_gain(4, n, path);
            // Two levels beyond four must give 2 * 2 = 4 times the gain at four. The next line
            // asks for four again, to show that the larger request left that value alone.
            EXPECT_DOUBLE_EQ(k.get_energy_gain(6, n, path), 4 * at4);
            EXPECT_DOUBLE_EQ(k.get_energy_gain(4, n, path), at4);
        }
    // A path of four flags is computed, not cached, and stays consistent.
    const bool four[4] = { true, false, true, false };
    double g = k.get_energy_gain(2, 4, four);
    EXPECT_GT(g, 0);
    EXPECT_DOUBLE_EQ(k.get_energy_gain(2, 4, four), g);
    // Low-pass energy grows by about 2 per level for a normalised kernel.
    EXPECT_NEAR(k.get_energy_gain(4, 0, nullptr) / k.get_energy_gain(3, 0, nullptr), 2.0, 0.1);
}

// The per-step gains of a path are kept once worked out: asked again after
// other paths (and in another order, on a kernel made afresh) they are the
// same, and a path differing only in a flag or its length is not mistaken
// for another.
TEST(CodecKernels, PerStepBiboGainsAskedAgainAreUnchanged)
{
    struct Path {
        int levels, length;
        bool flags[3];
    };
    // Entries 2 and 3 differ only in a flag, 4 and 5 in the order of their flags, and 4 and 6
    // share a prefix but not a length. Nine levels in the last entry reach well past the others.
    const Path paths[] = { { 0, 0, {} }, { 2, 0, {} }, { 1, 1, { true } }, { 1, 1, { false } },
        { 3, 2, { false, true } }, { 3, 2, { true, false } }, { 3, 3, { false, true, false } }, { 9, 1, { true } } };
    const int n = static_cast<int>(sizeof(paths) / sizeof(paths[0]));
    orr_kernels asked, fresh;
    asked.init_from_id(ORR_W9X7, false);
    fresh.init_from_id(ORR_W9X7, false);
    std::vector<std::vector<double>> first(n);
    std::vector<double> low(n), high(n);
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < n; i++) {
            double lo = 0.0, hi = 0.0;
            const double* g = asked.compute_bibo_gains(paths[i].levels, paths[i].length, paths[i].flags, lo, hi);
            // Copied out at once, one gain per lifting step, so the later comparison does not
            // depend on what the pointer refers to after another call.
            std::vector<double> gains(g, g + asked.get_num_steps());
            if (round == 0) {
                first[static_cast<size_t>(i)] = gains;
                low[static_cast<size_t>(i)] = lo;
                high[static_cast<size_t>(i)] = hi;
                continue;
            }
            EXPECT_EQ(gains, first[static_cast<size_t>(i)]) << "path " << i;
            EXPECT_EQ(lo, low[static_cast<size_t>(i)]);
            EXPECT_EQ(hi, high[static_cast<size_t>(i)]);
        }
    // Going backwards, `fresh` works out each path after different predecessors than `asked` did,
    // and the doubles must still be exactly equal.
    for (int i = n - 1; i >= 0; i--) {
        double lo = 0.0, hi = 0.0;
        const double* g = fresh.compute_bibo_gains(paths[i].levels, paths[i].length, paths[i].flags, lo, hi);
        EXPECT_EQ(std::vector<double>(g, g + fresh.get_num_steps()), first[static_cast<size_t>(i)]) << "path " << i;
        EXPECT_EQ(lo, low[static_cast<size_t>(i)]);
        EXPECT_EQ(hi, high[static_cast<size_t>(i)]);
    }
    // Guards against a trivial pass: if every path returned the same gains, all the equalities
    // above would hold as well.
    EXPECT_NE(first[2], first[3]);
}

TEST(CodecKernels, IllegalKernelRequestsAreRefused)
{
    orr_kernels k;
    EXPECT_EQ(errorText([&] { k.init_from_id(ORR_W9X7, true); }),
        "Orrery Core Error:\nThe W9X7 kernel may not be used for reversible compression!");
    EXPECT_EQ(errorText([&] { k.init_from_id(2, false); }),
        "Orrery Core Error:\nIllegal DWT kernel ID used to construct a `orr_kernels' object.");
    // A kernel that cannot be normalised comes only from a damaged ATK segment.
    // Here the low-pass output of a constant signal is e - o = 0.
    orr_kernel_step steps[2] = { { 1, 0, 0, 0 }, { 1, 0, 0, 0 } };
    // Step 0 has coefficient 0 and changes nothing; step 1 then subtracts the odd sample from the
    // even one.
    const float c[] = { 0.0f, -1.0f };
    EXPECT_NE(errorText([&] { k.init_from_steps(2, steps, c, false, false, false); }).find("cannot be normalised"),
        std::string::npos);
}

} // namespace

#include "ParamTree.h"
#include "orr/codestream/tiles/ord_kernel_steps.h"

namespace {

TEST(CodecKernelSteps, StandardKernelsAndAtkKernels)
{
    ord_kernel_description d;
    ord_get_kernel_steps(ORR_W5X3, 0, nullptr, -1, d);
    ASSERT_EQ(d.num_steps, 2);
    EXPECT_TRUE(d.reversible);
    EXPECT_EQ(d.steps[0].support_min, 0);
    EXPECT_EQ(d.steps[1].support_min, -1);
    EXPECT_EQ(d.coefficients, (std::vector<float> { -0.5f, -0.5f, 0.25f, 0.25f }));
    ord_get_kernel_steps(ORR_W9X7, 0, nullptr, -1, d);
    ASSERT_EQ(d.num_steps, 4);
    EXPECT_FALSE(d.reversible);
    // Comparing raw bits pins the exact single-precision values, which a decimal tolerance would
    // not. Index 2 * s reads the first of the two coefficients of step s.
    const std::uint32_t bits[4] = { 0xBFCB0673u, 0xBD5901AEu, 0x3F620676u, 0x3EE31355u };
    for (int s = 0; s < 4; s++) {
        std::uint32_t b;
        std::memcpy(&b, &d.coefficients[static_cast<size_t>(2 * s)], 4);
        EXPECT_EQ(b, bits[s]) << s;
    }
    // An unknown positive id is no error here; it leaves zero steps, even though `d` held four
    // from the call before.
    ord_get_kernel_steps(7, 0, nullptr, -1, d);
    EXPECT_EQ(d.num_steps, 0);

    // Id -1 means the kernel is described by an ATK instance, chosen by the second argument. The
    // tree has no instance 2 yet, so the lookup must fail.
    codec_test::ParamTree tree(1, 1);
    EXPECT_EQ(errorText([&] { ord_get_kernel_steps(-1, 2, tree.root, -1, d); }),
        "Orrery Core Error:\nUnable to find ATK marker segment referenced from within an COD/COC or MCC marker "
        "segment.");
    orr_params* atk = tree.cluster("ATK")->access_instance(-1, -1, 2, false);
    atk->set_bool("Ksymmetric", 0, 0, false);
    atk->set_int("Kextension", 0, 0, 0);
    atk->set_bool("Kreversible", 0, 0, true);
    // One row of `Ksteps` describes one step: column 0 is the support length and column 1 its
    // minimum, as the checks on `steps[1]` below confirm.
    atk->set_int("Ksteps", 0, 0, 1);
    atk->set_int("Ksteps", 0, 1, 0);
    atk->set_int("Ksteps", 0, 2, 1);
    atk->set_int("Ksteps", 0, 3, 1);
    atk->set_int("Ksteps", 1, 0, 3);
    atk->set_int("Ksteps", 1, 1, -1);
    // `Kcoeffs` is a single run across all steps, so its four entries match the support lengths 1
    // + 3.
    for (int i = 0; i < 4; i++)
        atk->set_float("Kcoeffs", i, 0, 0.25 * (i + 1));
    ord_get_kernel_steps(-1, 2, tree.root, -1, d);
    ASSERT_EQ(d.num_steps, 2);
    EXPECT_TRUE(d.reversible);
    EXPECT_FALSE(d.symmetric);
    EXPECT_FALSE(d.symmetric_extension);
    EXPECT_EQ(d.steps[1].support_length, 3);
    EXPECT_EQ(d.steps[1].support_min, -1);
    EXPECT_EQ(d.coefficients, (std::vector<float> { 0.25f, 0.5f, 0.75f, 1.0f }));
    // A third step of 16381 taps brings the total to 1 + 3 + 16381 = 16385 coefficients, which
    // must be refused.
    atk->set_int("Ksteps", 2, 0, 16384 - 3);
    EXPECT_EQ(errorText([&] { ord_get_kernel_steps(-1, 2, tree.root, -1, d); }),
        "Orrery Core Error:\nCustom DWT kernel found in ATK marker segment contains a ridiculously large number "
        "of coefficients!");
}

} // namespace
