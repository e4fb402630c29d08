/*
 * Turns a pair of WKT strings into a GDAL handle through which transform then converts points. A
 * null handle_ marks the object as empty, so transform fails until create has succeeded.
 */
#include "georef/NVIReprojectionTransformer.h"

#include <climits>
#include <memory>
#include <new>

#include <gdal_alg.h>

#include "georef/CoordinateSystemHelpers.h"
#include "georef/NVGDALAccessGuard.h"

namespace Norvane {

NVIReprojectionTransformer::~NVIReprojectionTransformer() { destroy(); }

void NVIReprojectionTransformer::destroy()
{
    if (!handle_)
        return;
    NVGDALAccessGuard guard;
    GDALDestroyReprojectionTransformer(handle_);
    handle_ = nullptr;
}

NVStatus NVIReprojectionTransformer::create(const char* sourceWkt, const char* destinationWkt)
{
    if (const NVStatus status = checkGDALData(); status != NV_SUCCESS)
        return status;
    NVGDALAccessGuard guard;
    // destroy takes the guard again when a handle exists, so the guard must nest on one thread.
    destroy();
    handle_ = GDALCreateReprojectionTransformer(sourceWkt, destinationWkt);
    return handle_ ? NV_SUCCESS : NV_GEO_TRANSFORMER_NOT_CREATED;
}

NVStatus NVIReprojectionTransformer::transform(bool forward, double* x, double* y, double* z, std::uint8_t* success,
                                               std::uint32_t n)
{
    if (!handle_)
        return NV_GEO_REPROJECTION_ERROR;
    if (n > static_cast<std::uint32_t>(INT_MAX))
        return NV_BAD_PARAMETER;
    NVGDALAccessGuard guard;
    // GDAL reports per point in ints while callers get bytes, hence the scratch array; n = 0 still
    // allocates one element.
    std::unique_ptr<int[]> flags(new (std::nothrow) int[n == 0 ? 1 : n]);
    if (!flags)
        return NV_OUT_OF_MEMORY;
    // GDAL's flag asks for destination to source, the inverse of forward.
    if (!GDALReprojectionTransform(handle_, forward ? FALSE : TRUE, static_cast<int>(n), x, y, z, flags.get()))
        return NV_GEO_REPROJECTION_ERROR;
    for (std::uint32_t i = 0; i < n; ++i)
        success[i] = flags[i] != 0 ? 1 : 0;
    return NV_SUCCESS;
}

} // namespace Norvane
