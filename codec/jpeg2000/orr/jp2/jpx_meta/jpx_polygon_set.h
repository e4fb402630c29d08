#pragma once
// A polygon as a collection of quadrilaterals whose edges are linked to the
// coincident edges of their neighbours. Filling an area starts from thin
// quadrilaterals along its outline; the edges that face the interior are left
// open, and filling proceeds until no open edge remains.

#include <bitset>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "orr/orr_coords.h"

class jpx_roi_editor;

class polygon_set {
public:
    static constexpr int MAX_QUADS = 512;
    // While gaps are closed, the thin outline quadrilaterals are still there
    // beside the pieces that cover the interior: an outline of close to
    // MAX_POINTS points needs room for both until collapsing removes them.
    static constexpr int MAX_WORK_QUADS = 4 * MAX_QUADS;
    static constexpr int MAX_POINTS = 512;
    // Link of an unmatched boundary edge: negative, so that no edge number
    // (up to 4 * MAX_WORK_QUADS of them while gaps close) can be taken for it.
    static constexpr int OPEN = -2;
    static constexpr int OUTSIDE = -1;   // link of an edge lying on the outside

    std::bitset<256> members; // editor regions whose path segments form the polygon
    std::vector<orr_coords> outline; // closed: the first point repeated at the end
    // Quadrilateral q holds vertices 4q .. 4q+3; edge 4q+k runs from vertex k
    // to vertex k+1 mod 4 of q, and links[4q+k] names its partner edge.
    std::vector<orr_coords> vertices;
    std::vector<int> links;
    polygon_set* container = nullptr;
    polygon_set* next = nullptr;

    int num_quads() const { return static_cast<int>(vertices.size() / 4); }

    // 0 unless `points` (n of them, the last equal to the first) form an
    // outline in which no two edges that are not neighbours share an end
    // point or cross; otherwise a non-zero orientation vote, positive for an
    // outline running clockwise on the grid (y growing downwards).
    static int is_simple_outline(const orr_coords* points, int n);

    // Builds the set from a closed chain of path segments (`list`, `count`
    // region indices, as the editor traces them, starting at `a`); false when
    // the chain is longer than 256 entries or its outline is not simple.
    bool from_path(jpx_roi_editor& editor, int count, const int* list, orr_coords a);

    // Builds the set from a closed outline of 3 to 512 points; false (and an
    // empty set) when the outline is not simple.
    bool from_points(const orr_coords* points, int n);

    // Whether `other` lies inside this set's outline: none of its outline
    // points outside, no edges crossing, and some of it strictly inside.
    bool contains(const polygon_set& other) const;

    // Whether any quadrilateral edge of this set properly crosses one of `other`.
    bool edges_cross(const polygon_set& other) const;

    // Adds the quadrilaterals of `other`, which must lie inside this set, as a
    // hole: its outside edges become open and its open edges outside. False
    // (nothing changed) when not contained or beyond 512 quadrilaterals.
    bool append(const polygon_set& other);

    // Stitches open edges together, removes quadrilaterals collapsed to
    // doubled segments and closes the remaining gaps with new pieces; true
    // when no open edge remains (the area is completely covered). Each loop
    // is bounded by a number of steps proportional to the set's size; a
    // bound reached gives false (not complete).
    bool simplify();
    bool has_open_edge() const;

    // Every link is -1, 2048, or an edge whose own link points back.
    bool links_consistent() const;

    void clear();

private:
    struct corner_move {
        int vertex;
        orr_coords to;
    };
    orr_coords edge_start(int e) const { return vertices[std::size_t(e)]; }
    orr_coords edge_end(int e) const { return vertices[std::size_t((e & ~3) + ((e + 1) & 3))]; }
    bool is_open(int e) const;
    bool follow_corner(int vertex, orr_coords to, std::vector<corner_move>& moves, std::vector<int>* reads = nullptr) const;
    bool piece_allowed(const orr_coords v[4], int own_quad) const;
    bool piece_allowed_uncached(const orr_coords v[4], int own_quad) const;
    bool apply_moves(const std::vector<corner_move>& moves);
    bool stitch_step();
    bool collapse_step();
    bool try_vertex_moves(int q);
    bool move_if_reducing(const std::vector<corner_move>& moves);
    int real_edges(int q, int edges[4]) const;
    bool merge_triangles(int& q);
    bool closing_step();
    bool add_piece(const orr_coords v[4], const int piece_links[4]);
    void remove_quad(int q);

    // Verdicts of piece_allowed by piece corners and own quadrilateral. A
    // verdict depends only on those and on the outside edges, whose corners
    // never move and which change only when a quadrilateral is removed, so
    // the memo is dropped then (and when a fill starts). Stitching retries
    // the same pieces after every closing step; this keeps those retries
    // from scanning the outline again.
    struct piece_key {
        std::int32_t c[9];
        bool operator==(const piece_key& o) const;
    };
    struct piece_key_hash {
        std::size_t operator()(const piece_key& k) const;
    };
    mutable std::unordered_map<piece_key, bool, piece_key_hash> piece_verdicts;

    // The outside edges bucketed by a grid of cells over their bounding box,
    // so a piece is checked only against the edges near it; rebuilt when
    // the verdicts are dropped.
    struct edge_grid {
        bool ready = false;
        std::int64_t y0 = 0, x0 = 0, cell = 1;
        int rows = 0, cols = 0;
        std::vector<int> start; // per cell, into `edges`; one more at the end
        std::vector<int> edges;
        std::vector<unsigned> seen; // per edge: the query that last saw it
        unsigned query = 0;
    };
    mutable edge_grid grid;
    mutable std::vector<int> move_slot; // per vertex, for follow_corner; all 0 between calls
    void build_edge_grid() const;

    // What stitching learnt in earlier rounds. An open edge whose candidates
    // all failed keeps the quadrilaterals its attempts read; while none of
    // them has changed, a candidate whose own quadrilateral has not changed
    // either would fail again and is not retried. Changes are found by
    // comparing with the state the previous round left, and any removed
    // quadrilateral starts over.
    struct stitch_memo {
        std::vector<orr_coords> vertices;
        std::vector<int> links;
        long removals = -1;
        long stamp = 0;
        std::vector<long> changed_at;             // per quadrilateral
        std::vector<long> scanned_at;             // per edge, -1 when unknown
        std::vector<std::vector<int>> reads;      // per edge
    } memo;
    long removals = 0;
    void refresh_stitch_memo();
};
