/*
 * Writes a scene of 8-bit or 16-bit grey or RGB samples, with or without alpha, as a PNG through
 * libpng. Without a palette size the base class's write does the job using the strip methods here;
 * with one, the whole scene is read, its colours are reduced in memory, and the begin, pixel and
 * end steps are run from here. libpng reports errors by longjmp, so the calls that write sit
 * behind a setjmp in small functions holding plain values. After such an error pngFailed_ is set
 * and the libpng structs may only be destroyed.
 */
#include "formats/png/PNGImageWriter.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <png.h>

#include "filters/ICCProfileDescription.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVLogHandle.h"
#include "foundation/NVUtilException.h"
#include "formats/png/PNGPaletteBuilder.h"
#include "foundation/StatusData.h"
#include "foundation/StringConversion.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedColorSpace = 50402;
constexpr NVStatus kUnsupportedDataType = 50403;

constexpr std::size_t kMessageSize = 256;
// The largest keyword a PNG chunk takes.
constexpr std::size_t kMaxKeywordLength = 79;

// Copies libpng's text into the fixed buffer libpng was given as error
// pointer; never allocates.
void keepMessage(png_structp png, png_const_charp message) {
    auto* text = static_cast<char*>(png_get_error_ptr(png));
    if (!text)
        return;
    std::size_t n = 0;
    // Stops after 255 characters so that the terminating zero fits; a null message leaves an empty
    // text.
    for (; message && message[n] != '\0' && n + 1 < kMessageSize; ++n)
        text[n] = message[n];
    text[n] = '\0';
}

// libpng does not allow its error callback to return. The jump lands at the setjmp armed last on
// this struct, which must belong to a function that is still running.
void onError(png_structp png, png_const_charp message) {
    keepMessage(png, message);
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

// A write that fails says why after libpng's own words (a full disk).
void writeData(png_structp png, png_bytep data, std::size_t length) {
    auto* stream = static_cast<NVIOStreamInf*>(png_get_io_ptr(png));
    while (length > 0) {
        // The stream takes a 32-bit count, so longer data goes out in pieces of at most 1 GiB.
        const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(length, std::size_t(1) << 30));
        // Cleared first, so that a non-zero value after a failed write is not left over from an
        // earlier call.
        errno = 0;
        if (!stream || stream->write(data, chunk) != chunk) {
            const int error = errno;
            if (error == 0)
                png_error(png, "Write Error");
            // Plain arrays, because png_error leaves by longjmp and would skip the destructor of a
            // string. The 16 bytes of difference hold the 13-character prefix, so a reason that
            // fills its buffer still fits.
            char reason[kMessageSize - 16];
            char message[kMessageSize];
            std::snprintf(message, sizeof message, "Write Error: %s", formatSystemReason(error, reason, sizeof reason));
            png_error(png, message);
        }
        data += chunk;
        length -= chunk;
    }
}

void discardData(png_structp, png_bytep, std::size_t) {}

void flushData(png_structp) {}

// The description as a PNG keyword: printable ASCII, single blanks, no
// blank at either end, at most 79 characters; "unknown" when nothing is left.
std::string toKeyword(const std::string& description) {
    std::string keyword;
    bool blank = false;
    for (const unsigned char ch : description) {
        if (ch > 32 && ch < 127) {
            // A blank is added only when a printable character follows, which collapses runs and
            // drops blanks at both ends: two blanks, A, a tab, a blank and B give "A B".
            if (blank && !keyword.empty())
                keyword += ' ';
            keyword += static_cast<char>(ch);
            blank = false;
        } else {
            blank = true;
        }
        if (keyword.size() >= kMaxKeywordLength)
            break;
    }
    // One step can add a blank and a character, taking the length from 78 to 80. The cut to 79
    // then leaves that blank at the end, and the loop below removes it.
    keyword.resize(std::min(keyword.size(), kMaxKeywordLength));
    while (!keyword.empty() && keyword.back() == ' ')
        keyword.pop_back();
    return keyword.empty() ? std::string("unknown") : keyword;
}

// One 8-bit value of a sample: its value for 8-bit samples, the high byte
// for 16-bit ones (the byte an 8-bit reduction of the image keeps).
std::uint8_t sampleAsByte(const NVISample& sample) {
    switch (sample.getDataType()) {
    case NVI_UINT8: return sample.getValueUint8();
    // 0xABCD becomes 0xAB.
    case NVI_UINT16: return static_cast<std::uint8_t>(sample.getValueUint16() >> 8);
    default: return 0;
    }
}

