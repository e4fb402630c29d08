// The "filter" option end to end: a transcode job and the server's "/decode"
// give the pixels of the same chain built in process from the SDK's filters;
// a "filter" in a query stays text and changes nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "HttpTestClient.h"
#include "foundation/NVFileSpec.h"
#include "filters/NVIPixelTransformFilter.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/NVIUniformAffineKernel.h"
#include "filters/NVIUniformBoxKernel.h"
#include "formats/png/PNGImageReader.h"
#include "TestPipeline.h"
#include "WorkerProcess.h"

namespace {

using nlohmann::json;
using namespace Norvane;

// A scratch folder under the test build's directory, removed with its contents when the object
// goes out of scope. The test declares it before its workers, so they are destroyed first.
class Folder {
public:
    Folder()
    {
        std::string pattern = std::string(NV_TEST_BINARY_DIR) + "/e2e-filter-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            path_ = pattern;
        }
    }
    ~Folder()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Saturation 0, then a 3 x 3 box blur, run in process over the PNG.
std::string filteredInProcess(const std::string& png)
{
    // Failures here and in the read below come back as an empty string, which the caller's check
    // of the size turns into a test failure.
    PNGImageReader* reader = PNGImageReader::create();
    if (reader->initialize(NVFileSpec(png.c_str(), NVFileSpec::kUTF8), false, true) != 0) {
        reader->release();
        return {};
    }
    test::TestPipeline pipeline(reader);
    // Stages run in the order they are pushed, so this must match the order in kFilters. Each
    // kernel is created from the pixel properties of the stage before it; the blur therefore
    // follows what the saturation step puts out.
    pipeline.push([](NVIImageStage& previous) -> NVIImageStage* {
        NVIUniformAffineKernel* kernel = NVIUniformAffineKernel::create(previous.getPixelProps());
        kernel->setSaturate(0.0);
        NVIPixelTransformFilter* filter = NVIPixelTransformFilter::create();
        // The comma expression releases a filter that failed to initialize and then yields null,
        // so the pipeline is never handed a half-built stage.
        return filter->initialize(&previous, kernel) == 0 ? filter : (filter->release(), nullptr);
    });
    pipeline.push([](NVIImageStage& previous) -> NVIImageStage* {
        NVIUniformBoxKernel* kernel = NVIUniformBoxKernel::create(previous.getPixelProps());
        kernel->setSize(3, 3, -1.0);
        NVIPixelTransformFilter* filter = NVIPixelTransformFilter::create();
        return filter->initialize(&previous, kernel) == 0 ? filter : (filter->release(), nullptr);
    });
    std::unique_ptr<NVISceneBuffer> buffer;
    if (test::readScene(pipeline.last(), pipeline.wholeScene(), buffer) != 0) {
        return {};
    }
    // Three bytes per pixel in rows without padding: 83 columns give a row step of 249 bytes, and
    // 47 rows give 11703 bytes. The result can then be compared directly with what rgbSamples
    // returns.
    std::string out(std::size_t(buffer->getNumPixels()) * 3, '\0');
    buffer->exportData(out.data(), 3, std::ptrdiff_t(buffer->getNumCols()) * 3, 1);
    return out;
}

// An array of objects with one key each, because the order matters: a single JSON object of this
// library sorts its keys and would put "box-blur" ahead of "saturate".
const json kFilters = json::array({{{"saturate", 0}}, {{"box-blur", 3}}});

} // namespace

// The expected pixels are computed from the generated picture itself, so the test depends on its
// size but not on its content. The same filters then reach the worker by two routes, in a job and
// in a server's options, and both results must equal the in-process ones.
TEST(PixelFilters, TranscodeAndDecodeMatchTheInProcessChain)
{
    Folder folder;
    const std::string image = folder / "in.png";
    ASSERT_EQ(std::system(("convert -size 83x47 plasma:fractal -seed 4 -depth 8 PNG24:'" + image + "'").c_str()), 0);
    const std::string expected = filteredInProcess(image);
    ASSERT_EQ(expected.size(), 83u * 47u * 3u);
    const std::string source = rgbSamples(image);
    // Without this difference the comparisons below would prove nothing: a worker that ignored the
    // filters would pass them as well.
    ASSERT_NE(source, expected);

    const json job = {{"image", image}, {"outputfile", folder / "out.png"}, {"outputformat", "png"}, {"mag", 1},
                      {"filter", kFilters}};
    const WorkerResult r = runWorker({"transcoder", "-"}, frame(job.dump()));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of bytes of binary
    // samples.
    EXPECT_TRUE(rgbSamples(folder / "out.png") == expected);

    const std::uint16_t port = test::findFreeLoopbackPort();
    // The filters are given once, when the server starts; the query below does not mention them.
    RunningWorker worker({"server", std::to_string(port), "nope", json{{"filter", kFilters}}.dump()});
    ASSERT_TRUE(waitForServer(port));
    const std::string query = "/decode?image=" + test::urlEncode(image) + "&mag=1&outputformat=png";
    test::HttpReply reply = test::httpGet(port, query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::FILE* out = std::fopen((folder / "decoded.png").c_str(), "wb");
    std::fwrite(reply.body.data(), 1, reply.body.size(), out);
    // Closing flushes the buffered bytes, which has to happen before the file is read back.
    std::fclose(out);
    EXPECT_TRUE(rgbSamples(folder / "decoded.png") == expected);
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);

    // Without server options, a query's "filter" is only text.
    const std::uint16_t plainPort = test::findFreeLoopbackPort();
    RunningWorker plain({"server", std::to_string(plainPort), "nope", "{}"});
    ASSERT_TRUE(waitForServer(plainPort));
    // Sends the very JSON that worked as a server option, so a result equal to the source shows
    // that its place in the query, not its form, leaves it without effect.
    reply = test::httpGet(plainPort, query + "&filter=" + test::urlEncode(kFilters.dump()));
    ASSERT_EQ(reply.status, 200) << reply.body;
    out = std::fopen((folder / "plain.png").c_str(), "wb");
    std::fwrite(reply.body.data(), 1, reply.body.size(), out);
    std::fclose(out);
    EXPECT_TRUE(rgbSamples(folder / "plain.png") == source);
    ASSERT_TRUE(plain.send(frame("quit")));
    EXPECT_EQ(plain.wait().exitCode, 0);
}
