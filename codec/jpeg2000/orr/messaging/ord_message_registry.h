#pragma once
// Translated message texts, looked up by a context string and an identifier.
// A text is a run of zero-terminated pieces, one per fixed piece of the
// message; the registering code keeps the texts alive.

#include <cstdint>

struct ord_message_text {
    const char* lead_in = nullptr;
    const char* text = nullptr;
    const char16_t* wide_lead_in = nullptr;
    const char16_t* wide_text = nullptr;
    bool wide = false;
};

// Add a record, or replace the texts of the record with the same context and
// identifier. The registry serves errors and warnings alike.
void orr_register_error_text(const char* context, std::uint32_t id, const char* lead_in, const char* text);
void orr_register_warning_text(const char* context, std::uint32_t id, const char* lead_in, const char* text);

// The record for (context, id), or null.
const ord_message_text* ord_find_message_text(const char* context, std::uint32_t id);
