// The resampler's kernels on an RGB strip: reductions as thumbnails make
// them, and an enlargement.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "geometry/NVIResampler.h"

using namespace Norvane;

namespace {

void BM_Resample(benchmark::State& state)
{
    const auto method = static_cast<std::int32_t>(state.range(0));
    const double step = double(state.range(1)) / 4.0; // source pixels per output pixel
    const std::uint32_t srcCols = 4096;
    const std::uint32_t srcRows = 256;
    const auto source = bench::makeFilledBuffer(srcCols, srcRows, 3);
    const auto dstCols = static_cast<std::uint32_t>((srcCols - 4) / step);
    const auto dstRows = static_cast<std::uint32_t>((srcRows - 4) / step);
    NVISceneBuffer destination(source->getPixelProps(), dstCols, dstRows);
    const std::unique_ptr<NVIResampler> resampler = makeResampler(NVI_UINT8, method, true);
    const NVIGeomRect dst{0, 0, std::int32_t(dstCols) - 1, std::int32_t(dstRows) - 1};
    const NVIGeomRect src{0, 0, std::int32_t(srcCols) - 1, std::int32_t(srcRows) - 1};
    for (auto _ : state) {
        if (resampler->resample(destination, dst, *source, src, 0.0, 0.0, step, step) != NV_SUCCESS)
            state.SkipWithError("resample failed");
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * dstCols * dstRows);
}

} // namespace

// Methods 1 nearest, 2 bilinear, 3 bicubic; steps 16/4 (reduce 4x), 8/4
// (halve) and 2/4 (enlarge 2x).
BENCHMARK(BM_Resample)->ArgsProduct({{1, 2, 3}, {16, 8, 2}})->Unit(benchmark::kMillisecond);
