#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Jp2TestSupport.h"
#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/jpx_meta/jpx_metanode.h"
#include "orr/jp2/jpx/jpx_source.h"
#include "orr/jp2/jpx_write/jpx_target.h"

using namespace codec_test;

namespace {

const std::string kLead = "Error in Orrery File Format Support:\n";
const std::string kWarn = "Warning in Orrery File Format Support:\n";

// A node and its subtree as text: labels with their text, number lists with
// their indices, ROI descriptions with their region count, links with their
// type and the node they point at. With `flat`, grouping ("grp ") nodes are
// replaced by their children, as the tree an application built has none.
std::string describe(jpx_metanode n, bool flat);

std::string describeKids(jpx_metanode n, bool flat)
{
    std::string kids;
    for (jpx_metanode c = n.next_child(jpx_metanode()); c.exists(); c = n.next_child(c)) {
        const std::string d = (flat && c.get_box_type() == jp2_box_type("grp ")) ? describeKids(c, flat)
                                                                                 : describe(c, flat);
        if (!d.empty())
            kids += (kids.empty() ? "" : ",") + d;
    }
    return kids;
}

std::string describe(jpx_metanode n, bool flat)
{
    std::string s = nodeText(n);
    int type = 0;
    jpx_metanode target = n.get_link(type);
    if (type != 0)
        s += std::to_string(type) + ">" + (target.exists() ? nodeHead(target) : "?");
    const std::string kids = describeKids(n, flat);
    return kids.empty() ? s : s + "(" + kids + ")";
}

std::string describeTop(jpx_meta_manager m, bool flat)
{
    return describeKids(m.get_root(), flat);
}

// A JPX file of one 8x8 grey code-stream (its bytes a stand-in) written
// through `jpx`; the test fills its metadata and runs write_metadata.
struct Writer {
    // Writes to the file `path`, or through `memory` (whose bytes go to
    // `path` at the end).
    explicit Writer(MemoryTarget* memory = nullptr) : path(dir.path() + "/meta.jpx"), memory(memory)
    {
        if (memory != nullptr)
            tgt.open(memory);
        else
            tgt.open(path.c_str());
        jpx.open(&tgt);
        cs = jpx.add_codestream();
        cs.access_dimensions().init(orr_coords(8, 8), 1, false);
        cs.access_dimensions().set_bit_depth(0, 8, false);
        jpx.add_layer().add_colour().init(17);
        m = jpx.access_meta_manager();
        root = m.get_root();
    }
    // A write_metadata sequence in which no box is handed back.
    void writeMetadata() { EXPECT_EQ(jpx.write_metadata(), nullptr); }
    void finish()
    {
        writeStream();
        finishWithoutStream();
    }
    void finishWithoutStream()
    {
        EXPECT_TRUE(jpx.close());
        EXPECT_TRUE(tgt.close());
        if (memory != nullptr) {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(memory->bytes.data()),
                      static_cast<std::streamsize>(memory->bytes.size()));
        }
    }
    // The headers and the code-stream box, with metadata to follow.
    void writeStream()
    {
        while (jpx.write_headers() != nullptr) {
        }
        jp2_output_box* stream = cs.open_stream();
        const Bytes body(20, 0);
        stream->write(body.data(), static_cast<int>(body.size()));
        stream->close();
    }
    TempDir dir;
    std::string path;
    MemoryTarget* memory;
    jp2_family_tgt tgt;
    jpx_target jpx;
    jpx_codestream_target cs;
    jpx_meta_manager m;
    jpx_metanode root;
};

struct ReadBack {
    explicit ReadBack(const std::string& path)
    {
        src.open(path.c_str());
        EXPECT_EQ(jpx.open(&src, true), 1);
        m = jpx.access_meta_manager();
        m.load_matching(-1, nullptr, -1, nullptr);
    }
    jp2_family_src src;
    jpx_source jpx;
    jpx_meta_manager m;
};

// The top-level boxes after the file's headers, as the fixture script's
// walker sees them.
const std::set<std::string> kHeaderBoxes = { "jP  ", "ftyp", "rreq", "jp2h", "jpch", "jplh" };

jpx_roi rectangle(int x, int y, int w, int h)
{
    jpx_roi r;
    r.region = orr_dims(orr_coords(y, x), orr_coords(h, w));
    return r;
}

