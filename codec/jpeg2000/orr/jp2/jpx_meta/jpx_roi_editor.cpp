/*
 * Keeps an editable set of JPX regions together with the current selection, a pending drag and
 * snapshots for undo and redo. A pick finds an anchor at a grid point, pairs it with an edge and
 * marks in per-region bit masks which vertices move along with it. Dragging only records a target
 * point, so previews are worked out on copies, and the regions change when the move is committed
 * through the same vertex-shifting routine. The editing calls return a box around what they
 * touched, before and after. Edits take their snapshot before altering the regions, and the edit
 * mode decides what an anchor index means.
 */
#include "orr/jp2/jpx_meta/jpx_roi_editor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "orr/jp2/jpx_meta/ord_roid_box.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"

namespace {

const char* const ERROR_LEAD_IN = "Error in Orrery File Format Support:\n";
const char* const WARNING_LEAD_IN = "Warning in Orrery File Format Support:\n";
// A vertex no farther than this from an ellipse's boundary counts as lying on it and so moves with
// it. It is just under one grid step, which leaves room for the rounding of vertices to integer
// positions.
constexpr double NEAR_BOUNDARY = 0.98;
constexpr double BOUNDARY_PRECISION = 0.01;

// The sum is formed in double, which holds any sum of two 32-bit values exactly, and is then
// rounded with saturation. Adding in 32 bits could overflow for regions placed near the ends of
// the range.
orr_coords add(orr_coords a, orr_coords b)
{
    return orr_coords(ord_round_coord(static_cast<double>(a.y) + b.y), ord_round_coord(static_cast<double>(a.x) + b.x));
}
orr_coords sub(orr_coords a, orr_coords b)
{
    return orr_coords(ord_round_coord(static_cast<double>(a.y) - b.y), ord_round_coord(static_cast<double>(a.x) - b.x));
}
// Halves round towards larger values for either sign: 1 and 2 give (1 + 2 + 1) >> 1 = 2, while -1
// and -2 give (-3 + 1) >> 1 = -1. The 64-bit sum cannot overflow. Anchors are compared for exact
// equality, so the midpoint of an edge must come from this one rule everywhere, whichever end is
// given first.
orr_coords mid(orr_coords a, orr_coords b)
{
    return orr_coords(static_cast<std::int32_t>((static_cast<std::int64_t>(a.y) + b.y + 1) >> 1),
                      static_cast<std::int32_t>((static_cast<std::int64_t>(a.x) + b.x + 1) >> 1));
}
// Squared distance is enough for comparing candidates and spares a square root; callers that need
// a length take the root themselves. The differences are taken in double because they can exceed
// 32 bits.
double dist2(orr_coords a, orr_coords b)
{
    double dy = static_cast<double>(a.y) - b.y, dx = static_cast<double>(a.x) - b.x;
    return dy * dy + dx * dx;
}
orr_dims point_box(orr_coords a, orr_coords b)
{
    orr_dims d;
    d.augment(a);
    d.augment(b);
    return d;
}
// The vertices are added to the region of a quadrilateral so that the box covers them even when
// the two disagree, as can happen in the middle of an edit. The vertex fields of rectangles and
// ellipses are only anchor points and are left out.
orr_dims roi_box(const jpx_roi& roi)
{
    orr_dims d = roi.region;
    if (roi.is_quadrilateral())
        for (const orr_coords& v : roi.vertices)
            d.augment(v);
    return d;
}
orr_dims unite(orr_dims a, const orr_dims& b)
{
    a.unite(b);
    return a;
}

// The foot of the perpendicular from p onto the line through a and b.
bool project_onto_line(orr_coords p, orr_coords a, orr_coords b, orr_coords& foot)
{
    // Coincident ends define no direction and would make the divisor below zero.
    if (a == b)
        return false;
    double dy = static_cast<double>(b.y) - a.y, dx = static_cast<double>(b.x) - a.x;
    // s is the position along a-b, 0 at a and 1 at b. With a = (0, 0), b = (0, 10) and p = (3, 4)
    // as (y, x), s is 40 / 100 = 0.4 and the foot is (0, 4). It is not confined to 0..1, so the
    // foot may lie beyond either end.
    double s = ((static_cast<double>(p.y) - a.y) * dy + (static_cast<double>(p.x) - a.x) * dx) / (dy * dy + dx * dx);
    foot = orr_coords(ord_round_coord(a.y + s * dy), ord_round_coord(a.x + s * dx));
    return true;
}

// Keeps the far points of a new shape inside `limit`: when one is clipped the
// shift is replaced by the mean offset of the two clipped far points.
void limit_shift(const orr_dims& limit, orr_coords s1, orr_coords s2, orr_coords& shift)
{
    // An empty limit means that there is no restriction at all.
    if (limit.is_empty())
        return;
    orr_coords f1 = add(s1, shift), f2 = add(s2, shift);
    bool c1 = limit.clip_point(f1), c2 = limit.clip_point(f2);
    if (!c1 && !c2)
        return;
    // Both points must keep one common shift, or the new shape's far edge would no longer be
    // parallel to its near edge. With both points at x = 10, a shift of 10 and a limit ending at
    // 15, each offset becomes 5 and so does the shift.
    orr_coords d1 = sub(f1, s1), d2 = sub(f2, s2);
    shift = orr_coords(static_cast<std::int32_t>((static_cast<std::int64_t>(d1.y) + d2.y + 1) >> 1),
                       static_cast<std::int32_t>((static_cast<std::int64_t>(d1.x) + d2.x + 1) >> 1));
}

// Direction is ignored, because neighbouring shapes with the same winding run along their common
// edge in opposite directions.
bool edges_equal(orr_coords a0, orr_coords a1, orr_coords b0, orr_coords b1)
{
    return (a0 == b0 && a1 == b1) || (a0 == b1 && a1 == b0);
}

} // namespace

jpx_roi_editor::jpx_roi_editor() { clear_all(); }

void jpx_roi_editor::clear_all()
{
    state_ = state();
    undo_.clear();
    redo_.clear();
}

void jpx_roi_editor::init(const jpx_roi* regions, int count)
{
    // The unsigned comparison rejects negative counts as well as those that are too large: -1
    // turns into 4294967295, which is above any valid maximum.
    if (static_cast<unsigned>(count) > static_cast<unsigned>(MAX_REGIONS)) {
        orr_error e(ERROR_LEAD_IN);
        e << "Invalid set of ROI regions supplied to `jpx_roi_editor::init'.";
    }
    state_.num_regions = count;
    for (int n = 0; n < count; n++) {
        state_.regions[n] = regions[n];
        state_.drag_flags[n] = 0;
        // Ellipses carry the ends of their principal axes, rectangles their
        // corners, as anchor points.
        state_.regions[n].ellipse_anchor_points();
    }
    state_.region_idx = state_.anchor_idx = state_.edge_anchor_idx = -1;
    clear_caches();
}

// Compares the regions position by position, so the same shapes in another order count as
// different. Selection, drag state and history play no part.
bool jpx_roi_editor::same_regions(const jpx_roi_editor& other) const
{
    if (state_.num_regions != other.state_.num_regions)
        return false;
    for (int n = 0; n < state_.num_regions; n++)
        if (!state_.regions[n].equals(other.state_.regions[n]))
            return false;
    return true;
}

