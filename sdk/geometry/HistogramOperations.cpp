/*
 * Counts an image's samples into one histogram per band plus one of weighted brightness, working
 * on a reduced decode of the image. The entry point that loads or computes first tries a stored
 * file, then decodes a thumbnail if it was given none, counts over it and stores the result.
 * Counting first settles the weights and the rule for leaving pixels out, then runs one template
 * instance for the buffer's sample type. Failures come back as status codes, except that a failing
 * row table throws.
 */
#include "geometry/HistogramOperations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIImageStage.h"
#include "geometry/NVIMultiResFilter.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/NVISceneBufferRows.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedDatatype = 50201;
constexpr double kLevelSnapBias = 0.4150374992788438;

// How pixels are left out: not at all, by equality with one exclusion pixel, by a match with two
// of them, or by an alpha threshold.
enum class Variant { Plain, OneValue, TwoValue, Alpha };

// Copies the raw bytes as T, so the band must hold that type; accumulatePixelHistogram checks this
// before it passes an exclusion pixel on.
template <class T>
T rawValue(const NVIPixel& pixel, std::uint16_t band)
{
    T value;
    std::memcpy(&value, pixel.getSample(band).getValueAddr(), sizeof(T));
    return value;
}

// Floating-point values go in as they are; the integer types used here have at most 16 bits, so
// the cast to int32 loses nothing.
template <class T>
void addBandSample(NVIHistogram& histogram, T value)
{
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        histogram.addSample(value);
    } else {
        histogram.addBinnedSample(static_cast<std::int32_t>(value));
    }
}

// There is one weight per colour band, so the size of weights gives n, and in the Alpha variant
// band n of the buffer is alpha. The caller has checked window and layout; neither is checked
// again here.
template <class T>
NVStatus accumulate(const NVISceneBuffer& buffer, std::uint32_t x0, std::uint32_t y0, std::uint32_t cols,
                    std::uint32_t rows, Variant variant, const NVIPixel* first, const NVIPixel* second,
                    double alphaThreshold, const std::vector<double>& weights, NVIPixelHistogram& histograms)
{
    NVISceneBufferRows<T> table;
    const NVStatus status = table.initialize(buffer);
    if (status != NV_SUCCESS) {
        throw NVUtilException(status);
    }
    const auto n = static_cast<std::uint16_t>(weights.size());
    std::vector<T> e1(n);
    std::vector<T> e2(n);
    for (std::uint16_t k = 0; k < n; ++k) {
        if (first) {
            e1[k] = rawValue<T>(*first, k);
        }
        if (second) {
            e2[k] = rawValue<T>(*second, k);
        }
    }
    T threshold{};
    if constexpr (std::is_same_v<T, float>) {
        threshold = static_cast<float>(alphaThreshold);
    } else if constexpr (std::is_same_v<T, double>) {
        threshold = alphaThreshold;
    } else {
        // Truncated toward zero; the dynamic range lies within the type.
        const double clamped = std::clamp(std::trunc(alphaThreshold), double(std::numeric_limits<T>::lowest()),
                                          double(std::numeric_limits<T>::max()));
        threshold = static_cast<T>(clamped);
    }

    std::vector<NVIHistogram*> bandHistograms(n);
    for (std::uint16_t k = 0; k < n; ++k) {
        bandHistograms[k] = histograms.getHistogram(k);
    }
    NVIHistogram* alpha = variant == Variant::Alpha ? histograms.getHistogram(n) : nullptr;
    // Index -1 is the histogram that takes the weighted sum of the bands.
    NVIHistogram& whole = *histograms.getHistogram(-1);

    for (std::uint32_t r = y0; r < y0 + rows; ++r) {
        for (std::uint32_t c = x0; c < x0 + cols; ++c) {
            bool counted = true;
            switch (variant) {
            case Variant::Plain:
                break;
            // A pixel is left out when each band equals the exclusion value. With 255, 255, 255
            // excluded, 255, 255, 254 still counts. A NaN sample equals nothing, so its pixel
            // counts too.
            case Variant::OneValue: {
                bool all = true;
                for (std::uint16_t k = 0; k < n && all; ++k) {
                    all = table.getRow(k, r)[c] == e1[k];
                }
                counted = !all;
                break;
            }
            // Each band is compared on its own with both values: with 0, 0, 0 and 255, 255, 255 a
            // pixel 0, 255, 0 is left out as well.
            case Variant::TwoValue: {
                bool all = true;
                for (std::uint16_t k = 0; k < n && all; ++k) {
                    const T s = table.getRow(k, r)[c];
                    all = s == e1[k] || s == e2[k];
                }
                counted = !all;
                break;
            }
            // The alpha sample is counted even for a pixel whose colours are then skipped, so the
            // alpha histogram covers the whole window.
            case Variant::Alpha: {
                const T s = table.getRow(n, r)[c];
                addBandSample(*alpha, s);
                counted = s >= threshold;
                break;
            }
            }
            if (!counted) {
                continue;
            }
            // With the RGB weights, 100, 50, 200 gives 30 + 30 + 20 = 80.
            double luminance = 0.0;
            for (std::uint16_t k = 0; k < n; ++k) {
                const T s = table.getRow(k, r)[c];
                addBandSample(*bandHistograms[k], s);
                luminance += static_cast<double>(s) * weights[k];
            }
            whole.addSample(luminance);
        }
    }
    return NV_SUCCESS;
}

} // namespace

