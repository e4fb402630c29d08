// JP2 files whose metadata boxes claim more than their use needs, or more
// than the worker's memory allows: each box is read within its use's cap and
// booked before it is parsed; a box too large is passed over and the image
// opens without it; a parse that the memory account cannot take now is
// refused with 8; a request that stops ends the parse. The codec's decode
// stops as soon as the request does, and the reader reads again afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogWriter.h"
#include "GDALTestSupport.h"
#include "IccTestProfiles.h"
#include "J2KTestFiles.h"
#include "LiveHeap.h"
#include "TestPipeline.h"
#include "jpeg2000/J2KImageReader.h"
#include "jpeg2000/Jpeg2000Georef.h"
#include "jpeg2000/Jpeg2000ReaderStreamSource.h"
#include "jpeg2000/MetadataBoxBudget.h"
#include "orr/threads/orr_thread.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/RequestInterruptScope.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jpx/jpx_layer_source.h"
#include "orr/jp2/jpx_meta/jpx_metanode.h"

using namespace Norvane;
namespace fs = std::filesystem;

namespace {

struct Folder : NorvaneTest::J2KTestFolder {
    NorvaneTest::ScopedGDALData gdalData{NorvaneTest::gdalDataDirectory().c_str()};
};
using NorvaneTest::readFile;
using NorvaneTest::run;
using NorvaneTest::withHeaderBoxes;
using NorvaneTest::writeFile;

using Bytes = std::vector<std::uint8_t>;

Bytes be32(std::uint32_t v) { return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }

// A box whose length field says `claimed` payload bytes (the real payload
// when negative); 0 makes it run to the end of the file.
Bytes box(const char* type, const Bytes& payload, std::int64_t claimed = -1)
{
    const std::uint32_t length =
        claimed == 0 ? 0u : static_cast<std::uint32_t>((claimed < 0 ? std::int64_t(payload.size()) : claimed) + 8);
    Bytes out(8 + payload.size());
    for (int i = 0; i < 4; ++i) {
        out[std::size_t(i)] = std::uint8_t(length >> (24 - 8 * i));
        out[std::size_t(4 + i)] = std::uint8_t(type[i]);
    }
    std::copy(payload.begin(), payload.end(), out.begin() + 8);
    return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The top-level box of `type` (and, for "uuid", identifier) in a file.
Bytes topLevelBox(const Bytes& file, const char* type, const std::uint8_t* id = nullptr)
{
    for (std::size_t pos = 0; pos + 8 <= file.size();) {
        const std::uint32_t length =
            (std::uint32_t(file[pos]) << 24) | (file[pos + 1] << 16) | (file[pos + 2] << 8) | file[pos + 3];
        if (length < 8 || pos + length > file.size())
            break;
        if (std::memcmp(&file[pos + 4], type, 4) == 0 &&
            (id == nullptr || (length >= 24 && std::memcmp(&file[pos + 8], id, 16) == 0)))
            return Bytes(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + length));
        pos += length;
    }
    return {};
}

// Restores the metadata account's bound when a test ends.
struct MaxMemory {
    explicit MaxMemory(std::uint64_t bytes) { MetadataBoxBudget::setMaxMemory(bytes); }
    ~MaxMemory() { MetadataBoxBudget::setMaxMemory(MetadataBoxBudget::kDefaultMaxMemory); }
};

// Answers "interrupted" from its n-th question on (never for n <= 0);
// counts the questions.
struct InterruptAfter : NVIInterruptDelegate {
    explicit InterruptAfter(long n) : n(n) {}
    NVStatus checkInterrupt() override { return ++asked >= n && n > 0 ? NVI_INTERRUPTED : NV_SUCCESS; }
    long n;
    long asked = 0;
};

struct Reader {
    J2KImageReader* reader = J2KImageReader::create();
    ~Reader() { reader->release(); }
    NVStatus open(const std::string& path)
    {
        return reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), true, -1.0f, false);
    }
};

