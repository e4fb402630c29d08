// Opening JP2 files whose boxes are legal but unusual, and refusing the
// broken ones with the codec's reason: each layout is an opj_compress file
// with its boxes rearranged.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogWriter.h"
#include "foundation/NVIOMemStream.h"
#include "foundation/StatusData.h"
#include "jpeg2000/J2KImageReader.h"
#include "jpeg2000/JPCReader.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "J2KTestFiles.h"
#include "TestPipeline.h"

using namespace Norvane;
namespace fs = std::filesystem;

namespace {

using Folder = NorvaneTest::J2KTestFolder;
using NorvaneTest::readFile;
using NorvaneTest::run;
using NorvaneTest::writeFile;

using Bytes = std::string;

Bytes be(std::uint64_t value, int bytes)
{
    Bytes out;
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A box with the length field `length` (the true length when negative).
Bytes box(const char* type, const Bytes& payload, std::int64_t length = -1)
{
    return be(length < 0 ? 8 + payload.size() : std::uint64_t(length), 4) + type + payload;
}

// The top-level boxes of a JP2 file made by opj_compress, as type and
// payload, and the sub-boxes of its header box.
struct Jp2Parts {
    Bytes signature, ftyp, ihdr, colr, stream;

    Bytes header(const Bytes& boxes) const { return box("jp2h", boxes); }
    Bytes plainHeader() const { return header(ihdr + colr); }
    Bytes file(const Bytes& header, const Bytes& between = {}, const Bytes& after = {}) const
    {
        return signature + ftyp + header + between + box("jp2c", stream) + after;
    }
};

std::vector<std::pair<Bytes, Bytes>> boxesOf(const Bytes& bytes)
{
    std::vector<std::pair<Bytes, Bytes>> out;
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        std::size_t length = 0;
        for (int i = 0; i < 4; ++i)
            length = length << 8 | static_cast<unsigned char>(bytes[at + i]);
        if (length < 8 || at + length > bytes.size())
            break;
        out.emplace_back(bytes.substr(at + 4, 4), bytes.substr(at + 8, length - 8));
        at += length;
    }
    return out;
}

Jp2Parts partsOf(const Bytes& jp2)
{
    Jp2Parts parts;
    for (const auto& [type, payload] : boxesOf(jp2)) {
        if (type == "jP  ")
            parts.signature = box("jP  ", payload);
        else if (type == "ftyp")
            parts.ftyp = box("ftyp", payload);
        else if (type == "jp2c")
            parts.stream = payload;
        else if (type == "jp2h")
            for (const auto& [subType, subPayload] : boxesOf(payload))
                (subType == "ihdr" ? parts.ihdr : parts.colr) += box(subType.c_str(), subPayload);
    }
    return parts;
}

// Samples of the grey image written for these tests.
int sample(int x, int y) { return (x * 5 + y * 3 + (x ^ y)) & 255; }

constexpr int kWidth = 40, kHeight = 30;

// The grey image as opj_compress writes it into a JP2 file.
Jp2Parts greyJp2(const Folder& dir)
{
    {
        std::ofstream out(dir.file("grey.pgm"), std::ios::binary);
        out << "P5\n" << kWidth << " " << kHeight << "\n255\n";
        for (int y = 0; y < kHeight; y++)
            for (int x = 0; x < kWidth; x++)
                out.put(static_cast<char>(sample(x, y)));
    }
    EXPECT_EQ(run("opj_compress -i " + dir.file("grey.pgm") + " -o " + dir.file("grey.jp2") + " -n 3"), 0);
    return partsOf(readFile<Bytes>(dir.file("grey.jp2")));
}

struct Reader {
    J2KImageReader* reader = J2KImageReader::create();
    ~Reader() { reader->release(); }
    NVStatus open(const std::string& path)
    {
        return reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), true, -1.0f, false);
    }
};

// The whole image at mag 1 equals the grey image.
void expectGreyImage(J2KImageReader& reader, const std::string& what)
{
    EXPECT_EQ(reader.getPixelProps().getColorSpace(), NVI_CS_GRAYSCALE) << what;
    std::unique_ptr<NVISceneBuffer> buffer;
    ASSERT_EQ(test::readScene(reader, NVIScene(0, 0, kWidth, kHeight, 1.0), buffer), NV_SUCCESS) << what;
    int mismatches = 0;
    for (int y = 0; y < kHeight; y++)
        for (int x = 0; x < kWidth; x++)
            mismatches += test::sampleAt(*buffer, x, y, 0) != sample(x, y);
    EXPECT_EQ(mismatches, 0) << what;
}

