// The GDAL warp filter reprojecting a UTM image to WGS 84 longitude and
// latitude, strip by strip as the worker reads it: nearest and bilinear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <cpl_conv.h>

#include "BenchSupport.h"
#include "georef/CoordinateSystemHelpers.h"
#include "georef/NVIGDALWarpFilter.h"

using namespace Norvane;

namespace {

// Builds a test source, puts a warp filter on top of it and times whole-image reads. Setup stays
// outside the timed loop, and each setup failure marks the run as skipped and returns before
// anything is measured.
void BM_WarpUTMToWGS84(benchmark::State& state)
{
    if (const char* file = CPLFindFile("gdal", "gdalvrt.xsd"))
        CPLSetConfigOption("GDAL_DATA", std::filesystem::path(file).parent_path().c_str());
    std::string utm;
    if (userInputToWKT("EPSG:32633", utm) != NV_SUCCESS) {
        state.SkipWithError("no EPSG:32633");
        return;
    }
    const std::uint32_t size = 2048;
    test::TestImageReader* source = bench::makeSource(size, size, 3);
    // Steps of 30 and -30 with zero rotation give a north-up image; 2048 pixels of 30 m span 61440
    // m each way.
    const NVIGeoCoord placement(480015.0, 4099985.0, 30.0, -30.0, 0.0, 0.0, utm.c_str());
    source->setGeoCoord(placement);
    test::TestPipeline pipeline(source);
    NVIGeoCoord grid;
    grid.setWKT(kBuiltinWGS84WKT);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Fills width and height, which then size the filter, the scene, the strip buffer and the item
    // count.
    if (NVIGDALWarpFilter::guessOutputSize(size, size, placement, nullptr, grid, false, 1.0, false, width, height) !=
        NV_SUCCESS) {
        state.SkipWithError("no output grid");
        return;
    }
    const auto method = static_cast<std::int32_t>(state.range(0));
    const bool pushed = pipeline.push([&](NVIImageStage& previous) -> NVIImageStage* {
        NVIGDALWarpFilter* filter = NVIGDALWarpFilter::create();
        if (filter && filter->initialize(&previous, placement, grid, width, height, method, 0.125, nullptr, true,
                                         kWarpLevelBias) == NV_SUCCESS)
            return filter;
        // A filter that failed to initialise is released here, since the null return leaves the
        // pipeline nothing to own.
        if (filter)
            filter->release();
        return nullptr;
    });
    if (!pushed) {
        state.SkipWithError("no warp filter");
        return;
    }
    NVIImageStage& warp = pipeline.last();
    warp.setStripHeight(64);
    const NVIScene scene(0, 0, width, height, 1.0);
    // One buffer serves every strip, so its 64 rows must match the strip height set above.
    NVISceneBuffer strip(warp.getPixelProps(), width, 64);
    for (auto _ : state) {
        if (warp.readBegin(warp.getPixelProps(), scene) != NV_SUCCESS) {
            state.SkipWithError("readBegin failed");
            break;
        }
        for (std::uint32_t i = 0; i < warp.getNumStrips(); ++i) {
            if (warp.readStrip(strip, warp.getStripScene(i)) != NV_SUCCESS) {
                state.SkipWithError("readStrip failed");
                break;
            }
        }
        warp.readEnd();
        benchmark::ClobberMemory();
    }
    // Counts output pixels, not the 2048 by 2048 source ones; widening the first factor keeps the
    // whole product in 64 bits.
    state.SetItemsProcessed(std::int64_t(state.iterations()) * width * height);
}

} // namespace

// Methods 1 nearest, 2 bilinear.
BENCHMARK(BM_WarpUTMToWGS84)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
