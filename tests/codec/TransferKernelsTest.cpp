// The sample transfer kernels against a plain model of the stripe
// decompressor's generic conversion, on every sample of random lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orr/simd/ord_processor_probe.h"
#include "orr/simd/ord_simd_targets.h"
#include "orr/output/ord_transfer_kernels.h"

// The kernels exist on x86 only.
#if ORD_X86_KERNELS

namespace {

using std::int64_t;

// The number form of a line. fixed16 has 13 fraction bits, with a nominal range of -4096 to 4095;
// the absolute forms hold Q-bit integers centred on zero; floats run nominally from -0.5 to 0.5.
enum class Lines { fixed16, absolute16, absolute32, floats };

// Half a unit of a right shift by k, added beforehand so that the shift rounds to nearest: h(3) =
// 4. A shift of 0 needs no rounding and gets 0.
int64_t h(int k)
{
    return k <= 0 ? 0 : int64_t{ 1 } << (k - 1);
}

int64_t clampTo(int64_t v, int64_t lo, int64_t hi)
{
    return std::min(std::max(v, lo), hi);
}

// The generic conversion of one line sample (s for integer and fixed-point
// lines, f for float lines) into a buffer sample, as an integer for 8-bit and
// 16-bit buffers.
int64_t genericInteger(Lines lines, int buffer, int64_t s, float f, int P, int Q, bool is_signed)
{
    // Signed 16-bit output stays centred on zero, so the half-range offset that was added for
    // clamping is taken off again. Byte output ignores the flag and keeps the offset.
    const int64_t sigma = is_signed && buffer == ord_transfer_words ? 1 : 0;
    if (lines == Lines::floats) {
        // The float becomes an integer with 24 fraction bits, truncated toward zero. For 2.5/256
        // and P = 8 this is 163840; adding 2^23 and the rounding term 32768 gives 8585216, and the
        // shift by 16 leaves 131.
        const int64_t t = static_cast<int64_t>(std::trunc(static_cast<double>(f) * 16777216.0));
        // The clamp comes after the rounding term, so 0.5 at P = 8 ends at 255 and does not wrap
        // to 256.
        const int64_t v = clampTo((int64_t{ 1 } << 23) + h(24 - P) + t, 0, (int64_t{ 1 } << 24) - 1);
        return (v - (sigma << 23)) >> (24 - P);
    }
    if (lines == Lines::fixed16) {
        // For s = 100 and P = 8: 100 + 4096 + 16 = 4212, shifted right by 5, gives 131, which is
        // 128 plus 100/32 rounded.
        if (P <= 13)
            return (clampTo(s + 4096 + h(13 - P), 0, 8191) - 4096 * sigma) >> (13 - P);
        // Output finer than 13 bits is only shifted up, so the low bits stay zero: the largest
        // value at P = 16 is 8191 << 3 = 65528, not 65535.
        return (clampTo(s + 4096, 0, 8191) - 4096 * sigma) << (P - 13);
    }
    // Q must be at least 1 here, or the shift for mid would be negative. For Q = 12 and P = 8, s =
    // 100 becomes (100 + 2048 + 8) >> 4 = 134.
    const int64_t top = (int64_t{ 1 } << Q) - 1, mid = int64_t{ 1 } << (Q - 1);
    if (P < Q)
        return (clampTo(s + mid + h(Q - P), 0, top) - mid * sigma) >> (Q - P);
    const int64_t v = (clampTo(s + mid, 0, top) - mid * sigma) << (P - Q);
    // With P at most 8 the value already fits in a byte, so the mask changes nothing for the byte
    // set-ups tested here.
    return buffer == ord_transfer_bytes ? (v & 0xFF) : v;
}

// Where x * 2^P lies within 2^(P-24) of a half-integer, the kernels' rounding
// (nearest, ties to even) and the generic one (truncation at 2^-24, halves up)
// may differ by one unit.
bool nearHalf(float f, int P)
{
    const double t = std::ldexp(static_cast<double>(f), P);
    // The distance of the fraction from one half is compared with the size of one 2^-24 step at
    // this scale: 2^-16 for P = 8, 2^-8 for P = 16. The factor just above 1 keeps values exactly
    // on the limit inside it.
    return std::abs(t - std::floor(t) - 0.5) <= std::ldexp(1.0, P - 24) * 1.000001;
}

struct Member {
    const char* name;
    ord_transfer_kernel kernel;
    int level;        // 4 (SSSE3) or 7 (AVX2)
    bool float_lines; // else 16-bit lines (fixed point or absolute), or 32-bit integers below
    bool int_lines;
    int buffer;
    int channels;
    int min_width; // the kernel needs a width above this
};

// The flags of a row decide how many bytes per sample checkMember allocates and which set-ups it
// runs, so they must match what the kernel reads. The widths are the same limits that
// ChoosesByLevelWidthAndForm expects of the selection.
const Member members[] = {
    { "ssse3_shorts_to_bytes", ord_ssse3_shorts_to_bytes, 4, false, false, ord_transfer_bytes, 1, 16 },
    { "ssse3_floats_to_bytes", ord_ssse3_floats_to_bytes, 4, true, false, ord_transfer_bytes, 1, 16 },
    { "ssse3_shorts_to_words", ord_ssse3_shorts_to_words, 4, false, false, ord_transfer_words, 1, 8 },
    { "ssse3_floats_to_words", ord_ssse3_floats_to_words, 4, true, false, ord_transfer_words, 1, 8 },
    { "ssse3_ints_to_words", ord_ssse3_ints_to_words, 4, false, true, ord_transfer_words, 1, 8 },
    { "ssse3_floats_to_floats", ord_ssse3_floats_to_floats, 4, true, false, ord_transfer_floats, 1, 8 },
    { "ssse3_shorts_to_bytes_x3", ord_ssse3_shorts_to_bytes_x3, 4, false, false, ord_transfer_bytes, 3, 16 },
    { "ssse3_floats_to_bytes_x3", ord_ssse3_floats_to_bytes_x3, 4, true, false, ord_transfer_bytes, 3, 16 },
    { "ssse3_shorts_to_bytes_x4", ord_ssse3_shorts_to_bytes_x4, 4, false, false, ord_transfer_bytes, 4, 16 },
    { "ssse3_floats_to_bytes_x4", ord_ssse3_floats_to_bytes_x4, 4, true, false, ord_transfer_bytes, 4, 16 },
    { "avx2_shorts_to_bytes", ord_avx2_shorts_to_bytes, 7, false, false, ord_transfer_bytes, 1, 32 },
    { "avx2_floats_to_bytes", ord_avx2_floats_to_bytes, 7, true, false, ord_transfer_bytes, 1, 32 },
    { "avx2_shorts_to_words", ord_avx2_shorts_to_words, 7, false, false, ord_transfer_words, 1, 32 },
    { "avx2_floats_to_words", ord_avx2_floats_to_words, 7, true, false, ord_transfer_words, 1, 32 },
    { "avx2_ints_to_words", ord_avx2_ints_to_words, 7, false, true, ord_transfer_words, 1, 32 },
    { "avx2_floats_to_floats", ord_avx2_floats_to_floats, 7, true, false, ord_transfer_floats, 1, 32 },
    { "avx2_shorts_to_bytes_x3", ord_avx2_shorts_to_bytes_x3, 7, false, false, ord_transfer_bytes, 3, 32 },
    { "avx2_floats_to_bytes_x3", ord_avx2_floats_to_bytes_x3, 7, true, false, ord_transfer_bytes, 3, 32 },
    { "avx2_shorts_to_bytes_x4", ord_avx2_shorts_to_bytes_x4, 7, false, false, ord_transfer_bytes, 4, 32 },
    { "avx2_floats_to_bytes_x4", ord_avx2_floats_to_bytes_x4, 7, true, false, ord_transfer_bytes, 4, 32 },
};

// One conversion set-up: line form, P, Q, signedness.
struct Setup {
    // For float buffers P is not a bit depth but the exponent of a power-of-two scale, and may be
    // negative. Q is 0 wherever the lines are floats, since they have no integer depth.
    Lines lines;
    int P, Q;
    bool is_signed;
};

// Lists the set-ups a kernel is meant to handle, and leaves out those for which the selection
// returns null, such as bytes from integer lines that would need a shift up.
std::vector<Setup> setupsFor(const Member& m)
{
    std::vector<Setup> out;
    const int max_p = m.buffer == ord_transfer_bytes ? 8 : 16;
    const bool signs[] = { false, true };
    for (bool sg : signs) {
        if (m.buffer == ord_transfer_bytes && sg)
            continue; // 8-bit output is unsigned; the flag is ignored
        if (m.buffer == ord_transfer_floats) {
            for (int e : { -64, -20, -1, 0, 1, 8, 16, 17, 33, 64 })
                out.push_back({ Lines::floats, e, 0, sg });
        } else if (m.float_lines) {
            for (int p = 1; p <= max_p; p++)
                out.push_back({ Lines::floats, p, 0, sg });
        } else if (m.int_lines) {
            // 32-bit integer lines are only ever shifted down or copied, so P stops at Q, and at
            // 16 because the buffer holds 16 bits.
            for (int q : { 1, 2, 5, 8, 12, 15, 16, 17, 20, 24, 31, 32 })
                for (int p = 1; p <= std::min(q, 16); p++)
                    out.push_back({ Lines::absolute32, p, q, sg });
        } else {
            for (int p = 1; p <= max_p; p++)
                out.push_back({ Lines::fixed16, p, 13, sg });
            // 16-bit integer lines are used up to a depth of 15. For words P may exceed Q, which
            // tests the shift up; for bytes it stops at Q.
            for (int q = 1; q <= 15; q++)
                for (int p = 1; p <= (m.buffer == ord_transfer_bytes ? std::min(q, 8) : 16); p++)
                    out.push_back({ Lines::absolute16, p, q, sg });
        }
    }
    return out;
}

// Line values: mostly the nominal range with some beyond it; for float lines
// also exact and nearly exact half-way points of the output precision.
void fillLine(const Setup& s, void* line, int n, std::mt19937_64& rng)
{
    // Five in eight floats are nominal values reaching slightly past 0.5, so the clamp is met
    // often. The rest are split between values up to 4, exact half-way points and their nearest
    // float neighbours.
    if (s.lines == Lines::floats) {
        auto* f = static_cast<float*>(line);
        // P can be as low as -64 or as high as 64 for float buffers, so it is limited to a depth
        // at which a half-way point makes sense.
        const int p = std::clamp(s.P, 1, 16);
        for (int i = 0; i < n; i++) {
            const int kind = static_cast<int>(rng() % 8);
            const float u = std::uniform_real_distribution<float>(-0.6f, 0.6f)(rng);
            // Kind 1 rounds u to a whole output step and adds a half: with p = 8 and u = 0.01,
            // 2.56 rounds to 3 and the sample is 3.5/256. Kind 2 moves one float away from that,
            // up or down at random.
            if (kind == 0)
                f[i] = std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
            else if (kind == 1)
                f[i] = std::ldexp(std::round(std::ldexp(u, p)) + 0.5f, -p);
            else if (kind == 2)
                f[i] = std::nextafter(std::ldexp(std::round(std::ldexp(u, p)) + 0.5f, -p), rng() % 2 ? 1.0f : -1.0f);
            else
                f[i] = u;
        }
        return;
    }
    // Nominal values run from -nominal to nominal - 1, so the range drawn below reaches two steps
    // past either end.
    const int64_t nominal = s.lines == Lines::fixed16 ? 4096 : int64_t{ 1 } << (s.Q - 1);
    for (int i = 0; i < n; i++) {
        const int kind = static_cast<int>(rng() % 8);
        int64_t v = std::uniform_int_distribution<int64_t>(-nominal - 2, nominal + 1)(rng);
        // One sample in eight comes from the whole range of the type, so far-out values are
        // clamped as well.
        if (kind == 0)
            v = s.lines == Lines::absolute32 ? static_cast<std::int32_t>(rng())
                                             : std::uniform_int_distribution<int64_t>(-32768, 32767)(rng);
        // At Q = 32 the extra steps do not fit 32 bits and wrap in the cast, whereas 16-bit values
        // are clamped. Expected results are computed from the stored sample, so both sides see the
        // same value.
        if (s.lines == Lines::absolute32)
            static_cast<std::int32_t*>(line)[i] = static_cast<std::int32_t>(v);
        else
            static_cast<std::int16_t*>(line)[i] = static_cast<std::int16_t>(clampTo(v, -32768, 32767));
    }
}

// A source line in its own heap block that ends where the kernel may stop
// reading (at the width for AVX2 kernels, at the next multiple of 16 samples
// for SSSE3-level ones), so the address checker sees any read beyond. The
// first channel starts 8 bytes past the block's alignment.
struct SourceLine {
    // Moving a SourceLine moves the owner but not the heap block, so `samples` stays valid when
    // the vector that holds the lines grows.
    std::unique_ptr<std::uint8_t[]> block;
    void* samples = nullptr;
    SourceLine(std::size_t sample_bytes, int readable, bool shifted)
    {
        const std::size_t lead = shifted ? 8 : 0;
        block.reset(new std::uint8_t[lead + sample_bytes * static_cast<std::size_t>(readable)]);
        samples = block.get() + lead;
    }
};

// The kernels read the shuffle tables, so these must be filled before any kernel is called. The
// AVX2 table is built only where the processor reaches level 7.
class TransferKernels : public ::testing::Test {
protected:
    void SetUp() override
    {
        ord_init_ssse3_shuffles();
        if (ord_detect_simd_level() >= 7)
            ord_init_avx2_shuffles();
    }
};

// Runs one kernel over many widths, set-ups and destination addresses, and compares each output
// sample with genericInteger, or with the scale formula for float buffers. The asserts leave only
// this function, so the caller has to look for a fatal failure itself.
void checkMember(const Member& m)
{
    // Starting one above the limit and taking every width up to 80 covers each possible leftover
    // after whole vectors.
    std::vector<int> widths;
    for (int w = m.min_width + 1; w <= 80; w++)
        widths.push_back(w);
    widths.push_back(127);
    widths.push_back(1000);
    const std::size_t sample_bytes = m.float_lines || m.int_lines ? 4 : 2;
    const std::size_t out_bytes = m.buffer == ord_transfer_bytes ? 1 : m.buffer == ord_transfer_words ? 2 : 4;
    constexpr std::size_t canary = 48;
    // Seeding from the name gives each kernel its own sequence, which does not depend on which
    // kernels ran before it.
    std::mt19937_64 rng(std::hash<std::string>()(m.name));
    const std::vector<Setup> setups = setupsFor(m);
    int call = 0;
    for (std::size_t k = 0; k < setups.size(); k++)
        for (int width : widths) {
            // Every width with some set-ups, the shortest and the long ones
            // with all of them.
            const Setup& s = setups[k];
            // The set-up index shifts the pattern, so each middle width gets every fourth set-up,
            // and four neighbouring widths cover them all.
            if ((width + k) % 4 != 0 && width != m.min_width + 1 && width < 127)
                continue;
            // An SSSE3-level kernel may read whole groups of 16 samples, so width 17 gets 32
            // readable ones. An AVX2 kernel must stop at the width itself.
            const int readable = m.level == 7 ? width : (width + 15) / 16 * 16;
            std::vector<SourceLine> lines;
            const void* sources[4] = {};
            for (int c = 0; c < m.channels; c++) {
                lines.emplace_back(sample_bytes, readable, c == 0);
                // The samples past the width are filled too. They are random, so a kernel that let
                // them into the output would be noticed.
                fillLine(s, lines.back().samples, readable, rng);
                sources[c] = lines.back().samples;
            }
            const std::size_t bytes = static_cast<std::size_t>(width) * m.channels * out_bytes;
            // The streaming preference may change how the bytes are stored, but not their values,
            // so both runs are held to the same results.
            for (int prefs : { 0, ord_transfer_streaming }) {
                // Destinations at many addresses, odd ones included.
                const std::size_t offset = static_cast<std::size_t>(call++ * 7) % 32;
                // Room for the alignment step (up to 63 bytes), the two
                // canaries and the offset (up to 31 bytes).
                std::vector<std::uint8_t> out(bytes + 2 * canary + 64 + 32, 0xA5);
                // Moves up to the next multiple of 64. The outer remainder turns a step of 64 into
                // 0 when the data is already aligned; an address 16 past a boundary moves by 48.
                std::uint8_t* base = out.data() + (64 - reinterpret_cast<std::uintptr_t>(out.data()) % 64) % 64;
                std::uint8_t* dst = base + canary + offset;
                // The absolute flag is also true for float lines here, while
                // FloatLinesRoundHalfWayToEven passes false for them; the expected values are the
                // same either way.
                m.kernel(dst, sources, width, s.P, s.Q, s.lines != Lines::fixed16, s.is_signed, prefs);
                // The canary and the offset bytes in front of the line must still hold the fill
                // value, which catches stores that were rounded down to an aligned address.
                for (std::size_t i = 0; i < canary + offset; i++)
                    ASSERT_EQ(base[i], 0xA5) << m.name << " wrote before the line, width " << width;
                for (std::size_t i = 0; i < canary; i++)
                    ASSERT_EQ(dst[bytes + i], 0xA5) << m.name << " wrote past the line, width " << width;
                for (int i = 0; i < width; i++)
                    for (int c = 0; c < m.channels; c++) {
                        // Channels are interleaved, so sample i of channel c is at position i *
                        // channels + c. With 3 channels, sample 2 of channel 1 is the eighth
                        // element.
                        const std::uint8_t* at = dst + (static_cast<std::size_t>(i) * m.channels + c) * out_bytes;
                        std::int64_t sv = 0;
                        float fv = 0;
                        if (s.lines == Lines::floats)
                            std::memcpy(&fv, static_cast<const float*>(sources[c]) + i, 4);
                        else if (s.lines == Lines::absolute32)
                            sv = static_cast<const std::int32_t*>(sources[c])[i];
                        else
                            sv = static_cast<const std::int16_t*>(sources[c])[i];
                        // The text is built only when an assertion fails; building it for every
                        // sample would slow the loops down a great deal.
                        const auto where = [&] {
                            return std::string(m.name) + " P=" + std::to_string(s.P) + " Q=" + std::to_string(s.Q)
                                + " signed=" + std::to_string(s.is_signed) + " width=" + std::to_string(width)
                                + " prefs=" + std::to_string(prefs) + " sample " + std::to_string(i) + " channel "
                                + std::to_string(c) + " value " + (s.lines == Lines::floats ? std::to_string(fv) : std::to_string(sv));
                        };
                        if (m.buffer == ord_transfer_floats) {
                            const float scale = std::ldexp(1.0f, s.P);
                            // Unsigned output moves the nominal -0.5 to 0.5 up to 0 to 2^P: 0.25
                            // at P = 8 gives 64 + 128 = 192. The comparison is exact, so the
                            // kernel has to round as this single-precision expression does.
                            const float want = scale * fv + (s.is_signed ? 0.0f : scale / 2);
                            float got;
                            std::memcpy(&got, at, 4);
                            ASSERT_EQ(got, want) << where();
                            continue;
                        }
                        const std::int64_t want = genericInteger(s.lines, m.buffer, sv, fv, s.P, s.Q, s.is_signed);
                        std::int64_t got;
                        if (m.buffer == ord_transfer_bytes) {
                            got = *at;
                        } else {
                            std::uint16_t u;
                            std::memcpy(&u, at, 2);
                            // The same 16 bits are read as signed or unsigned, to match the range
                            // genericInteger returns. Bytes are always read as unsigned.
                            got = s.is_signed ? static_cast<std::int16_t>(u) : u;
                        }
                        // The tolerance of one unit applies only to float samples close to a
                        // half-way point. All other samples, integer lines included, must match
                        // exactly.
                        if (got != want && s.lines == Lines::floats && nearHalf(fv, s.P))
                            ASSERT_LE(std::abs(got - want), 1) << where();
                        else
                            ASSERT_EQ(got, want) << where();
                    }
            }
        }
}

TEST_F(TransferKernels, EveryKernelGivesTheGenericValues)
{
    const int level = ord_get_simd_level();
    int checked = 0;
    for (const Member& m : members) {
        if (m.level > level)
            continue;
        SCOPED_TRACE(m.name);
        checkMember(m);
        // A fatal assertion in checkMember returns from that function only. Without this test the
        // loop would go on to the next kernel.
        if (HasFatalFailure())
            return;
        checked++;
    }
    if (checked == 0)
        GTEST_SKIP() << "no vector kernel runs at SIMD level " << level;
}

// Float lines round x * 2^P to nearest with ties to even: x * 256 = 2.5 gives
// 2 + 128, where the generic conversion gives 131; 3.5 gives 4 + 128 in both.
// The kernels round so whatever mode the caller has set, and leave it set.
TEST_F(TransferKernels, FloatLinesRoundHalfWayToEven)
{
    // A failed ASSERT returns early from the test, so the destructor restores the rounding mode
    // for the tests that follow.
    struct RestoreRounding {
        ~RestoreRounding() { std::fesetround(FE_TONEAREST); }
    } restore;
    // Rounding upward would turn 2.5 into 3 and the byte into 131, so a kernel that relied on the
    // caller's mode would fail here.
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    const int level = ord_get_simd_level();
    for (const Member& m : members) {
        if (m.level > level || !m.float_lines || m.buffer != ord_transfer_bytes)
            continue;
        // 40 is above the limit of every byte kernel, and the 48 samples below cover SSSE3-level
        // reads up to the next multiple of 16.
        const int width = 40;
        std::vector<float> lines[4];
        const void* sources[4];
        for (int c = 0; c < 4; c++) {
            lines[c].assign(48, c % 2 ? 3.5f / 256 : 2.5f / 256);
            sources[c] = lines[c].data();
        }
        std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * m.channels);
        m.kernel(out.data(), sources, width, 8, 0, false, false, 0);
        // i % channels is the channel, and its parity tells which value it was given: even
        // channels give 2 + 128 = 130, odd ones 4 + 128 = 132. With a single channel every byte is
        // 130.
        for (std::size_t i = 0; i < out.size(); i++)
            ASSERT_EQ(out[i], i % m.channels % 2 ? 132 : 130) << m.name << " byte " << i;
        ASSERT_EQ(std::fegetround(), FE_UPWARD) << m.name;
    }
}

