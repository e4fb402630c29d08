/*
 * Builds small JPX files in memory, box by box, and tests how their metadata tree is read,
 * searched and edited. A jpx_source opens the bytes, its meta manager hands out nodes, and
 * describeTop turns the tree into one line of text that the tests compare. Links and position
 * lookups go by file offset, so tests add up the sizes of the preceding boxes, and a changed box
 * layout moves those offsets. Reading tests often go through readTree, which also collects
 * warnings and errors, while editing tests start from an EditedTree whose nodes are loaded before
 * the first edit. One test builds its file with external command line tools instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "Jp2TestSupport.h"
#include "orr/jp2/jpx_meta/client_window.h"
#include "orr/jp2/jpx/jpx_fragment_list.h"
#include "orr/jp2/jpx_meta/jpx_metanode.h"
#include "orr/jp2/jpx/jpx_source.h"

using namespace codec_test;

namespace {

// Heading that comes before the message in the error texts compared here. The expected strings are
// matched whole, so it has to include the line break.
const std::string kLead = "Error in Orrery File Format Support:\n";

// An 8 by 8 image with one component; the first 7 is the bit depth less one, so 8 bits. It serves
// both in the file head and as a non-metadata box inside code-stream headers.
const Bytes kIhdr = box("ihdr", cat({be32(8), be32(8), be16(1), Bytes{7, 7, 0, 0}}));

// Everything that comes before the metadata in a test file. Its size is the file offset of the
// first box appended after it, which is how the link tests get their targets.
Bytes jpxHead()
{
    // The signature box is spelled out by hand: 12 is its full length, made of length field, type
    // and four content bytes.
    const Bytes sig = cat({be32(12), text("jP  "), be32(0x0D0A870A)});
    const Bytes ftyp = box("ftyp", cat({text("jpx "), be32(0), text("jpx "), text("jp2 ")}));
    const Bytes rreq = box("rreq", cat({Bytes{1, 0, 0}, be16(0), be16(0)}));
    const Bytes colr = box("colr", cat({Bytes{1, 0, 0}, be32(17)}));
    return cat({sig, ftyp, rreq, box("jp2h", cat({kIhdr, colr}))});
}

// Twenty zero bytes in place of a real code-stream. The tests open files and read metadata without
// decoding, so the content does not have to be a valid stream.
const Bytes kFakeStream = box("jp2c", Bytes(20, 0));

// Writes the values in the order given, repeats included, so tests can check that the reader sorts
// and merges them. An empty list gives a box with no contents, and a plain 0 stands for the
// rendered result.
Bytes nlst(std::initializer_list<std::uint32_t> values)
{
    Bytes body;
    for (std::uint32_t v : values)
        body = cat({body, be32(v)});
    return box("nlst", body);
}
// Number list entry for a code-stream: the top byte holds the kind and the low 24 bits the number,
// so cs(5) is 0x01000005. A number of 2^24 or more would spill into the kind.
std::uint32_t cs(std::uint32_t n)
{
    return 0x01000000 | n;
}
std::uint32_t ly(std::uint32_t n)
{
    // Same layout with kind 2 for a compositing layer: ly(3) is 0x02000003.
    return 0x02000000 | n;
}

// One region record of 3 + 4 * 4 = 19 bytes. With type 0 the four numbers are a rectangle's corner
// and size; with type 1 they are an ellipse's centre and half extents.
Bytes roidEntry(int r, int type, int priority, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h)
{
    return cat({Bytes{std::uint8_t(r), std::uint8_t(type), std::uint8_t(priority)}, be32(x), be32(y), be32(w), be32(h)});
}

Bytes roid(std::initializer_list<Bytes> entries)
{
    // The number of records is stored in a single byte, so a list of more than 255 would not be
    // counted correctly.
    Bytes body{std::uint8_t(entries.size())};
    for (const Bytes& e : entries)
        body = cat({body, e});
    return box("roid", body);
}

// A cross-reference to the contents of the box whose header lies at `pos`
// (its header 8 bytes long).
Bytes cref(const char* type, std::uint64_t pos, std::uint32_t length = 4)
{
    // A fragment list with one fragment: a 64-bit offset, a 32-bit length and data reference 0.
    // The offset is pos + 8 because the link names the contents of the target box and not its
    // header.
    const Bytes flst = box("flst", cat({be16(1), be64(pos + 8), be32(length), be16(0)}));
    return box("cref", cat({text(type), flst}));
}

// One node and its subtree as text: labels with their text, number lists with
// their code-streams (c), layers (l) and the rendered-result flag (R), ROI
// descriptions with their region count, links with their type and target.
std::string describe(jpx_metanode n)
{
    std::string s = nodeText(n);
    const jpx_fragment_list* frags = nullptr;
    // A non-zero result marks the node as a link. It then gets its type number and the box type of
    // its target, as in cref2>lbl.
    if (n.get_reference_info(frags) != 0) {
        int type = 0;
        // Asked without the second argument that requests resolving, so a link whose target is not
        // known yet reports the pending type and shows as cref4>? in the text.
        jpx_metanode target = n.get_link(type);
        s += std::to_string(type) + ">" + (target.exists() ? fourcc(target.get_box_type()) : "?");
    }
    std::string kids;
    for (jpx_metanode c = n.next_child(jpx_metanode()); c.exists(); c = n.next_child(c))
        kids += (kids.empty() ? "" : ",") + describe(c);
    // Children stand in brackets behind their parent, separated by commas, and a leaf has no
    // brackets. Counting opening brackets therefore counts the nodes that have children.
    return kids.empty() ? s : s + "(" + kids + ")";
}

// The root itself is left out; its children are described in order and separated by spaces. A file
// without metadata gives an empty string.
std::string describeTop(jpx_meta_manager m)
{
    std::string s;
    jpx_metanode root = m.get_root();
    for (jpx_metanode c = root.next_child(jpx_metanode()); c.exists(); c = root.next_child(c))
        s += (s.empty() ? "" : " ") + describe(c);
    return s;
}

// The source is only constructed here; the test calls open itself. The family is declared before
// the jpx_source and is thus destroyed after it, so the bytes outlive the object that reads them.
struct OpenedJpx {
    explicit OpenedJpx(Bytes data) : family(std::move(data)) {}
    MemoryFamily family;
    jpx_source jpx;
};

// The tree of a file: its description, the warnings given and the error
// raised ("" when none).
struct TreeResult {
    // The tree stays empty when an error is raised, because it is filled in only after opening and
    // loading have succeeded.
    std::string tree, warnings, error;
};

TreeResult readTree(const Bytes& file)
{
    TreeResult r;
    // Declared before the opened file, so the sinks are still in place when that file is destroyed
    // at the end of the function.
    RecordingSink errors, warnings;
    ScopedSinks sinks(&errors, &warnings);
    OpenedJpx j(file);
    try {
        EXPECT_EQ(j.jpx.open(&j.family.src, true), 1);
        // Loaded first: a walk during the parse would see links whose
        // targets come later as pending.
        j.jpx.access_meta_manager().load_matching(-1, nullptr, -1, nullptr);
        r.tree = describeTop(j.jpx.access_meta_manager());
    } catch (int) {
        // The exception is a bare int without a message, so the text has to come from the sink.
        r.error = errors.text();
    }
    r.warnings = warnings.text();
    return r;
}

TEST(JpxMetadataReading, TreesOfMetadataBoxes)
{
    const Bytes abc = box("lbl ", text("abc"));
    const Bytes xml = box("xml ", text("<a/>"));
    const Bytes uuid = box("uuid", Bytes(20, 7));
    // The innermost pair is built first and then wrapped 70 times, which puts the label "deep"
    // below the nesting limit of 64.
    Bytes nested = cat({box("lbl ", text("deep")), xml});
    for (int i = 0; i < 70; ++i)
        nested = box("asoc", cat({box("lbl ", text("x")), nested}));
    const Bytes inner = box("asoc", cat({box("lbl ", text("y")), xml}));
    struct Case {
        const char* name;
        Bytes boxes;
        std::string tree;
        std::string warning; // text the warnings contain, "" for none
    };
    // The first box of an association becomes the node and the later ones its children, so
    // asoc(lbl abc, xml) reads as lbl"abc"(xml). A free box or an empty nlst in first place gives
    // a grp node instead. Number lists come out sorted and without repeats: 5, 2, 5 reads as c2,5.
    // A malformed first box takes its whole association along, while a malformed box at the top
    // level leaves its neighbours alone, as the label after the 9-byte nlst shows.
    const Case cases[] = {
        {"label with an XML child", box("asoc", cat({abc, xml})), "lbl\"abc\"(xml)", ""},
        {"free first: a group", box("asoc", cat({box("free", {}), abc, xml})), "grp(lbl\"abc\",xml)", ""},
        {"empty nlst first: a group", box("asoc", cat({box("nlst", {}), xml})), "grp(xml)", ""},
        {"grp box", box("grp ", cat({abc, box("ihdr", {}), xml})), "grp(lbl\"abc\",xml)", ""},
        {"number list order", nlst({cs(5), ly(3), cs(2), 0, cs(5)}), "nlst[c2,5;l3;R]", ""},
        {"nlst of 9 bytes", cat({box("nlst", Bytes(9, 0)), abc}), "lbl\"abc\"", "Malformed Number List"},
        {"malformed nlst takes its association", box("asoc", cat({box("nlst", Bytes(6, 1)), abc})), "",
         "Malformed Number List"},
        {"top-level jp2c, ihdr and free make no node", cat({box("ihdr", {}), kFakeStream, box("free", {})}), "", ""},
        {"unadmitted boxes inside are skipped", box("asoc", cat({abc, box("ihdr", {}), xml})), "lbl\"abc\"(xml)",
         ""},
        {"unadmitted first box is content", box("asoc", cat({box("res ", {}), xml})), "res(xml)", ""},
        {"long label is a box", box("lbl ", Bytes(8192, 'a')), "lbl", ""},
        {"uuid", uuid, "uuid", ""},
        {"roid", roid({roidEntry(0, 1, 0, 100, 200, 10, 20), roidEntry(1, 0, 3, 0, 0, 4, 4)}), "roid{2}", ""},
        {"roid with R 2", cat({roid({roidEntry(2, 0, 0, 0, 0, 4, 4)}), abc}), "lbl\"abc\"", "Malformed ROI"},
        {"short roid record", box("roid", Bytes{1, 0, 0, 0}), "", "Malformed ROI"},
        {"cref without flst", box("cref", cat({text("lbl "), box("free", {})})), "", "Malformed Cross Reference"},
        {"code-stream header with metadata", box("jpch", cat({kIhdr, inner})), "nlst[c0](lbl\"y\"(xml))",
         ""},
        {"layer header with metadata", box("jplh", inner), "nlst[l0](lbl\"y\"(xml))", ""},
        {"header without metadata", box("jpch", kIhdr), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake stream goes last, so a reader that lost its place after a malformed box would
        // also fail to get past the end of the metadata.
        const TreeResult r = readTree(cat({jpxHead(), c.boxes, kFakeStream}));
        // Malformed metadata is reported as a warning and the file still opens, so no row may
        // raise an error, not even the malformed ones.
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.tree, c.tree);
        if (c.warning.empty())
            EXPECT_EQ(r.warnings, "");
        else
            EXPECT_NE(r.warnings.find(c.warning), std::string::npos) << r.warnings;
    }

    // Deeper than the box nesting limit: the file opens, the deep part is
    // dropped with a single warning.
    const TreeResult deep = readTree(cat({jpxHead(), nested, kFakeStream}));
    EXPECT_EQ(deep.error, "");
    EXPECT_EQ(deep.tree.find("deep"), std::string::npos);
    // An opening bracket stands for one node with a child, so 62 of them mean a chain of 63 nodes,
    // the last one without children.
    EXPECT_EQ(std::count(deep.tree.begin(), deep.tree.end(), '('), 62);
    EXPECT_NE(deep.warnings.find("nested more than 64 levels"), std::string::npos);
    // First and last occurrence being the same means the warning came once. The check before it
    // matters, since two failed searches would also compare equal.
    EXPECT_EQ(deep.warnings.find("nested more than 64 levels"), deep.warnings.rfind("nested more than 64 levels"));
}

TEST(JpxMetadataReading, GroupFreeBoxesOptionAndFilter)
{
    OpenedJpx j(cat({jpxHead(), box("asoc", cat({box("free", {}), box("xml ", {}), box("lbl ", text("a"))})),
                     box("res ", {}), kFakeStream}));
    ASSERT_EQ(j.jpx.open(&j.family.src, true), 1);
    jpx_meta_manager m = j.jpx.access_meta_manager();
    // With the options cleared, the free box at the head of the association stays a free node;
    // with the defaults the same arrangement reads as grp. The call comes after open but before
    // anything walks the tree.
    m.set_options(0, 0);
    const std::uint32_t types[] = {jp2_box_type("lbl "), jp2_box_type("res ")};
    // The filter lists two box types and drops the xml box. The free node is kept though its type
    // is not listed, and it still carries the label as its child.
    m.set_box_type_filter(2, types);
    EXPECT_EQ(describeTop(m), "free(lbl\"a\") res");
}

TEST(JpxMetadataReading, RoidAndUuidContents)
{
    const Bytes uuidBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    OpenedJpx j(cat({jpxHead(), roid({roidEntry(0, 1, 5, 100, 200, 10, 20), roidEntry(0, 0, 0, 7, 9, 10, 20)}),
                     box("uuid", cat({uuidBytes, text("payload")})), kFakeStream}));
    ASSERT_EQ(j.jpx.open(&j.family.src, true), 1);
    jpx_meta_manager m = j.jpx.access_meta_manager();
    // The first call loads the nodes and returns true. The second finds nothing left to load and
    // returns false, so the result tells whether anything new came in.
    EXPECT_TRUE(m.load_matching(-1, nullptr, -1, nullptr));
    EXPECT_FALSE(m.load_matching(-1, nullptr, -1, nullptr));
    jpx_metanode root = m.get_root();
    jpx_metanode r = root.get_child(0);
    ASSERT_EQ(r.region_count(), 2);
    orr_coords centre;
    double a1 = 0, a2 = 0, tan = 0;
    // The record gives x 100, y 200, width 10 and height 20, while orr_coords takes y first, so
    // the centre is (200, 100). The ellipse covers rows 180 to 220 and columns 90 to 110, hence a
    // region of 41 by 21.
    ASSERT_TRUE(r.region_at(0).get_ellipse(centre, a1, a2, tan));
    EXPECT_EQ(centre, orr_coords(200, 100));
    EXPECT_EQ(r.region_at(0).region, orr_dims(orr_coords(180, 90), orr_coords(41, 21)));
    EXPECT_EQ(r.region_at(0).coding_priority, 5);
    // The rectangle starts at row 9, column 7, and the ellipse ends at row 220, column 110. The
    // box around both is thus 220 - 9 + 1 = 212 high and 110 - 7 + 1 = 104 wide.
    EXPECT_EQ(r.regions_bounding_box(), orr_dims(orr_coords(9, 7), orr_coords(212, 104)));
    double widest = 0.0;
    for (int i = 0; i < 2; ++i) {
        double width = 0.0, length = 0.0;
        r.region_at(i).width_and_length(width, length);
        widest = std::max(widest, width);
    }
    // The node reports a whole number, the greatest region width rounded up, so the widths are
    // compared as doubles first and rounded once at the end.
    EXPECT_EQ(r.regions_max_width(), static_cast<int>(std::ceil(widest)));
    // Rows 25 to 29 and columns 15 to 19 touch only the rectangle, which ends at row 28 and column
    // 16. The next probe ends at row 4, above both regions.
    EXPECT_TRUE(r.regions_overlap(orr_dims(orr_coords(25, 15), orr_coords(5, 5))));
    EXPECT_FALSE(r.regions_overlap(orr_dims(orr_coords(0, 0), orr_coords(5, 5))));
    // The valid indices are 0 and 1; the one just past the end gives a default region instead of
    // an error.
    EXPECT_EQ(r.region_at(2), jpx_roi());

    std::uint8_t id[16] = {};
    jpx_metanode u = root.get_child(1);
    ASSERT_TRUE(u.get_uuid(id));
    EXPECT_EQ(Bytes(id, id + 16), uuidBytes);
    jp2_family_src* src = nullptr;
    // The uuid box follows the roid box, which has 8 bytes of header, one count byte and two
    // records of 19 bytes.
    const std::int64_t uuidPos = static_cast<std::int64_t>(jpxHead().size()) + 8 + 1 + 2 * 19;
    EXPECT_EQ(u.get_source_box(src).get_file_pos(), uuidPos);
    EXPECT_EQ(src, &j.family.src);
    // A node is found only by the exact offset where its box header starts; one byte further on
    // gives an empty handle.
    EXPECT_EQ(m.find_node_at(uuidPos), u);
    EXPECT_FALSE(m.find_node_at(uuidPos + 1).exists());
}

TEST(JpxMetadataReading, CrossReferencesResolveForwardAndBackward)
{
    // lbl A, asoc(lbl B, xml), then links: to A (backwards), to the asoc's
    // contents, to a later label C, to nowhere, and a grouping link.
    const Bytes head = jpxHead();
    const Bytes a = box("lbl ", text("A"));
    const std::uint64_t posA = head.size();
    const Bytes asoc = box("asoc", cat({box("lbl ", text("B")), box("xml ", {})}));
    const std::uint64_t posAsoc = posA + a.size();
    // A cross-reference as the first box of an association becomes a grouping link, type 1, and
    // may have children. Here that is the label G.
    const Bytes group = box("asoc", cat({cref("lbl ", posA), box("lbl ", text("G"))}));
    // The box has fixed-width fields, so its size does not depend on the target. That allows the
    // offset of C to be computed before the links to it are built.
    const std::uint64_t crefSize = cref("lbl ", 0).size();
    // C comes after the association, the four plain links and the group, in the order in which the
    // file is put together below.
    const std::uint64_t posForward = posAsoc + asoc.size() + 4 * crefSize + group.size();
    // The first and third links name a label box and become type 3. The second names the contents
    // of an association and becomes type 2, with the association's label B as target. The file is
    // far shorter than 5000 bytes, so the last link finds no box and stays pending.
    const Bytes links = cat({cref("lbl ", posA), cref("asoc", posAsoc), cref("lbl ", posForward), cref("lbl ", 5000)});
    const Bytes c = box("lbl ", text("C"));
    const TreeResult r = readTree(cat({head, a, asoc, links, group, c, kFakeStream}));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.tree, "lbl\"A\" lbl\"B\"(xml) cref3>lbl cref2>lbl cref3>lbl cref4>? cref1>lbl(lbl\"G\") lbl\"C\"");

    OpenedJpx j(cat({head, a, asoc, links, group, c, kFakeStream}));
    ASSERT_EQ(j.jpx.open(&j.family.src, true), 1);
    jpx_metanode root = j.jpx.access_meta_manager().get_root();
    int count = 0;
    EXPECT_TRUE(root.count_children(count));
    EXPECT_EQ(count, 8);
    jpx_metanode nodeA = root.get_child(0);
    int type = 0;
    EXPECT_EQ(root.get_child(2).get_link(type), nodeA);
    // The link names the asoc box, but that box has no node of its own; the node found is the
    // label that heads it.
    EXPECT_EQ(root.get_child(3).get_link(type), root.get_child(1));
    EXPECT_EQ(root.get_child(4).get_link(type), root.get_child(7));
    // The second argument asks for another attempt at resolving. It still fails, and the type goes
    // on reporting a pending link.
    EXPECT_FALSE(root.get_child(5).get_link(type, true).exists());
    EXPECT_EQ(type, JPX_LINK_PENDING);
    // Linkers of A in file order.
    EXPECT_EQ(nodeA.next_linker(jpx_metanode()), root.get_child(2));
    EXPECT_EQ(nodeA.next_linker(root.get_child(2)), root.get_child(6));
    EXPECT_FALSE(nodeA.next_linker(root.get_child(6)).exists());
    // Child 4 links to C and not to A, so it is no valid place to continue from and the search
    // gives an empty handle.
    EXPECT_FALSE(nodeA.next_linker(root.get_child(4)).exists());
}

TEST(JpxMetadataReading, LinksToMalformedTargetsGo)
{
    // A link to a number list that turns out malformed, and one waiting for
    // it, are deleted with it.
    const Bytes head = jpxHead();
    // The malformed box comes right after the first link, so its offset is the head plus one
    // cross-reference.
    const std::uint64_t posBad = head.size() + cref("nlst", 0).size();
    const Bytes linkFirst = cref("nlst", posBad);
    const Bytes bad = box("nlst", Bytes(5, 0));
    const Bytes linkAfter = cref("nlst", posBad);
    // One link comes before the target and is still waiting when the list turns out malformed; the
    // other is read after the failure. Both must go, and the label behind them must remain.
    const TreeResult r = readTree(cat({head, linkFirst, bad, linkAfter, box("lbl ", text("z")), kFakeStream}));
    EXPECT_EQ(r.tree, "lbl\"z\"");
    EXPECT_NE(r.warnings.find("Malformed Number List"), std::string::npos);
}

// A container layer bound to top-level code-stream 0.
Bytes boundJplh()
{
    // The third 16-bit value is the code-stream number, 0, which exists because the files using
    // this layer have two top-level streams.
    return box("jplh", box("creg", cat({be16(1), be16(1), be16(0), Bytes{1, 1, 0, 0}})));
}

// Two top-level code-streams and layers, then a container of three base
// layers repeated three times, holding the given metadata.
Bytes containerFile(const Bytes& metadata, std::uint32_t reps = 3, const Bytes& before = {})
{
    const Bytes comp = box("comp", cat({box("copt", cat({be32(8), be32(8), Bytes{0}}))}));
    // The two empty layer headers take layer numbers 0 and 1, so the layers of a container placed
    // directly after them start at 2.
    const Bytes top = cat({box("jpch", {}), box("jpch", {}), box("jplh", {}), box("jplh", {}), kFakeStream,
                           kFakeStream, comp});
    // The first value is the repetition count and the third the number of base layers. The latter
    // has to match the three layer headers put into the container below.
    const Bytes info = box("jlxi", cat({be32(reps), be32(0), be32(3), be32(0), be32(0)}));
    const Bytes jplh = boundJplh();
    // With the default arguments the container's layers are 2, 3, 4, then 5, 6, 7, then 8, 9, 10.
    // Boxes passed in `before` come ahead of the container, so a container among them shifts these
    // numbers.
    return cat({jpxHead(), top, before, box("jclx", cat({info, jplh, jplh, jplh, metadata}))});
}

TEST(JpxMetadataNumlists, ContainerNumbersAndRepetitions)
{
    const Bytes meta = box("asoc", cat({nlst({ly(1), ly(2), ly(4)}), box("lbl ", text("in"))}));
    OpenedJpx j(cat({containerFile(meta), box("asoc", cat({nlst({ly(1)}), box("lbl ", text("top"))}))}));
    ASSERT_EQ(j.jpx.open(&j.family.src, true), 1);
    jpx_meta_manager m = j.jpx.access_meta_manager();
    // The container appears as an empty number list whose children are the metadata inside it. The
    // embedded list shows the numbers of the first repetition.
    EXPECT_EQ(describeTop(m), "nlst[](nlst[l1,2,4](lbl\"in\")) nlst[l1](lbl\"top\")");
    jpx_metanode list = m.get_root().get_child(0).get_child(0);
    // Relative 2 and 4 are base layers 0 and 2: absolute 2 and 4.
    EXPECT_EQ(list.numlist_layer(1, 0), 2);
    // Entry 1 is layer 2, and repetition 2 lies two steps of three layers further on: 2 + 2 * 3 =
    // 8.
    EXPECT_EQ(list.numlist_layer(1, 2), 8);
    EXPECT_EQ(list.numlist_layer(0, 2), 1); // top-level layers do not repeat
    // The list has three entries, so index 3 is past the end and gives -1.
    EXPECT_EQ(list.numlist_layer(1, 3), -1);
    // The expanded list: 1, 2, 4, 5, 7, 8, 10.
    EXPECT_EQ(list.numlist_layer(4, -1), 7);
    EXPECT_EQ(list.numlist_layer(6, -1), 10);
    EXPECT_EQ(list.numlist_layer(7, -1), -1);
    int total = 0;
    // Layer 1 counts once and the two base layers count once per repetition: 1 + 2 * 3 = 7.
    EXPECT_TRUE(list.total_numlist_layers(total));
    EXPECT_EQ(total, 7);
    struct HasCase {
        int idx;
        bool has;
        int position;
    };
    // A repeated layer is traced back to its base layer: 5 is layer 2 of repetition 1 and so has
    // position 1, while 6 is layer 3, which the list lacks. Layers 11 and 13 would match 2 and 4
    // in a fourth repetition, but the container has only three.
    for (const HasCase& c : {HasCase{1, true, 0}, HasCase{0, false, -1}, HasCase{5, true, 1}, HasCase{10, true, 2},
                             HasCase{6, false, -1}, HasCase{11, false, -1}, HasCase{13, false, -1}}) {
        SCOPED_TRACE(c.idx);
        EXPECT_EQ(list.numlist_has_layer(c.idx), c.has);
        EXPECT_EQ(list.numlist_position_of_layer(c.idx), c.position);
    }
    int first = 0, count = 0;
    EXPECT_EQ(list.container_layer_range(first, count), 3);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(count, 3);
    // Layer 8 is six past the first container layer, and 6 / 3 gives repetition 2. Layer 11 lies
    // beyond the last repetition and gives 0, the same value as a layer in the first one.
    EXPECT_EQ(list.container_layer_repetition(8), 2);
    EXPECT_EQ(list.container_layer_repetition(11), 0);
    EXPECT_EQ(list.container_id(), 0);
    jpx_metanode topList = m.get_root().get_child(1);
    EXPECT_EQ(topList.container_id(), -1);
    // The comparison works on a label beneath a number list as well as on a list itself, and
    // swapping the two sides flips the sign.
    EXPECT_EQ(topList.get_child(0).order_by_numlist(list), -1);
    EXPECT_EQ(list.order_by_numlist(topList.get_child(0)), 1);
    // An empty handle compares equal to the root, and the root comes before a node that has a
    // number list.
    EXPECT_EQ(m.get_root().order_by_numlist(jpx_metanode()), 0);
    EXPECT_EQ(m.get_root().order_by_numlist(topList), -1);

    // A layer of repetition 1 finds the list through its first repetition.
    EXPECT_EQ(m.find_next_match(jpx_metanode(), -1, 5, false, orr_dims(), 0), list);
}

TEST(JpxMetadataNumlists, RefusedNumbers)
{
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    };
    // A first container of 2^24 repetitions puts the second one's base
    // layers beyond what a number list can hold.
    const Bytes huge = box("jclx", cat({box("jlxi", cat({be32(1u << 24), be32(0), be32(1), be32(0), be32(0)})),
                                        boundJplh()}));
    // In the first row the base layers are 2 to 4, so layer 5 is number 3 counted from the
    // container, the index the message names. In the second, the huge container takes layers 2 to
    // 2^24 + 1, so relative layer 2 of the next container becomes 2^24 + 2, which does not fit in
    // 24 bits.
    const Case cases[] = {
        {"relative layer beyond the base ones",
         containerFile(box("asoc", cat({nlst({ly(5)}), box("lbl ", text("x"))}))),
         kLead + "Invalid relative compositing layer found inside Codesteam Registration or Number List box, within a "
                 "JPX container (Compositing Layer Extensions box).  All such indices must either identify top-level "
                 "image entities or else one of the base entities defined by the container, expressed relative to a "
                 "hypothetical file in which top-level entities are immediately followed by the container in "
                 "question.  The offending relative index is 3."},
        {"number of 2^24", containerFile(nlst({ly(2)}), 1, huge),
         kLead + "Number lists cannot record compositing layer or codestream indices greater than or equal to 2^24."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The error may come while opening or while loading; readTree does both inside one try
        // block, so the test does not depend on which it is.
        EXPECT_EQ(readTree(c.file).error, c.error);
    }
}

TEST(JpxMetadataQueries, NavigationTouchedListAndPaths)
{
    const Bytes head = jpxHead();
    const std::uint64_t posA = head.size();
    const Bytes a = box("asoc", cat({box("lbl ", text("A")), box("xml ", {}), box("lbl ", text("A2"))}));
    // The link names the association headed by A, so it is an alternate child link from beneath B
    // to node A. The path cases below rely on it.
    const Bytes b = box("asoc", cat({box("lbl ", text("B")), cref("asoc", posA)}));
    OpenedJpx j(cat({head, a, b, kFakeStream}));
    ASSERT_EQ(j.jpx.open(&j.family.src, true), 1);
    jpx_meta_manager m = j.jpx.access_meta_manager();
    jpx_metanode root = m.get_root();
    int count = 0;
    EXPECT_TRUE(root.count_children(count));
    EXPECT_EQ(count, 2);
    jpx_metanode nodeA = root.get_child(0), nodeB = root.get_child(1);
    jpx_metanode xml = nodeA.get_child(0), a2 = nodeA.get_child(1), link = nodeB.get_child(0);
    const std::uint32_t labels[] = {jp2_box_type("lbl ")};
    // The index counts only children of the listed types, so number 0 among the labels is A2,
    // although the xml node comes before it.
    EXPECT_EQ(nodeA.get_child_of_types(0, 1, labels), a2);
    EXPECT_EQ(nodeA.next_child(xml), a2);
    // Starting from an empty handle gives the last child when going backwards, just as next_child
    // gives the first.
    EXPECT_EQ(nodeA.prev_child(jpx_metanode()), a2);
    // The only child before A2 is the xml node, which the type list excludes.
    EXPECT_EQ(nodeA.prev_child(a2, 1, labels), jpx_metanode());
    // The link belongs to B, so A has no child following it and the result is empty.
    EXPECT_FALSE(nodeA.next_child(link).exists());
    EXPECT_TRUE(nodeA.is_fully_loaded());
    EXPECT_FALSE(root.get_child(2).exists());

    // Touched in the order contents completed.
    std::string order;
    // peek_touched leaves the nodes on the list and goes on from the one given. The text is cut to
    // six characters to keep children and link targets out of the comparison, which shortens
    // lbl"A2" to lbl"A2.
    for (jpx_metanode n = m.peek_touched(); n.exists(); n = m.peek_touched(0, n))
        order += describe(n).substr(0, 6) + " ";
    // A parent moves behind each child that completes.
    EXPECT_EQ(order, "xml lbl\"A\" lbl\"A2 lbl\"B\" cref2> ");
    EXPECT_EQ(m.peek_touched(jp2_box_type("cref")), link);
    // Looking for given types takes the non-matching nodes it passes off the list, but the match
    // itself stays. The checks after this one depend on what has been removed so far.
    EXPECT_EQ(m.get_touched_of_types(1, labels), nodeA); // xml leaves the list
    const std::uint32_t crefs[] = {jp2_box_type("cref")};
    EXPECT_EQ(m.get_touched_of_types(1, crefs, nodeA), link); // A2 and B leave
    // A2 was dropped by the call before, so it can no longer serve as a place to continue from.
    EXPECT_FALSE(m.get_touched_of_types(1, crefs, a2).exists());
    EXPECT_EQ(m.pop_touched(), nodeA);
    EXPECT_EQ(m.pop_touched(), link);
    EXPECT_FALSE(m.pop_touched().exists());

    struct PathCase {
        const char* name;
        jpx_metanode from, to;
        int desc, asc;
        jpx_metanode step;
    };
    // The two numbers are flag sets. Going down, 1 allows children and 2 following alternate child
    // links, so 3 is both; going up, 1 allows parents and 5 adds 4 for going back along links. The
    // result is the next node on the way and not the whole path. From B that is A itself, since
    // the link node between them is passed over.
    const PathCase paths[] = {
        {"self", nodeA, nodeA, 0, 0, nodeA},
        {"down the tree", root, xml, 1, 0, nodeA},
        {"up the tree", xml, root, 0, 1, nodeA},
        {"up without ascending", xml, root, 1, 0, jpx_metanode()},
        {"along an alternate child link", nodeB, xml, 3, 0, nodeA},
        {"link not followed without flag 2", nodeB, xml, 1, 0, jpx_metanode()},
        {"back along the incoming link", xml, nodeB, 0, 5, nodeA},
    };
    for (const PathCase& p : paths) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(p.from.next_step_towards(p.to, p.desc, p.asc), p.step);
    }
}

TEST(JpxMetadataQueries, WindowRequestsAreAddedOnce)
{
    const std::uint32_t lbl = jp2_box_type("lbl "), xml = jp2_box_type("xml ");
    struct Step {
        std::uint32_t type;
        int limit, qualifier;
        bool priority, recurse;
        std::int64_t bin;
        int depth;
        bool added;
    };
    // The steps share one window, so each outcome depends on the requests added before it, and the
    // rows cannot be reordered freely. A request counts as added only if it asks for something the
    // earlier ones do not already cover.
    const Step steps[] = {
        {lbl, 100, 2, false, false, 0, 1, true},
        {lbl, 100, 2, false, false, 0, 1, false}, // the same again
        {lbl, 50, 2, false, false, 0, 0, false},  // narrower
        {lbl, 200, 2, false, false, 0, 1, true},  // more bytes
        {xml, 10, 2, false, false, 0, 1, true},   // another type
        {lbl, 10, 2, true, false, 0, 1, true},    // priority asked
        {lbl, 10, 3, false, false, 0, 1, true},   // another qualifier bit
        {lbl, 10, 2, false, false, 5, 1, true},   // another bin
        {0, -1, 8, false, false, 0, 2, true},     // any type, limit 0
        {xml, 0, 8, false, false, 0, 2, false},
        {xml, 0, 8, false, true, 0, 2, true},     // recurse asked
        {xml, 1000, 8, false, true, 0, 1, false}, // recurse: limit 0
    };
    client_window w;
    for (const Step& s : steps) {
        SCOPED_TRACE(&s - steps);
        EXPECT_EQ(w.add_metadata_request(s.type, s.limit, s.qualifier, s.priority, s.recurse, s.bin, s.depth), s.added);
    }
    // Qualifier 3 was added as a combination of bits 1 and 2, which is why asking for 1 succeeds.
    // No step used bit 4.
    EXPECT_TRUE(w.has_qualifier(1) && w.has_qualifier(2) && w.has_qualifier(8));
    EXPECT_FALSE(w.has_qualifier(4));

    // A complete tree needs nothing more.
    const Bytes head = jpxHead();
    OpenedJpx j(cat({head, box("asoc", cat({box("lbl ", text("A")), box("xml ", {})})), cref("asoc", head.size()),
                     kFakeStream}));
    ASSERT_EQ(j.jpx.open(&j.family.src, true), 1);
    jpx_metanode root = j.jpx.access_meta_manager().get_root();
    int count = 0;
    root.count_children(count);
    client_window fresh;
    // The whole file is in memory and its nodes can be loaded, so there is nothing to request: the
    // count is 0 and the window stays empty.
    EXPECT_EQ(root.get_child(1).add_window_requests(fresh, 0, nullptr, 1, &lbl, false, 3), 0);
    EXPECT_TRUE(fresh.metadata_requests().empty());
}

// Random files of associations between number lists, labels and ROI
// descriptions: every search result agrees with a scan of the whole tree.
TEST(JpxMetadataQueries, FindNextMatchAgreesWithAScanOfTheTree)
{
    // The fixed seed makes a failing round repeat with the same build. Several draws are arguments
    // of one call, whose evaluation order C++ leaves open, so another compiler may produce other
    // files.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        Bytes boxes;
        for (int k = 0, n = 1 + int(rng() % 8); k < n; ++k) {
            Bytes values;
            for (int v = 0, nv = int(rng() % 4); v < nv; ++v) {
                const std::uint32_t kind = rng() % 3;
                // Numbers run from 0 to 3 only, so lists often overlap or are equal, which the
                // check for duplicates further down needs.
                values = cat({values, be32(kind == 0 ? 0 : kind == 1 ? cs(rng() % 4) : ly(rng() % 4))});
            }
            const Bytes content = rng() % 2 ? box("lbl ", text("t")) : roid({roidEntry(0, 0, 0, rng() % 50, rng() % 50, 1 + rng() % 20, 1 + rng() % 20)});
            // Content without numbers is placed at the top level with no list above it. This gives
            // the cases in which a node has no nearest number list.
            boxes = cat({boxes, values.empty() ? content : box("asoc", cat({box("nlst", values), content}))});
        }
        OpenedJpx j(cat({jpxHead(), boxes, kFakeStream}));
        ASSERT_EQ(j.jpx.open(&j.family.src, true), 1);
        jpx_meta_manager m = j.jpx.access_meta_manager();
        jpx_metanode root = m.get_root();
        // Holds the nodes in tree order. The two loops reach the whole tree because the files made
        // above have at most a list and one node beneath it.
        std::vector<jpx_metanode> all;
        for (jpx_metanode c = root.next_child(jpx_metanode()); c.exists(); c = root.next_child(c)) {
            all.push_back(c);
            for (jpx_metanode g = c.next_child(jpx_metanode()); g.exists(); g = c.next_child(g))
                all.push_back(g);
        }
        for (int q = 0; q < 20; ++q) {
            // Values run from -2 to 3; a negative one means that the query does not restrict
            // code-streams or layers.
            const int c = int(rng() % 6) - 2, l = int(rng() % 6) - 2;
            const bool rendered = rng() % 4 == 0;
            const bool ignoreMissing = rng() % 2;
            orr_dims region;
            if (rng() % 2)
                region = orr_dims(orr_coords(int(rng() % 60), int(rng() % 60)), orr_coords(10, 10));
            std::set<std::uint64_t> expected, found;
            // Handles are turned into their index in `all`, so the result sets can be ordered,
            // compared and printed as plain numbers.
            auto key = [&](jpx_metanode n) { return std::uint64_t(std::find(all.begin(), all.end(), n) - all.begin()); };
            for (jpx_metanode n : all) {
                int nc = 0, nl = 0;
                bool r = false;
                jpx_metanode list = n.nearest_numlist();
                list.get_numlist_counts(nc, nl, r);
                const bool criteria = c >= 0 || l >= 0 || rendered;
                // The list must pass each test the query asks for. If it names no layers at all, a
                // layer request passes only with ignoreMissing, and the same goes for
                // code-streams. A list with layers 1 and 2 fails a request for layer 3 either way.
                const bool listOk = list.exists() && (!rendered || r) &&
                                    (l < 0 || (nl == 0 ? ignoreMissing : list.numlist_has_layer(l))) &&
                                    (c < 0 || (nc == 0 ? ignoreMissing : list.numlist_has_codestream(c)));
                if (!region.is_empty()) {
                    // A region query returns ROI descriptions that overlap it. Without other
                    // criteria, only those that have no number list above them count.
                    if (n.region_count() > 0 && n.regions_overlap(region) && (criteria ? listOk : !list.exists()))
                        expected.insert(key(n));
                } else if (criteria) {
                    // Without a region, the matches are the number lists themselves and not the
                    // nodes beneath them. If there are no criteria either, the matches are the
                    // labels at the top level.
                    if (n.get_numlist_counts(nc, nl, r) && listOk)
                        expected.insert(key(n));
                } else if (n.get_parent() == root && n.get_label() != nullptr)
                    expected.insert(key(n));
            }
            // Each search continues from the node returned last, with the same criteria, until an
            // empty handle comes back.
            for (jpx_metanode n = m.find_next_match(jpx_metanode(), c, l, rendered, region, 0, false, ignoreMissing);
                 n.exists(); n = m.find_next_match(n, c, l, rendered, region, 0, false, ignoreMissing)) {
                // The assertion also ends the loop if the search ever starts going round in
                // circles.
                ASSERT_TRUE(found.insert(key(n)).second) << "returned twice";
                ASSERT_LE(found.size(), all.size());
            }
            EXPECT_EQ(found, expected) << "round " << round << " query " << q;
            // The check without duplicates concerns number lists, so region queries and queries
            // without criteria stop here.
            if (!region.is_empty() || !(c >= 0 || l >= 0 || rendered))
                continue;
            // Without duplicates: one node per distinct list.
            std::set<std::vector<int>> distinct, seenLists;
            // Flattens a list into one vector: code-stream 1 with layer 2 becomes 1, -1, 2, 0. The
            // -1 separates the two parts, so code-stream 1 alone and layer 1 alone stay different,
            // and the last value is the rendered flag. The numbers are held sorted, so equal lists
            // give equal vectors whatever their order in the file.
            auto contents = [](jpx_metanode n) {
                int nc = 0, nl = 0;
                bool r = false;
                n.get_numlist_counts(nc, nl, r);
                std::vector<int> v(n.numlist_codestream_array(), n.numlist_codestream_array() + nc);
                v.push_back(-1);
                v.insert(v.end(), n.numlist_layer_array(), n.numlist_layer_array() + nl);
                v.push_back(r ? 1 : 0);
                return v;
            };
            for (std::uint64_t k : expected)
                distinct.insert(contents(all[k]));
            for (jpx_metanode n = m.find_next_match(jpx_metanode(), c, l, rendered, region, 0, false, ignoreMissing, true);
                 n.exists(); n = m.find_next_match(n, c, l, rendered, region, 0, false, ignoreMissing, true))
                ASSERT_TRUE(seenLists.insert(contents(n)).second);
            // The insertion above shows that no contents come twice; this shows that none are left
            // out. Which of several equal lists is returned is left open.
            EXPECT_EQ(seenLists, distinct);
        }
    }
}

// Reads a file written by another program. It needs ImageMagick's convert and gdal_translate on
// the path, and fails if either cannot be run.
TEST(JpxMetadataReading, GdalGeoreferencedFile)
{
    TempDir dir;
    ASSERT_EQ(run("convert -size 16x16 xc:gray '" + dir.path() + "/g.png'"), 0);
    ASSERT_EQ(run("gdal_translate -q -of JP2OpenJPEG -a_srs EPSG:4326 -a_ullr 10 50 11 49 -mo FOO=bar -co GMLJP2=YES "
                  "-co WRITE_METADATA=YES '" +
                  dir.path() + "/g.png' '" + dir.path() + "/g.jp2'"),
              0);
    const std::string path = dir.path() + "/g.jp2";
    jp2_family_src src;
    src.open(path.c_str());
    jpx_source jpx;
    ASSERT_EQ(jpx.open(&src, true), 1);
    jpx_meta_manager m = jpx.access_meta_manager();
    EXPECT_EQ(describeTop(m), "uuid xml lbl\"gml.data\"(lbl\"gml.root-instance\"(xml))");
    // Every node sits where the independent walker finds its box.
    std::map<std::string, std::int64_t> walked;
    // The walker's output has one box per line with depth, offset and length first and the box
    // type as the last four characters.
    std::istringstream lines(scriptWalk(path));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream l(line);
        int depth = 0;
        std::int64_t offset = 0, length = 0;
        l >> depth >> offset >> length;
        // The type is cut from the end of the line because it may contain a blank, as in "xml ",
        // which reading with >> would lose. A later box with the same depth and type replaces the
        // earlier one, so this works only for types that occur once at the depth looked up.
        walked[std::to_string(depth) + line.substr(line.size() - 4)] = offset;
    }
    jpx_metanode root = m.get_root();
    jp2_family_src* from = nullptr;
    EXPECT_EQ(root.get_child(0).get_source_box(from).get_file_pos(), walked["1uuid"]);
    EXPECT_EQ(root.get_child(1).get_source_box(from).get_file_pos(), walked["1xml "]);
    // Looking up the offset of the association gives the label that heads it, since the
    // association has no node of its own.
    EXPECT_EQ(m.find_node_at(walked["1asoc"]), root.get_child(2));
    EXPECT_EQ(root.get_child(2).get_child(0).get_child(0).get_source_box(from).get_file_pos(), walked["3xml "]);
    const Bytes geoJp2{0xb1, 0x4b, 0xf8, 0xbd, 0x08, 0x3d, 0x4b, 0x43, 0xa5, 0xae, 0x8c, 0xd7, 0xd5, 0xa6, 0xce, 0x03};
    std::uint8_t id[16] = {};
    ASSERT_TRUE(root.get_child(0).get_uuid(id));
    EXPECT_EQ(Bytes(id, id + 16), geoJp2);
}

} // namespace

namespace {

// Edits on the tree of a file without metadata (or the container file).
struct EditedTree {
    // Opens the file and loads the tree completely, so edits do not mix with nodes still being
    // read. The default file has no metadata and the tree starts empty.
    explicit EditedTree(Bytes file = cat({jpxHead(), kFakeStream})) : j(std::move(file))
    {
        // A constructor cannot use the ASSERT macros, because they return from the function, so a
        // failed open is only recorded here.
        EXPECT_EQ(j.jpx.open(&j.family.src, true), 1);
        m = j.jpx.access_meta_manager();
        m.load_matching(-1, nullptr, -1, nullptr);
        root = m.get_root();
    }
    // The manager and the root are handles obtained from this source, so they are of use only as
    // long as it lives.
    OpenedJpx j;
    jpx_meta_manager m;
    jpx_metanode root;
};

TEST(JpxMetadataEditing, AddMoveAndRemove)
{
    EditedTree t;
    // The repeated 3 is deliberate test input: all three values reduce to the set 1, 3, and so do
    // the first two alone. That is why the second insert below gives back the same list.
    const int cs[] = {3, 1, 3};
    jpx_roi rect;
    rect.region = orr_dims(orr_coords(0, 0), orr_coords(6, 4));
    jpx_metanode list = t.m.insert_node(3, cs, 0, nullptr, false, 0, nullptr);
    EXPECT_EQ(describe(list), "nlst[c1,3]");
    EXPECT_EQ(t.m.insert_node(2, cs, 0, nullptr, false, 0, nullptr), list);
    // Lists are reused but regions are not: two calls with equal arguments make two separate nodes
    // beneath the one list.
    jpx_metanode roi1 = t.m.insert_node(2, cs, 0, nullptr, false, 1, &rect);
    jpx_metanode roi2 = t.m.insert_node(2, cs, 0, nullptr, false, 1, &rect);
    EXPECT_NE(roi1, roi2);
    EXPECT_EQ(roi1.get_parent(), list);
    // A list of code-streams ends the search for regions below.
    EXPECT_FALSE(list.has_roi_below());
    EXPECT_TRUE(t.root.add_label_node("r").add_label_node("s").add_region_node(1, &rect).exists());
    // Found through the labels r and s, a path on which no number list intervenes.
    EXPECT_TRUE(t.root.has_roi_below());
    // With neither numbers nor a region there is nothing to insert, and the root is returned.
    EXPECT_EQ(t.m.insert_node(0, nullptr, 0, nullptr, false, 0, nullptr), t.root);

    jpx_metanode label = t.root.add_label_node("L");
    jpx_metanode child = label.add_label_node("child");
    int marker = 0;
    // Creates an xml node without contents. The number and the address are kept with it and handed
    // back unchanged by get_delayed_box_params, which returns false for other kinds of node.
    jpx_metanode delayed = label.add_delayed_box(jp2_box_type("xml "), 7, &marker);
    int i = 0;
    void* addr = nullptr;
    ASSERT_TRUE(delayed.get_delayed_box_params(i, addr));
    EXPECT_EQ(i, 7);
    EXPECT_EQ(addr, &marker);
    EXPECT_FALSE(label.get_delayed_box_params(i, addr));
    EXPECT_TRUE(delayed.is_changed());
    EXPECT_EQ(describeTop(t.m), "nlst[c1,3](roid{1},roid{1}) lbl\"r\"(lbl\"s\"(roid{1})) lbl\"L\"(lbl\"child\",xml)");

    // Links: type 2 onto a grouping link is allowed, duplicates are reused.
    jpx_metanode group = t.root.add_link_node(label, JPX_GROUPING_LINK);
    EXPECT_EQ(t.root.add_link_node(label, JPX_GROUPING_LINK), group);
    jpx_metanode alt = child.add_link_node(group, JPX_ALTERNATE_CHILD_LINK);
    int type = 0;
    EXPECT_EQ(alt.get_link(type), group);
    EXPECT_EQ(type, JPX_ALTERNATE_CHILD_LINK);

    // Moves: not beneath its own descendant.
    EXPECT_FALSE(label.change_parent(child));
    // The label already is the parent, so nothing moves and the result is false, just as for the
    // refused move above.
    EXPECT_FALSE(child.change_parent(label));
    // The child goes to the end of the new parent's children and takes its own link along.
    EXPECT_TRUE(child.change_parent(list));
    EXPECT_TRUE(child.was_moved());
    EXPECT_EQ(describeTop(t.m),
              "nlst[c1,3](roid{1},roid{1},lbl\"child\"(cref2>cref)) lbl\"r\"(lbl\"s\"(roid{1})) lbl\"L\"(xml) cref1>lbl");
    EXPECT_EQ(t.m.find_next_match(jpx_metanode(), 3, -1, false, orr_dims(), 0), list);

    // Turning the label into a link's target type: links follow its type.
    label.make_label("M");
    EXPECT_STREQ(label.get_label(), "M");
    // The link counts as changed although only its target was edited.
    EXPECT_TRUE(group.is_changed());
    jpx_metanode l2 = t.root.add_label_node("x");
    // Converts an existing label into a link in place; the handle stays valid and now reports a
    // target.
    l2.make_link(label, JPX_ALTERNATE_PARENT_LINK);
    EXPECT_EQ(l2.get_link(type), label);
    EXPECT_EQ(type, JPX_ALTERNATE_PARENT_LINK);

    // Removing the last children of a number list removes the list; links to
    // removed nodes go with them.
    jpx_metanode gone = child;
    roi1.remove_node();
    roi2.remove_node();
    EXPECT_FALSE(roi1.exists());
    gone.remove_node();
    EXPECT_TRUE(list.is_deleted());
    // This link was beneath the removed child, so it went along with its parent.
    EXPECT_TRUE(alt.is_deleted());
    EXPECT_FALSE(t.m.find_next_match(jpx_metanode(), 3, -1, false, orr_dims(), 0).exists());
    // Takes its xml child along, and also both links at the top level that point to it, the
    // grouping link and the converted label x. Only r and what lies beneath it remain.
    label.remove_node();
    EXPECT_EQ(describeTop(t.m), "lbl\"r\"(lbl\"s\"(roid{1}))");
}

TEST(JpxMetadataEditing, EmbeddedNumberLists)
{
    const Bytes meta = box("asoc", cat({nlst({ly(2)}), box("lbl ", text("in"))}));
    EditedTree t(containerFile(meta));
    const int layers[] = {8, 1};
    // Layer 8 is base layer 2 of repetition 2: stored as the first
    // repetition's number, the list placed with the container's lists.
    jpx_metanode added = t.root.add_numlist(0, nullptr, 2, layers, false, 0);
    // Starts at the second array element, so it holds layer 1 only, and without a container number
    // it becomes an ordinary list at the top level.
    jpx_metanode top = t.root.add_numlist(0, nullptr, 1, layers + 1, false);
    EXPECT_EQ(describeTop(t.m), "nlst[](nlst[l2](lbl\"in\")) nlst[l1,2] nlst[l1]");
    EXPECT_EQ(added.container_id(), 0);
    EXPECT_TRUE(added.numlist_has_layer(8));
    EXPECT_EQ(top.container_id(), -1);
    // Inherited beneath a list of the container.
    jpx_metanode in = t.root.get_child(0).get_child(0);
    // No container is named here, yet layer 8 is stored as 2, because the parent list belongs to
    // container 0.
    EXPECT_EQ(in.add_numlist(0, nullptr, 1, layers, false).numlist_layer(0), 2);
    // The numbers 8 and 1 reduce to the stored 1 and 2, so the existing list of that container is
    // found instead of a new one being made.
    EXPECT_EQ(t.m.insert_node(0, nullptr, 2, layers, false, 0, nullptr, jpx_metanode(), 0), added);
}

TEST(JpxMetadataEditing, CopiesOfTrees)
{
    // A file's tree copied into another source's manager: links among the
    // copies point at the copies, box nodes still name the first file's boxes.
    const Bytes head = jpxHead();
    const Bytes a = box("asoc", cat({box("lbl ", text("A")), box("xml ", text("<x/>"))}));
    const Bytes b = box("asoc", cat({box("lbl ", text("B")), cref("asoc", head.size())}));
    EditedTree from(cat({head, a, b, kFakeStream}));
    EditedTree to;
    to.root.add_label_node("own");
    // The copies are added behind the nodes already there. The box nodes go on reading from the
    // first file, so its source has to outlive their use; it is declared first and destroyed last.
    to.m.copy_from(from.m);
    EXPECT_EQ(describeTop(to.m), "lbl\"own\" lbl\"A\"(xml) lbl\"B\"(cref2>lbl)");
    int type = 0;
    jpx_metanode copyA = to.root.get_child(1);
    EXPECT_EQ(to.root.get_child(2).get_child(0).get_link(type), copyA);
    jp2_family_src* src = nullptr;
    EXPECT_EQ(copyA.get_child(0).get_source_box(src), from.root.get_child(0).get_child(0).get_source_box(src));
    EXPECT_EQ(src, &from.j.family.src);

    // Within one manager, a link copied before its target's copy waits for
    // it; without translation it keeps its target.
    jpx_metanode linkB = from.root.get_child(1);
    // The flags ask for copying the children too and for pointing links at copies. The association
    // A has not been copied yet, so the copied link has no target and reports itself as pending.
    jpx_metanode early = from.root.add_copy_of(linkB, true, true);
    EXPECT_EQ(early.get_child(0).get_link(type), jpx_metanode());
    EXPECT_EQ(type, JPX_LINK_PENDING);
    // Copying the target fills in the link that was waiting for it, without a further call.
    jpx_metanode lateA = from.root.add_copy_of(from.root.get_child(0), true, true);
    EXPECT_EQ(early.get_child(0).get_link(type), lateA);
    EXPECT_EQ(from.root.add_copy_of(linkB, true, false).get_child(0).get_link(type), from.root.get_child(0));

    // A waiting link adopted by the original.
    EditedTree fresh(cat({head, a, b, kFakeStream}));
    jpx_metanode waiting = fresh.root.add_copy_of(fresh.root.get_child(1).get_child(0), false, true);
    EXPECT_FALSE(waiting.get_link(type).exists());
    // Returns the link that was waiting. Its target was never copied, so it now points at the
    // original node.
    EXPECT_EQ(fresh.m.adopt_waiting_links(fresh.root, true, true), waiting);
    EXPECT_EQ(waiting.get_link(type), fresh.root.get_child(0));
    EXPECT_EQ(type, JPX_ALTERNATE_CHILD_LINK);
}

TEST(JpxMetadataEditing, Refusals)
{
    const std::string kContainerFile = "container";
    struct Case {
        const char* name;
        std::function<void(EditedTree&)> edit;
        std::string error;
    };
    const int big[] = {1 << 24};
    const int twenty[] = {20};
    jpx_roi rect;
    rect.region = orr_dims(orr_coords(0, 0), orr_coords(2, 2));
    // The messages are compared word for word after the common heading. A row makes the nodes it
    // needs first, and only its last call is the one refused.
    const Case cases[] = {
        {"2^24", [&](EditedTree& t) { t.root.add_numlist(1, big, 0, nullptr, false); },
         "Number lists cannot record compositing layer or codestream indices greater than or equal to 2^24."},
        {"empty handle", [](EditedTree&) { jpx_metanode().add_label_node("x"); },
         "Trying to add new metadata to a `jpx_metanode' interface which is empty!"},
        {"link of type 3 onto a grouping link",
         [](EditedTree& t) {
             jpx_metanode g = t.root.add_link_node(t.root.add_label_node("a"), JPX_GROUPING_LINK);
             // An alternate parent link onto a grouping link is refused, whereas an alternate
             // child link onto one is accepted.
             t.root.add_link_node(g, JPX_ALTERNATE_PARENT_LINK);
         },
         "Trying to add a metadata link to a metadata node which itself is a link.  This is legal only if the target "
         "node has the \"Grouping\" link-type (then the cross-reference can refer to its containing `asoc' box) and "
         "then only if the link you are trying to add has the \"Alternate Child\" link type (otherwise the "
         "cross-reference cannot refer to the `asoc' box)."},
        {"child of a non-grouping link",
         [](EditedTree& t) {
             t.root.add_link_node(t.root.add_label_node("a"), JPX_ALTERNATE_CHILD_LINK).add_label_node("b");
         },
         "Trying to add descendants to a metadata node (`jpx_metanode') which is currently identified as a "
         "non-grouping link node.  Any link node (node represented by a cross-reference to another node in the "
         "metadata hierarchy) which has descendants must be a grouping link node -- one with link-type "
         "`JPX_GROUPING_LINK'."},
        {"link to an empty number list",
         [](EditedTree& t) { t.root.add_link_node(t.root.add_numlist(0, nullptr, 0, nullptr, false), 3); },
         "Trying to add a metadata link to an empty number list -- these will not be assigned a representation in a "
         "generated JPX file."},
        {"link to itself",
         [](EditedTree& t) {
             jpx_metanode a = t.root.add_label_node("a");
             a.make_link(a, JPX_GROUPING_LINK);
         },
         "Attempting to convert a `jpx_metanode' entry in the metadata hierarchy into a link which points to itself.  "
         "This cannot be achieved legally, since a link node can be referenced by another link node only if the "
         "referenced node has the \"Grouping\" link-type and the referring node has the \"Alternate-child\" "
         "link-type."},
        {"regions without code-streams",
         [&](EditedTree& t) { t.m.insert_node(0, nullptr, 1, twenty, false, 1, &rect); },
         "You may not use `jpx_meta_manager::insert_node' to insert a region-specific metadata node which is not also "
         "associated with at least one codestream.  The reason is that ROI description boxes have meaning only when "
         "associated with codestreams, as described in the JPX standard."},
        {"no such container", [&](EditedTree& t) { t.root.add_numlist(0, nullptr, 1, twenty, false, 0); },
         "Attempting to embed a new number list within a JPX container which either does not exist or is not "
         "compatible with the compositing layer and/or codestream indices to be recorded in the number list."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each row, so whatever a refused edit leaves behind cannot affect the next
        // one.
        EditedTree t;
        EXPECT_EQ(errorOrEmpty([&] { c.edit(t); }), kLead + c.error);
    }
    // Beyond the container's repetitions.
    EditedTree t(containerFile({}));
    // The container holds three base layers in three repetitions, layers 2 to 10, so layer 20
    // belongs to none of them. The message is the same as for a container that does not exist.
    EXPECT_EQ(errorOrEmpty([&] { t.root.add_numlist(0, nullptr, 1, twenty, false, 0); }),
              kLead + "Attempting to embed a new number list within a JPX container which either does not exist or "
                      "is not compatible with the compositing layer and/or codestream indices to be recorded in the "
                      "number list.");
}

} // namespace
