// Polygon sets: quadrilaterals with linked edges, built from closed outlines.

#include "jpeg2000/jp2/jpx/jpx_polygon_set.h"

namespace {

using wide = __int128; // products of 33-bit coordinate differences need 66 bits

// Twice the signed area of (o, a, b); its sign tells on which side of o->a b lies.
wide orient(orr_coords o, orr_coords a, orr_coords b)
{
    // Coordinates widen to 64 bits before subtracting and to 128 before multiplying, so extreme
    // ints can't overflow. With y growing downwards a positive result puts b on the right of o->a:
    // o = (x 0, y 0), a = (2, 0), b = (0, 3) gives 2 * 3 - 0 * 0 = 6, twice the triangle's area of
    // 3.
    return wide(std::int64_t(a.x) - o.x) * (std::int64_t(b.y) - o.y) -
           wide(std::int64_t(a.y) - o.y) * (std::int64_t(b.x) - o.x);
}

// Callers multiply these signs and not the areas themselves, whose product could need more than
// 128 bits.
int sign(wide v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

bool proper_cross(orr_coords a, orr_coords b, orr_coords c, orr_coords d)
{
    // An end point lying on the other edge's line makes one sign 0 and the product 0, so touches
    // and collinear overlaps are not crossings. Callers that must refuse those test for them
    // separately.
    return sign(orient(a, b, c)) * sign(orient(a, b, d)) < 0 && sign(orient(c, d, a)) * sign(orient(c, d, b)) < 0;
}

bool on_segment(orr_coords p, orr_coords a, orr_coords b)
{
    // Once p is known to be on the line through a and b, lying within their bounding box is
    // enough. Both end points count as on the segment.
    if (orient(a, b, p) != 0)
        return false;
    return (p.x >= a.x || p.x >= b.x) && (p.x <= a.x || p.x <= b.x) && (p.y >= a.y || p.y >= b.y) &&
           (p.y <= a.y || p.y <= b.y);
}

// Where `p` (given in coordinates scaled by `scale`) lies relative to the
// closed `outline`: 1 inside, 0 on its boundary, -1 outside. The scale lets
// mid-points of edges be tested exactly.
int locate(std::int64_t py, std::int64_t px, const std::vector<orr_coords>& outline, int scale)
{
    int winding = 0;
    for (std::size_t i = 0; i + 1 < outline.size(); i++) {
        const std::int64_t ay = std::int64_t(outline[i].y) * scale, ax = std::int64_t(outline[i].x) * scale;
        const std::int64_t by = std::int64_t(outline[i + 1].y) * scale, bx = std::int64_t(outline[i + 1].x) * scale;
        const wide side = wide(bx - ax) * (py - ay) - wide(px - ax) * (by - ay);
        if (side == 0 && (px >= ax || px >= bx) && (px <= ax || px <= bx) && (py >= ay || py >= by) &&
            (py <= ay || py <= by))
            return 0;
        // A ray towards growing x is counted against edges taken half-open in y, so a vertex level
        // with the point is not counted twice. For the square 0..4 and the point (1, 1), the side
        // at x = 4 running from y = 0 to 4 has side = 12 and adds one; the side at x = 0 adds
        // nothing.
        if (ay <= py) {
            if (by > py && side > 0)
                winding++;
        } else if (by <= py && side < 0) {
            winding--;
        }
    }
    return winding != 0 ? 1 : -1;
}

} // namespace

void polygon_set::clear()
{
    members.reset();
    outline.clear();
    vertices.clear();
    links.clear();
    container = next = nullptr;
}

// Returns 0 for an outline that is refused, else a vote total whose sign gives the direction:
// positive when the interior is on the right of the edges, y growing downwards. `n` counts the
// closing point, which must repeat the first, so a triangle has n = 4.
int polygon_set::is_simple_outline(const orr_coords* points, int n)
{
    if (points == nullptr || n < 3 || !(points[n - 1] == points[0]))
        return 0;
    const int m = n - 1; // edges
    for (int i = 0; i < m; i++)
        for (int j = i + 1; j < m; j++) {
            const orr_coords a = points[i], b = points[i + 1], c = points[j], d = points[j + 1];
            if (j == i + 1 || (i == 0 && j == m - 1)) {
                // Neighbours share a point by construction; one folding back
                // along the other still makes the outline touch itself.
                const orr_coords shared = (j == i + 1) ? b : a;
                const orr_coords far_i = (j == i + 1) ? a : b, far_j = (j == i + 1) ? d : c;
                // Collinear neighbours are refused only when both far ends lie on the same side of
                // the shared point. Along x, 0 -> 4 -> 1 gives (-4) * (-3) = 12 and is refused,
                // while 0 -> 4 -> 6 gives (-4) * 2 = -8 and passes as a straight continuation.
                if (far_i == far_j || (orient(shared, far_i, far_j) == 0 &&
                                       wide(std::int64_t(far_i.x) - shared.x) * (std::int64_t(far_j.x) - shared.x) +
                                               wide(std::int64_t(far_i.y) - shared.y) * (std::int64_t(far_j.y) - shared.y) >
                                           0))
                    return 0;
                continue;
            }
            if (a == c || a == d || b == c || b == d)
                return 0;
            if (proper_cross(a, b, c, d))
                return 0;
            // An end point resting on the other edge is a touch, not a crossing,
            // but the outline is no longer simple all the same.
            if (on_segment(a, c, d) || on_segment(b, c, d) || on_segment(c, a, b) || on_segment(d, a, b))
                return 0;
        }
    // Each edge votes by where the rest of the outline meets the perpendicular through its
    // mid-point: on the right only is +1, on the left only is -1, on both sides no vote. The
    // clockwise square (0,0), (4,0), (4,4), (0,4) collects +4. Votes that cancel out return 0,
    // which refuses the outline.
    int votes = 0;
    for (int i = 0; i < m; i++) {
        const orr_coords a = points[i], b = points[i + 1];
        if (a == b)
            continue;
        // The mid-point is rounded to a whole coordinate, so on an edge of length 1 it falls on an
        // end point. The neighbour starting there has an across-value of 0, which `note` ignores.
        const std::int64_t my = (std::int64_t(a.y) + b.y + 1) >> 1, mx = (std::int64_t(a.x) + b.x + 1) >> 1;
        const std::int64_t dy = std::int64_t(b.y) - a.y, dx = std::int64_t(b.x) - a.x;
        // Along the edge (zero on the perpendicular through the mid-point) and
        // across it (positive on the right-hand side, y growing downwards).
        auto along = [&](orr_coords p) { return wide(p.y - my) * dy + wide(p.x - mx) * dx; };
        auto across = [&](orr_coords p) { return wide(p.y - my) * dx - wide(p.x - mx) * dy; };
        bool right = false, left = false;
        auto note = [&](long double side) {
            if (side > 0)
                right = true;
            else if (side < 0)
                left = true;
        };
        for (int j = 0; j < m; j++) {
            if (j == i)
                continue;
            const orr_coords c = points[j], d = points[j + 1];
            const wide fc = along(c), fd = along(d);
            if (fc == 0)
                note(static_cast<long double>(across(c)));
            if (fd == 0)
                note(static_cast<long double>(across(d)));
            if ((fc < 0 && fd > 0) || (fc > 0 && fd < 0)) {
                // Across-value at the point where c-d meets the perpendicular.
                const long double lc = static_cast<long double>(fc), ld = static_cast<long double>(fd);
                const long double sc = static_cast<long double>(across(c)), sd = static_cast<long double>(across(d));
                // fc and fd have opposite signs here, so the divisor can't be zero. Only the sign
                // of the result is used.
                note((lc * sd - ld * sc) / (lc - ld));
            }
        }
        if (right != left)
            votes += right ? 1 : -1;
    }
    return votes;
}

// Replaces whatever the set held; a refused outline leaves it empty, since clearing comes first
// and a failed link check clears again.
bool polygon_set::from_points(const orr_coords* points, int n)
{
    clear();
    if (n < 3 || n > MAX_POINTS)
        return false;
    const int orientation = is_simple_outline(points, n);
    if (orientation == 0)
        return false;
    outline.assign(points, points + n);
    const int m = n - 1;
    vertices.resize(std::size_t(4) * m);
    links.resize(std::size_t(4) * m);
    for (int i = 0; i < m; i++) {
        // Each outline edge becomes a quadrilateral of no width: side 0 runs along the edge, side
        // 2 runs back over it, and sides 1 and 3 are single points at its ends.
        orr_coords* v = &vertices[std::size_t(4) * i];
        v[0] = points[i];
        v[1] = v[2] = points[i + 1];
        v[3] = points[i];
        int* l = &links[std::size_t(4) * i];
        l[0] = orientation > 0 ? OUTSIDE : OPEN;
        l[2] = orientation > 0 ? OPEN : OUTSIDE;
        // Side 1 joins side 3 of the next quadrilateral and side 3 joins side 1 of the previous
        // one, wrapping round. With m = 4, quadrilateral 3 gets l[1] = 3 and l[3] = 9, and entries
        // 3 and 9 point back at 13 and 15 respectively.
        l[1] = 4 * ((i + 1) % m) + 3;
        l[3] = 4 * ((i + m - 1) % m) + 1;
    }
    if (!links_consistent()) {
        clear();
        return false;
    }
    return true;
}

// True when `other` lies within this outline, boundary contact allowed, with at least one vertex
// or edge mid-point strictly inside. An identical outline is therefore not contained.
bool polygon_set::contains(const polygon_set& other) const
{
    if (outline.size() < 4 || other.outline.size() < 4)
        return false;
    bool strictly_inside = false;
    for (const orr_coords& p : other.outline) {
        const int where = locate(p.y, p.x, outline, 1);
        if (where < 0)
            return false;
        strictly_inside |= where > 0;
    }
    for (std::size_t i = 0; i + 1 < other.outline.size(); i++)
        for (std::size_t j = 0; j + 1 < outline.size(); j++)
            if (proper_cross(other.outline[i], other.outline[i + 1], outline[j], outline[j + 1]))
                return false;
    // An outline whose vertices all lie on this boundary may still cut across
    // the outside; its edges' mid-points tell.
    for (std::size_t i = 0; i + 1 < other.outline.size(); i++) {
        const orr_coords a = other.outline[i], b = other.outline[i + 1];
        // The sum of the two ends is the mid-point doubled, matching an outline scaled by 2: ends
        // at y = 1 and y = 4 give 5 for 2.5, with nothing rounded.
        const int where = locate(std::int64_t(a.y) + b.y, std::int64_t(a.x) + b.x, outline, 2);
        if (where < 0)
            return false;
        strictly_inside |= where > 0;
    }
    return strictly_inside;
}

bool polygon_set::edges_cross(const polygon_set& other) const
{
    for (std::size_t e = 0; e < vertices.size(); e++) {
        // The second index steps to the next corner within the same quadrilateral, so e = 7 pairs
        // with 4 and not with 8.
        const orr_coords a = vertices[e], b = vertices[(e & ~std::size_t(3)) + ((e + 1) & 3)];
        for (std::size_t f = 0; f < other.vertices.size(); f++) {
            const orr_coords c = other.vertices[f], d = other.vertices[(f & ~std::size_t(3)) + ((f + 1) & 3)];
            if (proper_cross(a, b, c, d))
                return true;
        }
    }
    return false;
}

bool polygon_set::append(const polygon_set& other)
{
    // Appending the set to itself is refused before `links` grows, as the loop below would be
    // reading the vector it extends.
    if (&other == this || num_quads() + other.num_quads() > MAX_QUADS || !contains(other))
        return false;
    const int base = static_cast<int>(links.size());
    // The appended shape is a hole, so its outer side faces this set's interior and the two
    // markers swap. Real links move past the existing entries: with base = 16, link 3 becomes 19.
    for (int l : other.links)
        links.push_back(l == OUTSIDE ? OPEN : (l == OPEN ? OUTSIDE : l + base));
    vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
    return true;
}

bool polygon_set::links_consistent() const
{
    if (links.size() != vertices.size() || (links.size() & 3) != 0)
        return false;
    for (std::size_t i = 0; i < links.size(); i++) {
        const int l = links[i];
        if (l == OUTSIDE || l == OPEN)
            continue;
        // Links must be mutual: if entry 1 names 7, entry 7 must name 1. The range test comes
        // first so that a bad index is never used to read the vector.
        if (l < 0 || std::size_t(l) >= links.size() || links[std::size_t(l)] != static_cast<int>(i))
            return false;
    }
    return true;
}
