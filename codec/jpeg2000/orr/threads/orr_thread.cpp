/*
 * Runs jobs on a group of threads that share one lock. Queues form a tree; a queue with jobs is
 * bound to a sequence of its domain, and scheduling appends to that sequence. Worker loops, and
 * threads waiting for a condition or a queue, take jobs through the same routine, so a waiting
 * thread helps along. The first failure is recorded in the group, stops further jobs from starting
 * and is raised in threads that wait or schedule. A queue is attached, then scheduled, then joined
 * or terminated, which detaches it.
 */
#include "orr/threads/orr_thread.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_message_handlers.h"
#include "orr/messaging/orr_warning.h"
#include "orr/threads/ord_thread_group.h"

namespace {

// Set by `create` for the owner and by `worker_main` for a worker, each on its own thread; null on
// threads that belong to no group.
thread_local orr_thread_entity* current_entity = nullptr;

// Bounds the waits nested on one thread: each takes one record of its entity's condition store,
// and a job run during a wait may wait again with the next record.
constexpr int MAX_CONDITION_DEPTH = 32;

[[noreturn]] void core_error(const char* text)
{
    orr_error e("Orrery Core Error:\n");
    e << text;
    throw -1; // not reached: the error throws when it ends
}

} // namespace

// ---- relays ----

void ord_thread_relay::put_text(const char16_t* text)
{
    // Text is narrowed to ASCII one UTF-16 unit at a time, so a surrogate pair comes out as two
    // question marks.
    for (; text && *text; text++)
        text_.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
}

void ord_thread_relay::put_text(const char* text)
{
    if (text)
        text_.append(text);
}

void ord_thread_relay::flush(bool end_of_message)
{
    // A flush in mid-message sends nothing on: the pieces pile up in `text_` until the message
    // ends, so messages from different threads do not mix.
    if (!end_of_message)
        return;
    group_->relay(text_, is_error_);
    text_.clear();
}

// ---- the group ----

ord_thread_group::ord_thread_group(orr_thread_entity* owner)
    : owner_error_relay(this, true)
    , owner_warning_relay(this, false)
{
    // The creating thread is thread 0 and counts as a member, so a group without workers still has
    // one thread. It runs jobs only while it waits.
    entities[0] = owner;
    domains.emplace_back();
    domains.back().num_threads = 1;
    // The sinks are those installed on the creating thread at this moment; the relays use these
    // pointers for the whole life of the group.
    error_sink = ord_error_sink();
    warning_sink = ord_warning_sink();
}

// `relay_lock` is held across the sink calls, which is what keeps two threads out of the creator's
// sink at once. An error after the first is dropped until `clear_failure`; warnings all go
// through.
void ord_thread_group::relay(const std::string& text, bool is_error)
{
    std::lock_guard<std::mutex> g(relay_lock);
    orr_message* sink = is_error ? error_sink : warning_sink;
    if (is_error) {
        if (error_relayed)
            return;
        // Recorded even when there is no sink, because `raise_failure` may still hand the text to
        // the thread that meets the failure.
        error_relayed = true;
        try {
            relayed_error = text;
        } catch (...) {
            // Without memory the failure is raised without its text.
        }
    }
    if (!sink)
        return;
    sink->start_message();
    sink->put_text(text.c_str());
    sink->flush(true);
}

// Queues keep the index returned here in `domain_idx_`, so domains are appended and must not be
// reordered or removed while queues are attached.
int ord_thread_group::find_domain(const char* name, bool create)
{
    const std::string n = name ? name : "";
    for (std::size_t d = 0; d < domains.size(); d++)
        if (domains[d].name == n)
            return static_cast<int>(d);
    if (!create)
        return -1;
    domains.emplace_back();
    domains.back().name = n;
    return static_cast<int>(domains.size() - 1);
}

// Called and left with the lock held, but the lock is released while the job runs. After a true
// result the caller must test its own wait condition again, as anything may have changed
// meanwhile.
bool ord_thread_group::run_one(std::unique_lock<std::mutex>& lk, orr_thread_entity* self)
{
    if (failed || terminating || queued_jobs == 0)
        return false;
    // Domains are visited in turn from where this thread last found a job;
    // within a domain the earliest sequence with a job comes first. A
    // thread that waits inside a job does not start another job of the same
    // domain: such jobs may wait in turn, and nesting them without bound
    // would exhaust the thread's conditions (and its stack). Jobs of the
    // domain are left to threads that are not inside one.
    const int n = static_cast<int>(domains.size());
    orr_thread_job* job = nullptr;
    for (int k = 0; k < n && !job; k++) {
        // The search wraps round: with three domains and `next_domain_` 2 it visits 2, 0, 1.
        const int d = (self->next_domain_ + k) % n;
        // The mask has 64 bits, so the rule against nesting covers the first 64 domains.
        if (d < 64 && (self->running_domains_ & (std::uint64_t { 1 } << d)))
            continue;
        std::list<ord_thread_sequence>& seqs = domains[static_cast<std::size_t>(d)].sequences;
        for (auto it = seqs.begin(); it != seqs.end(); ++it) {
            if (it->jobs.empty())
                continue;
            job = it->jobs.front();
            it->jobs.pop_front();
            // A sequence that was closed and left by its queues stays only for the jobs it still
            // holds; whoever takes the last one removes it.
            if (it->jobs.empty() && it->active == 0 && it->num_queues == 0)
                seqs.erase(it);
            // The next search starts after this domain, so that a busy domain does not keep the
            // thread from the others.
            self->next_domain_ = (d + 1) % n;
            break;
        }
    }
    if (!job)
        return false;
    queued_jobs--;
    // Read before the job runs, because the job record may be scheduled again as soon as it
    // starts.
    orr_thread_queue* q = job->bound_queue;
    // The job moves from queued to running under one hold of the lock, so `subtree_finished`
    // cannot find it missing from both counts.
    q->queued_jobs_--;
    q->running_jobs_++;
    // Saved whole and put back afterwards: with nested jobs the bits of the outer ones must
    // survive the end of the inner one.
    const std::uint64_t saved_domains = self->running_domains_;
    if (q->domain_idx_ >= 0 && q->domain_idx_ < 64)
        self->running_domains_ |= std::uint64_t { 1 } << q->domain_idx_;
    lk.unlock();
    // Jobs run by thread 0 report through the relays too, so that a group
    // reports one error whichever thread fails first.
    orr_message* const saved_error = ord_error_sink();
    orr_message* const saved_warning = ord_warning_sink();
    const bool owner = self->thread_idx_ == 0;
    if (owner) {
        orr_set_error_handler(&owner_error_relay);
        orr_set_warning_handler(&owner_warning_relay);
    }
    int code = 0;
    try {
        // No exception gets past this point; it becomes a code, so the counts and sinks below are
        // restored whether or not the job failed.
        job->do_job(job, self);
    } catch (...) {
        code = current_failure_code();
    }
    if (owner) {
        orr_set_error_handler(saved_error);
        orr_set_warning_handler(saved_warning);
    }
    self->running_domains_ = saved_domains;
    // The job record may already be scheduled again: only the queue is used
    // from here on.
    lk.lock();
    q->running_jobs_--;
    // The failure is recorded before the lock can be released again, so a joiner woken by the end
    // of this job already sees it.
    if (code != 0)
        fail(lk, code);
    // Only threads waiting for a queue to finish care that a job ended.
    notify_change();
    // Gives up the processor after every `yield_frequency_` jobs run by this thread; zero or less
    // turns this off. The lock is dropped first so that the yield does not hold up the others.
    if (self->yield_frequency_ > 0 && ++self->job_count_ >= self->yield_frequency_) {
        self->job_count_ = 0;
        lk.unlock();
        std::this_thread::yield();
        lk.lock();
    }
    return true;
}

