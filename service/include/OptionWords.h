#pragma once
// The words of options and configuration values, compared as plain ASCII.
#include <string_view>

namespace Norvane::Utils {

// Equal texts when ASCII letters are compared without regard to case.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// "true" or "yes", ignoring case; the whole text must match.
bool isTrue(std::string_view text);

// "false" or "no", ignoring case; the whole text must match.
bool isFalse(std::string_view text);

// "same", ignoring case: keep what the image has.
bool isSame(std::string_view text);

} // namespace Norvane::Utils
