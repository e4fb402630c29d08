/*
 * Checks that a scope object makes number formatting and parsing use a decimal point on the
 * calling thread, and gives back the earlier locale when it ends. The fixture compiles a locale
 * with a decimal comma and loads it, so the effect is visible; where that cannot be done, the
 * tests are skipped.
 */
#include "foundation/ScopedCNumericLocale.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace Norvane {
namespace {

std::string format(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Builds a small decimal-comma locale under the build folder, so the test
// needs no locale installed on the machine.
class ScopedCNumericLocaleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the string holds the real folder name
        // afterwards.
        std::string pattern = std::string(NV_TEST_BINARY_DIR) + "/locale-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        std::ofstream(m_dir / "comma.src") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                              "grouping 3;3\nEND LC_NUMERIC\n";
        const std::string command = "localedef -c -i '" + (m_dir / "comma.src").string() + "' -f UTF-8 '" +
                                    (m_dir / "comma").string() + "' >/dev/null 2>&1";
        // The exit code is not used, because loading the locale below decides whether the build
        // worked.
        [[maybe_unused]] int rc = std::system(command.c_str()); // warns about the missing categories
        m_comma = loadCommaLocale();
        if (!m_comma) {
            GTEST_SKIP() << "localedef could not build a decimal-comma locale";
        }
    }

    void TearDown() override
    {
        // Teardown also runs after a skip, when there is no locale to free.
        if (m_comma) {
            freelocale(m_comma);
        }
        std::filesystem::remove_all(m_dir);
    }

    locale_t loadCommaLocale() const
    {
#if defined(__SANITIZE_ADDRESS__)
        // glibc never frees the search path it parses from LOCPATH.
        __lsan::ScopedDisabler keepGlibcPathAllocations;
#endif
        setenv("LOCPATH", m_dir.c_str(), 1);
        const locale_t base = newlocale(LC_ALL_MASK, "C", nullptr);
        // On success newlocale takes over base, so base must be freed separately just when this
        // call fails.
        const locale_t loaded = base ? newlocale(LC_NUMERIC_MASK, "comma", base) : nullptr;
        if (base && !loaded) {
            freelocale(base);
        }
        unsetenv("LOCPATH");
        return loaded;
    }

    std::filesystem::path m_dir;
    locale_t m_comma = nullptr;
};

TEST_F(ScopedCNumericLocaleTest, ForcesTheDecimalPointOnTheCallingThreadOnly)
{
    // A thread of its own keeps the comma locale away from the thread that runs the tests.
    std::thread first([&] {
        uselocale(m_comma);
        EXPECT_EQ(format(1.5), "1,5");
        {
            ScopedCNumericLocale scope;
            EXPECT_EQ(format(1.5), "1.5");
            EXPECT_EQ(std::strtod("2.25", nullptr), 2.25);
            {
                ScopedCNumericLocale nested;
                EXPECT_EQ(format(1.5), "1.5");
            }
            // The end of the nested scope must return to the outer scope's setting, not to the
            // comma locale.
            EXPECT_EQ(format(1.5), "1.5");

            // Runs while the outer scope is active, to show that another thread still prints a
            // comma.
            std::thread second([&] {
                uselocale(m_comma);
                EXPECT_EQ(format(1.5), "1,5");
                uselocale(LC_GLOBAL_LOCALE);
            });
            second.join();
        }
        EXPECT_EQ(format(1.5), "1,5");
        // Leaves the comma locale before the thread ends, as teardown will free it.
        uselocale(LC_GLOBAL_LOCALE);
    });
    first.join();
}

TEST_F(ScopedCNumericLocaleTest, ChangesNothingInTheCLocale)
{
    // A null argument queries the current locale without changing it.
    const locale_t before = uselocale(nullptr);
    {
        ScopedCNumericLocale scope;
        EXPECT_EQ(uselocale(nullptr), before);
        EXPECT_EQ(format(1.5), "1.5");
    }
    EXPECT_EQ(uselocale(nullptr), before);
}

} // namespace
} // namespace Norvane
