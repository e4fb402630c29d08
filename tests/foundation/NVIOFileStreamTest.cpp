/*
 * Tests the file stream's reads, writes and error states, and how it gets a lost file back. Retry
 * waits go through a replaceable clock, so minutes of waiting pass instantly and the recorded
 * sleeps can be compared. A stream is initialized with a path, then opened; only one that was open
 * before retries a failed open. The last two tests need special Linux file systems to provoke
 * errors and skip themselves where these are missing.
 */
#include "foundation/NVIOFileStream.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NVIOStreamFunctions.h"
#include "TestTempFolder.h"

namespace Norvane {
namespace {

// Time passes only when the stream sleeps; every sleep is recorded.
class FakeClock : public NVIOFileStream::RetryClock {
public:
    bool nowSeconds(std::int64_t& seconds) override
    {
        // Only differences between readings matter, so the starting value is arbitrary. The
        // division drops parts of a second, as a clock with whole seconds would.
        seconds = 1000000 + m_elapsedMs / 1000;
        return readable;
    }
    void sleepMilliseconds(std::uint32_t milliseconds) override
    {
        sleeps.push_back(milliseconds);
        m_elapsedMs += milliseconds;
        // The hook runs after the time has been added and gets the number of sleeps including this
        // one. It can therefore change the disk just before the stream's next attempt.
        if (onSleep) {
            onSleep(sleeps.size());
        }
    }
    std::vector<std::uint32_t> sleeps;
    std::function<void(std::size_t)> onSleep;
    // Set to false, it makes nowSeconds report failure, as a system clock that can't be read
    // would.
    bool readable = true;

private:
    std::int64_t m_elapsedMs = 0;
};

void writeFile(const std::string& path, const std::string& contents)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_NE(f, nullptr);
    std::fputs(contents.c_str(), f);
    std::fclose(f);
}

NVFileSpec spec(const std::string& path) { return NVFileSpec(path.c_str(), NVFileSpec::kUTF8); }

TEST(FileStream, IdNamesTheSource)
{
    struct IdCase {
        const char* path;
        const char* id;
    };
    for (const IdCase& c : {IdCase{"C:/x/y.jp2", "file://C:/x/y.jp2"}, IdCase{"x/y.jp2", "x/y.jp2"},
                            IdCase{"/data/a.tif", "file:///data/a.tif"},
                            IdCase{"//srv/share/a.tif", "file:////srv/share/a.tif"}}) {
        NVIOFileStream stream;
        // Initializing only stores the path and mode. None of these files has to exist, because
        // nothing is opened yet.
        ASSERT_EQ(stream.initialize(spec(c.path), "rb"), NV_SUCCESS);
        EXPECT_STREQ(stream.getID(), c.id);
    }
    NVIOFileStream stream;
    EXPECT_EQ(stream.getID(), nullptr);
    EXPECT_EQ(stream.initialize(NVFileSpec(), "rb"), NVIOStreamInf::kInvalidArguments);
    EXPECT_EQ(stream.initialize(spec("a"), nullptr), NVIOStreamInf::kInvalidArguments);
    EXPECT_EQ(stream.initializeFromPath(nullptr, "rb"), NVIOStreamInf::kInvalidArguments);
    EXPECT_EQ(stream.duplicate(), nullptr);
}

TEST(FileStream, AlternatesReadsAndWritesInPlace)
{
    test::TestTempFolder tmp;
    writeFile(tmp / "f", "0123456789");
    // The caller owns the returned stream and gives it up through closeAndDeleteStream, which also
    // sets the pointer to null.
    NVIOFileStream* stream = openFileStream(spec(tmp / "f"), "r+b");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->setBuffering(nullptr, 4, 0), 0);  // the unbuffered mode, Windows-numbered

    char buffer[8] = {};
    ASSERT_EQ(stream->read(buffer, 3), 3u);
    // The C library requires a seek or flush when switching between reading and writing. After
    // three bytes read, "AB" must replace the bytes at 3 and 4, and the next read must go on at 5
    // with "56", which leaves the position at 7.
    EXPECT_EQ(stream->write("AB", 2), 2u);  // no seek in between: the stream repositions itself
    ASSERT_EQ(stream->read(buffer, 2), 2u);
    EXPECT_EQ(std::string(buffer, 2), "56");
    EXPECT_EQ(stream->tell(), 7);
    // Eight bytes are asked for but only 7, 8 and 9 are left; the short count goes along with the
    // end-of-file state.
    EXPECT_EQ(stream->read(buffer, 8), 3u);
    EXPECT_TRUE(stream->isEOF());
    // Still ten bytes: the write replaced contents and didn't insert any.
    EXPECT_EQ(getStreamSize(*stream), 10);
    EXPECT_EQ(closeAndDeleteStream(stream), NV_SUCCESS);
    EXPECT_EQ(stream, nullptr);

