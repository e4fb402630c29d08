#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "DecodeBase.h"
#include "NVIODynamicMemStream.h"
#include "NVIPixel.h"
#include "PipelinedWaveletDecoder.h"
#include "PyrionTestSupport.h"
#include "QV3FilePlaneStore.h"
#include "QV3HeaderPacket.h"
#include "QV3PacketDB.h"
#include "QV3PlanesetPacket.h"
#include "QV3EncoderSupport.h"
#include "QV4ImageWriter.h"
#include "TestPipeline.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// A written file taken apart with the container's packet classes, and its
// planes decoded at full resolution.
struct ReadBack {
    QV3Version version;
    std::vector<std::int32_t> packetTypes;
    QV3ImageInfo info;
    std::vector<std::vector<std::int32_t>> planes;
};

void readBack(const std::vector<unsigned char>& bytes, ReadBack& out)
{
    auto file = streamOf(Bytes(bytes.begin(), bytes.end()));
    ASSERT_EQ(out.version.readFileHeader(*file), NV_SUCCESS);
    std::unique_ptr<QV3PlanesetPacket> planeset;
    bool haveHeader = false;
    while (file->tell() < static_cast<std::int64_t>(bytes.size())) {
        QV3PacketType type(0, 0, 0, 0, 0, 0);
        std::uint64_t length = 0;
        ASSERT_EQ(type.read(*file, length), NV_SUCCESS);
        const std::int64_t bodyStart = file->tell();
        out.packetTypes.push_back(type.type);
        if (type.type == QV3PacketDB::kHeader) {
            QV3HeaderPacket header(type);
            ASSERT_EQ(header.read(*file, length), NV_SUCCESS);
            out.info.copyConstruct(*header.getImageInfo());
            haveHeader = true;
        } else if (type.type == QV3PacketDB::kPlaneset) {
            planeset = std::make_unique<QV3PlanesetPacket>(type);
            ASSERT_EQ(planeset->read(*file, length), NV_SUCCESS);
        }
        ASSERT_EQ(file->seek(bodyStart + static_cast<std::int64_t>(length), NVIOStreamInf::Start), NV_SUCCESS);
    }
    ASSERT_TRUE(haveHeader);
    ASSERT_NE(planeset, nullptr);
    const QV3ImageInfo& info = out.info;
    QV3FilePlaneStore store(info, QV3FilePlaneStore::kFull);
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(info, *planeset, file.get(), false, true));
    ASSERT_NE(scanner, nullptr);
    ASSERT_EQ(store.load(*scanner, planeset->getPlaneDataPosition()), NV_SUCCESS);
    QV3FilePlaneStoreClient client(store, createPlaneReader(info, *planeset, file.get(), false, true));
    DecodeBase base(info, client, nullptr, 2);
    QV3Rect region;
    region.x1 = info.width - 1;
    region.y1 = info.height - 1;
    std::unique_ptr<PipelinedWaveletDecoder> decoder(
        PipelinedWaveletDecoder::create(region, info.levels, info.height, info.width, info.planeCount, 0, info, base));
    ASSERT_NE(decoder, nullptr);
    ASSERT_EQ(decoder->begin(8, info.valueMinimum, info.valueMaximum), NV_SUCCESS);
    out.planes.assign(info.planeCount, std::vector<std::int32_t>(static_cast<std::size_t>(info.width) * info.height));
    std::vector<std::int32_t*> pointers;
    for (auto& plane : out.planes) {
        pointers.push_back(plane.data());
    }
    ASSERT_EQ(decoder->getRows(0, info.height - 1, pointers.data(), info.width), NV_SUCCESS);
    ASSERT_EQ(decoder->end(), NV_SUCCESS);
}

double signedSample(std::uint16_t band, std::uint32_t col, std::uint32_t row)
{
    return defaultSample(band, col, row) - 125.0;
}

