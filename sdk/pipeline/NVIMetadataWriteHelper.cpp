/*
 * Stores an image's properties, descriptive records and areas of interest in a metadata database,
 * as typed records addressed by tag number or by name. Scalars, texts and named vectors pass
 * through two replace functions that drop the old record and add a new one, while vectors by tag
 * go to the database's own vector setter. Setters that write several records do so one after
 * another and return the first failure, with no rollback, so the records written before it stay.
 * Removal works from short lists of tags and treats an absent record as success. Areas use several
 * named records each, built from the area's number, and the functions that append or clip areas
 * first read them back through getAOI.
 */
#include "pipeline/NVIMetadataWriteHelper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "pipeline/NVIImage.h"
#include "pipeline/NVIImageMetadataTags.h"
#include "pipeline/NVIPixelLookupTable.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

using namespace ImageTag;

namespace {

// Areas are numbered by a 16-bit index.
constexpr std::uint32_t kMaxAreas = 0x10000;

} // namespace

// The status of the removal is ignored, so a name with no record yet is no error. Removal comes
// before the values are read, so they must not point into the record being replaced, as the
// pointers handed out by the read helper do. Zero dimensions with null dims describe a scalar.
NVStatus NVIMetadataWriteHelper::replaceByName(const char* name, NVIMetadataValueType type, const void* values,
                                               std::uint32_t numDims, const std::uint32_t* dims) {
    writeDatabase->removeRecordByName(name);
    try {
        // Building the record can throw, and the exception's status becomes the return value, so
        // callers see one error channel. By this point the old record has been taken out, so a
        // failure here leaves none under this name.
        return writeDatabase->addRecord(NVIMetadataRecord(name, type, values, numDims, dims));
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

// Same contract as replaceByName, with a tag number as the key. Callers that must report a failed
// removal do the removal themselves before coming here.
NVStatus NVIMetadataWriteHelper::replaceByTag(std::int32_t tagNumber, NVIMetadataValueType type, const void* values,
                                              std::uint32_t numDims, const std::uint32_t* dims) {
    writeDatabase->removeRecordByTag(tagNumber);
    try {
        return writeDatabase->addRecord(NVIMetadataRecord(tagNumber, type, values, numDims, dims));
    } catch (const NVUtilException& e) {
        return e.status;
    }
}

// Removes the listed records and stops at the first failure, with the earlier tags already gone.
// Asking for each record first is what makes an absent one harmless, so the same list can be
// removed twice.
NVStatus NVIMetadataWriteHelper::removeTags(const std::int32_t* tags, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (writeDatabase->hasRecordByTag(tags[i])) {
            if (const NVStatus status = writeDatabase->removeRecordByTag(tags[i]))
                return status;
        }
    }
    return NV_SUCCESS;
}

// Defines four setters for one value type: scalar and vector, by name and by tag. A scalar is
// passed as the address of the parameter with no dimensions, a vector as one dimension of count
// values. The vector by tag is the odd one out, as it bypasses replaceByTag.
#define NVI_METADATA_WRITE_ACCESSORS(Suffix, Type, Code)                                                        \
    NVStatus NVIMetadataWriteHelper::set##Suffix##ByName(const char* name, Type value) {                        \
        return replaceByName(name, Code, &value, 0, nullptr);                                                   \
    }                                                                                                           \
    NVStatus NVIMetadataWriteHelper::set##Suffix##VectorByName(const char* name, const Type* values,            \
                                                               std::uint32_t count) {                           \
        return replaceByName(name, Code, values, 1, &count);                                                    \
    }                                                                                                           \
    NVStatus NVIMetadataWriteHelper::set##Suffix##ByTag(std::int32_t tagNumber, Type value) {                   \
        return replaceByTag(tagNumber, Code, &value, 0, nullptr);                                               \
    }                                                                                                           \
    NVStatus NVIMetadataWriteHelper::set##Suffix##VectorByTag(std::int32_t tagNumber, const Type* values,       \
                                                              std::uint32_t count) {                            \
        return writeDatabase->setVectorByTag(Code, tagNumber, values, count);                                   \
    }

