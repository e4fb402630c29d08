/*
 * Drives the start, event tracking and stop of analytics against a recorder installed in place of
 * the library. The fixture also installs a log writer that captures lines, so the tests can
 * compare three outputs: the calls recorded as JSON lines in the data directory, the log, and
 * standard error. The record keeps growing during a test, so tests that start several instances
 * look at its end, while the captured log lines can be cleared between cases.
 */
#include "Analytics.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AnalyticsRecorder.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVLogHandle.h"
#include "ParameterBag.h"
#include "ScopedTestState.h"

namespace Norvane {
namespace {

using nlohmann::json;

// Keeps every line logged at up to the debug level.
class CapturingLogWriter final : public NVIOLogWriterInf {
public:
    void setLevel(std::int32_t level) override { m_level = level; }
    std::int32_t getLevel() const override { return m_level; }
    void write(std::uint32_t level, const char* text) override
    {
        // Smaller numbers are more severe: levels up to NV_LOG_ERROR are marked "E ", the rest "I
        // ". The writer does not filter by m_level itself, so each line passed to it is kept.
        lines.push_back((level <= NV_LOG_ERROR ? "E " : "I ") + std::string(text));
    }

    std::vector<std::string> lines;

private:
    std::int32_t m_level = NV_LOG_DEBUG;
};

// Both hooks are process-wide and point at members of the fixture. The constructor body sets them
// once recorder and log exist, and the destructor body takes them back before those members are
// destroyed. Keep that order when adding members or hooks.
class AnalyticsTest : public ::testing::Test {
protected:
    AnalyticsTest()
    {
        m_previousBackend = AnalyticsBackend::install(&recorder);
        NVLogHandle::setProcessLogWriter(&log);
    }
    ~AnalyticsTest() override
    {
        NVLogHandle::setProcessLogWriter(nullptr);
        AnalyticsBackend::install(m_previousBackend);
    }

    // Only names the folder. startAnalytics has to create it, which the opted-out test checks.
    NVFileSpec dataPath() const { return NVFileSpec((dir / "rti").c_str(), NVFileSpec::kUTF8); }

    // The recorded calls, one JSON object each.
    std::vector<json> calls() const
    {
        std::vector<json> out;
        std::ifstream in(dir / ("rti/" + std::string(AnalyticsRecorder::kRecordFileName)));
        // If there is no record file yet, the first getline fails and the result is empty. A line
        // that is not valid JSON makes parse throw, which fails the test.
        for (std::string line; std::getline(in, line);) {
            out.push_back(json::parse(line));
        }
        return out;
    }
    std::vector<std::string> functions() const
    {
        std::vector<std::string> out;
        for (const json& call : calls()) {
            out.push_back(call["function"]);
        }
        return out;
    }

    // A running, opted-in instance.
    AnalyticsInstance* start()
    {
        AnalyticsInstance* instance = startAnalytics(dataPath(), true);
        // Drops the start-up lines, so a test sees only what it causes itself. The start-up calls
        // stay in the record file, which is why tests take the last record or compare sizes.
        log.lines.clear();
        return instance;
    }