orr_dims jpx_roi_editor::set_edit_mode(jpx_roi_editor_mode mode)
{
    if (mode == mode_)
        return orr_dims();
    // The selection has to go while the old mode is still in force: the drag preview covered by
    // drop_selection depends on the mode, and so does the meaning of an anchor index. Setting the
    // mode already in use returns earlier and keeps the selection.
    orr_dims result = drop_selection();
    result.unite(bounding_box());
    mode_ = mode;
    return result;
}

void jpx_roi_editor::set_undo_limit(int limit)
{
    undo_limit_ = limit;
    std::size_t keep = static_cast<std::size_t>(std::max(limit, 0));
    // The newest snapshot is at the front of the deque, so shrinking it from the back discards the
    // oldest ones. A negative limit is treated as zero and empties the history.
    if (undo_.size() > keep)
        undo_.resize(keep);
}

orr_dims jpx_roi_editor::bounding_box(bool include_scribble) const
{
    orr_dims box;
    for (int n = 0; n < state_.num_regions; n++)
        box.unite(region_box(n));
    if (include_scribble)
        for (const orr_coords& p : state_.scribble)
            box.augment(p);
    return box;
}

orr_dims jpx_roi_editor::region_box(int idx) const { return roi_box(state_.regions[idx]); }

int jpx_roi_editor::total_slots() const
{
    int slots = 0;
    for (int n = 0; n < state_.num_regions; n++)
        slots += ord_roid_entry_count(state_.regions[n]);
    return slots;
}

// A result of 1.0 corresponds to 255 slots, the largest total that move_allowed accepts.
double jpx_roi_editor::complexity() const { return total_slots() / 255.0; }

// Fills in the points by which a region can be picked and returns their count. In vertex mode
// these are four corners, or the four axis ends of an ellipse. In the other modes an ellipse has
// just its centre, and other shapes have the midpoints of their edges, anchor k belonging to the
// edge from vertex k to vertex k + 1. The rest of the class relies on this numbering when it turns
// an anchor index into vertices or mask bits.
int jpx_roi_editor::region_anchors(int idx, orr_coords anchors[4]) const
{
    const jpx_roi& roi = state_.regions[idx];
    if (mode_ == JPX_EDITOR_VERTEX_MODE) {
        if (roi.is_elliptical)
            std::copy(roi.vertices, roi.vertices + 4, anchors);
        else
            roi.get_quadrilateral(anchors[0], anchors[1], anchors[2], anchors[3]);
        return 4;
    }
    if (roi.is_elliptical) {
        anchors[0] = ord_region_centre(roi.region);
        return 1;
    }
    orr_coords v[4];
    roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
    for (int k = 0; k < 4; k++)
        anchors[k] = mid(v[k], v[(k + 1) & 3]);
    return 4;
}

// Moves `point` to the closest anchor of any region and leaves it alone when it returns false.
// That happens with no regions, or when the only candidate is the picked anchor and it is to be
// skipped.
bool jpx_roi_editor::nearest_anchor(orr_coords& point, bool skip_selected) const
{
    if (state_.num_regions == 0)
        return false;
    double best = -1.0;
    orr_coords found = point;
    for (int n = 0; n < state_.num_regions; n++) {
        orr_coords anchors[5];
        int count = region_anchors(n, anchors);
        const jpx_roi& roi = state_.regions[n];
        int candidates = count;
        // In vertex mode the centre of an ellipse also attracts the point, although region_anchors
        // does not report it there. It takes index 4, which is why the array has five places, and
        // can never equal a picked anchor index.
        if (mode_ == JPX_EDITOR_VERTEX_MODE && roi.is_elliptical)
            anchors[candidates++] =
                ord_region_centre(roi.region);
        for (int k = 0; k < candidates; k++) {
            if (skip_selected && n == state_.region_idx && k == state_.anchor_idx)
                continue;
            double d = dist2(anchors[k], point);
            if (best < 0.0 || d < best) {
                best = d;
                found = anchors[k];
            }
        }
    }
    if (best < 0.0)
        return false;
    point = found;
    return true;
}

bool jpx_roi_editor::snap_to_boundary(orr_coords& point, bool skip_selected) const
{
    orr_dims box = bounding_box();
    // The search starts with a reach equal to the larger side of the box around all regions, so a
    // point farther than that from every boundary does not snap.
    double tolerance = std::max(box.size.x, box.size.y);
    bool hit = false;
    double best_x = 0.0, best_y = 0.0;
    for (int n = 0; n < state_.num_regions; n++) {
        if (skip_selected && n == state_.region_idx)
            continue;
        double nx, ny;
        if (state_.regions[n].nearest_boundary_point(point.x, point.y, nx, ny, tolerance, BOUNDARY_PRECISION) < 0)
            continue;
        hit = true;
        best_x = nx;
        best_y = ny;
        // The reach shrinks to the distance just found, so a later region takes over only if its
        // boundary is within that distance. The last hit is therefore the nearest one and needs no
        // separate comparison.
        tolerance = std::sqrt((nx - point.x) * (nx - point.x) + (ny - point.y) * (ny - point.y));
    }
    if (hit)
        point = orr_coords(ord_round_coord(best_y), ord_round_coord(best_x));
    return hit;
}

// Steps through the edges that belong to the picked anchor: pass -1 for the first, then the
// previous result, until -1 comes back. For an ellipse in vertex mode the only answer is 0, its
// outline; in skeleton mode the axes 1 and 2 follow each other if the ellipse is large enough to
// have them.
int jpx_roi_editor::find_paired_edge(int prev_edge) const
{
    if (state_.region_idx < 0 || state_.anchor_idx < 0)
        return -1;
    const jpx_roi& roi = state_.regions[state_.region_idx];
    int k = state_.anchor_idx;
    if (roi.is_elliptical) {
        if (mode_ == JPX_EDITOR_PATH_MODE)
            return -1;
        if (mode_ == JPX_EDITOR_VERTEX_MODE)
            return (prev_edge < 0) ? 0 : -1;
        if (prev_edge < 0)
            return (roi.region.size.x > 1) ? 1 : ((roi.region.size.y >= 2) ? 2 : -1);
        if (prev_edge == 1)
            return (roi.region.size.y >= 2) ? 2 : -1;
        return -1;
    }
    orr_coords v[4];
    roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
    if (mode_ != JPX_EDITOR_VERTEX_MODE) {
        if (prev_edge >= 0)
            return -1;
        return (v[k] != v[(k + 1) & 3]) ? k : -1;
    }
    // A vertex touches the edge that leaves it, number k, and the one that arrives, number k - 1
    // modulo 4. For k = 0 the answers are 0, then 3, then -1.
    int cand;
    if (prev_edge < 0)
        cand = k;
    else if (prev_edge == k)
        cand = (k + 3) & 3;
    else
        return -1;
    // Edges of zero length are passed over, as happens when a quadrilateral has collapsed to a
    // line. If the leaving edge is empty the arriving one is offered at once; the next call then
    // sees a previous edge other than k and ends the sequence.
    if (v[cand] == v[(cand + 1) & 3]) {
        if (cand == k)
            cand = (k + 3) & 3;
        else
            return -1;
        if (v[cand] == v[(cand + 1) & 3])
            return -1;
    }
    return cand;
}