// GDAL's GeoJP2 box and GMLJP2 association of a small UTM image, and a plain
// JP2 of it without either.
struct Georeferencing {
    Bytes plain, geoJP2, gml;
    explicit Georeferencing(const Folder& dir)
    {
        {
            std::ofstream out(dir.file("grey.pgm"), std::ios::binary);
            out << "P5\n40 30\n255\n";
            for (int i = 0; i < 40 * 30; ++i)
                out.put(static_cast<char>(i * 7));
        }
        std::ofstream(dir.file("utm.vrt"))
            << "<VRTDataset rasterXSize=\"40\" rasterYSize=\"30\"><SRS>EPSG:32633</SRS>"
               "<GeoTransform>100, 2, 0, 200, 0, -2</GeoTransform><VRTRasterBand dataType=\"Byte\" band=\"1\">"
               "<SimpleSource><SourceFilename relativeToVRT=\"1\">grey.pgm</SourceFilename><SourceBand>1"
               "</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>\n";
        const std::string gdal = "GDAL_PAM_ENABLED=NO gdal_translate -q -of JP2OpenJPEG ";
        if (run("opj_compress -i " + dir.file("grey.pgm") + " -o " + dir.file("plain.jp2") + " -n 2") != 0 ||
            run(gdal + "-co GeoJP2=YES -co GMLJP2=YES " + dir.file("utm.vrt") + " " + dir.file("both.jp2")) != 0)
            return;
        plain = readFile(dir.file("plain.jp2"));
        const Bytes both = readFile(dir.file("both.jp2"));
        geoJP2 = topLevelBox(both, "uuid", kGeoJP2UUID);
        gml = topLevelBox(both, "asoc");
    }
    bool ready() const { return !plain.empty() && !geoJP2.empty() && !gml.empty(); }
};

// Many boxes of one kind.
Bytes repeated(const Bytes& one, int count)
{
    Bytes out;
    out.reserve(one.size() * std::size_t(count));
    for (int i = 0; i < count; ++i)
        out.insert(out.end(), one.begin(), one.end());
    return out;
}

// A GeoJP2 box's header (up to its identifier) claiming `claimed` payload
// bytes, followed by what little the file holds.
Bytes claimingGeoJP2(std::int64_t claimed)
{
    return box("uuid", Bytes(kGeoJP2UUID, kGeoJP2UUID + 16) + Bytes(100, 0x2A), claimed);
}

// A GML association whose XML box claims `claimed` bytes, and whose
// associations claim room for it; the file holds a few bytes of it.
Bytes claimingGML(std::int64_t claimed)
{
    const Bytes root = box("lbl ", text("gml.root-instance"));
    const Bytes xml = box("xml ", text("<a/>"), claimed);
    const std::int64_t inner = std::int64_t(root.size()) + 8 + claimed;
    const Bytes name = box("lbl ", text("gml.data"));
    return box("asoc", name + box("asoc", root + xml, inner), std::int64_t(name.size()) + 8 + inner);
}

