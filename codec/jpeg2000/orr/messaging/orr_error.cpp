#include "orr/messaging/orr_error.h"

#include <cstdlib>
#include <exception>

#include "orr/messaging/orr_message_handlers.h"
#include "orr/messaging/ord_process_terminator.h"

orr_error::orr_error() : orr_error("Orrery Error:\n") {}

orr_error::orr_error(const char* lead_in)
    : ord_report_message(ord_error_sink()), uncaught_at_start_(std::uncaught_exceptions())
{
    begin(lead_in);
}

orr_error::orr_error(const char* context, std::uint32_t id)
    : ord_report_message(ord_error_sink()), uncaught_at_start_(std::uncaught_exceptions())
{
    if (!begin_translated(context, id))
        put_untranslated(context, id);
}

orr_error::~orr_error() noexcept(false)
{
    end_message();
    // An error built while the stack already unwinds (a report from a
    // destructor) must not throw a second exception: that would terminate the
    // process. The exception in flight ends the operation anyway.
    if (std::uncaught_exceptions() > uncaught_at_start_)
        return;
    ord_get_process_terminator().terminate();
    std::abort();
}