// Each tree, written and read back, has the expected boxes and, without its
// grouping boxes, is the tree that was built.
TEST(JpxMetadataWriting, TreesReadBackAsBuilt)
{
    struct Case {
        const char* name;
        std::function<void(jpx_metanode)> build;
        const char* tree; // as read back, grouping boxes included
        const char* top;
        bool asBuilt = true; // the tree read back, without grouping, is the tree built
    };
    const int cs0[] = {0};
    const jpx_roi rois[2] = {rectangle(0, 0, 4, 4), rectangle(2, 2, 3, 5)};
    const Case cases[] = {
        {"one label", [](jpx_metanode r) { r.add_label_node("a"); }, "lbl\"a\"", "lbl ,jp2c"},
        {"two labels",
         [](jpx_metanode r) {
             r.add_label_node("a");
             r.add_label_node("b");
         },
         "grp(lbl\"a\",lbl\"b\")", "grp ,jp2c"},
        {"label with a child", [](jpx_metanode r) { r.add_label_node("a").add_label_node("b"); },
         "lbl\"a\"(lbl\"b\")", "asoc,jp2c"},
        {"empty number list gives its child its place",
         [](jpx_metanode r) { r.add_numlist(0, nullptr, 0, nullptr, false).add_label_node("x"); }, "lbl\"x\"",
         "lbl ,jp2c", false},
        {"regions after the other children",
         [&](jpx_metanode r) {
             jpx_metanode l = r.add_numlist(1, cs0, 1, cs0, true);
             l.add_region_node(2, rois);
             l.add_label_node("r");
         },
         "nlst[c0;l0;R](lbl\"r\",roid{2})", "asoc,jp2c", false},
        {"regions by size, then by place",
         [&](jpx_metanode r) {
             jpx_metanode l = r.add_numlist(1, cs0, 0, nullptr, false);
             const jpx_roi big = rectangle(0, 0, 100, 100);
             const jpx_roi far[2] = {rectangle(1000, 1000, 2, 2), rectangle(1001, 1001, 2, 2)};
             const jpx_roi near[3] = {rectangle(0, 0, 2, 2), rectangle(1, 0, 2, 2), rectangle(0, 1, 2, 2)};
             l.add_region_node(1, &big);
             l.add_region_node(2, far);
             l.add_region_node(3, near);
         },
         "nlst[c0](roid{3},roid{2},roid{1})", "asoc,jp2c", false},
        {"nested associations",
         [](jpx_metanode r) {
             jpx_metanode a = r.add_label_node("a");
             a.add_label_node("b").add_label_node("c");
             a.add_label_node("d");
         },
         "lbl\"a\"(lbl\"b\"(lbl\"c\"),lbl\"d\")", "asoc,jp2c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        c.build(w.root);
        const std::string built = describeTop(w.m, true);
        w.writeMetadata();
        w.finish();
        ReadBack r(w.path);
        EXPECT_EQ(describeTop(r.m, false), c.tree);
        if (c.asBuilt) {
            EXPECT_EQ(describeTop(r.m, true), built);
        }
        EXPECT_EQ(topBoxes(w.path, kHeaderBoxes), c.top);
    }
}

// Many children are spread over nested grouping boxes, none of which holds
// more than a handful of boxes directly; with the option to group through
// associations only the regions are grouped (in "asoc" boxes led by an empty
// "free" box). The tree read back is the tree built.
TEST(JpxMetadataWriting, ManyChildrenAreGrouped)
{
    for (bool withAsoc : {false, true}) {
        SCOPED_TRACE(withAsoc);
        Writer w;
        w.m.set_options(1, withAsoc ? 2 : 0);
        for (int t = 0; t < 3; ++t) {
            jpx_metanode top = w.root.add_label_node(("t" + std::to_string(t)).c_str());
            for (int i = 0; i < 70; ++i) {
                jpx_metanode c = top.add_label_node(std::to_string(i).c_str());
                const jpx_roi r = rectangle(i, i, 2, 2);
                if (i % 7 == 0)
                    c.add_region_node(1, &r);
            }
            for (int i = 0; i < 12; ++i) {
                const jpx_roi r = rectangle(i, 0, 3, 3);
                top.add_region_node(1, &r);
            }
        }
        const std::string built = describeTop(w.m, true);
        w.writeMetadata();
        w.finish();
        ReadBack r(w.path);
        EXPECT_EQ(describeTop(r.m, true), built);
        int widest = 0, groups = 0;
        std::vector<jpx_metanode> work{r.m.get_root()};
        while (!work.empty()) {
            jpx_metanode n = work.back();
            work.pop_back();
            int count = 0;
            for (jpx_metanode c = n.next_child(jpx_metanode()); c.exists(); c = n.next_child(c), ++count)
                work.push_back(c);
            groups += n.get_box_type() == jp2_box_type("grp ") ? 1 : 0;
            widest = std::max(widest, count);
        }
        if (withAsoc) {
            EXPECT_EQ(groups, 3 * 4);
        } else {
            EXPECT_GT(groups, 3 * 6);
            EXPECT_LE(widest, 12);
        }
    }
}

// Links of each type, to nodes written before and after them, read back
// as links of the same type to the same nodes. The forward one needs the
// simulated pass.
TEST(JpxMetadataWriting, LinksPointAtTheirTargets)
{
    Writer w;
    jpx_metanode a = w.root.add_label_node("a");
    jpx_metanode linker = w.root.add_label_node("links");
    jpx_metanode later = w.root.add_label_node("later");
    later.add_label_node("kid");
    jpx_metanode leaf = w.root.add_label_node("leaf");
    linker.add_link_node(a, JPX_ALTERNATE_PARENT_LINK);
    linker.add_link_node(later, JPX_ALTERNATE_CHILD_LINK);
    linker.add_link_node(later, JPX_ALTERNATE_PARENT_LINK);
    linker.add_link_node(leaf, JPX_ALTERNATE_CHILD_LINK);
    jpx_metanode group = linker.add_link_node(a, JPX_GROUPING_LINK);
    group.add_label_node("in group");
    const std::string built = describeTop(w.m, true);
    EXPECT_EQ(built, "lbl\"a\",lbl\"links\"(cref3>lbl\"a\",cref2>lbl\"later\",cref3>lbl\"later\",cref2>lbl\"leaf\","
                     "cref1>lbl\"a\"(lbl\"in group\")),lbl\"later\"(lbl\"kid\"),lbl\"leaf\"");
    w.writeMetadata();
    w.finish();
    ReadBack r(w.path);
    EXPECT_EQ(describeTop(r.m, true), built);

    // The tree read back, grouping boxes included, copied into another
    // target and written again: the same tree, its links translated.
    Writer again;
    again.m.copy_from(r.m);
    EXPECT_EQ(describeTop(again.m, true), built);
    again.writeMetadata();
    again.finish();
    EXPECT_EQ(describeTop(ReadBack(again.path).m, true), built);
}

// A chain of 3000 nested labels is written without recursion; read back, the
// boxes beyond the nesting limit are dropped with one warning.
TEST(JpxMetadataWriting, DeepTreesAreWritten)
{
    Writer w;
    jpx_metanode n = w.root;
    for (int i = 0; i < 3000; ++i)
        n = n.add_label_node("d");
    w.writeMetadata();
    w.finish();
    RecordingSink warnings;
    ScopedSinks sinks(nullptr, &warnings);
    ReadBack r(w.path);
    int depth = 0;
    for (jpx_metanode x = r.m.get_root().get_child(0); x.exists(); x = x.get_child(0))
        ++depth;
    EXPECT_EQ(depth, 63);
    EXPECT_EQ(warnings.text(), kWarn + "Metadata boxes nested more than 64 levels deep were found in a JPX data "
                                       "source; the deeper ones are ignored.");
}

// A node kept for links in one sequence is the target of a link added after
// it was written; a written node not kept refuses links.
TEST(JpxMetadataWriting, LinksToNodesOfEarlierSequences)
{
    Writer w;
    jpx_metanode kept = w.root.add_label_node("kept");
    kept.preserve_for_links();
    jpx_metanode plain = w.root.add_label_node("plain");
    w.writeMetadata();
    jpx_metanode second = w.root.add_label_node("second");
    second.add_link_node(kept, JPX_ALTERNATE_PARENT_LINK);
    EXPECT_EQ(errorText([&] { second.add_link_node(plain, JPX_ALTERNATE_PARENT_LINK); }),
              kLead + "Attempting to add a metadata link (cross reference box) to a metanode that has already been "
                      "written and has not been marked for target address preservation.  You can fix this by "
                      "calling `jpx_metanode::preserve_for_links'.");
    w.writeMetadata();
    w.finish();
    // The second sequence stands in a "grp " box of its own.
    EXPECT_EQ(topBoxes(w.path, kHeaderBoxes), "grp ,grp ,jp2c");
    ReadBack r(w.path);
    EXPECT_EQ(describeTop(r.m, true), "lbl\"kept\",lbl\"plain\",lbl\"second\"(cref3>lbl\"kept\")");
}

// A delayed box is handed to the application in each pass; the links after
// it land on the right boxes even when the application writes a different
// body the first time, or writes the code-stream box while it holds the
// delayed box (another real pass then runs).
TEST(JpxMetadataWriting, DelayedBoxesAndLinksBehindThem)
{
    enum { Steady, LongerFirst, StreamInBetween };
    for (int run = 0; run < 6; ++run) {
        const int kind = run % 3;
        const bool later = run >= 3;
        SCOPED_TRACE(std::to_string(kind) + (later ? ", in a later sequence" : ""));
        Writer w;
        if (later) {
            // The sequence goes into a reserved "grp " box.
            w.root.add_label_node("first");
            w.writeMetadata();
        }
        int tag = 0;
        w.root.add_label_node("links").add_link_node(w.root.add_label_node("placeholder"), 3);
        w.root.add_delayed_box(jp2_box_type("xml "), 7, &tag);
        jpx_metanode target = w.root.add_label_node("target");
        target.add_label_node("kid");
        w.root.get_child(later ? 1 : 0).add_link_node(target, JPX_ALTERNATE_CHILD_LINK);
        int calls = 0, i_param = 0;
        void* addr = nullptr;
        for (jp2_output_box* box; (box = w.jpx.write_metadata(&i_param, &addr)) != nullptr;) {
            EXPECT_EQ(i_param, 7);
            EXPECT_EQ(addr, &tag);
            // Nothing may be added while the sequence runs.
            EXPECT_EQ(errorText([&] { w.root.add_label_node("x"); }).find(kLead + "Trying to add metadata to a "
                                                                                "`jpx_target' object while an "
                                                                                "incomplete sequence"),
                      0U);
            if (kind == StreamInBetween && calls == 1) {
                jp2_output_box* stream = w.cs.open_stream();
                const Bytes bytes(20, 0);
                stream->write(bytes.data(), static_cast<int>(bytes.size()));
                stream->close();
            }
            const std::string body = (calls++ == 0 && kind == LongerFirst) ? "<first-time-longer/>" : "<x/>";
            box->write(reinterpret_cast<const std::uint8_t*>(body.data()), static_cast<int>(body.size()));
            box->close();
        }
        // A pass that finds its boxes moved binds the links anew, and one
        // more pass writes them with those positions. In a later sequence
        // the first pass planned with the size of the earlier sequence, too
        // small for this one to stay where it was planned: another
        // simulated pass follows it (which then also takes the steady body
        // of the second kind).
        const int passes[3][2] = {{2, 3}, {3, 3}, {4, 4}};
        EXPECT_EQ(calls, passes[kind][later ? 1 : 0]);
        if (kind == StreamInBetween)
            w.finishWithoutStream();
        else
            w.finish();
        ReadBack r(w.path);
        EXPECT_EQ(describeTop(r.m, true), std::string(later ? "lbl\"first\"," : "") +
                                              "lbl\"links\"(cref3>lbl\"placeholder\",cref2>lbl\"target\"),"
                                              "lbl\"placeholder\",xml,lbl\"target\"(lbl\"kid\")");
        jp2_family_src* src = nullptr;
        jpx_metanode group = later ? r.m.get_root().get_child(1).get_child(0) : r.m.get_root().get_child(0);
        jpx_metanode xml = group.get_child(2);
        jp2_input_box box;
        ASSERT_TRUE(box.open(src = &r.src, xml.get_source_box(src)));
        std::uint8_t text[16] = {};
        EXPECT_EQ(box.read(text, sizeof text), 4);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 4), "<x/>");
    }
}

