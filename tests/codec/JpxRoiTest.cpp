// JPX region records: geometry checked against brute-force rasterisation of
// the shapes, the ROI description box body against hand-written bytes, and
// the rectangle helpers of the codec's geometry.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "orr/jp2/jpx_meta/jpx_roi.h"
#include "orr/jp2/jpx_meta/ord_roid_box.h"

using codec_test::RecordingSink;
using codec_test::ScopedSinks;

namespace {

// Builds region records from small hand-picked or randomly drawn shapes and compares what the
// record reports with a second, independent calculation: pixel scans, orientation signs, or
// numbers worked out by hand. The helpers come first: short constructors for shapes, then the two
// geometric oracles and a hex printer. The later tests turn records into box bytes and read them
// back, so they rest on the validity and equality checks of the record itself. Tests share no
// state; the random ones seed their own generator. Points are written (y, x) and sizes (height,
// width) throughout, while the box bytes and the double-valued calls put x first.
orr_coords P(int y, int x) { return orr_coords(y, x); }

// Fills the region directly instead of going through a setter, so tests can also build records
// that break the rules, such as a negative position or a zero height.
jpx_roi rectangle(int y, int x, int h, int w)
{
    jpx_roi r;
    r.region = orr_dims(P(y, x), P(h, w));
    return r;
}

// Takes half-axes, not sizes: half-axes (10, 20) give a box of 21 by 41 around the centre sample.
// Leaving out the skew gives an axis-aligned ellipse.
jpx_roi ellipse(orr_coords c, orr_coords half, orr_coords skew = P(0, 0))
{
    jpx_roi r;
    r.set_ellipse(c, half, skew);
    return r;
}

// Independent point-in-polygon for a closed quadrilateral: on an edge counts
// as inside, otherwise the winding number decides.
bool inPolygon(const orr_coords v[4], orr_coords p)
{
    // Counts signed crossings of a ray running from p towards smaller or larger x by the side of
    // the edge p lies on, so the result does not depend on the direction in which the vertices are
    // listed.
    int winding = 0;
    for (int i = 0; i < 4; i++) {
        orr_coords a = v[i], b = v[(i + 1) % 4];
        // Twice the signed area of triangle a, b, p: zero means p is on the line through the edge,
        // and the sign tells the side. Coordinate differences are taken in int before widening, so
        // inputs must stay small.
        long long cross = (long long)(b.x - a.x) * (p.y - a.y) - (long long)(b.y - a.y) * (p.x - a.x);
        if (cross == 0 && p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
            p.y <= std::max(a.y, b.y))
            return true;
        // Half-open in y: an edge owns its upper end (smaller y) but not its lower one. A ray
        // through a shared vertex is therefore not counted twice, and horizontal edges add
        // nothing.
        if (a.y <= p.y) {
            if (b.y > p.y && cross > 0)
                winding++;
        } else if (b.y <= p.y && cross < 0) {
            winding--;
        }
    }
    return winding != 0;
}

// Proper crossing of two segments by orientation signs (touching excluded).
bool properlyCross(orr_coords p, orr_coords q, orr_coords a, orr_coords b)
{
    // Reduces the cross product to -1, 0 or 1, so the products below cannot overflow and a
    // collinear point gives 0.
    auto orient = [](orr_coords o, orr_coords s, orr_coords t) {
        long long v = (long long)(s.x - o.x) * (t.y - o.y) - (long long)(s.y - o.y) * (t.x - o.x);
        return (v > 0) - (v < 0);
    };
    int d1 = orient(p, q, a), d2 = orient(p, q, b), d3 = orient(a, b, p), d4 = orient(a, b, q);
    // Both pairs of end points must lie strictly on opposite sides. An end point on the other line
    // makes a product 0, which is why touching and overlapping segments give false.
    return d1 * d2 < 0 && d3 * d4 < 0;
}

std::string entryHex(const std::vector<std::uint8_t>& bytes)
{
    std::string s;
    // Two hex digits plus the terminating NUL need three of the four bytes.
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Documented cases of the region record.

TEST(JpxRoi, DocumentedCases)
{
    // Half-axes of zero are raised to 1, so the smallest ellipse covers rows and columns 9 to 11.
    jpx_roi e = ellipse(P(10, 10), P(0, 0));
    EXPECT_EQ(e.region, orr_dims(P(9, 9), P(3, 3)));
    EXPECT_TRUE(e.is_valid());

    // An ellipse is centred on a sample, so both sides must be odd (2 * half + 1). Height 5
    // passes; width 4 has no middle column.
    jpx_roi four = rectangle(0, 0, 5, 4);
    four.is_elliptical = 1;
    EXPECT_FALSE(four.is_valid()); // even width

    // Even sides are rounded up rather than down: 6 becomes 7 and 4 becomes 5.
    jpx_roi mc = rectangle(0, 0, 6, 4);
    mc.is_elliptical = 1;
    mc.make_consistent();
    EXPECT_EQ(mc.region.size, P(7, 5));

    // Axis-aligned corners collapse to a plain rectangle. Corners are inclusive samples, so rows
    // 10 to 20 make height 11 and columns 10 to 30 make width 21.
    jpx_roi q;
    q.set_quadrilateral(P(20, 10), P(10, 10), P(10, 30), P(20, 30));
    EXPECT_FALSE(q.is_quadrilateral());
    EXPECT_EQ(q.region, orr_dims(P(10, 10), P(11, 21)));

    // A refused refinement must leave the record as it was and report nothing through the sinks;
    // the return value is the only signal.
    jpx_roi r = rectangle(5, 5, 20, 20);
    {
        RecordingSink sink;
        ScopedSinks sinks(&sink, &sink);
        EXPECT_FALSE(r.refine_to_quadrilateral(orr_dims(P(10, 10), P(5, 5)), 0, 0, 0, 0));
        EXPECT_TRUE(sink.events.empty());
    }
    EXPECT_TRUE(r.equals(rectangle(5, 5, 20, 20)));

    orr_coords v[4];
    EXPECT_FALSE(e.get_quadrilateral(v[0], v[1], v[2], v[3]));
    // Corners come clockwise from the top left. Rows 1 to 3 and columns 2 to 5 put the bottom
    // right corner, index 2, at (3, 5).
    ASSERT_TRUE(rectangle(1, 2, 3, 4).get_quadrilateral(v[0], v[1], v[2], v[3]));
    EXPECT_EQ(v[2], P(3, 5));

    double cx, cy;
    // The centroid is the mean of the sample positions, not the middle of the outer edges: columns
    // 3 to 12 average 7.5 and rows 7 to 26 average 16.5.
    EXPECT_EQ(rectangle(7, 3, 20, 10).area_and_centroid(cx, cy), 200.0);
    EXPECT_DOUBLE_EQ(cx, 3 + 4.5);
    EXPECT_DOUBLE_EQ(cy, 7 + 9.5);
}

TEST(JpxRoi, ValidityTable)
{
    struct Case {
        const char* name;
        jpx_roi roi;
        bool valid;
    };
    jpx_roi neg = rectangle(-1, 0, 4, 4);
    // Position plus height is 0x80000000, one more than an int can hold, although both fields fit
    // by themselves.
    jpx_roi big = rectangle(0x7FFFFFF0, 0, 0x10, 4);
    jpx_roi zero = rectangle(0, 0, 0, 4);
    // Both skew components must stem from one inclination t: 5/10 and 10/20 are both 0.5. In the
    // bad variant below, 9/10 and -19/20 do not even agree in sign.
    jpx_roi skewed = ellipse(P(50, 50), P(10, 20), P(5, 10));
    jpx_roi badskew = skewed;
    badskew.elliptical_skew = P(9, -19); // not the skew of any inclination
    // Concave at (5, 5), yet no edges cross: validity does not ask for a convex shape.
    jpx_roi dart;
    dart.set_quadrilateral(P(0, 5), P(10, 10), P(5, 5), P(10, 0));
    // Edge 0 from (0, 0) to (10, 10) and edge 2 from (0, 10) to (10, 0) meet at (5, 5).
    jpx_roi bow;
    bow.set_quadrilateral(P(0, 0), P(10, 10), P(0, 10), P(10, 0)); // edges cross
    // The corner at x 12 keeps this from being an axis-aligned rectangle, which the setter could
    // store without vertices; only the vertex order is at fault here.
    jpx_roi reversed;
    reversed.set_quadrilateral(P(0, 0), P(10, 0), P(10, 10), P(0, 12)); // anticlockwise on the grid
    Case cases[] = {
        {"rectangle", rectangle(0, 0, 1, 1), true},
        {"negative position", neg, false},
        {"past 31 bits", big, false},
        {"zero height", zero, false},
        {"oriented ellipse", skewed, true},
        {"inexact skew", badskew, false},
        {"dart", dart, true},
        {"bow tie", bow, false},
        {"reversed", reversed, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.roi.is_valid(), c.valid) << c.name;
}

// ---------------------------------------------------------------------------
// Shapes against brute-force rasterisation.

TEST(JpxRoi, QuadrilateralsAgreeWithPointInPolygon)
{
    // A fixed seed makes a failure repeatable within one build. The two coord(rng) arguments of a
    // P call may be evaluated in either order, so another compiler can see other shapes and the
    // checks must hold for all of them.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coord(0, 40);
    int tested = 0;
    for (int n = 0; n < 400; n++) {
        orr_coords v[4];
        for (orr_coords& p : v)
            p = P(coord(rng), coord(rng));
        jpx_roi q;
        q.set_quadrilateral(v[0], v[1], v[2], v[3]);
        // Invalid draws and those stored as plain rectangles are skipped, because neither has a
        // shape to compare here. The count checked at the end keeps the test from passing on too
        // few shapes.
        if (!q.is_valid() || !q.is_quadrilateral())
            continue;
        tested++;
        // Bounding box: every vertex, and the region is the tight box.
        int miny = 99, maxy = -1, minx = 99, maxx = -1;
        // Scans past the 0 to 40 range of the vertices on all sides, so samples wrongly reported
        // outside the shape are noticed too.
        for (int y = -2; y <= 43; y++)
            for (int x = -2; x <= 43; x++) {
                // The oracle reads the vertices stored in the record rather than the drawn ones,
                // so both sides judge the same shape.
                bool inside = inPolygon(q.vertices, P(y, x));
                ASSERT_EQ(q.contains_point(P(y, x)), inside) << "quad " << n << " at " << y << "," << x;
                if (inside) {
                    miny = std::min(miny, y);
                    maxy = std::max(maxy, y);
                    minx = std::min(minx, x);
                    maxx = std::max(maxx, x);
                }
            }
        // Points on an edge count as inside, so the vertices themselves fix the extremes and the
        // scanned box must match the region exactly.
        EXPECT_EQ(q.region, orr_dims(P(miny, minx), P(maxy - miny + 1, maxx - minx + 1)));
        // A vertex swap that makes the edges cross is never valid.
        for (int i = 0; i < 4; i++)
            for (int k = 0; k < 4; k++)
                if (k != i && k != (i + 1) % 4 && (k + 1) % 4 != i) {
                    // The conditions leave only the opposite edge, k = i + 2; for i = 0 that is k
                    // = 2. Neighbouring edges share a vertex and so could only touch.
                    EXPECT_EQ(q.edge_crosses(i, q.vertices[k], q.vertices[(k + 1) % 4]),
                              properlyCross(q.vertices[i], q.vertices[(i + 1) % 4], q.vertices[k],
                                            q.vertices[(k + 1) % 4]));
                }
    }
    EXPECT_GT(tested, 100);
}

TEST(JpxRoi, EdgeCrossingAgreesWithOrientationTest)
{
    std::mt19937 rng(3);
    // The narrow range makes touching, collinear and zero-length segments frequent; these are the
    // cases where a crossing test is easiest to get wrong.
    std::uniform_int_distribution<int> coord(-6, 6);
    jpx_roi q;
    for (int n = 0; n < 5000; n++) {
        // Vertices are written straight into the record, so crossing and degenerate outlines that
        // validity would reject are exercised as well.
        for (orr_coords& p : q.vertices)
            p = P(coord(rng), coord(rng));
        orr_coords a = P(coord(rng), coord(rng)), b = P(coord(rng), coord(rng));
        int e = n % 4;
        ASSERT_EQ(q.edge_crosses(e, a, b), properlyCross(q.vertices[e], q.vertices[(e + 1) % 4], a, b));
    }
    // Coordinates at the ends of the 32-bit range do not overflow.
    q.vertices[0] = P(std::numeric_limits<int>::min(), std::numeric_limits<int>::min());
    q.vertices[1] = P(std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    // The two diagonals of the whole int range cross near its middle. Differences reach 2^32 - 1
    // and their product nearly 2^64, too much even for signed 64-bit arithmetic. The answer is
    // stated outright because properlyCross subtracts in int.
    EXPECT_TRUE(q.edge_crosses(0, P(std::numeric_limits<int>::max(), std::numeric_limits<int>::min()),
                               P(std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
}

TEST(JpxRoi, AxisAlignedEllipseCoversPixelsItsSquareMeets)
{
    // Without orientation a sample is inside exactly when its unit square
    // around the sample meets the ellipse of half-axes (hy, hx).
    for (int hy = 1; hy <= 9; hy++)
        for (int hx = 1; hx <= 9; hx++) {
            // With half-axes up to 9 the box stays within rows 11 to 29 and columns 21 to 39,
            // which leaves six samples of margin in the scan.
            jpx_roi e = ellipse(P(20, 30), P(hy, hx));
            for (int y = 5; y <= 35; y++)
                for (int x = 15; x <= 45; x++) {
                    // Distance from the centre to the nearest point of the sample's square, per
                    // axis. For half-axes (1, 1), the corner sample at offset (1, 1) gives 0.25 +
                    // 0.25 and is inside; for (2, 2), offset (2, 2) gives 1.125 and is outside.
                    double dy = std::max(0.0, std::fabs(y - 20.0) - 0.5), dx = std::max(0.0, std::fabs(x - 30.0) - 0.5);
                    bool meets = dy * dy / (hy * hy) + dx * dx / (hx * hx) <= 1.0 && std::abs(y - 20) <= hy &&
                                 std::abs(x - 30) <= hx;
                    ASSERT_EQ(e.contains_point(P(y, x)), meets) << hy << "x" << hx << " at " << y << "," << x;
                }
        }
}

TEST(JpxRoi, OrientedEllipseAgreesWithItsPrincipalAxes)
{
    // get_ellipse and contains_point describe the same shape by different
    // formulas: every sample inside the ellipse of the principal axes is
    // contained, none outside that ellipse grown by the half-sample margin
    // that containment allows (half a sample in y and in the sheared x, which
    // moves x by the shear factor hx*t/hy per sample of y as well).
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> half(2, 25);
    std::uniform_real_distribution<double> incl(-0.85, 0.85);
    for (int n = 0; n < 150; n++) {
        int hy = half(rng), hx = half(rng);
        double t = incl(rng);
        // Skews inside the half-sizes always give a valid ellipse.
        int sy = std::clamp((int)std::lround(hy * t), 1 - hy, hy - 1), sx = std::clamp((int)std::lround(hx * t), 1 - hx, hx - 1);
        // Rounding alone could reach the full half-size, which is why the skew was clamped: hy = 2
        // with t = 0.85 rounds to 2 and is held at 1. Centre 40 with half-axes up to 25 keeps the
        // shape inside the 0 to 80 scan.
        jpx_roi e = ellipse(P(40, 40), P(hy, hx), P(sy, sx));
        ASSERT_TRUE(e.is_valid()) << n;
        orr_coords c;
        double a1, a2, h;
        ASSERT_TRUE(e.get_ellipse(c, a1, a2, h));
        // Length of the direction vectors (-1, h) and (h, 1), given as (y, x); dividing by it
        // makes u and v true distances along the axes.
        double norm = std::sqrt(1 + h * h);
        double ti;
        orr_coords hh;
        e.inclination(ti, hh);
        // With hx = 20, hy = 10 and t = 0.5 the shear factor is 1, so the axes grow by 1.5
        // samples.
        double grow = 1.0 + 0.5 * std::fabs(hh.x * ti / hh.y);
        int count = 0;
        for (int y = 0; y <= 80; y++)
            for (int x = 0; x <= 80; x++) {
                double dy = y - c.y, dx = x - c.x;
                // Projects the offset from the centre onto the two perpendicular axes: u runs
                // along a1 and v along a2.
                double u = (-dy + h * dx) / norm, v = (h * dy + dx) / norm;
                bool in = u * u / (a1 * a1) + v * v / (a2 * a2) <= 1.0;
                // Samples that are neither in nor out lie in the rim between both ellipses, where
                // either answer is accepted.
                bool out = u * u / ((a1 + grow) * (a1 + grow)) + v * v / ((a2 + grow) * (a2 + grow)) > 1.0;
                bool got = e.contains_point(P(y, x));
                count += got;
                if (in) {
                    ASSERT_TRUE(got) << n << " at " << y << "," << x;
                }
                if (out) {
                    ASSERT_FALSE(got) << n << " at " << y << "," << x;
                }
            }
        // The area formula tracks the sample count within a rim of samples.
        double ax, ay;
        double area = e.area_and_centroid(ax, ay);
        // Area and count can differ only near the outline, so the tolerance scales with a1 + a2
        // instead of with the area. For axes 20 and 10 and grow 1.5 it is 94.
        EXPECT_NEAR(area, count, 2.0 * (a1 + a2) * grow + 4) << n;
        EXPECT_DOUBLE_EQ(ax, c.x);
        EXPECT_DOUBLE_EQ(ay, c.y);
        // The oriented ellipse built back from its geometry is the same one;
        // its inclination is the slope dx/dy of the first axis, -h.
        jpx_roi back;
        back.set_oriented_ellipse(c, a1, a2, -h);
        // Sizes are 2 * half + 1, so a difference of 2 means a half-size that rounded one step
        // differently.
        EXPECT_LE(std::abs(back.region.size.y - e.region.size.y), 2) << n;
        EXPECT_LE(std::abs(back.region.size.x - e.region.size.x), 2) << n;
        EXPECT_LE(std::abs(back.elliptical_skew.y - e.elliptical_skew.y), 2) << n;
        EXPECT_LE(std::abs(back.elliptical_skew.x - e.elliptical_skew.x), 2) << n;
    }
}

TEST(JpxRoi, QuadrilateralAreaAndCentroidFollowTheShape)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> coord(0, 60);
    // Ends after 60 usable shapes, or after 2000 draws if fewer turn up.
    for (int n = 0, done = 0; n < 2000 && done < 60; n++) {
        jpx_roi q;
        q.set_quadrilateral(P(coord(rng), coord(rng)), P(coord(rng), coord(rng)), P(coord(rng), coord(rng)),
                            P(coord(rng), coord(rng)));
        if (!q.is_valid() || !q.is_quadrilateral())
            continue;
        done++;
        double count = 0, sx = 0, sy = 0;
        // Covers the full coordinate range, so the sums include all samples of the shape. A valid
        // shape contains its own vertices, hence count is not zero when it divides below.
        for (int y = 0; y <= 60; y++)
            for (int x = 0; x <= 60; x++)
                if (q.contains_point(P(y, x))) {
                    count++;
                    sx += x;
                    sy += y;
                }
        double cx, cy;
        double area = q.area_and_centroid(cx, cy);
        double w, l;
        q.width_and_length(w, l);
        // Rows shared by two slabs are counted by both, so the formula may
        // exceed the sample count by up to two rows of the shape.
        EXPECT_NEAR(area, count, 2 * (q.region.size.x + q.region.size.y)) << n;
        // The slab formula weighs thin slivers by their mathematical shape,
        // the count by whole samples; both stay close to each other.
        double margin = 1.0 + 0.1 * std::max(q.region.size.x, q.region.size.y);
        EXPECT_NEAR(cx, sx / count, margin) << n;
        EXPECT_NEAR(cy, sy / count, margin) << n;
        EXPECT_LE(w, l);
    }
}

TEST(JpxRoi, WidthAndLength)
{
    double w, l;
    // Width is the shorter side whichever way the rectangle stands, so the height of 30 comes back
    // as the length.
    EXPECT_EQ(rectangle(0, 0, 30, 10).width_and_length(w, l), 1);
    EXPECT_EQ(w, 10);
    EXPECT_EQ(l, 30);
    // Half-axes 3 and 8 span 2 * 3 + 1 = 7 and 2 * 8 + 1 = 17 samples.
    EXPECT_EQ(ellipse(P(50, 50), P(3, 8)).width_and_length(w, l), 1);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(l, 17);
    jpx_roi seg; // a zero-width diagonal segment
    seg.set_quadrilateral(P(0, 0), P(10, 10), P(10, 10), P(0, 0));
    // Extents count samples, hence the added 1: a segment without breadth is one sample wide, and
    // its length is the distance between the end points plus one.
    seg.width_and_length(w, l);
    EXPECT_NEAR(w, 1.0, 1e-9);
    EXPECT_NEAR(l, std::sqrt(200.0) + 1, 1e-9);
}

TEST(JpxRoi, NearestBoundaryPoint)
{
    double nx, ny;
    jpx_roi r = rectangle(10, 10, 11, 21); // corners (10,10) (10,30) (20,30) (20,10)
    // Takes x before y, unlike P. The point is 0.4 above the bottom edge and 0.5 left of the right
    // edge, so edge 2 wins; edges are numbered from the top, clockwise.
    EXPECT_EQ(r.nearest_boundary_point(29.5, 19.6, nx, ny, 0.98, 0.01), 2);
    // Five samples from the closest edges, beyond the permitted distance of 0.98, so no edge is
    // reported.
    EXPECT_EQ(r.nearest_boundary_point(25, 15, nx, ny, 0.98, 0.01), -1);
    jpx_roi q;
    q.set_quadrilateral(P(0, 10), P(10, 20), P(20, 10), P(10, 0));
    // Edge 0 lies on x - y = 10 and the point has x - y = 10.2, so its foot is found by moving 0.1
    // along each coordinate, to (15.4, 5.4).
    EXPECT_EQ(q.nearest_boundary_point(15.5, 5.3, nx, ny, 0.98, 0.01), 0);
    EXPECT_NEAR(nx, 15.4, 1e-9);
    EXPECT_NEAR(ny, 5.4, 1e-9);
    // Points on and off an oriented ellipse's outline; the centre itself
    // finds the nearest end of the minor axis.
    jpx_roi e = ellipse(P(100, 100), P(20, 40), P(8, 16));
    orr_coords c;
    double a1, a2, h;
    e.get_ellipse(c, a1, a2, h);
    double n = std::sqrt(1 + h * h);
    for (double phi = 0; phi < 6.28; phi += 0.3) {
        double u = a1 * std::cos(phi), v = a2 * std::sin(phi);
        // Inverse of the projection onto the axes: turns a point given along a1 and a2 back into
        // grid coordinates. The query is then moved about 0.42 off the outline, still within the
        // limit of 0.98.
        double y = c.y + (-u + h * v) / n, x = c.x + (h * u + v) / n;
        ASSERT_EQ(e.nearest_boundary_point(x + 0.3, y - 0.3, nx, ny, 0.98, 0.01), 0) << phi;
        EXPECT_NEAR(nx, x, 0.5);
        EXPECT_NEAR(ny, y, 0.5);
    }
    EXPECT_EQ(e.nearest_boundary_point(c.x, c.y, nx, ny, 1e9, 0.01), 0);
    EXPECT_NEAR(std::hypot(nx - c.x, ny - c.y), std::min(a1, a2), 0.5);
    // The same query as above with the small limit: the outline is now too far from the centre, so
    // the search reports -1.
    EXPECT_EQ(e.nearest_boundary_point(c.x, c.y, nx, ny, 0.98, 0.01), -1);
}

TEST(JpxRoi, FitToRectangleAndAnchors)
{
    // Rows -5 to 4 lose the five negative ones. Columns are cut at 0x7FFFFFFE, which leaves 15 of
    // the 100 and keeps position plus size within an int.
    jpx_roi r = rectangle(-5, 0x7FFFFFF0, 10, 100);
    r.fit_to_rectangle();
    EXPECT_EQ(r.region, orr_dims(P(0, 0x7FFFFFF0), P(5, 0x7FFFFFFE - 0x7FFFFFF0 + 1)));
    EXPECT_TRUE(r.is_valid());

    // Centre row 2 with half-axis 5 would start at row -3.
    jpx_roi e = ellipse(P(2, 50), P(5, 5), P(2, 2));
    e.fit_to_rectangle(); // re-centred inside the grid, skew kept in range
    EXPECT_GE(e.region.pos.y, 0);
    EXPECT_TRUE(e.is_valid());

    jpx_roi q;
    // Vertices are clamped one at a time: (-3, 4) becomes (0, 4) and (2, -1) becomes (2, 0). The
    // box is then recomputed as rows 0 to 7 and columns 0 to 9.
    q.set_quadrilateral(P(-3, 4), P(2, 9), P(7, 4), P(2, -1));
    q.fit_to_rectangle();
    EXPECT_EQ(q.vertices[0], P(0, 4));
    EXPECT_EQ(q.vertices[3], P(2, 0));
    EXPECT_EQ(q.region, orr_dims(P(0, 0), P(8, 10)));

    // Anchor points of an axis-aligned ellipse: ends of its axes, rotated so
    // that the one nearest the reference comes at the index asked for.
    jpx_roi a = ellipse(P(50, 60), P(10, 20));
    a.ellipse_anchor_points();
    EXPECT_EQ(a.vertices[0], P(40, 60));
    EXPECT_EQ(a.vertices[1], P(50, 80));
    EXPECT_EQ(a.vertices[2], P(60, 60));
    EXPECT_EQ(a.vertices[3], P(50, 40));
    // The reference is closest to the right-hand end (50, 80), normally at index 1; asking for
    // index 3 rotates the list by two.
    orr_coords ref(50, 79);
    a.ellipse_anchor_points(&ref, 3);
    EXPECT_EQ(a.vertices[3], P(50, 80));
    // A rectangle yields its corners instead; index 1 is the top right one, row 1 and column 2 + 4
    // - 1 = 5.
    jpx_roi rr = rectangle(1, 2, 3, 4);
    rr.ellipse_anchor_points();
    EXPECT_EQ(rr.vertices[1], P(1, 5));
}

TEST(JpxRoi, DegenerateInputStaysFinite)
{
    const int M = std::numeric_limits<int>::max(), m = std::numeric_limits<int>::min();
    // Centre, half-axes and skew sit at the ends of the int range. For the queries below only
    // completion matters, so their results are not compared.
    jpx_roi e = ellipse(P(M, m), P(M, M), P(M, m));
    EXPECT_FALSE(e.is_valid());
    double w, l, cx, cy, nx, ny;
    e.width_and_length(w, l);
    e.area_and_centroid(cx, cy);
    e.nearest_boundary_point(0, 0, nx, ny, 1, 0);
    e.contains_point(P(0, 0));
    // The two repair steps together must turn even this record into a valid one.
    e.make_consistent();
    e.fit_to_rectangle();
    e.ellipse_anchor_points();
    EXPECT_TRUE(e.is_valid());
    jpx_roi flat = ellipse(P(10, 10), P(4, 4), P(4, 4)); // skew of the full half-size
    // Set again by hand so that the record holds the full skew whatever the setter made of it. An
    // inclination of 4/4 = 1 is the limit where the ellipse flattens to a line, and the axes must
    // still come out finite.
    flat.elliptical_skew = P(4, 4);
    orr_coords c;
    double a1, a2, h;
    flat.get_ellipse(c, a1, a2, h);
    EXPECT_TRUE(std::isfinite(a1) && std::isfinite(a2) && std::isfinite(h));
    jpx_roi q;
    // Spans the whole int range with crossing diagonals, so it is invalid for its negative
    // coordinates as well as its outline.
    q.set_quadrilateral(P(m, m), P(M, M), P(M, m), P(m, M));
    EXPECT_FALSE(q.is_valid());
    q.width_and_length(w, l);
    q.area_and_centroid(cx, cy);
    q.contains_point(P(0, 0));
    q.fit_to_rectangle();
    jpx_roi point;
    // Zero axes and a NaN inclination still give the smallest ellipse, rows and columns 4 to 6.
    point.set_oriented_ellipse(P(5, 5), 0.0, 0.0, std::nan(""));
    EXPECT_EQ(point.region, orr_dims(P(4, 4), P(3, 3)));
}

// ---------------------------------------------------------------------------
// The ROI description box body.

TEST(RoidBox, EncodesEntriesByteForByte)
{
    jpx_roi regions[3];
    // Four distinct values show the field order: the record holds y, x, height, width, while the
    // entry stores x, y, width, height.
    regions[0] = rectangle(0x10, 0x20, 0x30, 0x40);
    regions[0].is_encoded = 1;
    regions[0].coding_priority = 7;
    // The first entry holds the centre and the half-axes, not a corner and size. The second, of
    // type 3, holds the point at centre plus skew in x and minus skew in y: 200 + 10 = 210 (d2)
    // and 100 - 5 = 95 (5f).
    regions[1] = ellipse(P(100, 200), P(10, 20), P(5, 10)); // oriented: two entries
    // The outer entry gives the extreme coordinates and the inner one the middle two: sorted y is
    // 0, 3, 4, 10, so the box spans 0 to 10 and the inner rectangle 3 to 4. Sorted x is 0, 5, 6,
    // 10 in the same way.
    regions[2].set_quadrilateral(P(0, 5), P(4, 10), P(10, 6), P(3, 0));
    std::vector<std::uint8_t> body = ord_write_roid_body(regions, 3);
    // Quadrilateral: V1..V3 by y are V3 (y 3), V1 (4), V2 (10), so V2 ends at
    // position 3 (s = 2); x ranks V3 0, V0 1, V2 2, V1 3; the first two after
    // the sort are V3 and V1, so r0 1, r1 0, r2 3, f 3 and g = (2 - 3) + 2 =
    // 1 -> type 2 * (4 * (2 * 7 + 1 - 2) + 2) = 108; inner rectangle y 3,
    // height 2, x 5, width 2.
    std::string expected = std::string("05") +
                           "010007" "00000020" "00000010" "00000040" "00000030" +
                           "000100" "000000c8" "00000064" "00000014" "0000000a" +
                           "000300" "000000d2" "0000005f" "00000001" "00000001" +
                           "000000" "00000000" "00000000" "0000000b" "0000000b" +
                           "006c00" "00000005" "00000003" "00000002" "00000002";
    EXPECT_EQ(entryHex(body), expected);

    std::vector<jpx_roi> back;
    ASSERT_TRUE(ord_read_roid_body(body.data(), body.size(), back));
    ASSERT_EQ(back.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(back[i].equals(regions[i])) << i;
}

TEST(RoidBox, DocumentedEllipseRecord)
{
    // One entry: flag 0, type 1, priority 0, then x 100, y 200, width 10, height 20 as big-endian
    // 32-bit values. Without a refinement entry the first axis is the vertical one, so a1 is 20
    // and a2 is 10.
    std::vector<std::uint8_t> body = {1, 0, 1, 0, 0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 0, 10, 0, 0, 0, 20};
    std::vector<jpx_roi> regions;
    ASSERT_TRUE(ord_read_roid_body(body.data(), body.size(), regions));
    ASSERT_EQ(regions.size(), 1u);
    orr_coords c;
    double a1, a2, h;
    ASSERT_TRUE(regions[0].get_ellipse(c, a1, a2, h));
    EXPECT_EQ(c, P(200, 100));
    EXPECT_EQ(a1, 20);
    EXPECT_EQ(a2, 10);
}

TEST(RoidBox, RandomRegionsRoundTrip)
{
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> coord(0, 1000), half(1, 200), pick(0, 2);
    std::uniform_real_distribution<double> incl(-0.9, 0.9);
    std::vector<jpx_roi> regions;
    // Loops on accepted regions rather than on draws, since many random quadrilaterals are invalid
    // and are thrown away.
    while (regions.size() < 480) {
        jpx_roi r;
        int kind = pick(rng);
        if (kind == 0) {
            r = rectangle(coord(rng), coord(rng), half(rng), half(rng));
        } else if (kind == 1) {
            int hy = half(rng), hx = half(rng);
            // About half the ellipses get no inclination, so both the one-entry and the two-entry
            // form occur.
            double t = (coord(rng) % 2) ? incl(rng) : 0.0;
            // The offset of 200 equals the largest half-axis, so the box cannot start below zero.
            r = ellipse(P(coord(rng) + 200, coord(rng) + 200), P(hy, hx),
                        P((int)std::lround(hy * t), (int)std::lround(hx * t)));
        } else {
            r.set_quadrilateral(P(coord(rng), coord(rng)), P(coord(rng), coord(rng)), P(coord(rng), coord(rng)),
                                P(coord(rng), coord(rng)));
        }
        r.is_encoded = coord(rng) & 1;
        // The cast keeps the low eight bits, so priorities cover the whole byte.
        r.coding_priority = static_cast<std::uint8_t>(coord(rng));
        if (r.is_valid())
            regions.push_back(r);
    }
    // A region takes at most two entries, so 40 of them need no more than 80 and stay clear of the
    // limit of 254.
    for (std::size_t start = 0; start < regions.size(); start += 40) {
        std::vector<std::uint8_t> body = ord_write_roid_body(regions.data() + start, 40);
        std::vector<jpx_roi> back;
        ASSERT_TRUE(ord_read_roid_body(body.data(), body.size(), back));
        ASSERT_EQ(back.size(), 40u);
        for (int i = 0; i < 40; i++)
            EXPECT_TRUE(back[i].equals(regions[start + i])) << start + i;
    }
}

TEST(RoidBox, EntryLimit)
{
    std::vector<jpx_roi> regions(200, rectangle(0, 0, 4, 4));
    jpx_roi q;
    q.set_quadrilateral(P(0, 5), P(4, 10), P(10, 6), P(3, 0));
    // 200 rectangles and 30 quadrilaterals of two entries each need 260. After the rectangles 54
    // entries remain, room for exactly 27 quadrilaterals, which gives the 227 regions read back
    // below.
    regions.insert(regions.end(), 30, q);
    RecordingSink sink;
    ScopedSinks sinks(&sink, &sink);
    std::vector<std::uint8_t> body = ord_write_roid_body(regions.data(), static_cast<int>(regions.size()));
    EXPECT_EQ(body[0], 254);
    // One count byte, then 19 bytes per entry: three single bytes and four 32-bit fields.
    EXPECT_EQ(body.size(), 1u + 254 * 19);
    EXPECT_NE(sink.text().find("Cannot write all component regions"), std::string::npos);
    std::vector<jpx_roi> back;
    ASSERT_TRUE(ord_read_roid_body(body.data(), body.size(), back));
    EXPECT_EQ(back.size(), 227u);
}

TEST(RoidBox, MalformedBodiesWarnAndFail)
{
    // Writes one raw entry without checks, so that values the encoder would not produce can be fed
    // to the reader. The third byte, the priority, stays 0.
    auto entry = [](int r, int type, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
        std::vector<std::uint8_t> e = {(std::uint8_t)r, (std::uint8_t)type, 0};
        for (std::uint32_t v : {x, y, w, h})
            for (int s = 24; s >= 0; s -= 8)
                e.push_back((std::uint8_t)(v >> s));
        return e;
    };
    // Puts the true number of entries in front, so the malformed cases fail for their content and
    // not for a wrong count.
    auto body = [](std::initializer_list<std::vector<std::uint8_t>> entries) {
        std::vector<std::uint8_t> b = {(std::uint8_t)entries.size()};
        for (const auto& e : entries)
            b.insert(b.end(), e.begin(), e.end());
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* warning; // start of the expected text, or null when accepted
        std::size_t regions;
    };
    std::vector<std::uint8_t> shortBody = body({entry(0, 0, 1, 1, 1, 1)});
    // The count still promises one full entry, but its last byte is gone.
    shortBody.pop_back();
    // Refinements depend on the entry before them: type 3 needs an ellipse and a point strictly
    // inside its box (55 is 50 + 5, the full half-axis), type 2 a rectangle that encloses it
    // (columns 5 to 13 leave 0 to 8). A failure also discards regions already read, while an
    // unknown type is skipped without a warning.
    Case cases[] = {
        {"empty", {}, "Malformed ROI Descriptions", 0},
        {"short record", shortBody, "Malformed ROI Descriptions", 0},
        {"R of 2", body({entry(2, 0, 1, 1, 1, 1)}), "Malformed ROI Descriptions", 0},
        {"32-bit size", body({entry(0, 0, 1, 1, 0x80000000u, 1)}), "Malformed ROI Descriptions", 0},
        {"refinement first", body({entry(0, 3, 1, 1, 1, 1)}), "Malformed oriented elliptical", 0},
        {"refinement of rectangle", body({entry(0, 0, 0, 0, 9, 9), entry(0, 3, 1, 1, 1, 1)}),
         "Malformed oriented elliptical", 0},
        {"refinement on the box edge", body({entry(0, 1, 50, 50, 5, 5), entry(0, 3, 55, 50, 1, 1)}),
         "Malformed oriented elliptical", 0},
        {"quadrilateral outside", body({entry(0, 0, 0, 0, 9, 9), entry(0, 2, 5, 5, 9, 9)}),
         "Malformed quadrilateral", 0},
        {"quadrilateral of ellipse", body({entry(0, 1, 50, 50, 5, 5), entry(0, 2, 50, 50, 1, 1)}),
         "Malformed quadrilateral", 0},
        {"unknown type dropped", body({entry(0, 5, 1, 1, 1, 1), entry(0, 0, 1, 1, 1, 1)}), nullptr, 1},
        {"no regions", {0}, nullptr, 0},
    };
    for (const Case& c : cases) {
        // A fresh sink for each case keeps one case's warning from satisfying the next.
        RecordingSink sink;
        ScopedSinks sinks(&sink, &sink);
        std::vector<jpx_roi> out;
        bool ok = ord_read_roid_body(c.bytes.data(), c.bytes.size(), out);
        EXPECT_EQ(ok, c.warning == nullptr) << c.name;
        EXPECT_EQ(out.size(), c.regions) << c.name;
        if (c.warning != nullptr)
            EXPECT_NE(sink.text().find(c.warning), std::string::npos) << c.name << ": " << sink.text();
        else
            EXPECT_TRUE(sink.events.empty()) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Rectangle helpers.

TEST(OrrDims, Helpers)
{
    orr_dims d;
    EXPECT_TRUE(d.is_empty());
    // An empty rectangle takes over the point as a single sample instead of stretching from the
    // origin.
    d.augment(P(5, 6));
    EXPECT_EQ(d, orr_dims(P(5, 6), P(1, 1)));
    d.augment(P(2, 10));
    EXPECT_EQ(d, orr_dims(P(2, 6), P(4, 5)));
    d.unite(orr_dims(P(0, 0), P(0, 50))); // empty: ignored
    EXPECT_EQ(d, orr_dims(P(2, 6), P(4, 5)));
    // Rows -1 to 0 and columns 8 to 17 join rows 2 to 5 and columns 6 to 10, giving rows -1 to 5
    // and columns 6 to 17.
    d.unite(orr_dims(P(-1, 8), P(2, 10)));
    EXPECT_EQ(d, orr_dims(P(-1, 6), P(7, 12)));
    // A side that would take the span past 31 bits stays.
    orr_dims far(P(0, 0), P(1, 1));
    // Reaching this column would need a width of 2^31 + 1, so the left side stays at 0. The next
    // call reaches 0x7FFFFFFE on the right, and that width just fits.
    far.unite(orr_dims(P(0, std::numeric_limits<int>::min()), P(1, 1)));
    far.unite(orr_dims(P(0, 0x7FFFFFFE), P(1, 1)));
    EXPECT_EQ(far, orr_dims(P(0, 0), P(1, 0x7FFFFFFF)));
    // Six rows from row 0 end at row 5, the last one of d; the seventh in the next check falls
    // outside.
    EXPECT_TRUE(d.contains(orr_dims(P(0, 6), P(6, 12))));
    EXPECT_FALSE(d.contains(orr_dims(P(0, 6), P(7, 12))));
    orr_coords p(100, -100);
    // Returns whether the point had to move, so a second call on the clipped point gives false.
    EXPECT_TRUE(d.clip_point(p));
    EXPECT_EQ(p, P(5, 6));
    EXPECT_FALSE(d.clip_point(p));
    EXPECT_TRUE(P(1, 2) != P(2, 1));
}
