#pragma once
// The abstract log writer: a level and a way to write one line of text.
#include <cstdarg>
#include <cstdint>

namespace Norvane {

// Named levels; a message is written when its level is at most the writer's.
enum NVLogLevel : std::uint32_t {
    NV_LOG_EMERGENCY = 0,
    NV_LOG_ALERT = 1,
    NV_LOG_CRITICAL = 2,
    NV_LOG_ERROR = 3,
    NV_LOG_WARNING = 4,
    NV_LOG_NOTICE = 5,
    NV_LOG_INFO = 6,
    NV_LOG_DEBUG = 7,
    NV_LOG_DEBUG2 = 20,
    NV_LOG_DEBUG3 = 30,
    NV_LOG_TRACE = 40,
};

class NVIOLogWriterInf {
public:
    virtual ~NVIOLogWriterInf() = default;

    virtual void setLevel(std::int32_t level) = 0;
    virtual std::int32_t getLevel() const = 0;

    // Writes one line made of the text (the writer adds its prefix and the line end).
    virtual void write(std::uint32_t level, const char* text) = 0;

    // Formats the text into a buffer of exactly the size it needs and writes
    // it; nothing is written when formatting fails or memory runs out.
    virtual void vprintf(std::uint32_t level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));

protected:
    NVIOLogWriterInf() = default;
    NVIOLogWriterInf(const NVIOLogWriterInf&) = delete;
    NVIOLogWriterInf& operator=(const NVIOLogWriterInf&) = delete;
};

} // namespace Norvane
