/*
 * Checks a filter that outputs chosen bands of its input stage in a chosen order, with repeats
 * allowed. The tests set ranges, pixels, metadata or flags on a source reader and then put the
 * filter on top of it, through makeChain or pushBandSelectFilter. A read starts at the filter and
 * reaches the reader, which notes the bands asked of it before it produces samples. A test can
 * therefore check both the pixels that come out and the bands that were read to make them. The
 * pipeline owns the source, so the raw source pointer must not be used after its pipeline is gone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filters/NVIBandSelectFilter.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

using Bands = std::vector<std::uint16_t>;

// A test reader that remembers the bands each read asks of it and can claim
// an opaque alpha band.
class RecordingReader : public test::TestImageReader {
public:
    using TestImageReader::TestImageReader;

    // The reader's base selects bands itself, so the request is taken
    // where it enters the stage.
    NVStatus readBegin(const NVIPixel& pixelProps, const NVIScene& scene) override
    {
        // Starting afresh keeps only the latest read, so a test that sends several reads through
        // one chain must compare the list before the next read begins.
        requested.clear();
        for (std::uint16_t b = 0; b < pixelProps.getNumBands(); ++b) {
            requested.push_back(pixelProps.getSample(b).getIndex());
        }
        // The base gets the request unchanged, so noting it affects neither the samples nor the
        // status of the read.
        return TestImageReader::readBegin(pixelProps, scene);
    }
    NVIModificationFlags getModifications(const NVIScene& scene) const override
    {
        // The extra flags are added to those of the base at each call, so a test may set them at
        // any time before it asks.
        return TestImageReader::getModifications(scene) | flags;
    }

    // Holds the order of the request and any repeats, so a comparison also catches a filter that
    // asks for one band twice or out of order.
    Bands requested;
    NVIModificationFlags flags = 0;
};

// Width 37 and height 29 leave odd edges and take several strips.
RecordingReader* makeSource(NVIColorSpace colorSpace, std::uint16_t bands, NVIDataType type = NVI_UINT8)
{
    return new RecordingReader(37, 29, NVIPixel(colorSpace, bands, type));
}

struct Chain {
    RecordingReader* source = nullptr; // owned by the pipeline
    std::unique_ptr<test::TestPipeline> pipeline;
    // Stays a failure unless the factory in makeChain runs, so a filter that was never created
    // cannot pass for a success.
    NVStatus status = NV_FAILURE;
};

// Reports the result of initialize in the chain instead of failing the test, so that tests of
// refused maps can use it as well.
Chain makeChain(RecordingReader* source, const Bands& map, NVIColorSpace colorSpace)
{
    Chain chain;
    chain.source = source;
    chain.pipeline = std::make_unique<test::TestPipeline>(source);
    // The factory writes to the local chain by reference, so it has to run during push, before the
    // chain is returned.
    chain.pipeline->push([&](NVIImageStage& previous) -> NVIImageStage* {
        NVIBandSelectFilter* filter = NVIBandSelectFilter::create();
        // The map is often a temporary that ends with the caller's statement, so a filter that
        // kept this pointer for later reads would be left with a dangling one.
        chain.status = filter->initialize(&previous, map.data(), static_cast<std::uint16_t>(map.size()), colorSpace);
        if (chain.status != NV_SUCCESS) {
            // A filter that failed to initialize is not handed to the pipeline, so its reference
            // has to be given up here.
            filter->release();
            return nullptr;
        }
        return filter;
    });
    return chain;
}

// Every pixel of every buffer band equals the source band it is meant to show.
void expectBandsFromSource(const NVISceneBuffer& buffer, const RecordingReader& source, const Bands& sourceBands,
                           const std::string& name)
{
    // A fatal assertion leaves only this helper, not the test that called it. Checking the count
    // first keeps the loops from asking the buffer for a band it lacks.
    ASSERT_EQ(buffer.getNumBands(), sourceBands.size()) << name;
    for (std::uint16_t b = 0; b < sourceBands.size(); ++b) {
        for (std::uint32_t r = 0; r < buffer.getNumRows(); ++r) {
            for (std::uint32_t c = 0; c < buffer.getNumCols(); ++c) {
                // Buffer and source are compared at the same column and row, so this holds only
                // for scenes that start at the source's origin at full size. The first mismatch
                // ends the check, as one wrong band could otherwise report 37 * 29 = 1073
                // failures.
                if (test::sampleAt(buffer, c, r, b) != source.sample(sourceBands[b], c, r)) {
                    ADD_FAILURE() << name << ": band " << b << " at (" << c << ", " << r << ")";
                    return;
                }
            }
        }
    }
}

} // namespace

TEST(NVIBandSelectFilterTest, OutputBandsShowTheirSourceBands)
{
    struct Case {
        const char* name;
        NVIColorSpace sourceSpace;
        std::uint16_t sourceBands;
        NVIDataType type;
        Bands map;
        NVIColorSpace outputSpace;
        Bands asked; // the source bands a whole read asks for
        // False when the first uses of the source bands run through all of them in order: {0, 1,
        // 2, 0} of three bands only adds a repeat. Leaving a band out counts as reordering, so {0,
        // 1, 2} of four bands gives true.
        bool reordered;
    };
    // The asked lists are ascending and free of repeats whatever the map looks like: {2, 1, 0, 2}
    // still asks for {0, 1, 2}. The types vary because the filter has to move samples of different
    // sizes without changing them.
    const std::vector<Case> cases = {
        {"swap red and blue", NVI_CS_RGB, 3, NVI_UINT8, {2, 1, 0}, NVI_CS_RGB, {0, 1, 2}, true},
        {"drop alpha", NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8, {0, 1, 2}, NVI_CS_RGB, {0, 1, 2}, true},
        {"repeat in place", NVI_CS_RGB, 3, NVI_UINT16, {0, 1, 2, 0}, NVI_CS_RGBK, {0, 1, 2}, false},
        {"reorder and repeat", NVI_CS_RGB, 3, NVI_SINT16, {2, 1, 0, 2}, NVI_CS_RGBK, {0, 1, 2}, true},
        {"grey to RGB", NVI_CS_GRAYSCALE, 1, NVI_FLOAT32, {0, 0, 0}, NVI_CS_RGB, {0}, false},
        {"one band of four", NVI_CS_MULTISPECTRAL, 4, NVI_FLOAT64, {2}, NVI_CS_GRAYSCALE, {2}, true},
        {"keep alpha last", NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8, {2, 1, 0, 3}, NVI_CS_RGB | NVI_CS_ALPHA,
         {0, 1, 2, 3}, true},
    };
    for (const Case& c : cases) {
        Chain chain = makeChain(makeSource(c.sourceSpace, c.sourceBands, c.type), c.map, c.outputSpace);
        ASSERT_EQ(NV_SUCCESS, chain.status) << c.name;
        NVIImageStage& filter = chain.pipeline->last();
        EXPECT_EQ(c.outputSpace, filter.getColorSpace()) << c.name;
        EXPECT_EQ(c.map.size(), filter.getNumBands()) << c.name;
        EXPECT_EQ(c.type, filter.getDataType()) << c.name;
        const NVIScene scene = chain.pipeline->wholeScene();
        EXPECT_EQ(c.reordered, (filter.getModifications(scene) & NVI_MOD_REORDERED_BANDS) != 0) << c.name;
        EXPECT_EQ(0u, filter.getModifications(scene) & NVI_MOD_UNKNOWN) << c.name;

        std::unique_ptr<NVISceneBuffer> buffer;
        // This must stop the test on failure, because the buffer is dereferenced below.
        ASSERT_EQ(NV_SUCCESS, test::readScene(filter, scene, buffer)) << c.name;
        EXPECT_EQ(c.asked, chain.source->requested) << c.name;
        expectBandsFromSource(*buffer, *chain.source, c.map, c.name);
    }
}

TEST(NVIBandSelectFilterTest, ReadsOfSomeOutputBandsAskOnlyForTheirSourceBands)
{
    // Output bands 0..3 show source bands 3, 1, 3, 0 of a four-band source.
    const Bands map = {3, 1, 3, 0};
    Chain chain = makeChain(makeSource(NVI_CS_MULTISPECTRAL, 4, NVI_UINT16), map, NVI_CS_MULTISPECTRAL);
    ASSERT_EQ(NV_SUCCESS, chain.status);
    NVIImageStage& filter = chain.pipeline->last();
    // Columns 5 to 24 and rows 3 to 19 lie inside the 37 by 29 source, and the offset shows up a
    // filter that ignores where the scene starts.
    const NVIScene scene(5, 3, 20, 17, 1.0);

    struct Case {
        const char* name;
        Bands outputBands;
        Bands asked;
    };
    const std::vector<Case> cases = {
        {"one band", {1}, {1}},
        {"reversed pair", {3, 0}, {0, 3}},
        {"a band twice", {2, 2}, {3}},
        {"repeat through the map", {0, 2, 1}, {1, 3}},
    };
    for (const Case& c : cases) {
        // The band numbers here count the filter's output bands, not the source's. They go through
        // the map on the way down.
        const NVIPixel request(filter.getPixelProps(), c.outputBands.data(),
                               static_cast<std::uint16_t>(c.outputBands.size()));
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(NV_SUCCESS, test::readScene(filter, scene, buffer, &request)) << c.name;
        EXPECT_EQ(c.asked, chain.source->requested) << c.name;
        Bands sourceBands;
        for (const std::uint16_t b : c.outputBands) {
            // The expected pixels keep the order and the repeats of the request, unlike the list
            // asked of the source. Output bands {0, 2, 1} must show source bands {3, 3, 1},
            // although the source is asked only for {1, 3}.
            sourceBands.push_back(map[b]);
        }
        // The scene starts at (5, 3) of the source.
        for (std::uint16_t b = 0; b < sourceBands.size(); ++b) {
            for (std::uint32_t r = 0; r < buffer->getNumRows(); ++r) {
                for (std::uint32_t col = 0; col < buffer->getNumCols(); ++col) {
                    ASSERT_EQ(chain.source->sample(sourceBands[b], col + 5, r + 3), test::sampleAt(*buffer, col, r, b))
                        << c.name << ": band " << b << " at (" << col << ", " << r << ")";
                }
            }
        }
    }
}

TEST(NVIBandSelectFilterTest, RefusesBandsTheSourceLacks)
{
    // Band 3 is the first index past a three-band source, and the valid 0 before it shows that
    // every entry of the map is checked, not just the first.
    Chain beyond = makeChain(makeSource(NVI_CS_RGB, 3), {0, 3}, NVI_CS_MULTISPECTRAL);
    EXPECT_EQ(50231, beyond.status);
    // The largest 16-bit index would wrap to 0 if one were added to it in 16 bits, so it guards
    // against a bounds check written that way.
    Chain wide = makeChain(makeSource(NVI_CS_RGB, 3), {65535}, NVI_CS_GRAYSCALE);
    EXPECT_EQ(50231, wide.status);

    // Built by hand because makeChain has no way to pass a null stage. The map is valid for a
    // one-band output, which leaves the null pointer as the reason for the refusal.
    NVIBandSelectFilter* filter = NVIBandSelectFilter::create();
    ASSERT_NE(nullptr, filter);
    const Bands map = {0};
    EXPECT_EQ(NV_NULL_POINTER, filter->initialize(nullptr, map.data(), 1, NVI_CS_GRAYSCALE));
    // A failed initialize leaves the caller's reference in place, so it still has to be released.
    filter->release();
}

TEST(NVIBandSelectFilterTest, RangesBackgroundAndNoDataFollowTheirBands)
{
    // The values differ from band to band, so a property taken from the wrong band cannot match by
    // chance. They are set before the filter is built on the source.
    auto* source = makeSource(NVI_CS_RGB, 3, NVI_UINT16);
    NVIPixel minimum(NVI_CS_RGB, 3, NVI_UINT16);
    NVIPixel maximum(NVI_CS_RGB, 3, NVI_UINT16);
    minimum.setBandValues(std::vector<std::uint16_t>{1, 2, 3}.data());
    maximum.setBandValues(std::vector<std::uint16_t>{255, 4095, 1023}.data());
    ASSERT_EQ(NV_SUCCESS, source->setDynamicRange(minimum, maximum));
    NVIPixel background(NVI_CS_RGB, 3, NVI_UINT16);
    background.setBandValues(std::vector<std::uint16_t>{10, 20, 30}.data());
    ASSERT_EQ(NV_SUCCESS, source->setBackgroundPixel(&background));
    NVIPixel noData(NVI_CS_RGB, 3, NVI_UINT16);
    noData.setBandValues(std::vector<std::uint16_t>{7, 8, 9}.data());
    ASSERT_EQ(NV_SUCCESS, source->setNoDataPixel(&noData));

    // With this map, output bands 0 and 2 both take the values of source band 1 and output band 1
    // those of source band 2, so minimums {1, 2, 3} become {2, 3, 2}.
    Chain chain = makeChain(source, {1, 2, 1}, NVI_CS_RGB);
    ASSERT_EQ(NV_SUCCESS, chain.status);
    NVIImageStage& filter = chain.pipeline->last();
    const std::vector<std::uint16_t> wantMin = {2, 3, 2}, wantMax = {4095, 1023, 4095};
    const std::vector<std::uint16_t> wantBackground = {20, 30, 20}, wantNoData = {8, 9, 8};
    ASSERT_NE(nullptr, filter.getBackgroundPixel());
    ASSERT_NE(nullptr, filter.getNoDataPixel());
    for (std::uint16_t b = 0; b < 3; ++b) {
        EXPECT_EQ(wantMin[b], filter.getMinDynamicRange().getBandValue<std::uint16_t>(b)) << b;
        EXPECT_EQ(wantMax[b], filter.getMaxDynamicRange().getBandValue<std::uint16_t>(b)) << b;
        EXPECT_EQ(wantBackground[b], filter.getBackgroundPixel()->getBandValue<std::uint16_t>(b)) << b;
        EXPECT_EQ(wantNoData[b], filter.getNoDataPixel()->getBandValue<std::uint16_t>(b)) << b;
    }

    // A source without background or no-data pixels must give null pointers, not pixels filled
    // with zeros.
    Chain plain = makeChain(makeSource(NVI_CS_RGB, 3), {0}, NVI_CS_GRAYSCALE);
    ASSERT_EQ(NV_SUCCESS, plain.status);
    EXPECT_EQ(nullptr, plain.pipeline->last().getBackgroundPixel());
    EXPECT_EQ(nullptr, plain.pipeline->last().getNoDataPixel());
}

TEST(NVIBandSelectFilterTest, MetadataKeepsTheInputRecords)
{
    auto* named = makeSource(NVI_CS_RGB, 3);
    NVIMetadataDatabase records;
    NVIMetadataWriteHelper writer(records);
    ASSERT_EQ(NV_SUCCESS, writer.setFloat64ByName("IMAGE::INPUT_FILE_SIZE", 12345.0));
    ASSERT_EQ(NV_SUCCESS, writer.setStringByName("IMAGE::INPUT_NAME", "scan.tif"));
    ASSERT_EQ(NV_SUCCESS, named->setMetadata(records));
    Chain chain = makeChain(named, {2, 1, 0}, NVI_CS_RGB);
    ASSERT_EQ(NV_SUCCESS, chain.status);
    NVIMetadataReadHelper reader(chain.pipeline->last().getMetadata());
    double size = -1.0;
    EXPECT_EQ(NV_SUCCESS, reader.getFloat64ByName("IMAGE::INPUT_FILE_SIZE", size));
    EXPECT_EQ(12345.0, size);
    const char* name = nullptr;
    ASSERT_EQ(NV_SUCCESS, reader.getStringByName("IMAGE::INPUT_NAME", name));
    EXPECT_STREQ("scan.tif", name);

    // Even with no records set on the source, the file size can be read through the filter and
    // comes back as 0.
    Chain bare = makeChain(makeSource(NVI_CS_RGB, 3), {0}, NVI_CS_GRAYSCALE);
    ASSERT_EQ(NV_SUCCESS, bare.status);
    NVIMetadataReadHelper bareReader(bare.pipeline->last().getMetadata());
    // Resetting to a value the record would not hold proves that the 0 below was written by the
    // read.
    size = -1.0;
    EXPECT_EQ(NV_SUCCESS, bareReader.getFloat64ByName("IMAGE::INPUT_FILE_SIZE", size));
    EXPECT_EQ(0.0, size);
}

TEST(NVIBandSelectFilterTest, OpaqueAlphaFlagGoesWithTheAlphaBand)
{
    for (const bool keepAlpha : {false, true}) {
        auto* source = makeSource(NVI_CS_RGB | NVI_CS_ALPHA, 4);
        // The second flag has nothing to do with alpha and must pass in both cases, which shows
        // that the filter removes one flag rather than all of them.
        source->flags = NVI_MOD_OPAQUE_ALPHA | NVI_MOD_SCALED;
        Chain chain = keepAlpha ? makeChain(source, {0, 1, 2, 3}, NVI_CS_RGB | NVI_CS_ALPHA)
                                : makeChain(source, {0, 1, 2}, NVI_CS_RGB);
        ASSERT_EQ(NV_SUCCESS, chain.status);
        const NVIModificationFlags flags = chain.pipeline->last().getModifications(chain.pipeline->wholeScene());
        EXPECT_EQ(keepAlpha, (flags & NVI_MOD_OPAQUE_ALPHA) != 0) << keepAlpha;
        EXPECT_NE(0u, flags & NVI_MOD_SCALED) << keepAlpha;
        // The map that keeps alpha is the identity over all four bands, while the shorter one
        // leaves band 3 out and so counts as reordered.
        EXPECT_EQ(!keepAlpha, (flags & NVI_MOD_REORDERED_BANDS) != 0) << keepAlpha;
    }
}

TEST(NVIBandSelectFilterTest, SourceFailuresComeBackUnchanged)
{
    auto* source = makeSource(NVI_CS_RGB, 3);
    // Set up before the chain is built, but the failure shows only at the read: initialize still
    // succeeds below.
    source->failStrip(0, 50305);
    Chain chain = makeChain(source, {2, 1, 0, 0}, NVI_CS_RGBK);
    ASSERT_EQ(NV_SUCCESS, chain.status);
    std::unique_ptr<NVISceneBuffer> buffer;
    EXPECT_EQ(50305, test::readScene(chain.pipeline->last(), chain.pipeline->wholeScene(), buffer));
    // A failed read must still be closed, or the source would be left in the middle of it.
    EXPECT_FALSE(source->isReading());
}

TEST(NVIBandSelectFilterTest, PushMatchesTheRequestedBands)
{
    struct Case {
        const char* name;
        NVIColorSpace headSpace;
        std::uint16_t headBands;
        NVIColorSpace wantedSpace;
        std::uint16_t wantedBands;
        Bands shown; // the head band each output band shows
    };
    // Alpha is matched by its role, not its position: grey with alpha to RGBA repeats band 0 and
    // moves alpha from band 1 to band 3. Where the head has no alpha or too few colours, band 0
    // fills every output band. RGB to grey also just takes band 0, with no weighting of colours.
    const std::vector<Case> cases = {
        {"grey with alpha to RGBA", NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 2, NVI_CS_RGB | NVI_CS_ALPHA, 4, {0, 0, 0, 1}},
        {"RGBA to RGB", NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_CS_RGB, 3, {0, 1, 2}},
        {"RGB to grey", NVI_CS_RGB, 3, NVI_CS_GRAYSCALE, 1, {0}},
        {"two bands to RGB", NVI_CS_MULTISPECTRAL, 2, NVI_CS_RGB, 3, {0, 0, 0}},
        {"RGB to RGBA", NVI_CS_RGB, 3, NVI_CS_RGB | NVI_CS_ALPHA, 4, {0, 0, 0, 0}},
        {"grey with alpha to grey", NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 2, NVI_CS_GRAYSCALE, 1, {0}},
        // Extra bands of a grey image survive dropping its alpha.
        {"grey, extra bands and alpha to grey and extra bands", NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 6, NVI_CS_GRAYSCALE,
         5, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        auto* source = makeSource(c.headSpace, c.headBands);
        NVIImageStage* head = source;
        // The head is passed by reference and replaced by the new filter, so the source needs its
        // own pointer for the checks below.
        ASSERT_EQ(NV_SUCCESS, pushBandSelectFilter(head, NVIPixel(c.wantedSpace, c.wantedBands, NVI_UINT8))) << c.name;
        // Made only after the push, so that it receives the new top stage and not the source
        // beneath it.
        test::TestPipeline pipeline(head);
        ASSERT_NE(head, source) << c.name;
        EXPECT_EQ(source, head->getPreviousStage()) << c.name;
        EXPECT_EQ(c.wantedSpace, head->getColorSpace()) << c.name;
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(NV_SUCCESS, test::readScene(*head, pipeline.wholeScene(), buffer)) << c.name;
        expectBandsFromSource(*buffer, *source, c.shown, c.name);
    }

    // A head that already matches is left alone.
    auto* rgb = makeSource(NVI_CS_RGB, 3);
    NVIImageStage* head = rgb;
    test::TestPipeline pipeline(rgb);
    // Colour space and band count both agree here, so success comes back without a new stage.
    EXPECT_EQ(NV_SUCCESS, pushBandSelectFilter(head, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8)));
    EXPECT_EQ(rgb, head);
}
