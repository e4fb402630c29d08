#pragma once
// The buffered byte output of code-stream generation over a compressed data
// target. A target that does not take every byte is an error: a code-stream
// is never left silently short.
#include <cstdint>

#include "orr/orr_output.h"

class orr_compressed_target;

class ord_compressed_output : public orr_output {
public:
    explicit ord_compressed_output(orr_compressed_target* target) : target_(target) {}
    ~ord_compressed_output() override;

    // Big-endian integers; each returns the bytes written.
    int put_uint16(int value)
    {
        std::uint8_t b[2] = { static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value) };
        write(b, 2);
        return 2;
    }
    int put_uint32(std::uint32_t value)
    {
        std::uint8_t b[4] = { static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value) };
        write(b, 4);
        return 4;
    }
    // Hands the buffered bytes to the target now.
    void flush() { flush_buf(); }
    // Bytes written so far, buffered ones included.
    std::int64_t get_bytes_written() const { return flushed_ + (next_buf_ - buffer_); }

protected:
    void flush_buf() override;

private:
    orr_compressed_target* target_;
    std::int64_t flushed_ = 0;
};
