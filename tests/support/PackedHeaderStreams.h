#pragma once
// Code-streams with packed packet headers made from ordinary ones: a stream
// written with SOP and EPH markers is split into its tile-parts and packets,
// then written again with every packet header moved into PPM segments of
// the main header or PPT segments of each tile-part header.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace packed_streams {

using Bytes = std::vector<std::uint8_t>;

int be16(const Bytes& s, std::size_t p);
long be32(const Bytes& s, std::size_t p);
void put16(Bytes& s, int v);
void put32(Bytes& s, long v);

// One tile-part of a stream: SOT body, header segments (code + body) and the
// packets, each split into its header (EPH included) and its body.
struct Packet {
    Bytes sop, header, body;
};
struct TilePart {
    Bytes sot; // the 8 bytes after Lsot
    std::vector<std::pair<int, Bytes>> segments;
    std::vector<Packet> packets;
};
struct Parsed {
    Bytes main; // SOC up to the first SOT, without TLM segments
    std::vector<TilePart> tparts;
};

// Splits an -SOP -EPH stream: each packet starts with SOP, its header ends
// with EPH, and its body runs to the next SOP or the tile-part's end (no
// marker code can appear inside headers or bodies); a stream without them
// is refused with a thrown std::runtime_error.
Parsed parseSopEph(const Bytes& s);

enum class Packing { ppm, ppt, ppm_reversed };

// Rewrites a parsed stream with its packet headers in PPM segments of the
// main header (at most `chunk` payload bytes each; Nppm fields never
// straddle two segments, a tile-part's headers may) or in PPT segments of
// each tile-part header; PLT and TLM segments are left out.
Bytes rewrite(const Parsed& in, Packing packing, std::size_t chunk = 60000);

} // namespace packed_streams
