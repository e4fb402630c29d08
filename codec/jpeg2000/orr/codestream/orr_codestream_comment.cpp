/*
 * Keeps the COM comments of a code-stream in a singly linked list that owns its records, while
 * handles merely point into it and so hold good only until their record is deleted. Records arrive
 * by two routes: `add_from_segment` builds finished read-only ones from a main header, within a
 * byte limit, and `append` gives empty ones that `put_text` or `put_data` fill. The first
 * successful write settles whether such a record is text or binary, and the other kind of write is
 * refused from then on. Text always carries one terminating zero inside its data, which the prefix
 * test, the reads and the appends all reckon with.
 */
#include "orr/codestream/orr_codestream_comment.h"

#include <algorithm>
#include <cstring>

#include "orr/params/ord_param_report.h"

ord_comment_list::~ord_comment_list()
{
    clear();
}

void ord_comment_list::clear()
{
    while (head_) {
        ord_codestream_comment* next = head_->next;
        delete head_;
        head_ = next;
    }
    // Appending tests `tail_`, not `head_`, so a stale tail would link new records behind a
    // deleted one.
    tail_ = nullptr;
    read_bytes_ = 0;
    passed_over_ = 0;
}

void ord_comment_list::remove_text_starting(const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    ord_codestream_comment* prev = nullptr;
    for (ord_codestream_comment* c = head_; c != nullptr;) {
        ord_codestream_comment* next = c->next;
        // The strict comparison still finds a text equal to the prefix, since its stored size is n
        // + 1 with the zero.
        if (c->is_text && c->data.size() > n && std::memcmp(c->data.data(), prefix, n) == 0) {
            (prev ? prev->next : head_) = next;
            if (tail_ == c)
                tail_ = prev;
            delete c;
        } else
            prev = c;
        c = next;
    }
}

std::int64_t ord_comment_list::add_from_segment(const std::uint8_t* body, int length)
{
    if (length <= 2 || body[0] != 0 || body[1] > 1)
        return 0;
    // The record, its data with a terminating zero, and the heap's own
    // overhead of the two blocks.
    const std::int64_t bytes = static_cast<std::int64_t>(sizeof(ord_codestream_comment)) + length + 1 + 32;
    if (read_bytes_ + bytes > kMaxReadBytes) {
        passed_over_++;
        return 0;
    }
    auto* record = new ord_codestream_comment;
    record->readonly = true;
    record->is_text = (body[1] == 1);
    record->is_binary = !record->is_text;
    record->data.assign(body + 2, body + length);
    // `back()` is valid because a length above 2 leaves at least one data byte. "abc" is stored as
    // 4 bytes; a body that already ends in zero gets no second one.
    if (record->is_text && record->data.back() != 0)
        record->data.push_back(0);
    if (tail_)
        tail_->next = record;
    else
        head_ = record;
    tail_ = record;
    read_bytes_ += bytes;
    return bytes;
}

// The pointer leads straight into the record's data, so a later `put_text` on the same comment may
// invalidate it.
const char* orr_codestream_comment::get_text() const
{
    if (!state_)
        return nullptr;
    if (!state_->is_text)
        return "";
    return reinterpret_cast<const char*>(state_->data.data());
}

int orr_codestream_comment::get_data(std::uint8_t* buf, int offset, int length) const
{
    if (!state_ || offset < 0)
        return 0;
    int available = static_cast<int>(state_->data.size()) - offset;
    if (available <= 0)
        return 0;
    int n = std::min(length, available);
    if (n <= 0)
        return 0;
    if (buf)
        std::memcpy(buf, state_->data.data() + offset, static_cast<size_t>(n));
    return n;
}

ord_codestream_comment* ord_comment_list::append()
{
    auto* record = new ord_codestream_comment;
    if (tail_)
        tail_->next = record;
    else
        head_ = record;
    tail_ = record;
    return record;
}

namespace {
constexpr std::size_t MAX_COMMENT_BYTES = 65531;
}

bool orr_codestream_comment::put_text(const char* text)
{
    if (!state_ || state_->readonly || state_->is_binary || text == nullptr)
        return false;
    state_->is_text = true;
    std::vector<std::uint8_t>& d = state_->data;
    if (!d.empty())
        d.pop_back(); // the terminating zero
    std::size_t n = std::strlen(text);
    // The old zero is already off, so the limit counts characters alone: with 65530 held and 3
    // more given, n becomes 1.
    if (d.size() + n > MAX_COMMENT_BYTES) {
        ord_core_warning("Call to `orr_codestream_comment::put_text' leaves the total length of the codestream "
                         "comment greater than 65531, which is the longest comment that can be represented in a COM "
                         "marker segment in the codestream.  Comment is being truncated.");
        n = MAX_COMMENT_BYTES - d.size();
    }
    d.insert(d.end(), text, text + n);
    d.push_back(0);
    return true;
}

bool orr_codestream_comment::put_data(const std::uint8_t* data, int num_bytes)
{
    // Zero bytes with null `data` are accepted, and still mark the comment as binary.
    if (!state_ || state_->readonly || state_->is_text || num_bytes < 0 || (num_bytes > 0 && data == nullptr))
        return false;
    state_->is_binary = true;
    std::vector<std::uint8_t>& d = state_->data;
    std::size_t n = static_cast<std::size_t>(num_bytes);
    if (d.size() + n > MAX_COMMENT_BYTES) {
        ord_core_warning("Call to `orr_codestream_comment::put_data' leaves the total length of the codestream "
                         "comment greater than 65531, which is the longest comment that can be represented in a COM "
                         "marker segment in the codestream.  Comment is being truncated.");
        n = MAX_COMMENT_BYTES - d.size();
    }
    d.insert(d.end(), data, data + n);
    return true;
}
