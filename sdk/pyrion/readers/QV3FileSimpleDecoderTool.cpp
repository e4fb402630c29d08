/*
 * Runs one read as decodeBegin, then decodeStrip per strip, then decodeEnd, after initialize has
 * filled in the image properties once. decodeBegin maps the scene to a level and a rectangle in
 * that level's image coordinates, and keeps the rectangle and the shift for the strips to reuse.
 * Each of decodeBegin and decodeStrip opens the plane reads and hands them back through
 * releaseStreams, on failure too. A failed step drops the decoder, so later strips are refused
 * until a new decodeBegin succeeds.
 */
#include "pyrion/readers/QV3FileSimpleDecoderTool.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <vector>

#include <tbb/info.h>

#include "pyrion/wavelet/DecodeBase.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVUtilException.h"
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3Container.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/readers/QV3FileSimpleImageSource.h"
#include "pyrion/readers/QV3FileSimplePlaneSource.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedDataType = 50001;
constexpr NVStatus kUnsupportedColorSpace = 50019;
constexpr NVStatus kMagnificationOutOfRange = 50015;

std::int32_t defaultThreadCount()
{
    // The scheduler is asked once per process, even when several readers start together, and the
    // result is at least 1.
    static std::once_flag once;
    static std::int32_t count = 1;
    std::call_once(once, [] { count = std::max(1, static_cast<std::int32_t>(tbb::info::default_concurrency())); });
    return count;
}

// n at a level: ceil(n / 2^level), or n * 2^-level above full size.
bool sizeAtLevel(std::int32_t n, std::int32_t level, std::int32_t& out)
{
    if (level >= 0) {
        // The sum is formed in 64 bits so that rounding up cannot overflow: 1001 at level 2 gives
        // (1001 + 3) >> 2 = 251. From level 31 on, any positive size becomes 1.
        out = level >= 31 ? (n > 0 ? 1 : 0) : static_cast<std::int32_t>((static_cast<std::int64_t>(n) + (std::int64_t{1} << level) - 1) >> level);
        return true;
    }
    // Capping the shift at 32 keeps the 64-bit shift defined; levels below -31 are then refused
    // whatever the value. 1001 at level -2 gives 4004.
    const std::int64_t v = static_cast<std::int64_t>(n) << std::min(-level, 32);
    if (-level > 31 || v > INT32_MAX) {
        return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}

std::int32_t originAtLevel(std::int32_t v, std::int32_t level)
{
    // Origins round down where sizes round up: 101 at level 1 gives origin 50 but size 51. The
    // upward shift has no range check, so callers run sizeAtLevel on the same level first.
    return level >= 0 ? (level >= 31 ? 0 : v >> level) : static_cast<std::int32_t>(static_cast<std::int64_t>(v) << -level);
}

} // namespace

QV3FileSimpleDecoderTool* QV3FileSimpleDecoderTool::create()
{
    return new (std::nothrow) QV3FileSimpleDecoderTool();
}

QV3FileSimpleDecoderTool::QV3FileSimpleDecoderTool() : NVIImageReader(true) {}

QV3FileSimpleDecoderTool::~QV3FileSimpleDecoderTool()
{
    // The decoder was built on the base and the base on the client, so they go in the reverse
    // order of construction.
    m_decoder.reset();
    m_base.reset();
    m_client.reset();
}

std::int32_t QV3FileSimpleDecoderTool::magnificationToLevel(double magnification)
{
    // Rounds to the nearest level on the logarithmic scale. Magnification 1.0 gives floor(0.5) =
    // 0, 0.5 gives floor(1.5) = 1, 2.0 gives floor(-0.5) = -1; between levels, 0.75 stays at 0
    // while 0.7 moves to 1.
    return static_cast<std::int32_t>(std::floor(0.5 - std::log2(magnification)));
}

const char* QV3FileSimpleDecoderTool::getSourceName() const
{
    return m_planeSource ? m_planeSource->getImageSource().getContainer().getID() : nullptr;
}

