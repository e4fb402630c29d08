/*
 * Supplies the steps that depend on concrete reader and filter classes: warps, coordinate
 * transforms, format detection and intensity statistics. Callers obtain the factory through get(),
 * which returns the one installed by set() or else the built-in one. The current factory pointer
 * is the only state shared here, and it is atomic so that threads can read it while another
 * replaces it. Most failures are returned as NVStatus, and the warp methods work on a head
 * reference that the caller holds.
 */
#include "ServiceStageFactory.h"

#include <atomic>
#include <memory>
#include <new>

#include "formats/raw/CameraRawImageReader.h"
#include "georef/CoordinateSystemHelpers.h"
#include "geometry/HistogramOperations.h"
#include "pipeline/ImageStageRef.h"
#include "formats/jpeg/JpegImageReader.h"
#include "formats/tiff/TIFFXImageReader.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "georef/NVIGDALWarpFilter.h"
#include "pipeline/NVIImageStage.h"
#include "georef/NVIRPCWarpFilter.h"
#include "georef/NVIReprojectionTransformer.h"
#include "geometry/NVIMosaicFilter.h"
#include "formats/png/PNGImageReader.h"
#include "pyrion/readers/QV3SingleImageReader.h"
#include "pyrion/readers/QV4SingleImageReader.h"
#include "pyrion/qv2/QV2ImageReader.h"
#include "georef/RPCCoefficientRecords.h"

namespace Norvane {

namespace {

ServiceStageFactory builtInFactory;
// Starts at the built-in factory, so get() has an object to return even if set() is never called.
std::atomic<ServiceStageFactory*> currentFactory{&builtInFactory};

} // namespace

ServiceStageFactory::~ServiceStageFactory() = default;

ServiceStageFactory& ServiceStageFactory::get()
{
    // The acquire load pairs with the release store in set(): a thread that sees a new pointer
    // also sees the factory as it was built before it was installed.
    return *currentFactory.load(std::memory_order_acquire);
}

// Null brings the built-in factory back. Ownership is not taken, so an installed factory must
// outlive both its time as the current one and any use of a reference that get() gave out.
void ServiceStageFactory::set(ServiceStageFactory* factory)
{
    currentFactory.store(factory ? factory : &builtInFactory, std::memory_order_release);
}

// Georeferencing.

NVStatus ServiceStageFactory::pushRPCWarpFilter(ImageStageRef& head, ResampleMethod method)
{
    // The Norvane:: qualifier in the call below is needed, because the bare name would find this
    // member function instead of the free one.
    if (!head.stage) {
        return NV_NULL_POINTER;
    }
    // The filter takes over the head's reference to the old head.
    return Norvane::pushRPCWarpFilter(head.stage, 0.0, static_cast<std::int32_t>(method), nullptr, false, 1.0, true,
                                      kLevelSnapBias);
}

// Estimates the size from head's dimensions and coordinates without creating a filter. destination
// is passed on as a non-const reference, so callers should not assume it is unchanged afterwards.
NVStatus ServiceStageFactory::guessWarpOutputSize(const NVIImageStage& head, NVIGeoCoord& destination,
                                                  double inverseAspect, bool snapOutward, std::uint32_t& width,
                                                  std::uint32_t& height)
{
    return NVIGDALWarpFilter::guessOutputSize(head.getWidth(), head.getHeight(), head.getGeoCoord(), nullptr,
                                              destination, false, inverseAspect, snapOutward, width, height);
}

// created becomes true once the filter object exists, even if initialize() then fails, so a caller
// can tell a failed allocation from a failed setup. head changes only on success; otherwise it
// still holds the old stage.
NVStatus ServiceStageFactory::addWarpFilter(ImageStageRef& head, const NVIGeoCoord& destination, std::uint32_t width,
                                            std::uint32_t height, ResampleMethod method, bool& created)
{
    created = false;
    if (!head.stage) {
        return NV_NULL_POINTER;
    }
    NVIGDALWarpFilter* filter = NVIGDALWarpFilter::create();
    if (!filter) {
        return NV_OUT_OF_MEMORY;
    }
    created = true;
    const NVStatus status =
        filter->initialize(head.stage, head.stage->getGeoCoord(), destination, width, height,
                           static_cast<std::int32_t>(method), kWarpMaxError, nullptr, true, kLevelSnapBias);
    if (status == NV_SUCCESS) {
        head.reset(filter);
    }
    // Drops the reference from create() on success and failure alike. It has to follow
    // head.reset(), and filter must not be used after it.
    filter->release();
    return status;
}

// Converts the points in place: xs and ys go in as coordinates in the wkt system and are
// overwritten, so a caller that needs the originals must copy them first.
NVStatus ServiceStageFactory::transformToWGS84(const char* wkt, double* xs, double* ys, std::int32_t count)
{
    // Must come before the cast to unsigned below, where -1 would turn into 4294967295 points.
    if (count < 0) {
        return NV_BAD_PARAMETER;
    }
    // Made per call: a transformer is never shared between request threads.
    NVIReprojectionTransformer transformer;
    NVStatus status = transformer.create(wkt, kBuiltinWGS84WKT);
    if (status != NV_SUCCESS) {
        return status;
    }
    // A count of 0 still allocates one byte. The nothrow form makes a failed allocation a null
    // pointer, which becomes a status instead of an exception.
    std::unique_ptr<std::uint8_t[]> success(new (std::nothrow) std::uint8_t[count > 0 ? count : 1]);
    if (!success) {
        return NV_OUT_OF_MEMORY;
    }
    // Points that fail one by one keep what GDAL left in them.
    return transformer.transform(true, xs, ys, nullptr, success.get(), static_cast<std::uint32_t>(count));
}

// Readers.

SourceFormat ServiceStageFactory::getSourceFormat(const NVIImageStage& base, const NVIImageStage*)
{
    // The first matching type wins, so a class derived from another one in this chain has to be
    // tested before its parent. The second stage argument is not consulted.
    if (dynamic_cast<const QV4SingleImageReader*>(&base)) {
        return SourceFormat::QV4;
    }
    if (dynamic_cast<const QV3SingleImageReader*>(&base)) {
        return SourceFormat::QV3;
    }
    if (dynamic_cast<const QV2ImageReader*>(&base)) {
        return SourceFormat::QV2;
    }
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
    // Composite Pyrion files and tile-index mosaics alike.
    if (dynamic_cast<const NVIMosaicFilter*>(&base)) {
        return SourceFormat::CompositePyrion;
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
    // The caller's statistics are written only from here on, so every failure above leaves them
    // untouched.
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
