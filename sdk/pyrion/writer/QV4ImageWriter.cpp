/*
 * Encodes a raster source into a Pyrion/QV4 image. The parameter classes check and hold the
 * options; initialize adds an alpha band where the source has none and derives the limits of those
 * options from the pixels and the size, so options are set after it. write then builds a chain of
 * stages for scaling, cropping and statistics, edits a metadata database, hands the options to the
 * encoder tool and runs the encode. The metadata adder refers back to the writer and the
 * statistics filter, so that measurements can join the metadata when its payload is written.
 */
#include "pyrion/writer/QV4ImageWriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <new>

#include "pipeline/ImageStageRef.h"
#include "filters/NVIAddAlphaFilter.h"
#include "pipeline/NVIGeomRect.h"
#include "pipeline/NVIEmbeddedImage.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIMaskSource.h"
#include "foundation/NVIMetadataClassicalWriter.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "geometry/NVIMultiResFilter.h"
#include "pipeline/NVINavigator.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIRunMask.h"
#include "filters/NVIStatisticsFilter.h"
#include "pipeline/NVITypes.h"
#include "pyrion/writer/QV3EncoderSupport.h"
#include "pyrion/container/QV3MetadataSupport.h"
#include "pyrion/writer/QV3PlanesetEncoder.h"
#include "foundation/NVSTDIOStream.h"
#include "foundation/StringConversion.h"
#include "pyrion/container/PyrionStatus.h"

namespace Norvane {

namespace {

// A scratch stream over a temporary file, closed (and so gone) with it.
class ScratchFile : public NVSTDIOStream {
public:
    // The failure record is held by reference and has to outlive the stream.
    ScratchFile(QV3ScratchFailure& failure, const std::string& directory) : m_failure(failure), m_directory(directory)
    {
    }
    ~ScratchFile() override
    {
        if (m_owned != nullptr) {
            std::fclose(m_owned);
        }
    }
    // The file is kept before the base class sees it, so the destructor closes it even when the
    // base refuses it.
    NVStatus initialize(std::FILE* file) override
    {
        m_owned = file;
        return NVSTDIOStream::initialize(file);
    }
    // A write or a seek (which writes what is buffered) the system refuses
    // is noted with its cause.
    std::uint32_t write(const void* buffer, std::uint32_t count) override
    {
        // Cleared first so that an error left by an earlier call is not taken for the cause of
        // this one.
        errno = 0;
        const std::uint32_t written = NVSTDIOStream::write(buffer, count);
        if (written < count) {
            m_failure.note(errno, m_directory);
        }
        return written;
    }
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override
    {
        errno = 0;
        const NVStatus status = NVSTDIOStream::seek(offset, origin);
        // A seek that fails without a system error is returned to the caller but not noted as a
        // scratch failure.
        if (status != NV_SUCCESS && errno != 0) {
            m_failure.note(errno, m_directory);
        }
        return status;
    }

private:
    QV3ScratchFailure& m_failure;
    std::string m_directory;
    std::FILE* m_owned = nullptr;
};

} // namespace

namespace {

constexpr NVStatus kUnsupportedDataType = 50701;
constexpr NVStatus kBadLevels = 50703;
constexpr NVStatus kBadTargetSize = 50704;
constexpr NVStatus kBadDynamicRange = 50705;
constexpr NVStatus kBadBlockSize = 50706;
constexpr NVStatus kBadMSE = 50707;
constexpr NVStatus kBadOptimizer = 50708;
constexpr NVStatus kBadTempStream = 50713;
constexpr NVStatus kBadStripHeight = 50714;
constexpr NVStatus kUnsupportedColorSpace = 50721;
constexpr NVStatus kBadAOIScene = 50726;
constexpr NVStatus kBadAOIWeight = 50727;
constexpr NVStatus kBadAOIMask = 50728;
constexpr NVStatus kNotStripwise = 50729;
constexpr NVStatus kBadColorTransform = 50732;
constexpr NVStatus kBadGroupCount = 50730;
constexpr NVStatus kBadGroupMap = 50731;
constexpr NVStatus kFloatRangesMissing = 50733;
constexpr NVStatus kFloatRangesOverflow = 50734;
constexpr NVStatus kNoApplication = 50736;
constexpr NVStatus kBadArgument = 3;
constexpr NVStatus kNoMemory = 8;

// One named metadata blob of the source (XMP, EXIF, ICC profile, Photoshop).
class NVIMetadataBlobAdder : public QV3MetadataAdderDelegate {
public:
    // The stream stays closed until its payload is due, so the source's blobs are not all held
    // open during the encode. The pointer must not be null; write() tests it before making the
    // adder.
    explicit NVIMetadataBlobAdder(std::unique_ptr<NVIOStreamInf> blob) : m_blob(std::move(blob)) { m_blob->close(); }
    NVStatus writePayload(const QV3MetadataKey&, NVIOStreamInf& stream) override
    {
        NVStatus status = m_blob->open();
        if (status == NV_SUCCESS) {
            status = copyStream(stream, *m_blob);
            // Runs whether or not the copy worked; the status returned is that of the copy.
            m_blob->close();
        }
        return status;
    }

private:
    std::unique_ptr<NVIOStreamInf> m_blob;
};

} // namespace

// Holds the metadata database until its payload is asked for, and adds the statistics at that
// moment. The payload therefore has to be written after the pixels are read; any earlier the count
// would be 0 and no measurements would go in. The image writer is held by reference, as its
// parameters are read then too, so it must outlive the adder.
class QV4ImageWriter::MetadataAdder : public QV3MetadataAdderDelegate {
public:
    // Holds a reference to the statistics filter, when there is one.
    MetadataAdder(const QV4ImageWriter& writer, std::unique_ptr<NVIMetadataDatabase> database,
                  NVIStatisticsFilter* statistics)
        : m_writer(writer), m_database(std::move(database)), m_statistics(statistics)
    {
        if (m_statistics != nullptr) {
            m_statistics->retain();
        }
    }
    ~MetadataAdder() override
    {
        if (m_statistics != nullptr) {
            m_statistics->release();
        }
    }
    // A copy would release the filter's reference a second time.
    MetadataAdder(const MetadataAdder&) = delete;
    MetadataAdder& operator=(const MetadataAdder&) = delete;

