/*
 * Encodes a small grayscale image locked by a password in this process, then starts a worker as a
 * separate process and asks it over HTTP to decode the file at full and at quarter magnification.
 * The key provider is registered here only around the encoding, so the worker gets none from the
 * test. The file must be complete before the first request, and the worker is told to quit at the
 * end so that its exit code can be checked too.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "HttpTestClient.h"
#include "pyrion/lock/KeyProvider.h"
#include "foundation/NVIOFileStream.h"
#include "pipeline/NVIPixel.h"
#include "pyrion/writer/QV3EncoderTool.h"
#include "TestPipeline.h"
#include "WorkerProcess.h"

namespace {

using Norvane::test::findFreeLoopbackPort;
using Norvane::test::httpGet;
using Norvane::test::HttpReply;
using testing::HasSubstr;

class Password : public Norvane::KeyProviderPwd {
public:
    std::string getPassword(std::uint32_t) override { return "secret"; }
};

// Stays within 0 to 255, so each value fits the 8-bit pixel type: at x = 95, y = 79 the sum is
// 712, which gives 200. The channel is ignored.
double pattern(std::uint16_t, std::uint32_t x, std::uint32_t y) { return (x * 5 + y * 3) % 256; }

// A locked QV4 file written by the encoder with a password registered only
// for the write.
void writeLockedFile(const std::string& path)
{
    using namespace Norvane;
    KeyProviderRef provider(new Password);
    registerKeyProvider(provider);
    auto* source = new test::TestImageReader(96, 80, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), pattern);
    QV3EncoderTool tool;
    ASSERT_EQ(tool.setup(*source, nullptr, nullptr, nullptr, 1), NV_SUCCESS);
    // Gives up the test's own reference before the encoding below, which relies on the tool to
    // keep the source alive.
    source->release();
    tool.setQV4Mode(true);
    tool.setKeyType(kKeyTypePassword);
    NVIOFileStream file;
    ASSERT_EQ(file.initializeFromPath(path.c_str(), "wb"), NV_SUCCESS);
    ASSERT_EQ(file.open(), NV_SUCCESS);
    ASSERT_EQ(tool.encodeToStream(file, true), NV_SUCCESS);
    // Closed before the function returns, since another process opens the file next.
    file.close();
    unregisterKeyProvider(provider);
}

} // namespace

// The worker asks for no password: a locked Pyrion image is described, but
// decoding it ends with the lock's status, and the server stays up.
TEST(LockedPyrion, DecodeIsRefusedWithTheSecurityStatus)
{
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/nv-e2e-locked-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string image = dir + "/locked.pyr";
    writeLockedFile(image);

    const std::uint16_t port = findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    const std::string query = "image=" + Norvane::test::urlEncode(image);
    HttpReply reply = httpGet(port, "/decode?" + query + "&mag=1&outputformat=png");
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr("pyrion security error")) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr("2011")) << reply.body;
    reply = httpGet(port, "/decode?" + query + "&mag=0.25&outputformat=png");
    EXPECT_EQ(reply.status, 400) << reply.body;
    // An unknown path is answered with 400 as well; getting an answer at all is what shows that
    // the process survived both refusals.
    EXPECT_EQ(httpGet(port, "/nope").status, 400) << "the server is still up";

    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}
