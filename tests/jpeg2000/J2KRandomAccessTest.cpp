// Random access through the JPEG 2000 reader, counted rather than timed: the
// bytes a region reads from a tiled stream with tile and packet lengths, the
// persistent code-stream's reuse between reads, regions against a whole-image
// read at any number of decoding threads, and a byte limit against a file cut
// at that limit. Streams are written by opj_compress at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>


#include "foundation/NVIOStreamInf.h"
#include "geometry/NVIMultiResFilter.h"
#include "jpeg2000/J2KImageReader.h"
#include "jpeg2000/JPCReader.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/threads/orr_thread.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/RequestInterruptScope.h"
#include "J2KTestFiles.h"
#include "TestPipeline.h"

using namespace Norvane;
namespace fs = std::filesystem;

namespace {

using NorvaneTest::readFile;
using NorvaneTest::run;

using Bytes = std::vector<std::uint8_t>;

std::string tempFolder()
{
    // One per process: two runs of one build at once keep their own files.
    const std::string path =
        (fs::path(NV_TEST_BINARY_DIR) / "j2k-random-access-tmp" / std::to_string(::getpid())).string();
    fs::create_directories(path);
    return path;
}

int sample(int x, int y, int b) { return (x * 5 + y * 3 + (x ^ y) + b * 71 + ((x * y) >> 7)) & 255; }

void writePnm(const std::string& path, int width, int height, int bands)
{
    std::ofstream out(path, std::ios::binary);
    out << (bands == 1 ? "P5\n" : "P6\n") << width << " " << height << "\n255\n";
    std::vector<char> row(std::size_t(width) * bands);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++)
            for (int b = 0; b < bands; b++)
                row[std::size_t(x) * bands + b] = static_cast<char>(sample(x, y, b));
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

// A stream over bytes in memory that counts the bytes it hands out and how
// often it is opened.
class CountingStream : public NVIOStreamInf {
public:
    // `id` names the image: streams of one name are copies of one image.
    explicit CountingStream(const Bytes& data, std::string id = "counting") : data_(data), id_(std::move(id)) {}
    bool isEOF() override { return eof_; }
    bool isOpen() override { return open_; }
    NVStatus open() override
    {
        opens++;
        open_ = true;
        eof_ = false;
        pos_ = 0;
        return NV_SUCCESS;
    }
    NVStatus close() override
    {
        open_ = false;
        return NV_SUCCESS;
    }
    std::uint32_t read(void* buffer, std::uint32_t count) override
    {
        if (!open_)
            return 0;
        const std::size_t left = pos_ < std::int64_t(data_.size()) ? data_.size() - std::size_t(pos_) : 0;
        const std::size_t n = std::min<std::size_t>(count, left);
        std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += static_cast<std::int64_t>(n);
        bytesRead += static_cast<std::int64_t>(n);
        furthest = std::max(furthest, pos_);
        eof_ = n < count;
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t write(const void*, std::uint32_t) override { return 0; }
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override
    {
        const std::int64_t base = origin == Start ? 0 : origin == Current ? pos_ : std::int64_t(data_.size());
        // As a file: a position past the end is allowed and reads nothing.
        if (!open_ || base + offset < 0)
            return kInvalidArguments;
        pos_ = base + offset;
        eof_ = false;
        return NV_SUCCESS;
    }
    std::int64_t tell() override { return open_ ? pos_ : -1; }
    NVIOStreamInf* duplicate() override { return nullptr; }
    NVStatus getLastError() override { return NV_SUCCESS; }
    const char* getID() override { return id_.c_str(); }

    std::int64_t bytesRead = 0;
    // One past the last byte any read delivered.
    std::int64_t furthest = 0;
    int opens = 0;

private:
    const Bytes& data_;
    const std::string id_;
    std::int64_t pos_ = 0;
    bool open_ = false;
    bool eof_ = false;
};

// A reader over a counting stream; the stream outlives the reader.
// A decode limit for the readers made while it lives: a persistent reader
// keeps closed tiles within an eighth of it (16 MiB at most).
struct DecodeLimit {
    explicit DecodeLimit(std::uint64_t bytes) { JPCReader::setDecodeMemoryLimit(bytes); }
    ~DecodeLimit() { JPCReader::setDecodeMemoryLimit(JPCReader::kDefaultDecodeMemoryLimit); }
};

struct StreamReader {
    explicit StreamReader(const Bytes& data, float rate = -1.0f, bool persistent = true,
                          std::string id = "counting")
        : stream(data, std::move(id))
    {
        stream.open();
        status = reader->initialize(&stream, persistent, rate);
    }
    ~StreamReader() { reader->release(); }
    std::unique_ptr<NVISceneBuffer> read(const NVIScene& scene)
    {
        std::unique_ptr<NVISceneBuffer> buffer;
        EXPECT_EQ(test::readScene(*reader, scene, buffer), NV_SUCCESS);
        return buffer;
    }
    CountingStream stream;
    J2KImageReader* reader = J2KImageReader::create();
    NVStatus status = NV_FAILURE;
};

// The number of samples of `got` that differ from `want` at (x, y) of it.
int differences(const NVISceneBuffer& got, const NVISceneBuffer& want, std::uint32_t x, std::uint32_t y)
{
    int n = 0;
    for (std::uint32_t r = 0; r < got.getNumRows(); r++)
        for (std::uint32_t c = 0; c < got.getNumCols(); c++)
            for (std::uint16_t b = 0; b < got.getNumBands(); b++)
                n += test::sampleAt(got, c, r, b) != test::sampleAt(want, x + c, y + r, b);
    return n;
}

int differencesFromPattern(const NVISceneBuffer& got, int x, int y)
{
    int n = 0;
    for (std::uint32_t r = 0; r < got.getNumRows(); r++)
        for (std::uint32_t c = 0; c < got.getNumCols(); c++)
            n += test::sampleAt(got, c, r, 0) != sample(x + int(c), y + int(r), 0);
    return n;
}

class J2KRandomAccess : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string dir = tempFolder();
        // 4096 x 4096 grey in 1024 tiles, lossless, with tile-part and
        // packet lengths.
        writePnm(dir + "/big.pgm", 4096, 4096, 1);
        ASSERT_EQ(run("opj_compress -i " + dir + "/big.pgm -o " + dir + "/big.j2k -t 128,128 -TLM -PLT"), 0);
        big_ = new Bytes(readFile(dir + "/big.j2k"));
        // RGB, lossy in three layers, small precincts and code-blocks, so a
        // region reaches into every tile-part kind of address.
        writePnm(dir + "/rgb.ppm", 1000, 700, 3);
        const std::string options = " -t 256,256 -I -r 40,15,6 -n 4 -c [64,64],[32,32] -b 16,16 -p RPCL";
        ASSERT_EQ(run("opj_compress -i " + dir + "/rgb.ppm -o " + dir + "/rgb.j2k -TLM -PLT" + options), 0);
        rgb_ = new Bytes(readFile(dir + "/rgb.j2k"));
        // The same without tile-part and packet lengths: read front to back.
        ASSERT_EQ(run("opj_compress -i " + dir + "/rgb.ppm -o " + dir + "/plain.j2k" + options), 0);
        plain_ = new Bytes(readFile(dir + "/plain.j2k"));
        fs::remove_all(dir);
    }
    static void TearDownTestSuite()
    {
        delete big_;
        delete rgb_;
        delete plain_;
        big_ = rgb_ = plain_ = nullptr;
    }
    static Bytes* big_;
    static Bytes* rgb_;
    static Bytes* plain_;
};

