/*
 * Reads single camera, date and GPS fields from an EXIF block. Each getter picks the main, EXIF or
 * GPS directory and hands it, possibly null, to a shared reader that checks the entry's type,
 * count and stored size before touching its bytes. Outputs are reset first, so a false result
 * leaves zeros or empty views. Text comes back as views into the entries' own bytes, so it is
 * valid only while the holder keeps those entries unchanged.
 */
#include "foundation/ExifFieldGetters.h"

#include <cstring>

#include "foundation/ExifAccessors.h"

namespace Norvane {

namespace {

// Null both when the pointer tag is missing and when its entry has no sub-directory attached. The
// result is borrowed from the entry; callers pass it on unchecked because the readers accept null.
const TIFFDirectory* subDirectoryOf(const TIFFDirectoryHolder& holder, std::uint16_t pointerTag)
{
    const TIFFDirectoryEntry* pointer = findTIFFEntry(holder.get(), pointerTag);
    return pointer != nullptr ? pointer->subDirectory.get() : nullptr;
}

const TIFFDirectory* exifDirectory(const TIFFDirectoryHolder& holder)
{
    return subDirectoryOf(holder, TIFF_TAG_EXIF_IFD);
}

const TIFFDirectory* gpsDirectory(const TIFFDirectoryHolder& holder)
{
    return subDirectoryOf(holder, TIFF_TAG_GPS_IFD);
}

// The value bytes of an entry of the type, when they hold at least one unit.
const TIFFDirectoryEntry* typedEntry(const TIFFDirectory* directory, std::uint16_t tag, std::uint16_t type)
{
    const TIFFDirectoryEntry* entry = findTIFFEntry(directory, tag);
    // The declared count and the stored bytes are tested separately, as either may fall short.
    // Callers rely on this when they read value[0] without a further check.
    if (entry == nullptr || entry->type != type || entry->count == 0
        || entry->value.size() < tiffTypeSize(type)) {
        return nullptr;
    }
    return entry;
}

// The length is the smaller of count and stored size, cut at the first NUL: the six bytes of
// "Hello" and its terminator give five characters. Text without a NUL is used in full, and
// anything after the first NUL is ignored.
std::string_view textOf(const TIFFDirectoryEntry& entry)
{
    const auto* bytes = reinterpret_cast<const char*>(entry.value.data());
    const std::size_t size = entry.count < entry.value.size() ? std::size_t(entry.count) : entry.value.size();
    const void* nul = std::memchr(bytes, 0, size);
    return {bytes, nul != nullptr ? std::size_t(static_cast<const char*>(nul) - bytes) : size};
}

// True means that a text entry exists, not that it has characters: one starting with NUL gives
// true and an empty view.
bool getText(const TIFFDirectory* directory, std::uint16_t tag, std::string_view& text)
{
    text = {};
    const TIFFDirectoryEntry* entry = typedEntry(directory, tag, TIFF_TYPE_ASCII);
    if (entry == nullptr) {
        return false;
    }
    text = textOf(*entry);
    return true;
}

// Only the date decides the result. Sub-seconds and offset are optional, so their lookups may fail
// and leave the views empty. Both directories may be the same one.
bool getDateTime(const TIFFDirectory* main, const TIFFDirectory* exif, std::uint16_t dateTag,
                 std::uint16_t subSecondsTag, std::uint16_t offsetTag, std::string_view& dateTime,
                 std::string_view& subSeconds, std::string_view& offset)
{
    subSeconds = {};
    offset = {};
    if (!getText(main, dateTag, dateTime)) {
        return false;
    }
    getText(exif, subSecondsTag, subSeconds);
    getText(exif, offsetTag, offset);
    return true;
}

// memcpy is used because the value bytes need not be aligned for T. The caller must already have
// checked that at + sizeof(T) bytes are stored; they are read in host order.
template <typename T>
T firstUnit(const TIFFDirectoryEntry& entry, std::size_t at = 0)
{
    T v;
    std::memcpy(&v, entry.value.data() + at, sizeof v);
    return v;
}

// Handles ASCII letters only, which keeps the result independent of the locale.
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

} // namespace

bool getTIFFEntryInt(const TIFFDirectory* directory, std::uint16_t tag, int& value)
{
    value = 0;
    const TIFFDirectoryEntry* entry = findTIFFEntry(directory, tag);
    // A type of size 0 has to be refused explicitly, since the size comparison after it would hold
    // for any value.
    if (entry == nullptr || entry->count == 0 || tiffTypeSize(entry->type) == 0
        || entry->value.size() < tiffTypeSize(entry->type)) {
        return false;
    }
    switch (entry->type) {
    case TIFF_TYPE_BYTE:
        value = firstUnit<std::uint8_t>(*entry);
        return true;
    case TIFF_TYPE_SHORT:
        value = firstUnit<std::uint16_t>(*entry);
        return true;
    case TIFF_TYPE_SBYTE:
        value = firstUnit<std::int8_t>(*entry);
        return true;
    case TIFF_TYPE_SSHORT:
        value = firstUnit<std::int16_t>(*entry);
        return true;
    case TIFF_TYPE_LONG:
    case TIFF_TYPE_SLONG:
    case TIFF_TYPE_RATIONAL:
    case TIFF_TYPE_SRATIONAL: {
        const bool rational = entry->type == TIFF_TYPE_RATIONAL || entry->type == TIFF_TYPE_SRATIONAL;
        // The denominator is the second four bytes. Only a denominator of exactly 1 is accepted,
        // so 200/1 gives 200, but 400/2 gives false although it is whole.
        if (rational && firstUnit<std::uint32_t>(*entry, 4) != 1) {
            return false;
        }
        // A rational's numerator comes first, so the same read serves the Long types and the
        // rationals.
        value = firstUnit<std::int32_t>(*entry);
        return true;
    }
    default:
        return false;
    }
}

bool getTIFFEntryDouble(const TIFFDirectory* directory, std::uint16_t tag, double& value)
{
    value = 0.0;
    const TIFFDirectoryEntry* entry = findTIFFEntry(directory, tag);
    if (entry == nullptr || entry->count == 0 || tiffTypeSize(entry->type) == 0) {
        return false;
    }
    // Text, raw bytes and directory offsets are not quantities, so they are refused; other types
    // of known size are converted by the entry itself.
    switch (entry->type) {
    case TIFF_TYPE_ASCII:
    case TIFF_TYPE_UNDEFINED:
    case TIFF_TYPE_IFD:
    case TIFF_TYPE_IFD8:
        return false;
    default:
        if (entry->value.size() < tiffTypeSize(entry->type)) {
            return false;
        }
        value = entry->getValueAsDouble(0);
        return true;
    }
}

bool getExifMake(const TIFFDirectoryHolder& holder, std::string_view& text)
{
    return getText(holder.get(), 271, text);
}

bool getExifModel(const TIFFDirectoryHolder& holder, std::string_view& text)
{
    return getText(holder.get(), 272, text);
}

bool getExifSoftware(const TIFFDirectoryHolder& holder, std::string_view& text)
{
    return getText(holder.get(), 305, text);
}

bool getExifArtist(const TIFFDirectoryHolder& holder, std::string_view& text)
{
    return getText(holder.get(), 315, text);
}

bool getExifCopyright(const TIFFDirectoryHolder& holder, std::string_view& text)
{
    return getText(holder.get(), 33432, text);
}

bool getExifCameraOwnerName(const TIFFDirectoryHolder& holder, std::string_view& text)
{
    // This name is looked up in the EXIF directory, unlike the other texts about the camera and
    // author, which come from the main one.
    return getText(exifDirectory(holder), 42032, text);
}

bool getExifDateTime(const TIFFDirectoryHolder& holder, std::string_view& dateTime, std::string_view& subSeconds,
                     std::string_view& offset)
{
    // The date, tag 306, is in the main directory, but its sub-seconds and offset are in the EXIF
    // directory, so the two are passed separately.
    return getDateTime(holder.get(), exifDirectory(holder), 306, 37520, 36880, dateTime, subSeconds, offset);
}

bool getExifDateTimeOriginal(const TIFFDirectoryHolder& holder, std::string_view& dateTime,
                             std::string_view& subSeconds, std::string_view& offset)
{
    const TIFFDirectory* exif = exifDirectory(holder);
    // Here the date and its two companions all belong to the EXIF directory, which is therefore
    // passed twice.
    return getDateTime(exif, exif, 36867, 37521, 36881, dateTime, subSeconds, offset);
}

bool getExifDateTimeDigitized(const TIFFDirectoryHolder& holder, std::string_view& dateTime,
                              std::string_view& subSeconds, std::string_view& offset)
{
    const TIFFDirectory* exif = exifDirectory(holder);
    return getDateTime(exif, exif, 36868, 37522, 36882, dateTime, subSeconds, offset);
}

bool getExifVersion(const TIFFDirectoryHolder& holder, int& major, int& minor)
{
    major = 0;
    minor = 0;
    const TIFFDirectoryEntry* entry = typedEntry(exifDirectory(holder), 36864, TIFF_TYPE_UNDEFINED);
    // The loop below indexes four bytes, so both the count and the stored size must be exactly 4.
    if (entry == nullptr || entry->count != 4 || entry->value.size() != 4) {
        return false;
    }
    int digits[4];
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t c = entry->value[std::size_t(i)];
        if (c < '0' || c > '9') {
            return false;
        }
        digits[i] = c - '0';
    }
    // The outputs are set only after all four digits have passed. The text "0232" gives major 2
    // and minor 32.
    major = digits[0] * 10 + digits[1];
    minor = digits[2] * 10 + digits[3];
    return true;
}

