// The code-stream reader against OpenJPEG: streams written by opj_compress
// are read through the reader's pipeline operations and compared pixel by
// pixel with the source (lossless) and with opj_decompress's output at the
// same resolution level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "foundation/NVFileSpec.h"
#include "jpeg2000/JPCReader.h"
#include "jpeg2000/Jpeg2000ReaderStreamSource.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/RequestMemory.h"
#include "CountingRequestMemory.h"
#include "pipeline/NVISceneBuffer.h"
#include "J2KTestFiles.h"
#include "TestPipeline.h"

using namespace Norvane;
namespace fs = std::filesystem;

namespace {

using Folder = NorvaneTest::J2KTestFolder;
using NorvaneTest::readFile;
using NorvaneTest::run;
using NorvaneTest::writeFile;

using Bytes = std::vector<std::uint8_t>;

// A netpbm image: samples band-interleaved, row after row.
struct Image {
    int width = 0, height = 0, bands = 0, maxval = 255;
    std::vector<int> samples;
    int at(int x, int y, int b) const { return samples[(std::size_t(y) * width + x) * bands + b]; }
};

Image pattern(int width, int height, int bands, int maxval)
{
    Image image{width, height, bands, maxval, {}};
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int b = 0; b < bands; b++)
                image.samples.push_back((x * 7 + y * 13 + b * 61 + (x * y) % 29) % (maxval + 1));
    return image;
}

void writePnm(const std::string& path, const Image& image)
{
    std::ofstream out(path, std::ios::binary);
    out << (image.bands == 1 ? "P5\n" : "P6\n") << image.width << " " << image.height << "\n" << image.maxval << "\n";
    for (int v : image.samples) {
        if (image.maxval > 255)
            out.put(static_cast<char>(v >> 8));
        out.put(static_cast<char>(v & 255));
    }
}

Image readPnm(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    Image image;
    in >> magic;
    // opj_decompress puts a comment line after the magic number.
    for (int* field : {&image.width, &image.height, &image.maxval}) {
        while ((in >> std::ws).peek() == '#')
            in.ignore(1 << 20, '\n');
        in >> *field;
    }
    in.get();
    image.bands = magic == "P5" ? 1 : 3;
    const std::size_t n = std::size_t(image.width) * image.height * image.bands;
    for (std::size_t i = 0; i < n && in; i++) {
        int v = in.get();
        if (image.maxval > 255)
            v = (v << 8) | in.get();
        image.samples.push_back(v);
    }
    EXPECT_EQ(image.samples.size(), n) << path;
    return image;
}

// A source and a reader over one file, released in the right order.
struct Opened {
    Jpeg2000ReaderStreamSource source;
    JPCReader* reader = nullptr;
    NVStatus status = NV_FAILURE;
    explicit Opened(const std::string& path, bool persistent = true, float rate = -1.0f)
    {
        status = source.initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), false);
        if (status != NV_SUCCESS)
            return;
        reader = JPCReader::create();
        status = reader->initialize(&source, 0, persistent, rate, nullptr);
    }
    ~Opened()
    {
        if (reader)
            reader->release();
    }
};

// Reads a scene at `magnification` given in pixels of that magnification.
std::unique_ptr<NVISceneBuffer> readAt(JPCReader& reader, double magnification, int x, int y, int w, int h,
                                       const std::vector<std::uint16_t>& bands = {}, NVStatus expected = NV_SUCCESS)
{
    std::unique_ptr<NVISceneBuffer> buffer;
    const NVIScene scene(x, y, w, h, magnification);
    NVStatus status;
    if (bands.empty())
        status = test::readScene(reader, scene, buffer);
    else {
        const NVIPixel selection(reader.getPixelProps(), bands.data(), static_cast<std::uint16_t>(bands.size()));
        status = test::readScene(reader, scene, buffer, &selection);
    }
    EXPECT_EQ(status, expected);
    return buffer;
}

// Every sample of the buffer equals the image's window at (x, y), band b of
// the buffer taken from image band bands[b].
void expectEqual(const NVISceneBuffer& buffer, const Image& image, int x, int y, const std::vector<int>& bands,
                 const std::string& what)
{
    int mismatches = 0;
    for (std::uint32_t r = 0; r < buffer.getNumRows(); r++)
        for (std::uint32_t c = 0; c < buffer.getNumCols(); c++)
            for (std::uint16_t b = 0; b < buffer.getNumBands(); b++) {
                const double got = test::sampleAt(buffer, c, r, b);
                const int want = image.at(x + int(c), y + int(r), bands[b]);
                if (got != want && mismatches++ < 5)
                    ADD_FAILURE() << what << " at " << c << "," << r << " band " << b << ": " << got << " != " << want;
            }
    EXPECT_EQ(mismatches, 0) << what;
}

std::vector<int> allBands(int n)
{
    std::vector<int> bands;
    for (int b = 0; b < n; b++)
        bands.push_back(b);
    return bands;
}

double psnr(const NVISceneBuffer& buffer, const Image& image, int maxval)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t r = 0; r < buffer.getNumRows(); r++)
        for (std::uint32_t c = 0; c < buffer.getNumCols(); c++)
            for (std::uint16_t b = 0; b < buffer.getNumBands(); b++) {
                const double d = test::sampleAt(buffer, c, r, b) - image.at(int(c), int(r), b);
                sum += d * d;
                n++;
            }
    if (sum == 0)
        return 1000;
    return 10 * std::log10(double(maxval) * maxval / (sum / double(n)));
}

struct OracleCase {
    const char* name;
    int width, height, bands, maxval;
    const char* options;
    NVIDataType type;
    NVIColorSpace colorSpace;
};

class JPCReaderOracle : public ::testing::TestWithParam<OracleCase> {};

