#include "orr/output/ord_generic_transfer.h"

#include <algorithm>
#include <cmath>

namespace {

using s64 = std::int64_t;

// Half of 2^k, 0 for k <= 0.
constexpr s64 half(int k)
{
    return k > 0 ? s64{ 1 } << (k - 1) : 0;
}

// trunc(f x 2^24) into 32 bits; out-of-range and NaN samples are limited
// first, so that the conversion is always defined.
inline s64 float_to_fixed24(float f)
{
    const float v = f * 16777216.0f;
    if (!(v == v))
        return 0;
    return static_cast<s64>(std::clamp(v, -2147483648.0f, 2147483520.0f));
}

// The unsigned value of an integer line sample of Q bits, rounded for a
// right shift by Q - P and limited to [0, 2^Q - 1].
inline s64 clip_unsigned(s64 s, int q, s64 rounding)
{
    return std::clamp<s64>(s + (s64{ 1 } << (q - 1)) + rounding, 0, (s64{ 1 } << q) - 1);
}

// The sample at index i as an integer (16-bit or 32-bit lines).
inline s64 int_sample(const void* src, bool shorts, int i)
{
    return shorts ? static_cast<const std::int16_t*>(src)[i] : static_cast<const std::int32_t*>(src)[i];
}

// An unsigned or signed result of up to 32 bits, stored by its bit pattern in
// a sample of the buffer type.
template <typename T> inline void store(void* dst, int idx, s64 v)
{
    using U = std::make_unsigned_t<T>;
    static_cast<T*>(dst)[idx] = static_cast<T>(static_cast<U>(static_cast<std::uint64_t>(v)));
}

// The integer value of one sample for an integer buffer of precision P,
// following the line's form.
struct integer_converter {
    const void* src;
    bool shorts, integers, is_signed;
    int p, q;

    s64 operator()(int i) const
    {
        if (!integers && shorts) {
            const s64 s = static_cast<const std::int16_t*>(src)[i];
            const s64 centre = is_signed ? 4096 : 0;
            if (p <= 13)
                return (std::clamp<s64>(s + 4096 + half(13 - p), 0, 8191) - centre) >> (13 - p);
            return (std::clamp<s64>(s + 4096, 0, 8191) - centre) * (s64{ 1 } << (p - 13));
        }
        if (!integers) {
            const s64 v = std::clamp<s64>(
                (s64{ 1 } << 23) + half(24 - p) + float_to_fixed24(static_cast<const float*>(src)[i]), 0,
                (s64{ 1 } << 24) - 1);
            return (v - (is_signed ? s64{ 1 } << 23 : 0)) >> (24 - p);
        }
        const s64 s = int_sample(src, shorts, i);
        const s64 centre = is_signed ? s64{ 1 } << (q - 1) : 0;
        if (p < q)
            return (clip_unsigned(s, q, half(q - p)) - centre) >> (q - p);
        return (clip_unsigned(s, q, 0) - centre) * (s64{ 1 } << (p - q));
    }
};

} // namespace

