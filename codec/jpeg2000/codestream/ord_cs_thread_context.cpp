/*
 * Ties a code-stream to one thread group, giving it extra buffer servers and a shared lock while
 * the group lasts. Setup builds the context, enters the group and then stores the context in the
 * code-stream, where the scoped lock later looks it up. Teardown resets that pointer, and the
 * destructor leaves the group and detaches the extra servers.
 */
#include "jpeg2000/codestream/ord_cs_thread_context.h"

#include <algorithm>

#include "jpeg2000/codestream/ord_code_buffer_pool.h"
#include "jpeg2000/codestream/ord_codestream_state.h"
#include "jpeg2000/codestream/orr_codestream.h"
#include "jpeg2000/params/ord_param_report.h"

ord_cs_thread_context::~ord_cs_thread_context()
{
    leave_group(nullptr);
}

bool ord_cs_thread_context::enter_group(orr_thread_entity* env)
{
    // The base class must accept the group first; if it refuses, the pool and servers stay
    // untouched.
    if (!orr_thread_context::enter_group(env))
        return false;
    // Servers of several threads draw on one pool, which must then lock.
    cs_->buf_pool->make_shared();
    attach_servers(env->get_num_threads());
    return true;
}

void ord_cs_thread_context::leave_group(orr_thread_entity* caller)
{
    orr_thread_context::leave_group(caller);
    std::lock_guard<std::recursive_mutex> g(lock);
    // Server 0 stays attached. Resetting the count to 1 makes a repeated call, such as the one
    // from the destructor, detach nothing.
    for (int n = 1; n < num_servers_; n++)
        cs_->buf_servers[n].detach();
    num_servers_ = 1;
}

void ord_cs_thread_context::num_threads_changed(int num_threads)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    attach_servers(num_threads);
}

void ord_cs_thread_context::attach_servers(int num_threads)
{
    // The count only grows here: from 1, a request for 4 attaches servers 1 to 3 if the cap
    // allows, and a later request for 2 attaches none.
    const int wanted = std::min(num_threads, ord_codestream_state::NUM_BUF_SERVERS);
    for (; num_servers_ < wanted; num_servers_++)
        cs_->buf_servers[num_servers_].attach(cs_->buf_pool);
}

void ord_cs_setup_threads(ord_codestream_state* cs, orr_thread_env* env)
{
    env = ord_live_env(env);
    // An existing context is kept even if the environment is from another group; the mismatch
    // surfaces in `ord_cs_lock`.
    if (!env || cs->thread_context)
        return;
    auto context = std::make_unique<ord_cs_thread_context>(cs);
    context->enter_group(env);
    cs->thread_context = std::move(context);
}

void ord_cs_teardown_threads(ord_codestream_state* cs)
{
    cs->thread_context.reset();
}

ord_cs_lock::ord_cs_lock(ord_codestream_state* cs, orr_thread_env* env)
{
    env = ord_live_env(env);
    if (!env)
        return;
    ord_cs_thread_context* context = cs->thread_context.get();
    if (!context || !context->get_group())
        ord_core_error("Multi-threaded implementation error detected.  Before passing a `orr_thread_env' reference "
                       "into any of the `orr_codestream' machinery's interface functions you need to pass a "
                       "`orr_thread_env' reference into one of the top-level interface functions that configures "
                       "the codestream for multi-threaded processing.  The main functions of this form are "
                       "`orr_codestream::create' and `orr_codestream::open_tile', although there are others which "
                       "can see a `orr_thread_env' environment for the first time.");
    if (context->get_group() != env->get_group())
        ord_core_error("Multi-threaded implementation error detected.  All `orr_thread_env' references used in calls "
                       "to a `orr_codestream' object's interface functions (including those of its descendant "
                       "objects such as `orr_tile', `orr_subband' and so forth) must all belong to a single thread "
                       "group.");
    // Checked before locking, so a failure raised here leaves no mutex held.
    env->check_failure(true);
    context->lock.lock();
    // Set only once the lock is held, since the destructor unlocks whenever this is non-null.
    context_ = context;
}

ord_cs_lock::~ord_cs_lock()
{
    if (context_)
        context_->lock.unlock();
}

bool orr_thread_env::cs_terminate(orr_codestream codestream)
{
    ord_codestream_state* cs = codestream.get_state();
    if (!cs || !cs->thread_context)
        return true;
    // The code-stream runs no background jobs of its own; what remains is
    // to drop its per-thread records.
    ord_cs_teardown_threads(cs);
    return true;
}
