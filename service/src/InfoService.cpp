/*
 * Describes an image as one JSON text: size, sample type, colour space, source format, compression
 * ratio and, unless the georeferencing is implicit, its coordinates. knownInfo only looks for a
 * text already kept with the cache; info opens the stage, tries the kept answers, and otherwise
 * stacks the requested filters and writes the text. Both build their lookup with answerKey, so a
 * new request parameter that changes the output has to enter that key. A finality flag travels
 * from buildGeoJson through writeInfoJson to info, which stores only final texts.
 */
#include "InfoService.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "georef/CoordinateSystemHelpers.h"
#include "DecodeService.h"
#include "foundation/Error.h"
#include "ImageCache.h"
#include "pipeline/ImageStageRef.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIPixel.h"
#include "PipelineParams.h"
#include "SourceQueries.h"
#include "ImageOpening.h"
#include "foundation/URI.h"

namespace Norvane {

namespace {

// The name written for a code that has none.
constexpr const char* kUnknownName = "UNKNOWN";

const char* sourceFormatName(SourceFormat format)
{
    switch (format) {
    case SourceFormat::QV4:
        return "QV4";
    case SourceFormat::QV3:
        return "QV3";
    case SourceFormat::QV2:
        return "QV2";
    case SourceFormat::CompositePyrion:
        return "Composite Pyrion";
    case SourceFormat::JPEG2000:
        return "JPEG2000";
    case SourceFormat::PNG:
        return "PNG";
    case SourceFormat::JPEG:
        return "JPEG";
    case SourceFormat::TIFF:
        return "TIFF";
    case SourceFormat::RAW:
        return "RAW";
    case SourceFormat::Unknown:
        break;
    }
    return "UNKNOWN";
}

bool isPyrionGeneration(SourceFormat format)
{
    return format == SourceFormat::QV4 || format == SourceFormat::QV3 || format == SourceFormat::QV2;
}

std::string formatRatio(double ratio)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", ratio);
    return text;
}

nlohmann::json cornerArray(const double* xs, const double* ys)
{
    nlohmann::json corners = nlohmann::json::array();
    for (int i = 0; i < 4; ++i) {
        corners.push_back(nlohmann::json::array({xs[i], ys[i]}));
    }
    return corners;
}

// Final is cleared when a lookup that a later request may still win failed:
// no EPSG code found, or no way to WGS 84 (GDAL's data missing, say).
nlohmann::json buildGeoJson(const NVIImageStage& head, bool& final)
{
    const NVIGeoCoord& g = head.getGeoCoord();
    nlohmann::json geo = nlohmann::json::object();
    geo["affine"] = {{"xorg", g.getX()},       {"yorg", g.getY()},       {"xres", g.getXRes()},
                     {"yres", g.getYRes()},    {"xrot", g.getXRot()},    {"yrot", g.getYRot()}};

    // The outer corners of the image: upper left, upper right, lower right,
    // lower left.
    const double w = head.getWidth();
    const double h = head.getHeight();
    // Whole coordinates fall on pixel centres, so the edges lie half a pixel out: a width of 100
    // runs from -0.5 to 99.5.
    const double cols[4] = {-0.5, w - 0.5, w - 0.5, -0.5};
    const double rows[4] = {-0.5, -0.5, h - 0.5, h - 0.5};
    double xs[4];
    double ys[4];
    for (int i = 0; i < 4; ++i) {
        g.pixelToGeo(cols[i], rows[i], 1.0, xs[i], ys[i]);
    }
    // Has to come before transformToWGS84, which overwrites xs and ys in place.
    geo["nativebounds"] = cornerArray(xs, ys);

    const char* wkt = g.getWKT();
    // With a null or empty WKT both crs and wgs84bounds are left out and final stays as it was, as
    // no lookup failed.
    if (wkt && *wkt) {
        nlohmann::json crs = {{"wkt", wkt}};
        // Starts negative so that a successful call which finds no code still counts as not found.
        std::int32_t code = -1;
        bool matches = false;
        if (wktToEPSGCode(wkt, code, matches) == NV_SUCCESS && code >= 0) {
            crs["epsgcode"] = code;
        } else {
            final = false;
        }
        geo["crs"] = std::move(crs);
        // Without a transformation the bounds are left out, silently.
        if (transformToWGS84(wkt, xs, ys, 4) == NV_SUCCESS) {
            geo["wgs84bounds"] = cornerArray(xs, ys);
        } else {
            final = false;
        }
    }
    return geo;
}

// The JSON of the head over a file of that size and time; returns whether it
// is final (see buildGeoJson).
bool writeInfoJson(std::string& json, const NVFileStat& s, NVIImageStage& head);

// The key of a description among the answers kept with a cached stage: what
// of the request shapes the head above the reader.
std::string answerKey(const char* crs, std::int32_t orientation)
{
    // Orientation 1 with the CRS EPSG:4326 gives "info 1 crs EPSG:4326", without a CRS just "info
    // 1". A null CRS and an empty one make different keys.
    std::string key = "info ";
    key += std::to_string(orientation);
    if (crs) {
        key += " crs ";
        key += crs;
    }
    return key;
}

} // namespace

