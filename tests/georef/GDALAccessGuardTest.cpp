/*
 * Checks what the two GDAL guards do for the scope they live in: numbers are formatted and parsed
 * with a decimal point on the calling thread, GDAL messages stay quiet, and the access guard also
 * holds a recursive process-wide mutex. The locale tests need a locale that writes 1,5, which a
 * helper class finds or generates; each thread installs it with uselocale and must go back to the
 * global locale before the helper frees it. Worker threads store their results in variables that
 * the main thread reads after joining.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <langinfo.h>
#include <latch>
#include <locale.h>
#include <string>
#include <thread>
#include <vector>

#include <cpl_error.h>
#include <ogr_spatialref.h>

#include "georef/CoordinateSystemHelpers.h"
#include "GDALTestSupport.h"
#include "georef/NVGDALAccessGuard.h"
#include "georef/NVGDALDatasetGuard.h"

using namespace Norvane;
using NorvaneTest::ScopedGDALData;
using NorvaneTest::TempDir;

// glibc keeps the search path it builds from LOCPATH (for the generated
// locale) without freeing it; that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:__argz_add_sep\n";
}

namespace {

// snprintf takes the radix character from the calling thread's current locale, so the text is
// "1.5" or "1,5" depending on what that thread has installed.
std::string formatOneAndAHalf()
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    return text;
}

// Asks the locale object directly, without installing it on the thread. The check for the
// terminator rejects a longer radix string that merely begins with a comma.
bool usesDecimalComma(locale_t locale)
{
    const char* radix = nl_langinfo_l(RADIXCHAR, locale);
    return radix && radix[0] == ',' && radix[1] == '\0';
}

// A locale whose decimal separator is a comma: an installed one, else one
// generated with localedef into dir. Null (with the reason) when neither works.
locale_t makeDecimalCommaLocale(const std::string& dir, std::string& reason)
{
    // A name that loads does not prove a comma, so each candidate is tested and a rejected one is
    // freed before the next is tried.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
        if (locale_t locale = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0))) {
            if (usesDecimalComma(locale))
                return locale;
            freelocale(locale);
        }
    }
    if (dir.empty() || std::system("command -v localedef >/dev/null 2>&1") != 0) {
        reason = "no decimal-comma locale installed and no localedef";
        return static_cast<locale_t>(0);
    }
    const std::string command = "localedef -i de_DE -f UTF-8 " + NorvaneTest::shellQuote(dir + "/de_DE.UTF-8") +
                                " >/dev/null 2>&1";
    (void)std::system(command.c_str()); // warnings give a non-zero status; newlocale decides
    const char* oldPath = std::getenv("LOCPATH");
    // The value is copied because setenv may invalidate the string getenv returned; afterwards
    // oldPath serves just to tell an unset variable from an empty one.
    const std::string saved = oldPath ? oldPath : "";
    // The environment belongs to the whole process, so this has to run before other threads start,
    // as it does in both tests that use it. A locale already loaded stays usable once LOCPATH is
    // put back.
    setenv("LOCPATH", dir.c_str(), 1);
    locale_t locale = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    if (oldPath)
        setenv("LOCPATH", saved.c_str(), 1);
    else
        unsetenv("LOCPATH");
    if (locale && usesDecimalComma(locale))
        return locale;
    if (locale)
        freelocale(locale);
    reason = "could not generate de_DE.UTF-8 with localedef";
    return static_cast<locale_t>(0);
}

// Owns the locale for the length of a test. The constructor body runs after the members are
// initialised, so the directory exists when localedef writes into it. No thread may still have the
// locale installed when the destructor frees it.
class DecimalCommaLocale {
public:
    DecimalCommaLocale() { m_locale = makeDecimalCommaLocale(m_dir.path(), m_reason); }
    ~DecimalCommaLocale()
    {
        if (m_locale)
            freelocale(m_locale);
    }
    locale_t get() const { return m_locale; }
    const std::string& reason() const { return m_reason; }

private:
    TempDir m_dir;
    std::string m_reason;
    locale_t m_locale = static_cast<locale_t>(0);
};

void CPL_STDCALL collectMessages(CPLErr, CPLErrorNum, const char* message)
{
    static_cast<std::vector<std::string>*>(CPLGetErrorHandlerUserData())->push_back(message);
}

} // namespace

TEST(GDALAccessGuard, ForcesDecimalPointOnlyOnItsOwnThreadAndOnlyInside)
{
    DecimalCommaLocale comma;
    if (!comma.get())
        GTEST_SKIP() << comma.reason();

    // The latches fix the order: the first thread opens its guard, the second formats while that
    // guard is held, and just then may the first leave its scope.
    std::latch guardHeld(1), otherChecked(1);
    std::string inside, insideNested, afterNested, after, otherWhileHeld;
    double parsedInside = 0.0;
    std::thread guarded([&] {
        uselocale(comma.get());
        {
            NVGDALDatasetGuard guard; // no process lock, so the other thread is never blocked
            inside = formatOneAndAHalf();
            // With a decimal comma in force strtod would stop at the point and return 2.0.
            parsedInside = std::strtod("2.5", nullptr);
            {
                NVGDALAccessGuard nested;
                insideNested = formatOneAndAHalf();
            }
            // The end of the nested guard must not bring the comma back while the outer one is
            // still open.
            afterNested = formatOneAndAHalf();
            guardHeld.count_down();
            otherChecked.wait();
        }
        after = formatOneAndAHalf();
        uselocale(LC_GLOBAL_LOCALE);
    });
    std::thread other([&] {
        uselocale(comma.get());
        guardHeld.wait();
        otherWhileHeld = formatOneAndAHalf();
        otherChecked.count_down();
        uselocale(LC_GLOBAL_LOCALE);
    });
    guarded.join();
    other.join();
    EXPECT_EQ(inside, "1.5");
    EXPECT_EQ(parsedInside, 2.5);
    EXPECT_EQ(insideNested, "1.5");
    EXPECT_EQ(afterNested, "1.5");
    EXPECT_EQ(after, "1,5");
    EXPECT_EQ(otherWhileHeld, "1,5");
}

// GDAL's error handlers form a stack, so the collector is pushed first and popped last, with both
// guards opened and closed in between.
TEST(GDALAccessGuard, SilencesGDALMessagesForTheScope)
{
    std::vector<std::string> seen;
    CPLPushErrorHandlerEx(collectMessages, &seen);
    {
        NVGDALAccessGuard guard;
        CPLError(CE_Failure, CPLE_AppDefined, "inside the guard");
        NVGDALDatasetGuard nested;
        CPLError(CE_Warning, CPLE_AppDefined, "inside the dataset guard");
    }
    CPLError(CE_Failure, CPLE_AppDefined, "after the guard");
    CPLPopErrorHandler();
    EXPECT_EQ(seen, (std::vector<std::string>{"after the guard"}));
}

TEST(GDALAccessGuard, MutexIsRecursiveAndExcludesOtherThreads)
{
    // The attempt runs on a thread of its own because the mutex is recursive: the holder's tryLock
    // would succeed and show nothing. A successful attempt is undone on the same thread that made
    // it.
    auto otherThreadGetsMutex = [] {
        return std::async(std::launch::async, [] {
                   bool acquired = false;
                   getGDALMutex()->tryLock(&acquired);
                   if (acquired)
                       getGDALMutex()->unlock();
                   return acquired;
               })
            .get();
    };
    {
        NVGDALAccessGuard outer;
        {
            NVGDALAccessGuard inner;
            EXPECT_FALSE(otherThreadGetsMutex());
        }
        EXPECT_FALSE(otherThreadGetsMutex()) << "released too often";
    }
    EXPECT_TRUE(otherThreadGetsMutex());
}

TEST(GDALAccessGuard, EightThreadsAtOnceParseNumbersCorrectly)
{
    ScopedGDALData gdalData(NorvaneTest::gdalDataDirectory().c_str());
    DecimalCommaLocale comma;
    if (!comma.get())
        std::cout << "[ NOTE     ] decimal-comma thread runs in the C locale: " << comma.reason() << "\n";

    std::string utm33;
    ASSERT_EQ(userInputToWKT("EPSG:32633", utm33), NV_SUCCESS);

    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    // Sized before the threads start, so each thread can append to its own element without a lock
    // and the references stay valid.
    std::vector<std::vector<std::string>> failures(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::string>& fail = failures[static_cast<std::size_t>(t)];
            const bool commaThread = t == 0 && comma.get();
            if (commaThread)
                uselocale(comma.get());
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                // Texts built from digits only, so no formatting locale is involved.
                const std::string meridian =
                    std::to_string(t) + "." + std::to_string(10 + round) + "5"; // t.1r5, distinct per call
                const std::string text = "+proj=tmerc +lat_0=0 +lon_0=" + meridian +
                                         " +k=0.9996 +x_0=500000.5 +y_0=0 +datum=WGS84 +units=m +no_defs";
                // from_chars ignores the locale, which gives a reference value that does not
                // depend on what is being tested. For t = 3 and round = 4 the text is "3.145"; the
                // closing 5 leaves no trailing zero that a formatter could drop.
                double expected = 0.0;
                std::from_chars(meridian.data(), meridian.data() + meridian.size(), expected);
                std::string wkt;
                if (userInputToWKT(text.c_str(), wkt) != NV_SUCCESS) {
                    fail.push_back("unresolved: " + text);
                    continue;
                }
                if (wkt.find("\"central_meridian\"," + meridian + "]") == std::string::npos ||
                    wkt.find("\"false_easting\",500000.5]") == std::string::npos)
                    fail.push_back("numbers changed: " + wkt);
                {
                    // GDAL's parse and the C library's own (locale-bound) one.
                    NVGDALAccessGuard guard;
                    OGRSpatialReference srs;
                    if (srs.importFromWkt(wkt.c_str()) != OGRERR_NONE ||
                        srs.GetProjParm(SRS_PP_CENTRAL_MERIDIAN) != expected ||
                        srs.GetProjParm(SRS_PP_SCALE_FACTOR) != 0.9996)
                        fail.push_back("parsed wrongly by GDAL: " + wkt);
                    // 19 is the length of "central_meridian" with its quotes and the comma, so
                    // strtod starts at the number. Under a decimal comma 0.145 would be read as 0.
                    const std::size_t at = wkt.find("\"central_meridian\",");
                    if (at == std::string::npos || std::strtod(wkt.c_str() + at + 19, nullptr) != expected)
                        fail.push_back("parsed wrongly by strtod: " + wkt);
                }
                std::int32_t code = 0;
                bool matches = false;
                if (wktToEPSGCode(utm33.c_str(), code, matches) != NV_SUCCESS || code != 32633 || !matches)
                    fail.push_back("EPSG code lost");
                // The meridians run from 0.105 to 7.345, so none equals the 15 degrees of zone 33
                // and the two systems must differ.
                if (isSameCRS(wkt.c_str(), utm33.c_str(), true) || !isWGS84(kBuiltinWGS84WKT))
                    fail.push_back("comparison wrong");
            }
            if (commaThread) {
                if (formatOneAndAHalf() != "1,5")
                    fail.push_back("the thread's own locale was not restored");
                uselocale(LC_GLOBAL_LOCALE);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        // The streamed message is evaluated just when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(failures[static_cast<std::size_t>(t)].empty())
            << failures[static_cast<std::size_t>(t)].size() << " failures, first: "
            << failures[static_cast<std::size_t>(t)].front();
    }
}