// The bare `throw` raises the current exception again to sort it by type, so calling this outside
// a catch block would end the program.
int ord_thread_group::current_failure_code()
{
    try {
        throw;
    } catch (int c) {
        // Code 0 means success to `run_one`, so a thrown 0 is changed into another code instead of
        // being lost.
        return c == 0 ? ORR_THREAD_FAILURE_OTHER : c;
    } catch (const std::bad_alloc&) {
        return ORR_THREAD_FAILURE_MEMORY;
    } catch (...) {
        return ORR_THREAD_FAILURE_OTHER;
    }
}

// The unnamed parameter shows that the lock is held. The first code is kept, while everyone is
// woken at each call so that waiting threads look at `failed` again.
void ord_thread_group::fail(std::unique_lock<std::mutex>&, int code)
{
    if (!failed) {
        failed = true;
        failure_code = code;
        // The contexts are told with the group lock held, so their handlers must not call anything
        // that takes it.
        for (orr_thread_context* c = contexts; c; c = c->next_)
            c->handle_exception(code);
    }
    notify_everyone();
}

// Called without the group lock, since it may run the caller's sink. The text is copied under
// `relay_lock` and sent after that lock is released.
void ord_thread_group::raise_failure()
{
    orr_message* const sink = ord_error_sink();
    std::string text;
    {
        std::lock_guard<std::mutex> g(relay_lock);
        // A job's relay (a thread of the group waiting inside a job) would
        // only feed the group again.
        const bool own_sink = sink != nullptr && sink != error_sink && dynamic_cast<ord_thread_relay*>(sink) == nullptr;
        if (error_relayed && !error_handed_over && own_sink) {
            // Set before the text goes out, so that of several threads meeting the failure one
            // alone reports it.
            error_handed_over = true;
            try {
                text = relayed_error;
            } catch (...) {
                // Raised without its text.
            }
        }
    }
    if (!text.empty()) {
        sink->start_message();
        sink->put_text(text.c_str());
        sink->flush(true);
    }
    // A memory failure leaves as std::bad_alloc again, so the caller can catch it as if it had
    // happened on its own thread; other failures leave as their integer code.
    if (failure_code == ORR_THREAD_FAILURE_MEMORY)
        throw std::bad_alloc();
    throw failure_code;
}

// An empty job count is not enough for a queue with jobs of its own: it may still schedule more
// until `all_done` or `terminate` clears its not-done flag.
bool ord_thread_group::subtree_finished(const orr_thread_queue* q)
{
    if (q->queued_jobs_ > 0 || q->running_jobs_ > 0)
        return false;
    // A queue without jobs of its own only groups others.
    if (q->max_jobs_ > 0 && (q->state_.load() & orr_thread_queue::STATE_NOT_DONE))
        return false;
    for (const orr_thread_queue* c = q->first_child_; c; c = c->next_sibling_)
        if (!subtree_finished(c))
            return false;
    return true;
}

int ord_thread_group::subtree_running(const orr_thread_queue* q)
{
    int n = q->running_jobs_;
    for (const orr_thread_queue* c = q->first_child_; c; c = c->next_sibling_)
        n += subtree_running(c);
    return n;
}

// Takes the unstarted jobs of a whole subtree out of every sequence. Running jobs are untouched,
// so a caller about to detach or destroy queues must also wait until `subtree_running` is 0.
void ord_thread_group::drop_jobs(const orr_thread_queue* q)
{
    std::vector<const orr_thread_queue*> members;
    std::vector<const orr_thread_queue*> todo { q };
    int dropped = 0;
    while (!todo.empty()) {
        const orr_thread_queue* x = todo.back();
        todo.pop_back();
        members.push_back(x);
        dropped += x->queued_jobs_;
        for (const orr_thread_queue* c = x->first_child_; c; c = c->next_sibling_)
            todo.push_back(c);
    }
    // The counts per queue spare the scan over all sequences when nothing is waiting.
    if (dropped == 0)
        return;
    auto in_subtree = [&](const orr_thread_job* j) {
        return std::find(members.begin(), members.end(), j->bound_queue) != members.end();
    };
    for (domain& d : domains)
        for (auto it = d.sequences.begin(); it != d.sequences.end();) {
            it->jobs.erase(std::remove_if(it->jobs.begin(), it->jobs.end(), in_subtree), it->jobs.end());
            if (it->jobs.empty() && it->active == 0 && it->num_queues == 0)
                it = d.sequences.erase(it);
            else
                ++it;
        }
    // The counts of the queues and of the group change together: `queued_jobs` is the sum of what
    // the sequences hold, and `run_one` relies on it to return early.
    for (const orr_thread_queue* x : members)
        const_cast<orr_thread_queue*>(x)->queued_jobs_ = 0;
    queued_jobs -= dropped;
}

