#pragma once
// Writing the metadata tree of a JPX target. Each write sequence runs one or
// more passes over the top-level nodes it covers; every pass builds its boxes
// in memory, and only the last (real) pass goes to the file. A simulated pass
// comes first when links must learn the position of boxes written after
// them; since every box has the same length in both passes, the positions it
// finds hold in the real one.
//
// The writer keeps an explicit stack of the nodes being written, so that a
// pass can stop at a box whose body the application supplies and resume on
// the next call, and so that trees of any depth are written without
// recursion.

#include <cstdint>
#include <memory>
#include <vector>

#include "jpeg2000/jp2/jp2_output_box.h"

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

struct ord_meta_writer {
    ord_meta_writer();
    ~ord_meta_writer();
    ord_meta_writer(const ord_meta_writer&) = delete;
    ord_meta_writer& operator=(const ord_meta_writer&) = delete;

    // 0 real pass, 1 simulated pass before the real one.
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
    // Real passes run in this sequence, and whether the last one found a
    // link position different from the one written into the link.
    int real_passes = 0;
    bool links_moved = false;
    // Whether the pass's boxes stand inside one "grp " box (later sequences
    // without container-embedded number lists).
    bool wrap = false;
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
