/*
 * Runs the worker program in server mode as a child process and checks what can be seen from
 * outside: HTTP replies on a loopback port, framed messages on standard output, text on standard
 * error, the log file and the exit code. Requests for images go over HTTP, while commands such as
 * "quit" go as frames to the worker's standard input. A test of a running server picks a port,
 * starts the worker, waits until it answers, sends requests, and only then ends it and collects
 * the result with wait(). Expected pixels come from other tools run through the shell, and both
 * sides are reduced to plain samples before comparison.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "DngFixture.h"
#include "HttpTestClient.h"
#include "QV2TestWriter.h"
#include "WorkerProcess.h"

namespace {

using Norvane::test::findFreeLoopbackPort;
using Norvane::test::httpGet;
using Norvane::test::httpRequest;
using Norvane::test::HttpReply;
using testing::HasSubstr;

// The frame a worker writes when it stops in an orderly way. Tests compare the full list of frames
// with this single entry, so an additional error frame fails them as well.
const std::string kStopped = R"({"message":"server stopped","type":"success"})";

// Returns the raw bytes of a file, or an empty string if it can't be opened. The loop that polls
// the worker's log relies on this, as the log may not exist yet when polling starts.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Server, RefusesPortsThatAreNotAboveTheReservedRange)
{
    // 1024 is the boundary itself and must still be refused. "9000x" and " 9000" would pass a
    // lenient number parser. The last two catch a value cut to 16 bits before the check: 70000
    // would become 70000 - 65536 = 4464 and look acceptable, and "-9000" would likewise become
    // 56536.
    for (const char* port : {"1024", "abc", "", "0", "-9000", "9000x", " 9000", "65536", "70000"}) {
        SCOPED_TRACE(port);
        const WorkerResult r = runWorker({"server", port, "nope", "{}"});
        EXPECT_EQ(r.exitCode, 1);
        // This refusal is plain text on standard error with no frame on standard output, unlike
        // the failures in the next two tests. The argument is echoed as given, so the empty string
        // yields "()".
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("port must be greater than 1024 (") + port + ")\n");
    }
}

TEST(Server, OptionsThatAreNoObjectEndWithAnErrorFrame)
{
    // "[]" is valid JSON, so parsing succeeds and the failure comes from using an array where an
    // object is needed. That is why a type_error is expected below and not a parse error.
    const WorkerResult r = runWorker({"server", std::to_string(findFreeLoopbackPort()), "nope", "[]"});
    EXPECT_EQ(r.exitCode, 1);
    const auto frames = splitFrames(r.out);
    // Must be an ASSERT: the next line reads frames[0], which doesn't exist if the worker wrote
    // nothing.
    ASSERT_EQ(frames.size(), 1u);
    const nlohmann::json message = nlohmann::json::parse(frames[0]);
    EXPECT_EQ(message["type"], "error");
    EXPECT_EQ(message["code"], 1);
    EXPECT_THAT(message["message"].get<std::string>(), HasSubstr("[json.exception.type_error.312]"));
}

TEST(Server, APortInUseIsReported)
{
    // Hold a listening socket on the loopback port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The address is zeroed, so the port is 0 and bind() lets the system choose a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // Writes the port the system chose back into the address. Before this call sin_port is still
    // 0, so the port string can only be built afterwards, converted from network byte order.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    // The worker has to run while the descriptor is still open; closing it first would free the
    // port and let the server start.
    const WorkerResult r = runWorker({"server", port, "nope", "{}"});
    ::close(fd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(splitFrames(r.out),
              std::vector<std::string>{R"({"code":1,"message":"could not start the http server","type":"error"})"});
}

TEST(Server, ServesOnLoopbackAndStopsOnQuit)
{
    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", R"({"threads":2})"});
    ASSERT_TRUE(worker.started());
    // A started process is not yet a listening one. Without this wait the first request could be
    // refused simply because it came too early.
    ASSERT_TRUE(waitForServer(port));

    HttpReply reply = httpGet(port, "/nope");
    // An unknown path is answered with status 400 and a JSON error, not with 404. The body is
    // compared as text, which also pins the order of its keys.
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body,
              R"({"error":{"code":3,"details":"bad function parameter [3]","message":"unsupported endpoint"}})");

    // For a POST the server accepts the connection and closes it without sending a byte. Checking
    // "connected" as well tells this apart from a server that can't be reached, where the raw
    // reply would be empty too.
    reply = httpRequest(port, "POST", "/decode");
    EXPECT_TRUE(reply.connected);
    EXPECT_EQ(reply.raw, "");

    reply = httpGet(port, "/info");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"error":{"code":4,"details":"bad calling context [4]","message":"missing 'image' parameter"}})");

    // Commands that change nothing visible here must not disturb the loop.
    ASSERT_TRUE(worker.send(frame("no-such-command") + frame("payload")));
    // No request has opened this path, so closing an image the worker doesn't hold must be
    // harmless.
    ASSERT_TRUE(worker.send(frame("close-image") + frame("/nowhere/image.png")));
    ASSERT_TRUE(worker.send(frame("rti-event") + frame(R"({"category":"c","name":"n"})")));
    // The frame behind "quit" is already on its way when the worker stops. It must add neither a
    // second frame nor an error, which the exit code and the single stopped frame confirm.
    ASSERT_TRUE(worker.send(frame("quit") + frame("ignored after quit")));
    const WorkerResult r = worker.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(splitFrames(r.out), std::vector<std::string>{kStopped});
    // Only a substring is checked, so the test holds whether "payload" is taken as the unknown
    // command's payload or as another unknown command.
    EXPECT_THAT(r.err, HasSubstr("unknown command\n"));
    // The worker has exited by now, so nothing may accept a connection on the port any more.
    EXPECT_FALSE(httpGet(port, "/info").connected);
}

// An "update-config" whose number no option can hold (a million digits) is
// answered by one short error frame that names the member, not by the JSON
// library's text quoting every digit.
TEST(Server, AnUpdateWithANumberOutOfRangeIsAnsweredShortly)
{
    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    ASSERT_TRUE(worker.send(frame("update-config") + frame(R"({"threads": )" + std::string(1000000, '9') + "}")));
    // No "quit" is sent. End of input alone would give exit code 0 and the stopped frame, as the
    // next test shows, so exit code 1 with a single error frame means the update itself ended the
    // worker.
    const WorkerResult r = worker.wait();
    EXPECT_EQ(r.exitCode, 1);
    const auto frames = splitFrames(r.out);
    ASSERT_EQ(frames.size(), 1u);
    // The bound leaves room for the member's name and a few leading digits, but not for the
    // million digits sent. The check at the end shows that the digits do begin to be quoted.
    EXPECT_LT(frames[0].size(), 250u);
    const nlohmann::json message = nlohmann::json::parse(frames[0]);
    EXPECT_EQ(message["type"], "error");
    EXPECT_EQ(message["code"], 3);
    EXPECT_THAT(message["message"].get<std::string>(),
                testing::StartsWith("could not read the payload of \"update-config\": 'threads' holds a number out of "
                                    "range: 9999"));
}

// Losing the input counts as an orderly stop: the exit code and the frame are those of "quit". The
// command left without its payload is only mentioned on standard error.
TEST(Server, EndOfInputStopsTheServer)
{
    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    // A command whose payload never comes, then the parent is gone.
    ASSERT_TRUE(worker.send(frame("close-image")));
    const WorkerResult r = worker.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(splitFrames(r.out), std::vector<std::string>{kStopped});
    EXPECT_THAT(r.err, HasSubstr("missing payload\n"));
}

TEST(Server, LogShortcutAndAnalyticsCommands)
{
    TempDir dir("server");
    const std::uint16_t port = findFreeLoopbackPort();
    // The nested braces become a JSON object because each inner pair starts with a string. The
    // level is "debug" since one of the lines expected below is a [debug] line.
    const nlohmann::json options = {{"logfile", dir / "worker.log"}, {"loglevel", "debug"}};
    RunningWorker worker({"server", std::to_string(port), dir / "rti", options.dump()});
    ASSERT_TRUE(waitForServer(port));

    ASSERT_TRUE(worker.send(frame("debug-log") + frame("hello")));
    // The link is requested as "link.desktop", yet the check at the end of the test looks for
    // "link.lnk": the worker replaces the extension it is given.
    const nlohmann::json shortcut = {{"exepath", dir / "app"}, {"lnkpath", dir / "link.desktop"}};
    ASSERT_TRUE(worker.send(frame("create-shortcut") + frame(shortcut.dump())));
    ASSERT_TRUE(worker.send(frame("rti-event") + frame(R"({"category":"c","name":"n","value":3.5})")));
    // Leads to two of the log lines checked below, first "restarting rti..." and then "opting out
    // of rti".
    ASSERT_TRUE(worker.send(frame("update-config") + frame(R"({"rtiOptIn":false})")));
    // Sent without a payload frame, which shows that "quit" takes effect without waiting for one.
    ASSERT_TRUE(worker.send(frame("quit")));
    const WorkerResult r = worker.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(splitFrames(r.out), std::vector<std::string>{kStopped});

    // Read only after wait(), because the "stopped" line is written as the worker shuts down. The
    // lines are searched for one by one, so their order isn't checked, but the newline in each
    // fixes where it ends.
    const std::string log = slurp(dir / "worker.log");
    for (const char* line : {"[infor] starting imbrix-worker\n", "[debug] hello\n", "[infor] rti event (c, n) numeric = 3.5\n",
                             "[infor] restarting rti...\n", "[infor] opting out of rti\n",
                             "[infor] stopped imbrix-worker\n"}) {
        EXPECT_THAT(log, HasSubstr(line));
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "link.lnk"));
}

// Standard output of a shell command.
std::string runOutput(const std::string& command)
{
    std::string out;
    // If the pipe can't be opened the result is an empty string, and the command's exit status is
    // dropped. Callers therefore have to check the output itself, as the tests below do with
    // expected text or a size.
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // Appends by count and not as a C string, since raw pixel output contains zero bytes that
        // would otherwise cut it short.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

TEST(Server, InfoDescribesAPng)
{
    TempDir dir("server");
    const std::string image = dir / "in.png";
    // The PNG24 prefix makes ImageMagick write three 8-bit channels with no palette and no alpha,
    // which the expected "alpha", "datatype" and "numberofbands" depend on.
    ASSERT_EQ(std::system(("convert -size 100x50 gradient:red-blue -depth 8 PNG24:'" + image + "'").c_str()), 0);
    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));

    const HttpReply reply = httpGet(port, "/info?image=" + Norvane::test::urlEncode(image));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    nlohmann::json info = nlohmann::json::parse(reply.body);
    const auto fileSize = static_cast<std::uint64_t>(std::filesystem::file_size(image));
    char ratio[32];
    // Uncompressed sample bytes over file size, as text with one decimal. The image has 100 * 50 *
    // 3 = 15000 bytes, so a file of 500 bytes would give "30.0". The size is taken from the actual
    // file because it depends on the PNG encoder.
    std::snprintf(ratio, sizeof ratio, "%.1f", 100.0 * 50.0 * 3.0 / double(fileSize));
    ASSERT_TRUE(info["image"].contains("timestamp"));
    // The timestamp can't be predicted, so only its presence is checked. With it removed the rest
    // can be compared as a whole, and an unexpected key, such as "geo" for an image without
    // placement, fails the test.
    info["image"].erase("timestamp");
    EXPECT_EQ(info, nlohmann::json({{"image",
                                     {{"alpha", false},
                                      {"colorspace", "RGB"},
                                      {"compressionratio", ratio},
                                      {"datatype", "UINT8"},
                                      {"filesize", fileSize},
                                      {"height", 50},
                                      {"inputformat", "PNG"},
                                      {"numberofbands", 3},
                                      {"width", 100}}}}));
    // Keys come sorted in the text itself.
    EXPECT_EQ(reply.body.rfind(R"({"image":{"alpha":false,"colorspace":"RGB",)", 0), 0u);

    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

TEST(Server, ServesRealImagesAndAnswersTheRequestInFlightBeforeStopping)
{
    TempDir dir("server");
    const std::string image = dir / "in.png";
    // Large enough that decoding and encoding it takes a while, so that "quit" can arrive during
    // the work.
    ASSERT_EQ(std::system(("convert -size 2400x1600 gradient:red-blue -depth 8 PNG24:'" + image + "'").c_str()), 0);
    const std::string query = "image=" + Norvane::test::urlEncode(image);
    const std::uint16_t port = findFreeLoopbackPort();
    const nlohmann::json options = {{"logfile", dir / "worker.log"}, {"loglevel", "info"}};
    RunningWorker worker({"server", std::to_string(port), "nope", options.dump()});
    ASSERT_TRUE(waitForServer(port));

    HttpReply reply = httpGet(port, "/info?" + query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json info = nlohmann::json::parse(reply.body);
    EXPECT_EQ(info["image"]["width"], 2400);
    EXPECT_EQ(info["image"]["height"], 1600);

    // A whole-image decode, still running when "quit" arrives.
    auto decode = std::async(std::launch::async,
                             [&] { return httpGet(port, "/decode?" + query + "&mag=1&outputformat=png"); });
    // The request above needs std::launch::async: a deferred task would not start before get(),
    // and the log line awaited here would never appear. The deadline keeps a worker that never
    // logs it from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The log line is the sign that the worker has taken up the decode. If "quit" were sent
    // earlier, the server might stop before the request reached it, and nothing would be in
    // flight.
    while (slurp(dir / "worker.log").find("/decode => ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(worker.send(frame("quit")));
    const WorkerResult r = worker.wait();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(splitFrames(r.out), std::vector<std::string>{kStopped});

    // Collected after the worker has exited. A complete reply with status 200 therefore means the
    // worker finished the request before it stopped.
    reply = decode.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "image/png");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before rgbSamples() reads it.
    std::ofstream(dir / "out.png", std::ios::binary) << reply.body;
    const std::string source = rgbSamples(image);
    // 2400 * 1600 * 3 = 11520000 samples. Without this check two failed reads, both empty, would
    // compare as equal.
    ASSERT_EQ(source.size(), 2400u * 1600u * 3u);
    // EXPECT_TRUE around == keeps a failure short; EXPECT_EQ would print both strings of samples.
    EXPECT_TRUE(rgbSamples(dir / "out.png") == source);
}

// A DNG written with libtiff, described and rendered through the server: the
// size and colour count raw-identify reports, the pixels dcraw_emu develops
// with the worker's switches; a file that is no raw file is refused.
TEST(Server, ServesACameraRawFile)
{
    TempDir dir("server");
    const std::string image = dir / "photo.dng";
    Norvane::test::DngOptions options;
    options.width = 70;
    options.height = 44;
    ASSERT_TRUE(Norvane::test::writeDng(image, options));
    const std::string identify = runOutput("raw-identify -v '" + image + "'");
    // Confirms with an independent reader that the fixture is a usable raw file before the worker
    // is judged by it.
    ASSERT_THAT(identify, HasSubstr("Output size:   70 x 44"));
    ASSERT_THAT(identify, HasSubstr("Raw colors: 3"));
    // With -T the result is written beside the input as "photo.dng.tiff", which is read further
    // down. The switches must stay in step with how the worker develops raw files, as the pixels
    // have to match exactly.
    ASSERT_EQ(std::system(("dcraw_emu -w -W -b 1.72 -q 0 -p embed -a -T '" + image + "'").c_str()), 0);
    const std::string notRaw = dir / "picture.dng";
    // PNG content under a .dng name. The error expected at the end comes from opening it as a raw
    // file, so the worker must not fall back to reading it as a PNG.
    ASSERT_EQ(std::system(("convert -size 300x200 gradient:red-blue PNG24:'" + notRaw + "'").c_str()), 0);

    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    const std::string query = "image=" + Norvane::test::urlEncode(image);
    HttpReply reply = httpGet(port, "/info?" + query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json info = nlohmann::json::parse(reply.body);
    EXPECT_EQ(info["image"]["width"], 70);
    EXPECT_EQ(info["image"]["height"], 44);
    EXPECT_EQ(info["image"]["numberofbands"], 3);
    EXPECT_EQ(info["image"]["colorspace"], "RGB");
    EXPECT_EQ(info["image"]["inputformat"], "RAW");

    reply = httpGet(port, "/decode?" + query + "&mag=1&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir / "out.png", std::ios::binary) << reply.body;
    const std::string expected = rgbSamples(image + ".tiff");
    ASSERT_EQ(expected.size(), 70u * 44u * 3u);
    EXPECT_TRUE(rgbSamples(dir / "out.png") == expected);

    reply = httpGet(port, "/info?image=" + Norvane::test::urlEncode(notRaw));
    // The exact status is left open; the text in the body is what identifies the failure. The
    // clean exit below shows that a refused file doesn't bring the worker down.
    EXPECT_NE(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr(R"("details":"could not open raw file: Unsupported file format or not RAW file)"));

    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

// A QV2 file described and rendered through the server: a grey image stored
// as Y with zero colour differences, whose level-0 pixels are its
// coefficients; a locked QV2 file is refused, since the worker has no keys.
TEST(Server, ServesAQV2File)
{
    TempDir dir("server");
    Norvane::test::QV2Fixture f;
    f.width = 45;
    f.height = 70;
    f.bands = 3;
    f.coefficients.resize(1);
    std::vector<std::int32_t> y(45 * 70);
    for (std::size_t i = 0; i < y.size(); ++i) {
        // i / 45 is the row, so the value steps by 37 to the right and by 45 * 37 + 11 = 1676, or
        // 140 modulo 256, downwards. A shifted or transposed image would therefore not match. For
        // i = 46 the value is (1702 + 11) % 256 = 177.
        y[i] = std::int32_t((i * 37 + i / 45 * 11) % 256);
    }
    f.coefficients[0] = {y, std::vector<std::int32_t>(y.size(), 0), std::vector<std::int32_t>(y.size(), 0)};
    // Written before the encipher hook is set below. The same fixture is then written again with
    // the hook, so the two files hold the same image and differ only in being locked.
    const auto bytes = Norvane::test::QV2TestWriter::write(f);
    const std::string image = dir / "grey.qv2";
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 std::streamsize(bytes.size()));
    // The cipher itself doesn't affect the outcome: the worker is expected to refuse the file for
    // want of a key provider, not because of what the bytes decode to.
    f.encipher = [](std::uint8_t* data, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) data[i] ^= 0x33;
    };
    const auto lockedBytes = Norvane::test::QV2TestWriter::write(f);
    const std::string locked = dir / "locked.qv2";
    std::ofstream(locked, std::ios::binary).write(reinterpret_cast<const char*>(lockedBytes.data()),
                                                  std::streamsize(lockedBytes.size()));

    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    const std::string query = "image=" + Norvane::test::urlEncode(image);
    HttpReply reply = httpGet(port, "/info?" + query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json info = nlohmann::json::parse(reply.body);
    EXPECT_EQ(info["image"]["width"], 45);
    EXPECT_EQ(info["image"]["height"], 70);
    EXPECT_EQ(info["image"]["numberofbands"], 3);
    EXPECT_EQ(info["image"]["colorspace"], "RGB");
    EXPECT_EQ(info["image"]["inputformat"], "QV2");
    // QV2 is a lossy wavelet: no recorded modifications never mean lossless.
    EXPECT_NE(info["image"]["compressionratio"], "lossless");

    reply = httpGet(port, "/decode?" + query + "&mag=1&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir / "out.png", std::ios::binary) << reply.body;
    std::string expected;
    // With zero colour differences red, green and blue all equal Y, so each value appears three
    // times. Values above 127 may turn negative as char, but the byte stays the same, and bytes
    // are what is compared.
    for (std::int32_t v : y) {
        expected.append(3, char(v));
    }
    EXPECT_TRUE(rgbSamples(dir / "out.png") == expected);

    reply = httpGet(port, "/decode?image=" + Norvane::test::urlEncode(locked) + "&mag=1&outputformat=png");
    EXPECT_NE(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("can't unlock without a key provider")) << reply.body;

    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

// A tiled GeoTIFF described and rendered through the server: its size,
// bands, type and placement as GDAL reads them; a 512 by 512 region at full
// resolution equals GDAL's own decode, and at 1/8 it is close to GDAL's
// average of the same region (the worker's reduction filter is its own).
TEST(Server, ServesATiledGeoTIFF)
{
    // Coordinate systems need GDAL's data, which an installed worker finds in
    // its data directory; here it is the system's.
    ::setenv("GDAL_DATA", "/usr/share/gdal", 0);
    TempDir dir("server");
    const std::string source = dir / "plasma.png";
    const std::string image = dir / "ortho.tif";
    // The fixed seed makes the fractal repeatable, which matters for the tolerance on the reduced
    // image further down.
    ASSERT_EQ(std::system(("convert -seed 5 -size 1536x1280 plasma:fractal PNG24:'" + source + "'").c_str()), 0);
    // The corners give 10-metre pixels: (515360 - 500000) / 1536 = 10 across and (4000000 -
    // 3987200) / 1280 = 10 down. Changing the image size means changing these too.
    ASSERT_EQ(std::system(("gdal_translate -q -co TILED=YES -co COMPRESS=DEFLATE -a_srs EPSG:32633 "
                           "-a_ullr 500000 4000000 515360 3987200 '" + source + "' '" + image + "'")
                              .c_str()),
              0);
    const std::uint16_t port = findFreeLoopbackPort();
    // Started after GDAL_DATA is set above, so that the worker can inherit it. The final 0 passed
    // to setenv keeps a value that is already in the environment.
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    const std::string query = "image=" + Norvane::test::urlEncode(image);

    HttpReply reply = httpGet(port, "/info?" + query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json info = nlohmann::json::parse(reply.body);
    // Must stop the test when a key is absent: info is const, and the const operator[] of
    // nlohmann::json may not be used with a missing key.
    ASSERT_TRUE(info.contains("geo") && info["geo"].contains("crs")) << reply.body;
    EXPECT_EQ(info["image"]["width"], 1536);
    EXPECT_EQ(info["image"]["height"], 1280);
    EXPECT_EQ(info["image"]["numberofbands"], 3);
    EXPECT_EQ(info["image"]["datatype"], "UINT8");
    EXPECT_EQ(info["image"]["inputformat"], "TIFF");
    // The centre of the upper-left pixel of 10-metre pixels.
    EXPECT_DOUBLE_EQ(info["geo"]["affine"]["xorg"].get<double>(), 500005.0);
    // Northing falls from row to row, so half a pixel is subtracted here, 4000000 - 5, where it is
    // added for xorg.
    EXPECT_DOUBLE_EQ(info["geo"]["affine"]["yorg"].get<double>(), 3999995.0);
    EXPECT_EQ(info["geo"]["crs"]["epsgcode"], 32633);

    reply = httpGet(port, "/decode?" + query + "&scene=512,512,512,512,1&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir / "full.png", std::ios::binary) << reply.body;
    ASSERT_EQ(std::system(("gdal_translate -q -of PNG -srcwin 512 512 512 512 -r nearest '" + image + "' '" +
                           (dir / "gdal-full.png") + "'")
                              .c_str()),
              0);
    const std::string expected = rgbSamples(dir / "gdal-full.png");
    ASSERT_EQ(expected.size(), 512u * 512u * 3u);
    EXPECT_TRUE(rgbSamples(dir / "full.png") == expected);

    // The scene is given in pixels of the scaled image: 64 / 0.125 = 512, so this is the same
    // region as before, and it is what -srcwin selects for GDAL below.
    reply = httpGet(port, "/decode?" + query + "&scene=64,64,64,64,0.125&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(dir / "eighth.png", std::ios::binary) << reply.body;
    ASSERT_EQ(std::system(("gdal_translate -q -of PNG -srcwin 512 512 512 512 -outsize 64 64 -r average '" + image +
                           "' '" + (dir / "gdal-eighth.png") + "'")
                              .c_str()),
              0);
    const std::string ours = rgbSamples(dir / "eighth.png");
    const std::string theirs = rgbSamples(dir / "gdal-eighth.png");
    ASSERT_EQ(ours.size(), 64u * 64u * 3u);
    // The loop below indexes both strings by the length of the first, so the lengths must agree.
    ASSERT_EQ(theirs.size(), ours.size());
    // Sums the absolute differences for a mean over 64 * 64 * 3 = 12288 samples, which must stay
    // below 4 of 255 steps. The casts to unsigned char matter where char is signed: a sample of
    // 200 would otherwise count as -56.
    double total = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
        total += std::abs(int(static_cast<unsigned char>(ours[i])) - int(static_cast<unsigned char>(theirs[i])));
    EXPECT_LT(total / double(ours.size()), 4.0);

    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

// A GDAL side file beside an image places it for every request, and no
// request writes or changes one.
TEST(Server, SideFilePlacesAnImage)
{
    TempDir dir("server");
    const std::string image = dir / "placed.png";
    ASSERT_EQ(std::system(("convert -size 40x30 gradient:red-blue -depth 8 PNG24:'" + image + "'").c_str()), 0);
    // In GDAL's order these are the left edge, pixel width, row rotation, top edge, column
    // rotation and pixel height. The upper-left corner is at (100, 500) and the pixels are 2 units
    // wide and high.
    std::ofstream(image + ".aux.xml") << "<PAMDataset>\n  <GeoTransform>100, 2, 0, 500, 0, -2</GeoTransform>\n"
                                         "</PAMDataset>\n";
    // Taken before the worker starts, to be compared once it has ended.
    const auto modified = std::filesystem::last_write_time(image + ".aux.xml");
    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    const HttpReply reply = httpGet(port, "/info?image=" + Norvane::test::urlEncode(image));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json info = nlohmann::json::parse(reply.body);
    ASSERT_TRUE(info.contains("geo")) << reply.body;
    // The reply gives the centre of the first pixel and not its corner: 100 + 2 / 2 = 101, and 500
    // - 2 / 2 = 499 for yorg.
    EXPECT_DOUBLE_EQ(info["geo"]["affine"]["xorg"].get<double>(), 101.0);
    EXPECT_DOUBLE_EQ(info["geo"]["affine"]["yorg"].get<double>(), 499.0);
    EXPECT_EQ(httpGet(port, "/decode?image=" + Norvane::test::urlEncode(image) + "&mag=1&outputformat=png").status,
              200);
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
    // Checked after the worker has exited, so that a write made while closing the image would be
    // noticed too.
    EXPECT_EQ(std::filesystem::last_write_time(image + ".aux.xml"), modified);
    int sideFiles = 0;
    // Adds 1 for an entry whose path contains ".aux.xml". The file written by this test is the
    // only one allowed, under whatever name another might appear.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        sideFiles += entry.path().string().find(".aux.xml") != std::string::npos;
    EXPECT_EQ(sideFiles, 1);
}

// An RGBA JP2 written by GDAL (straight alpha by channel definition) shown
// whole at reduced magnifications: the odd size puts the image on a canvas
// one pixel larger, and the colours must still come out as stored however
// low the alpha, as opj_decompress gives them at that resolution level.
TEST(Server, StraightAlphaKeepsItsColoursAtReducedMagnification)
{
    TempDir dir("server");
    // Both sides are odd, and halving rounds up: 301 by 204 at level 1, then 151 by 102 at level
    // 2.
    const int width = 601, height = 407;
    {
        // The enclosing block closes the stream, so the file is complete on disk before the
        // convert command reads it.
        std::ofstream pam(dir / "in.pam", std::ios::binary);
        pam << "P7\nWIDTH " << width << "\nHEIGHT " << height
            << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                pam.put(static_cast<char>((x * 3 + (x * y) % 27 + y / 2) & 255));
                // Green stays between 128 and 224, so there is a clear colour to lose even where
                // alpha is 0.
                pam.put(static_cast<char>((128 + (x + y) % 97) & 255));
                pam.put(static_cast<char>((x * 7 + y * 13 + (x ^ y)) & 255));
                // Alpha runs from 0 at the upper left to (600 + 406) / 4 = 251, so it fits a byte
                // without a mask. Low values expose a detour through premultiplied colour: with
                // alpha 1, a sample of 200 would be rounded to 1 and come back as 255.
                pam.put(static_cast<char>((x + y) / 4));
            }
    }
    const std::string image = dir / "photo.jp2";
    // The reversible setting at full quality stores the samples without loss, so the JP2 holds the
    // colours computed above. The && keeps gdal_translate from running if the first conversion
    // fails.
    ASSERT_EQ(std::system(("convert '" + (dir / "in.pam") + "' '" + (dir / "in.png") + "' && gdal_translate -q -of "
                           "JP2OpenJPEG -co QUALITY=100 -co REVERSIBLE=YES '" + (dir / "in.png") + "' '" + image + "'")
                              .c_str()),
              0);
    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    // Resolution level n corresponds to magnification 1 / 2^n, hence 0.5 for level 1 and 0.25 for
    // level 2.
    for (int level = 1; level <= 2; level++) {
        const std::string expected = dir / ("level" + std::to_string(level) + ".png");
        ASSERT_EQ(std::system(("opj_decompress -i '" + image + "' -o '" + expected + "' -r " + std::to_string(level) +
                               " >/dev/null 2>&1").c_str()),
                  0);
        const HttpReply reply = httpGet(port, "/decode?image=" + Norvane::test::urlEncode(image) +
                                                  "&mag=" + (level == 1 ? "0.5" : "0.25") + "&outputformat=png");
        ASSERT_EQ(reply.status, 200) << reply.body;
        std::ofstream(dir / "out.png", std::ios::binary) << reply.body;
        // Both PNG files are unpacked to four 8-bit samples per pixel, so differences in how they
        // were encoded don't count.
        const std::string want = runOutput("convert '" + expected + "' -depth 8 rgba:-");
        const std::string got = runOutput("convert '" + (dir / "out.png") + "' -depth 8 rgba:-");
        // runOutput() hides a failed command behind an empty string; two of those would have equal
        // sizes and no differing samples.
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.size(), want.size()) << "level " << level;
        int differing = 0, largest = 0;
        for (std::size_t i = 0; i < want.size(); i++) {
            const int d = std::abs(int(static_cast<unsigned char>(got[i])) - int(static_cast<unsigned char>(want[i])));
            differing += d != 0;
            largest = std::max(largest, d);
        }
        // No tolerance here, unlike the GeoTIFF reduction. The largest difference is only
        // reported, to tell rounding errors from lost colours when the test fails.
        EXPECT_EQ(differing, 0) << "level " << level << ", off by up to " << largest;
    }
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

} // namespace
