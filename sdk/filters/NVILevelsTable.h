#pragma once
// A lookup table with one output for every value of an 8- or 16-bit sample
// type, in value order: entry k holds the output for the value min(T) + k.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace Norvane {

template <class T>
class NVILevelsTable {
public:
    static constexpr std::size_t kEntries = std::size_t(1) << (8 * sizeof(T));
    static constexpr T kMin = std::numeric_limits<T>::min();
    static constexpr T kMax = std::numeric_limits<T>::max();

    // Throws std::bad_alloc when the entries cannot be had.
    NVILevelsTable() : entries_(kEntries) { setIdentity(); }

    T lookup(T value) const { return entries_[std::size_t(std::int32_t(value) - std::int32_t(kMin))]; }
    T& entry(std::size_t k) { return entries_[k]; }
    const T& entry(std::size_t k) const { return entries_[k]; }

    void setIdentity()
    {
        for (std::size_t k = 0; k < kEntries; ++k) {
            entries_[k] = T(std::int32_t(kMin) + std::int32_t(k));
        }
    }
    bool isIdentity() const
    {
        for (std::size_t k = 0; k < kEntries; ++k) {
            if (entries_[k] != T(std::int32_t(kMin) + std::int32_t(k))) {
                return false;
            }
        }
        return true;
    }

    // A rounded output value stored with the type's bounds at and beyond
    // them; a value that is no number stores 0.
    static T storeRounded(double y)
    {
        if (std::isnan(y)) {
            return T(0);
        }
        const double rounded = std::floor(y + 0.5);
        if (rounded <= double(kMin)) {
            return kMin;
        }
        if (rounded >= double(kMax)) {
            return kMax;
        }
        return static_cast<T>(rounded);
    }

    // Input range [inLow, inHigh] onto [outLow, outHigh] through the power
    // 1 / gamma.
    void setLevels(double inLow, double inHigh, double gamma, double outLow, double outHigh)
    {
        const double inverseRange = 1.0 / (inHigh - inLow);
        const double exponent = 1.0 / gamma;
        for (std::size_t k = 0; k < kEntries; ++k) {
            const double v = double(std::int32_t(kMin) + std::int32_t(k));
            double t = (v - inLow) * inverseRange;
            t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
            double y = std::pow(t, exponent) * (outHigh - outLow) + outLow;
            y = y < outLow ? outLow : (y > outHigh ? outHigh : y);
            entries_[k] = storeRounded(y);
        }
    }

private:
    std::vector<T> entries_;
};

} // namespace Norvane
