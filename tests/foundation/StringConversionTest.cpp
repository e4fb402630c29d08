/*
 * Exercises the conversions between UTF-8, UTF-16 and UTF-32, the native and OEM forms, and a few
 * string helpers. The string-level functions return an optional and set a flag: ill-formed input
 * yields the prefix before the first bad sequence with the flag false, while a null pointer yields
 * no value. Tables of hand-picked sequences cover the limits of each encoding form, and a
 * comparison with iconv and a round trip over the code points give breadth. The lower-level
 * converters take their source and target pointers by reference and advance them, so those tests
 * read progress from the pointers and must reset them before a further call.
 */
#include "foundation/StringConversion.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/UnicodeConversion.h"

namespace Norvane {
namespace {

// Taking ints lets values above 0x7F be listed without narrowing errors. It also avoids a trap of
// string literals, where a hex escape swallows the hex digits after it: "\xAFb" would be read as
// the single escape 0xAFB, not as 0xAF followed by 'b'.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// `expected` holds what precedes the first ill-formed sequence, and `complete` is true only if
// nothing was cut. `name` becomes part of the test name, so it must be unique in its table and use
// only letters, digits and underscores.
struct Utf8ToWideCase {
    const char* name;
    std::string input;
    std::u16string expected;
    bool complete;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failure would print the struct as raw bytes.
void PrintTo(const Utf8ToWideCase& c, std::ostream* os) { *os << c.name; }

class Utf8ToWide : public ::testing::TestWithParam<Utf8ToWideCase> {};

TEST_P(Utf8ToWide, ConvertsUpToTheFirstIllFormedSequence)
{
    const Utf8ToWideCase& c = GetParam();
    // Starting from the opposite of the expected flag makes the test fail if the function leaves
    // the flag unwritten.
    bool complete = !c.complete;
    // Passing only a pointer means the input ends at its first zero byte, so rows of this table
    // must not contain one.
    std::optional<std::u16string> out = utf8ToWide(c.input.c_str(), &complete);
    // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.expected);
    EXPECT_EQ(complete, c.complete);
}

// F0 9F 98 80 is U+1F600; less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give D83D and
// lower ten bits 0x200 give DE00. The overlong rows hide small values in long forms: C0 AF and E0
// 80 AF both decode to 0x2F, the slash, and F0 8F BF BF to 0xFFFF, which fits three bytes. ED A0
// 80 would be the surrogate D800, and F4 90 80 80 would be 0x110000. A genuine U+FFFD in the input
// is ordinary text, not a sign of an error.
INSTANTIATE_TEST_SUITE_P(
    StringConversion, Utf8ToWide,
    ::testing::Values(Utf8ToWideCase{"ascii_and_two_byte", bytes({0x61, 0xC3, 0xA9}), u"\u0061\u00E9", true},
                      Utf8ToWideCase{"empty", "", u"", true},
                      Utf8ToWideCase{"four_byte_gives_pair", bytes({0xF0, 0x9F, 0x98, 0x80}), u"\xD83D\xDE00", true},
                      Utf8ToWideCase{"replacement_char", bytes({0xEF, 0xBF, 0xBD}), u"\uFFFD", true},
                      Utf8ToWideCase{"overlong_slash_cuts", bytes({0x61, 0xC0, 0xAF, 0x62}), u"a", false},
                      Utf8ToWideCase{"overlong_three_byte", bytes({0x61, 0xE0, 0x80, 0xAF}), u"a", false},
                      Utf8ToWideCase{"overlong_four_byte", bytes({0xF0, 0x8F, 0xBF, 0xBF}), u"", false},
                      Utf8ToWideCase{"encoded_surrogate", bytes({0x61, 0xED, 0xA0, 0x80}), u"a", false},
                      Utf8ToWideCase{"above_10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), u"", false},
                      Utf8ToWideCase{"lone_continuation", bytes({0x61, 0x80, 0x62}), u"a", false},
                      Utf8ToWideCase{"five_byte_form", bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), u"", false},
                      Utf8ToWideCase{"truncated_at_end", bytes({0x61, 0xE2, 0x82}), u"a", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct WideToUtf8Case {
    const char* name;
    std::u16string input;
    std::string expected;
    bool complete;
};

void PrintTo(const WideToUtf8Case& c, std::ostream* os) { *os << c.name; }

class WideToUtf8 : public ::testing::TestWithParam<WideToUtf8Case> {};

// The mirror of the test above: the cut falls before a surrogate without its partner, and whatever
// stood in front of it is kept.
TEST_P(WideToUtf8, ConvertsUpToTheFirstIllFormedUnit)
{
    const WideToUtf8Case& c = GetParam();
    bool complete = !c.complete;
    std::optional<std::string> out = wideToUTF8(c.input.c_str(), &complete);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.expected);
    EXPECT_EQ(complete, c.complete);
}

// The boundary row steps over each change of length: 7F is the last one-byte value, 80 the first
// of two bytes (C2 80), 7FF the last (DF BF), 800 the first of three (E0 A0 80) and FFFF the last
// (EF BF BF). In the final row 0x41 is outside DC00..DFFF, so the pair fails and the letter after
// it is lost too. That letter is spelled \x0041 because a plain A would be read as a further digit
// of the escape before it.
INSTANTIATE_TEST_SUITE_P(
    StringConversion, WideToUtf8,
    ::testing::Values(WideToUtf8Case{"surrogate_pair", u"\xD83D\xDE00", bytes({0xF0, 0x9F, 0x98, 0x80}), true},
                      WideToUtf8Case{"length_boundaries", u"\u007F\u0080\u07FF\u0800\uFFFF",
                                     bytes({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}),
                                     true},
                      WideToUtf8Case{"lone_low_surrogate", u"\xDC00", "", false},
                      WideToUtf8Case{"high_surrogate_at_end", u"a\xD83D", "a", false},
                      WideToUtf8Case{"high_surrogate_then_letter", u"a\xD83D\x0041", "a", false}),
    [](const auto& info) { return std::string(info.param.name); });

// No value is distinct from an empty result: the "empty" row above yields a string of length zero
// with the flag true. The casts give the null pointer a character type, which overload resolution
// needs.
TEST(StringConversion, NullInputGivesNoValue)
{
    EXPECT_FALSE(utf8ToWide(static_cast<const char*>(nullptr)).has_value());
    EXPECT_FALSE(wideToUTF8(static_cast<const char16_t*>(nullptr)).has_value());
    EXPECT_FALSE(nativeToUTF8(static_cast<const char*>(nullptr)).has_value());
    EXPECT_FALSE(utf8ToNative(static_cast<const char*>(nullptr)).has_value());
}

TEST(StringConversion, NativeFormsValidateAndReportACutPath)
{
    bool complete = true;
    // The byte C0 cannot start a well-formed sequence, so the extension is lost along with it. The
    // shortened path could name some other file, which is why a caller has to look at the flag.
    EXPECT_EQ(nativeToUTF8("dir/ab\xC0.tif", &complete), "dir/ab");
    EXPECT_FALSE(complete);
    EXPECT_EQ(utf8ToNative("dir/\xC3\xA9t\xC3\xA9.tif", &complete), "dir/\xC3\xA9t\xC3\xA9.tif");
    EXPECT_TRUE(complete);
    // One flag variable serves all four calls, so each call has to write it whether it succeeds or
    // not. The OEM forms are held to the same UTF-8 rules as the native ones here.
    EXPECT_EQ(oemToUTF8("x\xF0\x9F\x98\x80", &complete), "x\xF0\x9F\x98\x80");
    EXPECT_TRUE(complete);
    // ED A0 80 is the surrogate D800 put into three bytes, which is ill-formed UTF-8 although each
    // byte has the right shape.
    EXPECT_EQ(utf8ToOEM("a\xED\xA0\x80", &complete), "a");
    EXPECT_FALSE(complete);
}

// glibc's iconv is an independent strict UTF-8 decoder: on random byte strings
// rich in lead and continuation bytes, the converted prefix must agree.
TEST(StringConversion, AgreesWithIconvOnRandomBytes)
{
    // iconv_open takes the target encoding first. Naming the byte order, UTF-16LE, keeps iconv
    // from putting a byte order mark in front of the output.
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    // Mostly values next to a limit that a decoder must tell apart, such as 8F and 90 after a lead
    // of F0 or F4, or 9F and A0 after E0 or ED.
    static constexpr unsigned char kAlphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                                  0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    // The fixed seed gives the same strings on each run, so the number in a failure message
    // identifies the input.
    std::mt19937 rng(12345);
    for (int iteration = 0; iteration < 20000; ++iteration) {
        std::string input(1 + rng() % 8, '\0');
        for (char& ch : input) {
            // One byte in three comes from the alphabet and the others are continuation bytes
            // 80..BF. Uniformly random bytes would rarely form a long sequence that is right or
            // only just wrong.
            ch = static_cast<char>(rng() % 3 == 0 ? kAlphabet[rng() % sizeof kAlphabet] : 0x80 + rng() % 0x40);
        }
        // An input byte yields at most one UTF-16 unit, so twice the size is enough: 8 input bytes
        // need at most 16 of the 24 bytes here. With the target never full, a failure of iconv can
        // only mean ill-formed or cut input.
        std::vector<char> outBuffer(input.size() * 2 + 8);
        char* in = input.data();
        std::size_t inLeft = input.size();
        char* out = outBuffer.data();
        std::size_t outLeft = outBuffer.size();
        // A call without buffers returns the descriptor to its initial state, so nothing carries
        // over from an iteration that failed.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv returns -1 both for an ill-formed sequence and for one cut off at the end of the
        // input. In either case `out` has advanced past the characters already converted, so it
        // marks the end of the expected prefix.
        const bool whole = iconv(cd, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1);
        std::u16string expected;
        // Units are joined low byte first to match UTF-16LE. The casts to unsigned char stop sign
        // extension, which would turn a low byte of E9 into FFFFFFE9 and spoil the upper half.
        for (const char* p = outBuffer.data(); p < out; p += 2) {
            expected.push_back(static_cast<char16_t>(static_cast<unsigned char>(p[0]) |
                                                     (static_cast<unsigned char>(p[1]) << 8)));
        }
        bool complete = false;
        // The string_view carries the length, because the alphabet contains 00 and a plain pointer
        // would stop there.
        std::optional<std::u16string> got = utf8ToWide(std::string_view(input), &complete);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(*got, expected) << "input #" << iteration;
        ASSERT_EQ(complete, whole) << "input #" << iteration;
    }
    iconv_close(cd);
}

TEST(StringConversion, EveryCodePointSurvivesTheRoundTrip)
{
    std::u32string all;
    // Surrogates are skipped since strict conversion refuses them. Zero is left out as well, so
    // this test says nothing about embedded zero characters.
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (c < 0xD800 || c > 0xDFFF) {
            all.push_back(c);
        }
    }
    // Four bytes is the longest UTF-8 form, so the target cannot run out.
    std::string utf8(all.size() * 4, '\0');
    const char32_t* s32 = all.data();
    auto* t8 = reinterpret_cast<UTF8*>(utf8.data());
    ASSERT_EQ(convertUTF32ToUTF8(s32, s32 + all.size(), t8, t8 + utf8.size(), ConversionFlags::Strict),
              ConversionResult::Ok);
    // The converter has moved t8 to the end of its output, so the distance from the start is the
    // number of bytes written. The surplus zeros must go before the string is compared or
    // converted.
    utf8.resize(static_cast<std::size_t>(t8 - reinterpret_cast<UTF8*>(utf8.data())));

    bool complete = false;
    std::optional<std::u16string> wide = utf8ToWide(std::string_view(utf8), &complete);
    ASSERT_TRUE(wide && complete);
    // A UTF-16 unit gives at most one code point, so as many elements as there are units suffice;
    // pairs leave a surplus that the resize below removes.
    std::u32string back(wide->size(), U'\0');
    const char16_t* s16 = wide->data();
    char32_t* t32 = back.data();
    ASSERT_EQ(convertUTF16ToUTF32(s16, s16 + wide->size(), t32, t32 + back.size(), ConversionFlags::Strict),
              ConversionResult::Ok);
    back.resize(static_cast<std::size_t>(t32 - back.data()));
    EXPECT_EQ(back, all);
    EXPECT_EQ(wideToUTF8(*wide), utf8);
}

struct LegalCase {
    const char* name;
    std::string sequence;
    bool legal;
};

void PrintTo(const LegalCase& c, std::ostream* os) { *os << c.name; }

class LegalUtf8 : public ::testing::TestWithParam<LegalCase> {};

// Both functions must agree on one whole sequence, although one is given its length and the other
// the end of the available bytes.
TEST_P(LegalUtf8, FollowsTheWellFormedTable)
{
    const LegalCase& c = GetParam();
    const auto* p = reinterpret_cast<const UTF8*>(c.sequence.data());
    EXPECT_EQ(isLegalUTF8(p, static_cast<int>(c.sequence.size())), c.legal);
    EXPECT_EQ(isLegalUTF8Sequence(p, p + c.sequence.size()), c.legal);
}

// Several rows sit on either side of a limit. ED 9F BF is U+D7FF, and the next value, ED A0 80, is
// a surrogate. F4 8F BF BF is 10FFFF, and F4 90 80 80 lies one above it. C1 BF would be 7F, which
// needs one byte, whereas C2 80 is 80. E0 9F BF would be 7FF, which fits two bytes. A lead of F5
// starts at 0x140000, beyond the Unicode range.
INSTANTIATE_TEST_SUITE_P(StringConversion, LegalUtf8,
                         ::testing::Values(LegalCase{"encoded_surrogate", bytes({0xED, 0xA0, 0x80}), false},
                                           LegalCase{"last_before_surrogates", bytes({0xED, 0x9F, 0xBF}), true},
                                           LegalCase{"above_10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), false},
                                           LegalCase{"max_code_point", bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},
                                           LegalCase{"replacement_char", bytes({0xEF, 0xBF, 0xBD}), true},
                                           LegalCase{"overlong_two_byte", bytes({0xC1, 0xBF}), false},
                                           LegalCase{"smallest_two_byte", bytes({0xC2, 0x80}), true},
                                           LegalCase{"overlong_three_byte", bytes({0xE0, 0x9F, 0xBF}), false},
                                           LegalCase{"overlong_four_byte", bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},
                                           LegalCase{"lead_F5", bytes({0xF5, 0x80, 0x80, 0x80}), false},
                                           LegalCase{"bad_third_byte", bytes({0xE2, 0x82, 0x41}), false},
                                           LegalCase{"five_byte_form", bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lead byte E2 calls for three bytes. With the end placed after two, the answer must be false
// without counting the third byte, even though it is there in memory.
TEST(UnicodeConversion, SequenceReachingPastTheEndIsNotLegal)
{
    const std::string s = bytes({0xE2, 0x82, 0xAC});
    const auto* p = reinterpret_cast<const UTF8*>(s.data());
    EXPECT_FALSE(isLegalUTF8Sequence(p, p + 2));
    EXPECT_TRUE(isLegalUTF8Sequence(p, p + 3));
}

TEST(UnicodeConversion, PartialCharactersAreNotConsumed)
{
    // A high surrogate as the last unit: source exhausted, left in place.
    const std::u16string highLast = u"a\xD83D";
    const char16_t* s16 = highLast.data();
    UTF8 out8[8];
    UTF8* t8 = out8;
    // Even lenient mode does not emit the trailing high surrogate, because its partner may come
    // with the next piece of input. Only 'a' is consumed, so a caller can carry the remaining unit
    // over.
    EXPECT_EQ(convertUTF16ToUTF8(s16, s16 + 2, t8, out8 + 8, ConversionFlags::Lenient),
              ConversionResult::SourceExhausted);
    EXPECT_EQ(s16, highLast.data() + 1);
    EXPECT_EQ(t8, out8 + 1);

    // A pair that needs four bytes with three left: target exhausted.
    const std::u16string pair = u"\xD83D\xDE00";
    s16 = pair.data();
    t8 = out8;
    // The limit is out8 + 3, and not even the three bytes that would fit are written: both
    // pointers stay where they were, so the call can be repeated with more room.
    EXPECT_EQ(convertUTF16ToUTF8(s16, s16 + 2, t8, out8 + 3, ConversionFlags::Strict),
              ConversionResult::TargetExhausted);
    EXPECT_EQ(s16, pair.data());
    EXPECT_EQ(t8, out8);

    // Four UTF-8 bytes need two units; one is left.
    const std::string four = bytes({0xF0, 0x9F, 0x98, 0x80});
    const auto* s8 = reinterpret_cast<const UTF8*>(four.data());
    char16_t out16[1];
    char16_t* t16 = out16;
    EXPECT_EQ(convertUTF8ToUTF16(s8, s8 + 4, t16, out16 + 1, ConversionFlags::Strict),
              ConversionResult::TargetExhausted);
    EXPECT_EQ(t16, out16);
    EXPECT_EQ(s8, reinterpret_cast<const UTF8*>(four.data()));

    // A sequence cut by the source end.
    s8 = reinterpret_cast<const UTF8*>(four.data());
    char32_t out32[2];
    char32_t* t32 = out32;
    // F0 promises four bytes and the source ends after three, so this counts as exhausted rather
    // than illegal.
    EXPECT_EQ(convertUTF8ToUTF32(s8, s8 + 3, t32, out32 + 2, ConversionFlags::Strict),
              ConversionResult::SourceExhausted);
    EXPECT_EQ(t32, out32);
}

TEST(UnicodeConversion, LenientModeKeepsLoneSurrogates)
{
    const std::u16string lone = u"\xDC00";
    const char16_t* s16 = lone.data();
    char32_t out32[2];
    char32_t* t32 = out32;
    EXPECT_EQ(convertUTF16ToUTF32(s16, s16 + 1, t32, out32 + 2, ConversionFlags::Lenient), ConversionResult::Ok);
    ASSERT_EQ(t32, out32 + 1);
    EXPECT_EQ(out32[0], U'\xDC00');

    const std::u32string surrogate = U"\xD800";
    const char32_t* s32 = surrogate.data();
    UTF8 out8[4];
    UTF8* t8 = out8;
    EXPECT_EQ(convertUTF32ToUTF8(s32, s32 + 1, t8, out8 + 4, ConversionFlags::Lenient), ConversionResult::Ok);
    // D800 in the three-byte pattern is E0|0xD = ED, 80|0x20 = A0 and 80|0 = 80. Strict UTF-8
    // forbids this form, as the second call shows by writing nothing.
    EXPECT_EQ(std::string(out8, t8), bytes({0xED, 0xA0, 0x80}));
    s32 = surrogate.data();
    t8 = out8;
    EXPECT_EQ(convertUTF32ToUTF8(s32, s32 + 1, t8, out8 + 4, ConversionFlags::Strict),
              ConversionResult::SourceIllegal);
    EXPECT_EQ(t8, out8);

    char16_t out16[2];
    char16_t* t16 = out16;
    s32 = surrogate.data();
    // With UTF-16 as the target, lenient mode does not keep the surrogate: it writes U+FFFD and
    // still returns Ok, unlike the UTF-8 target above.
    EXPECT_EQ(convertUTF32ToUTF16(s32, s32 + 1, t16, out16 + 2, ConversionFlags::Lenient), ConversionResult::Ok);
    EXPECT_EQ(out16[0], u'\uFFFD');
}

TEST(UnicodeConversion, ValuesAbove10FFFFAreReplacedOrDropped)
{
    const char32_t input[] = {U'a', 0x110000, U'b'};
    const char32_t* s32 = input;
    char16_t out16[4];
    char16_t* t16 = out16;
    // SourceIllegal does not mean that conversion stopped there: the bad value is dropped and 'b'
    // after it is still written.
    EXPECT_EQ(convertUTF32ToUTF16(s32, input + 3, t16, out16 + 4, ConversionFlags::Strict),
              ConversionResult::SourceIllegal);
    EXPECT_EQ(std::u16string(out16, t16), u"ab");

    s32 = input;
    t16 = out16;
    EXPECT_EQ(convertUTF32ToUTF16(s32, input + 3, t16, out16 + 4, ConversionFlags::Lenient), ConversionResult::Ok);
    EXPECT_EQ(std::u16string(out16, t16), u"a\uFFFDb");

    s32 = input;
    UTF8 out8[8];
    UTF8* t8 = out8;
    // With UTF-8 as the target, strict mode writes the replacement character EF BF BD where the
    // UTF-16 target drops the value, yet it reports SourceIllegal as well.
    EXPECT_EQ(convertUTF32ToUTF8(s32, input + 3, t8, out8 + 8, ConversionFlags::Strict),
              ConversionResult::SourceIllegal);
    EXPECT_EQ(std::string(out8, t8), "a\xEF\xBF\xBD" "b");
}

TEST(StringConversion, IntToStringForms)
{
    EXPECT_EQ(intToString(-42), "-42");
    // The smallest value has no positive counterpart in 32 bits, so code that negates first and
    // then prints digits would overflow.
    EXPECT_EQ(intToString(INT32_MIN), "-2147483648");
    std::string narrow = "old";
    // The overload with an output string replaces its content; "old" must not survive as a prefix.
    intToString(2147483647, narrow);
    EXPECT_EQ(narrow, "2147483647");
    std::u16string wide;
    intToString(-7, wide);
    EXPECT_EQ(wide, u"-7");
}

TEST(StringConversion, CaseFoldingInTheCLocale)
{
    EXPECT_EQ(toLowerCase("MiXeD"), "mixed");
    EXPECT_EQ(toUpperCase("MiXeD"), "MIXED");
    // C3 89 is a capital E with acute accent, and it stays as it is: only ASCII letters change
    // here, so multi-byte text is not damaged byte by byte. The literal is split because "\xFFA"
    // would be a single escape.
    EXPECT_EQ(toLowerCase("\xC3\x89\xFF" "A"), "\xC3\x89\xFF" "a");
    // Null gives an empty string here, whereas the converters above return no value.
    EXPECT_EQ(toLowerCase(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(toUpperCase(u"abc\xD83D\xDE00"), u"ABC\xD83D\xDE00");
    EXPECT_EQ(toLowerCase(static_cast<const char16_t*>(nullptr)), u"");
}

TEST(StringConversion, FormatSystemMessageSizing)
{
    // Copied into a string at once, since strerror may reuse its buffer on a later call.
    const std::string text = std::strerror(ENOENT);
    // The text has to be longer than the nine characters that fit the small buffer below, or
    // nothing would be truncated.
    ASSERT_GT(text.size(), 10u);
    const auto needed = static_cast<std::uint32_t>(text.size() + 1);

    std::uint32_t length = 0;
    // A null buffer asks for the size: the result is null and `length` receives the full size with
    // its terminating zero.
    EXPECT_EQ(formatSystemMessage(ENOENT, nullptr, length), nullptr);
    EXPECT_EQ(length, needed);

    char small[10];
    length = sizeof small;
    // Ten bytes hold nine characters and the terminator. `length` then reports the ten bytes used,
    // not the size the full text would need.
    EXPECT_EQ(formatSystemMessage(ENOENT, small, length), small);
    EXPECT_EQ(std::string(small), text.substr(0, 9));
    EXPECT_EQ(length, 10u);

    char big[256];
    length = sizeof big;
    formatSystemMessage(ENOENT, big, length);
    EXPECT_EQ(std::string(big), text);
    EXPECT_EQ(length, needed);

    // Filling the buffer first shows that an unknown error number really writes an empty string,
    // with a length of 0 that does not count the terminator.
    std::memset(big, 'x', sizeof big);
    length = sizeof big;
    formatSystemMessage(987654, big, length);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(big, "");

    // errno has to be set directly before the call, as library calls in between may change it.
    errno = EACCES;
    length = sizeof big;
    formatLastSystemMessage(big, length);
    EXPECT_EQ(std::string(big), std::strerror(EACCES));
}

} // namespace
} // namespace Norvane

namespace Norvane {
namespace {

// A path a message quotes keeps its start and its end, never splitting a
// UTF-8 character, and short paths are quoted whole.
TEST(StringConversion, PathsAreShortenedInTheMiddleForMessages)
{
    EXPECT_EQ(shortenedForMessage("/a/b.tif", 8), "/a/b.tif");
    // Of the 12 bytes allowed, the dots take 3, leaving 3 for the start "/ab" and 6 for the end
    // "/k.tif".
    EXPECT_EQ(shortenedForMessage("/abcdefghij/k.tif", 12), "/ab.../k.tif");
    // Two-byte characters on both cuts: the start ends before one, the end
    // begins after one.
    const std::string umlauts = "/\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4/\xC3\xB6\xC3\xB6\xC3\xB6.tif";
    // The result is 3 + 3 + 6 = 12 bytes, one below the limit, because the spare byte cannot hold
    // a two-byte character. The next line gives 3 + 3 + 8 = 14 of 15 for the same reason.
    EXPECT_EQ(shortenedForMessage(umlauts, 13), "/\xC3\xA4...\xC3\xB6.tif");
    EXPECT_EQ(shortenedForMessage(umlauts, 15), "/\xC3\xA4...\xC3\xB6\xC3\xB6.tif");
    // The path is 1 + 2000 + 9 = 2010 bytes of ASCII, where each byte is a character boundary, so
    // the limit is used in full. The 'x' expected before "/name.tif" shows that the kept end
    // reaches back beyond the file name.
    const std::string longPath = "/" + std::string(2000, 'x') + "/name.tif";
    const std::string quoted = shortenedForMessage(longPath);
    EXPECT_EQ(quoted.size(), kMaxQuotedPathBytes);
    EXPECT_TRUE(quoted.ends_with("x/name.tif")) << quoted;
    EXPECT_NE(quoted.find("..."), std::string::npos);
}

} // namespace
} // namespace Norvane