TEST(Jpeg2000HostileBoxes, EachBoxWithinItsCapAndTheMemoryAccount)
{
    Folder dir;
    const Georeferencing geo(dir);
    ASSERT_TRUE(geo.ready());
    constexpr std::uint64_t kDefault = MetadataBoxBudget::kDefaultMaxMemory;
    constexpr std::uint64_t MiB = 1 << 20;
    enum Placement { None, ByGeoJP2, ByGML };
    const std::int64_t gmlSize = static_cast<std::int64_t>(geo.gml.size());
    const struct {
        const char* name;
        Bytes boxes;
        std::uint64_t maxMemory;
        // Booked by other parses while the file opens.
        std::uint64_t bookedByOthers;
        NVStatus status;
        Placement placement;
        // The most the file's own parses may book at once.
        std::uint64_t bookedBound;
    } cases[] = {
        {"GeoJP2 and GML as GDAL writes them", geo.geoJP2 + geo.gml, kDefault, 0, NV_SUCCESS, ByGeoJP2,
         std::uint64_t(gmlSize) * 24},
        {"GML alone", geo.gml, kDefault, 0, NV_SUCCESS, ByGML, std::uint64_t(gmlSize) * 24},
        // A limit small enough to make the real boxes too large for it.
        {"GML too large for the memory limit", geo.gml, 8 * std::uint64_t(gmlSize) * 20, 0, NV_SUCCESS, None, 0},
        {"GeoJP2 too large for the memory limit", geo.geoJP2, 8 * 100, 0, NV_SUCCESS, None, 0},
        {"GeoJP2 box claiming 60 MB", claimingGeoJP2(60 << 20), kDefault, 0, NV_SUCCESS, None, 0},
        {"GeoJP2 box claiming 4 GB", claimingGeoJP2(0xFFFFFFF0LL), kDefault, 0, NV_SUCCESS, None, 0},
        // Booked at its use's cap: a bound that takes the real box alone
        // does not take that.
        {"GeoJP2 box running to the end of the file", geo.gml + box("uuid", Bytes(geo.geoJP2.begin() + 8,
                                                                                  geo.geoJP2.end()), 0),
         8 * 4 * MiB, 0, NV_SUCCESS, ByGML, 4 * MiB},
        // The association is parsed without the XML box.
        {"XML of the GML association claiming 60 MB", claimingGML(60 << 20), kDefault, 0, NV_SUCCESS, None,
         24 * 100},
        {"a quarter of a million labels", repeated(box("lbl ", text("x")), 250000) + geo.gml, kDefault, 0,
         NV_SUCCESS, None, 0},
        {"associations nested 100 deep, 2000 wide",
         [] {
             Bytes deep = box("lbl ", text("deep"));
             for (int i = 0; i < 100; ++i)
                 deep = box("asoc", repeated(box("nlst", be32(7)), 20) + deep);
             return repeated(deep, 20);
         }(),
         kDefault, 0, NV_SUCCESS, None, 0},
        {"GML while other parses hold the account", geo.gml, kDefault, kDefault / 8 - 1000, NV_OUT_OF_MEMORY,
         None, 0},
        {"GeoJP2 while other parses hold the account", geo.geoJP2, kDefault, kDefault / 8 - 100, NV_OUT_OF_MEMORY,
         None, 0},
    };
    double unplacedX = -1;
    {
        writeFile(dir.file("plain.jp2"), geo.plain);
        Reader r;
        ASSERT_EQ(r.open(dir.file("plain.jp2")), NV_SUCCESS);
        unplacedX = r.reader->getGeoCoord().getX();
    }
    for (const auto& c : cases) {
        const std::string path = dir.file("hostile.jp2");
        writeFile(path, geo.plain + c.boxes);
        const MaxMemory maxMemory(c.maxMemory);
        // Other parses, GeoJP2 ones of up to its cap (4 bytes booked per
        // payload byte).
        std::vector<std::unique_ptr<MetadataBoxBudget::Booking>> others;
        std::uint64_t othersBooked = 0;
        while (othersBooked + 4 <= c.bookedByOthers) {
            const std::int64_t payload = std::min<std::int64_t>(MetadataBoxBudget::getCap(MetadataBoxBudget::GeoJP2),
                                                                std::int64_t((c.bookedByOthers - othersBooked) / 4));
            others.push_back(std::make_unique<MetadataBoxBudget::Booking>());
            bool passedOver = false;
            ASSERT_EQ(others.back()->book(MetadataBoxBudget::GeoJP2, payload, "others", passedOver), NV_SUCCESS);
            ASSERT_FALSE(passedOver);
            othersBooked += others.back()->getBytes();
        }
        MetadataBoxBudget::resetPeakBooked();
        Reader r;
        EXPECT_EQ(r.open(path), c.status) << c.name;
        EXPECT_LE(MetadataBoxBudget::getPeakBooked() - othersBooked, c.bookedBound) << c.name;
        if (c.status != NV_SUCCESS)
            continue;
        EXPECT_LE(r.reader->getDecoderMemory(), std::uint64_t(Jpeg2000ReaderSource::kMaxKeptMetadataBytes) +
                                                    r.reader->getMember()->getDecoderMemory())
            << c.name;
        const NVIGeoCoord& g = r.reader->getGeoCoord();
        // GDAL's GeoJP2 puts the CRS on the image; its GML too, with the
        // same transform.
        EXPECT_EQ(g.getWKT() != nullptr, c.placement != None) << c.name;
        EXPECT_EQ(g.getX(), c.placement != None ? 101.0 : unplacedX) << c.name;
    }
    EXPECT_EQ(MetadataBoxBudget::getBooked(), 0u);
}

