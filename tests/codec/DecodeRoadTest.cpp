// Whole code-streams written by opj_compress, decoded by the codec and
// compared with opj_decompress: bit for bit on the lossless path at every
// resolution and in random regions, by PSNR on the lossy path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "J2kDecodeSupport.h"
#include "orr/codestream/markers/ord_input.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/orr_compressed_source.h"
#include "orr/threads/orr_thread.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/output/orr_stripe_decompressor.h"

using namespace codec_test;

namespace {

// Any codec error of a decode, or "" when it went through.
std::string decodeError(const std::vector<std::uint8_t>& s, const DecodeOptions& o, DecodeResult& out)
{
    std::string text = errorText([&] { out = decodeCodestream(s.data(), s.size(), o); });
    return text == "<no error>" ? std::string() : text;
}

Plane readPgx(const std::string& path)
{
    Plane p;
    std::ifstream in(path, std::ios::binary);
    std::string magic, order, sign;
    in >> magic >> order >> sign;
    if (sign != "+" && sign != "-") { // "PG ML +8 ..." has no blank before the depth
        p.is_signed = sign[0] == '-';
        p.bits = std::stoi(sign.substr(1));
    } else {
        p.is_signed = sign == "-";
        in >> p.bits;
    }
    in >> p.width >> p.height;
    in.get();
    const int bytes = p.bits <= 8 ? 1 : p.bits <= 16 ? 2 : 4;
    p.samples.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
    for (auto& v : p.samples) {
        std::uint32_t u = 0;
        for (int b = 0; b < bytes; b++)
            u = u << 8 | static_cast<std::uint8_t>(in.get());
        if (p.is_signed && bytes < 4 && (u >> (8 * bytes - 1)))
            u |= ~0u << (8 * bytes);
        v = static_cast<std::int32_t>(u);
    }
    return p;
}

// opj_decompress's planes of a code-stream, with its options. With
// `components` > 0 each component is decoded on its own (-c): opj_decompress
// takes three components sub-sampled as 4:2:0 for sYCC and converts them to
// RGB, which is not the code-stream's content.
std::vector<Plane> opjDecode(
    const TempDir& dir, const std::vector<std::uint8_t>& stream, const std::string& options, int components = 0)
{
    if (components > 0) {
        std::vector<Plane> planes;
        for (int c = 0; c < components; c++) {
            auto one = opjDecode(dir, stream, options + " -c " + std::to_string(c));
            if (one.size() != 1)
                return {};
            planes.push_back(one[0]);
        }
        return planes;
    }
    const std::string in = dir.path() + "/in.j2k";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
        static_cast<std::streamsize>(stream.size()));
    const std::string out = dir.path() + "/o";
    for (int c = 0; c < 8; c++)
        std::filesystem::remove(out + "_" + std::to_string(c) + ".pgx");
    std::filesystem::remove(out + ".pgx");
    EXPECT_EQ(run("opj_decompress -i '" + in + "' -o '" + out + ".pgx' " + options), 0) << options;
    std::vector<Plane> planes;
    if (std::filesystem::exists(out + ".pgx"))
        planes.push_back(readPgx(out + ".pgx"));
    for (int c = 0; std::filesystem::exists(out + "_" + std::to_string(c) + ".pgx"); c++)
        planes.push_back(readPgx(out + "_" + std::to_string(c) + ".pgx"));
    return planes;
}

// The first difference between two sets of planes, or "".
std::string difference(const std::vector<Plane>& ours, const std::vector<Plane>& theirs)
{
    if (ours.size() != theirs.size())
        return "components " + std::to_string(ours.size()) + " vs " + std::to_string(theirs.size());
    for (size_t c = 0; c < ours.size(); c++) {
        const Plane& a = ours[c];
        const Plane& b = theirs[c];
        if (a.width != b.width || a.height != b.height)
            return "component " + std::to_string(c) + " size " + std::to_string(a.width) + "x"
                + std::to_string(a.height) + " vs " + std::to_string(b.width) + "x" + std::to_string(b.height);
        for (size_t i = 0; i < a.samples.size(); i++)
            if (a.samples[i] != b.samples[i])
                return "component " + std::to_string(c) + " sample (" + std::to_string(i % size_t(a.width)) + ","
                    + std::to_string(i / size_t(a.width)) + "): " + std::to_string(a.samples[i]) + " vs "
                    + std::to_string(b.samples[i]);
    }
    return "";
}

// The part of `full` that a region decode covers.
std::vector<Plane> crop(const std::vector<Plane>& full, const std::vector<Plane>& region)
{
    std::vector<Plane> out;
    for (size_t c = 0; c < full.size() && c < region.size(); c++) {
        Plane p = region[c];
        const Plane& f = full[c];
        for (int y = 0; y < p.height; y++)
            for (int x = 0; x < p.width; x++) {
                const int fx = p.x0 - f.x0 + x, fy = p.y0 - f.y0 + y;
                p.samples[static_cast<size_t>(y * p.width + x)] = (fx >= 0 && fy >= 0 && fx < f.width && fy < f.height)
                    ? f.samples[static_cast<size_t>(fy * f.width + fx)]
                    : INT32_MIN;
            }
        out.push_back(p);
    }
    return out;
}

struct Source {
    enum Kind { pnm, pgx, raw } kind;
    int width, height, components, bits;
    bool is_signed;
    std::vector<std::pair<int, int>> sampling; // raw only
};

std::string writeSource(const TempDir& dir, const Source& s)
{
    switch (s.kind) {
    case Source::pnm: {
        const std::string path = dir.path() + (s.components == 1 ? "/src.pgm" : "/src.ppm");
        writePnm(path, s.width, s.height, s.components, s.bits);
        return path;
    }
    case Source::pgx: {
        const std::string path = dir.path() + "/src.pgx";
        if (!s.is_signed) {
            writePgx(path, s.width, s.height, s.bits, false);
            return path;
        }
        // A gradient over the whole signed range with noise: opj_compress
        // cannot encode the long runs of the most negative value that a
        // clipped gradient gives.
        std::mt19937 rng(5);
        const int maxval = (1 << s.bits) - 1;
        std::ofstream out(path, std::ios::binary);
        out << "PG ML -" << s.bits << " " << s.width << " " << s.height << "\n";
        for (int y = 0; y < s.height; y++)
            for (int x = 0; x < s.width; x++) {
                int v = (x * 7 + y * 3) * maxval / (7 * s.width + 3 * s.height)
                    + (static_cast<int>(rng() % 17) - 8) * (maxval / 255 + 1) - (1 << (s.bits - 1));
                v = std::clamp(v, -(1 << (s.bits - 1)), (1 << (s.bits - 1)) - 1);
                for (int b = (s.bits > 8 ? 1 : 0); b >= 0; b--)
                    out.put(static_cast<char>(v >> (8 * b)));
            }
        return path;
    }
    case Source::raw: {
        const std::string path = dir.path() + "/src.raw";
        writeRaw(path, s.width, s.height, s.bits, s.sampling);
        return path;
    }
    }
    return "";
}

// The source's samples as planes (PNM and PGX sources).
std::vector<Plane> readSource(const std::string& path, const Source& s)
{
    if (s.kind == Source::pgx)
        return { readPgx(path) };
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w, h, maxval;
    in >> magic >> w >> h >> maxval;
    in.get();
    std::vector<Plane> planes(static_cast<size_t>(s.components));
    for (Plane& p : planes) {
        p.width = w;
        p.height = h;
        p.bits = s.bits;
        p.samples.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    }
    for (size_t i = 0; i < planes[0].samples.size(); i++)
        for (Plane& p : planes) {
            int v = in.get();
            if (maxval > 255)
                v = v << 8 | in.get();
            p.samples[i] = v;
        }
    return planes;
}