// 200 rectangles and 30 general quadrilaterals: 254 entries fit (the 28th
// quadrilateral would need 256), the rest go with one warning; an oriented
// ellipse comes back as written.
TEST(JpxMetadataWriting, RegionDescriptionsKeepTheEntryLimit)
{
    Writer w;
    std::vector<jpx_roi> regions;
    for (int i = 0; i < 200; ++i)
        regions.push_back(rectangle(i, 2 * i, 3 + i % 5, 4));
    for (int i = 0; i < 30; ++i) {
        jpx_roi q;
        q.set_quadrilateral(orr_coords(10 + i, 20), orr_coords(14 + i, 30), orr_coords(30 + i, 26),
                            orr_coords(22 + i, 12));
        regions.push_back(q);
    }
    const int cs0 = 0;
    w.root.add_numlist(1, &cs0, 0, nullptr, false).add_region_node(static_cast<int>(regions.size()), regions.data());
    jpx_roi ellipse;
    ellipse.set_ellipse(orr_coords(40, 50), orr_coords(9, 12), orr_coords(3, -2));
    w.root.add_numlist(1, &cs0, 0, nullptr, false).add_region_node(1, &ellipse);
    RecordingSink warnings;
    {
        ScopedSinks sinks(nullptr, &warnings);
        w.writeMetadata();
    }
    EXPECT_EQ(warnings.text(), kWarn + "Cannot write all component regions to a single containing ROI Description "
                                       "(`roid') description box.  The JPX file format imposes a limit of 255 "
                                       "individual regions, but note that general quadrilaterals and oriented "
                                       "ellipses each consume 2 regions from this limit.");
    std::vector<jpx_roi> kept;
    for (int n = 0; n < 2; ++n) {
        jpx_metanode roid = w.root.get_child(n).get_child(0);
        for (int i = 0; i < roid.region_count(); ++i)
            kept.push_back(roid.region_at(i));
    }
    w.finish();
    ReadBack r(w.path);
    jpx_metanode group = r.m.get_root().get_child(0);
    jpx_metanode roid = group.get_child(0).get_child(0);
    ASSERT_EQ(roid.region_count(), 227);
    for (int i = 0; i < 227; ++i)
        EXPECT_TRUE(roid.region_at(i) == kept[static_cast<std::size_t>(i)]) << i;
    EXPECT_TRUE(group.get_child(1).get_child(0).region_at(0) == kept.back());
}