NVStatus writeQV4(NVIImageStage& source, std::vector<unsigned char>& bytes, std::int64_t targetSize = 0,
                  std::int32_t threads = 2)
{
    QV4ImageWriter writer;
    NVStatus status = writer.initialize(&source, nullptr);
    if (status != NV_SUCCESS) {
        return status;
    }
    writer.setThreadCount(threads);
    if ((status = writer.setEncodingApplication("test", "1.0", nullptr)) != NV_SUCCESS ||
        (status = writer.getWriterParams().setTargetSize(targetSize, true)) != NV_SUCCESS) {
        return status;
    }
    return writeToMemory(writer, NVIScene(0.0, 0.0, source.getWidth(), source.getHeight(), 1.0), bytes);
}

} // namespace

TEST(QV4ImageWriter, LosslessRoundTripOfEveryKindOfSource)
{
    struct Kind {
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType type;
        bool isSigned;
    };
    const Kind kinds[] = {
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, false},          {NVI_CS_RGB, 3, NVI_UINT8, false},
        {NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8, false}, {NVI_CS_CMYK, 4, NVI_UINT8, false},
        {NVI_CS_MULTISPECTRAL, 5, NVI_UINT8, false},      {NVI_CS_GRAYSCALE, 1, NVI_UINT16, false},
        {NVI_CS_RGB, 3, NVI_UINT16, false},               {NVI_CS_GRAYSCALE, 1, NVI_SINT16, true},
        {NVI_CS_GRAYSCALE, 1, NVI_SINT8, true},
    };
    const std::uint32_t sizes[][2] = {{32, 32}, {47, 33}, {130, 71}};
    for (const Kind& kind : kinds) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(testing::Message() << std::hex << kind.colorSpace << std::dec << " type " << kind.type << " "
                                            << size[0] << "x" << size[1]);
            auto* source = new TestImageReader(size[0], size[1], NVIPixel(kind.colorSpace, kind.bands, kind.type),
                                               kind.isSigned ? signedSample : defaultSample);
            TestPipeline pipeline(source);
            std::vector<unsigned char> bytes;
            ASSERT_EQ(writeQV4(*source, bytes), NV_SUCCESS);
            ASSERT_GE(bytes.size(), 8u);
            EXPECT_EQ(std::memcmp(bytes.data(), "pyrn\x03\x04\x00\x61", 8), 0);
            ReadBack back;
            readBack(bytes, back);
            ASSERT_FALSE(HasFatalFailure());
            // Header, plane set, then the metadata (classic, georeferencing).
            ASSERT_GE(back.packetTypes.size(), 3u);
            EXPECT_EQ(back.packetTypes[0], QV3PacketDB::kHeader);
            EXPECT_EQ(back.packetTypes[1], QV3PacketDB::kPlaneset);
            const bool hasAlpha = (kind.colorSpace & NVI_CS_ALPHA) != 0;
            ASSERT_EQ(back.info.planeCount, kind.bands + (hasAlpha ? 0 : 1));
            for (std::uint16_t b = 0; b < kind.bands; ++b) {
                for (std::uint32_t r = 0; r < size[1]; ++r) {
                    for (std::uint32_t c = 0; c < size[0]; ++c) {
                        ASSERT_EQ(back.planes[b][r * size[0] + c], static_cast<std::int32_t>(source->sample(b, c, r)))
                            << "band " << b << " at " << c << "," << r;
                    }
                }
            }
            if (!hasAlpha) {
                const std::int32_t opaque = kind.type == NVI_UINT16 ? 65535 : kind.type == NVI_SINT16 ? 32767
                                            : kind.type == NVI_SINT8                             ? 127
                                                                                                 : 255;
                const auto& alpha = back.planes[kind.bands];
                EXPECT_TRUE(std::all_of(alpha.begin(), alpha.end(), [&](std::int32_t v) { return v == opaque; }))
                    << alpha[0];
            }
        }
    }
}

