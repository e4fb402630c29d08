#pragma once
// Where GDAL and PROJ find their data files.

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
