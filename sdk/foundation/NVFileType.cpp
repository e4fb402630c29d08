/*
 * Resolves a file suffix, a type name or a keyword to an NVFileType, and sorts types into point
 * clouds and rasters. The lookups compare text without regard to ASCII case and walk a fixed order
 * in which the first match wins. Content is read when getFileTypeFromSpec meets an "xml" suffix,
 * or when both suffix-driven resolvers run out of earlier matches and fall back on looksLikeCadrg.
 * A file that cannot be opened is not reported as an error; it just matches no content test. The
 * tables are constant, so the calls share no changing state.
 */
#include "foundation/NVFileType.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "foundation/NVFileSpec.h"

namespace Norvane {

namespace {

// Walks both texts in step until one ends or a pair differs. Null equals nothing, not even another
// null, so callers can pass a missing suffix or keyword straight through.
bool equalsIgnoringCase(const char* a, const char* b)
{
    if (!a || !b) {
        return false;
    }
    // Folds A to Z only, independent of the locale: 'T' (84) becomes 116, 't'. Bytes of 128 and
    // above, such as UTF-8 sequences, must match exactly.
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
    for (; *a && *b; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    // At least one text has ended here, so this is true only if both have: "tif" against "tiff"
    // compares the terminator with 'f' and fails.
    return *a == *b;
}

bool isOneOf(const char* suffix, std::initializer_list<const char*> list)
{
    for (const char* candidate : list) {
        if (equalsIgnoringCase(suffix, candidate)) {
            return true;
        }
    }
    return false;
}

// Lets unique_ptr close the stream on each return path. unique_ptr does not call its deleter for a
// null pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Up to `capacity` bytes from the start of the file; 0 when it cannot be read.
std::size_t readHead(const NVFileSpec& file, char* buffer, std::size_t capacity)
{
    std::unique_ptr<std::FILE, FileCloser> f(file.fopen("rb"));
    if (!f) {
        return 0;
    }
    // The count may be below the capacity for a short file, and no terminator is added, so callers
    // must pass the count along with the buffer.
    return std::fread(buffer, 1, capacity, f.get());
}

} // namespace

// Returns a static string the caller must not free, or null for a value outside the table.
const char* getFileTypeName(NVFileType type)
{
    // Indexed by the numeric value of NVFileType, so a new type must be added here at the position
    // matching its enum value, or later names shift.
    static constexpr const char* kNames[] = {
        "INVALID", "TIFF",   "JPEG",  "RAST",       "NITF", "DOQ",  "DOQNC", "BBB",  "LAN",    "BMP",
        "IMG",     "JP2",    "AUX",   "DTED",       "ECW",  "PNG",  "CADRG", "PCIDSK", "DIMAP", "Camera Raw",
        "LAS",     "LAZ",    "BPF",   "TXT",        "LIST", "PYRION", "INDEX", "SHAPEFILE", "GML", "nullptr",
    };
    // An enum can hold a value with no enumerator, so the range is tested on the signed number,
    // which also catches negatives.
    const auto index = static_cast<std::int32_t>(type);
    if (index < 0 || index >= static_cast<std::int32_t>(std::size(kNames))) {
        return nullptr;
    }
    return kNames[index];
}

// These predicates expect the suffix without its dot: "tif" matches, ".tif" does not. A null
// suffix gives false.
bool isTiffExtension(const char* s) { return isOneOf(s, {"tif", "tiff", "tifw", "tifg"}); }
bool isJpegExtension(const char* s) { return isOneOf(s, {"jpg", "jpeg"}); }
bool isPngExtension(const char* s) { return isOneOf(s, {"png"}); }
bool isJpeg2000Extension(const char* s) { return isOneOf(s, {"jp2", "jpc", "jpx", "jpf", "j2k"}); }
bool isPyrionExtension(const char* s) { return isOneOf(s, {"pyr", "qv4", "qv3", "qv2"}); }
bool isDoqExtension(const char* s) { return isOneOf(s, {"nes", "ses", "sws", "nws", "doq"}); }
// "raw" is listed for camera raw as well, so the order in which a caller asks the two predicates
// decides its type.
bool isBandFileExtension(const char* s) { return isOneOf(s, {"bip", "bsq", "bil", "raw", "bbb"}); }

bool isCameraRawExtension(const char* s)
{
    return isOneOf(s, {"bay", "bmq", "cr2", "crw", "cs1", "dc2", "dcr", "dng", "erf", "fff",
                       "hdr", "k25", "kdc", "mdc", "mos", "mrw", "nef", "orf", "pef", "pxn",
                       "raf", "raw", "rdc", "sr2", "srf", "x3f", "arw", "3fr", "cine", "ia",
                       "kc2", "mef", "nrw", "qtk", "rw2", "sti", "rwl", "srw", "iiq", "ori"});
}

// Case-sensitive search bounded by the length, so the bytes need no terminator and may contain
// zeros. An empty buffer contains nothing.
bool bufferContains(const void* bytes, std::size_t length, const char* text)
{
    if (!bytes || length == 0 || !text) {
        return false;
    }
    const std::string_view haystack(static_cast<const char*>(bytes), length);
    return haystack.find(text) != std::string_view::npos;
}

// Tells XML files apart by a marker in the first 4096 bytes. A marker that starts at byte 4090 is
// cut off by the buffer and not found; no marker or an unreadable file gives Invalid.
NVFileType sniffXmlFileType(const NVFileSpec& file)
{
    char head[4096];
    const std::size_t n = readHead(file, head, sizeof head);
    if (bufferContains(head, n, "<Dimap_Document")) {
        return NVFileType::DIMAP;
    }
    if (bufferContains(head, n, "<!DOCTYPE Table_of_Contents")) {
        return NVFileType::CADRG;
    }
    return NVFileType::Invalid;
}

// A "toc" suffix settles the answer without opening the file.
bool looksLikeCadrg(const NVFileSpec& file)
{
    if (equalsIgnoringCase(file.getSuffix(), "toc")) {
        return true;
    }
    // The buffer is exactly as long as "NITF", so the search can only succeed at offset 0.
    // Enlarging it would also accept the text further into the file.
    char head[4];
    const std::size_t n = readHead(file, head, sizeof head);
    return bufferContains(head, n, "NITF");
}

NVFileType getFileTypeFromSpec(const NVFileSpec& file)
{
    // Order matters: raw and mos are camera-raw suffixes too, but give BBB
    // and AUX here.
    const char* s = file.getSuffix();
    if (isTiffExtension(s)) return NVFileType::TIFF;
    if (isJpegExtension(s)) return NVFileType::JPEG;
    if (isPyrionExtension(s)) return NVFileType::PYRION;
    if (isJpeg2000Extension(s)) return NVFileType::JP2;
    if (isBandFileExtension(s)) return NVFileType::BBB;
    if (isPngExtension(s)) return NVFileType::PNG;
    if (isDoqExtension(s)) return NVFileType::DOQ;
    if (isOneOf(s, {"aux", "mos"})) return NVFileType::AUX;
    if (isOneOf(s, {"ras"})) return NVFileType::RAST;
    if (isOneOf(s, {"ntf", "nsf"})) return NVFileType::NITF;
    if (isOneOf(s, {"lan"})) return NVFileType::LAN;
    if (isOneOf(s, {"bmp"})) return NVFileType::BMP;
    if (isOneOf(s, {"img"})) return NVFileType::IMG;
    if (isOneOf(s, {"dt0", "dt1", "dt2"})) return NVFileType::DTED;
    if (isOneOf(s, {"ecw"})) return NVFileType::ECW;
    if (isOneOf(s, {"pix"})) return NVFileType::PCIDSK;
    // Returns the sniffed result even when it is Invalid, so an XML file does not reach the later
    // tests.
    if (isOneOf(s, {"xml"})) return sniffXmlFileType(file);
    if (isOneOf(s, {"dim"})) return NVFileType::DIMAP;
    if (isOneOf(s, {"las"})) return NVFileType::LAS;
    if (isOneOf(s, {"laz"})) return NVFileType::LAZ;
    if (isOneOf(s, {"bpf"})) return NVFileType::BPF;
    if (isOneOf(s, {"txt"})) return NVFileType::TXT;
    if (isOneOf(s, {"list"})) return NVFileType::LIST;
    if (isOneOf(s, {"index"})) return NVFileType::INDEX;
    if (isOneOf(s, {"shp"})) return NVFileType::SHAPEFILE;
    if (isOneOf(s, {"gml"})) return NVFileType::GML;
    if (isCameraRawExtension(s)) return NVFileType::CameraRaw;
    // Comes after the suffix tests because it may open the file. It also has to follow the "ntf"
    // test: a file with an NITF header is NITF when named a.ntf but CADRG when named a.abc.
    if (looksLikeCadrg(file)) return NVFileType::CADRG;
    if (isOneOf(s, {"null"})) return NVFileType::Null;
    return NVFileType::Invalid;
}

// Matches type names rather than file suffixes: "tiff" gives TIFF, while "tif" gives Invalid, as
// does a null keyword.
NVFileType getFileTypeFromName(const char* keyword)
{
    // Must stay an aggregate: the arrays behind the braced keyword lists then live as long as the
    // static table. With a constructor taking the list, they would be gone after initialization.
    struct Row {
        std::initializer_list<const char*> keywords;
        NVFileType type;
    };
    static const Row kRows[] = {
        {{"TIFF"}, NVFileType::TIFF},
        {{"JPEG"}, NVFileType::JPEG},
        {{"RAST"}, NVFileType::RAST},
        {{"NITF"}, NVFileType::NITF},
        {{"DOQ"}, NVFileType::DOQ},
        {{"DOQNC"}, NVFileType::DOQNC},
        {{"BBB"}, NVFileType::BBB},
        {{"LAN"}, NVFileType::LAN},
        {{"BMP"}, NVFileType::BMP},
        {{"IMG"}, NVFileType::IMG},
        {{"JP2", "JPC", "JPF", "JPX", "J2K"}, NVFileType::JP2},
        {{"AUX"}, NVFileType::AUX},
        {{"DTED"}, NVFileType::DTED},
        {{"ECW"}, NVFileType::ECW},
        {{"PNG"}, NVFileType::PNG},
        {{"CADRG"}, NVFileType::CADRG},
        {{"PCIDSK"}, NVFileType::PCIDSK},
        {{"LAS"}, NVFileType::LAS},
        {{"LAZ"}, NVFileType::LAZ},
        {{"BPF"}, NVFileType::BPF},
        {{"TXT"}, NVFileType::TXT},
        {{"LIST"}, NVFileType::LIST},
        {{"PYRION", "QV2", "QV3", "QV4"}, NVFileType::PYRION},
        {{"INDEX"}, NVFileType::INDEX},
        {{"SHAPEFILE"}, NVFileType::SHAPEFILE},
        {{"GML"}, NVFileType::GML},
        {{"nullptr"}, NVFileType::Null},
    };
    for (const Row& row : kRows) {
        if (isOneOf(keyword, row.keywords)) {
            return row.type;
        }
    }
    return NVFileType::Invalid;
}

// A non-null keyword replaces the suffix, even if it is empty. The rules differ from
// getFileTypeFromSpec: "mos" gives CameraRaw here, as there is no AUX test before it.
NVFileType getFileTypeFromKeyword(const NVFileSpec& file, const char* keyword)
{
    const char* k = keyword ? keyword : file.getSuffix();
    if (isTiffExtension(k) || isOneOf(k, {"geotiff"})) return NVFileType::TIFF;
    if (isOneOf(k, {"jpg", "jpeg"})) return NVFileType::JPEG;
    if (isOneOf(k, {"png"})) return NVFileType::PNG;
    if (isPyrionExtension(k)) return NVFileType::PYRION;
    if (isJpeg2000Extension(k)) return NVFileType::JP2;
    if (isBandFileExtension(k)) return NVFileType::BBB;
    if (isOneOf(k, {"ras"})) return NVFileType::RAST;
    if (isOneOf(k, {"nitf", "ntf", "nsf"})) return NVFileType::NITF;
    if (isOneOf(k, {"doq"})) return NVFileType::DOQ;
    if (isOneOf(k, {"doq_nc", "doqnc"})) return NVFileType::DOQNC;
    if (isOneOf(k, {"lan"})) return NVFileType::LAN;
    if (isOneOf(k, {"bmp"})) return NVFileType::BMP;
    if (isOneOf(k, {"img"})) return NVFileType::IMG;
    if (isOneOf(k, {"dt0", "dt1", "dt2"})) return NVFileType::DTED;
    if (isOneOf(k, {"ecw"})) return NVFileType::ECW;
    if (isOneOf(k, {"pix"})) return NVFileType::PCIDSK;
    if (isOneOf(k, {"las"})) return NVFileType::LAS;
    if (isOneOf(k, {"laz"})) return NVFileType::LAZ;
    if (isOneOf(k, {"bpf"})) return NVFileType::BPF;
    if (isOneOf(k, {"txt"})) return NVFileType::TXT;
    if (isOneOf(k, {"list"})) return NVFileType::LIST;
    if (isOneOf(k, {"index"})) return NVFileType::INDEX;
    if (isOneOf(k, {"shp"})) return NVFileType::SHAPEFILE;
    if (isOneOf(k, {"gml"})) return NVFileType::GML;
    // "raw" has already been taken as BBB above, so "craw" is the keyword that asks for camera raw
    // explicitly.
    if (isCameraRawExtension(k) || isOneOf(k, {"craw"})) return NVFileType::CameraRaw;
    // Looks at the file itself even when a keyword was given, so an unrecognized keyword still
    // gives CADRG for a "toc" suffix or an NITF header.
    if (looksLikeCadrg(file)) return NVFileType::CADRG;
    if (isOneOf(k, {"null"})) return NVFileType::Null;
    return NVFileType::Invalid;
}

// Not the opposite of isRasterFileType: PYRION, INDEX and Null belong to both groups, so a false
// from one does not imply a true from the other.
bool isPointCloudFileType(NVFileType type)
{
    switch (type) {
    case NVFileType::LAS:
    case NVFileType::LAZ:
    case NVFileType::BPF:
    case NVFileType::TXT:
    case NVFileType::LIST:
    case NVFileType::PYRION:
    case NVFileType::INDEX:
    case NVFileType::Null: return true;
    default: return false;
    }
}

bool isRasterFileType(NVFileType type)
{
    const auto v = static_cast<std::int32_t>(type);
    // Depends on the enum's numbering. In the order of kNames, 1 to 19 runs from TIFF to Camera
    // Raw, leaving out INVALID at 0 and LAS at 20; renumbering the enum means revisiting this
    // range.
    return (v >= 1 && v <= 19) || type == NVFileType::PYRION || type == NVFileType::INDEX ||
           type == NVFileType::Null;
}

} // namespace Norvane
