// Damaged and cut code-streams through the JPEG 2000 reader: a stream of 12
// tiles written by opj_compress is damaged one way at a time by byte surgery
// on its SOT, TLM, PLT, PPT and EOC markers. Every read shows what the
// stream holds (tiles wholly present equal to the picture put in, which is
// what opj_decompress gives for these lossless streams), the image logs one
// warning naming the damage, and where the stream lets the rest be read it
// is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CapturingLogWriter.h"
#include "J2KTestFiles.h"
#include "PackedHeaderStreams.h"
#include "TestPipeline.h"
#include "jpeg2000/J2KImageReader.h"
#include "jpeg2000/Jpeg2000ReaderManager.h"
#include "orr/threads/orr_thread.h"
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
constexpr int kWidth = 128, kHeight = 96, kTile = 32, kTilesAcross = 4, kTiles = 12;

int sample(int x, int y) { return (x * 5 + y * 3 + (x ^ y)) & 255; }

using packed_streams::be16;
std::uint32_t be32(const Bytes& s, std::size_t p) { return std::uint32_t(packed_streams::be32(s, p)); }
void put32(Bytes& s, std::size_t p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[p + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
}

// A grey image compressed losslessly by opj_compress into `name` (.j2k or
// .jp2) with the tiles above and the given options.
Bytes compress(const Folder& dir, const std::string& name, const std::string& options = "")
{
    const std::string pgm = dir.file("source.pgm");
    {
        std::ofstream out(pgm, std::ios::binary);
        out << "P5\n" << kWidth << " " << kHeight << "\n255\n";
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++)
                out.put(static_cast<char>(sample(x, y)));
    }
    EXPECT_EQ(run("opj_compress -i " + pgm + " -o " + dir.file(name) + " -t 32,32 -n 3 " + options), 0) << options;
    return readFile(dir.file(name));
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

// Each PLT segment split into two (Zplt 0 and 1) at a packet length's end,
// the second stored first: legal, as the indices need not come in order.
Bytes pltOutOfOrder(const Bytes& s)
{
    return rewriteHeaders(s, [](const TilePart&, std::vector<std::pair<int, Bytes>>& segments) {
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

// The packet headers moved into PPT segments, and the PPT segment of tile
// 5 cut by `cut` bytes at its end, its length following: the packet
// headers of the tile end early.
Bytes pptCut(const Bytes& s, std::size_t cut)
{
    const Bytes packed = packed_streams::rewrite(packed_streams::parseSopEph(s), packed_streams::Packing::ppt);
    return rewriteHeaders(packed, [cut](const TilePart& t, std::vector<std::pair<int, Bytes>>& segments) {
        if (t.tile != 5)
            return;
        for (auto& [code, bytes] : segments)
            if (code == 0xFF61) {
                bytes.resize(bytes.size() - cut);
                bytes[2] = std::uint8_t((bytes.size() - 2) >> 8);
                bytes[3] = std::uint8_t(bytes.size() - 2);
                return;
            }
        ADD_FAILURE() << "no PPT segment";
    });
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

Bytes with(Bytes s, const std::function<void(Bytes&)>& change)
{
    change(s);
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
    EXPECT_EQ(status, NV_SUCCESS);
    if (status != NV_SUCCESS || !buffer)
        return {-1};
    std::set<int> wrong;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            if (test::sampleAt(*buffer, std::uint32_t(x), std::uint32_t(y), 0) != sample(left + x, top + y))
                wrong.insert((top + y) / kTile * kTilesAcross + (left + x) / kTile);
    return wrong;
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
        {"TileCountTooLarge",
         [](const Folder& d) {
             return with(compress(d, "parts.j2k", "-TP R"), [](Bytes& s) {
                 for (const TilePart& t : tileParts(s))
                     if (t.tile == 5)
                         s[t.at + 11] = 132;
             });
         },
         {},
         {"tile 5 declares 132 tile-parts, the stream holds 3"}},
        {"TileCountTooSmall",
         [](const Folder& d) {
             return with(compress(d, "parts.j2k", "-TP R"), [](Bytes& s) {
                 for (const TilePart& t : tileParts(s))
                     if (t.tile == 5)
                         s[t.at + 11] = 2;
             });
         },
         {5},
         {"Tile 5 declares 2 tile-parts, the stream holds more"}},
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
        {"TlmLengthsSwapped", [](const Folder& d) { return tlmSwapped(compress(d, "tlm.j2k", "-TLM"), 4, 5); },
         {},
         {"pointer segments (TLM, PLT) cannot be followed"}},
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

    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    for (const std::string& text : c.says)
        EXPECT_NE(lines[0].find(text), std::string::npos) << lines[0];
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
                             "StrayTilePartOutsideTheTiles", "PptShortByItsLastByte", "SecondCodestreamAfterTheEnd"}) {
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

INSTANTIATE_TEST_SUITE_P(Surgery, J2KDamagedStream, testing::ValuesIn(damageCases()),
                         [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

} // namespace
