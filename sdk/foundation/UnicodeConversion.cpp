/*
 * Converts text between UTF-8, UTF-16 and UTF-32, one character at a time, between buffers the
 * caller owns. The converters take both positions by reference and leave them after the last
 * character dealt with, so a caller can go on after TargetExhausted with a new buffer, or after
 * SourceExhausted with more input. UTF-8 and UTF-16 sources run through convertEach with a reader
 * and a writer picked per pair; the UTF-32 sources have loops of their own. UTF-8 input is decoded
 * only after isLegalUTF8 accepts it, whatever the flags.
 */
#include "foundation/UnicodeConversion.h"

namespace Norvane {

namespace {

constexpr char32_t kReplacementChar = 0xFFFD;
constexpr char32_t kMaxBmp = 0xFFFF;
constexpr char32_t kMaxLegalUtf32 = 0x10FFFF;
constexpr char32_t kHighSurrogateStart = 0xD800;
constexpr char32_t kHighSurrogateEnd = 0xDBFF;
constexpr char32_t kLowSurrogateStart = 0xDC00;
constexpr char32_t kLowSurrogateEnd = 0xDFFF;

bool isHighSurrogate(char32_t c) { return c >= kHighSurrogateStart && c <= kHighSurrogateEnd; }
bool isLowSurrogate(char32_t c) { return c >= kLowSurrogateStart && c <= kLowSurrogateEnd; }
bool isSurrogate(char32_t c) { return c >= kHighSurrogateStart && c <= kLowSurrogateEnd; }

// Bytes that follow a lead byte, as the lead byte announces them (up to the
// historic six-byte forms, which isLegalUTF8 then refuses).
int trailingBytes(UTF8 lead)
{
    if (lead < 0xC0) {
        return 0;
    }
    if (lead < 0xE0) {
        return 1;
    }
    if (lead < 0xF0) {
        return 2;
    }
    if (lead < 0xF8) {
        return 3;
    }
    if (lead < 0xFC) {
        return 4;
    }
    return 5;
}

// The limits are those of 7, 11 and 16 payload bits. Whatever lies above gives 4, so a value past
// 0x10FFFF has to be replaced before it gets here.
int utf8Length(char32_t c)
{
    if (c < 0x80) {
        return 1;
    }
    if (c < 0x800) {
        return 2;
    }
    if (c < 0x10000) {
        return 3;
    }
    return 4;
}

// Writes `c` (at most 0x1FFFFF) as `length` UTF-8 bytes.
void writeUtf8(char32_t c, int length, UTF8*& target)
{
    static constexpr UTF8 kLeadMarks[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
    UTF8* end = target + length;
    UTF8* p = end;
    // Fills from the last byte back, six low bits at a time. U+20AC in three bytes gives 0xAC,
    // then 0x82, and the remaining 2 joins the mark 0xE0 as the lead 0xE2.
    for (int i = length; i > 1; --i) {
        *--p = static_cast<UTF8>((c & 0x3F) | 0x80);
        c >>= 6;
    }
    *--p = static_cast<UTF8>(c | kLeadMarks[length]);
    target = end;
}

// Decodes a sequence of `length` bytes that isLegalUTF8 accepted.
char32_t decodeUtf8(const UTF8* s, int length)
{
    switch (length) {
    case 1:
        return s[0];
    case 2:
        return (char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3:
        return (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
        return (char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) |
               (s[3] & 0x3F);
    }
}

// Reads one character of UTF-16. On failure `source` is left where it was.
ConversionResult readUtf16(const char16_t*& source, const char16_t* sourceEnd, ConversionFlags flags,
                           char32_t& out)
{
    const char16_t* p = source;
    char32_t c = *p++;
    if (isHighSurrogate(c)) {
        // Half a pair at the end counts as unfinished, not illegal, in either mode: source still
        // points at it, so the caller can supply the rest and call again.
        if (p == sourceEnd) {
            return ConversionResult::SourceExhausted;
        }
        const char32_t c2 = *p;
        if (isLowSurrogate(c2)) {
            // D83D DE00 gives 0x3D << 10 = 0xF400, plus 0x200, plus 0x10000 = 0x1F600. When not
            // strict, a lone surrogate goes out as its own value instead, and the unit after it is
            // read as the next character.
            c = ((c - kHighSurrogateStart) << 10) + (c2 - kLowSurrogateStart) + 0x10000;
            ++p;
        } else if (flags == ConversionFlags::Strict) {
            return ConversionResult::SourceIllegal;
        }
    } else if (flags == ConversionFlags::Strict && isLowSurrogate(c)) {
        return ConversionResult::SourceIllegal;
    }
    source = p;
    out = c;
    return ConversionResult::Ok;
}

// Reads one well-formed UTF-8 sequence; a surrogate or a value past 0x10FFFF
// is refused when strict and replaced by U+FFFD otherwise. On failure
// `source` is left where it was.
ConversionResult readUtf8(const UTF8*& source, const UTF8* sourceEnd, ConversionFlags flags, char32_t& out)
{
    const int length = trailingBytes(*source) + 1;
    // Checked before legality, since isLegalUTF8 reads length bytes and has no end pointer. A bad
    // lead such as 0xFF asks for six bytes, so near the end it reports SourceExhausted, not
    // SourceIllegal.
    if (length > sourceEnd - source) {
        return ConversionResult::SourceExhausted;
    }
    if (!isLegalUTF8(source, length)) {
        return ConversionResult::SourceIllegal;
    }
    char32_t c = decodeUtf8(source, length);
    if (isSurrogate(c) || c > kMaxLegalUtf32) {
        if (flags == ConversionFlags::Strict) {
            return ConversionResult::SourceIllegal;
        }
        c = kReplacementChar;
    }
    out = c;
    source += length;
    return ConversionResult::Ok;
}

// Writers of one character; false, with nothing written, when the target
// has no room for all of its units.
bool writeAsUtf8(char32_t c, UTF8*& target, UTF8* targetEnd)
{
    const int length = utf8Length(c);
    if (targetEnd - target < length) {
        return false;
    }
    writeUtf8(c, length, target);
    return true;
}

bool writeAsUtf16(char32_t c, char16_t*& target, char16_t* targetEnd)
{
    if (c <= kMaxBmp) {
        if (target >= targetEnd) {
            return false;
        }
        *target++ = static_cast<char16_t>(c);
        return true;
    }
    if (targetEnd - target < 2) {
        return false;
    }
    // Leaves 20 bits, ten per unit: 0x1F600 becomes 0xF600, whose upper part 0x3D gives D83D and
    // lower part 0x200 gives DE00.
    c -= 0x10000;
    *target++ = static_cast<char16_t>((c >> 10) + kHighSurrogateStart);
    *target++ = static_cast<char16_t>((c & 0x3FF) + kLowSurrogateStart);
    return true;
}

bool writeAsUtf32(char32_t c, char32_t*& target, char32_t* targetEnd)
{
    if (target >= targetEnd) {
        return false;
    }
    *target++ = c;
    return true;
}

// The loop of the converters from UTF-8 and UTF-16: read one character,
// write it, and on any failure leave both positions after the last character
// converted whole.
template <typename Source, typename Target, typename Read, typename Write>
ConversionResult convertEach(const Source*& sourceStart, const Source* sourceEnd, Target*& targetStart,
                             Target* targetEnd, ConversionFlags flags, Read read, Write write)
{
    ConversionResult result = ConversionResult::Ok;
    const Source* source = sourceStart;
    Target* target = targetStart;
    while (source < sourceEnd) {
        const Source* before = source;
        char32_t c = 0;
        result = read(source, sourceEnd, flags, c);
        if (result != ConversionResult::Ok) {
            break;
        }
        if (!write(c, target, targetEnd)) {
            source = before;
            result = ConversionResult::TargetExhausted;
            break;
        }
    }
    sourceStart = source;
    targetStart = target;
    return result;
}

} // namespace

ConversionResult convertUTF16ToUTF8(const char16_t*& sourceStart, const char16_t* sourceEnd,
                                    UTF8*& targetStart, UTF8* targetEnd, ConversionFlags flags)
{
    // Three bytes of target per source unit are enough, since a pair takes four for two units.
    // When not strict, a lone D800 is written as ED A0 80, which isLegalUTF8 refuses on the way
    // back.
    return convertEach(sourceStart, sourceEnd, targetStart, targetEnd, flags, readUtf16, writeAsUtf8);
}

ConversionResult convertUTF16ToUTF32(const char16_t*& sourceStart, const char16_t* sourceEnd,
                                     char32_t*& targetStart, char32_t* targetEnd, ConversionFlags flags)
{
    return convertEach(sourceStart, sourceEnd, targetStart, targetEnd, flags, readUtf16, writeAsUtf32);
}

ConversionResult convertUTF8ToUTF16(const UTF8*& sourceStart, const UTF8* sourceEnd,
                                    char16_t*& targetStart, char16_t* targetEnd, ConversionFlags flags)
{
    // The target never needs more units than the source has bytes: one to three bytes make one
    // unit, four bytes make two.
    return convertEach(sourceStart, sourceEnd, targetStart, targetEnd, flags, readUtf8, writeAsUtf16);
}

ConversionResult convertUTF8ToUTF32(const UTF8*& sourceStart, const UTF8* sourceEnd,
                                    char32_t*& targetStart, char32_t* targetEnd, ConversionFlags flags)
{
    return convertEach(sourceStart, sourceEnd, targetStart, targetEnd, flags, readUtf8, writeAsUtf32);
}

// UTF-32 sources keep loops of their own: in strict mode a value past 0x10FFFF
// flags the text and the conversion goes on, which no other source does.
ConversionResult convertUTF32ToUTF16(const char32_t*& sourceStart, const char32_t* sourceEnd,
                                     char16_t*& targetStart, char16_t* targetEnd, ConversionFlags flags)
{
    ConversionResult result = ConversionResult::Ok;
    const char32_t* source = sourceStart;
    char16_t* target = targetStart;
    while (source < sourceEnd) {
        if (target >= targetEnd) {
            result = ConversionResult::TargetExhausted;
            break;
        }
        char32_t c = *source++;
        if (c <= kMaxBmp) {
            if (isSurrogate(c)) {
                if (flags == ConversionFlags::Strict) {
                    --source;
                    result = ConversionResult::SourceIllegal;
                    break;
                }
                c = kReplacementChar;
            }
            *target++ = static_cast<char16_t>(c);
        } else if (c > kMaxLegalUtf32) {
            // Strict mode drops the value, flags the text and goes on.
            if (flags == ConversionFlags::Strict) {
                // Not reset by later characters, so the flag lasts to the end unless the target
                // runs out, which then replaces it.
                result = ConversionResult::SourceIllegal;
            } else {
                *target++ = static_cast<char16_t>(kReplacementChar);
            }
        } else if (!writeAsUtf16(c, target, targetEnd)) {
            // The test at the top proved one free unit, and a pair needs two; writeAsUtf16 has
            // written nothing, so only source goes back.
            --source;
            result = ConversionResult::TargetExhausted;
            break;
        }
    }
    sourceStart = source;
    targetStart = target;
    return result;
}

ConversionResult convertUTF32ToUTF8(const char32_t*& sourceStart, const char32_t* sourceEnd,
                                    UTF8*& targetStart, UTF8* targetEnd, ConversionFlags flags)
{
    ConversionResult result = ConversionResult::Ok;
    const char32_t* source = sourceStart;
    UTF8* target = targetStart;
    while (source < sourceEnd) {
        // Source moves only after the write, so an early exit leaves it on the character not yet
        // converted.
        char32_t c = *source;
        if (flags == ConversionFlags::Strict && isSurrogate(c)) {
            result = ConversionResult::SourceIllegal;
            break;
        }
        bool replaced = false;
        if (c > kMaxLegalUtf32) {
            c = kReplacementChar;
            replaced = true;
        }
        const int length = utf8Length(c);
        if (targetEnd - target < length) {
            result = ConversionResult::TargetExhausted;
            break;
        }
        // Set after the room test, so a value that did not fit is met again and flagged by the
        // next call. U+FFFD is written in strict mode too, where convertUTF32ToUTF16 drops the
        // value.
        if (replaced && flags == ConversionFlags::Strict) {
            result = ConversionResult::SourceIllegal; // flagged, but the conversion goes on
        }
        writeUtf8(c, length, target);
        ++source;
    }
    sourceStart = source;
    targetStart = target;
    return result;
}

bool isLegalUTF8(const UTF8* source, int length)
{
    if (!source || length < 1 || length > 4) {
        return false;
    }
    // Trailing bytes from the third on; the second has narrower limits for some leads and is
    // checked below. The caller must pass the length that the lead announces, as it is not
    // compared with the lead here.
    for (int i = length - 1; i >= 2; --i) {
        if (source[i] < 0x80 || source[i] > 0xBF) {
            return false;
        }
    }
    const UTF8 lead = source[0];
    if (length >= 2) {
        const UTF8 second = source[1];
        if (second < 0x80 || second > 0xBF) {
            return false;
        }
        // The second byte rules out overlong forms, encoded surrogates and
        // values above 0x10FFFF.
        switch (lead) {
        // The limits in numbers: E0 A0 80 is 0x800, the first value that needs three bytes, ED 9F
        // BF is 0xD7FF, F0 90 80 80 is 0x10000, and F4 8F BF BF is 0x10FFFF.
        case 0xE0:
            if (second < 0xA0) {
                return false;
            }
            break;
        case 0xED:
            if (second > 0x9F) {
                return false;
            }
            break;
        case 0xF0:
            if (second < 0x90) {
                return false;
            }
            break;
        case 0xF4:
            if (second > 0x8F) {
                return false;
            }
            break;
        default:
            break;
        }
    }
    // Continuation bytes cannot lead, and C0 and C1 could only spell values below 0x80 in two
    // bytes: C1 BF would be 0x7F.
    if (lead >= 0x80 && lead < 0xC2) {
        return false;
    }
    return lead <= 0xF4;
}

bool isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd)
{
    if (!source || !sourceEnd || source >= sourceEnd) {
        return false;
    }
    const int length = trailingBytes(*source) + 1;
    if (length > sourceEnd - source) {
        return false;
    }
    // Only the first sequence is judged; bytes after it are not looked at.
    return isLegalUTF8(source, length);
}

} // namespace Norvane
