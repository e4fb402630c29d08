/*
 * Delivers buffered bytes one at a time or in blocks and, while scanning is on, stops at the
 * marker codes that end the data. With scanning off, blocks are copied straight out of the buffer,
 * which load_buf refills when it runs empty. With scanning on, read and ignore go through get,
 * which calls check_marker when a byte above 0x8F follows 0xFF. A marker that ends the data is put
 * back before the exception leaves, so the next reader finds it whole.
 */
#include "orr/codestream/markers/ord_input.h"

#include <algorithm>
#include <cstring>

#include "orr/codestream/markers/ord_code_buffer.h"
#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/messaging/orr_error.h"

// Both pointers start at the same place, so the buffer counts as empty and the first read calls
// load_buf.
ord_input::ord_input()
    : first_unread_(buffer_ + PUTBACK_ROOM)
    , first_unwritten_(buffer_ + PUTBACK_ROOM)
{
}

void ord_input::check_marker(std::uint8_t b)
{
    // Scanning is off during the look-ahead, so the calls of get below cannot enter this method
    // again.
    scan_markers_ = false;
    if (exhausted_)
        last_was_ff_ = false;
    std::uint16_t code = static_cast<std::uint16_t>(0xFF00 | b);
    if (throw_markers_) {
        putback(code);
        scan_markers_ = true;
        last_was_ff_ = false;
        throw ord_marker_exception { code };
    }
    if (b == 0x90 || b == 0x91) {
        // Only a genuine SOT or SOP segment start ends the data: look at the
        // length that would follow.
        std::uint8_t l0, l1;
        if (!get(l0)) {
            // Running dry here only means that no length follows; the mark is cleared so that the
            // current byte is still delivered and the next get asks load_buf again.
            exhausted_ = false;
        } else if (!get(l1)) {
            putback_byte(l0);
            exhausted_ = false;
        } else {
            std::uint16_t length = static_cast<std::uint16_t>((l0 << 8) | l1);
            putback(length);
            // The length counts its own two bytes: 4 for SOP, 10 for SOT. Any other value leaves
            // the code as ordinary data.
            if ((b == 0x91 && length == 4) || (b == 0x90 && length == 10)) {
                // The length went back first and the code goes in front of it, four bytes in all,
                // so the input stands at the 0xFF again.
                putback(code);
                scan_markers_ = true;
                last_was_ff_ = false;
                throw ord_marker_exception { code };
            }
        }
    }
    if (stray_marker_ == 0)
        stray_marker_ = code;
    scan_markers_ = true;
    last_was_ff_ = (b == 0xFF);
}

int ord_input::read(std::uint8_t* buf, int num_bytes)
{
    int done = 0;
    if (scan_markers_) {
        // A marker can end the data at any byte, so each one passes through get, and the exception
        // may leave this loop with part of buf filled.
        while (done < num_bytes && get(buf[done]))
            done++;
        return done;
    }
    while (done < num_bytes && !exhausted_) {
        if (first_unread_ >= first_unwritten_ && !load_buf())
            break;
        int n = std::min(num_bytes - done, static_cast<int>(first_unwritten_ - first_unread_));
        std::memcpy(buf + done, first_unread_, static_cast<size_t>(n));
        first_unread_ += n;
        done += n;
    }
    return done;
}

int ord_input::read_into_buffers(
    ord_code_buffer*& current, std::uint8_t& pos, ord_code_buffer_server* server, int num_bytes)
{
    int done = 0;
    while (done < num_bytes) {
        // A new buffer is linked only when another byte is wanted, so a chain that ends exactly
        // full keeps pos at PAYLOAD_BYTES until the next call.
        if (pos == ord_code_buffer::PAYLOAD_BYTES) {
            ord_code_buffer* fresh = server->get();
            current->next = fresh;
            current = fresh;
            pos = 0;
        }
        int room = std::min(num_bytes - done, ord_code_buffer::PAYLOAD_BYTES - pos);
        int got = read(current->buf + pos, room);
        pos = static_cast<std::uint8_t>(pos + got);
        done += got;
        if (got < room)
            break;
    }
    return done;
}

std::int64_t ord_input::ignore(std::int64_t num_bytes)
{
    std::int64_t done = 0;
    std::uint8_t b;
    if (scan_markers_) {
        while (done < num_bytes && get(b))
            done++;
        return done;
    }
    while (done < num_bytes && !exhausted_) {
        if (first_unread_ >= first_unwritten_ && !load_buf())
            break;
        std::int64_t n = std::min<std::int64_t>(num_bytes - done, first_unwritten_ - first_unread_);
        first_unread_ += n;
        done += n;
    }
    return done;
}

void ord_input::putback(std::uint16_t code)
{
    // Every caller puts back bytes it has just read, at most four of them,
    // which the room in front of the buffer holds.
    if (!in_memory_ && first_unread_ - buffer_ < 2) {
        orr_error e("Orrery Core Error:\n");
        e << "Internal error: no room to put back a marker code in the compressed input.";
    }
    first_unread_ -= 2;
    // Data in memory is not written to: the two bytes still stand in front of the pointer, and
    // stepping back is enough.
    if (!in_memory_) {
        first_unread_[0] = static_cast<std::uint8_t>(code >> 8);
        first_unread_[1] = static_cast<std::uint8_t>(code);
    }
}

void ord_input::putback_byte(std::uint8_t b)
{
    if (!in_memory_ && first_unread_ == buffer_) {
        orr_error e("Orrery Core Error:\n");
        e << "Internal error: no room to put back a byte in the compressed input.";
    }
    first_unread_--;
    if (!in_memory_)
        *first_unread_ = b;
}
