#include "filters/NVINonUniformPerBandKernel.h"

#include <cmath>
#include <vector>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/NVISpecialValueMask.h"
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
        if (const NVStatus status = PixelTransform::entriesForRequest(request, bands_, requestBands_)) {
            return status;
        }
        return special_.initialize(previous, request, std::uint32_t(scene.getNumCols()), 0, 0);
    }

    void apply(const NVIGeomRect&, const NVISceneBuffer&, const NVIGeomRect& destinationRect,
               NVISceneBuffer& destination) override
    {
        const std::uint32_t cols = std::uint32_t(destinationRect.x1 - destinationRect.x0 + 1);
        const std::uint32_t rowsCount = std::uint32_t(destinationRect.y1 - destinationRect.y0 + 1);
        NVISceneBufferRows<T> rows;
        PixelTransform::buildRows(rows, destination);
        special_.mark(rows, rowsCount, cols);
        for (std::uint16_t b = 0; b < requestBands_.size(); ++b) {
            const Band* band = requestBands_[b];
            if (!band) {
                continue;
            }
            for (std::uint32_t r = 0; r < rowsCount; ++r) {
                T* line = rows.getRow(b, r);
                const double y = (double(destinationRect.y0) + r - centreY_) * positionScale_;
                for (std::uint32_t c = 0; c < cols; ++c) {
                    if (special_.isMarked(r, c)) {
                        continue;
                    }
                    const double x = (double(destinationRect.x0) + c - centreX_) * positionScale_;
                    const double value =
                        clampToType<T>(std::floor(band->gain.at(x, y) * double(line[c]) + band->offset.at(x, y) + 0.5));
                    line[c] = band->gamma.lookup(static_cast<T>(value == value ? value : 0.0));
                }
            }
        }
        special_.avoidCollisions(rows, rowsCount, cols, 0, 0);
    }

    void end() override
    {
        requestBands_.clear();
        special_.reset();
    }

private:
    std::vector<Band> bands_;
    std::vector<const Band*> requestBands_;
    NVISpecialValueMask<T> special_;
};

NVINonUniformPerBandKernel* NVINonUniformPerBandKernel::create(const NVIPixel& pixelProps)
{
    return PixelTransform::createKernel<NVINonUniformPerBandKernel, Imp>(pixelProps);
}

} // namespace Norvane
