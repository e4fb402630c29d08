#pragma once
// Pixel descriptions with an alpha band added.
#include <memory>

#include "pipeline/NVIPixel.h"

namespace Norvane {

// A copy of the pixel when it has alpha; otherwise its samples followed by
// one alpha sample (index n for n bands, the pixel's data type, value 0) and
// the colour space with the alpha flag. Null when out of memory.
std::unique_ptr<NVIPixel> makePixelWithAlpha(const NVIPixel& pixel);

// The pixel's first bands, as many as it has without alpha, with the colour
// space deduced from their colours. Null when out of memory.
std::unique_ptr<NVIPixel> makePixelWithoutAlpha(const NVIPixel& pixel);

} // namespace Norvane