// Gives a background sample at the depth of the output. At depth 16 only UINT16 samples count;
// other types give 0.
std::uint16_t sampleAtDepth(const NVISample& sample, std::int32_t bitDepth) {
    if (bitDepth == 8)
        return sampleAsByte(sample);
    return sample.getDataType() == NVI_UINT16 ? sample.getValueUint16() : 0;
}

} // namespace

// Everything the header needs, gathered before libpng is called.
struct PNGImageWriter::HeaderSettings {
    NVIOStreamInf* stream = nullptr;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 8;
    int colorType = 0;
    png_color palette[256] = {};
    int paletteCount = 0;
    bool hasBackground = false;
    png_color_16 background = {};
    bool hasTransparency = false;
    bool hasProfile = false;
    // Room for the longest keyword toKeyword returns, 79 characters, and its zero.
    char profileName[kMaxKeywordLength + 1] = {};
    // Not owned: points into the buffer that writeBegin keeps until the header is written.
    const unsigned char* profile = nullptr;
    png_uint_32 profileLength = 0;
    bool hasResolution = false;
    png_uint_32 xDensity = 0;
    png_uint_32 yDensity = 0;
    int resolutionUnit = PNG_RESOLUTION_UNKNOWN;
    bool swapBytes = false;
};

// One strip's rows as libpng takes them.
struct PNGImageWriter::RowSource {
    const unsigned char* bands[4] = {};
    // Bytes from one row of a band to the next. It comes from the buffer's total width, so it can
    // be larger than the bytes used per row.
    std::size_t rowStride = 0;
    std::uint32_t numBands = 0;
    std::uint32_t sampleBytes = 0;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
    // Scratch space for one output row, owned by writeStrip; stays null for a single band, which
    // needs no interleaving.
    unsigned char* interleaved = nullptr;
};

namespace {

// The rows of one strip, band-interleaved where there are several bands.
// Runs inside an armed return point: plain values only.
void writeRowsUnarmed(png_structp png, const unsigned char* const* bands, std::size_t rowStride,
                      std::uint32_t numBands, std::uint32_t sampleBytes, std::uint32_t cols, std::uint32_t rows,
                      unsigned char* interleaved) {
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::size_t offset = std::size_t(r) * rowStride;
        // A single band already has the layout libpng wants, so its rows are passed without a
        // copy.
        if (numBands == 1) {
            png_write_row(png, bands[0] + offset);
            continue;
        }
        // The same scratch row is refilled for each image row. Two 8-bit RGB pixels come out as R0
        // G0 B0 R1 G1 B1; 16-bit samples move as byte pairs, still in machine order.
        unsigned char* out = interleaved;
        for (std::uint32_t c = 0; c < cols; ++c) {
            for (std::uint32_t b = 0; b < numBands; ++b) {
                std::memcpy(out, bands[b] + offset + std::size_t(c) * sampleBytes, sampleBytes);
                out += sampleBytes;
            }
        }
        png_write_row(png, interleaved);
    }
}

// Writes header and profile to nowhere. Runs inside an armed return point.
int probeUnarmed(png_structp png, png_infop info, int bitDepth, int colorType, png_const_colorp palette,
                 int paletteCount, const char* name, const unsigned char* profile, png_uint_32 length) {
    // A profile libpng finds unfit is then dropped with a warning rather
    // than failing this probe.
    png_set_benign_errors(png, 1);
    png_set_write_fn(png, nullptr, discardData, flushData);
    // One pixel is enough, since only the chunks before the image data are written and no row
    // follows.
    png_set_IHDR(png, info, 1, 1, bitDepth, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, palette, paletteCount);
    png_set_iCCP(png, info, name, PNG_COMPRESSION_TYPE_BASE, profile, length);
    // A refused profile only raises a warning here and png_set_iCCP returns normally, so the valid
    // flag is what tells whether the profile was stored.
    if (!png_get_valid(png, info, PNG_INFO_iCCP))
        return 0;
    // Makes libpng compress and emit the profile as well. An error at this stage jumps back to
    // probeArmed and counts as a refusal.
    png_write_info(png, info);
    return 1;
}

