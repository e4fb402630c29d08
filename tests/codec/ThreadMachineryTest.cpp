// The codec's thread machinery on its own: what the operations do without a
// group (the state the single-threaded codec relies on), and with a real
// group the running, joining, termination and failure hand-over of jobs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "CodecFixtures.h"
#include "orr/messaging/orr_error.h"
#include "orr/threads/orr_thread.h"

using namespace codec_test;

namespace {

// A queue whose jobs add to a counter, optionally failing or sleeping.
class CountingQueue : public orr_thread_queue {
public:
    explicit CountingQueue(int max_jobs) : jobs(static_cast<size_t>(max_jobs)), max_jobs_(max_jobs)
    {
        for (Job& j : jobs) {
            j.counter = &count;
            j.do_job = &Job::run;
        }
    }
    int get_max_jobs() override { return max_jobs_; }
    void request_termination(orr_thread_entity*) override { termination_requests++; }

    struct Job : orr_thread_job {
        std::atomic<int>* counter = nullptr;
        int fail = 0; // 1: an orr_error; 2: bad_alloc; 3: a foreign exception
        int sleep_ms = 0;
        const std::atomic<bool>* gate = nullptr; // the job waits until it opens
        static void run(orr_thread_job* job, orr_thread_entity*)
        {
            Job* j = static_cast<Job*>(job);
            while (j->gate && !j->gate->load())
                std::this_thread::yield();
            if (j->sleep_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(j->sleep_ms));
            if (j->fail == 1) {
                orr_error e("Orrery Core Error:\n");
                e << "job failed";
            }
            if (j->fail == 2)
                throw std::bad_alloc();
            if (j->fail == 3)
                throw std::string("foreign");
            (*j->counter)++;
        }
    };

    std::vector<Job> jobs;
    std::atomic<int> count { 0 };
    std::atomic<int> termination_requests { 0 };

private:
    int max_jobs_;
};

constexpr const char* domain = "Test-Domain";

void makeGroup(orr_thread_env& env, int threads)
{
    ASSERT_TRUE(env.create());
    for (int t = 1; t < threads; t++)
        ASSERT_TRUE(env.add_thread());
}

// A job that appends its name to a record of the order jobs ran in.
struct NamedJob : orr_thread_job {
    char name;
    std::string* out;
    NamedJob(char n, std::string* record) : name(n), out(record) { do_job = &run; }
    static void run(orr_thread_job* job, orr_thread_entity*)
    {
        NamedJob* j = static_cast<NamedJob*>(job);
        j->out->push_back(j->name);
    }
};

} // namespace

TEST(CodecThreads, WithoutGroupEveryOperationIsInert)
{
    orr_thread_env env; // never made into a group
    orr_thread_queue q;
    q.all_done(nullptr);
    q.clear_pending_flag(nullptr);
    EXPECT_EQ(q.get_state(), 0u);
    EXPECT_EQ(env.get_num_threads(), 0);
    EXPECT_EQ(env.get_num_threads(""), 0);
    EXPECT_FALSE(env.add_thread());
    EXPECT_FALSE(env.attach_queue(&q, nullptr, domain));
    EXPECT_EQ(env.add_queue(nullptr, domain), nullptr);
    EXPECT_EQ(env.get_condition(), nullptr);
    env.wait_for_condition("never"); // returns at once
    env.wake_thread(nullptr);
    for (bool terminate : { false, true }) {
        int code = 7;
        EXPECT_TRUE(terminate ? env.terminate(&q, false, &code) : env.join(&q, false, &code));
        EXPECT_EQ(code, 0);
    }
    EXPECT_FALSE(env.check_failure(false));
    // Destroying the never-attached queue says nothing.
    RecordingSink sink;
    {
        ScopedSinks sinks(&sink, &sink);
        orr_thread_queue other;
    }
    EXPECT_TRUE(sink.events.empty());
}

TEST(CodecThreads, GroupHoldsAtMost64Threads)
{
    orr_thread_env env;
    makeGroup(env, 1);
    int added = 0;
    while (env.add_thread())
        added++;
    EXPECT_EQ(added, 63);
    EXPECT_EQ(env.get_num_threads(), 64);
    EXPECT_EQ(env.get_num_threads(""), 64);
    EXPECT_EQ(env.get_num_threads("no such domain"), 0);
    EXPECT_TRUE(env.destroy());
    EXPECT_FALSE(env.exists());
}