double psnr(const std::vector<Plane>& a, const std::vector<Plane>& b, int bits, int* max_diff = nullptr)
{
    double se = 0;
    std::size_t n = 0;
    int worst = 0;
    for (size_t c = 0; c < a.size() && c < b.size(); c++)
        for (size_t i = 0; i < a[c].samples.size() && i < b[c].samples.size(); i++) {
            const double d = static_cast<double>(a[c].samples[i]) - b[c].samples[i];
            se += d * d;
            worst = std::max(worst, static_cast<int>(std::abs(d)));
            n++;
        }
    if (max_diff)
        *max_diff = worst;
    const double peak = std::ldexp(1.0, bits) - 1;
    return se == 0 ? 999.0 : 10 * std::log10(peak * peak * static_cast<double>(n) / se);
}

} // namespace

TEST(CodecDecodeRoad, LosslessMatchesOpenJpegAtEveryResolutionAndRegion)
{
    struct Case {
        const char* what;
        Source source;
        std::string options;
        int levels;
        int separate = 0; // decode with opj_decompress one component at a time
    };
    std::vector<Case> cases = {
        { "grey 8 odd size", { Source::pnm, 67, 45, 1, 8, false, {} }, "-n 4", 3 },
        { "rgb 8", { Source::pnm, 64, 50, 3, 8, false, {} }, "-n 3", 2 },
        { "rgb 12", { Source::pnm, 40, 33, 3, 12, false, {} }, "-n 3", 2 },
        { "grey 16 unsigned", { Source::pgx, 65, 47, 1, 16, false, {} }, "-n 3", 2 },
        { "grey 16 signed", { Source::pgx, 130, 100, 1, 16, true, {} }, "-n 3", 2 },
        { "grey 12 signed", { Source::pgx, 131, 97, 1, 12, true, {} }, "-n 3", 2 },
        { "grey 8 signed", { Source::pgx, 123, 90, 1, 8, true, {} }, "-n 3", 2 },
        { "1x1", { Source::pgx, 1, 1, 1, 8, false, {} }, "-n 1", 0 },
        { "1xN", { Source::pgx, 1, 40, 1, 8, false, {} }, "-n 1", 0 },
        { "Nx1", { Source::pgx, 40, 1, 1, 8, false, {} }, "-n 1", 0 },
        { "3x5", { Source::pgx, 3, 5, 1, 8, false, {} }, "-n 2", 1 },
        { "image and tile origins", { Source::pnm, 50, 40, 3, 8, false, {} }, "-d 7,5 -T 3,2 -t 16,16 -n 2", 1 },
        { "sub-sampled", { Source::raw, 512, 512, 3, 8, false, { { 1, 1 }, { 2, 2 }, { 2, 2 } } },
            "-F 512,512,3,8,u@1x1:2x2:2x2 -n 4", 3, 3 },
        { "blocks 4x4", { Source::pnm, 70, 50, 3, 8, false, {} }, "-b 4,4 -n 3", 2 },
        { "blocks 4x4, layers", { Source::pnm, 70, 50, 3, 8, false, {} }, "-b 4,4 -n 3 -r 20,5,1", 2 },
        { "blocks 64x64", { Source::pnm, 70, 50, 3, 8, false, {} }, "-b 64,64 -n 3", 2 },
        { "blocks 128x8", { Source::pnm, 70, 50, 3, 8, false, {} }, "-b 128,8 -n 3", 2 },
        { "no colour transform", { Source::pnm, 70, 50, 3, 8, false, {} }, "-mct 0 -n 3", 2 },
        { "region of interest", { Source::pnm, 70, 50, 3, 8, false, {} }, "-ROI c=0,U=5 -n 3", 2 },
        { "tiles, precincts, layers, markers",
            { Source::pnm, 90, 70, 3, 8, false, {} }, "-t 32,24 -p RPCL -c [16,16] -r 20,5,1 -SOP -EPH -n 3", 2 },
    };
    static const char* const resolutions[] = { "1 resolution", "2 resolutions", "3 resolutions", "4 resolutions",
        "5 resolutions", "6 resolutions", "7 resolutions", "8 resolutions" };
    for (int n = 1; n <= 8; n++)
        cases.push_back({ resolutions[n - 1], { Source::pnm, 201, 187, 1, 8, false, {} }, "-n " + std::to_string(n),
            n - 1 });
    std::mt19937 rng(11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = writeSource(dir, c.source);
        const auto stream = opjCompress(dir, src, c.options);
        if (stream.empty())
            continue; // opjCompress reported it
        std::vector<std::vector<Plane>> full;
        for (int r = 0; r <= c.levels; r++) {
            DecodeOptions o;
            o.discard_levels = r;
            o.persistent = true;
            DecodeResult ours;
            ASSERT_EQ(decodeError(stream, o, ours), "") << "r " << r;
            EXPECT_TRUE(ours.complete);
            EXPECT_EQ(difference(ours.planes, opjDecode(dir, stream, "-r " + std::to_string(r), c.separate)), "")
                << "r " << r;
            full.push_back(ours.planes);
        }
        // Random windows of the canvas at random resolutions.
        const Plane& f0 = full[0][0];
        for (int k = 0; k < 3; k++) {
            const int r = std::uniform_int_distribution<int>(0, c.levels)(rng);
            int x0 = f0.x0, y0 = f0.y0; // component 0 is not sub-sampled in these cases
            const int x1 = x0 + f0.width, y1 = y0 + f0.height;
            x0 = std::uniform_int_distribution<int>(x0, x1 - 1)(rng);
            y0 = std::uniform_int_distribution<int>(y0, y1 - 1)(rng);
            const int wx1 = std::uniform_int_distribution<int>(x0 + 1, x1)(rng);
            const int wy1 = std::uniform_int_distribution<int>(y0 + 1, y1)(rng);
            // opj_decompress refuses windows that vanish at the resolution.
            const auto reduced = [r](int v) { return (v + (1 << r) - 1) >> r; };
            const bool opj_can = reduced(x0) < reduced(wx1) && reduced(y0) < reduced(wy1);
            DecodeOptions o;
            o.discard_levels = r;
            o.has_region = true;
            o.region = orr_dims(orr_coords(y0, x0), orr_coords(wy1 - y0, wx1 - x0));
            DecodeResult ours;
            const std::string window = std::to_string(x0) + "," + std::to_string(y0) + "," + std::to_string(wx1) + ","
                + std::to_string(wy1);
            ASSERT_EQ(decodeError(stream, o, ours), "") << window;
            EXPECT_EQ(difference(ours.planes, crop(full[static_cast<size_t>(r)], ours.planes)), "")
                << "crop " << window << " r " << r;
            if (opj_can) {
                EXPECT_EQ(difference(ours.planes, opjDecode(dir, stream, "-r " + std::to_string(r) + " -d " + window, c.separate)),
                    "")
                    << "opj " << window << " r " << r;
            }
        }
    }
}

