#pragma once
// The QV2 file layout and its band database: the header with its optional
// blocks, one tile table per subband, band headers read when a decode first
// needs a tile, and code-block reads into one buffer per subband. All numbers
// of the file are big-endian and all offsets absolute from the file's first
// byte. Everything read from the file is checked before it sizes an
// allocation or positions a read.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIOStreamInf;

constexpr NVStatus QV2_INTERNAL_ERROR = 8001;
constexpr NVStatus QV2_BAD_REGION = 8008;
constexpr NVStatus QV2_BAD_LEVEL = 8009;
constexpr NVStatus QV2_TREE_SHAPE = 8011;
constexpr NVStatus QV2_PUT_PLANE = 8017;
constexpr NVStatus QV2_COPY_DOES_NOT_FIT = 8018;
constexpr NVStatus QV2_SYNTHESIS_INPUT = 8020;
constexpr NVStatus QV2_BAD_BLOCK = 8021;
constexpr NVStatus QV2_DECODE_ERROR = 8022;
constexpr NVStatus QV2_SHAPE_MISMATCH = 8024;
constexpr NVStatus QV2_INTERRUPT = 8040;
constexpr NVStatus QV2_READ_ERROR = 8101;
constexpr NVStatus QV2_IO_ERROR = 8103;
constexpr NVStatus QV2_NOT_QV2 = 8104;
constexpr NVStatus QV2_BAD_VERSION = 8105;
constexpr NVStatus QV2_BAD_MARKER = 8106;
constexpr NVStatus QV2_UNKNOWN_EXCEPTION = 8114;
constexpr NVStatus QV2_OUTSIDE_SUPPORT = 8117;
constexpr NVStatus QV2_BAD_COLOR_CONVERSION = 8118;
constexpr NVStatus QV2_TILE_OUTSIDE_SUBBAND = 8119;
constexpr NVStatus QV2_CORRUPT = 8120;
constexpr NVStatus QV2_NO_MEMORY = 9014;

// Inclusive rectangle; the empty one is (0, 1, -1, 0).
struct QV2Rect {
    std::int32_t x0 = 0;
    std::int32_t y0 = 1;
    std::int32_t x1 = -1;
    std::int32_t y1 = 0;

    bool isEmpty() const { return x1 < x0 || y1 < y0; }
    std::int32_t width() const { return x1 - x0 + 1; }
    std::int32_t height() const { return y1 - y0 + 1; }
    // The common part, or the empty rectangle.
    QV2Rect intersect(const QV2Rect& other) const;
    bool operator==(const QV2Rect&) const = default;
};

// Deciphers the band headers' Huffman tables of a locked image. Each call is
// one message, starting again from the cipher's initial vector.
class QV2Cipher {
public:
    virtual ~QV2Cipher() = default;
    virtual void decrypt(std::uint8_t* data, std::uint32_t length) = 0;
};

struct QV2Header {
    std::uint8_t version[3] = {0, 0, 0};
    std::uint32_t bands = 0;
    std::uint32_t levels = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> subbandOffsets;
    std::uint32_t metadataOffset = 0;
    bool hasSupport = false;
    // x0, y0, x1, y1, level offset.
    std::int32_t support[5] = {0, 0, -1, -1, 0};
    std::int64_t dataStart = -1;

    // Reads at the stream's position: 8101 short, 8104 signature, 8105
    // version, 8120 band or level count.
    NVStatus read(NVIOStreamInf& stream);
    static NVStatus readMetadataOffset(NVIOStreamInf& stream, std::uint32_t& offset);
};

// Size of subband i of an image (subband 0 the low-pass band at level L).
void qv2SubbandSize(std::uint32_t width, std::uint32_t height, std::uint32_t levels, std::uint32_t subband,
                    std::uint32_t& subbandWidth, std::uint32_t& subbandHeight);

class QV2SubbandInfo;

// The header of one band of one tile, and where its code blocks lie.
struct QV2Band {
    std::uint8_t counts[16] = {};
    std::vector<std::uint8_t> symbols;
    float quantStep = 0.0f;
    std::int32_t blockWidth = 0;
    std::int32_t blockHeight = 0;
    std::uint32_t blocksAcross = 0;
    std::uint32_t blocksDown = 0;
    std::vector<std::uint32_t> blockOffsets;
    std::uint32_t bandEnd = 0;
    QV2SubbandInfo* subband = nullptr;

    std::uint32_t getNumBlocks() const { return static_cast<std::uint32_t>(blockOffsets.size()); }
    std::uint32_t getBlockLength(std::uint32_t j) const;
    // The block's bytes plus the two that follow it, valid until the next
    // block read of the same subband: 8103 seek, 8101 short read.
    NVStatus readBlock(std::uint32_t j, const std::uint8_t*& data, std::uint32_t& length) const;
};

struct QV2TileBands {
    std::uint32_t tile = 0;
    QV2Rect rect;
    std::vector<std::unique_ptr<QV2Band>> bands; // null for an absent band
};

class QV2DBInfo;

class QV2SubbandInfo {
public:
    QV2SubbandInfo(QV2DBInfo& db, std::uint32_t index, std::uint32_t offset);

