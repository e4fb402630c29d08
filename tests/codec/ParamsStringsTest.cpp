/*
 * Checks the text form of code-stream parameters: strings such as "Clevels:T3C1=4" are parsed into
 * a parameter tree, printed back from it, or refused with an exact message. Apart from the
 * decomposition-word test, which calls two free functions, each test builds its own ParamTree and
 * works through its root or one cluster's objects. Trees are kept separate because a tree
 * remembers which attributes a string has already set and can refuse a second string for them. The
 * last test joins parsing and printing over random input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "ParamTree.h"
#include "orr/params/ord_decomp_text.h"

using codec_test::errorText;
using codec_test::ParamTree;
using codec_test::RecordingSink;

namespace {

// Start of the error texts compared here. Those comparisons cover the whole message, so changing a
// single space or word in the library's wording fails a test.
const std::string LEAD = "Orrery Core Error:\n";

// By default prints just the one object, so a test can check a single tile-component without its
// neighbours. With whole_cluster set, as the round trip does on the root, the output covers the
// tree and can be fed back line by line.
std::string textOf(orr_params* obj, bool whole_cluster = false)
{
    RecordingSink sink;
    if (whole_cluster)
        obj->textualize_attributes(sink, -1, 1000, false);
    else
        obj->textualize_object(sink, false);
    return sink.text();
}

TEST(CodecParamsStrings, LocationsReachTheirObjects)
{
    ParamTree tree(4, 2);
    // The string is given to the root, yet the value must land in the COD object for tile 3,
    // component 1. The root picks the cluster from the attribute name and the object from the
    // location specifier.
    EXPECT_TRUE(tree.root->parse_attribute_string("Clevels:T3C1=4"));
    orr_params* tc = tree.cluster("COD")->find_instance(3, 1, 0);
    ASSERT_NE(tc, nullptr);
    int v = 0;
    EXPECT_TRUE(tc->get_int(Clevels, 0, 0, v));
    EXPECT_EQ(v, 4);
    EXPECT_EQ(textOf(tc), "Clevels:T3C1=4\n");
    // An unknown attribute name is reported by a false return, unlike a malformed string, which
    // raises an error.
    EXPECT_FALSE(tree.root->parse_attribute_string("Xunknown=4"));
    // The lookup that parses no values.
    const char* name = nullptr;
    EXPECT_EQ(tree.root->find_string_target("Clevels:T3C1=9", name), tc);
    EXPECT_STREQ(name, "Clevels");
    // A bad specifier, white space in the name and a missing index each give a null target here,
    // where parsing a string with the same fault raises an error.
    EXPECT_EQ(tree.root->find_string_target("Clevels:X3=9", name), nullptr);
    EXPECT_EQ(tree.root->find_string_target("Cle vels=9", name), nullptr);
    EXPECT_EQ(tree.root->find_string_target("Kreversible:T0=yes", name), nullptr);
    // A tile that does not exist still yields a target, the head of the cluster, although parsing
    // such a string is an error. A non-null result therefore does not prove that the location
    // exists.
    EXPECT_EQ(tree.root->find_string_target("Clevels:T9=9", name), tree.cluster("COD"));
    // The tile-restricted form takes only strings for its tile.
    EXPECT_FALSE(tree.root->parse_attribute_string("Cblk:T1={32,32}", 2));
    EXPECT_TRUE(tree.root->parse_attribute_string("Cblk:T1={32,32}", 1));
}

TEST(CodecParamsStrings, RepeatedStringsFillInstancesOrAreRefused)
{
    ParamTree tree(2, 1);
    EXPECT_TRUE(tree.root->parse_attribute_string("Porder:T1={0,0,1,3,1,CPRL}"));
    // A second Porder string for the same tile does not overwrite the first; it fills a new
    // instance, number 1. The check below reads record 1, field 5 of that instance, which is RLCP
    // and has the value 1.
    EXPECT_TRUE(tree.root->parse_attribute_string("Porder:T1={0,0,1,6,1,LRCP},{1,0,2,6,1,RLCP}"));
    orr_params* second = tree.cluster("POC")->find_instance(1, -1, 1);
    ASSERT_NE(second, nullptr);
    int v = 0;
    EXPECT_TRUE(second->get_int(Porder, 1, 5, v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(tree.root->parse_attribute_string("Clevels=5"));
    // The value is the same as before, so the refusal comes from the repetition itself and not
    // from a conflict between values.
    EXPECT_EQ(errorText([&] { tree.root->parse_attribute_string("Clevels=5"); }),
              LEAD + "The supplied attribute string, \"Clevels=5\", refers to code-stream parameters which have "
                     "already been parsed out of some string.  Moreover, multiple instances of this attribute are "
                     "not permitted here!");
}

TEST(CodecParamsStrings, FlagSetsParseAndPrintWithBars)
{
    ParamTree tree(1, 1);
    orr_params* cod = tree.cluster("COD");
    int v = -1;
    ASSERT_TRUE(cod->parse_attribute_string("Cmodes=BYPASS|RESET"));
    EXPECT_TRUE(cod->get_int(Cmodes, 0, 0, v));
    // Flags are combined by OR: BYPASS contributes 1 and RESET 2, giving 3.
    EXPECT_EQ(v, 3);
    EXPECT_EQ(textOf(cod), "Cmodes=BYPASS|RESET\n");
    orr_params* comp = cod->access_instance(-1, 0, 0);
    // The string has no location because it is parsed by the component's own object. Printing adds
    // ":C0" from the object's position, and an empty flag set is written as 0.
    ASSERT_TRUE(comp->parse_attribute_string("Cmodes=0"));
    EXPECT_TRUE(comp->get_int(Cmodes, 0, 0, v));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(textOf(comp), "Cmodes:C0=0\n");
    // A fresh tree keeps the refusal of repeated strings out of the way, so the comma is the only
    // thing wrong.
    ParamTree other(1, 1);
    EXPECT_EQ(errorText([&] { other.root->parse_attribute_string("Cmodes=BYPASS,RESET"); }),
              LEAD + "Malformed attribute string, \"Cmodes=BYPASS,RESET\"!\nAttribute does not support multiple "
                     "parameter records!");
}

TEST(CodecParamsStrings, MalformedStringsGetTheirMessages)
{
    struct Case {
        const char* string;
        std::string expected;
    };
    // Where a message says "Problem encountered at", it quotes the rest of the string from the
    // point where parsing stopped: "{32;32}" fails at ";32}", and a missing closing brace is
    // noticed at the end, so the quoted rest is empty. The later rows cover location specifiers,
    // and the last one a string without '='.
    const Case cases[] = {
        {"Clev els=4", "Malformed attribute string, \"Clev els=4\"!\nWhite space characters are illegal!"},
        {"Cblk=32,32", "Malformed attribute string, \"Cblk=32,32\"!\nProblem encountered at \"32,32\".\nRecords must "
                       "be enclosed by curly braces, i.e., '{' and '}'."},
        {"Cblk={32;32}", "Malformed attribute string, \"Cblk={32;32}\"!\nProblem encountered at \";32}\".\nFields "
                         "must be separated by commas."},
        {"Cblk={32,32", "Malformed attribute string, \"Cblk={32,32\"!\nProblem encountered at \"\".\nOpening brace "
                        "for record is not matched by a closing brace."},
        {"Clevels=x", "Malformed attribute string, \"Clevels=x\"!\nProblem encountered at \"x\".\nExpected an "
                      "integer field."},
        {"Cweight=.", "Malformed attribute string, \"Cweight=.\"!\nProblem encountered at \".\".\nExpected a "
                      "floating point field."},
        {"Cuse_sop=maybe", "Malformed attribute string, \"Cuse_sop=maybe\"!\nProblem encountered at \"maybe\".\n"
                           "Expected a boolean field identifier, i.e., one of \"yes\" or \"no\"."},
        {"Ckernels=W7X5", "Malformed attribute string, \"Ckernels=W7X5\"!\nProblem encountered at \"W7X5\".\n"
                          "Expected one of the identifiers, \"W9X7\", \"W5X3\" or \"ATK\"."},
        {"ORGtparts=Q", "Malformed attribute string, \"ORGtparts=Q\"!\nProblem encountered at \"Q\".\nExpected one "
                        "or more of the identifiers, \"R\", \"L\" or \"C\", separated by `|' symbols."},
        {"Cdecomp=B(-:-)", "Malformed attribute string, \"Cdecomp=B(-:-)\"!\nProblem encountered at \"B(-:-)\".\n"
                           "Attempt to parse custom string representation failed.  Read usage information "
                           "carefully."},
        {"Clevels:X1=4", "Malformed location specifier encountered in attribute string, \"Clevels:X1=4\"!\nTile "
                         "specifiers following the the colon must have the form \"T<num>\", while component "
                         "specifiers must have the form \"C<num>\" and index specifiers must have the form "
                         "\"I<num>\". There may be at most one of each!"},
        {"Clevels:I1=4", "Malformed location specifier encountered in attribute string, \"Clevels:I1=4\"!\nThis "
                         "type of parameter cannot be used with an index specifier (i.e., a specifier of the form "
                         "\"I<num>\")."},
        {"Kreversible:T0=yes", "Malformed location specifier encountered in attribute string, "
                               "\"Kreversible:T0=yes\"!\nYou must supply an index specifier of the form \"I<num>\" "
                               "for this type of parameter."},
        {"Clevels:T9=4", "Attribute string, \"Clevels:T9=4\", refers to a non-existent tile-component!"},
        {"Clayers:C0=4", "Attempt to set a non-tile-specific code-stream attribute in a specific component!\n"
                         "Problem occurred while parsing the attribute string, \"Clayers:C0=4\"."},
        {"Clevels", "Attribute \"Clevels\" is missing parameters:\n\n\tClevels[:<TC>]={<int>}\n\nParameter values "
                    "must be separated from the attribute name and optional location specifiers by an '=' sign!\n"},
    };
    for (const Case& c : cases) {
        // A new tree for each row keeps whatever an earlier failed parse left behind from changing
        // the next message.
        ParamTree tree(2, 2);
        EXPECT_EQ(errorText([&] { tree.root->parse_attribute_string(c.string); }), LEAD + c.expected) << c.string;
    }
}

TEST(CodecParamsStrings, MarkedObjectsTakeNoStrings)
{
    ParamTree tree(1, 1);
    tree.root->set_int(Scomponents, 0, 0, 1);
    // Feeding in a marker segment puts the object that Porder addresses into the marked state. The
    // string below is well formed, since the same record is accepted for tile 1 in the
    // repeated-strings test, so the marking alone causes the refusal.
    ASSERT_TRUE(tree.dispatch(0xFF5F, {0, 0, 0, 1, 5, 1, 4}));
    EXPECT_EQ(errorText([&] { tree.root->parse_attribute_string("Porder={0,0,1,3,1,CPRL}"); }),
              LEAD + "Illegal attempt to modify a `orr_params' object which has already been marked!");
}

TEST(CodecParamsStrings, IndexedInstancesCarryTheirIndex)
{
    ParamTree tree(1, 1);
    orr_params* atk = tree.cluster("ATK");
    atk->set_bool(Kreversible, 0, 0, true);
    // The index is printed even when it is 0, because this type of parameter cannot be parsed
    // without an "I<num>" specifier.
    EXPECT_EQ(textOf(atk), "Kreversible:I0=yes\n");
    ASSERT_TRUE(tree.root->parse_attribute_string("Ksteps:I2={2,0,1,1},{2,-1,2,2}"));
    // For this cluster the third argument is the index from the string, not a running count of
    // repeated strings.
    orr_params* two = atk->find_instance(-1, -1, 2);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(textOf(two), "Ksteps:I2={2,0,1,1},{2,-1,2,2}\n");
}

TEST(CodecParamsStrings, DecompositionWordsHaveATextForm)
{
    struct Case {
        int word;
        const char* text;
    };
    // Two bits code each split: 0 none, 1 H, 2 V, 3 B. Bits 0-1 hold the primary split, and each
    // sub-band then has ten bits, starting at bits 2, 12 and 22. So 13 is 1 + (3 << 2), an H split
    // whose single sub-band is split B with four unsplit children, "B----". In the last row the
    // second sub-band has 1, 2 and 3 at bits 12, 14 and 16, hence "HVB".
    const Case cases[] = {{0, "-()"}, {3, "B(-:-:-)"}, {13, "H(B----)"}, {1 | (2 << 2) | (2 << 4) | (2 << 6), "H(VVV)"},
                          {3 | (3 << 2) | (1 << 12) | (2 << 14) | (3 << 16), "B(B----:HVB:-)"}};
    for (const Case& c : cases) {
        char buf[32];
        ord_textualize_decomp(buf, c.word);
        EXPECT_STREQ(buf, c.text);
        int word = -1;
        // The parser returns the number of characters it consumed, so equality with the length
        // shows that the whole text was used.
        EXPECT_EQ(ord_parse_decomp(c.text, word), static_cast<int>(std::strlen(c.text)));
        EXPECT_EQ(word, c.word);
    }
    int word = -1;
    // Input may be looser than output: trailing dashes can be left out, so "H(B)" gives the same
    // word as "H(B----)", and commas are accepted in place of colons.
    EXPECT_EQ(ord_parse_decomp("H(B)", word), 4);
    EXPECT_EQ(word, 13);
    EXPECT_EQ(ord_parse_decomp("B(-,-,-)", word), 8);
    EXPECT_EQ(word, 3);
    // Failure returns 0 and also clears the word. It still holds 3 from the parse above when the
    // first bad string is tried, so a word left untouched would show.
    for (const char* bad : {"B(-:-)", "-(-)", "H(-H-)", "X()", "B-:-:-)", "H(V"}) {
        EXPECT_EQ(ord_parse_decomp(bad, word), 0) << bad;
        EXPECT_EQ(word, 0);
    }
}

TEST(CodecParamsStrings, DescriptionsListLocationsAndFieldTypes)
{
    ParamTree tree(1, 1);
    RecordingSink sink;
    // The bracketed letters name the specifiers an attribute accepts: tile, component, index. A
    // trailing ",..." marks attributes that take several records, and passing true as the last
    // argument adds the indented explanation.
    tree.cluster("COD")->describe_attribute(Cmodes, sink, false);
    tree.cluster("COD")->describe_attribute(Clayers, sink, false);
    tree.cluster("ATK")->describe_attribute(Ksteps, sink, false);
    tree.cluster("ORG")->describe_attribute(ORGtlm_style, sink, true);
    EXPECT_EQ(sink.text(),
              "Cmodes[:<TC>]={FLAGS<BYPASS|RESET|RESTART|CAUSAL|ERTERM|SEGMARK|BYPASS_E1|BYPASS_E2>}\n"
              "Clayers[:<T>]={<int>}\n"
              "Ksteps[:<TI>]={<int>,<int>,<int>,<int>},...\n"
              "ORGtlm_style[:<T>]={ENUM<implied,byte,short>,ENUM<short,long>}\n"
              "\tTLM record format: bytes for the tile number (0 implied, 1 or 2) and for the tile-part length (2 or "
              "4).\n");
}

// Random attribute strings over many classes and positions: parsing them,
// writing the tree out and parsing that text into a second tree gives the
// same text again.
TEST(CodecParamsStrings, ParseTextualiseParseIsTheIdentity)
{
    // The fixed seed lets a failing round be repeated with the same build.
    std::mt19937 rng(20261213);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* flags[] = {"BYPASS", "RESET", "RESTART", "CAUSAL", "ERTERM", "SEGMARK", "BYPASS_E1", "BYPASS_E2"};
    const char* orders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    for (int round = 0; round < 20; ++round) {
        ParamTree first(3, 3);
        std::vector<std::string> strings;
        // Here -1 stands for leaving the specifier out, so the loops cover the general defaults,
        // ":C0", ":T1" and ":T1C2" alike. Each attribute is generated at most once per location,
        // which avoids the refusal of repeated strings.
        for (int t = -1; t < 3; ++t)
            for (int c = -1; c < 3; ++c) {
                std::string loc;
                if (t >= 0 || c >= 0)
                    loc = ":" + (t >= 0 ? "T" + std::to_string(t) : "") + (c >= 0 ? "C" + std::to_string(c) : "");
                if (pick(2))
                    strings.push_back("Clevels" + loc + "=" + std::to_string(pick(33)));
                if (pick(2)) {
                    std::string modes;
                    for (const char* f : flags)
                        if (pick(3) == 0)
                            modes += (modes.empty() ? "" : "|") + std::string(f);
                    strings.push_back("Cmodes" + loc + "=" + (modes.empty() ? "0" : modes));
                }
                if (pick(2)) {
                    std::string recs;
                    // Gives one to four records, each holding two powers of two from 1 to 32768.
                    for (int r = 0, n = 1 + pick(4); r < n; ++r)
                        recs += (r ? "," : "") + std::string("{") + std::to_string(1 << pick(16)) + "," +
                                std::to_string(1 << pick(16)) + "}";
                    strings.push_back("Cprecincts" + loc + "=" + recs);
                }
                if (pick(3) == 0)
                    strings.push_back("Cdecomp" + loc + "=B(-:-:-),H(B----),V(VHH)");
                if (pick(2))
                    strings.push_back("Qabs_steps" + loc + "=" + std::to_string(pick(1000000) / 1000000.0) + "," +
                                      std::to_string(pick(2000)) + ".25");
                if (pick(3) == 0)
                    strings.push_back("Rshift" + loc + "=" + std::to_string(pick(38)));
                // The strings from here on carry no component specifier; Clayers shows above that
                // a non-tile-specific attribute is refused when given one.
                if (c < 0 && pick(2))
                    strings.push_back("Corder" + loc + "=" + orders[pick(5)]);
                if (c < 0 && pick(3) == 0)
                    strings.push_back("Cuse_sop" + loc + "=" + (pick(2) ? "yes" : "no"));
                // The fourth field can come out smaller than the first, for instance 4 and 1, and
                // the string must still parse.
                if (c < 0 && t >= 0 && pick(3) == 0)
                    strings.push_back("Porder" + loc + "={" + std::to_string(pick(5)) + ",0,1," +
                                      std::to_string(1 + pick(6)) + ",3," + orders[pick(5)] + "}");
            }
        if (pick(2))
            strings.push_back("Ksymmetric:I" + std::to_string(2 + pick(200)) + "=yes");
        strings.push_back("Sprecision=" + std::to_string(1 + pick(16)) + "," + std::to_string(1 + pick(16)));
        for (const std::string& s : strings)
            ASSERT_TRUE(first.root->parse_attribute_string(s.c_str())) << s;
        std::string text = textOf(first.root, true);
        // Empty output would round-trip to itself, so this makes sure there is real text to
        // compare.
        ASSERT_GT(std::count(text.begin(), text.end(), '\n'), 10) << text;

        ParamTree second(3, 3);
        std::istringstream lines(text);
        // Each printed line must be a complete attribute string. getline also removes the newline,
        // which the parser would reject as white space.
        for (std::string line; std::getline(lines, line);)
            ASSERT_TRUE(second.root->parse_attribute_string(line.c_str())) << line;
        // Printed text is compared with printed text, not with the generated strings, so the order
        // of lines and the spelling of numbers may differ from the input as long as they are
        // stable.
        EXPECT_EQ(textOf(second.root, true), text);
    }
}

} // namespace
