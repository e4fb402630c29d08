// The ROI description editor: loading, anchors, drags, additions and removals
// with their documented results, the box-entry limit, and undo and redo.

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "orr/jp2/jpx_meta/jpx_roi_editor.h"
#include "orr/jp2/jpx_meta/ord_roid_box.h"

using codec_test::RecordingSink;
using codec_test::ScopedSinks;

namespace {

orr_coords P(int y, int x) { return orr_coords(y, x); }

jpx_roi rectangle(int y, int x, int h, int w)
{
    jpx_roi r;
    r.region = orr_dims(P(y, x), P(h, w));
    return r;
}

std::vector<jpx_roi> regionsOf(const jpx_roi_editor& ed)
{
    return std::vector<jpx_roi>(ed.get_regions(), ed.get_regions() + ed.get_num_regions());
}

bool sameRegions(const std::vector<jpx_roi>& a, const std::vector<jpx_roi>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (!a[i].equals(b[i]))
            return false;
    return true;
}

} // namespace

TEST(JpxRoiEditor, InitChecksTheRegionCount)
{
    std::vector<jpx_roi> many(256, rectangle(0, 0, 4, 4));
    jpx_roi_editor ed;
    const std::string text =
        "Error in Orrery File Format Support:\nInvalid set of ROI regions supplied to `jpx_roi_editor::init'.";
    EXPECT_EQ(codec_test::errorText([&] { ed.init(many.data(), 256); }), text);
    EXPECT_EQ(codec_test::errorText([&] { ed.init(many.data(), -1); }), text);
    ed.init(many.data(), 0);
    EXPECT_EQ(ed.get_num_regions(), 0);
    EXPECT_TRUE(ed.bounding_box().is_empty());
    orr_coords p(3, 3);
    EXPECT_FALSE(ed.nearest_anchor(p, false));
    EXPECT_TRUE(ed.pick_anchor(p).is_empty());
    EXPECT_TRUE(ed.remove_picked_region().is_empty());
    EXPECT_TRUE(ed.attach_region(false, orr_dims()).is_empty());
    EXPECT_TRUE(ed.undo().is_empty());

    // 255 rectangles: exactly the box's capacity.
    std::vector<jpx_roi> full;
    for (int i = 0; i < 255; i++)
        full.push_back(rectangle(0, 10 * i, 4, 4));
    ed.init(full.data(), 255);
    EXPECT_EQ(ed.complexity(), 1.0);
    EXPECT_EQ(ed.bounding_box(), orr_dims(P(0, 0), P(4, 2544)));
}

TEST(JpxRoiEditor, VertexDragMakesAQuadrilateralAndUndoRestoresIt)
{
    jpx_roi r = rectangle(10, 10, 11, 11); // corners (10,10) (10,20) (20,20) (20,10)
    jpx_roi_editor ed;
    ed.set_undo_limit(10);
    ed.init(&r, 1);
    EXPECT_FALSE(ed.pick_anchor(P(10, 20)).is_empty());
    EXPECT_EQ(ed.get_selected_anchor(), 1);
    EXPECT_TRUE(ed.move_allowed(P(5, 25)));
    EXPECT_FALSE(ed.move_allowed(P(10, 20))); // no move at all
    EXPECT_FALSE(ed.move_allowed(P(-1, 20))); // off the grid
    std::vector<jpx_roi> before = regionsOf(ed);
    ed.move_picked_anchor(P(5, 25));
    ASSERT_EQ(ed.get_num_regions(), 1);
    const jpx_roi& q = ed.get_regions()[0];
    EXPECT_TRUE(q.is_quadrilateral());
    EXPECT_TRUE(q.is_valid());
    EXPECT_EQ(q.vertices[0], P(5, 25)); // the new top vertex comes first
    EXPECT_EQ(q.region, orr_dims(P(5, 10), P(16, 16)));
    std::vector<jpx_roi> after = regionsOf(ed);
    EXPECT_FALSE(ed.undo().is_empty());
    EXPECT_TRUE(sameRegions(regionsOf(ed), before));
    EXPECT_EQ(ed.get_selected_region(), -1);
    ed.redo();
    EXPECT_TRUE(sameRegions(regionsOf(ed), after));
}

