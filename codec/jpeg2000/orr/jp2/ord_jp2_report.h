#pragma once
// Errors and warnings of the file-format layer. An error delivers its text to
// the error sink and ends the operation by throwing (it never returns); a
// warning is delivered and reading goes on.

[[noreturn]] void ord_jp2_error(const char* text);
// The text pieces are put one after the other (for messages that quote a name).
[[noreturn]] void ord_jp2_error(const char* first, const char* second, const char* third);
void ord_jp2_warning(const char* text);
void ord_jp2_warning(const char* first, const char* second);
