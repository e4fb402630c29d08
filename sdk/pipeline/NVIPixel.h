#pragma once
// An ordered set of samples with a colour space code: the pixel description
// of every image and buffer and, with values filled in, a background,
// no-data, minimum or maximum pixel.
#include <cstdint>
#include <cstring>
#include <memory>

#include "pipeline/NVISample.h"

namespace Norvane {

class NVIPixel {
public:
    // The constructors throw NVUtilException(8) when the sample array cannot
    // be allocated.
    NVIPixel();
    // With samples: built from them for the requested colour space; without:
    // numBands samples of the data type coloured for the colour space.
    NVIPixel(NVIColorSpace colorSpace, std::uint16_t numBands, NVIDataType dataType,
             const NVISample* samples = nullptr);
    NVIPixel(const NVISample* samples, std::uint16_t count, NVIColorSpace colorSpace);
    NVIPixel(const NVIPixel& other);
    // The source's samples at the listed positions, in list order; positions
    // past the source's bands are skipped.
    NVIPixel(const NVIPixel& source, const std::uint16_t* positions, std::uint16_t count);
    // The same with another requested colour space.
    NVIPixel(const NVIPixel& source, const std::uint16_t* positions, std::uint16_t count,
             NVIColorSpace colorSpace);
    NVIPixel& operator=(const NVIPixel& other);
    virtual ~NVIPixel();

    bool operator==(const NVIPixel& other) const;
    bool operator!=(const NVIPixel& other) const { return !(*this == other); }

    std::uint16_t getNumBands() const { return numBands_; }
    std::uint16_t getNumBandsWithoutAlpha() const;
    NVIColorSpace getColorSpace() const { return colorSpace_; }
    NVIColorSpace getColorSpaceWithoutAlpha() const { return Norvane::getColorSpaceWithoutAlpha(colorSpace_); }
    bool hasAlpha() const { return colorSpaceHasAlpha(colorSpace_); }
    NVIDataType getDataType() const;
    bool isSigned() const;
    std::uint32_t getMaxBytesPerSample() const;
    std::uint32_t getNumBytes() const;
    std::uint32_t getNumBytesWithoutAlpha() const;
    // The position must be below getNumBands().
    NVISample& getSample(std::uint16_t position) { return samples_[position]; }
    const NVISample& getSample(std::uint16_t position) const { return samples_[position]; }
    NVISample* getSamples() { return samples_.get(); }
    const NVISample* getSamples() const { return samples_.get(); }
    // Every sample's index, in a new array; 8 when it cannot be allocated.
    NVStatus getSampleIndices(std::unique_ptr<std::uint16_t[]>& indices) const;
    bool hasNonColorBands() const;
    bool areSamplesAtTypeMin() const;
    bool areSamplesAtTypeMax() const;

    // Per-sample conversion statuses are ignored.
    void setSampleValuesFromDouble(double value);    // colour bands only
    void setAllSampleValuesFromDouble(double value); // alpha included
    void setSampleValuesToMin();
    void setSampleValuesToMax();
    // The other's colour values through double; own colour bands beyond the
    // other's take its last colour value. Nothing happens when the other has
    // no colour band.
    void copyColorValues(const NVIPixel& other);
    // copyColorValues, then the alpha value when both have alpha.
    void copyValues(const NVIPixel& other);

    // Typed access to one band's value, or to every band's.
    template <class T>
    T getBandValue(std::uint16_t band) const {
        T v;
        std::memcpy(&v, samples_[band].getValueAddr(), sizeof v);
        return v;
    }
    template <class T>
    void setBandValue(std::uint16_t band, T value) {
        std::memcpy(samples_[band].getValueAddr(), &value, sizeof value);
    }
    template <class T>
    void setAllBandValues(T value) {
        for (std::uint16_t b = 0; b < numBands_; ++b)
            setBandValue(b, value);
    }
    template <class T>
    void setBandValues(const T* values) {
        for (std::uint16_t b = 0; b < numBands_; ++b)
            setBandValue(b, values[b]);
    }

    // Every own sample's index must address a band of the target (50018)
    // of the same data type (50016).
    NVStatus checkSampleMap(const NVIPixel& target) const;
    NVStatus checkCompatible(const NVIPixel& other, bool compareColorSpaces) const;
    NVStatus checkCompatibleIgnoringAlpha(const NVIPixel& other) const;

    // Re-colours the samples for a new colour space code.
    NVStatus setColorSpace(NVIColorSpace code);

protected:
    void buildFromSamples(const NVISample* source, std::uint32_t sourceCount, const std::uint16_t* positions,
                          std::uint32_t count);
    void buildForColorSpace(NVIDataType dataType, std::uint16_t numBands);

private:
    static std::unique_ptr<NVISample[]> allocateSamples(std::uint32_t count);

    std::unique_ptr<NVISample[]> samples_;
    std::uint16_t numBands_;
    NVIColorSpace colorSpace_;
};

} // namespace Norvane