TEST(JpxRoiEditor, MovesBeyondTheEntryLimitAreRefused)
{
    std::vector<jpx_roi> rects;
    for (int i = 0; i < 255; i++)
        rects.push_back(rectangle(0, 10 * i, 5, 5));
    jpx_roi_editor ed;
    ed.init(rects.data(), 255);
    ed.pick_anchor(P(0, 4));
    RecordingSink sink;
    ScopedSinks sinks(&sink, &sink);
    EXPECT_TRUE(ed.move_allowed(P(1, 6), false));
    EXPECT_FALSE(ed.move_allowed(P(1, 6), true));
    ed.move_picked_anchor(P(1, 6));
    EXPECT_NE(sink.text().find("ROI shape edit will cause the maximum number of regions"), std::string::npos);
    EXPECT_TRUE(sameRegions(regionsOf(ed), rects));
    // Additions are refused silently at this complexity.
    EXPECT_TRUE(ed.attach_region(false, orr_dims()).is_empty() || ed.get_num_regions() == 255);
    EXPECT_EQ(ed.get_num_regions(), 255);
}

TEST(JpxRoiEditor, EllipseAxisDragsMoveByEvenSteps)
{
    jpx_roi e;
    e.set_ellipse(P(50, 50), P(10, 10), P(0, 0));
    jpx_roi_editor ed;
    ed.init(&e, 1);
    // The axis end points are the anchors in vertex mode.
    orr_coords a;
    ASSERT_NE(ed.anchor_at(0, a), 0);
    EXPECT_EQ(a, P(40, 50));
    ed.pick_anchor(P(40, 50));
    ed.move_picked_anchor(P(37, 50)); // 3 up becomes 4 up
    const jpx_roi& got = ed.get_regions()[0];
    EXPECT_TRUE(got.is_valid());
    // The axis now runs from y 36 to the opposite end at 60: half-axis 12
    // about the centre 48.
    EXPECT_EQ(got.region.pos.y, 36);
    EXPECT_EQ(got.region.size.y, 25);
    EXPECT_EQ(got.region.size.x, 21);
    orr_coords a0;
    ed.anchor_at(0, a0);
    EXPECT_EQ(a0, P(36, 50));
    // In edge mode the single anchor is the centre, and the drag translates.
    ed.set_edit_mode(JPX_EDITOR_SKELETON_MODE);
    ed.pick_anchor(P(48, 50));
    EXPECT_EQ(ed.get_selected_anchor(), 0);
    ed.move_picked_anchor(P(51, 57));
    EXPECT_EQ(ed.get_regions()[0].region, orr_dims(P(39, 47), P(25, 21)));
}

TEST(JpxRoiEditor, RemoveAndDuplicates)
{
    jpx_roi two[2] = {rectangle(0, 0, 5, 5), rectangle(20, 20, 5, 5)};
    jpx_roi_editor ed;
    ed.init(two, 1);
    ed.pick_anchor(P(0, 0));
    EXPECT_TRUE(ed.remove_picked_region().is_empty()); // the only region stays
    EXPECT_EQ(ed.get_num_regions(), 1);
    ed.init(two, 2);
    ed.pick_anchor(P(20, 24));
    EXPECT_FALSE(ed.remove_picked_region().is_empty());
    ASSERT_EQ(ed.get_num_regions(), 1);
    EXPECT_TRUE(ed.get_regions()[0].equals(two[0]));

    // A region equal to another, or whose edges are all edges of another,
    // goes; moving a corner onto a twin's leaves one region.
    jpx_roi dup[3] = {rectangle(0, 0, 5, 5), rectangle(0, 0, 5, 5), rectangle(50, 50, 5, 5)};
    ed.init(dup, 3);
    ed.drop_duplicates();
    EXPECT_EQ(ed.get_num_regions(), 2);
    jpx_roi seg;
    seg.set_quadrilateral(P(0, 0), P(0, 4), P(0, 4), P(0, 0)); // the top edge of dup[0], doubled
    jpx_roi withSeg[2] = {dup[0], seg};
    ed.init(withSeg, 2);
    ed.drop_duplicates();
    ASSERT_EQ(ed.get_num_regions(), 1);
    EXPECT_TRUE(ed.get_regions()[0].equals(dup[0]));
}