// A seekable tiled stream without TLM reaches its tiles by the tile-part
// lengths met on the way: regions and reduced resolutions, persistent or
// not, give the samples of the same stream with TLM and of opj_decompress,
// with the tile-parts of a tile together or spread over the stream.
TEST(CodecDecodeRoad, TiledRegionsWithoutTileLengthsMatchTlmAndOpenJpeg)
{
    struct Case {
        const char* what;
        Source source;
        std::string options;
    };
    const Case cases[] = {
        { "grey, one tile-part per tile", { Source::pnm, 200, 150, 1, 8, false, {} }, "-t 64,48 -n 3" },
        { "rgb, tile-parts by resolution", { Source::pnm, 160, 120, 3, 8, false, {} }, "-t 48,40 -TP R -n 3" },
        { "rgb, tile-parts by component", { Source::pnm, 130, 90, 3, 8, false, {} },
            "-t 32,32 -TP C -p CPRL -n 2 -r 10,1" },
    };
    struct Window {
        int x0, y0, x1, y1, r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = writeSource(dir, c.source);
        const auto plain = opjCompress(dir, src, c.options);
        const auto tlm = opjCompress(dir, src, c.options + " -TLM");
        ASSERT_FALSE(plain.empty());
        ASSERT_FALSE(tlm.empty());
        const int w = c.source.width, h = c.source.height;
        // The last tile alone, a band across the middle tiles, a corner
        // at a reduced resolution, and the whole image.
        const Window windows[] = { { w - 5, h - 4, w, h, 0 }, { 10, h / 2 - 3, w - 20, h / 2 + 20, 0 },
            { w / 2, 0, w, h / 2, 1 }, { 0, 0, w, h, 0 } };
        for (const Window& win : windows) {
            const std::string window = std::to_string(win.x0) + "," + std::to_string(win.y0) + ","
                + std::to_string(win.x1) + "," + std::to_string(win.y1);
            SCOPED_TRACE(window + " r " + std::to_string(win.r));
            DecodeOptions o;
            o.discard_levels = win.r;
            o.has_region = true;
            o.region = orr_dims(orr_coords(win.y0, win.x0), orr_coords(win.y1 - win.y0, win.x1 - win.x0));
            DecodeResult without, with;
            ASSERT_EQ(decodeError(plain, o, without), "");
            ASSERT_EQ(decodeError(tlm, o, with), "");
            EXPECT_TRUE(without.complete);
            EXPECT_EQ(difference(without.planes, with.planes), "");
            EXPECT_EQ(difference(without.planes,
                          opjDecode(dir, plain, "-r " + std::to_string(win.r) + " -d " + window)),
                "");
            o.persistent = true;
            DecodeResult persistent;
            ASSERT_EQ(decodeError(plain, o, persistent), "");
            EXPECT_EQ(difference(persistent.planes, with.planes), "");
        }
    }
}

