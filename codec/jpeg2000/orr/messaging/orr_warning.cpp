/*
 * The constructors capture the calling thread's warning sink and start the message there, so a
 * sink installed later does not affect a warning already built. The destructor sends the
 * end-of-message flush.
 */
#include "orr/messaging/orr_warning.h"

#include "orr/messaging/orr_message_handlers.h"

orr_warning::orr_warning() : orr_warning("Orrery Warning:\n") {}

const char orr_notice_lead_in[] = "Orrery Core Notice:\n";

orr_warning::orr_warning(const char* lead_in) : ord_report_message(ord_warning_sink())
{
    begin(lead_in);
}

orr_warning::orr_warning(const char* context, std::uint32_t id) : ord_report_message(ord_warning_sink())
{
    if (!begin_translated(context, id))
        sink_ = nullptr; // the sink saw the start; nothing further reaches it
}

orr_warning::~orr_warning()
{
    end_message();
}
