// Multi-component transforms of decoded code-streams. No tool writes them,
// so a losslessly coded three-component stream from opj_compress gets a
// transform description spliced into its main header (written by our own
// parameter writer); the decode must equal a reference computation over the
// original components, which the Part-1 road decodes exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "J2kDecodeSupport.h"
#include "ParamTree.h"

using namespace codec_test;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int W = 40, H = 24;

// Three components from a PPM image, or six 8-bit components of raw input.
const Bytes& original(int comps = 3)
{
    static Bytes three, six;
    Bytes& stream = comps == 3 ? three : six;
    if (stream.empty()) {
        TempDir dir;
        if (comps == 3) {
            const std::string ppm = dir.path() + "/in.ppm";
            writePnm(ppm, W, H, 3);
            stream = opjCompress(dir, ppm, "-n 2 -mct 0");
        } else {
            const std::string raw = dir.path() + "/in.raw";
            writeRaw(raw, W, H, 8, std::vector<std::pair<int, int>>(6, { 1, 1 }));
            stream = opjCompress(dir, raw, "-F 40,24,6,8,u@1x1:1x1:1x1:1x1:1x1:1x1 -n 2");
        }
    }
    return stream;
}

void appendSegment(Bytes& out, std::uint16_t code, const Bytes& body)
{
    const int len = static_cast<int>(body.size()) + 2;
    out.insert(out.end(), { static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code),
                              static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len) });
    out.insert(out.end(), body.begin(), body.end());
}

// The original with the SIZ, CAP, CBD, MCT, MCC and MCO segments a writer
// tree makes for `settings` (over the original's three 8-bit components) in
// place of its SIZ.
// With `coding_from_writer` the COD and COC segments come from the writer
// tree too (its settings must then describe the original's coding).
Bytes withTransform(const std::vector<std::string>& settings, int cod_transform = -1, int comps = 3,
    bool coding_from_writer = false, bool colour_transform = false)
{
    auto siz = std::make_unique<siz_params>();
    const std::string count = "Scomponents=" + std::to_string(comps);
    for (const char* s : { "Ssize={24,40}", count.c_str(), "Sprecision=8", "Ssigned=no", "Ssampling={1,1}" })
        siz->parse_attribute_string(s);
    siz->finalize(false);
    ParamTree tree(siz.release(), 1, comps);
    for (const std::string& s : settings)
        EXPECT_TRUE(tree.root->parse_attribute_string(s.c_str())) << s;
    tree.root->finalize_all(-1, false);
    ByteOutput out;
    tree.root->generate_marker_segments(&out, -1, 0);
    out.flush();
    // Sized at once: g++ 12 takes a range insert into a 2-byte vector for an
    // overrun.
    Bytes header(2 + out.bytes.size());
    header[0] = 0xFF;
    header[1] = 0x4F;
    std::copy(out.bytes.begin(), out.bytes.end(), header.begin() + 2);
    header.insert(header.end(), { 0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1 }); // an end mark for the walk

    const Bytes& orig = original(comps);
    Bytes result = { 0xFF, 0x4F };
    for (const MarkerSegment& s : mainHeaderSegments(header))
        if (s.code == 0xFF51 || s.code == 0xFF50 || s.code == 0xFF78 || (s.code >= 0xFF74 && s.code <= 0xFF77)
            || s.code == 0xFF79 || (coding_from_writer && (s.code == 0xFF52 || s.code == 0xFF53 || s.code == 0xFF72)))
            appendSegment(result, s.code, s.body);
    size_t pos = 2;
    for (MarkerSegment s : mainHeaderSegments(orig)) {
        if (s.code == 0xFF52 && cod_transform >= 0)
            s.body.at(9) = static_cast<std::uint8_t>(cod_transform); // the wavelet kernel byte
        if (s.code == 0xFF52 && colour_transform)
            s.body.at(4) = 1;
        if (s.code != 0xFF51 && !(coding_from_writer && s.code == 0xFF52))
            appendSegment(result, s.code, s.body);
        pos += 4 + s.body.size();
    }
    result.insert(result.end(), orig.begin() + static_cast<std::ptrdiff_t>(pos), orig.end());
    return result;
}

