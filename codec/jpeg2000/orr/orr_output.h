#pragma once
// A buffered byte sink: bytes collect in a 512-byte buffer, which the derived
// class empties in `flush_buf`.

#include <cstdint>

class orr_output {
public:
    orr_output(const orr_output&) = delete;
    orr_output& operator=(const orr_output&) = delete;
    // A derived class flushes in its own destructor: by the time this one
    // runs, the derived part no longer exists.
    virtual ~orr_output();

    // Appends `num_bytes` bytes, emptying the buffer whenever it fills.
    void write(const std::uint8_t* buf, int num_bytes);

protected:
    orr_output() : next_buf_(buffer_), end_buf_(buffer_ + BUFFER_SIZE) {}
    // Hands the bytes from `buffer_` to `next_buf_` on and resets `next_buf_`.
    virtual void flush_buf() = 0;

    static constexpr int BUFFER_SIZE = 512;
    std::uint8_t buffer_[BUFFER_SIZE];
    std::uint8_t* next_buf_;
    std::uint8_t* end_buf_;
};