// Holds the setjmp in a frame of its own that changes no local variable, so nothing has an
// indeterminate value after a jump. The caller's struct pointers stay intact and can be destroyed
// there.
int probeArmed(png_structp png, png_infop info, int bitDepth, int colorType, png_const_colorp palette,
               int paletteCount, const char* name, const unsigned char* profile, png_uint_32 length) {
    if (setjmp(png_jmpbuf(png)))
        return 0;
    return probeUnarmed(png, info, bitDepth, colorType, palette, paletteCount, name, profile, length);
}

// 1 when libpng writes the profile into a PNG of this kind; 0 when it
// refuses it (libpng's reason in `reason`); -1 when out of memory.
int libpngAcceptsProfile(int bitDepth, int colorType, png_const_colorp palette, int paletteCount, const char* name,
                         const unsigned char* profile, png_uint_32 length, char* reason) {
    // Unlike the real writer, the probe also keeps warnings, because a refused profile arrives as
    // one and its text is what the log line shows.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, reason, onError, keepMessage);
    if (!png)
        return -1;
    png_infop info = png_create_info_struct(png);
    const int result =
        info ? probeArmed(png, info, bitDepth, colorType, palette, paletteCount, name, profile, length) : -1;
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return result;
}

} // namespace

PNGImageWriter::PNGImageWriter() : NVIGeoFileImageWriter(true) {}

PNGImageWriter::~PNGImageWriter() { destroyPNG(); }

// Clears both members after freeing, so repeated calls do nothing; writeBegin, writeEnd and the
// destructor can all call it without knowing the current state. It is also the one permitted step
// after a libpng error.
void PNGImageWriter::destroyPNG() {
    if (png_) {
        png_structp png = png_;
        png_infop info = info_;
        png_destroy_write_struct(&png, info ? &info : nullptr);
    }
    png_ = nullptr;
    info_ = nullptr;
}

NVStatus PNGImageWriter::initialize(NVIImageStage* source) {
    if (const NVStatus status = init(source))
        return status;
    const NVIPixel& props = source->getPixelProps();
    const NVIDataType dataType = props.getDataType();
    if (dataType != NVI_UINT8 && dataType != NVI_UINT16)
        return kUnsupportedDataType;
    const NVIColorSpace colorSpace = props.getColorSpaceWithoutAlpha();
    if (colorSpace != NVI_CS_GRAYSCALE && colorSpace != NVI_CS_RGB)
        return kUnsupportedColorSpace;
    // The bands must be exactly the colour channels and the alpha band.
    const std::uint16_t expected = (colorSpace == NVI_CS_RGB ? 3 : 1) + (props.hasAlpha() ? 1 : 0);
    // RGB with alpha must have exactly 4 bands, plain grey exactly 1. writeStrip relies on this
    // when it compares the band count with libpng's channel count, and reduceAndWrite when it
    // takes the last band as alpha.
    if (props.getNumBands() != expected)
        return kUnsupportedColorSpace;
    bitDepth_ = dataType == NVI_UINT16 ? 16 : 8;
    return NV_SUCCESS;
}

// 0 switches colour reduction off. From 1 to 256 the output is an indexed PNG; above 256 the
// colours are reduced but written as full-colour samples. Takes effect at the next write.
NVStatus PNGImageWriter::setPaletteSize(std::uint32_t colors) {
    if (colors > kMaxPaletteSize)
        return NV_BAD_PARAMETER;
    paletteSize_ = static_cast<std::int32_t>(colors);
    return NV_SUCCESS;
}

// Shared landing place of the armed functions after a jump. It marks the structs as unusable,
// which makes later strips fail and writeEnd skip the end chunk, and hands libpng's text to
// StatusData before clearing it.
NVStatus PNGImageWriter::libpngFailure() {
    pngFailed_ = true;
    StatusData::begin(kPNGLibraryError);
    StatusData::pushString(lastMessage_);
    StatusData::end();
    lastMessage_[0] = '\0';
    return kPNGLibraryError;
}

NVStatus PNGImageWriter::write(const NVIScene& scene) {
    NVIImageStage* source = getImage();
    if (!source)
        return NV_NULL_POINTER;
    if (paletteSize_ == 0) {
        // Set afresh for each write, because an earlier palettised write on the same object leaves
        // the indexed flag and a depth of 8 behind.
        palettisedOutput_ = false;
        bitDepth_ = source->getDataType() == NVI_UINT16 ? 16 : 8;
        return NVIImageWriter::write(scene);
    }
    const NVStatus status = writePalettised(scene);
    // The palette is needed only until the header has been written, so it is dropped whether or
    // not the write succeeded.
    palette_.reset();
    paletteEntryCount_ = 0;
    return status;
}

