/*
 * Builds small JPEG 2000 code-streams byte by byte and serves them to a decoder from memory. The
 * put helpers write big-endian numbers, appendSegment wraps a body in marker and length, and
 * mainHeaderStart begins a stream that the larger builders extend with COD, QCD and tile-parts.
 * Packets are empty, so the streams exercise header parsing and structure rather than sample
 * values. A separate helper reads the image size from a PGX header.
 */
#include "CodestreamTestSupport.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace codestream_test {

VectorSource::VectorSource(Bytes data, int caps)
    : data_(std::move(data))
    , caps_(caps)
{
}

// Returns fewer than n bytes near the end and 0 once nothing is left: with 10 bytes and position
// 8, a request for 4 gives 2. After a seek past the end the remainder is negative, and the clamp
// makes it 0. n must not be negative.
int VectorSource::read(std::uint8_t* buf, int n)
{
    std::int64_t k = std::clamp<std::int64_t>(static_cast<std::int64_t>(data_.size()) - pos_, 0, n);
    if (k > 0)
        std::memcpy(buf, data_.data() + pos_, static_cast<size_t>(k));
    pos_ += k;
    return static_cast<int>(k);
}

// Positions past the end are accepted. On refusal the position stays unchanged.
bool VectorSource::seek(std::int64_t offset)
{
    if (!(caps_ & ORR_SOURCE_CAP_SEEKABLE) || offset < 0)
        return false;
    pos_ = offset;
    return true;
}

// Exposes the whole data from offset 0, wherever read() has got to. Nothing is copied, so the
// pointers hold as long as this object does.
std::uint8_t* VectorSource::get_memory_span(std::int64_t& pos, const std::uint8_t*& end)
{
    pos = 0;
    end = data_.data() + data_.size();
    return data_.data();
}

namespace {
    void put16(Bytes& b, unsigned v)
    {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    }
    void put32(Bytes& b, std::uint32_t v)
    {
        put16(b, v >> 16);
        put16(b, v & 0xFFFF);
    }
} // namespace

// The length counts its own two bytes but not the marker, so a 10-byte body is stored with length
// 12. A body may have at most 65533 bytes.
void appendSegment(Bytes& stream, std::uint16_t code, const Bytes& body)
{
    put16(stream, code);
    put16(stream, static_cast<unsigned>(body.size() + 2));
    stream.insert(stream.end(), body.begin(), body.end());
}

// Writes SOC and SIZ and stops there, so the result is a truncated main header until the caller
// appends more.
Bytes mainHeaderStart(const SizSpec& s)
{
    Bytes stream = { 0xFF, 0x4F };
    Bytes body;
    put16(body, s.rsiz);
    for (std::uint32_t v :
        { s.size_x, s.size_y, s.origin_x, s.origin_y, s.tiles_x, s.tiles_y, s.tile_origin_x, s.tile_origin_y })
        put32(body, v);
    put16(body, static_cast<unsigned>(s.components.size()));
    for (const auto& c : s.components) {
        // The low bits hold the precision minus one and the top bit the sign: signed 12-bit gives
        // 11 | 0x80 = 0x8B.
        body.push_back(static_cast<std::uint8_t>((c.precision - 1) | (c.is_signed ? 0x80 : 0)));
        body.push_back(static_cast<std::uint8_t>(c.sub_x));
        body.push_back(static_cast<std::uint8_t>(c.sub_y));
    }
    appendSegment(stream, 0xFF51, body);
    return stream;
}

// Counting from the end works whether or not the sign is separated from the depth. A missing file
// or a short line gives { -1, -1 }.
std::pair<int, int> pgxSize(const std::string& path)
{
    // "PG ML + 8 W H": the last two tokens of the first line.
    std::ifstream f(path, std::ios::binary);
    std::string line;
    std::getline(f, line);
    std::istringstream in(line);
    std::vector<std::string> tokens;
    for (std::string t; in >> t;)
        tokens.push_back(t);
    if (tokens.size() < 4)
        return { -1, -1 };
    return { std::atoi(tokens[tokens.size() - 2].c_str()), std::atoi(tokens.back().c_str()) };
}

} // namespace codestream_test

