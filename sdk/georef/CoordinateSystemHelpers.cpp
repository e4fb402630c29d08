#include "georef/CoordinateSystemHelpers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include <cpl_conv.h>
#include <gdal_version.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>

#include "georef/BoundedLRUCache.h"
#include "georef/NVGDALAccessGuard.h"

namespace Norvane {

const char kBuiltinWGS84WKT[] =
    "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],"
    "AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],"
    "UNIT[\"degree\",0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],AUTHORITY[\"EPSG\",\"4326\"]]";

namespace {

// Both caches are keyed by texts that requests and files supply, so they are
// bounded: at most this many entries, and texts above the size limit are
// resolved every time instead of being kept.
constexpr std::size_t kMaxCacheEntries = 1024;
constexpr std::size_t kMaxCachedTextBytes = 16384;

constexpr double kProj4Tolerance = 1e-9;

// Read and written only under the GDAL mutex. Never destroyed, like the mutex.
BoundedLRUCache<std::string>& userInputWKTCache()
{
    static auto* cache = new BoundedLRUCache<std::string>(kMaxCacheEntries, kMaxCachedTextBytes);
    return *cache;
}

BoundedLRUCache<EPSGCacheEntry>& wktEPSGCache()
{
    static auto* cache = new BoundedLRUCache<EPSGCacheEntry>(kMaxCacheEntries, kMaxCachedTextBytes);
    return *cache;
}

struct SpatialReferenceRelease {
    void operator()(OGRSpatialReference* srs) const { srs->Release(); }
};
using SpatialReferencePtr = std::unique_ptr<OGRSpatialReference, SpatialReferenceRelease>;

struct CPLFreeText {
    void operator()(char* text) const { CPLFree(text); }
};
using GDALText = std::unique_ptr<char, CPLFreeText>;

// A spatial reference parsed from WKT; null when the text does not parse.
SpatialReferencePtr newSpatialReference(const char* wkt)
{
    SpatialReferencePtr srs(new (std::nothrow) OGRSpatialReference());
    if (!srs || srs->importFromWkt(wkt) != OGRERR_NONE)
        return nullptr;
    return srs;
}

// The value after "key=" up to the next separator of PROJ strings or WKT.
std::string parameterValue(const std::string& text, std::size_t valueStart)
{
    const std::size_t end = text.find_first_of(" \t\r\n\",]'", valueStart);
    return text.substr(valueStart, end == std::string::npos ? std::string::npos : end - valueStart);
}

// PROJ opens files named inside a PROJ string even when GDAL is told not to
// read files: "+init=<file>:<key>" reads a definition file (found relative to
// the working directory too) and a grid given as a path is opened as given.
// Only the init names that PROJ answers from its own database, and grids by
// plain name from PROJ's data directories, may come from a user.
bool namesFilesForProj(const char* text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::size_t pos = lower.find("init="); pos != std::string::npos; pos = lower.find("init=", pos + 1)) {
        const std::string value = parameterValue(lower, pos + 5);
        const std::string file = value.substr(0, value.find(':'));
        if (file != "epsg" && file != "ignf")
            return true;
    }
    for (std::size_t pos = lower.find("grids="); pos != std::string::npos; pos = lower.find("grids=", pos + 1)) {
        if (parameterValue(lower, pos + 6).find_first_of("/\\") != std::string::npos)
            return true;
    }
    return false;
}

// The WKT GDAL makes of a user's text, or an empty text. Under the guard.
std::string resolveUserInput(const char* userText)
{
    if (namesFilesForProj(userText))
        return {};
    static const char* const kNoFileOrNetwork[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
    OGRSpatialReference srs;
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 9, 0)
    const OGRErr parsed = OSRSetFromUserInputEx(OGRSpatialReference::ToHandle(&srs), userText, kNoFileOrNetwork);
#else
    // The C entry point with options arrives in GDAL 3.9; this is the same call.
    const OGRErr parsed = srs.SetFromUserInput(userText, kNoFileOrNetwork);
#endif
    if (parsed != OGRERR_NONE || srs.Validate() != OGRERR_NONE)
        return {};
    char* exported = nullptr;
    const OGRErr result = srs.exportToWkt(&exported);
    GDALText wkt(exported);
    if (result != OGRERR_NONE || !wkt)
        return {};
    return std::string(wkt.get());
}

bool isProj4NumberChar(char c)
{
    return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'E' || c == 'e';
}

// Parses a number at text as strtod would in the "C" locale (leading white
// space, an optional sign, digits, fraction, exponent), whatever the thread's
// locale; end is left at text when nothing parses.
double parseProj4Number(const char* text, const char*& end)
{
    const char* start = text;
    while (std::isspace(static_cast<unsigned char>(*start)))
        ++start;
    if (*start == '+' && start[1] != '-' && start[1] != '+')
        ++start;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(start, start + std::strlen(start), value, std::chars_format::general);
    if (ec == std::errc::invalid_argument) {
        end = text;
        return 0.0;
    }
    // Out of range still consumed a number; it compares by its infinity.
    if (ec == std::errc::result_out_of_range)
        value = (*start == '-') ? -HUGE_VAL : HUGE_VAL;
    end = ptr;
    return value;
}

// "WGS84" as GDAL resolves it, found once for the process.
const std::string* resolvedWGS84()
{
    static std::atomic<const std::string*> resolved{nullptr};
    if (const std::string* wkt = resolved.load(std::memory_order_acquire))
        return wkt;
    // The GDAL mutex, not a lock of our own: callers may already hold it, and a
    // second lock taken in the other order could deadlock against them.
    NVMutexLocker lock(getGDALMutex());
    if (const std::string* wkt = resolved.load(std::memory_order_relaxed))
        return wkt;
    std::string wkt;
    if (userInputToWKT("WGS84", wkt) != NV_SUCCESS)
        return nullptr; // tried again on the next call
    const std::string* kept = new (std::nothrow) std::string(std::move(wkt));
    resolved.store(kept, std::memory_order_release);
    return kept;
}

} // namespace

NVStatus checkGDALData()
{
    const char* option = CPLGetConfigOption("GDAL_DATA", nullptr);
    if (!option)
        return NV_GEO_GDAL_DATA_NOT_SET;
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::path(option), ec) ? NV_SUCCESS
                                                                           : NV_GEO_GDAL_DATA_NOT_SET;
}

NVStatus userInputToWKT(const char* userText, std::string& wkt)
{
    wkt.clear();
    if (!userText)
        return NV_NULL_POINTER;
    try {
        if (std::strcmp(userText, "EPSG:4326") == 0) {
            wkt = kBuiltinWGS84WKT;
            return NV_SUCCESS;
        }
        if (NVStatus status = checkGDALData(); status != NV_SUCCESS)
            return status;

        NVGDALAccessGuard guard;
        const std::string key(userText);
        if (const std::string* cached = userInputWKTCache().find(key)) {
            wkt = *cached;
            return NV_SUCCESS;
        }
        // A failed text is not kept: it is resolved again next time (and may
        // succeed once GDAL's data directory is fixed).
        std::string resolved = resolveUserInput(userText);
        if (resolved.empty())
            return NV_GEO_INVALID_SRS;
        userInputWKTCache().insert(key, resolved);
        wkt = std::move(resolved);
        return NV_SUCCESS;
    } catch (const std::bad_alloc&) {
        wkt.clear();
        return NV_OUT_OF_MEMORY;
    }
}

NVStatus wktToEPSGCode(const char* wkt, std::int32_t& code, bool& matches)
{
    code = -1;
    matches = false;
    if (!wkt)
        return NV_NULL_POINTER;
    try {
        NVGDALAccessGuard guard;
        const std::string key(wkt);
        EPSGCacheEntry entry;
        if (const EPSGCacheEntry* cached = wktEPSGCache().find(key)) {
            entry = *cached;
        } else {
            if (SpatialReferencePtr srs = newSpatialReference(wkt)) {
                if (!entry.identify(*srs) && srs->IsCompound()) {
                    // The horizontal part of a compound system: the compound
                    // one without its vertical part.
                    SpatialReferencePtr horizontal(srs->Clone());
                    if (horizontal && horizontal->StripVertical() == OGRERR_NONE)
                        entry.identify(*horizontal);
                }
            }
            // Without a code nothing is final: the WKT is evaluated again.
            if (entry.code != -1)
                wktEPSGCache().insert(key, entry);
        }
        code = entry.code;
        matches = entry.matches;
        return entry.status;
    } catch (const std::bad_alloc&) {
        code = -1;
        matches = false;
        return NV_OUT_OF_MEMORY;
    }
}

