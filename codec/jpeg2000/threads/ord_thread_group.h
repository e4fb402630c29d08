#pragma once
// The shared state of one thread group, owned by the entity that created it.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jpeg2000/orr_message.h"
#include "jpeg2000/threads/orr_thread.h"

class ord_thread_group;

// Collects one message raised on a worker thread and hands it whole to the
// sink of the thread that created the group, so that the caller's sink is
// only ever called from one thread at a time, and a group reports at most one
// error (the first failure; later ones are consequences of it).
class ord_thread_relay : public orr_message {
public:
    ord_thread_relay(ord_thread_group* group, bool is_error) : group_(group), is_error_(is_error) {}
    void put_text(const char16_t* text) override;
    void put_text(const char* text) override;
    void flush(bool end_of_message = false) override;
    void start_message() override { text_.clear(); }

private:
    ord_thread_group* group_;
    bool is_error_;
    std::string text_;
};

class ord_thread_group {
public:
    struct domain {
        std::string name;
        int num_threads = 0;
    };

    explicit ord_thread_group(orr_thread_entity* owner);

    // With the group lock held: runs one scheduled job when there is one and
    // the group has not failed; false otherwise.
    bool run_one(std::unique_lock<std::mutex>& lk, orr_thread_entity* self);
    void fail(std::unique_lock<std::mutex>& lk, int code);
    int find_domain(const char* name, bool create);
    // Queue tree helpers (group lock held).
    static bool subtree_finished(const orr_thread_queue* q);
    static int subtree_running(const orr_thread_queue* q);
    void drop_jobs(const orr_thread_queue* q);
    void detach(orr_thread_queue* q, std::vector<orr_thread_queue*>& to_delete);
    void link(orr_thread_queue* q, orr_thread_queue* parent);
    // Waits (helping with jobs) until the subtree is finished or, once the
    // group has failed, no job of it runs any more.
    void wait_subtree(std::unique_lock<std::mutex>& lk, orr_thread_entity* self, orr_thread_queue* q);
    // Sleeps on the group's condition variable (lock held), counted among
    // the restricted sleepers when `self` waits inside a job.
    void sleep(std::unique_lock<std::mutex>& lk, const orr_thread_entity* self);
    void relay(const std::string& text, bool is_error);
    [[noreturn]] void raise_failure() const;
    void wake_all()
    {
        {
            std::lock_guard<std::mutex> g(lock);
        }
        cv.notify_all();
    }

    std::mutex lock;
    std::condition_variable cv;
    orr_thread_entity* entities[orr_thread_entity::MAX_THREADS] = {};
    std::thread threads[orr_thread_entity::MAX_THREADS];
    int num_threads = 1;
    std::vector<domain> domains;
    orr_thread_queue* top_queues = nullptr;
    orr_thread_context* contexts = nullptr;
    std::deque<orr_thread_job*> jobs;
    // Threads asleep while waiting inside a job (they do not take every job).
    int restricted_sleepers = 0;
    bool failed = false;
    int failure_code = 0;
    bool terminating = false;

    // The creator's sinks, which the workers' relays feed.
    orr_message* error_sink = nullptr;
    orr_message* warning_sink = nullptr;
    std::mutex relay_lock;
    bool error_relayed = false;
    // The relays of thread 0 while it runs jobs.
    ord_thread_relay owner_error_relay;
    ord_thread_relay owner_warning_relay;
};