// Suppose index 0 has a pending queue, so its active count is 3. A queue of index 5 opens a new
// last sequence and lowers the first to 2; a later queue of index 0 still joins the first, whose
// jobs are taken before those of index 5.
void ord_thread_group::join_sequence(orr_thread_queue* q, int domain_idx)
{
    std::list<ord_thread_sequence>& seqs = domains[static_cast<std::size_t>(domain_idx)].sequences;
    const std::int64_t idx = q->sequence_idx_;
    ord_thread_sequence* s = nullptr;
    // An earlier sequence of the same index that still takes queues; else
    // the last one when it has the index or no queue that may still
    // schedule (it then takes the queue's index); else a new last one.
    if (!seqs.empty()) {
        auto last = std::prev(seqs.end());
        for (auto it = seqs.begin(); it != last && !s; ++it)
            if (it->index == idx && it->active > 0)
                s = &*it;
        if (!s && (last->index == idx || last->active <= 1)) {
            s = &*last;
            s->index = idx;
        }
    }
    if (!s) {
        if (!seqs.empty()) {
            // No longer the last: it ends once its pending queues have
            // scheduled their last jobs.
            ord_thread_sequence& last = seqs.back();
            // Takes away the one unit that a sequence holds for being its domain's last; the new
            // last sequence starts with that unit below.
            last.active--;
            if (last.active == 0 && last.jobs.empty() && last.num_queues == 0)
                seqs.pop_back();
        }
        seqs.emplace_back();
        s = &seqs.back();
        s->index = idx;
        s->active = 1;
    }
    // The two units are given back by `release_pending`, and the queue's place in `num_queues` by
    // `leave_sequence`. A sequence can go only when both counts are 0 and no job is left.
    s->active += 2;
    s->num_queues++;
    // The pointer stays good while other sequences come and go, because a std::list does not move
    // its nodes.
    q->sequence_ = s;
}

namespace {

// Drops a sequence that has ended, holds no job and no queue.
void prune(std::list<ord_thread_sequence>& seqs, ord_thread_sequence* s)
{
    if (s->active != 0 || s->num_queues != 0 || !s->jobs.empty())
        return;
    for (auto it = seqs.begin(); it != seqs.end(); ++it)
        if (&*it == s) {
            seqs.erase(it);
            return;
        }
}

} // namespace

// Must run once per queue, when the scheduling flag goes from set to clear; callers test the old
// flag value to ensure that. The sequence is not removed here, as the queue still counts among its
// members.
void ord_thread_group::release_pending(orr_thread_queue* q)
{
    ord_thread_sequence* s = q->sequence_;
    if (!s)
        return;
    s->active -= 2;
}

void ord_thread_group::leave_sequence(orr_thread_queue* q)
{
    ord_thread_sequence* s = q->sequence_;
    if (!s)
        return;
    // Cleared first, so a second call, for example from `detach` after `all_done`, does nothing.
    q->sequence_ = nullptr;
    s->num_queues--;
    prune(domains[static_cast<std::size_t>(q->domain_idx_)].sequences, s);
}

// Jobs stay in the order given. When fewer threads sleep than there are new jobs, the rest are
// found by threads that come back to `run_one` after their current job.
void ord_thread_group::push_jobs(orr_thread_queue* q, orr_thread_job** jobs, int num_jobs, std::uint64_t& wake_mask)
{
    ord_thread_sequence* s = q->sequence_;
    for (int n = 0; n < num_jobs; n++)
        s->jobs.push_back(jobs[n]);
    q->queued_jobs_ += num_jobs;
    queued_jobs += num_jobs;
    // As many sleeping threads as there are new jobs, those idle in their
    // main loop first; a thread waiting inside a job of this domain would
    // leave them alone.
    const int d = q->domain_idx_;
    int wanted = num_jobs;
    for (const std::uint64_t pool : { sleeping & idle_in_loop, sleeping & ~idle_in_loop }) {
        // `m & (m - 1)` clears the lowest set bit, so the loop visits the sleeping threads from
        // the lowest index up.
        for (std::uint64_t m = pool; m != 0 && wanted > 0; m &= m - 1) {
            const int t = __builtin_ctzll(m);
            const std::uint64_t bit = std::uint64_t { 1 } << t;
            const orr_thread_entity* e = entities[t];
            if (!e || (d >= 0 && d < 64 && (e->running_domains_ & (std::uint64_t { 1 } << d))))
                continue;
            // Taken off the sleeping set at once, before the thread has really woken, so that the
            // next call picks another thread for its jobs instead of counting on this one twice.
            sleeping &= ~bit;
            wake_mask |= bit;
            wanted--;
        }
    }
}

void ord_thread_group::link(orr_thread_queue* q, orr_thread_queue* parent)
{
    orr_thread_queue*& head = parent ? parent->first_child_ : top_queues;
    q->parent_ = parent;
    q->prev_sibling_ = nullptr;
    // Ordinary queues go to the head of the sibling list, while those of a reserved domain go to
    // the tail. A join that walks the list therefore reaches the reserved ones last.
    if (!(q->attach_flags_ & ORR_THREAD_QUEUE_RESERVED_DOMAIN) || !head) {
        q->next_sibling_ = head;
        if (head)
            head->prev_sibling_ = q;
        head = q;
        return;
    }
    orr_thread_queue* last = head;
    while (last->next_sibling_)
        last = last->next_sibling_;
    last->next_sibling_ = q;
    q->prev_sibling_ = last;
    q->next_sibling_ = nullptr;
}

// Detaches the descendants first, then the queue. No job of the subtree may be queued or running
// by now. Queues made by `add_queue` are only collected, for the caller to delete once the lock is
// released.
void ord_thread_group::detach(orr_thread_queue* q, std::vector<orr_thread_queue*>& to_delete)
{
    while (q->first_child_)
        detach(q->first_child_, to_delete);
    if (q->prev_sibling_)
        q->prev_sibling_->next_sibling_ = q->next_sibling_;
    else if (q->parent_)
        q->parent_->first_child_ = q->next_sibling_;
    else if (top_queues == q)
        top_queues = q->next_sibling_;
    if (q->next_sibling_)
        q->next_sibling_->prev_sibling_ = q->prev_sibling_;
    q->next_sibling_ = q->prev_sibling_ = q->parent_ = nullptr;
    // A queue detached while it could still schedule has not given back its units; without this
    // its sequence would never end. Both calls come before `domain_idx_` is reset, since
    // `leave_sequence` uses it to find the list.
    if (q->state_.load() & orr_thread_queue::STATE_SCHEDULING)
        release_pending(q);
    leave_sequence(q);
    q->group_ = nullptr;
    q->state_.store(0);
    q->max_jobs_ = 0;
    q->num_bound_ = 0;
    q->domain_idx_ = -1;
    if (q->made_by_add_queue_)
        to_delete.push_back(q);
}

