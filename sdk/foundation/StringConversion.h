#pragma once
// Text conversions between the SDK's UTF-8, UTF-16 and the system's native
// code page (UTF-8 on this platform), number-to-text, case folding, and the
// system's text for an error code.
//
// The conversions are strict: an ill-formed sequence ends the text, and the
// result holds what was converted before it. Because a cut text can name a
// different file, every conversion also reports through `complete` whether
// the whole input was converted; code that builds paths must refuse a cut.
// They never throw: a null input or a failed allocation gives no value.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Norvane {

std::optional<std::string> wideToUTF8(const char16_t* text, bool* complete = nullptr);
std::optional<std::string> wideToUTF8(std::u16string_view text, bool* complete = nullptr);
std::optional<std::u16string> utf8ToWide(const char* text, bool* complete = nullptr);
std::optional<std::u16string> utf8ToWide(std::string_view text, bool* complete = nullptr);

// The native code page is UTF-8 here, so these validate: the result is the
// input up to its first ill-formed sequence.
std::optional<std::string> nativeToUTF8(const char* text, bool* complete = nullptr);
std::optional<std::string> nativeToUTF8(std::string_view text, bool* complete = nullptr);
std::optional<std::string> utf8ToNative(const char* text, bool* complete = nullptr);
std::optional<std::string> utf8ToNative(std::string_view text, bool* complete = nullptr);
std::optional<std::string> oemToUTF8(const char* text, bool* complete = nullptr);
std::optional<std::string> utf8ToOEM(const char* text, bool* complete = nullptr);

// printf formatting into a string of exactly the needed size; `args` is
// left untouched (copies are consumed). False for a null format, a format
// error or a failed allocation; never throws.
bool formatText(std::string& out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Decimal form of a number ("-42").
std::string intToString(std::int32_t value);
void intToString(std::int32_t value, std::string& out);
void intToString(std::int32_t value, std::u16string& out);

// Every byte (unit) through the calling thread's locale case mapping; in the
// "C" locale only A-Z and a-z change. A null text gives the empty string.
// Throw NVUtilException(8) when the copy cannot be allocated.
std::string toLowerCase(const char* text);
std::string toUpperCase(const char* text);
std::u16string toLowerCase(const char16_t* text);
std::u16string toUpperCase(const char16_t* text);

// Copies the system's text for an error code, cut at the first line break,
// into `buffer`; `length` is the buffer size in and the needed size (text
// length + 1) out:
//  - buffer null or length 0: only the needed size is reported;
//  - length smaller than needed: length - 1 characters and a terminator are
//    copied and `length` is left as it was;
//  - otherwise the whole text is copied and `length` becomes the needed size.
// A code without system text needs 0 and copies the empty text.
char* formatSystemMessage(std::uint32_t code, char* buffer, std::uint32_t& length);
// The same for the calling thread's last system error.
char* formatLastSystemMessage(char* buffer, std::uint32_t& length);

// The system's text for an error number as it reads after a colon in a
// message ("no space left on device"): its first letter in lower case unless
// the word is an acronym. Never allocates; the text is cut to the buffer,
// which is returned.
const char* formatSystemReason(int errnum, char* buffer, std::size_t size) noexcept;

// A path as a message quotes it: messages are bounded (1,023 characters), so
// a path longer than `maxBytes` keeps its start and its end (the file name)
// with "..." for the middle, leaving room for the cause that follows it.
// Never cuts inside a UTF-8 sequence.
constexpr std::size_t kMaxQuotedPathBytes = 512;
std::string shortenedForMessage(std::string_view path, std::size_t maxBytes = kMaxQuotedPathBytes);

} // namespace Norvane
