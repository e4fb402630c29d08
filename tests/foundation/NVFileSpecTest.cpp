/*
 * Tests the path class in two halves: arithmetic on path texts that need not exist on disk, and
 * real file operations inside a temporary folder. Tables of expected results drive the
 * parameterized tests, which build a spec from one row, call the method under test and compare its
 * result with the other columns. Single tests cover joining, encodings, ordering, status arguments
 * and the wide form shared between threads. The file system tests are sequences in which a step
 * uses what earlier ones left on disk, so their statements can't be reordered freely.
 */
#include "foundation/NVFileSpec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/StatusData.h"
#include "TestTempFolder.h"

namespace Norvane {
namespace {

// Constructing a std::string from a null pointer is undefined, so a spec without a text is shown
// as "<null>". That also keeps it distinct from a spec holding "" in every comparison.
std::string text(const NVFileSpec& spec) { return spec.getUTF8String() ? spec.getUTF8String() : "<null>"; }

void writeFile(const std::string& path, const std::string& contents)
{
    // The stream is a temporary that closes at the end of this statement, so a size queried next
    // already counts all the bytes. A failed open goes unreported, which is why callers create the
    // parent directory first.
    std::ofstream(path, std::ios::binary) << contents;
}

// --- path arithmetic -------------------------------------------------------

struct PathCase {
    // Becomes the last part of the test's name, so it has to be unique in its table and made of
    // letters, digits and underscores only.
    const char* name;
    const char* path;
    const char* parent;
    const char* base;
    // No suffix is expected as "" and not as null, because EXPECT_STREQ tells the two apart.
    const char* suffix;
    // An existing suffix is exchanged, otherwise ".tfw" is appended, even directly after a
    // separator: "dir/sub/" gives "dir/sub/.tfw".
    const char* withTfw;  // replaceSuffix("tfw")
};

// A trailing separator stays with the base name, so "dir/sub/" splits into "dir" and "sub/". The
// roots "/" and "C:/" are their own parent and their own base, while a path without any separator
// has the parent ".". Only one separator is dropped in a split: "dir//file" has the parent "dir/".
// In "dir.d/file" getSuffix returns all that follows the last dot, "d/file", whereas replaceSuffix
// passes over a dot that stands before the last separator.
const PathCase kPathCases[] = {
    {"plain_file", "dir/file", "dir", "file", "", "dir/file.tfw"},
    {"trailing_separator", "dir/sub/", "dir", "sub/", "", "dir/sub/.tfw"},
    {"drive_file", "C:/file", "C:/", "file", "", "C:/file.tfw"},
    {"drive_root", "C:/", "C:/", "C:/", "", "C:/.tfw"},
    {"drive_dir_trailing", "C:/data/", "C:/", "data/", "", "C:/data/.tfw"},
    {"drive_relative", "C:x", ".", "C:x", "", "C:x.tfw"},
    {"root_file", "/file", "/", "file", "", "/file.tfw"},
    {"root", "/", "/", "/", "", "/.tfw"},
    {"unc_share", "//srv/share", "//srv", "share", "", "//srv/share.tfw"},
    {"unc_server", "//srv", "/", "srv", "", "//srv.tfw"},
    {"bare_name", "file", ".", "file", "", "file.tfw"},
    {"double_separator", "dir//file", "dir/", "file", "", "dir//file.tfw"},
    {"suffix", "a/b.tif", "a", "b.tif", "tif", "a/b.tfw"},
    {"dot_in_directory", "dir.d/file", "dir.d", "file", "d/file", "dir.d/file.tfw"},
    {"two_dots", "dir/a.b.tif", "dir", "a.b.tif", "tif", "dir/a.b.tfw"},
};

class FileSpecPath : public ::testing::TestWithParam<PathCase> {};

// Runs once for each row. The checks are EXPECTs, so one wrong column doesn't hide the results of
// the others.
TEST_P(FileSpecPath, ParentBaseAndSuffix)
{
    const PathCase& c = GetParam();
    const NVFileSpec spec(c.path, NVFileSpec::kUTF8);
    EXPECT_EQ(text(spec.getParent()), c.parent);
    EXPECT_STREQ(spec.getBaseName(), c.base);
    EXPECT_STREQ(spec.getSuffix(), c.suffix);
    EXPECT_EQ(text(spec.replaceSuffix("tfw")), c.withTfw);
}

// The lambda names each instance after its row, so a failure reads
// Foundation/FileSpecPath.ParentBaseAndSuffix/drive_root instead of ending in a bare index.
INSTANTIATE_TEST_SUITE_P(Foundation, FileSpecPath, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileSpec, JoinsPartsWithOneSeparator)
{
    const NVFileSpec outDir("C:/out/", NVFileSpec::kUTF8);
    // The directory already ends in a separator, the one in the next line does not, and both have
    // to give the same path.
    EXPECT_EQ(text(NVFileSpec(outDir, "a.tif")), "C:/out/a.tif");
    EXPECT_EQ(text(NVFileSpec("C:/out", "a.tif", NVFileSpec::kUTF8)), "C:/out/a.tif");
    // All separators at the end of the first part give way to a single one, not just the last of
    // them.
    EXPECT_EQ(text(NVFileSpec("dir//", "a", NVFileSpec::kNative)), "dir/a");
    // The root consists of nothing but a separator, and it must survive that trimming: losing it
    // would turn "/a" into the relative path "a".
    EXPECT_EQ(text(NVFileSpec("/", "a")), "/a");
    EXPECT_EQ(text(NVFileSpec(outDir, "sub", "x.tif", NVFileSpec::kUTF8)), "C:/out/sub/x.tif");
    EXPECT_EQ(text(NVFileSpec(outDir, NVFileSpec("b", NVFileSpec::kUTF8))), "C:/out/b");
    // An empty directory text joins to the root, as it always has.
    EXPECT_EQ(text(NVFileSpec("", "a")), "/a");
    // A null first part leaves the spec empty whatever follows.
    EXPECT_EQ(NVFileSpec(nullptr, "a").getUTF8String(), nullptr);
    // A part may be the spec's own text.
    NVFileSpec self("dir", NVFileSpec::kUTF8);
    // Both arguments point into the very text this call replaces, so the joined text must be
    // complete before the old one is released.
    self.setFromParts(self.getUTF8String(), self.getUTF8String());
    EXPECT_EQ(text(self), "dir/dir");
}

// With the C++ escapes undone, the first input reads \\?\C:\data\a.tif. The prefix is recognized
// in either slash direction, but only at the start of the text.
TEST(FileSpec, IncomingLongPathPrefixIsStripped)
{
    struct Case {
        const char* text;
        const char* stored;
    };
    // For a drive path the four characters of the prefix are simply dropped. For a UNC path the
    // eight characters up to and including the separator after UNC are replaced by two
    // backslashes, even if the input had forward slashes, so "//?/UNC/srv/share" is stored with
    // mixed separators. In "/data/?/a.tif" the question mark is an ordinary part of the path.
    const Case cases[] = {
        {"\\\\?\\C:\\data\\a.tif", "C:\\data\\a.tif"},
        {"\\\\?\\UNC\\srv\\share\\a.tif", "\\\\srv\\share\\a.tif"},
        {"//?/C:/data/a.tif", "C:/data/a.tif"},
        {"//?/UNC/srv/share", "\\\\srv/share"},
        {"\\\\?", "\\\\?"},         // too short to be a prefix
        {"/data/?/a.tif", "/data/?/a.tif"},
    };
    for (const Case& c : cases) {
        const NVFileSpec spec(c.text, NVFileSpec::kUTF8);
        EXPECT_STREQ(spec.getUTF8String(), c.stored) << c.text;
    }
    // What counts is the stored text, "C:/data", which starts with a drive and a separator.
    EXPECT_TRUE(NVFileSpec("//?/C:/data", NVFileSpec::kUTF8).isAbsolute());
}

TEST(FileSpec, AbsoluteAndOrdering)
{
    // The drive letter may have either case, and a leading separator is enough without a drive.
    for (const char* absolute : {"/x", "C:/x", "z:/", "//srv/share"}) {
        EXPECT_TRUE(NVFileSpec(absolute, NVFileSpec::kUTF8).isAbsolute()) << absolute;
    }
    // "C:x" has a drive but no separator after it, so it depends on that drive's current
    // directory. In "1:/x" the character before the colon isn't a letter, so it doesn't count as a
    // drive.
    for (const char* relative : {"x", "C:x", "1:/x", ""}) {
        EXPECT_FALSE(NVFileSpec(relative, NVFileSpec::kUTF8).isAbsolute()) << relative;
    }
    // Comparison respects case and follows the character codes: 'A' is 0x41 and 'a' is 0x61, hence
    // "A" comes first.
    const NVFileSpec a("A", NVFileSpec::kUTF8);
    const NVFileSpec b("a", NVFileSpec::kUTF8);
    // A spec without a text equals another such spec but not one holding "". The ordering
    // operators tested here answer false as soon as one side has no text, even for >= with itself,
    // much as they do for a NaN. Neither operator can therefore be derived by negating the other.
    const NVFileSpec empty;
    EXPECT_NE(a, b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b >= a);
    EXPECT_EQ(empty, NVFileSpec());
    EXPECT_NE(empty, NVFileSpec("", NVFileSpec::kUTF8));
    EXPECT_FALSE(empty < a);
    EXPECT_FALSE(a < empty);
    EXPECT_FALSE(empty >= empty);
}

TEST(FileSpec, WideAndNativeTextsConvertOrRefuse)
{
    // U+00E9 lies above 0x7F and takes two bytes in UTF-8: its bits 00011 101001 are spread over
    // 0xC3 and 0xA9.
    const NVFileSpec wide(u"dir/\u00e9.tif");
    EXPECT_EQ(text(wide), "dir/\xC3\xA9.tif");
    // Has to be an ASSERT, since the next line would build a string from the pointer.
    ASSERT_NE(wide.getWideString(), nullptr);
    EXPECT_EQ(std::u16string(wide.getWideString()), u"dir/\u00e9.tif");
    EXPECT_EQ(text(NVFileSpec(NVFileSpec("C:/out", NVFileSpec::kUTF8), u"a.tif")), "C:/out/a.tif");
    EXPECT_EQ(text(NVFileSpec::fromWide(u"x")), "x");

    // No long-path prefix on this platform, whatever the length.
    const std::string longPath = "C:/" + std::string(297, 'a');
    // The path has 3 + 297 = 300 characters, more than the classic Windows limit of 260, at which
    // a prefix would become necessary there.
    ASSERT_NE(NVFileSpec(longPath.c_str(), NVFileSpec::kUTF8).getWideString(), nullptr);
    // The pointer belongs to a temporary spec that lives until the end of the full expression, so
    // it is copied into a string right here and not kept.
    EXPECT_EQ(std::u16string(NVFileSpec(longPath.c_str(), NVFileSpec::kUTF8).getWideString()),
              u"C:/" + std::u16string(297, u'a'));

    // A text cut at an ill-formed sequence would name another file: refused.
    const char16_t loneSurrogate[] = {u'a', u'b', 0xDC00, u'c', 0};
    // 0xDC00 is the second half of a surrogate pair and has no first half before it. The result
    // must be a spec without a text, not one holding the "ab" that precedes it.
    EXPECT_EQ(NVFileSpec(loneSurrogate).getUTF8String(), nullptr);
    EXPECT_EQ(NVFileSpec(NVFileSpec("dir", NVFileSpec::kUTF8), loneSurrogate).getUTF8String(), nullptr);
    // The byte 0xC0 never occurs in well-formed UTF-8. A kNative text is checked for that, whether
    // it is the whole path or the part joined to a directory, whereas the same bytes given as
    // kUTF8 are stored further down.
    EXPECT_EQ(NVFileSpec("dir/ab\xC0.tif", NVFileSpec::kNative).getUTF8String(), nullptr);
    EXPECT_EQ(NVFileSpec("dir", "ab\xC0.tif", NVFileSpec::kNative).getUTF8String(), nullptr);
    // UTF-8 texts are taken byte for byte (names read from the disk may be any
    // bytes); such a path simply has no UTF-16 form.
    const NVFileSpec raw("dir/ab\xC0.tif", NVFileSpec::kUTF8);
    EXPECT_EQ(text(raw), "dir/ab\xC0.tif");
    EXPECT_EQ(raw.getWideString(), nullptr);
}

// getWideString is const, yet the first call may have to build the wide form. Eight threads race
// for that first call on one spec, and all of them must be handed the same buffer.
TEST(FileSpec, ConcurrentFirstUsesShareOneWideForm)
{
    const NVFileSpec shared("/data/images/a.tif", NVFileSpec::kUTF8);
    // Sized before the threads start, so the vector never reallocates and each thread writes an
    // element of its own without a lock.
    std::vector<const char16_t*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing i while the thread
        // runs.
        threads.emplace_back([&shared, &seen, i] { seen[i] = shared.getWideString(); });
    }
    for (std::thread& t : threads) {
        // Joining makes the threads' writes visible here; reading the vector any earlier would be
        // a data race.
        t.join();
    }
    ASSERT_NE(seen[0], nullptr);
    for (const char16_t* p : seen) {
        // Addresses are compared, not contents: a thread that had returned a conversion of its own
        // would hold equal characters at another address.
        EXPECT_EQ(p, seen[0]);
    }
    // A copy builds its own form; assignment drops the old one.
    NVFileSpec copy(shared);
    // The original still owns its buffer, so a different address shows that the copy doesn't point
    // into memory owned by another spec.
    EXPECT_NE(copy.getWideString(), seen[0]);
    // The wide form was already built for the old path. If it outlived the assignment, the next
    // call would still return "/data/images/a.tif".
    copy = NVFileSpec("b", NVFileSpec::kUTF8);
    EXPECT_EQ(std::u16string(copy.getWideString()), u"b");
}

struct RelativeCase {
    const char* name;
    // Taken as a directory, with or without a trailing separator, so its last component is one of
    // the levels to climb out of.
    const char* base;
    const char* target;
    const char* expected;
};

// The shared leading components are dropped, each one left in the base becomes "..", and the rest
// of the target follows. From "C:/idx" to "C:/img/x.tif" only the drive root is shared, so one
// ".." leaves idx and "img/x.tif" is appended. Identical directories give "." and not an empty
// text.
const RelativeCase kRelativeCases[] = {
    {"sibling_directory", "C:/idx", "C:/img/x.tif", "../img/x.tif"},
    {"below_base", "C:/idx", "C:/idx/sub/y.tif", "sub/y.tif"},
    {"base_with_separator", "C:/idx/", "C:/idx/y.tif", "y.tif"},
    {"same_directory", "/data/", "/data", "."},
    {"relative_paths", "a/b", "a/c/d", "../c/d"},
};

class FileSpecRelative : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(FileSpecRelative, MakesTargetRelativeToBase)
{
    const RelativeCase& c = GetParam();
    NVFileSpec result;
    // The result is written into the spec the method is called on, so its text means something
    // only after success. That is why the status is an ASSERT.
    ASSERT_EQ(result.makeRelative(NVFileSpec(c.base, NVFileSpec::kUTF8), NVFileSpec(c.target, NVFileSpec::kUTF8)),
              NV_SUCCESS);
    EXPECT_EQ(text(result), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Foundation, FileSpecRelative, ::testing::ValuesIn(kRelativeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ComponentsCase {
    const char* name;
    const char* path;
    NVStatus status;
    // Stays empty in the failing rows: the output list must not hold parts of a path that was
    // refused.
    std::vector<std::string> components;
};

// A ".." cancels the component before it. In "a/../../b" the first one cancels a, the second finds
// nothing left and is kept, which gives "..", "b". An absolute path has nothing above its root, so
// "/a/../.." is an error instead. A relative path that cancels out completely becomes ".". The
// root is a component of its own and keeps its separator, as in "C:/".
const ComponentsCase kComponentsCases[] = {
    {"dotdot_beyond_start", "a/../../b", NV_SUCCESS, {"..", "b"}},
    {"two_levels_up", "../../x", NV_SUCCESS, {"..", "..", "x"}},
    {"dots_resolved", "/x/./y/../z", NV_SUCCESS, {"/", "x", "z"}},
    {"drive_root", "C:/a/b", NV_SUCCESS, {"C:/", "a", "b"}},
    {"nothing_left", "a/..", NV_SUCCESS, {"."}},
    {"above_drive_root", "C:/..", NVFileSpec::kInvalidFileSpec, {}},
    {"above_root", "/a/../..", NVFileSpec::kInvalidFileSpec, {}},
    {"empty", "", NVFileSpec::kInvalidFileSpec, {}},
};

class FileSpecComponents : public ::testing::TestWithParam<ComponentsCase> {};

TEST_P(FileSpecComponents, SplitsAndResolves)
{
    const ComponentsCase& c = GetParam();
    const NVFileSpec spec(c.path, NVFileSpec::kUTF8);
    std::vector<NVFileSpec> parts;
    ASSERT_EQ(spec.getComponents(parts), c.status);
    EXPECT_EQ(text(spec), c.path);  // the spec itself is left alone
    std::vector<std::string> names;
    for (const NVFileSpec& part : parts) {
        names.push_back(text(part));
    }
    // Compares number, order and texts at once. In a failing row it also proves that nothing was
    // added to the list.
    EXPECT_EQ(names, c.components);
}

INSTANTIATE_TEST_SUITE_P(Foundation, FileSpecComponents, ::testing::ValuesIn(kComponentsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileSpec, ComponentsRoundTrip)
{
    std::vector<NVFileSpec> parts;
    // The list starts with "/", which already ends in a separator. Joining it to "x" must not add
    // a second one, or the result would read "//x/y/z.tif".
    ASSERT_EQ(NVFileSpec("/x/y/z.tif", NVFileSpec::kUTF8).getComponents(parts), NV_SUCCESS);
    EXPECT_EQ(text(NVFileSpec::fromComponents(parts)), "/x/y/z.tif");
    EXPECT_EQ(text(NVFileSpec::fromComponents({})), ".");
}

TEST(FileSpec, PathWithoutSuffix)
{
    const NVFileSpec spec("dir.d/a.b.tif", NVFileSpec::kUTF8);
    // The nine bytes are the six of "dir.d/" and the three of "a.b"; the last dot isn't counted.
    EXPECT_EQ(spec.getLengthWithoutSuffix(), 9u);
    EXPECT_EQ(text(spec.getPathWithoutSuffix()), "dir.d/a.b");
    // The only dot belongs to the directory, so nothing is cut off, although getSuffix would find
    // text behind that dot.
    EXPECT_EQ(text(NVFileSpec("dir.d/a", NVFileSpec::kUTF8).getPathWithoutSuffix()), "dir.d/a");
    EXPECT_EQ(NVFileSpec().getLengthWithoutSuffix(), 0u);
}

TEST(FileSpec, StatusArgumentIsThePath)
{
    StatusData::begin(7012);
    StatusData::pushFileSpec(NVFileSpec("/data/a.tif", NVFileSpec::kUTF8));
    // A spec without a text must still take up a place, as an empty argument, or the arguments
    // after it would move up by one.
    StatusData::pushFileSpec(NVFileSpec());
    std::int32_t code = 0;
    ASSERT_EQ(StatusData::beginReading(code), NV_SUCCESS);
    char* arg = nullptr;
    // Arguments come back in the order they were pushed. Each is an array the caller has to free
    // with delete[], and that must happen before the pointer is reused for the next one.
    ASSERT_EQ(StatusData::nextArgument(arg), NV_SUCCESS);
    EXPECT_STREQ(arg, "/data/a.tif");
    delete[] arg;
    ASSERT_EQ(StatusData::nextArgument(arg), NV_SUCCESS);
    EXPECT_STREQ(arg, "");
    delete[] arg;
    // The status is reached through static calls, not through an object of this test, so it is
    // cleared here and not left for a later reader.
    StatusData::clear();
}

// --- file system -----------------------------------------------------------

TEST(FileSpecFiles, MakeDirectoryWithParentsAndRefusals)
{
    test::TestTempFolder tmp;
    // With an empty folder path every join below would land in the root directory, since an empty
    // directory text joins to "/".
    ASSERT_FALSE(tmp.path().empty());
    const NVFileSpec root(tmp.path().c_str(), NVFileSpec::kUTF8);
    // The refused names below lie in "a", so this directory must exist for them to fail because of
    // their own characters and not for lack of a parent.
    ASSERT_EQ(NVFileSpec(root, "a").makeDirectory(false), NV_SUCCESS);

    const NVFileSpec deep(root, "a/b/c");
    // "a" is already there, so only "b" and "c" are created; parents that exist are no error.
    EXPECT_EQ(deep.makeDirectory(true), NV_SUCCESS);
    EXPECT_TRUE(deep.isDirectory());
    EXPECT_TRUE(NVFileSpec(root, "a/b").isDirectory());
    EXPECT_EQ(deep.makeDirectory(false), NV_SUCCESS);  // already there

    struct Refusal {
        const char* name;
        bool withParents;
    };
    // The first three are refused for a character in the name even though parents may be created.
    // The last has a plain name, but its parent is missing and may not be created.
    for (const Refusal& r : {Refusal{"a/b*", true}, Refusal{"a/q?", true}, Refusal{"a/x:y", true},
                             Refusal{"missing/child", false}}) {
        const NVFileSpec dir(root, r.name);
        EXPECT_EQ(dir.makeDirectory(r.withParents), NVFileSpec::kCreateDirError) << r.name;
        // A refusal must leave nothing behind under the requested name.
        EXPECT_FALSE(dir.exists()) << r.name;
    }
    // A file in the way is not a directory.
    writeFile(tmp / "file", "x");
    EXPECT_EQ(NVFileSpec(root, "file").makeDirectory(true), NVFileSpec::kCreateDirError);
    // Without a path there is nothing to create, and that counts as success.
    EXPECT_EQ(NVFileSpec().makeDirectory(true), NV_SUCCESS);

    EXPECT_FALSE(NVFileSpec::isValidPath(""));
    // The two control characters fix the boundary exactly: 0x1e is refused and 0x1f accepted.
    EXPECT_FALSE(NVFileSpec::isValidPath("a\x1e"));
    EXPECT_TRUE(NVFileSpec::isValidPath("a\x1f"));
}

TEST(FileSpecFiles, QueriesListingAndDeletion)
{
    test::TestTempFolder tmp;
    const NVFileSpec root(tmp.path().c_str(), NVFileSpec::kUTF8);
    writeFile(tmp / "f1", "12345");
    ASSERT_EQ(NVFileSpec(root, "sub").makeDirectory(false), NV_SUCCESS);
    writeFile(tmp / "sub/f2", "");

    const NVFileSpec f1(root, "f1");
    NVFileStat info;
    ASSERT_EQ(f1.stat(info), NV_SUCCESS);
    EXPECT_EQ(info.size, 5);
    EXPECT_FALSE(info.isDirectory);
    // The time is in seconds since the Unix epoch. The lower bound catches a field that was left
    // at zero.
    EXPECT_GT(info.modifyTime, 1600000000);
    EXPECT_EQ(f1.getFileSize(), 5);
    EXPECT_EQ(NVFileSpec(root, "none").stat(info), NVFileSpec::kFileNotFound);
    // A missing file reports -1, which keeps it apart from an empty one with size 0.
    EXPECT_EQ(NVFileSpec(root, "none").getFileSize(), -1);

    std::vector<NVFileSpec> files;
    std::vector<NVFileSpec> dirs;
    ASSERT_EQ(root.listDirectory(files, dirs), NV_SUCCESS);
    // An ASSERT, because the elements are indexed below. The single entry also shows that the
    // listing doesn't descend, since "sub/f2" is missing from it.
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(dirs.size(), 1u);
    // Entries come back joined to the directory that was listed, so they can be used as they are.
    EXPECT_EQ(files[0], f1);
    EXPECT_EQ(dirs[0], NVFileSpec(root, "sub"));
    EXPECT_EQ(f1.listDirectory(files, dirs), NVFileSpec::kInvalidFileSpec);

    std::vector<NVFileSpec> tree;
    ASSERT_EQ(root.listTree(tree), NV_SUCCESS);
    // The root holds three entries at all levels, f1, sub and sub/f2. Only the two files are
    // counted, not the directory.
    EXPECT_EQ(tree.size(), 2u);

    EXPECT_EQ(f1.deleteFile(), NV_SUCCESS);
    EXPECT_EQ(f1.deleteFile(), NVFileSpec::kDeleteError);
    EXPECT_EQ(NVFileSpec::deletePath(nullptr), NVFileSpec::kDeleteError);
    // The flag decides whether contents may be deleted too. Without it a directory that still
    // holds f2 has to stay, as the next call relies on it.
    EXPECT_EQ(NVFileSpec(root, "sub").deleteTree(false), NVFileSpec::kDeleteError);  // not empty
    EXPECT_EQ(NVFileSpec(root, "sub").deleteTree(true), NV_SUCCESS);
    EXPECT_FALSE(NVFileSpec(root, "sub").exists());
}

TEST(FileSpecFiles, TreeWalksDoNotFollowLinks)
{
    test::TestTempFolder tmp;
    const NVFileSpec root(tmp.path().c_str(), NVFileSpec::kUTF8);
    ASSERT_EQ(NVFileSpec(root, "keep").makeDirectory(false), NV_SUCCESS);
    writeFile(tmp / "keep/precious", "x");
    ASSERT_EQ(NVFileSpec(root, "doomed").makeDirectory(false), NV_SUCCESS);
    // The link lies inside the tree to be deleted and points to a directory outside it.
    ASSERT_EQ(symlink((tmp / "keep").c_str(), (tmp / "doomed/link").c_str()), 0);

    EXPECT_EQ(NVFileSpec(root, "doomed").deleteTree(true), NV_SUCCESS);
    // Only the link itself may go. A walk that entered it would have deleted this file as if it
    // were part of "doomed".
    EXPECT_TRUE(NVFileSpec(root, "keep/precious").exists());
}

TEST(FileSpecFiles, CopyMoveTouchAndTemporaryFiles)
{
    test::TestTempFolder tmp;
    const NVFileSpec root(tmp.path().c_str(), NVFileSpec::kUTF8);
    const NVFileSpec a(root, "a");
    // The file doesn't exist yet, so this call has to create it, with no contents.
    EXPECT_EQ(a.touch(), NV_SUCCESS);
    EXPECT_EQ(a.getFileSize(), 0);
    writeFile(tmp / "a", "hello");

    const NVFileSpec b(root, "b");
    EXPECT_EQ(a.copyFile(b), NV_SUCCESS);
    EXPECT_EQ(b.getFileSize(), 5);
    EXPECT_EQ(a.copyFile(a), NV_FAILURE);  // never truncates its own source
    EXPECT_EQ(a.getFileSize(), 5);
    EXPECT_EQ(NVFileSpec(root, "none").copyFile(b), NV_FAILURE);

    const NVFileSpec c(root, "c");
    // The move takes the source away, which is why repeating it two lines further down must fail.
    EXPECT_EQ(b.moveFile(c), NV_SUCCESS);
    EXPECT_FALSE(b.exists());
    EXPECT_EQ(b.moveFile(c), NVFileSpec::kMoveError);

    // Trees: copy, then move the copy.
    const NVFileSpec src(root, "src");
    ASSERT_EQ(NVFileSpec(src, "d/e").makeDirectory(true), NV_SUCCESS);
    writeFile(tmp / "src/d/e/f", "123");
    const NVFileSpec copy(root, "copy");
    EXPECT_EQ(src.copyTree(copy), NV_SUCCESS);
    // Three bytes two levels down show that the copy created the nested directories and carried
    // the contents over.
    EXPECT_EQ(NVFileSpec(copy, "d/e/f").getFileSize(), 3);
    const NVFileSpec moved(root, "moved");
    EXPECT_EQ(copy.moveTree(moved), NV_SUCCESS);
    EXPECT_FALSE(copy.exists());
    EXPECT_EQ(NVFileSpec(moved, "d/e/f").getFileSize(), 3);
    // A plain file is no tree, so it is refused before anything is copied to the now unused name.
    EXPECT_EQ(a.copyTree(copy), NVFileSpec::kInvalidFileSpec);

    NVFileSpec temp;
    ASSERT_EQ(NVFileSpec::makeTempFile(root, "pre", temp), NV_SUCCESS);
    EXPECT_EQ(temp.getParent(), root);
    // Searching backwards from position 0 can only match at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(std::string(temp.getBaseName()).rfind("pre", 0), 0u);
    // Size 0, not -1: the file really exists by now and isn't just an unused name.
    EXPECT_EQ(temp.getFileSize(), 0);
    EXPECT_TRUE(NVFileSpec::getTempDirectory().isDirectory());
    // A path that names nothing on disk yields ".", while a spec without any text yields the
    // temporary directory.
    EXPECT_EQ(text(NVFileSpec(root, "none").toWorkingDirectory()), ".");
    EXPECT_EQ(NVFileSpec().toWorkingDirectory(), NVFileSpec::getTempDirectory());
}

TEST(FileSpecFiles, OpensCurrentDirectoryAndProgram)
{
    test::TestTempFolder tmp;
    const NVFileSpec file(NVFileSpec(tmp.path().c_str(), NVFileSpec::kUTF8), "x.bin");
    EXPECT_EQ(file.fopen(nullptr), nullptr);
    // Reading doesn't create the file, so this must fail before the "wb" call brings it into
    // being.
    EXPECT_EQ(file.fopen("rb"), nullptr);
    std::FILE* f = file.fopen("wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    // The three bytes may sit in the stdio buffer until the file is closed, so the size is checked
    // only afterwards.
    std::fclose(f);
    EXPECT_EQ(file.getFileSize(), 3);

    EXPECT_TRUE(NVFileSpec::getCurrentDirectory().isDirectory());
    NVFileSpec self;
    EXPECT_EQ(self.findInPath(nullptr), NV_SUCCESS);  // the running program, whatever the name
    EXPECT_TRUE(self.exists());
    EXPECT_TRUE(self.isAbsolute());
}

} // namespace
} // namespace Norvane