// Lossless streams: every resolution level against opj_decompress -r, a
// region at full and reduced resolution, and a band selection.
TEST_P(JPCReaderOracle, MatchesOpenJpegAtEveryLevel)
{
    const OracleCase& c = GetParam();
    Folder dir;
    const std::string ext = c.bands == 1 ? ".pgm" : ".ppm";
    const Image image = pattern(c.width, c.height, c.bands, c.maxval);
    writePnm(dir.file("in" + ext), image);
    const std::string j2k = dir.file("in.j2k");
    ASSERT_EQ(run("opj_compress -i " + dir.file("in" + ext) + " -o " + j2k + " " + c.options), 0);

    Opened opened(j2k);
    ASSERT_EQ(opened.status, NV_SUCCESS);
    JPCReader& reader = *opened.reader;
    EXPECT_EQ(reader.getWidth(), std::uint32_t(c.width));
    EXPECT_EQ(reader.getHeight(), std::uint32_t(c.height));
    EXPECT_EQ(reader.getPixelProps().getColorSpace(), c.colorSpace);
    EXPECT_EQ(reader.getPixelProps().getSample(0).getDataType(), c.type);
    EXPECT_EQ(reader.getPixelProps().getSample(0).getPrecision(), std::uint32_t(std::log2(c.maxval + 1)));

    auto full = readAt(reader, 1.0, 0, 0, c.width, c.height);
    ASSERT_TRUE(full);
    expectEqual(*full, image, 0, 0, allBands(c.bands), "whole image");

    const double minMag = reader.getMinMagnification();
    for (int level = 1; std::ldexp(1.0, -level) >= minMag; level++) {
        const double mag = std::ldexp(1.0, -level);
        std::uint32_t w = 0, h = 0;
        ASSERT_EQ(reader.getDimsAtMag(mag, w, h), NV_SUCCESS);
        const std::string out = dir.file("r" + std::to_string(level) + ext);
        ASSERT_EQ(run("opj_decompress -i " + j2k + " -o " + out + " -r " + std::to_string(level)), 0);
        const Image oracle = readPnm(out);
        // With an odd origin the level is a line short of the image's size
        // at its magnification (that line repeats the edge).
        EXPECT_EQ(int(w), (c.width + (1 << level) - 1) >> level);
        ASSERT_TRUE(int(w) - oracle.width == 0 || int(w) - oracle.width == 1) << w;
        ASSERT_TRUE(int(h) - oracle.height == 0 || int(h) - oracle.height == 1) << h;
        auto reduced = readAt(reader, mag, 0, 0, oracle.width, oracle.height);
        ASSERT_TRUE(reduced);
        expectEqual(*reduced, oracle, 0, 0, allBands(c.bands), "level " + std::to_string(level));
        // A region inside the reduced image, decoded on its own.
        const int rx = oracle.width / 3, ry = oracle.height / 4, rw = oracle.width / 2, rh = oracle.height / 2;
        auto region = readAt(reader, mag, rx, ry, rw, rh);
        ASSERT_TRUE(region);
        expectEqual(*region, oracle, rx, ry, allBands(c.bands), "region at level " + std::to_string(level));
    }

    auto region = readAt(reader, 1.0, 5, 3, c.width - 11, c.height / 2);
    ASSERT_TRUE(region);
    expectEqual(*region, image, 5, 3, allBands(c.bands), "full-resolution region");
    if (c.bands == 3) {
        auto selected = readAt(reader, 0.5, 0, 0, (c.width + 1) / 2, (c.height + 1) / 2, {2, 0});
        ASSERT_TRUE(selected);
        const Image oracle = readPnm(dir.file("r1" + ext));
        expectEqual(*selected, oracle, 0, 0, {2, 0}, "bands 2,0");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, JPCReaderOracle,
    ::testing::Values(OracleCase{"grey8", 97, 75, 1, 255, "-n 4", NVI_UINT8, NVI_CS_GRAYSCALE},
                      OracleCase{"rgb8_tiled", 130, 90, 3, 255, "-n 3 -t 48,40", NVI_UINT8, NVI_CS_RGB},
                      // Image offset (5, 3): the reduced grids start at ceil(5 / 2^l), ceil(3 / 2^l).
                      OracleCase{"grey8_offset", 41, 40, 1, 255, "-n 3 -d 5,3", NVI_UINT8, NVI_CS_GRAYSCALE},
                      OracleCase{"grey12", 70, 66, 1, 4095, "-n 3 -p RPCL", NVI_UINT16, NVI_CS_GRAYSCALE},
                      OracleCase{"rgb16_precincts", 80, 64, 3, 65535, "-n 3 -c [32,32],[32,32],[16,16]",
                                 NVI_UINT16, NVI_CS_RGB}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

// A lossy stream (irreversible wavelet, two quality layers) against
// opj_decompress's own decode of it.
TEST(JPCReader, LossyStreamAgreesWithOpenJpeg)
{
    Folder dir;
    const Image image = pattern(120, 100, 3, 255);
    writePnm(dir.file("in.ppm"), image);
    const std::string j2k = dir.file("in.j2k");
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.ppm") + " -o " + j2k + " -I -r 40,20 -n 4"), 0);
    Opened opened(j2k);
    ASSERT_EQ(opened.status, NV_SUCCESS);
    EXPECT_TRUE(opened.reader->isWavelet97());
    EXPECT_EQ(opened.reader->getNumLayers(), 2);
    for (int level : {0, 2}) {
        const std::string out = dir.file("out" + std::to_string(level) + ".ppm");
        ASSERT_EQ(run("opj_decompress -i " + j2k + " -o " + out + " -r " + std::to_string(level)), 0);
        const Image oracle = readPnm(out);
        auto decoded = readAt(*opened.reader, std::ldexp(1.0, -level), 0, 0, oracle.width, oracle.height);
        ASSERT_TRUE(decoded);
        EXPECT_GE(psnr(*decoded, oracle, 255), 50.0) << "level " << level;
    }
}

// Streams made from raw samples: signed samples reach the buffer in two's
// complement, four components are multispectral, sub-sampled components are
// refused.
TEST(JPCReader, RawSampleStreams)
{
    Folder dir;
    const int w = 24, h = 16;
    Bytes raw(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < raw.size(); i++)
        raw[i] = static_cast<std::uint8_t>(i * 37 + 3);
    raw[0] = 0xFB; // -5 in the first component of a signed image
    writeFile(dir.file("in.raw"), raw);

    const std::string signedStream = dir.file("signed.j2k");
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.raw") + " -o " + signedStream +
                  " -F 24,16,3,8,s@1x1:1x1:1x1 -n 2"), 0);
    {
        Opened opened(signedStream);
        ASSERT_EQ(opened.status, NV_SUCCESS);
        EXPECT_EQ(opened.reader->getPixelProps().getSample(0).getDataType(), NVI_SINT8);
        EXPECT_TRUE(opened.reader->isSigned(2));
        auto buffer = readAt(*opened.reader, 1.0, 0, 0, w, h);
        ASSERT_TRUE(buffer);
        // Raw input is component after component.
        for (int b = 0; b < 3; b++)
            for (int i = 0; i < w * h; i++) {
                const auto* band = static_cast<const std::uint8_t*>(buffer->getBandData(std::uint16_t(b)));
                ASSERT_EQ(band[i], raw[std::size_t(b) * w * h + i]) << "band " << b << " sample " << i;
            }
    }

    const std::string four = dir.file("four.j2k");
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.raw") + " -o " + four + " -F 24,16,4,8,u@1x1:1x1:1x1:1x1 -n 2"),
              0);
    {
        Opened opened(four);
        ASSERT_EQ(opened.status, NV_SUCCESS);
        EXPECT_EQ(opened.reader->getPixelProps().getColorSpace(), NVI_CS_MULTISPECTRAL);
        EXPECT_EQ(opened.reader->getPixelProps().getNumBands(), 4);
    }

    const std::string subsampled = dir.file("sub.j2k");
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.raw") + " -o " + subsampled +
                  " -F 24,16,3,8,u@1x1:2x2:2x2 -n 2"), 0);
    Opened opened(subsampled);
    EXPECT_EQ(opened.status, J2K_IRREGULAR_BANDS);
}