void jpx_roi_editor::mark_near_ellipse(int e)
{
    // All four bits on an ellipse mean that it moves as a whole, which apply_drag tells apart from
    // the pull on a single axis end. Corners of other shapes that lie on its boundary are marked
    // too, so shapes attached to the ellipse stay attached.
    state_.drag_flags[e] = 15;
    const jpx_roi& ell = state_.regions[e];
    for (int n = 0; n < state_.num_regions; n++) {
        const jpx_roi& roi = state_.regions[n];
        if (roi.is_elliptical)
            continue;
        orr_coords v[4];
        roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
        for (int k = 0; k < 4; k++) {
            double nx, ny;
            if (ell.nearest_boundary_point(v[k].x, v[k].y, nx, ny, NEAR_BOUNDARY, BOUNDARY_PRECISION) >= 0)
                state_.drag_flags[n] |= static_cast<std::uint8_t>(1 << k);
        }
    }
}

// Marks whatever is joined at p: first the corners exactly at that position, then the ellipses
// whose boundary passes by it.
void jpx_roi_editor::mark_point(orr_coords p)
{
    for (int n = 0; n < state_.num_regions; n++) {
        const jpx_roi& roi = state_.regions[n];
        if (roi.is_elliptical)
            continue;
        orr_coords v[4];
        roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
        for (int k = 0; k < 4; k++)
            if (v[k] == p)
                state_.drag_flags[n] |= static_cast<std::uint8_t>(1 << k);
    }
    for (int n = 0; n < state_.num_regions; n++) {
        const jpx_roi& roi = state_.regions[n];
        // An ellipse with any bit set has been dealt with already. Skipping it avoids repeated
        // work and keeps the mask it was given.
        if (!roi.is_elliptical || state_.drag_flags[n] != 0)
            continue;
        double nx, ny;
        if (roi.nearest_boundary_point(p.x, p.y, nx, ny, NEAR_BOUNDARY, BOUNDARY_PRECISION) >= 0)
            mark_near_ellipse(n);
    }
}

// Works out what moves with the picked anchor, one bit per vertex in each region's mask. The
// anchor index and anchor point must be set beforehand. Pulling an axis end of an ellipse in
// vertex mode reshapes that ellipse alone; in the other cases connected shapes are marked as well.
void jpx_roi_editor::set_drag_flags()
{
    std::fill(state_.drag_flags, state_.drag_flags + MAX_REGIONS, std::uint8_t(0));
    int r = state_.region_idx, k = state_.anchor_idx;
    if (r < 0 || k < 0)
        return;
    const jpx_roi& roi = state_.regions[r];
    if (mode_ == JPX_EDITOR_VERTEX_MODE) {
        state_.drag_flags[r] |= static_cast<std::uint8_t>(1 << k);
        if (!roi.is_elliptical)
            mark_point(state_.anchor_point);
        return;
    }
    if (roi.is_elliptical) {
        mark_near_ellipse(r);
        return;
    }
    orr_coords v[4];
    roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
    // The anchor is the middle of edge k here, so both ends of that edge move. For k = 3 these are
    // vertices 3 and 0, giving the mask 1001 in binary.
    state_.drag_flags[r] |= static_cast<std::uint8_t>((1 << k) | (1 << ((k + 1) & 3)));
    mark_point(v[k]);
    mark_point(v[(k + 1) & 3]);
    for (int n = 0; n < state_.num_regions; n++) {
        const jpx_roi& other = state_.regions[n];
        if (other.is_elliptical)
            continue;
        orr_coords w[4];
        other.get_quadrilateral(w[0], w[1], w[2], w[3]);
        for (int j = 0; j < 4; j++) {
            // Another edge with its middle at the same anchor point is joined there even if its
            // ends differ, for instance a path segment of another width. Both its ends move too,
            // and whatever is attached to them is marked in turn.
            if (mid(w[j], w[(j + 1) & 3]) != state_.anchor_point)
                continue;
            for (int end : {j, (j + 1) & 3}) {
                std::uint8_t bit = static_cast<std::uint8_t>(1 << end);
                if (!(state_.drag_flags[n] & bit)) {
                    state_.drag_flags[n] |= bit;
                    mark_point(w[end]);
                }
            }
        }
    }
}

// Covers the regions taking part in the drag, at their present place or where the pending drag
// would put them. The drag is applied to copies, so the stored regions stay as they are. The
// picked region is included even when its mask is empty.
orr_dims jpx_roi_editor::dragged_regions_box(bool after_move) const
{
    orr_dims box;
    orr_coords delta = after_move ? move_vector(state_.dragged_point) : orr_coords();
    for (int n = 0; n < state_.num_regions; n++) {
        if (state_.drag_flags[n] == 0 && n != state_.region_idx)
            continue;
        jpx_roi copy = state_.regions[n];
        if (after_move && state_.drag_flags[n] != 0)
            apply_drag(copy, state_.drag_flags[n], delta);
        box.unite(roi_box(copy));
    }
    return box;
}

orr_dims jpx_roi_editor::drop_selection()
{
    if (state_.anchor_idx < 0 || state_.region_idx < 0) {
        state_.region_idx = state_.anchor_idx = state_.edge_anchor_idx = -1;
        return orr_dims();
    }
    // The boxes must be taken before the indices and masks are reset, since both calls depend on
    // them. Including the position after the move covers a preview drawn at the drag target.
    orr_dims result = unite(dragged_regions_box(false), dragged_regions_box(true));
    state_.region_idx = state_.anchor_idx = state_.edge_anchor_idx = -1;
    std::fill(state_.drag_flags, state_.drag_flags + MAX_REGIONS, std::uint8_t(0));
    return result;
}

// Selects an anchor exactly at `point`; a point that matches none only drops the old selection.
// Repeated calls with `cycle` at the same point first go through the edges paired with the anchor
// and then move on to the next anchor at that position, which is how coinciding shapes are
// reached.
orr_dims jpx_roi_editor::pick_anchor(orr_coords point, bool cycle)
{
    orr_dims result;
    int start_region = 0, start_anchor = 0;
    bool had_selection = state_.anchor_idx >= 0 && state_.region_idx >= 0;
    if (had_selection) {
        orr_coords anchors[4];
        region_anchors(state_.region_idx, anchors);
        if (anchors[state_.anchor_idx] == point) {
            if (!cycle) {
                state_.anchor_point = point;
                return orr_dims();
            }
            int edge = find_paired_edge(state_.edge_anchor_idx);
            if (edge >= 0) {
                state_.edge_anchor_idx = edge;
                return unite(dragged_regions_box(false), edge_box(state_.region_idx, edge));
            }
            start_region = state_.region_idx;
            start_anchor = state_.anchor_idx + 1;
        }
        result = drop_selection();
    }
    // The next anchor at the point in region and anchor order, wrapping round.
    std::vector<std::pair<int, int>> at_point;
    std::size_t first = 0;
    bool first_set = false;
    for (int n = 0; n < state_.num_regions; n++) {
        orr_coords anchors[4];
        int count = region_anchors(n, anchors);
        for (int k = 0; k < count; k++) {
            // `first` becomes the number of matches that come before the starting place. With
            // matches (0,2), (1,0) and (3,1) and (1,0) selected, the start is (1,1), `first` is 2
            // and (3,1) is chosen. From (3,1) all three come before, and 3 % 3 = 0 leads back to
            // (0,2).
            if (!first_set && (n > start_region || (n == start_region && k >= start_anchor))) {
                first = at_point.size();
                first_set = true;
            }
            if (anchors[k] == point)
                at_point.emplace_back(n, k);
        }
    }
    int found_region = -1, found_anchor = -1;
    if (!at_point.empty()) {
        const auto& f = at_point[first_set ? first % at_point.size() : 0];
        found_region = f.first;
        found_anchor = f.second;
    }
    if (found_region < 0)
        return result;
    state_.region_idx = found_region;
    state_.anchor_idx = found_anchor;
    state_.anchor_point = state_.dragged_point = point;
    state_.edge_anchor_idx = find_paired_edge(-1);
    // The masks depend on the region, anchor index and anchor point set just above, and the box
    // taken next depends on the masks.
    set_drag_flags();
    result.unite(dragged_regions_box(false));
    if (state_.edge_anchor_idx >= 0)
        result.unite(edge_box(found_region, state_.edge_anchor_idx));
    return result;
}