// The file with `count` more colour descriptions in its JP2 header, after
// its own, each an embedded grey profile padded to `profileBytes`.
Bytes withProfiles(const Bytes& file, int count, std::size_t profileBytes)
{
    std::vector<unsigned char> profile = test::makeGrayProfile();
    profile.resize(std::max(profile.size(), profileBytes));
    const Bytes length = be32(static_cast<std::uint32_t>(profile.size()));
    std::copy(length.begin(), length.end(), profile.begin());
    const Bytes colr = box("colr", Bytes{2, 0, 0} + Bytes(profile.begin(), profile.end()));
    Bytes out;
    for (std::size_t pos = 0; pos + 8 <= file.size();) {
        const std::size_t size =
            (std::size_t(file[pos]) << 24) | (file[pos + 1] << 16) | (file[pos + 2] << 8) | file[pos + 3];
        const Bytes whole(file.begin() + long(pos), file.begin() + long(pos + size));
        if (std::memcmp(&file[pos + 4], "jp2h", 4) == 0)
            out = out + box("jp2h", Bytes(whole.begin() + 8, whole.end()) + repeated(colr, count));
        else
            out = out + whole;
        pos += size;
    }
    return out;
}

// What a reader keeps of a file's metadata (the codec's colour descriptions
// and metadata nodes, the kept box trees) is counted in its memory and
// capped in all; what does not fit is passed over with one warning, and the
// image opens as it would without it.
TEST(Jpeg2000HostileBoxes, KeptMetadataIsCappedAndCounted)
{
    Folder dir;
    const Georeferencing geo(dir);
    ASSERT_TRUE(geo.ready());
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"20 embedded profiles of 1 MB", withProfiles(geo.plain, 20, 1 << 20)},
        {"200000 XML boxes", geo.plain + repeated(box("xml ", text("<a/>")), 200000)},
        {"200000 labels", geo.plain + repeated(box("lbl ", text("label")), 200000)},
        {"100000 uuid boxes", geo.plain + repeated(box("uuid", Bytes(16, 7) + Bytes(100, 1)), 100000)},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("kept.jp2");
        writeFile(path, c.file);
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        const NVStatus status = r.open(path);
        ASSERT_EQ(status, NV_SUCCESS) << c.name << ": " << getStatusMessage(status);
        const std::uint64_t kept = r.reader->getSource()->getMetadataMemory();
        EXPECT_LE(kept, std::uint64_t(Jpeg2000ReaderSource::kMaxKeptMetadataBytes)) << c.name;
        EXPECT_EQ(r.reader->getDecoderMemory(), r.reader->getMember()->getDecoderMemory() + kept) << c.name;
        // What the codec holds is within the count: every profile the image's
        // layer keeps, and at least 128 bytes for each metadata node.
        jpx_source* jpx = r.reader->getSource()->getJpxSource();
        ASSERT_NE(jpx, nullptr);
        jpx_layer_source layer = jpx->access_layer(0);
        ASSERT_TRUE(layer.exists()) << c.name;
        std::uint64_t profiles = 0;
        for (int i = 0; layer.access_colour(i).exists(); ++i) {
            int n = 0;
            layer.access_colour(i).get_icc_profile(&n);
            profiles += std::uint64_t(n);
        }
        int nodes = 0;
        jpx->access_meta_manager().get_root().count_children(nodes);
        EXPECT_LE(profiles + 128 * std::uint64_t(nodes), kept) << c.name;
        std::size_t warned = 0;
        for (const std::string& line : log.lines())
            warned += line.find("passed over") != std::string::npos;
        EXPECT_EQ(warned, 1u) << c.name << ": " << ::testing::PrintToString(log.lines());
        // The image's own colour description stands.
        EXPECT_EQ(r.reader->getPixelProps().getColorSpace(), NVI_CS_GRAYSCALE) << c.name;
    }
}

