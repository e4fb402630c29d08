/*
 * Starts, feeds and stops an analytics library reached through AnalyticsBackend::current().
 * Starting picks a production or test configuration, lets the settings override its values, then
 * creates, configures and starts an instance that the caller keeps and hands back for tracking and
 * stopping. No instance is kept here: a null one stands for analytics being off, and both tracking
 * and stopping accept it and do nothing. Failures of the library are logged or printed, not
 * thrown, but a malformed event does throw out of tracking.
 */
#include "Analytics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Error.h"
#include "foundation/NVFileSpec.h"
#include "foundation/NVLogHandle.h"
#include "ParameterBag.h"
#include "OptionWords.h"

namespace Norvane {
namespace {

// What the library is configured with: one set for production, one for tests.
struct Configuration {
    const char* kind;             // as the log names it
    const char* applicationName;
    std::string productNumber;
    std::string serviceEndpoint;
    std::string key;
};

// Pairs each built-in value with the settings key that may override it, so choosing a set also
// chooses which keys are read.
struct ConfigurationDefaults {
    const char* kind;
    const char* applicationName;
    const char* productNumberKey;
    const char* productNumber;
    const char* serviceEndpointKey;
    const char* serviceEndpoint;
    const char* keyKey;
    const char* key;
};

// The real values are credentials of the analytics service and belong in the
// configuration file; the built-in ones only have the right form.
constexpr ConfigurationDefaults kProduction = {
    "production", "Imbrix",
    "rtiProductNumber", "1000000001",
    "rtiServiceEndpoint", "analytics.invalid",
    "rtiKey", "00000000000000000000000000000001",
};
constexpr ConfigurationDefaults kTest = {
    "test", "ImbrixTest",
    "rtiTestProductNumber", "1000000002",
    "rtiTestServiceEndpoint", "analytics-test.invalid",
    "rtiTestKey", "00000000000000000000000000000002",
};

// Only "1" or "yes" in any case selects the test set; an unset variable, "0" or "true" leaves
// production in use.
bool useTestConfiguration()
{
    const char* value = std::getenv("NV_RTI_USE_TEST");
    return value && (std::strcmp(value, "1") == 0 || Utils::equalsIgnoreCase(value, "yes"));
}

// Each setting falls back to its built-in value on its own, so a configuration file may override
// just one. With null settings the built-in values are used as they are. An Error from reading a
// setting passes to the caller.
Configuration chooseConfiguration(const ParameterBag* settings)
{
    // In test mode only the rtiTest keys are looked up, so production credentials in the same file
    // are not picked up by a test run.
    const ConfigurationDefaults& d = useTestConfiguration() ? kTest : kProduction;
    Configuration c{d.kind, d.applicationName, d.productNumber, d.serviceEndpoint, d.key};
    if (settings) {
        c.productNumber = settings->getValue<std::string>(d.productNumberKey, c.productNumber);
        c.serviceEndpoint = settings->getValue<std::string>(d.serviceEndpointKey, c.serviceEndpoint);
        c.key = settings->getValue<std::string>(d.keyKey, c.key);
    }
    return c;
}

// Steps that yield no status of their own pass 0 as the code.
void logStartFailure(const char* step, int code)
{
    NVLogHandle().error("could not start rti: %s -- (%d)", step, code);
}

// A double as a default-formatted text stream writes it: six significant
// digits, whatever the process locale.
std::string formatNumber(double value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

// Throws for a missing key, so an incomplete exception event ends before anything is sent.
const std::string& requiredMember(const std::map<std::string, std::string>& members, const std::string& key)
{
    auto it = members.find(key);
    if (it == members.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return it->second;
}

} // namespace

// Returns a running instance only when the user has opted in; each failure, and a completed
// opt-out, gives null.
AnalyticsInstance* startAnalytics(const NVFileSpec& dataPath, bool optedIn, const ParameterBag* settings)
{
    // The path's text may be null, which strcmp could not take.
    const char* dataText = dataPath.getUTF8String() ? dataPath.getUTF8String() : "";
    // A data path of "nope" turns analytics off silently, before a directory is made or the
    // library is touched.
    if (std::strcmp(dataText, "nope") == 0) {
        return nullptr;
    }

    if (!dataPath.isDirectory() && dataPath.makeDirectory(false) != NV_SUCCESS) {
        logStartFailure("could not create data directory", 0);
        return nullptr;
    }

    // Settled before the instance exists, so a bad setting leaves nothing to destroy.
    Configuration configuration{};
    try {
        configuration = chooseConfiguration(settings);
    } catch (const Error& e) {
        // The message would show the value; the code is enough.
        logStartFailure("could not create configuration", e.getCode());
        return nullptr;
    }

    AnalyticsBackend& library = AnalyticsBackend::current();
    AnalyticsInstance* instance = library.ruiCreateInstance(false);
    if (!instance) {
        logStartFailure("could not create instance", 0);
        return nullptr;
    }

    // The steps run in order and stop at the first nonzero code. failedStep marks the failure and
    // names it: a 7 from ruiSetProductData is logged as "could not setup product data -- (7)".
    const char* failedStep = nullptr;
    int code = library.ruiCreateConfig(instance, dataText, configuration.productNumber,
                                       configuration.applicationName, configuration.serviceEndpoint, 1,
                                       configuration.key, false, false);
    if (code != 0) {
        failedStep = "could not create configuration";
    } else if ((code = library.ruiSetProductData(instance, "Standard", "US English", "1.0.0.5158", "5158")) != 0) {
        failedStep = "could not setup product data";
    } else {
        // The opt-out is given before the start, so the library already has it when it begins to
        // run.
        if (!optedIn) {
            library.ruiOptOut(instance);
        }
        if ((code = library.ruiStartSDK(instance)) != 0) {
            failedStep = "could not start SDK";
        }
    }
    if (failedStep) {
        library.ruiDestroyInstance(instance);
        logStartFailure(failedStep, code);
        return nullptr;
    }

    const NVLogHandle log;
    log.info("started rti (%s)", configuration.kind);
    if (optedIn) {
        return instance;
    }
    // An opted-out instance was started only to be stopped again here; the null returned makes
    // later tracking calls do nothing.
    log.info("opting out of rti");
    stopAnalytics(instance);
    return nullptr;
}

void stopAnalytics(AnalyticsInstance* instance)
{
    if (!instance) {
        return;
    }
    AnalyticsBackend& library = AnalyticsBackend::current();
    // Names the stop step until that has succeeded; the code logged with it is the one that step
    // returned.
    const char* failedStep = "could not stop SDK";
    int code = library.ruiStopSDK(instance, false);
    if (code == 0) {
        code = library.ruiDestroyInstance(instance);
        if (code == 0) {
            NVLogHandle().info("stopped rti");
            return;
        }
        failedStep = "could not destroy instance";
    }
    library.ruiDestroyInstance(instance);
    NVLogHandle().error("could not stop rti: %s -- (%d)", failedStep, code);
}

// The event must be a JSON object. The type of its "value" decides which library call is made,
// while text collects the same data for the log.
void trackAnalyticsEvent(AnalyticsInstance* instance, const nlohmann::json& event)
{
    if (!instance) {
        return;
    }
    AnalyticsBackend& library = AnalyticsBackend::current();
    // The default covers only a missing key; a category or name that is present but not a string
    // throws.
    const std::string category = event.value("category", std::string("missing-category"));
    const std::string name = event.value("name", std::string("missing-name"));
    std::string text = "rti event (" + category + ", " + name + ")";

    const auto found = event.find("value");
    const nlohmann::json& value = found == event.end() ? nlohmann::json() : *found;
    int code = 0;
    // Integers are sent as doubles too. The log text is rounded where the sent value is not:
    // 1234567 is logged as 1.23457e+06.
    if (value.is_number()) {
        const double number = value.get<double>();
        text += " numeric = " + formatNumber(number);
        code = library.ruiTrackEventNumeric(instance, category, name, number, "");
    } else if (value.is_string()) {
        const std::string& string = value.get_ref<const std::string&>();
        text += " text = " + string;
        code = library.ruiTrackEventText(instance, category, name, string, "");
    } else if (value.is_object()) {
        std::map<std::string, std::string> members;  // byte order of the keys
        // A member that is not a string throws here, before the library is called.
        for (const auto& [key, member] : value.items()) {
            members.emplace(key, member.get<std::string>());
        }
        for (const auto& [key, member] : members) {
            text += " " + key + " = " + member;
        }
        // Exception events go out as a record, without the event's name. className and stackTrace
        // are required; "exceptionMessage" wins over "message", and both may be absent.
        if (category == "exception") {
            AnalyticsExceptionRecord record;
            record.className = requiredMember(members, "className");
            record.kind = "none";
            if (auto it = members.find("exceptionMessage"); it != members.end()) {
                record.message = it->second;
            } else if (auto it2 = members.find("message"); it2 != members.end()) {
                record.message = it2->second;
            }
            record.stackTrace = requiredMember(members, "stackTrace");
            code = library.ruiTrackException(instance, record, "");
        } else {
            // The library takes the number of pairs as a 32-bit signed integer, so the size is
            // checked before the cast below.
            if (members.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
                throw NV_ERROR(3).appendf("too many members in an rti event");
            }
            const std::vector<AnalyticsPair> pairs(members.begin(), members.end());
            code = library.ruiTrackEventCustom(instance, category, name, pairs,
                                               static_cast<std::int32_t>(pairs.size()), "");
        }
    } else {
        // A missing or null value, a boolean and an array all end here, and the value is left out
        // of the log text.
        code = library.ruiTrackEvent(instance, category, name, "");
    }

    const NVLogHandle log;
    if (log.getWriter()) {
        // Event text goes in as an argument, so a percent sign in it is not read as a format.
        log.info("%s", text.c_str());
    }
    if (code != 0) {
        std::fprintf(stderr, "rti error: %d for %s\n", code, text.c_str());
    }
}

} // namespace Norvane
