// Default quantisation derived from the kernel and the decomposition, against
// the step sizes OpenJPEG writes for its own default quantisation.

#include <gtest/gtest.h>

#include <cmath>

#include "CodecFixtures.h"
#include "ParamTree.h"
#include "orr/params/ord_param_markers.h"
#include "orr/params/orr_kernels.h"

using namespace codec_test;

namespace {

struct Header {
    ParamTree tree{ 0, 1 };
    int levels = 0;
    int bands = 0;
};

// Reads the COD and QCD of a main header written by opj_compress.
void readHeader(Header& h, const std::vector<std::uint8_t>& stream)
{
    for (const MarkerSegment& s : mainHeaderSegments(stream))
        if (s.code == ORD_MARKER_COD || s.code == ORD_MARKER_QCD) {
            ASSERT_TRUE(h.tree.dispatch(s.code, s.body));
        }
    ASSERT_TRUE(h.tree.at("COD", -1, -1)->get_int(Clevels, 0, 0, h.levels));
    h.bands = 3 * h.levels + 1;
}

TEST(QuantDefaults, NoLevelsWritesTheLowBandWithUnitGains)
{
    ParamTree tree(0, 1);
    orr_params* cod = tree.cluster("COD");
    cod->set_int(Ckernels, 0, 0, ORR_W5X3);
    qcd_params qcd;
    qcd_params::derive_abs_ranges(&qcd, cod, nullptr, 0, 1, 8, 1);
    int r = 0;
    ASSERT_TRUE(qcd.get_int(Qabs_ranges, 0, 0, r));
    EXPECT_EQ(r, 8 - 1 + 1); // a gain product of 1 exceeds 0.9 once

    cod->set_int(Ckernels, 0, 0, ORR_W9X7);
    qcd_params::derive_abs_steps(&qcd, cod, nullptr, 0, 1, 0.125f, false);
    float step = 0;
    ASSERT_TRUE(qcd.get_float(Qabs_steps, 0, 0, step));
    EXPECT_FLOAT_EQ(step, 0.125f);
}

// OpenJPEG's irreversible steps for 8-bit samples are the reciprocal L2
// norms of the 9/7 synthesis waveforms over the sample range: the steps
// derived from the base step 1/256 agree band by band, within the precision
// of OpenJPEG's tabulated norms (four digits) and its 13-bit step rounding.
TEST(QuantDefaults, IrreversibleStepsMatchOpenJpeg)
{
    TempDir dir;
    std::string pgm = dir.path() + "/in.pgm";
    writePnm(pgm, 256, 256, 1);
    for (int levels : { 1, 3, 5 }) {
        Header h;
        readHeader(h, opjCompress(dir, pgm, "-I -n " + std::to_string(levels + 1)));
        ASSERT_EQ(h.levels, levels);
        orr_params* qcd_read = h.tree.at("QCD", -1, -1);
        orr_params* cod = h.tree.at("COD", -1, -1);
        qcd_params derived;
        qcd_params::derive_abs_steps(&derived, cod, nullptr, h.levels, h.bands, 1.0f / 256, false);
        for (int b = 0; b < h.bands; ++b) {
            float theirs = 0, ours = 0;
            ASSERT_TRUE(qcd_read->get_float(Qabs_steps, b, 0, theirs)) << b;
            ASSERT_TRUE(derived.get_float(Qabs_steps, b, 0, ours)) << b;
            EXPECT_NEAR(ours / theirs, 1.0, 0.003) << "band " << b << " of " << h.bands;
        }
    }
}

TEST(QuantDefaults, DerivedStepsWriteOnlyTheLowBand)
{
    ParamTree tree(0, 1);
    orr_params* cod = tree.cluster("COD");
    cod->set_int(Ckernels, 0, 0, ORR_W9X7);
    qcd_params qcd;
    qcd_params::derive_abs_steps(&qcd, cod, nullptr, 4, 13, 1.0f / 256, true);
    float step = 0;
    EXPECT_TRUE(qcd.get_float(Qabs_steps, 0, 0, step, false, false));
    EXPECT_FALSE(qcd.get_float(Qabs_steps, 1, 0, step, false, false));
}

// An ATK kernel is gathered from its step records and coefficients: one
// that spells out the 5/3 lifting steps measures the gains of the 5/3
// kernel itself.
TEST(QuantDefaults, AtkKernelGivesTheGainsOfItsSteps)
{
    ParamTree tree(0, 1);
    orr_params* cod = tree.cluster("COD");
    cod->set_int(Ckernels, 0, 0, ORR_W5X3);
    atk_params atk;
    const int steps[2][4] = { { 2, 0, 1, 1 }, { 2, -1, 2, 2 } };
    for (int s = 0; s < 2; ++s)
        for (int f = 0; f < 4; ++f)
            atk.set_int(Ksteps, s, f, steps[s][f]);
    const float coefficients[4] = { -0.5f, -0.5f, 0.25f, 0.25f };
    for (int n = 0; n < 4; ++n)
        atk.set_float(Kcoeffs, n, 0, coefficients[n]);
    qcd_params from_id, from_atk;
    qcd_params::derive_abs_ranges(&from_id, cod, nullptr, 5, 16, 12, 1);
    qcd_params::derive_abs_ranges(&from_atk, cod, &atk, 5, 16, 12, 1);
    for (int b = 0; b < 16; ++b) {
        int a = -1, c = -2;
        EXPECT_TRUE(from_id.get_int(Qabs_ranges, b, 0, a));
        EXPECT_TRUE(from_atk.get_int(Qabs_ranges, b, 0, c));
        EXPECT_EQ(a, c) << "band " << b;
        EXPECT_GE(a, 12 - 1) << "band " << b;
    }
}

} // namespace
