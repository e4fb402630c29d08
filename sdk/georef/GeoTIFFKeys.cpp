/*
 * Converts georeferencing between three forms: GeoTIFF tags in a TIFFDirectory,
 * GEOTIFF_NUM/GEOTIFF_CHAR metadata records with an NVIGeoCoord, and WKT. Tags and records are
 * translated directly through a GeoTIFFKeyList, while WKT goes through libgeotiff, which sees the
 * directory as if it were a TIFF handle by way of three callbacks. The functions that convert WKT
 * to or from records chain the others over a scratch directory. Placement is kept in the metadata
 * as the centre of the first pixel, and in the tags as its corner or centre according to the
 * raster type, so reading and writing apply opposite half-pixel shifts. Calls into libgeotiff and
 * OSR run under NVGDALAccessGuard, taken after checkGDALData has passed.
 */
#include "georef/GeoTIFFKeys.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include <cpl_conv.h>
#include <geo_normalize.h>
#include <geotiffio.h>
#include <tiffio.h>
#include <ogr_spatialref.h>

#include "georef/CoordinateSystemHelpers.h"
#include "georef/NVGDALAccessGuard.h"
#include "pipeline/NVIGeoCoord.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOStreamInf.h"
#include "foundation/NVUtilException.h"
#include "foundation/TIFFDirectory.h"

// GDAL exports these without installing their header.
extern "C" {
// Hands back a CPL-allocated string, which the caller releases with CPLFree.
char* GTIFGetOGISDefn(GTIF* gtif, GTIFDefn* definition);
int GTIFSetFromOGISDefn(GTIF* gtif, const char* wkt);
}

// libgeotiff's tag-method table and allocator, declared here because the
// header that holds them clashes with GDAL's own CPL declarations.
using tiff_t = TIFF;
using pinfo_t = unsigned short;
extern "C" {
// The member order must match libgeotiff's own table, since openKeyHandle fills it by position and
// the library calls through it.
struct _TIFFMethod {
    int (*get)(tiff_t* tif, pinfo_t tag, int* count, void* value);
    int (*set)(tiff_t* tif, pinfo_t tag, int count, void* value);
    tagtype_t (*type)(tiff_t* tif, pinfo_t tag);
};
// Buffers handed out by directoryGet must come from here because libgeotiff releases them itself;
// memory from new or a vector would not suit its free function.
void* _GTIFcalloc(tmsize_t size);
}

