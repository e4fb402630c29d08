/*
 * Forwards one message to a captured sink, from the start call through the pieces of text to the
 * final flush. `begin` or `begin_translated` comes first and sets the cursors; every later narrow
 * piece passes through `put_text`, which swaps placeholders for translated text. With a null sink
 * the text is dropped, so callers need no check.
 */
#include "orr/messaging/ord_report_message.h"

#include <cstring>

#include "orr/messaging/ord_message_registry.h"

namespace {
const char16_t* next_piece(const char16_t* p)
{
    while (*p)
        ++p;
    return p + 1;
}
} // namespace

void ord_report_message::begin(const char* lead_in)
{
    if (sink_)
        sink_->start_message();
    narrow_cursor_ = nullptr;
    wide_cursor_ = nullptr;
    if (lead_in && *lead_in)
        put_text(lead_in);
}

bool ord_report_message::begin_translated(const char* context, std::uint32_t id)
{
    if (sink_)
        sink_->start_message();
    narrow_cursor_ = nullptr;
    wide_cursor_ = nullptr;
    const ord_message_text* rec = ord_find_message_text(context, id);
    // The sink has already been told of a start here, even though no record was found.
    if (!rec)
        return false;
    if (!rec->wide) {
        narrow_cursor_ = rec->text;
        if (rec->lead_in && *rec->lead_in)
            put_text(rec->lead_in);
    } else {
        wide_cursor_ = rec->wide_text;
        if (rec->wide_lead_in && *rec->wide_lead_in && sink_)
            sink_->put_text(rec->wide_lead_in);
    }
    return true;
}

void ord_report_message::put_untranslated(const char* context, std::uint32_t id)
{
    *this << "Untranslated error --\n"
          << "Consult vendor for more information\n"
          << "Details:\n"
          << "  context=\"" << context << "\"; id=" << static_cast<unsigned>(id) << "; ";
}

void ord_report_message::put_text(const char16_t* text)
{
    if (sink_)
        sink_->put_text(text);
}

void ord_report_message::put_text(const char* text)
{
    if (!sink_)
        return;
    // Only a piece that is exactly "<#>" is replaced. With the narrow text "a\0b\0\0", the first
    // one puts "a" and moves the cursor by 1 + 1, the second puts "b", and a third finds the empty
    // piece and goes out as "<#>" itself.
    if (std::strcmp(text, "<#>") == 0) {
        if (narrow_cursor_ && *narrow_cursor_) {
            sink_->put_text(narrow_cursor_);
            narrow_cursor_ += std::strlen(narrow_cursor_) + 1;
            return;
        }
        if (!narrow_cursor_ && wide_cursor_ && *wide_cursor_) {
            sink_->put_text(wide_cursor_);
            wide_cursor_ = next_piece(wide_cursor_);
            return;
        }
    }
    sink_->put_text(text);
}

void ord_report_message::flush(bool)
{
    if (sink_)
        sink_->flush(false);
}

void ord_report_message::end_message()
{
    if (sink_)
        sink_->flush(true);
}
