/*
 * Starts the worker executable as a child process and checks how it ends and what it prints.
 * Rejected command lines go through runWorker, which returns the exit code and both output
 * streams; the broken-pipe case calls posix_spawn directly to control the child's descriptors and
 * signal dispositions.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "WorkerProcess.h"

extern char** environ;

TEST(CommandLine, BadCommandLinesPrintVersionAndUsage)
{
    // Each list misses an accepted form by its argument count or mode word: "server" takes exactly
    // three arguments after it, so "9000", "nope" is one short, and the mode is matched by case
    // and in full.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"server"},
        {"server", "9000", "nope"},
        {"server", "9000", "nope", "{}", "extra"},
        {"transcoder"},
        {"transcoder", "job.json", "extra"},
        {"Transcoder", "job.json"},
        {"serverx", "9000", "nope", "{}"},
    };
    const std::string exe = NV_WORKER_EXE;
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const WorkerResult r = runWorker(args);
        EXPECT_EQ(r.exitCode, 1);
        // Both streams are compared whole, so a new version number or one extra line fails every
        // case.
        EXPECT_EQ(r.out, "imbrix-worker: version 1.0.0.5158\n");
        EXPECT_EQ(r.err, "usage : " + exe + " server <port> <rti-data-path> <options-json>\n" + "usage : " + exe +
                             " transcoder <job.json>\n");
    }
}

// A parent that stopped reading: the worker's last message cannot be
// written, which it says on standard error and ends with its own exit code,
// not killed by the broken pipe.
TEST(CommandLine, AParentThatStoppedReadingDoesNotKillTheWorker)
{
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    ::close(output[0]);
    // With the read end closed before the spawn, no process holds a reader and the child's first
    // write to the pipe fails.
    TempDir dir("brokenpipe");
    const std::string errPath = dir / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, output[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The test runner may ignore the signal itself; the worker must not
    // depend on inheriting that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without this flag the set above is ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string exe = NV_WORKER_EXE;
    std::string mode = "transcoder";
    std::string job = "-";
    char* argv[] = {exe.data(), mode.data(), job.data(), nullptr};
    pid_t pid = -1;
    // The result is kept and asserted only after the cleanup, because a failing ASSERT leaves the
    // test at once.
    const int spawned = posix_spawn(&pid, NV_WORKER_EXE, &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(output[1]);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);  // the job's missing image
    std::ifstream in(errPath);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("could not write message"), std::string::npos) << err;
}
