/*
 * Takes a JPEG 2000 code-stream apart and puts it together again with its packet headers moved out
 * of the packets. parseSopEph walks the markers and fills a Parsed with the main header, the
 * tile-parts and their packets; rewrite turns that into a new stream, collecting the headers
 * through headersOf and writing them as PPM or PPT segments through appendSegment. Segments whose
 * lengths the move would falsify are dropped while parsing, and each tile-part's length is
 * computed afresh while writing.
 */
#include "PackedHeaderStreams.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace packed_streams {

namespace {

Bytes headersOf(const TilePart& tp)
{
    Bytes h;
    for (const Packet& pk : tp.packets)
        h.insert(h.end(), pk.header.begin(), pk.header.end());
    return h;
}

// The length field counts its own two bytes but not the marker. It has 16 bits, so a body may hold
// at most 65533 bytes.
void appendSegment(Bytes& out, int code, const Bytes& body)
{
    put16(out, code);
    put16(out, static_cast<int>(body.size()) + 2);
    out.insert(out.end(), body.begin(), body.end());
}

} // namespace

int be16(const Bytes& s, std::size_t p) { return (s[p] << 8) | s[p + 1]; }

// The first byte is widened before its shift, since 0x80 or more shifted by 24 as an int would run
// into the sign bit.
long be32(const Bytes& s, std::size_t p)
{
    return (static_cast<long>(s[p]) << 24) | (s[p + 1] << 16) | (s[p + 2] << 8) | s[p + 3];
}

void put16(Bytes& s, int v)
{
    s.push_back(static_cast<std::uint8_t>(v >> 8));
    s.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& s, long v)
{
    put16(s, static_cast<int>((v >> 16) & 0xFFFF));
    put16(s, static_cast<int>(v & 0xFFFF));
}

Parsed parseSopEph(const Bytes& s)
{
    Parsed out;
    size_t p = 2;
    out.main.assign(s.begin(), s.begin() + 2);
    while (be16(s, p) != 0xFF90) {
        int len = be16(s, p + 2);
        // TLM lists tile-part lengths, which change once the packet headers move.
        if (be16(s, p) != 0xFF55)
            out.main.insert(out.main.end(), s.begin() + static_cast<long>(p), s.begin() + static_cast<long>(p + 2 + len));
        p += 2 + static_cast<size_t>(len);
    }
    while (be16(s, p) == 0xFF90) {
        size_t sot = p;
        long psot = be32(s, p + 6);
        // Psot counts from the first byte of the SOT marker. Zero means that the tile-part runs up
        // to the EOC marker, the last two bytes of the stream.
        size_t end = psot ? sot + static_cast<size_t>(psot) : s.size() - 2;
        TilePart tp;
        tp.sot.assign(s.begin() + static_cast<long>(p + 4), s.begin() + static_cast<long>(p + 12));
        p += 12;
        while (be16(s, p) != 0xFF93) {
            int len = be16(s, p + 2);
            // PLT lists packet lengths, which no longer hold when the headers leave the packets.
            if (be16(s, p) != 0xFF58)
                tp.segments.push_back(
                    { be16(s, p), Bytes(s.begin() + static_cast<long>(p + 4), s.begin() + static_cast<long>(p + 2 + len)) });
            p += 2 + static_cast<size_t>(len);
        }
        p += 2;
        while (p < end) {
            if (be16(s, p) != 0xFF91)
                throw std::runtime_error("a packet without its SOP marker");
            Packet pk;
            pk.sop.assign(s.begin() + static_cast<long>(p), s.begin() + static_cast<long>(p + 6));
            p += 6;
            size_t h = p;
            while (p + 1 < end && !(s[p] == 0xFF && s[p + 1] == 0x92))
                p++;
            if (p + 1 >= end)
                throw std::runtime_error("a packet header without its EPH marker");
            p += 2;
            pk.header.assign(s.begin() + static_cast<long>(h), s.begin() + static_cast<long>(p));
            size_t b = p;
            while (p < end && !(s[p] == 0xFF && s[p + 1] == 0x91))
                p++;
            pk.body.assign(s.begin() + static_cast<long>(b), s.begin() + static_cast<long>(p));
            tp.packets.push_back(pk);
        }
        out.tparts.push_back(tp);
        p = end;
    }
    return out;
}