TEST(QV4ImageWriter, ThreadCountsGiveIdenticalFiles)
{
    auto* source = new TestImageReader(150, 90, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    TestPipeline pipeline(source);
    std::vector<unsigned char> one;
    std::vector<unsigned char> eight;
    ASSERT_EQ(writeQV4(*source, one, 0, 1), NV_SUCCESS);
    ASSERT_EQ(writeQV4(*source, eight, 0, 8), NV_SUCCESS);
    EXPECT_EQ(one, eight);
    std::vector<unsigned char> lossy1;
    std::vector<unsigned char> lossy8;
    ASSERT_EQ(writeQV4(*source, lossy1, 4000, 1), NV_SUCCESS);
    ASSERT_EQ(writeQV4(*source, lossy8, 4000, 8), NV_SUCCESS);
    EXPECT_EQ(lossy1, lossy8);
}

TEST(QV4ImageWriter, TargetSizeKeepsAlphaLossless)
{
    auto* source = new TestImageReader(200, 160, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), [](std::uint16_t b, std::uint32_t c,
                                                                                         std::uint32_t r) {
        return std::floor(127.5 + 100.0 * std::sin(c / 13.0 + b) * std::cos(r / 17.0));
    });
    TestPipeline pipeline(source);
    std::vector<unsigned char> lossless;
    ASSERT_EQ(writeQV4(*source, lossless), NV_SUCCESS);
    std::vector<unsigned char> lossy;
    const std::int64_t target = 200 * 160 * 3 / 20;
    ASSERT_EQ(writeQV4(*source, lossy, target), NV_SUCCESS);
    EXPECT_LT(lossy.size(), lossless.size());
    // The colour bands meet the target; the opaque alpha, the headers and
    // the metadata cost a little beside it.
    EXPECT_LE(static_cast<std::int64_t>(lossy.size()), target + 2000);
    ReadBack back;
    readBack(lossy, back);
    ASSERT_FALSE(HasFatalFailure());
    double sum = 0.0;
    for (std::uint32_t r = 0; r < 160; ++r) {
        for (std::uint32_t c = 0; c < 200; ++c) {
            const double d = back.planes[0][r * 200 + c] - source->sample(0, c, r);
            sum += d * d;
        }
    }
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (sum / (200.0 * 160.0)));
    EXPECT_GT(psnr, 30.0);
    EXPECT_TRUE(std::all_of(back.planes[3].begin(), back.planes[3].end(), [](std::int32_t v) { return v == 255; }));
}

TEST(QV4ImageWriter, RefusedSourcesAndCalls)
{
    {
        auto* source = new TestImageReader(100, 31, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
        TestPipeline pipeline(source);
        std::vector<unsigned char> bytes;
        EXPECT_EQ(writeQV4(*source, bytes), 50703);
        EXPECT_TRUE(bytes.empty());
    }
    {
        auto* source = new TestImageReader(64, 64, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32));
        TestPipeline pipeline(source);
        QV4ImageWriter writer;
        EXPECT_EQ(writer.initialize(source, nullptr), 50733);
    }
    {
        auto* source = new TestImageReader(64, 64, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
        TestPipeline pipeline(source);
        QV4ImageWriter writer;
        ASSERT_EQ(writer.initialize(source, nullptr), NV_SUCCESS);
        NVISceneBuffer buffer(source->getPixelProps(), 4, 4);
        EXPECT_EQ(writer.writeStrip(buffer, NVIScene(0, 0, 4, 4, 1.0)), 50729);
        std::vector<unsigned char> bytes;
        EXPECT_EQ(writeToMemory(writer, NVIScene(0.0, 0.0, 64, 64, 1.0), bytes), 50736);
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(writer.setEncodingApplication(nullptr, "1", nullptr), 3);
    }
}

TEST(QV4ImageWriter, FloatSamplesAreQuantised)
{
    auto* source = new TestImageReader(48, 40, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32),
                                       [](std::uint16_t, std::uint32_t c, std::uint32_t r) { return c * 0.25 + r; });
    TestPipeline pipeline(source);
    QV4ImageWriter writer;
    const QV3FloatRange range{0.0f, 100.0f, NAN, 0.25f};
    ASSERT_EQ(writer.initialize(source, &range), NV_SUCCESS);
    ASSERT_EQ(writer.setEncodingApplication("test", "1.0", nullptr), NV_SUCCESS);
    std::vector<unsigned char> bytes;
    ASSERT_EQ(writeToMemory(writer, NVIScene(0.0, 0.0, 48, 40, 1.0), bytes), NV_SUCCESS);
    ReadBack back;
    readBack(bytes, back);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(back.info.getPlaneRanges(), nullptr);
    for (std::uint32_t r = 0; r < 40; ++r) {
        for (std::uint32_t c = 0; c < 48; ++c) {
            ASSERT_EQ(back.planes[0][r * 48 + c], static_cast<std::int32_t>(c + 4 * r));
        }
    }
}

