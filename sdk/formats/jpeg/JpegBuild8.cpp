// The libjpeg code over the system's 8-bit build.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <cstdint>

static_assert(BITS_IN_JSAMPLE == 8, "the system libjpeg is expected to be the 8-bit build");

#define NV_JPEG_BUILD JpegBuild8
#define NV_JPEG_SAMPLE_T std::uint8_t
#define NV_JPEG_MAX 255
#define NV_JPEG_EIGHT_BIT true

#include "formats/jpeg/JpegBuilds.h"
#include "formats/jpeg/JpegBuild.inc"
