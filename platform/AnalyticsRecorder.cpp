/*
 * Turns calls on instance handles into JSON lines, held in memory until a configuration names an
 * existing directory and appended to a file there from then on. A typical call takes mutex_, looks
 * the handle up in instances_, fills a Call with its arguments, works out a status and lets
 * finish() store the line and return that status. An instance has to be created, then configured;
 * until a configuration is accepted, the product-data, opt-out, start, stop and tracking calls are
 * refused. The same mutex covers the file writes, so calls from several threads reach the record
 * one after another.
 */
#include "AnalyticsRecorder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Norvane {
namespace {

using Line = nlohmann::ordered_json;

// Calls made before a record file is known are kept up to this many.
constexpr std::size_t kMaxPendingLines = 64;

// The length must match exactly, not just as an upper limit: with length 10 and isDecimal,
// "1234567890" passes, while "123456789" fails before any character is looked at.
bool allOf(const std::string& text, std::size_t length, bool (*accept)(char))
{
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        if (!accept(c)) {
            return false;
        }
    }
    return true;
}

bool isDecimal(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A path that is missing or cannot be examined counts as no directory, and so does an empty one;
// recordPathIn() relies on the latter.
bool isDirectory(const std::string& path)
{
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The directory must not be empty, because back() on an empty string is undefined. Both "/data"
// and "/data/" give "/data/rti-calls.log".
std::string recordPathIn(const std::string& directory)
{
    std::string path = directory;
    if (path.back() != '/') {
        path += '/';
    }
    return path + AnalyticsRecorder::kRecordFileName;
}

void appendLines(const std::string& path, const std::vector<std::string>& lines)
{
    // Opened per write so that the record can be read, moved or removed at
    // any time; the volume is a handful of lines per session.
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (!file) {
        return;  // the record is an observer: losing it never fails a call
    }
    for (const std::string& line : lines) {
        std::fwrite(line.data(), 1, line.size(), file);
        // The JSON is dumped without indentation and escapes newlines inside strings, so this is
        // the only line break an entry gets.
        std::fputc('\n', file);
    }
    std::fclose(file);
}

} // namespace

// The state behind one handle. It has no lock of its own; the recorder's methods touch it only
// while they hold mutex_.
class AnalyticsRecorder::Instance final : public AnalyticsInstance {
public:
    explicit Instance(int serial) : serial(serial) {}

    // Without a path the earliest 64 lines are kept and later ones are dropped, so the 65th call
    // before a directory is known leaves no trace.
    void record(const std::string& line)
    {
        if (recordPath.empty()) {
            if (pending.size() < kMaxPendingLines) {
                pending.push_back(line);
            }
            return;
        }
        // Queued behind the held lines so that the file keeps the order of the calls. The queue is
        // emptied whether or not the write worked, so a failed write is not retried.
        pending.push_back(line);
        appendLines(recordPath, pending);
        pending.clear();
    }

    const int serial;
    // Set by the first accepted configuration and not cleared by a later rejected one;
    // precondition() reads it.
    bool configured = false;
    std::string recordPath;  // empty until a data directory is known
    std::vector<std::string> pending;
};

// One line under construction.
class AnalyticsRecorder::Call {
public:
    Call(const char* function, const Instance* instance)
    {
        line_["function"] = function;
        // An unknown handle would give null here, but finish() drops such a line anyway.
        line_["instance"] = instance ? Line(instance->serial) : Line();
    }

    template <class T>
    Call& arg(const char* name, T&& value)
    {
        // The ordered JSON type keeps members in the order they are added, so each line reads
        // function, instance, arguments, result. Using a name twice overwrites the first value.
        line_[name] = std::forward<T>(value);
        return *this;
    }

    // Records the line on the instance (none: the call is dropped) and
    // passes the result through.
    int finish(Instance* instance, int result)
    {
        line_["result"] = result;
        if (instance) {
            // Texts from outside may hold invalid UTF-8; the record keeps
            // the line rather than failing on it.
            instance->record(line_.dump(-1, ' ', false, Line::error_handler_t::replace));
        }
        return result;
    }

private:
    Line line_;
};

AnalyticsRecorder::AnalyticsRecorder() = default;
AnalyticsRecorder::~AnalyticsRecorder() = default;

void AnalyticsRecorder::simulateFailure(const std::string& function, int status)
{
    std::lock_guard lock(mutex_);
    if (status == 0) {
        failures_.erase(function);
    } else {
        // Replaces any status set earlier for the same function. The setting applies to all
        // instances until it is cleared with 0.
        failures_[function] = status;
    }
}

// The handle serves only as a map key and is not dereferenced, so null or an already destroyed
// handle simply yields null. The caller must hold mutex_, also while it uses the result.
AnalyticsRecorder::Instance* AnalyticsRecorder::find(AnalyticsInstance* handle)
{
    auto it = instances_.find(handle);
    return it == instances_.end() ? nullptr : it->second.get();
}

// Returns 0 when no failure is set, which is unambiguous because simulateFailure() never stores a
// 0. The caller must hold mutex_.
int AnalyticsRecorder::failureFor(const std::string& function) const
{
    auto it = failures_.find(function);
    return it == failures_.end() ? 0 : it->second;
}

AnalyticsInstance* AnalyticsRecorder::ruiCreateInstance(bool flag)
{
    std::lock_guard lock(mutex_);
    // The serial is used up even if the creation then fails: when the first attempt is made to
    // fail, the next instance gets number 2.
    auto instance = std::make_unique<Instance>(nextSerial_++);
    Call call("ruiCreateInstance", instance.get());
    call.arg("flag", flag);
    if (failureFor("ruiCreateInstance") != 0) {
        return nullptr;  // no instance, so nowhere to record the call
    }
    // The raw pointer is taken before the move, since it is both the map key and the handle given
    // to the caller, while the map owns the object.
    Instance* handle = instance.get();
    instances_.emplace(handle, std::move(instance));
    call.finish(handle, 0);
    return handle;
}

int AnalyticsRecorder::ruiCreateConfig(AnalyticsInstance* handle, const std::string& dataDirectory,
                                       const std::string& productNumber, const std::string& applicationName,
                                       const std::string& serviceEndpoint, int protocol, const std::string& key,
                                       bool firstFlag, bool secondFlag)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiCreateConfig", instance);
    call.arg("dataDirectory", dataDirectory)
        .arg("applicationName", applicationName)
        .arg("protocol", protocol)
        .arg("firstFlag", firstFlag)
        .arg("secondFlag", secondFlag);
    if (!instance) {
        return kUnknownInstance;
    }
    const bool directoryExists = isDirectory(dataDirectory);
    if (directoryExists) {
        // Set before the checks below, so that even a rejected configuration is written to the
        // file, together with the lines held so far. A later call with another existing directory
        // redirects the record there.
        instance->recordPath = recordPathIn(dataDirectory);
    }
    if (int failure = failureFor("ruiCreateConfig")) {
        return call.finish(instance, failure);
    }
    // One wrong value is enough: a key of 31 hex digits gives kBadConfiguration even if everything
    // else is right. The instance stays usable, and the call can be repeated with corrected
    // values.
    if (!directoryExists || !allOf(productNumber, 10, isDecimal) || !allOf(key, 32, isHex) ||
        serviceEndpoint.empty() || applicationName.empty()) {
        return call.finish(instance, kBadConfiguration);
    }
    instance->configured = true;
    return call.finish(instance, 0);
}