// Turns exceptions, such as bad_alloc from make_unique, into a status, so that write still gets to
// release the palette.
NVStatus PNGImageWriter::writePalettised(const NVIScene& scene) {
    try {
        return reduceAndWrite(scene);
    } catch (...) {
        return statusFromException();
    }
}

// Does all reading and colour reduction before writeBegin opens the output. Failures up to that
// point can simply return, while failures afterwards have to go through abortWithStatus.
NVStatus PNGImageWriter::reduceAndWrite(const NVIScene& scene) {
    NVIImageStage& source = *getImage();
    const NVIPixel& props = source.getPixelProps();
    const std::int32_t cols = scene.getNumCols();
    const std::int32_t rows = scene.getNumRows();
    if (cols <= 0 || rows <= 0)
        return NVI_INVALID_SCENE;
    // Widened before multiplying: 70000 x 70000 is 4.9 billion, too much for 32 bits.
    const std::size_t pixels = std::size_t(cols) * std::size_t(rows);

    // The whole scene in one buffer, rows without gaps.
    NVISceneBuffer image(props, std::uint32_t(cols), std::uint32_t(rows));
    if (const NVStatus status = source.read(image, scene))
        return status;

    // The builder works on bytes: 16-bit samples are reduced to their high
    // bytes, and the output then has 8 bits per sample.
    const std::uint16_t numBands = props.getNumBands();
    const bool wide = props.getDataType() == NVI_UINT16;
    // Owns the reduced copies of 16-bit bands; for 8-bit images it stays empty and planes points
    // into the image buffer itself. Both must live until the pixels are written. Four slots cover
    // RGB with alpha.
    std::unique_ptr<std::uint8_t[]> reduced[4];
    void* planes[4] = {};
    for (std::uint16_t b = 0; b < numBands; ++b) {
        if (!wide) {
            planes[b] = image.getBandData(b);
            continue;
        }
        reduced[b].reset(new (std::nothrow) std::uint8_t[pixels]);
        if (!reduced[b])
            return NV_OUT_OF_MEMORY;
        const auto* in = static_cast<const std::uint16_t*>(image.getBandData(b));
        for (std::size_t i = 0; i < pixels; ++i)
            reduced[b][i] = static_cast<std::uint8_t>(in[i] >> 8);
        planes[b] = reduced[b].get();
    }

    // A grey image passes its band as red, green and blue.
    const bool grey = props.getColorSpaceWithoutAlpha() == NVI_CS_GRAYSCALE;
    auto* red = static_cast<std::uint8_t*>(planes[0]);
    auto* green = static_cast<std::uint8_t*>(grey ? planes[0] : planes[1]);
    auto* blue = static_cast<std::uint8_t*>(grey ? planes[0] : planes[2]);
    // Alpha is the last band: index 3 for RGB, 1 for grey.
    const auto* alpha = props.hasAlpha() ? static_cast<const std::uint8_t*>(planes[numBands - 1]) : nullptr;

    std::uint8_t background[3] = {};
    const NVIPixel* backgroundPixel = source.getBackgroundPixel();
    // A background pixel with too few bands is not read; the builder then gets black as the
    // background colour.
    if (backgroundPixel && backgroundPixel->getNumBands() >= (grey ? 1 : 3)) {
        for (int i = 0; i < 3; ++i)
            background[i] = sampleAsByte(backgroundPixel->getSample(std::uint16_t(grey ? 0 : i)));
    }

    // An index is one byte, so an indexed image can have at most 256 colours.
    const bool indexed = paletteSize_ <= 256;
    std::unique_ptr<std::uint8_t[]> indices;
    std::unique_ptr<png_bytep[]> rowPointers;
    if (indexed) {
        indices.reset(new (std::nothrow) std::uint8_t[pixels]);
        rowPointers.reset(new (std::nothrow) png_bytep[std::size_t(rows)]);
        if (!indices || !rowPointers)
            return NV_OUT_OF_MEMORY;
        // One byte per pixel and no gaps: with 100 columns, row 2 starts at index 200.
        for (std::int32_t r = 0; r < rows; ++r)
            rowPointers[std::size_t(r)] = indices.get() + std::size_t(r) * std::size_t(cols);
    }
    palette_.reset(new (std::nothrow) std::uint8_t[std::size_t(paletteSize_) * 3]);
    if (!palette_)
        return NV_OUT_OF_MEMORY;

    // Starts as the requested number of colours; the value left after the call becomes the palette
    // length in the header. Above 256 colours the index pointer is null, and the reduced colours
    // are taken from the planes instead.
    std::int32_t entries = paletteSize_;
    if (const NVStatus status = buildPalette(cols, rows, entries, red, green, blue, indices.get(), palette_.get(),
                                             backgroundPixel ? background : nullptr, alpha))
        return status;
    paletteEntryCount_ = entries;

    // Full colour with the reduced colours: the planes as an 8-bit image.
    std::unique_ptr<NVISceneBuffer> reducedImage;
    if (!indexed)
        reducedImage = std::make_unique<NVISceneBuffer>(NVIPixel(props.getColorSpace(), numBands, NVI_UINT8),
                                                        std::uint32_t(cols), std::uint32_t(rows), planes);

    // Both have to be set before writeBegin, which derives the colour type, background form and
    // sample depth of the header from them. The depth is 8 even for a 16-bit source, whose samples
    // were cut to bytes above.
    palettisedOutput_ = indexed;
    bitDepth_ = 8;
    if (const NVStatus status = writeBegin(scene))
        return status;
    NVStatus status = NV_SUCCESS;
    if (indexed) {
        status = pngWriteImage(rowPointers.get());
        // pngWriteImage sends all rows in one call and does not count them, and writeEnd refuses
        // to finish unless the count equals the height.
        if (status == NV_SUCCESS)
            rowsWritten_ = height_;
    } else {
        status = writeStrip(*reducedImage, scene);
    }
    if (status != NV_SUCCESS)
        return abortWithStatus(status);
    return writeEnd();
}

