// JPEG 2000 files through a running worker's "/decode", against
// opj_decompress: the table of generated files (J2KOracleCases.h), every
// resolution level and a region of each, every file read twice by one server
// (going down the levels and back up), as uncompressed TIFF.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "HttpTestClient.h"
#include "J2KOracleCases.h"
#include "WorkerProcess.h"
#include "jpeg2000/J2KImageReader.h"

namespace {

using Norvane::test::httpGet;
using Norvane::test::HttpReply;
using Norvane::test::J2KCase;
using Norvane::test::J2KPlane;

// The samples of an uncompressed TIFF of 8- or 16-bit samples, one plane
// per sample; empty when it is not one.
std::vector<J2KPlane> readTiff(const std::string& path)
{
    // The worker's GeoTIFF tags are no concern here.
    TIFFSetWarningHandler(nullptr);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr)
        return {};
    std::uint32_t width = 0, height = 0;
    std::uint16_t spp = 1, bits = 8, format = SAMPLEFORMAT_UINT, config = PLANARCONFIG_CONTIG;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &config);
    std::vector<J2KPlane> planes(spp);
    for (J2KPlane& p : planes) {
        p.width = int(width);
        p.height = int(height);
    }
    const bool ok = (bits == 8 || bits == 16) && config == PLANARCONFIG_CONTIG;
    std::vector<std::uint8_t> line(ok ? static_cast<std::size_t>(TIFFScanlineSize(tiff)) : 0);
    for (std::uint32_t y = 0; ok && y < height; y++) {
        if (TIFFReadScanline(tiff, line.data(), y, 0) < 0)
            break;
        for (std::uint32_t x = 0; x < width; x++)
            for (std::uint16_t s = 0; s < spp; s++) {
                const std::size_t i = std::size_t(x) * spp + s;
                std::int32_t v = 0;
                if (bits == 8)
                    v = format == SAMPLEFORMAT_INT ? std::int32_t(std::int8_t(line[i])) : line[i];
                else {
                    std::uint16_t u = 0;
                    std::memcpy(&u, line.data() + 2 * i, 2);
                    v = format == SAMPLEFORMAT_INT ? std::int32_t(std::int16_t(u)) : u;
                }
                planes[s].samples.push_back(v);
            }
    }
    TIFFClose(tiff);
    for (const J2KPlane& p : planes)
        if (p.samples.size() != std::size_t(width) * height)
            return {};
    return planes;
}

// The reader's smallest level: its magnification range, as the worker sees
// it.
int smallestLevel(const std::string& file)
{
    Norvane::J2KImageReader* reader = Norvane::J2KImageReader::create();
    int level = -1;
    if (reader->initialize(Norvane::NVFileSpec(file.c_str(), Norvane::NVFileSpec::kUTF8), true, -1.0f, false) ==
        Norvane::NV_SUCCESS)
        level = static_cast<int>(std::lround(-std::log2(reader->getMinMagnification())));
    reader->release();
    return level;
}

