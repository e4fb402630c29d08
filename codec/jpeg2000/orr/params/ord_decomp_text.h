#pragma once
// The text form of a decomposition-structure word (one `Cdecomp` or `Ddecomp`
// record): the primary split letter, then in parentheses one colon-separated
// group per primary detail subband, e.g. "B(-:-:-)" for the dyadic split.

// Writes the text of `word` into `buf` (at least 32 characters).
void ord_textualize_decomp(char* buf, int word);
// Reads one word; the number of characters used, 0 (with `word` 0) on failure.
int ord_parse_decomp(const char* text, int& word);
