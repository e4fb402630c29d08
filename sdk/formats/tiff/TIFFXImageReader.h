#pragma once
// The first image of a TIFF or BigTIFF file as an image stage at
// magnification 1.0, decoded through libtiff tile by tile (a stripped file's
// strips are tiles one tile wide): samples of 1 to 16, 32 and 64 bits
// (packed ones unpacked to whole bytes), signed and floating point,
// contiguous or in planes; grey, RGB, CMYK, palette and JPEG-compressed
// YCbCr images, with alpha. The tags the
// reader interprets itself (GeoTIFF, sample ranges, GDAL's no-data, EXIF)
// come from the SDK's own directory model. The file is opened for the first
// read and stays open from read to read (the reads of one request follow
// each other closely) while the process keeps at most kMaxKeptFiles such
// files open; past that a reader closes its file after every read.
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <tiffio.h>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIGeoImageReader.h"
#include "formats/tiff/TIFFClientIO.h"
#include "formats/tiff/TIFFJpegTiles.h"

namespace Norvane {

class TIFFDirectory;

class TIFFXImageReader : public NVIGeoImageReader {
public:
    // 1 reads plain TIFF (GeoTIFF tags ignored), 2 GeoTIFF, 3 either.
    enum Kind : std::int32_t { KindTIFF = 1, KindGeoTIFF = 2, KindAny = 3 };

    // The largest decode buffer (one tile, or one piece of a strip, samples
    // unpacked to whole bytes) a reader allocates, and the largest single
    // allocation libtiff may make for it; the decode memory limit lowers it.
    // Tiles (and strip rows) larger than that are refused at initialize.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    static constexpr std::uint64_t kMaxDecodeBufferBytes = 64ull << 20;
#else
    static constexpr std::uint64_t kMaxDecodeBufferBytes = 1ull << 30;
#endif
    // Strips larger than this are decoded in pieces of whole rows no larger
    // than it, row by row through libtiff's scanline interface: a single
    // strip may be legal and huge (a 1 MB deflate strip inflating to 1 GiB).
    static constexpr std::uint64_t kStripPieceBytes = 4ull << 20;
    // The decoded tiles a reader keeps between reads: at most a row of the
    // image's tiles (in every plane), within this and an eighth of the decode
    // memory limit.
    static constexpr std::uint64_t kMaxTileCacheBytes = 256ull << 20;
    // Readers, process-wide, that keep their file open between reads: a
    // mosaic of thousands of TIFF files must not hold as many descriptors.
    static constexpr int kMaxKeptFiles = 64;

    // The memory budget of one decoder, process-wide (the worker's
    // "maxmemory"): it bounds the decode buffer and the kept tiles of every
    // reader initialised after it is set.
    static void setDecodeMemoryLimit(std::uint64_t bytes);
    static std::uint64_t getDecodeMemoryLimit();

    // A new reader of kind 3 holding one reference; null when out of memory.
    static TIFFXImageReader* create();

    TIFFXImageReader();
    ~TIFFXImageReader() override;

    // Opens and describes the file; called once, before anything else. On
    // failure the caller releases the reader.
    NVStatus initialize(const NVFileSpec& file, bool useWorldFile);
    NVStatus initialize(const NVFileSpec& file) { return initialize(file, false); }

    // The TIFF Orientation value 1 to 8, or -1 when the file has none.
    std::int32_t getOrientation() const { return orientation_; }

    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override;
    bool hasMetadataBlob(const char* type) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;
    const char* getSourceName() const override;

    // The most decoded tile memory the reader holds, between reads too (with
    // the buffer for the data of the JPEG tiles it decodes itself): what the
    // image cache books for it.
    std::uint64_t getDecoderMemory() const;
    // Tiles (strips, pieces of strips) decoded since the reader was opened;
    // blocks the file does not store are not decoded.
    std::uint64_t getTilesDecoded() const { return tilesDecoded_; }

protected:
    explicit TIFFXImageReader(Kind kind);

private:
    NVStatus open();
    NVStatus describePixels();
    NVStatus describeLayout();
    NVStatus readDynamicRange();
    NVStatus readPrintResolutionAndCompression();
    NVStatus readGeoTIFF(bool& found);
    NVStatus readWorldFiles(bool& found);
    NVStatus readNoData();
    NVStatus readFailure();
    // Closes the file after a read unless the reader holds (or can take) one
    // of the process's kept-file places.
    void closeUnlessKept();

