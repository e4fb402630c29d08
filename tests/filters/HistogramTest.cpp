/*
 * Checks histograms from single bins up to the side file stored beside an image. Samples enter one
 * NVIHistogram directly, or a whole scene buffer goes through accumulatePixelHistogram into an
 * NVIPixelHistogram, which holds one histogram per band and one for the whole pixel under index
 * -1. The expected whole-pixel statistics are recomputed from the same buffer by directLuminance.
 * The later tests write the histograms to disk, damage the bytes, and check when
 * loadOrComputeHistogram reads the side file, replaces it or leaves it alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "geometry/HistogramOperations.h"
#include "foundation/NVFileSpec.h"
#include "filters/NVIHistogram.h"
#include "foundation/NVIOMemStream.h"
#include "filters/NVIPixelHistogram.h"
#include "pipeline/NVISceneBuffer.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

// The neutral start for a minimum, and negated for a maximum: the first finite sample replaces
// both.
const double kInf = std::numeric_limits<double>::infinity();

// The type must be one NVIHistogram::create accepts, since the result is used without a null
// check.
std::unique_ptr<NVIHistogram> histogramOf(NVIDataType type, const std::vector<double>& values)
{
    auto histogram = NVIHistogram::create(type);
    for (double v : values) {
        histogram->addSample(v);
    }
    return histogram;
}

TEST(NVIHistogram, RangesAndTypesWithoutHistogram)
{
    struct Case {
        NVIDataType type;
        std::int32_t first, last;
    };
    // Both floating types share the bin range of signed 16-bit samples.
    for (const Case& c : {Case{NVI_UINT8, 0, 255}, Case{NVI_SINT8, -128, 127}, Case{NVI_UINT16, 0, 65535},
                          Case{NVI_SINT16, -32768, 32767}, Case{NVI_FLOAT32, -32768, 32767},
                          Case{NVI_FLOAT64, -32768, 32767}}) {
        auto histogram = NVIHistogram::create(c.type);
        ASSERT_TRUE(histogram) << c.type;
        EXPECT_EQ(histogram->getFirst(), c.first);
        EXPECT_EQ(histogram->getLast(), c.last);
        const NVIHistogramStatistics empty = histogram->getStatistics();
        EXPECT_EQ(empty.count, 0.0);
        EXPECT_EQ(empty.minimum, kInf);
        EXPECT_EQ(empty.maximum, -kInf);
    }
    // For these types create returns null instead of an empty histogram, so a caller has to test
    // the result before using it.
    for (NVIDataType type : {NVI_UINT32, NVI_SINT32, NVI_DATATYPE_UNKNOWN, NVIDataType{9}}) {
        EXPECT_FALSE(NVIHistogram::create(type)) << type;
    }
}

TEST(NVIHistogram, BinsRoundHalfUpAndClampWhileAccumulatorsKeepValues)
{
    // Bins follow floor(v + 0.5): 2.5 goes to 3, -2.5 to -2 and 2.49 to 2. 40000 and -1e9 land in
    // the end bins 32767 and -32768, yet the minimum and maximum below report the values as given.
    auto histogram = histogramOf(NVI_FLOAT64, {2.5, -2.5, 2.49, 40000.0, -1e9, std::nan("")});
    EXPECT_EQ(histogram->getBin(3), 1u);
    EXPECT_EQ(histogram->getBin(-2), 1u);
    EXPECT_EQ(histogram->getBin(2), 1u);
    EXPECT_EQ(histogram->getBin(32767), 1u);
    EXPECT_EQ(histogram->getBin(-32768), 1u);
    // The NaN has no bin and no part in the statistics.
    const NVIHistogramStatistics s = histogram->getStatistics();
    EXPECT_EQ(s.count, 5.0);
    EXPECT_EQ(s.minimum, -1e9);
    EXPECT_EQ(s.maximum, 40000.0);

    auto single = NVIHistogram::create(NVI_FLOAT32);
    single->addSample(0.5f);
    single->addSample(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(single->getBin(1), 1u);
    EXPECT_EQ(single->getStatistics().count, 1.0);
}

TEST(NVIHistogram, PopulationStatistics)
{
    const NVIHistogramStatistics s = histogramOf(NVI_UINT8, {10, 20, 30, 40})->getStatistics();
    EXPECT_EQ(s.count, 4.0);
    EXPECT_EQ(s.mean, 25.0);
    // The squared deviations from 25 add up to 225 + 25 + 25 + 225 = 500, and dividing by all 4
    // samples gives 125. Dividing by n - 1 would give about 166.7.
    EXPECT_EQ(s.variance, 125.0);
    EXPECT_DOUBLE_EQ(s.stdev, 11.180339887498949);
    EXPECT_EQ(s.minimum, 10.0);
    EXPECT_EQ(s.maximum, 40.0);
}

// The number of values sets the number of bands, so it has to suit the colour space passed in.
NVIPixel pixelOf(NVIColorSpace colorSpace, NVIDataType type, const std::vector<double>& values)
{
    NVIPixel pixel(colorSpace, static_cast<std::uint16_t>(values.size()), type);
    for (std::uint16_t b = 0; b < values.size(); ++b) {
        pixel.getSample(b).setValueFromDouble(values[b]);
    }
    return pixel;
}

// A small RGB(A) source over the generator, read whole into a buffer.
struct Source {
    Source(const NVIPixel& props, test::SampleGenerator generator, std::uint32_t width = 7, std::uint32_t height = 5)
        : reader(new test::TestImageReader(width, height, props, std::move(generator))), pipeline(reader)
    {
    }
    std::unique_ptr<NVISceneBuffer> read()
    {
        std::unique_ptr<NVISceneBuffer> buffer;
        // EXPECT is used because ASSERT can only stand in a function returning void. A failed read
        // is therefore reported here, but the test goes on with whatever buffer it got.
        EXPECT_EQ(test::readScene(*reader, pipeline.wholeScene(), buffer), NV_SUCCESS);
        return buffer;
    }
    // Declared before pipeline because members are initialised in declaration order and pipeline
    // is built from this pointer.
    test::TestImageReader* reader;
    test::TestPipeline pipeline;
};

// The whole-pixel statistics computed directly from the buffer.
NVIHistogramStatistics directLuminance(const NVISceneBuffer& buffer, const std::vector<double>& weights,
                                       const std::function<bool(std::uint32_t, std::uint32_t)>& counted)
{
    // At least one pixel must be counted: with none, the mean and variance become 0 / 0 and the
    // extremes stay infinite.
    double count = 0, sum = 0, squares = 0, lo = kInf, hi = -kInf;
    for (std::uint32_t r = 0; r < buffer.getNumRows(); ++r) {
        for (std::uint32_t c = 0; c < buffer.getNumCols(); ++c) {
            if (!counted(c, r)) {
                continue;
            }
            double l = 0;
            for (std::size_t k = 0; k < weights.size(); ++k) {
                // Bands are added in index order, in double. The extremes are later compared
                // exactly, so another order of addition could fail a test by the last bit.
                l += test::sampleAt(buffer, c, r, static_cast<std::uint16_t>(k)) * weights[k];
            }
            count += 1;
            sum += l;
            squares += l * l;
            lo = std::min(lo, l);
            hi = std::max(hi, l);
        }
    }
    // The standard deviation is not filled in here, and expectStatistics does not compare it.
    NVIHistogramStatistics s;
    s.count = count;
    s.mean = sum / count;
    s.variance = squares / count - s.mean * s.mean;
    s.minimum = lo;
    s.maximum = hi;
    return s;
}

void expectStatistics(const NVIHistogramStatistics& actual, const NVIHistogramStatistics& expected)
{
    EXPECT_EQ(actual.count, expected.count);
    EXPECT_DOUBLE_EQ(actual.mean, expected.mean);
    // Only the variance gets an absolute tolerance: it is the small difference of two larger
    // numbers, so rounding errors weigh more in it than in the mean.
    EXPECT_NEAR(actual.variance, expected.variance, 1e-9);
    EXPECT_EQ(actual.minimum, expected.minimum);
    EXPECT_EQ(actual.maximum, expected.maximum);
}

TEST(AccumulatePixelHistogram, RGBLuminanceAndBandCounts)
{
    Source source(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), test::defaultSample);
    auto buffer = source.read();
    auto histograms = NVIPixelHistogram::create(buffer->getPixelProps());
    ASSERT_TRUE(histograms);
    ASSERT_EQ(accumulatePixelHistogram(*buffer, 0, 0, 7, 5, *source.reader, *histograms), NV_SUCCESS);
    // RGB pixels are weighted 0.3, 0.6 and 0.1 to give the one value that the whole-pixel
    // histogram records.
    expectStatistics(histograms->getHistogram(-1)->getStatistics(),
                     directLuminance(*buffer, {0.3, 0.6, 0.1}, [](auto, auto) { return true; }));
    // Band 1 holds (61 + 7c + 13r) mod 251: every value once.
    for (std::uint32_t r = 0; r < 5; ++r) {
        for (std::uint32_t c = 0; c < 7; ++c) {
            // The largest value is 61 + 7 * 6 + 13 * 4 = 155, so the modulus never wraps. Two
            // pixels could share a value only if their columns differed by a multiple of 13, and
            // there are just 7 columns.
            EXPECT_EQ(histograms->getHistogram(1)->getBin(static_cast<std::int32_t>(test::defaultSample(1, c, r))),
                      1u);
        }
    }
    EXPECT_EQ(histograms->getHistogram(2)->getStatistics().count, 35.0);
    // A window outside the buffer is refused.
    EXPECT_EQ(accumulatePixelHistogram(*buffer, 1, 0, 7, 5, *source.reader, *histograms), NV_BAD_PARAMETER);
}

TEST(AccumulatePixelHistogram, NoDataAndBackgroundPixelsAreLeftOut)
{
    // Band 0 runs 0..6 along the row, bands 1 and 2 are 5 everywhere.
    const auto generator = [](std::uint16_t band, std::uint32_t c, std::uint32_t) { return band ? 5.0 : c; };
    struct Case {
        const char* name;
        std::vector<double> noData, background;  // empty: absent
        std::vector<std::uint32_t> excludedColumns;
    };
    // A pixel is left out only when all its bands equal the no-data or the background value. In
    // the last case band 2 holds 5 and not 6, so column 2 still counts.
    for (const Case& c : {Case{"none", {}, {}, {}}, Case{"no-data", {2, 5, 5}, {}, {2}},
                          Case{"background", {}, {3, 5, 5}, {3}}, Case{"both", {2, 5, 5}, {3, 5, 5}, {2, 3}},
                          Case{"one band differs", {2, 5, 6}, {}, {}}}) {
        SCOPED_TRACE(c.name);
        Source source(NVIPixel(NVI_CS_MULTISPECTRAL, 3, NVI_UINT16), generator);
        const std::vector<double> zero{0, 0, 0};
        NVIPixel noData = pixelOf(NVI_CS_MULTISPECTRAL, NVI_UINT16, c.noData.empty() ? zero : c.noData);
        NVIPixel background = pixelOf(NVI_CS_MULTISPECTRAL, NVI_UINT16, c.background.empty() ? zero : c.background);
        // An absent value is passed as null; the zero pixel built above is only a filler and is
        // not handed over in that case.
        ASSERT_EQ(source.reader->setNoDataPixel(c.noData.empty() ? nullptr : &noData), NV_SUCCESS);
        ASSERT_EQ(source.reader->setBackgroundPixel(c.background.empty() ? nullptr : &background), NV_SUCCESS);
        auto buffer = source.read();
        auto histograms = NVIPixelHistogram::create(buffer->getPixelProps());
        ASSERT_EQ(accumulatePixelHistogram(*buffer, 0, 0, 7, 5, *source.reader, *histograms), NV_SUCCESS);
        const std::vector<std::uint32_t> excluded = c.excludedColumns;
        // Multispectral bands weigh the same, a third each. In the "both" case columns 2 and 3
        // drop out, which leaves 5 columns x 5 rows = 25 pixels.
        expectStatistics(histograms->getHistogram(-1)->getStatistics(),
                         directLuminance(*buffer, {1.0 / 3, 1.0 / 3, 1.0 / 3}, [&](std::uint32_t col, auto) {
                             return std::find(excluded.begin(), excluded.end(), col) == excluded.end();
                         }));
    }
}

TEST(AccumulatePixelHistogram, AlphaAtLeastTheMiddleOfItsRangeCounts)
{
    // Alpha runs 120..131 along a row: 127.5 truncates to 127.
    const auto generator = [](std::uint16_t band, std::uint32_t c, std::uint32_t) {
        return band == 3 ? 120.0 + c : 10.0 * band + c;
    };
    Source source(NVIPixel(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_UINT8), generator, 12, 2);
    auto buffer = source.read();
    auto histograms = NVIPixelHistogram::create(buffer->getPixelProps());
    ASSERT_TRUE(histograms);
    ASSERT_EQ(accumulatePixelHistogram(*buffer, 0, 0, 12, 2, *source.reader, *histograms), NV_SUCCESS);
    // Columns 7 to 11 have alpha 127 to 131 and pass, so 5 columns x 2 rows give the 10 pixels
    // expected below. A threshold of 128 would give 8.
    expectStatistics(histograms->getHistogram(-1)->getStatistics(),
                     directLuminance(*buffer, {0.3, 0.6, 0.1}, [](std::uint32_t c, auto) { return c >= 7; }));
    EXPECT_EQ(histograms->getHistogram(0)->getStatistics().count, 10.0);
    // The alpha band sees every pixel.
    EXPECT_EQ(histograms->getHistogram(3)->getStatistics().count, 24.0);
}

TEST(NVIPixelHistogram, NoHistogramsForThirtyTwoBitOrMixedTypes)
{
    EXPECT_FALSE(NVIPixelHistogram::create(NVIPixel(NVI_CS_RGB, 3, NVI_UINT32)));
    NVIPixel mixed(NVI_CS_RGB, 3, NVI_UINT8);
    // One band of another type is enough for create to return null, even though 8-bit and 16-bit
    // samples each have histograms of their own.
    mixed.getSample(2) = NVISample(2, NVI_COLOR_BLUE, NVI_UINT16);
    EXPECT_FALSE(NVIPixelHistogram::create(mixed));
}

// A folder under $TMPDIR, removed with everything in it.
struct TempFolder {
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "nv-histogram-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
        // once the call has succeeded.
        path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string operator/(const char* name) const { return path + "/" + name; }
    std::string path;
};

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<char> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::vector<char>& bytes)
{
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the caller opens it again. An existing file is cut to nothing first.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

NVStatus readBytes(NVIPixelHistogram& histograms, std::vector<char> bytes)
{
    NVIOMemStream stream;
    if (stream.initialize(bytes.data(), bytes.size()) != NV_SUCCESS || stream.open() != NV_SUCCESS) {
        // This status means that the memory stream could not be set up, not that the histogram
        // data was refused.
        return NV_FAILURE;
    }
    return histograms.read(stream);
}

TEST(HistogramSideFile, RoundTripKeepsTheBins)
{
    TempFolder folder;
    const NVIPixel rgb(NVI_CS_RGB, 3, NVI_UINT8);
    Source source(rgb, test::defaultSample);
    auto buffer = source.read();
    auto written = NVIPixelHistogram::create(rgb);
    ASSERT_EQ(accumulatePixelHistogram(*buffer, 0, 0, 7, 5, *source.reader, *written), NV_SUCCESS);
    const std::string path = folder / "photo.histogram";
    ASSERT_EQ(written->writeToFile(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)), NV_SUCCESS);
    const std::vector<char> bytes = fileBytes(path);
    // The file is a 3-byte header and 4 records, three bands and the whole pixel. Each record
    // takes 2 bytes plus 256 bins of 4 bytes, 1026 in all, and 3 + 4 * 1026 = 4107.
    ASSERT_EQ(bytes.size(), 4107u);
    // In order: file version 0, the band count 3 in two bytes with the high byte first, then the
    // first record's sample type and its histogram version 0.
    EXPECT_EQ(std::vector<char>(bytes.begin(), bytes.begin() + 5), (std::vector<char>{0, 0, 3, 1, 0}));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);

    auto read = NVIPixelHistogram::create(rgb);
    ASSERT_EQ(read->readFromFile(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)), NV_SUCCESS);
    for (std::int32_t band = -1; band < 3; ++band) {
        for (std::int32_t v = 0; v < 256; ++v) {
            ASSERT_EQ(read->getHistogram(band)->getBin(v), written->getHistogram(band)->getBin(v)) << band;
        }
    }
    // Band statistics of integer samples survive exactly; the whole pixel's
    // come back as those of its rounded bin values.
    expectStatistics(read->getHistogram(0)->getStatistics(), written->getHistogram(0)->getStatistics());
    EXPECT_EQ(read->getHistogram(-1)->getStatistics().count, 35.0);
    EXPECT_TRUE(NVIPixelHistogram::isHistogramFile(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)));

    // A 16-bit RGB file holds 65,536 bins per record.
    auto wide = NVIPixelHistogram::create(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16));
    const std::string widePath = folder / "wide.histogram";
    ASSERT_EQ(wide->writeToFile(NVFileSpec(widePath.c_str(), NVFileSpec::kUTF8)), NV_SUCCESS);
    // 3 + 4 * (2 + 65,536 * 4) = 1,048,587. No sample was added to these histograms, so the size
    // depends on the layout alone.
    EXPECT_EQ(std::filesystem::file_size(widePath), 1048587u);
}

TEST(HistogramSideFile, DamagedOrLyingFilesAreRefused)
{
    const NVIPixel rgb(NVI_CS_RGB, 3, NVI_UINT8);
    TempFolder folder;
    const std::string path = folder / "good.histogram";
    ASSERT_EQ(NVIPixelHistogram::create(rgb)->writeToFile(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)), NV_SUCCESS);
    const std::vector<char> good = fileBytes(path);

    struct Case {
        const char* name;
        std::function<void(std::vector<char>&)> change;
        NVStatus status;
    };
    // Records start at 3 + k * 1026 with the whole pixel last, so offset 3 + 3 * 1026 is its type
    // byte, and a cut at 3 + 1026 leaves the header and band 0. Missing bytes give 50243, a wrong
    // band count 50241, an unknown version 50240 and a wrong type 50204. The 65535-band case must
    // fail on its count, not on the bytes it lacks.
    const std::vector<Case> cases = {
        {"empty", [](auto& b) { b.clear(); }, 50243},
        {"truncated in the last record", [](auto& b) { b.pop_back(); }, 50243},
        {"truncated after a band", [](auto& b) { b.resize(3 + 1026); }, 50243},
        {"more bands", [](auto& b) { b[2] = 4; }, 50241},
        {"65535 bands", [](auto& b) { b[1] = b[2] = char(0xFF); }, 50241},
        {"file version", [](auto& b) { b[0] = 1; }, 50240},
        {"band type", [](auto& b) { b[3] = NVI_UINT16; }, 50204},
        {"whole-pixel type", [](auto& b) { b[3 + 3 * 1026] = NVI_FLOAT32; }, 50204},
        {"histogram version", [](auto& b) { b[4] = 1; }, 50240},
    };
    for (const Case& c : cases) {
        std::vector<char> bytes = good;
        c.change(bytes);
        // Each case gets a fresh object, so nothing a refused read may have left behind reaches
        // the next one.
        auto histograms = NVIPixelHistogram::create(rgb);
        EXPECT_EQ(readBytes(*histograms, bytes), c.status) << c.name;
        // The same bytes go to disk as well, because isHistogramFile takes a path and has to
        // reject whatever read rejects.
        writeBytes(path, bytes);
        EXPECT_FALSE(NVIPixelHistogram::isHistogramFile(NVFileSpec(path.c_str(), NVFileSpec::kUTF8))) << c.name;
    }
    // Bytes after the last record make the file someone else's.
    std::vector<char> longer = good;
    longer.push_back(0);
    writeBytes(path, longer);
    // One byte too many gives the same status as one too few: the length has to match the layout
    // exactly.
    EXPECT_EQ(NVIPixelHistogram::create(rgb)->readFromFile(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)), 50243);
    EXPECT_FALSE(NVIPixelHistogram::isHistogramFile(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)));
    const std::string missing = folder / "missing.histogram";
    // A file that is not there has its own status, apart from one that is too short.
    EXPECT_EQ(NVIPixelHistogram::create(rgb)->readFromFile(NVFileSpec(missing.c_str(), NVFileSpec::kUTF8)), 50242);
}

// The outcome of one loadOrCompute call. The reader's log in calls tells whether the image was
// decoded: it stays empty when the side file was enough.
struct Computed {
    NVStatus status;
    std::unique_ptr<NVIPixelHistogram> histograms;
    std::vector<std::string> calls;
};

Computed loadOrCompute(const NVIPixel& props, const std::string& imagePath)
{
    Source source(props, test::defaultSample, 600, 400);
    Computed result;
    // The log has to be attached before the call below, otherwise calls would be empty even after
    // a decode and the check for an unused reader would prove nothing.
    source.reader->setCallLog(&result.calls);
    std::unique_ptr<NVISceneBuffer> thumbnail;
    // No image exists at imagePath in these tests: the pixels come from the generator, and the
    // path only yields the side file's name, photo.tif giving photo.histogram.
    result.status = loadOrComputeHistogram(*source.reader, thumbnail, NVFileSpec(imagePath.c_str(), NVFileSpec::kUTF8),
                                           result.histograms);
    return result;
}

TEST(LoadOrComputeHistogram, ComputesOnceThenReadsTheSideFile)
{
    TempFolder folder;
    const NVIPixel rgb(NVI_CS_RGB, 3, NVI_UINT8);
    const std::string image = folder / "photo.tif";
    const Computed first = loadOrCompute(rgb, image);
    ASSERT_EQ(first.status, NV_SUCCESS);
    EXPECT_FALSE(first.calls.empty());
    // 600 x 400 at magnification 1/2, the level nearest 65,536 pixels.
    EXPECT_EQ(first.histograms->getHistogram(0)->getStatistics().count, 300.0 * 200.0);
    ASSERT_EQ(std::filesystem::file_size(folder / "photo.histogram"), 4107u);

    const Computed second = loadOrCompute(rgb, image);
    ASSERT_EQ(second.status, NV_SUCCESS);
    EXPECT_TRUE(second.calls.empty());  // nothing decoded
    EXPECT_EQ(second.histograms->getHistogram(-1)->getStatistics().count, 60000.0);

    // Another layout's side file is replaced by this one's.
    const Computed gray = loadOrCompute(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), image);
    ASSERT_EQ(gray.status, NV_SUCCESS);
    EXPECT_FALSE(gray.calls.empty());
    // One band plus the whole pixel make two records, 2055 bytes. The old file was a well-formed
    // histogram of another layout, so it may be overwritten, unlike the foreign file in the next
    // test.
    EXPECT_EQ(std::filesystem::file_size(folder / "photo.histogram"), 3u + 2 * 1026);
}

TEST(LoadOrComputeHistogram, ForeignFileOfTheSameNameIsLeftAlone)
{
    TempFolder folder;
    const std::string foreign = folder / "notes.histogram";
    const std::vector<char> text = {'m', 'y', ' ', 'n', 'o', 't', 'e', 's', '\n'};
    writeBytes(foreign, text);
    // The second round shows that nothing was stored in the first: the image is decoded again and
    // the foreign text is still unchanged.
    for (int round = 0; round < 2; ++round) {
        const Computed computed = loadOrCompute(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), folder / "notes.png");
        ASSERT_EQ(computed.status, NV_SUCCESS);
        EXPECT_FALSE(computed.calls.empty());
        EXPECT_EQ(computed.histograms->getHistogram(-1)->getStatistics().count, 60000.0);
        EXPECT_EQ(fileBytes(foreign), text);
    }
    // The foreign file is the only entry, so the histogram was not saved under some other name
    // either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path), {}), 1);
}

TEST(LoadOrComputeHistogram, ThumbnailOfALargeImageAndPixelsWithoutHistogram)
{
    // 4096 x 4096 with only full resolution: read through a multi-resolution
    // filter at 1/16.
    Source source(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), test::defaultSample, 4096, 4096);
    std::unique_ptr<NVISceneBuffer> thumbnail;
    ASSERT_EQ(decodeThumbnail(*source.reader, thumbnail), NV_SUCCESS);
    // 4096 / 16 = 256 on each side, which makes exactly 65,536 pixels.
    EXPECT_EQ(thumbnail->getNumCols(), 256u);
    EXPECT_EQ(thumbnail->getNumRows(), 256u);

    const Computed wide = loadOrCompute(NVIPixel(NVI_CS_RGB, 3, NVI_SINT32), std::string());
    // No histogram can be created for 32-bit samples, and loadOrComputeHistogram reports that with
    // this status.
    EXPECT_EQ(wide.status, NV_OUT_OF_MEMORY);
}

} // namespace
