#pragma once
// A precinct of a resolution: the code-blocks of each of the resolution's
// subbands that fall inside it, and the packets (one per quality layer)
// that carry their data.
//
// Each resolution keeps one 64-bit slot per precinct of its index range:
//   0                 never touched;
//   odd ((A<<2)|1|B)  no object, but the packets can be found again at
//                     address A (B = 2: already counted or partly read);
//   3                 released without an address: never created again;
//   otherwise         a pointer to the live precinct.
#include <cstdint>
#include <vector>

#include "jpeg2000/codestream/ord_code_block_state.h"
#include "jpeg2000/orr_dims.h"

class ord_code_buffer_server;
class ord_input;
struct ord_dwt_node_state;
struct ord_resolution_state;

// The code-blocks of one subband inside a precinct: their indices in the
// subband's block partition and the first of their tag-tree nodes (the
// leaves, row by row, then the upper levels).
struct ord_precinct_band {
    ord_dwt_node_state* subband = nullptr;
    orr_dims block_indices;
    ord_code_block_state* blocks = nullptr;
};

class ord_precinct_state {
public:
    static constexpr std::uint32_t CORRUPTED = 0x2;
    static constexpr std::uint32_t COMPLETE = 0x4;
    static constexpr std::uint32_t ADDRESSABLE = 0x8;
    static constexpr std::uint32_t IDLE = 0x10;
    static constexpr std::uint32_t PARKED = 0x20;
    static constexpr std::uint32_t RELEVANT = 0x40;
    static constexpr std::uint32_t COUNTED = 0x100;
    static constexpr std::uint32_t LOADED = 0x200;
    static constexpr std::uint32_t NO_MORE_PACKETS = 0x400;

    // The live precinct a slot holds, or null for an empty, address or
    // released slot.
    static ord_precinct_state* of_slot(std::uint64_t slot)
    {
        return (slot == 0 || (slot & 1)) ? nullptr : reinterpret_cast<ord_precinct_state*>(slot);
    }

    // Sets the precinct up for index `idx` (relative to the resolution's
    // first precinct index): the precinct's rectangle in each subband, its
    // code-blocks and their tag trees.
    void initialize(ord_resolution_state* res, orr_coords idx);
    // Reads the precinct's next packet from `in`: an SOP marker segment when
    // the tile uses them (its sequence number must be `sequence`), the
    // header, an EPH marker when used, then the bodies into the code-blocks.
    // False when the tile-part ends (SOT or EOC) or the input runs out before
    // the packet; the other faults are errors.
    bool read_packet(ord_input* in, ord_code_buffer_server* server, int sequence);
    // Returns every code-block's chain to the server.
    void release_blocks(ord_code_buffer_server* server);

    ord_resolution_state* resolution = nullptr;
    std::uint64_t* slot = nullptr;
    std::uint32_t flags = 0;
    int required_layers = 0;
    // Packets of this precinct that have passed in the code-stream's packet
    // sequence.
    int num_packets_sequenced = 0;
    // Packets parsed into the code-blocks; -1 when the precinct's data lies
    // in a tile-part that was not delivered.
    int num_layers_read = 0;
    int blocks_remaining = 0;
    std::int64_t address = 0;
    // Bytes of the last packet read: SOP, header (EPH included) and body.
    std::int64_t last_packet_bytes = 0;
    std::vector<ord_precinct_band> bands;

private:
    std::vector<ord_code_block_state> nodes;
};