// A box whose length field is 0 runs to the end of its container: inside an
// association it ends with the association, which stays open for what
// follows it. opj_dump and gdalinfo open such files, and so does the reader,
// through every metadata walk of the open.
TEST(J2KFileOpening, ZeroLengthBoxesInsideAssociationsOpen)
{
    Folder dir;
    const Jp2Parts jp2 = greyJp2(dir);
    const Bytes label = box("lbl ", "note");
    Bytes chain = box("lbl ", "deep");
    // Association headers of length 0, each holding the next: far deeper
    // than any box walk descends.
    for (int i = 0; i < (1 << 17); ++i)
        chain = box("asoc", {}, 0) + (i == 0 ? chain : Bytes());
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"before the code-stream", jp2.file(jp2.plainHeader(), box("asoc", label + box("xml ", "<a/>", 0)))},
        {"after the code-stream", jp2.file(jp2.plainHeader(), {}, box("asoc", label + box("xml ", "<a/>", 0)))},
        {"label of length 0", jp2.file(jp2.plainHeader(), box("asoc", box("lbl ", "gml.data", 0)))},
        {"nested", jp2.file(jp2.plainHeader(), box("asoc", label + box("asoc", label + box("lbl ", "x", 0)) + label))},
        {"association of length 0 last in the file",
         jp2.file(jp2.plainHeader(), {}, box("asoc", label + box("xml ", "<a/>", 0), 0))},
        {"deep chain", jp2.file(jp2.plainHeader(), box("asoc", chain))},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("asoc.jp2");
        writeFile(path, c.file);
        Reader r;
        ASSERT_EQ(r.open(path), NV_SUCCESS) << c.name;
        expectGreyImage(*r.reader, c.name);
    }
}