DecodeResult decode(const Bytes& stream, int flags = 0, std::vector<int> components = {})
{
    DecodeOptions options;
    options.flags = flags;
    options.components = std::move(components);
    return decodeCodestream(stream.data(), stream.size(), options);
}

// The original components, centred on zero as the transform sees them.
std::vector<std::vector<int>> centred(int comps = 3)
{
    const DecodeResult plain = decode(original(comps));
    std::vector<std::vector<int>> c(static_cast<size_t>(comps));
    for (int k = 0; k < comps; k++)
        for (std::int32_t v : plain.planes[static_cast<size_t>(k)].samples)
            c[static_cast<size_t>(k)].push_back(v - 128);
    return c;
}

int clamp8(long long v)
{
    return static_cast<int>(std::clamp<long long>(v + 128, 0, 255));
}

const std::vector<std::string> three_out = { "Mcomponents=3", "Mprecision=8", "Msigned=no" };

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// The transform works on the decoded (centred) code-stream samples and must
// itself add the unsigned outputs' level offset: every fixture's last stage
// adds 128 through an offset vector.

// Transforms that change nothing decode as the original: a null matrix
// block, an irreversible identity matrix, a SERM identity (its divisors on
// the steps' own components) and a dependency transform with zero
// predictors; also a two-stage chain of them.
TEST(CodecMultiComponent, IdentityTransformsDecodeAsTheOriginal)
{
    const std::vector<std::string> stage = { "Mstage_inputs:I1={0,2}", "Mstage_outputs:I1={0,2}",
        "Mstage_collections:I1={3,3}", "Mnum_stages=1", "Mstages=1", "Mvector_size:I9=3", "Mvector_coeffs:I9=128" };
    struct Case {
        const char* name;
        std::vector<std::string> settings;
    };
    const Case cases[] = {
        { "null matrix", { "Mstage_xforms:I1={MATRIX,0,9,0,0}" } },
        { "identity matrix",
            { "Mmatrix_size:I2=9", "Mmatrix_coeffs:I2=1,0,0,0,1,0,0,0,1", "Mstage_xforms:I1={MATRIX,2,9,0,0}" } },
        { "SERM identity",
            { "Mmatrix_size:I2=12", "Mmatrix_coeffs:I2=0,0,1,0,0,1,0,0,1,0,0,1", "Mstage_xforms:I1={MATRIX,2,9,1,0}" } },
        { "zero predictors",
            { "Mtriang_size:I2=5", "Mtriang_coeffs:I2=0,1,0,0,1", "Mstage_xforms:I1={DEP,2,9,1,0}" } },
    };
    const DecodeResult plain = decode(original());
    for (const Case& c : cases)
        for (int flags : { 0, 1 }) {
            Bytes stream;
            ASSERT_EQ(errorText([&] { stream = withTransform(plus(plus(three_out, stage), c.settings)); }),
                "<no error>")
                << c.name;
            DecodeResult got;
            ASSERT_EQ(errorText([&] { got = decode(stream, flags); }), "<no error>") << c.name;
            ASSERT_EQ(got.planes.size(), 3u) << c.name;
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(got.planes[static_cast<size_t>(k)].samples, plain.planes[static_cast<size_t>(k)].samples)
                    << c.name << " flags " << flags << " component " << k;
        }
}