    NVStatus writePayload(const QV3MetadataKey&, NVIOStreamInf& stream) override
    {
        if (m_statistics != nullptr) {
            if (const NVStatus status = addMeasurements()) {
                return status;
            }
        }
        NVIMetadataClassicalWriter writer(*m_database, NVIMetadataClassicalWriter::kEndMark, stream);
        return writer.write();
    }

private:
    // The statistics and the dynamic range of the pixels the encoder read.
    NVStatus addMeasurements()
    {
        const double* minima = nullptr;
        const double* maxima = nullptr;
        const double* means = nullptr;
        const double* deviations = nullptr;
        std::uint64_t count = 0;
        m_statistics->getResults(minima, maxima, means, deviations, count);
        // With every pixel left out (all no-data or transparent) nothing was
        // measured: the extremes are still their start values and the means
        // undefined, and a range made of them would run backwards.
        if (count == 0) {
            return NV_SUCCESS;
        }
        const QV4WriterParams& params = m_writer.m_params;
        const NVIPixel& pixel = m_statistics->getPixelProps();
        NVIMetadataWriteHelper helper(*m_database);
        if (params.getGenerateStatistics()) {
            if (const NVStatus status = helper.setStatistics(pixel, means, deviations, minima, maxima)) {
                return status;
            }
        }
        const std::int32_t flags = params.getDynamicRangeFlags();
        if (flags == 0) {
            return NV_SUCCESS;
        }
        const auto& inner = params.getInnerColorTransform();
        const bool rgb = pixel.getColorSpaceWithoutAlpha() == NVI_CS_RGB;
        // Flag 8 goes before flag 4. With flags 9 on RGB plus alpha, shared is 3; with flags 5 it
        // is all 4 bands. The cap further down covers a source of fewer than 3 bands under a
        // colour transform.
        std::uint16_t shared = 0;
        if ((flags & 8) != 0 && (rgb || (inner && *inner != 0))) {
            shared = 3;
        } else if ((flags & 4) != 0) {
            shared = pixel.getNumBands();
        }
        shared = std::min(shared, pixel.getNumBands());
        NVIPixel minimum(pixel);
        NVIPixel maximum(pixel);
        m_statistics->makeMinMaxPixels(minimum, maximum, (flags & 2) != 0, shared);
        // Quantised float bands keep the ranges they were quantised with.
        if (!params.getFloatRanges().empty()) {
            // write() has already put those ranges into the database.
            return NV_SUCCESS;
        }
        return helper.setDynamicRange(minimum, maximum);
    }

