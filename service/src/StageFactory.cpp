/*
 * Keeps the process-wide factory that pipeline filters and image writers are requested from,
 * together with its default behaviour. get() reads an atomic pointer that set() swaps, so a
 * replacement takes effect for callers that ask afterwards. In the defaults, the add and make
 * methods return a fixed "not implemented" status and leave their arguments alone. The push
 * methods, orientation aside, compare the head stage with what is asked for and succeed when
 * nothing would have to change. Orientation is passed on to the bindings of ReaderFactory.
 */
#include "StageFactory.h"

#include <atomic>

#include "ImageStageRef.h"
#include "NVIImageStage.h"
#include "NVIImageWriter.h"
#include "NVIPixel.h"
#include "ReaderFactory.h"

namespace Norvane {

namespace {

// The status of every stage and writer whose area is not built yet.
constexpr StageStatus kUnavailable{NV_NOT_IMPLEMENTED, true};
constexpr WriterStatus kUnavailableWriter{NV_NOT_IMPLEMENTED, WriterStatus::Step::Setup};

// Defined before currentFactory, which starts out holding its address.
StageFactory builtInFactory;
// Never null: it starts at the built-in factory and set() turns a null into that one, so get() can
// dereference it unchecked.
std::atomic<StageFactory*> currentFactory{&builtInFactory};

} // namespace

// Destruction does not touch currentFactory, so an installed factory has to be taken out with
// set() before it dies.
StageFactory::~StageFactory() = default;

// The acquire load pairs with the release store in set(): a thread that sees a new factory also
// sees everything written to it before it was installed. The reference stays bound to that factory
// even if set() runs later.
StageFactory& StageFactory::get()
{
    return *currentFactory.load(std::memory_order_acquire);
}

// Only the pointer is kept: the caller still owns the factory, and the one replaced is not
// deleted. Null brings the built-in factory back.
void StageFactory::set(StageFactory* factory)
{
    currentFactory.store(factory ? factory : &builtInFactory, std::memory_order_release);
}

// Pixel value filters.

StageStatus StageFactory::addDynamicRangeFilter(ImageStageRef&, const NVIPixel&, const NVIPixel&, const NVIPixel&,
                                                const NVIPixel&)
{
    // The head reference is not changed, so after this status the caller still has the chain it
    // came with.
    return kUnavailable; // later: NVIDynamicRangeFilter
}

NVStatus StageFactory::pushAlphaMaskFilter(ImageStageRef& head, const NVIPixel& pixel, const NVIPixel*)
{
    // later: pushAlphaMaskFilter
    const bool changes = head.stage->getPixelProps().hasAlpha() && !pixel.hasAlpha();
    // Only losing alpha counts as a change. A head with alpha and a target without gives
    // NV_NOT_IMPLEMENTED; the opposite case succeeds here and is left to pushAddAlphaFilter.
    return changes ? NV_NOT_IMPLEMENTED : NV_SUCCESS;
}

NVStatus StageFactory::pushBandSelectFilter(ImageStageRef& head, const NVIPixel& pixel)
{
    // later: pushBandSelectFilter
    const NVIPixel& props = head.stage->getPixelProps();
    // Either difference is enough: 4 bands against 3 is a change, and so are 3 bands against 3 in
    // another colour space.
    const bool changes = props.getNumBands() != pixel.getNumBands() || props.getColorSpace() != pixel.getColorSpace();
    return changes ? NV_NOT_IMPLEMENTED : NV_SUCCESS;
}

NVStatus StageFactory::pushAddAlphaFilter(ImageStageRef& head, const NVIPixel& pixel, std::int32_t)
{
    // later: pushAddAlphaFilter
    const bool changes = pixel.hasAlpha() && !head.stage->getPixelProps().hasAlpha();
    // The mirror of pushAlphaMaskFilter, so for one head and target at most one of the two reports
    // a change.
    return changes ? NV_NOT_IMPLEMENTED : NV_SUCCESS;
}

StageStatus StageFactory::addColorProfileFilter(ImageStageRef&, NVIOStreamInf*, NVIOStreamInf*, bool)
{
    return kUnavailable; // later: NVIApplyColorProfileFilter::initialize
}

StageStatus StageFactory::addColorProfileFilterFromFiles(ImageStageRef&, const std::string&, const std::string&, bool)
{
    return kUnavailable; // later: NVIApplyColorProfileFilter::initializeFromFiles
}

StageStatus StageFactory::addColorProfileFilterWithTargetFile(ImageStageRef&, NVIOStreamInf*, const std::string&, bool)
{
    return kUnavailable; // later: NVIApplyColorProfileFilter::initializeWithTargetFile
}

StageStatus StageFactory::addPixelTransform(ImageStageRef&, const PixelOperation&)
{
    return kUnavailable; // later: the uniform kernels and NVIPixelTransformFilter
}

NVStatus StageFactory::pushColorTransformer(ImageStageRef& head, NVIColorSpace colorSpace)
{
    // later: pushColorTransformer
    const NVIColorSpace own = head.stage->getColorSpace();
    // What is compared with the head's space is the result of colorSpaceWithAlphaOf, not the
    // requested space itself.
    return colorSpaceWithAlphaOf(colorSpace, own) != own ? NV_NOT_IMPLEMENTED : NV_SUCCESS;
}

StageStatus StageFactory::addBandSelectFilter(ImageStageRef&, const std::vector<std::uint16_t>&, std::uint16_t,
                                              NVIColorSpace)
{
    return kUnavailable; // later: NVIBandSelectFilter
}

StageStatus StageFactory::addWatermarkFilter(ImageStageRef&, NVIImageStage&, float, std::int32_t, std::int32_t)
{
    return kUnavailable; // later: NVIWatermarkFilter
}

// Geometric filters.

NVStatus StageFactory::pushApplyOrientationFilter(ImageStageRef& head, std::int32_t orientation)
{
    // Image opening binds the same helper.
    return ReaderFactory::getBuiltInBindings().pushApplyOrientationFilter(head, orientation);
}

StageStatus StageFactory::addCropFilter(ImageStageRef&, const NVIGeomRect&)
{
    return kUnavailable; // later: NVIEmbeddedImage::initializeWithRect
}

StageStatus StageFactory::addEmbeddedImage(ImageStageRef&, std::uint32_t, std::uint32_t, double, double)
{
    return kUnavailable; // later: NVIEmbeddedImage::initialize
}

// Writers.

WriterStatus StageFactory::makeJpegWriter(NVIImageStage&, std::int32_t, std::int32_t, NVIOStreamInf&,
                                          std::unique_ptr<NVIImageWriter>&)
{
    // The writer pointer is not assigned on this path, so callers must look at the status before
    // they use it.
    return kUnavailableWriter; // later: JpegImageWriter
}

WriterStatus StageFactory::makePNGWriter(NVIImageStage&, std::int32_t, NVIOStreamInf&,
                                         std::unique_ptr<NVIImageWriter>&)
{
    return kUnavailableWriter; // later: PNGImageWriter
}

WriterStatus StageFactory::makeTIFFWriter(NVIImageStage&, std::int32_t, std::int32_t, bool, NVIOStreamInf&,
                                          std::unique_ptr<NVIImageWriter>&)
{
    return kUnavailableWriter; // later: GeoTIFFImageWriter
}

WriterStatus StageFactory::makePyrionWriter(NVIImageStage&, const NVIScene&, const char*, const char*, const char*,
                                            bool, std::int64_t, NVIOStreamInf&, std::unique_ptr<NVIImageWriter>&)
{
    return kUnavailableWriter; // later: QV4ImageWriter
}

} // namespace Norvane