orr_dims jpx_roi_editor::drag_to(orr_coords point)
{
    if (state_.anchor_idx < 0)
        return orr_dims();
    // Takes in the old preview before the target is replaced; the new preview is added afterwards.
    // The regions themselves do not change until move_picked_anchor.
    orr_dims result = unite(dragged_regions_box(false), dragged_regions_box(true));
    state_.dragged_point = point;
    result.unite(dragged_regions_box(true));
    return result;
}

orr_coords jpx_roi_editor::move_vector(orr_coords point) const
{
    orr_coords delta = sub(point, state_.anchor_point);
    if (mode_ == JPX_EDITOR_VERTEX_MODE && state_.region_idx >= 0 && state_.regions[state_.region_idx].is_elliptical) {
        // An axis end point moves by even steps, keeping the ellipse's sizes odd.
        // At the end of the range the step is taken one shorter instead.
        auto even = [](std::int32_t v) {
            if (!(v & 1))
                return v;
            if (v > 0)
                return (v == 0x7FFFFFFF) ? v - 1 : v + 1;
            return v - 1; // odd negatives are above the smallest value
        };
        delta = orr_coords(even(delta.y), even(delta.x));
    }
    return delta;
}

// Moves the vertices selected by `mask` and rebuilds the shape from them. Previews, validity
// checks and the final move all go through this one routine, so what was checked is also what gets
// stored.
void jpx_roi_editor::apply_drag(jpx_roi& roi, std::uint8_t mask, orr_coords delta)
{
    if (mask == 0)
        return;
    if (roi.is_elliptical) {
        if (mask == 15) {
            roi.region.pos = add(roi.region.pos, delta);
            for (orr_coords& v : roi.vertices)
                v = add(v, delta);
            return;
        }
        orr_coords v[4];
        std::copy(roi.vertices, roi.vertices + 4, v);
        int d = -1;
        for (int k = 0; k < 4; k++)
            if (mask & (1 << k)) {
                v[k] = add(v[k], delta);
                if (d < 0)
                    d = k;
            }
        int opp = (d + 2) & 3;
        // If either axis has shrunk to a point it gives no direction or length to build an ellipse
        // from, so the shape is left unchanged.
        if (v[0] == v[2] || v[1] == v[3])
            return;
        // The end opposite the dragged one stays fixed and the new centre lies halfway between
        // them. The other axis keeps its length but is turned to stay perpendicular to the dragged
        // one.
        orr_coords centre = mid(v[d], v[opp]);
        double dragged_half = 0.5 * std::sqrt(dist2(v[d], v[opp]));
        double other_half = 0.5 * std::sqrt(dist2(v[(d + 1) & 3], v[(d + 3) & 3]));
        double dy = static_cast<double>(v[d].y) - v[opp].y, dx = static_cast<double>(v[d].x) - v[opp].x;
        double incl, axis1, axis2;
        // set_oriented_ellipse wants the slope dx/dy of its first, steeper axis. If the dragged
        // axis is the flatter one, the perpendicular has the slope -dy/dx: a dragged axis with dy
        // = 2 and dx = 10 gives -0.2. Dividing by the larger component keeps the slope within -1
        // to 1 and, as the ends differ, the divisor is never zero.
        if (std::fabs(dx) <= std::fabs(dy)) { // the dragged axis is the steeper one
            incl = dx / dy;
            axis1 = dragged_half;
            axis2 = other_half;
        } else {
            incl = -dy / dx;
            axis1 = other_half;
            axis2 = dragged_half;
        }
        orr_coords ref = v[d];
        roi.set_oriented_ellipse(centre, axis1, axis2, incl, roi.is_encoded != 0, roi.coding_priority);
        // Passing the dragged end keeps it at index d. The anchor index and the mask bits refer to
        // that number and would otherwise point to another axis end after the rebuild.
        roi.ellipse_anchor_points(&ref, d);
        return;
    }
    orr_coords v[4];
    roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
    for (int k = 0; k < 4; k++)
        if (mask & (1 << k))
            v[k] = add(v[k], delta);
    roi.set_quadrilateral(v[0], v[1], v[2], v[3], roi.is_encoded != 0, roi.coding_priority);
    // Moving a vertex across the shape can reverse the winding. Exchanging vertices 1 and 3 runs
    // through the same outline the other way round, starting from the same vertex 0. A shape that
    // is still invalid afterwards is for the caller to reject.
    if (!roi.is_valid()) {
        std::swap(roi.vertices[1], roi.vertices[3]);
        if (roi.is_quadrilateral())
            roi.set_quadrilateral(roi.vertices[0], roi.vertices[1], roi.vertices[2], roi.vertices[3], roi.is_encoded != 0,
                                  roi.coding_priority);
    }
    roi.ellipse_anchor_points();
}

// Tries the move on copies and refuses it if any moved region becomes invalid, not only the picked
// one. The slot total includes the regions that stay put, since all share the same limit;
// `check_limit` lets a caller tell an impossible shape from a set that is too large.
bool jpx_roi_editor::move_allowed(orr_coords point, bool check_limit) const
{
    if (state_.anchor_idx < 0 || state_.anchor_idx > 3 || state_.region_idx < 0 || point == state_.anchor_point)
        return false;
    orr_coords delta = move_vector(point);
    int slots = 0;
    for (int n = 0; n < state_.num_regions; n++) {
        jpx_roi copy = state_.regions[n];
        if (state_.drag_flags[n] != 0) {
            apply_drag(copy, state_.drag_flags[n], delta);
            if (!copy.is_valid())
                return false;
        }
        slots += ord_roid_entry_count(copy);
    }
    return !check_limit || slots < 256;
}

