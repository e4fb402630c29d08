#pragma once
// The destination of one JP2-family data stream: a file created by name, a
// compressed target, or a simulated destination that only counts the bytes it
// is given. Boxes (`jp2_output_box`) are written to it one after the other;
// `position` is where the next top-level box begins.

#include <cstdint>
#include <cstdio>
#include <string>

class orr_compressed_target;
class jp2_output_box;

class jp2_family_tgt {
public:
    jp2_family_tgt() = default;
    jp2_family_tgt(const jp2_family_tgt&) = delete;
    jp2_family_tgt& operator=(const jp2_family_tgt&) = delete;
    virtual ~jp2_family_tgt();

    // Writes through `indirect` (not owned).
    void open(orr_compressed_target* indirect);
    // Creates the file with mode "wb".
    void open(const char* fname);
    // Counts bytes from `start_pos` on without writing them anywhere.
    void open(std::int64_t start_pos);
    // Closes the file or forgets the target. False when the file's buffered
    // bytes could not be written out, so that a short file is never taken for
    // a complete one.
    bool close();

    bool exists() const { return fp_ != nullptr || indirect_ != nullptr || simulated_; }
    // Bytes written so far (plus the start position of a simulated target).
    std::int64_t get_bytes_written() const { return position_; }

private:
    friend class jp2_output_box;
    void check_not_open() const;
    // Passes bytes to the file or target (nowhere when simulated); `position`
    // grows by `num_bytes` in every case. False when they were not all
    // accepted.
    bool write_bytes(const std::uint8_t* buf, std::int64_t num_bytes);
    // Moves the file, or the compressed target, so that the next byte written
    // lands at `pos`; false when the destination cannot be moved back there.
    bool move_to(std::int64_t pos);

    std::FILE* fp_ = nullptr;
    orr_compressed_target* indirect_ = nullptr;
    bool simulated_ = false;
    std::int64_t position_ = 0;
    // A rubber-length top-level box has been closed: nothing may follow it.
    bool holds_rubber_box_ = false;
};
