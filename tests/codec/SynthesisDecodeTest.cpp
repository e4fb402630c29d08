// One tile-component decoded through the inverse wavelet transform with real
// subband decoders, against opj_decompress: exact for reversible streams at
// every resolution, odd sizes and origins and regions, and within a tight
// PSNR for 9/7 streams. Images are grey, so no colour transform is involved.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/tiles/orr_tile.h"
#include "orr/subband/orr_decoder.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"
#include "orr/dwt/orr_synthesis.h"

using namespace codestream_test;
using codec_test::TempDir;

namespace {

// Samples are stored row by row, and x0 and y0 are the canvas position of the first one.
// decodeOurs fills the origin in, while readPgx leaves it at zero because its header carries none.
// at() takes positions relative to that first sample and does no range check.
struct Image {
    int x0 = 0, y0 = 0, width = 0, height = 0;
    std::vector<std::int64_t> samples;
    std::int64_t at(int x, int y) const { return samples[static_cast<size_t>(y) * static_cast<size_t>(width) + x]; }
};

// A one-component PGX as opj_decompress writes it: "PG ML [+|-]depth W H",
// then big-endian samples of 1 or 2 bytes (4 beyond 16 bits).
Image readPgx(const std::string& path)
{
    // A file that can't be opened leaves the header line empty, so width and height stay 0 and the
    // result is an empty image. maxDifference then returns -1 against any non-empty image, so a
    // failed decode can't pass for a match.
    Image im;
    std::ifstream f(path, std::ios::binary);
    std::string line;
    std::getline(f, line);
    std::istringstream in(line);
    std::string pg, ml, sign_depth;
    in >> pg >> ml >> sign_depth;
    bool is_signed = false;
    std::string depth_text = sign_depth;
    // The sign may be attached to the depth or stand alone. "+8" gives the depth text "8" at once,
    // while "+ 8" leaves it empty and the depth is read from the next token. Without a sign the
    // samples count as unsigned.
    if (!sign_depth.empty() && (sign_depth[0] == '+' || sign_depth[0] == '-')) {
        is_signed = sign_depth[0] == '-';
        depth_text = sign_depth.substr(1);
    }
    if (depth_text.empty())
        in >> depth_text;
    const int depth = std::atoi(depth_text.c_str());
    in >> im.width >> im.height;
    const int bytes = depth <= 8 ? 1 : depth <= 16 ? 2 : 4;
    im.samples.resize(static_cast<size_t>(im.width) * static_cast<size_t>(im.height));
    for (auto& s : im.samples) {
        std::uint32_t v = 0;
        for (int b = 0; b < bytes; b++)
            v = v << 8 | static_cast<std::uint8_t>(f.get());
        std::int64_t value = v;
        // Sign extension from the stored width, not from the depth: the one-byte value 0xFF is 255
        // with its top bit set, so 256 is subtracted and the sample becomes -1.
        if (is_signed && (v >> (8 * bytes - 1)))
            value -= std::int64_t(1) << (8 * bytes);
        s = value;
    }
    return im;
}

// The code-stream is handed a pointer to the source, so the two must live and move together. The
// destructor body runs before any member is destroyed, which means destroy() still finds the
// source alive.
struct OpenStream {
    VectorSource source;
    orr_codestream cs;
    explicit OpenStream(Bytes data)
        : source(std::move(data))
    {
        cs.create(&source);
    }
    ~OpenStream() { cs.destroy(); }
};

// Decodes component 0 of tile 0 at `discard` levels below full resolution
// over `region` (canvas coordinates, or the whole image when null), as
// image samples: level shift undone, irreversible values rounded and
// clipped to the component's range.
// `appearance` holds transpose, vertical flip and horizontal flip as bits 0-2.
Image decodeOurs(const Bytes& stream, int discard, const orr_dims* region, bool use_shorts, int appearance = 0)
{
    OpenStream st(stream);
    st.cs.change_appearance(appearance & 1, appearance & 2, appearance & 4);
    st.cs.apply_input_restrictions(0, 0, discard, 0, region, 0);
    // Depth and signedness belong to the component and set the level shift and clipping range used
    // below. They don't change with the number of discarded levels.
    const int depth = st.cs.get_bit_depth(0);
    const bool is_signed = st.cs.get_signed(0);
    orr_dims tiles;
    st.cs.get_valid_tiles(tiles);
    orr_tile tile = st.cs.open_tile(tiles.pos);
    orr_resolution res = tile.access_component(0).access_resolution();
    const bool rev = res.get_reversible();
    orr_dims dims;
    res.get_dims(dims);
    Image im;
    im.x0 = dims.pos.x;
    im.y0 = dims.pos.y;
    im.width = dims.size.x;
    im.height = dims.size.y;
    // One pool serves both the decoding stage and the output line. Both are set up against it
    // before finalize(), and only then come line.create() and stage.start(), so anything new that
    // draws on the pool belongs before finalize() too.
    orr_sample_pool pool;
    orr_pull_ifc stage;
    // Resolution level 0 consists of a single low-pass subband with nothing to synthesise, so its
    // decoder is pulled directly. The lossless test gets here whenever it discards all of a
    // stream's levels.
    if (res.get_res_level() > 0)
        stage = orr_synthesis::create(res, &pool, use_shorts, 1.0f);
    else
        stage = orr_decoder(res.access_subband(0), &pool, use_shorts, 1.0f);
    orr_sample_line line;
    // The line is one sample wider than the image. The loop below reads only the first dims.size.x
    // samples of it.
    line.pre_create(&pool, dims.size.x + 1, rev, use_shorts);
    pool.finalize();
    line.create();
    stage.start(nullptr);
    // For 8 bits, unsigned samples run from 0 to 255 with a shift of 128, and signed ones from
    // -128 to 127 with no shift.
    const std::int64_t lo = is_signed ? -(std::int64_t(1) << (depth - 1)) : 0;
    const std::int64_t hi = is_signed ? (std::int64_t(1) << (depth - 1)) - 1 : (std::int64_t(1) << depth) - 1;
    const std::int64_t shift = is_signed ? 0 : std::int64_t(1) << (depth - 1);
    for (int y = 0; y < dims.size.y; y++) {
        stage.pull(line);
        for (int x = 0; x < dims.size.x; x++) {
            std::int64_t v;
            if (rev)
                v = use_shorts ? line.get_buf16()[x] : line.get_buf32()[x];
            else {
                // Irreversible samples are fractions of the nominal range, and 16-bit lines hold
                // them with 13 fraction bits. At depth 8 a stored 2048 is 2048 / 8192 = 0.25,
                // which scales to 64 and becomes 192 once the unsigned shift of 128 is added.
                const double f = use_shorts ? line.get_buf16()[x] / 8192.0 : line.get_fbuf()[x];
                v = static_cast<std::int64_t>(std::lround(std::ldexp(f, depth)));
            }
            v += shift;
            // Clipping has to follow the shift, since the limits are those of final image samples.
            // Appending in pull order gives the row-by-row layout that Image::at() expects.
            im.samples.push_back(std::clamp(v, lo, hi));
        }
    }
    stage.destroy();
    tile.close();
    return im;
}

Image decodeOpj(const TempDir& dir, const Bytes& stream, int reduce, const std::string& area)
{
    // opj_decompress names PGX outputs by component: opj_0.pgx.
    const std::string in = dir.path() + "/ours.j2c", out = dir.path() + "/opj.pgx",
                      written = dir.path() + "/opj_0.pgx";
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // out before the command reads it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
        static_cast<std::streamsize>(stream.size()));
    // The output name is the same for every call in a directory. Without this removal, a run that
    // writes nothing would leave the previous case's image to be read as its result.
    std::remove(written.c_str());
    std::string cmd = "opj_decompress -quiet -i '" + in + "' -o '" + out + "' -r " + std::to_string(reduce);
    if (!area.empty())
        cmd += " -d " + area;
    // This can't be an ASSERT, which needs a function returning void. After a failed command the
    // code goes on to readPgx.
    EXPECT_EQ(codec_test::run(cmd + " > /dev/null 2>&1"), 0) << cmd;
    return readPgx(written);
}

