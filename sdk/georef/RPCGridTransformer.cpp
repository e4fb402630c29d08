/*
 * Chains an affine output geotransform with GDAL's RPC transformer behind one opaque handle.
 * Creation stores the geotransform and its inverse, then makes the RPC transformer, which the
 * handle owns until the destroy function frees both. The transform function picks the order of the
 * two steps from the direction flag and overwrites the caller's coordinate arrays.
 */
#include "georef/RPCGridTransformer.h"

#include <cstring>
#include <new>

#include <gdal.h>

namespace Norvane {

namespace {

struct RPCGridTransformer {
    // GDAL recognises transformers by this header.
    GDALTransformerInfo info;
    void* rpc = nullptr;
    double geoTransform[6] = {};
    double inverse[6] = {};
};

void cleanup(void* transformer) { destroyRPCGridTransformer(transformer); }

void applyGeoTransform(const double gt[6], double& x, double& y)
{
    // Both inputs are copied first: x is a reference, and the second formula still needs its old
    // value after the first has overwritten it.
    const double px = x;
    const double py = y;
    x = gt[0] + px * gt[1] + py * gt[2];
    y = gt[3] + px * gt[4] + py * gt[5];
}

} // namespace

void* createRPCGridTransformer(const GDALRPCInfoV2& rpc, char** options, const double outputGeoTransform[6])
{
    auto* transformer = new (std::nothrow) RPCGridTransformer();
    if (!transformer)
        return nullptr;
    std::memcpy(transformer->info.abySignature, GDAL_GTI2_SIGNATURE, 4);
    transformer->info.pszClassName = "NVIRPCGridTransformer";
    transformer->info.pfnTransform = rpcGridTransform;
    transformer->info.pfnCleanup = cleanup;
    transformer->info.pfnSerialize = nullptr;
    transformer->info.pfnCreateSimilar = nullptr;
    std::memcpy(transformer->geoTransform, outputGeoTransform, sizeof transformer->geoTransform);
    // Inverting before the RPC transformer exists leaves only the struct to free when the
    // geotransform is singular.
    if (!GDALInvGeoTransform(transformer->geoTransform, transformer->inverse)) {
        delete transformer;
        return nullptr;
    }
    transformer->rpc = GDALCreateRPCTransformerV2(&rpc, FALSE, 0.0, options);
    if (!transformer->rpc) {
        delete transformer;
        return nullptr;
    }
    return transformer;
}

void destroyRPCGridTransformer(void* handle)
{
    auto* transformer = static_cast<RPCGridTransformer*>(handle);
    if (!transformer)
        return;
    if (transformer->rpc)
        GDALDestroyRPCTransformer(transformer->rpc);
    delete transformer;
}

int rpcGridTransform(void* handle, int bDstToSrc, int nPointCount, double* x, double* y, double* z, int* panSuccess)
{
    auto* transformer = static_cast<RPCGridTransformer*>(handle);
    if (!transformer || nPointCount < 0)
        return FALSE;
    if (bDstToSrc) {
        // Output pixels to geographic coordinates, then through the sensor
        // model (geographic to image is its reverse direction).
        for (int i = 0; i < nPointCount; ++i)
            applyGeoTransform(transformer->geoTransform, x[i], y[i]);
        return GDALRPCTransform(transformer->rpc, TRUE, nPointCount, x, y, z, panSuccess);
    }
    // This direction starts at the image, so x and y hold longitude and latitude after the call,
    // ready for the inverse geotransform.
    const int result = GDALRPCTransform(transformer->rpc, FALSE, nPointCount, x, y, z, panSuccess);
    if (!result)
        return FALSE;
    // Points the RPC step could not map keep their cleared flag and are not pushed through the
    // inverse.
    for (int i = 0; i < nPointCount; ++i) {
        if (panSuccess[i])
            applyGeoTransform(transformer->inverse, x[i], y[i]);
    }
    return TRUE;
}

} // namespace Norvane
