#pragma once
// Getters for single EXIF and GPS fields of an EXIF block. Each returns false
// when the block, the directory searched or the entry is missing, or when the
// entry has another type or count than the field needs; the outputs are
// cleared first. Texts are views of the entry's value bytes, valid while the
// entry lives: they end at the first NUL or at the end of the value, so a
// value without a terminating NUL is never read past.
#include <array>
#include <cstdint>
#include <string_view>

#include "foundation/TIFFDirectory.h"

namespace Norvane {

// The first value as an int: Byte and Short unsigned, SByte and SShort
// signed, Long and SLong as 32-bit ints, rationals only with denominator 1.
bool getTIFFEntryInt(const TIFFDirectory* directory, std::uint16_t tag, int& value);
// The first value of any numeric type but IFD and IFD8, as a double.
bool getTIFFEntryDouble(const TIFFDirectory* directory, std::uint16_t tag, double& value);

bool getExifMake(const TIFFDirectoryHolder& holder, std::string_view& text);
bool getExifModel(const TIFFDirectoryHolder& holder, std::string_view& text);
bool getExifSoftware(const TIFFDirectoryHolder& holder, std::string_view& text);
bool getExifArtist(const TIFFDirectoryHolder& holder, std::string_view& text);
bool getExifCopyright(const TIFFDirectoryHolder& holder, std::string_view& text);
bool getExifCameraOwnerName(const TIFFDirectoryHolder& holder, std::string_view& text);

// A date and time with its sub-seconds and time offset (each empty when
// absent).
bool getExifDateTime(const TIFFDirectoryHolder& holder, std::string_view& dateTime, std::string_view& subSeconds,
                     std::string_view& offset);
bool getExifDateTimeOriginal(const TIFFDirectoryHolder& holder, std::string_view& dateTime,
                             std::string_view& subSeconds, std::string_view& offset);
bool getExifDateTimeDigitized(const TIFFDirectoryHolder& holder, std::string_view& dateTime,
                              std::string_view& subSeconds, std::string_view& offset);

// "0230" gives 2 and 30.
bool getExifVersion(const TIFFDirectoryHolder& holder, int& major, int& minor);

// The 8-byte character-code field and the comment bytes after it.
bool getExifUserComment(const TIFFDirectoryHolder& holder, std::string_view& characterCode,
                        std::string_view& comment);

bool getExifExposureTime(const TIFFDirectoryHolder& holder, double& value);
bool getExifFNumber(const TIFFDirectoryHolder& holder, double& value);
bool getExifApertureValue(const TIFFDirectoryHolder& holder, double& value);
bool getExifMaxApertureValue(const TIFFDirectoryHolder& holder, double& value);
bool getExifFocalLength(const TIFFDirectoryHolder& holder, double& value);
bool getExifFocalLengthIn35mmFilm(const TIFFDirectoryHolder& holder, double& value);

bool getExifExposureProgram(const TIFFDirectoryHolder& holder, int& value);
bool getExifISOSpeed(const TIFFDirectoryHolder& holder, int& value);
bool getExifMeteringMode(const TIFFDirectoryHolder& holder, int& value);
bool getExifFlash(const TIFFDirectoryHolder& holder, int& value);
bool getExifExposureMode(const TIFFDirectoryHolder& holder, int& value);
bool getExifWhiteBalance(const TIFFDirectoryHolder& holder, int& value);

bool getExifGPSVersion(const TIFFDirectoryHolder& holder, std::array<int, 4>& version);
// Latitude and longitude in decimal degrees (south and west negative), and the
// map datum (empty when absent).
bool getExifGPSPosition(const TIFFDirectoryHolder& holder, double& latitude, double& longitude,
                        std::string_view& mapDatum);
bool getExifGPSAltitude(const TIFFDirectoryHolder& holder, double& altitude);
// Speed and its unit: 0 km/h ('K'), 1 mph ('M'), 2 knots ('N').
bool getExifGPSSpeed(const TIFFDirectoryHolder& holder, double& speed, int& unit);
bool getExifGPSSatellites(const TIFFDirectoryHolder& holder, std::string_view& text);

// Degrees, minutes and seconds (Rational, count 3) as decimal degrees;
// refuses fractional degrees, fractional minutes with non-zero seconds and
// zero denominators.
bool getGPSCoordinate(const TIFFDirectory* directory, std::uint16_t tag, double& degrees);
// The same, signed by the reference letter (an ASCII entry of count 2).
bool getGPSCoordinateWithRef(const TIFFDirectory* directory, std::uint16_t tag, std::uint16_t referenceTag,
                             char negative, char positive, double& degrees);

} // namespace Norvane
