// The pixel transform filter and its kernels: the worked examples, strip and
// scene invariance against a direct-sum reference with numpy-style edge
// padding, special-value protection, and ImageMagick as an oracle for the
// colour matrix and the box mean.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filters/NVINonUniformPerBandKernel.h"
#include "filters/NVINonUniformYIQKernel.h"
#include "filters/NVIPixelTransformFilter.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/NVIUniformAffineKernel.h"
#include "filters/NVIUniformBoxKernel.h"
#include "filters/NVIUniformConvolutionKernel.h"
#include "filters/NVIUniformPerBandKernel.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

const NVIPixel kRGB(NVI_CS_RGB, 3, NVI_UINT8);
// Alpha is the fourth band, at index 3.
const NVIPixel kRGBA(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8);

// An image of explicit pixels: rows of interleaved samples.
struct Raster {
    // Samples are stored row by row with the bands of a pixel side by side, so samples must hold
    // width * height * bands values.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bands = 3;
    std::vector<double> samples;

    // No range check is made, so callers clamp first; the signed coordinates let them pass the
    // clamped result directly. With width 4 and 3 bands, band 1 of column 1, row 2 is at (2 * 4 +
    // 1) * 3 + 1 = 28.
    double at(std::uint16_t b, std::int64_t c, std::int64_t r) const
    {
        return samples[(std::size_t(r) * width + std::size_t(c)) * bands + b];
    }
    test::SampleGenerator generator() const
    {
        // The raster is copied into the lambda, since several tests pass a temporary raster that
        // is gone before the scene is read.
        return [copy = *this](std::uint16_t b, std::uint32_t c, std::uint32_t r) { return copy.at(b, c, r); };
    }
};

// The same seed gives the same image on each run, so a failure can be repeated. Seeds differ
// between tests just to vary the data.
Raster pseudoRandom(std::uint32_t width, std::uint32_t height, std::uint16_t bands, std::uint32_t seed)
{
    Raster raster{width, height, bands, {}};
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < std::size_t(width) * height * bands; ++i) {
        // The unsigned arithmetic wraps at 32 bits by design. The top eight bits are used, giving
        // 0 to 255, because the low bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        raster.samples.push_back(double(state >> 24));
    }
    return raster;
}

// A source over the raster and a pixel transform filter with the kernel.
struct Chain {
    std::unique_ptr<test::TestPipeline> pipeline;
    // Kept so that tests can change the strip height or the background after the chain has been
    // built, and compare modification flags with those of the filter.
    test::TestImageReader* source = nullptr;
    NVIPixelTransformFilter* filter = nullptr;
    NVStatus status = 0;
};

// The tests do not delete a kernel once it has been passed in here, so each chain needs a kernel
// of its own. A null kernel is allowed and makes the filter pass pixels through.
Chain makeChain(const Raster& raster, const NVIPixel& props, NVIPixelTransformKernel* kernel,
                const NVIPixel* noData = nullptr)
{
    Chain chain;
    chain.source = new test::TestImageReader(raster.width, raster.height, props, raster.generator());
    if (noData) {
        chain.source->setNoDataPixel(noData);
    }
    chain.pipeline = std::make_unique<test::TestPipeline>(chain.source);
    chain.pipeline->push([&](NVIImageStage& previous) -> NVIImageStage* {
        NVIPixelTransformFilter* filter = NVIPixelTransformFilter::create();
        chain.status = filter->initialize(&previous, kernel);
        if (chain.status != 0) {
            // The failed filter is not given to the pipeline, so this is the place to release it;
            // the status stays in the chain for the test to check.
            filter->release();
            return nullptr;
        }
        chain.filter = filter;
        return filter;
    });
    return chain;
}

// The scene of the chain's last stage as a raster, read with the strip height.
Raster readRaster(Chain& chain, const NVIScene& scene, std::uint32_t stripHeight = 16)
{
    NVIImageStage& last = chain.pipeline->last();
    // The strip height is set on the source, so one chain can be read several times with different
    // strips. EXPECT is used because the fatal ASSERT macros cannot appear in a function that
    // returns a value.
    EXPECT_EQ(chain.source->setStripHeight(stripHeight), 0);
    std::unique_ptr<NVISceneBuffer> buffer;
    EXPECT_EQ(test::readScene(last, scene, buffer), 0);
    Raster out{std::uint32_t(scene.getNumCols()), std::uint32_t(scene.getNumRows()), last.getNumBands(), {}};
    // With no buffer the samples stay empty, so a comparison of sample vectors fails instead of
    // reading through a null pointer.
    if (!buffer)
        return out;
    for (std::uint32_t r = 0; r < out.height; ++r)
        for (std::uint32_t c = 0; c < out.width; ++c)
            for (std::uint16_t b = 0; b < out.bands; ++b)
                out.samples.push_back(test::sampleAt(*buffer, c, r, b));
    return out;
}

