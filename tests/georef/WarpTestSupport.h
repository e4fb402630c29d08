/*
 * Supports tests that hold a warped read against a reference raster sample by sample. A RasterSpec
 * is rendered to disk by writeGeoTIFF, openWithGDAL turns the file into an image stage, and
 * readInStrips pulls a scene of any stage into one buffer. For the reference side, gridOptions
 * spells out the same output grid as command-line text, readRaster loads a resulting file, and
 * compare reduces the two sample sets to an Agreement. Failures come back as false, null or a
 * status, so a test must check each step before using its result.
 */
#pragma once
// Fixtures and oracles for the warp tests: georeferenced rasters written by
// GDAL at test time, the filter output read strip by strip, and gdalwarp's
// output on the same grid read back through GDAL.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cpl_string.h>
#include <gdal.h>
#include <ogr_spatialref.h>

#include "formats/gdal/GDALImageReader.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVISceneBuffer.h"
#include "RasterTestSupport.h"
#include "TestPipeline.h"

namespace NorvaneTest {

using Generator = std::function<double(int band, int col, int row)>;

// A smooth pattern (neighbours still differ) inside 1..255, so 0 only ever
// means "outside the image".
inline double smoothPattern(int band, int col, int row)
{
    // The product of sine and cosine stays within -1..1, so values lie in 28..228 and fit GDT_Byte
    // without clamping. Rounding makes them whole, so integer and floating-point rasters hold the
    // same numbers.
    return std::round(128.0 + 100.0 * std::sin(col / 6.0 + band) * std::cos(row / 8.0 - band));
}

struct RasterSpec {
    int width = 0;
    int height = 0;
    int bands = 1;
    GDALDataType type = GDT_Byte;
    // GDAL's order: origin x, pixel width, row rotation, origin y, column rotation, pixel height.
    // The default puts the outer corner of the top left pixel at (0, 0) with rows running
    // downwards, so the first pixel's centre is (0.5, -0.5).
    double geoTransform[6] = {0, 1, 0, 0, 0, -1};
    bool hasGeoTransform = true;
    std::string srs;                 // any text GDAL's SetFromUserInput takes; empty: none
    std::vector<std::string> rpc;    // "KEY=value" items of the RPC domain
    // Applied to the last band only, for instance to mark it as alpha; GCI_Undefined leaves the
    // driver's own choice.
    GDALColorInterp lastBandInterpretation = GCI_Undefined;
    Generator generator = smoothPattern;
};

// Writes the raster as a GeoTIFF with GDAL itself; true on success.
inline bool writeGeoTIFF(const std::string& path, const RasterSpec& spec)
{
    registerAllGDALDrivers();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (!driver)
        return false;
    GDALDatasetH ds = GDALCreate(driver, path.c_str(), spec.width, spec.height, spec.bands, spec.type, nullptr);
    if (!ds)
        return false;
    // From here on a failure only clears ok, which skips the remaining steps, so that the dataset
    // is still closed at the end.
    bool ok = true;
    if (spec.hasGeoTransform)
        ok = GDALSetGeoTransform(ds, const_cast<double*>(spec.geoTransform)) == CE_None;
    if (ok && !spec.srs.empty()) {
        OGRSpatialReference srs;
        char* wkt = nullptr;
        ok = srs.SetFromUserInput(spec.srs.c_str()) == OGRERR_NONE && srs.exportToWkt(&wkt) == OGRERR_NONE &&
             GDALSetProjection(ds, wkt) == CE_None;
        // The WKT string is allocated by GDAL and must go back through CPLFree, which accepts null
        // when the export was never reached.
        CPLFree(wkt);
    }
    if (ok && !spec.rpc.empty()) {
        char** items = nullptr;
        // CSLAddString may reallocate the list, so its return value has to replace the pointer
        // each time.
        for (const std::string& item : spec.rpc)
            items = CSLAddString(items, item.c_str());
        ok = GDALSetMetadata(ds, items, "RPC") == CE_None;
        CSLDestroy(items);
    }
    // One row of doubles serves every type: GDALRasterIO converts from GDT_Float64 to the band's
    // own type as it writes.
    std::vector<double> row(spec.width);
    for (int b = 0; ok && b < spec.bands; ++b) {
        // GDAL counts bands from 1, while the generator receives them from 0.
        GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
        if (b == spec.bands - 1 && spec.lastBandInterpretation != GCI_Undefined)
            GDALSetRasterColorInterpretation(band, spec.lastBandInterpretation);
        for (int r = 0; ok && r < spec.height; ++r) {
            for (int c = 0; c < spec.width; ++c)
                row[c] = spec.generator(b, c, r);
            ok = GDALRasterIO(band, GF_Write, 0, r, spec.width, 1, row.data(), spec.width, 1, GDT_Float64, 0, 0) ==
                 CE_None;
        }
    }
    // Closing flushes cached blocks and the TIFF directory; the file is not complete for a reader
    // before this.
    GDALClose(ds);
    return ok;
}

// Stages are given back through release() rather than delete, so a StagePtr needs this deleter.
struct ReaderRelease {
    void operator()(Norvane::NVIImageStage* stage) const
    {
        if (stage)
            stage->release();
    }
};
using StagePtr = std::unique_ptr<Norvane::NVIImageStage, ReaderRelease>;

inline StagePtr openWithGDAL(const std::string& path)
{
    Norvane::GDALImageReader* reader = Norvane::GDALImageReader::create();
    if (!reader)
        return nullptr;
    // Ownership is taken before initialize, so a file that cannot be opened still has its reader
    // released on the early return.
    StagePtr held(reader);
    if (reader->initialize(Norvane::NVFileSpec(path.c_str(), Norvane::NVFileSpec::kUTF8), false, true) != 0)
        return nullptr;
    return held;
}

// Reads the scene of a stage strip by strip, as a writer does.
inline Norvane::NVStatus readInStrips(Norvane::NVIImageStage& stage, const Norvane::NVIScene& scene,
                                      std::uint32_t stripHeight, std::unique_ptr<Norvane::NVISceneBuffer>& buffer)
{
    using namespace Norvane;
    const std::uint32_t cols = std::uint32_t(scene.getNumCols());
    const std::uint32_t rows = std::uint32_t(scene.getNumRows());
    buffer = std::make_unique<NVISceneBuffer>(stage.getPixelProps(), cols, rows);
    if (NVStatus status = stage.setStripHeight(stripHeight))
        return status;
    NVStatus status = stage.readBegin(stage.getPixelProps(), scene);
    if (status != 0)
        return status;
    for (std::uint32_t i = 0; i < stage.getNumStrips() && status == 0; ++i) {
        const NVIScene strip = stage.getStripScene(i);
        // The strip's position is absolute, the buffer's rows start at the scene's top: with a
        // scene from row 100, a strip at row 116 lands at buffer row 16.
        NVISceneBuffer window(*buffer, 0, std::uint32_t(strip.getUpperLeftRow() - scene.getUpperLeftRow()),
                              std::uint32_t(strip.getNumCols()), std::uint32_t(strip.getNumRows()));
        status = stage.readStrip(window, strip);
    }
    // Once readBegin has succeeded, readEnd runs even after a failed strip; the strip's status
    // then takes precedence over the one from readEnd.
    const NVStatus end = stage.readEnd();
    return status != 0 ? status : end;
}

// Every band of a raster file as doubles, band after band.
struct RasterValues {
    int width = 0;
    int height = 0;
    int bands = 0;
    std::vector<double> values;
    double at(int band, int col, int row) const
    {
        // Bands are stored whole, row by row: in a 4 x 3 raster, band 1, column 2, row 1 is at (1
        // * 3 + 1) * 4 + 2 = 18. Indices count from 0 and must be in range.
        return values[(std::size_t(band) * height + row) * width + col];
    }
};

inline bool readRaster(const std::string& path, RasterValues& raster)
{
    registerAllGDALDrivers();
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds)
        return false;
    raster.width = GDALGetRasterXSize(ds);
    raster.height = GDALGetRasterYSize(ds);
    raster.bands = GDALGetRasterCount(ds);
    raster.values.assign(std::size_t(raster.width) * raster.height * raster.bands, 0.0);
    bool ok = true;
    for (int b = 0; ok && b < raster.bands; ++b)
        ok = GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Read, 0, 0, raster.width, raster.height,
                          raster.values.data() + std::size_t(b) * raster.width * raster.height, raster.width,
                          raster.height, GDT_Float64, 0, 0) == CE_None;
    GDALClose(ds);
    return ok;
}