    test::TempDirectory dir;
    test::ScopedEnvironment useTest{"NV_RTI_USE_TEST"};
    AnalyticsRecorder recorder;
    CapturingLogWriter log;

private:
    AnalyticsBackend* m_previousBackend = nullptr;
};

using Lines = std::vector<std::string>;

TEST_F(AnalyticsTest, DataPathNopeTouchesNothing)
{
    const test::TempDirectory cwd;
    const std::string previous = NVFileSpec::getCurrentDirectory().getUTF8String();
    // The relative path "nope" resolves against the working directory, so an empty temporary one
    // ensures that a folder found afterwards was made by the call.
    ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
    EXPECT_EQ(startAnalytics(NVFileSpec("nope", NVFileSpec::kUTF8), true), nullptr);
    EXPECT_FALSE(NVFileSpec("nope", NVFileSpec::kUTF8).exists());
    // Has to run before cwd goes out of scope, and for later tests, since the working directory
    // belongs to the process. The checks above are EXPECTs so that a failure still gets here.
    ASSERT_EQ(::chdir(previous.c_str()), 0);
    EXPECT_EQ(log.lines, Lines{});

    // Without an instance, events are not even looked at.
    trackAnalyticsEvent(nullptr, json{{"category", 5}});
    // Stopping a null instance does nothing, so a caller may pass on whatever startAnalytics
    // returned.
    stopAnalytics(nullptr);
    EXPECT_EQ(log.lines, Lines{});
}

// Opting out still runs one whole cycle: the opt-out is sent after the product data and before the
// SDK starts, then stop and destroy follow within the same call. The caller gets null and has
// nothing to stop.
TEST_F(AnalyticsTest, OptedOutStartsAndStopsAtOnce)
{
    useTest.unset();
    EXPECT_EQ(startAnalytics(dataPath(), false), nullptr);
    EXPECT_TRUE(dataPath().isDirectory());
    EXPECT_EQ(functions(), (Lines{"ruiCreateInstance", "ruiCreateConfig", "ruiSetProductData", "ruiOptOut",
                                  "ruiStartSDK", "ruiStopSDK", "ruiDestroyInstance"}));
    EXPECT_EQ(log.lines, (Lines{"I started rti (production)", "I opting out of rti", "I stopped rti"}));

    // The indexes follow the call list above: 1 is ruiCreateConfig, 2 is ruiSetProductData and 5
    // is ruiStopSDK.
    const std::vector<json> recorded = calls();
    EXPECT_EQ(recorded[1]["dataDirectory"], dir / "rti");
    EXPECT_EQ(recorded[1]["applicationName"], "Imbrix");
    EXPECT_EQ(recorded[1]["protocol"], 1);
    // The whole record is compared, so a change of edition, language, version or build has to be
    // made here too.
    EXPECT_EQ(recorded[2], json::parse(R"({"function":"ruiSetProductData","instance":1,"edition":"Standard",
        "language":"US English","version":"1.0.0.5158","build":"5158","result":0})"));
    EXPECT_EQ(recorded[5]["flag"], false);
}

TEST_F(AnalyticsTest, EnvironmentChoosesTheTestConfiguration)
{
    // Only "1" and "yes", the latter in any mix of cases, select the test configuration. The whole
    // value must match: "11" and " yes" with its leading blank mean production, as does "true".
    const struct {
        const char* value;  // null: unset
        bool test;
    } cases[] = {{nullptr, false}, {"1", true}, {"yes", true}, {"YeS", true},
                 {"true", false}, {"0", false}, {" yes", false}, {"11", false}};
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("NV_RTI_USE_TEST", c.value, 1);
        } else {
            useTest.unset();
        }
        log.lines.clear();
        AnalyticsInstance* instance = startAnalytics(dataPath(), true);
        ASSERT_NE(instance, nullptr);
        stopAnalytics(instance);
        // A std::string must not be built from a null pointer, so the unset case gets its own
        // label.
        const std::string label = c.value ? c.value : "(unset)";
        EXPECT_EQ(log.lines, (Lines{c.test ? "I started rti (test)" : "I started rti (production)",
                                    "I stopped rti"}))
            << label;
        EXPECT_EQ(calls().back()["function"], "ruiDestroyInstance") << label;
        std::vector<json> recorded = calls();
        // The record holds the cycles of the earlier cases as well, so the index counts from the
        // end. An opted-in cycle makes six calls, create, configure, product data, start, stop and
        // destroy, which puts ruiCreateConfig fifth from last.
        EXPECT_EQ(recorded[recorded.size() - 5]["applicationName"], c.test ? "ImbrixTest" : "Imbrix") << label;
    }
}

