#include "orr/messaging/orr_thread_safe_message.h"

orr_thread_safe_message::~orr_thread_safe_message()
{
    if (locked_)
        lock_.unlock();
}

void orr_thread_safe_message::start_message()
{
    lock_.lock();
    if (locked_)
        lock_.unlock(); // a second start on the owning thread holds the lock once
    locked_ = true;
}

void orr_thread_safe_message::flush(bool end_of_message)
{
    if (end_of_message && locked_) {
        locked_ = false;
        lock_.unlock();
    }
}