namespace Norvane {

namespace {

// Returned by writeDegenerateGeoTIFF for a failing stream write, seek or position.
constexpr NVStatus kBadIFDWrite = 51302;
// Names are built as GEOTIFF_NUM::<id>::<key name>. Reading back relies on the number alone, so
// collectKeys also accepts a name without the last part.
constexpr const char* kNumPrefix = "GEOTIFF_NUM::";
// Followed by the key name without its number. These records hold a readable name for a single
// short value and are derived data: collectKeys ignores them.
constexpr const char* kCharPrefix = "GEOTIFF_CHAR::";
constexpr std::uint16_t kImageWidth = 256;
constexpr std::uint16_t kImageLength = 257;
constexpr std::uint16_t kCompression = 259;
constexpr std::uint16_t kPhotometric = 262;
constexpr std::uint16_t kStripOffsets = 273;
constexpr std::uint16_t kRowsPerStrip = 278;
constexpr std::uint16_t kStripByteCounts = 279;
constexpr std::uint16_t kXResolution = 282;
constexpr std::uint16_t kYResolution = 283;
constexpr std::uint16_t kResolutionUnit = 296;

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The values an entry really holds: its count may claim more than its bytes
// (an unknown type has none).
std::uint64_t valueCount(const TIFFDirectoryEntry& entry)
{
    // Six 8-byte doubles claimed over 40 stored bytes give min(6, 40 / 8) = 5, so loops bounded by
    // this count stay within the stored bytes. The zero size of an unknown type is tested first to
    // avoid dividing by zero.
    const std::uint32_t size = tiffTypeSize(entry.type);
    return size == 0 ? 0 : std::min<std::uint64_t>(entry.count, entry.value.size() / size);
}

// A missing entry and an entry without values both give an empty vector, so callers need only test
// the size before they index.
std::vector<double> entryDoubles(const TIFFDirectoryEntry* entry)
{
    std::vector<double> values;
    if (!entry) {
        return values;
    }
    const std::uint64_t count = valueCount(*entry);
    values.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        values.push_back(entry->getValueAsDouble(i));
    }
    return values;
}

// Turns a refused entry into an exception, so callers need a catch above them: the public
// functions map it with statusFromException, and directorySet turns it into 0 for libgeotiff.
void addEntry(TIFFDirectory& directory, std::uint16_t tag, std::uint16_t type, std::uint64_t count, const void* values)
{
    auto entry = std::make_unique<TIFFDirectoryEntry>(tag, type, count, values);
    if (const NVStatus status = directory.addEntry(std::move(entry))) {
        throw NVUtilException(status);
    }
}

void addDoubles(TIFFDirectory& directory, std::uint16_t tag, const std::vector<double>& values)
{
    addEntry(directory, tag, TIFF_TYPE_DOUBLE, values.size(), values.data());
}

// The GeoTIFF tags as libgeotiff reads and writes them, over a directory of
// the SDK's own model instead of a libtiff handle.
int directoryGet(tiff_t* tif, pinfo_t tag, int* count, void* value)
{
    // The handle is the TIFFDirectory that openKeyHandle passed in, so it must never reach a real
    // libtiff function.
    const auto* directory = reinterpret_cast<const TIFFDirectory*>(tif);
    const TIFFDirectoryEntry* entry = directory->findEntry(tag);
    // The count is returned as an int and multiplied by up to 8 for the buffer size; this limit
    // keeps both in range. Returning 0 tells libgeotiff that the tag is absent.
    if (!entry || valueCount(*entry) > std::uint64_t(std::numeric_limits<int>::max() / 8)) {
        return 0;
    }
    const auto n = static_cast<std::size_t>(valueCount(*entry));
    switch (tag) {
    case GEOTIFF_TAG_MODEL_PIXEL_SCALE:
    case GEOTIFF_TAG_MODEL_TIEPOINT:
    case GEOTIFF_TAG_MODEL_TRANSFORMATION:
    case GEOTIFF_TAG_GEO_DOUBLE_PARAMS: {
        // At least one element is requested, so an empty entry still gives a real buffer and a
        // null result can only mean that the allocation failed.
        auto* data = static_cast<double*>(_GTIFcalloc(static_cast<tmsize_t>(std::max<std::size_t>(n, 1) * 8)));
        if (!data) {
            return 0;
        }
        for (std::size_t i = 0; i < n; ++i) {
            data[i] = entry->getValueAsDouble(i);
        }
        *static_cast<void**>(value) = data;
        *count = static_cast<int>(n);
        return 1;
    }
    case GEOTIFF_TAG_GEO_KEY_DIRECTORY: {
        auto* data = static_cast<std::uint16_t*>(_GTIFcalloc(static_cast<tmsize_t>(std::max<std::size_t>(n, 1) * 2)));
        if (!data) {
            return 0;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double v = entry->getValueAsDouble(i);
            // Converting a double outside the range of uint16 is undefined in C++, so such values
            // become 0. NaN fails both comparisons and ends up as 0 too.
            data[i] = v >= 0.0 && v <= 65535.0 ? static_cast<std::uint16_t>(v) : 0;
        }
        *static_cast<void**>(value) = data;
        *count = static_cast<int>(n);
        return 1;
    }
    case GEOTIFF_TAG_GEO_ASCII_PARAMS: {
        // libgeotiff wants a terminated text and counts its terminator.
        auto* data = static_cast<char*>(_GTIFcalloc(static_cast<tmsize_t>(entry->value.size() + 1)));
        if (!data) {
            return 0;
        }
        // The extra byte is already zero from the allocation and serves as the terminator. The
        // count below comes from strlen, so a NUL inside the stored bytes ends the text there.
        std::memcpy(data, entry->value.data(), entry->value.size());
        *static_cast<void**>(value) = data;
        *count = static_cast<int>(std::strlen(data) + 1);
        return 1;
    }
    default:
        return 0;
    }
}

// Receives the tags when GTIFWriteKeys runs. Numeric values are taken as count elements of the
// tag's type, but the text length is measured with strlen instead of taken from count.
int directorySet(tiff_t* tif, pinfo_t tag, int count, void* value)
{
    auto* directory = reinterpret_cast<TIFFDirectory*>(tif);
    if (count < 0 || !value) {
        return 0;
    }
    try {
        switch (tag) {
        case GEOTIFF_TAG_MODEL_PIXEL_SCALE:
        case GEOTIFF_TAG_MODEL_TIEPOINT:
        case GEOTIFF_TAG_MODEL_TRANSFORMATION:
        case GEOTIFF_TAG_GEO_DOUBLE_PARAMS:
            addEntry(*directory, tag, TIFF_TYPE_DOUBLE, std::uint64_t(count), value);
            return 1;
        case GEOTIFF_TAG_GEO_KEY_DIRECTORY:
            addEntry(*directory, tag, TIFF_TYPE_SHORT, std::uint64_t(count), value);
            return 1;
        case GEOTIFF_TAG_GEO_ASCII_PARAMS: {
            const auto* text = static_cast<const char*>(value);
            addEntry(*directory, tag, TIFF_TYPE_ASCII, std::strlen(text) + 1, text);
            return 1;
        }
        default:
            return 0;
        }
    } catch (...) {
        // The caller is C code, through which no exception may pass, so failures from addEntry and
        // from allocation are reported as 0.
        return 0;
    }
}

// The types must agree with the buffers that directoryGet fills: doubles, 16-bit keys and
// characters.
tagtype_t directoryType(tiff_t*, pinfo_t tag)
{
    switch (tag) {
    case GEOTIFF_TAG_MODEL_PIXEL_SCALE:
    case GEOTIFF_TAG_MODEL_TIEPOINT:
    case GEOTIFF_TAG_MODEL_TRANSFORMATION:
    case GEOTIFF_TAG_GEO_DOUBLE_PARAMS:
        return TYPE_DOUBLE;
    case GEOTIFF_TAG_GEO_KEY_DIRECTORY:
        return TYPE_SHORT;
    case GEOTIFF_TAG_GEO_ASCII_PARAMS:
        return TYPE_ASCII;
    default:
        return TYPE_UNKNOWN;
    }
}

struct GTIFCloser {
    void operator()(GTIF* gtif) const { GTIFFree(gtif); }
};
using GTIFHandle = std::unique_ptr<GTIF, GTIFCloser>;

// Made and used under the GDAL access guard: libgeotiff reads the keys at
// once and keeps a PROJ context of its own.
GTIFHandle openKeyHandle(const TIFFDirectory& directory)
{
    static TIFFMethod methods = {&directoryGet, &directorySet, &directoryType};
    return GTIFHandle(GTIFNewWithMethods(const_cast<TIFFDirectory*>(&directory), &methods));
}

// GDAL writes "no coordinate system" as an unnamed local system, with or
// without axes.
bool isUnnamedLocalSystem(const char* wkt)
{
    static const char kPrefix[] = "LOCAL_CS[\"unnamed\",UNIT[\"unknown\",1]";
    if (!startsWith(wkt, kPrefix)) {
        return false;
    }
    // sizeof counts the terminator, hence the minus one. What follows the unit must be the closing
    // bracket or an axis; any other node, such as an authority, makes it a system worth keeping.
    const char* rest = wkt + sizeof kPrefix - 1;
    return std::strcmp(rest, "]") == 0 || startsWith(rest, ",AXIS[");
}

// A WKT whose root EPSG authority disagrees with its content loses the
// authority, so that the code is not trusted over the parameters.
std::string repairAuthority(const std::string& wkt)
{
    OGRSpatialReference fromText;
    if (fromText.importFromWkt(wkt.c_str()) != OGRERR_NONE) {
        return wkt;
    }
    const char* name = fromText.GetAuthorityName(nullptr);
    const char* code = fromText.GetAuthorityCode(nullptr);
    if (!name || !code || std::strcmp(name, "EPSG") != 0) {
        return wkt;
    }
    OGRSpatialReference fromCode;
    // A code that cannot be imported proves no disagreement, so the authority stays.
    if (fromCode.importFromEPSG(std::atoi(code)) != OGRERR_NONE || fromText.IsSame(&fromCode)) {
        return wkt;
    }
    // The root's authority is its last child in WKT1.
    const std::string tail = "AUTHORITY[\"EPSG\",\"" + std::string(code) + "\"]]";
    // Works on the text, not on the parsed tree, so the rest of the WKT keeps its exact spelling.
    // The size test protects the index of the comma before the tail. A text ending in
    // ,AUTHORITY["EPSG","32633"]] loses that node with its comma and gets back the single bracket
    // that closes the root.
    if (wkt.size() > tail.size() + 1 && wkt.compare(wkt.size() - tail.size(), tail.size(), tail) == 0 &&
        wkt[wkt.size() - tail.size() - 1] == ',') {
        return wkt.substr(0, wkt.size() - tail.size() - 1) + "]";
    }
    return wkt;
}

// Returns null instead of throwing when memory runs out; the caller turns that into
// NV_OUT_OF_MEMORY.
std::unique_ptr<char[]> copyText(const std::string& text)
{
    std::unique_ptr<char[]> copy(new (std::nothrow) char[text.size() + 1]);
    if (copy) {
        std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    }
    return copy;
}

// The raster type of the records: the named record, else the bare one,
// else RasterPixelIsArea.
std::int32_t rasterTypeOf(const NVIMetadataDatabase& database)
{
    const NVIMetadataReadHelper helper(database);
    std::int32_t value = 1;
    // Must spell the name exactly as writeKeyRecords does, here
    // GEOTIFF_NUM::1025::GTRasterTypeGeoKey.
    const std::string named =
        std::string(kNumPrefix) + std::to_string(GEOTIFF_KEY_RASTER_TYPE) + "::GTRasterTypeGeoKey";
    const std::uint16_t* values = nullptr;
    std::uint32_t count = 0;
    if (helper.getUInt16VectorByName(named.c_str(), values, count) == NV_SUCCESS && count >= 1) {
        return values[0];
    }
    const std::string bare = std::string(kNumPrefix) + std::to_string(GEOTIFF_KEY_RASTER_TYPE);
    if (helper.getUInt16VectorByName(bare.c_str(), values, count) == NV_SUCCESS && count >= 1) {
        return values[0];
    }
    // The bare record may hold a plain integer instead of a 16-bit vector, so it is asked for a
    // second time in that form.
    if (helper.getIntByName(bare.c_str(), value) == NV_SUCCESS) {
        return value;
    }
    return 1;
}

NVStatus writeKeyRecords(const GeoTIFFKeyList& keys, NVIMetadataDatabase& database)
{
    NVIMetadataWriteHelper helper(database);
    // libgeotiff names unknown keys and values in a static buffer.
    NVGDALAccessGuard guard;
    for (const auto& [id, key] : keys) {
        // Copied into a string at once because a later call for an unknown key may overwrite the
        // library's buffer.
        const std::string keyName = GTIFKeyName(static_cast<geokey_t>(id));
        const std::string name = std::string(kNumPrefix) + std::to_string(id) + "::" + keyName;
        NVStatus status = NV_SUCCESS;
        switch (key.type) {
        case TIFF_TYPE_ASCII:
            status = helper.setStringByName(name.c_str(), key.text.data());
            break;
        case TIFF_TYPE_SHORT:
            status = helper.setUInt16VectorByName(name.c_str(), key.shorts.data(), key.count);
            // Only a single short can be an enumerated code with a name, so vectors get no
            // GEOTIFF_CHAR record.
            if (status == NV_SUCCESS && key.count == 1) {
                const std::string valueName = GTIFValueName(static_cast<geokey_t>(id), key.shorts[0]);
                status = helper.setStringByName((std::string(kCharPrefix) + keyName).c_str(), valueName.c_str());
            }
            break;
        case TIFF_TYPE_DOUBLE:
            status = helper.setFloat64VectorByName(name.c_str(), key.doubles.data(), key.count);
            break;
        default:
            status = NV_FAILURE;
        }
        // Stops at the first failure; records written for earlier keys stay in the database.
        if (status != NV_SUCCESS) {
            return status;
        }
    }
    return NV_SUCCESS;
}

// Keys of the records, in database order: GEOTIFF_NUM:: records and the
// three GEO:: records that stand for keys.
NVStatus collectKeys(const NVIMetadataDatabase& database, GeoTIFFKeyList& keys)
{
    for (std::uint32_t i = 0; i < database.getRecordCount(); ++i) {
        const NVIMetadataRecord* record = nullptr;
        if (const NVStatus status = database.getRecordByIndex(i, record)) {
            return status;
        }
        const char* name = record->getTagName();
        long id = -1;
        if (startsWith(name, kNumPrefix)) {
            char* end = nullptr;
            // Parsing stops at the first non-digit, so GEOTIFF_NUM::1025::GTRasterTypeGeoKey gives
            // 1025. A name with no number after the prefix is skipped, while a number outside 16
            // bits fails the whole collection.
            id = std::strtol(name + std::strlen(kNumPrefix), &end, 10);
            if (end == name + std::strlen(kNumPrefix)) {
                continue;
            }
        } else if (std::strcmp(name, "GEO::ModelTypeGeoKey") == 0) {
            id = 1024;
        } else if (std::strcmp(name, "GEO::ProjectedCSTypeGeoKey") == 0) {
            id = 3072;
        } else if (std::strcmp(name, "GEO::PCSCitationGeoKey") == 0) {
            id = 3073;
        } else {
            continue;
        }
        if (id < 0 || id > 65535) {
            return NV_FAILURE;
        }
        GeoTIFFKey key;
        key.id = static_cast<std::uint16_t>(id);
        std::uint32_t count = 0;
        const void* values = record->getVectorData(count);
        // A key's count is a 16-bit field in the tag, so longer vectors are refused instead of
        // being cut by the casts below.
        if (!values || count > 65535) {
            return NV_FAILURE;
        }
        switch (record->getDataType()) {
        case NVI_METADATA_UINT16:
        case NVI_METADATA_SINT16: {
            if (count == 0) {
                return NV_FAILURE;
            }
            key.type = TIFF_TYPE_SHORT;
            key.count = static_cast<std::uint16_t>(count);
            key.shorts.resize(count);
            // Signed and unsigned shorts are both copied bit for bit, so a signed -1 becomes
            // 65535.
            std::memcpy(key.shorts.data(), values, std::size_t(count) * 2);
            break;
        }
        case NVI_METADATA_FLOAT64: {
            if (count == 0) {
                return NV_FAILURE;
            }
            key.type = TIFF_TYPE_DOUBLE;
            key.count = static_cast<std::uint16_t>(count);
            key.doubles.assign(static_cast<const double*>(values), static_cast<const double*>(values) + count);
            break;
        }
        case NVI_METADATA_ASCII: {
            const char* text = count >= 1 ? static_cast<const char* const*>(values)[0] : nullptr;
            if (!text) {
                return NV_FAILURE;
            }
            const std::size_t length = std::strlen(text);
            // The terminator is part of the count, because writeKeyTags puts a separator in its
            // place. This leaves room for 65534 characters.
            if (length + 1 > 65535) {
                return NV_FAILURE;
            }
            key.type = TIFF_TYPE_ASCII;
            key.count = static_cast<std::uint16_t>(length + 1);
            key.text.assign(text, text + length + 1);
            break;
        }
        default:
            return NV_FAILURE;
        }
        keys.insert(std::move(key));
    }
    return NV_SUCCESS;
}

// Packs the keys into one table of shorts plus two shared pools, one for doubles and one for text.
// Each key takes four shorts: id, tag that holds the value, count, and offset into that pool.
// readGeoTIFFKeys undoes this layout. May throw through addEntry.
NVStatus writeKeyTags(const GeoTIFFKeyList& keys, TIFFDirectory& directory)
{
    // The leading four shorts are the version, the two revision numbers and the number of keys.
    std::vector<std::uint16_t> header = {1, 1, 0, static_cast<std::uint16_t>(keys.size())};
    std::vector<double> doubles;
    std::string ascii;
    for (const auto& [id, key] : keys) {
        switch (key.type) {
        case TIFF_TYPE_SHORT:
            header.insert(header.end(), {id, 0, key.count, key.shorts[0]});
            break;
        case TIFF_TYPE_DOUBLE:
            // The offset of a key is stored in 16 bits, so a key may not start beyond element
            // 65535 of the pool; the text pool has the same limit.
            if (doubles.size() > 65535) {
                return NV_FAILURE;
            }
            header.insert(header.end(),
                          {id, GEOTIFF_TAG_GEO_DOUBLE_PARAMS, key.count, static_cast<std::uint16_t>(doubles.size())});
            doubles.insert(doubles.end(), key.doubles.begin(), key.doubles.end());
            break;
        case TIFF_TYPE_ASCII:
            if (ascii.size() > 65535) {
                return NV_FAILURE;
            }
            header.insert(header.end(),
                          {id, GEOTIFF_TAG_GEO_ASCII_PARAMS, key.count, static_cast<std::uint16_t>(ascii.size())});
            // The terminator is replaced by a bar of the same length, which keeps key.count
            // correct. "WGS 84" has a count of 7 and is stored as "WGS 84|" at offset 0, so the
            // next text starts at offset 7.
            ascii.append(key.text.data(), key.text.size() - 1);
            ascii.push_back('|');
            break;
        default:
            return NV_FAILURE;
        }
    }
    addEntry(directory, GEOTIFF_TAG_GEO_KEY_DIRECTORY, TIFF_TYPE_SHORT, header.size(), header.data());
    if (!doubles.empty()) {
        addDoubles(directory, GEOTIFF_TAG_GEO_DOUBLE_PARAMS, doubles);
    }
    if (!ascii.empty()) {
        addEntry(directory, GEOTIFF_TAG_GEO_ASCII_PARAMS, TIFF_TYPE_ASCII, ascii.size() + 1, ascii.c_str());
    }
    return NV_SUCCESS;
}

// A positive value as n / 8^k with enough digits; other values as whole
// numbers over 1.
void rationalOf(double value, std::uint32_t parts[2])
{
    constexpr double kLimit = 268435456.0; // 2^28
    // Written as a negation so that NaN also comes here. Zero, negative values and NaN all end as
    // 0 / 1.
    if (!(value > 0.0)) {
        const double whole = std::trunc(value + 0.5);
        parts[0] = whole > 0.0 ? static_cast<std::uint32_t>(std::min(whole, 4294967295.0)) : 0;
        parts[1] = 1;
        return;
    }
    double denominator = 1.0;
    // The product is below 2^28 before the last step and so below 2^31 after it, which fits the
    // numerator. The second condition stops tiny values at a denominator of 2^30. Values of 2^28
    // and more keep the denominator 1, and the clamp below holds those too large for 32 bits.
    while (value * denominator < kLimit && denominator < kLimit) {
        denominator *= 8.0;
    }
    const double numerator = std::floor(value * denominator + 0.5);
    parts[0] = static_cast<std::uint32_t>(std::min(numerator, 4294967295.0));
    parts[1] = static_cast<std::uint32_t>(denominator);
}

} // namespace

