// JPEG 2000 forward wavelet transform throughput: a 1024 x 1024 tile through
// five levels of the reversible 5/3 kernel (16-bit and 32-bit samples) and
// the irreversible 9/7 kernel (floats), pushed row by row; the subband rows
// go to leaves that discard them, so the figure is the transform's own.
// Each form runs with SIMD forced off (level 0) and at levels 2, 4 and 7; a
// level above the processor's is skipped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "CodestreamTestSupport.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/tiles/orr_tile.h"
#include "orr/dwt/ord_analysis.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/dwt/orr_analysis.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

using namespace codestream_test;

namespace {

constexpr int kSize = 1024;
constexpr int kLevels = 5;

class DiscardLeaf : public orr_push_ifc_base {
public:
    bool start(orr_thread_env*) override { return true; }
    void push(orr_sample_line& line, orr_thread_env*) override { benchmark::DoNotOptimize(line.get_samples()); }
};

class DiscardLeaves : public ord_analysis_leaf_factory {
public:
    orr_push_ifc make_leaf(orr_subband, orr_sample_pool*, bool, float, orr_roi_node*, orr_thread_env*,
        orr_thread_queue*, int) const override
    {
        return orr_push_ifc(new DiscardLeaf());
    }
};

Bytes makeStream(bool reversible)
{
    SizSpec spec;
    spec.size_x = spec.size_y = spec.tiles_x = spec.tiles_y = kSize;
    if (reversible)
        return simpleStream(spec, kLevels);
    Bytes s = mainHeaderStart(spec);
    Bytes cod = codBody(kLevels);
    cod.back() = 0; // 9/7
    appendSegment(s, 0xFF52, cod);
    appendSegment(s, 0xFF5C, { (2 << 5) | 1, 0x48, 0x00 }); // scalar derived
    s.insert(s.end(), { 0xFF, 0x93, 0xFF, 0xD9 });
    return s;
}

// Arguments: form (0 5/3 16-bit, 1 5/3 32-bit, 2 9/7 float), SIMD level.
void forwardDwt(benchmark::State& state)
{
    const int form = static_cast<int>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    if (level > ord_detect_simd_level()) {
        state.SkipWithError("the processor lacks this SIMD level");
        return;
    }
    ord_force_simd_level(level);
    const bool reversible = form < 2, use_shorts = form == 0;
    VectorSource source(makeStream(reversible));
    orr_codestream cs;
    cs.create(&source);
    orr_tile tile = cs.open_tile(orr_coords(0, 0));
    orr_resolution res = tile.access_component(0).access_resolution();
    DiscardLeaves leaves;
    for (auto _ : state) {
        orr_sample_pool pool;
        orr_analysis forward = orr_analysis::create(res, &pool, use_shorts, 1.0f, nullptr, &leaves);
        orr_sample_line line;
        line.pre_create(&pool, kSize, reversible, use_shorts);
        pool.finalize();
        line.create();
        for (int x = 0; x < kSize; x++) {
            if (use_shorts)
                line.get_buf16()[x] = static_cast<std::int16_t>((x * 37) % 255 - 128);
            else if (reversible)
                line.get_buf32()[x] = (x * 37) % 255 - 128;
            else
                line.get_fbuf()[x] = static_cast<float>((x * 37) % 255) / 256.0f - 0.5f;
        }
        forward.start(nullptr);
        for (int y = 0; y < kSize; y++)
            forward.push(line);
        forward.destroy();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t{ kSize } * kSize);
    tile.close();
    cs.destroy();
    ord_release_forced_simd_level();
}

} // namespace

BENCHMARK(forwardDwt)
    ->ArgNames({ "form", "level" })
    ->ArgsProduct({ { 0, 1, 2 }, { 0, 2, 4, 7 } })
    ->Unit(benchmark::kMillisecond);
