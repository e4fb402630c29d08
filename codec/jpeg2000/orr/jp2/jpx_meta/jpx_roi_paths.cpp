// Paths and scribbles of the ROI description editor.

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <vector>

#include "orr/jp2/jpx_meta/jpx_polygon_set.h"
#include "orr/jp2/jpx_meta/jpx_roi_editor.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

using wide = __int128;

// The sum is taken in 64 bits so that two large coordinates cannot overflow, and a half rounds
// towards the larger value: 0 and 3 give 2, -3 and 0 give -1. Swapping the arguments changes
// nothing, so two segments that list a shared edge in opposite directions get the same end point
// and can be compared for equality.
orr_coords mid(orr_coords a, orr_coords b)
{
    return orr_coords(static_cast<std::int32_t>((static_cast<std::int64_t>(a.y) + b.y + 1) >> 1),
                      static_cast<std::int32_t>((static_cast<std::int64_t>(a.x) + b.x + 1) >> 1));
}
// Squared and in floating point, which is enough for comparing two lengths and cannot overflow.
double dist2(orr_coords a, orr_coords b)
{
    double dy = static_cast<double>(a.y) - b.y, dx = static_cast<double>(a.x) - b.x;
    return dy * dy + dx * dx;
}
orr_coords centre_of(const jpx_roi& roi)
{
    return ord_region_centre(roi.region);
}

// The point at distance d to the left of the line p0 -> p1, at p1 (one
// segment), or where the two lines parallel to p0 -> p1 and p1 -> p2 at
// distance d meet (two segments); false for a segment shorter than 0.1 or a
// meeting point beyond the far end of either offset segment.
bool offset_intersection(orr_coords p0, orr_coords p1, const orr_coords* p2, double d, orr_coords& out)
{
    double ay = static_cast<double>(p1.y) - p0.y, ax = static_cast<double>(p1.x) - p0.x;
    double la = std::sqrt(ay * ay + ax * ax);
    if (la < 0.1)
        return false;
    // For a line running towards larger x the normal is (y -1, x 0), so from p0 = (0, 0) to p1 =
    // (y 0, x 10) a distance of 2 gives the point (y -2, x 10). A negative d gives the point on
    // the other side.
    double ny = -ax / la, nx = ay / la; // left of the direction on the grid
    double qy = p1.y + d * ny, qx = p1.x + d * nx;
    if (p2 == nullptr) {
        out = orr_coords(ord_round_coord(qy), ord_round_coord(qx));
        return true;
    }
    double by = static_cast<double>(p2->y) - p1.y, bx = static_cast<double>(p2->x) - p1.x;
    double lb = std::sqrt(by * by + bx * bx);
    if (lb < 0.1)
        return false;
    double my = -bx / lb, mx = by / lb;
    double ry = p1.y + d * my, rx = p1.x + d * mx;
    // The cross product of the two unit directions is the sine of the bend angle. Below 0.1, about
    // 6 degrees, the offset lines are so close to parallel that their meeting point would be
    // unstable, so the average of the two offset points at p1 stands in for it.
    double cross = (ay / la) * (bx / lb) - (ax / la) * (by / lb);
    if (std::fabs(cross) < 0.1) {
        out = orr_coords(ord_round_coord(0.5 * (qy + ry)), ord_round_coord(0.5 * (qx + rx)));
        return true;
    }
    // Line 1: (p0 + d n) + s a; line 2: (p1 + d m) + u b.
    double sy = p0.y + d * ny, sx = p0.x + d * nx;
    // Cramer's rule for s a - u b = r - s0, with det non-zero because the nearly parallel case has
    // returned. For p0 = (0, 0), p1 = (y 0, x 10), p2 = (y 10, x 10) and d = 1, det is 100, s is
    // 1.1 and u is -0.1, which puts the corner at (y -1, x 11).
    double det = ay * (-bx) - ax * (-by);
    double s = ((ry - sy) * (-bx) - (rx - sx) * (-by)) / det;
    double u = (ay * (rx - sx) - ax * (ry - sy)) / det;
    out = orr_coords(ord_round_coord(sy + s * ay), ord_round_coord(sx + s * ax));
    // The outer corner of a bend lies past the end of the first offset line
    // and before the start of the second; only a meeting point beyond the far
    // ends (a bend turning back on itself) is refused.
    return s >= 0.0 && u <= 1.0;
}

// The two points at -j and +j beside the end p1 of the line(s), moved so that
// their rounded mid-point is `centre`; j grows while the two coincide.
bool end_points(orr_coords p0, orr_coords p1, const orr_coords* p2, double j, orr_coords centre, orr_coords& q0,
                orr_coords& q1)
{
    // Rounding can bring both offsets to one point even though some width was asked for, so j
    // grows by a tenth until they separate, within a bounded number of tries. With j = 0 the
    // coincidence is wanted: the end collapses to a point and the first try is accepted.
    for (int it = 0; it < 400; it++) {
        if (!offset_intersection(p0, p1, p2, -j, q0) || !offset_intersection(p0, p1, p2, j, q1))
            return false;
        if (q0 != q1 || j <= 0.0)
            break;
        j *= 1.1;
    }
    // Rounding may put the middle of the pair beside the joint. Moving both points by the same
    // whole-number shift makes mid(q0, q1) equal to centre exactly, so a change of thickness
    // leaves path end points where they were and equality tests between segments still hold.
    orr_coords m = mid(q0, q1);
    orr_coords shift = ord_coords_sub(centre, m);
    q0 = ord_coords_add(q0, shift);
    q1 = ord_coords_add(q1, shift);
    return true;
}

} // namespace

