#pragma once
// Nearest-neighbour resampling: the source sample nearest to each position
// is copied bit for bit.
#include <cstring>

#include "geometry/NVIResampler.h"

namespace Norvane {

template <class T, class A>
class NearestNeighbor final : public NVIResampler {
public:
    explicit NearestNeighbor(bool centerSampling)
        : NVIResampler(dataTypeOfSample<T>(), 0, 0, true, centerSampling) {}

protected:
    void resampleRow(void* destinationRow, std::int32_t u, double /*fy*/) override {
        const unsigned char* src = row(u);
        unsigned char* dst = static_cast<unsigned char*>(destinationRow);
        for (std::int32_t i = 0; i < dstCols_; ++i)
            std::memcpy(dst + std::size_t(i) * sizeof(T), src + std::size_t(columns(i)[0]) * sizeof(T), sizeof(T));
    }
};

} // namespace Norvane
