// Damaged and cut code-streams through the JPEG 2000 reader: a stream of 12
// tiles written by opj_compress (grk_compress where its own writing is the
// fault) is damaged one way at a time by byte surgery on its SOT, TLM, PLT,
// PPT and EOC markers. Every read shows what the stream holds (tiles wholly
// present equal to the picture put in, which is what opj_decompress gives for
// these lossless streams), the image logs one warning naming the damage, and
// where the stream lets the rest be read it is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "CapturingLogWriter.h"
#include "J2KTestFiles.h"
#include "PackedHeaderStreams.h"
#include "TestPipeline.h"
#include "foundation/NVStatus.h"
#include "jpeg2000/J2KImageReader.h"
#include "jpeg2000/JPCReader.h"
#include "jpeg2000/Jpeg2000ReaderManager.h"
#include "orr/threads/orr_thread.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/RequestInterruptScope.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"

using namespace Norvane;

namespace {

using Folder = NorvaneTest::J2KTestFolder;
using NorvaneTest::readFile;
using NorvaneTest::run;
using NorvaneTest::writeFile;
using Bytes = std::vector<std::uint8_t>;

// 4 x 3 tiles of 32 x 32.
constexpr int kWidth = 128, kHeight = 96, kTile = 32, kTilesAcross = 4;

int sample(int x, int y) { return (x * 5 + y * 3 + (x ^ y)) & 255; }

using packed_streams::be16;
std::uint32_t be32(const Bytes& s, std::size_t p) { return std::uint32_t(packed_streams::be32(s, p)); }
void put32(Bytes& s, std::size_t p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[p + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

// Options with which opj_compress writes 288 tile-parts a tile (3
// resolutions of up to 16 precincts, 6 layers, a tile-part each).
constexpr const char* kWrapOptions = "-c [8,8],[8,8],[8,8] -p RPCL -TP L -r 40,30,20,10,5,1";

// Options with which opj_compress writes tile-parts by resolution with SOP
// segments: 3 packets in tile-part 0, 12 in each of tile-parts 1 and 2.
constexpr const char* kSopEdgeOptions = "-SOP -r 20,5,1 -p RPCL -TP R -c [16,16],[8,8],[8,8]";
// The same layout as grk_compress writes it (lower rates, so that every
// packet holds something), numbering its later tile-parts ahead (tile-part
// 1 from 6, tile-part 2 from 33).
constexpr const char* kGrkEdgeOptions = "-S -r 5,2,1 -p RPCL -u R -c [16,16],[8,8],[8,8]";
// grk_compress writing a tile-part a layer: five of 9 packets, numbered from
// 0, 18, 45, 81 and 126.
constexpr const char* kGrkLayerOptions = "-S -r 4,3,2,1.5,1 -u L -c [16,16],[8,8],[8,8]";
// The same with ten layers.
constexpr const char* kGrkTenLayerOptions = "-S -r 20,16,12,10,8,6,4,3,2,1 -u L -c [16,16],[8,8],[8,8]";
// opj_compress writing a tile-part a layer with a TLM, four layers, the
// first three of 122 bytes in every tile (the last of 670).
constexpr const char* kTlmLayerOptions = "-SOP -EPH -TLM -p LRCP -TP L -r 80,40,20,1 -c [16,16],[8,8],[4,4]";
// opj_compress writing tile-parts by resolution in RLCP with SOP segments:
// 3 packets a tile-part.
constexpr const char* kSopRlcpOptions = "-SOP -r 20,5,1 -p RLCP -TP R";

// The grey picture written as a PGM file in `dir`: its path.
std::string sourcePicture(const Folder& dir)
{
    const std::string pgm = dir.file("source.pgm");
    std::ofstream out(pgm, std::ios::binary);
    out << "P5\n" << kWidth << " " << kHeight << "\n255\n";
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            out.put(static_cast<char>(sample(x, y)));
    return pgm;
}

// The picture in colour, band c being the grey one moved by (7c, 3c),
// written as a PPM file in `dir`: its path.
std::string colourPicture(const Folder& dir)
{
    const std::string ppm = dir.file("source.ppm");
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            for (int c = 0; c < 3; c++)
                out.put(static_cast<char>(sample(x + 7 * c, y + 3 * c)));
    return ppm;
}

// A grey image compressed losslessly by opj_compress into `name` (.j2k or
// .jp2) with the tiles above and the given options.
Bytes compressWith(const char* tool, const Folder& dir, const std::string& name, const std::string& options)
{
    const std::string pgm = sourcePicture(dir);
    EXPECT_EQ(run(std::string(tool) + " -i " + pgm + " -o " + dir.file(name) + " -t 32,32 -n 3 " + options), 0)
        << options;
    return readFile(dir.file(name));
}

Bytes compress(const Folder& dir, const std::string& name, const std::string& options = "")
{
    return compressWith("opj_compress", dir, name, options);
}

// The tile-parts of a code-stream by their SOT lengths: where each starts,
// its Psot, tile and index.
struct TilePart {
    std::size_t at;
    std::uint32_t psot;
    int tile, index;
};

// Where the main header ends (the first SOT).
std::size_t mainHeaderEnd(const Bytes& s)
{
    std::size_t p = 2;
    while (p + 4 <= s.size() && be16(s, p) != 0xFF90)
        p += 2 + std::size_t(be16(s, p + 2));
    return p;
}

// Where the main-header segment `code` starts.
std::size_t mainSegmentAt(const Bytes& s, int code)
{
    std::size_t p = 2;
    while (p + 4 <= s.size() && be16(s, p) != code && be16(s, p) != 0xFF90)
        p += 2 + std::size_t(be16(s, p + 2));
    EXPECT_EQ(be16(s, p), code);
    return p;
}

std::vector<TilePart> tileParts(const Bytes& s)
{
    std::vector<TilePart> parts;
    for (std::size_t p = mainHeaderEnd(s); p + 12 <= s.size() && be16(s, p) == 0xFF90;) {
        parts.push_back({p, be32(s, p + 6), be16(s, p + 4), s[p + 10]});
        if (parts.back().psot == 0)
            break;
        p += parts.back().psot;
    }
    return parts;
}

TilePart partOf(const std::vector<TilePart>& parts, int tile, int index = 0)
{
    for (const TilePart& t : parts)
        if (t.tile == tile && t.index == index)
            return t;
    ADD_FAILURE() << "no tile-part " << index << " of tile " << tile;
    return parts.front();
}

// The segments between a tile-part's SOT segment and its SOD: (code, bytes
// from the marker on).
std::vector<std::pair<int, Bytes>> headerSegments(const Bytes& s, const TilePart& t, std::size_t& sod)
{
    std::vector<std::pair<int, Bytes>> segments;
    std::size_t p = t.at + 12;
    while (be16(s, p) != 0xFF93) {
        const std::size_t length = 2 + std::size_t(be16(s, p + 2));
        segments.emplace_back(be16(s, p), Bytes(s.begin() + std::ptrdiff_t(p), s.begin() + std::ptrdiff_t(p + length)));
        p += length;
    }
    sod = p;
    return segments;
}

// Each tile-part's header segments rewritten by `edit`, Psot following.
using HeaderEdit = std::function<void(const TilePart&, std::vector<std::pair<int, Bytes>>&)>;
Bytes rewriteHeaders(const Bytes& s, const HeaderEdit& edit)
{
    const std::vector<TilePart> parts = tileParts(s);
    Bytes out(s.begin(), s.begin() + std::ptrdiff_t(parts.front().at));
    for (const TilePart& t : parts) {
        std::size_t sod = 0;
        std::vector<std::pair<int, Bytes>> segments = headerSegments(s, t, sod);
        edit(t, segments);
        Bytes part(s.begin() + std::ptrdiff_t(t.at), s.begin() + std::ptrdiff_t(t.at + 12));
        for (const auto& segment : segments)
            part.insert(part.end(), segment.second.begin(), segment.second.end());
        part.insert(part.end(), s.begin() + std::ptrdiff_t(sod), s.begin() + std::ptrdiff_t(t.at + t.psot));
        put32(part, 6, std::uint32_t(part.size()));
        out.insert(out.end(), part.begin(), part.end());
    }
    out.insert(out.end(), s.begin() + std::ptrdiff_t(parts.back().at + parts.back().psot), s.end());
    return out;
}

// Each PLT segment (of the tiles from `fromTile` on) split into two (Zplt 0
// and 1) at a packet length's end, the second stored first: legal, as the
// indices need not come in order.
Bytes pltOutOfOrder(const Bytes& s, int fromTile = 0)
{
    return rewriteHeaders(s, [fromTile](const TilePart& t, std::vector<std::pair<int, Bytes>>& segments) {
        if (t.tile < fromTile)
            return;
        std::vector<std::pair<int, Bytes>> out;
        for (const auto& [code, bytes] : segments) {
            if (code != 0xFF58) {
                out.emplace_back(code, bytes);
                continue;
            }
            // Marker, Lplt, Zplt, then lengths of 7-bit groups.
            std::vector<std::size_t> ends;
            for (std::size_t i = 5; i < bytes.size(); i++)
                if (!(bytes[i] & 0x80))
                    ends.push_back(i + 1);
            const std::size_t cut = ends[ends.size() / 2 - 1];
            const auto segment = [](std::uint8_t z, const std::uint8_t* from, const std::uint8_t* to) {
                Bytes b{0xFF, 0x58, 0, 0, z};
                b.insert(b.end(), from, to);
                b[2] = std::uint8_t((b.size() - 2) >> 8);
                b[3] = std::uint8_t(b.size() - 2);
                return b;
            };
            out.emplace_back(code, segment(1, bytes.data() + cut, bytes.data() + bytes.size()));
            out.emplace_back(code, segment(0, bytes.data() + 5, bytes.data() + cut));
        }
        segments = std::move(out);
    });
}

// The packet headers moved into PPT segments, and tile 5's segment made one
// byte short of its content, the byte left out being padding.
Bytes pptOneByteShort(const Bytes& s)
{
    const Bytes packed = packed_streams::rewrite(packed_streams::parseSopEph(s), packed_streams::Packing::ppt);
    return rewriteHeaders(packed, [](const TilePart& t, std::vector<std::pair<int, Bytes>>& segments) {
        if (t.tile != 5)
            return;
        for (auto& [code, bytes] : segments)
            if (code == 0xFF61) {
                bytes.push_back(0);
                return;
            }
        ADD_FAILURE() << "no PPT segment";
    });
}

// The tile-part count (TNsot) of tile 5 made `count` in its SOT segments.
Bytes tileCountOf5(Bytes s, std::uint8_t count)
{
    for (const TilePart& t : tileParts(s))
        if (t.tile == 5)
            s[t.at + 11] = count;
    return s;
}

// The TLM entries of tile-parts i and j swapped (Stlm as opj_compress
// writes it: one byte of tile index, four of length).
Bytes tlmSwapped(Bytes s, int i, int j)
{
    std::size_t p = 2;
    while (be16(s, p) != 0xFF55)
        p += 2 + std::size_t(be16(s, p + 2));
    EXPECT_EQ(s[p + 5], 0x50);
    const std::size_t entries = p + 6;
    for (int k = 0; k < 4; k++)
        std::swap(s[entries + std::size_t(i) * 5 + 1 + std::size_t(k)], s[entries + std::size_t(j) * 5 + 1 + std::size_t(k)]);
    return s;
}

// Tile-part `index` of `tile` left out of the stream with the TLM as it was
// written (the tile-part still listed, with its length).
Bytes lostWithTheTlmAsWritten(Bytes s, int tile, int index)
{
    const TilePart lost = partOf(tileParts(s), tile, index);
    s.erase(s.begin() + std::ptrdiff_t(lost.at), s.begin() + std::ptrdiff_t(lost.at + lost.psot));
    return s;
}

// The packet headers moved into a PPM segment of the main header, which is
// then cut in two inside the Nppm field of the second tile-part: a 4-byte
// Nppm may not straddle two segments, so tile 0 can be read and tile 1
// cannot.
Bytes ppmSplitInsideNppm(const Bytes& s)
{
    Bytes in = packed_streams::rewrite(packed_streams::parseSopEph(s), packed_streams::Packing::ppm);
    std::size_t p = 2;
    while (be16(in, p) != 0xFF60)
        p += 2 + std::size_t(be16(in, p + 2));
    const std::size_t length = std::size_t(be16(in, p + 2));
    const std::size_t data = p + 5;
    const std::size_t cut = 4 + std::size_t(be32(in, data)) + 2;
    EXPECT_EQ(in[p + 4], 0) << "Zppm";
    EXPECT_LT(cut, length - 3);
    const auto segment = [](std::uint8_t z, const Bytes& from, std::size_t begin, std::size_t end) {
        Bytes b{0xFF, 0x60, std::uint8_t((end - begin + 3) >> 8), std::uint8_t(end - begin + 3), z};
        b.insert(b.end(), from.begin() + std::ptrdiff_t(begin), from.begin() + std::ptrdiff_t(end));
        return b;
    };
    Bytes out(in.begin(), in.begin() + std::ptrdiff_t(p));
    const Bytes first = segment(0, in, data, data + cut), second = segment(1, in, data + cut, p + 2 + length);
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    // Later PPM segments follow on with their indices one up.
    for (std::size_t q = p + 2 + length; q < in.size();) {
        const std::size_t at = out.size();
        const bool ppm = be16(in, q) == 0xFF60;
        const std::size_t next = be16(in, q) == 0xFF90 ? in.size() : q + 2 + std::size_t(be16(in, q + 2));
        out.insert(out.end(), in.begin() + std::ptrdiff_t(q), in.begin() + std::ptrdiff_t(next));
        if (ppm)
            out[at + 4]++;
        q = next;
    }
    return out;
}

// A COD segment in tile 5's tile-part header, the main header's with 65535
// quality layers: tile 5 cannot be opened.
Bytes tileCodWithTooManyLayers(const Bytes& s)
{
    std::size_t p = 2;
    while (be16(s, p) != 0xFF52)
        p += 2 + std::size_t(be16(s, p + 2));
    Bytes cod(s.begin() + std::ptrdiff_t(p), s.begin() + std::ptrdiff_t(p + 2 + std::size_t(be16(s, p + 2))));
    cod[6] = 0xFF;
    cod[7] = 0xFF;
    return rewriteHeaders(s, [&cod](const TilePart& t, std::vector<std::pair<int, Bytes>>& segments) {
        if (t.tile == 5)
            segments.insert(segments.begin(), {0xFF52, cod});
    });
}

// Where the TLM segment of a stream written with -TLM starts.
std::size_t tlmAt(const Bytes& s)
{
    std::size_t p = 2;
    while (be16(s, p) != 0xFF55)
        p += 2 + std::size_t(be16(s, p + 2));
    EXPECT_EQ(s[p + 5], 0x50);
    return p;
}

// The TLM segment cut to its first `keep` entries, Ltlm following.
Bytes tlmCut(Bytes s, int keep)
{
    const std::size_t p = tlmAt(s);
    const std::size_t length = 4 + std::size_t(keep) * 5;
    s.erase(s.begin() + std::ptrdiff_t(p + 2 + length), s.begin() + std::ptrdiff_t(p + 2 + be16(s, p + 2)));
    s[p + 2] = std::uint8_t(length >> 8);
    s[p + 3] = std::uint8_t(length);
    return s;
}

// An -SOP -EPH stream parsed into its packets, the EPH markers taken out
// of the packet headers and the COD's flag for them cleared: each packet
// header then ends with its own last bits.
packed_streams::Parsed withoutEph(const Bytes& s)
{
    packed_streams::Parsed parsed = packed_streams::parseSopEph(s);
    for (packed_streams::TilePart& tp : parsed.tparts)
        for (packed_streams::Packet& pk : tp.packets)
            pk.header.resize(pk.header.size() - 2);
    const std::size_t cod = mainSegmentAt(parsed.main, 0xFF52);
    parsed.main[cod + 4] &= std::uint8_t(~0x04);
    return parsed;
}

// The packet headers moved into PPT segments (without EPH markers when
// `eph` is false), and the PPT segment of tile `tile` cut by `cut` bytes at
// its end, its length following: the packet headers of the tile end early.
// `dropped` receives the bytes cut off.
Bytes pptCut(const Bytes& s, std::size_t cut, int tile = 5, bool eph = true, Bytes* dropped = nullptr)
{
    const Bytes packed =
        packed_streams::rewrite(eph ? packed_streams::parseSopEph(s) : withoutEph(s), packed_streams::Packing::ppt);
    return rewriteHeaders(packed, [=](const TilePart& t, std::vector<std::pair<int, Bytes>>& segments) {
        if (t.tile != tile)
            return;
        for (auto& [code, bytes] : segments)
            if (code == 0xFF61) {
                if (dropped != nullptr)
                    dropped->assign(bytes.end() - std::ptrdiff_t(cut), bytes.end());
                bytes.resize(bytes.size() - cut);
                bytes[2] = std::uint8_t((bytes.size() - 2) >> 8);
                bytes[3] = std::uint8_t(bytes.size() - 2);
                return;
            }
        ADD_FAILURE() << "no PPT segment";
    });
}

// The stream cut `into` bytes after the start of tile-part `index` of
// `tile`: a download that stops at a tile-part boundary or inside its SOT
// segment.
Bytes cutInto(Bytes s, int tile, int index, std::size_t into)
{
    s.resize(partOf(tileParts(s), tile, index).at + into);
    return s;
}

// The packet headers moved into PPT segments, and the EPH marker ending the
// first packet header of tile 5 damaged: the headers after it cannot be
// found.
Bytes pptFirstEphDamaged(const Bytes& s)
{
    const Bytes packed = packed_streams::rewrite(packed_streams::parseSopEph(s), packed_streams::Packing::ppt);
    return rewriteHeaders(packed, [](const TilePart& t, std::vector<std::pair<int, Bytes>>& segments) {
        if (t.tile != 5)
            return;
        for (auto& [code, bytes] : segments)
            for (std::size_t i = 5; code == 0xFF61 && i + 1 < bytes.size(); i++)
                if (bytes[i] == 0xFF && bytes[i + 1] == 0x92) {
                    bytes[i + 1] = 0x00;
                    return;
                }
        ADD_FAILURE() << "no EPH marker in a PPT segment";
    });
}

// The packet headers moved into a PPM segment, and the Nppm field of the
// tile-part `tpart` (in stream order) made one less than its headers: they
// end one byte short, and the Nppm fields after it are read from the wrong
// place.
Bytes ppmNppmOneShort(const Bytes& s, int tpart)
{
    Bytes out = packed_streams::rewrite(packed_streams::parseSopEph(s), packed_streams::Packing::ppm);
    const std::size_t ppm = mainSegmentAt(out, 0xFF60);
    std::size_t q = ppm + 5;
    for (int k = 0; k < tpart; k++)
        q += 4 + be32(out, q);
    EXPECT_LT(q + 4, ppm + 2 + std::size_t(be16(out, ppm + 2)));
    put32(out, q, be32(out, q) - 1);
    return out;
}

// The tile-parts of `tile` (stored one after another), or of the `tiles`
// tiles from it on, put in the stream in the order `order` gives (order[k]:
// the tile-part stored k-th, counted from the first of `tile`; those it
// leaves out are dropped), the TLM entries, where there are any, following
// them.
Bytes reorderTileParts(const Bytes& s, int tile, const std::vector<int>& order, int tiles = 1)
{
    const std::vector<TilePart> parts = tileParts(s);
    std::size_t first = 0, count = 0;
    while (parts[first].tile != tile)
        first++;
    while (first + count < parts.size() && parts[first + count].tile >= tile && parts[first + count].tile < tile + tiles)
        count++;
    const std::size_t end = parts[first + count - 1].at + parts[first + count - 1].psot;
    Bytes out(s.begin(), s.begin() + std::ptrdiff_t(parts[first].at));
    for (int k : order) {
        const TilePart& t = parts[first + std::size_t(k)];
        out.insert(out.end(), s.begin() + std::ptrdiff_t(t.at), s.begin() + std::ptrdiff_t(t.at + t.psot));
    }
    out.insert(out.end(), s.begin() + std::ptrdiff_t(end), s.end());
    std::size_t p = 2;
    while (be16(s, p) != 0xFF55 && be16(s, p) != 0xFF90)
        p += 2 + std::size_t(be16(s, p + 2));
    if (be16(s, p) != 0xFF55)
        return out;
    // Entries in stream order as opj_compress writes them: a tile index of
    // one byte (two past 255 tile-parts), four bytes of length.
    EXPECT_TRUE(s[p + 5] == 0x50 || s[p + 5] == 0x60) << int(s[p + 5]);
    const std::size_t size = s[p + 5] == 0x50 ? 5 : 6;
    const auto entry = [&](std::size_t k) { return s.begin() + std::ptrdiff_t(p + 6 + k * size); };
    Bytes tlm(s.begin() + std::ptrdiff_t(p), entry(first));
    for (int k : order)
        tlm.insert(tlm.end(), entry(first + std::size_t(k)), entry(first + std::size_t(k) + 1));
    tlm.insert(tlm.end(), entry(first + count), s.begin() + std::ptrdiff_t(p + 2 + be16(s, p + 2)));
    tlm[2] = std::uint8_t((tlm.size() - 2) >> 8);
    tlm[3] = std::uint8_t(tlm.size() - 2);
    out.erase(out.begin() + std::ptrdiff_t(p), out.begin() + std::ptrdiff_t(p + 2 + be16(s, p + 2)));
    out.insert(out.begin() + std::ptrdiff_t(p), tlm.begin(), tlm.end());
    return out;
}

// Tile-part numbers `from` to `to` (both included) of each range in turn.
std::vector<int> runs(std::initializer_list<std::pair<int, int>> ranges)
{
    std::vector<int> order;
    for (const auto& [from, to] : ranges)
        for (int k = from; k <= to; k++)
            order.push_back(k);
    return order;
}

// The order in which reorderTileParts, from tile 0 over `tiles` tiles of
// `parts` tile-parts each (stored tile by tile), puts every tile's
// tile-part k before any tile's k + 1.
std::vector<int> byIndexOrder(int tiles, int parts)
{
    std::vector<int> order;
    for (int k = 0; k < parts; k++)
        for (int t = 0; t < tiles; t++)
            order.push_back(t * parts + k);
    return order;
}

// The order that makes two tiles' `parts` tile-parts alternate: the first
// tile's 0, the second's 0, the first's 1...
std::vector<int> alternatingOrder(int parts)
{
    std::vector<int> order;
    for (int k = 0; k < parts; k++) {
        order.push_back(k);
        order.push_back(parts + k);
    }
    return order;
}

// Tile 5's tile-part 1 made to name tile 6 in its SOT segment, and in its
// TLM entry where there is one unless `keepTlm`: it stands between tile 5's
// tile-parts 0 and 2.
Bytes tile5Part1NamesTile6(Bytes s, bool keepTlm = false)
{
    const std::vector<TilePart> parts = tileParts(s);
    const TilePart astray = partOf(parts, 5, 1);
    s[astray.at + 5] = 6;
    std::size_t p = 2;
    while (be16(s, p) != 0xFF55 && be16(s, p) != 0xFF90)
        p += 2 + std::size_t(be16(s, p + 2));
    if (be16(s, p) == 0xFF55 && !keepTlm) {
        EXPECT_EQ(s[p + 5], 0x50);
        std::size_t k = 0;
        while (parts[k].at != astray.at)
            k++;
        s[p + 6 + k * 5] = 6;
    }
    return s;
}

// A copy of the main header's segment `code`, changed by `change`, put into
// the header of tile 5's second tile-part, where it may not stand.
Bytes segmentInLaterTilePart(const Bytes& s, int code, const std::function<void(Bytes&)>& change)
{
    Bytes copy;
    for (std::size_t p = 2; be16(s, p) != 0xFF90; p += 2 + std::size_t(be16(s, p + 2)))
        if (be16(s, p) == code)
            copy.assign(s.begin() + std::ptrdiff_t(p), s.begin() + std::ptrdiff_t(p + 2 + std::size_t(be16(s, p + 2))));
    EXPECT_FALSE(copy.empty());
    change(copy);
    return rewriteHeaders(s, [&](const TilePart& t, std::vector<std::pair<int, Bytes>>& segments) {
        if (t.tile == 5 && t.index == 1)
            segments.emplace_back(code, copy);
    });
}

// Packets `packet` to `packet + count - 1` (counted from 0 in the
// tile-part; -1: its last) of tile-part `index` of `tile` cut out of an -SOP
// stream, from the first one's SOP segment to the SOP segment after the
// last (or the tile-part's end), Psot following: the packets are lost whole,
// and every byte of the others is there.
Bytes cutPackets(const Bytes& s, int tile, int index, int packet, int count = 1)
{
    const TilePart t = partOf(tileParts(s), tile, index);
    std::size_t sod = 0;
    headerSegments(s, t, sod);
    std::vector<std::size_t> sops;
    for (std::size_t p = sod + 2; p + 6 <= t.at + t.psot; p++)
        if (s[p] == 0xFF && s[p + 1] == 0x91 && be16(s, p + 2) == 4)
            sops.push_back(p);
    const std::size_t k = packet < 0 ? sops.size() - 1 : std::size_t(packet);
    EXPECT_LE(k + std::size_t(count), sops.size()) << "tile-part has " << sops.size() << " packets";
    EXPECT_EQ(sops.front(), sod + 2) << "the tile-part does not start with an SOP segment";
    const std::size_t from = sops[k], to = k + std::size_t(count) < sops.size() ? sops[k + std::size_t(count)] : t.at + t.psot;
    Bytes out = s;
    out.erase(out.begin() + std::ptrdiff_t(from), out.begin() + std::ptrdiff_t(to));
    put32(out, t.at + 6, std::uint32_t(t.psot - (to - from)));
    return out;
}

Bytes cutPacket(const Bytes& s, int tile, int index, int packet) { return cutPackets(s, tile, index, packet); }

// The first `count` packets of tile-part `index` of `tile` cut out, as
// cutPackets cuts them.
Bytes cutFirstPackets(const Bytes& s, int tile, int index, int count) { return cutPackets(s, tile, index, 0, count); }

// The packet data of tile-part `index` of `tile` (what follows its SOD)
// rewritten by `change`, Psot following.
Bytes rewriteData(const Bytes& s, int tile, int index, const std::function<void(Bytes&)>& change)
{
    const TilePart t = partOf(tileParts(s), tile, index);
    std::size_t sod = 0;
    headerSegments(s, t, sod);
    Bytes data(s.begin() + std::ptrdiff_t(sod + 2), s.begin() + std::ptrdiff_t(t.at + t.psot));
    change(data);
    Bytes out(s.begin(), s.begin() + std::ptrdiff_t(sod + 2));
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), s.begin() + std::ptrdiff_t(t.at + t.psot), s.end());
    put32(out, t.at + 6, std::uint32_t(sod + 2 - t.at + data.size()));
    return out;
}

// What an SOP segment starts with.
constexpr std::uint8_t kSop[] = {0xFF, 0x91, 0x00, 0x04};

// Packet data without its SOP segments.
void dropSops(Bytes& data)
{
    Bytes out;
    for (std::size_t p = 0; p < data.size(); p++) {
        if (p + 6 <= data.size() && data[p] == 0xFF && data[p + 1] == 0x91 && be16(data, p + 2) == 4) {
            p += 5;
            continue;
        }
        out.push_back(data[p]);
    }
    data = out;
}

// Tile-part `index` of `tile` (of `parts`, stored one after another) left
// out of the stream; `renumber`: the later ones' indices lowered by one, as
// if it had never been written (their count left as it was).
Bytes withoutTilePart(const Bytes& s, int tile, int index, int parts, bool renumber)
{
    std::vector<int> order;
    for (int k = 0; k < parts; k++)
        if (k != index)
            order.push_back(k);
    Bytes out = reorderTileParts(s, tile, order);
    if (renumber)
        for (const TilePart& t : tileParts(out))
            if (t.tile == tile && t.index > index)
                out[t.at + 10] = std::uint8_t(t.index - 1);
    return out;
}

// Packet data whose second, fourth... packets lose their SOP segments.
void dropEveryOtherSop(Bytes& data)
{
    Bytes out;
    int met = 0;
    for (std::size_t p = 0; p < data.size(); p++) {
        if (p + 6 <= data.size() && data[p] == 0xFF && data[p + 1] == 0x91 && be16(data, p + 2) == 4 && met++ % 2 == 1) {
            p += 5;
            continue;
        }
        out.push_back(data[p]);
    }
    data = out;
}

// Packet data whose SOP segments from its packet `from` on are left out.
std::function<void(Bytes&)> dropSopsFrom(std::size_t from)
{
    return [from](Bytes& data) {
        Bytes out;
        std::size_t seen = 0;
        for (std::size_t p = 0; p < data.size(); p++) {
            if (p + 6 <= data.size() && data[p] == 0xFF && data[p + 1] == 0x91 && be16(data, p + 2) == 4 && seen++ >= from) {
                p += 5;
                continue;
            }
            out.push_back(data[p]);
        }
        data = out;
    };
}

// Packet data whose first `count` packets lose their SOP segments.
std::function<void(Bytes&)> dropFirstSops(std::size_t count)
{
    return [count](Bytes& data) {
        Bytes out;
        std::size_t seen = 0;
        for (std::size_t p = 0; p < data.size(); p++) {
            if (p + 6 <= data.size() && data[p] == 0xFF && data[p + 1] == 0x91 && be16(data, p + 2) == 4 && seen++ < count) {
                p += 5;
                continue;
            }
            out.push_back(data[p]);
        }
        data = out;
    };
}

Bytes with(Bytes s, const std::function<void(Bytes&)>& change)
{
    change(s);
    return s;
}

// Tile-part `index` of `tile` with its Psot moved by `by` (0: set to 0).
Bytes psotMoved(Bytes s, int tile, int index, int by)
{
    const TilePart t = partOf(tileParts(s), tile, index);
    put32(s, t.at + 6, by == 0 ? 0 : std::uint32_t(std::int64_t(t.psot) + by));
    return s;
}

// `count` bytes of junk put before tile-part `index` of `tile`.
Bytes junkBefore(Bytes s, int tile, int index, std::size_t count)
{
    const TilePart t = partOf(tileParts(s), tile, index);
    Bytes junk(count);
    for (std::size_t k = 0; k < count; k++)
        junk[k] = std::uint8_t(0x21 + k * 7 % 64);
    s.insert(s.begin() + std::ptrdiff_t(t.at), junk.begin(), junk.end());
    return s;
}

// Every tile-part's count of tile-parts (TNsot) set to 0.
Bytes withoutCounts(Bytes s)
{
    for (const TilePart& t : tileParts(s))
        s[t.at + 11] = 0;
    return s;
}

// A segment of an unknown marker (0xFF6F) put in the main header before the
// first tile-part: the codec warns of it while the code-stream is opened. In
// a JP2 file the code-stream box is then made to run to the file's end.
Bytes unknownSegmentInTheMainHeader(Bytes s)
{
    std::size_t start = 0;
    for (std::size_t p = 0; p + 8 <= s.size() && be16(s, 0) != 0xFF4F; p += be32(s, p))
        if (std::string(s.begin() + std::ptrdiff_t(p + 4), s.begin() + std::ptrdiff_t(p + 8)) == "jp2c") {
            EXPECT_EQ(p + be32(s, p), s.size()) << "the code-stream box is not the last";
            put32(s, p, 0);
            start = p + 8;
            break;
        }
    const Bytes stream(s.begin() + std::ptrdiff_t(start), s.end());
    const Bytes segment{0xFF, 0x6F, 0x00, 0x04, 0x12, 0x34};
    s.insert(s.begin() + std::ptrdiff_t(start + mainHeaderEnd(stream)), segment.begin(), segment.end());
    return s;
}

NVFileSpec spec(const std::string& path) { return NVFileSpec(path.c_str(), NVFileSpec::kUTF8); }

struct Reader {
    J2KImageReader* reader = J2KImageReader::create();
    ~Reader() { reader->release(); }
};

// The tiles whose samples in a read of the whole image (or of a region)
// differ from the picture put in; -1 when the read failed.
std::set<int> wrongTiles(NVIImageStage& stage, int left = 0, int top = 0, int width = kWidth, int height = kHeight)
{
    std::unique_ptr<NVISceneBuffer> buffer;
    const NVStatus status = test::readScene(stage, NVIScene(left, top, width, height, 1.0), buffer);
    EXPECT_EQ(status, NV_SUCCESS) << getStatusMessage(status);
    if (status != NV_SUCCESS || !buffer)
        return {-1};
    std::set<int> wrong;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if (test::sampleAt(*buffer, std::uint32_t(x), std::uint32_t(y), 0) != sample(left + x, top + y))
                wrong.insert((top + y) / kTile * kTilesAcross + (left + x) / kTile);
    return wrong;
}

// The mean squared error of each tile of a read of the whole image against
// the picture put in.
std::vector<double> tileErrors(NVIImageStage& stage)
{
    std::unique_ptr<NVISceneBuffer> buffer;
    std::vector<double> error(std::size_t(kWidth / kTile) * (kHeight / kTile), 0.0);
    const NVStatus status = test::readScene(stage, NVIScene(0, 0, kWidth, kHeight, 1.0), buffer);
    EXPECT_EQ(status, NV_SUCCESS) << getStatusMessage(status);
    if (status != NV_SUCCESS || !buffer)
        return error;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            const double d = test::sampleAt(*buffer, std::uint32_t(x), std::uint32_t(y), 0) - sample(x, y);
            error[std::size_t(y / kTile * kTilesAcross + x / kTile)] += d * d / (kTile * kTile);
        }
    return error;
}