// Sorts the regions into path roles and caches the result until clear_caches. 64 means a segment
// whose ends are edges 0 and 2, 128 one whose ends are edges 1 and 3, 192 an ellipse joining
// segments, and 0 no part in a path. In a segment, bit k (0 to 3) is also set when end edge k is
// shared with another quadrilateral and no junction sits there.
void jpx_roi_editor::path_classes()
{
    if (state_.path_flags_valid)
        return;
    const int count = state_.num_regions;
    std::fill(state_.path_flags, state_.path_flags + MAX_REGIONS, std::uint8_t(0));
    // Four slots per region hold the ellipse centred on each edge's mid-point. They are only
    // candidates until the second pass, because the quadrilateral may still turn out not to be a
    // segment.
    std::vector<int> junction_of(static_cast<std::size_t>(count) * 4, -1);
    std::vector<bool> stays(static_cast<std::size_t>(count), false);
    for (int r = 0; r < count; r++) {
        const jpx_roi& roi = state_.regions[r];
        if (roi.is_elliptical)
            continue;
        orr_coords v[4];
        roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
        bool degenerate[4];
        int num_degenerate = 0;
        for (int k = 0; k < 4; k++)
            num_degenerate += (degenerate[k] = (v[k] == v[(k + 1) & 3])) ? 1 : 0;
        // An edge is degenerate when its two vertices coincide. A line stored as p, q, q, p has
        // two such edges and goes on; a triangle has one and a single point has four, and neither
        // has a usable pair of opposite ends.
        if (num_degenerate == 1 || num_degenerate >= 3 || (v[0] == v[1] && v[1] == v[2] && v[2] == v[3]))
            continue;
        bool junction[4] = {}, shared[4] = {}, multiple[4] = {};
        for (int k = 0; k < 4; k++) {
            // In a line the degenerate edges are its two ends, so the long edges are not tested
            // for neighbours.
            if (num_degenerate == 2 && !degenerate[k])
                continue;
            orr_coords a = v[k], b = v[(k + 1) & 3], m = mid(a, b);
            int shares = 0;
            for (int j = 0; j < count; j++) {
                const jpx_roi& other = state_.regions[j];
                // Regions that share an edge or a point also have intersecting rectangles, so this
                // cheap test spares the vertex comparison for distant pairs.
                if (j == r || !roi.region.intersects(other.region))
                    continue;
                if (other.is_elliptical) {
                    orr_coords c = centre_of(other);
                    // Both points have whole coordinates, so a tolerance of 0.51 admits only
                    // equality. That agrees with trace_path, which compares junction centres with
                    // segment ends exactly.
                    if (std::fabs(static_cast<double>(c.y) - m.y) <= 0.51 &&
                        std::fabs(static_cast<double>(c.x) - m.x) <= 0.51) {
                        junction[k] = true;
                        junction_of[static_cast<std::size_t>(r) * 4 + k] = j;
                    }
                    continue;
                }
                orr_coords w[4];
                other.get_quadrilateral(w[0], w[1], w[2], w[3]);
                // Neighbours run round a common edge in opposite directions, so the other region
                // must hold b followed by a. For a degenerate edge a equals b and this becomes a
                // test for a common end point.
                for (int q = 0; q < 4; q++)
                    if (w[q] == b && w[(q + 1) & 3] == a) {
                        shares++;
                        break;
                    }
            }
            shared[k] = shares > 0;
            multiple[k] = shares > 1;
        }
        bool rejected = false;
        int connected02 = 0, connected13 = 0;
        std::uint8_t bits = 0;
        for (int k = 0; k < 4; k++) {
            // A real edge shared with two or more neighbours has no single continuation, which
            // disqualifies the region unless an ellipse marks the spot as a junction. Several
            // lines meeting in one point are tolerated.
            if (multiple[k] && !degenerate[k] && !junction[k])
                rejected = true;
            if (shared[k] || junction[k]) {
                ((k & 1) ? connected13 : connected02)++;
                // The bit promises set_path_thickness exactly one partner whose edge must move
                // together with this one. At a junction, or where several lines meet in a point,
                // it stays clear and the end is reshaped on its own.
                if (!junction[k] && !(degenerate[k] && multiple[k]))
                    bits |= static_cast<std::uint8_t>(1 << k);
            }
        }
        // Connections on both pairs of opposite edges leave no single direction for a path to run
        // through the region.
        if (rejected || (connected02 && connected13))
            continue;
        std::uint8_t cls;
        if (connected02)
            cls = 64;
        else if (connected13)
            cls = 128;
        else
            cls = (dist2(mid(v[0], v[1]), mid(v[2], v[3])) < dist2(mid(v[1], v[2]), mid(v[3], v[0]))) ? 128 : 64;
        int e0 = (cls == 64) ? 0 : 1;
        jpx_roi shape;
        std::copy(v, v + 4, shape.vertices);
        orr_coords m0 = mid(v[e0], v[e0 + 1]), m1 = mid(v[e0 + 2], v[(e0 + 3) & 3]);
        // The centre line between the end mid-points must not run across either long side, as it
        // could in a strongly bent quadrilateral, because the path is taken to follow that line.
        if (shape.edge_crosses(e0 + 1, m0, m1) || shape.edge_crosses((e0 + 3) & 3, m0, m1))
            continue;
        // The mask keeps the bits of the end edges: 5 covers edges 0 and 2, 10 covers edges 1 and
        // 3. A region of class 64 that is connected at edge 0 is stored as 65.
        state_.path_flags[r] = static_cast<std::uint8_t>(cls | (bits & (cls == 64 ? 5 : 10)));
        stays[static_cast<std::size_t>(r)] = true;
    }
    // Ellipses are marked only after every quadrilateral has been judged, so that one sitting on
    // the edge of a rejected region, or on a long side of a segment, does not count as a junction
    // on that account.
    for (int r = 0; r < count; r++) {
        if (!stays[static_cast<std::size_t>(r)])
            continue;
        int e0 = (state_.path_flags[r] < 128) ? 0 : 1;
        for (int k : {e0, e0 + 2}) {
            int j = junction_of[static_cast<std::size_t>(r) * 4 + k];
            if (j >= 0)
                state_.path_flags[j] = 192;
        }
    }
    state_.path_flags_valid = true;
}

