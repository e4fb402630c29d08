#pragma once
#include <cstdint>
#include <memory>

#include "formats/jpeg/JpegMarkerIndex.h"
#include "pipeline/NVIGeoImageReader.h"

namespace Norvane {

class JpegDecompressor;
class NVFileSpec;

// A JPEG file as an image stage at magnification 1.0, decoded strip by strip
// through libjpeg: 8-bit files as UINT8, 12-bit files as UINT16 in 0..4095.
// Decoding moves forward through the file, skipping the rows above a scene
// and leaving out the columns beside it; a scene that starts above the
// current row, or reaches beyond the columns the running pass decodes,
// restarts from the top. The file's EXIF block, XMP packet and ICC
// profile are the blobs "exif", "xmp" and "iccprofile"; the print resolution
// comes from the JFIF header or the EXIF block, the georeferencing from a
// world file next to the image.
class JpegImageReader : public NVIGeoImageReader {
public:
    // A new reader holding one reference; null when out of memory.
    static JpegImageReader* create();

    JpegImageReader();
    ~JpegImageReader() override;

    // 3 when the file does not exist, 7012 when it cannot be opened, 7251 for
    // a component count other than 1, 3 or 4, 7252 with libjpeg's text when
    // both library builds refuse the file, and 7252 "Image too large: ..."
    // for a progressive or multi-scan file whose decode needs more memory
    // than JpegDecompressor::kMaxCoefficientBytes.
    NVStatus initialize(const NVFileSpec& file, bool useWorldFile);

    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override;
    bool hasMetadataBlob(const char* type) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;
    const char* getSourceName() const override;
    // Every row and column of a strip comes from the decoder (the rows
    // missing from a truncated file as libjpeg fills them).
    bool writesWholeStrips() const override { return true; }

    // The decoder's coefficient buffer this reader holds (0 for a
    // single-scan file), for the memory a cached copy is booked at.
    std::uint64_t getDecoderMemory() const;

private:
    NVStatus readHeader();
    NVStatus startDecompressor(bool eightBit);
    NVStatus readExifResolution();
    NVStatus joinBlobEntries(const JpegMarkerIndex::Map& entries, std::unique_ptr<NVIOStreamInf>& stream) const;

    std::unique_ptr<NVIOStreamInf> stream_;
    std::int64_t fileSize_ = 0;
    std::unique_ptr<JpegDecompressor> decompressor_;
    bool eightBit_ = true;
    std::unique_ptr<JpegMarkerIndex> markerIndex_;
};

} // namespace Norvane