// Every file of the table through one server: each level read on the way
// down and on the way up (so that each follows both a larger and a smaller
// magnification of the same open image), each followed by a region, and
// every answer equal to opj_decompress's decode of the level (within the
// irreversible tolerance; a line beyond the level repeats its edge).
TEST(Jpeg2000Decode, GeneratedFilesMatchOpenJpegOnRepeatedRequests)
{
    TempDir dir("j2k-decode");
    const std::uint16_t port = Norvane::test::findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));

    for (const J2KCase& c : Norvane::test::j2kCases()) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::string file = Norvane::test::makeJ2KFile(c, dir.path, error);
        ASSERT_FALSE(file.empty()) << error;
        const int smallest = smallestLevel(file);
        ASSERT_GE(smallest, 1);
        std::vector<std::vector<J2KPlane>> oracles;
        for (int level = 0; level <= smallest; level++) {
            oracles.push_back(Norvane::test::opjDecodeLevel(file, level, dir.path));
            ASSERT_EQ(oracles.back().size(), std::size_t(c.components));
        }
        const int tolerance = Norvane::test::j2kTolerance(c);
        const std::string query = "/decode?image=" + Norvane::test::urlEncode(file) +
                                  "&outputformat=tiff&tiffcompression=raw&scene=";

        const auto check = [&](int level, int x, int y, int w, int h, const std::string& what) {
            SCOPED_TRACE(what + " at level " + std::to_string(level));
            const double mag = std::ldexp(1.0, -level);
            const HttpReply reply = httpGet(port, query + std::to_string(x) + "," + std::to_string(y) + "," +
                                                      std::to_string(w) + "," + std::to_string(h) + "," +
                                                      std::to_string(mag));
            ASSERT_EQ(reply.status, 200) << reply.body;
            const std::string tif = dir / "answer.tif";
            std::ofstream(tif, std::ios::binary) << reply.body;
            const std::vector<J2KPlane> got = readTiff(tif);
            ASSERT_EQ(got.size(), std::size_t(c.components));
            int worst = 0;
            for (int b = 0; b < c.components; b++) {
                ASSERT_EQ(got[std::size_t(b)].width, w);
                ASSERT_EQ(got[std::size_t(b)].height, h);
                for (int row = 0; row < h; row++)
                    for (int col = 0; col < w; col++)
                        worst = std::max(worst, std::abs(got[std::size_t(b)].at(col, row) -
                                                         oracles[std::size_t(level)][std::size_t(b)].at(x + col, y + row)));
            }
            EXPECT_LE(worst, tolerance);
        };

        std::vector<int> order;
        for (int level = 0; level <= smallest; level++)
            order.push_back(level);
        for (int level = smallest; level >= 0; level--)
            order.push_back(level);
        for (std::size_t i = 0; i < order.size(); i++) {
            const int level = order[i];
            const int w = int(std::ceil(std::ldexp(double(c.width), -level)));
            const int h = int(std::ceil(std::ldexp(double(c.height), -level)));
            check(level, 0, 0, w, h, "pass " + std::to_string(i));
            const int rw = std::max(w / 3, 1), rh = std::max(h / 3, 1);
            if (i <= std::size_t(smallest))
                check(level, w / 3, h / 4, rw, rh, "region");
            else
                check(level, w - rw, h - rh, rw, rh, "corner");
        }
    }
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