    std::unique_ptr<NVIOFileStream> check(openFileStream(spec(tmp / "f"), "rb"));
    ASSERT_NE(check, nullptr);
    // One byte more than the file holds, so the zero left at the end terminates the text for the
    // comparison.
    char all[11] = {};
    EXPECT_EQ(check->read(all, 10), 10u);
    EXPECT_STREQ(all, "012AB56789");
    EXPECT_EQ(check->getLastError(), NV_SUCCESS);
    check->close();
    // Once closed, the stream answers with error values, and it counts as being at the end so that
    // a loop reading until then stops.
    EXPECT_EQ(check->getLastError(), NVIOStreamInf::kInvalidState);
    EXPECT_TRUE(check->isEOF());
    EXPECT_EQ(check->tell(), -1);
    EXPECT_EQ(check->seek(0, NVIOStreamInf::Start), NVIOStreamInf::kInvalidState);
    EXPECT_EQ(openFileStream(spec(tmp / "missing"), "rb"), nullptr);
}

TEST(FileStream, ReopenRetriesWithGrowingWaitsThenGivesUp)
{
    test::TestTempFolder tmp;
    writeFile(tmp / "f", "x");
    FakeClock clock;
    NVIOFileStream stream;
    // The stream is given only a pointer. The clock is declared first so that it is destroyed
    // after the stream.
    stream.setRetryClock(&clock);
    ASSERT_EQ(stream.initialize(spec(tmp / "f"), "rb"), NV_SUCCESS);
    // This successful open is what entitles the stream to retries; the fresh stream below lacks
    // it.
    ASSERT_EQ(stream.open(), NV_SUCCESS);
    ASSERT_EQ(stream.close(), NV_SUCCESS);
    std::remove((tmp / "f").c_str());

    EXPECT_EQ(stream.open(), NV_FAILURE);
    // 1 + 2 + ... + 64 = 127 s is still short of 180 s, so one more wait of
    // 128 s starts; after it the time is up.
    const std::vector<std::uint32_t> expected = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000};
    EXPECT_EQ(clock.sleeps, expected);
    EXPECT_FALSE(stream.isOpen());

    // A stream that never opened fails at once.
    FakeClock freshClock;
    NVIOFileStream fresh;
    fresh.setRetryClock(&freshClock);
    ASSERT_EQ(fresh.initialize(spec(tmp / "f"), "rb"), NV_SUCCESS);
    EXPECT_EQ(fresh.open(), NV_FAILURE);
    EXPECT_TRUE(freshClock.sleeps.empty());

    // An unreadable clock stops the retries.
    clock.sleeps.clear();
    clock.readable = false;
    EXPECT_EQ(stream.open(), NV_FAILURE);
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST(FileStream, ReopenSucceedsWhenTheFileComesBack)
{
    test::TestTempFolder tmp;
    const std::string path = tmp / "f";
    writeFile(path, "back");
    FakeClock clock;
    clock.onSleep = [&](std::size_t n) {
        // The file returns during the third sleep, after 1 + 2 + 4 = 7 simulated seconds, so the
        // attempt that follows must succeed without a fourth.
        if (n == 3) {
            writeFile(path, "back");
        }
    };
    NVIOFileStream stream;
    stream.setRetryClock(&clock);
    ASSERT_EQ(stream.initialize(spec(path), "rb"), NV_SUCCESS);
    ASSERT_EQ(stream.open(), NV_SUCCESS);
    stream.close();
    std::remove(path.c_str());

    ASSERT_EQ(stream.open(), NV_SUCCESS);
    EXPECT_EQ(clock.sleeps.size(), 3u);
    char buffer[4] = {};
    EXPECT_EQ(stream.read(buffer, 4), 4u);

    // Duplicates start fresh: never opened, so no retries.
    std::unique_ptr<NVIOStreamInf> copy(stream.duplicate());
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->isOpen());
    // The copy takes over the path, and so the ID, but not the open state.
    EXPECT_STREQ(copy->getID(), stream.getID());
}

