#pragma once
// The codec's own thread machinery: a group of up to 64 threads that run
// jobs scheduled on queues arranged in a tree, with joining, termination and
// hand-over of a job's failure to the thread that joins or waits.
//
// Nothing here starts a thread on its own: a group exists only when a caller
// makes one with `orr_thread_entity::create` and adds workers to it. Without
// a group every operation below has a defined, inexpensive no-group form that
// the rest of the codec relies on.
//
// The group is built on the standard library: one group lock, and one
// condition variable per thread, on which it sleeps while it has nothing to
// do and is woken only for work it may take or for what it waits for. Jobs
// are kept per domain in sequences: a queue attached with a smaller
// sequence index (or whose parent has one) has its jobs taken first, so that
// the work the caller needs next is done before work further ahead.

#include <atomic>
#include <cstdint>
#include <memory>

class orr_thread_entity;
class orr_thread_queue;
class ord_thread_group;
struct ord_thread_sequence;
class orr_code_block;
class orr_codestream;

// A job: its first word is the function to run, called with the job and the
// entity of the thread that runs it.
struct orr_thread_job {
    void (*do_job)(orr_thread_job* job, orr_thread_entity* caller) = nullptr;
    // The queue the job is bound to (null until bound).
    orr_thread_queue* bound_queue = nullptr;
};

// Attachment flags.
constexpr int ORR_THREAD_QUEUE_RESERVED_DOMAIN = 1;
constexpr int ORR_THREAD_QUEUE_SAFE_CONTEXT = 2; // implies 1
// Binding options of `orr_thread_queue::schedule_job`.
constexpr int ORR_THREAD_AUTO_BIND_ONCE = 1;
constexpr int ORR_THREAD_JOB_REBIND_0 = 2;

// Failure codes a job's exception turns into.
constexpr int ORR_THREAD_FAILURE_MEMORY = 0x6B64754D;
constexpr int ORR_THREAD_FAILURE_OTHER = 0x6B647543;

// What a thread waits for in `orr_thread_entity::wait_for_condition`.
struct orr_thread_condition {
    std::atomic<bool> signalled { false };
    int thread_idx = -1;
    const char* name = nullptr;
};

class orr_thread_queue {
public:
    // State word bits.
    static constexpr std::uint32_t STATE_SCHEDULING = 1;  // jobs may still be scheduled
    static constexpr std::uint32_t STATE_NOT_DONE = 2;    // not yet all done
    static constexpr std::uint32_t STATE_TERMINATING = 4; // termination requested
    static constexpr std::uint32_t STATE_WAITED_ON = 8;   // a thread waits for the queue
    static constexpr std::uint32_t STATE_COUNT_UNIT = 16; // the queue plus unfinished descendants

    orr_thread_queue() = default;
    virtual ~orr_thread_queue();
    orr_thread_queue(const orr_thread_queue&) = delete;
    orr_thread_queue& operator=(const orr_thread_queue&) = delete;

    // The number of jobs the queue may have bound at once; 0: the queue runs
    // no jobs of its own and only groups others.
    virtual int get_max_jobs() { return 0; }
    // The object told of dependency changes that reach the top of the tree.
    virtual void set_dependency_receiver(orr_thread_queue* receiver) { dependency_receiver_ = receiver; }
    // Adds to the two dependency counters; a counter crossing zero passes
    // the change up the tree.
    virtual void update_dependencies(int new_dependencies, int delta_max_dependencies, orr_thread_entity* caller);
    // Called for a top-level queue that is joined before it is all done.
    virtual void notify_join(orr_thread_entity*) {}
    // Called once when termination is requested for the queue.
    virtual void request_termination(orr_thread_entity*) {}

    // Declares that no more jobs will be scheduled and every scheduled one
    // has ended.
    void all_done(orr_thread_entity* caller);
    // Declares that no more jobs will be scheduled.
    void clear_pending_flag(orr_thread_entity* caller);

