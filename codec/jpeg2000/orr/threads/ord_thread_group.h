#pragma once
// The shared state of one thread group, owned by the entity that created it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orr/orr_message.h"
#include "orr/threads/orr_thread.h"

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

// The jobs of the queues of one domain that share a sequence index, in the
// order they were scheduled. A domain keeps its sequences in the order they
// were made; a thread takes the first job of the first sequence that has
// one, so that work attached with a smaller index runs first.
struct ord_thread_sequence {
    std::int64_t index = 0;
    int num_queues = 0;
    // Two per queue that may still schedule jobs, one while the sequence is
    // its domain's last; at zero no job can be added any more.
    int active = 0;
    std::deque<orr_thread_job*> jobs;
};

class ord_thread_group {
public:
    struct domain {
        std::string name;
        int num_threads = 0;
        std::list<ord_thread_sequence> sequences;
    };

    explicit ord_thread_group(orr_thread_entity* owner);

    // With the group lock held: runs one scheduled job that `self` may take
    // when there is one and the group has not failed; false otherwise.
    bool run_one(std::unique_lock<std::mutex>& lk, orr_thread_entity* self);
    void fail(std::unique_lock<std::mutex>& lk, int code);
    // The failure code of the exception being handled (in a catch block).
    static int current_failure_code();
    int find_domain(const char* name, bool create);
    // Queue tree helpers (group lock held).
    static bool subtree_finished(const orr_thread_queue* q);
    static int subtree_running(const orr_thread_queue* q);
    void drop_jobs(const orr_thread_queue* q);
    void detach(orr_thread_queue* q, std::vector<orr_thread_queue*>& to_delete);
    void link(orr_thread_queue* q, orr_thread_queue* parent);
    // Binds a queue with jobs to the sequence of its domain that its
    // sequence index selects.
    void join_sequence(orr_thread_queue* q, int domain_idx);
    // The queue schedules no more jobs (its state's bit 0 has just been
    // cleared) / leaves its sequence.
    void release_pending(orr_thread_queue* q);
    void leave_sequence(orr_thread_queue* q);
    // Appends jobs to the queue's sequence and wakes idle threads for them;
    // the threads to notify once the lock is released are added to `wake`.
    void push_jobs(orr_thread_queue* q, orr_thread_job** jobs, int num_jobs, std::uint64_t& wake);
    // Waits (helping with jobs) until the subtree is finished or, once the
    // group has failed, no job of it runs any more.
    void wait_subtree(std::unique_lock<std::mutex>& lk, orr_thread_entity* self, orr_thread_queue* q);
    // Sleeps on the thread's own condition variable (lock held) until woken
    // for a job, a signalled condition or a change that joiners look for.
    void sleep(std::unique_lock<std::mutex>& lk, orr_thread_entity* self, bool main_loop);
    // Sleeps until something joiners look for changes; for callers that are
    // not threads of the group, on the shared condition variable.
    void wait_for_change(std::unique_lock<std::mutex>& lk, orr_thread_entity* self);
    // Wakes the threads waiting for a queue to finish (lock held).
    void notify_change();
    // Wakes every thread of the group (lock held).
    void notify_everyone();
    // Notifies the threads in `mask` (lock not needed).
    void notify(std::uint64_t mask);
    // Marks the condition signalled and wakes the thread that waits for it.
    void signal(orr_thread_condition* condition);
    void relay(const std::string& text, bool is_error);
    // Raises the failure on the calling thread. A thread outside the
    // group's jobs first gets the group's error in its own error sink, once
    // per failure: the sinks the group was created under are often none (or
    // another caller's), while the thread that meets the failure is the one
    // that reports it.
    [[noreturn]] void raise_failure();
    void wake_all()
    {
        std::lock_guard<std::mutex> g(lock);
        notify_everyone();
    }

    std::mutex lock;
    // For callers outside the group waiting for running jobs to end.
    std::condition_variable cv;
    int external_waiters = 0;
    // One per thread: each thread sleeps on its own.
    std::condition_variable wake[orr_thread_entity::MAX_THREADS];
    orr_thread_entity* entities[orr_thread_entity::MAX_THREADS] = {};
    std::thread threads[orr_thread_entity::MAX_THREADS];
    int num_threads = 1;
    std::vector<domain> domains;
    orr_thread_queue* top_queues = nullptr;
    orr_thread_context* contexts = nullptr;
    // Jobs scheduled and not yet taken, over every sequence.
    int queued_jobs = 0;
    // Threads asleep, those of them asleep in their main job loop, and
    // those waiting for a queue to finish.
    std::uint64_t sleeping = 0;
    std::uint64_t idle_in_loop = 0;
    std::uint64_t joining = 0;
    // Read without the lock by the code-stream's lock on every acquisition.
    std::atomic<bool> failed { false };
    int failure_code = 0;
    bool terminating = false;

    // The creator's sinks, which the workers' relays feed.
    orr_message* error_sink = nullptr;
    orr_message* warning_sink = nullptr;
    std::mutex relay_lock;
    bool error_relayed = false;
    // The text of the error relayed for the current failure, and whether a
    // thread that raised the failure has been given it.
    std::string relayed_error;
    bool error_handed_over = false;
    // The relays of thread 0 while it runs jobs.
    ord_thread_relay owner_error_relay;
    ord_thread_relay owner_warning_relay;
};