bool getExifUserComment(const TIFFDirectoryHolder& holder, std::string_view& characterCode,
                        std::string_view& comment)
{
    characterCode = {};
    comment = {};
    const TIFFDirectoryEntry* entry = typedEntry(exifDirectory(holder), 37510, TIFF_TYPE_UNDEFINED);
    // The first 8 bytes name the character code, so at least one more is needed: a value holding
    // only the code counts as no comment.
    if (entry == nullptr || entry->count <= 8 || entry->value.size() != entry->count) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const char*>(entry->value.data());
    characterCode = std::string_view(bytes, 8);
    // The comment is neither decoded nor cut at a NUL, so padding is included. A value of 13 bytes
    // gives an 8-byte code and a 5-byte comment.
    comment = std::string_view(bytes + 8, entry->value.size() - 8);
    return true;
}

bool getExifExposureTime(const TIFFDirectoryHolder& holder, double& value)
{
    return getTIFFEntryDouble(exifDirectory(holder), 33434, value);
}

bool getExifFNumber(const TIFFDirectoryHolder& holder, double& value)
{
    return getTIFFEntryDouble(exifDirectory(holder), 33437, value);
}

bool getExifApertureValue(const TIFFDirectoryHolder& holder, double& value)
{
    // The stored number is an APEX value, returned unconverted; the f-number is 2 to the power of
    // half of it, so 3 means about f/2.8. The maximum aperture below uses the same scale.
    return getTIFFEntryDouble(exifDirectory(holder), 37378, value);
}