namespace {

// The status of a call on an instance that must be configured, before the
// call does anything of its own.
template <class Instance>
int precondition(const Instance* instance, int failure)
{
    // The order decides which status wins. An instance that is not configured and has a simulated
    // status of 7 returns 7, not kNotConfigured; an unknown handle returns kUnknownInstance
    // regardless of both.
    if (!instance) {
        return AnalyticsRecorder::kUnknownInstance;
    }
    if (failure) {
        return failure;
    }
    return instance->configured ? 0 : AnalyticsRecorder::kNotConfigured;
}

} // namespace

int AnalyticsRecorder::ruiSetProductData(AnalyticsInstance* handle, const std::string& edition,
                                         const std::string& language, const std::string& version,
                                         const std::string& build)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiSetProductData", instance);
    call.arg("edition", edition).arg("language", language).arg("version", version).arg("build", build);
    // The values live only in the recorded line; nothing is stored on the instance, and a repeated
    // call is treated like the first.
    return call.finish(instance, precondition(instance, failureFor("ruiSetProductData")));
}

int AnalyticsRecorder::ruiOptOut(AnalyticsInstance* handle)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiOptOut", instance);
    return call.finish(instance,
                       precondition(instance, failureFor("ruiOptOut")));
}

int AnalyticsRecorder::ruiStartSDK(AnalyticsInstance* handle)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiStartSDK", instance);
    // No started state is kept, so starting twice gives the same status, and the tracking calls
    // depend on the configuration alone.
    return call.finish(instance,
                       precondition(instance, failureFor("ruiStartSDK")));
}

