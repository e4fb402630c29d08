#pragma once
// Keeps the last complete messages as narrow texts, for a caller that fetches
// them later with `pop_message`.

#include <cstddef>
#include <deque>
#include <string>

#include "orr/messaging/orr_thread_safe_message.h"

class orr_message_queue : public orr_thread_safe_message {
public:
    orr_message_queue() = default;
    ~orr_message_queue() override;

    void start_message() override;
    void put_text(const char* text) override;
    // Converted to UTF-8 one code unit at a time.
    void put_text(const char16_t* text) override;
    void flush(bool end_of_message = false) override;
    // The oldest complete message, valid until the next pop or the end of the
    // queue; null when there is none.
    virtual const char* pop_message();

private:
    void append(const char* bytes, std::size_t n);

    static constexpr std::size_t MAX_QUEUED = 10;
    static constexpr std::size_t MAX_TEXT = 268435455; // below 2^28
    std::deque<std::string> queue_; // oldest first
    bool building_ = false;         // the tail is still being built
    std::string popped_;
};
