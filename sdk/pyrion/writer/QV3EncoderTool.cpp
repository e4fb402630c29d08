/*
 * Collects the options for coding one image and then drives the whole encode. setup() reads the
 * source, fills the image record and creates the settings, so it has to succeed before options are
 * set. The setters then edit the whole-image settings and, once an area of interest exists, a
 * second record for the area. encode() turns these into a lock, a plane writer and a rate control
 * and writes the packets; the plane-set packet calls back into writePlaneData(), which runs the
 * coding passes. m_info and the image record inside the settings have to agree on the band layout.
 */
#include "pyrion/writer/QV3EncoderTool.h"

#include <algorithm>
#include <cmath>
#include <new>

#include <tbb/task_arena.h>

#include "pipeline/ImageStageRef.h"
#include "pyrion/lock/KeyProvider.h"
#include "pipeline/NVIImageStage.h"
#include "foundation/NVIODynamicMemStream.h"
#include "pipeline/NVIMaskSource.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/lock/NVLock.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/coding/QV3ColorTransformSupport.h"
#include "pyrion/writer/QV3EncoderSupport.h"
#include "pyrion/coding/QV3FilePlaneWriter.h"
#include "pyrion/wavelet/QV3ForwardWavelet.h"
#include "pyrion/container/QV3GeoInfo.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3MetadataSupport.h"
#include "pyrion/writer/QV3OptAlg.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PacketWriter.h"
#include "pyrion/writer/QV3PlanesetEncoder.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/container/QV3SecurityPacket.h"
#include "pyrion/lock/SecurityException.h"

