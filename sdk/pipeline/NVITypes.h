#pragma once
// The sample data-type and colour-space codes shared by every image, the
// arithmetic on them, and the magnification-level helpers shared by readers
// and filters.
#include <cstdint>

#include "foundation/LevelArithmetic.h"
#include "foundation/NVStatus.h"

namespace Norvane {

using NVIDataType = std::uint32_t;
constexpr NVIDataType NVI_DATATYPE_UNKNOWN = 0;
constexpr NVIDataType NVI_UINT8 = 1;
constexpr NVIDataType NVI_SINT8 = 2;
constexpr NVIDataType NVI_UINT16 = 3;
constexpr NVIDataType NVI_SINT16 = 4;
constexpr NVIDataType NVI_UINT32 = 5;
constexpr NVIDataType NVI_SINT32 = 6;
constexpr NVIDataType NVI_FLOAT32 = 7;
constexpr NVIDataType NVI_FLOAT64 = 8;

// Bits 8..15: number of colour bands (0xFF any), bits 0..7: the model,
// 0x10000: the last band is alpha, 0x20000: that alpha is premultiplied.
using NVIColorSpace = std::uint32_t;
constexpr NVIColorSpace NVI_CS_UNKNOWN = 0;
constexpr NVIColorSpace NVI_CS_GRAYSCALE = 0x0101;
constexpr NVIColorSpace NVI_CS_PALETTE = 0x0102;
constexpr NVIColorSpace NVI_CS_RGB = 0x0301;
constexpr NVIColorSpace NVI_CS_CMY = 0x0302;
constexpr NVIColorSpace NVI_CS_YIQ = 0x0303;
constexpr NVIColorSpace NVI_CS_RGBK = 0x0401;
constexpr NVIColorSpace NVI_CS_CMYK = 0x0402;
constexpr NVIColorSpace NVI_CS_YIQK = 0x0403;
constexpr NVIColorSpace NVI_CS_MULTISPECTRAL = 0xFF01;
constexpr NVIColorSpace NVI_CS_ALPHA = 0x10000;
constexpr NVIColorSpace NVI_CS_PREMULTIPLIED = 0x30000;

// The colour role of one band.
using NVISampleColor = std::uint32_t;
constexpr NVISampleColor NVI_COLOR_NONE = 0;
constexpr NVISampleColor NVI_COLOR_RED = 1;
constexpr NVISampleColor NVI_COLOR_GREEN = 2;
constexpr NVISampleColor NVI_COLOR_BLUE = 3;
constexpr NVISampleColor NVI_COLOR_CYAN = 4;
constexpr NVISampleColor NVI_COLOR_MAGENTA = 5;
constexpr NVISampleColor NVI_COLOR_YELLOW = 6;
constexpr NVISampleColor NVI_COLOR_BLACK = 7;
constexpr NVISampleColor NVI_COLOR_GRAY = 8;
constexpr NVISampleColor NVI_COLOR_OTHER = 9;
constexpr NVISampleColor NVI_COLOR_ALPHA = 10;
constexpr NVISampleColor NVI_COLOR_PREMULTIPLIED_ALPHA = 11;

// Bit set stating what a pipeline did to the source pixels of a scene.
using NVIModificationFlags = std::uint32_t;
constexpr NVIModificationFlags NVI_MOD_LOSSLESS = 0;
constexpr NVIModificationFlags NVI_MOD_UNKNOWN = 0x1;
constexpr NVIModificationFlags NVI_MOD_COMPRESSED = 0x2;
constexpr NVIModificationFlags NVI_MOD_CROPPED = 0x4;
constexpr NVIModificationFlags NVI_MOD_EMBEDDED = 0x8;
constexpr NVIModificationFlags NVI_MOD_SCALED = 0x10;
constexpr NVIModificationFlags NVI_MOD_MASKED = 0x20;
constexpr NVIModificationFlags NVI_MOD_INTERPRETED_ALPHA = 0x40;
constexpr NVIModificationFlags NVI_MOD_REORDERED_BANDS = 0x80;
constexpr NVIModificationFlags NVI_MOD_TRANSFORMED_COLORSPACE = 0x100;
constexpr NVIModificationFlags NVI_MOD_CHANGED_DATATYPE = 0x200;
constexpr NVIModificationFlags NVI_MOD_ALTERED_COLOR = 0x400;
constexpr NVIModificationFlags NVI_MOD_MOSAICKED = 0x800;
constexpr NVIModificationFlags NVI_MOD_REPROJECTED = 0x1000;
constexpr NVIModificationFlags NVI_MOD_WATERMARKED = 0x2000;
constexpr NVIModificationFlags NVI_MOD_OVERLAID = 0x4000;
constexpr NVIModificationFlags NVI_MOD_COMPRESSED_PER_BAND = 0x8000;
constexpr NVIModificationFlags NVI_MOD_QUANTIZED = 0x10000;
constexpr NVIModificationFlags NVI_MOD_OPAQUE_ALPHA = 0x20000;

// The one capability a stage may be asked about: it delivers any
// magnification in its range, not only powers of two.
constexpr std::int32_t NVI_CAPABILITY_ANY_MAGNIFICATION = 1;

class NVIImage;

// Data types.
std::uint32_t getDataTypeNumBytes(NVIDataType type);
double getDataTypeMinValue(NVIDataType type);
double getDataTypeMaxValue(NVIDataType type);
bool isFloatDataType(NVIDataType type);
bool isIntegerDataType(NVIDataType type);
bool isSignedDataType(NVIDataType type);
// Neither of the two is an 8-bit type.
bool areDataTypesWiderThan8Bits(NVIDataType a, NVIDataType b);

// Colour spaces.
std::uint16_t getNumBandsOfColorSpace(NVIColorSpace code);
NVIColorSpace getColorSpaceWithoutAlpha(NVIColorSpace code);
bool colorSpaceHasAlpha(NVIColorSpace code);
bool colorSpaceIsPremultiplied(NVIColorSpace code);
// The code's colour part with the other's alpha bits.
NVIColorSpace colorSpaceWithAlphaOf(NVIColorSpace code, NVIColorSpace other);
// The colour role given to the band at a position when a pixel is built for
// a colour space (alpha bits ignored).
NVISampleColor getDefaultSampleColor(NVIColorSpace code, std::uint32_t position);

// Dynamic-range window and level.
void spanToCenterAndSize(double first, double last, double& center, double& size);
void centerAndSizeToSpan(double size, double center, double& first, double& last);

// Float to integer with the range checked: NaN gives 0, values beyond the
// 32-bit range give its nearest end.
std::int32_t saturateToInt32(double value);

// Magnification levels: level n has magnification 2^-n.
double getMagnificationOfLevel(std::int32_t level);
std::int32_t getLevelOfMagnification(double magnification);
double snapMagnificationToLevel(double magnification, double bias);
double snapMagnificationToImageLevel(double magnification, const NVIImage& image, double bias);
std::uint32_t getNumLevelsForSize(std::uint32_t width, std::uint32_t height, std::uint32_t limit);
double getMagnificationForSize(std::uint32_t width, std::uint32_t height, std::uint32_t limit);
// The largest power-of-two magnification at which the smaller side stays
// below 2^31.
double getMaxMagnificationForSize(std::uint32_t width, std::uint32_t height);
NVStatus computeDimsAtMagnification(std::uint32_t width, std::uint32_t height, double magnification,
                                    std::uint32_t& outWidth, std::uint32_t& outHeight);
bool isNearPowerOfTwo(double magnification);

// SDK version.
void getSdkVersion(std::uint32_t& major, std::uint32_t& minor, std::uint32_t& revision,
                   std::uint32_t& build, const char*& suffix);
const char* getSdkVersionString();

} // namespace Norvane