Raster readWhole(Chain& chain, std::uint32_t stripHeight = 16)
{
    return readRaster(chain, chain.pipeline->wholeScene(), stripHeight);
}

// One pixel through a point kernel.
std::vector<double> transformPixel(NVIPixelTransformKernel* kernel, std::vector<double> pixel)
{
    // The image is a single pixel and the source is declared as kRGB, so the pixel must have three
    // values.
    Raster raster{1, 1, std::uint16_t(pixel.size()), pixel};
    Chain chain = makeChain(raster, kRGB, kernel);
    return readWhole(chain).samples;
}

// The box reference: direct window sums over the image padded by repeating
// its edge pixels (numpy's np.pad(mode="edge")), truncated toward zero.
Raster boxReference(const Raster& in, int width, int height, double amount)
{
    // This reference is slow but simple: it adds up each window from scratch, with no running sums
    // and no strips, so it shares none of the shortcuts it is used to check.
    Raster out{in.width, in.height, in.bands, {}};
    // Window sizes are odd, so half the size, rounded down, is the reach to each side: 3 gives
    // -1..1 and 7 gives -3..3.
    const int mx = width / 2;
    const int my = height / 2;
    for (std::int64_t r = 0; r < in.height; ++r)
        for (std::int64_t c = 0; c < in.width; ++c)
            for (std::uint16_t b = 0; b < in.bands; ++b) {
                double sum = 0;
                for (int dy = -my; dy <= my; ++dy)
                    for (int dx = -mx; dx <= mx; ++dx) {
                        // At column 0 an offset of -1 reads column 0 again. The repeated pixels
                        // count fully, so the divisor stays width * height at the edges too.
                        const std::int64_t y = std::clamp<std::int64_t>(r + dy, 0, in.height - 1);
                        const std::int64_t x = std::clamp<std::int64_t>(c + dx, 0, in.width - 1);
                        sum += in.at(b, x, y);
                    }
                const double n = double(width) * height;
                // An amount of -1 gives the plain mean; above that the pixel is pushed away from
                // its mean. With a pixel of 90, a mean of 10 and amount 1 this is 2 * 90 - 10 =
                // 170.
                const double value = amount > -1 ? (amount + 1) * in.at(b, c, r) - amount * sum / n : sum / n;
                // The sum of integer samples is exact, and so is its quotient when it divides
                // evenly, so truncation does not turn a mean of 10 into 9.
                out.samples.push_back(std::trunc(std::clamp(value, 0.0, 255.0)));
            }
    return out;
}

NVIUniformBoxKernel* boxKernel(const NVIPixel& props, int width, int height, double amount)
{
    NVIUniformBoxKernel* kernel = NVIUniformBoxKernel::create(props);
    EXPECT_EQ(kernel->setSize(width, height, amount), 0);
    return kernel;
}

} // namespace

TEST(PixelTransformKernels, ColourMatrixExamples)
{
    struct Case {
        const char* name;
        std::function<void(NVIUniformAffineKernel&)> set;
        std::vector<double> in;
        std::vector<double> out;
    };
    // Results are truncated: sepia on (100, 150, 200) gives 192.45, 171.4 and 133.5, stored as
    // 192, 171 and 133. For white, the red and green sums exceed 255 and are limited, while blue
    // is 0.937 * 255 = 238.9. Hue rotation adds no offset, so black stays black.
    const Case cases[] = {
        {"saturate 0", [](auto& k) { k.setSaturate(0); }, {255, 0, 0}, {54, 54, 54}},
        {"sepia 1", [](auto& k) { k.setSepia(1); }, {100, 150, 200}, {192, 171, 133}},
        {"sepia 1 white", [](auto& k) { k.setSepia(1); }, {255, 255, 255}, {255, 255, 238}},
        {"hue 180", [](auto& k) { k.setHueRotate(180); }, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NVIUniformAffineKernel* kernel = NVIUniformAffineKernel::create(kRGB);
        c.set(*kernel);
        // Asked before transformPixel, because the kernel goes to the filter there and the test
        // should not touch it afterwards.
        EXPECT_FALSE(kernel->isIdentity());
        EXPECT_EQ(transformPixel(kernel, c.in), c.out);
    }
    // The neutral settings give exactly the identity.
    for (const auto& set : std::vector<std::function<void(NVIUniformAffineKernel&)>>{
             [](auto& k) { k.setSaturate(1); }, [](auto& k) { k.setHueRotate(0); }, [](auto& k) { k.setSepia(0); }}) {
        // This kernel is not passed to a filter, so the test has to delete it itself.
        std::unique_ptr<NVIUniformAffineKernel> kernel(NVIUniformAffineKernel::create(kRGB));
        set(*kernel);
        EXPECT_TRUE(kernel->isIdentity());
    }
    // Fewer than three colour bands: the colour setters change nothing.
    std::unique_ptr<NVIUniformAffineKernel> grey(NVIUniformAffineKernel::create(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8)));
    grey->setSaturate(0);
    EXPECT_TRUE(grey->isIdentity());
}

