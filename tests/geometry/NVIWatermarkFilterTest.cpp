/*
 * Runs the watermark stage on small synthetic images and checks where the mark lands, how it
 * blends and which inputs are refused. The sample functions are pure formulas of band, column and
 * row, so a test can recompute an untouched pixel or write the same image to disk for ImageMagick.
 * A blending test builds a pipeline with stamp, asserts its status, and only then pulls the whole
 * scene through readAll and compares samples. Placement arithmetic is also tested directly,
 * without a pipeline.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "pipeline/NVISceneBuffer.h"
#include "geometry/NVIWatermarkFilter.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

// The modulo keeps each value a whole number in 0..255, so it fits an 8-bit sample exactly and can
// be compared with ==. Band 1, column 39, row 20 gives (195 + 60 + 70) % 256 = 69.
double imageSample(std::uint16_t b, std::uint32_t c, std::uint32_t r) { return (c * 5 + r * 3 + b * 70) % 256; }

// Alpha 255 in the left third, 128 in the middle, 0 on the right.
double markSample(std::uint16_t b, std::uint32_t c, std::uint32_t r)
{
    if (b == 3)
        return c < 7 ? 255 : c < 14 ? 128 : 0;
    return (c * 11 + r * 17 + b * 40 + 100) % 256;
}

// The status starts as a failure, so a push that never reaches initialize cannot pass for success.
struct Stamped {
    std::unique_ptr<test::TestPipeline> pipeline;
    NVStatus status = NV_FAILURE;
};

// The watermark filter over the image; the watermark's reference is the
// filter's to take (the caller's is released here).
Stamped stamp(test::TestImageReader* image, NVIImageStage* mark, float opacity, std::int32_t position = 8,
              std::int32_t margin = 0)
{
    Stamped s;
    s.pipeline = std::make_unique<test::TestPipeline>(image);
    // The lambda writes the status into s by reference, because push's own result is not looked at
    // here.
    s.pipeline->push([&](NVIImageStage& previous) -> NVIImageStage* {
        NVIWatermarkFilter* filter = NVIWatermarkFilter::create();
        s.status = filter->initialize(&previous, mark, opacity, position, margin);
        if (s.status != NV_SUCCESS) {
            // On refusal the reference from create is still held here and has to be given back
            // before reporting that there is no stage.
            filter->release();
            return nullptr;
        }
        return filter;
    });
    // Must follow push, whose callback hands mark to initialize. It runs on refusal too, so
    // callers never release the mark themselves.
    mark->release();
    return s;
}

// A failed read is only recorded by EXPECT and the buffer may then be null, so callers assert on
// the pointer before sampling it.
std::unique_ptr<NVISceneBuffer> readAll(test::TestPipeline& pipeline)
{
    std::unique_ptr<NVISceneBuffer> out;
    EXPECT_EQ(test::readScene(pipeline.last(), pipeline.wholeScene(), out), NV_SUCCESS);
    return out;
}

} // namespace

TEST(NVIWatermarkFilterTest, PlacementTable)
{
    struct Case {
        std::int32_t position, margin, width, height, markWidth, markHeight, column, row;
    };
    // Centred axes halve the free space and drop the fraction: (1001 - 100) / 2 = 450.5 becomes
    // 450. The margin counts only on an axis where the mark sits against an edge, so position 5
    // with margin 10 keeps column 450 but moves up to row 941.
    const Case cases[] = {
        {8, 0, 1001, 1001, 100, 50, 450, 475},
        {3, 10, 1001, 1001, 100, 50, 1001 - 100 - 10, 10},
        {5, 10, 1001, 1001, 100, 50, 450, 1001 - 50 - 10},
        {1, 7, 300, 200, 10, 10, 7, 7},
        {4, 7, 300, 200, 10, 10, 7, 183},
        {6, 0, 300, 200, 10, 10, 290, 190},
        {7, 3, 300, 201, 10, 10, 3, 95},
        {9, 3, 300, 200, 10, 11, 287, 94},
        {2, 4, 301, 200, 10, 10, 145, 4},
        // A watermark larger than the image lies partly outside it.
        {8, 0, 50, 50, 100, 80, -25, -15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        std::int32_t column = 0, row = 0;
        ASSERT_EQ(NVIWatermarkFilter::placement(c.position, c.margin, c.width, c.height, c.markWidth, c.markHeight,
                                                column, row),
                  NV_SUCCESS);
        EXPECT_EQ(column, c.column);
        EXPECT_EQ(row, c.row);
    }
    std::int32_t column = 0, row = 0;
    // Valid positions are 1 to 9, and these are the nearest values on either side.
    EXPECT_EQ(NVIWatermarkFilter::placement(0, 0, 10, 10, 1, 1, column, row), 50203u);
    EXPECT_EQ(NVIWatermarkFilter::placement(10, 0, 10, 10, 1, 1, column, row), 50203u);

    struct Refusal {
        float opacity;
        std::int32_t position;
    };
    // Each row breaks one rule only: 0.5 is an accepted opacity and 8 an accepted position, so the
    // refusal comes from the other value.
    for (const Refusal& r : {Refusal{0.5f, 0}, Refusal{0.5f, 10}, Refusal{0.0f, 8}, Refusal{1.5f, 8}}) {
        SCOPED_TRACE(r.position);
        Stamped s = stamp(new test::TestImageReader(30, 20, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8)),
                          new test::TestImageReader(5, 5, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8)), r.opacity, r.position);
        EXPECT_EQ(s.status, 50203u);
    }
}

TEST(NVIWatermarkFilterTest, RGBAWatermarkAtHalfOpacityMatchesImageMagickDissolve)
{
    // Even differences: ImageMagick rounds a centre at half a pixel the other way.
    const std::uint32_t W = 60, H = 40, w = 20, h = 10;
    Stamped s = stamp(new test::TestImageReader(W, H, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), imageSample),
                      new test::TestImageReader(w, h, NVIPixel(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8), markSample),
                      0.5f);
    ASSERT_EQ(s.status, NV_SUCCESS);
    EXPECT_TRUE(s.pipeline->last().getModifications(s.pipeline->wholeScene()) & NVI_MOD_WATERMARKED);
    // The mark's fourth band steers the blend and is not added to the output.
    EXPECT_EQ(s.pipeline->last().getNumBands(), 3);
    const auto out = readAll(*s.pipeline);
    ASSERT_NE(out, nullptr);

    // The process id keeps test processes that run at the same time out of each other's files.
    const std::string dir = std::string(NV_TEST_BINARY_DIR) + "/tmp-watermark-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    {
        // Samples go through unsigned char: a double above 127 turned straight
        // into a (signed) char is undefined, and optimised builds do clip it.
        std::ofstream image(dir + "/image.rgb", std::ios::binary);
        // Rows, then columns, then bands: the interleaved order of raw rgb files, and the one the
        // index into expected relies on below.
        for (std::uint32_t r = 0; r < H; ++r)
            for (std::uint32_t c = 0; c < W; ++c)
                for (std::uint16_t b = 0; b < 3; ++b)
                    image.put(static_cast<char>(static_cast<unsigned char>(imageSample(b, c, r))));
        std::ofstream mark(dir + "/mark.rgba", std::ios::binary);
        for (std::uint32_t r = 0; r < h; ++r)
            for (std::uint32_t c = 0; c < w; ++c)
                for (std::uint16_t b = 0; b < 4; ++b)
                    mark.put(static_cast<char>(static_cast<unsigned char>(markSample(b, c, r))));
    }
    // Both output streams have closed with the block above, so their data is on disk before
    // composite reads it. Raw files have no header, hence a -size ahead of each input.
    const std::string command = "composite -dissolve 50 -gravity center -depth 8 -size " + std::to_string(w) + "x" +
                                std::to_string(h) + " 'rgba:" + dir + "/mark.rgba' -size " + std::to_string(W) + "x" +
                                std::to_string(H) + " 'rgb:" + dir + "/image.rgb' 'rgb:" + dir + "/out.rgb'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<unsigned char> expected(W * H * 3);
    std::ifstream(dir + "/out.rgb", std::ios::binary).read(reinterpret_cast<char*>(expected.data()), expected.size());
    std::filesystem::remove_all(dir);

    // One level of difference is allowed for rounding. The count of changed samples shows that
    // blending took place at all: at most 14 visible columns * 10 rows * 3 bands = 420 can change,
    // so 100 leaves room for blends that happen to equal the image.
    int worst = 0;
    std::size_t changed = 0;
    for (std::uint32_t r = 0; r < H; ++r)
        for (std::uint32_t c = 0; c < W; ++c)
            for (std::uint16_t b = 0; b < 3; ++b) {
                const double got = test::sampleAt(*out, c, r, b);
                worst = std::max(worst, std::abs(int(got) - int(expected[(r * W + c) * 3 + b])));
                changed += got != imageSample(b, c, r);
            }
    EXPECT_LE(worst, 1);
    EXPECT_GT(changed, 100u);
    // Where the watermark is transparent the image is unchanged: (W - w) / 2 = 20.
    EXPECT_EQ(test::sampleAt(*out, 20 + 19, 15 + 5, 1), imageSample(1, 39, 20));
}

TEST(NVIWatermarkFilterTest, AdaptsGreyAndNarrowerWatermarks)
{
    // Depends on the column alone, so any row of the mark can be checked: columns 0 to 5 hold 0 to
    // 50.
    const auto grey = [](std::uint16_t, std::uint32_t c, std::uint32_t) { return 10.0 * c; };
    struct Case {
        const char* name;
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType type;
        NVIDataType markType;
        double scale; // expected value per watermark value
    };
    // Stretching maps 255 to 65535, a factor of 257, so the mark's last column turns from 50 into
    // 12850.
    const Case cases[] = {
        {"grey on rgb", NVI_CS_RGB, 3, NVI_UINT8, NVI_UINT8, 1.0},
        {"grey on four-band multispectral", NVI_CS_MULTISPECTRAL, 4, NVI_UINT8, NVI_UINT8, 1.0},
        {"8-bit on 16-bit, stretched", NVI_CS_RGB, 3, NVI_UINT16, NVI_UINT8, 65535.0 / 255.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opaque, without alpha on either side: the watermark's samples
        // replace the image's whatever the opacity.
        Stamped s = stamp(new test::TestImageReader(20, 9, NVIPixel(c.colorSpace, c.bands, c.type)),
                          new test::TestImageReader(6, 3, NVIPixel(NVI_CS_GRAYSCALE, 1, c.markType), grey), 0.3f, 1, 2);
        ASSERT_EQ(s.status, NV_SUCCESS);
        const auto out = readAll(*s.pipeline);
        ASSERT_NE(out, nullptr);
        // Position 1 with margin 2 puts the 6 x 3 mark on columns 2 to 7 and rows 2 to 4. Row 3 is
        // inside it, and column 10, read afterwards, is outside.
        for (std::uint32_t col = 0; col < 6; ++col)
            for (std::uint16_t b = 0; b < c.bands; ++b)
                EXPECT_NEAR(test::sampleAt(*out, 2 + col, 3, b), 10.0 * col * c.scale, 0.5) << col << " " << b;
        // Outside the rectangle the image is left alone.
        EXPECT_EQ(test::sampleAt(*out, 10, 3, 0), test::defaultSample(0, 10, 3));
    }
    // A three-band watermark cannot go on a four-band multispectral image.
    Stamped s = stamp(new test::TestImageReader(20, 9, NVIPixel(NVI_CS_MULTISPECTRAL, 4, NVI_UINT8)),
                      new test::TestImageReader(6, 3, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8)), 1.0f);
    // The single grey band was accepted on the same kind of image above, so it is the band count
    // that is refused here.
    EXPECT_EQ(s.status, 50018u);
}
