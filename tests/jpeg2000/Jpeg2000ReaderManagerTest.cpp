// The members of a JPEG 2000 file behind the image reader, and what becomes
// of the codec's messages: one warning per damaged image, codec errors as
// statuses whose note carries the codec's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#include "CapturingLogWriter.h"
#include "foundation/StatusData.h"
#include "jpeg2000/J2KErrorHandler.h"
#include "jpeg2000/J2KImageReader.h"
#include "jpeg2000/Jpeg2000ReaderManager.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_message_handlers.h"
#include "orr/messaging/orr_warning.h"
#include "pipeline/NVIPixel.h"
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

using Bytes = std::vector<unsigned char>;

// Samples of the grey images written for these tests; `seed` tells images
// apart.
int sample(int x, int y, int seed) { return (x * 5 + y * 3 + (x ^ y) + seed * 41) & 255; }

void writeGrey(const std::string& path, int width, int height, int seed)
{
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << width << " " << height << "\n255\n";
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            out.put(static_cast<char>(sample(x, y, seed)));
}

// A grey image compressed by opj_compress with the given options.
std::string compress(const Folder& dir, const std::string& name, int width, int height, int seed,
                     const std::string& options = "-n 3")
{
    const std::string pgm = dir.file(name + ".pgm");
    writeGrey(pgm, width, height, seed);
    const std::string out = dir.file(name);
    EXPECT_EQ(run("opj_compress -i " + pgm + " -o " + out + " " + options), 0) << name;
    return out;
}

std::string fixtureScript()
{
    return (fs::path(NV_TEST_FIXTURES).parent_path() / "codec" / "jp2_fixtures.py").string();
}

NVFileSpec spec(const std::string& path) { return NVFileSpec(path.c_str(), NVFileSpec::kUTF8); }

struct Reader {
    J2KImageReader* reader = J2KImageReader::create();
    ~Reader() { reader->release(); }
    NVStatus open(const std::string& path) { return reader->initialize(spec(path), true, -1.0f, false); }
};

// Samples of a stage's scene that differ from image `seed` (its rows from
// `top` on).
int mismatches(NVIImageStage& stage, int width, int rows, int seed, int top = 0)
{
    std::unique_ptr<NVISceneBuffer> buffer;
    EXPECT_EQ(test::readScene(stage, NVIScene(0, top, width, rows, 1.0), buffer), NV_SUCCESS);
    if (!buffer)
        return -1;
    int count = 0;
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < width; x++)
            count += test::sampleAt(*buffer, x, y, 0) != sample(x, top + y, seed);
    return count;
}

std::string lastNote()
{
    const char* note = nullptr;
    return StatusData::getNote(note) == NV_SUCCESS && note != nullptr ? note : "";
}

// A JPX file of three code-streams (A, B, A): A is 40x30, B 24x16, each
// grey and with samples of its own.
std::string threeCodestreams(const Folder& dir)
{
    const std::string a = compress(dir, "a.j2k", 40, 30, 1);
    const std::string b = compress(dir, "b.j2k", 24, 16, 2);
    const std::string jpx = dir.file("three.jpx");
    EXPECT_EQ(run("/usr/bin/python3 '" + fixtureScript() + "' make jpx-three-jp2c '" + a + "' '" + jpx + "' '" + b + "'"),
              0);
    return jpx;
}