TEST(JpxRoiEditor, AttachRegionShapes)
{
    jpx_roi r = rectangle(10, 10, 11, 11);
    jpx_roi_editor ed;
    ed.init(&r, 1);
    // Vertex mode: a square on the selected edge (from vertex 1 to vertex 2).
    ed.pick_anchor(P(10, 20));
    ed.attach_region(false, orr_dims());
    ASSERT_EQ(ed.get_num_regions(), 2);
    EXPECT_EQ(ed.get_regions()[1].region, orr_dims(P(10, 20), P(11, 11)));
    EXPECT_FALSE(ed.get_regions()[1].is_quadrilateral());
    // With the ellipse flag: a circle on the selected edge's mid-point.
    ed.init(&r, 1);
    ed.pick_anchor(P(10, 20));
    ed.attach_region(true, orr_dims());
    ASSERT_EQ(ed.get_num_regions(), 2);
    EXPECT_EQ(ed.get_regions()[1].region, orr_dims(P(10, 15), P(11, 11)));
    // Edge mode: a parallelogram as deep as the region, beyond the edge, kept
    // inside a limit rectangle.
    ed.init(&r, 1);
    ed.set_edit_mode(JPX_EDITOR_SKELETON_MODE);
    ed.pick_anchor(P(15, 20));
    ed.attach_region(false, orr_dims(P(0, 0), P(100, 26)));
    ASSERT_EQ(ed.get_num_regions(), 2);
    EXPECT_EQ(ed.get_regions()[1].region, orr_dims(P(10, 20), P(11, 6)));
    // Path mode: a segment continues from the anchor and the new far end is
    // picked.
    jpx_roi seg;
    seg.set_quadrilateral(P(10, 10), P(10, 20), P(12, 20), P(12, 10));
    ed.init(&seg, 1);
    ed.set_edit_mode(JPX_EDITOR_PATH_MODE);
    ed.pick_anchor(P(11, 20)); // mid-point of the right end
    ed.attach_region(false, orr_dims());
    ASSERT_EQ(ed.get_num_regions(), 2);
    EXPECT_EQ(ed.get_regions()[1].region, orr_dims(P(10, 20), P(3, 11)));
    EXPECT_EQ(ed.get_anchor_point(), P(11, 30));
}

TEST(JpxRoiEditor, UndoLimits)
{
    jpx_roi r = rectangle(10, 10, 11, 11);
    jpx_roi_editor ed;
    ed.init(&r, 1);
    ed.pick_anchor(P(10, 20));
    ed.move_picked_anchor(P(9, 21));
    EXPECT_EQ(ed.get_undo_count(), 0); // limit 0: never a snapshot
    EXPECT_TRUE(ed.undo().is_empty());
    ed.set_undo_limit(2);
    for (int i = 0; i < 3; i++) {
        orr_coords at = ed.get_anchor_point();
        ed.move_picked_anchor(P(at.y - 1, at.x + 1));
    }
    EXPECT_EQ(ed.get_undo_count(), 2);
    ed.set_undo_limit(1);
    EXPECT_EQ(ed.get_undo_count(), 1);
}

