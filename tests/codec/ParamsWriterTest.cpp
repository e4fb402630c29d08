// The writer side of the parameter classes: a tree built from attribute
// strings and finalised for writing yields the main header opj_compress
// writes for the same settings; SIZ and CRG copies follow the geometry of a
// transcoded code-stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "ParamTree.h"
#include "orr/params/ord_param_markers.h"

using namespace codec_test;

namespace {

// A std::string, so that it can be joined to a literal with a plain `+`.
const std::string LEAD = "Orrery Core Error:\n";

// A failed read is reported but does not stop the test; -999 then comes back, which no expected
// value in these tests equals. Booleans can be read through it too, as 0 or 1, and the tables of
// mixed attributes below rely on that.
int intOf(orr_params* obj, const char* name, int record = 0, int field = 0)
{
    int v = -999;
    EXPECT_TRUE(obj->get_int(name, record, field, v)) << name << " " << record << " " << field;
    return v;
}

// On a failed read the failure is recorded and false is returned.
bool boolOf(orr_params* obj, const char* name, int record = 0, int field = 0)
{
    bool v = false;
    EXPECT_TRUE(obj->get_bool(name, record, field, v)) << name << " " << record << " " << field;
    return v;
}

// Divides the extent from the tile origin by the tile size, rounded up, in both directions and
// multiplies. Ssize {289,273}, Stile_origin {7,5} and Stiles {90,100} give (282 + 89) / 90 = 4 and
// (268 + 99) / 100 = 3, so 12 tiles. Sorigin plays no part, which is right as long as the first
// tile contains the image origin. The SIZ object must be finalised first, since settings may leave
// Stiles and Stile_origin out.
int tilesOf(orr_params* siz)
{
    int n = 1;
    for (int d = 0; d < 2; ++d) {
        int e = intOf(siz, Ssize, 0, d), t0 = intOf(siz, Stile_origin, 0, d), ts = intOf(siz, Stiles, 0, d);
        n *= (e - t0 + ts - 1) / ts;
    }
    return n;
}

// A tree as the code-stream writer builds it: SIZ first, finalised, then
// the other clusters, the rest of the settings and the writer's finalisation.
std::unique_ptr<ParamTree> writerTree(const std::vector<std::string>& settings)
{
    // The SIZ object stands alone until its geometry is settled, because the tree needs the tile
    // and component counts when it is built.
    auto siz = std::make_unique<siz_params>();
    for (const std::string& s : settings) {
        // The first letter sorts the settings: names starting with S have to be in SIZ before it
        // is finalised, the rest wait for the complete tree.
        if (s[0] == 'S') {
            EXPECT_TRUE(siz->parse_attribute_string(s.c_str())) << s;
        }
    }
    // `false` finalises for writing. Coordinates missing from the settings, such as Stiles, are
    // filled in here, and `tilesOf` reads them next.
    std::string error = errorText([&] { siz->finalize(false); });
    // A failure is reported here and null returned, so the caller must test the pointer before
    // using it.
    if (error != "<no error>") {
        ADD_FAILURE() << error;
        return nullptr;
    }
    // Both counts are read before `release` empties the pointer in the next statement.
    int tiles = tilesOf(siz.get()), comps = intOf(siz.get(), Scomponents);
    auto tree = std::make_unique<ParamTree>(siz.release(), tiles, comps);
    for (const std::string& s : settings) {
        if (s[0] != 'S') {
            EXPECT_TRUE(tree->root->parse_attribute_string(s.c_str())) << s;
        }
    }
    // The first argument is the tile, -1 for the main header. By now the whole set of settings is
    // in place, which matters because defaults in one cluster follow from values in others.
    error = errorText([&] { tree->root->finalize_all(-1, false); });
    if (error != "<no error>") {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return tree;
}

// The main header a tree writes, SOC first; the sizing pass must agree.
std::vector<std::uint8_t> mainHeader(ParamTree& tree)
{
    // Without an output the call only adds up the length.
    int sized = tree.root->generate_marker_segments(nullptr, -1, 0);
    // The SOC marker is put in by hand, because the parameter objects do not write it and do not
    // count it.
    std::vector<std::uint8_t> bytes = {0xFF, 0x4F};
    ByteOutput out;
    EXPECT_EQ(tree.root->generate_marker_segments(&out, -1, 0), sized);
    // Flushed before copying, since the output may still hold bytes back in its buffer.
    out.flush();
    bytes.insert(bytes.end(), out.bytes.begin(), out.bytes.end());
    // Looks at the bytes themselves, less the two of SOC: both passes could agree on a length that
    // was not the one written.
    EXPECT_EQ(static_cast<int>(bytes.size()) - 2, sized);
    return bytes;
}

// Reads a main header into a tree, as the code-stream set-up does.
std::unique_ptr<ParamTree> readMainHeader(const std::vector<std::uint8_t>& stream)
{
    std::vector<MarkerSegment> segments = mainHeaderSegments(stream);
    // SIZ has to come first, as in any JPEG 2000 main header, because the tree cannot be built
    // before its counts are known.
    if (segments.empty() || segments.front().code != ORD_MARKER_SIZ) {
        ADD_FAILURE() << "no SIZ";
        return nullptr;
    }
    auto* siz = new siz_params;
    siz->dispatch_marker_segment(ORD_MARKER_SIZ, static_cast<int>(segments[0].body.size()), segments[0].body.data(),
                                 -1, 0);
    // `true` finalises values that were read rather than chosen. This has to happen before the
    // tile and component counts are taken for the tree, which owns `siz` from then on.
    siz->finalize(true);
    auto tree = std::make_unique<ParamTree>(siz, tilesOf(siz), intOf(siz, Scomponents));
    // Starts at 1 because SIZ is already in. The return value is dropped: a segment that no class
    // takes, such as COM, answers false and is passed over.
    for (std::size_t i = 1; i < segments.size(); ++i)
        tree->root->dispatch_marker_segment(segments[i].code, static_cast<int>(segments[i].body.size()),
                                            segments[i].body.data(), -1, 0);
    tree->root->finalize_all(-1);
    return tree;
}

// Parameter segments by code (COM, TLM and PLT are not parameter segments).
std::vector<MarkerSegment> parameterSegments(const std::vector<std::uint8_t>& stream)
{
    std::vector<MarkerSegment> out;
    for (const MarkerSegment& s : mainHeaderSegments(stream))
        if (s.code != 0xFF64 && s.code != 0xFF55 && s.code != 0xFF58)
            out.push_back(s);
    // Sorting by code makes the order in which the two writers place different segments
    // irrelevant. The stable sort keeps segments of one code, such as the QCC of successive
    // components, in stream order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
    return out;
}

// `options` and `settings` say the same thing twice, once for the opj_compress command line and
// once as attributes, so a change to one needs its counterpart in the other.
struct WriterCase {
    std::string name;
    std::string input; // "rgb", "grey", "raw12", "pgx16"
    std::string options;
    std::vector<std::string> settings;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of `WriterCase`; failures then show the case name.
void PrintTo(const WriterCase& c, std::ostream* os)
{
    *os << c.name;
}

// OpenJPEG writes 2 guard bits; the settings name them, as any writer
// matching another's header would.
const std::vector<std::string> rgb = {"Ssize={256,256}", "Scomponents=3", "Sprecision=8", "Ssigned=no",
                                      "Ssampling={1,1}", "Creversible=yes", "Qguard=2"};
// Has to be defined before `writerCases`: objects at namespace scope are initialised in the order
// of their definition within a file, and the table copies this list and `rgb`.
const std::vector<std::string> grey = {"Ssize={256,256}", "Scomponents=1", "Sprecision=8", "Ssigned=no",
                                       "Ssampling={1,1}", "Creversible=yes", "Qguard=2"};

// Adds settings without replacing any, so `more` should name attributes that `base` lacks. The
// irreversible cases therefore spell out their whole list instead of extending `rgb`, which
// already says Creversible=yes.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Attributes put the vertical value first, the command line the horizontal one: `-b 16,64` pairs
// with Cblk={64,16}. Ssize is the far edge of the canvas, origin included, so `-d 17,33` on a 256
// by 256 image gives Sorigin={33,17} and Ssize={289,273}. `-n` counts resolutions, one more than
// Clevels, hence `-n 8` beside Clevels=7. Where `-c` names two precinct sizes, OpenJPEG halves the
// last one for each lower resolution, and the attribute writes out the six sizes of five levels.
const WriterCase writerCases[] = {
    {"defaults_rgb", "rgb", "", rgb},
    {"defaults_grey", "grey", "", grey},
    {"one_resolution", "rgb", "-n 1", with(rgb, {"Clevels=0"})},
    {"eight_resolutions", "grey", "-n 8", with(grey, {"Clevels=7"})},
    {"blocks_16x64", "grey", "-b 16,64", with(grey, {"Cblk={64,16}"})},
    {"blocks_4x1024", "grey", "-b 1024,4", with(grey, {"Cblk={4,1024}"})},
    {"precincts", "rgb", "-c [256,256],[128,128]",
     with(rgb, {"Cprecincts={256,256},{128,128},{64,64},{32,32},{16,16},{8,8}"})},
    {"precincts_unequal", "grey", "-n 3 -c [64,32],[32,16],[16,8]",
     with(grey, {"Clevels=2", "Cprecincts={32,64},{16,32},{8,16}"})},
    {"layers_rlcp", "rgb", "-r 80,40,20,10 -p RLCP", with(rgb, {"Clayers=4", "Corder=RLCP"})},
    {"rpcl", "grey", "-p RPCL", with(grey, {"Corder=RPCL"})},
    {"pcrl", "grey", "-p PCRL", with(grey, {"Corder=PCRL"})},
    {"cprl", "rgb", "-p CPRL", with(rgb, {"Corder=CPRL"})},
    {"all_modes", "grey", "-M 63", with(grey, {"Cmodes=BYPASS|RESET|RESTART|CAUSAL|ERTERM|SEGMARK"})},
    {"sop_eph", "rgb", "-SOP -EPH", with(rgb, {"Cuse_sop=yes", "Cuse_eph=yes"})},
    {"offsets_and_tiles", "rgb", "-d 17,33 -T 5,7 -t 100,90",
     {"Ssize={289,273}", "Sorigin={33,17}", "Stile_origin={7,5}", "Stiles={90,100}", "Scomponents=3",
      "Sprecision=8", "Ssigned=no", "Ssampling={1,1}", "Creversible=yes", "Qguard=2"}},
    {"irreversible_rgb", "rgb", "-I", {"Ssize={256,256}", "Scomponents=3", "Sprecision=8", "Ssigned=no",
                                        "Ssampling={1,1}", "Creversible=no", "Qguard=2"}},
    {"irreversible_grey_3_levels", "grey", "-I -n 4",
     {"Ssize={256,256}", "Scomponents=1", "Sprecision=8", "Ssampling={1,1}", "Clevels=3", "Qguard=2",
      "Ssigned=no"}},
    {"signed_12_bit_subsampled", "raw12", "-F 512,384,3,12,s@1x1:2x2:2x2",
     {"Ssize={384,512}", "Scomponents=3", "Sprecision=12", "Ssigned=yes", "Ssampling={1,1},{2,2},{2,2}",
      "Creversible=yes", "Qguard=2"}},
    {"unsigned_16_bit", "pgx16", "",
     {"Ssize={150,200}", "Scomponents=1", "Sprecision=16", "Ssigned=no", "Ssampling={1,1}", "Creversible=yes",
      "Qguard=2"}},
};

// Adds nothing to the case it carries, so each run builds its own directory and trees.
class CodecParamsWriterOracle : public ::testing::TestWithParam<WriterCase> {};

// The two headers are compared twice: as segments, byte for byte apart from quantisation, and as
// attributes after the same reader has taken in both. The second comparison covers QCD and QCC,
// and it also shows that our own header can be read back.
TEST_P(CodecParamsWriterOracle, MainHeaderAgreesWithOpjCompress)
{
    const WriterCase& c = GetParam();
    TempDir dir;
    std::string input;
    if (c.input == "rgb" || c.input == "grey") {
        input = dir.path() + (c.input == "rgb" ? "/in.ppm" : "/in.pgm");
        writePnm(input, 256, 256, c.input == "rgb" ? 3 : 1);
    } else if (c.input == "raw12") {
        input = dir.path() + "/in.raw";
        // Three planes, the last two subsampled by 2 both ways, to match `1x1:2x2:2x2` in the
        // options.
        writeRaw(input, 512, 384, 12, {{1, 1}, {2, 2}, {2, 2}});
    } else {
        input = dir.path() + "/in.pgx";
        // Width comes before height here, against Ssize={150,200} in the settings.
        writePgx(input, 200, 150, 16, false);
    }
    std::vector<std::uint8_t> theirs = opjCompress(dir, input, c.options);
    ASSERT_FALSE(theirs.empty());

    std::unique_ptr<ParamTree> written = writerTree(c.settings);
    ASSERT_TRUE(written);
    std::vector<std::uint8_t> ours;
    // `ours` is assigned inside the lambda so that an error raised while writing ends the test
    // with its text.
    ASSERT_EQ(errorText([&] { ours = mainHeader(*written); }), "<no error>");

    // The same segments; those whose every field the settings fix are
    // byte for byte OpenJPEG's.
    std::vector<MarkerSegment> a = parameterSegments(ours), b = parameterSegments(theirs);
    // The loop indexes both lists with one counter, so unequal lengths must end the test here.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].code, b[i].code) << i;
        // Quantisation bodies hold numbers that each writer picks for itself; they are compared
        // through their attributes further down.
        if (a[i].code != ORD_MARKER_QCD && a[i].code != ORD_MARKER_QCC) {
            EXPECT_EQ(a[i].body, b[i].body) << std::hex << a[i].code;
        }
    }

    // Read back, attribute by attribute.
    std::unique_ptr<ParamTree> mine, opj;
    // One reader serves both streams, so a difference between the attributes comes from the bytes
    // and not from the way they were read.
    ASSERT_EQ(errorText([&] { mine = readMainHeader(ours); }), "<no error>");
    ASSERT_EQ(errorText([&] { opj = readMainHeader(theirs); }), "<no error>");
    ASSERT_TRUE(mine && opj);
    // The loop picks the field count by comparing pointers, which works because the array holds
    // the very constants it is compared with. Profile, component count and extensions have one
    // field, the coordinates two.
    const char* siz_names[] = {Sprofile, Ssize, Sorigin, Stiles, Stile_origin, Scomponents, Sextensions};
    for (const char* name : siz_names)
        for (int f = 0; f < (name == Sprofile || name == Scomponents || name == Sextensions ? 1 : 2); ++f) {
            EXPECT_EQ(intOf(mine->root, name, 0, f), intOf(opj->root, name, 0, f)) << name;
        }
    EXPECT_EQ(boolOf(mine->root, Scap), boolOf(opj->root, Scap));
    int comps = intOf(opj->root, Scomponents);
    for (int comp = 0; comp < comps; ++comp) {
        EXPECT_EQ(intOf(mine->root, Sprecision, comp), intOf(opj->root, Sprecision, comp));
        EXPECT_EQ(boolOf(mine->root, Ssigned, comp), boolOf(opj->root, Ssigned, comp));
        for (int f = 0; f < 2; ++f)
            EXPECT_EQ(intOf(mine->root, Ssampling, comp, f), intOf(opj->root, Ssampling, comp, f));

        // Asking by component works whether or not a header had a COC for it: without one, the
        // main COD answers.
        orr_params* my_cod = mine->at("COD", -1, comp);
        orr_params* opj_cod = opj->at("COD", -1, comp);
        const char* cod_names[] = {Cuse_precincts, Cuse_sop, Cuse_eph, Corder, Clayers, Cycc,    Cmct,
                                   Clevels,        Cmodes,   Creversible, Ckernels, Catk,  Cads,   Cdfs};
        for (const char* name : cod_names)
            EXPECT_EQ(intOf(my_cod, name), intOf(opj_cod, name)) << name;
        for (int f = 0; f < 2; ++f) {
            EXPECT_EQ(intOf(my_cod, Cblk, 0, f), intOf(opj_cod, Cblk, 0, f));
            EXPECT_EQ(intOf(my_cod, Calign_blk_last, 0, f), intOf(opj_cod, Calign_blk_last, 0, f));
        }
        int levels = intOf(opj_cod, Clevels);
        // Records run from the full resolution downwards, so `levels` decompositions need `levels
        // + 1` of them. They are read only when precincts are in use, since a missing record would
        // count as a failure in `intOf`.
        if (boolOf(opj_cod, Cuse_precincts)) {
            for (int r = 0; r <= levels; ++r)
                for (int f = 0; f < 2; ++f)
                    EXPECT_EQ(intOf(my_cod, Cprecincts, r, f), intOf(opj_cod, Cprecincts, r, f)) << r;
        }

        // Quantisation: the style, the guard bits and one value per subband
        // are fixed by the settings. Reversible ranges are a writer's own
        // choice of headroom (OpenJPEG adds the 5/3 gain of each band to the
        // bit depth, we measure the kernel's BIBO gain), so only their count
        // is compared; irreversible steps come from the same 9/7 norms and
        // agree within OpenJPEG's tabulated precision.
        orr_params* my_qcd = mine->at("QCD", -1, comp);
        orr_params* opj_qcd = opj->at("QCD", -1, comp);
        EXPECT_EQ(intOf(my_qcd, Qguard), intOf(opj_qcd, Qguard));
        bool reversible = boolOf(opj_cod, Creversible);
        // One LL band and three detail bands per level: 16 for five levels, 1 for none. This holds
        // because no case here changes the decomposition structure.
        int bands = 3 * levels + 1, v;
        float mine_step, opj_step;
        if (reversible) {
            bool derived;
            // A reversible header carries ranges instead of steps, so there is no Qderived value
            // to read.
            EXPECT_FALSE(my_qcd->get_bool(Qderived, 0, 0, derived));
            // The count is pinned from both sides: the last band has a range and the next one has
            // none, as ranges are not repeated past the end.
            EXPECT_TRUE(my_qcd->get_int(Qabs_ranges, bands - 1, 0, v));
            EXPECT_FALSE(my_qcd->get_int(Qabs_ranges, bands, 0, v));
        } else {
            EXPECT_EQ(boolOf(my_qcd, Qderived), boolOf(opj_qcd, Qderived));
            for (int band = 0; band < bands; ++band) {
                // These two must end the test on failure, because the ratio below would otherwise
                // be formed from an unset number.
                ASSERT_TRUE(my_qcd->get_float(Qabs_steps, band, 0, mine_step)) << band;
                ASSERT_TRUE(opj_qcd->get_float(Qabs_steps, band, 0, opj_step)) << band;
                // A ratio makes the tolerance relative, 0.3 percent for large and small steps
                // alike.
                EXPECT_NEAR(mine_step / opj_step, 1.0, 0.003) << "band " << band;
            }
            // The step after the last band is absent rather than repeated, so together with the
            // loop this fixes the count at `bands`.
            EXPECT_FALSE(my_qcd->get_float(Qabs_steps, bands, 0, mine_step));
        }
    }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Settings, CodecParamsWriterOracle, ::testing::ValuesIn(writerCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

} // namespace

namespace {

// ---------------------------------------------------------------------------
// SIZ and CRG copies under geometric transforms

std::int64_t ceilDiv(std::int64_t a, std::int64_t b)
{
    // Rounds towards plus infinity for either sign of `a`, with `b` positive: ceilDiv(7, 2) is 4
    // and ceilDiv(-7, 2) is -3, since integer division drops the fraction. The negative branch
    // matters for flipped copies, which lie at negative coordinates.
    return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

// The sizes, in samples of a component with factor `s` at a resolution
// reduced `k` times, of the tiles met along one direction of the image.
std::vector<std::int64_t> tileSpans(std::int64_t origin, std::int64_t extent, std::int64_t tile_origin,
                                    std::int64_t tile_size, std::int64_t s, int k)
{
    std::vector<std::int64_t> spans;
    // Start of the tile that contains the image origin. With tile origin 7, tile size 128 and
    // origin 33 it is 7; an origin of 300 would give 7 + 2 * 128 = 263. The division truncates, so
    // `origin` must not lie before `tile_origin`.
    std::int64_t first = tile_origin + ((origin - tile_origin) / tile_size) * tile_size;
    for (std::int64_t b = first; b < extent; b += tile_size) {
        // Tiles at the border are cut to the image area before their samples are counted.
        std::int64_t lo = std::max(b, origin), hi = std::min(b + tile_size, extent);
        // Samples sit at multiples of the factor, so their number is the difference of two
        // rounded-up quotients. Dividing the length is not enough: from 33 to 134, with factor 1
        // and one reduction, there are 67 - 17 = 50 samples, while half of 101 rounded up would be
        // 51.
        spans.push_back(ceilDiv(hi, s << k) - ceilDiv(lo, s << k));
    }
    return spans;
}

std::vector<std::int64_t> spansOf(siz_params& siz, int comp, int d, int k)
{
    // Direction 0 is vertical and 1 horizontal, matching the field order of the attributes.
    // Sampling factors have one record per component, the canvas values a single one.
    return tileSpans(intOf(&siz, Sorigin, 0, d), intOf(&siz, Ssize, 0, d), intOf(&siz, Stile_origin, 0, d),
                     intOf(&siz, Stiles, 0, d), intOf(&siz, Ssampling, comp, d), k);
}

// `skip` drops leading components and `discard` the highest resolution levels. The flips name
// directions of the copy, that is, after any transposition.
struct CopyCase {
    const char* name;
    std::vector<std::string> geometry;
    int skip, discard;
    bool transpose, vflip, hflip;
};

// Every component of the copy, along each direction, holds the samples the
// source holds at the kept resolution, tile by tile: exchanged under
// transposition, in reverse order along a flipped direction.
TEST(CodecParamsWriterCopy, SizCopiesKeepEveryTileComponentsSamples)
{
    // The odd origins rule out halving the canvas, so discarding levels has to raise the
    // sub-sampling factors instead. Three levels turn a factor of 2 into 16, still within the
    // limit of 255.
    const std::vector<std::string> tiled = {"Ssize={700,1000}", "Sorigin={33,17}", "Stile_origin={7,5}",
                                            "Stiles={128,256}", "Ssampling={1,1},{2,1},{1,2}"};
    // All coordinates are multiples of 64, so the canvas itself can be halved for each of the up
    // to three discarded levels.
    const std::vector<std::string> aligned = {"Ssize={512,768}", "Sorigin={64,128}", "Stile_origin={0,0}",
                                              "Stiles={256,256}", "Ssampling={1,1},{2,2},{2,2}"};
    const CopyCase cases[] = {
        {"identity", tiled, 0, 0, false, false, false},
        {"skip_one", tiled, 1, 0, false, false, false},
        {"transpose", tiled, 0, 0, true, false, false},
        {"vflip", tiled, 0, 0, false, true, false},
        {"hflip", tiled, 0, 0, false, false, true},
        {"both_flips_transposed", tiled, 1, 0, true, true, true},
        {"discard_aligned", aligned, 0, 2, false, false, false},
        {"discard_unaligned", tiled, 0, 1, false, false, false},
        {"discard_and_flip", aligned, 1, 3, true, false, true},
        {"discard_more_than_the_grid_allows", tiled, 0, 3, false, true, false},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        siz_params source;
        for (const std::string& s : c.geometry)
            ASSERT_TRUE(source.parse_attribute_string(s.c_str())) << s;
        // The precisions differ in all three components, so a copy that took the wrong source
        // component would be noticed.
        for (const char* s : {"Scomponents=3", "Sprecision=8,12,10", "Ssigned=no,yes,no", "Scap=no"})
            ASSERT_TRUE(source.parse_attribute_string(s));
        ASSERT_EQ(errorText([&] { source.finalize(true); }), "<no error>");
        siz_params target;
        ASSERT_EQ(errorText([&] {
                      // The copy is finalised under the same guard, so that an illegal geometry it
                      // produced would surface as an error text.
                      target.copy_with_transforms(&source, c.skip, c.discard, c.transpose, c.vflip, c.hflip);
                      target.finalize(true);
                  }),
                  "<no error>");
        ASSERT_EQ(intOf(&target, Scomponents), 3 - c.skip);
        // Flipped copies take profile 3. Transposing, skipping components and discarding levels
        // leave it at 2.
        EXPECT_EQ(intOf(&target, Sprofile), c.vflip || c.hflip ? 3 : 2);
        for (int comp = 0; comp < 3 - c.skip; ++comp) {
            EXPECT_EQ(intOf(&target, Sprecision, comp), intOf(&source, Sprecision, comp + c.skip));
            EXPECT_EQ(boolOf(&target, Ssigned, comp), boolOf(&source, Ssigned, comp + c.skip));
            for (int d = 0; d < 2; ++d) {
                // Direction of the source that ends up as direction `d` of the copy.
                int from = c.transpose ? 1 - d : d;
                // The source is measured at `discard` reductions and the copy below at none,
                // because the discarded levels must already be part of the copy's geometry.
                std::vector<std::int64_t> expected = spansOf(source, comp + c.skip, from, c.discard);
                // The flip belongs to the copy's direction, so under transposition `vflip`
                // reverses what was horizontal in the source.
                if (d == 0 ? c.vflip : c.hflip)
                    std::reverse(expected.begin(), expected.end());
                EXPECT_EQ(spansOf(target, comp, d, 0), expected) << "component " << comp << " direction " << d;
            }
        }
    }
}

TEST(CodecParamsWriterCopy, SizCopyRefusals)
{
    // Has a component count but no canvas coordinates, which is what the copy must refuse.
    siz_params incomplete;
    ASSERT_TRUE(incomplete.parse_attribute_string("Scomponents=1"));
    siz_params target;
    EXPECT_EQ(errorText([&] { target.copy_with_transforms(&incomplete, 0, 0, false, false, false); }),
              LEAD + "Unable to copy SIZ parameters, unless all canvas coordinates are available.  Try using "
                     "`siz_params::finalize' before attempting the copy.");
    // The second component's factor of 128 is legal, but a single doubling takes it past 255.
    siz_params source;
    for (const char* s : {"Ssize={64,64}", "Scomponents=2", "Ssampling={1,1},{128,128}", "Scap=no"})
        ASSERT_TRUE(source.parse_attribute_string(s));
    source.finalize(true);
    siz_params none_left;
    // Skipping both of the two components would leave an image with none.
    EXPECT_EQ(errorText([&] { none_left.copy_with_transforms(&source, 2, 0, false, false, false); }),
              LEAD + "Attempting to discard all of the components from an existing code-stream!");
    // A level comes off an even canvas by halving it; with an odd origin the
    // factors must double instead, and 128 would become 256.
    siz_params reduced;
    // Succeeds because size 64 and origin 0 halve evenly, so the factor of 128 can stay.
    EXPECT_EQ(errorText([&] { reduced.copy_with_transforms(&source, 0, 1, false, false, false); }), "<no error>");
    siz_params too_far;
    // Alters a source that has already been finalised; the next copy works from the new origin.
    source.set_int(Sorigin, 0, 1, 1); // odd: the canvas cannot shrink horizontally
    EXPECT_EQ(errorText([&] { too_far.copy_with_transforms(&source, 0, 1, false, false, false); }),
              LEAD + "Cannot apply requested resolution reduction without creating a SIZ marker segment with "
                     "illegal component sub-sampling factors.  For the current code-stream, sub-sampling factors "
                     "would be required which exceed the legal range of 1 to 255.");
}

TEST(CodecParamsWriterCopy, RegistrationOffsetsFollowTheImageExtent)
{
    struct Case {
        int skip, discard;
        bool transpose, flip;
        // The fractions used are sums of powers of two, so halving them is exact and the pairs can
        // be compared with plain equality.
        std::vector<std::pair<float, float>> offsets; // {y, x} per component
    };
    // Source offsets {0.25, 0.5}, {0.125, 0.75}; the image is 256 high and
    // 512 wide.
    const Case cases[] = {
        {0, 0, false, false, {{0.25f, 0.5f}, {0.125f, 0.75f}}},
        {1, 0, false, false, {{0.125f, 0.75f}}},
        {0, 0, true, false, {{0.5f, 0.25f}, {0.75f, 0.125f}}},
        {0, 1, false, false, {{0.125f, 0.25f}, {0.0625f, 0.375f}}},
        {0, 0, false, true, {}},
    };
    // Skipping drops the leading pair and transposition swaps the members of each pair. One
    // discarded level halves the numbers, 0.75 to 0.375, because offsets are measured in sample
    // spacings and the spacing doubles. A flipped copy carries no offsets at all.
    for (const Case& c : cases) {
        ParamTree source(1, 2);
        for (const char* s : {"Ssize={256,512}", "Scomponents=2", "Ssampling={1,1}", "Scap=no", "Sprecision=8",
                              "Ssigned=no", "CRGoffset={0.25,0.5},{0.125,0.75}"})
            ASSERT_TRUE(source.root->parse_attribute_string(s)) << s;
        source.root->finalize(true);
        // The target is built for the components that remain after skipping.
        ParamTree target(1, 2 - c.skip);
        ASSERT_EQ(errorText([&] { target.root->copy_all(source.root, c.skip, c.discard, c.transpose, c.flip, false); }),
                  "<no error>");
        orr_params* crg = target.cluster("CRG");
        std::vector<std::pair<float, float>> got;
        float y, x;
        // Inheritance and extrapolation are both off, so the loop stops at the first record that
        // is not stored and collects what the copy really holds.
        for (int r = 0; crg->get_float(CRGoffset, r, 0, y, false, false); ++r) {
            EXPECT_TRUE(crg->get_float(CRGoffset, r, 1, x, false, false));
            got.emplace_back(y, x);
        }
        EXPECT_EQ(got, c.offsets) << c.skip << c.discard << c.transpose << c.flip;
    }
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Finalisation for writing

const std::vector<std::string> three = {"Ssize={64,64}", "Scomponents=3", "Sprecision=8", "Ssigned=no",
                                        "Ssampling={1,1}"};

// The three components above with some settings added or replaced.
std::vector<std::string> three_with(const std::vector<std::string>& more)
{
    // Cuts at `=` or `:`, so that a setting aimed at one component, like `Qguard:C1=3`, is known
    // by its bare attribute name.
    auto name = [](const std::string& s) { return s.substr(0, s.find_first_of("=:")); };
    std::vector<std::string> out;
    // A base setting is dropped when `more` names the same attribute. With Sprecision=12 in
    // `more`, four of the five base settings remain and the new one follows them.
    for (const std::string& b : three)
        if (std::none_of(more.begin(), more.end(), [&](const std::string& m) { return name(m) == name(b); }))
            out.push_back(b);
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// A writer tree with these settings, built and finalised; errors propagate.
std::unique_ptr<ParamTree> buildWriterTree(const std::vector<std::string>& settings)
{
    // Follows the same order as `writerTree` but lets errors through to the caller instead of
    // turning them into test failures. The smart pointers free what was built when that happens.
    auto siz = std::make_unique<siz_params>();
    for (const std::string& s : settings)
        if (s[0] == 'S')
            siz->parse_attribute_string(s.c_str());
    siz->finalize(false);
    int tiles = tilesOf(siz.get()), comps = intOf(siz.get(), Scomponents);
    auto tree = std::make_unique<ParamTree>(siz.release(), tiles, comps);
    // This group also holds SIZ attributes whose names start with M. Mcomponents and its
    // companions reach SIZ through the root, after its first finalisation, and take effect in the
    // second one below.
    for (const std::string& s : settings)
        if (s[0] != 'S')
            tree->root->parse_attribute_string(s.c_str());
    tree->root->finalize_all(-1, false);
    return tree;
}

// The error building the tree raises, or "<no error>"; the tree in `out`.
std::string finalizeError(const std::vector<std::string>& settings, std::unique_ptr<ParamTree>* out = nullptr)
{
    // Stays null when building raises an error, and a tree that `out` held before is then replaced
    // by null as well.
    std::unique_ptr<ParamTree> tree;
    std::string error = errorText([&] { tree = buildWriterTree(settings); });
    if (out)
        *out = std::move(tree);
    return error;
}

TEST(CodecParamsWriterFinalize, ProfileAndPart2FlagsFollowTheCodingChoices)
{
    struct Case {
        std::vector<std::string> more;
        int profile, extensions, caps;
        bool cap;
    };
    // Part 2 features force profile 3, even over an explicit PROFILE1. Mcomponents sets extension
    // 256 and Cdfs sets 32; BYPASS_E2 sets no extension but the capability 32768, and with it
    // Scap; Calign_blk_last changes the profile alone. Sbroadcast without a named profile selects
    // 6, while BYPASS and RESET leave the default of 2.
    const Case cases[] = {
        {{}, 2, 0, 0, false},
        {{"Sprofile=PROFILE1"}, 1, 0, 0, false},
        {{"Mcomponents=3", "Mprecision=8", "Msigned=no"}, 3, 256, 0, false},
        {{"Sprofile=PROFILE1", "Cmodes:C2=BYPASS|BYPASS_E2"}, 3, 0, 32768, true},
        {{"Calign_blk_last={no,yes}"}, 3, 0, 0, false},
        {{"Cdfs=1", "DSdfs:I1=B,H"}, 3, 32, 0, false},
        {{"Cmodes=BYPASS|RESET"}, 2, 0, 0, false},
        {{"Sbroadcast={3,single,irrev}"}, 6, 0, 0, false},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ParamTree> tree;
        ASSERT_EQ(finalizeError(three_with(c.more), &tree), "<no error>") << c.more.size();
        EXPECT_EQ(intOf(tree->root, Sprofile), c.profile) << c.profile;
        EXPECT_EQ(intOf(tree->root, Sextensions), c.extensions) << c.profile;
        // Read without `intOf` because the attribute may be absent; 0 then stands for no
        // capabilities.
        int caps = 0;
        tree->root->get_int(SCpart2_caps, 0, 0, caps);
        EXPECT_EQ(caps, c.caps);
        EXPECT_EQ(boolOf(tree->root, Scap), c.cap);
        // A second finalisation changes nothing.
        std::vector<std::uint8_t> first = mainHeader(*tree);
        // What the first pass filled in is now input to the second, so a default that did not
        // satisfy its own rules would alter the bytes.
        tree->root->clear_marks();
        tree->root->finalize_all(-1, false);
        EXPECT_EQ(mainHeader(*tree), first);
    }
    // An explicit profile other than 6 is an error beside Sbroadcast; it is not silently replaced,
    // in contrast to PROFILE1 with a Part 2 feature.
    EXPECT_EQ(finalizeError(three_with({"Sprofile=PROFILE2", "Sbroadcast={3,single,irrev}"})),
              LEAD + "The `Sbroadcast' attribute may be used only with the BROADCAST profile (`Sprofile' = 6).");
    // `rfind` with position 0 tests for a prefix. The text after it, which tells the rule that was
    // broken, is left open.
    EXPECT_EQ(finalizeError(three_with({"Sbroadcast={6,single,irrev}"})).rfind(LEAD + "Profile violation detected.  ", 0), 0u);
}

TEST(CodecParamsWriterFinalize, CodingStyleDefaultsAndChecks)
{
    struct Case {
        std::vector<std::string> more;
        int comp;                                     // the COD object read
        std::vector<std::pair<const char*, int>> got; // attribute, value of field 0
    };
    // Cycc is on by default for three alike components and goes off when depths or sub-sampling
    // differ, or when Mcomponents is used, even against an explicit `yes`. The W5X3 kernel implies
    // Creversible, and a reversible broadcast profile implies both. In the last two rows,
    // precincts given to component 1 switch Cuse_precincts on for that component while component 0
    // keeps it off.
    const Case cases[] = {
        {{},
         -1,
         {{Clayers, 1}, {Cuse_sop, 0}, {Cuse_eph, 0}, {Corder, 0}, {Clevels, 5}, {Cblk, 64}, {Cmodes, 0},
          {Creversible, 0}, {Ckernels, 0}, {Catk, 0}, {Cycc, 1}, {Cmct, 0}, {Cuse_precincts, 0}, {Cads, 0},
          {Cdfs, 0}}},
        {{"Sprecision=8,8,10"}, -1, {{Cycc, 0}}},
        {{"Ssampling={1,1},{2,2}"}, -1, {{Cycc, 0}}},
        {{"Mcomponents=3", "Mprecision=8", "Msigned=no", "Cycc=yes"}, -1, {{Cycc, 0}}},
        {{"Ckernels=W5X3"}, -1, {{Creversible, 1}, {Cycc, 1}}},
        {{"Sbroadcast={6,multi,rev}"}, -1, {{Creversible, 1}, {Ckernels, 1}, {Corder, 4}}},
        {{"Sprofile=CINEMA2K", "Clevels=2", "Sprecision=12"}, -1, {{Cblk, 32}, {Corder, 4}, {Cuse_precincts, 1}, {Cprecincts, 256}}},
        {{"Cprecincts:C1={64,64}"}, 1, {{Cuse_precincts, 1}, {Cprecincts, 64}}},
        {{"Cprecincts:C1={64,64}"}, 0, {{Cuse_precincts, 0}}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ParamTree> tree;
        ASSERT_EQ(finalizeError(three_with(c.more), &tree), "<no error>") << c.more[0];
        orr_params* cod = tree->at("COD", -1, c.comp);
        for (const auto& [name, value] : c.got)
            EXPECT_EQ(intOf(cod, name), value) << name << " with " << (c.more.empty() ? "defaults" : c.more[0]);
    }
    // The cinema precinct pattern: 128 at the lowest resolution.
    std::unique_ptr<ParamTree> cinema;
    ASSERT_EQ(finalizeError(three_with({"Sprofile=CINEMA2K", "Clevels=2", "Sprecision=12"}), &cinema), "<no error>");
    // Records go from the highest resolution down. Two levels make three resolutions, so record 2
    // is the lowest.
    EXPECT_EQ(intOf(cinema->cluster("COD"), Cprecincts, 1, 1), 256);
    EXPECT_EQ(intOf(cinema->cluster("COD"), Cprecincts, 2, 1), 128);

    // One above the limit of 16384; the level count below is likewise one above its limit of 32.
    EXPECT_EQ(finalizeError(three_with({"Clayers=16385"})),
              LEAD + "Illegal number of quality layers, 16385, detected by coding parameter sub-system; legal "
                     "code-streams may have no more than 16384 quality layers.");
    EXPECT_EQ(finalizeError(three_with({"Clevels=33"})),
              LEAD + "Illegal number of DWT levels, 33, detected by coding parameter sub-system; legal code-streams "
                     "may have no more than 32 DWT levels in any given tile-component.");
    // Each entry breaks one rule: 8 * 1024 = 8192 exceeds 4096, 2 is below 4, and 48 is no power
    // of 2 although 48 * 64 = 3072 would fit.
    for (const char* blk : {"Cblk={8,1024}", "Cblk={2,64}", "Cblk={48,64}"})
        EXPECT_EQ(finalizeError(three_with({blk})),
                  LEAD + "Illegal code-block dimensions supplied for `Cblk' parameter attribute -- code-block width "
                         "and height values must be powers of 2 in the range 4 to 1024, whose product does not "
                         "exceed 4096.")
            << blk;
}

TEST(CodecParamsWriterFinalize, DecompositionStylesTravelThroughTheirTables)
{
    // A DFS index of the main header is written into each component's COC
    // and the table beside it; reading gives back every level's split.
    std::unique_ptr<ParamTree> tree;
    ASSERT_EQ(finalizeError(three_with({"Clevels=3", "Creversible=yes", "Cdfs=1", "DSdfs:I1=B,H,V"}), &tree),
              "<no error>");
    std::unique_ptr<ParamTree> back;
    // The round trip goes through bytes, so what is checked below was carried by the marker
    // segments and not by the tree that wrote them.
    ASSERT_EQ(errorText([&] { back = readMainHeader(mainHeader(*tree)); }), "<no error>");
    EXPECT_EQ(intOf(back->root, Sprofile), 3);
    for (int comp = 0; comp < 3; ++comp) {
        orr_params* cod = back->at("COD", -1, comp);
        EXPECT_EQ(intOf(cod, Cdfs), 1);
        // Codes for the splits B, H and V of the settings: 3 for both directions, 1 for
        // horizontal, 2 for vertical.
        const int splits[3] = {3, 1, 2};
        for (int level = 0; level < 3; ++level)
            EXPECT_EQ(intOf(cod, Cdecomp, level), splits[level]) << level;
        // One range per subband: 3 + 1 + 1 detail bands and the LL band.
        int v;
        // Index 5 is the sixth and last range, and index 6 must be absent.
        EXPECT_TRUE(back->at("QCD", -1, comp)->get_int(Qabs_ranges, 5, 0, v));
        EXPECT_FALSE(back->at("QCD", -1, comp)->get_int(Qabs_ranges, 6, 0, v));
    }
    // A structure given without table indices gets them: components of the
    // same primary splits share a DFS table, others take the next index;
    // the reader finds every component's structure again.
    ASSERT_EQ(finalizeError(three_with({"Clevels=2", "Creversible=yes", "Cdecomp=B(-:-:-),H(-)",
                                        "Cdecomp:C2=V(-),B(-:-:-)"}),
                            &tree),
              "<no error>");
    ASSERT_EQ(errorText([&] { back = readMainHeader(mainHeader(*tree)); }), "<no error>");
    // Component 2 lists its splits in another order, V then B, so it cannot share table 1 and gets
    // 2. The split codes are those used above.
    const int expect[3][3] = {{1, 3, 1}, {1, 3, 1}, {2, 2, 3}}; // Cdfs, level 1, level 2
    for (int comp = 0; comp < 3; ++comp) {
        orr_params* cod = back->at("COD", -1, comp);
        EXPECT_EQ(intOf(cod, Cdfs), expect[comp][0]) << comp;
        EXPECT_EQ(intOf(cod, Cdecomp, 0), expect[comp][1]) << comp;
        EXPECT_EQ(intOf(cod, Cdecomp, 1), expect[comp][2]) << comp;
    }
}

TEST(CodecParamsWriterFinalize, CinemaAndBroadcastProfiles)
{
    // What the profiles prescribe: tile-parts per component, TLM room for
    // them, the levels and, for 4K, the two-part progression.
    std::unique_ptr<ParamTree> tree;
    // The image is only 64 by 64 and Clevels is not given, so the 6 levels read below come from
    // the profile.
    ASSERT_EQ(finalizeError(three_with({"Sprofile=CINEMA4K", "Sprecision=12"}), &tree), "<no error>");
    EXPECT_EQ(intOf(tree->cluster("ORG"), ORGtparts), 4);
    EXPECT_EQ(intOf(tree->cluster("ORG"), ORGgen_tlm), 6);
    EXPECT_EQ(intOf(tree->cluster("COD"), Clevels), 6);
    // Fields are first resolution, first component, layer end, resolution end, component end and
    // order. Six levels give resolutions 0 to 6. As the ends are exclusive, the first record
    // covers 0 to 5 and the second adds 6 alone, both for three components in order 4, CPRL.
    const int progression[2][6] = {{0, 0, 1, 6, 3, 4}, {6, 0, 1, 7, 3, 4}};
    for (int r = 0; r < 2; ++r)
        for (int f = 0; f < 6; ++f)
            EXPECT_EQ(intOf(tree->cluster("POC"), Porder, r, f), progression[r][f]);
    // Six levels would reach 64 * 64 = 4096, short of the longer side of 6000, so the profile has
    // to settle on one more.
    ASSERT_EQ(finalizeError(three_with({"Sprofile=CINEMASS", "Ssize={4000,6000}"}), &tree), "<no error>");
    EXPECT_EQ(intOf(tree->cluster("COD"), Clevels), 7); // 64 * 2^7 covers 6000
    EXPECT_EQ(intOf(tree->cluster("ORG"), ORGgen_plt), 1);
    // An accepted broadcast set, to hold against the refused ones below: depth 10 and the last two
    // components halved horizontally.
    ASSERT_EQ(finalizeError(three_with({"Sbroadcast={2,single,irrev}", "Sprecision=10", "Ssampling={1,1},{1,2},{1,2}"})),
              "<no error>");

    // A row should break just the rule it is there for, because the check cannot tell one
    // violation from another. The cinema rows after the first therefore set Sprecision=12, since
    // the 8 bits of the base list are refused by themselves. The row with Sorigin={0,8} widens
    // Ssize to 72 so that the image stays 64 by 64.
    const std::vector<std::string> violations[] = {
        {"Sprofile=CINEMA2K", "Sprecision=8"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Ssigned=yes"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Ssampling={1,1},{1,2}"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Scomponents=1"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Sorigin={0,8}", "Ssize={64,72}"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Stiles={32,32}"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Ssize={1200,2048}"},
        {"Sprofile=CINEMA4K", "Sprecision=12", "Porder={0,0,1,6,3,CPRL}"},
        {"Sbroadcast={2,single,irrev}", "Sprecision=14"},
        {"Sbroadcast={2,single,irrev}", "Ssampling={1,1},{1,1},{1,2}"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Cblk={64,64}"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Creversible=yes"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Cmodes=BYPASS"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Corder=LRCP"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Clevels=6"},
        {"Sprofile=CINEMA2K", "Sprecision=12", "Cprecincts={128,128}"},
        {"Sbroadcast={6,multi,rev}", "Creversible=no"},
    };
    for (const auto& v : violations)
        EXPECT_EQ(finalizeError(three_with(v)).rfind(LEAD + "Profile violation detected.  ", 0), 0u) << v.back();
}

TEST(CodecParamsWriterFinalize, QuantisationOfEveryTileComponent)
{
    // Reversible: a component of another depth gets its own ranges, larger
    // by the difference in depth; the others share the main header's.
    {
        std::unique_ptr<ParamTree> tree;
        ASSERT_EQ(finalizeError(three_with({"Sprecision=8,8,12", "Creversible=yes"}), &tree), "<no error>");
        orr_params* qcd = tree->cluster("QCD");
        // Component 1 has the same depth as component 0, so it gets no object of its own.
        EXPECT_EQ(qcd->find_instance(-1, 1, 0), nullptr);
        orr_params* deep = qcd->find_instance(-1, 2, 0);
        ASSERT_NE(deep, nullptr);
        // Five default levels give 3 * 5 + 1 = 16 bands, and 12 bits against 8 raise the range of
        // each by 4.
        for (int b = 0; b < 16; ++b)
            EXPECT_EQ(intOf(deep, Qabs_ranges, b), intOf(qcd, Qabs_ranges, b) + 4) << b;
        // The default is one guard bit, which is why the cases compared with opj_compress ask for
        // Qguard=2.
        EXPECT_EQ(intOf(qcd, Qguard), 1);
        EXPECT_EQ(intOf(qcd, Qderived), 0);
        // The main header carries one QCD and the deeper component a QCC.
        std::vector<MarkerSegment> segments = parameterSegments(mainHeader(*tree));
        int qcds = 0, qccs = 0;
        for (const MarkerSegment& s : segments) {
            qcds += s.code == ORD_MARKER_QCD;
            qccs += s.code == ORD_MARKER_QCC;
        }
        EXPECT_EQ(qcds, 1);
        EXPECT_EQ(qccs, 1);
    }
    // Irreversible steps end as values the marker segment carries exactly.
    struct StepCase {
        std::vector<std::string> more;
        bool derived;
        int steps;
    };
    // `steps` is the number of steps checked: one per band in general, a single one when the
    // others are derived from it. A lone Qabs_steps is taken as derived; four of them for one
    // level, 3 * 1 + 1, are not.
    const StepCase step_cases[] = {
        {{}, false, 16},
        {{"Qstep=0.01", "Qderived=yes"}, true, 1},
        {{"Qabs_steps=0.0123"}, true, 1},
        {{"Clevels=1", "Qabs_steps=0.3,0.2,0.2,0.1"}, false, 4},
    };
    for (const StepCase& c : step_cases) {
        std::unique_ptr<ParamTree> tree;
        ASSERT_EQ(finalizeError(three_with(c.more), &tree), "<no error>");
        orr_params* qcd = tree->cluster("QCD");
        EXPECT_EQ(intOf(qcd, Qderived), c.derived ? 1 : 0);
        std::unique_ptr<ParamTree> back = readMainHeader(mainHeader(*tree));
        for (int b = 0; b < c.steps; ++b) {
            float ours = 0, read = 0;
            EXPECT_TRUE(qcd->get_float(Qabs_steps, b, 0, ours));
            EXPECT_TRUE(back->cluster("QCD")->get_float(Qabs_steps, b, 0, read));
            // Compared exactly, with no tolerance: a request such as 0.0123 is moved to a step the
            // segment can express during finalisation, and `ours` reads that adjusted value.
            EXPECT_EQ(ours, read) << b;
        }
    }
    // Steps given for the whole image stay in force for a component that
    // was given only its own guard bits.
    {
        std::unique_ptr<ParamTree> tree;
        ASSERT_EQ(finalizeError(three_with({"Clevels=1", "Qabs_steps=0.25,0.125,0.125,0.0625", "Qguard:C1=3"}),
                                &tree),
                  "<no error>");
        orr_params* comp = tree->cluster("QCD")->find_instance(-1, 1, 0);
        ASSERT_NE(comp, nullptr);
        // A QCC segment carries guard bits and steps together, so component 1 needs the four steps
        // of the main header beside its own guard bits.
        for (int b = 0; b < 4; ++b) {
            float a = 0, m = 0;
            EXPECT_TRUE(comp->get_float(Qabs_steps, b, 0, a));
            EXPECT_TRUE(tree->cluster("QCD")->get_float(Qabs_steps, b, 0, m));
            EXPECT_EQ(a, m) << b;
        }
        EXPECT_EQ(intOf(comp, Qguard), 3);
    }
    // Explicit steps beside a base step are overruled, with a warning.
    {
        // A warning does not stop the build, so it is collected by sinks that stay in place until
        // this block ends.
        RecordingSink errors, warnings;
        ScopedSinks sinks(&errors, &warnings);
        std::unique_ptr<ParamTree> tree = buildWriterTree(three_with({"Clevels=1", "Qabs_steps=0.5", "Qstep=0.125"}));
        EXPECT_EQ(errors.text(), "");
        EXPECT_NE(warnings.text().find("Some absolute step sizes which you have supplied will be ignored"),
                  std::string::npos);
        // A lone Qabs_steps would have made this 1, as in the table above; 0 shows that Qstep
        // decided.
        EXPECT_EQ(intOf(tree->cluster("QCD"), Qderived), 0);
    }
    // Passed without `three_with`, whose base list would supply the Sprecision that has to be
    // missing here.
    EXPECT_EQ(finalizeError({"Ssize={64,64}", "Ssampling={1,1}", "Creversible=yes"}),
              LEAD + "Trying to finalize quantization parameter attributes without first providing any information "
                     "about the image component bit-depths (i.e. \"Sprecision\").");
}

TEST(CodecParamsWriterFinalize, RegionDefaultsAndLargeShifts)
{
    RecordingSink errors, warnings;
    ScopedSinks sinks(&errors, &warnings);
    // The shift goes to component 2 alone, and 40 lies above the 37 that the warning names.
    std::unique_ptr<ParamTree> tree = buildWriterTree(three_with({"Rshift:C2=40"}));
    EXPECT_EQ(errors.text(), "");
    // Rlevels was not among the settings, so this 4 is its default.
    EXPECT_EQ(intOf(tree->cluster("RGN"), Rlevels), 4);
    // The whole collected text is compared, so a second warning would fail the test too.
    EXPECT_EQ(warnings.text(), "Orrery Core Warning:\nUp-shift values in the RGN marker segment should not need to "
                               "exceed 37 under any circumstances.  The use of a larger value, 40 in this case, may "
                               "cause problems.");
}

} // namespace

namespace {

// A flipped copy sits at negative canvas coordinates; its SIZ segment moves
// the canvas back by whole tiles and precincts, so the written geometry
// still holds every tile-component's samples, and every precinct boundary
// keeps its place on the canvas.
TEST(CodecParamsWriterCopy, FlippedCopiesAreWrittenOnAShiftedCanvas)
{
    const char* geometry[] = {"Ssize={700,1000}", "Sorigin={33,17}", "Stile_origin={7,5}", "Stiles={128,256}",
                              "Scomponents=2",    "Sprecision=8",    "Ssigned=no",         "Ssampling={1,1},{2,1}",
                              "Scap=no"};
    struct Case {
        int skip, discard;
        bool transpose, vflip, hflip;
        const char* precincts; // none: no precincts
    };
    const Case cases[] = {
        {0, 0, false, true, false, nullptr},
        {0, 0, false, false, true, "Cprecincts={64,32},{32,16}"},
        {1, 1, true, true, true, "Cprecincts={128,64},{32,32}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.precincts ? c.precincts : "no precincts");
        auto siz = std::make_unique<siz_params>();
        for (const char* s : geometry)
            ASSERT_TRUE(siz->parse_attribute_string(s));
        siz->finalize(true);
        // (693 + 127) / 128 = 6 tiles down and (995 + 255) / 256 = 4 across, 24 in all. The count
        // has to be taken before `release` leaves `siz` null.
        int tiles = tilesOf(siz.get());
        ParamTree source(siz.release(), tiles, 2);
        // The last entry is a null pointer when the case has no precincts, hence the test inside
        // the loop.
        for (const char* s : {"Clevels=3", "Creversible=yes", "Cblk={16,16}", c.precincts}) {
            if (s) {
                ASSERT_TRUE(source.root->parse_attribute_string(s)) << s;
            }
        }
        ASSERT_EQ(errorText([&] { source.root->finalize_all(-1, false); }), "<no error>");

        // The source's tile count serves the copy too: transposition turns 6 by 4 into 4 by 6, and
        // neither flips nor discarded levels merge tiles.
        ParamTree target(tiles, 2 - c.skip);
        std::vector<std::uint8_t> header;
        // The shifted canvas exists in the generated bytes, while the copied tree keeps its own
        // coordinates. The header is therefore written and read back, and both versions are used
        // below.
        ASSERT_EQ(errorText([&] {
                      target.root->copy_all(source.root, c.skip, c.discard, c.transpose, c.vflip, c.hflip);
                      target.root->finalize_all(-1, false);
                      header = mainHeader(target);
                  }),
                  "<no error>");
        std::unique_ptr<ParamTree> back;
        ASSERT_EQ(errorText([&] { back = readMainHeader(header); }), "<no error>");
        siz_params& written = *back->root;
        for (int comp = 0; comp < 2 - c.skip; ++comp)
            for (int d = 0; d < 2; ++d) {
                int from = c.transpose ? 1 - d : d;
                std::vector<std::int64_t> expected = spansOf(*source.root, comp + c.skip, from, c.discard);
                if (d == 0 ? c.vflip : c.hflip)
                    std::reverse(expected.begin(), expected.end());
                EXPECT_EQ(spansOf(written, comp, d, 0), expected) << "component " << comp << " direction " << d;
                // Distance by which writing moved the canvas: the origin in the header minus the
                // origin still held by the copied tree.
                int moved = intOf(&written, Sorigin, 0, d) - intOf(target.root, Sorigin, 0, d);
                // SIZ stores its coordinates as unsigned numbers, so a negative tile origin could
                // not be expressed.
                EXPECT_GE(intOf(&written, Stile_origin, 0, d), 0);
                orr_params* cod = back->at("COD", -1, comp);
                int levels = intOf(cod, Clevels), s = intOf(&written, Ssampling, comp, d);
                // A precinct of size P in record r covers P * s << r canvas units, the product
                // being formed before the shift. With Cprecincts={64,32},{32,16} and factor 1,
                // horizontal records 0 and 1 both cover 32 units, since 16 << 1 is 32. The move
                // must be a multiple of that at every resolution, or boundaries would fall on
                // other samples. Without precincts the loop does not run.
                for (int r = 0; r <= levels && boolOf(cod, Cuse_precincts); ++r)
                    EXPECT_EQ(moved % (intOf(cod, Cprecincts, r, d) * s << r), 0) << r;
                // A move by anything but whole tiles would make the tile borders cut the image in
                // other places.
                EXPECT_EQ(moved % intOf(&written, Stiles, 0, d), 0);
            }
    }
}

} // namespace