// The magnification range stops at the first level whose image is at least
// 16 samples both ways; the origin shifts the reduced grid; a rate limits the
// bytes read by bits per pixel of the largest component.
TEST(JPCReader, GeometryAndRate)
{
    Folder dir;
    writePnm(dir.file("small.pgm"), pattern(100, 60, 1, 255));
    ASSERT_EQ(run("opj_compress -i " + dir.file("small.pgm") + " -o " + dir.file("small.j2k") + " -n 6"), 0);
    {
        Opened opened(dir.file("small.j2k"));
        ASSERT_EQ(opened.status, NV_SUCCESS);
        EXPECT_EQ(opened.reader->getNumLevels(), 5);
        EXPECT_EQ(opened.reader->getMinMagnification(), 0.5);
        std::uint32_t w = 0, h = 0;
        EXPECT_EQ(opened.reader->getDimsAtMag(0.5, w, h), NV_SUCCESS);
        EXPECT_EQ(w, 50u);
        EXPECT_EQ(h, 30u);
        EXPECT_EQ(opened.reader->getDimsAtMag(0.25, w, h), NVI_MAGNIFICATION_OUT_OF_RANGE);
    }
    ASSERT_EQ(run("opj_compress -i " + dir.file("small.pgm") + " -o " + dir.file("flat.j2k") + " -n 1"), 0);
    {
        Opened opened(dir.file("flat.j2k"));
        ASSERT_EQ(opened.status, NV_SUCCESS);
        EXPECT_EQ(opened.reader->getMinMagnification(), 1.0);
        EXPECT_EQ(opened.reader->getMaxMagnification(), 1.0);
    }
    writePnm(dir.file("big.pgm"), pattern(1000, 800, 1, 255));
    ASSERT_EQ(run("opj_compress -i " + dir.file("big.pgm") + " -o " + dir.file("big.j2k") + " -n 3"), 0);
    Opened opened(dir.file("big.j2k"), true, 2.0f);
    ASSERT_EQ(opened.status, NV_SUCCESS);
    EXPECT_EQ(opened.reader->getMaxBytes(), 200000);
}

// Truncated and damaged streams decode what they hold or fail with the
// reader's status; the file is closed after every strip either way.
TEST(JPCReader, TruncatedAndDamagedStreams)
{
    Folder dir;
    const Image image = pattern(160, 120, 3, 255);
    writePnm(dir.file("in.ppm"), image);
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.ppm") + " -o " + dir.file("in.j2k") + " -n 4 -r 20,5,1"), 0);
    const Bytes whole = readFile(dir.file("in.j2k"));
    ASSERT_GT(whole.size(), 1000u);

    const Bytes truncated(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() * 6 / 10));
    writeFile(dir.file("cut.j2k"), truncated);
    {
        Opened opened(dir.file("cut.j2k"));
        ASSERT_EQ(opened.status, NV_SUCCESS);
        for (double mag : {1.0, 0.25}) {
            std::uint32_t w = 0, h = 0;
            ASSERT_EQ(opened.reader->getDimsAtMag(mag, w, h), NV_SUCCESS);
            auto buffer = readAt(*opened.reader, mag, 0, 0, int(w), int(h));
            ASSERT_TRUE(buffer);
        }
        // The first layers survive: the decode is close to the source.
        auto buffer = readAt(*opened.reader, 1.0, 0, 0, 160, 120);
        EXPECT_GE(psnr(*buffer, image, 255), 20.0);
    }

    Bytes damaged = whole;
    for (std::size_t i = whole.size() / 3; i < whole.size() * 2 / 3; i += 7)
        damaged[i] = static_cast<std::uint8_t>(damaged[i] ^ 0x5A);
    writeFile(dir.file("bad.j2k"), damaged);
    Opened opened(dir.file("bad.j2k"));
    ASSERT_EQ(opened.status, NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> buffer;
    const NVStatus status = test::readScene(*opened.reader, NVIScene(0, 0, 160, 120, 1.0), buffer);
    EXPECT_TRUE(status == NV_SUCCESS || status == J2K_INTERNAL_ERROR) << status;
}