void ord_generic_transfer(int buffer_type, const void* src, bool shorts, bool integers, void* dst, int width, int gap,
    int precision, int bit_depth, bool is_signed)
{
    const int p = precision;
    const int q = std::max(bit_depth, 1);
    switch (buffer_type) {
    case ord_transfer_bytes: {
        auto* d = static_cast<std::uint8_t*>(dst);
        if (integers) {
            // 8-bit buffers are always unsigned; a precision above the bit
            // depth scales up and keeps the low 8 bits.
            for (int i = 0; i < width; i++) {
                const s64 s = int_sample(src, shorts, i);
                s64 v;
                if (p < q)
                    v = clip_unsigned(s, q, half(q - p)) >> (q - p);
                else
                    v = clip_unsigned(s, q, 0) << (p - q);
                d[static_cast<std::ptrdiff_t>(i) * gap] = static_cast<std::uint8_t>(v);
            }
        } else {
            const integer_converter conv{ src, shorts, false, false, p, q };
            for (int i = 0; i < width; i++)
                d[static_cast<std::ptrdiff_t>(i) * gap] = static_cast<std::uint8_t>(conv(i));
        }
        break;
    }
    case ord_transfer_words: {
        const integer_converter conv{ src, shorts, integers, is_signed, p, q };
        for (int i = 0; i < width; i++)
            store<std::int16_t>(dst, i * gap, conv(i));
        break;
    }
    case ord_transfer_ints: {
        if (!integers && !shorts) {
            // Single precision as the float kernels compute it; the result is
            // limited to the P-bit range so that a full-scale sample cannot
            // wrap to the other end.
            const float top = 1.0f - std::ldexp(1.0f, -q);
            const float scale = std::ldexp(1.0f, p);
            const s64 max_out = (s64{ 1 } << p) - 1;
            const s64 centre = is_signed ? s64{ 1 } << (p - 1) : 0;
            const auto* f = static_cast<const float*>(src);
            for (int i = 0; i < width; i++) {
                float u = f[i] + 0.5f;
                if (!(u >= 0.0f))
                    u = 0.0f; // negative or NaN
                else
                    u = std::min(u, top);
                const s64 v = std::min<s64>(static_cast<s64>(u * scale + 0.5f), max_out);
                store<std::int32_t>(dst, i * gap, v - centre);
            }
        } else {
            const integer_converter conv{ src, shorts, integers, is_signed, p, q };
            for (int i = 0; i < width; i++)
                store<std::int32_t>(dst, i * gap, conv(i));
        }
        break;
    }
    case ord_transfer_floats: {
        auto* d = static_cast<float*>(dst);
        const float g = std::ldexp(1.0f, p);
        const float offset = is_signed ? 0.0f : g * 0.5f;
        if (!integers && !shorts) {
            const auto* f = static_cast<const float*>(src);
            for (int i = 0; i < width; i++)
                d[static_cast<std::ptrdiff_t>(i) * gap] = g * f[i] + offset;
        } else {
            const float scale = g * std::ldexp(1.0f, integers ? -q : -13);
            for (int i = 0; i < width; i++)
                d[static_cast<std::ptrdiff_t>(i) * gap] = static_cast<float>(int_sample(src, shorts, i)) * scale + offset;
        }
        break;
    }
    default:
        break;
    }
}

void ord_generic_pad(int buffer_type, void* dst, int width, int gap, int precision, bool is_signed, int pad_flags)
{
    if (gap <= 1 || !(pad_flags & 3))
        return;
    const std::ptrdiff_t first = (pad_flags & 1) ? -1 : 1;
    const bool high = (pad_flags & 0x200) != 0;
    const bool low = !high && (pad_flags & 0x100) != 0;
    const int p = precision;
    if (buffer_type == ord_transfer_floats) {
        const float g = std::ldexp(1.0f, p);
        float v;
        if (is_signed)
            v = high ? g * 0.5f : low ? -g * 0.5f : 0.0f;
        else
            v = high ? g : low ? 0.0f : g * 0.5f;
        float* d = static_cast<float*>(dst) + first;
        for (int i = 0; i < width; i++)
            d[static_cast<std::ptrdiff_t>(i) * gap] = v;
        return;
    }
    s64 v;
    if (buffer_type == ord_transfer_bytes || !is_signed)
        v = high ? (s64{ 1 } << p) - 1 : low ? 0 : s64{ 1 } << (p - 1);
    else
        v = high ? (s64{ 1 } << (p - 1)) - 1 : low ? -(s64{ 1 } << (p - 1)) : 0;
    for (int i = 0; i < width; i++) {
        const std::ptrdiff_t k = first + static_cast<std::ptrdiff_t>(i) * gap;
        if (buffer_type == ord_transfer_bytes)
            static_cast<std::uint8_t*>(dst)[k] = static_cast<std::uint8_t>(v);
        else if (buffer_type == ord_transfer_words)
            store<std::int16_t>(static_cast<std::int16_t*>(dst) + k, 0, v);
        else
            store<std::int32_t>(static_cast<std::int32_t*>(dst) + k, 0, v);
    }
}
