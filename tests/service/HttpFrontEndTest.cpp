#include "HttpFrontEnd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CapturingLogWriter.h"
#include "ConnectionRules.h"
#include "foundation/Error.h"
#include "GradientTestReader.h"
#include "HttpTestClient.h"
#include "foundation/NVFileSpec.h"
#include "foundation/URI.h"
#include "pipeline/ImageStageRef.h"
#include "RawDumpWriter.h"
#include "ScopedTestState.h"

namespace Norvane {
namespace {

using test::GradientReaderStats;
using test::GradientSpec;
using test::httpGet;
using test::httpRequest;
using test::HttpReply;
using test::urlEncode;

const std::string kUnsupported =
    R"({"error":{"code":3,"details":"bad function parameter [3]","message":"unsupported endpoint"}})";
const std::string kMissingImage =
    R"({"error":{"code":4,"details":"bad calling context [4]","message":"missing 'image' parameter"}})";

// Waits (bounded) until the condition holds; false when it never did.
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

// A loopback socket connected to the port, or -1.
int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from the socket until `bytes` have come, the server closes (then
// `closed` is set) or 20 s pass without a byte.
std::string readFrom(int fd, std::uint64_t bytes, bool* closed = nullptr)
{
    std::string got;
    char buffer[65536];
    while (got.size() < bytes) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed) {
                *closed = true;
            }
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Sends the request text as it is and reads until the server closes; the
// status code of the reply, or 0 without one.
int rawStatus(std::uint16_t port, const std::string& text, std::string* reply = nullptr)
{
    const int fd = connectTo(port);
    if (fd < 0) {
        return -1;
    }
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    const std::string raw = readFrom(fd, UINT64_MAX);
    ::close(fd);
    if (reply) {
        *reply = raw;
    }
    return raw.rfind("HTTP/1.", 0) == 0 ? std::atoi(raw.c_str() + 9) : 0;
}

class HttpFrontEndTest : public ::testing::Test {
protected:
    // Starts the front end on a port of the system's choosing.
    void start(nlohmann::json options = nlohmann::json::object())
    {
        if (!options.contains("port")) {
            options["port"] = 0;
        }
        frontEnd.getServerBag().update(options);
        ASSERT_TRUE(frontEnd.start());
        port = frontEnd.getPort();
        ASSERT_NE(port, 0);
    }

    std::string gradient(const std::string& name, const GradientSpec& spec = {})
    {
        const std::string path = dir / (name + ".nvgrad");
        EXPECT_TRUE(test::writeGradientFile(path, spec));
        return path;
    }

    // The "/decode" of the whole of a 2048 x 1536 gradient named `name` at
    // full size: a reply of kLongReply bytes (9 MiB) that the daemon sends
    // for a while, and that fills a socket's buffers long before its end.
    static constexpr std::uint64_t kLongReply = 2048 * 1536 * 3;
    std::string longScene(const std::string& name)
    {
        GradientSpec spec;
        spec.width = 2048;
        spec.height = 1536;
        return "/decode?image=" + urlEncode(gradient(name, spec)) + "&scene=0,0,2048,1536,1";
    }

    test::ScopedGradientReader gradients;
    test::TempDirectory dir;
    HttpFrontEnd frontEnd;
    std::uint16_t port = 0;
};

TEST_F(HttpFrontEndTest, OnlyGetOfTheThreeEndpointsIsServed)
{
    start();
    struct Case {
        const char* method;
        const char* target;
        int status; // 0: connection closed without a reply
    };
    const Case cases[] = {
        {"GET", "/nope", 400},        {"GET", "/decode/", 400},    {"GET", "/Info", 400},
        {"GET", "/", 400},            {"GET", "/nope?image=x", 400}, {"POST", "/decode", 0},
        {"PUT", "/info", 0},          {"HEAD", "/stats", 0},       {"DELETE", "/nope", 0},
        {"get", "/info", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const HttpReply reply = httpRequest(port, c.method, c.target);
        ASSERT_TRUE(reply.connected);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(reply.raw, "");
        } else {
            EXPECT_EQ(reply.header("content-type"), "application/json");
            EXPECT_EQ(reply.body, kUnsupported);
        }
    }
}

TEST_F(HttpFrontEndTest, EveryEndpointNeedsAnImage)
{
    start();
    for (const char* target : {"/info", "/stats", "/decode", "/info?img=a", "/decode?scene=0,0,1,1,1"}) {
        SCOPED_TRACE(target);
        const HttpReply reply = httpGet(port, target);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_EQ(reply.body, kMissingImage);
    }
}

TEST_F(HttpFrontEndTest, ServiceErrorsBecomeJsonReplies)
{
    start();
    const std::string good = urlEncode(gradient("good"));
    const std::string missing = urlEncode(dir / "missing.nvgrad");
    const std::string noSuffix = urlEncode(dir.writeFile("nosuffix", "x"));

    HttpReply reply = httpGet(port, "/info?image=" + missing);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["error"]["code"], 3035);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["error"]["message"],
              "could not get file stats of '" + (dir / "missing.nvgrad") + "': no such file or directory");

    reply = httpGet(port, "/stats?image=" + noSuffix);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"error":{"code":3,"details":"bad function parameter [3]","message":"unsupported image format"}})");

    // An option of a wrong form is the bag's conversion error.
    reply = httpGet(port, "/decode?image=" + good + "&scene=0,0,8,8,1&quality=abc");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":{"code":3,"details":"bad function parameter [3]",)"
                          R"("message":"could not parse quality : \"abc\""}})");

    // The JSON library's own failures are not the service's errors.
    frontEnd.getServerBag().update({{"filter", nlohmann::json::array({{{"unsharp-mask", "abc"}}})}});
    reply = httpGet(port, "/decode?image=" + good + "&scene=0,0,8,8,1");
    EXPECT_EQ(reply.status, 500);
    const nlohmann::json body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["error"]["code"], 1);
    EXPECT_FALSE(body["error"].contains("details"));
    EXPECT_EQ(body["error"]["message"].get<std::string>().rfind("[json.exception.type_error.302]", 0), 0u)
        << reply.body;
}

TEST_F(HttpFrontEndTest, QueryArgumentsReachTheRequest)
{
    start();
    const std::string good = urlEncode(gradient("good"));

    // A repeated key keeps its last value.
    HttpReply reply = httpGet(port, "/info?image=" + urlEncode(dir / "missing.nvgrad") + "&image=" + good);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_TRUE(nlohmann::json::accept(reply.body)) << reply.body;

    // A key without a value is an empty text, not a broken request.
    reply = httpGet(port, "/info?image");
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(nlohmann::json::parse(reply.body)["error"].contains("code"));

    // An encoded NUL would cut the text short and let another file, value
    // or endpoint be used than the one sent: the argument, or the path, is
    // refused whole, whatever is left of it before the NUL.
    struct Refused {
        std::string target;
        std::string message;
    };
    const Refused refused[] = {
        {"/info?image=" + good + "%00.png", "could not parse image : "},
        {"/info?image=" + good + "&x%00y=1", R"(could not parse x%00y : "1")"},
        {"/info%00?image=" + good, R"(could not parse path : "/info\u0000")"},
        {"/in%66o%00/x?image=" + good, R"(could not parse path : "/info\u0000/x")"},
        {"/nope%00", R"(could not parse path : "/nope\u0000")"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.target);
        reply = httpGet(port, r.target);
        EXPECT_EQ(reply.status, 400);
        const nlohmann::json error = nlohmann::json::parse(reply.body)["error"];
        EXPECT_EQ(error["code"], 3);
        EXPECT_THAT(error["message"].get<std::string>(), testing::StartsWith(r.message));
    }
}

TEST_F(HttpFrontEndTest, DecodeRepliesWithTheRenderedImage)
{
    test::ScopedRawDumpWriter writers;
    start();
    GradientSpec spec;
    const std::string image = urlEncode(gradient("decoded", spec));
    struct Case {
        const char* format;
        const char* mimeType;
    };
    for (const Case c : {Case{"png", "image/png"}, Case{"image/jpeg", "image/jpeg"}, Case{"TIFF", "image/tiff"}}) {
        SCOPED_TRACE(c.format);
        const HttpReply reply =
            httpGet(port, "/decode?image=" + image + "&scene=0,0,16,8,1&outputformat=" + urlEncode(c.format));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("content-type"), c.mimeType);
        // The dump writer's bytes: 16 x 8 RGB samples, row after row.
        ASSERT_EQ(reply.body.size(), 16u * 8u * 3u);
        for (const auto& [x, y] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {3, 2}, {15, 7}}) {
            for (std::uint16_t band = 0; band < 3; ++band) {
                EXPECT_EQ(static_cast<std::uint8_t>(reply.body[(y * 16 + x) * 3 + band]),
                          test::gradientValue(spec, x, y, band));
            }
        }
    }
}

TEST_F(HttpFrontEndTest, RequestsFallBackOnTheServerBag)
{
    start({{"image", gradient("fallback")}});
    EXPECT_EQ(httpGet(port, "/info").status, 200);
    frontEnd.getServerBag().update({{"image", dir / "missing.nvgrad"}});
    EXPECT_EQ(nlohmann::json::parse(httpGet(port, "/info").body)["error"]["code"], 3035);
}