Bytes* J2KRandomAccess::big_ = nullptr;
Bytes* J2KRandomAccess::rgb_ = nullptr;
Bytes* J2KRandomAccess::plain_ = nullptr;

// A 512 x 512 region on the tile grid reads its 16 tiles, the main header
// and the tile lengths: under 2% of the file. The stream is opened once for
// the reader's life; a second region reads only its own tiles, and the first
// region again reads nothing (its tiles are still held).
TEST_F(J2KRandomAccess, RegionReadsOnlyItsTilesAndTheCodestreamIsKept)
{
    ASSERT_FALSE(big_->empty());
    const auto size = static_cast<double>(big_->size());
    StreamReader r(*big_);
    ASSERT_EQ(r.status, NV_SUCCESS);
    ASSERT_EQ(r.reader->getWidth(), 4096u);

    const NVIScene first(1024, 2048, 512, 512, 1.0);
    auto buffer = r.read(first);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(differencesFromPattern(*buffer, 1024, 2048), 0);
    const std::int64_t afterFirst = r.stream.bytesRead;
    EXPECT_LT(double(afterFirst), 0.02 * size) << afterFirst << " of " << size;

    const NVIScene second(3000, 100, 300, 200, 1.0);
    buffer = r.read(second);
    EXPECT_EQ(differencesFromPattern(*buffer, 3000, 100), 0);
    const std::int64_t afterSecond = r.stream.bytesRead;
    // 3 x 2 tiles of the grid.
    EXPECT_LT(double(afterSecond - afterFirst), 0.01 * size);

    buffer = r.read(first);
    EXPECT_EQ(differencesFromPattern(*buffer, 1024, 2048), 0);
    EXPECT_EQ(r.stream.bytesRead, afterSecond);
    EXPECT_EQ(r.stream.opens, 1);
    EXPECT_GT(r.reader->getDecoderMemory(), 0u);
}

