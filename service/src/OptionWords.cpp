#include "OptionWords.h"

#include <algorithm>

namespace Norvane::Utils {

namespace {

// ASCII case folding only: option words are plain English, and the process
// locale must not change what they mean.
char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool isTrue(std::string_view text)
{
    return equalsIgnoreCase(text, "true") || equalsIgnoreCase(text, "yes");
}

bool isFalse(std::string_view text)
{
    return equalsIgnoreCase(text, "false") || equalsIgnoreCase(text, "no");
}

bool isSame(std::string_view text)
{
    return equalsIgnoreCase(text, "same");
}

} // namespace Norvane::Utils
