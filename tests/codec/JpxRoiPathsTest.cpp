// Paths and scribbles of the ROI description editor.

#include <gtest/gtest.h>

#include <bitset>
#include <vector>

#include "orr/jp2/jpx_meta/jpx_roi_editor.h"

namespace {

orr_coords P(int y, int x) { return orr_coords(y, x); }

jpx_roi segment(orr_coords a, orr_coords b)
{
    jpx_roi r;
    r.set_quadrilateral(a, b, b, a);
    return r;
}

jpx_roi circle(orr_coords c, int radius)
{
    jpx_roi r;
    r.set_ellipse(c, P(radius, radius), P(0, 0));
    return r;
}

} // namespace

TEST(JpxRoiScribble, ThinsWhenFull)
{
    jpx_roi_editor ed;
    for (int i = 0; i < 2048; i++)
        ed.add_scribble_point(P(0, i));
    ASSERT_EQ(ed.get_scribble_points().size(), 2048u);
    ed.add_scribble_point(P(0, 2048));
    const auto& pts = ed.get_scribble_points();
    ASSERT_EQ(pts.size(), 1025u); // every second point dropped, then the new one
    EXPECT_EQ(pts[0], P(0, 1));
    EXPECT_EQ(pts[1023], P(0, 2047));
    EXPECT_EQ(pts.back(), P(0, 2048));
    // Repeating the last point adds nothing.
    ed.add_scribble_point(P(0, 2048));
    EXPECT_EQ(ed.get_scribble_points().size(), 1025u);
}

TEST(JpxRoiScribble, CrossingsCutOffTheShorterPart)
{
    const std::vector<orr_coords> ten = {P(10, 0),  P(10, 10), P(10, 20), P(10, 30), P(20, 30),
                                         P(30, 30), P(30, 20), P(30, 10), P(20, 10), P(20, 15)};
    struct Case {
        const char* name;
        orr_coords added;
        std::vector<orr_coords> expected;
    };
    Case cases[] = {
        // Meets segment 1 first (points 1 to 2): points 0 and 1 go.
        {"early segment", P(0, 15),
         {P(10, 20), P(10, 30), P(20, 30), P(30, 30), P(30, 20), P(30, 10), P(20, 10), P(20, 15), P(0, 15)}},
        // Meets segment 7 first (points 7 to 8): points 8 and 9 go.
        {"late segment", P(25, 5),
         {P(10, 0), P(10, 10), P(10, 20), P(10, 30), P(20, 30), P(30, 30), P(30, 20), P(30, 10), P(25, 5)}},
        // Back along the last segment: it overlaps beyond the last point.
        {"back on itself", P(20, 12),
         {P(10, 0), P(10, 10), P(10, 20), P(10, 30), P(20, 30), P(30, 30), P(30, 20), P(30, 10), P(20, 10),
          P(20, 12)}},
        {"no crossing", P(25, 15),
         {P(10, 0), P(10, 10), P(10, 20), P(10, 30), P(20, 30), P(30, 30), P(30, 20), P(30, 10), P(20, 10),
          P(20, 15), P(25, 15)}},
    };
    for (const Case& c : cases) {
        jpx_roi_editor ed;
        for (orr_coords p : ten)
            ed.add_scribble_point(p);
        orr_dims redraw = ed.add_scribble_point(c.added);
        EXPECT_EQ(ed.get_scribble_points(), c.expected) << c.name;
        EXPECT_TRUE(redraw.contains(orr_dims(c.added, P(1, 1)))) << c.name;
    }
}

TEST(JpxRoiScribble, ClearTakesASnapshot)
{
    jpx_roi_editor ed;
    ed.set_undo_limit(4);
    EXPECT_TRUE(ed.clear_scribble().is_empty());
    EXPECT_EQ(ed.get_undo_count(), 0);
    ed.add_scribble_point(P(1, 1));
    ed.add_scribble_point(P(5, 9));
    EXPECT_EQ(ed.clear_scribble(), orr_dims(P(1, 1), P(5, 9)));
    EXPECT_TRUE(ed.get_scribble_points().empty());
    ed.undo();
    EXPECT_EQ(ed.get_scribble_points().size(), 2u);
}

TEST(JpxRoiPaths, ClassesAndTracing)
{
    // A square of four zero-width segments with a junction circle at each
    // corner, and a lone region that is no path element.
    orr_coords c[4] = {P(10, 10), P(10, 50), P(50, 50), P(50, 10)};
    std::vector<jpx_roi> regions;
    for (int i = 0; i < 4; i++)
        regions.push_back(segment(c[i], c[(i + 1) % 4]));
    for (int i = 0; i < 4; i++)
        regions.push_back(circle(c[i], 2));
    jpx_roi lone;
    lone.set_quadrilateral(P(100, 100), P(100, 110), P(100, 110), P(103, 104)); // one degenerate edge
    regions.push_back(lone);
    jpx_roi_editor ed;
    ed.init(regions.data(), static_cast<int>(regions.size()));
    for (int i = 0; i < 4; i++) {
        int cls = ed.get_path_class(i);
        EXPECT_TRUE(cls >= 64 && cls < 192) << i; // a segment
        EXPECT_EQ(ed.get_path_class(4 + i), 192) << i;
    }
    EXPECT_EQ(ed.get_path_class(8), 0);
    orr_coords a, b;
    ASSERT_TRUE(ed.path_segment_at(2, a, b));
    EXPECT_TRUE((a == c[2] && b == c[3]) || (a == c[3] && b == c[2]));
    EXPECT_FALSE(ed.path_segment_at(4, a, b));

    std::bitset<jpx_roi_editor::MAX_REGIONS + 1> visited;
    int list[jpx_roi_editor::MAX_REGIONS];
    int n = ed.trace_path(visited, list, a, b);
    EXPECT_EQ(n, 8); // four segments and four junctions
    EXPECT_EQ(a, b); // closed
    std::vector<int> members(list, list + n);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(ed.trace_path(visited, list, a, b), 0);

    // A fork ends the chain: three segments meeting at one point.
    jpx_roi fork[3] = {segment(P(0, 0), P(0, 10)), segment(P(0, 10), P(0, 20)), segment(P(0, 10), P(10, 10))};
    ed.init(fork, 3);
    visited.reset();
    n = ed.trace_path(visited, list, a, b);
    EXPECT_EQ(n, 1);
}

TEST(JpxRoiPaths, Thickness)
{
    jpx_roi_editor ed;
    jpx_roi line = segment(P(10, 10), P(10, 30));
    ed.init(&line, 1);
    bool ok = false;
    ed.set_path_thickness(5, ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(ed.get_num_regions(), 1);
    EXPECT_FALSE(ed.get_regions()[0].is_quadrilateral());
    EXPECT_EQ(ed.get_regions()[0].region, orr_dims(P(8, 10), P(5, 21)));

    // Thickness 1: segments of zero width and junctions of half-axis 1.
    orr_coords c[4] = {P(10, 10), P(10, 50), P(50, 50), P(50, 10)};
    std::vector<jpx_roi> regions;
    for (int i = 0; i < 4; i++)
        regions.push_back(segment(c[i], c[(i + 1) % 4]));
    for (int i = 0; i < 4; i++)
        regions.push_back(circle(c[i], 4));
    ed.set_undo_limit(3);
    ed.init(regions.data(), 8);
    ed.set_path_thickness(1, ok);
    EXPECT_TRUE(ok);
    for (int i = 0; i < 4; i++) {
        double w, l;
        ed.get_regions()[i].width_and_length(w, l);
        EXPECT_EQ(w, 1.0) << i; // zero width
        EXPECT_EQ(l, 41.0) << i;
        EXPECT_EQ(ed.get_regions()[4 + i].region, orr_dims(P(c[i].y - 1, c[i].x - 1), P(3, 3))) << i;
    }
    // Ends at junctions are squared off; the junctions grow with the path.
    ed.set_path_thickness(7, ok);
    EXPECT_TRUE(ok);
    for (int i = 0; i < 8; i++)
        EXPECT_TRUE(ed.get_regions()[i].is_valid()) << i;
    EXPECT_EQ(ed.get_regions()[4].region.size, P(7, 7));

    // Without junctions the segments meet directly and take mitred corners:
    // a frame from 8 to 52 whose neighbours share their corner edges.
    ed.init(regions.data(), 4);
    ed.set_path_thickness(5, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ed.bounding_box(), orr_dims(P(8, 8), P(45, 45)));
    for (int i = 0; i < 4; i++) {
        const jpx_roi& s = ed.get_regions()[i];
        const jpx_roi& t = ed.get_regions()[(i + 1) % 4];
        EXPECT_TRUE(s.is_valid()) << i;
        int shared = 0;
        for (int k = 0; k < 4; k++)
            for (int m = 0; m < 4; m++)
                shared += (s.vertices[k] == t.vertices[(m + 1) % 4] && s.vertices[(k + 1) % 4] == t.vertices[m]);
        EXPECT_EQ(shared, 1) << i;
    }
}