// Memory stays flat however many regions are read: past the reader's
// budget of closed tiles' bytes (here 2 MiB, an eighth of the decode limit)
// closed tiles are unloaded, and a region in unloaded tiles reads them
// again.
TEST_F(J2KRandomAccess, HeldMemoryStaysFlatOverManyRegions)
{
    ASSERT_FALSE(big_->empty());
    const DecodeLimit limit(16 << 20);
    StreamReader r(*big_);
    ASSERT_EQ(r.status, NV_SUCCESS);
    const auto region = [](int k) { return NVIScene(256 * (k % 16), 256 * ((k * 7 + k / 16) % 16), 256, 256, 1.0); };
    // 4 tiles a region: after 32 regions the budget of kept tiles is full,
    // and the next 32 regions, in other tiles, take nothing more.
    std::uint64_t full = 0, most = 0;
    for (int k = 0; k < 64; k++) {
        auto buffer = r.read(region(k));
        ASSERT_TRUE(buffer);
        EXPECT_EQ(differencesFromPattern(*buffer, 256 * (k % 16), 256 * ((k * 7 + k / 16) % 16)), 0) << k;
        if (k == 31)
            full = r.reader->getDecoderMemory();
        if (k > 31)
            most = std::max(most, r.reader->getDecoderMemory());
    }
    EXPECT_LE(most, full + full / 10) << full;
    const std::int64_t before = r.stream.bytesRead;
    r.read(region(0));
    EXPECT_GT(r.stream.bytesRead, before);
}

// Within the budget, closed tiles are kept however many they are: after
// regions over 128 tiles, the first region is read from what is kept.
TEST_F(J2KRandomAccess, ClosedTilesAreKeptByTheirBytesNotTheirCount)
{
    ASSERT_FALSE(big_->empty());
    StreamReader r(*big_);
    const auto region = [](int k) { return NVIScene(256 * (k % 16), 256 * ((k * 7 + k / 16) % 16), 256, 256, 1.0); };
    for (int k = 0; k < 32; k++)
        ASSERT_TRUE(r.read(region(k)));
    ASSERT_LT(r.reader->getDecoderMemory(), JPCReader::kTileCacheBytes);
    const std::int64_t before = r.stream.bytesRead;
    auto buffer = r.read(region(0));
    ASSERT_TRUE(buffer);
    EXPECT_EQ(differencesFromPattern(*buffer, 0, 0), 0);
    EXPECT_EQ(r.stream.bytesRead, before);
}

// Random regions at every resolution through one persistent reader equal
// the same window of a whole-image read by a fresh reader, and the results do
// not depend on the number of decoding threads.
TEST_F(J2KRandomAccess, RegionsEqualTheWholeImageAtAnyThreadCount)
{
    ASSERT_FALSE(rgb_->empty());
    const double mags[] = {1.0, 0.5, 0.25, 0.125};
    std::vector<std::unique_ptr<NVISceneBuffer>> whole;
    for (double mag : mags) {
        StreamReader fresh(*rgb_);
        ASSERT_EQ(fresh.status, NV_SUCCESS);
        std::uint32_t w = 0, h = 0;
        ASSERT_EQ(fresh.reader->getDimsAtMag(mag, w, h), NV_SUCCESS);
        whole.push_back(fresh.read(NVIScene(0, 0, w, h, mag)));
        ASSERT_TRUE(whole.back());
    }
    for (int threads : {0, 1, 2, 4}) {
        SCOPED_TRACE(threads);
        orr_thread_env env;
        if (threads > 0) {
            ASSERT_TRUE(env.create());
            for (int t = 1; t < threads; t++)
                ASSERT_TRUE(env.add_thread());
        }
        {
            // The reader goes before the environment.
            StreamReader r(*rgb_);
            ASSERT_EQ(r.status, NV_SUCCESS);
            r.reader->setThreadEnv(threads > 0 ? &env : nullptr);
            std::mt19937 random(17);
            for (int i = 0; i < 12; i++) {
                const std::size_t level = random() % 4;
                const NVISceneBuffer& all = *whole[level];
                const std::uint32_t w = 1 + random() % std::min<std::uint32_t>(300, all.getNumCols());
                const std::uint32_t h = 1 + random() % std::min<std::uint32_t>(300, all.getNumRows());
                const std::uint32_t x = random() % (all.getNumCols() - w + 1);
                const std::uint32_t y = random() % (all.getNumRows() - h + 1);
                auto buffer = r.read(NVIScene(x, y, w, h, mags[level]));
                ASSERT_TRUE(buffer);
                EXPECT_EQ(differences(*buffer, all, x, y), 0)
                    << x << "," << y << " " << w << "x" << h << " at " << mags[level];
            }
        }
        if (threads > 0) {
            EXPECT_TRUE(env.destroy());
        }
    }
}

// A byte limit reads as the same stream cut at that limit, and reads no
// further (the format detection reads the file's first bytes once more),
// with tile-part and packet lengths to seek by or without them.
TEST_F(J2KRandomAccess, ByteLimitEqualsATruncatedFile)
{
    for (const Bytes* stream : {plain_, rgb_}) {
        ASSERT_FALSE(stream->empty());
        SCOPED_TRACE(stream == rgb_ ? "TLM and PLT" : "no lengths");
        for (float rate : {0.5f, 2.0f}) {
            SCOPED_TRACE(rate);
            StreamReader limited(*stream, rate);
            ASSERT_EQ(limited.status, NV_SUCCESS);
            const std::int64_t limit = limited.reader->getMember()->getMaxBytes();
            ASSERT_GT(limit, 0);
            ASSERT_LT(limit, std::int64_t(stream->size()));
            const Bytes cut(stream->begin(), stream->begin() + limit);
            StreamReader truncated(cut);
            ASSERT_EQ(truncated.status, NV_SUCCESS);
            // The whole image, then a region in the last tiles; neither read
            // goes past the limit.
            for (const NVIScene& scene : {NVIScene(0, 0, 1000, 700, 1.0), NVIScene(700, 500, 300, 200, 1.0)}) {
                limited.stream.bytesRead = 0;
                limited.stream.furthest = 0;
                auto got = limited.read(scene);
                auto want = truncated.read(scene);
                ASSERT_TRUE(got && want);
                EXPECT_EQ(differences(*got, *want, 0, 0), 0);
                EXPECT_LE(limited.stream.furthest, limit);
            }
        }
    }
}

