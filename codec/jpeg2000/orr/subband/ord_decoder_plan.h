#pragma once
// The arithmetic of the subband decoder that needs no code-stream: how a row
// of code-blocks is cut into jobs, how much pool memory one decoder takes and
// how it is laid out, and the four forms in which decoded quantisation
// indices become line samples.
//
// Decoded code-block samples are sign-magnitude words: bit 31 the sign,
// bits 30-0 the magnitude with the most significant of the block's K
// magnitude bit-planes at bit 30.

#include <cstdint>

#include "orr/orr_coords.h"

// What the decoder reads of its subband, in apparent geometry.
struct ord_decoder_geometry {
    int width = 0;
    int height = 0;
    orr_coords nominal_block; // (height, width)
    orr_coords first_block;   // the region's first block
    int blocks_across = 0;
    int block_rows = 0;
    bool use_shorts = false;
    int flags = 0; // bit 0: one extra sample after the line's end
    int num_threads = 1;
    int buffers = 1; // code-block rows held at once (more with threads)
    // The consumer's line form, when its rows can take the decoder's line
    // storage: width, left and right extension (0, 0, 0 when not known).
    // Lines are then laid out so that a finished row is handed over by
    // exchanging storage instead of being copied (see `exchange`).
    int consumer_width = 0;
    int consumer_left = 0;
    int consumer_right = 0;
};

// Everything derived from the geometry before any memory exists.
struct ord_decoder_plan {
    bool empty = true; // width or height 0: nothing reserved
    int log2_job_blocks = 0;
    int jobs_per_row = 0;
    int buffers = 0;
    int alignment_offset = 0;
    int line_length = 0;      // samples a line must hold from the alignment offset
    int lines_per_buffer = 0; // lines of each buffer
    int sample_bytes = 4;
    // Lines have the consumer's form: `lead` samples of room before sample 0
    // and storage that serves both the decoder and the consumer, so rows go
    // over by exchange.
    bool exchange = false;
    int lead = 0;
    std::uint64_t line_bytes = 0;  // storage of one line
    std::uint64_t state_bytes = 0; // counters and pointers
    std::uint64_t job_area_bytes = 0;
    std::uint64_t line_storage_bytes = 0;
    std::uint64_t total_bytes = 0;
};

// The log2 of the number of code-blocks per job.
int ord_decoder_job_log2(const ord_decoder_geometry& geometry);

ord_decoder_plan ord_plan_decoder(const ord_decoder_geometry& geometry);

// Sizes of the records laid out in the decoder's pool block.
constexpr std::uint64_t ORD_DECODER_JOB_BYTES = 128;
// Counters before the pointers of the state record.
constexpr std::uint64_t ORD_DECODER_STATE_HEADER_BYTES = 56;

// ---- dequantisation ----

// Raises "Insufficient implementation precision available for true
// reversible processing!" when K > 31: a reversible sample of more than 31
// magnitude bits has no exact integer form.
void ord_check_reversible_precision(int K);

// Reversible, 32-bit: the integer index, +/-(m >> (31 - K)). K <= 31.
std::int32_t ord_dequantize_rev32(std::uint32_t word, int K);
// Reversible, 16-bit: the same, saturated to -32768..32767.
std::int16_t ord_dequantize_rev16(std::uint32_t word, int K);
// Irreversible, float: the factor F with which +/-m becomes the sample, and
// the sample itself.
float ord_float_factor(float delta, int K);
float ord_dequantize_float(std::uint32_t word, float factor);
// Irreversible, 16-bit fixed point with 13 fraction bits: the integer scale q
// (delta * 2^(K + 14) rounded, saturated to 2^31 - 1) and the sample
// ((((+/-m) + 2^15) >> 16) * q + 2^15) >> 16, saturated to 16 bits.
std::int32_t ord_fixed16_scale(float delta, int K);
std::int16_t ord_dequantize_fixed16(std::uint32_t word, std::int32_t scale);

// Undoes the region-of-interest up-shift of a decoded block: each non-zero
// sample with no magnitude bit at or above bit 31 - K was background and is
// shifted up by K' - K, its sign kept. `count` entries from `samples`.
// Returns true when a background sample had bits above the K planes (a
// damaged stream), which no word holds: they are dropped.
bool ord_undo_roi_shift(std::int32_t* samples, int count, int K, int K_with_roi);

// Brings a block decoded into 64-bit words (one of more than 30 magnitude
// bit-planes K' = K_with_roi: bit 63 the sign, the first coded plane,
// K' - missing_msbs - 1, at bit 62) to the 32-bit words above, in place:
// `count` words become the first `count` entries of `samples`. Any up-shift
// K' - K is undone on the way: foreground samples (a bit in plane K' - K or
// above) keep their top K planes, background ones are shifted up. Returns
// true when a background sample had bits above the K planes, which no word
// holds: they are dropped.
bool ord_narrow_wide_samples(std::int32_t* samples, int count, int K, int K_with_roi, int missing_msbs);

// Writes one decoded block into lines, dequantised: H apparent rows of W
// apparent columns, from `source` (the block's first region sample, rows
// `stride` entries apart) to line i (H - 1 - i when vertically flipped),
// columns `column` .. `column` + W - 1 (mirrored when horizontally flipped);
// a transposed block is read down its columns.
struct ord_block_transfer {
    const std::int32_t* source = nullptr;
    int stride = 0;
    int width = 0;  // W
    int height = 0; // H
    bool transpose = false;
    bool vflip = false;
    bool hflip = false;
    void* const* lines = nullptr;
    int column = 0;
};
void ord_transfer_rev32(const ord_block_transfer& t, int K);
void ord_transfer_rev16(const ord_block_transfer& t, int K);
void ord_transfer_float(const ord_block_transfer& t, float delta, int K);
void ord_transfer_fixed16(const ord_block_transfer& t, float delta, int K);
// Zeros in the block's place of H lines.
void ord_transfer_zeros(const ord_block_transfer& t, bool use_shorts);