TEST(PixelTransformKernels, BrightnessAndContrastTable)
{
    NVIUniformPerBandKernel* kernel = NVIUniformPerBandKernel::create(kRGB);
    // Each entry is v * 1.5 + 51, limited to 0..255: 10 gives 66, 100 gives 201, and 200 gives
    // 351, which is stored as 255.
    for (std::uint16_t b = 0; b < 3; ++b)
        kernel->setLinear(b, 0.2 * 255, 1.5, 1.0);
    EXPECT_FALSE(kernel->isIdentity());
    Raster raster{4, 1, 3, {0, 0, 0, 10, 10, 10, 100, 100, 100, 200, 200, 200}};
    Chain chain = makeChain(raster, kRGB, kernel);
    EXPECT_EQ(readWhole(chain).samples,
              (std::vector<double>{51, 51, 51, 66, 66, 66, 201, 201, 201, 255, 255, 255}));
    // A kernel that maps each pixel on its own counts as altering colours, unlike the box kernel.
    EXPECT_EQ(chain.filter->getModifications(chain.pipeline->wholeScene()) & NVI_MOD_ALTERED_COLOR,
              NVI_MOD_ALTERED_COLOR);

    // Signed samples: the type's ends read the table's ends.
    for (const NVIDataType type : {NVI_SINT8, NVI_SINT16}) {
        const NVIPixel props(NVI_CS_GRAYSCALE, 1, type);
        NVIUniformPerBandKernel* negate = NVIUniformPerBandKernel::create(props);
        negate->setLinear(0, -1.0, -1.0, 1.0);  // v -> -v - 1
        const double low = type == NVI_SINT8 ? -128 : -32768;
        // The two samples are the lowest and highest of the type, -128 and 127 for 8 bits.
        // Negation minus one swaps them without overflow, so a table that is off by one at either
        // end gives a wrong value here.
        Raster ends{2, 1, 1, {low, -low - 1}};
        Chain signedChain = makeChain(ends, props, negate);
        EXPECT_EQ(readWhole(signedChain).samples, (std::vector<double>{-low - 1, low})) << type;
    }
    // A scale of 0 makes every entry 0.
    NVIUniformPerBandKernel* flat = NVIUniformPerBandKernel::create(kRGB);
    for (std::uint16_t b = 0; b < 3; ++b)
        flat->setLinear(b, 10.0, 0.0, 1.0);
    EXPECT_EQ(transformPixel(flat, {7, 100, 255}), (std::vector<double>{0, 0, 0}));
}

