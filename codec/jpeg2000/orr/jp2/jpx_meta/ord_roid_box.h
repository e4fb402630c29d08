#pragma once
// The body of an ROI Description ("roid") box: a count of entries, then per
// entry the encoded flag, the region type, the coding priority and four 32-bit
// words. Oriented ellipses and general quadrilaterals take two entries each.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orr/jp2/jpx_meta/jpx_roi.h"

// Regions that one box holds at most.
constexpr int ORD_ROID_MAX_ENTRIES = 255;

// Entries a region takes: two for a general quadrilateral or an ellipse with
// a non-zero skew, else one.
int ord_roid_entry_count(const jpx_roi& roi);

// Reads a box body into regions. A malformed body gives its warning and
// false, leaving `regions` empty.
bool ord_read_roid_body(const std::uint8_t* body, std::size_t length, std::vector<jpx_roi>& regions);

// Writes the regions as a box body. Regions that would take the box past 255
// entries are dropped, with one warning.
std::vector<std::uint8_t> ord_write_roid_body(const jpx_roi* regions, int count);
