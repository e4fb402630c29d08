/*
 * These tests write generated images through QV4ImageWriter or QV3EncoderTool and check what comes
 * back out of the bytes. Nearly every QV4 write goes through writeWhole, with the other write
 * helpers supplying the settings it applies between initialising the writer and writing. The bytes
 * are then judged by two routes: readBack walks the packets and decodes the stored integer planes
 * directly, while openWritten puts them in a temporary file and looks at them through
 * PyrionImageReader. A source is made with new and handed to a TestPipeline, and the test keeps
 * using the raw pointer while that pipeline is in scope. The checking helpers return nothing and
 * stop at their first fatal assertion, so a test asks HasFatalFailure before it uses their result.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "pyrion/wavelet/DecodeBase.h"
#include "filters/NVIAddAlphaFilter.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMaskSource.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "foundation/NVIMetadataRecord.h"
#include "geometry/NVIMultiResFilter.h"
#include "foundation/NVIODynamicMemStream.h"
#include "pipeline/NVIPixel.h"
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"
#include "PyrionAreaSupport.h"
#include "pyrion/readers/PyrionImageReader.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/writer/QV3EncoderSupport.h"
#include "pyrion/writer/QV4ImageWriter.h"
#include "TestPipeline.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// A written file taken apart with the container's packet classes, and its
// planes decoded at full resolution.
struct ReadBack {
    QV3Version version;
    // One entry for each packet, in file order, including the types that readBack skips without
    // reading. The round-trip test relies on the order: header first, plane set second.
    std::vector<std::int32_t> packetTypes;
    // Copied out of the header packet, because that packet lives for just one turn of the reading
    // loop while the decoder needs the values afterwards.
    QV3ImageInfo info;
    // One vector for each stored plane, an alpha plane that the writer added included. Rows follow
    // each other without padding, so the sample at column c of row r lies at r * width + c.
    std::vector<std::vector<std::int32_t>> planes;
};

// The function returns void because the fatal ASSERT macros need that. They leave only this
// function, not the calling test, so after a failure out may be half filled: callers must check
// HasFatalFailure before they index planes or packetTypes.
void readBack(const std::vector<unsigned char>& bytes, ReadBack& out)
{
    auto file = streamOf(Bytes(bytes.begin(), bytes.end()));
    // Reading the version moves the stream past the file header, so the loop below starts at the
    // first packet. The metadata order test gets to its first packet by seeking to byte 8 instead.
    ASSERT_EQ(out.version.readFileHeader(*file), NV_SUCCESS);
    // Kept outside the loop because the plane readers and the position of the plane data are
    // needed after the last packet has been passed. With several plane sets in a file the last one
    // would be used.
    std::unique_ptr<QV3PlanesetPacket> planeset;
    bool haveHeader = false;
    while (file->tell() < static_cast<std::int64_t>(bytes.size())) {
        QV3PacketType type(0, 0, 0, 0, 0, 0);
        std::uint64_t length = 0;
        ASSERT_EQ(type.read(*file, length), NV_SUCCESS);
        // The length counts from here, behind the packet's type and length fields, so the position
        // has to be noted before a packet class reads on.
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
        // Seeks to the end of the body from its noted start, however much of it was read. That
        // carries the loop over packet types it does not know, and over whatever the header and
        // plane set classes leave unread. Without it the next type would be read from the middle
        // of a body.
        ASSERT_EQ(file->seek(bodyStart + static_cast<std::int64_t>(length), NVIOStreamInf::Start), NV_SUCCESS);
    }
    ASSERT_TRUE(haveHeader);
    ASSERT_NE(planeset, nullptr);
    const QV3ImageInfo& info = out.info;
    QV3FilePlaneStore store(info, QV3FilePlaneStore::kFull);
    // Two plane readers are made over the same stream. This one serves to load the store; the
    // second goes to the client through which the decoder gets its data. The store has to be
    // loaded before the client is put on top of it.
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(info, *planeset, file.get(), false, true));
    ASSERT_NE(scanner, nullptr);
    ASSERT_EQ(store.load(*scanner, planeset->getPlaneDataPosition()), NV_SUCCESS);
    QV3FilePlaneStoreClient client(store, createPlaneReader(info, *planeset, file.get(), false, true));
    // Each of these objects is built on the ones above it: the base on the info and the client,
    // the client on the store. Being locals they are destroyed in reverse, so the decoder goes
    // first and the store after everything that refers to it.
    DecodeBase base(info, client, nullptr, 2);
    QV3Rect region;
    // The far corner is inclusive, hence the minus one: a 47 x 33 image gives (46, 32). The near
    // corner is left as QV3Rect's constructor sets it.
    region.x1 = info.width - 1;
    region.y1 = info.height - 1;
    std::unique_ptr<PipelinedWaveletDecoder> decoder(
        PipelinedWaveletDecoder::create(region, info.levels, info.height, info.width, info.planeCount, 0, info, base));
    ASSERT_NE(decoder, nullptr);
    ASSERT_EQ(decoder->begin(8, info.valueMinimum, info.valueMaximum), NV_SUCCESS);
    // The planes get their full size before the pointers below are taken; resizing one later would
    // leave its pointer dangling. Width is widened before the multiplication so that the product
    // is formed in size_t.
    out.planes.assign(info.planeCount, std::vector<std::int32_t>(static_cast<std::size_t>(info.width) * info.height));
    std::vector<std::int32_t*> pointers;
    for (auto& plane : out.planes) {
        pointers.push_back(plane.data());
    }
    // The last row is inclusive too, so height - 1 asks for the whole image. The row pitch is the
    // width, which gives the unpadded layout that the tests index.
    ASSERT_EQ(decoder->getRows(0, info.height - 1, pointers.data(), info.width), NV_SUCCESS);
    ASSERT_EQ(decoder->end(), NV_SUCCESS);
}

// Moves the default samples down so that signed types get negative values as well. A default
// sample of 0 becomes -125 and one of 252 becomes 127, the top of a signed byte.
double signedSample(std::uint16_t band, std::uint32_t col, std::uint32_t row)
{
    return defaultSample(band, col, row) - 125.0;
}

// The whole source through a QV4 writer: initialised (with the float ranges,
// if any) and given its encoding application, then set up by configure.
NVStatus writeWhole(NVIImageStage& source, std::vector<unsigned char>& bytes,
                    const std::function<NVStatus(QV4ImageWriter&, QV4WriterParams&)>& configure,
                    const QV3FloatRange* ranges = nullptr)
{
    QV4ImageWriter writer;
    NVStatus status = writer.initialize(&source, ranges);
    // The order matters. The parameters derive limits and defaults from the source, so configure
    // runs after initialize, and a write without an encoding application is refused with 50736.
    // The first step that fails ends the chain, its status is returned and bytes is not touched.
    if (status != NV_SUCCESS || (status = writer.setEncodingApplication("test", "1.0", nullptr)) != NV_SUCCESS ||
        (status = configure(writer, writer.getWriterParams())) != NV_SUCCESS) {
        return status;
    }
    return writeToMemory(writer, NVIScene(0.0, 0.0, source.getWidth(), source.getHeight(), 1.0), bytes);
}

// A target size of 0 asks for a lossless file. The second argument of setTargetSize switches the
// alpha rule on, under which the alpha stays exact while the colour bands are cut to the size. The
// thread count is set on the writer itself, not on its parameters.
NVStatus writeQV4(NVIImageStage& source, std::vector<unsigned char>& bytes, std::int64_t targetSize = 0,
                  std::int32_t threads = 2)
{
    return writeWhole(source, bytes, [&](QV4ImageWriter& writer, QV4WriterParams& params) {
        writer.setThreadCount(threads);
        return params.setTargetSize(targetSize, true);
    });
}

// A 48 x 40 float ramp (0.25 a column, 1 a row) written with the range 0 to
// 100 in steps of 0.25: its stored samples are column + 4 * row.
NVStatus writeQuantisedRamp(std::vector<unsigned char>& bytes)
{
    auto* source = new TestImageReader(48, 40, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32),
                                       [](std::uint16_t, std::uint32_t c, std::uint32_t r) { return c * 0.25 + r; });
    TestPipeline pipeline(source);
    // The largest sample is 47 * 0.25 + 39 = 50.75, well inside the range, so no sample is
    // clipped; it is stored as 47 + 4 * 39 = 203. The range is passed by pointer and lives until
    // writeWhole has returned.
    const QV3FloatRange range{0.0f, 100.0f, NAN, 0.25f};
    return writeWhole(*source, bytes, [](QV4ImageWriter&, QV4WriterParams&) { return NV_SUCCESS; }, &range);
}

} // namespace

// Writes each kind of source at each size without a target and compares the stored planes sample
// by sample. It uses readBack rather than the reader, so that the integers in the file are judged
// before any conversion on the reading side.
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
        {NVI_CS_GRAYSCALE, 1, NVI_SINT8, true},           {NVI_CS_GRAYSCALE, 5, NVI_UINT8, false},
    };
    // 32 is the shortest side used here; RefusedSourcesAndCalls shows that 31 rows are refused.
    // The other sizes add sides that are odd or no power of two, so that halving them leaves
    // remainders.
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
            // Guards the comparison below, which reads eight bytes. That one is a memcmp because
            // the seventh byte is zero and would end a string comparison early.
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
            // The band count of a source with alpha already includes it, so RGB with alpha stays
            // at four planes, while plain RGB grows from three to four by the alpha that the
            // writer adds.
            ASSERT_EQ(back.info.planeCount, kind.bands + (hasAlpha ? 0 : 1));
            // The colour code names every plane, or is multispectral (any
            // count): a grey image with extra bands is stored as the latter.
            if (qv3ColorBase(back.info.sourceColorCode) != 5) {
                EXPECT_EQ(qv3ColorBandCount(back.info.sourceColorCode), back.info.planeCount);
            }
            for (std::uint16_t b = 0; b < kind.bands; ++b) {
                for (std::uint32_t r = 0; r < size[1]; ++r) {
                    for (std::uint32_t c = 0; c < size[0]; ++c) {
                        ASSERT_EQ(back.planes[b][r * size[0] + c], static_cast<std::int32_t>(source->sample(b, c, r)))
                            << "band " << b << " at " << c << "," << r;
                    }
                }
            }
            if (!hasAlpha) {
                // An added alpha is opaque throughout, which means the largest value of the sample
                // type. The last branch, 255, serves the unsigned 8-bit kinds, the one type in the
                // table not named before it.
                const std::int32_t opaque = kind.type == NVI_UINT16 ? 65535 : kind.type == NVI_SINT16 ? 32767
                                            : kind.type == NVI_SINT8                             ? 127
                                                                                                 : 255;
                // The added alpha lies behind the source's own bands, so its index equals the band
                // count: plane 3 for RGB, plane 1 for grey.
                const auto& alpha = back.planes[kind.bands];
                EXPECT_TRUE(std::all_of(alpha.begin(), alpha.end(), [&](std::int32_t v) { return v == opaque; }))
                    << alpha[0];
            }
        }
    }
}

// Splitting the work among threads must not show in the bytes. The comparison is made twice
// because a target size adds the choice of what to keep, which has to come out the same however
// the threads finish.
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
        // The values run from 27 to 227, so they fit 8 bits without clipping, and floor makes them
        // whole numbers that a lossless file can hold exactly. The slow waves compress well, which
        // is what makes the quality limit below reachable at this size.
        return std::floor(127.5 + 100.0 * std::sin(c / 13.0 + b) * std::cos(r / 17.0));
    });
    TestPipeline pipeline(source);
    std::vector<unsigned char> lossless;
    ASSERT_EQ(writeQV4(*source, lossless), NV_SUCCESS);
    std::vector<unsigned char> lossy;
    // A twentieth of the raw colour bytes: 96000 / 20 = 4800.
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
    // The limit of 30 dB allows a mean squared error of 65025 / 1000, about 65, or some 8 grey
    // levels a sample. A plane without any error would divide by zero and give infinity, which
    // passes as well.
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (sum / (200.0 * 160.0)));
    EXPECT_GT(psnr, 30.0);
    EXPECT_TRUE(std::all_of(back.planes[3].begin(), back.planes[3].end(), [](std::int32_t v) { return v == 255; }));
}

// Each block has its own source and writer, so one refusal cannot influence the next. Where output
// is collected, it must still be empty after the refusal.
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
        // Float samples need ranges to be turned into integers, and none are given here.
        // writeQuantisedRamp shows the same pixel type being accepted with a range.
        EXPECT_EQ(writer.initialize(source, nullptr), 50733);
    }
    {
        auto* source = new TestImageReader(64, 64, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
        TestPipeline pipeline(source);
        QV4ImageWriter writer;
        // This writer is initialised but gets no encoding application. A strip handed over outside
        // a write is refused with 50729, and the write that follows still reports its own status,
        // 50736, so the first refusal has not changed what the second call sees.
        ASSERT_EQ(writer.initialize(source, nullptr), NV_SUCCESS);
        NVISceneBuffer buffer(source->getPixelProps(), 4, 4);
        EXPECT_EQ(writer.writeStrip(buffer, NVIScene(0, 0, 4, 4, 1.0)), 50729);
        std::vector<unsigned char> bytes;
        EXPECT_EQ(writeToMemory(writer, NVIScene(0.0, 0.0, 64, 64, 1.0), bytes), 50736);
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(writer.setEncodingApplication(nullptr, "1", nullptr), 3);
    }
}

TEST(QV4ImageWriter, SourcesWithoutAStoredFormAreRefused)
{
    struct Case {
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType type;
        NVStatus status;
    };
    // The first three cases fail on their sample type and the last two on their colour space,
    // although three bands of 8 bits are fine for RGB. The refusal comes from initialize itself,
    // before any setting or output.
    const Case cases[] = {
        {NVI_CS_GRAYSCALE, 1, NVI_SINT32, 50701},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT32, 50701},
        {NVI_CS_RGB, 3, NVI_FLOAT64, 50701},
        {NVI_CS_CMY, 3, NVI_UINT8, 50721},
        {NVI_CS_YIQ, 3, NVI_UINT8, 50721},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.colorSpace << std::dec << " type " << c.type);
        auto* source = new TestImageReader(64, 64, NVIPixel(c.colorSpace, c.bands, c.type));
        TestPipeline pipeline(source);
        QV4ImageWriter writer;
        EXPECT_EQ(writer.initialize(source, nullptr), c.status);
    }
}

TEST(QV4ImageWriter, FloatSamplesAreQuantised)
{
    std::vector<unsigned char> bytes;
    ASSERT_EQ(writeQuantisedRamp(bytes), NV_SUCCESS);
    ReadBack back;
    readBack(bytes, back);
    ASSERT_FALSE(HasFatalFailure());
    // The stored samples are plain integers, so the header has to carry the ranges for a reader to
    // get back to float values.
    ASSERT_NE(back.info.getPlaneRanges(), nullptr);
    for (std::uint32_t r = 0; r < 40; ++r) {
        for (std::uint32_t c = 0; c < 48; ++c) {
            // Column 3 of row 2 holds 2.75; divided by the step of 0.25 that is 11, which is 3 + 4
            // * 2.
            ASSERT_EQ(back.planes[0][r * 48 + c], static_cast<std::int32_t>(c + 4 * r));
        }
    }
}

// Tries the tool's setters on a 100 x 64 RGB image of 16 bits. Most of them answer with a bool and
// setBandGroups with a status. The calls share one tool, so settings accepted early on still hold
// for the later ones.
TEST(QV3EncoderTool, OptionsAreCheckedAgainstTheImage)
{
    auto* source = new TestImageReader(100, 64, NVIPixel(NVI_CS_RGB, 3, NVI_UINT16));
    TestPipeline pipeline(source);
    QV3EncoderTool tool;
    ASSERT_EQ(tool.setup(*source, nullptr, nullptr, nullptr, 1), NV_SUCCESS);
    std::uint32_t codes[3] = {};
    // The three results are the source code, the stored code and the transform, in that order. The
    // first is not checked here but is passed back to setColorCodes further down.
    tool.getDefaultColorCodes(codes[0], codes[1], codes[2]);
    EXPECT_EQ(codes[1], 8u);
    EXPECT_EQ(codes[2], 10u);
    EXPECT_EQ(tool.getImageInfo().levels, 2); // 64 and 32 are both above 31
    EXPECT_EQ(tool.chooseFileVersion().letter, 'q');
    // QV4 mode stays on for the rest of the test; the version chosen before it is the QV3 one,
    // with the letter q for plain RGB.
    tool.setQV4Mode(true);
    EXPECT_EQ(tool.chooseFileVersion().minor, 4);

    // The smallest block size is 5. The refused 101 is one more than the image's 100 columns.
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
    // The map assigns the third band to group 2, but two groups are numbered 0 and 1, so the call
    // is refused. The corrected map passes with the same sizes, and the settings then show the
    // 1000 bytes of group 0.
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
    // An interval of 2 leaves two steps unreported between reports, so ten steps report at the
    // 1st, 4th, 7th and 10th, with fractions 0.1, 0.4, 0.7 and 1.0. The comparison is approximate
    // because tenths are not exact in binary.
    counter.setInterval(2);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(counter.advance(), NV_SUCCESS);
    }
    ASSERT_EQ(progress.fractions.size(), 4u);
    EXPECT_FLOAT_EQ(progress.fractions[0], 0.1f);
    EXPECT_FLOAT_EQ(progress.fractions[1], 0.4f);
    EXPECT_FLOAT_EQ(progress.fractions[3], 1.0f);
    // The scripted interrupt lets one check through and then answers 50031, which advance must
    // hand on unchanged. The two counters also cover a missing delegate on either side: no
    // interrupt above, no progress here.
    ScriptedInterrupt interrupt(1, 50031);
    QV3ProgressCounter interrupted(nullptr, &interrupt);
    EXPECT_EQ(interrupted.advance(), NV_SUCCESS);
    EXPECT_EQ(interrupted.advance(), 50031);
}

namespace {

struct WriteOptions {
    bool statistics = false;
    // As the range test shows, bit 0 turns the measured range on, and without it the others have
    // no effect. Bit 1 rounds the range outwards, bit 2 lets all colour bands share one range, and
    // bit 3 does so for RGB or colour-transformed data.
    std::int32_t rangeFlags = 0;
    // Left empty, the writer keeps its own choice. That differs from 0, which asks for the colours
    // to be stored as they are.
    std::optional<std::uint8_t> innerTransform;
    std::int64_t targetSize = 0;
};

NVStatus writeWith(NVIImageStage& source, const WriteOptions& options, std::vector<unsigned char>& bytes)
{
    return writeWhole(source, bytes, [&](QV4ImageWriter&, QV4WriterParams& params) {
        NVStatus status = NV_SUCCESS;
        // Applies the settings one after another and stops at the first refusal. The inner
        // transform is set just when one was given, because passing any value, 0 included, would
        // override the writer's choice.
        if ((status = params.setGenerateStatistics(options.statistics)) != NV_SUCCESS ||
            (status = params.setDynamicRangeEnabled(options.rangeFlags)) != NV_SUCCESS ||
            (status = params.setTargetSize(options.targetSize, true)) != NV_SUCCESS ||
            (options.innerTransform && (status = params.setInnerColorTransform(*options.innerTransform)) != NV_SUCCESS)) {
            return status;
        }
        return NV_SUCCESS;
    });
}

// What the Pyrion reader makes of a written file: its pixel, dynamic range,
// metadata and decoded samples.
struct Opened {
    NVIColorSpace colorSpace = 0;
    // One entry for each band the reader reports, the alpha that the writer added among them, so a
    // grey source gives two.
    std::vector<double> rangeMin;
    std::vector<double> rangeMax;
    // A copy of the reader's database, since the reader is released before the tests look at it.
    // It stays null if the file could not be opened, and hasRecord and vector dereference it
    // without a check.
    std::unique_ptr<NVIMetadataDatabase> metadata;
    std::unique_ptr<NVISceneBuffer> pixels;

    bool hasRecord(std::int32_t tag) const { return metadata->hasRecordByTag(tag); }
    // Gives an empty vector when the record is missing, has another type or holds no data, so that
    // a comparison in the test fails instead of crashing. The values arrive as untyped memory: T
    // has to be the C++ type that belongs to type, because the compiler cannot check that pairing.
    template <class T>
    std::vector<T> vector(std::int32_t tag, NVIMetadataValueType type) const
    {
        const NVIMetadataRecord* record = nullptr;
        if (metadata->getRecordByTag(tag, record) != NV_SUCCESS || record->getDataType() != type) {
            return {};
        }
        std::uint32_t count = 0;
        const auto* values = static_cast<const T*>(record->getVectorData(count));
        return values ? std::vector<T>(values, values + count) : std::vector<T>();
    }
};

// Opens the bytes through the real reader and copies out everything the tests need. The temporary
// file is a local, so it lasts as long as the reader uses it. Between creating and releasing the
// reader only EXPECT is used: a fatal assertion there would return early and leak the reader.
void openWritten(const std::vector<unsigned char>& bytes, Opened& out, double magnification = 1.0)
{
    const TemporaryFile file(bytes);
    ASSERT_FALSE(file.path().empty());
    PyrionImageReader* reader = PyrionImageReader::create();
    ASSERT_NE(reader, nullptr);
    const NVStatus status = reader->initialize(NVFileSpec(file.path().c_str(), NVFileSpec::kNative), false, 1, 3);
    if (status == NV_SUCCESS) {
        out.colorSpace = reader->getColorSpace();
        for (std::uint16_t b = 0; b < reader->getNumBands(); ++b) {
            out.rangeMin.push_back(reader->getMinDynamicRange().getSample(b).getValueAsDouble());
            out.rangeMax.push_back(reader->getMaxDynamicRange().getSample(b).getValueAsDouble());
        }
        out.metadata = std::make_unique<NVIMetadataDatabase>(reader->getMetadata());
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        // The scene is measured at the wanted magnification, so it covers the whole image there: a
        // 200 x 176 image read at 0.5 gives a scene of 100 x 88.
        EXPECT_EQ(reader->getDimsAtMag(magnification, width, height), NV_SUCCESS);
        EXPECT_EQ(readScene(*reader, NVIScene(0.0, 0.0, width, height, magnification), out.pixels), NV_SUCCESS);
    }
    reader->release();
    // The status is checked after the release. The pixels are checked as well, because a failed
    // readScene is reported above without stopping the function.
    ASSERT_EQ(status, NV_SUCCESS);
    ASSERT_NE(out.pixels, nullptr);
}

// Population statistics of one band of a generator, in double.
struct BandStatistics {
    // The extremes start the wrong way round, far beyond any sample, so the first sample replaces
    // both.
    double minimum = 1e300;
    double maximum = -1e300;
    double mean = 0.0;
    double deviation = 0.0;
};

BandStatistics statisticsOf(const TestImageReader& source, std::uint16_t band)
{
    BandStatistics s;
    double sum = 0.0;
    double squares = 0.0;
    const double n = double(source.getWidth()) * source.getHeight();
    for (std::uint32_t r = 0; r < source.getHeight(); ++r) {
        for (std::uint32_t c = 0; c < source.getWidth(); ++c) {
            const double v = source.sample(band, c, r);
            s.minimum = std::min(s.minimum, v);
            s.maximum = std::max(s.maximum, v);
            sum += v;
            squares += v * v;
        }
    }
    s.mean = sum / n;
    // The sum of squared differences from the mean, without a second pass over the samples,
    // divided by n and not n - 1. For the samples 1 and 3 the sum is 4 and the squares add up to
    // 10, so (10 - 16 / 2) / 2 = 1 and the deviation is 1.
    s.deviation = std::sqrt((squares - sum * sum / n) / n);
    return s;
}

double sixteenBitGrey(std::uint16_t, std::uint32_t c, std::uint32_t r)
{
    // The values lie between 300 and 4000, so they need more than 8 bits, and their minimum
    // differs from the type's own 0. Column 1 of row 1 gives 300 + 37 + 91 + 1 = 429.
    return 300.0 + (c * 37 + r * 91 + (c * r) % 17) % 3701;
}

// Per-band ranges 100.., 50.. and 2000.. wide apart, in 16 bits.
double sixteenBitColour(std::uint16_t b, std::uint32_t c, std::uint32_t r)
{
    static const double base[] = {100.0, 50.0, 2000.0, 700.0};
    static const std::uint32_t span[] = {1000, 3000, 500, 20000};
    // The tables have four entries, so the generator serves images of at most four bands. Each
    // band repeats modulo its span, which puts band 0 at 100 to 1099 and column 1 of row 0 there
    // at 137.
    return base[b] + (c * 37 + r * 91 + b * 13) % span[b];
}

// Runs over the source's bands only, so an alpha band added by the writer is not compared. The
// pixels must be the whole image at full resolution. The first difference ends the comparison,
// which keeps a broken file from flooding the output.
void expectExactPixels(const TestImageReader& source, const NVISceneBuffer& pixels)
{
    for (std::uint16_t b = 0; b < source.getNumBands(); ++b) {
        for (std::uint32_t r = 0; r < source.getHeight(); ++r) {
            for (std::uint32_t c = 0; c < source.getWidth(); ++c) {
                ASSERT_EQ(sampleAt(pixels, c, r, b), source.sample(b, c, r)) << "band " << b << " at " << c << "," << r;
            }
        }
    }
}

} // namespace

TEST(QV4ImageWriter, StatisticsAndMeasuredRangeComeBackThroughTheReader)
{
    auto* source = new TestImageReader(96, 80, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16), sixteenBitGrey);
    TestPipeline pipeline(source);
    const BandStatistics expected = statisticsOf(*source, 0);
    // Lossless, and through the two passes of the per-band rate control: the
    // filter starts over with every read of the source.
    for (const std::int64_t target : {std::int64_t{0}, std::int64_t{2000}}) {
        SCOPED_TRACE(target);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(writeWith(*source, WriteOptions{true, 1, std::nullopt, target}, bytes), NV_SUCCESS);
        Opened file;
        openWritten(bytes, file);
        ASSERT_FALSE(HasFatalFailure());
        // With a target size the pixels are lossy and not compared, but the statistics below must
        // still match the source exactly, since they are measured on the way in and not on the
        // decoded result.
        if (target == 0) {
            expectExactPixels(*source, *file.pixels);
        }
        // The grey band and the opaque alpha the writer added.
        EXPECT_EQ(file.vector<std::uint16_t>(900, NVI_METADATA_UINT16),
                  (std::vector<std::uint16_t>{std::uint16_t(expected.minimum), 65535}));
        EXPECT_EQ(file.vector<std::uint16_t>(901, NVI_METADATA_UINT16),
                  (std::vector<std::uint16_t>{std::uint16_t(expected.maximum), 65535}));
        // The minima and maxima, tags 900 and 901, come in the image's own sample type, while the
        // means and deviations under 902 and 903 are doubles. Each record has one entry per band,
        // in band order.
        const auto means = file.vector<double>(902, NVI_METADATA_FLOAT64);
        const auto deviations = file.vector<double>(903, NVI_METADATA_FLOAT64);
        ASSERT_EQ(means.size(), 2u);
        ASSERT_EQ(deviations.size(), 2u);
        EXPECT_NEAR(means[0], expected.mean, 1e-9 * expected.mean);
        EXPECT_NEAR(deviations[0], expected.deviation, 1e-9 * expected.deviation);
        EXPECT_EQ(means[1], 65535.0);
        EXPECT_EQ(deviations[1], 0.0);
        // The measured range replaces the type's; a constant opaque alpha
        // keeps the whole range.
        EXPECT_EQ(file.rangeMin, (std::vector<double>{expected.minimum, 0.0}));
        EXPECT_EQ(file.rangeMax, (std::vector<double>{expected.maximum, 65535.0}));
    }

    // GDAL measures the same pixels alike.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("nv-qv4-stats-" + std::to_string(::getpid()));
    // The process id in the name keeps test runs that happen at the same time out of each other's
    // files.
    std::filesystem::create_directories(dir);
    const std::filesystem::path pgm = dir / "grey.pgm";
    {
        std::ofstream out(pgm, std::ios::binary);
        // With a maximum above 255 a binary PGM stores two bytes a sample, the high byte first,
        // which is why the samples are split by hand below.
        out << "P5\n96 80\n65535\n";
        for (std::uint32_t r = 0; r < 80; ++r) {
            for (std::uint32_t c = 0; c < 96; ++c) {
                const auto v = static_cast<std::uint16_t>(source->sample(0, c, r));
                out.put(static_cast<char>(v >> 8)).put(static_cast<char>(v & 0xFF));
            }
        }
    }
    // Stays empty when gdalinfo cannot be run. Parsing then throws and the test fails, so this
    // test needs GDAL's command line tools on the machine.
    std::string text;
    if (std::FILE* pipe = ::popen(("gdalinfo -stats -json '" + pgm.string() + "' 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            text.append(buffer, n);
        }
        ::pclose(pipe);
    }
    // Removed before the parsing, which may throw, so that the directory goes in that case too,
    // with anything gdalinfo may have left beside the image.
    std::filesystem::remove_all(dir);
    const nlohmann::json band = nlohmann::json::parse(text)["bands"][0];
    EXPECT_EQ(band["minimum"].get<double>(), expected.minimum);
    EXPECT_EQ(band["maximum"].get<double>(), expected.maximum);
    EXPECT_NEAR(band["mean"].get<double>(), expected.mean, 1e-3);
    EXPECT_NEAR(band["stdDev"].get<double>(), expected.deviation, 1e-3);
}

// Rounding takes the minimum down to 0 and the maximum up to one less than a power of two: 1099
// becomes 2047, while 3049 and 2499 both become 4095. Sharing takes the lowest minimum and the
// highest maximum of the bands concerned, here 50 and 3049. With flags 11 both happen, giving 0 to
// 4095 for each band.
TEST(QV4ImageWriter, DynamicRangeFlagsChooseRoundingAndSharedBands)
{
    struct Case {
        const char* name;
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        bool statistics;
        std::int32_t flags;
        std::optional<std::uint8_t> inner;
        std::vector<double> rangeMin; // colour bands; alpha is 0 .. 65535
        std::vector<double> rangeMax;
    };
    // Band ranges of sixteenBitColour over 90 x 70: 100..1099, 50..3049
    // and 2000..2499; a fourth band keeps its own.
    const Case cases[] = {
        {"per band", NVI_CS_RGB, 3, false, 1, std::nullopt, {100, 50, 2000}, {1099, 3049, 2499}},
        {"rounded up", NVI_CS_RGB, 3, true, 3, std::nullopt, {0, 0, 0}, {2047, 4095, 4095}},
        {"RGB shares", NVI_CS_RGB, 3, true, 9, std::nullopt, {50, 50, 50}, {3049, 3049, 3049}},
        {"all colour bands share", NVI_CS_RGB, 3, true, 5, std::nullopt, {50, 50, 50}, {3049, 3049, 3049}},
        {"shared after rounding", NVI_CS_RGB, 3, true, 11, std::nullopt, {0, 0, 0}, {4095, 4095, 4095}},
        {"even flags store nothing", NVI_CS_RGB, 3, true, 2, std::nullopt, {0, 0, 0}, {65535, 65535, 65535}},
        {"bit 3 is for RGB", NVI_CS_MULTISPECTRAL, 4, false, 9, std::nullopt, {100, 50, 2000}, {1099, 3049, 2499}},
        {"or colour transformed data", NVI_CS_MULTISPECTRAL, 4, false, 9, std::uint8_t{1}, {50, 50, 50},
         {3049, 3049, 3049}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* source = new TestImageReader(90, 70, NVIPixel(c.colorSpace, c.bands, NVI_UINT16), sixteenBitColour);
        TestPipeline pipeline(source);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(writeWith(*source, WriteOptions{c.statistics, c.flags, c.inner, 0}, bytes), NV_SUCCESS);
        Opened file;
        openWritten(bytes, file);
        ASSERT_FALSE(HasFatalFailure());
        expectExactPixels(*source, *file.pixels);
        std::vector<double> rangeMin = c.rangeMin;
        std::vector<double> rangeMax = c.rangeMax;
        // The table lists the first three bands. The fourth never shares its range, so its
        // expected values are measured from the generator.
        if (c.bands == 4) {
            const BandStatistics own = statisticsOf(*source, 3);
            rangeMin.push_back(own.minimum);
            rangeMax.push_back(own.maximum);
        }
        rangeMin.push_back(0.0);
        rangeMax.push_back(65535.0);
        EXPECT_EQ(file.rangeMin, rangeMin);
        EXPECT_EQ(file.rangeMax, rangeMax);
        // Some cases store a measured range without asking for statistics. The range must then
        // appear on its own, with no record of the means.
        EXPECT_EQ(file.hasRecord(902), c.statistics);
        // The statistics stay per band whatever the range shares.
        if (c.statistics) {
            // The cases that ask for statistics all have three bands, so one expected list fits
            // them: the three minima and 65535 for the opaque alpha.
            const auto minima = file.vector<std::uint16_t>(900, NVI_METADATA_UINT16);
            EXPECT_EQ(minima, (std::vector<std::uint16_t>{100, 50, 2000, 65535}));
        }
    }
}

TEST(QV4ImageWriter, NothingMeasuredKeepsTheSourceRange)
{
    // Every pixel is the no-data value, so the alpha made from it is
    // transparent throughout and the statistics see no pixel.
    auto* source = new TestImageReader(64, 48, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16),
                                       [](std::uint16_t, std::uint32_t, std::uint32_t) { return 7.0; });
    NVIPixel noData(source->getPixelProps());
    // The same value 7 that the generator returns for every pixel.
    noData.setBandValue<std::uint16_t>(0, 7);
    ASSERT_EQ(source->setNoDataPixel(&noData), NV_SUCCESS);
    TestPipeline pipeline(source);
    std::vector<unsigned char> bytes;
    ASSERT_EQ(writeWith(*source, WriteOptions{true, 1, std::nullopt, 0}, bytes), NV_SUCCESS);
    Opened file;
    openWritten(bytes, file);
    ASSERT_FALSE(HasFatalFailure());
    // Statistics were asked for, but with no pixel counted there is nothing to record, so the
    // records are left out altogether.
    EXPECT_FALSE(file.hasRecord(900));
    EXPECT_FALSE(file.hasRecord(902));
    ASSERT_EQ(file.rangeMin.size(), 2u);
    // A measurement that saw no pixel has no meaningful minimum or maximum; the range in the file
    // must still be in order and reach the type's full 65535.
    EXPECT_LE(file.rangeMin[0], file.rangeMax[0]);
    EXPECT_EQ(file.rangeMax[0], 65535.0);
}

TEST(QV4ImageWriter, InnerColorTransformChoosesTheStoredColours)
{
    struct Case {
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        std::uint8_t inner;
        NVStatus status;
        std::uint32_t sourceCode;
        std::uint32_t storedCode;
        std::uint32_t transform;
    };
    // Without a transform the stored code is the source code less 64: 74 gives 10, 75 gives 11 and
    // 69 gives 5, and the transform is 1. The refused cases carry zeros in the last three fields,
    // which are not looked at because the loop moves on before comparing them.
    const Case cases[] = {
        {NVI_CS_RGB, 3, 0, NV_SUCCESS, 74, 10, 1},           // stored as it is
        {NVI_CS_RGB, 3, 1, NV_SUCCESS, 74, 8, 10},           // luma and chroma
        {NVI_CS_CMYK, 4, 0, NV_SUCCESS, 75, 11, 1},
        {NVI_CS_CMYK, 4, 2, NV_SUCCESS, 75, 9, 13},
        {NVI_CS_MULTISPECTRAL, 4, 1, NV_SUCCESS, 74, 8, 10}, // first three bands as RGB
        {NVI_CS_MULTISPECTRAL, 4, 0, NV_SUCCESS, 69, 69 & 0x3F, 1},
        {NVI_CS_GRAYSCALE, 1, 1, 50732, 0, 0, 0},            // nothing to transform
        {NVI_CS_MULTISPECTRAL, 2, 1, 50732, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.colorSpace << std::dec << " bands " << c.bands << " inner "
                                        << int(c.inner));
        auto* source = new TestImageReader(70, 45, NVIPixel(c.colorSpace, c.bands, NVI_UINT8));
        TestPipeline pipeline(source);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(writeWith(*source, WriteOptions{false, 0, c.inner, 0}, bytes), c.status);
        if (c.status != NV_SUCCESS) {
            EXPECT_TRUE(bytes.empty());
            continue;
        }
        ReadBack back;
        readBack(bytes, back);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(back.info.sourceColorCode, c.sourceCode);
        EXPECT_EQ(back.info.storedColorCode, c.storedCode);
        EXPECT_EQ(back.info.colorTransform, c.transform);
        // Lossless whatever the transform. Multispectral data transformed as
        // RGB is described as RGB from then on.
        Opened file;
        openWritten(bytes, file);
        ASSERT_FALSE(HasFatalFailure());
        expectExactPixels(*source, *file.pixels);
        EXPECT_EQ(file.colorSpace, qv3ColorSpaceFromColorCode(c.sourceCode));
    }
    // Parameters that belong to no writer know no source, so a real transform is refused with 8,
    // while 0 is accepted. The refused call leaves the earlier 0 in place.
    QV4WriterParams params;
    EXPECT_EQ(params.setInnerColorTransform(0), NV_SUCCESS);
    EXPECT_EQ(params.setInnerColorTransform(1), 8);
    EXPECT_EQ(*params.getInnerColorTransform(), 0);
}

TEST(QV4ImageWriter, TargetSizeToAFileLeavesOnlyTheFile)
{
    // A target size takes two passes, whose spool lies beside the output
    // and is gone (unlinked) from the start. So does the file the plane
    // data's items wait in: they never stay in memory, and the file is the
    // same as with a caller's scratch stream in memory.
    char pattern[] = "/tmp/qv4-spool-test-XXXXXX";
    // mkdtemp writes the final name into the array itself, which is why the pattern is an array
    // and not a pointer to a literal. A fresh directory is needed because the test counts what is
    // left in it.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir(pattern);
    const std::string path = (dir / "out.qv4").string();
    auto* source = new TestImageReader(180, 140, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    TestPipeline pipeline(source);
    std::vector<unsigned char> inMemory;
    // The scratch stream has to be open before the writer gets it, and it is declared out here so
    // that it outlives the writer inside writeWhole and its size can be compared afterwards.
    NVIODynamicMemStream items;
    ASSERT_EQ(items.open(), NV_SUCCESS);
    ASSERT_EQ(writeWhole(*source, inMemory,
                         [&](QV4ImageWriter& writer, QV4WriterParams& params) {
                             // An EXPECT, since a fatal assertion returns nothing and would not
                             // compile in a lambda that returns a status.
                             EXPECT_EQ(writer.setTempStream(&items), NV_SUCCESS);
                             writer.setThreadCount(2);
                             return params.setTargetSize(3000, true);
                         }),
              NV_SUCCESS);
    EXPECT_GT(items.getSize(), 0u);
    {
        // The inner scope ends the writer's life before the directory is listed and the file read,
        // so the test sees what remains once the writer is gone.
        QV4ImageWriter writer;
        ASSERT_EQ(writer.initialize(source, nullptr), NV_SUCCESS);
        ASSERT_EQ(writer.setEncodingApplication("test", "1.0", nullptr), NV_SUCCESS);
        ASSERT_EQ(writer.getWriterParams().setTargetSize(3000, true), NV_SUCCESS);
        ASSERT_EQ(writer.setOutputFileSpec(path.c_str()), NV_SUCCESS);
        ASSERT_EQ(writer.write(NVIScene(0.0, 0.0, 180, 140, 1.0)), NV_SUCCESS);
        // The writer's own scratch file must have taken in as many bytes as the caller's stream
        // did, which shows that the items went to a file here and were not kept in memory.
        EXPECT_EQ(writer.getScratchFileBytes(), static_cast<std::int64_t>(items.getSize()));
    }
    std::vector<std::string> names;
    // Any spool or scratch file still linked beside the output would turn up as a second name.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"out.qv4"});
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(onDisk == inMemory);
    std::filesystem::remove_all(dir);
}

namespace {

struct Area {
    // An area is given either by this scene or by the mask below; with neither, the writer is set
    // up without any area.
    std::optional<NVIScene> scene;
    NVIMaskSource* mask = nullptr; // released by the caller
    float weight = 1.0f;
    NVIMaskSource* maskSource = nullptr; // of the mask mode, the same
};

// The writer at one target size for the image and the area alike, with
// small subblocks that follow the area closely.
NVStatus writeWithArea(NVIImageStage& source, const Area& area, std::int64_t target, std::vector<unsigned char>& bytes,
                       std::optional<std::int64_t> areaTarget = std::nullopt)
{
    // The scene is passed as a pointer into the caller's Area, which outlives the write. The mask
    // source is set in every call, null included, while scene and mask are set only when there is
    // one. The area's own size falls back to the image's target, so a caller who wants them to
    // differ must pass areaTarget.
    return writeWhole(source, bytes, [&](QV4ImageWriter&, QV4WriterParams& params) {
        NVStatus status = NV_SUCCESS;
        if ((status = params.setBlockSize(16)) != NV_SUCCESS ||
            (status = params.setTargetSize(target, true)) != NV_SUCCESS ||
            (area.scene && (status = params.setAOIScene(&*area.scene)) != NV_SUCCESS) ||
            (area.mask != nullptr && (status = params.setAOIMask(area.mask)) != NV_SUCCESS) ||
            (status = params.setAOIWeight(area.weight)) != NV_SUCCESS ||
            (status = params.setMask(1, area.maskSource)) != NV_SUCCESS) {
            return status;
        }
        return params.setAOITargetSize(areaTarget.value_or(target), true);
    });
}

// PSNR of band 0 inside the rectangle (inside) or around it.
double areaPSNR(const NVISceneBuffer& reference, const NVISceneBuffer& pixels, const NVIGeomRect& r, bool inside)
{
    double sum = 0.0;
    double count = 0.0;
    for (std::uint32_t y = 0; y < reference.getNumRows(); ++y) {
        for (std::uint32_t x = 0; x < reference.getNumCols(); ++x) {
            // The rectangle is inclusive at both ends: 64 to 127 covers 64 columns. The
            // coordinates are cast to signed before they are compared with its corners.
            const bool in = std::int32_t(x) >= r.x0 && std::int32_t(x) <= r.x1 && std::int32_t(y) >= r.y0 &&
                            std::int32_t(y) <= r.y1;
            if (in == inside) {
                const double d = sampleAt(pixels, x, y, 0) - sampleAt(reference, x, y, 0);
                sum += d * d;
                count += 1.0;
            }
        }
    }
    // Identical pixels have no finite PSNR, so 999 stands for them; it also results when no pixel
    // was counted. If every counted pixel is off by one, sum equals count and the result is about
    // 48.1 dB.
    return sum == 0.0 ? 999.0 : 10.0 * std::log10(255.0 * 255.0 * count / sum);
}

} // namespace

TEST(QV4ImageWriter, AreaOfInterestIsSharperThanItsSurround)
{
    auto* source = new TestImageReader(200, 176, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), hashedTexture);
    TestPipeline pipeline(source);
    // Lets the source be read below full resolution. RefusedAreasLeaveNothingBehind leaves this
    // out, and there an area at magnification 0.5 is refused with 50726.
    source->setMagnificationRange(1.0 / 64.0, 1.0);
    constexpr std::int64_t kTarget = 4000;
    // Each area is judged at the magnification it was given for, against
    // the lossless file and the file without an area read there.
    std::vector<unsigned char> losslessBytes;
    std::vector<unsigned char> plainBytes;
    // The lossless file is the reference that errors are measured against, and the plain one, of
    // the same target size, shows what the region looks like without any preference.
    ASSERT_EQ(writeWithArea(*source, Area{}, 0, losslessBytes), NV_SUCCESS);
    ASSERT_EQ(writeWithArea(*source, Area{}, kTarget, plainBytes), NV_SUCCESS);

    auto* mask = new RectMaskSource(NVIGeomRect{64, 48, 127, 111});
    // Releases the mask when the test ends, early exits included. The cases below hold the bare
    // pointer, so it has to last until the loop is done.
    const std::unique_ptr<NVIMaskSource, void (*)(NVIMaskSource*)> held(mask, [](NVIMaskSource* m) { m->release(); });
    struct Case {
        const char* name;
        Area area;
        NVIScene recorded;
    };
    // All three cases mean the same pixels of the full image, columns 64 to 127 and rows 48 to
    // 111. The half-resolution scene says so in halved coordinates, where 32 to 63 and 24 to 55
    // cover them.
    const Case cases[] = {
        {"scene", Area{NVIScene(64.0, 48.0, 64.0, 64.0, 1.0), nullptr, 1.0f}, NVIScene(64.0, 48.0, 64.0, 64.0, 1.0)},
        {"half-resolution scene", Area{NVIScene(32.0, 24.0, 32.0, 32.0, 0.5), nullptr, 2.0f},
         NVIScene(32.0, 24.0, 32.0, 32.0, 0.5)},
        {"mask", Area{std::nullopt, mask, 1.0f}, NVIScene(64.0, 48.0, 64.0, 64.0, 1.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double m = c.recorded.getMagnification();
        // The rectangle is in the coordinates of the case's own magnification, so the three files
        // are opened at that magnification before it is laid over their pixels.
        const NVIGeomRect rect = c.recorded.getGeomRect();
        Opened lossless;
        Opened plain;
        openWritten(losslessBytes, lossless, m);
        openWritten(plainBytes, plain, m);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(plain.metadata->hasRecordByName("IMAGE::AOI::0::REGION::X"));
        std::vector<unsigned char> bytes;
        ASSERT_EQ(writeWithArea(*source, c.area, kTarget, bytes), NV_SUCCESS);
        Opened file;
        openWritten(bytes, file, m);
        ASSERT_FALSE(HasFatalFailure());
        const double in = areaPSNR(*lossless.pixels, *file.pixels, rect, true);
        const double out = areaPSNR(*lossless.pixels, *file.pixels, rect, false);
        // A lead of 3 dB means about half the mean squared error. The area has to beat its
        // surround in the same file and also the same place in the file written without an area.
        EXPECT_GT(in, out + 3.0);
        EXPECT_GT(in, areaPSNR(*lossless.pixels, *plain.pixels, rect, true) + 3.0);
        // The file records the area where it lies, with its weight.
        NVIMetadataReadHelper helper(*file.metadata);
        NVIScene recorded;
        // Starts at -1 so that the 0 expected below can only come from the file.
        std::int32_t method = -1;
        double weight = 0.0;
        ASSERT_EQ(helper.getAOIBounds(0, recorded, method, weight), NV_SUCCESS);
        EXPECT_EQ(recorded.getGeomRect().x0, rect.x0);
        EXPECT_EQ(recorded.getGeomRect().y1, rect.y1);
        EXPECT_EQ(recorded.getMagnification(), m);
        EXPECT_EQ(method, 0);
        EXPECT_EQ(weight, c.area.weight);
    }
}

TEST(QV4ImageWriter, AnAreaTargetMakesTheFileCompressed)
{
    auto* source = new TestImageReader(96, 80, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), hashedTexture);
    TestPipeline pipeline(source);
    const Area area{NVIScene(16.0, 16.0, 32.0, 32.0, 1.0)};
    for (const std::int64_t areaTarget : {std::int64_t{0}, std::int64_t{1500}}) {
        SCOPED_TRACE(areaTarget);
        std::vector<unsigned char> bytes;
        // The image itself has no target in either turn, so any compression comes from the area.
        // The size is passed explicitly even when it is 0.
        ASSERT_EQ(writeWithArea(*source, area, 0, bytes, areaTarget), NV_SUCCESS);
        Opened file;
        openWritten(bytes, file);
        ASSERT_FALSE(HasFatalFailure());
        NVIMetadataReadHelper helper(*file.metadata);
        NVIModificationFlags flags = 0;
        ASSERT_EQ(helper.getModifications(flags), NV_SUCCESS);
        EXPECT_EQ((flags & NVI_MOD_COMPRESSED) != 0, areaTarget > 0);
        EXPECT_EQ(flags & NVI_MOD_COMPRESSED_PER_BAND, 0u);
    }
}

TEST(QV4ImageWriter, RecordsWithoutDistortionsStillMeetATarget)
{
    auto* source = new TestImageReader(96, 80, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), hashedTexture);
    TestPipeline pipeline(source);
    std::vector<unsigned char> withMSE;
    // The reference with distortions, written at the size that the second turn uses.
    ASSERT_EQ(writeQV4(*source, withMSE, 2000), NV_SUCCESS);
    for (const std::int64_t target : {std::int64_t{0}, std::int64_t{2000}}) {
        SCOPED_TRACE(target);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(writeWhole(*source, bytes,
                             [&](QV4ImageWriter&, QV4WriterParams& params) {
                                 const NVStatus status = params.setMSE(false);
                                 return status != NV_SUCCESS ? status : params.setTargetSize(target, true);
                             }),
                  NV_SUCCESS);
        ReadBack back;
        readBack(bytes, back);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(back.info.distortionStored);
        Opened file;
        openWritten(bytes, file);
        ASSERT_FALSE(HasFatalFailure());
        if (target == 0) {
            expectExactPixels(*source, *file.pixels);
        } else {
            // The same choice of records as with distortions, two bytes a
            // record lighter.
            EXPECT_LT(bytes.size(), withMSE.size());
            Opened reference;
            openWritten(withMSE, reference);
            ASSERT_FALSE(HasFatalFailure());
            // The rectangle covers the whole 96 x 80 image, so a result of 999 says that the two
            // files decode to identical pixels.
            const NVIGeomRect all{0, 0, 95, 79};
            EXPECT_EQ(areaPSNR(*reference.pixels, *file.pixels, all, true), 999.0);
        }
    }
}

TEST(QV4ImageWriter, RefusedAreasLeaveNothingBehind)
{
    auto* source = new TestImageReader(96, 80, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), hashedTexture);
    TestPipeline pipeline(source);
    // Shared by several cases and released by hand after the loop. The loop uses only EXPECT, so
    // no failure can return before the release.
    auto* failing = new FailingMaskSource;
    struct Case {
        const char* name;
        Area area;
        NVStatus status;
    };
    // The first area ends at column 112 of an image 96 wide. An area that cannot be used gives
    // 50726 and an unreadable area mask 50728, while an unreadable source of the mask mode gives
    // the read error itself, with or without an area next to it.
    const Case cases[] = {
        {"outside the image", Area{NVIScene(80.0, 10.0, 32.0, 32.0, 1.0)}, 50726},
        {"empty", Area{NVIScene(10.0, 10.0, 0.0, 16.0, 1.0)}, 50726},
        // The source is read at full resolution only.
        {"below the smallest magnification", Area{NVIScene(0.0, 0.0, 16.0, 16.0, 0.5)}, 50726},
        {"mask that cannot be read", Area{std::nullopt, failing}, 50728},
        // The mask of the mask mode answers for itself.
        {"mask source that cannot be read", Area{std::nullopt, nullptr, 1.0f, failing}, PYRION_READ_ERROR},
        {"the same beside an area", Area{NVIScene(8.0, 8.0, 16.0, 16.0, 1.0), nullptr, 1.0f, failing},
         PYRION_READ_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes;
        EXPECT_EQ(writeWithArea(*source, c.area, 2000, bytes), c.status);
        EXPECT_TRUE(bytes.empty());
    }
    failing->release();
    QV4WriterParams params;
    EXPECT_EQ(params.setAOIWeight(-0.5f), 50727);
    // NaN is tried separately because it compares as neither below nor above zero, so a plain test
    // for negative values would let it through. After both refusals the weight is still the
    // default of 1.
    EXPECT_EQ(params.setAOIWeight(NAN), 50727);
    EXPECT_EQ(params.getAOIWeight(), 1.0f);
}

TEST(QV4WriterParams, DerivedValuesAndStoredOnlyValues)
{
    auto* source = new TestImageReader(200, 176, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8));
    TestPipeline pipeline(source);
    QV4ImageWriter writer;
    ASSERT_EQ(writer.initialize(source, nullptr), NV_SUCCESS);
    QV4WriterParams& params = writer.getWriterParams();
    EXPECT_TRUE(params.getAlphaRule()); // an alpha band was added
    // The grey band and the added alpha: the parameters count the bands as they will be stored,
    // not those of the source.
    EXPECT_EQ(params.getBands(), 2);
    EXPECT_EQ(params.getMaxBlockSize(), 128);
    EXPECT_EQ(params.getDefaultBlockSize(), 64);
    EXPECT_EQ(params.getDefaultLevels(), 3u); // 176, 88, 44 are at least 32
    EXPECT_EQ(params.getMaxLevels(), 6u);     // 2^8 >= 176
    // Both ends of the allowed range: 5 is the smallest block size, and 129 is one more than the
    // 128 that getMaxBlockSize reports.
    EXPECT_EQ(params.setBlockSize(4), 50706);
    EXPECT_EQ(params.setBlockSize(129), 50706);
    EXPECT_EQ(params.setBlockSize(5), NV_SUCCESS);

    EXPECT_EQ(params.getReservedByte(), 4);
    EXPECT_EQ(params.getReservedLow(), 0.0);
    EXPECT_EQ(params.getReservedHigh(), 16384.0);
    // Negative values are refused, even one as close to zero as -0.001, and the value set before
    // stays, as reading 16384 again shows.
    EXPECT_EQ(params.setReservedLow(-1.0), 3);
    EXPECT_EQ(params.setReservedHigh(-0.001), 3);
    EXPECT_EQ(params.getReservedHigh(), 16384.0);
    EXPECT_EQ(params.setReservedLow(2.5), NV_SUCCESS);
    EXPECT_EQ(params.getReservedLow(), 2.5);
}

TEST(QV3CompressionOptions, BandWeightsSteerTheBudgetBetweenPlanes)
{
    // Two planes of the same content: the plane weighted up gets the bytes.
    auto* source = new TestImageReader(160, 128, NVIPixel(NVI_CS_MULTISPECTRAL, 2, NVI_UINT8), hashedTexture);
    TestPipeline pipeline(source);
    RecordingProgress progress;
    QV3EncoderTool tool;
    ASSERT_EQ(tool.setup(*source, nullptr, &progress, nullptr, 2), NV_SUCCESS);
    EXPECT_EQ(tool.getProgressDelegate(), &progress);
    const QV3ImageInfo& info = tool.getSettings()->info;
    // One weight for each pair of wavelet band and plane. The band count is widened first so that
    // the product is formed in size_t.
    std::vector<float> weights(std::size_t{info.bandCount} * info.planeCount);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // The two planes alternate within the table, so the even entries belong to plane 0, which
        // gets full weight, and the odd ones to plane 1, which gets a hundredth.
        weights[i] = i % 2 == 0 ? 1.0f : 0.01f;
    }
    // One entry short is refused: the count must match the band table exactly, or the weights
    // would be applied to the wrong bands.
    EXPECT_FALSE(tool.setBandWeights(weights.data(), static_cast<std::uint32_t>(weights.size() - 1)));
    ASSERT_TRUE(tool.setBandWeights(weights.data(), static_cast<std::uint32_t>(weights.size())));
    EXPECT_FALSE(tool.setLevels(1)); // the weights belong to this band table
    ASSERT_TRUE(tool.setTargetSize(8000, true));
    auto out = streamOf();
    ASSERT_EQ(tool.encodeToStream(*out, true), NV_SUCCESS);
    EXPECT_FALSE(progress.fractions.empty());
    const Bytes written = bytesOf(*out);
    ReadBack back;
    readBack(std::vector<unsigned char>(written.begin(), written.end()), back);
    ASSERT_FALSE(HasFatalFailure());
    double error[2] = {};
    for (std::uint32_t y = 0; y < 128; ++y) {
        for (std::uint32_t x = 0; x < 160; ++x) {
            for (int p = 0; p < 2; ++p) {
                // Both planes are compared with the generator's band 0, which relies on the
                // texture being the same in every band.
                const double d = back.planes[p][y * 160 + x] - hashedTexture(0, x, y);
                error[p] += d * d;
            }
        }
    }
    // Unweighted, the two come out alike.
    EXPECT_LT(error[0] * 4.0, error[1]);
}
TEST(QV4ImageWriter, UnplacedSourceComesBackPlacedWhereItWas)
{
    // Every QV4 file carries its georeferencing record, so an image without
    // a placement is read back with its implicit placement made explicit.
    auto* source = new TestImageReader(96, 80, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), hashedTexture);
    TestPipeline pipeline(source);
    // The test means something only if the source really has no explicit placement, so that is
    // checked first.
    ASSERT_TRUE(source->isGeoCoordImplicit());
    std::vector<unsigned char> bytes;
    ASSERT_EQ(writeQV4(*source, bytes), NV_SUCCESS);
    const TemporaryFile file(bytes);
    ASSERT_FALSE(file.path().empty());
    PyrionImageReader* reader = PyrionImageReader::create();
    ASSERT_NE(reader, nullptr);
    // Only EXPECT from here on, so that the release at the end is reached even when a comparison
    // fails.
    EXPECT_EQ(reader->initialize(NVFileSpec(file.path().c_str(), NVFileSpec::kNative), false, 1, 3), NV_SUCCESS);
    EXPECT_FALSE(reader->isGeoCoordImplicit());
    const NVIGeoCoord& placed = reader->getGeoCoord();
    const NVIGeoCoord& implicit = source->getGeoCoord();
    EXPECT_EQ(placed.getX(), implicit.getX());
    EXPECT_EQ(placed.getY(), implicit.getY());
    EXPECT_EQ(placed.getXRes(), implicit.getXRes());
    EXPECT_EQ(placed.getYRes(), implicit.getYRes());
    reader->release();
}
// Outside QV4 mode the tool writes the lowest QV3 version that holds the
// image: multispectral r, signed or float samples s, alpha u, the highest
// that applies.
TEST(QV3EncoderTool, FileVersionOutsideQV4Mode)
{
    struct Case {
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType type;
        char letter;
    };
    // Several conditions can apply at once and the highest letter wins: signed multispectral data
    // gives s and not r, and with an alpha band as well it gives u.
    const Case cases[] = {
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 'q'},
        {NVI_CS_RGB, 3, NVI_UINT16, 'q'},
        {NVI_CS_MULTISPECTRAL, 3, NVI_UINT8, 'r'},
        {NVI_CS_GRAYSCALE, 4, NVI_UINT8, 'r'}, // extra bands: stored as multispectral
        {NVI_CS_GRAYSCALE, 1, NVI_SINT16, 's'},
        {NVI_CS_MULTISPECTRAL, 2, NVI_SINT8, 's'},
        {NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 2, NVI_UINT8, 'u'},
        {NVI_CS_MULTISPECTRAL | NVI_CS_ALPHA, 3, NVI_SINT16, 'u'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.colorSpace << std::dec << " bands " << c.bands << " type "
                                        << c.type);
        auto* source = new TestImageReader(40, 36, NVIPixel(c.colorSpace, c.bands, c.type),
                                           isSignedDataType(c.type) ? signedSample : defaultSample);
        TestPipeline pipeline(source);
        QV3EncoderTool tool;
        ASSERT_EQ(tool.setup(*source, nullptr, nullptr, nullptr, 1), NV_SUCCESS);
        auto out = streamOf();
        ASSERT_EQ(tool.encodeToStream(*out, true), NV_SUCCESS);
        const Bytes file = bytesOf(*out);
        ASSERT_GE(file.size(), 8u);
        // The sixth byte is 0 here, where a QV4 file has 4, and the eighth is the version letter.
        const Bytes expected = {'p', 'y', 'r', 'n', 3, 0, 26, static_cast<std::uint8_t>(c.letter)};
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), expected);
    }
}

namespace {

// A source with a no-data or background pixel (the values of one of its
// own pixels) and named metadata blobs.
class DecoratedSource : public TestImageReader {
public:
    using TestImageReader::TestImageReader;
    // Keyed by the type name that getMetadataBlob is asked for. Tests fill it after construction,
    // before the source is written.
    std::map<std::string, Bytes> blobs;
    // Serves the blobs that were set, each time through a new stream that starts at the beginning,
    // and leaves every other name to the base class.
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override
    {
        const auto found = blobs.find(type);
        if (found == blobs.end()) {
            return TestImageReader::getMetadataBlob(type, stream);
        }
        stream = streamOf(found->second);
        return NV_SUCCESS;
    }
    // Builds a pixel from the samples at one place, so that a no-data or background pixel is
    // certain to occur in the image. The values are cast to 8 bits, so it fits 8-bit sources only.
    NVIPixel pixelAt(std::uint32_t col, std::uint32_t row) const
    {
        NVIPixel pixel(getPixelProps());
        for (std::uint16_t b = 0; b < getNumBands(); ++b) {
            pixel.setBandValue<std::uint8_t>(b, static_cast<std::uint8_t>(sample(b, col, row)));
        }
        return pixel;
    }
};

// Samples where every band repeats every 8 columns and 5 rows, so that a
// chosen pixel's values come back at many places.
double tiledSample(std::uint16_t band, std::uint32_t col, std::uint32_t row)
{
    // With up to three bands the sum reaches at most 223, so the modulo never takes effect and a
    // tile holds no accidental repeats of the chosen pixel. Pixel (3, 2) has 21 + 26 = 47 in band
    // 0, a value no other place in its 8 x 5 tile has.
    return (band * 61 + (col % 8) * 7 + (row % 5) * 13) % 251;
}

// On a failed read the flags come back as 0 and the failure is already recorded, so a caller may
// go on comparing.
NVIModificationFlags modificationsOf(const Opened& opened)
{
    NVIModificationFlags flags = 0;
    EXPECT_EQ(NVIMetadataReadHelper(*opened.metadata).getModifications(flags), NV_SUCCESS);
    return flags;
}

} // namespace

// An RGB source without alpha gets its alpha from its no-data pixel (mode 3)
// or, without one, its background pixel (mode 4); the file holds exactly
// what the alpha filter makes of the source.
TEST(QV4ImageWriter, AlphaFromTheNoDataOrBackgroundPixel)
{
    for (const int mode : {3, 4}) {
        SCOPED_TRACE(mode);
        auto* source = new DecoratedSource(70, 45, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), tiledSample);
        TestPipeline pipeline(source);
        const NVIPixel marked = source->pixelAt(3, 2);
        ASSERT_EQ(mode == 3 ? source->setNoDataPixel(&marked) : source->setBackgroundPixel(&marked), NV_SUCCESS);

        NVIImageStage* alpha = source;
        // A second pipeline is about to be built on this source, so it takes another reference
        // first. The call after it then replaces alpha with the filter placed on top.
        source->retain();
        ASSERT_EQ(pushAddAlphaFilter(alpha, NVIPixel(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8), mode), NV_SUCCESS);
        TestPipeline expectedChain(alpha);
        std::unique_ptr<NVISceneBuffer> expected;
        ASSERT_EQ(readScene(*alpha, expectedChain.wholeScene(), expected), NV_SUCCESS);

        std::vector<unsigned char> bytes;
        ASSERT_EQ(writeWith(*source, WriteOptions{}, bytes), NV_SUCCESS);
        Opened opened;
        openWritten(bytes, opened);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(opened.pixels->getNumBands(), 4);
        int transparent = 0;
        for (std::uint32_t r = 0; r < 45; ++r) {
            for (std::uint32_t c = 0; c < 70; ++c) {
                for (std::uint16_t b = 0; b < 4; ++b) {
                    ASSERT_EQ(sampleAt(*opened.pixels, c, r, b), sampleAt(*expected, c, r, b))
                        << "band " << b << " at " << c << "," << r;
                }
                transparent += sampleAt(*opened.pixels, c, r, 3) == 0.0 ? 1 : 0;
            }
        }
        // The marked columns are 3, 11 and so on to 67 and the rows 2, 7 and so on to 42, nine of
        // each, which makes 81 transparent pixels.
        EXPECT_EQ(transparent, 9 * 9); // (3, 2) repeats every 8 columns and 5 rows
    }
}

// The modifications the writer records: COMPRESSED for any positive size,
// COMPRESSED-PER-BAND for band groups that split more than the alpha off,
// QUANTIZED for float ranges.
TEST(QV4ImageWriter, RecordsCompressionAndQuantisationModifications)
{
    struct Case {
        const char* name;
        std::function<NVStatus(QV4WriterParams&)> set;
        bool compressed;
        bool perBand;
    };
    // Each map gives a group number for red, green, blue and the added alpha, in that order. Here
    // blue and alpha share the last group, so the colours themselves are split.
    const std::uint16_t three[4] = {0, 1, 2, 2};
    const std::int64_t threeSizes[3] = {900, 900, 0};
    const std::uint16_t colourSplit[4] = {0, 1, 1, 1};
    // All colours stay together and only the alpha is separate. That is compression but not
    // compression per band, which makes this case the counterpart of the colour split above.
    const std::uint16_t alphaSplit[4] = {0, 0, 0, 1};
    const std::int64_t twoSizes[2] = {1500, 0};
    const Case cases[] = {
        {"lossless", [](QV4WriterParams& p) { return p.setTargetSize(0, true); }, false, false},
        {"size with the alpha rule", [](QV4WriterParams& p) { return p.setTargetSize(2000, true); }, true, false},
        {"size alone", [](QV4WriterParams& p) { return p.setTargetSize(2000, false); }, true, false},
        {"three groups", [&](QV4WriterParams& p) { return p.setBandGroups(3, three, threeSizes); }, true, true},
        {"two groups, three bands in the last", [&](QV4WriterParams& p) { return p.setBandGroups(2, colourSplit, twoSizes); },
         true, true},
        {"two groups, alpha alone in the last", [&](QV4WriterParams& p) { return p.setBandGroups(2, alphaSplit, twoSizes); },
         true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* source = new TestImageReader(96, 64, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
        TestPipeline pipeline(source);
        std::vector<unsigned char> bytes;
        // The cases with band groups capture the maps and sizes by reference, so these arrays have
        // to stay in scope until the last write.
        ASSERT_EQ(writeWhole(*source, bytes, [&](QV4ImageWriter&, QV4WriterParams& params) { return c.set(params); }),
                  NV_SUCCESS);
        Opened opened;
        openWritten(bytes, opened);
        ASSERT_FALSE(HasFatalFailure());
        const NVIModificationFlags flags = modificationsOf(opened);
        EXPECT_EQ((flags & NVI_MOD_COMPRESSED) != 0, c.compressed);
        EXPECT_EQ((flags & NVI_MOD_COMPRESSED_PER_BAND) != 0, c.perBand);
        EXPECT_EQ(flags & NVI_MOD_QUANTIZED, 0u);
    }

    std::vector<unsigned char> bytes;
    ASSERT_EQ(writeQuantisedRamp(bytes), NV_SUCCESS);
    Opened opened;
    openWritten(bytes, opened);
    ASSERT_FALSE(HasFatalFailure());
    // No size was set for the ramp, so quantising alone must not mark the file as compressed.
    const NVIModificationFlags flags = modificationsOf(opened);
    EXPECT_NE(flags & NVI_MOD_QUANTIZED, 0u);
    EXPECT_EQ(flags & NVI_MOD_COMPRESSED, 0u);
}

// A 500 x 400 scene at magnification 0.5 over a 1000 x 800 source is the
// multi-resolution filter's rendering of the source, written as a 500 x 400
// image.
TEST(QV4ImageWriter, HalfMagnificationGoesThroughTheMultiResolutionFilter)
{
    auto* source = new TestImageReader(1000, 800, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    TestPipeline pipeline(source);
    const NVIScene scene(0.0, 0.0, 500, 400, 0.5);

    // The reference image is made by running the filter directly, before the writer is involved,
    // so the comparison does not depend on how the writer sets up its own chain.
    NVIMultiResFilter* filter = NVIMultiResFilter::create();
    ASSERT_NE(filter, nullptr);
    ASSERT_EQ(filter->initialize(source, 0.5, 1.0, 1.0), NV_SUCCESS);
    TestPipeline reference(filter);
    ASSERT_EQ(filter->getWidth(), 500u);
    ASSERT_EQ(filter->getHeight(), 400u);
    std::unique_ptr<NVISceneBuffer> expected;
    ASSERT_EQ(readScene(*filter, reference.wholeScene(), expected), NV_SUCCESS);

    QV4ImageWriter writer;
    // The scene goes to initialize as well as to the write. It is there that the writer learns the
    // reduced size; the other form of initialize takes no scene.
    ASSERT_EQ(writer.initialize(source, scene, nullptr), NV_SUCCESS);
    ASSERT_EQ(writer.setEncodingApplication("test", "1.0", nullptr), NV_SUCCESS);
    std::vector<unsigned char> bytes;
    ASSERT_EQ(writeToMemory(writer, scene, bytes), NV_SUCCESS);
    Opened opened;
    openWritten(bytes, opened);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(opened.pixels->getNumCols(), 500);
    ASSERT_EQ(opened.pixels->getNumRows(), 400);
    for (std::uint32_t r = 0; r < 400; ++r) {
        for (std::uint32_t c = 0; c < 500; ++c) {
            // Only the three colour bands are compared, because the filter's rendering has no
            // counterpart for the alpha that the writer adds.
            for (std::uint16_t b = 0; b < 3; ++b) {
                ASSERT_EQ(sampleAt(*opened.pixels, c, r, b), sampleAt(*expected, c, r, b))
                    << "band " << b << " at " << c << "," << r;
            }
        }
    }
}

// The metadata packets follow the plane data in a fixed order: classic,
// xmp, exif, iccprofile, photoshop, georeferencing; each blob as the source
// gave it.
TEST(QV4ImageWriter, MetadataPacketsInTheirFileOrder)
{
    auto* source = new DecoratedSource(64, 48, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    TestPipeline pipeline(source);
    // Offered in another order than the file's.
    source->blobs["photoshop"] = {'8', 'B', 'I', 'M'};
    source->blobs["iccprofile"] = {0, 0, 0, 9, 'i', 'c', 'c'};
    source->blobs["exif"] = {'E', 'x', 'i', 'f', 0};
    source->blobs["xmp"] = {'<', 'x', '/', '>'};
    std::vector<unsigned char> bytes;
    ASSERT_EQ(writeWith(*source, WriteOptions{}, bytes), NV_SUCCESS);

    auto file = streamOf(Bytes(bytes.begin(), bytes.end()));
    // Steps over the eight bytes of the file header to the first packet.
    file->seek(8, NVIOStreamInf::Start);
    std::vector<std::uint32_t> kinds;
    // The bytes behind each packet's length field, by kind, so that the blobs can be compared
    // whatever order the packets came in. The order itself is judged by kinds.
    std::map<std::uint32_t, Bytes> bodies;
    while (file->tell() < static_cast<std::int64_t>(bytes.size())) {
        QV3PacketType type(0, 0, 0, 0, 0, 0);
        std::uint64_t length = 0;
        ASSERT_EQ(type.read(*file, length), NV_SUCCESS);
        const std::int64_t bodyStart = file->tell();
        if (type.type == QV3PacketDB::kMetadata) {
            kinds.push_back(type.kind);
            // A 4-byte data length, then the data.
            ASSERT_GE(length, 4u);
            bodies[type.kind] = Bytes(bytes.begin() + bodyStart + 4, bytes.begin() + bodyStart + length);
        }
        ASSERT_EQ(file->seek(bodyStart + static_cast<std::int64_t>(length), NVIOStreamInf::Start), NV_SUCCESS);
    }
    // Read against the order above: 1 is classic, 4 xmp, 5 exif, 6 the ICC profile, 7 photoshop
    // and 3 the georeferencing. The numbers do not rise throughout, since georeferencing comes
    // last with 3.
    EXPECT_EQ(kinds, (std::vector<std::uint32_t>{1, 4, 5, 6, 7, 3}));
    EXPECT_EQ(bodies[4], source->blobs["xmp"]);
    EXPECT_EQ(bodies[5], source->blobs["exif"]);
    EXPECT_EQ(bodies[6], source->blobs["iccprofile"]);
    EXPECT_EQ(bodies[7], source->blobs["photoshop"]);
}

// Large enough for six levels: what the colour transform and the coder do to
// the coarse bands must still come back exactly, over the whole image and in
// a region. Steps every 40 rows, unequal per band, as an enlarged gradient
// has them.
TEST(QV4ImageWriter, LosslessRoundTripOfSixLevels)
{
    struct Case {
        NVIColorSpace colorSpace;
        std::uint16_t bands;
        NVIDataType type;
    };
    const Case cases[] = {
        {NVI_CS_RGB, 3, NVI_UINT8},
        {NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT16},
        {NVI_CS_CMYK, 4, NVI_UINT8},
    };
    constexpr std::uint32_t kSize = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.colorSpace << std::dec << " type " << c.type);
        const double top = c.type == NVI_UINT16 ? 65535.0 : 255.0;
        auto* source = new TestImageReader(kSize, kSize, NVIPixel(c.colorSpace, c.bands, c.type),
                                           [top](std::uint16_t b, std::uint32_t col, std::uint32_t row) {
                                               static const double from[] = {0.0, 0.0, 0.5, 0.2};
                                               static const double to[] = {1.0, 0.65, 0.0, 0.8};
                                               // The inner divisions are integer divisions on
                                               // purpose; they make the steps. With rows up to 1999
                                               // and columns up to 1999, t stays below 0.26, so no
                                               // sample leaves its type's range. In 8-bit band 0,
                                               // row 80 gives floor(255 * 2 / 199) = 2.
                                               const double t = (row / 40) / 199.0 + (col / 500) / 400.0;
                                               return std::floor(top * (from[b] + (to[b] - from[b]) * t));
                                           });
        TestPipeline pipeline(source);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(writeQV4(*source, bytes), NV_SUCCESS);
        const TemporaryFile file(bytes);
        PyrionImageReader* reader = PyrionImageReader::create();
        ASSERT_NE(reader, nullptr);
        ASSERT_EQ(reader->initialize(NVFileSpec(file.path().c_str(), NVFileSpec::kNative), false, 1, 3), NV_SUCCESS);
        EXPECT_EQ(reader->getNumLevels(), 6);
        // The first region starts inside the image and needs only part of the data, so it tests
        // picking out the right pieces at each level. The second covers the whole image.
        const std::uint32_t regions[][4] = {{300, 300, 400, 400}, {0, 0, kSize, kSize}};
        for (const auto& area : regions) {
            SCOPED_TRACE(testing::Message() << "region " << area[0] << "," << area[1] << " " << area[2] << "x"
                                            << area[3]);
            std::unique_ptr<NVISceneBuffer> pixels;
            ASSERT_EQ(readScene(*reader, NVIScene(area[0], area[1], area[2], area[3], 1.0), pixels), NV_SUCCESS);
            // The differences are counted and checked once for each region. The whole image has up
            // to 16 million samples, too many for an assertion each.
            std::uint64_t wrong = 0;
            for (std::uint16_t b = 0; b < c.bands; ++b) {
                for (std::uint32_t r = 0; r < area[3]; ++r) {
                    for (std::uint32_t col = 0; col < area[2]; ++col) {
                        // The buffer's coordinates start at the region's corner, so the corner is
                        // added to find the matching source sample. The comparison gives 1 for a
                        // difference and 0 otherwise.
                        wrong += sampleAt(*pixels, col, r, b) != source->sample(b, area[0] + col, area[1] + r);
                    }
                }
            }
            EXPECT_EQ(wrong, 0u);
        }
        reader->release();
    }
}
