#pragma once
// The internal records of a JPX source's metadata tree: the manager state and
// one record per node. Only the JPX reader's own files include this header;
// users hold the handles of jpx_metanode.h.
//
// Byte sources deliver every box whole, so each admitted box is read with its
// whole subtree as soon as the top-level parse meets it: a node is complete
// once it exists. Nodes are owned by the manager in one flat list (deleted
// ones included) and are freed with it, never by walking the tree.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "orr/jp2/jp2_locator.h"
#include "orr/jp2/jpx/jpx_fragment_list.h"
#include "orr/jp2/jpx_meta/jpx_roi.h"
#include "orr/orr_dims.h"

class jp2_family_src;
class jp2_input_box;
struct jpx_source_state;
struct jpx_container_state;
struct jpx_meta_manager_state;
struct jpx_target_state;
struct ord_meta_writer;

enum : int {
    JPX_METANODE_KIND_UNREAD = 0,
    JPX_METANODE_KIND_BOX = 1,
    JPX_METANODE_KIND_NUMLIST = 2,
    JPX_METANODE_KIND_ROI = 3,
    JPX_METANODE_KIND_LABEL = 4,
    JPX_METANODE_KIND_LINK = 5,
};

// Sorted code-stream and layer numbers (absolute; a container's own ones as
// numbers of its first repetition, after the top-level ones).
struct ord_numlist {
    jpx_container_state* container = nullptr;
    std::vector<int> codestreams;
    std::vector<int> layers;
    bool rendered_result = false;
    // The node of the first identical list read; the index holds only it,
    // and it lists the others.
    struct jpx_metanode_state* representative = nullptr;
    std::vector<struct jpx_metanode_state*> duplicates;

    int top_codestream_count() const;
    int top_layer_count() const;
    bool same_as(const ord_numlist& other) const
    {
        return container == other.container && rendered_result == other.rendered_result &&
               codestreams == other.codestreams && layers == other.layers;
    }
};

struct ord_roi_list {
    std::vector<jpx_roi> regions;
    orr_dims bounding_box;
    int max_width = 0;
};

// The regions with their bounding box and maximum width (the ceiling of the
// widest region's width, at least 1).
void ord_fill_roi_list(ord_roi_list& list, std::vector<jpx_roi> regions);

struct ord_link {
    std::uint32_t ref_type = 0;
    jpx_fragment_list fragments;
    std::int64_t target_pos = -1; // contents position the link waits for
    struct jpx_metanode_state* target = nullptr;
    int link_type = 0; // 1 grouping, 2 alternate child, 3 alternate parent
    struct jpx_metanode_state* next_link = nullptr; // in the target's incoming list
    bool pending = false;
    // Written links: `ref_type` and `fragments` hold the target's position.
    bool bound = false;
};

// Where a written node marked for links lies in the output file.
struct ord_preserved_pos {
    std::int64_t own_start = -1;     // also where the association's contents start
    std::int64_t asoc_length = -1;   // association contents; -1 without one
    std::int64_t own_contents = -1;
    std::int64_t own_length = -1;    // own box contents
};

struct jpx_metanode_state {
    jpx_meta_manager_state* manager = nullptr;
    std::uint32_t box_type = 0;
    int kind = JPX_METANODE_KIND_UNREAD;
    std::int64_t pos = -1;
    bool from_source = false;
    bool association = false;
    bool deleted = false;
    bool child_removed = false;
    bool has_content_children = false;
    bool has_roi_children = false;
    // Stands for a code-stream header, layer header or container box.
    bool header_node = false;
    bool locally_created = false;
    bool changed = false;
    bool moved = false;

    jpx_metanode_state* parent = nullptr;
    jpx_metanode_state* first_child = nullptr;
    jpx_metanode_state* last_child = nullptr;
    jpx_metanode_state* prev_sibling = nullptr;
    jpx_metanode_state* next_sibling = nullptr;
    jpx_metanode_state* first_linker = nullptr;

    bool in_touched = false;
    jpx_metanode_state* next_touched = nullptr;
    jpx_metanode_state* prev_touched = nullptr;

    // Box contents (kind 1): where the box lies, in which source.
    jp2_locator source_locator{-1};
    jp2_family_src* box_src = nullptr;
    bool has_uuid = false;
    std::uint8_t uuid[16] = {};
    std::unique_ptr<ord_numlist> numlist;
    std::unique_ptr<ord_roi_list> rois;
    std::string label;
    std::unique_ptr<ord_link> link;
    // A box whose contents the application supplies when it is written.
    bool delayed = false;
    int delayed_i_param = 0;
    void* delayed_addr_param = nullptr;
    void* app_pointer = nullptr;
    // Marks the nodes a path search has entered.
    bool visiting = false;
    // Writing: the node's boxes are in the output file; its position must be
    // kept for links added later.
    bool written = false;
    bool preserve = false;
    std::uint64_t written_in_pass = 0;
    std::unique_ptr<ord_preserved_pos> preserved;
};

struct jpx_meta_manager_state {
    explicit jpx_meta_manager_state(jpx_source_state* owner);
    ~jpx_meta_manager_state();
    jpx_meta_manager_state(const jpx_meta_manager_state&) = delete;
    jpx_meta_manager_state& operator=(const jpx_meta_manager_state&) = delete;

