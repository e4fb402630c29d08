#pragma once
// The analytics backend of this platform: it never touches the network.
// Every call becomes one JSON line appended to "rti-calls.log" in the data
// directory given to ruiCreateConfig; the calls an instance received before
// that are written out with it. Each line holds "function", "instance" (a
// serial number per instance), the arguments and "result".
//
// The product number, service endpoint and key are checked for their form
// but never written: they are credentials of the analytics service.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "AnalyticsBackend.h"

namespace Norvane {

class AnalyticsRecorder final : public AnalyticsBackend {
public:
    static constexpr const char* kRecordFileName = "rti-calls.log";

    // Statuses of its own.
    static constexpr int kUnknownInstance = 1;   // the handle is not a live instance
    static constexpr int kBadConfiguration = 2;  // a configuration value has the wrong form
    static constexpr int kNotConfigured = 3;     // started before a configuration was accepted

    AnalyticsRecorder();
    ~AnalyticsRecorder() override;

    // From now on the named call ("ruiStartSDK", ...) fails with the status
    // (0 ends that) before doing anything; it is still recorded. A failing
    // ruiCreateInstance returns null. This lets callers' failure handling be
    // exercised.
    void simulateFailure(const std::string& function, int status);

    AnalyticsInstance* ruiCreateInstance(bool flag) override;
    int ruiCreateConfig(AnalyticsInstance* instance, const std::string& dataDirectory,
                        const std::string& productNumber, const std::string& applicationName,
                        const std::string& serviceEndpoint, int protocol, const std::string& key, bool firstFlag,
                        bool secondFlag) override;
    int ruiSetProductData(AnalyticsInstance* instance, const std::string& edition, const std::string& language,
                          const std::string& version, const std::string& build) override;
    int ruiOptOut(AnalyticsInstance* instance) override;
    int ruiStartSDK(AnalyticsInstance* instance) override;
    int ruiStopSDK(AnalyticsInstance* instance, bool flag) override;
    int ruiDestroyInstance(AnalyticsInstance* instance) override;
    int ruiTrackEvent(AnalyticsInstance* instance, const std::string& category, const std::string& name,
                      const std::string& extra) override;
    int ruiTrackEventNumeric(AnalyticsInstance* instance, const std::string& category, const std::string& name,
                             double value, const std::string& extra) override;
    int ruiTrackEventText(AnalyticsInstance* instance, const std::string& category, const std::string& name,
                          const std::string& text, const std::string& extra) override;
    int ruiTrackEventCustom(AnalyticsInstance* instance, const std::string& category, const std::string& name,
                            const std::vector<AnalyticsPair>& pairs, std::int32_t count,
                            const std::string& extra) override;
    int ruiTrackException(AnalyticsInstance* instance, const AnalyticsExceptionRecord& record,
                          const std::string& extra) override;

private:
    class Instance;
    class Call;

    Instance* find(AnalyticsInstance* handle);
    int failureFor(const std::string& function) const;

    std::mutex mutex_;
    int nextSerial_ = 1;
    std::map<AnalyticsInstance*, std::unique_ptr<Instance>> instances_;
    std::map<std::string, int> failures_;
};

} // namespace Norvane
