// Forward scans over a code-stream's bytes (see ord_sop_scan.h).
#include "orr/codestream/ord_sop_scan.h"

#include <algorithm>

namespace ord_sop_scan {

// Where the packet data of the tile-part whose SOT segment is at `at`
// starts: its header segments passed by their lengths up to SOD (not past
// `end`, unless -1). -1 where no SOD is found.
std::int64_t tpart_data_at(ord_compressed_input& in, stop_ear& ear, std::int64_t at, std::int64_t end)
{
    for (std::int64_t p = at + 12; end < 0 || p + 2 <= end;) {
        ear.hear(1);
        std::uint8_t b[4];
        in.seek(p);
        const int got = in.read(b, 4);
        if (got < 2 || b[0] != 0xFF)
            return -1;
        if (b[1] == 0x93)
            return p + 2;
        if (got < 4)
            return -1;
        p += 2 + ((b[2] << 8) | b[3]);
    }
    return -1;
}

// The first SOT marker at or after `from`: -1 where none comes before the
// end of the data. Packet data never holds a marker code (the writer stuffs
// a bit after every 0xFF), so from a tile-part's data on the first one
// found starts the next tile-part.
std::int64_t next_sot_marker(ord_compressed_input& in, stop_ear& ear, std::int64_t from)
{
    std::uint8_t* const buf = ear.buffer();
    in.seek(from);
    std::int64_t base = from;
    int kept = 0;
    for (;;) {
        ear.hear(CHUNK / 4096);
        const int got = in.read(buf + kept, CHUNK - kept);
        const int n = kept + got;
        int i = 0;
        for (; i + 4 <= n; i++) {
            const void* ff = std::memchr(buf + i, 0xFF, static_cast<std::size_t>(n - 3 - i));
            if (ff == nullptr) {
                i = n - 3;
                break;
            }
            i = static_cast<int>(static_cast<const std::uint8_t*>(ff) - buf);
            if (buf[i + 1] == 0x90 && buf[i + 2] == 0 && buf[i + 3] == 10)
                return base + i;
        }
        if (got <= 0)
            return -1;
        i = std::max(0, std::min(i, n - 3));
        kept = n - i;
        std::memmove(buf, buf + i, static_cast<std::size_t>(kept));
        base += i;
    }
}

} // namespace ord_sop_scan
