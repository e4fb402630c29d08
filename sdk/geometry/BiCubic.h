#pragma once
// Bicubic resampling over the 4 x 4 source pixels around each position with
// the cubic convolution kernel of Keys at a = -1, in the arithmetic type A.
// Results are clamped into the sample type's range before they are stored.
#include <limits>

#include "geometry/NVIResampler.h"

namespace Norvane {

template <class T, class A>
class BiCubic final : public NVIResampler {
public:
    explicit BiCubic(bool centerSampling)
        : NVIResampler(dataTypeOfSample<T>(), -1, 2, false, centerSampling),
          minValue_(std::numeric_limits<T>::lowest()), maxValue_(std::numeric_limits<T>::max()) {}

    double getMinValue() const { return minValue_; }
    double getMaxValue() const { return maxValue_; }

protected:
    void resampleRow(void* destinationRow, std::int32_t u, double fy) override {
        const T* rows[4] = {reinterpret_cast<const T*>(row(u - 1)), reinterpret_cast<const T*>(row(u)),
                            reinterpret_cast<const T*>(row(u + 1)), reinterpret_cast<const T*>(row(u + 2))};
        T* dst = static_cast<T*>(destinationRow);
        const A ty = A(fy);
        for (std::int32_t i = 0; i < dstCols_; ++i) {
            const std::int32_t* c = columns(i);
            const A tx = A(columnFraction(i));
            A p[4];
            for (int k = 0; k < 4; ++k) {
                const T* r = rows[k];
                p[k] = cubic(A(r[c[0]]), A(r[c[1]]), A(r[c[2]]), A(r[c[3]]), tx);
            }
            A v = cubic(p[0], p[1], p[2], p[3], ty);
            if (v < A(minValue_))
                v = A(minValue_);
            else if (v > A(maxValue_))
                v = A(maxValue_);
            dst[i] = storeInterpolated<T>(v);
        }
    }

private:
    static A cubic(A p0, A p1, A p2, A p3, A t) {
        const A a = p1 - p0 - p2 + p3;
        const A b = A(2) * (p0 - p1) + p2 - p3;
        const A c = p2 - p0;
        return ((a * t + b) * t + c) * t + p1;
    }

    double minValue_;
    double maxValue_;
};

} // namespace Norvane
