// JPEG and PNG strip encoding and decoding through the pipeline's reader and
// writer stages: whole images, and for JPEG the tile-sized scenes that the
// HTTP front end serves.
#include <benchmark/benchmark.h>

#include <vector>

#include "BenchSupport.h"
#include "formats/jpeg/JpegImageReader.h"
#include "formats/jpeg/JpegImageWriter.h"
#include "foundation/NVFileSpec.h"
#include "formats/png/PNGImageReader.h"
#include "formats/png/PNGImageWriter.h"

using namespace Norvane;

namespace {

constexpr std::uint32_t kSize = 4096;

template <class Writer, class Init>
std::vector<unsigned char> encode(std::uint32_t size, Init init)
{
    test::TestPipeline pipeline(bench::makeSource(size, size, 3));
    Writer writer;
    std::vector<unsigned char> bytes;
    if (init(writer, pipeline.last()) != NV_SUCCESS ||
        test::writeToMemory(writer, pipeline.wholeScene(), bytes) != NV_SUCCESS)
        bytes.clear();
    return bytes;
}

std::vector<unsigned char> encodeJpeg(std::uint32_t size)
{
    return encode<JpegImageWriter>(size, [](JpegImageWriter& w, NVIImageStage& s) { return w.initialize(&s, 85, 0); });
}

std::vector<unsigned char> encodePng(std::uint32_t size)
{
    return encode<PNGImageWriter>(size, [](PNGImageWriter& w, NVIImageStage& s) { return w.initialize(&s); });
}

// The encoded test image as a file, written once per run.
const std::string& fileOf(const char* name, std::vector<unsigned char> (*make)(std::uint32_t))
{
    static std::vector<std::pair<std::string, std::string>> files;
    for (const auto& f : files)
        if (f.first == name)
            return f.second;
    const std::string path = bench::scratchDir() + "/" + name;
    const std::vector<unsigned char> bytes = make(kSize);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out) {
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
    files.emplace_back(name, path);
    return files.back().second;
}

void BM_JpegEncode(benchmark::State& state)
{
    for (auto _ : state) {
        const auto bytes = encodeJpeg(kSize);
        if (bytes.empty())
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kSize * kSize);
}

void BM_PngEncode(benchmark::State& state)
{
    for (auto _ : state) {
        const auto bytes = encodePng(kSize / 2);
        if (bytes.empty())
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * (kSize / 2) * (kSize / 2));
}

// Reads one scene per iteration: range(0..3) = column, row, width, height.
// The reader is opened once, as the worker's image cache keeps it, unless
// `reopen` is set: GDAL's block cache would otherwise serve the PNG reads
// from memory after the first.
template <class Reader, class Open>
void readScenes(benchmark::State& state, const std::string& path, bool reopen, Open open)
{
    Reader* reader = nullptr;
    auto openReader = [&]() {
        if (reader)
            reader->release();
        reader = Reader::create();
        return reader && open(*reader, NVFileSpec(path.c_str(), 1)) == NV_SUCCESS;
    };
    if (!openReader()) {
        state.SkipWithError("open failed");
        if (reader)
            reader->release();
        return;
    }
    const NVIScene scene(double(state.range(0)), double(state.range(1)), double(state.range(2)),
                         double(state.range(3)), 1.0);
    NVISceneBuffer buffer(reader->getPixelProps(), std::uint32_t(state.range(2)), 64);
    bool first = true;
    for (auto _ : state) {
        if (reopen && !first && !openReader()) {
            state.SkipWithError("open failed");
            break;
        }
        first = false;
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
    state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(2) * state.range(3));
    if (reader)
        reader->release();
}

void BM_JpegDecodeScene(benchmark::State& state)
{
    const std::string& path = fileOf("bench.jpg", encodeJpeg);
    readScenes<JpegImageReader>(state, path, false, [](JpegImageReader& r, const NVFileSpec& f) {
        const NVStatus status = r.initialize(f, false);
        return status == NV_SUCCESS ? r.setStripHeight(64) : status;
    });
}

void BM_PngDecodeScene(benchmark::State& state)
{
    const std::string& path = fileOf("bench.png", encodePng);
    readScenes<PNGImageReader>(state, path, true, [](PNGImageReader& r, const NVFileSpec& f) {
        const NVStatus status = r.initialize(f, false, false);
        return status == NV_SUCCESS ? r.setStripHeight(64) : status;
    });
}

} // namespace

BENCHMARK(BM_JpegEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngEncode)->Unit(benchmark::kMillisecond);
// The whole image; a 512 x 512 tile at the top left, in the middle and at the
// bottom right; a full-width band at the bottom.
BENCHMARK(BM_JpegDecodeScene)
    ->Args({0, 0, kSize, kSize})
    ->Args({0, 0, 512, 512})
    ->Args({1792, 1792, 512, 512})
    ->Args({kSize - 512, kSize - 512, 512, 512})
    ->Args({0, kSize - 256, kSize, 256})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngDecodeScene)
    ->Args({0, 0, kSize, kSize})
    ->Args({kSize - 512, kSize - 512, 512, 512})
    ->Unit(benchmark::kMillisecond);