orr_dims jpx_roi_editor::move_picked_anchor(orr_coords point)
{
    orr_dims result = unite(dragged_regions_box(false), dragged_regions_box(true));
    // Without the limit a refusal means that the geometry does not work, and the move ends
    // silently. Only a move that fails on the slot count alone gets as far as the warning.
    if (!move_allowed(point, false) || point == state_.anchor_point)
        return result;
    if (!move_allowed(point, true)) {
        orr_warning w(WARNING_LEAD_IN);
        w << "ROI shape edit will cause the maximum number of regions in the JPX ROI Description box to be exceeded.  "
             "Delete or simplify some regions to simple rectangles or ellipses.";
        return result;
    }
    orr_coords delta = move_vector(point);
    push_snapshot();
    // The connected shapes have moved as well, so the box of all regions is taken on both sides of
    // the change.
    result.unite(bounding_box());
    for (int n = 0; n < state_.num_regions; n++)
        apply_drag(state_.regions[n], state_.drag_flags[n], delta);
    result.unite(bounding_box());
    orr_coords moved = add(state_.anchor_point, delta);
    // Rebuilding the shapes rounds to grid positions, so the anchor may not land exactly where the
    // sum puts it. The nearest real anchor is used because pick_anchor matches only exact
    // positions.
    nearest_anchor(moved, false);
    clear_caches();
    result.unite(pick_anchor(moved, true));
    state_.dragged_point = state_.anchor_point;
    result.unite(drop_duplicates());
    return result;
}

// Closes the gap by moving the later regions down, with their masks, since both arrays use the
// same index. A selection behind the gap follows its region; a selection on the removed region
// itself is not handled here, so callers must drop it first.
void jpx_roi_editor::remove_region(int idx)
{
    for (int n = idx; n + 1 < state_.num_regions; n++) {
        state_.regions[n] = state_.regions[n + 1];
        state_.drag_flags[n] = state_.drag_flags[n + 1];
    }
    state_.num_regions--;
    state_.drag_flags[state_.num_regions] = 0;
    if (state_.region_idx > idx)
        state_.region_idx--;
    clear_caches();
}

// Does not check for space: callers must make sure that fewer than MAX_REGIONS regions are
// present.
void jpx_roi_editor::append_region(const jpx_roi& roi)
{
    state_.regions[state_.num_regions] = roi;
    state_.drag_flags[state_.num_regions] = 0;
    state_.num_regions++;
    clear_caches();
}

orr_dims jpx_roi_editor::remove_picked_region()
{
    int r = state_.region_idx;
    // The last remaining region cannot be removed, and neither can one that is invalid.
    if (state_.anchor_idx < 0 || r < 0 || !state_.regions[r].is_valid() || state_.num_regions < 2)
        return orr_dims();
    push_snapshot();
    orr_dims result = drop_selection();
    result.unite(region_box(r));
    remove_region(r);
    result.unite(bounding_box());
    return result;
}