// Returns with the lock held. The caller must still look at `failed`, as an early return after a
// failure can leave unstarted jobs in the subtree.
void ord_thread_group::wait_subtree(std::unique_lock<std::mutex>& lk, orr_thread_entity* self, orr_thread_queue* q)
{
    for (;;) {
        if (failed || terminating) {
            // After a failure no new job starts, so waiting for the subtree to finish could last
            // for ever. Only the jobs already running are waited for.
            if (subtree_running(q) == 0)
                return;
            wait_for_change(lk, self);
            continue;
        }
        if (subtree_finished(q))
            return;
        // A null `self` has no thread state to run a job with, so it can only wait.
        if (!self || !run_one(lk, self))
            wait_for_change(lk, self);
    }
}

void ord_thread_group::sleep(std::unique_lock<std::mutex>& lk, orr_thread_entity* self, bool main_loop)
{
    const std::uint64_t bit = std::uint64_t { 1 } << self->thread_idx_;
    sleeping |= bit;
    if (main_loop)
        idle_in_loop |= bit;
    // One wait without a loop, so it may also return for no reason. Callers loop and test their
    // own condition each time.
    wake[self->thread_idx_].wait(lk);
    sleeping &= ~bit;
    idle_in_loop &= ~bit;
}

void ord_thread_group::wait_for_change(std::unique_lock<std::mutex>& lk, orr_thread_entity* self)
{
    // A thread outside the group has no condition variable of its own, so it is counted and sleeps
    // on the shared one; `notify_change` skips that one when the count is 0.
    if (!self || self->group_ != this) {
        external_waiters++;
        cv.wait(lk);
        external_waiters--;
        return;
    }
    const std::uint64_t bit = std::uint64_t { 1 } << self->thread_idx_;
    const std::uint64_t was = joining & bit;
    // Marks the thread as one that `notify_change` must wake when a job or queue ends. It stays in
    // `sleeping` too, so new jobs can also wake it to help.
    joining |= bit;
    sleep(lk, self, false);
    joining = (joining & ~bit) | was;
}

void ord_thread_group::notify_change()
{
    for (std::uint64_t m = joining; m != 0; m &= m - 1)
        wake[__builtin_ctzll(m)].notify_one();
    if (external_waiters > 0)
        cv.notify_all();
}

void ord_thread_group::notify_everyone()
{
    for (int t = 0; t < num_threads; t++)
        wake[t].notify_one();
    cv.notify_all();
}

void ord_thread_group::notify(std::uint64_t mask)
{
    for (; mask != 0; mask &= mask - 1)
        wake[__builtin_ctzll(mask)].notify_one();
}

void ord_thread_group::signal(orr_thread_condition* condition)
{
    const int t = condition->thread_idx;
    {
        // The waiter checks the flag under the lock before it sleeps: once
        // the lock has been taken here, it either saw the flag or sleeps.
        std::lock_guard<std::mutex> g(lock);
        condition->signalled.store(true);
        if (t < 0 || t >= num_threads)
            return;
        // The thread is about to wake for its condition, so `push_jobs` must not choose it as a
        // sleeper for new jobs.
        sleeping &= ~(std::uint64_t { 1 } << t);
    }
    wake[t].notify_one();
}

// ---- orr_thread_queue ----

orr_thread_queue::~orr_thread_queue()
{
    if (made_by_add_queue_ && group_) {
        // Not reached through join or terminate, which delete such queues
        // themselves. The misuse is reported, but a destructor cannot end
        // the operation by throwing: the queue is detached as any other.
        try {
            orr_error e("Orrery Core Error:\n");
            e << "You should not explicitly delete a thread queue that was created using "
                 "`orr_thread_entity::add_queue'.";
        } catch (int) {
        }
    }
    ord_thread_group* g = group_;
    if (!g)
        return;
    {
        orr_warning w("Orrery Core Warning:\n");
        w << "Attempting to destroy a `orr_thread_queue' object before waiting for its removal from the thread "
             "group to which it is attached -- see `orr_thread_entity::join' or `orr_thread_entity::terminate'.";
    }
    std::unique_lock<std::mutex> lk(g->lock);
    // Jobs not yet started never run; running ones are waited for, since
    // they use the object being destroyed.
    g->drop_jobs(this);
    // Uses the calling thread's own entity when it has one, so that it is woken the way the group
    // wakes its members.
    while (ord_thread_group::subtree_running(this) > 0)
        g->wait_for_change(lk, ord_current_thread_entity());
    std::vector<orr_thread_queue*> to_delete;
    // The subtree goes with the queue: its children are detached too, and those made by
    // `add_queue` are deleted below, except this object, which is already being destroyed.
    g->detach(this, to_delete);
    lk.unlock();
    for (orr_thread_queue* q : to_delete)
        if (q != this)
            delete q;
}

// The two counters hold current and possible dependencies. A parent counts children with a
// positive value, not their totals: going from 0 to 2 sends +1 up, from 2 to 1 nothing, and from 1
// to 0 sends -1. The root of the tree passes its crossings to the receiver, if there is one.
void orr_thread_queue::update_dependencies(int new_dependencies, int delta_max_dependencies, orr_thread_entity* caller)
{
    const int old0 = dependencies_[0];
    const int old1 = dependencies_[1];
    dependencies_[0] = old0 + new_dependencies;
    dependencies_[1] = old1 + delta_max_dependencies;
    // Only crossings of zero travel up the tree.
    int up0 = 0, up1 = 0;
    if ((old0 > 0) != (dependencies_[0] > 0))
        up0 = dependencies_[0] > 0 ? 1 : -1;
    if ((old1 > 0) != (dependencies_[1] > 0))
        up1 = dependencies_[1] > 0 ? 1 : -1;
    if (up0 == 0 && up1 == 0)
        return;
    if (parent_)
        parent_->update_dependencies(up0, up1, caller);
    else if (dependency_receiver_)
        dependency_receiver_->update_dependencies(up0, up1, caller);
}

// Declares that the queue schedules nothing more and has finished its work, then wakes the
// joiners. Jobs it has already scheduled still run: they stay in the sequence and
// `subtree_finished` still counts them.
void orr_thread_queue::all_done(orr_thread_entity*)
{
    ord_thread_group* g = group_;
    if (!g) {
        state_.fetch_and(~std::uint32_t { 7 });
        return;
    }
    std::lock_guard<std::mutex> lk(g->lock);
    const std::uint32_t old = state_.fetch_and(~std::uint32_t { 7 });
    // A second call finds both flags clear and stops here, so the sequence is left and the count
    // unit taken off once.
    if (!(old & (STATE_SCHEDULING | STATE_NOT_DONE)))
        return;
    if (old & STATE_SCHEDULING)
        g->release_pending(this);
    g->leave_sequence(this);
    state_.fetch_sub(STATE_COUNT_UNIT);
    g->notify_change();
}

