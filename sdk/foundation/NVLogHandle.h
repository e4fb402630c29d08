#pragma once
// What code that logs holds: a copy of the process log writer with printf-style
// operations per level. Every operation tests the level before formatting, so
// a message the writer would drop costs one virtual call.
#include <cstdarg>
#include <cstdint>

#include "foundation/NVIOLogWriterInf.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVLogHandle {
public:
    // Copies the process log writer as it is now (null when logging is off).
    NVLogHandle();
    // Logs through the given writer (not owned; may be null).
    explicit NVLogHandle(NVIOLogWriterInf* writer) : m_writer(writer) {}

    NVIOLogWriterInf* getWriter() const { return m_writer; }

    void emergency(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void alert(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void critical(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void warning(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void notice(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void logAtLevel(std::uint32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // A failure: "[status] text (message)" at the error level, or the bare
    // text at the trace level for status 0.
    void logStatus(NVStatus status, const char* text) const;
    void logStatusf(NVStatus status, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // A COM-style result code: negative codes are errors "[%x] text (message)",
    // others trace lines.
    void logHResult(std::uint32_t code, const char* text) const;
    void logHResultf(std::uint32_t code, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // The calling thread's last operating-system error: "[errno] text (system text)".
    void logLastOSError(const char* text) const;
    void logLastOSErrorf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    // The process log writer. Changed only by the log set-up, on the main
    // thread, while no other thread logs; everyone else takes a copy.
    static NVIOLogWriterInf* getProcessLogWriter();
    static void setProcessLogWriter(NVIOLogWriterInf* writer);

private:
    bool accepts(std::uint32_t level) const;
    void logv(std::uint32_t level, const char* format, va_list args) const __attribute__((format(printf, 3, 0)));

    NVIOLogWriterInf* m_writer;
};

} // namespace Norvane