// Largest difference, or -1 when the sizes differ.
std::int64_t maxDifference(const Image& a, const Image& b)
{
    // Equal sizes are also what keeps the indexing below in range. Origins are not compared, since
    // images read from PGX have none.
    if (a.width != b.width || a.height != b.height)
        return -1;
    std::int64_t worst = 0;
    for (size_t i = 0; i < a.samples.size(); i++)
        worst = std::max<std::int64_t>(worst, std::llabs(a.samples[i] - b.samples[i]));
    return worst;
}

// Both images must have the same size, which the caller checks first through maxDifference. A mean
// squared error of 1 at 8 bits gives 10 * log10(255 * 255), about 48 dB.
double psnr(const Image& a, const Image& b, int depth)
{
    double se = 0;
    for (size_t i = 0; i < a.samples.size(); i++) {
        const double d = static_cast<double>(a.samples[i] - b.samples[i]);
        se += d * d;
    }
    // Identical images would divide by zero; 200 dB stands in for infinity and exceeds every limit
    // used here.
    if (se == 0)
        return 200.0;
    const double peak = std::ldexp(1.0, depth) - 1;
    return 10 * std::log10(peak * peak * static_cast<double>(a.samples.size()) / se);
}

// Origins come from opj_compress -d, which writes its first value as both the
// horizontal and the vertical origin (and moves only the bottom edge by the
// second); both decoders read the same header, so this only shapes the cases.
struct LosslessCase {
    const char* name;
    int width, height, bits;
    bool is_signed;
    std::string options; // for opj_compress
    // Number of decomposition levels, one less than the resolution count given with -n: "-n 3"
    // makes 2. It is also the largest reduction the test asks for.
    int levels;
};