// The type of "value" selects the library call: a number goes to the numeric call, a string to the
// text call, an object to the custom call, and a missing value, an array or a boolean to the plain
// one. An object in the category "exception" goes to ruiTrackException instead. A missing category
// or name is replaced by a placeholder.
TEST_F(AnalyticsTest, EventsReachTheLibraryAndTheLog)
{
    // For exceptions, "exceptionMessage" wins over "message": with "x" and "m" both given, the
    // library receives "x". With neither, it receives null. The log line lists all the pairs in
    // either case.
    const struct {
        const char* event;
        // Pairs appear sorted by key, so b before a in the event still logs as "a = 1 b = 2".
        // Numbers are shortened to six significant digits in the log only: 1234567 is logged as
        // 1.23457e+06, but the call gets the full value.
        const char* logLine;
        const char* call;  // the recorded call without "instance" and "result"
    } cases[] = {
        {R"({"category":"c","name":"n","value":3.5})", "rti event (c, n) numeric = 3.5",
         R"({"function":"ruiTrackEventNumeric","category":"c","name":"n","value":3.5,"extra":""})"},
        {R"({"category":"c","name":"n","value":1234567})", "rti event (c, n) numeric = 1.23457e+06",
         R"({"function":"ruiTrackEventNumeric","category":"c","name":"n","value":1234567.0,"extra":""})"},
        {R"({"category":"c","name":"n","value":"t"})", "rti event (c, n) text = t",
         R"({"function":"ruiTrackEventText","category":"c","name":"n","text":"t","extra":""})"},
        {R"({"category":"c","name":"n","value":{"b":"2","a":"1"}})", "rti event (c, n) a = 1 b = 2",
         R"({"function":"ruiTrackEventCustom","category":"c","name":"n","pairs":[["a","1"],["b","2"]],
             "count":2,"extra":""})"},
        {R"({"category":"exception","name":"n",
             "value":{"stackTrace":"s","message":"m","className":"K"}})",
         "rti event (exception, n) className = K message = m stackTrace = s",
         R"({"function":"ruiTrackException","className":"K","kind":"none","message":"m","stackTrace":"s",
             "extra":""})"},
        {R"({"category":"exception","value":{"stackTrace":"s","message":"m","exceptionMessage":"x",
             "className":"K"}})",
         "rti event (exception, missing-name) className = K exceptionMessage = x message = m stackTrace = s",
         R"({"function":"ruiTrackException","className":"K","kind":"none","message":"x","stackTrace":"s",
             "extra":""})"},
        {R"({"category":"exception","value":{"stackTrace":"s","className":"K"}})",
         "rti event (exception, missing-name) className = K stackTrace = s",
         R"({"function":"ruiTrackException","className":"K","kind":"none","message":null,"stackTrace":"s",
             "extra":""})"},
        {R"({})", "rti event (missing-category, missing-name)",
         R"({"function":"ruiTrackEvent","category":"missing-category","name":"missing-name","extra":""})"},
        {R"({"category":"c","name":"n","value":[1]})", "rti event (c, n)",
         R"({"function":"ruiTrackEvent","category":"c","name":"n","extra":""})"},
        {R"({"category":"c","name":"n","value":true})", "rti event (c, n)",
         R"({"function":"ruiTrackEvent","category":"c","name":"n","extra":""})"},
    };
    AnalyticsInstance* instance = start();
    for (const auto& c : cases) {
        log.lines.clear();
        trackAnalyticsEvent(instance, json::parse(c.event));
        EXPECT_EQ(log.lines, Lines{std::string("I ") + c.logLine}) << c.event;
        // Each event adds its call at the end of the record. The instance and result are removed
        // because the table leaves them out, with the result checked first.
        json last = calls().back();
        EXPECT_EQ(last["result"], 0) << c.event;
        last.erase("instance");
        last.erase("result");
        EXPECT_EQ(last, json::parse(c.call)) << c.event;
    }
    stopAnalytics(instance);
}

