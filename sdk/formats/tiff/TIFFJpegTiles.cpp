/*
 * Decodes JPEG-compressed TIFF tiles with libjpeg straight into one plane per component, without
 * upsampling or colour conversion. setTables has to succeed first: it creates the decompressor
 * once and loads the tables that the tiles share, and decode then reuses both for each tile. Only
 * simple tiles are taken; for others, and on an error or warning, the result is false and the
 * caller needs another way to decode. libjpeg's failures return by longjmp to the setjmp of the
 * running function.
 */
#include "formats/tiff/TIFFJpegTiles.h"

#include <csetjmp>
#include <cstdio>
#include <new>

#include <jpeglib.h>

namespace Norvane {

namespace {

// libjpeg's failures come back here and jump out of the library call.
struct ErrorManager {
    // Must stay the first member: libjpeg hands the callbacks a pointer to it, which they cast
    // back to ErrorManager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    bool warned = false;
};

// libjpeg requires that error_exit does not return. The jump target is valid only while the
// function that called setjmp is running, so each entry point sets its own.
void onError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }

void onMessage(j_common_ptr info, int level)
{
    // A warning (corrupt or short data) is left to libtiff's path.
    if (level < 0) {
        reinterpret_cast<ErrorManager*>(info->err)->warned = true;
    }
}

// Keeps libjpeg from printing messages to stderr.
void onOutput(j_common_ptr) {}

} // namespace

struct TIFFJpegTileDecoder::State {
    jpeg_decompress_struct info;
    ErrorManager errors;
    bool created = false;
    bool usable = false;
};

TIFFJpegTileDecoder::TIFFJpegTileDecoder() : state_(new (std::nothrow) State()) {}

TIFFJpegTileDecoder::~TIFFJpegTileDecoder()
{
    // Destroying a decompressor that was never created would work on uninitialised memory, hence
    // the flag.
    if (state_ && state_->created) {
        jpeg_destroy_decompress(&state_->info);
    }
}

// The libjpeg calls below run between setjmp and the jump back of a failure:
// no object with a destructor lives in these functions.
bool TIFFJpegTileDecoder::setTables(const unsigned char* data, std::size_t size)
{
    State* s = state_.get();
    if (!s) {
        return false;
    }
    // Dropped first, so that after any failure below decode refuses tiles until a later call
    // succeeds.
    s->usable = false;
    jpeg_decompress_struct& info = s->info;
    if (!s->created) {
        info.err = jpeg_std_error(&s->errors.base);
        s->errors.base.error_exit = onError;
        s->errors.base.emit_message = onMessage;
        s->errors.base.output_message = onOutput;
        if (setjmp(s->errors.jump)) {
            return false;
        }
        jpeg_create_decompress(&info);
        s->created = true;
    }
    if (setjmp(s->errors.jump)) {
        jpeg_abort_decompress(&info);
        return false;
    }
    s->errors.warned = false;
    // A size of 0 means there are no shared tables, and the tiles must bring their own.
    if (size > 0) {
        jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
        // A stream with tables only is expected, so one that contains an image is refused. The
        // tables outlast the end of this read and serve the tiles that follow.
        if (jpeg_read_header(&info, FALSE) != JPEG_HEADER_TABLES_ONLY || s->errors.warned) {
            jpeg_abort_decompress(&info);
            return false;
        }
    }
    s->usable = true;
    return true;
}

bool TIFFJpegTileDecoder::decode(const unsigned char* data, std::size_t size, std::uint32_t width,
                                 std::uint32_t height, int components, unsigned char* planes)
{
    State* s = state_.get();
    // Raw output comes in whole 8 x 8 blocks, so a width of 256 is taken and 100 is refused;
    // otherwise the blocks would run past the edge of the plane. Four is the size of the row
    // arrays below.
    if (!s || !s->usable || size == 0 || components < 1 || components > 4 || width == 0 || height == 0 ||
        width % DCTSIZE != 0 || height % DCTSIZE != 0) {
        return false;
    }
    jpeg_decompress_struct& info = s->info;
    if (setjmp(s->errors.jump)) {
        jpeg_abort_decompress(&info);
        return false;
    }
    s->errors.warned = false;
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || s->errors.warned) {
        jpeg_abort_decompress(&info);
        return false;
    }
    // planes must hold width * height * components bytes, so the tile's own header has to agree
    // before anything is written. With all sampling factors at 1, each component has the full
    // size.
    bool takes = info.image_width == width && info.image_height == height && info.num_components == components &&
                 info.data_precision == 8 && !jpeg_has_multiple_scans(&info) && info.max_h_samp_factor == 1 &&
                 info.max_v_samp_factor == 1;
    for (int c = 0; takes && c < info.num_components; ++c) {
        takes = info.comp_info[c].h_samp_factor == 1 && info.comp_info[c].v_samp_factor == 1;
    }
    if (!takes) {
        jpeg_abort_decompress(&info);
        return false;
    }
    // libtiff decodes these tiles with colour handling suppressed and the
    // default (accurate integer) inverse DCT: the same samples.
    info.jpeg_color_space = JCS_UNKNOWN;
    info.out_color_space = JCS_UNKNOWN;
    info.raw_data_out = TRUE;
    jpeg_start_decompress(&info);
    const std::size_t planeBytes = std::size_t(width) * height;
    JSAMPROW rows[4][DCTSIZE];
    JSAMPARRAY arrays[4];
    for (int c = 0; c < components; ++c) {
        arrays[c] = rows[c];
    }
    while (info.output_scanline < height) {
        for (int c = 0; c < components; ++c) {
            unsigned char* plane = planes + planeBytes * std::size_t(c);
            for (int r = 0; r < DCTSIZE; ++r) {
                // With 256 x 256 tiles, component 1, scanline 8 and r = 2, the row starts at 65536
                // + 10 * 256 = 68096.
                rows[c][r] = plane + std::size_t(info.output_scanline + unsigned(r)) * width;
            }
        }
        // One call delivers 8 rows of each component and advances output_scanline by 8. After a
        // failure here, planes holds part of the tile and must not be used.
        if (jpeg_read_raw_data(&info, arrays, DCTSIZE) != DCTSIZE || s->errors.warned) {
            jpeg_abort_decompress(&info);
            return false;
        }
    }
    // Abort resets the decompressor for the next tile but keeps the object and its tables.
    jpeg_abort_decompress(&info);
    return !s->errors.warned;
}

} // namespace Norvane
