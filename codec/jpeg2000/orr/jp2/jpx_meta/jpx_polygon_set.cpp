// Polygon sets: quadrilaterals with linked edges, built from closed outlines.

#include "orr/jp2/jpx_meta/jpx_polygon_set.h"

#include <algorithm>
#include <cmath>

#include "orr/jp2/jpx_meta/jpx_roi.h"
#include "orr/jp2/jpx_meta/jpx_roi_editor.h"

namespace {

using wide = __int128; // products of 33-bit coordinate differences need 66 bits

// Twice the signed area of (o, a, b); its sign tells on which side of o->a b lies.
wide orient(orr_coords o, orr_coords a, orr_coords b)
{
    return wide(std::int64_t(a.x) - o.x) * (std::int64_t(b.y) - o.y) -
           wide(std::int64_t(a.y) - o.y) * (std::int64_t(b.x) - o.x);
}

int sign(wide v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

bool proper_cross(orr_coords a, orr_coords b, orr_coords c, orr_coords d)
{
    return sign(orient(a, b, c)) * sign(orient(a, b, d)) < 0 && sign(orient(c, d, a)) * sign(orient(c, d, b)) < 0;
}

bool on_segment(orr_coords p, orr_coords a, orr_coords b)
{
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
    int votes = 0;
    for (int i = 0; i < m; i++) {
        const orr_coords a = points[i], b = points[i + 1];
        if (a == b)
            continue;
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
                note((lc * sd - ld * sc) / (lc - ld));
            }
        }
        if (right != left)
            votes += right ? 1 : -1;
    }
    if (votes == 0) {
        // In a spiky outline every edge may see others on both sides and the
        // vote ties; the outline is still simple, and its signed area tells
        // the orientation.
        wide area = 0;
        for (int i = 0; i < m; i++)
            area += wide(points[i].x) * points[i + 1].y - wide(points[i + 1].x) * points[i].y;
        votes = area > 0 ? 1 : (area < 0 ? -1 : 0);
    }
    return votes;
}

bool polygon_set::from_path(jpx_roi_editor& editor, int count, const int* list, orr_coords a)
{
    clear();
    if (count < 0 || count > 256 || list == nullptr)
        return false;
    outline.push_back(a);
    for (int n = 0; n < count; n++) {
        const int idx = list[n];
        const int cls = editor.get_path_class(idx);
        if (cls < 64 || cls >= 192)
            continue; // junctions and other regions
        members.set(std::size_t(idx));
        orr_coords p, q;
        editor.path_segment_ends(idx, p, q);
        if (p == q)
            continue;
        const orr_coords at = outline.back();
        if (!(p == at) && !(q == at)) {
            clear();
            return false;
        }
        const jpx_roi& roi = editor.get_regions()[idx];
        orr_coords v[4];
        roi.get_quadrilateral(v[0], v[1], v[2], v[3]);
        vertices.insert(vertices.end(), v, v + 4);
        outline.push_back(p == at ? q : p);
    }
    const int m = num_quads();
    const int orientation = is_simple_outline(outline.data(), static_cast<int>(outline.size()));
    if (m == 0 || orientation == 0) {
        clear();
        return false;
    }
    auto mid = [](orr_coords x, orr_coords y) {
        return orr_coords(static_cast<std::int32_t>((std::int64_t(x.y) + y.y + 1) >> 1),
                          static_cast<std::int32_t>((std::int64_t(x.x) + y.x + 1) >> 1));
    };
    // Edge 0 of each quadrilateral faces its segment's start on the outline
    // and edge 2 the next outline point.
    for (int i = 0; i < m; i++) {
        orr_coords* v = &vertices[std::size_t(4) * i];
        int r = 0;
        while (r < 4 && !(mid(v[r], v[(r + 1) & 3]) == outline[std::size_t(i)] &&
                          mid(v[(r + 2) & 3], v[(r + 3) & 3]) == outline[std::size_t(i) + 1]))
            r++;
        if (r == 4) {
            clear();
            return false;
        }
        std::rotate(v, v + r, v + 4);
    }
    links.assign(vertices.size(), OPEN);
    for (int i = 0; i < m; i++) {
        links[std::size_t(4) * i + 1] = orientation > 0 ? OUTSIDE : OPEN;
        links[std::size_t(4) * i + 3] = orientation > 0 ? OPEN : OUTSIDE;
    }
    for (int i = 0; i < m; i++) {
        orr_coords* v = &vertices[std::size_t(4) * i];
        const int prev = (i + m - 1) % m, next = (i + 1) % m;
        orr_coords* pv = &vertices[std::size_t(4) * prev];
        orr_coords* nv = &vertices[std::size_t(4) * next];
        int& l0 = links[std::size_t(4) * i];
        if (v[0] == pv[3] && v[1] == pv[2]) {
            l0 = 4 * prev + 2;
        } else if (!(v[0] == pv[3])) {
            v[0] = outline[std::size_t(i)];
            l0 = OUTSIDE;
        } else {
            l0 = OPEN;
        }
        int& l2 = links[std::size_t(4) * i + 2];
        if (v[2] == nv[1] && v[3] == nv[0]) {
            l2 = 4 * next;
        } else if (!(v[2] == nv[1])) {
            v[2] = outline[std::size_t(i) + 1];
            l2 = OUTSIDE;
        } else {
            l2 = OPEN;
        }
    }
    if (!links_consistent()) {
        clear();
        return false;
    }
    return true;
}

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
        orr_coords* v = &vertices[std::size_t(4) * i];
        v[0] = points[i];
        v[1] = v[2] = points[i + 1];
        v[3] = points[i];
        int* l = &links[std::size_t(4) * i];
        l[0] = orientation > 0 ? OUTSIDE : OPEN;
        l[2] = orientation > 0 ? OPEN : OUTSIDE;
        l[1] = 4 * ((i + 1) % m) + 3;
        l[3] = 4 * ((i + m - 1) % m) + 1;
    }
    if (!links_consistent()) {
        clear();
        return false;
    }
    return true;
}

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
    if (&other == this || num_quads() + other.num_quads() > MAX_QUADS || !contains(other))
        return false;
    const int base = static_cast<int>(links.size());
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
        if (l < 0 || std::size_t(l) >= links.size() || links[std::size_t(l)] != static_cast<int>(i))
            return false;
    }
    return true;
}