struct DamageCase {
    const char* name;
    // Made from the undamaged streams of the test.
    std::function<Bytes(const Folder&)> make;
    // The tiles that may differ (missing or short); all others exact.
    std::set<int> lost;
    // What the one warning says.
    std::vector<std::string> says;
    const char* suffix = ".j2k";
    // When above 0: the mean squared error each lost tile may show (a lost
    // packet concealed, the packets after it in their own precincts).
    double maxError = 0;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

const std::vector<DamageCase>& damageCases()
{
    static const std::vector<DamageCase> cases = {
        {"CutAtHalf",
         [](const Folder& d) {
             Bytes s = compress(d, "plain.j2k");
             s.resize(s.size() / 2);
             return s;
         },
         {5, 6, 7, 8, 9, 10, 11},
         {"code-stream ends at byte", "inside tile 5", "tiles 6-11 missing"}},
        {"Jp2CodestreamBoxCutAtHalf",
         [](const Folder& d) {
             Bytes s = compress(d, "plain.jp2");
             s.resize(s.size() / 2);
             return s;
         },
         {5, 6, 7, 8, 9, 10, 11},
         {"code-stream ends at byte", "tiles 6-11 missing"},
         ".jp2"},
        {"PsotPastTheEnd",
         [](const Folder& d) {
             return with(compress(d, "plain.j2k"),
                         [](Bytes& s) { put32(s, partOf(tileParts(s), 5).at + 6, 1000000); });
         },
         {},
         {"ends by its length (Psot 1000000)", "is read on"}},
        {"PsotZeroInTheMiddle",
         [](const Folder& d) {
             return with(compress(d, "plain.j2k"), [](Bytes& s) { put32(s, partOf(tileParts(s), 5).at + 6, 0); });
         },
         {},
         {"tile 5", "has no length (Psot 0"}},
        {"PsotOneByteShort",
         [](const Folder& d) {
             return with(compress(d, "plain.j2k"), [](Bytes& s) {
                 const TilePart t = partOf(tileParts(s), 5);
                 put32(s, t.at + 6, t.psot - 1);
             });
         },
         {},
         {"No tile-part starts at byte", "tile 5"}},
        {"TileCountTooLarge", [](const Folder& d) { return tileCountOf5(compress(d, "parts.j2k", "-TP R"), 132); },
         {},
         {"tile 5 declares 132 tile-parts, the stream holds 3"}},
        {"TileCountTooSmall", [](const Folder& d) { return tileCountOf5(compress(d, "parts.j2k", "-TP R"), 2); },
         {5},
         {"Tile 5 declares 2 tile-parts, the stream holds more"}},
        // Past the count, a copy of the tile's first tile-part: an index 0
        // after indices that stayed low is no wrap of the 8-bit indices.
        {"TileCountTooSmallThenACopyOfItsFirstTilePart",
         [](const Folder& d) {
             return tileCountOf5(with(compress(d, "parts.j2k", "-TP R"),
                                      [](Bytes& s) {
                                          const std::vector<TilePart> parts = tileParts(s);
                                          const TilePart first = partOf(parts, 5, 0), last = partOf(parts, 5, 2);
                                          const Bytes copy(s.begin() + std::ptrdiff_t(first.at),
                                                           s.begin() + std::ptrdiff_t(first.at + first.psot));
                                          s.insert(s.begin() + std::ptrdiff_t(last.at + last.psot), copy.begin(), copy.end());
                                      }),
                                 2);
         },
         {5},
         {"Tile 5 declares 2 tile-parts, the stream holds more"}},
        {"TileCountTooSmallWithTlm",
         [](const Folder& d) { return tileCountOf5(compress(d, "tlmparts.j2k", "-TLM -TP R"), 2); },
         {5},
         {"Tile 5 declares 2 tile-parts, the stream holds more (tile-part 2 at byte", "passed over"}},
        // 288 tile-parts a tile (a tile-part per layer and precinct): their
        // 8-bit indices run 0-255 then 0-31, the count says 32. Every byte
        // is there, so every tile is read whole.
        {"TilePartIndicesWrap", [](const Folder& d) { return compress(d, "wrap.j2k", kWrapOptions); },
         {},
         {"Tile 0 holds more than 255 tile-parts", "wrap from 255 to 0", "read in stream order"}},
        {"TilePartIndicesWrapWithTlm",
         [](const Folder& d) { return compress(d, "tlmwrap.j2k", std::string(kWrapOptions) + " -TLM"); },
         {},
         {"Tile 0 holds more than 255 tile-parts", "wrap from 255 to 0", "read in stream order"}},
        {"TilePartClaimsAnotherTile",
         [](const Folder& d) {
             return with(compress(d, "plain.j2k"), [](Bytes& s) {
                 const std::size_t at = partOf(tileParts(s), 5).at;
                 s[at + 5] = 7;
             });
         },
         {5, 7},
         {"tile"}},
        {"GarbageAfterATilePartWithTlm",
         [](const Folder& d) {
             Bytes s = compress(d, "tlm.j2k", "-TLM");
             const std::size_t at = partOf(tileParts(s), 6).at;
             Bytes garbage;
             for (int i = 0; i < 40; i++)
                 garbage.push_back(std::uint8_t(0x10 + i));
             s.insert(s.begin() + std::ptrdiff_t(at), garbage.begin(), garbage.end());
             return s;
         },
         {},
         {"the next tile-part found starts at byte"}},
        {"EocInTheMiddle",
         [](const Folder& d) {
             Bytes s = compress(d, "plain.j2k");
             const std::size_t at = partOf(tileParts(s), 6).at;
             const std::uint8_t eoc[] = {0xFF, 0xD9};
             s.insert(s.begin() + std::ptrdiff_t(at), eoc, eoc + 2);
             return s;
         },
         {},
         {"EOC marker at byte", "does not end the code-stream"}},
        {"PltOutOfOrder", [](const Folder& d) { return pltOutOfOrder(compress(d, "plt.j2k", "-PLT")); },
         {},
         {"pointer segments (TLM, PLT) cannot be followed"}},
        {"PptOneByteShort", [](const Folder& d) { return pptOneByteShort(compress(d, "sop.j2k", "-SOP -EPH")); },
         {},
         {"tile 5", "outside its marker segments"}},
        // Two lengths swapped in the TLM: the list holds up to tile 4's
        // tile-part, and the walk reads on from there.
        {"TlmLengthsSwapped", [](const Folder& d) { return tlmSwapped(compress(d, "tlm.j2k", "-TLM"), 4, 5); },
         {},
         {"The TLM segments list tile-part 0 of tile 4", "where the stream holds tile-part 0 of tile 4",
          "found by walking the code-stream"}},
        // A tile-part of tile 5 lost whole, the TLM as written: the places it
        // lists from there on are a tile-part out of step, and where
        // tile-parts are alike in length they land on the next ones of the
        // same tile. The list is followed as far as it holds, the walk finds
        // the rest, and only tile 5 shows the loss.
        {"TlmTilePartLostWhole",
         [](const Folder& d) { return lostWithTheTlmAsWritten(compress(d, "tlmlayers.j2k", kTlmLayerOptions), 5, 1); },
         {5},
         {"Tile 5 has tile-part 2 (at byte", "but no tile-part 1"}},
        {"TlmListsTheFirstSix", [](const Folder& d) { return tlmCut(compress(d, "tlm.j2k", "-TLM"), 6); },
         {},
         {"The TLM segments list 6 tile-parts", "tile 6", "found by walking"}},
        {"TlmListsTheFirstEleven", [](const Folder& d) { return tlmCut(compress(d, "tlm.j2k", "-TLM"), 11); },
         {},
         {"The TLM segments list 11 tile-parts", "tile 11", "found by walking"}},
        {"GarbageWhereTheTlmListEnds",
         [](const Folder& d) {
             Bytes s = tlmCut(compress(d, "tlm.j2k", "-TLM"), 6);
             const std::size_t at = partOf(tileParts(s), 6).at;
             const Bytes garbage(32, 0x5A);
             s.insert(s.begin() + std::ptrdiff_t(at), garbage.begin(), garbage.end());
             return s;
         },
         {},
         {"The TLM segments list 6 tile-parts, up to byte", "32 bytes further", "tile 6"}},
        {"TlmLengthZero",
         [](const Folder& d) {
             return with(compress(d, "tlm.j2k", "-TLM"), [](Bytes& s) { put32(s, tlmAt(s) + 6 + 5 * 5 + 1, 0); });
         },
         {},
         {"TLM marker segments contain one or more illegal lengths (< 14 bytes)"}},
        {"StrayTilePartOutsideTheTiles",
         [](const Folder& d) {
             Bytes s = compress(d, "plain.j2k");
             const std::vector<TilePart> parts = tileParts(s);
             const TilePart five = partOf(parts, 5);
             Bytes stray(s.begin() + std::ptrdiff_t(five.at), s.begin() + std::ptrdiff_t(five.at + five.psot));
             stray[5] = 40;
             s.insert(s.begin() + std::ptrdiff_t(partOf(parts, 6).at), stray.begin(), stray.end());
             return s;
         },
         {},
         {"names tile 40", "12 tiles", "passed over"}},
        {"PptShortByItsLastByte", [](const Folder& d) { return pptCut(compress(d, "sop.j2k", "-SOP -EPH"), 1); },
         {},
         {"packed packet headers of tile 5 end inside a packet", "read as zero"}},
        {"PptShortInsideAPacketHeader", [](const Folder& d) { return pptCut(compress(d, "sop.j2k", "-SOP -EPH"), 4); },
         {5},
         {"packed packet headers of tile 5 end inside a packet", "read as zero"}},
        {"SecondEocAfterTheEnd",
         [](const Folder& d) { return with(compress(d, "plain.j2k"), [](Bytes& s) { s.push_back(0xFF), s.push_back(0xD9); }); },
         {},
         {"bytes after the code-stream's end", "ignored"}},
        {"SecondCodestreamAfterTheEnd",
         [](const Folder& d) {
             Bytes s = compress(d, "plain.j2k");
             const Bytes again = s;
             s.insert(s.end(), again.begin(), again.end());
             return s;
         },
         {},
         {"bytes after the code-stream's end", "ignored"}},
        {"KilobyteAfterTheEnd",
         [](const Folder& d) {
             return with(compress(d, "plain.j2k"), [](Bytes& s) {
                 for (int i = 0; i < 1024; i++)
                     s.push_back(std::uint8_t(i % 7 == 0 ? 0xFF : i * 37));
             });
         },
         {},
         {"bytes after the code-stream's end", "ignored"}},
        {"Jp2cOfLengthZeroThenXml",
         [](const Folder& d) {
             Bytes s = compress(d, "plain.jp2");
             std::size_t p = 0;
             while (p + 8 <= s.size() && std::string(s.begin() + std::ptrdiff_t(p + 4), s.begin() + std::ptrdiff_t(p + 8)) != "jp2c")
                 p += be32(s, p);
             EXPECT_LT(p + 8, s.size());
             put32(s, p, 0);
             const std::string xml = "<note>after the code-stream</note>";
             Bytes box(8, 0);
             put32(box, 0, std::uint32_t(8 + xml.size()));
             box[4] = 'x', box[5] = 'm', box[6] = 'l', box[7] = ' ';
             box.insert(box.end(), xml.begin(), xml.end());
             s.insert(s.end(), box.begin(), box.end());
             return s;
         },
         {},
         {"bytes after the code-stream's end", "ignored"},
         ".jp2"},
        {"UnknownSegmentInTheMainHeader",
         [](const Folder& d) { return unknownSegmentInTheMainHeader(compress(d, "plain.j2k")); },
         {},
         {"Unrecognized/unimplemented marker code, 0xff6f"}},
        {"UnknownSegmentInTheMainHeaderOfAJp2File",
         [](const Folder& d) { return unknownSegmentInTheMainHeader(compress(d, "plain.jp2")); },
         {},
         {"Unrecognized/unimplemented marker code, 0xff6f"},
         ".jp2"},
        {"CodInALaterTilePart",
         [](const Folder& d) {
             // One level fewer: obeyed, tile 5 would come out wrong.
             return segmentInLaterTilePart(compress(d, "parts.j2k", "-TP R"), 0xFF52, [](Bytes& b) { b[9]--; });
         },
         {},
         {"tile-part 1 of tile 5", "COD", "only a tile's first tile-part", "ignored"}},
        {"QcdInALaterTilePart",
         [](const Folder& d) {
             return segmentInLaterTilePart(compress(d, "parts.j2k", "-TP R"), 0xFF5C, [](Bytes& b) { b[5] += 8; });
         },
         {},
         {"tile-part 1 of tile 5", "QCD", "only a tile's first tile-part", "ignored"}},
        // Downloads cut at a tile-part boundary, or inside the SOT segment
        // after it, with a TLM that lists the tile-parts past the cut: said
        // as without a TLM.
        {"TlmCutAtTile4", [](const Folder& d) { return cutInto(compress(d, "tlm.j2k", "-TLM"), 4, 0, 0); },
         {4, 5, 6, 7, 8, 9, 10, 11},
         {"The code-stream ends at byte", "; tiles 4-11 missing"}},
        {"TlmCutOneByteIntoTile4", [](const Folder& d) { return cutInto(compress(d, "tlm.j2k", "-TLM"), 4, 0, 1); },
         {4, 5, 6, 7, 8, 9, 10, 11},
         {"The code-stream ends at byte", "; tiles 4-11 missing"}},
        {"TlmCutElevenBytesIntoTile4", [](const Folder& d) { return cutInto(compress(d, "tlm.j2k", "-TLM"), 4, 0, 11); },
         {4, 5, 6, 7, 8, 9, 10, 11},
         {"The code-stream ends at byte", "; tiles 4-11 missing"}},
        {"TlmPltCutAtTile4",
         [](const Folder& d) { return cutInto(compress(d, "tlmplt.j2k", "-TLM -PLT"), 4, 0, 0); },
         {4, 5, 6, 7, 8, 9, 10, 11},
         {"The code-stream ends at byte", "; tiles 4-11 missing"}},
        {"TlmPltCutSixBytesIntoTile4",
         [](const Folder& d) { return cutInto(compress(d, "tlmplt.j2k", "-TLM -PLT"), 4, 0, 6); },
         {4, 5, 6, 7, 8, 9, 10, 11},
         {"The code-stream ends at byte", "; tiles 4-11 missing"}},
        {"TlmCutAtTile4SecondTilePart",
         [](const Folder& d) { return cutInto(compress(d, "tlmparts.j2k", "-TLM -TP R"), 4, 1, 0); },
         {4, 5, 6, 7, 8, 9, 10, 11},
         {"The code-stream ends at byte", ", inside tile 4; tiles 5-11 missing"}},
        // Cut one byte into a later tile-part's SOT segment: the data end
        // with a lone 0xFF.
        {"CutOneByteIntoTile5SecondTilePart",
         [](const Folder& d) { return cutInto(compress(d, "parts.j2k", "-TP R"), 5, 1, 1); },
         {5, 6, 7, 8, 9, 10, 11},
         {"The code-stream ends at byte", ", inside tile 5; tiles 6-11 missing"}},
        {"CutOneByteIntoTile5LastTilePart",
         [](const Folder& d) { return cutInto(compress(d, "parts.j2k", "-TP R"), 5, 2, 1); },
         {5, 6, 7, 8, 9, 10, 11},
         {"The code-stream ends at byte", ", inside tile 5; tiles 6-11 missing"}},
        {"TlmCutOneByteIntoTheLastTilePart",
         [](const Folder& d) { return cutInto(compress(d, "tlmparts.j2k", "-TLM -TP R"), 11, 2, 1); },
         {11},
         {"The code-stream ends at byte", ", inside tile 11"}},
        {"TlmSopEphCutOneByteIntoTheLastTilePart",
         [](const Folder& d) { return cutInto(compress(d, "sopeph.j2k", "-TLM -SOP -EPH -TP R"), 11, 2, 1); },
         {11},
         {"The code-stream ends at byte", ", inside tile 11"}},
        // Packed headers whose last byte, a zero holding the end of a block's
        // length, is missing: read as zero bits they are whole.
        {"PptWithoutEphShortByAZeroByte",
         [](const Folder& d) {
             Bytes dropped;
             const Bytes s = pptCut(compress(d, "sop8.j2k", "-SOP -EPH -b 8,8"), 1, 4, false, &dropped);
             EXPECT_EQ(dropped, Bytes{0}) << "the dropped byte is not 0: the case is not shown";
             return s;
         },
         {},
         {"packed packet headers of tile 4 end inside a packet", "read as zero"}},
        {"PptEphDamaged", [](const Folder& d) { return pptFirstEphDamaged(compress(d, "sop.j2k", "-SOP -EPH")); },
         {5},
         {"packed packet headers of tile 5 are damaged (a missing EPH marker in its PPT data)", "read as zero"}},
        // The headers of tile 5 end one byte short and the Nppm fields after
        // them are read from the wrong place, until one runs past the data:
        // the tile-parts from there on have no headers.
        {"PpmNppmOneShort",
         [](const Folder& d) { return ppmNppmOneShort(compress(d, "sop.j2k", "-SOP -EPH"), 5); },
         {6, 7, 8, 9, 10, 11},
         {"packed packet headers of tile 5 end inside a packet", "PPM", "read as zero"}},
        // Every tile-part of tile 5 is there, out of order: the tile is read
        // in the order of their indices, with or without a TLM.
        {"TilePartsSwapped",
         [](const Folder& d) { return reorderTileParts(compress(d, "parts.j2k", "-TP R"), 5, {1, 0, 2}); },
         {},
         {"Tile 5 has tile-part 1 at byte", "before its tile-part 0 at byte", "in the order of their indices"}},
        {"TilePartsReversed",
         [](const Folder& d) { return reorderTileParts(compress(d, "parts.j2k", "-TP R"), 5, {2, 1, 0}); },
         {},
         {"Tile 5 has tile-part 2 at byte", "before its tile-part 0 at byte", "in the order of their indices"}},
        {"TilePartsSwappedWithTlm",
         [](const Folder& d) { return reorderTileParts(compress(d, "tlmparts.j2k", "-TLM -TP R"), 5, {1, 0, 2}); },
         {},
         {"Tile 5 has tile-part 1 at byte", "before its tile-part 0 at byte", "in the order of their indices"}},
        {"TilePartsReversedWithTlm",
         [](const Folder& d) { return reorderTileParts(compress(d, "tlmparts.j2k", "-TLM -TP R"), 5, {2, 1, 0}); },
         {},
         {"Tile 5 has tile-part 2 at byte", "before its tile-part 0 at byte", "in the order of their indices"}},
        // A tile-part stored twice: the copy is named, and the tile is
        // read from its tile-parts in order.
        {"TilePartStoredTwice",
         [](const Folder& d) { return reorderTileParts(compress(d, "parts.j2k", "-TP R"), 5, {0, 1, 1, 2}); },
         {},
         {"Tile 5 has its tile-part 1 twice", "the copy at byte", "passed over"}},
        {"TilePartStoredTwiceAfterTheLast",
         [](const Folder& d) { return reorderTileParts(compress(d, "parts.j2k", "-TP R"), 5, {0, 1, 2, 1}); },
         {},
         {"Tile 5 has its tile-part 1 twice", "the copy at byte", "passed over"}},
        // An index 0 past the declared count after indices that stayed below
        // 128: a copy of the first tile-part, not the indices wrapping.
        {"TilePart0StoredTwiceAfterTheLast",
         [](const Folder& d) { return reorderTileParts(compress(d, "parts.j2k", "-TP R"), 5, {0, 1, 2, 0}); },
         {},
         {"Tile 5 has its tile-part 0 twice", "the copy at byte", "passed over"}},
        {"TilePartStoredTwiceWithTlm",
         [](const Folder& d) { return reorderTileParts(compress(d, "tlmparts.j2k", "-TLM -TP R"), 5, {0, 1, 1, 2}); },
         {},
         {"Tile 5 has its tile-part 1 twice", "the copy at byte", "passed over"}},
        // Tile 5's tile-part 1 names tile 6: tile 5 lost it.
        {"TilePartNamesTheNextTile",
         [](const Folder& d) {
             return with(compress(d, "parts.j2k", "-TP R"), [](Bytes& s) { s[partOf(tileParts(s), 5, 1).at + 5] = 6; });
         },
         {5},
         {"The tile-part at byte", "names tile 6 (as its tile-part 1), but stands between tile-parts 0 and 2 of tile 5",
          "tile 5 lacks its tile-part 1"}},
        // The same where a TLM lists it as tile 6's: tile 6 is read from its
        // own tile-parts.
        {"TilePartNamesTheNextTileWithTlm",
         [](const Folder& d) { return tile5Part1NamesTile6(compress(d, "tlmparts.j2k", "-TLM -TP R")); },
         {5},
         {"The tile-part at byte", "names tile 6 (as its tile-part 1), but stands between tile-parts 0 and 2 of tile 5",
          "tile 5 lacks its tile-part 1"}},
        {"TilePartNamesTheNextTileAgainstItsTlmEntry",
         [](const Folder& d) { return tile5Part1NamesTile6(compress(d, "tlmparts.j2k", "-TLM -TP R"), true); },
         {5},
         {"The tile-part at byte", "names tile 6 (as its tile-part 1), but stands between tile-parts 0 and 2 of tile 5",
          "tile 5 lacks its tile-part 1"}},
        // Tiles of 288 tile-parts (indices 0-255 then 0-31, each declaring
        // 32) disturbed before the wrap: the wrap is still seen, and the one
        // warning names the disturbance.
        {"TilePartStoredTwiceBeforeTheWrap",
         [](const Folder& d) { return reorderTileParts(compress(d, "wrap.j2k", kWrapOptions), 0, runs({{0, 100}, {100, 287}})); },
         {},
         {"Tile 0 has its tile-part 100 twice", "the copy at byte", "passed over"}},
        {"TilePartsSwappedBeforeTheWrap",
         [](const Folder& d) {
             return reorderTileParts(compress(d, "wrap.j2k", kWrapOptions), 0, runs({{0, 99}, {101, 101}, {100, 100}, {102, 287}}));
         },
         {},
         {"Tile 0 has tile-part 101 at byte", "before its tile-part 100 at byte", "in the order of their indices"}},
        {"TilePartsSwappedBeforeTheWrapWithTlm",
         [](const Folder& d) {
             return reorderTileParts(compress(d, "tlmwrap.j2k", std::string(kWrapOptions) + " -TLM"), 0,
                                     runs({{0, 99}, {101, 101}, {100, 100}, {102, 287}}));
         },
         {},
         {"Tile 0 has tile-part 101 at byte", "before its tile-part 100 at byte", "in the order of their indices"}},
        {"TilePartMissingBeforeTheWrap",
         [](const Folder& d) { return reorderTileParts(compress(d, "wrap.j2k", kWrapOptions), 0, runs({{0, 99}, {101, 287}})); },
         {0},
         {"Tile 0 has tile-part 101 (at byte", "but no tile-part 100", "before 100 hold"}},
        {"TilePartMissingBeforeTheWrapWithTlm",
         [](const Folder& d) {
             return reorderTileParts(compress(d, "tlmwrap.j2k", std::string(kWrapOptions) + " -TLM"), 0,
                                     runs({{0, 99}, {101, 287}}));
         },
         {0},
         {"Tile 0 has tile-part 101 (at byte", "but no tile-part 100", "before 100 hold"}},
        {"TilePart255MissingBeforeTheWrap",
         [](const Folder& d) { return reorderTileParts(compress(d, "wrap.j2k", kWrapOptions), 0, runs({{0, 254}, {256, 287}})); },
         {0},
         {"Tile 0 lacks its tile-part 255", "wrap from 255 to 0 at byte", "before 255 hold"}},
        {"OtherTilePartsBeforeTheWrap",
         [](const Folder& d) {
             // Tile 1's first 16 tile-parts between tile 0's 99 and 100.
             return reorderTileParts(compress(d, "wrap.j2k", kWrapOptions), 0,
                                     runs({{0, 99}, {288, 303}, {100, 287}, {304, 575}}), 2);
         },
         {},
         {"Tile 0 holds more than 255 tile-parts", "wrap from 255 to 0", "read in stream order"}},
        // Tile 0's indices reach 255 and no index 0 follows: its tile-parts
        // beyond the 32 declared are extra, not wrapped.
        {"TilePartIndicesReach255WithoutAWrap",
         [](const Folder& d) { return reorderTileParts(compress(d, "wrap.j2k", kWrapOptions), 0, runs({{0, 255}})); },
         {0},
         {"Tile 0 declares 32 tile-parts, the stream holds more (tile-part 32 at byte", "passed over"}},
        {"TilePartIndicesReach255WithoutAWrapWithTlm",
         [](const Folder& d) {
             return reorderTileParts(compress(d, "tlmwrap.j2k", std::string(kWrapOptions) + " -TLM"), 0, runs({{0, 255}}));
         },
         {0},
         {"Tile 0 declares 32 tile-parts, the stream holds more (tile-part 32 at byte", "passed over"}},
        // grk_compress numbers the SOP segments of a tile's later
        // tile-parts ahead of their packets (tile-part k from n k(k+3)/2, n
        // packets a tile-part), every packet intact: read by position.
        {"SopNumberedAheadByLayerTileParts",
         [](const Folder& d) { return compressWith("grk_compress", d, "grklayers.j2k", "-S -u L -r 20,5,1"); },
         {},
         {"SOP marker segments of tile 0", "numbered", "read by their position"}},
        {"SopNumberedAheadByResolutionTileParts",
         [](const Folder& d) { return compressWith("grk_compress", d, "grkres.j2k", "-S -u R"); },
         {},
         {"SOP marker segments of tile 0", "numbered", "read by their position"}},
        // A packet of an -SOP stream lost whole (its bytes cut out, Psot
        // following): the numbers after it run ahead of their places, and
        // the packets after it are read into their own precincts; the
        // precinct that lost it shows the layers before (tile 5's error 7.7,
        // 3,011 with its first packet lost; read into the wrong precincts
        // they were 14,479 and 9,325).
        {"SopPacketCutOut", [](const Folder& d) { return cutPacket(compress(d, "sopl.j2k", "-SOP -r 20,5,1"), 5, 0, 5); },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         10},
        {"SopFirstPacketCutOut",
         [](const Folder& d) { return cutPacket(compress(d, "sopl.j2k", "-SOP -r 20,5,1"), 5, 0, 0); },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         4000},
        // A packet lost in tile 5 of a stream whose SOP numbers run ahead
        // (grk_compress, above): the loss is named, with its tile, and
        // concealed within the tile-part's own numbering (error 16.5; read
        // by position 1,295, the rest of each tile-part passed over 3,116).
        {"SopNumberedAheadPacketCutOut",
         [](const Folder& d) {
             return cutPacket(compressWith("grk_compress", d, "grklayers.j2k", "-S -u L -r 20,5,1"), 5, 1, 1);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         40},
        // Packets of an -SOP stream in tile-parts lost at a tile-part's
        // edge: the numbers jump where the next tile-part starts, as the
        // numbering above does, yet the packets are lost and concealed
        // (tile 5's error as the build that concealed every jump gave it,
        // 10 % over; read by position it was 2-20 times that).
        {"SopFirstPacketOfTilePart1CutOut",
         [](const Folder& d) { return cutPacket(compress(d, "sopparts.j2k", "-SOP -r 20,5,1 -TP L"), 5, 1, 0); },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         822},
        {"SopLastPacketOfTilePart0CutOut",
         [](const Folder& d) { return cutPacket(compress(d, "sopparts.j2k", "-SOP -r 20,5,1 -TP L"), 5, 0, -1); },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         8.5},
        {"SopLastPacketOfTilePart0AndFirstOf1CutOut",
         [](const Folder& d) {
             return cutPacket(cutPacket(compress(d, "sopparts.j2k", "-SOP -r 20,5,1 -TP L"), 5, 0, -1), 5, 1, 0);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         830},
        // Tile-parts of one packet (a grey picture by resolution or by
        // component in LRCP): the one packet of tile-part 1, then those of
        // tile-parts 1 and 2.
        {"SopOnlyPacketOfTilePart1CutOut",
         [](const Folder& d) { return cutPacket(compress(d, "sopres.j2k", "-SOP -r 20,5,1 -TP R"), 5, 1, 0); },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         18.2},
        {"SopOnlyPacketsOfTileParts1And2CutOut",
         [](const Folder& d) {
             return cutPacket(cutPacket(compress(d, "sopres.j2k", "-SOP -r 20,5,1 -TP R"), 5, 1, 0), 5, 2, 0);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         29},
        {"SopOnlyPacketOfComponentTilePart1CutOut",
         [](const Folder& d) { return cutPacket(compress(d, "sopcomp.j2k", "-SOP -r 20,5,1 -TP C"), 5, 1, 0); },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         18.2},
        {"SopEphOnlyPacketOfTilePart1CutOut",
         [](const Folder& d) { return cutPacket(compress(d, "sopephres.j2k", "-SOP -EPH -r 20,5,1 -TP R"), 5, 1, 0); },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         18.2},
        // Packet lengths (PLT) left as they were: they cannot be followed,
        // and the stream is read again without them.
        {"SopEphPltOnlyPacketOfTilePart1CutOut",
         [](const Folder& d) {
             return cutPacket(compress(d, "sopephpltres.j2k", "-SOP -EPH -PLT -r 20,5,1 -TP R"), 5, 1, 0);
         },
         {5},
         {"Corrupted packet data in tile 5"},
         ".j2k",
         18.2},
        // RPCL by resolution: three packets a tile-part.
        {"SopRpclFirstTwoPacketsOfTilePart1CutOut",
         [](const Folder& d) {
             return cutPacket(cutPacket(compress(d, "soprpcl.j2k", "-SOP -r 20,5,1 -p RPCL -TP R"), 5, 1, 0), 5, 1, 0);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         18.2},
        {"SopRpclLastPacketOfTilePart0AndFirstOf1CutOut",
         [](const Folder& d) {
             return cutPacket(cutPacket(compress(d, "soprpcl.j2k", "-SOP -r 20,5,1 -p RPCL -TP R"), 5, 0, -1), 5, 1, 0);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         18},
        // Tile-part 1 losing as many packets as tile-part 0 holds: its
        // numbers jump by tile-part 0's count, as a writer numbering ahead
        // would, wherever the tile's tile-parts lie (every tile's first
        // tile-part first; tiles 5 and 6 alternating; tile-part 2 losing its
        // first packet too). The tile's whole run shows its numbers staying
        // within its packets: losses, concealed (tile 5's error as the build
        // that concealed every jump gave it, 10 % over; the jumps read as
        // the writer's numbering gave 26.6).
        {"SopTilePart1LosesTilePart0sCountInterleaved",
         [](const Folder& d) {
             return cutFirstPackets(reorderTileParts(compress(d, "sopedge.j2k", kSopEdgeOptions), 0, byIndexOrder(12, 3), 12),
                                    5, 1, 3);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         4.9},
        {"SopTilePart1LosesTilePart0sCountAlternating",
         [](const Folder& d) {
             return cutFirstPackets(reorderTileParts(compress(d, "sopedge.j2k", kSopEdgeOptions), 5, alternatingOrder(3), 2),
                                    5, 1, 3);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         4.9},
        {"SopTilePart1LosesTilePart0sCountAndTilePart2ItsFirst",
         [](const Folder& d) {
             return cutPacket(cutFirstPackets(compress(d, "sopedge.j2k", kSopEdgeOptions), 5, 1, 3), 5, 2, 0);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         8.6},
        {"SopTilePart1LosesTilePart0sCountAndTilePart2ItsFirstInterleaved",
         [](const Folder& d) {
             return cutPacket(
                 cutFirstPackets(reorderTileParts(compress(d, "sopedge.j2k", kSopEdgeOptions), 0, byIndexOrder(12, 3), 12), 5,
                                 1, 3),
                 5, 2, 0);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         8.6},
        // grk_compress numbering ahead, tile-part 1 or 2 losing its first
        // packet: the jump passes the writer's by one, a multiple of
        // tile-part 0's count; with that packet the tile-parts cover every
        // place. Read with the writer's offsets, the loss concealed, in
        // stream order and interleaved (tile 5's error 4.47 and 2.83, 10 %
        // over; the build that concealed every jump gave 23.7 and 34.9, the
        // one that read tile-part 2 by position 6.5).
        {"SopNumberedAheadFirstPacketOfTilePart1CutOut",
         [](const Folder& d) { return cutPacket(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 5, 1, 0); },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         4.9},
        {"SopNumberedAheadFirstPacketOfTilePart2CutOut",
         [](const Folder& d) { return cutPacket(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 5, 2, 0); },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         3.1},
        {"SopNumberedAheadFirstPacketOfTilePart2CutOutInterleaved",
         [](const Folder& d) {
             return cutPacket(
                 reorderTileParts(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 0, byIndexOrder(12, 3), 12),
                 5, 2, 0);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         3.1},
        // A packet lost in such a stream where nothing shows it but the
        // count (the tile's last): a tile read by position that ends short
        // of its packets is told as lost packets.
        {"SopNumberedAheadLastPacketCutOut",
         [](const Folder& d) {
             return cutPacket(compressWith("grk_compress", d, "grklayers.j2k", "-S -u L -r 20,5,1"), 5, 2, -1);
         },
         {5},
         {"Packets of tile 5 are lost", "end after 8 of its 9 packets"}},
        // Losses of whole tile-parts, or of a tile-part's packets, in a
        // stream numbered ahead (tile 5's tile-parts hold 3, 12 and 12
        // packets). A tile-part missing, or holding no packets, shows where
        // the packets were lost: the jump after it holds them. Each was read
        // worse by the build that judged only where every place was
        // covered.
        {"SopNumberedAheadTilePartKeepsItsHeadersButLosesItsPackets",
         [](const Folder& d) {
             return rewriteData(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 5, 1,
                                [](Bytes& data) { data.clear(); });
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         18.1},
        // In a run of five tile-parts of 9 packets, tile-part 2 lost whole:
        // the tile shows the two before it, read with the writer's offsets.
        {"SopNumberedAheadTilePartLostWhole",
         [](const Folder& d) {
             return withoutTilePart(compressWith("grk_compress", d, "grklayers5.j2k", kGrkLayerOptions), 5, 2, 5, false);
         },
         {5},
         {"Tile 5 has tile-part 3", "but no tile-part 2"},
         ".j2k",
         7.3},
        {"SopNumberedAheadLastTilePartLostWhole",
         [](const Folder& d) {
             return withoutTilePart(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 5, 2, 3, false);
         },
         {5},
         {"tile 5"},
         ".j2k",
         8.5},
        // Tile-part 1 losing as many packets at its start as tile-part 0
        // holds: the jump is twice the first tile-part's, which no writer
        // makes after so few packets.
        {"SopNumberedAheadTilePart1LosesTilePart0sCount",
         [](const Folder& d) {
             return cutFirstPackets(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 5, 1, 3);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         4.9},
        // Tile-part 2 losing twice tile-part 0's count at its start: the
        // writer's jump there is the places before it (15), not the larger
        // multiple a loss at the end of tile-part 1 would leave room for.
        {"SopNumberedAheadLaterTilePartLosesTwiceTilePart0sCount",
         [](const Folder& d) {
             return cutFirstPackets(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 5, 2, 6);
         },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         5.0},
        // Tile-part 1 carrying no SOP segments and losing its last packet: the
        // numbers of tile-part 2 tell where the writer put it, so only
        // tile-part 1's packets after the loss stand off their places
        // (counted as read, every later packet would stand one off).
        {"SopNumberedAheadTilePartWithoutSopsLosesAPacket",
         [](const Folder& d) {
             return rewriteData(cutPacket(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 5, 1, -1), 5, 1,
                                dropSops);
         },
         {5},
         {"tile 5"},
         ".j2k",
         0.1},
        // A tile-part a layer, tile-part 1 carrying no SOP segments and
        // losing its packet 6 of 9: the packets after the loss are read as
        // others' until the damage shows, so the later layers of every
        // precinct read in that tile-part are passed over (refined, the
        // misread code-blocks spread over the tile: mse 1,167).
        {"SopNumberedAheadTilePartWithoutSopsLosesALaterPacket",
         [](const Folder& d) {
             return rewriteData(cutPacket(compressWith("grk_compress", d, "grklayers5.j2k", kGrkLayerOptions), 5, 1, 6), 5,
                                1, dropSops);
         },
         {5},
         {"Corrupted packet data in tile 5"},
         ".j2k",
         20.0},
        // Tile 5's count of tile-parts damaged to 2 in a run of three
        // tile-parts of 3 packets (numbered from 0 and 6): read at their
        // places tile-part 1's numbers would fill the tile with 3 packets
        // lost before them, but the tile has a tile-part past its count, so
        // the count is what is damaged and the first jump (the writer's)
        // tells.
        {"SopNumberedAheadTileCountDamaged",
         [](const Folder& d) {
             return with(compressWith("grk_compress", d, "grklayers.j2k", "-S -u L -r 20,5,1"), [](Bytes& s) {
                 for (const TilePart& t : tileParts(s))
                     if (t.tile == 5)
                         s[t.at + 11] = 2;
             });
         },
         {5},
         {"Tile 5 declares 2 tile-parts, the stream holds more"},
         ".j2k",
         7.0},
        // Tile-part 1 lost whole and tile-part 2 renumbered in its place:
        // the count's last tile-part seems missing, but the jump to tile-part
        // 2 (30) is the writer's (18, a multiple of tile-part 0's 3 packets)
        // and the 12 packets lost, so tile-part 2 is read at its places (as
        // losses that make up the packets missing at the end, every jump
        // would be a loss and the tile would show tile-part 0 alone).
        {"SopNumberedAheadTilePartLostWholeTheRestRenumbered",
         [](const Folder& d) {
             return withoutTilePart(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 5, 1, 3, true);
         },
         {5},
         {"tile 5 declares 3 tile-parts, the stream holds 2"},
         ".j2k",
         17.3},
        // One length or marker gone wrong in a stream numbered ahead, every
        // packet intact: the walk of the tile-parts reads on from the next
        // SOT marker as the reader does, so no tile but the damaged one
        // changes, and the warning names the real cause.
        {"SopNumberedAheadPsotLonger",
         [](const Folder& d) { return psotMoved(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 2, 1, 100); },
         {2},
         {"No tile-part starts at byte", "tile 2"}},
        {"SopNumberedAheadPsotShorter",
         [](const Folder& d) { return psotMoved(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 2, 1, -100); },
         {2},
         {"No tile-part starts at byte", "tile 2"}},
        {"SopNumberedAheadPsotZero",
         [](const Folder& d) { return psotMoved(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 2, 1, 0); },
         {2},
         {"tile 2", "has no length (Psot 0"}},
        {"SopNumberedAheadJunkBeforeATile",
         [](const Folder& d) { return junkBefore(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions), 3, 0, 37); },
         {},
         {"No tile-part starts at byte", "tile 2"}},
        {"SopNumberedAheadSotMarkerDamaged",
         [](const Folder& d) {
             return with(compressWith("grk_compress", d, "grkedge.j2k", kGrkEdgeOptions),
                         [](Bytes& s) { s[partOf(tileParts(s), 2, 1).at + 1] = 0x00; });
         },
         {2},
         {"Tile 2 has tile-part 2", "but no tile-part 1"}},
        // Every count of tile-parts 0 (the last of a tile cannot be told
        // from the stream) and tile 5's last tile-part lost whole: the loss
        // is still said.
        {"SopNoCountsLastTilePartLostWhole",
         [](const Folder& d) { return withoutTilePart(withoutCounts(compress(d, "sopres.j2k", "-SOP -r 20,5,1 -TP R")), 5, 2, 3, false); },
         {5},
         {"tile 5"}},
        // The same with tile-part 1 lost whole: the walk looks for it past
        // tile-part 2 and the stream ends without it; the loss is said
        // with its place.
        {"SopNoCountsMiddleTilePartLostWhole",
         [](const Folder& d) { return withoutTilePart(withoutCounts(compress(d, "sopres.j2k", "-SOP -r 20,5,1 -TP R")), 5, 1, 3, false); },
         {5},
         {"Tile 5 has tile-part 2", "but no tile-part 1"}},
        // A tile whose last packet is dropped whole: its tile-parts end
        // before its packets do.
        {"SopLastPacketDropped",
         [](const Folder& d) { return cutPacket(compress(d, "sopl.j2k", "-SOP -r 20,5,1"), 5, 0, -1); },
         {5},
         {"The tile-parts of tile 5 end after 8 of its 9 packets"}},
        // One tile-part missing among those out of order: the tile shows
        // what the tile-parts before it hold.
        {"TilePartMissingOutOfOrder",
         [](const Folder& d) { return reorderTileParts(compress(d, "parts.j2k", "-TP R"), 5, {2, 0}); },
         {5},
         {"Tile 5 has tile-part 2 (at byte", "but no tile-part 1", "before 1 hold"}},
        {"TilePartMissingOutOfOrderWithTlm",
         [](const Folder& d) { return reorderTileParts(compress(d, "tlmparts.j2k", "-TLM -TP R"), 5, {2, 0}); },
         {5},
         {"Tile 5 has tile-part 2 (at byte", "but no tile-part 1", "before 1 hold"}},
        // Damaged runs read every way this reader knows, the reading the
        // run's numbers bear out best taken. Each bound is the better of
        // the builds before the readings were scored (tile 5's error, 10 %
        // and 0.5 over), unless this reading is better.
        // RLCP by resolution (3 packets a tile-part), tile-part 1 losing its
        // packets, as many as tile-part 0 holds: with no counts declared the
        // jump after it was taken for the writer's (36.8).
        {"SopRlcpTilePart1LosesItsPacketsNoCounts",
         [](const Folder& d) { return withoutCounts(cutFirstPackets(compress(d, "soprlcp.j2k", kSopRlcpOptions), 5, 1, 3)); },
         {5},
         {"Corrupted packet data in tile 5", "out-of-sequence SOP marker"},
         ".j2k",
         18.6},
        {"SopRlcpTilePart1LosesItsPacketsCountDamaged",
         [](const Folder& d) { return tileCountOf5(cutFirstPackets(compress(d, "soprlcp.j2k", kSopRlcpOptions), 5, 1, 3), 2); },
         {5},
         {"Tile 5 declares 2 tile-parts, the stream holds more"},
         ".j2k",
         29.5},
        {"SopRlcpTilePart1LosesItsPacketsTilePart2WithoutSops",
         [](const Folder& d) {
             return rewriteData(cutFirstPackets(compress(d, "soprlcp.j2k", kSopRlcpOptions), 5, 1, 3), 5, 2, dropSops);
         },
         {5},
         {"tile 5"},
         ".j2k",
         41},
        // A tile-part lost whole, the later ones renumbered, their count
        // kept: the numbers after it read at their places (every jump
        // taken for the writer's, 4,503 by resolution; 3,320 CPRL by layer).
        {"SopTilePartLostWholeTheRestRenumberedByResolution",
         [](const Folder& d) { return withoutTilePart(compress(d, "sopres.j2k", "-SOP -r 20,5,1 -TP R"), 5, 1, 9, true); },
         {5},
         {"tile 5 declares 9 tile-parts, the stream holds 8"},
         ".j2k",
         18.6},
        {"SopCprlTilePartLostWholeTheRestRenumberedByLayer",
         [](const Folder& d) {
             return withoutTilePart(compress(d, "sopcprl.j2k", "-SOP -r 20,5,1 -p CPRL -TP L"), 5, 1, 9, true);
         },
         {5},
         {"tile 5 declares 9 tile-parts, the stream holds 8"},
         ".j2k",
         3312},
        // A tile-part a layer, tile-part 1 lost whole and tile-part 2
        // renumbered in its place: the numbers tie with those of
        // grk_compress's stream whose last tile-part is lost (tile-part 1
        // numbered a tile-part ahead); read as layer 1, its packet headers
        // do not reach their EPH markers and the next SOP segments, so the
        // packets tell it is layer 2 (the first-jump reading: 12,912).
        {"SopLrcpTilePartLostWholeTheRestRenumberedByLayer",
         [](const Folder& d) {
             return withoutTilePart(compress(d, "soplrcp.j2k", "-SOP -EPH -r 8,4,1 -p LRCP -TP L"), 5, 1, 3, true);
         },
         {5},
         {"tile 5 declares 3 tile-parts, the stream holds 2"},
         ".j2k",
         14.8},
        // grk_compress, a tile-part a layer, precincts of 8, the first two
        // layers including nothing (headers of a 1 bit and no block
        // included): tile-part 1 lost whole, the rest renumbered. Each
        // precinct's layer-3 packet parses exactly as though its lost packet
        // had included nothing, and is read so (passed over: 3,116; cff27dd
        // reads it exactly).
        {"SopNumberedAheadPrecinctsTilePartLostWholeTheRestRenumbered",
         [](const Folder& d) {
             return withoutTilePart(
                 compressWith("grk_compress", d, "grkprec.j2k", "-S -E -r 40,20,1 -p LRCP -u L -c [8,8]"), 5, 1, 3,
                 true);
         },
         {5},
         {"tile 5"},
         ".j2k",
         0.5},
        // The run whose numbers it ties with: grk_compress, a tile-part a
        // layer, the last lost whole; its tile-part 1 parses as layer 1.
        {"SopNumberedAheadLrcpLastTilePartLostWhole",
         [](const Folder& d) {
             return withoutTilePart(compressWith("grk_compress", d, "grklrcp.j2k", "-S -E -r 8,4,1 -p LRCP -u L"), 5, 2,
                                    3, false);
         },
         {5},
         {"tile 5"},
         ".j2k",
         4.4},
        // grk_compress, a tile-part a layer, a tile-part without SOP
        // segments losing one packet: the misread tile-part passed over
        // where its packets carry no numbers at all.
        {"SopNumberedAheadTilePart1WithoutSopsLosesPacket4",
         [](const Folder& d) {
             return rewriteData(cutPacket(compressWith("grk_compress", d, "grklayers5.j2k", kGrkLayerOptions), 5, 1, 4), 5,
                                1, dropSops);
         },
         {5},
         {"Corrupted packet data in tile 5"},
         ".j2k",
         9.8},
        {"SopNumberedAheadTilePart1WithoutSopsLosesPacket7",
         [](const Folder& d) {
             return rewriteData(cutPacket(compressWith("grk_compress", d, "grklayers5.j2k", kGrkLayerOptions), 5, 1, 7), 5,
                                1, dropSops);
         },
         {5},
         {"Corrupted packet data in tile 5"},
         ".j2k",
         7.9},
        {"SopNumberedAheadTilePart2WithoutSopsLosesPacket4",
         [](const Folder& d) {
             return rewriteData(cutPacket(compressWith("grk_compress", d, "grklayers5.j2k", kGrkLayerOptions), 5, 2, 4), 5,
                                2, dropSops);
         },
         {5},
         {"Corrupted packet data in tile 5"},
         ".j2k",
         9.96},
        // Ten layers, tile-part 2 without SOP segments losing packet 7:
        // read packet after packet, it seems to hold one more place than it
        // does, so offsets counted past it put every later tile-part a place
        // off (4,108); the writer's numbers place them where they are.
        {"SopNumberedAheadTenLayersTilePart2WithoutSopsLosesPacket7",
         [](const Folder& d) {
             return rewriteData(cutPacket(compressWith("grk_compress", d, "grklayers10.j2k", kGrkTenLayerOptions), 5, 2, 7),
                                5, 2, dropSops);
         },
         {5},
         {"Corrupted packet data in tile 5"},
         ".j2k",
         0.5},
        // Ten layers, tile-part 1 without SOP segments losing packet 2
        // (the builds before: 3,116 and more).
        {"SopNumberedAheadTenLayersTilePart1WithoutSopsLosesPacket2",
         [](const Folder& d) {
             return rewriteData(cutPacket(compressWith("grk_compress", d, "grklayers10.j2k", kGrkTenLayerOptions), 5, 1, 2),
                                5, 1, dropSops);
         },
         {5},
         {"Corrupted packet data in tile 5"},
         ".j2k",
         2.0},
        // grk_compress writing nine tile-parts of one packet (numbered 0, 2,
        // 5, 7, ...: jumps of one or two, less than the places before),
        // tile-part 1 losing its packet, or lost whole and the rest
        // renumbered: the tile-parts after it read at their places by the
        // writer's numbering (every build before: 3,116).
        {"SopNumberedAheadOnePacketTilePartLosesIt",
         [](const Folder& d) {
             return rewriteData(compressWith("grk_compress", d, "grkone.j2k", "-S -E -r 20,5,1 -p LRCP -u C"), 5, 1,
                                [](Bytes& data) { data.clear(); });
         },
         {5},
         {"tile 5"},
         ".j2k",
         18.6},
        {"SopNumberedAheadOnePacketTilePartLostWholeTheRestRenumbered",
         [](const Folder& d) {
             return withoutTilePart(compressWith("grk_compress", d, "grkone.j2k", "-S -E -r 20,5,1 -p LRCP -u C"), 5, 1, 9,
                                    true);
         },
         {5},
         {"tile 5 declares 9 tile-parts, the stream holds 8"},
         ".j2k",
         18.6},
        // RGB without a colour transform, a tile-part a layer with EPH
        // markers (9 packets: resolution, then component), tile-part 1
        // without SOP segments losing packet 7 (resolution 2, component 1):
        // the next packet's header, read in its place, misses its EPH
        // marker, so the loss is found where it is and the packets read
        // before it stand, component 0's among them (passed over with the
        // whole tile-part: 3.73).
        {"SopEphColourTilePartWithoutSopsLosesAPacket",
         [](const Folder& d) {
             EXPECT_EQ(run("opj_compress -i " + colourPicture(d) + " -o " + d.file("eph.j2k")
                           + " -t 32,32 -n 3 -mct 0 -SOP -EPH -p LRCP -TP L -r 10,4,1"),
                       0);
             return rewriteData(cutPacket(readFile(d.file("eph.j2k")), 5, 1, 7), 5, 1, dropSops);
         },
         {5},
         {"Corrupted packet data in tile 5"},
         ".j2k",
         0.5},
        // Tile-part 1 without SOP segments losing packet 5: every packet
        // parses as read, so the loss shows only at tile-part 2's first
        // number. Tried at each place, the packets of the run parse only
        // with the loss at packet 5: the later layers of the precincts
        // read in tile-part 1 from there on are passed over, those before
        // kept (passed over from its first packet: 7.6).
        {"SopNumberedAheadTilePart1WithoutSopsLosesPacket5ShownByTheNextTilePart",
         [](const Folder& d) {
             return rewriteData(cutPacket(compressWith("grk_compress", d, "grklayers5.j2k", kGrkLayerOptions), 5, 1, 5), 5,
                                1, dropSops);
         },
         {5},
         {"Corrupted packet data in tile 5"},
         ".j2k",
         5.5},
        // Tile-part 1 whose first three packets carry SOP segments and the
        // rest none, losing packet 4: found by their numbers, its first
        // packets are not misread, so the later layers of the precincts it
        // read stay (passed over as a misread tile-part's: 7.29).
        {"SopNumberedAheadTilePartPartlyWithoutSopsLosesAPacket",
         [](const Folder& d) {
             return rewriteData(cutPacket(compressWith("grk_compress", d, "grklayers5.j2k", kGrkLayerOptions), 5, 1, 4), 5,
                                1, dropSopsFrom(3));
         },
         {5},
         {"Corrupted packet data in tile 5"},
         ".j2k",
         7.0},
    };
    return cases;
}

class J2KDamagedStream : public testing::TestWithParam<DamageCase> {};

TEST_P(J2KDamagedStream, ShowsWhatItHoldsAndWarnsOnce)
{
    const DamageCase& c = GetParam();
    Folder dir;
    const std::string path = dir.file(std::string("damaged") + c.suffix);
    writeFile(path, c.make(dir));

    test::CapturingLogWriter log(NV_LOG_WARNING);
    Reader r;
    ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
    const std::set<int> wrong = wrongTiles(*r.reader);
    for (int tile : wrong)
        EXPECT_TRUE(c.lost.count(tile)) << "tile " << tile << " is wrong";
    // A region across tiles 5 and 6, then the whole image again.
    for (int tile : wrongTiles(*r.reader, 40, 40, 64, 16))
        EXPECT_TRUE(c.lost.count(tile)) << "tile " << tile << " is wrong in the region";
    EXPECT_EQ(wrongTiles(*r.reader), wrong);
    if (c.maxError > 0) {
        const std::vector<double> error = tileErrors(*r.reader);
        for (int tile : c.lost)
            EXPECT_LE(error[std::size_t(tile)], c.maxError) << "tile " << tile;
    }

    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    for (const std::string& text : c.says)
        EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
}

// Tile-parts by component (RGB without a colour transform), tile 5 losing
// one. opj_compress numbered the tile-part after it at its places, and
// grk_compress numbers its later tile-parts ahead: the numbers of the run
// left (0-11, then 24-35) and its packets (fresh precincts of one
// geometry) are alike for opj's stream losing tile-part 1, the rest
// renumbered, and grk's losing its last. Only how the writer numbered
// elsewhere in the stream tells them apart: opj's other tiles go on from
// one tile-part to the next, grk's jump. The components the stream still
// holds read exactly, where their own packets are (the one lost taken for
// component 1, as the first-jump reading did: 2 read wrong, 1 lost).
TEST(J2KDamagedStreamComponents, ATilePartLostWholeLeavesTheOtherComponentsExact)
{
    struct Layout {
        const char* tool;
        const char* options;
        // The tile-part lost, whether the later ones were renumbered, and
        // the bands that must read exactly.
        int lost;
        bool renumber;
        std::set<int> exact;
    };
    const std::vector<Layout> layouts = {
        {"opj_compress", "-SOP -EPH -mct 0 -p PCRL -TP C", 1, true, {0, 2}},
        {"opj_compress", "-SOP -EPH -mct 0 -p CPRL -TP C", 1, true, {0, 2}},
        {"grk_compress", "-S -E -Y 0 -p PCRL -u C", 2, false, {0, 1}},
        {"grk_compress", "-S -E -Y 0 -p CPRL -u C", 2, false, {0, 1}},
    };
    Folder dir("components");
    const std::string ppm = colourPicture(dir);
    const std::string written = dir.file("written.j2k"), path = dir.file("stream.j2k");
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(std::string(layout.tool) + " " + layout.options + ", tile-part " + std::to_string(layout.lost)
            + (layout.renumber ? " lost, the rest renumbered" : " lost"));
        ASSERT_EQ(run(std::string(layout.tool) + " -i " + ppm + " -o " + written + " -t 32,32 -n 3 " + layout.options), 0);
        writeFile(path, withoutTilePart(readFile(written), 5, layout.lost, 3, layout.renumber));
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*r.reader, NVIScene(0, 0, kWidth, kHeight, 1.0), buffer), NV_SUCCESS);
        std::set<std::pair<int, int>> wrong; // tile, band
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++)
                for (int c = 0; c < 3; c++)
                    if (test::sampleAt(*buffer, std::uint32_t(x), std::uint32_t(y), std::uint32_t(c))
                        != sample(x + 7 * c, y + 3 * c))
                        wrong.insert({y / kTile * kTilesAcross + x / kTile, c});
        std::set<std::pair<int, int>> lost;
        for (int c = 0; c < 3; c++)
            if (!layout.exact.count(c))
                lost.insert({5, c});
        EXPECT_EQ(wrong, lost);
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        EXPECT_NE(lines[0].find("tile 5"), std::string::npos) << lines[0];
    }
}

// grk_compress numbers the SOP segments of a tile's later tile-parts ahead
// of their packets in every progression and division into tile-parts
// (precincts too, and tile-parts holding no packet): intact, each stream is
// read exactly and says no more than the numbering, in stream order and
// with the tiles' tile-parts interleaved.
TEST(J2KDamagedStreamGrk, NumberedAheadStreamsAreReadExactlyInEveryLayout)
{
    Folder dir("grk-layouts");
    const std::string pgm = sourcePicture(dir);
    int written = 0;
    for (const char* order : {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"})
        for (const char* division : {"L", "R", "C"}) {
            const std::string options = std::string("-S -c [16,16],[16,16],[16,16] -r 20,5,1 -p ") + order + " -u " + division;
            SCOPED_TRACE(options);
            const std::string path = dir.file(std::string("grk-") + order + division + ".j2k");
            // grk_compress refuses division by layer in the orders that
            // do not start with the layer or resolution.
            if (run("grk_compress -i " + pgm + " -o " + path + " -t 32,32 -n 3 " + options) != 0)
                continue;
            written++;
            // As written, and with every tile's tile-part k before any
            // tile's k + 1.
            const Bytes stream = readFile(path);
            const std::vector<TilePart> all = tileParts(stream);
            const int parts = int(std::count_if(all.begin(), all.end(), [](const TilePart& t) { return t.tile == 0; }));
            const std::string interleaved = dir.file(std::string("grk-") + order + division + "-interleaved.j2k");
            writeFile(interleaved, reorderTileParts(stream, 0, byIndexOrder(12, parts), 12));
            for (const std::string& file : {path, interleaved}) {
                SCOPED_TRACE(file);
                test::CapturingLogWriter log(NV_LOG_WARNING);
                Reader r;
                ASSERT_EQ(r.reader->initialize(spec(file), true, -1.0f, false), NV_SUCCESS);
                EXPECT_EQ(wrongTiles(*r.reader), std::set<int>());
                const std::vector<std::string> lines = log.lines();
                EXPECT_LE(lines.size(), 1u) << testing::PrintToString(lines);
                for (const std::string& line : lines)
                    EXPECT_NE(line.find("run ahead of its packets"), std::string::npos) << line;
            }
        }
    EXPECT_GE(written, 12);
}

// Jumps past half the range of the 16-bit SOP numbers: grk_compress
// numbering 6 tile-parts of 8,064 packets (one tile of 384 x 256, precincts
// of 4, a layer a tile-part) jumps by 8,064 k at tile-part k, 40,320 at the
// last, its numbers wrapping at 65,536. Read exactly as opj_decompress
// reads it, saying no more than the numbering.
TEST(J2KDamagedStreamGrk, JumpsPastHalfTheNumbersAreReadExactly)
{
    Folder dir;
    constexpr int width = 384, height = 256;
    const std::string pgm = dir.file("source.pgm"), j2k = dir.file("jumps.j2k"), raw = dir.file("opj.raw");
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n" << width << " " << height << "\n255\n";
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                out.put(static_cast<char>(sample(x, y)));
    }
    ASSERT_EQ(run("grk_compress -i " + pgm + " -o " + j2k
                  + " -S -u L -n 3 -c [4,4],[4,4],[4,4] -r 40,30,20,10,5,1"),
              0);
    ASSERT_EQ(run("opj_decompress -i " + j2k + " -o " + raw), 0);
    const Bytes want = readFile(raw);
    ASSERT_EQ(want.size(), std::size_t(width) * height);

    test::CapturingLogWriter log(NV_LOG_WARNING);
    Reader r;
    ASSERT_EQ(r.reader->initialize(spec(j2k), true, -1.0f, false), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> got;
    const NVStatus status = test::readScene(*r.reader, NVIScene(0, 0, width, height, 1.0), got);
    ASSERT_EQ(status, NV_SUCCESS) << getStatusMessage(status);
    int wrong = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            wrong += test::sampleAt(*got, std::uint32_t(x), std::uint32_t(y), 0)
                     != want[std::size_t(y) * width + std::size_t(x)];
    EXPECT_EQ(wrong, 0);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("run ahead of its packets"), std::string::npos) << lines[0];
}

// Intact streams numbered ahead, stored in ways the code-stream syntax
// (ISO/IEC 15444-1) lets a writer store them, that a look with fixed limits
// misjudged: many segments in a tile-part header, a
// tile-part whose packets carry no SOP segments, a tile's tile-parts out of
// order, every tile's tile-part 0 first with no counts declared. Each is
// read exactly, saying no more than the numbering.
TEST(J2KDamagedStreamGrk, NumberedAheadRunsAreReadExactlyHoweverStored)
{
    struct Arrangement {
        const char* name;
        std::function<Bytes(const Bytes&)> make;
        // What a line may say beside the numbering notice.
        const char* alsoSaid = "run ahead of its packets";
        // How grk_compress writes the stream.
        const char* options = kGrkEdgeOptions;
    };
    Folder dir("grk-arrangements");
    const std::vector<Arrangement> arrangements = {
        {"5,000 COM segments in tile 5's tile-part 1 header",
         [](const Bytes& s) {
             return rewriteHeaders(s, [](const TilePart& t, std::vector<std::pair<int, Bytes>>& segments) {
                 if (t.tile == 5 && t.index == 1)
                     for (int k = 0; k < 5000; k++)
                         segments.emplace_back(0xFF64, Bytes{0xFF, 0x64, 0x00, 0x05, 0x00, 0x01, 'x'});
             });
         }},
        {"tile 5's tile-part 1 without SOP segments", [](const Bytes& s) { return rewriteData(s, 5, 1, dropSops); }},
        // The numbers before it stay within the tile's packets, as numbers
        // at their places would.
        {"tile 5's last tile-part without SOP segments, RLCP", [](const Bytes& s) { return rewriteData(s, 5, 2, dropSops); },
         "run ahead of its packets", "-S -r 5,2,1 -p RLCP -u R -c [16,16],[8,8],[8,8]"},
        // Tile-parts out of order are told as they are read.
        {"tile 5's tile-parts stored 2, 0, 1", [](const Bytes& s) { return reorderTileParts(s, 5, {2, 0, 1}); },
         "read in the order of their indices"},
        {"every tile's tile-part 0 first, no counts declared",
         [](const Bytes& s) {
             Bytes out = reorderTileParts(s, 0, byIndexOrder(12, 3), 12);
             for (const TilePart& t : tileParts(out))
                 out[t.at + 11] = 0;
             return out;
         }},
        // SOP segments are the writer's choice packet by packet: the first
        // numbers met then lie ahead of the places by the writer's jump.
        {"tile 5's tile-part 0 without SOP segments", [](const Bytes& s) { return rewriteData(s, 5, 0, dropSops); }},
        {"tile 5's tile-part 0 without SOP segments, a tile-part a layer",
         [](const Bytes& s) { return rewriteData(s, 5, 0, dropSops); }, "run ahead of its packets", kGrkLayerOptions},
        // Tile-parts of 12 packets: each one's last packet has none, so its
        // numbers leave its last place to the packets.
        {"every other packet of tile 5 without an SOP segment",
         [](const Bytes& s) {
             Bytes out = s;
             for (int k = 0; k < 3; k++)
                 out = rewriteData(out, 5, k, dropEveryOtherSop);
             return out;
         }},
        // Tiles 0-2 as opj_compress writes the same layout (its numbers at
        // their places, on from one tile-part into the next), the rest as
        // grk_compress does: each tile is read by its own numbers.
        {"tiles 0-2 from opj_compress",
         [&dir](const Bytes& s) {
             const Bytes opj = compressWith("opj_compress", dir, "opj.j2k", "-SOP -EPH -r 20,5,1 -TP R");
             const std::vector<TilePart> ours = tileParts(s), theirs = tileParts(opj);
             Bytes out(s.begin(), s.begin() + std::ptrdiff_t(mainHeaderEnd(s)));
             for (const TilePart& t : theirs)
                 if (t.tile <= 2)
                     out.insert(out.end(), opj.begin() + std::ptrdiff_t(t.at), opj.begin() + std::ptrdiff_t(t.at + t.psot));
             for (const TilePart& t : ours)
                 if (t.tile > 2)
                     out.insert(out.end(), s.begin() + std::ptrdiff_t(t.at), s.begin() + std::ptrdiff_t(t.at + t.psot));
             out.insert(out.end(), {0xFF, 0xD9});
             return out;
         },
         "run ahead of its packets", "-S -E -r 20,5,1 -u R"},
    };
    for (const Arrangement& a : arrangements) {
        SCOPED_TRACE(a.name);
        const std::string path = dir.file("arranged.j2k");
        writeFile(path, a.make(compressWith("grk_compress", dir, "grk.j2k", a.options)));
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        EXPECT_EQ(wrongTiles(*r.reader), std::set<int>());
        const std::vector<std::string> lines = log.lines();
        EXPECT_LE(lines.size(), 1u) << testing::PrintToString(lines);
        for (const std::string& line : lines)
            EXPECT_TRUE(line.find("run ahead of its packets") != std::string::npos
                        || line.find(a.alsoSaid) != std::string::npos)
                << line;
    }
}

// A broken SOT chain before a damaged tile of a stream numbered ahead
// (grk_compress in tile-parts by resolution, tile 5's tile-part 1 losing as
// many packets at its start as tile-part 0 holds): the index of tile-parts
// reads on from the next SOT marker past the break, so the damaged tile is
// read as it is without the break, its loss concealed within the writer's
// numbering (an index ending at the break leaves it to the first jump, which
// takes every jump for a loss). Every other tile is exact.
TEST(J2KDamagedStreamGrk, ABrokenSotChainBeforeADamagedTileLeavesItsReadingAsItWas)
{
    Folder dir("broken-chain");
    const Bytes loss = cutFirstPackets(compressWith("grk_compress", dir, "grk.j2k", kGrkEdgeOptions), 5, 1, 3);
    const auto errors = [&](const Bytes& s) {
        const std::string path = dir.file("damaged.j2k");
        writeFile(path, s);
        Reader r;
        EXPECT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        return tileErrors(*r.reader);
    };
    const double lossOnly = errors(loss)[5];
    EXPECT_GT(lossOnly, 0.0);
    const std::vector<std::pair<const char*, Bytes>> breaks = {
        {"40 bytes before tile 5", junkBefore(loss, 5, 0, 40)},
        {"tile 4's last tile-part 7 bytes longer by its Psot", psotMoved(loss, 4, 2, 7)},
        {"tile 5's tile-part 0 7 bytes longer by its Psot", psotMoved(loss, 5, 0, 7)},
    };
    for (const auto& [name, s] : breaks) {
        SCOPED_TRACE(name);
        const std::vector<double> error = errors(s);
        EXPECT_EQ(error[5], lossOnly);
        for (std::size_t t = 0; t < error.size(); t++) {
            if (t != 5) {
                EXPECT_EQ(error[t], 0.0) << "tile " << t;
            }
        }
    }
}

// The index of a stream's tile-parts is held against the decode limit: a
// stream of 768 tile-parts (tiles of 16, numbered ahead) read under a limit
// its decoding fits and its index does not (80 KiB: the decoding holds about
// 20 KiB, the index grows by steps of at most 40 KiB to 84 KiB, so that
// only an index whose earlier steps are booked is refused, not one step
// larger than the limit alone) is judged without the index, by
// the first jump of each tile's numbers, as a source that cannot be sought
// in is. The index is walked only as far as the tiles judged need, so the
// damaged tile is one of the last row (245): its tile-part 1 losing as many
// packets at its start as tile-part 0 holds reads differently so: with the
// index the loss is concealed within the writer's numbering, by the first
// jump every jump is a loss. Every other tile is exact either way.
TEST(J2KDamagedStreamGrk, AnIndexBeyondTheDecodeLimitIsNotMade)
{
    struct DecodeLimit {
        explicit DecodeLimit(std::uint64_t bytes) { JPCReader::setDecodeMemoryLimit(bytes); }
        ~DecodeLimit() { JPCReader::setDecodeMemoryLimit(JPCReader::kDefaultDecodeMemoryLimit); }
    };
    Folder dir;
    constexpr int size = 256, tile = 16;
    const std::string pgm = dir.file("source.pgm"), j2k = dir.file("small-tiles.j2k");
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n" << size << " " << size << "\n255\n";
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++)
                out.put(static_cast<char>(sample(x, y)));
    }
    // 3, 12 and 12 packets in each tile's three tile-parts.
    ASSERT_EQ(run("grk_compress -i " + pgm + " -o " + j2k + " -t 16,16 -n 3 -S -r 5,2,1 -p RPCL -u R -c [8,8],[4,4],[4,4]"), 0);
    const Bytes stream = readFile(j2k);
    ASSERT_EQ(tileParts(stream).size(), 768u);
    const std::string path = dir.file("damaged.j2k");
    constexpr int damaged = 245, across = size / tile;
    writeFile(path, cutFirstPackets(stream, damaged, 1, 3));
    // The damaged tile's error, and how many samples of other tiles are
    // wrong.
    const auto read = [&](std::uint64_t limit, double& error) {
        const DecodeLimit hold(limit);
        Reader r;
        EXPECT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> buffer;
        const NVStatus status = test::readScene(*r.reader, NVIScene(0, 0, size, size, 1.0), buffer);
        EXPECT_EQ(status, NV_SUCCESS) << getStatusMessage(status);
        error = 0;
        int others = 0;
        if (status != NV_SUCCESS || !buffer)
            return -1;
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++) {
                const double d = test::sampleAt(*buffer, std::uint32_t(x), std::uint32_t(y), 0) - sample(x, y);
                if (y / tile == damaged / across && x / tile == damaged % across)
                    error += d * d / (tile * tile);
                else
                    others += d != 0;
            }
        return others;
    };
    double indexed = 0, unindexed = 0, unjudged = 0;
    EXPECT_EQ(read(JPCReader::kDefaultDecodeMemoryLimit, indexed), 0);
    EXPECT_EQ(read(80 << 10, unindexed), 0);
    EXPECT_NE(indexed, unindexed);
    // What the judgement makes beside the index is booked too (a scan
    // buffer of 16 KiB, the run's readings about 40 KiB): under 165 KiB,
    // which the decoding and the whole index fit alone and the judgement
    // needs about 10 KiB more than, the run is judged by its first jump as
    // well. (Unbooked, either would let the judgement through.)
    EXPECT_EQ(read(165 << 10, unjudged), 0);
    EXPECT_EQ(unjudged, unindexed);
}

// A read's work, counted by the questions it asks its request's interrupt;
// past `bound` the request is stopped, so that a read which stops moving
// through the bytes ends as stopped instead of hanging.
struct WorkBound : NVIInterruptDelegate {
    long asked = 0, bound = 0;
    NVStatus checkInterrupt() override
    {
        asked++;
        return bound > 0 && asked > bound ? NVI_INTERRUPTED : NV_SUCCESS;
    }
};

// The writers and layouts of the cut streams: SOP segments numbered ahead
// (grk_compress) and at their places (opj_compress), tile-parts by
// resolution and by layer, with and without TLM and PLT segments.
struct CutLayout {
    const char* tool;
    std::string options;
};

const std::vector<CutLayout>& cutLayouts()
{
    // Lossy, so that the last two tile-parts hold about 200 bytes.
    const std::string grk = "-S -p RPCL -c [16,16],[8,8],[8,8] ", opj = "-SOP -p RPCL -c [16,16],[8,8],[8,8] ";
    static const std::vector<CutLayout> layouts = {
        {"grk_compress", grk + "-r 16,8,4 -u R"},
        {"grk_compress", "-S -c [16,16],[8,8],[8,8] -r 16,8,4 -u L"},
        {"grk_compress", grk + "-r 16,8,4 -u R -X"},
        // grk_compress writes PLT segments only with qualities, not rates.
        {"grk_compress", grk + "-q 25,30,35 -u R -X -L"},
        {"opj_compress", opj + "-r 16,8,4 -TP R"},
        {"opj_compress", "-SOP -r 16,8,4 -TP L"},
        {"opj_compress", opj + "-r 16,8,4 -TP R -TLM"},
        {"opj_compress", opj + "-r 16,8,4 -TP R -PLT"},
    };
    return layouts;
}

// Where `s` may be cut to show the walks over the tile-parts at their end:
// every byte of the last two tile-parts, and from the main header's last
// byte to past the first SOT segment.
std::vector<std::size_t> cutPlaces(const Bytes& s)
{
    const std::vector<TilePart> parts = tileParts(s);
    std::vector<std::size_t> places;
    for (std::size_t at = mainHeaderEnd(s) - 1; at <= mainHeaderEnd(s) + 14; at++)
        places.push_back(at);
    for (std::size_t at = parts[parts.size() - 2].at; at < s.size(); at++)
        places.push_back(at);
    return places;
}

// Streams cut short at every place above: each read of the last tile ends
// within a few times the work of the intact stream's read (a walk that
// finds the same marker again and again is stopped by the bound, and the
// case fails).
TEST(J2KDamagedStreamCuts, EveryCutNearTheEndEndsWithinItsWork)
{
    Folder dir("cuts");
    const std::string path = dir.file("cut.j2k");
    for (const CutLayout& layout : cutLayouts()) {
        SCOPED_TRACE(std::string(layout.tool) + " " + layout.options);
        const Bytes stream = compressWith(layout.tool, dir, "intact.j2k", layout.options);
        ASSERT_GE(tileParts(stream).size(), 24u);
        // Opens the stream and reads its last tile: how that ended.
        const auto readLastTile = [&](WorkBound& work) {
            const RequestInterruptScope scope(&work);
            Reader r;
            if (const NVStatus status = r.reader->initialize(spec(path), true, -1.0f, false))
                return status;
            std::unique_ptr<NVISceneBuffer> buffer;
            return test::readScene(*r.reader, NVIScene(kWidth - kTile, kHeight - kTile, kTile, kTile, 1.0), buffer);
        };
        writeFile(path, stream);
        WorkBound intact;
        ASSERT_EQ(readLastTile(intact), NV_SUCCESS);
        for (const std::size_t at : cutPlaces(stream)) {
            writeFile(path, Bytes(stream.begin(), stream.begin() + std::ptrdiff_t(at)));
            WorkBound work;
            work.bound = 2 * intact.asked + 1000;
            EXPECT_NE(readLastTile(work), NVI_INTERRUPTED)
                << "cut at byte " << at << " of " << stream.size() << ": stopped after " << work.asked
                << " questions, the intact read asked " << intact.asked;
        }
    }
}

// SOP numbers in a tile of more than 65,536 packets (grk_compress in one
// tile-part, numbered at the places: one tile of 384 x 256, precincts of 4,
// 10 layers, position first: 80,640 packets, the picture's rows in turn)
// name places modulo 65,536. A number a little
// behind the packet due is not taken for one far ahead (which would pass
// over most of the tile), and a loss of more than half the numbers is seen
// as the loss it is: the rows after the damage are read exactly.
TEST(J2KDamagedStreamGrk, SopNumbersOfManyPacketsNameTheNearestPlace)
{
    Folder dir;
    constexpr int width = 384, height = 256;
    const std::string pgm = dir.file("source.pgm"), j2k = dir.file("many.j2k");
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n" << width << " " << height << "\n255\n";
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                out.put(static_cast<char>(sample(x, y)));
    }
    ASSERT_EQ(run("grk_compress -i " + pgm + " -o " + j2k
                  + " -S -p PCRL -n 3 -c [4,4],[4,4],[4,4] -r 60,50,40,30,20,15,10,5,2,1"),
              0);
    const Bytes stream = readFile(j2k);
    struct Damage {
        const char* name;
        std::function<Bytes(const Bytes&)> make;
        // Every row from this one on is exact.
        int exactFrom;
    };
    const std::vector<Damage> damages = {
        {"packet 100 numbered 50",
         [](const Bytes& s) {
             return rewriteData(s, 0, 0, [](Bytes& data) {
                 std::size_t p = 0;
                 for (int k = 0; k <= 100; k++)
                     p = std::size_t(std::search(data.begin() + std::ptrdiff_t(p) + (k > 0), data.end(),
                                                 std::begin(kSop), std::end(kSop)) - data.begin());
                 ASSERT_EQ(be16(data, p + 4), 100);
                 data[p + 5] = 50;
             });
         },
         16},
        {"packets 100 to 40,099 lost", [](const Bytes& s) { return cutPackets(s, 0, 0, 100, 40000); }, height - 32},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        const std::string path = dir.file("damaged.j2k");
        writeFile(path, d.make(stream));
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> got;
        const NVStatus status = test::readScene(*r.reader, NVIScene(0, 0, width, height, 1.0), got);
        ASSERT_EQ(status, NV_SUCCESS) << getStatusMessage(status);
        int wrong = 0;
        for (int y = d.exactFrom; y < height; y++)
            for (int x = 0; x < width; x++)
                wrong += test::sampleAt(*got, std::uint32_t(x), std::uint32_t(y), 0) != sample(x, y);
        EXPECT_EQ(wrong, 0);
    }
}

// Streams that declare no count of tile-parts (every TNsot 0, as the
// syntax allows), tile 5's last tile-part lost whole: only the code-stream's
// end shows where the tile's tile-parts end, and the tile's missing packets
// are said with its tile, in a read of the whole picture and of the tile
// alone, whatever the writer, the division into tile-parts and the pointer
// segments (with a TLM the tile's tile-parts are known from the list, not
// met at the code-stream's end). The same streams intact say nothing of
// damage.
TEST(J2KDamagedStreamNoCounts, ALastTilePartLostWholeIsSaidWithItsTile)
{
    struct Layout {
        const char* tool;
        const char* options;
        // What the warning about the damaged stream says.
        std::vector<std::string> says;
    };
    const std::vector<Layout> layouts = {
        {"opj_compress", "-r 20,5,1 -TP R", {"tile-parts of tile 5 end after 2 of its 9 packets"}},
        {"opj_compress", "-SOP -r 20,5,1 -TP L", {"tile-parts of tile 5 end after 6 of its 9 packets"}},
        {"opj_compress", "-PLT -r 20,5,1 -TP R", {"tile-parts of tile 5 end after 2 of its 9 packets"}},
        {"opj_compress", "-TLM -r 20,5,1 -TP R", {"tile-parts of tile 5 end after 2 of its 9 packets"}},
        {"grk_compress", "-r 20,5,1 -u R", {"tile-parts of tile 5 end after 2 of its 9 packets"}},
        {"grk_compress", kGrkEdgeOptions, {"Packets of tile 5 are lost", "tile-parts end after 15 of its 27 packets"}},
    };
    Folder dir("no-counts");
    const std::string path = dir.file("stream.j2k");
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(std::string(layout.tool) + " " + layout.options);
        const Bytes intact = withoutCounts(compressWith(layout.tool, dir, "written.j2k", layout.options));
        for (const bool damaged : {false, true}) {
            SCOPED_TRACE(damaged ? "tile 5's last tile-part lost" : "intact");
            writeFile(path, damaged ? withoutTilePart(intact, 5, 2, 3, false) : intact);
            for (const bool whole : {true, false}) {
                test::CapturingLogWriter log(NV_LOG_WARNING);
                Reader r;
                ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
                if (whole) {
                    const std::set<int> wrong = wrongTiles(*r.reader);
                    EXPECT_EQ(wrong, damaged ? std::set<int>{5} : std::set<int>());
                } else {
                    wrongTiles(*r.reader, 32, 32, kTile, kTile);
                }
                const std::vector<std::string> lines = log.lines();
                std::vector<std::string> damage;
                for (const std::string& line : lines)
                    if (line.find("run ahead of its packets") == std::string::npos)
                        damage.push_back(line);
                ASSERT_EQ(damage.size(), damaged ? 1u : 0u) << testing::PrintToString(lines);
                for (const std::string& text : damaged ? layout.says : std::vector<std::string>())
                    EXPECT_NE(damage[0].find(text), std::string::npos) << damage[0];
            }
        }
    }
}

// A picture of one tile written by `tool` with `options` (3 resolutions),
// every tile-part's count left 0.
Bytes oneTileWithoutCounts(const Folder& dir, const std::string& source, const char* tool, const std::string& options)
{
    EXPECT_EQ(run(std::string(tool) + " -i " + source + " -o " + dir.file("written.j2k") + " -n 3 " + options), 0)
        << options;
    return withoutCounts(readFile(dir.file("written.j2k")));
}

// A tile-part lost whole and the later ones renumbered, every count 0 and
// no SOP segments: nothing in the tile-part headers shows the loss, and the
// packets after it parse as the tile's next ones. Their sequence completes
// with bytes of its tile-part left over, which no writer leaves: the loss is
// said with its tile (the tile read as before, within its error then).
TEST(J2KDamagedStreamNoCounts, ATilePartLostWholeAndTheRestRenumberedIsSaid)
{
    struct Layout {
        const char* tool;
        const char* options;
        bool oneTile;
        // The tile-part lost, of how many.
        int lost, parts;
        std::vector<std::string> says;
        // The mean squared error of the image (one tile) or of tile 5.
        double maxError;
    };
    const std::vector<Layout> layouts = {
        {"opj_compress", "-r 20,5,1 -TP L", true, 1, 3, {"tile 0 do not fit", "all 9 of them end at byte"}, 574},
        {"grk_compress", "-r 20,5,1 -u L", true, 0, 3, {"tile 0 do not fit", "bytes short of byte"}, 8881},
        {"grk_compress", "-r 20,5,1 -u R", true, 0, 3, {"tile 0 do not fit", "bytes short of byte"}, 6138},
        {"opj_compress", "-r 20,10,5,1 -TP L", true, 2, 4, {"tile 0 do not fit", "all 12 of them"}, 43},
        {"opj_compress", "-r 20,5,1 -TP L", false, 1, 3, {"tile 5 do not fit", "all 9 of them"}, 8687},
        {"grk_compress", "-r 20,5,1 -u L", false, 1, 3, {"tile 5 do not fit", "all 9 of them"}, 7849},
    };
    Folder dir("renumbered");
    const std::string pgm = sourcePicture(dir);
    const std::string path = dir.file("stream.j2k");
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(std::string(layout.tool) + " " + layout.options + (layout.oneTile ? " one tile" : " tile 5"));
        const Bytes intact = layout.oneTile
            ? oneTileWithoutCounts(dir, pgm, layout.tool, layout.options)
            : withoutCounts(compressWith(layout.tool, dir, "written.j2k", layout.options));
        const Bytes damaged = withoutTilePart(intact, layout.oneTile ? 0 : 5, layout.lost, layout.parts, true);
        writeFile(path, damaged);
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        const std::vector<double> error = tileErrors(*r.reader);
        double mse = 0;
        for (double e : error)
            mse += e / double(error.size());
        EXPECT_LE(layout.oneTile ? mse : error[5], layout.maxError);
        if (!layout.oneTile) {
            EXPECT_EQ(wrongTiles(*r.reader), std::set<int>{5});
        }
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        for (const std::string& text : layout.says)
            EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
        // The bytes quoted: where the packets end, how far short of the end
        // of the tile-part they are read in, that end (not where the
        // tile-part starts), and the tile-part by its SOT segment.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[0], m,
            std::regex("end at byte ([0-9]+), ([0-9]+) bytes short of byte ([0-9]+), where its tile-part at byte "
                       "([0-9]+) ends")))
            << lines[0];
        const std::size_t packetsEnd = std::stoul(m[1]), shortBy = std::stoul(m[2]), end = std::stoul(m[3]),
                          at = std::stoul(m[4]);
        EXPECT_EQ(packetsEnd + shortBy, end);
        bool found = false;
        for (const TilePart& t : tileParts(damaged))
            if (t.at == at) {
                found = true;
                EXPECT_EQ(t.tile, layout.oneTile ? 0 : 5);
                EXPECT_EQ(t.at + t.psot, end);
            }
        EXPECT_TRUE(found) << "no tile-part at byte " << at;
    }
}

// Intact one-tile streams of both writers with every count 0 and no SOP
// segments, in every progression, tile-parts by resolution, layer or
// component, with precincts or without (and packet lengths or a TLM): their
// packets end where their tile-parts do, and nothing is said.
TEST(J2KDamagedStreamNoCounts, IntactOneTileStreamsOfEveryLayoutSayNothing)
{
    Folder dir("intact-one-tile");
    const std::string ppm = colourPicture(dir);
    const std::string path = dir.file("stream.j2k");
    std::vector<std::pair<const char*, std::string>> writes;
    for (const char* order : {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"})
        for (const char* split : {"R", "L", "C"})
            for (const char* precincts : {"", " -c [64,64],[32,32],[16,16]"}) {
                const std::string rest = std::string(" -r 20,5,1 -p ") + order + precincts;
                writes.push_back({"opj_compress", std::string("-TP ") + split + rest});
                writes.push_back({"grk_compress", std::string("-u ") + split + rest});
            }
    writes.push_back({"opj_compress", "-TP L -r 20,5,1 -PLT"});
    writes.push_back({"opj_compress", "-TP R -r 20,5,1 -TLM -c [64,64],[32,32],[16,16]"});
    // grk_compress writes packet lengths only with qualities.
    writes.push_back({"grk_compress", "-u L -q 25,30,35 -X -L"});
    for (const auto& [tool, options] : writes) {
        SCOPED_TRACE(std::string(tool) + " " + options);
        writeFile(path, oneTileWithoutCounts(dir, ppm, tool, options));
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*r.reader, NVIScene(0, 0, kWidth, kHeight, 1.0), buffer), NV_SUCCESS);
        EXPECT_EQ(log.lines(), std::vector<std::string>());
    }
}

// A TLM stream whose tile-part's Psot runs 100 bytes past its end: the list
// puts the next tile-part where it stands, so every packet is read whole and
// ends where the next tile-part starts. The tile is exact, and no tile-part
// is said lost (nor anything else: the older builds said nothing).
TEST(J2KDamagedStreamTlm, APsotTooLongIsNotSaidAsATilePartLost)
{
    for (const char* options : {"-SOP -EPH -p RPCL -TLM", "-p RPCL -TLM", "-SOP -TP R -TLM"}) {
        SCOPED_TRACE(options);
        Folder dir("psot-tlm");
        const std::string path = dir.file("longer.j2k");
        writeFile(path, psotMoved(compress(dir, "tlm.j2k", options), 5, 0, 100));
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        EXPECT_TRUE(wrongTiles(*r.reader).empty());
        EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
    }
}

// A marker code (0xFFA0) put at the fourth byte of the longest packet body
// of tile 5's tile-part 1, found after its EPH marker, with or without the
// tile-part's SOP segments: no writer puts one in a body, and the body's
// length cannot show the damage, so it is said with its tile and cause (the
// packet read as it stands). Intact streams of every mode switch say
// nothing of damage.
TEST(J2KDamagedStreamMarkers, AMarkerCodeInsideAPacketBodyIsSaid)
{
    // The code put in a packet body, `sops` false:
    // the tile-part's SOP segments taken out first.
    const auto markerInLastBody = [](bool sops) {
        return [sops](Bytes& data) {
            if (!sops)
                dropSops(data);
            // The widest gap between EPH markers (or the data's end): a
            // long body, then the next packet's short header.
            std::vector<std::size_t> ephs;
            for (std::size_t p = 0; p + 1 < data.size(); p++)
                if (data[p] == 0xFF && data[p + 1] == 0x92)
                    ephs.push_back(p);
            ephs.push_back(data.size());
            std::size_t widest = 0;
            for (std::size_t k = 0; k + 1 < ephs.size(); k++)
                if (ephs[k + 1] - ephs[k] > ephs[widest + 1] - ephs[widest])
                    widest = k;
            ASSERT_GE(ephs[widest + 1] - ephs[widest], 16u) << "no packet body of 12 bytes";
            data[ephs[widest] + 5] = 0xFF;
            data[ephs[widest] + 6] = 0xA0;
        };
    };
    struct Case {
        const char* tool;
        const char* options;
        bool sops;
    };
    const std::vector<Case> cases = {
        {"opj_compress", "-SOP -EPH -r 20,5,1 -p RPCL -TP R", false},
        {"opj_compress", "-SOP -EPH -r 20,5,1 -p RPCL -TP R", true},
        {"opj_compress", "-SOP -EPH -r 20,5,1 -TP L", false},
        {"grk_compress", "-S -E -r 5,2,1 -p RPCL -u R -c [16,16],[8,8],[8,8]", false},
    };
    Folder dir("body-marker");
    const std::string path = dir.file("damaged.j2k");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.options + (c.sops ? "" : ", tile-part without SOP segments"));
        writeFile(path, rewriteData(compressWith(c.tool, dir, "written.j2k", c.options), 5, 1, markerInLastBody(c.sops)));
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        const std::set<int> wrong = wrongTiles(*r.reader);
        EXPECT_TRUE(wrong.empty() || wrong == std::set<int>{5}) << testing::PrintToString(wrong);
        std::vector<std::string> damage;
        for (const std::string& line : log.lines())
            if (line.find("run ahead of its packets") == std::string::npos)
                damage.push_back(line);
        ASSERT_EQ(damage.size(), 1u) << testing::PrintToString(log.lines());
        for (const char* text : {"tile 5 (a marker code, 0xFFA0, inside a packet body", "read as it stands"})
            EXPECT_NE(damage[0].find(text), std::string::npos) << damage[0];
    }
    // Every mode switch (code-blocks of many terminated segments, bypassed
    // passes), as each writer writes it.
    for (const char* tool : {"opj_compress", "grk_compress"})
        for (const char* options : {"-M 63 -r 20,5,1 -TP R", "-M 63 -SOP -EPH", "-M 1 -r 8,2,1"}) {
            const std::string own = tool[0] == 'g' ? std::regex_replace(std::regex_replace(options, std::regex("-TP"), "-u"), std::regex("-SOP -EPH"), "-S -E") : options;
            SCOPED_TRACE(std::string(tool) + " " + own);
            writeFile(path, compressWith(tool, dir, "intact.j2k", own));
            test::CapturingLogWriter log(NV_LOG_WARNING);
            Reader r;
            ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
            std::unique_ptr<NVISceneBuffer> buffer;
            EXPECT_EQ(test::readScene(*r.reader, NVIScene(0, 0, kWidth, kHeight, 1.0), buffer), NV_SUCCESS);
            for (const std::string& line : log.lines())
                EXPECT_NE(line.find("run ahead of its packets"), std::string::npos) << line;
        }
}

