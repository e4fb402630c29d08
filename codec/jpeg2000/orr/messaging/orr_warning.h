#pragma once
// A warning report: delivered to the warning sink when it goes out of scope;
// execution continues.

#include <cstdint>

#include "orr/messaging/ord_report_message.h"

// The lead-in of a notice: a warning of a writer's fault that the reading
// makes up for, the picture whole, which a reader may tell from damage.
extern const char orr_notice_lead_in[];

class orr_warning : public ord_report_message {
public:
    orr_warning();
    explicit orr_warning(const char* lead_in);
    // A translated message, looked up by (context, id). An unregistered one
    // produces no output.
    orr_warning(const char* context, std::uint32_t id);
    ~orr_warning() override;
};
