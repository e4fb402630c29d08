/*
 * Runs a code-stream's tile openings, tile closings and automatic flushes as a background job on a
 * thread group, and serialises the threads' access to the code-stream with one recursive lock.
 * Callers append tiles to one of two linked lists or set a request bit, then schedule the job,
 * which takes one item per turn of the lock until nothing is left. The lists, the flag for a
 * scheduled job and the count of buffer servers are shared under that lock. Shutting down has an
 * order: empty the lists, stop the queue with the lock free, then leave the group.
 */
#include "orr/codestream/ord_cs_thread_context.h"

#include <algorithm>
#include <thread>

#include "orr/codestream/markers/ord_code_buffer_pool.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/params/ord_param_report.h"
#include "orr/threads/ord_thread_group.h"

const char* const ord_cs_background_domain = "Codestream-Background-Thread-Domain";

namespace {

// Passes the time between two tries at a lock: a pause instruction on x86, elsewhere an offer of
// the processor to other threads.
inline void ord_cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}
} // namespace

ord_cs_thread_context::~ord_cs_thread_context()
{
    // The code-stream's tiles still exist here: scheduled closings are done
    // and openings forgotten before a running job is waited for.
    try {
        // An exception leaving a destructor would end the program, so one raised by a tile's
        // closing is dropped and the queue is still stopped below.
        cancel_background();
    } catch (...) {
    }
    stop_background(nullptr);
    leave_group(nullptr);
}

bool ord_cs_thread_context::enter_group(orr_thread_entity* env)
{
    if (!orr_thread_context::enter_group(env))
        return false;
    // Servers of several threads draw on one pool, which must then lock.
    cs_->buf_pool->make_shared();
    // Server 0 is not attached here: the count starts at 1, so a group of four threads attaches
    // servers 1, 2 and 3.
    attach_servers(env->get_num_threads());
    job_.do_job = run_background;
    job_.context = this;
    env->attach_queue(&bg_queue_, nullptr, ord_cs_background_domain);
    return true;
}

// Call with `lock` held: `job_scheduled_` is a plain bool. It stays true until `background_step`
// finds no work and clears it under the same lock, so an item added before that is seen by the
// pending job and one added after it schedules a new job.
void ord_cs_thread_context::schedule_job(orr_thread_env* env)
{
    if (job_scheduled_)
        return;
    if (background_ended())
        ord_core_error("Something is seriously wrong; a background codestream processing job is being scheduled, "
                       "when the background processing queue for this codestream already identifies itself as "
                       "`all_done'.  It looks like you must have issued a global (not queue specific) call to "
                       "`orr_thread_entity::join' or `orr_thread_entity::terminate' and then gone back to do "
                       "multi-threaded processing work with the codestream (perhaps following a "
                       "`orr_codestream::restart' call).  This is OK so long as you first call "
                       "`orr_thread_env::cs_terminate'.");
    bg_queue_.schedule_job(&job_, env, false, ORR_THREAD_AUTO_BIND_ONCE);
    job_scheduled_ = true;
}

void ord_cs_thread_context::schedule_open(ord_tile_ref* ref, orr_thread_env* env)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    // Two bits, because wanting a tile opened and being linked in the list can differ: `open_now`
    // on another thread clears ORD_TILE_BG_OPEN while the tile stays linked. Scheduling it again
    // then sets the bit without linking the tile twice, which would corrupt the list.
    const int old = ref->state.fetch_or(ORD_TILE_BG_OPEN | ORD_TILE_BG_LISTED);
    if (!(old & ORD_TILE_BG_LISTED)) {
        ref->bg_next_open = nullptr;
        (open_tail_ ? open_tail_->bg_next_open : open_head_) = ref;
        open_tail_ = ref;
    }
    schedule_job(env);
}

void ord_cs_thread_context::request_flush(orr_thread_env* env)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    requests_.fetch_or(flush_request);
    schedule_job(env);
}

bool ord_cs_thread_context::attach_notifier(const ord_dwt_node_state* band, orr_thread_queue* queue)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    // `emplace` does not overwrite: a second queue for the same band gets false and the first
    // stays registered.
    return notifiers_.emplace(band, queue).second;
}

bool ord_cs_thread_context::detach_notifier(const ord_dwt_node_state* band, orr_thread_queue* queue)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    auto it = notifiers_.find(band);
    // The queue must match too, so one whose attachment was refused cannot remove the registered
    // one.
    if (it == notifiers_.end() || it->second != queue)
        return false;
    notifiers_.erase(it);
    return true;
}

