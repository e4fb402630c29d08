/*
 * Converts a decomposition word to its bracketed text and back, using one bit layout in both
 * directions. Bits 0-1 hold the primary code; detail subband j then has 10 bits starting at 2 + 10
 * * j, a 2-bit secondary code followed by up to four 2-bit further codes.
 */
#include "orr/params/ord_decomp_text.h"

namespace {
const char split_letters[] = "-HVB";

int split_code(char c)
{
    switch (c) {
    case '-': return 0;
    case 'H': return 1;
    case 'V': return 2;
    case 'B': return 3;
    default: return -1;
    }
}

// A split both ways leaves three detail subbands, a split one way leaves one.
int detail_bands(int primary)
{
    return primary == 0 ? 0 : (primary == 3 ? 3 : 1);
}
} // namespace

void ord_textualize_decomp(char* buf, int word)
{
    char* p = buf;
    int primary = word & 3;
    *p++ = split_letters[primary];
    *p++ = '(';
    for (int j = 0; j < detail_bands(primary); ++j) {
        if (j > 0)
            *p++ = ':';
        int group = (word >> (2 + 10 * j)) & 0x3FF;
        int secondary = group & 3;
        *p++ = split_letters[secondary];
        if (secondary != 0) {
            int further = secondary == 3 ? 4 : 2;
            for (int k = 1; k <= further; ++k)
                *p++ = split_letters[(group >> (2 * k)) & 3];
        }
    }
    *p++ = ')';
    *p = '\0';
}

int ord_parse_decomp(const char* text, int& word)
{
    word = 0;
    const char* p = text;
    int primary = split_code(*p);
    if (primary < 0 || p[1] != '(')
        return 0;
    p += 2;
    // Unsigned, because the third group reaches up to bit 31.
    unsigned result = static_cast<unsigned>(primary);
    for (int j = 0; j < detail_bands(primary); ++j) {
        if (j > 0) {
            if (*p != ':' && *p != ',')
                return 0;
            ++p;
        }
        int secondary = split_code(*p);
        if (secondary < 0)
            return 0;
        ++p;
        unsigned group = static_cast<unsigned>(secondary);
        // Further letters may be left out and then count as '-': "B(B:-:-)" reads as 3 | 3 << 2 =
        // 15. After an unsplit group they are an error.
        if (*p != ':' && *p != ',' && *p != ')') {
            if (secondary == 0)
                return 0;
            int further = secondary == 3 ? 4 : 2;
            for (int k = 1; k <= further; ++k, ++p) {
                int code = split_code(*p);
                if (code < 0)
                    return 0;
                group |= static_cast<unsigned>(code) << (2 * k);
            }
        }
        result |= group << (2 + 10 * j);
    }
    if (*p != ')')
        return 0;
    word = static_cast<int>(result);
    return static_cast<int>(p + 1 - text);
}
