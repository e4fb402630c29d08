#pragma once
// The forward 5/3 integer wavelet of the encoder: the exact inverse of the
// decoder's lifting steps, with the low band of every level clipped to the
// value window (what the clip cuts off goes to the level's residual band).
#include <cstdint>
#include <vector>

#include "NVStatus.h"
#include "QV3ImageInfo.h"

namespace Norvane {

// One-dimensional forward step with whole-sample symmetric extension: n
// samples become (n + 1) / 2 low and n / 2 high coefficients.
void qv3Forward53Line(const std::int32_t* in, std::int32_t n, std::int32_t* low, std::int32_t* high);

// The window of 2^26 values around the middle of the value range.
void qv3ValueWindow(std::int32_t valueMinimum, std::int32_t valueMaximum, std::int32_t& low, std::int32_t& high);

// How many levels the low band stays inside the window; 206 for a constant
// image that fits it. Residual bands of the levels it covers are coded empty.
std::uint8_t qv3RangeHeadroom(std::int32_t a, std::int32_t b, std::int32_t low, std::int32_t high);

// Coefficients of one band, one vector per plane, band width * band height.
using QV3BandPlanes = std::vector<std::vector<std::int32_t>>;

// Transforms whole planes (each width * height, row-major; consumed) into
// the bands of the description's band table, the planes in parallel on the
// calling task arena. 2012 out of memory, 2009 for planes that do not match
// the description.
NVStatus qv3ForwardTransform(const QV3ImageInfo& info, std::vector<std::vector<std::int32_t>>&& planes,
                             std::int32_t windowLow, std::int32_t windowHigh, std::vector<QV3BandPlanes>& bands);

} // namespace Norvane
