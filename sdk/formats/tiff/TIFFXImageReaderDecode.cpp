// The read cycle of the TIFF reader: the tiles (or strips, or pieces of large
// strips) under a scene are decoded into the reader's kept tile buffers,
// bit-packed samples unpacked in place to whole bytes, and copied band by
// band into the scene buffer.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIPixelLookupTable.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/StatusData.h"
#include "formats/tiff/TIFFXImageReader.h"

namespace Norvane {

namespace {

constexpr NVStatus kInternalError = 7346;
constexpr NVStatus kLibraryError = 7349;

// Index i of the unpacked tile buffer as a palette index, clamped to the
// table so that no index reads past it.
inline std::uint32_t paletteIndex(const unsigned char* sample, std::uint32_t bytes, std::uint32_t entries)
{
    std::uint32_t index = sample[0];
    if (bytes == 2) {
        std::uint16_t wide;
        std::memcpy(&wide, sample, 2);
        index = wide;
    }
    return std::min(index, entries - 1);
}

// Complements every sample within the bits that hold its value: a 4-bit
// sample v becomes 15 - v, not 255 - v.
template <typename T>
void complement(unsigned char* data, std::size_t strideBytes, std::uint32_t cols, std::uint32_t rows, T mask)
{
    for (std::uint32_t r = 0; r < rows; ++r) {
        auto* row = data + r * strideBytes;
        for (std::uint32_t c = 0; c < cols; ++c) {
            T value;
            std::memcpy(&value, row + std::size_t(c) * sizeof(T), sizeof(T));
            value = static_cast<T>(value ^ mask);
            std::memcpy(row + std::size_t(c) * sizeof(T), &value, sizeof(T));
        }
    }
}

// One sample of every pixel of a row of interleaved samples; the sample
// size is a constant of each instance, so the copies compile to moves.
template <std::size_t Bytes>
void copyStridedRow(unsigned char* out, const unsigned char* in, std::uint32_t width, std::size_t stride)
{
    for (std::uint32_t c = 0; c < width; ++c) {
        std::memcpy(out + std::size_t(c) * Bytes, in + std::size_t(c) * stride, Bytes);
    }
}

void copyStrided(unsigned char* out, const unsigned char* in, std::uint32_t width, std::size_t stride,
                 std::uint32_t bytes)
{
    switch (bytes) {
    case 1: copyStridedRow<1>(out, in, width, stride); break;
    case 2: copyStridedRow<2>(out, in, width, stride); break;
    case 4: copyStridedRow<4>(out, in, width, stride); break;
    default: copyStridedRow<8>(out, in, width, stride); break;
    }
}

// All bands of a row of 8-bit interleaved pixels in one pass over it (the
// band at out[b] takes sample sample[b] of each pixel): one pass reads the
// row once, where a pass per band would read it once for every band.
template <std::size_t Bands>
void splitRow(unsigned char* const* out, const std::uint32_t* sample, const unsigned char* in,
              std::uint32_t width)
{
    unsigned char* o[Bands];
    std::uint32_t s[Bands];
    for (std::size_t b = 0; b < Bands; ++b) {
        o[b] = out[b];
        s[b] = sample[b];
    }
    for (std::uint32_t c = 0; c < width; ++c, in += Bands) {
        for (std::size_t b = 0; b < Bands; ++b) {
            o[b][c] = in[s[b]];
        }
    }
}

// Samples of any width below 16 bits, packed most significant bit first,
// into one byte each (up to 8 bits) or one 16-bit value each, keeping their
// value. Reads ceil(samples x bits / 8) bytes; the output may start before
// the input in one buffer as long as it never overtakes it.
void unpackBits(unsigned char* out, const unsigned char* in, std::uint64_t samples, std::uint32_t bits)
{
    const std::uint32_t mask = (1u << bits) - 1u;
    std::uint32_t held = 0;
    std::uint32_t heldBits = 0;
    for (std::uint64_t s = 0; s < samples; ++s) {
        while (heldBits < bits) {
            held = (held << 8) | *in++;
            heldBits += 8;
        }
        heldBits -= bits;
        const std::uint32_t value = (held >> heldBits) & mask;
        held &= (1u << heldBits) - 1u;
        if (bits <= 8) {
            out[s] = static_cast<unsigned char>(value);
        } else {
            const auto wide = static_cast<std::uint16_t>(value);
            std::memcpy(out + s * 2, &wide, 2);
        }
    }
}

// The overlap of a tile with the scene, in image coordinates (inclusive).
struct Overlap {
    std::uint32_t x0, x1, y0, y1;
};

Overlap overlapOf(std::uint32_t tileLeft, std::uint32_t tileWidth, std::uint32_t tileTop, std::uint32_t tileRows,
                  std::int32_t firstCol, std::int32_t firstRow, std::int32_t lastCol, std::int32_t lastRow)
{
    Overlap o;
    o.x0 = std::max<std::uint32_t>(std::uint32_t(firstCol), tileLeft);
    o.x1 = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint32_t(lastCol),
                                                              std::uint64_t(tileLeft) + tileWidth - 1));
    o.y0 = std::max<std::uint32_t>(std::uint32_t(firstRow), tileTop);
    o.y1 = std::min<std::uint32_t>(std::uint32_t(lastRow), tileTop + tileRows - 1);
    return o;
}

} // namespace