TEST(QV3EncoderTool, OptionsAreCheckedAgainstTheImage)
{
    auto* source = new TestImageReader(100, 64, NVIPixel(NVI_CS_RGB, 3, NVI_UINT16));
    TestPipeline pipeline(source);
    QV3EncoderTool tool;
    ASSERT_EQ(tool.setup(*source, nullptr, nullptr, nullptr, 1), NV_SUCCESS);
    std::uint32_t codes[3] = {};
    tool.getDefaultColorCodes(codes[0], codes[1], codes[2]);
    EXPECT_EQ(codes[1], 8u);
    EXPECT_EQ(codes[2], 10u);
    EXPECT_EQ(tool.getImageInfo().levels, 2); // 64 and 32 are both above 31
    EXPECT_EQ(tool.chooseFileVersion().letter, 'q');
    tool.setQV4Mode(true);
    EXPECT_EQ(tool.chooseFileVersion().minor, 4);

    EXPECT_FALSE(tool.setBlockSize(4));
    EXPECT_TRUE(tool.setBlockSize(5));
    EXPECT_FALSE(tool.setBlockSize(101));
    EXPECT_FALSE(tool.setValueRange(0, 1 << 26));
    EXPECT_FALSE(tool.setValueRange(0, 65536)); // beyond 16 bits
    EXPECT_FALSE(tool.setValueRange(10, 9));
    EXPECT_TRUE(tool.setValueRange(0, 65535));
    EXPECT_FALSE(tool.setLevels(0));
    EXPECT_TRUE(tool.setLevels(1));
    EXPECT_FALSE(tool.setStripHeight(3));
    EXPECT_FALSE(tool.setSubblockOrder(0));
    EXPECT_FALSE(tool.setPlaneLayout(1));
    EXPECT_FALSE(tool.setOptimizerType(3));
    // RGB stored as colour code 8 with transform 0 gets YIQ (10).
    EXPECT_TRUE(tool.setColorCodes(codes[0], 8, 0));
    EXPECT_EQ(tool.getSettings()->info.colorTransform, 10u);
    const std::uint16_t map[3] = {0, 0, 2};
    const std::int64_t sizes[2] = {1000, 0};
    EXPECT_EQ(tool.setBandGroups(2, map, sizes), 2009);
    const std::uint16_t good[3] = {0, 0, 1};
    EXPECT_EQ(tool.setBandGroups(2, good, sizes), NV_SUCCESS);
    EXPECT_EQ(tool.getSettings()->targetSize, 1000);
}

TEST(QV3ProgressCounter, ReportsTheFirstStepThenEveryIntervalPlusOne)
{
    RecordingProgress progress;
    QV3ProgressCounter counter(&progress, nullptr);
    counter.setStep(0.1);
    counter.setInterval(2);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(counter.advance(), NV_SUCCESS);
    }
    ASSERT_EQ(progress.fractions.size(), 4u);
    EXPECT_FLOAT_EQ(progress.fractions[0], 0.1f);
    EXPECT_FLOAT_EQ(progress.fractions[1], 0.4f);
    EXPECT_FLOAT_EQ(progress.fractions[3], 1.0f);
    ScriptedInterrupt interrupt(1, 50031);
    QV3ProgressCounter interrupted(nullptr, &interrupt);
    EXPECT_EQ(interrupted.advance(), NV_SUCCESS);
    EXPECT_EQ(interrupted.advance(), 50031);
}
