#pragma once
// The base of every message sink and of the codec's message objects. Reporting
// code streams texts and numbers into a message; a sink decides where they go.

#include <cstdint>

class orr_message {
public:
    orr_message() = default;
    orr_message(const orr_message&) = delete;
    orr_message& operator=(const orr_message&) = delete;
    // Potentially throwing only so that `orr_error`, whose end throws, can
    // derive from it; no sink's destructor raises.
    virtual ~orr_message() noexcept(false);

    // Zero-terminated text of 16-bit code units.
    virtual void put_text(const char16_t* text);
    // Zero-terminated narrow text.
    virtual void put_text(const char* text);
    // Delivers what the sink holds; `end_of_message` marks a complete message.
    virtual void flush(bool end_of_message = false);
    virtual void start_message();

    // While set, the integer insertion operators print lower-case hexadecimal
    // without a prefix.
    void set_hex_mode(bool hex) { hex_mode_ = hex; }
    bool get_hex_mode() const { return hex_mode_; }

private:
    bool hex_mode_ = false;
};

orr_message& operator<<(orr_message& msg, const char* text);
orr_message& operator<<(orr_message& msg, int value);
orr_message& operator<<(orr_message& msg, unsigned value);
orr_message& operator<<(orr_message& msg, std::uint16_t value);
