#pragma once
// The description of one QV3/QV4 member image: size, wavelet levels and the
// band table they imply, subblock geometry, sample type, colour codes, the
// optional encode region, and the layout of the bit-plane records. It is
// the body of the image header packet.
#include <cmath>
#include <cstdint>
#include <memory>

#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVITypes.h"

namespace Norvane {

// The value range of one plane of a floating-point image: a quantised sample
// q stands for q * scale + offset. Wire order is scale, then offset.
struct QV3PlaneRange {
    float offset = NAN;
    float maximum = NAN;
    float third = NAN;
    float scale = NAN;
};

struct QV3BandInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t subblockRows = 0;
    std::uint32_t subblockColumns = 0;
};

struct QV3Rect {
    std::int32_t x0 = 0;
    std::int32_t y0 = 0;
    std::int32_t x1 = -1;
    std::int32_t y1 = -1;
};

class QV3ImageInfo {
public:
    static constexpr std::uint8_t kMaxLevels = 62;

    // Header flag bits.
    static constexpr std::uint64_t kFlagDistortion = 0x4;
    static constexpr std::uint64_t kFlagKeyNumbers = 0x8;
    static constexpr std::uint64_t kFlagKeyWidth2 = 0x10;
    static constexpr std::uint64_t kFlagKeyWidth1 = 0x20;
    static constexpr std::uint64_t kFlagRegion = 0x8000;
    static constexpr std::uint64_t kFlagOption = 0x20000;
    static constexpr std::uint64_t kFlagPlaneRanges = 0x40000;
    // Bits that must be clear on reading: 0, 6, 8 to 14, 17 and 19 to 63.
    // Bit 18 announces the plane ranges that floating-point images carry.
    static constexpr std::uint64_t kFlagsRefused = ~std::uint64_t{0x580BE};

    QV3ImageInfo() = default;
    // Throws NVUtilException(8) when the copy cannot be made.
    QV3ImageInfo(const QV3ImageInfo& other);
    QV3ImageInfo& operator=(const QV3ImageInfo& other) = delete;
    ~QV3ImageInfo() = default;

    void copyConstruct(const QV3ImageInfo& other);
    bool operator==(const QV3ImageInfo& other) const;

    // Builds the band table: 2027 for more than 62 levels, 2012 out of memory,
    // 2028 when a band has more subblocks than 32-bit numbers can address.
    NVStatus computeBandLayout();
    // Replaces the plane ranges by a copy of plane-count records (null: none).
    // With validate every record must fit 32 bits (2024).
    NVStatus setPlaneRanges(const QV3PlaneRange* ranges, bool validate);
    const QV3PlaneRange* getPlaneRanges() const { return planeRanges.get(); }

    std::uint32_t samplePrecision() const;
    std::uint32_t bytesPerSample() const;
    std::uint8_t valueRangeBits() const;

    const QV3BandInfo& band(std::uint32_t k) const { return bands[k]; }
    std::uint32_t subblockIndex(std::uint32_t band, std::uint32_t row, std::uint32_t column) const;
    void subblockPosition(std::uint32_t band, std::uint32_t index, std::uint32_t& row, std::uint32_t& column) const;
    QV3Rect subblockRect(std::uint32_t band, std::uint32_t index) const;
    void subblockSize(std::uint32_t band, std::uint32_t index, std::int32_t& width, std::int32_t& height) const;

    NVStatus getLevelRect(std::int8_t level, bool levelIsAbsolute, bool useRegion, QV3Rect& out) const;
    NVStatus mapRectToLevel(std::int8_t level, const QV3Rect& rect, bool regionRelative, QV3Rect& out) const;

    // The header flags this description implies, keeping the other bits of
    // the given flags.
    std::uint64_t deriveFlags(std::uint64_t flags) const;
    // Fields 2 onward of the header body (the flags are read by the caller),
    // then the band layout. sampleTypeIsPrecision for body version 0.0.
    NVStatus readBody(NVIOStreamInf& stream, std::uint64_t flags, bool sampleTypeIsPrecision);
    // Fields 1 to 16 with the given flags, then region and plane ranges; a
    // flags value with the option bit stops with 2014 before the ranges.
    NVStatus writeBody(NVIOStreamInf& stream, std::uint64_t flags, bool sampleTypeIsPrecision) const;

    std::uint32_t imageNumber = 0xFFFFFFFFu;
    std::uint8_t levels = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t subblockSizeS = 0;
    std::uint16_t planeCount = 0;
    std::uint8_t bitPlanes = 0;
    std::uint32_t sampleType = 0;
    std::unique_ptr<QV3PlaneRange[]> planeRanges;
    std::int32_t valueMinimum = 0;
    std::int32_t valueMaximum = 0;
    std::uint32_t sourceColorCode = 0;
    std::uint32_t storedColorCode = 0;
    std::uint32_t colorTransform = 0;
    std::uint32_t reservedByte = 0;
    std::uint32_t filterByte = 0;
    std::uint32_t reservedWord = 0;
    std::uint32_t spare1 = 0;
    std::uint32_t spare2 = 0;
    std::uint8_t bandCount = 0;
    std::uint64_t subblockTotal = 0;
    std::unique_ptr<QV3BandInfo[]> bands;
    QV3Rect region{0, 1, -1, 0};
    std::uint8_t regionLevel = 0;
    bool regionSet = false;
    bool keyNumbersStored = false;
    std::uint8_t keyNumberWidth = 0;
    bool distortionStored = false;
    std::uint32_t subblockOrder = 0;
    std::uint32_t planeLayout = 0xFFFFFFFFu;
};

// Colour codes and sample types of the format and their pipeline meanings.
std::uint32_t qv3ColorBase(std::uint32_t code);
std::uint32_t qv3ColorBandCount(std::uint32_t code);
bool qv3ColorHasAlpha(std::uint32_t code);
std::uint32_t qv3ColorCodeFromColorSpace(NVIColorSpace colorSpace);
NVIColorSpace qv3ColorSpaceFromColorCode(std::uint32_t code);
std::uint32_t qv3SampleTypeBits(std::uint32_t type);
std::uint32_t qv3SampleTypePrecision(std::uint32_t type);
std::uint32_t qv3SampleTypeBytes(std::uint32_t type);
bool qv3SampleTypeIsSignedOrFloat(std::uint32_t type);
std::uint32_t qv3SampleTypeFromDataType(NVIDataType dataType);
NVIDataType qv3DataTypeFromSampleType(std::uint32_t type);
std::uint32_t qv3SampleTypeFromPrecision(std::uint32_t precision);

// Whether the quantised range of [minimum, maximum] at that step leaves the
// headroom the wavelet needs in 32 bits (4 bits, or 6 when wide).
bool rangeFitsIn32Bits(double scale, double minimum, double maximum, bool wide);
// The largest n with 2^(n+1) < min(width, height); 0 for small images.
std::uint8_t defaultLevelCount(std::int32_t width, std::int32_t height);

} // namespace Norvane
