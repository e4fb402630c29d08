/*
 * Opens code-streams from memory and checks what creation accepts, refuses, warns about and
 * reports, then checks the canvas, tile and component geometry. Creation tests mostly build bare
 * SIZ headers from a SizSpec, while the tests against OpenJPEG compress a real image and compare
 * sizes with the dump or the decoded files. Both kinds go through OpenStream, whose create() must
 * run before the code-stream is queried. Restrictions and appearance changes persist in the
 * code-stream, so a later call in the same test sees the view the previous one left. Coordinates
 * and sizes are written (y, x).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/orr_codestream.h"

using codec_test::errorText;
using codec_test::RecordingSink;
using codec_test::ScopedSinks;
using codec_test::TempDir;
using namespace codestream_test;

namespace {

// A code-stream over bytes, destroyed at the end whatever happened.
struct OpenStream {
    // Declared before cs and so destroyed after it; the code-stream reads from this object through
    // the pointer given to create().
    VectorSource source;
    orr_codestream cs;
    // Does not open the code-stream, so that a test can install sinks or wrap create() in
    // errorText first.
    explicit OpenStream(Bytes data)
        : source(std::move(data))
    {
    }
    // Runs also when create() threw or a failed ASSERT left the test early, because the object
    // itself was already built.
    ~OpenStream() { cs.destroy(); }
    void create() { cs.create(&source); }
};

// Gives the message of the error that create() raises, or "<no error>" when the header opens. The
// stream lives outside the lambda, so it is destroyed after the text has been taken.
std::string createError(const Bytes& data)
{
    OpenStream s(data);
    return errorText([&] { s.create(); });
}

// Height comes before width, and the tile size is set equal to the image size. Tests that want
// several tiles lower tiles_y or tiles_x afterwards.
SizSpec oneComponent(std::uint32_t h, std::uint32_t w)
{
    SizSpec s;
    s.size_y = h;
    s.size_x = w;
    s.tiles_y = h;
    s.tiles_x = w;
    return s;
}

const std::string kCore = "Orrery Core Error:\n";

// An empty input and a SIZ marker at the very start must fail in the same way: the missing SOC is
// reported before anything is said about SIZ.
TEST(CodecCodestreamCreation, RefusesStreamsWithoutSocAndSiz)
{
    EXPECT_EQ(createError({}), kCore + "Code-stream must start with an SOC marker!");
    EXPECT_EQ(createError({ 0xFF, 0x51 }), kCore + "Code-stream must start with an SOC marker!");
    // SOC is present here, but a COD segment stands where SIZ must follow, which reaches the
    // second check.
    Bytes cod_first = { 0xFF, 0x4F };
    appendSegment(cod_first, 0xFF52, { 0, 0, 0, 1, 0, 5, 4, 4, 0, 1 });
    EXPECT_EQ(createError(cod_first),
        kCore + "Code-stream must contain a valid SIZ marker segment, immediately after the SOC marker!");
}

// Values on both sides of each limit, taken from the header fields alone: no tile data follows, so
// even the huge images cost a few bytes.
TEST(CodecCodestreamCreation, LimitsOfComponentsTilesAndFields)
{
    const std::string fields = kCore
        + "One or more 32-bit fields within the SIZ marker segment is greater than or equal to 2^31.  This is legal, "
          "but this version of Orrery expects all codestream dimensions (including tile dimensions) to be positive, "
          "when interpreted as 32-bit signed integers.  If this proves to be a practical limitation, the restriction "
          "may be removed in the future.";
    const std::string tiles = kCore
        + "Maximum number of allowable tiles is 65535 for any JPEG2000 code-stream.  You have managed to exceed "
          "this number!!";
    const std::string comps = kCore
        + "Trying to create a `orr_codestream' object with more than 16384 image components -- this is the maximum "
          "number allowed by the standard.";
    struct Case {
        const char* name;
        SizSpec spec;
        std::string error; // empty: opens; "*": any error
    };
    // The cases share the variable s, and push_back copies it, so changing s afterwards leaves the
    // stored cases as they were.
    std::vector<Case> cases;
    // One row of 65535 tiles, each one sample wide, is exactly the allowed maximum.
    SizSpec s = oneComponent(1, 65535);
    s.tiles_x = 1;
    cases.push_back({ "65535 tiles", s, "" });
    // 256 rows by 256 columns give 65536 tiles. Neither direction is large by itself, so the
    // product has to be checked.
    s = oneComponent(256, 256);
    s.tiles_y = s.tiles_x = 1;
    cases.push_back({ "65536 tiles", s, tiles });
    // Here a single direction exceeds the limit: 65536 columns in one row, since the tile height
    // of 7 is more than the image height of 1.
    s = oneComponent(1, 65536);
    s.tiles_x = 1;
    s.tiles_y = 7;
    cases.push_back({ "65536 tile columns", s, tiles });
    // Components are counted independently of the tiles, so a small single-tile image is enough to
    // reach 16384 and then one more.
    s = oneComponent(8, 8);
    s.components.assign(16384, SizComponent());
    cases.push_back({ "16384 components", s, "" });
    s.components.assign(16385, SizComponent());
    cases.push_back({ "16385 components", s, comps });
    // With tiles 8 wide this would also be 2^28 columns, yet the field message is expected: the
    // range check has to come before the tile count.
    s = oneComponent(8, 0x80000000u);
    s.tiles_x = 8;
    cases.push_back({ "2^31 width", s, fields });
    s = oneComponent(0x80000005u, 8);
    s.tiles_y = 0x80000000u;
    // The SIZ parameters' own check meets this one first.
    cases.push_back({ "2^31 tile height", s, "*" });
    // The largest width that fits a signed 32-bit integer. Tiles of 65536 columns keep the count
    // at 32768, so the tile limit does not interfere.
    s = oneComponent(8, 0x7FFFFFFFu);
    s.tiles_x = 0x10000;
    cases.push_back({ "2^31 - 1 width", s, "" });
    // A "*" case compares just the start of the message: rfind with position 0 can match at the
    // beginning and nowhere else, so "<no error>" fails it.
    for (const auto& c : cases) {
        std::string got = createError(mainHeaderStart(c.spec));
        if (c.error.empty())
            EXPECT_EQ(got, "<no error>") << c.name;
        else if (c.error == "*")
            EXPECT_EQ(got.rfind(kCore, 0), 0u) << c.name << ": " << got;
        else
            EXPECT_EQ(got, c.error) << c.name;
    }
}

// A 256 x 512 image in 256 x 256 tiles has two tiles, neither 128 x 128, which breaks profile 0.
// The stream still opens, but with a warning and with its recorded profile changed to 2.
TEST(CodecCodestreamCreation, ProfileViolationsAreWarnedOnce)
{
    SizSpec s = oneComponent(256, 512);
    s.tiles_y = s.tiles_x = 256;
    s.rsiz = 1; // profile 0
    RecordingSink errors, warnings;
    // Must be in place before create(), which is where the warning is raised.
    ScopedSinks sinks(&errors, &warnings);
    OpenStream two(mainHeaderStart(s));
    two.create();
    EXPECT_NE(warnings.text().find("Profile-0 code-streams must either be untiled or else the tile dimensions must "
                                   "be exactly 128x128."),
        std::string::npos);
    EXPECT_EQ(two.cs.get_state()->profile, 2);
    // Without this the text of the first stream would make the check on the second one fail.
    warnings.clear();
    // Now the one 256 x 256 tile covers the image. It counts as untiled, so the same tile size
    // passes and the profile stays 0.
    s.size_x = 256;
    OpenStream one(mainHeaderStart(s));
    one.create();
    EXPECT_EQ(warnings.text(), "");
    EXPECT_EQ(one.cs.get_state()->profile, 0);
}

// The input stops right after the SIZ segment. Creation succeeds and the early end can be asked
// for afterwards, while everything SIZ describes stays available.
TEST(CodecCodestreamCreation, ATruncatedMainHeaderOpensAndIsRecorded)
{
    OpenStream s(mainHeaderStart(oneComponent(16, 16)));
    s.create();
    EXPECT_TRUE(s.cs.input_ended_before_eoc());
    s.cs.set_max_bytes(1000); // the stream ran out by itself: no error
    EXPECT_EQ(s.cs.get_num_components(), 1);
    EXPECT_EQ(s.cs.get_bit_depth(0), 8);
    // An index past the last component gives 0 instead of an error.
    EXPECT_EQ(s.cs.get_bit_depth(1), 0);
    EXPECT_EQ(s.cs.get_min_dwt_levels(), 32); // no COD segment was read
}

// Uses a complete stream from opj_compress, since the byte limit is checked against the length of
// a main header that was read to its end.
TEST(CodecCodestreamCreation, ModesAndLimits)
{
    TempDir dir;
    codec_test::writePnm(dir.path() + "/in.pgm", 64, 48, 1);
    Bytes stream = codec_test::opjCompress(dir, dir.path() + "/in.pgm", "-n 3");
    ASSERT_FALSE(stream.empty());
    OpenStream s(stream);
    s.create();
    EXPECT_FALSE(s.cs.input_ended_before_eoc());
    // Taken straight after create(), before any tile is opened, so it is the length of the main
    // header and the base for the limit that is too small.
    std::int64_t header = s.cs.get_total_bytes();
    EXPECT_GT(header, 12);
    s.cs.set_max_bytes(1'000'000);
    EXPECT_EQ(errorText([&] { s.cs.set_max_bytes(header - 20); }),
        kCore + "Attempting to impose too small a limit on the number of code-stream bytes. "
            + std::to_string(header - 20) + " bytes is insufficient to accomodate even the main header!");
    EXPECT_EQ(s.cs.get_min_dwt_levels(), 2); // three resolutions
    // The pool is untouched by reading a main header.
    EXPECT_EQ(s.cs.get_compressed_data_memory(true), 0);
}

// Stream b joins the buffer pool of a while both are unused. Afterwards a is given some use, and
// its own request to share with c must be refused.
TEST(CodecCodestreamCreation, SharingBufferingOnlyBeforeAnyUse)
{
    OpenStream a(mainHeaderStart(oneComponent(16, 16))), b(mainHeaderStart(oneComponent(16, 16)));
    a.create();
    b.create();
    b.cs.share_buffering(a.cs);
    EXPECT_EQ(b.cs.get_state()->buf_pool, a.cs.get_state()->buf_pool);
    EXPECT_TRUE(a.cs.get_state()->buf_pool->is_shared());
    // One buffer fetched and returned at once is enough: the refusal depends on storage having
    // been allocated, not on a buffer still being held.
    ord_code_buffer* buf = a.cs.get_state()->buf_servers[0].get();
    a.cs.get_state()->buf_servers[0].release(buf);
    OpenStream c(mainHeaderStart(oneComponent(16, 16)));
    c.create();
    EXPECT_EQ(errorText([&] { a.cs.share_buffering(c.cs); }),
        kCore
            + "You cannot use the `orr_codestream::share_buffering' function if the codestream object which "
              "will be sharing another codestream's buffering has already allocated some internal resources.");
}

// The three components differ in precision (8, 12 and 4 bits), so the reported bit depth tells
// which original component stands at an apparent index.
TEST(CodecCodestreamCreation, ComponentSelection)
{
    SizSpec spec = oneComponent(8, 8);
    spec.components = { { 8, false, 1, 1 }, { 12, true, 1, 2 }, { 4, false, 2, 1 } };
    OpenStream s(mainHeaderStart(spec));
    s.create();
    // The order of the list becomes the apparent order: index 0 is the 4-bit component 2, index 1
    // the 8-bit component 0.
    const int two_then_zero[] = { 2, 0 };
    s.cs.apply_input_restrictions(2, two_then_zero, 0, 0, nullptr, 1);
    ASSERT_EQ(s.cs.get_num_components(), 2);
    EXPECT_EQ(s.cs.get_bit_depth(0), 4);
    EXPECT_EQ(s.cs.get_bit_depth(1), 8);
    // A component named twice appears once, so two entries leave one apparent component, the
    // signed 12-bit one.
    const int twice[] = { 1, 1 };
    s.cs.apply_input_restrictions(2, twice, 0, 0, nullptr, 1);
    ASSERT_EQ(s.cs.get_num_components(), 1);
    EXPECT_TRUE(s.cs.get_signed(0));
    // This form takes a first index and a maximum count, where a count of 0 means no limit:
    // starting from 1 leaves components 1 and 2.
    s.cs.apply_input_restrictions(1, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(s.cs.get_num_components(true), 2);
    EXPECT_EQ(s.cs.get_bit_depth(0, true), 12);
    // Index 3 is one past the last of the three components, so the range is empty.
    EXPECT_EQ(errorText([&] { s.cs.apply_input_restrictions(3, 0, 0, 0, nullptr, 1); }),
        kCore
            + "The range of apparent image components supplied to `orr_codestream::apply_input_restrictions' "
              "is empty or illegal!");
    // Discard levels of 33 and -1 must both fail; the wording of the message is left open.
    EXPECT_NE(errorText([&] { s.cs.apply_input_restrictions(0, 0, 33, 0, nullptr, 0); }), "<no error>");
    EXPECT_NE(errorText([&] { s.cs.apply_input_restrictions(0, 0, -1, 0, nullptr, 0); }), "<no error>");
}

// The sizes opj_dump and opj_decompress report for a code-stream, against
// the code-stream's geometry at every discard level.
struct GeometryFixture {
    const char* name;
    int width, height, components;
    std::vector<std::pair<int, int>> raw_sampling; // empty: a PGM/PPM input
    std::string options;
    // Equals the -n value in options, which counts resolutions, so at most levels - 1 of them can
    // be discarded.
    int levels;
};

// Takes the number after the first "key=" in the dump, or -1 when there is none. The search is on
// plain text, so a key that is also the end of a longer name matches there too if that comes
// first.
int dumpValue(const std::string& dump, const std::string& key)
{
    size_t at = dump.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(dump.c_str() + at + key.size() + 1);
}

TEST(CodecCodestreamGeometry, SizesEqualOpenJpegsAtEveryDiscardLevel)
{
    std::vector<GeometryFixture> fixtures;
    // The offsets put the image at x 17..177 and y 33..153, with tiles of 100 x 90 from (5, 7).
    // Tile edges at x = 105 and y = 97 then cut it into 2 x 2 uneven tiles, which exercises the
    // rounding at each depth.
    for (int n = 1; n <= 7; n++)
        fixtures.push_back(
            { "offsets and tiles", 160, 120, 1, {}, "-d 17,33 -T 5,7 -t 100,90 -n " + std::to_string(n), n });
    fixtures.push_back({ "sub-sampled", 61, 43, 1, {}, "-s 2,2 -n 3", 3 });
    fixtures.push_back({ "per-component sampling", 257, 131, 3, { { 1, 1 }, { 2, 2 }, { 2, 1 } },
        "-F 257,131,3,8,u@1x1:2x2:2x1 -n 4", 4 });
    fixtures.push_back({ "1x1", 1, 1, 1, {}, "-n 1", 1 });
    // The fixture names give height before width, while the fields and the command-line options
    // put width first.
    fixtures.push_back({ "1x7", 7, 1, 1, {}, "-n 1", 1 });
    fixtures.push_back({ "7x1", 1, 7, 1, {}, "-n 1", 1 });
    TempDir dir;
    for (const auto& f : fixtures) {
        SCOPED_TRACE(std::string(f.name) + " " + f.options);
        std::string input = dir.path() + (f.raw_sampling.empty() ? "/in.pgm" : "/in.raw");
        if (f.raw_sampling.empty())
            codec_test::writePnm(input, f.width, f.height, f.components);
        else
            codec_test::writeRaw(input, f.width, f.height, 8, f.raw_sampling);
        Bytes stream = codec_test::opjCompress(dir, input, f.options);
        ASSERT_FALSE(stream.empty());
        std::string j2c = dir.path() + "/out.j2c";
        std::string dump = codec_test::opjDump(j2c);
        OpenStream s(stream);
        s.create();
        orr_dims image, valid;
        // Index -1 asks for the canvas itself, without any component's sub-sampling.
        s.cs.get_dims(-1, image);
        EXPECT_EQ(image.pos, orr_coords(dumpValue(dump, "y0"), dumpValue(dump, "x0")));
        EXPECT_EQ(image.size, orr_coords(dumpValue(dump, "y1") - image.pos.y, dumpValue(dump, "x1") - image.pos.x));
        s.cs.get_valid_tiles(valid);
        EXPECT_EQ(valid, orr_dims({ 0, 0 }, { dumpValue(dump, "th"), dumpValue(dump, "tw") }));
        int num_tiles = valid.size.y * valid.size.x;
        // No discard, the deepest one and one between: 0, 6 and 3 for seven resolutions. With a
        // single resolution all three are 0.
        for (int discard : { 0, f.levels - 1, f.levels / 2 }) {
            SCOPED_TRACE("discard " + std::to_string(discard));
            s.cs.apply_input_restrictions(0, 0, discard, 0, nullptr, 0);
            std::string out = dir.path() + "/d.pgx";
            ASSERT_EQ(codec_test::run("opj_decompress -i '" + j2c + "' -o '" + out + "' -r " + std::to_string(discard)
                          + " >/dev/null 2>&1"),
                0);
            // opj_decompress writes one PGX file for each component and adds the component index
            // to the name, hence d_0.pgx, d_1.pgx and so on.
            for (int c = 0; c < f.components; c++) {
                orr_dims d;
                s.cs.get_dims(c, d);
                auto [w, h] = pgxSize(dir.path() + "/d_" + std::to_string(c) + ".pgx");
                EXPECT_EQ(d.size, orr_coords(h, w)) << "component " << c;
            }
            // The last tile is the one cut by the lower and right image edges. In the 2 x 2 layout
            // it is number 3, which becomes row 3 / 2 = 1 and column 3 % 2 = 1.
            int tile = num_tiles - 1;
            ASSERT_EQ(codec_test::run("opj_decompress -i '" + j2c + "' -o '" + out + "' -r " + std::to_string(discard)
                          + " -t " + std::to_string(tile) + " >/dev/null 2>&1"),
                0);
            for (int c = 0; c < f.components; c++) {
                orr_dims d;
                s.cs.get_tile_dims(orr_coords(tile / valid.size.x, tile % valid.size.x), c, d);
                auto [w, h] = pgxSize(dir.path() + "/d_" + std::to_string(c) + ".pgx");
                EXPECT_EQ(d.size, orr_coords(h, w)) << "tile " << tile << " component " << c;
            }
        }
    }
}

// Checks that a region given in canvas coordinates leaves the same component sizes as the -d
// option of opj_decompress, at several discard levels.
TEST(CodecCodestreamGeometry, MappedRegionsEqualOpenJpegsDecodedAreas)
{
    TempDir dir;
    codec_test::writeRaw(dir.path() + "/in.raw", 257, 131, 8, { { 1, 1 }, { 2, 2 }, { 2, 1 } });
    Bytes stream = codec_test::opjCompress(dir, dir.path() + "/in.raw", "-F 257,131,3,8,u@1x1:2x2:2x1 -n 4 -d 3,5");
    ASSERT_FALSE(stream.empty());
    std::string j2c = dir.path() + "/out.j2c";
    OpenStream s(stream);
    s.create();
    struct Area {
        int x0, y0, x1, y1, discard;
    };
    // The second area is the whole image, x 3..260 and y 5..136; the third is just 2 x 2 samples
    // at full resolution.
    for (Area a : { Area { 20, 40, 70, 100, 1 }, Area { 3, 5, 260, 136, 3 }, Area { 101, 7, 103, 9, 0 },
             Area { 33, 17, 211, 99, 2 } }) {
        SCOPED_TRACE(std::to_string(a.x0) + "," + std::to_string(a.y0) + "," + std::to_string(a.x1) + ","
            + std::to_string(a.y1) + " -r " + std::to_string(a.discard));
        orr_dims canvas_region;
        // The null region removes the restriction left by the previous area. The discard level has
        // to be set before mapping, and the mapped region is then applied with that same level.
        s.cs.apply_input_restrictions(0, 0, a.discard, 0, nullptr, 0);
        s.cs.map_region(-1, orr_dims({ a.y0, a.x0 }, { a.y1 - a.y0, a.x1 - a.x0 }), canvas_region);
        s.cs.apply_input_restrictions(0, 0, a.discard, 0, &canvas_region, 0);
        std::string out = dir.path() + "/d.pgx";
        ASSERT_EQ(codec_test::run("opj_decompress -i '" + j2c + "' -o '" + out + "' -r " + std::to_string(a.discard)
                      + " -d " + std::to_string(a.x0) + "," + std::to_string(a.y0) + "," + std::to_string(a.x1) + ","
                      + std::to_string(a.y1) + " >/dev/null 2>&1"),
            0);
        for (int c = 0; c < 3; c++) {
            orr_dims d;
            s.cs.get_dims(c, d);
            auto [w, h] = pgxSize(dir.path() + "/d_" + std::to_string(c) + ".pgx");
            EXPECT_EQ(d.size, orr_coords(h, w)) << "component " << c;
            // A component's own region maps back onto the same area.
            orr_dims again, back;
            s.cs.map_region(c, d, again);
            s.cs.apply_input_restrictions(0, 0, a.discard, 0, &again, 0);
            s.cs.get_dims(c, back);
            EXPECT_EQ(back, d) << "component " << c;
            // The round trip narrowed the view to the region of component c; the next component
            // must be measured against the original area again.
            s.cs.apply_input_restrictions(0, 0, a.discard, 0, &canvas_region, 0);
        }
    }
}

// A flip negates coordinates, so a real position x appears at -x and a range a..b at -b..-a. Tile
// indices are negated in the same way.
TEST(CodecCodestreamGeometry, FlippedAndTransposedViews)
{
    SizSpec spec = oneComponent(100, 200);
    spec.origin_x = 0;
    spec.tiles_y = 40;
    spec.tiles_x = 64;
    // The last two numbers are the vertical and then the horizontal sub-sampling: the second
    // component keeps every 2nd row and every 4th column.
    spec.components = { { 8, false, 1, 1 }, { 8, false, 2, 4 } };
    OpenStream s(mainHeaderStart(spec));
    s.create();
    s.cs.change_appearance(false, false, true);
    orr_dims real;
    s.cs.map_region(-1, orr_dims({ 0, -99 }, { 10, 100 }), real);
    EXPECT_EQ(real, orr_dims({ 0, 0 }, { 10, 100 }));
    // Tile (0, -2) of the flipped view is the real tile (0, 2): x 128..192.
    orr_dims tile;
    s.cs.get_tile_dims(orr_coords(0, -2), -1, tile);
    EXPECT_EQ(tile, orr_dims({ 0, 1 - 192 }, { 40, 64 }));
    orr_dims valid;
    // The 100 x 200 image has 3 x 4 tiles of 40 x 64. Real columns 0..3 become -3..0, so the range
    // starts at -3 and still has 4 entries.
    s.cs.get_valid_tiles(valid);
    EXPECT_EQ(valid, orr_dims({ 0, -3 }, { 3, 4 }));

    // Axes are swapped first and the vertical flip then acts on the new rows, so a row of this
    // view is a negated real x and a column is a real y.
    s.cs.change_appearance(true, true, false);
    orr_dims image;
    s.cs.get_dims(1, image);
    EXPECT_EQ(image, orr_dims({ -49, 0 }, { 50, 50 })); // x: 200 / 4 = 50 rows, y: 100 / 2 = 50 columns
    orr_coords subs;
    s.cs.get_subsampling(1, subs);
    EXPECT_EQ(subs, orr_coords(4, 2));
    orr_coords idx;
    ASSERT_TRUE(s.cs.find_tile(1, orr_coords(-20, 30), idx));
    // Real location: y = 30 * 2 = 60 (tile row 1), x = 20 * 4 = 80 (tile column 1).
    EXPECT_EQ(idx, orr_coords(-1, 1));
    EXPECT_TRUE(s.cs.can_flip());

    // An empty region has no valid tiles in that direction.
    s.cs.change_appearance(false, false, false);
    // Zero rows and columns 10..14, which lie in the first tile column: no tile row is valid, but
    // one tile column still is.
    orr_dims empty({ 10, 10 }, { 0, 5 });
    s.cs.apply_input_restrictions(0, 0, 0, 0, &empty, 0);
    s.cs.get_valid_tiles(valid);
    EXPECT_EQ(valid.size, orr_coords(0, 1));
    s.cs.get_dims(-1, image);
    EXPECT_EQ(image, empty);
}

} // namespace