TEST(FileStream, ReconnectKeepsThePositionOrClosesTheStream)
{
    test::TestTempFolder tmp;
    const std::string path = tmp / "f";
    writeFile(path, "0123456789");
    FakeClock clock;
    NVIOFileStream stream;
    stream.setRetryClock(&clock);
    ASSERT_EQ(stream.initialize(spec(path), "rb"), NV_SUCCESS);
    ASSERT_EQ(stream.open(), NV_SUCCESS);
    char buffer[4] = {};
    ASSERT_EQ(stream.read(buffer, 4), 4u);

    // The file is there, so the first attempt succeeds without a wait. The stream must also return
    // to offset 4, or the next read would deliver "01" and not "45".
    ASSERT_EQ(stream.reconnect(), NV_SUCCESS);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(stream.tell(), 4);
    ASSERT_EQ(stream.read(buffer, 2), 2u);
    EXPECT_EQ(std::string(buffer, 2), "45");

    std::remove(path.c_str());
    // On POSIX an open handle stays readable after its file is removed. The failure shows that
    // reconnecting really opens the path again, and after the retries run out the stream is left
    // closed.
    EXPECT_EQ(stream.reconnect(), NV_FAILURE);
    EXPECT_FALSE(stream.isOpen());
    EXPECT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(stream.read(buffer, 2), 0u);
}

// A position the system refuses to read at (an offset near the largest one,
// as a damaged file may point to) fails the read instead of reconnecting
// forever; the stream stays usable. Only file systems that seek that far
// (tmpfs does) reach the failing read.
TEST(FileStream, ReadAtAnUnreadablePositionEnds)
{
    if (access("/dev/shm", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/shm";
    }
    const std::string path = "/dev/shm/nvtest-unreadable-position-" + std::to_string(getpid());
    writeFile(path, "0123456789");
    // The file lies outside any temporary folder, so this object removes it on every way out,
    // including the skip and a failed ASSERT, both of which return early.
    struct Remover {
        std::string path;
        ~Remover() { std::remove(path.c_str()); }
    } remover{path};
    FakeClock clock;
    NVIOFileStream stream;
    stream.setRetryClock(&clock);
    ASSERT_EQ(stream.initialize(spec(path), "rb"), NV_SUCCESS);
    if (stream.open() != NV_SUCCESS || stream.seek(INT64_MAX - 1, NVIOStreamInf::Start) != NV_SUCCESS) {
        GTEST_SKIP() << "no file system here seeks near the largest offset";
    }
    char buffer[64] = {};
    // Reading 64 bytes from just below the largest offset would run past it, so the system refuses
    // the call. The read has to return 0 instead of trying forever.
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 0u);
    // The failed read must not have closed the stream: an ordinary position works again straight
    // away.
    ASSERT_EQ(stream.seek(2, NVIOStreamInf::Start), NV_SUCCESS);
    ASSERT_EQ(stream.read(buffer, 3), 3u);
    EXPECT_EQ(std::string(buffer, 3), "234");
}

// A write the system refuses (a full disk), whether it fails at once or when
// a seek writes what the stream buffered, keeps its reason, and every later
// write fails without trying: a writer stops at the first.
TEST(FileStream, WritesStopAtTheFirstTheSystemRefuses)
{
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    // One mebibyte is far more than the stream buffers, so the write reaches the device within the
    // call itself.
    const std::vector<char> large(1 << 20, 'x');
    for (const bool throughSeek : {true, false}) {
        SCOPED_TRACE(throughSeek ? "buffered, then a seek" : "a write larger than the buffer");
        NVIOFileStream stream;
        ASSERT_EQ(stream.initialize(spec("/dev/full"), "wb"), NV_SUCCESS);
        ASSERT_EQ(stream.open(), NV_SUCCESS);
        if (throughSeek) {
            // Ten bytes fit into the buffer, so the write reports full success and no error is
            // known yet. The seek has to write them out first, and only then does the device
            // refuse.
            EXPECT_EQ(stream.write("0123456789", 10), 10u);
            EXPECT_EQ(stream.getWriteError(), 0);
            EXPECT_NE(stream.seek(0, NVIOStreamInf::Start), NV_SUCCESS);
        } else {
            // Only a short count is required, because how many bytes are accepted before the
            // refusal depends on the buffering.
            EXPECT_LT(stream.write(large.data(), static_cast<std::uint32_t>(large.size())), large.size());
        }
        EXPECT_EQ(stream.getWriteError(), ENOSPC);
        // A single byte would fit into the buffer, yet it is refused because the earlier error is
        // still recorded.
        EXPECT_EQ(stream.write("0", 1), 0u);
        stream.clearError();
        EXPECT_EQ(stream.getWriteError(), 0);
    }
}

} // namespace
} // namespace Norvane
