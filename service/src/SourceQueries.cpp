#include "SourceQueries.h"

#include <memory>
#include <new>

#include "formats/raw/CameraRawImageReader.h"
#include "georef/CoordinateSystemHelpers.h"
#include "geometry/HistogramOperations.h"
#include "formats/jpeg/JpegImageReader.h"
#include "jpeg2000/J2KImageReader.h"
#include "formats/tiff/TIFFXImageReader.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "pipeline/NVIImageStage.h"
#include "georef/NVIReprojectionTransformer.h"
#include "geometry/NVIMosaicFilter.h"
#include "formats/png/PNGImageReader.h"
#include "pyrion/readers/QV3SingleImageReader.h"
#include "pyrion/readers/QV4SingleImageReader.h"
#include "pyrion/qv2/QV2ImageReader.h"
#include "WorkerFormatTable.h"

namespace Norvane {

namespace {

// Looked up anew for each query and returned by reference, so the table must outlive that use.
const StageReplacements& replaced()
{
    return formatTable().replaced;
}

} // namespace

// Georeferencing.

NVStatus transformToWGS84(const char* wkt, double* xs, double* ys, std::int32_t count)
{
    if (const auto standIn = replaced().transformToWGS84) {
        return standIn(wkt, xs, ys, count);
    }
    if (count < 0) {
        return NV_BAD_PARAMETER;
    }
    // Made per call: a transformer is never shared between request threads.
    NVIReprojectionTransformer transformer;
    NVStatus status = transformer.create(wkt, kBuiltinWGS84WKT);
    if (status != NV_SUCCESS) {
        return status;
    }
    // Holds one success flag per point, with at least one byte even for a count of 0. The flags
    // are dropped on return, so the caller gets only the overall status.
    std::unique_ptr<std::uint8_t[]> success(new (std::nothrow) std::uint8_t[count > 0 ? count : 1]);
    if (!success) {
        return NV_OUT_OF_MEMORY;
    }
    // Points that fail one by one keep what GDAL left in them.
    return transformer.transform(true, xs, ys, nullptr, success.get(), static_cast<std::uint32_t>(count));
}

// Readers.

SourceFormat getSourceFormat(const NVIImageStage& base, const NVIImageStage* aboveBase)
{
    if (const auto standIn = replaced().getSourceFormat) {
        return standIn(base, aboveBase);
    }
    // The first match wins, so the order is part of the result. The JPEG 2000 test looks at
    // aboveBase and runs ahead of PNG, JPEG, TIFF and RAW, so it beats a base of those types,
    // while a QV or mosaic base beats it.
    if (dynamic_cast<const QV4SingleImageReader*>(&base)) {
        return SourceFormat::QV4;
    }
    if (dynamic_cast<const QV3SingleImageReader*>(&base)) {
        return SourceFormat::QV3;
    }
    if (dynamic_cast<const QV2ImageReader*>(&base)) {
        return SourceFormat::QV2;
    }
    // Composite Pyrion files and tile-index mosaics alike.
    if (dynamic_cast<const NVIMosaicFilter*>(&base)) {
        return SourceFormat::CompositePyrion;
    }
    // The JPEG 2000 reader is a filter over its code-stream member, the base.
    if (aboveBase && dynamic_cast<const J2KImageReader*>(aboveBase)) {
        return SourceFormat::JPEG2000;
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
    return SourceFormat::Unknown;
}

// Statistics.

NVStatus getIntensityStatistics(NVIImageStage& head, const NVFileSpec& imageFile, IntensityStatistics& statistics)
{
    if (const auto standIn = replaced().getIntensityStatistics) {
        return standIn(head, imageFile, statistics);
    }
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
    // Relies on NV_SUCCESS meaning that histogram was set. Plain numbers are copied out because
    // the histogram and thumbnail are freed on return.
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