// One tag is enough, even one that gives no placement: the Intergraph matrix counts here, though
// geoTIFFKeysToMetadata does not read it.
bool hasGeoTIFFTags(const TIFFDirectory& directory)
{
    for (const std::uint16_t tag :
         {GEOTIFF_TAG_MODEL_PIXEL_SCALE, GEOTIFF_TAG_INTERGRAPH_MATRIX, GEOTIFF_TAG_MODEL_TIEPOINT,
          GEOTIFF_TAG_MODEL_TRANSFORMATION, GEOTIFF_TAG_GEO_KEY_DIRECTORY, GEOTIFF_TAG_GEO_DOUBLE_PARAMS,
          GEOTIFF_TAG_GEO_ASCII_PARAMS}) {
        if (directory.findEntry(tag)) {
            return true;
        }
    }
    return false;
}

// A directory without a key table is no error and leaves keys as it was. On failure, keys may
// already hold the entries read before the bad one.
NVStatus readGeoTIFFKeys(const TIFFDirectory& directory, GeoTIFFKeyList& keys)
{
    const TIFFDirectoryEntry* keyDirectory = directory.findEntry(GEOTIFF_TAG_GEO_KEY_DIRECTORY);
    if (!keyDirectory) {
        return NV_SUCCESS;
    }
    const std::vector<double> values = entryDoubles(keyDirectory);
    if (values.size() < 4) {
        return NV_FAILURE;
    }
    const auto shortAt = [&](std::size_t i) {
        const double v = values[i];
        return v >= 0.0 && v <= 65535.0 ? static_cast<std::uint16_t>(v) : std::uint16_t(0);
    };
    // The declared number of keys is limited to the complete groups of four that follow the
    // header: 12 values hold 12 / 4 - 1 = 2 keys, whatever the header claims. The size test above
    // keeps the subtraction from wrapping.
    const std::size_t numKeys = std::min<std::size_t>(shortAt(3), values.size() / 4 - 1);
    const TIFFDirectoryEntry* doubleParams = directory.findEntry(GEOTIFF_TAG_GEO_DOUBLE_PARAMS);
    const TIFFDirectoryEntry* asciiParams = directory.findEntry(GEOTIFF_TAG_GEO_ASCII_PARAMS);
    for (std::size_t k = 0; k < numKeys; ++k) {
        const std::size_t at = 4 * (k + 1);
        GeoTIFFKey key;
        key.id = shortAt(at);
        const std::uint16_t location = shortAt(at + 1);
        const std::uint16_t count = shortAt(at + 2);
        const std::uint16_t offset = shortAt(at + 3);
        // Location 0 means that the offset field is itself the value, so the key holds one short.
        if (location == 0) {
            key.type = TIFF_TYPE_SHORT;
            key.count = 1;
            key.shorts.push_back(offset);
        } else if (location == GEOTIFF_TAG_GEO_DOUBLE_PARAMS && doubleParams) {
            // The sum is formed in 64 bits and checked against the values really stored, not
            // against the count that the entry claims.
            if (count == 0 || std::uint64_t(offset) + count > valueCount(*doubleParams)) {
                return NV_FAILURE;
            }
            key.type = TIFF_TYPE_DOUBLE;
            key.count = count;
            for (std::uint16_t i = 0; i < count; ++i) {
                key.doubles.push_back(doubleParams->getValueAsDouble(std::uint64_t(offset) + i));
            }
        } else if (location == GEOTIFF_TAG_GEO_ASCII_PARAMS && asciiParams) {
            if (count == 0 || std::uint64_t(offset) + count > asciiParams->value.size()) {
                return NV_FAILURE;
            }
            key.type = TIFF_TYPE_ASCII;
            key.count = count;
            const auto* bytes = reinterpret_cast<const char*>(asciiParams->value.data()) + offset;
            key.text.assign(bytes, bytes + count);
            // The last counted character is the separator, so overwriting it both removes the bar
            // and terminates the text: "WGS 84|" becomes "WGS 84".
            key.text.back() = '\0';
        } else {
            // A location that is neither pool, or a pool whose tag is missing, fails the whole
            // read.
            return NV_FAILURE;
        }
        keys.insert(std::move(key));
    }
    return NV_SUCCESS;
}