// Checks the arguments, settles weights and exclusion rule, and hands over to accumulate for the
// sample type. The window sums are formed in 64 bits, because x0 + cols could wrap in 32 and pass
// the check.
NVStatus accumulatePixelHistogram(const NVISceneBuffer& buffer, std::uint32_t x0, std::uint32_t y0,
                                  std::uint32_t cols, std::uint32_t rows, const NVIImageStage& stage,
                                  NVIPixelHistogram& pixelHistogram)
{
    const NVIPixel& pixel = buffer.getPixelProps();
    const std::uint16_t n = pixel.getNumBandsWithoutAlpha();
    // The window must lie in the buffer and the histograms fit its layout.
    if (std::uint64_t{x0} + cols > buffer.getNumCols() || std::uint64_t{y0} + rows > buffer.getNumRows() ||
        pixelHistogram.getPixel().getNumBands() != pixel.getNumBands() ||
        (pixel.hasAlpha() && n >= pixel.getNumBands())) {
        return NV_BAD_PARAMETER;
    }
    // Samples are added as the buffer's type, so each histogram must have been set up for the same
    // one.
    for (std::uint16_t b = 0; b < pixel.getNumBands(); ++b) {
        if (pixelHistogram.getHistogram(b)->getDataType() != pixel.getSample(b).getDataType()) {
            return NV_BAD_PARAMETER;
        }
    }

    std::vector<double> weights;
    // Equal weights give the plain mean, 0.25 each for four bands; without colour bands the
    // division is avoided.
    try {
        weights.assign(n, n ? 1.0 / n : 0.0);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    // The three weights add up to 1, so the sum stays in the range of the samples; bands after the
    // third do not contribute.
    if (pixel.getColorSpaceWithoutAlpha() == NVI_CS_RGB) {
        const double rgb[3] = {0.3, 0.6, 0.1};
        for (std::uint16_t k = 0; k < n; ++k) {
            weights[k] = k < 3 ? rgb[k] : 0.0;
        }
    }

    Variant variant = Variant::Plain;
    const NVIPixel* first = nullptr;
    const NVIPixel* second = nullptr;
    double threshold = 0.0;
    // Alpha takes precedence: no-data and background pixels are not looked at when the buffer has
    // it.
    if (pixel.hasAlpha()) {
        variant = Variant::Alpha;
        const NVIPixel& minimum = stage.getMinDynamicRange();
        const NVIPixel& maximum = stage.getMaxDynamicRange();
        if (minimum.getNumBands() <= n || maximum.getNumBands() <= n) {
            return NV_BAD_PARAMETER;
        }
        // Midpoint of the alpha range: 0 and 255 give 127.5, which accumulate truncates to 127 for
        // unsigned bytes, so an alpha of 127 counts.
        threshold = (maximum.getSample(n).getValueAsDouble() + minimum.getSample(n).getValueAsDouble()) * 0.5;
    } else {
        // An exclusion pixel must name every colour band and hold the
        // buffer's data type, or its raw values mean nothing here.
        const auto usable = [&](const NVIPixel* p) {
            if (!p || p->getNumBands() < n) {
                return false;
            }
            for (std::uint16_t k = 0; k < n; ++k) {
                if (p->getSample(k).getDataType() != pixel.getSample(k).getDataType()) {
                    return false;
                }
            }
            return true;
        };
        const NVIPixel* noData = usable(stage.getNoDataPixel()) ? stage.getNoDataPixel() : nullptr;
        const NVIPixel* background = usable(stage.getBackgroundPixel()) ? stage.getBackgroundPixel() : nullptr;
        if (noData && background && *noData != *background) {
            variant = Variant::TwoValue;
            first = noData;
            second = background;
        } else if (noData || background) {
            variant = Variant::OneValue;
            first = noData ? noData : background;
        }
    }

    switch (pixel.getDataType()) {
    case NVI_SINT8:
        return accumulate<std::int8_t>(buffer, x0, y0, cols, rows, variant, first, second, threshold, weights,
                                       pixelHistogram);
    case NVI_UINT8:
        return accumulate<std::uint8_t>(buffer, x0, y0, cols, rows, variant, first, second, threshold, weights,
                                        pixelHistogram);
    case NVI_SINT16:
        return accumulate<std::int16_t>(buffer, x0, y0, cols, rows, variant, first, second, threshold, weights,
                                        pixelHistogram);
    case NVI_UINT16:
        return accumulate<std::uint16_t>(buffer, x0, y0, cols, rows, variant, first, second, threshold, weights,
                                         pixelHistogram);
    case NVI_FLOAT32:
        return accumulate<float>(buffer, x0, y0, cols, rows, variant, first, second, threshold, weights,
                                 pixelHistogram);
    case NVI_FLOAT64:
        return accumulate<double>(buffer, x0, y0, cols, rows, variant, first, second, threshold, weights,
                                  pixelHistogram);
    default:
        return kUnsupportedDatatype;
    }
}

NVStatus decodeThumbnail(NVIImageStage& stage, std::unique_ptr<NVISceneBuffer>& buffer)
{
    // Releases on each way out. The filter's holder is declared after the stage's, so the filter
    // goes first, while the stage is still held.
    struct Held {
        NVIImageStage* stage;
        ~Held()
        {
            if (stage) {
                stage->release();
            }
        }
    };
    stage.retain();
    const Held heldStage{&stage};
    const NVIPixel& pixel = stage.getPixelProps();
    const double width = stage.getWidth();
    const double height = stage.getHeight();
    // Before snapping, 4096 x 1024 gives sqrt(1/16 x 1/4) = 1/8, hence 512 x 128 = 65,536 pixels.
    // A 128 x 128 image gives 2, which is why the next line caps at 1.
    double m = snapMagnificationToLevel(std::sqrt(256.0 / width * 256.0 / height), kLevelSnapBias);
    m = std::min(1.0, m);

    NVIImageStage* source = &stage;
    Held heldFilter{nullptr};
    if (stage.getMinMagnification() > m) {
        NVIMultiResFilter* filter = NVIMultiResFilter::create();
        if (!filter) {
            return NV_OUT_OF_MEMORY;
        }
        // Held before it is initialized, so a failure there still releases it.
        heldFilter.stage = filter;
        const NVStatus status = filter->initializeDefault(&stage);
        if (status != NV_SUCCESS) {
            return status;
        }
        source = filter;
    }
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    NVStatus status = source->getDimsAtMag(m, w, h);
    if (status != NV_SUCCESS) {
        return status;
    }
    const NVIScene scene(0.0, 0.0, w, h, m);
    buffer.reset(new (std::nothrow) NVISceneBuffer(pixel, w, h));
    if (!buffer) {
        return NV_OUT_OF_MEMORY;
    }
    return source->read(*buffer, scene);
}

NVStatus loadOrComputeHistogram(NVIImageStage& stage, std::unique_ptr<NVISceneBuffer>& thumbnail,
                                const NVFileSpec& imageFileSpec, std::unique_ptr<NVIPixelHistogram>& pixelHistogram)
{
    NVFileSpec sideFile;
    // Stays false without an image file, as there is then no place to store the result.
    bool mayWrite = false;
    if (!imageFileSpec.isEmpty()) {
        sideFile = imageFileSpec.replaceSuffix("histogram");
        mayWrite = true;
        if (sideFile.exists()) {
            pixelHistogram = NVIPixelHistogram::create(stage.getPixelProps());
            if (!pixelHistogram) {
                return NV_OUT_OF_MEMORY;
            }
            if (pixelHistogram->readFromFile(sideFile) == NV_SUCCESS) {
                return NV_SUCCESS;
            }
            pixelHistogram.reset();
            // A side file of another pixel layout is replaced; anyone
            // else's file of that name is not ours to overwrite.
            mayWrite = NVIPixelHistogram::isHistogramFile(sideFile);
        }
    }
    // A thumbnail passed in is used as it is, and one decoded here stays with the caller for
    // reuse.
    if (!thumbnail) {
        const NVStatus status = decodeThumbnail(stage, thumbnail);
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    pixelHistogram = NVIPixelHistogram::create(stage.getPixelProps());
    if (!pixelHistogram) {
        return NV_OUT_OF_MEMORY;
    }
    const NVStatus status = accumulatePixelHistogram(*thumbnail, 0, 0, thumbnail->getNumCols(),
                                                     thumbnail->getNumRows(), stage, *pixelHistogram);
    if (status != NV_SUCCESS) {
        return status;
    }
    if (mayWrite) {
        // The histograms stand without the file; a failed write costs only
        // the next request a new computation.
        (void)pixelHistogram->writeToFile(sideFile);
    }
    return NV_SUCCESS;
}

} // namespace Norvane