    // Decoding (one tile or strip at a time).
    // The unpacked tile (or strip), from the read's tile cache or decoded
    // into it; planes tells that a chunky tile holds its samples as one
    // plane per sample (tileWidth x tileLength bytes each) instead of
    // interleaved. rowBytes is the step from one row of the tile to the
    // next: 0 for a block the file does not store, whose rows are all one.
    NVStatus readTile(std::uint32_t index, std::uint32_t rows, const unsigned char*& tile, bool& planes,
                      std::uint64_t& rowBytes);
    // Decodes a JPEG tile through the reader's own decompressor into
    // planes; false when it is not one it takes (libtiff then decodes it).
    bool readJpegTile(std::uint32_t index, unsigned char* planes);
    bool takesJpegTiles() const;
    // A block (tile or strip) the file does not store: its offset or its
    // byte count is 0, as GDAL writes sparse files. Such a block is never
    // read (libtiff would read an uncompressed one from the file's header).
    bool blockAbsent(std::uint32_t index) const;
    // Whether the file stores none of the image's strips.
    bool everyStripAbsent() const;
    // Fills bytes of a buffer with the unpacked samples of an absent block.
    void fillAbsent(unsigned char* buffer, std::uint64_t bytes) const;
    // Reads rows of a strip piece through libtiff's scanline interface,
    // which keeps its decoder between calls: pieces read in order decode
    // each row once.
    NVStatus readPiece(std::uint32_t index, std::uint32_t rows, unsigned char* packed);
    // The tile row holding an image row, the first image row of a tile row
    // and its rows (a strip's last piece and the image's last strip may be
    // short).
    std::uint32_t tileRowOf(std::uint32_t row) const;
    std::uint32_t tileRowTop(std::uint32_t tileRow) const;
    std::uint32_t tileRowRows(std::uint32_t tileRow) const;
    // Decoded tiles the reader may keep: at least one.
    std::uint64_t tileCacheSlots() const;
    NVStatus unpackRows(unsigned char* buffer, std::uint32_t rows);
    NVStatus decodeChunky(NVISceneBuffer& buffer, std::int32_t firstCol, std::int32_t firstRow,
                          std::int32_t lastCol, std::int32_t lastRow);
    NVStatus decodePlanar(NVISceneBuffer& buffer, std::int32_t firstCol, std::int32_t firstRow,
                          std::int32_t lastCol, std::int32_t lastRow);
    NVStatus invertMinIsWhite(NVISceneBuffer& buffer, std::uint32_t cols, std::uint32_t rows) const;
    bool expandsPalette() const;
    // Bands of the scene that come from the palette table: 3 for a coloured
    // palette, 1 for a grey one whose entries are not the indexes, else 0.
    std::uint16_t paletteBands() const;

    Kind kind_;
    NVFileSpec file_;
    bool useWorldFile_ = false;
    TIFF* tiff_ = nullptr;
    std::unique_ptr<TIFFDirectory> directory_;
    std::unique_ptr<NVIOStreamInf> stream_;
    TIFFClientContext context_;
    TIFFErrorRecord errors_;
    bool keepsFile_ = false;
    std::uint32_t compression_ = 0;
    std::int32_t orientation_ = -1;
    std::uint16_t photometric_ = 0;
    bool tiled_ = false;
    bool chunky_ = true;
    std::uint16_t samplesPerPixel_ = 0;
    std::uint16_t bitsPerSample_ = 0;
    std::uint32_t bytesPerSample_ = 0;
    std::uint32_t tileWidth_ = 0;
    std::uint32_t tileLength_ = 0;
    std::uint32_t tilesAcross_ = 0;
    std::uint32_t tilesDown_ = 0;
    // Rows per strip of the file (tile length for tiled files) and the
    // pieces each is decoded in (1 unless strips are too large).
    std::uint32_t rowsPerStrip_ = 0;
    std::uint32_t piecesPerStrip_ = 1;
    // The next row libtiff's scanline decoder would decode without starting
    // its strip again, and the plane it decodes; none after a failure.
    static constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;
    std::uint32_t scanRow_ = kNoRow;
    std::uint32_t scanPlane_ = 0;
    std::uint64_t tilesDecoded_ = 0;
    std::uint64_t unpackedRowBytes_ = 0;
    std::uint64_t packedRowBytes_ = 0;
    // Decoded tiles, kept from read to read: enough slots for a row of the
    // tiles a scene covers (in every plane it reads), so that pipeline
    // strips shorter than the tiles, and the one-row reads of strong
    // reductions, decode each tile once; filled round robin.
    struct TileSlot {
        std::int64_t tile = -1;
        bool planes = false;
        std::unique_ptr<unsigned char[]> data;
    };
    std::vector<TileSlot> tileCache_;
    // Which slot holds a tile: a file with thousands of planes gets as many
    // slots, and looking each tile up by scanning them would make a strip
    // cost the square of the band count.
    std::unordered_map<std::uint32_t, std::size_t> tileSlots_;
    std::size_t nextSlot_ = 0;
    std::uint64_t decodeBufferSize_ = 0;
    std::uint64_t packedOffset_ = 0;
    bool palette_ = false;
    bool greyLookup_ = false;
    // One unpacked sample of an absent block: the file's no-data value
    // where it has one the samples can hold, else 0.
    unsigned char absentSample_[8] = {};
    bool absentZero_ = true;
    // One unpacked row of an absent block, made at the first one read.
    std::unique_ptr<unsigned char[]> absentRow_;
    // 8-bit JPEG tiles without colour conversion: decoded by jpegTiles_
    // (made at the first such tile) from their data read into rawTile_,
    // which holds at most a decoded tile's size.
    bool jpegTilesTried_ = false;
    std::unique_ptr<TIFFJpegTileDecoder> jpegTiles_;
    std::unique_ptr<unsigned char[]> rawTile_;
};

} // namespace Norvane
