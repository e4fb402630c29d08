/*
 * Adds to the QV3 reader its own band selection and a value range for images with per-plane
 * scaling. decodeBegin() checks the requested bands and either passes them straight to the decoder
 * tool or, when they are out of plane order or split a joint colour transform, records in m_planes
 * and m_positions which planes to decode and where each belongs. decodeStrip() uses that record to
 * point each decoded plane at the caller's band or at scratch memory, and decodeEnd() drops it. An
 * empty m_planes means the direct path, so the three calls must run in that order.
 */
#include "pyrion/readers/QV4SingleImageReader.h"

#include <algorithm>
#include <new>

#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/NVITypes.h"
#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionGeneration.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/readers/QV3FileSimpleDecoderTool.h"
#include "pyrion/readers/QV3FileSimpleImageSource.h"

namespace Norvane {

namespace {

constexpr NVStatus kFloatNeedsRanges = PYRION_FLOAT_NEEDS_QUANTIZATION;

// Colour transform codes of the YIQ transforms: their three colour planes
// are undone together.
bool isYIQTransform(std::uint32_t code) { return code == 4 || code == 7 || code == 10 || code == 13; }

} // namespace

QV4SingleImageReader* QV4SingleImageReader::create() { return new (std::nothrow) QV4SingleImageReader(); }

// Passing true tells the base that this reader selects the requested bands itself, which
// decodeBegin() does.
QV4SingleImageReader::QV4SingleImageReader() : QV3SingleImageReader(true) {}

NVStatus QV4SingleImageReader::deriveDynamicRange(const NVIPixel& props, NVIPixel& minimum, NVIPixel& maximum) const
{
    const QV3ImageInfo& info = m_imageSource->getImageInfo();
    if (info.sampleType != 13) {
        return QV3SingleImageReader::deriveDynamicRange(props, minimum, maximum);
    }
    const QV3PlaneRange* ranges = info.getPlaneRanges();
    if (!ranges) {
        return kFloatNeedsRanges;
    }
    minimum = props;
    maximum = props;
    for (std::uint16_t b = 0; b < props.getNumBands() && b < info.planeCount; ++b) {
        const double scale = ranges[b].scale;
        const double offset = ranges[b].offset;
        // The stored limits are mapped by each plane's scale and offset: with scale 0.5, offset
        // -10 and limits 0 and 1000, the band gets -10 and 490.
        minimum.getSample(b).setValueFromDouble(scale * info.valueMinimum + offset);
        maximum.getSample(b).setValueFromDouble(scale * info.valueMaximum + offset);
    }
    return NV_SUCCESS;
}

NVStatus QV4SingleImageReader::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    try {
        if (const NVStatus status = createDecoderTool()) {
            return status;
        }
        m_tool->setStripHeight(getStripHeight());
        // Cleared first, because entries left by an earlier decode would send decodeStrip() down
        // the remapping path.
        m_planes.clear();
        m_positions.clear();
        const QV3ImageInfo& info = m_imageSource->getImageInfo();
        const std::uint16_t bands = info.planeCount;
        std::vector<bool> marked(bands, false);
        bool orderBroken = false;
        std::int32_t previous = -1;
        const std::uint16_t requested = pixelProps.getNumBands();
        for (std::uint16_t i = 0; i < requested; ++i) {
            const std::uint16_t band = pixelProps.getSample(i).getIndex();
            // This check also guards the marked[band] access below, as marked has one entry per
            // plane.
            if (band >= bands) {
                return PYRION_BAD_BAND_SELECTION;
            }
            if (marked[band]) {
                // A band asked for twice would leave its later positions unwritten.
                return PYRION_BAND_SELECTED_TWICE;
            }
            marked[band] = true;
            if (static_cast<std::int32_t>(band) <= previous) {
                orderBroken = true;
            }
            previous = band;
        }
        bool addedColorPlanes = false;
        if (isYIQTransform(info.colorTransform) && bands >= 3) {
            const int colour = (marked[0] ? 1 : 0) + (marked[1] ? 1 : 0) + (marked[2] ? 1 : 0);
            // One or two of the three colour planes cannot be restored alone, so the rest are
            // added; with all three or none requested nothing is missing.
            if (colour == 1 || colour == 2) {
                marked[0] = marked[1] = marked[2] = true;
                addedColorPlanes = true;
            }
        }
        const NVIPixel& toolProps = m_tool->getPixelProps();
        if (addedColorPlanes || orderBroken) {
            // Planes are listed in ascending order, each with its index in the request, or -1 if
            // it was added for the transform alone. A request for {2, 0} gives planes {0, 2} and
            // positions {1, 0}; a request for {1} under a joint transform of three planes gives
            // planes {0, 1, 2} and positions {-1, 0, -1}.
            for (std::uint16_t p = 0; p < bands; ++p) {
                if (!marked[p]) {
                    continue;
                }
                std::int32_t position = -1;
                for (std::uint16_t i = 0; i < requested; ++i) {
                    if (pixelProps.getSample(i).getIndex() == p) {
                        position = i;
                        break;
                    }
                }
                m_planes.push_back(p);
                m_positions.push_back(position);
            }
            const NVIPixel subset(toolProps, m_planes.data(), static_cast<std::uint16_t>(m_planes.size()));
            return m_tool->readBegin(subset, scene);
        }
        std::vector<std::uint16_t> positions(requested);
        for (std::uint16_t i = 0; i < requested; ++i) {
            positions[i] = pixelProps.getSample(i).getIndex();
        }
        const NVIPixel request(toolProps, positions.data(), requested);
        return m_tool->readBegin(request, scene);
    } catch (...) {
        return statusFromException();
    }
}

NVStatus QV4SingleImageReader::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    if (!m_tool) {
        return PYRION_BAD_CONTEXT;
    }
    if (m_planes.empty()) {
        return m_tool->readStrip(buffer, stripScene);
    }
    try {
        const NVIPixel props(m_tool->getPixelProps(), m_planes.data(), static_cast<std::uint16_t>(m_planes.size()));
        const std::uint32_t total = buffer.getTotalNumCols();
        const std::uint32_t rows = buffer.getNumRows();
        // Planes may differ in sample size, so scratch is sized for the widest; 64 rows of 1000
        // columns at 2 bytes take 128000 bytes.
        std::size_t largest = 1;
        for (std::uint16_t i = 0; i < props.getNumBands(); ++i) {
            largest = std::max<std::size_t>(largest, getDataTypeNumBytes(props.getSample(i).getDataType()));
        }
        std::vector<std::uint8_t> scratch;
        std::vector<void*> pointers(m_planes.size());
        for (std::size_t i = 0; i < m_planes.size(); ++i) {
            if (m_positions[i] >= 0) {
                pointers[i] = buffer.getBandData(static_cast<std::uint16_t>(m_positions[i]));
            } else {
                // Unwanted planes share one buffer, as their samples are discarded. It spans the
                // total column count, because the target below applies that width to each band
                // alike.
                if (scratch.empty()) {
                    scratch.assign(static_cast<std::size_t>(rows) * total * largest, 0);
                }
                pointers[i] = scratch.data();
            }
        }
        NVISceneBuffer target(props, total, rows, 0, 0, buffer.getNumCols(), rows, pointers.data());
        return m_tool->readStrip(target, stripScene);
    } catch (...) {
        return statusFromException();
    }
}

NVStatus QV4SingleImageReader::decodeEnd()
{
    m_planes.clear();
    m_positions.clear();
    return m_tool ? m_tool->readEnd() : PYRION_BAD_CONTEXT;
}

} // namespace Norvane