// The C++ type and the type code on each line must agree in size and kind: the values travel as
// untyped pointers, and the record has only the code to tell it how to read them.
NVI_METADATA_WRITE_ACCESSORS(SInt8, std::int8_t, NVI_METADATA_SINT8)
NVI_METADATA_WRITE_ACCESSORS(UInt8, std::uint8_t, NVI_METADATA_UINT8)
NVI_METADATA_WRITE_ACCESSORS(SInt16, std::int16_t, NVI_METADATA_SINT16)
NVI_METADATA_WRITE_ACCESSORS(UInt16, std::uint16_t, NVI_METADATA_UINT16)
NVI_METADATA_WRITE_ACCESSORS(SInt32, std::int32_t, NVI_METADATA_SINT32)
NVI_METADATA_WRITE_ACCESSORS(UInt32, std::uint32_t, NVI_METADATA_UINT32)
NVI_METADATA_WRITE_ACCESSORS(Float32, float, NVI_METADATA_FLOAT32)
NVI_METADATA_WRITE_ACCESSORS(Float64, double, NVI_METADATA_FLOAT64)

#undef NVI_METADATA_WRITE_ACCESSORS

NVStatus NVIMetadataWriteHelper::setStringByName(const char* name, const char* text) {
    // Null is refused before anything is removed, so a bad call leaves the existing text in place.
    if (!text)
        return NV_BAD_PARAMETER;
    // A text is a scalar whose value is the character pointer, hence the address of the pointer
    // and no dimensions.
    return replaceByName(name, NVI_METADATA_ASCII, &text, 0, nullptr);
}

NVStatus NVIMetadataWriteHelper::setStringByTag(std::int32_t tagNumber, const char* text) {
    if (!text)
        return NV_BAD_PARAMETER;
    return replaceByTag(tagNumber, NVI_METADATA_ASCII, &text, 0, nullptr);
}

// Dimensions and pixel properties are written for every image, the rest only where the image has
// something to say. A property the image lacks is skipped, not removed, so a record already in the
// database for it stays.
NVStatus NVIMetadataWriteHelper::writeImageProperties(const NVIImage& image) {
    if (const NVStatus status = setDimensions(image.getWidth(), image.getHeight()))
        return status;
    // Passing false lets the precision record be left out when the samples use their full width.
    if (const NVStatus status = setPixelProps(image.getPixelProps(), false))
        return status;
    if (!image.hasFullDynamicRange()) {
        if (const NVStatus status = setDynamicRange(image.getMinDynamicRange(), image.getMaxDynamicRange()))
            return status;
    }
    if (const NVIPixelLookupTable* table = image.getPixelLookupTable()) {
        if (const NVStatus status = setPixelLookupTable(*table))
            return status;
    }
    if (const NVIPixel* background = image.getBackgroundPixel()) {
        if (const NVStatus status = setBackgroundPixel(*background))
            return status;
    }
    if (const NVIPixel* noData = image.getNoDataPixel()) {
        if (const NVStatus status = setNoDataPixel(*noData))
            return status;
    }
    // An implicit placement is not written, so a reader finds no placement records that the image
    // never stated.
    if (!image.isGeoCoordImplicit())
        return setGeoCoord(image.getGeoCoord());
    return NV_SUCCESS;
}

NVStatus NVIMetadataWriteHelper::setDimensions(std::uint32_t width, std::uint32_t height) {
    if (const NVStatus status = setUInt32ByTag(kWidth, width))
        return status;
    return setUInt32ByTag(kHeight, height);
}

// A colour space or data type that has no word in its table is passed over without an error, and
// its existing record, if there is one, keeps its value.
NVStatus NVIMetadataWriteHelper::setPixelProps(const NVIPixel& pixel, bool always) {
    std::uint32_t word = 0;
    if (wordOfCode(kColorSchemeWords, pixel.getColorSpace(), word)) {
        if (const NVStatus status = setUInt32ByTag(kColorScheme, word))
            return status;
    }
    if (wordOfCode(kDataTypeWords, pixel.getDataType(), word)) {
        if (const NVStatus status = setUInt32ByTag(kDataType, word))
            return status;
    }
    // One precision stands for the whole pixel, so the largest over the bands is taken, along with
    // the largest sample width in bits. Three 16-bit bands with precisions 10, 12 and 11 give 12
    // and 16, and 12 is written.
    std::uint32_t precision = 0;
    std::uint32_t fullBits = 0;
    for (std::uint16_t b = 0; b < pixel.getNumBands(); ++b) {
        precision = std::max(precision, pixel.getSample(b).getPrecision());
        fullBits = std::max(fullBits, pixel.getSample(b).getNumBytes() * 8);
    }
    // The record is omitted only when it would say nothing new: 16 of 16 bits, for example. An
    // existing record must still be overwritten in that case, or an older, smaller precision would
    // remain in force. The always flag forces the write.
    if (!writeDatabase->hasRecordByTag(kBitsPerSample) && precision == fullBits && !always)
        return NV_SUCCESS;
    return setUInt16ByTag(kBitsPerSample, static_cast<std::uint16_t>(precision));
}