// opj_compress options of a stream, and what they make of it.
struct Layout {
    const char* name;
    const char* options;
};

// A thumbnail reads the lowest resolution of every tile. Whatever the
// progression order and with or without packet lengths, the codec memory a
// persistent reader books for it is that of the closed tiles its budget of
// bytes keeps (256 KiB here, an eighth of a decode limit of 2 MiB) at most,
// not the sum of all tiles (which holding the data of every block parsed on
// the way to the lowest resolution's packets, or every closed tile until the
// read ends, would give), and the samples are those a one-read reader
// decodes. A full-resolution region read afterwards gets all of its data
// back.
TEST(J2KThumbnailMemory, ManyTilesHoldTheDataOfAFewAtATime)
{
    const Layout layouts[] = {
        {"LRCP without packet lengths", "-p LRCP"},
        {"RLCP without packet lengths", "-p RLCP"},
        {"CPRL without packet lengths", "-p CPRL"},
        {"RPCL with packet lengths", "-p RPCL -PLT -TLM"},
    };
    const std::string dir = tempFolder() + "/thumb-" + std::to_string(::getpid());
    fs::create_directories(dir);
    // 256 tiles in one column, three quality layers, lossless at the last.
    writePnm(dir + "/strip.pgm", 128, 16384, 1);
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string j2k = dir + "/strip.j2k";
        ASSERT_EQ(run("opj_compress -i " + dir + "/strip.pgm -o " + j2k + " -t 128,64 -n 4 -r 8,3,1 " +
                      layout.options),
                  0);
        const Bytes data = readFile(j2k);
        ASSERT_FALSE(data.empty());

        const double mag = 0.125;
        StreamReader once(data, -1.0f, false);
        ASSERT_EQ(once.status, NV_SUCCESS);
        auto want = once.read(NVIScene(0, 0, 16, 2048, mag));
        ASSERT_TRUE(want);

        const DecodeLimit limit(2 << 20);
        StreamReader r(data);
        ASSERT_EQ(r.status, NV_SUCCESS);
        auto got = r.read(NVIScene(0, 0, 16, 2048, mag));
        ASSERT_TRUE(got);
        EXPECT_EQ(differences(*got, *want, 0, 0), 0);
        const orr_codestream& cs = *r.reader->getMember()->getCodestream();
        const std::int64_t peak = cs.get_compressed_data_memory(true) + cs.get_compressed_state_memory(true);
        EXPECT_LT(peak, std::int64_t(data.size()) / 3) << peak << " of " << data.size();

        auto region = r.read(NVIScene(5, 9000, 50, 300, 1.0));
        ASSERT_TRUE(region);
        EXPECT_EQ(differencesFromPattern(*region, 5, 9000), 0);
        // The thumbnail again, after the tiles it left were read in full.
        got = r.read(NVIScene(0, 0, 16, 2048, mag));
        ASSERT_TRUE(got);
        EXPECT_EQ(differences(*got, *want, 0, 0), 0);
    }
    fs::remove_all(dir);
}

// A thumbnail of the reader's image through the reduction filter; the
// bytes the read takes beyond what the filter's open read.
std::int64_t readThumbnail(StreamReader& r, const NVIScene& thumbnail, std::unique_ptr<NVISceneBuffer>& got)
{
    NVIMultiResFilter* filter = NVIMultiResFilter::create();
    if (filter->initialize(r.reader, 1.0, 1.0 / 64, 1.0) != NV_SUCCESS) {
        ADD_FAILURE() << "the filter does not open";
        filter->release();
        return 0;
    }
    const std::int64_t opened = r.stream.bytesRead;
    EXPECT_EQ(test::readScene(*filter, thumbnail, got), NV_SUCCESS);
    filter->release();
    return r.stream.bytesRead - opened;
}

