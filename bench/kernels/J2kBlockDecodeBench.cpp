// JPEG 2000 code-block decoding: one 64x64 block at a time, as the subband
// decoder hands them over, for 8- and 16-bit samples, lossless (5/3, every
// pass) and lossy (9/7, rate-limited), under several mode sets. The blocks
// are written by opj_compress (no wavelet levels, so the stream holds exactly
// one block) and taken out of the stream by the codec tests' reader.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "BenchSupport.h"
#include "OneBlockStream.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/coding/ord_block_decoder.h"

namespace {

// The stream for (bits, lossless, modes), made once per run; null when the
// tool is missing or its output is not a one-block stream.
const codec_test::OneBlockStream* blockOf(int bits, bool lossless, int modes)
{
    static std::map<std::tuple<int, bool, int>, std::unique_ptr<codec_test::OneBlockStream>> made;
    auto key = std::make_tuple(bits, lossless, modes);
    if (auto it = made.find(key); it != made.end())
        return it->second.get();
    const std::string dir = Norvane::bench::scratchDir();
    const std::string pgm = dir + "/block" + std::to_string(bits) + ".pgm";
    const std::string j2c = dir + "/block.j2c";
    codec_test::writeBlockTestPgm(pgm, 64, 64, bits, 1);
    std::string command = "opj_compress -i '" + pgm + "' -o '" + j2c + "' -n 1 -b 64,64 -M " + std::to_string(modes) +
                          (lossless ? "" : " -I -r 8") + " >/dev/null 2>&1";
    std::unique_ptr<codec_test::OneBlockStream> stream;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(j2c, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        stream = std::make_unique<codec_test::OneBlockStream>();
        std::string why;
        if (!codec_test::parseOneBlockStream(bytes, *stream, why))
            stream.reset();
    }
    return (made[key] = std::move(stream)).get();
}

// Arguments: bits per sample, lossless (1) or lossy (0), mode switches.
void decodeBlock(benchmark::State& state)
{
    const int bits = static_cast<int>(state.range(0));
    const bool lossless = state.range(1) != 0;
    const int modes = static_cast<int>(state.range(2));
    const codec_test::OneBlockStream* s = blockOf(bits, lossless, modes);
    if (!s) {
        state.SkipWithError("opj_compress did not produce a one-block stream");
        return;
    }
    auto record = std::make_unique<orr_code_block>();
    record->size = orr_coords(s->height, s->width);
    record->modes = s->modes;
    record->K_max_prime = s->magnitude_planes;
    record->missing_msbs = s->missing_msbs;
    record->num_passes = s->passes;
    record->resilient = 1;
    record->reserve_pass_arrays(s->passes, false);
    std::copy(s->pass_lengths.begin(), s->pass_lengths.end(), record->pass_lengths);
    record->reserve_byte_buffer(static_cast<int>(s->bytes.size()) + 2, false);
    std::copy(s->bytes.begin(), s->bytes.end(), record->byte_buffer);
    auto decoder = ord_block_decoder::create();
    for (auto _ : state) {
        decoder->decode(record.get());
        benchmark::DoNotOptimize(record->sample_buffer[0]);
    }
    if (record->num_passes != s->passes)
        state.SkipWithError("the block did not decode cleanly");
    state.SetItemsProcessed(state.iterations() * s->width * s->height);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s->bytes.size()));
    state.counters["passes"] = s->passes;
}

// Mode sets: none; BYPASS; RESTART + ERTERM; CAUSAL + SEGMARK; all six that
// OpenJPEG writes.
void modeSets(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"bits", "lossless", "modes"});
    for (int bits : {8, 16})
        for (int lossless : {1, 0})
            for (int modes : {0, 1, 20, 40, 63})
                b->Args({bits, lossless, modes});
}

} // namespace

BENCHMARK(decodeBlock)->Apply(modeSets);
