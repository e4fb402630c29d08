// Polygon sets: outlines, their quadrilaterals and edge links, nesting.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "orr/jp2/jpx_meta/jpx_polygon_set.h"
#include "orr/jp2/jpx_meta/jpx_roi_editor.h"

namespace {

using pts = std::vector<orr_coords>;

orr_coords P(int y, int x) { return orr_coords(y, x); }

pts closed(pts p)
{
    p.push_back(p.front());
    return p;
}

// Clockwise on the grid (y downwards): right along the top, then down.
pts square(int y, int x, int size) { return closed({P(y, x), P(y, x + size), P(y + size, x + size), P(y + size, x)}); }

pts reversed(pts p) { return pts(p.rbegin(), p.rend()); }

// Independent oracle: even-odd ray test in doubles, 1 inside, 0 on an edge, -1 outside.
int brute_locate(double y, double x, const pts& o)
{
    bool inside = false;
    for (std::size_t i = 0; i + 1 < o.size(); i++) {
        const double ay = o[i].y, ax = o[i].x, by = o[i + 1].y, bx = o[i + 1].x;
        const double cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax);
        if (std::fabs(cross) < 1e-9 && x >= std::fmin(ax, bx) && x <= std::fmax(ax, bx) && y >= std::fmin(ay, by) &&
            y <= std::fmax(ay, by))
            return 0;
        if ((ay > y) != (by > y) && x < ax + (y - ay) * (bx - ax) / (by - ay))
            inside = !inside;
    }
    return inside ? 1 : -1;
}

// `inner` lies in `outer` when no sample strictly inside `inner` is outside
// `outer`; sampled on a quarter-unit lattice over `inner`'s bounding box.
bool brute_contains(const pts& outer, const pts& inner)
{
    int y0 = inner[0].y, y1 = y0, x0 = inner[0].x, x1 = x0;
    for (const auto& p : inner) {
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y), x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    }
    bool any = false;
    for (int sy = 4 * y0; sy <= 4 * y1; sy++)
        for (int sx = 4 * x0; sx <= 4 * x1; sx++) {
            const double y = sy / 4.0 + 0.01, x = sx / 4.0 + 0.013; // off the lattice lines
            if (brute_locate(y, x, inner) <= 0)
                continue;
            any = true;
            if (brute_locate(y, x, outer) < 0)
                return false;
        }
    return any;
}

polygon_set make(const pts& p)
{
    polygon_set s;
    EXPECT_TRUE(s.from_points(p.data(), static_cast<int>(p.size())));
    return s;
}

} // namespace

TEST(JpxPolygonSet, SimpleOutlineOrientationAndRejections)
{
    const int big = 0x7FFFFFFE;
    struct Case {
        const char* name;
        pts outline;
        int expected; // sign of the result; 0 for rejection
    } cases[] = {
        {"clockwise square", square(0, 0, 10), 1},
        {"anticlockwise square", reversed(square(0, 0, 10)), -1},
        {"clockwise triangle", closed({P(0, 0), P(0, 8), P(8, 0)}), 1},
        {"concave L clockwise", closed({P(0, 0), P(0, 4), P(2, 4), P(2, 2), P(6, 2), P(6, 0)}), 1},
        {"bow-tie", closed({P(0, 0), P(0, 10), P(10, 0), P(10, 10)}), 0},
        {"not closed", {P(0, 0), P(0, 10), P(10, 10), P(10, 0)}, 0},
        {"too few points", {P(0, 0), P(0, 0)}, 0},
        {"there and back", closed({P(0, 0), P(0, 10)}), 0},
        {"figure eight through a shared vertex",
         closed({P(0, 0), P(0, 4), P(4, 4), P(8, 4), P(8, 8), P(4, 8), P(4, 4), P(4, 0)}), 0},
        {"vertex resting on another edge", closed({P(0, 0), P(0, 10), P(10, 10), P(10, 5), P(0, 5), P(5, 0)}), 0},
        {"spike folding back", closed({P(0, 0), P(0, 10), P(0, 5), P(10, 5)}), 0},
        {"square at the coordinate limit", closed({P(0, 0), P(0, big), P(big, big), P(big, 0)}), 1},
        {"huge negative-to-positive triangle", closed({P(-big, -big), P(-big, big), P(big, -big)}), 1},
    };
    for (const auto& c : cases) {
        const int r = polygon_set::is_simple_outline(c.outline.data(), static_cast<int>(c.outline.size()));
        EXPECT_EQ((r > 0) - (r < 0), c.expected) << c.name << " gave " << r;
    }
    EXPECT_EQ(polygon_set::is_simple_outline(nullptr, 5), 0);
    // Every edge of a convex outline sees all others on its inner side.
    const pts sq = square(3, 7, 20);
    EXPECT_EQ(polygon_set::is_simple_outline(sq.data(), 5), 4);
}

