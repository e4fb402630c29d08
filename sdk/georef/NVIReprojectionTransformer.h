#pragma once
// Converts point coordinates from one coordinate system to another, both
// given as WKT. Owns one GDAL reprojection transformer; every GDAL call it
// makes (create, transform, destroy) runs under the GDAL access guard, so an
// object may be used by any thread, but not by two at once.
#include <cstdint>

#include "foundation/NVStatus.h"

namespace Norvane {

constexpr NVStatus NV_GEO_TRANSFORMER_NOT_CREATED = 51310;
constexpr NVStatus NV_GEO_REPROJECTION_ERROR = 51311;

class NVIReprojectionTransformer {
public:
    NVIReprojectionTransformer() = default;
    ~NVIReprojectionTransformer();
    NVIReprojectionTransformer(const NVIReprojectionTransformer&) = delete;
    NVIReprojectionTransformer& operator=(const NVIReprojectionTransformer&) = delete;

    // Replaces the transformer by one from sourceWkt to destinationWkt.
    // 51306 when GDAL's data directory is not usable (the old transformer
    // is kept); 51310 when GDAL makes none (the object then holds none).
    NVStatus create(const char* sourceWkt, const char* destinationWkt);

    // Transforms n points in place, source to destination when forward is
    // set, else back. z may be null. success receives one byte per point
    // (1 transformed, 0 failed) when the call as a whole succeeds. 8 when
    // out of memory; 51311 when GDAL fails the call or no transformer
    // exists; 3 for more points than GDAL takes in one call.
    NVStatus transform(bool forward, double* x, double* y, double* z, std::uint8_t* success, std::uint32_t n);

    bool hasTransformer() const { return handle_ != nullptr; }

private:
    void destroy();

    void* handle_ = nullptr;
};

} // namespace Norvane
