#pragma once
// The state of one code-block inside a precinct. A writer's record is also
// a node of the precinct-band's two tag trees (inclusion and zero
// bit-planes), and its upper tag tree nodes are records of the same type
// that only use the tag fields. A reader parses packet headers with compact
// tag nodes (ord_tag_node, ord_block_tags) and makes a smaller record
// (ord_block_data) only for a block that keeps data.
//
// What packet headers say about a block, and its body bytes, are kept in a
// chain of code buffers, per packet in which the block is included:
//   a 16-bit word, the packet's layer index;
//   per codeword segment a 16-bit word, the segment's byte length (bit 15
//   set when another segment of the same packet follows), then one byte,
//   the number of passes in the segment;
//   then the block's body bytes of the packet.
// Words sit at even payload positions and never straddle two buffers; items
// are in host byte order.
#include <cstdint>

#include "orr/codestream/markers/ord_code_buffer.h"

class ord_code_buffer_server;
class ord_header_in;
class ord_header_out;
class ord_input;
class orr_code_block;
class orr_output;

// Sequential reading of a code-block's chain.
struct ord_code_buffer_reader {
    ord_code_buffer* buf = nullptr;
    int pos = 0;

    std::uint8_t get_byte();
    std::uint16_t get_word();
    // Copies `n` bytes out of the chain and leaves the reader after them;
    // false (nothing guaranteed copied) when the chain ends first.
    bool read_bytes(std::uint8_t* dst, int n);
};

// A reader's tag-tree node: inclusion value and lower bound, zero
// bit-plane value and lower bound (a value is known once its bound has
// moved past it). An upper node of a read precinct is no more than this.
struct ord_tag_node {
    std::uint16_t inclusion_value = 0;
    std::uint16_t inclusion_lower = 0;
    std::uint8_t msbs_w = 0;
    // The zero bit-plane lower bound; a leaf's Lblock once it is included.
    std::uint8_t lblock = 0;
};

// What the packet-header parse keeps of a read block: its tag state, the
// passes signalled so far and its record (ord_block_data), made only for a
// block that keeps data once it is first included (an index into the
// precinct's records, plus one; 0: none).
struct ord_block_tags : ord_tag_node {
    std::uint8_t num_signalled_passes = 0;
    std::uint32_t record = 0;
};

struct ord_block_contribution;

class ord_code_block_state {
public:
    // Passes a block can have at most: 3 per magnitude bit-plane, less two.
    static constexpr int MAX_PASSES = 164;
    static constexpr std::uint8_t DISCARD_MARK = 255;

    // Decodes this block's part of the header of the packet of layer
    // `layer`, storing what it learns unless the block is discarded, and
    // returns the body bytes the block contributes to the packet.
    int read_packet_header(ord_header_in& hdr, ord_code_buffer_server* server, int layer);
    // Stores what a parsed header says of the block for the packet of
    // `layer` (nothing when the block is discarded; the chain starts with
    // the first contribution kept) and notes its body bytes.
    void keep_contribution(const ord_block_contribution& c, int layer, int missing_msbs, ord_code_buffer_server* server);
    // Moves up to `n` body bytes of the packet being read from `in` into the
    // chain (skips them when the block keeps no data); returns the bytes
    // taken from the input. `stored_bytes` counts what the chain holds.
    int read_body(ord_input* in, int n, ord_code_buffer_server* server);
    // Fills `block` with the passes of layers below `layer_bound`, less the
    // last `drop_passes` passes held.
    void retrieve_data(orr_code_block* block, int layer_bound, int drop_passes) const;

    // Returns every leaf's chain of an R x C precinct-band to the server and
    // clears all nodes of its tag trees for re-reading (modes and parents
    // are kept).
    static void reset_tree(ord_code_block_state* nodes, int rows, int cols, ord_code_buffer_server* server);
    // Returns the chain and marks the block discarded: later packets are
    // still parsed but nothing of them is kept.
    void release_buffers(ord_code_buffer_server* server);