// Written nodes refuse changes and children; the root takes new children,
// which a later sequence writes.
TEST(JpxMetadataWriting, WrittenNodesRefuseEdits)
{
    Writer w;
    jpx_metanode a = w.root.add_label_node("a");
    w.writeMetadata();
    const struct {
        std::function<void()> edit;
        std::string error;
    } cases[] = {
        {[&] { a.add_label_node("b"); },
         "Trying to add descendants to a metadata node that has already been written to the output JPX file."},
        {[&] { a.make_label("c"); }, "Trying to change a metadata node that has already been written to the output "
                                     "JPX file."},
        {[&] { a.preserve_for_links(); }, "Call to `jpx_metanode::preserve_links' is too late -- the node has "
                                          "already been deleted or written to the file!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorText(c.edit), kLead + c.error);
    EXPECT_TRUE(w.root.add_label_node("later").exists());
    w.writeMetadata();
    w.finish();
    EXPECT_EQ(describeTop(ReadBack(w.path).m, true), "lbl\"a\",lbl\"later\"");
}

std::string gdalGeoreferencing(const std::string& path)
{
    std::istringstream lines(capture("gdalinfo '" + path + "'"));
    std::string keep;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Origin", 0) == 0 || line.rfind("Pixel Size", 0) == 0 || line.rfind("Upper Left", 0) == 0 ||
            line.find("ID[\"EPSG\"") != std::string::npos)
            keep += line + "\n";
    return keep;
}

// A file GDAL wrote with GeoJP2 and GMLJP2 boxes, rewritten through a target
// whose tree is copied from the file's: our reader finds the same tree with
// the top-level boxes grouped or not, and GDAL the same georeferencing when
// the option to group through associations leaves them at the top level.
// Metadata added in later sequences (after the code-stream, into a reserved
// "grp " box) leaves the georeferencing as it was.
TEST(JpxMetadataWriting, RewrittenGdalFileKeepsItsGeoreferencing)
{
    TempDir dir;
    const std::string original = dir.path() + "/g.jp2";
    ASSERT_EQ(run("convert -size 16x16 xc:gray '" + dir.path() + "/g.png' && gdal_translate -q -of JP2OpenJPEG "
                  "-a_srs EPSG:32633 -a_ullr 500000 4600000 500160 4599840 -co GMLJP2=YES -co WRITE_METADATA=YES '" +
                  dir.path() + "/g.png' '" + original + "'"),
              0);
    const std::string expected = gdalGeoreferencing(original);
    ASSERT_NE(expected.find("Origin = (500000"), std::string::npos) << expected;
    const struct {
        bool withAsoc, later;
    } cases[] = {{true, false}, {false, false}, {true, true}};
    for (const auto& c : cases) {
        const bool withAsoc = c.withAsoc;
        SCOPED_TRACE(std::to_string(withAsoc) + (c.later ? ", later sequences" : ""));
        const std::string copy = dir.path() + (withAsoc ? "/asoc" : "/grp") + (c.later ? "-later.jpx" : ".jpx");
        std::string built;
        {
            ReadBack in(original);
            jp2_family_tgt tgt;
            tgt.open(copy.c_str());
            jpx_target jpx;
            jpx.open(&tgt);
            jpx_codestream_target cs = jpx.add_codestream();
            cs.copy_attributes(in.jpx.access_codestream(0));
            jpx.add_layer().copy_attributes(in.jpx.access_layer(0));
            jpx_meta_manager m = jpx.access_meta_manager();
            m.set_options(1, withAsoc ? 2 : 0);
            m.copy_from(in.m);
            EXPECT_EQ(describeTop(m, true), describeTop(in.m, true));
            jpx_metanode first = m.get_root().get_child(0);
            if (c.later)
                first.preserve_for_links();
            EXPECT_EQ(jpx.write_metadata(), nullptr);
            orr_compressed_source* stream = in.jpx.access_codestream(0).open_stream();
            ASSERT_NE(stream, nullptr);
            jp2_output_box* out = cs.open_stream();
            std::uint8_t buf[4096];
            for (int n; (n = stream->read(buf, sizeof buf)) > 0;)
                out->write(buf, n);
            stream->close();
            out->close();
            if (c.later) {
                m.get_root().add_label_node("later").add_link_node(first, JPX_ALTERNATE_PARENT_LINK);
                EXPECT_EQ(jpx.write_metadata(), nullptr);
                m.get_root().add_label_node("last");
                EXPECT_EQ(jpx.write_metadata(), nullptr);
            }
            built = describeTop(m, true);
            EXPECT_TRUE(jpx.close());
            EXPECT_TRUE(tgt.close());
        }
        ReadBack back(copy);
        ReadBack in(original);
        if (c.later) {
            EXPECT_EQ(built, describeTop(in.m, true) + ",lbl\"later\"(cref3>" + nodeHead(in.m.get_root().get_child(0)) +
                                 "),lbl\"last\"");
            EXPECT_EQ(describeTop(back.m, true), built);
            const std::string top = topBoxes(copy, kHeaderBoxes);
            EXPECT_EQ(top.substr(top.size() - 10), ",jp2c,grp ");
        } else
            EXPECT_EQ(describeTop(back.m, true), describeTop(in.m, true));
        // GDAL looks for the GeoJP2 and GMLJP2 boxes at the top level only:
        // grouped into a "grp " box (the default for several top-level
        // boxes) they are out of its sight.
        if (withAsoc) {
            EXPECT_EQ(gdalGeoreferencing(copy), expected);
        }
    }
}

// write_metadata writes the headers first; a breakpoint met there is handed
// back (the application adds its boxes to it) and the next write_metadata
// call continues after it.
TEST(JpxMetadataWriting, HeaderBreakpointsMetByWriteMetadata)
{
    Writer w;
    int tag = 0;
    w.cs.set_breakpoint(5, &tag);
    w.root.add_label_node("a");
    int i_param = 0;
    void* addr = nullptr;
    jp2_output_box* box = w.jpx.write_metadata(&i_param, &addr);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->get_box_type(), jp2_box_type("jpch"));
    EXPECT_EQ(i_param, 5);
    EXPECT_EQ(addr, &tag);
    jp2_output_box mine;
    mine.open(box, jp2_box_type("lbl "));
    mine.write(std::uint32_t(0x41424344));
    mine.close();
    EXPECT_EQ(w.jpx.write_metadata(), nullptr);
    w.finish();
    // The label added at the breakpoint belongs to code-stream 0.
    EXPECT_EQ(describeTop(ReadBack(w.path).m, true), "nlst[c0](lbl\"ABCD\"),lbl\"a\"");
}