// The selection follows the processor level, the width thresholds and the
// line and buffer forms; null means the generic conversion.
TEST(TransferKernelSelection, ChoosesByLevelWidthAndForm)
{
    // One selection query and the kernel expected back. gap is the distance between neighbouring
    // samples of one channel in the buffer: 1 for a plain line, 3 or 4 for interleaved groups.
    struct Case {
        bool shorts, absolute;
        int buffer, gap, width, P, Q, level;
        ord_transfer_kernel want;
    };
    const bool B = false, S = true; // 32-bit or 16-bit lines
    const Case cases[] = {
        // 8-bit buffers from fixed-point lines: above 16 SSSE3, above 32 AVX2.
        { S, false, ord_transfer_bytes, 1, 16, 8, 13, 7, nullptr },
        { S, false, ord_transfer_bytes, 1, 17, 8, 13, 7, ord_ssse3_shorts_to_bytes },
        { S, false, ord_transfer_bytes, 1, 33, 8, 13, 7, ord_avx2_shorts_to_bytes },
        { S, false, ord_transfer_bytes, 1, 33, 8, 13, 6, ord_ssse3_shorts_to_bytes },
        { S, false, ord_transfer_bytes, 1, 1000, 8, 13, 3, nullptr },
        // Integer 16-bit lines: only below 16 bits, and into bytes only
        // shifting down.
        { S, true, ord_transfer_bytes, 1, 100, 8, 12, 4, ord_ssse3_shorts_to_bytes },
        { S, true, ord_transfer_bytes, 1, 100, 8, 7, 4, nullptr },
        { S, true, ord_transfer_words, 1, 100, 16, 12, 4, ord_ssse3_shorts_to_words },
        { S, true, ord_transfer_words, 1, 100, 16, 16, 7, nullptr },
        { S, false, ord_transfer_words, 1, 9, 16, 13, 7, ord_ssse3_shorts_to_words },
        { S, false, ord_transfer_words, 1, 8, 16, 13, 7, nullptr },
        // 32-bit integer lines: 16-bit buffers at or below their depth.
        { B, true, ord_transfer_words, 1, 100, 16, 20, 7, ord_avx2_ints_to_words },
        { B, true, ord_transfer_words, 1, 100, 16, 12, 7, nullptr },
        { B, true, ord_transfer_bytes, 1, 100, 8, 20, 7, nullptr },
        // Float lines into every buffer with a kernel.
        { B, false, ord_transfer_bytes, 1, 17, 8, 0, 4, ord_ssse3_floats_to_bytes },
        { B, false, ord_transfer_words, 1, 9, 12, 0, 4, ord_ssse3_floats_to_words },
        { B, false, ord_transfer_floats, 1, 33, 0, 0, 7, ord_avx2_floats_to_floats },
        { S, false, ord_transfer_floats, 1, 100, 0, 13, 7, nullptr },
        { B, false, ord_transfer_ints, 1, 100, 32, 0, 7, nullptr },
        // Interleaved 8-bit groups of three or four channels.
        { S, false, ord_transfer_bytes, 3, 17, 8, 13, 4, ord_ssse3_shorts_to_bytes_x3 },
        { B, false, ord_transfer_bytes, 3, 33, 8, 0, 7, ord_avx2_floats_to_bytes_x3 },
        { S, true, ord_transfer_bytes, 4, 33, 8, 8, 7, ord_avx2_shorts_to_bytes_x4 },
        { B, false, ord_transfer_bytes, 4, 20, 8, 0, 7, ord_ssse3_floats_to_bytes_x4 },
        { S, false, ord_transfer_bytes, 2, 100, 8, 13, 7, nullptr },
        { S, false, ord_transfer_words, 3, 100, 16, 13, 7, nullptr },
        // Precisions outside what the buffers hold.
        { S, false, ord_transfer_bytes, 1, 100, 9, 13, 7, nullptr },
        { S, false, ord_transfer_words, 1, 100, 0, 13, 7, nullptr },
    };
    // Only pointers are compared and no kernel is called, so cases for level 7 can be checked on
    // any x86 processor.
    for (const Case& c : cases) {
        const ord_transfer_kernel got =
            ord_select_transfer_kernel(c.shorts, c.absolute, c.buffer, c.gap, c.width, c.P, c.Q, c.level);
        EXPECT_EQ(got, c.want) << "shorts " << c.shorts << " absolute " << c.absolute << " buffer " << c.buffer
                               << " gap " << c.gap << " width " << c.width << " P " << c.P << " Q " << c.Q
                               << " level " << c.level;
    }
}

