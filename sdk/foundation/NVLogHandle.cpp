/*
 * Routes messages to the log writer whose pointer the handle took at construction, so a later
 * change of the process writer does not reach existing handles. The per-level methods collect
 * their arguments and share one path that tests the level and lets the writer format. The status,
 * result-code and system-error methods first put the code and its explanation around the text, and
 * their formatting variants expand the caller's format beforehand. Without a writer nothing is
 * logged.
 */
#include "foundation/NVLogHandle.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/SystemUtilities.h"
#include "foundation/StringConversion.h"

namespace Norvane {

namespace {

// Atomic so that a reader on another thread never sees a torn pointer; the
// set-up rules keep changes away from concurrent use anyway.
std::atomic<NVIOLogWriterInf*> processLogWriter{nullptr};

// Whether a status has a message is told by comparing its raw text, so this literal must match the
// fallback of getRawStatusString exactly.
bool isKnownStatus(NVStatus status)
{
    return std::strcmp(getRawStatusString(status), "unknown status") != 0;
}

// The system's text for an error number, empty when it has none.
std::string systemErrorText(std::int32_t code)
{
    char buffer[512];
    std::uint32_t length = sizeof buffer;
    // Terminated beforehand, so the result is empty if the call leaves the buffer untouched.
    buffer[0] = '\0';
    formatSystemMessage(std::uint32_t(code), buffer, length);
    return buffer;
}

} // namespace

NVLogHandle::NVLogHandle() : m_writer(getProcessLogWriter()) {}

NVIOLogWriterInf* NVLogHandle::getProcessLogWriter()
{
    // Acquire pairs with the release in setProcessLogWriter: a thread that sees the new pointer
    // also sees the writer's construction completed before it was stored.
    return processLogWriter.load(std::memory_order_acquire);
}

void NVLogHandle::setProcessLogWriter(NVIOLogWriterInf* writer)
{
    processLogWriter.store(writer, std::memory_order_release);
}

// A writer at level 4 accepts 0 to 4; a negative level turns into a huge unsigned number and
// accepts all levels.
bool NVLogHandle::accepts(std::uint32_t level) const
{
    // The same unsigned comparison the stream writer makes.
    return m_writer && static_cast<std::uint32_t>(m_writer->getLevel()) >= level;
}

// The writer consumes args, so a caller may do nothing with the list afterwards except va_end.
void NVLogHandle::logv(std::uint32_t level, const char* format, va_list args) const
{
    if (accepts(level)) {
        m_writer->vprintf(level, format, args);
    }
}

void NVLogHandle::emergency(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    // No level test here: only a missing writer keeps an emergency from being passed on.
    if (m_writer) {
        m_writer->vprintf(NV_LOG_EMERGENCY, format, args);
    }
    va_end(args);
}

void NVLogHandle::alert(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logv(NV_LOG_ALERT, format, args);
    va_end(args);
}

void NVLogHandle::critical(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logv(NV_LOG_CRITICAL, format, args);
    va_end(args);
}

void NVLogHandle::error(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logv(NV_LOG_ERROR, format, args);
    va_end(args);
}

void NVLogHandle::warning(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logv(NV_LOG_WARNING, format, args);
    va_end(args);
}

void NVLogHandle::notice(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logv(NV_LOG_NOTICE, format, args);
    va_end(args);
}

void NVLogHandle::info(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logv(NV_LOG_INFO, format, args);
    va_end(args);
}

void NVLogHandle::debug(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logv(NV_LOG_DEBUG, format, args);
    va_end(args);
}

void NVLogHandle::logAtLevel(std::uint32_t level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    logv(level, format, args);
    va_end(args);
}

void NVLogHandle::logStatus(NVStatus status, const char* text) const
{
    if (!m_writer || !text) {
        return;
    }
    if (status == NV_SUCCESS) {
        // Goes through write(), not a printf-style call, so percent signs in the text stay
        // literal. The level is left for the writer to test.
        m_writer->write(NV_LOG_TRACE, text);
        return;
    }
    if (isKnownStatus(status)) {
        error("[%d] %s (%s)", static_cast<std::int32_t>(status), text, getStatusMessage(status));
    } else {
        // An unknown status 77 with the text "load" gives "[77] load".
        error("[%d] %s", static_cast<std::int32_t>(status), text);
    }
}

void NVLogHandle::logStatusf(NVStatus status, const char* format, ...) const
{
    // Tests the level that logStatus will use, so a message that would be dropped is never
    // formatted.
    if (!accepts(status == NV_SUCCESS ? NV_LOG_TRACE : NV_LOG_ERROR)) {
        return;
    }
    std::string text;
    va_list args;
    va_start(args, format);
    const bool formatted = formatText(text, format, args);
    va_end(args);
    if (formatted) {
        // The expanded text travels on as an argument, never as a format, so percent signs that
        // came from the caller's values are not interpreted again.
        logStatus(status, text.c_str());
    }
}

void NVLogHandle::logHResult(std::uint32_t code, const char* text) const
{
    if (!m_writer || !text) {
        return;
    }
    if (static_cast<std::int32_t>(code) >= 0) {
        m_writer->write(NV_LOG_TRACE, text);
        return;
    }
    // Codes 0x80040000 to 0x8004FFFF carry a status in their low 16 bits: 0x80040BCD holds 0x0BCD,
    // which is 3021. A status above 65535 does not fit. Other negative codes are logged without a
    // message, even if their low bits match a known status.
    const NVStatus embedded = code & 0xFFFFu;
    if (code >= 0x80040000u && code <= 0x8004FFFFu && isKnownStatus(embedded)) {
        error("[%x] %s (%s)", code, text, getStatusMessage(embedded));
    } else {
        error("[%x] %s", code, text);
    }
}

void NVLogHandle::logHResultf(std::uint32_t code, const char* format, ...) const
{
    if (!accepts(static_cast<std::int32_t>(code) >= 0 ? NV_LOG_DEBUG2 : NV_LOG_ERROR)) {
        return;
    }
    std::string text;
    va_list args;
    va_start(args, format);
    const bool formatted = formatText(text, format, args);
    va_end(args);
    if (formatted) {
        logHResult(code, text.c_str());
    }
}

void NVLogHandle::logLastOSError(const char* text) const
{
    const std::int32_t code = std::int32_t(getLastSystemError()); // before anything can change it
    if (!accepts(NV_LOG_ERROR) || !text) {
        return;
    }
    // The temporary string lives until the whole call ends, so its c_str() stays valid while the
    // line is formatted.
    error("[%d] %s (%s)", code, text, systemErrorText(code).c_str());
}

void NVLogHandle::logLastOSErrorf(const char* format, ...) const
{
    // Fetched before formatting, because the allocations and library calls there may overwrite the
    // thread's error number.
    const std::int32_t code = std::int32_t(getLastSystemError());
    if (!m_writer) {
        return;
    }
    std::string text;
    va_list args;
    va_start(args, format);
    const bool formatted = formatText(text, format, args);
    va_end(args);
    if (!formatted) {
        return;
    }
    try {
        // Joining the strings can throw when memory runs out; the finished line goes to write(),
        // which takes plain text instead of a format.
        const std::string line =
            "[" + std::to_string(code) + "] " + text + " (" + systemErrorText(code) + ")";
        m_writer->write(NV_LOG_ERROR, line.c_str());
    } catch (...) {
        // out of memory: the line is dropped
    }
}

} // namespace Norvane
