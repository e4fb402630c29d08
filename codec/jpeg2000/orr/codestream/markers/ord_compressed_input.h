#pragma once
#include <cstdint>

#include "orr/codestream/markers/ord_input.h"

class orr_compressed_source;

// The code-stream's input over a compressed source: a byte limit that acts
// exactly like the end of the data, spans of bytes that do not count
// against the limit, seeking, and the scopes of cached sources.
class ord_compressed_input : public ord_input {
public:
    static constexpr std::int64_t NO_LIMIT = 0x3FFFFFFFFFFFFFFF;

    explicit ord_compressed_input(orr_compressed_source* source);

    std::int64_t ignore(std::int64_t num_bytes) override;
    // A negative address selects the precinct -address - 1 of a cached
    // source.
    void seek(std::int64_t address);
    // Lowers the byte limit; a larger value changes nothing.
    void set_max_bytes(std::int64_t limit);
    void set_excluded(bool excluding);
    std::int64_t get_offset();
    // The position of the next byte to be read; unlike `get_offset` (the
    // furthest point reached) it follows seeks backwards.
    std::int64_t get_position() const { return cached_mode_ ? 0 : current_position(); }
    std::int64_t get_excluded_bytes();
    bool select_tile_header(int tile, int num_tiles);

    // Where the source's data was found to end (-1: not met yet): a byte
    // limit is not the end of the data, a source that runs short is.
    std::int64_t get_data_end() const { return data_end_; }
    // True when reading has stopped at the end of the source's data.
    bool at_data_end() const { return exhausted_ && data_end_ >= 0 && current_position() >= data_end_; }

    bool is_in_memory() const { return in_memory_; }
    bool is_seekable() const { return seekable_ && !cached_mode_; }
    std::int64_t get_max_bytes() const { return max_bytes_; }

protected:
    bool load_buf() override;

private:
    std::int64_t current_position() const { return buf_pos_ + last_load_ - (first_unwritten_ - first_unread_); }
    std::uint8_t* load_start() { return in_memory_ ? memory_start_ : data_start(); }
    // Cuts the buffered bytes to `allowed` bytes from the load start.
    void cut_to(std::int64_t allowed, bool from_excluded_close);
    void read_fresh(std::int64_t max_read);

    orr_compressed_source* source_;
    std::int64_t buf_pos_ = 0;
    std::int64_t max_bytes_ = NO_LIMIT;
    std::int64_t furthest_ = 0;
    std::int64_t excluded_ = 0;
    std::int64_t last_load_ = 0;
    std::uint8_t* excluded_start_ = nullptr;
    std::uint8_t* saved_end_ = nullptr;
    bool cached_mode_ = false;
    bool seekable_ = false;
    std::uint8_t* memory_start_ = nullptr;
    std::int64_t data_end_ = -1;
};