// Ends scheduling without declaring the queue done, so a join keeps waiting for `all_done`.
void orr_thread_queue::clear_pending_flag(orr_thread_entity*)
{
    ord_thread_group* g = group_;
    if (!g) {
        state_.fetch_and(~STATE_SCHEDULING);
        return;
    }
    std::lock_guard<std::mutex> lk(g->lock);
    if (state_.fetch_and(~STATE_SCHEDULING) & STATE_SCHEDULING)
        g->release_pending(this);
}

void orr_thread_queue::bind_jobs(orr_thread_job** jobs, int num_jobs, int first_idx)
{
    // The range must fit the count announced at attachment: binding 3 jobs from index 4 needs a
    // `max_jobs_` of at least 7.
    if (max_jobs_ < first_idx + num_jobs || !group_)
        core_error("The `orr_thread_queue::bind_jobs' function may be used only on working queues -- i.e., those "
                   "that have been passed to `orr_thread_entity::attach_queue' and whose `get_max_jobs' function "
                   "returned a value at least as large as the number of jobs you are trying to bind when the queue "
                   "was attached to the thread group.  Perhaps you forgot to override "
                   "`orr_thread_queue::get_max_jobs' in a derived class??");
    if (!(state_.load() & STATE_SCHEDULING))
        core_error("Attempting to invoke `orr_thread_queue::bind_jobs' after the final job for a thread queue has "
                   "already been scheduled -- as identified by the `all_scheduled' argument in calls to "
                   "`orr_thread_queue::schedule_jobs' or `orr_thread_queue::schedule_job' -- or after the "
                   "`orr_thread_queue::all_done' function has been called!");
    for (int n = 0; n < num_jobs; n++)
        jobs[n]->bound_queue = this;
    // Holds the highest index bound so far, not a sum, so binding the same range again does not
    // use up room.
    num_bound_ = std::max(num_bound_, first_idx + num_jobs);
}

void orr_thread_queue::schedule_job(orr_thread_job* job, orr_thread_entity* caller, bool all_scheduled, int bind_option)
{
    ord_thread_group* g = group_;
    if (!g || !caller || caller->get_group() != g || max_jobs_ <= 0)
        core_error("The `orr_thread_queue::schedule_job' function may be called only from a thread that is "
                   "participating in the same group to which the queue has been attached, and whose `get_max_jobs' "
                   "function returned a non-zero value when the queue was attached to the group.  Perhaps you forgot "
                   "to override `orr_thread_queue::get_max_jobs' in a derived class??");
    if (!(state_.load() & STATE_SCHEDULING))
        core_error("Attempting to invoke `orr_thread_queue::schedule_job' after the queue's final job has already "
                   "been scheduled!");
    if (bind_option == ORR_THREAD_JOB_REBIND_0) {
        if (num_bound_ > 0)
            core_error("The `orr_thread_queue::schedule_job' function may not be called with the "
                       "`ORR_THREAD_JOB_REBIND_0' option if any other job binding operation has previously been "
                       "performed on the same thread queue.");
        // The value -1 marks a queue used with rebinding. Repeating that option passes the test
        // above, while a later automatic binding is refused because the count is negative.
        num_bound_ = -1;
        job->bound_queue = this;
    } else if (job->bound_queue != this) {
        if (bind_option != ORR_THREAD_AUTO_BIND_ONCE)
            core_error("The `orr_thread_queue::schedule_job' function is being called with a job that has not yet "
                       "been bound, yet none of the automatic binding options were specified in the call.");
        // Each automatic binding takes one of the `max_jobs_` places; a job already bound to this
        // queue skips the branch and takes none.
        if (num_bound_ < 0 || num_bound_ >= max_jobs_)
            core_error("The `orr_thread_queue::schedule_job' function is being called with the "
                       "`ORR_THREAD_AUTO_BIND_ONCE' option; however, either another binding operation has previously "
                       "been performed, or else the number of auto-bind operations requested exceeds the value "
                       "returned by `orr_thread_queue::get_max_jobs'.");
        num_bound_++;
        job->bound_queue = this;
    }
    schedule_jobs(&job, 1, caller, all_scheduled);
}

// The jobs must already be bound to this queue, because `run_one` finds the queue to account to
// through `bound_queue`. A job must not be passed again while it is still waiting in a sequence.
void orr_thread_queue::schedule_jobs(orr_thread_job** jobs, int num_jobs, orr_thread_entity* caller, bool all_scheduled)
{
    ord_thread_group* g = group_;
    if (!g || !caller || caller->get_group() != g)
        core_error("The `orr_thread_queue::schedule_jobs' function may be called only from a thread that is "
                   "participating in the same group to which the queue has been attached.");
    for (int n = 0; n < num_jobs; n++)
        if (jobs[n]->bound_queue != this)
            core_error("The `orr_thread_queue::schedule_job' function is being called with a job that has not yet "
                       "been bound, yet none of the automatic binding options were specified in the call.");
    std::unique_lock<std::mutex> lk(g->lock);
    // A job that goes on scheduling learns here that the group has failed. The lock is released
    // first because `raise_failure` may call the caller's sink.
    if (g->failed) {
        lk.unlock();
        g->raise_failure();
    }
    if (!(state_.load() & STATE_SCHEDULING)) {
        lk.unlock();
        core_error("You appear to be invoking `orr_thread_queue::schedule_jobs' after the queue's final job has "
                   "already been scheduled!");
    }
    if (state_.load() & STATE_TERMINATING)
        return; // a terminated queue's jobs never run
    std::uint64_t wake = 0;
    if (sequence_)
        g->push_jobs(this, jobs, num_jobs, wake);
    // The flag is cleared after the jobs are in and under the same lock, so no thread can see the
    // sequence closed with the last jobs missing.
    if (all_scheduled && (state_.fetch_and(~STATE_SCHEDULING) & STATE_SCHEDULING))
        g->release_pending(this);
    // Waking the threads after the unlock spares them from blocking at once on a lock still held
    // here.
    lk.unlock();
    g->notify(wake);
}

// ---- orr_thread_entity ----

orr_thread_entity::orr_thread_entity() : condition_store_(new orr_thread_condition[MAX_CONDITION_DEPTH]) {}

orr_thread_entity::~orr_thread_entity()
{
    if (is_group_owner())
        destroy();
}

// Lets code outside a job mark the group as failed; it records the code and wakes the waiting
// threads but does not throw.
void orr_thread_entity::handle_exception(int code)
{
    if (!group_)
        return;
    std::unique_lock<std::mutex> lk(group_->lock);
    group_->fail(lk, code);
}