// Needs palettisedOutput_ and bitDepth_ to be final: an indexed PNG names its background by
// palette entry, other kinds by sample values at the output depth.
void PNGImageWriter::fillBackground(HeaderSettings& settings) const {
    const NVIPixel* pixel = getImage()->getBackgroundPixel();
    if (!pixel)
        return;
    settings.hasBackground = true;
    png_color_16& color = settings.background;
    if (palettisedOutput_) {
        // The background entry follows the transparent one when there is alpha.
        color.index = getImage()->getPixelProps().hasAlpha() ? 1 : 0;
        return;
    }
    switch (pixel->getColorSpaceWithoutAlpha()) {
    case NVI_CS_GRAYSCALE:
        if (pixel->getNumBands() >= 1)
            color.gray = sampleAtDepth(pixel->getSample(0), bitDepth_);
        break;
    case NVI_CS_RGB:
        if (pixel->getNumBands() >= 3) {
            color.red = sampleAtDepth(pixel->getSample(0), bitDepth_);
            color.green = sampleAtDepth(pixel->getSample(1), bitDepth_);
            color.blue = sampleAtDepth(pixel->getSample(2), bitDepth_);
        }
        break;
    default: break;
    }
}

void PNGImageWriter::fillPrintResolution(HeaderSettings& settings) const {
    float x = 0.0f;
    float y = 0.0f;
    std::int32_t unit = 0;
    if (NVIMetadataReadHelper(getImage()->getMetadata()).getPrintResolution(x, y, unit) != NV_SUCCESS)
        return;
    int pngUnit = PNG_RESOLUTION_METER;
    // PNG densities are per metre. 300 per inch gives 300 * 100 / 2.54 = 11811.02, rounded below
    // to 11811; 118 per centimetre gives 11800.
    if (unit == NVI_PRINT_UNIT_INCH) {
        x = x * 100.0f / 2.54f;
        y = y * 100.0f / 2.54f;
    } else if (unit == NVI_PRINT_UNIT_CM) {
        x = x * 100.0f;
        y = y * 100.0f;
    } else {
        // Without a known unit the two numbers still give the pixel aspect ratio, so they are kept
        // unscaled.
        pngUnit = PNG_RESOLUTION_UNKNOWN;
    }
    x = std::floor(x + 0.5f);
    y = std::floor(y + 0.5f);
    // A PNG density is a 31-bit number.
    const auto fits = [](float v) { return v >= 0.0f && double(v) <= 2147483647.0; };
    // NaN fails the first comparison and is left out too. The upper limit is compared in double
    // because a float cannot represent 2147483647 exactly.
    if (!fits(x) || !fits(y)) {
        NVLogHandle().warning("PNG: print resolution %g x %g left out: not a PNG density", double(x), double(y));
        return;
    }
    settings.hasResolution = true;
    settings.xDensity = static_cast<png_uint_32>(x);
    settings.yDensity = static_cast<png_uint_32>(y);
    settings.resolutionUnit = pngUnit;
}

