#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// A generated JPEG of the size (ImageMagick).
bool makeJpeg(const std::string& path, int width, int height)
{
    const std::string command = "convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                                " gradient:navy-orange '" + path + "'";
    return std::system(command.c_str()) == 0;
}

// "<width> <height>" of an image as ImageMagick reads it.
std::string identify(const std::string& path)
{
    const std::string command = "identify -format '%w %h' '" + path + "' 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return {};
    }
    char text[64] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, pipe);
    ::pclose(pipe);
    return std::string(text, n);
}

std::vector<json> parsedFrames(const std::string& bytes)
{
    std::vector<json> out;
    for (const std::string& payload : splitFrames(bytes)) {
        out.push_back(json::parse(payload));
    }
    return out;
}

TEST(TranscoderMode, JobReportsProgressInEighthsThenSuccess)
{
    JobFolder folder;
    ASSERT_TRUE(makeJpeg(folder / "in.jpg", 48, 64));
    const json job = {{"image", folder / "in.jpg"}, {"outputfile", folder / "out.jpg"}, {"mag", 1}};
    const WorkerResult r = runWorker({"transcoder", "-"}, frame(job.dump()));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<json> expected;
    for (int k = 0; k <= 8; ++k) {
        expected.push_back({{"complete", k / 8.0}, {"type", "progress"}});
    }
    expected.push_back({{"message", "transcode complete"}, {"type", "success"}});
    EXPECT_EQ(parsedFrames(r.out), expected);
    EXPECT_EQ(identify(folder / "out.jpg"), "48 64");
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"in.jpg", "out.jpg"}));
}

