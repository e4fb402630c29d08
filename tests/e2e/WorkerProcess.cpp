/*
 * Starts programs for the end-to-end tests: the worker run to its end on given input, the worker
 * kept running with an open input pipe, or a chosen program in a mount namespace with full,
 * read-only or hidden folders. In all three, output and errors go to files in a scratch folder
 * under /tmp, so a child cannot block on a pipe nobody reads; they are read back once it has
 * ended. frame and splitFrames translate between payloads and the length-prefixed messages on
 * those streams. The rest waits for a server, decodes images to samples and keeps temporary
 * folders.
 */
#include "WorkerProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "HttpTestClient.h"

// POSIX leaves this declaration to the program. It is passed on so that children inherit the
// test's environment.
extern char** environ;

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the program said, from the files of its scratch folder, which goes
// with them.
void collectAndRemove(const std::string& dir, WorkerResult& r)
{
    r.out = slurp(dir + "/out");
    r.err = slurp(dir + "/err");
    // rmdir removes only an empty folder, so each file made in it has to be named here. A name
    // that does not exist does no harm.
    for (const char* name : {"/in", "/out", "/err"}) {
        std::remove((dir + name).c_str());
    }
    ::rmdir(dir.c_str());
}

} // namespace

// Blocks until the worker ends, without a time limit. If the scratch folder cannot be made or the
// program cannot be started, the result keeps its default exit code.
WorkerResult runWorker(const std::vector<std::string>& args, const std::string& input)
{
    char dir[] = "/tmp/nv-e2e-XXXXXX";
    if (!::mkdtemp(dir)) {
        return {};
    }
    const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    {
        // The inner scope closes the stream, so the input is completely on disk before the child
        // opens it. The child then meets end of file right after the last byte.
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> all{NV_WORKER_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        // argv points into the strings of all, so that vector must not change between here and the
        // spawn.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    WorkerResult r;
    pid_t pid = 0;
    if (posix_spawn(&pid, NV_WORKER_EXE, &fa, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // -1 stands for a worker ended by a signal.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    collectAndRemove(dir, r);
    return r;
}

// Each frame is a 4-byte little-endian length followed by that many bytes. What is left after the
// last complete frame goes to rest, if the caller wants it.
std::vector<std::string> splitFrames(const std::string& bytes, std::string* rest)
{
    std::vector<std::string> frames;
    std::size_t pos = 0;
    while (pos + 4 <= bytes.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        // The bytes 02 01 00 00 give 2 + 256 = 258. The top byte is widened first, because
        // shifting a value of 0x80 or more by 24 does not fit an int.
        const std::size_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (std::size_t(p[3]) << 24);
        // pos still stands at the header of the incomplete frame, so rest begins with that header
        // and can be split again once more bytes have been added.
        if (pos + 4 + n > bytes.size()) {
            break;
        }
        frames.push_back(bytes.substr(pos + 4, n));
        pos += 4 + n;
    }
    if (rest) {
        *rest = bytes.substr(pos);
    }
    return frames;
}

// The counterpart of splitFrames: a payload of 300 bytes gets the prefix 2C 01 00 00. The length
// has to fit 32 bits.
std::string frame(const std::string& payload)
{
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string s{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char((n >> 24) & 0xFF)};
    return s + payload;
}

#include <signal.h>

#include <chrono>
#include <thread>

// Starts the worker and returns at once, keeping the write end of a pipe as its standard input.
// wait collects the result later.
RunningWorker::RunningWorker(const std::vector<std::string>& args)
{
    char dir[] = "/tmp/nv-e2e-XXXXXX";
    if (!::mkdtemp(dir)) {
        return;
    }
    dir_ = dir;
    int fds[2];
    // Close-on-exec keeps the child from inheriting the write end; holding it, the worker would
    // never see end of file on its own input. The copy that dup2 makes as descriptor 0 does not
    // carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    const std::string out = dir_ + "/out", err = dir_ + "/err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> all{NV_WORKER_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, NV_WORKER_EXE, &fa, nullptr, argv.data(), environ) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    // The parent has given up the read end, so writing to a worker that has gone fails with EPIPE.
    input_ = fds[1];
    // A worker that has ended must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
}

RunningWorker::~RunningWorker()
{
    // Closes the input and reaps the worker, killing it if it outstays the time limit. The files
    // can go only after that, since wait reads them.
    wait();
    if (!dir_.empty()) {
        std::remove((dir_ + "/out").c_str());
        std::remove((dir_ + "/err").c_str());
        ::rmdir(dir_.c_str());
    }
}

// Loops because a pipe may take only part of the data, and blocks while it is full. False means
// that the input is closed or a write failed; part of the bytes may have been delivered by then.
bool RunningWorker::send(const std::string& bytes)
{
    std::size_t done = 0;
    while (input_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return input_ >= 0;
}

bool RunningWorker::signal(int number)
{
    // Once the worker has been reaped its process number may belong to another process, hence the
    // check of waited_.
    return pid_ > 0 && !waited_ && ::kill(pid_, number) == 0;
}

void RunningWorker::closeInput()
{
    // May be called repeatedly; -1 marks the input as closed, and send then returns false.
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

// Ends the input, gives the worker up to timeoutMs to finish and then kills it. Later calls return
// the stored result.
WorkerResult RunningWorker::wait(int timeoutMs)
{
    if (waited_ || pid_ <= 0) {
        return result_;
    }
    closeInput();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, 0 means still running, so the loop ends on an exit, on an error or at the
    // deadline.
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        result_.exitCode = -1;
    } else {
        result_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Set after the worker is reaped, so that neither a second call nor the destructor waits for
    // the same process number again.
    waited_ = true;
    result_.out = slurp(dir_ + "/out");
    result_.err = slurp(dir_ + "/err");
    return result_;
}

bool waitsForInput(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string first;
    in >> number >> first;
    // On x86-64, call 0 is read, accepted only on descriptor 0, and 7 is poll. For a process that
    // is not blocked the file holds a word instead of numbers; the extraction then fails, first
    // stays empty and the answer is false.
    return (number == 0 && first == "0x0") || number == 7;
}

namespace {

// The child's exit status when its namespace could not be set up.
constexpr int kIsolationFailed = 119;

bool writeText(const char* path, const char* text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const std::size_t length = std::strlen(text);
    // The text goes out in one write because the kernel accepts a user or group map only once and
    // as a whole.
    const bool ok = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return ok || std::strcmp(path, "/proc/self/setgroups") == 0;  // absent on old kernels
}

// Fills the folder's file system until the system refuses more.
void fill(const char* file)
{
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    static const char zeros[4096] = {};
    // Ends when write reports an error, normally a full file system. The file is left in place,
    // since it is what keeps the space taken.
    while (::write(fd, zeros, sizeof zeros) > 0) {
    }
    ::close(fd);
}

// Runs in the forked child: only system calls and prepared strings from here.
bool isolate(const std::string& uidMap, const std::string& gidMap, const std::vector<std::string>& full,
             const std::vector<std::string>& fillers, const std::vector<std::string>& readOnly, bool hideProc)
{
    // Root needs only the mount namespace. For others setgroups has to be denied before gid_map is
    // written, or the kernel refuses the group map.
    if (::unshare(CLONE_NEWNS) != 0) {
        // Not root: a user namespace of its own, where this user is root.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeText("/proc/self/setgroups", "deny") ||
            !writeText("/proc/self/uid_map", uidMap.c_str()) || !writeText("/proc/self/gid_map", gidMap.c_str())) {
            return false;
        }
    }
    // Made private first, or the mounts below could spread to the namespace the test runs in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    // fillers[i] is the file inside full[i], so both lists must have the same length and order.
    for (std::size_t i = 0; i < full.size(); ++i) {
        if (::mount("none", full[i].c_str(), "tmpfs", 0, "size=64k") != 0) {
            return false;
        }
        fill(fillers[i].c_str());
    }
    for (const std::string& folder : readOnly) {
        // Takes two calls: the kernel ignores the read-only flag when a bind mount is created and
        // applies it only on a remount.
        if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            return false;
        }
    }
    // /proc is covered last because the maps above are written through it.
    return !hideProc || ::mount("none", "/proc", "tmpfs", MS_RDONLY, "size=4k") == 0;
}

// Takes from the process, and from every program it executes, the
// capabilities that let root (in the machine or in a user namespace of its
// own) read and search whatever its permission bits say.
bool dropAccessOverride()
{
    // The bounding set comes first: a program executed as root would otherwise regain these
    // capabilities from it.
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            return false;
        }
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // Starts from the current sets, so that only the two chosen capabilities change.
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Version 3 splits the capabilities over two 32-bit words. These two are numbers 1 and 2,
        // so both lie in data[0], as bits 2 and 4.
        const unsigned bit = 1u << (capability % 32);
        data[capability / 32].effective &= ~bit;
        data[capability / 32].permitted &= ~bit;
        data[capability / 32].inheritable &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0 && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0;
}

} // namespace

// Tries it out with a trivial program and a hidden /proc, which exercises both the namespace and a
// mount in it. why is set only when the answer is false.
bool canIsolate(std::string& why)
{
    IsolatedRun probe;
    probe.file = "/bin/true";
    probe.argv = {"true"};
    probe.hideProc = true;
    if (runIsolated(probe).exitCode == 0) {
        return true;
    }
    why = "this test may not make a mount namespace (neither root nor allowed user namespaces)";
    return false;
}

// Forks instead of using posix_spawn, because the child has to rearrange its mounts before it
// executes the program. Waits without a time limit.
WorkerResult runIsolated(const IsolatedRun& run)
{
    WorkerResult r;
    char dir[] = "/tmp/nv-e2e-isolated-XXXXXX";
    if (!::mkdtemp(dir)) {
        return r;
    }
    const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    {
        std::ofstream f(in, std::ios::binary);
        f << run.input;
    }
    // Opened in the parent, before the child changes its mounts, so the streams work even if the
    // folder holding them is covered, filled or made read-only for the child.
    const int inFd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int programFd = run.byDescriptor ? ::open(run.file.c_str(), O_RDONLY | O_CLOEXEC) : -1;

    // Everything the child needs is made before the fork.
    const std::string uidMap = "0 " + std::to_string(::getuid()) + " 1";
    // The ids are read here because inside a new user namespace they are unmapped until the maps
    // are written. Group 1000 gives "0 1000 1": one id, seen as 0 inside.
    const std::string gidMap = "0 " + std::to_string(::getgid()) + " 1";
    std::vector<std::string> fillers;
    for (const std::string& folder : run.fullFolders) {
        fillers.push_back(folder + "/filler");
    }
    std::vector<std::string> args = run.argv;
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = run.environment;
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    // An empty list means the test's own environment, not an empty one.
    char** const env = environment.empty() ? environ : envp.data();

    if (inFd >= 0 && outFd >= 0 && errFd >= 0 && (!run.byDescriptor || programFd >= 0)) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The capabilities are dropped after the mounts, so the setup still runs with them.
            if (!isolate(uidMap, gidMap, run.fullFolders, fillers, run.readOnlyFolders, run.hideProc) ||
                (run.withoutAccessOverride && !dropAccessOverride())) {
                ::_exit(kIsolationFailed);
            }
            // The working folder is entered after the mounts are made; entered earlier, it would
            // still be the folder underneath them.
            if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0 ||
                (!run.workingFolder.empty() && ::chdir(run.workingFolder.c_str()) != 0)) {
                ::_exit(kIsolationFailed);
            }
            // Both calls return only on failure, so reaching the line after them means the program
            // did not start. _exit is used there so that the forked copy of the test runs no exit
            // handlers and flushes no inherited buffers.
            if (run.byDescriptor) {
                ::fexecve(programFd, argv.data(), env);
            } else {
                ::execve(run.file.c_str(), argv.data(), env);
            }
            ::_exit(kIsolationFailed);
        }
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
            r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    for (const int fd : {inFd, outFd, errFd, programFd}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    collectAndRemove(dir, r);
    return r;
}

// True as soon as the unknown path is answered with 400, false if that has not happened within
// about 30 seconds.
bool waitForServer(std::uint16_t port)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Norvane::test::httpGet(port, "/nope").status == 400) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Three bytes per pixel, row by row, as ImageMagick decodes the file. A failed conversion gives an
// empty or short string rather than an error.
std::string rgbSamples(const std::string& path)
{
    const std::string command = "convert '" + path + "' -depth 8 rgb:- 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return {};
    }
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

// The tag becomes part of the folder's name, which tells folders of different tests apart. path is
// set only if the folder was made.
TempDir::TempDir(const std::string& tag)
{
    std::string pattern = "/tmp/nv-e2e-" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data())) {
        path = pattern;
    }
}

TempDir::~TempDir()
{
    // Errors are swallowed because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}