TEST_F(HttpFrontEndTest, StopAnswersEveryRequestItTook)
{
    start({{"threads", 2}});
    GradientSpec slow;
    slow.delayMs = 800;
    const std::string first = urlEncode(gradient("slow1", slow));
    const std::string second = urlEncode(gradient("slow2", slow));
    const int liveBefore = GradientReaderStats::live.load();

    auto a = std::async(std::launch::async, [&] { return httpGet(port, "/info?image=" + first); });
    auto b = std::async(std::launch::async, [&] { return httpGet(port, "/info?image=" + second); });
    // Both requests are being processed once both readers exist.
    ASSERT_TRUE(eventually([&] { return GradientReaderStats::live.load() >= liveBefore + 2; }));
    frontEnd.stop();

    // Both were answered before the daemon went, which would have closed
    // their connections.
    EXPECT_EQ(a.get().status, 200);
    EXPECT_EQ(b.get().status, 200);

    // Nothing listens any more; stopping again is harmless.
    EXPECT_FALSE(httpGet(port, "/info").connected);
    frontEnd.stop();
    EXPECT_EQ(frontEnd.getPort(), 0);
}

TEST_F(HttpFrontEndTest, OneThreadServesRequestsInArrivalOrder)
{
    test::CapturingLogWriter log(NV_LOG_DEBUG);
    start({{"threads", 1}});
    GradientSpec slow;
    slow.delayMs = 300;
    const std::string first = gradient("first", slow);
    const std::string second = gradient("second", slow);
    const int liveBefore = GradientReaderStats::live.load();

    auto a = std::async(std::launch::async, [&] { return httpGet(port, "/info?image=" + urlEncode(first)); });
    ASSERT_TRUE(eventually([&] { return GradientReaderStats::live.load() > liveBefore; }));
    auto b = std::async(std::launch::async, [&] { return httpGet(port, "/info?image=" + urlEncode(second)); });
    EXPECT_EQ(a.get().status, 200);
    EXPECT_EQ(b.get().status, 200);

    // The second image was not touched before the first was done.
    const std::vector<std::string> lines = log.lines();
    const auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    const auto firstDone = at("opened 'file://" + first + "' ... done");
    const auto secondBegins = at("/info => " + nlohmann::json({{"image", second}}).dump());
    ASSERT_LT(firstDone, static_cast<long>(lines.size())) << testing::PrintToString(lines);
    ASSERT_LT(secondBegins, static_cast<long>(lines.size()));
    EXPECT_LT(firstDone, secondBegins);
}

bool neverLocal(const char*) { return false; }

// An "/info" whose description a cached copy already keeps is answered at
// once on the daemon's thread, even while every request thread is busy,
// when the file lies on a local file system; a file anywhere else (network,
// FUSE) waits for a request thread like every request, so that a stalled
// file system never stalls the daemon. A file rewritten since is described
// anew.
TEST_F(HttpFrontEndTest, KnownDescriptionsAreAnsweredWhileTheThreadsAreBusy)
{
    EXPECT_TRUE(isLocalFileSystem(dir.path().c_str()));
    EXPECT_TRUE(isLocalFileSystem("/dev/shm"));
    EXPECT_FALSE(isLocalFileSystem("/proc/self"));
    EXPECT_FALSE(isLocalFileSystem((dir / "missing").c_str()));

    start({{"threads", 1}});
    struct Case {
        const char* name;
        FileSystemProbe probe;
        bool atOnce;
    };
    for (const Case& c : {Case{"local", &isLocalFileSystem, true}, Case{"elsewhere", &neverLocal, false}}) {
        SCOPED_TRACE(c.name);
        // Asked when an image is opened.
        frontEnd.getImageCache().setFileSystemProbe(c.probe);
        GradientSpec spec;
        const std::string known = gradient(std::string("known-") + c.name, spec);
        const HttpReply first = httpGet(port, "/info?image=" + urlEncode(known));
        ASSERT_EQ(first.status, 200);

        GradientSpec slow;
        slow.delayMs = 2000;
        const std::string busy = gradient(std::string("busy-") + c.name, slow);
        const int liveBefore = GradientReaderStats::live.load();
        auto held = std::async(std::launch::async, [&] { return httpGet(port, "/info?image=" + urlEncode(busy)); });
        ASSERT_TRUE(eventually([&] { return GradientReaderStats::live.load() > liveBefore; }));
        const HttpReply again = httpGet(port, "/info?image=" + urlEncode(known));
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, first.body);
        // The busy request's own client may read its reply a moment after
        // the one that waited behind it: give it that moment, far less than
        // the busy request's delay.
        EXPECT_EQ(held.wait_for(c.atOnce ? std::chrono::milliseconds(0) : std::chrono::milliseconds(500)),
                  c.atOnce ? std::future_status::timeout : std::future_status::ready)
            << (c.atOnce ? "the known description waited for the busy thread"
                         : "the description was given on the daemon's thread");

        spec.width = 1000;
        gradient(std::string("known-") + c.name, spec);
        const HttpReply rewritten = httpGet(port, "/info?image=" + urlEncode(known));
        ASSERT_EQ(rewritten.status, 200);
        EXPECT_EQ(nlohmann::json::parse(rewritten.body)["image"]["width"], 1000);
        EXPECT_EQ(held.get().status, 200);
    }
}

// A decoder that fails part way says why: the JPEG 2000 codec's text about a
// code-stream cut inside its main header reaches "details" and the log,
// after the file's name.
TEST_F(HttpFrontEndTest, DecodeErrorsCarryTheDecodersReason)
{
    test::CapturingLogWriter log(NV_LOG_ERROR);
    start();
    const std::string pgm = dir / "grey.pgm";
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n64 48\n255\n" << std::string(64 * 48, '\x5A');
    }
    const std::string whole = dir / "whole.j2k";
    ASSERT_EQ(std::system(("opj_compress -i " + pgm + " -o " + whole + " -n 3 >/dev/null 2>&1").c_str()), 0);
    std::string bytes;
    {
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 60u);
    const std::string cut = dir.writeFile("cut.j2k", bytes.substr(0, 60));

    const HttpReply reply = httpGet(port, "/decode?image=" + urlEncode(cut) + "&scene=0,0,64,48,1");
    EXPECT_EQ(reply.status, 400);
    const nlohmann::json error = nlohmann::json::parse(reply.body)["error"];
    // A main header cut inside its QCD segment is refused when the file
    // opens, with the codec's reason.
    EXPECT_EQ(error["code"], 50952) << reply.body;
    const std::string details = error["details"].get<std::string>();
    const std::size_t named = details.find(cut + ": ");
    ASSERT_NE(named, std::string::npos) << details;
    EXPECT_NE(details.find("QCD", named), std::string::npos) << details;
    bool logged = false;
    for (const std::string& line : log.lines()) {
        logged = logged || line.find(details) != std::string::npos;
    }
    EXPECT_TRUE(logged) << testing::PrintToString(log.lines());
}

