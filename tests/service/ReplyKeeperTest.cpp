#include "ReplyKeeper.h"

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogWriter.h"
#include "ScopedTestState.h"

namespace Norvane {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

bool inMemoryFileSystem(const std::string& folder)
{
    struct statfs about {};
    return ::statfs(folder.c_str(), &about) == 0 &&
           (static_cast<unsigned long>(about.f_type) == TMPFS_MAGIC ||
            static_cast<unsigned long>(about.f_type) == RAMFS_MAGIC);
}

class ReplyKeeperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (inMemoryFileSystem(dir.path())) {
            GTEST_SKIP() << "the test folder is on a memory file system";
        }
    }

    // A reply of `bytes` booked in the cache, kept by `keeper`.
    MHD_Response* keep(ReplyKeeper& keeper, std::uint64_t bytes)
    {
        auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes));
        std::memset(buffer, 0x5a, bytes);
        ImageCache::WorkingMemory memory = cache.reserveWorkingMemory(bytes, nullptr);
        return keeper.makeResponse(buffer, static_cast<std::uint32_t>(bytes), memory);
    }

    // Lets the replies' hold pass, then has the writer move what is due.
    static void moveDue(ReplyKeeper& keeper)
    {
        std::this_thread::sleep_for(ReplyKeeper::kReplyHold);
        keeper.moveDue();
        keeper.waitForWriter();
    }

    test::TempDirectory dir;
    ImageCache cache{1, 256 * kMiB};
};

// Replies moved to files give their room back, and their files take at
// most the disk bound together: past it a reply stays in memory, booked,
// until a file has gone.
TEST_F(ReplyKeeperTest, MovedRepliesStayWithinTheDiskBound)
{
    ReplyKeeper keeper({dir.path()});
    keeper.setDiskBound(3 * kMiB);
    keeper.start();
    MHD_Response* first = keep(keeper, 2 * kMiB);
    MHD_Response* second = keep(keeper, 2 * kMiB);
    EXPECT_EQ(cache.getWorkingMemory(), 4 * kMiB);
    moveDue(keeper);
    EXPECT_EQ(keeper.getDiskBytes(), 2 * kMiB);
    EXPECT_EQ(keeper.getNumInMemory(), 1u);
    EXPECT_EQ(cache.getWorkingMemory(), 2 * kMiB);

    // The first reply is sent and goes with its file: the second moves.
    MHD_destroy_response(first);
    EXPECT_EQ(keeper.getDiskBytes(), 0u);
    moveDue(keeper);
    EXPECT_EQ(keeper.getDiskBytes(), 2 * kMiB);
    EXPECT_EQ(keeper.getNumInMemory(), 0u);
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
    MHD_destroy_response(second);
    EXPECT_EQ(keeper.getDiskBytes(), 0u);
    EXPECT_EQ(keeper.getNumKept(), 0u);
}

// A folder that cannot take the file (missing, on a memory file system,
// past the file size limit) passes the reply to the next; where none takes
// it, it stays in memory and booked, the warning names each folder's own
// cause, and the process goes on.
TEST_F(ReplyKeeperTest, AFolderThatCannotTakeTheFilePassesToTheNext)
{
    const std::string missing = dir / "missing";
    const bool shm = inMemoryFileSystem("/dev/shm");
    struct Case {
        const char* name;
        std::vector<std::string> folders;
        bool moved;
        std::string warning;
        rlim_t fileSizeLimit = RLIM_INFINITY;
    };
    std::vector<Case> cases = {
        {"missing, then a folder", {missing, dir.path()}, true, ""},
        {"missing only", {missing}, false, missing + ": No such file or directory"},
        {"past the file size limit", {dir.path(), missing}, false,
         dir.path() + ": File too large; " + missing + ": No such file or directory", kMiB},
    };
    if (shm) {
        cases.push_back({"memory, then a folder", {"/dev/shm", dir.path()}, true, ""});
        cases.push_back({"memory only", {"/dev/shm"}, false, "/dev/shm: a file system in memory"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturingLogWriter log(NV_LOG_WARNING);
        ReplyKeeper keeper(c.folders);
        keeper.setDiskBound(64 * kMiB);
        keeper.start();
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        if (c.fileSizeLimit != RLIM_INFINITY) {
            rlimit limited = saved;
            limited.rlim_cur = c.fileSizeLimit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        MHD_Response* response = keep(keeper, 2 * kMiB);
        moveDue(keeper);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(keeper.getNumInMemory(), c.moved ? 0u : 1u);
        EXPECT_EQ(keeper.getDiskBytes(), c.moved ? 2 * kMiB : 0u);
        EXPECT_EQ(cache.getWorkingMemory(), c.moved ? 0u : 2 * kMiB);
        if (c.moved) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_TRUE(log.contains("could not move a reply of 2097152 bytes to a temporary file (" + c.warning +
                                     "); it stays in memory"))
                << (log.lines().empty() ? "" : log.lines().front());
        }
        // A reply that no folder took is not tried again.
        log.clear();
        keeper.moveDue();
        keeper.waitForWriter();
        EXPECT_TRUE(log.lines().empty());
        MHD_destroy_response(response);
    }
}

} // namespace
} // namespace Norvane