TEST(JpxPolygonSet, FromPointsBuildsLinkedOutlineEdges)
{
    for (bool clockwise : {true, false}) {
        const pts outline = clockwise ? square(0, 0, 10) : reversed(square(0, 0, 10));
        polygon_set s;
        ASSERT_TRUE(s.from_points(outline.data(), 5)) << clockwise;
        ASSERT_EQ(s.num_quads(), 4);
        EXPECT_TRUE(s.links_consistent());
        for (int q = 0; q < 4; q++) {
            const orr_coords* v = &s.vertices[4 * q];
            EXPECT_EQ(v[0], outline[q]);
            EXPECT_EQ(v[1], outline[q + 1]);
            EXPECT_EQ(v[2], outline[q + 1]);
            EXPECT_EQ(v[3], outline[q]);
            EXPECT_EQ(s.links[4 * q + 0], clockwise ? polygon_set::OUTSIDE : polygon_set::OPEN);
            EXPECT_EQ(s.links[4 * q + 2], clockwise ? polygon_set::OPEN : polygon_set::OUTSIDE);
            EXPECT_EQ(s.links[4 * q + 1], 4 * ((q + 1) % 4) + 3);
            EXPECT_EQ(s.links[4 * q + 3], 4 * ((q + 3) % 4) + 1);
        }
    }
}

TEST(JpxPolygonSet, FromPointsRejectsBadOutlines)
{
    polygon_set s;
    const pts bow = closed({P(0, 0), P(0, 10), P(10, 0), P(10, 10)});
    EXPECT_FALSE(s.from_points(bow.data(), 5));
    EXPECT_EQ(s.num_quads(), 0);
    const pts tri = closed({P(0, 0), P(0, 8), P(8, 0)});
    EXPECT_FALSE(s.from_points(tri.data(), 2));
    // 513 points: one more than a set may take, though the outline is simple.
    pts many;
    for (int i = 0; i < 256; i++)
        many.push_back(P(0, i));
    for (int i = 255; i >= 0; i--)
        many.push_back(P(1000 - i, i)); // the diagonal back, below the top row
    many.push_back(many.front());
    ASSERT_EQ(many.size(), 513u);
    EXPECT_FALSE(s.from_points(many.data(), 513));
    many.erase(many.begin() + 1); // 512 points
    EXPECT_NE(polygon_set::is_simple_outline(many.data(), 512), 0);
    EXPECT_TRUE(s.from_points(many.data(), 512));
    EXPECT_EQ(s.num_quads(), 511);
}

TEST(JpxPolygonSet, ContainsAgreesWithSampling)
{
    const pts u_shape = closed({P(0, 0), P(0, 4), P(10, 4), P(10, 6), P(0, 6), P(0, 10), P(12, 10), P(12, 0)});
    struct Case {
        const char* name;
        pts outer, inner;
    } cases[] = {
        {"nested squares", square(0, 0, 20), square(5, 5, 5)},
        {"nested, opposite orientations", square(0, 0, 20), reversed(square(5, 5, 5))},
        {"touching the boundary from inside", square(0, 0, 20), square(0, 0, 5)},
        {"overlapping", square(0, 0, 10), square(5, 5, 10)},
        {"disjoint", square(0, 0, 10), square(20, 20, 5)},
        {"outer inside inner", square(5, 5, 5), square(0, 0, 20)},
        {"in the notch of a U", u_shape, square(2, 4, 2)},
        {"along the base of a U, under the notch", u_shape, closed({P(10, 1), P(10, 9), P(11, 9), P(11, 1)})},
        {"vertices in both arms, edges over the notch", u_shape, closed({P(2, 2), P(2, 8), P(4, 8), P(4, 2)})},
        {"inside one arm", u_shape, square(1, 1, 2)},
        {"triangle on the hypotenuse", closed({P(0, 0), P(0, 10), P(10, 0)}), closed({P(0, 0), P(0, 5), P(5, 5)})},
    };
    for (const auto& c : cases) {
        const polygon_set outer = make(c.outer), inner = make(c.inner);
        EXPECT_EQ(outer.contains(inner), brute_contains(c.outer, c.inner)) << c.name;
    }
    const polygon_set a = make(square(0, 0, 10));
    EXPECT_FALSE(a.contains(a)); // a set is no hole in itself
    EXPECT_FALSE(a.contains(polygon_set()));
}