// One request thread serves one request after another: the details of a
// refusal name its own file, never an earlier request's.
TEST_F(HttpFrontEndTest, RefusalDetailsBelongToTheirOwnRequest)
{
    start({{"threads", 1}});
    const std::string raw = dir.writeFile("in.raw", std::string(24 * 16 * 4, '\x40'));
    const std::string four = dir / "four.j2k";
    ASSERT_EQ(std::system(("opj_compress -i " + raw + " -o " + four +
                           " -F 24,16,4,8,u@1x1:1x1:1x1:1x1 -n 2 >/dev/null 2>&1").c_str()),
              0);
    std::string bytes;
    {
        std::ifstream in(four, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The fourth component's precision in the size marker: 1 bit.
    ASSERT_GT(bytes.size(), 51u);
    ASSERT_EQ(bytes[51], '\x07');
    bytes[51] = '\x00';
    const std::string oneBit = dir.writeFile("onebit_alpha.j2k", bytes);
    const std::string sub = dir / "sub.j2k";
    ASSERT_EQ(std::system(("opj_compress -i " + raw + " -o " + sub + " -F 24,16,3,8,u@1x1:2x2:2x2 -n 2 >/dev/null 2>&1")
                              .c_str()),
              0);

    struct Case {
        std::string image;
        std::string note;
    };
    const Case cases[] = {
        {oneBit, oneBit + ": component 3 holds 1-bit unsigned samples"},
        {sub, sub + ": component 1 covers 12 x 8 samples at (0, 0) and component 0 24 x 16 samples at (0, 0)"},
        {oneBit, oneBit + ": component 3 holds 1-bit unsigned samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const HttpReply reply = httpGet(port, "/info?image=" + urlEncode(c.image));
        EXPECT_EQ(reply.status, 400);
        const nlohmann::json error = nlohmann::json::parse(reply.body)["error"];
        EXPECT_EQ(error["code"], 50926);
        EXPECT_THAT(error["details"].get<std::string>(), testing::HasSubstr(c.note));
    }
}

TEST_F(HttpFrontEndTest, StartLogsItsOptions)
{
    test::CapturingLogWriter log(NV_LOG_INFO);
    start({{"openimages", "7"}, {"maxmemory", 5000000}, {"threads", 3}, {"rgbcolorprofile", "/p/srgb.icc"}});
    for (const char* line : {"starting imbrix-worker", "port: 0", "max number of open images: 7",
                             "max memory to be used: 5000000", "number of worker threads: 3",
                             "color correct images: no", "rgb icc profile: /p/srgb.icc",
                             "cmyk icc profile: not setup"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
    EXPECT_EQ(frontEnd.getImageCache().getMaxOpenImages(), 7);
    EXPECT_EQ(frontEnd.getImageCache().getMaxMemory(), 5000000u);

    const std::string image = gradient("logged");
    EXPECT_EQ(httpGet(port, "/info?image=" + urlEncode(image)).status, 200);
    EXPECT_TRUE(log.contains("/info => " + nlohmann::json({{"image", image}}).dump()));
    frontEnd.stop();
    EXPECT_TRUE(log.contains("stopped imbrix-worker"));
}

TEST_F(HttpFrontEndTest, RefusesAPortInUseAndABadThreadCount)
{
    start();
    HttpFrontEnd second;
    second.getServerBag().insert("port", nlohmann::json(port));
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.getPort(), 0);

    // No thread would run a request; far more than any machine runs used to
    // crash the task scheduler when the server stopped.
    for (const int threads : {0, -1, 100000}) {
        SCOPED_TRACE(threads);
        HttpFrontEnd badThreads;
        badThreads.getServerBag().update({{"port", 0}, {"threads", threads}});
        try {
            (void)badThreads.start();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.getCode(), 3);
            EXPECT_EQ(std::string(e.what()), "could not parse threads : " + std::to_string(threads));
        }
    }
}

} // namespace
} // namespace Norvane

namespace Norvane {
namespace {

TEST_F(HttpFrontEndTest, AnswersOnlyRequestsNamingALoopbackHost)
{
    start();
    const std::string target = "/info?image=" + urlEncode(gradient("host"));
    struct Case {
        const char* host; // null: no Host header
        int status;
        const char* version = "HTTP/1.1";
        const char* secondHost = nullptr;
        const char* message = "the host is not a loopback name";
    };
    const Case cases[] = {
        {"127.0.0.1", 200},      {"127.0.0.1:8888", 200}, {"localhost", 200}, {"LocalHost:1", 200},
        {"[::1]", 200},          {"[::1]:80", 200},       {nullptr, 200, "HTTP/1.0"},     {"evil.example", 400},
        {"evil.example:8888", 400}, {"127.0.0.1.evil.example", 400}, {"localhost:x", 400},
        {"[::2]", 400},          {"", 400},
        // HTTP/1.1 asks for exactly one Host header.
        {nullptr, 400, "HTTP/1.1", nullptr, "the request has no Host header"},
        {"127.0.0.1", 400, "HTTP/1.1", "evil.example", "the request has more than one Host header"},
        {"localhost", 400, "HTTP/1.0", "localhost", "the request has more than one Host header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + (c.host ? c.host : "(none)") + " " +
                     (c.secondHost ? c.secondHost : ""));
        std::string text = "GET " + target + " " + c.version + "\r\n";
        for (const char* host : {c.host, c.secondHost}) {
            if (host) {
                text += std::string("Host: ") + host + "\r\n";
            }
        }
        text += "Connection: close\r\n\r\n";
        std::string reply;
        EXPECT_EQ(rawStatus(port, text, &reply), c.status);
        if (c.status == 400) {
            const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
            EXPECT_EQ(body, std::string(R"({"error":{"code":3,"details":"bad function parameter [3]",)") +
                                R"("message":")" + c.message + R"("}})");
        }
    }
}

TEST_F(HttpFrontEndTest, EveryRequestGetsAReply)
{
    start({{"connectionmemory", 64 * 1024}});
    const std::string good = urlEncode(gradient("args"));
    // An empty parameter name is the bag's error, answered.
    HttpReply reply = httpGet(port, "/info?image=" + good + "&=x");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(nlohmann::json::parse(reply.body)["error"]["code"], 3) << reply.body;

    // Short arguments of 7 bytes each ("&a12=12", cycling through 100
    // names): however many there are, each request is answered at once,
    // taken while its line fits the connection's memory (about 64 KB here)
    // and refused with 414 beyond. The client waits far less than the 30 s idle
    // limit.
    const auto manyArguments = [&](int count) {
        std::string query = "/info?image=" + good;
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(100 + i % 100).substr(1);
            query += "&a" + n + "=" + n;
        }
        return query;
    };
    struct Case {
        const char* name;
        std::string target;
        int status;
    };
    const Case cases[] = {
        {"700 arguments", manyArguments(700), 200},
        {"1,000 arguments", manyArguments(1000), 200},
        {"3,000 arguments", manyArguments(3000), 200},
        {"8,000 arguments", manyArguments(8000), 200},
        {"10,000 arguments", manyArguments(10000), 414},
        {"100,000 arguments", manyArguments(100000), 414},
        {"1 MB URL", "/info?image=" + good + "&x=" + std::string(1024 * 1024, 'a'), 414},
        {"4 MB URL", "/info?image=" + good + "&x=" + std::string(4 * 1024 * 1024, 'a'), 414},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.target.size()) + " bytes");
        reply = test::httpRequest(port, "GET", c.target, 10000);
        EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 200);
        if (c.status != 200) {
            EXPECT_FALSE(reply.body.empty());
            EXPECT_LT(reply.body.size(), 1024u);
        }
    }

    // Request headers beyond the connection's memory get 431 at once.
    for (const int headers : {100, 3000, 20000}) {
        SCOPED_TRACE(std::to_string(headers) + " headers");
        std::string text = "GET /info?image=" + good + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (int i = 0; i < headers; ++i) {
            text += "X-" + std::to_string(i) + ": y\r\n";
        }
        text += "Connection: close\r\n\r\n";
        EXPECT_EQ(rawStatus(port, text), headers == 100 ? 200 : 431);
    }
}

// Queries are split as browsers and the daemon write them: '&' between
// arguments, the first '=' between name and value, '+' and %HH escapes. A
// refused argument is named as it was sent.
TEST(HttpQueryArguments, AreSplitAndDecodedAsSent)
{
    struct Case {
        const char* query;
        nlohmann::json bag; // null: refused with the conversion error
        const char* refusal = nullptr;
    };
    const nlohmann::json none = nlohmann::json::object();
    const Case cases[] = {
        {"", none},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"a", {{"a", ""}}},
        {"a=&b", {{"a", ""}, {"b", ""}}},
        {"a=1&", {{"a", "1"}}},
        {"a=x=y", {{"a", "x=y"}}},
        {"a=b+c%20d%2B%26%3D", {{"a", "b c d+&="}}},
        {"na%6De=%C3%A9t%C3%A9", {{"name", "\xC3\xA9t\xC3\xA9"}}},
        {"image=/x?y.png", {{"image", "/x?y.png"}}},
        {"a=1&&b=2", nullptr},
        {"=x", nullptr},
        {"a=x%00y", nullptr, R"(could not parse a : "x\u0000y")"},
        {"x%00y=1", nullptr, R"(could not parse x%00y : "1")"},
        // Decoded, these keys would read as "size", which was never sent.
        {"size%00=256,256", nullptr, R"(could not parse size%00 : "256,256")"},
        {"si+ze%00x&image=a", nullptr, R"(could not parse si+ze%00x : "")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        ParameterBag bag;
        std::string query = c.query;
        bool refused = false;
        try {
            HttpFrontEnd::addQueryArguments(query, bag);
        } catch (const Error& e) {
            refused = true;
            EXPECT_EQ(e.getCode(), 3);
            if (c.refusal) {
                EXPECT_STREQ(e.what(), c.refusal);
            }
        }
        EXPECT_EQ(refused, c.bag.is_null());
        for (const auto& [key, value] : c.bag.items()) {
            EXPECT_EQ(bag.getValue(key), value) << key;
        }
    }
}

// The daemon's argument iterator stores query arguments only, as texts, the
// last of a repeated key winning, and always lets the iteration go on.
TEST(HttpQueryArguments, IteratorStoresQueryArgumentsAsTexts)
{
    struct Call {
        MHD_ValueKind kind;
        const char* key;
        const char* value;
    };
    const Call calls[] = {
        {MHD_GET_ARGUMENT_KIND, "image", "/a.tif"},
        {MHD_GET_ARGUMENT_KIND, "mag", "0.5"},
        {MHD_GET_ARGUMENT_KIND, "flag", nullptr},
        {MHD_HEADER_KIND, "host", "127.0.0.1"},
        {MHD_COOKIE_KIND, "image", "/other.tif"},
        {MHD_GET_ARGUMENT_KIND, "mag", "2"},
    };
    ParameterBag bag;
    for (const Call& call : calls) {
        EXPECT_EQ(HttpFrontEnd::addQueryArgument(&bag, call.kind, call.key, call.value), MHD_YES) << call.key;
    }
    EXPECT_EQ(bag.getValue("image"), "/a.tif");
    EXPECT_EQ(bag.getValue("mag"), "2");
    EXPECT_EQ(bag.getValue("flag"), "");
    EXPECT_TRUE(bag.getValue("host").is_null());
}