// Files the reader cannot open are refused with the codec's reason in the
// status message (which the service puts into "details" and its log), never
// with a bare failure.
TEST(J2KFileOpening, RefusalsGiveTheCodecsReason)
{
    Folder dir;
    const Jp2Parts jp2 = greyJp2(dir);
    const Bytes colr = jp2.colr;
    Bytes nestedRes = box("resc", be(1, 2) + be(1, 2) + be(1, 2) + be(1, 2) + be(0, 2));
    for (int i = 0; i < 10000; ++i)
        nestedRes = box("res ", nestedRes);
    const Bytes cmap = box("cmap", be(0, 2) + be(1, 1) + be(0, 1) + be(0, 2) + be(1, 1) + be(1, 1) + be(0, 2) +
                                       be(1, 1) + be(2, 1));
    Jp2Parts badRsiz = jp2;
    badRsiz.stream.replace(6, 2, be(8, 2));
    const Bytes meth9 = box("colr", Bytes("\x09\0\0", 3) + be(16, 4));
    // The file-type box lists 'jp2 ' as its one compatible brand.
    Jp2Parts notJp2 = jp2;
    ASSERT_EQ(notJp2.ftyp.substr(16), "jp2 ");
    notJp2.ftyp.replace(16, 4, "jpr ");
    const struct {
        const char* name;
        Bytes file;
        const char* reason;
    } cases[] = {
        {"cut inside its header", jp2.file(jp2.plainHeader()).substr(0, 50), "image header box (ihdr)"},
        {"XLBox of 2^64-1", jp2.file(jp2.plainHeader(), be(1, 4) + "xml " + be(~0ULL, 8) + "<a/>"), "length"},
        {"ihdr of length 2", jp2.file(jp2.header(box("ihdr", {}, 2) + colr)), "length"},
        {"ICC profile of a header only",
         jp2.file(jp2.header(jp2.ihdr + box("colr", Bytes("\2\0\0", 3) + be(100, 4) + Bytes(96, '\0')))), "ICC profile"},
        {"truncated palette",
         jp2.file(jp2.header(jp2.ihdr + jp2.colr + box("pclr", be(256, 2) + be(3, 1) + "\7\7\7" + Bytes(30, 'x')) +
                             cmap)),
         "palette (pclr) box"},
        {"channel definitions counting 5",
         jp2.file(jp2.header(jp2.ihdr + jp2.colr + box("cdef", be(5, 2) + be(0, 2) + be(0, 2) + be(1, 2)))),
         "channel definition (cdef) box"},
        {"resolution 0/0",
         jp2.file(jp2.header(jp2.ihdr + jp2.colr +
                             box("res ", box("resc", be(0, 2) + be(0, 2) + be(1, 2) + be(1, 2) + be(0, 2))))),
         "resolution sub-box"},
        {"no code-stream box", jp2.signature + jp2.ftyp + jp2.plainHeader(), "no codestreams"},
        {"two header boxes", jp2.file(jp2.plainHeader() + jp2.plainHeader()), "more than one top-level JP2 header"},
        {"resolution boxes nested 10,000 deep", jp2.file(jp2.header(jp2.ihdr + jp2.colr + nestedRes)),
         "capture or display resolution sub-boxes"},
        {"invalid Rsiz", badRsiz.file(badRsiz.plainHeader()), "Invalid Rsiz word encountered in SIZ marker segment!"},
        {"invalid Rsiz, bytes after the code-stream", badRsiz.file(badRsiz.plainHeader()) + "abc",
         "Invalid Rsiz word encountered in SIZ marker segment!"},
        {"colour box of method 9 alone, bytes after the code-stream", jp2.file(jp2.header(jp2.ihdr + meth9)) + "abc",
         "(METH 9) is not one this reader knows"},
        {"no JP2 among the compatible brands", notJp2.file(notJp2.plainHeader()),
         "file-type (ftyp) box does not list JP2 ('jp2 ') among its compatible brands"},
        {"colour box of method 9 alone", jp2.file(jp2.header(jp2.ihdr + meth9)),
         "No colour description this reader can use: its colour description (colr) box was passed over, as its "
         "method (METH 9) is not one this reader knows."},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("refused.jp2");
        writeFile(path, c.file);
        test::CapturingLogWriter log(NV_LOG_WARNING);
        StatusData::clear();
        Reader r;
        const NVStatus status = r.open(path);
        ASSERT_NE(status, NV_SUCCESS) << c.name;
        EXPECT_NE(status, NV_FAILURE) << c.name;
        const std::string message = getStatusMessage(status);
        EXPECT_NE(message.find(path + ": "), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
        // The refusal says it all: no warning about the same box before it.
        EXPECT_EQ(log.lines().size(), 0u) << c.name << ": " << (log.lines().empty() ? "" : log.lines()[0]);
    }
}

// What could only fail once decoded is refused when the file is opened, as
// not JPEG 2000 we can read (50952), naming the cause: a main header cut
// inside COD or QCD, an RGN up-shift the decoder cannot represent, a JP2 file
// cut inside the header of a box.
TEST(J2KFileOpening, WhatCanOnlyFailLaterIsRefusedAtOpen)
{
    Folder dir;
    const Jp2Parts jp2 = greyJp2(dir);
    const auto segmentAt = [&jp2](int code) {
        std::size_t p = 2;
        while (p + 4 <= jp2.stream.size() && static_cast<unsigned char>(jp2.stream[p + 1]) != code)
            p += 2 + (static_cast<unsigned char>(jp2.stream[p + 2]) << 8 | static_cast<unsigned char>(jp2.stream[p + 3]));
        return p;
    };
    const std::size_t cod = segmentAt(0x52), qcd = segmentAt(0x5C);
    Bytes rgn = jp2.stream;
    rgn.insert(qcd, be(0xFF5E, 2) + be(5, 2) + be(0, 1) + be(0, 1) + be(255, 1));
    const Bytes file = jp2.file(jp2.plainHeader());
    const std::size_t jp2h = jp2.signature.size() + jp2.ftyp.size();
    // One tile of 40,000 x 40,000 samples whose COD (of the main header or
    // of the tile) asks for precincts of one sample: 1.6 billion precincts
    // in its one resolution.
    const auto segment = [](unsigned code, const Bytes& body) { return be(code, 2) + be(body.size() + 2, 2) + body; };
    const Bytes plainCod = segment(0xFF52, Bytes("\0\0\0\1\0\0\4\4\0\1", 10));
    const Bytes tinyPrecincts = segment(0xFF52, Bytes("\1\0\0\1\0\0\4\4\0\1\0", 11));
    const auto bigTile = [&](const Bytes& mainCod, const Bytes& tileHeader) {
        return be(0xFF4F, 2) +
               segment(0xFF51, be(0, 2) + be(40000, 4) + be(40000, 4) + be(0, 8) + be(40000, 4) + be(40000, 4) +
                                   be(0, 8) + be(1, 2) + Bytes("\7\1\1", 3)) +
               mainCod + segment(0xFF5C, Bytes("\x40\x40", 2)) +
               segment(0xFF90, be(0, 2) + be(12 + tileHeader.size() + 3, 4) + be(0, 1) + be(1, 1)) + tileHeader +
               be(0xFF93, 2) + Bytes(1, '\0') + be(0xFFD9, 2);
    };
    const struct {
        const char* name;
        Bytes file;
        const char* suffix;
        const char* reason;
    } cases[] = {
        {"main header cut inside COD", jp2.stream.substr(0, cod + 7), ".j2k", "coding parameter attributes"},
        {"main header cut inside QCD", jp2.stream.substr(0, qcd + 5), ".j2k", "ranging exponents"},
        {"RGN up-shift of 255", rgn, ".j2k", "Illegal ROI up-shift (255)"},
        {"a tile's own precincts beyond 2^30", bigTile(plainCod, tinyPrecincts), ".j2k", "way too many precincts"},
        {"main-header precincts beyond 2^30", bigTile(tinyPrecincts, {}), ".j2k", "way too many precincts"},
        {"cut after 1 byte", file.substr(0, 1), ".jp2", "the file ends at byte 1, inside the header of a box"},
        {"cut after 3 bytes", file.substr(0, 3), ".jp2", "the file ends at byte 3, inside the header of a box"},
        {"cut inside the signature box", file.substr(0, 10), ".jp2", "ends at byte 10, inside its 'jP  ' box"},
        {"cut inside the ftyp box's header", file.substr(0, 16), ".jp2", "inside the header of a box after 'jP  '"},
        {"cut inside the jp2h box's header", file.substr(0, jp2h + 6), ".jp2", "inside the header of a box after 'ftyp'"},
        {"cut inside the ihdr box's header", file.substr(0, jp2h + 12), ".jp2", "inside the header of a box in 'jp2h'"},
        {"cut inside the colr box's header", file.substr(0, jp2h + 8 + jp2.ihdr.size() + 5), ".jp2",
         "inside the header of a box in 'jp2h' after 'ihdr'"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(std::string("refused") + c.suffix);
        writeFile(path, c.file);
        StatusData::clear();
        Reader r;
        const NVStatus status = r.open(path);
        EXPECT_EQ(status, 50952) << c.name;
        const std::string message = getStatusMessage(status);
        EXPECT_NE(message.find(path + ": "), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
    }
}

// A code-stream as its main-header segments and its tile-parts, each whole.
struct Segments {
    std::vector<Bytes> main; // SIZ first, SOC not included
    std::vector<Bytes> parts;

    static std::size_t word(const Bytes& b, std::size_t at, int bytes)
    {
        std::size_t v = 0;
        for (int i = 0; i < bytes; i++)
            v = v << 8 | static_cast<unsigned char>(b[at + std::size_t(i)]);
        return v;
    }
    explicit Segments(const Bytes& s)
    {
        std::size_t at = 2;
        while (word(s, at, 2) != 0xFF90) {
            main.push_back(s.substr(at, 2 + word(s, at + 2, 2)));
            at += main.back().size();
        }
        while (at + 12 <= s.size() && word(s, at, 2) == 0xFF90) {
            parts.push_back(s.substr(at, word(s, at + 6, 4)));
            at += parts.back().size();
        }
    }
    Bytes& segment(int marker)
    {
        for (Bytes& b : main)
            if (word(b, 0, 2) == std::size_t(marker))
                return b;
        ADD_FAILURE() << "no segment " << std::hex << marker;
        return main.front();
    }
    // The stream with `extra` in the first tile-part header of each tile
    // `own` takes, and `between` after the first tile-part.
    Bytes stream(const Bytes& extra, const std::function<bool(int)>& own, const Bytes& between = {}) const
    {
        Bytes out = be(0xFF4F, 2);
        for (const Bytes& b : main)
            out += b;
        for (std::size_t i = 0; i < parts.size(); i++) {
            Bytes part = parts[i];
            if (part[10] == 0 && own(int(word(part, 4, 2)))) {
                part.insert(12, extra);
                part.replace(6, 4, be(part.size(), 4));
            }
            out += part + (i == 0 ? between : Bytes());
        }
        return out + be(0xFFD9, 2);
    }
};

// A main-header coding value that every tile would refuse refuses the file
// when it is opened, with the decoder's reason; one that tile headers
// replace does not: such a file shows every tile exactly, and a tile that
// keeps the main header's value is refused when it is decoded. Each case is
// a tiled opj_compress stream (four tiles) with its main COD, QCD or RGN
// changed, and the original segments (or a neutral RGN) in the first
// tile-part headers of some tiles, read raw and inside a JP2 file.
TEST(J2KFileOpening, MainHeaderValuesAreRefusedWhereEveryTileUsesThem)
{
    Folder dir;
    const Jp2Parts jp2 = greyJp2(dir);
    ASSERT_EQ(run("opj_compress -i " + dir.file("grey.pgm") + " -o " + dir.file("tiles.j2k") + " -n 3 -t 20,15"), 0);
    const Segments original(readFile<Bytes>(dir.file("tiles.j2k")));
    ASSERT_EQ(original.parts.size(), 4u);
    Segments base = original;
    const Bytes cod = base.segment(0xFF52), qcd = base.segment(0xFF5C);
    ASSERT_EQ(cod.size(), 14u); // Scod, SGcod, SPcod of two levels without precincts
    // Precincts of 4x4, 1x1 and 8x8 at resolutions 0, 1 and 2, as
    // grk_compress writes for "-c [8,8],[4,4]".
    Bytes precincts = cod;
    precincts[4] |= 1;
    precincts += Bytes("\x22\x00\x33", 3);
    precincts.replace(2, 2, be(precincts.size() - 2, 2));
    Bytes layers = cod;
    layers.replace(6, 2, be(65535, 2));
    // Scalar derived quantisation (one step size) under the reversible COD.
    const Bytes derived = be(0xFF5C, 2) + be(5, 2) + be(0x41, 1) + be(0x4800, 2);
    const Bytes rgn255 = be(0xFF5E, 2) + be(5, 2) + be(0, 1) + be(0, 1) + be(255, 1);
    const Bytes rgn0 = be(0xFF5E, 2) + be(5, 2) + be(0, 1) + be(0, 1) + be(0, 1);
    const auto every = [](int) { return true; };
    const auto none = [](int) { return false; };
    const auto first = [](int tile) { return tile == 0; };
    const char* const kRanging = "holds fewer ranging exponents";
    const char* const kPrecincts = "Precinct partition dimensions too small";
    const char* const kLayers = "Illegal number of quality layers (65535) in tile 0";
    const char* const kStyle = "Unrecognized code-block style byte found in COD/COC marker segment";
    // A tile's COD whose code-block style sets a bit no style has (as
    // OpenJPEG's issue775.j2k), and RGN up-shifts beyond 37.
    Bytes badStyle = cod;
    badStyle[12] = 0x40;
    const Bytes rgn38 = be(0xFF5E, 2) + be(5, 2) + be(0, 1) + be(0, 1) + be(38, 1);
    const auto allButFirst = [](int tile) { return tile != 0; };
    // A tile-part of tile 4, which the grid of four tiles lacks, with the
    // original COD and QCD; bytes no tile-part holds.
    const Bytes strayHeader = cod + qcd + be(0xFF93, 2);
    const Bytes stray = be(0xFF90, 2) + be(10, 2) + be(4, 2) + be(12 + strayHeader.size(), 4) + be(0, 1) +
                        be(1, 1) + strayHeader;
    const Bytes junk("\x12\x34\x56\x78\x9A\xBC", 6);
    const struct {
        const char* name;
        int marker; // main-header segment replaced (0: `main` added, -1: none)
        Bytes main, tiles;
        std::function<bool(int)> own;
        NVStatus open, read;
        const char* reason;
        Bytes between = {}; // after the first tile-part
    } cases[] = {
        {"QCD of derived steps, every tile its COD and QCD", 0xFF5C, derived, cod + qcd, every, NV_SUCCESS,
         NV_SUCCESS, nullptr},
        {"QCD of derived steps, every tile its QCD", 0xFF5C, derived, qcd, every, NV_SUCCESS, NV_SUCCESS, nullptr},
        {"QCD of derived steps", 0xFF5C, derived, {}, none, J2K_NOT_JPEG2000, NV_SUCCESS, kRanging},
        {"QCD of derived steps, tile 0 its QCD", 0xFF5C, derived, qcd, first, NV_SUCCESS, J2K_INTERNAL_ERROR,
         kRanging},
        {"precinct of 1x1 at resolution 1", 0xFF52, precincts, {}, none, J2K_NOT_JPEG2000, NV_SUCCESS, kPrecincts},
        {"precinct of 1x1 at resolution 1, every tile its COD", 0xFF52, precincts, cod, every, NV_SUCCESS, NV_SUCCESS,
         nullptr},
        {"65,535 layers", 0xFF52, layers, {}, none, J2K_NOT_JPEG2000, NV_SUCCESS, kLayers},
        {"65,535 layers, every tile its COD", 0xFF52, layers, cod, every, NV_SUCCESS, NV_SUCCESS, nullptr},
        {"RGN up-shift of 255, every tile its RGN", 0, rgn255, rgn0, every, NV_SUCCESS, NV_SUCCESS, nullptr},
        {"65,535 layers, a stray tile-part with a COD", 0xFF52, layers, {}, none, J2K_NOT_JPEG2000, NV_SUCCESS,
         kLayers, stray},
        {"65,535 layers, tiles 1-3 their COD, bytes between tile-parts", 0xFF52, layers, cod, allButFirst,
         NV_SUCCESS, J2K_INTERNAL_ERROR, kLayers, junk},
        {"every tile a COD of an unknown code-block style", -1, {}, badStyle, every, J2K_NOT_JPEG2000, NV_SUCCESS,
         kStyle},
        {"tile 0 a COD of an unknown code-block style", -1, {}, badStyle, first, NV_SUCCESS, J2K_INTERNAL_ERROR,
         kStyle},
        {"every tile an RGN up-shift of 38", -1, {}, rgn38, every, J2K_NOT_JPEG2000, NV_SUCCESS,
         "Illegal ROI up-shift (38)"},
        {"every tile an RGN up-shift of 255", -1, {}, rgn255, every, J2K_NOT_JPEG2000, NV_SUCCESS,
         "Illegal ROI up-shift (255)"},
        {"every tile but tile 0 an RGN up-shift of 255", -1, {}, rgn255, allButFirst, NV_SUCCESS, J2K_INTERNAL_ERROR,
         "Illegal ROI up-shift (255)"},
    };
    for (const auto& c : cases) {
        Segments changed = original;
        if (c.marker > 0)
            changed.segment(c.marker) = c.main;
        else if (c.marker == 0)
            changed.main.push_back(c.main);
        Jp2Parts wrapped = jp2;
        wrapped.stream = changed.stream(c.tiles, c.own, c.between);
        for (const char* suffix : {".j2k", ".jp2"}) {
            const std::string what = std::string(c.name) + suffix;
            const std::string path = dir.file(std::string("header") + suffix);
            writeFile(path, suffix == std::string(".j2k") ? wrapped.stream : wrapped.file(wrapped.plainHeader()));
            Reader r;
            StatusData::clear();
            const NVStatus status = r.open(path);
            EXPECT_EQ(status, c.open) << what << ": " << (status ? getStatusMessage(status) : "");
            if (status != c.open)
                continue;
            if (status != NV_SUCCESS) {
                EXPECT_NE(std::string(getStatusMessage(status)).find(path + ": "), std::string::npos) << what;
                EXPECT_NE(std::string(getStatusMessage(status)).find(c.reason), std::string::npos)
                    << what << ": " << getStatusMessage(status);
                continue;
            }
            if (c.read == NV_SUCCESS) {
                expectGreyImage(*r.reader, what);
                continue;
            }
            std::unique_ptr<NVISceneBuffer> buffer;
            const NVStatus read = test::readScene(*r.reader, NVIScene(0, 0, kWidth, kHeight, 1.0), buffer);
            EXPECT_EQ(read, c.read) << what;
            EXPECT_NE(std::string(getStatusMessage(read)).find(c.reason), std::string::npos)
                << what << ": " << getStatusMessage(read);
        }
    }
}

// A stream over bytes in memory that counts the seeks made of it.
class CountingStream : public NVIOMemStream {
public:
    NVStatus seek(std::int64_t offset, SeekOrigin origin) override
    {
        seeks++;
        return NVIOMemStream::seek(offset, origin);
    }
    int seeks = 0;
};

// The open judges the tiles' first tile-part headers without reading the
// main header again, and reads a tile-part header forward through a
// buffer, once however many readers the open makes: the seeks it makes do
// not grow with the segments the headers hold. The grey stream as written
// and with 20,000 COM segments in its main header and as many in its
// tile-part header, raw and in a JP2 file, opened from memory.
TEST(J2KFileOpening, HeadersAreReadOnceAndForwardAtOpen)
{
    Folder dir;
    const Jp2Parts jp2 = greyJp2(dir);
    Segments many(jp2.stream);
    const Bytes com = be(0xFF64, 2) + be(5, 2) + be(1, 2) + "x";
    Bytes comments;
    for (int i = 0; i < 20000; i++) {
        many.main.push_back(com);
        comments += com;
    }
    Jp2Parts wrapped = jp2;
    wrapped.stream = many.stream(comments, [](int) { return true; });
    const auto seeksOfOpen = [](const Bytes& file, const std::string& what) {
        Bytes bytes = file;
        CountingStream stream;
        EXPECT_EQ(stream.initialize(bytes.data(), bytes.size()), NV_SUCCESS);
        EXPECT_EQ(stream.open(), NV_SUCCESS);
        J2KImageReader* reader = J2KImageReader::create();
        EXPECT_EQ(reader->initialize(&stream, true, -1.0f), NV_SUCCESS) << what;
        const int seeks = stream.seeks;
        expectGreyImage(*reader, what);
        reader->release();
        return seeks;
    };
    for (const bool raw : {true, false}) {
        const char* what = raw ? "raw" : "JP2";
        const int plain = seeksOfOpen(raw ? jp2.stream : jp2.file(jp2.plainHeader()), what);
        const int heavy = seeksOfOpen(raw ? wrapped.stream : wrapped.file(wrapped.plainHeader()), what);
        EXPECT_LE(heavy, plain + 8) << what;
    }
}

// A JP2 header that describes more components than its code-stream holds (a
// grey code-stream under an RGB header) is refused naming the disagreement.
TEST(J2KFileOpening, HeaderAndCodestreamDisagreeingOnComponentsAreNamed)
{
    Folder dir;
    const Jp2Parts jp2 = greyJp2(dir);
    Bytes ihdr = jp2.ihdr;
    ihdr.replace(16, 2, be(3, 2));
    const std::string path = dir.file("disagree.jp2");
    writeFile(path, jp2.file(jp2.header(ihdr + box("colr", Bytes("\1\0\0", 3) + be(16, 4)))));
    Reader r;
    const NVStatus status = r.open(path);
    EXPECT_EQ(status, 50902);
    EXPECT_NE(std::string(getStatusMessage(status)).find(path + ": the file's header takes a channel from component 1, "
                                                                "but the code-stream holds 1 component"),
              std::string::npos)
        << getStatusMessage(status);
}

// A grey display profile as stock profiles (Debian's Gray-CIE_L.icc) store
// it: its one-point tone curve in a tag of `curveBytes` (14 exactly, 16 as
// those profiles pad it).
Bytes greyProfile(std::uint32_t curveBytes)
{
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), gamma);
    cmsFreeToneCurve(gamma);
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigDisplayClass);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    Bytes bytes(size, '\0');
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    const auto word = [&bytes](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    for (std::uint32_t i = 0; i < word(128); ++i) {
        const std::size_t entry = 132 + 12 * i;
        if (bytes.compare(entry, 4, "kTRC") == 0 && word(entry + 8) == 14)
            bytes.replace(entry + 8, 4, be(curveBytes, 4));
    }
    return bytes;
}

// An embedded profile is read whose tone curve tag is longer than its points
// (the padding Little CMS and exiftool read past); one the colour
// conversion cannot use (a curve cut short of its point) is passed over with
// a warning. Either way the image opens as the grey image its colour box
// describes, as OpenJPEG and GDAL show it.
TEST(J2KFileOpening, UnusableIccProfileIsPassedOverWithAWarning)
{
    Folder dir;
    const Jp2Parts jp2 = greyJp2(dir);
    const struct {
        const char* name;
        std::uint32_t curveBytes;
        int warnings;
    } cases[] = {
        {"curve padded to 16 bytes", 16, 0},
        {"curve of 13 bytes", 13, 1},
    };
    for (const auto& c : cases) {
        const Bytes profile = greyProfile(c.curveBytes);
        ASSERT_NE(profile.find("kTRC"), std::string::npos);
        const std::string path = dir.file("icc.jp2");
        writeFile(path, jp2.file(jp2.header(jp2.ihdr + box("colr", Bytes("\2\0\0", 3) + profile))));
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.open(path), NV_SUCCESS) << c.name;
        expectGreyImage(*r.reader, c.name);
        int warnings = 0;
        for (const std::string& line : log.lines())
            warnings += line.find(path) != std::string::npos && line.find("ICC profile is not used") != std::string::npos;
        EXPECT_EQ(warnings, c.warnings) << c.name;
        EXPECT_EQ(log.lines().size(), std::size_t(c.warnings)) << c.name;
    }
}