// A reader decoding with a thread group (as transcode jobs do) meets the
// damage on the group's threads, whose own warnings reach no log: the image
// still logs its one warning, and shows the same. Pointer segments that
// cannot be followed fail the group's work first: the reader then reopens the
// code-stream on the same group, which must take work again.
TEST(J2KDamagedStreamThreads, DamageMetByTheGroupIsLogged)
{
    for (const char* name : {"CutAtHalf", "PsotOneByteShort", "EocInTheMiddle", "PltOutOfOrder", "TlmLengthsSwapped",
                             "GarbageAfterATilePartWithTlm", "TlmListsTheFirstSix", "TlmLengthZero",
                             "StrayTilePartOutsideTheTiles", "PptShortByItsLastByte", "SecondCodestreamAfterTheEnd",
                             "TlmCutOneByteIntoTile4", "PpmNppmOneShort", "TilePartsReversed", "TilePartsReversedWithTlm",
                             "SopNumberedAheadPacketCutOut", "SopLastPacketDropped"}) {
        SCOPED_TRACE(name);
        const auto c = std::find_if(damageCases().begin(), damageCases().end(),
                                    [&](const DamageCase& d) { return std::string(d.name) == name; });
        ASSERT_NE(c, damageCases().end());
        Folder dir(std::string("threads-") + name);
        const std::string path = dir.file("damaged.j2k");
        writeFile(path, c->make(dir));

        orr_thread_env env;
        ASSERT_TRUE(env.create());
        for (int t = 1; t < 4; t++)
            ASSERT_TRUE(env.add_thread());
        test::CapturingLogWriter log(NV_LOG_WARNING);
        {
            // The reader goes before the environment.
            Reader r;
            ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
            r.reader->setThreadEnv(&env);
            for (int tile : wrongTiles(*r.reader))
                EXPECT_TRUE(c->lost.count(tile)) << "tile " << tile << " is wrong";
        }
        EXPECT_TRUE(env.destroy());
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        for (const std::string& text : c->says)
            EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
    }
}