// Adds a shape joined to the picked anchor: an ellipse, or a rectangle or quadrilateral grown from
// the paired edge. In path mode it adds the next segment of a path, on request with a circle at
// the joint. `limit` bounds how far the new shape extends where a shift or a far point is
// computed; an empty one does not restrict it.
orr_dims jpx_roi_editor::attach_region(bool want_ellipse, const orr_dims& limit)
{
    orr_dims result = unite(dragged_regions_box(false), dragged_regions_box(true));
    int r = state_.region_idx, k = state_.anchor_idx, e = state_.edge_anchor_idx;
    // A complexity above 0.99 means 253 or more of the 255 slots are in use, as 252 / 255 is about
    // 0.988. The margin leaves a few slots for the shape to be added.
    if (k < 0 || r < 0 || !state_.regions[r].is_valid() || state_.num_regions > MAX_REGIONS - 1 ||
        complexity() > 0.99)
        return result;
    push_snapshot();
    const jpx_roi s = state_.regions[r];
    orr_coords v[4];
    if (s.is_elliptical)
        std::copy(s.vertices, s.vertices + 4, v);
    else
        s.get_quadrilateral(v[0], v[1], v[2], v[3]);
    orr_coords a = state_.anchor_point;
    orr_coords new_anchor = a;
    jpx_roi n;
    auto five_square = [&n, a]() {
        n.region = orr_dims(ord_coords_sub(a, orr_coords(2, 2)), orr_coords(5, 5));
    };
    if (mode_ != JPX_EDITOR_PATH_MODE) {
        if (want_ellipse) {
            if (s.is_elliptical) {
                // A copy of the ellipse is centred on the picked axis end. Halving with a shift
                // suits odd sizes: a height of 11 gives a half-height of 5 on each side of the
                // centre.
                n.set_ellipse(v[k & 3], orr_coords(s.region.size.y >> 1, s.region.size.x >> 1), s.elliptical_skew);
            } else {
                orr_coords centre;
                double len = 0.0;
                if (e >= 0) {
                    centre = mid(v[e], v[(e + 1) & 3]);
                    len = std::sqrt(dist2(v[e], v[(e + 1) & 3]));
                } else {
                    centre = ord_region_centre(s.region);
                }
                // The paired edge becomes the diameter, with a radius of at least 5: an edge of
                // length 24 gives 12. Without a paired edge the length stays 0 and the minimum
                // applies.
                std::int32_t radius = std::max(5, static_cast<int>(ord_round_coord(len / 2.0)));
                n.set_ellipse(centre, orr_coords(radius, radius), orr_coords());
            }
        } else if (s.is_elliptical && e == 0) {
            n.region = s.region;
        } else if (mode_ == JPX_EDITOR_SKELETON_MODE && !s.is_elliptical) {
            orr_coords anchors[4];
            region_anchors(r, anchors);
            // The shift runs from the middle of the opposite edge to the picked one, so the new
            // shape repeats the region's own extent. With those midpoints at x = 0 and x = 10 the
            // new quadrilateral reaches from 10 to 20. The shared edge is walked backwards to keep
            // the same winding on its other side.
            orr_coords t = sub(anchors[k], anchors[(k + 2) & 3]);
            orr_coords p0 = v[(k + 1) & 3], p1 = v[k];
            limit_shift(limit, p1, p0, t);
            n.set_quadrilateral(p0, p1, add(p1, t), add(p0, t));
        } else {
            // The quadrilateral has collapsed to a line if its vertices coincide in neighbouring
            // pairs, either k with k + 1 or k with k - 1.
            bool segment = !s.is_elliptical &&
                           ((v[(k + 1) & 3] == v[k] && v[(k + 3) & 3] == v[(k + 2) & 3]) ||
                            (v[(k + 3) & 3] == v[k] && v[(k + 1) & 3] == v[(k + 2) & 3]));
            if (mode_ == JPX_EDITOR_VERTEX_MODE && segment) {
                // Mirrors the other end through the picked one, extending the line by its own
                // length: ends at x = 0 and x = 10 with 10 picked give a far end at 20. Repeating
                // both points keeps the new shape a line too.
                orr_coords far = sub(add(v[k], v[k]), v[(k + 2) & 3]);
                if (!limit.is_empty())
                    limit.clip_point(far);
                n.set_quadrilateral(v[k], far, far, v[k]);
            } else {
                orr_coords m, w;
                bool usable = false;
                if (!s.is_elliptical && e >= 0) {
                    m = v[(e + 1) & 3];
                    w = v[e];
                    usable = true;
                } else if (s.is_elliptical && e == 1) {
                    m = v[1];
                    w = v[3];
                    usable = true;
                } else if (s.is_elliptical && e == 2) {
                    m = v[2];
                    w = v[0];
                    usable = true;
                }
                if (usable && m != w) {
                    // This is the edge turned by a right angle, so the new shape is a square on
                    // that edge unless the limit shortens it. For w = (0, 0) and m = (0, 10) as
                    // (y, x), rv is (-10, 0), and the square lies above the edge because y grows
                    // downwards.
                    orr_coords rv(ord_round_coord(static_cast<double>(w.x) - m.x),
                                  ord_round_coord(static_cast<double>(m.y) - w.y));
                    limit_shift(limit, w, m, rv);
                    n.set_quadrilateral(m, w, add(w, rv), add(m, rv));
                } else {
                    // Without an edge of some length there is nothing to build on, so a square of
                    // 5 by 5 is centred on the anchor: for (20, 20) it covers 18 to 22 both ways.
                    five_square();
                }
            }
        }
    } else {
        // Path mode: a new segment continues the path from the anchor.
        orr_coords s1, s2, shift;
        bool junction = false;
        if (s.is_elliptical) {
            orr_coords c = ord_region_centre(s.region);
            bool found = false;
            // An ellipse at a joint gives no direction by itself. The first segment that has an
            // edge centred on the ellipse supplies it: the path goes on from that edge by the
            // segment's own length.
            for (int j = 0; j < state_.num_regions && !found; j++) {
                const jpx_roi& other = state_.regions[j];
                if (other.is_elliptical)
                    continue;
                orr_coords w[4];
                other.get_quadrilateral(w[0], w[1], w[2], w[3]);
                for (int q = 0; q < 4 && !found; q++)
                    if (mid(w[q], w[(q + 1) & 3]) == c) {
                        s1 = w[q];
                        s2 = w[(q + 1) & 3];
                        shift = sub(c, mid(w[(q + 2) & 3], w[(q + 3) & 3]));
                        found = true;
                    }
            }
            if (!found) {
                std::int32_t hy = s.region.size.y >> 1, hx = s.region.size.x >> 1;
                // With no segment attached, the path leaves along the longer side of the ellipse's
                // bounding box, downwards or to the right. The start edge is as wide as the
                // shorter side.
                if (hx < hy) {
                    s1 = ord_coords_sub(c, orr_coords(0, hx));
                    s2 = ord_coords_add(c, orr_coords(0, hx));
                    shift = orr_coords(2 * hy, 0); // half-sizes are below 2^30
                } else {
                    s1 = ord_coords_sub(c, orr_coords(hy, 0));
                    s2 = ord_coords_add(c, orr_coords(hy, 0));
                    shift = orr_coords(0, 2 * hx);
                }
            }
            junction = true;
        } else {
            s1 = v[k];
            s2 = v[(k + 1) & 3];
            // Beside a long side of a segment the new branch starts from the
            // middle part of that side, as wide as the segment is thick.
            double side = std::sqrt(dist2(s1, s2));
            double thick = std::sqrt(dist2(v[(k + 1) & 3], v[(k + 2) & 3]));
            if (a != s1 && a != s2 && thick < side && side > 0.0) {
                // f is the fraction of the side that makes up half the new width. A side of 40 on
                // a segment 10 thick gives f = 0.125, so the start edge reaches 5 to each side of
                // the anchor and is 10 long.
                double f = 0.5 * thick / side;
                double dy = static_cast<double>(s2.y) - s1.y, dx = static_cast<double>(s2.x) - s1.x;
                s1 = orr_coords(ord_round_coord(a.y - f * dy), ord_round_coord(a.x - f * dx));
                s2 = orr_coords(ord_round_coord(a.y + f * dy), ord_round_coord(a.x + f * dx));
            }
            shift = sub(a, mid(v[(k + 2) & 3], v[(k + 3) & 3]));
            for (int j = 0; j < state_.num_regions; j++) {
                const jpx_roi& other = state_.regions[j];
                if (other.is_elliptical &&
                    ord_region_centre(other.region) == a)
                    junction = true;
            }
        }
        double half_len = 0.5 * std::sqrt(dist2(s1, s2));
        // Room is needed for two regions here, the circle and the segment that follows. No circle
        // is added where an ellipse is already centred on the anchor.
        if (want_ellipse && !junction && state_.num_regions < MAX_REGIONS - 1) {
            jpx_roi circle;
            std::int32_t radius = ord_round_coord(half_len);
            circle.set_ellipse(a, orr_coords(radius, radius), orr_coords());
            circle.fit_to_rectangle();
            if (circle.is_valid()) {
                circle.ellipse_anchor_points();
                append_region(circle);
                junction = true;
            }
        }
        limit_shift(limit, s1, s2, shift);
        orr_coords f1 = add(s1, shift), f2 = add(s2, shift);
        // A round joint covers the gap between segments at an angle, so the new one need not
        // follow the slope of the old edge. Its ends are set perpendicular to the path, keeping
        // the width of the start edge.
        if (junction) {
            orr_coords m = mid(s1, s2);
            double ly = shift.y, lx = shift.x;
            double len = std::sqrt(ly * ly + lx * lx);
            if (len > 0.0) {
                double py = -lx / len, px = ly / len; // perpendicular to the path
                double end_y = static_cast<double>(m.y) + shift.y, end_x = static_cast<double>(m.x) + shift.x;
                double reach = half_len;
                // Rounding can put both corners on the same grid point when the width is tiny. The
                // half-width then grows by a tenth at a time, starting from 0.5 if it was zero,
                // until the corners differ; the count only bounds the loop.
                for (int it = 0; it < 200; it++) {
                    f1 = orr_coords(ord_round_coord(end_y - reach * py), ord_round_coord(end_x - reach * px));
                    f2 = orr_coords(ord_round_coord(end_y + reach * py), ord_round_coord(end_x + reach * px));
                    if (f1 != f2)
                        break;
                    reach = (reach > 0.0) ? reach * 1.1 : 0.5;
                }
                s1 = sub(f1, shift);
                s2 = sub(f2, shift);
            }
        }
        n.set_quadrilateral(s1, s2, f2, f1);
        // The opposite vertex order is tried in case the first one has the wrong winding for a
        // valid shape.
        if (!n.is_valid())
            n.set_quadrilateral(s2, s1, f1, f2);
        new_anchor = mid(f1, f2);
    }
    n.is_encoded = 0;
    n.coding_priority = 0;
    n.fit_to_rectangle();
    if (n.is_valid() && state_.num_regions < MAX_REGIONS) {
        n.ellipse_anchor_points();
        append_region(n);
        result.unite(bounding_box());
        // Selecting the far end lets the next call continue the path from there. This comes before
        // the removal of duplicates, which keeps the selected one of two equal regions.
        if (mode_ == JPX_EDITOR_PATH_MODE && new_anchor != a)
            result.unite(pick_anchor(new_anchor, false));
        result.unite(drop_duplicates());
    }
    return result;
}

// Projects `point` onto a line through the picked vertex: the axis of an ellipse, or the closer of
// the two edges that meet there. It is left unchanged when the result is false, as it is outside
// vertex mode.
bool jpx_roi_editor::split_point(orr_coords& point) const
{
    int r = state_.region_idx, k = state_.anchor_idx;
    if (r < 0 || k < 0 || mode_ != JPX_EDITOR_VERTEX_MODE)
        return false;
    const jpx_roi& roi = state_.regions[r];
    orr_coords v[4];
    if (roi.is_elliptical) {
        orr_coords foot;
        if (!project_onto_line(point, roi.vertices[k & 3], roi.vertices[(k + 2) & 3], foot))
            return false;
        point = foot;
        return true;
    }
    roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
    orr_coords sel = v[k];
    bool found = false;
    double best = 0.0;
    orr_coords result;
    for (int other : {(k + 1) & 3, (k + 3) & 3}) {
        orr_coords foot;
        // An edge without length gives no line, and a foot on the picked vertex itself would not
        // be a separate point.
        if (!project_onto_line(point, sel, v[other], foot) || foot == sel)
            continue;
        double d = dist2(foot, point);
        if (!found || d < best) {
            found = true;
            best = d;
            result = foot;
        }
    }
    if (found)
        point = result;
    return found;
}