TEST(PixelTransformKernels, BoxAndUnsharpOnASinglePixel)
{
    Raster dot{5, 5, 1, std::vector<double>(25, 0.0)};
    // Index 12 is column 2, row 2, the centre of the 5 x 5 image.
    dot.samples[12] = 90;
    const NVIPixel grey(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    struct Case {
        double amount;
        double centre;
        double around;
    };
    // The nine windows that contain the dot have a mean of 90 / 9 = 10. With amount 1 the centre
    // becomes 170, while a neighbour gets 2 * 0 - 10 = -10, which is limited to 0.
    for (const Case& c : {Case{-1, 10, 10}, Case{1, 170, 0}}) {
        SCOPED_TRACE(c.amount);
        Chain chain = makeChain(dot, grey, boxKernel(grey, 3, 3, c.amount));
        const Raster out = readWhole(chain);
        for (std::int64_t r = 0; r < 5; ++r)
            for (std::int64_t col = 0; col < 5; ++col) {
                const bool near = std::abs(r - 2) <= 1 && std::abs(col - 2) <= 1;
                const double expected = r == 2 && col == 2 ? c.centre : near ? c.around : 0.0;
                EXPECT_EQ(out.at(0, col, r), expected) << col << "," << r;
            }
        // A neighbourhood kernel does not count as altering colours.
        EXPECT_EQ(chain.filter->getModifications(chain.pipeline->wholeScene()) & NVI_MOD_ALTERED_COLOR, 0u);
    }
    // A refused size leaves the 3 x 3 kernel of amount 0: the centre again.
    NVIUniformBoxKernel* kernel = NVIUniformBoxKernel::create(grey);
    // An even width has no centre column, and a height of 1 is refused too. Neither call may leave
    // a half-changed kernel behind.
    EXPECT_EQ(kernel->setSize(4, 3, -1), NV_BAD_PARAMETER);
    EXPECT_EQ(kernel->setSize(3, 1, -1), NV_BAD_PARAMETER);
    Chain chain = makeChain(dot, grey, kernel);
    EXPECT_EQ(readWhole(chain).samples, dot.samples);
}

// Running window sums, strip heights and scene positions change nothing: every
// scene equals the direct-sum reference over the edge-padded image.
TEST(PixelTransformFilter, NeighbourhoodReadsMatchTheDirectSumEverywhere)
{
    const Raster image = pseudoRandom(37, 29, 3, 7);
    struct Case {
        int width;
        int height;
        double amount;
    };
    // The sizes include wide, tall and square windows, so exchanged width and height would show.
    // The 0.8 case covers the unsharp formula, the others the plain mean.
    for (const Case& k : {Case{3, 3, -1}, Case{5, 5, -1}, Case{7, 3, 0.8}, Case{3, 9, -1}}) {
        SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height));
        const Raster expected = boxReference(image, k.width, k.height, k.amount);
        Chain chain = makeChain(image, kRGB, boxKernel(kRGB, k.width, k.height, k.amount));
        // With one-row strips a nine-row window spans nine strips, while 64 rows take in the whole
        // 29-row image at once. The chain is reused, so nothing left over from one read may affect
        // the next.
        for (const std::uint32_t strip : {1u, 7u, 64u}) {
            EXPECT_EQ(readWhole(chain, strip).samples, expected.samples) << "strip " << strip;
        }
        // Corner, middle and bottom-edge scenes against the same area.
        struct Area {
            int x, y, w, h;
        };
        // The second area ends exactly at the bottom right corner, since 30 + 7 = 37 and 23 + 6 =
        // 29, and the last one covers just the two bottom rows.
        for (const Area a : {Area{0, 0, 6, 5}, Area{30, 23, 7, 6}, Area{11, 9, 13, 8}, Area{4, 27, 20, 2}}) {
            const Raster part = readRaster(chain, NVIScene(a.x, a.y, a.w, a.h, 1.0), 3);
            for (int r = 0; r < a.h; ++r)
                for (int c = 0; c < a.w; ++c)
                    for (std::uint16_t b = 0; b < 3; ++b)
                        ASSERT_EQ(part.at(b, c, r), expected.at(b, a.x + c, a.y + r))
                            << "area " << a.x << "," << a.y << " pixel " << c << "," << r;
        }
    }
}

TEST(PixelTransformFilter, AlphaIsCarriedUnchanged)
{
    const Raster image = pseudoRandom(19, 13, 4, 3);
    // Both kinds of kernel are tried: one that looks at neighbours and one that maps each pixel by
    // itself.
    for (const bool neighbourhood : {true, false}) {
        NVIPixelTransformKernel* kernel = nullptr;
        if (neighbourhood) {
            kernel = boxKernel(kRGBA, 5, 3, -1);
        } else {
            auto* affine = NVIUniformAffineKernel::create(kRGBA);
            affine->setSepia(1);
            kernel = affine;
        }
        Chain chain = makeChain(image, kRGBA, kernel);
        const Raster out = readWhole(chain, 4);
        bool colourChanged = false;
        for (std::uint32_t r = 0; r < image.height; ++r)
            for (std::uint32_t c = 0; c < image.width; ++c) {
                ASSERT_EQ(out.at(3, c, r), image.at(3, c, r));
                // Without this flag, a filter that passed the whole image through untouched would
                // also satisfy the alpha check.
                colourChanged |= out.at(0, c, r) != image.at(0, c, r);
            }
        EXPECT_TRUE(colourChanged);
    }
}