// The whole image read in strips of 16 rows: the status of the strip that
// failed (0: none), and the tiles whose samples in the strips delivered
// differ from the picture put in. `afterStrip` is told each strip's index.
NVStatus readInStrips(NVIImageStage& stage, std::set<int>& wrong,
                      const std::function<void(std::uint32_t)>& afterStrip = nullptr)
{
    constexpr std::uint32_t kStripRows = 16;
    EXPECT_EQ(stage.setStripHeight(kStripRows), NV_SUCCESS);
    if (const NVStatus status = stage.readBegin(stage.getPixelProps(), NVIScene(0, 0, kWidth, kHeight, 1.0)))
        return status;
    EXPECT_EQ(stage.getNumStrips(), std::uint32_t(kHeight) / kStripRows);
    NVStatus status = NV_SUCCESS;
    for (std::uint32_t s = 0; s < stage.getNumStrips() && status == NV_SUCCESS; s++) {
        NVISceneBuffer buffer(stage.getPixelProps(), kWidth, kStripRows);
        if ((status = stage.readStrip(buffer, stage.getStripScene(s))) != NV_SUCCESS)
            break;
        for (std::uint32_t y = 0; y < kStripRows; y++)
            for (int x = 0; x < kWidth; x++) {
                const int row = int(s * kStripRows + y);
                if (test::sampleAt(buffer, std::uint32_t(x), y, 0) != sample(x, row))
                    wrong.insert(row / kTile * kTilesAcross + x / kTile);
            }
        if (afterStrip)
            afterStrip(s);
    }
    const NVStatus endStatus = stage.readEnd();
    return status != NV_SUCCESS ? status : endStatus;
}

