/*
 * Walks the text once with a single pointer, letting strtoll or strtod consume each number and
 * stopping at the first one missing.
 */
#include "FormattedScan.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace Norvane {

int scanNumbers(const char* text, std::string_view kinds, ScannedNumber* out)
{
    const char* p = text;
    int count = 0;
    for (const char kind : kinds) {
        if (count > 0) {
            if (*p != ',') {
                break;
            }
            ++p;
        }
        char* end = nullptr;
        errno = 0;
        if (kind == 'd') {
            const long long v = std::strtoll(p, &end, 10);
            if (end == p) {
                break;
            }
            // strtoll reports ERANGE only beyond 64 bits; in_range catches the rest, so 2147483648
            // gives -1 even when earlier numbers were already stored in out.
            if (errno == ERANGE || !std::in_range<std::int32_t>(v)) {
                return -1;
            }
            out[count].integer = static_cast<std::int32_t>(v);
        } else {
            const double v = std::strtod(p, &end);
            if (end == p) {
                break;
            }
            out[count].real = v;
        }
        p = end;
        ++count;
    }
    return count;
}

} // namespace Norvane
