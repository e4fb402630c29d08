// Reductions through the multi-resolution filter side by side with
// gdal_translate's resampling of the same image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FakeSource.h"
#include "geometry/NVIMultiResFilter.h"

namespace Norvane {
namespace {

using geometry_test::FakeSource;
using geometry_test::readScene;
using geometry_test::sampleAt;
using geometry_test::StageRef;

constexpr std::uint32_t kWidth = 120;
constexpr std::uint32_t kHeight = 96;

// Exactly linear, slope 1 per axis, inside 0..255.
double gradient(double c, double r, std::uint16_t, double) { return c + r; }

double noise(double c, double r, std::uint16_t, double) {
    std::uint32_t v = std::uint32_t(c) * 73856093u ^ std::uint32_t(r) * 19349663u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    return double((v ^ (v >> 15)) & 0xFF);
}

class ResampleAgainstGdal : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("gdal_translate --version > /dev/null 2>&1") != 0)
            GTEST_SKIP() << "gdal_translate is not installed";
        std::string base = std::string(NV_TEST_BINARY_DIR) + "/gdal-resample-XXXXXX";
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir_ = base;
    }
    void TearDown() override {
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }

    void writePgm(const std::string& name, double (*f)(double, double, std::uint16_t, double)) {
        std::ofstream out(dir_ + "/" + name, std::ios::binary);
        out << "P5\n" << kWidth << " " << kHeight << "\n255\n";
        for (std::uint32_t r = 0; r < kHeight; ++r)
            for (std::uint32_t c = 0; c < kWidth; ++c)
                out.put(char(std::uint8_t(f(c, r, 0, 1.0))));
    }

    // gdal_translate's resampling of the image to cols x rows.
    std::vector<std::uint8_t> gdal(const std::string& input, const char* method, std::uint32_t cols,
                                   std::uint32_t rows) {
        const std::string output = dir_ + "/out.pgm";
        std::ostringstream cmd;
        cmd << "gdal_translate -q -of PNM -r " << method << " -outsize " << cols << " " << rows << " '" << dir_
            << "/" << input << "' '" << output << "'";
        EXPECT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
        std::ifstream in(output, std::ios::binary);
        std::string magic;
        std::uint32_t w = 0, h = 0, maxval = 0;
        in >> magic >> w >> h >> maxval;
        in.get();
        EXPECT_EQ(magic, "P5");
        EXPECT_EQ(w, cols);
        EXPECT_EQ(h, rows);
        std::vector<std::uint8_t> pixels(std::size_t(cols) * rows);
        in.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size()));
        EXPECT_TRUE(in.good());
        return pixels;
    }

    // The whole image through the filter at the magnification.
    std::unique_ptr<NVISceneBuffer> ours(double (*f)(double, double, std::uint16_t, double), std::int32_t method,
                                         double magnification, bool selective, std::int32_t& mode) {
        const NVIPixel gray(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
        FakeSource* source = FakeSource::create(kWidth, kHeight, gray, f);
        source->setSelective(selective);
        StageRef sourceRef(source);
        NVIMultiResFilter* filter = NVIMultiResFilter::create();
        StageRef filterRef(filter);
        EXPECT_EQ(filter->initialize(source, 1.0, 0.01, 1.0), NV_SUCCESS);
        EXPECT_EQ(filter->setResampleMethod(method), NV_SUCCESS);
        std::uint32_t cols = 0, rows = 0;
        EXPECT_EQ(filter->getDimsAtMag(magnification, cols, rows), NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> out;
        EXPECT_EQ(readScene(*filter, gray, NVIScene(0, 0, cols, rows, magnification), out), NV_SUCCESS);
        mode = filter->getReadMode();
        return out;
    }

    std::string dir_;
};

TEST_F(ResampleAgainstGdal, BilinearReductionsOfAGradientDifferOnlyWhereGdalCutsItsWiderKernel) {
    // Bound: GDAL's bilinear reduction widens the triangle kernel to the
    // reduction ratio r and renormalises it where the image edge cuts it; on
    // a gradient of slope 1 per axis that pulls the first and last output
    // column (row) inwards by less than one grey level per axis (0.25 at
    // r = 3, 0.77 at r = 8), so by at most 1 per axis after GDAL's rounding.
    // Our kernel reads the two neighbours of the exact centre position,
    // which needs no cut: a linear image comes out exact. Inside, both
    // reproduce the gradient exactly. The allowed difference is therefore
    // the number of axes in which the pixel is an outermost one: 0 inside,
    // 1 on an edge, 2 in a corner.
    writePgm("gradient.pgm", gradient);
    const struct {
        double magnification;
        bool selective;
        std::int32_t mode;
    } cases[] = {{1.0 / 3.0, true, NVIMultiResFilter::READ_RESAMPLE},
                 {1.0 / 8.0, false, NVIMultiResFilter::READ_RESAMPLE},
                 {1.0 / 8.0, true, NVIMultiResFilter::READ_ROW_BY_ROW}};
    for (const auto& c : cases) {
        std::int32_t mode = 0;
        const auto out = ours(gradient, NVIResampler::BILINEAR, c.magnification, c.selective, mode);
        EXPECT_EQ(mode, c.mode);
        const std::uint32_t cols = out->getNumCols(), rows = out->getNumRows();
        ASSERT_EQ(cols, std::uint32_t(kWidth * c.magnification + 0.5));
        const auto reference = gdal("gradient.pgm", "bilinear", cols, rows);
        int worst = 0;
        for (std::uint32_t r = 0; r < rows; ++r)
            for (std::uint32_t col = 0; col < cols; ++col) {
                const int bound = int(col == 0 || col + 1 == cols) + int(r == 0 || r + 1 == rows);
                const int diff = std::abs(int(sampleAt(*out, col, r)) - int(reference[r * cols + col]));
                worst = std::max(worst, diff);
                EXPECT_LE(diff, bound) << "1/" << 1.0 / c.magnification << " at (" << col << ", " << r << ")";
            }
        // The truncation of our integer results never shows: every position
        // on the gradient is a whole grey level.
        const double ratio = 1.0 / c.magnification;
        EXPECT_EQ(sampleAt(*out, 1, 1), 2.0 * (1.5 * ratio - 0.5));
    }
}

TEST_F(ResampleAgainstGdal, NearestHalvingIsExact) {
    writePgm("noise.pgm", noise);
    std::int32_t mode = 0;
    const auto out = ours(noise, NVIResampler::NEAREST_NEIGHBOR, 0.5, true, mode);
    EXPECT_EQ(mode, NVIMultiResFilter::READ_RESAMPLE);
    const auto reference = gdal("noise.pgm", "nearest", kWidth / 2, kHeight / 2);
    for (std::uint32_t r = 0; r < kHeight / 2; ++r)
        for (std::uint32_t c = 0; c < kWidth / 2; ++c)
            ASSERT_EQ(sampleAt(*out, c, r), double(reference[r * (kWidth / 2) + c])) << "(" << c << ", " << r << ")";
}

} // namespace
} // namespace Norvane
