// The launcher the parent starts: where it finds the worker, with and
// without /proc, and the name the process has while the worker loads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "WorkerProcess.h"

namespace {

namespace fs = std::filesystem;

// A copy of the built launcher in bin/ of a scratch folder, beside a worker
// that says what it was executed as (the path, as the kernel got it), the
// process's name (- when /proc is hidden) and its arguments; the link
// bin/imbrix-worker-core.d/imbrix-worker to it as the build makes it; the
// link link/imbrix-worker to the launcher; an empty folder elsewhere/; and a
// folder decoy/imbrix-worker, which is no program.
class LauncherCopy {
public:
    LauncherCopy() : dir_("launcher")
    {
        fs::create_directories(dir_ / "bin/imbrix-worker-core.d");
        fs::create_directories(dir_ / "link");
        fs::create_directories(dir_ / "elsewhere");
        fs::create_directories(dir_ / "decoy/imbrix-worker");
        fs::copy_file(NV_WORKER_EXE, launcher());
        std::ofstream(core()) << "#!/bin/sh\n"
                                 "comm=-\n"
                                 "[ -r /proc/$$/comm ] && read -r comm < /proc/$$/comm\n"
                                 "echo \"$0 $comm $*\"\n";
        ::chmod(core().c_str(), 0755);
        fs::create_symlink("../imbrix-worker-core", namedCore());
        fs::create_symlink("../bin/imbrix-worker", dir_ / "link/imbrix-worker");
    }

    std::string operator/(const std::string& name) const { return dir_ / name; }
    std::string launcher() const { return dir_ / "bin/imbrix-worker"; }
    std::string core() const { return dir_ / "bin/imbrix-worker-core"; }
    std::string namedCore() const { return dir_ / "bin/imbrix-worker-core.d/imbrix-worker"; }

private:
    TempDir dir_;
};

} // namespace

// Wherever it is called from and however it is named, the launcher finds
// the worker beside its own file: through /proc when it is mounted, else
// through the path the kernel executed, else through the name it was called
// by, looked up in the working folder or the search path. The worker runs
// through the link, so the process is "imbrix-worker" from the exec on.
TEST(Launcher, FindsTheWorkerBesideItWithAndWithoutProc)
{
    std::string why;
    if (!canIsolate(why)) {
        GTEST_SKIP() << why;
    }
    LauncherCopy copy;
    struct Case {
        const char* name;
        std::string file;  // as handed to the kernel; unused by descriptor
        bool byDescriptor;
        std::string calledAs;
        std::string path;  // the search path
        bool hideProc;
    };
    const std::string elsewhere = copy / "elsewhere";
    const Case cases[] = {
        {"by its absolute path", copy.launcher(), false, "imbrix-worker", "/usr/bin:/bin", true},
        {"by a relative path", "../bin/imbrix-worker", false, "../bin/imbrix-worker", "/usr/bin:/bin", true},
        {"through a link in another folder", copy / "link/imbrix-worker", false, "imbrix-worker", "/usr/bin:/bin", true},
        {"by descriptor, called by a name on the search path", copy.launcher(), true, "imbrix-worker",
         "/nonexistent::" + (copy / "link"), true},
        {"by descriptor, called by a name a folder has earlier on the search path", copy.launcher(), true,
         "imbrix-worker", (copy / "decoy") + ":" + (copy / "link"), true},
        {"by descriptor, called by a relative path", copy.launcher(), true, "../link/imbrix-worker", "/usr/bin:/bin",
         true},
        {"by descriptor under another name, with /proc", copy.launcher(), true, "parent-name", "/usr/bin:/bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedRun run;
        run.file = c.file;
        run.byDescriptor = c.byDescriptor;
        run.argv = {c.calledAs, "transcoder", "-"};
        run.workingFolder = elsewhere;
        run.environment = {"PATH=" + c.path};
        run.hideProc = c.hideProc;
        const WorkerResult r = runIsolated(run);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, copy.namedCore() + (c.hideProc ? " -" : " imbrix-worker") + " transcoder -\n") << r.err;
    }
}

