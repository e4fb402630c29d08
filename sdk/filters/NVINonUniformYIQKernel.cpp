/*
 * Rescales the mean intensity of three bands by a gain and an offset that depend on position, in
 * place. A shared pass object drives the rows and pixels, and the code here supplies the
 * arithmetic for one row. A read goes begin, apply for the strips, then end.
 */
#include "filters/NVINonUniformYIQKernel.h"

#include <cmath>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/KernelPasses.h"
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
        return pass_.begin(previous, scene, request);
    }

    void apply(const NVIGeomRect&, const NVISceneBuffer&, const NVIGeomRect& destinationRect,
               NVISceneBuffer& destination) override
    {
        if (destination.getPixelProps().getNumBandsWithoutAlpha() < 3) {
            return;
        }
        const auto transformRow = [&](NVISceneBufferRows<T>& rows, std::uint32_t r, std::uint32_t cols) {
            T* line[3] = {rows.getRow(0, r), rows.getRow(1, r), rows.getRow(2, r)};
            // Positions count from the rectangle's corner, not from the buffer's, so a pixel gets
            // the same gain and offset however the read is cut into strips.
            const double y = (double(destinationRect.y0) + r - centreY_) * positionScale_;
            pass_.eachPixel(r, cols, [&](std::uint32_t c) {
                const double x = (double(destinationRect.x0) + c - centreX_) * positionScale_;
                const std::int32_t intensity =
                    (std::int32_t(line[0][c]) + std::int32_t(line[1][c]) + std::int32_t(line[2][c])) / 3;
                const double target = clampToType<T>(offset_.at(x, y) + gain_.at(x, y) * double(intensity));
                for (int b = 0; b < 3; ++b) {
                    // Bands 96, 64 and 32 have intensity 64; with gain 1.5 and offset 0 the target
                    // is 96 and the bands become 144, 96 and 48. Intensity 0 would divide by zero,
                    // so ratio 1 gives all three bands the target itself.
                    const double ratio = intensity <= 0 ? 1.0 : double(line[b][c]) / double(intensity);
                    line[b][c] = PixelTransform::storeTruncated<T>(ratio * target);
                }
            });
        };
        pass_.apply(destinationRect, destination, transformRow);
    }

    // The filter calls this after a failed begin too, so it has to work when pass_ was not begun.
    void end() override { pass_.end(); }

private:
    Quadratic gain_ = unitGain();
    Quadratic offset_;
    PixelTransform::PointKernelPass<T> pass_;
};

NVINonUniformYIQKernel* NVINonUniformYIQKernel::create(const NVIPixel& pixelProps)
{
    return PixelTransform::createKernel<NVINonUniformYIQKernel, Imp>(pixelProps);
}

} // namespace Norvane