// A missing profile, or one that libpng refuses, is no failure: the image is written without it.
// Only an unreadable profile or lack of memory stops the output. On acceptance the profile
// argument owns the bytes that settings points to.
NVStatus PNGImageWriter::readProfile(HeaderSettings& settings, std::unique_ptr<unsigned char[]>& profile) {
    std::unique_ptr<NVIOStreamInf> stream;
    if (getImage()->getMetadataBlob("iccprofile", stream) != NV_SUCCESS || !stream)
        return NV_SUCCESS;
    std::string description = "unknown";
    getICCProfileDescription(*stream, description);
    const std::string name = toKeyword(description);

    // The size is found by seeking to the end. The second seek is needed before reading, whatever
    // position the description lookup and this one left.
    NVStatus status = stream->seek(0, NVIOStreamInf::End);
    const std::int64_t length = status == NV_SUCCESS ? stream->tell() : -1;
    if (status == NV_SUCCESS)
        status = stream->seek(0, NVIOStreamInf::Start);
    // PNG lengths have 31 bits; the limit also keeps the 32-bit casts below from losing anything.
    if (status == NV_SUCCESS && (length < 0 || length > std::int64_t(PNG_UINT_31_MAX)))
        status = NVI_ERROR_READING_FILE;
    if (status == NV_SUCCESS) {
        // At least one byte, so that an empty profile still has a buffer to point to.
        profile.reset(new (std::nothrow) unsigned char[std::size_t(std::max<std::int64_t>(length, 1))]);
        if (!profile)
            status = NV_OUT_OF_MEMORY;
    }
    if (status == NV_SUCCESS && stream->read(profile.get(), std::uint32_t(length)) != std::uint32_t(length)) {
        // A profile cut short is not embedded as if it were whole.
        status = stream->getLastError();
        if (status == NV_SUCCESS)
            status = NVI_ERROR_READING_FILE;
    }
    // Closed before the status is looked at, so failed reads release the stream as well.
    stream->close();
    stream.reset();
    if (status != NV_SUCCESS)
        return status;

    char reason[kMessageSize] = {};
    // Tried on a throwaway struct, because a refusal on the real one could end the whole output.
    // The verdict depends on the kind of image, for instance an RGB profile does not suit a grey
    // PNG, so depth, colour type and palette must already be in settings.
    const int accepted = libpngAcceptsProfile(settings.bitDepth, settings.colorType, settings.palette,
                                              settings.paletteCount, name.c_str(), profile.get(),
                                              png_uint_32(length), reason);
    if (accepted < 0)
        return kPNGOutOfMemory;
    if (accepted == 0) {
        NVLogHandle().warning("PNG: ICC profile \"%s\" left out: libpng refuses it for this image (%s)", name.c_str(),
                              reason);
        return NV_SUCCESS;
    }
    settings.hasProfile = true;
    // Copies the zero as well; at most 79 characters plus the zero fill the 80-byte array.
    std::memcpy(settings.profileName, name.c_str(), name.size() + 1);
    settings.profile = profile.get();
    settings.profileLength = png_uint_32(length);
    return NV_SUCCESS;
}

// Gathers everything that can allocate, throw or fail outside libpng, so that the armed header
// function has only plain values to pass on.
NVStatus PNGImageWriter::prepareHeader(const NVIScene& scene, HeaderSettings& settings,
                                       std::unique_ptr<unsigned char[]>& profile) {
    const NVIPixel& props = getImage()->getPixelProps();
    const bool alpha = props.hasAlpha();
    const bool rgb = props.getColorSpaceWithoutAlpha() == NVI_CS_RGB;
    if (palettisedOutput_)
        colorType_ = PNG_COLOR_TYPE_PALETTE;
    else if (rgb)
        colorType_ = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    else
        colorType_ = alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;

    // Negative sizes become 0, which libpng then rejects when the header is set.
    width_ = std::uint32_t(std::max(scene.getNumCols(), 0));
    height_ = std::uint32_t(std::max(scene.getNumRows(), 0));
    settings.stream = getOutputStream();
    settings.width = width_;
    settings.height = height_;
    settings.bitDepth = bitDepth_;
    settings.colorType = colorType_;
    if (palettisedOutput_ && palette_) {
        // Keeps the copy inside the 256 entries of settings.palette.
        settings.paletteCount = std::clamp(paletteEntryCount_, 0, 256);
        for (int i = 0; i < settings.paletteCount; ++i)
            settings.palette[i] = {palette_[3 * i], palette_[3 * i + 1], palette_[3 * i + 2]};
    }
    fillBackground(settings);
    settings.hasTransparency = palettisedOutput_ && alpha;
    // Has to follow the depth, colour type and palette assignments above, which the profile probe
    // reads.
    if (const NVStatus status = readProfile(settings, profile))
        return status;
    fillPrintResolution(settings);
    // Samples are held in the machine's order, PNG stores them big-endian.
    settings.swapBytes = bitDepth_ == 16 && std::endian::native == std::endian::little;
    return NV_SUCCESS;
}