const char* InfoService::dataTypeName(NVIDataType dataType)
{
    switch (dataType) {
    case NVI_UINT8:
        return "UINT8";
    case NVI_SINT8:
        return "SINT8";
    case NVI_UINT16:
        return "UINT16";
    case NVI_SINT16:
        return "SINT16";
    case NVI_UINT32:
        return "UINT32";
    case NVI_SINT32:
        return "SINT32";
    case NVI_FLOAT32:
        return "FLOAT32";
    case NVI_FLOAT64:
        return "FLOAT64";
    default:
        return nullptr;
    }
}

// Looks the code up in a table and checks the band count against the most that name can stand for:
// 0x0301 with 3 bands is RGB, with 5 it is MULTISPECTRAL. Fewer bands than the limit still pass.
// Null for a code not in the table.
const char* InfoService::colorSpaceName(NVIColorSpace colorSpace, std::uint16_t numBands)
{
    struct Row {
        NVIColorSpace code;
        const char* name;
        std::uint16_t maxBands;
    };
    constexpr std::uint16_t kAny = 0xFFFF;
    static constexpr Row kRows[] = {
        {0x0101, "GRAYSCALE", 1},      {0x0102, "PALETTE", 1},        {0x0301, "RGB", 3},
        {0x0302, "CMY", 3},            {0x0303, "YIQ", 3},            {0x0401, "RGBK", 4},
        {0x0402, "CMYK", 4},           {0x0403, "YIQK", 4},           {0xFF01, "MULTISPECTRAL", kAny},
        {0x1FF01, "MULTISPECTRAL", kAny}, {0x3FF01, "MULTISPECTRAL", kAny}, {0x10101, "GRAYSCALEA", 2},
        {0x10301, "RGBA", 4},          {0x10302, "CMYA", 4},          {0x10303, "YIQA", 4},
        {0x10401, "RGBKA", 5},         {0x10402, "CMYKA", 5},         {0x10403, "YIQKA", 5},
        {0x30101, "GRAYSCALEA_PM", 2}, {0x30301, "RGBA_PM", 4},       {0x30302, "CMYA_PM", 4},
        {0x30303, "YIQA_PM", 4},       {0x30401, "RGBKA_PM", 5},      {0x30402, "CMYKA_PM", 5},
        {0x30403, "YIQKA_PM", 5},
    };
    for (const Row& row : kRows) {
        if (row.code == colorSpace) {
            return numBands <= row.maxBands ? row.name : "MULTISPECTRAL";
        }
    }
    return nullptr;
}

// Alpha samples are skipped, so the array can be shorter than the band count: an RGBA pixel gives
// three values.
nlohmann::json InfoService::pixelToJson(const NVIPixel& pixel)
{
    nlohmann::json values = nlohmann::json::array();
    for (std::uint16_t band = 0; band < pixel.getNumBands(); ++band) {
        const NVISample& sample = pixel.getSample(band);
        if (sample.getColor() != NVI_COLOR_ALPHA && sample.getColor() != NVI_COLOR_PREMULTIPLIED_ALPHA) {
            values.push_back(sample.getValueAsDouble());
        }
    }
    return values;
}

void InfoService::buildInfoJson(std::string& json, const NVFileSpec& file, NVIImageStage& head)
{
    NVFileStat s;
    const NVStatus statStatus = file.stat(s);
    if (statStatus != NV_SUCCESS) {
        throwCouldNotGetFileStats(statStatus, file);
    }
    (void)writeInfoJson(json, s, head);
}

