/*
 * Checks how attribute values are stored, inherited and refused in a tree of linked parameter
 * objects, one cluster per class, addressed by tile, component and instance, with -1 for the main
 * header or for no particular component. The tests build a small ParamTree, write values at chosen
 * positions or dispatch raw marker bodies, then read back through `get_int` and its relatives.
 * Errors are captured as text by `errorText`, which yields "<no error>" for a call that raises
 * none. Tile and component counts are fixed when a tree is built and bound the positions that
 * later calls may name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "ParamTree.h"
#include "orr/params/ord_param_markers.h"

using codec_test::errorText;
using codec_test::ParamTree;
using codec_test::RecordingSink;

namespace {

// Prefix of the expected error texts. It is a plain pointer, so one side of a concatenation must
// be a std::string, hence the `std::string(LEAD) +` before literals below.
const char* const LEAD = "Orrery Core Error:\n";

// Attribute names of each class in definition order, read from its
// descriptions.
std::vector<std::string> describedNames(orr_params* obj)
{
    RecordingSink sink;
    obj->describe_attributes(sink, false);
    std::vector<std::string> names;
    std::istringstream lines(sink.text());
    // One description line yields one name, the text before the first `[` or `=`. A line with
    // neither is kept whole, since `substr` accepts the npos that the search returns.
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(0, line.find_first_of("[=")));
    return names;
}

// Vector equality makes a missing, extra or reordered attribute fail alike. The names of the other
// classes are then tried on each class, where the lookup must raise an error rather than find
// something.
TEST(CodecParamsCatalogue, ClassesDefineTheirAttributesInOrderAndNoOthers)
{
    const std::map<std::string, std::vector<std::string>> catalogue = {
        {"SIZ", {"Sprofile", "Sextensions", "Sbroadcast", "Scap", "SCpart2_caps", "Ssize", "Sorigin", "Stiles",
                 "Stile_origin", "Scomponents", "Ssigned", "Sprecision", "Ssampling", "Sdims", "Mcomponents",
                 "Msigned", "Mprecision"}},
        {"COD", {"Cycc", "Cmct", "Clayers", "Cuse_sop", "Cuse_eph", "Corder", "Calign_blk_last", "Clevels", "Cads",
                 "Cdfs", "Cdecomp", "Creversible", "Ckernels", "Catk", "Cuse_precincts", "Cprecincts", "Cblk",
                 "Cmodes", "Cweight", "Clev_weights", "Cband_weights", "Creslengths", "Cagglengths"}},
        {"QCD", {"Qguard", "Qderived", "Qstep", "Qabs_steps", "Qabs_ranges"}},
        {"RGN", {"Rshift", "Rlevels", "Rweight"}},
        {"POC", {"Porder"}},
        {"CRG", {"CRGoffset"}},
        {"ORG", {"ORGtparts", "ORGgen_plt", "ORGplt_parts", "ORGgen_tlm", "ORGtlm_style", "ORGtpart_interrupts"}},
        {"ATK", {"Kreversible", "Ksymmetric", "Kextension", "Ksteps", "Kcoeffs"}},
        {"ADS", {"Ddecomp", "DOads", "DSads"}},
        {"DFS", {"DSdfs"}},
        {"MCT", {"Mmatrix_size", "Mmatrix_coeffs", "Mvector_size", "Mvector_coeffs", "Mtriang_size",
                 "Mtriang_coeffs"}},
        {"MCC", {"Mstage_inputs", "Mstage_outputs", "Mstage_collections", "Mstage_xforms"}},
        {"MCO", {"Mnum_stages", "Mstages"}},
    };
    ParamTree tree(2, 3);
    std::size_t total = 0;
    for (const auto& [cluster, names] : catalogue) {
        orr_params* head = tree.cluster(cluster.c_str());
        ASSERT_NE(head, nullptr) << cluster;
        EXPECT_EQ(describedNames(head), names) << cluster;
        total += names.size();
        // Every other class's names are unknown here.
        for (const auto& [other, other_names] : catalogue)
            if (other != cluster)
                for (const std::string& name : other_names) {
                    const char* n = name.c_str();
                    std::string text = errorText([&] {
                        RecordingSink out;
                        head->describe_attribute(n, out);
                    });
                    EXPECT_NE(text.find("invalid attribute identifier"), std::string::npos) << cluster << " " << name;
                }
    }
    // Sum of the table's rows: 17 for SIZ, 23 for COD and 37 for the rest. It catches a name
    // removed from the table and its class together, which the comparison per class would let
    // through.
    EXPECT_EQ(total, 77u);
}

TEST(CodecParamsCatalogue, RecordsHaveTheFieldCountsOfTheirPatterns)
{
    ParamTree tree(1, 1);
    struct Case {
        const char* cluster;
        const char* name;
        int fields;
    };
    // Each count is probed at its edge: index `fields - 1` is legal, `fields` is not. For Porder,
    // index 5 merely has no value while 6 raises an error. Fields listed here must not be floating
    // point, since `get_int` raises a different error for those.
    const Case cases[] = {{"POC", Porder, 6},        {"ATK", Ksteps, 4}, {"MCC", Mstage_xforms, 5},
                          {"SIZ", Sbroadcast, 3},    {"COD", Cprecincts, 2}, {"COD", Clevels, 1},
                          {"ORG", ORGtlm_style, 2}};
    for (const Case& c : cases) {
        orr_params* head = tree.cluster(c.cluster);
        int v;
        // A fresh tree holds no value here, so a legal index returns false without raising.
        EXPECT_FALSE(head->get_int(c.name, 0, c.fields - 1, v)) << c.name;
        EXPECT_NE(errorText([&] { head->get_int(c.name, 0, c.fields, v); }).find("invalid field index"),
                  std::string::npos)
            << c.name;
    }
}

// A COD cluster of 3 tiles and 3 components with values at chosen positions,
// read back at every position.
TEST(CodecParamsTree, InheritanceGoesTileComponentTileComponentMain)
{
    ParamTree tree(3, 3);
    orr_params* cod = tree.cluster("COD");
    cod->set_int(Clevels, 0, 0, 5);                                  // main header
    // `access_instance` takes tile, component and instance, and creates the object if it is not
    // there yet.
    cod->access_instance(-1, 1, 0)->set_int(Clevels, 0, 0, 4);       // main, component 1
    cod->access_instance(0, -1, 0)->set_int(Clevels, 0, 0, 3);       // tile 0
    cod->access_instance(1, 2, 0)->set_int(Clevels, 0, 0, 2);        // tile 1, component 2
    struct Case {
        int tile, comp, expected;
    };
    // The lookup order is own value, tile default, main header's component, main header. Tile 0,
    // component 1 stops at the tile's 3 and does not reach the component's 4; tile 1, component 1
    // finds nothing in its tile and goes on to 4; tile 2, component 0 ends at 5.
    const Case cases[] = {
        {-1, -1, 5}, {-1, 0, 5}, {-1, 1, 4}, {-1, 2, 5}, // main header
        {0, -1, 3},  {0, 0, 3},  {0, 1, 3},  {0, 2, 3},  // the tile default beats the main component
        {1, -1, 5},  {1, 0, 5},  {1, 1, 4},  {1, 2, 2},  // no tile default of its own
        {2, -1, 5},  {2, 0, 5},  {2, 1, 4},  {2, 2, 5},
    };
    for (const Case& c : cases) {
        // `tree.at` must give a readable object even at positions that have no object of their
        // own; the read then goes through whichever object stands in.
        orr_params* obj = tree.at("COD", c.tile, c.comp);
        ASSERT_NE(obj, nullptr);
        int v = -1;
        EXPECT_TRUE(obj->get_int(Clevels, 0, 0, v));
        EXPECT_EQ(v, c.expected) << "tile " << c.tile << " comp " << c.comp;
    }
    // Tile 0 with the main header's component 1 object made its own
    // tile-component object, so both inherit paths stay open.
    EXPECT_NE(cod->find_instance(0, 1, 0), nullptr);
    // Reading this position in the loop above left no object behind, and the main header has none
    // for component 0 that would have called for one.
    EXPECT_EQ(cod->find_instance(0, 0, 0), nullptr);
}

// The last three arguments of `get_int` permit inheritance, extrapolation and derived values, in
// that order. Left out, all three are permitted.
TEST(CodecParamsTree, OwnValuesAreFinalAndExtrapolationAndDerivedValuesFollowTheFlags)
{
    ParamTree tree(1, 1);
    orr_params* cod = tree.cluster("COD");
    orr_params* tile = cod->access_instance(0, -1, 0);
    orr_params* tc = cod->access_instance(0, 0, 0);
    tile->set_int(Cprecincts, 0, 0, 64);
    tile->set_int(Cprecincts, 1, 0, 32);
    // A single record at the tile-component cuts off the tile's two records as a whole; they do
    // not fill its gaps one by one.
    tc->set_int(Cprecincts, 0, 0, 128);
    int v = 0;
    // Record 1 is missing from the tile-component's own values: nothing is
    // inherited, but extrapolation (flag 2) repeats its last record.
    EXPECT_FALSE(tc->get_int(Cprecincts, 1, 0, v, true, false));
    // Repeats the tile-component's own last record, 128, not the tile's record 1, which is 32.
    EXPECT_TRUE(tc->get_int(Cprecincts, 1, 0, v, true, true));
    EXPECT_EQ(v, 128);
    // Two records, reading record 5.
    EXPECT_TRUE(tile->get_int(Cprecincts, 5, 0, v));
    EXPECT_EQ(v, 32);
    // With extrapolation off, a record past the two that are stored counts as absent.
    EXPECT_FALSE(tile->get_int(Cprecincts, 5, 0, v, true, false));
    tile->set_int(Creslengths, 0, 0, 1000); // flag 1 only
    tile->set_int(Creslengths, 1, 0, 2000);
    // Creslengths is defined without extrapolation, so the caller's permission changes nothing.
    EXPECT_FALSE(tile->get_int(Creslengths, 5, 0, v));
    // Derived values may be refused; the reader then inherits.
    cod->set_int(Cblk, 0, 0, 32);
    tile->set_int(Cblk, 0, 0, 16);
    // The mark applies to the tile's 16. With derived values refused, the next read passes over it
    // to the main header's 32; with them allowed, the 16 is back.
    tile->set_derived(Cblk);
    EXPECT_TRUE(tile->get_int(Cblk, 0, 0, v, true, true, false));
    EXPECT_EQ(v, 32);
    EXPECT_TRUE(tile->get_int(Cblk, 0, 0, v));
    EXPECT_EQ(v, 16);
    // A name passed as an equal text rather than the defining object.
    std::string name = "Cblk";
    // The buffer of `name` has another address than the `Cblk` constant, so a lookup that compared
    // addresses alone would fail here.
    EXPECT_TRUE(tile->get_int(name.c_str(), 0, 0, v));
}

TEST(CodecParamsTree, SettersRefuseValuesTheFieldCannotHold)
{
    ParamTree tree(1, 2);
    orr_params* cod = tree.cluster("COD");
    // Clayers belongs to a tile as a whole, so its refusal can be provoked only on a component's
    // object.
    orr_params* comp = cod->access_instance(-1, 0, 0);
    struct Case {
        std::function<void()> set;
        std::string expected; // empty: accepted
    };
    // Some cases straddle a limit: Corder takes 4 and refuses 5; Cmodes takes combined flags up to
    // 255, and 256 is the first bit outside them. The cases share one tree and accepted values
    // stay in it, which does not matter because the refusals depend on how an attribute is
    // defined, not on what is stored.
    const Case cases[] = {
        {[&] { cod->set_int(Cuse_sop, 0, 0, 2); },
         "Attempting to set a boolean code-stream parameter attribute field with an integer not equal to 0 or 1!\n"
         "The attribute name is \"Cuse_sop\"."},
        {[&] { cod->set_int(Corder, 0, 0, 5); },
         "Attempting to set a code-stream attribute field using an integer value which does not match any of the "
         "defined translation values for the field!\nThe attribute name is \"Corder\"."},
        {[&] { cod->set_int(Corder, 0, 0, 4); }, ""},
        {[&] { cod->set_int(Cmodes, 0, 0, 3); }, ""},
        {[&] { cod->set_int(Cmodes, 0, 0, 255); }, ""},
        {[&] { cod->set_int(Cmodes, 0, 0, 256); },
         "Attempting to set a code-stream attribute field using an integer value which is incompatible with the "
         "flags defined for the field!\nThe attribute name is \"Cmodes\"."},
        {[&] { cod->set_int(Cweight, 0, 0, 1); },
         "Attempting to set a floating point code-stream parameter attribute field with the integer access method!\n"
         "The attribute name is \"Cweight\"."},
        {[&] { cod->set_float(Clevels, 0, 0, 1.0); },
         "Attempting to set an integer code-stream parameter attribute field with the floating point access "
         "method!\nThe attribute name is \"Clevels\"."},
        {[&] { cod->set_bool(Clevels, 0, 0, true); },
         "Attempting to set a non-boolean code-stream parameter attribute field with the boolean access method!\n"
         "The attribute name is \"Clevels\"."},
        {[&] { comp->set_int(Clayers, 0, 0, 3); },
         "Attempt to set a non-tile-specific code-stream attribute in a specific component!\nThe attribute name is "
         "\"Clayers\"."},
        {[&] { cod->set_int(Clevels, 1, 0, 3); },
         "Attempting to write multiple records to a code-stream attribute, \"Clevels\", which can accept only single "
         "attributes!"},
        {[&] { cod->set_int("Cnothing", 0, 0, 3); },
         "Attempt to set a code-stream attribute using the invalid name, \"Cnothing\"!"},
        {[&] { cod->set_int(Cblk, 0, 2, 3); },
         "Attempt to set a code-stream attribute, with an invalid field index!\nThe attribute name is \"Cblk\".\n"
         "The field index is 2."},
        {[&] {
             int v;
             cod->get_int(Cweight, 0, 0, v);
         },
         "Attempting to access a floating point code-stream attribute field with the integer access method!\nThe "
         "attribute name is \"Cweight\"."},
        {[&] {
             bool v;
             cod->get_bool(Clevels, 0, 0, v);
         },
         "Attempting to access a non-boolean code-stream attribute field with the boolean access method!\nThe "
         "attribute name is \"Clevels\"."},
    };
    // Whole texts are compared, so a change of wording in the core shows up here.
    for (const Case& c : cases) {
        std::string text = errorText(c.set);
        if (c.expected.empty())
            EXPECT_EQ(text, "<no error>");
        else
            EXPECT_EQ(text, LEAD + c.expected);
    }
}

TEST(CodecParamsTree, ChangedFlagsFollowRealChanges)
{
    ParamTree tree(1, 1);
    orr_params* cod = tree.cluster("COD");
    cod->set_int(Cprecincts, 0, 0, 64);
    cod->set_int(Cprecincts, 1, 0, 64);
    // `clear_marks` makes the present state the baseline against which later writes count as
    // changes, while the values stay.
    tree.root->clear_marks();
    EXPECT_FALSE(tree.root->has_changes());
    cod->set_int(Cprecincts, 1, 0, 64); // the value it holds
    EXPECT_FALSE(tree.root->has_changes());
    // A read of record 3 would already have returned 64 by extrapolation, but storing it lengthens
    // the record list, and that counts as a change.
    cod->set_int(Cprecincts, 3, 0, 64); // beyond the 2 known records, equal value
    // The root reports a change made in a linked cluster.
    EXPECT_TRUE(tree.root->has_changes());
    EXPECT_TRUE(cod->is_changed());
}

// Seven bytes: one each for RS and CS, two for LYE, then one each for RE, CE and the order. CS and
// CE take one byte only while the image has fewer than 257 components.
std::vector<std::uint8_t> pocBody()
{
    return {0, 0, 0, 1, 5, 3, 4}; // one record: RS 0, CS 0, LYE 1, RE 5, CE 3, CPRL
}

TEST(CodecParamsTree, PocSegmentsFillSuccessiveInstancesOfTheirTile)
{
    ParamTree tree(2, 3);
    // A POC body can be cut into fields only when the component count is known, as it sets the
    // width of CS and CE.
    tree.root->set_int(Scomponents, 0, 0, 3);
    // Dispatch arguments are marker code, body, tile and tile-part. Two segments share tile-part 0
    // and the third comes in tile-part 2; they fill instances 0, 1 and 2.
    EXPECT_TRUE(tree.dispatch(ORD_MARKER_POC, pocBody(), 1, 0));
    EXPECT_TRUE(tree.dispatch(ORD_MARKER_POC, pocBody(), 1, 0));
    EXPECT_TRUE(tree.dispatch(ORD_MARKER_POC, pocBody(), 1, 2)); // a later tile-part of the same tile
    orr_params* poc = tree.cluster("POC");
    for (int inst = 0; inst < 3; ++inst) {
        orr_params* obj = poc->find_instance(1, -1, inst);
        ASSERT_NE(obj, nullptr) << inst;
        EXPECT_TRUE(obj->is_marked());
        int v = 0;
        // Field 3 is RE, which is 5 in the body above.
        EXPECT_TRUE(obj->get_int(Porder, 0, 3, v));
        EXPECT_EQ(v, 5);
    }
    // The main header takes one POC segment only.
    EXPECT_TRUE(tree.dispatch(ORD_MARKER_POC, pocBody(), -1, 0));
    // A second segment is answered with false instead of an error, and no second instance is made.
    EXPECT_FALSE(tree.dispatch(ORD_MARKER_POC, pocBody(), -1, 0));
    EXPECT_EQ(poc->find_instance(-1, -1, 1), nullptr);
}

TEST(CodecParamsTree, CodAndQcdObjectsComeInPairs)
{
    ParamTree tree(4, 2);
    orr_params* cod = tree.cluster("COD");
    orr_params* qcd = tree.cluster("QCD");
    // Creating one tile-component object brings the tile default with it, in COD and QCD alike,
    // but nothing for the neighbouring component 0.
    ASSERT_NE(cod->access_instance(2, 1, 0), nullptr);
    EXPECT_NE(cod->find_instance(2, -1, 0), nullptr);
    EXPECT_NE(qcd->find_instance(2, 1, 0), nullptr);
    EXPECT_NE(qcd->find_instance(2, -1, 0), nullptr);
    EXPECT_EQ(qcd->find_instance(2, 0, 0), nullptr);
    // A tile's ADS object gives QCD objects for the tile and all its components.
    orr_params* ads = tree.cluster("ADS");
    // Instance 5 is reached directly, without instances 0 to 4 being made first.
    ASSERT_NE(ads->access_instance(3, -1, 5), nullptr);
    for (int c = -1; c < 2; ++c) {
        EXPECT_NE(qcd->find_instance(3, c, 0), nullptr) << c;
        EXPECT_NE(cod->find_instance(3, c, 0), nullptr) << c;
    }
    // Positions outside the cluster, and instances of clusters without them.
    EXPECT_EQ(cod->access_instance(4, 0, 0), nullptr);
    // Valid tiles are 0 to 3, valid components 0 and 1, and COD has a single instance. Requests
    // beyond these give null rather than an error.
    EXPECT_EQ(cod->access_instance(0, 2, 0), nullptr);
    EXPECT_EQ(cod->access_instance(0, 0, 1), nullptr);
}

TEST(CodecParamsTree, LinkRefusesMismatchedClusters)
{
    ParamTree tree(2, 3);
    cod_params* second = new cod_params;
    // Four components are declared against the tree's three. The refused object has not become
    // part of the tree, so the test frees it itself.
    std::string text = errorText([&] { second->link(tree.root, -1, -1, 2, 4); });
    EXPECT_EQ(text, std::string(LEAD) +
                        "Call to `orr_params::link' specifies a different number of tiles or components to the number "
                        "with which the first parameter object of the same class was linked.");
    delete second;
    crg_params* crg = new crg_params;
    // A count of zero components leads to the other message, the one about indices.
    text = errorText([&] { crg->link(tree.root, -1, -1, 2, 0); });
    EXPECT_NE(text.find("Illegal tile or component indices supplied to `orr_params::link'"), std::string::npos);
    delete crg;
}

TEST(CodecParamsTree, DestroyingATileDefaultEmptiesItsRow)
{
    ParamTree tree(3, 2);
    orr_params* cod = tree.cluster("COD");
    cod->access_instance(-1, 1, 0)->set_int(Clevels, 0, 0, 1);
    orr_params* tile = cod->access_instance(1, -1, 0);
    // Tile 1 has an object for component 1 because the main header has one there.
    ASSERT_NE(cod->find_instance(1, 1, 0), nullptr);
    // Deleting the tile default also removes its tile-component objects, and the row stays closed:
    // later requests give null whichever way the last argument is set.
    delete tile;
    for (int c = -1; c < 2; ++c) {
        EXPECT_EQ(cod->access_instance(1, c, 0, true), nullptr) << c;
        EXPECT_EQ(cod->access_instance(1, c, 0, false), nullptr) << c;
    }
    // Other tiles are untouched.
    int v = 0;
    // Still inherits the 1 from the main header's component 1.
    EXPECT_TRUE(tree.at("COD", 2, 1)->get_int(Clevels, 0, 0, v));
    EXPECT_EQ(v, 1);
}

TEST(CodecParamsTree, TypicalTilesAddNothingThatMatters)
{
    ParamTree tree(2, 1);
    orr_params* cod = tree.cluster("COD");
    cod->set_int(Clevels, 0, 0, 5);
    cod->set_int(Cprecincts, 0, 0, 64);
    cod->set_int(Cprecincts, 0, 1, 64);
    orr_params* tile = cod->access_instance(0, -1, 0);
    tile->set_int(Clevels, 0, 0, 5); // one field, one record, equal
    EXPECT_TRUE(tree.root->check_typical_tile(0));
    tile->set_int(Cprecincts, 0, 0, 64);
    tile->set_int(Cprecincts, 0, 1, 64);
    // False although both values equal the main header's, so a false answer does not prove that
    // the tile differs.
    EXPECT_FALSE(tree.root->check_typical_tile(0)); // two fields
    EXPECT_TRUE(tree.root->check_typical_tile(1));

    // The main header has no Qguard to compare with, so tile 1 stops being typical.
    tree.cluster("QCD")->access_instance(1, 0, 0)->set_int(Qguard, 0, 0, 3);
    EXPECT_FALSE(tree.root->check_typical_tile(1));
    // The second argument lists clusters to leave out of the check, separated by a colon.
    EXPECT_TRUE(tree.root->check_typical_tile(1, "QCD:RGN"));
    EXPECT_EQ(errorText([&] { tree.root->check_typical_tile(2); }),
              std::string(LEAD) + "Invalid `tile_idx' supplied to `orr_params::check_typical_tile'.");
}

TEST(CodecParamsTree, DispatchRefusesSegmentsForPositionsThatCannotExist)
{
    ParamTree tree(1, 2);
    // The first byte is the component index, one byte wide for so few components; style, levels,
    // block size, modes and transform follow.
    const std::vector<std::uint8_t> coc = {5, 0, 3, 4, 4, 0, 0}; // component 5 of 2
    EXPECT_EQ(errorText([&] { tree.dispatch(ORD_MARKER_COC, coc, 0, 0); }),
              std::string(LEAD) +
                  "Codestream contains a parameter marker segment with an invalid image component or tile index: "
                  "parameter type is \"COD\"; tile number is 0 (starting from 0); component index is 5 (starting "
                  "from 0).");
    // No class takes an unknown marker.
    EXPECT_FALSE(tree.dispatch(0xFF30, {1, 2, 3}));
}

TEST(CodecParamsTree, ClearingMarksForReuseForgetsValues)
{
    ParamTree tree(1, 1);
    tree.root->set_int(Scomponents, 0, 0, 1);
    ASSERT_TRUE(tree.dispatch(ORD_MARKER_POC, pocBody(), 0, 0));
    orr_params* poc = tree.cluster("POC")->find_instance(0, -1, 0);
    // With `true` the values go as well as the marks, yet the objects stay in the tree, so `poc`
    // remains a usable pointer.
    tree.root->clear_marks(true);
    EXPECT_FALSE(poc->is_marked());
    int v;
    EXPECT_FALSE(poc->get_int(Porder, 0, 0, v));
    EXPECT_FALSE(tree.root->get_int(Scomponents, 0, 0, v));
}

} // namespace
