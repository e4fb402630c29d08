// JPEG 2000 code-block encoding: one 64x64 block at a time, as a subband
// encoder hands them over, for 8- and 16-bit samples (the same test image as
// the decoding kernel, level-shifted, no wavelet levels), under several mode
// sets, with slopes and without early termination.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "OneBlockStream.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/coding/ord_block_encoder.h"

namespace {

// Arguments: bits per sample, mode switches.
void encodeBlock(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    const int modes = static_cast<int>(state.range(1));
    const std::string pgm = Norvane::bench::scratchDir() + "/encode-block" + std::to_string(bits) + ".pgm";
    codec_test::writeBlockTestPgm(pgm, 64, 64, bits, 1);
    int width = 0, height = 0;
    std::vector<int> pixels = codec_test::readPgm(pgm, width, height);
    if (pixels.empty()) {
        state.SkipWithError("cannot read the test image");
        return;
    }
    // Reversible coding without levels: K = bits + 1 (two guard bits).
    const int planes = bits + 1;
    auto record = std::make_unique<orr_code_block>();
    record->size = orr_coords(height, width);
    record->modes = modes;
    record->orientation = 0;
    record->K_max_prime = planes;
    record->reserve_sample_buffer(2, 4 * ((height + 3) / 4) * width);
    record->sample_buffer = record->reserved_buffer(2);
    record->sample_capacity = record->reserved_capacity(2);
    std::uint32_t all = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        int v = pixels[i] - (1 << (bits - 1));
        std::uint32_t m = static_cast<std::uint32_t>(std::abs(v)) << (31 - planes);
        all |= m;
        record->sample_buffer[i] = static_cast<std::int32_t>((v < 0 ? 0x80000000u : 0u) | m);
    }
    record->missing_msbs = all ? std::min(planes, __builtin_clz(all) - 1) : planes;
    auto encoder = ord_block_encoder::create();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        encoder->encode(record.get(), true, 1.0, 0);
        benchmark::DoNotOptimize(record->byte_buffer[0]);
    }
    for (int z = 0; z < record->num_passes; ++z)
        bytes += record->pass_lengths[z];
    state.SetItemsProcessed(state.iterations() * width * height);
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["passes"] = record->num_passes;
}

// Mode sets: none; BYPASS; RESTART + ERTERM; CAUSAL + SEGMARK; all six of
// the first switches; BYPASS with the earliest raw start.
void modeSets(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"bits", "modes"});
    for (int bits : {8, 16})
        for (int modes : {0, 1, 20, 40, 63, 1 | 64 | 128})
            b->Args({bits, modes});
}

} // namespace

BENCHMARK(encodeBlock)->Apply(modeSets);