// A connection stays open for the client's next request, whatever the reply
// to the first: a new connection per request would cost more than most
// requests, and far more than a refusal.
TEST_F(HttpFrontEndTest, ConnectionsAreKeptAliveBetweenRequests)
{
    start();
    const std::string image = urlEncode(gradient("kept"));
    const std::string next = "GET /info?image=" + image + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string first;
        const char* status;
    };
    const Case cases[] = {
        {"answered", "GET /info?image=" + image + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "200 OK"},
        {"service error", "GET /stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "400 Bad Request"},
        {"argument refused", "GET /info?image=a%00b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "400 Bad Request"},
        {"path refused", "GET /info%00?image=" + image + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "400 Bad Request"},
        // Refused on the head alone.
        {"unsupported endpoint", "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "400 Bad Request"},
        {"foreign host", "GET /info HTTP/1.1\r\nHost: evil.example\r\n\r\n", "400 Bad Request"},
        {"no host", "GET /info HTTP/1.1\r\n\r\n", "400 Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string replies;
        rawStatus(port, c.first + next, &replies);
        const std::size_t second = replies.find("HTTP/1.1 ", 1);
        EXPECT_EQ(replies.rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << replies;
        if (second == std::string::npos) {
            ADD_FAILURE() << "the connection closed after the first reply:\n" << replies;
            continue;
        }
        EXPECT_EQ(replies.find("Connection: close"), replies.find("Connection: close", second)) << replies;
        EXPECT_EQ(replies.compare(second, 17, "HTTP/1.1 200 OK\r\n"), 0) << replies;
    }
}

TEST_F(HttpFrontEndTest, ScenesBeyondTheMemoryBoundAreRefusedAtOnce)
{
    start({{"maxmemory", 64 * 1024 * 1024}});
    const std::string good = urlEncode(gradient("bound"));
    // 16 MiB of RGB pixels is the bound; the reply of 2400 x 2400 (17.3 MB)
    // is not rendered, 2000 x 2000 (12 MB) is.
    for (const char* query : {"&scene=0,0,1000000,1000000,1", "&size=100000,100000&outputformat=png",
                              "&scene=0,0,2400,2400,1"}) {
        SCOPED_TRACE(query);
        const HttpReply reply = httpGet(port, "/decode?image=" + good + query);
        EXPECT_EQ(reply.status, 400);
        const nlohmann::json body = nlohmann::json::parse(reply.body);
        EXPECT_EQ(body["error"]["code"], 3);
        EXPECT_NE(body["error"]["message"].get<std::string>().find("more than the 16777216 this server renders"),
                  std::string::npos)
            << reply.body;
    }
    EXPECT_EQ(httpGet(port, "/decode?image=" + good + "&scene=0,0,2000,2000,1&outputformat=png").status, 200);
}

// A reply rendered in memory stays booked in the cache's account until the
// daemon has sent it: a client that reads nothing keeps the room of all its
// reply but what the connection's socket buffers took (the daemon no longer
// holds those bytes), and reading the reply gives it all back.
TEST_F(HttpFrontEndTest, AReplyStaysBookedUntilItIsSent)
{
    test::ScopedRawDumpWriter writers;
    start({{"maxmemory", 64 * 1024 * 1024}});
    GradientSpec spec;
    spec.width = 2048;
    spec.height = 1536;
    const std::string image = urlEncode(gradient("slow", spec));
    constexpr std::uint64_t kReply = 2048 * 1536 * 3;
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string text =
        "GET /decode?image=" + image + "&scene=0,0,2048,1536,1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ImageCache& cache = frontEnd.getImageCache();
    // What the daemon may have taken from the reply: its own block, and
    // what the sockets hold on both sides (the server's largest send buffer
    // and this side's receive buffer).
    std::uint64_t sendMax = 0;
    {
        std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
        std::uint64_t least = 0, initial = 0;
        wmem >> least >> initial >> sendMax;
    }
    int receive = 0;
    socklen_t length = sizeof receive;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &length), 0);
    const std::uint64_t socketBytes = 64 * 1024 + sendMax + static_cast<std::uint64_t>(receive);
    ASSERT_LT(socketBytes, kReply);
    EXPECT_TRUE(eventually([&] {
        const std::uint64_t held = cache.getWorkingMemory();
        return held > 0 && held <= kReply && held >= kReply - socketBytes;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t held = cache.getWorkingMemory();
    EXPECT_GE(held, kReply - socketBytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(cache.getWorkingMemory(), held);
    std::uint64_t got = 0;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (got >= kReply || ::poll(&p, 1, 20000) <= 0) {
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::uint64_t>(n);
    }
    EXPECT_GT(got, kReply);
    EXPECT_TRUE(eventually([&] { return cache.getWorkingMemory() == 0; }));
    ::close(fd);
}

// Sends the request on a new connection whose receive buffer is small, so
// that a large reply stays with the server until the client reads.
int sendOn(std::uint16_t port, const std::string& target, bool smallBuffer = false,
           const std::string& version = "HTTP/1.1")
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (smallBuffer) {
        const int size = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string text = "GET " + target + " " + version + "\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Requests waiting for room are set aside without a thread: one request
// thread still answers "/info" and a small tile meanwhile, a client that
// leaves takes its request out of the line, and the requests set aside are
// answered once room comes back; stopping answers those still waiting.
TEST_F(HttpFrontEndTest, RequestsWaitingForRoomHoldNoThread)
{
    test::CapturingLogWriter log(NV_LOG_DEBUG);
    test::ScopedRawDumpWriter writers;
    constexpr std::uint64_t kMiB = 1 << 20;
    start({{"maxmemory", 64 * kMiB}, {"threads", 1}});
    GradientSpec spec;
    spec.width = 2048;
    spec.height = 1536;
    const std::string image = urlEncode(gradient("waits", spec));
    const std::string scene = "/decode?image=" + image + "&scene=0,0,2048,1536,1";
    constexpr std::uint64_t kReply = 2048 * 1536 * 3;
    ImageCache& cache = frontEnd.getImageCache();
    ImageCache::WorkingMemory held = cache.reserveWorkingMemory(60 * kMiB, nullptr);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(sendOn(port, scene));
        ASSERT_GE(clients.back(), 0);
    }
    EXPECT_TRUE(eventually([&] { return frontEnd.getNumSetAside() == 3; }));
    EXPECT_EQ(cache.getNumWaiting(), 3);
    EXPECT_EQ(httpGet(port, "/info?image=" + urlEncode(gradient("other"))).status, 200);
    EXPECT_EQ(httpGet(port, "/decode?image=" + image + "&scene=0,0,64,64,1").status, 200);

    // A request whose client goes leaves the line and learns it before it
    // opens its image again (the cache no longer keeps a copy of it).
    const std::string path = dir / "waits.nvgrad";
    cache.removeImage(URI(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)));
    const int openedBefore = GradientReaderStats::opened.load();
    ::close(clients.back());
    clients.pop_back();
    EXPECT_TRUE(eventually([&] { return frontEnd.getNumSetAside() == 2 && cache.getNumWaiting() == 2; }));
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> lines = log.lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("stopped while waiting for memory") != std::string::npos;
        });
    })) << testing::PrintToString(log.lines());
    EXPECT_EQ(GradientReaderStats::opened.load(), openedBefore);
    held.release();
    for (const int fd : clients) {
        const std::string reply = readFrom(fd, kReply + 100);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u);
        EXPECT_GT(reply.size(), kReply);
        ::close(fd);
    }

    // Stopping answers a request set aside in full, even where the room it
    // waits for never comes back (held here as replies nobody reads would).
    held = cache.reserveWorkingMemory(60 * kMiB, nullptr);
    const int last = sendOn(port, scene);
    ASSERT_GE(last, 0);
    EXPECT_TRUE(eventually([&] { return frontEnd.getNumSetAside() == 1; }));
    auto stopped = std::async(std::launch::async, [&] { frontEnd.stop(); });
    const std::string reply = readFrom(last, kReply + 100);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 300);
    EXPECT_GT(reply.size(), kReply);
    ::close(last);
    stopped.get();
    held.release();
}

// Stopping sends a reply whole to a client that takes it, however long past
// the grace that lasts; one whose client takes nothing goes at its send bound.
TEST_F(HttpFrontEndTest, StopSendsWholeTheRepliesThatMove)
{
    test::ScopedRawDumpWriter writers;
    constexpr std::uint64_t kMiB = 1 << 20;
    start({{"maxmemory", 256 * kMiB}});
    // A reply far larger than the sockets' buffers, so that the daemon
    // still sends it long after the work has ended.
    GradientSpec spec;
    spec.width = 4096;
    spec.height = 4096;
    constexpr std::uint64_t kReply = 4096 * 4096 * 3;
    const int never = sendOn(port, longScene("never"), true);
    const int slow = sendOn(port, "/decode?image=" + urlEncode(gradient("slow", spec)) + "&scene=0,0,4096,4096,1");
    ASSERT_GE(never, 0);
    ASSERT_GE(slow, 0);
    // 256 KiB every 100 ms: the whole reply takes about 20 s.
    std::atomic<bool> begun{false};
    auto reading = std::async(std::launch::async, [slow, &begun] {
        std::string got;
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            // The first byte waits for the whole render, which a sanitized
            // build on a busy machine takes long over; later pieces come at
            // the daemon's pace.
            pollfd p{slow, POLLIN, 0};
            const int wait = begun ? 20000 : 120000;
            const ssize_t n = ::poll(&p, 1, wait) == 1 ? ::recv(slow, buffer.data(), buffer.size(), 0) : -1;
            if (n <= 0) {
                return got;
            }
            got.append(buffer.data(), static_cast<std::size_t>(n));
            begun = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Both requests taken and the long reply on its way.
    EXPECT_TRUE(eventually([&] { return begun.load(); }, std::chrono::seconds(120)));
    frontEnd.stop();
    const std::string got = reading.get();
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, kReply);
    bool closed = false;
    EXPECT_LT(readFrom(never, UINT64_MAX, &closed).size(), kLongReply);
    EXPECT_TRUE(closed);
    ::close(never);
    ::close(slow);
}

// A "/decode" whose room falls short mid-way (the whole read of a JPEG 2000
// stream without levels makes a thumbnail heavy while the one heavy place of
// one thread is taken) gives back all it holds, waits set aside and runs
// again with its whole need: its client gets the image, not an error.
TEST_F(HttpFrontEndTest, ADecodeShortOfRoomMidWayRunsAgain)
{
    const std::string pgm = dir / "flat.pgm";
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n512 512\n255\n";
        for (int i = 0; i < 512 * 512; ++i) {
            out.put(static_cast<char>(i % 251));
        }
    }
    const std::string stream = dir / "flat.j2k";
    ASSERT_EQ(std::system(("opj_compress -i " + pgm + " -o " + stream + " -n 1 >/dev/null 2>&1").c_str()), 0);
    constexpr std::uint64_t kMiB = 1 << 20;
    start({{"maxmemory", 64 * kMiB}, {"threads", 1}});
    ImageCache& cache = frontEnd.getImageCache();
    ImageCache::WorkingMemory heavy;
    ASSERT_TRUE(cache.reserveOrWait(8 * kMiB, std::make_shared<ImageCache::RoomWait>([] {}), heavy));
    auto reply = std::async(std::launch::async, [&] {
        return httpGet(port, "/decode?image=" + urlEncode(stream) + "&size=64&outputformat=png");
    });
    EXPECT_TRUE(eventually([&] { return frontEnd.getNumSetAside() == 1; }));
    heavy.release();
    const HttpReply answer = reply.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body.substr(1, 3), "PNG");
    EXPECT_TRUE(eventually([&] { return cache.getWorkingMemory() == 0; }));
}