// Makes the calling thread thread 0 of a new group, so this must be called on the thread that will
// own and wait for the work. An entity already in a group is refused.
bool orr_thread_entity::create()
{
    if (group_)
        return false;
    group_ = new ord_thread_group(this);
    thread_idx_ = 0;
    current_entity = this;
    return true;
}

namespace {

void worker_main(orr_thread_entity* self, ord_thread_group* g)
{
    current_entity = self;
    ord_thread_relay error_relay(g, true);
    ord_thread_relay warning_relay(g, false);
    // Handlers are set for this thread alone, so its errors and warnings go through the group to
    // the creator's sinks.
    orr_set_error_handler(&error_relay);
    orr_set_warning_handler(&warning_relay);
    {
        std::unique_lock<std::mutex> lk(g->lock);
        // The lock is held from the failed search for a job to the wait inside `sleep`, so a job
        // pushed or a shutdown begun in between cannot be missed.
        while (!g->terminating) {
            if (!g->run_one(lk, self))
                g->sleep(lk, self, true);
        }
    }
    orr_set_error_handler(nullptr);
    orr_set_warning_handler(nullptr);
    current_entity = nullptr;
}

} // namespace

bool orr_thread_entity::add_thread(const char* domain)
{
    ord_thread_group* g = group_;
    if (!g)
        return false;
    // Held until the end, and the new thread's first act is to take this lock. It therefore starts
    // looking for jobs once its entity, index and the thread count are in place.
    std::unique_lock<std::mutex> lk(g->lock);
    if (g->num_threads >= MAX_THREADS || g->terminating)
        return false;
    orr_thread_entity* worker = new_instance();
    const int idx = g->num_threads;
    worker->group_ = g;
    worker->thread_idx_ = idx;
    worker->yield_frequency_ = yield_frequency_;
    g->entities[idx] = worker;
    // When the system refuses a thread, the slot is emptied and the group stays as it was, since
    // the count has not been raised yet.
    try {
        g->threads[idx] = std::thread(worker_main, worker, g);
    } catch (const std::system_error&) {
        g->entities[idx] = nullptr;
        worker->group_ = nullptr;
        delete worker;
        return false;
    }
    g->num_threads = idx + 1;
    // The domain only gets a count here: the worker visits the jobs of every domain in `run_one`.
    g->domains[static_cast<std::size_t>(g->find_domain(domain, true))].num_threads++;
    for (orr_thread_context* c = g->contexts; c; c = c->next_)
        c->num_threads_changed(g->num_threads);
    return true;
}

// Shuts the group down from its owner and reports whether it had been free of failures. The order
// matters: stop new jobs, wait for running ones, detach the queues, join the threads, and only
// then free what the threads used.
bool orr_thread_entity::destroy()
{
    ord_thread_group* g = group_;
    if (!g || thread_idx_ != 0)
        return false;
    std::vector<orr_thread_queue*> to_delete;
    bool clean;
    {
        std::unique_lock<std::mutex> lk(g->lock);
        clean = !g->failed;
        if (!g->failed) {
            // Marking the group as failed makes jobs that wait inside for a condition give up;
            // otherwise the wait for running jobs below might not end.
            g->failed = true;
            g->failure_code = -1;
        }
        g->terminating = true;
        for (ord_thread_group::domain& d : g->domains)
            for (ord_thread_sequence& seq : d.sequences)
                seq.jobs.clear();
        // The sequences are already empty; this brings the job counts of the queues down to 0 to
        // match.
        for (orr_thread_queue* q = g->top_queues; q; q = q->next_sibling_)
            g->drop_jobs(q);
        g->queued_jobs = 0;
        g->notify_everyone();
        // Jobs already running finish before their queues go.
        for (;;) {
            int running = 0;
            for (orr_thread_queue* q = g->top_queues; q; q = q->next_sibling_)
                running += ord_thread_group::subtree_running(q);
            if (running == 0)
                break;
            // Waits as an outsider, without running jobs; `run_one` starts none while the group is
            // terminating.
            g->wait_for_change(lk, nullptr);
        }
        while (g->top_queues) {
            orr_thread_queue* q = g->top_queues;
            g->detach(q, to_delete);
        }
    }
    g->wake_all();
    // Joined without the lock, because a worker needs it to wake up and see `terminating`.
    for (int t = 1; t < g->num_threads; t++)
        if (g->threads[t].joinable())
            g->threads[t].join();
    // Contexts leave the group (each unlinks itself).
    while (g->contexts)
        g->contexts->leave_group(this);
    for (int t = 1; t < g->num_threads; t++) {
        g->entities[t]->group_ = nullptr;
        delete g->entities[t];
    }
    for (orr_thread_queue* q : to_delete)
        delete q;
    // The group goes last: the contexts, the entities and the worker loops all reached their
    // shared state through it.
    delete g;
    group_ = nullptr;
    if (current_entity == this)
        current_entity = nullptr;
    return clean;
}

int orr_thread_entity::get_num_threads(const char* domain) const
{
    ord_thread_group* g = group_;
    if (!g)
        return 0;
    std::lock_guard<std::mutex> lk(g->lock);
    if (!domain)
        return g->num_threads;
    // A domain's own count is not returned; a named domain answers with the size of the whole
    // group when it exists and 0 when it does not.
    const int d = g->find_domain(domain, false);
    if (d < 0)
        return 0;
    // Every thread of the group serves every domain.
    return g->num_threads;
}

