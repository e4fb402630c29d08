// The bands a JPEG 2000 file is read as, against opj_decompress: colours in
// the order the channel definitions give them and the opacity last,
// whatever order the code-stream stores them in; channel definitions that
// leave a colour without a channel, as GDAL writes them; palettes whose
// columns differ in depth; and the refusals of samples the reader cannot
// deliver, saying what they are.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "CapturingLogWriter.h"
#include "J2KOracleCases.h"
#include "J2KTestFiles.h"
#include "TestPipeline.h"
#include "foundation/StatusData.h"
#include "jpeg2000/J2KImageReader.h"
#include "orr/threads/orr_thread.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"

using namespace Norvane;

namespace {

using Folder = NorvaneTest::J2KTestFolder;
using NorvaneTest::readFile;
using NorvaneTest::run;
using NorvaneTest::writeFile;
using test::J2KPlane;
using Bytes = std::string;

struct Reader {
    J2KImageReader* reader = J2KImageReader::create();
    ~Reader() { reader->release(); }
    NVStatus open(const std::string& path)
    {
        return reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kUTF8), true, -1.0f, false);
    }
};

Bytes be(std::uint64_t value, int bytes)
{
    Bytes out;
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

Bytes box(const char* type, const Bytes& payload) { return be(8 + payload.size(), 4) + type + payload; }

// Channel definitions of (channel, type, association) entries.
Bytes cdef(const std::vector<std::array<int, 3>>& entries)
{
    Bytes body = be(entries.size(), 2);
    for (const auto& e : entries)
        body += be(std::uint64_t(e[0]), 2) + be(std::uint64_t(e[1]), 2) + be(std::uint64_t(e[2]), 2);
    return box("cdef", body);
}

std::uint32_t lengthAt(const Bytes& bytes, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 8 | std::uint8_t(bytes[at + std::size_t(i)]);
    return v;
}

// The JP2 file opj_compress wrote, its header box holding its own image
// header box, then `colour` (its own colour box when empty), then `extra`.
Bytes withHeader(const Bytes& jp2, const Bytes& colour, const Bytes& extra)
{
    Bytes out;
    for (std::size_t at = 0; at + 8 <= jp2.size();) {
        const std::size_t length = lengthAt(jp2, at);
        if (length < 8 || at + length > jp2.size())
            return {};
        if (jp2.compare(at + 4, 4, "jp2h") != 0) {
            out += jp2.substr(at, length);
        } else {
            Bytes ihdr, colr;
            for (std::size_t sub = at + 8; sub + 8 <= at + length;) {
                const std::size_t subLength = lengthAt(jp2, sub);
                if (subLength < 8)
                    return {};
                (jp2.compare(sub + 4, 4, "ihdr") == 0 ? ihdr : colr) += jp2.substr(sub, subLength);
                sub += subLength;
            }
            out += box("jp2h", ihdr + (colour.empty() ? colr : colour) + extra);
        }
        at += length;
    }
    return out;
}

const Bytes kGreyColour = box("colr", Bytes("\1\0\0", 3) + be(17, 4));
const Bytes kRgbColour = box("colr", Bytes("\1\0\0", 3) + be(16, 4));

// An 8-bit JP2 file of `components` distinct components of width x height,
// written by opj_compress.
Bytes plainJp2(const Folder& dir, int components, int width, int height)
{
    Bytes raw;
    for (int c = 0; c < components; c++)
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                raw += static_cast<char>((c * 50 + x * 7 + y * 3 + ((x / 4) ^ (y / 4))) & 255);
    writeFile(dir.file("in.raw"), raw);
    EXPECT_EQ(run("opj_compress -i " + dir.file("in.raw") + " -o " + dir.file("in.jp2") + " -n 3 -F " +
                  std::to_string(width) + "," + std::to_string(height) + "," + std::to_string(components) + ",8,u"),
              0);
    return readFile<Bytes>(dir.file("in.jp2"));
}

// Samples of the scene at `level` that differ from the oracle's planes,
// band b of the read against plane planes[b] shifted up by shifts[b] (0
// when not given); one count per band.
std::vector<int> mismatches(NVIImageStage& stage, const std::vector<J2KPlane>& oracle, int level, int x, int y, int w,
                            int h, const std::vector<int>& planes, const std::vector<std::uint16_t>& bands = {},
                            const std::vector<int>& shifts = {})
{
    std::unique_ptr<NVISceneBuffer> buffer;
    const NVIScene scene(x, y, w, h, std::ldexp(1.0, -level));
    NVStatus status;
    if (bands.empty()) {
        status = test::readScene(stage, scene, buffer);
    } else {
        const NVIPixel selection(stage.getPixelProps(), bands.data(), static_cast<std::uint16_t>(bands.size()));
        status = test::readScene(stage, scene, buffer, &selection);
    }
    EXPECT_EQ(status, NV_SUCCESS);
    if (status != NV_SUCCESS || !buffer || buffer->getNumBands() != planes.size())
        return {};
    std::vector<int> out;
    for (std::size_t b = 0; b < planes.size(); b++) {
        int bad = 0;
        const J2KPlane& plane = oracle[std::size_t(planes[b])];
        const int shift = shifts.empty() ? 0 : shifts[b];
        for (int r = 0; r < h; r++)
            for (int c = 0; c < w; c++)
                bad += test::sampleAt(*buffer, std::uint32_t(c), std::uint32_t(r), std::uint16_t(b)) !=
                       double(plane.at(x + c, y + r) * (1 << shift));
        out.push_back(bad);
    }
    return out;
}

// The whole image at mag 1 and 1/2 and a region at mag 1 equal the
// oracle's planes in the order given.
void expectBandsFromPlanes(NVIImageStage& stage, const std::string& file, const Folder& dir,
                           const std::vector<int>& planes, const std::string& what)
{
    for (int level = 0; level <= 1; level++) {
        const std::vector<J2KPlane> oracle = test::opjDecodeLevel(file, level, dir.path);
        ASSERT_EQ(oracle.size(), planes.size()) << what;
        const std::vector<int> none(planes.size(), 0);
        EXPECT_EQ(mismatches(stage, oracle, level, 0, 0, oracle[0].width, oracle[0].height, planes), none)
            << what << " at level " << level;
        if (level == 0) {
            EXPECT_EQ(mismatches(stage, oracle, 0, 5, 3, 11, 9, planes), none) << what << " region";
        }
    }
}

// A lossless stream of four 8-bit components, one tile and five levels,
// without a colour transform: every band is its component.
TEST(J2KChannelOrder, FourComponentStreamGivesEachComponent)
{
    Folder dir;
    const std::string file = std::string(NV_TEST_FIXTURES) + "/jpeg2000/four-components-5x3.j2k";
    for (int threads : {0, 4}) {
        orr_thread_env env;
        if (threads > 0) {
            ASSERT_TRUE(env.create());
            for (int t = 1; t < threads; t++)
                ASSERT_TRUE(env.add_thread());
        }
        Reader r;
        ASSERT_EQ(r.open(file), NV_SUCCESS);
        r.reader->setThreadEnv(threads > 0 ? &env : nullptr);
        EXPECT_EQ(r.reader->getPixelProps().getColorSpace(), NVI_CS_MULTISPECTRAL);
        expectBandsFromPlanes(*r.reader, file, dir, {0, 1, 2, 3}, "threads " + std::to_string(threads));
    }
}

// Colour i comes from the channel the channel definitions name for it and
// the opacity is the last band, as opj_decompress and grk_decompress show
// these files; files stored in that order read as they did. A component
// that is neither colour nor opacity comes before the opacity (which
// OpenJPEG leaves in its place).
TEST(J2KChannelOrder, ChannelDefinitionsOrderTheBands)
{
    const struct {
        const char* name;
        int components;
        Bytes boxes;
        NVIColorSpace colorSpace;
        std::vector<int> planes; // the oracle's plane of each band
    } cases[] = {
        {"blue green red", 3, cdef({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}}), NVI_CS_RGB, {0, 1, 2}},
        {"opacity first", 4, cdef({{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}}), NVI_CS_RGB | NVI_CS_ALPHA,
         {0, 1, 2, 3}},
        {"pre-multiplied opacity first", 4, cdef({{0, 2, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}}),
         NVI_CS_RGB | NVI_CS_PREMULTIPLIED, {0, 1, 2, 3}},
        {"shuffled with opacity", 4, cdef({{0, 0, 3}, {1, 1, 0}, {2, 0, 1}, {3, 0, 2}}), NVI_CS_RGB | NVI_CS_ALPHA,
         {0, 1, 2, 3}},
        {"stored order", 4, cdef({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}}), NVI_CS_RGB | NVI_CS_ALPHA,
         {0, 1, 2, 3}},
        {"opacity first and an unassociated component", 5,
         cdef({{0, 1, 0}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 65535}}), NVI_CS_RGB | NVI_CS_ALPHA, {0, 1, 2, 4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        const std::string file = dir.file("ordered.jp2");
        writeFile(file, withHeader(plainJp2(dir, c.components, 40, 30), kRgbColour, c.boxes));
        Reader r;
        ASSERT_EQ(r.open(file), NV_SUCCESS);
        EXPECT_EQ(r.reader->getPixelProps().getColorSpace(), c.colorSpace);
        ASSERT_EQ(r.reader->getPixelProps().getNumBands(), c.components);
        expectBandsFromPlanes(*r.reader, file, dir, c.planes, c.name);

        // Bands asked out of order, one of them twice.
        const std::vector<J2KPlane> oracle = test::opjDecodeLevel(file, 0, dir.path);
        const std::uint16_t last = std::uint16_t(c.components - 1);
        EXPECT_EQ(mismatches(*r.reader, oracle, 0, 2, 1, 30, 20, {c.planes[last], c.planes[0], c.planes[last]},
                             {last, 0, last}),
                  std::vector<int>(3, 0));
    }
}

