// Rate-allocation weights of a code-stream being written: component gains
// through the colour and multi-component transforms, subband distortion
// weights, and their effect on a lossy stream sized to a byte target
// (compared with opj_compress at the same ratio, decoded by opj_decompress).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "EncodeSupport.h"
#include "Jp2TestSupport.h"
#include "J2kDecodeSupport.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/orr_compressed_target.h"
#include "orr/params/siz_params.h"
#include "orr/params/orr_kernels.h"
#include "orr/mct/orr_multi_analysis.h"
#include "orr/samples/orr_sample_line.h"

using namespace codec_test;

namespace {

// A code-stream being written, with its one tile open.
struct WriteStream {
    siz_params siz;
    MemoryTarget target;
    orr_codestream cs;
    orr_tile tile;
    // SIZ attributes (the image and output components) go in before the
    // code-stream is created, the others after.
    static bool isSiz(const std::string& a)
    {
        return a[0] == 'S' || a.rfind("Mcomponents", 0) == 0 || a.rfind("Mprecision", 0) == 0
            || a.rfind("Msigned", 0) == 0;
    }
    WriteStream(int width, int height, const std::vector<int>& precisions, const std::vector<std::string>& attributes)
    {
        setImageSiz(siz, width, height, precisions);
        for (const std::string& a : attributes) {
            if (isSiz(a)) {
                EXPECT_TRUE(siz.parse_attribute_string(a.c_str())) << a;
            }
        }
        siz.finalize(false);
        cs.create(&siz, &target);
        for (const std::string& a : attributes) {
            if (!isSiz(a)) {
                EXPECT_TRUE(cs.access_siz()->parse_attribute_string(a.c_str())) << a;
            }
        }
        tile = cs.open_tile(orr_coords(0, 0));
    }
    ~WriteStream()
    {
        if (tile.exists())
            tile.close();
        cs.destroy();
    }
};

// A smooth image with edges and a little noise, 8 bits, three components.
std::vector<std::vector<int>> makePhoto(int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::vector<int>> planes(3, std::vector<int>(static_cast<size_t>(w * h)));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double base = 110 + 60 * std::sin(x * 0.045) * std::cos(y * 0.03) + ((x / 37 + y / 29) % 2) * 40;
            const double tint[3] = { 25 * std::sin(y * 0.02), 10 * std::cos(x * 0.05), -30 * std::sin((x + y) * 0.015) };
            for (int c = 0; c < 3; c++) {
                const int noise = static_cast<int>(rng() % 9) - 4;
                planes[static_cast<size_t>(c)][static_cast<size_t>(y * w + x)]
                    = std::clamp(static_cast<int>(base + tint[c]) + noise, 0, 255);
            }
        }
    return planes;
}

double psnr(const std::vector<std::vector<int>>& a, const std::vector<std::vector<int>>& b)
{
    double se = 0;
    size_t n = 0;
    for (size_t c = 0; c < a.size(); c++)
        for (size_t i = 0; i < a[c].size(); i++, n++)
            se += (a[c][i] - b[c][i]) * (a[c][i] - b[c][i]);
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// Pushes the image through the forward transforms into the code-blocks and
// writes one layer of at most `max_bytes`.
std::vector<std::uint8_t> encodeLossy(
    const std::vector<std::vector<int>>& im, int w, int h, const std::vector<std::string>& attributes, std::int64_t max_bytes)
{
    std::vector<std::uint8_t> bytes;
    const std::string err = errorText([&] {
        WriteStream s(w, h, { 8, 8, 8 }, attributes);
        orr_multi_analysis fwd;
        DestroyGuard guard { fwd };
        fwd.create(s.cs, s.tile);
        pushTileRows(fwd, std::vector<orr_dims>(3, orr_dims({ 0, 0 }, { h, w })),
            [&](int c, int y, int x) { return im[size_t(c)][size_t(y * w + x)] - 128; });
        fwd.destroy();
        s.tile.close();
        std::int64_t layer_bytes = max_bytes;
        std::uint16_t threshold = 0;
        s.cs.flush(&layer_bytes, 1, &threshold);
        s.cs.destroy();
        bytes = s.target.bytes;
    });
    EXPECT_EQ(err, "<no error>");
    return bytes;
}

} // namespace

// Component gains: the squared responses of the inverse colour transforms
// (R, G, B to a unit Y, Cb, Cr), the precision scaling between a component
// and its output, the components of interest, and the responses of
// multi-component transform blocks.
TEST(CodecEncoderWeights, ComponentGains)
{
    struct Case {
        const char* name;
        std::vector<int> precisions;
        std::vector<std::string> attributes;
        std::vector<float> gains;
    };
    const std::vector<std::string> mct = { "Sextensions=MCT", "Mcomponents=3", "Mprecision=8", "Msigned=no",
        "Mstage_inputs:I1={0,2}", "Mstage_outputs:I1={0,2}", "Mstage_collections:I1={3,3}", "Mnum_stages=1",
        "Mstages=1", "Cycc=no", "Creversible=no", "Clevels=1" };
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = mct;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const Case cases[] = {
        { "RCT", { 8, 8, 8 }, { "Cycc=yes", "Creversible=yes" }, { 3.0f, 0.6875f, 0.6875f } },
        { "ICT", { 8, 8, 8 }, { "Cycc=yes", "Creversible=no" },
            { 3.0f, 0.11842978348023186f + 3.139984f, 1.9656040000000004f + 0.5099906352689884f } },
        { "no colour transform", { 8, 12, 8 }, { "Cycc=no" }, { 1.0f, 1.0f, 1.0f } },
        // Component 0 at 8 bits shares its output with nothing else.
        { "irreversible matrix", { 8, 8, 8 },
            with({ "Mmatrix_size:I2=9", "Mmatrix_coeffs:I2=1,0,2,0,1,0,3,0,1", "Mstage_xforms:I1={MATRIX,2,0,0,0}" }),
            { 1.0f + 9.0f, 1.0f, 4.0f + 1.0f } },
        // out1 = in1 + 0.5 out0, out2 = in2 + 0.25 out0 + 2 out1.
        { "irreversible dependency", { 8, 8, 8 },
            with({ "Mtriang_size:I2=3", "Mtriang_coeffs:I2=0.5,0.25,2", "Mstage_xforms:I1={DEP,2,0,0,0}" }),
            { 1.0f + 0.25f + 1.5625f, 1.0f + 4.0f, 1.0f } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string err = errorText([&] {
            WriteStream s(16, 16, c.precisions, c.attributes);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(s.tile.find_component_gain_info(k, false), c.gains[size_t(k)], 1e-4) << "component " << k;
            EXPECT_EQ(s.tile.find_component_gain_info(3, false), 0.0f);
        });
        EXPECT_EQ(err, "<no error>");
    }
    // Only the outputs of interest count when asked, through a separate
    // cache; the floor keeps a component that reaches none of them weighted.
    const std::string err = errorText([&] {
        WriteStream s(16, 16, { 8, 8, 8 }, { "Cycc=yes", "Creversible=no" });
        const int blue = 2;
        s.tile.set_components_of_interest(1, &blue);
        EXPECT_NEAR(s.tile.find_component_gain_info(1, true), 3.139984f, 1e-4);
        EXPECT_NEAR(s.tile.find_component_gain_info(2, true), 0.0001f, 1e-7);
        EXPECT_NEAR(s.tile.find_component_gain_info(1, false), 0.11842978348023186f + 3.139984f, 1e-4);
    });
    EXPECT_EQ(err, "<no error>");
}

// A tile being written counts the subbands of each tile-component that hold
// samples: a single row has no vertically high-pass bands.
TEST(CodecEncoderWeights, NonEmptySubbandsAreCounted)
{
    const struct {
        int width, height;
        int expected;
    } cases[] = { { 8, 8, 7 }, { 8, 1, 3 }, { 1, 1, 1 } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string err = errorText([&] {
            WriteStream s(c.width, c.height, { 8, 8 }, { "Clevels=2" });
            const ord_tile_state* t = s.tile.get_ref()->tile;
            for (const ord_tile_component_state& tc : t->comps)
                EXPECT_EQ(tc.num_nonempty_subbands, c.expected);
        });
        EXPECT_EQ(err, "<no error>");
    }
}

// The MSB weight of each subband is (step 2^(K-1))^2 times its distortion
// weight: the energy gains of its horizontal and vertical synthesis paths,
// times the visual weights Cweight, Clev_weights (per level) and
// Cband_weights (per band, highest frequency first).
TEST(CodecEncoderWeights, SubbandWeightsFollowGainsAndVisualWeights)
{
    auto weights = [](const std::vector<std::string>& extra) {
        std::vector<double> w;
        const std::string err = errorText([&] {
            std::vector<std::string> a = { "Cycc=no", "Creversible=no", "Clevels=2" };
            a.insert(a.end(), extra.begin(), extra.end());
            WriteStream s(64, 64, { 8 }, a);
            orr_tile_component tc = s.tile.access_component(0);
            for (int r = 0; r <= 2; r++) {
                orr_resolution res = tc.access_resolution(r);
                for (int b = r ? 1 : 0; b <= (r ? 3 : 0); b++) {
                    orr_subband band = res.access_subband(b);
                    const double step = band.get_step_size();
                    const double msb = std::ldexp(step, band.get_magnitude_bits_with_roi() - 1);
                    w.push_back(band.get_msb_distortion_weight() / (msb * msb));
                }
            }
        });
        EXPECT_EQ(err, "<no error>");
        return w;
    };
    const std::vector<double> plain = weights({});
    ASSERT_EQ(plain.size(), 7u);
    // LL2, then HL, LH, HH of level 2, then of level 1.
    orr_kernels k;
    k.init_from_id(0, false);
    const bool lo[1] = { false }, hi[1] = { true };
    auto g = [&](int depth, bool high) { return k.get_energy_gain(depth, 1, high ? hi : lo); };
    const double ll2 = k.get_energy_gain(2, 0, lo);
    const double expect_plain[7] = { ll2 * ll2, g(1, true) * g(1, false), g(1, false) * g(1, true),
        g(1, true) * g(1, true), g(0, true) * g(0, false), g(0, false) * g(0, true), g(0, true) * g(0, true) };
    for (size_t i = 0; i < 7; i++)
        EXPECT_NEAR(plain[i], expect_plain[i], expect_plain[i] * 1e-5) << "band " << i;

    // Level 1 weighted 2 (everything of it 2x), HH of level 1 (record 0)
    // weighted 3, the whole component 0.5.
    const std::vector<double> weighted = weights({ "Clev_weights=2,1", "Cband_weights=3,1,1,1,1,1", "Cweight=0.5" });
    ASSERT_EQ(weighted.size(), 7u);
    const double expect[7] = { 0.5, 0.5, 0.5, 0.5, 1.0, 1.0, 3.0 };
    for (size_t i = 0; i < 7; i++)
        EXPECT_NEAR(weighted[i] / plain[i], expect[i], 1e-4) << "band " << i;
}

// A 20:1 stream of a colour image sized by the weights: opj_decompress reads
// it, and its PSNR is no worse than opj_compress's at the same ratio by more
// than half a decibel.
TEST(CodecEncoderWeights, LossyStreamMatchesOpenJpegAtTwentyToOne)
{
    const int w = 192, h = 160;
    const std::vector<std::vector<int>> im = makePhoto(w, h, 5);
    TempDir dir;
    const std::string ppm = dir.path() + "/in.ppm", opj = dir.path() + "/opj.j2k";
    {
        std::ofstream f(ppm, std::ios::binary);
        f << "P6\n" << w << " " << h << "\n255\n";
        for (int i = 0; i < w * h; i++)
            for (int c = 0; c < 3; c++)
                f.put(static_cast<char>(im[size_t(c)][size_t(i)]));
    }
    ASSERT_EQ(run("opj_compress -i '" + ppm + "' -o '" + opj + "' -I -r 20 -n 6 >/dev/null 2>&1"), 0);
    const std::vector<std::uint8_t> opj_bytes = readFile(opj);
    const std::vector<std::vector<int>> opj_planes = opjDecodePlanes(dir, opj_bytes, 3, size_t(w * h));
    ASSERT_EQ(opj_planes.size(), 3u);
    const double opj_psnr = psnr(im, opj_planes);

    const std::vector<std::uint8_t> ours = encodeLossy(im, w, h,
        { "Clevels=5", "Creversible=no", "Cycc=yes", "Cblk={64,64}" }, static_cast<std::int64_t>(opj_bytes.size()));
    ASSERT_FALSE(ours.empty());
    EXPECT_LE(ours.size(), opj_bytes.size());
    const std::vector<std::vector<int>> planes = opjDecodePlanes(dir, ours, 3, size_t(w * h));
    ASSERT_EQ(planes.size(), 3u);
    const double our_psnr = psnr(im, planes);
    EXPECT_GE(our_psnr, opj_psnr - 0.5) << "opj " << opj_psnr << " dB in " << opj_bytes.size() << " bytes, ours "
                                        << our_psnr << " dB in " << ours.size() << " bytes";
    std::printf("20:1 colour image: opj_compress %.2f dB (%zu bytes), ours %.2f dB (%zu bytes)\n", opj_psnr,
        opj_bytes.size(), our_psnr, ours.size());
}