// No-data and background pixels pass through; a pixel the transform would
// turn into one of them takes the neighbouring value instead.
TEST(PixelTransformFilter, SpecialValuesAreProtected)
{
    NVIPixel black(kRGB);
    black.setAllBandValues<std::uint8_t>(0);
    NVIPixel white(kRGB);
    white.setAllBandValues<std::uint8_t>(255);
    struct Case {
        const char* name;
        const NVIPixel* noData;
        std::function<NVIPixelTransformKernel*()> kernel;
        std::vector<double> in;
        std::vector<double> out;
    };
    // Gives back a factory rather than a kernel, so each case makes its own just before handing it
    // to a filter. The offset and scale are copied because the factory outlives this call.
    const auto linear = [](double offset, double scale) {
        return [=]() -> NVIPixelTransformKernel* {
            auto* k = NVIUniformPerBandKernel::create(kRGB);
            for (std::uint16_t b = 0; b < 3; ++b)
                k->setLinear(b, offset, scale, 1.0);
            return k;
        };
    };
    // Offset -25.5 would turn (20, 20, 20) into black, the no-data value, so it becomes (1, 1, 1).
    // (30, 20, 20) gives (5, 0, 0), which differs from black in one band and is left alone; 4.5 is
    // rounded up to 5. At the upper end there is no higher value, so the result steps down from
    // 255 to 254.
    const Case cases[] = {
        {"no-data kept", &black, linear(51, 1.5), {0, 0, 0, 10, 10, 10}, {0, 0, 0, 66, 66, 66}},
        {"into no-data", &black, linear(-25.5, 1.0), {20, 20, 20, 30, 20, 20}, {1, 1, 1, 5, 0, 0}},
        {"into white no-data", &white, linear(51, 1.5), {200, 200, 200, 255, 255, 255}, {254, 254, 254, 255, 255, 255}},
        {"white under sepia", &white,
         [] {
             auto* k = NVIUniformAffineKernel::create(kRGB);
             k->setSepia(1);
             return k;
         },
         {255, 255, 255, 100, 150, 200}, {255, 255, 255, 192, 171, 133}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raster raster{2, 1, 3, c.in};
        Chain chain = makeChain(raster, kRGB, c.kernel(), c.noData);
        EXPECT_EQ(readWhole(chain).samples, c.out);
    }
    // Window means use the image pixels only; a no-data centre stays.
    Raster row{4, 1, 3, {0, 0, 0, 90, 90, 90, 30, 30, 30, 60, 60, 60}};
    // The second pixel averages 90 and 30 to 60, leaving out the no-data 0 from both sum and
    // count. The last one repeats the edge pixel, (30 + 60 + 60) / 3 = 50, so padding still
    // counts.
    Chain box = makeChain(row, kRGB, boxKernel(kRGB, 3, 3, -1), &black);
    EXPECT_EQ(readWhole(box).samples, (std::vector<double>{0, 0, 0, 60, 60, 60, 60, 60, 60, 50, 50, 50}));
}

TEST(PixelTransformFilter, OnlyEightAndSixteenBitIntegers)
{
    for (const NVIDataType type : {NVI_FLOAT32, NVI_UINT32, NVI_FLOAT64}) {
        const NVIPixel props(NVI_CS_RGB, 3, type);
        EXPECT_EQ(NVIUniformAffineKernel::create(props), nullptr);
        EXPECT_EQ(NVIUniformBoxKernel::create(props), nullptr);
        EXPECT_EQ(NVIUniformPerBandKernel::create(props), nullptr);
        EXPECT_EQ(NVIUniformConvolutionKernel::create(props), nullptr);
        EXPECT_EQ(NVINonUniformPerBandKernel::create(props), nullptr);
        EXPECT_EQ(NVINonUniformYIQKernel::create(props), nullptr);
        // The kernel is made for 8-bit RGB so that it is not null. The refusal must then come from
        // the filter looking at the source type, since a null kernel would simply pass pixels
        // through.
        Chain chain = makeChain(Raster{2, 2, 3, std::vector<double>(12, 1.0)}, props,
                                NVIUniformAffineKernel::create(kRGB));
        EXPECT_EQ(chain.status, NVI_UNSUPPORTED_DATA_TYPE);
    }
    // Without a kernel the filter is transparent.
    const Raster image = pseudoRandom(9, 6, 3, 11);
    Chain chain = makeChain(image, kRGB, nullptr);
    EXPECT_EQ(readWhole(chain).samples, image.samples);
    // A transparent filter also adds no modification flags to those of the source.
    EXPECT_EQ(chain.filter->getModifications(chain.pipeline->wholeScene()),
              chain.source->getModifications(chain.pipeline->wholeScene()));
    // An identity kernel is dropped by setKernel unless kept.
    NVIUniformAffineKernel* identity = NVIUniformAffineKernel::create(kRGB);
    // The kernel is set on a filter that has already delivered a scene, and the next read must
    // still return the source image.
    EXPECT_EQ(chain.filter->setKernel(identity, false), 0);
    EXPECT_EQ(readWhole(chain).samples, image.samples);
}

// The kinds nothing in the worker creates.
TEST(PixelTransformKernels, ConvolutionAndNonUniformKinds)
{
    const NVIPixel grey(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    const Raster image = pseudoRandom(23, 17, 1, 5);
    NVIUniformConvolutionKernel* gauss = NVIUniformConvolutionKernel::create(grey);
    EXPECT_TRUE(gauss->isIdentity());
    EXPECT_EQ(gauss->setGaussian(-1.0, 1.0), NV_BAD_PARAMETER);
    // The two spreads are for columns and rows; the wider one gives a reach of 2 and thus five
    // columns, the narrower one a reach of 1 and three rows.
    ASSERT_EQ(gauss->setGaussian(1.2, 0.8), 0);
    EXPECT_EQ(gauss->getColumns(), 5);
    EXPECT_EQ(gauss->getRows(), 3);
    std::vector<double> weights;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c)
            weights.push_back(gauss->getWeight(r, c));
    // Index 7 is row 1, column 2, the centre. Its weight is the Gaussian density itself, 1 / (2 *
    // pi * 1.2 * 0.8), so the weights are not rescaled to add up to 1.
    EXPECT_DOUBLE_EQ(weights[7], 1.0 / (6.283185307179586 * 1.2 * 0.8));
    Chain chain = makeChain(image, grey, gauss);
    const Raster out = readWhole(chain, 5);
    for (std::int64_t r = 0; r < image.height; ++r)
        for (std::int64_t c = 0; c < image.width; ++c) {
            // The weights come from the kernel, so this loop checks how they are applied, not
            // their values. They are stored by row, hence (dy + 1) * 5 + dx + 2 for offsets that
            // start at -1 and -2.
            double sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    sum += weights[(dy + 1) * 5 + dx + 2] *
                           image.at(0, std::clamp<std::int64_t>(c + dx, 0, image.width - 1),
                                    std::clamp<std::int64_t>(r + dy, 0, image.height - 1));
            // No lower limit is needed, as neither weights nor samples are negative. The tolerance
            // of 1 allows for a sum near a whole number that is added up in another order and
            // truncates differently.
            ASSERT_NEAR(out.at(0, c, r), std::trunc(std::min(sum, 255.0)), 1.0) << c << "," << r;
        }

    // Non-uniform per band: gain 2 everywhere, then the identity gamma.
    NVINonUniformPerBandKernel* shading = NVINonUniformPerBandKernel::create(grey);
    EXPECT_TRUE(shading->isIdentity());
    // With just the first coefficient set, offset and gain are the same for every pixel. The gain
    // comes first: 10 * 2 + 1 = 21, where adding the offset first would give 22. 200 is limited to
    // 255.
    const double offsets[6] = {1, 0, 0, 0, 0, 0};
    const double gains[6] = {2, 0, 0, 0, 0, 0};
    shading->setCoefficients(0, offsets, gains, 1.0);
    EXPECT_FALSE(shading->isIdentity());
    Chain shaded = makeChain(Raster{3, 1, 1, {0, 10, 200}}, grey, shading);
    EXPECT_EQ(readWhole(shaded).samples, (std::vector<double>{1, 21, 255}));

    // YIQ: intensity doubled, colour ratios kept; fewer than three bands refused.
    NVINonUniformYIQKernel* yiq = NVINonUniformYIQKernel::create(kRGB);
    const double none[6] = {0, 0, 0, 0, 0, 0};
    yiq->setCoefficients(none, gains);
    // Doubling each band keeps the 1 : 2 : 3 ratio of the input.
    EXPECT_EQ(transformPixel(yiq, {30, 60, 90}), (std::vector<double>{60, 120, 180}));
    Chain refused = makeChain(Raster{1, 1, 1, {5}}, grey, NVINonUniformYIQKernel::create(grey));
    std::unique_ptr<NVISceneBuffer> buffer;
    // The refusal shows when the scene is read. A null kernel would have made this read succeed,
    // so the status proves that the kernel was in place.
    EXPECT_EQ(test::readScene(refused.pipeline->last(), refused.pipeline->wholeScene(), buffer), NV_BAD_PARAMETER);
}

namespace {

// The binary PPM format stores three interleaved 8-bit samples per pixel, which matches the order
// in Raster, so the samples are written out as they are. The raster must have three bands.
std::string writePpm(const std::string& path, const Raster& raster)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << raster.width << " " << raster.height << "\n255\n";
    for (double v : raster.samples)
        out.put(char(static_cast<unsigned char>(v)));
    return path;
}

Raster readPpm(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    // The band count keeps its default of 3, which is what the format holds.
    Raster raster;
    int maximum = 0;
    in >> magic >> raster.width >> raster.height >> maximum;
    // Exactly one whitespace byte separates the header from the samples. If it were left in, each
    // sample would be read one position too late.
    in.get();
    for (std::size_t i = 0; i < std::size_t(raster.width) * raster.height * 3; ++i)
        raster.samples.push_back(double(static_cast<unsigned char>(in.get())));
    return raster;
}

} // namespace

