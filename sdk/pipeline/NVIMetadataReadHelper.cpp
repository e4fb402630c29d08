/*
 * Turns the records of a metadata database into values a caller can use: typed scalars and
 * vectors, pixel properties, dynamic range, lookup table, georeferencing, modification flags and
 * areas of interest. A macro generates the typed accessors, and the higher-level getters go
 * through those or fetch a record from the same readDatabase and interpret it. Some getters treat
 * a missing record as a default, while others pass the database's status on, so a caller has to
 * know which records are optional. getAOIIndices finds the area numbers in the record names,
 * getAOI reads one such area, and getAOIBounds builds on getAOI to get a scene.
 */
#include "pipeline/NVIMetadataReadHelper.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "pipeline/NVIImageMetadataTags.h"
#include "pipeline/NVIPixelLookupTable.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

using namespace ImageTag;

// One expansion defines four const methods for a type: scalar and vector, by name and by tag. Each
// hands the type code to the database and returns its status unchanged.
#define NVI_METADATA_READ_ACCESSORS(Suffix, Type, Code)                                                        \
    NVStatus NVIMetadataReadHelper::get##Suffix##ByName(const char* name, Type& value) const {                 \
        return readDatabase->getScalarByName(Code, name, value);                                               \
    }                                                                                                          \
    NVStatus NVIMetadataReadHelper::get##Suffix##VectorByName(const char* name, const Type*& values,           \
                                                              std::uint32_t& count) const {                    \
        return readDatabase->getVectorByName(Code, name, values, count);                                       \
    }                                                                                                          \
    NVStatus NVIMetadataReadHelper::get##Suffix##ByTag(std::int32_t tagNumber, Type& value) const {            \
        return readDatabase->getScalarByTag(Code, tagNumber, value);                                           \
    }                                                                                                          \
    NVStatus NVIMetadataReadHelper::get##Suffix##VectorByTag(std::int32_t tagNumber, const Type*& values,      \
                                                             std::uint32_t& count) const {                     \
        return readDatabase->getVectorByTag(Code, tagNumber, values, count);                                   \
    }

// The second argument is the C++ type of the result and the third is the code the database is
// asked for, so the two must describe the same type when a line is added.
NVI_METADATA_READ_ACCESSORS(SInt8, std::int8_t, NVI_METADATA_SINT8)
NVI_METADATA_READ_ACCESSORS(UInt8, std::uint8_t, NVI_METADATA_UINT8)
NVI_METADATA_READ_ACCESSORS(SInt16, std::int16_t, NVI_METADATA_SINT16)
NVI_METADATA_READ_ACCESSORS(UInt16, std::uint16_t, NVI_METADATA_UINT16)
NVI_METADATA_READ_ACCESSORS(SInt32, std::int32_t, NVI_METADATA_SINT32)
NVI_METADATA_READ_ACCESSORS(UInt32, std::uint32_t, NVI_METADATA_UINT32)
NVI_METADATA_READ_ACCESSORS(Float32, float, NVI_METADATA_FLOAT32)
NVI_METADATA_READ_ACCESSORS(Float64, double, NVI_METADATA_FLOAT64)

#undef NVI_METADATA_READ_ACCESSORS

namespace {

// The same word at the text's position, ignoring case, followed by white
// space or the end of the text.
bool matchesWord(const char* text, const char* word, std::size_t& length) {
    // The length is set even when the word does not match, so callers use it only after a true
    // result.
    length = std::strlen(word);
    // A text shorter than the word ends the loop at its terminator, which differs from the word's
    // character there, so nothing past the end is read.
    for (std::size_t i = 0; i < length; ++i) {
        // Only the text is raised to upper case, so the word itself must be given in upper case to
        // match. The cast keeps bytes above 127 from reaching toupper as negative values, which is
        // undefined.
        if (std::toupper(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(word[i]))
            return false;
    }
    // Without this check a word would also match as the beginning of a longer one.
    return text[length] == '\0' || std::isspace(static_cast<unsigned char>(text[length]));
}

// Compares whole strings, not prefixes.
bool equalIgnoringCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    }
    // The loop stops at the first terminator, so the strings are equal only if both ended there:
    // "in" against "inch" compares a terminator with 'c' and fails.
    return *a == *b;
}