// A thumbnail of a stream without wavelet levels reduces its full
// resolution. However its tiles, precincts and layers lie, the stream is
// read once (a read per thumbnail row would walk the packets ahead of that
// row again each time: dozens of times the stream's bytes here), and the
// samples are those the same reduction of the image itself gives.
TEST(J2KThumbnailWithoutLevels, ReadsTheStreamOnce)
{
    const Layout layouts[] = {
        {"4x4 code-blocks in one precinct", "-b 4,4"},
        {"16x16 precincts, three layers", "-c [16,16] -r 4,2,1"},
        {"256x256 tiles, two layers", "-t 256,256 -r 2,1"},
    };
    const std::string dir = tempFolder() + "/flat-" + std::to_string(::getpid());
    fs::create_directories(dir);
    constexpr int kSide = 1024;
    writePnm(dir + "/flat.pgm", kSide, kSide, 1);
    const NVIScene thumbnail(0, 0, 64, 64, 1.0 / 16);

    // The pattern itself through the same reduction.
    auto* pattern = new test::TestImageReader(kSide, kSide, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8),
                                              [](std::uint16_t, std::uint32_t c, std::uint32_t r) {
                                                  return double(sample(int(c), int(r), 0));
                                              });
    NVIMultiResFilter* patternFilter = NVIMultiResFilter::create();
    ASSERT_EQ(patternFilter->initialize(pattern, 1.0, 1.0 / 64, 1.0), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> want;
    ASSERT_EQ(test::readScene(*patternFilter, thumbnail, want), NV_SUCCESS);
    patternFilter->release();
    pattern->release();

    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::string j2k = dir + "/flat.j2k";
        ASSERT_EQ(run("opj_compress -i " + dir + "/flat.pgm -o " + j2k + " -n 1 " + layout.options), 0);
        const Bytes data = readFile(j2k);
        ASSERT_FALSE(data.empty());
        StreamReader r(data);
        ASSERT_EQ(r.status, NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> got;
        const std::int64_t read = readThumbnail(r, thumbnail, got);
        ASSERT_TRUE(got);
        EXPECT_LE(read, std::int64_t(data.size()));
        EXPECT_EQ(differences(*got, *want, 0, 0), 0);
    }
    fs::remove_all(dir);
}

// Read whole, such a stream holds all its code-blocks' state and data at
// once: it is read so only where that fits the decode limit ("maxmemory"),
// and where its rows are not cheaper to read one by one.
// Beyond it the thumbnail is read row by row, each row walking the packets
// again (more bytes than the stream holds), and is still answered, with the
// same samples.
TEST(J2KThumbnailWithoutLevels, IsReadWholeOnlyWhereItFitsTheDecodeLimit)
{
    const std::string dir = tempFolder() + "/flat-limit-" + std::to_string(::getpid());
    fs::create_directories(dir);
    constexpr int kSide = 512;
    writePnm(dir + "/flat.pgm", kSide, kSide, 1);
    // 16,384 code-blocks in one precinct: about 3 MiB read whole.
    ASSERT_EQ(run("opj_compress -i " + dir + "/flat.pgm -o " + dir + "/flat.j2k -n 1 -b 4,4"), 0);
    const Bytes data = readFile(dir + "/flat.j2k");
    ASSERT_FALSE(data.empty());
    const NVIScene thumbnail(0, 0, 32, 32, 1.0 / 16);
    struct Row {
        const char* name;
        std::uint64_t limit;
        bool whole;
    };
    const Row rows[] = {
        {"the default limit", JPCReader::kDefaultDecodeMemoryLimit, true},
        {"8 MiB", 8 << 20, true},
        {"2 MiB", 2 << 20, false},
    };
    // Empty packets in one precinct: its rows cost next to nothing to read
    // one by one, less than a whole read's samples.
    {
        Bytes empty = {0xff, 0x4f, 0xff, 0x51, 0, 41, 0, 0};
        for (const std::uint32_t v : {4096u, 4096u, 0u, 0u, 4096u, 4096u, 0u, 0u})
            empty.insert(empty.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                                       std::uint8_t(v)});
        empty.insert(empty.end(), {0, 1, 7, 1, 1, 0xff, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 4, 4, 0, 1,
                                   0xff, 0x5c, 0, 4, 0x40, 8 << 3, 0xff, 0x90, 0, 10, 0, 0, 0, 0, 0, 15, 0, 1,
                                   0xff, 0x93, 0, 0xff, 0xd9});
        StreamReader r(empty);
        ASSERT_EQ(r.status, NV_SUCCESS);
        EXPECT_TRUE(r.reader->isSelective());
    }
    // More tiles times components than the open counts (65,535 tiles of one
    // sample, 65 components): what a whole read holds cannot be told, and
    // the stream is read row by row, on the safe side.
    {
        constexpr int kComponents = 65;
        Bytes many = {0xff, 0x4f, 0xff, 0x51, 0, 38 + 3 * kComponents, 0, 0};
        for (const std::uint32_t v : {65535u, 1u, 0u, 0u, 1u, 1u, 0u, 0u})
            many.insert(many.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                                     std::uint8_t(v)});
        many.insert(many.end(), {0, kComponents});
        for (int c = 0; c < kComponents; c++)
            many.insert(many.end(), {7, 1, 1});
        many.insert(many.end(), {0xff, 0x52, 0, 12, 0, 0, 0, 1, 0, 0, 4, 4, 0, 1, 0xff, 0x5c, 0, 4, 0x40, 8 << 3,
                                 0xff, 0x90, 0, 10, 0, 0, 0, 0, 0, 12 + 2 + kComponents, 0, 1, 0xff, 0x93});
        many.insert(many.end(), kComponents, 0);
        many.insert(many.end(), {0xff, 0xd9});
        StreamReader r(many);
        ASSERT_EQ(r.status, NV_SUCCESS);
        EXPECT_EQ(r.reader->getMember()->getWholeReadNeed(), -1);
        EXPECT_TRUE(r.reader->isSelective());
    }
    std::unique_ptr<NVISceneBuffer> first;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DecodeLimit limit(row.limit);
        StreamReader r(data);
        ASSERT_EQ(r.status, NV_SUCCESS);
        EXPECT_EQ(r.reader->isSelective(), !row.whole);
        std::unique_ptr<NVISceneBuffer> got;
        const std::int64_t read = readThumbnail(r, thumbnail, got);
        ASSERT_TRUE(got);
        EXPECT_EQ(read <= std::int64_t(data.size()), row.whole);
        if (first)
            EXPECT_EQ(differences(*got, *first, 0, 0), 0);
        else
            first = std::move(got);
    }
    // The same stream with its one tile-part running to the stream's end
    // (Psot 0): measured alike at the open, without reading its bytes.
    {
        Bytes toTheEnd = data;
        const std::uint8_t sot[] = {0xff, 0x90, 0, 10};
        const auto at = std::search(toTheEnd.begin(), toTheEnd.end(), std::begin(sot), std::end(sot));
        ASSERT_NE(at, toTheEnd.end());
        std::fill(at + 6, at + 10, std::uint8_t(0));
        StreamReader r(toTheEnd);
        ASSERT_EQ(r.status, NV_SUCCESS);
        EXPECT_FALSE(r.reader->isSelective());
        EXPECT_LT(r.stream.bytesRead, std::int64_t(toTheEnd.size() / 4));
        std::unique_ptr<NVISceneBuffer> got;
        readThumbnail(r, thumbnail, got);
        ASSERT_TRUE(got);
        EXPECT_EQ(differences(*got, *first, 0, 0), 0);
    }
    fs::remove_all(dir);
}

