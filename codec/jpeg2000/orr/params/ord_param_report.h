#pragma once
// Reporting helpers of the parameter classes: a core error or warning made of
// the given pieces, streamed in order.

#include <cstdlib>

#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"

template <typename... Parts> [[noreturn]] void ord_core_error(const Parts&... parts)
{
    {
        orr_error e("Orrery Core Error:\n");
        (e << ... << parts);
    }
    std::abort(); // not reached: the end of an error throws
}

template <typename... Parts> void ord_core_warning(const Parts&... parts)
{
    orr_warning w("Orrery Core Warning:\n");
    (w << ... << parts);
}