void ord_cs_thread_context::schedule_close(ord_tile_ref* ref, orr_thread_env* env)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    // The closing bit goes in before the open bit comes out, so between these two steps the state
    // never shows the tile as neither open nor about to close.
    ref->state.fetch_or(ORD_TILE_BG_CLOSE);
    ref->state.fetch_and(~ORD_TILE_OPEN);
    if (!ref->on_close_list) {
        ref->on_close_list = true;
        ref->bg_next_close = nullptr;
        (close_tail_ ? close_tail_->bg_next_close : close_head_) = ref;
        close_tail_ = ref;
    }
    schedule_job(env);
}

void ord_cs_thread_context::settle_open(ord_tile_ref* ref)
{
    // Cleared before the waiter is signalled, so the woken thread finds the opening settled.
    ref->state.fetch_and(~ORD_TILE_BG_OPEN);
    // Testing and clearing the bit in one atomic step lets one call alone do the waking.
    if (!(ref->state.fetch_and(~ORD_TILE_WAITED) & ORD_TILE_WAITED))
        return;
    orr_thread_condition* c = ref->waiter;
    ref->waiter = nullptr;
    if (!c)
        return;
    if (ord_thread_group* g = get_group())
        g->signal(c);
    else
        c->signalled.store(true);
}

// If the opening was already settled, or no tile can be prepared, nothing is opened, but
// `settle_open` still runs so that a waiting thread is not left asleep.
void ord_cs_thread_context::open_now(ord_tile_ref* ref)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    if (ref->state.load() & ORD_TILE_BG_OPEN)
        if (ord_tile_state* tile = cs_->prepare_tile(ref, cs_->tile_ref_index(ref)))
            tile->open();
    settle_open(ref);
}

// Closings go first, then openings, then a flush. With closings A and B, opening C and a flush
// requested, four calls return true in that order, and the fifth clears `job_scheduled_` and
// returns false.
bool ord_cs_thread_context::background_step(int thread)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    cs_->process_deferred_releases();
    if (ord_tile_ref* ref = close_head_) {
        // The tile is unlinked before `close` runs, so the list is already consistent if that
        // throws.
        close_head_ = ref->bg_next_close;
        if (!close_head_)
            close_tail_ = nullptr;
        ref->bg_next_close = nullptr;
        ref->on_close_list = false;
        if ((ref->state.load() & ORD_TILE_BG_CLOSE) && ord_is_real_tile(ref->tile))
            ref->tile->close();
        return true;
    }
    if (ord_tile_ref* ref = open_head_) {
        open_head_ = ref->bg_next_open;
        if (!open_head_)
            open_tail_ = nullptr;
        ref->bg_next_open = nullptr;
        // Cleared once the tile is off the list, so that a later `schedule_open` links it again.
        ref->state.fetch_and(~ORD_TILE_BG_LISTED);
        open_now(ref);
        return true;
    }
    if (requests_.fetch_and(~flush_request) & flush_request) {
        // A destructor resets the pointer, so it is cleared when the flush throws as well.
        struct Restore {
            ord_codestream_state* cs;
            ~Restore() { cs->background_server = nullptr; }
        } restore { cs_ };
        if (thread > 0 && thread < num_servers_)
            cs_->background_server = &cs_->buf_servers[thread];
        try {
            cs_->run_auto_flush();
        } catch (...) {
            // The group fails before the lock goes: a caller that takes the
            // lock next finds it failed, instead of flushing (and reporting
            // the same fault) again.
            if (ord_thread_group* group = get_group()) {
                // The group's lock is taken here inside the code-stream's, so taking them in the
                // opposite order elsewhere risks a deadlock.
                std::unique_lock<std::mutex> lk(group->lock);
                group->fail(lk, ord_thread_group::current_failure_code());
            }
            throw;
        }
        return true;
    }
    // Must happen under the same hold of the lock that found the lists empty; otherwise an item
    // added in between would find the flag still set and get no job.
    job_scheduled_ = false;
    return false;
}

void ord_cs_thread_context::run_background(orr_thread_job* job, orr_thread_entity* caller)
{
    ord_cs_thread_context* context = static_cast<background_job*>(job)->context;
    const int thread = caller ? caller->get_thread_id() : 0;
    // One tile per turn of the lock, so that threads decoding open tiles are
    // held up by one tile's work at most.
    while (context->background_step(thread)) {
    }
}

// Everything happens in one hold of the lock, with the closings run on the calling thread. A
// background job that gets its turn afterwards finds the lists empty and ends.
void ord_cs_thread_context::cancel_background()
{
    std::lock_guard<std::recursive_mutex> g(lock);
    cs_->process_deferred_releases();
    requests_.fetch_and(~flush_request);
    while (ord_tile_ref* ref = open_head_) {
        open_head_ = ref->bg_next_open;
        ref->bg_next_open = nullptr;
        ref->state.fetch_and(~ORD_TILE_BG_LISTED);
        settle_open(ref); // a waiter finds the tile not open
    }
    open_tail_ = nullptr;
    while (ord_tile_ref* ref = close_head_) {
        close_head_ = ref->bg_next_close;
        ref->bg_next_close = nullptr;
        ref->on_close_list = false;
        if ((ref->state.load() & ORD_TILE_BG_CLOSE) && ord_is_real_tile(ref->tile))
            ref->tile->close();
    }
    close_tail_ = nullptr;
}