TEST(Launcher, SaysWhatItCannotFind)
{
    std::string why;
    if (!canIsolate(why)) {
        GTEST_SKIP() << why;
    }
    LauncherCopy copy;
    IsolatedRun run;
    run.file = copy.launcher();
    run.argv = {"imbrix-worker"};
    run.workingFolder = copy / "elsewhere";
    run.environment = {"PATH=/usr/bin:/bin"};
    run.hideProc = true;

    // Neither /proc, nor a path the kernel executed, nor the name it was
    // called by tells where it lies.
    IsolatedRun lost = run;
    lost.byDescriptor = true;
    WorkerResult r = runIsolated(lost);
    EXPECT_EQ(r.exitCode, 127);
    EXPECT_EQ(r.err, "imbrix-worker: cannot find its own location: No such file or directory\n");
    EXPECT_EQ(r.out, "");

    // Without the link the worker runs under its own name.
    fs::remove(copy.namedCore());
    r = runIsolated(run);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, copy.core() + " - \n");

    // A launcher copied without its worker names the file it misses.
    fs::remove(copy.core());
    r = runIsolated(run);
    EXPECT_EQ(r.exitCode, 127);
    EXPECT_EQ(r.err, "imbrix-worker: cannot start the worker '" + copy.core() + "': No such file or directory\n");
}

// A folder copied with its links followed (cp -rL) holds a copy of the
// worker where the link was; the launcher passes it over and runs the worker
// beside itself, where the worker's configuration and data lie.
TEST(Launcher, PassesOverACopyWhereTheLinkWas)
{
    LauncherCopy copy;
    fs::remove(copy.namedCore());
    fs::copy_file(copy.core(), copy.namedCore());
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open((copy / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, 1) < 0) {
            ::_exit(120);
        }
        const std::string launcher = copy.launcher();
        ::execl(launcher.c_str(), "imbrix-worker", "transcoder", "-", static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(copy / "out");
    const std::string out((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(out.substr(0, out.find(' ')), copy.core());
}

#if defined(__SANITIZE_ADDRESS__)
#define NV_TEST_WORKER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NV_TEST_WORKER_SANITIZED 1
#endif
#endif

// The built worker, started through its launcher without /proc, runs and
// looks for its configuration beside its own file.
TEST(Launcher, TheBuiltWorkerStartsWithoutProc)
{
#ifdef NV_TEST_WORKER_SANITIZED
    GTEST_SKIP() << "the address sanitizer's runtime in the worker needs /proc itself (it finds the stack there)";
#endif
    std::string why;
    if (!canIsolate(why)) {
        GTEST_SKIP() << why;
    }
    const std::string config = fs::canonical(fs::path(NV_WORKER_EXE).parent_path()) / "imbrix-worker.config";
    if (fs::exists(config)) {
        GTEST_SKIP() << config << " exists";
    }
    IsolatedRun run;
    run.file = NV_WORKER_EXE;
    run.argv = {NV_WORKER_EXE, "transcoder", "-"};
    run.hideProc = true;
    const WorkerResult r = runIsolated(run);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::vector<std::string> frames = splitFrames(r.out);
    ASSERT_EQ(frames.size(), 1u) << r.err;
    EXPECT_NE(frames[0].find("missing 'image' parameter"), std::string::npos) << frames[0];
    EXPECT_NE(r.err.find("could not read '" + config + "'\n"), std::string::npos) << r.err;
}

// pgrep -x imbrix-worker finds the worker at every moment of its start,
// while its libraries load too.
TEST(Launcher, TheProcessIsImbrixWorkerFromItsStart)
{
    RunningWorker worker({"transcoder", "-"});
    ASSERT_TRUE(worker.started());
    const std::string commFile = "/proc/" + std::to_string(worker.pid()) + "/comm";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int looks = 0;
    while (!waitsForInput(worker.pid()) && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(commFile);
        std::string comm;
        if (std::getline(in, comm)) {
            ++looks;
            ASSERT_EQ(comm, "imbrix-worker") << "after " << looks << " looks";
        }
    }
    EXPECT_GT(looks, 0);
}
