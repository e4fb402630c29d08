/*
 * Queues bytes in a chain of pooled buffers and serves them back through the input interface one
 * load at a time. Writing goes on at the tail while reading follows from the head, so bytes may be
 * added between loads. Buffers already read stay in the chain until the object is destroyed.
 */
#include "orr/codestream/markers/ord_pph_input.h"

#include <algorithm>
#include <cstring>

#include "orr/codestream/markers/ord_code_buffer.h"
#include "orr/codestream/markers/ord_code_buffer_server.h"

ord_pph_input::~ord_pph_input()
{
    server_->release_chain(first_);
}

void ord_pph_input::add_bytes(const std::uint8_t* data, int num_bytes)
{
    // The headers of a later tile-part continue those already read.
    if (num_bytes > 0)
        exhausted_ = false;
    while (num_bytes > 0) {
        // A full tail gets a successor only when another byte is there to store, so no empty
        // buffer is linked.
        if (!last_ || write_pos_ == ord_code_buffer::PAYLOAD_BYTES) {
            ord_code_buffer* fresh = server_->get();
            if (!last_) {
                first_ = current_ = fresh;
                read_pos_ = 0;
            } else {
                last_->next = fresh;
            }
            last_ = fresh;
            write_pos_ = 0;
        }
        int n = std::min(num_bytes, ord_code_buffer::PAYLOAD_BYTES - write_pos_);
        std::memcpy(last_->buf + write_pos_, data, static_cast<size_t>(n));
        write_pos_ += n;
        data += n;
        num_bytes -= n;
    }
}

bool ord_pph_input::load_buf()
{
    std::uint8_t* dst = data_start();
    int copied = 0;
    while (current_ && copied < PPH_LOAD_BYTES) {
        // Buffers before the tail are full; only the tail ends at the write position.
        int end = (current_ == last_) ? write_pos_ : ord_code_buffer::PAYLOAD_BYTES;
        if (read_pos_ >= end) {
            // The reader stays on the tail once it has caught up, so bytes added later are found
            // from here.
            if (current_ == last_)
                break;
            current_ = current_->next;
            read_pos_ = 0;
            continue;
        }
        int n = std::min(end - read_pos_, PPH_LOAD_BYTES - copied);
        std::memcpy(dst + copied, current_->buf + read_pos_, static_cast<size_t>(n));
        read_pos_ += n;
        copied += n;
    }
    first_unread_ = dst;
    first_unwritten_ = dst + copied;
    if (copied == 0) {
        exhausted_ = true;
        return false;
    }
    return true;
}