// A thread group of four threads, or none.
struct Threads {
    explicit Threads(bool wanted)
    {
        if (wanted && env.create())
            for (int t = 1; t < 4; t++)
                env.add_thread();
    }
    ~Threads()
    {
        if (env.exists())
            env.destroy();
    }
    orr_thread_env* get() { return env.exists() ? &env : nullptr; }
    orr_thread_env env;
};

// Pointer segments that fail only in the last row of tiles (PLT segments
// stored out of order): the rows of the first tiles are delivered before the
// reader reopens the code-stream without its pointers, and the restarted read
// must pass over exactly those rows, on the calling thread and on a thread
// group. Both say the same warning, the codec's reason included.
TEST(J2KDamagedStreamStrips, PointersFailingAfterRowsWereDeliveredResumeWhereTheReadWas)
{
    Folder dir("strips");
    const std::string path = dir.file("damaged.j2k");
    writeFile(path, pltOutOfOrder(compress(dir, "plt.j2k", "-PLT"), 8));

    std::vector<std::string> warnings;
    for (const bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "thread group" : "calling thread");
        Threads group(threads);
        test::CapturingLogWriter log(NV_LOG_WARNING);
        {
            Reader r;
            ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
            r.reader->setThreadEnv(group.get());
            std::set<int> wrong;
            // The pointers still hold while the first strip is read.
            EXPECT_EQ(readInStrips(*r.reader, wrong,
                                   [&log](std::uint32_t s) {
                                       if (s == 0) {
                                           EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
                                       }
                                   }),
                      NV_SUCCESS);
            EXPECT_TRUE(wrong.empty()) << "first wrong tile " << *wrong.begin();
        }
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("pointer segments (TLM, PLT) cannot be followed ("), std::string::npos) << lines[0];
        warnings.push_back(lines[0]);
    }
    EXPECT_EQ(warnings[1], warnings[0]);
}