// Dependency (with offsets), SERM (a last divisor of -4 flips the update)
// and a one-level 5/3 wavelet along the components, all reversible, against
// the same arithmetic written out here.
TEST(CodecMultiComponent, ReversibleChainEqualsReference)
{
    const Bytes stream = withTransform(plus(three_out,
        { "Mtriang_size:I1=5", "Mtriang_coeffs:I1=1,2,-1,1,4", "Mvector_size:I2=3", "Mvector_coeffs:I2=0,5,-3",
            "Mmatrix_size:I3=12", "Mmatrix_coeffs:I3=1,1,1,0,0,2,0,2,1,1,0,-4",
            "Mstage_inputs:I1={0,2}", "Mstage_outputs:I1={0,2}", "Mstage_collections:I1={3,3}",
            "Mstage_xforms:I1={DEP,1,2,1,0}",
            "Mstage_inputs:I2={0,2}", "Mstage_outputs:I2={0,2}", "Mstage_collections:I2={3,3}",
            "Mstage_xforms:I2={MATRIX,3,0,1,0}",
            "Mstage_inputs:I3={0,2}", "Mstage_outputs:I3={0,2}", "Mstage_collections:I3={3,3}",
            "Mvector_size:I9=3", "Mvector_coeffs:I9=128", "Mstage_xforms:I3={DWT,1,9,1,0}",
            "Mnum_stages=3", "Mstages=1,2,3" }));
    const auto c = centred();
    DecodeResult got;
    ASSERT_EQ(errorText([&] { got = decode(stream); }), "<no error>");
    ASSERT_EQ(got.planes.size(), 3u);
    auto fl = [](long long a, int e) { return a >> e; }; // arithmetic shift: floor division
    for (size_t i = 0; i < c[0].size(); i++) {
        // Dependency: each component plus its offset and rounded prediction.
        long long d0 = c[0][i];
        long long d1 = c[1][i] + 5 + fl(1 + d0, 1);
        long long d2 = c[2][i] - 3 + fl(2 - d0 + d1, 2);
        // SERM, legacy (transposed) coefficient order.
        long long s0 = d0, s1 = d1, s2 = d2;
        s2 = s2 - s0;
        s1 = s1 - fl(1 + s0 + s2, 1);
        s2 = fl(2 + 2 * s1, 2) - s2;
        // 5/3 synthesis: low band s0 (position 0), s1 (position 2); high s2.
        long long y0 = s0 - fl(2 + 2 * s2, 2);
        long long y2 = s1 - fl(2 + 2 * s2, 2);
        long long y1 = s2 - fl(1 - y0 - y2, 1);
        ASSERT_EQ(got.planes[0].samples[i], clamp8(y0)) << i;
        ASSERT_EQ(got.planes[1].samples[i], clamp8(y1)) << i;
        ASSERT_EQ(got.planes[2].samples[i], clamp8(y2)) << i;
    }
}

// An irreversible matrix from three inputs to four outputs with offsets, in
// the 16-bit and float line forms; asking for output 3 alone gives the same
// samples as the full decode.
TEST(CodecMultiComponent, IrreversibleMatrixThreeToFour)
{
    const double m[4][3] = { { 0.5, 0.25, 0.25 }, { 1, -1, 0 }, { -0.75, 0.5, 1.25 }, { 0.125, 0.125, 0.5 } };
    const double off[4] = { 3, -10, 0, 20 };
    const Bytes stream = withTransform({ "Mcomponents=4", "Mprecision=8", "Msigned=no", "Mmatrix_size:I1=12",
        "Mmatrix_coeffs:I1=0.5,0.25,0.25,1,-1,0,-0.75,0.5,1.25,0.125,0.125,0.5", "Mvector_size:I2=4",
        "Mvector_coeffs:I2=131,118,128,148", "Mstage_inputs:I1={0,2}", "Mstage_outputs:I1={0,3}",
        "Mstage_collections:I1={3,4}", "Mstage_xforms:I1={MATRIX,1,2,0,0}", "Mnum_stages=1", "Mstages=1" });
    const auto c = centred();
    for (int flags : { 0, 1 }) {
        DecodeResult got;
        ASSERT_EQ(errorText([&] { got = decode(stream, flags); }), "<no error>");
        ASSERT_EQ(got.planes.size(), 4u);
        int worst = 0;
        for (int o = 0; o < 4; o++)
            for (size_t i = 0; i < c[0].size(); i++) {
                double v = off[o];
                for (int j = 0; j < 3; j++)
                    v += m[o][j] * c[static_cast<size_t>(j)][i];
                const int want = clamp8(static_cast<long long>(std::floor(v + 0.5)));
                worst = std::max(worst, std::abs(got.planes[static_cast<size_t>(o)].samples[i] - want));
            }
        EXPECT_LE(worst, 1) << "flags " << flags;
        DecodeResult alone;
        ASSERT_EQ(errorText([&] { alone = decode(stream, flags, { 3 }); }), "<no error>");
        ASSERT_EQ(alone.planes.size(), 1u);
        EXPECT_EQ(alone.planes[0].samples, got.planes[3].samples);
    }
}