// "/stats" that finds no room for its thumbnail waits set aside, not on its
// thread: the one request thread answers "/info" meanwhile, and the
// statistics come once the room is there.
TEST_F(HttpFrontEndTest, StatsWaitingForRoomHoldNoThread)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    start({{"maxmemory", 64 * kMiB}, {"threads", 1}});
    ImageCache& cache = frontEnd.getImageCache();
    // Gone before the reply is awaited, however the test ends.
    std::future<HttpReply> stats;
    ImageCache::WorkingMemory held = cache.reserveWorkingMemory(64 * kMiB - 128 * 1024, nullptr);
    stats = std::async(std::launch::async,
                       [&] { return httpGet(port, "/stats?image=" + urlEncode(gradient("stats"))); });
    ASSERT_TRUE(eventually([&] { return frontEnd.getNumSetAside() == 1; }));
    EXPECT_EQ(httpGet(port, "/info?image=" + urlEncode(gradient("other"))).status, 200);
    held.release();
    const HttpReply reply = stats.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, ::testing::HasSubstr("\"intensity\""));
    EXPECT_TRUE(eventually([&] { return cache.getWorkingMemory() == 0; }));
}

// A large reply its client does not take gives its room to a request that
// waits for some, its bytes moved to a file: the waiting request is
// answered while the first client reads nothing, and the first client
// later gets every byte of its reply.
TEST_F(HttpFrontEndTest, AReplyNotTakenGivesItsRoomToAWaitingRequest)
{
    test::ScopedRawDumpWriter writers;
    constexpr std::uint64_t kMiB = 1 << 20;
    start({{"maxmemory", 64 * kMiB}});
    const std::string scene = longScene("moved");
    ImageCache& cache = frontEnd.getImageCache();
    const int slow = sendOn(port, scene, true);
    ASSERT_GE(slow, 0);
    // Rendered: only its reply holds room, less what the sockets took.
    ASSERT_TRUE(eventually([&] {
        const std::uint64_t reply = cache.getWorkingMemory();
        return reply > 0 && reply <= kLongReply;
    }));
    ImageCache::WorkingMemory held = cache.reserveWorkingMemory(52 * kMiB, nullptr);
    const int waiting = sendOn(port, scene);
    ASSERT_GE(waiting, 0);
    // The second finds no room beside the slow client's reply.
    ASSERT_TRUE(eventually([&] { return cache.getNumWaiting() > 0; }));
    const std::string answered = readFrom(waiting, kLongReply + 100);
    EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), 0u);
    ASSERT_GT(answered.size(), kLongReply);
    // The slow client's reply has left the account (it lies in a file) but
    // for the daemon's block it is read into; the waiting one's leaves as the
    // daemon takes it, the rest with its last byte and its block once the
    // daemon lets the response go.
    EXPECT_TRUE(eventually([&] { return cache.getWorkingMemory() == 52 * kMiB + KeptReply::kDaemonBlock; }))
        << cache.getWorkingMemory();
    const std::string late = readFrom(slow, answered.size());
    ASSERT_EQ(late.size(), answered.size());
    EXPECT_TRUE(late.compare(late.size() - kLongReply, kLongReply, answered, answered.size() - kLongReply, kLongReply) == 0);
    ::close(slow);
    ::close(waiting);
}

// A reply read until the server closes the connection (or 20 s pass
// without a byte): the interim replies before it, its status and head, its
// body, and whether the server closed.
struct WholeReply {
    int interims = 0;
    int status = 0;
    std::string head;
    std::string body;
    bool closed = false;
};

WholeReply readWholeReply(int fd)
{
    WholeReply reply;
    const std::string raw = readFrom(fd, UINT64_MAX, &reply.closed);
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = raw.find("\r\n\r\n", at);
        if (raw.compare(at, 5, "HTTP/") != 0 || end == std::string::npos || at + 12 > raw.size()) {
            return reply;
        }
        reply.status = std::atoi(raw.c_str() + at + 9);
        reply.head = raw.substr(at, end - at);
        at = end + 4;
        if (reply.status >= 200) {
            reply.body = raw.substr(at);
            return reply;
        }
        ++reply.interims;
    }
}

// A client that shuts its sending side once its request is sent and waits
// is still there: it gets its whole reply, whether the request is answered
// at once, after work that watches its client or after a wait for room (an
// HTTP/1.1 client that waits a while is sent an interim 100 first). A
// client that closes the whole connection while its request waits for room
// still takes its request out of the line.
TEST_F(HttpFrontEndTest, AClientThatShutsItsSendingSideIsAnswered)
{
    test::ScopedRawDumpWriter writers;
    constexpr std::uint64_t kMiB = 1 << 20;
    start({{"maxmemory", 64 * kMiB}});
    // Another client, quiet, as there usually are: requests resumed after
    // their work are not the daemon's only connections.
    const int quiet = connectTo(port);
    ASSERT_EQ(::send(quiet, "GET /info?ima", 13, MSG_NOSIGNAL), 13);
    // The shut travels with the request's last bytes (held back by the cork
    // until the shut sends both): the server finds the end of the stream
    // behind every request, whenever it reads and whichever thread answers.
    // Sent apart, the shut could come after the reply was queued: the reply
    // then cannot say that the connection closes, and the server closes it
    // once it has sent it and read the end.
    const auto shutAfter = [this](const std::string& version, const std::string& target) {
        const int fd = connectTo(port);
        const int cork = 1;
        EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
        const std::string text = "GET " + target + " " + version + "\r\nHost: 127.0.0.1\r\n\r\n";
        EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        ::shutdown(fd, SHUT_WR);
        return fd;
    };
    const auto expectWhole = [](const WholeReply& reply, std::uint64_t bodyBytes = 0) {
        EXPECT_EQ(reply.status, 200) << reply.head << reply.body;
        // No further request can come: the connection is not kept, and the
        // reply says so (the server does not wait to see nothing come).
        EXPECT_TRUE(reply.closed);
        EXPECT_THAT(reply.head, ::testing::HasSubstr("\r\nConnection: close"));
        EXPECT_THAT(reply.head, ::testing::HasSubstr("Content-Length: " + std::to_string(reply.body.size())));
        if (bodyBytes != 0) {
            EXPECT_EQ(reply.body.size(), bodyBytes);
        }
    };
    GradientSpec slowSpec;
    slowSpec.delayMs = 300;
    const std::string quick = "/info?image=" + urlEncode(gradient("quick"));
    const std::string slow = urlEncode(gradient("slow", slowSpec));
    for (const std::string version : {"HTTP/1.0", "HTTP/1.1"}) {
        // The second "/info" is answered on the daemon's thread.
        for (const std::string& target : {quick, quick, "/decode?image=" + slow + "&scene=0,0,64,48,1",
                                          "/stats?image=" + slow}) {
            SCOPED_TRACE(version + " " + target);
            const int fd = shutAfter(version, target);
            expectWhole(readWholeReply(fd));
            ::close(fd);
        }
    }

    const std::string scene = longScene("waits");
    ImageCache& cache = frontEnd.getImageCache();
    ImageCache::WorkingMemory held = cache.reserveWorkingMemory(60 * kMiB, nullptr);
    std::vector<int> waiting;
    for (const char* version : {"HTTP/1.1", "HTTP/1.0", "HTTP/1.1"}) {
        waiting.push_back(sendOn(port, scene, false, version));
        ASSERT_GE(waiting.back(), 0);
    }
    ASSERT_TRUE(eventually([&] { return frontEnd.getNumSetAside() == 3; }));
    ::shutdown(waiting[0], SHUT_WR);
    ::shutdown(waiting[1], SHUT_WR);
    ::close(waiting[2]);
    waiting.pop_back();
    EXPECT_TRUE(eventually([&] { return frontEnd.getNumSetAside() == 2 && cache.getNumWaiting() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(frontEnd.getNumSetAside(), 2u);
    held.release();
    for (const int fd : waiting) {
        const WholeReply reply = readWholeReply(fd);
        expectWhole(reply, kLongReply);
        EXPECT_EQ(reply.interims, fd == waiting[0] ? 1 : 0);
        ::close(fd);
    }
    ::close(quiet);
}

TEST_F(HttpFrontEndTest, AbandonedDecodesStopAndStopDoesNotWaitForThem)
{
    start({{"maxmemory", 4LL * 1024 * 1024 * 1024}});
    // A reduction of a huge image read row block by row block: many
    // seconds of work for a small reply.
    GradientSpec huge;
    huge.width = 60000;
    huge.height = 60000;
    const std::string image = urlEncode(gradient("huge", huge));
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string text = "GET /decode?image=" + image +
                             "&scene=0,0,3000,3000,0.05&resample=BICUBIC HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto begin = std::chrono::steady_clock::now();
    frontEnd.stop();
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(waited, std::chrono::seconds(15));
}

// "/stats" of a huge image decodes its thumbnail for a long time: a client
// that goes away stops it. Stopping the server lets one whose client waits
// finish and answers it.
TEST_F(HttpFrontEndTest, StatsStopWhenTheirClientLeavesAndCompleteWhenTheServerStops)
{
    test::CapturingLogWriter log(NV_LOG_INFO);
    // One request thread: a request behind the abandoned one waits for it.
    start({{"threads", 1}});
    GradientSpec huge;
    huge.width = 60000;
    huge.height = 60000;
    const std::string text = "GET /stats?image=" + urlEncode(gradient("huge-stats", huge)) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string small = "/info?image=" + urlEncode(gradient("small"));
    const int gone = connectTo(port);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(::send(gone, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(gone);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(httpGet(port, small).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));

    // Waiting: stop lets it finish and the client gets the statistics. An
    // image of its own, smaller: the first may have finished before its
    // client was found gone, leaving its levels with the cached reader.
    GradientSpec large;
    large.width = 8000;
    large.height = 8000;
    const std::string other = "GET /stats?image=" + urlEncode(gradient("large-stats", large)) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int waiting = connectTo(port);
    ASSERT_GE(waiting, 0);
    ASSERT_EQ(::send(waiting, other.data(), other.size(), MSG_NOSIGNAL), static_cast<ssize_t>(other.size()));
    // Taken once it is logged.
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> lines = log.lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("/stats => ", 0) == 0 && line.find("large-stats") != std::string::npos;
        });
    }));
    frontEnd.stop();
    std::string reply;
    char chunk[4096];
    for (ssize_t n; (n = ::recv(waiting, chunk, sizeof chunk, 0)) > 0;) {
        reply.append(chunk, std::size_t(n));
    }
    ::close(waiting);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"intensity\""), std::string::npos) << reply;
}

