/*
 * Turns CPUID and XCR0 words into a SIMD level and two feature flags. Reading the words is kept
 * apart from deciding on them, so the same words give the same decision on any machine. The
 * detecting functions join both steps and probe afresh at each call, while the plain getters
 * return what was last stored in process-wide atomics, which hold 0 and false until then. A forced
 * level replaces the stored level and the answer of `ord_get_simd_level`, but leaves the two flags
 * alone.
 */
#include "orr/simd/ord_processor_probe.h"

#include <algorithm>
#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ORD_HAVE_CPUID 1
#endif

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

// Takes 64 bits so that one helper serves both the 32-bit CPUID words and XCR0.
constexpr bool bit(std::uint64_t word, int n)
{
    return ((word >> n) & 1) != 0;
}

// Leaf 1 EDX
constexpr int edx_cmov = 15;
constexpr int edx_mmx = 23;
constexpr int edx_sse = 25;
constexpr int edx_sse2 = 26;
// Leaf 1 ECX
constexpr int ecx_sse3 = 0;
constexpr int ecx_ssse3 = 9;
constexpr int ecx_fma = 12;
constexpr int ecx_sse41 = 19;
constexpr int ecx_osxsave = 27;
constexpr int ecx_avx = 28;
// Leaf 7 EBX
constexpr int ebx_bmi1 = 3;
constexpr int ebx_avx2 = 5;
constexpr int ebx_bmi2 = 8;
// Leaf 0x80000001 ECX
constexpr int ext_ecx_lzcnt = 5;
// XCR0: the operating system saves the SSE and the upper AVX register state.
constexpr int xcr0_sse = 1;
constexpr int xcr0_avx = 2;

#ifdef ORD_HAVE_CPUID
// The target attribute lets this one function issue XGETBV in a build for the baseline processor.
__attribute__((target("xsave"))) std::uint64_t read_xcr0()
{
    return _xgetbv(0);
}
#endif

// Relaxed access is enough: each is a single value that publishes no other data.
std::atomic<int> stored_level{ 0 };
std::atomic<bool> stored_cmov{ false };
std::atomic<bool> stored_bmi{ false };
// -1 when no level is forced.
std::atomic<int> forced_level{ -1 };

} // namespace

ord_cpuid_words ord_read_cpuid_words()
{
    ord_cpuid_words words;
#ifdef ORD_HAVE_CPUID
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        words.leaf1_ecx = c;
        words.leaf1_edx = d;
        if (bit(c, ecx_osxsave))
            words.xcr0 = read_xcr0();
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        words.leaf7_ebx = b;
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d))
        words.ext_leaf1_ecx = c;
#endif
    return words;
}

// Stops at the first missing feature, which is what makes a level imply all lower ones. With the
// AVX bit set but XCR0 bit 2 clear the result is 5; with AVX2 but no FMA it is 6.
int ord_simd_level_from(const ord_cpuid_words& w)
{
    if (!bit(w.leaf1_edx, edx_mmx))
        return 0;
    if (!bit(w.leaf1_edx, edx_sse) || !bit(w.leaf1_edx, edx_sse2))
        return 1;
    if (!bit(w.leaf1_ecx, ecx_sse3))
        return 2;
    if (!bit(w.leaf1_ecx, ecx_ssse3))
        return 3;
    if (!bit(w.leaf1_ecx, ecx_sse41))
        return 4;
    if (!bit(w.leaf1_ecx, ecx_osxsave) || !bit(w.leaf1_ecx, ecx_avx) || !bit(w.xcr0, xcr0_sse)
        || !bit(w.xcr0, xcr0_avx))
        return 5;
    // The AVX2 kernels also issue fused multiply-adds and BMI2 shifts, so
    // level 7 needs both besides AVX2.
    if (bit(w.leaf7_ebx, ebx_avx2) && bit(w.leaf1_ecx, ecx_fma) && bit(w.leaf7_ebx, ebx_bmi2))
        return 7;
    return 6;
}

bool ord_cmov_from(const ord_cpuid_words& w)
{
    return bit(w.leaf1_edx, edx_cmov);
}

bool ord_bmi_from(const ord_cpuid_words& w)
{
    return bit(w.leaf7_ebx, ebx_bmi1) && bit(w.leaf7_ebx, ebx_bmi2) && bit(w.ext_leaf1_ecx, ext_ecx_lzcnt);
}

int ord_detect_simd_level()
{
    return ord_simd_level_from(ord_read_cpuid_words());
}

bool ord_detect_cmov()
{
    return ord_cmov_from(ord_read_cpuid_words());
}

bool ord_detect_bmi()
{
    return ord_bmi_from(ord_read_cpuid_words());
}

int ord_get_simd_level()
{
    const int forced = forced_level.load(std::memory_order_relaxed);
    return forced >= 0 ? forced : ord_detect_simd_level();
}

int ord_processors_from_mask(bool ok, int set_bits)
{
    return ok ? std::max(1, set_bits) : 1;
}

int ord_count_processors()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 asks for the calling thread's own mask.
    const bool ok = sched_getaffinity(0, sizeof(set), &set) == 0;
    return ord_processors_from_mask(ok, ok ? CPU_COUNT(&set) : 0);
#else
    return 1;
#endif
}

bool ord_detect_altivec()
{
    return false;
}

int ord_get_neon_level()
{
    return 0;
}

bool ord_detect_sparc_vis()
{
    return false;
}

// Goes through `ord_get_simd_level`, so storing again keeps a forced level.
void ord_store_processor_probes()
{
    stored_level.store(ord_get_simd_level(), std::memory_order_relaxed);
    stored_cmov.store(ord_detect_cmov(), std::memory_order_relaxed);
    stored_bmi.store(ord_detect_bmi(), std::memory_order_relaxed);
}

int ord_simd_level()
{
    return stored_level.load(std::memory_order_relaxed);
}

bool ord_cmov_available()
{
    return stored_cmov.load(std::memory_order_relaxed);
}

bool ord_bmi_available()
{
    return stored_bmi.load(std::memory_order_relaxed);
}

void ord_force_simd_level(int level)
{
    // The clamp also keeps the value from being -1, the mark for "not forced": on a level 6
    // processor 9 becomes 6 and -3 becomes 0.
    const int forced = std::clamp(level, 0, ord_detect_simd_level());
    forced_level.store(forced, std::memory_order_relaxed);
    stored_level.store(forced, std::memory_order_relaxed);
}

void ord_release_forced_simd_level()
{
    forced_level.store(-1, std::memory_order_relaxed);
    stored_level.store(ord_detect_simd_level(), std::memory_order_relaxed);
}
