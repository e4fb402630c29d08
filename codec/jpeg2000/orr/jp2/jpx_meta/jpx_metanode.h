#pragma once
// The metadata tree of a JPX source and its handles. Labels, XML, UUID and
// other admitted boxes, number lists that tie metadata to code-streams and
// compositing layers, ROI descriptions and cross-references become nodes;
// association boxes nest them. Code-stream header, compositing layer header
// and container boxes that hold metadata appear as number-list nodes naming
// what they stand for. Handles are plain values; an empty handle answers
// every query with a neutral value.

#include <cstdint>

#include "orr/jp2/jp2_locator.h"
#include "orr/jp2/jpx_meta/jpx_roi.h"
#include "orr/orr_dims.h"

class client_window;
class jp2_family_src;
class jp2_output_box;
class jpx_fragment_list;
struct jpx_metanode_state;
struct jpx_meta_manager_state;

constexpr int JPX_GROUPING_LINK = 1;
constexpr int JPX_ALTERNATE_CHILD_LINK = 2;
constexpr int JPX_ALTERNATE_PARENT_LINK = 3;
constexpr int JPX_LINK_PENDING = 4;

// Path-search flags of `jpx_metanode::next_step_towards`.
constexpr int JPX_PATH_TO_DIRECT = 1;
constexpr int JPX_PATH_TO_FORWARD = 2;
constexpr int JPX_PATH_TO_REVERSE = 4;

class jpx_metanode {
public:
    jpx_metanode() = default;
    explicit jpx_metanode(jpx_metanode_state* state) : state_(state) {}
    bool exists() const { return state_ != nullptr; }
    bool operator==(const jpx_metanode& rhs) const { return state_ == rhs.state_; }
    bool operator!=(const jpx_metanode& rhs) const { return state_ != rhs.state_; }

    std::uint32_t get_box_type() const;
    jpx_metanode get_parent() const;
    bool is_changed() const;
    bool is_deleted() const;
    bool was_moved() const;
    bool lost_child() const;
    // True when every descendant is known.
    bool count_children(int& count) const;
    jpx_metanode get_child(int n) const;
    jpx_metanode get_child_of_types(int n, int num_types, const std::uint32_t* types) const;
    // The child after (before) `ref` (the first (last) child when `ref` is
    // empty). With `num_types` 0 only that child is considered; otherwise the
    // first from there on whose box type is listed.
    jpx_metanode next_child(jpx_metanode ref, int num_types = 0, const std::uint32_t* types = nullptr) const;
    jpx_metanode prev_child(jpx_metanode ref, int num_types = 0, const std::uint32_t* types = nullptr) const;
    bool is_fully_loaded(int num_types = 0, const std::uint32_t* types = nullptr) const;

    // Null unless the node is a label.
    const char* get_label() const;
    bool get_uuid(std::uint8_t uuid[16]) const;
    // Where a box node's box lies (position -1 for others).
    jp2_locator get_source_box(jp2_family_src*& src) const;
    // Referenced box type of a link (0 otherwise) and its fragment list.
    std::uint32_t get_reference_info(const jpx_fragment_list*& fragments) const;
    // Link target and type (JPX_LINK_PENDING while the target has not been
    // met); empty with type 0 for a node that is not a link.
    jpx_metanode get_link(int& link_type, bool try_to_resolve = false) const;
    jpx_metanode next_linker(jpx_metanode last) const;

    bool get_numlist_counts(int& num_codestreams, int& num_layers, bool& applies_to_rendered_result) const;
    const int* numlist_codestream_array() const;
    const int* numlist_layer_array() const;
    int numlist_codestream(int which, int rep = 0) const;
    int numlist_layer(int which, int rep = 0) const;
    bool total_numlist_codestreams(int& count) const;
    bool total_numlist_layers(int& count) const;
    int numlist_position_of_codestream(int idx) const;
    int numlist_position_of_layer(int idx) const;
    bool numlist_has_codestream(int idx) const;
    bool numlist_has_layer(int idx) const;
    int container_id() const;
    int container_codestream_range(int& first, int& count) const;
    int container_layer_range(int& first, int& count) const;
    int container_codestream_repetition(int idx) const;
    int container_layer_repetition(int idx) const;
    jpx_metanode nearest_numlist() const;
    int order_by_numlist(jpx_metanode other) const;

    int region_count() const;
    const jpx_roi* region_array() const;
    jpx_roi region_at(int n) const;
    orr_dims regions_bounding_box() const;
    int regions_max_width() const;
    bool regions_overlap(const orr_dims& rect) const;
    bool has_roi_below() const;

    jpx_metanode next_step_towards(jpx_metanode target, int descending, int ascending, int num_types = 0,
                                   const std::uint32_t* types = nullptr, const int* type_flags = nullptr,
                                   bool unify_groups = false) const;
    // Adds to `window` the requests that fetch a link's target (and, for
    // target types in the descend list, its subtree to `max_depth`) while
    // they are incomplete; the number added. Byte sources deliver every box
    // whole, so their trees never need any.
    int add_window_requests(client_window& window, int num_types, const std::uint32_t* types, int num_descend_types,
                            const std::uint32_t* descend_types, bool priority, int max_depth, int qualifier = 0) const;
    // Loads the boxes that contain file position `pos` (everything for a
    // negative one); true when nothing is left to read.
    bool load_containing(std::int64_t pos) const;