// The builders fill the tables once, and the AVX2 table repeats each pattern
// in both halves.
TEST(TransferKernelSelection, ShuffleTablesHoldThePatterns)
{
    ord_init_ssse3_shuffles();
    ord_init_avx2_shuffles();
    // S0, S1, S2 interleave what G0, G1, G2 split: each pair composes to the
    // identity; T is its own inverse.
    for (int p = 0; p < 3; p++)
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(ord_ssse3_shuffles[ord_shuffle_g0 + p][ord_ssse3_shuffles[ord_shuffle_s0 + p][i]], i) << p;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ord_ssse3_shuffles[ord_shuffle_t][ord_ssse3_shuffles[ord_shuffle_t][i]], i);
    for (int p = 0; p < ord_shuffle_patterns; p++)
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(ord_avx2_shuffles[p][i], ord_ssse3_shuffles[p][i % 16]) << p;
    // The two orders undo each other: l1[1] = 2 and l0[2] = 1, and likewise for the other
    // positions.
    const std::uint32_t l0[8] = { 0, 4, 1, 5, 2, 6, 3, 7 }, l1[8] = { 0, 2, 4, 6, 1, 3, 5, 7 };
    EXPECT_TRUE(std::equal(l0, l0 + 8, ord_avx2_lane_orders[0]));
    EXPECT_TRUE(std::equal(l1, l1 + 8, ord_avx2_lane_orders[1]));
}

} // namespace

