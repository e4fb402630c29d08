#pragma once
// The thread that runs the HTTP daemon: it waits for the daemon's events and
// has the daemon handle them.
//
// The daemon's own polling thread waits on its epoll set in batches of 128
// events and, after a full batch, waits again with the timeout it chose
// before the first: when exactly 128 (or 256, ...) connections become ready
// at once and nothing follows, the events it took are not handled until a
// further event or that timeout (up to the idle timeout) comes. With 128
// kept-alive clients each waiting for its reply the server fell silent. Here
// the daemon is run without a thread of its own: this thread lets the daemon
// handle whatever is ready without blocking, so no batch is left waiting on
// the next event, and then waits on the daemon's epoll set (and on its own
// signal of resumed connections) for as long as the daemon says it may.
#include <sys/types.h>

#include <atomic>
#include <thread>

#include <microhttpd.h>

namespace Norvane {

class DaemonLoop {
public:
    DaemonLoop() = default;
    // Stops the thread.
    ~DaemonLoop();
    DaemonLoop(const DaemonLoop&) = delete;
    DaemonLoop& operator=(const DaemonLoop&) = delete;

    // Starts the thread for a daemon started with MHD_USE_EPOLL and without
    // a polling thread of its own; false when it cannot (no epoll set, no
    // thread).
    bool start(MHD_Daemon* daemon);
    // Has the daemon run at once: called after each MHD_resume_connection.
    // The daemon's own signal of a resume may be taken by a run that began
    // before it and so not handle it; this one stays until the next run.
    // Any thread.
    void wake();
    // Ends the thread; the daemon is left as it is, for MHD_stop_daemon.
    // Safe to call twice.
    void stop();

private:
    void run();

    MHD_Daemon* daemon = nullptr;
    int epollFd = -1;
    // Woken by stop and by wake.
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

} // namespace Norvane
