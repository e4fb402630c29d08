#pragma once
// The block-decoder interface: turns the compressed bytes of one code-block
// record into its quantisation indices, left in the record's sample buffer.

class orr_code_block;

class orr_block_decoder_base {
public:
    virtual ~orr_block_decoder_base() = default;
    virtual void decode(orr_code_block* block) = 0;
};
