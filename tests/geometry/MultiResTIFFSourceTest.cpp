// Reductions of a TIFF through the multi-resolution filter: the filter reads
// a tiled or stripped file one output row at a time at strong reductions, so
// the reader must keep its decoded tiles from read to read. The reader counts
// its decodes; each tile a read touches is decoded once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal_priv.h>

#include "FakeSource.h"
#include "foundation/NVFileSpec.h"
#include "geometry/NVIMultiResFilter.h"
#include "formats/tiff/TIFFXImageReader.h"

namespace Norvane {
namespace {

using geometry_test::readScene;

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

void open(Chain& chain, const std::string& file)
{
    chain.reader = TIFFXImageReader::create();
    ASSERT_EQ(chain.reader->initialize(NVFileSpec(file.c_str(), NVFileSpec::kUTF8)), NV_SUCCESS);
    chain.filter = NVIMultiResFilter::create();
    ASSERT_EQ(chain.filter->initialize(chain.reader, 1.0, 1.0 / 1024, 1.0), NV_SUCCESS);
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

} // namespace
} // namespace Norvane
