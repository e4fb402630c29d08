#pragma once
// Median-cut reduction of an 8-bit colour image to a palette, for palettised
// (or colour-reduced) PNG output.
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

// Largest palette the builder makes: one entry per 15-bit colour.
constexpr std::int32_t kMaxPaletteEntries = 32768;

// Reduces a cols x rows image to at most entryCount colours.
//
// red, green and blue hold cols x rows samples each, row after row; a one-band
// image passes the same array three times. alpha (optional) marks pixels with
// 0 as transparent; background (optional, three bytes) is the image's
// background colour. Up to two entries are reserved ahead of the others: a
// transparent (0, 0, 0) entry when there is an alpha band, then the background
// colour when one is given.
//
// palette receives entryCount x 3 bytes. With indexOut (cols x rows bytes, at
// most 256 entries) every pixel gets its entry's index; without it red, green
// and blue are replaced in place by their entry's colour. On success
// entryCount becomes the number of entries made; on failure it is unchanged.
//
// Returns 0; 3 for a size, count or index layout that cannot be honoured
// (including fewer entries than the reserved ones plus one); 7 for a missing
// array; 8 when the working memory cannot be allocated.
NVStatus buildPalette(std::int32_t cols, std::int32_t rows, std::int32_t& entryCount,
                      std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue,
                      std::uint8_t* indexOut, std::uint8_t* palette,
                      const std::uint8_t* background, const std::uint8_t* alpha);

} // namespace Norvane
