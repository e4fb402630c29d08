#pragma once
// Transcoder mode: one job renders one image into one file. The delegate
// turns the writer's progress into "progress" messages to the parent and the
// parent's "cancel" command, read by a separate thread, into an interrupt of
// the decode.
#include <atomic>
#include <cstdint>
#include <string>

#include "DecodeService.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVIProgressDelegate.h"

namespace Norvane {

class ParameterBag;

class TranscoderDelegate : public DecodeService::Delegate, public NVIProgressDelegate, public NVIInterruptDelegate {
public:
    // Starts with no progress reported and the job not canceled.
    TranscoderDelegate();

    NVIProgressDelegate* getProgressDelegate() override { return this; }
    NVIInterruptDelegate* getInterruptDelegate() override { return this; }

    // Sends "progress" whenever the whole percentage differs from the last
    // one sent (the first report always goes out). Never stops the decode: 0.
    NVStatus reportProgress(float fraction) override;
    // 50031 once the job is canceled, else 0.
    NVStatus checkInterrupt() override;
    // The answer is the cancel flag alone, an atomic.
    bool isThreadSafe() const override { return true; }
    // The end of a successful job: sends progress 1 unless that was the last
    // report. Writers report what they have done before each step, and
    // their last report can fall short of the end.
    void reportCompleted();

    // Set by the command reader, read by the decoding thread. Process-wide,
    // so that a command reader still blocked in its read after the job has
    // ended never touches a delegate that is gone.
    static void cancel();
    static bool isCanceled();

private:
    std::int32_t lastPercent = -1;
    float lastFraction = -1.0f;
    static std::atomic<bool> canceled;
};

// The body of the command reader thread: reads command frames from the file
// descriptor, which it owns and closes when it ends. "cancel" (no payload)
// cancels the job and ends the reader; any other name is followed by one
// payload frame and reported as "unknown command" on standard error. The end
// of the input ends the reader too.
void readTranscoderCommands(int commandInput);

// SIGTERM, SIGINT and SIGHUP (the parent's session ended) cancel the job as
// the "cancel" command does: the decode stops at its next check, the hidden
// output is removed and the job ends as canceled. Installed by the job
// before anything that takes time.
void cancelOnTerminationSignals();

// Reads the job into the bag, as a job does before anything else: the first
// frame of the command input for the path "-" (none leaves the bag empty),
// else the JSON content of the file. A job that cannot be taken is an Error
// that says where it came from: code 1 for one that is no JSON object, 3 for
// a value no option can take (a number out of range, a NUL in a text or a
// member name).
void readTranscoderJob(ParameterBag& job, const std::string& jobPath, int commandInput);

// runTranscoder with the job ("-") and the commands read from the given file
// descriptor instead of standard input.
int runTranscoder(const std::string& jobPath, int commandInput);

} // namespace Norvane
