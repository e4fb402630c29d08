/*
 * Checks how setupDataPaths points GDAL_DATA and PROJ_LIB at the gdal and proj folders of a
 * candidate directory. Candidates are passed as an array of C strings closed by a null pointer and
 * are tried in order. The tests change the environment of the whole process, so they begin with a
 * DataPathEnvironment, which clears both variables and puts them back at the end, and build their
 * folders in a temporary directory.
 */
#include "DataPaths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ScopedTestState.h"

using namespace Norvane;
using Norvane::test::ScopedEnvironment;
using Norvane::test::TempDirectory;

namespace {

// GDAL_DATA and PROJ_LIB as the test sets them, restored afterwards.
struct DataPathEnvironment {
    ScopedEnvironment gdalData{"GDAL_DATA"};
    ScopedEnvironment projLib{"PROJ_LIB"};
    // Both variables start unset, so a value inherited from the shell cannot decide a result.
    DataPathEnvironment()
    {
        gdalData.unset();
        projLib.unset();
    }
};

// A null from getenv cannot be made into a string, so an unset variable gets a text of its own,
// distinct from an empty one.
std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

} // namespace

TEST(DataPaths, SetsBothFromTheFirstCandidateThatHasThem)
{
    DataPathEnvironment scoped;
    TempDirectory dir;
    // The first candidate exists but has neither folder, so the search has to go on to the second.
    const std::string empty = dir.makeDirectory("empty");
    const std::string data = dir.makeDirectory("data");
    dir.makeDirectory("data/gdal");
    dir.makeDirectory("data/proj");
    const char* candidates[] = {empty.c_str(), data.c_str(), nullptr};
    EXPECT_TRUE(setupDataPaths(candidates));
    EXPECT_EQ(env("GDAL_DATA"), data + "/gdal");
    EXPECT_EQ(env("PROJ_LIB"), data + "/proj");
}

TEST(DataPaths, KeepsAVariableThatNamesADirectory)
{
    DataPathEnvironment scoped;
    TempDirectory dir;
    const std::string ownGdal = dir.makeDirectory("own-gdal");
    const std::string data = dir.makeDirectory("data");
    dir.makeDirectory("data/gdal");
    dir.makeDirectory("data/proj");
    ::setenv("GDAL_DATA", ownGdal.c_str(), 1);
    const char* candidates[] = {data.c_str(), nullptr};
    // Keeping a usable value counts as success, just like setting a new one.
    EXPECT_TRUE(setupDataPaths(candidates));
    EXPECT_EQ(env("GDAL_DATA"), ownGdal);
    EXPECT_EQ(env("PROJ_LIB"), data + "/proj");
}

TEST(DataPaths, ReplacesAVariableThatNamesNoDirectory)
{
    DataPathEnvironment scoped;
    TempDirectory dir;
    const std::string file = dir.writeFile("a-file", "x");
    const std::string data = dir.makeDirectory("data");
    dir.makeDirectory("data/gdal");
    dir.makeDirectory("data/proj");
    ::setenv("GDAL_DATA", file.c_str(), 1);                  // a file is not a directory
    ::setenv("PROJ_LIB", (dir / "missing").c_str(), 1);      // nor is a missing path
    const char* candidates[] = {data.c_str(), nullptr};
    EXPECT_TRUE(setupDataPaths(candidates));
    EXPECT_EQ(env("GDAL_DATA"), data + "/gdal");
    EXPECT_EQ(env("PROJ_LIB"), data + "/proj");

    ::setenv("GDAL_DATA", "", 1); // empty counts as unset
    EXPECT_TRUE(setupDataPaths(candidates));
    EXPECT_EQ(env("GDAL_DATA"), data + "/gdal");
}

TEST(DataPaths, FailureLeavesTheVariableAsItWas)
{
    DataPathEnvironment scoped;
    TempDirectory dir;
    const std::string data = dir.makeDirectory("data");
    dir.makeDirectory("data/gdal"); // no proj
    ::setenv("PROJ_LIB", (dir / "missing").c_str(), 1);
    const char* candidates[] = {data.c_str(), nullptr};
    // One variable without a folder makes the whole result false, even though the other was set.
    EXPECT_FALSE(setupDataPaths(candidates));
    EXPECT_EQ(env("GDAL_DATA"), data + "/gdal"); // both always run
    EXPECT_EQ(env("PROJ_LIB"), dir / "missing");
    ::unsetenv("GDAL_DATA");
    // A list holding nothing but its terminator offers no candidate.
    const char* const none[] = {nullptr};
    EXPECT_FALSE(setDataPathVariable("GDAL_DATA", "gdal", none));
    EXPECT_EQ(env("GDAL_DATA"), "(unset)");
}

TEST(DataPaths, RelativeCandidatesLieBelowTheExecutablesDirectory)
{
    DataPathEnvironment scoped;
    char self[PATH_MAX] = {};
    // readlink adds no terminator; leaving out the last byte of the zeroed buffer keeps one.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string exeDirectory = std::filesystem::path(self).parent_path();
    // A folder of its own beside the test executable, removed afterwards.
    std::string pattern = exeDirectory + "/datapaths-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so afterwards it holds the real path, and
    // its last component serves as the relative candidate.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string name = std::filesystem::path(pattern).filename();
    std::filesystem::create_directories(pattern + "/gdal");
    std::filesystem::create_directories(pattern + "/proj");

    const char* candidates[] = {"no-such-folder", name.c_str(), nullptr};
    // Result and variables are copied first, so the folder is gone before the checks run.
    const bool result = setupDataPaths(candidates);
    const std::string gdal = env("GDAL_DATA");
    const std::string proj = env("PROJ_LIB");
    std::filesystem::remove_all(pattern);

    EXPECT_TRUE(result);
    EXPECT_EQ(gdal, exeDirectory + "/" + name + "/gdal");
    EXPECT_EQ(proj, exeDirectory + "/" + name + "/proj");
}

TEST(DataPaths, WithoutACandidateGDALsInstalledDataIsUsed)
{
    DataPathEnvironment scoped;
    TempDirectory dir;
    const std::string data = dir.makeDirectory("data"); // neither gdal nor proj
    const char* candidates[] = {data.c_str(), nullptr};
    // The result is not checked, because this test makes a claim about GDAL_DATA alone.
    setupDataPaths(candidates);
    const std::string gdal = env("GDAL_DATA");
    ASSERT_NE(gdal, "(unset)");
    EXPECT_TRUE(std::filesystem::exists(gdal + "/gdalvrt.xsd")) << gdal;
}
