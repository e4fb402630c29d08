/*
 * Maps a tile's level, row and column to a square scene of kTileSize pixels. The constructor
 * refuses values that would not give a usable scale or position, so getScene() can compute from
 * them without further range checks.
 */
#include "TileSceneParams.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "foundation/Error.h"
#include "foundation/NVStatus.h"

namespace Norvane {

TileSceneParams::TileSceneParams(std::int32_t level, std::int32_t row, std::int32_t column)
    : level_(level), row_(row), column_(column)
{
    // Beyond these levels 0.5^level is no longer a finite number above zero.
    if (level < -1023 || level > 1074) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("the tile level is out of range (%d)", level);
    }
    // Widened before multiplying, so the product cannot overflow before the range check sees it.
    const std::int64_t x = std::int64_t(column) * kTileSize;
    const std::int64_t y = std::int64_t(row) * kTileSize;
    if (!std::in_range<std::int32_t>(x) || !std::in_range<std::int32_t>(y)) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("the tile position is out of range (%d, %d)", row, column);
    }
}

double TileSceneParams::getMagnification(const NVIImage&) const
{
    // Level 0 is full size, level 3 gives 0.125 and level -1 gives 2.
    return checkMagnification(std::ldexp(1.0, -level_));
}

double TileSceneParams::getAspectRatio(const NVIImage*) const
{
    return 1.0;
}

void TileSceneParams::getScene(const NVIImage& image, NVIScene& scene) const
{
    scene.set(double(std::int64_t(column_) * kTileSize), double(std::int64_t(row_) * kTileSize), kTileSize,
              kTileSize, getMagnification(image));
}

} // namespace Norvane
