#pragma once
// Typed reading of an image's metadata: single records by value type, and
// the image properties (size, pixels, dynamic range, background, no-data,
// colour table, placement) and descriptive records rebuilt from their
// well-known records. Made on the stack around a database it does not own.
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/NVIGeoCoord.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"

namespace Norvane {

class NVIPixelLookupTable;

// Area-of-interest weighting methods.
constexpr std::int32_t NVI_AOI_METHOD_UNKNOWN = -1;
constexpr std::int32_t NVI_AOI_METHOD_WEIGHT = 0;
constexpr std::int32_t NVI_AOI_METHOD_SHIFT_INNER = 1;
constexpr std::int32_t NVI_AOI_METHOD_SHIFT_OUTER = 2;

// Print density units.
constexpr std::int32_t NVI_PRINT_UNIT_UNKNOWN = 0;
constexpr std::int32_t NVI_PRINT_UNIT_NONE = 1;
constexpr std::int32_t NVI_PRINT_UNIT_INCH = 2;
constexpr std::int32_t NVI_PRINT_UNIT_CM = 3;

// The precision that holds the span of a dynamic-range window and level:
// 1 plus the number of times the larger end's magnitude halves to at least 1.
std::uint32_t bitsForDynamicRange(double window, double level);

// The value of every band, band after band, each in its sample's size.
std::vector<unsigned char> packPixelValues(const NVIPixel& pixel);

// 0 when the placement, unit, datum and type records (126, 127, 128, 131,
// 132, 134, 133, 130, 201, 204, 202, 203, 200) are each in both databases
// with equal type, dimensions and values; else 1.
NVStatus compareMetadataRecords(const NVIMetadataDatabase& first, const NVIMetadataDatabase& second);

#define NVI_METADATA_READ_ACCESSORS(Suffix, Type)                                                      \
    NVStatus get##Suffix##ByName(const char* name, Type& value) const;                                 \
    NVStatus get##Suffix##VectorByName(const char* name, const Type*& values, std::uint32_t& count) const; \
    NVStatus get##Suffix##ByTag(std::int32_t tagNumber, Type& value) const;                            \
    NVStatus get##Suffix##VectorByTag(std::int32_t tagNumber, const Type*& values, std::uint32_t& count) const;

class NVIMetadataReadHelper {
public:
    explicit NVIMetadataReadHelper(const NVIMetadataDatabase& database) : readDatabase(&database) {}

    // Typed records: 50503 when absent, 50021 for another value type, 50029
    // for another shape. Vector values and texts refer to the record.
    NVI_METADATA_READ_ACCESSORS(SInt8, std::int8_t)
    NVI_METADATA_READ_ACCESSORS(UInt8, std::uint8_t)
    NVI_METADATA_READ_ACCESSORS(SInt16, std::int16_t)
    NVI_METADATA_READ_ACCESSORS(UInt16, std::uint16_t)
    NVI_METADATA_READ_ACCESSORS(SInt32, std::int32_t)
    NVI_METADATA_READ_ACCESSORS(UInt32, std::uint32_t)
    NVI_METADATA_READ_ACCESSORS(Float32, float)
    NVI_METADATA_READ_ACCESSORS(Float64, double)
    NVStatus getStringByName(const char* name, const char*& text) const;
    NVStatus getStringByTag(std::int32_t tagNumber, const char*& text) const;
    // Any integer scalar of up to 32 bits.
    NVStatus getIntByName(const char* name, std::int32_t& value) const;
    NVStatus getIntByTag(std::int32_t tagNumber, std::int32_t& value) const;

    // Image properties.
    // Completes the pixel from the colour scheme, data type and precision
    // records; the band count stays.
    NVStatus getPixelProps(NVIPixel& pixel) const;
    // Both pixels shaped as the image's pixel; 3 when their band counts differ.
    NVStatus getDynamicRange(NVIPixel& minimum, NVIPixel& maximum) const;
    NVStatus getBackgroundPixel(NVIPixel& pixel) const;
    NVStatus getNoDataPixel(NVIPixel& pixel) const;
    // Null and 0 when the metadata holds no table; 50028 for a record that is
    // not a two-dimensional table of the pixel's data type.
    NVStatus getPixelLookupTable(const NVIPixel& pixel, std::unique_ptr<NVIPixelLookupTable>& table) const;
    NVStatus getGeoCoord(NVIGeoCoord& geoCoord) const;
    NVStatus getInputName(const char*& name) const;
    NVStatus getDimensions(std::uint32_t& width, std::uint32_t& height) const;

    // Descriptive records.
    // UNKNOWN (1) when the record is absent; unknown words add UNKNOWN.
    NVStatus getModifications(NVIModificationFlags& flags) const;
    // 50503 when the unit record is absent, after the densities were read.
    NVStatus getPrintResolution(float& xDensity, float& yDensity, std::int32_t& unit) const;
    NVStatus getInputFileSize(double& bytes) const;
    NVStatus getHorizontalDatum(std::uint16_t& datum) const;
    NVStatus getProjectedCSType(std::uint16_t& type) const;
    NVStatus getHorizontalUnits(std::uint16_t& units) const;
    NVStatus getComment(const char*& text) const;
    NVStatus getCreationDate(const char*& text) const;
    NVStatus getInputFormat(const char*& text) const;
    NVStatus getEncodingApplication(const char*& text) const;
    NVStatus getEncodingSdkVersion(const char*& text) const;
    NVStatus getEncodingComment(const char*& text) const;
    NVStatus getTargetCompressionRatio(float& value) const;
    NVStatus getCompressionWeight(float& value) const;
    NVStatus getCompressionKWeight(float& value) const;
    NVStatus getCompressionGamma(float& value) const;
    NVStatus getCompressionBlockSize(std::uint32_t& value) const;
    NVStatus getCompressionNumLevels(std::uint32_t& value) const;
    NVStatus getCompressionVersion(const std::int32_t*& values, std::uint32_t& count) const;
    NVStatus getNoDither(std::uint8_t& value) const;
    NVStatus getZResolution(double& value) const;

    // Area of interest n. The point arrays and texts refer to the records.
    // The overlay is read when asked for, its layer unless the caller's
    // layer is -1; name, comment and URL when asked for, each left as it was
    // when missing or malformed. X and Y of different lengths give 50028.
    NVStatus getAOI(std::uint16_t index, const double*& xs, const double*& ys, std::uint32_t& count,
                    double& magnification, std::int32_t& method, double& weight, const char** overlay = nullptr,
                    std::int32_t* layer = nullptr, const char** name = nullptr, const char** comment = nullptr,
                    const char** url = nullptr) const;
    // The area's rectangle, or its bounding box with 50112 when it is not a
    // four-point rectangle.
    NVStatus getAOIBounds(std::uint16_t index, NVIScene& scene, std::int32_t& method, double& weight,
                          const char** overlay = nullptr, std::int32_t* layer = nullptr, const char** name = nullptr,
                          const char** comment = nullptr, const char** url = nullptr) const;
    // The distinct area numbers named by the records, in order of appearance.
    NVStatus getAOIIndices(std::vector<std::uint16_t>& indices) const;

protected:
    const NVIMetadataDatabase* readDatabase;
};

#undef NVI_METADATA_READ_ACCESSORS

} // namespace Norvane
