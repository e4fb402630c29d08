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
#include "jpeg2000/params/ord_param_markers.h"

using namespace codec_test;

namespace {

const std::string LEAD = "Orrery Core Error:\n";

int intOf(orr_params* obj, const char* name, int record = 0, int field = 0)
{
    int v = -999;
    EXPECT_TRUE(obj->get_int(name, record, field, v)) << name << " " << record << " " << field;
    return v;
}

bool boolOf(orr_params* obj, const char* name, int record = 0, int field = 0)
{
    bool v = false;
    EXPECT_TRUE(obj->get_bool(name, record, field, v)) << name << " " << record << " " << field;
    return v;
}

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
    auto siz = std::make_unique<siz_params>();
    for (const std::string& s : settings) {
        if (s[0] == 'S') {
            EXPECT_TRUE(siz->parse_attribute_string(s.c_str())) << s;
        }
    }
    std::string error = errorText([&] { siz->finalize(false); });
    if (error != "<no error>") {
        ADD_FAILURE() << error;
        return nullptr;
    }
    int tiles = tilesOf(siz.get()), comps = intOf(siz.get(), Scomponents);
    auto tree = std::make_unique<ParamTree>(siz.release(), tiles, comps);
    for (const std::string& s : settings) {
        if (s[0] != 'S') {
            EXPECT_TRUE(tree->root->parse_attribute_string(s.c_str())) << s;
        }
    }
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
    int sized = tree.root->generate_marker_segments(nullptr, -1, 0);
    std::vector<std::uint8_t> bytes = {0xFF, 0x4F};
    ByteOutput out;
    EXPECT_EQ(tree.root->generate_marker_segments(&out, -1, 0), sized);
    out.flush();
    bytes.insert(bytes.end(), out.bytes.begin(), out.bytes.end());
    EXPECT_EQ(static_cast<int>(bytes.size()) - 2, sized);
    return bytes;
}

// Reads a main header into a tree, as the code-stream set-up does.
std::unique_ptr<ParamTree> readMainHeader(const std::vector<std::uint8_t>& stream)
{
    std::vector<MarkerSegment> segments = mainHeaderSegments(stream);
    if (segments.empty() || segments.front().code != ORD_MARKER_SIZ) {
        ADD_FAILURE() << "no SIZ";
        return nullptr;
    }
    auto* siz = new siz_params;
    siz->dispatch_marker_segment(ORD_MARKER_SIZ, static_cast<int>(segments[0].body.size()), segments[0].body.data(),
                                 -1, 0);
    siz->finalize(true);
    auto tree = std::make_unique<ParamTree>(siz, tilesOf(siz), intOf(siz, Scomponents));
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
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
    return out;
}

struct WriterCase {
    std::string name;
    std::string input; // "rgb", "grey", "raw12", "pgx16"
    std::string options;
    std::vector<std::string> settings;
};

void PrintTo(const WriterCase& c, std::ostream* os)
{
    *os << c.name;
}

// OpenJPEG writes 2 guard bits; the settings name them, as any writer
// matching another's header would.
const std::vector<std::string> rgb = {"Ssize={256,256}", "Scomponents=3", "Sprecision=8", "Ssigned=no",
                                      "Ssampling={1,1}", "Creversible=yes", "Qguard=2"};
const std::vector<std::string> grey = {"Ssize={256,256}", "Scomponents=1", "Sprecision=8", "Ssigned=no",
                                       "Ssampling={1,1}", "Creversible=yes", "Qguard=2"};

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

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

class CodecParamsWriterOracle : public ::testing::TestWithParam<WriterCase> {};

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
        writeRaw(input, 512, 384, 12, {{1, 1}, {2, 2}, {2, 2}});
    } else {
        input = dir.path() + "/in.pgx";
        writePgx(input, 200, 150, 16, false);
    }
    std::vector<std::uint8_t> theirs = opjCompress(dir, input, c.options);
    ASSERT_FALSE(theirs.empty());

    std::unique_ptr<ParamTree> written = writerTree(c.settings);
    ASSERT_TRUE(written);
    std::vector<std::uint8_t> ours;
    ASSERT_EQ(errorText([&] { ours = mainHeader(*written); }), "<no error>");

    // The same segments; those whose every field the settings fix are
    // byte for byte OpenJPEG's.
    std::vector<MarkerSegment> a = parameterSegments(ours), b = parameterSegments(theirs);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].code, b[i].code) << i;
        if (a[i].code != ORD_MARKER_QCD && a[i].code != ORD_MARKER_QCC) {
            EXPECT_EQ(a[i].body, b[i].body) << std::hex << a[i].code;
        }
    }

    // Read back, attribute by attribute.
    std::unique_ptr<ParamTree> mine, opj;
    ASSERT_EQ(errorText([&] { mine = readMainHeader(ours); }), "<no error>");
    ASSERT_EQ(errorText([&] { opj = readMainHeader(theirs); }), "<no error>");
    ASSERT_TRUE(mine && opj);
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
        int bands = 3 * levels + 1, v;
        float mine_step, opj_step;
        if (reversible) {
            bool derived;
            EXPECT_FALSE(my_qcd->get_bool(Qderived, 0, 0, derived));
            EXPECT_TRUE(my_qcd->get_int(Qabs_ranges, bands - 1, 0, v));
            EXPECT_FALSE(my_qcd->get_int(Qabs_ranges, bands, 0, v));
        } else {
            EXPECT_EQ(boolOf(my_qcd, Qderived), boolOf(opj_qcd, Qderived));
            for (int band = 0; band < bands; ++band) {
                ASSERT_TRUE(my_qcd->get_float(Qabs_steps, band, 0, mine_step)) << band;
                ASSERT_TRUE(opj_qcd->get_float(Qabs_steps, band, 0, opj_step)) << band;
                EXPECT_NEAR(mine_step / opj_step, 1.0, 0.003) << "band " << band;
            }
            EXPECT_FALSE(my_qcd->get_float(Qabs_steps, bands, 0, mine_step));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, CodecParamsWriterOracle, ::testing::ValuesIn(writerCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

} // namespace
