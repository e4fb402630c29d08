// Colour profiles, colour-space conversion, added alpha and watermarks seen
// from outside: the worker started as its parent does, images and oracles
// made with ImageMagick and Little CMS's own tificc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "HttpTestClient.h"
#include "IccTestProfiles.h"
#include "WorkerProcess.h"

namespace {

using nlohmann::json;
using Norvane::test::findFreeLoopbackPort;
using Norvane::test::httpGet;
using Norvane::test::HttpReply;
using Norvane::test::urlEncode;

// Scratch folder of one test, filled with the ICC profiles that both the worker and tificc are
// given. Tests declare it before a Server, so at the end of a test the worker stops first and the
// folder goes after it.
class Folder {
public:
    Folder()
    {
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, and
        // path_ is taken from it only on success.
        std::string pattern = std::string(NV_TEST_BINARY_DIR) + "/e2e-color-XXXXXX";
        if (::mkdtemp(pattern.data())) {
            path_ = pattern;
        }
        // These writes build their names through operator/, so they have to come after path_ is
        // set.
        Norvane::test::writeBytes(*this / "srgb.icc", Norvane::test::makeSRGBProfile());
        Norvane::test::writeBytes(*this / "cmyk.icc", Norvane::test::makeCMYKProfile());
        Norvane::test::writeBytes(*this / "gray.icc", Norvane::test::makeGrayProfile());
        Norvane::test::writeBytes(*this / "wide.icc", Norvane::test::makeWideRGBProfile());
    }
    ~Folder()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // Gives a plain string, not a filesystem path, so that it can be joined into shell commands
    // and put into JSON jobs as it is.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// True only when the shell reports exit status 0. A tool that is not installed therefore fails the
// ASSERT_TRUE around the call instead of leaving a file missing for later steps.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Collects standard output byte for byte, zero bytes included, so it serves for raw samples and
// ICC data as well as text. The exit status is not looked at: a command that fails shows up as an
// empty or short string, which is why many callers check the size first.
std::string output(const std::string& command)
{
    std::string out;
    if (std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
            out.append(buf, n);
        }
        ::pclose(pipe);
    }
    return out;
}

// Raw 8-bit samples of an image as ImageMagick decodes it ("rgb", "gray", "cmyk").
std::string samples(const std::string& path, const std::string& layout)
{
    // The layout sets the bytes per pixel, row by row without a header: 3 for "rgb", 4 for "cmyk".
    // A 64x48 image gives 9216 bytes as "rgb".
    return output("convert '" + path + "' -depth 8 " + layout + ":-");
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only builds the command; the caller runs it. -n ignores a profile embedded in the input, so the
// conversion depends on the two named profiles alone; -t0 is the perceptual intent and -w8 writes
// 8-bit samples. File names are put in single quotes and must not contain one.
std::string tificc(const Folder& folder, const std::string& from, const std::string& to, const std::string& in,
                   const std::string& out)
{
    return "tificc -n -t0 -w8 -i '" + (folder / from) + "' -o '" + (folder / to) + "' '" + in + "' '" + out + "'";
}

// The largest difference of two equally long sample strings (256 when they differ in length).
int maxDifference(const std::string& a, const std::string& b)
{
    // Two empty strings count as different too, so tools that fail on both sides cannot make a
    // comparison pass. 256 is out of reach for real samples, whose difference is at most 255.
    if (a.size() != b.size() || a.empty()) {
        return 256;
    }
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // char may be signed, hence the step through unsigned char: 0xFF against 0x01 has to be
        // 254, not 2.
        worst = std::max(worst, std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i]))));
    }
    return worst;
}

