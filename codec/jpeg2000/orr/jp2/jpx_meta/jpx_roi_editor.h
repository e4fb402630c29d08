#pragma once
// An interactive editing model for the regions of one ROI description: the
// user picks anchors (vertices, edge mid-points or ellipse centres), drags
// them, adds and removes regions, and undoes and redoes; every editing call
// returns the rectangle of the image that must be redrawn (empty: nothing).
// The regions held can always be written to one ROI description box: no edit
// takes them past 255 box entries.

#include <bitset>
#include <cstdint>
#include <deque>
#include <vector>

#include "orr/jp2/jpx_meta/jpx_roi.h"
#include "orr/orr_coords.h"
#include "orr/orr_dims.h"

enum jpx_roi_editor_mode {
    JPX_EDITOR_VERTEX_MODE = 0,
    JPX_EDITOR_SKELETON_MODE = 1, // anchors are edge mid-points and ellipse centres
    JPX_EDITOR_PATH_MODE = 2,     // as above; adding regions extends paths
};

class jpx_roi_editor {
public:
    static constexpr int MAX_REGIONS = 255;
    static constexpr int MAX_SCRIBBLE_POINTS = 2048;

    jpx_roi_editor();

    void clear_all();
    // Loads `count` regions; more than 255 (or a negative count) is an error.
    void init(const jpx_roi* regions, int count);
    bool same_regions(const jpx_roi_editor& other) const;
    int get_num_regions() const { return state_.num_regions; }
    const jpx_roi* get_regions() const { return state_.regions; }
    jpx_roi_editor_mode get_edit_mode() const { return mode_; }
    orr_dims set_edit_mode(jpx_roi_editor_mode mode);
    void set_undo_limit(int limit);
    int get_undo_count() const { return static_cast<int>(undo_.size()); }
    bool can_undo() const { return !undo_.empty(); }
    bool can_redo() const { return !redo_.empty(); }
    // The union of all regions' rectangles, with the scribble points when asked.
    orr_dims bounding_box(bool include_scribble = false) const;
    // Box entries the regions need, divided by 255.
    double complexity() const;

    bool nearest_anchor(orr_coords& point, bool skip_selected) const;
    bool snap_to_boundary(orr_coords& point, bool skip_selected) const;
    orr_dims pick_anchor(orr_coords point, bool cycle = true);
    orr_dims drop_selection();
    orr_dims drag_to(orr_coords point);
    bool move_allowed(orr_coords point, bool check_limit = true) const;
    orr_dims move_picked_anchor(orr_coords point);
    orr_dims remove_picked_region();
    orr_dims attach_region(bool ellipse, const orr_dims& limit);
    bool split_point(orr_coords& point) const;
    int paired_edge() const { return state_.edge_anchor_idx; }
    // Anchor `n` in enumeration order: 1 | 2 (encoded) | 4 (selected), or 0.
    int anchor_at(int n, orr_coords& point, bool selected_only = false, bool dragged = false) const;
    int coincident_anchor_count(int& region_idx) const;
    int ellipse_at(int n, orr_coords& centre, orr_coords& extent, orr_coords& skew, bool selected_only = false,
                   bool dragged = false) const;
    int edge_at(int n, orr_coords& from, orr_coords& to, bool selected_only = false, bool dragged = false,
                bool with_shared = false);
    orr_dims edge_box(int region_idx, int n) const;
    orr_dims undo();
    orr_dims redo();
    orr_dims drop_duplicates();
    orr_dims separate_anchor();