// The records are written before the placement is looked for, so success with found false still
// means that the keys are in the database. geoCoord is assigned only when a placement exists.
NVStatus geoTIFFKeysToMetadata(const TIFFDirectory& directory, NVIMetadataDatabase& database, NVIGeoCoord& geoCoord,
                               bool& found)
{
    found = false;
    try {
        GeoTIFFKeyList keys;
        if (const NVStatus status = readGeoTIFFKeys(directory, keys)) {
            return status;
        }
        // Must come before rasterTypeOf below, which reads the raster type back from these
        // records.
        if (const NVStatus status = writeKeyRecords(keys, database)) {
            return status;
        }

        const std::vector<double> scale = entryDoubles(directory.findEntry(GEOTIFF_TAG_MODEL_PIXEL_SCALE));
        const std::vector<double> tiepoint = entryDoubles(directory.findEntry(GEOTIFF_TAG_MODEL_TIEPOINT));
        const std::vector<double> matrix = entryDoubles(directory.findEntry(GEOTIFF_TAG_MODEL_TRANSFORMATION));
        double x = 0.0, y = 0.0, xRes = 0.0, yRes = 0.0, xRot = 0.0, yRot = 0.0;
        // A usable pixel scale takes precedence over the matrix. It needs a complete tie point of
        // six numbers: column, row, level, then x, y, z.
        if (scale.size() > 1 && scale[0] != 0.0 && scale[1] != 0.0) {
            if (tiepoint.size() <= 5) {
                return NV_SUCCESS;
            }
            xRes = scale[0];
            // Rows run downwards while y grows upwards, so the positive scale in the tag becomes a
            // negative step.
            yRes = -std::fabs(scale[1]);
            // Moves the tie point back to pixel (0, 0). With a scale of 30 and a tie point at
            // column 10, row 20, x falls by 300 and y rises by 600.
            x = tiepoint[3] - xRes * tiepoint[0];
            y = tiepoint[4] - yRes * tiepoint[1];
        } else if (matrix.size() == 16) {
            // The matrix is stored row by row: elements 0, 1 and 3 give x from column, row and
            // offset, and 4, 5 and 7 do the same for y.
            x = matrix[3];
            y = matrix[7];
            xRes = matrix[0];
            xRot = matrix[1];
            yRot = matrix[4];
            yRes = matrix[5];
        } else {
            return NV_SUCCESS;
        }
        found = true;
        // Tie points of RasterPixelIsArea place the pixel's outer corner; the
        // centre lies half a pixel in along both image axes, which on a
        // rotated grid moves x and y by the rotation terms too.
        if (rasterTypeOf(database) == 1) {
            // With steps of 30 and -30 and no rotation, a corner at (500000, 4100000) becomes a
            // centre at (500015, 4099985).
            x += (xRes + xRot) / 2.0;
            y += (yRot + yRes) / 2.0;
        }
        std::unique_ptr<char[]> wkt;
        // The status is ignored on purpose of keeping the placement: a raster whose coordinate
        // system cannot be resolved still gets its position, with a null WKT passed on.
        wktFromGeoTIFFKeys(directory, wkt);
        geoCoord = NVIGeoCoord(x, y, xRes, yRes, xRot, yRot, wkt.get());
        return NVIMetadataWriteHelper(database).setGeoCoord(geoCoord);
    } catch (...) {
        return statusFromException();
    }
}