TEST_F(HttpFrontEndTest, IdleConnectionsDoNotLockNewClientsOut)
{
    start();
    std::vector<int> idle;
    for (int i = 0; i < 1100; ++i) {
        const int fd = connectTo(port);
        if (fd < 0) {
            break;
        }
        idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 1100u);
    // Half of them have begun a request and stopped half way.
    for (std::size_t i = 0; i < idle.size(); i += 2) {
        ::send(idle[i], "GET /info?ima", 13, MSG_NOSIGNAL);
    }
    const HttpReply reply = httpGet(port, "/info?image=" + urlEncode(gradient("late")));
    EXPECT_EQ(reply.status, 200);
    for (const int fd : idle) {
        ::close(fd);
    }
}


// One reply read from a kept-alive connection, no byte further: its head
// and a body of its Content-Length; empty when the connection ends first (or
// 20 s pass without a byte).
std::string readOneReply(int fd)
{
    std::string got;
    std::size_t whole = std::string::npos;
    while (got.size() != whole) {
        char buffer[65536];
        const std::size_t want = whole == std::string::npos ? 1 : std::min(sizeof buffer, whole - got.size());
        pollfd p{fd, POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, 20000) == 1 ? ::recv(fd, buffer, want, 0) : -1;
        if (n <= 0) {
            return {};
        }
        got.append(buffer, static_cast<std::size_t>(n));
        if (whole == std::string::npos && got.size() >= 4 && got.compare(got.size() - 4, 4, "\r\n\r\n") == 0) {
            const std::size_t length = got.find("\r\nContent-Length: ");
            whole = got.size() + (length == std::string::npos ? 0 : std::strtoull(got.c_str() + length + 18, nullptr, 10));
        }
    }
    return got;
}

// The server has closed the connection (it ends within 5 s), or it is open
// with nothing to read.
bool endedByServer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}
bool openAndQuiet(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// The daemon takes one connection per 16 KiB of "maxmemory" (at least 64).
// At that limit a new client is still taken, but only by closing a
// connection that has been idle past its grace without beginning a request,
// the longest idle first: connections whose request is in work or whose head
// is arriving are never closed for room, however old.
TEST_F(HttpFrontEndTest, AtTheConnectionLimitOnlyConnectionsIdlePastAGraceMakeRoom)
{
    test::ScopedRawDumpWriter writers;
    constexpr std::uint64_t kMiB = 1 << 20;
    start({{"maxmemory", kMiB}});
    constexpr std::size_t kLimit = 64;
    GradientSpec spec;
    spec.width = 256;
    spec.height = 256;
    const std::string scene = "/decode?image=" + urlEncode(gradient("busy", spec)) + "&scene=0,0,256,256,1";
    const std::string info = "/info?image=" + urlEncode(gradient("limit"));
    // The oldest connections are busy: their requests wait for room that a
    // booking of the test holds.
    ImageCache& cache = frontEnd.getImageCache();
    ImageCache::WorkingMemory held = cache.reserveWorkingMemory(kMiB, nullptr);
    std::vector<int> busy{sendOn(port, scene), sendOn(port, scene)};
    ASSERT_TRUE(eventually([&] { return frontEnd.getNumSetAside() == 2; }));
    // Then two whose heads are arriving, then silent ones up to the limit.
    const auto beginHead = [this] {
        const int fd = connectTo(port);
        EXPECT_EQ(::send(fd, "GET /info?ima", 13, MSG_NOSIGNAL), 13);
        return fd;
    };
    std::vector<int> heads{beginHead(), beginHead()};
    std::vector<int> silent;
    while (busy.size() + heads.size() + silent.size() < kLimit) {
        silent.push_back(connectTo(port));
        ASSERT_GE(silent.back(), 0);
    }
    ASSERT_TRUE(eventually([&] { return frontEnd.getNumConnections() == kLimit; }));
    // Past the grace, a new client is answered: the oldest silent one makes
    // room, nothing else is closed.
    std::this_thread::sleep_for(ConnectionRules::kIdleGrace + std::chrono::milliseconds(200));
    const int newest = sendOn(port, info);
    ASSERT_GE(newest, 0);
    EXPECT_EQ(readOneReply(newest).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_TRUE(endedByServer(silent[0]));
    silent.push_back(newest);
    for (std::size_t i = 1; i < silent.size(); ++i) {
        EXPECT_TRUE(openAndQuiet(silent[i])) << i;
    }
    for (const int fd : heads) {
        EXPECT_TRUE(openAndQuiet(fd));
    }
    held.release();
    for (const int fd : busy) {
        EXPECT_EQ(readOneReply(fd).rfind("HTTP/1.1 200", 0), 0u);
    }
    // Clients that all leave at once are let go at once, not at the idle
    // timeout.
    for (const std::vector<int>* group : {&busy, &heads, &silent}) {
        for (const int fd : *group) {
            ::close(fd);
        }
    }
    EXPECT_TRUE(eventually([&] { return frontEnd.getNumConnections() == 0; })) << frontEnd.getNumConnections();
}

// The daemon's events come in batches of 128: exactly one or two full
// batches of kept-alive connections, each with a request waiting, are all
// answered, round after round (they once waited for another event).
TEST_F(HttpFrontEndTest, FullBatchesOfReadyConnectionsAreAnswered)
{
    start();
    const std::string request =
        "GET /info?image=" + urlEncode(gradient("batch")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(httpGet(port, "/info?image=" + urlEncode(gradient("batch"))).status, 200);
    for (const std::size_t count : {128u, 256u}) {
        SCOPED_TRACE(count);
        std::vector<int> clients;
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(connectTo(port));
            ASSERT_GE(clients.back(), 0);
        }
        ASSERT_TRUE(eventually([&] { return frontEnd.getNumConnections() == count; }));
        for (int round = 0; round < 3; ++round) {
            for (const int fd : clients) {
                ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(request.size()));
            }
            std::size_t answered = 0;
            for (const int fd : clients) {
                answered += readOneReply(fd).rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
            }
            EXPECT_EQ(answered, count) << "round " << round;
        }
        for (const int fd : clients) {
            ::close(fd);
        }
        ASSERT_TRUE(eventually([&] { return frontEnd.getNumConnections() == 0; }));
    }
}

// What connections hold is booked in the cache's account: about a KiB for
// one that has sent nothing, its whole pool once it has served a request
// (the daemon clears all of it before each one), nothing once closed. Past
// their share of "maxmemory" (an eighth), connections idle past their grace
// are closed, the longest idle first, until they are back within it.
TEST_F(HttpFrontEndTest, ConnectionsAreBookedAtWhatTheyHold)
{
    constexpr std::uint64_t kMiB = 1 << 20;
    start({{"maxmemory", kMiB}});
    ImageCache& cache = frontEnd.getImageCache();
    const std::string request =
        "GET /info?image=" + urlEncode(gradient("booked")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto serve = [&](int fd) {
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        EXPECT_EQ(readOneReply(fd).rfind("HTTP/1.1 200", 0), 0u);
    };
    std::vector<int> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(connectTo(port));
    }
    ASSERT_TRUE(eventually([&] { return frontEnd.getNumConnections() == 3; }));
    EXPECT_EQ(cache.getOutsideMemory(), 3 * ConnectionRules::kSilentMemory);
    serve(open[0]);
    EXPECT_EQ(cache.getOutsideMemory(), 2 * ConnectionRules::kSilentMemory + ConnectionRules::kDefaultConnectionMemory);
    // Nine served: 144 KiB, past the share of 128 KiB by one.
    for (int i = 1; i < 3; ++i) {
        serve(open[i]);
    }
    for (int i = 3; i < 9; ++i) {
        open.push_back(connectTo(port));
        serve(open.back());
    }
    EXPECT_TRUE(endedByServer(open[0]));
    for (std::size_t i = 1; i < open.size(); ++i) {
        EXPECT_TRUE(openAndQuiet(open[i])) << i;
    }
    EXPECT_TRUE(eventually([&] { return cache.getOutsideMemory() == 8 * ConnectionRules::kDefaultConnectionMemory; }))
        << cache.getOutsideMemory();
    for (const int fd : open) {
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return cache.getOutsideMemory() == 0; })) << cache.getOutsideMemory();
}