// grk_compress numbers a tile's later tile-parts' SOP segments ahead of
// their packets: at the jump where tile-part 1 starts, the reader looks over
// the tile's whole run of tile-parts, reading them all again from the
// tile's first. A stop of the request that lands while it looks (once the
// reads have taken twice the bytes before tile-part 1: tile-part 0 read
// again) is heard there: the read ends as stopped before it has taken as
// many bytes as the stream holds, where the look alone reads them all.
TEST(J2KSopNumbering, AStopLandingWhileTheTilePartsAreLookedAtEndsTheRead)
{
    const std::string dir = tempFolder() + "/sop-stop";
    fs::create_directories(dir);
    writePnm(dir + "/rgb.ppm", 1024, 768, 3);
    ASSERT_EQ(run("grk_compress -i " + dir + "/rgb.ppm -o " + dir + "/grk.j2k -S -u L -r 20,5,1"), 0);
    const Bytes data = readFile(dir + "/grk.j2k");
    fs::remove_all(dir);
    // The second SOT segment: tile-part 1 of the one tile.
    const std::uint8_t sot[] = {0xff, 0x90, 0, 10};
    const auto first = std::search(data.begin(), data.end(), std::begin(sot), std::end(sot));
    ASSERT_NE(first, data.end());
    const std::int64_t psot = (std::int64_t(first[6]) << 24) | (first[7] << 16) | (first[8] << 8) | first[9];
    const std::int64_t tilePart1 = std::int64_t(first - data.begin()) + psot;
    ASSERT_LT(4 * tilePart1, std::int64_t(data.size()));

    struct StopLate : NVIInterruptDelegate {
        const CountingStream* stream = nullptr;
        std::int64_t from = 0;
        NVStatus checkInterrupt() override { return stream->bytesRead >= from ? NVI_INTERRUPTED : NV_SUCCESS; }
    } stop;
    StreamReader r(data);
    ASSERT_EQ(r.status, NV_SUCCESS);
    stop.stream = &r.stream;
    stop.from = 2 * tilePart1;
    const RequestInterruptScope scope(&stop);
    std::unique_ptr<NVISceneBuffer> got;
    EXPECT_EQ(test::readScene(*r.reader, NVIScene(0, 0, 1024, 768, 1.0), got), NVI_INTERRUPTED);
    EXPECT_LT(r.stream.bytesRead, std::int64_t(data.size()));
}

// Where a rewritten stream sets the coding its main header's COD held.
enum class CodingPlace { TilePartCod, MainCoc, TilePartCoc };