// What a reader of a file of many small metadata boxes holds on the heap is
// within the figure it books (what the image cache books for it): the
// records made of the boxes, the lists that hold them and their nodes in the
// codec are all counted.
// What a reader of a file of many small uuid boxes holds on the heap is
// within the figure it books (what the image cache books for it, beside its
// fixed part): the records made of the boxes, the lists that hold them and
// their nodes in the codec, below the cap on kept metadata and at it.
TEST(Jpeg2000HostileBoxes, AReaderOfManyBoxesHoldsNoMoreThanItBooks)
{
    Folder dir;
    const Georeferencing geo(dir);
    ASSERT_TRUE(geo.ready());
    const Bytes uuid = box("uuid", Bytes(16, 7) + Bytes(8, 1));
    for (const int count : {10000, 100000}) {
        const std::string path = dir.file("held.jp2");
        writeFile(path, geo.plain + repeated(uuid, count));
        const test::CapturingLogWriter log(NV_LOG_WARNING);
        const std::size_t before = NorvaneTest::liveHeapBytes();
        Reader r;
        ASSERT_EQ(r.open(path), NV_SUCCESS) << count;
        const std::size_t held = NorvaneTest::liveHeapBytes() - before;
        const std::uint64_t booked = r.reader->getDecoderMemory();
        EXPECT_GT(r.reader->getSource()->getMetadataMemory(), std::uint64_t(count) * 128 / 2) << count;
        EXPECT_LE(held, booked) << count;
    }
}

// A metadata box at the end of a file that claims a byte more than the file
// holds (a file cut short) is passed over with one warning naming its type;
// the image opens and keeps the georeferencing of the boxes before it.
TEST(Jpeg2000HostileBoxes, TrailingBoxCutShortIsPassedOverWithOneWarning)
{
    Folder dir;
    const Georeferencing geo(dir);
    ASSERT_TRUE(geo.ready());
    const Bytes geoPayload(geo.geoJP2.begin() + 8, geo.geoJP2.end());
    const struct {
        const char* name;
        Bytes last;
        const char* says;
    } cases[] = {
        {"GeoJP2", box("uuid", geoPayload, std::int64_t(geoPayload.size()) + 1), "metadata box 'uuid' passed over"},
        {"XML", box("xml ", text("<a>b</a>"), 9), "metadata box 'xml ' passed over"},
        {"label", box("lbl ", text("label"), 6), "metadata box 'lbl ' passed over"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("cut.jp2");
        writeFile(path, geo.plain + geo.gml + c.last);
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.open(path), NV_SUCCESS) << c.name;
        std::size_t warned = 0;
        for (const std::string& line : log.lines())
            warned += line.find("more than the file holds") != std::string::npos &&
                      line.find(c.says) != std::string::npos;
        EXPECT_EQ(warned, 1u) << c.name;
        EXPECT_EQ(r.reader->getGeoCoord().getX(), 101.0) << c.name;
    }
}

// Wherever the open of a file with many boxes asks whether the request
// still wants it, a stop ends the open with the interrupt's status; the
// first questions come while boxes of no metadata kind are passed over.
TEST(Jpeg2000HostileBoxes, AStoppedRequestEndsTheParseWhereverItIs)
{
    Folder dir;
    const Georeferencing geo(dir);
    ASSERT_TRUE(geo.ready());
    const std::string path = dir.file("many.jp2");
    writeFile(path, geo.plain + repeated(box("free", {}), 5000) + repeated(box("lbl ", text("x")), 5000) +
                        geo.geoJP2 + geo.gml);
    InterruptAfter never(-1);
    {
        const RequestInterruptScope scope(&never);
        Reader r;
        ASSERT_EQ(r.open(path), NV_SUCCESS);
    }
    ASSERT_GE(never.asked, 5000);
    for (const long at : {1L, 2L, never.asked / 2, never.asked - 1, never.asked}) {
        InterruptAfter stop(at);
        const RequestInterruptScope scope(&stop);
        Reader r;
        EXPECT_EQ(r.open(path), NVI_INTERRUPTED) << at;
        EXPECT_EQ(stop.asked, at);
    }
    EXPECT_EQ(MetadataBoxBudget::getBooked(), 0u);
}

