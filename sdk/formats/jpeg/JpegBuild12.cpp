// The libjpeg code over the 12-bit build, whose samples reach the scene
// buffers as UINT16 values in 0..4095.
#include <cstdint>

#include "formats/jpeg/JpegLib12.h"

namespace Norvane::JpegBuild12 {
using namespace ::jpeg12;
} // namespace Norvane::JpegBuild12

#define NV_JPEG_BUILD JpegBuild12
#define NV_JPEG_SAMPLE_T std::uint16_t
#define NV_JPEG_MAX 4095
#define NV_JPEG_EIGHT_BIT false

#include "formats/jpeg/JpegBuilds.h"
#include "formats/jpeg/JpegBuild.inc"