// wkt is replaced only when a system was found. Keys that describe no coordinate system return
// success and leave it as it was, so callers must test the pointer as well as the status.
NVStatus wktFromGeoTIFFKeys(const TIFFDirectory& directory, std::unique_ptr<char[]>& wkt)
{
    if (const NVStatus status = checkGDALData()) {
        return status;
    }
    try {
        std::string text;
        {
            // Declared before the handle so that it is destroyed after it: GTIFFree still runs
            // under the guard. The inner block ends both before the result is copied.
            NVGDALAccessGuard guard;
            GTIFHandle gtif = openKeyHandle(directory);
            if (!gtif) {
                return NV_FAILURE;
            }
            std::unique_ptr<GTIFDefn, decltype(&GTIFFreeDefn)> definition(GTIFAllocDefn(), &GTIFFreeDefn);
            if (!definition || !GTIFGetDefn(gtif.get(), definition.get())) {
                return NV_FAILURE;
            }
            char* ogis = GTIFGetOGISDefn(gtif.get(), definition.get());
            if (!ogis || !*ogis) {
                CPLFree(ogis);
                return NV_FAILURE;
            }
            text = ogis;
            CPLFree(ogis);
            // Tested before the authority repair, as a placeholder system has nothing to repair.
            if (isUnnamedLocalSystem(text.c_str())) {
                return NV_SUCCESS;
            }
            text = repairAuthority(text);
        }
        std::unique_ptr<char[]> copy = copyText(text);
        if (!copy) {
            return NV_OUT_OF_MEMORY;
        }
        wkt = std::move(copy);
        return NV_SUCCESS;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
}

// The reverse of geoTIFFKeysToMetadata. Key records take precedence; IMAGE::WKT is converted only
// when there are none. Entries added before a failure remain in the directory.
NVStatus geoTIFFMetadataToKeys(const NVIMetadataDatabase& database, TIFFDirectory& directory)
{
    try {
        NVIGeoCoord geo;
        bool placed = false;
        if (const NVStatus status = geo.readMetadata(database, placed)) {
            return status;
        }
        if (placed) {
            double x = geo.getX();
            double y = geo.getY();
            // Takes back the half pixel that reading adds, using the same raster type: a centre at
            // (500015, 4099985) with steps of 30 and -30 returns to the corner (500000, 4100000).
            if (rasterTypeOf(database) == 1) {
                x -= (geo.getXRes() + geo.getXRot()) / 2.0;
                y -= (geo.getYRot() + geo.getYRes()) / 2.0;
            }
            // A scale and tie point cannot express rotation, so rotated grids need the full
            // matrix, laid out as the reader expects it.
            if (geo.getXRot() != 0.0 || geo.getYRot() != 0.0) {
                addDoubles(directory, GEOTIFF_TAG_MODEL_TRANSFORMATION,
                           {geo.getXRes(), geo.getXRot(), 0.0, x, geo.getYRot(), geo.getYRes(), 0.0, y, 0.0, 0.0, 0.0,
                            0.0, 0.0, 0.0, 0.0, 1.0});
            } else {
                // The tag holds a positive scale for a north-up raster, so a step of -30 is stored
                // as 30. The tie point always belongs to pixel (0, 0).
                addDoubles(directory, GEOTIFF_TAG_MODEL_PIXEL_SCALE, {geo.getXRes(), -geo.getYRes(), 0.0});
                addDoubles(directory, GEOTIFF_TAG_MODEL_TIEPOINT, {0.0, 0.0, 0.0, x, y, 0.0});
            }
        }
        GeoTIFFKeyList keys;
        if (const NVStatus status = collectKeys(database, keys)) {
            return status;
        }
        if (!keys.empty()) {
            return writeKeyTags(keys, directory);
        }
        const char* wkt = nullptr;
        if (NVIMetadataReadHelper(database).getStringByName("IMAGE::WKT", wkt) == NV_SUCCESS && wkt && *wkt) {
            return wktToGeoTIFFKeys(wkt, directory);
        }
        return NV_SUCCESS;
    } catch (...) {
        return statusFromException();
    }
}

// No guard may be assumed from the caller: it is taken here and, being declared before the handle,
// outlasts it.
NVStatus wktToGeoTIFFKeys(const char* wkt, TIFFDirectory& directory)
{
    if (!wkt) {
        return NV_NULL_POINTER;
    }
    if (const NVStatus status = checkGDALData()) {
        return status;
    }
    NVGDALAccessGuard guard;
    GTIFHandle gtif = openKeyHandle(directory);
    if (!gtif) {
        return NV_FAILURE;
    }
    // The first call only sets keys inside the handle; the second sends them to the directory
    // through directorySet.
    if (!GTIFSetFromOGISDefn(gtif.get(), wkt) || !GTIFWriteKeys(gtif.get())) {
        return NV_FAILURE;
    }
    return NV_SUCCESS;
}

NVStatus wktToGeoTIFFMetadata(const char* wkt, NVIMetadataDatabase& database)
{
    // The scratch directory receives no pixel scale or matrix from the WKT, so the call below
    // writes the key records and returns before it sets any placement.
    TIFFDirectory directory;
    if (const NVStatus status = wktToGeoTIFFKeys(wkt, directory)) {
        return status;
    }
    NVIGeoCoord unused;
    bool found = false;
    return geoTIFFKeysToMetadata(directory, database, unused, found);
}

// Uses key records first and IMAGE::WKT otherwise, as geoTIFFMetadataToKeys does. wkt may be
// unchanged on success when the keys describe no coordinate system.
NVStatus wktFromGeoTIFFMetadata(const NVIMetadataDatabase& database, std::unique_ptr<char[]>& wkt)
{
    TIFFDirectory directory;
    if (const NVStatus status = geoTIFFMetadataToKeys(database, directory)) {
        return status;
    }
    return wktFromGeoTIFFKeys(directory, wkt);
}

// Looks only at the two GEOTIFF prefixes. The GEO:: records and IMAGE::WKT, which can also supply
// keys, do not count. Records that cannot be fetched are passed over.
bool hasGeoTIFFMetadata(const NVIMetadataDatabase& database)
{
    for (std::uint32_t i = 0; i < database.getRecordCount(); ++i) {
        const NVIMetadataRecord* record = nullptr;
        if (database.getRecordByIndex(i, record) == NV_SUCCESS &&
            (startsWith(record->getTagName(), kNumPrefix) || startsWith(record->getTagName(), kCharPrefix))) {
            return true;
        }
    }
    return false;
}

NVStatus removeGeoTIFFMetadata(NVIMetadataDatabase& database)
{
    // Names are copied first and removed afterwards, because removal during a walk by index could
    // shift records past the loop, and a name belongs to the record being removed.
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < database.getRecordCount(); ++i) {
        const NVIMetadataRecord* record = nullptr;
        if (database.getRecordByIndex(i, record) == NV_SUCCESS &&
            (startsWith(record->getTagName(), kNumPrefix) || startsWith(record->getTagName(), kCharPrefix))) {
            names.emplace_back(record->getTagName());
        }
    }
    for (const std::string& name : names) {
        // A failure stops here, with the records before it already gone.
        if (const NVStatus status = database.removeRecordByName(name.c_str())) {
            return status;
        }
    }
    return NV_SUCCESS;
}

