/*
 * Keeps the fixed table of metadata tags and answers lookups in it by number or by name. Two
 * private scans, rowByNumber and rowByName, find the row, and the public getters pick one field
 * from it or give their own answer for a miss. Grouping does not use the table: it goes by the
 * name's prefix, so a name without a row still gets a group. All the data is constant, so the
 * calls need no order and no lock.
 */
#include "foundation/MetadataTagTable.h"

#include <cstring>

#include "foundation/NVIMetadataValueType.h"

namespace Norvane {

// A new row needs a number and a name not used before, since a later duplicate would never be
// found by the scans. The rows are not fully sorted by number (1 and 10000 stand last), so a
// binary search would not work on them. The header's extern declaration gives this const array
// external linkage; without that include it would be private to this source.
const MetadataTagRow metadataTagTable[] = {
    {0, "(invalid)", "(invalid)"},
    {2, "TEST::TestScalar", "Test scalar"},
    {3, "TEST::TestVector", "Test vector"},
    {4, "TEST::TestArray", "Test array"},
    {10, "IMAGE::SOM", "Start of Metadata"},
    {11, "IMAGE::EOM", "End of Metadata"},
    {100, "IMAGE::INPUT_FORMAT", "Input format"},
    {101, "IMAGE::CREATION_DATE", "Creation date"},
    {102, "IMAGE::INPUT_NAME", "Original file name"},
    {103, "IMAGE::NO_DATA_VALUE", "NODATA pixel value"},
    {104, "IMAGE::INPUT_LUT", "Color lookup-table (LUT)"},
    {105, "IMAGE::NO_DITHER", "Dithering disabled"},
    {106, "IMAGE::INPUT_FILE_SIZE", "Original file size (bytes)"},
    {107, "IMAGE::DYNAMIC_RANGE_WINDOW", "Dynamic range window size"},
    {108, "IMAGE::DYNAMIC_RANGE_LEVEL", "Dynamic range level value"},
    {109, "IMAGE::TARGET_COMPRESSION_RATIO", "Compression ratio"},
    {110, "IMAGE::COMPRESSION_WEIGHT", "Compression weight parameter value"},
    {111, "IMAGE::COMPRESSION_KWEIGHT", "Compression K-weight parameter value"},
    {112, "IMAGE::COMPRESSION_GAMMA", "Compression gamma parameter value"},
    {113, "IMAGE::WIDTH", "Image width (pixels)"},
    {114, "IMAGE::HEIGHT", "Image height (pixels)"},
    {115, "IMAGE::COMPRESSION_BLOCK_SIZE", "Compression block size parameter value"},
    {116, "IMAGE::COLOR_SCHEME", "Image colorspace"},
    {117, "IMAGE::COMPRESSION_NLEV", "Number of zoom levels"},
    {118, "IMAGE::COMPRESSION_VERSION", "Compression version"},
    {119, "IMAGE::DEFAULT_DATA_VALUE", "Background pixel value"},
    {120, "IMAGE::TRANSPARENT_DATA_VALUE", "Transparent pixel value"},
    {121, "IMAGE::FILE_IS_LOCKED", "Image encryption enabled"},
    {122, "IMAGE::KEY", "Image encryption key"},
    {123, "IMAGE::SIGNATURE", "Image encryption signature"},
    {124, "IMAGE::XY_ORIGIN", "Geographic (x,y)-origin"},
    {125, "IMAGE::Z_ORIGIN", "Geographic z-origin"},
    {126, "IMAGE::X_RESOLUTION", "Geographic x-resolution"},
    {127, "IMAGE::Y_RESOLUTION", "Geographic y-resolution"},
    {128, "IMAGE::Z_RESOLUTION", "Geographic z-resolution"},
    {129, "IMAGE::X_ROTATION", "Geographic x-rotation parameter"},
    {130, "IMAGE::BITS_PER_SAMPLE", "Bits per sample"},
    {131, "IMAGE::HORIZONTAL_UNITS", "Geographic x-axis units"},
    {132, "IMAGE::VERTICAL_UNITS", "Geographic y-axis units"},
    {133, "IMAGE::DATA_TYPE", "Image data type"},
    {134, "IMAGE::Z_UNITS", "Geographic z-axis units"},
    {135, "IMAGE::Y_ROTATION", "Geographic x-rotation parameter"},
    {137, "IMAGE::WKT", "Geographic Well-Known Text (WKT) string"},
    {138, "IMAGE::ENCODING_APPLICATION", "Encoding application name"},
    {139, "IMAGE::NVI_ESDK_VERSION", "Encoding SDK version"},
    {140, "IMAGE::MODIFICATIONS", "Encoding modifications undergone by this file"},
    {141, "IMAGE::ENCODING_COMMENT", "Comment on the encoding context of this file"},
    {142, "IMAGE::FORMAT", "Legible representation of this file's format"},
    {143, "IMAGE::QUANTIZATION_SCALE", "The quantization bucket size"},
    {144, "IMAGE::PRINT_X_DENSITY", "Horizontal print density in pixels (dots) per unit"},
    {145, "IMAGE::PRINT_Y_DENSITY", "Vertical print density in pixels (dots) per unit"},
    {146, "IMAGE::PRINT_DENSITY_UNIT", "Print density units"},
    {200, "GEO::PCSCitationGeoKey", "PCSCitationGeoKey"},
    {201, "GEO::HORIZONTAL_DATUM", "Horizontal datum"},
    {202, "GEO::ModelTypeGeoKey", "ModelTypeGeoKey"},
    {203, "GEO::ProjectedCSTypeGeoKey", "ProjectedCSTypeGeoKey"},
    {204, "GEO::HORIZONTAL_COORDSYSTEMZONE", "Horizontal coordinate system zone"},
    {300, "USGS::QUADCOMMENT:", "Comment"},
    {301, "USGS::QUADRECT:", "QuadRect"},
    {400, "IMG::CLASSNAME:", "Class name"},
    {401, "IMG::HORIZONTAL_UNITS", "Horizontal units"},
    {402, "IMG::TIME_STAMP", "Time stamp"},
    {403, "IMG::PROJECTION:NAME", "Projection name"},
    {404, "IMG::PROJECTION:TYPE", "Projection type"},
    {405, "IMG::PROJECTION:PARAMETERS", "Projection parameters"},
    {406, "IMG::SPHEROID:NAME", "Spheroid name"},
    {407, "IMG::BYTE_ORDER", "Byte order"},
    {408, "IMG::SPHEROID:SEMI_MAJOR_AXIS", "Semi-major axis value"},
    {409, "IMG::SPHEROID:SEMI_MINOR_AXIS", "Semi-minor axis value"},
    {410, "IMG::SPHEROID:ECCENTRICITY_SQUARED", "Eccentricity squared value"},
    {411, "IMG::SPHEROID:RADIUS", "Spheroid radius"},
    {412, "IMG::STATISTICS:MEAN", "Statistical pixel mean value"},
    {413, "IMG::STATISTICS:MEDIAN", "Statistical pixel median value"},
    {414, "IMG::STATISTICS:MODE", "Statistical pixel mode value"},
    {415, "IMG::STATISTICS:STDDEV", "Statistical pixel standard deviation"},
    {416, "IMG::PROJECTION:NUMBER", "Projection number"},
    {417, "IMG::PROJECTION:ZONE", "Projection zone"},
    {500, "ICC::Profile", "ICC profile"},
    {501, "PShop::ImageResources", "Photoshop resource values"},
    {600, "USER::COMPANY_NAME", "Company name"},
    {601, "USER::COPYRIGHT", "Copyright date"},
    {602, "USER::CREDIT", "Credit"},
    {603, "USER::SUMMARY", "Summary"},
    {604, "USER::KEYWORDS", "Keywords"},
    {605, "USER::COMMENTS", "Comments"},
    {606, "USER::IMAGE_ID", "Image ID"},
    {607, "USER::IMAGING_DATE", "Imaging date"},
    {608, "USER::IMAGING_TIME", "Imaging time"},
    {609, "USER::SOURCE_DEVICE", "Source device"},
    {610, "USER::SCAN_INFO", "Scan information"},
    {611, "USER::GEOGRAPHIC_LOCATION", "Geographic location"},
    {700, "ASCII::COMMENT", "Comment"},
    {800, "GDAL::COORDINATE_SYSTEM", "GDAL coordinate system"},
    {900, "IMAGE::STATISTICS:MIN", "Statistical pixel minimum value"},
    {901, "IMAGE::STATISTICS:MAX", "Statistical pixel maximum value"},
    {902, "IMAGE::STATISTICS:MEAN", "Statistical pixel mean value"},
    {903, "IMAGE::STATISTICS:STANDARD_DEVIATION", "Statistical pixel standard deviation"},
    {1, "", ""},
    {10000, "", ""},
};

// Worked out here because the array's length is known only where its rows are; the header declares
// it without a bound. Added rows are counted without further change.
const std::size_t metadataTagTableSize = sizeof metadataTagTable / sizeof metadataTagTable[0];

namespace {

// Walks the rows from the top and gives null on a miss, for example for 136, which lies in a gap
// between 135 and 137.
const MetadataTagRow* rowByNumber(std::int32_t number)
{
    for (std::size_t i = 0; i < metadataTagTableSize; ++i) {
        if (metadataTagTable[i].number == number) {
            return &metadataTagTable[i];
        }
    }
    return nullptr;
}

const MetadataTagRow* rowByName(const char* name)
{
    // strcmp must not get a null pointer, so a null name is treated as a name without a row.
    if (!name) {
        return nullptr;
    }
    for (std::size_t i = 0; i < metadataTagTableSize; ++i) {
        // The match is exact, with case and any trailing colon counting: "USGS::QUADRECT:" is
        // found, "USGS::QUADRECT" is not.
        if (std::strcmp(metadataTagTable[i].name, name) == 0) {
            return &metadataTagTable[i];
        }
    }
    return nullptr;
}

bool startsWith(const char* text, const char* prefix)
{
    // A text shorter than the prefix fails at its terminator, so nothing is read past its end.
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

} // namespace

// The text returned belongs to the constant table: it stays valid for the whole run and must not
// be freed. 113 gives "IMAGE::WIDTH".
const char* getMetadataTagName(std::int32_t number)
{
    const MetadataTagRow* row = rowByNumber(number);
    return row ? row->name : nullptr;
}

std::int32_t getMetadataTagNumber(const char* name)
{
    const MetadataTagRow* row = rowByName(name);
    // A miss cannot be told by 0, because 0 is the number of a real row, "(invalid)".
    return row ? row->number : NVI_TAG_UNKNOWN;
}

const char* getMetadataTagDescription(const char* name)
{
    const MetadataTagRow* row = rowByName(name);
    // A row numbered NVI_TAG_UNKNOWN is treated like a miss, so a caller gets null and not that
    // row's description.
    if (row && row->number != NVI_TAG_UNKNOWN) {
        return row->description;
    }
    // Written by older encoders; it never had a row of its own.
    if (name && std::strcmp(name, "IMAGE::INPUT_COMPRESSION_FORMAT") == 0) {
        return "Input compression format";
    }
    return nullptr;
}

// Goes by the row alone. The extra name that getMetadataTagDescription knows has no number, so its
// description cannot be reached from here.
const char* getMetadataTagDescriptionByNumber(std::int32_t number)
{
    const MetadataTagRow* row = rowByNumber(number);
    return row ? row->description : nullptr;
}

const char* getMetadataDataTypeName(NVIMetadataValueType type)
{
    // The names are string literals, so the caller does not free them. A value outside the listed
    // types gives null, which callers have to check before printing.
    switch (type) {
    case NVI_METADATA_UINT8: return "UINT8";
    case NVI_METADATA_SINT8: return "SINT8";
    case NVI_METADATA_UINT16: return "UINT16";
    case NVI_METADATA_SINT16: return "SINT16";
    case NVI_METADATA_UINT32: return "UINT32";
    case NVI_METADATA_SINT32: return "SINT32";
    case NVI_METADATA_FLOAT32: return "FLOAT32";
    case NVI_METADATA_FLOAT64: return "FLOAT64";
    case NVI_METADATA_ASCII: return "ASCII";
    default: return nullptr;
    }
}

// Takes the group of the first prefix that fits. "GEOTIFF_NUM" gives 3 through "GEOTIFF_", and a
// name with no known prefix gives 9. Group 0 is not returned, not even for the table's own
// "(invalid)" name.
std::int32_t getMetadataTagGroup(const char* name)
{
    struct Prefix {
        const char* text;
        std::int32_t group;
    };
    // No prefix here is the start of another, so the order does not affect the result; a new one
    // that overlaps would have to stand before the shorter one. Several prefixes may share a
    // group, as the four of group 8 do.
    static constexpr Prefix kPrefixes[] = {
        {"TEST::", 1}, {"IMAGE::", 2}, {"GEO::", 3}, {"GEOTIFF_", 3}, {"USGS::", 4},
        {"USER::", 5}, {"IMG::", 6},   {"NITF::", 7}, {"GDAL::", 8},   {"ASCII::", 8},
        {"ICC::", 8},  {"PShop::", 8},
    };
    if (!name) {
        // The same answer as for a name that no prefix fits, so a caller needs no null check of
        // its own.
        return 9;
    }
    for (const Prefix& p : kPrefixes) {
        if (startsWith(name, p.text)) {
            return p.group;
        }
    }
    return 9;
}

const char* getMetadataTagGroupName(std::int32_t group)
{
    // Indexed by group number, so the order must match the groups in kPrefixes: entry 3 is
    // "GeoTIFF" and entry 9 the fallback.
    static constexpr const char* kNames[] = {"(invalid)", "TEST",    "Classical", "GeoTIFF", "USGS",
                                             "User",      "Imagine", "NITF",      "Other",   "(unknown)"};
    // The bound must grow with kNames; a number outside it would read past the array.
    if (group < 0 || group > 9) {
        return nullptr;
    }
    return kNames[group];
}

} // namespace Norvane
