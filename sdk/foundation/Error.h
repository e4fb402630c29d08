#pragma once
// The worker's exception: a status code and a bounded message, with the
// source position where it was raised.
#include <cstddef>
#include <cstdint>
#include <exception>

namespace Norvane {

class Error : public std::exception {
public:
    static constexpr std::size_t kMessageSize = 1024;

    Error(const char* sourceFile, const char* function, int line, int code);
    Error(const Error& other) noexcept;
    Error& operator=(const Error& other) noexcept;
    ~Error() override = default;

    // Appends printf-formatted text; the message never exceeds 1023 characters.
    Error& appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    const char* what() const noexcept override { return message_; }
    int getCode() const noexcept { return code_; }
    const char* getFile() const noexcept { return file_; }
    const char* getFunction() const noexcept { return function_; }
    int getLine() const noexcept { return line_; }

protected:
    void setMessage(const char* text) noexcept;

private:
    char message_[kMessageSize];
    const char* file_;
    const char* function_;
    std::int32_t line_;
    std::int32_t code_;
};

// An Error whose code and text are the operating system's last error.
class OSError : public Error {
public:
    OSError(const char* sourceFile, const char* function, int line);
    OSError(const OSError&) noexcept = default;
    ~OSError() override = default;

private:
    OSError(const char* sourceFile, const char* function, int line, int savedErrno);
};

} // namespace Norvane

// Builds an Error at the current source position.
#define NV_ERROR(code) ::Norvane::Error(__FILE__, __func__, __LINE__, (code))
#define NV_OS_ERROR() ::Norvane::OSError(__FILE__, __func__, __LINE__)