bool TIFFXImageReader::expandsPalette() const
{
    return palette_ && getPixelLookupTable() && getPixelProps().getNumBands() != samplesPerPixel_;
}

std::uint16_t TIFFXImageReader::paletteBands() const
{
    if (!palette_ || !getPixelLookupTable() || getPixelLookupTable()->getTableSize() == 0) {
        return 0;
    }
    return expandsPalette() ? 3 : (greyLookup_ ? 1 : 0);
}

std::uint64_t TIFFXImageReader::tileCacheSlots() const
{
    if (decodeBufferSize_ == 0) {
        return 1;
    }
    const std::uint64_t budget =
        std::max(decodeBufferSize_, std::min(kMaxTileCacheBytes, getDecodeMemoryLimit() / 8));
    // A row of the image's tiles in every plane a read may visit; an
    // expanded palette's colour bands share plane 0.
    const std::uint64_t planes =
        chunky_ ? 1 : std::max<std::uint64_t>(samplesPerPixel_, getPixelProps().getNumBands());
    return std::max<std::uint64_t>(1, std::min(budget / decodeBufferSize_, std::uint64_t(tilesAcross_) * planes));
}

std::uint64_t TIFFXImageReader::getDecoderMemory() const
{
    // JPEG tiles the reader decodes itself need their data in a buffer of
    // at most a decoded tile's size; absent blocks, one row.
    return (tileCacheSlots() + (takesJpegTiles() ? 1 : 0)) * decodeBufferSize_ + (absentRow_ ? unpackedRowBytes_ : 0);
}

std::uint32_t TIFFXImageReader::tileRowOf(std::uint32_t row) const
{
    return (row / rowsPerStrip_) * piecesPerStrip_ + (row % rowsPerStrip_) / tileLength_;
}

std::uint32_t TIFFXImageReader::tileRowTop(std::uint32_t tileRow) const
{
    return (tileRow / piecesPerStrip_) * rowsPerStrip_ + (tileRow % piecesPerStrip_) * tileLength_;
}

std::uint32_t TIFFXImageReader::tileRowRows(std::uint32_t tileRow) const
{
    const std::uint32_t top = tileRowTop(tileRow);
    const std::uint32_t inStrip = rowsPerStrip_ - (tileRow % piecesPerStrip_) * tileLength_;
    return std::min({tileLength_, inStrip, getHeight() - top});
}

