/*
 * Supplies the stream interface's one default operation: it gathers bytes through the virtual
 * read() until the delimiter arrives, so a stream class gets it without writing its own.
 */
#include "foundation/NVIOStreamInf.h"

#include <algorithm>
#include <cstdlib>

namespace Norvane {

char* NVIOStreamInf::readUntil(char delimiter)
{
    char* buffer = nullptr;
    std::size_t capacity = 0;
    std::size_t length = 0;
    for (;;) {
        if (length == capacity) {
            // 256, 512, ... 32768 bytes, then 32768 at a time.
            const std::size_t grow = std::min<std::size_t>(std::max<std::size_t>(capacity, 256), 32768);
            char* bigger = static_cast<char*>(std::realloc(buffer, capacity + grow));
            if (!bigger) {
                std::free(buffer);
                return nullptr;
            }
            buffer = bigger;
            capacity += grow;
        }
        char byte = 0;
        // Reading one byte per call leaves the position just past the delimiter; a source that
        // ends before it yields null, not the partial text.
        if (read(&byte, 1) < 1) {
            std::free(buffer);
            return nullptr;
        }
        buffer[length++] = byte;
        if (static_cast<signed char>(byte) == static_cast<signed char>(delimiter)) {
            return buffer;
        }
    }
}

} // namespace Norvane
