#pragma once
// The processor probe: which vector instruction sets the codec's sample
// kernels may use, as one process-wide SIMD level from 0 to 7 (0 none, 1 MMX,
// 2 SSE and SSE2, 3 SSE3, 4 SSSE3, 5 SSE4.1, 6 AVX with the operating system
// saving the 256-bit registers, 7 AVX2 with FMA and BMI2). Each level implies
// every lower one. The start-up sequence stores the level once; objects read
// the stored level when they configure themselves.

#include <cstdint>

// The identification words the probe decides from. Words of a leaf the
// processor does not report stay 0; XCR0 is read only when the operating
// system has enabled XSAVE (reading it otherwise faults).
struct ord_cpuid_words {
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf1_edx = 0;
    std::uint32_t leaf7_ebx = 0;     // sub-leaf 0
    std::uint32_t ext_leaf1_ecx = 0; // leaf 0x80000001
    std::uint64_t xcr0 = 0;
};

// The words of the processor this runs on (all 0 off x86).
ord_cpuid_words ord_read_cpuid_words();

// The decisions of the probe, from given words.
int ord_simd_level_from(const ord_cpuid_words& words);
bool ord_cmov_from(const ord_cpuid_words& words);
bool ord_bmi_from(const ord_cpuid_words& words);

// Probes this processor.
int ord_detect_simd_level();
bool ord_detect_cmov();
bool ord_detect_bmi();

// The level to build with: probes the processor again (it does not read the
// stored level), so it is right even before the start-up sequence has stored
// one. A level forced for tests takes its place.
int ord_get_simd_level();

// The number of processors this process may run on: the set bits of its
// affinity mask, at least 1 (1 when the mask cannot be read).
int ord_count_processors();
// The same from an affinity query's outcome: `ok` false or an empty mask
// gives 1.
int ord_processors_from_mask(bool ok, int set_bits);

// The vector units of other processor families, which the codec has no
// kernels for: AltiVec, the NEON level and SPARC VIS. They answer false, 0
// and false on every processor.
bool ord_detect_altivec();
int ord_get_neon_level();
bool ord_detect_sparc_vis();

// The stored results, written by the start-up sequence.
void ord_store_processor_probes();
int ord_simd_level();
bool ord_cmov_available();
bool ord_bmi_available();

// For tests: force the SIMD level that `ord_get_simd_level` reports and that
// is stored, so code chosen by level can be checked at every level. The
// forced level is clamped to 0 .. the probed level: a kernel must never meet
// an instruction the processor or the operating system lacks. Objects choose
// their kernels when they are configured, so force the level before making
// them (and rebuild the colour-transform table). Releasing restores the
// probed level.
void ord_force_simd_level(int level);
void ord_release_forced_simd_level();