NVStatus TIFFXImageReader::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    if (tileWidth_ == 0 || decodeBufferSize_ == 0) {
        return NV_BAD_CONTEXT;
    }
    // Decoded tiles stay from one read to the next (the file does not
    // change under an open reader): the one-row reads of a strong reduction
    // then decode each tile once. The cache only grows, within its bound.
    std::int32_t firstCol = 0, firstRow = 0, lastCol = 0, lastRow = 0;
    scene.getBounds(firstCol, firstRow, lastCol, lastRow);
    std::uint64_t columns = 1;
    if (lastCol >= firstCol && firstCol >= 0) {
        columns = std::uint64_t(lastCol) / tileWidth_ - std::uint64_t(firstCol) / tileWidth_ + 1;
    }
    // Planar reads visit one plane per band, and an expanded palette's
    // colour bands share plane 0.
    const std::uint64_t planes = chunky_ ? 1 : std::max<std::uint64_t>(1, pixelProps.getNumBands());
    const std::uint64_t wanted = std::min(columns * planes, tileCacheSlots());
    if (wanted > tileCache_.size()) {
        try {
            tileCache_.resize(static_cast<std::size_t>(wanted));
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
    }
    // The first slot now, so that a read that cannot have one fails here;
    // the others as they are needed.
    if (!tileCache_[0].data) {
        tileCache_[0].data.reset(new (std::nothrow) unsigned char[decodeBufferSize_]);
    }
    return tileCache_[0].data ? NV_SUCCESS : NV_OUT_OF_MEMORY;
}

NVStatus TIFFXImageReader::decodeEnd() { return NV_SUCCESS; }

bool TIFFXImageReader::takesJpegTiles() const
{
    // Tiles whose samples libtiff passes through unconverted: 8-bit, not
    // YCbCr turned into RGB, no palette, whole bytes (no unpacking).
    return tiled_ && compression_ == COMPRESSION_JPEG && bitsPerSample_ == 8 && photometric_ != PHOTOMETRIC_YCBCR &&
           !palette_ && packedOffset_ == 0;
}

bool TIFFXImageReader::readJpegTile(std::uint32_t index, unsigned char* planes)
{
    if (!takesJpegTiles()) {
        return false;
    }
    if (!jpegTilesTried_) {
        jpegTilesTried_ = true;
        std::uint32_t count = 0;
        const void* tables = nullptr;
        if (!TIFFGetField(tiff_, TIFFTAG_JPEGTABLES, &count, &tables) || !tables) {
            count = 0;
        }
        jpegTiles_.reset(new (std::nothrow) TIFFJpegTileDecoder());
        rawTile_.reset(new (std::nothrow) unsigned char[decodeBufferSize_]);
        if (!jpegTiles_ || !rawTile_ ||
            !jpegTiles_->setTables(static_cast<const unsigned char*>(tables), count)) {
            jpegTiles_.reset();
            rawTile_.reset();
        }
    }
    if (!jpegTiles_) {
        return false;
    }
    // Tile data larger than the decoded tile is left to libtiff.
    const std::uint64_t size = TIFFGetStrileByteCount(tiff_, index);
    if (size == 0 || size > decodeBufferSize_) {
        return false;
    }
    const tmsize_t got = TIFFReadRawTile(tiff_, index, rawTile_.get(), static_cast<tmsize_t>(size));
    errors_.clear();
    if (got != static_cast<tmsize_t>(size)) {
        return false;
    }
    const int components = chunky_ ? samplesPerPixel_ : 1;
    return jpegTiles_->decode(rawTile_.get(), static_cast<std::size_t>(size), tileWidth_, tileLength_, components,
                              planes);
}

