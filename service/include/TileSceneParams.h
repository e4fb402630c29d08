#pragma once
// A 512-pixel tile of a resolution level: level n renders at 0.5^n.
#include <cstdint>

#include "SceneParams.h"

namespace Norvane {

class TileSceneParams : public SceneParams {
public:
    static constexpr std::int32_t kTileSize = 512;

    TileSceneParams() = default;
    // Throws Error (3) when the level gives no usable magnification or the
    // tile's position does not fit in 32 bits.
    TileSceneParams(std::int32_t level, std::int32_t row, std::int32_t column);

    double getMagnification(const NVIImage& image) const override;
    double getAspectRatio(const NVIImage* image) const override;
    void getScene(const NVIImage& image, NVIScene& scene) const override;

    std::int32_t getLevel() const { return level_; }
    std::int32_t getRow() const { return row_; }
    std::int32_t getColumn() const { return column_; }

private:
    std::int32_t level_ = 0;
    std::int32_t row_ = 0;
    std::int32_t column_ = 0;
};

} // namespace Norvane
