// The reader opened for a JPEG 2000 file: the file's statuses, and reads
// through member 0 agreeing with opj_decompress.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "jpeg2000/J2KImageReader.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "J2KTestFiles.h"
#include "TestPipeline.h"

using namespace Norvane;
namespace fs = std::filesystem;

namespace {

using Folder = NorvaneTest::J2KTestFolder;
using NorvaneTest::run;

// Owns one reader for a scope: it is created with the struct and released in the destructor, so a
// failed ASSERT, which returns from the test early, still releases it. Declare it after the
// folder, as the tests here do, so that it goes before the folder does.
struct Reader {
    J2KImageReader* reader = J2KImageReader::create();
    ~Reader() { reader->release(); }
    NVStatus open(const std::string& path)
    {
        return reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), true, -1.0f, false);
    }
};

// Samples of the grey image written for these tests.
int sample(int x, int y) { return (x * 5 + y * 3 + (x ^ y)) & 255; }

// Writes a binary PGM: a text header, one newline, then one byte per sample, row after row from
// the top.
void writeGrey(const std::string& path, int width, int height)
{
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            out.put(static_cast<char>(sample(x, y)));
}

TEST(J2KImageReader, OpensJp2AndRawStreamsThroughMemberZero)
{
    Folder dir;
    writeGrey(dir.file("in.pgm"), 90, 70);
    // Three resolutions mean two halvings below full size, hence the 2 levels and the smallest
    // magnification of 1/4 expected below. No rate is given, so the coding is lossless and samples
    // can be compared exactly.
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.pgm") + " -o " + dir.file("in.j2k") + " -n 3"), 0);
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.pgm") + " -o " + dir.file("in.jp2") + " -n 3"), 0);
    // The same raw code-stream under another extension, byte for byte.
    fs::copy_file(dir.file("in.j2k"), dir.file("in.jpc"));
    for (const char* name : {"in.jp2", "in.j2k", "in.jpc"}) {
        Reader r;
        ASSERT_EQ(r.open(dir.file(name)), NV_SUCCESS) << name;
        EXPECT_EQ(r.reader->getWidth(), 90u);
        EXPECT_EQ(r.reader->getPixelProps().getColorSpace(), NVI_CS_GRAYSCALE);
        EXPECT_EQ(r.reader->getNumLevels(), 2);
        EXPECT_EQ(r.reader->getMinMagnification(), 0.25);
        std::unique_ptr<NVISceneBuffer> buffer;
        // The scene starts at column 10, row 20, so buffer sample (0, 0) must equal sample(10,
        // 20).
        ASSERT_EQ(test::readScene(*r.reader, NVIScene(10, 20, 60, 40, 1.0), buffer), NV_SUCCESS);
        int mismatches = 0;
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 60; x++)
                mismatches += test::sampleAt(*buffer, x, y, 0) != sample(10 + x, 20 + y);
        EXPECT_EQ(mismatches, 0) << name;
        // Every read decodes afresh: a reduced scene after the first.
        ASSERT_EQ(test::readScene(*r.reader, NVIScene(0, 0, 23, 18, 0.25), buffer), NV_SUCCESS);
    }
}

// The reader keeps the file it was opened on: when the name comes to stand
// for another image, later reads still give the first image's samples, never
// a mix of the two files.
TEST(J2KImageReader, ReplacedFileStillReadsTheImageItWasOpenedOn)
{
    Folder dir;
    writeGrey(dir.file("in.pgm"), 40, 30);
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.pgm") + " -o " + dir.file("in.jp2") + " -n 2"), 0);
    // Same size as the first image, so only the samples, all 17, can tell the two apart. The
    // temporary stream closes at the end of this statement, before opj_compress reads the file.
    std::ofstream(dir.file("flat.pgm"), std::ios::binary) << "P5\n40 30\n255\n" << std::string(40 * 30, '\x11');
    ASSERT_EQ(run("opj_compress -i " + dir.file("flat.pgm") + " -o " + dir.file("flat.jp2") + " -n 2"), 0);
    Reader r;
    ASSERT_EQ(r.open(dir.file("in.jp2")), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> buffer;
    // Reads the top 15 rows only, which leaves the lower half to be decoded after the file is
    // replaced.
    ASSERT_EQ(test::readScene(*r.reader, NVIScene(0, 0, 40, 15, 1.0), buffer), NV_SUCCESS);
    // The rename puts the flat image under the opened name. On POSIX systems the old file's data
    // stays readable through a handle already open on it.
    fs::rename(dir.file("flat.jp2"), dir.file("in.jp2"));
    ASSERT_EQ(test::readScene(*r.reader, NVIScene(0, 0, 40, 30, 1.0), buffer), NV_SUCCESS);
    int mismatches = 0;
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 40; x++)
            mismatches += test::sampleAt(*buffer, x, y, 0) != sample(x, y);
    EXPECT_EQ(mismatches, 0);
}

TEST(J2KImageReader, FileStatuses)
{
    Folder dir;
    std::ofstream(dir.file("text.jp2")) << "not an image at all, just some words";
    const std::string raw(24 * 16 * 3, 'x');
    std::ofstream(dir.file("in.raw"), std::ios::binary) << raw;
    // Components 2 and 3 are sampled at half the width and height, 12 x 8 against 24 x 16, which
    // gives the bands unequal sizes.
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.raw") + " -o " + dir.file("sub.j2k") +
                  " -F 24,16,3,8,u@1x1:2x2:2x2 -n 2"), 0);
    const struct {
        const char* name;
        NVStatus status;
    } cases[] = {
        {"missing.jp2", J2K_FILE_NOT_FOUND},
        {"text.jp2", J2K_NOT_JPEG2000},
        {"sub.j2k", J2K_IRREGULAR_BANDS},
    };
    for (const auto& c : cases) {
        // A fresh reader for each case, so no failed open can affect the next.
        Reader r;
        EXPECT_EQ(r.open(dir.file(c.name)), c.status) << c.name;
    }
}

} // namespace
