// The dynamic-range map of one band, from 16-bit and float data to 8 bits.
#include <benchmark/benchmark.h>

#include <vector>

#include "filters/DynamicRangeRescale.h"

using namespace Norvane;

namespace {

// Times rescaleDynamicRangeBand on a packed 4096 x 256 band, mapping the range 0 to 4095 onto 0 to
// 255 for two input sample types.
constexpr std::uint32_t kCols = 4096;
constexpr std::uint32_t kRows = 256;

// T and type must name the same sample type: T sizes the input, type tells the rescaler how to
// read it.
template <class T>
void BM_RescaleToByte(benchmark::State& state, NVIDataType type)
{
    std::vector<T> in(std::size_t(kCols) * kRows);
    // 37 is odd, so each row holds every value from 0 to 4095 once; i = 111 gives 4107 % 4096 =
    // 11.
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<T>((i * 37) % 4096);
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        if (rescaleDynamicRangeBand(in.data(), type, kCols, out.data(), NVI_UINT8, kCols, kCols, kRows, 0.0, 4095.0,
                                    0.0, 255.0) != NV_SUCCESS)
            state.SkipWithError("rescale failed");
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kCols * kRows);
}

void BM_RescaleUInt16ToByte(benchmark::State& state) { BM_RescaleToByte<std::uint16_t>(state, NVI_UINT16); }
void BM_RescaleFloat32ToByte(benchmark::State& state) { BM_RescaleToByte<float>(state, NVI_FLOAT32); }

} // namespace

BENCHMARK(BM_RescaleUInt16ToByte);
BENCHMARK(BM_RescaleFloat32ToByte);
