/*
 * Checks the forward 5/3 wavelet, the sample conversion, the plane-set encoder and its rate
 * control, mostly by encoding planes and decoding them again. Planes run from describe and
 * randomPlanes or photoPlanes through encode, which transforms them, codes them under a rate
 * control supplied by a callback and leaves a packet in a memory stream. decode rewinds that
 * stream and rebuilds the planes with the library's plane store and inverse wavelet. Lossless runs
 * must return the input exactly, while budgeted runs are judged by the size of the plane data and
 * by psnr. Random input comes from fixed seeds, so a failing case repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "pyrion/wavelet/DecodeBase.h"
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"
#include "PyrionFixtureWriter.h"
#include "PyrionTestSupport.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/coding/QV3FilePlaneWriter.h"
#include "pyrion/wavelet/QV3ForwardWavelet.h"
#include "pyrion/writer/QV3OptAlg.h"
#include "pyrion/container/QV3PacketType.h"
#include "PyrionReferenceEncoder.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/writer/QV3EncoderTool.h"
#include "pyrion/container/QV3PlanesetPacket.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

std::vector<std::int32_t> forwardLine(const std::vector<std::int32_t>& in, std::vector<std::int32_t>& high)
{
    // An odd line has one more low than high value: 5 samples give (5 + 1) / 2 = 3 low and 5 / 2 =
    // 2 high. The transform writes through raw pointers, so both vectors must have their final
    // size before the call.
    std::vector<std::int32_t> low((in.size() + 1) / 2);
    high.assign(in.size() / 2, 0);
    qv3Forward53Line(in.data(), static_cast<std::int32_t>(in.size()), low.data(), high.data());
    return low;
}

// The plane-set packet of an encode and what it decodes to.
struct Encoded {
    // Held by unique_ptr, so an Encoded can be moved but not copied. The stream stays at its end
    // after encoding; decode does the rewinding, which lets one encoding be decoded several times.
    std::unique_ptr<NVIODynamicMemStream> file;
    // Counts from the first byte after the packet header to the end of the plane data, the same
    // span that the budgets of the rate controls are compared with.
    std::uint64_t planeDataBytes = 0;
};

using MakeRateControl = std::function<std::unique_ptr<QV3OptAlg>(const QV3ImageInfo&, QV3PlaneWriter&)>;

// Transforms and codes the planes into a plane-set packet with the library's
// data-first writer and the rate control made by make.
Encoded encode(const QV3ImageInfo& info, const std::vector<std::vector<std::int32_t>>& planes, std::int32_t low,
               std::int32_t high, std::uint8_t headroom, const MakeRateControl& make)
{
    Encoded encoded;
    std::vector<QV3BandPlanes> bands;
    // The transform is handed a copy because the callers still need the original planes to compare
    // with the decoded ones.
    EXPECT_EQ(qv3ForwardTransform(info, std::vector<std::vector<std::int32_t>>(planes), low, high, bands), NV_SUCCESS);
    encoded.file = streamOf();
    auto scratch = streamOf();
    QV3PacketType type(4, 0, 0, 1, 0, 1);
    // The body length is unknown until the planes are coded. write reports where the length field
    // lies, and patchLength fills it in at the end of this function.
    std::int64_t lengthPosition = 0;
    EXPECT_EQ(type.write(*encoded.file, lengthPosition), NV_SUCCESS);
    // Taken after the packet header is written, so neither the patched length nor planeDataBytes
    // includes that header.
    const std::int64_t bodyStart = encoded.file->tell();
    {
        QV3DataFirstPlaneWriter writer(1, *encoded.file, *scratch, info.distortionStored, 0);
        // The rate control is made over the writer, so it is declared second: locals are destroyed
        // in reverse order, and the writer outlives it. The inner block ends both before the
        // length is patched.
        std::unique_ptr<QV3OptAlg> rateControl = make(info, writer);
        EXPECT_EQ(writer.begin(), NV_SUCCESS);
        // The budget covers the plane data with its header.
        const std::int64_t header = encoded.file->tell() - bodyStart;
        EXPECT_EQ(qv3EncodePlaneData(info, bands, headroom, *rateControl, header, nullptr), NV_SUCCESS);
        EXPECT_EQ(writer.finish(), NV_SUCCESS);
    }
    // Must follow finish, since the writer may still add to the stream until then; a position
    // taken earlier would give too short a length.
    const std::int64_t end = encoded.file->tell();
    EXPECT_EQ(type.patchLength(*encoded.file, lengthPosition, static_cast<std::uint64_t>(end - bodyStart)), NV_SUCCESS);
    encoded.planeDataBytes = static_cast<std::uint64_t>(end - bodyStart);
    return encoded;
}

std::vector<std::vector<std::int32_t>> decode(const QV3ImageInfo& info, NVIODynamicMemStream& file,
                                              std::int32_t threads)
{
    std::vector<std::vector<std::int32_t>> out(info.planeCount);
    // Encoding leaves the stream at its end, and a previous decode leaves it somewhere in the
    // packet, so reading has to start with a rewind.
    file.seek(0, NVIOStreamInf::Start);
    QV3PacketType readType(0, 0, 0, 0, 0, 0);
    std::uint64_t length = 0;
    EXPECT_EQ(readType.read(file, length), NV_SUCCESS);
    QV3PlanesetPacket planeset(readType);
    EXPECT_EQ(planeset.read(file, length), NV_SUCCESS);
    QV3FilePlaneStore store(info, QV3FilePlaneStore::kFull);
    // Two readers are made over the same packet: this one scans the plane data once to fill the
    // store, and the one given to the client below serves the decoder.
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(info, planeset, &file, false, true));
    // Without a reader or a decoder the function records a failure and returns planes that are
    // still empty, so that the caller's comparison has something to index.
    if (!scanner) {
        ADD_FAILURE() << "no plane reader";
        return out;
    }
    EXPECT_EQ(store.load(*scanner, planeset.getPlaneDataPosition()), NV_SUCCESS);
    QV3FilePlaneStoreClient client(store, createPlaneReader(info, planeset, &file, false, true));
    DecodeBase base(info, client, nullptr, threads);
    // Rectangles include their last column and row, hence width - 1 and height - 1. The same holds
    // for the row range given to getRows below.
    QV3Rect region;
    region.x1 = info.width - 1;
    region.y1 = info.height - 1;
    std::unique_ptr<PipelinedWaveletDecoder> decoder(
        PipelinedWaveletDecoder::create(region, info.levels, info.height, info.width, info.planeCount, 0, info, base));
    if (!decoder) {
        ADD_FAILURE() << "no decoder";
        return out;
    }
    EXPECT_EQ(decoder->begin(8, INT32_MIN, INT32_MAX), NV_SUCCESS);
    std::vector<std::int32_t*> pointers;
    for (auto& plane : out) {
        // The plane is resized before its pointer is taken, because growing a vector can move its
        // storage. No plane changes size after that, so the pointers stay valid through getRows.
        plane.resize(static_cast<std::size_t>(info.width) * info.height);
        pointers.push_back(plane.data());
    }
    EXPECT_EQ(decoder->getRows(0, info.height - 1, pointers.data(), info.width), NV_SUCCESS);
    EXPECT_EQ(decoder->end(), NV_SUCCESS);
    return out;
}

QV3ImageInfo describe(std::int32_t width, std::int32_t height, std::uint8_t levels, std::uint16_t planes,
                      std::int32_t minimum, std::int32_t maximum, std::uint32_t colorTransform)
{
    QV3ImageInfo info = describeCoded(width, height, levels, planes, minimum, maximum);
    info.colorTransform = colorTransform;
    // Keeps the stored colour code in step with the transform: transform 10 goes with code 8, and
    // the other values get code 1.
    info.storedColorCode = colorTransform == 10 ? 8 : 1;
    return info;
}

// Smooth ramps with noise, and some saturated samples.
std::vector<std::vector<std::int32_t>> randomPlanes(const QV3ImageInfo& info, std::uint32_t seed)
{
    // The standard fixes the output of mt19937 for a seed, so the planes are the same on each
    // platform. An extra draw anywhere in the loop would change the samples after it.
    std::mt19937 random(seed);
    std::vector<std::vector<std::int32_t>> planes(info.planeCount);
    // Computed in 64 bits: for a range of INT32_MIN..INT32_MAX the count is 2^32, which a 32-bit
    // integer cannot hold.
    const std::int64_t span = std::int64_t{info.valueMaximum} - info.valueMinimum + 1;
    for (std::size_t p = 0; p < planes.size(); ++p) {
        auto& plane = planes[p];
        plane.resize(static_cast<std::size_t>(info.width) * info.height);
        for (std::int32_t y = 0; y < info.height; ++y) {
            for (std::int32_t x = 0; x < info.width; ++x) {
                // The ramp wraps at the span and then gets noise of 0 to 8. With a range of
                // 0..255, x = 40, y = 0 and p = 0 give 280 % 256 = 24, so the sample lies in
                // 24..32. The slope grows with p, which makes the planes differ from each other.
                std::int64_t v = info.valueMinimum + (std::int64_t{x} * (7 + p) + y * 3) % span +
                                 static_cast<std::int64_t>(random() % 9);
                // About one sample in 17 is replaced by an end of the range, which produces
                // isolated steep steps and reaches the extreme values.
                if (random() % 17 == 0) {
                    v = random() % 2 ? info.valueMinimum : info.valueMaximum;
                }
                // Noise on top of a ramp value near the maximum can pass the end of the range, so
                // the sum is clamped before it is narrowed to 32 bits.
                plane[static_cast<std::size_t>(y) * info.width + x] =
                    static_cast<std::int32_t>(std::clamp<std::int64_t>(v, info.valueMinimum, info.valueMaximum));
            }
        }
    }
    return planes;
}

// Peak signal-to-noise ratio in decibels, from the mean squared difference. Planes that differ by
// 1 in each sample give about 48.1 dB at a peak of 255. b must hold at least as many samples as a.
double psnr(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b, double peak)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    // Equal planes would divide by zero, so they get the fixed value 999. A test can therefore
    // show that a plane lost something by expecting less than 999. An empty a ends here as well.
    if (sum == 0.0) {
        return 999.0;
    }
    return 10.0 * std::log10(peak * peak / (sum / static_cast<double>(a.size())));
}

MakeRateControl losslessControl()
{
    return [](const QV3ImageInfo& info, QV3PlaneWriter& writer) {
        // The type is spelled out because std::function needs a unique_ptr to the base class,
        // while make_unique returns one to the derived class.
        return std::unique_ptr<QV3OptAlg>(std::make_unique<QV3OptAlgLossless>(info, info, writer));
    };
}

// One round trip: the image size, the number of wavelet levels and planes, the sample range, the
// colour transform and the kind of value window.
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

// Encodes random planes of the case losslessly, decodes them with the
// decoder's band cache and inverse wavelet, and expects the input back.
void expectRoundTrip(const Case& c, std::uint32_t seed)
{
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " levels " << int(c.levels) << " planes "
                                    << c.planes << " range " << c.minimum << ".." << c.maximum << " transform "
                                    << c.colorTransform << (c.narrowWindow ? " narrow" : ""));
    const QV3ImageInfo info = describe(c.width, c.height, c.levels, c.planes, c.minimum, c.maximum, c.colorTransform);
    const auto planes = randomPlanes(info, seed);
    std::int32_t low = 0;
    std::int32_t high = 0;
    qv3ValueWindow(c.minimum, c.maximum, low, high);
    if (c.narrowWindow) {
        // Keeps roughly the middle third of the range. For -5000..5000 the third is 10000 / 3 =
        // 3333, so the window is -1667..1667 and many samples fall outside it. The difference is
        // taken in 32 bits, so a narrow case needs a range whose width fits there.
        low = c.minimum + (c.maximum - c.minimum) / 3;
        high = c.maximum - (c.maximum - c.minimum) / 3;
    }
    const std::uint8_t headroom = c.narrowWindow ? 255 : qv3RangeHeadroom(c.minimum, c.maximum, low, high);
    Encoded encoded = encode(info, planes, low, high, headroom, losslessControl());
    // Both thread counts decode the same encoding and must agree with the input, so a result that
    // depends on how the work is split shows up here.
    for (std::int32_t threads : {1, 8}) {
        const auto out = decode(info, *encoded.file, threads);
        for (std::uint16_t p = 0; p < c.planes; ++p) {
            // A fatal assertion leaves just this helper; the calling test goes on to its next
            // case.
            ASSERT_EQ(out[p], planes[p]) << "plane " << p << " threads " << threads;
        }
    }
}

} // namespace

TEST(QV3ForwardWavelet, OneDimensionalExamples)
{
    std::vector<std::int32_t> high;
    // A high value is an odd sample less the mean of its even neighbours, with the fraction
    // dropped toward zero: 7 - (3 + 1) / 2 = 5, and 8 - 1.5 = 6.5 gives 6. The last sample has no
    // right neighbour and uses the left one alone: 9 - 2 = 7.
    EXPECT_EQ(forwardLine({3, 7, 1, 8, 2, 9}, high), (std::vector<std::int32_t>{5, 4, 5}));
    EXPECT_EQ(high, (std::vector<std::int32_t>{5, 6, 7}));
    // An odd length ends on an even position, so there is one low value more. The negative
    // differences pin the rounding: 1 - 4.5 = -3.5 gives -3, not -4.
    EXPECT_EQ(forwardLine({5, 1, 4, 1, 5}, high), (std::vector<std::int32_t>{3, 2, 3}));
    EXPECT_EQ(high, (std::vector<std::int32_t>{-3, -3}));
    // Each line is what the decoder's inverse step turns back into the input.
    std::mt19937 random(5);
    // Covers short lines, where the border rules touch most samples, and both parities of the
    // length.
    for (std::int32_t n = 2; n < 40; ++n) {
        std::vector<std::int32_t> in(static_cast<std::size_t>(n));
        for (auto& v : in) {
            // The remainder is cast to a signed type before 100000 is taken off; in unsigned
            // arithmetic the negative values would wrap. The result lies in -100000..100000.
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
    // The window holds 2^26 values around the middle of the range, here 127.5 rounded up to 128.
    EXPECT_EQ(low, 128 - 0x2000000);
    EXPECT_EQ(high, 128 + 0x1FFFFFF);
    EXPECT_EQ(qv3RangeHeadroom(0, 255, low, high), 15);
    qv3ValueWindow(0, 65535, low, high);
    EXPECT_EQ(qv3RangeHeadroom(0, 65535, low, high), 8);
    qv3ValueWindow(7, 7, low, high);
    EXPECT_EQ(qv3RangeHeadroom(7, 7, low, high), 206);
    qv3ValueWindow(INT32_MIN, INT32_MAX, low, high);
    // The window keeps its width of 2^26 values even when the samples span the full 32 bits, so it
    // then covers a small part of the range. The headroom expected below is 255, the value
    // expectRoundTrip passes for its narrowed window.
    EXPECT_EQ(high - low, 0x3FFFFFF);
    EXPECT_EQ(qv3RangeHeadroom(INT32_MIN, INT32_MAX, low, high), 255);
}

TEST(QV3PlanesetEncoder, SampleConversion)
{
    std::int32_t out[6] = {};
    const std::int8_t s8[3] = {-128, 0, 127};
    // Integer types are passed through unchanged and need no range, so the range pointer is null.
    // The ends of each type check the sign handling.
    ASSERT_EQ(qv3SamplesToIntegers(NVI_SINT8, s8, 3, nullptr, out), NV_SUCCESS);
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 3), (std::vector<std::int32_t>{-128, 0, 127}));
    const std::uint16_t u16[3] = {0, 1, 65535};
    ASSERT_EQ(qv3SamplesToIntegers(NVI_UINT16, u16, 3, nullptr, out), NV_SUCCESS);
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 3), (std::vector<std::int32_t>{0, 1, 65535}));
    const std::int16_t s16[3] = {-32768, -1, 32767};
    ASSERT_EQ(qv3SamplesToIntegers(NVI_SINT16, s16, 3, nullptr, out), NV_SUCCESS);
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 3), (std::vector<std::int32_t>{-32768, -1, 32767}));

    // Clamped to the range, counted in steps from its minimum with halves
    // up; the no-data value is -42; NaN, when it is not the no-data value,
    // is the minimum.
    const float floats[6] = {-5.0f, -0.875f, 0.6f, 7.0f, 0.5f, NAN};
    const QV3FloatRange withNoData{-1.0f, 1.0f, 0.5f, 0.25f};
    ASSERT_EQ(qv3SamplesToIntegers(NVI_FLOAT32, floats, 6, &withNoData, out), NV_SUCCESS);
    // With minimum -1 and step 0.25: -5 is clamped to -1 and gives 0, -0.875 lies 0.5 steps up and
    // rounds to 1, 0.6 lies 6.4 steps up and gives 6, and 7 is clamped to 1 and gives 8. The
    // sample 0.5 equals the no-data value and becomes -42.
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 6), (std::vector<std::int32_t>{0, 1, 6, 8, -42, 0}));
    // A NaN in the no-data field switches the no-data test off: 0.5 now counts as 1.5 / 0.25 = 6,
    // and the NaN sample still becomes 0 instead of -42.
    const QV3FloatRange withoutNoData{-1.0f, 1.0f, NAN, 0.25f};
    ASSERT_EQ(qv3SamplesToIntegers(NVI_FLOAT32, floats, 6, &withoutNoData, out), NV_SUCCESS);
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 6), (std::vector<std::int32_t>{0, 1, 6, 8, 6, 0}));

    // Float32 samples without a range have no step to be counted in, which has a status of its
    // own, distinct from the one for float64 below.
    EXPECT_EQ(qv3SamplesToIntegers(NVI_FLOAT32, floats, 6, nullptr, out), PYRION_FLOAT_NEEDS_QUANTIZATION);
    const double doubles[1] = {1.0};
    EXPECT_EQ(qv3SamplesToIntegers(NVI_FLOAT64, doubles, 1, nullptr, out), PYRION_BAD_ARGUMENT);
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
    ASSERT_EQ(qv3ForwardTransform(info, std::vector<std::vector<std::int32_t>>(planes), -1000, 1000, bands), NV_SUCCESS);
    // Band 0 is the low band, and a constant image has no differences to put into the others. The
    // value 99 lies inside the window -1000..1000, so the low band keeps it unchanged.
    for (std::uint32_t k = 1; k < info.bandCount; ++k) {
        EXPECT_TRUE(std::all_of(bands[k][0].begin(), bands[k][0].end(), [](std::int32_t v) { return v == 0; })) << k;
    }
    EXPECT_TRUE(std::all_of(bands[0][0].begin(), bands[0][0].end(), [](std::int32_t v) { return v == 99; }));
    // Planes that do not match the description are refused.
    planes[0].pop_back();
    // The plane now has 1220 samples where 37 x 33 = 1221 are described.
    EXPECT_NE(qv3ForwardTransform(info, std::vector<std::vector<std::int32_t>>(planes), -1000, 1000, bands), NV_SUCCESS);
}

TEST(QV3PlanesetEncoder, LosslessRoundTripThroughTheDecoder)
{
    // The cases mix even and odd sizes, one to six levels, signed and unsigned ranges, and one to
    // five planes. With transform 10 and four planes, the fourth lies outside the colour
    // transform. The last case has the narrowed window.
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
        expectRoundTrip(c, seed++);
    }
}

TEST(QV3RateModel, CountBytesAndSlopeKeys)
{
    EXPECT_EQ(qv3CountBytes0(0), 0u);
    EXPECT_EQ(qv3CountBytes(0), 1u);
    // The length steps up at 2^5 and at 2^12: the first byte of a count leaves 5 bits for the
    // value and the second adds 7. Zero takes a byte in qv3CountBytes but none in qv3CountBytes0.
    EXPECT_EQ(qv3CountBytes(31), 1u);
    EXPECT_EQ(qv3CountBytes(32), 2u);
    EXPECT_EQ(qv3CountBytes(4095), 2u);
    EXPECT_EQ(qv3CountBytes(4096), 3u);
    EXPECT_EQ(qv3CountBytes(~std::uint64_t{0}), 8u);
    // A slope key is the upper half of the float32 pattern: 1.0 is 0x3F800000 and gives 0x3F80,
    // and key 0x4000 stands for 0x40000000, which is 2.0.
    EXPECT_EQ(qv3SlopeKey(1.0), 0x3F80);
    EXPECT_EQ(qv3SlopeOfKey(0x4000), 2.0f);
}

TEST(QV3RateModel, TruncationCandidates)
{
    // Records 0..3 coded with falling distortion (stored as float32's upper
    // 16 bits), 5 bytes each; no overhead besides the count byte.
    QV3ImageInfo info = describe(32, 32, 1, 1, 0, 255, 0);
    info.distortionStored = false;
    auto records = std::make_unique<QV3SubblockBitplane[]>(32);
    const float distortions[4] = {64.0f, 16.0f, 16.0f, -4.0f};
    for (int n = 0; n < 4; ++n) {
        auto* bytes = new std::uint8_t[5]();
        std::uint32_t bits = 0;
        // memcpy reads the float's bit pattern without breaking the aliasing rules. Dropping the
        // lower 16 bits loses nothing here, as they are zero in these powers of two: 64 is
        // 0x42800000 and is stored as 0x4280.
        std::memcpy(&bits, &distortions[n], 4);
        records[n].set(bytes, true, 5, static_cast<std::int16_t>(bits >> 16), false);
        records[n].flags |= QV3SubblockBitplane::kCoded;
    }
    QV3BitplaneKey key;
    key.band = 0;
    key.plane = 0;
    key.subblockNumber = 0;
    {
        QV3PlaneTruncation plane(info, key, records.get(), nullptr, 0);
        EXPECT_EQ(plane.firstCoded(), 0);
        auto first = plane.nextCandidate(1000);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->point, 0);
        // 5 record bytes and 1 count byte.
        EXPECT_EQ(first->cost, 6u);
        // Records 1 and 2 have the same slope: they join one candidate.
        auto second = plane.nextCandidate(1000);
        ASSERT_NE(second, nullptr);
        // Both records take 16 off the distortion for 6 bytes. The cost is that of the two added
        // records, 2 x 6 = 12, and does not include the 6 bytes of the first candidate.
        EXPECT_EQ(second->point, 2);
        EXPECT_EQ(second->cost, 12u);
        // A record that only adds distortion comes last at slope 0.
        auto third = plane.nextCandidate(1000);
        ASSERT_NE(third, nullptr);
        // The final candidate reaches to the last of the 32 bit planes, past the coded records.
        // Its slope is 0 rather than negative although record 3 has distortion -4.
        EXPECT_EQ(third->point, 31);
        EXPECT_EQ(third->slope, 0.0);
        // Too small a budget: no candidate.
        EXPECT_EQ(plane.retryCandidate(5), nullptr);
    }
}

// ImageMagick's built-in photograph, enlarged: natural content for the rate
// control, one plane per colour channel. Empty when convert is missing.
std::vector<std::vector<std::int32_t>> photoPlanes(std::int32_t width, std::int32_t height)
{
    // The "!" makes convert ignore the aspect ratio and return exactly the requested size, which
    // the header check below relies on.
    const std::string command = "convert rose: -resize " + std::to_string(width) + "x" + std::to_string(height) +
                                "! -depth 8 ppm:- 2>/dev/null";
    std::vector<std::vector<std::int32_t>> planes;
    FILE* pipe = popen(command.c_str(), "r");
    // A missing convert usually does not show here, because popen starts a shell that then fails.
    // The output is empty in that case, and the header scan below fails instead.
    if (pipe == nullptr) {
        return planes;
    }
    int w = 0;
    int h = 0;
    int maximum = 0;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * height * 3);
    // The order matters: the text header is scanned, fgetc takes the single whitespace byte after
    // it, and then the samples are read. Whitespace at the end of the scan format would also
    // swallow first samples that happen to look like whitespace. A short read leaves planes empty.
    if (std::fscanf(pipe, "P6 %d %d %d", &w, &h, &maximum) == 3 && w == width && h == height && maximum == 255 &&
        std::fgetc(pipe) != EOF && std::fread(bytes.data(), 1, bytes.size(), pipe) == bytes.size()) {
        planes.assign(3, std::vector<std::int32_t>(bytes.size() / 3));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // PPM samples are interleaved as RGB: byte 7 belongs to channel 7 % 3 = 1 of pixel 7 /
            // 3 = 2.
            planes[i % 3][i / 3] = bytes[i];
        }
    }
    pclose(pipe);
    return planes;
}

// On a photograph two-pass rate control lands close under its budget: within
// 5% of it at moderate and strong compression; one pass stays under it too.
TEST(QV3OptAlg, TwoPassLandsNearTheBudgetOnAPhoto)
{
    const QV3ImageInfo info = describe(280, 184, 3, 3, 0, 255, 10);
    const auto planes = photoPlanes(info.width, info.height);
    ASSERT_EQ(planes.size(), 3u) << "ImageMagick's convert is needed";
    std::int32_t low = 0;
    std::int32_t high = 0;
    qv3ValueWindow(0, 255, low, high);
    const std::uint8_t headroom = qv3RangeHeadroom(0, 255, low, high);
    // The lossless size sets the scale for the budgets, so they follow the coder's own performance
    // on this photograph and not a fixed byte count.
    const Encoded lossless = encode(info, planes, low, high, headroom, losslessControl());
    for (const std::uint64_t ratio : {4u, 8u, 20u}) {
        const std::int64_t budget = static_cast<std::int64_t>(lossless.planeDataBytes / ratio);
        for (int algorithm : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << " algorithm " << algorithm);
            const Encoded encoded =
                encode(info, planes, low, high, headroom, [&](const QV3ImageInfo& i, QV3PlaneWriter& w) {
                    // The final true makes the budget include the header bytes, matching
                    // planeDataBytes, which counts them too. The lambda may capture budget by
                    // reference because encode calls it before returning.
                    return algorithm == 1
                               ? std::unique_ptr<QV3OptAlg>(std::make_unique<QV3OptAlgOnePass>(i, i, w, budget, true))
                               : std::unique_ptr<QV3OptAlg>(std::make_unique<QV3OptAlgTwoPass>(i, i, w, budget, true));
                });
            EXPECT_LE(static_cast<std::int64_t>(encoded.planeDataBytes), budget);
            if (algorithm == 2) {
                // The lower bound applies to two passes alone; the one-pass control is held just
                // to the upper one.
                EXPECT_GE(static_cast<double>(encoded.planeDataBytes), 0.95 * static_cast<double>(budget));
            }
            const auto out = decode(info, *encoded.file, 1);
            // At a peak of 255, 25 dB is a root mean square error of about 14.
            EXPECT_GT(psnr(out[0], planes[0], 255.0), 25.0);
        }
    }
}

TEST(QV3OptAlg, BudgetsAreMetAndQualityOrdersBitplanes)
{
    const QV3ImageInfo info = describe(150, 120, 4, 4, 0, 255, 10);
    const auto planes = randomPlanes(info, 41);
    std::int32_t low = 0;
    std::int32_t high = 0;
    qv3ValueWindow(0, 255, low, high);
    const std::uint8_t headroom = qv3RangeHeadroom(0, 255, low, high);
    const Encoded lossless = encode(info, planes, low, high, headroom, losslessControl());
    const std::int64_t budget = static_cast<std::int64_t>(lossless.planeDataBytes / 6);

    for (int algorithm : {1, 2}) {
        SCOPED_TRACE(algorithm);
        const Encoded encoded = encode(info, planes, low, high, headroom, [&](const QV3ImageInfo& i, QV3PlaneWriter& w) {
            return algorithm == 1 ? std::unique_ptr<QV3OptAlg>(std::make_unique<QV3OptAlgOnePass>(i, i, w, budget, true))
                                  : std::unique_ptr<QV3OptAlg>(std::make_unique<QV3OptAlgTwoPass>(i, i, w, budget, true));
        });
        EXPECT_LE(static_cast<std::int64_t>(encoded.planeDataBytes), budget);
        // Random planes get a wider margin than the photograph, but here the lower bound holds for
        // one pass as well.
        EXPECT_GE(static_cast<double>(encoded.planeDataBytes), 0.9 * static_cast<double>(budget));
        const auto out = decode(info, *encoded.file, 1);
        EXPECT_GT(psnr(out[0], planes[0], 255.0), 15.0);
    }

    // Per-band groups: planes 0-2 to a budget, the last (alpha) lossless.
    const std::uint16_t groups[4] = {0, 0, 0, 1};
    // A size of 0 makes a group lossless, so the alpha plane must come back exactly while the
    // first three share the budget.
    const std::int64_t sizes[2] = {budget, 0};
    const Encoded grouped = encode(info, planes, low, high, headroom, [&](const QV3ImageInfo& i, QV3PlaneWriter& w) {
        auto alg = std::make_unique<QV3OptAlgTwoPassPerBand>(i, i, w);
        EXPECT_EQ(alg->setGroups(2, groups, sizes), NV_SUCCESS);
        return std::unique_ptr<QV3OptAlg>(std::move(alg));
    });
    const auto groupedOut = decode(info, *grouped.file, 1);
    EXPECT_EQ(groupedOut[3], planes[3]);
    // Less than 999 means that plane 0 really lost something, so the budget was in force and the
    // exact alpha is not just a lossless encoding of the whole image.
    EXPECT_LT(psnr(groupedOut[0], planes[0], 255.0), 999.0);
    const std::uint64_t alphaAlone =
        encode(info, planes, low, high, headroom, [&](const QV3ImageInfo& i, QV3PlaneWriter& w) {
            // One byte leaves the first group next to nothing, so this size is roughly alpha plus
            // the fixed overhead. Taking it off the grouped size leaves what planes 0 to 2 cost,
            // to be held against their budget.
            const std::int64_t onlyAlpha[2] = {1, 0};
            auto alg = std::make_unique<QV3OptAlgTwoPassPerBand>(i, i, w);
            EXPECT_EQ(alg->setGroups(2, groups, onlyAlpha), NV_SUCCESS);
            return std::unique_ptr<QV3OptAlg>(std::move(alg));
        }).planeDataBytes;
    EXPECT_LE(static_cast<std::int64_t>(grouped.planeDataBytes - alphaAlone), budget);
    {
        // With two groups the valid numbers are 0 and 1, so 2 is refused.
        const std::uint16_t bad[4] = {0, 0, 0, 2};
        auto scratch = streamOf();
        auto items = streamOf();
        QV3DataFirstPlaneWriter writer(1, *scratch, *items, true, 0);
        QV3OptAlgTwoPassPerBand alg(info, info, writer);
        EXPECT_EQ(alg.setGroups(2, bad, sizes), 2009);
    }

    // Quality: more bit planes kept the higher it is.
    std::vector<std::uint64_t> bytes;
    std::vector<int> kept;
    for (double q : {0.001, 0.5, 0.999}) {
        int total = 0;
        const Encoded encoded = encode(info, planes, low, high, headroom, [&](const QV3ImageInfo& i, QV3PlaneWriter& w) {
            auto alg = std::make_unique<QV3OptAlgQuality>(i, i, w, q);
            auto model = std::make_unique<QV3RateModel>(i);
            EXPECT_EQ(model->setWeights(2.0f, 2.0f, 2.0f, 0.0f, nullptr), NV_SUCCESS);
            alg->setRateModel(std::move(model));
            // begin is called here so that lastBitplane can be read before encode uses the
            // control. lastBitplane is an index, hence the + 1 to get a number of bit planes: an
            // index of 4 stands for 5.
            EXPECT_EQ(alg->begin(0), NV_SUCCESS);
            for (std::uint32_t b = 0; b < i.bandCount; ++b) {
                for (std::uint16_t p = 0; p < i.planeCount; ++p) {
                    total += alg->lastBitplane(b, p) + 1;
                }
            }
            return std::unique_ptr<QV3OptAlg>(std::move(alg));
        });
        bytes.push_back(encoded.planeDataBytes);
        kept.push_back(total);
    }
    // The kept bit planes must grow strictly with the quality, while the sizes may stay equal.
    // Both depend on the qualities being listed in rising order.
    EXPECT_LT(kept[0], kept[1]);
    EXPECT_LT(kept[1], kept[2]);
    EXPECT_LE(bytes[0], bytes[1]);
    EXPECT_LE(bytes[1], bytes[2]);
}

TEST(QV3ForwardWavelet, EqualsTheReferenceTransform)
{
    std::mt19937 random(23);
    for (int trial = 0; trial < 12; ++trial) {
        // Separate statements fix which draw becomes the width and which the height. Both lie in
        // 32..181.
        const std::int32_t width = static_cast<std::int32_t>(random() % 150) + 32;
        const std::int32_t height = static_cast<std::int32_t>(random() % 150) + 32;
        // Twelve trials run through the level counts 1 to 6 twice.
        const std::uint8_t levels = static_cast<std::uint8_t>(trial % 6 + 1);
        SCOPED_TRACE(testing::Message() << width << "x" << height << " levels " << int(levels));
        const QV3ImageInfo info = describe(width, height, levels, 2, -3000, 60000, 0);
        const auto planes = randomPlanes(info, 300 + trial);
        std::vector<QV3BandPlanes> bands;
        std::int32_t low = 0;
        std::int32_t high = 0;
        qv3ValueWindow(info.valueMinimum, info.valueMaximum, low, high);
        ASSERT_EQ(qv3ForwardTransform(info, std::vector<std::vector<std::int32_t>>(planes), low, high, bands),
                  NV_SUCCESS);
        // The reference transform takes no window, so the library's bands are made with the wide
        // window of qv3ValueWindow, not with a narrowed one.
        const PyrionBands reference = forward53(info, planes);
        for (std::uint32_t k = 0; k < info.bandCount; ++k) {
            for (std::uint16_t p = 0; p < info.planeCount; ++p) {
                ASSERT_EQ(bands[k][p], reference[k][p]) << "band " << k << " plane " << p;
            }
        }
    }
}

// A size that counts the file's headers loses them from the budget, down to
// 1 byte; a budget below every first candidate writes no record at all.
TEST(QV3OptAlg, HeaderBytesComeOffTheBudget)
{
    const QV3ImageInfo info = describe(96, 80, 3, 1, 0, 255, 1);
    {
        auto scratch = streamOf();
        auto items = streamOf();
        QV3DataFirstPlaneWriter writer(1, *scratch, *items, true, 0);
        QV3OptAlgOnePass counted(info, info, writer, 900, true);
        ASSERT_EQ(counted.begin(1000), NV_SUCCESS);
        // 900 - 1000 would be negative, so the budget stops at 1. The control below has 900 - 100
        // = 800 left, and the last one, built with false, keeps its 900 whatever the header takes.
        EXPECT_EQ(counted.budget(), 1);
        QV3OptAlgOnePass rest(info, info, writer, 900, true);
        ASSERT_EQ(rest.begin(100), NV_SUCCESS);
        EXPECT_EQ(rest.budget(), 800);
        QV3OptAlgOnePass plane(info, info, writer, 900, false);
        ASSERT_EQ(plane.begin(1000), NV_SUCCESS);
        EXPECT_EQ(plane.budget(), 900);
    }
    const auto planes = randomPlanes(info, 7);
    std::int32_t low = 0;
    std::int32_t high = 0;
    qv3ValueWindow(0, 255, low, high);
    const std::uint8_t headroom = qv3RangeHeadroom(0, 255, low, high);
    for (int algorithm : {1, 2}) {
        SCOPED_TRACE(algorithm);
        const Encoded encoded = encode(info, planes, low, high, headroom, [&](const QV3ImageInfo& i, QV3PlaneWriter& w) {
            return algorithm == 1 ? std::unique_ptr<QV3OptAlg>(std::make_unique<QV3OptAlgOnePass>(i, i, w, 1, true))
                                  : std::unique_ptr<QV3OptAlg>(std::make_unique<QV3OptAlgTwoPass>(i, i, w, 1, true));
        });
        // The plane data: header, no records, the offset, and one run over
        // every bit plane of every subblock.
        const Bytes file = bytesOf(*encoded.file);
        // The plane data is the last thing in the stream, so its start is found by counting back
        // from the end.
        const std::size_t start = file.size() - encoded.planeDataBytes;
        std::uint64_t records = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            // Reads the 8-byte big-endian record length that follows the first 2 bytes of the
            // plane data.
            records = records << 8 | file[start + 2 + k];
        }
        EXPECT_EQ(records, 0u);
        EXPECT_LE(encoded.planeDataBytes, 2u + 16u + 8u);
        const auto out = decode(info, *encoded.file, 1);
        // With no records there is nothing to tell one sample from another. The comparison is with
        // the first sample, which leaves the constant itself open.
        EXPECT_TRUE(std::all_of(out[0].begin(), out[0].end(), [&](std::int32_t v) { return v == out[0][0]; }));
    }
}
