#pragma once
// Word-wraps the text of messages into another sink, with tab and master
// indentation.

#include <string>

#include "orr/orr_message.h"

class orr_message_formatter : public orr_message {
public:
    // `max_line` is at most 200.
    explicit orr_message_formatter(orr_message* output, int max_line = 79);
    ~orr_message_formatter() override;

    void put_text(const char* text) override;
    void put_text(const char16_t*) override {}
    void flush(bool end_of_message = false) override;
    void start_message() override;
    // Clamped to 0..40; applies from the next line on.
    void set_master_indent(int indent);

private:
    void end_line();

    static constexpr int MAX_INDENT = 40;
    orr_message* output_;
    std::string line_;
    int max_line_;
    int tab_indent_ = 0;
    int master_indent_ = 0;
    bool line_start_ = true;
};
