#pragma once
// The usage-analytics library as the worker sees it: twelve calls on an
// instance handle, each returning an integer status (0 = success). The
// worker talks to whichever backend is installed; by default that is the
// recorder, which keeps a local record of the calls and sends nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Norvane {

// One instance of the analytics library. Each backend derives its own state
// from it; callers only pass the pointer back.
class AnalyticsInstance {
public:
    virtual ~AnalyticsInstance() = default;
};

// A key/value pair of a custom event.
using AnalyticsPair = std::pair<std::string, std::string>;

// The record handed over with an exception event.
struct AnalyticsExceptionRecord {
    std::string className;
    std::string kind;                    // the worker always passes "none"
    std::optional<std::string> message;  // absent: the library gets no message
    std::string stackTrace;
};

class AnalyticsBackend {
public:
    virtual ~AnalyticsBackend() = default;

    // The handle, or null when no instance could be made.
    virtual AnalyticsInstance* ruiCreateInstance(bool flag) = 0;
    virtual int ruiCreateConfig(AnalyticsInstance* instance, const std::string& dataDirectory,
                                const std::string& productNumber, const std::string& applicationName,
                                const std::string& serviceEndpoint, int protocol, const std::string& key,
                                bool firstFlag, bool secondFlag) = 0;
    virtual int ruiSetProductData(AnalyticsInstance* instance, const std::string& edition,
                                  const std::string& language, const std::string& version,
                                  const std::string& build) = 0;
    virtual int ruiOptOut(AnalyticsInstance* instance) = 0;
    virtual int ruiStartSDK(AnalyticsInstance* instance) = 0;
    virtual int ruiStopSDK(AnalyticsInstance* instance, bool flag) = 0;
    // On success the handle is gone.
    virtual int ruiDestroyInstance(AnalyticsInstance* instance) = 0;
    virtual int ruiTrackEvent(AnalyticsInstance* instance, const std::string& category, const std::string& name,
                              const std::string& extra) = 0;
    virtual int ruiTrackEventNumeric(AnalyticsInstance* instance, const std::string& category,
                                     const std::string& name, double value, const std::string& extra) = 0;
    virtual int ruiTrackEventText(AnalyticsInstance* instance, const std::string& category, const std::string& name,
                                  const std::string& text, const std::string& extra) = 0;
    virtual int ruiTrackEventCustom(AnalyticsInstance* instance, const std::string& category,
                                    const std::string& name, const std::vector<AnalyticsPair>& pairs,
                                    std::int32_t count, const std::string& extra) = 0;
    virtual int ruiTrackException(AnalyticsInstance* instance, const AnalyticsExceptionRecord& record,
                                  const std::string& extra) = 0;

    // The installed backend: the process-wide recorder unless another one
    // was installed.
    static AnalyticsBackend& current();
    // Makes the backend current (null: the recorder again) and returns the
    // one it replaces. The caller keeps ownership; install before any
    // instance is made and keep it alive until its instances are destroyed.
    static AnalyticsBackend* install(AnalyticsBackend* backend);
};

} // namespace Norvane
