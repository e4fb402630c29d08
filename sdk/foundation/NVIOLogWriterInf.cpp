/*
 * Turns a printf-style format and its va_list into one string and hands that to the subclass's
 * write.
 */
#include "foundation/NVIOLogWriterInf.h"

#include <string>

#include "foundation/StringConversion.h"

namespace Norvane {

void NVIOLogWriterInf::vprintf(std::uint32_t level, const char* format, va_list args)
{
    std::string text;
    if (formatText(text, format, args)) {
        write(level, text.c_str());
    }
}

} // namespace Norvane
