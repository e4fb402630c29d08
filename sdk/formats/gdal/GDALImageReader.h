#pragma once
// A raster that GDAL opens, as an image stage: GDAL's bands, data types,
// colour interpretations and colour tables become the pixel description;
// no-data values, value ranges, RPC coefficients, print resolution, an
// embedded ICC profile and the placement are carried over; any scene is
// decoded strip by strip through RasterIO, at any magnification from the
// smallest level up to full resolution. Every GDAL call runs under the
// dataset guard (C numeric locale, GDAL's messages discarded).
#include <memory>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIGeoImageReader.h"

class GDALDataset;

namespace Norvane {

class GDALImageReader : public NVIGeoImageReader {
public:
    // A new reader holding one reference, or null when out of memory.
    static GDALImageReader* create();

    // Opens the file and describes it; called once, before anything else.
    // useWorldFile lets a world file beside the image replace the
    // placement; expandPalette turns colour-table indices into the table's
    // colours. On failure the caller releases the reader.
    NVStatus initialize(const NVFileSpec& file, bool useWorldFile, bool expandPalette);

    // "iccprofile" comes from the dataset's embedded profile; other types
    // as for any image.
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override;
    bool hasMetadataBlob(const char* type) const override;
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;
    const char* getSourceName() const override;

    // Makes the driver this reader needs known to GDAL; nothing here.
    virtual void registerDriver();
    // The dataset's geotransform and coordinate system as the placement.
    virtual NVStatus importGeoCoord();
    virtual NVStatus makePixelProps(std::unique_ptr<NVIPixel>& pixel, NVIColorSpace colorSpace,
                                    std::uint16_t numBands, NVIDataType dataType);
    // RPC coefficients, print resolution, placement, world file.
    virtual NVStatus importMetadata();

protected:
    GDALImageReader();
    ~GDALImageReader() override;

    // Looks the file over before GDAL opens it; a non-zero status refuses
    // it. Nothing here.
    virtual NVStatus checkFile(const NVFileSpec& file);

    // The drivers GDAL may open the file with (a null-terminated list that
    // outlives the reader); none: every registered driver.
    void setAllowedDrivers(const char* const* drivers) { allowedDrivers_ = drivers; }

private:
    NVStatus openDataset();
    NVStatus describeDataset(std::int32_t width, std::int32_t height);
    NVStatus importBandStatistics();
    NVStatus importPrintResolution();
    NVStatus decodeExpanded(NVISceneBuffer& buffer, std::uint16_t band, const unsigned char* indices,
                            std::uint32_t cols, std::uint32_t rows, std::uint32_t indexBytes, bool signedIndex) const;

    // One band read by RasterIO into the buffer's band k, averaged when the
    // window is scaled, and widened to 8 bits for low-bit grey.
    NVStatus readBand(NVISceneBuffer& buffer, std::uint16_t k, std::uint16_t t, int xOff, int yOff, int xSize,
                      int ySize, int cols, int rows) const;

    NVFileSpec file_;
    GDALDataset* dataset_ = nullptr;
    // Bits per sample of a grey image stored with fewer than 8 (PNG's 1, 2
    // and 4); 0 otherwise. Such samples are scaled to the full 8-bit range.
    int lowBitDepth_ = 0;
    bool isPDF_ = false;
    bool expandPalette_ = true;
    const char* const* allowedDrivers_ = nullptr;
};

} // namespace Norvane
