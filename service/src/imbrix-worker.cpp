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
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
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
// The same file through a link named like this program: the kernel names a
// process after the last part of the path it executes (cut to 15
// characters), so through the link the process is "imbrix-worker" from the
// exec on, as ps, top and pgrep -x show it, and not "imbrix-worker-c" until
// the worker renames itself. Without the link (missing, or a copy of the
// worker where the folder was copied with its links followed) the worker is
// run directly, so that it finds its configuration and data beside it.
constexpr char kNamedWorker[] = "imbrix-worker-core.d/imbrix-worker";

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

// The real location of a path, links resolved (walked name by name, without
// /proc), relative paths against the working folder.
bool resolve(const char* name, char* path)
{
    return name && *name && realpath(name, path) != nullptr;
}

// A regular file this process may execute (a folder of the name is no
// program, whatever its permission bits say).
bool isExecutableFile(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode) && access(path, X_OK) == 0;
}

// Whether the entry is a link, as the build makes it. A folder copied with
// its links followed holds a copy of the worker there instead, which would
// look for its configuration and data beside the copy.
bool isLink(const char* path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

// The name looked up in the search path as execvp looks it up (an empty
// entry is the working folder).
bool findInSearchPath(const char* name, char* path)
{
    const char* search = getenv("PATH");
    if (!search) {
        errno = ENOENT;
        return false;
    }
    const size_t nameLength = strlen(name);
    char candidate[PATH_MAX];
    for (const char* start = search;;) {
        const char* end = strchrnul(start, ':');
        const size_t folderLength = static_cast<size_t>(end - start);
        if (folderLength + 1 + nameLength < sizeof candidate) {
            size_t at = 0;
            if (folderLength > 0) {
                memcpy(candidate, start, folderLength);
                candidate[folderLength] = '/';
                at = folderLength + 1;
            }
            memcpy(candidate + at, name, nameLength + 1);
            if (isExecutableFile(candidate) && resolve(candidate, path)) {
                return true;
            }
        }
        if (!*end) {
            errno = ENOENT;
            return false;
        }
        start = end + 1;
    }
}

// Where this program lies. /proc knows for sure; without it (some containers
// and chroots) the kernel's auxiliary vector still holds the path it was
// executed by, relative to the working folder, which the program has not
// left; the name it was called by is the last resort (no help when the
// caller handed the kernel a descriptor, or called it by another name).
bool findSelf(const char* calledAs, char* path)
{
    const ssize_t length = readlink("/proc/self/exe", path, PATH_MAX);
    if (length > 0 && length < PATH_MAX) {
        path[length] = '\0';
        return true;
    }
    if (resolve(reinterpret_cast<const char*>(getauxval(AT_EXECFN)), path)) {
        return true;
    }
    if (!calledAs || !*calledAs) {
        errno = ENOENT;
        return false;
    }
    return strchr(calledAs, '/') ? resolve(calledAs, path) : findInSearchPath(calledAs, path);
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

    // The worker lies beside this program, wherever it was started from.
    char path[PATH_MAX];
    if (!findSelf(argv[0], path)) {
        return fail("cannot find its own location", nullptr);
    }
    char* slash = strrchr(path, '/');
    if (!slash || static_cast<size_t>(slash + 1 - path) + sizeof kNamedWorker > sizeof path) {
        errno = ENAMETOOLONG;
        return fail("cannot find the worker beside", path);
    }
    memcpy(slash + 1, kNamedWorker, sizeof kNamedWorker);
    if (isLink(path)) {
        execve(path, argv, environ);
    }
    memcpy(slash + 1, kWorkerName, sizeof kWorkerName);
    execve(path, argv, environ);
    return fail("cannot start the worker", path);
}
