#pragma once
// Typed writing of an image's metadata: single records by value type, the
// image properties of an image as their well-known records, and the
// descriptive records. Every setter replaces its records (the old one is
// removed, the new one appended). Reads through the same helper see what
// it wrote at once.
#include <cstdint>

#include "pipeline/NVIMetadataReadHelper.h"

namespace Norvane {

class NVIImage;
class NVIPixelLookupTable;

#define NVI_METADATA_WRITE_ACCESSORS(Suffix, Type)                                                   \
    NVStatus set##Suffix##ByName(const char* name, Type value);                                      \
    NVStatus set##Suffix##VectorByName(const char* name, const Type* values, std::uint32_t count);   \
    NVStatus set##Suffix##ByTag(std::int32_t tagNumber, Type value);                                 \
    NVStatus set##Suffix##VectorByTag(std::int32_t tagNumber, const Type* values, std::uint32_t count);

class NVIMetadataWriteHelper : public NVIMetadataReadHelper {
public:
    explicit NVIMetadataWriteHelper(NVIMetadataDatabase& database)
        : NVIMetadataReadHelper(database), writeDatabase(&database) {}

    NVI_METADATA_WRITE_ACCESSORS(SInt8, std::int8_t)
    NVI_METADATA_WRITE_ACCESSORS(UInt8, std::uint8_t)
    NVI_METADATA_WRITE_ACCESSORS(SInt16, std::int16_t)
    NVI_METADATA_WRITE_ACCESSORS(UInt16, std::uint16_t)
    NVI_METADATA_WRITE_ACCESSORS(SInt32, std::int32_t)
    NVI_METADATA_WRITE_ACCESSORS(UInt32, std::uint32_t)
    NVI_METADATA_WRITE_ACCESSORS(Float32, float)
    NVI_METADATA_WRITE_ACCESSORS(Float64, double)
    NVStatus setStringByName(const char* name, const char* text);
    NVStatus setStringByTag(std::int32_t tagNumber, const char* text);

    // Image properties; writeImageProperties writes all that the image has.
    NVStatus writeImageProperties(const NVIImage& image);
    NVStatus setDimensions(std::uint32_t width, std::uint32_t height);
    // The precision record is written when one exists, when a band has less
    // than its full precision, or when always is set.
    NVStatus setPixelProps(const NVIPixel& pixel, bool always);
    // Scalars when every band has one window and level, else one per band.
    NVStatus setDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum);
    // Only UINT8 tables of three colour bands; 50003 for any other.
    NVStatus setPixelLookupTable(const NVIPixelLookupTable& table);
    NVStatus setBackgroundPixel(const NVIPixel& pixel);
    NVStatus setNoDataPixel(const NVIPixel& pixel);
    // Rotation and coordinate-system records are removed when the placement
    // has none, so that an earlier placement's do not outlive it.
    NVStatus setGeoCoord(const NVIGeoCoord& geoCoord);
    NVStatus setInputName(const char* name);

    // Each removes its records that are present; the first failure is returned.
    NVStatus removeImageProperties();
    NVStatus removeDimensions();
    NVStatus removePixelProps();
    NVStatus removeDynamicRange();
    NVStatus removeLookupTable();
    NVStatus removeBackgroundPixel();
    NVStatus removeNoDataPixel();
    NVStatus removeGeoCoord();
    NVStatus removeInputName();

    // Descriptive records.
    NVStatus setModifications(NVIModificationFlags flags);
    // Units 1 to 3 replace the unit record, any other leaves it.
    NVStatus setPrintResolution(float xDensity, float yDensity, std::int32_t unit);
    NVStatus removePrintResolution();
    // One value per band of the pixel; minima and maxima in its data type
    // (50001 for a pixel of none of the eight types, after the means and
    // deviations were written).
    NVStatus setStatistics(const NVIPixel& pixel, const double* means, const double* deviations,
                           const double* minima, const double* maxima);
    // The SDK version text, always 70 characters.
    NVStatus setSdkVersion();
    NVStatus setEncodingApplication(const char* text);
    NVStatus setEncodingComment(const char* text);
    NVStatus setFormatName(const char* text);
    NVStatus setInputFormat(const char* text);
    NVStatus setInputFileSize(double bytes);
    NVStatus setQuantizationScale(const float* values, std::uint16_t count);
    NVStatus setComment(const char* text);
    NVStatus setCreationDate(const char* text);
    NVStatus setTargetCompressionRatio(float value);
    NVStatus setCompressionWeight(float value);
    NVStatus setCompressionKWeight(float value);
    NVStatus setCompressionGamma(float value);
    NVStatus setCompressionBlockSize(std::uint32_t value);
    NVStatus setCompressionNumLevels(std::uint32_t value);
    NVStatus setCompressionVersion(std::int32_t major, std::int32_t minor, std::int32_t revision);
    NVStatus setNoDither();
    NVStatus setZResolution(double value);
    NVStatus setHorizontalUnits(std::uint16_t units);
    NVStatus setHorizontalDatum(std::uint16_t datum);
    NVStatus setProjectedCSType(std::uint16_t type);

    // Area of interest n: a count of 0 gives 1 and writes nothing. Texts
    // given as null are left as they are; an empty name, comment or URL
    // removes its record. The layer is written with the overlay unless -1.
    NVStatus setAOI(std::uint16_t index, const double* xs, const double* ys, std::uint32_t count,
                    double magnification, std::int32_t method, double weight, const char* overlay = nullptr,
                    std::int32_t layer = -1, const char* name = nullptr, const char* comment = nullptr,
                    const char* url = nullptr);
    // The scene's integer corners as a four-point area.
    NVStatus setAOIRect(std::uint16_t index, const NVIScene& scene, std::int32_t method, double weight,
                        const char* overlay = nullptr, std::int32_t layer = -1, const char* name = nullptr,
                        const char* comment = nullptr, const char* url = nullptr);
    // Writes the scene as the first area number not yet stored.
    NVStatus appendAOI(const NVIScene& scene, std::uint16_t& index, std::int32_t method, double weight,
                       const char* overlay = nullptr, std::int32_t layer = -1, const char* name = nullptr,
                       const char* comment = nullptr, const char* url = nullptr);
    // Clamps every area into the scene and moves it to the scene's origin.
    NVStatus clipAOIsToScene(const NVIScene& scene);

protected:
    NVIMetadataDatabase* writeDatabase;

private:
    NVStatus removeTags(const std::int32_t* tags, std::size_t count);
    NVStatus replaceByTag(std::int32_t tagNumber, NVIMetadataValueType type, const void* values,
                          std::uint32_t numDims, const std::uint32_t* dims);
    NVStatus replaceByName(const char* name, NVIMetadataValueType type, const void* values, std::uint32_t numDims,
                           const std::uint32_t* dims);
    NVStatus replacePixel(std::int32_t tagNumber, const NVIPixel& pixel);
};

#undef NVI_METADATA_WRITE_ACCESSORS

} // namespace Norvane
