#include "jpeg2000/J2KErrorHandler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orr/messaging/orr_message_handlers.h"
#include "orr/messaging/orr_warning.h"

namespace Norvane {

namespace {

// Lines the codec puts before the text of a message.
const char* const kLeadIns[] = {
    "Error in Orrery File Format Support:\n",
    "Warning in Orrery File Format Support:\n",
    "Orrery Core Error:\n",
    "Orrery Core Warning:\n",
    orr_notice_lead_in,
    "Orrery Error:\n",
    "Orrery Warning:\n",
    "Untranslated error --\nConsult vendor for more information\nDetails:\n  context=",
};

// The message without its lead-in, its lines joined by single blanks.
std::string oneLine(const std::string& text)
{
    std::size_t start = 0;
    for (bool found = true; found;) {
        found = false;
        for (const char* leadIn : kLeadIns) {
            const std::size_t n = std::strlen(leadIn);
            if (text.compare(start, n, leadIn) == 0) {
                start += n;
                found = true;
            }
        }
    }
    std::string line;
    bool blank = false;
    for (std::size_t i = start; i < text.size(); i++) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            blank = !line.empty();
            continue;
        }
        if (blank)
            line += ' ';
        blank = false;
        // Control bytes from a file never reach a log line.
        line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    }
    return line;
}

} // namespace

J2KErrorHandler::~J2KErrorHandler() noexcept = default;

J2KErrorHandler::J2KErrorHandler(std::int32_t kind) : kind_(kind)
{
    // The text never needs more room than this, so putting text into a
    // message allocates nothing.
    text_.reserve(kMaxText);
    last_.reserve(kMaxText);
}

void J2KErrorHandler::put_text(const char16_t* text)
{
    // Wide texts are kept as far as they are plain ASCII.
    for (; text != nullptr && *text != 0 && text_.size() < kMaxText; ++text)
        text_ += *text < 0x80 ? static_cast<char>(*text) : '?';
}

void J2KErrorHandler::put_text(const char* text)
{
    if (text == nullptr || text_.size() >= kMaxText)
        return;
    text_.append(text, std::min(std::strlen(text), kMaxText - text_.size()));
}

void J2KErrorHandler::start_message() { text_.clear(); }

void J2KErrorHandler::flush(bool end_of_message)
{
    if (!end_of_message)
        return;
    count_++;
    lastIsNotice_ = text_.compare(0, std::strlen(orr_notice_lead_in), orr_notice_lead_in) == 0;
    try {
        last_ = oneLine(text_);
    } catch (...) {
        // A sink never raises: without memory the text is simply lost.
        last_.clear();
    }
    text_.clear();
    if (kind_ == kPrintingSink)
        std::fprintf(stderr, "J2K warning: %s\n", last_.c_str());
}

J2KSinkScope::J2KSinkScope(orr_message* errors, orr_message* warnings)
    : previousErrors_(ord_error_sink()), previousWarnings_(ord_warning_sink())
{
    orr_set_error_handler(errors);
    orr_set_warning_handler(warnings);
}

J2KSinkScope::~J2KSinkScope()
{
    orr_set_error_handler(previousErrors_);
    orr_set_warning_handler(previousWarnings_);
}

} // namespace Norvane
