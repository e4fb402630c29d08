/*
 * Appends bytes in runs that fit the room left and flushes the moment the buffer fills: 600 bytes
 * into an empty one flush 512 and leave 88.
 */
#include "orr/orr_output.h"

#include <cstring>

orr_output::~orr_output() = default;

void orr_output::write(const std::uint8_t* buf, int num_bytes)
{
    while (num_bytes > 0) {
        int room = static_cast<int>(end_buf_ - next_buf_);
        int n = num_bytes < room ? num_bytes : room;
        std::memcpy(next_buf_, buf, static_cast<std::size_t>(n));
        next_buf_ += n;
        buf += n;
        num_bytes -= n;
        if (next_buf_ == end_buf_) {
            flush_buf();
            if (next_buf_ == end_buf_)
                return; // a flush that frees nothing would loop for ever
        }
    }
}
