#pragma once
// Reading lists of numbers from option texts such as "2,3,4" or
// "0,0,512,512,0.25", the way a formatted scan of "%d,%d,%lf" reads them,
// but with every integer range-checked.
#include <cstdint>
#include <string_view>

namespace Norvane {

// One number read by scanNumbers: `integer` for a 'd', `real` for an 'f'.
struct ScannedNumber {
    std::int32_t integer = 0;
    double real = 0.0;
};

// `kinds` holds one letter per wanted number: 'd' a decimal 32-bit integer,
// 'f' a floating-point number. Each number may follow white space; from the
// second on, a comma must follow the preceding number directly. Returns how
// many numbers were read before the first one missing (text after the last
// one is not looked at), or -1 when an integer does not fit in 32 bits.
int scanNumbers(const char* text, std::string_view kinds, ScannedNumber* out);

} // namespace Norvane