Bytes rewrite(const Parsed& in, Packing packing, size_t chunk)
{
    Bytes out = in.main;
    if (packing != Packing::ppt) {
        std::vector<Bytes> segs(1);
        // The subtraction is unsigned and relies on no segment growing past `chunk`, which needs a
        // `chunk` of at least 4, the size of one Nppm field.
        auto room = [&]() { return chunk - segs.back().size(); };
        for (const TilePart& tp : in.tparts) {
            Bytes h = headersOf(tp);
            // With a chunk of 10 and 5 header bytes per tile-part, the first segment holds 4 + 5 =
            // 9 bytes. The one byte left cannot take the next Nppm, so a new segment starts.
            if (room() < 4)
                segs.emplace_back();
            put32(segs.back(), static_cast<long>(h.size()));
            for (size_t k = 0; k < h.size();) {
                if (room() == 0)
                    segs.emplace_back();
                size_t n = std::min(room(), h.size() - k);
                segs.back().insert(segs.back().end(), h.begin() + static_cast<long>(k), h.begin() + static_cast<long>(k + n));
                k += n;
            }
        }
        std::vector<size_t> order;
        // Reversal changes only the order in the file: three segments are written as 2, 1, 0, each
        // still carrying its true index, so a reader has to sort them.
        for (size_t z = 0; z < segs.size(); z++)
            order.push_back(packing == Packing::ppm_reversed ? segs.size() - 1 - z : z);
        for (size_t z : order) {
            Bytes body { static_cast<std::uint8_t>(z) };
            body.insert(body.end(), segs[z].begin(), segs[z].end());
            appendSegment(out, 0xFF60, body);
        }
    }
    std::map<int, int> next_zppt;
    for (const TilePart& tp : in.tparts) {
        Bytes hdr;
        for (const auto& seg : tp.segments)
            appendSegment(hdr, seg.first, seg.second);
        if (packing == Packing::ppt) {
            // Zppt orders the segments of one header; OpenJPEG wants the
            // indices to go on rising over a tile's tile-parts, which the
            // standard allows as well.
            Bytes h = headersOf(tp);
            // A reference into the map, keyed by the tile index at the start of the SOT body, so
            // the count goes on at the tile's next tile-part.
            int& z = next_zppt[be16(tp.sot, 0)];
            for (size_t k = 0; k < h.size(); k += chunk, z++) {
                Bytes body { static_cast<std::uint8_t>(z) };
                body.insert(body.end(), h.begin() + static_cast<long>(k),
                    h.begin() + static_cast<long>(std::min(h.size(), k + chunk)));
                appendSegment(hdr, 0xFF61, body);
            }
        }
        Bytes data;
        for (const Packet& pk : tp.packets) {
            data.insert(data.end(), pk.sop.begin(), pk.sop.end());
            data.insert(data.end(), pk.body.begin(), pk.body.end());
        }
        Bytes sot = tp.sot;
        // The 12 bytes of the SOT segment, the header segments, 2 bytes of SOD and the packets: 20
        // header bytes and 100 data bytes give 134. Bytes 2 to 5 of the SOT body take this value;
        // the tile index before and the part numbers after stay.
        long psot = 12 + static_cast<long>(hdr.size()) + 2 + static_cast<long>(data.size());
        sot[2] = static_cast<std::uint8_t>(psot >> 24);
        sot[3] = static_cast<std::uint8_t>(psot >> 16);
        sot[4] = static_cast<std::uint8_t>(psot >> 8);
        sot[5] = static_cast<std::uint8_t>(psot);
        appendSegment(out, 0xFF90, sot);
        out.insert(out.end(), hdr.begin(), hdr.end());
        put16(out, 0xFF93);
        out.insert(out.end(), data.begin(), data.end());
    }
    put16(out, 0xFFD9);
    return out;
}

} // namespace packed_streams
