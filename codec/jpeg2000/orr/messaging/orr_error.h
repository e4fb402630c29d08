#pragma once
// An error report. Build one on the stack with a lead-in, stream the pieces of
// the message into it and let it go out of scope: its end delivers the message
// to the error sink and throws the integer -1, so the reporting code never
// continues.

#include <cstdint>

#include "orr/messaging/ord_report_message.h"

class orr_error : public ord_report_message {
public:
    orr_error();
    explicit orr_error(const char* lead_in);
    // A translated message, looked up by (context, id).
    orr_error(const char* context, std::uint32_t id);
    ~orr_error() noexcept(false) override;

private:
    int uncaught_at_start_;
};
