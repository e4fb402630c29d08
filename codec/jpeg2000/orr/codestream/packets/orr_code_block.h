#pragma once
// The work record through which the code-stream hands one code-block to the
// block decoder (and takes one back from a block encoder): geometry, coding
// modes, missing most significant bit-planes, passes with their lengths and
// slopes, the compressed bytes, and sample and context buffers that keep
// their capacity from one block to the next.

#include <cstdint>
#include <ctime>

#include "orr/orr_coords.h"
#include "orr/orr_dims.h"

class ord_precinct_state;
class ord_code_block_state;
struct ord_block_data;
struct ord_precinct_band;

class orr_code_block {
public:
    orr_code_block();
    ~orr_code_block();
    orr_code_block(const orr_code_block&) = delete;
    orr_code_block& operator=(const orr_code_block&) = delete;

    // Makes reserved buffer `index` (0 to 2) hold at least `n` 32-bit entries
    // from a 64-byte-aligned start (with at least 16 spare entries after n).
    // Contents are not kept.
    void reserve_sample_buffer(int index, int n);
    // Makes the byte buffer hold at least `n` bytes, keeping its contents and
    // the spare byte in front of it when `keep` is set.
    void reserve_byte_buffer(int n, bool keep);
    // Makes both pass arrays hold at least `n` entries.
    void reserve_pass_arrays(int n, bool keep);

    // The start and capacity (in entries) of a reserved buffer.
    std::int32_t* reserved_buffer(int index) const { return reserved_[index].start; }
    int reserved_capacity(int index) const { return reserved_[index].capacity; }

    int pass_capacity = 96;
    int byte_capacity = internal_byte_count;
    // The byte just before the buffer belongs to the allocation too.
    std::uint8_t* byte_buffer;

    // The buffers of the block decoder, taken from the reserved buffers.
    int sample_capacity = 0;
    std::int32_t* sample_buffer = nullptr;
    int context_capacity = 0;
    std::int32_t* context_buffer = nullptr;

    // Height and width, in the code-stream's own orientation.
    orr_coords size;
    // The part of the block to decode, relative to the block.
    orr_dims region;
    std::uint8_t transpose = 0;
    std::uint8_t vflip = 0;
    std::uint8_t hflip = 0;
    // The tile-component's code-block mode switches.
    int modes = 0;
    // The subband's band index: 0 LL, 1 HL, 2 LH, 3 HH.
    int orientation = 0;
    std::uint8_t resilient = 0;
    std::uint8_t fussy = 0;
    // Magnitude bit-planes, region-of-interest up-shift included.
    int K_max_prime = 0;
    int missing_msbs = 0;
    int num_passes = 0;
    std::int32_t* pass_lengths;
    std::uint16_t* pass_slopes;
    // For the block decoder's own use.
    std::uint8_t corruption_reported = 0;
    std::uint8_t decoder_flag = 0;

    // Timing of the block coder (repetitions 0 = no timing).
    int timing_repetitions = 0;
    std::clock_t start_clock;
    double cpu_seconds = 0.0;
    std::int64_t sample_count = 0;

    // The open block (set by the subband's block access).
    ord_precinct_state* precinct = nullptr;
    // A writer's record of the block, or a reader's (null where the block
    // has kept nothing).
    ord_code_block_state* block_state = nullptr;
    ord_block_data* block_data = nullptr;
    // Where the block's record lies in its precinct band, for a precinct
    // whose records are not made yet (block_state then null).
    ord_precinct_band* precinct_band = nullptr;
    std::int64_t block_offset = 0;
    int hscan_length = 0;
    int hscan_remaining = 0;

    // Mode switches of the block coder.
    static constexpr int BYPASS = 1;
    static constexpr int RESET = 2;
    static constexpr int RESTART = 4;
    static constexpr int CAUSAL = 8;
    static constexpr int ERTERM = 16;
    static constexpr int SEGMARK = 32;
    static constexpr int BYPASS_E1 = 64;
    static constexpr int BYPASS_E2 = 128;

private:
    static constexpr int internal_pass_count = 96;
    static constexpr int internal_byte_count = 16383;

    struct reserved {
        std::int32_t* allocation = nullptr;
        std::int32_t* start = nullptr;
        int capacity = 0;
    };

    // Replacements of the internal arrays, owned; null while those serve.
    std::uint8_t* pass_allocation_ = nullptr;
    std::uint8_t* byte_allocation_ = nullptr;
    reserved reserved_[3];

    std::int32_t internal_lengths_[internal_pass_count];
    std::uint16_t internal_slopes_[internal_pass_count];
    std::uint8_t internal_bytes_[1 + internal_byte_count];
};