namespace codestream_test {

Bytes codBody(int levels, int layers, bool ycc)
{
    return { 0, 0, static_cast<std::uint8_t>(layers >> 8), static_cast<std::uint8_t>(layers),
        ycc ? std::uint8_t(1) : std::uint8_t(0), static_cast<std::uint8_t>(levels), 4, 4, 0, 1 };
}

// A negative count means one byte for each subband, three per level plus the lowest: 7 for two
// levels. Other counts allow lists that do not fit the levels.
Bytes qcdBody(int levels, int count)
{
    Bytes b = { 2 << 5 };
    if (count < 0)
        count = 3 * levels + 1;
    for (int i = 0; i < count; i++)
        b.push_back(static_cast<std::uint8_t>(9 << 3));
    return b;
}

// Lays out 16 x 16 tiles in one row, each with a single tile-part.
Bytes manyComponentTiles(
    int tiles, int components, int levels, bool coc_qcc, bool in_tiles, bool tile_cod, int layers, int progression)
{
    SizSpec siz;
    siz.size_x = 16 * static_cast<std::uint32_t>(tiles);
    siz.size_y = siz.tiles_x = siz.tiles_y = 16;
    siz.components = std::vector<SizComponent>(static_cast<std::size_t>(components));
    Bytes s = mainHeaderStart(siz);
    const auto l = static_cast<std::uint8_t>(levels);
    const auto order = static_cast<std::uint8_t>(progression);
    const auto layers_hi = static_cast<std::uint8_t>(layers >> 8), layers_lo = static_cast<std::uint8_t>(layers);
    appendSegment(s, 0xFF52, { 0, order, layers_hi, layers_lo, 0, l, 4, 4, 0, 1 });
    appendSegment(s, 0xFF5C, qcdBody(levels));
    Bytes segments;
    for (int c = 0; coc_qcc && c < components; c++) {
        Bytes index;
        // Component indices take two bytes once there are more than 256 components; with exactly
        // 256, the last index, 255, still fits in one.
        if (components > 256)
            index.push_back(static_cast<std::uint8_t>(c >> 8));
        index.push_back(static_cast<std::uint8_t>(c));
        Bytes coc = index, qcc = index;
        coc.insert(coc.end(), { 0, l, 4, 4, 0, 1 });
        const Bytes q = qcdBody(levels);
        qcc.insert(qcc.end(), q.begin(), q.end());
        appendSegment(segments, 0xFF53, coc);
        appendSegment(segments, 0xFF5D, qcc);
    }
    // Clearing after the move keeps the component segments out of the tile headers. A tile COD is
    // appended later, so it goes into the tiles in either case.
    if (!in_tiles) {
        s.insert(s.end(), segments.begin(), segments.end());
        segments.clear();
    }
    if (tile_cod)
        appendSegment(segments, 0xFF52, { 0, order, layers_hi, layers_lo, 0, l, 4, 4, 0, 1 });
    // One zero byte, an empty packet, for each resolution, component and layer: 2 levels, 3
    // components and 2 layers need 18.
    const std::size_t body = static_cast<std::size_t>(levels + 1) * static_cast<std::size_t>(components)
        * static_cast<std::size_t>(layers);
    for (int t = 0; t < tiles; t++) {
        const std::size_t header = segments.size();
        // The tile-part length covers the 12-byte SOT segment, the tile header, the 2-byte SOD and
        // the body: 32 for 18 packets and no header segments.
        const auto psot = static_cast<std::uint32_t>(12 + header + 2 + body);
        appendSegment(s, 0xFF90,
            { static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(psot >> 24),
                static_cast<std::uint8_t>(psot >> 16), static_cast<std::uint8_t>(psot >> 8),
                static_cast<std::uint8_t>(psot), 0, 1 });
        s.insert(s.end(), segments.begin(), segments.end());
        s.push_back(0xFF);
        s.push_back(0x93);
        s.insert(s.end(), body, 0);
    }
    s.push_back(0xFF);
    s.push_back(0xD9);
    return s;
}

// Writes a tile-part for tile 0 alone, however many tiles the spec describes.
Bytes simpleStream(const SizSpec& spec, int levels, int layers, bool ycc)
{
    Bytes s = mainHeaderStart(spec);
    appendSegment(s, 0xFF52, codBody(levels, layers, ycc));
    appendSegment(s, 0xFF5C, qcdBody(levels));
    // SOT of tile 0 with an empty body, then EOC.
    Bytes sot = { 0, 0, 0, 0, 0, 14, 0, 1 };
    // The length of 14 is the 12-byte SOT segment plus the SOD marker, with no packet bytes.
    appendSegment(s, 0xFF90, sot);
    s.insert(s.end(), { 0xFF, 0x93, 0xFF, 0xD9 });
    return s;
}

} // namespace codestream_test
