/*
 * Builds each message in the tail of a bounded deque and hands out finished ones from the front.
 * `start_message` takes the base class's lock and opens the tail, `append` fills it, and the
 * end-of-message flush closes it and releases the lock. Text outside an open message is dropped.
 */
#include "orr/messaging/orr_message_queue.h"

#include <cstring>
#include <mutex>

orr_message_queue::~orr_message_queue() = default;

void orr_message_queue::start_message()
{
    orr_thread_safe_message::start_message();
    // A repeated start keeps adding to the message already open.
    if (building_)
        return;
    if (queue_.size() < MAX_QUEUED) {
        queue_.emplace_back();
    } else {
        // An eleventh message pushes out the oldest unread one, whose string is moved to the tail
        // for reuse.
        std::string oldest = std::move(queue_.front());
        queue_.pop_front();
        oldest.clear();
        queue_.push_back(std::move(oldest));
    }
    building_ = true;
}

void orr_message_queue::append(const char* bytes, std::size_t n)
{
    // A piece that does not fit is dropped whole, never cut. Testing `n` alone first keeps the sum
    // from overflowing.
    if (!building_ || n > MAX_TEXT || queue_.back().size() + n > MAX_TEXT)
        return;
    queue_.back().append(bytes, n);
}

void orr_message_queue::put_text(const char* text)
{
    append(text, std::strlen(text));
}

void orr_message_queue::put_text(const char16_t* text)
{
    std::string utf8;
    for (const char16_t* p = text; *p; ++p) {
        unsigned c = *p;
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // For example, 0x20AC becomes the bytes E2 82 AC.
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    append(utf8.data(), utf8.size());
}

void orr_message_queue::flush(bool end_of_message)
{
    if (end_of_message && building_) {
        // Cleared while the lock is still held, as other threads may enter once it is released.
        building_ = false;
        orr_thread_safe_message::flush(true);
    }
}

const char* orr_message_queue::pop_message()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    popped_.clear();
    // Another thread waits at the lock while a message is open, but the owning thread gets in, so
    // an unfinished tail must be ruled out here.
    if (queue_.empty() || (building_ && queue_.size() == 1))
        return nullptr;
    popped_ = std::move(queue_.front());
    queue_.pop_front();
    return popped_.c_str();
}