TEST_F(AnalyticsTest, MalformedEventsFailBeforeAnyCall)
{
    AnalyticsInstance* instance = start();
    // The start-up calls are already recorded, so the test compares sizes instead of expecting an
    // empty record.
    const std::size_t before = calls().size();
    const char* typeErrors[] = {
        R"({"category":5})",
        R"({"name":null})",
        R"({"category":"c","value":{"a":1}})",
        R"(["category"])",
    };
    for (const char* event : typeErrors) {
        EXPECT_THROW(trackAnalyticsEvent(instance, json::parse(event)), json::type_error) << event;
    }
    // An exception event needs both className and stackTrace; the first event lacks className, the
    // second stackTrace. A message is optional.
    const char* outOfRange[] = {
        R"({"category":"exception","value":{"stackTrace":"s"}})",
        R"({"category":"exception","value":{"className":"K","message":"m"}})",
    };
    for (const char* event : outOfRange) {
        try {
            trackAnalyticsEvent(instance, json::parse(event));
            ADD_FAILURE() << event;
        } catch (const std::out_of_range& e) {
            // The text is compared exactly. The library's json::out_of_range does not derive from
            // std::out_of_range, so this handler would not catch it.
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
    EXPECT_EQ(calls().size(), before);
    // Nothing is logged either, so an event is checked completely before its log line is written.
    EXPECT_EQ(log.lines, Lines{});
    stopAnalytics(instance);
}

// Each case makes one library function fail with a chosen code and then checks the single error
// line and the calls that follow. A start that fails after the instance was created must destroy
// it again. A failed ruiCreateInstance leaves nothing to destroy, and its line shows code 0
// instead of the simulated 42.
TEST_F(AnalyticsTest, FailuresAreLoggedAndNeverThrown)
{
    struct Case {
        const char* failing;
        Lines log;
        Lines tail;  // the last recorded calls
    };
    const Case startCases[] = {
        {"ruiCreateInstance", {"E could not start rti: could not create instance -- (0)"}, {}},
        {"ruiCreateConfig", {"E could not start rti: could not create configuration -- (42)"},
         {"ruiCreateConfig", "ruiDestroyInstance"}},
        {"ruiSetProductData", {"E could not start rti: could not setup product data -- (42)"},
         {"ruiSetProductData", "ruiDestroyInstance"}},
        {"ruiStartSDK", {"E could not start rti: could not start SDK -- (42)"},
         {"ruiStartSDK", "ruiDestroyInstance"}},
    };
    for (const Case& c : startCases) {
        recorder.simulateFailure(c.failing, 42);
        log.lines.clear();
        EXPECT_EQ(startAnalytics(dataPath(), true), nullptr) << c.failing;
        // Code 0 ends the simulated failure, so the next case meets only its own.
        recorder.simulateFailure(c.failing, 0);
        EXPECT_EQ(log.lines, c.log) << c.failing;
        const Lines all = functions();
        // An empty tail means there is nothing to compare. It also keeps end() - 2 from being
        // formed for the first case, when the record may have fewer than two entries.
        if (!c.tail.empty()) {
            EXPECT_EQ(Lines(all.end() - 2, all.end()), c.tail) << c.failing;
        }
    }

    // A failed ruiStopSDK does not keep the instance from being destroyed. A failed
    // ruiDestroyInstance is tried a second time, hence the repeated name in the tail, but is
    // logged once.
    const Case stopCases[] = {
        {"ruiStopSDK", {"E could not stop rti: could not stop SDK -- (42)"}, {"ruiStopSDK", "ruiDestroyInstance"}},
        {"ruiDestroyInstance", {"E could not stop rti: could not destroy instance -- (42)"},
         {"ruiDestroyInstance", "ruiDestroyInstance"}},
    };
    for (const Case& c : stopCases) {
        AnalyticsInstance* instance = start();
        recorder.simulateFailure(c.failing, 42);
        stopAnalytics(instance);
        recorder.simulateFailure(c.failing, 0);
        EXPECT_EQ(log.lines, c.log) << c.failing;
        const Lines all = functions();
        EXPECT_EQ(Lines(all.end() - 2, all.end()), c.tail) << c.failing;
        stopAnalytics(instance);  // gone or not, no harm
    }

    // A data directory that cannot be made.
    log.lines.clear();
    // Only the last folder of the path is created. Here its parents are missing too, so the start
    // fails, with code 0 in the message.
    EXPECT_EQ(startAnalytics(NVFileSpec((dir / "no/such/dir").c_str(), NVFileSpec::kUTF8), true), nullptr);
    EXPECT_EQ(log.lines, Lines{"E could not start rti: could not create data directory -- (0)"});

    // A failing event goes to standard error only.
    AnalyticsInstance* instance = start();
    // The event's own log line is the same as for a successful call; just the error code goes to
    // standard error.
    recorder.simulateFailure("ruiTrackEventText", 9);
    ::testing::internal::CaptureStderr();
    trackAnalyticsEvent(instance, json{{"category", "c"}, {"name", "n"}, {"value", "t"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "rti error: 9 for rti event (c, n) text = t\n");
    EXPECT_EQ(log.lines, Lines{"I rti event (c, n) text = t"});
    stopAnalytics(instance);
}

// Three starts share one bag: valid settings, a key of the wrong form and a key of the wrong type.
// The last two differ only in the code logged, 2 from the library and 3 from the check before it.
// Standard error is captured across all three and must stay empty.
TEST_F(AnalyticsTest, ServiceSettingsComeFromTheBagAndStaySecret)
{
    useTest.unset();
    const std::string product = "4444444444", endpoint = "rti.example.org", key = "abcdefabcdefabcdefabcdefabcdef12";
    ParameterBag settings;
    settings.insert("rtiProductNumber", product);
    settings.insert("rtiServiceEndpoint", endpoint);
    settings.insert("rtiKey", key);
    ::testing::internal::CaptureStderr();
    AnalyticsInstance* instance = startAnalytics(dataPath(), true, &settings);
    ASSERT_NE(instance, nullptr);
    stopAnalytics(instance);

    // Values of the wrong form reach the library, which refuses them.
    settings.insert("rtiKey", "not a key");
    EXPECT_EQ(startAnalytics(dataPath(), true, &settings), nullptr);
    // A value of the wrong type is refused before the library is asked.
    settings.insert("rtiKey", json(true));
    EXPECT_EQ(startAnalytics(dataPath(), true, &settings), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(log.lines, (Lines{"I started rti (production)", "I stopped rti",
                                "E could not start rti: could not create configuration -- (2)",
                                "E could not start rti: could not create configuration -- (3)"}));
    // Searches the raw text instead of the parsed calls, so a setting would be found in any field.
    // The log needs no such search, because its lines are compared exactly above.
    const std::string record = test::readWholeFile(dir / "rti/rti-calls.log");
    for (const std::string& secret : {product, endpoint, key}) {
        EXPECT_EQ(record.find(secret), std::string::npos) << secret;
    }
}

} // namespace
} // namespace Norvane
