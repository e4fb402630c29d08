/*
 * Builds, checks, repairs and measures one region of interest, held as a bounding rectangle plus
 * either an ellipse skew or four polygon vertices. The setters write the shape data, mode bits and
 * region together; the queries give an ellipse precedence, then a quadrilateral, and otherwise
 * treat region as a plain rectangle. Ellipse code rests on inclination(), which turns the integer
 * skew and the half sizes of region into one tilt t, so region must be current before it runs.
 * Quadrilateral code rests on exact 128-bit edge tests and on cutting the shape into horizontal
 * bands. Positions are inclusive integers, and orr_coords takes y before x.
 */
#include "orr/jp2/jpx_meta/jpx_roi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "orr/jp2/ord_jp2_report.h"

namespace {

constexpr std::int64_t MAX_COORD = 0x7FFFFFFE; // largest position a fitted region uses
constexpr double PI = 3.14159265358979323846;

using wide = __int128; // products of 33-bit coordinate differences need 66 bits

// The range tests come before the cast, so 2147483647 + 1 computed in 64 bits comes back as
// 2147483647 and does not wrap to a negative coordinate.
std::int32_t sat32(std::int64_t v)
{
    if (v > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (v < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Inclusive last column: pos.x 10 with size.x 5 gives 14. The sum is 64-bit, so a record with a
// huge position and size can be measured before it has been validated; code that stores the result
// saturates or clamps it first.
std::int64_t right_of(const orr_dims& d) { return static_cast<std::int64_t>(d.pos.x) + d.size.x - 1; }
std::int64_t bottom_of(const orr_dims& d) { return static_cast<std::int64_t>(d.pos.y) + d.size.y - 1; }

// The bounding rectangle of four points, sizes saturated at 31 bits.
orr_dims bounding_box(const orr_coords v[4])
{
    // Kept in 64 bits because the span reaches 2^32 when corners sit at opposite ends of the
    // 32-bit range. The + 1 below counts both end positions: columns 3 to 7 give size 5.
    std::int64_t y0 = v[0].y, y1 = v[0].y, x0 = v[0].x, x1 = v[0].x;
    for (int i = 1; i < 4; i++) {
        y0 = std::min<std::int64_t>(y0, v[i].y);
        y1 = std::max<std::int64_t>(y1, v[i].y);
        x0 = std::min<std::int64_t>(x0, v[i].x);
        x1 = std::max<std::int64_t>(x1, v[i].x);
    }
    return orr_dims(orr_coords(static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x0)),
                    orr_coords(sat32(y1 - y0 + 1), sat32(x1 - x0 + 1)));
}

// The pieces of the polygon v[0..3] that cross the horizontal band between
// consecutive vertex rows: for the band [y0, y1], the edges that span it,
// ordered from left to right. A convex quadrilateral has two; a dart has four
// in the band beside its notch, and pairs of them bound the inside.
struct band_edge {
    orr_coords a, b; // a.y <= b.y
};

// x of the edge at row y (a.y <= y <= b.y, a.y < b.y), as a double.
double edge_x_at(const band_edge& e, double y)
{
    // The divisor is nonzero for edges from band_edges, which drops horizontal ones.
    return e.a.x + (static_cast<double>(e.b.x) - e.a.x) * (y - e.a.y) / (static_cast<double>(e.b.y) - e.a.y);
}

// Collects the edges that strictly cross row y_mid, each turned so that a is its upper end, and
// sorts them by x at that row. y_mid must not be a vertex row, since the strict comparisons would
// leave out the edges ending there; callers pass the middle of a band or a quarter step off an
// integer row.
int band_edges(const orr_coords v[4], double y_mid, band_edge out[4])
{
    int n = 0;
    for (int i = 0; i < 4; i++) {
        orr_coords p = v[i], q = v[(i + 1) & 3];
        if (p.y == q.y)
            continue;
        if (p.y > q.y)
            std::swap(p, q);
        if (p.y < y_mid && y_mid < q.y)
            out[n++] = band_edge{p, q};
    }
    std::sort(out, out + n, [y_mid](const band_edge& l, const band_edge& r) { return edge_x_at(l, y_mid) < edge_x_at(r, y_mid); });
    return n;
}

// Exact test of whether point p lies on the closed segment a-b.
bool on_segment(orr_coords a, orr_coords b, orr_coords p)
{
    // A zero cross product puts p on the infinite line through a and b; the box test below then
    // limits it to the segment. When a equals b the product is zero for every p, and the box test
    // accepts that single point.
    wide cross = static_cast<wide>(static_cast<std::int64_t>(b.x) - a.x) * (static_cast<std::int64_t>(p.y) - a.y) -
                 static_cast<wide>(static_cast<std::int64_t>(b.y) - a.y) * (static_cast<std::int64_t>(p.x) - a.x);
    if (cross != 0)
        return false;
    return p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
           p.y <= std::max(a.y, b.y);
}

// Exact comparison of p.x with the x of edge e at row p.y: negative when p is
// left of the edge, 0 on it, positive right of it.
int side_of_edge(const band_edge& e, orr_coords p)
{
    // x_e(y) = a.x + (b.x - a.x)(y - a.y)/(b.y - a.y); compare (p.x - a.x)(b.y - a.y)
    // with (b.x - a.x)(p.y - a.y), b.y - a.y being positive.
    wide lhs = static_cast<wide>(static_cast<std::int64_t>(p.x) - e.a.x) * (static_cast<std::int64_t>(e.b.y) - e.a.y);
    wide rhs = static_cast<wide>(static_cast<std::int64_t>(e.b.x) - e.a.x) * (static_cast<std::int64_t>(p.y) - e.a.y);
    return lhs < rhs ? -1 : (lhs > rhs ? 1 : 0);
}

} // namespace

// Rounds to the nearest integer with halves going up: 2.5 gives 3 and -2.5 gives -2. NaN becomes 0
// and infinities saturate.
std::int32_t ord_round_coord(double v)
{
    if (std::isnan(v))
        return 0;
    double r = std::floor(v + 0.5);
    // Converting an out-of-range double to an integer is undefined in C++, so both limits are
    // handled before the cast.
    if (r >= 2147483647.0)
        return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

orr_coords ord_coords_add(orr_coords a, orr_coords b)
{
    return orr_coords(sat32(static_cast<std::int64_t>(a.y) + b.y), sat32(static_cast<std::int64_t>(a.x) + b.x));
}

orr_coords ord_coords_sub(orr_coords a, orr_coords b)
{
    return orr_coords(sat32(static_cast<std::int64_t>(a.y) - b.y), sat32(static_cast<std::int64_t>(a.x) - b.x));
}

// Exact for odd sizes, as ellipses use: position 10 with size 5 gives 12. For an even size it is
// the later of the two middle positions.
orr_coords ord_region_centre(const orr_dims& region)
{
    return orr_coords(sat32(static_cast<std::int64_t>(region.pos.y) + (region.size.y >> 1)),
                      sat32(static_cast<std::int64_t>(region.pos.x) + (region.size.x >> 1)));
}

// Compares just the shape data that is in force. An ellipse may carry leftover vertices, for
// instance from ellipse_anchor_points, and they must not make two equal ellipses differ.
bool jpx_roi::equals(const jpx_roi& o) const
{
    if (is_elliptical != o.is_elliptical || flags != o.flags || is_encoded != o.is_encoded ||
        coding_priority != o.coding_priority || region != o.region)
        return false;
    if (is_elliptical)
        return elliptical_skew == o.elliptical_skew;
    if (is_quadrilateral())
        return std::equal(vertices, vertices + 4, o.vertices);
    return true;
}

// Stores the ellipse as a region of size 2 * half + 1 around the centre, then makes the skew agree
// with it. Extent y 10, x 20 at centre 100, 100 gives size 21 by 41 at position y 90, x 80. Half
// sizes below 1 are raised to 1.
void jpx_roi::set_ellipse(orr_coords centre, orr_coords extent, orr_coords skew, bool encoded, std::uint8_t priority)
{
    is_elliptical = 1;
    is_encoded = encoded ? 1 : 0;
    coding_priority = priority;
    flags &= static_cast<std::uint8_t>(~JPX_QUADRILATERAL_ROI);
    elliptical_skew = skew;
    std::int64_t hy = std::max<std::int32_t>(extent.y, 1);
    std::int64_t hx = std::max<std::int32_t>(extent.x, 1);
    // Sizes and positions saturate: half-axes near 2^31 give an invalid record,
    // never an overflow.
    region.size = orr_coords(sat32(2 * hy + 1), sat32(2 * hx + 1));
    region.pos = orr_coords(sat32(centre.y - hy), sat32(centre.x - hx));
    double t;
    orr_coords half;
    // inclination reads region and elliptical_skew, so both are set above. When no single tilt
    // explains both skew components, they are replaced by the rounded products of the half sizes
    // and the best tilt it found.
    if (!inclination(t, half)) {
        elliptical_skew.y = ord_round_coord(half.y * t);
        elliptical_skew.x = ord_round_coord(half.x * t);
    }
    // Keeps the skew strictly inside the half size, as is_valid demands. A half size of 1 leaves 0
    // as the only possible value.
    elliptical_skew.y = static_cast<std::int32_t>(clamp64(elliptical_skew.y, 1 - static_cast<std::int64_t>(half.y), half.y - 1));
    elliptical_skew.x = static_cast<std::int32_t>(clamp64(elliptical_skew.x, 1 - static_cast<std::int64_t>(half.x), half.x - 1));
}

// Finds the tilt t for which skew is about half * t in both directions, with t and half filled in
// whatever the result. Returns true only if the stored skew was in range and one t explains both
// components within rounding. half is at least 1, so callers can divide by it.
bool jpx_roi::inclination(double& t, orr_coords& half) const
{
    half.y = std::max<std::int32_t>(region.size.y >> 1, 1);
    half.x = std::max<std::int32_t>(region.size.x >> 1, 1);
    std::int64_t hy = half.y, hx = half.x;
    std::int64_t sy = elliptical_skew.y, sx = elliptical_skew.x;
    bool clamped = false;
    if (sy > hy || sy < -hy) {
        sy = (sy > 0) ? hy - 1 : 1 - hy;
        clamped = true;
    }
    if (sx > hx || sx < -hx) {
        sx = (sx > 0) ? hx - 1 : 1 - hx;
        clamped = true;
    }
    // Each skew component was rounded, so it allows t a range of half a unit either way, and the
    // two ranges must meet. With half sizes y 10, x 20 and skew y 5, x 10 they are 0.45 to 0.55
    // and 0.475 to 0.525, giving t = 0.5. The 0.0001 absorbs floating-point error.
    double lo = std::max((sy - 0.5) / hy, (sx - 0.5) / hx);
    double hi = std::min((sy + 0.5) / hy, (sx + 0.5) / hx);
    if (hi + 0.0001 >= lo && sy < hy && sy > -hy && sx < hx && sx > -hx) {
        t = 0.5 * (lo + hi);
        return !clamped;
    }
    // The ranges do not meet, so the tilt is the geometric mean of the two ratios, or 0 if their
    // signs disagree. Half sizes y 10, x 20 with skew y 5, x 2 give ratios 0.5 and 0.1 and t of
    // about 0.224, which set_ellipse turns into skew y 2, x 4.
    double ry = static_cast<double>(sy) / hy, rx = static_cast<double>(sx) / hx;
    t = (ry * rx > 0.0) ? std::sqrt(rx * ry) : 0.0;
    // The limit lies slightly above 1, so t can reach 1 here; callers that take the root of 1 - t
    // * t guard against a negative value.
    double limit = std::min((hx + 0.4) / hx, (hy + 0.4) / hy);
    t = std::min(t, limit);
    if (sx + sy < 0)
        t = -t;
    return false;
}

// Converts the bounding box and tilt into principal half-axes. axis1 is the axis within 45 degrees
// of vertical, axis2 is perpendicular to it, and tan_theta is axis1's lean, positive when its
// upper end leans right. Half sizes y 10, x 20 with t = 0.5 give axes of about 8.35 and 20.74 and
// tan_theta of about -0.303.
bool jpx_roi::get_ellipse(orr_coords& centre, double& axis1, double& axis2, double& tan_theta) const
{
    if (!is_elliptical)
        return false;
    centre = orr_coords(sat32(static_cast<std::int64_t>(region.pos.y) + (region.size.y >> 1)),
                        sat32(static_cast<std::int64_t>(region.pos.x) + (region.size.x >> 1)));
    double t;
    orr_coords half;
    inclination(t, half);
    double hy = half.y, hx = half.x;
    // An upright ellipse is handled here because the formula for h below divides by t.
    if (elliptical_skew == orr_coords() || t * t <= 0.0) {
        axis1 = hy;
        axis2 = hx;
        tan_theta = 0.0;
        return true;
    }
    // A skew of the full half-size flattens the ellipse into a line; keep just
    // short of it so the axes stay finite.
    const double t_max = 1.0 - 1e-9;
    t = std::clamp(t, -t_max, t_max);
    // g is the squared ratio of axis2 to axis1. f is the mean of g and 1 / g, known from the box
    // and t, so g is the larger root of a quadratic. The max guards the root when rounding puts f
    // just under 1, as for a near-circle.
    double d = hx / hy, e = d * d;
    double f = (2.0 * t * t * e + e * e + 1.0) / (2.0 * e * (1.0 - t * t));
    double g = std::sqrt(std::max(0.0, f * f - 1.0)) + f;
    double h = (e - g) / ((g + 1.0) * d * t);
    // A slope beyond 1 means axis1 was matched to the flatter of the two axes. Taking the other
    // root, 1 / g, swaps the axes and brings h back to at most 1 in size.
    if (h < -1.0 || h > 1.0) {
        g = 1.0 / g;
        h = (e - g) / ((g + 1.0) * d * t);
    }
    double l = std::sqrt(g);
    axis1 = hy * std::sqrt((h * h + 1.0) / ((h * l) * (h * l) + 1.0));
    axis2 = hx * std::sqrt((h * h + 1.0) / ((h / l) * (h / l) + 1.0));
    tan_theta = h;
    return true;
}

// Checks the rules the other methods count on. The last position may be at most 0x7FFFFFFE, which
// is why MAX_COORD has that value. An ellipse needs odd sizes of at least 3 and a skew strictly
// inside the half sizes that matches a single tilt; a quadrilateral needs clockwise vertices, with
// y growing downward, and no crossing edges.
bool jpx_roi::is_valid() const
{
    const std::int64_t limit = 0x7FFFFFFF;
    if (region.pos.x < 0 || region.pos.y < 0 || region.size.x <= 0 || region.size.y <= 0 ||
        static_cast<std::int64_t>(region.pos.x) + region.size.x > limit ||
        static_cast<std::int64_t>(region.pos.y) + region.size.y > limit)
        return false;
    if (is_elliptical) {
        if (region.size.x <= 1 || region.size.y <= 1 || !(region.size.x & 1) || !(region.size.y & 1))
            return false;
        std::int32_t hy = region.size.y >> 1, hx = region.size.x >> 1;
        if (elliptical_skew.y >= hy || elliptical_skew.y <= -hy || elliptical_skew.x >= hx || elliptical_skew.x <= -hx)
            return false;
        if (elliptical_skew == orr_coords())
            return true;
        double t;
        orr_coords half;
        return inclination(t, half);
    }
    if (!is_quadrilateral())
        return true;
    for (const orr_coords& v : vertices)
        if (v.x < 0 || v.y < 0 || v.x >= limit || v.y >= limit)
            return false;
    const orr_coords* v = vertices;
    // Cross product of the diagonals, twice the signed area, and not negative for clockwise order.
    // The vertex range test above keeps each difference under 2^31, so the result fits in 64 bits.
    // Zero, a collapsed shape, is accepted.
    std::int64_t orient = (static_cast<std::int64_t>(v[2].x) - v[0].x) * (static_cast<std::int64_t>(v[3].y) - v[1].y) -
                          (static_cast<std::int64_t>(v[2].y) - v[0].y) * (static_cast<std::int64_t>(v[3].x) - v[1].x);
    if (orient < 0)
        return false;
    // Neighbouring edges share a vertex, so only the two pairs of opposite edges need testing.
    return !edge_crosses(0, v[2], v[3]) && !edge_crosses(3, v[1], v[2]);
}

// Tells whether the given edge and segment a-b cross at a point interior to both. Touching at an
// end does not count.
bool jpx_roi::edge_crosses(int edge, orr_coords a, orr_coords b) const
{
    orr_coords p = vertices[edge & 3], q = vertices[(edge + 1) & 3];
    wide pqy = static_cast<std::int64_t>(p.y) - q.y, pqx = static_cast<std::int64_t>(p.x) - q.x;
    wide bax = static_cast<std::int64_t>(b.x) - a.x, bay = static_cast<std::int64_t>(b.y) - a.y;
    wide pay = static_cast<std::int64_t>(p.y) - a.y, pax = static_cast<std::int64_t>(p.x) - a.x;
    // n2 / d is the crossing's position along the edge and n1 / d its position along a-b, both
    // running from 0 to 1. They are compared as integers to stay exact.
    wide d = pqy * bax - pqx * bay;
    wide n1 = pqy * pax - pqx * pay;
    wide n2 = bax * pay - bay * pax;
    // Making d positive lets one set of comparisons serve both signs. Parallel lines have d = 0,
    // and then no value can be above 0 and below d.
    if (d < 0) {
        d = -d;
        n1 = -n1;
        n2 = -n2;
    }
    return n2 > 0 && n2 < d && n1 > 0 && n1 < d;
}

// Stores the vertices rotated so that the first one in the top row leads, keeping their cyclic
// order, and derives region from them. Neither direction nor crossings are checked here; is_valid
// does that.
void jpx_roi::set_quadrilateral(orr_coords v0, orr_coords v1, orr_coords v2, orr_coords v3, bool encoded,
                                std::uint8_t priority)
{
    orr_coords v[4] = {v0, v1, v2, v3};
    flags |= JPX_QUADRILATERAL_ROI;
    is_elliptical = 0;
    elliptical_skew = orr_coords();
    is_encoded = encoded ? 1 : 0;
    coding_priority = priority;
    int first = 0;
    for (int i = 1; i < 4; i++)
        if (v[i].y < v[first].y)
            first = i;
    for (int i = 0; i < 4; i++)
        vertices[i] = v[(first + i) & 3];
    region = bounding_box(vertices);
    // If the rotated vertices are exactly the box corners, clockwise from top-left, the flag is
    // dropped and the shape is handled as a plain rectangle.
    std::int32_t top = region.pos.y, left = region.pos.x;
    std::int32_t bottom = sat32(bottom_of(region)), right = sat32(right_of(region));
    if (vertices[0] == orr_coords(top, left) && vertices[1] == orr_coords(top, right) &&
        vertices[2] == orr_coords(bottom, right) && vertices[3] == orr_coords(bottom, left))
        flags &= static_cast<std::uint8_t>(~JPX_QUADRILATERAL_ROI);
}

// Rebuilds a quadrilateral from two nested boxes: region supplies the outer rows and columns,
// inner the inner ones. a, b and c choose which vertex takes which column, and o the order round
// the outline. On failure the object is left as it was; an o outside 1 to 3 fails without a
// warning.
bool jpx_roi::refine_to_quadrilateral(const orr_dims& inner, int a, int b, int c, int o)
{
    if (o < 1 || o > 3)
        return false;
    const jpx_roi saved = *this;
    std::int32_t xs[4] = {region.pos.x, inner.pos.x, sat32(right_of(inner)), sat32(right_of(region))};
    // Wraps the index into 0 to 3 even when it is negative, as the formulas below can make it.
    auto pick = [&xs](int i) { return xs[((i % 4) + 4) % 4]; };
    // For b from 0 to 2 and c from 0 to 1 the four vertices use four different columns. With a, b
    // and c all 0, the vertices on the top, inner top, inner bottom and bottom rows take columns
    // 0, 1, 2 and 3 of xs.
    int bm = b % 4;
    // Vertex 0 is on the top row; the other three lie on the inner top, inner
    // bottom and outer bottom rows, their columns chosen by a, b and c; `o`
    // says which of them follows vertex 0.
    orr_coords upper(inner.pos.y, pick(a + b + 1));
    orr_coords lower(sat32(bottom_of(inner)), pick(a + b + c - 1 - ((c + bm < 2) ? 1 : 0)));
    orr_coords bottom(sat32(bottom_of(region)), pick(a + b + ((c < bm) ? 1 : 0) - c - 1));
    vertices[0] = orr_coords(region.pos.y, pick(a));
    if (o == 1) {
        vertices[1] = upper;
        vertices[2] = lower;
        vertices[3] = bottom;
    } else if (o == 2) {
        vertices[1] = lower;
        vertices[2] = bottom;
        vertices[3] = upper;
    } else {
        vertices[1] = bottom;
        vertices[2] = upper;
        vertices[3] = lower;
    }
    flags |= JPX_QUADRILATERAL_ROI;
    if (is_valid())
        return true;
    // Swapping vertices 1 and 3 reverses the direction of travel, which rescues an anticlockwise
    // outline. One that crosses itself still does so and fails again.
    std::swap(vertices[1], vertices[3]);
    if (is_valid())
        return true;
    *this = saved;
    ord_jp2_warning("Illegal quadrilateral vertices encountered while reading an ROI Description (`roid') box from a "
                    "JPX source.  Quadrilateral edges cross through each other!");
    return false;
}

// Yields the corners of a plain rectangle as well, clockwise from top-left. For an ellipse it
// returns false and leaves the outputs untouched.
bool jpx_roi::get_quadrilateral(orr_coords& v0, orr_coords& v1, orr_coords& v2, orr_coords& v3) const
{
    if (is_elliptical)
        return false;
    if (is_quadrilateral()) {
        v0 = vertices[0];
        v1 = vertices[1];
        v2 = vertices[2];
        v3 = vertices[3];
        return true;
    }
    std::int32_t right = sat32(right_of(region)), bottom = sat32(bottom_of(region));
    v0 = region.pos;
    v1 = orr_coords(region.pos.y, right);
    v2 = orr_coords(bottom, right);
    v3 = orr_coords(bottom, region.pos.x);
    return true;
}

// Repairs a record edited field by field. Sizes are raised to at least 1, even ellipse sizes grow
// by one so that a centre position exists, and a skew that no longer fits the half sizes is
// recomputed from the tilt.
void jpx_roi::make_consistent()
{
    if (region.size.x < 1)
        region.size.x = 1;
    if (region.size.y < 1)
        region.size.y = 1;
    if (is_elliptical) {
        region.size.x |= 1;
        region.size.y |= 1;
        if (elliptical_skew != orr_coords()) {
            double t;
            orr_coords half;
            bool exact = inclination(t, half);
            bool inside = elliptical_skew.y < half.y && elliptical_skew.y > -half.y && elliptical_skew.x < half.x &&
                          elliptical_skew.x > -half.x;
            if (!exact || !inside)
                elliptical_skew = orr_coords(ord_round_coord(half.y * t), ord_round_coord(half.x * t));
        }
    } else if (is_quadrilateral()) {
        // Going through the setter again restores the top-first order, the bounding box and the
        // rectangle shortcut. Vertices are passed by value, so overwriting the array is harmless.
        set_quadrilateral(vertices[0], vertices[1], vertices[2], vertices[3], is_encoded != 0, coding_priority);
    }
}

// Sizes count positions, hence the + 1 on distances. The result is 1 for an ellipse whose axis2 is
// longer and 0 otherwise; for the other shapes it is the index of the edge that length runs along,
// with edge 0 the top of a plain rectangle.
int jpx_roi::width_and_length(double& width, double& length) const
{
    if (is_elliptical) {
        orr_coords centre;
        double a1, a2, h;
        get_ellipse(centre, a1, a2, h);
        double w1 = 2.0 * a1 + 1.0, w2 = 2.0 * a2 + 1.0;
        width = std::min(w1, w2);
        length = std::max(w1, w2);
        return (a2 > a1) ? 1 : 0;
    }
    if (!is_quadrilateral()) {
        width = std::min(region.size.x, region.size.y);
        length = std::max(region.size.x, region.size.y);
        return (region.size.x < region.size.y) ? 1 : 0;
    }
    int best = 0;
    double best_w = -1.0, best_l = 0.0;
    // Lays a strip along each edge in turn, wide enough to hold the four vertices, and keeps the
    // narrowest. Zero-length edges have no direction and are skipped.
    for (int i = 0; i < 4; i++) {
        orr_coords p = vertices[i], q = vertices[(i + 1) & 3];
        double ey = static_cast<double>(q.y) - p.y, ex = static_cast<double>(q.x) - p.x;
        double len = std::sqrt(ey * ey + ex * ex);
        if (len <= 0.0)
            continue;
        double dmin = 0.0, dmax = 0.0, pmin = 0.0, pmax = 0.0;
        for (int j = 0; j < 4; j++) {
            double vy = static_cast<double>(vertices[j].y) - p.y, vx = static_cast<double>(vertices[j].x) - p.x;
            double proj = (vy * ey + vx * ex) / len;
            pmin = std::min(pmin, proj);
            pmax = std::max(pmax, proj);
            if (j == i || j == ((i + 1) & 3))
                continue;
            double dist = (ex * vy - ey * vx) / len;
            dmin = std::min(dmin, dist);
            dmax = std::max(dmax, dist);
        }
        double w = dmax - dmin;
        if (best_w < 0.0 || w < best_w) {
            best_w = w;
            best_l = pmax - pmin;
            best = i;
        }
    }
    if (best_w < 0.0) { // all four vertices coincide
        best_w = 0.0;
        best_l = 0.0;
    }
    width = best_w + 1.0;
    length = best_l + 1.0;
    return best;
}

// Starts from the box centre and box area, which serve as the answer for a plain rectangle and as
// the fallback for a flat quadrilateral; an ellipse keeps the same centroid.
double jpx_roi::area_and_centroid(double& centroid_x, double& centroid_y) const
{
    centroid_x = region.pos.x + (static_cast<double>(region.size.x) - 1.0) / 2.0;
    centroid_y = region.pos.y + (static_cast<double>(region.size.y) - 1.0) / 2.0;
    double rect_area = static_cast<double>(region.size.x) * region.size.y;
    if (is_elliptical) {
        double t;
        orr_coords half;
        inclination(t, half);
        return PI * (half.x + 0.5) * (half.y + 0.5) * std::sqrt(std::max(0.0, 1.0 - t * t));
    }
    if (!is_quadrilateral())
        return rect_area;
    std::int32_t ys[4] = {vertices[0].y, vertices[1].y, vertices[2].y, vertices[3].y};
    std::sort(ys, ys + 4);
    double area = 0.0, mx = 0.0, my = 0.0;
    // Between two neighbouring vertex rows no edge starts or ends, so each pair of edges encloses
    // a trapezoid. Repeated rows make an empty band and are skipped.
    for (int k = 0; k < 3; k++) {
        double y0 = ys[k], y1 = ys[k + 1];
        if (y1 <= y0)
            continue;
        band_edge edges[4];
        int n = band_edges(vertices, 0.5 * (y0 + y1), edges);
        double s = y1 - y0;
        for (int e = 0; e + 1 < n; e += 2) {
            double w0 = edge_x_at(edges[e + 1], y0) - edge_x_at(edges[e], y0);
            double w1 = edge_x_at(edges[e + 1], y1) - edge_x_at(edges[e], y1);
            double m0 = 0.5 * (edge_x_at(edges[e + 1], y0) + edge_x_at(edges[e], y0));
            double m1 = 0.5 * (edge_x_at(edges[e + 1], y1) + edge_x_at(edges[e], y1));
            double a = ((w0 + w1) / 2.0 + 1.0) * (s + 1.0);
            // rel is how far down the band the trapezoid's centroid lies. Widths 0 at the top and
            // 6 at the bottom give 2 / 3, as for a triangle standing on its base. Zero width
            // throughout falls back to the middle.
            double denom = (w1 - w0) / 2.0 + w0;
            double rel = (denom != 0.0) ? ((w1 - w0) / 3.0 + w0 / 2.0) / denom : 0.5;
            area += a;
            my += a * (y0 + rel * s);
            mx += a * (m0 + rel * (m1 - m0));
        }
    }
    // Four vertices in one row leave no band at all, and this also avoids dividing by zero.
    if (!(area > 0.0))
        return rect_area;
    centroid_x = mx / area;
    centroid_y = my / area;
    return area;
}

// The inclusive bounding box rejects most distant points cheaply before the shape test.
bool jpx_roi::contains_point(orr_coords p) const
{
    if (p.y < region.pos.y || p.x < region.pos.x || p.y > bottom_of(region) || p.x > right_of(region))
        return false;
    if (is_elliptical) {
        double t;
        orr_coords half;
        inclination(t, half);
        double hy = half.y, hx = half.x;
        double cy = static_cast<double>(region.pos.y) + (region.size.y >> 1);
        double cx = static_cast<double>(region.pos.x) + (region.size.x >> 1);
        double dy = p.y - cy;
        // Undoes the slant: u is the distance from the middle of the ellipse at this row. With
        // half sizes y 10, x 20 and t = 0.5, the top row has dy = -10 and its middle lies 10
        // columns right of the centre.
        double u = (hx * t / hy) * dy + (p.x - cx);
        // Moves an offset half a position towards the centre, 3 becoming 2.5, so a position whose
        // centre lies slightly outside the curve still counts.
        auto shrink = [](double v) { return (v > 0.5) ? v - 0.5 : ((v < -0.5) ? v + 0.5 : v); };
        dy = shrink(dy);
        u = shrink(u);
        double k = hx * std::sqrt(std::max(0.0, 1.0 - t * t));
        // The ellipse equation multiplied through by both squared half-widths, so that k = 0, a
        // fully flattened ellipse, causes no division by zero.
        return u * u * hy * hy + dy * dy * k * k <= hy * hy * k * k;
    }
    if (!is_quadrilateral())
        return true;
    // On the outline counts as inside.
    for (int i = 0; i < 4; i++)
        if (on_segment(vertices[i], vertices[(i + 1) & 3], p))
            return true;
    // Between the left and right edges of a pair in the band holding p.y; a
    // row through a vertex is looked at just below it and just above it.
    auto inside_at = [this, p](double y_probe) {
        band_edge edges[4];
        int n = band_edges(vertices, y_probe, edges);
        for (int e = 0; e + 1 < n; e += 2)
            if (side_of_edge(edges[e], p) >= 0 && side_of_edge(edges[e + 1], p) <= 0)
                return true;
        return false;
    };
    // Vertices have integer rows, so a quarter step cannot land on one. Two probes are needed
    // because a top vertex has edges only below it and a bottom vertex only above it.
    return inside_at(p.y + 0.25) || inside_at(p.y - 0.25);
}

// Returns -1 when the point found is farther than tolerance; otherwise the edge index for a
// quadrilateral, the corner index for a plain rectangle and 0 for an ellipse. nearest_x and
// nearest_y are written even when the result is -1.
int jpx_roi::nearest_boundary_point(double x, double y, double& nearest_x, double& nearest_y, double tolerance,
                                    double precision) const
{
    if (!(precision > 0.0))
        precision = 0.01;
    double tol2 = tolerance * tolerance;
    if (is_quadrilateral() && !is_elliptical) {
        int best = 0;
        double best_d2 = -1.0;
        for (int i = 0; i < 4; i++) {
            double py = vertices[i].y, px = vertices[i].x;
            double ey = vertices[(i + 1) & 3].y - py, ex = vertices[(i + 1) & 3].x - px;
            double len2 = ey * ey + ex * ex;
            // Projects the point onto the edge and clamps to its ends. An edge of zero length is
            // treated as its first vertex.
            double s = (len2 > 0.0) ? std::clamp(((y - py) * ey + (x - px) * ex) / len2, 0.0, 1.0) : 0.0;
            double qy = py + s * ey, qx = px + s * ex;
            double d2 = (qy - y) * (qy - y) + (qx - x) * (qx - x);
            if (best_d2 < 0.0 || d2 < best_d2) {
                best_d2 = d2;
                best = i;
                nearest_x = qx;
                nearest_y = qy;
            }
        }
        return (best_d2 <= tol2) ? best : -1;
    }
    if (!is_elliptical) {
        double left = region.pos.x, top = region.pos.y;
        double right = static_cast<double>(right_of(region)), bottom = static_cast<double>(bottom_of(region));
        // The centre lines decide which corner is used; a point exactly on one goes to the right
        // or bottom side. Corners are numbered as get_quadrilateral orders them.
        bool is_left = x < (static_cast<double>(region.size.x) - 1.0) / 2.0 + left;
        bool is_top = y < (static_cast<double>(region.size.y) - 1.0) / 2.0 + top;
        nearest_x = is_left ? left : right;
        nearest_y = is_top ? top : bottom;
        int idx = is_top ? (is_left ? 0 : 1) : (is_left ? 3 : 2);
        double d2 = (nearest_x - x) * (nearest_x - x) + (nearest_y - y) * (nearest_y - y);
        return (d2 <= tol2) ? idx : -1;
    }
    // An ellipse: the point is taken into the frame of the principal axes,
    // where the nearest boundary point solves (u a^2/(a^2+L), v b^2/(b^2+L))
    // for the Lagrange multiplier L, found by bisection.
    orr_coords c;
    double a1, a2, h;
    get_ellipse(c, a1, a2, h);
    double norm = std::sqrt(1.0 + h * h);
    double d1y = -1.0 / norm, d1x = h / norm; // direction of axis 1 as (y, x)
    double d2y = h / norm, d2x = 1.0 / norm;  // direction of axis 2
    double ry = y - c.y, rx = x - c.x;
    double u = ry * d1y + rx * d1x, v = ry * d2y + rx * d2x;
    double aa = a1 * a1, bb = a2 * a2;
    auto point_at = [&](double lambda, double& pu, double& pv) {
        pu = u * aa / (aa + lambda);
        pv = v * bb / (bb + lambda);
    };
    auto level = [&](double pu, double pv) { return pu * pu / aa + pv * pv / bb - 1.0; };
    double pu = 0.0, pv = 0.0;
    // Above lo both denominators in point_at are positive and level falls steadily as lambda
    // grows. hi is large enough to make level negative, so a positive value just above lo brackets
    // exactly one root.
    double lo = -std::min(aa, bb);
    double hi = std::max(aa, bb) * 4.0 + 4.0 * (u * u + v * v);
    bool solved = false;
    {
        double lo_probe = lo + 1e-9 * (1.0 + std::fabs(lo));
        point_at(lo_probe, pu, pv);
        if (level(pu, pv) > 0.0) { // a root lies in (lo, hi)
            double a = lo_probe, b = hi;
            for (int it = 0; it < 200; it++) {
                double m = 0.5 * (a + b);
                point_at(m, pu, pv);
                double f = level(pu, pv);
                double grad = 2.0 * std::sqrt(pu * pu / (aa * aa) + pv * pv / (bb * bb));
                // Dividing level by its gradient approximates the distance to the curve, so this
                // stops once that is within precision. The floor of 0.1 keeps the test usable
                // where the gradient is small.
                if (std::fabs(f) <= precision * std::max(0.1, grad)) {
                    solved = true;
                    break;
                }
                if (f > 0.0)
                    a = m;
                else
                    b = m;
            }
        }
    }
    if (!solved) {
        // On or near the minor axis of the principal frame the multiplier has
        // no interior root: search the boundary by angle instead.
        double best_d2 = -1.0, best_phi = 0.0;
        // Samples in half-degree steps. The centre of the ellipse ends up here: u and v are 0, so
        // level is -1 for every lambda.
        for (int i = 0; i < 720; i++) {
            double phi = i * (PI / 360.0);
            double qu = a1 * std::cos(phi), qv = a2 * std::sin(phi);
            double d2 = (qu - u) * (qu - u) + (qv - v) * (qv - v);
            if (best_d2 < 0.0 || d2 < best_d2) {
                best_d2 = d2;
                best_phi = phi;
            }
        }
        pu = a1 * std::cos(best_phi);
        pv = a2 * std::sin(best_phi);
    }
    // The two directions are perpendicular unit vectors, so the same components lead back to image
    // coordinates.
    nearest_y = c.y + pu * d1y + pv * d2y;
    nearest_x = c.x + pu * d1x + pv * d2x;
    double d2 = (nearest_x - x) * (nearest_x - x) + (nearest_y - y) * (nearest_y - y);
    return (d2 <= tol2) ? 0 : -1;
}

// Forces the shape into positions 0 to MAX_COORD. A plain rectangle is cut: position -3 with size
// 10 becomes position 0 with size 7. One wholly outside shrinks to a single row or column at the
// border.
void jpx_roi::fit_to_rectangle()
{
    auto clampc = [](std::int64_t v) { return clamp64(v, 0, MAX_COORD); };
    std::int64_t y0 = clampc(region.pos.y), x0 = clampc(region.pos.x);
    std::int64_t y1 = clampc(bottom_of(region)), x1 = clampc(right_of(region));
    y1 = std::max(y1, y0);
    x1 = std::max(x1, x0);
    orr_dims clamped(orr_coords(static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x0)),
                     orr_coords(static_cast<std::int32_t>(y1 - y0 + 1), static_cast<std::int32_t>(x1 - x0 + 1)));
    if (is_elliptical) {
        std::int64_t hy = std::max<std::int32_t>(clamped.size.y >> 1, 1);
        std::int64_t hx = std::max<std::int32_t>(clamped.size.x >> 1, 1);
        std::int64_t cy = clamped.pos.y + (clamped.size.y >> 1), cx = clamped.pos.x + (clamped.size.x >> 1);
        // The centre is shifted so that the full odd size fits. The largest half size is
        // 0x3FFFFFFF, for which both bounds coincide, so the range is not empty.
        cy = clamp64(cy, hy, MAX_COORD - hy);
        cx = clamp64(cx, hx, MAX_COORD - hx);
        orr_dims fitted(orr_coords(static_cast<std::int32_t>(cy - hy), static_cast<std::int32_t>(cx - hx)),
                        orr_coords(static_cast<std::int32_t>(2 * hy + 1), static_cast<std::int32_t>(2 * hx + 1)));
        if (fitted == region)
            return;
        // The tilt has to be read before region is replaced, because inclination uses the old half
        // sizes. The skew is then rescaled to the new ones, so the tilt survives the change of
        // size.
        double t = 0.0;
        orr_coords half;
        if (elliptical_skew != orr_coords())
            inclination(t, half);
        region = fitted;
        if (elliptical_skew != orr_coords()) {
            elliptical_skew.y = static_cast<std::int32_t>(clamp64(ord_round_coord(hy * t), 1 - hy, hy - 1));
            elliptical_skew.x = static_cast<std::int32_t>(clamp64(ord_round_coord(hx * t), 1 - hx, hx - 1));
        }
        return;
    }
    if (is_quadrilateral()) {
        // Vertices are clamped one by one, which can change the outline, so the bounding box is
        // computed again.
        for (orr_coords& v : vertices) {
            v.y = static_cast<std::int32_t>(clampc(v.y));
            v.x = static_cast<std::int32_t>(clampc(v.x));
        }
        region = bounding_box(vertices);
        return;
    }
    region = clamped;
}

// Turns two half-axes and a slope into the box half sizes and skew that set_ellipse takes. Axes 10
// and 20 with slope 1 give half sizes of about 15.8 both ways, stored as 16.
void jpx_roi::set_oriented_ellipse(orr_coords centre, double axis1, double axis2, double inclination_in, bool encoded,
                                   std::uint8_t priority)
{
    // The minimum of 0.25 keeps the divisions below finite, and a NaN slope counts as upright.
    double hy = std::max(axis1, 0.25), hx = std::max(axis2, 0.25);
    double t = std::isnan(inclination_in) ? 0.0 : std::clamp(inclination_in, -1.0, 1.0);
    double g = std::sqrt(1.0 / ((hy * t / hx) * (hy * t / hx) + 1.0));
    double h = std::sqrt(1.0 / ((hx * t / hy) * (hx * t / hy) + 1.0));
    double l = std::sqrt(1.0 / (t * t + 1.0));
    double r = (hx / hy - hy / hx) * g * t * h;
    double half_a = l * hy / h, half_b = l * hx / g;
    orr_coords extent(ord_round_coord(half_a), ord_round_coord(half_b));
    // Both components use the same factor r, so that inclination can find one tilt for them after
    // rounding.
    orr_coords skew(ord_round_coord(half_a * r), ord_round_coord(r * half_b));
    set_ellipse(centre, extent, skew, encoded, priority);
}

// Fills vertices with four handle points: the axis ends of an ellipse, or the corners of a plain
// rectangle. A quadrilateral already has its own. The mode bits stay as they are, so an ellipse
// remains one.
void jpx_roi::ellipse_anchor_points(const orr_coords* ref, int index)
{
    if (!is_elliptical) {
        if (!is_quadrilateral())
            get_quadrilateral(vertices[0], vertices[1], vertices[2], vertices[3]);
        return;
    }
    orr_coords c;
    double a1, a2, h;
    get_ellipse(c, a1, a2, h);
    double slope = h;
    // A reference in the centre's row or column is left out because the slope or its reciprocal
    // would divide by zero.
    if (ref != nullptr && ref->x != c.x && ref->y != c.y) {
        double dx = static_cast<double>(ref->x) - c.x, dy = static_cast<double>(ref->y) - c.y;
        slope = (std::fabs(dx) <= std::fabs(dy)) ? dx / dy : -dy / dx;
        double alt = -1.0 / slope;
        if (std::fabs(alt - h) < std::fabs(slope - h))
            slope = alt;
    }
    double cs = 1.0 / std::sqrt(slope * slope + 1.0), sn = slope * cs;
    // Clockwise from the upper end of axis 1: top, right, bottom, left when the slope is 0.
    orr_coords pts[4] = {
        orr_coords(ord_round_coord(c.y - a1 * cs), ord_round_coord(c.x + a1 * sn)),
        orr_coords(ord_round_coord(c.y + a2 * sn), ord_round_coord(c.x + a2 * cs)),
        orr_coords(ord_round_coord(c.y + a1 * cs), ord_round_coord(c.x - a1 * sn)),
        orr_coords(ord_round_coord(c.y - a2 * sn), ord_round_coord(c.x - a2 * cs)),
    };
    int shift = 0;
    if (ref != nullptr && index >= 0 && index <= 3) {
        int nearest = 0;
        double best = -1.0;
        for (int i = 0; i < 4; i++) {
            double dy = static_cast<double>(pts[i].y) - ref->y, dx = static_cast<double>(pts[i].x) - ref->x;
            double d2 = dy * dy + dx * dx;
            if (best < 0.0 || d2 < best) {
                best = d2;
                nearest = i;
            }
        }
        // Rotates the numbering so that the point nearest ref gets the given index. With nearest 0
        // and index 2 the shift is -2, and vertices[2] receives pts[0]; the + 4 below keeps the
        // sum positive before masking.
        shift = nearest - index;
    }
    for (int i = 0; i < 4; i++)
        vertices[i] = pts[(i + shift + 4) & 3];
}