NVStatus QV3FileSimpleDecoderTool::initialize(QV3FileSimplePlaneSource& planeSource, std::int32_t threadCount)
{
    try {
        // Only the pointer is kept, so the plane source must outlive this reader.
        m_planeSource = &planeSource;
        m_client.reset(planeSource.createPlaneStoreClient());
        if (!m_client) {
            return PYRION_OUT_OF_MEMORY;
        }
        m_threadCount = threadCount > 0 ? threadCount : defaultThreadCount();
        if (const NVStatus status = init(nullptr)) {
            return status;
        }
        const QV3ImageInfo& info = planeSource.getImageInfo();
        const QV3FileSimpleImageSource& source = planeSource.getImageSource();
        // Images with either reserved field set are refused before any property is taken from
        // them.
        if (info.reservedByte != 0 || info.reservedWord != 0) {
            return PYRION_BAD_ARGUMENT;
        }
        if (const NVStatus status = setDimensions(static_cast<std::uint32_t>(info.width),
                                                  static_cast<std::uint32_t>(info.height))) {
            return status;
        }
        const NVIColorSpace colorSpace = qv3ColorSpaceFromColorCode(info.sourceColorCode);
        if (colorSpace == 0) {
            return kUnsupportedColorSpace;
        }
        const NVIDataType dataType = qv3DataTypeFromSampleType(info.sampleType);
        if (dataType == 0) {
            return kUnsupportedDataType;
        }
        const NVIPixel props(colorSpace, info.planeCount, dataType);
        if (const NVStatus status = setPixelProps(props)) {
            return status;
        }
        const QV3GeoInfo& geo = source.getGeoInfo();
        if (const NVStatus status = setBackgroundPixel(geo.getBackgroundPixel())) {
            return status;
        }
        if (const NVStatus status = setNoDataPixel(geo.getNoDataPixel())) {
            return status;
        }
        NVIGeoCoord placement;
        // A placement recorded in the file is preferred; otherwise the default is derived from
        // this reader, which needs the dimensions set above.
        if (source.getGeoCoord(placement)) {
            if (const NVStatus status = setGeoCoord(placement)) {
                return status;
            }
        } else if (const NVStatus status = setDefaultGeoCoord(*this)) {
            return status;
        }
        NVIPixel minimum(props);
        NVIPixel maximum(props);
        const QV3PlaneRange* ranges = info.getPlaneRanges();
        for (std::uint16_t b = 0; b < info.planeCount; ++b) {
            double low = info.valueMinimum;
            double high = info.valueMaximum;
            // For this sample type the stored bounds go through each plane's own scale and offset.
            // With bounds 0 and 255, scale 0.5 and offset 10, the plane's range is 10 to 137.5.
            // Without plane ranges the stored bounds are used as they are.
            if (info.sampleType == 13 && ranges) {
                low = static_cast<double>(ranges[b].scale) * info.valueMinimum + ranges[b].offset;
                high = static_cast<double>(ranges[b].scale) * info.valueMaximum + ranges[b].offset;
            }
            minimum.getSample(b).setValueFromDouble(low);
            maximum.getSample(b).setValueFromDouble(high);
        }
        if (const NVStatus status = setDynamicRange(minimum, maximum)) {
            return status;
        }
        const std::int32_t levels = source.getNumLevels();
        // The smallest magnification comes from the source's level count, which is already reduced
        // for a region: 4 levels allow down to 1/16.
        if (const NVStatus status = setMagnification(std::ldexp(1.0, -levels), std::ldexp(1.0, 127))) {
            return status;
        }
        if (const NVStatus status = setStripHeight(16)) {
            return status;
        }
        // This is the whole image's level count, not the source's reduced one, because begin adds
        // the region's level before comparing. With 6 levels and a region at level 2, scene level
        // 4 is the last one accepted.
        m_levels = info.levels;
        return NV_SUCCESS;
    } catch (...) {
        return statusFromException(PYRION_OUT_OF_MEMORY);
    }
}

NVStatus QV3FileSimpleDecoderTool::getDimsAtMag(double magnification, std::uint32_t& width,
                                               std::uint32_t& height) const
{
    // Written as a negated range test so that a NaN magnification is refused as well.
    if (!(magnification >= getMinMagnification() && magnification <= getMaxMagnification())) {
        return kMagnificationOutOfRange;
    }
    if (!m_planeSource) {
        return PYRION_BAD_CONTEXT;
    }
    const std::int32_t level = magnificationToLevel(magnification);
    // The level is narrowed to eight bits below, so it must fit first.
    if (level < INT8_MIN || level > INT8_MAX) {
        return kMagnificationOutOfRange;
    }
    return m_planeSource->getImageSource().getDimsAtLevel(static_cast<std::int8_t>(level), width, height);
}

void QV3FileSimpleDecoderTool::dropDecoder()
{
    if (m_decoder) {
        // The status of end is discarded here, since callers are either replacing the decoder or
        // already reporting another failure.
        m_decoder->end();
        m_decoder.reset();
    }
}

