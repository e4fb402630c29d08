#pragma once
// Orthorectifies an image that carries an RPC sensor model: resamples it
// onto a north-up longitude/latitude grid in the image's own geographic
// system, through GDAL's RPC transformer at a constant height. Further
// reprojection is left to a GDAL warp filter on top of it.
#include <cstdint>

#include <gdal_alg.h>

#include "georef/NVIBaseWarpFilter.h"

namespace Norvane {

class NVIRPCWarpFilter final : public NVIBaseWarpFilter {
public:
    // A new filter holding one reference; null when out of memory.
    static NVIRPCWarpFilter* create();

    // The grid is the fewest whole pixels that cover the projected outer
    // corners of the image; its placement is the centre of its upper-left
    // pixel. The height (0: the model's HEIGHT_OFF) is the ground height of
    // every point; resolution, when given, is the (x, y) pixel size, else
    // the ground area of a source pixel split by the pixel aspect; snap
    // widens the bounds outwards to multiples of the pixel size.
    // 51111 when the corners cannot be projected or span no area,
    // 50115 for a grid beyond 2^31 - 1 pixels; the base's failures.
    NVStatus initialize(NVIImageStage* previous, double height, std::int32_t resampleMethod,
                        const double* resolution, bool snap, double pixelAspect, bool maskFlag, double levelBias);

    const GDALRPCInfoV2& getRPCInfo() const { return rpc_; }
    // GDAL's RPC transformer options ("RPC_HEIGHT" when a height applies).
    char** getTransformerOptions() const { return options_; }

    NVStatus createTransformers(double outputMagnification, WarpTransformers& transformers,
                                double& sourceMagnification) const override;
    void destroyTransformers(WarpTransformers& transformers) const override;

private:
    NVIRPCWarpFilter() = default;
    ~NVIRPCWarpFilter() override;

    GDALRPCInfoV2 rpc_ = {};
    char** options_ = nullptr;
};

// Wraps the head in an RPC warp filter when its metadata holds a complete
// RPC set and its placement is in WGS 84; otherwise changes nothing and
// returns 0. On success the head is the filter, which holds the old head.
// 8 when the filter cannot be made; initialize's failure (head unchanged).
NVStatus pushRPCWarpFilter(NVIImageStage*& head, double height, std::int32_t resampleMethod,
                           const double* resolution, bool snap, double pixelAspect, bool maskFlag, double levelBias);

} // namespace Norvane