NVStatus TIFFXImageReader::readTile(std::uint32_t index, std::uint32_t rows, const unsigned char*& tile,
                                    bool& planes, std::uint64_t& rowBytes)
{
    rowBytes = unpackedRowBytes_;
    const auto cached = tileSlots_.find(index);
    if (cached != tileSlots_.end()) {
        tile = tileCache_[cached->second].data.get();
        planes = tileCache_[cached->second].planes;
        return NV_SUCCESS;
    }
    // Every row of every absent block is the same row: it is read from
    // one kept row, so that an absent block costs the rows a scene takes
    // from it, and takes no slot from the tiles the file does store.
    if (blockAbsent(index)) {
        if (!absentRow_) {
            absentRow_.reset(new (std::nothrow) unsigned char[unpackedRowBytes_]);
            if (!absentRow_) {
                return NV_OUT_OF_MEMORY;
            }
            fillAbsent(absentRow_.get(), unpackedRowBytes_);
        }
        tile = absentRow_.get();
        planes = false;
        rowBytes = 0;
        return NV_SUCCESS;
    }
    TileSlot& slot = tileCache_[nextSlot_];
    if (slot.tile >= 0) {
        tileSlots_.erase(static_cast<std::uint32_t>(slot.tile));
    }
    slot.tile = -1;
    if (!slot.data) {
        slot.data.reset(new (std::nothrow) unsigned char[decodeBufferSize_]);
        if (!slot.data) {
            return NV_OUT_OF_MEMORY;
        }
    }
    unsigned char* packed = slot.data.get() + packedOffset_;
    errors_.clear();
    ++tilesDecoded_;
    slot.planes = false;
    if (readJpegTile(index, slot.data.get())) {
        // One component is laid out the same either way.
        slot.planes = chunky_ && samplesPerPixel_ > 1;
    } else if (piecesPerStrip_ > 1) {
        if (const NVStatus status = readPiece(index, rows, packed)) {
            return status;
        }
    } else {
        // Tiles are always stored whole; a strip at the bottom holds only
        // the rows left in the image.
        const std::uint64_t packedSize = std::uint64_t(tiled_ ? tileLength_ : rows) * packedRowBytes_;
        const tmsize_t size = static_cast<tmsize_t>(packedSize);
        const tmsize_t got = tiled_ ? TIFFReadEncodedTile(tiff_, index, packed, size)
                                    : TIFFReadEncodedStrip(tiff_, index, packed, size);
        if (got != size) {
            stream_->close();
            if (errors_.pending()) {
                return errors_.take();
            }
            StatusData::begin(kLibraryError);
            StatusData::pushString(std::string(tiled_ ? "TIFFReadEncodedTile" : "TIFFReadEncodedStrip") +
                                   ": short read of block " + std::to_string(index));
            StatusData::end();
            return kLibraryError;
        }
    }
    errors_.clear();
    if (packedOffset_ != 0) {
        if (const NVStatus status = unpackRows(slot.data.get(), tiled_ ? tileLength_ : rows)) {
            return status;
        }
    }
    slot.tile = index;
    tileSlots_[index] = nextSlot_;
    nextSlot_ = (nextSlot_ + 1) % tileCache_.size();
    tile = slot.data.get();
    planes = slot.planes;
    return NV_SUCCESS;
}

bool TIFFXImageReader::blockAbsent(std::uint32_t index) const
{
    // Pieces of a strip are numbered per piece; the file stores strips.
    std::uint32_t block = index;
    if (piecesPerStrip_ > 1) {
        const std::uint32_t perPlane = tilesAcross_ * tilesDown_;
        const std::uint32_t stripsPerPlane = (tilesDown_ + piecesPerStrip_ - 1) / piecesPerStrip_;
        block = (index / perPlane) * stripsPerPlane + (index % perPlane) / piecesPerStrip_;
    }
    // A block past the file's list is left to libtiff, which refuses it.
    if (block >= (tiled_ ? TIFFNumberOfTiles(tiff_) : TIFFNumberOfStrips(tiff_))) {
        return false;
    }
    return TIFFGetStrileOffset(tiff_, block) == 0 || TIFFGetStrileByteCount(tiff_, block) == 0;
}

bool TIFFXImageReader::everyStripAbsent() const
{
    if (tiled_) {
        return false;
    }
    // One strip per plane at most when the strips span the image.
    const std::uint32_t strips = TIFFNumberOfStrips(tiff_);
    for (std::uint32_t s = 0; s < strips; ++s) {
        if (TIFFGetStrileOffset(tiff_, s) != 0 && TIFFGetStrileByteCount(tiff_, s) != 0) {
            return false;
        }
    }
    return strips > 0;
}

void TIFFXImageReader::fillAbsent(unsigned char* buffer, std::uint64_t bytes) const
{
    if (absentZero_) {
        std::memset(buffer, 0, bytes);
        return;
    }
    for (std::uint64_t at = 0; at + bytesPerSample_ <= bytes; at += bytesPerSample_) {
        std::memcpy(buffer + at, absentSample_, bytesPerSample_);
    }
}

