#pragma once
// What a code-stream needs to be used from the threads of one group: its
// lock, taken by every operation that is given a thread environment, one
// code-buffer server per thread, and a background queue whose job opens and
// closes the tiles that callers schedule for it. It is made the first time a
// top-level operation (creation, opening or accessing tiles) sees an
// environment, and goes when the code-stream is destroyed, when the group
// ends or through `orr_thread_env::cs_terminate`.

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "orr/threads/orr_thread.h"

class ord_codestream_state;
struct ord_tile_ref;
struct ord_dwt_node_state;
class ord_cs_thread_context;

// The domain of the group that the code-stream's background job is queued
// in. A thread inside a job of this domain leaves the background job to the
// group's other threads while it waits (tests use that to have a thread of
// the group open the tiles).
extern const char* const ord_cs_background_domain;

// The queue of a code-stream's background job. A global join or termination
// of the group ends it for good: scheduling afterwards is an error until the
// code-stream's threaded processing is ended with `cs_terminate`.
class ord_cs_background_queue : public orr_thread_queue {
public:
    int get_max_jobs() override { return 1; }
    void notify_join(orr_thread_entity* caller) override
    {
        ended.store(true);
        all_done(caller);
    }
    void request_termination(orr_thread_entity*) override { ended.store(true); }
    std::atomic<bool> ended { false };
};

class ord_cs_thread_context : public orr_thread_context {
public:
    explicit ord_cs_thread_context(ord_codestream_state* cs) : cs_(cs) {}
    ~ord_cs_thread_context() override;

    // Links the context into the group of `env` and attaches one buffer
    // server per thread of the group.
    bool enter_group(orr_thread_entity* env) override;
    // Unlinks the context and detaches every server but the first.
    void leave_group(orr_thread_entity* caller) override;
    int get_num_locks() override { return 1; }
    void num_threads_changed(int num_threads) override;

    // The code-stream lock. It is re-entrant: public operations that take it
    // call others that take it too.
    std::recursive_mutex lock;

    // Background tile processing; every list operation runs under `lock`.
    // Appends the tile to the opening (or closing) list and makes sure the
    // background job is scheduled.
    void schedule_open(ord_tile_ref* ref, orr_thread_env* env);
    void schedule_close(ord_tile_ref* ref, orr_thread_env* env);
    // Asks the background job for an automatic flush of an output
    // code-stream; requests made before the job gets to it are one flush.
    void request_flush(orr_thread_env* env);
    // Forgets every scheduled opening and a requested flush, and closes the
    // tiles scheduled for closing. Work the job has in hand finishes first
    // (it holds the lock).
    void cancel_background();
    bool has_background_work() const { return open_head_ || close_head_; }
    // Detaches the background queue, waiting for a job that is running; the
    // caller must not hold `lock`. With an environment of the group the
    // queue is terminated through it; true unless the group has failed.
    bool stop_background(orr_thread_env* env);
    // The background queue accepts no more jobs (ended by a global join or
    // termination, or detached when the group went).
    bool background_ended() const { return bg_queue_.ended.load() || !bg_queue_.is_attached(); }
    // Opens (or finds discarded) one tile scheduled for opening, on the
    // calling thread.
    void open_now(ord_tile_ref* ref);
    // The tile's scheduled opening is over (done, cancelled or found
    // impossible): a thread waiting for it is woken. Under `lock`.
    void settle_open(ord_tile_ref* ref);

    // Block-row notifiers, one queue per subband at most.
    bool attach_notifier(const ord_dwt_node_state* band, orr_thread_queue* queue);
    bool detach_notifier(const ord_dwt_node_state* band, orr_thread_queue* queue);

private:
    struct background_job : orr_thread_job {
        ord_cs_thread_context* context = nullptr;
    };
    static void run_background(orr_thread_job* job, orr_thread_entity* caller);
    // One step of the background job under the lock; false when both lists
    // are empty and no flush is requested (the job then ends).
    bool background_step(int thread);
    void schedule_job(orr_thread_env* env);
    void attach_servers(int num_threads);

    ord_codestream_state* cs_;
    int num_servers_ = 1; // servers attached, server 0 included
    ord_cs_background_queue bg_queue_;
    background_job job_;
    bool job_scheduled_ = false;
    // Requests for the background job besides the tile lists.
    static constexpr int flush_request = 0x1;
    std::atomic<int> requests_ { 0 };
    ord_tile_ref* open_head_ = nullptr;
    ord_tile_ref* open_tail_ = nullptr;
    ord_tile_ref* close_head_ = nullptr;
    ord_tile_ref* close_tail_ = nullptr;
    std::unordered_map<const ord_dwt_node_state*, orr_thread_queue*> notifiers_;
};

// Makes the code-stream's thread context when `env` belongs to a group and
// the code-stream has none yet.
void ord_cs_setup_threads(ord_codestream_state* cs, orr_thread_env* env);
// The code-stream's thread context for an entity of its group; an error when
// there is none or the entity belongs to another group.
ord_cs_thread_context* ord_cs_checked_context(ord_codestream_state* cs, orr_thread_entity* env);
// Drops the code-stream's thread context, if any.
void ord_cs_teardown_threads(ord_codestream_state* cs);

// Holds the code-stream's lock for the extent of an operation given a thread
// environment; does nothing without one. A group that has failed raises its
// failure instead; an environment of another group, or one given before any
// top-level operation saw an environment, is an error.
class ord_cs_lock {
public:
    ord_cs_lock(ord_codestream_state* cs, orr_thread_env* env);
    ~ord_cs_lock();
    ord_cs_thread_context* context() const { return context_; }
    // Gives the lock up early (before waiting for another thread).
    void release();
    ord_cs_lock(const ord_cs_lock&) = delete;
    ord_cs_lock& operator=(const ord_cs_lock&) = delete;

private:
    ord_cs_thread_context* context_ = nullptr;
};

// The environment when it belongs to a group, else null: an environment
// without a group behaves as none.
inline orr_thread_env* ord_live_env(orr_thread_env* env)
{
    return env && env->exists() ? env : nullptr;
}