NVStatus QV3FileSimpleDecoderTool::releaseStreams(NVStatus status)
{
    // Both releases run whatever came before, and the earliest failure is the one returned. A
    // failed release therefore turns a successful step into an error.
    const NVStatus ended = m_client ? m_client->endReads() : NV_SUCCESS;
    status = status != NV_SUCCESS ? status : ended;
    const NVStatus release = m_planeSource->getImageSource().getContainer().releaseStream();
    return status != NV_SUCCESS ? status : release;
}

NVStatus QV3FileSimpleDecoderTool::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    if (!m_planeSource || !m_client) {
        return PYRION_BAD_CONTEXT;
    }
    NVStatus status = m_client->beginReads();
    try {
        if (status == NV_SUCCESS) {
            status = begin(pixelProps, scene);
        }
    } catch (...) {
        status = statusFromException(PYRION_OUT_OF_MEMORY);
    }
    // Also covers a failed beginReads, where a decoder left from an earlier read must not serve
    // the new scene's strips.
    if (status != NV_SUCCESS) {
        dropDecoder();
    }
    return releaseStreams(status);
}

NVStatus QV3FileSimpleDecoderTool::begin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    const QV3ImageInfo& info = m_planeSource->getImageInfo();
    const std::int32_t level = magnificationToLevel(scene.getMagnification());
    const std::int32_t regionLevel = info.regionLevel;
    // The region is expressed at its own level of the full image, so that level is added to the
    // scene's. Scene level 1 on a region at level 2 decodes image level 3.
    const std::int32_t effective = level + regionLevel;
    if (effective > m_levels || level < INT8_MIN) {
        return PYRION_BAD_ARGUMENT;
    }
    std::int32_t levelWidth = 0;
    std::int32_t levelHeight = 0;
    if (!sizeAtLevel(info.width, effective, levelWidth) || !sizeAtLevel(info.height, effective, levelHeight)) {
        return PYRION_INTEGER_OVERFLOW;
    }
    // The image's region at the scene's level: where scene pixel (0, 0) lies.
    const QV3Rect& region = info.region;
    QV3Rect regionAtLevel;
    std::int32_t w = 0;
    std::int32_t h = 0;
    if (!sizeAtLevel(region.x1 - region.x0 + 1, level, w) || !sizeAtLevel(region.y1 - region.y0 + 1, level, h)) {
        return PYRION_INTEGER_OVERFLOW;
    }
    // The corners are inclusive. A region from 100 to 299 at level 1 has width 100 and origin 50,
    // so it spans 50 to 149.
    regionAtLevel.x0 = originAtLevel(region.x0, level);
    regionAtLevel.y0 = originAtLevel(region.y0, level);
    regionAtLevel.x1 = regionAtLevel.x0 + w - 1;
    regionAtLevel.y1 = regionAtLevel.y0 + h - 1;

    const NVIGeomRect rect = scene.getGeomRect();
    m_shiftX = regionAtLevel.x0;
    m_shiftY = regionAtLevel.y0;
    QV3Rect decode;
    // Scene pixels are shifted into level coordinates and clipped to the region. With origin 50,
    // scene columns 0 to 63 become 50 to 113, and columns left of scene pixel 0 are cut off.
    decode.x0 = std::max(rect.x0 + m_shiftX, regionAtLevel.x0);
    decode.y0 = std::max(rect.y0 + m_shiftY, regionAtLevel.y0);
    decode.x1 = std::min(rect.x1 + m_shiftX, regionAtLevel.x1);
    decode.y1 = std::min(rect.y1 + m_shiftY, regionAtLevel.y1);
    // An empty intersection is an error here, unlike in strip. The upper bounds catch a region
    // that reaches past the image.
    if (decode.x1 < decode.x0 || decode.y1 < decode.y0 || decode.x1 >= levelWidth || decode.y1 >= levelHeight) {
        return PYRION_BAD_ARGUMENT;
    }
    m_decodeRect = decode;

    // One bit per plane, lowest bit first: plane 10 is bit 2 of byte 1.
    std::vector<std::uint8_t> bits((info.planeCount + 7) / 8, 0);
    std::uint32_t selected = 0;
    for (std::uint16_t i = 0; i < pixelProps.getNumBands(); ++i) {
        const std::uint16_t band = pixelProps.getSample(i).getIndex();
        if (band >= info.planeCount) {
            return PYRION_BAD_BAND_SELECTION;
        }
        if ((bits[band / 8] >> (band % 8) & 1) == 0) {
            bits[band / 8] |= static_cast<std::uint8_t>(1u << (band % 8));
            ++selected;
        }
    }
    // Repeated bands set their bit only once, so 0, 2, 2 counts two planes against three bands and
    // is refused, as is an empty selection.
    if (selected != pixelProps.getNumBands() || selected == 0) {
        return PYRION_BAD_BAND_SELECTION;
    }
    m_client->setPlaneSelection(std::move(bits), info.planeCount);

    // The old decoder has to end while the base it was built on still exists.
    dropDecoder();
    m_base.reset();
    m_base.reset(new (std::nothrow) DecodeBase(info, *m_client, getInterruptDelegate(), m_threadCount));
    if (!m_base) {
        return PYRION_OUT_OF_MEMORY;
    }
    // The level check above keeps the first difference from going negative: 6 levels with
    // effective level 2 passes 4. Above full size the effective level is negative, and the
    // difference exceeds the image's level count.
    m_decoder.reset(PipelinedWaveletDecoder::create(decode, static_cast<std::uint8_t>(m_levels - effective),
                                                    levelHeight, levelWidth, static_cast<std::uint16_t>(selected),
                                                    static_cast<std::int8_t>(effective), info, *m_base));
    if (!m_decoder) {
        return PYRION_BAD_ARGUMENT;
    }
    return m_decoder->begin(static_cast<std::int32_t>(getStripHeight()), info.valueMinimum, info.valueMaximum);
}

