#pragma once
// Base of sinks that several threads write to: a message holds the lock from
// `start_message` to its end-of-message flush, so messages never interleave.

#include <mutex>

#include "orr/orr_message.h"

class orr_thread_safe_message : public orr_message {
public:
    orr_thread_safe_message() = default;
    ~orr_thread_safe_message() override;
    void start_message() override;
    void flush(bool end_of_message = false) override;

protected:
    // Recursive so that a derived sink may take the lock again in its own
    // operations while a message is open.
    std::recursive_mutex lock_;
    bool locked_ = false;
};
