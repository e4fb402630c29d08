/*
 * Formats bytes as hexadecimal and wraps the system calls for sleeping, boot-time ticks, the
 * thread id and errno.
 */
#include "foundation/SystemUtilities.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

namespace Norvane {

void hexEncode(const std::uint8_t* begin, const std::uint8_t* end, char* out)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (!begin || !end || end < begin) {
        return;
    }
    // The high half of a byte comes first: 0x3A becomes '3' then 'A'.
    for (const std::uint8_t* p = begin; p < end; ++p) {
        *out++ = kDigits[*p >> 4];
        *out++ = kDigits[*p & 0x0F];
    }
}

void sleepMilliseconds(std::uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::uint32_t getTickCount()
{
    // The boot-time clock keeps counting through suspend, as a tick count does.
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    // The cast keeps the low 32 bits, so the count restarts from 0 after about 49.7 days.
    return static_cast<std::uint32_t>(ms);
}

std::uint32_t getCurrentThreadId() { return static_cast<std::uint32_t>(gettid()); }

// Call this right after the failure, since later library calls may overwrite errno.
std::uint32_t getLastSystemError() { return static_cast<std::uint32_t>(errno); }

} // namespace Norvane