// An opj_compress stream (one component or a few, without TLM) rewritten so
// that the coding of its main header's COD is set at `place` instead,
// while the COD itself says code-blocks of 2^(`mainBlocks` + 2) samples:
// the same picture, coded alike, told elsewhere. Tile-part lengths are
// fixed for the segments added to the first tile-part of each tile.
Bytes codingSetElsewhere(const Bytes& plain, CodingPlace place, std::uint8_t mainBlocks)
{
    const auto be16 = [&](std::size_t at) { return std::size_t(plain.at(at) << 8 | plain.at(at + 1)); };
    const auto segment = [](std::uint8_t code, const Bytes& body) {
        Bytes s = {0xff, code, std::uint8_t((body.size() + 2) >> 8), std::uint8_t(body.size() + 2)};
        s.insert(s.end(), body.begin(), body.end());
        return s;
    };
    Bytes out(plain.begin(), plain.begin() + 2);
    Bytes cod;
    std::size_t components = 0, at = 2;
    while (be16(at) != 0xff90) {
        const std::size_t code = be16(at), length = be16(at + 2);
        EXPECT_NE(code, 0xff55u) << "tile-part lengths are not rewritten";
        Bytes body(plain.begin() + std::ptrdiff_t(at + 4), plain.begin() + std::ptrdiff_t(at + 2 + length));
        if (code == 0xff51)
            components = std::size_t(body.at(34) << 8 | body.at(35));
        if (code == 0xff52) {
            cod = body;
            body[6] = body[7] = mainBlocks;
        }
        const Bytes rewritten = segment(std::uint8_t(code), body);
        out.insert(out.end(), rewritten.begin(), rewritten.end());
        if (code == 0xff52 && place == CodingPlace::MainCoc)
            for (std::size_t c = 0; c < components; c++) {
                Bytes coc = {std::uint8_t(c), std::uint8_t(cod[0] & 1)};
                coc.insert(coc.end(), cod.begin() + 5, cod.end());
                const Bytes s = segment(0x53, coc);
                out.insert(out.end(), s.begin(), s.end());
            }
        at += 2 + length;
    }
    // The segments the first tile-part of each tile gains.
    Bytes own;
    if (place == CodingPlace::TilePartCod)
        own = segment(0x52, cod);
    for (std::size_t c = 0; place == CodingPlace::TilePartCoc && c < components; c++) {
        Bytes coc = {std::uint8_t(c), std::uint8_t(cod[0] & 1)};
        coc.insert(coc.end(), cod.begin() + 5, cod.end());
        const Bytes s = segment(0x53, coc);
        own.insert(own.end(), s.begin(), s.end());
    }
    while (at + 12 <= plain.size() && be16(at) == 0xff90) {
        const std::size_t psot = be16(at + 6) << 16 | be16(at + 8);
        EXPECT_GT(psot, 12u) << "a tile-part that runs to the end is not rewritten";
        Bytes sot(plain.begin() + std::ptrdiff_t(at), plain.begin() + std::ptrdiff_t(at + 12));
        const bool first = plain.at(at + 10) == 0;
        const std::size_t grown = psot + (first ? own.size() : 0);
        for (int k = 0; k < 4; k++)
            sot[std::size_t(6 + k)] = std::uint8_t(grown >> (24 - 8 * k));
        out.insert(out.end(), sot.begin(), sot.end());
        if (first)
            out.insert(out.end(), own.begin(), own.end());
        out.insert(out.end(), plain.begin() + std::ptrdiff_t(at + 12), plain.begin() + std::ptrdiff_t(at + psot));
        at += psot;
    }
    out.insert(out.end(), plain.begin() + std::ptrdiff_t(at), plain.end());
    return out;
}

// The samples of a binary PGM or PPM (whatever its header's layout).
Bytes pnmSamples(const Bytes& file, std::size_t count)
{
    return file.size() < count ? Bytes() : Bytes(file.end() - std::ptrdiff_t(count), file.end());
}