TEST(Jpeg2000ReaderManager, EveryCodestreamIsAMember)
{
    Folder dir;
    const std::string jpx = threeCodestreams(dir);

    JPCReader* member1 = nullptr;
    {
        Reader r;
        ASSERT_EQ(r.open(jpx), NV_SUCCESS);
        Jpeg2000ReaderManager* manager = r.reader->getManager();
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(r.reader->getPreviousStage(), r.reader->getMember());
        EXPECT_EQ(manager->getNumCodestreams(), 3u);
        EXPECT_FALSE(manager->isRawCodestream());
        EXPECT_FALSE(manager->isJP2());
        EXPECT_TRUE(manager->isJP2Compatible());

        const struct {
            std::uint32_t index;
            std::int32_t width, height;
        } summaries[] = {{0, 40, 30}, {1, 24, 16}, {2, 40, 30}};
        for (const auto& s : summaries) {
            const Jpeg2000ReaderManager::MemberSummary* summary = manager->getMemberSummary(s.index);
            ASSERT_NE(summary, nullptr) << s.index;
            EXPECT_EQ(summary->width, s.width) << s.index;
            EXPECT_EQ(summary->height, s.height) << s.index;
            EXPECT_EQ(summary->numBands, 1u);
            EXPECT_EQ(summary->dataType, NVI_UINT8);
            EXPECT_EQ(summary->colorSpace, NVI_CS_GRAYSCALE);
        }
        EXPECT_EQ(manager->getMemberSummary(3), nullptr);

        // Member 0 is the reader's; another reader of its code-stream is
        // refused, and an index past the last names no member.
        NVIImageStage* stage = nullptr;
        EXPECT_EQ(manager->createImage(0, stage), NV_BAD_CONTEXT);
        EXPECT_EQ(stage, nullptr);
        EXPECT_EQ(manager->createImage(3, stage), J2K_INVALID_CODESTREAM_INDEX);
        EXPECT_EQ(manager->setImageOptions(3, true, -1.0f), J2K_INVALID_CODESTREAM_INDEX);

        EXPECT_EQ(mismatches(*r.reader, 40, 30, 1), 0);
        ASSERT_EQ(manager->createImage(1, stage), NV_SUCCESS);
        member1 = static_cast<JPCReader*>(stage);
        NVIImageStage* member2 = manager->createImage(2);
        ASSERT_NE(member2, nullptr);
        EXPECT_EQ(mismatches(*member2, 40, 30, 1), 0);
        member2->release();
    }
    // A member taken from the manager keeps the file open after the image
    // reader has gone.
    EXPECT_EQ(member1->getWidth(), 24u);
    EXPECT_EQ(mismatches(*member1, 24, 16, 2), 0);
    member1->release();
}

// Two members read strip by strip in turn: each strip reopens the one file
// and finds its own code-stream's data.
TEST(Jpeg2000ReaderManager, MembersReadInTurn)
{
    Folder dir;
    const std::string jpx = threeCodestreams(dir);
    Reader r;
    ASSERT_EQ(r.open(jpx), NV_SUCCESS);
    NVIImageStage* other = r.reader->getManager()->createImage(1);
    ASSERT_NE(other, nullptr);
    struct Read {
        NVIImageStage* stage;
        int width, height, seed;
        int bad = 0;
    } reads[] = {{r.reader, 40, 30, 1}, {other, 24, 16, 2}};
    for (Read& read : reads)
        ASSERT_EQ(read.stage->readBegin(read.stage->getPixelProps(), NVIScene(0, 0, read.width, read.height, 1.0)),
                  NV_SUCCESS);
    for (int top = 0; top < 30; top += 4) {
        for (Read& read : reads) {
            const int rows = std::min(4, read.height - top);
            if (rows <= 0)
                continue;
            NVISceneBuffer strip(read.stage->getPixelProps(), std::uint32_t(read.width), std::uint32_t(rows));
            ASSERT_EQ(read.stage->readStrip(strip, NVIScene(0, top, read.width, rows, 1.0)), NV_SUCCESS) << top;
            for (int y = 0; y < rows; y++)
                for (int x = 0; x < read.width; x++)
                    read.bad += test::sampleAt(strip, x, y, 0) != sample(x, top + y, read.seed);
        }
    }
    for (Read& read : reads) {
        EXPECT_EQ(read.stage->readEnd(), NV_SUCCESS);
        EXPECT_EQ(read.bad, 0) << read.seed;
    }
    other->release();
}

TEST(Jpeg2000ReaderManager, KindOfFile)
{
    Folder dir;
    const std::string raw = compress(dir, "in.j2k", 20, 12, 3);
    const std::string jp2 = compress(dir, "in.jp2", 20, 12, 3);
    const struct {
        std::string path;
        bool raw, jp2;
    } cases[] = {{raw, true, false}, {jp2, false, true}};
    for (const auto& c : cases) {
        Reader r;
        ASSERT_EQ(r.open(c.path), NV_SUCCESS) << c.path;
        Jpeg2000ReaderManager& manager = *r.reader->getManager();
        EXPECT_EQ(manager.getNumCodestreams(), 1u);
        EXPECT_EQ(manager.isRawCodestream(), c.raw) << c.path;
        EXPECT_EQ(manager.isJP2(), c.jp2) << c.path;
        EXPECT_EQ(manager.getNumMetadataBoxes(), 0);
    }
}

// Position of the first two-byte marker `code` at or after `from`.
std::size_t findMarker(const Bytes& data, unsigned char code, std::size_t from)
{
    for (std::size_t i = from; i + 1 < data.size(); i++)
        if (data[i] == 0xFF && data[i + 1] == code)
            return i;
    return data.size();
}