namespace Norvane {

// ---- compression options

NVStatus QV3CompressionOptions::createSettings(const QV3ImageInfo& description)
{
    try {
        m_settings = std::make_unique<QV3EncoderSettings>(description);
    } catch (...) {
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

bool QV3CompressionOptions::distortionsMeasured() const
{
    // The downcast holds only while this object is the base part of a QV3EncoderTool, so the
    // options class cannot answer this on its own.
    return static_cast<const QV3EncoderTool*>(this)->getImageInfo().distortionStored;
}

bool QV3CompressionOptions::setMSE(bool on)
{
    // Distortions can be stored only when the encoder measures them.
    if (on && !distortionsMeasured()) {
        return false;
    }
    // The area record is null until an area is set, hence the test in the loop. An area created
    // later copies the whole-image record and so inherits the choice.
    for (QV3EncoderSettings* settings : {m_settings.get(), m_aoiSettings.get()}) {
        if (settings != nullptr) {
            settings->info.distortionStored = on;
        }
    }
    return true;
}

bool QV3CompressionOptions::setOptimizerType(std::uint32_t type)
{
    // Type 2 means two passes, type 1 one pass. The choice counts only with a positive target size
    // and no band groups, because chooseAlgorithm() tests those first; with an area present, one
    // pass is raised to two.
    if (type != 1 && type != 2) {
        return false;
    }
    m_optimizerType = type;
    for (QV3EncoderSettings* settings : {m_settings.get(), m_aoiSettings.get()}) {
        if (settings != nullptr) {
            settings->twoPass = type == 2;
        }
    }
    return true;
}

bool QV3CompressionOptions::setBandWeights(const float* weights, std::uint32_t count)
{
    std::vector<float> copy;
    if (weights != nullptr) {
        const QV3ImageInfo& info = m_settings->info;
        // One weight is needed per band and plane: 10 bands and 3 planes take exactly 30 values. A
        // null pointer skips this block and leaves the copy empty, which createOptAlg() passes to
        // the rate model as null.
        if (count != std::uint32_t{info.bandCount} * info.planeCount) {
            return false;
        }
        try {
            copy.assign(weights, weights + count);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // The area gets its copy first because that step can run out of memory. The move into the
    // whole-image settings cannot, so a failure here leaves the whole-image weights as they were.
    if (m_aoiSettings) {
        try {
            m_aoiSettings->bandWeights = copy;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    m_settings->bandWeights = std::move(copy);
    return true;
}

bool QV3CompressionOptions::setSubblockOrder(std::uint32_t order)
{
    // With m_encoder set, order 1 alone is accepted, which matches the order that
    // QV3EncoderPlanesetPacket sets unconditionally.
    if (m_encoder && order != 1) {
        return false;
    }
    for (QV3EncoderSettings* settings : {m_settings.get(), m_aoiSettings.get()}) {
        if (settings != nullptr) {
            settings->info.subblockOrder = order;
        }
    }
    return true;
}

bool QV3CompressionOptions::setPlaneLayout(std::uint32_t layout)
{
    if (layout != 0 && layout != 2) {
        return false;
    }
    for (QV3EncoderSettings* settings : {m_settings.get(), m_aoiSettings.get()}) {
        if (settings != nullptr) {
            settings->info.planeLayout = layout;
        }
    }
    return true;
}

bool QV3CompressionOptions::setTargetSize(std::int64_t size, bool flag)
{
    if (!distortionsMeasured()) {
        return false;
    }
    // A size of zero or less turns size control off, and chooseAlgorithm() then decides by
    // quality. setBandGroups() overwrites this value with the sum of its own sizes.
    m_settings->targetSize = size;
    m_settings->targetSizeFlag = flag;
    return true;
}

namespace {

NVStatus storeBandGroups(QV3EncoderSettings& settings, std::uint16_t count, const std::uint16_t* map,
                         const std::int64_t* sizes)
{
    // The count here is of planes: the map holds one group index for each plane, not for each
    // wavelet band.
    const std::uint16_t bands = settings.info.planeCount;
    if (map == nullptr || (count > 0 && sizes == nullptr)) {
        return PYRION_BAD_ARGUMENT;
    }
    for (std::uint16_t b = 0; b < bands; ++b) {
        // The indices are checked before anything is stored, so a bad map leaves the settings
        // unchanged. With a count of 0 no index can pass.
        if (map[b] >= count) {
            return PYRION_BAD_ARGUMENT;
        }
    }
    try {
        settings.groupMap.assign(map, map + bands);
        settings.groupSizes.assign(sizes, sizes + count);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    settings.groupCount = count;
    std::int64_t total = 0;
    // Negative sizes add nothing to the total but are stored as given: 500, -1 and 300 make a
    // target size of 800.
    for (std::uint16_t g = 0; g < count; ++g) {
        total += std::max<std::int64_t>(sizes[g], 0);
    }
    settings.targetSize = total;
    return NV_SUCCESS;
}

} // namespace

NVStatus QV3CompressionOptions::setBandGroups(std::uint16_t count, const std::uint16_t* map, const std::int64_t* sizes)
{
    return storeBandGroups(*m_settings, count, map, sizes);
}

NVStatus QV3CompressionOptions::createAOISettings()
{
    if (m_aoiSettings) {
        return NV_SUCCESS;
    }
    if (!m_settings) {
        return PYRION_BAD_CONTEXT;
    }
    // A copy of the whole-image record, so that the options set so far
    // (block size, levels, colour codes, range) hold for the area too.
    try {
        m_aoiSettings = std::make_unique<QV3EncoderSettings>(m_settings->info);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    QV3EncoderSettings& a = *m_aoiSettings;
    const QV3EncoderSettings& w = *m_settings;
    // Target size, quality and band groups are not copied. The area keeps the initial values of
    // its new record until the area's own setters change them.
    a.weight = w.weight;
    a.kWeight = w.kWeight;
    a.frequencyBalance = w.frequencyBalance;
    a.sharpness = w.sharpness;
    a.twoPass = w.twoPass;
    a.maskMode = w.maskMode;
    a.sceneMask = w.sceneMask;
    a.bandMasks = w.bandMasks;
    try {
        a.bandWeights = w.bandWeights;
    } catch (const std::bad_alloc&) {
        // The half-filled record has to go, because a later call returns success at once when
        // m_aoiSettings exists and would never copy the weights.
        m_aoiSettings.reset();
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus QV3CompressionOptions::adoptAOILocator(std::unique_ptr<QV3SubblockLocator> locator, float weight,
                                                bool keepWhenWhole)
{
    QV3EncoderSettings& a = *m_aoiSettings;
    const QV3ImageInfo& info = a.info;
    const QV3Rect& r = locator->getBounds();
    a.areaWeight = weight;
    a.areaRect = r;
    a.areaLevel = locator->getStartLevel();
    // One differing edge is enough. createOptAlg() reads this flag and the level flag to decide
    // whether to narrow the region that the area's algorithm codes.
    a.areaDiffers = r.x0 != info.region.x0 || r.y0 != info.region.y0 || r.x1 != info.region.x1 ||
                    r.y1 != info.region.y1;
    a.levelDiffers = a.areaLevel != info.regionLevel;
    a.areaFlag = true;
    // A rectangle that matches the whole region at the same level needs no locator, so it is
    // dropped. A mask sets keepWhenWhole, since its bounds can fill the image while its shape does
    // not.
    if (keepWhenWhole || a.areaDiffers || a.levelDiffers) {
        a.areaLocator = std::move(locator);
    } else {
        a.areaLocator.reset();
    }
    return NV_SUCCESS;
}

template <class Locator, class Area>
NVStatus QV3CompressionOptions::locateAOI(Area& area, std::uint8_t first, std::uint8_t last, float weight,
                                          bool keepWhenWhole)
{
    // The negated form also refuses NaN, which a plain test for weight < 0 would let through. A
    // weight of 0 is allowed.
    if (!(weight >= 0.0f)) {
        return PYRION_BAD_ARGUMENT;
    }
    // Remembers whether this call made the area record. If locating fails, a new record is removed
    // again, as encode() would otherwise treat it as a real area; a record from an earlier call
    // stays with the area it had.
    const bool created = !m_aoiSettings;
    NVStatus status = createAOISettings();
    if (status != NV_SUCCESS) {
        return status;
    }
    std::unique_ptr<Locator> locator;
    try {
        locator = std::make_unique<Locator>(m_aoiSettings->info);
    } catch (const std::bad_alloc&) {
        if (created) {
            m_aoiSettings.reset();
        }
        return PYRION_OUT_OF_MEMORY;
    }
    if ((status = locator->locate(area, first, last)) != NV_SUCCESS) {
        if (created) {
            m_aoiSettings.reset();
        }
        return status;
    }
    return adoptAOILocator(std::move(locator), weight, keepWhenWhole);
}

NVStatus QV3CompressionOptions::setAOIRect(const QV3Rect& rect, std::uint8_t first, std::uint8_t last, float weight)
{
    return locateAOI<QV3SubblockRectLocator>(rect, first, last, weight, false);
}

NVStatus QV3CompressionOptions::setAOIMask(NVIMaskSource& mask, std::uint8_t first, std::uint8_t last, float weight)
{
    return locateAOI<QV3SubblockMaskLocator>(mask, first, last, weight, true);
}

NVStatus QV3CompressionOptions::setMask(std::uint32_t mode, NVIMaskSource* source)
{
    std::shared_ptr<NVIRunMask> scene;
    std::shared_ptr<std::vector<NVIRunMask>> bands;
    // A null source skips this block and leaves both pointers empty, so earlier masks are dropped
    // from the settings while the new mode is still stored.
    if (source != nullptr) {
        const QV3ImageInfo& info = m_settings->info;
        try {
            scene = std::make_shared<NVIRunMask>();
            bands = std::make_shared<std::vector<NVIRunMask>>();
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
        NVStatus status = source->getSceneMask(NVIScene(0.0, 0.0, info.width, info.height, 1.0), *scene);
        // The full-size mask is also reduced to the band masks. Both are finished before the
        // settings are touched, so an error keeps the previous masks and mode.
        if (status != NV_SUCCESS || (status = qv3HalveMaskToBands(*scene, info, *bands)) != NV_SUCCESS) {
            return status;
        }
    }
    // The two settings records share the same mask objects, so a mask has to be replaced through
    // its pointer and not edited in place.
    forBoth([&](QV3EncoderSettings& s) {
        s.maskMode = mode;
        s.sceneMask = scene;
        s.bandMasks = bands;
    });
    return NV_SUCCESS;
}

bool QV3CompressionOptions::setAOITargetSize(std::int64_t size, bool flag)
{
    // An area has to be set first with setAOIRect() or setAOIMask(); before that there is no
    // record to hold the size.
    if (!m_aoiSettings || !distortionsMeasured()) {
        return false;
    }
    m_aoiSettings->targetSize = size;
    m_aoiSettings->targetSizeFlag = flag;
    return true;
}

bool QV3CompressionOptions::setAOIQuality(double quality)
{
    if (!m_aoiSettings || !distortionsMeasured()) {
        return false;
    }
    m_aoiSettings->quality = quality;
    return true;
}

NVStatus QV3CompressionOptions::setAOIBandGroups(std::uint16_t count, const std::uint16_t* map,
                                                 const std::int64_t* sizes)
{
    // As for the other area options, the area has to exist already. The area's sizes are kept
    // apart from the whole image's groups.
    if (!m_aoiSettings) {
        return PYRION_BAD_CONTEXT;
    }
    return storeBandGroups(*m_aoiSettings, count, map, sizes);
}

bool QV3CompressionOptions::setQuality(double quality)
{
    if (!distortionsMeasured()) {
        return false;
    }
    // The value is stored without a range check. It leads to the quality algorithm only when it
    // lies strictly between 0 and 1 and neither groups nor a positive target size are set; without
    // those, other values select the lossless algorithm.
    m_settings->quality = quality;
    return true;
}

bool QV3CompressionOptions::setBlockSize(std::uint32_t size)
{
    // The area was located on the band layout as it was; a new layout would
    // leave its subblock tables behind.
    if (m_aoiSettings || size < 5 || size > getMaxBlockSize()) {
        return false;
    }
    QV3ImageInfo& info = m_settings->info;
    const std::uint16_t old = info.subblockSizeS;
    info.subblockSizeS = static_cast<std::uint16_t>(size);
    // The band layout follows from the block size and is recomputed at once. On failure the old
    // size is put back and the layout is built from it again, so that the two stay in step.
    if (info.computeBandLayout() != NV_SUCCESS) {
        info.subblockSizeS = old;
        info.computeBandLayout();
        return false;
    }
    return true;
}

// ---- encoder tool

std::uint8_t qv3EncoderLevelCount(std::int32_t width, std::int32_t height)
{
    // The shorter side is halved, rounding down, until it is 31 or less. For 1000 by 600 it runs
    // 600, 300, 150, 75, 37, 18, which gives 5 levels unless kMaxLevels stops it sooner; a side of
    // 31 or less gives none.
    std::int32_t m = std::min(width, height);
    std::uint8_t levels = 0;
    while (m > 31 && levels < QV3ImageInfo::kMaxLevels) {
        m /= 2;
        ++levels;
    }
    return levels;
}

std::uint8_t computeRangeHeadroom(std::int32_t a, std::int32_t b, std::int32_t low, std::int32_t high)
{
    return qv3RangeHeadroom(a, b, low, high);
}

QV3EncoderTool::QV3EncoderTool() : QV3CompressionOptions(true) {}

QV3EncoderTool::~QV3EncoderTool()
{
    if (m_source != nullptr) {
        m_source->release();
    }
}

NVStatus QV3EncoderTool::setup(NVIImageStage& source, const QV3FloatRange* ranges, NVIProgressDelegate* progress,
                               NVIInterruptDelegate* interrupt, std::int32_t threadCount)
{
    // The new source is retained before the old one is released, so a repeated setup with the same
    // object cannot drop its last reference in between.
    source.retain();
    if (m_source != nullptr) {
        m_source->release();
    }
    m_source = &source;
    m_progress = progress;
    m_interrupt = interrupt;
    m_threadCount = threadCount >= 1 ? threadCount : defaultEncoderThreadCount();

    const NVIPixel& pixel = source.getPixelProps();
    // The source reports unsigned dimensions and the image record holds signed ones, so larger
    // values are capped at INT32_MAX instead of turning negative.
    const std::int32_t width = static_cast<std::int32_t>(std::min<std::uint32_t>(source.getWidth(), INT32_MAX));
    const std::int32_t height = static_cast<std::int32_t>(std::min<std::uint32_t>(source.getHeight(), INT32_MAX));
    m_info.imageNumber = m_imageNumber;
    m_info.width = width;
    m_info.height = height;
    m_info.levels = qv3EncoderLevelCount(width, height);
    m_info.planeCount = pixel.getNumBands();
    m_info.bitPlanes = 32;
    // The starting block size is 64, or the longer side of a smaller image: 40 by 30 starts at 40.
    m_info.subblockSizeS = static_cast<std::uint16_t>(std::min<std::uint32_t>(getMaxBlockSize(), 64));
    m_info.sampleType = qv3SampleTypeFromDataType(pixel.getDataType());
    std::uint32_t sourceCode = 0;
    std::uint32_t storedCode = 0;
    std::uint32_t transform = 0;
    getDefaultColorCodes(sourceCode, storedCode, transform);
    // A colour space without a code would make a file no reader can open.
    if (sourceCode == 0 || storedCode == 0) {
        return PYRION_BAD_ARGUMENT;
    }
    m_info.sourceColorCode = sourceCode;
    m_info.storedColorCode = storedCode;
    m_info.colorTransform = transform;

    NVStatus status = NV_SUCCESS;
    m_ranges.clear();
    if (pixel.getDataType() == NVI_FLOAT32) {
        // Float samples are coded as quantised integers, so the caller has to supply a range for
        // each plane. The ranges are copied because writePlaneData() needs them long after this
        // call.
        if (ranges == nullptr) {
            return PYRION_FLOAT_NEEDS_QUANTIZATION;
        }
        try {
            m_ranges.assign(ranges, ranges + m_info.planeCount);
        } catch (const std::bad_alloc&) {
            return PYRION_OUT_OF_MEMORY;
        }
        std::vector<QV3PlaneRange> planeRanges(m_info.planeCount);
        for (std::uint16_t b = 0; b < m_info.planeCount; ++b) {
            planeRanges[b].offset = ranges[b].minimum;
            planeRanges[b].maximum = ranges[b].maximum;
            planeRanges[b].third = ranges[b].noData;
            planeRanges[b].scale = ranges[b].step;
        }
        if ((status = m_info.setPlaneRanges(planeRanges.data(), true)) != NV_SUCCESS) {
            return status;
        }
    }
    // The value range: quantised float ranges, or the source's dynamic range.
    double minimum = 0.0;
    double maximum = 0.0;
    for (std::uint16_t b = 0; b < m_info.planeCount; ++b) {
        double lo = 0.0;
        double hi = 0.0;
        if (!m_ranges.empty()) {
            const QV3FloatRange& r = m_ranges[b];
            // The top of the range is the number of quantisation steps, rounded to the nearest: a
            // minimum of 0, a maximum of 100 and a step of 0.5 give floor(200 + 0.5) = 200. A
            // plane with a noData value extends the bottom to -42.
            hi = std::floor((static_cast<double>(r.maximum) - r.minimum) / r.step + 0.5);
            lo = std::isnan(r.noData) ? 0.0 : -42.0;
        } else {
            lo = source.getMinDynamicRange().getSample(b).getValueAsDouble();
            hi = source.getMaxDynamicRange().getSample(b).getValueAsDouble();
        }
        // One range has to cover all planes, so the first plane seeds it and the others widen it:
        // 0 to 255 and -10 to 100 give -10 to 255.
        minimum = b == 0 ? lo : std::min(minimum, lo);
        maximum = b == 0 ? hi : std::max(maximum, hi);
    }
    // The clamp comes before the cast because converting a double outside the target's range to an
    // integer is undefined in C++.
    m_info.valueMinimum = static_cast<std::int32_t>(std::clamp(minimum, -2147483648.0, 2147483647.0));
    m_info.valueMaximum = static_cast<std::int32_t>(std::clamp(maximum, -2147483648.0, 2147483647.0));
    m_info.reservedByte = 0;
    m_info.filterByte = 4;
    m_info.reservedWord = 0;
    m_info.spare1 = 0;
    m_info.spare2 = 0;
    m_info.keyNumbersStored = m_keyType != 5;
    // The width follows the flag above it: key type 5 stores no key numbers, and encode() then
    // passes a width of 0 to the plane writer.
    m_info.keyNumberWidth = m_keyType != 5 ? 4 : 0;
    m_info.distortionStored = true;
    m_info.subblockOrder = 1;
    m_info.planeLayout = 2;
    // The layout comes after the dimensions, levels and block size are in place, and before
    // createSettings(), whose record starts from this one.
    if ((status = m_info.computeBandLayout()) != NV_SUCCESS) {
        return status;
    }
    try {
        m_metadata = std::make_unique<QV3MetadataSupport>();
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    if ((status = m_metadata->loadKeys()) != NV_SUCCESS) {
        return status;
    }
    return createSettings(m_info);
}

void QV3EncoderTool::getDefaultColorCodes(std::uint32_t& source, std::uint32_t& stored, std::uint32_t& transform) const
{
    source = 0;
    stored = 0;
    transform = 0;
    if (m_source == nullptr) {
        return;
    }
    NVIColorSpace space = m_source->getColorSpace();
    // A grey, RGB or CMYK code names its band count, so bands beyond those
    // (a grey image with extra samples) would be stored under a code that
    // does not describe them. Such an image is coded as multispectral, which
    // holds any number of planes.
    if (getColorSpaceWithoutAlpha(space) != NVI_CS_MULTISPECTRAL &&
        m_source->getNumBands() != getNumBandsOfColorSpace(space)) {
        // Just the low 16 bits are replaced, so whatever the colour space carries above them is
        // kept for the code lookup below.
        space = NVI_CS_MULTISPECTRAL | (space & ~static_cast<NVIColorSpace>(0xFFFF));
    }
    source = qv3ColorCodeFromColorSpace(space);
    // A colour space outside these four keeps the stored code and the transform at 0, and setup()
    // refuses a stored code of 0.
    switch (getColorSpaceWithoutAlpha(space)) {
    case NVI_CS_GRAYSCALE: stored = 1; transform = 1; break;
    case NVI_CS_RGB: stored = 8; transform = 10; break;
    case NVI_CS_CMYK: stored = 9; transform = 13; break;
    case NVI_CS_MULTISPECTRAL: stored = 5; transform = 1; break;
    default: break;
    }
}

NVStatus QV3EncoderTool::addMetadata(const QV3MetadataKey& key, QV3MetadataAdderDelegate* adder)
{
    if (!m_metadata) {
        // Ownership of the adder passes to this method with the call, whether or not it succeeds.
        // Here it is deleted by hand; on the later paths the unique pointer does it.
        delete adder;
        return PYRION_BAD_CONTEXT;
    }
    std::unique_ptr<QV3MetadataAdderDelegate> owned(adder);
    try {
        // Room is made before the raw pointer goes to m_metadata. The push_back below then cannot
        // throw, which would destroy an adder that is already registered.
        m_delegates.reserve(m_delegates.size() + 1);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    const NVStatus status = m_metadata->addMetadata(key, adder);
    if (status == NV_SUCCESS) {
        m_delegates.push_back(std::move(owned));
    }
    return status;
}

std::uint32_t QV3EncoderTool::getMaxBlockSize() const
{
    if (m_source == nullptr) {
        return 0;
    }
    // The limit is the longer side of the image, capped at 65535 because the image record keeps
    // the block size in 16 bits.
    return std::min<std::uint32_t>(std::max(m_source->getWidth(), m_source->getHeight()), 65535);
}

bool QV3EncoderTool::setBlockSize(std::uint32_t size)
{
    if (!QV3CompressionOptions::setBlockSize(size)) {
        return false;
    }
    // The base class has changed the record inside the settings. The tool's own record has to
    // follow, because the rate controls are built from both.
    m_info.subblockSizeS = static_cast<std::uint16_t>(size);
    return m_info.computeBandLayout() == NV_SUCCESS;
}

bool QV3EncoderTool::setLevels(std::uint32_t levels)
{
    // As for the block size: the area keeps the layout it was located on,
    // and band weights belong to the band table they were given for.
    if (m_aoiSettings || !m_settings->bandWeights.empty() || levels < 1 ||
        levels > defaultLevelCount(m_info.width, m_info.height)) {
        return false;
    }
    const std::uint8_t old = m_info.levels;
    m_info.levels = static_cast<std::uint8_t>(levels);
    m_settings->info.levels = static_cast<std::uint8_t>(levels);
    // Both records carry the new count before either layout is computed, and a failure in one
    // restores both; otherwise the tool and its settings would describe different band tables.
    if (m_info.computeBandLayout() != NV_SUCCESS || m_settings->info.computeBandLayout() != NV_SUCCESS) {
        m_info.levels = old;
        m_settings->info.levels = old;
        m_info.computeBandLayout();
        m_settings->info.computeBandLayout();
        return false;
    }
    return true;
}

bool QV3EncoderTool::setValueRange(std::int32_t minimum, std::int32_t maximum)
{
    const std::uint32_t precision = qv3SampleTypePrecision(m_info.sampleType);
    // The maximum has to stay below 2^26 and, for sample types under 32 bits, within the unsigned
    // range of their precision: 8 bits allow at most 255. The minimum is bounded only by the
    // maximum.
    if (minimum > maximum || maximum >= (1 << 26)) {
        return false;
    }
    if (precision < 32 && std::int64_t{maximum} > (std::int64_t{1} << precision) - 1) {
        return false;
    }
    m_info.valueMinimum = minimum;
    m_info.valueMaximum = maximum;
    // The clipping window and the headroom are not updated here; encode() derives them from these
    // bounds when it starts.
    for (QV3EncoderSettings* settings : {m_settings.get(), m_aoiSettings.get()}) {
        if (settings != nullptr) {
            settings->info.valueMinimum = minimum;
            settings->info.valueMaximum = maximum;
        }
    }
    return true;
}

bool QV3EncoderTool::setColorCodes(std::uint32_t source, std::uint32_t stored, std::uint32_t transform)
{
    if (qv3ColorHasAlpha(stored)) {
        return false;
    }
    // Transform 0 asks for a choice to be made from the two colour codes, and a negative answer is
    // treated as a refusal. The chosen number still goes through the checks below.
    if (transform == 0) {
        const int chosen = QV3ColorTransformSupport::chooseTransform(source, stored);
        if (chosen < 0) {
            return false;
        }
        transform = static_cast<std::uint32_t>(chosen);
    }
    const std::uint32_t bands = m_info.planeCount;
    if (bands < qv3ColorBandCount(source) || bands < qv3ColorBandCount(stored)) {
        return false;
    }
    // The transform is checked against the planes without alpha: transform 10 needs three of them,
    // so a grey image with two extra alpha planes is refused although it has three planes in all.
    const std::uint32_t colourBands = m_source != nullptr ? m_source->getNumBandsWithoutAlpha() : bands;
    switch (transform) {
    case 1: if (colourBands < 1) return false; break;
    case 4:
    case 10: if (colourBands < 3) return false; break;
    case 7:
    case 13: if (colourBands < 4) return false; break;
    default: return false;
    }
    if (!QV3ColorTransformSupport::isTransformValid(source, stored, transform)) {
        return false;
    }
    // The records are written after the last check, so a refused call changes none of them. The
    // area's entry is null while no area exists.
    for (QV3ImageInfo* info : {&m_info, &m_settings->info, m_aoiSettings ? &m_aoiSettings->info : nullptr}) {
        if (info == nullptr) {
            continue;
        }
        info->sourceColorCode = source;
        info->storedColorCode = stored;
        info->colorTransform = transform;
    }
    return true;
}

bool QV3EncoderTool::setStripHeight(std::uint32_t rows)
{
    // Odd row counts are refused; 0 is even and therefore accepted.
    if ((rows & 1) != 0) {
        return false;
    }
    m_stripHeight = rows;
    return true;
}

bool QV3EncoderTool::setTempStream(NVIOStreamInf* stream)
{
    if (stream == nullptr) {
        return false;
    }
    // encodeToStream() passes this stream to the writer it makes. encode() does not look at it, so
    // a caller with its own writer has to set the temporary stream there.
    m_tempStream = stream;
    return true;
}

QV3Version QV3EncoderTool::chooseFileVersion() const
{
    if (m_qv4Mode) {
        return QV3Version::qv4Version();
    }
    QV3Version version;
    const QV3ImageInfo& info = m_settings ? m_settings->info : m_info;
    // Later tests override earlier ones, so alpha wins over the sample type, and the sample type
    // over multispectral. A signed multispectral source with alpha gets the alpha version; if no
    // test matches, the default version stays.
    if (qv3ColorBase(info.sourceColorCode) == 5) {
        version = QV3Version::multispectralVersion();
    }
    if (qv3SampleTypeIsSignedOrFloat(info.sampleType)) {
        version = QV3Version::extendedSampleVersion();
    }
    if (qv3ColorHasAlpha(info.sourceColorCode)) {
        version = QV3Version::alphaVersion();
    }
    return version;
}

NVStatus QV3EncoderTool::createLock(bool& locked)
{
    locked = false;
    // The previous lock goes first, so a call that fails cannot leave an old lock behind for the
    // next encode.
    m_lock.reset();
    if (m_keyType > 0x7FFFFFFFu) {
        return PYRION_BAD_CONTEXT;
    }
    const auto keyType = static_cast<std::int32_t>(m_keyType);
    const QV3ImageInfo& info = m_settings->info;
    // An inverted rectangle counts as not set and is replaced by the whole image. Both corners are
    // inclusive, hence width - 1 and height - 1.
    const QV3Rect rect = m_lockRect.x1 < m_lockRect.x0 || m_lockRect.y1 < m_lockRect.y0
                             ? QV3Rect{0, 0, info.width - 1, info.height - 1}
                             : m_lockRect;
    const NVStatus status =
        NVLock::createForEncoding(keyType, m_lockKind, m_firstLockedLevel, rect, info, m_lock);
    if (status != NV_SUCCESS) {
        return status;
    }
    // Success with a null lock means an unlocked image. A lock whose key type has no provider is
    // dropped again and reported, since its keys could not be fetched.
    if (m_lock != nullptr && !findKeyProvider(keyType)) {
        m_lock.reset();
        return NV_SECURITY_LOCK_NO_PROVIDER;
    }
    locked = m_lock != nullptr;
    return NV_SUCCESS;
}

NVStatus QV3EncoderTool::encodeToStream(NVIOStreamInf& stream, bool writeFileHeader)
{
    if (!m_settings) {
        return PYRION_BAD_CONTEXT;
    }
    // The lock comes first: a lock that cannot be made leaves the stream
    // untouched.
    bool locked = false;
    NVStatus status = createLock(locked);
    if (status != NV_SUCCESS) {
        return status;
    }
    QV3FilePacketWriter writer(stream, chooseFileVersion(), writeFileHeader);
    writer.setTempStream(m_tempStream);
    if ((status = writer.begin()) != NV_SUCCESS) {
        return status;
    }
    // encode() makes a lock of its own in place of the one above, which served to fail before
    // begin() is reached.
    if ((status = encode(writer)) != NV_SUCCESS) {
        return status;
    }
    return writer.finish();
}

namespace {

class GeorefMDDelegate : public QV3MetadataAdderDelegate {
public:
    // The delegate holds its own copy of the geo data, because the local record in encode() is out
    // of scope before applyActions() runs.
    explicit GeorefMDDelegate(const QV3GeoInfo& info) : m_info(info) {}
    NVStatus writePayload(const QV3MetadataKey&, NVIOStreamInf& stream) override { return m_info.write(stream); }

private:
    QV3GeoInfo m_info;
};

} // namespace

// The plane-set packet whose plane data the encoder's passes produce.
class QV3EncoderPlanesetPacket : public QV3PlanesetPacket {
public:
    QV3EncoderPlanesetPacket(const QV3PacketType& type, QV3EncoderTool& tool, QV3PlaneWriter& writer,
                             QV3OptAlg& rateControl)
        : QV3PlanesetPacket(type), m_tool(tool), m_rateControl(rateControl)
    {
        setPlaneWriter(&writer);
        setSubblockOrder(1);
        setPlaneLayout(static_cast<std::uint8_t>(tool.getSettings()->info.planeLayout));
    }
    // The way back from the packet to the tool: when the packet asks for its plane data, the tool
    // runs the coding passes with the rate control given at construction.
    NVStatus writePlaneData(std::int64_t position) override
    {
        return m_tool.writePlaneData(*m_planeWriter, m_rateControl, position);
    }

private:
    QV3EncoderTool& m_tool;
    QV3OptAlg& m_rateControl;
};

// Returns the case numbers that createOptAlg() switches on; groups come before target size, and
// target size before quality. Without groups, size 0 with quality 0.5 gives 5, size 0 with quality
// 1.0 gives 3, and a positive size gives 2 or 1 by twoPass.
std::uint32_t QV3EncoderTool::chooseAlgorithm(const QV3EncoderSettings& settings)
{
    if (settings.groupCount > 0) {
        return 4;
    }
    if (settings.targetSize <= 0) {
        return settings.quality > 0.0 && settings.quality < 1.0 ? 5 : 3;
    }
    return settings.twoPass ? 2 : 1;
}

std::unique_ptr<QV3OptAlg> QV3EncoderTool::createROIOptAlg(QV3EncoderSettings& settings,
                                                           QV3EncoderSettings* area, QV3PlaneWriter& writer)
{
    if (area == nullptr) {
        return createOptAlg(settings, chooseAlgorithm(settings), writer);
    }
    // Both halves must see every subblock in both passes, so a one-pass
    // choice becomes two pass.
    const auto twoPassChoice = [](const QV3EncoderSettings& s) {
        const std::uint32_t n = chooseAlgorithm(s);
        return n == 1 ? 2u : n;
    };
    try {
        // The combining algorithm has to exist first, because the other two write through the
        // writers it supplies and not through the plane writer directly.
        auto roi = std::make_unique<QV3OptAlgROI>(m_info, settings.info, writer);
        std::unique_ptr<QV3OptAlg> whole = createOptAlg(settings, twoPassChoice(settings), roi->wholeWriter());
        std::unique_ptr<QV3OptAlg> inner = createOptAlg(*area, twoPassChoice(*area), roi->areaWriter());
        if (!whole || !inner) {
            return nullptr;
        }
        // adopt() follows the creation of the area's algorithm because that step may narrow
        // area->info to the area's region and level, and this is the record passed on here.
        roi->adopt(std::move(whole), std::move(inner), area->info);
        return roi;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Builds the rate model, then fixes the region and the masks in the settings, and last creates the
// algorithm that reads them. Each failure ends in a null pointer, whether the weights are refused,
// the masks cannot be halved or the number is unknown.
std::unique_ptr<QV3OptAlg> QV3EncoderTool::createOptAlg(QV3EncoderSettings& settings, std::uint32_t algorithm,
                                                        QV3PlaneWriter& writer)
{
    try {
        auto model = std::make_unique<QV3RateModel>(settings.info);
        if (model->setWeights(settings.frequencyBalance, settings.weight, settings.kWeight, settings.sharpness,
                              settings.bandWeights.empty() ? nullptr : settings.bandWeights.data()) != NV_SUCCESS) {
            return nullptr;
        }
        model->setAreaLocator(settings.areaLocator.get(), settings.areaFlag);
        model->setAreaWeight(settings.areaWeight, settings.areaFlag);
        // The area's algorithm codes only what lies in the area.
        if (settings.areaDiffers || settings.levelDiffers) {
            QV3ImageInfo& info = settings.info;
            info.region = settings.areaRect;
            info.regionLevel = settings.areaLevel;
            // The flag is set when the region is anything but the full image at level 0. In an
            // image of 100 by 80, the region from 0,0 to 99,79 at level 0 leaves it false, as the
            // corners are inclusive.
            info.regionSet = info.regionLevel != 0 || info.region.x0 != 0 || info.region.y0 != 0 ||
                             info.region.x1 != info.width - 1 || info.region.y1 != info.height - 1;
        }
        // Levels set after the masks leave them on the old band layout.
        if (settings.sceneMask && (!settings.bandMasks || settings.bandMasks->size() != settings.info.bandCount)) {
            // A new vector is made instead of refilling the old one, because the other settings
            // record may share it.
            auto bands = std::make_shared<std::vector<NVIRunMask>>();
            if (qv3HalveMaskToBands(*settings.sceneMask, settings.info, *bands) != NV_SUCCESS) {
                return nullptr;
            }
            settings.bandMasks = std::move(bands);
        }
        std::unique_ptr<QV3OptAlg> alg;
        switch (algorithm) {
        case 1:
            alg = std::make_unique<QV3OptAlgOnePass>(m_info, settings.info, writer, settings.targetSize,
                                                     settings.targetSizeFlag);
            break;
        case 2:
            alg = std::make_unique<QV3OptAlgTwoPass>(m_info, settings.info, writer, settings.targetSize,
                                                     settings.targetSizeFlag);
            break;
        case 3: alg = std::make_unique<QV3OptAlgLossless>(m_info, settings.info, writer); break;
        case 4: {
            auto perBand = std::make_unique<QV3OptAlgTwoPassPerBand>(m_info, settings.info, writer);
            if (perBand->setGroups(settings.groupCount, settings.groupMap.data(), settings.groupSizes.data()) !=
                NV_SUCCESS) {
                return nullptr;
            }
            alg = std::move(perBand);
            break;
        }
        case 5: alg = std::make_unique<QV3OptAlgQuality>(m_info, settings.info, writer, settings.quality); break;
        default: return nullptr;
        }
        alg->setRateModel(std::move(model));
        // The masks are passed as a pointer and a count, so settings.bandMasks has to be in its
        // final state here; without masks the pair is null and 0.
        alg->setMask(static_cast<std::int32_t>(settings.maskMode),
                     settings.bandMasks ? settings.bandMasks->data() : nullptr,
                     settings.bandMasks ? static_cast<std::uint32_t>(settings.bandMasks->size()) : 0);
        return alg;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

NVStatus QV3EncoderTool::encode(QV3PacketWriter& writer)
{
    if (!m_settings || m_source == nullptr) {
        return PYRION_BAD_CONTEXT;
    }
    bool locked = false;
    NVStatus status = createLock(locked);
    if (status != NV_SUCCESS) {
        return status;
    }
    QV3ImageInfo& info = m_settings->info;
    // The lock is entered in both records before the header packet is filled from info. An image
    // without a lock passes a null pointer.
    NVLock::describeIn(m_lock.get(), info);
    NVLock::describeIn(m_lock.get(), m_info);
    // The keys are fetched before anything is written, so that a missing or
    // refused password leaves no locked header over clear data behind.
    QV3SecurityPacket security(QV3PacketType(QV3PacketDB::kSecurity, 0, 0, m_imageNumber, 0, 0));
    if (locked && (status = security.attachLockForWriting(m_lock.get(), false)) != NV_SUCCESS) {
        return status;
    }
    // Declared before the rate control, which writes through it, so that it is destroyed after it.
    std::unique_ptr<QV3PlaneWriter> planeWriter(writer.createPlaneWriter(
        static_cast<std::uint8_t>(info.subblockOrder), static_cast<std::uint8_t>(info.planeLayout),
        info.distortionStored, info.keyNumberWidth, m_lock.get()));
    if (!planeWriter) {
        return PYRION_OUT_OF_MEMORY;
    }
    std::unique_ptr<QV3OptAlg> rateControl = createROIOptAlg(*m_settings, m_aoiSettings.get(), *planeWriter);
    if (!rateControl) {
        return PYRION_OUT_OF_MEMORY;
    }
    // Both results are kept in members because writePlaneData() needs them later, when the
    // plane-set packet calls it. They are computed here so that a range changed by setValueRange()
    // is taken into account.
    qv3ValueWindow(info.valueMinimum, info.valueMaximum, m_windowLow, m_windowHigh);
    m_headroom = computeRangeHeadroom(info.valueMinimum, info.valueMaximum, m_windowLow, m_windowHigh);

    QV3HeaderPacket header(QV3HeaderPacket::makeType(m_imageNumber, info));
    header.setImageInfo(&info, false);
    header.setFlag17(m_headerOption);
    if ((status = writer.writeHeaderPacket(header)) != NV_SUCCESS) {
        return status;
    }

    // In QV4 mode both pixels are passed over, so geo information is then added only when
    // m_alwaysWriteGeoInfo asks for it.
    const NVIPixel* noData = m_qv4Mode ? nullptr : m_source->getNoDataPixel();
    const NVIPixel* background = m_qv4Mode ? nullptr : m_source->getBackgroundPixel();
    if (m_alwaysWriteGeoInfo || noData != nullptr || background != nullptr) {
        QV3GeoInfo geo;
        geo.setFromGeoCoord(m_source->getGeoCoord(), info.width, info.height);
        if ((status = geo.setNoDataPixel(noData)) != NV_SUCCESS ||
            (status = geo.setBackgroundPixel(background)) != NV_SUCCESS) {
            return status;
        }
        QV3MetadataAdderDelegate* delegate = nullptr;
        try {
            delegate = new GeorefMDDelegate(geo);
        } catch (...) {
            return PYRION_OUT_OF_MEMORY;
        }
        // From this call on the delegate belongs to addMetadata(), which also deletes it on
        // failure, so the error path must not free it.
        if ((status = addMetadata(QV3MetadataKey(QV3MetadataKey::kGeoInfo, 0, static_cast<std::int32_t>(m_imageNumber)),
                                  delegate)) != NV_SUCCESS) {
            return status;
        }
    }
    // Metadata is written once: here, ahead of the plane data, or after the plane-set packet in
    // QV4 mode.
    if (!m_qv4Mode && (status = m_metadata->applyActions(writer)) != NV_SUCCESS) {
        return status;
    }
    if (locked && (status = writer.writeSecurityPacket(security)) != NV_SUCCESS) {
        return status;
    }

    QV3EncoderPlanesetPacket planeset(QV3PacketType(QV3PacketDB::kPlaneset, 0, 0, m_imageNumber, 0, 1), *this,
                                      *planeWriter, *rateControl);
    // The coding itself happens inside this call, through the packet's writePlaneData(). The lock,
    // the window and the rate control therefore have to be ready by now.
    if ((status = writer.writePlanesetPacket(planeset)) != NV_SUCCESS) {
        return status;
    }
    if (m_qv4Mode && (status = m_metadata->applyActions(writer)) != NV_SUCCESS) {
        return status;
    }
    return NV_SUCCESS;
}

NVStatus QV3EncoderTool::writePlaneData(QV3PlaneWriter&, QV3OptAlg& rateControl, std::int64_t position)
{
    const QV3ImageInfo& info = m_settings->info;
    QV3ProgressCounter progress(m_progress, m_interrupt);
    const double subblocks = static_cast<double>(info.subblockTotal);
    const int passes = rateControl.passCount();
    // The step is sized so that one count per subblock and pass adds up to 1.0: 32768 subblocks in
    // two passes give 1/65536. An image without subblocks gets 0 instead of a division by zero.
    progress.setStep(subblocks > 0 ? 1.0 / (subblocks * passes) : 0.0);
    // The integer division thins out the reports of large images. With 32768 subblocks and two
    // passes the interval is 4, so every fifth step reports; below 16384 subblocks it is 0 and
    // each step does.
    progress.setInterval(static_cast<std::int32_t>(passes * (info.subblockTotal / 16384)));
    // The arena caps the threads that the encoder's parallel work may use at m_threadCount,
    // without touching the scheduler's setting for the rest of the process.
    tbb::task_arena arena(m_threadCount);
    NVStatus status = NV_SUCCESS;
    // execute() returns after the lambda has finished, so capturing the local status and progress
    // by reference is sound.
    arena.execute([&] {
        // Integer sources have no quantisation ranges and pass null. The encoder gets the
        // settings' record, which carries any options changed since setup().
        QV3PlanesetEncoder encoder(info, *m_source, m_ranges.empty() ? nullptr : m_ranges.data(), m_stripHeight,
                                   m_windowLow, m_windowHigh, m_headroom, &progress);
        encoder.setSpoolDirectory(m_spoolDirectory);
        encoder.setScratchFailure(m_scratchFailure);
        status = encoder.writePlaneData(rateControl, position);
    });
    return status;
}

} // namespace Norvane
