#pragma once
#include <cstdint>

class ord_code_buffer_server;
struct ord_code_buffer;

// Thrown by a scanning input that meets a marker code ending the data it
// scans; the code has been put back into the input.
struct ord_marker_exception {
    std::uint16_t code;
};

// A buffered byte input with room in front of its data for putting back a
// marker code and its length. Running out of data is never an error here:
// reads return short and the input becomes exhausted; callers decide.
class ord_input {
public:
    static constexpr int PUTBACK_ROOM = 6;
    static constexpr int LOAD_BYTES = 512;

    ord_input();
    virtual ~ord_input() = default;
    ord_input(const ord_input&) = delete;
    ord_input& operator=(const ord_input&) = delete;

    bool get(std::uint8_t& b)
    {
        if (exhausted_)
            return false;
        if (first_unread_ >= first_unwritten_ && !load_buf())
            return false;
        b = *first_unread_++;
        if (scan_markers_) {
            if (last_was_ff_ && b > 0x8F)
                check_marker(b);
            last_was_ff_ = (b == 0xFF);
        }
        return true;
    }
    int read(std::uint8_t* buf, int num_bytes);
    // Appends up to `num_bytes` bytes to a chain of code buffers, starting at
    // payload position `pos` of `current` and linking new buffers from
    // `server` as each fills; returns the number appended.
    int read_into_buffers(ord_code_buffer*& current, std::uint8_t& pos, ord_code_buffer_server* server, int num_bytes);
    // Skips up to `num_bytes` bytes and returns how many were skipped.
    virtual std::int64_t ignore(std::int64_t num_bytes);
    // Moves back over the last two bytes delivered, which become `code`
    // (big-endian), or one byte for `putback_byte`.
    void putback(std::uint16_t code);
    void putback_byte(std::uint8_t b);

    // The bytes loaded and not yet delivered (none while scanning or once
    // exhausted), for a reader that takes a whole segment at once where it
    // is there; `skip_buffered` delivers `n` of them.
    int buffered() const
    {
        return scan_markers_ || exhausted_ ? 0 : static_cast<int>(first_unwritten_ - first_unread_);
    }
    const std::uint8_t* buffered_bytes() const { return first_unread_; }
    void skip_buffered(int n) { first_unread_ += n; }

    bool is_exhausted() const { return exhausted_; }
    void set_exhausted() { exhausted_ = true; }
    // True when the last byte delivered while scanning was 0xFF.
    bool last_byte_was_ff() const { return last_was_ff_; }
    // Turning scanning on or off clears the record of a pending 0xFF.
    void enable_marker_scanning(bool throw_all_markers)
    {
        scan_markers_ = true;
        throw_markers_ = throw_all_markers;
        last_was_ff_ = false;
    }
    void disable_marker_scanning()
    {
        scan_markers_ = false;
        if (exhausted_)
            last_was_ff_ = false;
    }
    // The first marker code met while scanning that did not end the data
    // (0: none), forgotten once taken.
    std::uint16_t take_stray_marker()
    {
        const std::uint16_t code = stray_marker_;
        stray_marker_ = 0;
        return code;
    }
    // Forgets a 0xFF just delivered: one ending a piece of data (a
    // code-block's bytes) makes no marker code with the next piece's first
    // byte.
    void forget_pending_ff() { last_was_ff_ = false; }

protected:
    // Refills the buffer from `data_start()`; false (and exhausted) when
    // nothing more can be had.
    virtual bool load_buf() = 0;
    std::uint8_t* data_start() { return buffer_ + PUTBACK_ROOM; }

    std::uint8_t buffer_[PUTBACK_ROOM + LOAD_BYTES];
    std::uint8_t* first_unread_;
    std::uint8_t* first_unwritten_;
    bool in_memory_ = false;
    bool exhausted_ = false;
    bool scan_markers_ = false;
    bool last_was_ff_ = false;
    bool throw_markers_ = false;
    std::uint16_t stray_marker_ = 0;

private:
    void check_marker(std::uint8_t b);
};
