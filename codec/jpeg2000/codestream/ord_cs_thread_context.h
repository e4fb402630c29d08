#pragma once
// What a code-stream needs to be used from the threads of one group: its
// lock, taken by every operation that is given a thread environment, and one
// code-buffer server per thread. It is made the first time a top-level
// operation (creation, opening or accessing tiles) sees an environment, and
// goes when the code-stream is destroyed, when the group ends or through
// `orr_thread_env::cs_terminate`.

#include <mutex>

#include "jpeg2000/threads/orr_thread.h"

class ord_codestream_state;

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

private:
    void attach_servers(int num_threads);

    ord_codestream_state* cs_;
    int num_servers_ = 1; // servers attached, server 0 included
};

// Makes the code-stream's thread context when `env` belongs to a group and
// the code-stream has none yet.
void ord_cs_setup_threads(ord_codestream_state* cs, orr_thread_env* env);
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