// Opens `path` with the request's interrupt asked but never stopping,
// expecting at least `atLeast` questions; then stops at the first, a middle
// and the last question: each open ends there, with the interrupt's status.
void expectOpenStopsAtEveryQuestion(const std::string& path, long atLeast)
{
    InterruptAfter never(-1);
    {
        const RequestInterruptScope scope(&never);
        Reader r;
        ASSERT_EQ(r.open(path), NV_SUCCESS);
    }
    EXPECT_GE(never.asked, atLeast);
    for (const long at : {1L, never.asked / 2, never.asked}) {
        InterruptAfter stop(at);
        const RequestInterruptScope scope(&stop);
        Reader r;
        EXPECT_EQ(r.open(path), NVI_INTERRUPTED) << at;
        EXPECT_EQ(stop.asked, at);
    }
}

// The codec's own walks over a file's boxes (the header box's sub-boxes, an
// association's children, whatever their kind) ask the request as they go,
// not only the reader's walk over metadata boxes: a stop at any question
// ends the open there, with the interrupt's status.
TEST(Jpeg2000HostileBoxes, TheCodecsBoxWalksAskTheRequest)
{
    Folder dir;
    {
        std::ofstream out(dir.file("grey.pgm"), std::ios::binary);
        out << "P5\n32 24\n255\n" << std::string(32 * 24, '\x55');
    }
    ASSERT_EQ(run("opj_compress -i " + dir.file("grey.pgm") + " -o " + dir.file("plain.jp2") + " -n 2"), 0);
    const Bytes plain = readFile(dir.file("plain.jp2"));
    constexpr int kCount = 10000;
    const Bytes grey = box("colr", {1, 0, 0, 0, 0, 0, 17});
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"colour boxes in the header", withHeaderBoxes(plain, repeated(grey, kCount))},
        {"boxes of no kind in the header", withHeaderBoxes(plain, repeated(box("free", {}), kCount))},
        {"association children of no metadata kind",
         plain + box("asoc", box("lbl ", text("x")) + repeated(box("free", {}), kCount))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.file.size(), plain.size());
        const std::string path = dir.file("many.jp2");
        writeFile(path, c.file);
        // Asked throughout the walk, not once per walk.
        expectOpenStopsAtEveryQuestion(path, kCount / 128);
    }
}

// Where a code-stream's first SOT segment starts (the main header's end).
std::size_t firstSot(const Bytes& stream)
{
    std::size_t sot = 2;
    while (sot + 4 <= stream.size() && !(stream[sot] == 0xFF && stream[sot + 1] == 0x90))
        sot += 2 + ((std::size_t(stream[sot + 2]) << 8) | stream[sot + 3]);
    return sot;
}

// A JPEG 2000 code-stream with `main` at the end of its main header and
// `tpart` at the end of its first tile-part header (its length grown to
// match).
Bytes withHeaderSegments(const Bytes& stream, const Bytes& main, const Bytes& tpart)
{
    const std::size_t sot = firstSot(stream);
    Bytes out(stream.begin(), stream.begin() + static_cast<long>(sot));
    out = out + main;
    Bytes header(stream.begin() + static_cast<long>(sot), stream.begin() + static_cast<long>(sot + 12));
    std::uint32_t psot = (std::uint32_t(header[6]) << 24) | (header[7] << 16) | (header[8] << 8) | header[9];
    psot += static_cast<std::uint32_t>(tpart.size());
    for (int i = 0; i < 4; ++i)
        header[std::size_t(6 + i)] = std::uint8_t(psot >> (24 - 8 * i));
    return out + header + tpart + Bytes(stream.begin() + static_cast<long>(sot + 12), stream.end());
}

Bytes markerSegment(std::uint16_t code, const Bytes& body)
{
    const std::size_t length = body.size() + 2;
    return Bytes{std::uint8_t(code >> 8), std::uint8_t(code), std::uint8_t(length >> 8), std::uint8_t(length)} + body;
}

// A code-stream whose tile-parts start with an empty one naming a tile the
// image lacks (one the open-time check judges nothing by), followed by
// `gap` bytes that hold no tile-part: the check passes over them to find
// the next SOT segment.
Bytes withBytesBetweenTileParts(const Bytes& stream, std::size_t gap)
{
    const std::size_t sot = firstSot(stream);
    const Bytes stray = Bytes{0xFF, 0x90, 0, 10, 0, 1} + be32(14) + Bytes{0, 1, 0xFF, 0x93};
    return Bytes(stream.begin(), stream.begin() + static_cast<long>(sot)) + stray + Bytes(gap, 0) +
           Bytes(stream.begin() + static_cast<long>(sot), stream.end());
}