NVStatus TIFFXImageReader::readPiece(std::uint32_t index, std::uint32_t rows, unsigned char* packed)
{
    const std::uint32_t perPlane = tilesAcross_ * tilesDown_;
    const std::uint32_t plane = index / perPlane;
    const std::uint32_t tileRow = index % perPlane;
    const std::uint32_t first = tileRowTop(tileRow);
    const std::uint32_t stripTop = (tileRow / piecesPerStrip_) * rowsPerStrip_;
    // Most codecs cannot seek inside a strip: rows before the piece are
    // decoded (into the piece's own buffer) unless the decoder already
    // stands at or before it in the same strip and plane.
    std::uint32_t row = scanRow_;
    if (row == kNoRow || scanPlane_ != plane || row > first || row < stripTop) {
        row = stripTop;
    }
    scanRow_ = kNoRow;
    for (; row < first + rows; ++row) {
        unsigned char* out = packed + (row >= first ? std::uint64_t(row - first) * packedRowBytes_ : 0);
        if (TIFFReadScanline(tiff_, out, row, static_cast<std::uint16_t>(plane)) != 1) {
            stream_->close();
            if (errors_.pending()) {
                return errors_.take();
            }
            StatusData::begin(kLibraryError);
            StatusData::pushString("TIFFReadScanline: short read of row " + std::to_string(row));
            StatusData::end();
            return kLibraryError;
        }
    }
    scanRow_ = row;
    scanPlane_ = plane;
    return NV_SUCCESS;
}

// Unpacks forward in place: the packed data sits at the end of the buffer,
// so no output byte overtakes input still to be read.
NVStatus TIFFXImageReader::unpackRows(unsigned char* buffer, std::uint32_t rows)
{
    const std::uint64_t samples = std::uint64_t(tileWidth_) * (chunky_ ? samplesPerPixel_ : 1u);
    // Palette indexes stay indexes; other 1-bit samples span the byte range.
    const unsigned char set = palette_ ? 1 : 255;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const unsigned char* in = buffer + packedOffset_ + r * packedRowBytes_;
        unsigned char* out = buffer + r * unpackedRowBytes_;
        switch (bitsPerSample_) {
        case 1:
            for (std::uint64_t s = 0; s < samples; s += 8) {
                const unsigned char byte = in[s / 8];
                const std::uint64_t n = std::min<std::uint64_t>(8, samples - s);
                for (std::uint64_t b = 0; b < n; ++b) {
                    out[s + b] = (byte & (0x80u >> b)) ? set : 0;
                }
            }
            break;
        case 4:
            for (std::uint64_t s = 0; s < samples; s += 2) {
                const unsigned char byte = in[s / 2];
                out[s] = byte >> 4;
                if (s + 1 < samples) {
                    out[s + 1] = byte & 0x0F;
                }
            }
            break;
        case 12:
            for (std::uint64_t s = 0; s < samples; s += 2) {
                const unsigned char* p = in + (s / 2) * 3;
                const unsigned char b0 = p[0];
                const unsigned char b1 = p[1];
                const unsigned char b2 = s + 1 < samples ? p[2] : 0;
                const auto first = static_cast<std::uint16_t>((b0 << 4) | (b1 >> 4));
                std::memcpy(out + s * 2, &first, 2);
                if (s + 1 < samples) {
                    const auto second = static_cast<std::uint16_t>(((b1 & 0x0F) << 8) | b2);
                    std::memcpy(out + (s + 1) * 2, &second, 2);
                }
            }
            break;
        default:
            if (bitsPerSample_ >= 16) {
                return kInternalError;
            }
            unpackBits(out, in, samples, bitsPerSample_);
            break;
        }
    }
    return NV_SUCCESS;
}