NVStatus PNGImageWriter::writeBegin(const NVIScene& scene) {
    if (const NVStatus status = NVIGeoFileImageWriter::writeBegin(scene))
        return status;
    // Clears what an earlier write may have left, so the same writer can start another output.
    destroyPNG();
    pngFailed_ = false;
    rowsWritten_ = 0;
    lastMessage_[0] = '\0';

    NVStatus status = getImage() ? NV_SUCCESS : NV_NULL_POINTER;
    // Both objects live in this frame, outside the setjmp frame, so a jump cannot skip their
    // destructors. The profile buffer has to last until pngWriteHeader returns.
    HeaderSettings settings;
    std::unique_ptr<unsigned char[]> profile;
    if (status == NV_SUCCESS)
        status = prepareHeader(scene, settings, profile);
    if (status == NV_SUCCESS) {
        // lastMessage_ becomes libpng's error pointer: onError fills it and libpngFailure reads
        // it, so it has to outlive the struct.
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, lastMessage_, onError, ignoreWarning);
        if (png_)
            info_ = png_create_info_struct(png_);
        // If only the info struct could not be made, png_ stays set and a later destroyPNG frees
        // it.
        if (!png_ || !info_)
            status = kPNGOutOfMemory;
    }
    if (status == NV_SUCCESS)
        status = pngWriteHeader(settings);
    // The output was opened above: a failure removes it again.
    if (status != NV_SUCCESS)
        return abortWithStatus(status);
    return NV_SUCCESS;
}

