/*
 * Applies a colour matrix with offsets to an image, in place. The setters edit matrix_, which is
 * stored with one row per input band. begin() rearranges it into requestMatrix_, with one row per
 * output band in the request's own band order, and apply() runs that over each pixel the pass
 * visits. matrix_ has no size until reset() has succeeded, so reset() must come before the
 * setters, isIdentity() and begin(). Matrix changes made after begin() take effect at the next
 * begin(), since apply() reads just the rearranged copy.
 */
#include "filters/NVIUniformAffineKernel.h"

#include <cmath>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/KernelPasses.h"

namespace Norvane {

template <class T>
class NVIUniformAffineKernel::Imp : public NVIUniformAffineKernel {
public:
    explicit Imp(const NVIPixel& pixelProps) : NVIUniformAffineKernel(pixelProps) {}

    NVStatus begin(const NVIImageStage& previous, const NVIScene& scene, const NVIPixel& request) override
    {
        if (const NVStatus status = setPositionFrame(previous, scene)) {
            return status;
        }
        const std::uint16_t bands = request.getNumBandsWithoutAlpha();
        try {
            // The request's band k is the kernel's band index(k); bands the
            // kernel does not know pass through.
            requestMatrix_.assign(std::size_t(bands) * (bands + 1), 0.0);
            accumulators_.assign(bands, 0.0);
            for (std::uint16_t k = 0; k < bands; ++k) {
                const std::uint16_t outputBand = PixelTransform::kernelBandOf(request, k);
                // Each row belongs to one output band: its input weights, then its offset. With 3
                // bands a row is 4 doubles and row 2 starts at index 8.
                double* row = &requestMatrix_[std::size_t(k) * (bands + 1)];
                for (std::uint16_t i = 0; i < bands; ++i) {
                    const std::uint16_t inputBand = PixelTransform::kernelBandOf(request, i);
                    // Both bands go through the request's mapping. If request bands 0, 1, 2 are
                    // kernel bands 2, 1, 0, row 0 becomes weight(2, 2), weight(1, 2), weight(0, 2)
                    // and offset(2).
                    if (outputBand < n_ && inputBand < n_) {
                        row[i] = weight(inputBand, outputBand);
                    } else {
                        // An unknown output band gets weight 1 for itself and 0 for the rest. An
                        // unknown input adds 0 to a known output.
                        row[i] = k == i ? 1.0 : 0.0;
                    }
                }
                row[bands] = outputBand < n_ ? offset(outputBand) : 0.0;
            }
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
        bands_ = bands;
        return pass_.begin(previous, scene, request);
    }

    void apply(const NVIGeomRect&, const NVISceneBuffer&, const NVIGeomRect& destinationRect,
               NVISceneBuffer& destination) override
    {
        const std::uint16_t bands = bands_;
        std::vector<T*> line(bands);
        double* acc = accumulators_.data();
        const auto transformRow = [&](NVISceneBufferRows<T>& rows, std::uint32_t r, std::uint32_t cols) {
            for (std::uint16_t b = 0; b < bands; ++b) {
                line[b] = rows.getRow(b, r);
            }
            pass_.eachPixel(r, cols, [&](std::uint32_t c) {
                for (std::uint16_t k = 0; k < bands; ++k) {
                    // Each sum starts from the offset, the last entry of the row, so the loops
                    // below add just the weighted inputs.
                    acc[k] = requestMatrix_[std::size_t(k) * (bands + 1) + bands];
                }
                for (std::uint16_t i = 0; i < bands; ++i) {
                    const double input = double(line[i][c]);
                    for (std::uint16_t k = 0; k < bands; ++k) {
                        acc[k] += input * requestMatrix_[std::size_t(k) * (bands + 1) + i];
                    }
                }
                // Storing waits until every sum is complete, because line is both input and
                // output. Writing band 0 earlier would feed its new value into the other bands.
                for (std::uint16_t k = 0; k < bands; ++k) {
                    line[k][c] = PixelTransform::storeTruncated<T>(acc[k]);
                }
            });
        };
        pass_.apply(destinationRect, destination, transformRow);
    }

    void end() override
    {
        requestMatrix_.clear();
        accumulators_.clear();
        pass_.end();
    }

private:
    std::vector<double> requestMatrix_;
    std::vector<double> accumulators_;
    std::uint16_t bands_ = 0;
    PixelTransform::PointKernelPass<T> pass_;
};

NVIUniformAffineKernel* NVIUniformAffineKernel::create(const NVIPixel& pixelProps)
{
    return PixelTransform::createKernel<NVIUniformAffineKernel, Imp>(pixelProps);
}

NVIUniformAffineKernel::NVIUniformAffineKernel(const NVIPixel& pixelProps)
    : NVIPixelTransformKernel(pixelProps), n_(pixelProps.getNumBandsWithoutAlpha())
{
}

NVStatus NVIUniformAffineKernel::reset()
{
    try {
        // There are n_ rows of n_ + 1 values, the last of each being an offset, so the row stride
        // is n_ + 1. With n_ = 3 the ones set below land at indices 0, 5 and 10.
        matrix_.assign(std::size_t(n_) * (n_ + 1), 0.0);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    for (std::uint16_t i = 0; i < n_; ++i) {
        matrix_[std::size_t(i) * (n_ + 1) + i] = 1.0;
    }
    return NV_SUCCESS;
}

bool NVIUniformAffineKernel::isIdentity() const
{
    for (std::uint16_t i = 0; i < n_; ++i) {
        for (std::uint16_t j = 0; j <= n_; ++j) {
            // The comparison is exact, so a tiny rounding residue already counts as a change.
            // Column n_ is the offset; i never equals n_, so it is compared with 0.
            if (matrix_[std::size_t(i) * (n_ + 1) + j] != (i == j ? 1.0 : 0.0)) {
                return false;
            }
        }
    }
    return true;
}

void NVIUniformAffineKernel::setColorMatrix(const double m[3][3])
{
    if (n_ < 3) {
        return;
    }
    // The current transform of the first three bands, then M: the new weight
    // of input i for output c is sum over j of M[c][j] x old weight of input
    // i for output j. Offsets and the other bands stay.
    double old[3][3];
    // The old weights are copied first because the loop below overwrites the same entries of
    // matrix_ while later sums still need them. As the result builds on the old weights,
    // successive colour setters compound.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            old[i][j] = weight(std::uint16_t(i), std::uint16_t(j));
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (int j = 0; j < 3; ++j) {
                sum += m[c][j] * old[i][j];
            }
            matrix_[std::size_t(i) * (n_ + 1) + c] = sum;
        }
    }
}

void NVIUniformAffineKernel::setSaturate(double s)
{
    const double t = 1.0 - s;
    // Every row sums to t + s = 1, so equal inputs keep their value up to rounding. For s = 0.5
    // the first row is 0.6065, 0.3575, 0.036.
    const double m[3][3] = {
        {0.213 * t + s, 0.715 * t, 0.072 * t},
        {0.213 * t, 0.715 * t + s, 0.072 * t},
        {0.213 * t, 0.715 * t, 0.072 * t + s},
    };
    setColorMatrix(m);
}

void NVIUniformAffineKernel::setHueRotate(double degrees)
{
    const double a = degrees * 3.141592653589793 / 180.0;
    const double c = std::cos(a);
    const double s = std::sin(a);
    // 1 - 0.715, as the other entries are 1 minus their weight.
    const double f = 1.0 - 0.715;
    // At 0 degrees c = 1 and s = 0, which leaves the identity up to rounding. In each row the c
    // terms and the s terms cancel, so rows sum to 1 at any angle.
    const double m[3][3] = {
        {0.213 + 0.787 * c - 0.213 * s, 0.715 - 0.715 * c - 0.715 * s, 0.072 - 0.072 * c + 0.928 * s},
        {0.213 - 0.213 * c + 0.143 * s, 0.715 + f * c + 0.140 * s, 0.072 - 0.072 * c - 0.283 * s},
        {0.213 - 0.213 * c - 0.787 * s, 0.715 - 0.715 * c + 0.715 * s, 0.072 + 0.928 * c + 0.072 * s},
    };
    setColorMatrix(m);
}

void NVIUniformAffineKernel::setSepia(double x)
{
    // At x = 1 the first row is 0.393, 0.769, 0.189, which sums to 1.351. Bright pixels can thus
    // exceed the sample range and rely on the clamp when stored.
    const double m[3][3] = {
        {1.0 - 0.607 * x, 0.769 * x, 0.189 * x},
        {0.349 * x, 1.0 - 0.314 * x, 0.168 * x},
        {0.272 * x, 0.534 * x, 1.0 - 0.869 * x},
    };
    setColorMatrix(m);
}

void NVIUniformAffineKernel::setMatrixRow(std::uint16_t band, const double* values)
{
    if (band >= n_ || !values) {
        return;
    }
    // The row is replaced, not combined with the current one. It mixes two roles: the weights
    // belong to this input band, the last value to the output band of the same number.
    for (std::uint16_t j = 0; j <= n_; ++j) {
        matrix_[std::size_t(band) * (n_ + 1) + j] = values[j];
    }
}

} // namespace Norvane
