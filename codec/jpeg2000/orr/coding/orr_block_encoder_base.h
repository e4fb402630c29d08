#pragma once
// The block-encoder interface: codes the quantised samples of one code-block
// record into coding passes, leaving the bytes, pass lengths and
// rate-distortion slopes in the record.

class orr_code_block;

class orr_block_encoder_base {
public:
    virtual ~orr_block_encoder_base() = default;
    // `weight` scales the distortion reductions (no slopes when it is not
    // positive); `slope_threshold` is a 16-bit log-slope below which coding
    // may stop early (none when it is 0 or 1).
    virtual void encode(orr_code_block* block, bool reversible, double weight, int slope_threshold) = 0;
};