NVStatus TIFFXImageReader::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    if (!tiff_ || tileCache_.empty()) {
        return NV_BAD_CONTEXT;
    }
    std::int32_t firstCol = 0, firstRow = 0, lastCol = 0, lastRow = 0;
    stripScene.getBounds(firstCol, firstRow, lastCol, lastRow);
    if (lastCol < firstCol || lastRow < firstRow) {
        return NV_SUCCESS;
    }
    if (firstCol < 0 || firstRow < 0 || std::uint32_t(lastCol) >= getWidth() || std::uint32_t(lastRow) >= getHeight()) {
        return NVI_SCENE_OUT_OF_RANGE;
    }
    const auto cols = std::uint32_t(lastCol - firstCol + 1);
    const auto rows = std::uint32_t(lastRow - firstRow + 1);
    if (buffer.getNumCols() < cols || buffer.getNumRows() < rows) {
        return NVI_SCENE_SIZE_DIFFERS;
    }
    // Every band must name a sample of the file and have its width.
    const bool expand = expandsPalette();
    const NVIPixel& props = buffer.getPixelProps();
    for (std::uint16_t k = 0; k < buffer.getNumBands(); ++k) {
        const std::uint16_t index = buffer.getSampleIndexOfBand(k);
        const std::uint32_t fileSample = expand ? (index < 3 ? 0u : index - 2u) : index;
        if (fileSample >= samplesPerPixel_) {
            return NVI_NUM_BANDS_IMPEDANCE;
        }
        if (props.getSample(k).getNumBytes() != bytesPerSample_) {
            return NVI_DATA_TYPE_IMPEDANCE;
        }
    }
    if (!stream_->isOpen()) {
        if (const NVStatus status = stream_->open()) {
            return status;
        }
    }
    const NVStatus status = chunky_ ? decodeChunky(buffer, firstCol, firstRow, lastCol, lastRow)
                                    : decodePlanar(buffer, firstCol, firstRow, lastCol, lastRow);
    closeUnlessKept();
    if (status != NV_SUCCESS) {
        return status;
    }
    return photometric_ == 0 ? invertMinIsWhite(buffer, cols, rows) : NV_SUCCESS;
}

