// Geometry through "/decode" against oracles outside the worker: EXIF
// orientations of TIFF files at several strip heights against ImageMagick's
// -auto-orient, resampling at non-integer reductions and enlargements
// against a direct computation of the kernels from the whole image, and
// overlapping tile-index members of different resolutions against GDAL's
// own mosaic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "HttpTestClient.h"
#include "WorkerProcess.h"

namespace {

using Norvane::test::findFreeLoopbackPort;
using Norvane::test::httpGet;
using Norvane::test::HttpReply;
using Norvane::test::urlEncode;

bool run(const std::string& command)
{
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

class Server {
public:
    Server() : port_(findFreeLoopbackPort()), worker_({"server", std::to_string(port_), "nope", "{}"})
    {
        ready_ = waitForServer(port_);
    }
    bool ready() const { return ready_; }
    // The reply to "/decode" as PNG, written to the file; its status.
    int decode(const std::string& image, const std::string& options, const std::string& output)
    {
        const HttpReply reply =
            httpGet(port_, "/decode?image=" + urlEncode(image) + "&outputformat=png" + options);
        std::ofstream(output, std::ios::binary) << reply.body;
        return reply.status;
    }

private:
    std::uint16_t port_;
    RunningWorker worker_;
    bool ready_ = false;
};

TEST(GeometryOracles, TiffOrientationsAtSeveralStripHeightsComeOutAsImageMagickTurnsThem)
{
    TempDir dir("orient");
    const std::string upright = dir / "upright.tif";
    ASSERT_TRUE(run("convert -size 37x23 -seed 5 plasma: -depth 8 -type TrueColor '" + upright + "'"));
    Server server;
    ASSERT_TRUE(server.ready());
    const char* names[] = {"TopLeft", "TopRight", "BottomRight", "BottomLeft",
                           "LeftTop", "RightTop", "RightBottom", "LeftBottom"};
    for (int rowsPerStrip : {1, 7, 64}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            // A file of its own for each case: the worker keeps readers open
            // by path.
            const std::string stored =
                dir / ("stored-" + std::to_string(rowsPerStrip) + "-" + std::to_string(orientation) + ".tif");
            ASSERT_TRUE(run("convert '" + upright + "' -define tiff:rows-per-strip=" + std::to_string(rowsPerStrip) +
                            " -orient " + names[orientation - 1] + " '" + stored + "'"));
            ASSERT_TRUE(run("convert '" + stored + "' -auto-orient '" + (dir / "oracle.png") + "'"));
            ASSERT_EQ(server.decode(stored, "&mag=1", dir / "out.png"), 200);
            const std::string oracle = rgbSamples(dir / "oracle.png");
            ASSERT_FALSE(oracle.empty());
            EXPECT_TRUE(rgbSamples(dir / "out.png") == oracle)
                << "orientation " << orientation << ", " << rowsPerStrip << " rows per strip";
        }
    }
}

// The worker's resampling computed directly from the whole image: output
// pixel i samples the source at i * r + (r - 1) / 2 (r source pixels per
// output pixel, positions centred on the pixels), columns and rows beyond
// the image repeat its edge; nearest takes floor(p + 0.5), bilinear and
// bicubic (Keys, a = -1, clamped) truncate their result.
struct Reference {
    const std::vector<int>& image;
    int width;
    int height;