// Random trees of labels, number lists, ROI descriptions and links of every
// type, written and read back: the same trees, every link on its node.
TEST(JpxMetadataWriting, RandomTreesReadBackAsBuilt)
{
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        Writer w;
        std::vector<jpx_metanode> nodes; // link targets
        std::vector<std::pair<jpx_metanode, int>> open{{w.root, 0}};
        const jpx_roi region = rectangle(3, 4, 5, 6);
        for (int made = 0; made < 300 && !open.empty(); ++made) {
            const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(open.size())));
            auto [parent, depth] = open[at];
            jpx_metanode n;
            if (pick(4) == 0) {
                const int cs[2] = {pick(5), pick(70000)};
                n = parent.add_numlist(1 + pick(2), cs, pick(2), cs, pick(3) == 0);
            } else
                n = parent.add_label_node(("n" + std::to_string(made)).c_str());
            nodes.push_back(n);
            if (depth < 6)
                open.emplace_back(n, depth + 1);
            if (pick(8) == 0)
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
        }
        for (int k = 0; k < 40; ++k) {
            jpx_metanode from = nodes[static_cast<std::size_t>(pick(static_cast<int>(nodes.size())))];
            jpx_metanode to = nodes[static_cast<std::size_t>(pick(static_cast<int>(nodes.size())))];
            // Alternate-child links to leaves as well as to branches.
            const int type = pick(2) == 0 ? JPX_ALTERNATE_CHILD_LINK : JPX_ALTERNATE_PARENT_LINK;
            if (pick(5) == 0)
                w.root.add_link_node(to, JPX_GROUPING_LINK).add_label_node("grouped");
            else
                from.add_link_node(to, type);
        }
        // Regions last, as they are written after every other child.
        for (int k = 0; k < 20; ++k)
            nodes[static_cast<std::size_t>(pick(static_cast<int>(nodes.size())))].add_region_node(1, &region);
        const std::string built = describeTop(w.m, true);
        w.writeMetadata();
        w.finish();
        EXPECT_EQ(describeTop(ReadBack(w.path).m, true), built);
    }
}

// Nodes removed while the application holds a delayed box are left out of
// the file; the grouping boxes around them still close.
TEST(JpxMetadataWriting, NodesRemovedDuringASequenceAreLeftOut)
{
    Writer w;
    int tag = 0;
    jpx_metanode parent = w.root.add_label_node("p");
    std::vector<jpx_metanode> kids;
    for (int i = 0; i < 20; ++i) {
        if (i == 10)
            parent.add_delayed_box(jp2_box_type("xml "), 1, &tag);
        kids.push_back(parent.add_label_node(std::to_string(i).c_str()));
    }
    const jpx_roi r = rectangle(0, 0, 2, 2);
    jpx_metanode roi = parent.add_region_node(1, &r);
    jp2_output_box* box = w.jpx.write_metadata();
    ASSERT_NE(box, nullptr);
    box->close();
    for (int i : {12, 13, 14, 19})
        kids[static_cast<std::size_t>(i)].remove_node();
    roi.remove_node();
    EXPECT_EQ(w.jpx.write_metadata(), nullptr);
    w.finish();
    std::string expected = "lbl\"p\"(";
    for (int i = 0; i < 19; ++i) {
        if (i == 10)
            expected += ",xml";
        if (i < 12 || i > 14)
            expected += std::string(i ? "," : "") + "lbl\"" + std::to_string(i) + "\"";
    }
    EXPECT_EQ(describeTop(ReadBack(w.path).m, true), expected + ")");
}

} // namespace

namespace {

// The top-level tree with each number list's container; the node that
// stands for a container box on reading is replaced by its children, as the
// lists embedded in a container are top-level lists of the tree built.
std::string describeEmbedded(jpx_metanode n)
{
    std::string s;
    for (jpx_metanode c = n.next_child(jpx_metanode()); c.exists(); c = n.next_child(c)) {
        int nc = 0, nl = 0;
        bool rendered = false;
        std::string d;
        if (c.get_numlist_counts(nc, nl, rendered) && nc == 0 && nl == 0 && !rendered && c.container_id() >= 0)
            d = describeEmbedded(c);
        else if (c.get_box_type() == jp2_box_type("grp "))
            d = describeEmbedded(c);
        else {
            d = describe(c, true);
            if (c.get_numlist_counts(nc, nl, rendered))
                d += "@" + std::to_string(c.container_id());
        }
        if (!d.empty())
            s += (s.empty() ? "" : ",") + d;
    }
    return s;
}

// A file of one top-level code-stream and layer shown by a one-frame
// composition, and containers of one code-stream and one layer each with
// the given repetitions (0: indefinite, then written twice).
struct ContainerWriter : Writer {
    explicit ContainerWriter(std::vector<int> reps)
    {
        jpx.configure_codestream_packing(0, 0);
        const orr_coords full(8, 8), none;
        jpx_composition top = jpx.access_composition();
        top.add_instruction(top.add_frame(100, 0, true), 0, 0, none, none, none, full);
        for (int r : reps) {
            jpx_container_target con = jpx.add_container(1, 1, r);
            con.access_codestream(0).access_dimensions().init(orr_coords(8, 8), 1, false);
            con.access_codestream(0).access_dimensions().set_bit_depth(0, 8, false);
            con.access_layer(0).add_colour().init(17);
            containers.push_back(con);
            writes.push_back(r == 0 ? 2 : r);
        }
    }
    void finishAll()
    {
        while (jpx.write_headers() != nullptr) {
        }
        const Bytes body(20, 0);
        std::vector<jpx_codestream_target> streams = {cs};
        for (std::size_t k = 0; k < containers.size(); ++k)
            for (int r = 0; r < writes[k]; ++r)
                streams.push_back(containers[k].access_codestream(0));
        for (jpx_codestream_target s : streams) {
            jp2_output_box* box = s.open_stream();
            box->write(body.data(), static_cast<int>(body.size()));
            box->close();
        }
        finishWithoutStream();
    }
    // The same, with the metadata written before the headers when asked
    // (else the header writing meets it).
    void finishAll(bool metadata_first)
    {
        if (metadata_first)
            writeMetadata();
        finishAll();
    }
    std::vector<jpx_container_target> containers;
    std::vector<int> writes;
};

} // namespace