// A packet lost in tile 5 of a stream whose SOP numbers run ahead
// (grk_compress -S in tile-parts), read in strips: the numbering notice
// about tile 0 comes with the first strip and is logged; the damage met in
// tile 5's strip is logged after it, and once.
TEST(J2KDamagedStreamStrips, DamageIsLoggedAfterTheNumberingNotice)
{
    Folder dir("strips-notice");
    const std::string path = dir.file("damaged.j2k");
    writeFile(path, cutPacket(compressWith("grk_compress", dir, "grklayers.j2k", "-S -u L -r 20,5,1"), 5, 1, 1));

    test::CapturingLogWriter log(NV_LOG_WARNING);
    Reader r;
    ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
    for (int pass = 0; pass < 2; pass++) {
        std::set<int> wrong;
        EXPECT_EQ(readInStrips(*r.reader, wrong), NV_SUCCESS);
        EXPECT_EQ(wrong, std::set<int>{5});
    }
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("SOP marker segments of tile 0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Corrupted packet data in tile 5"), std::string::npos) << lines[1];
}

// A stop of the request that lands while the reader restarts without pointer
// segments (here: as soon as it has said so) ends the read as stopped, not
// as a decoding failure.
TEST(J2KDamagedStreamStrips, StopDuringTheRestartIsTheStop)
{
    Folder dir("strips-stop");
    const std::string path = dir.file("damaged.j2k");
    writeFile(path, pltOutOfOrder(compress(dir, "plt.j2k", "-PLT"), 8));

    struct StopAfterWarning : NVIInterruptDelegate {
        const J2KErrorHandler* warnings = nullptr;
        NVStatus checkInterrupt() override
        {
            return warnings != nullptr && warnings->getMessageCount() > 0 ? NVI_INTERRUPTED : NV_SUCCESS;
        }
    };
    for (const bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "thread group" : "calling thread");
        Threads group(threads);
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        r.reader->setThreadEnv(group.get());
        StopAfterWarning stop;
        ASSERT_EQ(r.reader->getManager()->getWarningSink().getMessageCount(), 0u);
        stop.warnings = &r.reader->getManager()->getWarningSink();
        const RequestInterruptScope scope(&stop);
        std::set<int> wrong;
        EXPECT_EQ(readInStrips(*r.reader, wrong), NVI_INTERRUPTED);
        EXPECT_TRUE(wrong.empty());
    }
}

