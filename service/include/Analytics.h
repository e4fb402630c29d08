#pragma once
// Usage analytics of the desktop application, reported through the
// analytics library on the parent's behalf. Every operation runs on the main
// thread and accepts a null instance, doing nothing then.
#include <nlohmann/json.hpp>

#include "AnalyticsBackend.h"

namespace Norvane {

class NVFileSpec;
class ParameterBag;

// Starts an analytics instance that keeps its data in dataPath (made when
// missing). Returns the running instance when opted in; null when opted out
// (the library is told and stopped again), when the data path is "nope"
// (analytics off: nothing is touched) or when a step fails (logged).
//
// The service's product number, endpoint and key come from the settings
// ("rtiProductNumber", "rtiServiceEndpoint", "rtiKey", or with "rtiTest..."
// in the test configuration); they are never logged. Null settings: the
// built-in values. The test configuration is chosen by NV_RTI_USE_TEST
// being "1" or "yes" in any case.
AnalyticsInstance* startAnalytics(const NVFileSpec& dataPath, bool optedIn, const ParameterBag* settings = nullptr);

// Stops and destroys the instance; failures are logged.
void stopAnalytics(AnalyticsInstance* instance);

// Tracks one event of the parent: {"category": text, "name": text, "value":
// number | text | object of texts}. A member of the wrong type fails with
// the JSON library's type error; an "exception" event without "className"
// or "stackTrace" fails with std::out_of_range. A failing library call is
// reported on standard error.
void trackAnalyticsEvent(AnalyticsInstance* instance, const nlohmann::json& event);

} // namespace Norvane