// A stream of four 32x32 tiles whose code-blocks end with error-detection
// symbols: garbage in the data of the lower two tiles is found and
// concealed, block by block, while the upper tiles decode exactly.
TEST(Jpeg2000ReaderManager, DamagedImageWarnsOnceAndShowsWhatItHolds)
{
    Folder dir;
    const std::string path = compress(dir, "damaged.j2k", 64, 64, 4, "-n 2 -t 32,32 -M 48");
    Bytes data = readFile(path);
    // The data of tiles 2 and 3 (after their SOD markers).
    std::size_t at = 0;
    for (int tile = 0; tile < 3; tile++)
        at = findMarker(data, 0x90, at + 2);
    for (int tile = 2; tile < 4; tile++) {
        const std::size_t sod = findMarker(data, 0x93, at);
        const std::size_t next = findMarker(data, 0x90, sod);
        ASSERT_LT(sod + 40, next);
        for (std::size_t i = sod + 12; i < next - 4; i += 3)
            data[i] = static_cast<unsigned char>(data[i] ^ 0x5A) & 0x7F;
        at = next;
    }
    writeFile(path, data);

    test::CapturingLogWriter log(NV_LOG_WARNING);
    Reader r;
    ASSERT_EQ(r.open(path), NV_SUCCESS);
    EXPECT_EQ(mismatches(*r.reader, 64, 32, 4), 0);
    std::unique_ptr<NVISceneBuffer> buffer;
    for (int read = 0; read < 3; read++)
        EXPECT_EQ(test::readScene(*r.reader, NVIScene(0, 0, 64, 64, 1.0), buffer), NV_SUCCESS);
    // A later warning about the same image, as from another tile, adds no
    // line.
    {
        const Jpeg2000ReaderManager::MessageScope scope(*r.reader->getManager(), 0);
        orr_warning w("Orrery Core Warning:\n");
        w << "Tile 3 ends early.\n";
    }
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("code-stream 0 is damaged"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("corrupted block"), std::string::npos) << lines[0];
}

// Damaged packets that the parser passes over (here a packet whose EPH
// marker is gone) change the picture as much as damaged code-blocks do:
// the request that decodes them logs the one warning, with the reason, and
// the packets before the damage decode exactly.
TEST(Jpeg2000ReaderManager, ConcealedPacketsWarnOnce)
{
    Folder dir;
    const std::string path = compress(dir, "packets.j2k", 64, 48, 5, "-n 3 -SOP -EPH");
    Bytes data = readFile(path);
    std::size_t eph = 0;
    for (int packet = 0; packet < 2; packet++)
        eph = findMarker(data, 0x92, eph + 2);
    ASSERT_LT(eph, data.size());
    data[eph] = data[eph + 1] = 0;
    writeFile(path, data);

    test::CapturingLogWriter log(NV_LOG_WARNING);
    Reader r;
    ASSERT_EQ(r.open(path), NV_SUCCESS);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_GT(mismatches(*r.reader, 64, 48, 5), 0);
    EXPECT_EQ(mismatches(*r.reader, 64, 48, 5), mismatches(*r.reader, 64, 48, 5));
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("code-stream 0 is damaged"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("missing EPH"), std::string::npos) << lines[0];
}

// Lossless RGB streams by grk_compress whose component 0 has a
// region-of-interest up-shift of 26 and of 37 (more bit-planes than a 32-bit
// sample word holds) show the picture that the stream coded without one
// shows, and say nothing. The U = 26 stream relabelled U = 30 puts bits of
// its background samples above their subbands' magnitude bit-planes, where
// no sample word holds them: one warning for the image, however often it
// is read.
TEST(Jpeg2000ReaderManager, RegionOfInterestBitsNoWordHoldsWarnOnce)
{
    const std::string fixtures = std::string(NV_TEST_FIXTURES) + "/jpeg2000/";
    const NVIScene whole(0, 0, 32, 32, 1.0);
    std::unique_ptr<NVISceneBuffer> plain;
    {
        Reader r;
        ASSERT_EQ(r.open(fixtures + "roi-none.j2k"), NV_SUCCESS);
        ASSERT_EQ(test::readScene(*r.reader, whole, plain), NV_SUCCESS);
    }
    const auto differences = [&](NVIImageStage& stage) {
        std::unique_ptr<NVISceneBuffer> buffer;
        EXPECT_EQ(test::readScene(stage, whole, buffer), NV_SUCCESS);
        if (!buffer)
            return -1;
        int count = 0;
        for (std::uint16_t b = 0; b < 3; b++)
            for (std::uint32_t y = 0; y < 32; y++)
                for (std::uint32_t x = 0; x < 32; x++)
                    count += test::sampleAt(*buffer, x, y, b) != test::sampleAt(*plain, x, y, b);
        return count;
    };
    for (const char* name : { "roi-u26.j2k", "roi-u37.j2k" }) {
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.open(fixtures + name), NV_SUCCESS) << name;
        EXPECT_EQ(differences(*r.reader), 0) << name;
        EXPECT_TRUE(log.lines().empty()) << name;
    }

    Folder dir;
    Bytes data = readFile(fixtures + "roi-u26.j2k");
    const std::size_t rgn = findMarker(data, 0x5E, 0);
    ASSERT_LT(rgn + 6, findMarker(data, 0x90, 0));
    ASSERT_EQ(data[rgn + 6], 26);
    data[rgn + 6] = 30;
    const std::string path = dir.file("relabelled.j2k");
    writeFile(path, data);
    test::CapturingLogWriter log(NV_LOG_WARNING);
    Reader r;
    ASSERT_EQ(r.open(path), NV_SUCCESS);
    EXPECT_GT(differences(*r.reader), 0);
    EXPECT_GT(differences(*r.reader), 0);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("code-stream 0 is damaged"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Region-of-interest background samples"), std::string::npos) << lines[0];
}

