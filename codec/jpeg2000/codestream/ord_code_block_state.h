#pragma once
// The state of one code-block inside a precinct, which is also a node of the
// precinct-band's two tag trees (inclusion and zero bit-planes). Upper tag
// tree nodes are records of the same type that only use the tag fields.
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

#include "jpeg2000/codestream/ord_code_buffer.h"

class ord_code_buffer_server;
class ord_header_in;
class ord_input;
class orr_code_block;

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

class ord_code_block_state {
public:
    // Passes a block can have at most: 3 per magnitude bit-plane, less two.
    static constexpr int MAX_PASSES = 164;
    static constexpr std::uint8_t DISCARD_MARK = 255;

    // Decodes this block's part of the header of the packet of layer
    // `layer`, storing what it learns unless the block is discarded, and
    // returns the body bytes the block contributes to the packet.
    int read_packet_header(ord_header_in& hdr, ord_code_buffer_server* server, int layer);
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

private:
    void clear_keeping_links();
};

namespace ord_tag_tree {
// Nodes a tag tree over an R x C grid needs (0 for an empty grid).
int num_nodes(int rows, int cols);
// Lays out a tag tree over an R x C grid at `cursor`, leaves first and each
// level row by row, each node linked to its parent; returns the first leaf
// (null for an empty grid) and moves the cursor past the nodes used.
ord_code_block_state* build(int rows, int cols, ord_code_block_state*& cursor);
}
