/*
 * Sorts marker payload positions into three maps by blob name, so recording and lookup share one
 * name test and unknown names are dropped.
 */
#include "formats/jpeg/JpegMarkerIndex.h"

#include <cstring>

namespace Norvane {

JpegMarkerIndex::Map* JpegMarkerIndex::select(const char* name)
{
    if (!name) {
        return nullptr;
    }
    if (std::strcmp(name, "xmp") == 0) {
        return &xmp;
    }
    if (std::strcmp(name, "exif") == 0) {
        return &exif;
    }
    if (std::strcmp(name, "iccprofile") == 0) {
        return &iccProfile;
    }
    return nullptr;
}

const JpegMarkerIndex::Map* JpegMarkerIndex::select(const char* name) const
{
    // The non-const overload only picks a member's address, so casting const away modifies
    // nothing.
    return const_cast<JpegMarkerIndex*>(this)->select(name);
}

void JpegMarkerIndex::record(const char* name, int key, std::uint64_t offset, std::uint16_t length)
{
    if (Map* map = select(name)) {
        map->emplace(key, Entry{offset, length});
    }
}

} // namespace Norvane