// A non-persistent reader decodes once; a scene off the image at its level
// is refused by the reader itself.
TEST(JPCReader, DecodeRules)
{
    Folder dir;
    writePnm(dir.file("in.pgm"), pattern(64, 48, 1, 255));
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.pgm") + " -o " + dir.file("in.j2k") + " -n 3"), 0);
    {
        Opened opened(dir.file("in.j2k"), false);
        ASSERT_EQ(opened.status, NV_SUCCESS);
        readAt(*opened.reader, 1.0, 0, 0, 64, 48);
        readAt(*opened.reader, 1.0, 0, 0, 64, 48, {}, J2K_SECOND_DECODE);
    }
    Opened opened(dir.file("in.j2k"));
    ASSERT_EQ(opened.status, NV_SUCCESS);
    JPCReader& reader = *opened.reader;
    // No descriptor stays open between strips of a read.
    const auto descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = descriptors();
    ASSERT_EQ(reader.setStripHeight(8), NV_SUCCESS);
    ASSERT_EQ(reader.readBegin(reader.getPixelProps(), NVIScene(0, 0, 64, 48, 1.0)), NV_SUCCESS);
    NVISceneBuffer strip(reader.getPixelProps(), 64, 8);
    ASSERT_EQ(reader.readStrip(strip, reader.getStripScene(0)), NV_SUCCESS);
    EXPECT_EQ(descriptors(), before);
    ASSERT_EQ(reader.readStrip(strip, reader.getStripScene(1)), NV_SUCCESS);
    // What the image cache books for the reader: the code-stream's memory.
    EXPECT_GT(reader.getDecoderMemory(), 0u);
    EXPECT_EQ(reader.readEnd(), NV_SUCCESS);
    EXPECT_EQ(descriptors(), before);
    EXPECT_EQ(reader.decodeBegin(reader.getPixelProps(), NVIScene(40, 0, 10, 10, 0.5)), J2K_INVALID_REGION);
    EXPECT_EQ(reader.decodeEnd(), NV_SUCCESS);
    EXPECT_EQ(reader.setQualityLayers(0), J2K_BAD_QUALITY_LAYERS);
    EXPECT_EQ(reader.setQualityLayers(1), NV_SUCCESS);
    EXPECT_EQ(reader.setOutputPrecision(9), J2K_BAD_PRECISION);
    EXPECT_EQ(reader.getProgressionOrder(), 1);
    std::int32_t cw = 0, ch = 0;
    reader.getCodeBlockSize(cw, ch);
    EXPECT_EQ(cw, 64);
    EXPECT_EQ(ch, 64);
    // Scaled reads are marked as such.
    EXPECT_NE(reader.getModifications(NVIScene(0, 0, 32, 24, 0.5)) & NVI_MOD_SCALED, 0u);
    EXPECT_EQ(reader.getModifications(NVIScene(0, 0, 64, 48, 1.0)) & NVI_MOD_SCALED, 0u);
}

// A tile's COD may give it more quality layers than the main header's: the
// stream is opj_compress's lossless three-layer stream with the main COD
// saying two layers and a copy of the original COD (three layers) in the
// tile-part header. Without a limit every layer is decoded (the source comes
// back exactly, as from opj_decompress); a limit of one layer asked for
// still cuts, as opj_decompress -l 1 does.
TEST(JPCReader, TileLayersBeyondTheMainHeader)
{
    Folder dir;
    const Image image = pattern(64, 48, 3, 255);
    writePnm(dir.file("in.ppm"), image);
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.ppm") + " -o " + dir.file("three.j2k") + " -n 3 -r 60,12,1"), 0);
    const Bytes three = readFile(dir.file("three.j2k"));
    const auto be16 = [&](std::size_t at) { return std::size_t(three[at] << 8 | three[at + 1]); };
    // The main header's segments up to the one tile-part's SOT.
    std::size_t sot = 2, cod = 0;
    while (sot + 4 <= three.size() && be16(sot) != 0xFF90) {
        if (be16(sot) == 0xFF52)
            cod = sot;
        sot += 2 + be16(sot + 2);
    }
    ASSERT_NE(cod, 0u);
    ASSERT_LT(sot + 12, three.size());
    ASSERT_EQ(be16(cod + 6), 3u) << "layers of the main COD";
    const Bytes tileCod(three.begin() + std::ptrdiff_t(cod), three.begin() + std::ptrdiff_t(cod + 2 + be16(cod + 2)));
    Bytes stream(three.begin(), three.begin() + std::ptrdiff_t(sot + 12));
    stream[cod + 7] = 2;
    stream.insert(stream.end(), tileCod.begin(), tileCod.end());
    stream.insert(stream.end(), three.begin() + std::ptrdiff_t(sot + 12), three.end());
    std::uint32_t psot = 0;
    for (std::size_t i = 0; i < 4; i++)
        psot = psot << 8 | three[sot + 6 + i];
    ASSERT_NE(psot, 0u);
    psot += std::uint32_t(tileCod.size());
    for (std::size_t i = 0; i < 4; i++)
        stream[sot + 6 + i] = std::uint8_t(psot >> (24 - 8 * i));
    const std::string j2k = dir.file("tile-layers.j2k");
    writeFile(j2k, stream);

    ASSERT_EQ(run("opj_decompress -i " + j2k + " -o " + dir.file("all.ppm")), 0);
    EXPECT_TRUE(readPnm(dir.file("all.ppm")).samples == image.samples) << "opj_decompress decodes every layer";
    ASSERT_EQ(run("opj_decompress -i " + j2k + " -o " + dir.file("one.ppm") + " -l 1"), 0);
    const Image oneLayer = readPnm(dir.file("one.ppm"));
    ASSERT_FALSE(oneLayer.samples == image.samples);

    Opened opened(j2k);
    ASSERT_EQ(opened.status, NV_SUCCESS);
    EXPECT_EQ(opened.reader->getMaxQualityLayers(), 2);
    auto all = readAt(*opened.reader, 1.0, 0, 0, 64, 48);
    ASSERT_TRUE(all);
    expectEqual(*all, image, 0, 0, allBands(3), "every layer");
    // The most layers a caller can ask for is the main header's count, and
    // asking for it means every layer.
    ASSERT_EQ(opened.reader->setQualityLayers(2), NV_SUCCESS);
    all = readAt(*opened.reader, 1.0, 0, 0, 64, 48);
    ASSERT_TRUE(all);
    expectEqual(*all, image, 0, 0, allBands(3), "the most layers asked for");
    ASSERT_EQ(opened.reader->setQualityLayers(1), NV_SUCCESS);
    auto one = readAt(*opened.reader, 1.0, 0, 0, 64, 48);
    ASSERT_TRUE(one);
    expectEqual(*one, oneLayer, 0, 0, allBands(3), "one layer");
}