TEST(JpxPolygonSet, EdgesCross)
{
    const polygon_set big = make(square(0, 0, 20)), small = make(square(5, 5, 5)), shifted = make(square(10, 10, 20)),
                      apart = make(square(40, 40, 5)), touching = make(square(0, 20, 5));
    EXPECT_FALSE(big.edges_cross(small));
    EXPECT_TRUE(big.edges_cross(shifted));
    EXPECT_TRUE(shifted.edges_cross(big));
    EXPECT_FALSE(big.edges_cross(apart));
    EXPECT_FALSE(big.edges_cross(touching)); // sharing an edge is no crossing
}

TEST(JpxPolygonSet, AppendAddsAHoleWithFlippedBoundary)
{
    polygon_set outer = make(square(0, 0, 20));
    const polygon_set hole = make(square(5, 5, 5));
    ASSERT_TRUE(outer.append(hole));
    ASSERT_EQ(outer.num_quads(), 8);
    EXPECT_TRUE(outer.links_consistent());
    for (int e = 0; e < 16; e++) {
        const int l = hole.links[e];
        const int expected = l == polygon_set::OUTSIDE ? polygon_set::OPEN
                             : l == polygon_set::OPEN  ? polygon_set::OUTSIDE
                                                       : l + 16;
        EXPECT_EQ(outer.links[16 + e], expected) << e;
        EXPECT_EQ(outer.vertices[16 + e], hole.vertices[e]);
    }

    polygon_set unchanged = make(square(0, 0, 20));
    EXPECT_FALSE(unchanged.append(make(square(15, 15, 10)))); // not contained
    EXPECT_EQ(unchanged.num_quads(), 4);

    // Two outlines of 300 points each exceed the 512 quadrilaterals a set holds.
    auto ring = [](int y, int x, int size, int per_side) {
        pts p;
        for (int i = 0; i < per_side; i++)
            p.push_back(P(y, x + i * size / per_side));
        for (int i = 0; i < per_side; i++)
            p.push_back(P(y + i * size / per_side, x + size));
        for (int i = 0; i < per_side; i++)
            p.push_back(P(y + size, x + size - i * size / per_side));
        for (int i = 0; i < per_side; i++)
            p.push_back(P(y + size - i * size / per_side, x));
        return closed(p);
    };
    polygon_set wide = make(ring(0, 0, 4000, 75));
    const polygon_set inner = make(ring(1000, 1000, 1000, 75));
    ASSERT_EQ(wide.num_quads() + inner.num_quads(), 600);
    EXPECT_TRUE(wide.contains(inner));
    EXPECT_FALSE(wide.append(inner));
    EXPECT_EQ(wide.num_quads(), 300);
}

namespace {

// Samples off the lattice lines over the outline's box: each one inside the
// outline (and not in a hole) must lie in some quadrilateral, and each one
// outside in none. Returns the number of samples that break this.
int coverage_faults(const polygon_set& s, const pts& outline, const pts* hole = nullptr)
{
    int y0 = outline[0].y, y1 = y0, x0 = outline[0].x, x1 = x0;
    for (const auto& p : outline)
        y0 = std::min(y0, p.y), y1 = std::max(y1, p.y), x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    int faults = 0;
    for (int sy = 2 * y0 - 1; sy <= 2 * y1 + 1; sy++)
        for (int sx = 2 * x0 - 1; sx <= 2 * x1 + 1; sx++) {
            // Offsets no edge between lattice points can pass through exactly.
            const double y = sy / 2.0 + 0.1372913, x = sx / 2.0 + 0.2917351;
            const bool inside = brute_locate(y, x, outline) > 0 && (hole == nullptr || brute_locate(y, x, *hole) < 0);
            bool covered = false;
            for (int q = 0; q < s.num_quads() && !covered; q++) {
                const pts quad = closed(pts(s.vertices.begin() + 4 * q, s.vertices.begin() + 4 * q + 4));
                covered = brute_locate(y, x, quad) > 0;
            }
            faults += inside != covered;
        }
    return faults;
}

} // namespace