// The code-stream's own header walks ask the request as they go, for a raw
// code-stream as for one in a JP2 file: the main header's (many COM
// segments) and the walk over the tile-parts (a megabyte between two of
// them) while the file opens, a tile-part header's (many POC segments)
// while it decodes. A stop at any question ends the open or the read with
// the interrupt's status; a read stopped inside a tile-part header leaves
// the reader able to read the image again.
TEST(Jpeg2000HostileBoxes, TheCodeStreamsHeaderWalksAskTheRequest)
{
    Folder dir;
    {
        std::ofstream out(dir.file("grey.pgm"), std::ios::binary);
        out << "P5\n32 24\n255\n";
        for (int i = 0; i < 32 * 24; ++i)
            out.put(static_cast<char>(i * 5));
    }
    ASSERT_EQ(run("opj_compress -i " + dir.file("grey.pgm") + " -o " + dir.file("plain.j2k") + " -n 2"), 0);
    ASSERT_EQ(run("opj_compress -i " + dir.file("grey.pgm") + " -o " + dir.file("plain.jp2") + " -n 2"), 0);
    const Bytes raw = readFile(dir.file("plain.j2k"));
    const Bytes jp2 = readFile(dir.file("plain.jp2"));
    const Bytes jp2c = topLevelBox(jp2, "jp2c");
    ASSERT_FALSE(jp2c.empty());
    const Bytes jp2Head(jp2.begin(), jp2.end() - static_cast<long>(jp2c.size()));
    const auto asJp2 = [&](const Bytes& stream) { return jp2Head + box("jp2c", stream); };
    constexpr int kCount = 20000;
    const Bytes comments = repeated(markerSegment(0xFF64, {0, 1, 'x'}), kCount);
    const Bytes progressions = repeated(markerSegment(0xFF5F, {0, 0, 0, 1, 2, 1, 0}), kCount);

    // The bytes between tile-parts are passed over asking every 64 KiB.
    constexpr std::size_t kGap = std::size_t(1) << 20;
    const struct {
        const char* name;
        Bytes file;
        const char* suffix;
        long asked; // at least
    } opening[] = {
        {"COM segments of a raw code-stream", withHeaderSegments(raw, comments, {}), ".j2k", kCount / 256},
        {"COM segments of a JP2 file's code-stream", asJp2(withHeaderSegments(raw, comments, {})), ".jp2",
         kCount / 256},
        {"a megabyte between tile-parts", withBytesBetweenTileParts(raw, kGap), ".j2k", long(kGap >> 16)},
    };
    for (const auto& c : opening) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string("opening") + c.suffix);
        writeFile(path, c.file);
        // Asked throughout the walk, not once per walk.
        expectOpenStopsAtEveryQuestion(path, c.asked);
    }

    const NVIScene whole(0, 0, 32, 24, 1.0);
    for (const char* suffix : {".j2k", ".jp2"}) {
        SCOPED_TRACE(suffix);
        const Bytes stream = withHeaderSegments(raw, {}, progressions);
        const std::string path = dir.file(std::string("progressions") + suffix);
        writeFile(path, std::string(suffix) == ".j2k" ? stream : asJp2(stream));
        Reader fresh;
        ASSERT_EQ(fresh.open(path), NV_SUCCESS);
        InterruptAfter never(-1);
        fresh.reader->setInterruptDelegate(&never);
        std::unique_ptr<NVISceneBuffer> expected;
        ASSERT_EQ(test::readScene(*fresh.reader, whole, expected), NV_SUCCESS);
        EXPECT_GE(never.asked, kCount / 256);
        for (const long at : {2L, never.asked / 2}) {
            Reader r;
            ASSERT_EQ(r.open(path), NV_SUCCESS);
            InterruptAfter stop(at);
            r.reader->setInterruptDelegate(&stop);
            std::unique_ptr<NVISceneBuffer> partial;
            EXPECT_EQ(test::readScene(*r.reader, whole, partial), NVI_INTERRUPTED) << at;
            r.reader->setInterruptDelegate(nullptr);
            std::unique_ptr<NVISceneBuffer> again;
            ASSERT_EQ(test::readScene(*r.reader, whole, again), NV_SUCCESS) << at;
            for (std::uint32_t y = 0; y < 24; ++y)
                for (std::uint32_t x = 0; x < 32; ++x)
                    ASSERT_EQ(test::sampleAt(*again, x, y, 0), test::sampleAt(*expected, x, y, 0)) << x << "," << y;
        }
    }
}