TEST(CodecThreads, JoinRunsEveryScheduledJobOnAnyNumberOfThreads)
{
    for (int threads : { 1, 2, 8 }) {
        SCOPED_TRACE(threads);
        orr_thread_env env;
        makeGroup(env, threads);
        orr_thread_queue parent;
        ASSERT_TRUE(env.attach_queue(&parent, nullptr, nullptr));
        CountingQueue q(200);
        ASSERT_TRUE(env.attach_queue(&q, &parent, domain));
        for (size_t n = 0; n < q.jobs.size(); n++)
            q.schedule_job(&q.jobs[n], &env, n + 1 == q.jobs.size(), ORR_THREAD_AUTO_BIND_ONCE);
        q.all_done(&env); // nothing more from this queue once its jobs end
        int code = 1;
        EXPECT_TRUE(env.join(&parent, false, &code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(q.count.load(), 200);
        EXPECT_FALSE(q.is_attached());
        EXPECT_FALSE(parent.is_attached());
    }
}

TEST(CodecThreads, SchedulingMisuseIsReported)
{
    orr_thread_env env;
    makeGroup(env, 2);
    CountingQueue q(2);
    ASSERT_TRUE(env.attach_queue(&q, nullptr, domain));
    // An unbound job without a binding option.
    EXPECT_NE(errorText([&] { q.schedule_job(&q.jobs[0], &env); }).find("has not yet been bound"), std::string::npos);
    // More auto-bindings than the queue's maximum.
    q.schedule_job(&q.jobs[0], &env, false, ORR_THREAD_AUTO_BIND_ONCE);
    q.schedule_job(&q.jobs[1], &env, true, ORR_THREAD_AUTO_BIND_ONCE);
    CountingQueue::Job extra;
    extra.counter = &q.count;
    extra.do_job = &CountingQueue::Job::run;
    EXPECT_NE(errorText([&] { q.schedule_job(&extra, &env, false, ORR_THREAD_AUTO_BIND_ONCE); })
                  .find("after the queue's final job has already been scheduled"),
        std::string::npos);
    // From a thread outside the group.
    orr_thread_env stranger;
    makeGroup(stranger, 1);
    EXPECT_NE(errorText([&] { q.schedule_job(&q.jobs[0], &stranger); }).find("participating in the same group"),
        std::string::npos);
    // A queue with jobs needs a named domain; a safe-context queue workers.
    CountingQueue unnamed(1);
    EXPECT_FALSE(env.attach_queue(&unnamed, nullptr, ""));
    orr_thread_env alone;
    makeGroup(alone, 1);
    orr_thread_queue safe;
    EXPECT_NE(errorText([&] { alone.attach_queue(&safe, nullptr, nullptr, 0, ORR_THREAD_QUEUE_SAFE_CONTEXT); })
                  .find("does not have any worker threads"),
        std::string::npos);
    q.all_done(&env);
    EXPECT_TRUE(env.join(&q));
}

TEST(CodecThreads, JobFailureReachesTheJoiningThreadOnce)
{
    struct Case {
        int fail;
        int code;
    } cases[] = { { 1, -1 }, { 2, ORR_THREAD_FAILURE_MEMORY }, { 3, ORR_THREAD_FAILURE_OTHER } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        RecordingSink sink;
        ScopedSinks sinks(&sink);
        orr_thread_env env;
        makeGroup(env, 4);
        CountingQueue q(64);
        ASSERT_TRUE(env.attach_queue(&q, nullptr, domain));
        // Held back until all are scheduled: scheduling on a group that has
        // failed raises the failure.
        std::atomic<bool> gate { false };
        for (size_t n = 0; n < q.jobs.size(); n++) {
            q.jobs[n].fail = c.fail; // every job fails: still one report
            q.jobs[n].gate = &gate;
            q.schedule_job(&q.jobs[n], &env, false, ORR_THREAD_AUTO_BIND_ONCE);
        }
        gate.store(true);
        int code = 0;
        EXPECT_FALSE(env.join(&q, false, &code));
        EXPECT_EQ(code, c.code);
        const std::string text = sink.text();
        if (c.fail == 1) {
            EXPECT_NE(text.find("job failed"), std::string::npos);
            EXPECT_EQ(text.find("job failed"), text.rfind("job failed")) << text;
        }
        // The failure is raised on the calling thread from now on.
        if (c.fail == 2)
            EXPECT_THROW(env.check_failure(true), std::bad_alloc);
        else
            EXPECT_THROW(env.check_failure(true), int);
    }
}

// A failure belongs to the work that failed: once every queue of it is
// detached the group runs jobs again, and a later failure is reported again.
// While other work is still attached the failure stays.
TEST(CodecThreads, FailedGroupRunsAgainOnceItsWorkIsDetached)
{
    RecordingSink sink;
    ScopedSinks sinks(&sink);
    orr_thread_env env;
    makeGroup(env, 3);
    EXPECT_TRUE(env.clear_failure());
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        CountingQueue failing(8);
        CountingQueue other(8);
        ASSERT_TRUE(env.attach_queue(&failing, nullptr, domain));
        ASSERT_TRUE(env.attach_queue(&other, nullptr, domain));
        std::atomic<bool> gate { false };
        for (CountingQueue::Job& job : failing.jobs) {
            job.fail = 1;
            job.gate = &gate;
            failing.schedule_job(&job, &env, false, ORR_THREAD_AUTO_BIND_ONCE);
        }
        gate.store(true);
        EXPECT_FALSE(env.join(&failing));
        EXPECT_FALSE(env.clear_failure()); // the other queue is still attached
        EXPECT_THROW(env.check_failure(true), int);
        EXPECT_FALSE(env.terminate(&other));
        EXPECT_TRUE(env.clear_failure());
        EXPECT_FALSE(env.check_failure(false));

        CountingQueue next(16);
        ASSERT_TRUE(env.attach_queue(&next, nullptr, domain));
        for (size_t n = 0; n < next.jobs.size(); n++)
            next.schedule_job(&next.jobs[n], &env, n + 1 == next.jobs.size(), ORR_THREAD_AUTO_BIND_ONCE);
        next.all_done(&env);
        EXPECT_TRUE(env.join(&next));
        EXPECT_EQ(next.count.load(), 16);
    }
    // Each round's failure was reported.
    const std::string text = sink.text();
    EXPECT_NE(text.find("job failed"), text.rfind("job failed")) << text;
    EXPECT_TRUE(env.destroy());
}

TEST(CodecThreads, TerminateDropsJobsNotStartedAndWaitsForRunningOnes)
{
    orr_thread_env env;
    makeGroup(env, 2);
    orr_thread_queue parent;
    ASSERT_TRUE(env.attach_queue(&parent, nullptr, nullptr));
    CountingQueue q(100);
    ASSERT_TRUE(env.attach_queue(&q, &parent, domain));
    for (auto& j : q.jobs) {
        j.sleep_ms = 5;
        q.schedule_job(&j, &env, false, ORR_THREAD_AUTO_BIND_ONCE);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    int code = 1;
    EXPECT_TRUE(env.terminate(&parent, false, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(q.termination_requests.load(), 1);
    // Jobs that had started finished; the rest never ran, and none runs later.
    const int ran = q.count.load();
    EXPECT_LT(ran, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(q.count.load(), ran);
    EXPECT_FALSE(q.is_attached());
}

TEST(CodecThreads, DestroyingAttachedQueueWarnsAndWaitsForItsJobs)
{
    RecordingSink sink;
    ScopedSinks sinks(&sink, &sink);
    orr_thread_env env;
    makeGroup(env, 3);
    // The jobs and what they change outlive the queue; only the queue's
    // own record goes while jobs may still be running.
    std::atomic<int> count { 0 };
    std::vector<CountingQueue::Job> jobs(8);
    struct JobsQueue : orr_thread_queue {
        int get_max_jobs() override { return 8; }
    };
    {
        JobsQueue q;
        ASSERT_TRUE(env.attach_queue(&q, nullptr, domain));
        for (auto& j : jobs) {
            j.counter = &count;
            j.do_job = &CountingQueue::Job::run;
            j.sleep_ms = 2;
            q.schedule_job(&j, &env, false, ORR_THREAD_AUTO_BIND_ONCE);
        }
    } // the group keeps no reference to the queue once this returns
    const int ran = count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count.load(), ran);
    EXPECT_NE(sink.text().find("before waiting for its removal"), std::string::npos);
    // A queue made by add_queue is deleted by join.
    orr_thread_queue* added = env.add_queue(nullptr, nullptr);
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(env.join(added));
}

TEST(CodecThreads, WaitingThreadRunsJobsUntilWoken)
{
    orr_thread_env env;
    makeGroup(env, 1); // no workers: the waiting thread runs the job itself
    struct WakeJob : orr_thread_job {
        orr_thread_condition* condition = nullptr;
        static void run(orr_thread_job* job, orr_thread_entity* caller)
        {
            caller->wake_thread(static_cast<WakeJob*>(job)->condition);
        }
    };
    CountingQueue q(1);
    ASSERT_TRUE(env.attach_queue(&q, nullptr, domain));
    WakeJob job;
    job.do_job = &WakeJob::run;
    job.condition = env.get_condition();
    q.schedule_job(&job, &env, true, ORR_THREAD_AUTO_BIND_ONCE);
    env.wait_for_condition("woken by a job");
    EXPECT_TRUE(job.condition->signalled.load());
    q.all_done(&env);
    EXPECT_TRUE(env.join(&q));
}

// A thread that waits inside a job runs the jobs of other domains meanwhile
// but leaves those of its own (they may wait in turn, nesting without bound):
// with one thread, the waiting job's domain sibling runs after it.
TEST(CodecThreads, ThreadWaitingInsideAJobLeavesJobsOfItsDomain)
{
    orr_thread_env env;
    makeGroup(env, 1);
    std::vector<std::string> events;
    orr_thread_condition* condition = nullptr;
    struct EventJob : orr_thread_job {
        std::function<void(orr_thread_entity*)> body;
        static void run(orr_thread_job* job, orr_thread_entity* caller) { static_cast<EventJob*>(job)->body(caller); }
    };
    EventJob waiter, sibling, waker;
    waiter.body = [&](orr_thread_entity* caller) {
        events.push_back("waiter starts");
        condition = caller->get_condition();
        caller->wait_for_condition("woken by the other domain");
        events.push_back("waiter ends");
    };
    sibling.body = [&](orr_thread_entity*) { events.push_back("sibling"); };
    waker.body = [&](orr_thread_entity* caller) {
        events.push_back("waker");
        caller->wake_thread(condition);
    };
    for (EventJob* j : { &waiter, &sibling, &waker })
        j->do_job = &EventJob::run;
    CountingQueue same(2), other(1);
    ASSERT_TRUE(env.attach_queue(&same, nullptr, domain));
    ASSERT_TRUE(env.attach_queue(&other, nullptr, "Other-Test-Domain"));
    same.schedule_job(&waiter, &env, false, ORR_THREAD_AUTO_BIND_ONCE);
    same.schedule_job(&sibling, &env, true, ORR_THREAD_AUTO_BIND_ONCE);
    other.schedule_job(&waker, &env, true, ORR_THREAD_AUTO_BIND_ONCE);
    same.all_done(&env);
    other.all_done(&env);
    EXPECT_TRUE(env.join(nullptr));
    EXPECT_EQ(events, (std::vector<std::string> { "waiter starts", "waker", "waiter ends", "sibling" }));
}

TEST(CodecThreads, DeadlockReportNamesWhatEachThreadWaitsFor)
{
    orr_thread_env env;
    makeGroup(env, 2);
    const std::string text = errorText([&] { env.report_deadlock(); });
    EXPECT_NE(text.find("System is entering deadlock!!"), std::string::npos);
    EXPECT_NE(text.find("\n   Thread 0: <idle>"), std::string::npos);
    EXPECT_NE(text.find("\n   Thread 1: <idle>"), std::string::npos);
}

// Jobs are taken by the sequence their queue was attached with (a child
// takes its parent's index when that is larger): within a domain the jobs of
// an earlier sequence run before those of a later one, whatever the order
// they were scheduled in, and queues sharing a sequence run their jobs in
// scheduling order. One thread runs every job when it joins, so the order is
// the order of choice.
TEST(CodecThreads, JobsRunInTheOrderOfTheirQueuesSequenceIndices)
{
    struct Attach {
        char name;
        std::int64_t index;
        char parent; // a queue without jobs of this index, or 0
    };
    struct Step {
        char queue;     // schedules one job named after it
        bool last;      // with all_scheduled
    };
    struct Case {
        const char* what;
        std::vector<Attach> attach; // in this order, before any job
        std::vector<Step> steps;
        std::string order;
    } cases[] = {
        { "smaller index first", { { 'a', 0, 0 }, { 'b', 1, 0 } }, { { 'b', false }, { 'a', false }, { 'a', false } },
            "aab" },
        { "sequences keep the order they were made in", { { 'a', 4, 0 }, { 'b', 2, 0 }, { 'c', 9, 0 } },
            { { 'c', false }, { 'b', false }, { 'a', false } }, "abc" },
        { "one index shares a sequence", { { 'a', 3, 0 }, { 'b', 3, 0 } },
            { { 'b', false }, { 'a', false }, { 'b', false } }, "bab" },
        { "a child takes its parent's index", { { 'a', 1, 0 }, { 'b', 0, 'P' } },
            { { 'b', false }, { 'a', false } }, "ba" },
        { "an earlier sequence of the index is joined", { { 'a', 1, 0 }, { 'b', 5, 0 }, { 'c', 1, 0 } },
            { { 'b', false }, { 'c', false }, { 'a', false } }, "cab" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orr_thread_env env;
        makeGroup(env, 1);
        std::string ran;
        orr_thread_queue parent;
        ASSERT_TRUE(env.attach_queue(&parent, nullptr, nullptr, 1));
        std::vector<std::unique_ptr<CountingQueue>> queues;
        std::map<char, CountingQueue*> by_name;
        for (const Attach& a : c.attach) {
            queues.push_back(std::make_unique<CountingQueue>(4));
            ASSERT_TRUE(env.attach_queue(queues.back().get(), a.parent ? &parent : nullptr, domain, a.index));
            by_name[a.name] = queues.back().get();
        }
        std::vector<std::unique_ptr<NamedJob>> jobs;
        for (const Step& s : c.steps) {
            jobs.push_back(std::make_unique<NamedJob>(s.queue, &ran));
            by_name[s.queue]->schedule_job(jobs.back().get(), &env, s.last, ORR_THREAD_AUTO_BIND_ONCE);
        }
        for (auto& q : queues)
            q->all_done(&env);
        EXPECT_TRUE(env.join(nullptr));
        EXPECT_EQ(ran, c.order);
    }
}

// A sequence whose queues have all scheduled their last job is followed by
// later work in the order it comes: the next queue joins it whatever its
// index, behind the jobs it still holds.
TEST(CodecThreads, FinishedSchedulingHandsTheSequenceToTheNextQueue)
{
    orr_thread_env env;
    makeGroup(env, 1);
    std::string ran;
    NamedJob a('a', &ran), b('b', &ran), c('c', &ran);
    CountingQueue qa(1), qb(1), qc(1);
    ASSERT_TRUE(env.attach_queue(&qa, nullptr, domain, 7));
    qa.schedule_job(&a, &env, true, ORR_THREAD_AUTO_BIND_ONCE); // nothing more from qa
    ASSERT_TRUE(env.attach_queue(&qb, nullptr, domain, 0));     // joins qa's sequence, after a
    ASSERT_TRUE(env.attach_queue(&qc, nullptr, domain, 3));     // qb still schedules: a new sequence
    qc.schedule_job(&c, &env, true, ORR_THREAD_AUTO_BIND_ONCE);
    qb.schedule_job(&b, &env, true, ORR_THREAD_AUTO_BIND_ONCE);
    for (CountingQueue* q : { &qa, &qb, &qc })
        q->all_done(&env);
    EXPECT_TRUE(env.join(nullptr));
    EXPECT_EQ(ran, "abc");
}