bool orr_thread_entity::attach_queue(
    orr_thread_queue* queue, orr_thread_queue* super_queue, const char* domain, std::int64_t min_sequence_idx, int flags)
{
    ord_thread_group* g = group_;
    if (!g || !queue || queue->group_ || (super_queue && super_queue->group_ != g))
        return false;
    if ((flags & ORR_THREAD_QUEUE_SAFE_CONTEXT) && g->num_threads < 2)
        core_error("Trying to attach a queue with the `ORR_THREAD_QUEUE_SAFE_CONTEXT' attribute to a thread group that "
                   "does not have any worker threads.  Safe-context jobs can only be executed by worker threads, so "
                   "this is not a meaningful thing to do.");
    const int max_jobs = queue->get_max_jobs();
    // A queue with jobs needs a named domain to hold them, while one that only groups others may
    // do without.
    if (max_jobs > 0 && (!domain || !*domain))
        return false;
    std::unique_lock<std::mutex> lk(g->lock);
    if (g->failed) {
        lk.unlock();
        g->raise_failure();
    }
    if (flags & ORR_THREAD_QUEUE_SAFE_CONTEXT)
        flags |= ORR_THREAD_QUEUE_RESERVED_DOMAIN;
    queue->attach_flags_ = flags;
    // A queue never gets an index below its parent's: asking for 2 under a parent of 5 gives 5.
    queue->sequence_idx_ = std::max(min_sequence_idx, super_queue ? super_queue->sequence_idx_ : std::int64_t { 0 });
    queue->domain_idx_ = max_jobs > 0 ? g->find_domain(domain, true) : -1;
    queue->max_jobs_ = std::max(max_jobs, 0);
    queue->num_bound_ = 0;
    queue->queued_jobs_ = 0;
    queue->running_jobs_ = 0;
    queue->state_.store(orr_thread_queue::STATE_COUNT_UNIT + orr_thread_queue::STATE_SCHEDULING + orr_thread_queue::STATE_NOT_DONE);
    queue->sequence_ = nullptr;
    // Only a queue with jobs joins a sequence. For the others `sequence_` stays null, which the
    // release and leave steps accept.
    if (queue->domain_idx_ >= 0)
        g->join_sequence(queue, queue->domain_idx_);
    queue->group_ = g;
    g->link(queue, super_queue);
    return true;
}

orr_thread_queue* orr_thread_entity::add_queue(
    orr_thread_queue* super_queue, const char* domain, std::int64_t min_sequence_idx, int flags)
{
    if (!group_)
        return nullptr;
    orr_thread_queue* q = new orr_thread_queue;
    q->made_by_add_queue_ = true;
    if (!attach_queue(q, super_queue, domain, min_sequence_idx, flags)) {
        q->made_by_add_queue_ = false;
        delete q;
        return nullptr;
    }
    return q;
}

// Waits for one queue, its children or all top-level queues, running jobs meanwhile, then detaches
// them. A false result means that the group failed; the queues are detached all the same.
bool orr_thread_entity::join(orr_thread_queue* queue, bool descendants_only, int* exc_code)
{
    if (exc_code)
        *exc_code = 0;
    ord_thread_group* g = group_;
    if (!g)
        return true;
    std::vector<orr_thread_queue*> to_delete;
    std::unique_lock<std::mutex> lk(g->lock);
    // A queue that is not attached here has nothing to wait for, so the answer is just the state
    // of the group.
    if (queue && queue->group_ != g) {
        if (!g->failed)
            return true;
        if (exc_code)
            *exc_code = g->failure_code;
        return false;
    }
    // The queues to wait for, in turn.
    std::vector<orr_thread_queue*> targets;
    if (!queue)
        for (orr_thread_queue* q = g->top_queues; q; q = q->next_sibling_)
            targets.push_back(q);
    else if (descendants_only)
        for (orr_thread_queue* q = queue->first_child_; q; q = q->next_sibling_)
            targets.push_back(q);
    else
        targets.push_back(queue);
    for (orr_thread_queue* q : targets) {
        // Only a top-level queue that is neither done nor terminating is told of the join. The
        // lock is released for the call, as a call to `all_done` from inside it would otherwise
        // block on the same mutex.
        if (!q->parent_ && (q->state_.load() & orr_thread_queue::STATE_NOT_DONE)
            && !(q->state_.load() & orr_thread_queue::STATE_TERMINATING)) {
            lk.unlock();
            q->notify_join(this);
            lk.lock();
        }
        q->state_.fetch_or(orr_thread_queue::STATE_WAITED_ON);
        g->wait_subtree(lk, this, q);
        // After a failure the wait can end with unstarted jobs, which must go before their queue
        // does, or the sequences would hold jobs pointing to a detached queue.
        if (g->failed)
            g->drop_jobs(q);
        g->detach(q, to_delete);
    }
    const bool ok = !g->failed;
    if (!ok && exc_code)
        *exc_code = g->failure_code;
    lk.unlock();
    // `detach` has already cleared `group_`, so these destructors return early without the warning
    // about queues still attached.
    for (orr_thread_queue* q : to_delete)
        delete q;
    return ok;
}

// Ends queues early in three steps: flag them and drop their waiting jobs, ask each to stop, then
// clear their flags so that the final join waits for running jobs alone.
bool orr_thread_entity::terminate(orr_thread_queue* queue, bool descendants_only, int* exc_code)
{
    if (exc_code)
        *exc_code = 0;
    ord_thread_group* g = group_;
    if (!g)
        return true;
    std::vector<orr_thread_queue*> requested;
    {
        std::lock_guard<std::mutex> lk(g->lock);
        std::vector<orr_thread_queue*> todo;
        if (queue && queue->group_ != g)
            ; // nothing attached to terminate; the join below reports the group's state
        else if (!queue)
            for (orr_thread_queue* q = g->top_queues; q; q = q->next_sibling_)
                todo.push_back(q);
        else if (descendants_only)
            for (orr_thread_queue* q = queue->first_child_; q; q = q->next_sibling_)
                todo.push_back(q);
        else
            todo.push_back(queue);
        // Every queue of the subtrees stops scheduling; its jobs that have
        // not started are dropped.
        while (!todo.empty()) {
            orr_thread_queue* q = todo.back();
            todo.pop_back();
            // The old value shows whether the queue was already terminating or done; such queues
            // are not asked to stop a second time.
            const std::uint32_t old = q->state_.fetch_or(orr_thread_queue::STATE_TERMINATING);
            if (!(old & orr_thread_queue::STATE_TERMINATING) && (old & orr_thread_queue::STATE_NOT_DONE))
                requested.push_back(q);
            for (orr_thread_queue* c = q->first_child_; c; c = c->next_sibling_)
                todo.push_back(c);
        }
        for (orr_thread_queue* q : requested)
            g->drop_jobs(q);
    }
    // Called without the lock, so that a queue may answer with `all_done`, which takes it.
    for (orr_thread_queue* q : requested)
        q->request_termination(this);
    {
        std::lock_guard<std::mutex> lk(g->lock);
        for (orr_thread_queue* q : requested)
            if (q->group_ == g) {
                // A queue may have called `all_done` in the meantime. Testing the old flags keeps
                // its units from being given back twice.
                const std::uint32_t old
                    = q->state_.fetch_and(~(orr_thread_queue::STATE_SCHEDULING | orr_thread_queue::STATE_NOT_DONE));
                if (old & orr_thread_queue::STATE_SCHEDULING)
                    g->release_pending(q);
                if (old & (orr_thread_queue::STATE_SCHEDULING | orr_thread_queue::STATE_NOT_DONE))
                    g->leave_sequence(q);
            }
    }
    return join(queue, descendants_only, exc_code);
}