// A worker in server mode on a free loopback port, with the folder's sRGB and CMYK profiles as its
// configured ones. The constructor returns once the worker answers; the destructor of worker_ ends
// it.
class Server {
public:
    explicit Server(const Folder& folder)
        : port_(findFreeLoopbackPort()),
          worker_({"server", std::to_string(port_), "nope",
                   json{{"rgbcolorprofile", folder / "srgb.icc"}, {"cmykcolorprofile", folder / "cmyk.icc"}}.dump()})
    {
        // A 400 for the unknown path shows that the server is listening and handling requests; any
        // other status means trying again after 20 ms. If the 30 seconds run out the constructor
        // still returns, and the test then fails at its first status check.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (httpGet(port_, "/nope").status != 400 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The image path is encoded here, but options are appended as they stand, so they must start
    // with "&" and be valid in a URL already.
    HttpReply decode(const std::string& image, const std::string& options)
    {
        return httpGet(port_, "/decode?image=" + urlEncode(image) + "&mag=1" + options);
    }

private:
    // Has to stay declared before worker_: members are initialised in this order, and the worker's
    // arguments read the port.
    std::uint16_t port_;
    RunningWorker worker_;
};

// A colourful RGB TIFF and its CMYK separation through the test profile.
void makeCmykJpegs(const Folder& folder)
{
    // The fixed seed makes the plasma image the same on each run. The ASSERT_ macros return from
    // the function they are in, which is why this helper returns void.
    ASSERT_TRUE(run("convert -size 64x48 -seed 7 plasma: -depth 8 -type TrueColor '" + (folder / "rgb.tif") + "'"));
    ASSERT_TRUE(run(tificc(folder, "srgb.icc", "cmyk.icc", folder / "rgb.tif", folder / "cmyk.tif")));
    // tificc was not told to embed a profile, so this JPEG carries none. The next command attaches
    // cmyk.icc: for an image without a profile, -profile assigns one and leaves the samples alone.
    ASSERT_TRUE(run("convert '" + (folder / "cmyk.tif") + "' -quality 95 '" + (folder / "plain-cmyk.jpg") + "'"));
    ASSERT_TRUE(run("convert '" + (folder / "cmyk.tif") + "' -profile '" + (folder / "cmyk.icc") + "' -quality 95 '" +
                    (folder / "cmyk.jpg") + "'"));
}

} // namespace

// Compares the worker's PNG with tificc's result for the same JPEG, and then looks at the colour
// space chosen for JPEG output.
TEST(ColorManagement, CmykJpegWithItsProfileDecodesToTheSameRgbAsTificc)
{
    Folder folder;
    makeCmykJpegs(folder);
    // The oracle: the JPEG's CMYK samples through tificc to sRGB.
    ASSERT_TRUE(run("convert '" + (folder / "cmyk.jpg") + "' '" + (folder / "decoded.tif") + "'"));
    // The oracle starts from the decoded JPEG and not from cmyk.tif. JPEG compression has changed
    // the samples, and only the decoded ones are what the worker sees, so a difference of 0 can be
    // demanded.
    ASSERT_TRUE(run(tificc(folder, "cmyk.icc", "srgb.icc", folder / "decoded.tif", folder / "expected.tif")));
    const std::string expected = samples(folder / "expected.tif", "rgb");
    // Makes sure the oracle itself is there before anything is compared with it.
    ASSERT_EQ(expected.size(), 64u * 48u * 3u);

    Server server(folder);
    HttpReply reply = server.decode(folder / "cmyk.jpg", "&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before ImageMagick opens it.
    std::ofstream(folder / "out.png", std::ios::binary) << reply.body;
    EXPECT_EQ(maxDifference(samples(folder / "out.png", "rgb"), expected), 0);

    // JPEG output asked for RGB is an RGB JPEG; JPEG can hold CMYK, so
    // without a colour space the image stays CMYK.
    const std::pair<std::string, std::string> jpegs[] = {{"&colorspace=RGB", "sRGB"}, {"", "CMYK"}};
    // Both passes write out.jpg; opening it truncates what the pass before left.
    for (const auto& [options, colorSpace] : jpegs) {
        reply = server.decode(folder / "cmyk.jpg", options);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "image/jpeg");
        std::ofstream(folder / "out.jpg", std::ios::binary) << reply.body;
        EXPECT_EQ(output("identify -format '%[colorspace]' '" + (folder / "out.jpg") + "'"), colorSpace);
    }
}

