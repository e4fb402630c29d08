// The writing side of a precinct: its packets generated (or sized) from the
// coded blocks stored in its code-block states.
#include <vector>

#include "orr/codestream/generation/ord_compressed_output.h"
#include "orr/codestream/packets/ord_header_out.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/orr_compressed_target.h"
#include "orr/orr_output.h"

namespace {

// Counts the code-blocks of a band, 3 rows of 4 giving 12. An empty band gives 0, so the block
// loops below pass over it and its trees are left alone.
int leaves(const ord_precinct_band& b)
{
    return b.block_indices.is_empty() ? 0 : b.block_indices.size.y * b.block_indices.size.x;
}

void put_marker_bytes(orr_output* out, std::uint8_t a, std::uint8_t b)
{
    std::uint8_t m[2] = { a, b };
    out->write(m, 2);
}

} // namespace

// num_packets_written is also the index of the next layer, so zeroing it together with fresh trees
// and an empty length list makes the next write_packet call produce layer 0.
void ord_precinct_state::prepare_for_writing()
{
    for (ord_precinct_band& b : bands)
        if (leaves(b) > 0)
            ord_code_block_state::reset_tree_for_encoding(b.blocks, b.block_indices.size.y, b.block_indices.size.x);
    num_packets_written = 0;
    packet_lengths.clear();
}

// Sizing and writing share this path: with a null `out` the same bytes are counted, but no marker
// or body is written. Each call handles the layer that num_packets_written names.
std::int64_t ord_precinct_state::write_packet(
    std::uint16_t slope_threshold, bool empty, orr_output* out, std::int64_t* body_bytes)
{
    ord_tile_state* tile = resolution->tile_comp->tile;
    const int layer = num_packets_written;
    std::int64_t body = 0;
    for (ord_precinct_band& b : bands)
        for (int i = 0; i < leaves(b); i++) {
            ord_code_block_state& blk = b.blocks[i];
            // The write_body loop runs for an empty packet too, so counts left from an earlier
            // layer are cleared here.
            if (empty) {
                blk.new_passes = 0;
                blk.new_bytes = 0;
                continue;
            }
            body += blk.find_layer_contribution(layer, slope_threshold);
        }

    std::int64_t bytes = 0;
    if (tile->use_sop) {
        if (out != nullptr) {
            put_marker_bytes(out, 0xFF, 0x91);
            put_marker_bytes(out, 0x00, 0x04);
            // The packet's place in the tile's sequence, also when a
            // structured target takes packets precinct by precinct.
            int seq = static_cast<int>(tile->completed_packets & 0xFFFF);
            // Indexed by precinct, then layer: precinct 5 of a tile with 3 layers finds layer 2 at
            // 5 * 3 + 2 = 17.
            if (!tile->sop_numbers.empty()) {
                seq = tile->sop_numbers[static_cast<size_t>(
                    tile->precinct_number(*resolution, slot_index) * tile->num_layers + layer)];
            }
            put_marker_bytes(out, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq));
        }
        // Marker, length field and sequence number take two bytes each, and count even when only
        // sizing.
        bytes += 6;
    }
    ord_header_out hdr(out);
    if (empty)
        hdr.put_bit(0);
    else {
        hdr.put_bit(1);
        for (ord_precinct_band& b : bands)
            for (int i = 0; i < leaves(b); i++)
                b.blocks[i].write_packet_header(hdr, layer);
    }
    bytes += hdr.finish();
    if (tile->use_eph) {
        if (out != nullptr)
            put_marker_bytes(out, 0xFF, 0x92);
        bytes += 2;
    }
    if (out != nullptr) {
        for (ord_precinct_band& b : bands)
            for (int i = 0; i < leaves(b); i++)
                b.blocks[i].write_body(out);
        // Only real output moves the tile's sequence on and records a length; the layer count
        // further down advances in both cases.
        tile->completed_packets++;
        if (packet_lengths.size() <= static_cast<size_t>(layer))
            packet_lengths.resize(static_cast<size_t>(layer) + 1, 0);
        packet_lengths[static_cast<size_t>(layer)] = bytes + body;
    }
    num_packets_written++;
    if (body_bytes != nullptr)
        *body_bytes = body;
    return bytes + body;
}

void ord_precinct_state::simulate_packets(int num_layers, const std::uint16_t* thresholds, std::int64_t* lengths)
{
    // Each sized packet builds on the tree states the one before left, so they are saved once
    // around the whole loop, not per layer.
    for (ord_precinct_band& b : bands)
        if (leaves(b) > 0)
            ord_code_block_state::save_tree_states(b.blocks, b.block_indices.size.y, b.block_indices.size.x);
    const int first = num_packets_written;
    // Both arrays are indexed by absolute layer: with 2 packets generated and num_layers 5,
    // entries 2 to 4 are used.
    for (int l = first; l < num_layers; l++)
        lengths[l] = write_packet(thresholds[l], false, nullptr, nullptr);
    num_packets_written = first;
    for (ord_precinct_band& b : bands)
        if (leaves(b) > 0)
            ord_code_block_state::restore_tree_states(b.blocks, b.block_indices.size.y, b.block_indices.size.x);
}

std::int64_t ord_precinct_state::write_packets(
    int num_layers, const std::uint16_t* thresholds, ord_compressed_output& out, orr_compressed_target* target)
{
    const int total = resolution->tile_comp->tile->num_layers;
    // The bytes of whatever came before belong to that piece, not this one.
    out.flush();
    target->start_precinct(unique_id(), total);
    std::int64_t body = 0;
    // Every layer still due gets a packet. With num_layers 3 and a total of 5, layers 3 and 4 go
    // out empty, and thresholds is not read past entry 2.
    while (num_packets_written < total) {
        const int layer = num_packets_written;
        const bool empty = layer >= num_layers;
        std::int64_t body_bytes = 0;
        write_packet(empty ? 0 : thresholds[layer], empty, &out, &body_bytes);
        body += body_bytes;
    }
    out.flush();
    target->end_precinct(total, packet_lengths.data());
    return body;
}
