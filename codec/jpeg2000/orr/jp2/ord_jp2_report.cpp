/*
 * Puts a fixed lead-in and the caller's text pieces into one message object per call, so each
 * report reaches its sink as one text.
 */
#include "orr/jp2/ord_jp2_report.h"

#include <cstdlib>

#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"

namespace {
const char* const kErrorLeadIn = "Error in Orrery File Format Support:\n";
const char* const kWarningLeadIn = "Warning in Orrery File Format Support:\n";
} // namespace

void ord_jp2_error(const char* text)
{
    {
        // The inner block ends the object's life before abort, which is there to keep the
        // [[noreturn]] promise.
        orr_error e(kErrorLeadIn);
        e << text;
    }
    std::abort(); // the error's end throws; never reached
}

void ord_jp2_error(const char* first, const char* second, const char* third)
{
    {
        orr_error e(kErrorLeadIn);
        e << first << second << third;
    }
    std::abort();
}

void ord_jp2_warning(const char* text)
{
    orr_warning w(kWarningLeadIn);
    w << text;
}

void ord_jp2_warning(const char* first, const char* second)
{
    orr_warning w(kWarningLeadIn);
    w << first << second;
}
