#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "DecodeBase.h"
#include "PipelinedWaveletDecoder.h"
#include "PyrionTestSupport.h"
#include "QV3FilePlaneStore.h"
#include "QV3FilePlaneWriter.h"
#include "QV3ForwardWavelet.h"
#include "QV3PacketType.h"
#include "QV3PlanesetEncoder.h"
#include "QV3PlanesetPacket.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

std::vector<std::int32_t> forwardLine(const std::vector<std::int32_t>& in, std::vector<std::int32_t>& high)
{
    std::vector<std::int32_t> low((in.size() + 1) / 2);
    high.assign(in.size() / 2, 0);
    qv3Forward53Line(in.data(), static_cast<std::int32_t>(in.size()), low.data(), high.data());
    return low;
}

struct Case {
    std::int32_t width;
    std::int32_t height;
    std::uint8_t levels;
    std::uint16_t planes;
    std::int32_t minimum; // sample range
    std::int32_t maximum;
    std::uint32_t colorTransform; // 10: the first three planes as YIQ
    bool narrowWindow;            // a window that cuts the low bands
};

// Encodes random planes of the case into a plane-set packet with the
// library's data-first writer, decodes it with the decoder's band cache and
// inverse wavelet, and expects the input back exactly.
void expectRoundTrip(const Case& c, std::uint32_t seed, std::int32_t threads)
{
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " levels " << int(c.levels) << " planes "
                                    << c.planes << " range " << c.minimum << ".." << c.maximum << " transform "
                                    << c.colorTransform << (c.narrowWindow ? " narrow" : "") << " threads "
                                    << threads);
    QV3ImageInfo info;
    info.width = c.width;
    info.height = c.height;
    info.levels = c.levels;
    info.subblockSizeS = 16;
    info.planeCount = c.planes;
    info.bitPlanes = 32;
    info.distortionStored = true;
    info.subblockOrder = 1;
    info.planeLayout = 2;
    info.colorTransform = c.colorTransform;
    info.valueMinimum = c.minimum;
    info.valueMaximum = c.maximum;
    ASSERT_EQ(info.computeBandLayout(), NV_SUCCESS);

    std::mt19937 random(seed);
    std::vector<std::vector<std::int32_t>> planes(c.planes);
    const std::int64_t span = std::int64_t{c.maximum} - c.minimum + 1;
    for (auto& plane : planes) {
        plane.resize(static_cast<std::size_t>(c.width) * c.height);
        // Smooth ramps with noise, and some saturated runs.
        for (std::int32_t y = 0; y < c.height; ++y) {
            for (std::int32_t x = 0; x < c.width; ++x) {
                std::int64_t v = c.minimum + (std::int64_t{x} * 7 + y * 3) % span + static_cast<std::int64_t>(random() % 9);
                if (random() % 17 == 0) {
                    v = random() % 2 ? c.minimum : c.maximum;
                }
                plane[static_cast<std::size_t>(y) * c.width + x] =
                    static_cast<std::int32_t>(std::clamp<std::int64_t>(v, c.minimum, c.maximum));
            }
        }
    }
    std::int32_t low = 0;
    std::int32_t high = 0;
    qv3ValueWindow(c.minimum, c.maximum, low, high);
    if (c.narrowWindow) {
        low = c.minimum + (c.maximum - c.minimum) / 3;
        high = c.maximum - (c.maximum - c.minimum) / 3;
    }
    const std::uint8_t headroom = c.narrowWindow ? 255 : qv3RangeHeadroom(c.minimum, c.maximum, low, high);
    std::vector<QV3BandPlanes> bands;
    ASSERT_EQ(qv3ForwardTransform(info, planes, low, high, bands), NV_SUCCESS);

    auto file = streamOf();
    auto scratch = streamOf();
    QV3PacketType type(4, 0, 0, 1, 0, 1);
    std::int64_t lengthPosition = 0;
    ASSERT_EQ(type.write(*file, lengthPosition), NV_SUCCESS);
    const std::int64_t bodyStart = file->tell();
    {
        QV3DataFirstPlaneWriter writer(1, *file, *scratch, true, 0);
        ASSERT_EQ(qv3EncodeLosslessPlaneData(info, bands, headroom, writer), NV_SUCCESS);
    }
    ASSERT_EQ(type.patchLength(*file, lengthPosition, static_cast<std::uint64_t>(file->tell() - bodyStart)),
              NV_SUCCESS);

    file->seek(0, NVIOStreamInf::Start);
    QV3PacketType readType(0, 0, 0, 0, 0, 0);
    std::uint64_t length = 0;
    ASSERT_EQ(readType.read(*file, length), NV_SUCCESS);
    QV3PlanesetPacket planeset(readType);
    ASSERT_EQ(planeset.read(*file, length), NV_SUCCESS);
    QV3FilePlaneStore store(info, QV3FilePlaneStore::kFull);
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(info, planeset, file.get(), false, true));
    ASSERT_NE(scanner, nullptr);
    ASSERT_EQ(store.load(*scanner, planeset.getPlaneDataPosition()), NV_SUCCESS);
    QV3FilePlaneStoreClient client(store, createPlaneReader(info, planeset, file.get(), false, true));
    DecodeBase base(info, client, nullptr, threads);
    QV3Rect region;
    region.x1 = c.width - 1;
    region.y1 = c.height - 1;
    std::unique_ptr<PipelinedWaveletDecoder> decoder(
        PipelinedWaveletDecoder::create(region, c.levels, c.height, c.width, c.planes, 0, info, base));
    ASSERT_NE(decoder, nullptr);
    ASSERT_EQ(decoder->begin(8, INT32_MIN, INT32_MAX), NV_SUCCESS);
    std::vector<std::vector<std::int32_t>> out(c.planes, std::vector<std::int32_t>(planes[0].size()));
    std::vector<std::int32_t*> pointers;
    for (auto& plane : out) {
        pointers.push_back(plane.data());
    }
    ASSERT_EQ(decoder->getRows(0, c.height - 1, pointers.data(), c.width), NV_SUCCESS);
    EXPECT_EQ(decoder->end(), NV_SUCCESS);
    for (std::uint16_t p = 0; p < c.planes; ++p) {
        ASSERT_EQ(out[p], planes[p]) << "plane " << p;
    }
}

} // namespace

