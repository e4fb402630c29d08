/*
 * Tests the reading of "key = value" configuration files and the loader that builds on it. A table
 * of file contents checks the parser's bag and its messages on standard error. The loader tests
 * then set up a temporary installation and follow the settings into three places: the bag, the
 * process-wide default colour profiles, and the GDAL_DATA and PROJ_LIB environment variables. As
 * the last two outlive a bag, each test has to put them back.
 */
#include "Configuration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <climits>
#include <ostream>
#include <sstream>
#include <string>

#include "foundation/NVFileSpec.h"
#include "ParameterBag.h"
#include "PipelineParams.h"
#include "ScopedTestState.h"

using namespace Norvane;
using Norvane::test::ScopedEnvironment;
using Norvane::test::TempDirectory;

namespace {

// A bag without entries dumps as "null", which the tests use to show that nothing was stored.
std::string dumpBag(const ParameterBag& bag)
{
    std::ostringstream out;
    bag.dump(out);
    return out.str();
}

// Replaces every "$F" of the pattern with the file's path.
std::string withPath(std::string pattern, const std::string& path)
{
    // Each round searches again from the start, so the path itself must not contain "$F".
    for (std::size_t at; (at = pattern.find("$F")) != std::string::npos;) {
        pattern.replace(at, 2, path);
    }
    return pattern;
}

struct ParseCase {
    // Also becomes part of the test's name, so it may hold only letters, digits and underscores
    // and must be unique.
    const char* name;
    std::string content;
    // Compared as text, so it must match the dump exactly: no blanks between tokens, and keys in
    // sorted order.
    const char* bag;    // the bag's JSON afterwards
    const char* errors; // standard error, "$F" standing for the file's path
};

// A line is cut at its first "#", then split at its first "=", and both halves are trimmed. So "k
// = v # c = d # e" gives "v", "url = a=b" gives "a=b", and "k # = v" has no "=" left and is an
// error. An empty key is an error, an empty value is not. Messages quote the line uncut, without
// its line end, and blank and comment lines count towards the line number.
const ParseCase kParseCases[] = {
    {"five_line_example", "# worker settings\n\n   port = 9000   # the port\nloglevel=debug\nbad line\n",
     R"({"loglevel":"debug","port":"9000"})",
     "$F: error parsing line 5 ('bad line') should be key = value\n"},
    {"value_holding_equals", "url = a=b\n", R"({"url":"a=b"})", ""},
    {"empty_key", "=x\n  = y\n", "null",
     "$F: error parsing line 1 ('=x') should be key = value\n"
     "$F: error parsing line 2 ('  = y') should be key = value\n"},
    {"empty_value", "k =\n", R"({"k":""})", ""},
    {"comment_ends_the_value", "k = v # c = d # e\n", R"({"k":"v"})", ""},
    {"comment_hides_the_equals", "k # = v\n", "null", "$F: error parsing line 1 ('k # = v') should be key = value\n"},
    {"crlf_line_ends", "a = 1\r\nbad\r\nb = 2\r\n", R"({"a":"1","b":"2"})",
     "$F: error parsing line 2 ('bad') should be key = value\n"},
    {"c_locale_white_space", "\t key \t=\v value  with  blanks \f\r\n", R"({"key":"value  with  blanks"})", ""},
    {"high_bytes_are_not_blanks", "k = \xC2\xA0v\xC2\xA0\n", "{\"k\":\"\xC2\xA0v\xC2\xA0\"}", ""},
    {"last_line_without_line_end", "a = 1\nb = 2", R"({"a":"1","b":"2"})", ""},
    {"later_line_wins", "k = 1\nk = 2\n", R"({"k":"2"})", ""},
    {"key_with_inner_blank", "my key = v\n", R"({"my key":"v"})", ""},
    {"blank_lines_count", "\n\n# x\n   \nnope\n", "null", "$F: error parsing line 5 ('nope') should be key = value\n"},
    {"empty_file", "", "null", ""},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it, a failure would print the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConfigFileParse : public ::testing::TestWithParam<ParseCase> {};

} // namespace

TEST_P(ConfigFileParse, FillsTheBagAndReportsBadLines)
{
    const ParseCase& c = GetParam();
    TempDirectory dir;
    const std::string path = dir.writeFile("imbrix-worker.config", c.content);
    ParameterBag bag;
    ::testing::internal::CaptureStderr();
    bag.readConfigFile(NVFileSpec(path.c_str(), 1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), withPath(c.errors, path));
    EXPECT_EQ(dumpBag(bag), c.bag);
}

INSTANTIATE_TEST_SUITE_P(Configuration, ConfigFileParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The parser itself stays silent about a directory or a missing file. The message about an
// unreadable file comes from loadConfiguration, as the next tests show.
TEST(Configuration, UnreadableFileReadsAsEmpty)
{
    TempDirectory dir;
    ParameterBag bag;
    ::testing::internal::CaptureStderr();
    bag.readConfigFile(NVFileSpec(dir.makeDirectory("a-directory").c_str(), 1));
    bag.readConfigFile(NVFileSpec((dir / "missing.config").c_str(), 1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(dumpBag(bag), "null");
}

namespace {

// A worker installation in a temporary folder: the executable's path (the
// file itself need not exist) and, optionally, its configuration file.
struct Installation {
    TempDirectory dir;
    // Built from dir, so it must stay declared after it.
    std::string executable = dir / "imbrix-worker";
    ScopedEnvironment gdalData{"GDAL_DATA"};
    ScopedEnvironment projLib{"PROJ_LIB"};

    // Clears both variables, so that values from the surrounding environment cannot pass for the
    // loader's.
    Installation()
    {
        gdalData.unset();
        projLib.unset();
    }
    // The defaults are static and would otherwise leak into later tests, some of which expect them
    // to be empty.
    ~Installation() { PipelineParams::setDefaultColorProfiles("", ""); }

    void writeConfig(const std::string& content) const { dir.writeFile("imbrix-worker.config", content); }

    // Runs the loader; returns what it wrote to standard error.
    std::string load(ParameterBag& bag) const
    {
        ::testing::internal::CaptureStderr();
        loadConfiguration(bag, NVFileSpec(executable.c_str(), 1));
        return ::testing::internal::GetCapturedStderr();
    }
};

} // namespace

TEST(Configuration, MissingFileIsReportedAndDefaultsStay)
{
    Installation install;
    ParameterBag bag;
    // Loading goes on after the missing file: the data directory is still looked for, and its
    // failure is the second message. PROJ_LIB gets no message of its own.
    EXPECT_EQ(install.load(bag),
              "could not read '" + (install.dir / "imbrix-worker.config") + "'\ncould not setup GDAL_DATA\n");
    EXPECT_EQ(dumpBag(bag), "null");
    EXPECT_EQ(PipelineParams::getDefaultRGBColorProfile(), "");
    EXPECT_EQ(PipelineParams::getDefaultCMYKColorProfile(), "");
}

TEST(Configuration, DataDirTokenBecomesTheDefaultDataDirectory)
{
    Installation install;
    // The default data directory is "share" beside the executable. Its gdal folder must exist
    // before loading, or the loader reports GDAL_DATA as in the previous test.
    install.dir.makeDirectory("share/gdal");
    install.dir.makeDirectory("share/proj");
    install.writeConfig("rgbcolorprofile = <datadir>/icc/sRGB.icc\n"
                        "cmykcolorprofile = <datadir>/cmyk/<datadir>.icc\n"
                        "other = <datadir>/x\n");
    ParameterBag bag;
    EXPECT_EQ(install.load(bag), "");

    const std::string share = install.dir / "share";
    EXPECT_EQ(bag.getValue<std::string>("rgbcolorprofile"), share + "/icc/sRGB.icc");
    EXPECT_EQ(bag.getValue<std::string>("cmykcolorprofile"), share + "/cmyk/<datadir>.icc"); // first token only
    EXPECT_EQ(bag.getValue<std::string>("other"), "<datadir>/x");                           // other keys untouched
    EXPECT_EQ(PipelineParams::getDefaultRGBColorProfile(), share + "/icc/sRGB.icc");
    EXPECT_EQ(PipelineParams::getDefaultCMYKColorProfile(), share + "/cmyk/<datadir>.icc");
    EXPECT_STREQ(std::getenv("GDAL_DATA"), (share + "/gdal").c_str());
    EXPECT_STREQ(std::getenv("PROJ_LIB"), (share + "/proj").c_str());

    // Options that arrive later are not expanded and change no default.
    bag.update({{"rgbcolorprofile", "<datadir>/late.icc"}});
    EXPECT_EQ(bag.getValue<std::string>("rgbcolorprofile"), "<datadir>/late.icc");
    // The default was taken while loading, so from here on it and the bag hold different values.
    EXPECT_EQ(PipelineParams::getDefaultRGBColorProfile(), share + "/icc/sRGB.icc");
}

TEST(Configuration, DataDirectoryOptionReplacesTheDefault)
{
    Installation install;
    // Because the default folders exist, a loader that wrongly used them would report no error;
    // the path checks below would reveal it.
    install.dir.makeDirectory("share/gdal"); // the default, which must not be used
    install.dir.makeDirectory("share/proj");
    const std::string data = install.dir.makeDirectory("data");
    install.dir.makeDirectory("data/gdal");
    install.dir.makeDirectory("data/proj");
    install.writeConfig("datadirectory = " + data + "\nrgbcolorprofile = <datadir>/icc/sRGB.icc\n");
    ParameterBag bag;
    EXPECT_EQ(install.load(bag), "");
    EXPECT_EQ(bag.getValue<std::string>("rgbcolorprofile"), data + "/icc/sRGB.icc");
    EXPECT_EQ(PipelineParams::getDefaultRGBColorProfile(), data + "/icc/sRGB.icc");
    // The file names no CMYK profile, so that default stays empty.
    EXPECT_EQ(PipelineParams::getDefaultCMYKColorProfile(), "");
    EXPECT_STREQ(std::getenv("GDAL_DATA"), (data + "/gdal").c_str());
    EXPECT_STREQ(std::getenv("PROJ_LIB"), (data + "/proj").c_str());
}

TEST(Configuration, DataDirectoryIsTakenWithoutAnExistenceTest)
{
    Installation install;
    install.writeConfig("datadirectory = D:/data\nrgbcolorprofile = <datadir>/icc/sRGB.icc\n");
    ParameterBag bag;
    // The token is replaced although the folder does not exist. Only the search for the gdal
    // folder notices, and it does not stop the rest of the loading.
    EXPECT_EQ(install.load(bag), "could not setup GDAL_DATA\n");
    EXPECT_EQ(PipelineParams::getDefaultRGBColorProfile(), "D:/data/icc/sRGB.icc");
    // GDAL's own installed data directory stands in for the missing one.
    const char* gdalData = std::getenv("GDAL_DATA");
    // Must end the test on null, because a std::string is built from the pointer next.
    ASSERT_NE(gdalData, nullptr);
    EXPECT_TRUE(std::filesystem::exists(std::string(gdalData) + "/gdalvrt.xsd")) << gdalData;
    // PROJ_LIB has no such substitute and stays unset, without a message.
    EXPECT_EQ(std::getenv("PROJ_LIB"), nullptr);
}

TEST(Configuration, FindsTheConfigurationBesideTheRunningExecutable)
{
    ScopedEnvironment gdalData("GDAL_DATA");
    ScopedEnvironment projLib("PROJ_LIB");
    char self[PATH_MAX] = {};
    // readlink does not write a terminating zero. The buffer starts zeroed and its last byte is
    // held back, so the path is always terminated.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string directory = NVFileSpec(self, 1).getParent().getUTF8String();
    const std::string config = directory + "/imbrix-worker.config";
    // With a real configuration in that folder, the expected message would not appear, so the test
    // is skipped before anything is loaded.
    if (NVFileSpec(config.c_str(), 1).exists()) {
        GTEST_SKIP() << config << " exists";
    }
    ParameterBag bag;
    ::testing::internal::CaptureStderr();
    loadConfiguration(bag);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 tests for a prefix. Whatever follows depends on the
    // folders beside the test program and is left open.
    EXPECT_EQ(errors.rfind("could not read '" + config + "'\n", 0), 0u) << errors;
    // There is no Installation here whose destructor would reset the defaults.
    PipelineParams::setDefaultColorProfiles("", "");
}
