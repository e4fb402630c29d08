#pragma once
// The EBCOT code-block decoder: runs the cleanup, significance propagation
// and magnitude refinement passes (and their raw forms) over the MQ decoder,
// honours the block coder mode switches and conceals corrupted blocks by
// dropping the passes from the first detected error on.
//
// Decoded samples are 32-bit words, row-major with stride = columns, rows
// padded to a multiple of 4: bit 31 the sign (1 = negative), bits 30-0 the
// magnitude with the most significant of the block's K magnitude bit-planes
// at bit 30. Each magnitude carries a 1 one position below its last decoded
// bit-plane (mid-point reconstruction).
//
// A block of more than ORD_NARROW_PLANES magnitude bit-planes (K_max_prime,
// which only a large region-of-interest up-shift or a very small step
// reaches) would lose its lowest planes that way: its samples are 64-bit
// words instead (two entries of the sample buffer each), bit 63 the sign and
// the block's first coded bit-plane (plane K_max_prime - missing_msbs - 1,
// counting from 0 at the least significant) at bit 62, which hold every
// pass a block may carry.
//
// The object has no state of its own: one decoder may serve any number of
// records in turn, and different records on different threads at once.

#include <memory>

#include "orr/coding/orr_block_decoder_base.h"

constexpr int ORD_NARROW_PLANES = 30;

class ord_block_decoder : public orr_block_decoder_base {
public:
    // Builds the codec's tables on first use.
    ord_block_decoder();
    static std::unique_ptr<orr_block_decoder_base> create();
    void decode(orr_code_block* block) override;
};
