/*
 * Checks how the codec chooses its SIMD level, CMOV and BMI support and processor count. Functions
 * that take identification words or a mask result are fed made-up input, so those cases give the
 * same answer on any machine. The detecting functions are compared with what the kernel and nproc
 * report for the machine running the suite. The last test changes the level the codec uses and
 * puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "CodecFixtures.h"
#include "orr/ord_startup.h"
#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_processor_probe.h"

namespace {

// Identification words with the named features set.
struct Words {
    ord_cpuid_words w;
    // The bit setters OR into words that Words() has value-initialised, so a case holds just the
    // bits it names, and returning *this lets them chain.
    Words& edx1(int b) { w.leaf1_edx |= 1u << b; return *this; }
    Words& ecx1(int b) { w.leaf1_ecx |= 1u << b; return *this; }
    Words& ebx7(int b) { w.leaf7_ebx |= 1u << b; return *this; }
    Words& ecx81(int b) { w.ext_leaf1_ecx |= 1u << b; return *this; }
    // Replaces the whole value instead of adding bits, so the last call wins.
    Words& xcr0(std::uint64_t v) { w.xcr0 = v; return *this; }
};

Words mmx() { return Words().edx1(23); }
Words sse2() { return mmx().edx1(25).edx1(26); }
Words sse41() { return sse2().ecx1(0).ecx1(9).ecx1(19); }
// AVX needs more than its own bit 28: bit 27 (OSXSAVE) makes XCR0 meaningful, and XCR0 must have
// both bit 1 (SSE state) and bit 2 (AVX state). 0x7 has both; the cases below with 0x3 and 0x5
// each lack one and stay at level 5.
Words avx() { return sse41().ecx1(27).ecx1(28).xcr0(0x7); }

TEST(ProcessorProbe, LevelFromIdentificationWords)
{
    struct Case {
        const char* what;
        Words words;
        int level;
    };
    // A level counts only if the ones beneath it are present, so a gap caps the result: SSSE3
    // without SSE3 stays at 2.
    const Case cases[] = {
        {"nothing", Words(), 0},
        {"SSE and SSE2 without MMX", Words().edx1(25).edx1(26), 0},
        {"MMX", mmx(), 1},
        {"MMX and SSE without SSE2", mmx().edx1(25), 1},
        {"SSE2", sse2(), 2},
        {"SSSE3 without SSE3", sse2().ecx1(9), 2},
        {"SSE3", sse2().ecx1(0), 3},
        {"SSSE3", sse2().ecx1(0).ecx1(9), 4},
        {"SSE4.1", sse41(), 5},
        {"AVX without OSXSAVE", sse41().ecx1(28).xcr0(0x7), 5},
        {"AVX, XCR0 without the AVX state", sse41().ecx1(27).ecx1(28).xcr0(0x3), 5},
        {"AVX, XCR0 without the SSE state", sse41().ecx1(27).ecx1(28).xcr0(0x5), 5},
        {"AVX2 in leaf 7 without AVX", sse41().ecx1(27).xcr0(0x7).ebx7(5).ecx1(12).ebx7(8), 5},
        {"AVX", avx(), 6},
        {"AVX2 without FMA", avx().ebx7(5).ebx7(8), 6},
        {"AVX2 without BMI2", avx().ebx7(5).ecx1(12), 6},
        {"AVX2, FMA, BMI2", avx().ebx7(5).ecx1(12).ebx7(8), 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ord_simd_level_from(c.words.w), c.level) << c.what;
}

TEST(ProcessorProbe, CmovAndBmiFromIdentificationWords)
{
    EXPECT_FALSE(ord_cmov_from(Words().w));
    EXPECT_TRUE(ord_cmov_from(Words().edx1(15).w));
    const Words all = Words().ebx7(3).ebx7(8).ecx81(5);
    EXPECT_TRUE(ord_bmi_from(all.w));
    EXPECT_FALSE(ord_bmi_from(Words().ebx7(8).ecx81(5).w)); // no BMI1
    EXPECT_FALSE(ord_bmi_from(Words().ebx7(3).ecx81(5).w)); // no BMI2
    EXPECT_FALSE(ord_bmi_from(Words().ebx7(3).ebx7(8).w));  // no LZCNT
}

// The kernel's view of this processor, from the flags it lists.
std::set<std::string> cpuinfoFlags()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // Stops at the first line starting with "flags", so one processor's entry stands for the
    // machine.
    while (std::getline(in, line))
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::set<std::string> flags;
            for (std::string f; words >> f;)
                flags.insert(f);
            return flags;
        }
    return {};
}

TEST(ProcessorProbe, ThisProcessorAgreesWithTheKernel)
{
    const std::set<std::string> flags = cpuinfoFlags();
    if (flags.empty())
        GTEST_SKIP() << "no /proc/cpuinfo flags";
    auto has = [&](const char* f) { return flags.count(f) != 0; };
    // The kernel lists "avx" only when it saves the AVX state, and "pni" is SSE3.
    const char* const ladder[] = {"mmx", "sse2", "pni", "ssse3", "sse4_1", "avx"};
    int expected = 0;
    // Testing expected < 6 first keeps the index inside the ladder. The step from 1 to 2 needs
    // "sse" as well as "sse2"; with mmx, sse, sse2 and pni but no ssse3 the loop stops at 3.
    while (expected < 6 && has(ladder[expected]) && (expected != 1 || has("sse")))
        expected++;
    if (expected == 6 && has("avx2") && has("fma") && has("bmi2"))
        expected = 7;
    EXPECT_EQ(ord_detect_simd_level(), expected);
    EXPECT_EQ(ord_detect_cmov(), has("cmov"));
    // Kernels may hide LZCNT ("abm") from their list, so only BMI1 and BMI2 are compared.
    if (ord_detect_bmi()) {
        EXPECT_TRUE(has("bmi1") && has("bmi2"));
    }
}

TEST(ProcessorProbe, ProcessorCountFollowsTheAffinityMask)
{
    // The count is disregarded when the first argument is false, and a count of 0 becomes 1.
    EXPECT_EQ(ord_processors_from_mask(false, 5), 1);
    EXPECT_EQ(ord_processors_from_mask(true, 0), 1);
    EXPECT_EQ(ord_processors_from_mask(true, 3), 3);
    // nproc counts the processors of the same affinity mask.
    EXPECT_EQ(std::to_string(ord_count_processors()) + "\n", codec_test::capture("nproc"));
}

// The codec has kernels for x86 vector units only: the queries for other
// families' units answer none.
TEST(ProcessorProbe, OtherFamiliesVectorUnitsAreNeverReported)
{
    EXPECT_FALSE(ord_detect_altivec());
    EXPECT_EQ(ord_get_neon_level(), 0);
    EXPECT_FALSE(ord_detect_sparc_vis());
}

TEST(ProcessorProbe, StartUpStoresTheLevelAndForcingIsClampedToTheProcessor)
{
    ord_initialise_codec();
    const int probed = ord_detect_simd_level();
    // The suite may run at a forced level.
    const int suite_level = ord_get_simd_level();
    EXPECT_LE(suite_level, probed);
    EXPECT_EQ(ord_simd_level(), suite_level);
    EXPECT_EQ(ord_cmov_available(), ord_detect_cmov());
    EXPECT_EQ(ord_bmi_available(), ord_detect_bmi());

    // Runs one past each end of the range 0 to 7. With a probed level of 5, -1 gives 0, 3 gives 3
    // and 8 gives 5.
    for (int level = -1; level <= 8; level++) {
        ord_force_simd_level(level);
        const int expected = std::clamp(level, 0, probed);
        EXPECT_EQ(ord_get_simd_level(), expected) << level;
        EXPECT_EQ(ord_simd_level(), expected) << level;
        EXPECT_EQ(ord_detect_simd_level(), probed); // the probe itself is never forced
    }
    // Releasing returns to the probed level, not to the one the suite started with, so a differing
    // suite level has to be forced again below or later tests in this process would run at another
    // level.
    ord_release_forced_simd_level();
    EXPECT_EQ(ord_get_simd_level(), probed);
    EXPECT_EQ(ord_simd_level(), probed);
    if (suite_level != probed)
        ord_force_simd_level(suite_level);
}

} // namespace