// Number lists embedded in containers go into the containers' boxes and read
// back as lists of the same containers, with their numbers taken to each
// container's first repetition; lists and labels around them stay at the top
// level. Metadata written first (before the headers) and metadata the header
// writing meets give the same tree.
TEST(JpxMetadataWriting, ListsEmbeddedInContainersReadBack)
{
    struct List {
        std::vector<int> codestreams, layers;
        int container;
        const char* label;
    };
    struct Case {
        const char* name;
        std::vector<int> reps;
        std::vector<List> lists;
        const char* tree;
        const char* top; // the top-level boxes after the headers
    };
    const Case cases[] = {
        {"one container",
         {3},
         {{{0}, {}, -1, "top"}, {{1}, {}, 0, "a"}, {{0, 3}, {2}, 0, "b"}},
         "lbl\"top\"(lbl\"none\"),nlst[c0](lbl\"top\")@-1,nlst[c1](lbl\"a\")@0,nlst[c0,1;l1](lbl\"b\")@0",
         "comp,grp ,jclx,jp2c,jp2c,jp2c,jp2c"},
        {"two containers, the second indefinite",
         {2, 0},
         {{{2}, {}, 0, "a"}, {{3}, {3}, 1, "b"}, {{}, {5}, 1, "c"}},
         "lbl\"top\"(lbl\"none\"),nlst[c1](lbl\"a\")@0,nlst[c3;l3](lbl\"b\")@1,nlst[l3](lbl\"c\")@1",
         "comp,asoc,jclx,jclx,jp2c,jp2c,jp2c,jp2c,jp2c"},
        {"a container without lists before one with them",
         {1, 2},
         {{{}, {0}, -1, "top"}, {{}, {3}, 1, "b"}},
         "lbl\"top\"(lbl\"none\"),nlst[l0](lbl\"top\")@-1,nlst[l2](lbl\"b\")@1",
         "comp,jclx,grp ,jclx,jp2c,jp2c,jp2c,jp2c"},
    };
    for (const Case& c : cases)
        for (bool metadataFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (metadataFirst ? ", metadata first" : ", headers first"));
            ContainerWriter w(c.reps);
            EXPECT_EQ(errorText([&] {
                          w.root.add_label_node("top").add_label_node("none");
                          for (const List& l : c.lists)
                              w.root
                                  .add_numlist(static_cast<int>(l.codestreams.size()), l.codestreams.data(),
                                               static_cast<int>(l.layers.size()), l.layers.data(), false,
                                               l.container)
                                  .add_label_node(l.label);
                          w.finishAll(metadataFirst);
                      }),
                      "<no error>");
            // Top-level lists and labels are written with the rest of the
            // metadata when the headers come first.
            ReadBack r(w.path);
            EXPECT_EQ(describeEmbedded(r.m.get_root()), c.tree);
            const std::string boxes = topBoxes(w.path, kHeaderBoxes);
            EXPECT_EQ(boxes, c.top);
        }
}

