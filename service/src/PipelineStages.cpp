/*
 * Builds an image pipeline step by step: filters go over the current head stage, and a finished
 * image gets a writer for its output format. A function first looks for its entry in the
 * replacement table and, if one is set, hands the whole call over; otherwise it works with the
 * library classes directly. The add functions change the head only after the new filter accepted
 * its setup, so a refused setup leaves the old head in place. The push functions instead let a
 * library helper change the head. Filter results tell a stage that could not be made from one that
 * refused its setup, and writer results name the step that failed.
 */
#include "PipelineStages.h"

#include <new>

#include "pipeline/ImageStageRef.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIImageWriter.h"
#include "pipeline/NVIPixel.h"
#include "formats/tiff/GeoTIFFImageWriter.h"
#include "formats/jpeg/JpegImageWriter.h"
#include "foundation/NVFileSpec.h"
#include "filters/NVIAddAlphaFilter.h"
#include "filters/NVIAlphaMaskFilter.h"
#include "filters/NVIApplyColorProfileFilter.h"
#include "filters/NVIColorTransformer.h"
#include "filters/NVIBandSelectFilter.h"
#include "filters/NVIDynamicRangeFilter.h"
#include "pipeline/NVIEmbeddedImage.h"
#include "filters/NVIPixelTransformFilter.h"
#include "filters/NVIUniformAffineKernel.h"
#include "filters/NVIUniformBoxKernel.h"
#include "filters/NVIUniformPerBandKernel.h"
#include "geometry/NVIWatermarkFilter.h"
#include "formats/png/PNGImageWriter.h"
#include "pyrion/writer/QV4ImageWriter.h"
#include "georef/NVIGDALWarpFilter.h"
#include "georef/NVIRPCWarpFilter.h"
#include "WorkerFormatTable.h"

