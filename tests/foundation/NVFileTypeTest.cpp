/*
 * Tests how a file's type is found: from its suffix, from its first bytes where the suffix isn't
 * enough, and from names or keywords given by a user. A table pairs file names and optional
 * contents with the expected type, and each row is played out in a fresh temporary folder. The
 * remaining tests check the lookups directly, mostly at their edges: null, empty, near misses and
 * values out of range.
 */
#include "foundation/NVFileType.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>

#include "foundation/NVFileSpec.h"
#include "TestTempFolder.h"

namespace Norvane {
namespace {

struct TypeCase {
    const char* name;
    const char* fileName;
    // An empty string differs from null: it creates a file of zero bytes, so the sniffing finds a
    // file but nothing to read.
    const char* contents;  // null: no file on disk
    NVFileType type;
};

// GoogleTest finds this function through the argument's namespace. Without it a failing row would
// be printed as raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

// Must stand before the table, which stores the pointer from c_str(). Objects in one source file
// are initialized in order, and the string has to live as long as the rows that point into it.
const std::string kBoth = std::string(100, ' ') + "<!DOCTYPE Table_of_Contents><Dimap_Document>";

// Suffixes match in any case, and many decide without a file on disk. "ntf" gives NITF at once,
// but "nitf" is sniffed and its marker gives CADRG. With both XML markers present DIMAP wins,
// although the other one comes first in the text. An "xml" suffix without a marker ends the
// search, so the leading NITF in that file isn't considered, while a file without a suffix is
// checked for it.
const TypeCase kTypeCases[] = {
    {"index_upper_case", "tiles.INDEX", nullptr, NVFileType::INDEX},
    {"ntf_upper_case", "scene.NTF", nullptr, NVFileType::NITF},
    {"nitf_suffix_is_sniffed", "scene.nitf", "NITF02.10", NVFileType::CADRG},
    {"nitf_suffix_other_content", "scene.nitf", "GIF89a", NVFileType::Invalid},
    {"xml_with_both_markers", "meta.xml", kBoth.c_str(), NVFileType::DIMAP},
    {"xml_cadrg", "a.toc.xml", "<?xml?><!DOCTYPE Table_of_Contents>", NVFileType::CADRG},
    {"xml_without_markers_stops", "NITF.xml", "NITF <root/>", NVFileType::Invalid},
    {"xml_missing_file", "gone.xml", nullptr, NVFileType::Invalid},
    {"no_suffix_nitf_bytes", "scene", "NITF", NVFileType::CADRG},
    {"no_suffix_short_file", "scene", "NIT", NVFileType::Invalid},
    {"no_suffix_empty_file", "scene", "", NVFileType::Invalid},
    {"toc_suffix", "A.TOC", nullptr, NVFileType::CADRG},
    {"camera_raw", "photo.CR2", nullptr, NVFileType::CameraRaw},
    {"raw_is_band_file", "photo.raw", nullptr, NVFileType::BBB},
    {"mos_is_aux", "photo.mos", nullptr, NVFileType::AUX},
    {"tiff_variant", "a.TifG", nullptr, NVFileType::TIFF},
    {"jpeg", "a.jpeg", nullptr, NVFileType::JPEG},
    {"pyrion", "a.qv3", nullptr, NVFileType::PYRION},
    {"jpeg2000", "a.J2K", nullptr, NVFileType::JP2},
    {"doq", "a.nws", nullptr, NVFileType::DOQ},
    {"dted", "a.dt2", nullptr, NVFileType::DTED},
    {"dimap_suffix", "a.dim", nullptr, NVFileType::DIMAP},
    {"gml", "a.gml", nullptr, NVFileType::GML},
    {"null_suffix", "a.null", nullptr, NVFileType::Null},
    {"unknown_suffix", "a.xyz", nullptr, NVFileType::Invalid},
};

class FileTypeFromSpec : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FileTypeFromSpec, DecidesByOrderedTable)
{
    const TypeCase& c = GetParam();
    test::TestTempFolder dir;
    const std::string path = dir / c.fileName;
    // Without contents no file is created, so the row shows what the name alone decides.
    if (c.contents) {
        std::ofstream(path, std::ios::binary) << c.contents;
    }
    EXPECT_EQ(getFileTypeFromSpec(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)), c.type);
}