// Lists that cannot be embedded, or no longer can, are refused.
TEST(JpxMetadataWriting, EmbeddingInContainersRefused)
{
    const int cs1[] = {1}, cs4[] = {4};
    struct Case {
        const char* name;
        std::function<void(ContainerWriter&)> edit;
        const char* error;
    };
    const Case cases[] = {
        {"below the top level",
         [&](ContainerWriter& w) { w.root.add_label_node("x").add_numlist(1, cs1, 0, nullptr, false, 0); },
         "Attempting to embed a new number list within a JPX container via `jpx_metanode::add_numlist' -- this is "
         "only allowed for number lists that will appear at the top level of the metadata hierarchy."},
        {"no such container", [&](ContainerWriter& w) { w.root.add_numlist(1, cs1, 0, nullptr, false, 1); },
         "Attempting to embed a new number list within a JPX container which either does not exist or is not "
         "compatible with the compositing layer and/or codestream indices to be recorded in the number list."},
        {"beyond the container's repetitions",
         [&](ContainerWriter& w) { w.root.add_numlist(1, cs4, 0, nullptr, false, 0); },
         "Attempting to embed a new number list within a JPX container which either does not exist or is not "
         "compatible with the compositing layer and/or codestream indices to be recorded in the number list."},
        {"insert_node into no such container",
         [&](ContainerWriter& w) { w.m.insert_node(1, cs1, 0, nullptr, false, 0, nullptr, jpx_metanode(), 2); },
         "`container_id' passed to `jpx_meta_manager::insert_node' does not correspond to an existing JPX "
         "container."},
        {"after the container was written",
         [&](ContainerWriter& w) {
             while (w.jpx.write_headers() != nullptr) {
             }
             w.root.add_numlist(1, cs1, 0, nullptr, false, 0);
         },
         "Attempting to embed a new number list within a JPX container that has already been written to its output "
         "file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContainerWriter w({3});
        EXPECT_EQ(errorText([&] { c.edit(w); }), kLead + c.error);
    }
}

// Links written before their targets inside a container's box (a simulated
// pass runs first, which writes the container too) point at those targets.
TEST(JpxMetadataWriting, LinksIntoContainerBoxes)
{
    const int cs2[] = {2};
    for (bool metadataFirst : {true, false}) {
        SCOPED_TRACE(metadataFirst ? "metadata first" : "headers first");
        ContainerWriter w({3});
        EXPECT_EQ(errorText([&] {
                      jpx_metanode linker = w.root.add_label_node("links");
                      jpx_metanode list = w.root.add_numlist(1, cs2, 0, nullptr, false, 0);
                      jpx_metanode a = list.add_label_node("a");
                      linker.add_link_node(a, JPX_ALTERNATE_PARENT_LINK);
                      linker.add_link_node(list, JPX_ALTERNATE_CHILD_LINK);
                      w.finishAll(metadataFirst);
                  }),
                  "<no error>");
        ReadBack r(w.path);
        EXPECT_EQ(describeEmbedded(r.m.get_root()),
                  "lbl\"links\"(cref3>lbl\"a\",cref2>nlst),nlst[c1](lbl\"a\")@0");
    }
}


namespace {

struct WalkedBox {
    int depth = 0;
    std::int64_t pos = 0, length = 0;
    std::string type;
};

// Renders the box at `at` and skips its descendants; a "grp " box shows the
// boxes in it, and must be filled by them exactly.
std::string renderBox(const std::vector<WalkedBox>& boxes, std::size_t& at)
{
    const WalkedBox& b = boxes[at++];
    std::string name = b.type.substr(0, b.type.find_last_not_of(' ') + 1);
    std::vector<std::string> kids;
    std::int64_t end = b.pos + 8;
    while (at < boxes.size() && boxes[at].depth > b.depth) {
        if (b.type == "grp ") {
            EXPECT_EQ(boxes[at].pos, end) << "a gap in the grp box at " << b.pos;
            end = boxes[at].pos + boxes[at].length;
            kids.push_back(renderBox(boxes, at));
        } else
            ++at;
    }
    if (b.type != "grp ")
        return name;
    EXPECT_EQ(end, b.pos + b.length) << "the grp box at " << b.pos << " is not filled";
    std::string joined;
    for (const std::string& k : kids)
        joined += (joined.empty() ? "" : ",") + k;
    return name + "(" + joined + ")";
}

// The top-level boxes after the headers as the fixture script's walker sees
// them, each "grp " box with the boxes it holds.
std::string groupLayout(const std::string& path, const std::set<std::string>& skip)
{
    std::vector<WalkedBox> boxes;
    std::istringstream lines(scriptWalk(path));
    for (std::string line; std::getline(lines, line);) {
        WalkedBox b;
        std::istringstream fields(line);
        fields >> b.depth >> b.pos >> b.length;
        fields.get();
        std::getline(fields, b.type);
        boxes.push_back(b);
    }
    std::string out;
    for (std::size_t at = 0; at < boxes.size();) {
        const bool shown = skip.count(boxes[at].type) == 0;
        const std::string box = renderBox(boxes, at);
        if (shown)
            out += (out.empty() ? "" : ",") + box;
    }
    return out;
}

// Every code-stream of the file opens and holds the 20 bytes written.
void expectStreams(const std::string& path, int count)
{
    jp2_family_src f;
    f.open(path.c_str());
    jpx_source src;
    ASSERT_EQ(src.open(&f, true), 1);
    int n = 0;
    EXPECT_TRUE(src.count_codestreams(n));
    EXPECT_EQ(n, count);
    for (int i = 0; i < count; ++i) {
        orr_compressed_source* stream = src.access_codestream(i).open_stream();
        ASSERT_NE(stream, nullptr) << i;
        std::uint8_t buf[64];
        EXPECT_EQ(stream->read(buf, sizeof buf), 20) << i;
        stream->close();
    }
}

} // namespace

// Metadata written in several sequences between the code-streams of a
// container: the first sequence stands at the top level; the later ones
// fill one reserved "grp " box in place, which keeps a "free" box over the
// space still reserved. Labels, number lists and links, to nodes of earlier
// sequences and to later nodes of the same sequence, read back as built;
// packed code-streams around the sequences stay intact.
TEST(JpxMetadataWriting, LaterSequencesFillReservedGroups)
{
    const struct {
        bool packed;
        const char* layout;
    } cases[] = {
        {false, "comp,grp(lbl,asoc),jclx,jp2c,jp2c,grp(grp(asoc,asoc),grp(asoc,asoc),free),jp2c,jp2c"},
        {true, "comp,grp(lbl,asoc),jclx,jp2c,mdat,j2cx,grp(grp(asoc,asoc),grp(asoc,asoc),free),mdat,mdat,j2cx"},
    };
    const int cs0[] = {0}, cs1[] = {1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packed);
        ContainerWriter w({3});
        if (c.packed)
            w.jpx.configure_codestream_packing(2, 16);
        std::string built;
        EXPECT_EQ(errorText([&] {
                      jpx_metanode first = w.root.add_label_node(std::string(150, 'f').c_str());
                      first.preserve_for_links();
                      w.root.add_numlist(1, cs0, 0, nullptr, false).add_label_node("on c0");
                      w.writeMetadata();
                      while (w.jpx.write_headers() != nullptr) {
                      }
                      const Bytes body(20, 0);
                      const auto stream = [&](jpx_codestream_target cs) {
                          jp2_output_box* box = cs.open_stream();
                          box->write(body.data(), static_cast<int>(body.size()));
                          box->close();
                      };
                      stream(w.cs);
                      jpx_codestream_target rep = w.containers[0].access_codestream(0);
                      stream(rep);
                      jpx_metanode second = w.root.add_label_node("second");
                      second.add_link_node(first, JPX_ALTERNATE_PARENT_LINK);
                      second.preserve_for_links();
                      w.root.add_numlist(1, cs1, 0, nullptr, false).add_label_node("on c1");
                      w.writeMetadata();
                      stream(rep);
                      jpx_metanode third = w.root.add_label_node("third");
                      jpx_metanode fourth = w.root.add_label_node("fourth");
                      third.add_link_node(fourth, JPX_ALTERNATE_PARENT_LINK);
                      third.add_link_node(second, JPX_ALTERNATE_CHILD_LINK);
                      w.writeMetadata();
                      stream(rep);
                      built = describeTop(w.m, true);
                      w.finishWithoutStream();
                  }),
                  "<no error>");
        EXPECT_EQ(built, "lbl\"" + std::string(150, 'f') +
                             "\",nlst[c0](lbl\"on c0\"),lbl\"second\"(cref3>lbl\"" + std::string(150, 'f') +
                             "\"),nlst[c1](lbl\"on c1\"),lbl\"third\"(cref3>lbl\"fourth\",cref2>lbl\"second\"),"
                             "lbl\"fourth\"");
        EXPECT_EQ(describeTop(ReadBack(w.path).m, true), built);
        EXPECT_EQ(groupLayout(w.path, kHeaderBoxes), c.layout);
        expectStreams(w.path, 4);
    }
}

// A sequence larger than the space left in the reserved box starts a new,
// larger one at the end of the file, which the next sequence fills; the
// first box keeps what it held. A target that cannot go back gets each later
// sequence in a plain "grp " box at its end instead. Links into every box
// read back on their nodes.
TEST(JpxMetadataWriting, MetadataBeyondTheReservation)
{
    const struct {
        bool rewindable;
        const char* layout;
    } cases[] = {
        {true, "lbl,jp2c,grp(lbl,free),grp(lbl,asoc,free)"},
        {false, "lbl,jp2c,grp(lbl,free),grp(lbl),grp(asoc)"},
    };
    const std::string big(3000, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rewindable);
        MemoryTarget memory;
        memory.rewindable = c.rewindable;
        Writer w(&memory);
        w.root.add_label_node("a");
        w.writeMetadata();
        w.writeStream();
        jpx_metanode b = w.root.add_label_node("b");
        b.preserve_for_links();
        w.writeMetadata();
        jpx_metanode large = w.root.add_label_node(big.c_str());
        large.preserve_for_links();
        w.writeMetadata();
        jpx_metanode d = w.root.add_label_node("d");
        d.add_link_node(b, JPX_ALTERNATE_PARENT_LINK);
        d.add_link_node(large, JPX_ALTERNATE_PARENT_LINK);
        w.writeMetadata();
        const std::string built = describeTop(w.m, true);
        w.finishWithoutStream();
        EXPECT_EQ(built, "lbl\"a\",lbl\"b\",lbl\"" + big + "\",lbl\"d\"(cref3>lbl\"b\",cref3>lbl\"" + big + "\")");
        EXPECT_EQ(describeTop(ReadBack(w.path).m, true), built);
        EXPECT_EQ(groupLayout(w.path, kHeaderBoxes), c.layout);
    }
}

