// Mosaics: queries of a stored R*-tree of many tiles (one per mosaic strip
// in a real read), and strips of a mosaic rendered from its members.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BenchSupport.h"
#include "geometry/NVIDiskRStarTree.h"
#include "pipeline/NVIImageStageManager.h"
#include "geometry/NVIMemoryRStarTree.h"
#include "geometry/NVIMosaicFilter.h"
#include "foundation/NVIOStreamFunctions.h"

namespace Norvane::bench {
namespace {

// A tile grid of side x side boxes of 64 x 64 world units, stored.
struct StoredGrid {
    std::unique_ptr<NVIODynamicMemStream> stream{openDynamicMemStream()};
    NVIDiskRStarTree* tree = NVIDiskRStarTree::create();
    std::uint32_t side;

    explicit StoredGrid(std::uint32_t n) : side(n)
    {
        NVIMemoryRStarTree* memory = NVIMemoryRStarTree::create();
        for (std::uint32_t i = 0; i < n * n; ++i)
            memory->insert({(i % n) * 64.0, (i / n) * 64.0, (i % n) * 64.0 + 64, (i / n) * 64.0 + 64}, i);
        memory->writeTo(*stream);
        memory->release();
        const auto size = static_cast<std::uint64_t>(stream->tell());
        stream->seek(0, NVIOStreamInf::Start);
        tree->load(*stream, size);
    }
    ~StoredGrid() { tree->release(); }
};

// The members of a strip of 16 rows across the whole mosaic, row by row down
// a 100 x 100 tile index.
void BM_DiskRStarTreeStripQuery(benchmark::State& state)
{
    StoredGrid grid(100);
    std::unique_ptr<NVIRStarTree::Iterator> it(grid.tree->createIterator());
    double y = 0.0;
    std::size_t hits = 0;
    for (auto _ : state) {
        it->reset();
        const NVIRStarTree::Box strip{0.5, y + 0.5, 6399.5, y + 15.5};
        std::uint32_t id;
        NVIRStarTree::Box box;
        while (it->nextIntersecting(strip, id, box))
            ++hits;
        y = y + 16.0 >= 6400.0 ? 0.0 : y + 16.0;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiskRStarTreeStripQuery);

class GridManager final : public NVIImageStageManager {
public:
    GridManager(std::uint32_t side, std::uint32_t tile) : side_(side), tile_(tile) { setNumImages(side * side); }
    NVStatus createImageStage(std::uint32_t index, NVIImageStage*& stage) override
    {
        auto* reader = makeSource(tile_, tile_, 3);
        const double x = (index % side_) * double(tile_);
        const double y = -double(index / side_) * tile_;
        reader->setGeoCoord(NVIGeoCoord(x + 0.5, y - 0.5, 1.0, -1.0, 0.0, 0.0));
        stage = reader;
        return NV_SUCCESS;
    }

private:
    std::uint32_t side_;
    std::uint32_t tile_;
};

// A whole 4 x 4 mosaic of 256-pixel RGB members, strip by strip.
void BM_MosaicWholeRead(benchmark::State& state)
{
    GridManager* manager = new GridManager(4, 256);
    NVIMosaicFilter* mosaic = NVIMosaicFilter::create();
    if (mosaic->initialize(manager, nullptr, false, false, 0) != NV_SUCCESS)
        state.SkipWithError("mosaic");
    mosaic->setStripHeight(64);
    for (auto _ : state) {
        std::unique_ptr<NVISceneBuffer> buffer;
        test::readScene(*mosaic, NVIScene(0, 0, 1024, 1024, 1.0), buffer);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(state.iterations() * 1024 * 1024 * 3);
    mosaic->release();
    manager->release();
}
BENCHMARK(BM_MosaicWholeRead)->Unit(benchmark::kMillisecond);

// The same pixels from one source of the mosaic's size: what the members
// cost without the mosaic.
void BM_MosaicBaselineSingleSource(benchmark::State& state)
{
    auto* source = makeSource(1024, 1024, 3);
    source->setStripHeight(64);
    for (auto _ : state) {
        std::unique_ptr<NVISceneBuffer> buffer;
        test::readScene(*source, NVIScene(0, 0, 1024, 1024, 1.0), buffer);
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed(state.iterations() * 1024 * 1024 * 3);
    source->release();
}
BENCHMARK(BM_MosaicBaselineSingleSource)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace Norvane::bench