    jpx_source_state* source = nullptr;
    jpx_metanode_state* root = nullptr;
    std::vector<std::uint32_t> filter;
    std::size_t filter_capacity = 0;
    bool group_free_boxes = true;
    bool group_with_asoc = false;
    std::int64_t next_counter = 0;
    jpx_metanode_state* touched_head = nullptr;
    jpx_metanode_state* touched_tail = nullptr;
    // Node entered at each contents position, and the links waiting for a
    // position whose box has not been met.
    std::map<std::int64_t, jpx_metanode_state*> locator;
    std::multimap<std::int64_t, jpx_metanode_state*> waiting_links;
    // Box header position -> node, for find_node_at.
    std::map<std::int64_t, jpx_metanode_state*> by_header;
    // Representatives of the distinct number lists (in the order they
    // became representatives) and the same keyed by their contents; the ROI
    // nodes that have no number-list ancestor, in reading order.
    using numlist_key = std::tuple<const jpx_container_state*, bool, std::vector<int>, std::vector<int>>;
    std::vector<jpx_metanode_state*> numlist_index;
    std::map<numlist_key, jpx_metanode_state*> numlist_reps;
    std::vector<jpx_metanode_state*> global_regions;
    std::vector<std::unique_ptr<jpx_metanode_state>> nodes;
    std::int64_t parsed_nodes = 0;
    // Copies made from other nodes (keyed by the original), and links whose
    // target's copy does not exist yet (keyed by that target).
    std::map<const jpx_metanode_state*, jpx_metanode_state*> copies;
    std::multimap<const jpx_metanode_state*, jpx_metanode_state*> links_awaiting_copy;
    bool depth_warned = false;
    // Metadata boxes read into nodes are bounded per file (a file of
    // millions of small boxes would otherwise hold millions of nodes); the
    // boxes beyond are passed over with one warning.
    bool count_warned = false;
    // Nodes and their contents are booked in the source's account of kept
    // metadata; what does not fit is passed over with one warning.
    bool kept_warned = false;
    // Books `bytes` in the account of the source `box` reads; false, with a
    // warning the first time, when they do not fit.
    bool keep(jp2_input_box& box, std::int64_t bytes);

    // Set when the tree belongs to a file being written, with its writer.
    jpx_target_state* target = nullptr;
    std::unique_ptr<ord_meta_writer> writer;
    // The last top-level node holding a node kept for links or the target of
    // a link not yet written; the sequence that writes metadata goes at
    // least that far.
    jpx_metanode_state* last_preserved = nullptr;
    bool write_in_progress = false;

    bool admits(std::uint32_t type) const;
    // Reads the open box (admitted) with its subtree into a new last child of
    // `parent`; null when it leaves no node.
    jpx_metanode_state* read_box(jpx_metanode_state* parent, jp2_input_box& box);
    // Admitted sub-boxes of a code-stream header, layer header or container
    // box (`box` is open and left open at its end) under a header node naming
    // what it stands for; the node is dropped when no metadata is found.
    void read_header_box(jp2_input_box& box, int codestream, int layer, jpx_container_state* container)
    {
        read_header_node(root, box, codestream, layer, container);
    }
    void delete_node(jpx_metanode_state* node);
    // Removes a node from the number-list and region indexes it is in.
    void unindex(jpx_metanode_state* node);
    void index_region(jpx_metanode_state* node);
    void index_numlist(jpx_metanode_state* node);
    void recompute_summaries(jpx_metanode_state* parent);
    void unlink_from_parent(jpx_metanode_state* node, bool mark_parent);
    // Appends `link` to the incoming links of `target`.
    void attach_link(jpx_metanode_state* link, jpx_metanode_state* target);
    void touch(jpx_metanode_state* node);
    void untouch(jpx_metanode_state* node);
    // Parses the top level until it is complete.
    void read_all();

    jpx_metanode_state* new_node(jpx_metanode_state* parent);
    // Adds a number to a list: `relative` numbers read inside a container
    // are mapped to the container's first repetition first.
    void add_to_numlist(ord_numlist& list, bool codestream, std::int64_t n, bool relative);

private:
    void read_children(jpx_metanode_state* node, jp2_input_box& super);
    // False when the contents are malformed (the node is then deleted).
    bool read_content(jpx_metanode_state* node, jp2_input_box& box);
    void content_done(jpx_metanode_state* node);
    void enter_locator(jpx_metanode_state* node, std::int64_t contents_pos);
    // Drops a node that ended up with nothing in it.
    void discard(jpx_metanode_state* node);
    jpx_metanode_state* read_header_node(jpx_metanode_state* parent, jp2_input_box& box, int codestream, int layer,
                                         jpx_container_state* container);
};

// The nearest number-list node, `node` included; null when none.
jpx_metanode_state* ord_nearest_numlist(jpx_metanode_state* node);

// Calls `f` on `n` and every descendant, without recursion (trees read from
// files can be deep).
template <typename F> void ord_for_subtree(jpx_metanode_state* n, F&& f)
{
    std::vector<jpx_metanode_state*> work{n};
    while (!work.empty()) {
        jpx_metanode_state* x = work.back();
        work.pop_back();
        f(x);
        for (jpx_metanode_state* c = x->first_child; c != nullptr; c = c->next_sibling)
            work.push_back(c);
    }
}
