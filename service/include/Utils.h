#pragma once
// Small helpers shared by the worker's services.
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

namespace Norvane {

// Points GDAL_DATA and PROJ_LIB at the "gdal" and "proj" folders of the first
// candidate directory that has them, unless a variable already names an
// existing directory. The candidates are a null-terminated list (null: the
// built-in "../share", "share"); relative ones lie below the executable's
// directory. True when both variables end up valid.
bool setupDataPaths(const char* const* candidates);

// The same for one variable and its sub-directory.
bool setDataPathVariable(const char* name, const char* subdirectory, const char* const* candidates);

} // namespace Norvane