std::string sizeOf(const Image& im)
{
    return std::to_string(im.width) + "x" + std::to_string(im.height);
}

} // namespace

TEST(CodecSynthesisDecode, LosslessMatchesOpenJpegAtEveryResolution)
{
    TempDir dir;
    const LosslessCase cases[] = {
        { "8-bit, 2 levels", 64, 48, 8, false, "-n 3", 2 },
        { "odd size at an odd origin, small blocks", 77, 53, 8, false, "-n 4 -b 4,4 -d 3,5", 3 },
        { "12-bit", 45, 38, 12, false, "-n 4 -b 8,8 -d 1,2", 3 },
        { "16-bit", 40, 33, 16, false, "-n 3 -d 2,1", 2 },
        { "one sample", 1, 1, 8, false, "-n 1", 0 },
        { "two rows at an odd origin", 37, 2, 8, false, "-n 2 -d 1,1", 1 },
        { "two columns at an odd origin", 2, 29, 8, false, "-n 2 -d 1,1", 1 },
        { "eight levels", 260, 200, 8, false, "-n 8 -d 7,3", 7 },
        { "rectangular blocks", 150, 70, 8, false, "-n 5 -b 128,8", 4 },
    };
    for (const LosslessCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = dir.path() + "/src.pgx";
        codec_test::writePgx(src, c.width, c.height, c.bits, c.is_signed);
        const Bytes stream = codec_test::opjCompress(dir, src, c.options);
        ASSERT_FALSE(stream.empty());
        // The upper bound is inclusive, so the last pass decodes the lowest resolution alone. A
        // stream with no levels still gets one pass, at r = 0.
        for (int r = 0; r <= c.levels; r++) {
            SCOPED_TRACE("-r " + std::to_string(r));
            const Image theirs = decodeOpj(dir, stream, r, "");
            for (bool shorts : { false, true }) {
                // 16-bit samples already fill a 16-bit line after the level shift, leaving no
                // headroom for the growth of wavelet coefficients, so that case runs on 32-bit
                // lines only.
                if (shorts && c.bits > 12)
                    continue;
                Image ours;
                // Capturing the error as text makes a decoder failure show up as a message under
                // the current trace instead of an escaping exception.
                const std::string err = codec_test::errorText([&] { ours = decodeOurs(stream, r, nullptr, shorts); });
                ASSERT_EQ(err, "<no error>");
                EXPECT_EQ(maxDifference(ours, theirs), 0)
                    << (shorts ? "16-bit lines " : "32-bit lines ") << sizeOf(ours) << " vs " << sizeOf(theirs);
            }
        }
    }
}