// What a whole read holds comes from the coding each tile-component is
// read with: its tile's COC or COD (in the tile's first tile-part header),
// else the main header's COC or COD. The 4 x 4 code-blocks of a stream set
// in a tile-part's COD or COC, or in the main header's COC, under a main
// COD of 64 x 64 (the picture opj_decompress gives is the file's own) are
// counted as in the plain stream: its need is the same and it is read row
// by row where the plain stream is. A 64 x 64 stream whose main COD says
// 4 x 4 and whose tile-part COD says 64 x 64 is read as the plain 64 x 64
// stream.
TEST(J2KThumbnailWithoutLevels, IsEstimatedWithEveryCodingThatApplies)
{
    const std::string dir = tempFolder() + "/flat-coding-" + std::to_string(::getpid());
    fs::create_directories(dir);
    constexpr int kSide = 512;
    writePnm(dir + "/flat.pgm", kSide, kSide, 1);
    const Bytes picture = pnmSamples(readFile(dir + "/flat.pgm"), std::size_t(kSide) * kSide);
    ASSERT_EQ(run("opj_compress -i " + dir + "/flat.pgm -o " + dir + "/small.j2k -n 1 -b 4,4"), 0);
    ASSERT_EQ(run("opj_compress -i " + dir + "/flat.pgm -o " + dir + "/large.j2k -n 1"), 0);
    const Bytes small = readFile(dir + "/small.j2k"), large = readFile(dir + "/large.j2k");
    ASSERT_FALSE(small.empty());
    ASSERT_FALSE(large.empty());
    const NVIScene thumbnail(0, 0, 32, 32, 1.0 / 16);

    // The plain streams' needs (the 4 x 4 one's about 3 MiB) and the
    // thumbnail.
    std::int64_t smallNeed = 0, largeNeed = 0;
    std::unique_ptr<NVISceneBuffer> want;
    {
        StreamReader r(small);
        ASSERT_EQ(r.status, NV_SUCCESS);
        smallNeed = r.reader->getMember()->getWholeReadNeed();
        readThumbnail(r, thumbnail, want);
        ASSERT_TRUE(want);
        StreamReader l(large);
        ASSERT_EQ(l.status, NV_SUCCESS);
        largeNeed = l.reader->getMember()->getWholeReadNeed();
    }
    ASSERT_GT(smallNeed, std::int64_t(2) << 20);
    ASSERT_LT(largeNeed, std::int64_t(1) << 20);

    struct Case {
        const char* name;
        const Bytes& plain;
        CodingPlace place;
        std::uint8_t mainBlocks; // 0: 4 x 4, 4: 64 x 64
        std::int64_t need;
    };
    const Case cases[] = {
        {"4 x 4 in a tile-part COD", small, CodingPlace::TilePartCod, 4, smallNeed},
        {"4 x 4 in a main COC", small, CodingPlace::MainCoc, 4, smallNeed},
        {"4 x 4 in a tile-part COC", small, CodingPlace::TilePartCoc, 4, smallNeed},
        {"64 x 64 in a tile-part COD, 4 x 4 in the main COD", large, CodingPlace::TilePartCod, 0, largeNeed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = codingSetElsewhere(c.plain, c.place, c.mainBlocks);
        NorvaneTest::writeFile(dir + "/moved.j2k", data);
        ASSERT_EQ(run("opj_decompress -i " + dir + "/moved.j2k -o " + dir + "/moved.pgm"), 0);
        EXPECT_EQ(pnmSamples(readFile(dir + "/moved.pgm"), picture.size()), picture);
        for (const std::uint64_t limit : {std::uint64_t(2) << 20, std::uint64_t(8) << 20}) {
            SCOPED_TRACE(limit);
            const DecodeLimit decodeLimit(limit);
            StreamReader r(data);
            ASSERT_EQ(r.status, NV_SUCCESS);
            // The segments added are a few bytes of tile-part data.
            const std::int64_t need = r.reader->getMember()->getWholeReadNeed();
            EXPECT_NEAR(double(need), double(c.need), double(c.need) / 100);
            EXPECT_EQ(r.reader->isSelective(), std::uint64_t(c.need) > limit);
            std::unique_ptr<NVISceneBuffer> got;
            readThumbnail(r, thumbnail, got);
            ASSERT_TRUE(got);
            EXPECT_EQ(differences(*got, *want, 0, 0), 0);
        }
    }
    fs::remove_all(dir);
}

// An account with room for whatever its readers ask.
class RoomyAccount : public ReaderMemoryAccount {
protected:
    std::int64_t makeRoomLocked(const ReaderMemoryEntry&, std::int64_t need) override { return need; }
    void releaseGivenUp() override {}
    std::int64_t readerBound() const override { return std::int64_t(1) << 40; }
    std::int64_t readStep() const override { return 16 << 20; }
};

// A whole read of that stream takes about 3 MiB of code buffers and
// precinct objects. Once its tile goes (unloaded as the read ends, beyond
// a reader's bound of 1 MiB under a limit of 8 MiB; or kept in the entry it
// books in, then unloaded as the reader leaves it), the reader gives them
// back: nothing large is left free for the code-stream to give back after.
TEST(J2KThumbnailWithoutLevels, AReaderGivesBackWhatItsTileLeavesFree)
{
    const std::string dir = tempFolder() + "/flat-free-" + std::to_string(::getpid());
    fs::create_directories(dir);
    writePnm(dir + "/flat.pgm", 512, 512, 1);
    ASSERT_EQ(run("opj_compress -i " + dir + "/flat.pgm -o " + dir + "/flat.j2k -n 1 -b 4,4"), 0);
    const Bytes data = readFile(dir + "/flat.j2k");
    fs::remove_all(dir);
    ASSERT_FALSE(data.empty());
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "kept, then unloaded as the reader leaves its entry" : "unloaded as the read ends");
        const DecodeLimit limit(cut ? JPCReader::kDefaultDecodeMemoryLimit : 8 << 20);
        const auto account = std::make_shared<RoomyAccount>();
        StreamReader r(data);
        ASSERT_EQ(r.status, NV_SUCCESS);
        r.reader->setMemoryEntry(cut ? std::make_shared<ReaderMemoryEntry>(account) : nullptr);
        std::unique_ptr<NVISceneBuffer> got;
        readThumbnail(r, NVIScene(0, 0, 32, 32, 1.0 / 16), got);
        ASSERT_TRUE(got);
        EXPECT_EQ(account->getHeld() > (1 << 20), cut) << account->getHeld();
        if (cut)
            r.reader->setMemoryEntry(nullptr);
        EXPECT_EQ(account->getHeld(), 0);
        EXPECT_LT(r.reader->getMember()->getCodestream()->release_free_memory(0), 256 << 10);
    }
}

} // namespace
