/*
 * Reads scenes through an embedding stage laid over a synthetic source and compares the pixels
 * with values computed independently. The same arithmetic formula fills the source and predicts
 * the result, so an offset error of one row or column shows up as a wrong number. Besides pixels,
 * the cases check the calls recorded by the source, which show how a canvas read is split into
 * begin, strip and end, and the reported sizes, flags and status codes. The last case builds the
 * stage indirectly, by pushing it onto a pipeline head when a scene reaches past the image.
 */
#include <gtest/gtest.h>

#include <array>

#include "FakeSource.h"
#include "pipeline/NVIEmbeddedImage.h"

namespace Norvane {
namespace {

using geometry_test::FakeSource;
using geometry_test::readScene;
using geometry_test::sampleAt;
using geometry_test::StageRef;

// One shared three-band descriptor, built on first use. It is handed out as const, so code that
// needs band values works on a copy.
const NVIPixel& rgb8() {
    static const NVIPixel p(NVI_CS_RGB, 3, NVI_UINT8);
    return p;
}

// For whole, non-negative coordinates the result is a whole number from 1 to 200, so it fits 8
// bits, compares exactly and never equals a zero background. Column 10, row 20, band 1 gives 10 +
// 60 + 40 = 110, plus 1 = 111. The last argument is ignored, so values depend on pixel position
// alone. Different positions can share a value: (3, 0) and (0, 1) both give 4 in band 0.
double pattern(double c, double r, std::uint16_t band, double) {
    return std::fmod(c + 3.0 * r + 40.0 * band, 200.0) + 1.0;
}

NVIPixel rgbPixel(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    NVIPixel p(rgb8());
    p.setBandValues(std::array<std::uint8_t, 3>{r, g, b}.data());
    return p;
}

// A fatal ASSERT cannot be used in a function that returns a value, so a failed initialization is
// recorded and the stage is still returned. Callers wrap the result in a StageRef.
NVIEmbeddedImage* embed(NVIImageStage* source, std::uint32_t w, std::uint32_t h, double x, double y,
                        const NVIPixel* background = nullptr, std::int32_t alphaMode = 0) {
    NVIEmbeddedImage* e = NVIEmbeddedImage::create();
    EXPECT_EQ(e->initialize(source, w, h, x, y, background, nullptr, alphaMode), NV_SUCCESS);
    return e;
}

// Every canvas pixel shows the source pixel at (c - dx, r - dy) where that
// lies in the source, else the background colour.
void expectPlacement(const NVISceneBuffer& out, const NVIScene& scene, std::int32_t dx, std::int32_t dy,
                     std::uint32_t sourceWidth, std::uint32_t sourceHeight, const NVIPixel& background) {
    int bad = 0;
    for (std::uint32_t r = 0; r < out.getNumRows(); ++r)
        for (std::uint32_t c = 0; c < out.getNumCols(); ++c)
            for (std::uint16_t b = 0; b < 3; ++b) {
                // Goes from buffer column to canvas column by adding the scene's origin, then to
                // source column by removing the placement. With the scene at column 4 and dx = -3,
                // buffer column 0 is source column 7. The 64-bit signed type lets pixels left of
                // or above the source come out negative instead of wrapping.
                const std::int64_t sc = std::int64_t(c) + scene.getUpperLeftCol() - dx;
                const std::int64_t sr = std::int64_t(r) + scene.getUpperLeftRow() - dy;
                const bool inside = sc >= 0 && sr >= 0 && sc < sourceWidth && sr < sourceHeight;
                const double want = inside ? pattern(double(sc), double(sr), b, 1.0)
                                           : background.getSample(b).getValueAsDouble();
                // The counter moves only on a mismatch, because && stops early on equal values. At
                // most five failures are printed per call, which keeps a shifted image from
                // flooding the log.
                if (sampleAt(out, c, r, b) != want && bad++ < 5)
                    ADD_FAILURE() << "(" << c << ", " << r << ") band " << b << ": " << sampleAt(out, c, r, b)
                                  << " instead of " << want;
            }
}

TEST(EmbeddedImage, CropCutsTheRectangleOutOfTheSource) {
    StageRef source(FakeSource::create(200, 100, rgb8(), pattern));
    NVIEmbeddedImage* crop = NVIEmbeddedImage::create();
    StageRef cropRef(crop);
    // The rectangle's corners are inclusive: columns 10 to 109 make 100 and rows 20 to 69 make 50.
    ASSERT_EQ(crop->initializeWithRect(source.stage, NVIGeomRect{10, 20, 109, 69}, nullptr, nullptr, 0), NV_SUCCESS);
    EXPECT_EQ(crop->getWidth(), 100u);
    EXPECT_EQ(crop->getHeight(), 50u);
    // The source's implicit placement has its upper-left pixel at (0, 99).
    EXPECT_EQ(crop->getGeoCoord().getX(), 10.0);
    // Y falls as rows go down, so cropping 20 rows off the top gives 99 - 20 = 79.
    EXPECT_EQ(crop->getGeoCoord().getY(), 79.0);
    EXPECT_FALSE(crop->isGeoCoordImplicit());
    const NVIScene whole(0, 0, 100, 50, 1.0);
    EXPECT_EQ(crop->getModifications(whole) & (NVI_MOD_CROPPED | NVI_MOD_EMBEDDED), NVI_MOD_CROPPED);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(readScene(*crop, rgb8(), whole, out), NV_SUCCESS);
    EXPECT_EQ(sampleAt(*out, 0, 0, 1), pattern(10, 20, 1, 1.0));
    // A crop is an embedding with a negative offset: canvas column 0 shows source column 0 + 10.
    // The background passed here is never expected, since the whole canvas lies inside the source.
    expectPlacement(*out, whole, -10, -20, 200, 100, rgbPixel(0, 0, 0));
    // The right edge 4 lies left of the left edge 5, so the inclusive width is 0 and the rectangle
    // is refused.
    EXPECT_EQ(crop->initializeWithRect(source.stage, NVIGeomRect{5, 5, 4, 9}, nullptr, nullptr, 0),
              NVI_INVALID_ARGUMENT);
}

TEST(EmbeddedImage, SourceStartingMidStripIsReadOncePartiallyThenInAlignedStrips) {
    StageRef sourceRef(FakeSource::create(30, 40, rgb8(), pattern));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    const NVIPixel background = rgbPixel(7, 8, 9);
    StageRef filterRef(embed(source, 30, 100, 0.0, 5.0, &background));
    auto* filter = static_cast<NVIEmbeddedImage*>(filterRef.stage);
    // The expected calls below hold only for 16-row strips, so another height stops the test here.
    ASSERT_EQ(filter->getStripHeight(), 16u);
    const NVIScene scene(0, 0, 30, 100, 1.0);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(readScene(*filter, rgb8(), scene, out), NV_SUCCESS);
    // Canvas strip 0 holds source rows 0..10; strips 1 and 2 the rest.
    EXPECT_EQ(source->callNames(), (std::vector<std::string>{"begin", "strip", "end", "begin", "strip", "strip", "end"}));
    // The source starts at canvas row 5, which leaves 16 - 5 = 11 of its rows in the first strip.
    EXPECT_EQ(source->calls[0].scene, NVIScene(0, 0, 30, 11, 1.0));
    // A second pass covers the remaining 40 - 11 = 29 rows. Starting it at source row 11, which is
    // canvas row 16, makes the source's strips line up with the canvas's.
    EXPECT_EQ(source->calls[3].scene, NVIScene(0, 11, 30, 29, 1.0));
    EXPECT_EQ(source->calls[4].scene, NVIScene(0, 11, 30, 16, 1.0));
    // Canvas strip 2 starts at source row 11 + 16 = 27, and only 13 rows are left before the
    // source ends.
    EXPECT_EQ(source->calls[5].scene, NVIScene(0, 27, 30, 13, 1.0));
    expectPlacement(*out, scene, 0, 5, 30, 40, background);
}

TEST(EmbeddedImage, SourceWithinOneStripIsBegunReadAndEndedThere) {
    StageRef sourceRef(FakeSource::create(30, 10, rgb8(), pattern));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    const NVIPixel background = rgbPixel(1, 2, 3);
    // The ten source rows land on canvas rows 20 to 29, inside the single 16-row strip 16 to 31,
    // so no realigning second pass is needed.
    StageRef filterRef(embed(source, 50, 64, 12.0, 20.0, &background));
    const NVIScene scene(0, 0, 50, 64, 1.0);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(readScene(*filterRef.stage, rgb8(), scene, out), NV_SUCCESS);
    EXPECT_EQ(source->callNames(), (std::vector<std::string>{"begin", "strip", "end"}));
    EXPECT_EQ(source->calls[0].scene, NVIScene(0, 0, 30, 10, 1.0));
    expectPlacement(*out, scene, 12, 20, 30, 10, background);

    // A scene of the canvas that misses the source is pure background; the
    // source is not read.
    source->calls.clear();
    // Starts at canvas row 40, below the source's last row at 29. The recorded calls were cleared
    // first, so the empty list checked next speaks for this read alone.
    const NVIScene beside(0, 40, 50, 24, 1.0);
    ASSERT_EQ(readScene(*filterRef.stage, rgb8(), beside, out), NV_SUCCESS);
    EXPECT_TRUE(source->calls.empty());
    expectPlacement(*out, beside, 12, 20, 30, 10, background);
}

TEST(EmbeddedImage, PlacementHoldsAtReducedMagnificationAndWithNegativeOffsets) {
    StageRef sourceRef(FakeSource::create(64, 48, rgb8(), pattern));
    auto* source = static_cast<FakeSource*>(sourceRef.stage);
    // Lets the source be read at 0.5, the magnification of both scenes below.
    source->setRange(0.25, 1.0);
    const NVIPixel background = rgbPixel(200, 100, 50);
    StageRef filterRef(embed(source, 60, 70, -6.0, 9.0, &background));
    source->setStripHeight(5);
    // At 0.5 the source starts at canvas column floor(-3 + 0.5) = -3 and row
    // floor(4.5 + 0.5) = 5; the fake's pattern is that of its own pixels.
    const NVIScene scene(0, 0, 30, 35, 0.5);
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(readScene(*filterRef.stage, rgb8(), scene, out), NV_SUCCESS);
    // At 0.5 the 64 x 48 source measures 32 x 24, and the offsets are in reduced pixels too.
    expectPlacement(*out, scene, -3, 5, 32, 24, background);
    // A scene that starts off the canvas origin must not move the source. Its first column, 4,
    // shows source column 7, and its first two rows, 3 and 4, are still background because the
    // source begins at row 5.
    const NVIScene part(4, 3, 20, 23, 0.5);
    ASSERT_EQ(readScene(*filterRef.stage, rgb8(), part, out), NV_SUCCESS);
    expectPlacement(*out, part, -3, 5, 32, 24, background);
}

TEST(EmbeddedImage, AlphaModesGiveATransparentBackgroundAndOptionallyAnOpaqueFootprint) {
    // At opacity 1 both modes show the source opaque on a transparent canvas;
    // at half opacity the footprint's alpha comes from the compositing in
    // mode 1 and is made opaque in mode 2.
    for (const float opacity : {1.0f, 0.5f})
        for (const std::int32_t mode : {1, 2}) {
            // Each combination gets its own source and filter, so no opacity or mode carries over
            // from the one before.
            StageRef source(FakeSource::create(20, 10, rgb8(), pattern));
            StageRef filterRef(embed(source.stage, 40, 20, 10.0, 5.0, nullptr, mode));
            auto* filter = static_cast<NVIEmbeddedImage*>(filterRef.stage);
            ASSERT_EQ(filter->setOpacity(opacity), NV_SUCCESS);
            const NVIPixel& props = filter->getPixelProps();
            // The source has three bands, so the fourth is the alpha band added by the mode.
            ASSERT_EQ(props.getNumBands(), 4) << mode;
            EXPECT_EQ(props.getColorSpace(), NVI_CS_RGB | NVI_CS_ALPHA);
            EXPECT_EQ(filter->getAlphaMode(), mode);
            const NVIScene scene(0, 0, 40, 20, 1.0);
            std::unique_ptr<NVISceneBuffer> out;
            ASSERT_EQ(readScene(*filter, props, scene, out, 99.0), NV_SUCCESS);
            for (std::uint32_t r = 0; r < 20; ++r)
                for (std::uint32_t c = 0; c < 40; ++c) {
                    const double alpha = sampleAt(*out, c, r, 3);
                    // The 20 x 10 source placed at (10, 5) covers columns 10 to 29 and rows 5 to
                    // 14.
                    const bool inside = c >= 10 && c < 30 && r >= 5 && r < 15;
                    if (!inside) {
                        EXPECT_EQ(alpha, 0.0) << mode << " (" << c << ", " << r << ")";
                    } else if (mode == 2 || opacity == 1.0f) {
                        EXPECT_EQ(alpha, 255.0) << mode << " (" << c << ", " << r << ")";
                    } else {
                        EXPECT_GT(alpha, 0.0);
                        EXPECT_LT(alpha, 255.0);
                    }
                    // Colour is compared only where it is exactly predictable: below full opacity
                    // it is blended, and outside the footprint just the alpha is checked.
                    if (!inside || opacity != 1.0f)
                        continue;
                    for (std::uint16_t b = 0; b < 3; ++b)
                        EXPECT_EQ(sampleAt(*out, c, r, b), pattern(c - 10.0, r - 5.0, b, 1.0));
                }
        }

    // A source that has alpha keeps it; no band is added.
    const NVIPixel rgba(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8);
    StageRef source(FakeSource::create(20, 10, rgba, pattern));
    StageRef filterRef(embed(source.stage, 40, 20, 0.0, 0.0, nullptr, 2));
    auto* filter = static_cast<NVIEmbeddedImage*>(filterRef.stage);
    // Mode 2 was requested, yet the filter reports 0, so the mode in effect has to be read back
    // from the filter.
    EXPECT_EQ(filter->getAlphaMode(), 0);
    EXPECT_EQ(filter->getPixelProps(), rgba);
}

TEST(EmbeddedImage, NoDataPixelsOfTheSourceShowTheBackground) {
    const NVIPixel gray(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    // Columns 0 to 4 hold the value that is declared as no data below, and columns 5 to 9 hold
    // 100.
    StageRef sourceRef(FakeSource::create(10, 4, gray, [](double c, double, std::uint16_t, double) {
        return c < 5 ? 0.0 : 100.0;
    }));
    NVIPixel noData(gray);
    noData.setBandValue<std::uint8_t>(0, 0);
    ASSERT_EQ(sourceRef.stage->setNoDataPixel(&noData), NV_SUCCESS);
    NVIPixel background(gray);
    background.setBandValue<std::uint8_t>(0, 77);
    StageRef filterRef(embed(sourceRef.stage, 12, 4, 2.0, 0.0, &background));
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(readScene(*filterRef.stage, gray, NVIScene(0, 0, 12, 4, 1.0), out), NV_SUCCESS);
    // With the source placed at column 2, canvas columns 0 and 1 lie outside it and 2 to 6 are its
    // no-data pixels, so both show 77. Real data starts at 2 + 5 = 7.
    for (std::uint32_t c = 0; c < 12; ++c)
        EXPECT_EQ(sampleAt(*out, c, 2), c >= 7 ? 100.0 : 77.0) << c;
}

TEST(EmbeddedImage, SettersAndPixelChecks) {
    StageRef source(FakeSource::create(20, 10, rgb8(), pattern));
    NVIEmbeddedImage* filter = NVIEmbeddedImage::create();
    StageRef filterRef(filter);
    const NVIPixel gray(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    // A one-band background cannot fill a three-band canvas. The failed call leaves the object
    // usable, as the next initialization on it succeeds.
    EXPECT_EQ(filter->initialize(source.stage, 40, 20, 0, 0, &gray, nullptr, 0), NVI_NUM_BANDS_IMPEDANCE);
    ASSERT_EQ(filter->initialize(source.stage, 40, 20, 0, 0, nullptr, nullptr, 0), NV_SUCCESS);
    EXPECT_EQ(filter->setOpacity(0.0f), 50203u);
    EXPECT_EQ(filter->setOpacity(1.5f), 50203u);
    // Refused values leave the opacity at its initial 1. Zero itself is out of range.
    EXPECT_EQ(filter->getOpacity(), 1.0f);
    EXPECT_EQ(filter->setOpacity(0.25f), NV_SUCCESS);
    EXPECT_EQ(filter->getOpacity(), 0.25f);
    std::uint32_t w = 0, h = 0;
    ASSERT_EQ(filter->getDimsAtMag(0.3, w, h), NV_SUCCESS);
    EXPECT_EQ(w, 12u);
    EXPECT_EQ(h, 6u);
    // A canvas larger than the source, seen whole, is embedded; a scene
    // inside the source's footprint is not, and only the source's own flags
    // (a part of it: cropped) remain.
    EXPECT_EQ(filter->getModifications(NVIScene(0, 0, 40, 20, 1.0)) & (NVI_MOD_CROPPED | NVI_MOD_EMBEDDED),
              NVI_MOD_EMBEDDED);
    // The source sits at (0, 0), so the same scene can be put to both stages without shifting it.
    EXPECT_EQ(filter->getModifications(NVIScene(2, 2, 10, 5, 1.0)),
              source.stage->getModifications(NVIScene(2, 2, 10, 5, 1.0)));
    NVIScene mapped;
    ASSERT_TRUE(filter->mapSceneToSource(NVIScene(15, 5, 20, 10, 1.0), mapped));
    // Columns 15 to 34 are clipped to the source's last column, 19, and rows 5 to 14 to its last
    // row, 9, leaving 5 x 5.
    EXPECT_EQ(mapped, NVIScene(15, 5, 5, 5, 1.0));
    // Column 25 is past the source's 20 columns, so nothing overlaps, although the scene lies on
    // the canvas.
    EXPECT_FALSE(filter->mapSceneToSource(NVIScene(25, 0, 10, 10, 1.0), mapped));
}

TEST(EmbeddedImage, PushWidensTheHeadOnlyForScenesBeyondTheImage) {
    FakeSource* source = FakeSource::create(50, 40, rgb8(), pattern);
    source->setRange(0.25, 1.0);
    NVIImageStage* head = source;
    NVIScene inside(0, 0, 50, 40, 1.0);
    // The scene fits the image exactly, so neither the head nor the scene may change.
    ASSERT_EQ(pushEmbeddedImage(head, inside, nullptr), NV_SUCCESS);
    EXPECT_EQ(head, source);
    EXPECT_EQ(inside, NVIScene(0, 0, 50, 40, 1.0));

    const NVIPixel background = rgbPixel(9, 9, 9);
    NVIScene left(-5, 0, 20, 10, 1.0);
    // Both arguments are in-out: the head becomes the new stage, and the scene is rewritten in
    // canvas coordinates. Five columns are added on the left, giving 50 + 5 = 55, and column -5
    // becomes 0.
    ASSERT_EQ(pushEmbeddedImage(head, left, &background), NV_SUCCESS);
    // Wrapped only after the push, because the push replaces the pointer. The source gets no
    // StageRef of its own, since the new head takes over its reference.
    StageRef headRef(head);
    ASSERT_NE(head, source);
    EXPECT_EQ(head->getPreviousStage(), source);
    EXPECT_EQ(head->getWidth(), 55u);
    EXPECT_EQ(head->getHeight(), 40u);
    EXPECT_EQ(left, NVIScene(0, 0, 20, 10, 1.0));
    std::unique_ptr<NVISceneBuffer> out;
    ASSERT_EQ(readScene(*head, rgb8(), left, out), NV_SUCCESS);
    expectPlacement(*out, left, 5, 0, 50, 40, background);

    // At 0.5 the scene's column -5 is full-resolution column -10; beyond the
    // bottom the canvas grows to the scene's last row.
    NVIScene reduced(-5, 10, 20, 20, 0.5);
    NVIImageStage* second = head;
    // The push takes over the reference held by the pointer it is given. The extra one keeps the
    // old head valid for headRef, which still owns its own.
    second->retain();
    ASSERT_EQ(pushEmbeddedImage(second, reduced, nullptr), NV_SUCCESS);
    StageRef secondRef(second);
    // Ten full-resolution columns are added to 55. The scene ends at reduced row 10 + 20 = 30,
    // which is full-resolution row 60.
    EXPECT_EQ(second->getWidth(), 65u);
    EXPECT_EQ(second->getHeight(), 60u);
    EXPECT_EQ(reduced, NVIScene(0, 10, 20, 20, 0.5));

    // The column lies below the 32-bit signed minimum of -2147483648, so the push must report an
    // invalid scene instead of wrapping the offset.
    NVIScene huge(-3e9, 0, 10, 10, 1.0);
    EXPECT_EQ(pushEmbeddedImage(second, huge, nullptr), NVI_INVALID_SCENE);
}

} // namespace
} // namespace Norvane
