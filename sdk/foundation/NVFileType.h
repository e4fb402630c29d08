#pragma once
// The raster and point-cloud formats the SDK names, and the decision of a
// file's type from its suffix, with a look at the first bytes where several
// formats share a suffix. Suffixes compare without regard to ASCII case.
#include <cstddef>
#include <cstdint>

namespace Norvane {

class NVFileSpec;

enum class NVFileType : std::int32_t {
    Invalid = 0,  // not recognised
    TIFF = 1,
    JPEG = 2,
    RAST = 3,
    NITF = 4,
    DOQ = 5,
    DOQNC = 6,
    BBB = 7,
    LAN = 8,
    BMP = 9,
    IMG = 10,
    JP2 = 11,  // every JPEG 2000 flavour
    AUX = 12,
    DTED = 13,
    ECW = 14,
    PNG = 15,
    CADRG = 16,
    PCIDSK = 17,
    DIMAP = 18,
    CameraRaw = 19,
    LAS = 20,
    LAZ = 21,
    BPF = 22,
    TXT = 23,
    LIST = 24,
    PYRION = 25,  // every generation
    INDEX = 26,   // tile-index mosaics
    SHAPEFILE = 27,
    GML = 28,
    Null = 29,  // what the suffix or keyword "null" gives
};

// "INVALID" .. "nullptr"; null for a value outside the enumeration.
const char* getFileTypeName(NVFileType type);

// Suffix tests: the text after the last '.' of a name.
bool isTiffExtension(const char* suffix);
bool isJpegExtension(const char* suffix);
bool isPngExtension(const char* suffix);
bool isJpeg2000Extension(const char* suffix);
bool isPyrionExtension(const char* suffix);
bool isDoqExtension(const char* suffix);
bool isBandFileExtension(const char* suffix);
bool isCameraRawExtension(const char* suffix);

// The type by suffix; .xml files and files without a known suffix are looked
// into. Never fails: unrecognised or unreadable files are Invalid.
NVFileType getFileTypeFromSpec(const NVFileSpec& file);
// DIMAP, CADRG or Invalid from the markers in the first 4096 bytes.
NVFileType sniffXmlFileType(const NVFileSpec& file);
// Suffix toc, or "NITF" within the first 4 bytes.
bool looksLikeCadrg(const NVFileSpec& file);
// Whether text occurs within the first length bytes.
bool bufferContains(const void* bytes, std::size_t length, const char* text);

NVFileType getFileTypeFromName(const char* keyword);
// Tests the keyword, or the file's suffix when the keyword is null.
NVFileType getFileTypeFromKeyword(const NVFileSpec& file, const char* keyword);
bool isPointCloudFileType(NVFileType type);
bool isRasterFileType(NVFileType type);

} // namespace Norvane