NVStatus PNGImageWriter::pngWriteHeader(const HeaderSettings& s) {
    // This return point is valid only while the function runs, so each function that calls libpng
    // to write arms its own. A jump to a frame that has returned would be undefined behaviour.
    if (setjmp(png_jmpbuf(png_)))
        return libpngFailure();
    png_set_write_fn(png_, s.stream, writeData, flushData);
    png_set_IHDR(png_, info_, s.width, s.height, s.bitDepth, s.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (s.colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png_, info_, s.palette, s.paletteCount);
    if (s.hasBackground)
        png_set_bKGD(png_, info_, &s.background);
    if (s.hasTransparency) {
        // Entry 0 is the transparent entry; every other entry stays opaque.
        static const png_byte transparentFirstEntry[1] = {0};
        png_set_tRNS(png_, info_, transparentFirstEntry, 1, nullptr);
    }
    if (s.hasProfile) {
        // Under the probe's rules: what libpng only complains about in a
        // profile it embeds (an illuminant other than D50) stays a warning
        // here too, instead of failing the whole output.
        png_set_benign_errors(png_, 1);
        png_set_iCCP(png_, info_, s.profileName, PNG_COMPRESSION_TYPE_BASE, s.profile, s.profileLength);
    }
    if (s.hasResolution)
        png_set_pHYs(png_, info_, s.xDensity, s.yDensity, s.resolutionUnit);
    png_write_info(png_, info_);
    // Affects the rows only, so it is set once the header is out and before the first row arrives.
    if (s.swapBytes)
        png_set_swap(png_);
    return NV_SUCCESS;
}

// Strips must arrive from top to bottom, each as wide as the image, because libpng numbers the
// rows itself. rowsWritten_ may not pass the height: with 96 of 100 rows written, a strip of 8 is
// refused before any of it reaches libpng.
NVStatus PNGImageWriter::writeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    if (!png_ || pngFailed_)
        return NV_BAD_CONTEXT;
    const std::int32_t cols = stripScene.getNumCols();
    const std::int32_t rows = stripScene.getNumRows();
    if (rows <= 0)
        return NV_SUCCESS;
    // libpng reads a whole image row from every row pointer.
    if (cols <= 0 || std::uint32_t(cols) != width_ || std::uint32_t(cols) > buffer.getNumCols() ||
        std::uint32_t(rows) > buffer.getNumRows() || std::uint64_t(rowsWritten_) + std::uint32_t(rows) > height_)
        return NVI_SCENE_SIZE_DIFFERS;
    const NVIPixel& props = buffer.getPixelProps();
    const NVIDataType dataType = props.getDataType();
    // The strip must have the depth announced in the header: UINT16 gives 8 * 2 = 16. Any other
    // width would make libpng misread the rows.
    if ((dataType != NVI_UINT8 && dataType != NVI_UINT16) || std::int32_t(8 * getDataTypeNumBytes(dataType)) != bitDepth_)
        return kUnsupportedDataType;
    const std::uint32_t numBands = props.getNumBands();
    // libpng takes this many samples per pixel from each row, so a strip with fewer bands would be
    // read past its end.
    const std::uint32_t channels = png_get_channels(png_, info_);
    if (numBands != channels || numBands > 4)
        return NVI_NUM_BANDS_IMPEDANCE;

    RowSource source;
    source.numBands = numBands;
    source.sampleBytes = getDataTypeNumBytes(dataType);
    source.rowStride = std::size_t(buffer.getTotalNumCols()) * source.sampleBytes;
    source.cols = std::uint32_t(cols);
    source.rows = std::uint32_t(rows);
    for (std::uint32_t b = 0; b < numBands; ++b)
        source.bands[b] = static_cast<const unsigned char*>(buffer.getBandData(std::uint16_t(b)));
    // Allocated here and not in pngWriteRows, where a jump out of libpng would bypass its release.
    std::unique_ptr<unsigned char[]> interleaved;
    if (numBands > 1) {
        // One row only: 1000 columns of 4 bands at 2 bytes take 8000 bytes.
        interleaved.reset(new (std::nothrow) unsigned char[std::size_t(cols) * numBands * source.sampleBytes]);
        if (!interleaved)
            return NV_OUT_OF_MEMORY;
        source.interleaved = interleaved.get();
    }
    const NVStatus status = pngWriteRows(source);
    // Counted only after success, so writeEnd can tell a complete image from a broken one.
    if (status == NV_SUCCESS)
        rowsWritten_ += std::uint32_t(rows);
    return status;
}

// The loops and their counters run in writeRowsUnarmed, so this frame, which holds the setjmp, has
// no local that changes before a jump.
NVStatus PNGImageWriter::pngWriteRows(const RowSource& s) {
    if (setjmp(png_jmpbuf(png_)))
        return libpngFailure();
    writeRowsUnarmed(png_, s.bands, s.rowStride, s.numBands, s.sampleBytes, s.cols, s.rows, s.interleaved);
    return NV_SUCCESS;
}

// Expects height_ pointers, each to a full row of width_ indices, and sends the whole image in one
// call. The caller has to update rowsWritten_.
NVStatus PNGImageWriter::pngWriteImage(unsigned char** rowPointers) {
    if (!png_ || pngFailed_)
        return NV_BAD_CONTEXT;
    if (setjmp(png_jmpbuf(png_)))
        return libpngFailure();
    png_write_image(png_, rowPointers);
    return NV_SUCCESS;
}

// Writes the closing chunks. libpng treats an end without image data as an error, so writeEnd
// calls this only when the row count is complete.
NVStatus PNGImageWriter::pngFinish() {
    if (setjmp(png_jmpbuf(png_)))
        return libpngFailure();
    png_write_end(png_, info_);
    return NV_SUCCESS;
}

NVStatus PNGImageWriter::writeEnd() {
    NVStatus status = NV_SUCCESS;
    if (png_) {
        // After a libpng error only destruction is safe; with rows missing
        // the output is being abandoned and gets no end.
        if (pngFailed_)
            status = kPNGLibraryError;
        else if (rowsWritten_ != height_)
            status = NV_BAD_CONTEXT;
        else
            status = pngFinish();
        // Done in every case, before the base class finishes the output, so no libpng struct
        // outlives the stream it writes to.
        destroyPNG();
    }
    // Runs even after a failure, so the base class gets to finish its side. The earlier status
    // takes precedence over this one and leads to abortWrite; if libpng succeeded, an error from
    // this step is what the caller sees.
    const NVStatus closed = NVIGeoFileImageWriter::writeEnd();
    if (status != NV_SUCCESS) {
        abortWrite();
        return status;
    }
    return closed;
}

} // namespace Norvane