    int at(int c, int r) const
    {
        c = std::min(std::max(c, 0), width - 1);
        r = std::min(std::max(r, 0), height - 1);
        return image[std::size_t(r) * width + c];
    }
    static double cubic(double p0, double p1, double p2, double p3, double t)
    {
        const double a = p1 - p0 - p2 + p3;
        const double b = 2 * (p0 - p1) + p2 - p3;
        const double c = p2 - p0;
        return ((a * t + b) * t + c) * t + p1;
    }
    int sample(const std::string& method, double x, double y) const
    {
        if (method == "nearest") {
            return at(int(std::floor(x + 0.5)), int(std::floor(y + 0.5)));
        }
        const int d = int(std::floor(x));
        const int u = int(std::floor(y));
        const double fx = x - d;
        const double fy = y - u;
        if (method == "bilinear") {
            const double top = at(d, u) + (at(d + 1, u) - at(d, u)) * fx;
            const double bottom = at(d, u + 1) + (at(d + 1, u + 1) - at(d, u + 1)) * fx;
            return int(top + (bottom - top) * fy);
        }
        double rows[4];
        for (int k = 0; k < 4; ++k) {
            const int r = u - 1 + k;
            rows[k] = cubic(at(d - 1, r), at(d, r), at(d + 1, r), at(d + 2, r), fx);
        }
        return int(std::min(255.0, std::max(0.0, cubic(rows[0], rows[1], rows[2], rows[3], fy))));
    }
};

// True when a position lies within rounding noise of the middle between two
// source pixels, where nearest neighbour may take either.
bool tie(double p)
{
    return std::fabs(p + 0.5 - std::round(p + 0.5)) < 1e-6;
}

TEST(GeometryOracles, ResamplingAtAnyMagnificationAndStripHeightIsTheKernelOfTheWholeImage)
{
    TempDir dir("resample");
    constexpr int kWidth = 83;
    constexpr int kHeight = 61;
    std::vector<int> image(std::size_t(kWidth) * kHeight);
    {
        std::ofstream pgm(dir / "source.pgm", std::ios::binary);
        pgm << "P5\n" << kWidth << " " << kHeight << "\n255\n";
        for (int r = 0; r < kHeight; ++r) {
            for (int c = 0; c < kWidth; ++c) {
                // Smooth waves with a sharp step: overshoot and plain areas.
                double v = 128 + 90 * std::sin(c * 0.37) * std::cos(r * 0.23) + (c > 40 ? 30 : -30);
                const int s = int(std::min(255.0, std::max(0.0, v)));
                image[std::size_t(r) * kWidth + c] = s;
                pgm.put(char(s));
            }
        }
    }
    const Reference reference{image, kWidth, kHeight};
    Server server;
    ASSERT_TRUE(server.ready());
    for (int rowsPerStrip : {1, 7}) {
        const std::string tiff = dir / ("source" + std::to_string(rowsPerStrip) + ".tif");
        ASSERT_TRUE(run("convert '" + (dir / "source.pgm") + "' -define tiff:rows-per-strip=" +
                        std::to_string(rowsPerStrip) + " '" + tiff + "'"));
        for (double magnification : {0.37, 1.0 / 3.0, 0.2, 0.75, 1.7, 2.3, 4.0}) {
            for (const std::string method : {"nearest", "bilinear", "bicubic"}) {
                char mag[32];
                std::snprintf(mag, sizeof mag, "%.17g", magnification);
                ASSERT_EQ(server.decode(tiff, std::string("&mag=") + mag + "&resample=" + method, dir / "out.png"),
                          200);
                const std::string rgb = rgbSamples(dir / "out.png");
                const int cols = int(std::ceil(kWidth * magnification));
                const int rows = int(std::ceil(kHeight * magnification));
                ASSERT_EQ(rgb.size(), std::size_t(cols) * rows * 3) << mag;
                const double ratio = 1.0 / magnification;
                int bad = 0;
                for (int i = 0; i < rows; ++i) {
                    const double y = i * ratio + (ratio - 1) / 2;
                    for (int j = 0; j < cols; ++j) {
                        const double x = j * ratio + (ratio - 1) / 2;
                        const int got = static_cast<unsigned char>(rgb[(std::size_t(i) * cols + j) * 3]);
                        const int want = reference.sample(method, x, y);
                        // Positions found by repeated addition may land a hair
                        // off the exact product: a truncated result may then be
                        // one lower or higher, a tie may go either way.
                        const bool ok = method == "nearest" ? got == want || tie(x) || tie(y)
                                                            : std::abs(got - want) <= 1;
                        if (!ok && bad++ < 3) {
                            ADD_FAILURE() << method << " at " << mag << ", " << rowsPerStrip
                                          << " rows per strip, pixel (" << j << ", " << i << "): " << got
                                          << " instead of " << want;
                        }
                    }
                }
            }
        }
    }
}

TEST(GeometryOracles, OverlappingTilesOfDifferentResolutionsMosaicAsGdalBuildsThem)
{
    // A 1-unit tile, a 0.5-unit tile over its right part, and a tile of
    // 20 x 16 units in 29 x 23 pixels beyond a gap. The mosaic takes the
    // finest resolution; later tiles cover earlier ones, as in a VRT.
    ::setenv("GDAL_DATA", "/usr/share/gdal", 0);
    TempDir dir("mosaicres");
    struct Tile {
        const char* name;
        int cols, rows;
        double left, top, right, bottom;
    } tiles[] = {{"a", 40, 30, 500000, 4000000, 500040, 3999970},
                 {"b", 60, 60, 500030, 3999990, 500060, 3999960},
                 {"c", 29, 23, 500070, 4000000, 500090, 3999984}};
    std::string list;
    int seed = 1;
    for (const Tile& t : tiles) {
        const std::string plain = dir / (std::string(t.name) + "-plain.tif");
        const std::string placed = dir / (std::string(t.name) + ".tif");
        ASSERT_TRUE(run("convert -size " + std::to_string(t.cols) + "x" + std::to_string(t.rows) + " -seed " +
                        std::to_string(seed++) + " plasma: -depth 8 -type TrueColor '" + plain + "'"));
        char ullr[160];
        std::snprintf(ullr, sizeof ullr, "%.1f %.1f %.1f %.1f", t.left, t.top, t.right, t.bottom);
        ASSERT_TRUE(run("gdal_translate -q -a_srs EPSG:32633 -a_ullr " + std::string(ullr) + " '" + plain + "' '" +
                        placed + "'"));
        list += " '" + placed + "'";
    }
    const std::string index = dir / "mosaic.index";
    ASSERT_TRUE(run(std::string(NV_INDEX_EXE) + " '" + index + "'" + list));
    ASSERT_TRUE(run("cd '" + dir.path + "' && gdalbuildvrt -q -resolution highest -r nearest m.vrt" + list +
                    " && gdal_translate -q -of PNG m.vrt full.png && gdal_translate -q -of PNG -r nearest "
                    "-outsize 50% 50% m.vrt half.png"));

    Server server;
    ASSERT_TRUE(server.ready());
    for (const auto& [mag, oracle] : {std::pair<const char*, const char*>{"1", "full.png"}, {"0.5", "half.png"}}) {
        ASSERT_EQ(server.decode(index, std::string("&mag=") + mag + "&alpha=false", dir / "out.png"), 200);
        const std::string expected = rgbSamples(dir / oracle);
        ASSERT_EQ(expected.size(), (mag[0] == '1' ? 180u * 80u : 90u * 40u) * 3u);
        EXPECT_TRUE(rgbSamples(dir / "out.png") == expected) << "magnification " << mag;
    }
}

} // namespace