// Forty sequences of random sizes, with links to nodes kept from earlier
// sequences and to later nodes of their own: the reserved boxes nest, each
// is filled exactly by its boxes and a "free" box, only a few stand at the
// top level, and the tree reads back as built.
TEST(JpxMetadataWriting, ManySequencesReadBackAsBuilt)
{
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        Writer w;
        std::vector<jpx_metanode> kept;
        for (int s = 0; s < 40; ++s) {
            std::vector<jpx_metanode> made;
            for (int i = 1 + pick(3); i > 0; --i) {
                const int size = pick(8) == 0 ? 200 + pick(1500) : 1 + pick(30);
                jpx_metanode n = w.root.add_label_node(std::string(static_cast<std::size_t>(size), 'a' + pick(26)).c_str());
                if (pick(3) == 0) {
                    const int cs = pick(4);
                    n.add_numlist(1, &cs, 0, nullptr, false).add_label_node(("s" + std::to_string(s)).c_str());
                }
                made.push_back(n);
            }
            if (!kept.empty() && pick(2) == 0) {
                // An alternate child only of a node with children: one
                // without stands for itself.
                jpx_metanode to = kept[static_cast<std::size_t>(pick(static_cast<int>(kept.size())))];
                int count = 0;
                to.count_children(count);
                made.front().add_link_node(to, count > 0 && pick(2) == 0 ? JPX_ALTERNATE_CHILD_LINK
                                                                        : JPX_ALTERNATE_PARENT_LINK);
            }
            if (made.size() > 1 && pick(3) == 0)
                made.front().add_link_node(made.back(), JPX_ALTERNATE_PARENT_LINK);
            if (pick(2) == 0) {
                made.back().preserve_for_links();
                kept.push_back(made.back());
            }
            w.writeMetadata();
            if (s == 0)
                w.writeStream();
        }
        const std::string built = describeTop(w.m, true);
        w.finishWithoutStream();
        EXPECT_EQ(describeTop(ReadBack(w.path).m, true), built);
        // Checks every "grp " box as it goes.
        EXPECT_NE(groupLayout(w.path, kHeaderBoxes).find(",free)"), std::string::npos);
        const std::string top = topBoxes(w.path, kHeaderBoxes);
        EXPECT_LE(std::count(top.begin(), top.end(), ','), 5) << top;
    }
}

// A breakpoint in the code-stream header of a container whose box the
// metadata writer writes (for the number lists embedded in it) hands the
// open header box back with the breakpoint's values, once per pass (twice
// when links need a simulated pass first); the next call continues after
// it, and the box the application adds reads back in that header, once.
// The same holds for a container written before it by the header writing.
TEST(JpxMetadataWriting, ContainerHeaderBreakpointsInMetadataPasses)
{
    const int cs3[] = {3};
    for (bool metadataFirst : {true, false})
        for (bool links : {false, true}) {
            SCOPED_TRACE(std::string(metadataFirst ? "metadata first" : "headers first") +
                         (links ? ", links" : ""));
            ContainerWriter w({2, 1});
            int tag = 0;
            w.containers[0].access_codestream(0).set_breakpoint(7, &tag);
            w.containers[1].access_codestream(0).set_breakpoint(8, &tag);
            std::vector<int> met;
            EXPECT_EQ(errorText([&] {
                          jpx_metanode top = w.root.add_label_node("top");
                          jpx_metanode list = w.root.add_numlist(1, cs3, 0, nullptr, false, 1);
                          jpx_metanode a = list.add_label_node("a");
                          if (links)
                              top.add_link_node(a, JPX_ALTERNATE_PARENT_LINK);
                          const auto drive = [&](auto call) {
                              int i_param = 0;
                              void* addr = nullptr;
                              for (jp2_output_box* box; (box = call(&i_param, &addr)) != nullptr;) {
                                  EXPECT_EQ(box->get_box_type(), jp2_box_type("jpch"));
                                  EXPECT_EQ(addr, &tag);
                                  met.push_back(i_param);
                                  jp2_output_box mine;
                                  mine.open(box, jp2_box_type("lbl "));
                                  const std::string text = "bp" + std::to_string(i_param);
                                  mine.write(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             static_cast<int>(text.size()));
                                  mine.close();
                              }
                          };
                          if (metadataFirst)
                              drive([&](int* i, void** p) { return w.jpx.write_metadata(i, p); });
                          drive([&](int* i, void** p) { return w.jpx.write_headers(i, p); });
                          w.finishAll();
                      }),
                      "<no error>");
            EXPECT_EQ(met, links ? std::vector<int>({7, 8, 8}) : std::vector<int>({7, 8}));
            ReadBack r(w.path);
            EXPECT_EQ(describeEmbedded(r.m.get_root()), std::string("nlst[c1](lbl\"bp7\")@0,lbl\"top\"") +
                                                            (links ? "(cref3>lbl\"a\")" : "") +
                                                            ",nlst[c3](lbl\"bp8\")@1,nlst[c3](lbl\"a\")@1");
        }
}

// A target that stops taking bytes while a later sequence is written, into
// a new reserved box or into one in place, is an error, not a success.
TEST(JpxMetadataWriting, FailedWritesIntoReservedBoxesAreErrors)
{
    for (int failing : {2, 3}) {
        SCOPED_TRACE(failing);
        MemoryTarget memory;
        Writer w(&memory);
        w.root.add_label_node("a");
        w.writeMetadata();
        w.writeStream();
        for (int s = 2; s <= failing; ++s) {
            w.root.add_label_node("b");
            memory.fail = s == failing;
            EXPECT_EQ(errorOrEmpty([&] { w.jpx.write_metadata(); }),
                      s == failing ? kLead + "Failed to write the metadata boxes of a JPX file to its output." : "");
        }
    }
}
