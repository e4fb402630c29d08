// The program the parent starts. It holds back SIGTERM, SIGINT and SIGHUP
// and replaces itself with the worker beside it, which takes a few tenths
// of a second to load the libraries its readers need before any code of
// its own runs. A blocked signal stays pending across the exec and the
// mask is inherited, so a job signalled while the libraries load still
// ends as canceled once its handlers are in place, instead of dying without
// a word. The exec keeps the process id, the arguments and the environment.
//
// Linked statically against the C library alone and kept to a few system
// calls, so that the span before the signals are held is as short as the
// kernel allows.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

#if defined(__x86_64__)
// The program's entry point (see service/CMakeLists.txt): the signals are
// held by its first instruction, before the C library's start-up code, which
// takes a few milliseconds on a loaded machine, then that code runs as usual.
// Only the registers the system call uses are touched; rdx, which the start-up
// code reads, is zero at entry and stays so.
extern "C" const unsigned long imbrix_held_signals =
    (1ul << (SIGTERM - 1)) | (1ul << (SIGINT - 1)) | (1ul << (SIGHUP - 1));
asm(".pushsection .text\n"
    ".globl imbrix_launcher_entry\n"
    ".type imbrix_launcher_entry, @function\n"
    "imbrix_launcher_entry:\n"
    "    mov $14, %eax\n" // rt_sigprocmask
    "    xor %edi, %edi\n" // SIG_BLOCK
    "    lea imbrix_held_signals(%rip), %rsi\n"
    "    xor %edx, %edx\n" // no old mask wanted
    "    mov $8, %r10d\n" // the kernel's signal set size
    "    syscall\n"
    "    jmp _start\n"
    ".popsection\n");
#endif

namespace {

constexpr char kWorkerName[] = "imbrix-worker-core";

void say(const char* text)
{
    const size_t length = strlen(text);
    for (size_t done = 0; done < length;) {
        const ssize_t n = write(STDERR_FILENO, text + done, length - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

int fail(const char* what, const char* path)
{
    const char* reason = strerror(errno);
    say("imbrix-worker: ");
    say(what);
    if (path) {
        say(" '");
        say(path);
        say("'");
    }
    say(": ");
    say(reason);
    say("\n");
    return 127;
}

} // namespace

int main(int, char** argv)
{
    // Held already where the entry point above is used; this is for the rest.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, nullptr);

    // The worker lies beside this program, wherever it was started from
    // (neither the name it was called by nor the search path tells that).
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) {
        if (length > 0) {
            errno = ENAMETOOLONG;
        }
        return fail("cannot find its own location", nullptr);
    }
    path[length] = '\0';
    char* slash = strrchr(path, '/');
    if (!slash || static_cast<size_t>(slash + 1 - path) + sizeof kWorkerName > sizeof path) {
        errno = ENAMETOOLONG;
        return fail("cannot find the worker beside", path);
    }
    memcpy(slash + 1, kWorkerName, sizeof kWorkerName);

    execve(path, argv, environ);
    return fail("cannot start the worker", path);
}