TEST(CodecSynthesisDecode, LosslessRegionsMatchOpenJpegAndTheFullDecode)
{
    TempDir dir;
    const std::string src = dir.path() + "/src.pgx";
    codec_test::writePgx(src, 131, 97, 8, false);
    const Bytes stream = codec_test::opjCompress(dir, src, "-n 5 -d 3,3 -b 16,16");
    ASSERT_FALSE(stream.empty());
    struct Region {
        int x0, y0, x1, y1, reduce;
    };
    // Canvas coordinates; the image spans (3,3) to (134,100).
    const Region regions[] = { { 20, 17, 61, 40, 0 }, { 3, 3, 4, 4, 0 }, { 100, 80, 134, 100, 0 },
        { 57, 31, 58, 90, 0 }, { 11, 9, 120, 14, 1 }, { 40, 40, 97, 73, 2 }, { 5, 60, 134, 69, 3 } };
    for (const Region& g : regions) {
        const std::string area = std::to_string(g.x0) + "," + std::to_string(g.y0) + "," + std::to_string(g.x1) + ","
            + std::to_string(g.y1);
        SCOPED_TRACE(area + " -r " + std::to_string(g.reduce));
        // orr_coords takes the vertical value first, whereas opj_decompress wants x0,y0,x1,y1 with
        // exclusive ends. The area 20,17,61,40 becomes position (17, 20) and size (23, 41).
        const orr_dims region(orr_coords(g.y0, g.x0), orr_coords(g.y1 - g.y0, g.x1 - g.x0));
        Image ours, whole;
        ASSERT_EQ(codec_test::errorText([&] {
            // The region uses 16-bit lines and the whole image 32-bit ones, so the crop check
            // below also shows that both sample formats agree.
            ours = decodeOurs(stream, g.reduce, &region, true);
            whole = decodeOurs(stream, g.reduce, nullptr, false);
        }),
            "<no error>");
        const Image theirs = decodeOpj(dir, stream, g.reduce, area);
        EXPECT_EQ(maxDifference(ours, theirs), 0) << sizeOf(ours) << " vs " << sizeOf(theirs);
        // Both origins are at the reduced resolution, so their difference locates the crop inside
        // the full decode. Without reduction, a region starting at (20,17) in an image starting at
        // (3,3) begins at column 17, row 14.
        for (int y = 0; y < ours.height; y++)
            for (int x = 0; x < ours.width; x++)
                ASSERT_EQ(ours.at(x, y), whole.at(ours.x0 - whole.x0 + x, ours.y0 - whole.y0 + y))
                    << "crop differs at " << x << "," << y;
    }
}