    void bind_jobs(orr_thread_job** jobs, int num_jobs, int first_idx = 0);
    void schedule_job(orr_thread_job* job, orr_thread_entity* caller, bool all_scheduled = false, int bind_option = 0);
    void schedule_jobs(orr_thread_job** jobs, int num_jobs, orr_thread_entity* caller, bool all_scheduled = false);

    std::uint32_t get_state() const { return state_.load(); }
    bool is_attached() const { return group_ != nullptr; }
    orr_thread_queue* get_parent() const { return parent_; }
    int get_dependencies() const { return dependencies_[0]; }

private:
    friend class ord_thread_group;
    friend class orr_thread_entity;

    ord_thread_group* group_ = nullptr;
    bool made_by_add_queue_ = false;
    int attach_flags_ = 0;
    orr_thread_queue* next_sibling_ = nullptr;
    orr_thread_queue* prev_sibling_ = nullptr;
    orr_thread_queue* parent_ = nullptr;
    orr_thread_queue* first_child_ = nullptr;
    orr_thread_queue* dependency_receiver_ = nullptr;
    std::int64_t sequence_idx_ = 0;
    int domain_idx_ = -1;
    ord_thread_sequence* sequence_ = nullptr; // holds the queue's jobs
    int max_jobs_ = 0;
    std::atomic<std::uint32_t> state_ { 0 };
    int num_bound_ = 0;    // -1 after a rebind of record 0
    int queued_jobs_ = 0;  // scheduled, not yet taken (under the group lock)
    int running_jobs_ = 0; // being run (under the group lock)
    int dependencies_[2] = { 0, 0 };
};

class orr_thread_entity {
public:
    static constexpr int MAX_THREADS = 64;

    orr_thread_entity();
    virtual ~orr_thread_entity();
    orr_thread_entity(const orr_thread_entity&) = delete;
    orr_thread_entity& operator=(const orr_thread_entity&) = delete;

    // A new entity of the same class, for a worker thread.
    virtual orr_thread_entity* new_instance() { return new orr_thread_entity; }
    // Enters the failed state with `code` (the first failure's code is kept).
    virtual void handle_exception(int code);

    // Makes a group with this entity as its thread 0. False when it already
    // belongs to one.
    bool create();
    // Ends the group this entity created: detaches every queue, stops and
    // deletes the workers. True when no failure had been recorded.
    bool destroy();
    bool exists() const { return group_ != nullptr; }
    bool is_group_owner() const { return group_ != nullptr && thread_idx_ == 0; }
    int get_thread_id() const { return thread_idx_; }
    // Adds a worker thread serving `domain` (null: the default domain).
    // False without a group, when the group has 64 threads or the thread
    // cannot be started.
    bool add_thread(const char* domain = nullptr);
    // 0 without a group; the group's threads for a null name; otherwise the
    // threads of the named domain (0 when there is none).
    int get_num_threads(const char* domain = nullptr) const;

    bool attach_queue(orr_thread_queue* queue, orr_thread_queue* super_queue, const char* domain,
        std::int64_t min_sequence_idx = 0, int flags = 0);
    // A plain queue made and attached here; null without a group or when
    // attachment fails. Joining or terminating it deletes it.
    orr_thread_queue* add_queue(orr_thread_queue* super_queue, const char* domain, std::int64_t min_sequence_idx = 0,
        int flags = 0);
    // Waits for the queue (every top-level queue when null; only its
    // descendants when asked), helping to run jobs, then detaches it. False,
    // with the failure code, when the group has failed.
    bool join(orr_thread_queue* queue, bool descendants_only = false, int* exc_code = nullptr);
    // Requests termination of the queue's subtree, drops its jobs that have
    // not started, then joins it.
    bool terminate(orr_thread_queue* queue, bool descendants_only = false, int* exc_code = nullptr);