TEST(JpxRoiEditor, UndoAndRedoAreExactOverRandomEdits)
{
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> coord(0, 200), step(-9, 9), op(0, 5);
    jpx_roi start[3] = {rectangle(10, 10, 30, 30), rectangle(100, 100, 20, 40), jpx_roi()};
    start[2].set_ellipse(P(150, 50), P(12, 20), P(4, 7));
    jpx_roi_editor ed;
    ed.set_undo_limit(1000);
    ed.init(start, 3);
    std::vector<std::vector<jpx_roi>> history = {regionsOf(ed)};
    for (int n = 0; n < 300; n++) {
        orr_coords p(coord(rng), coord(rng));
        ed.nearest_anchor(p, false);
        ed.pick_anchor(p);
        int before = ed.get_undo_count();
        switch (op(rng)) {
        case 0:
            ed.set_edit_mode(static_cast<jpx_roi_editor_mode>(n % 3));
            break;
        case 1:
        case 2: {
            orr_coords a = ed.get_anchor_point();
            ed.move_picked_anchor(P(a.y + step(rng), a.x + step(rng)));
            break;
        }
        case 3:
            ed.attach_region(n & 1, orr_dims(P(0, 0), P(400, 400)));
            break;
        case 4:
            if (ed.get_num_regions() > 4)
                ed.remove_picked_region();
            break;
        default:
            ed.separate_anchor();
            break;
        }
        for (int i = 0; i < ed.get_num_regions(); i++) // every region the editor holds can be written
            ASSERT_TRUE(ed.get_regions()[i].is_valid()) << n;
        ASSERT_LE(ed.complexity(), 1.0);
        if (ed.get_undo_count() > before)
            history.push_back(regionsOf(ed));
        else
            history.back() = regionsOf(ed);
    }
    EXPECT_GT(history.size(), 60u); // the script really edits
    EXPECT_GT(ed.get_num_regions(), 5);
    for (std::size_t i = history.size() - 1; i > 0; i--) {
        ASSERT_TRUE(sameRegions(regionsOf(ed), history[i])) << i;
        ed.undo();
    }
    EXPECT_TRUE(sameRegions(regionsOf(ed), history[0]));
    EXPECT_FALSE(ed.can_undo());
    for (std::size_t i = 1; i < history.size(); i++) {
        ed.redo();
        ASSERT_TRUE(sameRegions(regionsOf(ed), history[i])) << i;
    }
}

TEST(JpxRoiEditor, EnumerationForDrawing)
{
    jpx_roi regions[2] = {rectangle(0, 0, 5, 5), jpx_roi()};
    regions[1].set_ellipse(P(20, 20), P(3, 5), P(0, 0));
    regions[1].is_encoded = 1;
    jpx_roi_editor ed;
    ed.init(regions, 2);
    orr_coords a, b, c, s;
    int edges = 0;
    while (ed.edge_at(edges, a, b) != 0)
        edges++;
    EXPECT_EQ(edges, 6); // four sides and two axes
    EXPECT_EQ(ed.ellipse_at(0, a, b, s), 1 | 2);
    EXPECT_EQ(a, P(20, 20));
    EXPECT_EQ(b, P(3, 5));
    EXPECT_EQ(ed.ellipse_at(1, a, b, s), 0);
    ed.pick_anchor(P(0, 4));
    int region;
    EXPECT_EQ(ed.coincident_anchor_count(region), 1);
    EXPECT_EQ(region, 0);
    EXPECT_EQ(ed.anchor_at(1, c), 1 | 4);
    EXPECT_EQ(ed.edge_box(0, 1), orr_dims(P(0, 4), P(5, 1)));
    orr_coords sp(7, 9);
    EXPECT_TRUE(ed.split_point(sp));
    EXPECT_EQ(sp, P(7, 4)); // onto the right side's line, nearer than the top's (0, 9)
    orr_coords snap(2, 7);
    EXPECT_TRUE(ed.snap_to_boundary(snap, false));
}

TEST(JpxRoiEditor, ExtremeCoordinatesNeverBreakTheEditor)
{
    // Regions at and beyond the ends of the 32-bit grid, loaded as they are,
    // then edited at random: every call returns, and nothing overflows.
    for (unsigned seed : {99u, 5u, 77u}) {
        std::mt19937 rng(seed);
        const int M = std::numeric_limits<int>::max(), m = std::numeric_limits<int>::min();
        std::uniform_int_distribution<int> any(m, M), pick(0, 9);
        auto coordinate = [&]() {
            switch (pick(rng)) {
            case 0: return M;
            case 1: return m;
            case 2: return M - 3;
            case 3: return 0;
            default: return any(rng);
            }
        };
        for (int round = 0; round < 40; round++) {
            std::vector<jpx_roi> regions(6);
            for (int i = 0; i < 6; i++) {
                jpx_roi& r = regions[static_cast<std::size_t>(i)];
                r.region = orr_dims(P(coordinate(), coordinate()), P(coordinate(), coordinate()));
                if (i % 3 == 1) {
                    r.is_elliptical = 1;
                    r.elliptical_skew = P(coordinate(), coordinate());
                } else if (i % 3 == 2) {
                    r.flags = jpx_roi::JPX_QUADRILATERAL_ROI;
                    for (orr_coords& v : r.vertices)
                        v = P(coordinate(), coordinate());
                }
            }
            jpx_roi_editor ed;
            ed.set_undo_limit(5);
            ed.init(regions.data(), 6);
            for (int step = 0; step < 30; step++) {
                orr_coords p(coordinate(), coordinate());
                ed.set_edit_mode(static_cast<jpx_roi_editor_mode>(step % 3));
                ed.nearest_anchor(p, false);
                ed.pick_anchor(p);
                ed.drag_to(P(coordinate(), coordinate()));
                ed.move_picked_anchor(P(coordinate(), coordinate()));
                ed.attach_region(step & 1, orr_dims());
                ed.split_point(p);
                ed.snap_to_boundary(p, true);
                ed.separate_anchor();
                orr_coords a, b, c;
                for (int n = 0; ed.edge_at(n, a, b, false, true, true) != 0 && n < 2000; n++) {
                }
                for (int n = 0; ed.ellipse_at(n, a, b, c, false, true) != 0 && n < 2000; n++) {
                }
                bool ok;
                ed.set_path_thickness(1 + step, ok);
                ed.add_scribble_point(P(coordinate(), coordinate()));
                if (step % 7 == 0)
                    ed.undo();
            }
            EXPECT_LE(ed.complexity(), 2.0);
        }
    }
}

TEST(JpxRoiEditor, PickingCyclesThroughEdgesAndCoincidentAnchors)
{
    jpx_roi two[2] = {rectangle(0, 0, 5, 5), rectangle(4, 4, 5, 5)}; // sharing the point (4, 4)
    jpx_roi_editor ed;
    ed.init(two, 2);
    struct Step {
        int region, anchor, edge;
    };
    // Vertex mode: each anchor offers its two edges in turn, then the next
    // anchor at the point, wrapping round.
    const Step expected[] = {{0, 2, 2}, {0, 2, 1}, {1, 0, 0}, {1, 0, 3}, {0, 2, 2}};
    for (const Step& s : expected) {
        ed.pick_anchor(P(4, 4), true);
        EXPECT_EQ(ed.get_selected_region(), s.region);
        EXPECT_EQ(ed.get_selected_anchor(), s.anchor);
        EXPECT_EQ(ed.paired_edge(), s.edge);
    }
    int region;
    EXPECT_EQ(ed.coincident_anchor_count(region), 2);
    // A vertex shared by both regions moves in both.
    ed.move_picked_anchor(P(6, 6));
    orr_coords v[4];
    ed.get_regions()[0].get_quadrilateral(v[0], v[1], v[2], v[3]);
    EXPECT_EQ(v[2], P(6, 6));
    ed.get_regions()[1].get_quadrilateral(v[0], v[1], v[2], v[3]);
    EXPECT_EQ(v[3], P(6, 6)); // (4, 8) is the top vertex now and comes first
    // separate_anchor moves the selected region's vertex to a free neighbour.
    ed.pick_anchor(P(6, 6));
    int moved = ed.get_selected_region();
    ed.separate_anchor();
    ed.get_regions()[moved].get_quadrilateral(v[0], v[1], v[2], v[3]);
    EXPECT_EQ(ed.coincident_anchor_count(region), 1);
    EXPECT_NE(ed.get_anchor_point(), P(6, 6));
    EXPECT_LE(std::abs(ed.get_anchor_point().x - 6) + std::abs(ed.get_anchor_point().y - 6), 2);
}
