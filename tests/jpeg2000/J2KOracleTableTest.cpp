// The reader against opj_decompress over a table of generated files (see
// J2KOracleCases.h): every resolution level and a region of each, read twice
// through one persistent reader, going down the levels and back up, in
// strips of a few rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "J2KOracleCases.h"
#include "jpeg2000/J2KImageReader.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "J2KTestFiles.h"
#include "TestPipeline.h"

using namespace Norvane;
namespace fs = std::filesystem;

namespace {

using Folder = NorvaneTest::J2KTestFolder;

struct Reader {
    J2KImageReader* reader = J2KImageReader::create();
    ~Reader() { reader->release(); }
};

// The scene's samples, band after band, read in strips of `stripRows`.
std::vector<std::vector<double>> readInStrips(NVIImageStage& stage, const NVIScene& scene, std::uint32_t stripRows)
{
    const std::uint32_t cols = static_cast<std::uint32_t>(scene.getNumCols());
    const std::uint16_t bands = stage.getPixelProps().getNumBands();
    std::vector<std::vector<double>> samples(bands);
    EXPECT_EQ(stage.setStripHeight(stripRows), NV_SUCCESS);
    const NVStatus begun = stage.readBegin(stage.getPixelProps(), scene);
    EXPECT_EQ(begun, NV_SUCCESS);
    if (begun != NV_SUCCESS)
        return {};
    for (std::uint32_t s = 0; s < stage.getNumStrips(); s++) {
        const NVIScene strip = stage.getStripScene(s);
        NVISceneBuffer buffer(stage.getPixelProps(), cols, static_cast<std::uint32_t>(strip.getNumRows()));
        const NVStatus status = stage.readStrip(buffer, strip);
        EXPECT_EQ(status, NV_SUCCESS) << "strip " << s;
        if (status != NV_SUCCESS)
            break;
        for (std::uint16_t b = 0; b < bands; b++)
            for (std::uint32_t r = 0; r < buffer.getNumRows(); r++)
                for (std::uint32_t c = 0; c < cols; c++)
                    samples[b].push_back(test::sampleAt(buffer, c, r, b));
    }
    EXPECT_EQ(stage.readEnd(), NV_SUCCESS);
    return samples;
}

class J2KOracleTable : public ::testing::TestWithParam<test::J2KCase> {};

// Each level is read once coming down from a larger one and once coming up
// from a smaller one, each time followed by a region of it; every read
// equals opj_decompress's decode of that level (within the irreversible
// tolerance). Where the image's size at a magnification exceeds the level
// by a line (an odd origin), that line repeats the edge.
TEST_P(J2KOracleTable, MatchesOpenJpegOnEveryRepeatedRead)
{
    const test::J2KCase& c = GetParam();
    Folder dir(c.name);
    std::string error;
    const std::string file = test::makeJ2KFile(c, dir.path, error);
    ASSERT_FALSE(file.empty()) << error;

    Reader r;
    ASSERT_EQ(r.reader->initialize(NVFileSpec(file.c_str(), NVFileSpec::kUTF8), true, -1.0f, false), NV_SUCCESS);
    NVIImageStage& stage = *r.reader;
    ASSERT_EQ(stage.getWidth(), std::uint32_t(c.width));
    ASSERT_EQ(stage.getHeight(), std::uint32_t(c.height));
    ASSERT_EQ(stage.getPixelProps().getNumBands(), c.components);
    EXPECT_EQ((stage.getPixelProps().getColorSpace() & NVI_CS_ALPHA) != 0, c.alpha);

    std::vector<std::vector<test::J2KPlane>> oracles;
    for (int level = 0; std::ldexp(1.0, -level) >= stage.getMinMagnification(); level++) {
        oracles.push_back(test::opjDecodeLevel(file, level, dir.path));
        ASSERT_EQ(oracles.back().size(), std::size_t(c.components)) << "level " << level;
    }
    ASSERT_GE(oracles.size(), 2u) << "the table's images have reduced levels";
    const int levels = static_cast<int>(oracles.size());
    const int tolerance = test::j2kTolerance(c);

    const auto check = [&](int level, int x, int y, int w, int h, const std::string& what) {
        SCOPED_TRACE(what + " at level " + std::to_string(level));
        const std::vector<test::J2KPlane>& oracle = oracles[std::size_t(level)];
        const auto samples = readInStrips(stage, NVIScene(x, y, w, h, std::ldexp(1.0, -level)), 7);
        ASSERT_EQ(samples.size(), std::size_t(c.components));
        int worst = 0, wrong = 0;
        for (int b = 0; b < c.components; b++) {
            ASSERT_EQ(samples[std::size_t(b)].size(), std::size_t(w) * std::size_t(h));
            for (int row = 0; row < h; row++)
                for (int col = 0; col < w; col++) {
                    const double got = samples[std::size_t(b)][std::size_t(row) * std::size_t(w) + std::size_t(col)];
                    const int diff = static_cast<int>(std::fabs(got - oracle[std::size_t(b)].at(x + col, y + row)));
                    worst = std::max(worst, diff);
                    if (diff > tolerance && wrong++ < 3)
                        ADD_FAILURE() << "band " << b << " at " << col << "," << row << ": " << got << " vs "
                                      << oracle[std::size_t(b)].at(x + col, y + row);
                }
        }
        EXPECT_LE(worst, tolerance) << wrong << " samples off";
    };

    std::vector<int> order;
    for (int level = 0; level < levels; level++)
        order.push_back(level);
    for (int level = levels - 1; level >= 0; level--)
        order.push_back(level);
    for (std::size_t i = 0; i < order.size(); i++) {
        const int level = order[i];
        std::uint32_t w = 0, h = 0;
        ASSERT_EQ(stage.getDimsAtMag(std::ldexp(1.0, -level), w, h), NV_SUCCESS);
        // The image's size at every magnification, the level's own size or
        // one more.
        ASSERT_EQ(w, std::uint32_t(std::ceil(std::ldexp(double(c.width), -level))));
        ASSERT_EQ(h, std::uint32_t(std::ceil(std::ldexp(double(c.height), -level))));
        const test::J2KPlane& plane = oracles[std::size_t(level)][0];
        ASSERT_TRUE(int(w) - plane.width == 0 || int(w) - plane.width == 1) << w << " vs " << plane.width;
        ASSERT_TRUE(int(h) - plane.height == 0 || int(h) - plane.height == 1) << h << " vs " << plane.height;
        check(level, 0, 0, int(w), int(h), "pass " + std::to_string(i));
        // A region inside the image on the way down, one at its bottom
        // right corner on the way up.
        const int rw = std::max(int(w) / 3, 1), rh = std::max(int(h) / 3, 1);
        if (i < std::size_t(levels))
            check(level, int(w) / 3, int(h) / 4, rw, rh, "region");
        else
            check(level, int(w) - rw, int(h) - rh, rw, rh, "corner");
    }
}

INSTANTIATE_TEST_SUITE_P(Files, J2KOracleTable, ::testing::ValuesIn(test::j2kCases()),
                         [](const ::testing::TestParamInfo<test::J2KCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