    // ---- Writing ----
    // A coded block lives in its chain as one record per pass, two words
    // (slope, length), followed by the bytes of all passes. The tag fields
    // serve the tag trees exactly as when reading; the inclusion value of a
    // leaf is the layer of its first contribution (0xFFFF while it has none)
    // and that of an upper node the smallest of its leaves'.

    // Stores what a block encoder left in `block` (missing MSBs, passes with
    // lengths and slopes, bytes) in a new chain, and lowers the upper
    // zero-bit-plane tag nodes to the block's missing MSBs. A block may be
    // stored once per precinct-band reset.
    void store_data(const orr_code_block* block, ord_code_buffer_server* server);
    // Finds what the block adds to the packet of `layer`: the passes after
    // those already signalled up to the last one whose slope is non-zero and
    // above `slope_threshold`. Records the block's first layer in the
    // inclusion tag tree and returns the body bytes of the contribution.
    int find_layer_contribution(int layer, std::uint16_t slope_threshold);
    // Writes (or, without an output, counts) the block's part of the header
    // of the packet of `layer`, as found by `find_layer_contribution`.
    void write_packet_header(ord_header_out& hdr, int layer);
    // Copies the body bytes of the contribution just signalled to `out`.
    void write_body(orr_output* out);
    // Drops the passes after the last one whose slope is above
    // `slope_threshold` (never those already signalled) and returns the
    // buffers their bytes no longer need.
    void trim_data(std::uint16_t slope_threshold, ord_code_buffer_server* server);

    // Prepares the tag trees of an R x C precinct-band for writing: upper
    // nodes get inclusion value 0xFFFF, zero-bit-plane value 255 and clear
    // states; leaves keep their chains.
    static void reset_tree_for_encoding(ord_code_block_state* nodes, int rows, int cols);
    // Simulated headers change tag states; these keep them aside before a
    // simulation and bring them back after it (committing is keeping the
    // states as they are).
    static void save_tree_states(ord_code_block_state* nodes, int rows, int cols);
    static void restore_tree_states(ord_code_block_state* nodes, int rows, int cols);

    // Passes and body bytes of the current layer contribution.
    int get_new_passes() const { return new_passes; }
    std::uint32_t get_new_bytes() const { return new_bytes; }

    bool is_included() const { return lblock != 0; }
    bool is_discarded() const { return num_stored_passes == DISCARD_MARK; }

    void start_buffering(ord_code_buffer_server* server);
    void put_byte(std::uint8_t b, ord_code_buffer_server* server);
    void put_word(std::uint16_t w, ord_code_buffer_server* server);

    ord_code_buffer* first_buf = nullptr;
    ord_code_buffer* current_buf = nullptr;
    std::uint8_t buf_pos = 0;
    // Missing MSBs of a leaf once known; an upper node's tag value.
    std::uint8_t msbs_w = 0;
    std::uint8_t num_stored_passes = 0;
    std::uint8_t num_signalled_passes = 0;
    // Inclusion tag value and lower bound (a value is known once the bound
    // has moved past it).
    std::uint16_t inclusion_value = 0;
    std::uint16_t inclusion_lower = 0;
    // Body bytes held in the chain (after the leaf's first inclusion).
    std::uint32_t stored_bytes = 0;
    // 0 until the block is first included (meanwhile the zero bit-plane tag
    // tree's lower bound, which upper nodes always keep here).
    std::uint8_t lblock = 0;
    // The low byte of the tile-component's code-block modes.
    std::uint8_t modes = 0;
    // Body bytes the block contributes to the packet being parsed.
    std::uint16_t packet_bytes = 0;
    ord_code_block_state* parent = nullptr;

    // Writing: the contribution to the packet being formed, and the tag
    // states kept aside around a simulation.
    std::uint8_t new_passes = 0;
    // The block has been stored (a block is coded once).
    bool coded = false;
    std::uint32_t new_bytes = 0;
    struct saved_tag_states {
        std::uint16_t inclusion_value = 0;
        std::uint16_t inclusion_lower = 0;
        std::uint8_t lblock = 0;
        std::uint8_t num_signalled_passes = 0;
    } saved;

private:
    void clear_keeping_links();
};