// No endpoint takes a body: a request that announces one is refused at its
// head with 413, before any of the body is read, and its connection closed;
// "Content-Length: 0" announces none.
TEST_F(HttpFrontEndTest, ARequestWithABodyIsRefusedAtItsHead)
{
    start();
    const std::string target = "/info?image=" + urlEncode(gradient("body"));
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string next = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* name;
        std::string text;
        int status;
    };
    const Case cases[] = {
        {"a body of 5 bytes", head + "Content-Length: 5\r\n\r\nhello" + next, 413},
        {"a body that never comes", head + "Content-Length: 1000000000\r\n\r\nx", 413},
        {"a chunked body", head + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n", 413},
        {"an empty chunked body", head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, 413},
        {"no body", head + "Content-Length: 0\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.text.data(), c.text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.text.size()));
        const std::string reply = readOneReply(fd);
        EXPECT_EQ(std::atoi(reply.c_str() + 9), c.status) << reply;
        if (c.status == 413) {
            EXPECT_THAT(reply, testing::HasSubstr("\r\nConnection: close\r\n"));
            EXPECT_THAT(reply, testing::HasSubstr(
                                   R"({"error":{"code":3,"details":"bad function parameter [3]","message":"the request )"
                                   R"(carries a body; no endpoint takes one"}})"));
            EXPECT_TRUE(endedByServer(fd));
        } else {
            EXPECT_TRUE(openAndQuiet(fd));
        }
        ::close(fd);
    }
}