TEST(QV3ForwardWavelet, OneDimensionalExamples)
{
    std::vector<std::int32_t> high;
    EXPECT_EQ(forwardLine({3, 7, 1, 8, 2, 9}, high), (std::vector<std::int32_t>{5, 4, 5}));
    EXPECT_EQ(high, (std::vector<std::int32_t>{5, 6, 7}));
    EXPECT_EQ(forwardLine({5, 1, 4, 1, 5}, high), (std::vector<std::int32_t>{3, 2, 3}));
    EXPECT_EQ(high, (std::vector<std::int32_t>{-3, -3}));
    // Each line is what the decoder's inverse step turns back into the input.
    std::mt19937 random(5);
    for (std::int32_t n = 2; n < 40; ++n) {
        std::vector<std::int32_t> in(static_cast<std::size_t>(n));
        for (auto& v : in) {
            v = static_cast<std::int32_t>(random() % 200001) - 100000;
        }
        const std::vector<std::int32_t> low = forwardLine(in, high);
        std::vector<std::int32_t> back(in.size());
        qv3Inverse53Line(low.data(), static_cast<std::int32_t>(low.size()), high.data(),
                         static_cast<std::int32_t>(high.size()), back.data());
        ASSERT_EQ(back, in) << n;
    }
}

TEST(QV3ForwardWavelet, WindowAndHeadroom)
{
    std::int32_t low = 0;
    std::int32_t high = 0;
    qv3ValueWindow(0, 255, low, high);
    EXPECT_EQ(low, 128 - 0x2000000);
    EXPECT_EQ(high, 128 + 0x1FFFFFF);
    EXPECT_EQ(qv3RangeHeadroom(0, 255, low, high), 15);
    qv3ValueWindow(0, 65535, low, high);
    EXPECT_EQ(qv3RangeHeadroom(0, 65535, low, high), 8);
    qv3ValueWindow(7, 7, low, high);
    EXPECT_EQ(qv3RangeHeadroom(7, 7, low, high), 206);
    qv3ValueWindow(INT32_MIN, INT32_MAX, low, high);
    EXPECT_EQ(high - low, 0x3FFFFFF);
    EXPECT_EQ(qv3RangeHeadroom(INT32_MIN, INT32_MAX, low, high), 255);
}

TEST(QV3ForwardWavelet, ConstantImageHasOnlyALowBand)
{
    QV3ImageInfo info;
    info.width = 37;
    info.height = 33;
    info.levels = 3;
    info.subblockSizeS = 16;
    info.planeCount = 1;
    info.bitPlanes = 32;
    ASSERT_EQ(info.computeBandLayout(), NV_SUCCESS);
    std::vector<std::vector<std::int32_t>> planes(1, std::vector<std::int32_t>(37 * 33, 99));
    std::vector<QV3BandPlanes> bands;
    ASSERT_EQ(qv3ForwardTransform(info, planes, -1000, 1000, bands), NV_SUCCESS);
    for (std::uint32_t k = 1; k < info.bandCount; ++k) {
        EXPECT_TRUE(std::all_of(bands[k][0].begin(), bands[k][0].end(), [](std::int32_t v) { return v == 0; })) << k;
    }
    EXPECT_TRUE(std::all_of(bands[0][0].begin(), bands[0][0].end(), [](std::int32_t v) { return v == 99; }));
    // Planes that do not match the description are refused.
    planes[0].pop_back();
    EXPECT_NE(qv3ForwardTransform(info, planes, -1000, 1000, bands), NV_SUCCESS);
}

TEST(QV3PlanesetEncoder, LosslessRoundTripThroughTheDecoder)
{
    const Case cases[] = {
        {32, 32, 1, 1, 0, 255, 0, false},
        {33, 47, 2, 3, 0, 255, 10, false},
        {64, 35, 3, 4, 0, 255, 10, false},
        {97, 71, 4, 1, 0, 65535, 0, false},
        {45, 90, 5, 2, -128, 127, 0, false},
        {130, 129, 6, 4, -32768, 32767, 13, false},
        {51, 39, 2, 5, 0, 65535, 0, false},
        {40, 44, 3, 1, -5000, 5000, 0, true},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        for (std::int32_t threads : {1, 8}) {
            expectRoundTrip(c, seed, threads);
        }
        ++seed;
    }
}