bool getExifMaxApertureValue(const TIFFDirectoryHolder& holder, double& value)
{
    return getTIFFEntryDouble(exifDirectory(holder), 37381, value);
}

bool getExifFocalLength(const TIFFDirectoryHolder& holder, double& value)
{
    return getTIFFEntryDouble(exifDirectory(holder), 37386, value);
}

bool getExifFocalLengthIn35mmFilm(const TIFFDirectoryHolder& holder, double& value)
{
    return getTIFFEntryDouble(exifDirectory(holder), 41989, value);
}

bool getExifExposureProgram(const TIFFDirectoryHolder& holder, int& value)
{
    return getTIFFEntryInt(exifDirectory(holder), 34850, value);
}

bool getExifISOSpeed(const TIFFDirectoryHolder& holder, int& value)
{
    // This tag may hold several values; the first one is returned.
    return getTIFFEntryInt(exifDirectory(holder), 34855, value);
}

bool getExifMeteringMode(const TIFFDirectoryHolder& holder, int& value)
{
    return getTIFFEntryInt(exifDirectory(holder), 37383, value);
}

bool getExifFlash(const TIFFDirectoryHolder& holder, int& value)
{
    // The flash value is a bit field handed out undecoded; bit 0 tells whether the flash fired.
    return getTIFFEntryInt(exifDirectory(holder), 37385, value);
}

bool getExifExposureMode(const TIFFDirectoryHolder& holder, int& value)
{
    return getTIFFEntryInt(exifDirectory(holder), 41986, value);
}

bool getExifWhiteBalance(const TIFFDirectoryHolder& holder, int& value)
{
    return getTIFFEntryInt(exifDirectory(holder), 41987, value);
}

bool getExifGPSVersion(const TIFFDirectoryHolder& holder, std::array<int, 4>& version)
{
    version = {0, 0, 0, 0};
    const TIFFDirectoryEntry* entry = findTIFFEntry(gpsDirectory(holder), 0);
    // Two types are accepted here, which is why typedEntry is not used. The four bytes are plain
    // numbers, not digit characters as in getExifVersion: bytes 2, 3, 0, 0 are returned as they
    // are.
    if (entry == nullptr || (entry->type != TIFF_TYPE_BYTE && entry->type != TIFF_TYPE_UNDEFINED)
        || entry->count != 4 || entry->value.size() != 4) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        version[i] = entry->value[i];
    }
    return true;
}