bool polygon_set::is_open(int e) const
{
    return links[std::size_t(e)] == OPEN && !(edge_start(e) == edge_end(e));
}

bool polygon_set::has_open_edge() const
{
    for (int e = 0; e < static_cast<int>(links.size()); e++)
        if (is_open(e))
            return true;
    return false;
}

// Collects the corners that must move with `vertex`: a corner shared with a
// linked neighbour edge carries that neighbour's coincident corner along, and
// so on along the links. False when a corner would have to go two ways.
bool polygon_set::follow_corner(int vertex, orr_coords to, std::vector<corner_move>& moves, std::vector<int>* reads) const
{
    const orr_coords from = vertices[std::size_t(vertex)];
    // move_slot[v] is one more than v's place in `moves` (0: not moving), so
    // long chains of shared corners are followed in linear time.
    std::vector<int>& slot = move_slot;
    if (slot.size() < vertices.size())
        slot.resize(vertices.size(), 0);
    for (std::size_t i = 0; i < moves.size(); i++)
        slot[std::size_t(moves[i].vertex)] = static_cast<int>(i) + 1;
    struct reset_slots {
        std::vector<int>& slot;
        const std::vector<corner_move>& moves;
        ~reset_slots()
        {
            for (const corner_move& m : moves)
                slot[std::size_t(m.vertex)] = 0;
        }
    } reset{slot, moves};
    std::vector<int> pending{vertex};
    auto add = [&](int v) {
        if (slot[std::size_t(v)] != 0)
            return moves[std::size_t(slot[std::size_t(v)] - 1)].to == to;
        moves.push_back({v, to});
        slot[std::size_t(v)] = static_cast<int>(moves.size());
        pending.push_back(v);
        return true;
    };
    if (slot[std::size_t(vertex)] != 0)
        return moves[std::size_t(slot[std::size_t(vertex)] - 1)].to == to;
    moves.push_back({vertex, to});
    slot[std::size_t(vertex)] = static_cast<int>(moves.size());
    const int size = static_cast<int>(links.size());
    while (!pending.empty()) {
        const int v = pending.back();
        pending.pop_back();
        const int q = v & ~3, k = v & 3;
        const int out = links[std::size_t(v)], in = links[std::size_t(q + ((k + 3) & 3))];
        if (reads != nullptr) {
            reads->push_back(v >> 2);
            for (int l : {out, in})
                if (l >= 0 && l < size)
                    reads->push_back(l >> 2);
        }
        if (out >= 0 && out < size) {
            const int partner = (out & ~3) + ((out + 1) & 3); // linked edges run reversed
            if (vertices[std::size_t(partner)] == from && !add(partner))
                return false;
        }
        if (in >= 0 && in < size && vertices[std::size_t(in)] == from && !add(in))
            return false;
    }
    return true;
}

