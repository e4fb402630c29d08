/*
 * Keeps two unowned sink pointers per thread, both null when a thread starts; setting null removes
 * a sink.
 */
#include "orr/messaging/orr_message_handlers.h"

namespace {
thread_local orr_message* error_sink = nullptr;
thread_local orr_message* warning_sink = nullptr;
} // namespace

void orr_set_error_handler(orr_message* sink)
{
    error_sink = sink;
}

void orr_set_warning_handler(orr_message* sink)
{
    warning_sink = sink;
}

orr_message* ord_error_sink()
{
    return error_sink;
}

orr_message* ord_warning_sink()
{
    return warning_sink;
}