// Faults of the description and of the blocks' coefficients.
TEST(CodecMultiComponent, BadDescriptionsAreRefused)
{
    const std::string lead = "Orrery Core Error:\n";
    const std::vector<std::string> one_stage = { "Mstage_inputs:I1={0,2}", "Mstage_outputs:I1={0,2}",
        "Mstage_collections:I1={3,3}", "Mnum_stages=1", "Mstages=1" };
    struct Case {
        const char* name;
        std::vector<std::string> settings;
        std::string error; // its start
    };
    const Case cases[] = {
        { "SERM divisor 3",
            plus(one_stage, { "Mmatrix_size:I2=12", "Mmatrix_coeffs:I2=0,0,1,0,0,1,0,0,3,0,0,1",
                                "Mstage_xforms:I1={MATRIX,2,0,1,0}" }),
            lead + "Multi-component reversible decorrelation transforms must have exact positive powers of 2 for the "
                   "divisors which are used to scale and round the update terms.  The offending divisor is 3." },
        { "dependency divisor 0",
            plus(one_stage,
                { "Mtriang_size:I2=5", "Mtriang_coeffs:I2=0,0,0,0,1", "Mstage_xforms:I1={DEP,2,0,1,0}" }),
            lead + "Multi-component reversible dependency transforms must have exact positive powers of 2 on the "
                   "diagonal of their triangular coefficient matrix; these are the divisors used to scale and round "
                   "the prediction terms.  The offending divisor is 0." },
        { "matrix size",
            plus(one_stage, { "Mmatrix_size:I2=8", "Mmatrix_coeffs:I2=1,0,0,0,1,0,0,0", "Mstage_xforms:I1={MATRIX,2,0,0,0}" }),
            lead + "Unable to access the matrix parameters identified by an `Mstage_xforms' parameter attribute.  "
                   "Specifically, there should be an `Mmatrix_size' attribute, with instance index 2 and value 9," },
        { "component not consumed",
            { "Mstage_inputs:I1={0,1}", "Mstage_outputs:I1={0,1}", "Mstage_collections:I1={2,2}", "Mnum_stages=1",
                "Mstages=1", "Mstage_xforms:I1={MATRIX,0,0,0,0}" },
            lead + "Multi-component transform does not satisfy the constraints imposed by Part 2 of the JPEG2000 "
                   "standard." },
    };
    for (const Case& c : cases) {
        Bytes stream;
        ASSERT_EQ(errorText([&] { stream = withTransform(plus(three_out, c.settings)); }), "<no error>") << c.name;
        const std::string error = errorText([&] { decode(stream); });
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    }
}

// The spatial transform through an ATK copy of the 5/3 kernel decodes as
// the original.
TEST(CodecMultiComponent, ArbitraryKernelCopyOfFiveThreeDecodesAsTheOriginal)
{
    Bytes stream;
    ASSERT_EQ(errorText([&] {
        stream = withTransform({ "Kreversible:I2=yes", "Ksteps:I2={2,0,1,1},{2,-1,2,2}",
                                   "Kcoeffs:I2=-0.5,-0.5,0.25,0.25", "Catk=2", "Creversible=yes" },
            2);
    }),
        "<no error>");
    bool atk = false, cod = false;
    for (const MarkerSegment& m : mainHeaderSegments(stream)) {
        atk = atk || m.code == 0xFF79;
        cod = cod || (m.code == 0xFF52 && m.body.at(9) == 2);
    }
    ASSERT_TRUE(atk && cod);
    const DecodeResult plain = decode(original());
    DecodeResult got;
    ASSERT_EQ(errorText([&] { got = decode(stream); }), "<no error>");
    ASSERT_EQ(got.planes.size(), 3u);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(got.planes[static_cast<size_t>(k)].samples, plain.planes[static_cast<size_t>(k)].samples) << k;
}

