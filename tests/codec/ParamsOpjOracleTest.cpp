// Main headers written by OpenJPEG (and GDAL through it) read into the
// parameter tree give the values opj_dump reports for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "ParamTree.h"
#include "orr/params/ord_param_markers.h"

using namespace codec_test;

namespace {

// The numbers opj_dump prints for one key, in order of appearance.
std::vector<long> dumpValues(const std::string& text, const std::string& key)
{
    std::vector<long> values;
    // The character before the key must be a space, comma or brace, so "x0" does not match inside
    // "tx0". A "2^" prefix is skipped, which makes "cblkw=2^6" yield the exponent 6. The regex is
    // a named object because the iterator keeps a pointer to it.
    std::regex re("[\\s,{]" + key + "=(?:2\\^)?(0x[0-9a-f]+|-?[0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        values.push_back(std::stol((*it)[1].str(), nullptr, 0));
    return values;
}

// The (a,b) pairs of a list line such as "preccintsize (w,h)=(3,3) (4,4)".
std::vector<std::pair<long, long>> dumpPairs(const std::string& block, const std::string& key)
{
    std::vector<std::pair<long, long>> pairs;
    // Finds the first occurrence only, so callers pass the text of one component. A missing key
    // gives an empty list, which the callers' size checks then report.
    std::size_t at = block.find(key);
    if (at == std::string::npos)
        return pairs;
    std::string line = block.substr(at, block.find('\n', at) - at);
    std::regex re("\\((-?[0-9]+),(-?[0-9]+)\\)");
    // Matching starts at the '=', which the line has to contain, and picks up the pairs after it:
    // "(w,h)=(3,3) (4,4)" gives {3,3} and {4,4}.
    auto it = std::sregex_iterator(line.begin() + static_cast<std::ptrdiff_t>(line.find('=')), line.end(), re);
    for (; it != std::sregex_iterator(); ++it)
        pairs.emplace_back(std::stol((*it)[1].str()), std::stol((*it)[2].str()));
    return pairs;
}

// The first value printed for a key.
long firstValue(const std::string& text, const std::string& key)
{
    std::vector<long> values = dumpValues(text, key);
    // The failure is recorded without ending the test, since a function that returns a value
    // cannot use ASSERT. The -999 then makes the caller's comparison fail as well.
    if (values.empty()) {
        ADD_FAILURE() << "opj_dump prints no " << key;
        return -999;
    }
    return values[0];
}

// Reads one integer attribute and records a failure if it is absent, in which case -1 comes back.
// For attributes with two dimensions, field 0 is the vertical value and field 1 the horizontal
// one.
int get(orr_params* obj, const char* name, int record = 0, int field = 0)
{
    int v = -1;
    EXPECT_TRUE(obj->get_int(name, record, field, v)) << name << " " << record << " " << field;
    return v;
}

// Rounds up: 64 gives 6, 65 gives 7, and 1 or less gives 0. `v` must not exceed 2^30, or the shift
// leaves the range of int.
int log2of(int v)
{
    int n = 0;
    while ((1 << n) < v)
        ++n;
    return n;
}

// One encoder run. `input` selects the branch in makeStream, and a negative `poc_tile` skips the
// check of progression changes.
struct Fixture {
    std::string name;
    std::string input;   // "rgb", "grey", "raw", "pgx16", "gdal"
    std::string options; // for opj_compress
    int poc_tile = -1;   // tile whose first header holds the POC records below
    std::vector<std::vector<int>> poc = {};
};

// googletest finds this overload by argument type and shows the fixture's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Fixture& f, std::ostream* os)
{
    *os << f.name;
}

// Reads the main header and every tile-part header into a tree, as the
// code-stream set-up does.
std::unique_ptr<ParamTree> readHeaders(const std::vector<std::uint8_t>& stream)
{
    // SIZ is parsed on its own first, because the tile and component counts in it are needed to
    // build the rest of the tree.
    std::vector<MarkerSegment> main = mainHeaderSegments(stream);
    EXPECT_FALSE(main.empty());
    EXPECT_EQ(main.front().code, ORD_MARKER_SIZ);
    auto* siz = new siz_params;
    std::unique_ptr<ParamTree> holder;
    {
        // The guard owns `siz` until release() passes it to the ParamTree, so an exception while
        // parsing does not leak it. The plain pointer stays valid throughout, whichever
        // make_unique argument is evaluated first.
        std::unique_ptr<siz_params> guard(siz);
        EXPECT_TRUE(siz->dispatch_marker_segment(ORD_MARKER_SIZ, static_cast<int>(main.front().body.size()),
                                                  main.front().body.data(), -1, 0));
        siz->finalize(true);
        int size_y = get(siz, Ssize, 0, 0), size_x = get(siz, Ssize, 0, 1);
        int to_y = get(siz, Stile_origin, 0, 0), to_x = get(siz, Stile_origin, 0, 1);
        int t_y = get(siz, Stiles, 0, 0), t_x = get(siz, Stiles, 0, 1);
        // Tile counts are rounded up in both directions. Size 273, tile origin 5 and tile width
        // 100 give (273 - 5 + 99) / 100 = 3 columns.
        int tiles = ((size_y - to_y + t_y - 1) / t_y) * ((size_x - to_x + t_x - 1) / t_x);
        holder = std::make_unique<ParamTree>(guard.release(), tiles, get(siz, Scomponents));
    }
    // Starts at 1 because segment 0 is the SIZ that has already been parsed.
    for (std::size_t i = 1; i < main.size(); ++i)
        holder->root->dispatch_marker_segment(main[i].code, static_cast<int>(main[i].body.size()), main[i].body.data(),
                                              -1, 0);
    // The main header is finalised before any tile header is read, since the tile objects build on
    // its values.
    holder->root->finalize_all(-1);
    for (const TilePartHeader& header : tilePartHeaders(stream)) {
        for (const MarkerSegment& seg : header.segments)
            holder->root->dispatch_marker_segment(seg.code, static_cast<int>(seg.body.size()), seg.body.data(),
                                                  header.tile, header.tpart);
        // A tile is finalised once, after the segments of its first tile-part. Segments of later
        // tile-parts are still dispatched, but do not trigger it again.
        if (header.tpart == 0)
            holder->root->finalize_all(header.tile);
    }
    return holder;
}

// Carries no state of its own. It lets both tests below run on the same list of fixtures.
class CodecParamsOpjOracle : public ::testing::TestWithParam<Fixture> {};

// Writes the fixture's code-stream into `dir`; its bytes, with `input` set to
// the file.
std::vector<std::uint8_t> makeStream(const Fixture& f, const TempDir& dir, std::string& input)
{
    std::vector<std::uint8_t> stream;
    if (f.input == "rgb" || f.input == "grey") {
        input = dir.path() + (f.input == "rgb" ? "/in.ppm" : "/in.pgm");
        writePnm(input, 256, 256, f.input == "rgb" ? 3 : 1);
    } else if (f.input == "raw") {
        input = dir.path() + "/in.raw";
        // A raw file has no header, so the size, depth and samplings here must agree with the -F
        // option of the "subsampled_raw" fixture.
        writeRaw(input, 512, 384, 12, {{1, 1}, {2, 2}, {2, 2}});
    } else if (f.input == "pgx16") {
        input = dir.path() + "/in.pgx";
        writePgx(input, 200, 150, 16, false);
    }
    if (f.input == "gdal") {
        std::string pgm = dir.path() + "/in.pgm", tif = dir.path() + "/int16.tif", out = dir.path() + "/out.j2k";
        writePnm(pgm, 300, 200, 1);
        // Stretching 0..255 to -2000..2000 as Int16 gives signed samples, so the signed flag is
        // tested with a true value. The fixture's `options` play no part in this branch.
        EXPECT_EQ(run("gdal_translate -q -ot Int16 -scale 0 255 -2000 2000 '" + pgm + "' '" + tif + "'"), 0);
        EXPECT_EQ(run("gdal_translate -q -of JP2OpenJPEG -co CODEC=J2K -co REVERSIBLE=YES '" + tif + "' '" + out + "'"), 0);
        stream = readFile(out);
        input = out;
    } else {
        stream = opjCompress(dir, input, f.options);
        // `input` first named the source image for the encoder. From here on it names the
        // code-stream, which is what opj_dump has to read.
        input = dir.path() + "/out.j2c";
    }
    return stream;
}

// Two independent readers see the same bytes: opj_dump on the file and the parameter tree on the
// stream in memory. The keys are compared in the order geometry, coding style, components,
// progression changes.
TEST_P(CodecParamsOpjOracle, MainHeaderMatchesOpjDump)
{
    const Fixture& f = GetParam();
    TempDir dir;
    std::string input;
    std::vector<std::uint8_t> stream = makeStream(f, dir, input);
    ASSERT_FALSE(stream.empty());
    std::string dump = opjDump(input);
    // Stops here if the tool failed or printed something else, with its output in the message,
    // instead of reporting every key as missing.
    ASSERT_NE(dump.find("Image info"), std::string::npos) << dump;

    std::unique_ptr<ParamTree> tree = readHeaders(stream);
    siz_params* siz = tree->root;

    // Image and tile geometry.
    EXPECT_EQ(firstValue(dump, "x0"), get(siz, Sorigin, 0, 1));
    // The dump names x and y separately, while the tree stores y in field 0 and x in field 1, so
    // the indices are crossed on purpose throughout this block.
    EXPECT_EQ(firstValue(dump, "y0"), get(siz, Sorigin, 0, 0));
    EXPECT_EQ(firstValue(dump, "x1"), get(siz, Ssize, 0, 1));
    EXPECT_EQ(firstValue(dump, "y1"), get(siz, Ssize, 0, 0));
    int comps = get(siz, Scomponents);
    EXPECT_EQ(firstValue(dump, "numcomps"), comps);
    // Values are listed in order of appearance, so entry k belongs to component k. "tdx" does not
    // slip into the "dx" list, because dumpValues wants a separator before the key.
    std::vector<long> dx = dumpValues(dump, "dx"), dy = dumpValues(dump, "dy"), prec = dumpValues(dump, "prec"),
                      sgnd = dumpValues(dump, "sgnd");
    ASSERT_GE(dx.size(), static_cast<std::size_t>(comps));
    for (int c = 0; c < comps; ++c) {
        std::size_t k = static_cast<std::size_t>(c);
        EXPECT_EQ(dx[k], get(siz, Ssampling, c, 1));
        EXPECT_EQ(dy[k], get(siz, Ssampling, c, 0));
        EXPECT_EQ(prec[k], get(siz, Sprecision, c));
        bool s = false;
        EXPECT_TRUE(siz->get_bool(Ssigned, c, 0, s));
        EXPECT_EQ(sgnd[k], s ? 1 : 0);
    }
    EXPECT_EQ(firstValue(dump, "tx0"), get(siz, Stile_origin, 0, 1));
    EXPECT_EQ(firstValue(dump, "ty0"), get(siz, Stile_origin, 0, 0));
    EXPECT_EQ(firstValue(dump, "tdx"), get(siz, Stiles, 0, 1));
    EXPECT_EQ(firstValue(dump, "tdy"), get(siz, Stiles, 0, 0));
    EXPECT_EQ(firstValue(dump, "tw") * firstValue(dump, "th"), tree->cluster("COD")->get_num_tiles());

    // Coding style of the main header.
    std::string coding = dump.substr(dump.find("default tile {"));
    orr_params* cod = tree->cluster("COD");
    // The results of get_bool are ignored below, so an attribute that is not set counts as false.
    bool precincts = false, sop = false, eph = false, ycc = false;
    cod->get_bool(Cuse_precincts, 0, 0, precincts);
    cod->get_bool(Cuse_sop, 0, 0, sop);
    cod->get_bool(Cuse_eph, 0, 0, eph);
    cod->get_bool(Cycc, 0, 0, ycc);
    // The style byte has bit 0 for precincts, bit 1 for SOP and bit 2 for EPH. The "sop_eph"
    // fixture therefore gives 2 + 4 = 6.
    EXPECT_EQ(firstValue(coding, "csty"), (precincts ? 1 : 0) | (sop ? 2 : 0) | (eph ? 4 : 0));
    EXPECT_EQ(firstValue(coding, "prg"), get(cod, Corder));
    EXPECT_EQ(firstValue(coding, "numlayers"), get(cod, Clayers));
    EXPECT_EQ(firstValue(coding, "mct"), ycc ? 1 : 0);

    // Per component: coding style, quantisation and region of interest.
    for (int c = 0; c < comps; ++c) {
        std::size_t at = coding.find("comp " + std::to_string(c) + " {");
        ASSERT_NE(at, std::string::npos);
        // The block ends 20 characters from the start of "roishift", enough for the key and its
        // value. What follows may belong to the next component, but firstValue takes the first
        // match.
        std::string block = coding.substr(at, coding.find("roishift", at) + 20 - at);
        orr_params* ccod = tree->at("COD", -1, c);
        orr_params* cqcd = tree->at("QCD", -1, c);
        orr_params* crgn = tree->at("RGN", -1, c);
        int levels = get(ccod, Clevels);
        // A resolution count is one more than the number of decomposition levels, so "-n 1" means
        // 0 levels.
        EXPECT_EQ(firstValue(block, "numresolutions"), levels + 1);
        // The tree keeps block sizes in samples while the dump gives exponents, so a width of 64
        // is compared as 6.
        EXPECT_EQ(firstValue(block, "cblkw"), log2of(get(ccod, Cblk, 0, 1)));
        EXPECT_EQ(firstValue(block, "cblkh"), log2of(get(ccod, Cblk, 0, 0)));
        EXPECT_EQ(firstValue(block, "cblksty"), get(ccod, Cmodes));
        bool rev = false;
        EXPECT_TRUE(ccod->get_bool(Creversible, 0, 0, rev));
        EXPECT_EQ(firstValue(block, "qmfbid"), rev ? 1 : 0);
        // Kernel 1 is the reversible 5/3 transform and kernel 0 the irreversible 9/7 one.
        EXPECT_EQ(get(ccod, Ckernels), rev ? 1 : 0);
        if (precincts) {
            auto sizes = dumpPairs(block, "preccintsize");
            ASSERT_EQ(sizes.size(), static_cast<std::size_t>(levels + 1));
            for (int r = 0; r <= levels; ++r) {
                // The dump starts at the lowest resolution and the tree's records at the highest,
                // so with 5 levels entry 0 is compared with record 5.
                EXPECT_EQ(sizes[static_cast<std::size_t>(r)].first, log2of(get(ccod, Cprecincts, levels - r, 1)));
                EXPECT_EQ(sizes[static_cast<std::size_t>(r)].second, log2of(get(ccod, Cprecincts, levels - r, 0)));
            }
        }
        bool derived = false;
        // The return value matters here. Without the attribute there is no quantisation (style 0),
        // otherwise the steps are derived from one value (1) or given per band (2).
        bool has_derived = cqcd->get_bool(Qderived, 0, 0, derived);
        long qntsty = firstValue(block, "qntsty");
        EXPECT_EQ(qntsty, !has_derived ? 0 : (derived ? 1 : 2));
        EXPECT_EQ(firstValue(block, "numgbits"), get(cqcd, Qguard));
        auto steps = dumpPairs(block, "stepsizes");
        // One lowest band plus three for each level: 5 levels give 16 bands and 0 levels give 1.
        std::size_t bands = static_cast<std::size_t>(3 * levels + 1);
        ASSERT_EQ(steps.size(), bands);
        // With derived steps the header signals a value for the first band alone, so that is the
        // one compared.
        for (std::size_t b = 0; b < (qntsty == 1 ? 1 : bands); ++b) {
            int r = static_cast<int>(b);
            if (qntsty == 0) {
                EXPECT_EQ(steps[b].second, get(cqcd, Qabs_ranges, r)) << b;
            } else {
                float step = -1;
                EXPECT_TRUE(cqcd->get_float(Qabs_steps, r, 0, step));
                // The pair is mantissa and exponent: 1024 and 3 give (1 + 0.5) / 8 = 0.1875. An
                // 11-bit mantissa fits a float exactly, so the values can be compared for equality
                // without a tolerance.
                EXPECT_EQ(step, static_cast<float>(std::ldexp(1.0 + steps[b].first / 2048.0, -static_cast<int>(steps[b].second))))
                    << b;
            }
        }
        // Stays 0 when the component has no region of interest, which is also what the dump shows
        // then.
        int shift = 0;
        crgn->get_int(Rshift, 0, 0, shift);
        EXPECT_EQ(firstValue(block, "roishift"), shift);
    }

    // Progression changes in a tile-part header.
    if (f.poc_tile >= 0) {
        // Asks for the tile's own object instead of the one answering for the position, so a
        // main-header object cannot stand in for it. The encoder option counts tiles from 1, so
        // its T1 is tile 0 here.
        orr_params* poc = tree->cluster("POC")->find_instance(f.poc_tile, -1, 0);
        ASSERT_NE(poc, nullptr);
        for (std::size_t r = 0; r < f.poc.size(); ++r)
            for (int field = 0; field < 6; ++field)
                EXPECT_EQ(get(poc, Porder, static_cast<int>(r), field), f.poc[r][static_cast<std::size_t>(field)]);
        // Reading one record past the last must fail, which shows that no extra progression change
        // was taken in.
        int v;
        EXPECT_FALSE(poc->get_int(Porder, static_cast<int>(f.poc.size()), 0, v, true, false));
    }
}

// The parameter segments of a header, ordered by marker code (each class
// writes its own, so the order across classes is the writer's choice).
std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> parameterSegments(
    const std::vector<MarkerSegment>& segments)
{
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> out;
    for (const MarkerSegment& seg : segments)
        if (seg.code != 0xFF64 && seg.code != 0xFF55 && seg.code != 0xFF58) // COM, TLM, PLT
            out.emplace_back(seg.code, seg.body);
    // Sorting looks at the code alone and is stable, so several segments with the same code keep
    // their order in the header and a swap among them still shows up.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// Parses a stream, generates its headers again from the tree and expects the same segment bodies
// byte for byte. This also catches values that are read correctly but written in another form.
TEST_P(CodecParamsOpjOracle, RegeneratedHeadersEqualTheOriginalSegments)
{
    const Fixture& f = GetParam();
    TempDir dir;
    std::string input;
    std::vector<std::uint8_t> stream = makeStream(f, dir, input);
    ASSERT_FALSE(stream.empty());
    std::unique_ptr<ParamTree> tree = readHeaders(stream);
    tree->root->clear_marks();

    // Sizes first, as the code-stream writer does, then writes.
    auto generate = [&](int tile) {
        // A call without an output returns just the length. The real call must return the same
        // number, because a writer relies on it before any byte is out.
        int sized = tree->root->generate_marker_segments(nullptr, tile, 0);
        // The two bytes are the SOC marker, which lets mainHeaderSegments parse the generated
        // bytes, tile headers included. The size check below subtracts them again.
        std::vector<std::uint8_t> bytes = {0xFF, 0x4F};
        {
            ByteOutput out;
            EXPECT_EQ(tree->root->generate_marker_segments(&out, tile, 0), sized) << tile;
            // Buffered bytes reach `out.bytes` with the flush, so it has to come before the copy.
            out.flush();
            bytes.insert(bytes.end(), out.bytes.begin(), out.bytes.end());
        }
        EXPECT_EQ(static_cast<int>(bytes.size()) - 2, sized) << tile;
        return mainHeaderSegments(bytes);
    };
    EXPECT_EQ(parameterSegments(generate(-1)), parameterSegments(mainHeaderSegments(stream)));
    for (const TilePartHeader& header : tilePartHeaders(stream)) {
        // `generate` writes tile-part 0, so headers of later tile-parts have nothing to be
        // compared with.
        if (header.tpart == 0) {
            EXPECT_EQ(parameterSegments(generate(header.tile)), parameterSegments(header.segments))
                << "tile " << header.tile;
        }
    }
}

// Fields left out keep their defaults, so the one fixture with a POC list is the one that runs
// that check. In its records the last number is the progression order, where 4 stands for CPRL.
const Fixture fixtures[] = {
    {"defaults", "rgb", ""},
    {"one_resolution", "rgb", "-n 1"},
    {"eight_resolutions", "rgb", "-n 8"},
    {"blocks_16x64", "grey", "-b 16,64"},
    {"precincts", "rgb", "-c [256,256],[128,128]"},
    {"lrcp", "grey", "-p LRCP"},
    {"rlcp", "grey", "-p RLCP"},
    {"rpcl", "grey", "-p RPCL"},
    {"pcrl", "grey", "-p PCRL"},
    {"cprl", "grey", "-p CPRL"},
    {"layers", "rgb", "-r 80,40,20,10"},
    {"irreversible", "rgb", "-I"},
    {"one_guard_bit", "grey", "-GuardBits 1"},
    {"roi", "rgb", "-ROI c=0,U=5"},
    {"poc", "rgb", "-t 128,128 -POC T1=0,0,1,5,3,CPRL/T1=5,0,1,6,3,CPRL", 0, {{0, 0, 1, 5, 3, 4}, {5, 0, 1, 6, 3, 4}}},
    {"all_modes", "grey", "-M 63"},
    {"sop_eph", "rgb", "-SOP -EPH"},
    {"offsets_and_tiles", "rgb", "-d 17,33 -T 5,7 -t 100,90"},
    {"subsampled_raw", "raw", "-F 512,384,3,12,s@1x1:2x2:2x2"},
    {"pgx_16_bit", "pgx16", ""},
    {"subsampled", "rgb", "-s 2,2"},
    {"gdal_int16", "gdal", ""},
};

// The name becomes part of the test name, so it must be unique and use just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, CodecParamsOpjOracle, ::testing::ValuesIn(fixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return info.param.name; });

} // namespace
