#include "ServerMode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Error.h"
#include "GradientTestReader.h"
#include "HttpTestClient.h"
#include "OutputParams.h"
#include "ParentChannel.h"
#include "ScopedTestState.h"

namespace Norvane {
namespace {

using test::GradientReaderStats;
using test::httpGet;
using test::urlEncode;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string frame(const std::string& payload)
{
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string bytes{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char((n >> 24) & 0xFF)};
    return bytes + payload;
}

// Server mode on a thread of its own, with the parent's channel replaced by
// a pipe for the commands and a temporary file for the messages.
class ServerModeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        messages = std::tmpfile();
        ASSERT_NE(messages, nullptr);
        setMessageOutput(messages);
    }

    void TearDown() override
    {
        if (server.valid()) {
            finish();
        }
        setMessageOutput(nullptr);
        std::fclose(messages);
    }

    void run(const nlohmann::json& options)
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        input = fds[1];
        port = test::findFreeLoopbackPort();
        const int readEnd = fds[0];
        server = std::async(std::launch::async, [this, readEnd, options] {
            const int result = runServerWithInput(readEnd, std::to_string(port), "nope", options.dump());
            ::close(readEnd);
            return result;
        });
        ASSERT_TRUE(eventually([&] {
            return test::httpGet(port, "/nope").status == 400 ||
                   server.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
    }

    void send(const std::string& name) { write(frame(name)); }
    void send(const std::string& name, const std::string& payload) { write(frame(name) + frame(payload)); }

    void write(const std::string& bytes)
    {
        ASSERT_EQ(::write(input, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Ends the input and returns the server's exit code.
    int finish()
    {
        if (input >= 0) {
            ::close(input);
            input = -1;
        }
        return server.get();
    }

    std::vector<std::string> frames() const
    {
        std::fflush(messages);
        std::rewind(messages);
        std::vector<std::string> out;
        std::string text;
        while (readFrameFrom(::fileno(messages), text)) {
            out.push_back(text);
        }
        return out;
    }

    std::string gradient(const std::string& name, const test::GradientSpec& spec = {})
    {
        const std::string path = dir / (name + ".nvgrad");
        EXPECT_TRUE(test::writeGradientFile(path, spec));
        return path;
    }

    // Start-up points these at the data directory; they are put back.
    test::ScopedEnvironment gdalData{"GDAL_DATA"};
    test::ScopedEnvironment projLib{"PROJ_LIB"};
    test::ScopedGradientReader gradients;
    test::TempDirectory dir;
    std::FILE* messages = nullptr;
    int input = -1;
    std::uint16_t port = 0;
    std::future<int> server;
};

const std::string kStopped = R"({"message":"server stopped","type":"success"})";

TEST_F(ServerModeTest, QuitAnswersTheRequestInFlightThenSaysStopped)
{
    run({{"threads", 2}});
    test::GradientSpec slow;
    slow.delayMs = 800;
    const std::string image = urlEncode(gradient("slow", slow));
    const int liveBefore = GradientReaderStats::live.load();
    auto reply = std::async(std::launch::async, [&] { return httpGet(port, "/info?image=" + image); });
    ASSERT_TRUE(eventually([&] { return GradientReaderStats::live.load() > liveBefore; }));

    send("quit");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(reply.get().status, 200);
    EXPECT_EQ(frames(), std::vector<std::string>{kStopped});
}

// "quit" while long decodes of real files run for waiting clients, a
// JPEG 2000 one (whose decode asks the request between code-blocks) and a
// TIFF one: both complete and are answered whole before "server stopped".
// Both are heavy at this "maxmemory", and two threads let one heavy request
// work at once: the other waits set aside when "quit" comes, and still runs.
TEST_F(ServerModeTest, QuitAnswersLongDecodesOfEveryFormatThenSaysStopped)
{
    const std::string pgm = dir / "noise.pgm";
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n1024 1024\n255\n";
        std::uint32_t state = 12345;
        for (int i = 0; i < 1024 * 1024; ++i) {
            state = state * 1103515245u + 12345u;
            out.put(static_cast<char>(state >> 24));
        }
    }
    const std::string jp2 = dir / "noise.jp2";
    const std::string tiff = dir / "noise.tif";
    ASSERT_EQ(std::system(("opj_compress -i " + pgm + " -o " + jp2 + " -t 256,256 >/dev/null 2>&1").c_str()), 0);
    // Twice the size: a TIFF decodes faster than a JPEG 2000 file.
    ASSERT_EQ(std::system(("GDAL_PAM_ENABLED=NO gdal_translate -q -outsize 200% 200% -co COMPRESS=DEFLATE " + pgm +
                           " " + tiff +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string logFile = dir / "quit.log";
    run({{"threads", 2}, {"maxmemory", 128 << 20}, {"logfile", logFile}, {"loglevel", "info"}});
    std::vector<std::future<test::HttpReply>> replies;
    for (const auto& [image, size] : {std::pair{jp2, 1024}, std::pair{tiff, 2048}}) {
        const std::string scene = "0,0," + std::to_string(size) + "," + std::to_string(size) + ",1";
        replies.push_back(std::async(std::launch::async, [this, image = image, scene] {
            return httpGet(port, "/decode?image=" + urlEncode(image) + "&scene=" + scene + "&outputformat=png");
        }));
    }
    // Both requests have begun once both are logged.
    ASSERT_TRUE(eventually([&] {
        const std::string log = test::readWholeFile(logFile);
        return log.find("/decode => ") != log.rfind("/decode => ");
    }));
    for (auto& reply : replies) {
        ASSERT_NE(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered before quit";
    }
    send("quit");
    EXPECT_EQ(finish(), 0);
    for (auto& reply : replies) {
        const test::HttpReply answer = reply.get();
        EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 200);
        EXPECT_EQ(answer.body.substr(1, 3), "PNG");
    }
    EXPECT_EQ(frames(), std::vector<std::string>{kStopped});
}

TEST_F(ServerModeTest, EndOfInputStopsAsQuitDoes)
{
    OutputParams::setEncodingApplication(nullptr, nullptr, nullptr);
    run(nlohmann::json::object());
    // Pyrion output over HTTP names the worker, as a transcode job's does.
    const auto application = OutputParams::getEncodingApplication();
    ASSERT_TRUE(application.has_value());
    EXPECT_EQ(application->name, "imbrix-worker");
    EXPECT_EQ(application->version, "1.0.0.5158");

    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(frames(), std::vector<std::string>{kStopped});
    EXPECT_FALSE(httpGet(port, "/info").connected);
}

TEST_F(ServerModeTest, UpdateConfigChangesWhatLaterRequestsSee)
{
    run({{"threads", 2}});
    EXPECT_EQ(nlohmann::json::parse(httpGet(port, "/info").body)["error"]["code"], 4);

    // Later requests fall back on the new value; the port read at start stays.
    send("update-config", nlohmann::json({{"image", gradient("configured")}, {"port", 1}}).dump());
    EXPECT_TRUE(eventually([&] { return httpGet(port, "/info").status == 200; }));

    send("quit");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(frames(), std::vector<std::string>{kStopped});
}

TEST_F(ServerModeTest, CloseImageDropsTheImageFromTheCache)
{
    run(nlohmann::json::object());
    const std::string image = gradient("cached");
    const int liveBefore = GradientReaderStats::live.load();
    ASSERT_EQ(httpGet(port, "/info?image=" + urlEncode(image)).status, 200);
    EXPECT_EQ(GradientReaderStats::live.load(), liveBefore + 1); // kept open by the cache

    send("close-image", image);
    EXPECT_TRUE(eventually([&] { return GradientReaderStats::live.load() == liveBefore; }));
    EXPECT_EQ(finish(), 0);
}

TEST_F(ServerModeTest, DebugLogWritesALineWhenTheLevelAllows)
{
    for (const char* level : {"debug", "info"}) {
        SCOPED_TRACE(level);
        const std::string logFile = dir / (std::string(level) + ".log");
        run({{"logfile", logFile}, {"loglevel", level}});
        send("debug-log", "hello from the parent");
        send("quit");
        EXPECT_EQ(finish(), 0);

        const std::string log = test::readWholeFile(logFile);
        EXPECT_EQ(log.find("[debug] hello from the parent\n") != std::string::npos, std::string(level) == "debug")
            << log;
        EXPECT_NE(log.find("[infor] starting imbrix-worker\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[infor] stopped imbrix-worker\n"), std::string::npos) << log;
    }
    EXPECT_EQ(frames(), (std::vector<std::string>{kStopped, kStopped}));
}

TEST_F(ServerModeTest, CommandsThatFailEndTheServerWithTheirError)
{
    run(nlohmann::json::object());
    send("update-config", "[1]");
    try {
        (void)finish();
        FAIL() << "no error";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 312);
    }
    // The front end was stopped on the way out.
    EXPECT_FALSE(httpGet(port, "/info").connected);
    EXPECT_TRUE(frames().empty());
}

// JSON nested beyond the bound, on the command line or in a command's
// payload, is refused naming where it came from, before anything copies it.
TEST_F(ServerModeTest, JsonNestedTooDeepIsRefusedNamingItsSource)
{
    const std::string deep = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    try {
        (void)runServerWithInput(-1, std::to_string(test::findFreeLoopbackPort()), "nope", deep);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.getCode(), 1);
        EXPECT_STREQ(e.what(), "could not read the options JSON: nested deeper than 512 levels");
    }
    for (const char* command : {"update-config", "create-shortcut"}) {
        SCOPED_TRACE(command);
        run(nlohmann::json::object());
        send(command, deep);
        try {
            (void)finish();
            FAIL() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.getCode(), 1);
            EXPECT_EQ(std::string(e.what()),
                      std::string("could not read the payload of \"") + command + "\": nested deeper than 512 levels");
        }
    }
}

// A payload the command cannot take is refused naming the command and what
// it holds, cut short, whatever its size: a path (or option text) holding a
// NUL, which cut short there would name another file or value, a member
// name holding one, which would name another option, and a number past any
// range, quoted as sent. As every failed command, it ends the server;
// nothing of it is done (no link is written).
TEST_F(ServerModeTest, PayloadsThatNoCommandCanTakeAreRefusedNamingTheCommand)
{
    using namespace std::string_literals;
    const std::string image = gradient("cached");
    const std::string link = dir / "link.desktop";
    const std::string millionDigits(1000000, '9');
    struct Case {
        const char* command;
        std::string payload;
        std::string holds;
    };
    const Case cases[] = {
        {"close-image", image + "\0/other.nvgrad"s,
         "it holds a NUL character: " + nlohmann::json(image + "\0/other.nvgrad"s).dump()},
        {"update-config", R"({"colorprofile": "p.icc\u0000x", "threads": 2})",
         R"('colorprofile' holds a NUL character: "p.icc\u0000x")"},
        {"update-config", R"({"watermark": {"filepath": "m.png\u0000", "transparency": 1}})",
         R"('watermark.filepath' holds a NUL character: "m.png\u0000")"},
        {"create-shortcut", nlohmann::json({{"exepath", "/bin/true"}, {"lnkpath", link + "\0.x"s}}).dump(),
         "'lnkpath' holds a NUL character: " + nlohmann::json(link + "\0.x"s).dump()},
        {"update-config", R"({"ima\u0000ge": "x"})", R"(a member name holds a NUL character: "ima\u0000ge")"},
        {"update-config", R"({"watermark": {"filepath": "m.png", "trans\u0000parency": 1}})",
         R"(a member name in 'watermark' holds a NUL character: "trans\u0000parency")"},
        {"create-shortcut", nlohmann::json({{"exepath", "/bin/true"}, {"lnkpath", link}, {"\0"s, 1}}).dump(),
         R"(a member name holds a NUL character: "\u0000")"},
        {"update-config", R"({"size": 1e400})", "'size' holds a number out of range: 1e400"},
        {"update-config", R"({"threads": )" + millionDigits + "}",
         "'threads' holds a number out of range: 99999999999999999999...99999999999999999999999999999999999999999"},
        // Past the 64-bit range: read only at start, it would be kept
        // without effect.
        {"update-config", R"({"maxmemory": 18446744073709551616})",
         "'maxmemory' holds a number out of range: 18446744073709551616"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holds);
        run(nlohmann::json::object());
        ASSERT_EQ(httpGet(port, "/info?image=" + urlEncode(image)).status, 200);
        send(c.command, c.payload);
        try {
            (void)finish();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.getCode(), 3);
            EXPECT_EQ(std::string(e.what()),
                      "could not read the payload of \"" + std::string(c.command) + "\": " + c.holds);
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "link.lnk"));
    }
    EXPECT_TRUE(frames().empty());
    // The options of the command line alike.
    const Case options[] = {
        {"", R"({"logfile": "w.log\u0000x"})", R"('logfile' holds a NUL character: "w.log\u0000x")"},
        {"", R"({"log\u0000file": "w.log"})", R"(a member name holds a NUL character: "log\u0000file")"},
        {"", R"({"maxmemory": 18446744073709551616})", "'maxmemory' holds a number out of range: 18446744073709551616"},
    };
    for (const Case& c : options) {
        SCOPED_TRACE(c.holds);
        try {
            (void)runServerWithInput(-1, std::to_string(test::findFreeLoopbackPort()), "nope", c.payload);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.getCode(), 3);
            EXPECT_EQ(std::string(e.what()), "could not read the options JSON: " + c.holds);
        }
    }
}

} // namespace
} // namespace Norvane