// Colour boxes ahead of a usable one: one of a method the reader does not
// know, of an ICC method whose body is no profile, or cut short is passed
// over with one warning (as OpenJPEG and Grok read these files); APPROX is
// ignored; a vendor's description (METH 4) is kept, but the picture is shown,
// and named, with the description after it.
TEST(J2KFileOpening, ColourBoxesAheadOfAUsableOne)
{
    Folder dir;
    const Jp2Parts jp2 = greyJp2(dir);
    const struct {
        const char* name;
        Bytes colr;
        const char* says; // the one warning, or none
    } cases[] = {
        {"method 9 (reserved)", box("colr", Bytes("\x09\0\0", 3) + be(16, 4)), "its method (METH 9) is not one"},
        {"method 5", box("colr", Bytes("\x05\0\0", 3) + Bytes(20, '\x07')), "its method (METH 5) is not one"},
        {"method 3 without a profile", box("colr", Bytes("\x03\0\0", 3) + "not a profile at all"),
         "its body is not an ICC profile"},
        {"method 2, a header only", box("colr", Bytes("\x02\0\0", 3) + be(100, 4) + Bytes(96, '\0')),
         "its body is not an ICC profile"},
        {"method 2, a profile cut short", box("colr", Bytes("\x02\0\0", 3) + greyProfile(14).substr(0, 200)),
         "its embedded ICC profile appears to have been truncated"},
        {"method 1 a byte short", box("colr", Bytes("\x01\0\0", 3) + be(17, 3)),
         "it ends before its enumerated colour space"},
        {"grey of APPROX 99", box("colr", Bytes("\x01\0\x63", 3) + be(17, 4)), nullptr},
        {"method 4 (a vendor's)", box("colr", Bytes("\x04\0\0", 3) + Bytes(16, '\x5A') + "vendor data"), nullptr},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("colr.jp2");
        writeFile(path, jp2.file(jp2.header(jp2.ihdr + c.colr + jp2.colr)));
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.open(path), NV_SUCCESS) << c.name << ": " << getStatusMessage(r.open(path));
        expectGreyImage(*r.reader, c.name);
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), c.says != nullptr ? 1u : 0u) << c.name;
        if (c.says == nullptr)
            continue;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Colour description (colr) box passed over"), std::string::npos) << lines[0];
        // One cause: a body is either no profile or a profile cut short.
        EXPECT_TRUE(lines[0].find("not an ICC profile") == std::string::npos ||
                    lines[0].find("truncated") == std::string::npos)
            << lines[0];
    }

    // Over three components, a grey box ahead of an sRGB one: the picture is
    // the three components as stored, and is named RGB, as the sRGB box
    // describes it.
    {
        std::ofstream out(dir.file("rgb.ppm"), std::ios::binary);
        out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
        for (int i = 0; i < 3 * kWidth * kHeight; i++)
            out.put(static_cast<char>(i * 7));
    }
    ASSERT_EQ(run("opj_compress -i " + dir.file("rgb.ppm") + " -o " + dir.file("rgb.jp2") + " -n 3"), 0);
    const Jp2Parts rgb = partsOf(readFile<Bytes>(dir.file("rgb.jp2")));
    const std::string path = dir.file("grey-then-srgb.jp2");
    writeFile(path, rgb.file(rgb.header(rgb.ihdr + box("colr", Bytes("\x01\0\0", 3) + be(17, 4)) + rgb.colr)));
    Reader r;
    const NVStatus status = r.open(path);
    ASSERT_EQ(status, NV_SUCCESS) << getStatusMessage(status);
    EXPECT_EQ(r.reader->getPixelProps().getColorSpace(), NVI_CS_RGB);
    EXPECT_EQ(r.reader->getPixelProps().getNumBands(), 3);
}

