/*
 * Gathers comment segments into a linked list, in order of arrival, that owns and deletes its
 * records, and lets a handle read one record's text or bytes.
 */
#include "jpeg2000/codestream/orr_codestream_comment.h"

#include <algorithm>
#include <cstring>

ord_comment_list::~ord_comment_list()
{
    while (head_) {
        ord_codestream_comment* next = head_->next;
        delete head_;
        head_ = next;
    }
}

void ord_comment_list::add_from_segment(const std::uint8_t* body, int length)
{
    // The first two bytes form a 16-bit kind: 0 is binary, 1 is text. Other kinds and segments
    // without content are silently dropped.
    if (length <= 2 || body[0] != 0 || body[1] > 1)
        return;
    auto* record = new ord_codestream_comment;
    record->readonly = true;
    record->is_text = (body[1] == 1);
    record->is_binary = !record->is_text;
    record->data.assign(body + 2, body + length);
    // get_text returns the raw pointer, so text must end in a zero; get_data counts that added
    // byte too.
    if (record->is_text && record->data.back() != 0)
        record->data.push_back(0);
    if (tail_)
        tail_->next = record;
    else
        head_ = record;
    tail_ = record;
}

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
    // A null buffer just asks how many bytes would be copied.
    if (buf)
        std::memcpy(buf, state_->data.data() + offset, static_cast<size_t>(n));
    return n;
}
