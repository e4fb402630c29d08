#pragma once
// The table of well-known metadata tag names and their numbers, and the
// classification of tag names into groups. Operations by number turn the
// number into its name here and then work by name.
#include <cstddef>
#include <cstdint>

namespace Norvane {

struct MetadataTagRow {
    std::int32_t number;
    const char* name;
    const char* description;
};

// In lookup order: every scan takes the first matching row.
extern const MetadataTagRow metadataTagTable[];
extern const std::size_t metadataTagTableSize;

// Tag numbers used by code that addresses records by number.
constexpr std::int32_t NVI_TAG_INVALID = 0;
constexpr std::int32_t NVI_TAG_UNKNOWN = 1;
constexpr std::int32_t NVI_TAG_SOM = 10;
constexpr std::int32_t NVI_TAG_EOM = 11;
constexpr std::int32_t NVI_TAG_INPUT_NAME = 102;

// The name of the first row with this number, or null when no row has it.
const char* getMetadataTagName(std::int32_t number);
// The number of the first row with exactly this name; 1 when none has it.
std::int32_t getMetadataTagNumber(const char* name);
const char* getMetadataTagDescription(const char* name);
const char* getMetadataTagDescriptionByNumber(std::int32_t number);

// Groups by name prefix: 0 "(invalid)", 1 "TEST", 2 "Classical", 3 "GeoTIFF",
// 4 "USGS", 5 "User", 6 "Imagine", 7 "NITF", 8 "Other", 9 "(unknown)".
std::int32_t getMetadataTagGroup(const char* name);
const char* getMetadataTagGroupName(std::int32_t group);

} // namespace Norvane