// Refusals name their cause: a High-Throughput code-stream is not decoded
// (status 50956, not an internal error), and components of different bit
// depths are refused as irregular bands, naming their depths.
TEST(J2KFileOpening, RefusalsNameWhatIsNotSupported)
{
    Folder dir;
    const Jp2Parts jp2 = greyJp2(dir);
    if (run("command -v grk_compress") != 0)
        GTEST_SKIP() << "grk_compress is not installed";
    for (const char* name : {"ht.j2k", "ht.jp2"}) {
        ASSERT_EQ(run("grk_compress -M 64 -i " + dir.file("grey.pgm") + " -o " + dir.file(name)), 0);
        Reader r;
        EXPECT_EQ(r.open(dir.file(name)), 50956) << name;
        EXPECT_NE(std::string(getStatusMessage(50956)).find("High-Throughput"), std::string::npos);
    }

    // Grey and a 1-bit alpha: the SIZ of a two-component stream made to
    // declare its second component 1-bit, described by a bpcc box and the
    // channel definition of an opacity channel.
    std::ofstream(dir.file("ga.raw"), std::ios::binary) << Bytes(2 * kWidth * kHeight, '\1');
    ASSERT_EQ(run("opj_compress -i " + dir.file("ga.raw") + " -o " + dir.file("ga.j2k") + " -F " +
                  std::to_string(kWidth) + "," + std::to_string(kHeight) + ",2,8,u -n 2"),
              0);
    Bytes stream = readFile<Bytes>(dir.file("ga.j2k"));
    ASSERT_EQ(stream.compare(40, 2, be(2, 2)), 0); // Csiz
    stream[45] = 0;                                // Ssiz of component 1: 1-bit unsigned
    Bytes ihdr = jp2.ihdr;
    ihdr.replace(16, 2, be(2, 2));
    ihdr[18] = static_cast<char>(0xFF);
    const Bytes header = ihdr + box("bpcc", Bytes("\7\0", 2)) + jp2.colr +
                         box("cdef", be(2, 2) + be(0, 2) + be(0, 2) + be(1, 2) + be(1, 2) + be(1, 2) + be(0, 2));
    const std::string path = dir.file("one-bit-alpha.jp2");
    writeFile(path, jp2.signature + jp2.ftyp + jp2.header(header) + box("jp2c", stream));
    Reader r;
    const NVStatus status = r.open(path);
    EXPECT_EQ(status, 50926);
    EXPECT_NE(std::string(getStatusMessage(status)).find("component 1 holds 1-bit unsigned samples and component 0 "
                                                         "8-bit unsigned ones"),
              std::string::npos)
        << getStatusMessage(status);
}