// A block's part of one packet header, as parsed.
struct ord_block_contribution {
    // Passes the packet adds (0: the block is not included in it), and
    // those signalled with them.
    int new_passes = 0;
    int passes = 0;
    int num_segs = 0;
    // Body bytes.
    int total = 0;
    // A compact parse that does not include the block: the blocks of its
    // row, from this one on, that a tag node above them excludes as well
    // (their parse reads no bit and changes nothing a later one needs).
    std::int64_t excluded_run = 1;
    std::uint16_t seg_lengths[ord_code_block_state::MAX_PASSES];
    std::uint8_t seg_passes[ord_code_block_state::MAX_PASSES];
};

// A reader's record of a block that keeps data, made when a packet first
// includes it: what the packet headers say of the block and its body bytes,
// laid out as in a chain (above). A first contribution that fits a code
// buffer's payload lies instead in a span of its precinct's byte store,
// which the precinct hands out (`span_bytes_for` says how many bytes it
// takes); the block's later contributions, and a larger first one, go to
// its chain. So a precinct of millions of tiny blocks holds their bytes,
// not a buffer of 64 bytes apiece. Zeroed memory is a fresh record.
struct ord_block_data {
    // As `ord_code_block_state::keep_contribution`; `span`, when given, is
    // where the block's first contribution is laid out (`span_bytes_for(c)`
    // bytes, at an even address of the store).
    void keep_contribution(const ord_block_contribution& c, int layer, int missing_msbs, ord_code_buffer_server* server,
        std::uint8_t* span);
    // As `ord_code_block_state::read_body`: into the span while the body
    // is that of the contribution laid out there.
    int read_body(ord_input* in, int n, ord_code_buffer_server* server);
    // As `ord_code_block_state::retrieve_data`: the span first, then the
    // chain.
    void retrieve_data(orr_code_block* block, int layer_bound, int drop_passes) const;
    // Returns the chain and marks the block discarded (the span stays with
    // the precinct's store).
    void release_buffers(ord_code_buffer_server* server);

    bool is_discarded() const { return num_stored_passes == ord_code_block_state::DISCARD_MARK; }
    // A contribution has been kept (in the span, the chain or both).
    bool has_data() const { return span != nullptr || first_buf != nullptr; }
    // The bytes contribution `c` takes laid out in a span: its header items
    // (words at even places) and then its body.
    static int span_bytes_for(const ord_block_contribution& c);

    ord_code_buffer* first_buf = nullptr;
    ord_code_buffer* current_buf = nullptr;
    std::uint8_t* span = nullptr;
    // Body bytes held, in the span and the chain together.
    std::uint32_t stored_bytes = 0;
    std::uint8_t buf_pos = 0;
    // Bytes written to the span.
    std::uint8_t span_used = 0;
    std::uint8_t msbs_w = 0;
    std::uint8_t num_stored_passes = 0;
};
static_assert(sizeof(ord_block_data) == 32);

namespace ord_tag_tree {
// Nodes a tag tree over an R x C grid needs (0 for an empty grid).
int num_nodes(int rows, int cols);
// The same for any grid, however large (no node need ever be made).
std::int64_t count_nodes(std::int64_t rows, std::int64_t cols);
// Lays out a tag tree over an R x C grid at `cursor`, leaves first and each
// level row by row, each node linked to its parent; returns the first leaf
// (null for an empty grid) and moves the cursor past the nodes used.
ord_code_block_state* build(int rows, int cols, ord_code_block_state*& cursor);
// Parses the part of a packet header of leaf `index` of a compact tag tree
// over an R x C grid: `leaves` row by row, `upper` the other levels in the
// order `build` lays them out (a node's parent is found from its place).
void parse_block(ord_block_tags* leaves, ord_tag_node* upper, int rows, int cols, std::int64_t index, int modes,
    int layer, ord_header_in& hdr, ord_block_contribution& c);
}