// One component of a PGX file as opj_decompress writes it ("PG ML [+-] bits
// w h", samples big-endian in two bytes above 8 bits).
std::vector<int> readPgx(const std::string& path, bool isSigned, int& width, int& height)
{
    std::ifstream in(path, std::ios::binary);
    std::string pg, order, sign;
    int bits = 0;
    in >> pg >> order >> sign >> bits >> width >> height;
    in.get();
    std::vector<int> samples;
    for (int i = 0; i < width * height && in; i++) {
        int v = in.get();
        if (bits > 8)
            v = (v << 8) | in.get();
        if (isSigned && bits > 8)
            v = static_cast<std::int16_t>(v);
        samples.push_back(v);
    }
    return samples;
}

// GDAL's NBITS=12 keeps 16-bit samples beyond the 12-bit range in a
// reversible stream, so the reconstruction overshoots the precision (here
// by up to two bits, as far as the stream's guard bits let it). The samples
// are clipped to the precision's range, as opj_decompress does: no wrap,
// neither in the output nor in the lines the wavelet works in.
TEST(JPCReader, OvershootIsClippedToThePrecision)
{
    if (run("gdal_translate --version") != 0)
        GTEST_SKIP() << "gdal_translate is not installed";
    Folder dir;
    const int w = 400, h = 300;
    for (const bool isSigned : {false, true}) {
        // 16-bit big-endian samples, every seventh one beyond 12 bits (for
        // signed data every eleventh one below them too).
        Bytes raw;
        int beyond = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int v = (x * 97 + y * 31) % 4096 - (isSigned ? 2048 : 0);
                if ((x + y) % 7 == 0)
                    v = (isSigned ? 2000 : 4000) + (x * y * 37) % 12000;
                else if (isSigned && (x + y) % 11 == 0)
                    v = -2000 - (x * y * 37) % 12000;
                beyond += v > (isSigned ? 2047 : 4095) || v < (isSigned ? -2048 : 0);
                raw.push_back(std::uint8_t(v >> 8));
                raw.push_back(std::uint8_t(v));
            }
        ASSERT_GT(beyond, 50);
        writeFile(dir.file("in.raw"), raw);
        std::ofstream(dir.file("in.hdr")) << "ENVI\nsamples = " << w << "\nlines = " << h
                                          << "\nbands = 1\nheader offset = 0\nfile type = ENVI Standard\n"
                                          << "data type = " << (isSigned ? 2 : 12)
                                          << "\ninterleave = bsq\nbyte order = 1\n";
        const std::string j2k = dir.file(isSigned ? "s12.j2k" : "u12.j2k");
        ASSERT_EQ(run("gdal_translate -of JP2OpenJPEG -co NBITS=12 -co REVERSIBLE=YES -co QUALITY=100 -co CODEC=J2K " +
                      dir.file("in.raw") + " " + j2k),
                  0);
        const std::string pgx = dir.file(isSigned ? "s12.pgx" : "u12.pgx");
        ASSERT_EQ(run("opj_decompress -i " + j2k + " -o " + pgx), 0);
        int ow = 0, oh = 0;
        const std::vector<int> oracle =
            readPgx(dir.file(isSigned ? "s12_0.pgx" : "u12_0.pgx"), isSigned, ow, oh);
        ASSERT_EQ(ow, w);
        ASSERT_EQ(oh, h);
        ASSERT_EQ(oracle.size(), std::size_t(w * h));

        Opened opened(j2k);
        ASSERT_EQ(opened.status, NV_SUCCESS);
        EXPECT_EQ(opened.reader->getPixelProps().getSample(0).getDataType(), isSigned ? NVI_SINT16 : NVI_UINT16);
        auto decoded = readAt(*opened.reader, 1.0, 0, 0, w, h);
        ASSERT_TRUE(decoded);
        int mismatches = 0;
        for (int i = 0; i < w * h; i++) {
            const double got = test::sampleAt(*decoded, std::uint32_t(i % w), std::uint32_t(i / w), 0);
            if (got != oracle[std::size_t(i)] && mismatches++ < 5)
                ADD_FAILURE() << (isSigned ? "signed" : "unsigned") << " at " << i << ": " << got
                              << " != " << oracle[std::size_t(i)];
        }
        EXPECT_EQ(mismatches, 0) << (isSigned ? "signed" : "unsigned");
    }
}