// A raw code-stream of `components` 8-bit components in one 16 x 16 tile
// whose main header has a COC and a QCC for every component (0 levels,
// reversible), its one packet per component a zero byte: a few hundred
// bytes of header per hundred components, and an object of the codec's
// parameter tree per segment.
Bytes componentSegments(int components, int levels = 0, bool segments = true)
{
    auto segment = [](unsigned code, const Bytes& body) { return be(code, 2) + be(body.size() + 2, 2) + body; };
    Bytes siz = be(0, 2) + be(16, 4) + be(16, 4) + be(0, 4) + be(0, 4) + be(16, 4) + be(16, 4) + be(0, 4) +
                be(0, 4) + be(components, 2);
    for (int c = 0; c < components; c++)
        siz += Bytes("\7\1\1", 3);
    const Bytes exponents(static_cast<std::size_t>(3 * levels + 1), '\x40');
    Bytes stream = be(0xFF4F, 2) + segment(0xFF51, siz) +
                   segment(0xFF52, Bytes("\0\0\0\1\0", 5) + be(levels, 1) + Bytes("\4\4\0\1", 4)) +
                   segment(0xFF5C, Bytes("\x40", 1) + exponents);
    const int index = components > 256 ? 2 : 1;
    for (int c = 0; segments && c < components; c++) {
        stream += segment(0xFF53, be(c, index) + Bytes("\0\0\4\4\0\1", 6));
        stream += segment(0xFF5D, be(c, index) + Bytes("\x40\x40", 2));
    }
    const Bytes body(static_cast<std::size_t>(components * (levels + 1)), '\0');
    stream += segment(0xFF90, be(0, 2) + be(12 + 2 + body.size(), 4) + be(0, 1) + be(1, 1)) + be(0xFF93, 2) + body;
    return stream + be(0xFFD9, 2);
}

