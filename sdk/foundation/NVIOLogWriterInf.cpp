#include "NVIOLogWriterInf.h"

#include <cstdio>
#include <memory>
#include <new>

namespace Norvane {

void NVIOLogWriterInf::vprintf(std::uint32_t level, const char* format, va_list args)
{
    if (!format) {
        return;
    }
    // Measuring consumes an argument list, so it works on a copy.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        return;
    }
    const std::size_t size = std::size_t(length) + 1;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
    if (!text) {
        return;
    }
    va_list fill;
    va_copy(fill, args);
    const int written = std::vsnprintf(text.get(), size, format, fill);
    va_end(fill);
    if (written != length) {
        return;
    }
    write(level, text.get());
}

} // namespace Norvane
