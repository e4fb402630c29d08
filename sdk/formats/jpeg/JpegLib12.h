#pragma once
// The 12-bit libjpeg build (tools/build-jpeg12). Its functions carry the
// prefix "nvj12_" (mapped by nvjpeg12_names.h) and its types live in
// namespace jpeg12, so they never meet the system's 8-bit build, which GDAL,
// libtiff and LibRaw load into the same process. Include this header only in
// translation units that do not include the 8-bit <jpeglib.h>.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <nvjpeg12/nvjpeg12_names.h>

namespace jpeg12 {
#include <nvjpeg12/jpeglib.h>
#include <nvjpeg12/jerror.h>
} // namespace jpeg12

static_assert(BITS_IN_JSAMPLE == 12, "the 12-bit libjpeg build is expected");