// A tiled image whose decode asks the request between code-blocks: a stop
// ends the read with the interrupt's status well before the image is
// decoded, and the same reader then reads the image as a fresh one does;
// so does the next reader decoding with the same thread group.
TEST(Jpeg2000HostileBoxes, DecodeStopsWithTheRequestAndTheReaderReadsAgain)
{
    Folder dir;
    {
        std::ofstream out(dir.file("in.pgm"), std::ios::binary);
        out << "P5\n512 512\n255\n";
        for (int i = 0; i < 512 * 512; ++i)
            out.put(static_cast<char>((i * 37) ^ (i >> 9)));
    }
    const std::string path = dir.file("tiled.jp2");
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.pgm") + " -o " + path + " -t 128,128 -b 32,32 -n 3"), 0);
    const NVIScene whole(0, 0, 512, 512, 1.0);

    Reader fresh;
    ASSERT_EQ(fresh.open(path), NV_SUCCESS);
    InterruptAfter never(-1);
    fresh.reader->setInterruptDelegate(&never);
    std::unique_ptr<NVISceneBuffer> expected;
    ASSERT_EQ(test::readScene(*fresh.reader, whole, expected), NV_SUCCESS);
    // 16 tiles of 16 code-blocks each at full resolution: asked per block,
    // not per strip.
    EXPECT_GE(never.asked, 256);

    const auto same = [&](const NVISceneBuffer& got) {
        for (std::uint32_t y = 0; y < 512; y += 7)
            for (std::uint32_t x = 0; x < 512; x += 5)
                if (test::sampleAt(got, x, y, 0) != test::sampleAt(*expected, x, y, 0))
                    return false;
        return true;
    };
    orr_thread_env group;
    ASSERT_TRUE(group.create());
    for (int t = 1; t < 3; ++t)
        ASSERT_TRUE(group.add_thread());
    const struct {
        bool threads, byRequest;
    } modes[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const auto& mode : modes) {
        const bool byRequest = mode.byRequest, threads = mode.threads;
        SCOPED_TRACE(threads ? "on a thread group" : "on the calling thread");
        Reader r;
        ASSERT_EQ(r.open(path), NV_SUCCESS);
        if (threads)
            r.reader->setThreadEnv(&group);
        InterruptAfter stop(40);
        std::unique_ptr<RequestInterruptScope> scope;
        if (byRequest)
            scope = std::make_unique<RequestInterruptScope>(&stop);
        else
            r.reader->setInterruptDelegate(&stop);
        std::unique_ptr<NVISceneBuffer> partial;
        EXPECT_EQ(test::readScene(*r.reader, whole, partial), NVI_INTERRUPTED) << byRequest;
        // Asked once more at most after it said stop, by the pipeline.
        EXPECT_LE(stop.asked, 41) << byRequest;

        scope.reset();
        r.reader->setInterruptDelegate(nullptr);
        std::unique_ptr<NVISceneBuffer> again;
        ASSERT_EQ(test::readScene(*r.reader, whole, again), NV_SUCCESS) << byRequest;
        EXPECT_TRUE(same(*again)) << byRequest;
        if (!threads)
            continue;
        Reader next;
        ASSERT_EQ(next.open(path), NV_SUCCESS);
        next.reader->setThreadEnv(&group);
        std::unique_ptr<NVISceneBuffer> other;
        ASSERT_EQ(test::readScene(*next.reader, whole, other), NV_SUCCESS) << byRequest;
        EXPECT_TRUE(same(*other)) << byRequest;
    }
    EXPECT_TRUE(group.destroy());
}

} // namespace
