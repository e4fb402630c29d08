#pragma once
// The position-dependent coefficients of the non-uniform kernels and their
// gamma tables.
#include <cmath>
#include <cstddef>
#include <limits>

#include "filters/NVILevelsTable.h"

namespace Norvane {

namespace PixelTransform {

// c0 + c1 a + c2 b + c3 a^2 + c4 a b + c5 b^2 at the position (a, b).
struct Quadratic {
    double c[6] = {0, 0, 0, 0, 0, 0};

    double at(double a, double b) const { return c[0] + c[1] * a + c[2] * b + c[3] * a * a + c[4] * a * b + c[5] * b * b; }
    bool is(double c0) const { return c[0] == c0 && c[1] == 0 && c[2] == 0 && c[3] == 0 && c[4] == 0 && c[5] == 0; }
    void set(const double* values)
    {
        for (int i = 0; i < 6; ++i) {
            c[i] = values[i];
        }
    }
};

inline Quadratic unitGain()
{
    Quadratic q;
    q.c[0] = 1.0;
    return q;
}

template <class T>
double clampToType(double value)
{
    constexpr double low = std::numeric_limits<T>::min();
    constexpr double high = std::numeric_limits<T>::max();
    return value < low ? low : (value > high ? high : value);
}

// Entry k: floor((k / (2^bits - 1))^(1 / gamma) x (2^bits - 1) + min(T) + 0.5), clamped.
template <class T>
void buildGammaTable(NVILevelsTable<T>& table, double gamma)
{
    const double top = double(NVILevelsTable<T>::kEntries - 1);
    const double exponent = 1.0 / gamma;
    for (std::size_t k = 0; k < NVILevelsTable<T>::kEntries; ++k) {
        const double y = std::pow(double(k) / top, exponent) * top + double(NVILevelsTable<T>::kMin);
        table.entry(k) = NVILevelsTable<T>::storeRounded(y);
    }
}

} // namespace PixelTransform

} // namespace Norvane