// Equal within a tolerance relative to their size.
bool nearlyEqual(double a, double b) { return std::fabs(a - b) < (std::fabs(a) + std::fabs(b) + 1.0) * 5e-7; }

} // namespace

// The bits needed for the larger magnitude of the span's two ends. The sign is dropped and adds no
// bit.
std::uint32_t bitsForDynamicRange(double window, double level) {
    double first = 0.0;
    double last = 0.0;
    centerAndSizeToSpan(window, level, first, last);
    double m = std::max(std::fabs(first), std::fabs(last));
    // Beyond any sample's width; the sample's precision clamp takes over.
    if (std::isinf(m))
        return 1024;
    std::uint32_t bits = 1;
    // Counts halvings until the value is below 2: 255 takes seven and gives 8 bits, 256 takes
    // eight and gives 9, and anything below 2 gives 1. An infinite value would stay infinite here
    // and loop forever, hence the return above.
    while (m >= 2.0) {
        m /= 2.0;
        ++bits;
    }
    return bits;
}

// Lays the band values end to end in band order with no padding, each as wide as its own sample,
// in the machine's byte order.
std::vector<unsigned char> packPixelValues(const NVIPixel& pixel) {
    std::vector<unsigned char> bytes;
    bytes.reserve(pixel.getNumBytes());
    for (std::uint16_t b = 0; b < pixel.getNumBands(); ++b) {
        const NVISample& sample = pixel.getSample(b);
        const auto* value = static_cast<const unsigned char*>(sample.getValueAddr());
        bytes.insert(bytes.end(), value, value + sample.getNumBytes());
    }
    return bytes;
}

// Succeeds only if both databases hold every record listed below with the same type, dimensions
// and values. A tag absent from either one, or from both, is a failure.
NVStatus compareMetadataRecords(const NVIMetadataDatabase& first, const NVIMetadataDatabase& second) {
    static constexpr std::int32_t kTags[] = {126, 127, 128, 131, 132, 134, 133, 130, 201, 204, 202, 203, 200};
    for (std::int32_t tag : kTags) {
        const NVIMetadataRecord* a = nullptr;
        const NVIMetadataRecord* b = nullptr;
        if (first.getRecordByTag(tag, a) != NV_SUCCESS || second.getRecordByTag(tag, b) != NV_SUCCESS)
            return NV_FAILURE;
        // Comparing the number of dimensions first keeps std::equal within the second record's
        // dimensions. Once type and dimensions agree, the first record's value count and data size
        // can serve for both below.
        if (a->getDataType() != b->getDataType() || a->getNumDims() != b->getNumDims() ||
            !std::equal(a->getDims(), a->getDims() + a->getNumDims(), b->getDims()))
            return NV_FAILURE;
        // Both getArrayData calls need these outputs, but the shapes were already compared, so
        // their contents are not used.
        std::uint32_t numDims = 0;
        const std::uint32_t* dims = nullptr;
        const void* va = a->getArrayData(numDims, dims);
        const void* vb = b->getArrayData(numDims, dims);
        // Text records hold an array of string pointers, so the strings have to be compared one by
        // one; comparing bytes would compare addresses. Other types are compared bit by bit, which
        // makes 0.0 and -0.0 different, and empty records skip memcmp.
        if (a->getDataType() == NVI_METADATA_ASCII) {
            const auto* ta = static_cast<const char* const*>(va);
            const auto* tb = static_cast<const char* const*>(vb);
            for (std::uint32_t i = 0; i < a->getNumValues(); ++i) {
                if (std::strcmp(ta[i], tb[i]) != 0)
                    return NV_FAILURE;
            }
        } else if (a->getDataSize() != 0 && std::memcmp(va, vb, a->getDataSize()) != 0) {
            return NV_FAILURE;
        }
    }
    return NV_SUCCESS;
}

NVStatus NVIMetadataReadHelper::getStringByName(const char* name, const char*& text) const {
    return readDatabase->getScalarByName(NVI_METADATA_ASCII, name, text);
}

NVStatus NVIMetadataReadHelper::getStringByTag(std::int32_t tagNumber, const char*& text) const {
    return readDatabase->getScalarByTag(NVI_METADATA_ASCII, tagNumber, text);
}

