/*
 * Supplies a base sink that discards everything, and stream operators that turn values into narrow
 * text for the virtual `put_text`. Returning the message lets calls be chained.
 */
#include "orr/orr_message.h"

#include <cstdio>

// An override may not have a looser exception specification than its base, so this one must permit
// throwing for `orr_error` to throw from its destructor.
orr_message::~orr_message() noexcept(false) = default;

void orr_message::put_text(const char16_t*) {}

void orr_message::put_text(const char*) {}

void orr_message::flush(bool) {}

void orr_message::start_message() {}

orr_message& operator<<(orr_message& msg, const char* text)
{
    msg.put_text(text);
    return msg;
}

orr_message& operator<<(orr_message& msg, int value)
{
    char buf[80];
    // In hex mode a negative value prints as its unsigned bit pattern: -1 gives ffffffff with a
    // 32-bit int.
    std::snprintf(buf, sizeof(buf), msg.get_hex_mode() ? "%x" : "%d", value);
    msg.put_text(buf);
    return msg;
}

orr_message& operator<<(orr_message& msg, unsigned value)
{
    char buf[80];
    std::snprintf(buf, sizeof(buf), msg.get_hex_mode() ? "%x" : "%u", value);
    msg.put_text(buf);
    return msg;
}

orr_message& operator<<(orr_message& msg, std::uint16_t value)
{
    char buf[80];
    std::snprintf(buf, sizeof(buf), msg.get_hex_mode() ? "%x" : "%u", static_cast<unsigned>(value));
    msg.put_text(buf);
    return msg;
}
