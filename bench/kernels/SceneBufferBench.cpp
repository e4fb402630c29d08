// Scene buffer transfers: interleaving to and from the band-sequential
// layout, and band copies between windows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "BenchSupport.h"

using namespace Norvane;

namespace {

// Times three ways of moving 8-bit samples in and out of scene buffers of 4096 x 256 pixels.
// Export and import go between a buffer and one interleaved block, for several band counts; the
// third copies an RGB buffer into a window of a larger one. Buffers are allocated before the
// loops, so only the transfers are timed.
constexpr std::uint32_t kCols = 4096;
constexpr std::uint32_t kRows = 256;

void BM_SceneBufferExportBIP(benchmark::State& state)
{
    const auto bands = static_cast<std::uint16_t>(state.range(0));
    const auto buffer = bench::makeFilledBuffer(kCols, kRows, bands);
    // One byte per sample: three bands need 4096 * 256 * 3 = 3145728 bytes, which is also the
    // amount counted per iteration.
    std::vector<unsigned char> block(std::size_t(kCols) * kRows * bands);
    for (auto _ : state) {
        if (buffer->exportDataBIP(block.data(), bands) != NV_SUCCESS)
            state.SkipWithError("export failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(block.size()));
}

void BM_SceneBufferImportBIP(benchmark::State& state)
{
    const auto bands = static_cast<std::uint16_t>(state.range(0));
    const auto buffer = bench::makeFilledBuffer(kCols, kRows, bands);
    std::vector<unsigned char> block(std::size_t(kCols) * kRows * bands, 7);
    for (auto _ : state) {
        if (buffer->importDataBIP(block.data(), bands) != NV_SUCCESS)
            state.SkipWithError("import failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(block.size()));
}

void BM_SceneBufferCopyWindow(benchmark::State& state)
{
    const auto source = bench::makeFilledBuffer(kCols, kRows, 3);
    NVISceneBuffer target(source->getPixelProps(), kCols + 64, kRows + 8);
    // The window leaves 32 columns free on the left and right of the 4160-column target, and 4
    // rows above and below, so the copied rows do not span the target's full width.
    NVISceneBuffer window(target, 32, 4, kCols, kRows);
    for (auto _ : state) {
        if (window.importData(*source) != NV_SUCCESS)
            state.SkipWithError("copy failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * kCols * kRows * 3);
}

} // namespace

BENCHMARK(BM_SceneBufferExportBIP)->Arg(1)->Arg(3)->Arg(4);
BENCHMARK(BM_SceneBufferImportBIP)->Arg(1)->Arg(3)->Arg(4);
BENCHMARK(BM_SceneBufferCopyWindow);