NVStatus TIFFXImageReader::decodeChunky(NVISceneBuffer& buffer, std::int32_t firstCol, std::int32_t firstRow,
                                        std::int32_t lastCol, std::int32_t lastRow)
{
    const std::uint16_t tableBands = paletteBands();
    const bool expand = tableBands > 0;
    const NVIPixelLookupTable* table = getPixelLookupTable();
    const std::uint32_t entries = table ? table->getTableSize() : 0;
    const auto* tableBytes = table ? static_cast<const unsigned char*>(table->getTable()) : nullptr;
    const std::uint32_t bps = bytesPerSample_;
    const std::size_t pixelBytes = std::size_t(samplesPerPixel_) * bps;
    for (std::uint32_t tr = tileRowOf(std::uint32_t(firstRow)); tr <= tileRowOf(std::uint32_t(lastRow)); ++tr) {
        const std::uint32_t tileTop = tileRowTop(tr);
        const std::uint32_t tileRows = tileRowRows(tr);
        for (std::uint32_t tc = std::uint32_t(firstCol) / tileWidth_; tc <= std::uint32_t(lastCol) / tileWidth_;
             ++tc) {
            const std::uint64_t tile = std::uint64_t(tr) * tilesAcross_ + tc;
            if (tile > 0xFFFFFFFFu) {
                return kInternalError;
            }
            const unsigned char* decoded = nullptr;
            bool planes = false;
            std::uint64_t rowBytes = 0;
            if (const NVStatus status =
                    readTile(static_cast<std::uint32_t>(tile), tileRows, decoded, planes, rowBytes)) {
                return status;
            }
            const std::uint32_t tileLeft = tc * tileWidth_;
            const auto [x0, x1, y0, y1] =
                overlapOf(tileLeft, tileWidth_, tileTop, tileRows, firstCol, firstRow, lastCol, lastRow);
            const std::uint32_t width = x1 - x0 + 1;
            const std::uint16_t bands = buffer.getNumBands();
            if (planes) {
                // 8-bit samples, one plane each, never a palette: rows of
                // a plane are rows of a band.
                const std::size_t stride = buffer.getTotalNumCols();
                const std::size_t planeBytes = std::size_t(tileWidth_) * tileLength_;
                for (std::uint16_t k = 0; k < bands; ++k) {
                    auto* out = static_cast<unsigned char*>(buffer.getBandData(k)) + (y0 - firstRow) * stride +
                                (x0 - firstCol);
                    const unsigned char* in = decoded + planeBytes * buffer.getSampleIndexOfBand(k) +
                                              std::size_t(y0 - tileTop) * tileWidth_ + (x0 - tileLeft);
                    for (std::uint32_t y = y0; y <= y1; ++y) {
                        std::memcpy(out, in, width);
                        out += stride;
                        in += tileWidth_;
                    }
                }
                continue;
            }
            // 8-bit RGB and RGBA tiles into as many bands: a row at a time
            // for all bands.
            if (!expand && bps == 1 && bands == samplesPerPixel_ && (bands == 3 || bands == 4)) {
                const std::size_t stride = buffer.getTotalNumCols();
                unsigned char* out[4];
                std::uint32_t sample[4];
                for (std::uint16_t k = 0; k < bands; ++k) {
                    out[k] = static_cast<unsigned char*>(buffer.getBandData(k)) + (y0 - firstRow) * stride +
                             (x0 - firstCol);
                    sample[k] = buffer.getSampleIndexOfBand(k);
                }
                const unsigned char* in =
                    decoded + (y0 - tileTop) * rowBytes + std::size_t(x0 - tileLeft) * pixelBytes;
                for (std::uint32_t y = y0; y <= y1; ++y) {
                    if (bands == 3) {
                        splitRow<3>(out, sample, in, width);
                    } else {
                        splitRow<4>(out, sample, in, width);
                    }
                    for (std::uint16_t k = 0; k < bands; ++k) {
                        out[k] += stride;
                    }
                    in += rowBytes;
                }
                continue;
            }
            for (std::uint16_t k = 0; k < bands; ++k) {
                const std::uint16_t index = buffer.getSampleIndexOfBand(k);
                const std::size_t stride = std::size_t(buffer.getTotalNumCols()) * bps;
                auto* out = static_cast<unsigned char*>(buffer.getBandData(k)) + (y0 - firstRow) * stride +
                            std::size_t(x0 - firstCol) * bps;
                const unsigned char* in =
                    decoded + (y0 - tileTop) * rowBytes + std::size_t(x0 - tileLeft) * pixelBytes;
                const bool lookup = expand && index < tableBands;
                const std::uint32_t sample = !expand ? index : (lookup ? 0u : index - (tableBands - 1u));
                const unsigned char* column = lookup ? tableBytes + std::size_t(index) * entries : nullptr;
                for (std::uint32_t y = y0; y <= y1; ++y) {
                    const unsigned char* src = in + sample * bps;
                    if (lookup) {
                        for (std::uint32_t c = 0; c < width; ++c) {
                            const unsigned char value = column[paletteIndex(src + c * pixelBytes, bps, entries)];
                            if (bps == 1) {
                                out[c] = value;
                            } else {
                                const std::uint16_t wide = value;
                                std::memcpy(out + c * 2, &wide, 2);
                            }
                        }
                    } else if (pixelBytes == bps) {
                        std::memcpy(out, src, std::size_t(width) * bps);
                    } else {
                        copyStrided(out, src, width, pixelBytes, bps);
                    }
                    out += stride;
                    in += rowBytes;
                }
            }
        }
    }
    return NV_SUCCESS;
}