INSTANTIATE_TEST_SUITE_P(FileTypes, FileTypeFromSpec, ::testing::ValuesIn(kTypeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileTypes, XmlMarkerBeyondTheFirst4096BytesIsNotSeen)
{
    test::TestTempFolder dir;
    const std::string path = dir / "late.xml";
    // The marker text starts at offset 4091, so only its first five characters, "<Dima", lie
    // within the first 4096 bytes. A marker cut off by that limit must not count.
    std::ofstream(path, std::ios::binary) << std::string(4096 - 5, ' ') << "<Dimap_Document>";
    EXPECT_EQ(sniffXmlFileType(NVFileSpec(path.c_str(), NVFileSpec::kUTF8)), NVFileType::Invalid);
}

TEST(FileTypes, NamesAndSuffixTests)
{
    EXPECT_STREQ(getFileTypeName(NVFileType::Invalid), "INVALID");
    EXPECT_STREQ(getFileTypeName(NVFileType::CameraRaw), "Camera Raw");
    EXPECT_STREQ(getFileTypeName(NVFileType::INDEX), "INDEX");
    EXPECT_STREQ(getFileTypeName(NVFileType::Null), "nullptr");
    // Neither 30 nor -1 has a name, and the answer is null, so callers have to check before
    // printing it.
    EXPECT_EQ(getFileTypeName(static_cast<NVFileType>(30)), nullptr);
    EXPECT_EQ(getFileTypeName(static_cast<NVFileType>(-1)), nullptr);

    EXPECT_TRUE(isTiffExtension("TIFW"));
    // The whole text has to match apart from case; one trailing space is enough to fail.
    EXPECT_FALSE(isTiffExtension("tiff "));
    EXPECT_FALSE(isTiffExtension(""));
    EXPECT_FALSE(isTiffExtension(nullptr));
    EXPECT_TRUE(isJpegExtension("JPG"));
    EXPECT_TRUE(isPngExtension("Png"));
    EXPECT_TRUE(isJpeg2000Extension("jpf"));
    EXPECT_TRUE(isPyrionExtension("PYR"));
    EXPECT_TRUE(isBandFileExtension("bil"));
    EXPECT_TRUE(isCameraRawExtension("3FR"));
    EXPECT_TRUE(isCameraRawExtension("cine"));
    EXPECT_TRUE(isCameraRawExtension("ori"));
    // "cine" is accepted above, but its beginning alone isn't.
    EXPECT_FALSE(isCameraRawExtension("cin"));

    EXPECT_TRUE(bufferContains("xxNITFyy", 8, "NITF"));
    // The length limits the search, not the end of the string: the first five characters are
    // "xxNIT", one short of the marker.
    EXPECT_FALSE(bufferContains("xxNITFyy", 5, "NITF"));
    // An empty marker is never found, unlike with std::string::find, which would report position
    // 0.
    EXPECT_FALSE(bufferContains("", 0, ""));
}

TEST(FileTypes, KeywordLookups)
{
    EXPECT_EQ(getFileTypeFromName("jpx"), NVFileType::JP2);
    EXPECT_EQ(getFileTypeFromName("qv4"), NVFileType::PYRION);
    EXPECT_EQ(getFileTypeFromName("NULLPTR"), NVFileType::Null);
    // Names of the enumeration aren't accepted automatically; this lookup has its own list.
    EXPECT_EQ(getFileTypeFromName("DIMAP"), NVFileType::Invalid);
    EXPECT_EQ(getFileTypeFromName(nullptr), NVFileType::Invalid);

    // The path doesn't exist, so the results below come from the suffix and the keyword alone.
    const NVFileSpec tif("/nowhere/a.tif", NVFileSpec::kUTF8);
    // Without a keyword the file's suffix decides.
    EXPECT_EQ(getFileTypeFromKeyword(tif, nullptr), NVFileType::TIFF);
    EXPECT_EQ(getFileTypeFromKeyword(tif, "geotiff"), NVFileType::TIFF);
    EXPECT_EQ(getFileTypeFromKeyword(tif, "doq_nc"), NVFileType::DOQNC);
    // A known keyword overrides the suffix, here "tif".
    EXPECT_EQ(getFileTypeFromKeyword(tif, "nitf"), NVFileType::NITF);
    EXPECT_EQ(getFileTypeFromKeyword(tif, "craw"), NVFileType::CameraRaw);
    // "raw" means a band file here just as it does as a suffix; camera raw needs the keyword
    // "craw".
    EXPECT_EQ(getFileTypeFromKeyword(tif, "raw"), NVFileType::BBB);
    EXPECT_EQ(getFileTypeFromKeyword(tif, "toc"), NVFileType::Invalid);  // the file's suffix decides toc
    // The other direction: with a "toc" suffix the type is found although the keyword is unknown.
    EXPECT_EQ(getFileTypeFromKeyword(NVFileSpec("/nowhere/a.toc", NVFileSpec::kUTF8), "x"), NVFileType::CADRG);
    EXPECT_EQ(getFileTypeFromKeyword(tif, "null"), NVFileType::Null);

    EXPECT_TRUE(isPointCloudFileType(NVFileType::LAZ));
    EXPECT_TRUE(isPointCloudFileType(NVFileType::PYRION));
    EXPECT_FALSE(isPointCloudFileType(NVFileType::TIFF));
    EXPECT_TRUE(isRasterFileType(NVFileType::CameraRaw));
    EXPECT_TRUE(isRasterFileType(NVFileType::INDEX));
    EXPECT_FALSE(isRasterFileType(NVFileType::LAS));
    EXPECT_FALSE(isRasterFileType(NVFileType::Invalid));
}

} // namespace
} // namespace Norvane