// Some encoders keep a final 0xFF in terminated segments, so that packet
// bodies end in 0xFF. Such a body is data, not damage: without SOP markers
// to resume at, taking it for damage would lose every later packet of the
// tile. The stream is made by opj_compress with SOP markers, which show
// where each packet starts; the byte before each is set to 0xFF and the SOP
// markers are then taken out.
TEST(JPCReader, PacketBodiesEndingInFFAreData)
{
    Folder dir;
    writePnm(dir.file("in.pgm"), pattern(96, 80, 1, 255));
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.pgm") + " -o " + dir.file("sop.j2k") +
                  " -n 4 -SOP -EPH -c [16,16],[16,16],[16,16],[16,16]"), 0);
    const Bytes sop = readFile(dir.file("sop.j2k"));
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 6 <= sop.size(); i++)
        if (sop[i] == 0xFF && sop[i + 1] == 0x91 && sop[i + 2] == 0 && sop[i + 3] == 4)
            starts.push_back(i);
    ASSERT_GT(starts.size(), 20u);
    Bytes edited = sop;
    int ended = 0;
    for (std::size_t k = 1; k < starts.size(); k++) {
        const std::size_t last = starts[k] - 1;
        // An empty body leaves the header's EPH marker last.
        if (!(edited[last - 1] == 0xFF && edited[last] == 0x92) && edited[last] != 0xFF) {
            edited[last] = 0xFF;
            ended++;
        }
    }
    ASSERT_GT(ended, 10);
    Bytes plain;
    std::size_t from = 0;
    for (std::size_t start : starts) {
        plain.insert(plain.end(), edited.begin() + std::ptrdiff_t(from), edited.begin() + std::ptrdiff_t(start));
        from = start + 6;
    }
    plain.insert(plain.end(), edited.begin() + std::ptrdiff_t(from), edited.end());
    // The coding style no longer announces SOP markers, and the one
    // tile-part is shorter by their bytes.
    const auto find = [&](std::uint8_t code) {
        for (std::size_t i = 0; i + 1 < plain.size(); i++)
            if (plain[i] == 0xFF && plain[i + 1] == code)
                return i;
        return plain.size();
    };
    const std::size_t cod = find(0x52), sot = find(0x90);
    ASSERT_LT(sot, plain.size());
    plain[cod + 4] &= std::uint8_t(~0x02);
    std::uint32_t psot = 0;
    for (int b = 0; b < 4; b++)
        psot = (psot << 8) | plain[sot + 6 + std::size_t(b)];
    psot -= std::uint32_t(6 * starts.size());
    for (int b = 0; b < 4; b++)
        plain[sot + 6 + std::size_t(b)] = std::uint8_t(psot >> (24 - 8 * b));
    writeFile(dir.file("ff.j2k"), plain);
    ASSERT_EQ(run("opj_decompress -i " + dir.file("ff.j2k") + " -o " + dir.file("ff.pgm")), 0);
    const Image oracle = readPnm(dir.file("ff.pgm"));

    Opened opened(dir.file("ff.j2k"));
    ASSERT_EQ(opened.status, NV_SUCCESS);
    auto decoded = readAt(*opened.reader, 1.0, 0, 0, 96, 80);
    ASSERT_TRUE(decoded);
    expectEqual(*decoded, oracle, 0, 0, {0}, "bodies ending in 0xFF");
}

} // namespace