// A piece may stand when it is a valid region and no outside edge of the
// set (other than its own) cuts through it.
bool polygon_set::piece_key::operator==(const piece_key& o) const
{
    for (int i = 0; i < 9; i++)
        if (c[i] != o.c[i])
            return false;
    return true;
}

std::size_t polygon_set::piece_key_hash::operator()(const piece_key& k) const
{
    std::uint64_t h = 0;
    for (std::int32_t x : k.c) {
        h = (h ^ std::uint32_t(x)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 31;
    }
    return std::size_t(h);
}

bool polygon_set::piece_allowed(const orr_coords v[4], int own_quad) const
{
    piece_key key;
    for (int k = 0; k < 4; k++) {
        key.c[2 * k] = v[k].y;
        key.c[2 * k + 1] = v[k].x;
    }
    key.c[8] = own_quad;
    const auto known = piece_verdicts.find(key);
    if (known != piece_verdicts.end())
        return known->second;
    const bool allowed = piece_allowed_uncached(v, own_quad);
    piece_verdicts.emplace(key, allowed);
    return allowed;
}

bool polygon_set::piece_allowed_uncached(const orr_coords v[4], int own_quad) const
{
    jpx_roi roi;
    roi.set_quadrilateral(v[0], v[1], v[2], v[3]);
    if (!roi.is_valid())
        return false;
    // An outside edge cuts the piece when it crosses one of its edges or runs
    // through its interior without crossing (a whole stretch of outline
    // enclosed by it).
    const std::vector<orr_coords> piece{v[0], v[1], v[2], v[3], v[0]};
    // An edge can only cross or enter the piece where their boxes meet.
    std::int32_t y0 = v[0].y, y1 = y0, x0 = v[0].x, x1 = x0;
    for (int k = 1; k < 4; k++) {
        y0 = std::min(y0, v[k].y), y1 = std::max(y1, v[k].y);
        x0 = std::min(x0, v[k].x), x1 = std::max(x1, v[k].x);
    }
    if (!grid.ready)
        build_edge_grid();
    if (grid.rows == 0)
        return true;
    const std::int64_t r0 = std::max<std::int64_t>(0, (y0 - grid.y0) / grid.cell);
    const std::int64_t r1 = std::min<std::int64_t>(grid.rows - 1, (y1 - grid.y0) / grid.cell);
    const std::int64_t c0 = std::max<std::int64_t>(0, (x0 - grid.x0) / grid.cell);
    const std::int64_t c1 = std::min<std::int64_t>(grid.cols - 1, (x1 - grid.x0) / grid.cell);
    if (std::int64_t(y1) < grid.y0 || std::int64_t(x1) < grid.x0 || r0 > r1 || c0 > c1)
        return true;
    const unsigned query = ++grid.query;
    if (query == 0)
        std::fill(grid.seen.begin(), grid.seen.end(), 0u);
    for (std::int64_t r = r0; r <= r1; r++)
        for (std::int64_t c = c0; c <= c1; c++) {
            const std::size_t cell = std::size_t(r * grid.cols + c);
            for (int i = grid.start[cell]; i < grid.start[cell + 1]; i++) {
                const int e = grid.edges[std::size_t(i)];
                if (grid.seen[std::size_t(e)] == query || (e >> 2) == own_quad)
                    continue;
                grid.seen[std::size_t(e)] = query;
                const orr_coords a = edge_start(e), b = edge_end(e);
                if (std::max(a.y, b.y) < y0 || std::min(a.y, b.y) > y1 || std::max(a.x, b.x) < x0 ||
                    std::min(a.x, b.x) > x1)
                    continue;
                for (int k = 0; k < 4; k++)
                    if (proper_cross(a, b, v[k], v[(k + 1) & 3]))
                        return false;
                if (locate(a.y, a.x, piece, 1) > 0 || locate(b.y, b.x, piece, 1) > 0 ||
                    locate(std::int64_t(a.y) + b.y, std::int64_t(a.x) + b.x, piece, 2) > 0)
                    return false;
            }
        }
    return true;
}

void polygon_set::build_edge_grid() const
{
    edge_grid& g = grid;
    g.ready = true;
    g.rows = g.cols = 0;
    g.start.clear();
    g.edges.clear();
    g.seen.assign(links.size(), 0u);
    g.query = 0;
    std::vector<int> outside;
    std::int64_t y0 = 0, y1 = 0, x0 = 0, x1 = 0;
    for (int e = 0; e < static_cast<int>(links.size()); e++) {
        if (links[std::size_t(e)] != OUTSIDE)
            continue;
        const orr_coords a = edge_start(e), b = edge_end(e);
        if (outside.empty())
            y0 = y1 = a.y, x0 = x1 = a.x;
        y0 = std::min<std::int64_t>({y0, a.y, b.y}), y1 = std::max<std::int64_t>({y1, a.y, b.y});
        x0 = std::min<std::int64_t>({x0, a.x, b.x}), x1 = std::max<std::int64_t>({x1, a.x, b.x});
        outside.push_back(e);
    }
    if (outside.empty())
        return;
    // About one cell per edge along each side's square root.
    std::int64_t side = 1;
    while (side * side < std::int64_t(outside.size()))
        side++;
    const std::int64_t extent = std::max(y1 - y0, x1 - x0) + 1;
    g.cell = std::max<std::int64_t>(1, (extent + side - 1) / side);
    g.y0 = y0, g.x0 = x0;
    g.rows = static_cast<int>((y1 - y0) / g.cell + 1);
    g.cols = static_cast<int>((x1 - x0) / g.cell + 1);
    const std::size_t cells = std::size_t(g.rows) * std::size_t(g.cols);
    g.start.assign(cells + 1, 0);
    auto span = [&](int e, auto&& visit) {
        const orr_coords a = edge_start(e), b = edge_end(e);
        const std::int64_t r0 = (std::min(a.y, b.y) - g.y0) / g.cell, r1 = (std::max(a.y, b.y) - g.y0) / g.cell;
        const std::int64_t c0 = (std::min(a.x, b.x) - g.x0) / g.cell, c1 = (std::max(a.x, b.x) - g.x0) / g.cell;
        for (std::int64_t r = r0; r <= r1; r++)
            for (std::int64_t c = c0; c <= c1; c++)
                visit(std::size_t(r * g.cols + c));
    };
    for (int e : outside)
        span(e, [&](std::size_t cell) { g.start[cell + 1]++; });
    for (std::size_t c = 0; c < cells; c++)
        g.start[c + 1] += g.start[c];
    g.edges.resize(std::size_t(g.start[cells]));
    std::vector<int> fill(g.start.begin(), g.start.end() - 1);
    for (int e : outside)
        span(e, [&](std::size_t cell) { g.edges[std::size_t(fill[cell]++)] = e; });
}

bool polygon_set::apply_moves(const std::vector<corner_move>& moves)
{
    // The outline is what is being filled: a corner of an outside edge stays.
    for (const corner_move& m : moves) {
        const int q = m.vertex & ~3, k = m.vertex & 3;
        if (!(vertices[std::size_t(m.vertex)] == m.to) &&
            (links[std::size_t(m.vertex)] == OUTSIDE || links[std::size_t(q + ((k + 3) & 3))] == OUTSIDE))
            return false;
    }
    std::vector<orr_coords> saved;
    saved.reserve(moves.size());
    for (const corner_move& m : moves) {
        saved.push_back(vertices[std::size_t(m.vertex)]);
        vertices[std::size_t(m.vertex)] = m.to;
    }
    bool ok = true;
    for (std::size_t i = 0; ok && i < moves.size(); i++) {
        const int q = moves[i].vertex >> 2;
        ok = piece_allowed(&vertices[std::size_t(4) * q], q);
    }
    if (!ok)
        for (std::size_t i = moves.size(); i-- > 0;)
            vertices[std::size_t(moves[i].vertex)] = saved[i];
    return ok;
}

void polygon_set::refresh_stitch_memo()
{
    stitch_memo& m = memo;
    const int quads = num_quads(), seen = static_cast<int>(m.vertices.size() / 4);
    m.stamp++;
    bool reset = m.removals != removals || quads < seen;
    for (std::size_t e = 0; !reset && e < m.links.size(); e++)
        reset = (m.links[e] == OUTSIDE) != (links[e] == OUTSIDE);
    if (reset) {
        m.removals = removals;
        m.changed_at.assign(std::size_t(quads), m.stamp);
        m.scanned_at.assign(links.size(), -1);
        m.reads.assign(links.size(), {});
        return;
    }
    for (int q = 0; q < seen; q++)
        for (int k = 4 * q; k < 4 * q + 4; k++)
            if (!(m.vertices[std::size_t(k)] == vertices[std::size_t(k)]) || m.links[std::size_t(k)] != links[std::size_t(k)]) {
                m.changed_at[std::size_t(q)] = m.stamp;
                break;
            }
    m.changed_at.resize(std::size_t(quads), m.stamp);
    m.scanned_at.resize(links.size(), -1);
    m.reads.resize(links.size());
}

bool polygon_set::stitch_step()
{
    refresh_stitch_memo();
    stitch_memo& m = memo;
    bool changed = false;
    const int size = static_cast<int>(links.size());
    struct candidate {
        int edge;
        bool shares;
    };
    auto d2 = [](orr_coords a, orr_coords b) {
        const double dy = double(a.y) - b.y, dx = double(a.x) - b.x;
        return dy * dy + dx * dx;
    };
    std::vector<std::pair<candidate, double>> found;
    std::vector<corner_move> moves;
    std::vector<int> reads, read_by(std::size_t(num_quads()), -1); // read_by: last edge whose reads hold the quad
    for (int e = 0; e < size; e++) {
        if (!is_open(e))
            continue;
        const long scanned = m.scanned_at[std::size_t(e)];
        bool known = scanned >= 0;
        for (std::size_t i = 0; known && i < m.reads[std::size_t(e)].size(); i++)
            known = m.changed_at[std::size_t(m.reads[std::size_t(e)][i])] <= scanned;
        const orr_coords es = edge_start(e), ee = edge_end(e);
        found.clear();
        for (int f = 0; f < size; f++) {
            if ((f >> 2) == (e >> 2) || !is_open(f) || (known && m.changed_at[std::size_t(f >> 2)] <= scanned))
                continue;
            const orr_coords fs = edge_start(f), fe = edge_end(f);
            const bool shares = es == fs || es == fe || ee == fs || ee == fe;
            found.push_back({{f, shares}, d2(es, fe) + d2(ee, fs)});
        }
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            if (a.first.shares != b.first.shares)
                return a.first.shares;
            return a.second < b.second;
        });
        reads.clear();
        if (known)
            reads = m.reads[std::size_t(e)];
        reads.push_back(e >> 2);
        for (int q : reads)
            read_by[std::size_t(q)] = e;
        bool stitched = false;
        for (const auto& c : found) {
            const int f = c.first.edge;
            moves.clear();
            const std::size_t had = reads.size();
            const bool follows = follow_corner(e, edge_end(f), moves, &reads) &&
                                 follow_corner((e & ~3) + ((e + 1) & 3), edge_start(f), moves, &reads);
            std::size_t kept = had;
            for (std::size_t i = had; i < reads.size(); i++)
                if (read_by[std::size_t(reads[i])] != e) {
                    read_by[std::size_t(reads[i])] = e;
                    reads[kept++] = reads[i];
                }
            reads.resize(kept);
            if (!follows || !apply_moves(moves))
                continue;
            links[std::size_t(e)] = f;
            links[std::size_t(f)] = e;
            m.stamp++;
            for (const corner_move& mv : moves)
                m.changed_at[std::size_t(mv.vertex >> 2)] = m.stamp;
            m.changed_at[std::size_t(e >> 2)] = m.changed_at[std::size_t(f >> 2)] = m.stamp;
            changed = stitched = true;
            break;
        }
        if (stitched) {
            m.scanned_at[std::size_t(e)] = -1;
            m.reads[std::size_t(e)].clear();
        } else {
            m.scanned_at[std::size_t(e)] = m.stamp;
            m.reads[std::size_t(e)] = reads;
        }
    }
    m.vertices = vertices;
    m.links = links;
    return changed;
}

