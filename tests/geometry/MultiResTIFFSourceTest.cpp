// Reductions of a TIFF through the multi-resolution filter: the filter reads
// a tiled or stripped file one output row at a time at strong reductions, so
// the reader must keep its decoded tiles from read to read. The reader counts
// its decodes; each tile a read touches is decoded once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>

#include "FakeSource.h"
#include "foundation/NVFileSpec.h"
#include "foundation/StatusData.h"
#include "geometry/NVIMultiResFilter.h"
#include "formats/tiff/TIFFXImageReader.h"
#include "pipeline/NVIInterruptDelegate.h"

namespace Norvane {
namespace {

using geometry_test::readScene;
using geometry_test::sampleAt;

struct TempFolder {
    TempFolder()
    {
        char name[] = "/tmp/nv-multires-tiff-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempFolder()
    {
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string path;
};

// A grey 4096x4096 image whose pixels differ from tile to tile and row to
// row, written by GDAL with the given creation options.
void writeTIFF(const std::string& file, const std::vector<std::string>& options)
{
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
    constexpr int kSize = 4096;
    std::unique_ptr<GDALDataset> memory(
        GetGDALDriverManager()->GetDriverByName("MEM")->Create("", kSize, kSize, 1, GDT_Byte, nullptr));
    std::vector<unsigned char> row(kSize);
    for (int r = 0; r < kSize; ++r) {
        for (int c = 0; c < kSize; ++c)
            row[std::size_t(c)] = static_cast<unsigned char>(c * 7 + r * 13 + (c >> 8) * 31);
        ASSERT_EQ(memory->GetRasterBand(1)->RasterIO(GF_Write, 0, r, kSize, 1, row.data(), kSize, 1, GDT_Byte, 0, 0,
                                                     nullptr),
                  CE_None);
    }
    CPLStringList list;
    for (const std::string& option : options)
        list.AddString(option.c_str());
    std::unique_ptr<GDALDataset> written(GetGDALDriverManager()->GetDriverByName("GTiff")->CreateCopy(
        file.c_str(), memory.get(), FALSE, list.List(), nullptr, nullptr));
    ASSERT_TRUE(written);
}

struct Chain {
    TIFFXImageReader* reader = nullptr;
    NVIMultiResFilter* filter = nullptr;
    ~Chain()
    {
        if (filter)
            filter->release();
        if (reader)
            reader->release();
    }
};

void open(Chain& chain, const std::string& file, double minimum = 1.0 / 1024)
{
    chain.reader = TIFFXImageReader::create();
    ASSERT_EQ(chain.reader->initialize(NVFileSpec(file.c_str(), NVFileSpec::kUTF8)), NV_SUCCESS);
    chain.filter = NVIMultiResFilter::create();
    ASSERT_EQ(chain.filter->initialize(chain.reader, 1.0, minimum, 1.0), NV_SUCCESS);
}

struct CountCase {
    const char* name;
    std::vector<std::string> options;
    NVIScene scene;
    // Tiles (strips) under the scene's source rectangle.
    std::uint64_t covered;
};

TEST(MultiResTIFFSource, StrongReductionsDecodeEachTileOnce)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const NVIPixel grey(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    const std::vector<std::string> tiled = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE"};
    const std::vector<std::string> stripped = {"BLOCKYSIZE=16", "COMPRESS=DEFLATE"};
    const std::vector<CountCase> cases = {
        // A 256x256 tile at 1/8: 2048x2048 source pixels, 8x8 tiles.
        {"tiled-eighth", tiled, NVIScene(256, 256, 256, 256, 0.125), 64},
        // A 256-pixel thumbnail reads every tile of the image, 16x16 of them.
        {"tiled-thumbnail", tiled, NVIScene(0, 0, 256, 256, 1.0 / 16), 256},
        // The same over 16-row strips: 128 strips under half the image.
        {"stripped-eighth", stripped, NVIScene(256, 256, 256, 256, 0.125), 128},
        {"stripped-thumbnail", stripped, NVIScene(0, 0, 256, 256, 1.0 / 16), 256},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.path + "/" + c.name + ".tif";
        writeTIFF(file, c.options);
        Chain chain;
        open(chain, file);
        ASSERT_TRUE(chain.reader->isSelective());
        std::unique_ptr<NVISceneBuffer> counted;
        ASSERT_EQ(readScene(*chain.filter, grey, c.scene, counted), NV_SUCCESS);
        EXPECT_EQ(chain.reader->getTilesDecoded(), c.covered);

        // Tiles kept from earlier reads of other places do not stand in for
        // the ones a read needs: the pixels are those of a fresh reader.
        Chain warm;
        open(warm, file);
        std::unique_ptr<NVISceneBuffer> other;
        ASSERT_EQ(readScene(*warm.filter, grey, NVIScene(0, 0, 256, 256, 0.125), other), NV_SUCCESS);
        ASSERT_EQ(readScene(*warm.filter, grey, NVIScene(100, 300, 300, 200, 0.125), other), NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> again;
        ASSERT_EQ(readScene(*warm.filter, grey, c.scene, again), NV_SUCCESS);
        bool same = true;
        for (std::uint32_t r = 0; r < counted->getNumRows() && same; ++r)
            same = std::memcmp(counted->getSampleAddr(0, r, 0), again->getSampleAddr(0, r, 0),
                               counted->getNumCols()) == 0;
        EXPECT_TRUE(same);
    }
}

// A TIFF of one strip spanning a width x height image, written byte by byte: the
// strip is absent (offset and byte count 0) unless data is given. Grey
// samples, or palette indexes whose table gives index i the grey i * 13 and
// index 0 a colour of its own.
struct OneStripTIFF {
    bool big = false;
    std::uint16_t bits = 8;
    bool palette = false;
    std::uint16_t compression = 1;
    std::vector<unsigned char> data;
};

void writeOneStripTIFF(const std::string& file, std::uint32_t width, std::uint32_t height, const OneStripTIFF& t)
{
    std::vector<unsigned char> out;
    auto put = [&out](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    const int offsetBytes = t.big ? 8 : 4;
    std::vector<unsigned char> table;
    if (t.palette) {
        for (int band = 0; band < 3; ++band)
            for (std::uint32_t i = 0; i < (1u << t.bits); ++i) {
                const std::uint16_t v = std::uint16_t((i == 0 ? 0x40 * (band + 1) : i * 13) % 256 * 257);
                table.push_back(static_cast<unsigned char>(v));
                table.push_back(static_cast<unsigned char>(v >> 8));
            }
    }
    struct Entry {
        std::uint16_t tag, type;
        std::uint64_t count, value;
    };
    const std::uint16_t longType = t.big ? 16 : 4;
    std::vector<Entry> entries = {{256, 4, 1, width},
                                  {257, 4, 1, height},
                                  {258, 3, 1, t.bits},
                                  {259, 3, 1, t.compression},
                                  {262, 3, 1, t.palette ? 3u : 1u},
                                  {273, longType, 1, 0},
                                  {277, 3, 1, 1},
                                  {278, 4, 1, height},
                                  {279, longType, 1, t.data.size()}};
    if (t.palette)
        entries.push_back({320, 3, table.size() / 2, 0});
    const std::uint64_t header = t.big ? 16 : 8;
    const std::uint64_t ifd = (t.big ? 8 : 2) + entries.size() * (t.big ? 20 : 12) + offsetBytes;
    const std::uint64_t tableAt = header + ifd;
    const std::uint64_t dataAt = tableAt + table.size();
    out.insert(out.end(), {'I', 'I'});
    if (t.big) {
        put(43, 2), put(8, 2), put(0, 2), put(16, 8), put(entries.size(), 8);
    } else {
        put(42, 2), put(8, 4), put(entries.size(), 2);
    }
    for (const Entry& e : entries) {
        std::uint64_t value = e.value;
        if (e.tag == 273)
            value = t.data.empty() ? 0 : dataAt;
        if (e.tag == 320)
            value = tableAt;
        put(e.tag, 2), put(e.type, 2), put(e.count, offsetBytes);
        // Short values sit left-justified in the value field.
        put(value, offsetBytes);
    }
    put(0, offsetBytes);
    out.insert(out.end(), table.begin(), table.end());
    out.insert(out.end(), t.data.begin(), t.data.end());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
}

// The pixel GDAL reads at (0, 0) of a file, as RGB when it has a palette.
std::vector<int> gdalPixel(const std::string& file)
{
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
    std::unique_ptr<GDALDataset> dataset(GDALDataset::Open(file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!dataset)
        return {};
    GDALRasterBand* band = dataset->GetRasterBand(1);
    std::uint32_t value = 0;
    if (band->RasterIO(GF_Read, 0, 0, 1, 1, &value, 1, 1, GDT_UInt32, 0, 0, nullptr) != CE_None)
        return {};
    if (const GDALColorTable* table = band->GetColorTable()) {
        const GDALColorEntry* entry = table->GetColorEntry(int(value));
        return entry ? std::vector<int>{entry->c1, entry->c2, entry->c3} : std::vector<int>{};
    }
    return {int(value)};
}

TEST(MultiResTIFFSource, AThumbnailOfAnAbsentStripCostsWhatTheThumbnailReads)
{
    // 8192 x 2^20 images of a few bytes (too many rows for libtiff to cut
    // the strip into strips of its own): a thumbnail reads the rows it
    // samples, not every row of the image, and its strips stay within the
    // filter's share of the memory. The pixels are those GDAL reads from a
    // small file of the same kind.
    TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    constexpr std::uint32_t kWidth = 8192;
    constexpr std::uint32_t kHeight = 1u << 20;
    const struct {
        const char* name;
        OneStripTIFF tiff;
        std::uint16_t bands;
    } cases[] = {
        {"absent", {}, 1},
        {"bigtiff", {true, 8, false, 1, {}}, 1},
        {"palette16", {false, 16, true, 1, {}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.path + "/" + c.name + ".tif";
        const std::string twin = folder.path + "/" + c.name + "-twin.tif";
        writeOneStripTIFF(file, kWidth, kHeight, c.tiff);
        writeOneStripTIFF(twin, 64, 64, c.tiff);
        const std::vector<int> expected = gdalPixel(twin);
        ASSERT_EQ(expected.size(), c.bands);

        Chain chain;
        open(chain, file, 1.0 / 4096);
        const NVIPixel props = chain.reader->getPixelProps();
        ASSERT_EQ(props.getNumBands(), c.bands);
        NVIMultiResFilter::resetPeakBookedMemory();
        std::unique_ptr<NVISceneBuffer> thumbnail;
        ASSERT_EQ(readScene(*chain.filter, props, NVIScene(0, 0, 2, 256, 1.0 / 4096), thumbnail), NV_SUCCESS);
        // One strip piece for each output row at most.
        EXPECT_LE(chain.reader->getTilesDecoded(), 256u);
        EXPECT_LE(NVIMultiResFilter::getPeakBookedMemory(), NVIMultiResFilter::getMemoryLimit() / 4);
        int bad = 0;
        for (std::uint16_t b = 0; b < c.bands; ++b)
            for (std::uint32_t r = 0; r < 256; ++r)
                for (std::uint32_t col = 0; col < 2; ++col)
                    if (sampleAt(*thumbnail, col, r, b) != expected[b] && bad++ < 3)
                        ADD_FAILURE() << "band " << b << " at (" << col << ", " << r
                                      << "): " << sampleAt(*thumbnail, col, r, b) << " instead of " << expected[b];
    }
}

TEST(MultiResTIFFSource, AThumbnailOfAbsentTilesDecodesOnlyTheStoredOnes)
{
    // A 65536 x 65536 image of 4096 x 4096 tiles written by GDAL with
    // SPARSE_OK: three tiles stored, each of one value, the other 253
    // absent. A row of the image's tiles (256 MiB) is more than the reader
    // keeps, so every output row of the thumbnail reads source rows across
    // tiles it no longer holds: an absent tile must cost the rows taken
    // from it, not a filled tile (16 MiB) at every touch, and must not push
    // out the stored tiles, each decoded once. The absent pixels are those
    // GDAL reads there.
    TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
    constexpr int kSize = 65536;
    constexpr int kTile = 4096;
    const struct Stored {
        int column, row;
        unsigned char value;
    } stored[] = {{5, 0, 200}, {6, 0, 120}, {15, 9, 40}};
    const struct {
        const char* name;
        int bands;
        const char* interleave;
        bool noData;
    } cases[] = {
        {"grey", 1, "PIXEL", false},
        {"planar-nodata", 2, "BAND", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = folder.path + "/" + c.name + ".tif";
        {
            CPLStringList options;
            for (const char* o : {"TILED=YES", "BLOCKXSIZE=4096", "BLOCKYSIZE=4096", "COMPRESS=DEFLATE",
                                  "SPARSE_OK=TRUE"})
                options.AddString(o);
            options.SetNameValue("INTERLEAVE", c.interleave);
            std::unique_ptr<GDALDataset> dataset(GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
                file.c_str(), kSize, kSize, c.bands, GDT_Byte, options.List()));
            ASSERT_TRUE(dataset);
            std::vector<unsigned char> tile(std::size_t(kTile) * kTile);
            for (int b = 1; b <= c.bands; ++b) {
                GDALRasterBand* band = dataset->GetRasterBand(b);
                if (c.noData) {
                    ASSERT_EQ(band->SetNoDataValue(7), CE_None);
                }
                for (const Stored& s : stored) {
                    std::fill(tile.begin(), tile.end(), static_cast<unsigned char>(s.value + b - 1));
                    ASSERT_EQ(band->WriteBlock(s.column, s.row, tile.data()), CE_None);
                }
            }
        }
        const std::vector<int> absent = gdalPixel(file);
        ASSERT_EQ(absent, std::vector<int>{c.noData ? 7 : 0});

        Chain chain;
        open(chain, file, 1.0 / 256);
        const NVIPixel props = chain.reader->getPixelProps();
        ASSERT_LT(chain.reader->getDecoderMemory(), 256u << 20);
        std::unique_ptr<NVISceneBuffer> thumbnail;
        ASSERT_EQ(readScene(*chain.filter, props, NVIScene(0, 0, 256, 256, 1.0 / 256), thumbnail), NV_SUCCESS);
        EXPECT_EQ(chain.reader->getTilesDecoded(), std::size(stored) * std::size_t(c.bands));
        // A tile is 16 x 16 pixels of the thumbnail: the pixels well inside
        // one show its value.
        int bad = 0;
        for (std::uint16_t b = 0; b < c.bands; ++b)
            for (std::uint32_t r = 0; r < 256; ++r)
                for (std::uint32_t col = 0; col < 256; ++col) {
                    if (col % 16 < 2 || col % 16 > 13 || r % 16 < 2 || r % 16 > 13)
                        continue;
                    int expected = absent[0];
                    for (const Stored& s : stored)
                        if (std::uint32_t(s.column) == col / 16 && std::uint32_t(s.row) == r / 16)
                            expected = s.value + b;
                    if (sampleAt(*thumbnail, col, r, b) != expected && bad++ < 3)
                        ADD_FAILURE() << "band " << b << " at (" << col << ", " << r
                                      << "): " << sampleAt(*thumbnail, col, r, b) << " instead of " << expected;
                }
    }
}

// Lets `n` questions pass, then answers a stop.
class StopAfter final : public NVIInterruptDelegate {
public:
    explicit StopAfter(int n) : left(n) {}
    NVStatus checkInterrupt() override { return left-- > 0 ? NV_SUCCESS : NVI_INTERRUPTED; }
    int left;
};

TEST(MultiResTIFFSource, AShortDeflateStripFailsWithLibtiffsReasonWithinTheShare)
{
    // One deflate strip whose data ends long before the image's 65536 rows:
    // the read ends with libtiff's reason, and the strips it made on the
    // way stayed within the filter's share.
    TempFolder folder;
    ASSERT_FALSE(folder.path.empty());
    constexpr std::uint32_t kSize = 65536;
    std::vector<unsigned char> rows(std::size_t(kSize) * 16);
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<unsigned char>(i * 7);
    OneStripTIFF tiff;
    tiff.compression = 8;
    tiff.data.resize(rows.size() + 1024);
    std::size_t packed = 0;
    ASSERT_NE(CPLZLibDeflate(rows.data(), rows.size(), 9, tiff.data.data(), tiff.data.size(), &packed), nullptr);
    tiff.data.resize(packed);
    const std::string file = folder.path + "/deflate.tif";
    writeOneStripTIFF(file, kSize, kSize, tiff);

    Chain chain;
    open(chain, file);
    EXPECT_FALSE(chain.reader->isSelective());
    NVIMultiResFilter::resetPeakBookedMemory();
    const NVIPixel grey(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    std::unique_ptr<NVISceneBuffer> thumbnail;
    ASSERT_EQ(readScene(*chain.filter, grey, NVIScene(0, 0, 256, 256, 1.0 / 256), thumbnail), 7349);
    const std::string message = getStatusMessage(7349);
    EXPECT_NE(message.find("ZIPDecode"), std::string::npos) << message;
    EXPECT_LE(NVIMultiResFilter::getPeakBookedMemory(), NVIMultiResFilter::getMemoryLimit() / 4);
    EXPECT_EQ(NVIMultiResFilter::getBookedMemory(), 0u);

    // A stop asked while the strip failed is heard as the reader's read
    // ends: the read answers the stop, not the failure.
    StopAfter stop(2);
    chain.reader->setInterruptDelegate(&stop);
    EXPECT_EQ(readScene(*chain.filter, grey, NVIScene(0, 0, 256, 256, 1.0 / 256), thumbnail), NVI_INTERRUPTED);
    chain.reader->setInterruptDelegate(nullptr);
    EXPECT_EQ(NVIMultiResFilter::getBookedMemory(), 0u);
}

} // namespace
} // namespace Norvane