TEST(TranscoderMode, HalfSizeFromAJobFile)
{
    JobFolder folder;
    ASSERT_TRUE(makeJpeg(folder / "in.jpg", 300, 200));
    std::ofstream(folder / "job.json") << json{{"image", folder / "in.jpg"}, {"outputfile", folder / "out.jpg"},
                                               {"mag", 0.5}, {"quality", 90}}.dump();
    const WorkerResult r = runWorker({"transcoder", folder / "job.json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<json> frames = parsedFrames(r.out);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), json({{"message", "transcode complete"}, {"type", "success"}}));
    EXPECT_EQ(identify(folder / "out.jpg"), "150 100");
}

TEST(TranscoderMode, CancelAfterTheJobLeavesNoOutput)
{
    JobFolder folder;
    // Large enough that the decode is still running when the command is read.
    ASSERT_TRUE(makeJpeg(folder / "in.jpg", 3000, 2000));
    const json job = {{"image", folder / "in.jpg"}, {"outputfile", folder / "out.jpg"}, {"mag", 1}};
    const WorkerResult r = runWorker({"transcoder", "-"}, frame(job.dump()) + frame("cancel"));
    EXPECT_EQ(r.exitCode, 0);
    std::string rest;
    const std::vector<std::string> frames = splitFrames(r.out, &rest);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(frames.back(), R"({"message":"job canceled","type":"canceled"})");
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(json::parse(frames[i]).at("type"), "progress");
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{"in.jpg"});
}

// A running job ended by a termination signal, as by a cancel command (here
// while the Pyrion encoder runs), reports itself canceled and leaves neither
// the output nor its hidden temporary behind.
TEST(TranscoderMode, SignalsAndCancelEndARunningJobWithoutLeftovers)
{
    struct Case {
        const char* name;
        int width;
        int height;
        json output;
        int signal; // 0: the "cancel" command
    };
    const Case cases[] = {
        {"SIGTERM", 6000, 4000, {{"outputfile", "out.png"}}, SIGTERM},
        {"SIGINT", 6000, 4000, {{"outputfile", "out.png"}}, SIGINT},
        {"SIGHUP", 6000, 4000, {{"outputfile", "out.png"}}, SIGHUP},
        {"cancel during a Pyrion encode", 3000, 2000,
         {{"outputfile", "out.qv4"}, {"outputformat", "pyrion"}, {"cr", "lossless"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobFolder folder;
        ASSERT_TRUE(makeJpeg(folder / "in.jpg", c.width, c.height));
        json job = c.output;
        job["outputfile"] = folder / job.at("outputfile").get<std::string>();
        job["image"] = folder / "in.jpg";
        job["mag"] = 1;
        RunningWorker worker({"transcoder", "-"});
        ASSERT_TRUE(worker.send(frame(job.dump())));
        // The hidden output beside the target shows that the job runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (folder.names().size() < 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(folder.names().size(), 2u);
        ASSERT_TRUE(c.signal != 0 ? worker.signal(c.signal) : worker.send(frame("cancel")));
        const WorkerResult r = worker.wait();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::string> frames = splitFrames(r.out);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), R"({"message":"job canceled","type":"canceled"})");
        EXPECT_EQ(folder.names(), std::vector<std::string>{"in.jpg"});
    }
}

// Whether the process holds back SIGTERM, SIGINT and SIGHUP, as its kernel
// record of the blocked signals shows.
bool holdsTerminationSignals(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long wanted = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("SigBlk:")) {
            return (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted;
        }
    }
    return false;
}

// A job signalled in its first moments (while the process still loads its
// libraries, waiting for the job, reading the configuration, setting up its
// threads and cache, opening the image) ends as canceled like one signalled
// later, and leaves nothing behind: the process never dies of the signal.
// Signalled while it starts, before any code of the worker runs, it must be
// holding the signals: a signal then would otherwise end it without a word.
// (The span between the process's creation and its first instruction is the
// kernel's; no program can hold signals there.)
TEST(TranscoderMode, SignalsInTheFirstMomentsEndTheJobAsCanceled)
{
    struct Case {
        int signal;
        int delayMs; // after the job was sent; -1: before it is sent
        bool whileStarting; // sent as soon as the process holds the signals, else once it waits for its job
    };
    const Case cases[] = {
        {SIGTERM, 0, true}, {SIGINT, 0, true},  {SIGHUP, 0, true},   {SIGTERM, -1, false}, {SIGINT, -1, false},
        {SIGHUP, -1, false}, {SIGTERM, 0, false}, {SIGTERM, 10, false}, {SIGINT, 50, false},  {SIGHUP, 200, false},
    };
    JobFolder folder;
    // Large enough that no build finishes the job within the longest delay.
    ASSERT_TRUE(makeJpeg(folder / "in.jpg", 9000, 6000));
    const json job = {{"image", folder / "in.jpg"}, {"outputfile", folder / "out.png"}, {"mag", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "signal " << c.signal << " at " << c.delayMs << " ms"
                                        << (c.whileStarting ? " while it starts" : " once it waits for its job"));
        RunningWorker worker({"transcoder", "-"});
        ASSERT_TRUE(worker.started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        if (c.whileStarting) {
            // Asked without a pause: the process holds them from its first
            // instruction until the job's handlers are in place.
            bool held = false;
            while (!(held = holdsTerminationSignals(worker.pid())) && !waitsForInput(worker.pid()) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(held) << "the termination signals were never held while the process started";
        } else {
            // The process has started its job once it waits for the job's frame.
            while (!waitsForInput(worker.pid()) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        if (c.delayMs >= 0) {
            ASSERT_TRUE(worker.send(frame(job.dump())));
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
        }
        ASSERT_TRUE(worker.signal(c.signal));
        const WorkerResult r = worker.wait();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(splitFrames(r.out).empty() ? std::string() : splitFrames(r.out).back(),
                  R"({"message":"job canceled","type":"canceled"})");
        EXPECT_EQ(folder.names(), std::vector<std::string>{"in.jpg"});
    }
}

TEST(TranscoderMode, UnknownCommandIsReportedAndTheJobGoesOn)
{
    JobFolder folder;
    ASSERT_TRUE(makeJpeg(folder / "in.jpg", 3000, 2000));
    const json job = {{"image", folder / "in.jpg"}, {"outputfile", folder / "out.jpg"}, {"mag", 1}};
    const WorkerResult r =
        runWorker({"transcoder", "-"}, frame(job.dump()) + frame("Cancel") + frame("{}") + frame("cancel!") + frame(""));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("unknown command\nunknown command\n"), std::string::npos) << r.err;
    const std::vector<json> frames = parsedFrames(r.out);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), json({{"message", "transcode complete"}, {"type", "success"}}));
    EXPECT_EQ(identify(folder / "out.jpg"), "3000 2000");
}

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

// A job whose image names a file and then, past a NUL, something else reads
// nothing and writes nothing: it is answered with code 3, saying why.
TEST(TranscoderMode, NulInAPathIsRefused)
{
    JobFolder folder;
    ASSERT_TRUE(makeJpeg(folder / "small.jpg", 20, 10));
    const json job = {{"image", (folder / "small.jpg") + std::string("\0/nonexistent", 13)},
                      {"outputfile", folder / "o.png"},
                      {"mag", 1}};
    const WorkerResult r = runWorker({"transcoder", "-"}, frame(job.dump()));
    EXPECT_EQ(r.exitCode, 1);
    const std::vector<json> frames = parsedFrames(r.out);
    ASSERT_EQ(frames.size(), 1u) << r.out;
    EXPECT_EQ(frames[0].value("code", 0), 3);
    EXPECT_EQ(frames[0].value("message", ""), "could not read the job frame: 'image' holds a NUL character: " +
                                                  json(job["image"]).dump());
    EXPECT_EQ(folder.names(), std::vector<std::string>{"small.jpg"});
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

// Whether a program run without the capabilities that pass over file
// permissions is refused a file of mode 000, as a user who is not root is.
bool permissionsHold(const std::string& file)
{
    IsolatedRun run;
    run.file = "/bin/cat";
    run.argv = {"cat", file};
    run.withoutAccessOverride = true;
    const WorkerResult r = runIsolated(run);
    return r.exitCode == 1 && r.err.find("Permission denied") != std::string::npos;
}

// A job that cannot read its job or its source, or cannot write its output,
// says why: the system's reason follows the worker's own text (and libpng's
// or libtiff's), and the file is named. A full disk and a read-only folder
// are made in a mount namespace of the worker's own, where file
// permissions hold even for root.
TEST(TranscoderMode, FailuresNameTheirCause)
{
    JobFolder folder;
    ASSERT_EQ(std::system(("convert -seed 9 -size 400x300 plasma:fractal '" + (folder / "in.png") + "'").c_str()), 0);
    ASSERT_TRUE(makeJpeg(folder / "small.jpg", 20, 10));
    std::ofstream(folder / "file") << "a file, not a folder";
    std::filesystem::create_directory(folder / "disk");
    std::filesystem::create_directory(folder / "readonly");
    const std::string sources = folder / "sources";
    std::filesystem::create_directory(sources);
    ASSERT_EQ(std::system(("opj_compress -i '" + (folder / "in.png") + "' -o '" + sources + "/private.jp2' >/dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(::chmod((sources + "/private.jp2").c_str(), 0), 0);
    std::filesystem::create_symlink("loop.jp2", sources + "/loop.jp2");
    std::ofstream(sources + "/text.json") << "image = in.png";
    std::ofstream(sources + "/empty.json") << " \n";
    std::ofstream(sources + "/array.json") << R"([{"image": "in.png"}])";
    std::ofstream(sources + "/deep.json")
        << R"({"image": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    std::ofstream(sources + "/number.json")
        << json{{"image", 5}, {"outputfile", folder / "out.png"}, {"mag", 1}}.dump();
    // Exactly the bound, and one byte more: the first is read and judged as
    // JSON, the second refused for its size.
    constexpr std::size_t kMiB = 1024 * 1024;
    std::ofstream(sources + "/mib.json") << "[]" + std::string(kMiB - 2, ' ');
    std::ofstream(sources + "/mib1.json") << "[]" + std::string(kMiB - 1, ' ');
    // A source path too long for a message of 1,023 characters: it is quoted
    // by its first 169 and last 340 bytes.
    std::string longPath = folder / std::string(250, 'a');
    for (const char c : {'b', 'c', 'd'}) {
        longPath += "/" + std::string(250, c);
    }
    longPath += "/in.png";
    const auto quoted = [](const std::string& path) {
        return path.substr(0, 169) + "..." + path.substr(path.size() - 340);
    };
    const std::string longQuoted = quoted(longPath);
    // A file that is no PNG at a path of 4,049 bytes (the system takes up to
    // 4,095): the details quote it as messages do, keeping its end.
    std::string longestFolder = folder / std::string(250, 'e');
    while (longestFolder.size() < 4049 - 7 - 251) {
        longestFolder += "/" + std::string(250, 'f');
    }
    longestFolder += "/" + std::string(4049 - 7 - longestFolder.size() - 1, 'g');
    std::filesystem::create_directories(longestFolder);
    const std::string longestPath = longestFolder + "/no.png";
    ASSERT_EQ(longestPath.size(), 4049u);
    std::ofstream(longestPath) << "not a PNG";
    std::string why;
    const bool isolated = canIsolate(why);
    const bool permissions = isolated && permissionsHold(sources + "/private.jp2");
    struct Case {
        const char* name;
        std::string image;
        std::string output;
        const char* format;
        bool fullDisk;
        bool readOnly;
        bool permissions;     // needs file permissions that hold
        std::string jobFile;  // the job from this file instead of standard input
        int code;
        const char* field;
        std::string text;
        bool fullTemp = false;  // $TMPDIR on the full disk
    };
    const std::string in = folder / "in.png";
    const std::string small = folder / "small.jpg";
    const auto jobFile = [](const std::string& path, const std::string& what) {
        return "could not read job file '" + path + "': " + what;
    };
    const Case cases[] = {
        {"a missing folder", in, folder / "missing/out.png", "png", false, false, false, "", 1, "message",
         "could not open: '" + (folder / "missing/out.png") + "': no such file or directory"},
        {"a file for a folder", in, folder / "file/out.png", "png", false, false, false, "", 1, "message",
         "could not open: '" + (folder / "file/out.png") + "': not a directory"},
        {"a read-only folder", in, folder / "readonly/out.png", "png", false, true, false, "", 1, "message",
         "could not open: '" + (folder / "readonly/out.png") + "': read-only file system"},
        {"a full disk, PNG", in, folder / "disk/out.png", "png", true, false, false, "", 50465, "details",
         "PNG: libpng error 'Write Error: no space left on device' [50465]"},
        {"a full disk, TIFF", in, folder / "disk/out.tif", "tiff", true, false, false, "", 50411, "details",
         "TIFF: library error - TIFFAppendToStrip: Maximum TIFF file size exceeded: no space left on device [50411]"},
        // All of it still buffered when the output is closed.
        {"a full disk, a small JPEG", small, folder / "disk/out.jpg", "jpeg", true, false, false, "", 1, "message",
         "could not close: '" + (folder / "disk/out.jpg") + "': no space left on device"},
        {"a full disk, Pyrion", in, folder / "disk/out.qv4", "pyrion", true, false, false, "", 2002, "message",
         "could not write: '" + (folder / "disk/out.qv4") + "': no space left on device"},
        {"a source it may not read", sources + "/private.jp2", folder / "out.png", "png", false, false, true, "",
         50951, "message", "could not open '" + sources + "/private.jp2': permission denied"},
        {"a source that is a loop of links", sources + "/loop.jp2", folder / "out.png", "png", false, false, false,
         "", 3035, "message",
         "could not get file stats of '" + sources + "/loop.jp2': too many levels of symbolic links"},
        {"a missing job file", in, "", "", false, false, false, folder / "missing.json", 1, "message",
         jobFile(folder / "missing.json", "no such file or directory")},
        {"a folder for a job file", in, "", "", false, false, false, folder / "disk", 1, "message",
         jobFile(folder / "disk", "is a directory")},
        {"a job file that is no JSON", in, "", "", false, false, false, sources + "/text.json", 1, "message",
         jobFile(sources + "/text.json",
                 "not JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
                 "last read: 'i'")},
        {"an empty job file", in, "", "", false, false, false, sources + "/empty.json", 1, "message",
         jobFile(sources + "/empty.json", "it is empty")},
        {"a job file of a JSON array", in, "", "", false, false, false, sources + "/array.json", 1, "message",
         jobFile(sources + "/array.json", "it holds a JSON array, not an object")},
        {"a job file that never ends", in, "", "", false, false, false, "/dev/zero", 1, "message",
         jobFile("/dev/zero", "larger than 1 MiB, more than any job")},
        {"a job file of 1 MiB and a byte", in, "", "", false, false, false, sources + "/mib1.json", 1, "message",
         jobFile(sources + "/mib1.json", "larger than 1 MiB, more than any job")},
        {"a job file of 1 MiB", in, "", "", false, false, false, sources + "/mib.json", 1, "message",
         jobFile(sources + "/mib.json", "it holds a JSON array, not an object")},
        {"a job file nested 100,000 levels deep", in, "", "", false, false, false, sources + "/deep.json", 1,
         "message", jobFile(sources + "/deep.json", "nested deeper than 512 levels")},
        {"a job whose image is a number", in, "", "", false, false, false, sources + "/number.json", 3, "message",
         "could not parse image : 5"},
        {"a source path of more than 1,000 characters", longPath, folder / "out.png", "png", false, false, false, "",
         3035, "message", "could not get file stats of '" + longQuoted + "': no such file or directory"},
        {"a source path of 4,049 bytes that is no PNG", longestPath, folder / "out.png", "png", false, false, false,
         "", 7012, "details", "cannot open file - " + quoted(longestPath) + " [7012]"},
        {"a full scratch folder, Pyrion", in, folder / "out.qv4", "pyrion", true, false, false, "", 2002, "message",
         "could not write a scratch file of the Pyrion encoder in '" + (folder / "disk") +
             "': no space left on device",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.fullDisk || c.readOnly) && !isolated) {
            std::printf("skipped '%s': %s\n", c.name, why.c_str());
            continue;
        }
        if (c.permissions && !permissions) {
            std::printf("skipped '%s': file permissions do not hold for this test\n", c.name);
            continue;
        }
        const json job = {{"image", c.image}, {"outputfile", c.output}, {"outputformat", c.format}, {"mag", 1}};
        IsolatedRun run;
        run.file = NV_WORKER_EXE;
        run.argv = {NV_WORKER_EXE, "transcoder", c.jobFile.empty() ? "-" : c.jobFile};
        run.input = c.jobFile.empty() ? frame(job.dump()) : std::string();
        if (c.fullDisk) {
            run.fullFolders = {folder / "disk"};
        }
        if (c.fullTemp) {
            for (char** variable = environ; *variable; ++variable) {
                run.environment.emplace_back(*variable);
            }
            run.environment.push_back("TMPDIR=" + (folder / "disk"));
        }
        if (c.readOnly) {
            run.readOnlyFolders = {folder / "readonly"};
        }
        run.withoutAccessOverride = c.permissions;
        const WorkerResult r = isolated ? runIsolated(run) : runWorker({run.argv.begin() + 1, run.argv.end()}, run.input);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::vector<json> frames = parsedFrames(r.out);
        ASSERT_FALSE(frames.empty()) << r.err;
        EXPECT_EQ(frames.back().value("type", ""), "error");
        EXPECT_EQ(frames.back().value("code", 0), c.code) << frames.back().dump();
        EXPECT_EQ(frames.back().value(c.field, ""), c.text) << frames.back().dump();
    }
    // Nothing is left behind (the full disks went with their namespaces).
    EXPECT_EQ(folder.names(),
              (std::vector<std::string>{"disk", std::string(250, 'e'), "file", "in.png", "readonly", "small.jpg", "sources"}));
    if (!isolated) {
        GTEST_SKIP() << "the full disk and read-only cases: " << why;
    }
}

// Whether the process has ended (a zombie until it is waited for) within the
// time.
bool endsWithin(int pid, std::chrono::seconds time)
{
    const auto deadline = std::chrono::steady_clock::now() + time;
    for (;;) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const std::size_t state = stat.rfind(") ");
        if (state == std::string::npos || stat[state + 2] == 'Z') {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A job whose job file is a pipe nobody writes, one whose writer keeps it
// open without ending the job, or whose parent sent part of the job's frame,
// is still waiting for its job: a termination signal ends it as canceled.
TEST(TranscoderMode, SignalsEndAJobWaitingForItsJobFile)
{
    struct Case {
        const char* name;
        int signal;
        bool writer;         // a writer that sent part of the job and keeps the pipe open
        bool standardInput;  // part of the job's frame on standard input instead of a job file
    };
    const Case cases[] = {
        {"no writer, SIGTERM", SIGTERM, false, false},
        {"no writer, SIGINT", SIGINT, false, false},
        {"no writer, SIGHUP", SIGHUP, false, false},
        {"a writer that never ends, SIGTERM", SIGTERM, true, false},
        {"part of a frame, SIGTERM", SIGTERM, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobFolder folder;
        ASSERT_EQ(::mkfifo((folder / "job.json").c_str(), 0600), 0);
        RunningWorker worker({"transcoder", c.standardInput ? "-" : folder / "job.json"});
        ASSERT_TRUE(worker.started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        if (c.standardInput) {
            ASSERT_TRUE(worker.send(frame(R"({"image": "in.png"})").substr(0, 9)));
        }
        int writer = -1;
        if (c.writer) {
            // Opens once the worker has opened its end.
            while ((writer = ::open((folder / "job.json").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_GE(writer, 0);
            ASSERT_EQ(::write(writer, "{\"image\"", 8), 8);
        }
        // The worker has taken its handlers once it waits for the job.
        while (!waitsForInput(worker.pid()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(worker.signal(c.signal));
        // It ends with its input and the pipe still open, as a parent that
        // stopped sending leaves them.
        EXPECT_TRUE(endsWithin(worker.pid(), std::chrono::seconds(10)));
        const WorkerResult r = worker.wait(20000);
        if (writer >= 0) {
            ::close(writer);
        }
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::string> frames = splitFrames(r.out);
        EXPECT_EQ(frames.empty() ? std::string() : frames.back(), R"({"message":"job canceled","type":"canceled"})");
    }
}

} // namespace

namespace {

double psnr(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(static_cast<unsigned char>(a[i])) - double(static_cast<unsigned char>(b[i]));
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

json runJob(const json& job, WorkerResult* result = nullptr)
{
    const WorkerResult r = runWorker({"transcoder", "-"}, frame(job.dump()));
    if (result) {
        *result = r;
    }
    const std::vector<json> frames = parsedFrames(r.out);
    return frames.empty() ? json() : frames.back();
}

// The last frame of a job whose output cannot grow past `bytes` (a
// file-size limit, as a full disk would stop it). The worker inherits the
// limit, and the ignored signal: its writes past the limit then fail
// instead of ending the process.
json runJobWithFileSizeLimit(const json& job, rlim_t bytes, WorkerResult* result)
{
    rlimit saved{};
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) {
        return json();
    }
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        std::signal(SIGXFSZ, previous);
        return json();
    }
    const json last = runJob(job, result);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    return last;
}

const json kComplete = {{"message", "transcode complete"}, {"type", "success"}};

} // namespace

TEST(TranscoderFormats, JpegToJpegKeepsSizeAndPixelsWithinJpegTolerance)
{
    JobFolder folder;
    ASSERT_TRUE(makeJpeg(folder / "in.jpg", 257, 131));
    WorkerResult r;
    EXPECT_EQ(runJob({{"image", folder / "in.jpg"}, {"outputfile", folder / "out.jpg"}, {"mag", 1}, {"quality", 95}}, &r),
              kComplete)
        << r.err;
    EXPECT_EQ(identify(folder / "out.jpg"), "257 131");
    // A second lossy generation at quality 95 stays far above visible loss.
    EXPECT_GT(psnr(rgbSamples(folder / "in.jpg"), rgbSamples(folder / "out.jpg")), 38.0);
}

TEST(TranscoderFormats, PngToPngIsLossless)
{
    JobFolder folder;
    ASSERT_EQ(std::system(("convert -size 100x50 gradient:red-blue -depth 8 PNG24:'" + (folder / "in.png") + "'").c_str()), 0);
    WorkerResult r;
    EXPECT_EQ(runJob({{"image", folder / "in.png"}, {"outputfile", folder / "out.png"}, {"outputformat", "png"}, {"mag", 1}}, &r),
              kComplete)
        << r.err;
    EXPECT_EQ(identify(folder / "out.png"), "100 50");
    const std::string source = rgbSamples(folder / "in.png");
    ASSERT_EQ(source.size(), 100u * 50u * 3u);
    EXPECT_TRUE(rgbSamples(folder / "out.png") == source);
}

TEST(TranscoderFormats, MagnificationsGiveTheRoundedSceneSize)
{
    JobFolder folder;
    ASSERT_TRUE(makeJpeg(folder / "in.jpg", 202, 101));
    struct Case {
        double mag;
        const char* size;
    };
    // A "mag" scene covers the whole image: ceil(side x mag).
    for (const Case& c : {Case{0.25, "51 26"}, Case{3.0, "606 303"}, Case{0.125, "26 13"}}) {
        SCOPED_TRACE(c.mag);
        WorkerResult r;
        EXPECT_EQ(runJob({{"image", folder / "in.jpg"}, {"outputfile", folder / "out.png"}, {"outputformat", "png"}, {"mag", c.mag}},
                         &r),
                  kComplete)
            << r.err;
        EXPECT_EQ(identify(folder / "out.png"), c.size);
    }
}

TEST(TranscoderFormats, TileOutsideTheImageIsBackground)
{
    JobFolder folder;
    ASSERT_TRUE(makeJpeg(folder / "in.jpg", 200, 100));
    WorkerResult r;
    // Level 0, row 3, column 3: the scene (1536, 1536, 512, 512) lies beyond the image.
    EXPECT_EQ(runJob({{"image", folder / "in.jpg"}, {"outputfile", folder / "tile.png"}, {"outputformat", "png"}, {"tile", "0,3,3"}},
                     &r),
              kComplete)
        << r.err;
    EXPECT_EQ(identify(folder / "tile.png"), "512 512");
    const std::string samples = rgbSamples(folder / "tile.png");
    ASSERT_EQ(samples.size(), 512u * 512u * 3u);
    EXPECT_TRUE(samples == std::string(samples.size(), '\0'));
}

TEST(TranscoderFormats, PalettePngWithAlphaTableBecomesJpeg)
{
    // An RGB palette PNG opens with an alpha band (its colour table carries
    // alpha), which JPEG output drops through the alpha mask.
    JobFolder folder;
    ASSERT_EQ(std::system(("convert -size 64x32 gradient:red-blue -depth 8 PNG8:'" + (folder / "in.png") + "'").c_str()), 0);
    WorkerResult r;
    EXPECT_EQ(runJob({{"image", folder / "in.png"}, {"outputfile", folder / "out.jpg"}, {"mag", 1}}, &r), kComplete)
        << r.err;
    EXPECT_EQ(identify(folder / "out.jpg"), "64 32");
    // Every palette entry is opaque, so the colours survive within JPEG loss.
    EXPECT_GT(psnr(rgbSamples(folder / "in.png"), rgbSamples(folder / "out.jpg")), 30.0);
}

TEST(TranscoderFormats, BandMapReversesTheColourBands)
{
    JobFolder folder;
    // Red and blue both vary across the gradient, so a swap shows.
    ASSERT_TRUE(makeJpeg(folder / "in.jpg", 121, 67));
    WorkerResult r;
    EXPECT_EQ(runJob({{"image", folder / "in.jpg"},
                      {"outputfile", folder / "out.png"},
                      {"outputformat", "png"},
                      {"mag", 1},
                      {"bandmap", "2,1,0"}},
                     &r),
              kComplete)
        << r.err;
    const std::string source = rgbSamples(folder / "in.jpg");
    const std::string output = rgbSamples(folder / "out.png");
    ASSERT_EQ(source.size(), 121u * 67u * 3u);
    ASSERT_EQ(output.size(), source.size());
    std::size_t differing = 0;
    for (std::size_t i = 0; i < source.size(); i += 3) {
        differing += output[i] != source[i + 2] || output[i + 1] != source[i + 1] || output[i + 2] != source[i];
    }
    EXPECT_EQ(differing, 0u);

    // Band indices count from 0: a three-band image has no band 3.
    const json refused = runJob({{"image", folder / "in.jpg"},
                                 {"outputfile", folder / "bad.png"},
                                 {"outputformat", "png"},
                                 {"mag", 1},
                                 {"bandmap", "3,2,1"}},
                                &r);
    EXPECT_EQ(refused.value("type", ""), "error") << refused.dump();
    EXPECT_FALSE(std::filesystem::exists(folder / "bad.png"));
}

TEST(TranscoderFormats, JpegWithExifOrientationComesOutUpright)
{
    JobFolder folder;
    const std::string plain = folder / "plain.jpg";
    const std::string turned = folder / "turned.jpg";
    const std::string upright = folder / "upright.png";
    ASSERT_EQ(std::system(("convert -size 40x20 gradient:red-blue '" + plain + "'").c_str()), 0);
    // A 40x20 image whose EXIF says that it is to be shown turned a quarter
    // to the right (orientation 6). ImageMagick 6 does not write an EXIF
    // block of its own, so one is put after the start-of-image marker: a
    // little-endian TIFF header and one directory with the Orientation tag.
    std::ifstream in(plain, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 2u);
    const unsigned char tiff[] = {0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    const std::string payload = std::string("Exif\0\0", 6) + std::string(reinterpret_cast<const char*>(tiff), sizeof tiff);
    const std::size_t length = payload.size() + 2;
    const std::string app1 = std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) + payload;
    bytes.insert(2, app1);
    {
        std::ofstream out(turned, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(std::system(("convert '" + turned + "' -auto-orient '" + upright + "'").c_str()), 0);
    ASSERT_EQ(identify(upright), "20 40");
    WorkerResult r;
    EXPECT_EQ(runJob({{"image", turned}, {"outputfile", folder / "out.jpg"}, {"mag", 1}, {"quality", 95}}, &r),
              kComplete)
        << r.err;
    EXPECT_EQ(identify(folder / "out.jpg"), "20 40");
    EXPECT_GT(psnr(rgbSamples(upright), rgbSamples(folder / "out.jpg")), 35.0);
    // Viewers must not turn the upright output once more.
    std::FILE* pipe = ::popen(("identify -format '%[orientation]' '" + (folder / "out.jpg") + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char text[64] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, pipe);
    ::pclose(pipe);
    const std::string orientation(text, n);
    EXPECT_TRUE(orientation == "TopLeft" || orientation == "Undefined") << orientation;
}

// A GeoTIFF transcoded to LZW-compressed TIFF: GDAL reads the output with the
// source's coordinate system, placement and pixels.
TEST(TranscoderFormats, GeoTIFFToLZWTIFFKeepsCRSAndPixels)
{
    // Coordinate systems need GDAL's data, which an installed worker finds in
    // its data directory; here it is the system's.
    ::setenv("GDAL_DATA", "/usr/share/gdal", 0);
    JobFolder folder;
    ASSERT_EQ(std::system(("convert -seed 9 -size 300x200 plasma:fractal PNG24:'" + (folder / "in.png") + "'").c_str()),
              0);
    ASSERT_EQ(std::system(("gdal_translate -q -co TILED=YES -a_srs EPSG:32633 -a_ullr 500000 4000000 503000 3998000 '" +
                           (folder / "in.png") + "' '" + (folder / "in.tif") + "'")
                              .c_str()),
              0);
    WorkerResult r;
    EXPECT_EQ(runJob({{"image", folder / "in.tif"},
                      {"outputfile", folder / "out.tif"},
                      {"outputformat", "tiff"},
                      {"tiffcompression", "lzw"},
                      {"mag", 1}},
                     &r),
              kComplete)
        << r.err;
    const auto info = [&](const std::string& name) {
        std::FILE* pipe = ::popen(("gdalinfo -json '" + (folder / name) + "' 2>/dev/null").c_str(), "r");
        std::string out;
        char buffer[4096];
        std::size_t n;
        while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        if (pipe)
            ::pclose(pipe);
        return out.empty() ? json() : json::parse(out);
    };
    const json in = info("in.tif");
    const json out = info("out.tif");
    ASSERT_FALSE(out.is_null());
    EXPECT_EQ(out["geoTransform"], in["geoTransform"]);
    EXPECT_EQ(out["coordinateSystem"]["wkt"], in["coordinateSystem"]["wkt"]);
    EXPECT_EQ(out["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"], "LZW");
    const std::string source = rgbSamples(folder / "in.tif");
    ASSERT_EQ(source.size(), 300u * 200u * 3u);
    EXPECT_TRUE(rgbSamples(folder / "out.tif") == source);
}

TEST(TranscoderFormats, PyrionOutputAtEachCompressionRatio)
{
    JobFolder folder;
    // A textured image, so that every ratio makes a difference.
    ASSERT_EQ(std::system(("convert -seed 3 -size 300x200 plasma:fractal -quality 95 '" + (folder / "in.jpg") + "'").c_str()), 0);
    const auto sizeOf = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        return in ? static_cast<std::int64_t>(in.tellg()) : std::int64_t{-1};
    };
    std::map<std::string, std::int64_t> sizes;
    for (const json& cr : {json("lossless"), json("default"), json("8")}) {
        SCOPED_TRACE(cr.dump());
        const std::string out = folder / ("out-" + cr.get<std::string>() + ".qv4");
        WorkerResult r;
        EXPECT_EQ(runJob({{"image", folder / "in.jpg"}, {"outputfile", out}, {"outputformat", "pyrion"}, {"mag", 1},
                          {"cr", cr}},
                         &r),
                  kComplete)
            << r.err;
        std::ifstream in(out, std::ios::binary);
        char head[8] = {};
        in.read(head, 8);
        EXPECT_EQ(std::string(head, 8), std::string("pyrn\x03\x04\x00\x61", 8));
        sizes[cr.get<std::string>()] = sizeOf(out);
    }
    EXPECT_GT(sizes["lossless"], sizes["8"]);
    EXPECT_GT(sizes["8"], sizes["default"]);
    // "default" aims at a twentieth of the RGB samples; headers, metadata
    // and the lossless opaque alpha come on top.
    EXPECT_LE(sizes["default"], 300 * 200 * 3 / 20 + 3000);

    const std::string sized = folder / "sized.qv4";
    WorkerResult r;
    EXPECT_EQ(runJob({{"image", folder / "in.jpg"}, {"outputfile", sized}, {"outputformat", "pyrion"}, {"mag", 1},
                      {"filesize", 6000}},
                     &r),
              kComplete)
        << r.err;
    EXPECT_LE(sizeOf(sized), 6000 + 3000);
    EXPECT_GT(sizeOf(sized), 3000);

    // Too small for a wavelet level: the job fails and leaves nothing.
    ASSERT_TRUE(makeJpeg(folder / "small.jpg", 40, 20));
    const std::string small = folder / "small.qv4";
    const json failed =
        runJob({{"image", folder / "small.jpg"}, {"outputfile", small}, {"outputformat", "pyrion"}, {"mag", 1}}, &r);
    EXPECT_EQ(failed.value("code", 0), 50703) << failed.dump();
    EXPECT_EQ(sizeOf(small), -1);
}

TEST(TranscoderFormats, JpegThroughLosslessPyrionBackToPngKeepsThePixels)
{
    JobFolder folder;
    ASSERT_EQ(std::system(("convert -seed 5 -size 203x137 plasma:fractal -quality 90 '" + (folder / "in.jpg") + "'").c_str()), 0);
    WorkerResult r;
    ASSERT_EQ(runJob({{"image", folder / "in.jpg"}, {"outputfile", folder / "mid.qv4"}, {"outputformat", "pyrion"},
                      {"mag", 1}, {"cr", "lossless"}},
                     &r),
              kComplete)
        << r.err;
    ASSERT_EQ(runJob({{"image", folder / "mid.qv4"}, {"outputfile", folder / "out.png"}, {"outputformat", "png"}, {"mag", 1}},
                     &r),
              kComplete)
        << r.err;
    EXPECT_EQ(identify(folder / "out.png"), "203 137");
    const std::string source = rgbSamples(folder / "in.jpg");
    ASSERT_EQ(source.size(), 203u * 137u * 3u);
    EXPECT_TRUE(rgbSamples(folder / "out.png") == source);
    // At 20:1 the pixels stay close.
    ASSERT_EQ(runJob({{"image", folder / "in.jpg"}, {"outputfile", folder / "lossy.qv4"}, {"outputformat", "pyrion"},
                      {"mag", 1}, {"cr", "20"}},
                     &r),
              kComplete)
        << r.err;
    ASSERT_EQ(runJob({{"image", folder / "lossy.qv4"}, {"outputfile", folder / "lossy.png"}, {"outputformat", "png"},
                      {"mag", 1}},
                     &r),
              kComplete)
        << r.err;
    EXPECT_GT(psnr(rgbSamples(folder / "lossy.png"), source), 30.0);
}

// An output that cannot grow past a few kilobytes (a file-size limit, as a
// full disk would) fails the Pyrion job with the write error and leaves no
// partial file.
TEST(TranscoderFormats, PyrionWriteFailureLeavesNoPartialOutput)
{
    JobFolder folder;
    ASSERT_EQ(std::system(("convert -seed 9 -size 400x300 plasma:fractal '" + (folder / "in.png") + "'").c_str()), 0);
    WorkerResult r;
    const json result = runJobWithFileSizeLimit({{"image", folder / "in.png"}, {"outputfile", folder / "out.qv4"},
                                                 {"outputformat", "pyrion"}, {"mag", 1}, {"cr", "lossless"}},
                                                16384, &r);
    EXPECT_EQ(result.value("type", ""), "error") << result.dump() << r.err;
    EXPECT_EQ(result.value("code", 0), 2002) << result.dump();
    EXPECT_EQ(folder.names(), std::vector<std::string>{"in.png"});
}

// A TIFF job whose output stops growing fails with libtiff's message and the
// system's reason for it, and leaves no partial file.
TEST(TranscoderFormats, TIFFWriteFailureNamesItsCause)
{
    JobFolder folder;
    ASSERT_EQ(std::system(("convert -seed 9 -size 400x300 plasma:fractal '" + (folder / "in.png") + "'").c_str()), 0);
    WorkerResult r;
    const json result = runJobWithFileSizeLimit({{"image", folder / "in.png"}, {"outputfile", folder / "out.tif"},
                                                 {"outputformat", "tiff"}, {"mag", 1}},
                                                16384, &r);
    EXPECT_EQ(result.value("type", ""), "error") << result.dump() << r.err;
    EXPECT_NE(result.value("details", "").find(": file too large"), std::string::npos) << result.dump();
    EXPECT_EQ(folder.names(), std::vector<std::string>{"in.png"});
}
