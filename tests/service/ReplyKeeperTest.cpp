#include "ReplyKeeper.h"

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogWriter.h"
#include "KeptReply.h"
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

// Replies moved to files give their room back (but for the daemon's block,
// which their responses hold until they go), and their files take at most
// the disk bound together: past it a reply stays in memory, booked, until a
// file has gone.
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
    EXPECT_EQ(cache.getWorkingMemory(), 2 * kMiB + KeptReply::kDaemonBlock);

    // The first reply is sent and goes with its file: the second moves.
    MHD_destroy_response(first);
    EXPECT_EQ(keeper.getDiskBytes(), 0u);
    moveDue(keeper);
    EXPECT_EQ(keeper.getDiskBytes(), 2 * kMiB);
    EXPECT_EQ(keeper.getNumInMemory(), 0u);
    EXPECT_EQ(cache.getWorkingMemory(), KeptReply::kDaemonBlock);
    MHD_destroy_response(second);
    EXPECT_EQ(cache.getWorkingMemory(), 0u);
    EXPECT_EQ(keeper.getDiskBytes(), 0u);
    EXPECT_EQ(keeper.getNumKept(), 0u);
}

// The bytes this process has written so far (files, pipes and terminals).
std::uint64_t writtenBytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

// A reply the daemon lets go (its connection dropped) while its move waits
// behind another's is never written: nobody would read the file.
TEST_F(ReplyKeeperTest, AReplyLetGoBeforeItsMoveBeginsIsNotWritten)
{
    ReplyKeeper keeper({dir.path()});
    keeper.setDiskBound(256 * kMiB);
    keeper.start();
    MHD_Response* first = keep(keeper, 64 * kMiB);
    MHD_Response* second = keep(keeper, 16 * kMiB);
    std::this_thread::sleep_for(ReplyKeeper::kReplyHold);
    const std::uint64_t before = writtenBytes();
    keeper.moveDue();
    // The writer is still busy with the first.
    MHD_destroy_response(second);
    keeper.waitForWriter();
    const std::uint64_t written = writtenBytes() - before;
    EXPECT_GE(written, 64 * kMiB);
    EXPECT_LT(written, 80 * kMiB);
    EXPECT_EQ(keeper.getNumKept(), 1u);
    MHD_destroy_response(first);
    EXPECT_EQ(keeper.getDiskBytes(), 0u);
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
        EXPECT_EQ(cache.getWorkingMemory(), c.moved ? KeptReply::kDaemonBlock : 2 * kMiB);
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

// The bytes the daemon has taken go back as it reads on, their room with
// them: a request waiting for room is admitted while the reply is still on
// its way, and the last byte gives back all of it, before the daemon lets
// go of the response. What is not taken yet stays whole, in memory or moved
// to a file.
TEST(KeptReplyTest, TheBytesTakenGiveTheirRoomBackAsTheDaemonReads)
{
    constexpr std::uint64_t kReply = 40 * kMiB;
    constexpr std::uint64_t kWaiting = 30 * kMiB;
    constexpr std::size_t kBlock = 64 * 1024;
    const auto pattern = [](std::uint64_t at) { return static_cast<char>((at * 7 + at / 4093) & 0xff); };
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved to a file after 5 MiB" : "in memory");
        ImageCache cache(1, 64 * kMiB);
        // The reply's room, booked as a request's is and then only the
        // reply's.
        auto replyWait = std::make_shared<ImageCache::RoomWait>([] {});
        ImageCache::WorkingMemory memory;
        ASSERT_TRUE(cache.reserveOrWait(kReply, replyWait, memory));
        memory.finishWork();
        auto* buffer = static_cast<std::uint8_t*>(std::malloc(kReply));
        ASSERT_NE(buffer, nullptr);
        for (std::uint64_t at = 0; at < kReply; ++at) {
            buffer[at] = static_cast<std::uint8_t>(pattern(at));
        }
        auto reply = std::make_unique<KeptReply>(buffer, kReply, std::move(memory));

        // Another request finds no room and waits in line without a thread.
        std::atomic<bool> woken{false};
        auto wait = std::make_shared<ImageCache::RoomWait>([&] { woken = true; });
        ImageCache::WorkingMemory waiting;
        ASSERT_FALSE(cache.reserveOrWait(kWaiting, wait, waiting));

        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        std::vector<char> block(kBlock);
        std::uint64_t takenWhenWoken = 0;
        bool bytesRight = true;
        // The first block after which the reply held less than it had not
        // sent, or (in memory) more than that and a step.
        std::uint64_t heldTooLittle = 0, heldTooMuch = 0;
        for (std::uint64_t pos = 0; pos < kReply; pos += kBlock) {
            if (moved && pos == 5 * kMiB) {
                ASSERT_EQ(reply->moveTo(::dup(::fileno(file)), nullptr, 0), 0);
                EXPECT_FALSE(reply->inMemory());
            }
            ASSERT_EQ(reply->read(pos, block.data(), kBlock), static_cast<ssize_t>(kBlock));
            for (std::size_t i = 0; i < kBlock; i += 511) {
                bytesRight = bytesRight && block[i] == pattern(pos + i);
            }
            const std::uint64_t left = kReply - pos - kBlock;
            // Never less than what is not taken yet; in memory, at most a
            // step (and the partial pages at the ends) more.
            const std::uint64_t held = cache.getWorkingMemory() - (woken ? kWaiting : 0);
            if (held < (moved && pos >= 5 * kMiB ? 0 : left) && heldTooLittle == 0) {
                heldTooLittle = pos + kBlock;
            }
            if (!moved && held > left + KeptReply::kGiveBackStep + 2 * 4096 && heldTooMuch == 0) {
                heldTooMuch = pos + kBlock;
            }
            if (woken && takenWhenWoken == 0) {
                takenWhenWoken = pos + kBlock;
            }
        }
        EXPECT_TRUE(bytesRight);
        EXPECT_EQ(heldTooLittle, 0u);
        EXPECT_EQ(heldTooMuch, 0u);
        // The waiting request was admitted long before the last byte went.
        EXPECT_TRUE(woken);
        EXPECT_GT(takenWhenWoken, 0u);
        EXPECT_LE(takenWhenWoken, moved ? 5 * kMiB + kBlock
                                        : kReply - (64 * kMiB - kWaiting) + KeptReply::kGiveBackStep + 2 * kBlock);
        // The last byte gave the reply's room back but for the daemon's
        // block, which its response holds until the daemon lets it go.
        EXPECT_EQ(cache.getWorkingMemory(), kWaiting + KeptReply::kDaemonBlock);
        EXPECT_EQ(reply->read(kReply, block.data(), kBlock), MHD_CONTENT_READER_END_OF_STREAM);
        // What went back cannot be read again.
        if (!moved) {
            EXPECT_EQ(reply->read(kMiB, block.data(), kBlock), MHD_CONTENT_READER_END_WITH_ERROR);
        }
        reply.reset();
        EXPECT_EQ(cache.getWorkingMemory(), kWaiting);
        std::fclose(file);
    }
}

