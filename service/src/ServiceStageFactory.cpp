#include "ServiceStageFactory.h"

#include <atomic>
#include <memory>

#include "CameraRawImageReader.h"
#include "CoordinateSystemHelpers.h"
#include "HistogramOperations.h"
#include "ImageStageRef.h"
#include "JpegImageReader.h"
#include "TIFFXImageReader.h"
#include "NVISceneBuffer.h"
#include "NVUtilException.h"
#include "NVIImageStage.h"
#include "PNGImageReader.h"
#include "RPCCoefficientRecords.h"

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

NVStatus ServiceStageFactory::pushRPCWarpFilter(ImageStageRef& head, ResampleMethod)
{
    // later: pushRPCWarpFilter. Only an image with RPC coefficients in WGS 84
    // needs the filter; every other head stays as it is.
    const bool needed =
        hasRPCCoefficients(head.stage->getMetadata()) && isWGS84(head.stage->getGeoCoord().getWKT());
    return needed ? NV_NOT_IMPLEMENTED : NV_SUCCESS;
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

SourceFormat ServiceStageFactory::getSourceFormat(const NVIImageStage& base, const NVIImageStage*)
{
    // later: the reader classes of the Pyrion and JPEG 2000 formats, and the
    // mosaic filter (the JPEG 2000 reader is the stage above the base).
    if (dynamic_cast<const PNGImageReader*>(&base)) {
        return SourceFormat::PNG;
    }
    if (dynamic_cast<const JpegImageReader*>(&base)) {
        return SourceFormat::JPEG;
    }
    if (dynamic_cast<const TIFFXImageReader*>(&base)) {
        return SourceFormat::TIFF;
    }
    if (dynamic_cast<const CameraRawImageReader*>(&base)) {
        return SourceFormat::RAW;
    }
    return SourceFormat::Unknown;
}

// Statistics.

NVStatus ServiceStageFactory::getIntensityStatistics(NVIImageStage& head, const NVFileSpec& imageFile,
                                                     IntensityStatistics& statistics)
{
    std::unique_ptr<NVISceneBuffer> thumbnail;
    std::unique_ptr<NVIPixelHistogram> histogram;
    try {
        const NVStatus status = loadOrComputeHistogram(head, thumbnail, imageFile, histogram);
        if (status != NV_SUCCESS) {
            return status;
        }
    } catch (const NVUtilException& e) {
        // The thumbnail's or the row tables' memory could not be had.
        return e.status;
    }
    const NVIHistogramStatistics whole = histogram->getHistogram(-1)->getStatistics();
    statistics.count = whole.count;
    statistics.mean = whole.mean;
    statistics.variance = whole.variance;
    statistics.stdev = whole.stdev;
    statistics.min = whole.minimum;
    statistics.max = whole.maximum;
    return NV_SUCCESS;
}

} // namespace Norvane