NVStatus TIFFXImageReader::decodePlanar(NVISceneBuffer& buffer, std::int32_t firstCol, std::int32_t firstRow,
                                        std::int32_t lastCol, std::int32_t lastRow)
{
    const std::uint16_t tableBands = paletteBands();
    const bool expand = tableBands > 0;
    const NVIPixelLookupTable* table = getPixelLookupTable();
    const std::uint32_t entries = table ? table->getTableSize() : 0;
    const auto* tableBytes = table ? static_cast<const unsigned char*>(table->getTable()) : nullptr;
    const std::uint32_t bps = bytesPerSample_;
    const std::uint32_t tilesPerPlane = tilesAcross_ * tilesDown_;
    for (std::uint32_t tr = tileRowOf(std::uint32_t(firstRow)); tr <= tileRowOf(std::uint32_t(lastRow)); ++tr) {
        const std::uint32_t tileTop = tileRowTop(tr);
        const std::uint32_t tileRows = tileRowRows(tr);
        for (std::uint32_t tc = std::uint32_t(firstCol) / tileWidth_; tc <= std::uint32_t(lastCol) / tileWidth_;
             ++tc) {
            const std::uint32_t tileLeft = tc * tileWidth_;
            const auto [x0, x1, y0, y1] =
                overlapOf(tileLeft, tileWidth_, tileTop, tileRows, firstCol, firstRow, lastCol, lastRow);
            const std::uint32_t width = x1 - x0 + 1;
            // The colour bands of an expanded palette all come from plane 0,
            // read once per tile before the other planes replace it.
            for (int pass = 0; pass < 2; ++pass) {
                const unsigned char* decoded = nullptr;
                std::uint64_t rowBytes = 0;
                for (std::uint16_t k = 0; k < buffer.getNumBands(); ++k) {
                    const std::uint16_t index = buffer.getSampleIndexOfBand(k);
                    const bool lookup = expand && index < tableBands;
                    if (lookup != (pass == 0)) {
                        continue;
                    }
                    const std::uint32_t plane = !expand ? index : (lookup ? 0u : index - (tableBands - 1u));
                    if (!lookup || !decoded) {
                        const std::uint64_t tile = std::uint64_t(tr) * tilesAcross_ + tc +
                                                   std::uint64_t(plane) * tilesPerPlane;
                        if (tile > 0xFFFFFFFFu) {
                            return kInternalError;
                        }
                        bool planes = false;
                        if (const NVStatus status =
                                readTile(static_cast<std::uint32_t>(tile), tileRows, decoded, planes, rowBytes)) {
                            return status;
                        }
                    }
                    const std::size_t stride = std::size_t(buffer.getTotalNumCols()) * bps;
                    auto* out = static_cast<unsigned char*>(buffer.getBandData(k)) + (y0 - firstRow) * stride +
                                std::size_t(x0 - firstCol) * bps;
                    const unsigned char* in =
                        decoded + (y0 - tileTop) * rowBytes + std::size_t(x0 - tileLeft) * bps;
                    const unsigned char* column = lookup ? tableBytes + std::size_t(index) * entries : nullptr;
                    for (std::uint32_t y = y0; y <= y1; ++y) {
                        if (lookup) {
                            for (std::uint32_t c = 0; c < width; ++c) {
                                const unsigned char value = column[paletteIndex(in + std::size_t(c) * bps, bps, entries)];
                                if (bps == 1) {
                                    out[c] = value;
                                } else {
                                    const std::uint16_t wide = value;
                                    std::memcpy(out + c * 2, &wide, 2);
                                }
                            }
                        } else {
                            std::memcpy(out, in, std::size_t(width) * bps);
                        }
                        out += stride;
                        in += rowBytes;
                    }
                }
            }
        }
    }
    return NV_SUCCESS;
}

NVStatus TIFFXImageReader::invertMinIsWhite(NVISceneBuffer& buffer, std::uint32_t cols, std::uint32_t rows) const
{
    // Unpacked 1-bit samples are 0 or 255; other packed samples keep their
    // range.
    const std::uint32_t valueBits = bitsPerSample_ == 1 ? 8u : bitsPerSample_;
    const bool alpha = getPixelProps().hasAlpha();
    const std::uint16_t alphaIndex = std::uint16_t(getPixelProps().getNumBands() - 1);
    for (std::uint16_t k = 0; k < buffer.getNumBands(); ++k) {
        // Min-is-white describes the grey samples; an alpha band keeps its
        // meaning (0 transparent).
        if (alpha && buffer.getSampleIndexOfBand(k) == alphaIndex) {
            continue;
        }
        auto* data = static_cast<unsigned char*>(buffer.getBandData(k));
        const NVIDataType type = buffer.getPixelProps().getSample(k).getDataType();
        switch (type) {
        case NVI_UINT8:
        case NVI_SINT8:
            complement<std::uint8_t>(data, buffer.getTotalNumCols(), cols, rows,
                                     std::uint8_t(valueBits < 8 ? (1u << valueBits) - 1u : 0xFFu));
            break;
        case NVI_UINT16:
        case NVI_SINT16:
            complement<std::uint16_t>(data, std::size_t(buffer.getTotalNumCols()) * 2, cols, rows,
                                      std::uint16_t(valueBits < 16 ? (1u << valueBits) - 1u : 0xFFFFu));
            break;
        default:
            return kInternalError;
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane
