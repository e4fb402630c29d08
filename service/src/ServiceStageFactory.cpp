#include "ServiceStageFactory.h"

#include <atomic>

namespace Norvane {

namespace {

ServiceStageFactory builtInFactory;
std::atomic<ServiceStageFactory*> currentFactory{&builtInFactory};

} // namespace

ServiceStageFactory::~ServiceStageFactory() = default;

ServiceStageFactory& ServiceStageFactory::get()
{
    return *currentFactory.load(std::memory_order_acquire);
}

void ServiceStageFactory::set(ServiceStageFactory* factory)
{
    currentFactory.store(factory ? factory : &builtInFactory, std::memory_order_release);
}

// Georeferencing.

NVStatus ServiceStageFactory::pushRPCWarpFilter(ImageStageRef&, ResampleMethod)
{
    // later: pushRPCWarpFilter. No reader delivers RPC coefficients yet, so
    // the head never needs the filter.
    return NV_SUCCESS;
}

NVStatus ServiceStageFactory::guessWarpOutputSize(const NVIImageStage&, NVIGeoCoord&, double, bool, std::uint32_t&,
                                                  std::uint32_t&)
{
    return NV_NOT_IMPLEMENTED; // later: NVIGDALWarpFilter::guessOutputSize
}

NVStatus ServiceStageFactory::addWarpFilter(ImageStageRef&, const NVIGeoCoord&, std::uint32_t, std::uint32_t,
                                            ResampleMethod, bool& created)
{
    created = true;
    return NV_NOT_IMPLEMENTED; // later: NVIGDALWarpFilter::create and initialize
}

NVStatus ServiceStageFactory::transformToWGS84(const char*, double*, double*, std::int32_t)
{
    return NV_NOT_IMPLEMENTED; // later: NVIReprojectionTransformer
}

// Readers.

SourceFormat ServiceStageFactory::getSourceFormat(const NVIImageStage&, const NVIImageStage*)
{
    // later: the reader classes of the Pyrion, JPEG 2000, PNG, JPEG, TIFF and
    // camera-raw formats, and the mosaic filter.
    return SourceFormat::Unknown;
}

// Statistics.

NVStatus ServiceStageFactory::getIntensityStatistics(NVIImageStage&, const NVFileSpec&, IntensityStatistics&)
{
    return NV_NOT_IMPLEMENTED; // later: loadOrComputeHistogram and NVIHistogram::getStatistics
}

} // namespace Norvane