    // Reads the subband block header and tile table; the end is where the
    // last tile's data stops.
    NVStatus read(NVIOStreamInf& stream, std::uint32_t subbandEnd, bool& hasData);

    std::uint32_t getIndex() const { return index_; }
    std::uint32_t getWidth() const { return width_; }
    std::uint32_t getHeight() const { return height_; }
    std::uint8_t getDitherCol() const { return ditherCol_; }
    std::uint8_t getDitherRow() const { return ditherRow_; }
    std::uint32_t getNumTiles() const { return numTiles_; }
    const QV2Rect& getBoundingBox() const { return bbox_; }

    bool findTileAt(std::uint32_t row, std::uint32_t col, std::uint32_t& tile) const;
    // The grid cells a rectangle covers; false when it misses them.
    bool findTileRange(const QV2Rect& rect, std::uint32_t& col0, std::uint32_t& col1, std::uint32_t& row0,
                       std::uint32_t& row1) const;
    // The bands of a tile: owned by the caller unless the tile cache keeps them.
    NVStatus getTileBands(std::uint32_t tile, QV2TileBands*& bands, bool& owned);

    NVStatus readBlockBytes(std::uint32_t offset, std::uint32_t length, const std::uint8_t*& data);

private:
    NVStatus readTileRecord(NVIOStreamInf& stream, std::uint32_t tile, std::vector<std::uint32_t>& bandOffsets,
                            QV2Rect& rect);
    NVStatus readBand(NVIOStreamInf& stream, std::uint32_t offset, std::uint32_t end, const QV2Rect& rect,
                      QV2Band& band);
    void buildTileGrid(const std::vector<QV2Rect>& rects);

    QV2DBInfo& db_;
    std::uint32_t index_;
    std::uint32_t offset_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint8_t ditherCol_ = 0;
    std::uint8_t ditherRow_ = 0;
    std::uint32_t numTiles_ = 0;
    QV2Rect bbox_;
    std::vector<std::int64_t> colBounds_;
    std::vector<std::int64_t> rowBounds_;
    std::vector<std::vector<std::uint32_t>> grid_;
    std::vector<std::uint32_t> tileStarts_;
    std::vector<std::unique_ptr<QV2TileBands>> cache_;
    std::vector<std::uint8_t> readBuffer_;
};

// Walks the tiles of a subband that a rectangle meets, row by row.
class QV2TileIterator {
public:
    explicit QV2TileIterator(QV2SubbandInfo& subband) : subband_(subband) {}
    ~QV2TileIterator() { release(); }
    QV2TileIterator(const QV2TileIterator&) = delete;
    QV2TileIterator& operator=(const QV2TileIterator&) = delete;

    NVStatus start(const QV2Rect& rect);
    NVStatus step();
    QV2TileBands* current() const { return current_; }

private:
    void release();

    QV2SubbandInfo& subband_;
    QV2TileBands* current_ = nullptr;
    bool owned_ = false;
    std::uint32_t col0_ = 0, col1_ = 0, row1_ = 0;
    std::uint32_t col_ = 0, row_ = 0;
    bool done_ = true;
};

// The band database of one QV2 image over a stream it does not own.
class QV2DBInfo {
public:
    QV2DBInfo(NVIOStreamInf& stream, QV2Cipher* cipher, bool dither, bool keepStreamOpen, bool cacheTiles);
    ~QV2DBInfo();

    NVStatus read();

    std::uint32_t getWidth() const { return header_.width; }
    std::uint32_t getHeight() const { return header_.height; }
    std::uint32_t getNumBands() const { return header_.bands; }
    std::uint32_t getNumLevels() const { return header_.levels; }
    std::int32_t getLevelOffset() const { return header_.support[4]; }
    std::uint32_t getMetadataOffset() const { return header_.metadataOffset; }
    const QV2Header& getHeader() const { return header_; }
    bool getDither() const { return dither_; }
    // The support rectangle (x0, y0, x1, y1).
    QV2Rect getSupport() const;
    // Null for a subband without data.
    QV2SubbandInfo* getSubband(std::uint32_t i) const
    {
        return i < subbands_.size() ? subbands_[i].get() : nullptr;
    }
    QV2Cipher* getCipher() const { return cipher_; }
    void setCipher(QV2Cipher* cipher) { cipher_ = cipher; }
    NVIOStreamInf& getStream() const { return stream_; }

    // The support at a level; false when the arithmetic leaves 32 bits.
    bool getRegionAtLevel(std::int32_t level, QV2Rect& region) const;
    NVStatus getDimsAtLevel(std::int32_t level, std::uint32_t& width, std::uint32_t& height) const;
    // The scene rectangle at a level in support coordinates and the file's
    // decoding level, or 8117.
    NVStatus mapSceneRegion(QV2Rect& rect, std::int32_t& level) const;

    NVStatus openStream();
    NVStatus closeStream();

private:
    NVIOStreamInf& stream_;
    QV2Cipher* cipher_;
    bool dither_;
    bool keepStreamOpen_;
    bool cacheTiles_;
    QV2Header header_;
    std::vector<std::unique_ptr<QV2SubbandInfo>> subbands_;

    friend class QV2SubbandInfo;
};

} // namespace Norvane