// Signed samples in an output of unsigned samples (PNG) arrive moved up by
// half their range, as opj_decompress writes them: the signed 8-bit table
// file at full size and at half, equal to opj_decompress's PNG byte for byte
// (both read back by ImageMagick).
TEST(Jpeg2000Decode, SignedSamplesInPngAsOpenJpegWritesThem)
{
    const auto& cases = Norvane::test::j2kCases();
    const auto c = std::find_if(cases.begin(), cases.end(),
                                [](const J2KCase& k) { return std::string(k.name) == "signed8_rct"; });
    ASSERT_NE(c, cases.end());
    TempDir dir("j2k-signed-png");
    std::string error;
    const std::string file = Norvane::test::makeJ2KFile(*c, dir.path, error);
    ASSERT_FALSE(file.empty()) << error;
    const std::uint16_t port = Norvane::test::findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", "{}"});
    ASSERT_TRUE(waitForServer(port));
    const auto rgb = [&](const std::string& png) {
        const std::string raw = png + ".rgb";
        EXPECT_EQ(std::system(("convert '" + png + "' -depth 8 'rgb:" + raw + "' >/dev/null 2>&1").c_str()), 0);
        std::ifstream in(raw, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (int level : {0, 1}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const int w = c->width >> level, h = c->height >> level;
        const HttpReply reply =
            httpGet(port, "/decode?image=" + Norvane::test::urlEncode(file) + "&outputformat=png&scene=0,0," +
                              std::to_string(w) + "," + std::to_string(h) + "," + std::to_string(std::ldexp(1.0, -level)));
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string ours = dir / ("ours" + std::to_string(level) + ".png");
        std::ofstream(ours, std::ios::binary) << reply.body;
        const std::string theirs = dir / ("theirs" + std::to_string(level) + ".png");
        ASSERT_EQ(std::system(("opj_decompress -i '" + file + "' -o '" + theirs + "' -r " + std::to_string(level) +
                               " >/dev/null 2>&1").c_str()),
                  0);
        const std::string a = rgb(ours), b = rgb(theirs);
        ASSERT_EQ(a.size(), std::size_t(w) * std::size_t(h) * 3);
        EXPECT_TRUE(a == b);
    }
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait().exitCode, 0);
}

// A file's bytes.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Where the last SOT segment of a code-stream starts (its tile-parts
// followed by their lengths from the main header's end).
std::size_t lastSotAt(const std::string& s)
{
    const auto be16 = [&](std::size_t p) { return std::size_t(std::uint8_t(s[p])) << 8 | std::uint8_t(s[p + 1]); };
    std::size_t p = 2;
    while (p + 4 <= s.size() && be16(p) != 0xFF90)
        p += 2 + be16(p + 2);
    std::size_t last = p;
    while (p + 12 <= s.size() && be16(p) == 0xFF90) {
        last = p;
        const std::size_t psot = be16(p + 6) << 16 | be16(p + 8);
        if (psot == 0)
            break;
        p += psot;
    }
    return last;
}

// A connection to the server that sends nothing and stays open.
struct IdleClient {
    explicit IdleClient(std::uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~IdleClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    IdleClient(const IdleClient&) = delete;
    IdleClient& operator=(const IdleClient&) = delete;
    int fd = -1;
    bool connected = false;
};

// Streams of grk_compress -S in tile-parts by resolution cut 4 to 11 bytes
// into their last SOT segment (the committed one cut 8 bytes in; more made
// with grk_compress where it is installed): a "/decode" of the last tile is
// answered, and "quit" ends the worker while a client holds a connection
// open. A walk over the tile-parts that stops moving forward keeps the
// request, and with it the worker, running: the bounds fail a hang, they do
// not time the answer.
TEST(Jpeg2000Decode, StreamsCutInTheirLastSotSegmentAreAnsweredAndQuitEndsTheWorker)
{
    TempDir dir("j2k-cut-sot");
    std::vector<std::string> files = {std::string(NV_TEST_FIXTURES) + "/jpeg2000/grk-resolutions-cut-in-last-sot.j2k"};
    if (std::system("command -v grk_compress >/dev/null 2>&1") == 0) {
        const std::string pgm = dir / "picture.pgm";
        {
            std::ofstream out(pgm, std::ios::binary);
            out << "P5\n128 96\n255\n";
            for (int y = 0; y < 96; y++)
                for (int x = 0; x < 128; x++)
                    out.put(static_cast<char>((x * 5 + y * 3 + (x ^ y)) & 255));
        }
        const std::string intact = dir / "intact.j2k";
        ASSERT_EQ(std::system(("grk_compress -i '" + pgm + "' -o '" + intact +
                               "' -t 32,32 -n 3 -S -p RPCL -c [16,16],[8,8],[8,8] -r 16,8,4 -u R >/dev/null 2>&1")
                                  .c_str()),
                  0);
        const std::string stream = fileBytes(intact);
        const std::size_t last = lastSotAt(stream);
        ASSERT_GT(stream.size(), last + 12);
        for (std::size_t into = 4; into <= 11; into++) {
            files.push_back(dir / ("cut" + std::to_string(into) + ".j2k"));
            std::ofstream(files.back(), std::ios::binary) << stream.substr(0, last + into);
        }
    }
    const std::uint16_t port = Norvane::test::findFreeLoopbackPort();
    RunningWorker worker({"server", std::to_string(port), "nope", R"({"threads":2})"});
    ASSERT_TRUE(waitForServer(port));
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const HttpReply reply = Norvane::test::httpRequest(
            port, "GET",
            "/decode?image=" + Norvane::test::urlEncode(file) + "&outputformat=tiff&tiffcompression=raw&scene=96,64,32,32,1",
            20000);
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string tif = dir / "answer.tif";
        std::ofstream(tif, std::ios::binary) << reply.body;
        const std::vector<J2KPlane> planes = readTiff(tif);
        ASSERT_EQ(planes.size(), 1u);
        EXPECT_EQ(planes[0].width, 32);
        EXPECT_EQ(planes[0].height, 32);
    }
    const IdleClient client(port);
    ASSERT_TRUE(client.connected);
    ASSERT_TRUE(worker.send(frame("quit")));
    EXPECT_EQ(worker.wait(10000).exitCode, 0);
}

} // namespace