// A junction yields its centre for both a and b, while a region outside any path gives false and
// leaves them untouched. The end points are rounded mid-points, derived from the vertices on each
// call rather than stored.
bool jpx_roi_editor::path_segment_ends(int idx, orr_coords& a, orr_coords& b)
{
    path_classes();
    if (idx < 0 || idx >= state_.num_regions)
        return false;
    std::uint8_t cls = state_.path_flags[idx];
    const jpx_roi& roi = state_.regions[idx];
    if (cls >= 192) {
        a = b = centre_of(roi);
        return true;
    }
    if (cls < 64)
        return false;
    orr_coords v[4];
    roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
    int e0 = (cls < 128) ? 0 : 1;
    a = mid(v[e0], v[e0 + 1]);
    b = mid(v[e0 + 2], v[(e0 + 3) & 3]);
    return true;
}

// Here n counts segments in region order, passing over junctions and regions outside paths, so it
// is not a region index. A negative n, or one past the last segment, gives false.
bool jpx_roi_editor::path_segment_at(int n, orr_coords& a, orr_coords& b)
{
    path_classes();
    for (int r = 0; r < state_.num_regions; r++) {
        std::uint8_t cls = state_.path_flags[r];
        if (cls < 64 || cls >= 192)
            continue;
        if (n-- == 0)
            return path_segment_ends(r, a, b);
    }
    return false;
}

// Starts from the lowest unvisited segment and extends it at both open ends, a and b, by segments
// with exactly the same end point. The caller passes the same visited set on each call, which is
// how successive calls walk through separate paths. A closed path is recognised by a == b on
// return.
int jpx_roi_editor::trace_path(std::bitset<MAX_REGIONS + 1>& visited, int list[MAX_REGIONS], orr_coords& a,
                               orr_coords& b)
{
    path_classes();
    const int count = state_.num_regions;
    auto is_segment = [this](int r) { return state_.path_flags[r] >= 64 && state_.path_flags[r] < 192; };
    int first = -1;
    for (int r = 0; r < count && first < 0; r++)
        if (!visited[static_cast<std::size_t>(r)] && is_segment(r))
            first = r;
    if (first < 0)
        return 0;
    std::vector<int> chain = {first};
    visited[static_cast<std::size_t>(first)] = true;
    path_segment_ends(first, a, b);
    // Takes in junctions centred on either current end. It has to run again after each extension
    // because the new end may carry a junction of its own. The size test keeps the chain within
    // the caller's list of MAX_REGIONS entries.
    auto add_junctions = [&]() {
        for (int r = 0; r < count && static_cast<int>(chain.size()) < MAX_REGIONS; r++) {
            if (visited[static_cast<std::size_t>(r)] || state_.path_flags[r] < 192)
                continue;
            orr_coords c = centre_of(state_.regions[r]);
            if (c == a) {
                chain.insert(chain.begin(), r);
                visited[static_cast<std::size_t>(r)] = true;
            } else if (c == b) {
                chain.push_back(r);
                visited[static_cast<std::size_t>(r)] = true;
            }
        }
    };
    add_junctions();
    // Once the two ends coincide the path is closed and must not grow further, since any other
    // segment touching that point would open it again.
    while (static_cast<int>(chain.size()) < MAX_REGIONS && a != b) {
        int found = -1;
        bool fork = false;
        orr_coords meets;
        for (int r = 0; r < count; r++) {
            if (visited[static_cast<std::size_t>(r)] || !is_segment(r))
                continue;
            orr_coords e1, e2;
            path_segment_ends(r, e1, e2);
            for (orr_coords end : {b, a}) {
                if (e1 != end && e2 != end)
                    continue;
                if (found < 0) {
                    found = r;
                    meets = end;
                } else if (end == meets && r != found) {
                    // A second unvisited segment at the same end is a fork, and the trace stops
                    // there instead of choosing a branch. The branches stay unvisited, so later
                    // calls return them as paths of their own.
                    fork = true;
                }
                break;
            }
            if (fork)
                break;
        }
        if (found < 0 || fork)
            break;
        orr_coords e1, e2;
        path_segment_ends(found, e1, e2);
        // The end that does not meet the chain becomes the new open end: with b at x 10, a segment
        // from x 10 to x 20 moves b to x 20.
        orr_coords other = (e1 == meets) ? e2 : e1;
        if (meets == b) {
            chain.insert(chain.begin(), found);
            b = other;
        } else {
            chain.push_back(found);
            a = other;
        }
        visited[static_cast<std::size_t>(found)] = true;
        add_junctions();
    }
    std::copy(chain.begin(), chain.end(), list);
    return static_cast<int>(chain.size());
}

// Reshapes junctions first, then free ends, then joints between two segments, keeping the centre
// of each end in place. An end that cannot be reshaped keeps its old vertices and clears success,
// but the rest of the work goes on, so a false result may come with real changes.
orr_dims jpx_roi_editor::set_path_thickness(int thickness, bool& success)
{
    thickness = std::max(thickness, 1);
    path_classes();
    orr_dims result = bounding_box();
    push_snapshot();
    success = true;
    // Half the distance between the outermost samples: thickness 5 gives 2, so an end runs from -2
    // to +2 and covers five samples. Thickness 1 gives 0 and turns segments into lines.
    const double j = (thickness - 1) / 2.0;
    bool changed = false;
    const int count = state_.num_regions;
    // A working copy, because the joint pass clears connection bits as it deals with them while
    // the cached flags must stay as path_classes left them.
    std::uint8_t cls[MAX_REGIONS];
    std::copy(state_.path_flags, state_.path_flags + MAX_REGIONS, cls);
    for (int r = 0; r < count; r++) {
        jpx_roi& roi = state_.regions[r];
        if (cls[r] >= 192 && roi.is_elliptical) {
            std::int32_t radius = (thickness - 1) >> 1;
            jpx_roi before = roi;
            roi.set_ellipse(centre_of(roi), orr_coords(radius, radius), orr_coords(), roi.is_encoded != 0,
                            roi.coding_priority);
            changed |= !roi.equals(before);
        }
    }
    // Vertices are edited in arrays that keep their order (storing a
    // quadrilateral rotates its vertices), and stored at the end.
    std::vector<std::array<orr_coords, 4>> quads(static_cast<std::size_t>(count));
    std::vector<bool> touched(static_cast<std::size_t>(count), false);
    for (int r = 0; r < count; r++)
        if (!state_.regions[r].is_elliptical) {
            orr_coords* v = quads[static_cast<std::size_t>(r)].data();
            state_.regions[r].get_quadrilateral(v[0], v[1], v[2], v[3]);
        }
    auto valid = [](const std::array<orr_coords, 4>& v) {
        jpx_roi trial;
        trial.set_quadrilateral(v[0], v[1], v[2], v[3]);
        return trial.is_valid();
    };
    // Free ends of segments.
    for (int r = 0; r < count; r++) {
        if (cls[r] < 64 || cls[r] >= 192)
            continue;
        std::array<orr_coords, 4>& v = quads[static_cast<std::size_t>(r)];
        int e0 = (cls[r] < 128) ? 0 : 1;
        for (int e : {e0, e0 + 2}) {
            // This end is shared with a neighbour and waits for the next pass, where both regions
            // are changed together. Moving it here would tear the two apart.
            if (cls[r] & (1 << e))
                continue;
            int o = (e + 2) & 3;
            orr_coords here = mid(v[e], v[(e + 1) & 3]), there = mid(v[o], v[(o + 1) & 3]);
            orr_coords q0, q1;
            if (!end_points(there, here, nullptr, j, here, q0, q1)) {
                success = false;
                continue;
            }
            std::array<orr_coords, 4> w = v;
            w[e] = q0;
            w[(e + 1) & 3] = q1;
            // The two new points may be in the wrong order for the winding set by the far end,
            // giving a quadrilateral that crosses itself. The swapped order is then tried before
            // the end is given up.
            if (!valid(w)) {
                w[e] = q1;
                w[(e + 1) & 3] = q0;
                if (!valid(w)) {
                    success = false;
                    continue;
                }
            }
            if (w != v) {
                v = w;
                touched[static_cast<std::size_t>(r)] = true;
            }
        }
    }
    // Ends where two segments meet: both take the mitre, or neither does.
    for (int r = 0; r < count; r++) {
        if (cls[r] < 64 || cls[r] >= 192)
            continue;
        for (int e = 0; e < 4; e++) {
            if (!(cls[r] & (1 << e)))
                continue;
            std::array<orr_coords, 4>& v = quads[static_cast<std::size_t>(r)];
            int partner = -1, pe = -1;
            // The shared edge can still be found by its old vertices: opposite edges have no
            // vertex in common, so reshaping one end of a segment leaves its other end as it was.
            for (int s2 = 0; s2 < count && partner < 0; s2++) {
                if (s2 == r || cls[s2] < 64 || cls[s2] >= 192)
                    continue;
                const std::array<orr_coords, 4>& w = quads[static_cast<std::size_t>(s2)];
                for (int f = 0; f < 4; f++)
                    if ((cls[s2] & (1 << f)) &&
                        ((w[f] == v[e] && w[(f + 1) & 3] == v[(e + 1) & 3]) ||
                         (w[f] == v[(e + 1) & 3] && w[(f + 1) & 3] == v[e]))) {
                        partner = s2;
                        pe = f;
                        break;
                    }
            }
            // Clearing the bit on both sides makes sure the joint is handled once. Otherwise the
            // partner's turn would come later and look for an edge that has already moved.
            cls[r] = static_cast<std::uint8_t>(cls[r] & ~(1 << e));
            if (partner < 0)
                continue;
            cls[partner] = static_cast<std::uint8_t>(cls[partner] & ~(1 << pe));
            std::array<orr_coords, 4>& w = quads[static_cast<std::size_t>(partner)];
            int o = (e + 2) & 3, po = (pe + 2) & 3;
            orr_coords p0 = mid(v[o], v[(o + 1) & 3]), p1 = mid(v[e], v[(e + 1) & 3]);
            orr_coords p2 = mid(w[po], w[(po + 1) & 3]);
            orr_coords q0, q1;
            if (!end_points(p0, p1, &p2, j, p1, q0, q1)) {
                success = false;
                continue;
            }
            bool ok = false;
            // Neighbours run round a shared edge in opposite directions; so
            // do two segments meeting at a point (a degenerate edge).
            bool reversed = (w[pe] == v[(e + 1) & 3]);
            // The second attempt swaps the points in both regions at once, so they go on sharing
            // the same edge whichever order is taken. Trial copies are used because a shape valid
            // for one region may be invalid for the other.
            for (int attempt = 0; attempt < 2 && !ok; attempt++) {
                orr_coords a = attempt ? q1 : q0, b = attempt ? q0 : q1;
                std::array<orr_coords, 4> nv = v, nw = w;
                nv[e] = a;
                nv[(e + 1) & 3] = b;
                nw[pe] = reversed ? b : a;
                nw[(pe + 1) & 3] = reversed ? a : b;
                if (valid(nv) && valid(nw)) {
                    ok = true;
                    if (nv != v || nw != w) {
                        v = nv;
                        w = nw;
                        touched[static_cast<std::size_t>(r)] = touched[static_cast<std::size_t>(partner)] = true;
                    }
                }
            }
            if (!ok)
                success = false;
        }
    }
    for (int r = 0; r < count; r++) {
        if (!touched[static_cast<std::size_t>(r)])
            continue;
        jpx_roi& roi = state_.regions[r];
        const std::array<orr_coords, 4>& v = quads[static_cast<std::size_t>(r)];
        roi.set_quadrilateral(v[0], v[1], v[2], v[3], roi.is_encoded != 0, roi.coding_priority);
        changed = true;
    }
    // Path classes and shared edges are derived from vertices that may just have moved.
    clear_caches();
    if (!changed)
        return undo_limit_ > 0 ? undo() : result;
    for (int r = 0; r < count; r++) {
        jpx_roi& roi = state_.regions[r];
        roi.make_consistent();
        roi.fit_to_rectangle();
        roi.ellipse_anchor_points();
    }
    // Joining the boxes from before and after covers samples that a thinner path uncovers as well
    // as those a thicker one newly covers.
    result.unite(bounding_box());
    return result;
}

// Appends p after making room and cutting away whatever the new segment would cross. The returned
// box covers dropped points as well as the new segment, since both change on screen. No undo
// snapshot is taken here, unlike in clear_scribble.
orr_dims jpx_roi_editor::add_scribble_point(orr_coords p)
{
    orr_dims result;
    std::vector<orr_coords>& pts = state_.scribble;
    if (static_cast<int>(pts.size()) >= MAX_SCRIBBLE_POINTS) {
        // A full scribble is thinned by dropping every second point from the resume position on,
        // so older stretches are not thinned again each time. The first time, 2048 points become
        // 1024 and resume is 1024; if it fills up again without cuts, thinning starts at index
        // 1023 and leaves 1535. Once resume comes too near the limit, the whole scribble is
        // thinned afresh.
        if (state_.scribble_resume > MAX_SCRIBBLE_POINTS - 2)
            state_.scribble_resume = 0;
        std::size_t start = (state_.scribble_resume > 0) ? static_cast<std::size_t>(state_.scribble_resume - 1) : 0;
        std::vector<orr_coords> kept(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(start));
        for (std::size_t i = start; i < pts.size(); i++) {
            if ((i - start) % 2 == 0)
                result.augment(pts[i]);
            else
                kept.push_back(pts[i]);
        }
        pts.swap(kept);
        state_.scribble_resume = static_cast<int>(pts.size());
    }
    // Points that make the new segment cross the scribble are removed: the
    // short loop that the crossing closes is cut off.
    while (pts.size() >= 2) {
        orr_coords l = pts.back();
        if (p == l)
            return result;
        result.augment(l);
        // Coordinate differences can need 33 bits, and sums of their products do not fit in 64,
        // hence the 128-bit type. The crossing tests below are therefore exact.
        wide dy = static_cast<std::int64_t>(p.y) - l.y, dx = static_cast<std::int64_t>(p.x) - l.x;
        int meets = -1;
        for (std::size_t i = 0; i + 1 < pts.size() && meets < 0; i++) {
            orr_coords a = pts[i], b = pts[i + 1];
            wide ey = static_cast<std::int64_t>(b.y) - a.y, ex = static_cast<std::int64_t>(b.x) - a.x;
            wide gy = static_cast<std::int64_t>(b.y) - l.y, gx = static_cast<std::int64_t>(b.x) - l.x;
            // L + s (p - L) = B - t (B - A)  <=>  s d + t e = B - L.
            wide det = dx * ey - dy * ex;
            if (det != 0) {
                wide sn = gx * ey - gy * ex, tn = dx * gy - dy * gx;
                if (det < 0) {
                    det = -det;
                    sn = -sn;
                    tn = -tn;
                }
                // Comparing with det avoids a division. s = 0 is excluded because the new segment
                // necessarily touches the previous one at L. With L = (y 5, x 10), p = (y -5, x 5)
                // and an old segment from (0, 0) to (y 0, x 10), det is 100, sn 50 and tn 25: they
                // cross at (y 0, x 7.5).
                if (sn > 0 && sn <= det && tn >= 0 && tn <= det)
                    meets = static_cast<int>(i);
                continue;
            }
            // Parallel: on one line and overlapping beyond L.
            if (dx * gy - dy * gx != 0)
                continue;
            wide len2 = dx * dx + dy * dy;
            wide pa = (static_cast<std::int64_t>(a.y) - l.y) * dy + (static_cast<std::int64_t>(a.x) - l.x) * dx;
            wide pb = gy * dy + gx * dx;
            // This catches a stroke that doubles back on itself. After points at x 0 and 10, a new
            // point at x 5 gives pa = 50, pb = 0 and len2 = 25, so the old segment is met and its
            // first point is dropped.
            if (std::max(pa, pb) > 0 && std::min(pa, pb) <= len2)
                meets = static_cast<int>(i);
        }
        if (meets < 0)
            break;
        std::size_t i = static_cast<std::size_t>(meets);
        // The crossing splits the scribble and roughly the larger part survives. With 10 points, a
        // meeting at segment 7 keeps points 0 to 7, and one at segment 2 keeps points 3 to 9. The
        // first point can therefore change as well as the last.
        if (i > pts.size() / 2) {
            for (std::size_t k = i + 1; k < pts.size(); k++)
                result.augment(pts[k]);
            pts.resize(i + 1);
        } else {
            for (std::size_t k = 0; k <= i; k++)
                result.augment(pts[k]);
            pts.erase(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(i + 1));
        }
    }
    pts.push_back(p);
    result.augment(p);
    return result;
}

orr_dims jpx_roi_editor::clear_scribble()
{
    orr_dims result;
    if (state_.scribble.empty())
        return result;
    push_snapshot();
    for (const orr_coords& p : state_.scribble)
        result.augment(p);
    state_.scribble.clear();
    state_.scribble_resume = 0;
    return result;
}

orr_dims jpx_roi_editor::fill_closed_paths(int region, bool& success)
{
    success = false;
    std::vector<polygon_set> sets;
    sets.reserve(MAX_REGIONS); // containment links point into this vector
    bool any_closed = false;
    std::bitset<MAX_REGIONS + 1> visited;
    int list[MAX_REGIONS];
    orr_coords a, b;
    for (int n; (n = trace_path(visited, list, a, b)) > 0;) {
        if (!(a == b))
            continue;
        if (region >= 0 && std::find(list, list + n, region) == list + n)
            continue;
        any_closed = true;
        polygon_set s;
        if (s.from_path(*this, n, list, a))
            sets.push_back(std::move(s));
    }
    if (!any_closed)
        return orr_dims();

    // Each set sits in the smallest other set containing it; an island in a
    // hole stands on its own again.
    for (polygon_set& s : sets)
        for (polygon_set& c : sets)
            if (&c != &s && c.contains(s) && (s.container == nullptr || s.container->contains(c)))
                s.container = &c;
    for (bool changed = true; changed;) {
        changed = false;
        // Only a set exactly two levels below a top-level one is released in a step. For nested A,
        // B, C, D the first to go is C, which becomes top-level, and D then stays as a hole in C.
        // Testing the third level keeps D from being released before C.
        for (polygon_set& s : sets)
            if (s.container != nullptr && s.container->container != nullptr &&
                s.container->container->container == nullptr) {
                s.container = nullptr;
                changed = true;
            }
    }
    // Holes join their top-level set; a hole whose edges cross another hole
    // of the same set is filled as a set of its own instead.
    std::vector<bool> done(sets.size(), false);
    for (bool more = true; more;) {
        more = false;
        for (std::size_t t = 0; t < sets.size(); t++) {
            if (done[t] || sets[t].container != nullptr)
                continue;
            done[t] = more = true;
            for (std::size_t h = 0; h < sets.size(); h++) {
                if (sets[h].container != &sets[t] || !sets[t].append(sets[h]))
                    continue;
                // A released sibling becomes top-level and may lie before t, so the outer loop
                // repeats until a pass finds no further top-level set.
                for (std::size_t k = h + 1; k < sets.size(); k++)
                    if (sets[k].container == &sets[t] && sets[k].edges_cross(sets[h]))
                        sets[k].container = nullptr;
            }
        }
    }

    success = true;
    orr_dims result;
    if (!sets.empty()) {
        result = drop_selection();
        clear_caches();
        std::bitset<256> members;
        for (const polygon_set& s : sets)
            members |= s.members;
        bool pushed = false;
        // The members are region indices recorded while tracing, so nothing may be removed before
        // all sets are built. Going from the highest index down keeps the smaller ones valid, and
        // the snapshot is taken just once, before the first removal.
        for (int idx = state_.num_regions - 1; idx >= 0; idx--)
            if (members.test(std::size_t(idx))) {
                if (!pushed)
                    push_snapshot();
                pushed = true;
                remove_region(idx);
            }
    }
    for (polygon_set& s : sets) {
        if (s.container != nullptr)
            continue;
        if (!s.simplify())
            success = false;
        // The total may reach 255 but not 256: with 200 regions left, 55 quadrilaterals fit and 56
        // do not. Stopping here keeps the sets already added and reports failure.
        if (state_.num_regions + s.num_quads() >= MAX_REGIONS + 1) {
            success = false;
            break;
        }
        for (int q = 0; q < s.num_quads(); q++) {
            const orr_coords* v = &s.vertices[std::size_t(4) * q];
            jpx_roi roi;
            roi.set_quadrilateral(v[0], v[1], v[2], v[3]);
            roi.fit_to_rectangle();
            roi.ellipse_anchor_points();
            append_region(roi);
        }
    }
    result.unite(bounding_box());
    return result;
}