// Damage the reader cannot read past: every request for the file is refused
// naming the damage, as the first one was, on the calling thread and on a
// thread group alike; a region that does not reach the damage is still
// shown.
struct RefusedCase {
    const char* name;
    std::function<Bytes(const Folder&)> make;
    const char* says;
    // A region of whole tiles before the damage.
    int intactRows;
};

TEST(J2KDamagedStreamRefused, EveryRequestNamesTheDamage)
{
    const RefusedCase cases[] = {
        {"PpmSplitInsideNppm", [](const Folder& d) { return ppmSplitInsideNppm(compress(d, "sop.j2k", "-SOP -EPH")); },
         "4-byte Nppm values may not straddle multiple PPM marker segments", 0},
        {"TileCodWithTooManyLayers", [](const Folder& d) { return tileCodWithTooManyLayers(compress(d, "plain.j2k")); },
         "Illegal number of quality layers (65535) in tile 5", kTile},
    };
    for (const RefusedCase& c : cases) {
        Folder dir(std::string("refused-") + c.name);
        const std::string path = dir.file("damaged.j2k");
        writeFile(path, c.make(dir));
        for (const bool threads : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (threads ? ", thread group" : ", calling thread"));
            Threads group(threads);
            Reader r;
            ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
            r.reader->setThreadEnv(group.get());
            for (int request = 0; request < 3; request++) {
                SCOPED_TRACE("request " + std::to_string(request));
                if (request == 1 && c.intactRows > 0) {
                    EXPECT_TRUE(wrongTiles(*r.reader, 0, 0, kWidth, c.intactRows).empty());
                    continue;
                }
                std::unique_ptr<NVISceneBuffer> buffer;
                const NVStatus status = test::readScene(*r.reader, NVIScene(0, 0, kWidth, kHeight, 1.0), buffer);
                EXPECT_EQ(status, J2K_INTERNAL_ERROR);
                const std::string message = getStatusMessage(status);
                EXPECT_NE(message.find(c.says), std::string::npos) << message;
            }
        }
    }
}

// The samples opj_decompress gives for `j2k` with `reduce` levels discarded.
Bytes opjReduced(const Folder& dir, const std::string& j2k, int reduce)
{
    const std::string out = dir.file("opj-" + std::to_string(reduce) + ".raw");
    EXPECT_EQ(run("opj_decompress -i " + dir.file(j2k) + " -o " + out + " -r " + std::to_string(reduce)), 0);
    return readFile(out);
}