    void* get_app_pointer() const;
    void set_app_pointer(void* pointer) const;
    // The parameters of a box node added by `add_delayed_box`; false for
    // any other node.
    bool get_delayed_box_params(int& i_param, void*& addr_param) const;

    // Editing. Misuse is a codec error.
    // Indices are absolute; with `container_id` >= 0 (only at the root) the
    // list is embedded in that container.
    jpx_metanode add_numlist(int num_codestreams, const int* codestream_indices, int num_layers,
                             const int* layer_indices, bool applies_to_rendered_result, int container_id = -1) const;
    jpx_metanode add_region_node(int num_regions, const jpx_roi* regions) const;
    jpx_metanode add_label_node(const char* text) const;
    jpx_metanode add_delayed_box(std::uint32_t box_type, int i_param, void* addr_param) const;
    jpx_metanode add_link_node(jpx_metanode target, int link_type, bool avoid_duplicates = true) const;
    // True when moved; false for a move beneath the current parent, the node
    // itself or one of its descendants.
    bool change_parent(jpx_metanode new_parent) const;
    void make_delayed_box(std::uint32_t box_type, int i_param, void* addr_param) const;
    void make_label(const char* text) const;
    void make_link(jpx_metanode target, int link_type) const;
    // A copy of `source` (of this or another manager) beneath this node, with
    // its descendants when `recursive`; links among copies point at the
    // copies when `link_to_internal_copies` or when `source` belongs to
    // another manager. Empty for a node with nothing to copy.
    jpx_metanode add_copy_of(jpx_metanode source, bool recursive, bool link_to_internal_copies = false) const;
    // Deletes the node with its descendants and the links to them; the
    // handle is emptied.
    void remove_node();
    // Only a manager that writes a file keeps output positions; for others
    // this does nothing.
    void preserve_for_links() const;
    void mark_touched() const;

private:
    friend class jpx_meta_manager;
    jpx_metanode_state* state_ = nullptr;
};

class jpx_meta_manager {
public:
    jpx_meta_manager() = default;
    explicit jpx_meta_manager(jpx_meta_manager_state* state) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    jpx_metanode get_root() const;
    // The node whose box header starts at `file_pos`, once parsed.
    jpx_metanode find_node_at(std::int64_t file_pos) const;
    // Parses what may match the lists (a negative count matches any); true
    // when new nodes were parsed.
    bool load_matching(int num_codestreams, const int* codestreams, int num_layers, const int* layers) const;
    jpx_metanode find_next_match(jpx_metanode last, int codestream_idx, int layer_idx, bool applies_to_rendered_result,
                                 const orr_dims& region, int min_size, bool exclude_region_numlists = false,
                                 bool ignore_missing_numlist_info = false, bool exclude_duplicates = false) const;
    jpx_metanode peek_touched(std::uint32_t box_type = 0, jpx_metanode last = jpx_metanode()) const;
    jpx_metanode pop_touched() const;
    // The first touched node (after `last`, which must be in the list) that is
    // the root or has content and whose type is listed; other such nodes
    // passed on the way leave the list.
    jpx_metanode get_touched_of_types(int num_types, const std::uint32_t* types,
                                      jpx_metanode last = jpx_metanode()) const;
    void set_options(int parsing_flags, int writing_flags) const;
    // Copies every top-level node of `other` (with descendants) beneath this
    // manager's root.
    void copy_from(jpx_meta_manager other) const;
    // Links that wait for a copy of `node` (and, when `recursive`, of its
    // descendants) stop waiting; with `same_manager` they point at the node
    // itself. The last link moved, or an empty handle.
    jpx_metanode adopt_waiting_links(jpx_metanode node, bool recursive, bool same_manager) const;
    // The number list for the given indices beneath `root` (the manager's
    // root when empty), found or made, and an ROI description beneath it
    // when regions are given; the root itself when nothing is asked.
    jpx_metanode insert_node(int num_codestreams, const int* codestream_indices, int num_layers,
                             const int* layer_indices, bool applies_to_rendered_result, int num_regions,
                             const jpx_roi* regions, jpx_metanode root = jpx_metanode(), int container_id = -1) const;
    void set_box_type_filter(int num_types, const std::uint32_t* types) const;

    // Writes the tree of a target's manager (from the first top-level node
    // not yet written up to `last_node`, or to the end when it is empty).
    // Returns the open box of a delayed node, whose body the application
    // writes before closing it and calling again; null once the sequence
    // is complete. Does nothing for the tree of a source.
    jp2_output_box* write_pass_sequence(jpx_metanode last_node, int* i_param, void** addr_param) const;

private:
    jpx_meta_manager_state* state_ = nullptr;
};
