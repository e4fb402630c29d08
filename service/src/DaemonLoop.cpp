#include "DaemonLoop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace Norvane {

namespace {

// The longest wait between two runs of the daemon, whatever it asks for:
// its timeouts are counted in its runs.
constexpr int kLongestWaitMs = 1000;

} // namespace

DaemonLoop::~DaemonLoop() { stop(); }

bool DaemonLoop::start(MHD_Daemon* started)
{
    if (thread.joinable() || !started) {
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(started, MHD_DAEMON_INFO_EPOLL_FD);
    if (!info || info->epoll_fd < 0) {
        return false;
    }
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        return false;
    }
    daemon = started;
    epollFd = info->epoll_fd;
    stopping.store(false, std::memory_order_relaxed);
    try {
        thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        ::close(wakeFd);
        wakeFd = -1;
        daemon = nullptr;
        return false;
    }
    return true;
}

void DaemonLoop::stop()
{
    if (!thread.joinable()) {
        return;
    }
    stopping.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread.join();
    ::close(wakeFd);
    wakeFd = -1;
    daemon = nullptr;
    epollFd = -1;
}

void DaemonLoop::wake()
{
    if (wakeFd < 0) {
        return;
    }
    const std::uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void DaemonLoop::run()
{
    // Replies go to clients that may have gone: a write to a closed socket
    // must not end the process (the daemon sends without the signal where
    // it can; this covers the rest).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    pthread_setname_np(pthread_self(), "http-daemon");
    while (!stopping.load(std::memory_order_relaxed)) {
        // Handles whatever is ready, resumed connections first, without
        // blocking: its epoll waits take no time, so a full batch is
        // followed by an empty one at once.
        MHD_run_wait(daemon, 0);
        MHD_UNSIGNED_LONG_LONG timeout = 0;
        int waitMs = kLongestWaitMs;
        if (MHD_get_timeout(daemon, &timeout) == MHD_YES) {
            waitMs = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, kLongestWaitMs));
        }
        if (waitMs == 0) {
            continue;
        }
        pollfd fds[2] = {{epollFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, waitMs) > 0 && (fds[1].revents & POLLIN) != 0) {
            // Read before the run, so that a resume after it wakes the
            // next wait.
            std::uint64_t count = 0;
            while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
    }
}

} // namespace Norvane