namespace {

bool writeInfoJson(std::string& json, const NVFileStat& s, NVIImageStage& head)
{
    const NVIPixel& p = head.getPixelProps();

    // The innermost stage (the reader itself, below any filters) and the one
    // directly above it.
    const NVIImageStage* base = &head;
    // Stays null when head is itself the reader; with two filters over the reader it ends on the
    // lower one.
    const NVIImageStage* aboveBase = nullptr;
    while (const NVIImageStage* previous = base->getPreviousStage()) {
        aboveBase = base;
        base = previous;
    }

    // A file of no bytes has no ratio to speak of.
    const double fileSize = static_cast<double>(s.size);
    // Measured at the reader, so reprojection or orientation above it leaves the ratio unchanged:
    // 30,000,000 bytes over a 2,000,000 byte file give 15.0.
    const double uncompressed = static_cast<double>(base->getUncompressedSizeWithoutAlpha());
    std::string ratio = formatRatio(s.size > 0 ? uncompressed / fileSize : 0.0);

    const SourceFormat format = getSourceFormat(*base, aboveBase);
    if (isPyrionGeneration(format)) {
        // The whole image at magnification 1.0: if the reader reports no modification there other
        // than NVI_MOD_OPAQUE_ALPHA, the word replaces the number. Any other flag keeps the ratio.
        const NVIScene whole(0.0, 0.0, base->getWidth(), base->getHeight(), 1.0);
        if ((base->getModifications(whole) & ~NVI_MOD_OPAQUE_ALPHA) == 0) {
            ratio = "lossless";
        }
    }

    // Both names can be null, which must not reach the JSON as a C string; hence the fallback
    // below.
    const char* dataType = InfoService::dataTypeName(p.getDataType());
    // NVI_CS_PREMULTIPLIED is masked off the code and the bands are counted without alpha, so an
    // alpha band cannot push a name past its limit to MULTISPECTRAL.
    const char* colorSpace = InfoService::colorSpaceName(p.getColorSpace() & ~NVI_CS_PREMULTIPLIED, p.getNumBandsWithoutAlpha());
    // A negative size or time is written as 0, since a cast to unsigned would turn it into a huge
    // number.
    nlohmann::json image = {
        {"width", head.getWidth()},
        {"height", head.getHeight()},
        {"datatype", dataType ? dataType : kUnknownName},
        {"numberofbands", p.getNumBandsWithoutAlpha()},
        {"colorspace", colorSpace ? colorSpace : kUnknownName},
        {"alpha", (p.getColorSpace() & NVI_CS_PREMULTIPLIED) != 0},
        {"inputformat", sourceFormatName(format)},
        {"compressionratio", ratio},
        {"filesize", static_cast<std::uint64_t>(s.size > 0 ? s.size : 0)},
        {"timestamp", static_cast<std::uint64_t>(s.modifyTime > 0 ? s.modifyTime : 0)},
    };
    if (const NVIPixel* noData = head.getNoDataPixel()) {
        image["nodata"] = InfoService::pixelToJson(*noData);
    }

    nlohmann::json root = {{"image", std::move(image)}};
    // Only buildGeoJson can clear this, so an image with implicit coordinates is final at once.
    bool final = true;
    if (!head.isGeoCoordImplicit()) {
        root["geo"] = buildGeoJson(head, final);
    }
    // nlohmann's objects keep their keys sorted, so every level comes out in
    // alphabetical order.
    json = root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return final;
}

} // namespace

// A lookup without opening the image; it has to use the same key as info. Requests that do not
// cache the reader skip it and get false.
bool InfoService::knownInfo(ImageCache& cache, std::string& json, const URI& location, const PipelineParams& params)
{
    if (!params.getCacheReader()) {
        return false;
    }
    return cache.findAnswer(location, answerKey(params.getCrs(), params.getOrientation()), json);
}

void InfoService::info(ImageCache& cache, std::string& json, const URI& location, const PipelineParams& params)
{
    ImageStageRef head;
    CachedStageState cached;
    cache.getImageReader(head, location, false, params.getCacheReader(), &cached);

    // The description depends on the stage, the file's size and time (both
    // checked by the cache against the stage) and the request's reprojection
    // and orientation: the same request of the same stage gets the text of
    // the first one.
    const std::string key = answerKey(params.getCrs(), params.getOrientation());
    // A hit returns before any filter is pushed, as the key already covers the reprojection and
    // orientation.
    if (cached.answers && cached.answers->find(key, json)) {
        return;
    }

    if (const char* crs = params.getCrs()) {
        // Each filter goes on top of head, so the RPC warp sits below the reprojection, and the
        // orientation filter above both.
        DecodeService::pushRPCWarpFilter(head, ResampleMethod::BILINEAR);
        DecodeService::pushReprojection(head, crs, ResampleMethod::BILINEAR, 1.0, true, false);
    }

    const std::int32_t orientation = params.getOrientation();
    if (orientation == 0) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("invalid orientation");
    }
    const NVStatus orientationStatus = formatTable().pushApplyOrientationFilter(head, orientation);
    if (orientationStatus != NV_SUCCESS) {
        throw NV_ERROR(orientationStatus).appendf("could not add orientation filter");
    }

    NVFileSpec file;
    const NVStatus fileStatus = location.toFileSpec(file, NVFileSpec::kUTF8);
    if (fileStatus != NV_SUCCESS) {
        throw NV_ERROR(fileStatus).appendf("could not create filespec");
    }
    // Without a size and time from the cache, the file is asked now and the text is not stored.
    if (!cached.fileKnown) {
        buildInfoJson(json, file, *head.stage);
        return;
    }
    // The write must stay the left operand: json is needed even when there is no answer store. A
    // text that is not final is returned but not kept, so a later request tries the failed lookups
    // again.
    if (writeInfoJson(json, cached.file, *head.stage) && cached.answers) {
        cached.answers->store(key, json);
    }
}

} // namespace Norvane
