#pragma once
// A transformer between the pixels of an output grid and the pixels of an
// image with an RPC sensor model: output pixel and line go through the
// output geotransform to longitude and latitude, and through the RPC model
// to source pixel and line; the other direction runs the two steps
// backwards. It works as GDAL's generic image-projection transformer does
// for a georeferenced source, and is used through its function and
// destroyed with its own destroy function only.
#include <gdal_alg.h>

namespace Norvane {

// A new transformer, or null when the RPC transformer cannot be made or
// the geotransform cannot be inverted. Options are GDAL's RPC transformer
// options (copied by GDAL). Call under the GDAL access guard.
void* createRPCGridTransformer(const GDALRPCInfoV2& rpc, char** options, const double outputGeoTransform[6]);
void destroyRPCGridTransformer(void* transformer);
// A GDALTransformerFunc: bDstToSrc maps output pixels to source pixels.
int rpcGridTransform(void* transformer, int bDstToSrc, int nPointCount, double* x, double* y, double* z,
                     int* panSuccess);

} // namespace Norvane
