/*
 * Carries an error as an exception whose text sits in a fixed buffer inside the object, so copying
 * one allocates nothing. appendf adds to the text already there and returns the object, which lets
 * calls be chained, while OSError fills the buffer through setMessage with the system's
 * description. Only pointers to the file and function names are kept, so those strings must
 * outlive every copy.
 */
#include "foundation/Error.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Norvane {

namespace {

// The base name of a source path: after the last '/', or failing that after
// the last '\'; null when the text holds neither.
const char* baseName(const char* path)
{
    if (!path) {
        return nullptr;
    }
    if (const char* slash = std::strrchr(path, '/')) {
        return slash + 1;
    }
    if (const char* backslash = std::strrchr(path, '\\')) {
        return backslash + 1;
    }
    return nullptr;
}

} // namespace

Error::Error(const char* sourceFile, const char* function, int line, int code)
    : file_(baseName(sourceFile)), function_(function), line_(line), code_(code)
{
    message_[0] = '\0';
}

Error::Error(const Error& other) noexcept
    : std::exception(), file_(other.file_), function_(other.function_), line_(other.line_), code_(other.code_)
{
    std::memcpy(message_, other.message_, kMessageSize);
}

Error& Error::operator=(const Error& other) noexcept
{
    if (this != &other) {
        std::memcpy(message_, other.message_, kMessageSize);
        file_ = other.file_;
        function_ = other.function_;
        line_ = other.line_;
        code_ = other.code_;
    }
    return *this;
}

Error& Error::appendf(const char* format, ...)
{
    // The remaining room includes the terminator: with 1000 characters used, vsnprintf gets 24
    // bytes and stores at most 23 more. Once 1023 are used, further text is dropped.
    const std::size_t used = std::strlen(message_);
    if (used + 1 < kMessageSize) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message_ + used, kMessageSize - used, format, args);
        va_end(args);
    }
    return *this;
}

void Error::setMessage(const char* text) noexcept
{
    std::snprintf(message_, kMessageSize, "%s", text ? text : "");
}

// errno is read while the arguments are evaluated, before the base constructor or strerror_r can
// change it.
OSError::OSError(const char* sourceFile, const char* function, int line)
    : OSError(sourceFile, function, line, errno)
{
}

OSError::OSError(const char* sourceFile, const char* function, int line, int savedErrno)
    : Error(sourceFile, function, line, savedErrno)
{
    char buf[kMessageSize];
    buf[0] = '\0';
    // The GNU form may return a static text instead of filling the buffer.
    const char* text = strerror_r(savedErrno, buf, sizeof buf);
    if (!text) {
        text = "";
    }
    // Trimming needs a private copy, since text may point to storage the library owns.
    char trimmed[kMessageSize];
    std::snprintf(trimmed, sizeof trimmed, "%s", text);
    std::size_t n = std::strlen(trimmed);
    while (n > 1 && std::isspace(static_cast<unsigned char>(trimmed[n - 1]))) {
        trimmed[--n] = '\0';
    }
    setMessage(trimmed);
}

} // namespace Norvane
