// TIFF strip encoding and decoding through the pipeline's writer and reader
// stages, with GDAL's decode of the same scenes as the peer: whole images and
// tile-sized scenes, from a stripped LZW file and a tiled Deflate one.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <gdal_priv.h>

#include "BenchSupport.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVISceneBuffer.h"
#include "formats/tiff/TIFFImageWriter.h"
#include "formats/tiff/TIFFXImageReader.h"

using namespace Norvane;

namespace {

constexpr std::uint32_t kSize = 4096;

std::vector<unsigned char> encodeLZW(std::uint32_t size)
{
    test::TestPipeline pipeline(bench::makeSource(size, size, 3));
    TIFFImageWriter writer;
    writer.setCompression(5);
    std::vector<unsigned char> bytes;
    if (writer.initialize(&pipeline.last()) != NV_SUCCESS ||
        test::writeToMemory(writer, pipeline.wholeScene(), bytes) != NV_SUCCESS)
        bytes.clear();
    return bytes;
}

// The stripped LZW file, and a tiled Deflate copy of it made by GDAL.
const std::string& benchFile(bool tiled)
{
    static const std::string stripped = [] {
        const std::string path = bench::scratchDir() + "/bench-strips.tif";
        const std::vector<unsigned char> bytes = encodeLZW(kSize);
        if (FILE* out = std::fopen(path.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), out);
            std::fclose(out);
        }
        return path;
    }();
    static const std::string tiles = [] {
        const std::string path = bench::scratchDir() + "/bench-tiles.tif";
        GDALAllRegister();
        std::unique_ptr<GDALDataset> source(GDALDataset::Open(stripped.c_str(), GDAL_OF_RASTER));
        const char* options[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=DEFLATE", nullptr};
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
        if (source && driver)
            std::unique_ptr<GDALDataset>(
                driver->CreateCopy(path.c_str(), source.get(), FALSE, const_cast<char**>(options), nullptr, nullptr));
        return path;
    }();
    return tiled ? tiles : stripped;
}

void BM_TIFFEncodeLZW(benchmark::State& state)
{
    for (auto _ : state) {
        const auto bytes = encodeLZW(kSize / 2);
        if (bytes.empty())
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * (kSize / 2) * (kSize / 2));
}

// range(0) tiled, range(1..4) column, row, width, height; the reader is
// opened once, as the worker's image cache keeps it, and read in pipeline
// strips of 64 rows.
void BM_TIFFDecodeScene(benchmark::State& state)
{
    TIFFXImageReader* reader = TIFFXImageReader::create();
    if (!reader || reader->initialize(NVFileSpec(benchFile(state.range(0) != 0).c_str(), 1), false) != NV_SUCCESS ||
        reader->setStripHeight(64) != NV_SUCCESS) {
        state.SkipWithError("open failed");
        if (reader)
            reader->release();
        return;
    }
    const NVIScene scene(double(state.range(1)), double(state.range(2)), double(state.range(3)),
                         double(state.range(4)), 1.0);
    NVISceneBuffer buffer(reader->getPixelProps(), std::uint32_t(state.range(3)), 64);
    for (auto _ : state) {
        NVStatus status = reader->readBegin(reader->getPixelProps(), scene);
        for (std::uint32_t i = 0; status == NV_SUCCESS && i < reader->getNumStrips(); ++i) {
            const NVIScene strip = reader->getStripScene(i);
            NVISceneBuffer window(buffer, 0, 0, std::uint32_t(strip.getNumCols()), std::uint32_t(strip.getNumRows()));
            status = reader->readStrip(window, strip);
        }
        reader->readEnd();
        if (status != NV_SUCCESS)
            state.SkipWithError("read failed");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(3) * state.range(4));
    reader->release();
}

// The peer: GDAL's GTiff driver on the same scene, reopened per iteration so
// that its block cache does not serve later reads from memory.
void BM_GDALDecodeScene(benchmark::State& state)
{
    GDALAllRegister();
    const std::string& path = benchFile(state.range(0) != 0);
    const int x = int(state.range(1)), y = int(state.range(2)), w = int(state.range(3)), h = int(state.range(4));
    std::vector<unsigned char> pixels(std::size_t(w) * h * 3);
    for (auto _ : state) {
        std::unique_ptr<GDALDataset> dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
        if (!dataset || dataset->RasterIO(GF_Read, x, y, w, h, pixels.data(), w, h, GDT_Byte, 3, nullptr, 3,
                                          GSpacing(w) * 3, 1, nullptr) != CE_None) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * w * h);
}

} // namespace

BENCHMARK(BM_TIFFEncodeLZW)->Unit(benchmark::kMillisecond);
// The whole image and a 512 x 512 tile in the middle, stripped and tiled.
BENCHMARK(BM_TIFFDecodeScene)
    ->Args({0, 0, 0, kSize, kSize})
    ->Args({0, 1792, 1792, 512, 512})
    ->Args({1, 0, 0, kSize, kSize})
    ->Args({1, 1792, 1792, 512, 512})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GDALDecodeScene)
    ->Args({0, 0, 0, kSize, kSize})
    ->Args({0, 1792, 1792, 512, 512})
    ->Args({1, 0, 0, kSize, kSize})
    ->Args({1, 1792, 1792, 512, 512})
    ->Unit(benchmark::kMillisecond);