void polygon_set::remove_quad(int q)
{
    piece_verdicts.clear(); // outside edges change and quadrilaterals renumber
    grid.ready = false;
    removals++;
    const int first = 4 * q;
    for (int k = 0; k < 4; k++) {
        const int l = links[std::size_t(first + k)];
        if (l >= 0 && l < static_cast<int>(links.size()) && (l >> 2) != q)
            links[std::size_t(l)] = OPEN;
    }
    vertices.erase(vertices.begin() + first, vertices.begin() + first + 4);
    links.erase(links.begin() + first, links.begin() + first + 4);
    for (int& l : links)
        if (l >= first + 4)
            l -= 4;
}

bool polygon_set::collapse_step()
{
    bool changed = false;
    for (int q = 0; q < num_quads();) {
        const orr_coords* v = &vertices[std::size_t(4) * q];
        int distinct = 1;
        for (int k = 1; k < 4; k++) {
            bool seen = false;
            for (int j = 0; j < k; j++)
                seen |= v[j] == v[k];
            distinct += seen ? 0 : 1;
        }
        if (distinct > 2) {
            if (merge_triangles(q)) {
                changed = true;
                continue;
            }
            if (!try_vertex_moves(q)) {
                q++;
                continue;
            }
            changed = true;
            // A quadrilateral the move has left as a doubled segment goes
            // below; any other is done with for this step.
            const orr_coords* w = &vertices[std::size_t(4) * q];
            int corners = 1;
            for (int k = 1; k < 4; k++) {
                bool seen = false;
                for (int j = 0; j < k; j++)
                    seen |= w[j] == w[k];
                corners += seen ? 0 : 1;
            }
            const bool doubled = corners <= 2;
            if (!doubled)
                q++;
            continue;
        }
        // A doubled segment covers nothing: its two sides' neighbours become
        // each other's neighbours.
        std::vector<int> forward, backward; // a->b edges and b->a edges
        for (int k = 0; k < 4; k++) {
            const int e = 4 * q + k;
            if (edge_start(e) == edge_end(e))
                continue;
            (forward.empty() || edge_start(e) == edge_start(forward[0]) ? forward : backward).push_back(e);
        }
        // An outline edge lying on an unmatched open side would be lost with
        // it; such a segment stays until something is stitched to it.
        const int size = static_cast<int>(links.size());
        auto other_quad = [&](int l) { return l >= 0 && l < size && (l >> 2) != q; };
        bool keeps_outline = forward.size() != backward.size();
        for (std::size_t i = 0; i < forward.size() && i < backward.size(); i++) {
            const int a = links[std::size_t(forward[i])], b = links[std::size_t(backward[i])];
            keeps_outline |= (a == OUTSIDE && !other_quad(b) && b != OUTSIDE) ||
                             (b == OUTSIDE && !other_quad(a) && a != OUTSIDE);
        }
        if (keeps_outline) {
            q++;
            continue;
        }
        for (std::size_t i = 0; i < forward.size() && i < backward.size(); i++) {
            const int a = links[std::size_t(forward[i])], b = links[std::size_t(backward[i])];
            const bool a_out = other_quad(a), b_out = other_quad(b);
            if (a_out)
                links[std::size_t(a)] = b_out ? b : (b == OUTSIDE ? OUTSIDE : OPEN);
            if (b_out)
                links[std::size_t(b)] = a_out ? a : (a == OUTSIDE ? OUTSIDE : OPEN);
            links[std::size_t(forward[i])] = links[std::size_t(backward[i])] = OPEN;
        }
        remove_quad(q);
        changed = true;
    }
    return changed;
}

