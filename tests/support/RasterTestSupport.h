/*
 * Turns raster files into plain in-memory structs whose samples a test can compare one by one. For
 * a dump, shell commands convert the input inside a scratch folder, and the text header then
 * supplies the dimensions and type by which the raw bytes are indexed. For a PNG, the header
 * fields, optional chunks and rows are copied out of libpng's memory before that memory is freed.
 * Failure shows as a false result or an unset ok flag, so callers test these before asking for
 * samples.
 */
#pragma once
// Oracles for the raster reader and writer tests: raw dumps made by
// gdal_translate, PNG files read back with libpng itself, and fixtures made
// by GDAL and ImageMagick at test time.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gdal.h>
#include <png.h>

#include "GDALTestSupport.h"

namespace NorvaneTest {

inline void registerAllGDALDrivers()
{
    // A static in an inline function is shared by all translation units, so registration runs once
    // per process however many test files ask for it.
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

inline bool runShell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened gives an empty vector, just as an empty file does. Stream-buffer
// iterators deliver whitespace bytes too, which formatted extraction would skip.
inline std::vector<unsigned char> readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeTextFile(const std::string& path, const std::string& text)
{
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a later command reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// A band-sequential raw dump of a raster, as gdal_translate -of ENVI writes it.
struct RawDump {
    int width = 0;
    int height = 0;
    int bands = 0;
    int enviType = 0; // 1 byte, 2 int16, 12 uint16, 3 int32, 13 uint32, 4 float32, 5 float64
    std::vector<unsigned char> bytes;

    // The 0 for an unlisted type makes the size check in dumpWithGDAL reject any non-empty dump of
    // that type.
    int sampleBytes() const
    {
        switch (enviType) {
        case 1: return 1;
        case 2: case 12: return 2;
        case 3: case 13: case 4: return 4;
        case 5: return 8;
        default: return 0;
        }
    }
    double at(int band, int col, int row) const
    {
        // Counts samples, not bytes: in a dump 10 wide and 5 high, band 1, column 2, row 3 is (1 *
        // 5 + 3) * 10 + 2 = 82, which for a 2-byte type starts at byte 164. Arguments must lie
        // inside the dump.
        const std::size_t i = (std::size_t(band) * height + row) * width + col;
        switch (enviType) {
        case 1: return bytes[i];
        // Copying with memcpy avoids reading the byte vector through a pointer of another type,
        // which aliasing and alignment rules forbid.
        case 2: { std::int16_t v; std::memcpy(&v, &bytes[i * 2], 2); return v; }
        case 12: { std::uint16_t v; std::memcpy(&v, &bytes[i * 2], 2); return v; }
        case 4: { float v; std::memcpy(&v, &bytes[i * 4], 4); return v; }
        default: return -1;
        }
    }
};

// Dumps the input with gdal_translate; options go before the file names.
inline bool dumpWithGDAL(const std::string& input, const std::string& options, const std::string& folder,
                         RawDump& dump)
{
    const std::string raw = folder + "/dump.raw";
    // gdal_translate's palette expansion masks the no-data index to zeros;
    // the dump shows every index as its table entry.
    const std::string vrt = folder + "/dump.vrt";
    // Each step reads what the one before it wrote, and the chain stops at the first failure. The
    // options act in the first translation alone. The VRT in the middle is text, which is what
    // lets sed edit it before any pixels are written.
    if (!runShell("gdal_translate -q -of VRT " + options + " " + shellQuote(input) + " " + shellQuote(vrt)) ||
        !runShell("sed -i '/<NODATA>/d' " + shellQuote(vrt)) ||
        !runShell("gdal_translate -q -of ENVI -co INTERLEAVE=BSQ " + shellQuote(vrt) + " " + shellQuote(raw)))
        return false;
    std::ifstream header(folder + "/dump.hdr");
    std::string line;
    while (std::getline(header, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        // Keys are padded before the equals sign, so the padding goes but inner spaces stay: "data
        // type = 12" gives the key "data type", and atoi skips the blank before 12.
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "samples")
            dump.width = value;
        else if (key == "lines")
            dump.height = value;
        else if (key == "bands")
            dump.bands = value;
        else if (key == "data type")
            dump.enviType = value;
    }
    dump.bytes = readFileBytes(raw);
    // Catches a truncated dump or a header that does not match it: 64 by 48 with 3 bands of uint16
    // must be exactly 18432 bytes.
    return dump.bytes.size() == std::size_t(dump.width) * dump.height * dump.bands * dump.sampleBytes();
}

// A PNG file as libpng reads it, chunks and rows untransformed (16-bit
// samples big-endian, palette images as indices).
struct PngFile {
    bool ok = false;
    // Its size must stay in step with the 256 that pngTestError passes to snprintf.
    char error[256] = {};
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colorType = 0;
    int channels = 0;
    std::size_t rowBytes = 0;
    std::vector<png_color> palette;
    std::vector<png_byte> transparency;
    bool hasBackground = false;
    png_color_16 background = {};
    bool hasProfile = false;
    std::string profileName;
    std::vector<unsigned char> profile;
    bool hasResolution = false;
    png_uint_32 xDensity = 0;
    png_uint_32 yDensity = 0;
    // -1 marks an absent chunk, because 0 is itself a valid pHYs unit.
    int resolutionUnit = -1;
    std::vector<unsigned char> data;

    unsigned sample(int channel, png_uint_32 col, png_uint_32 row) const
    {
        const unsigned char* p = data.data() + row * rowBytes;
        if (bitDepth == 16) {
            const std::size_t i = (std::size_t(col) * channels + channel) * 2;
            // The high byte comes first, so 0x12 followed by 0x34 gives 4660 on any host.
            return unsigned(p[i]) << 8 | p[i + 1];
        }
        return p[std::size_t(col) * channels + channel];
    }
};

namespace detail {

// libpng requires that an error handler never return. This one saves the message in the buffer
// registered as the error pointer, then jumps back to the setjmp of the running read step.
inline void pngTestError(png_structp png, png_const_charp message)
{
    auto* text = static_cast<char*>(png_get_error_ptr(png));
    std::snprintf(text, 256, "%s", message);
    png_longjmp(png, 1);
}

inline void pngTestWarning(png_structp, png_const_charp) {}

inline bool pngTestReadInfo(png_structp png, png_infop info, FILE* file)
{
    // setjmp gives 0 when called directly and non-zero when pngTestError jumps here. A jump target
    // is valid only while its function is active, so each read step sets its own. These helpers
    // hold no C++ objects, whose destructors a jump would skip.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_init_io(png, file);
    png_read_info(png, info);
    return true;
}

inline bool pngTestReadRows(png_structp png, png_infop info, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    png_read_end(png, info);
    return true;
}

} // namespace detail

inline PngFile readPng(const std::string& path)
{
    PngFile result;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        std::snprintf(result.error, sizeof result.error, "cannot open %s", path.c_str());
        return result;
    }
    // libpng keeps the address of result.error, so result must outlive the read struct, which is
    // destroyed before the return.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, result.error, detail::pngTestError,
                                             detail::pngTestWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (info && detail::pngTestReadInfo(png, info, file)) {
        result.width = png_get_image_width(png, info);
        result.height = png_get_image_height(png, info);
        result.bitDepth = png_get_bit_depth(png, info);
        result.colorType = png_get_color_type(png, info);
        result.channels = png_get_channels(png, info);
        result.rowBytes = png_get_rowbytes(png, info);
        png_colorp palette = nullptr;
        int count = 0;
        if (png_get_PLTE(png, info, &palette, &count))
            result.palette.assign(palette, palette + count);
        png_bytep alpha = nullptr;
        int numAlpha = 0;
        png_color_16p transparentColor = nullptr;
        // libpng returns an alpha table for palette images only; for a single transparent colour
        // alpha is null and the vector stays empty.
        if (png_get_tRNS(png, info, &alpha, &numAlpha, &transparentColor) && alpha)
            result.transparency.assign(alpha, alpha + numAlpha);
        png_color_16p background = nullptr;
        if (png_get_bKGD(png, info, &background)) {
            result.hasBackground = true;
            result.background = *background;
        }
        png_charp name = nullptr;
        int compression = 0;
        png_bytep profile = nullptr;
        png_uint_32 length = 0;
        if (png_get_iCCP(png, info, &name, &compression, &profile, &length)) {
            result.hasProfile = true;
            result.profileName = name;
            result.profile.assign(profile, profile + length);
        }
        png_uint_32 x = 0, y = 0;
        int unit = 0;
        if (png_get_pHYs(png, info, &x, &y, &unit)) {
            result.hasResolution = true;
            result.xDensity = x;
            result.yDensity = y;
            result.resolutionUnit = unit;
        }
        // One block holds all the rows, and the pointers into it are built after the resize, since
        // another resize could move the data. png_read_image needs a pointer for every row, also
        // because interlaced images are filled in several passes.
        result.data.resize(result.rowBytes * result.height);
        std::vector<png_bytep> rows(result.height);
        for (png_uint_32 r = 0; r < result.height; ++r)
            rows[r] = result.data.data() + r * result.rowBytes;
        // Set only once the rows and the trailing chunks have been read. If that fails, the header
        // fields copied above remain, with the message in error.
        result.ok = detail::pngTestReadRows(png, info, rows.data());
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    std::fclose(file);
    return result;
}

} // namespace NorvaneTest