namespace {

// Import direction: buffer samples into lines, against the formula.
enum class Into { floats, shorts, ints };

// An import kernel splits one interleaved buffer into a separate line per channel. `buffer` gives
// the input sample size and `lines` the output sample size; the widths to test follow from the
// level.
struct ImportMember {
    const char* name;
    ord_import_kernel kernel;
    int level;
    int buffer;
    int channels;
    Into lines;
};

const ImportMember importMembers[] = {
    { "ssse3_import_floats_to_floats", ord_ssse3_import_floats_to_floats, 4, ord_transfer_floats, 1, Into::floats },
    { "ssse3_import_words_to_floats", ord_ssse3_import_words_to_floats, 4, ord_transfer_words, 1, Into::floats },
    { "ssse3_import_bytes_to_floats", ord_ssse3_import_bytes_to_floats, 4, ord_transfer_bytes, 1, Into::floats },
    { "ssse3_import_bytes_x3_to_floats", ord_ssse3_import_bytes_x3_to_floats, 4, ord_transfer_bytes, 3, Into::floats },
    { "ssse3_import_bytes_x4_to_floats", ord_ssse3_import_bytes_x4_to_floats, 4, ord_transfer_bytes, 4, Into::floats },
    { "ssse3_import_words_to_shorts", ord_ssse3_import_words_to_shorts, 4, ord_transfer_words, 1, Into::shorts },
    { "ssse3_import_bytes_to_shorts", ord_ssse3_import_bytes_to_shorts, 4, ord_transfer_bytes, 1, Into::shorts },
    { "ssse3_import_bytes_x3_to_shorts", ord_ssse3_import_bytes_x3_to_shorts, 4, ord_transfer_bytes, 3, Into::shorts },
    { "ssse3_import_bytes_x4_to_shorts", ord_ssse3_import_bytes_x4_to_shorts, 4, ord_transfer_bytes, 4, Into::shorts },
    { "ssse3_import_words_to_ints", ord_ssse3_import_words_to_ints, 4, ord_transfer_words, 1, Into::ints },
    { "avx2_import_floats_to_floats", ord_avx2_import_floats_to_floats, 7, ord_transfer_floats, 1, Into::floats },
    { "avx2_import_words_to_floats", ord_avx2_import_words_to_floats, 7, ord_transfer_words, 1, Into::floats },
    { "avx2_import_bytes_to_floats", ord_avx2_import_bytes_to_floats, 7, ord_transfer_bytes, 1, Into::floats },
    { "avx2_import_bytes_x3_to_floats", ord_avx2_import_bytes_x3_to_floats, 7, ord_transfer_bytes, 3, Into::floats },
    { "avx2_import_bytes_x4_to_floats", ord_avx2_import_bytes_x4_to_floats, 7, ord_transfer_bytes, 4, Into::floats },
    { "avx2_import_words_to_shorts", ord_avx2_import_words_to_shorts, 7, ord_transfer_words, 1, Into::shorts },
    { "avx2_import_bytes_to_shorts", ord_avx2_import_bytes_to_shorts, 7, ord_transfer_bytes, 1, Into::shorts },
    { "avx2_import_bytes_x3_to_shorts", ord_avx2_import_bytes_x3_to_shorts, 7, ord_transfer_bytes, 3, Into::shorts },
    { "avx2_import_bytes_x4_to_shorts", ord_avx2_import_bytes_x4_to_shorts, 7, ord_transfer_bytes, 4, Into::shorts },
    { "avx2_import_words_to_ints", ord_avx2_import_words_to_ints, 7, ord_transfer_words, 1, Into::ints },
};

// Q and absolute matter only for integer lines. For float buffers P is again an exponent, here of
// the scale that is divided out.
struct ImportSetup {
    int P, Q;
    bool absolute, is_signed;
};

std::vector<ImportSetup> importSetupsFor(const ImportMember& m)
{
    std::vector<ImportSetup> out;
    // Signed bytes are included here, unlike in setupsFor, because the import kernels are expected
    // to honour the flag for 8-bit samples.
    for (bool sg : { false, true }) {
        if (m.buffer == ord_transfer_floats) {
            for (int e : { -64, -9, 0, 1, 12, 64 })
                out.push_back({ e, 0, false, sg });
            continue;
        }
        const int max_p = m.buffer == ord_transfer_bytes ? 8 : 16;
        for (int p = 1; p <= max_p; p++) {
            if (m.lines == Into::floats)
                out.push_back({ p, 0, false, sg });
            else if (m.lines == Into::ints)
                for (int q : { 1, 9, 16, 17, 24, 32 })
                    out.push_back({ p, q, true, sg });
            else {
                // Fixed-point lines always have 13 bits, so one entry is enough; integer lines are
                // tried at several depths, including some smaller than P.
                out.push_back({ p, 13, false, sg });
                for (int q : { 1, 5, 8, 12, 16 })
                    out.push_back({ p, q, true, sg });
            }
        }
    }
    return out;
}

// The 16-bit value of a buffer sample: its P bits at the top of 16 bits, the
// sign bit flipped for unsigned samples.
std::int64_t topBits(std::int64_t x, int P, bool is_signed)
{
    // Subtracting 2^(P-1) flips the top bit of the P-bit value, and the mask drops anything above
    // it. For P = 8, unsigned, 200 becomes 72 and then 72 << 8 = 18432, while 0 becomes -32768.
    const std::uint32_t u = static_cast<std::uint32_t>(x - (is_signed ? 0 : int64_t{ 1 } << (P - 1))) & ((1u << P) - 1);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(u << (16 - P)));
}