    // A fresh condition of this thread, to be signalled by `wake_thread`.
    orr_thread_condition* get_condition();
    // Runs jobs until this thread's current condition is signalled or the
    // group fails; returns at once without a group. Inside a job, the jobs
    // of that job's domain are left to other threads: a job must not wait
    // for a job of its own domain.
    void wait_for_condition(const char* name = nullptr);
    void wake_thread(orr_thread_condition* condition, bool wake_caller = false);

    // True when the group has failed; with `throw_exception` the failure is
    // raised on this thread (an out-of-memory exception for the memory code,
    // else the integer code).
    bool check_failure(bool throw_exception = true, int* code = nullptr);
    // Returns a failed group to work once the work that failed has ended:
    // no queue is attached any more, so none of its jobs is queued or runs.
    // Later calls no longer raise the failure, and the next failure is
    // reported again. True when the group runs (again); false while a queue
    // is still attached, while the group ends, or without a group.
    bool clear_failure();
    // Raises an `orr_error` describing what every thread of the group waits
    // for.
    [[noreturn]] void report_deadlock();

    void set_yield_frequency(int jobs) { yield_frequency_ = jobs < 0 ? 0 : jobs; }

    // The group both entities belong to (null without one).
    ord_thread_group* get_group() const { return group_; }

private:
    friend class ord_thread_group;

    ord_thread_group* group_ = nullptr;
    int thread_idx_ = 0;
    int yield_frequency_ = 100;
    int job_count_ = 0;
    // Where the next search for a job starts: domains are visited in turn.
    int next_domain_ = 0;
    // The domains (by index, the first 64) of the jobs this thread is running,
    // nested inside each other's waits.
    std::uint64_t running_domains_ = 0;
    orr_thread_condition* conditions_ = nullptr; // one per nesting depth
    int condition_depth_ = 0;
    int condition_capacity_ = 0;
    std::unique_ptr<orr_thread_condition[]> condition_store_;
};

// The environment that codec calls take: an entity with its own code-block
// record and scratch buffer.
class orr_thread_env : public orr_thread_entity {
public:
    orr_thread_env();
    ~orr_thread_env() override;
    orr_thread_entity* new_instance() override { return new orr_thread_env; }
    // Takes, once, a caller's buffer of at least 4096 bytes as scratch space,
    // aligned up to 32 bytes.
    void set_work_buffer(void* buf, int num_bytes);
    void* get_work_buffer() const { return work_buffer_; }
    int get_work_words() const { return work_words_; }
    // The code-block record that `orr_subband::open_block` hands to this
    // thread. Defined with the code-block, which the thread machinery below
    // it does not know.
    orr_code_block* get_block();
    // Ends the code-stream's multi-threaded processing for this group: its
    // per-thread records are dropped. True without a thread context.
    bool cs_terminate(orr_codestream codestream);

private:
    // Made and deleted by functions of the code-block's own file.
    std::unique_ptr<orr_code_block, void (*)(orr_code_block*)> block_ { nullptr, nullptr };
    void* work_buffer_ = nullptr;
    int work_words_ = 0;
};

// State that all threads of a group share and that must follow the group's
// size: a code-stream's lock and per-thread records, for instance.
class orr_thread_context {
public:
    virtual ~orr_thread_context();
    // Links the context into the caller's group. False without a group or
    // when it is already in one.
    virtual bool enter_group(orr_thread_entity* caller);
    virtual void leave_group(orr_thread_entity* caller);
    virtual int get_num_locks() { return 0; }
    virtual void num_threads_changed(int) {}
    virtual void handle_exception(int) {}
    ord_thread_group* get_group() const { return group_; }

private:
    friend class ord_thread_group;
    friend class orr_thread_entity;
    ord_thread_group* group_ = nullptr;
    orr_thread_context* next_ = nullptr;
};

// The entity of the calling thread when it belongs to a group, else null.
orr_thread_entity* ord_current_thread_entity();
