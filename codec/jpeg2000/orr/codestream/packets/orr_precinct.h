#pragma once
// A precinct of an interchange code-stream (one made from parameters alone,
// with neither a compressed source nor a target): its code-blocks are
// written one by one and its packets generated on demand, for a caller that
// assembles code-streams or packet streams of its own.
#include <cstdint>

#include "orr/orr_coords.h"
#include "orr/orr_dims.h"

class ord_precinct_state;
class orr_code_block;
class orr_output;
class orr_thread_env;

class orr_precinct {
public:
    orr_precinct() = default;
    explicit orr_precinct(ord_precinct_state* state)
        : state_(state)
    {
    }
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }

    // The (apparent) indices of the code-blocks of subband `band` (index
    // within the resolution) that lie in this precinct; false when none.
    bool get_valid_blocks(int band, orr_dims& indices) const;
    // A code-block of the precinct to be coded; each block is opened once.
    orr_code_block* open_block(int band, orr_coords block_idx, orr_thread_env* env = nullptr);
    // Stores the block's coded data in the precinct.
    void close_block(orr_code_block* block, orr_thread_env* env = nullptr);
    bool all_blocks_written() const;
    // The precinct's unique identifier (as `orr_resolution::get_precinct_id`).
    std::int64_t get_unique_id() const;
    // The lengths of the packets of layers [packets generated so far,
    // `num_layers`) under the per-layer slope thresholds, leaving the
    // precinct as it was; false while some block is still to be written.
    bool size_packets(int num_layers, const std::uint16_t* thresholds, std::int64_t* packet_bytes);
    // Generates the packets up to layer `num_layers`: those of layers below
    // `first_layer` are generated but discarded (so that later packets
    // follow from them), the others go to `out`. Returns the bytes written
    // to `out`.
    std::int64_t get_packets(int first_layer, int num_layers, const std::uint16_t* thresholds, orr_output* out);
    // Starts packet generation again from the first layer (no block may be
    // open).
    void restart();
    // Releases the precinct and its coded data; the handle becomes null.
    void close();

private:
    ord_precinct_state* state_ = nullptr;
};
