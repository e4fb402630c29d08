// Forward scans over a code-stream's bytes for the SOP look and the
// judge of SOP runs: SOT segments, tile-parts' packet data, SOT and SOP
// markers, with the request's stop heard on the way.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/markers/ord_sot_segment.h"
#include "orr/messaging/ord_process_terminator.h"

namespace ord_sop_scan {

// Reads SOT segments forward from the input; `restore` puts the input back
// where it stood (an error on the way leaves it where the error did).
class sot_scan {
public:
    explicit sot_scan(ord_compressed_input& in)
        : in_(in)
        , back_(in.get_position())
        , was_exhausted_(in.is_exhausted())
    {
    }
    void restore()
    {
        in_.seek(back_);
        if (was_exhausted_)
            in_.set_exhausted();
    }
    sot_scan(const sot_scan&) = delete;
    sot_scan& operator=(const sot_scan&) = delete;
    // The SOT segment at `at`: false where none is.
    bool read(std::int64_t at, ord_sot_segment& sot)
    {
        in_.seek(at);
        std::uint8_t b[12];
        if (in_.read(b, 12) != 12 || b[0] != 0xFF || b[1] != 0x90 || b[2] != 0 || b[3] != 10)
            return false;
        sot.tnum = (b[4] << 8) | b[5];
        sot.psot = ord_sot_segment::psot_of(b + 4);
        sot.tpart = b[10];
        sot.num_tparts = b[11];
        return true;
    }

private:
    ord_compressed_input& in_;
    std::int64_t back_;
    bool was_exhausted_;
};

// The bytes a scan of packet data reads through at once: one buffer of the
// code-stream's (`ord_codestream_state::sop_scan_buffer`), made once for a
// judgement and booked with it, serves every scan of that judgement.
constexpr int CHUNK = 1 << 14;
constexpr std::int64_t BUFFER_BYTES = CHUNK + 8;

// What the look or the judge makes while it judges, booked against the
// decode limit before it is made; what is not kept (`keep`) is given back
// when the booking ends.
class booking {
public:
    explicit booking(ord_codestream_state& cs)
        : cs_(cs)
    {
    }
    ~booking() { change(-held_); }
    booking(const booking&) = delete;
    booking& operator=(const booking&) = delete;
    // Books `bytes` more: false, nothing booked, where they would take the
    // decode limit past its room.
    bool take(std::int64_t bytes)
    {
        if (bytes <= 0)
            return true;
        if (cs_.precinct_record_limit > 0 && bytes > cs_.precinct_record_limit - cs_.held_bytes())
            return false;
        change(bytes);
        held_ += bytes;
        return true;
    }
    // Gives back `bytes` of what is booked.
    void give_back(std::int64_t bytes)
    {
        bytes = std::min(bytes, held_);
        change(-bytes);
        held_ -= bytes;
    }
    // Leaves `bytes` of what is booked booked past the booking's end: they
    // are held with the code-stream.
    void keep(std::int64_t bytes) { held_ -= std::min(bytes, held_); }

private:
    void change(std::int64_t more)
    {
        if (more == 0)
            return;
        cs_.precinct_record_bytes += more;
        if (cs_.buf_servers)
            cs_.buf_servers[0].augment_structure_bytes(more);
    }

    ord_codestream_state& cs_;
    std::int64_t held_ = 0;
};

// Hears the request's stop on a long look, every 64 steps (a segment
// read, or 4 KiB of packet data), the input put back first; and hands the
// scans their buffer.
struct stop_ear {
    ord_codestream_state* cs;
    sot_scan& scan;
    int steps = 0;
    // The scans' buffer (made here only where no judgement made it).
    std::uint8_t* buffer()
    {
        std::vector<std::uint8_t>& b = cs->sop_scan_buffer;
        if (static_cast<std::int64_t>(b.size()) < BUFFER_BYTES)
            b.resize(static_cast<std::size_t>(BUFFER_BYTES));
        return b.data();
    }
    void hear(int weight)
    {
        steps += weight;
        if (steps < 64)
            return;
        steps = 0;
        if (cs->interrupt != nullptr && cs->interrupt->should_stop()) {
            scan.restore();
            ord_get_process_terminator().terminate();
        }
    }
};

// Where the packet data of the tile-part whose SOT segment is at `at`
// starts: its header segments passed by their lengths up to SOD (not past
// `end`, unless -1). -1 where no SOD is found.
std::int64_t tpart_data_at(ord_compressed_input& in, stop_ear& ear, std::int64_t at, std::int64_t end);

// The first SOT marker at or after `from`: -1 where none comes before the
// end of the data. Packet data never holds a marker code (the writer stuffs
// a bit after every 0xFF), so from a tile-part's data on the first one
// found starts the next tile-part.
std::int64_t next_sot_marker(ord_compressed_input& in, stop_ear& ear, std::int64_t from);

// Scans a tile-part's packet data, [data, end) (`end` -1: to the data's
// end), for SOP segments, calling `found(at, number)` for each; returns the
// bytes read, `cut` set where the data ended short of `end`. Packet data
// never holds 0xFF followed by 0x91 (the writer stuffs a bit after every
// 0xFF), so each SOP segment found starts a packet.
template <typename F>
std::int64_t scan_sops(ord_compressed_input& in, stop_ear& ear, std::int64_t data, std::int64_t end, bool& cut, F found)
{
    std::uint8_t* const buf = ear.buffer();
    std::int64_t bytes = 0;
    int kept = 0;
    in.seek(data);
    for (std::int64_t pos = data; end < 0 || pos < end;) {
        ear.hear(CHUNK / 4096);
        const int want = static_cast<int>(end < 0 ? CHUNK : std::min<std::int64_t>(CHUNK, end - pos));
        const int got = in.read(buf + kept, want);
        bytes += got;
        pos += got;
        const int n = kept + got;
        int i = 0;
        for (; i + 6 <= n; i++) {
            const void* ff = std::memchr(buf + i, 0xFF, static_cast<std::size_t>(n - 5 - i));
            if (ff == nullptr) {
                i = n - 5;
                break;
            }
            i = static_cast<int>(static_cast<const std::uint8_t*>(ff) - buf);
            if (buf[i + 1] != 0x91 || buf[i + 2] != 0 || buf[i + 3] != 4)
                continue;
            found(pos - n + i, (buf[i + 4] << 8) | buf[i + 5]);
            i += 5;
        }
        kept = n - i;
        std::memmove(buf, buf + i, static_cast<std::size_t>(kept));
        if (got < want) {
            cut = end >= 0;
            break; // the end of the data
        }
    }
    return bytes;
}

} // namespace ord_sop_scan
