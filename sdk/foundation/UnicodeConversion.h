#pragma once
// The Unicode transformation routines under the text conversions. Each takes
// the source start by reference, the source end, the target start by
// reference, the target end and a mode; it advances both starts past what it
// converted. A character that cannot be converted whole is never consumed.
#include <cstdint>

namespace Norvane {

enum class ConversionResult : int {
    Ok = 0,              // all of the source was converted
    SourceExhausted = 1, // the last character needs more units than remain
    TargetExhausted = 2, // the next character does not fit
    SourceIllegal = 3,   // an ill-formed sequence
};

enum class ConversionFlags : int {
    Strict = 0,
    Lenient = 1,
};

using UTF8 = unsigned char;

ConversionResult convertUTF16ToUTF8(const char16_t*& sourceStart, const char16_t* sourceEnd,
                                    UTF8*& targetStart, UTF8* targetEnd, ConversionFlags flags);
ConversionResult convertUTF16ToUTF32(const char16_t*& sourceStart, const char16_t* sourceEnd,
                                     char32_t*& targetStart, char32_t* targetEnd, ConversionFlags flags);
ConversionResult convertUTF8ToUTF16(const UTF8*& sourceStart, const UTF8* sourceEnd,
                                    char16_t*& targetStart, char16_t* targetEnd, ConversionFlags flags);
ConversionResult convertUTF8ToUTF32(const UTF8*& sourceStart, const UTF8* sourceEnd,
                                    char32_t*& targetStart, char32_t* targetEnd, ConversionFlags flags);
ConversionResult convertUTF32ToUTF16(const char32_t*& sourceStart, const char32_t* sourceEnd,
                                     char16_t*& targetStart, char16_t* targetEnd, ConversionFlags flags);
ConversionResult convertUTF32ToUTF8(const char32_t*& sourceStart, const char32_t* sourceEnd,
                                    UTF8*& targetStart, UTF8* targetEnd, ConversionFlags flags);

// Whether the `length` bytes form one well-formed UTF-8 sequence. The length
// is meant to be the one the lead byte announces; only lengths 1 to 4 pass.
bool isLegalUTF8(const UTF8* source, int length);

// Whether the sequence starting at `source` is well formed and ends within
// [source, sourceEnd).
bool isLegalUTF8Sequence(const UTF8* source, const UTF8* sourceEnd);

} // namespace Norvane
