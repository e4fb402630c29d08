#pragma once
// A thread started from a plain routine and parameter. Closing (or destroying)
// the object releases the thread, which runs on to its end.
#include <cstdint>
#include <memory>
#include <thread>

namespace Norvane {

class NVThread {
public:
    using StartRoutine = std::uint32_t (*)(void* parameter);

    // Starts a thread at once.
    NVThread(StartRoutine startRoutine, void* parameter);
    ~NVThread();
    NVThread(const NVThread&) = delete;
    NVThread& operator=(const NVThread&) = delete;

    // Starts another thread from the same routine and parameter, releasing
    // the previous one; false when no thread could be created.
    bool start();
    void close();
    // True unless the last started thread is still running.
    bool isFinished() const;
    // The system id of the last started thread; 0 when none was created.
    std::uint32_t getThreadId() const { return m_threadId; }

private:
    struct Run;

    StartRoutine m_startRoutine;
    void* m_parameter;
    std::uint32_t m_threadId = 0;
    std::thread m_handle;
    std::shared_ptr<Run> m_run;
};

} // namespace Norvane
