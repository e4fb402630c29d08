// The subband decoder on OpenJPEG's code-streams without wavelet levels:
// each component's LL band is then the component itself, so the decoded
// lines (plus the level shift) must be opj_decompress's pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/subband/ord_decoder.h"
#include "orr/subband/orr_decoder.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

namespace {

using codec_test::TempDir;
using codestream_test::Bytes;
using codestream_test::VectorSource;

// One component's pixels, stored row by row. A default-constructed Plane with no samples is how
// readPgx reports failure, and expectExact refuses such a reference before it indexes into it. lo
// and hi are set by decodeBands; in a plane read from a PGX file they stay 0 and must not be used
// for clipping.
struct Plane {
    int width = 0;
    int height = 0;
    std::vector<double> samples; // pixel values, level shift added back
    double lo = 0, hi = 0;       // the range opj_decompress clips its output to
    double at(int y, int x) const { return samples[std::size_t(y) * width + x]; }
};

// A PGX image as opj_decompress writes it.
Plane readPgx(const std::string& path)
{
    Plane p;
    std::ifstream in(path, std::ios::binary);
    std::string header;
    std::getline(in, header);
    std::string cleaned;
    // Signs become blanks so that the stream extraction below reads "+ 8" and "+8" alike as a
    // depth of 8. A lone "+" would make the integer extraction fail. The sign itself is looked up
    // in the untouched header, since the cleaned copy has lost it.
    for (char c : header)
        cleaned += (c == '+' || c == '-') ? ' ' : c;
    const bool is_signed = header.find('-') != std::string::npos;
    std::istringstream fields(cleaned);
    std::string pg, ml;
    int bits = 0;
    fields >> pg >> ml >> bits >> p.width >> p.height;
    // A file that could not be opened fails the getline and is caught through the stream state. A
    // malformed header leaves a field at 0 and is caught by the range checks, before the sizes are
    // used to allocate.
    if (!in || bits <= 0 || p.width <= 0 || p.height <= 0)
        return {};
    p.samples.resize(std::size_t(p.width) * p.height);
    for (double& v : p.samples) {
        int s = in.get();
        // Samples deeper than 8 bits take two bytes, high byte first. At the end of the file get()
        // returns a negative value and sets the stream's fail state, which the return statement
        // checks.
        if (bits > 8)
            s = s << 8 | in.get();
        // The sign is extended from the width of the stored word, not from the bit depth. A 12-bit
        // sample of -10 is stored as 0xFFF6 = 65526, which is at least 32768, so 65536 is taken
        // off and -10 results.
        if (is_signed && s >= (1 << ((bits > 8 ? 16 : 8) - 1)))
            s -= 1 << (bits > 8 ? 16 : 8);
        v = s;
    }
    return in ? p : Plane{};
}

// opj_decompress's components of a code-stream.
std::vector<Plane> opjDecode(const TempDir& dir, const Bytes& stream, int components, const std::string& options = "")
{
    const std::string in = dir.path() + "/ref.j2c";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the command below reads it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    // Tests call this repeatedly with the same directory. Removing the earlier output makes a
    // failed run show up as empty planes rather than as the previous run's pixels.
    for (int c = 0; c < components; c++)
        std::remove((dir.path() + "/ref_" + std::to_string(c) + ".pgx").c_str());
    EXPECT_EQ(codec_test::run("opj_decompress -i '" + in + "' -o '" + dir.path() + "/ref.pgx' " + options), 0);
    std::vector<Plane> planes;
    for (int c = 0; c < components; c++)
        planes.push_back(readPgx(dir.path() + "/ref_" + std::to_string(c) + ".pgx"));
    return planes;
}

// What decodeBands varies. The defaults give a plain 32-bit decode of the whole image. region is
// borrowed, so the dimensions it points to must outlive the call. pull_offset shifts the samples
// to the right within the line; right_extension asks for extra room after them.
struct Options {
    bool shorts = false;
    bool transpose = false, vflip = false, hflip = false;
    const orr_dims* region = nullptr; // on the canvas
    int max_layers = 0;               // 0: all
    bool ring_line = false;
    int pull_offset = 0;
    std::uint8_t right_extension = 0;
};

// Results of one decodeBands call. exchanges and allocated_after_configuration accumulate over the
// components, while image_origin is overwritten by each one and so ends up as that of the last.
struct Decoded {
    std::vector<Plane> planes;
    orr_coords image_origin; // apparent position of the decoded region
    int exchanges = 0;       // pulls that handed over storage instead of copying
    int roi_shift = 0;       // K' - K of component 0
    bool allocated_after_configuration = false;
};

// Decodes the LL band of every component of a one-tile stream through
// orr_decoder.
Decoded decodeBands(const Bytes& stream, const Options& o)
{
    Decoded out;
    VectorSource source(stream);
    orr_codestream cs;
    cs.create(&source);
    // The view and the restrictions are set before the tiles are queried and opened, so the band
    // dimensions read below are already those of the transposed, flipped or cropped image.
    if (o.transpose || o.vflip || o.hflip)
        cs.change_appearance(o.transpose, o.vflip, o.hflip);
    // Either field alone triggers the call: a region without a layer limit passes 0, which keeps
    // all layers, and a layer limit without a region passes a null pointer.
    if (o.region || o.max_layers)
        cs.apply_input_restrictions(0, 0, 0, o.max_layers, o.region);
    orr_dims tiles;
    cs.get_valid_tiles(tiles);
    EXPECT_EQ(tiles.size, orr_coords(1, 1));
    orr_tile tile = cs.open_tile(tiles.pos);
    for (int c = 0; c < tile.get_num_components(); c++) {
        orr_tile_component tc = tile.access_component(c);
        const int bits = cs.get_bit_depth(c);
        const bool reversible = tc.get_reversible();
        // Unsigned components are coded around zero, so half the range is added back: 128 for 8
        // bits. Signed components need no shift.
        const double shift = cs.get_signed(c) ? 0 : double(1 << (bits - 1));
        orr_subband band = tc.access_resolution().access_subband(0);
        orr_dims dims;
        band.get_dims(dims);
        out.image_origin = dims.pos;
        if (c == 0)
            out.roi_shift = band.get_magnitude_bits_with_roi() - band.get_magnitude_bits();

        // The order matters: the decoder's constructor and pre_create state their needs to the
        // pool, finalize ends that phase, and only then do create and start take up their storage.
        // A user added to the pool must be set up before finalize too.
        orr_sample_pool pool;
        pool.reset();
        orr_decoder decoder(band, &pool, o.shorts, 1.0f, o.pull_offset);
        orr_sample_line line;
        // The line is widened by the offset because the decoder writes from index pull_offset
        // onwards. A band 40 samples wide with offset 3 needs 43 places, and its pixels lie at
        // indices 3 to 42.
        line.pre_create(&pool, dims.size.x + o.pull_offset, reversible, o.shorts, 0, o.right_extension);
        if (o.ring_line)
            line.mark_ring_line();
        pool.finalize();
        line.create();
        // Taken after finalize and before start, so that the comparison after the last row exposes
        // an allocation made by start or by a pull.
        const std::uint64_t allocations = pool.get_block_allocations();
        const std::uint8_t* const pool_start = pool.get_base();
        const std::uint8_t* const pool_end = pool_start + pool.get_bytes_reserved();
        EXPECT_TRUE(decoder.start(nullptr));

        Plane p;
        p.width = dims.size.x;
        p.height = dims.size.y;
        // The nominal range follows from shift and depth: unsigned 8-bit gives 128 - 128 = 0 to
        // 255, signed 12-bit gives 0 - 2048 = -2048 to 2047.
        p.lo = shift - double(1 << (bits - 1));
        p.hi = p.lo + double((1 << bits) - 1);
        for (int y = 0; y < p.height; y++) {
            // A pull may replace the line's storage, so a buffer pointer must not be kept from one
            // row to the next. A changed address is what counts as an exchange here.
            void* before = line.get_samples();
            decoder.pull(line);
            if (line.get_samples() != before)
                out.exchanges++;
            // Whatever storage the line holds lies in the pool.
            const auto* s = static_cast<const std::uint8_t*>(line.get_samples());
            EXPECT_TRUE(s >= pool_start && s < pool_end);
            for (int x = 0; x < p.width; x++) {
                const int i = x + o.pull_offset;
                double v;
                // Reversible samples are plain integers. Irreversible ones are fractions of the
                // nominal range: floats, or 16-bit fixed point where 8192 stands for 1.0. In an
                // 8-bit image a fixed-point 2048 is 0.25, hence 64, and the level shift makes it
                // 192.
                if (o.shorts)
                    v = reversible ? line.get_buf16()[i] : line.get_buf16()[i] / 8192.0 * (1 << bits);
                else
                    v = reversible ? line.get_buf32()[i] : line.get_fbuf()[i] * double(1 << bits);
                p.samples.push_back(v + shift);
            }
        }
        out.allocated_after_configuration |= pool.get_block_allocations() != allocations;
        out.planes.push_back(std::move(p));
        decoder.destroy();
    }
    // The decoders are destroyed inside the loop, before their tile is closed, and the tile is
    // closed before the code-stream goes.
    tile.close();
    cs.destroy();
    return out;
}

// The reference pixel at apparent position (y, x) of a view of `ref`.
double viewed(const Plane& ref, const Options& o, int y, int x)
{
    // The swap comes first because the flips below use the reference's own height and width. With
    // a reference 75 wide and 52 high and all three set, view position (10, 2) becomes (2, 10) and
    // then (49, 64). Flipping first would measure a row of up to 74 against a height of 52.
    if (o.transpose)
        std::swap(y, x);
    if (o.vflip)
        y = ref.height - 1 - y;
    if (o.hflip)
        x = ref.width - 1 - x;
    return ref.at(y, x);
}

// Compares decoded planes with the reference pixel by pixel, through the view in `o`. The equality
// is exact, so it suits reversible streams only, whose samples are integers that a double holds
// without rounding. A failed ASSERT leaves this helper but not the calling test.
void expectExact(const Decoded& got, const std::vector<Plane>& ref, const Options& o, const std::string& what)
{
    ASSERT_EQ(got.planes.size(), ref.size()) << what;
    for (std::size_t c = 0; c < ref.size(); c++) {
        const Plane& p = got.planes[c];
        ASSERT_FALSE(ref[c].samples.empty()) << what;
        ASSERT_EQ(p.samples.size(), std::size_t(p.width) * p.height) << what;
        int mismatches = 0;
        for (int y = 0; y < p.height; y++)
            for (int x = 0; x < p.width; x++) {
                // Without a region the apparent origin is 0 after the views'
                // own mapping; with one it is the region's apparent position.
                const int ry = y + (o.region ? got.image_origin.y : 0);
                const int rx = x + (o.region ? got.image_origin.x : 0);
                // Only the decoded value is clipped, since the reference was already clipped when
                // it was written. The counter in the condition below advances on mismatches alone
                // and limits the detailed messages to three per component; the total is reported
                // after the loops.
                const double v = std::min(std::max(p.at(y, x), p.lo), p.hi);
                if (v != viewed(ref[c], o, ry, rx) && mismatches++ < 3)
                    ADD_FAILURE() << what << " component " << c << " at (" << y << "," << x << "): " << p.at(y, x)
                                  << " vs " << viewed(ref[c], o, ry, rx);
            }
        EXPECT_EQ(mismatches, 0) << what << " component " << c;
    }
    EXPECT_FALSE(got.allocated_after_configuration) << what;
}

// One input image and the opj_compress options to code it with. Signed cases must have a single
// component, because compress writes their raw format with a component count of 1.
struct StreamCase {
    const char* what;
    int width, height, components, bits;
    bool is_signed;
    std::string options;
};

// Makes a synthetic image and codes it with one resolution (-n 1), so no wavelet levels, and
// without a component transform (-mct 0), so that each component can be compared on its own. A
// 40x33 signed 12-bit case gets "-F 40,33,1,12,s " in front; the trailing blank separates it from
// the next option.
Bytes compress(const TempDir& dir, const StreamCase& c)
{
    std::string input, format;
    if (c.is_signed) {
        // OpenJPEG cannot compress noisy signed PGX input without levels
        // (its output buffer estimate falls short); raw input serves.
        input = dir.path() + "/in.raw";
        codec_test::writeRaw(input, c.width, c.height, c.bits, { { 1, 1 } });
        format = "-F " + std::to_string(c.width) + "," + std::to_string(c.height) + ",1," + std::to_string(c.bits)
            + ",s ";
    }
    else {
        input = dir.path() + (c.components == 1 ? "/in.pgm" : "/in.ppm");
        codec_test::writePnm(input, c.width, c.height, c.components, c.bits);
    }
    return codec_test::opjCompress(dir, input, format + "-n 1 -mct 0 " + c.options);
}

TEST(SubbandDecoderStreams, LosslessEqualsOpenJpeg)
{
    // Most sizes are no multiple of the block size, so partial blocks occur at the edges: 301
    // columns in blocks of 128 leave a last block of 45. With the origin at (5,3) the first 16x16
    // block is cut to 11 columns and 13 rows instead.
    const StreamCase cases[] = {
        { "grey 8-bit 64x64 blocks", 97, 70, 1, 8, false, "" },
        { "grey 8-bit 4x4 blocks", 37, 23, 1, 8, false, "-b 4,4" },
        { "grey 8-bit 128x8 blocks", 301, 19, 1, 8, false, "-b 128,8" },
        { "RGB 8-bit 16x16 blocks", 53, 41, 3, 8, false, "-b 16,16" },
        { "RGB 16-bit", 45, 38, 3, 16, false, "-b 32,32" },
        { "grey 16-bit 8x8 blocks", 29, 31, 1, 16, false, "-b 8,8" },
        { "signed 12-bit", 40, 33, 1, 12, true, "-b 16,16" },
        { "1x1", 1, 1, 1, 8, false, "" },
        { "1x50", 1, 50, 1, 8, false, "-b 4,4" },
        { "50x1", 50, 1, 1, 8, false, "-b 4,4" },
        { "image origin", 70, 45, 1, 8, false, "-b 16,16 -d 5,3" },
        { "mode switches", 60, 40, 1, 8, false, "-b 16,16 -M 63" },
    };
    for (const StreamCase& c : cases) {
        TempDir dir;
        const Bytes stream = compress(dir, c);
        ASSERT_FALSE(stream.empty()) << c.what;
        const std::vector<Plane> ref = opjDecode(dir, stream, c.components);
        for (bool shorts : { false, true }) {
            if (shorts && c.bits > 15)
                continue;
            Options o;
            o.shorts = shorts;
            expectExact(decodeBands(stream, o), ref, o, std::string(c.what) + (shorts ? " 16-bit" : " 32-bit"));
        }
    }
}

TEST(SubbandDecoderStreams, TruncatedLayersLeaveBlocksWithoutPasses)
{
    // The first of three layers is so small that most code-blocks have no
    // passes in it: their places must come out as zeros (mid-grey), as
    // opj_decompress -l 1 gives. Truncated reconstructions may overshoot
    // the sample range, which opj_decompress clips.
    TempDir dir;
    // The rates are compression ratios per layer. The raw image has 96 * 64 = 6144 bytes, so a
    // ratio of 400 leaves about 15 bytes for the first layer, to be shared by 96 blocks of 8x8.
    const StreamCase c = { "layers", 96, 64, 1, 8, false, "-b 8,8 -r 400,20,1" };
    const Bytes stream = compress(dir, c);
    ASSERT_FALSE(stream.empty());
    for (int layers : { 1, 2 }) {
        const std::vector<Plane> ref = opjDecode(dir, stream, 1, "-l " + std::to_string(layers));
        int grey = 0;
        for (double v : ref[0].samples)
            grey += v == 128;
        // Makes sure the case tests what it is meant to: more than half of the reference must be
        // mid-grey, the value a zero coefficient has after the shift of 128.
        if (layers == 1) {
            EXPECT_GT(grey, int(ref[0].samples.size() / 2));
        }
        for (bool shorts : { false, true }) {
            Options o;
            o.shorts = shorts;
            o.max_layers = layers;
            expectExact(decodeBands(stream, o), ref, o, "layers " + std::to_string(layers));
        }
    }
}

TEST(SubbandDecoderStreams, RegionOfInterestUpShift)
{
    // OpenJPEG shifts a whole component up: every non-zero sample is
    // foreground, decoded with K' bit-planes and dequantised with K (the
    // background case is a unit test).
    TempDir dir;
    const StreamCase c = { "ROI", 61, 47, 3, 8, false, "-b 16,16 -ROI c=0,U=5" };
    const Bytes stream = compress(dir, c);
    ASSERT_FALSE(stream.empty());
    const std::vector<Plane> ref = opjDecode(dir, stream, 3);
    for (bool shorts : { false, true }) {
        Options o;
        o.shorts = shorts;
        const Decoded got = decodeBands(stream, o);
        // Only component 0 is shifted up, and roi_shift is taken from that component. The other
        // two are decoded without a shift and compared all the same.
        EXPECT_EQ(got.roi_shift, 5);
        expectExact(got, ref, o, shorts ? "ROI 16-bit" : "ROI 32-bit");
    }
}

TEST(SubbandDecoderStreams, FlipsTranspositionAndRegions)
{
    TempDir dir;
    const StreamCase c = { "views", 75, 52, 1, 8, false, "-b 16,8" };
    const Bytes stream = compress(dir, c);
    ASSERT_FALSE(stream.empty());
    const std::vector<Plane> ref = opjDecode(dir, stream, 1);
    // Regions on the real canvas; they start inside blocks, so first blocks
    // are partial and alignment offsets not 0.
    const orr_dims inside({ 5, 9 }, { 30, 41 });
    // Coordinates are given row first. This region covers rows 17 to 20 and columns 3 to 8, which
    // lie within a single block 16 wide and 8 high; the other one spans several blocks both ways.
    const orr_dims one_block({ 17, 3 }, { 4, 6 });
    struct View {
        const char* what;
        bool transpose, vflip, hflip;
        const orr_dims* region;
    };
    const View views[] = {
        { "vertical flip", false, true, false, nullptr },
        { "horizontal flip", false, false, true, nullptr },
        { "transposed", true, false, false, nullptr },
        { "transposed and flipped", true, true, true, nullptr },
        { "region", false, false, false, &inside },
        { "region in one block column", false, false, false, &one_block },
        { "region, transposed and flipped", true, true, true, &inside },
    };
    for (const View& v : views) {
        for (bool shorts : { false, true }) {
            Options o;
            o.shorts = shorts;
            o.transpose = v.transpose;
            o.vflip = v.vflip;
            o.hflip = v.hflip;
            o.region = v.region;
            Decoded got = decodeBands(stream, o);
            if (v.region) {
                // The apparent origin of a flipped view is negative: map it
                // back to a position in the view of the whole image.
                const int view_h = v.transpose ? ref[0].width : ref[0].height;
                const int view_w = v.transpose ? ref[0].height : ref[0].width;
                // For the flipped and transposed region, columns 9 to 49 become view rows -49 to
                // -9. Adding 75 - 1 turns the origin -49 into 25, which viewed() maps back to
                // column 75 - 1 - 25 = 49, the region's last.
                if (v.vflip)
                    got.image_origin.y += view_h - 1;
                if (v.hflip)
                    got.image_origin.x += view_w - 1;
                // The region is on the real canvas.
                EXPECT_EQ(got.planes[0].width, v.transpose ? v.region->size.y : v.region->size.x) << v.what;
                EXPECT_EQ(got.planes[0].height, v.transpose ? v.region->size.x : v.region->size.y) << v.what;
            }
            expectExact(got, ref, o, std::string(v.what) + (shorts ? " 16-bit" : " 32-bit"));
        }
    }
}

TEST(SubbandDecoderStreams, LinesAreExchangedOnlyWhenTheyFit)
{
    TempDir dir;
    // One block across: no alignment offset, so a fitting line can take the
    // decoder's storage.
    const StreamCase c = { "exchange", 40, 30, 1, 8, false, "-b 64,16" };
    const Bytes stream = compress(dir, c);
    ASSERT_FALSE(stream.empty());
    const std::vector<Plane> ref = opjDecode(dir, stream, 1);
    struct Case {
        const char* what;
        bool ring;
        int offset;
        std::uint8_t right_extension;
        bool exchanged;
    };
    // The first case meets all the conditions for an exchange and each of the others breaks
    // exactly one: the ring mark, the zero offset or the missing extension. The pixels must be
    // right whether the row was exchanged or copied.
    const Case cases[] = {
        { "ring line of the band's width", true, 0, 0, true },
        { "line that may not exchange", false, 0, 0, false },
        { "ring line with a column offset", true, 3, 0, false },
        { "ring line with a right extension", true, 0, 8, false },
    };
    for (const Case& k : cases) {
        for (bool shorts : { false, true }) {
            Options o;
            o.shorts = shorts;
            o.ring_line = k.ring;
            o.pull_offset = k.offset;
            o.right_extension = k.right_extension;
            const Decoded got = decodeBands(stream, o);
            EXPECT_EQ(got.exchanges > 0, k.exchanged) << k.what;
            expectExact(got, ref, o, k.what);
        }
    }
}

TEST(SubbandDecoderStreams, IrreversibleWithinTightPsnr)
{
    const StreamCase cases[] = {
        { "lossy grey 8-bit", 83, 61, 1, 8, false, "-I -b 16,16" },
        { "lossy RGB 8-bit", 50, 37, 3, 8, false, "-I -b 32,8 -r 4" },
        { "lossy grey 16-bit", 47, 35, 1, 16, false, "-I -b 16,16" },
    };
    for (const StreamCase& c : cases) {
        TempDir dir;
        const Bytes stream = compress(dir, c);
        ASSERT_FALSE(stream.empty()) << c.what;
        const std::vector<Plane> ref = opjDecode(dir, stream, c.components);
        for (bool shorts : { false, true }) {
            if (shorts && c.bits > 8)
                continue; // 13 fraction bits cannot hold 16-bit detail
            Options o;
            o.shorts = shorts;
            const Decoded got = decodeBands(stream, o);
            ASSERT_EQ(got.planes.size(), ref.size());
            const double peak = double((1 << c.bits) - 1);
            for (std::size_t k = 0; k < ref.size(); k++) {
                double se = 0, worst = 0;
                for (std::size_t i = 0; i < ref[k].samples.size(); i++) {
                    // Rounding and clipping bring the decoded value to the integer form of the
                    // reference. The lower bound of 0 holds because all the cases here are
                    // unsigned.
                    double v = std::round(got.planes[k].samples[i]);
                    v = std::min(std::max(v, 0.0), peak);
                    const double d = v - ref[k].samples[i];
                    se += d * d;
                    worst = std::max(worst, std::abs(d));
                }
                const double mse = se / double(ref[k].samples.size());
                // The 999 stands in for an infinite ratio when the planes are identical. An empty
                // reference makes mse 0/0, a NaN, which fails the comparison below, so a reference
                // that could not be read does not pass.
                const double psnr = mse == 0 ? 999 : 10 * std::log10(peak * peak / mse);
                // For 8 bits, 50 dB allows a mean squared error of 65025 / 100000, about 0.65, so
                // with errors of at most 1 some 65% of the pixels may be off. For 16 bits the
                // limit of 4 on the worst error is the stricter of the two.
                EXPECT_GE(psnr, c.bits == 8 ? 50.0 : 60.0) << c.what << (shorts ? " 16-bit" : " 32-bit");
                EXPECT_LE(worst, c.bits == 8 ? 1.0 : 4.0) << c.what << (shorts ? " 16-bit" : " 32-bit");
            }
        }
    }
}

TEST(SubbandDecoderStreams, ReservedBlockMatchesLayoutForEveryGeometry)
{
    // Block and region geometries with and without alignment offsets and the
    // extra-sample flag: each decoder's start lays out exactly the block it
    // reserved, or raises the size-mismatch error.
    TempDir dir;
    const StreamCase c = { "layouts", 90, 66, 1, 8, false, "-b 8,32" };
    const Bytes stream = compress(dir, c);
    ASSERT_FALSE(stream.empty());
    for (int x0 : { 0, 3, 13 })
        for (int w : { 1, 9, 40, 77 })
            for (bool shorts : { false, true })
                for (int flags : { 0, 1 }) {
                    // Start columns 3 and 13 lie 3 and 5 samples into a block 8 wide, while 0 is
                    // aligned. The widest region ends at 13 + 77 = 90, exactly the image width, so
                    // none is cropped.
                    const orr_dims region({ 2, x0 }, { 17, w });
                    VectorSource source(stream);
                    orr_codestream cs;
                    cs.create(&source);
                    cs.apply_input_restrictions(0, 0, 0, 0, &region);
                    orr_dims tiles;
                    cs.get_valid_tiles(tiles);
                    orr_tile tile = cs.open_tile(tiles.pos);
                    orr_subband band = tile.access_component(0).access_resolution().access_subband(0);
                    orr_sample_pool pool;
                    pool.reset();
                    pool.reserve(8); // the decoder's block still starts on 64 bytes
                    // The decoder is built, started and destroyed inside the lambda, so an error
                    // from any of these steps comes back as text. The tile and the code-stream are
                    // then still closed below, and the remaining geometries still run.
                    const std::string text = codec_test::errorText([&] {
                        orr_decoder decoder(band, &pool, shorts, 1.0f, 0, nullptr, nullptr, flags);
                        pool.finalize();
                        EXPECT_TRUE(decoder.start(nullptr));
                        decoder.destroy();
                    });
                    EXPECT_EQ(text, "<no error>") << x0 << " " << w << " " << shorts << " " << flags;
                    // The 8 bytes reserved first are padded to 64 by the decoder's alignment, so a
                    // total above 64 shows that the decoder reserved a block of its own.
                    EXPECT_GT(pool.get_bytes_reserved(), 64u);
                    tile.close();
                    cs.destroy();
                }
}

} // namespace