    const QV4ImageWriter& m_writer;
    std::unique_ptr<NVIMetadataDatabase> m_database;
    NVIStatisticsFilter* m_statistics;
};

// ---- parameters

QV4OptimizerParams::~QV4OptimizerParams()
{
    // Gives back the references that replaceMask took.
    for (NVIMaskSource* mask : {m_aoiMask, m_maskSource}) {
        if (mask != nullptr) {
            mask->release();
        }
    }
}

namespace {

// Holds the new source and lets go of the old one.
void replaceMask(NVIMaskSource*& held, NVIMaskSource* mask)
{
    // Retaining first matters when a source replaces itself: releasing first could drop its last
    // reference.
    if (mask != nullptr) {
        mask->retain();
    }
    if (held != nullptr) {
        held->release();
    }
    held = mask;
}

} // namespace

// Under the alpha rule a size becomes two groups. With 4 bands and a size of 1000000 the map is
// {0, 0, 0, 1} and the sizes are {1000000, 0}: the colour bands share the size, and alpha, at 0,
// stays lossless. A size of 0 or less, a source without alpha or a single band takes the plain
// path, which writes only the target.
NVStatus QV4OptimizerParams::storeTargetSize(std::int64_t size, bool alphaRule, std::int64_t& target,
                                             std::uint16_t& count, std::vector<std::uint16_t>& map,
                                             std::vector<std::int64_t>& sizes) const
{
    if (!alphaRule || size <= 0 || !m_alphaRule || m_bands < 2) {
        target = size;
        return NV_SUCCESS;
    }
    try {
        std::vector<std::uint16_t> groups(m_bands, 0);
        groups.back() = 1;
        map = std::move(groups);
        sizes = {size, 0};
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    // Set after both vectors are in place, because a count above 0 is what makes applyParams read
    // them.
    count = 2;
    return NV_SUCCESS;
}

// The map needs one entry per band, each below count, and sizes one entry per group. A count of 0
// is refused while there are bands, since no entry can be below it. All checks come before the
// first assignment, so refused input changes nothing.
NVStatus QV4OptimizerParams::storeBandGroups(std::uint16_t count, const std::uint16_t* map,
                                             const std::int64_t* sizes, std::uint16_t& storedCount,
                                             std::vector<std::uint16_t>& storedMap,
                                             std::vector<std::int64_t>& storedSizes) const
{
    if (count > m_bands) {
        return kBadGroupCount;
    }
    if (m_bands > 0 && (map == nullptr || (count > 0 && sizes == nullptr))) {
        return kBadGroupMap;
    }
    for (std::uint16_t b = 0; b < m_bands; ++b) {
        if (map[b] >= count) {
            return kBadGroupMap;
        }
    }
    try {
        storedMap.assign(map, map + m_bands);
        storedSizes.assign(sizes, sizes + count);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    storedCount = count;
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setTargetSize(std::int64_t size, bool alphaRule)
{
    return storeTargetSize(size, alphaRule, m_targetSize, m_groupCount, m_groupMap, m_groupSizes);
}

// A last band in a group of nonzero size moves to a group of its own: the map {0, 0, 0, 0} with
// size 500000 becomes {0, 0, 0, 1} with {500000, 0}. When the caller gives as many groups as
// bands, the count can end one above the number of bands.
NVStatus QV4OptimizerParams::setBandGroups(std::uint16_t count, const std::uint16_t* map, const std::int64_t* sizes)
{
    if (const NVStatus status = storeBandGroups(count, map, sizes, m_groupCount, m_groupMap, m_groupSizes)) {
        return status;
    }
    // The last band (alpha) stays lossless.
    if (m_bands > 0 && count > 0 && m_groupSizes[m_groupMap.back()] != 0) {
        // The size goes in before the map points at it, so a failed allocation leaves the groups
        // as the caller gave them.
        try {
            m_groupSizes.push_back(0);
        } catch (const std::bad_alloc&) {
            return kNoMemory;
        }
        m_groupMap.back() = m_groupCount;
        ++m_groupCount;
    }
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setAOITargetSize(std::int64_t size, bool alphaRule)
{
    return storeTargetSize(size, alphaRule, m_aoiTargetSize, m_aoiGroupCount, m_aoiGroupMap, m_aoiGroupSizes);
}

// Unlike setBandGroups, this keeps the caller's map as it is and adds no lossless group for the
// last band.
NVStatus QV4OptimizerParams::setAOIBandGroups(std::uint16_t count, const std::uint16_t* map,
                                              const std::int64_t* sizes)
{
    return storeBandGroups(count, map, sizes, m_aoiGroupCount, m_aoiGroupMap, m_aoiGroupSizes);
}

// Scene and mask exclude each other: setting either one clears the other, so the last call
// decides. A null scene leaves no area at all.
NVStatus QV4OptimizerParams::setAOIScene(const NVIScene* scene)
{
    if (scene != nullptr) {
        m_aoiScene = *scene;
    } else {
        m_aoiScene.reset();
    }
    replaceMask(m_aoiMask, nullptr);
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setAOIMask(NVIMaskSource* mask)
{
    replaceMask(m_aoiMask, mask);
    m_aoiScene.reset();
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setAOIWeight(float weight)
{
    // Written as a negated comparison so that NaN is refused along with negative weights.
    if (!(weight >= 0.0f)) {
        return kBadAOIWeight;
    }
    m_aoiWeight = weight;
    return NV_SUCCESS;
}

// The mode is not checked here. It reaches the tool in applyAreaOfInterest, and the tool's status
// then decides whether the write goes on.
NVStatus QV4OptimizerParams::setMask(std::uint32_t mode, NVIMaskSource* source)
{
    m_maskMode = mode;
    replaceMask(m_maskSource, source);
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setReservedByte(std::uint8_t value)
{
    m_reservedByte = value;
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setReservedLow(double value)
{
    if (value < 0.0) {
        return kBadArgument;
    }
    m_reservedLow = value;
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setReservedHigh(double value)
{
    if (value < 0.0) {
        return kBadArgument;
    }
    m_reservedHigh = value;
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setMSE(bool on)
{
    m_mse = on;
    return NV_SUCCESS;
}

// applyParams selects optimizer type 2 when this is on and type 1 when it is off.
NVStatus QV4OptimizerParams::setTwoPass(bool on)
{
    m_twoPass = on;
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setFrequencyBalance(float x)
{
    m_frequencyBalance = x;
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setWeight(float x)
{
    m_weight = x;
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setKWeight(float x)
{
    m_kWeight = x;
    return NV_SUCCESS;
}

NVStatus QV4OptimizerParams::setSharpness(float x)
{
    m_sharpness = x;
    return NV_SUCCESS;
}

// The upper bound is the longer side of the image, capped at 128. An image with both sides below 5
// therefore accepts no value here and keeps its derived default.
NVStatus QV4OptimizerParams::setBlockSize(std::uint16_t n)
{
    if (n < 5 || n > m_maxBlockSize) {
        return kBadBlockSize;
    }
    m_blockSize = n;
    return NV_SUCCESS;
}

// When the shorter side is 4 or less the maximum is 0, so every call is refused and the derived
// default stays.
NVStatus QV4WriterParams::setLevels(std::uint32_t n)
{
    if (n < 1 || n > m_maxLevels) {
        return kBadLevels;
    }
    m_levels = n;
    return NV_SUCCESS;
}

NVStatus QV4WriterParams::setGenerateStatistics(bool on)
{
    m_statistics = on;
    return NV_SUCCESS;
}

// The lowest bit switches the others on: 9 is kept as 9, while 8 alone is stored as 0.
NVStatus QV4WriterParams::setDynamicRangeEnabled(std::int32_t flags)
{
    m_dynamicRangeFlags = (flags & 1) != 0 ? flags : 0;
    return NV_SUCCESS;
}

// Can be set once: a second call is refused and the first choice stays.
NVStatus QV4WriterParams::setInnerColorTransform(std::uint8_t transform)
{
    if (m_innerColorTransform) {
        return kNoMemory;
    }
    m_innerColorTransform = transform;
    return NV_SUCCESS;
}

// Sets the limits that the option setters check against, so it has to run before them. It also
// resets the block size and the level count to defaults, which discards earlier choices.
NVStatus QV4WriterParams::deriveFromSource(const NVIPixel& pixel, std::uint32_t columns, std::uint32_t rows,
                                           const QV3FloatRange* ranges)
{
    m_maxBlockSize = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::max(columns, rows), 128));
    m_blockSize = m_defaultBlockSize = std::min<std::uint16_t>(m_maxBlockSize, 64);
    m_bands = pixel.getNumBands();
    m_alphaRule = pixel.hasAlpha();
    std::uint32_t side = std::min(columns, rows);
    m_defaultLevels = 0;
    // Halves the shorter side while it is 32 or more: for 1000 by 800 it runs 800, 400, 200, 100,
    // 50, 25, which gives 5 levels.
    while (side >= 32 && m_defaultLevels < 62) {
        side /= 2;
        ++m_defaultLevels;
    }
    m_levels = m_defaultLevels;
    std::uint32_t e = 2;
    // Finds the smallest power of two that is not below the shorter side. For 800 that is 1024, so
    // e is 10 and up to 8 levels may be asked for. The bound of 62 keeps the shift inside 64 bits.
    while (e < 62 && (std::uint64_t{1} << e) < std::min(columns, rows)) {
        ++e;
    }
    m_maxLevels = e - 2;
    // Ranges of an earlier source must not survive, since a non-empty list makes write() mark the
    // image as quantised.
    m_floatRanges.clear();
    if (pixel.getDataType() == NVI_FLOAT32 && ranges == nullptr) {
        return kFloatRangesMissing;
    }
    if (ranges == nullptr) {
        return NV_SUCCESS;
    }
    try {
        // Reads one range per band, alpha included, so the array has to be that long; initialize
        // appends the entry for an alpha band it added itself.
        m_floatRanges.assign(ranges, ranges + m_bands);
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    for (std::uint16_t b = 0; b < m_bands; ++b) {
        QV3FloatRange& r = m_floatRanges[b];
        if (std::isnan(r.minimum) || std::isnan(r.maximum) || r.minimum > r.maximum) {
            return kFloatRangesOverflow;
        }
        // A flat range on the alpha band is replaced by 0 to 1.
        if (b + 1 == m_bands && r.minimum == r.maximum && pixel.hasAlpha()) {
            r.minimum = 0.0f;
            r.maximum = 1.0f;
        }
        // A step of NaN or 0 means it is to be derived: the range is split into 65536 parts, so a
        // width of 256 gets 1 / 256. A flat range has no width to split and takes 2^-16 itself.
        // The difference is formed in double, as that of two large floats could overflow.
        if (std::isnan(r.step) || r.step == 0.0f) {
            r.step = r.minimum == r.maximum ? std::ldexp(1.0f, -16)
                                            : static_cast<float>((static_cast<double>(r.maximum) - r.minimum) *
                                                                 std::ldexp(1.0, -16));
        }
        const double steps = std::floor((static_cast<double>(r.maximum) - r.minimum) / r.step + 0.5);
        // The bits for the step count plus 4 must fit in 32: 65536 steps need 16 + 4 = 20, and
        // 2^28 steps just fit. The negated comparison and the finite test also refuse negative
        // steps and infinite ranges.
        if (!(r.step > 0.0f) || !std::isfinite(steps) ||
            (steps >= 1.0 && std::ceil(std::log2(steps)) + 4 > 32)) {
            return kFloatRangesOverflow;
        }
    }
    return NV_SUCCESS;
}

// ---- writer

QV4ImageWriter::QV4ImageWriter() : NVIGeoFileImageWriter(true), m_threadCount(defaultEncoderThreadCount()) {}

QV4ImageWriter::~QV4ImageWriter() = default;

NVStatus QV4ImageWriter::initialize(NVIImageStage* source, const QV3FloatRange* ranges)
{
    if (source == nullptr) {
        return kBadArgument;
    }
    return initialize(source, NVIScene(0.0, 0.0, source->getWidth(), source->getHeight(), 1.0), ranges);
}

// Alpha is added before anything is derived or checked, so the parameters, the base class and
// checkSource all see the pixel layout that will be encoded. The scene supplies only its size
// here; its position matters in write().
NVStatus QV4ImageWriter::initialize(NVIImageStage* source, const NVIScene& scene, const QV3FloatRange* ranges)
{
    if (source == nullptr) {
        return kBadArgument;
    }
    ImageStageRef head;
    head.reset(source);
    // Declared at this level because ranges may point into it until deriveFromSource has copied
    // the values.
    std::vector<QV3FloatRange> withAlpha;
    if (!source->getPixelProps().hasAlpha()) {
        NVIAddAlphaFilter* filter = NVIAddAlphaFilter::create();
        if (filter == nullptr) {
            return kNoMemory;
        }
        NVStatus status = filter->initialize(source);
        // No-data goes before a background pixel when the source has both; with neither, the
        // filter keeps the mode it starts with.
        if (status == NV_SUCCESS && source->getNoDataPixel() != nullptr) {
            status = filter->setAlphaMode(3);
        } else if (status == NV_SUCCESS && source->getBackgroundPixel() != nullptr) {
            status = filter->setAlphaMode(4);
        }
        if (status != NV_SUCCESS) {
            filter->release();
            return status;
        }
        // head holds a reference of its own from here, so the one from create() is given back.
        head.reset(filter);
        filter->release();
        if (ranges != nullptr) {
            try {
                withAlpha.assign(ranges, ranges + source->getNumBands());
                // The caller's ranges cover the source's own bands only. The NaN step makes
                // deriveFromSource work it out, here as 1 / 65536.
                withAlpha.push_back(QV3FloatRange{0.0f, 1.0f, NAN, NAN});
            } catch (const std::bad_alloc&) {
                return kNoMemory;
            }
            ranges = withAlpha.data();
        }
    }
    // A negative scene size counts as 0, so that the conversion to unsigned cannot wrap.
    const std::uint32_t columns = static_cast<std::uint32_t>(std::max(scene.getNumCols(), 0));
    const std::uint32_t rows = static_cast<std::uint32_t>(std::max(scene.getNumRows(), 0));
    NVStatus status = m_params.deriveFromSource(head.stage->getPixelProps(), columns, rows, ranges);
    if (status != NV_SUCCESS) {
        return status;
    }
    if ((status = init(head.stage)) != NV_SUCCESS || (status = setStripHeight(4)) != NV_SUCCESS) {
        return status;
    }
    return checkSource(*head.stage);
}

// The colour space is judged without alpha, because the stage passed in has an alpha band by now,
// whether its own or an added one.
NVStatus QV4ImageWriter::checkSource(const NVIImageStage& source) const
{
    switch (source.getDataType()) {
    case NVI_UINT8:
    case NVI_SINT8:
    case NVI_UINT16:
    case NVI_SINT16:
    case NVI_FLOAT32: break;
    default: return kUnsupportedDataType;
    }
    switch (source.getPixelProps().getColorSpaceWithoutAlpha()) {
    case NVI_CS_GRAYSCALE:
    case NVI_CS_RGB:
    case NVI_CS_CMYK:
    case NVI_CS_MULTISPECTRAL: return NV_SUCCESS;
    default: return kUnsupportedColorSpace;
    }
}

// Has to be called before write(), which otherwise ends with kNoApplication. A null comment drops
// the one set before.
NVStatus QV4ImageWriter::setEncodingApplication(const char* name, const char* version, const char* comment)
{
    if (name == nullptr || version == nullptr) {
        return kBadArgument;
    }
    try {
        m_application = std::make_unique<std::string>(std::string(name) + " " + version);
        m_comment = comment != nullptr ? std::make_unique<std::string>(comment) : nullptr;
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    return NV_SUCCESS;
}

void QV4ImageWriter::setThreadCount(std::int32_t n) { m_threadCount = n > 0 ? n : defaultEncoderThreadCount(); }

// With null, write() opens a temporary file of its own beside the output.
NVStatus QV4ImageWriter::setTempStream(NVIOStreamInf* stream)
{
    m_tempStream = stream;
    return NV_SUCCESS;
}

// The encoder tool reads the source itself in write(), so strips handed in from outside are
// refused.
NVStatus QV4ImageWriter::writeStrip(NVISceneBuffer&, const NVIScene&) { return kNotStripwise; }

// Finds one range that covers every band, since the tool takes a single pair. A quantised band
// runs from 0 to its step count, and no-data is placed at -42, matching the value write() records
// for it. A band from 0 to 10 with step 0.5 thus gives 0 to 20, or -42 to 20 with no-data.
void QV4ImageWriter::computeValueRange(const NVIImageStage& source, std::int32_t& minimum,
                                       std::int32_t& maximum) const
{
    double lo = std::numeric_limits<double>::max();
    double hi = std::numeric_limits<double>::lowest();
    const auto& ranges = m_params.getFloatRanges();
    const NVIPixel* noData = source.getNoDataPixel();
    const NVIPixel* background = source.getBackgroundPixel();
    for (std::uint16_t b = 0; b < source.getNumBands(); ++b) {
        if (b < ranges.size()) {
            const QV3FloatRange& r = ranges[b];
            lo = std::min(lo, noData != nullptr ? -42.0 : 0.0);
            hi = std::max(hi, std::floor((static_cast<double>(r.maximum) - r.minimum) / r.step + 0.5));
            continue;
        }
        lo = std::min(lo, source.getMinDynamicRange().getSample(b).getValueAsDouble());
        hi = std::max(hi, source.getMaxDynamicRange().getSample(b).getValueAsDouble());
        // These values can lie outside the dynamic range, so they widen it where needed.
        for (const NVIPixel* pixel : {noData, background}) {
            if (pixel != nullptr && b < pixel->getNumBands()) {
                const double v = pixel->getSample(b).getValueAsDouble();
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
    }
    // Clamped before the cast, which is undefined for a double outside the 32-bit range.
    minimum = static_cast<std::int32_t>(std::clamp(lo, -2147483648.0, 2147483647.0));
    maximum = static_cast<std::int32_t>(std::clamp(hi, -2147483648.0, 2147483647.0));
}

// Hands the options to the tool and turns most refusals into the error code of the option
// concerned. The tool must have been set up before, as its settings are read here.
NVStatus QV4ImageWriter::applyParams(QV3EncoderTool& tool, std::uint32_t defaultLevels, const NVIImageStage& source)
{
    if (m_tempStream != nullptr && !tool.setTempStream(m_tempStream)) {
        return kBadTempStream;
    }
    if (!tool.setStripHeight(getStripHeight())) {
        return kBadStripHeight;
    }
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    // The range is taken from the writer's own image, not from the scaled or cropped stage that
    // write() passes as source.
    computeValueRange(*getImage(), minimum, maximum);
    if (!tool.setValueRange(minimum, maximum)) {
        return kBadDynamicRange;
    }
    // Capped by the default for the size being written, which can be smaller than the image the
    // parameters were derived from.
    if (!tool.setLevels(std::min(defaultLevels, m_params.getLevels()))) {
        return kBadLevels;
    }
    if (!tool.setMSE(m_params.isMSE())) {
        return kBadMSE;
    }
    if (!tool.setOptimizerType(m_params.isTwoPass() ? 2 : 1)) {
        return kBadOptimizer;
    }
    // The rate-model options take any value: nothing here refuses them.
    tool.setFrequencyBalance(m_params.getFrequencyBalance());
    tool.setWeight(m_params.getWeight());
    tool.setKWeight(m_params.getKWeight());
    tool.setSharpness(m_params.getSharpness());
    // Groups win over a single size: once there are groups, the plain target is not passed on.
    if (m_params.getBandGroupCount() > 0) {
        const NVStatus status = tool.setBandGroups(m_params.getBandGroupCount(), m_params.getBandGroupMap().data(),
                                                   m_params.getGroupSizes().data());
        if (status != NV_SUCCESS) {
            return status;
        }
    } else if (!tool.setTargetSize(m_params.getTargetSize(), false)) {
        return kBadTargetSize;
    }
    // The block size is only ever lowered; a larger request leaves the tool's own size in force.
    if (m_params.getBlockSize() < tool.getSettings()->info.subblockSizeS && !tool.setBlockSize(m_params.getBlockSize())) {
        return kBadBlockSize;
    }
    if (const NVStatus status = applyAreaOfInterest(tool, source)) {
        return status;
    }
    return applyColorTransform(tool);
}

NVStatus QV4ImageWriter::applyAreaOfInterest(QV3EncoderTool& tool, const NVIImageStage& source)
{
    const auto& scene = m_params.getAOIScene();
    NVIMaskSource* mask = m_params.getAOIMask();
    if (!scene && mask == nullptr) {
        return tool.setMask(m_params.getMaskMode(), m_params.getMaskSource());
    }
    // The area is located on the band layout as the options leave it, so
    // it comes after the levels and the block size.
    const QV3ImageInfo& info = tool.getSettings()->info;
    // The minimum keeps the unsigned subtraction from wrapping: 5 levels with a region level of 2
    // give 3, and with a region level of 7 they give 0.
    const std::uint8_t last = static_cast<std::uint8_t>(info.levels - std::min(info.regionLevel, info.levels));
    const float weight = m_params.getAOIWeight();
    if (mask != nullptr) {
        if (tool.setAOIMask(*mask, 0, last, weight) != NV_SUCCESS) {
            return kBadAOIMask;
        }
    } else {
        const double magnification = scene->getMagnification();
        NVINavigator navigator(source);
        // Negated so that a NaN magnification is refused too.
        if (!(magnification >= source.getMinMagnification()) ||
            navigator.setScene(*scene, NVINavigator::kFitInside) != NV_SUCCESS) {
            return kBadAOIScene;
        }
        // The area reaches the levels down to the one that serves its
        // magnification, and is given in that level's pixels. Its edges are
        // rounded outward so that none of the area is left out.
        const std::int32_t level = std::max(getLevelOfMagnification(magnification), 0);
        if (level > last) {
            return kBadAOIScene;
        }
        // Converts scene pixels to level pixels. Magnification 2 on level 0 gives 1 / 2 = 0.5, and
        // magnification 0.25 on level 2 gives 1.
        const double scale = std::ldexp(1.0, -level) / magnification;
        // Level sizes round up: a width of 1001 becomes 251 at level 2.
        const double levelWidth = std::ceil(std::ldexp(static_cast<double>(info.width), -level));
        const double levelHeight = std::ceil(std::ldexp(static_cast<double>(info.height), -level));
        const NVIGeomRect r = scene->getGeomRect();
        QV3Rect rect;
        rect.x0 = static_cast<std::int32_t>(std::clamp(std::floor(r.x0 * scale), 0.0, levelWidth - 1.0));
        rect.y0 = static_cast<std::int32_t>(std::clamp(std::floor(r.y0 * scale), 0.0, levelHeight - 1.0));
        // The right edge is inclusive, so the scaling is done on the edge after it. With scale
        // 0.5, columns 3 to 6 become floor(1.5) = 1 to ceil(3.5) - 1 = 3. The clamp keeps the
        // result inside the level.
        rect.x1 = static_cast<std::int32_t>(std::clamp(std::ceil((r.x1 + 1.0) * scale) - 1.0, 0.0, levelWidth - 1.0));
        rect.y1 = static_cast<std::int32_t>(std::clamp(std::ceil((r.y1 + 1.0) * scale) - 1.0, 0.0, levelHeight - 1.0));
        if (tool.setAOIRect(rect, static_cast<std::uint8_t>(level), last, weight) != NV_SUCCESS) {
            return kBadAOIScene;
        }
    }
    // As for the whole image, groups go before a single size.
    if (m_params.getAOIBandGroupCount() > 0) {
        if (tool.setAOIBandGroups(m_params.getAOIBandGroupCount(), m_params.getAOIBandGroupMap().data(),
                                  m_params.getAOIGroupSizes().data()) != NV_SUCCESS) {
            return kBadTargetSize;
        }
    } else if (!tool.setAOITargetSize(m_params.getAOITargetSize(), false)) {
        return kBadTargetSize;
    }
    return tool.setMask(m_params.getMaskMode(), m_params.getMaskSource());
}

// Puts the area into the metadata only; the encoder gets it separately in applyAreaOfInterest.
// Having neither a scene nor a mask is a success that adds nothing.
NVStatus QV4ImageWriter::writeAreaOfInterest(NVIMetadataWriteHelper& helper, const NVIImageStage& source) const
{
    std::optional<NVIScene> area = m_params.getAOIScene();
    if (NVIMaskSource* mask = m_params.getAOIMask(); mask != nullptr) {
        // A mask is recorded as the rectangle around what it marks.
        NVIRunMask marked;
        if (mask->getSceneMask(NVIScene(0.0, 0.0, source.getWidth(), source.getHeight(), 1.0), marked) !=
            NV_SUCCESS) {
            return kBadAOIMask;
        }
        const NVIGeomRect r = marked.getBounds();
        // Crossed bounds mean that the mask marks nothing, so there is no rectangle to record.
        if (r.x0 > r.x1 || r.y0 > r.y1) {
            return NV_SUCCESS;
        }
        // Inclusive bounds need the + 1: columns 10 to 19 are 10 wide. Converting to double first
        // avoids an integer overflow in the difference.
        area = NVIScene(r.x0, r.y0, static_cast<double>(r.x1) - r.x0 + 1.0, static_cast<double>(r.y1) - r.y0 + 1.0,
                        1.0);
    }
    if (!area) {
        return NV_SUCCESS;
    }
    std::uint16_t index = 0;
    return helper.appendAOI(*area, index, 0, m_params.getAOIWeight());
}

NVStatus QV4ImageWriter::applyColorTransform(QV3EncoderTool& tool) const
{
    const auto& inner = m_params.getInnerColorTransform();
    // With no choice made, the tool keeps its own default codes.
    if (!inner) {
        return NV_SUCCESS;
    }
    std::uint32_t source = 0;
    std::uint32_t stored = 0;
    std::uint32_t transform = 0;
    tool.getDefaultColorCodes(source, stored, transform);
    if (*inner != 0) {
        // Colour data is stored as luma and chroma (with K for the four-colour
        // kinds); multispectral data is transformed as RGB in its first three
        // bands.
        stored = stored == 9 || stored == 11 || stored == 12 ? 9 : 8;
        // The three codes listed go up by 5 each; any other source code is passed on unchanged.
        switch (source) {
        case 5: source = 10; break;
        case 69: source = 74; break;
        case 133: source = 138; break;
        default: break;
        }
    } else {
        // With the transform off, the stored code follows from the source code instead of the
        // tool's default.
        stored = qv3ColorBase(source);
    }
    return tool.setColorCodes(source, stored, 0) ? NV_SUCCESS : kBadColorTransform;
}

// Runs in three stretches: prepare the stages, the metadata and the tool; begin the output;
// encode. Up to and including writeBegin an error is simply returned. After it, every error goes
// through abortWithStatus, because output has been begun, and success goes through writeEnd. New
// steps that can fail have to follow the same split.
NVStatus QV4ImageWriter::write(const NVIScene& scene)
{
    // Cleared so that the text of an earlier failure does not stand beside this result.
    m_failureCause.clear();
    NVIImageStage* original = getImage();
    if (original == nullptr) {
        return NV_NULL_POINTER;
    }
    ImageStageRef head;
    head.reset(original);
    NVStatus status = NV_SUCCESS;
    // Scaling comes before cropping, because the scene's columns and rows count pixels at its own
    // magnification.
    if (scene.getMagnification() != 1.0) {
        NVIMultiResFilter* filter = NVIMultiResFilter::create();
        if (filter == nullptr) {
            return kNoMemory;
        }
        status = filter->initialize(head.stage, scene.getMagnification(), 1.0, 1.0);
        if (status == NV_SUCCESS) {
            head.reset(filter);
        }
        filter->release();
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    const std::int32_t columns = scene.getNumCols();
    const std::int32_t rows = scene.getNumRows();
    if (scene.getUpperLeftCol() != 0 || scene.getUpperLeftRow() != 0 ||
        static_cast<std::int64_t>(columns) != head.stage->getWidth() ||
        static_cast<std::int64_t>(rows) != head.stage->getHeight()) {
        NVIEmbeddedImage* embedded = NVIEmbeddedImage::create();
        if (embedded == nullptr) {
            return kNoMemory;
        }
        NVIGeomRect rect;
        rect.x0 = scene.getUpperLeftCol();
        rect.y0 = scene.getUpperLeftRow();
        // The rectangle is inclusive: 640 columns from column 100 on end at 739.
        rect.x1 = rect.x0 + columns - 1;
        rect.y1 = rect.y0 + rows - 1;
        status = embedded->initializeWithRect(head.stage, rect, nullptr, nullptr, 0);
        if (status == NV_SUCCESS) {
            head.reset(embedded);
        }
        embedded->release();
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    NVIImageStage& source = *head.stage;

    std::unique_ptr<NVIMetadataDatabase> metadata;
    try {
        // The edits below go into this separate database, which later moves into the metadata
        // adder.
        metadata = std::make_unique<NVIMetadataDatabase>(source.getMetadata());
    } catch (...) {
        return kNoMemory;
    }
    if (!m_application) {
        return kNoApplication;
    }
    NVIMetadataWriteHelper helper(*metadata);
    if ((status = helper.writeImageProperties(source)) != NV_SUCCESS ||
        (status = helper.setEncodingApplication(m_application->c_str())) != NV_SUCCESS ||
        (m_comment && (status = helper.setEncodingComment(m_comment->c_str())) != NV_SUCCESS) ||
        (status = helper.setFormatName("Pyrion/QV4")) != NV_SUCCESS || (status = helper.setSdkVersion()) != NV_SUCCESS) {
        return status;
    }
    if ((status = writeAreaOfInterest(helper, source)) != NV_SUCCESS) {
        return status;
    }
    // Taken out after writeImageProperties has run, so that it cannot put them back. For quantised
    // data a no-data pixel is set again further down.
    helper.removeNoDataPixel();
    helper.removeBackgroundPixel();
    const auto& ranges = m_params.getFloatRanges();
    NVIModificationFlags modifications =
        source.getModifications(NVIScene(0.0, 0.0, source.getWidth(), source.getHeight(), 1.0));
    if (!ranges.empty()) {
        modifications |= NVI_MOD_QUANTIZED;
    }
    // An area's size under the alpha rule is held as groups, like the
    // whole image's.
    const auto anyPositive = [](const std::vector<std::int64_t>& sizes) {
        return std::any_of(sizes.begin(), sizes.end(), [](std::int64_t size) { return size > 0; });
    };
    // Only sizes above 0 count as compression. Groups whose sizes are all 0, such as a lone
    // lossless group, leave the flag unset.
    const std::uint16_t groups = m_params.getBandGroupCount();
    if (m_params.getTargetSize() > 0 || m_params.getAOITargetSize() > 0 ||
        (groups > 0 && anyPositive(m_params.getGroupSizes())) ||
        (m_params.getAOIBandGroupCount() > 0 && anyPositive(m_params.getAOIGroupSizes()))) {
        modifications |= NVI_MOD_COMPRESSED;
    }
    // Two groups with a single band in the last is the shape the alpha rule makes, and it does not
    // count as compression per band. The map {0, 0, 0, 1} is therefore not flagged, while {0, 0,
    // 1, 1} is, and so is any map with three or more groups.
    if (m_params.getTargetSize() <= 0 && groups > 1 && (modifications & NVI_MOD_COMPRESSED) != 0) {
        const auto& map = m_params.getBandGroupMap();
        const std::uint16_t lastGroup = map.empty() ? 0 : map.back();
        const auto inLast = std::count(map.begin(), map.end(), lastGroup);
        if (groups >= 3 || inLast >= 2) {
            modifications |= NVI_MOD_COMPRESSED_PER_BAND;
        }
    }
    if ((status = helper.setModifications(modifications)) != NV_SUCCESS) {
        return status;
    }
    if (!ranges.empty()) {
        NVIPixel minimum(source.getPixelProps());
        NVIPixel maximum(source.getPixelProps());
        std::vector<float> steps;
        for (std::uint16_t b = 0; b < source.getNumBands() && b < ranges.size(); ++b) {
            minimum.setBandValue<float>(b, ranges[b].minimum);
            maximum.setBandValue<float>(b, ranges[b].maximum);
            steps.push_back(ranges[b].step);
        }
        if ((status = helper.setDynamicRange(minimum, maximum)) != NV_SUCCESS) {
            return status;
        }
        if (source.getNoDataPixel() != nullptr) {
            NVIPixel noData(source.getPixelProps());
            for (std::uint16_t b = 0; b < source.getNumBands() && b < ranges.size(); ++b) {
                // No-data lies 42 steps below the range, where computeValueRange makes room for
                // it: a minimum of 10 with step 0.5 gives 10 - 21 = -11.
                noData.setBandValue<float>(b, ranges[b].minimum - 42.0f * ranges[b].step);
            }
            if ((status = helper.setNoDataPixel(noData)) != NV_SUCCESS) {
                return status;
            }
        }
        if ((status = helper.setQuantizationScale(steps.data(), static_cast<std::uint16_t>(steps.size()))) !=
            NV_SUCCESS) {
            return status;
        }
    }
    metadata->sortRecords();

    // The filter measures what the encoder reads; it starts over with every
    // read, so its results describe one whole pass over the source.
    ImageStageRef encoded;
    encoded.reset(&source);
    NVIStatisticsFilter* statistics = nullptr;
    // The filter joins the chain only when something needs its results. The bare pointer stays
    // good after release() because encoded holds a reference, and MetadataAdder takes one of its
    // own.
    if (m_params.getGenerateStatistics() || m_params.getDynamicRangeFlags() != 0) {
        statistics = NVIStatisticsFilter::create();
        if (statistics == nullptr) {
            return kNoMemory;
        }
        status = statistics->initialize(&source);
        if (status == NV_SUCCESS) {
            encoded.reset(statistics);
        }
        statistics->release();
        if (status != NV_SUCCESS) {
            return status;
        }
    }

    QV3EncoderTool tool;
    // Has to come before applyParams, which reads the tool's settings and default colour codes.
    if ((status = tool.setup(*encoded.stage, ranges.empty() ? nullptr : ranges.data(), getProgressDelegate(),
                             getInterruptDelegate(), m_threadCount)) != NV_SUCCESS) {
        return status;
    }
    tool.setQV4Mode(true);
    tool.setAlwaysWriteGeoInfo(true);
    if ((status = applyParams(tool, defaultLevelCount(columns, rows), source)) != NV_SUCCESS) {
        return status;
    }
    try {
        // The metadata pointer is null once moved into the adder, so every edit made through
        // helper has to be finished by now.
        if ((status = tool.addMetadata(QV3MetadataKey(QV3MetadataKey::kClassic, 0, 0),
                                       new MetadataAdder(*this, std::move(metadata), statistics))) != NV_SUCCESS) {
            return status;
        }
        static const struct {
            const char* name;
            std::int32_t kind;
        } kBlobs[] = {{"xmp", QV3MetadataKey::kXMP},
                      {"exif", QV3MetadataKey::kExif},
                      {"iccprofile", QV3MetadataKey::kICCProfile},
                      {"photoshop", QV3MetadataKey::kPhotoshop}};
        // Blobs are asked of the original image, not of the filtered stage. One that the source
        // cannot supply is passed over without an error.
        for (const auto& blob : kBlobs) {
            std::unique_ptr<NVIOStreamInf> stream;
            if (original->getMetadataBlob(blob.name, stream) == NV_SUCCESS && stream) {
                if ((status = tool.addMetadata(QV3MetadataKey(blob.kind, 0, 0),
                                               new NVIMetadataBlobAdder(std::move(stream)))) != NV_SUCCESS) {
                    return status;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
    if ((status = writeBegin(scene)) != NV_SUCCESS) {
        return status;
    }
    NVIOStreamInf* output = getOutputStream();
    // Rate control with several passes spools coded subblocks beside the
    // output, and the plane data's items, which are only appended behind the
    // coded bytes once all of them are written, wait in a temporary file in
    // the same place: both grow with the image.
    std::string tempDirectory;
    // A bare file name has an empty parent, which is taken as the current folder.
    if (const NVFileSpec* spec = getOutputFileSpec(); spec != nullptr && !spec->isEmpty()) {
        const NVFileSpec parent = spec->getParent();
        tempDirectory = parent.isEmpty() ? std::string(".") : std::string(parent.getUTF8String());
        tool.setSpoolDirectory(tempDirectory);
    }
    m_scratchBytes = 0;
    // Declared before scratch, which refers to it, so that it is destroyed later.
    QV3ScratchFailure scratchFailure;
    tool.setScratchFailure(&scratchFailure);
    // What a failed encode says when the system refused one of its
    // temporary files: the file, the folder and the system's cause.
    const auto failed = [&](NVStatus failure) {
        if (scratchFailure.error != 0) {
            char reason[256];
            m_failureCause = "could not write a scratch file of the Pyrion encoder in '" +
                             shortenedForMessage(scratchFailure.folder) +
                             "': " + formatSystemReason(scratchFailure.error, reason, sizeof reason);
        }
        return abortWithStatus(failure);
    };
    std::unique_ptr<ScratchFile> scratch;
    if (m_tempStream == nullptr && output != nullptr) {
        scratch.reset(new (std::nothrow) ScratchFile(scratchFailure, tempDirectory));
        if (!scratch) {
            return abortWithStatus(kNoMemory);
        }
        std::FILE* file = qv3OpenTempFile(tempDirectory);
        if (file == nullptr) {
            // errno is read at once, before another call can change it.
            scratchFailure.note(errno, tempDirectory);
            return failed(PYRION_WRITE_ERROR);
        }
        // From here on the scratch object owns the file and closes it on every way out.
        scratch->initialize(file);
        if (!tool.setTempStream(scratch.get())) {
            return abortWithStatus(kBadTempStream);
        }
    }
    status = output != nullptr ? tool.encodeToStream(*output, true) : NV_NULL_POINTER;
    if (scratch) {
        // The end position tells how many bytes the temporary file took. It is measured after a
        // failed encode as well, and a negative position counts as 0.
        scratch->seek(0, NVIOStreamInf::End);
        m_scratchBytes = std::max<std::int64_t>(scratch->tell(), 0);
    }
    if (status != NV_SUCCESS) {
        return failed(status);
    }
    return writeEnd();
}

} // namespace Norvane