// Stores the range as a window and a level per band instead of a minimum and maximum. Both pixels
// need the same band count, and zero bands are refused, which also keeps the later look at band 0
// valid.
NVStatus NVIMetadataWriteHelper::setDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum) {
    const std::uint16_t numBands = minimum.getNumBands();
    if (numBands == 0 || maximum.getNumBands() != numBands)
        return NV_BAD_PARAMETER;
    std::vector<double> windows;
    std::vector<double> levels;
    try {
        windows.resize(numBands);
        levels.resize(numBands);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    bool uniform = true;
    for (std::uint16_t b = 0; b < numBands; ++b) {
        // The centre comes out first and goes to the level, the size second and goes to the
        // window; swapping the two outputs would still compile.
        spanToCenterAndSize(minimum.getSample(b).getValueAsDouble(), maximum.getSample(b).getValueAsDouble(),
                            levels[b], windows[b]);
        uniform = uniform && windows[b] == windows[0] && levels[b] == levels[0];
    }
    // Bands that all match band 0 are stored as a single entry. Three equal bands write one window
    // and one level; if only the third differs, three of each are written. Both records get the
    // same count.
    const std::uint32_t count = uniform ? 1 : numBands;
    if (const NVStatus status = setFloat64VectorByTag(kDynamicRangeWindow, windows.data(), count))
        return status;
    return setFloat64VectorByTag(kDynamicRangeLevel, levels.data(), count);
}

NVStatus NVIMetadataWriteHelper::setPixelLookupTable(const NVIPixelLookupTable& table) {
    // The colour bands come first in the band-sequential table.
    const std::uint32_t dims[2] = {3, table.getTableSize()};
    // Only 8-bit tables with three colour bands fit this record. The size test keeps the record
    // from reading past the table: 256 entries per band need 768 bytes. The multiplication is done
    // in size_t rather than in the 32-bit type of the dimensions.
    if (table.getDataType() != NVI_UINT8 || table.getNumBandsWithoutAlpha() != 3 ||
        std::size_t(dims[0]) * dims[1] > table.getTableNumBytes())
        return NVI_INVALID_ARGUMENT;
    // Removed here first because replaceByTag ignores a failed removal, whereas this returns it to
    // the caller.
    if (writeDatabase->hasRecordByTag(kInputLut)) {
        if (const NVStatus status = writeDatabase->removeRecordByTag(kInputLut))
            return status;
    }
    return replaceByTag(kInputLut, NVI_METADATA_UINT8, table.getTable(), 2, dims);
}

// Writes a pixel as one vector with one value per band, in the record type that matches its data
// type. The type is looked up before the old record is touched, so an unsupported pixel changes
// nothing.
NVStatus NVIMetadataWriteHelper::replacePixel(std::int32_t tagNumber, const NVIPixel& pixel) {
    const NVIMetadataValueType type = dataTypeToMetadataType(pixel.getDataType());
    if (type == 0)
        return NVI_UNSUPPORTED_DATA_TYPE;
    if (writeDatabase->hasRecordByTag(tagNumber)) {
        if (const NVStatus status = writeDatabase->removeRecordByTag(tagNumber))
            return status;
    }
    std::vector<unsigned char> values;
    try {
        // The bytes hold the bands in order, each in its sample's own size, which is the layout a
        // vector of this type and band count needs.
        values = packPixelValues(pixel);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    const std::uint32_t count = pixel.getNumBands();
    return replaceByTag(tagNumber, type, values.data(), 1, &count);
}

// The tag depends on the data type: 8-bit backgrounds go under kNoDataValue, all others under
// kDefaultDataValue. The no-data pixel has a third tag, kTransparentDataValue, despite the similar
// name.
NVStatus NVIMetadataWriteHelper::setBackgroundPixel(const NVIPixel& pixel) {
    return replacePixel(pixel.getDataType() == NVI_UINT8 ? kNoDataValue : kDefaultDataValue, pixel);
}

NVStatus NVIMetadataWriteHelper::setNoDataPixel(const NVIPixel& pixel) {
    return replacePixel(kTransparentDataValue, pixel);
}

NVStatus NVIMetadataWriteHelper::setGeoCoord(const NVIGeoCoord& geoCoord) {
    const double origin[2] = {geoCoord.getX(), geoCoord.getY()};
    if (const NVStatus status = setFloat64VectorByTag(kXYOrigin, origin, 2))
        return status;
    if (const NVStatus status = setFloat64ByTag(kXResolution, geoCoord.getXRes()))
        return status;
    // The Y resolution is stored with its sign turned: a coordinate step of -0.5 per row is
    // written as 0.5. Code that reads the record has to turn it back.
    if (const NVStatus status = setFloat64ByTag(kYResolution, -geoCoord.getYRes()))
        return status;
    // A NaN rotation counts as one.
    if (!(geoCoord.getXRot() == 0.0) || !(geoCoord.getYRot() == 0.0)) {
        if (const NVStatus status = setFloat64ByTag(kXRotation, geoCoord.getXRot()))
            return status;
        if (const NVStatus status = setFloat64ByTag(kYRotation, geoCoord.getYRot()))
            return status;
    } else {
        // Both rotations are zero, so records from an earlier placement are removed; left behind,
        // they would rotate the new one. When either is non-zero, both are written, even the one
        // that is zero.
        static constexpr std::int32_t kRotations[] = {kXRotation, kYRotation};
        if (const NVStatus status = removeTags(kRotations, 2))
            return status;
    }
    if (geoCoord.getWKT())
        return setStringByTag(kWkt, geoCoord.getWKT());
    // A placement without WKT also drops the old text, which would otherwise describe a different
    // coordinate system.
    static constexpr std::int32_t kWktTag[] = {kWkt};
    return removeTags(kWktTag, 1);
}

NVStatus NVIMetadataWriteHelper::setInputName(const char* name) { return setStringByTag(kInputName, name); }

// Covers the tags that writeImageProperties can write, including both background tags and the
// optional rotation and WKT. A tag added to one of those setters belongs here and in its own
// remove function. The input name is not an image property in this sense and stays.
NVStatus NVIMetadataWriteHelper::removeImageProperties() {
    static constexpr std::int32_t kTags[] = {kWidth,
                                             kHeight,
                                             kColorScheme,
                                             kDataType,
                                             kBitsPerSample,
                                             kDynamicRangeWindow,
                                             kDynamicRangeLevel,
                                             kInputLut,
                                             kDefaultDataValue,
                                             kNoDataValue,
                                             kTransparentDataValue,
                                             kXYOrigin,
                                             kXResolution,
                                             kYResolution,
                                             kXRotation,
                                             kYRotation,
                                             kWkt};
    return removeTags(kTags, std::size(kTags));
}

NVStatus NVIMetadataWriteHelper::removeDimensions() {
    static constexpr std::int32_t kTags[] = {kWidth, kHeight};
    return removeTags(kTags, std::size(kTags));
}

NVStatus NVIMetadataWriteHelper::removePixelProps() {
    static constexpr std::int32_t kTags[] = {kColorScheme, kDataType, kBitsPerSample};
    return removeTags(kTags, std::size(kTags));
}

NVStatus NVIMetadataWriteHelper::removeDynamicRange() {
    static constexpr std::int32_t kTags[] = {kDynamicRangeWindow, kDynamicRangeLevel};
    return removeTags(kTags, std::size(kTags));
}

NVStatus NVIMetadataWriteHelper::removeLookupTable() {
    static constexpr std::int32_t kTags[] = {kInputLut};
    return removeTags(kTags, std::size(kTags));
}

// Clears both possible tags, since which one was used depended on the data type of the pixel
// written.
NVStatus NVIMetadataWriteHelper::removeBackgroundPixel() {
    static constexpr std::int32_t kTags[] = {kDefaultDataValue, kNoDataValue};
    return removeTags(kTags, std::size(kTags));
}

NVStatus NVIMetadataWriteHelper::removeNoDataPixel() {
    static constexpr std::int32_t kTags[] = {kTransparentDataValue};
    return removeTags(kTags, std::size(kTags));
}

NVStatus NVIMetadataWriteHelper::removeGeoCoord() {
    static constexpr std::int32_t kTags[] = {kXYOrigin, kXResolution, kYResolution, kXRotation, kYRotation, kWkt};
    return removeTags(kTags, std::size(kTags));
}

NVStatus NVIMetadataWriteHelper::removeInputName() {
    static constexpr std::int32_t kTags[] = {kInputName};
    return removeTags(kTags, std::size(kTags));
}

// Turns the flags into one text of words separated by blanks. The old record is removed first so
// that a failed removal is reported; running out of memory after that leaves no record.
NVStatus NVIMetadataWriteHelper::setModifications(NVIModificationFlags flags) {
    if (writeDatabase->hasRecordByTag(kModifications)) {
        if (const NVStatus status = writeDatabase->removeRecordByTag(kModifications))
            return status;
    }
    std::string text;
    try {
        // This compares the whole flag set, not single bits: the word is written for lossless
        // alone or opaque alpha alone, and any further flag suppresses it. The loop skips the
        // lossless entry because it is settled here.
        if (flags == NVI_MOD_LOSSLESS || flags == NVI_MOD_OPAQUE_ALPHA)
            text = "LOSSLESS ";
        for (const ModificationWord& entry : kModificationWords) {
            if (entry.flag == NVI_MOD_LOSSLESS || entry.flag == NVI_MOD_UNKNOWN)
                continue;
            if (flags & entry.flag) {
                text += entry.word;
                text += ' ';
                // Each flag is cleared once its word is written, so a later entry with the same
                // bits adds no second word and what remains at the end is what no entry accounted
                // for.
                flags &= ~entry.flag;
            }
        }
        if (flags != 0)
            text += "UNKNOWN";
        // Each word brings a blank after it, so the last one is trimmed unless UNKNOWN closed the
        // text.
        if (!text.empty() && text.back() == ' ')
            text.pop_back();
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return setStringByTag(kModifications, text.c_str());
}

// A unit outside 1 to 3 is no error: the densities are still written, and a unit record already
// present keeps its value.
NVStatus NVIMetadataWriteHelper::setPrintResolution(float xDensity, float yDensity, std::int32_t unit) {
    // Indexed by the print unit constants, so the order must follow them: 2 gives "in". The null
    // at 0 only fills the place of the unknown unit, which the range test keeps out.
    static const char* const kUnits[] = {nullptr, "none", "in", "cm"};
    if (unit >= NVI_PRINT_UNIT_NONE && unit <= NVI_PRINT_UNIT_CM) {
        if (const NVStatus status = setStringByTag(kPrintDensityUnit, kUnits[unit]))
            return status;
    }
    if (const NVStatus status = setFloat32ByTag(kPrintXDensity, xDensity))
        return status;
    return setFloat32ByTag(kPrintYDensity, yDensity);
}

NVStatus NVIMetadataWriteHelper::removePrintResolution() {
    static constexpr std::int32_t kTags[] = {kPrintDensityUnit, kPrintXDensity, kPrintYDensity};
    return removeTags(kTags, std::size(kTags));
}

// Each array must hold one value per band of the pixel. Means and deviations are stored as doubles
// whatever the pixel's type.
NVStatus NVIMetadataWriteHelper::setStatistics(const NVIPixel& pixel, const double* means, const double* deviations,
                                               const double* minima, const double* maxima) {
    const std::uint32_t n = pixel.getNumBands();
    if (const NVStatus status = setFloat64VectorByTag(kStatisticsMean, means, n))
        return status;
    if (const NVStatus status = setFloat64VectorByTag(kStatisticsDeviation, deviations, n))
        return status;
    // Minima and maxima arrive as doubles, but the sample type selects the type they are stored
    // with. An unsupported type is noticed only here, after the means and deviations were written.
    switch (pixel.getDataType()) {
    case NVI_UINT8: return writeDatabase->setStatisticsMinMax<std::uint8_t>(minima, maxima, n);
    case NVI_SINT8: return writeDatabase->setStatisticsMinMax<std::int8_t>(minima, maxima, n);
    case NVI_UINT16: return writeDatabase->setStatisticsMinMax<std::uint16_t>(minima, maxima, n);
    case NVI_SINT16: return writeDatabase->setStatisticsMinMax<std::int16_t>(minima, maxima, n);
    case NVI_UINT32: return writeDatabase->setStatisticsMinMax<std::uint32_t>(minima, maxima, n);
    case NVI_SINT32: return writeDatabase->setStatisticsMinMax<std::int32_t>(minima, maxima, n);
    case NVI_FLOAT32: return writeDatabase->setStatisticsMinMax<float>(minima, maxima, n);
    case NVI_FLOAT64: return writeDatabase->setStatisticsMinMax<double>(minima, maxima, n);
    default: return NVI_UNSUPPORTED_DATA_TYPE;
    }
}

NVStatus NVIMetadataWriteHelper::setSdkVersion() {
    if (writeDatabase->hasRecordByTag(kSdkVersion)) {
        if (const NVStatus status = writeDatabase->removeRecordByTag(kSdkVersion))
            return status;
    }
    std::uint32_t major = 0, minor = 0, revision = 0, build = 0;
    const char* suffix = nullptr;
    getSdkVersion(major, minor, revision, build, suffix);
    // An absent or empty suffix and the word "default" all count as none, and then the dot before
    // it is left out too.
    const bool hasSuffix = suffix && *suffix && std::strcmp(suffix, "default") != 0;
    // The text is padded with blanks and cut to a fixed width of 70.
    constexpr std::size_t kWidth = 70;
    // More blanks than the width, so the cut below falls inside written text however short the
    // version is. Parts 1, 2, 3 and 4 without a suffix give 29 characters, and 41 blanks fill up
    // to 70. Within this function kWidth is that text width and hides the image width tag.
    const std::string blanks(72, ' ');
    char text[256];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u%s%s win64-vc15/Release_md%s", major, minor, revision, build,
                  hasSuffix ? "." : "", hasSuffix ? suffix : "", blanks.c_str());
    text[kWidth] = '\0';
    return setStringByTag(kSdkVersion, text);
}

NVStatus NVIMetadataWriteHelper::setEncodingApplication(const char* text) {
    return setStringByTag(kEncodingApplication, text);
}
NVStatus NVIMetadataWriteHelper::setEncodingComment(const char* text) { return setStringByTag(kEncodingComment, text); }
NVStatus NVIMetadataWriteHelper::setFormatName(const char* text) { return setStringByTag(kFormat, text); }
NVStatus NVIMetadataWriteHelper::setInputFormat(const char* text) { return setStringByTag(kInputFormat, text); }
// A double holds whole byte counts exactly up to 2 to the power 53, far beyond what a 32-bit
// record could.
NVStatus NVIMetadataWriteHelper::setInputFileSize(double bytes) { return setFloat64ByTag(kInputFileSize, bytes); }
NVStatus NVIMetadataWriteHelper::setQuantizationScale(const float* values, std::uint16_t count) {
    return setFloat32VectorByTag(kQuantizationScale, values, count);
}
NVStatus NVIMetadataWriteHelper::setComment(const char* text) { return setStringByTag(kComment, text); }
NVStatus NVIMetadataWriteHelper::setCreationDate(const char* text) { return setStringByTag(kCreationDate, text); }
NVStatus NVIMetadataWriteHelper::setTargetCompressionRatio(float value) {
    return setFloat32ByTag(kTargetCompressionRatio, value);
}
NVStatus NVIMetadataWriteHelper::setCompressionWeight(float value) { return setFloat32ByTag(kCompressionWeight, value); }
NVStatus NVIMetadataWriteHelper::setCompressionKWeight(float value) {
    return setFloat32ByTag(kCompressionKWeight, value);
}
NVStatus NVIMetadataWriteHelper::setCompressionGamma(float value) { return setFloat32ByTag(kCompressionGamma, value); }
NVStatus NVIMetadataWriteHelper::setCompressionBlockSize(std::uint32_t value) {
    return setUInt32ByTag(kCompressionBlockSize, value);
}
NVStatus NVIMetadataWriteHelper::setCompressionNumLevels(std::uint32_t value) {
    return setUInt32ByTag(kCompressionNumLevels, value);
}
// The three numbers form one vector in the order major, minor, revision, and readers depend on the
// position.
NVStatus NVIMetadataWriteHelper::setCompressionVersion(std::int32_t major, std::int32_t minor, std::int32_t revision) {
    const std::int32_t values[3] = {major, minor, revision};
    return setSInt32VectorByTag(kCompressionVersion, values, 3);
}
NVStatus NVIMetadataWriteHelper::setNoDither() { return setUInt8ByTag(kNoDither, 0); }
NVStatus NVIMetadataWriteHelper::setZResolution(double value) { return setFloat64ByTag(kZResolution, value); }
NVStatus NVIMetadataWriteHelper::setHorizontalUnits(std::uint16_t units) {
    return setUInt16ByTag(kHorizontalUnits, units);
}
NVStatus NVIMetadataWriteHelper::setHorizontalDatum(std::uint16_t datum) {
    return setUInt16ByTag(kHorizontalDatum, datum);
}
NVStatus NVIMetadataWriteHelper::setProjectedCSType(std::uint16_t type) {
    return setUInt16ByTag(kProjectedCSType, type);
}

// Writes one area as a group of named records. X and Y are separate records, so a failure between
// them can leave lengths that differ, which getAOI rejects. The point arrays must not be those
// getAOI returned for the same area, because the records behind them are replaced here.
NVStatus NVIMetadataWriteHelper::setAOI(std::uint16_t index, const double* xs, const double* ys,
                                        std::uint32_t count, double magnification, std::int32_t method,
                                        double weight, const char* overlay, std::int32_t layer, const char* name,
                                        const char* comment, const char* url) {
    if (count == 0)
        return NV_FAILURE;
    if (!xs || !ys)
        return NV_BAD_PARAMETER;
    if (const NVStatus status = setFloat64VectorByName(aoiRecordName(index, "REGION::X").c_str(), xs, count))
        return status;
    if (const NVStatus status = setFloat64VectorByName(aoiRecordName(index, "REGION::Y").c_str(), ys, count))
        return status;
    std::string methodText;
    switch (method) {
    case NVI_AOI_METHOD_WEIGHT: methodText = "weight"; break;
    case NVI_AOI_METHOD_SHIFT_INNER: methodText = "shift inner"; break;
    case NVI_AOI_METHOD_SHIFT_OUTER: methodText = "shift outer"; break;
    // An unlisted method is kept as text with its number instead of being refused: -1 becomes
    // "unknown -1".
    default: methodText = "unknown " + std::to_string(method); break;
    }
    if (const NVStatus status = setStringByName(aoiRecordName(index, "METHOD").c_str(), methodText.c_str()))
        return status;
    if (const NVStatus status = setFloat64ByName(aoiRecordName(index, "MAGNIFICATION").c_str(), magnification))
        return status;
    // The weight has a meaning only for this method; for the others the argument is ignored and no
    // weight record is written.
    if (method == NVI_AOI_METHOD_WEIGHT) {
        if (const NVStatus status = setFloat64ByName(aoiRecordName(index, "WEIGHT").c_str(), weight))
            return status;
    }
    if (overlay) {
        if (const NVStatus status = setStringByName(aoiRecordName(index, "REGION::VECTOROVERLAY").c_str(), overlay))
            return status;
        // The layer is considered only together with an overlay, and -1 means that none is given,
        // so no layer record is written.
        if (layer != -1) {
            if (const NVStatus status =
                    setSInt32ByName(aoiRecordName(index, "REGION::VECTOROVERLAY_LAYER").c_str(), layer))
                return status;
        }
    }
    // Three cases for each text: null leaves the record as it is, an empty text removes it, and
    // anything else replaces it.
    const std::pair<const char*, const char*> texts[] = {{name, "NAME"}, {comment, "COMMENT"}, {url, "URL"}};
    for (const auto& [text, part] : texts) {
        if (!text)
            continue;
        const std::string recordName = aoiRecordName(index, part);
        if (*text) {
            if (const NVStatus status = setStringByName(recordName.c_str(), text))
                return status;
        } else if (writeDatabase->hasRecordByName(recordName.c_str())) {
            if (const NVStatus status = writeDatabase->removeRecordByName(recordName.c_str()))
                return status;
        }
    }
    return NV_SUCCESS;
}

// Stores the rectangle as four points, row by row and not around its outline: upper left, upper
// right, lower left, lower right. Columns 10 to 20 and rows 5 to 8 give X 10, 20, 10, 20 and Y 5,
// 5, 8, 8.
NVStatus NVIMetadataWriteHelper::setAOIRect(std::uint16_t index, const NVIScene& scene, std::int32_t method,
                                            double weight, const char* overlay, std::int32_t layer, const char* name,
                                            const char* comment, const char* url) {
    const double x0 = scene.getUpperLeftCol();
    const double x1 = scene.getUpperRightCol();
    const double y0 = scene.getUpperLeftRow();
    const double y1 = scene.getLowerLeftRow();
    const double xs[4] = {x0, x1, x0, x1};
    const double ys[4] = {y0, y0, y1, y1};
    return setAOI(index, xs, ys, 4, scene.getMagnification(), method, weight, overlay, layer, name, comment, url);
}

// Puts the rectangle under the lowest number that getAOI can't read, so gaps are filled: with
// areas 0, 1 and 3 present it takes 2. Any failure of getAOI counts as free, not just an absent
// area.
NVStatus NVIMetadataWriteHelper::appendAOI(const NVIScene& scene, std::uint16_t& index, std::int32_t method,
                                           double weight, const char* overlay, std::int32_t layer, const char* name,
                                           const char* comment, const char* url) {
    // The counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0 and never reach
    // the limit.
    for (std::uint32_t n = 0; n < kMaxAreas; ++n) {
        const double* xs = nullptr;
        const double* ys = nullptr;
        std::uint32_t count = 0;
        double magnification = 1.0;
        std::int32_t storedMethod = 0;
        double storedWeight = 0.0;
        const auto candidate = static_cast<std::uint16_t>(n);
        if (getAOI(candidate, xs, ys, count, magnification, storedMethod, storedWeight) != NV_SUCCESS) {
            // Set before the write, so the caller learns the chosen number even when writing
            // fails.
            index = candidate;
            return setAOIRect(candidate, scene, method, weight, overlay, layer, name, comment, url);
        }
    }
    // Every index is taken.
    return NV_FAILURE;
}

// Limits the areas to the scene and shifts them so that the scene's first column and row become 0.
// With columns 100 to 199, X values 50, 150 and 250 become 0, 50 and 99. An area wholly outside is
// not removed; its points collapse onto the nearest edge.
NVStatus NVIMetadataWriteHelper::clipAOIsToScene(const NVIScene& scene) {
    const double firstCol = scene.getUpperLeftCol();
    const double lastCol = scene.getLowerRightCol();
    const double firstRow = scene.getUpperLeftRow();
    const double lastRow = scene.getLowerRightRow();
    for (std::uint32_t n = 0; n < kMaxAreas; ++n) {
        const auto index = static_cast<std::uint16_t>(n);
        const double* xs = nullptr;
        const double* ys = nullptr;
        std::uint32_t count = 0;
        double magnification = 1.0;
        std::int32_t method = 0;
        double weight = 0.0;
        // The first number that can't be read ends the walk as a success. Areas are therefore
        // expected to be numbered from 0 without gaps, and one behind a gap is not clipped.
        if (getAOI(index, xs, ys, count, magnification, method, weight) != NV_SUCCESS)
            return NV_SUCCESS;
        // The results need buffers of their own: xs and ys point into the records, which are
        // read-only here and are replaced by setAOI while it writes.
        std::vector<double> clippedX;
        std::vector<double> clippedY;
        try {
            clippedX.resize(count);
            clippedY.resize(count);
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
        bool changed = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            // min of max rather than clamp: an empty scene has its last
            // column before its first.
            clippedX[i] = std::min(std::max(xs[i], firstCol), lastCol) - firstCol;
            clippedY[i] = std::min(std::max(ys[i], firstRow), lastRow) - firstRow;
            changed = changed || clippedX[i] != xs[i] || clippedY[i] != ys[i];
        }
        // An area that comes out with the same coordinates is not rewritten, as when it lies
        // wholly inside a scene that starts at 0, 0. Otherwise only the points change;
        // magnification, method and weight go back as they were read.
        if (changed) {
            if (const NVStatus status =
                    setAOI(index, clippedX.data(), clippedY.data(), count, magnification, method, weight))
                return status;
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane
