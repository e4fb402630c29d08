/*
 * Derives pixel descriptions from an existing one, either with one more band for alpha or with the
 * alpha left out. Both functions turn the exceptions they catch and failed allocations into a null
 * result, so callers have to test the pointer.
 */
#include "pipeline/AlphaPixel.h"

#include <new>

#include "foundation/NVUtilException.h"

namespace Norvane {

std::unique_ptr<NVIPixel> makePixelWithAlpha(const NVIPixel& pixel) {
    try {
        if (pixel.hasAlpha())
            return std::make_unique<NVIPixel>(pixel);
        const std::uint16_t n = pixel.getNumBands();
        std::unique_ptr<NVISample[]> samples(new (std::nothrow) NVISample[std::size_t(n) + 1]);
        // With 65535 bands, n + 1 would wrap to 0 in the 16-bit band count.
        if (!samples || n == 0xFFFF)
            return nullptr;
        for (std::uint16_t b = 0; b < n; ++b)
            samples[b] = pixel.getSample(b);
        // Bands of mixed types have no common type; the alpha band then
        // takes the last band's so that it always has a size.
        NVIDataType type = pixel.getDataType();
        if (type == NVI_DATATYPE_UNKNOWN && n > 0)
            type = pixel.getSample(n - 1).getDataType();
        samples[n] = NVISample(n, NVI_COLOR_ALPHA, type);
        return std::make_unique<NVIPixel>(samples.get(), std::uint16_t(n + 1), pixel.getColorSpace() | NVI_CS_ALPHA);
    } catch (const NVUtilException&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<NVIPixel> makePixelWithoutAlpha(const NVIPixel& pixel) {
    try {
        const std::uint16_t n = pixel.getNumBandsWithoutAlpha();
        // The spare element keeps the array non-empty when n is 0.
        std::unique_ptr<std::uint16_t[]> positions(new (std::nothrow) std::uint16_t[std::size_t(n) + 1]);
        if (!positions)
            return nullptr;
        // Positions 0 to n - 1 pick the leading bands: four bands with alpha last give 0, 1, 2.
        for (std::uint16_t b = 0; b < n; ++b)
            positions[b] = b;
        return std::make_unique<NVIPixel>(pixel, positions.get(), n);
    } catch (const NVUtilException&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace Norvane