// Cuts of one stream: inside SIZ, or inside the coding values after it, the
// file does not open (not a JPEG 2000 file we can read, never an internal
// error), and the codec's own text says why; within the packets it shows
// what it holds. Garbage is no JPEG 2000 file.
TEST(Jpeg2000ReaderManager, TruncatedAndGarbageFiles)
{
    Folder dir;
    const std::string path = compress(dir, "whole.j2k", 48, 40, 5, "-n 3 -r 4,2,1");
    const Bytes whole = readFile(path);
    const std::size_t sod = findMarker(whole, 0x93, 0);
    ASSERT_LT(sod + 100, whole.size());
    writeFile(dir.file("garbage.j2k"), Bytes(200, 0x5A));

    const struct {
        std::size_t length;
        NVStatus open, read;
        const char* note;
    } cases[] = {
        {30, J2K_NOT_JPEG2000, NV_SUCCESS, "valid SIZ marker segment"},
        {60, J2K_NOT_JPEG2000, NV_SUCCESS, "ranging exponents"},
        {sod + 100, NV_SUCCESS, NV_SUCCESS, nullptr},
        {0, J2K_NOT_JPEG2000, NV_SUCCESS, nullptr},
    };
    for (const auto& c : cases) {
        const std::string cut = c.length ? dir.file("cut.j2k") : dir.file("garbage.j2k");
        if (c.length)
            writeFile(cut, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(c.length)));
        Reader r;
        StatusData::clear();
        ASSERT_EQ(r.open(cut), c.open) << c.length;
        if (c.note != nullptr) {
            const std::string note = lastNote();
            EXPECT_NE(note.find(cut + ": "), std::string::npos) << note;
            EXPECT_NE(note.find(c.note), std::string::npos) << note;
            EXPECT_EQ(note.find("Orrery"), std::string::npos) << note;
        }
        if (c.open != NV_SUCCESS)
            continue;
        std::unique_ptr<NVISceneBuffer> buffer;
        EXPECT_EQ(test::readScene(*r.reader, NVIScene(0, 0, 48, 40, 1.0), buffer), c.read) << c.length;
    }
    // Readers install their sinks only around their own codec calls.
    EXPECT_EQ(ord_error_sink(), nullptr);
    EXPECT_EQ(ord_warning_sink(), nullptr);
}

