#pragma once
// A colour matrix with offsets over the bands without alpha: output band k =
// o[k] + sum over i of A[k][i] x input band i, truncated toward zero and
// clamped to the sample type. The colour setters follow the matrices of the
// CSS filter effects (saturate, hue-rotate, sepia) and apply to the first
// three bands; on images with fewer bands they change nothing.
#include <cstdint>
#include <vector>

#include "filters/NVIPixelTransformKernel.h"

namespace Norvane {

class NVIUniformAffineKernel : public NVIPixelTransformKernel {
public:
    // A new identity kernel for the props; null for a data type other than
    // UINT8, SINT8, UINT16 and SINT16, and when out of memory.
    static NVIUniformAffineKernel* create(const NVIPixel& pixelProps);

    // Applies M (output c = sum of M[c][j] x input j, row by row) after the
    // kernel's current matrix.
    void setColorMatrix(const double matrix[3][3]);
    // 1 = unchanged, 0 = grey.
    void setSaturate(double amount);
    void setHueRotate(double degrees);
    // 0 = unchanged, 1 = full sepia.
    void setSepia(double amount);
    // Stored row `band` (below the bands without alpha): the weights of input
    // band `band` for every output band, then the offset of output band
    // `band`; n + 1 values.
    void setMatrixRow(std::uint16_t band, const double* values);

    bool isIdentity() const override;
    NVStatus reset() override;

protected:
    explicit NVIUniformAffineKernel(const NVIPixel& pixelProps);

    template <class T>
    class Imp;

    // Weight of input i for output k, and offset of output k.
    double weight(std::uint16_t input, std::uint16_t output) const { return matrix_[input * (n_ + 1) + output]; }
    double offset(std::uint16_t output) const { return matrix_[output * (n_ + 1) + n_]; }

    std::uint16_t n_;
    // Row i: the weights of input band i (n values), then the offset of
    // output band i.
    std::vector<double> matrix_;
};

} // namespace Norvane