// Two levels of the 5/3 wavelet along six components from an odd origin,
// against a textbook inverse with whole-sample symmetric extension; every
// output decoded alone (which needs only some of the code-stream
// components, reflected back into the block's range near its ends) equals
// the same output of the full decode.
TEST(CodecMultiComponent, WaveletAlongComponentsFromAnOddOrigin)
{
    const Bytes stream = withTransform({ "Mcomponents=6", "Mprecision=8", "Msigned=no", "Mvector_size:I9=6",
                                           "Mvector_coeffs:I9=128", "Mstage_inputs:I1={0,5}",
                                           "Mstage_outputs:I1={0,5}", "Mstage_collections:I1={6,6}",
                                           "Mstage_xforms:I1={DWT,1,9,2,1}", "Mnum_stages=1", "Mstages=1" },
        -1, 6);
    const auto c = centred(6);
    DecodeResult got;
    ASSERT_EQ(errorText([&] { got = decode(stream); }), "<no error>");
    ASSERT_EQ(got.planes.size(), 6u);
    auto fl = [](long long a, int e) { return a >> e; };
    // One level over positions [a, e) of x (indexed by position).
    auto level = [&](std::vector<long long>& x, int a, int e) {
        auto at = [&](int q) {
            while (q < a || q >= e)
                q = q < a ? 2 * a - q : 2 * (e - 1) - q;
            return x[static_cast<size_t>(q)];
        };
        if (e - a == 1) {
            if (a & 1)
                x[static_cast<size_t>(a)] = fl(x[static_cast<size_t>(a)], 1);
            return;
        }
        for (int p = a; p < e; p++)
            if (!(p & 1))
                x[static_cast<size_t>(p)] -= fl(at(p - 1) + at(p + 1) + 2, 2);
        for (int p = a; p < e; p++)
            if (p & 1)
                x[static_cast<size_t>(p)] += fl(at(p - 1) + at(p + 1), 1);
    };
    for (size_t i = 0; i < c[0].size(); i++) {
        // Inputs: the level-2 low band (position 2), its high band (1, 3),
        // the level-1 high band (1, 3, 5); positions 1 .. 6 are the outputs.
        std::vector<long long> x(8, 0);
        x[2] = c[0][i];
        x[1] = c[1][i];
        x[3] = c[2][i];
        level(x, 1, 4);
        std::vector<long long> y(8, 0);
        y[2] = x[1];
        y[4] = x[2];
        y[6] = x[3];
        y[1] = c[3][i];
        y[3] = c[4][i];
        y[5] = c[5][i];
        level(y, 1, 7);
        for (int k = 0; k < 6; k++)
            ASSERT_EQ(got.planes[static_cast<size_t>(k)].samples[i], clamp8(y[static_cast<size_t>(k + 1)]))
                << "sample " << i << " output " << k;
    }
    for (int k = 0; k < 6; k++) {
        DecodeResult alone;
        ASSERT_EQ(errorText([&] { alone = decode(stream, 0, { k }); }), "<no error>") << k;
        ASSERT_EQ(alone.planes.size(), 1u);
        EXPECT_EQ(alone.planes[0].samples, got.planes[static_cast<size_t>(k)].samples) << k;
    }
}