int AnalyticsRecorder::ruiStopSDK(AnalyticsInstance* handle, bool flag)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiStopSDK", instance);
    call.arg("flag", flag);
    return call.finish(instance,
                       precondition(instance, failureFor("ruiStopSDK")));
}

// Unlike the calls that use precondition(), this one also works on an instance that was never
// configured. Lines still held in memory because no directory was known are lost with it.
int AnalyticsRecorder::ruiDestroyInstance(AnalyticsInstance* handle)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiDestroyInstance", instance);
    if (!instance) {
        return kUnknownInstance;
    }
    if (int failure = failureFor("ruiDestroyInstance")) {
        // A simulated failure leaves the instance in the map, so the handle stays valid and can be
        // destroyed later.
        return call.finish(instance, failure);
    }
    // Recorded before the erase, which frees the instance that finish() writes through.
    call.finish(instance, 0);
    instances_.erase(handle);
    return 0;
}

int AnalyticsRecorder::ruiTrackEvent(AnalyticsInstance* handle, const std::string& category,
                                     const std::string& name, const std::string& extra)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiTrackEvent", instance);
    call.arg("category", category).arg("name", name).arg("extra", extra);
    return call.finish(instance,
                       precondition(instance, failureFor("ruiTrackEvent")));
}

int AnalyticsRecorder::ruiTrackEventNumeric(AnalyticsInstance* handle, const std::string& category,
                                            const std::string& name, double value, const std::string& extra)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiTrackEventNumeric", instance);
    // JSON has no infinities or NaN; those are kept as null.
    call.arg("category", category).arg("name", name).arg("value", value).arg("extra", extra);
    return call.finish(instance, precondition(instance, failureFor("ruiTrackEventNumeric")));
}

int AnalyticsRecorder::ruiTrackEventText(AnalyticsInstance* handle, const std::string& category,
                                         const std::string& name, const std::string& text,
                                         const std::string& extra)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiTrackEventText", instance);
    call.arg("category", category).arg("name", name).arg("text", text).arg("extra", extra);
    return call.finish(instance, precondition(instance, failureFor("ruiTrackEventText")));
}

int AnalyticsRecorder::ruiTrackEventCustom(AnalyticsInstance* handle, const std::string& category,
                                           const std::string& name, const std::vector<AnalyticsPair>& pairs,
                                           std::int32_t count, const std::string& extra)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiTrackEventCustom", instance);
    // The count says how many pairs the library reads; never past the array.
    const std::size_t used = count < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(count), pairs.size());
    // Created as an array explicitly so that zero pairs are written as [] and not as null. With
    // two pairs, a count of 5 records both and a count of -1 records none; "count" keeps the
    // number as passed.
    Line recorded = Line::array();
    for (std::size_t i = 0; i < used; ++i) {
        // Each pair becomes a two-element array, not an object member, so repeated keys and the
        // order of the pairs survive.
        recorded.push_back(Line::array({pairs[i].first, pairs[i].second}));
    }
    call.arg("category", category).arg("name", name).arg("pairs", std::move(recorded)).arg("count", count).arg(
        "extra", extra);
    return call.finish(instance, precondition(instance, failureFor("ruiTrackEventCustom")));
}

int AnalyticsRecorder::ruiTrackException(AnalyticsInstance* handle, const AnalyticsExceptionRecord& record,
                                         const std::string& extra)
{
    std::lock_guard lock(mutex_);
    Instance* instance = find(handle);
    Call call("ruiTrackException", instance);
    // An absent message is written as null and an empty one as "", which keeps the two cases apart
    // in the record.
    call.arg("className", record.className)
        .arg("kind", record.kind)
        .arg("message", record.message ? Line(*record.message) : Line())
        .arg("stackTrace", record.stackTrace)
        .arg("extra", extra);
    return call.finish(instance, precondition(instance, failureFor("ruiTrackException")));
}

} // namespace Norvane