namespace {

int orient_sign(orr_coords o, orr_coords a, orr_coords b)
{
    const wide v = wide(std::int64_t(a.x) - o.x) * (std::int64_t(b.y) - o.y) -
                   wide(std::int64_t(a.y) - o.y) * (std::int64_t(b.x) - o.x);
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

// Proper crossing, or collinear overlap beyond a single point.
bool pieces_clash(orr_coords a, orr_coords b, orr_coords c, orr_coords d)
{
    // The signs tell on which side of one piece the ends of the other lie. A piece that merely
    // touches the other gives a zero sign and is no crossing, which lets consecutive pieces share
    // an end point.
    const int o1 = orient_sign(a, b, c), o2 = orient_sign(a, b, d), o3 = orient_sign(c, d, a), o4 = orient_sign(c, d, b);
    if (o1 * o2 < 0 && o3 * o4 < 0)
        return true;
    if (o1 != 0 || o2 != 0 || a == b || c == d)
        return false;
    // Collinear: compare positions along a->b.
    const wide dy = std::int64_t(b.y) - a.y, dx = std::int64_t(b.x) - a.x;
    auto along = [&](orr_coords p) { return (std::int64_t(p.y) - a.y) * dy + (std::int64_t(p.x) - a.x) * dx; };
    const wide lo = 0, hi = dy * dy + dx * dx;
    wide c0 = along(c), c1 = along(d);
    if (c0 > c1)
        std::swap(c0, c1);
    // Positions are scaled by the length of a->b. For 0 to 10 against 10 to 20 the test is 100 >
    // 100, so touching is allowed; against 5 to 20 it is 100 > 50, an overlap.
    return std::min(hi, c1) > std::max(lo, c0);
}

// Squared distance of p from the line through a and b (from a when they coincide).
double line_distance2(orr_coords p, orr_coords a, orr_coords b)
{
    const double dy = double(b.y) - a.y, dx = double(b.x) - a.x, py = double(p.y) - a.y, px = double(p.x) - a.x;
    const double len2 = dy * dy + dx * dx;
    if (len2 <= 0)
        return py * py + px * px;
    // The distance is to the endless line, not to the piece. For p = (y 3, x 5) and a line from
    // (0, 0) to (y 0, x 10), c is 30 and the result 900 / 100 = 9.
    const double c = py * dx - px * dy;
    return c * c / len2;
}

} // namespace

int jpx_roi_editor::scribble_runs::take()
{
    // The free list is threaded through all records on first use. A record taken later still holds
    // the values of its last use, so the caller must set every field.
    if (!initialized) {
        for (int i = 0; i < MAX_RUNS; i++)
            runs[i].next = i + 1 < MAX_RUNS ? i + 1 : -1;
        free_head = 0;
        initialized = true;
    }
    const int r = free_head;
    if (r >= 0)
        free_head = runs[r].next;
    return r;
}

// Returns the runs linked from `head` (a chain or a ring) to the free list.
void jpx_roi_editor::scribble_runs::release_chain(int head)
{
    int r = head;
    do {
        // The link is read before it is overwritten by the free list. The loop ends at -1 for a
        // chain and back at head for a ring; head itself must be a valid index.
        const int next = runs[r].next;
        runs[r].next = free_head;
        runs[r].prev = -1;
        free_head = r;
        r = next;
    } while (r >= 0 && r != head);
}

orr_dims jpx_roi_editor::fill_scribble(bool replace, int flags, double complexity)
{
    const std::vector<orr_coords>& scribble = state_.scribble;
    if (scribble.size() < 2)
        return orr_dims();
    const bool closed = (flags & 1) != 0;

    double tolerance = 1;
    // The tolerance is a squared distance. At complexity 0 it is a quarter of the width times a
    // quarter of the height, and between 0 and 1 it is that value to the power 1 - complexity,
    // rounded. A scribble 400 wide and 100 high starts from 100 * 25 = 2500, and complexity 0.5
    // makes it 50.
    if (!(complexity >= 1)) {
        std::int64_t y0 = scribble[0].y, y1 = y0, x0 = scribble[0].x, x1 = x0;
        for (const orr_coords& p : scribble) {
            y0 = std::min<std::int64_t>(y0, p.y), y1 = std::max<std::int64_t>(y1, p.y);
            x0 = std::min<std::int64_t>(x0, p.x), x1 = std::max<std::int64_t>(x1, p.x);
        }
        tolerance = double((x1 - x0 + 3) >> 2) * double((y1 - y0 + 3) >> 2);
        if (complexity > 0 && tolerance > 0)
            tolerance = std::floor(tolerance / std::pow(tolerance, complexity) + 0.5);
    }

    std::vector<orr_coords> outline;
    if (closed && scribble.size() >= 3 && !(scribble.back() == scribble.front())) {
        // Closing the scribble may drop points that the closing edge crosses.
        const std::vector<orr_coords> saved = scribble;
        const int saved_resume = state_.scribble_resume;
        add_scribble_point(saved.front());
        outline = state_.scribble;
        state_.scribble = saved;
        state_.scribble_resume = saved_resume;
    } else {
        outline = scribble;
    }
    if (outline.size() >= 2 && outline.back() == outline.front())
        outline.pop_back();
    const int n = static_cast<int>(outline.size());
    if (n < 2 || (closed && n < 3))
        return orr_dims();

    // Straight pieces, greedily as long as possible: every point passed stays
    // within the tolerance of the piece, and the piece neither crosses nor
    // overlaps what is already resolved or the stretch still ahead. The
    // outline starts as one run (index n standing for point 0 again when
    // closed); each piece resolves the front of the run it starts, and the
    // rest of that run becomes a new run.
    const int last = closed ? n : n - 1; // index of the final end point
    auto at = [&](int i) { return outline[std::size_t(i % n)]; };
    scribble_runs& sr = scribble_runs_;
    const int head = sr.take();
    if (head < 0)
        return orr_dims();
    {
        scribble_run& r = sr.runs[head];
        r.first = 0;
        r.count = last + 1;
        r.start = at(0);
        r.end = at(last);
        r.resolved = false;
        r.next = r.prev = closed ? head : -1;
    }
    const int max_points = 512;
    int pieces = 0;
    bool failed = false;
    for (int cur = head; cur >= 0 && !sr.runs[cur].resolved;) {
        scribble_run& run = sr.runs[cur];
        const int s = run.first, run_last = run.first + run.count - 1;
        int limit = run_last;
        // Holding back the first two pieces leaves an edge for the third. With 4 points, the first
        // piece ends at index 2 at the latest, the second at 3, and the last one closes the ring
        // at 4.
        if (closed && pieces == 0)
            limit = std::min(limit, n - 2); // a ring needs at least three pieces
        else if (closed && pieces == 1)
            limit = std::min(limit, n - 1);
        // The step to the next outline point is accepted untested, so each round makes progress.
        // The checks apply only to reaching further, and the first candidate that fails ends the
        // search.
        int e = s + 1;
        while (e + 1 <= limit) {
            const int c = e + 1;
            bool ok = true;
            for (int k = s + 1; ok && k < c; k++)
                ok = line_distance2(at(k), at(s), at(c)) <= tolerance;
            // Resolved runs lie between head and cur in the links, and the outline edges from c
            // onward are still unreplaced. The edges between s and c are left out because this
            // piece takes their place.
            for (int r = head; ok && r != cur; r = sr.runs[r].next)
                ok = !pieces_clash(at(s), at(c), sr.runs[r].start, sr.runs[r].end);
            for (int k = c; ok && k < last; k++)
                ok = !pieces_clash(at(s), at(c), at(k), at(k + 1));
            if (!ok)
                break;
            e = c;
        }
        int rest = -1;
        if (e < run_last) {
            // Point e belongs to both parts, so the outline stays connected: a run over points 0
            // to 4 that is split at 2 becomes 0 to 2 and 2 to 4, each with a count of 3. The new
            // run must copy the old end and link before they are overwritten below.
            rest = sr.take();
            if (rest < 0) {
                failed = true;
                break;
            }
            scribble_run& nr = sr.runs[rest];
            nr.first = e;
            nr.count = run_last - e + 1;
            nr.start = at(e);
            nr.end = run.end;
            nr.resolved = false;
            nr.next = run.next;
            nr.prev = cur;
            if (run.next >= 0)
                sr.runs[run.next].prev = rest;
            run.next = rest;
            run.count = e - s + 1;
            run.end = at(e);
        }
        run.resolved = true;
        // This allows at most 511 pieces, which have 512 end points in an open outline. Going
        // beyond that gives up the whole fill.
        if (++pieces + 1 > max_points) {
            failed = true;
            break;
        }
        cur = rest;
    }
    std::vector<orr_coords> simplified;
    if (!failed) {
        // The ends of the runs follow on from one another, so one start and then each end give the
        // whole outline. When closed, the last end is point 0 again and the array begins and ends
        // with the same point.
        simplified.push_back(sr.runs[head].start);
        int r = head;
        do {
            simplified.push_back(sr.runs[r].end);
            r = sr.runs[r].next;
        } while (r >= 0 && r != head);
    }
    // Released before the failure test, so that a failed fill also returns its runs; otherwise the
    // pool would shrink until no fill could start.
    sr.release_chain(head);
    if (failed)
        return orr_dims();

    // The new regions are gathered here first, so the exits below leave the editor's regions
    // untouched.
    std::vector<jpx_roi> added;
    if (closed) {
        polygon_set set;
        if (!set.from_points(simplified.data(), static_cast<int>(simplified.size())))
            return orr_dims();
        if (!set.simplify())
            ord_jp2_warning("Unable to completely fill the region bounded by the scribble path; this is probably an "
                            "internal flaw; you could either fill the unfilled portion manually or try again with a "
                            "different complexity setting.");
        // Up to 256 quadrilaterals are collected, one more than is allowed, so that an oversized
        // result is refused by the count test below instead of being cut short unnoticed.
        for (int q = 0; q < set.num_quads() && q <= MAX_REGIONS; q++) {
            const orr_coords* v = &set.vertices[std::size_t(4) * q];
            jpx_roi roi;
            roi.set_quadrilateral(v[0], v[1], v[2], v[3]);
            added.push_back(roi);
        }
    } else {
        for (std::size_t i = 0; i + 1 < simplified.size(); i++) {
            jpx_roi roi;
            // The vertices p, q, q, p make a line with two degenerate edges, the form path_classes
            // takes as a segment. Consecutive pieces share an end point and so join into a path.
            roi.set_quadrilateral(simplified[i], simplified[i + 1], simplified[i + 1], simplified[i]);
            added.push_back(roi);
        }
        if (flags & 16)
            for (const orr_coords& p : simplified) {
                jpx_roi roi;
                // An extent of 1 matches the junction size set_path_thickness gives for thickness
                // 3. A circle is put on every point, the two outer ends included.
                roi.set_ellipse(p, orr_coords(1, 1), orr_coords(0, 0));
                added.push_back(roi);
            }
    }
    const int count = static_cast<int>(added.size());
    // Existing regions count against the limit unless they are about to be replaced: 200 regions
    // and 56 new ones are refused when adding but accepted when replacing.
    if (count < 1 || count > MAX_REGIONS || (!replace && state_.num_regions + count > MAX_REGIONS))
        return orr_dims();

    // The last refusal is behind us, so a fill that fails leaves no entry in the undo history.
    push_snapshot();
    orr_dims result;
    if (replace) {
        result = drop_selection();
        // The old extent has to be recorded before the regions go, or the area they leave empty
        // would not be redrawn.
        result.unite(bounding_box());
        while (state_.num_regions > 0)
            remove_region(state_.num_regions - 1);
    }
    clear_caches();
    for (jpx_roi& roi : added) {
        // A circle at a point on the image's edge would reach past it.
        roi.fit_to_rectangle();
        roi.ellipse_anchor_points();
        append_region(roi);
        result.unite(roi.region);
    }
    return result;
}