// The decode limit the reader is given, for one test.
struct DecodeLimit {
    explicit DecodeLimit(std::uint64_t bytes) { JPCReader::setDecodeMemoryLimit(bytes); }
    ~DecodeLimit() { JPCReader::setDecodeMemoryLimit(JPCReader::kDefaultDecodeMemoryLimit); }
};

// What the main header's parameter objects take is held against the decode
// limit from the start: a header that makes more than it allows is refused
// when the file is opened, as memory (8), naming what they need; under the
// default limit the same file opens.
TEST(J2KFileOpening, MainHeaderObjectsBeyondTheDecodeLimitAreRefusedAtOpen)
{
    Folder dir;
    const std::string path = dir.file("component-segments.j2k");
    writeFile(path, componentSegments(4096));
    {
        const DecodeLimit limit(std::uint64_t(1) << 20);
        StatusData::clear();
        Reader r;
        const NVStatus status = r.open(path);
        EXPECT_EQ(status, NV_OUT_OF_MEMORY);
        const std::string message = getStatusMessage(status);
        EXPECT_NE(message.find(path + ": main header: "), std::string::npos) << message;
        EXPECT_NE(message.find(" parameter objects of component, POC and table segments need "), std::string::npos)
            << message;
        EXPECT_NE(message.find("; maxmemory is 1 MiB"), std::string::npos) << message;
    }
    StatusData::clear();
    Reader r;
    ASSERT_EQ(r.open(path), NV_SUCCESS);
    EXPECT_EQ(r.reader->getPixelProps().getNumBands(), 4096u);
}

// A read refused for memory gives back at once what it made: the reader
// keeps nothing of its code-stream (opened afresh by the next read, refused
// the same way), so no figure the image cache books can miss it.
TEST(J2KFileOpening, ARefusedReadKeepsNothing)
{
    Folder dir;
    const std::string path = dir.file("levels.j2k");
    writeFile(path, componentSegments(1024, 8, false));
    const DecodeLimit limit(std::uint64_t(1) << 20);
    Reader r;
    ASSERT_EQ(r.open(path), NV_SUCCESS);
    for (int k = 0; k < 2; k++) {
        std::unique_ptr<NVISceneBuffer> buffer;
        EXPECT_EQ(test::readScene(*r.reader, NVIScene(0, 0, 16, 16, 1.0), buffer), NV_OUT_OF_MEMORY);
        EXPECT_EQ(r.reader->getDecoderMemory(), 0u);
    }
}

} // namespace
