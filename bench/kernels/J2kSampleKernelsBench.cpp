// JPEG 2000 sample kernels at each SIMD level: the colour transforms over
// three lines (one inverse and one forward transform an iteration, so the
// values stay bounded), and the transfer of decoded lines into 8-bit, 16-bit and
// interleaved RGB buffers, and the subband encoder's quantisation of lines
// into code-block words. Level 0 is the generic arithmetic (for the
// transfers a plain loop of the generic conversion); a level above the
// processor's is skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "orr/mct/ord_colour_transforms.h"
#include "orr/subband/ord_encoder.h"
#include "orr/subband/ord_encoder_kernels.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/output/ord_transfer_kernels.h"

namespace {

constexpr int kWidth = 4096; // samples per line

bool levelAvailable(benchmark::State& state, int level)
{
    if (level <= ord_detect_simd_level())
        return true;
    state.SkipWithError("the processor lacks this SIMD level");
    return false;
}

// Arguments: table entry, SIMD level.
void inverseColour(benchmark::State& state)
{
    const int entry = static_cast<int>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    if (!levelAvailable(state, level))
        return;
    const ord_colour_kernel_set sets[] = {
        { 2, ord_sse2_colour_kernels },
        { 4, ord_ssse3_colour_kernels },
        { 6, ord_avx_colour_kernels },
        { 7, ord_avx2_colour_kernels },
    };
    ord_colour_kernel table[ord_colour_entries];
    ord_choose_colour_kernels(level, sets, table);
    std::vector<std::int32_t> lines[3]; // room for 32-bit samples, and whole vectors past the end
    std::mt19937 rng(5);
    for (auto& line : lines) {
        line.resize(kWidth + 16);
        for (auto& v : line)
            v = static_cast<std::int32_t>(rng() % 1024) - 512;
    }
    if (entry == ord_inverse_ict_float)
        for (auto& line : lines)
            for (auto& v : line) {
                const float f = static_cast<float>(v) / 2048.0f;
                std::memcpy(&v, &f, 4);
            }
    // The transform runs in place; its inverse keeps the values bounded over
    // the iterations (16-bit lines read the low half of the buffer).
    const int forward = entry - 4;
    for (auto _ : state) {
        table[entry](lines[0].data(), lines[1].data(), lines[2].data(), kWidth);
        table[forward](lines[0].data(), lines[1].data(), lines[2].data(), kWidth);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kWidth);
}

// The generic conversions of a 16-bit fixed-point line into 8-bit samples at
// P = 8, of a 12-bit integer line into unsigned 16-bit samples at P = 16, of
// a float line into 8-bit samples, and of three fixed-point lines into RGB
// pixels: the baselines of the kernels.
void genericFixedToBytes(void* dst, const void* const* src, int width, int, int, bool, bool, int)
{
    auto* out = static_cast<std::uint8_t*>(dst);
    const auto* in = static_cast<const std::int16_t*>(src[0]);
    for (int i = 0; i < width; i++)
        out[i] = static_cast<std::uint8_t>(std::clamp(in[i] + 4096 + 16, 0, 8191) >> 5);
}

void genericIntegerToWords(void* dst, const void* const* src, int width, int, int, bool, bool, int)
{
    auto* out = static_cast<std::uint16_t*>(dst);
    const auto* in = static_cast<const std::int16_t*>(src[0]);
    for (int i = 0; i < width; i++)
        out[i] = static_cast<std::uint16_t>(std::clamp(in[i] + 2048, 0, 4095) << 4);
}

void genericFloatToBytes(void* dst, const void* const* src, int width, int, int, bool, bool, int)
{
    auto* out = static_cast<std::uint8_t*>(dst);
    const auto* in = static_cast<const float*>(src[0]);
    for (int i = 0; i < width; i++) {
        const int v = (1 << 23) + (1 << 15) + static_cast<int>(in[i] * 16777216.0f);
        out[i] = static_cast<std::uint8_t>(std::clamp(v, 0, (1 << 24) - 1) >> 16);
    }
}

void genericFixedToRgb(void* dst, const void* const* src, int width, int, int, bool, bool, int)
{
    auto* out = static_cast<std::uint8_t*>(dst);
    for (int c = 0; c < 3; c++) {
        const auto* in = static_cast<const std::int16_t*>(src[c]);
        for (int i = 0; i < width; i++)
            out[3 * i + c] = static_cast<std::uint8_t>(std::clamp(in[i] + 4096 + 16, 0, 8191) >> 5);
    }
}

struct TransferCase {
    bool shorts, absolute;
    int buffer, gap, P, Q;
    ord_transfer_kernel generic;
};

const TransferCase transferCases[] = {
    { true, false, ord_transfer_bytes, 1, 8, 13, genericFixedToBytes },
    { true, true, ord_transfer_words, 1, 16, 12, genericIntegerToWords },
    { false, false, ord_transfer_bytes, 1, 8, 0, genericFloatToBytes },
    { true, false, ord_transfer_bytes, 3, 8, 13, genericFixedToRgb },
};

// Arguments: case, SIMD level (0, 4 or 7).
void transfer(benchmark::State& state)
{
    const TransferCase& c = transferCases[state.range(0)];
    const int level = static_cast<int>(state.range(1));
    if (!levelAvailable(state, level))
        return;
    ord_transfer_kernel kernel = level == 0 ? c.generic
        : ord_select_transfer_kernel(c.shorts, c.absolute, c.buffer, c.gap, kWidth, c.P, c.Q, level);
    if (!kernel) {
        state.SkipWithError("no kernel");
        return;
    }
    std::vector<std::int16_t> shorts[3];
    std::vector<float> floats[3];
    const void* sources[4] = {};
    std::mt19937 rng(9);
    for (int k = 0; k < 3; k++) {
        shorts[k].resize(kWidth + 16);
        floats[k].resize(kWidth + 16);
        for (int i = 0; i < kWidth + 16; i++) {
            shorts[k][i] = static_cast<std::int16_t>(static_cast<int>(rng() % 8192) - 4096);
            floats[k][i] = static_cast<float>(rng() % 65536) / 65536.0f - 0.5f;
        }
        sources[k] = c.shorts ? static_cast<const void*>(shorts[k].data()) : floats[k].data();
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * c.gap * 2);
    for (auto _ : state) {
        kernel(out.data(), sources, kWidth, c.P, c.Q, c.absolute, false, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * c.gap);
}

} // namespace

BENCHMARK(inverseColour)
    ->ArgNames({ "entry", "level" })
    ->ArgsProduct({ { ord_inverse_rct16, ord_inverse_ict16, ord_inverse_rct32, ord_inverse_ict_float }, { 0, 2, 4, 6, 7 } });
BENCHMARK(transfer)->ArgNames({ "case", "level" })->ArgsProduct({ { 0, 1, 2, 3 }, { 0, 4, 7 } });

namespace {

// Arguments: line form (0 reversible 16-bit, 1 reversible 32-bit, 2 fixed
// point 16-bit, 3 float), SIMD level (0: the general words, one sample at a
// time). 64 lines of 64 samples, a code-block row of one block.
void quantise(benchmark::State& state)
{
    const int form = static_cast<int>(state.range(0));
    const int level = static_cast<int>(state.range(1));
    if (!levelAvailable(state, level))
        return;
    const bool reversible = form < 2, shorts = form == 0 || form == 2;
    ord_quantizer q;
    q.set(reversible ? 12 : 10, reversible, shorts, 1.0f / 700.0f);
    constexpr int side = 64;
    std::mt19937 rng(3);
    std::vector<std::vector<std::int32_t>> store(side, std::vector<std::int32_t>(side));
    std::vector<void*> lines;
    for (auto& l : store) {
        for (auto& v : l)
            v = static_cast<std::int32_t>(rng() % 2001) - 1000;
        if (shorts) {
            auto* s16 = reinterpret_cast<std::int16_t*>(l.data());
            for (int k = 0; k < side; k++)
                s16[k] = static_cast<std::int16_t>(l[static_cast<size_t>(k)]);
        } else if (!reversible) {
            for (auto& v : l) {
                const float f = static_cast<float>(v) / 2048.0f;
                std::memcpy(&v, &f, 4);
            }
        }
        lines.push_back(l.data());
    }
    std::vector<std::int32_t> block(side * side);
    const ord_encoder_quant_kernel kernel = level > 0 ? ord_choose_encoder_kernel(q, false, level) : nullptr;
    if (level > 0 && kernel == nullptr) {
        state.SkipWithError("no kernel at this level");
        return;
    }
    for (auto _ : state) {
        std::uint32_t acc = 0;
        if (kernel)
            acc = kernel(lines.data(), side, 0, side, block.data(), q);
        else
            for (int i = 0; i < side; i++)
                for (int k = 0; k < side; k++) {
                    const std::uint32_t w = shorts ? q.word16(static_cast<const std::int16_t*>(lines[size_t(i)])[k])
                                                   : q.word32(lines[size_t(i)], k);
                    block[size_t(i * side + k)] = static_cast<std::int32_t>(w);
                    acc |= w;
                }
        benchmark::DoNotOptimize(acc);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}

} // namespace

BENCHMARK(quantise)->ArgNames({ "form", "level" })->ArgsProduct({ { 0, 1, 2, 3 }, { 0, 4 } });