// A reply moves once it has waited a hold, unless its client takes it fast
// enough that the rest would be gone within another hold at the pace of the
// last one: a reading client's reply is not copied to disk and back for
// room it gives back as soon anyway.
TEST(KeptReplyTest, AReplyMovesOnlyWhereItsClientWouldNotTakeTheRestWithinAHold)
{
    constexpr std::uint64_t kReply = 8 * kMiB;
    constexpr std::size_t kBlock = 64 * 1024;
    constexpr std::chrono::steady_clock::duration kHold = std::chrono::seconds(1);
    struct Case {
        const char* name;
        // The bytes taken by the end of each hold, and whether the reply is
        // due then.
        std::vector<std::uint64_t> taken;
        std::vector<bool> due;
    };
    const Case cases[] = {
        {"never read", {0, 0}, {true, true}},
        {"a MiB a hold", {kMiB, 2 * kMiB}, {true, true}},
        {"most in the first hold", {5 * kMiB, 7 * kMiB}, {false, false}},
        {"fast, then stalled", {5 * kMiB, 5 * kMiB}, {false, true}},
        {"slow, then fast", {kMiB, 5 * kMiB}, {true, false}},
        {"read whole", {kReply}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageCache cache(1, 64 * kMiB);
        auto* buffer = static_cast<std::uint8_t*>(std::calloc(kReply, 1));
        ASSERT_NE(buffer, nullptr);
        KeptReply reply(buffer, kReply, cache.reserveWorkingMemory(kReply, nullptr));
        const auto start = std::chrono::steady_clock::now();
        // Not before the first hold, whatever the client took.
        EXPECT_FALSE(reply.isDue(start + kHold / 2, kHold));
        std::vector<char> block(kBlock);
        std::uint64_t pos = 0;
        for (std::size_t hold = 0; hold < c.taken.size(); ++hold) {
            for (; pos < c.taken[hold]; pos += kBlock) {
                ASSERT_EQ(reply.read(pos, block.data(), kBlock), static_cast<ssize_t>(kBlock));
            }
            EXPECT_EQ(reply.isDue(start + (hold + 1) * kHold, kHold), c.due[hold]) << "hold " << hold + 1;
        }
    }
}

// A reply the daemon has let go (its connection dropped) is never read
// again: a move of it writes nothing and leaves it as it is, to go with its
// memory, rather than copying it to disk for nobody.
TEST(KeptReplyTest, AReplyLetGoIsNotMoved)
{
    constexpr std::uint64_t kReply = 4 * kMiB;
    ImageCache cache(1, 64 * kMiB);
    auto* buffer = static_cast<std::uint8_t*>(std::calloc(kReply, 1));
    ASSERT_NE(buffer, nullptr);
    KeptReply reply(buffer, kReply, cache.reserveWorkingMemory(kReply, nullptr));
    EXPECT_EQ(reply.bytesToMove(), kReply);
    reply.release();
    EXPECT_EQ(reply.bytesToMove(), 0u);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = ::dup(::fileno(file));
    EXPECT_EQ(reply.moveTo(fd, nullptr, 0), ECANCELED);
    ::close(fd);
    EXPECT_EQ(::lseek(::fileno(file), 0, SEEK_END), 0);
    EXPECT_TRUE(reply.inMemory());
    EXPECT_EQ(cache.getWorkingMemory(), kReply);
    std::fclose(file);
}

} // namespace
} // namespace Norvane