bool getGPSCoordinate(const TIFFDirectory* directory, std::uint16_t tag, double& degrees)
{
    degrees = 0.0;
    const TIFFDirectoryEntry* entry = typedEntry(directory, tag, TIFF_TYPE_RATIONAL);
    // Degrees, minutes and seconds are three rationals of 8 bytes each, hence 24.
    if (entry == nullptr || entry->count != 3 || entry->value.size() != 24) {
        return false;
    }
    std::uint32_t parts[6];
    std::memcpy(parts, entry->value.data(), sizeof parts);
    if (parts[1] == 0 || parts[3] == 0 || parts[5] == 0) {
        return false;
    }
    // Runs after the zero test because % by zero is undefined. Degrees must be whole, and minutes
    // may have a fraction only when the seconds are zero: 52/1, 305/10, 0/1 is accepted as 52
    // degrees 30.5 minutes, but with 10/1 seconds it is refused.
    if (parts[0] % parts[1] != 0 || (parts[4] != 0 && parts[2] % parts[3] != 0)) {
        return false;
    }
    const double d = double(parts[0]) / double(parts[1]);
    const double m = double(parts[2]) / double(parts[3]);
    const double s = double(parts[4]) / double(parts[5]);
    // For 40/1, 30/1, 3600/100 the seconds are 36, making 30.6 minutes and 40.51 degrees.
    degrees = d + (m + s / 60.0) / 60.0;
    return true;
}

bool getGPSCoordinateWithRef(const TIFFDirectory* directory, std::uint16_t tag, std::uint16_t referenceTag,
                             char negative, char positive, double& degrees)
{
    // Held locally so that `degrees` stays 0 until the reference letter has supplied the sign.
    double value = 0.0;
    degrees = 0.0;
    const TIFFDirectoryEntry* reference = typedEntry(directory, referenceTag, TIFF_TYPE_ASCII);
    // A count of 2 is one letter and its terminating NUL.
    if (!getGPSCoordinate(directory, tag, value) || reference == nullptr || reference->count != 2) {
        return false;
    }
    const char letter = upper(char(reference->value[0]));
    // South and west are the negative directions; case is ignored, so 's' works like 'S'. A letter
    // matching neither direction makes the whole coordinate fail.
    if (letter == upper(negative)) {
        degrees = -value;
        return true;
    }
    if (letter == upper(positive)) {
        degrees = value;
        return true;
    }
    return false;
}

bool getExifGPSPosition(const TIFFDirectoryHolder& holder, double& latitude, double& longitude,
                        std::string_view& mapDatum)
{
    // Cleared here because a failed latitude skips the longitude call that would otherwise reset
    // it.
    longitude = 0.0;
    mapDatum = {};
    const TIFFDirectory* gps = gpsDirectory(holder);
    if (!getGPSCoordinateWithRef(gps, 2, 1, 'S', 'N', latitude)
        || !getGPSCoordinateWithRef(gps, 4, 3, 'W', 'E', longitude)) {
        // The latitude may already be set when the longitude fails, so both are cleared and half a
        // position is never returned.
        latitude = 0.0;
        longitude = 0.0;
        return false;
    }
    // The datum is optional and does not affect the result.
    getText(gps, 18, mapDatum);
    return true;
}

bool getExifGPSAltitude(const TIFFDirectoryHolder& holder, double& altitude)
{
    const TIFFDirectory* gps = gpsDirectory(holder);
    if (!getTIFFEntryDouble(gps, 6, altitude)) {
        return false;
    }
    int reference = 0;
    // Reference 1 means below sea level, so 120 becomes -120. A missing or unreadable reference
    // leaves the altitude as stored.
    if (getTIFFEntryInt(gps, 5, reference) && reference == 1) {
        altitude = -altitude;
    }
    return true;
}

bool getExifGPSSpeed(const TIFFDirectoryHolder& holder, double& speed, int& unit)
{
    unit = 0;
    const TIFFDirectory* gps = gpsDirectory(holder);
    if (!getTIFFEntryDouble(gps, 13, speed)) {
        return false;
    }
    // The speed is not converted; `unit` tells how to read it: 1 for miles per hour, 2 for knots.
    // 'K', any other letter and a missing reference give 0, kilometres per hour being the
    // standard's default.
    if (const TIFFDirectoryEntry* ref = typedEntry(gps, 12, TIFF_TYPE_ASCII)) {
        switch (upper(char(ref->value[0]))) {
        case 'M':
            unit = 1;
            break;
        case 'N':
            unit = 2;
            break;
        default:
            unit = 0;
            break;
        }
    }
    return true;
}

bool getExifGPSSatellites(const TIFFDirectoryHolder& holder, std::string_view& text)
{
    return getText(gpsDirectory(holder), 8, text);
}

} // namespace Norvane
