#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "WorkerProcess.h"

namespace {

using nlohmann::json;

// A fresh folder for a job's files, removed with them.
class JobFolder {
public:
    JobFolder()
    {
        std::string pattern = std::string(NV_TEST_BINARY_DIR) + "/e2e-transcoder-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            path_ = pattern;
        }
    }
    ~JobFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string path_;
};

TEST(TranscoderMode, ClosedInputIsAJobWithoutImage)
{
    const WorkerResult r = runWorker({"transcoder", "-"});
    EXPECT_EQ(r.exitCode, 1);
    std::string rest;
    const auto frames = splitFrames(r.out, &rest);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(frames[0],
              R"({"code":4,"details":"bad calling context [4]","message":"missing 'image' parameter","type":"error"})");
}

TEST(TranscoderMode, JobWithoutOutputFileCreatesNothing)
{
    JobFolder folder;
    std::ofstream(folder / "in.png") << "not a png";
    const WorkerResult r = runWorker({"transcoder", "-"}, frame(json{{"image", folder / "in.png"}, {"mag", 1}}.dump()));
    EXPECT_EQ(r.exitCode, 1);
    const auto frames = splitFrames(r.out);
    ASSERT_EQ(frames.size(), 1u);
    const json message = json::parse(frames[0]);
    EXPECT_EQ(message.at("code"), 4);
    EXPECT_EQ(message.at("message"), "missing 'outputfile' parameter");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"in.png"});
}

TEST(TranscoderMode, FailedDecodeLeavesNoOutput)
{
    JobFolder folder;
    std::ofstream(folder / "in.png") << "not a png";
    std::ofstream(folder / "kept.jpg") << "an earlier output";
    const json job = {{"image", folder / "in.png"}, {"outputfile", folder / "kept.jpg"}, {"mag", 1}};
    // The job comes from a file, and a command that follows is read alongside.
    std::ofstream(folder / "job.json") << job.dump();
    const WorkerResult r = runWorker({"transcoder", folder / "job.json"}, frame("nothing") + frame("{}"));
    EXPECT_EQ(r.exitCode, 1);
    const auto frames = splitFrames(r.out);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(json::parse(frames[0]).at("type"), "error");
    // Neither a partial output nor damage to the file that was there.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"in.png", "job.json", "kept.jpg"}));
    std::ifstream kept(folder / "kept.jpg");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier output");
}

TEST(TranscoderMode, JobFileThatIsNoJSON)
{
    JobFolder folder;
    std::ofstream(folder / "job.json") << "image = in.png";
    for (const std::string& path : {folder / "job.json", folder / "missing.json"}) {
        SCOPED_TRACE(path);
        const WorkerResult r = runWorker({"transcoder", path});
        EXPECT_EQ(r.exitCode, 1);
        const auto frames = splitFrames(r.out);
        ASSERT_EQ(frames.size(), 1u);
        const json message = json::parse(frames[0]);
        EXPECT_EQ(message.at("code"), 1);
        EXPECT_EQ(message.at("message").get<std::string>().rfind("[json.exception.parse_error.", 0), 0u);
        EXPECT_FALSE(message.contains("details"));
    }
}

} // namespace
