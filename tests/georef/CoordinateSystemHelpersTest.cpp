/*
 * Checks the helpers that turn user text into WKT, find EPSG codes, compare coordinate systems and
 * attach PROJ.4 extensions. Most tests use the CoordinateSystems fixture, which points GDAL at its
 * data directory before the body runs; a nested ScopedGDALData overrides that for part of a test.
 * Definitions are usually made with resolve and then altered as text, so that one known difference
 * is under test. GDAL's own comparison and the gdalsrsinfo tool serve as references. The
 * Proj4Texts tests work on plain strings and need no fixture.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <ogr_spatialref.h>

#include "georef/CoordinateSystemHelpers.h"
#include "GDALTestSupport.h"
#include "georef/NVGDALAccessGuard.h"

using namespace Norvane;
using NorvaneTest::ScopedGDALData;
using NorvaneTest::TempDir;

namespace {

// Holds the GDAL data setting for the length of one test, so a test that changes it does not
// affect the next.
class CoordinateSystems : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string dir = NorvaneTest::gdalDataDirectory();
        // A fatal failure in SetUp skips the test body, so a machine without the data reports one
        // clear message instead of many wrong results.
        ASSERT_FALSE(dir.empty()) << "GDAL's data directory not found";
        m_gdalData = std::make_unique<ScopedGDALData>(dir.c_str());
    }

    // Uses EXPECT because ASSERT needs a function returning void. On failure the caller goes on
    // with whatever text came back, so the input is added to the message.
    static std::string resolve(const char* text)
    {
        std::string wkt;
        EXPECT_EQ(userInputToWKT(text, wkt), NV_SUCCESS) << text;
        return wkt;
    }

    std::unique_ptr<ScopedGDALData> m_gdalData;
};

// GDAL's own equality, without any fallback.
bool osrSame(const std::string& a, const std::string& b)
{
    OGRSpatialReference sa, sb;
    // Text that does not parse counts as different here, even when both sides fail. isSameCRS is
    // expected to treat two unparsable texts as equal, so the two are not interchangeable for such
    // input.
    if (sa.importFromWkt(a.c_str()) != OGRERR_NONE || sb.importFromWkt(b.c_str()) != OGRERR_NONE)
        return false;
    return sa.IsSame(&sb) != 0;
}

// Returns the text unchanged when the pattern is absent. A caller that depends on the change
// should check for it, as the shifted meridian case does.
std::string replaceFirst(std::string text, const std::string& what, const std::string& with)
{
    const std::size_t pos = text.find(what);
    if (pos != std::string::npos)
        text.replace(pos, what.size(), with);
    return text;
}

// The ellipsoid is that of WGS 84 but the datum name is made up. Changing only that name gives a
// system GDAL calls different although its numbers are the same.
const char* const kGeogAlpha = "GEOGCS[\"a\",DATUM[\"Alpha\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
                               "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]";

// Takes the datum name and the two standard parallels as text, so a pair of definitions can differ
// in just these.
std::string lccWkt(const char* datum, const char* parallel1, const char* parallel2)
{
    return std::string("PROJCS[\"lcc\",GEOGCS[\"g\",DATUM[\"") + datum +
           "\",SPHEROID[\"GRS 1980\",6378137,298.257222101]],PRIMEM[\"Greenwich\",0],"
           "UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Lambert_Conformal_Conic_2SP\"],"
           "PARAMETER[\"latitude_of_origin\",23],PARAMETER[\"central_meridian\",-96],"
           "PARAMETER[\"standard_parallel_1\"," + parallel1 + "],PARAMETER[\"standard_parallel_2\"," + parallel2 +
           "],PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]";
}

} // namespace

TEST_F(CoordinateSystems, EPSG4326ShortcutNeedsNoGDALData)
{
    // Overrides the fixture's setting with none until the end of the test.
    ScopedGDALData unset(nullptr);
    std::string wkt;
    ASSERT_EQ(userInputToWKT("EPSG:4326", wkt), NV_SUCCESS);
    EXPECT_EQ(wkt, kBuiltinWGS84WKT);
    EXPECT_EQ(std::strlen(kBuiltinWGS84WKT), 256u);
    // Not byte-equal to the shortcut: goes to GDAL, which needs its data.
    EXPECT_EQ(userInputToWKT("epsg:4326", wkt), NV_GEO_GDAL_DATA_NOT_SET);
    EXPECT_TRUE(wkt.empty());
    EXPECT_EQ(checkGDALData(), NV_GEO_GDAL_DATA_NOT_SET);
}

TEST_F(CoordinateSystems, GDALDataMustNameADirectory)
{
    TempDir tmp;
    // An existing regular file, so the check has to look at the kind of entry and not merely at
    // whether the path exists.
    const std::string file = tmp.path() + "/not-a-dir";
    std::ofstream(file) << "x";
    EXPECT_EQ(checkGDALData(), NV_SUCCESS);
    {
        // Limited to the inner block; when it closes, the fixture's directory applies again and
        // the same request can succeed.
        ScopedGDALData bad(file.c_str());
        EXPECT_EQ(checkGDALData(), NV_GEO_GDAL_DATA_NOT_SET);
        std::string wkt;
        EXPECT_EQ(userInputToWKT("EPSG:32633", wkt), NV_GEO_GDAL_DATA_NOT_SET);
    }
    // The failure was not remembered: the same text resolves once fixed.
    std::string wkt;
    EXPECT_EQ(userInputToWKT("EPSG:32633", wkt), NV_SUCCESS);
}

TEST_F(CoordinateSystems, UserInputGivesTheSystemGdalsrsinfoGives)
{
    const char* inputs[] = {
        "epsg:4326",
        "WGS84",
        "EPSG:32633",
        "urn:ogc:def:crs:EPSG::3857",
        "+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs",
        "+proj=lcc +lat_1=33.5 +lat_2=45.25 +lat_0=23 +lon_0=-96 +x_0=500000.5 +y_0=0 +datum=NAD83 +units=m",
        "EPSG:32633+5773",
        kGeogAlpha,
    };
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        // The expected text comes from a separate program, and the two are compared as systems,
        // because equal systems may be written with different WKT.
        const std::string expected = NorvaneTest::gdalsrsinfoWkt(input);
        ASSERT_FALSE(expected.empty()) << "gdalsrsinfo gave nothing";
        const std::string wkt = resolve(input);
        EXPECT_TRUE(osrSame(wkt, expected)) << wkt << "\n" << expected;
        // A second request is answered the same (from the cache).
        EXPECT_EQ(resolve(input), wkt);
    }
}

TEST_F(CoordinateSystems, UserInputMayNotReadFilesOrTheNetwork)
{
    TempDir tmp;
    // Both files really exist and hold usable definitions. A refusal below therefore cannot be
    // explained by a missing or malformed file.
    const std::string prj = tmp.path() + "/wgs84.prj";
    std::ofstream(prj) << kGeogAlpha;
    const std::string initFile = tmp.path() + "/defs";
    std::ofstream(initFile) << "<foo> +proj=longlat +a=1000 +b=1000 <>\n";
    // Reaches the files by plain path, by prefix, by URL, through init and grid parameters, and
    // through a PROJ.4 string buried in the WKT. The last form shows that the outer text alone is
    // not enough to judge an input.
    const std::string inputs[] = {
        prj,
        "ESRI::" + prj,
        "file://" + prj,
        "http://127.0.0.1:9/crs.prj",
        "+init=" + initFile + ":foo",
        "+init=defs:foo", // PROJ would look in the working directory
        "+proj=longlat +datum=WGS84 +nadgrids=" + prj,
        "PROJCS[\"x\",GEOGCS[\"g\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
        "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Mercator_1SP\"],"
        "UNIT[\"metre\",1],EXTENSION[\"PROJ4\",\"+init=" + initFile + ":foo\"]]",
        "garbage",
        "",
    };
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        // Starts with a non-empty value, so that the empty check fails if the helper merely leaves
        // the output alone.
        std::string wkt = "stale";
        EXPECT_EQ(userInputToWKT(input.c_str(), wkt), NV_GEO_INVALID_SRS);
        EXPECT_TRUE(wkt.empty());
    }
    // PROJ's own database behind the deprecated init syntax stays usable, as
    // do grids named without a path.
    EXPECT_FALSE(resolve("+init=epsg:32633").empty());
    EXPECT_FALSE(resolve("+proj=longlat +ellps=WGS84 +nadgrids=@null +no_defs").empty());
    std::string wkt;
    // A null pointer has its own status, distinct from the one for text that names no acceptable
    // system.
    EXPECT_EQ(userInputToWKT(nullptr, wkt), NV_NULL_POINTER);
}

TEST_F(CoordinateSystems, EPSGCodeOfWKT)
{
    const std::string utm33 = resolve("EPSG:32633");
    // Moves the central meridian from 15 to 16 degrees but keeps the authority node. The code is
    // still 32633, while the parameters no longer fit it, so matches must be false.
    const std::string shifted = replaceFirst(utm33, "\"central_meridian\",15", "\"central_meridian\",16");
    ASSERT_NE(shifted, utm33);
    const std::string compound = resolve("EPSG:32633+5773");
    const std::string noAuthority = resolve("+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs");

    // Each row gives the status and both outputs. The code is -1 when no authority is found or the
    // text is not WKT, but 0 when the authority's number does not fit: 99999999999 exceeds the
    // 32-bit limit of 2147483647.
    const struct {
        const char* name;
        std::string wkt;
        NVStatus status;
        std::int32_t code;
        bool matches;
    } cases[] = {
        {"EPSG definition", utm33, NV_SUCCESS, 32633, true},
        {"built-in WGS 84", kBuiltinWGS84WKT, NV_SUCCESS, 4326, true},
        {"EPSG authority, other parameters", shifted, NV_SUCCESS, 32633, false},
        {"compound without root authority: horizontal part", compound, NV_SUCCESS, 32633, true},
        {"no authority", noAuthority, NV_GEO_INVALID_WKT, -1, false},
        {"not WKT", "nonsense", NV_GEO_INVALID_WKT, -1, false},
        {"authority code out of range", replaceFirst(utm33, "\"32633\"]]", "\"99999999999\"]]"),
         NV_GEO_INVALID_WKT, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 2; ++round) { // the second answer may come from the cache
            // Seeds the code with 7, which no row expects, and matches with the opposite of the
            // expected value, so an output that was never written shows up as a failure.
            std::int32_t code = 7;
            bool matches = !c.matches;
            EXPECT_EQ(wktToEPSGCode(c.wkt.c_str(), code, matches), c.status);
            EXPECT_EQ(code, c.code);
            EXPECT_EQ(matches, c.matches);
        }
    }
    std::int32_t code = 0;
    bool matches = true;
    EXPECT_EQ(wktToEPSGCode(nullptr, code, matches), NV_NULL_POINTER);
    // The outputs are reset even for a null argument: code started at 0 and matches at true.
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(matches);
}

TEST_F(CoordinateSystems, SameCRSUsesGDALEqualityThenProj4Fallback)
{
    const std::string utm33 = resolve("EPSG:32633");
    const std::string utm33Proj = resolve("+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs");
    const std::string utm34 = resolve("EPSG:32634");
    const std::string wgs84 = resolve("epsg:4326");
    const std::string geogBeta = replaceFirst(kGeogAlpha, "Alpha", "Beta");
    // Guards the premise of the fallback row. If GDAL accepted the two datum names as equal, that
    // row would no longer exercise the fallback.
    ASSERT_FALSE(osrSame(kGeogAlpha, geogBeta)) << "the datum names must make GDAL call them different";

    // The pointers refer to the strings above, which must outlive the table. The two flags differ
    // in one row only, the one where the datum names differ and the PROJ.4 forms agree.
    const struct {
        const char* name;
        const char* a;
        const char* b;
        bool withoutFallback, withFallback;
    } cases[] = {
        {"both null", nullptr, nullptr, true, true},
        {"one null", utm33.c_str(), nullptr, false, false},
        {"byte-equal", utm33.c_str(), utm33.c_str(), true, true},
        {"EPSG and PROJ forms of one system", utm33.c_str(), utm33Proj.c_str(), true, true},
        {"different zones", utm33.c_str(), utm34.c_str(), false, false},
        {"WGS 84 built-in and from GDAL", kBuiltinWGS84WKT, wgs84.c_str(), true, true},
        {"datum names differ, PROJ.4 forms equal", kGeogAlpha, geogBeta.c_str(), false, true},
        {"both fail to parse", "nonsense", "rubbish", true, true},
        {"one fails to parse", "nonsense", utm33.c_str(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSameCRS(c.a, c.b, false), c.withoutFallback);
        EXPECT_EQ(isSameCRS(c.a, c.b, true), c.withFallback);
    }

    // Standard parallels in either order, with a datum name GDAL tells apart.
    const std::string lccA = lccWkt("Alpha", "33", "45");
    const std::string lccB = lccWkt("Beta", "45", "33");
    EXPECT_FALSE(isSameCRS(lccA.c_str(), lccB.c_str(), false));
    EXPECT_TRUE(isSameCRS(lccA.c_str(), lccB.c_str(), true));
    const std::string lccC = lccWkt("Beta", "45", "34");
    EXPECT_FALSE(isSameCRS(lccA.c_str(), lccC.c_str(), true));
}

// The matcher walks both texts in order and does not sort, so swapped lat_1 and lat_2 values
// differ here; sorting is the job of splitProj4Tokens.
TEST(Proj4Texts, NumbersCompareByValue)
{
    // Numbers are compared by value: 500000 and 500000.0000000001 differ by about 1e-10, within
    // the 1e-9 passed below, and 9.996e-1 equals 0.9996. That 5 is a textual prefix of 50 does not
    // make them match.
    const struct {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"+x_0=500000 +no_defs", "+x_0=500000.0000000001 +no_defs", true},
        {"+x_0=500000", "+x_0=500000.0000000001", true},
        {"+lat_1=10 +lat_2=20", "+lat_1=20 +lat_2=10", false},
        {"+lat_1=10", "+lat_1=20", false},
        {"+k=0.9996", "+k=9.996e-1", true},
        {"+x_0=5", "+x_0=50", false},
        {"+ellps=WGS84", "+ellps=GRS80", false},
        {"+proj=utm", "+proj=utm +zone=33", false},
        {"+x_0=5", "+x_0=5.0 +y_0=7", true}, // the rest of the longer text is not looked at
        {"+a=1", "+a=x", false},
        {"", "+proj=utm", true},
        {"same", "same", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(proj4TextsMatch(c.a, c.b, 1e-9), c.match);
        // The swapped call requires the same answer whichever text is the longer one.
        EXPECT_EQ(proj4TextsMatch(c.b, c.a, 1e-9), c.match);
    }
}

TEST(Proj4Texts, TokensSortedWithStandardParallelsRenamed)
{
    // Both parallels become lat_X, so after sorting their original order is gone: lat_2=33 and
    // lat_1=45 yield 33, then 45. The double space produces no empty token.
    EXPECT_EQ(splitProj4Tokens("+proj=lcc +lat_2=33 +lat_1=45  +no_defs"),
              (std::vector<std::string>{"+lat_X=33", "+lat_X=45", "+no_defs", "+proj=lcc"}));
    // A leading separator does give one empty token, which sorts first; trailing whitespace, as in
    // the next case, adds none.
    EXPECT_EQ(splitProj4Tokens(" +b +a"), (std::vector<std::string>{"", "+a", "+b"}));
    EXPECT_EQ(splitProj4Tokens("+b\t+a \n"), (std::vector<std::string>{"+a", "+b"}));
    // Sorting is by unsigned byte, so 0xC3 comes after the letter a. A signed comparison would
    // reverse the two.
    EXPECT_EQ(splitProj4Tokens("+x=\xc3\xa9 +x=a"), (std::vector<std::string>{"+x=a", "+x=\xc3\xa9"}));
}

TEST_F(CoordinateSystems, WGS84Test)
{
    EXPECT_TRUE(isWGS84(kBuiltinWGS84WKT));
    // The definition from GDAL need not have the same text as the built-in one, so a byte
    // comparison would not be enough.
    EXPECT_TRUE(isWGS84(resolve("epsg:4326").c_str()));
    EXPECT_FALSE(isWGS84(resolve("EPSG:32633").c_str()));
    // A missing definition is not taken to mean WGS 84.
    EXPECT_FALSE(isWGS84(nullptr));
}

TEST_F(CoordinateSystems, Proj4ExtensionAttachedToProjectedSystems)
{
    const std::string utm33 = resolve("EPSG:32633");
    std::string out;
    ASSERT_EQ(wktWithProj4Extension(out, utm33.c_str(), nullptr), NV_SUCCESS);
    // With null for the grids, the extension holds just the PROJ.4 form of the system.
    EXPECT_NE(out.find("EXTENSION[\"PROJ4\",\"+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs\"]"),
              std::string::npos)
        << out;
    ASSERT_EQ(wktWithProj4Extension(out, utm33.c_str(), "@null"), NV_SUCCESS);
    // A grid argument is inserted ahead of the closing +no_defs and not appended after it.
    EXPECT_NE(out.find("+units=m +nadgrids=@null +no_defs\"]"), std::string::npos) << out;

    // A geographic system has no PROJCS node: re-exported without extension.
    ASSERT_EQ(wktWithProj4Extension(out, kBuiltinWGS84WKT, ""), NV_SUCCESS);
    EXPECT_EQ(out.find("EXTENSION"), std::string::npos);
    EXPECT_TRUE(osrSame(out, kBuiltinWGS84WKT));

    // Unlike userInputToWKT, this helper leaves its output as it was on failure, for unparsable
    // text and for null alike.
    out = "untouched";
    EXPECT_EQ(wktWithProj4Extension(out, "nonsense", nullptr), NV_FAILURE);
    EXPECT_EQ(wktWithProj4Extension(out, nullptr, nullptr), NV_FAILURE);
    EXPECT_EQ(out, "untouched");
}

TEST_F(CoordinateSystems, HelpersRunInsideAHeldGuard)
{
    // Resolved before the guards are taken, so the calls below start from finished texts.
    const std::string utm33 = resolve("EPSG:32633");
    const std::string utm33Proj = resolve("+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs");
    // Two guards on one thread, with the helpers called inside them. If the guard could not be
    // taken again by the thread holding it, the test would hang here instead of reporting a
    // failure.
    NVGDALAccessGuard outer;
    NVGDALAccessGuard inner;
    EXPECT_TRUE(isSameCRS(utm33.c_str(), utm33Proj.c_str(), true));
    std::int32_t code = 0;
    bool matches = false;
    EXPECT_EQ(wktToEPSGCode(utm33.c_str(), code, matches), NV_SUCCESS);
    EXPECT_TRUE(isWGS84(kBuiltinWGS84WKT));
    // A text not requested in this form by the other tests here, so that the guarded call does not
    // merely repeat an earlier request.
    EXPECT_FALSE(resolve("EPSG:3857").empty());
}