// Carries out `moves` only when they strictly reduce the covered area, the
// number of distinct corners or the length of open edges of the
// quadrilaterals they touch, and none of the three grows. A move that
// reshapes without shrinking anything could be undone by a later one, and
// the collapse step would never settle.
bool polygon_set::move_if_reducing(const std::vector<corner_move>& moves)
{
    std::vector<int> quads;
    for (const corner_move& m : moves)
        if (std::find(quads.begin(), quads.end(), m.vertex >> 2) == quads.end())
            quads.push_back(m.vertex >> 2);
    struct measure {
        wide area = 0;
        int corners = 0;
        long double open_length = 0;
    };
    auto measure_of = [&]() {
        measure r;
        for (int q : quads) {
            const orr_coords* v = &vertices[std::size_t(4) * q];
            wide a = 0;
            for (int k = 0; k < 4; k++) {
                const orr_coords p = v[k], n = v[(k + 1) & 3];
                a += wide(p.x) * n.y - wide(n.x) * p.y;
                bool seen = false;
                for (int j = 0; j < k; j++)
                    seen |= v[j] == p;
                r.corners += seen ? 0 : 1;
                if (is_open(4 * q + k)) {
                    const long double dy = (long double)n.y - p.y, dx = (long double)n.x - p.x;
                    r.open_length += std::sqrt(dy * dy + dx * dx);
                }
            }
            r.area += a < 0 ? -a : a;
        }
        return r;
    };
    const measure before = measure_of();
    std::vector<orr_coords> saved;
    saved.reserve(moves.size());
    for (const corner_move& m : moves)
        saved.push_back(vertices[std::size_t(m.vertex)]);
    if (!apply_moves(moves))
        return false;
    const measure after = measure_of();
    const long double tolerance = 1e-6L;
    const bool none_grows = after.area <= before.area && after.corners <= before.corners &&
                            after.open_length <= before.open_length + tolerance;
    const bool one_shrinks = after.area < before.area || after.corners < before.corners ||
                             after.open_length < before.open_length - tolerance;
    if (none_grows && one_shrinks)
        return true;
    for (std::size_t i = moves.size(); i-- > 0;)
        vertices[std::size_t(moves[i].vertex)] = saved[i];
    return false;
}

// Tries to fold quadrilateral q, when it still has an open side, by moving one of its corners onto the
// opposite one (a degenerate edge's two ends move together), the linked
// neighbours following. True at the first move carried out.
bool polygon_set::try_vertex_moves(int q)
{
    // A quadrilateral with every side matched is settled: folding it could
    // only give up area it covers.
    bool open = false;
    for (int k = 0; k < 4; k++)
        open |= is_open(4 * q + k);
    if (!open)
        return false;
    for (int i = 0; i < 4; i++) {
        const int vi = 4 * q + i, prev = 4 * q + ((i + 3) & 3), next = 4 * q + ((i + 1) & 3);
        const int opposite = 4 * q + ((i + 2) & 3);
        if (vertices[std::size_t(vi)] == vertices[std::size_t(prev)])
            continue;
        if (!(vertices[std::size_t(vi)] == vertices[std::size_t(next)])) {
            std::vector<corner_move> moves;
            if (follow_corner(vi, vertices[std::size_t(opposite)], moves) && move_if_reducing(moves))
                return true;
            continue;
        }
        for (int target : {opposite, prev}) {
            const orr_coords to = vertices[std::size_t(target)];
            std::vector<corner_move> moves;
            if (follow_corner(vi, to, moves) && follow_corner(next, to, moves) && move_if_reducing(moves))
                return true;
        }
    }
    return false;
}

