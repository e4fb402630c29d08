#pragma once
// Opening the file that a fragment table of a JPX file refers to. A file may
// name other files for its code-stream bytes; since files arrive from anywhere,
// only a relative reference that stays inside the folder of the image file (or
// below it) is opened, and only when it leads to a regular file. Absolute
// paths, drive letters, UNC and device paths, URLs, ".." steps and symbolic
// links that lead out of the folder are refused: the fragment is then missing,
// and reading it ends early as for a file that does not exist.

#include <cstdio>
#include <string>

// The path, inside the folder of `image_path`, that `reference` designates;
// empty when the reference is refused or no such regular file exists.
std::string ord_resolve_fragment_path(const char* image_path, const char* reference);
// The file opened for reading, or null (see above).
std::FILE* ord_open_fragment_file(const char* image_path, const char* reference);