// Numbers the anchors of all regions in one sequence, so that callers can count n upwards until 0
// is returned. With two rectangles, n = 5 is anchor 1 of the second. The result combines 1 for
// found, 2 for an encoded region and 4 for the picked anchor. For a drag there is just one anchor,
// at its target.
int jpx_roi_editor::anchor_at(int n, orr_coords& point, bool selected_only, bool dragged) const
{
    if (dragged) {
        if (n != 0 || state_.anchor_idx < 0)
            return 0;
        point = add(state_.anchor_point, move_vector(state_.dragged_point));
        return 1 | 4 | (state_.regions[state_.region_idx].is_encoded ? 2 : 0);
    }
    for (int r = 0; r < state_.num_regions; r++) {
        if (selected_only && r != state_.region_idx)
            continue;
        orr_coords anchors[4];
        int count = region_anchors(r, anchors);
        if (n >= count) {
            n -= count;
            continue;
        }
        point = anchors[n];
        int code = 1;
        if (r == state_.region_idx && n == state_.anchor_idx)
            code |= 4;
        if (state_.regions[r].is_encoded)
            code |= 2;
        return code;
    }
    return 0;
}

int jpx_roi_editor::coincident_anchor_count(int& region_idx) const
{
    region_idx = state_.region_idx;
    if (state_.anchor_idx < 0 || state_.region_idx < 0)
        return -1;
    int count = 0;
    for (int r = 0; r < state_.num_regions; r++) {
        orr_coords anchors[4];
        int c = region_anchors(r, anchors);
        for (int k = 0; k < c; k++)
            if (anchors[k] == state_.anchor_point)
                count++;
    }
    return count;
}

int jpx_roi_editor::ellipse_at(int n, orr_coords& centre, orr_coords& extent, orr_coords& skew, bool selected_only,
                               bool dragged) const
{
    if (dragged && state_.anchor_idx < 0)
        return 0;
    orr_coords delta = dragged ? move_vector(state_.dragged_point) : orr_coords();
    for (int r = 0; r < state_.num_regions; r++) {
        if (selected_only && r != state_.region_idx)
            continue;
        if (dragged && state_.drag_flags[r] == 0)
            continue;
        jpx_roi roi = state_.regions[r];
        if (!roi.is_elliptical)
            continue;
        // n counts only the ellipses that passed the filters above, so it is lowered after those
        // tests.
        if (n-- > 0)
            continue;
        if (dragged)
            apply_drag(roi, state_.drag_flags[r], delta);
        centre = ord_region_centre(roi.region);
        extent = orr_coords(roi.region.size.y >> 1, roi.region.size.x >> 1);
        skew = roi.elliptical_skew;
        int code = 1;
        if (roi.is_encoded)
            code |= 2;
        // Edge index 0 on an ellipse stands for its outline, so this marks the outline as the
        // selected edge.
        if (r == state_.region_idx && state_.edge_anchor_idx == 0)
            code |= 4;
        return code;
    }
    return 0;
}

// Fills a mask per region in which bit i says that edge i is also an edge of another region. Each
// pair is visited from both sides, so both partners get their bit. The result is kept until the
// caches are cleared, which every change to the regions has to do.
void jpx_roi_editor::find_shared_edges()
{
    if (state_.shared_edges_valid)
        return;
    std::fill(state_.shared_edge_flags, state_.shared_edge_flags + MAX_REGIONS, std::uint8_t(0));
    for (int r = 0; r < state_.num_regions; r++) {
        const jpx_roi& a = state_.regions[r];
        if (a.is_elliptical)
            continue;
        orr_coords v[4];
        a.get_quadrilateral(v[0], v[1], v[2], v[3]);
        for (int q = 0; q < state_.num_regions; q++) {
            const jpx_roi& b = state_.regions[q];
            // The bounding regions are compared first to avoid sixteen edge comparisons for shapes
            // that lie apart.
            if (q == r || b.is_elliptical || !a.region.intersects(b.region))
                continue;
            orr_coords w[4];
            b.get_quadrilateral(w[0], w[1], w[2], w[3]);
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    if (edges_equal(v[i], v[(i + 1) & 3], w[j], w[(j + 1) & 3]))
                        state_.shared_edge_flags[r] |= static_cast<std::uint8_t>(1 << i);
        }
    }
    state_.shared_edges_valid = true;
}

int jpx_roi_editor::edge_at(int n, orr_coords& from, orr_coords& to, bool selected_only, bool dragged, bool with_shared)
{
    if (with_shared)
        find_shared_edges();
    bool drag_active = state_.anchor_idx >= 0 && state_.dragged_point != state_.anchor_point;
    orr_coords delta = dragged ? move_vector(state_.dragged_point) : orr_coords();
    for (int r = 0; r < state_.num_regions; r++) {
        if (selected_only && r != state_.region_idx)
            continue;
        // During a drag the unmoved edges are restricted to the same regions as the moved ones, so
        // a given n refers to the same edge in both forms.
        if ((dragged || drag_active) && state_.drag_flags[r] == 0)
            continue;
        jpx_roi roi = state_.regions[r];
        if (dragged && !roi.is_elliptical) {
            orr_coords v[4];
            roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
            // The vertices are moved directly instead of through apply_drag, which may reverse
            // their order when the shape becomes invalid. Edge n thus keeps its number, as the
            // shared edge bits require, and a preview exists for invalid shapes too.
            for (int k = 0; k < 4; k++)
                if (state_.drag_flags[r] & (1 << k))
                    v[k] = add(v[k], delta);
            std::copy(v, v + 4, roi.vertices);
            roi.flags |= jpx_roi::JPX_QUADRILATERAL_ROI;
        } else if (dragged) {
            apply_drag(roi, state_.drag_flags[r], delta);
        }
        int count = roi.is_elliptical ? 2 : 4;
        if (n >= count) {
            n -= count;
            continue;
        }
        if (roi.is_elliptical) {
            from = roi.vertices[n];
            to = roi.vertices[n + 2];
        } else {
            orr_coords v[4];
            roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
            from = v[n];
            to = v[(n + 1) & 3];
        }
        int code = 1;
        if (roi.is_encoded)
            code |= 2;
        if (r == state_.region_idx && from == state_.anchor_point)
            code |= 4;
        if (with_shared && !roi.is_elliptical && (state_.shared_edge_flags[r] & (1 << n)))
            code |= 8;
        return code;
    }
    return 0;
}