TEST_F(TransferKernels, EveryImportKernelFollowsTheFormula)
{
    const int level = ord_get_simd_level();
    int checked = 0;
    for (const ImportMember& m : importMembers) {
        if (m.level > level)
            continue;
        checked++;
        std::mt19937_64 rng(std::hash<std::string>()(m.name));
        std::vector<int> widths;
        // The AVX2 import kernels are tested from width 16 upward, the SSSE3-level ones from a
        // single sample.
        for (int w = m.level == 7 ? 16 : 1; w <= 80; w++)
            widths.push_back(w);
        widths.push_back(127);
        widths.push_back(1000);
        const std::size_t in_bytes = m.buffer == ord_transfer_bytes ? 1 : m.buffer == ord_transfer_words ? 2 : 4;
        const std::size_t line_bytes = m.lines == Into::shorts ? 2 : 4;
        const std::vector<ImportSetup> setups = importSetupsFor(m);
        for (std::size_t k = 0; k < setups.size(); k++)
            for (int width : widths) {
                const ImportSetup& s = setups[k];
                // Widths up to 17 and the two long ones run with all set-ups, those in between
                // with every fourth.
                if ((width + k) % 4 != 0 && width < 127 && width > 17)
                    continue;
                // Buffer and lines end where the kernel must stop: the buffer at
                // the width, the lines at the width (AVX2) or at the next whole
                // vector (8 16-bit or 4 32-bit samples).
                const std::size_t samples = static_cast<std::size_t>(width) * m.channels;
                std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[samples * in_bytes]);
                for (std::size_t i = 0; i < samples; i++) {
                    if (m.buffer == ord_transfer_floats) {
                        const float f = std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng);
                        std::memcpy(buffer.get() + 4 * i, &f, 4);
                    } else if (m.buffer == ord_transfer_words) {
                        // All 16 bits are random even when P is smaller, so the kernel has to
                        // ignore the bits above the sample's depth, as topBits does.
                        const auto w = static_cast<std::uint16_t>(rng());
                        std::memcpy(buffer.get() + 2 * i, &w, 2);
                    } else {
                        buffer[i] = static_cast<std::uint8_t>(rng());
                    }
                }
                const int vector = m.lines == Into::shorts ? 8 : 4;
                // For width 17 an SSSE3-level kernel may write 24 shorts or 20 32-bit samples.
                // There are no canaries here, so a write beyond that shows up only under an
                // address checker.
                const int room = m.level == 7 ? width : (width + vector - 1) / vector * vector;
                std::vector<std::unique_ptr<std::uint8_t[]>> lines;
                void* line_table[4] = {};
                for (int c = 0; c < m.channels; c++) {
                    lines.emplace_back(new std::uint8_t[line_bytes * static_cast<std::size_t>(room)]);
                    line_table[c] = lines.back().get();
                }
                m.kernel(line_table, buffer.get(), width, s.P, s.Q, s.absolute, s.is_signed);
                for (int i = 0; i < width; i++)
                    for (int c = 0; c < m.channels; c++) {
                        const std::size_t at = static_cast<std::size_t>(i) * m.channels + c;
                        const auto where = [&] {
                            return std::string(m.name) + " P=" + std::to_string(s.P) + " Q=" + std::to_string(s.Q)
                                + " signed=" + std::to_string(s.is_signed) + " width=" + std::to_string(width)
                                + " sample " + std::to_string(i) + " channel " + std::to_string(c);
                        };
                        if (m.buffer == ord_transfer_floats) {
                            float x, got;
                            std::memcpy(&x, buffer.get() + 4 * at, 4);
                            std::memcpy(&got, lines[c].get() + 4 * i, 4);
                            // The reverse of the export formula: the scale is divided out, and
                            // unsigned samples move down by a half, so with P = 1 the value 2
                            // becomes 0.5.
                            ASSERT_EQ(got, x * std::ldexp(1.0f, -s.P) - (s.is_signed ? 0.0f : 0.5f)) << where();
                            continue;
                        }
                        std::int64_t x;
                        if (m.buffer == ord_transfer_words) {
                            std::uint16_t w;
                            std::memcpy(&w, buffer.get() + 2 * at, 2);
                            x = s.is_signed ? static_cast<std::int16_t>(w) : w;
                        } else {
                            // Bytes are read without a sign even for signed set-ups; topBits masks
                            // the value to P bits and restores the sign from its top bit.
                            x = buffer[at];
                        }
                        const std::int64_t v = topBits(x, s.P, s.is_signed);
                        if (m.lines == Into::floats) {
                            float got;
                            std::memcpy(&got, lines[c].get() + 4 * i, 4);
                            // Dividing by 2^16 gives the nominal float range. The sample 200 at P
                            // = 8 gives 18432 / 65536 = 0.28125, the same as 200/256 - 0.5.
                            ASSERT_EQ(got, static_cast<float>(v) / 65536.0f) << where();
                        } else if (m.lines == Into::shorts) {
                            std::int16_t got;
                            std::memcpy(&got, lines[c].get() + 2 * i, 2);
                            // Shifting down from 16 bits to 13 or Q rounds toward minus infinity,
                            // with no half added. 18432 becomes 2304 in fixed point, and 2304 /
                            // 8192 is again 0.28125.
                            ASSERT_EQ(got, v >> (16 - (s.absolute ? s.Q : 13))) << where();
                        } else {
                            std::int32_t got;
                            std::memcpy(&got, lines[c].get() + 4 * i, 4);
                            // The value goes to the top of 32 bits and is then shifted down to Q
                            // bits: 18432 at Q = 24 becomes 18432 * 256 = 4718592. The product is
                            // formed in 64 bits, so it cannot overflow.
                            ASSERT_EQ(got, (v * 65536) >> (32 - s.Q)) << where();
                        }
                    }
            }
    }
    // Reports a skip when no kernel could run, so a processor without these levels does not look
    // like a pass.
    if (checked == 0)
        GTEST_SKIP() << "no vector kernel runs at SIMD level " << level;
}

} // namespace

#endif