namespace Norvane {

namespace {

// Makes a filter, sets it up over the head and makes it the new head; the
// head keeps the only reference the request holds.
template <typename Filter, typename Setup>
StageStatus addFilter(ImageStageRef& head, Setup&& setup)
{
    // create() hands this function a counted reference of its own, so each path below the null
    // check has to end in one release().
    Filter* filter = Filter::create();
    if (!filter) {
        return StageStatus::notCreated();
    }
    // The head must still be the old stage while setup runs, because the callers' lambdas pass
    // head.stage to the filter as its source. Resetting the head first would make the filter its
    // own source.
    const NVStatus status = setup(*filter);
    if (status != NV_SUCCESS) {
        filter->release();
        return {status, true};
    }
    // reset() has to come before release(). The head takes its own reference here; releasing first
    // would drop the last one and destroy the filter.
    head.reset(filter);
    filter->release();
    return {};
}

// Profile paths come with requests. Opening a FIFO waits for a writer that
// may never come and a device may never end, so only regular files (or links
// to them) are read as profiles; what does not exist is left to the filter,
// which reports it as unreadable.
bool isReadableProfilePath(const std::string& path)
{
    // A missing path gives true and an existing directory or FIFO gives false.
    const NVFileSpec file(path.c_str(), NVFileSpec::kUTF8);
    return !file.exists() || file.isRegularFile();
}

// The table is fetched again for each call and not kept, and a null entry in it means that the
// code in this file does the work.
const StageReplacements& replaced()
{
    return formatTable().replaced;
}

} // namespace

namespace stages {

// Pixel value filters.

StageStatus addDynamicRangeFilter(ImageStageRef& head, const NVIPixel& sourceMin,
                                  const NVIPixel& sourceMax, const NVIPixel& outputMin,
                                  const NVIPixel& outputMax)
{
    if (const auto standIn = replaced().addDynamicRangeFilter) {
        return standIn(head, sourceMin, sourceMax, outputMin, outputMax);
    }
    // The lambda may capture by reference because addFilter calls it before returning and keeps no
    // copy of it. The same holds for the other lambdas given to addFilter.
    return addFilter<NVIDynamicRangeFilter>(head, [&](NVIDynamicRangeFilter& filter) {
        return filter.initialize(head.stage, &sourceMin, &sourceMax, &outputMin, &outputMax);
    });
}

NVStatus pushAlphaMaskFilter(ImageStageRef& head, const NVIPixel& pixel, const NVIPixel* background)
{
    if (const auto standIn = replaced().pushAlphaMaskFilter) {
        return standIn(head, pixel, background);
    }
    // The helper takes over a counted reference of its own; the head then
    // holds whatever it leaves as the head.
    NVIImageStage* stage = head.stage;
    // Tested before retain(), which needs a stage to count on.
    if (!stage) {
        return NV_NULL_POINTER;
    }
    stage->retain();
    const NVStatus status = Norvane::pushAlphaMaskFilter(stage, pixel, background);
    // This runs whatever the status is. The helper may have changed the local pointer, and the
    // reference behind that pointer is the one given back just below. If the helper pushed
    // nothing, the head is set to the same stage again.
    head.reset(stage);
    stage->release();
    return status;
}

NVStatus pushBandSelectFilter(ImageStageRef& head, const NVIPixel& pixel)
{
    if (const auto standIn = replaced().pushBandSelectFilter) {
        return standIn(head, pixel);
    }
    // The head's own pointer goes to the helper, without the separate counted reference that
    // pushAlphaMaskFilter makes, so a stage the helper puts there is the head at once and no
    // reset() follows.
    return Norvane::pushBandSelectFilter(head.stage, pixel);
}

NVStatus pushAddAlphaFilter(ImageStageRef& head, const NVIPixel& pixel, std::int32_t alphaMode)
{
    if (const auto standIn = replaced().pushAddAlphaFilter) {
        return standIn(head, pixel, alphaMode);
    }
    return Norvane::pushAddAlphaFilter(head.stage, pixel, alphaMode);
}

// The profile streams stay the caller's: the filter reads them and leaves
// them open.
StageStatus addColorProfileFilter(ImageStageRef& head, NVIOStreamInf* sourceProfile,
                                  NVIOStreamInf* targetProfile, bool embed)
{
    if (const auto standIn = replaced().addColorProfileFilter) {
        return standIn(head, sourceProfile, targetProfile, embed);
    }
    return addFilter<NVIApplyColorProfileFilter>(head, [&](NVIApplyColorProfileFilter& filter) {
        return filter.initializeWithStreams(head.stage, sourceProfile, targetProfile, embed);
    });
}

StageStatus addColorProfileFilterFromFiles(ImageStageRef& head, const std::string& sourceProfile,
                                           const std::string& targetProfile, bool embed)
{
    if (const auto standIn = replaced().addColorProfileFilterFromFiles) {
        return standIn(head, sourceProfile, targetProfile, embed);
    }
    return addFilter<NVIApplyColorProfileFilter>(head, [&](NVIApplyColorProfileFilter& filter) {
        // The check sits inside the setup, after the filter was made, so a refused path comes back
        // as a setup failure with its own status and not as notCreated(). It covers both paths
        // before the filter opens either.
        if (!isReadableProfilePath(sourceProfile) || !isReadableProfilePath(targetProfile)) {
            return NVIApplyColorProfileFilter::kUnreadableProfile;
        }
        // Built from the same c_str() and encoding as in isReadableProfilePath(), so the check and
        // the filter look at the same path.
        return filter.initializeFromFiles(head.stage, NVFileSpec(sourceProfile.c_str(), NVFileSpec::kUTF8),
                                          NVFileSpec(targetProfile.c_str(), NVFileSpec::kUTF8), embed);
    });
}

StageStatus addColorProfileFilterWithTargetFile(ImageStageRef& head, NVIOStreamInf* sourceProfile,
                                                const std::string& targetProfile, bool embed)
{
    if (const auto standIn = replaced().addColorProfileFilterWithTargetFile) {
        return standIn(head, sourceProfile, targetProfile, embed);
    }
    return addFilter<NVIApplyColorProfileFilter>(head, [&](NVIApplyColorProfileFilter& filter) {
        // Only the target is named by a path here. The source profile comes as a stream the caller
        // has already opened, so there is no file type to check for it.
        if (!isReadableProfilePath(targetProfile)) {
            return NVIApplyColorProfileFilter::kUnreadableProfile;
        }
        return filter.initializeWithTargetFile(head.stage, sourceProfile,
                                               NVFileSpec(targetProfile.c_str(), NVFileSpec::kUTF8), embed);
    });
}

// Makes a kernel for the head's pixel format and then a filter that runs it. It does not go
// through addFilter because the kernel exists before the filter and needs its own clean-up if the
// filter cannot be made. The head must hold a stage, since its pixel properties are read straight
// away.
StageStatus addPixelTransform(ImageStageRef& head, const PixelOperation& operation)
{
    if (const auto standIn = replaced().addPixelTransform) {
        return standIn(head, operation);
    }
    const NVIPixel& pixel = head.stage->getPixelProps();
    // Stays null when a create() call fails or the kind matches no case. Both end in the one null
    // check after the switch, which is why the cases only skip their settings when they get no
    // kernel.
    NVIPixelTransformKernel* kernel = nullptr;
    switch (operation.kind) {
    case PixelOperation::Kind::Saturate:
    case PixelOperation::Kind::HueRotate:
    case PixelOperation::Kind::Sepia: {
        NVIUniformAffineKernel* affine = NVIUniformAffineKernel::create(pixel);
        if (affine) {
            // These three kinds share one kernel class and differ only in the setter that receives
            // operation.value.
            if (operation.kind == PixelOperation::Kind::Saturate) {
                affine->setSaturate(operation.value);
            } else if (operation.kind == PixelOperation::Kind::HueRotate) {
                affine->setHueRotate(operation.value);
            } else {
                affine->setSepia(operation.value);
            }
        }
        kernel = affine;
        break;
    }
    case PixelOperation::Kind::OffsetGain: {
        NVIUniformPerBandKernel* levels = NVIUniformPerBandKernel::create(pixel);
        if (levels) {
            // The count leaves alpha out, so transparency gets no offset or gain. A pixel with
            // three colour bands and one alpha band has bands 0, 1 and 2 set here.
            for (std::uint16_t band = 0; band < pixel.getNumBandsWithoutAlpha(); ++band) {
                levels->setLinear(band, operation.offset, operation.gain, 1.0);
            }
        }
        kernel = levels;
        break;
    }
    case PixelOperation::Kind::Box: {
        NVIUniformBoxKernel* box = NVIUniformBoxKernel::create(pixel);
        if (box) {
            if (const NVStatus status = box->setSize(operation.width, operation.height, operation.value)) {
                // No filter owns the box yet, so it has to be deleted here. Any non-zero status
                // from setSize() leads into this branch.
                delete box;
                return {status, true};
            }
        }
        kernel = box;
        break;
    }
    }
    if (!kernel) {
        return StageStatus::notCreated();
    }
    NVIPixelTransformFilter* filter = NVIPixelTransformFilter::create();
    if (!filter) {
        // The kernel still belongs to this function at this point; without the delete it would
        // leak.
        delete kernel;
        return StageStatus::notCreated();
    }
    // The filter owns the kernel from here on, also when it fails.
    if (const NVStatus status = filter->initialize(head.stage, kernel)) {
        // Only the filter is released. Deleting the kernel here as well would free it twice.
        filter->release();
        return {status, true};
    }
    head.reset(filter);
    filter->release();
    return {};
}

NVStatus pushColorTransformer(ImageStageRef& head, NVIColorSpace colorSpace)
{
    if (const auto standIn = replaced().pushColorTransformer) {
        return standIn(head, colorSpace);
    }
    return Norvane::pushColorTransformer(head.stage, colorSpace);
}

StageStatus addBandSelectFilter(ImageStageRef& head, const std::vector<std::uint16_t>& bandMap,
                                std::uint16_t numBands, NVIColorSpace colorSpace)
{
    if (const auto standIn = replaced().addBandSelectFilter) {
        return standIn(head, bandMap, numBands, colorSpace);
    }
    // The map must name every output band.
    if (bandMap.size() < numBands) {
        // data() carries no length, so the filter would read numBands entries whatever the map
        // holds. A map of three entries passes for numBands 3 and is refused for 4; entries beyond
        // numBands are allowed and not announced to the filter. No filter exists yet, but the
        // result has the form of a refused setup so that callers see this status.
        return {NVI_NUM_BANDS_IMPEDANCE, true};
    }
    return addFilter<NVIBandSelectFilter>(head, [&](NVIBandSelectFilter& filter) {
        return filter.initialize(head.stage, bandMap.data(), numBands, colorSpace);
    });
}

StageStatus addWatermarkFilter(ImageStageRef& head, NVIImageStage& watermark, float opacity,
                               std::int32_t position, std::int32_t margin)
{
    if (const auto standIn = replaced().addWatermarkFilter) {
        return standIn(head, watermark, opacity, position, margin);
    }
    return addFilter<NVIWatermarkFilter>(head, [&](NVIWatermarkFilter& filter) {
        // The watermark is passed by address and its reference count is not touched here, so the
        // caller's own reference remains the caller's to release.
        return filter.initialize(head.stage, &watermark, opacity, position, margin);
    });
}

// Geometric filters.

StageStatus addCropFilter(ImageStageRef& head, const NVIGeomRect& rect)
{
    if (const auto standIn = replaced().addCropFilter) {
        return standIn(head, rect);
    }
    // Cropping and embedding use the same filter class: a crop describes its output by a
    // rectangle, while addEmbeddedImage gives a size and offsets.
    return addFilter<NVIEmbeddedImage>(head, [&](NVIEmbeddedImage& filter) {
        return filter.initializeWithRect(head.stage, rect, nullptr, nullptr, 0);
    });
}

StageStatus addEmbeddedImage(ImageStageRef& head, std::uint32_t width, std::uint32_t height,
                             double xOffset, double yOffset)
{
    if (const auto standIn = replaced().addEmbeddedImage) {
        return standIn(head, width, height, xOffset, yOffset);
    }
    return addFilter<NVIEmbeddedImage>(head, [&](NVIEmbeddedImage& filter) {
        return filter.initialize(head.stage, width, height, xOffset, yOffset, nullptr, nullptr, 0);
    });
}

// Reprojection.

NVStatus pushRPCWarpFilter(ImageStageRef& head, ResampleMethod method)
{
    if (const auto standIn = replaced().pushRPCWarpFilter) {
        return standIn(head, method);
    }
    if (!head.stage) {
        return NV_NULL_POINTER;
    }
    // The filter takes over the head's reference to the old head.
    return Norvane::pushRPCWarpFilter(head.stage, 0.0, static_cast<std::int32_t>(method), nullptr, false, 1.0, true,
                                      kLevelSnapBias);
}

// Adds no stage. It works out the width and height that addWarpFilter needs, from the head's size
// and geographic placement. The destination is a non-const reference that the library call may
// adjust, so pass it on as it stands after this call and not from an earlier copy.
NVStatus guessWarpOutputSize(const NVIImageStage& head, NVIGeoCoord& destination, double inverseAspect,
                             bool snapOutward, std::uint32_t& width, std::uint32_t& height)
{
    if (const auto standIn = replaced().guessWarpOutputSize) {
        return standIn(head, destination, inverseAspect, snapOutward, width, height);
    }
    return NVIGDALWarpFilter::guessOutputSize(head.getWidth(), head.getHeight(), head.getGeoCoord(), nullptr,
                                              destination, false, inverseAspect, snapOutward, width, height);
}

NVStatus addWarpFilter(ImageStageRef& head, const NVIGeoCoord& destination, std::uint32_t width,
                       std::uint32_t height, ResampleMethod method, bool& created)
{
    if (const auto standIn = replaced().addWarpFilter) {
        return standIn(head, destination, width, height, method, created);
    }
    // Cleared before the first early return, so created is false for a missing head or a failed
    // create() and true when the status comes from initialize(). The status alone could not tell
    // these cases apart.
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
    // Needed on both paths. After success the head holds its own reference; after a failure this
    // gives up the only one this function had, and the head still points at the old stage.
    filter->release();
    return status;
}

// Writers.

WriterStatus makeJpegWriter(NVIImageStage& image, std::int32_t quality, std::int32_t smoothing,
                            NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer)
{
    if (const auto standIn = replaced().makeJpegWriter) {
        return standIn(image, quality, smoothing, stream, writer);
    }
    // The nothrow form turns a memory shortage into a null pointer and so into the Create step
    // instead of an exception. The unique_ptr destroys the half-built writer on the early returns
    // below.
    auto jpeg = std::unique_ptr<JpegImageWriter>(new (std::nothrow) JpegImageWriter);
    if (!jpeg) {
        return {NV_OUT_OF_MEMORY, WriterStatus::Step::Create};
    }
    NVStatus status = jpeg->initialize(&image, quality, smoothing);
    if (status == NV_SUCCESS) {
        // Reached only once the writer has accepted the image, so status always holds the first
        // failure. Both calls report as Setup.
        status = jpeg->setOutputStream(&stream);
    }
    if (status != NV_SUCCESS) {
        return {status, WriterStatus::Step::Setup};
    }
    // The caller's pointer is assigned last, so after a failure it still holds what it held before
    // the call. The other writer functions keep the same rule.
    writer = std::move(jpeg);
    return {};
}

WriterStatus makePNGWriter(NVIImageStage& image, std::int32_t paletteSize, NVIOStreamInf& stream,
                           std::unique_ptr<NVIImageWriter>& writer)
{
    if (const auto standIn = replaced().makePNGWriter) {
        return standIn(image, paletteSize, stream, writer);
    }
    auto png = std::unique_ptr<PNGImageWriter>(new (std::nothrow) PNGImageWriter);
    if (!png) {
        return {NV_OUT_OF_MEMORY, WriterStatus::Step::Create};
    }
    NVStatus status = png->initialize(&image);
    if (status != NV_SUCCESS) {
        return {status, WriterStatus::Step::Setup};
    }
    // Values below 2 mean that no palette is asked for, so -1, 0 and 1 all skip the call. The test
    // also keeps negative numbers away from the unsigned cast. There is no upper limit here: a
    // size the writer refuses is reported under the PaletteSize step.
    if (paletteSize >= 2) {
        status = png->setPaletteSize(static_cast<std::uint32_t>(paletteSize));
        if (status != NV_SUCCESS) {
            return {status, WriterStatus::Step::PaletteSize};
        }
    }
    status = png->setOutputStream(&stream);
    if (status != NV_SUCCESS) {
        return {status, WriterStatus::Step::Setup};
    }
    writer = std::move(png);
    return {};
}

WriterStatus makeTIFFWriter(NVIImageStage& image, std::int32_t compression, std::int32_t quality,
                            bool bigTIFF, NVIOStreamInf& stream,
                            std::unique_ptr<NVIImageWriter>& writer)
{
    if (const auto standIn = replaced().makeTIFFWriter) {
        return standIn(image, compression, quality, bigTIFF, stream, writer);
    }
    auto tiff = std::unique_ptr<GeoTIFFImageWriter>(new (std::nothrow) GeoTIFFImageWriter);
    if (!tiff) {
        return {NV_OUT_OF_MEMORY, WriterStatus::Step::Create};
    }
    NVStatus status = tiff->initialize(&image);
    if (status == NV_SUCCESS) {
        status = tiff->setOutputStream(&stream);
    }
    if (status != NV_SUCCESS) {
        return {status, WriterStatus::Step::Setup};
    }
    // These settings follow the stream, unlike the palette size in makePNGWriter, and add no
    // failure step of their own.
    tiff->setCompression(static_cast<std::uint32_t>(compression));
    tiff->setJPEGQuality(quality);
    tiff->setBigTIFF(bigTIFF);
    writer = std::move(tiff);
    return {};
}

WriterStatus makePyrionWriter(NVIImageStage& image, const NVIScene& scene, const char* applicationName,
                              const char* applicationVersion, const char* applicationComment,
                              bool useDynamicRange, std::int64_t targetSize, NVIOStreamInf& stream,
                              std::unique_ptr<NVIImageWriter>& writer)
{
    if (const auto standIn = replaced().makePyrionWriter) {
        return standIn(image, scene, applicationName, applicationVersion, applicationComment, useDynamicRange,
                     targetSize, stream, writer);
    }
    auto qv4 = std::unique_ptr<QV4ImageWriter>(new (std::nothrow) QV4ImageWriter);
    if (!qv4) {
        return {NV_OUT_OF_MEMORY, WriterStatus::Step::Create};
    }
    NVStatus status = qv4->initialize(&image, scene, nullptr);
    if (status != NV_SUCCESS) {
        return {status, WriterStatus::Step::Setup};
    }
    // PyrionOutputParams passes null for all three texts when no encoding application is set, so
    // null has to go through to the writer unchanged. This call and those after it have separate
    // steps, which lets the caller say which setting was refused.
    if ((status = qv4->setEncodingApplication(applicationName, applicationVersion, applicationComment)) !=
        NV_SUCCESS) {
        return {status, WriterStatus::Step::EncodingApplication};
    }
    // When this is false neither setter is called and the writer parameters keep their own
    // defaults.
    if (useDynamicRange) {
        if ((status = qv4->getWriterParams().setGenerateStatistics(true)) != NV_SUCCESS) {
            return {status, WriterStatus::Step::Statistics};
        }
        if ((status = qv4->getWriterParams().setDynamicRangeEnabled(1)) != NV_SUCCESS) {
            return {status, WriterStatus::Step::DynamicRange};
        }
    }
    // A targetSize of 0 is a real request, not a missing value:
    // PyrionOutputParams::getTargetSize() returns it for lossless. The failure step speaks of the
    // ratio because that is what requests usually give, though the value passed is a size in
    // bytes.
    if ((status = qv4->getWriterParams().setTargetSize(targetSize, true)) != NV_SUCCESS) {
        return {status, WriterStatus::Step::CompressionRatio};
    }
    // The stream is attached last, when all the parameters have been accepted.
    if ((status = qv4->setOutputStream(&stream)) != NV_SUCCESS) {
        return {status, WriterStatus::Step::OutputStream};
    }
    writer = std::move(qv4);
    return {};
}

} // namespace stages

} // namespace Norvane
