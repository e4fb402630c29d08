#pragma once
// Building, reading, changing and shrinking an image's EXIF block held as a
// TIFF directory: the main directory with the image-level tags and the
// pointers to the EXIF and GPS directories.
#include <cstdint>
#include <memory>

#include "foundation/TIFFDirectory.h"

namespace Norvane {

constexpr std::uint16_t TIFF_TAG_ORIENTATION = 274;
constexpr std::uint16_t TIFF_TAG_X_RESOLUTION = 282;
constexpr std::uint16_t TIFF_TAG_Y_RESOLUTION = 283;
constexpr std::uint16_t TIFF_TAG_RESOLUTION_UNIT = 296;
constexpr std::uint16_t EXIF_TAG_PIXEL_X_DIMENSION = 40962;
constexpr std::uint16_t EXIF_TAG_PIXEL_Y_DIMENSION = 40963;

// Room for a TIFF block in a JPEG APP1 segment: the 16-bit segment length
// counts itself (2 bytes) and the "Exif\0\0" identifier (6 bytes).
constexpr std::uint64_t kExifApp1BlockLimit = 65535 - 2 - 6;

// The first value of the orientation tag (low 16 bits, 0 when not a number),
// or -1 when there is no tag or no directory.
int getExifOrientation(const TIFFDirectoryHolder& holder);

// x (default 72), y (default x) and the unit (1, 2 or 3; 0 for any other
// value; 2 when absent). 4 for an empty holder.
NVStatus getExifResolution(const TIFFDirectoryHolder& holder, float& x, float& y, int& unit);

// 3 for an orientation outside 1 to 8; 1 on a block without the tag changes
// nothing.
NVStatus setExifOrientation(TIFFDirectoryHolder& holder, int orientation);

// Sets x and y as rationals, and the unit when it is 1, 2 or 3.
NVStatus setExifResolution(TIFFDirectoryHolder& holder, float x, float y, int unit);

// Exchanges the EXIF pixel width and height after a rotation by a quarter
// turn; removes a lone one of the two.
NVStatus swapExifPixelDimensions(TIFFDirectoryHolder& holder);

// The EXIF block of an image from its full main directory: the image-level
// tags and the EXIF and GPS directories, with default resolution tags. 3 when
// the image has no EXIF directory. The holder must be empty.
NVStatus buildExifDirectory(TIFFDirectoryHolder& holder, const TIFFDirectory& source);

// Removes the largest entries until the block written from the holder,
// header included, takes at most `maximumBlockSize` bytes. True when anything
// was removed.
bool trimTIFFDirectory(TIFFDirectoryHolder& holder, std::uint64_t maximumBlockSize);

// The same for a directory tree without the 8-byte header: `limit` bounds the
// bytes of its directories, entries and values.
bool trimTIFFDirectoryToSize(TIFFDirectory& directory, std::uint64_t limit);

// findEntry that accepts a null directory.
const TIFFDirectoryEntry* findTIFFEntry(const TIFFDirectory* directory, std::uint16_t tag);
TIFFDirectoryEntry* findTIFFEntry(TIFFDirectory* directory, std::uint16_t tag);

// Adds the entry, creating an empty directory first when the holder is empty.
NVStatus addEntryToHolder(TIFFDirectoryHolder& holder, std::unique_ptr<TIFFDirectoryEntry> entry);

// Copy the tag from `source`, or set the default when the source lacks it.
NVStatus copyOrDefaultRational(TIFFDirectory& target, const TIFFDirectory& source, std::uint16_t tag,
                               double fallback);
NVStatus copyOrDefaultShort(TIFFDirectory& target, const TIFFDirectory& source, std::uint16_t tag, int fallback);

} // namespace Norvane