NVStatus QV3FileSimpleDecoderTool::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    // Without a successful decodeBegin there is neither a decoder nor a valid rectangle and shift.
    if (!m_decoder) {
        return PYRION_BAD_ARGUMENT;
    }
    // One open of the plane data for the whole strip.
    NVStatus status = m_client->beginReads();
    try {
        if (status == NV_SUCCESS) {
            status = strip(buffer, stripScene);
        }
    } catch (...) {
        status = statusFromException(PYRION_OUT_OF_MEMORY);
    }
    // A strip that failed partway ends the whole read, so the caller has to start again with
    // decodeBegin.
    if (status != NV_SUCCESS) {
        dropDecoder();
    }
    return releaseStreams(status);
}

NVStatus QV3FileSimpleDecoderTool::strip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    const NVIGeomRect rect = stripScene.getGeomRect();
    // Uses the shift stored by begin, so strip scenes must have the same magnification as the
    // scene given there.
    const std::int32_t sx0 = rect.x0 + m_shiftX;
    const std::int32_t sy0 = rect.y0 + m_shiftY;
    const std::int32_t x0 = std::max(sx0, m_decodeRect.x0);
    const std::int32_t y0 = std::max(sy0, m_decodeRect.y0);
    const std::int32_t x1 = std::min(rect.x1 + m_shiftX, m_decodeRect.x1);
    const std::int32_t y1 = std::min(rect.y1 + m_shiftY, m_decodeRect.y1);
    if (x1 < x0 || y1 < y0) {
        // A strip outside the decoded rows decodes nothing.
        return NV_SUCCESS;
    }
    // Strips may divide the rows but not the columns: after clipping, each must span the full
    // decoded width. A wider strip is fine, as the excess is clipped.
    if (x0 != m_decodeRect.x0 || x1 != m_decodeRect.x1) {
        return PYRION_BAD_ARGUMENT;
    }
    // Where the decoded part starts inside the caller's buffer. If the strip starts at column 45
    // and the rectangle at 50, the offset is 5, and the window below leaves those five columns
    // out.
    const auto columnOffset = static_cast<std::uint32_t>(x0 - sx0);
    const auto rowOffset = static_cast<std::uint32_t>(y0 - sy0);
    const auto columns = static_cast<std::uint32_t>(x1 - x0 + 1);
    const auto rows = static_cast<std::uint32_t>(y1 - y0 + 1);
    // The clipped part must fit the buffer at its offset, or the window would reach beyond it.
    if (columnOffset + columns > buffer.getNumCols() || rowOffset + rows > buffer.getNumRows()) {
        return PYRION_BAD_ARGUMENT;
    }
    NVISceneBuffer window(buffer, columnOffset, rowOffset, columns, rows);
    return m_decoder->decodeStrip(y0, y1, window);
}

NVStatus QV3FileSimpleDecoderTool::decodeEnd()
{
    NVStatus status = NV_SUCCESS;
    if (m_decoder) {
        // Here the decoder's closing status does reach the caller, in contrast to dropDecoder.
        // With no decoder left after a failure, the result is success.
        status = m_decoder->end();
        m_decoder.reset();
    }
    if (m_base) {
        // The base object itself stays until the next begin replaces it or the reader is
        // destroyed; only its strips are given up.
        m_base->releaseStrips();
    }
    return status;
}

} // namespace Norvane