// The real (non-degenerate) edges of quadrilateral q in order; a triangle
// has exactly three.
int polygon_set::real_edges(int q, int edges[4]) const
{
    int n = 0;
    for (int k = 0; k < 4; k++)
        if (!(edge_start(4 * q + k) == edge_end(4 * q + k)))
            edges[n++] = 4 * q + k;
    return n;
}

// Two triangles sharing an edge cover what one quadrilateral does: when
// quadrilateral q is a triangle linked across an edge to another triangle,
// and none of their four outer edges is linked to either of them, q becomes
// the quadrilateral around both and the other one goes. True when merged;
// `q` then follows the merged quadrilateral down when the removed one came
// before it.
bool polygon_set::merge_triangles(int& q)
{
    int own[4], other[4];
    if (real_edges(q, own) != 3)
        return false;
    const int size = static_cast<int>(links.size());
    for (int i = 0; i < 3; i++) {
        const int t = links[std::size_t(own[i])];
        if (t < 0 || t >= size || (t >> 2) == q)
            continue;
        const int r = t >> 2;
        if (real_edges(r, other) != 3)
            continue;
        int j = 0;
        while (j < 3 && other[j] != t)
            j++;
        if (j == 3 || !(edge_start(t) == edge_end(own[i])) || !(edge_end(t) == edge_start(own[i])))
            continue;
        // Shared edge a->b of q (b->a of r); q goes on b->c->a, r on a->d->b.
        const int bc = own[(i + 1) % 3], ca = own[(i + 2) % 3];
        const int ad = other[(j + 1) % 3], db = other[(j + 2) % 3];
        const int outer[4] = {ad, db, bc, ca};
        int outer_links[4];
        bool linked_inside = false;
        for (int k = 0; k < 4; k++) {
            outer_links[k] = links[std::size_t(outer[k])];
            const int l = outer_links[k];
            linked_inside |= l >= 0 && l < size && ((l >> 2) == q || (l >> 2) == r);
        }
        if (linked_inside)
            continue;
        const orr_coords v[4] = {edge_start(ad), edge_start(db), edge_start(bc), edge_start(ca)};
        if (!piece_allowed(v, q))
            continue;
        // Partners of the dropped degenerate edges lose their link.
        for (int e = 4 * q; e < 4 * q + 4; e++)
            for (int f : {e, 4 * r + (e & 3)}) {
                const int l = links[std::size_t(f)];
                if (edge_start(f) == edge_end(f) && l >= 0 && l < size && (l >> 2) != q && (l >> 2) != r)
                    links[std::size_t(l)] = OPEN;
            }
        for (int k = 0; k < 4; k++) {
            vertices[std::size_t(4 * q + k)] = v[k];
            links[std::size_t(4 * q + k)] = outer_links[k];
            if (outer_links[k] >= 0 && outer_links[k] < size)
                links[std::size_t(outer_links[k])] = 4 * q + k;
        }
        for (int k = 0; k < 4; k++)
            links[std::size_t(4 * r + k)] = OPEN;
        remove_quad(r);
        if (r < q)
            q--;
        return true;
    }
    return false;
}