// A later stage may take more inputs than the stage before produces: the
// extra ones read as 0 and fold into the matrix's offsets.
TEST(CodecMultiComponent, ConstantInputsFoldIntoTheMatrix)
{
    const double m[4][4] = { { 0.5, 0.5, 0, 7 }, { 0, 1, 0, -3 }, { 0.25, 0.25, 0.5, 1 }, { 1, 0, 0, 2 } };
    const double off[4] = { 128, 128, 100, 140 };
    const Bytes stream = withTransform({ "Mcomponents=4", "Mprecision=8", "Msigned=no",
        "Mmatrix_size:I1=16", "Mmatrix_coeffs:I1=0.5,0.5,0,7,0,1,0,-3,0.25,0.25,0.5,1,1,0,0,2",
        "Mvector_size:I2=4", "Mvector_coeffs:I2=128,128,100,140",
        "Mstage_inputs:I1={0,2}", "Mstage_outputs:I1={0,2}", "Mstage_collections:I1={3,3}",
        "Mstage_xforms:I1={MATRIX,0,0,0,0}",
        "Mstage_inputs:I2={0,3}", "Mstage_outputs:I2={0,3}", "Mstage_collections:I2={4,4}",
        "Mstage_xforms:I2={MATRIX,1,2,0,0}", "Mnum_stages=2", "Mstages=1,2" });
    const auto c = centred();
    DecodeResult got;
    ASSERT_EQ(errorText([&] { got = decode(stream, 1); }), "<no error>");
    ASSERT_EQ(got.planes.size(), 4u);
    int worst = 0;
    for (size_t i = 0; i < c[0].size(); i++) {
        for (int o = 0; o < 4; o++) {
            double v = off[o] - 128;
            for (int j = 0; j < 3; j++)
                v += m[o][j] * c[static_cast<size_t>(j)][i];
            const int want = clamp8(static_cast<long long>(std::floor(v + 0.5)));
            worst = std::max(worst, std::abs(got.planes[static_cast<size_t>(o)].samples[i] - want));
        }
    }
    EXPECT_LE(worst, 1);
}

// The transform flag and the declared output count go together; output bit
// depths are bounded like code-stream ones.
TEST(CodecMultiComponent, OutputDeclarationsAreChecked)
{
    Bytes stream = withTransform({ "Mcomponents=3", "Mprecision=8", "Msigned=no", "Mstage_inputs:I1={0,2}",
        "Mstage_outputs:I1={0,2}", "Mstage_collections:I1={3,3}", "Mstage_xforms:I1={MATRIX,0,0,0,0}",
        "Mnum_stages=1", "Mstages=1" });
    // The capabilities word of the SIZ segment (after SOC and the segment's
    // marker and length) carries the transform flag as its bit 8.
    ASSERT_EQ(stream[6], 0x81);
    stream[6] = 0x80;
    EXPECT_EQ(errorText([&] { decode(stream); }),
        "Orrery Core Error:\nThe `Mcomponents' parameter attribute must be assigned a non-zero value if and only if "
        "the `MCT' flag is present in the `Sextensions' attribute.");
    // An output bit depth beyond what the output paths hold (a CBD byte of
    // 0x7F declares 128 bits).
    stream[6] = 0x81;
    size_t pos = 2;
    while (pos + 4 <= stream.size() && !(stream[pos] == 0xFF && stream[pos + 1] == 0x78))
        pos += 2 + ((stream[pos + 2] << 8) | stream[pos + 3]);
    ASSERT_LT(pos + 8, stream.size());
    stream[pos + 7] = 0x7F; // the second output component
    EXPECT_EQ(errorText([&] { decode(stream); }),
        "Orrery Core Error:\nOutput component 1 of the multi-component transform has a sample bit-depth of 128 "
        "bits; only bit-depths from 1 to 38 are supported.");
}

