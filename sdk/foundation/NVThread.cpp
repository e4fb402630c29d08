/*
 * Runs a plain routine on a detached-on-close std::thread and lets the owner ask for its id and
 * whether it has ended. The constructor calls start, which waits until the new thread has reported
 * its id.
 */
#include "foundation/NVThread.h"

#include <atomic>
#include <future>
#include <exception>

#include "foundation/SystemUtilities.h"

namespace Norvane {

// Owned jointly by the object and the running thread, so a released thread can still store its
// result after the NVThread is gone.
struct NVThread::Run {
    std::atomic<bool> finished{false};
    std::uint32_t exitCode = 0;
};

NVThread::NVThread(StartRoutine startRoutine, void* parameter) : m_startRoutine(startRoutine), m_parameter(parameter)
{
    start();
}

NVThread::~NVThread() { close(); }

bool NVThread::start()
{
    // Assigning to a std::thread that is still joinable, or destroying it, ends the program, so
    // the old handle is detached first.
    close();
    m_threadId = 0;
    m_run.reset();
    if (!m_startRoutine) {
        return false;
    }
    try {
        auto run = std::make_shared<Run>();
        std::promise<std::uint32_t> started;
        std::future<std::uint32_t> id = started.get_future();
        // The thread owns the promise: it may still be inside set_value when
        // this side has its id.
        m_handle = std::thread([run, started = std::move(started), routine = m_startRoutine,
                                parameter = m_parameter]() mutable {
            started.set_value(getCurrentThreadId());
            run->exitCode = routine(parameter);
            // Pairs with the acquire load in isFinished: whoever sees true also sees what the
            // routine wrote.
            run->finished.store(true, std::memory_order_release);
        });
        m_threadId = id.get();
        m_run = std::move(run);
        return true;
    } catch (const std::exception&) { // no thread (system_error) or no memory
        return false;
    }
}

void NVThread::close()
{
    if (m_handle.joinable()) {
        m_handle.detach();
    }
}

bool NVThread::isFinished() const { return !m_run || m_run->finished.load(std::memory_order_acquire); }

} // namespace Norvane
