#pragma once
// Writes a scene as one contiguous, stripped TIFF (or BigTIFF) image through
// libtiff on the output stream: uncompressed, LZW or JPEG; samples as the
// source has them (FLOAT64 excepted); print resolution, sample ranges,
// GeoTIFF keys and GDAL's no-data tag, XMP, Photoshop and ICC blobs, and the
// descriptive tags and EXIF and GPS directories of the source's EXIF block.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <tiffio.h>

#include "foundation/NVGrowableBuffer.h"
#include "pipeline/NVIGeoFileImageWriter.h"
#include "formats/tiff/TIFFClientIO.h"

namespace Norvane {

class NVIImageStage;

class TIFFImageWriter : public NVIGeoFileImageWriter {
public:
    enum ByteOrder : std::int32_t { ByteOrderDefault = 1, ByteOrderLittleEndian = 2, ByteOrderBigEndian = 3 };

    explicit TIFFImageWriter(bool writeGeoTIFF = false);
    ~TIFFImageWriter() override;

    // 50403 for samples of mixed types, of no known type or of 64-bit
    // floating point; 50402 for a colour space other than grey, RGB, CMYK
    // and multispectral.
    NVStatus initialize(NVIImageStage* source);

    // BigTIFF when the image would not fit classic TIFF.
    void setBigTIFF(bool allow) { allowBigTIFF_ = allow; }
    // BigTIFF whatever the size (the size limit still needs setBigTIFF).
    void setAlwaysBigTIFF(bool always) { alwaysBigTIFF_ = always; }
    void setByteOrder(std::int32_t order) { byteOrder_ = order; }
    // A TIFF Compression value: 1 none, 5 LZW, 7 JPEG.
    void setCompression(std::uint32_t compression) { compression_ = compression; }
    // 0 to 100, for JPEG compression.
    void setJPEGQuality(std::int32_t quality) { jpegQuality_ = quality; }

    // The libtiff open mode for a scene of this many bytes per pixel: "w4",
    // or "w8" for BigTIFF; 50417 when the image needs BigTIFF and it is not
    // allowed.
    static NVStatus chooseMode(std::uint64_t bytesPerPixel, std::uint64_t cols, std::uint64_t rows,
                               bool allowBigTIFF, bool alwaysBigTIFF, const char*& mode);

    // GDAL's no-data text of a value: "%.18g", at most 63 characters.
    static constexpr std::size_t kNoDataTextSize = 64;
    static const char* formatNoData(double value, char (&text)[kNoDataTextSize]);

    NVStatus writeBegin(const NVIScene& scene) override;
    NVStatus writeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus writeEnd() override;

private:
    NVStatus failed(bool setCall);
    NVStatus writeTags(const NVIScene& scene);
    NVStatus writeSampleRange();
    NVStatus writeGeoTIFF(const NVIScene& scene);
    NVStatus writeBlobs();
    NVStatus mergeExif();
    void closeTIFF();

    TIFF* tiff_ = nullptr;
    std::int32_t byteOrder_ = ByteOrderDefault;
    bool writeGeoTIFF_;
    bool allowBigTIFF_ = false;
    bool alwaysBigTIFF_ = false;
    std::int32_t nextRow_ = 0;
    std::uint32_t compression_ = 1;
    std::int32_t jpegQuality_ = 75;
    std::unique_ptr<NVGrowableBuffer> stripBuffer_;
    TIFFClientContext context_;
    TIFFErrorRecord errors_;
};

} // namespace Norvane