TEST(JpxPolygonSet, SimplifyFillsTheOutline)
{
    struct Case {
        const char* name;
        pts outline;
    } cases[] = {
        {"square", square(2, 3, 10)},
        {"triangle", closed({P(0, 0), P(0, 12), P(9, 4)})},
        {"L shape", closed({P(0, 0), P(0, 4), P(6, 4), P(6, 10), P(10, 10), P(10, 0)})},
        {"U shape", closed({P(0, 0), P(0, 4), P(10, 4), P(10, 6), P(0, 6), P(0, 10), P(12, 10), P(12, 0)})},
        {"arrow", closed({P(0, 8), P(8, 16), P(4, 8), P(8, 0)})},
        {"hexagon", closed({P(0, 4), P(0, 10), P(6, 14), P(12, 10), P(12, 4), P(6, 0)})},
        {"comb", closed({P(0, 0), P(0, 2), P(8, 2), P(8, 4), P(0, 4), P(0, 6), P(8, 6), P(8, 8), P(0, 8), P(0, 10),
                         P(12, 10), P(12, 0)})},
    };
    for (const auto& c : cases)
        for (bool flip : {false, true}) {
            const pts outline = flip ? reversed(c.outline) : c.outline;
            polygon_set s = make(outline);
            EXPECT_TRUE(s.simplify()) << c.name << (flip ? " reversed" : "");
            EXPECT_FALSE(s.has_open_edge());
            EXPECT_TRUE(s.links_consistent()) << c.name;
            EXPECT_LE(s.num_quads(), polygon_set::MAX_QUADS);
            EXPECT_EQ(coverage_faults(s, outline), 0) << c.name << (flip ? " reversed" : "");
        }
}

TEST(JpxPolygonSet, SimplifyMergesTrianglePairsIntoQuadrilaterals)
{
    // Two triangles (quadrilaterals with one degenerate edge) sharing an
    // edge, their other edges on the outside: one quadrilateral covers both.
    // When an outer edge is linked to the pair itself, they stay apart.
    struct Case {
        const char* name;
        pts a, b;       // a: (p, q, r, r), b: (q, p, s, s); edge 0 of each shared
        bool self_link; // edge 1 of a linked to edge 3 of b
        int quads;
    } cases[] = {
        {"square cut along its diagonal", {P(0, 0), P(10, 10), P(10, 0), P(10, 0)},
         {P(10, 10), P(0, 0), P(0, 10), P(0, 10)}, false, 1},
        {"kite cut along its axis", {P(0, 5), P(20, 5), P(8, 0), P(8, 0)}, {P(20, 5), P(0, 5), P(8, 10), P(8, 10)},
         false, 1},
        {"outer edge linked inside the pair", {P(0, 0), P(10, 10), P(10, 0), P(10, 0)},
         {P(10, 10), P(0, 0), P(0, 10), P(0, 10)}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        polygon_set s;
        s.vertices = c.a;
        s.vertices.insert(s.vertices.end(), c.b.begin(), c.b.end());
        s.links = {4, polygon_set::OUTSIDE, polygon_set::OPEN, polygon_set::OUTSIDE,
                   0, polygon_set::OUTSIDE, polygon_set::OPEN, polygon_set::OUTSIDE};
        if (c.self_link) {
            s.links[1] = 7;
            s.links[7] = 1;
        }
        ASSERT_TRUE(s.links_consistent());
        EXPECT_TRUE(s.simplify());
        EXPECT_TRUE(s.links_consistent());
        ASSERT_EQ(s.num_quads(), c.quads);
        const pts outline = closed({c.a[0], c.b[2], c.a[1], c.a[2]});
        EXPECT_EQ(coverage_faults(s, outline), 0);
        if (c.quads == 1) {
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(s.links[std::size_t(k)], polygon_set::OUTSIDE);
        }
    }
}

TEST(JpxPolygonSet, SimplifyFoldsAnOpenPieceLyingOverACoveredArea)
{
    // A square already covered (every side on the outside) and a triangle
    // over half of it whose sides are all open: folding the triangle onto
    // its opposite corner leaves a doubled segment, which goes. Without the
    // fold the gaps are closed with more pieces stacked on the square.
    const int O = polygon_set::OPEN, X = polygon_set::OUTSIDE;
    struct Case {
        const char* name;
        pts triangle;
    } cases[] = {
        {"corner moved onto the opposite corner", {P(0, 0), P(10, 10), P(0, 10), P(0, 10)}},
        {"degenerate edge moved as a whole", {P(0, 0), P(0, 0), P(10, 10), P(0, 10)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        polygon_set s;
        s.vertices = {P(0, 0), P(0, 10), P(10, 10), P(10, 0)};
        s.vertices.insert(s.vertices.end(), c.triangle.begin(), c.triangle.end());
        s.links = {X, X, X, X, O, O, O, O};
        EXPECT_TRUE(s.simplify());
        EXPECT_TRUE(s.links_consistent());
        ASSERT_EQ(s.num_quads(), 1);
        EXPECT_EQ(s.vertices, pts({P(0, 0), P(0, 10), P(10, 10), P(10, 0)}));
    }
}

TEST(JpxPolygonSet, SpikyOutlineWhoseEdgesAllSeeBothSides)
{
    // Alternating radii: each edge's perpendicular meets spikes on both sides,
    // so no edge votes; the outline is simple all the same.
    pts outline;
    for (int i = 0; i < 24; i++) {
        const double angle = 6.283185307179586 * i / 24, r = (i % 2) ? 14 : 30;
        outline.push_back(P(40 + static_cast<int>(std::lround(r * std::sin(angle))),
                            40 + static_cast<int>(std::lround(r * std::cos(angle)))));
    }
    outline = closed(outline);
    EXPECT_GT(polygon_set::is_simple_outline(outline.data(), 25), 0);
    const pts back = reversed(outline);
    EXPECT_LT(polygon_set::is_simple_outline(back.data(), 25), 0);
    polygon_set s = make(outline);
    s.simplify();
    EXPECT_EQ(coverage_faults(s, outline), 0);
}

TEST(JpxPolygonSet, SimplifyLeavesAHoleOpen)
{
    const pts outer = square(0, 0, 20), hole = closed({P(6, 6), P(6, 12), P(12, 9)});
    polygon_set s = make(outer);
    ASSERT_TRUE(s.append(make(hole)));
    EXPECT_TRUE(s.simplify());
    EXPECT_TRUE(s.links_consistent());
    EXPECT_EQ(coverage_faults(s, outer, &hole), 0);
}

TEST(JpxPolygonSet, SimplifyFillsStarShapedOutlines)
{
    // Star-shaped outlines (vertices in angle order around a centre) are
    // simple; random radii give many reflex corners.
    unsigned seed = 12345;
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % unsigned(n));
    };
    for (int trial = 0; trial < 20; trial++) {
        const int corners = 5 + next(14);
        pts outline;
        for (int i = 0; i < corners; i++) {
            const double angle = 6.283185307179586 * i / corners, r = 4 + next(26);
            const orr_coords p = P(40 + static_cast<int>(std::lround(r * std::sin(angle))),
                                   40 + static_cast<int>(std::lround(r * std::cos(angle))));
            if (outline.empty() || !(outline.back() == p))
                outline.push_back(p);
        }
        outline = closed(outline);
        if (polygon_set::is_simple_outline(outline.data(), static_cast<int>(outline.size())) == 0)
            continue; // rounding made it touch itself
        polygon_set s = make(outline);
        EXPECT_TRUE(s.simplify()) << trial;
        EXPECT_TRUE(s.links_consistent()) << trial;
        EXPECT_EQ(coverage_faults(s, outline), 0) << trial;
    }
}

namespace {

jpx_roi segment(orr_coords a, orr_coords b)
{
    jpx_roi r;
    r.set_quadrilateral(a, b, b, a);
    return r;
}

// Zero-width segments around a closed outline.
std::vector<jpx_roi> path_along(const pts& outline)
{
    std::vector<jpx_roi> regions;
    for (std::size_t i = 0; i + 1 < outline.size(); i++)
        regions.push_back(segment(outline[i], outline[i + 1]));
    return regions;
}

// Samples over the box [0, 40) that lie inside `area` (and outside `hole`)
// but in no region, or in a region though outside; ellipses are ignored.
int region_faults(const jpx_roi_editor& ed, const pts& area, const pts* hole = nullptr)
{
    int faults = 0;
    for (int sy = 0; sy < 80; sy++)
        for (int sx = 0; sx < 80; sx++) {
            const double y = sy / 2.0 + 0.1372913, x = sx / 2.0 + 0.2917351;
            const bool inside = brute_locate(y, x, area) > 0 && (hole == nullptr || brute_locate(y, x, *hole) < 0);
            bool covered = false;
            for (int r = 0; r < ed.get_num_regions() && !covered; r++) {
                const jpx_roi& roi = ed.get_regions()[r];
                orr_coords v[4];
                if (roi.is_elliptical || !roi.get_quadrilateral(v[0], v[1], v[2], v[3]))
                    continue;
                covered = brute_locate(y, x, closed({v[0], v[1], v[2], v[3]})) > 0;
            }
            faults += inside != covered;
        }
    return faults;
}

} // namespace

TEST(JpxRoiFillClosedPaths, SquarePathBecomesFilledAndJunctionStays)
{
    const pts outline = square(4, 4, 20);
    std::vector<jpx_roi> regions = path_along(outline);
    jpx_roi junction;
    junction.set_ellipse(P(4, 24), P(1, 1), P(0, 0));
    regions.push_back(junction);
    jpx_roi_editor ed;
    ed.set_undo_limit(4);
    ed.init(regions.data(), static_cast<int>(regions.size()));
    bool success = false;
    const orr_dims redraw = ed.fill_closed_paths(-1, success);
    EXPECT_TRUE(success);
    EXPECT_FALSE(redraw.is_empty());
    int ellipses = 0;
    for (int r = 0; r < ed.get_num_regions(); r++) {
        const jpx_roi& roi = ed.get_regions()[r];
        ellipses += roi.is_elliptical;
        EXPECT_TRUE(roi.is_valid()) << r;
        for (std::size_t k = 0; k < 4; k++)
            EXPECT_FALSE(roi.equals(regions[k])) << "segment " << k << " left behind";
    }
    EXPECT_EQ(ellipses, 1);
    EXPECT_GT(ed.get_num_regions(), 1);
    EXPECT_EQ(region_faults(ed, outline), 0);
    ASSERT_TRUE(ed.can_undo());
    ed.undo();
    EXPECT_EQ(ed.get_num_regions(), 5);
}

TEST(JpxRoiFillClosedPaths, InnerPathLeavesAHole)
{
    const pts outer = square(2, 2, 30), inner = closed({P(10, 10), P(10, 20), P(22, 16)});
    std::vector<jpx_roi> regions = path_along(outer);
    for (const jpx_roi& r : path_along(inner))
        regions.push_back(r);
    jpx_roi_editor ed;
    ed.init(regions.data(), static_cast<int>(regions.size()));
    bool success = false;
    ed.fill_closed_paths(-1, success);
    EXPECT_TRUE(success);
    EXPECT_EQ(region_faults(ed, outer, &inner), 0);
}

TEST(JpxRoiFillClosedPaths, OnlyTheChosenPathOrNone)
{
    const pts left = square(2, 2, 8), right = square(2, 20, 8);
    std::vector<jpx_roi> regions = path_along(left);
    for (const jpx_roi& r : path_along(right))
        regions.push_back(r);
    jpx_roi_editor ed;
    ed.init(regions.data(), static_cast<int>(regions.size()));
    bool success = false;
    ed.fill_closed_paths(5, success); // region 5 is on the right-hand path
    EXPECT_TRUE(success);
    EXPECT_EQ(region_faults(ed, right), 0);
    int on_left = 0;
    for (int r = 0; r < ed.get_num_regions(); r++)
        on_left += ed.get_regions()[r].region.pos.x < 15;
    EXPECT_EQ(on_left, 4); // the left path's segments untouched

    // An open path holds nothing to fill.
    const std::vector<jpx_roi> open = {segment(P(0, 0), P(0, 10)), segment(P(0, 10), P(10, 10))};
    jpx_roi_editor other;
    other.init(open.data(), 2);
    EXPECT_TRUE(other.fill_closed_paths(-1, success).is_empty());
    EXPECT_FALSE(success);
    EXPECT_EQ(other.get_num_regions(), 2);
}

TEST(JpxRoiFillScribble, ClosedScribbleIsFilledExactly)
{
    // Points every 3 units around an L-shaped outline; the fill follows it.
    const pts corners = closed({P(4, 4), P(4, 30), P(16, 30), P(16, 16), P(34, 16), P(34, 4)});
    jpx_roi_editor ed;
    ed.set_undo_limit(4);
    for (std::size_t i = 0; i + 1 < corners.size(); i++) {
        const orr_coords a = corners[i], b = corners[i + 1];
        const int steps = std::max(std::abs(b.y - a.y), std::abs(b.x - a.x)) / 2;
        for (int k = 0; k < steps; k++)
            ed.add_scribble_point(P(a.y + (b.y - a.y) * k / steps, a.x + (b.x - a.x) * k / steps));
    }
    const std::vector<orr_coords> before = ed.get_scribble_points();
    jpx_roi existing;
    existing.region = orr_dims(P(0, 0), P(2, 2));
    ed.init(&existing, 1);
    EXPECT_FALSE(ed.fill_scribble(true, 1, 1.0).is_empty());
    EXPECT_EQ(ed.get_scribble_points(), before);
    EXPECT_EQ(region_faults(ed, corners), 0); // the rectangle was replaced
    for (int r = 0; r < ed.get_num_regions(); r++)
        EXPECT_TRUE(ed.get_regions()[r].is_valid()) << r;
    ASSERT_TRUE(ed.can_undo());
    ed.undo();
    EXPECT_EQ(ed.get_num_regions(), 1);
}

TEST(JpxRoiFillScribble, OpenScribbleFollowsWithinTolerance)
{
    jpx_roi_editor ed;
    pts points;
    for (int i = 0; i <= 40; i++)
        points.push_back(P(10 + ((i * 7) % 5), 2 + 3 * i)); // a jittery line
    for (const auto& p : points)
        ed.add_scribble_point(p);
    ASSERT_EQ(ed.get_scribble_points().size(), points.size());
    struct Case {
        double complexity;
        double tolerance;
    } cases[] = {{1.0, 1.0}, {0.0, double((120 + 3) >> 2) * double((4 + 3) >> 2)}};
    for (const auto& c : cases) {
        jpx_roi_editor fill = ed;
        EXPECT_FALSE(fill.fill_scribble(true, 16, c.complexity).is_empty());
        // Segments (a, b, b, a) along the scribble, then a circle at each end point.
        std::vector<orr_coords> ends;
        int circles = 0;
        for (int r = 0; r < fill.get_num_regions(); r++) {
            const jpx_roi& roi = fill.get_regions()[r];
            if (roi.is_elliptical) {
                circles++;
                EXPECT_EQ(roi.region.size, P(3, 3));
                continue;
            }
            orr_coords v[4];
            ASSERT_TRUE(roi.get_quadrilateral(v[0], v[1], v[2], v[3]));
            if (ends.empty())
                ends.push_back(v[0].x < v[1].x ? v[0] : v[1]);
            ends.push_back(v[0].x < v[1].x ? v[1] : v[0]);
        }
        EXPECT_EQ(circles, static_cast<int>(ends.size())) << c.complexity;
        EXPECT_EQ(ends.front(), points.front());
        EXPECT_EQ(ends.back(), points.back());
        // Every scribble point lies within the tolerance of the piece spanning it.
        for (const auto& p : points) {
            std::size_t k = 0;
            while (k + 2 < ends.size() && ends[k + 1].x < p.x)
                k++;
            const double dy = ends[k + 1].y - ends[k].y, dx = ends[k + 1].x - ends[k].x;
            const double cr = (p.y - ends[k].y) * dx - (p.x - ends[k].x) * dy;
            EXPECT_LE(cr * cr / (dy * dy + dx * dx), c.tolerance) << c.complexity << " at x " << p.x;
        }
        if (c.complexity == 0) {
            EXPECT_LT(ends.size(), 10u);
        }
    }
}

TEST(JpxRoiFillScribble, TooShortChangesNothing)
{
    jpx_roi_editor ed;
    ed.set_undo_limit(4);
    ed.add_scribble_point(P(0, 0));
    ed.add_scribble_point(P(10, 10));
    EXPECT_TRUE(ed.fill_scribble(false, 1, 1.0).is_empty()); // two points bound no area
    EXPECT_EQ(ed.get_num_regions(), 0);
    EXPECT_FALSE(ed.can_undo());
    jpx_roi_editor one;
    one.add_scribble_point(P(5, 5));
    EXPECT_TRUE(one.fill_scribble(false, 0, 1.0).is_empty());
    EXPECT_EQ(one.get_num_regions(), 0);
}

TEST(JpxRoiFillScribble, DegenerateScribblesFailCleanlyOrGiveValidRegions)
{
    const int big = 0x7FFFFFF0;
    const pts cases[] = {
        {P(0, 0), P(0, 10), P(0, 20), P(0, 30)},                   // collinear: no area
        {P(0, 0), P(10, 10), P(0, 0), P(10, 10)},                  // back and forth
        {P(0, 0), P(0, big), P(big, big), P(big, 0)},              // at the coordinate limit
        {P(-50, -50), P(-50, 50), P(50, 50), P(50, -50)},          // partly negative
        {P(0, 0), P(0, 20), P(20, 0), P(20, 20), P(10, 30)},       // crossing itself
    };
    for (std::size_t c = 0; c < std::size(cases); c++)
        for (int flags : {1, 16}) {
            jpx_roi_editor ed;
            for (const auto& p : cases[c])
                ed.add_scribble_point(p);
            const auto scribble = ed.get_scribble_points();
            const orr_dims redraw = ed.fill_scribble(false, flags, 0.5);
            EXPECT_EQ(ed.get_scribble_points(), scribble);
            if (redraw.is_empty()) {
                EXPECT_EQ(ed.get_num_regions(), 0) << c;
            }
            for (int r = 0; r < ed.get_num_regions(); r++)
                EXPECT_TRUE(ed.get_regions()[r].is_valid()) << c << " flags " << flags << " region " << r;
        }
}

TEST(JpxRoiFillScribble, RepeatedFillsReuseTheirRuns)
{
    // A zigzag of 200 points simplifies to 199 pieces, one run each; three
    // fills on one editor need more runs than it holds unless every fill
    // gives its runs back.
    pts zigzag;
    for (int i = 0; i < 200; i++)
        zigzag.push_back(P((i & 1) * 10, 3 * i));
    auto scribbled = [&](jpx_roi_editor& ed) {
        for (const auto& p : zigzag)
            ed.add_scribble_point(p);
        ASSERT_EQ(ed.get_scribble_points().size(), zigzag.size());
    };
    jpx_roi_editor reused;
    scribbled(reused);
    for (int round = 0; round < 3; round++) {
        jpx_roi_editor fresh;
        scribbled(fresh);
        EXPECT_FALSE(fresh.fill_scribble(true, 0, 1.0).is_empty());
        EXPECT_EQ(fresh.get_num_regions(), 199);
        EXPECT_FALSE(reused.fill_scribble(true, 0, 1.0).is_empty()) << "round " << round;
        EXPECT_TRUE(reused.same_regions(fresh)) << "round " << round;
    }
}

namespace {

// A star of n points alternating between two radii: every other corner is
// reflex, so stitching and closing both have much to do.
pts star(int n)
{
    pts p;
    for (int i = 0; i < n; i++) {
        const double angle = 6.283185307179586 * i / n, r = (i & 1) ? 700 : 1500;
        p.push_back(P(2000 + static_cast<int>(std::lround(r * std::sin(angle))),
                      2000 + static_cast<int>(std::lround(r * std::cos(angle)))));
    }
    return closed(p);
}

std::uint64_t fingerprint(const polygon_set& s)
{
    std::uint64_t h = 1469598103934665603ull;
    for (const orr_coords& v : s.vertices)
        for (std::int32_t c : {v.y, v.x})
            h = (h ^ std::uint32_t(c)) * 1099511628211ull;
    // Open links enter as 2048, the value they had when the expected
    // fingerprints were recorded.
    for (int l : s.links)
        h = (h ^ std::uint32_t(l == polygon_set::OPEN ? 2048 : l)) * 1099511628211ull;
    return h;
}

// Twice the area, positive whichever way the outline runs.
std::int64_t area2(const orr_coords* v, std::size_t n)
{
    std::int64_t a = 0;
    for (std::size_t i = 0; i < n; i++) {
        const orr_coords p = v[i], q = v[(i + 1) % n];
        a += std::int64_t(p.x) * q.y - std::int64_t(q.x) * p.y;
    }
    return a < 0 ? -a : a;
}

} // namespace

TEST(JpxPolygonSet, StarFillsKeepTheirQuadrilaterals)
{
    // Fingerprints of the quadrilaterals and links that filling gave before
    // stitching remembered its piece checks; a faster fill must give the
    // same regions. The 150-point star was left with an open edge then too.
    struct Case {
        int points;
        bool complete;
        std::uint64_t fingerprint;
    } cases[] = {
        {20, true, 0xf1f014cf7981eee7ull},  {40, true, 0x6600c488855f6df3ull},  {60, true, 0x0952a13de3c7665dull},
        {100, true, 0xf7586abce6fbdfb6ull}, {150, false, 0x0a10e3a7af68914aull}, {200, true, 0x62e6918332ad4710ull},
        {300, true, 0xe63d2230356147a4ull},
    };
    for (const Case& c : cases) {
        polygon_set s = make(star(c.points));
        EXPECT_EQ(s.simplify(), c.complete) << c.points;
        EXPECT_EQ(fingerprint(s), c.fingerprint) << c.points;
    }
}

TEST(JpxPolygonSet, LargeStarFillsCompletely)
{
    // 399 outline quadrilaterals plus the closing pieces once overran the
    // room for quadrilaterals, and the star was left unfilled.
    const pts outline = star(400);
    polygon_set s = make(outline);
    ASSERT_TRUE(s.simplify());
    EXPECT_TRUE(s.links_consistent());
    EXPECT_LE(s.num_quads(), 255); // fits one region description
    std::int64_t covered = 0;
    for (int q = 0; q < s.num_quads(); q++)
        covered += area2(&s.vertices[std::size_t(4) * q], 4);
    EXPECT_EQ(covered, area2(outline.data(), outline.size() - 1));
}