bool ord_cs_thread_context::stop_background(orr_thread_env* env)
{
    if (!bg_queue_.is_attached())
        return true;
    ord_thread_group* g = get_group();
    if (env && env->get_group() == g)
        return env->terminate(&bg_queue_);
    // No thread of the group at hand: the job that has not started is
    // dropped and one that runs is waited for.
    std::unique_lock<std::mutex> lk(g->lock);
    // Waiting jobs are dropped before the wait, so that none of them starts while a running one is
    // waited for.
    g->drop_jobs(&bg_queue_);
    while (ord_thread_group::subtree_running(&bg_queue_) > 0)
        g->wait_for_change(lk, nullptr);
    std::vector<orr_thread_queue*> to_delete;
    g->detach(&bg_queue_, to_delete);
    return !g->failed;
}

void ord_cs_thread_context::leave_group(orr_thread_entity* caller)
{
    orr_thread_context::leave_group(caller);
    std::lock_guard<std::recursive_mutex> g(lock);
    // What the group's threads counted stays with the code-stream.
    cs_->collect_rate_stats(-1, nullptr);
    for (int n = 1; n < num_servers_; n++)
        cs_->buf_servers[n].detach();
    // Back to the initial value, so that `attach_servers` would start again from server 1.
    num_servers_ = 1;
}

void ord_cs_thread_context::num_threads_changed(int num_threads)
{
    std::lock_guard<std::recursive_mutex> g(lock);
    attach_servers(num_threads);
}

// The count can only grow here: with four servers attached and two wanted, the loop does nothing.
// The number of threads is capped at NUM_BUF_SERVERS.
void ord_cs_thread_context::attach_servers(int num_threads)
{
    const int wanted = std::min(num_threads, ord_codestream_state::NUM_BUF_SERVERS);
    for (; num_servers_ < wanted; num_servers_++)
        cs_->buf_servers[num_servers_].attach(cs_->buf_pool);
}

void ord_cs_setup_threads(ord_codestream_state* cs, orr_thread_env* env)
{
    env = ord_live_env(env);
    // A context already present is kept, so top-level operations can call this repeatedly.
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
    ord_cs_thread_context* context = ord_cs_checked_context(cs, env);
    env->check_failure(true);
    // The lock is held for short steps (a code-block's bookkeeping, a
    // precinct's packets): a thread that finds it taken tries again for a
    // little while before it sleeps, which costs far less than being put to
    // sleep and woken again.
    bool taken = false;
    // At most 128 tries. A thread that already holds the recursive lock succeeds at the first, so
    // nested operations do not spin.
    for (int spin = 0; spin < 128 && !(taken = context->lock.try_lock()); spin++)
        ord_cpu_relax();
    if (!taken)
        context->lock.lock();
    context_ = context;
    // Closes queued while another thread held the lock count first, and
    // the blocks this thread coded since it last held the lock join the
    // rate statistics.
    cs->process_deferred_releases();
    const int thread = env->get_thread_id();
    cs->collect_rate_stats(thread, &cs->buf_servers[thread]);
}

ord_cs_thread_context* ord_cs_checked_context(ord_codestream_state* cs, orr_thread_entity* env)
{
    ord_cs_thread_context* context = cs->thread_context.get();
    // A context that has left its group is refused like one that was never made.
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
    return context;
}

ord_cs_lock::~ord_cs_lock()
{
    release();
}

// Undoes one level of the recursive lock: if an outer `ord_cs_lock` of the same thread is still
// alive, other threads stay shut out. Clearing `context_` makes a second call, such as the
// destructor's, do nothing.
void ord_cs_lock::release()
{
    if (context_)
        context_->lock.unlock();
    context_ = nullptr;
}

bool orr_thread_env::cs_terminate(orr_codestream codestream)
{
    ord_codestream_state* cs = codestream.get_state();
    if (!cs || !cs->thread_context)
        return true;
    ord_cs_thread_context* context = cs->thread_context.get();
    // The lists are emptied first, so that a job still running has little left to do when it is
    // waited for. On failure the context stays in place and false is returned.
    context->cancel_background();
    if (!context->stop_background(exists() ? this : nullptr))
        return false;
    ord_cs_teardown_threads(cs);
    cs->process_deferred_releases();
    return true;
}
