/*
 * Corrects each band in place with a gain and offset that depend on pixel position, then a gamma
 * table. reset creates one identity entry per band without alpha, and setCoefficients fills them
 * in. begin fixes the position frame and resolves the requested bands to entries, apply uses both
 * for each strip, and end drops them.
 */
#include "filters/NVINonUniformPerBandKernel.h"

#include <cmath>
#include <vector>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/KernelPasses.h"
#include "filters/NonUniformQuadratic.h"

namespace Norvane {

using PixelTransform::Quadratic;
using PixelTransform::clampToType;
using PixelTransform::buildGammaTable;
using PixelTransform::unitGain;

template <class T>
class NVINonUniformPerBandKernel::Imp : public NVINonUniformPerBandKernel {
public:
    struct Band {
        Quadratic gain = unitGain();
        Quadratic offset;
        NVILevelsTable<T> gamma;
    };

    explicit Imp(const NVIPixel& pixelProps) : NVINonUniformPerBandKernel(pixelProps) {}

    NVStatus reset() override
    {
        try {
            bands_.assign(pixelProps_.getNumBandsWithoutAlpha(), Band());
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
        return NV_SUCCESS;
    }

    bool isIdentity() const override
    {
        for (const Band& band : bands_) {
            if (!band.gain.is(1.0) || !band.offset.is(0.0) || !band.gamma.isIdentity()) {
                return false;
            }
        }
        return true;
    }

    void setCoefficients(std::uint16_t band, const double offsets[6], const double gains[6], double gamma) override
    {
        // Before reset has run there are no entries, so every band is ignored here.
        if (band >= bands_.size()) {
            return;
        }
        bands_[band].offset.set(offsets);
        bands_[band].gain.set(gains);
        buildGammaTable(bands_[band].gamma, gamma);
    }

    NVStatus begin(const NVIImageStage& previous, const NVIScene& scene, const NVIPixel& request) override
    {
        if (const NVStatus status = setPositionFrame(previous, scene)) {
            return status;
        }
        // requestBands_ points into bands_, so reset must not run between begin and end.
        if (const NVStatus status = PixelTransform::entriesForRequest(request, bands_, requestBands_)) {
            return status;
        }
        return pass_.begin(previous, scene, request);
    }

    void apply(const NVIGeomRect&, const NVISceneBuffer&, const NVIGeomRect& destinationRect,
               NVISceneBuffer& destination) override
    {
        const auto transformRow = [&](NVISceneBufferRows<T>& rows, std::uint32_t r, std::uint32_t cols) {
            // Positions start from the rectangle's place in the image, so a pixel gets the same
            // gain whichever strip holds it: y0 100, row 5 and centre 50 give 55 before scaling.
            const double y = (double(destinationRect.y0) + r - centreY_) * positionScale_;
            for (std::uint16_t b = 0; b < requestBands_.size(); ++b) {
                const Band* band = requestBands_[b];
                // A requested band without an entry keeps its samples.
                if (!band) {
                    continue;
                }
                T* line = rows.getRow(b, r);
                pass_.eachPixel(r, cols, [&](std::uint32_t c) {
                    const double x = (double(destinationRect.x0) + c - centreX_) * positionScale_;
                    // With gain 1.5 and offset 2, a UINT8 sample of 200 gives floor(302.5) = 302,
                    // clamped to 255.
                    const double value =
                        clampToType<T>(std::floor(band->gain.at(x, y) * double(line[c]) + band->offset.at(x, y) + 0.5));
                    // The self-comparison fails for NaN alone, which becomes 0 because casting it
                    // to an integer type is undefined.
                    line[c] = band->gamma.lookup(static_cast<T>(value == value ? value : 0.0));
                });
            }
        };
        pass_.apply(destinationRect, destination, transformRow);
    }

    void end() override
    {
        requestBands_.clear();
        pass_.end();
    }

private:
    std::vector<Band> bands_;
    std::vector<const Band*> requestBands_;
    PixelTransform::PointKernelPass<T> pass_;
};

NVINonUniformPerBandKernel* NVINonUniformPerBandKernel::create(const NVIPixel& pixelProps)
{
    return PixelTransform::createKernel<NVINonUniformPerBandKernel, Imp>(pixelProps);
}

} // namespace Norvane
