#pragma once
// Writing the metadata tree of a JPX target. Each write sequence runs one or
// more passes over the top-level nodes it covers; every pass builds its boxes
// in memory, and only the last (real) pass goes to the file. A simulated pass
// comes first when links must learn the position of boxes written after
// them; since every box has the same length in both passes, the positions it
// finds hold in the real one.
//
// The boxes of the first sequence stand at the top level of the file. Later
// sequences go into a tree of reserved "grp " boxes, so that metadata added
// between code-streams stays together near the place where it began: a new
// tree reserves a few times the usual group size at the end of the file,
// each group is written into the reserved space in place, and nested boxes
// keep the number of boxes directly in any one of them small. When a tree is
// full a new one, larger in proportion, starts at the end of the file.
//
// The writer keeps an explicit stack of the nodes being written, so that a
// pass can stop at a box whose body the application supplies and resume on
// the next call, and so that trees of any depth are written without
// recursion.

#include <cstdint>
#include <memory>
#include <vector>

#include "orr/jp2/jp2_output_box.h"

struct jpx_metanode_state;
struct jpx_meta_manager_state;
struct ord_node_write;
struct jpx_container_state;
struct jpx_container_target_state;

// An open output box and the file position where its contents start.
struct ord_placed_box {
    jp2_output_box* box = nullptr;
    std::int64_t contents = 0;
    // Where the next byte written into the box lands.
    std::int64_t end() const { return contents + box->full_length() - box->header_size(); }
};

// One reserved "grp " box of the tree that later write sequences fill: it
// holds the groups placed in it and child boxes, followed by a "free" box
// over the space still reserved. The boxes stay in the file; a later
// sequence writes into the reserved space in place.
struct ord_grp_node {
    ord_grp_node* parent = nullptr;
    // File position of the box's first byte; the header size it has (or
    // will have) and whether the box is in the file yet.
    std::int64_t start = 0;
    int header = 8;
    bool opened = false;
    // Contents length reserved, and the bytes of it in use (groups and
    // child boxes).
    std::int64_t reserved = 0;
    std::int64_t used = 0;
    // Child boxes opened in it, and the one still being filled.
    int boxes = 0;
    std::unique_ptr<ord_grp_node> child;
    // The root's top-level box, reopened to write into it.
    jp2_output_box box;

    std::int64_t end() const { return start + header + used; }
};

struct ord_meta_writer {
    ord_meta_writer();
    ~ord_meta_writer();
    ord_meta_writer(const ord_meta_writer&) = delete;
    ord_meta_writer& operator=(const ord_meta_writer&) = delete;

    // 0 real pass, 1 simulated pass before the real one, 2 another
    // simulated pass after one whose layout did not hold.
    int mode = 0;
    bool sequence_active = false;
    // The range of top-level nodes the sequence writes.
    jpx_metanode_state* first_node = nullptr;
    jpx_metanode_state* last_node = nullptr;
    // Nodes being written, the root at the bottom.
    std::vector<std::unique_ptr<ord_node_write>> stack;
    // The top-level boxes of one pass, gathered in memory; the file position
    // of their first byte.
    jp2_output_box group;
    std::int64_t group_pos = 0;
    int completed_passes = 0;
    // Counts the passes run; nodes record the pass that wrote them.
    std::uint64_t pass_id = 0;
    // Passes of this sequence whose layout did not hold, and whether the
    // last real pass found a link position different from the one written
    // into the link.
    int unstable_passes = 0;
    bool links_moved = false;
    // Contents length of the last pass of this sequence (-1 before the
    // first), and the running estimate of a sequence's group size.
    std::int64_t last_length = -1;
    std::int64_t estimate = 0;
    // The unit the current pass places its group with.
    std::int64_t pass_unit = 0;
    // Later sequences place their boxes into the reserved tree; when the
    // target cannot go back to fill it, they stand in one plain "grp " box
    // each (`wrap`) at the end instead.
    bool use_tree = false;
    bool wrap = false;
    bool tree_refused = false;
    std::unique_ptr<ord_grp_node> tree;
    // Reserved space of a new tree, in group-size estimates; grows each
    // time a tree fills up.
    std::int64_t tree_factor = 3;
    // The container whose "jclx" box is open for the number lists embedded
    // in it, and the file position of that box's contents.
    jpx_container_target_state* open_container = nullptr;
    std::int64_t jclx_contents = 0;
};

// Binds `link` (a link node) to a written box: for an alternate-child link
// to a node written inside an association, the association's contents;
// otherwise the node's own box contents. True when the binding changed.
bool ord_bind_link(jpx_metanode_state* link, const jpx_metanode_state* target, std::int64_t own_start,
                   std::int64_t asoc_length, std::int64_t own_contents, std::int64_t own_length);

// The last top-level number list embedded in `c` that is still to be
// written; null when there is none.
jpx_metanode_state* ord_last_embedded(const jpx_meta_manager_state& m, const jpx_container_state* c);

// Whether some top-level node has not been written yet.
bool ord_meta_has_unwritten(const jpx_meta_manager_state& m);
