#pragma once
// ICC profiles made at test time with Little CMS, so that tests and the
// command-line oracles (tificc, transicc) share the same profile files
// without binary fixtures: an sRGB profile, a grey profile of gamma 2.2 and
// a small synthetic CMYK output profile (press-like ink rules sampled into
// lookup tables, good enough for round trips and exact comparisons).
#include <string>
#include <vector>

namespace Norvane::test {

std::vector<unsigned char> makeSRGBProfile();
// An RGB profile of wider green primaries and gamma 2.2, for RGB-to-RGB conversions.
std::vector<unsigned char> makeWideRGBProfile();
std::vector<unsigned char> makeGrayProfile();
std::vector<unsigned char> makeCMYKProfile();

// Writes the bytes to the path; false when that fails.
bool writeBytes(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> readBytes(const std::string& path);

} // namespace Norvane::test
