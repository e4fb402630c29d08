/*
 * Reports a job's progress to the parent process and carries its cancel request back. The flag is
 * shared by the whole process: cancel() sets it from a signal handler or from the command reader,
 * and checkInterrupt() turns it into a status for the running work.
 */
#include "TranscoderDelegate.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "foundation/NVStatus.h"
#include "ParentChannel.h"

namespace Norvane {

std::atomic<bool> TranscoderDelegate::canceled{false};

TranscoderDelegate::TranscoderDelegate()
{
    canceled.store(false, std::memory_order_release);
}

void TranscoderDelegate::cancel()
{
    canceled.store(true, std::memory_order_release);
}

bool TranscoderDelegate::isCanceled()
{
    return canceled.load(std::memory_order_acquire);
}

NVStatus TranscoderDelegate::reportProgress(float fraction)
{
    // The whole percentage, in single precision, truncated toward zero; a
    // value no 32-bit integer holds counts as the lowest one.
    const float scaled = fraction * 100.0f;
    std::int32_t percent = std::numeric_limits<std::int32_t>::min();
    // The upper bound is exclusive because 2147483648 is one past the largest 32-bit integer. NaN
    // and infinities fail the first test.
    if (std::isfinite(scaled) && scaled > -2147483648.0f && scaled < 2147483648.0f) {
        percent = static_cast<std::int32_t>(scaled);
    }
    // 0.501 and 0.509 both come to 50, so the second sends nothing.
    if (percent == lastPercent) {
        return NV_SUCCESS;
    }
    sendMessage("progress", nlohmann::json{{"complete", fraction}});
    lastPercent = percent;
    lastFraction = fraction;
    return NV_SUCCESS;
}

void TranscoderDelegate::reportCompleted()
{
    // Skipped when exactly 1.0 was the last fraction sent, so the parent does not get completion
    // twice.
    if (lastFraction != 1.0f) {
        sendMessage("progress", nlohmann::json{{"complete", 1.0f}});
        lastPercent = 100;
        lastFraction = 1.0f;
    }
}

NVStatus TranscoderDelegate::checkInterrupt()
{
    return isCanceled() ? NVI_INTERRUPTED : NV_SUCCESS;
}

// Takes over the descriptor and closes it at the end.
void readTranscoderCommands(int commandInput)
{
    std::string name;
    std::string payload;
    // Once the input has ended no command can arrive any more.
    while (readFrameFrom(commandInput, name)) {
        if (name == "cancel") {
            TranscoderDelegate::cancel();
            break;
        }
        // Any other command is followed by a payload frame, which must be consumed or it would be
        // taken for the next name.
        if (!readFrameFrom(commandInput, payload)) {
            break;
        }
        std::fputs("unknown command\n", stderr);
        std::fflush(stderr);
    }
    ::close(commandInput);
}

} // namespace Norvane