bool isSameCRS(const char* wktA, const char* wktB, bool useProj4Fallback)
{
    if (!wktA && !wktB)
        return true;
    if (!wktA || !wktB)
        return false;
    if (std::strcmp(wktA, wktB) == 0)
        return true;
    try {
        NVGDALAccessGuard guard;
        SpatialReferencePtr a = newSpatialReference(wktA);
        SpatialReferencePtr b = newSpatialReference(wktB);
        return isSameSpatialReference(a.get(), b.get(), useProj4Fallback);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool isSameSpatialReference(const OGRSpatialReference* a, const OGRSpatialReference* b, bool useProj4Fallback)
{
    NVGDALAccessGuard guard;
    if (!a && !b)
        return true;
    if (!a || !b)
        return false;
    if (a->IsSame(b))
        return true;
    if (!useProj4Fallback)
        return false;

    char* exportedA = nullptr;
    char* exportedB = nullptr;
    const OGRErr errA = a->exportToProj4(&exportedA);
    const OGRErr errB = b->exportToProj4(&exportedB);
    GDALText proj4A(exportedA);
    GDALText proj4B(exportedB);
    if (errA != OGRERR_NONE || errB != OGRERR_NONE || !proj4A || !proj4B)
        return false;
    if (proj4TextsMatch(proj4A.get(), proj4B.get(), kProj4Tolerance))
        return true;
    const std::vector<std::string> tokensA = splitProj4Tokens(proj4A.get());
    const std::vector<std::string> tokensB = splitProj4Tokens(proj4B.get());
    if (tokensA.empty() || tokensA.size() != tokensB.size())
        return false;
    for (std::size_t i = 0; i < tokensA.size(); ++i)
        if (!proj4TextsMatch(tokensA[i].c_str(), tokensB[i].c_str(), kProj4Tolerance))
            return false;
    return true;
}

bool proj4TextsMatch(const char* a, const char* b, double tolerance)
{
    while (*a && *b) {
        std::size_t passed = 0;
        while (*a && *a == *b) {
            ++a;
            ++b;
            ++passed;
        }
        if (!*a && !*b)
            return true;
        if (!isProj4NumberChar(*a) && !isProj4NumberChar(*b))
            return false;
        // Back to the start of the number both sides are in.
        while (passed > 0 && isProj4NumberChar(a[-1])) {
            --a;
            --b;
            --passed;
        }
        const char* endA = a;
        const char* endB = b;
        const double x = parseProj4Number(a, endA);
        const double y = parseProj4Number(b, endB);
        if (endA == a || endB == b)
            return false;
        if (!(std::fabs(x - y) <= std::fabs(x + y) * tolerance) && x != y)
            return false;
        a = endA;
        b = endB;
    }
    return true;
}

std::vector<std::string> splitProj4Tokens(const std::string& text)
{
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    // The first token starts at the first character, even when that is white
    // space (the token is then empty); later ones after each run of it.
    while (true) {
        std::size_t end = pos;
        while (end < text.size() && !isSpace(text[end]))
            ++end;
        std::string token = text.substr(pos, end - pos);
        if (token.compare(0, 7, "+lat_1=") == 0 || token.compare(0, 7, "+lat_2=") == 0)
            token[5] = 'X';
        tokens.push_back(std::move(token));
        while (end < text.size() && isSpace(text[end]))
            ++end;
        if (end >= text.size())
            break;
        pos = end;
    }
    // std::string compares as unsigned bytes.
    std::sort(tokens.begin(), tokens.end());
    return tokens;
}

bool isWGS84(const char* wkt)
{
    const std::string* wgs84 = resolvedWGS84();
    if (!wgs84 || !wkt)
        return false;
    return isSameCRS(wgs84->c_str(), wkt, true);
}

NVStatus wktWithProj4Extension(std::string& out, const char* wkt, const char* gridName)
{
    if (!wkt)
        return NV_FAILURE;
    try {
        // Works on an object of its own, so no process lock; numbers and
        // messages are still kept in check for the calling thread.
        NVGDALDatasetGuard guard;
        OGRSpatialReference srs;
        srs.importFromWkt(wkt);
        if (srs.Validate() != OGRERR_NONE)
            return NV_FAILURE;
        char* exported = nullptr;
        const OGRErr err = srs.exportToProj4(&exported);
        GDALText proj4Text(exported);
        if (err != OGRERR_NONE || !proj4Text)
            return NV_FAILURE;
        std::string proj4 = proj4Text.get();
        if (gridName && *gridName) {
            const std::size_t noDefs = proj4.find("+no_defs");
            if (noDefs != std::string::npos) {
                proj4.insert(noDefs, std::string("+nadgrids=") + gridName + " ");
            } else {
                if (!proj4.empty() && proj4.back() != ' ')
                    proj4 += ' ';
                proj4 += std::string("+nadgrids=") + gridName;
            }
        }
        srs.SetExtension("PROJCS", "PROJ4", proj4.c_str()); // a geographic system has no PROJCS: ignored
        char* exportedWkt = nullptr;
        const OGRErr wktErr = srs.exportToWkt(&exportedWkt);
        GDALText newWkt(exportedWkt);
        if (wktErr == OGRERR_NONE && newWkt)
            out = newWkt.get();
        return NV_SUCCESS;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
}

} // namespace Norvane