TEST(CodecDecodeRoad, LossyWithinPsnrBoundsOfOpenJpeg)
{
    struct Case {
        const char* what;
        Source source;
        std::string options;
        int layers; // > 0: also every layer count from 1
        double min_psnr;
        int max_diff; // 0: not checked
    } cases[] = {
        { "rgb 8", { Source::pnm, 96, 80, 3, 8, false, {} }, "-I -r 20 -n 4", 0, 50, 2 },
        { "grey 12", { Source::pgx, 80, 70, 1, 12, false, {} }, "-I -r 20 -n 4", 0, 60, 0 },
        { "grey 16", { Source::pgx, 80, 70, 1, 16, false, {} }, "-I -r 20 -n 4", 0, 60, 0 },
        { "rgb 8, five layers", { Source::pnm, 96, 80, 3, 8, false, {} }, "-I -r 80,40,20,10,5 -n 4", 5, 50, 2 },
        { "rgb 8, 4x4 blocks, three layers", { Source::pnm, 96, 80, 3, 8, false, {} }, "-b 4,4 -I -r 40,10,3 -n 2",
            3, 50, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = writeSource(dir, c.source);
        const auto source = readSource(src, c.source);
        const auto stream = opjCompress(dir, src, c.options);
        ASSERT_FALSE(stream.empty());
        for (int l = c.layers > 0 ? 1 : 0; l <= c.layers; l++) {
            DecodeOptions o;
            o.max_layers = l;
            DecodeResult ours;
            ASSERT_EQ(decodeError(stream, o, ours), "") << "layers " << l;
            const auto theirs = opjDecode(dir, stream, l > 0 ? "-l " + std::to_string(l) : "");
            int max_diff = 0;
            EXPECT_GE(psnr(ours.planes, theirs, c.source.bits, &max_diff), c.min_psnr) << "layers " << l;
            if (c.max_diff) {
                EXPECT_LE(max_diff, c.max_diff) << "layers " << l;
            }
            const double ours_db = psnr(ours.planes, source, c.source.bits);
            const double theirs_db = psnr(theirs, source, c.source.bits);
            EXPECT_NEAR(ours_db, theirs_db, 0.1) << "layers " << l;
        }
    }
}

TEST(CodecDecodeRoad, StripeHeightsAndMemoryAfterConfiguration)
{
    // Tiles across and down, a sub-sampled colour pair: every stripe height
    // gives the same pixels, and once the first tile row is configured no
    // sample memory is made for the tiles that follow.
    TempDir dir;
    const Source s { Source::raw, 200, 150, 3, 8, false, { { 1, 1 }, { 1, 2 }, { 1, 2 } } };
    const auto stream = opjCompress(dir, writeSource(dir, s), "-F 200,150,3,8,u@1x1:1x2:1x2 -t 64,48 -n 3");
    ASSERT_FALSE(stream.empty());
    DecodeOptions o;
    DecodeResult reference;
    ASSERT_EQ(decodeError(stream, o, reference), "");
    EXPECT_EQ(difference(reference.planes, opjDecode(dir, stream, "", 3)), "");
    EXPECT_EQ(reference.late_allocations, 0u);
    for (int rows : { 1, 7, 94 }) {
        o.stripe_rows = rows;
        DecodeResult r;
        ASSERT_EQ(decodeError(stream, o, r), "");
        EXPECT_EQ(difference(r.planes, reference.planes), "") << rows;
        EXPECT_EQ(r.late_allocations, 0u) << rows;
    }
}

namespace {

// A decode through the one-buffer 8-bit pull form at the SIMD level given:
// the bytes of the whole buffer (pixels of `gap` bytes, components at
// `offsets`), filled with 0xA5 beforehand and followed by 64 guard bytes.
std::vector<std::uint8_t> interleavedDecode(const std::vector<std::uint8_t>& stream, const orr_dims* region,
    const std::vector<int>& offsets, int gap, int level, int store_prefs, int& width, int& height,
    const std::vector<int>& pad_flags = {})
{
    const int suite_level = ord_get_simd_level();
    ord_force_simd_level(level);
    codestream_test::VectorSource source(stream);
    orr_codestream cs;
    cs.create(&source);
    cs.apply_input_restrictions(0, 0, 0, 0, region);
    const int n = cs.get_num_components(true);
    orr_dims d;
    cs.get_dims(0, d, true);
    width = d.size.x;
    height = d.size.y;
    std::vector<std::uint8_t> buf(static_cast<size_t>(width * height * gap) + 64, 0xA5);
    std::vector<int> heights(static_cast<size_t>(n)), gaps(static_cast<size_t>(n), gap);
    {
        orr_stripe_decompressor dec;
        dec.start(cs);
        int row = 0;
        for (bool more = true; more;) {
            dec.get_recommended_stripe_heights(8, 1024, heights.data());
            more = dec.pull_line(buf.data() + static_cast<size_t>(row * width * gap), heights.data(), offsets.data(),
                gaps.data(), nullptr, nullptr, pad_flags.empty() ? nullptr : pad_flags.data(), store_prefs);
            row += heights[0];
        }
        EXPECT_TRUE(dec.finish());
    }
    cs.destroy();
    if (suite_level == ord_detect_simd_level())
        ord_release_forced_simd_level();
    else
        ord_force_simd_level(suite_level);
    return buf;
}

} // namespace

// Three or four channels of one 8-bit buffer are written by one interleaved
// kernel per row at the probed level: the bytes equal the generic
// conversion's (level 0), channel for channel opj_decompress's, and nothing
// outside the channels is written.
TEST(CodecDecodeRoad, InterleavedBytesMatchGenericAndOpenJpeg)
{
    struct Case {
        const char* what;
        int width, height, components;
        std::vector<int> offsets;
        int gap;
        bool region;
        int store_prefs;
        std::vector<int> pad_flags = {};
    };
    const Case cases[] = {
        { "rgb above the vector widths", 70, 21, 3, { 0, 1, 2 }, 3, false, 0 },
        { "rgb between the two widths", 24, 9, 3, { 0, 1, 2 }, 3, false, 1 },
        { "rgb below the kernels", 16, 9, 3, { 0, 1, 2 }, 3, false, 0 },
        { "bgr order", 67, 11, 3, { 2, 1, 0 }, 3, false, 0 },
        { "rgba", 77, 13, 4, { 0, 1, 2, 3 }, 4, false, 1 },
        { "argb order", 40, 10, 4, { 1, 2, 3, 0 }, 4, false, 0 },
        { "rgba below the kernels", 13, 7, 4, { 0, 1, 2, 3 }, 4, false, 0 },
        { "rgb region", 120, 60, 3, { 0, 1, 2 }, 3, true, 0 },
        { "rgba region", 120, 60, 4, { 0, 1, 2, 3 }, 4, true, 0 },
        // Three channels in four-byte pixels fill no pixel: the fourth byte
        // stays as it was.
        { "rgb in four-byte pixels", 70, 9, 3, { 0, 1, 2 }, 4, false, 0 },
        // Two channels at the same place are no group.
        { "repeated offset", 70, 9, 3, { 0, 0, 2 }, 3, false, 0 },
        // A pad channel completes the pixel: the group writes it too.
        { "rgb, pad high after blue", 70, 9, 3, { 0, 1, 2 }, 4, false, 1, { 0, 0, 0x202 } },
        { "pad low before red (xrgb)", 40, 9, 3, { 1, 2, 3 }, 4, false, 0, { 0x101, 0, 0 } },
        { "mid value pad after red, grey-alpha-like", 70, 9, 2, { 0, 2 }, 3, false, 0, { 2, 0 } },
        { "pad high, region", 120, 60, 3, { 0, 1, 2 }, 4, true, 0, { 0, 0, 0x202 } },
        // A pad channel landing on another component's byte leaves the
        // component conversions to the generic path; both writes match it.
        { "pad onto a component", 70, 9, 3, { 0, 1, 2 }, 4, false, 0, { 2, 0, 0 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = dir.path() + "/src.raw";
        writeRaw(src, c.width, c.height, 8, std::vector<std::pair<int, int>>(static_cast<size_t>(c.components), { 1, 1 }));
        const auto stream = opjCompress(dir, src,
            "-F " + std::to_string(c.width) + "," + std::to_string(c.height) + "," + std::to_string(c.components)
                + ",8,u -n 3");
        if (stream.empty())
            continue;
        orr_dims region(orr_coords(c.height / 4 + 1, c.width / 5 + 3), orr_coords(c.height / 2, c.width / 2 + 5));
        const orr_dims* r = c.region ? &region : nullptr;
        int w = 0, h = 0, gw = 0, gh = 0;
        const auto probed =
            interleavedDecode(stream, r, c.offsets, c.gap, ord_get_simd_level(), c.store_prefs, w, h, c.pad_flags);
        const auto generic = interleavedDecode(stream, r, c.offsets, c.gap, 0, c.store_prefs, gw, gh, c.pad_flags);
        EXPECT_EQ(probed, generic);
        std::string window;
        if (c.region)
            window = " -d " + std::to_string(region.pos.x) + "," + std::to_string(region.pos.y) + ","
                + std::to_string(region.pos.x + region.size.x) + "," + std::to_string(region.pos.y + region.size.y);
        const auto planes = opjDecode(dir, stream, window);
        ASSERT_EQ(planes.size(), static_cast<size_t>(c.components));
        // The component writing each byte of a pixel, or the pad value (as
        // -1 - value), or -1000 for an untouched byte.
        std::vector<int> written(static_cast<size_t>(c.gap), -1000);
        for (int k = 0; k < c.components; k++) {
            const int pad = c.pad_flags.empty() ? 0 : c.pad_flags[static_cast<size_t>(k)];
            const int at = c.offsets[static_cast<size_t>(k)];
            if (pad & 3)
                written[static_cast<size_t>((pad & 1) ? at - 1 : at + 1)] =
                    -1 - ((pad & 0x200) ? 255 : (pad & 0x100) ? 0 : 128);
        }
        for (int k = 0; k < c.components; k++)
            written[static_cast<size_t>(c.offsets[static_cast<size_t>(k)])] = k;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                for (int b = 0; b < c.gap; b++) {
                    const int k = written[static_cast<size_t>(b)];
                    const int expected = k == -1000 ? 0xA5
                        : k < 0                         ? -1 - k
                                                        : planes[static_cast<size_t>(k)].samples[static_cast<size_t>(y * w + x)];
                    ASSERT_EQ(probed[static_cast<size_t>((y * w + x) * c.gap + b)], expected)
                        << "x " << x << " y " << y << " byte " << b;
                }
        for (size_t i = static_cast<size_t>(w * h * c.gap); i < probed.size(); i++)
            ASSERT_EQ(probed[i], 0xA5) << "past the buffer at " << i;
    }
}

// Decoding with a thread environment gives the samples of the decode on the
// calling thread whatever the number of threads, and opj_decompress's on
// the lossless path: for tiles, precincts, several components, regions,
// reduced resolutions and a component subset.
TEST(CodecDecodeRoad, ThreadCountsGiveTheSameSamples)
{
    struct Case {
        const char* what;
        Source source;
        std::string options;
        bool lossless;
        int separate = 0;
    } cases[] = {
        { "rgb, many small blocks", { Source::pnm, 300, 260, 3, 8, false, {} }, "-b 16,16 -n 4", true },
        { "tiles, precincts, layers, markers", { Source::pnm, 290, 250, 3, 8, false, {} },
            "-t 96,80 -p RPCL -c [32,32] -b 16,16 -r 20,5,1 -SOP -EPH -n 3", true },
        { "grey 16 signed", { Source::pgx, 257, 199, 1, 16, true, {} }, "-b 8,8 -n 3", true },
        { "sub-sampled", { Source::raw, 256, 256, 3, 8, false, { { 1, 1 }, { 2, 2 }, { 2, 2 } } },
            "-F 256,256,3,8,u@1x1:2x2:2x2 -b 16,16 -n 3", true, 3 },
        { "lossy, layers", { Source::pnm, 300, 260, 3, 8, false, {} }, "-I -r 40,10 -b 32,32 -n 5", false },
    };
    struct View {
        const char* what;
        int discard;
        bool region;
        std::vector<int> components;
        bool persistent = false;
    } views[] = {
        { "full", 0, false, {} },
        { "reduced", 2, false, {} },
        { "region", 0, true, {} },
        { "reduced region", 1, true, {} },
        { "one component", 0, false, { 1 } },
        { "persistent region", 0, true, {}, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto stream = opjCompress(dir, writeSource(dir, c.source), c.options);
        ASSERT_FALSE(stream.empty());
        for (const View& v : views) {
            SCOPED_TRACE(v.what);
            if (!v.components.empty() && c.source.components < 2)
                continue;
            DecodeOptions o;
            o.discard_levels = v.discard;
            o.components = v.components;
            o.persistent = v.persistent;
            if (v.region) {
                o.has_region = true;
                o.region = orr_dims(orr_coords(37, 51), orr_coords(150, 131));
            }
            DecodeResult single;
            ASSERT_EQ(decodeError(stream, o, single), "");
            if (c.lossless && v.components.empty()) {
                std::string window;
                if (v.region)
                    window = " -d 51,37,182,187";
                EXPECT_EQ(difference(single.planes,
                              opjDecode(dir, stream, "-r " + std::to_string(v.discard) + window, c.separate)),
                    "");
            }
            for (int threads : { 1, 2, 4, 8 }) {
                o.threads = threads;
                DecodeResult ours;
                ASSERT_EQ(decodeError(stream, o, ours), "") << threads << " threads";
                EXPECT_EQ(difference(ours.planes, single.planes), "") << threads << " threads";
                EXPECT_EQ(ours.blocks_opened, single.blocks_opened) << threads << " threads";
                EXPECT_TRUE(ours.complete);
            }
        }
    }
}

// Tiles opened ahead in tile queues, one tile per queue while stripes cover
// whole tile rows and a whole row per queue when they end inside rows, with
// any tile concurrency and double-buffering height, give the samples of the
// decode on the calling thread at every thread count. While stripes cover
// the rows, tiles are held open ahead, but no more than the concurrency asks
// for (plus the finished one awaiting its close), however wide the image.
TEST(CodecDecodeRoad, TileQueuesGiveTheSameSamples)
{
    struct Image {
        const char* what;
        Source source;
        std::string options;
    } images[] = {
        // 6 x 5 tiles, the last column and row narrower.
        { "lossless tiles", { Source::pnm, 170, 110, 3, 8, false, {} }, "-t 32,24 -b 8,8 -n 3" },
        { "lossy tiles", { Source::pnm, 170, 110, 3, 8, false, {} }, "-I -r 30 -t 32,24 -b 8,8 -n 3" },
        { "one tile across", { Source::pnm, 50, 110, 3, 8, false, {} }, "-t 64,20 -b 8,8 -n 3" },
    };
    struct Case {
        const char* what;
        int stripe_rows; // 0: the recommended heights
        int concurrency;
        int dbuf_height;
        bool region = false;
        int min_records = 0, max_records = 0; // tile records held; 0: not checked
    } cases[] = {
        { "recommended, automatic", 0, 0, -1 },
        { "recommended, concurrency 1", 0, 1, -1, false, 0, 2 },
        { "recommended, concurrency 3", 0, 3, -1, false, 2, 4 },
        { "tile rows, concurrency 2", 24, 2, 0, false, 2, 3 },
        { "short stripes, whole rows", 7, 0, -1 },
        { "stripes across rows", 35, 3, 5 },
        { "one pull", 110, 100, 5 },
        { "region", 0, 2, -1, true },
    };
    for (const Image& image : images) {
        SCOPED_TRACE(image.what);
        TempDir dir;
        const auto stream = opjCompress(dir, writeSource(dir, image.source), image.options);
        ASSERT_FALSE(stream.empty());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            DecodeOptions o;
            o.stripe_rows = c.stripe_rows;
            if (c.region) {
                o.has_region = true;
                o.region = orr_dims(orr_coords(15, 11), orr_coords(60, 90));
            }
            DecodeResult single;
            ASSERT_EQ(decodeError(stream, o, single), "");
            o.tile_concurrency = c.concurrency;
            o.dbuf_height = c.dbuf_height;
            for (int threads : { 1, 2, 8 }) {
                o.threads = threads;
                DecodeResult ours;
                ASSERT_EQ(decodeError(stream, o, ours), "") << threads << " threads";
                EXPECT_EQ(difference(ours.planes, single.planes), "") << threads << " threads";
                EXPECT_TRUE(ours.complete);
                if (c.max_records > 0) {
                    EXPECT_GE(ours.tile_records, c.min_records) << threads << " threads";
                    EXPECT_LE(ours.tile_records, c.max_records) << threads << " threads";
                }
            }
        }
    }
}

// A persistent code-stream decoded with threads, tiles opened ahead in the
// background, then restricted to a second region and decoded again, gives
// the second region's samples of a fresh single-threaded decode: nothing
// the first decode opened ahead or left scheduled leaks into the second,
// also when the first decode is abandoned after its first stripe.
TEST(CodecDecodeRoad, ThreadedPersistentRedecodeEqualsFreshDecode)
{
    TempDir dir;
    const auto stream = opjCompress(dir, writeSource(dir, { Source::pnm, 290, 250, 3, 8, false, {} }),
        "-t 64,64 -p RPCL -c [32,32] -b 16,16 -r 20,5,1 -n 3 -TLM -PLT");
    ASSERT_FALSE(stream.empty());
    struct Case {
        const char* what;
        orr_dims first, second;
        int discard;
        int first_pulls;
    } cases[] = {
        { "top then bottom", orr_dims(orr_coords(0, 0), orr_coords(70, 290)),
            orr_dims(orr_coords(150, 40), orr_coords(100, 200)), 0, 0 },
        { "overlapping, reduced", orr_dims(orr_coords(20, 30), orr_coords(140, 140)),
            orr_dims(orr_coords(60, 60), orr_coords(150, 200)), 1, 0 },
        // Rows of tiles opened ahead are left behind by the abandoned decode.
        { "first abandoned", orr_dims(orr_coords(0, 0), orr_coords(250, 290)),
            orr_dims(orr_coords(30, 30), orr_coords(200, 200)), 0, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodeOptions fresh;
        fresh.discard_levels = c.discard;
        fresh.has_region = true;
        fresh.region = c.second;
        DecodeResult expected;
        ASSERT_EQ(decodeError(stream, fresh, expected), "");
        for (int threads : { 1, 2, 4, 8 }) {
            DecodeOptions o = fresh;
            o.region = c.first;
            o.persistent = true;
            o.has_second_region = true;
            o.second_region = c.second;
            o.first_pulls = c.first_pulls;
            o.threads = threads;
            DecodeResult ours;
            ASSERT_EQ(decodeError(stream, o, ours), "") << threads << " threads";
            EXPECT_EQ(difference(ours.planes, expected.planes), "") << threads << " threads";
            EXPECT_TRUE(ours.complete);
        }
    }
}

// A code-stream error met by a job on another thread ends the decode with
// that error, reported once, as on the calling thread alone.
TEST(CodecDecodeRoad, ThreadedDecodeReportsAJobErrorOnce)
{
    // With tiles, the spoilt tile is opened ahead, in a tile queue, while
    // earlier tiles are still being delivered.
    for (const char* tiles : { "", " -t 100,100" }) {
        SCOPED_TRACE(*tiles ? "3 x 3 tiles" : "one tile");
        TempDir dir;
        auto stream = opjCompress(dir, writeSource(dir, { Source::pnm, 300, 260, 3, 8, false, {} }),
            std::string("-b 16,16 -p RPCL -c [32,32] -EPH -n 3") + tiles);
        ASSERT_FALSE(stream.empty());
        // Spoil the EPH marker of a packet in the middle of the stream.
        std::vector<size_t> ephs;
        for (size_t i = 0; i + 1 < stream.size(); i++)
            if (stream[i] == 0xFF && stream[i + 1] == 0x92)
                ephs.push_back(i);
        ASSERT_GT(ephs.size(), 20u);
        stream[ephs[ephs.size() / 2] + 1] = 0x00;
        DecodeOptions o;
        DecodeResult single;
        const std::string expected = decodeError(stream, o, single);
        ASSERT_NE(expected, "");
        for (int threads : { 1, 2, 8 }) {
            o.threads = threads;
            DecodeResult ours;
            const std::string text = decodeError(stream, o, ours);
            EXPECT_EQ(text, expected) << threads << " threads";
        }
    }
}

// A decode abandoned after its first stripe, while jobs of every open tile
// are queued or running, ends cleanly however it is torn down: through the
// decompressor (which stops the jobs) or by ending the thread group first.
// ASan reports any job left touching what was destroyed and any leak.
TEST(CodecDecodeRoad, AbandonedThreadedDecodeTearsDownCleanly)
{
    TempDir dir;
    const auto stream = opjCompress(
        dir, writeSource(dir, { Source::pnm, 600, 500, 3, 8, false, {} }), "-t 256,256 -b 16,16 -n 4");
    ASSERT_FALSE(stream.empty());
    for (bool group_first : { false, true }) {
        SCOPED_TRACE(group_first ? "group ended first" : "decompressor first");
        orr_thread_env env;
        ASSERT_TRUE(env.create());
        for (int t = 1; t < 8; t++)
            ASSERT_TRUE(env.add_thread());
        codestream_test::VectorSource source(stream);
        orr_codestream cs;
        cs.create(&source, &env);
        auto d = std::make_unique<orr_stripe_decompressor>();
        d->start(cs, false, false, &env);
        std::vector<std::vector<std::int16_t>> rows(3, std::vector<std::int16_t>(600 * 8));
        std::int16_t* bufs[3] = { rows[0].data(), rows[1].data(), rows[2].data() };
        const int heights[3] = { 8, 8, 8 };
        EXPECT_TRUE(d->pull_line(bufs, heights));
        if (group_first) {
            EXPECT_TRUE(env.destroy());
        }
        EXPECT_FALSE(d->finish());
        d.reset();
        cs.destroy();
    }
}

namespace {

// A code-stream source over the bytes of a stream that is cut after `present`
// bytes, seekable or not; it records the furthest byte it was asked for.
class CutSource : public orr_compressed_source {
public:
    CutSource(const std::vector<std::uint8_t>& data, std::size_t present, bool seekable)
        : data_(data), size_(static_cast<std::int64_t>(std::min(present, data.size()))), seekable_(seekable)
    {
    }
    int get_capabilities() override
    {
        return ORR_SOURCE_CAP_SEQUENTIAL | (seekable_ ? ORR_SOURCE_CAP_SEEKABLE : 0);
    }
    int read(std::uint8_t* buf, int n) override
    {
        const std::int64_t k = std::clamp<std::int64_t>(size_ - pos_, 0, n);
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        furthest = std::max(furthest, pos_);
        return static_cast<int>(k);
    }
    bool seek(std::int64_t offset) override
    {
        if (!seekable_)
            return false;
        pos_ = std::clamp<std::int64_t>(offset, 0, size_);
        return true;
    }
    std::int64_t get_pos() override { return pos_; }
    std::int64_t furthest = 0;

private:
    const std::vector<std::uint8_t>& data_;
    std::int64_t size_;
    bool seekable_;
    std::int64_t pos_ = 0;
};

// Where each tile-part's SOT and packet data begin, following the tile-part
// lengths from the first SOT.
struct TilePartPlace {
    std::size_t sot, body, end;
};
std::vector<TilePartPlace> tilePartPlaces(const std::vector<std::uint8_t>& s)
{
    auto be16 = [&](std::size_t at) { return static_cast<std::size_t>(s[at] << 8 | s[at + 1]); };
    std::vector<TilePartPlace> places;
    std::size_t at = 2;
    while (at + 4 <= s.size() && be16(at) != 0xFF90)
        at += 2 + be16(at + 2);
    while (at + 12 <= s.size() && be16(at) == 0xFF90) {
        const std::size_t psot = static_cast<std::size_t>(s[at + 6]) << 24 | s[at + 7] << 16 | s[at + 8] << 8 | s[at + 9];
        std::size_t body = at;
        while (be16(body) != 0xFF93)
            body += 2 + be16(body + 2);
        places.push_back({ at, body + 2, at + psot });
        at += psot;
    }
    return places;
}

} // namespace

// A stream cut short decodes what it holds, with or without tile-part (TLM)
// and packet (PLT) lengths, read in sequence or by seeking, persistent or
// not: the samples equal those of the stream without the lengths cut at the
// same place in its tile data, and a byte limit on the whole stream reads as
// the cut and reads nothing past it. A stream cut inside SIZ is an error; one
// cut later in its main header has no tile data. A byte limit that ends
// inside the main header (with the first SOT segment) is refused.
TEST(CodecDecodeRoad, CutStreamsWithTileAndPacketLengthsDecodeWhatTheyHold)
{
    struct Config {
        const char* what;
        Source source;
        std::string options;
    };
    const Config configs[] = {
        { "grey, 16 tiles", { Source::pnm, 256, 256, 1, 8, false, {} }, "-t 64,64 -n 4 -p RPCL -c [32,32] -b 16,16" },
        { "rgb, tile-parts by resolution", { Source::pnm, 200, 160, 3, 8, false, {} },
            "-t 128,96 -TP R -n 4 -b 16,16" },
    };
    const char* const markers[] = { "", " -TLM", " -PLT", " -TLM -PLT" };
    struct Region {
        bool has;
        int x0, y0, x1, y1;
    };
    for (const Config& c : configs) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = writeSource(dir, c.source);
        const auto plain = opjCompress(dir, src, c.options);
        ASSERT_FALSE(plain.empty());
        const auto plain_places = tilePartPlaces(plain);
        const std::size_t n = plain_places.size();
        ASSERT_GE(n, 4u);
        const int w = c.source.width, h = c.source.height;
        const Region regions[] = { { false, 0, 0, 0, 0 }, { true, w / 2 + 3, h / 2 + 5, w - 2, h - 1 } };
        for (const char* m : markers) {
            SCOPED_TRACE(*m ? m : " no lengths");
            const auto s = opjCompress(dir, src, c.options + m);
            const auto places = tilePartPlaces(s);
            ASSERT_EQ(places.size(), n);
            // Cut points: where in `s`, and where in the plain stream the
            // same data ends; 0 where the cut leaves no image.
            struct Cut {
                std::string what;
                std::size_t at, plain_at;
            };
            std::vector<Cut> cuts = { { "inside SIZ", 20, 0 },
                { "end of main header", places[0].sot - 7, plain_places[0].sot } };
            for (std::size_t k : { std::size_t(0), n / 2, n - 1 }) {
                const std::string tp = "tile-part " + std::to_string(k);
                cuts.push_back({ tp + " SOT", places[k].sot + 5, plain_places[k].sot + 5 });
                cuts.push_back({ tp + " header end", places[k].body - 3, plain_places[k].body - 3 });
                const std::size_t len = places[k].end - places[k].body;
                for (std::size_t part : { std::size_t(1), std::size_t(2) }) {
                    const std::size_t off = len * part / 3;
                    cuts.push_back({ tp + " data " + std::to_string(off), places[k].body + off,
                        plain_places[k].body + off });
                }
            }
            for (const Cut& cut : cuts) {
                SCOPED_TRACE(cut.what);
                for (const Region& r : regions)
                    for (bool persistent : { false, true }) {
                        SCOPED_TRACE(std::string(r.has ? "region" : "whole") + (persistent ? ", persistent" : ""));
                        DecodeOptions o;
                        o.persistent = persistent;
                        o.has_region = r.has;
                        o.region = orr_dims(orr_coords(r.y0, r.x0), orr_coords(r.y1 - r.y0, r.x1 - r.x0));
                        DecodeResult expected;
                        if (cut.plain_at > 0) {
                            CutSource ps(plain, cut.plain_at, false);
                            EXPECT_EQ(errorText([&] { expected = decodeSource(ps, o); }), "<no error>");
                        }
                        // Cut in sequence, cut and seekable, and the whole
                        // stream under a byte limit at the cut.
                        for (int mode = 0; mode < 3; mode++) {
                            SCOPED_TRACE(mode == 0 ? "sequential" : mode == 1 ? "seekable" : "byte limit");
                            CutSource cs(s, mode == 2 ? s.size() : cut.at, mode != 0);
                            DecodeOptions lo = o;
                            if (mode == 2)
                                lo.max_bytes = static_cast<std::int64_t>(cut.at);
                            DecodeResult got;
                            const std::string err = errorText([&] { got = decodeSource(cs, lo); });
                            if (cut.plain_at == 0 || (mode == 2 && cut.at < places[0].sot + 12)) {
                                EXPECT_NE(err, "<no error>");
                                continue;
                            }
                            EXPECT_EQ(err, "<no error>");
                            EXPECT_EQ(difference(got.planes, expected.planes), "");
                            // The main header's first load comes before the
                            // limit is set.
                            EXPECT_LE(cs.furthest,
                                std::max<std::int64_t>(static_cast<std::int64_t>(cut.at), ord_input::LOAD_BYTES));
                        }
                    }
            }
        }
    }
}

namespace {

// What the main header says about the geometry and coding of a grey,
// single-component stream: enough to work out, without the codec, which
// code-blocks a region needs.
struct Layout {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;      // image on the canvas
    std::int64_t tx0 = 0, ty0 = 0, tw = 0, th = 0;     // tile partition
    int levels = 0;
    bool reversible = true;
    int xcb = 0, ycb = 0;              // block exponents
    std::vector<int> ppx, ppy;         // precinct exponents by resolution
};

Layout layoutOf(const std::vector<std::uint8_t>& stream)
{
    Layout l;
    auto u32 = [](const std::vector<std::uint8_t>& b, size_t p) {
        return static_cast<std::int64_t>(b[p]) << 24 | b[p + 1] << 16 | b[p + 2] << 8 | b[p + 3];
    };
    for (const MarkerSegment& m : mainHeaderSegments(stream)) {
        if (m.code == 0xFF51) {
            l.x1 = u32(m.body, 2);
            l.y1 = u32(m.body, 6);
            l.x0 = u32(m.body, 10);
            l.y0 = u32(m.body, 14);
            l.tw = u32(m.body, 18);
            l.th = u32(m.body, 22);
            l.tx0 = u32(m.body, 26);
            l.ty0 = u32(m.body, 30);
        } else if (m.code == 0xFF52) {
            const bool precincts = m.body[0] & 1;
            l.levels = m.body[5];
            l.xcb = m.body[6] + 2;
            l.ycb = m.body[7] + 2;
            l.reversible = m.body[9] == 1;
            for (int r = 0; r <= l.levels; r++) {
                l.ppx.push_back(precincts ? m.body[10 + r] & 15 : 15);
                l.ppy.push_back(precincts ? m.body[10 + r] >> 4 : 15);
            }
        }
    }
    return l;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

// An interval [a, e) of sample positions along one direction.
struct Span {
    std::int64_t a, e;
    Span clip(Span o) const { return { std::max(a, o.a), std::max(std::max(a, o.a), std::min(e, o.e)) }; }
    bool empty() const { return e <= a; }
};

// The samples of the band with branch b (0 low, 1 high) that synthesis of
// the positions `need` reads: band sample k lands on 2k + b and reaches
// outputs 2k + b + t for taps t in [lo, hi] of that band's synthesis filter.
Span bandSamplesFor(Span need, int b, int lo, int hi)
{
    return { ceilDiv(need.a - b - hi, 2), floorDiv(need.e - 1 - b - lo, 2) + 1 };
}

// The samples of a band (branch b) of a resolution spanning `res`.
Span bandDims(Span res, int b) { return { ceilDiv(res.a - b, 2), ceilDiv(res.e - b, 2) }; }

std::int64_t blocksAcross(Span s, int exponent)
{
    return s.empty() ? 0 : ((s.e - 1) >> exponent) - (s.a >> exponent) + 1;
}

// The code-blocks that decoding `region` (on the canvas) with `discard`
// levels dropped must open: in each tile the region is halved exactly down
// to the highest kept resolution; below it, each band needs the samples
// that its synthesis filter spreads over the region of the resolution above
// (5/3: low taps -1..1, high taps -2..2; 9/7: -3..3 and -4..4), and every
// block of the band's grid that meets them, the grid being the block size
// capped by half the resolution's precinct (the whole precinct at
// resolution 0).
std::int64_t blocksNeeded(const Layout& l, orr_dims region, int discard)
{
    const int low_taps = l.reversible ? 1 : 3, high_taps = l.reversible ? 2 : 4;
    const Span rx { region.pos.x, region.pos.x + region.size.x }, ry { region.pos.y, region.pos.y + region.size.y };
    std::int64_t total = 0;
    for (std::int64_t ty = floorDiv(l.y0 - l.ty0, l.th); l.ty0 + ty * l.th < l.y1; ty++)
        for (std::int64_t tx = floorDiv(l.x0 - l.tx0, l.tw); l.tx0 + tx * l.tw < l.x1; tx++) {
            const Span tile_x = Span { l.tx0 + tx * l.tw, l.tx0 + (tx + 1) * l.tw }.clip({ l.x0, l.x1 });
            const Span tile_y = Span { l.ty0 + ty * l.th, l.ty0 + (ty + 1) * l.th }.clip({ l.y0, l.y1 });
            Span need_x = rx.clip(tile_x), need_y = ry.clip(tile_y);
            if (need_x.empty() || need_y.empty())
                continue; // the tile is not opened
            const int top = l.levels - discard;
            auto resolution = [&](Span t, int r) {
                const std::int64_t f = std::int64_t(1) << (l.levels - r);
                return Span { ceilDiv(t.a, f), ceilDiv(t.e, f) };
            };
            const std::int64_t f = std::int64_t(1) << discard;
            need_x = Span { ceilDiv(need_x.a, f), ceilDiv(need_x.e, f) };
            need_y = Span { ceilDiv(need_y.a, f), ceilDiv(need_y.e, f) };
            for (int r = top; r >= 0; r--) {
                const Span res_x = resolution(tile_x, r), res_y = resolution(tile_y, r);
                need_x = need_x.clip(res_x);
                need_y = need_y.clip(res_y);
                if (r == 0) {
                    const int ex = std::min(l.xcb, l.ppx[0]), ey = std::min(l.ycb, l.ppy[0]);
                    total += blocksAcross(need_x, ex) * blocksAcross(need_y, ey);
                    break;
                }
                const int ex = std::min(l.xcb, l.ppx[static_cast<size_t>(r)] - 1);
                const int ey = std::min(l.ycb, l.ppy[static_cast<size_t>(r)] - 1);
                for (int band = 1; band < 4; band++) {
                    const int bx = band & 1, by = band >> 1;
                    const Span sx = bandSamplesFor(need_x, bx, bx ? -high_taps : -low_taps, bx ? high_taps : low_taps)
                                        .clip(bandDims(res_x, bx));
                    const Span sy = bandSamplesFor(need_y, by, by ? -high_taps : -low_taps, by ? high_taps : low_taps)
                                        .clip(bandDims(res_y, by));
                    total += blocksAcross(sx, ex) * blocksAcross(sy, ey);
                }
                need_x = bandSamplesFor(need_x, 0, -low_taps, low_taps);
                need_y = bandSamplesFor(need_y, 0, -low_taps, low_taps);
            }
        }
    return total;
}

} // namespace

// A region opens exactly the code-blocks that the region, the synthesis
// filters' reach and the block grid call for, no more (it would read and
// decode data for nothing) and no fewer (samples would go wrong, which the
// comparison with a whole-image decode shows): inside the image, across
// tile corners, at the image's edges, at reduced resolutions, with both
// kernels, with and without precincts.
TEST(CodecDecodeRoad, RegionsOpenTheBlocksTheirFiltersReach)
{
    struct Case {
        const char* what;
        std::string options;
    } cases[] = {
        { "5/3", "-n 4 -b 16,16" },
        { "9/7", "-I -n 4 -b 16,16" },
        { "5/3, precincts", "-n 4 -b 16,16 -c [64,64],[32,32],[16,16]" },
        { "9/7, precincts, tiles", "-I -n 3 -b 8,16 -c [32,32] -t 96,80" },
        { "5/3, tiles and origins", "-n 3 -b 16,8 -d 7,5 -T 3,2 -t 64,48" },
    };
    struct Window {
        const char* what;
        int x0, y0, x1, y1, discard;
    } windows[] = {
        { "interior", 101, 67, 141, 103, 0 },
        { "tile corner", 88, 72, 104, 88, 0 },
        { "top-left edge", 0, 0, 23, 17, 0 },
        { "bottom-right edge", 270, 190, 300, 213, 0 },
        { "one sample", 150, 100, 151, 101, 0 },
        { "interior, reduced", 101, 67, 181, 133, 1 },
        { "edge, reduced twice", 200, 150, 300, 213, 2 },
        { "whole, reduced", 0, 0, 300, 213, 2 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto stream = opjCompress(dir, writeSource(dir, { Source::pnm, 300, 213, 1, 8, false, {} }), c.options);
        ASSERT_FALSE(stream.empty());
        const Layout layout = layoutOf(stream);
        std::vector<std::vector<Plane>> whole(4);
        for (const Window& w : windows) {
            SCOPED_TRACE(w.what);
            std::vector<Plane>& full = whole[static_cast<size_t>(w.discard)];
            if (full.empty()) {
                DecodeOptions o;
                o.discard_levels = w.discard;
                DecodeResult r;
                ASSERT_EQ(decodeError(stream, o, r), "");
                full = r.planes;
            }
            DecodeOptions o;
            o.discard_levels = w.discard;
            o.has_region = true;
            o.region = orr_dims(orr_coords(w.y0, w.x0), orr_coords(w.y1 - w.y0, w.x1 - w.x0));
            DecodeResult ours;
            ASSERT_EQ(decodeError(stream, o, ours), "");
            EXPECT_EQ(difference(ours.planes, crop(full, ours.planes)), "");
            EXPECT_EQ(ours.blocks_opened, blocksNeeded(layout, o.region, w.discard));
        }
    }
}

namespace {

// The picture behind the region-of-interest fixtures (roi-*.j2k): 32 x 32
// RGB, 8 bits, a gradient with hashed noise in every subband.
int roiSample(int x, int y, int c)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 2654435761u + static_cast<std::uint32_t>(y) * 40503u
        + static_cast<std::uint32_t>(c) * 97u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (x * 5 + y * 3 + c * 60 + static_cast<int>(h & 63)) & 255;
}

std::string writeRoiPicture(const TempDir& dir)
{
    const std::string path = dir.path() + "/roi.ppm";
    std::ofstream out(path, std::ios::binary);
    out << "P6\n32 32\n255\n";
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            for (int c = 0; c < 3; c++)
                out.put(static_cast<char>(roiSample(x, y, c)));
    return path;
}

} // namespace

// Lossless RGB streams whose component 0 has a region-of-interest up-shift
// (one RGN segment in the main header) decode to the picture, and at every
// reduced resolution to what the same picture coded without one gives.
// grk_compress (-R c=0,U=<U>) codes the whole component below the shift, as
// background; opj_compress (-ROI c=0,U=<U>) above it, as foreground. These
// subbands have 9 to 11 magnitude bit-planes: from an up-shift of 20 on a
// block has more than a 32-bit sample word holds, and 37 is the largest
// legal shift. The fixtures are grk_compress's streams of roiSample's
// picture (none: no -R). At U = 5 grk_compress's background overlaps the
// shift (no decoder can tell the regions apart), so opj_compress's is used.
TEST(CodecDecodeRoad, RegionOfInterestUpShiftsDecodeExactly)
{
    struct Case {
        const char* fixture; // committed, or null: coded now by `coder`
        const char* coder;
        int shift;
    };
    const Case cases[] = {
        { "roi-none.j2k", nullptr, 0 },
        { "roi-u26.j2k", nullptr, 26 },
        { "roi-u37.j2k", nullptr, 37 },
        { nullptr, "grk", 19 },
        { nullptr, "grk", 20 },
        { nullptr, "grk", 30 },
        { nullptr, "opj", 5 },
        { nullptr, "opj", 20 },
        { nullptr, "opj", 37 },
    };
    constexpr int levels = 5;
    const std::string fixtures = std::string(NV_TEST_FIXTURES) + "/jpeg2000/";
    TempDir dir;
    const std::string picture = writeRoiPicture(dir);
    std::vector<Plane> source(3);
    for (int c = 0; c < 3; c++) {
        source[size_t(c)].width = source[size_t(c)].height = 32;
        source[size_t(c)].bits = 8;
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++)
                source[size_t(c)].samples.push_back(roiSample(x, y, c));
    }
    const auto plain = readFile(fixtures + "roi-none.j2k");
    std::vector<std::vector<Plane>> reference;
    for (int r = 0; r <= levels; r++) {
        DecodeOptions o;
        o.discard_levels = r;
        DecodeResult got;
        ASSERT_EQ(decodeError(plain, o, got), "") << "r " << r;
        reference.push_back(got.planes);
    }
    ASSERT_EQ(difference(reference[0], source), "");

    const bool grk = run("command -v grk_compress >/dev/null 2>&1") == 0;
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE((c.fixture ? std::string(c.fixture) : std::string(c.coder)) + " U=" + std::to_string(c.shift));
        std::vector<std::uint8_t> stream;
        const std::string up = std::to_string(c.shift);
        if (c.fixture)
            stream = readFile(fixtures + c.fixture);
        else if (std::string(c.coder) == "opj")
            stream = opjCompress(dir, picture, "-ROI c=0,U=" + up);
        else if (!grk) {
            skipped += " " + up;
            continue;
        } else {
            const std::string out = dir.path() + "/grk.j2k";
            ASSERT_EQ(run("grk_compress -i '" + picture + "' -o '" + out + "' -R c=0,U=" + up + " >/dev/null 2>&1"),
                0);
            stream = readFile(out);
        }
        ASSERT_FALSE(stream.empty());
        for (int r = 0; r <= levels; r++) {
            for (int threads : { 0, 3 }) {
                DecodeOptions o;
                o.discard_levels = r;
                o.threads = threads;
                DecodeResult got;
                ASSERT_EQ(decodeError(stream, o, got), "") << "r " << r;
                EXPECT_EQ(difference(got.planes, reference[size_t(r)]), "") << "r " << r << ", threads " << threads;
            }
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << "grk_compress is not installed: the streams it codes at U =" << skipped << " are not tested";
}

// A source that cannot seek leaves a tile's run of tile-parts out of sight:
// grk_compress's numbering ahead is then judged as the packets are read, by
// the jump at each tile's first later tile-part (a whole multiple of the
// packets before it), and every intact stream reads as it does where the
// reader can seek.
TEST(CodecDecodeRoad, NumberedAheadStreamsReadInSequenceAreJudgedByTheirFirstJump)
{
    if (run("command -v grk_compress >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "grk_compress is not installed";
    TempDir dir;
    const std::string picture = dir.path() + "/in.pgm", out = dir.path() + "/grk.j2k";
    writePnm(picture, 128, 96, 1);
    for (const char* options : { "-p RPCL -u R -c [16,16],[8,8],[8,8] -r 5,2,1", "-u L -r 20,5,1", "-p RLCP -u R" }) {
        SCOPED_TRACE(options);
        ASSERT_EQ(run("grk_compress -i '" + picture + "' -o '" + out + "' -S -t 32,32 -n 3 " + options + " >/dev/null 2>&1"),
            0);
        const std::vector<std::uint8_t> stream = readFile(out);
        DecodeOptions o;
        o.resilient = true;
        DecodeResult seeking, sequential;
        ASSERT_EQ(decodeError(stream, o, seeking), "");
        codestream_test::VectorSource source(stream, ORR_SOURCE_CAP_SEQUENTIAL);
        ASSERT_EQ(errorText([&] { sequential = decodeSource(source, o); }), "<no error>");
        EXPECT_EQ(difference(sequential.planes, seeking.planes), "");
    }
}