// Returns the record that the next `wait_for_condition` on this thread will use; the depth is not
// raised here. Pass it to the thread that will signal it, then wait, with no other wait on this
// thread in between.
orr_thread_condition* orr_thread_entity::get_condition()
{
    if (!group_)
        return nullptr;
    if (condition_depth_ >= MAX_CONDITION_DEPTH)
        core_error("Too many nested waits on one thread of a thread group.");
    orr_thread_condition* c = &condition_store_[condition_depth_];
    c->signalled.store(false);
    // A thread that took this record for an earlier wait may still be
    // reading it to wake this one: the index, the same every time, is
    // written only when it differs.
    if (c->thread_idx != thread_idx_)
        c->thread_idx = thread_idx_;
    return c;
}

void orr_thread_entity::wait_for_condition(const char* name)
{
    ord_thread_group* g = group_;
    if (!g)
        return;
    if (condition_depth_ >= MAX_CONDITION_DEPTH)
        core_error("Too many nested waits on one thread of a thread group.");
    orr_thread_condition* c = &condition_store_[condition_depth_];
    c->name = name;
    // Raised before any job is run below, so that a job which itself waits gets the next record
    // and cannot reset this one.
    condition_depth_++;
    {
        std::unique_lock<std::mutex> lk(g->lock);
        // The flag is tested under the lock that `signal` takes to set it, so a signal sent before
        // the wait starts is not lost. Other wake-ups just go round the loop.
        while (!c->signalled.load() && !g->failed && !g->terminating) {
            if (!g->run_one(lk, this))
                g->sleep(lk, this, false);
        }
    }
    condition_depth_--;
    c->name = nullptr;
    if (g->failed)
        g->raise_failure();
}

void orr_thread_entity::wake_thread(orr_thread_condition* condition, bool)
{
    ord_thread_group* g = group_;
    // A condition already signalled is left alone, so calling this twice is harmless. A record
    // with no valid thread index has nobody to wake.
    if (!condition || !g || condition->signalled.load() || condition->thread_idx < 0
        || condition->thread_idx >= orr_thread_entity::MAX_THREADS)
        return;
    g->signal(condition);
}

bool orr_thread_entity::check_failure(bool throw_exception, int* code)
{
    ord_thread_group* g = group_;
    if (code)
        *code = 0;
    // The usual case, no failure, is settled by one atomic read without the lock; the lock is
    // taken only to read the code that belongs to the flag.
    if (!g || !g->failed.load(std::memory_order_acquire))
        return false;
    int failure;
    {
        std::lock_guard<std::mutex> lk(g->lock);
        if (!g->failed)
            return false;
        failure = g->failure_code;
    }
    if (code)
        *code = failure;
    if (throw_exception)
        g->raise_failure();
    return true;
}

bool orr_thread_entity::clear_failure()
{
    ord_thread_group* g = group_;
    if (!g)
        return false;
    std::lock_guard<std::mutex> lk(g->lock);
    if (g->terminating)
        return false;
    if (!g->failed)
        return true;
    // Refused while queues are attached or jobs wait, as old jobs would start again the moment the
    // flag is cleared. Join or terminate every queue first.
    if (g->top_queues != nullptr || g->queued_jobs != 0)
        return false;
    g->failure_code = 0;
    g->failed.store(false, std::memory_order_release);
    // This lock is taken inside the group lock, so code that holds `relay_lock` must not go on to
    // take the group lock.
    std::lock_guard<std::mutex> relay(g->relay_lock);
    g->error_relayed = false;
    g->relayed_error.clear();
    g->error_handed_over = false;
    return true;
}

void orr_thread_entity::report_deadlock()
{
    ord_thread_group* g = group_;
    orr_error e("Orrery Core Error:\n");
    e << "System is entering deadlock!!";
    if (g) {
        std::lock_guard<std::mutex> lk(g->lock);
        for (int t = 0; t < g->num_threads; t++) {
            e << "\n   Thread " << t << ":";
            const orr_thread_entity* ent = g->entities[t];
            if (!ent || ent->condition_depth_ == 0) {
                e << " <idle>";
                continue;
            }
            // Lists the nested waits of a thread from the outermost in, by the names passed to
            // `wait_for_condition`.
            for (int d = 0; d < ent->condition_depth_; d++) {
                const char* name = ent->condition_store_[d].name;
                e << "\n      Waiting for \"" << (name ? name : "") << "\"";
            }
        }
    }
    throw -1; // not reached
}

// ---- orr_thread_env ----

orr_thread_env::orr_thread_env() = default;
orr_thread_env::~orr_thread_env() = default;

void orr_thread_env::set_work_buffer(void* buf, int num_bytes)
{
    // The first buffer accepted stays; later calls, a null buffer or one under 4096 bytes change
    // nothing.
    if (work_buffer_ || !buf || num_bytes < 4096)
        return;
    const auto addr = reinterpret_cast<std::uintptr_t>(buf);
    // Rounds up to 32 bytes, and the size loses what was skipped. For 4096 bytes at 0x1004 the
    // start moves to 0x1020, 4068 bytes remain, and 1017 words are cut to 1016, a multiple of 8.
    const std::uintptr_t aligned = (addr + 31) & ~std::uintptr_t { 31 };
    work_buffer_ = reinterpret_cast<void*>(aligned);
    const int usable = num_bytes - static_cast<int>(aligned - addr);
    work_words_ = (usable / 4) & ~7;
}

// ---- orr_thread_context ----

orr_thread_context::~orr_thread_context() = default;

// A context can be in one group at a time. It is put at the head of the group's list, through
// which it hears of failures and new threads.
bool orr_thread_context::enter_group(orr_thread_entity* caller)
{
    if (!caller || !caller->get_group() || group_)
        return false;
    ord_thread_group* g = caller->get_group();
    std::lock_guard<std::mutex> lk(g->lock);
    group_ = g;
    next_ = g->contexts;
    g->contexts = this;
    return true;
}

void orr_thread_context::leave_group(orr_thread_entity*)
{
    ord_thread_group* g = group_;
    if (!g)
        return;
    std::lock_guard<std::mutex> lk(g->lock);
    // `p` points at the link that leads to each context, so removing the first one needs no
    // special case.
    for (orr_thread_context** p = &g->contexts; *p; p = &(*p)->next_)
        if (*p == this) {
            *p = next_;
            break;
        }
    next_ = nullptr;
    group_ = nullptr;
}

orr_thread_entity* ord_current_thread_entity()
{
    return current_entity;
}