// Writes a TIFF with a single one-byte pixel whose purpose is to carry the geo tags. The stream
// must stand at its very beginning, since the header goes to the current position while the
// offsets and the later seek count from the start. Nothing is written when there are no geo tags,
// and that is a success.
NVStatus writeDegenerateGeoTIFF(const NVIMetadataDatabase& database, NVIOStreamInf& stream)
{
    try {
        TIFFDirectory directory;
        // One value serves all these tags: a 1 by 1 image, no compression, one row per strip and a
        // strip of one byte.
        const std::uint16_t one = 1;
        for (const std::uint16_t tag :
             {kImageWidth, kImageLength, kCompression, kPhotometric, kRowsPerStrip, kStripByteCounts}) {
            addEntry(directory, tag, TIFF_TYPE_SHORT, 1, &one);
        }
        // A placeholder that gives the entry its final size; the real offset is known only after
        // the directory has been written once.
        const std::uint32_t zero = 0;
        addEntry(directory, kStripOffsets, TIFF_TYPE_LONG, 1, &zero);
        const NVIMetadataReadHelper helper(database);
        for (const auto& [tag, name] : {std::pair{kXResolution, "IMAGE::X_RESOLUTION"},
                                        std::pair{kYResolution, "IMAGE::Y_RESOLUTION"}}) {
            double value = 1.0;
            if (helper.getFloat64ByName(name, value) != NV_SUCCESS) {
                value = 1.0;
            }
            std::uint32_t parts[2];
            rationalOf(value, parts);
            addEntry(directory, tag, TIFF_TYPE_RATIONAL, 1, parts);
        }
        std::int32_t unit = 1;
        // The vertical unit is asked for only when the horizontal one is missing; without either,
        // 1 states that the resolution has no absolute unit.
        if (helper.getIntByName("IMAGE::HORIZONTAL_UNITS", unit) != NV_SUCCESS &&
            helper.getIntByName("IMAGE::VERTICAL_UNITS", unit) != NV_SUCCESS) {
            unit = 1;
        }
        const auto unitValue = static_cast<std::uint16_t>(unit);
        addEntry(directory, kResolutionUnit, TIFF_TYPE_SHORT, 1, &unitValue);

        // The entries so far are only the image's own, so any growth after the next call means
        // that there are geo tags to store.
        const std::size_t before = directory.getEntryCount();
        if (const NVStatus status = geoTIFFMetadataToKeys(database, directory)) {
            return status;
        }
        if (directory.getEntryCount() == before) {
            return NV_SUCCESS;
        }

        // Little-endian TIFF whose first directory starts at byte 8, directly after this header.
        const unsigned char header[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
        // This first pass reserves the space of the directory, so the position after it is where
        // the pixel goes. No entry may be added or removed before the second pass, or the sizes
        // would differ.
        if (stream.write(header, 8) != 8 || directory.writeDirectory(stream, false, false, 0) != NV_SUCCESS) {
            return kBadIFDWrite;
        }
        const std::int64_t pixelAt = stream.tell();
        const unsigned char pixel = 0;
        // The strip offset is a 32-bit field, so a position beyond it cannot be recorded.
        if (pixelAt < 0 || pixelAt > 0xFFFFFFFF || stream.write(&pixel, 1) != 1) {
            return kBadIFDWrite;
        }
        const auto pixelOffset = static_cast<std::uint32_t>(pixelAt);
        std::memcpy(directory.findEntry(kStripOffsets)->value.data(), &pixelOffset, 4);
        // Larger values are written after the pixel, then the directory is written again over the
        // first pass, now with the real strip offset.
        if (directory.writeValues(stream, false, false, 2) != NV_SUCCESS ||
            stream.seek(8, NVIOStreamInf::Start) != NV_SUCCESS ||
            directory.writeDirectory(stream, false, false, 0) != NV_SUCCESS) {
            return kBadIFDWrite;
        }
        // Leaves the stream behind the finished file instead of just after the rewritten
        // directory.
        return stream.seek(0, NVIOStreamInf::End) == NV_SUCCESS ? NV_SUCCESS : kBadIFDWrite;
    } catch (...) {
        return statusFromException();
    }
}

} // namespace Norvane