// A reply whose client takes nothing of it for the send bound is dropped:
// its connection is closed and its room given back; a client that begins to
// read within the bound of sending its request, though its reply has waited
// for it nearly as long, takes it whole. A kept-alive connection whose last
// request came after blank lines is idle, not a head arriving: it stays open
// past the head bound.
TEST_F(HttpFrontEndTest, AReplyThatMakesNoProgressIsDropped)
{
    test::ScopedRawDumpWriter writers;
    constexpr std::uint64_t kMiB = 1 << 20;
    start({{"maxmemory", 64 * kMiB}});
    const std::string scene = longScene("unread");
    ImageCache& cache = frontEnd.getImageCache();
    const int blank = connectTo(port);
    const std::string text =
        "\r\n\r\nGET /info?image=" + urlEncode(gradient("blank")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(blank, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(readOneReply(blank).rfind("HTTP/1.1 200", 0), 0u);
    const auto begin = std::chrono::steady_clock::now();
    const int unread = sendOn(port, scene, true);
    ASSERT_GE(unread, 0);
    const int late = sendOn(port, longScene("late"), true);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(eventually([&] { return cache.getWorkingMemory() > 0; }));
    std::this_thread::sleep_until(begin + ConnectionRules::kSendBound - std::chrono::seconds(1));
    const std::string whole = readOneReply(late);
    EXPECT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole.substr(0, 200);
    EXPECT_TRUE(openAndQuiet(late));
    ::close(late);
    EXPECT_TRUE(eventually([&] { return cache.getWorkingMemory() == 0; }, std::chrono::seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, ConnectionRules::kSendBound);
    EXPECT_EQ(frontEnd.getConnectionRules().getNumRepliesDropped(), 1u);
    bool closed = false;
    readFrom(unread, UINT64_MAX, &closed);
    EXPECT_TRUE(closed);
    ::close(unread);
    // Past the head bound since the blank lines' request ended.
    std::this_thread::sleep_until(begin + ConnectionRules::kHeadBound + std::chrono::seconds(1));
    EXPECT_TRUE(openAndQuiet(blank));
    ::close(blank);
}

// Where clients wait for a place and no idle connection can give one, a
// reply that has stalled (its client takes nothing) gives its place long
// before its send bound; a reply that moves, however slowly, and heads still
// arriving are never closed for room. Under a low descriptor limit the
// daemon takes nobody past the limit, and clients that never read kept
// every new one waiting for the whole send bound.
TEST_F(HttpFrontEndTest, AtTheConnectionLimitAStalledReplyGivesItsPlace)
{
    test::ScopedRawDumpWriter writers;
    constexpr std::uint64_t kMiB = 1 << 20;
    // One connection per 16 KiB of "maxmemory": 2,048 places, each held here
    // by a client socket and the server's.
    constexpr std::size_t kLimit = 2048;
    rlimit descriptors{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    if (descriptors.rlim_max != RLIM_INFINITY && descriptors.rlim_max < 2 * kLimit + 256) {
        GTEST_SKIP() << "the descriptor limit is too low for " << kLimit << " connections";
    }
    start({{"maxmemory", 32 * kMiB}});
    GradientSpec spec;
    spec.width = 2048;
    spec.height = 1280;
    const std::string scene = "/decode?image=" + urlEncode(gradient("stalled", spec)) + "&scene=0,0,2048,1280,1";
    const std::string moving = "/decode?image=" + urlEncode(gradient("moving", spec)) + "&scene=0,0,2048,1280,1";
    const ConnectionRules& rules = frontEnd.getConnectionRules();
    ImageCache& cache = frontEnd.getImageCache();

    // A client that never reads its 7.5 MiB reply, and one that reads its
    // own a few KiB at a time.
    const int stalled = sendOn(port, scene, true);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(eventually([&] { return cache.getWorkingMemory() > 0; }));
    const int reader = sendOn(port, moving, true);
    ASSERT_GE(reader, 0);
    // A future rather than a thread: a failed assertion below leaves the
    // test without joining it.
    auto reading = std::async(std::launch::async, [reader] {
        std::string got;
        char buffer[4096];
        for (;;) {
            pollfd p{reader, POLLIN, 0};
            const ssize_t n = ::poll(&p, 1, 20000) == 1 ? ::recv(reader, buffer, sizeof buffer, 0) : -1;
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return got;
    });
    // One connection past the limit, every other one with its head arriving.
    std::vector<int> heads;
    while (heads.size() + 2 < kLimit + 1) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        heads.push_back(fd);
        ASSERT_EQ(::send(fd, "GET /info?ima", 13, MSG_NOSIGNAL), 13);
    }
    ASSERT_TRUE(eventually([&] { return rules.getNumStalledClosedForRoom() == 1; }));
    // The stalled reply made the room: not its send bound, and no other.
    EXPECT_EQ(rules.getNumRepliesDropped(), 0u);
    EXPECT_EQ(rules.getNumClosedForRoom(), 1u);
    for (const int fd : heads) {
        EXPECT_TRUE(openAndQuiet(fd));
    }
    bool closed = false;
    const std::string cut = readFrom(stalled, UINT64_MAX, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(cut.size(), spec.width * spec.height * 3u);
    // A light request is answered, and the moving reply comes whole.
    EXPECT_EQ(httpGet(port, "/info?image=" + urlEncode(gradient("light"))).status, 200);
    ::shutdown(reader, SHUT_WR);
    const std::string read = reading.get();
    EXPECT_EQ(read.rfind("HTTP/1.1 200", 0), 0u);
    const std::size_t body = read.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(read.size() - body - 4, spec.width * spec.height * 3u);
    EXPECT_EQ(rules.getNumStalledClosedForRoom(), 1u);
    for (const int fd : heads) {
        ::close(fd);
    }
    ::close(stalled);
    ::close(reader);
}

// A request head must arrive whole within 10 s of its first byte, however
// often its bytes come: a client that drips one is closed.
TEST_F(HttpFrontEndTest, AHeadMustArriveWholeWithinItsBound)
{
    start();
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    const std::string head = "GET /info?image=x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'a');
    // A byte every quarter of a second at most, until the server closes the
    // connection or 20 s have passed; the head is longer than that takes.
    const auto begin = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - begin; };
    bool closed = false;
    for (std::size_t sent = 0; sent < head.size() && !closed && elapsed() < std::chrono::seconds(20); ++sent) {
        if (::send(fd, head.data() + sent, 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        char byte = 0;
        closed = ::poll(&p, 1, 250) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }
    EXPECT_TRUE(closed);
    // Never before its bound of 10 s from the first byte, however slow the
    // machine: the client's clock has run at least that long.
    EXPECT_GE(elapsed(), std::chrono::milliseconds(9500));
    ::close(fd);
}

// Requests a client pipelines and then shuts its sending side are all
// answered, in order, whether each is answered at once or after its work;
// the connection closes after the last reply.
TEST_F(HttpFrontEndTest, PipelinedRequestsOfAClientThatShutsAreAllAnswered)
{
    test::ScopedRawDumpWriter writers;
    start();
    const std::string image = urlEncode(gradient("piped"));
    const std::string info = "/info?image=" + image;
    const std::string decode = "/decode?image=" + image + "&scene=0,0,16,16,1";
    struct Case {
        std::vector<std::string> targets;
        std::vector<int> statuses;
    };
    const Case cases[] = {
        {{info, "/nope", decode}, {200, 400, 200}},
        {{"/nope", "/nope", "/nope"}, {400, 400, 400}},
        {{decode, info, "/stats"}, {200, 200, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.targets[0] + " " + c.targets[1] + " " + c.targets[2]);
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        std::string text;
        for (const std::string& target : c.targets) {
            text += "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        }
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        ::shutdown(fd, SHUT_WR);
        std::vector<int> statuses;
        std::vector<bool> closing;
        for (std::string reply; !(reply = readOneReply(fd)).empty();) {
            statuses.push_back(std::atoi(reply.c_str() + 9));
            closing.push_back(reply.find("\r\nConnection: close\r\n") < reply.find("\r\n\r\n"));
        }
        EXPECT_EQ(statuses, c.statuses);
        // Only the last may close the connection (it does where the shut
        // came before the reply went out).
        closing.resize(2);
        EXPECT_EQ(closing, (std::vector<bool>{false, false}));
        EXPECT_TRUE(endedByServer(fd));
        ::close(fd);
    }
}


// A kept-alive client that shuts its sending side between requests sends
// no further one: its connection is closed within a second or so of the
// shut being seen, not at the idle timeout, whether the shut came after its
// reply was read or while the reply was still being sent (the daemon, busy
// sending, may never read the end of the stream then).
TEST_F(HttpFrontEndTest, AnIdleConnectionWhoseClientShutIsClosed)
{
    test::ScopedRawDumpWriter writers;
    constexpr std::uint64_t kMiB = 1 << 20;
    start({{"maxmemory", 64 * kMiB}});
    const std::string info = "/info?image=" + urlEncode(gradient("shut"));
    const std::string scene = longScene("long");
    struct Case {
        const char* what;
        const std::string& target;
        // Bytes of the reply read before the shut; all of it when 0.
        std::size_t readFirst;
    };
    const Case cases[] = {
        {"after a light reply", info, 0},
        {"after a long reply", scene, 0},
        {"while a long reply is sent", scene, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = sendOn(port, c.target, true);
        ASSERT_GE(fd, 0);
        std::string got;
        if (c.readFirst != 0) {
            got = readFrom(fd, c.readFirst);
            ASSERT_GE(got.size(), c.readFirst);
            ::shutdown(fd, SHUT_WR);
            got += readFrom(fd, kLongReply + got.find("\r\n\r\n") + 4 - got.size());
        } else {
            got = readOneReply(fd);
            ::shutdown(fd, SHUT_WR);
        }
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
        const std::size_t length = got.find("\r\nContent-Length: ");
        ASSERT_NE(length, std::string::npos);
        EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, std::strtoull(got.c_str() + length + 18, nullptr, 10));
        // The reply did not announce a close: the server found the shut
        // afterwards, while the connection sat idle.
        EXPECT_EQ(got.find("\r\nConnection: close"), std::string::npos);
        EXPECT_TRUE(endedByServer(fd));
        ::close(fd);
    }
}

// A request whose HTTP/1.1 client had shut its sending side (or closed)
// before its run began, while others wait for the thread, is asked at once
// whether its client still listens: clients that left with their requests
// queued must not each cost a grace's worth of work to those behind them. A
// client that only shut gets the interim reply first, then its whole reply.
TEST_F(HttpFrontEndTest, AClientThatShutBeforeItsTurnIsAskedAtOnceWhereOthersWait)
{
    test::ScopedRawDumpWriter writers;
    start({{"threads", 1}});
    GradientSpec held;
    held.untilStopped = true;
    const int liveBefore = GradientReaderStats::live.load();
    // Holds the thread until its client leaves.
    const int holder = sendOn(port, "/decode?image=" + urlEncode(gradient("held", held)) + "&scene=0,0,64,48,1");
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(eventually([&] { return GradientReaderStats::live.load() > liveBefore; }));
    const std::string quick = "/decode?image=" + urlEncode(gradient("quick")) + "&scene=0,0,64,48,1";
    const int shut = connectTo(port);
    ASSERT_GE(shut, 0);
    const int cork = 1;
    ASSERT_EQ(::setsockopt(shut, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork), 0);
    const std::string text = "GET " + quick + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(shut, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ::shutdown(shut, SHUT_WR);
    const int behind = sendOn(port, quick);
    ASSERT_GE(behind, 0);
    ASSERT_TRUE(eventually([&] { return frontEnd.getNumQueued() == 2; }));
    ::close(holder);
    const WholeReply reply = readWholeReply(shut);
    EXPECT_EQ(reply.interims, 1);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), 64u * 48u * 3u);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(readOneReply(behind).rfind("HTTP/1.1 200", 0), 0u);
    ::close(shut);
    ::close(behind);
}

// Each open connection keeps a copy of its query until its request is
// handed over: together they stay within their share of "maxmemory" (a
// sixteenth), and a request beyond it is refused with 503 and its connection
// closed. Closing a connection gives its share back.
TEST_F(HttpFrontEndTest, QueriesOfOpenConnectionsStayWithinTheirShareOfMemory)
{
    start({{"maxmemory", 1 << 20}, {"connectionmemory", 64 * 1024}});
    const std::string image = urlEncode(gradient("held"));
    const std::string line = "GET /info?image=" + image + "&pad=" + std::string(40000, 'a') + " HTTP/1.1\r\n";
    // This one holds its request line and its query's copy.
    const int held = connectTo(port);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::send(held, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(eventually([&] { return frontEnd.getQueryBytes() > 40000; }));

    std::string reply;
    EXPECT_EQ(rawStatus(port, line + "Host: 127.0.0.1\r\n\r\n", &reply), 503);
    EXPECT_THAT(reply, testing::HasSubstr("\r\nConnection: close\r\n"));
    const nlohmann::json error = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4))["error"];
    EXPECT_EQ(error["code"], 8) << reply;
    EXPECT_EQ(error["message"], "the queries held by open connections fill their share of maxmemory; try again later");
    // A short query still fits beside the held one.
    EXPECT_EQ(httpGet(port, "/info?image=" + image).status, 200);

    ::close(held);
    ASSERT_TRUE(eventually([&] { return frontEnd.getQueryBytes() == 0; }));
    EXPECT_EQ(rawStatus(port, line + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"), 200);
    // An answered request holds nothing either.
    EXPECT_EQ(frontEnd.getQueryBytes(), 0u);
}

TEST_F(HttpFrontEndTest, JpegDecodersBeyondTheMemoryBudgetAreRefusedBeforeAllocating)
{
    // A small progressive grey JPEG whose frame header is made to claim
    // 46000 x 46000 pixels: its decoder would need about 4 GB of
    // coefficients, beyond the 1 GiB budget.
    const std::string small = dir / "small.jpg";
    ASSERT_EQ(std::system(("convert -size 64x64 gradient:black-white -colorspace gray -interlace Plane '" + small +
                           "'").c_str()),
              0);
    std::ifstream in(small, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool patched = false;
    for (std::size_t i = 0; i + 9 < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xC2) {
            for (const std::size_t at : {i + 5, i + 7}) {
                bytes[at] = static_cast<char>(46000 >> 8);
                bytes[at + 1] = static_cast<char>(46000 & 0xFF);
            }
            patched = true;
            break;
        }
    }
    ASSERT_TRUE(patched);
    const std::string lying = dir / "lying.jpg";
    std::ofstream(lying, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));

    start({{"maxmemory", 1024 * 1024 * 1024}});
    const HttpReply reply = httpGet(port, "/info?image=" + urlEncode(lying));
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("Image too large to decode"), std::string::npos) << reply.body;

    // A real progressive file is booked in the cache at its coefficients.
    const std::string photo = dir / "photo.jpg";
    ASSERT_EQ(std::system(("convert -size 800x600 plasma:fractal -interlace Plane '" + photo + "'").c_str()), 0);
    const std::uint64_t before = frontEnd.getImageCache().getUsedMemory();
    EXPECT_EQ(httpGet(port, "/info?image=" + urlEncode(photo)).status, 200);
    EXPECT_GE(frontEnd.getImageCache().getUsedMemory() - before, 524288u + 800u * 600u * 2u);
}

} // namespace
} // namespace Norvane
