#include "filters/NVINonUniformYIQKernel.h"

#include <cmath>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/NVISpecialValueMask.h"
#include "filters/NonUniformQuadratic.h"

namespace Norvane {

using PixelTransform::Quadratic;
using PixelTransform::clampToType;
using PixelTransform::unitGain;

template <class T>
class NVINonUniformYIQKernel::Imp : public NVINonUniformYIQKernel {
public:
    explicit Imp(const NVIPixel& pixelProps) : NVINonUniformYIQKernel(pixelProps) {}

    NVStatus reset() override { return NV_SUCCESS; }

    bool isIdentity() const override { return gain_.is(1.0) && offset_.is(0.0); }

    void setCoefficients(const double offsets[6], const double gains[6]) override
    {
        offset_.set(offsets);
        gain_.set(gains);
    }

    NVStatus begin(const NVIImageStage& previous, const NVIScene& scene, const NVIPixel& request) override
    {
        if (request.getNumBandsWithoutAlpha() < 3) {
            return NV_BAD_PARAMETER;
        }
        if (const NVStatus status = setPositionFrame(previous, scene)) {
            return status;
        }
        return special_.initialize(previous, request, std::uint32_t(scene.getNumCols()), 0, 0);
    }

    void apply(const NVIGeomRect&, const NVISceneBuffer&, const NVIGeomRect& destinationRect,
               NVISceneBuffer& destination) override
    {
        const std::uint32_t cols = std::uint32_t(destinationRect.x1 - destinationRect.x0 + 1);
        const std::uint32_t rowsCount = std::uint32_t(destinationRect.y1 - destinationRect.y0 + 1);
        if (destination.getPixelProps().getNumBandsWithoutAlpha() < 3) {
            return;
        }
        NVISceneBufferRows<T> rows;
        PixelTransform::buildRows(rows, destination);
        special_.mark(rows, rowsCount, cols);
        for (std::uint32_t r = 0; r < rowsCount; ++r) {
            T* line[3] = {rows.getRow(0, r), rows.getRow(1, r), rows.getRow(2, r)};
            const double y = (double(destinationRect.y0) + r - centreY_) * positionScale_;
            for (std::uint32_t c = 0; c < cols; ++c) {
                if (special_.isMarked(r, c)) {
                    continue;
                }
                const double x = (double(destinationRect.x0) + c - centreX_) * positionScale_;
                const std::int32_t intensity =
                    (std::int32_t(line[0][c]) + std::int32_t(line[1][c]) + std::int32_t(line[2][c])) / 3;
                const double target = clampToType<T>(offset_.at(x, y) + gain_.at(x, y) * double(intensity));
                for (int b = 0; b < 3; ++b) {
                    const double ratio = intensity <= 0 ? 1.0 : double(line[b][c]) / double(intensity);
                    line[b][c] = PixelTransform::storeTruncated<T>(ratio * target);
                }
            }
        }
        special_.avoidCollisions(rows, rowsCount, cols, 0, 0);
    }

    void end() override { special_.reset(); }

private:
    Quadratic gain_ = unitGain();
    Quadratic offset_;
    NVISpecialValueMask<T> special_;
};

NVINonUniformYIQKernel* NVINonUniformYIQKernel::create(const NVIPixel& pixelProps)
{
    return PixelTransform::createKernel<NVINonUniformYIQKernel, Imp>(pixelProps);
}

} // namespace Norvane
