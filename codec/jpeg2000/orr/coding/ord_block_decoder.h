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
// The object has no state of its own: one decoder may serve any number of
// records in turn, and different records on different threads at once.

#include <memory>

#include "orr/coding/orr_block_decoder_base.h"

class ord_block_decoder : public orr_block_decoder_base {
public:
    // Builds the codec's tables on first use.
    ord_block_decoder();
    static std::unique_ptr<orr_block_decoder_base> create();
    void decode(orr_code_block* block) override;
};
