#pragma once
// GeoTIFF keys in three forms and the conversions between them: the GeoTIFF
// tags of a TIFF directory, key records in an image's metadata
// ("GEOTIFF_NUM::<id>::<name>" with the values, "GEOTIFF_CHAR::<name>" with
// the symbolic value of a one-value SHORT key), and a placement with its WKT.
// Every conversion that derives or expresses a coordinate system goes
// through libgeotiff and OSR under the GDAL access guard.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "foundation/NVStatus.h"

namespace Norvane {

class NVIGeoCoord;
class NVIMetadataDatabase;
class NVIOStreamInf;
class TIFFDirectory;

constexpr std::uint16_t GEOTIFF_TAG_MODEL_PIXEL_SCALE = 33550;
constexpr std::uint16_t GEOTIFF_TAG_INTERGRAPH_MATRIX = 33920;
constexpr std::uint16_t GEOTIFF_TAG_MODEL_TIEPOINT = 33922;
constexpr std::uint16_t GEOTIFF_TAG_MODEL_TRANSFORMATION = 34264;
constexpr std::uint16_t GEOTIFF_TAG_GEO_KEY_DIRECTORY = 34735;
constexpr std::uint16_t GEOTIFF_TAG_GEO_DOUBLE_PARAMS = 34736;
constexpr std::uint16_t GEOTIFF_TAG_GEO_ASCII_PARAMS = 34737;

constexpr std::uint16_t GEOTIFF_KEY_RASTER_TYPE = 1025;

// One key: its ID, its TIFF type (2 ASCII, 3 SHORT, 12 DOUBLE), its count
// and its values (count shorts, count doubles, or count bytes of text whose
// last byte is NUL).
struct GeoTIFFKey {
    std::uint16_t id = 0;
    std::uint16_t type = 0;
    std::uint16_t count = 0;
    std::vector<std::uint16_t> shorts;
    std::vector<double> doubles;
    std::vector<char> text;
};

// Keys in ascending ID order; inserting an ID that is present replaces the key.
class GeoTIFFKeyList {
public:
    void insert(GeoTIFFKey key) { m_keys[key.id] = std::move(key); }
    bool empty() const { return m_keys.empty(); }
    std::size_t size() const { return m_keys.size(); }
    auto begin() const { return m_keys.begin(); }
    auto end() const { return m_keys.end(); }

private:
    std::map<std::uint16_t, GeoTIFFKey> m_keys;
};

// True when the directory holds any of the seven GeoTIFF tags.
bool hasGeoTIFFTags(const TIFFDirectory& directory);

// The keys of the directory's GeoKeyDirectory. 1 for a key whose location
// has no rule or whose values lie outside their parameter tag (an ASCII key
// must count at least its terminator).
NVStatus readGeoTIFFKeys(const TIFFDirectory& directory, GeoTIFFKeyList& keys);

// The directory's keys as records; when the tags place the image, the
// placement (moved to the centre of the upper-left pixel for
// RasterPixelIsArea) and its WKT go into geoCoord and the IMAGE:: records,
// and found is set.
NVStatus geoTIFFKeysToMetadata(const TIFFDirectory& directory, NVIMetadataDatabase& database, NVIGeoCoord& geoCoord,
                               bool& found);

// Key records (and GEO:: records, the IMAGE:: placement, IMAGE::WKT) into
// the GeoTIFF tags of the directory.
NVStatus geoTIFFMetadataToKeys(const NVIMetadataDatabase& database, TIFFDirectory& directory);

// The WKT of the directory's keys; wkt is set only when one results (an
// unnamed local system counts as none, with status 0).
NVStatus wktFromGeoTIFFKeys(const TIFFDirectory& directory, std::unique_ptr<char[]>& wkt);
NVStatus wktToGeoTIFFKeys(const char* wkt, TIFFDirectory& directory);
NVStatus wktToGeoTIFFMetadata(const char* wkt, NVIMetadataDatabase& database);
NVStatus wktFromGeoTIFFMetadata(const NVIMetadataDatabase& database, std::unique_ptr<char[]>& wkt);

bool hasGeoTIFFMetadata(const NVIMetadataDatabase& database);
NVStatus removeGeoTIFFMetadata(NVIMetadataDatabase& database);

// A one-pixel little-endian TIFF that carries only the georeferencing of the
// records; nothing is written when they give no GeoTIFF tags. 51302 on a
// short write.
NVStatus writeDegenerateGeoTIFF(const NVIMetadataDatabase& database, NVIOStreamInf& stream);

} // namespace Norvane
