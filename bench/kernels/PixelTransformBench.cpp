// The pixel transform kernels on one strip: the box mean at growing windows
// (running sums keep the cost per pixel flat) and the colour matrix.
#include <benchmark/benchmark.h>

#include <memory>

#include "BenchSupport.h"
#include "pipeline/NVIScene.h"
#include "filters/NVIUniformAffineKernel.h"
#include "filters/NVIUniformBoxKernel.h"

using namespace Norvane;

namespace {

// Times two per-pixel kernels on an RGB strip of 2048 x 128 pixels. Both benchmarks configure a
// kernel, call begin with a source stage, the scene and the pixel format, time apply alone on
// buffers filled beforehand, and call end after the loop. The box mean writes to a second buffer
// because its input is wider than its output; the saturation works in place.
constexpr std::uint32_t kCols = 2048;
constexpr std::uint32_t kRows = 128;

// Stages are given back through release(), so the default deleter of unique_ptr does not fit.
struct Releaser {
    void operator()(NVIImageStage* stage) const { stage->release(); }
};
using SourceRef = std::unique_ptr<test::TestImageReader, Releaser>;

void BM_BoxMeanStrip(benchmark::State& state)
{
    const auto window = std::int32_t(state.range(0));
    const std::int32_t margin = window / 2;
    const NVIPixel props(NVI_CS_RGB, 3, NVI_UINT8);
    SourceRef source(bench::makeSource(kCols, kRows, 3));
    std::unique_ptr<NVIUniformBoxKernel> kernel(NVIUniformBoxKernel::create(props));
    kernel->setSize(window, window, -1.0);
    const NVIScene scene(0, 0, kCols, kRows, 1.0);
    if (kernel->begin(*source, scene, props) != NV_SUCCESS)
        state.SkipWithError("begin failed");
    const auto input = bench::makeFilledBuffer(kCols + 2 * margin, kRows + 2 * margin, 3);
    NVISceneBuffer output(props, kCols, kRows);
    // Corners are inclusive. A window of 101 has a margin of 50, so the source runs from column
    // -50 to 2097, exactly the 2148 columns of the input, and each output pixel has its whole
    // window.
    const NVIGeomRect sourceRect{-margin, -margin, std::int32_t(kCols) - 1 + margin,
                                 std::int32_t(kRows) - 1 + margin};
    const NVIGeomRect destinationRect{0, 0, std::int32_t(kCols) - 1, std::int32_t(kRows) - 1};
    for (auto _ : state) {
        kernel->apply(sourceRect, *input, destinationRect, output);
        benchmark::ClobberMemory();
    }
    kernel->end();
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kCols * kRows);
}

void BM_SaturateStrip(benchmark::State& state)
{
    const NVIPixel props(NVI_CS_RGB, 3, NVI_UINT8);
    SourceRef source(bench::makeSource(kCols, kRows, 3));
    std::unique_ptr<NVIUniformAffineKernel> kernel(NVIUniformAffineKernel::create(props));
    kernel->setSaturate(0.4);
    const NVIScene scene(0, 0, kCols, kRows, 1.0);
    if (kernel->begin(*source, scene, props) != NV_SUCCESS)
        state.SkipWithError("begin failed");
    const auto buffer = bench::makeFilledBuffer(kCols, kRows, 3);
    const NVIGeomRect rect{0, 0, std::int32_t(kCols) - 1, std::int32_t(kRows) - 1};
    for (auto _ : state) {
        // Source and destination are one buffer, so each pass starts from the previous pass's
        // output.
        kernel->apply(rect, *buffer, rect, *buffer);
        benchmark::ClobberMemory();
    }
    kernel->end();
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kCols * kRows);
}

} // namespace

BENCHMARK(BM_BoxMeanStrip)->Arg(3)->Arg(9)->Arg(31)->Arg(101);
BENCHMARK(BM_SaturateStrip);