// Packed headers of tile-part 5 one byte short by their Nppm, the Nppm
// fields after them read from the wrong place: a request over tiles 0-2 and
// 4-6, the whole image and the whole image at a quarter all read the file
// one way (tiles 0-4 as opj_decompress shows the undamaged stream, the
// region as the whole image has it), and the image says so once.
TEST(J2KDamagedStreamPackedHeaders, PpmShortReadsAlikeWhateverTheRequestReaches)
{
    Folder dir;
    const std::string path = dir.file("damaged.j2k");
    writeFile(path, ppmNppmOneShort(compress(dir, "sop.j2k", "-SOP -EPH"), 5));
    const Bytes quarterOfTheUndamaged = opjReduced(dir, "sop.j2k", 2);

    test::CapturingLogWriter log(NV_LOG_WARNING);
    Reader r;
    ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> region, whole, quarter;
    NVStatus status = test::readScene(*r.reader, NVIScene(0, 0, 3 * kTile, 2 * kTile, 1.0), region);
    ASSERT_EQ(status, NV_SUCCESS) << getStatusMessage(status);
    status = test::readScene(*r.reader, NVIScene(0, 0, kWidth, kHeight, 1.0), whole);
    ASSERT_EQ(status, NV_SUCCESS) << getStatusMessage(status);
    status = test::readScene(*r.reader, NVIScene(0, 0, kWidth / 4, kHeight / 4, 0.25), quarter);
    ASSERT_EQ(status, NV_SUCCESS) << getStatusMessage(status);

    int regionDiffers = 0, wholeWrong = 0, quarterWrong = 0;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++) {
            const double got = test::sampleAt(*whole, std::uint32_t(x), std::uint32_t(y), 0);
            if (x < 3 * kTile && y < 2 * kTile)
                regionDiffers += test::sampleAt(*region, std::uint32_t(x), std::uint32_t(y), 0) != got;
            if (y / kTile * kTilesAcross + x / kTile <= 4)
                wholeWrong += got != sample(x, y);
        }
    ASSERT_EQ(quarterOfTheUndamaged.size(), std::size_t(kWidth / 4) * (kHeight / 4));
    for (int y = 0; y < kHeight / 4; y++)
        for (int x = 0; x < kWidth / 4; x++)
            if (y / (kTile / 4) * kTilesAcross + x / (kTile / 4) <= 4)
                quarterWrong += test::sampleAt(*quarter, std::uint32_t(x), std::uint32_t(y), 0) !=
                                quarterOfTheUndamaged[std::size_t(y) * (kWidth / 4) + std::size_t(x)];
    EXPECT_EQ(regionDiffers, 0);
    EXPECT_EQ(wholeWrong, 0);
    EXPECT_EQ(quarterWrong, 0);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("PPM data falls short"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Surgery, J2KDamagedStream, testing::ValuesIn(damageCases()),
                         [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// A main-header marker segment of `s` (from the marker on).
Bytes mainSegment(const Bytes& s, int code)
{
    for (std::size_t p = 2; p + 4 <= s.size() && be16(s, p) != 0xFF90; p += 2 + std::size_t(be16(s, p + 2)))
        if (be16(s, p) == code)
            return Bytes(s.begin() + std::ptrdiff_t(p), s.begin() + std::ptrdiff_t(p + 2 + be16(s, p + 2)));
    ADD_FAILURE() << "no main-header segment " << std::hex << code;
    return {};
}

// A legal stream whose tile 5 has a COD of its own giving it no
// decomposition levels where the main header gives 4: every magnification
// the image offers is shown, without a warning. At full size the image is
// what opj_decompress gives; reduced, the tile is its only level reduced
// (one sample of every 2^k each way, at the reduced grid's positions: the
// lossless source's), beside tiles decoded from their own levels as
// opj_decompress decodes them.
TEST(J2KFewerLevels, TileOfFewerLevelsIsReducedFromItsLowest)
{
    Folder dir;
    const Bytes many = compress(dir, "many.j2k", "-n 5");
    const Bytes few = compress(dir, "few.j2k", "-n 1");
    const TilePart own = partOf(tileParts(few), 5);
    const Bytes cod = mainSegment(few, 0xFF52);
    Bytes tile5(few.begin() + std::ptrdiff_t(own.at), few.begin() + std::ptrdiff_t(own.at + 12));
    tile5.insert(tile5.end(), cod.begin(), cod.end());
    tile5.insert(tile5.end(), few.begin() + std::ptrdiff_t(own.at + 12), few.begin() + std::ptrdiff_t(own.at + own.psot));
    put32(tile5, 6, std::uint32_t(tile5.size()));
    const TilePart replaced = partOf(tileParts(many), 5);
    Bytes mixed(many.begin(), many.begin() + std::ptrdiff_t(replaced.at));
    mixed.insert(mixed.end(), tile5.begin(), tile5.end());
    mixed.insert(mixed.end(), many.begin() + std::ptrdiff_t(replaced.at + replaced.psot), many.end());
    writeFile(dir.file("mixed.j2k"), mixed);

    test::CapturingLogWriter log(NV_LOG_WARNING);
    // On the calling thread, then with a thread group as transcode jobs
    // decode (the smallest level again, its reduction run in the group's jobs).
    orr_thread_env env;
    ASSERT_TRUE(env.create());
    for (int t = 1; t < 3; t++)
        ASSERT_TRUE(env.add_thread());
    for (int pass = 0; pass < 4; pass++) {
        const int level = pass < 3 ? pass : 2;
        const bool threads = pass == 3;
        SCOPED_TRACE("level " + std::to_string(level) + (threads ? " with threads" : ""));
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(dir.file("mixed.j2k")), true, -1.0f, false), NV_SUCCESS);
        ASSERT_LE(r.reader->getMinMagnification(), 0.25);
        if (threads)
            r.reader->setThreadEnv(&env);
        const int width = (kWidth + (1 << level) - 1) >> level, height = (kHeight + (1 << level) - 1) >> level;
        // opj_decompress reads the stream itself at full size; reduced, it
        // refuses it, and the other tiles are as in the stream of 4 levels.
        const Bytes whole = opjReduced(dir, level == 0 ? "mixed.j2k" : "many.j2k", level);
        ASSERT_EQ(whole.size(), std::size_t(width) * height);
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*r.reader, NVIScene(0, 0, width, height, std::ldexp(1.0, -level)), buffer),
                  NV_SUCCESS);
        const int tile = kTile >> level;
        int wrong = 0;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const bool inTile5 = x / tile == 1 && y / tile == 1;
                const int expected = inTile5 ? sample(x << level, y << level)
                                             : whole[std::size_t(y) * width + std::size_t(x)];
                wrong += test::sampleAt(*buffer, std::uint32_t(x), std::uint32_t(y), 0) != expected;
            }
        EXPECT_EQ(wrong, 0);
    }
    EXPECT_TRUE(env.destroy());
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// The same for a component: a main-header COC gives component 1 no
// decomposition levels where COD gives 4. The two-component stream is
// written component by component (one tile-part each), component 1's
// tile-part taken from a stream of no levels. Component 0 is as
// opj_decompress gives it at every level, component 1 the lossless source
// reduced.
TEST(J2KFewerLevels, ComponentOfFewerLevelsIsReducedFromItsLowest)
{
    Folder dir;
    const auto second = [](int x, int y) { return sample(x, y) ^ 0x55; };
    {
        std::ofstream out(dir.file("two.raw"), std::ios::binary);
        for (int c = 0; c < 2; c++)
            for (int y = 0; y < kHeight; y++)
                for (int x = 0; x < kWidth; x++)
                    out.put(static_cast<char>(c == 0 ? sample(x, y) : second(x, y)));
    }
    for (const auto& [name, resolutions] : {std::pair<std::string, int>{"many.j2k", 5}, {"few.j2k", 1}})
        ASSERT_EQ(run("opj_compress -i " + dir.file("two.raw") + " -o " + dir.file(name) + " -F " +
                      std::to_string(kWidth) + "," + std::to_string(kHeight) + ",2,8,u -n " +
                      std::to_string(resolutions) + " -p CPRL -TP C"),
                  0);
    const Bytes many = readFile(dir.file("many.j2k")), few = readFile(dir.file("few.j2k"));
    // COC: component 1, Scoc as Scod, SPcoc as SPcod of the stream of no
    // levels.
    const Bytes cod = mainSegment(few, 0xFF52);
    Bytes coc = {0xFF, 0x53, 0, std::uint8_t(2 + 2 + cod.size() - 9), 1, std::uint8_t(cod[4] & 1)};
    coc.insert(coc.end(), cod.begin() + 9, cod.end());
    const std::vector<TilePart> parts = tileParts(many);
    ASSERT_EQ(parts.size(), 2u);
    const TilePart own = partOf(tileParts(few), 0, 1);
    Bytes mixed(many.begin(), many.begin() + std::ptrdiff_t(parts[0].at));
    mixed.insert(mixed.end(), coc.begin(), coc.end());
    mixed.insert(mixed.end(), many.begin() + std::ptrdiff_t(parts[0].at), many.begin() + std::ptrdiff_t(parts[1].at));
    mixed.insert(mixed.end(), few.begin() + std::ptrdiff_t(own.at), few.begin() + std::ptrdiff_t(own.at + own.psot));
    mixed.insert(mixed.end(), many.begin() + std::ptrdiff_t(parts[1].at + parts[1].psot), many.end());
    writeFile(dir.file("mixed.j2k"), mixed);

    test::CapturingLogWriter log(NV_LOG_WARNING);
    Reader r;
    ASSERT_EQ(r.reader->initialize(spec(dir.file("mixed.j2k")), true, -1.0f, false), NV_SUCCESS);
    ASSERT_EQ(r.reader->getPixelProps().getNumBands(), 2);
    ASSERT_LE(r.reader->getMinMagnification(), 0.25);
    for (int level = 0; level <= 2; level++) {
        SCOPED_TRACE("level " + std::to_string(level));
        const int width = (kWidth + (1 << level) - 1) >> level, height = (kHeight + (1 << level) - 1) >> level;
        // Component 0's plane comes first.
        const Bytes first = opjReduced(dir, "many.j2k", level);
        ASSERT_GE(first.size(), std::size_t(width) * height);
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*r.reader, NVIScene(0, 0, width, height, std::ldexp(1.0, -level)), buffer),
                  NV_SUCCESS);
        int wrong[2] = {0, 0};
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                wrong[0] += test::sampleAt(*buffer, std::uint32_t(x), std::uint32_t(y), 0) !=
                            first[std::size_t(y) * width + std::size_t(x)];
                wrong[1] += test::sampleAt(*buffer, std::uint32_t(x), std::uint32_t(y), 1) !=
                            second(x << level, y << level);
            }
        EXPECT_EQ(wrong[0], 0);
        EXPECT_EQ(wrong[1], 0);
    }
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// A noisy RGB picture of three 256 x 256 tiles across two rows, written as
// a PPM file in `dir`: its path.
constexpr int kNoiseWidth = 768, kNoiseHeight = 512;
std::string noisePicture(const Folder& dir)
{
    const std::string ppm = dir.file("noise.ppm");
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << kNoiseWidth << " " << kNoiseHeight << "\n255\n";
    std::uint32_t state = 12345;
    const auto noise = [&](int n) {
        state = (state * 1103515245u + 12345u) & 0x7FFFFFFFu;
        return int((state >> 16) % std::uint32_t(n));
    };
    for (int y = 0; y < kNoiseHeight; y++)
        for (int x = 0; x < kNoiseWidth; x++) {
            const int r = (x * 255 / (kNoiseWidth - 1) + noise(40)) % 256;
            const int g = std::clamp(int((std::sin(x / 17.0) + std::cos(y / 23.0)) * 60 + 128 + noise(20)), 0, 255);
            const int b = std::min(255, (x / 32 + y / 32) % 2 * 160 + noise(60));
            out.put(char(r)).put(char(g)).put(char(b));
        }
    return ppm;
}

// grk_compress writing a tile-part a layer of 252 packets (three 256 x 256
// tiles across two rows, precincts of 32, a noisy picture), tile 5's
// tile-part 1 without SOP segments losing packet 3. Read one after another,
// the packets after the loss hold more places than the tile-part has, past
// the place tile-part 2's first number stands at: the loss is looked for
// only within the places the numbers leave the tile-part (counted from past
// them, the numbers wrapped, the places ran beyond what a search tries),
// and found where it lies.
TEST(J2KDamagedStreamGrk, ALossInATilePartWithoutSopsIsLookedForWithinItsPlaces)
{
    Folder dir("loss-within-places");
    const int width = kNoiseWidth, height = kNoiseHeight;
    const std::string ppm = noisePicture(dir), written = dir.file("written.j2k"), path = dir.file("stream.j2k");
    ASSERT_EQ(run("grk_compress -i " + ppm + " -o " + written
                  + " -t 256,256 -n 3 -S -u L -r 80,40,20,10,1 -c [32,32],[32,32],[32,32]"),
              0);
    writeFile(path, rewriteData(cutPacket(readFile(written), 5, 1, 3), 5, 1, dropSops));
    test::CapturingLogWriter log(NV_LOG_WARNING);
    Reader r;
    ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> buffer;
    ASSERT_EQ(test::readScene(*r.reader, NVIScene(0, 0, width, height, 1.0), buffer), NV_SUCCESS);
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Corrupted packet data in tile 5 (a packet lost in its tile-part at byte") != std::string::npos;
    })) << testing::PrintToString(lines);
}

// grk_compress writing a tile-part a layer (five of 9 packets, numbered
// ahead), tile 5's tile-part 2 carrying no SOP segments and losing one of
// its packets, each in turn. Read one after another, its packets are found
// out of step only by tile-part 3's numbers: read on past the loss, its
// bytes can seem to hold more places than it has and run into tile-part
// 3's, whose packets are then passed over. The tile-part ends where the
// numbers of tile-part 3 start, its places from the loss on passed over:
// no reading is worse than the tile without tile-part 2 and those after it
// (its first two layers; the builds before: up to 59 times that). Where
// one place alone lets every packet of the run parse, only its packet is
// passed over and the packets after it are read at their places.
TEST(J2KDamagedStreamGrk, ATilePartWithoutSopsLosingAPacketEndsWhereTheNextNumbersStart)
{
    Folder dir("nosop-loss");
    const Bytes s = compressWith("grk_compress", dir, "layers.j2k", kGrkLayerOptions);
    const auto read = [&](const Bytes& stream, std::set<int>& wrong, std::vector<std::string>& lines) {
        const std::string path = dir.file("stream.j2k");
        writeFile(path, stream);
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        EXPECT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        wrong = wrongTiles(*r.reader);
        const double error = tileErrors(*r.reader)[5];
        lines = log.lines();
        return error;
    };
    Bytes firstLayers = s;
    for (const int k : {2, 3, 4})
        firstLayers = rewriteData(firstLayers, 5, k, [](Bytes& data) { data.clear(); });
    std::set<int> wrong;
    std::vector<std::string> lines;
    const double bound = read(firstLayers, wrong, lines);
    ASSERT_GT(bound, 1.5);
    // The packets whose loss alone lets the run parse (the others tie with
    // a place before them).
    const std::set<int> alone = {0, 6, 7, 8};
    for (int lost = 0; lost < 9; lost++) {
        SCOPED_TRACE("packet " + std::to_string(lost) + " lost");
        const double error = read(rewriteData(cutPacket(s, 5, 2, lost), 5, 2, dropSops), wrong, lines);
        EXPECT_LE(error, alone.count(lost) ? 1.5 : bound + 0.01);
        EXPECT_EQ(wrong, std::set<int>{5});
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        EXPECT_NE(lines[0].find("tile 5"), std::string::npos) << lines[0];
    }
}

// grk_compress writing RGB in RLCP by component: a tile-part a packet, each
// later one numbered ahead. Tile 5's tile-parts 5 and 6 lose their packets
// (their SOT segments and SOD kept), and the numbers after them jump as the
// writer's do at every tile-part: the readings tried on the tile's packets
// keep it near its picture (1,658; with no reading tried on its packets,
// 4,056). The standard reading parses: tile-part 7's bytes read as the
// packets of places 5 to 7, only the first with an SOP segment. Nothing in
// the bytes contradicts it, but the tile is not its picture: the
// tile-parts holding no packets before it are said.
TEST(J2KDamagedStreamGrk, OnePacketTilePartsLosingTheirPacketsAreToldByTheirPackets)
{
    Folder dir("one-packet-parts");
    const std::string written = dir.file("written.j2k"), path = dir.file("stream.j2k");
    ASSERT_EQ(run("grk_compress -i " + colourPicture(dir) + " -o " + written + " -t 32,32 -n 3 -r 20,5,1 -S -p RLCP -u C"), 0);
    Bytes s = readFile(written);
    for (const int k : {5, 6})
        s = rewriteData(s, 5, k, [](Bytes& data) { data.clear(); });
    writeFile(path, s);
    test::CapturingLogWriter log(NV_LOG_WARNING);
    Reader r;
    ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
    std::unique_ptr<NVISceneBuffer> buffer;
    ASSERT_EQ(test::readScene(*r.reader, NVIScene(0, 0, kWidth, kHeight, 1.0), buffer), NV_SUCCESS);
    const std::vector<std::string> lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Packets of tile 5 may be lost: tile-parts of it hold no packets") != std::string::npos;
    })) << testing::PrintToString(lines);
    double error = 0;
    std::set<int> wrong;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            for (int c = 0; c < 3; c++) {
                const double d = test::sampleAt(*buffer, std::uint32_t(x), std::uint32_t(y), std::uint32_t(c))
                    - sample(x + 7 * c, y + 3 * c);
                const int tile = y / kTile * kTilesAcross + x / kTile;
                if (d != 0)
                    wrong.insert(tile);
                if (tile == 5)
                    error += d * d / (3 * kTile * kTile);
            }
    EXPECT_EQ(wrong, std::set<int>{5});
    EXPECT_LE(error, 2000.0);
}

// grk_compress writing a tile-part a layer (9 packets each, numbered
// ahead; three 256 x 256 tiles across two rows of a noisy RGB picture),
// tile 5's tile-part 1 losing one of its first packets, the three left
// first carrying no SOP segments (a writer may leave them off any packet).
// Read one after another before any number is met, the packets after the
// loss are each read from the bytes of the one after it, and the bytes
// misread run on into the places of the numbered packets (the builds
// before: 4,812 and 4,724 where the same loss with every SOP segment kept
// reads 107 and 37). Where the judgement of the run finds the loss at one
// place alone, the run is judged before those packets are read: the lost
// place is passed over and the others are read at their places, as where
// every packet carries its SOP segment. A loss of the last of them (packet
// 2) cannot be told from the bytes: those of packet 3 parse in its place
// too, and it is read as before (239).
TEST(J2KDamagedStreamGrk, ALossAmongFirstPacketsWithoutSopsIsPassedOverBeforeTheyAreRead)
{
    Folder dir("first-packets-loss");
    const std::string ppm = noisePicture(dir), written = dir.file("written.j2k"), path = dir.file("stream.j2k");
    ASSERT_EQ(run("grk_compress -i " + ppm + " -o " + written + " -t 256,256 -n 3 -S -u L -r 80,40,20,10,1"), 0);
    const Bytes s = readFile(written);
    const NVIScene tile5(512, 256, 256, 256, 1.0);
    std::unique_ptr<NVISceneBuffer> truth;
    {
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(written), true, -1.0f, false), NV_SUCCESS);
        ASSERT_EQ(test::readScene(*r.reader, tile5, truth), NV_SUCCESS);
    }
    const auto read = [&](const Bytes& stream, std::vector<std::string>& lines) {
        writeFile(path, stream);
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        EXPECT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        std::unique_ptr<NVISceneBuffer> buffer;
        EXPECT_EQ(test::readScene(*r.reader, tile5, buffer), NV_SUCCESS);
        lines = log.lines();
        double error = 0;
        for (std::uint32_t y = 0; buffer && y < 256; y++)
            for (std::uint32_t x = 0; x < 256; x++)
                for (std::uint32_t c = 0; c < 3; c++) {
                    const double d = test::sampleAt(*buffer, x, y, c) - test::sampleAt(*truth, x, y, c);
                    error += d * d / (3 * 256 * 256);
                }
        return error;
    };
    for (int lost = 0; lost < 3; lost++) {
        SCOPED_TRACE("packet " + std::to_string(lost) + " lost");
        std::vector<std::string> lines;
        const Bytes numbered = cutPacket(s, 5, 1, lost);
        const double bound = read(numbered, lines);
        const double error = read(rewriteData(numbered, 5, 1, dropFirstSops(3)), lines);
        if (lost < 2) {
            EXPECT_LE(error, 1.1 * bound + 0.5);
        }
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        EXPECT_NE(lines[0].find("tile 5"), std::string::npos) << lines[0];
    }
}

// grk_compress writing RGB in RLCP by resolution, precincts of 32 (tile-parts
// of 36, 144 and 576 packets a tile, the later ones numbered ahead), tile
// 5's tile-part 1 losing its first 36 packets and tile-part 2 its first one
// or 36. By the numbers alone, the losses and the writer's jumps can be read
// several ways that score alike; the readings tried on the tile's packets
// tell them apart (265 and 393; taken by their numbers alone, 625 and 762).
TEST(J2KDamagedStreamGrk, LossesAtTwoTilePartStartsAreToldByTheirPackets)
{
    Folder dir("two-starts");
    const std::string ppm = noisePicture(dir), written = dir.file("written.j2k"), path = dir.file("stream.j2k");
    ASSERT_EQ(run("grk_compress -i " + ppm + " -o " + written
                  + " -t 256,256 -n 3 -S -u R -p RLCP -c [32,32],[32,32],[32,32] -r 40,10,1"),
              0);
    const Bytes picture = readFile(ppm);
    const std::size_t samples = std::size_t(kNoiseWidth) * kNoiseHeight * 3;
    ASSERT_GT(picture.size(), samples);
    const std::size_t header = picture.size() - samples;
    const Bytes s = cutFirstPackets(readFile(written), 5, 1, 36);
    const struct {
        int lostInTilePart2;
        double maxError;
    } cases[] = {{1, 300}, {36, 450}};
    for (const auto& c : cases) {
        SCOPED_TRACE("tile-part 2 losing " + std::to_string(c.lostInTilePart2));
        writeFile(path, cutFirstPackets(s, 5, 2, c.lostInTilePart2));
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.reader->initialize(spec(path), true, -1.0f, false), NV_SUCCESS);
        // Tile 5: the third of the second row.
        std::unique_ptr<NVISceneBuffer> buffer;
        ASSERT_EQ(test::readScene(*r.reader, NVIScene(512, 256, 256, 256, 1.0), buffer), NV_SUCCESS);
        double error = 0;
        for (int y = 0; y < 256; y++)
            for (int x = 0; x < 256; x++)
                for (int b = 0; b < 3; b++) {
                    const std::size_t at = header + (std::size_t(y + 256) * kNoiseWidth + std::size_t(x + 512)) * 3;
                    const double d
                        = test::sampleAt(*buffer, std::uint32_t(x), std::uint32_t(y), std::uint32_t(b)) - picture[at + std::size_t(b)];
                    error += d * d / (3 * 256 * 256);
                }
        EXPECT_LE(error, c.maxError);
        const std::vector<std::string> lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
            [](const std::string& l) { return l.find("tile 5") != std::string::npos; }))
            << testing::PrintToString(lines);
    }
}

} // namespace