// The irreversible 9/7 wavelet along six components: the 16-bit fixed-point
// lines (integer lifting coefficients, scaled loads, level up-shifts) agree
// with the float lines to within one unit, and a single output decoded alone
// equals its full-decode samples.
TEST(CodecMultiComponent, IrreversibleWaveletShortAndFloatLinesAgree)
{
    const Bytes stream = withTransform({ "Mcomponents=6", "Mprecision=8", "Msigned=no", "Mvector_size:I9=6",
                                           "Mvector_coeffs:I9=128", "Mstage_inputs:I1={0,5}",
                                           "Mstage_outputs:I1={0,5}", "Mstage_collections:I1={6,6}",
                                           "Mstage_xforms:I1={DWT,0,9,2,0}", "Mnum_stages=1", "Mstages=1" },
        -1, 6);
    DecodeResult shorts, floats;
    ASSERT_EQ(errorText([&] { shorts = decode(stream, 2); }), "<no error>");
    ASSERT_EQ(errorText([&] { floats = decode(stream, 1); }), "<no error>");
    ASSERT_EQ(shorts.planes.size(), 6u);
    ASSERT_EQ(floats.planes.size(), 6u);
    int worst = 0, spread = 0;
    for (int k = 0; k < 6; k++)
        for (size_t i = 0; i < floats.planes[0].samples.size(); i++) {
            const int f = floats.planes[static_cast<size_t>(k)].samples[i];
            worst = std::max(worst, std::abs(shorts.planes[static_cast<size_t>(k)].samples[i] - f));
            spread = std::max(spread, std::abs(f - floats.planes[0].samples[i]));
        }
    EXPECT_LE(worst, 1);
    EXPECT_GT(spread, 0); // the outputs are not all one value
    DecodeResult alone;
    ASSERT_EQ(errorText([&] { alone = decode(stream, 1, { 4 }); }), "<no error>");
    ASSERT_EQ(alone.planes.size(), 1u);
    EXPECT_EQ(alone.planes[0].samples, floats.planes[4].samples);
}

// A decomposition structure (DFS) of plain two-way splits at every level is
// the ordinary wavelet decomposition: the stream decodes as the original.
TEST(CodecMultiComponent, PlainDecompositionStructureDecodesAsTheOriginal)
{
    const std::vector<std::string> coding = { "Clevels=1", "Creversible=yes", "Cycc=no", "Clayers=1", "Corder=LRCP",
        "Cblk={64,64}" };
    const Bytes plain_header = withTransform(coding, -1, 3, true);
    const Bytes dfs = withTransform(plus(coding, { "Cdfs=1", "DSdfs:I1=B" }), -1, 3, true);
    const DecodeResult plain = decode(original());
    DecodeResult a, b;
    ASSERT_EQ(errorText([&] { a = decode(plain_header); }), "<no error>");
    ASSERT_EQ(errorText([&] { b = decode(dfs); }), "<no error>");
    // The DFS segment is there and the components' COC segments name it
    // (bit 7 of their levels byte).
    bool has_dfs = false, names_dfs = false;
    for (const MarkerSegment& m : mainHeaderSegments(dfs)) {
        has_dfs = has_dfs || m.code == 0xFF72;
        names_dfs = names_dfs || (m.code == 0xFF53 && (m.body.at(2) & 0x80));
    }
    ASSERT_TRUE(has_dfs && names_dfs);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(a.planes.at(static_cast<size_t>(k)).samples, plain.planes[static_cast<size_t>(k)].samples) << k;
        EXPECT_EQ(b.planes.at(static_cast<size_t>(k)).samples, plain.planes[static_cast<size_t>(k)].samples) << k;
    }
}

// A stream that also asks for the colour transform: it works on the first
// three code-stream components together, so an output that needs only one
// of them, decoded alone, still equals its full decode.
TEST(CodecMultiComponent, ColourTransformBeforeTheStagesKeepsItsComponents)
{
    const Bytes stream = withTransform(plus(three_out,
                                           { "Mstage_inputs:I1={0,2}", "Mstage_outputs:I1={0,2}",
                                               "Mstage_collections:I1={3,3}", "Mnum_stages=1", "Mstages=1",
                                               "Mvector_size:I9=3", "Mvector_coeffs:I9=128",
                                               "Mstage_xforms:I1={MATRIX,0,9,0,0}" }),
        -1, 3, false, true);
    DecodeResult full;
    ASSERT_EQ(errorText([&] { full = decode(stream); }), "<no error>");
    ASSERT_EQ(full.planes.size(), 3u);
    EXPECT_NE(full.planes[0].samples, decode(original()).planes[0].samples); // the colour transform ran
    for (int k = 0; k < 3; k++) {
        DecodeResult alone;
        ASSERT_EQ(errorText([&] { alone = decode(stream, 0, { k }); }), "<no error>") << k;
        ASSERT_EQ(alone.planes.size(), 1u);
        EXPECT_EQ(alone.planes[0].samples, full.planes[static_cast<size_t>(k)].samples) << k;
    }
}
