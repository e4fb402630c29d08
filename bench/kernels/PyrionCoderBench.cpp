// The subblock bit-plane coder on one 64 x 64 subblock of an HH band, with
// noise-like coefficients of 8- and 16-bit images, encoded and decoded.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "pyrion/coding/QV3Subblock.h"

using namespace Norvane;

namespace {

// Times the encoding and decoding of one square single-plane subblock. Both benchmarks draw their
// coefficients from a generator seeded with the bit depth, so at equal depth they code the same
// values. The encoder works on a fresh copy in each pass, the decoder on one encoding made before
// the loop.
constexpr int kSide = 64;

std::vector<std::int32_t> coefficients(int bits)
{
    // Wavelet detail coefficients: mostly small, Laplacian-like.
    std::mt19937 random(bits);
    // The mean is the inverse of this rate: 16 / 8 = 2 at 8 bits, 4096 / 8 = 512 at 16. The cast
    // below cuts towards zero, so about 39 % of the 8-bit values become 0.
    std::exponential_distribution<double> magnitude(8.0 / (1 << (bits - 4)));
    std::vector<std::int32_t> values(kSide * kSide);
    for (auto& v : values) {
        const auto m = static_cast<std::int32_t>(magnitude(random));
        v = (random() & 1) ? -m : m;
    }
    return values;
}

std::vector<float> table()
{
    std::vector<float> t(257);
    buildDistortionTable(t.data());
    t[0] = bandWeight(8);
    return t;
}

void encodeSubblock(benchmark::State& state)
{
    const std::vector<std::int32_t> source = coefficients(static_cast<int>(state.range(0)));
    const std::vector<float> distortion = table();
    QV3Subblock subblock;
    subblock.setPlaneCount(1);
    subblock.setGeometry(8, kSide, kSide);
    std::vector<std::int32_t> work(source.size());
    for (auto _ : state) {
        // encode gets writable rows, so each pass restores its input; this copy is part of the
        // measured time.
        work = source;
        std::int32_t* rows[] = {work.data()};
        subblock.encode(rows, -1, 0, distortion.data(), false);
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void decodeSubblock(benchmark::State& state)
{
    std::vector<std::int32_t> work = coefficients(static_cast<int>(state.range(0)));
    const std::vector<float> distortion = table();
    QV3Subblock subblock;
    subblock.setPlaneCount(1);
    subblock.setGeometry(8, kSide, kSide);
    std::int32_t* rows[] = {work.data()};
    subblock.encode(rows, -1, 0, distortion.data(), false);
    std::vector<std::int32_t> out(kSide * kSide);
    std::int32_t* outRows[] = {out.data()};
    for (auto _ : state) {
        // No coded data is passed in: decode works from what encode left in this subblock.
        subblock.decode(outRows, kSide, 0, true);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

} // namespace

BENCHMARK(encodeSubblock)->Arg(8)->Arg(16);
BENCHMARK(decodeSubblock)->Arg(8)->Arg(16);
