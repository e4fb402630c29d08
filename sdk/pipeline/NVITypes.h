#pragma once
// The sample data-type and colour-space codes shared by every image.
#include <cstdint>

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

} // namespace Norvane