// A tiled stream whose tile `tile` is coded as in `few` (the same image and
// tiling, other coding values): the tile-part of that tile is taken from
// `few` with its main header's COD, QCD and RGN segments in the tile-part
// header, the others from `many`.
Bytes withOneTileOfFewerLevels(const Bytes& many, const Bytes& few, int tile)
{
    const auto be = [](const Bytes& s, std::size_t at, int bytes) {
        std::size_t v = 0;
        for (int i = 0; i < bytes; i++)
            v = v << 8 | s[at + std::size_t(i)];
        return v;
    };
    const auto split = [&](const Bytes& s, Bytes& main, std::vector<Bytes>& tileParts, Bytes& codQcd) {
        std::size_t at = 2;
        while (be(s, at, 2) != 0xFF90) {
            const std::size_t end = at + 2 + be(s, at + 2, 2);
            if (be(s, at, 2) == 0xFF52 || be(s, at, 2) == 0xFF5C || be(s, at, 2) == 0xFF5E)
                codQcd.insert(codQcd.end(), s.begin() + std::ptrdiff_t(at), s.begin() + std::ptrdiff_t(end));
            at = end;
        }
        main.assign(s.begin(), s.begin() + std::ptrdiff_t(at));
        while (be(s, at, 2) == 0xFF90) {
            const std::size_t end = at + be(s, at + 6, 4);
            tileParts.emplace_back(s.begin() + std::ptrdiff_t(at), s.begin() + std::ptrdiff_t(end));
            at = end;
        }
    };
    Bytes main, ignored, fewSegments, out;
    std::vector<Bytes> manyParts, fewParts;
    split(many, main, manyParts, ignored);
    split(few, ignored, fewParts, fewSegments);
    EXPECT_EQ(manyParts.size(), fewParts.size());
    out = main;
    for (std::size_t i = 0; i < manyParts.size() && i < fewParts.size(); i++) {
        if (be(fewParts[i], 4, 2) != std::size_t(tile)) {
            out.insert(out.end(), manyParts[i].begin(), manyParts[i].end());
            continue;
        }
        Bytes part(fewParts[i].begin(), fewParts[i].begin() + 12);
        part.insert(part.end(), fewSegments.begin(), fewSegments.end());
        part.insert(part.end(), fewParts[i].begin() + 12, fewParts[i].end());
        const std::size_t length = part.size();
        for (int b = 0; b < 4; b++)
            part[6 + std::size_t(b)] = static_cast<unsigned char>(length >> (24 - 8 * b));
        out.insert(out.end(), part.begin(), part.end());
    }
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

// Codec errors during a decode come back with the codec's text as the
// note: a tile whose own RGN segment gives an up-shift the decoder cannot
// represent (the main header's values are checked when the file opens).
TEST(Jpeg2000ReaderManager, DecodeErrorsCarryTheCodecsText)
{
    Folder dir;
    const Bytes many = readFile(compress(dir, "many.j2k", 128, 128, 2, "-t 64,64 -n 4"));
    // The same stream with an RGN segment of up-shift 255 for component 0
    // after its COD.
    Bytes shifted = many;
    std::size_t at = 2;
    while (!(shifted[at] == 0xFF && shifted[at + 1] == 0x52))
        at += 2 + (std::size_t(shifted[at + 2]) << 8 | shifted[at + 3]);
    at += 2 + (std::size_t(shifted[at + 2]) << 8 | shifted[at + 3]);
    const std::uint8_t rgn[] = {0xFF, 0x5E, 0x00, 0x05, 0x00, 0x00, 0xFF};
    shifted.insert(shifted.begin() + std::ptrdiff_t(at), rgn, rgn + sizeof(rgn));
    const std::string file = dir.file("rgn.j2k");
    writeFile(file, withOneTileOfFewerLevels(many, shifted, 3));

    Reader r;
    ASSERT_EQ(r.open(file), NV_SUCCESS);
    StatusData::clear();
    std::unique_ptr<NVISceneBuffer> buffer;
    ASSERT_EQ(test::readScene(*r.reader, NVIScene(0, 0, 128, 128, 1.0), buffer), J2K_INTERNAL_ERROR);
    const std::string note = lastNote();
    EXPECT_NE(note.find(file + ": "), std::string::npos) << note;
    EXPECT_NE(note.find("Illegal ROI up-shift (255)"), std::string::npos) << note;
}

// The sinks keep the text of the last message without the codec's lead-in
// and are installed only for the scope's lifetime.
TEST(J2KErrorHandler, KeepsTheLastMessageWithinItsScope)
{
    J2KErrorHandler errors(J2KErrorHandler::kErrorSink);
    J2KErrorHandler warnings(J2KErrorHandler::kWarningSink);
    orr_message* const before = ord_error_sink();
    {
        J2KSinkScope scope(&errors, &warnings);
        {
            orr_warning w("Orrery Core Warning:\n");
            w << "Tile " << 3 << " is short.\n";
        }
        int thrown = 0;
        try {
            orr_error e("Error in Orrery File Format Support:\n");
            e << "Box\x01 too\n  long.";
        } catch (int value) {
            thrown = value;
        }
        EXPECT_EQ(thrown, -1);
    }
    EXPECT_EQ(ord_error_sink(), before);
    EXPECT_EQ(warnings.getMessageCount(), 1u);
    EXPECT_EQ(warnings.getLastMessage(), "Tile 3 is short.");
    EXPECT_EQ(errors.getMessageCount(), 1u);
    EXPECT_EQ(errors.getLastMessage(), "Box? too long.");
}

} // namespace
