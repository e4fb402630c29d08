/*
 * Converts text between UTF-8 and UTF-16, formats numbers and printf-style text, changes case, and
 * prepares system error texts and long paths for messages. The conversions share two helpers,
 * toWide and toUtf8; the native and OEM variants run both in turn to validate. They return nullopt
 * for a null pointer or lack of memory, whereas ill-formed input gives the part before it with the
 * optional complete flag set to false.
 */
#include "foundation/StringConversion.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <new>

#include "foundation/NVUtilException.h"
#include "foundation/UnicodeConversion.h"

namespace Norvane {

namespace {

void setComplete(bool* complete, bool value)
{
    if (complete) {
        *complete = value;
    }
}

std::optional<std::u16string> toWide(std::string_view text, bool* complete)
{
    try {
        // One unit per byte at most: a four-byte sequence gives two units.
        std::u16string out(text.size(), u'\0');
        const auto* source = reinterpret_cast<const UTF8*>(text.data());
        char16_t* target = out.data();
        const ConversionResult result = convertUTF8ToUTF16(source, source + text.size(), target,
                                                           target + out.size(), ConversionFlags::Strict);
        // The conversion has moved target past the last unit written. The two bytes of U+00E9
        // reserve two units and fill one, so the string shrinks to one.
        out.resize(static_cast<std::size_t>(target - out.data()));
        setComplete(complete, result == ConversionResult::Ok);
        return out;
    } catch (const std::bad_alloc&) {
        setComplete(complete, false);
        return std::nullopt;
    }
}

std::optional<std::string> toUtf8(std::u16string_view text, bool* complete)
{
    try {
        // Three bytes per unit at most: a surrogate pair gives four for two.
        std::string out(text.size() * 3, '\0');
        const char16_t* source = text.data();
        auto* target = reinterpret_cast<UTF8*>(out.data());
        UTF8* const begin = target;
        const ConversionResult result = convertUTF16ToUTF8(source, source + text.size(), target,
                                                           target + out.size(), ConversionFlags::Strict);
        // The unused part of the worst-case buffer is cut off: U+00E9 reserves three bytes and
        // keeps two.
        out.resize(static_cast<std::size_t>(target - begin));
        setComplete(complete, result == ConversionResult::Ok);
        return out;
    } catch (const std::bad_alloc&) {
        setComplete(complete, false);
        return std::nullopt;
    }
}

// The native code page is UTF-8: a round trip through UTF-16 keeps the text
// up to its first ill-formed sequence.
std::optional<std::string> validateUtf8(std::string_view text, bool* complete)
{
    bool wholeWide = false;
    std::optional<std::u16string> wide = toWide(text, &wholeWide);
    if (!wide) {
        setComplete(complete, false);
        return std::nullopt;
    }
    bool wholeBack = false;
    std::optional<std::string> back = toUtf8(*wide, &wholeBack);
    // Both passes must have consumed all their input. If the first stopped early, the second still
    // succeeds on the shortened text, so its flag alone would hide the loss.
    setComplete(complete, back && wholeWide && wholeBack);
    return back;
}

template <typename Char, typename Map>
std::basic_string<Char> mapCase(const Char* text, Map map)
{
    // Null gives an empty string here, not an error.
    if (!text) {
        return {};
    }
    try {
        std::basic_string<Char> out(text);
        // Each unit is replaced in place by exactly one other, so the length never changes and
        // mappings that need more than one character are not made.
        for (Char& c : out) {
            c = map(c);
        }
        return out;
    } catch (const std::bad_alloc&) {
        // The return value has no room for a status, so lack of memory is reported by exception.
        throw NVUtilException(NV_OUT_OF_MEMORY);
    }
}

// The cast to unsigned char is required: where char is signed, bytes from 0x80 up would be
// negative, which tolower and toupper do not allow.
char lowerByte(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upperByte(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Surrogate units have no case; the others go through the wide mapping.
char16_t lowerUnit(char16_t c)
{
    return (c >= 0xD800 && c <= 0xDFFF) ? c : static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}
char16_t upperUnit(char16_t c)
{
    return (c >= 0xD800 && c <= 0xDFFF) ? c : static_cast<char16_t>(std::towupper(static_cast<wint_t>(c)));
}

} // namespace

std::optional<std::string> wideToUTF8(const char16_t* text, bool* complete)
{
    if (!text) {
        setComplete(complete, false);
        return std::nullopt;
    }
    return toUtf8(std::u16string_view(text), complete);
}

std::optional<std::string> wideToUTF8(std::u16string_view text, bool* complete) { return toUtf8(text, complete); }

std::optional<std::u16string> utf8ToWide(const char* text, bool* complete)
{
    if (!text) {
        setComplete(complete, false);
        return std::nullopt;
    }
    return toWide(std::string_view(text), complete);
}

std::optional<std::u16string> utf8ToWide(std::string_view text, bool* complete) { return toWide(text, complete); }

std::optional<std::string> nativeToUTF8(const char* text, bool* complete)
{
    if (!text) {
        setComplete(complete, false);
        return std::nullopt;
    }
    return validateUtf8(text, complete);
}

std::optional<std::string> nativeToUTF8(std::string_view text, bool* complete)
{
    return validateUtf8(text, complete);
}

std::optional<std::string> utf8ToNative(const char* text, bool* complete) { return nativeToUTF8(text, complete); }

std::optional<std::string> utf8ToNative(std::string_view text, bool* complete)
{
    return validateUtf8(text, complete);
}

std::optional<std::string> oemToUTF8(const char* text, bool* complete) { return nativeToUTF8(text, complete); }

std::optional<std::string> utf8ToOEM(const char* text, bool* complete) { return nativeToUTF8(text, complete); }

// Formats in two passes, one to measure and one to fill. The arguments must not point into out,
// because it is overwritten before the second pass reads them. If measuring fails, out is
// unchanged; after a later failure its content is not to be used.
bool formatText(std::string& out, const char* format, va_list args)
{
    if (!format) {
        return false;
    }
    va_list measure;
    // vsnprintf uses up the list it is given, so each pass gets its own copy. The caller's args
    // stay unread and the caller still ends them.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        return false;
    }
    try {
        // The extra byte is for the terminator vsnprintf writes. For "%d" with 42 the length is 2,
        // three bytes are reserved, and the final resize drops the third.
        out.assign(std::size_t(length) + 1, '\0');
    } catch (...) {
        return false;
    }
    va_list fill;
    va_copy(fill, args);
    const int written = std::vsnprintf(out.data(), out.size(), format, fill);
    va_end(fill);
    if (written != length) {
        return false;
    }
    out.resize(std::size_t(length));
    return true;
}

std::string intToString(std::int32_t value) { return std::to_string(value); }

void intToString(std::int32_t value, std::string& out) { out = std::to_string(value); }

void intToString(std::int32_t value, std::u16string& out)
{
    const std::string narrow = std::to_string(value);
    // Digits and the minus sign are ASCII, so each char widens to one UTF-16 unit of the same
    // value.
    out.assign(narrow.begin(), narrow.end());
}

std::string toLowerCase(const char* text) { return mapCase(text, lowerByte); }
std::string toUpperCase(const char* text) { return mapCase(text, upperByte); }
std::u16string toLowerCase(const char16_t* text) { return mapCase(text, lowerUnit); }
std::u16string toUpperCase(const char16_t* text) { return mapCase(text, upperUnit); }

// On entry length is the buffer size; on return it is the size needed with the terminator, except
// when the text had to be cut, where it keeps the entry value. A null buffer or a zero length only
// asks for the size. "No such file or directory" has 25 characters and so needs 26.
char* formatSystemMessage(std::uint32_t code, char* buffer, std::uint32_t& length)
{
    // strerrordesc_np tells a known code from one the system has no text for,
    // which strerror_r would describe as "Unknown error".
    const int errnum = static_cast<int>(code);
    std::size_t textLength = 0;
    char text[1024];
    text[0] = '\0';
    // Codes above INT32_MAX would turn negative in the cast to int, so they count as unknown.
    const bool hasText = code <= static_cast<std::uint32_t>(INT32_MAX) && strerrordesc_np(errnum);
    if (hasText) {
        // The GNU form may return a static text instead of filling the buffer.
        const char* message = strerror_r(errnum, text, sizeof text);
        if (message && message != text) {
            std::strncpy(text, message, sizeof text - 1);
            // strncpy writes no terminator when the message fills the space.
            text[sizeof text - 1] = '\0';
        }
        // The text ends at the first line break, so it fits into a one-line message.
        textLength = std::strcspn(text, "\r\n");
        text[textLength] = '\0';
    }
    // 0 stands for a code without text; a known code needs at least 1 for the terminator.
    const std::uint32_t needed = hasText ? static_cast<std::uint32_t>(textLength + 1) : 0;

    if (!buffer || length == 0) {
        length = needed;
        return buffer;
    }
    if (length < needed) {
        // With a length of 10, nine characters are copied, "No such f", and the tenth byte is the
        // terminator.
        std::memcpy(buffer, text, length - 1);
        buffer[length - 1] = '\0';
        return buffer;
    }
    // For an unknown code textLength is 0, so the buffer receives an empty string and length
    // becomes 0.
    std::memcpy(buffer, text, textLength);
    buffer[textLength] = '\0';
    length = needed;
    return buffer;
}

char* formatLastSystemMessage(char* buffer, std::uint32_t& length)
{
    // errno is saved first, as later library calls may change it.
    const int saved = errno;
    return formatSystemMessage(static_cast<std::uint32_t>(saved), buffer, length);
}

// Writes the system's text for errnum into the caller's buffer, cut to fit, with a small first
// letter so that it can follow other words in a sentence.
const char* formatSystemReason(int errnum, char* buffer, std::size_t size) noexcept
{
    if (!buffer || size == 0) {
        return "";
    }
    // The GNU form may return a static text instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, size);
    if (text != buffer) {
        std::snprintf(buffer, size, "%s", text ? text : "");
    }
    // The second letter must be lower case, so "No such file" becomes "no such file" while "RPC
    // struct is bad" keeps its capitals. In a one-byte buffer the first byte is the terminator,
    // which fails the first test, so buffer[1] is not read.
    if (std::isupper(static_cast<unsigned char>(buffer[0])) && std::islower(static_cast<unsigned char>(buffer[1]))) {
        buffer[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(buffer[0])));
    }
    return buffer;
}

std::string shortenedForMessage(std::string_view path, std::size_t maxBytes)
{
    constexpr std::string_view kGap = "...";
    // The gap plus one byte on each side needs at least 5 bytes. Below that limit the path is
    // returned whole, so the result can then be longer than maxBytes.
    if (path.size() <= maxBytes || maxBytes < kGap.size() + 2) {
        return std::string(path);
    }
    // UTF-8 continuation bytes have the form 10xxxxxx. A cut just before one would split a
    // character.
    const auto continues = [&path](std::size_t at) {
        return at < path.size() && (static_cast<unsigned char>(path[at]) & 0xC0) == 0x80;
    };
    // A third for the start, the rest for the end, where the name is.
    std::size_t headEnd = (maxBytes - kGap.size()) / 3;
    // For a path of 100 bytes and a limit of 30, 27 bytes remain beside the gap: 9 for the start
    // and 18 for the end, so the tail begins at 82.
    std::size_t tailBegin = path.size() - (maxBytes - kGap.size() - headEnd);
    // Both cuts move so that the kept parts shrink, the head backwards and the tail forwards. A
    // split character is dropped whole and the result never grows past the limit.
    while (headEnd > 0 && continues(headEnd)) {
        --headEnd;
    }
    // The bounds test in continues ends this loop at the end of the path, where substr gives an
    // empty tail.
    while (continues(tailBegin)) {
        ++tailBegin;
    }
    std::string out(path.substr(0, headEnd));
    out += kGap;
    out += path.substr(tailBegin);
    return out;
}

} // namespace Norvane
