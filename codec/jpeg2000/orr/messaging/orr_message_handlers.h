#pragma once
// The sinks that receive the codec's errors and warnings. Each thread has its
// own pair: readers decode on their own threads and install their sinks for
// the extent of their work, so a message can never reach a sink that another
// reader has already destroyed.

class orr_message;

void orr_set_error_handler(orr_message* sink);
void orr_set_warning_handler(orr_message* sink);

// The sinks installed on the calling thread (null when none).
orr_message* ord_error_sink();
orr_message* ord_warning_sink();