// Rebuilds the expected RGB here with the plain formula, and then decodes the same file with
// correction on to see that the profile takes over.
TEST(ColorManagement, WithoutColourCorrectionCmykBecomesRgbByTheFormula)
{
    Folder folder;
    makeCmykJpegs(folder);
    const std::string cmyk = samples(folder / "plain-cmyk.jpg", "cmyk");
    // Also guarantees whole groups of four, which the loop below relies on when it reads cmyk[i +
    // 3].
    ASSERT_EQ(cmyk.size(), 64u * 48u * 4u);
    std::string expected;
    for (std::size_t i = 0; i < cmyk.size(); i += 4) {
        const float K = static_cast<unsigned char>(cmyk[i + 3]);
        const float f = 1.0f - K / 255.0f;
        for (int b = 0; b < 3; ++b) {
            const float X = static_cast<unsigned char>(cmyk[i + b]);
            // The mean of two estimates: black scaling the ink, and black averaged with it. With X
            // = 100 and K = 50, f is about 0.804, the halves are about 62.3 and 90, and the sample
            // becomes 152. No ink gives 255 and full ink with full black gives 0, so the result
            // fits a byte.
            const float v = (255.0f - (f * X + K)) * 0.5f + (255.0f - (K + X) * 0.5f) * 0.5f;
            // Rounds to the nearest whole number, halves upwards. The comparison allows no
            // difference, so the rounding matters as much as the formula.
            expected.push_back(static_cast<char>(static_cast<int>(std::floor(double(v) + 0.5))));
        }
    }
    Server server(folder);
    HttpReply reply = server.decode(folder / "plain-cmyk.jpg", "&outputformat=png&colorcorrect=false");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(folder / "formula.png", std::ios::binary) << reply.body;
    EXPECT_EQ(maxDifference(samples(folder / "formula.png", "rgb"), expected), 0);

    // With correction on, the configured CMYK profile is the source's.
    reply = server.decode(folder / "plain-cmyk.jpg", "&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(folder / "corrected.png", std::ios::binary) << reply.body;
    // This JPEG has no profile of its own, so the oracle names cmyk.icc, the same file the server
    // was started with as cmykcolorprofile.
    ASSERT_TRUE(run("convert '" + (folder / "plain-cmyk.jpg") + "' '" + (folder / "decoded.tif") + "'"));
    ASSERT_TRUE(run(tificc(folder, "cmyk.icc", "srgb.icc", folder / "decoded.tif", folder / "expected.tif")));
    EXPECT_EQ(maxDifference(samples(folder / "corrected.png", "rgb"), samples(folder / "expected.tif", "rgb")), 0);
}

// The source has one channel and the result three, so the grey profile has to be applied on the
// way to sRGB, not just the grey value copied.
TEST(ColorManagement, GreyJpegWithAGreyProfileRendersAsRgbLikeTificc)
{
    Folder folder;
    ASSERT_TRUE(run("convert -size 64x48 gradient: -colorspace Gray -depth 8 '" + (folder / "gray.tif") + "'"));
    ASSERT_TRUE(run("convert '" + (folder / "gray.tif") + "' -profile '" + (folder / "gray.icc") + "' '" +
                    (folder / "gray.jpg") + "'"));
    // As with CMYK, the oracle is fed the samples of the finished JPEG, so compression losses are
    // the same on both sides.
    ASSERT_TRUE(run("convert '" + (folder / "gray.jpg") + "' '" + (folder / "decoded.tif") + "'"));
    ASSERT_TRUE(run(tificc(folder, "gray.icc", "srgb.icc", folder / "decoded.tif", folder / "expected.tif")));
    Server server(folder);
    HttpReply reply = server.decode(folder / "gray.jpg", "&outputformat=png&colorspace=RGB");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(folder / "out.png", std::ios::binary) << reply.body;
    EXPECT_EQ(maxDifference(samples(folder / "out.png", "rgb"), samples(folder / "expected.tif", "rgb")), 0);
    // Without a colour-space change the grey image stays grey.
    reply = server.decode(folder / "gray.jpg", "&outputformat=png");
    ASSERT_EQ(reply.status, 200) << reply.body;
}

// Runs each format once with and once without embedding, as a transcoder job sent in one frame on
// standard input. The last frame the worker writes carries the outcome.
TEST(ColorManagement, TranscodeEmbedsTheTargetProfileOnlyWhenAsked)
{
    Folder folder;
    ASSERT_TRUE(run("convert -size 40x30 gradient:red-blue -depth 8 PNG24:'" + (folder / "in.png") + "'"));
    struct Case {
        const char* format;
        const char* suffix;
        const char* colorSpace;
        const char* profile;
    };
    // PNG cannot hold CMYK, so it gets the RGB case, while JPEG and TIFF are converted to CMYK.
    for (const Case& c : {Case{"jpeg", "jpg", "CMYK", "cmyk.icc"}, Case{"png", "png", "RGB", "srgb.icc"},
                          Case{"tiff", "tif", "CMYK", "cmyk.icc"}}) {
        // Embedding comes first and both passes use the same output name, so a file left over from
        // the first pass would be caught in the second by its profile.
        for (const bool embed : {true, false}) {
            SCOPED_TRACE(std::string(c.format) + (embed ? " embedded" : " not embedded"));
            const std::string out = folder / (std::string("out.") + c.suffix);
            const json job = {{"image", folder / "in.png"},       {"outputfile", out},
                              {"outputformat", c.format},         {"mag", 1},
                              {"colorspace", c.colorSpace},       {"sourcecolorprofile", folder / "srgb.icc"},
                              {"colorprofile", folder / c.profile}, {"embedcolorprofile", embed}};
            const WorkerResult r = runWorker({"transcoder", "-"}, frame(job.dump()));
            const std::vector<std::string> frames = splitFrames(r.out);
            // Must be an ASSERT: frames.back() below is undefined on an empty vector.
            ASSERT_FALSE(frames.empty()) << r.err;
            EXPECT_EQ(json::parse(frames.back()).value("type", ""), "success") << frames.back();
            // With -b exiftool writes the profile's raw bytes, so it can be compared with the
            // profile file byte for byte.
            const std::string embedded = output("exiftool -icc_profile -b '" + out + "'");
            EXPECT_EQ(embedded == slurp(folder / c.profile), embed);
            // Needed beside the check above: when nothing should be embedded, that one would also
            // accept some other profile.
            EXPECT_EQ(embedded.empty(), !embed);
        }
    }
}

// Compares whole images with tificc at both sample depths, first RGB to RGB as PNG and then RGB to
// CMYK as TIFF. Both formats are lossless here, so equality is exact.
TEST(ColorManagement, TiffsThroughProfilesEqualTificcAndCarryTheTarget)
{
    Folder folder;
    ASSERT_TRUE(run("convert -size 64x48 -seed 7 plasma: -depth 16 -type TrueColor '" + (folder / "rgb16.tif") + "'"));
    // Derived from the 16-bit file, so both depths show the same picture.
    ASSERT_TRUE(run("convert '" + (folder / "rgb16.tif") + "' -depth 8 '" + (folder / "rgb8.tif") + "'"));
    // 8 and 16 bits, RGB to RGB: lossless PNG output, equal sample for sample.
    for (const std::string depth : {"8", "16"}) {
        SCOPED_TRACE(depth + " bits");
        const std::string in = folder / ("rgb" + depth + ".tif");
        ASSERT_TRUE(run("tificc -n -t0 -w" + depth + " -i '" + (folder / "srgb.icc") + "' -o '" + (folder / "wide.icc") +
                        "' '" + in + "' '" + (folder / "expected.tif") + "'"));
        // The job names the same source and target profiles as the tificc command above; the
        // comparison only means something while the two agree.
        const json job = {{"image", in},
                          {"outputfile", folder / "out.png"},
                          {"outputformat", "png"},
                          {"mag", 1},
                          {"sourcecolorprofile", folder / "srgb.icc"},
                          {"colorprofile", folder / "wide.icc"},
                          {"embedcolorprofile", true}};
        const WorkerResult r = runWorker({"transcoder", "-"}, frame(job.dump()));
        const std::vector<std::string> frames = splitFrames(r.out);
        ASSERT_FALSE(frames.empty()) << r.err;
        EXPECT_EQ(json::parse(frames.back()).value("type", ""), "success") << frames.back();
        // Read at 16 bits for both depths. An 8-bit sample v is widened to v * 257 on both sides,
        // so the size is 6 bytes per pixel either way and equality is not affected.
        const std::string expected = output("convert '" + (folder / "expected.tif") + "' -depth 16 rgb:-");
        ASSERT_EQ(expected.size(), 64u * 48u * 6u);
        // Compared inside EXPECT_TRUE, so a failure does not print thousands of raw bytes as
        // EXPECT_EQ would.
        EXPECT_TRUE(output("convert '" + (folder / "out.png") + "' -depth 16 rgb:-") == expected);
        EXPECT_TRUE(output("exiftool -icc_profile -b '" + (folder / "out.png") + "'") == slurp(folder / "wide.icc"));
    }
    // 8 and 16 bits, sRGB to CMYK, written as TIFF.
    for (const std::string depth : {"8", "16"}) {
        SCOPED_TRACE(depth + " bits to CMYK");
        const std::string in = folder / ("rgb" + depth + ".tif");
        ASSERT_TRUE(run("tificc -n -t0 -w" + depth + " -i '" + (folder / "srgb.icc") + "' -o '" + (folder / "cmyk.icc") +
                        "' '" + in + "' '" + (folder / "expected.tif") + "'"));
        const json job = {{"image", in},           {"outputfile", folder / "out.tif"},
                          {"outputformat", "tiff"}, {"mag", 1},
                          {"colorspace", "CMYK"},   {"sourcecolorprofile", folder / "srgb.icc"},
                          {"colorprofile", folder / "cmyk.icc"}, {"embedcolorprofile", true}};
        const WorkerResult r = runWorker({"transcoder", "-"}, frame(job.dump()));
        const std::vector<std::string> frames = splitFrames(r.out);
        ASSERT_FALSE(frames.empty()) << r.err;
        EXPECT_EQ(json::parse(frames.back()).value("type", ""), "success") << frames.back();
        const std::string expected = output("convert '" + (folder / "expected.tif") + "' -depth 16 cmyk:-");
        // Four channels of two bytes each make 8 bytes per pixel.
        ASSERT_EQ(expected.size(), 64u * 48u * 8u);
        EXPECT_TRUE(output("convert '" + (folder / "out.tif") + "' -depth 16 cmyk:-") == expected);
        EXPECT_TRUE(output("exiftool -icc_profile -b '" + (folder / "out.tif") + "'") == slurp(folder / "cmyk.icc"));
    }
}

// Three jobs on one input: a watermark at full size, the same at half size, and an added alpha
// band.
TEST(AlphaAndWatermark, TranscodeStampsAWatermarkAndAddsAlpha)
{
    Folder folder;
    ASSERT_TRUE(run("convert -size 120x80 gradient:yellow-navy -depth 8 PNG24:'" + (folder / "in.png") + "'"));
    // Opaque red on the left half, half-transparent green on the right.
    ASSERT_TRUE(run("convert -size 20x20 xc:'rgba(255,0,0,1)' -size 20x20 xc:'rgba(0,255,0,0.5)' +append -depth 8 "
                    "PNG32:'" + (folder / "mark.png") + "'"));
    // ImageMagick's version of the stamp: -dissolve 50 corresponds to the job's transparency of
    // 0.5. The 40x20 mark is centred on 120x80, so it covers columns 40 to 79 and rows 30 to 49.
    ASSERT_TRUE(run("composite -dissolve 50 -gravity center '" + (folder / "mark.png") + "' '" + (folder / "in.png") +
                    "' -depth 8 PNG24:'" + (folder / "expected.png") + "'"));
    const json job = {{"image", folder / "in.png"},
                      {"outputfile", folder / "out.png"},
                      {"outputformat", "png"},
                      {"mag", 1},
                      {"watermark", {{"filepath", folder / "mark.png"}, {"transparency", 0.5}}}};
    WorkerResult r = runWorker({"transcoder", "-"}, frame(job.dump()));
    std::vector<std::string> frames = splitFrames(r.out);
    ASSERT_FALSE(frames.empty()) << r.err;
    EXPECT_EQ(json::parse(frames.back()).value("type", ""), "success") << frames.back();
    const std::string expected = samples(folder / "expected.png", "rgb");
    ASSERT_EQ(expected.size(), 120u * 80u * 3u);
    // One step of difference is allowed for rounding in the blend.
    EXPECT_LE(maxDifference(samples(folder / "out.png", "rgb"), expected), 1);
    // Shows that the stamp changed the picture at all.
    EXPECT_NE(samples(folder / "out.png", "rgb"), samples(folder / "in.png", "rgb"));

    // At half size the small watermark is resampled with the image.
    json half = job;
    // Only the scale and the output name differ from the first job.
    half["mag"] = 0.5;
    half["outputfile"] = folder / "half.png";
    r = runWorker({"transcoder", "-"}, frame(half.dump()));
    frames = splitFrames(r.out);
    ASSERT_FALSE(frames.empty()) << r.err;
    EXPECT_EQ(json::parse(frames.back()).value("type", ""), "success") << frames.back();
    // The centre pixel is the opaque red's half blend with the image.
    const std::string centre = output("convert '" + (folder / "half.png") + "' -crop 1x1+27+20 -depth 8 rgb:-");
    ASSERT_EQ(centre.size(), 3u);
    // At 60x40 the red half of the mark covers columns 20 to 29 and rows 15 to 24, so pixel (27,
    // 20) lies inside it. The gradient's red is about 125 there; blended half and half with 255 it
    // is about 190, so 150 separates stamped from unstamped.
    EXPECT_GT(static_cast<unsigned char>(centre[0]), 150);

    const json alphaJob = {{"image", folder / "in.png"},
                           {"outputfile", folder / "alpha.png"},
                           {"outputformat", "png"},
                           {"mag", 1},
                           {"alpha", true}};
    r = runWorker({"transcoder", "-"}, frame(alphaJob.dump()));
    frames = splitFrames(r.out);
    ASSERT_FALSE(frames.empty()) << r.err;
    EXPECT_EQ(json::parse(frames.back()).value("type", ""), "success") << frames.back();
    // The colours stay, the added alpha is opaque (the image has no no-data value).
    std::string rgba;
    // i counts colour bytes, not output bytes, so an opaque 255 follows each third one: r g b 255,
    // r g b 255.
    for (std::size_t i = 0; const char c : samples(folder / "in.png", "rgb")) {
        rgba.push_back(c);
        if (++i % 3 == 0)
            rgba.push_back(static_cast<char>(255));
    }
    EXPECT_EQ(maxDifference(samples(folder / "alpha.png", "rgba"), rgba), 0);
    // The sample comparison cannot show this alone, since ImageMagick also reports opaque alpha
    // when a file has none.
    EXPECT_EQ(output("identify -format '%[channels]' '" + (folder / "alpha.png") + "'"), "srgba");
}

// The same request for alpha, made through the server's query string instead of a transcoder job.
TEST(AlphaAndWatermark, DecodeWithAlphaAddsTheAlphaBand)
{
    Folder folder;
    ASSERT_TRUE(run("convert -size 30x20 gradient:red-blue -depth 8 PNG24:'" + (folder / "in.png") + "'"));
    Server server(folder);
    const HttpReply reply = server.decode(folder / "in.png", "&outputformat=png&alpha=true");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::ofstream(folder / "out.png", std::ios::binary) << reply.body;
    EXPECT_EQ(output("identify -format '%[channels]' '" + (folder / "out.png") + "'"), "srgba");
    // Adding the band must leave the colours as they were.
    EXPECT_EQ(samples(folder / "out.png", "rgb"), samples(folder / "in.png", "rgb"));
}
