/*
 * Fixes the numbers and words under which image properties are kept in metadata records. Plain
 * constants name the tags, and tables pair library codes with the words used inside records.
 * Colour schemes and data types share one pair of lookup templates, one for each direction, while
 * modification flags have a table of their own with text words. A change to a value here breaks
 * the match with records already written using it.
 */
#pragma once
// Tag numbers of the metadata records that carry an image's properties and
// description.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pipeline/NVITypes.h"

namespace Norvane::ImageTag {

// Tags identify records by number and the sequence has gaps, so a new tag needs a number that is
// not already taken, including those used outside this list.
constexpr std::int32_t kInputFormat = 100;
constexpr std::int32_t kCreationDate = 101;
constexpr std::int32_t kInputName = 102;
constexpr std::int32_t kNoDataValue = 103; // background of UINT8 images
constexpr std::int32_t kInputLut = 104;
constexpr std::int32_t kNoDither = 105;
constexpr std::int32_t kInputFileSize = 106;
constexpr std::int32_t kDynamicRangeWindow = 107;
constexpr std::int32_t kDynamicRangeLevel = 108;
constexpr std::int32_t kTargetCompressionRatio = 109;
constexpr std::int32_t kCompressionWeight = 110;
constexpr std::int32_t kCompressionKWeight = 111;
constexpr std::int32_t kCompressionGamma = 112;
constexpr std::int32_t kWidth = 113;
constexpr std::int32_t kHeight = 114;
constexpr std::int32_t kCompressionBlockSize = 115;
constexpr std::int32_t kColorScheme = 116;
constexpr std::int32_t kCompressionNumLevels = 117;
constexpr std::int32_t kCompressionVersion = 118;
constexpr std::int32_t kDefaultDataValue = 119; // background of other images
constexpr std::int32_t kTransparentDataValue = 120; // no-data pixel
constexpr std::int32_t kXYOrigin = 124;
constexpr std::int32_t kXResolution = 126;
constexpr std::int32_t kYResolution = 127;
constexpr std::int32_t kZResolution = 128;
constexpr std::int32_t kXRotation = 129;
constexpr std::int32_t kBitsPerSample = 130;
constexpr std::int32_t kHorizontalUnits = 131;
constexpr std::int32_t kDataType = 133;
constexpr std::int32_t kYRotation = 135;
constexpr std::int32_t kWkt = 137;
constexpr std::int32_t kEncodingApplication = 138;
constexpr std::int32_t kSdkVersion = 139;
constexpr std::int32_t kModifications = 140;
constexpr std::int32_t kEncodingComment = 141;
constexpr std::int32_t kFormat = 142;
constexpr std::int32_t kQuantizationScale = 143;
constexpr std::int32_t kPrintXDensity = 144;
constexpr std::int32_t kPrintYDensity = 145;
constexpr std::int32_t kPrintDensityUnit = 146;
constexpr std::int32_t kHorizontalDatum = 201;
constexpr std::int32_t kProjectedCSType = 203;
constexpr std::int32_t kComment = 700;
constexpr std::int32_t kStatisticsMin = 900;
constexpr std::int32_t kStatisticsMax = 901;
constexpr std::int32_t kStatisticsMean = 902;
constexpr std::int32_t kStatisticsDeviation = 903;

// Words of the colour-scheme and data-type records.
struct CodeWord {
    // The value used in memory: a colour space with its alpha flags, or a data type.
    std::uint32_t code;
    // The number stored in the record in place of the code.
    std::uint32_t word;
};

// Alpha variants are rows of their own, because the lookup compares whole codes: plain RGB is word
// 0, while RGB with alpha is 13. A combination without a row, such as CMY, has no word. Codes and
// words must each stay unique, or one direction of the lookup would stop at the wrong row.
inline constexpr CodeWord kColorSchemeWords[] = {
    {NVI_CS_RGB, 0},
    {NVI_CS_CMYK, 2},
    {NVI_CS_GRAYSCALE, 3},
    {NVI_CS_MULTISPECTRAL, 10},
    {NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 11},
    {NVI_CS_GRAYSCALE | NVI_CS_PREMULTIPLIED, 12},
    {NVI_CS_RGB | NVI_CS_ALPHA, 13},
    {NVI_CS_RGB | NVI_CS_PREMULTIPLIED, 14},
    {NVI_CS_CMYK | NVI_CS_ALPHA, 15},
    {NVI_CS_CMYK | NVI_CS_PREMULTIPLIED, 16},
};

// Word 0 is a real entry, NVI_UINT8, so a zero word must not be read as a missing type. The words
// overlap with the colour table: 10 is NVI_SINT8 here but multispectral there, so the caller has
// to pass the matching table.
inline constexpr CodeWord kDataTypeWords[] = {
    {NVI_UINT8, 0},  {NVI_FLOAT32, 1}, {NVI_UINT16, 2},  {NVI_SINT8, 10},
    {NVI_SINT16, 11}, {NVI_SINT32, 12}, {NVI_UINT32, 14}, {NVI_FLOAT64, 16},
};

// The word of a code, or the code of a word; false when the table has none.
template <std::size_t N>
constexpr bool wordOfCode(const CodeWord (&table)[N], std::uint32_t code, std::uint32_t& word) {
    // The array is taken by reference, so its length is deduced and a new row needs no count to be
    // updated.
    for (const CodeWord& entry : table) {
        if (entry.code == code) {
            word = entry.word;
            return true;
        }
    }
    // The output argument is left as it was, so only the return value tells whether it holds a
    // result.
    return false;
}

// The reverse search, for reading records back. With the colour table, word 13 gives RGB with
// alpha, which wordOfCode turns into 13 again.
template <std::size_t N>
constexpr bool codeOfWord(const CodeWord (&table)[N], std::uint32_t word, std::uint32_t& code) {
    for (const CodeWord& entry : table) {
        if (entry.word == word) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

// Modification words in the order they are written, with their flags.
struct ModificationWord {
    // One bit of the modification mask; several rows can apply to the same mask.
    NVIModificationFlags flag;
    const char* word;
};

// Row order is output order: a mask with the scaled and cropped flags gives CROPPED before SCALED,
// whatever the bit values are. A new flag needs a row here to have a word.
inline constexpr ModificationWord kModificationWords[] = {
    {NVI_MOD_LOSSLESS, "LOSSLESS"},
    {NVI_MOD_COMPRESSED, "COMPRESSED"},
    {NVI_MOD_CROPPED, "CROPPED"},
    {NVI_MOD_EMBEDDED, "EMBEDDED"},
    {NVI_MOD_SCALED, "SCALED"},
    {NVI_MOD_MASKED, "MASKED"},
    {NVI_MOD_INTERPRETED_ALPHA, "INTERPRETED-ALPHA"},
    {NVI_MOD_REORDERED_BANDS, "REORDERED-BANDS"},
    {NVI_MOD_TRANSFORMED_COLORSPACE, "TRANSFORMED-COLORSPACE"},
    {NVI_MOD_CHANGED_DATATYPE, "CHANGED-DATATYPE"},
    {NVI_MOD_ALTERED_COLOR, "ALTERED-COLOR"},
    {NVI_MOD_MOSAICKED, "MOSAICKED"},
    {NVI_MOD_REPROJECTED, "REPROJECTED"},
    {NVI_MOD_WATERMARKED, "WATERMARKED"},
    {NVI_MOD_OVERLAID, "OVERLAID"},
    {NVI_MOD_COMPRESSED_PER_BAND, "COMPRESSED-PER-BAND"},
    {NVI_MOD_QUANTIZED, "QUANTIZED"},
    {NVI_MOD_OPAQUE_ALPHA, "OPAQUE-ALPHA"},
    {NVI_MOD_UNKNOWN, "UNKNOWN"},
};

// The name of a record of area of interest n: "IMAGE::AOI::<n>::<part>".
inline std::string aoiRecordName(std::uint16_t index, const char* part) {
    // The index is written in decimal and without padding, so index 2 with part "X" gives
    // "IMAGE::AOI::2::X". The part must not be null, since it is appended as a C string.
    return "IMAGE::AOI::" + std::to_string(index) + "::" + part;
}

} // namespace Norvane::ImageTag