// Takes no type code, unlike the typed accessors: the record itself is asked to deliver its value
// as an int, and its status says whether it could.
NVStatus NVIMetadataReadHelper::getIntByName(const char* name, std::int32_t& value) const {
    const NVIMetadataRecord* record = nullptr;
    if (const NVStatus status = readDatabase->getRecordByName(name, record))
        return status;
    return record->getIntValue(value);
}

NVStatus NVIMetadataReadHelper::getIntByTag(std::int32_t tagNumber, std::int32_t& value) const {
    const NVIMetadataRecord* record = nullptr;
    if (const NVStatus status = readDatabase->getRecordByTag(tagNumber, record))
        return status;
    return record->getIntValue(value);
}

// The pixel is both input and output: its band count is kept, and its colour space and data type
// stand wherever the database has no record or an unrecognised word. Precision is then set from
// the bits-per-sample record or, failing that, derived from the dynamic range.
NVStatus NVIMetadataReadHelper::getPixelProps(NVIPixel& pixel) const {
    NVIColorSpace colorSpace = pixel.getColorSpace();
    const std::uint16_t numBands = pixel.getNumBands();
    NVIDataType dataType = pixel.getDataType();

    // The word is the raw value stored in the record; the code is the library's value it
    // translates to.
    std::uint32_t word = 0;
    std::uint32_t code = 0;
    if (readDatabase->hasRecordByTag(kColorScheme)) {
        if (const NVStatus status = getUInt32ByTag(kColorScheme, word))
            return status;
        // A word missing from the table is not an error; the caller's colour space stays.
        if (codeOfWord(kColorSchemeWords, word, code))
            colorSpace = code;
    }
    if (readDatabase->hasRecordByTag(kDataType)) {
        if (const NVStatus status = getUInt32ByTag(kDataType, word))
            return status;
        if (codeOfWord(kDataTypeWords, word, code))
            dataType = code;
    }
    // The pixel is replaced as a whole, so the precision has to be set after this step. A failure
    // returned further down leaves the caller with the rebuilt pixel, not the original one.
    pixel = NVIPixel(colorSpace, numBands, dataType);
    if (!isIntegerDataType(dataType))
        return NV_SUCCESS;

    if (readDatabase->hasRecordByTag(kBitsPerSample)) {
        // The writer stores the largest band precision here; applying it to
        // every band lets a reduced precision survive a round trip.
        std::uint16_t bits = 0;
        if (const NVStatus status = getUInt16ByTag(kBitsPerSample, bits))
            return status;
        for (std::uint16_t b = 0; b < numBands; ++b)
            pixel.getSample(b).setPrecision(bits);
        return NV_SUCCESS;
    }
    // The range can be turned into bits only when both halves of it are present; otherwise the new
    // pixel's own precision stands.
    if (!readDatabase->hasRecordByTag(kDynamicRangeWindow) || !readDatabase->hasRecordByTag(kDynamicRangeLevel))
        return NV_SUCCESS;
    const double* windows = nullptr;
    const double* levels = nullptr;
    std::uint32_t windowCount = 0;
    std::uint32_t levelCount = 0;
    if (const NVStatus status = getFloat64VectorByTag(kDynamicRangeWindow, windows, windowCount))
        return status;
    if (const NVStatus status = getFloat64VectorByTag(kDynamicRangeLevel, levels, levelCount))
        return status;
    // A single window and level pair applies to every band.
    if (windowCount == 1 && levelCount == 1) {
        const std::uint32_t bits = bitsForDynamicRange(windows[0], levels[0]);
        for (std::uint16_t b = 0; b < numBands; ++b)
            pixel.getSample(b).setPrecision(bits);
        return NV_SUCCESS;
    }
    // Otherwise both vectors must have one value per band, because the loop below indexes both by
    // band.
    if (windowCount != numBands || levelCount != numBands)
        return NVI_METADATA_COUNT_MISMATCH;
    for (std::uint16_t b = 0; b < numBands; ++b)
        pixel.getSample(b).setPrecision(bitsForDynamicRange(windows[b], levels[b]));
    return NV_SUCCESS;
}

NVStatus NVIMetadataReadHelper::getDynamicRange(NVIPixel& minimum, NVIPixel& maximum) const {
    // The loop below runs over the bands of the minimum and uses the same index for the maximum,
    // so the counts must agree.
    if (minimum.getNumBands() != maximum.getNumBands())
        return NV_BAD_PARAMETER;
    const double* windows = nullptr;
    const double* levels = nullptr;
    std::uint32_t windowCount = 0;
    std::uint32_t levelCount = 0;
    if (const NVStatus status = getFloat64VectorByTag(kDynamicRangeWindow, windows, windowCount))
        return status;
    if (const NVStatus status = getFloat64VectorByTag(kDynamicRangeLevel, levels, levelCount))
        return status;
    const std::uint16_t numBands = minimum.getNumBands();
    // One window with one level is shared by all bands, through index 0 below. Any other
    // combination, such as one window with three levels, must match the band count in both
    // vectors.
    const bool perBand = !(windowCount == 1 && levelCount == 1);
    if (perBand && (windowCount != numBands || levelCount != numBands))
        return NVI_METADATA_COUNT_MISMATCH;
    for (std::uint16_t b = 0; b < numBands; ++b) {
        const std::uint32_t i = perBand ? b : 0;
        double first = 0.0;
        double last = 0.0;
        // The first end of the span goes to the minimum and the last end to the maximum.
        centerAndSizeToSpan(windows[i], levels[i], first, last);
        // A value outside the band's range leaves the band as it was.
        minimum.getSample(b).setValueFromDouble(first);
        maximum.getSample(b).setValueFromDouble(last);
    }
    return NV_SUCCESS;
}

// Prefers the default data value. The no-data tag stands in only for 8-bit unsigned pixels that
// lack it; for other types the default tag is still asked for, and the database's status reports
// the missing record.
NVStatus NVIMetadataReadHelper::getBackgroundPixel(NVIPixel& pixel) const {
    std::int32_t tag = kDefaultDataValue;
    if (!readDatabase->hasRecordByTag(kDefaultDataValue) && pixel.getDataType() == NVI_UINT8)
        tag = kNoDataValue;
    return readDatabase->getPixelByTag(tag, pixel);
}

// Reads the transparent value's tag, not kNoDataValue, which serves as a fallback for the
// background pixel above.
NVStatus NVIMetadataReadHelper::getNoDataPixel(NVIPixel& pixel) const {
    return readDatabase->getPixelByTag(kTransparentDataValue, pixel);
}

NVStatus NVIMetadataReadHelper::getPixelLookupTable(const NVIPixel& pixel,
                                                    std::unique_ptr<NVIPixelLookupTable>& table) const {
    // Cleared first, so that a null table with a success status means the image has no lookup
    // table, and a failure does not leave an old table behind.
    table.reset();
    const NVIMetadataRecord* record = nullptr;
    if (readDatabase->getRecordByTag(kInputLut, record) != NV_SUCCESS)
        return NV_SUCCESS;
    // The record must be two-dimensional, bands by entries, and of the pixel's data type. The
    // separate test for an unknown type stops an unmappable record from matching a pixel whose own
    // type is unknown.
    if (record->getNumDims() != 2 || metadataTypeToDataType(record->getDataType()) == NVI_DATATYPE_UNKNOWN ||
        metadataTypeToDataType(record->getDataType()) != pixel.getDataType())
        return NVI_METADATA_FORMAT_ERROR;
    const std::uint32_t bands = record->getDims()[0];
    const std::uint32_t entries = record->getDims()[1];
    // A pixel holds at most 65535 bands.
    if (bands == 0 || bands > 0xFFFF)
        return NVI_METADATA_FORMAT_ERROR;
    // A table with as many bands as the pixel takes the pixel's colour space; otherwise the count
    // decides. Three bands for a one-band pixel give RGB, and two bands stay multispectral.
    NVIColorSpace colorSpace = NVI_CS_MULTISPECTRAL;
    if (bands == pixel.getNumBands())
        colorSpace = pixel.getColorSpace();
    else if (bands == 1)
        colorSpace = NVI_CS_GRAYSCALE;
    else if (bands == 3)
        colorSpace = NVI_CS_RGB;
    else if (bands == 4)
        colorSpace = NVI_CS_CMYK;
    // NVUtilException raised while the pixel or table is built becomes a returned status, while a
    // failed allocation of the table object itself gives a null pointer, checked below.
    try {
        const NVIPixel entryPixel(colorSpace, static_cast<std::uint16_t>(bands), pixel.getDataType());
        std::unique_ptr<NVIPixelLookupTable> built(new (std::nothrow) NVIPixelLookupTable(entryPixel, entries));
        if (!built)
            return NV_OUT_OF_MEMORY;
        std::uint32_t numDims = 0;
        const std::uint32_t* dims = nullptr;
        // The record's storage is exactly entries x bands values of the
        // table's type, but never more than it holds is copied.
        built->setTable(record->getArrayData(numDims, dims), record->getDataSize());
        // Ownership passes to the caller only once the table is filled, so on every failure path
        // the caller's pointer stays null.
        table = std::move(built);
    } catch (const NVUtilException& e) {
        return e.status;
    }
    return NV_SUCCESS;
}

// Origin and both resolutions are required; rotation and WKT are optional. The coordinates are set
// as the last step, so a failure before it does not change them through set.
NVStatus NVIMetadataReadHelper::getGeoCoord(NVIGeoCoord& geoCoord) const {
    const double* origin = nullptr;
    std::uint32_t count = 0;
    if (const NVStatus status = getFloat64VectorByTag(kXYOrigin, origin, count))
        return status;
    // The origin is one x and one y value, read below as origin[0] and origin[1].
    if (count != 2)
        return NVI_METADATA_FORMAT_ERROR;
    double xRes = 0.0;
    double yRes = 0.0;
    if (const NVStatus status = getFloat64ByTag(kXResolution, xRes))
        return status;
    if (const NVStatus status = getFloat64ByTag(kYResolution, yRes))
        return status;
    if (xRes == 0.0)
        xRes = 1.0;
    // The y resolution is forced negative, as y falls while rows go down: 30 and -30 both become
    // -30, and 0 becomes -1. The x resolution keeps its sign, and just a zero is replaced.
    yRes = yRes == 0.0 ? -1.0 : -std::fabs(yRes);
    double xRot = 0.0;
    double yRot = 0.0;
    // One rotation term without the other is ignored, and both stay 0.
    if (readDatabase->hasRecordByTag(kXRotation) && readDatabase->hasRecordByTag(kYRotation)) {
        if (const NVStatus status = getFloat64ByTag(kXRotation, xRot))
            return status;
        if (const NVStatus status = getFloat64ByTag(kYRotation, yRot))
            return status;
    }
    const char* wkt = nullptr;
    // Without a WKT record, the one the caller's object already has is left alone.
    if (readDatabase->hasRecordByTag(kWkt)) {
        if (const NVStatus status = getStringByTag(kWkt, wkt))
            return status;
    }
    try {
        if (wkt)
            geoCoord.setWKT(wkt);
    } catch (const NVUtilException& e) {
        return e.status;
    }
    geoCoord.set(origin[0], origin[1], xRes, yRes, xRot, yRot);
    return NV_SUCCESS;
}

NVStatus NVIMetadataReadHelper::getInputName(const char*& name) const { return getStringByTag(kInputName, name); }

NVStatus NVIMetadataReadHelper::getDimensions(std::uint32_t& width, std::uint32_t& height) const {
    if (const NVStatus status = getUInt32ByTag(kWidth, width))
        return status;
    return getUInt32ByTag(kHeight, height);
}

NVStatus NVIMetadataReadHelper::getModifications(NVIModificationFlags& flags) const {
    // A database without the record yields unknown with a success status, and this value also
    // remains if reading the text fails.
    flags = NVI_MOD_UNKNOWN;
    const NVIMetadataRecord* record = nullptr;
    if (readDatabase->getRecordByTag(kModifications, record) != NV_SUCCESS)
        return NV_SUCCESS;
    const char* text = nullptr;
    if (const NVStatus status = getStringByTag(kModifications, text))
        return status;
    // A record that exists starts from lossless, and the words found in it add their flags. An
    // empty or blank text therefore stays lossless.
    flags = NVI_MOD_LOSSLESS;
    const char* p = text;
    while (true) {
        while (*p && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (!*p)
            break;
        bool matched = false;
        // matchesWord accepts whole words only, so a word that begins another cannot be taken for
        // it, whatever the table's order.
        for (const ModificationWord& entry : kModificationWords) {
            std::size_t length = 0;
            if (matchesWord(p, entry.word, length)) {
                flags |= entry.flag;
                p += length;
                matched = true;
                break;
            }
        }
        // At this point p is on a character that is not white space, so the skip below moves it by
        // at least one and the outer loop makes progress.
        if (!matched) {
            // An unknown word reaches up to the next white space.
            flags |= NVI_MOD_UNKNOWN;
            while (*p && !std::isspace(static_cast<unsigned char>(*p)))
                ++p;
        }
    }
    return NV_SUCCESS;
}

// All three records are required, but a unit text other than the three known ones gives the
// unknown unit, not a failure. The densities are already written if reading the unit fails.
NVStatus NVIMetadataReadHelper::getPrintResolution(float& xDensity, float& yDensity, std::int32_t& unit) const {
    if (const NVStatus status = getFloat32ByTag(kPrintXDensity, xDensity))
        return status;
    if (const NVStatus status = getFloat32ByTag(kPrintYDensity, yDensity))
        return status;
    const char* text = nullptr;
    if (const NVStatus status = getStringByTag(kPrintDensityUnit, text))
        return status;
    if (equalIgnoringCase(text, "none"))
        unit = NVI_PRINT_UNIT_NONE;
    else if (equalIgnoringCase(text, "in"))
        unit = NVI_PRINT_UNIT_INCH;
    else if (equalIgnoringCase(text, "cm"))
        unit = NVI_PRINT_UNIT_CM;
    else
        unit = NVI_PRINT_UNIT_UNKNOWN;
    return NV_SUCCESS;
}

// From here to getZResolution each getter reads one tag as one fixed type and returns the
// database's status, with no default for an absent record.
NVStatus NVIMetadataReadHelper::getInputFileSize(double& bytes) const { return getFloat64ByTag(kInputFileSize, bytes); }
NVStatus NVIMetadataReadHelper::getHorizontalDatum(std::uint16_t& datum) const {
    return getUInt16ByTag(kHorizontalDatum, datum);
}
NVStatus NVIMetadataReadHelper::getProjectedCSType(std::uint16_t& type) const {
    return getUInt16ByTag(kProjectedCSType, type);
}
NVStatus NVIMetadataReadHelper::getHorizontalUnits(std::uint16_t& units) const {
    return getUInt16ByTag(kHorizontalUnits, units);
}
NVStatus NVIMetadataReadHelper::getComment(const char*& text) const { return getStringByTag(kComment, text); }
NVStatus NVIMetadataReadHelper::getCreationDate(const char*& text) const { return getStringByTag(kCreationDate, text); }
NVStatus NVIMetadataReadHelper::getInputFormat(const char*& text) const { return getStringByTag(kInputFormat, text); }
NVStatus NVIMetadataReadHelper::getEncodingApplication(const char*& text) const {
    return getStringByTag(kEncodingApplication, text);
}
NVStatus NVIMetadataReadHelper::getEncodingSdkVersion(const char*& text) const {
    return getStringByTag(kSdkVersion, text);
}
NVStatus NVIMetadataReadHelper::getEncodingComment(const char*& text) const {
    return getStringByTag(kEncodingComment, text);
}
NVStatus NVIMetadataReadHelper::getTargetCompressionRatio(float& value) const {
    return getFloat32ByTag(kTargetCompressionRatio, value);
}
NVStatus NVIMetadataReadHelper::getCompressionWeight(float& value) const {
    return getFloat32ByTag(kCompressionWeight, value);
}
NVStatus NVIMetadataReadHelper::getCompressionKWeight(float& value) const {
    return getFloat32ByTag(kCompressionKWeight, value);
}
NVStatus NVIMetadataReadHelper::getCompressionGamma(float& value) const {
    return getFloat32ByTag(kCompressionGamma, value);
}
NVStatus NVIMetadataReadHelper::getCompressionBlockSize(std::uint32_t& value) const {
    return getUInt32ByTag(kCompressionBlockSize, value);
}
NVStatus NVIMetadataReadHelper::getCompressionNumLevels(std::uint32_t& value) const {
    return getUInt32ByTag(kCompressionNumLevels, value);
}
NVStatus NVIMetadataReadHelper::getCompressionVersion(const std::int32_t*& values, std::uint32_t& count) const {
    return getSInt32VectorByTag(kCompressionVersion, values, count);
}
NVStatus NVIMetadataReadHelper::getNoDither(std::uint8_t& value) const { return getUInt8ByTag(kNoDither, value); }
NVStatus NVIMetadataReadHelper::getZResolution(double& value) const { return getFloat64ByTag(kZResolution, value); }

// The X and Y vectors and the method are required, as is the weight when the method asks for it.
// The overlay, layer and text outputs are optional pointers, written as their records are found;
// the other outputs are written together at the end, on success alone.
NVStatus NVIMetadataReadHelper::getAOI(std::uint16_t index, const double*& xs, const double*& ys,
                                       std::uint32_t& count, double& magnification, std::int32_t& method,
                                       double& weight, const char** overlay, std::int32_t* layer, const char** name,
                                       const char** comment, const char** url) const {
    std::uint32_t xCount = 0;
    std::uint32_t yCount = 0;
    const double* x = nullptr;
    const double* y = nullptr;
    // The temporary string from aoiRecordName lives until the whole initialiser has been
    // evaluated, so its c_str pointer is valid throughout the call.
    if (const NVStatus status = getFloat64VectorByName(aoiRecordName(index, "REGION::X").c_str(), x, xCount))
        return status;
    if (const NVStatus status = getFloat64VectorByName(aoiRecordName(index, "REGION::Y").c_str(), y, yCount))
        return status;
    // Points are pairs: vectors of two lengths have no safe reading.
    if (xCount != yCount)
        return NVI_METADATA_FORMAT_ERROR;

    const char* methodText = nullptr;
    if (const NVStatus status = getStringByName(aoiRecordName(index, "METHOD").c_str(), methodText))
        return status;
    // The comparison is exact, including case, and any other text leaves the method unknown
    // without failing.
    std::int32_t methodCode = NVI_AOI_METHOD_UNKNOWN;
    if (std::strcmp(methodText, "shift inner") == 0)
        methodCode = NVI_AOI_METHOD_SHIFT_INNER;
    else if (std::strcmp(methodText, "shift outer") == 0)
        methodCode = NVI_AOI_METHOD_SHIFT_OUTER;
    else if (std::strcmp(methodText, "weight") == 0)
        methodCode = NVI_AOI_METHOD_WEIGHT;

    // An area without a magnification record counts as full size, 1.0.
    double areaMagnification = 1.0;
    const std::string magnificationName = aoiRecordName(index, "MAGNIFICATION");
    if (readDatabase->hasRecordByName(magnificationName.c_str())) {
        if (const NVStatus status = getFloat64ByName(magnificationName.c_str(), areaMagnification))
            return status;
    }
    // Stays 0 for the other methods, whose weight record is not looked at.
    double areaWeight = 0.0;
    if (methodCode == NVI_AOI_METHOD_WEIGHT) {
        if (const NVStatus status = getFloat64ByName(aoiRecordName(index, "WEIGHT").c_str(), areaWeight))
            return status;
    }

    if (overlay) {
        const std::string overlayName = aoiRecordName(index, "REGION::VECTOROVERLAY");
        if (readDatabase->hasRecordByName(overlayName.c_str())) {
            if (const NVStatus status = getStringByName(overlayName.c_str(), *overlay))
                return status;
        }
        // The layer is also an input: -1 on entry skips the lookup, and any other value is
        // replaced by the record's, or by -1 if there is none. Callers must therefore initialise
        // it. With a null overlay it is not touched.
        if (layer && *layer != -1) {
            *layer = -1;
            const std::string layerName = aoiRecordName(index, "REGION::VECTOROVERLAY_LAYER");
            if (readDatabase->hasRecordByName(layerName.c_str())) {
                if (const NVStatus status = getSInt32ByName(layerName.c_str(), *layer))
                    return status;
            }
        }
    }
    // These texts are purely descriptive, so a failed read is ignored and the caller's pointer
    // keeps its earlier value.
    const std::pair<const char**, const char*> texts[] = {{name, "NAME"}, {comment, "COMMENT"}, {url, "URL"}};
    for (const auto& [out, part] : texts) {
        const char* text = nullptr;
        if (out && getStringByName(aoiRecordName(index, part).c_str(), text) == NV_SUCCESS)
            *out = text;
    }
    xs = x;
    ys = y;
    count = yCount;
    magnification = areaMagnification;
    method = methodCode;
    weight = areaWeight;
    return NV_SUCCESS;
}

// Reduces an area's points to a scene. NVI_AOI_NOT_RECTANGULAR comes with a filled scene, the
// bounding box, while a failure from getAOI leaves the scene as it was.
NVStatus NVIMetadataReadHelper::getAOIBounds(std::uint16_t index, NVIScene& scene, std::int32_t& method,
                                             double& weight, const char** overlay, std::int32_t* layer,
                                             const char** name, const char** comment, const char** url) const {
    const double* x = nullptr;
    const double* y = nullptr;
    std::uint32_t count = 0;
    double magnification = 1.0;
    if (const NVStatus status =
            getAOI(index, x, y, count, magnification, method, weight, overlay, layer, name, comment, url))
        return status;
    // A rectangle is recognised in row order: two points sharing a y, then two sharing another,
    // with the x values repeating. Corners listed around the outline, such as x of 10, 19, 19, 10,
    // fail the test and take the bounding box path.
    if (count == 4 && nearlyEqual(x[0], x[2]) && nearlyEqual(x[1], x[3]) && nearlyEqual(y[0], y[1]) &&
        nearlyEqual(y[2], y[3])) {
        // The points are inclusive, hence the added 1: x of 10, 19, 10, 19 and y of 5, 5, 8, 8
        // give a scene at 10, 5 that is 10 wide and 4 high.
        scene = NVIScene(x[0], y[0], x[1] - x[0] + 1.0, y[2] - y[0] + 1.0, magnification);
        return NV_SUCCESS;
    }
    // Handled before minmax_element, which returns the end pointer for an empty range, and that
    // must not be dereferenced.
    if (count == 0) {
        scene = NVIScene(0.0, 0.0, 0.0, 0.0, magnification);
        return NVI_AOI_NOT_RECTANGULAR;
    }
    const auto [minX, maxX] = std::minmax_element(x, x + count);
    const auto [minY, maxY] = std::minmax_element(y, y + count);
    // For the triangle x of 2, 8, 5 and y of 1, 1, 7 this gives a scene at 2, 1 of 7 by 7.
    scene = NVIScene(*minX, *minY, *maxX - *minX + 1.0, *maxY - *minY + 1.0, magnification);
    return NVI_AOI_NOT_RECTANGULAR;
}

// Collects the area numbers from record names that start with the prefix and a digit, in order of
// first appearance, not sorted.
NVStatus NVIMetadataReadHelper::getAOIIndices(std::vector<std::uint16_t>& indices) const {
    static constexpr char kPrefix[] = "IMAGE::AOI::";
    // Leaves out the terminator that sizeof counts, so strncmp compares the prefix alone.
    constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
    try {
        indices.clear();
        for (std::uint32_t i = 0; i < readDatabase->getRecordCount(); ++i) {
            const NVIMetadataRecord* record = nullptr;
            // The status is not needed: a record that could not be fetched is still null and is
            // skipped.
            readDatabase->getRecordByIndex(i, record);
            const char* name = record ? record->getTagName() : nullptr;
            if (!name || std::strncmp(name, kPrefix, kPrefixLength) != 0)
                continue;
            const char* digits = name + kPrefixLength;
            if (!std::isdigit(static_cast<unsigned char>(*digits)))
                continue;
            std::uint32_t value = 0;
            // Stopping once the value passes 65535 keeps it from overflowing on long digit
            // strings: it can reach at most 65535 * 10 + 9, or 655359.
            for (; std::isdigit(static_cast<unsigned char>(*digits)) && value <= 0xFFFF; ++digits)
                value = value * 10 + static_cast<std::uint32_t>(*digits - '0');
            // A number too large for the 16-bit index is skipped, since the cast below would wrap
            // 65536 to area 0.
            if (value > 0xFFFF)
                continue;
            const auto index = static_cast<std::uint16_t>(value);
            // An area has several records, among them its X, Y and method, so its number turns up
            // repeatedly but is listed once.
            if (std::find(indices.begin(), indices.end(), index) == indices.end())
                indices.push_back(index);
        }
    } catch (const std::bad_alloc&) {
        // The list may then hold part of the indices, as it is filled in place.
        return NVI_ALLOCATION_FAILURE;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
