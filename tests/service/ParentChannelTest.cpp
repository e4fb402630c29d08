/*
 * Exercises both directions of a length-prefixed message channel. Raw bytes go through a pipe into
 * readFrameFrom, while the send functions write to a temporary file that is split back into
 * payloads. A frame is a four-byte little-endian length followed by that many bytes. The output
 * set with setMessageOutput is state outside the tests, so a Capture has to exist before the first
 * send and is read after the last.
 */
#include "ParentChannel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "foundation/StatusData.h"

using namespace Norvane;

namespace {

std::string le32(std::uint32_t n)
{
    return std::string{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char((n >> 24) & 0xFF)};
}

// Feeds bytes into a pipe from another thread, then closes the write end.
struct Pipe {
    int fds[2];
    std::thread writer;
    explicit Pipe(std::string bytes)
    {
        EXPECT_EQ(::pipe(fds), 0);
        // A pipe buffers only so much, so a large write made in the constructor could block before
        // the test reads. The lambda reaches fds through this, so the object must stay in place
        // until the join.
        writer = std::thread([this, bytes = std::move(bytes)] {
            std::size_t off = 0;
            while (off < bytes.size()) {
                const ssize_t w = ::write(fds[1], bytes.data() + off, bytes.size() - off);
                if (w <= 0) {
                    break;
                }
                off += std::size_t(w);
            }
            ::close(fds[1]);
        });
    }
    ~Pipe()
    {
        // Join before closing the read end: a write to a pipe without a reader raises SIGPIPE.
        writer.join();
        ::close(fds[0]);
    }
};

// Captures what the channel writes and splits it back into frame payloads.
struct Capture {
    std::FILE* file = std::tmpfile();
    Capture() { setMessageOutput(file); }
    ~Capture()
    {
        setMessageOutput(nullptr);
        std::fclose(file);
    }
    std::vector<std::string> frames()
    {
        // Going from writing to reading on the same stream needs a flush or a reposition in
        // between.
        std::fflush(file);
        std::rewind(file);
        std::string all;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
            all.append(buf, n);
        }
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos + 4 <= all.size()) {
            const auto* p = reinterpret_cast<const unsigned char*>(all.data() + pos);
            const std::uint32_t len = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
            out.push_back(all.substr(pos + 4, len));
            pos += 4 + len;
        }
        // substr clips a payload that is too short, but pos still advances by the full length, so
        // a truncated frame overshoots, and one to three stray bytes leave pos short.
        EXPECT_EQ(pos, all.size());
        return out;
    }
};

} // namespace

TEST(ParentChannel, ReadsWholeFramesIncludingEmptyOnes)
{
    Pipe p(le32(4) + "quit" + le32(0) + le32(5) + "quit\n");
    std::string buf;
    ASSERT_TRUE(readFrameFrom(p.fds[0], buf));
    EXPECT_EQ(buf, "quit");
    ASSERT_TRUE(readFrameFrom(p.fds[0], buf));
    EXPECT_EQ(buf, "");
    ASSERT_TRUE(readFrameFrom(p.fds[0], buf));
    EXPECT_EQ(buf, "quit\n");
    EXPECT_FALSE(readFrameFrom(p.fds[0], buf));
}

TEST(ParentChannel, RefusesBrokenFramesWithoutHandingOnBytes)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The truncated length needs the explicit size 2, since a plain literal would end at its zero
    // byte.
    const Case cases[] = {
        {"empty input", ""},
        {"truncated length", std::string("\x05\x00", 2)},
        {"truncated payload", le32(10) + "abc"},
        {"length beyond the cap", le32(0xFFFFFFFFu) + "abc"},
        {"length just above the cap", le32(kMaxFrameSize + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p(c.bytes);
        // Starts non-empty so that the check below proves a refused frame clears the buffer.
        std::string buf = "stale";
        EXPECT_FALSE(readFrameFrom(p.fds[0], buf));
        EXPECT_TRUE(buf.empty());
    }
}

TEST(ParentChannel, SendStatusMessages)
{
    StatusData::clear();
    Capture cap;
    EXPECT_EQ(sendStatus(0, "x"), 0);
    EXPECT_EQ(sendStatus(3, "bad"), 1);
    EXPECT_EQ(sendStatus(1, "plain failure"), 1);
    EXPECT_EQ(sendStatus(123456, "unknown code"), 1);
    EXPECT_EQ(sendCanceled(), 0);
    // The payload's own "type" loses to the message name: the last frame carries "progress".
    sendMessage("progress", nlohmann::json{{"complete", 0.5}, {"type", "old"}});
    const auto frames = cap.frames();
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0], R"({"message":"x","type":"success"})");
    // Code 3 brings a details text, codes 1 and 123456 do not. Keys come out sorted because
    // nlohmann::json orders objects by key.
    EXPECT_EQ(frames[1], std::string(R"({"code":3,"details":")") + getStatusMessage(3) + R"(","message":"bad","type":"error"})");
    EXPECT_EQ(frames[2], R"({"code":1,"message":"plain failure","type":"error"})");
    EXPECT_EQ(frames[3], R"({"code":123456,"message":"unknown code","type":"error"})");
    EXPECT_EQ(frames[4], R"({"message":"job canceled","type":"canceled"})");
    EXPECT_EQ(frames[5], R"({"complete":0.5,"type":"progress"})");
}

TEST(ParentChannel, Utf8GoesOutUnescapedAndInvalidBytesAreRepaired)
{
    Capture cap;
    sendStatus(1, "caf\xC3\xA9");
    sendStatus(1, "bad \xFF byte");
    const auto frames = cap.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "{\"code\":1,\"message\":\"caf\xC3\xA9\",\"type\":\"error\"}");
    // 0xFF cannot occur in UTF-8; U+FFFD, encoded as EF BF BD, takes its place.
    EXPECT_NE(frames[1].find("bad \xEF\xBF\xBD byte"), std::string::npos);
}