// Takes the edge numbers handed out by find_paired_edge: for an ellipse 0 is the whole outline and
// 1 and 2 are the axes. An unknown region or ellipse edge gives an empty box.
orr_dims jpx_roi_editor::edge_box(int region_idx, int n) const
{
    if (region_idx < 0 || region_idx >= state_.num_regions)
        return orr_dims();
    const jpx_roi& roi = state_.regions[region_idx];
    if (roi.is_elliptical) {
        if (n == 0)
            return roi.region;
        if (n == 1 || n == 2)
            return point_box(roi.vertices[n - 1], roi.vertices[n + 1]);
        return orr_dims();
    }
    orr_coords v[4];
    roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
    return point_box(v[n & 3], v[(n + 1) & 3]);
}

// Must be called before the regions change. A new edit makes the undone states unreachable, so the
// redo list is cleared even when undo is switched off.
void jpx_roi_editor::push_snapshot()
{
    redo_.clear();
    if (undo_limit_ <= 0)
        return;
    // Makes room before the new entry goes in: with a limit of 3 and three snapshots, the oldest
    // is dropped and the count is 3 again.
    while (static_cast<int>(undo_.size()) >= undo_limit_)
        undo_.pop_back();
    state snap = state_;
    // Selection, masks and cache marks describe the moment rather than the shapes, so a restored
    // state starts without them.
    snap.region_idx = snap.anchor_idx = snap.edge_anchor_idx = -1;
    std::fill(snap.drag_flags, snap.drag_flags + MAX_REGIONS, std::uint8_t(0));
    snap.path_flags_valid = snap.shared_edges_valid = false;
    undo_.push_front(std::move(snap));
}

// Undo and redo are the same step with the two lists exchanged: the current state goes to the
// front of one while the front of the other takes its place. An empty source list changes nothing,
// not even the selection.
orr_dims jpx_roi_editor::exchange_with(std::deque<state>& from, std::deque<state>& to)
{
    if (from.empty())
        return orr_dims();
    orr_dims result = bounding_box(true);
    // The preview of a pending drag depends on the current state, so the selection is dropped
    // before that state is moved away.
    result.unite(drop_selection());
    state old = std::move(state_);
    state_ = std::move(from.front());
    from.pop_front();
    to.push_front(std::move(old));
    state_.region_idx = state_.anchor_idx = state_.edge_anchor_idx = -1;
    std::fill(state_.drag_flags, state_.drag_flags + MAX_REGIONS, std::uint8_t(0));
    clear_caches();
    result.unite(bounding_box(true));
    return result;
}

orr_dims jpx_roi_editor::undo() { return exchange_with(undo_, redo_); }
orr_dims jpx_roi_editor::redo() { return exchange_with(redo_, undo_); }

orr_dims jpx_roi_editor::drop_duplicates()
{
    orr_dims result;
    // Edges are compared without regard to direction, and those of zero length are ignored. A line
    // that lies exactly on one side of a quadrilateral is thus covered by it and can go.
    auto covered = [](const jpx_roi& small, const jpx_roi& big) {
        // Every non-degenerate edge of `small` is an edge of `big`.
        orr_coords v[4], w[4];
        small.get_quadrilateral(v[0], v[1], v[2], v[3]);
        big.get_quadrilateral(w[0], w[1], w[2], w[3]);
        for (int i = 0; i < 4; i++) {
            if (v[i] == v[(i + 1) & 3])
                continue;
            bool found = false;
            for (int j = 0; j < 4 && !found; j++)
                found = edges_equal(v[i], v[(i + 1) & 3], w[j], w[(j + 1) & 3]);
            if (!found)
                return false;
        }
        return true;
    };
    // The selection has to be dropped first, because remove_region only corrects an index that
    // lies behind the removed one.
    auto remove = [this, &result](int idx) {
        if (idx == state_.region_idx)
            result.unite(drop_selection());
        remove_region(idx);
    };
    for (int i = 0; i < state_.num_regions; i++) {
        for (int j = i + 1; j < state_.num_regions; j++) {
            const jpx_roi& a = state_.regions[i];
            const jpx_roi& b = state_.regions[j];
            if (a.is_elliptical != b.is_elliptical)
                continue;
            if (a.equals(b)) {
                // Of two equal regions the picked one survives, so the selection is not lost to a
                // duplicate. If neither is picked the later one goes.
                int victim = (j == state_.region_idx) ? i : j;
                remove(victim);
                if (victim == i)
                    i--;
                break;
            }
            if (a.is_elliptical)
                continue;
            if (covered(b, a)) {
                remove(j);
                break;
            }
            if (covered(a, b)) {
                remove(i);
                i--; // the region moving into place i is examined next
                break;
            }
        }
    }
    return result;
}

// Detaches the picked region from others that have an anchor at the same place by moving it one
// grid step. The mask is built for this region alone, unlike in set_drag_flags, so the neighbours
// stay put.
orr_dims jpx_roi_editor::separate_anchor()
{
    int r = state_.region_idx, k = state_.anchor_idx;
    if (r < 0 || k < 0 || !state_.regions[r].is_valid())
        return orr_dims();
    push_snapshot();
    orr_dims result = unite(dragged_regions_box(false), region_box(r));
    auto occupied = [this, r](orr_coords p) {
        for (int n = 0; n < state_.num_regions; n++) {
            if (n == r)
                continue;
            orr_coords anchors[4];
            int c = region_anchors(n, anchors);
            for (int q = 0; q < c; q++)
                if (anchors[q] == p)
                    return true;
        }
        return false;
    };
    orr_coords at = state_.anchor_point;
    if (!occupied(at))
        return result;
    const jpx_roi& roi = state_.regions[r];
    std::uint8_t mask;
    if (roi.is_elliptical)
        mask = (mode_ == JPX_EDITOR_VERTEX_MODE) ? static_cast<std::uint8_t>(1 << k) : 15;
    else if (mode_ == JPX_EDITOR_VERTEX_MODE)
        mask = static_cast<std::uint8_t>(1 << k);
    else
        mask = static_cast<std::uint8_t>((1 << k) | (1 << ((k + 1) & 3)));
    const int steps[3] = {0, 1, -1};
    for (int counter = 1; counter <= 8; counter++) {
        // The counter is read as two base-3 digits, the first for y and the second for x: 1 gives
        // (0, 1), 2 gives (0, -1), 3 gives (1, 0) and 8 gives (-1, -1). Starting at 1 leaves out
        // the zero offset, and all eight neighbours are covered.
        orr_coords offset(steps[(counter / 3) % 3], steps[counter % 3]);
        orr_coords target = add(at, offset);
        if (occupied(target))
            continue;
        jpx_roi copy = roi;
        apply_drag(copy, mask, offset);
        if (!copy.is_valid())
            continue;
        int old_edge = state_.edge_anchor_idx;
        std::fill(state_.drag_flags, state_.drag_flags + MAX_REGIONS, std::uint8_t(0));
        state_.regions[r] = copy;
        // The old selection is erased directly so that the following pick starts afresh at the new
        // position instead of treating the old anchor as current.
        state_.region_idx = state_.anchor_idx = state_.edge_anchor_idx = -1;
        clear_caches();
        pick_anchor(target, false);
        // A fresh pick pairs the anchor with its first edge. If the second was selected before,
        // one cycling step brings it back.
        if (state_.edge_anchor_idx != old_edge) {
            pick_anchor(target, true);
            if (state_.edge_anchor_idx != old_edge)
                pick_anchor(target, false);
        }
        result.unite(region_box(r));
        return result;
    }
    return result;
}