// GDAL writes the bands of a grey image with an opacity channel (ALPHA=YES)
// as a grey colour without a channel of its own, the other bands
// unassociated: such files read as GDAL reads them, every band its
// component and the last one the alpha, with one warning; the two-band and
// RGBA files GDAL writes read as before, without one.
TEST(J2KChannelOrder, GdalOpacityFilesReadAsGdalReadsThem)
{
    const struct {
        const char* name;
        int bands;
        const char* options;
        NVIColorSpace colorSpace;
        int warnings;
    } cases[] = {
        {"grey and opacity", 2, "", NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 0},
        {"grey, two bands and opacity", 4, "", NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 1},
        {"grey, three bands and opacity", 5, "", NVI_CS_GRAYSCALE | NVI_CS_ALPHA, 1},
        {"rgba", 4, "-colorinterp red,green,blue,alpha", NVI_CS_RGB | NVI_CS_ALPHA, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        const int width = 36, height = 28;
        Bytes raw;
        for (int b = 0; b < c.bands; b++)
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    raw += static_cast<char>((b * 50 + x * 7 + y * 3) & 255);
        writeFile(dir.file("in.raw"), raw);
        std::ofstream(dir.file("in.hdr")) << "ENVI\nsamples = " << width << "\nlines = " << height
                                          << "\nbands = " << c.bands
                                          << "\nheader offset = 0\nfile type = ENVI Standard\ndata type = 1\n"
                                             "interleave = bsq\nbyte order = 0\n";
        const std::string file = dir.file("gdal.jp2");
        ASSERT_EQ(run("gdal_translate -q -of JP2OpenJPEG " + std::string(c.options) +
                      " -co ALPHA=YES -co REVERSIBLE=YES -co QUALITY=100 -co RESOLUTIONS=3 " + dir.file("in.raw") +
                      " " + file),
                  0);
        test::CapturingLogWriter log(NV_LOG_WARNING);
        Reader r;
        ASSERT_EQ(r.open(file), NV_SUCCESS);
        EXPECT_EQ(r.reader->getPixelProps().getColorSpace(), c.colorSpace);
        ASSERT_EQ(r.reader->getPixelProps().getNumBands(), c.bands);
        std::vector<int> planes;
        for (int b = 0; b < c.bands; b++)
            planes.push_back(b);
        expectBandsFromPlanes(*r.reader, file, dir, planes, c.name);
        int warnings = 0;
        for (const std::string& line : log.lines())
            warnings += line.find("without a colour channel") != std::string::npos;
        EXPECT_EQ(warnings, c.warnings);
    }
}

// A palette whose columns are 8, 12 and 8 bits deep is delivered at 12
// bits, the 8-bit columns scaled up; columns that differ in sign are
// refused as irregular bands, naming them.
TEST(J2KChannelOrder, PaletteColumnsOfDifferentDepths)
{
    Folder dir;
    const int width = 40, height = 30, entries = 16;
    {
        std::ofstream out(dir.file("idx.pgm"), std::ios::binary);
        out << "P5\n" << width << " " << height << "\n15\n";
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                out.put(static_cast<char>((x + 3 * y) % entries));
    }
    ASSERT_EQ(run("opj_compress -i " + dir.file("idx.pgm") + " -o " + dir.file("idx.jp2") + " -n 3"), 0);
    const Bytes jp2 = readFile<Bytes>(dir.file("idx.jp2"));
    const auto palette = [&](int middleDepthField) {
        Bytes body = be(entries, 2) + be(3, 1) + be(7, 1) + be(std::uint64_t(middleDepthField), 1) + be(7, 1);
        for (int e = 0; e < entries; e++)
            body += be(std::uint64_t(e * 16 + 3), 1) + be(std::uint64_t(e * 250 + 7), 2) + be(std::uint64_t(255 - e), 1);
        const Bytes cmap = box("cmap", be(0, 2) + be(1, 1) + be(0, 1) + be(0, 2) + be(1, 1) + be(1, 1) + be(0, 2) +
                                           be(1, 1) + be(2, 1));
        return box("pclr", body) + cmap;
    };

    const std::string file = dir.file("pal.jp2");
    writeFile(file, withHeader(jp2, kRgbColour, palette(11)));
    {
        Reader r;
        ASSERT_EQ(r.open(file), NV_SUCCESS);
        const NVIPixel& props = r.reader->getPixelProps();
        EXPECT_EQ(props.getColorSpace(), NVI_CS_RGB);
        ASSERT_EQ(props.getNumBands(), 3);
        EXPECT_EQ(props.getSample(0).getDataType(), NVI_UINT16);
        EXPECT_EQ(props.getSample(0).getPrecision(), 12u);
        const std::vector<J2KPlane> oracle = test::opjDecodeLevel(file, 0, dir.path);
        ASSERT_EQ(oracle.size(), 3u);
        EXPECT_EQ(mismatches(*r.reader, oracle, 0, 0, 0, width, height, {0, 1, 2}, {}, {4, 0, 4}),
                  std::vector<int>(3, 0));
        EXPECT_EQ(mismatches(*r.reader, oracle, 0, 3, 4, 20, 10, {2, 1}, {2, 1}, {4, 0}), std::vector<int>(2, 0));
    }

    // The middle column signed.
    writeFile(file, withHeader(jp2, kRgbColour, palette(0x80 | 11)));
    Reader r;
    const NVStatus status = r.open(file);
    EXPECT_EQ(status, 50926);
    EXPECT_NE(std::string(getStatusMessage(status)).find("palette band 1 holds 12-bit signed samples and band 0 "
                                                         "8-bit unsigned ones"),
              std::string::npos)
        << getStatusMessage(status);
}

// Samples deeper than 16 bits are refused with their depth and the limit.
TEST(J2KChannelOrder, DeepSamplesAreRefusedWithTheirDepth)
{
    Folder dir;
    const Bytes jp2 = plainJp2(dir, 1, 24, 16);
    ASSERT_EQ(run("opj_compress -i " + dir.file("in.raw") + " -o " + dir.file("in.j2k") + " -n 3 -F 24,16,1,8,u"), 0);
    const Bytes j2k = readFile<Bytes>(dir.file("in.j2k"));
    ASSERT_EQ(j2k.compare(40, 2, be(1, 2)), 0); // Csiz
    for (const int bits : {17, 20, 24}) {
        SCOPED_TRACE(bits);
        Bytes deep = j2k;
        deep[42] = static_cast<char>(bits - 1); // Ssiz of component 0
        const std::string file = dir.file("deep.j2k");
        writeFile(file, deep);
        Reader r;
        const NVStatus status = r.open(file);
        EXPECT_EQ(status, 50903);
        EXPECT_NE(std::string(getStatusMessage(status))
                      .find(std::to_string(bits) + "-bit samples; the worker reads up to 16"),
                  std::string::npos)
            << getStatusMessage(status);
    }

    // A palette column of 20 bits.
    Bytes body = be(2, 2) + be(1, 1) + be(19, 1) + be(1, 3) + be(2, 3);
    const std::string file = dir.file("deep-palette.jp2");
    writeFile(file, withHeader(jp2, kGreyColour, box("pclr", body) + box("cmap", be(0, 2) + be(1, 1) + be(0, 1))));
    Reader r;
    const NVStatus status = r.open(file);
    EXPECT_EQ(status, 50903);
    EXPECT_NE(std::string(getStatusMessage(status)).find("20-bit samples; the worker reads up to 16"),
              std::string::npos)
        << getStatusMessage(status);
}

} // namespace