bool polygon_set::add_piece(const orr_coords v[4], const int piece_links[4])
{
    if (num_quads() >= MAX_WORK_QUADS || !piece_allowed(v, -1))
        return false;
    const int base = static_cast<int>(links.size());
    for (int k = 0; k < 4; k++) {
        vertices.push_back(v[k]);
        links.push_back(piece_links[k]);
        if (piece_links[k] >= 0)
            links[std::size_t(piece_links[k])] = base + k;
    }
    return true;
}

bool polygon_set::closing_step()
{
    const int size = static_cast<int>(links.size());
    for (int e = 0; e < size; e++) {
        if (!is_open(e))
            continue;
        const orr_coords es = edge_start(e), ee = edge_end(e);
        int f = -1, g = -1;
        for (int x = 0; x < size; x++) {
            if (x == e || !is_open(x))
                continue;
            if (edge_start(x) == ee)
                f = x;
            if (edge_end(x) == es)
                g = x;
        }
        if (f >= 0 && g >= 0 && f != g) {
            const orr_coords v[4] = {edge_end(f), ee, es, edge_start(g)};
            const int l[4] = {f, e, g, OPEN};
            if (add_piece(v, l))
                return true;
        }
        if (f >= 0) {
            const orr_coords v[4] = {edge_end(f), ee, es, es};
            const int l[4] = {f, e, OPEN, OPEN};
            if (add_piece(v, l))
                return true;
        }
        if (g >= 0) {
            const orr_coords v[4] = {ee, es, edge_start(g), edge_start(g)};
            const int l[4] = {e, g, OPEN, OPEN};
            if (add_piece(v, l))
                return true;
        }
    }
    return false;
}

bool polygon_set::simplify()
{
    // A step that reports a change removes a quadrilateral, links open
    // edges or strictly shrinks what the moved pieces cover; a loop running
    // more rounds than a few per edge is going nowhere, and the set is left
    // not complete rather than looping on.
    piece_verdicts.clear(); // the members may have been changed from outside
    grid.ready = false;
    memo = stitch_memo();
    auto bound = [this]() { return 4L * long(links.size()) + 16; };
    auto repeat = [&](bool (polygon_set::*step)()) {
        const long limit = bound();
        for (long rounds = 0; (this->*step)();)
            if (++rounds >= limit)
                return false;
        return true;
    };
    if (!repeat(&polygon_set::stitch_step) || !repeat(&polygon_set::collapse_step))
        return false;
    if (!has_open_edge())
        return true;
    if (!repeat(&polygon_set::stitch_step))
        return false;
    if (!has_open_edge())
        return true;
    // Each piece added takes a slot out of MAX_WORK_QUADS, which ends this loop.
    const long closing_limit = MAX_WORK_QUADS;
    for (long rounds = 0; closing_step();) {
        stitch_step();
        if (++rounds >= closing_limit)
            return false;
    }
    return repeat(&polygon_set::collapse_step) && repeat(&polygon_set::stitch_step) && !has_open_edge();
}