    // Paths: chains of thin quadrilaterals (segments) joined at their end
    // points, possibly with elliptical junctions.
    void path_classes();
    int get_path_class(int idx) { path_classes(); return (idx >= 0 && idx < state_.num_regions) ? state_.path_flags[idx] : 0; }
    bool path_segment_ends(int idx, orr_coords& a, orr_coords& b);
    bool path_segment_at(int n, orr_coords& a, orr_coords& b);
    // The next chain of path segments not yet in `visited`: its region indices
    // in order and its end points; 0 when none is left.
    int trace_path(std::bitset<MAX_REGIONS + 1>& visited, int list[MAX_REGIONS], orr_coords& a, orr_coords& b);
    orr_dims set_path_thickness(int thickness, bool& success);
    // Replaces closed paths (all, or only the one holding region `region`
    // when it is not negative) by quadrilaterals filling the areas they
    // enclose; a closed path inside another leaves a hole.
    orr_dims fill_closed_paths(int region, bool& success);

    // Scribbles: free-hand point sequences.
    orr_dims add_scribble_point(orr_coords point);
    orr_dims clear_scribble();
    // Adds regions that fill the area a closed scribble bounds (flags bit 0)
    // or follow an open one (with junction circles for flags bit 4); the
    // complexity (0 coarse, 1 or more exact) sets how closely they follow it.
    // The scribble itself stays; a failure changes nothing.
    orr_dims fill_scribble(bool replace, int flags, double complexity);
    const std::vector<orr_coords>& get_scribble_points() const { return state_.scribble; }

    // Selection, as `pick_anchor` left it (-1 when none).
    int get_selected_region() const { return state_.region_idx; }
    int get_selected_anchor() const { return state_.anchor_idx; }
    orr_coords get_anchor_point() const { return state_.anchor_point; }

private:
    struct state {
        int num_regions = 0;
        jpx_roi regions[MAX_REGIONS];
        std::uint8_t drag_flags[MAX_REGIONS] = {};
        std::uint8_t path_flags[MAX_REGIONS] = {};
        std::uint8_t shared_edge_flags[MAX_REGIONS] = {};
        bool path_flags_valid = false;
        bool shared_edges_valid = false;
        orr_coords anchor_point;
        orr_coords dragged_point;
        int region_idx = -1;
        int anchor_idx = -1;
        int edge_anchor_idx = -1;
        std::vector<orr_coords> scribble;
        int scribble_resume = 0;
    };

    int region_anchors(int idx, orr_coords anchors[4]) const;
    int find_paired_edge(int prev_edge) const;
    void set_drag_flags();
    void mark_point(orr_coords p);
    void mark_near_ellipse(int ellipse_idx);
    orr_coords move_vector(orr_coords point) const;
    static void apply_drag(jpx_roi& roi, std::uint8_t mask, orr_coords delta);
    orr_dims dragged_regions_box(bool after_move) const;
    orr_dims region_box(int idx) const;
    void push_snapshot();
    void clear_caches() { state_.path_flags_valid = state_.shared_edges_valid = false; }
    void remove_region(int idx);
    void append_region(const jpx_roi& roi);
    int total_slots() const;
    void find_shared_edges();
    orr_dims exchange_with(std::deque<state>& from, std::deque<state>& to);

    // The scribble fill's simplification: stretches of the outline (runs),
    // each resolved into one straight piece or still to be; the runs of a
    // closed outline form a ring. Spare runs wait on a free list, and every
    // fill returns its runs there, so fills reuse the same records.
    struct scribble_run {
        int first = 0, count = 0; // outline points first .. first + count - 1
        orr_coords start, end;
        bool resolved = false;
        int next = -1, prev = -1;
    };
    struct scribble_runs {
        static constexpr int MAX_RUNS = 512;
        scribble_run runs[MAX_RUNS];
        int free_head = -1;
        bool initialized = false;
        int take(); // -1 when all runs are in use
        void release_chain(int head);
    };

    state state_;
    scribble_runs scribble_runs_; // scratch, not part of the undo state
    jpx_roi_editor_mode mode_ = JPX_EDITOR_VERTEX_MODE;
    int undo_limit_ = 0;
    std::deque<state> undo_; // newest first
    std::deque<state> redo_; // newest first
};