// ImageMagick's colour matrix and 3 x 3 mean statistic (with its default edge
// virtual pixels) agree within 1: it rounds where the kernels truncate.
TEST(PixelTransformFilter, AgreesWithImageMagick)
{
    // A writable array is needed, because mkdtemp replaces the trailing X characters in place.
    char pattern[] = "/tmp/nv-pixel-transform-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::string dir = pattern;
    const Raster image = pseudoRandom(41, 27, 3, 13);
    const std::string in = writePpm(dir + "/in.ppm", image);
    struct Case {
        const char* name;
        std::string magick;
        std::function<NVIPixelTransformKernel*()> kernel;
    };
    // The saturation matrix follows from the weights 0.213, 0.715 and 0.072: at 0.3 the first
    // diagonal element is 0.213 + 0.787 * 0.3 = 0.4491 and the green share of red is 0.715 * 0.7 =
    // 0.5005. Each row here holds the weights for one output band.
    const Case cases[] = {
        {"saturate 0.3", "-color-matrix '0.4491 0.5005 0.0504 0.1491 0.8005 0.0504 0.1491 0.5005 0.3504'",
         [] {
             auto* k = NVIUniformAffineKernel::create(kRGB);
             k->setSaturate(0.3);
             return k;
         }},
        {"sepia", "-color-matrix '0.393 0.769 0.189 0.349 0.686 0.168 0.272 0.534 0.131'",
         [] {
             auto* k = NVIUniformAffineKernel::create(kRGB);
             k->setSepia(1);
             return k;
         }},
        {"mean 3x3", "-statistic Mean 3x3", [] { return boxKernel(kRGB, 3, 3, -1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir + "/out.ppm";
        // The command runs through the shell, so the matrices are quoted to stay one argument. The
        // convert program must be installed, or the status is not 0 and the test stops.
        ASSERT_EQ(std::system(("convert " + in + " " + c.magick + " " + out).c_str()), 0);
        const Raster expected = readPpm(out);
        Chain chain = makeChain(image, kRGB, c.kernel());
        const Raster actual = readWhole(chain, 8);
        // Checked first, so that the loop cannot index past the end if the tool wrote no usable
        // image.
        ASSERT_EQ(actual.samples.size(), expected.samples.size());
        for (std::size_t i = 0; i < actual.samples.size(); ++i)
            ASSERT_NEAR(actual.samples[i], expected.samples[i], 1.0) << i;
    }
    std::filesystem::remove_all(dir);
}

// A read of some bands gives those bands of the full transform: a colour
// matrix mixes bands, so the ones not asked for still count.
TEST(PixelTransformFilter, BandSelectionsSeeTheWholeTransform)
{
    const Raster image = pseudoRandom(15, 11, 3, 21);
    for (const bool neighbourhood : {false, true}) {
        SCOPED_TRACE(neighbourhood);
        NVIPixelTransformKernel* kernel = nullptr;
        if (neighbourhood) {
            kernel = boxKernel(kRGB, 3, 5, -1);
        } else {
            auto* affine = NVIUniformAffineKernel::create(kRGB);
            affine->setSepia(0.7);
            kernel = affine;
        }
        Chain chain = makeChain(image, kRGB, kernel);
        const Raster whole = readWhole(chain, 4);
        // The order is reversed and the middle band left out, so both reordering and skipping are
        // covered: buffer band 0 must equal band 2 of the full read, and buffer band 1 must equal
        // band 0.
        const std::uint16_t picked[] = {2, 0};
        const NVIPixel selection(kRGB, picked, 2);
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(chain.pipeline->last(), chain.pipeline->wholeScene(), buffer, &selection), 0);
        for (std::uint32_t r = 0; r < image.height; ++r)
            for (std::uint32_t c = 0; c < image.width; ++c) {
                ASSERT_EQ(test::sampleAt(*buffer, c, r, 0), whole.at(2, c, r));
                ASSERT_EQ(test::sampleAt(*buffer, c, r, 1), whole.at(0, c, r));
            }
    }
}

// The setters nothing in the worker calls, and a background beside no-data.
TEST(PixelTransformKernels, MatrixRowsStretchAndTwoSpecialValues)
{
    // Stored row 0: the weights of input band 0 for outputs 0, 1, 2, then the
    // offset of output 0.
    NVIUniformAffineKernel* swap = NVIUniformAffineKernel::create(kRGB);
    // Input 0 goes to output 1 and input 1 to output 0, while row 2 keeps its identity values. The
    // 5 belongs to output 0, so (10, 20, 30) becomes (20 + 5, 10, 30).
    const double row0[] = {0, 1, 0, 5};
    const double row1[] = {1, 0, 0, 0};
    swap->setMatrixRow(0, row0);
    swap->setMatrixRow(1, row1);
    EXPECT_EQ(transformPixel(swap, {10, 20, 30}), (std::vector<double>{25, 10, 30}));

    double offset = 0;
    double scale = 0;
    // Maps 50..100 onto 0..255: the scale is 255 / 50 = 5.1 and the offset is -50 * 5.1 = -255.
    NVIUniformPerBandKernel::stretchToTypeRange(0, 255, 50, 100, offset, scale);
    EXPECT_DOUBLE_EQ(scale, 5.1);
    EXPECT_DOUBLE_EQ(offset, -255.0);
    double low = 0;
    double high = 0;
    // The inverse question: which inputs reach the output limits. (0 + 255) / 5.1 is 50 and (255 +
    // 255) / 5.1 is 100, the bounds the stretch started from.
    NVIUniformPerBandKernel::linearInputBounds(0, 255, offset, scale, low, high);
    EXPECT_DOUBLE_EQ(low, 50.0);
    EXPECT_DOUBLE_EQ(high, 100.0);
    NVIUniformPerBandKernel* stretch = NVIUniformPerBandKernel::create(kRGB);
    for (std::uint16_t b = 0; b < 3; ++b)
        stretch->setLinear(b, offset, scale, 1.0);
    // 75 * 5.1 - 255 is 127.5, which the table rounds to 128; the matrix kernel would truncate it.
    // 120 lies above the stretched range and is limited to 255.
    EXPECT_EQ(transformPixel(stretch, {50, 75, 120}), (std::vector<double>{0, 128, 255}));

    // No-data black and background grey: both stay, and both are avoided.
    NVIPixel black(kRGB);
    black.setAllBandValues<std::uint8_t>(0);
    NVIPixel grey(kRGB);
    grey.setAllBandValues<std::uint8_t>(100);
    NVIUniformPerBandKernel* shift = NVIUniformPerBandKernel::create(kRGB);
    for (std::uint16_t b = 0; b < 3; ++b)
        shift->setLinear(b, 10.0, 1.0, 1.0);
    // Adding 10 would turn 90 into the background value 100, so it moves on to 101. 5 becomes 15,
    // which is neither special value.
    Raster raster{4, 1, 3, {0, 0, 0, 100, 100, 100, 90, 90, 90, 5, 5, 5}};
    Chain chain = makeChain(raster, kRGB, shift, &black);
    // Set after the filter was initialized, so the filter has to pick up the background when it
    // reads, not keep what it saw at set-up.
    chain.source->setBackgroundPixel(&grey);
    EXPECT_EQ(readWhole(chain).samples, (std::vector<double>{0, 0, 0, 100, 100, 100, 101, 101, 101, 15, 15, 15}));
}