namespace {

struct ColourCase {
    const char* name;
    const char* make; // how the input is made from the folder's pattern files
    const char* input;
    NVIColorSpace colorSpace;
    std::uint16_t bands;
};

class JPCReaderColour : public ::testing::TestWithParam<ColourCase> {};

// JP2 files: the colour space comes from the colour description, alpha from
// an opacity channel that serves every colour.
TEST_P(JPCReaderColour, ColourSpaceAndAlphaFromJp2Boxes)
{
    const ColourCase& c = GetParam();
    Folder dir;
    const Image grey = pattern(48, 40, 1, 255);
    const Image rgb = pattern(48, 40, 3, 255);
    writePnm(dir.file("grey.pgm"), grey);
    writePnm(dir.file("rgb.ppm"), rgb);
    if (c.make[0] != '\0') {
        ASSERT_EQ(run(std::string("cd ") + dir.path + " && " + c.make), 0);
    }
    std::string jp2 = dir.file("pal.jp2");
    if (c.input[0] != '\0') {
        jp2 = dir.file("out.jp2");
        ASSERT_EQ(run("opj_compress -i " + dir.file(c.input) + " -o " + jp2 + " -n 3"), 0);
    }
    Opened opened(jp2);
    ASSERT_EQ(opened.status, NV_SUCCESS);
    EXPECT_EQ(opened.reader->getPixelProps().getColorSpace(), c.colorSpace);
    EXPECT_EQ(opened.reader->getPixelProps().getNumBands(), c.bands);
    if (c.bands == 3) {
        auto buffer = readAt(*opened.reader, 1.0, 0, 0, 48, 40);
        ASSERT_TRUE(buffer);
        expectEqual(*buffer, rgb, 0, 0, allBands(3), "JP2 RGB");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, JPCReaderColour,
    ::testing::Values(
        ColourCase{"grey", "", "grey.pgm", NVI_CS_GRAYSCALE, 1},
        ColourCase{"rgb", "", "rgb.ppm", NVI_CS_RGB, 3},
        ColourCase{"rgba", "convert rgb.ppm -depth 8 -alpha set -channel A -evaluate set 50% +channel rgba.png",
                   "rgba.png", NVI_CS_RGB | NVI_CS_ALPHA, 4},
        ColourCase{"grey_alpha",
                   "convert grey.pgm -depth 8 -alpha set -channel A -evaluate set 50% +channel -type GrayscaleAlpha "
                   "ga.png",
                   "ga.png", NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 2}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A band-sequential raw file as GDAL's ENVI driver writes it.
Image readBandSequential(const std::string& path, int width, int height, int bands)
{
    const Bytes raw = readFile(path);
    Image image{width, height, bands, 255, {}};
    const std::size_t plane = std::size_t(width) * height;
    EXPECT_EQ(raw.size(), plane * bands) << path;
    if (raw.size() != plane * bands)
        return image;
    for (std::size_t i = 0; i < plane; i++)
        for (int b = 0; b < bands; b++)
            image.samples.push_back(raw[b * plane + i]);
    return image;
}

// A VRT giving idx.pgm (in the same folder) the colour table `entries`.
void writePaletteVrt(const std::string& path, int width, int height, const std::vector<std::vector<int>>& entries)
{
    std::ofstream out(path);
    out << "<VRTDataset rasterXSize=\"" << width << "\" rasterYSize=\"" << height << "\">\n"
        << "<VRTRasterBand dataType=\"Byte\" band=\"1\"><ColorInterp>Palette</ColorInterp><ColorTable>\n";
    for (const std::vector<int>& e : entries)
        out << "<Entry c1=\"" << e[0] << "\" c2=\"" << e[1] << "\" c3=\"" << e[2] << "\" c4=\"" << e[3] << "\"/>\n";
    out << "</ColorTable><SimpleSource><SourceFilename relativeToVRT=\"1\">idx.pgm</SourceFilename>"
        << "<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>\n";
}

// Indices 0 to 11 over a table of 4 entries: most lie beyond it.
const std::vector<std::vector<int>> kShortTable = {
    {10, 20, 30, 255}, {200, 0, 7, 255}, {1, 255, 128, 255}, {90, 91, 92, 255}};

Image indexPattern(int width, int height)
{
    Image image{width, height, 1, 255, {}};
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            image.samples.push_back((x + y * 3) % 12);
    return image;
}

// Each index through the table, an index beyond it taking its last entry.
Image expandClamped(const Image& indices, const std::vector<std::vector<int>>& table, int bands)
{
    Image image{indices.width, indices.height, bands, 255, {}};
    for (int v : indices.samples)
        for (int b = 0; b < bands; b++)
            image.samples.push_back(table[std::size_t(std::min<int>(v, int(table.size()) - 1))][std::size_t(b)]);
    return image;
}

struct PaletteCase {
    const char* name;
    const char* make;   // writes pal.jp2 in the folder
    const char* expand; // GDAL's expansion to compare with; empty: the clamped short table
    NVIColorSpace colorSpace;
    int bands;
};

class JPCReaderPalette : public ::testing::TestWithParam<PaletteCase> {};

// Paletted JP2 files are described by the palette's columns, and reads
// expand their indices: the same samples as GDAL's expansion of the file,
// for every band and for a window with bands chosen out of order.
TEST_P(JPCReaderPalette, ExpandsIndicesThroughThePalette)
{
    const PaletteCase& c = GetParam();
    Folder dir;
    const int width = 48, height = 40;
    writePnm(dir.file("rgb.ppm"), pattern(width, height, 3, 255));
    const Image indices = indexPattern(width, height);
    writePnm(dir.file("idx.pgm"), indices);
    std::vector<std::vector<int>> translucent = kShortTable;
    for (int i = 0; i < 12; i++)
        translucent.push_back({i * 20, 255 - i * 20, i, i * 21});
    writePaletteVrt(dir.file("short.vrt"), width, height, kShortTable);
    writePaletteVrt(dir.file("rgba.vrt"), width, height, translucent);
    ASSERT_EQ(run(std::string("cd ") + dir.path + " && " + c.make), 0);

    Image expected;
    if (c.expand[0] != '\0') {
        ASSERT_EQ(run(std::string("cd ") + dir.path + " && gdal_translate -q -of ENVI -expand " + c.expand +
                      " pal.jp2 expanded.raw"),
                  0);
        expected = readBandSequential(dir.file("expanded.raw"), width, height, c.bands);
    } else {
        expected = expandClamped(indices, kShortTable, c.bands);
    }

    Opened opened(dir.file("pal.jp2"));
    ASSERT_EQ(opened.status, NV_SUCCESS);
    JPCReader& reader = *opened.reader;
    EXPECT_EQ(reader.getPixelProps().getColorSpace(), c.colorSpace);
    ASSERT_EQ(reader.getPixelProps().getNumBands(), c.bands);
    EXPECT_EQ(reader.getPixelProps().getSample(0).getDataType(), NVI_UINT8);
    EXPECT_EQ(reader.getPrecision(), 8);

    auto buffer = readAt(reader, 1.0, 0, 0, width, height);
    ASSERT_TRUE(buffer);
    expectEqual(*buffer, expected, 0, 0, allBands(c.bands), "expanded");
    auto window = readAt(reader, 1.0, 5, 7, 30, 20, {2, 0});
    ASSERT_TRUE(window);
    expectEqual(*window, expected, 5, 7, {2, 0}, "window of bands 2, 0");
}

INSTANTIATE_TEST_SUITE_P(
    Files, JPCReaderPalette,
    ::testing::Values(
        PaletteCase{"rgb",
                    "convert rgb.ppm -depth 8 -type Palette pal.tif && gdal_translate -q -of JP2OpenJPEG pal.tif pal.jp2",
                    "rgb", NVI_CS_RGB, 3},
        // A four-column palette whose last column is the opacity of every colour.
        PaletteCase{"rgba", "gdal_translate -q -of JP2OpenJPEG rgba.vrt pal.jp2", "rgba", NVI_CS_RGB | NVI_CS_ALPHA, 4},
        PaletteCase{"short_table", "gdal_translate -q -of JP2OpenJPEG short.vrt pal.jp2", "", NVI_CS_RGB, 3}),
    [](const ::testing::TestParamInfo<PaletteCase>& info) { return std::string(info.param.name); });

// At a reduced level the indices there are expanded, and the ones beyond
// the table take its last entry. Both files are lossless, so OpenJPEG's
// reduced level of the bare indices gives the indices the reader sees.
TEST(JPCReaderPalette, ReducedLevelIndicesClampToTheTable)
{
    Folder dir;
    const int width = 48, height = 40;
    writePnm(dir.file("idx.pgm"), indexPattern(width, height));
    writePaletteVrt(dir.file("short.vrt"), width, height, kShortTable);
    ASSERT_EQ(run("cd " + dir.path + " && gdal_translate -q -of JP2OpenJPEG -co RESOLUTIONS=2 short.vrt pal.jp2"), 0);
    ASSERT_EQ(run("opj_compress -i " + dir.file("idx.pgm") + " -o " + dir.file("idx.j2k") + " -n 2"), 0);
    ASSERT_EQ(run("opj_decompress -i " + dir.file("idx.j2k") + " -o " + dir.file("half.pgm") + " -r 1"), 0);
    const Image half = readPnm(dir.file("half.pgm"));
    ASSERT_EQ(half.bands, 1);
    const Image expected = expandClamped(half, kShortTable, 3);

    Opened opened(dir.file("pal.jp2"));
    ASSERT_EQ(opened.status, NV_SUCCESS);
    auto buffer = readAt(*opened.reader, 0.5, 0, 0, half.width, half.height);
    ASSERT_TRUE(buffer);
    expectEqual(*buffer, expected, 0, 0, allBands(3), "half resolution");
}

} // namespace

namespace {

using CountingMemory = test::CountingRequestMemory;

// The decode limit readers are opened with, for a scope.
struct DecodeLimit {
    explicit DecodeLimit(std::uint64_t bytes) { JPCReader::setDecodeMemoryLimit(bytes); }
    ~DecodeLimit() { JPCReader::setDecodeMemoryLimit(JPCReader::kDefaultDecodeMemoryLimit); }
};

} // namespace

// In a request's memory a read of a stream without levels books what the
// tiles and code-blocks of its scene hold: a read of the whole image what a
// whole read holds, a small region only its own part of its own tile (not
// its row of tiles), and a region of a stream whose whole read passes the
// decode limit its part too, not nothing. All of it goes back as the read
// ends, and the samples are the image's.
TEST(JPCReader, ReadsWithoutLevelsBookWhatTheirScenesHold)
{
    Folder dir;
    const Image image = pattern(1024, 512, 3, 255);
    writePnm(dir.file("in.ppm"), image);
    // 4 x 4 tiles, and one tile.
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.ppm") + " -o " + dir.file("tiled.j2k") + " -n 1 -t 256,128"), 0);
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.ppm") + " -o " + dir.file("one.j2k") + " -n 1"), 0);
    struct Case {
        const char* name;
        const char* file;
        // The decode limit passes the whole read's need (else the stream is
        // read region by region).
        bool wholeFits;
        int x, y, w, h;
        // What the read books, against the whole read's need.
        double least, most;
    };
    const Case cases[] = {
        {"whole image of 16 tiles", "tiled.j2k", true, 0, 0, 1024, 512, 1.0, 1.0},
        {"a region inside tile 0", "tiled.j2k", true, 16, 16, 64, 64, 0.01, 0.25},
        {"a region of two tiles' rows", "tiled.j2k", true, 200, 100, 100, 60, 0.01, 0.5},
        {"whole image of one tile", "one.j2k", true, 0, 0, 1024, 512, 1.0, 1.0},
        {"a region of one tile", "one.j2k", false, 384, 192, 256, 128, 0.05, 0.5},
        {"a region of one tile read whole", "one.j2k", true, 384, 192, 256, 128, 0.05, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t need = 0;
        {
            Opened opened(dir.file(c.file));
            ASSERT_EQ(opened.status, NV_SUCCESS);
            need = opened.reader->getWholeReadNeed();
        }
        ASSERT_GT(need, 0);
        const DecodeLimit limit(c.wholeFits ? JPCReader::kDefaultDecodeMemoryLimit : std::uint64_t(need) / 2);
        Opened opened(dir.file(c.file));
        ASSERT_EQ(opened.status, NV_SUCCESS);
        EXPECT_EQ(opened.reader->isSelective(), !c.wholeFits);
        const NVIScene scene(c.x, c.y, c.w, c.h, 1.0);
        CountingMemory memory(std::uint64_t(1) << 30);
        std::unique_ptr<NVISceneBuffer> buffer;
        {
            const RequestMemory::Scope scope(&memory);
            buffer = readAt(*opened.reader, 1.0, c.x, c.y, c.w, c.h);
        }
        ASSERT_TRUE(buffer);
        expectEqual(*buffer, image, c.x, c.y, allBands(3), c.name);
        EXPECT_EQ(std::int64_t(memory.most), opened.reader->getReadNeed(scene));
        EXPECT_GE(double(memory.most), c.least * double(need));
        EXPECT_LE(double(memory.most), c.most * double(need));
        EXPECT_EQ(memory.held, 0u);
    }
}
