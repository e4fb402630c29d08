/*
 * Blends one output row at a time: first along the columns on two neighbouring source rows, then
 * between the two results. The base class supplies the row pointers, column pairs and fractions.
 */
#pragma once
// Bilinear resampling over the 2 x 2 source pixels at and after each
// position, in the arithmetic type A.
#include "geometry/NVIResampler.h"

namespace Norvane {

template <class T, class A>
class BiLinear final : public NVIResampler {
public:
    explicit BiLinear(bool centerSampling) : NVIResampler(dataTypeOfSample<T>(), 0, 1, false, centerSampling) {}

protected:
    void resampleRow(void* destinationRow, std::int32_t u, double fy) override {
        const T* r0 = reinterpret_cast<const T*>(row(u));
        const T* r1 = reinterpret_cast<const T*>(row(u + 1));
        T* dst = static_cast<T*>(destinationRow);
        const A wy = A(fy);
        for (std::int32_t i = 0; i < dstCols_; ++i) {
            const std::int32_t* c = columns(i);
            const A fx = A(columnFraction(i));
            const A a0 = A(r0[c[0]]);
            const A b0 = A(r1[c[0]]);
            const A top = a0 + (A(r0[c[1]]) - a0) * fx;
            const A bottom = b0 + (A(r1[c[1]]) - b0) * fx;
            // Neighbours 10 and 20 at fx 0.25 give 12.5; with 30 below and wy 0.5 the result is
            // 21.25.
            dst[i] = storeInterpolated<T>(top + (bottom - top) * wy);
        }
    }
};

} // namespace Norvane
