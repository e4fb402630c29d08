#pragma once
// What errors and warnings share: the sink captured at construction and the
// cursors over a translated text, whose pieces replace each "<#>" put.

#include <cstdint>

#include "orr/orr_message.h"

class ord_report_message : public orr_message {
public:
    void put_text(const char16_t* text) override;
    void put_text(const char* text) override;
    // Only the end of the object ends a message: a flush in the middle of one
    // reaches the sink as an intermediate flush.
    void flush(bool end_of_message = false) override;

protected:
    explicit ord_report_message(orr_message* sink) : sink_(sink) {}
    // Starts the message; a null or empty lead-in puts no text.
    void begin(const char* lead_in);
    // Starts a translated message. False when (context, id) is not registered;
    // nothing has been put then.
    bool begin_translated(const char* context, std::uint32_t id);
    // Puts the lead-in of an untranslated error.
    void put_untranslated(const char* context, std::uint32_t id);
    void end_message();

    orr_message* sink_;

private:
    const char* narrow_cursor_ = nullptr;
    const char16_t* wide_cursor_ = nullptr;
};
