/*
 * Collects characters in `line_` and passes whole lines to the output, each followed by a separate
 * newline piece. `line_` starts with the spaces of the current indentation, and `line_start_`
 * stays true until a character other than a tab or newline is added. The output is not owned and
 * must outlive the formatter, whose destructor still flushes it.
 */
#include "orr/messaging/orr_message_formatter.h"

#include <algorithm>

orr_message_formatter::orr_message_formatter(orr_message* output, int max_line)
    : output_(output), max_line_(std::clamp(max_line, 1, 200))
{
}

orr_message_formatter::~orr_message_formatter()
{
    if (output_)
        output_->flush(false);
}

void orr_message_formatter::end_line()
{
    if (output_) {
        output_->put_text(line_.c_str());
        output_->put_text("\n");
    }
}

void orr_message_formatter::put_text(const char* text)
{
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c == '\t' && line_start_) {
            int add = 4;
            // The tab is cut short at the common limit of 40: with a master indent of 38 and no
            // tab indent, it adds 2 spaces.
            if (master_indent_ + tab_indent_ + add > MAX_INDENT)
                add = std::max(0, MAX_INDENT - master_indent_ - tab_indent_);
            tab_indent_ += add;
            line_.append(static_cast<std::size_t>(add), ' ');
            continue;
        }
        if (c == '\n') {
            // A newline ends the tab indentation, while the master indentation carries over.
            tab_indent_ = 0;
            end_line();
            line_.assign(static_cast<std::size_t>(master_indent_), ' ');
            line_start_ = true;
            continue;
        }
        if (c == '\t')
            c = ' ';
        line_ += c;
        line_start_ = false;
        if (static_cast<int>(line_.size()) <= max_line_)
            continue;
        std::size_t first = line_.find_first_not_of(' ');
        if (first == std::string::npos)
            first = line_.size();
        std::size_t last_space = line_.rfind(' ');
        // Spaces of the indentation do not count as a place to break, since the head would then
        // hold no text.
        bool has_space = last_space != std::string::npos && last_space >= first;
        // When a space overflows the line, the spaces after it are skipped too, so they don't open
        // the next line.
        if (c == ' ')
            while (p[1] == ' ')
                ++p;
        // With a limit of 10, "hello world" overflows at its 11th character and breaks at index 5:
        // "hello" goes out and "world" stays. Eleven letters without a space are cut after the
        // tenth.
        std::size_t brk = has_space ? last_space : static_cast<std::size_t>(max_line_);
        std::string head = line_.substr(0, brk);
        std::size_t rest = brk;
        while (rest < line_.size() && line_[rest] == ' ')
            ++rest;
        if (output_) {
            output_->put_text(head.c_str());
            output_->put_text("\n");
        }
        line_ = std::string(static_cast<std::size_t>(master_indent_ + tab_indent_), ' ') + line_.substr(rest);
    }
}

void orr_message_formatter::flush(bool end_of_message)
{
    // A line holding only indentation is not written. Unlike a newline in the text, a flush keeps
    // the tab indentation for the next line.
    if (!line_start_) {
        end_line();
        line_.assign(static_cast<std::size_t>(tab_indent_ + master_indent_), ' ');
        line_start_ = true;
    }
    if (output_)
        output_->flush(end_of_message);
}

void orr_message_formatter::start_message()
{
    if (output_)
        output_->start_message();
    flush(false);
}

void orr_message_formatter::set_master_indent(int indent)
{
    // Pending text goes out first, because rebuilding `line_` below would discard it.
    if (!line_start_)
        flush(false);
    master_indent_ = std::clamp(indent, 0, MAX_INDENT);
    line_.assign(static_cast<std::size_t>(master_indent_ + tab_indent_), ' ');
}