TEST(CodecSynthesisDecode, IrreversibleWithinTightPsnrOfOpenJpeg)
{
    TempDir dir;
    struct Case {
        const char* name;
        int width, height, bits;
        std::string options;
        int reduce;
        bool shorts;
        // Lower limit in dB. At 8 bits, 55 dB allows a mean squared error of about 0.2, or roughly
        // one sample in five off by one. The 16-bit lines get looser limits than 32-bit ones at
        // the same depth, because their fixed-point samples carry coarser rounding.
        double min_psnr;
    };
    const Case cases[] = {
        { "8-bit, 32-bit lines", 96, 80, 8, "-I -r 20 -n 4", 0, false, 70 },
        { "8-bit, 16-bit lines", 96, 80, 8, "-I -r 20 -n 4", 0, true, 55 },
        { "odd origin, reduced", 83, 71, 8, "-I -r 20 -n 5 -d 3,1", 2, true, 55 },
        { "12-bit, 32-bit lines", 70, 61, 12, "-I -r 10 -n 4 -d 1,1", 0, false, 80 },
        { "12-bit, 16-bit lines", 70, 61, 12, "-I -r 10 -n 4 -d 1,1", 1, true, 65 },
        { "16-bit, 32-bit lines", 64, 50, 16, "-I -r 10 -n 3", 0, false, 60 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = dir.path() + "/src.pgx";
        codec_test::writePgx(src, c.width, c.height, c.bits, false);
        const Bytes stream = codec_test::opjCompress(dir, src, c.options);
        ASSERT_FALSE(stream.empty());
        Image ours;
        ASSERT_EQ(codec_test::errorText([&] { ours = decodeOurs(stream, c.reduce, nullptr, c.shorts); }), "<no error>");
        const Image theirs = decodeOpj(dir, stream, c.reduce, "");
        // This must come before the other checks: psnr() needs equal sizes, and a result of -1
        // would satisfy the upper limit of 2 below.
        ASSERT_GE(maxDifference(ours, theirs), 0) << sizeOf(ours) << " vs " << sizeOf(theirs);
        EXPECT_GE(psnr(ours, theirs, c.bits), c.min_psnr);
        // PSNR averages over the image and can hide a lone bad sample: one error of 20 among 96 x
        // 80 samples still gives about 61 dB. The maximum catches it.
        if (c.bits == 8) {
            EXPECT_LE(maxDifference(ours, theirs), 2);
        }
    }
}

TEST(CodecSynthesisDecode, TransposedAndFlippedViewsAreTheImageTransposedAndFlipped)
{
    // A transposed reversible node lifts vertically first, so that the
    // rounding happens in the code-stream's own order: the views must be
    // exact rearrangements of the plain decode.
    TempDir dir;
    const std::string src = dir.path() + "/src.pgx";
    codec_test::writePgx(src, 45, 38, 8, false);
    // The string is both the option prefix and the switch: an empty one selects the reversible 5/3
    // path with exact comparison, "-I " the irreversible 9/7 path with a tolerance.
    for (const char* kernel : { "", "-I " }) {
        SCOPED_TRACE(*kernel ? "9/7" : "5/3");
        const Bytes stream = codec_test::opjCompress(dir, src, std::string(kernel) + "-n 4 -d 1,1 -b 8,8");
        ASSERT_FALSE(stream.empty());
        for (int discard : { 0, 1 })
            for (bool shorts : { false, true }) {
                Image plain;
                ASSERT_EQ(codec_test::errorText([&] { plain = decodeOurs(stream, discard, nullptr, shorts); }),
                    "<no error>");
                // Runs through every combination of the three bits except 0, which is the plain
                // decode itself.
                for (int appearance = 1; appearance < 8; appearance++) {
                    SCOPED_TRACE("appearance " + std::to_string(appearance) + " discard " + std::to_string(discard)
                        + (shorts ? " 16-bit" : " 32-bit"));
                    Image view;
                    ASSERT_EQ(codec_test::errorText(
                                  [&] { view = decodeOurs(stream, discard, nullptr, shorts, appearance); }),
                        "<no error>");
                    const bool transpose = appearance & 1;
                    ASSERT_EQ(view.width, transpose ? plain.height : plain.width);
                    ASSERT_EQ(view.height, transpose ? plain.width : plain.height);
                    std::int64_t worst = 0;
                    for (int y = 0; y < view.height; y++)
                        for (int x = 0; x < view.width; x++) {
                            // Undo the flips in the view's geometry, then the transposition.
                            int vx = (appearance & 4) ? view.width - 1 - x : x;
                            int vy = (appearance & 2) ? view.height - 1 - y : y;
                            // With transposition the view's row index selects the plain column.
                            // For appearance 5 on the 45 x 38 image, the view is 38 x 45; its
                            // sample (0,0) has vx = 37 and vy = 0, so it must equal plain.at(0,
                            // 37), the bottom left corner.
                            const std::int64_t want = transpose ? plain.at(vy, vx) : plain.at(vx, vy);
                            worst = std::max<std::int64_t>(worst, std::llabs(view.at(x, y) - want));
                        }
                    // Swapping the order of vertical and horizontal filtering changes the rounding
                    // of inexact 9/7 arithmetic, so samples may differ by one there. The 5/3 views
                    // must match exactly.
                    EXPECT_LE(worst, *kernel ? 1 : 0);
                }
            }
    }
}
