#pragma once
#include <cstdint>
#include <map>

namespace Norvane {

// Where the metadata blobs of a JPEG file lie: the file range of each
// recognised APP1/APP2 marker payload. Payloads are never copied here; the
// blobs are read from the file when asked for.
class JpegMarkerIndex {
public:
    struct Entry {
        std::uint64_t offset = 0;
        std::uint16_t length = 0;
    };
    using Map = std::map<int, Entry>;

    // "xmp", "exif" or "iccprofile" (exact); null for any other name.
    Map* select(const char* name);
    const Map* select(const char* name) const;

    // Adds an entry; the first one recorded for a key wins. Throws std::bad_alloc.
    void record(const char* name, int key, std::uint64_t offset, std::uint16_t length);

    Map iccProfile; // keyed by the chunk's sequence number
    Map xmp;        // key 0
    Map exif;       // key 0
};

} // namespace Norvane
