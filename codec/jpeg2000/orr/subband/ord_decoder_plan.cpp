#include "orr/subband/ord_decoder_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "orr/messaging/orr_error.h"

namespace {

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

constexpr std::uint64_t round_down(std::uint64_t value, std::uint64_t unit)
{
    return value / unit * unit;
}

constexpr std::uint32_t sign_bit = 0x80000000u;
constexpr std::uint32_t magnitude_mask = 0x7FFFFFFFu;

template <typename T> T saturate(std::int64_t v)
{
    if (v < std::numeric_limits<T>::min())
        return std::numeric_limits<T>::min();
    if (v > std::numeric_limits<T>::max())
        return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// The magnitude of a word brought down to integer units of K bit-planes;
// no bits are left when K is 0 or less.
std::int64_t reversible_value(std::uint32_t word, int K)
{
    const int shift = 31 - K;
    const std::uint32_t m = word & magnitude_mask;
    const std::int64_t v = shift >= 31 ? 0 : static_cast<std::int64_t>(m >> shift);
    return (word & sign_bit) ? -v : v;
}

// Runs `store(target, word)` for every sample of the block, walking the
// source in apparent order and the targets as flipped.
template <typename T, typename Store> void for_each_sample(const ord_block_transfer& t, Store store)
{
    const std::ptrdiff_t row_step = t.transpose ? 1 : t.stride;
    const std::ptrdiff_t col_step = t.transpose ? t.stride : 1;
    for (int i = 0; i < t.height; i++) {
        T* line = static_cast<T*>(t.lines[t.vflip ? t.height - 1 - i : i]) + t.column;
        const std::int32_t* src = t.source + i * row_step;
        if (t.hflip) {
            T* dst = line + t.width - 1;
            for (int j = 0; j < t.width; j++, src += col_step)
                dst[-j] = store(static_cast<std::uint32_t>(*src));
        }
        else {
            for (int j = 0; j < t.width; j++, src += col_step)
                line[j] = store(static_cast<std::uint32_t>(*src));
        }
    }
}

} // namespace

int ord_decoder_job_log2(const ord_decoder_geometry& g)
{
    const int across = g.blocks_across;
    std::int64_t s = std::int64_t{ g.nominal_block.x }
        * (g.first_block.y == g.height ? g.first_block.y : g.nominal_block.y);
    std::int64_t w = g.nominal_block.x;
    std::int64_t b = 1;
    const std::int64_t n = std::max(g.num_threads, 1);
    int log2 = 0;
    while (b < across) {
        if (w >= 64 && s + s / 2 >= 4096) {
            // Wide enough: grow jobs only while they stay small and there
            // are enough of them to go round the threads.
            while (b < across) {
                const std::int64_t t = s + s / 2;
                if (t >= 16384 || n * t > across)
                    break;
                s *= 2;
                b *= 2;
                log2++;
            }
            break;
        }
        s *= 2;
        w *= 2;
        b *= 2;
        log2++;
    }
    // A last job of less than half the others joins them.
    if (b >= across - b / 2)
        log2++;
    return log2;
}

ord_decoder_plan ord_plan_decoder(const ord_decoder_geometry& g)
{
    ord_decoder_plan p;
    p.sample_bytes = g.use_shorts ? 2 : 4;
    if (g.width <= 0 || g.height <= 0)
        return p;
    p.empty = false;
    p.buffers = std::max(1, std::min(g.buffers, g.block_rows));
    p.log2_job_blocks = ord_decoder_job_log2(g);
    p.jobs_per_row = p.log2_job_blocks >= 31 ? 1 : ((g.blocks_across - 1) >> p.log2_job_blocks) + 1;

    const int vector = g.use_shorts ? 16 : 8;
    if (g.blocks_across >= 2)
        p.alignment_offset = ((-g.first_block.x) % vector + vector) % vector;
    p.line_length = g.width + ((g.flags & 1) && p.alignment_offset == 0 ? 1 : 0);
    p.lines_per_buffer = std::min(g.height, g.nominal_block.y);

    std::uint64_t bytes = round_up(std::uint64_t(p.alignment_offset) + std::uint64_t(p.line_length), vector)
        * std::uint64_t(p.sample_bytes);
    // A consumer line of the subband's width whose storage holds all the
    // decoder writes (whole vectors from sample 0) can swap storage with the
    // decoder's lines, if those are laid out as the consumer's: its left
    // extension (whole vectors) before sample 0, and room after it for the
    // larger of the two.
    if (g.consumer_width == g.width && p.alignment_offset == 0 && g.consumer_left >= 0 && g.consumer_right >= 0) {
        const std::uint64_t consumer = round_up(
            (std::uint64_t(g.width) + round_up(std::uint64_t(g.consumer_right), vector)) * p.sample_bytes, 32);
        if (consumer >= bytes) {
            p.exchange = true;
            p.lead = static_cast<int>(round_up(std::uint64_t(g.consumer_left), vector));
            bytes = std::uint64_t(p.lead) * p.sample_bytes + consumer;
        }
    }
    // Whole cache lines when that costs little.
    const std::uint64_t padded = round_up(bytes, 64);
    if ((padded - bytes) < bytes / 8)
        bytes = padded;
    p.line_bytes = bytes;

    const std::uint64_t jobs = std::uint64_t(p.buffers) * std::uint64_t(p.jobs_per_row);
    const std::uint64_t lines = std::uint64_t(p.lines_per_buffer) * std::uint64_t(p.buffers);
    p.job_area_bytes = std::uint64_t(p.buffers)
        * (ORD_DECODER_JOB_BYTES * std::uint64_t(p.jobs_per_row) + round_up(8 * std::uint64_t(p.lines_per_buffer), 64));
    p.state_bytes = round_down(8 * (jobs + lines - 1) + 127, 64);
    p.line_storage_bytes = p.line_bytes * lines;
    p.total_bytes = p.state_bytes + p.line_storage_bytes + p.job_area_bytes;
    return p;
}

// ---- dequantisation ----

void ord_check_reversible_precision(int K)
{
    if (K > 31) {
        orr_error e("Orrery Core Error:\n");
        e << "Insufficient implementation precision available for true reversible processing!";
    }
}

std::int32_t ord_dequantize_rev32(std::uint32_t word, int K)
{
    return static_cast<std::int32_t>(reversible_value(word, K));
}

std::int16_t ord_dequantize_rev16(std::uint32_t word, int K)
{
    return saturate<std::int16_t>(reversible_value(word, K));
}

float ord_float_factor(float delta, int K)
{
    return std::ldexp(delta, K - 31);
}

float ord_dequantize_float(std::uint32_t word, float factor)
{
    const float v = static_cast<float>(word & magnitude_mask) * factor;
    return (word & sign_bit) ? -v : v;
}

std::int32_t ord_fixed16_scale(float delta, int K)
{
    // delta * 8192 * 2^(K - 31) * 2^32, exact in double; beyond 32 bits the
    // scale saturates, since such steps drive every non-zero sample to the
    // 16-bit limits anyway.
    const double q = std::ldexp(static_cast<double>(delta), std::clamp(K, -1100, 1100) + 14) + 0.5;
    if (!(q < 2147483648.0))
        return q != q ? 0 : std::numeric_limits<std::int32_t>::max();
    if (q <= -2147483648.0)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(q);
}

std::int16_t ord_dequantize_fixed16(std::uint32_t word, std::int32_t scale)
{
    std::int64_t v = static_cast<std::int64_t>(word & magnitude_mask);
    if (word & sign_bit)
        v = -v;
    v = ((v + 0x8000) >> 16) * scale;
    return saturate<std::int16_t>((v + 0x8000) >> 16);
}

bool ord_undo_roi_shift(std::int32_t* samples, int count, int K, int K_with_roi)
{
    const int up = K_with_roi - K;
    if (up <= 0 || K >= 31)
        return false;
    // Foreground samples have a magnitude bit at or above bit 31 - K.
    const std::uint32_t foreground = K <= 0 ? 0x80000000u : (1u << (31 - K));
    bool dropped = false;
    for (int n = 0; n < count; n++) {
        const std::uint32_t word = static_cast<std::uint32_t>(samples[n]);
        const std::uint32_t m = word & magnitude_mask;
        if (word == 0 || m >= foreground)
            continue;
        // Bits shifted past bit 30 (possible only in a damaged stream) are
        // dropped rather than allowed to reach the sign.
        const std::uint32_t shifted = up >= 31 ? 0 : (m << up) & magnitude_mask;
        dropped |= (up >= 31 ? m : m >> (31 - up)) != 0;
        samples[n] = static_cast<std::int32_t>(shifted | (word & sign_bit));
    }
    return dropped;
}

bool ord_narrow_wide_samples(std::int32_t* samples, int count, int K, int K_with_roi, int missing_msbs)
{
    // Plane j (0 the least significant of the K' = K_with_roi) sits at bit
    // j + 63 - (K' - missing) of a wide word and belongs at bit j + 31 - K'
    // of a foreground sample's narrow word, at bit j + 31 - K of a
    // background sample's (planes below U = K' - K). A foreground sample has
    // a bit in plane U or above: at bit 63 - K + missing or above.
    const int up = std::max(K_with_roi - K, 0);
    const int foreground_bit = 63 - K + missing_msbs;
    const int foreground_shift = 32 + missing_msbs;
    const int background_shift = foreground_shift - up;
    bool dropped = false;
    for (int n = 0; n < count; n++) {
        std::uint64_t word;
        std::memcpy(&word, samples + 2 * std::ptrdiff_t(n), sizeof(word));
        const std::uint64_t m = word & (~std::uint64_t{ 0 } >> 1);
        const bool foreground
            = foreground_bit <= 0 ? m != 0 : foreground_bit < 63 && (m >> foreground_bit) != 0;
        const int shift = foreground ? foreground_shift : background_shift;
        std::uint64_t v = 0;
        if (shift >= 0 && shift < 64)
            v = m >> shift;
        else if (shift < 0 && shift > -64)
            v = m << -shift;
        // Bits that land above bit 30 (a background sample with bits above
        // the K planes): no word holds them.
        const int above = 31 + shift;
        dropped |= above <= 0 ? m != 0 : above < 64 && (m >> above) != 0;
        // A sample whose bits all lie below the word is zero, not -0.
        std::uint32_t narrow = static_cast<std::uint32_t>(v) & magnitude_mask;
        if (narrow != 0)
            narrow |= static_cast<std::uint32_t>(word >> 32 & sign_bit);
        std::memcpy(samples + n, &narrow, sizeof(narrow));
    }
    return dropped;
}

void ord_transfer_rev32(const ord_block_transfer& t, int K)
{
    ord_check_reversible_precision(K);
    if (K <= 0) {
        for_each_sample<std::int32_t>(t, [](std::uint32_t) { return std::int32_t{ 0 }; });
        return;
    }
    const int shift = 31 - K;
    for_each_sample<std::int32_t>(t, [shift](std::uint32_t w) {
        const auto v = static_cast<std::int32_t>((w & magnitude_mask) >> shift);
        return (w & sign_bit) ? -v : v;
    });
}

void ord_transfer_rev16(const ord_block_transfer& t, int K)
{
    ord_check_reversible_precision(K);
    if (K <= 0) {
        for_each_sample<std::int16_t>(t, [](std::uint32_t) { return std::int16_t{ 0 }; });
        return;
    }
    const int shift = 31 - K;
    for_each_sample<std::int16_t>(t, [shift](std::uint32_t w) {
        const std::uint32_t m = std::min<std::uint32_t>((w & magnitude_mask) >> shift, 0x8000u);
        const auto v = static_cast<std::int32_t>(m);
        return static_cast<std::int16_t>((w & sign_bit) ? -v : std::min(v, 0x7FFF));
    });
}

void ord_transfer_float(const ord_block_transfer& t, float delta, int K)
{
    const float factor = ord_float_factor(delta, K);
    for_each_sample<float>(t, [factor](std::uint32_t w) { return ord_dequantize_float(w, factor); });
}

void ord_transfer_fixed16(const ord_block_transfer& t, float delta, int K)
{
    const std::int32_t scale = ord_fixed16_scale(delta, K);
    for_each_sample<std::int16_t>(t, [scale](std::uint32_t w) { return ord_dequantize_fixed16(w, scale); });
}

void ord_transfer_zeros(const ord_block_transfer& t, bool use_shorts)
{
    const std::size_t bytes = std::size_t(t.width) * (use_shorts ? 2 : 4);
    const std::size_t start = std::size_t(t.column) * (use_shorts ? 2 : 4);
    for (int i = 0; i < t.height; i++)
        std::memset(static_cast<std::uint8_t*>(t.lines[i]) + start, 0, bytes);
}