// gdalwarp's -te and -ts of the grid a placement (pixel centres) and size
// describe.
inline std::string gridOptions(const Norvane::NVIGeoCoord& g, std::uint32_t width, std::uint32_t height)
{
    // A placement names the centre of the first pixel, while -te wants outer edges, hence the half
    // pixel. getYRes() is negative for a north-up grid, so subtracting half of it moves up: centre
    // (0.5, -0.5), resolution (1, -1) and size 4 x 3 give "-te 0 -3 4 0 -ts 4 3".
    const double xmin = g.getX() - g.getXRes() / 2.0;
    const double ymax = g.getY() - g.getYRes() / 2.0;
    const double xmax = xmin + width * g.getXRes();
    const double ymin = ymax + height * g.getYRes();
    std::ostringstream text;
    // 17 significant digits let a double survive the trip through text, so gdalwarp works on the
    // identical grid.
    text.precision(17);
    text << "-te " << xmin << ' ' << ymin << ' ' << xmax << ' ' << ymax << " -ts " << width << ' ' << height;
    return text.str();
}

// Share of samples equal in both, and the largest difference of samples for
// which keep(band, col, row) holds.
struct Agreement {
    double equalShare = 0.0;
    double maxDifference = 0.0;
};

// The reference raster sets the bands, rows and columns visited, so ours must be at least as
// large. Without keep every sample counts.
inline Agreement compare(const Norvane::NVISceneBuffer& ours, const RasterValues& theirs,
                         const std::function<bool(int, int, int)>& keep = nullptr)
{
    Agreement result;
    std::size_t equal = 0;
    std::size_t total = 0;
    for (int b = 0; b < theirs.bands; ++b)
        for (int r = 0; r < theirs.height; ++r)
            for (int c = 0; c < theirs.width; ++c) {
                if (keep && !keep(b, c, r))
                    continue;
                const double a = Norvane::test::sampleAt(ours, std::uint32_t(c), std::uint32_t(r), std::uint16_t(b));
                const double d = std::fabs(a - theirs.at(b, c, r));
                equal += d == 0.0;
                ++total;
                result.maxDifference = std::max(result.maxDifference, d);
            }
    // With nothing kept the share is 0 rather than 1, so a filter that rejects everything cannot
    // look like full agreement, although maxDifference is 0 then too.
    result.equalShare = total ? double(equal) / double(total) : 0.0;
    return result;
}

} // namespace NorvaneTest
