#pragma once
// Wipes key material before its memory is given back, in a way the
// optimiser may not drop.
#include <cstddef>
#include <string.h>

namespace Norvane {

inline void secureZero(void* data, std::size_t n)
{
    if (data != nullptr && n != 0) {
        explicit_bzero(data, n);
    }
}

} // namespace Norvane
