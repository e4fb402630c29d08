#pragma once
// Memory for every sample line of one tile's multi-component engine. Lines
// and stages first reserve their bytes while the engine is configured; then
// one aligned block is made for all of them at once. The block is kept across
// resets and reused while it is large enough, so decoding tile after tile
// allocates sample memory only when a tile needs more than any before it, and
// nothing is allocated once the lines have been configured.
//
// Calling order: reset; any number of reservations (`reserve`,
// `orr_sample_line::pre_create`); finalize; creation and use of the lines;
// reset for the next tile.

#include <cstdint>
#include <memory>

class orr_sample_line;

class orr_sample_pool {
public:
    orr_sample_pool() = default;
    orr_sample_pool(const orr_sample_pool&) = delete;
    orr_sample_pool& operator=(const orr_sample_pool&) = delete;
    ~orr_sample_pool();

    // Starts reserving again: nothing reserved, alignment 128. The current
    // block is kept for reuse.
    void reset();

    // Reserves `bytes` at the next 64-byte boundary of the running total and
    // returns their offset from the base; the caller finds them at
    // get_base() + offset once the pool is finalised.
    std::uint64_t reserve(std::uint64_t bytes);

    // Ends reserving and makes or reuses the block. A reservation total that
    // overflowed, or a block that cannot be had, raises the memory-allocation
    // error; no block is made then.
    void finalize();

    bool is_reserving() const { return reserving_; }
    std::uint64_t get_bytes_reserved() const { return reserved_; }
    // The aligned base of the lines (null before the first block exists).
    std::uint8_t* get_base() const { return base_; }
    // The size of the current block, slack included.
    std::uint64_t get_bytes_allocated() const { return block_bytes_; }
    // How many blocks the pool has allocated in its life: a decode that
    // reuses its block leaves it unchanged.
    std::uint64_t get_block_allocations() const { return block_allocations_; }

    // What the stages that reserve their lines here take of the heap for
    // themselves (their objects and tables), counted as each is made: a
    // tile of thousands of components makes thousands of them, which whoever
    // books the engine holds beside the lines. Only ever grows.
    void count_stage_bytes(std::int64_t bytes) { stage_bytes_ += bytes; }
    std::int64_t get_stage_bytes() const { return stage_bytes_; }

private:
    friend class orr_sample_line;

    // Checks that the pool is reserving and raises its alignment to `align`.
    void begin_reservation(std::uint64_t align);
    // Advances the total by `bytes` from `offset`, noting any wrap.
    void add_reservation(std::uint64_t offset, std::uint64_t bytes);

    bool reserving_ = true;
    bool overflow_ = false;
    std::uint64_t reserved_ = 0;
    std::uint64_t alignment_ = 128;
    // The block: its size, the reservation it was made for, the alignment of
    // its base, the base, and the owned raw memory.
    std::uint64_t block_bytes_ = 0;
    std::uint64_t block_capacity_ = 0;
    std::uint64_t block_alignment_ = 0;
    std::uint8_t* base_ = nullptr;
    std::unique_ptr<std::uint8_t[]> raw_;
    std::uint64_t block_allocations_ = 0;
    std::int64_t stage_bytes_ = 0;
};
