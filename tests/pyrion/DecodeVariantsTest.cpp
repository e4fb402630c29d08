// Files of every variant the encoder can write, decoded back through the
// composite reader: exactly at full size, consistently at every level and in
// windows, under both subblock-table memory models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pyrion/lock/KeyProvider.h"
#include "foundation/NVFileSpec.h"
#include "pyrion/lock/NVLock.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/readers/PyrionImageReader.h"
#include "pyrion/readers/PyrionImageStageManager.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/writer/QV3EncoderTool.h"
#include "pyrion/container/QV3PacketType.h"
#include "pyrion/container/QV3Version.h"
#include "TestPipeline.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// One row of the test tables. It is an aggregate, so a row may stop after layout and take the
// defaults for an unlocked QV4 file. The values -1 for levels and 0 for block make encodeVariant
// skip the matching setter.
struct Variant {
    NVIColorSpace colorSpace;
    std::uint16_t bands;
    NVIDataType type;
    std::uint32_t width;
    std::uint32_t height;
    std::int32_t levels;    // -1: the encoder's choice
    std::uint32_t block;    // 0: the encoder's choice
    std::uint32_t layout;   // 0 interleaved, 2 data-first
    std::int32_t lockKind = 0; // NVLock kinds; a scene lock covers the middle of the image
    std::uint8_t lockLevel = 0;
    bool qv3 = false; // a QV3 file (3.0.26.x) instead of QV4
};

// Shared by both sides: the provider hands it to the encoder and the tests hand it to the readers,
// so locked files open only while the two agree.
constexpr const char* kPassword = "tiger";

// Gives the same answer whatever number it is asked with, and does nothing when told that a key
// was wrong.
class FixedPassword : public KeyProviderPwd {
public:
    std::string getPassword(std::uint32_t) override { return kPassword; }
    void onWrongKey() override {}
};

// A pure function of type, band, column and row. The encoder's source and the checks both call it,
// so no copy of the image has to be kept. The unsigned products wrap modulo 2^32 by design of the
// language. For band 0, column 1, row 0 the mix is 0x9E3779AE, which gives 174 as NVI_UINT8, 46 as
// NVI_SINT8, 31150 as NVI_UINT16 and -1618 as NVI_SINT16.
double variantSample(NVIDataType type, std::uint16_t band, std::uint32_t c, std::uint32_t r)
{
    // Wide values that use the whole range of the type, with structure.
    const std::uint32_t v = (c * 2654435761u) ^ (r * 40503u) ^ (band * 977u) ^ ((c + r) * 31u);
    switch (type) {
    case NVI_UINT8:
        return v % 256;
    case NVI_SINT8:
        return static_cast<double>(v % 256) - 128;
    case NVI_UINT16:
        return v % 65536;
    case NVI_SINT16:
        return static_cast<double>(v % 65536) - 32768;
    default:
        return v % 256;
    }
}

// The index counts samples, not bytes, because the band pointer is cast to the sample type first.
// Types outside the switch give NAN, which equals nothing, itself included, so a comparison with
// it fails instead of passing by accident.
double sampleAt(const NVISceneBuffer& buffer, NVIDataType type, std::uint16_t band, std::size_t index)
{
    const void* data = buffer.getBandData(band);
    switch (type) {
    case NVI_UINT8:
        return static_cast<const std::uint8_t*>(data)[index];
    case NVI_SINT8:
        return static_cast<const std::int8_t*>(data)[index];
    case NVI_UINT16:
        return static_cast<const std::uint16_t*>(data)[index];
    case NVI_SINT16:
        return static_cast<const std::int16_t*>(data)[index];
    case NVI_FLOAT32:
        return static_cast<const float*>(data)[index];
    default:
        return NAN;
    }
}

using Planes = std::vector<std::vector<double>>;

// Reads a scene into a buffer of the scene's own size and copies it out as one tightly packed
// vector of doubles per band, so callers index with y * columns + x. The read's status is returned
// only after the copy, so the planes mean nothing unless it is NV_SUCCESS.
NVStatus readPlanes(PyrionImageReader& reader, const NVIScene& scene, Planes& out)
{
    const NVIPixel& props = reader.getPixelProps();
    const std::uint16_t bands = props.getNumBands();
    NVISceneBuffer buffer(props, static_cast<std::uint32_t>(scene.getNumCols()),
                          static_cast<std::uint32_t>(scene.getNumRows()));
    const NVStatus status = reader.read(buffer, scene);
    // Replaces whatever the caller's object held, since the loops below only append.
    out.assign(bands, {});
    for (std::uint16_t b = 0; b < bands; ++b) {
        for (std::int32_t y = 0; y < scene.getNumRows(); ++y) {
            for (std::int32_t x = 0; x < scene.getNumCols(); ++x) {
                // Rows in the buffer are getTotalNumCols() apart, which need not be the scene's
                // width, so the row step is taken from the buffer.
                out[b].push_back(sampleAt(buffer, props.getDataType(), b,
                                          static_cast<std::size_t>(y) * buffer.getTotalNumCols() + x));
            }
        }
    }
    return status;
}

// Encodes the variant's synthetic image in memory, then writes it to path and, if asked, copies it
// to bytes. The mode, key type and lock options are set before setup, and block size, levels and
// layout after it. A setter that refuses its value ends the function with PYRION_BAD_ARGUMENT, so
// a table row cannot quietly be encoded with other settings.
NVStatus encodeVariant(const Variant& v, const std::string& path, std::vector<std::uint8_t>* bytes = nullptr)
{
    const NVIDataType type = v.type;
    auto* source = new TestImageReader(v.width, v.height, NVIPixel(v.colorSpace, v.bands, v.type),
                                       [type](std::uint16_t b, std::uint32_t c, std::uint32_t r) {
                                           return variantSample(type, b, c, r);
                                       });
    QV3EncoderTool tool;
    tool.setQV4Mode(!v.qv3);
    // Locked files are written with the password of a registered provider.
    KeyProviderRef provider(v.lockKind != 0 ? new FixedPassword : nullptr);
    // Ties the registration to this scope, so that each early return also unregisters the
    // provider. It is declared after provider and therefore destroyed before it. The read that
    // checkVariant expects to be refused thus runs after this provider has gone.
    struct Registration {
        const KeyProviderRef& ref;
        explicit Registration(const KeyProviderRef& r) : ref(r) { if (ref) registerKeyProvider(ref); }
        ~Registration() { if (ref) unregisterKeyProvider(ref); }
    } registration(provider);
    if (v.lockKind != 0) {
        tool.setKeyType(kKeyTypePassword);
        // The rectangle runs from one quarter to three quarters of each side, in integer division:
        // 257 x 129 gives 64, 32, 192, 96. Other lock kinds get an inverted rectangle, whose third
        // and fourth values are below the first and second.
        const QV3Rect middle{static_cast<std::int32_t>(v.width / 4), static_cast<std::int32_t>(v.height / 4),
                             static_cast<std::int32_t>(v.width * 3 / 4), static_cast<std::int32_t>(v.height * 3 / 4)};
        tool.setLockOptions(v.lockKind, v.lockLevel, v.lockKind == NVLock::kScene ? middle : QV3Rect{0, 1, -1, 0});
    }
    NVStatus status = tool.setup(*source, nullptr, nullptr, nullptr, 2);
    // Released before the status is looked at, so the failing and the successful path both give up
    // this function's reference.
    source->release();
    if (status != NV_SUCCESS) {
        return status;
    }
    if (v.block != 0 && !tool.setBlockSize(v.block)) {
        return PYRION_BAD_ARGUMENT;
    }
    if (v.levels >= 0 && !tool.setLevels(static_cast<std::uint32_t>(v.levels))) {
        return PYRION_BAD_ARGUMENT;
    }
    if (!tool.setPlaneLayout(v.layout)) {
        return PYRION_BAD_ARGUMENT;
    }
    auto file = streamOf();
    if ((status = tool.encodeToStream(*file, true)) != NV_SUCCESS) {
        return status;
    }
    // Minor version 0 is a QV3 file, 4 a QV4 file.
    if (file->getSize() < 8 || file->getData()[5] != (v.qv3 ? 0 : 4)) {
        return PYRION_BAD_VERSION;
    }
    // Filled from the stream before the disk is touched, so the caller gets exactly the bytes that
    // go to the file.
    if (bytes != nullptr) {
        bytes->assign(file->getData(), file->getData() + file->getSize());
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return PYRION_WRITE_ERROR;
    }
    const bool written = std::fwrite(file->getData(), 1, file->getSize(), out) == file->getSize();
    std::fclose(out);
    return written ? NV_SUCCESS : PYRION_WRITE_ERROR;
}

// Owns one reader reference and releases it at scope end, which also covers the early return of a
// failed ASSERT. It must not be copied, since both copies would release the same reader. Declared
// after the TemporaryFile in these tests, it lets go of the reader before that object is
// destroyed.
struct ReaderRef {
    PyrionImageReader* reader = PyrionImageReader::create();
    ~ReaderRef() { reader->release(); }
    PyrionImageReader* operator->() const { return reader; }
};

// Encodes one variant and decodes it under two reader setups. Full size is compared with
// variantSample; the smaller levels have no outside reference, so they are checked against their
// own windows and between the setups. A failed ASSERT leaves only this function, and the caller
// goes on with its next variant. The generator is shared across calls, so the windows drawn here
// depend on the variants that ran before.
void checkVariant(const Variant& v, std::mt19937& random)
{
    TemporaryFile file;
    ASSERT_EQ(encodeVariant(v, file.path()), NV_SUCCESS);
    // Memory setting 2 asks for the partial table (kept only where the
    // layout allows it), 3 for the full one; both must decode alike.
    std::vector<Planes> fullDecodes[2];
    for (int model = 0; model < 2; ++model) {
        SCOPED_TRACE(model == 0 ? "partial" : "full");
        ReaderRef reader;
        // The memory setting is 2 + model, so the first pass uses 2 and the second 3.
        ASSERT_EQ(reader->initialize(NVFileSpec(file.path().c_str(), NVFileSpec::kNative), false, 2 + model, 0),
                  NV_SUCCESS);
        // The two decodes also differ in their decoding threads.
        reader->setNumThreads(model == 0 ? 1 : 4);
        ASSERT_EQ(reader->isLocked(), v.lockKind != 0);
        if (v.lockKind != 0) {
            Planes refused;
            // A locked image can be opened and its properties queried, but pixels are refused
            // until the password is set. The same reader must then recover and decode normally, so
            // a refusal may not leave it unusable.
            EXPECT_EQ(readPlanes(*reader.reader, NVIScene(0, 0, v.width, v.height, 1.0), refused),
                      PYRION_SECURITY_ERROR);
            ASSERT_EQ(reader->setPassword(kPassword), NV_SUCCESS);
        }
        ASSERT_EQ(reader->getWidth(), v.width);
        ASSERT_EQ(reader->getHeight(), v.height);
        ASSERT_GE(reader->getPixelProps().getNumBands(), v.bands);
        // Taken from the reader, because a variant with levels -1 does not know how many the
        // encoder chose.
        const int levels = reader->getNumLevels();
        if (v.levels >= 0) {
            EXPECT_EQ(levels, v.levels);
        }
        for (int level = 0; level <= levels; ++level) {
            SCOPED_TRACE(level);
            // Level n is read at magnification 2^-n, for example 0.125 for level 3. The dimensions
            // are asked of the reader instead of being worked out here, so the test does not
            // depend on how odd sizes are rounded.
            const double m = std::ldexp(1.0, -level);
            std::uint32_t w = 0;
            std::uint32_t h = 0;
            ASSERT_EQ(reader->getDimsAtMag(m, w, h), NV_SUCCESS);
            Planes whole;
            ASSERT_EQ(readPlanes(*reader.reader, NVIScene(0, 0, w, h, m), whole), NV_SUCCESS);
            if (level == 0) {
                for (std::uint16_t b = 0; b < v.bands; ++b) {
                    for (std::uint32_t r = 0; r < v.height; ++r) {
                        for (std::uint32_t c = 0; c < v.width; ++c) {
                            ASSERT_EQ(whole[b][r * v.width + c], variantSample(v.type, b, c, r))
                                << "band " << b << " at " << c << "," << r;
                        }
                    }
                }
            }
            // Windows anywhere at this level match the whole decode.
            for (int n = 0; n < 3; ++n) {
                // The corner is drawn first and the size from what remains, so a window is never
                // empty and never leaves the image. With w = 150 and x0 = 100, ww lies between 1
                // and 50. Both w and h must be at least 1 for the remainders to be defined.
                const std::uint32_t x0 = random() % w;
                const std::uint32_t y0 = random() % h;
                const std::uint32_t ww = 1 + random() % (w - x0);
                const std::uint32_t wh = 1 + random() % (h - y0);
                Planes window;
                ASSERT_EQ(readPlanes(*reader.reader, NVIScene(x0, y0, ww, wh, m), window), NV_SUCCESS);
                // Runs over all bands the reader returned, whereas the comparison with the source
                // above covers only the bands that were encoded.
                for (std::size_t b = 0; b < window.size(); ++b) {
                    for (std::uint32_t y = 0; y < wh; ++y) {
                        for (std::uint32_t x = 0; x < ww; ++x) {
                            // Sample (x, y) of the window is sample (x0 + x, y0 + y) of the level,
                            // and each side is indexed with its own width: ww for the window, w
                            // for the whole.
                            ASSERT_EQ(window[b][y * ww + x], whole[b][(y0 + y) * w + x0 + x])
                                << "window " << x0 << "," << y0 << " " << ww << "x" << wh << " band " << b
                                << " at " << x << "," << y;
                        }
                    }
                }
            }
            // Moved away only now, because the window checks above still need it.
            fullDecodes[model].push_back(std::move(whole));
        }
    }
    // The outer vectors hold one entry per level, so a different number of levels also counts as a
    // mismatch.
    EXPECT_TRUE(fullDecodes[0] == fullDecodes[1]) << "the memory models decode alike";
}

} // namespace

TEST(PyrionDecodeVariants, EveryVariantRoundTripsAtEveryLevelAndWindow)
{
    const NVIColorSpace rgba = NVI_CS_RGB | NVI_CS_ALPHA;
    const NVIColorSpace greyAlpha = NVI_CS_GRAYSCALE | NVI_CS_ALPHA;
    // Fields follow the order of Variant: colour space, bands, type, width, height, levels, block,
    // layout, then lock kind, lock level and QV3. Unlocked QV3 rows spell out 0, 0 for the lock
    // merely to reach the last field. The number after kScale or kScene is the lock level. A new
    // row needs a type that variantSample and sampleAt both handle over its range.
    const Variant variants[] = {
        // Below 32 columns or rows there are no levels: band 0 alone.
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 3, 97, -1, 0, 0},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 203, 3, -1, 0, 2},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 32, 32, -1, 0, 2},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 67, 45, 1, 0, 2},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 257, 129, 6, 16, 2},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 517, 300, -1, 64, 2},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 257, 129, 3, 16, 0},
        {greyAlpha, 2, NVI_UINT8, 99, 77, 2, 64, 2},
        {NVI_CS_RGB, 3, NVI_UINT8, 150, 91, 3, 32, 2},
        {NVI_CS_RGB, 3, NVI_UINT8, 150, 91, 3, 32, 0},
        {rgba, 4, NVI_UINT8, 131, 70, 4, 16, 2},
        {NVI_CS_CMYK, 4, NVI_UINT8, 65, 130, 2, 32, 0},
        {NVI_CS_MULTISPECTRAL, 6, NVI_UINT8, 71, 53, 2, 16, 2},
        {NVI_CS_MULTISPECTRAL | NVI_CS_ALPHA, 5, NVI_UINT16, 64, 40, 1, 16, 0},
        {NVI_CS_CMYK | NVI_CS_ALPHA, 5, NVI_UINT8, 45, 66, 1, 32, 2},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT16, 133, 67, 3, 32, 2},
        {NVI_CS_RGB, 3, NVI_UINT16, 75, 66, 2, 16, 0},
        {NVI_CS_GRAYSCALE, 1, NVI_SINT16, 90, 77, 3, 32, 2},
        {NVI_CS_GRAYSCALE, 1, NVI_SINT8, 61, 93, 2, 16, 0},
        {rgba, 4, NVI_UINT16, 70, 41, 2, 16, 2},
        {NVI_CS_RGB, 3, NVI_UINT8, 150, 91, 3, 32, 2, NVLock::kImage},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT16, 133, 67, 3, 16, 0, NVLock::kImage},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 257, 129, 4, 16, 2, NVLock::kScale, 2},
        {rgba, 4, NVI_UINT8, 131, 70, 3, 16, 0, NVLock::kScale, 1},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 257, 129, 4, 16, 2, NVLock::kScene, 1},
        {NVI_CS_RGB, 3, NVI_UINT8, 99, 130, 2, 32, 0, NVLock::kScene, 0},
        {NVI_CS_RGB, 3, NVI_UINT8, 150, 91, 3, 32, 2, 0, 0, true},
        {rgba, 4, NVI_UINT8, 131, 70, 2, 16, 0, 0, 0, true},
        {NVI_CS_GRAYSCALE, 1, NVI_SINT16, 90, 77, 3, 32, 2, 0, 0, true},
        {NVI_CS_MULTISPECTRAL, 6, NVI_UINT8, 71, 53, 2, 16, 0, 0, 0, true},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT8, 257, 129, 4, 16, 2, NVLock::kScale, 1, true},
        // Wide enough for several column stripes on 4 threads, which share
        // the subblocks past their edges.
        {NVI_CS_RGB, 3, NVI_UINT8, 1601, 70, 4, 32, 2},
        {NVI_CS_GRAYSCALE, 1, NVI_UINT16, 2100, 67, 3, 16, 0},
    };
    // One fixed seed serves the whole table, so adding, removing or moving a row changes the
    // windows drawn for the rows after it.
    std::mt19937 random(7);
    for (const Variant& v : variants) {
        SCOPED_TRACE(testing::Message() << std::hex << v.colorSpace << std::dec << " type " << v.type << " "
                                        << v.width << "x" << v.height << " levels " << v.levels << " block "
                                        << v.block << " layout " << v.layout << " lock " << v.lockKind << (v.qv3 ? " QV3" : ""));
        checkVariant(v, random);
    }
}

// A caller that asks for rows out of the strips' order (skipping a strip,
// or a strip cut elsewhere) still gets the image's rows.
TEST(PyrionDecodeVariants, StripsOutOfTheReadsOrderDecodeTheirOwnRows)
{
    const Variant v{NVI_CS_RGB, 3, NVI_UINT8, 150, 91, 3, 32, 2};
    TemporaryFile file;
    ASSERT_EQ(encodeVariant(v, file.path()), NV_SUCCESS);
    ReaderRef reader;
    ASSERT_EQ(reader->initialize(NVFileSpec(file.path().c_str(), NVFileSpec::kNative), false, 2, 0), NV_SUCCESS);
    reader->setNumThreads(4);
    const NVIScene whole(0, 0, v.width, v.height, 1.0);
    // A single read of the whole image is the reference for the strips, so this test is about row
    // placement; exactness against the source is tested above.
    Planes expected;
    ASSERT_EQ(readPlanes(*reader.reader, whole, expected), NV_SUCCESS);

    const NVIPixel& props = reader->getPixelProps();
    // The height is set before readBegin and before any strip scene is asked for. With 91 rows,
    // strips of 16 make six, numbered 0 to 5, and leave 11 rows for the last.
    ASSERT_EQ(reader->setStripHeight(16), NV_SUCCESS);
    ASSERT_EQ(reader->readBegin(props, whole), NV_SUCCESS);
    // Strip 0, strip 2, rows 50..57, then the strips' own order again.
    const NVIScene strips[] = {reader->getStripScene(0), reader->getStripScene(2), NVIScene(0, 50, v.width, 8, 1.0),
                               reader->getStripScene(4), reader->getStripScene(5)};
    // Strip 1 is skipped, and rows 50 to 57 lie within strip 3, which spans 48 to 63, touching
    // neither of its edges. Work prepared for the next strip in order would therefore hold the
    // wrong rows. Strips 4 and 5 then check that reading in sequence works again after the jumps.
    for (const NVIScene& strip : strips) {
        SCOPED_TRACE(testing::Message() << "rows from " << strip.getUpperLeftY());
        NVISceneBuffer buffer(props, static_cast<std::uint32_t>(strip.getNumCols()),
                              static_cast<std::uint32_t>(strip.getNumRows()));
        ASSERT_EQ(reader->readStrip(buffer, strip), NV_SUCCESS);
        // The buffer counts rows from the strip's top, while expected counts from the top of the
        // image, so top is added for the comparison.
        const auto top = static_cast<std::uint32_t>(strip.getUpperLeftY());
        for (std::uint16_t b = 0; b < v.bands; ++b) {
            for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(strip.getNumRows()); ++y) {
                for (std::uint32_t x = 0; x < v.width; ++x) {
                    ASSERT_EQ(sampleAt(buffer, props.getDataType(), b, y * buffer.getTotalNumCols() + x),
                              expected[b][(top + y) * v.width + x])
                        << "band " << b << " at " << x << "," << top + y;
                }
            }
        }
    }
    EXPECT_EQ(reader->readEnd(), NV_SUCCESS);
}

// Encodes one good file, finds its header and plane-set bodies by walking the packets, then
// overwrites one field at a time. Each damaged copy must yield a definite status, either from
// initialize or from the first read.
TEST(PyrionDecodeVariants, DamagedFieldsGiveAStatusAtOpenOrRead)
{
    const Variant v{NVI_CS_RGB, 3, NVI_UINT8, 70, 40, 1, 16, 2};
    TemporaryFile original;
    ASSERT_EQ(encodeVariant(v, original.path()), NV_SUCCESS);
    std::vector<std::uint8_t> bytes;
    {
        std::FILE* in = std::fopen(original.path().c_str(), "rb");
        ASSERT_NE(in, nullptr);
        // The variable is an int so that a data byte of 0xFF stays distinct from EOF.
        for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
            bytes.push_back(static_cast<std::uint8_t>(c));
        }
        std::fclose(in);
    }
    // Where the bodies of the header and the plane-set packets start.
    std::int64_t header = -1;
    std::int64_t planes = -1;
    auto walk = streamOf(Bytes(bytes.begin(), bytes.end()));
    QV3Version version;
    ASSERT_EQ(version.readFileHeader(*walk), NV_SUCCESS);
    // Each step reads a packet header, which leaves the stream at the body, and then jumps over
    // the body by its length. If a type occurs more than once, the last body found is kept.
    while (walk->tell() < static_cast<std::int64_t>(bytes.size())) {
        QV3PacketType type(0, 0, 0, 0, 0, 0);
        std::uint64_t length = 0;
        ASSERT_EQ(type.read(*walk, length), NV_SUCCESS);
        const std::int64_t body = walk->tell();
        if (type.type == 1) {
            header = body;
        } else if (type.type == 4) {
            planes = body;
        }
        walk->seek(body + static_cast<std::int64_t>(length), NVIOStreamInf::Start);
    }
    // The patch offsets below are added to these positions, so both packets must have been found.
    ASSERT_GE(header, 0);
    ASSERT_GE(planes, 0);

    // A patch of bytes to lay over the file at offset, with the status expected from each stage.
    // When atOpen is an error the read is not tried, and the 0 in atRead is just a filler.
    struct Case {
        const char* what;
        std::int64_t offset;
        Bytes patch;
        NVStatus atOpen;
        NVStatus atRead;
    };
    // Fields are big-endian, so a leading 0x80 makes the 32-bit width negative. In the data-first
    // layout the plane-set body starts with two single bytes, an 8-byte count and then, at 10, the
    // 8-byte offset of the item headers. A correct offset is at least 2 + 8 + 8 = 18, so 12 is too
    // small, and 0x7FFFFFFFFFFFFFFF lies past the end of any file. These cases hold only while the
    // variant above uses layout 2.
    const Case cases[] = {
        {"negative width", header + 8, {0x80, 0, 0, 0}, PYRION_CORRUPT_FILE, 0},
        {"one plane for RGB", header + 17, {0, 1}, 50022, 0},          // colour space and bands differ
        {"unknown sample type", header + 22, {99}, 50602, 0},          // unsupported data type
        // The flags announce a region (or plane ranges) that the body lacks.
        {"region past the body", header + 6, {0x80}, PYRION_READ_ERROR, 0},
        {"plane ranges past the body", header + 5, {0x04}, PYRION_READ_ERROR, 0},
        {"unknown plane layout", planes + 1, {1}, NV_SUCCESS, PYRION_CORRUPT_FILE},
        {"unknown subblock order", planes, {7}, NV_SUCCESS, PYRION_BAD_ARGUMENT},
        {"headers past the end", planes + 10, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, NV_SUCCESS,
         PYRION_READ_ERROR},
        {"headers inside the record bytes", planes + 10, {0, 0, 0, 0, 0, 0, 0, 12}, NV_SUCCESS, PYRION_READ_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps the damage from adding up. The patch overwrites and
        // does not insert, so the file size and the other packets' positions stay as they were.
        std::vector<std::uint8_t> damaged = bytes;
        std::copy(c.patch.begin(), c.patch.end(), damaged.begin() + c.offset);
        TemporaryFile file;
        std::FILE* out = std::fopen(file.path().c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(damaged.data(), 1, damaged.size(), out), damaged.size());
        // Closed before the reader opens the file, so that buffered bytes have reached it.
        std::fclose(out);
        ReaderRef reader;
        ASSERT_EQ(reader->initialize(NVFileSpec(file.path().c_str(), NVFileSpec::kNative), false, 1, 0), c.atOpen);
        if (c.atOpen == NV_SUCCESS) {
            Planes pixels;
            EXPECT_EQ(readPlanes(*reader.reader, NVIScene(0, 0, v.width, v.height, 1.0), pixels), c.atRead);
        }
    }
}

// Several encoded images in one container, each under its own image number:
// every member decodes as its own file did, whatever layout or lock it has.
TEST(PyrionDecodeVariants, MembersOfOneContainerDecodeAsTheirOwnFiles)
{
    const Variant members[] = {
        {NVI_CS_RGB, 3, NVI_UINT8, 90, 61, 2, 16, 0},
        {NVI_CS_RGB, 3, NVI_UINT8, 70, 50, 3, 16, 2},
        {NVI_CS_RGB, 3, NVI_UINT8, 64, 64, 2, 32, 2, NVLock::kImage},
    };
    // The container is put together by hand: one file header, followed by the packets of the three
    // encoded files with only their image numbers changed.
    auto container = streamOf();
    const std::uint8_t fileHeader[] = {'p', 'y', 'r', 'n', 3, 4, 0, 'a'};
    container->write(fileHeader, sizeof fileHeader);
    for (std::uint32_t m = 0; m < 3; ++m) {
        TemporaryFile own;
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(encodeVariant(members[m], own.path(), &bytes), NV_SUCCESS);
        auto in = streamOf(Bytes(bytes.begin(), bytes.end()));
        // Skips the member's own 8-byte file header, since the container already has one.
        in->seek(8, NVIOStreamInf::Start);
        while (in->tell() < static_cast<std::int64_t>(bytes.size())) {
            QV3PacketType type(0, 0, 0, 0, 0, 0);
            std::uint64_t length = 0;
            ASSERT_EQ(type.read(*in, length), NV_SUCCESS);
            const std::int64_t body = in->tell();
            // Image numbers start at 1 while m starts at 0; the check on getMemberInfo below
            // relies on the same shift.
            type.imageNumber = m + 1;
            std::int64_t lengthPosition = 0;
            // The header is written before its length is filled in: write reports where the length
            // field is, and patchLength then stores the value there. The seek to the end makes the
            // body follow its header, wherever the patching left the stream. The body itself is
            // copied byte for byte.
            ASSERT_EQ(type.write(*container, lengthPosition), NV_SUCCESS);
            ASSERT_EQ(type.patchLength(*container, lengthPosition, length), NV_SUCCESS);
            container->seek(0, NVIOStreamInf::End);
            container->write(bytes.data() + body, static_cast<std::uint32_t>(length));
            // Reading the packet header left the stream at the body, so it is moved on to the next
            // packet by hand.
            in->seek(body + static_cast<std::int64_t>(length), NVIOStreamInf::Start);
        }
    }
    TemporaryFile file;
    std::FILE* out = std::fopen(file.path().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(container->getData(), 1, container->getSize(), out), container->getSize());
    std::fclose(out);

    // The same two memory settings that checkVariant compares, here for readers made by a manager.
    for (const std::int32_t setting : {2, 3}) {
        SCOPED_TRACE(setting);
        PyrionImageStageManager* manager = PyrionImageStageManager::create();
        ASSERT_EQ(manager->open(NVFileSpec(file.path().c_str(), NVFileSpec::kNative), setting, 0), NV_SUCCESS);
        for (std::uint32_t m = 0; m < 3; ++m) {
            SCOPED_TRACE(m);
            const Variant& v = members[m];
            ASSERT_NE(manager->getMemberInfo(m), nullptr);
            EXPECT_EQ(manager->getMemberInfo(m)->imageNumber, static_cast<std::int32_t>(m + 1));
            NVIImageStage* stage = nullptr;
            ASSERT_EQ(manager->createImageStage(m, stage), NV_SUCCESS);
            // setPassword is reached through this interface and not through the stage pointer. The
            // cast adds no reference, so the one release of stage below is enough.
            auto* member = dynamic_cast<PyrionImageReaderInterface*>(stage);
            ASSERT_NE(member, nullptr);
            if (v.lockKind != 0) {
                ASSERT_EQ(member->setPassword(kPassword), NV_SUCCESS);
            }
            const NVIPixel& props = stage->getPixelProps();
            NVISceneBuffer buffer(props, v.width, v.height);
            EXPECT_EQ(stage->read(buffer, NVIScene(0, 0, v.width, v.height, 1.0)), NV_SUCCESS);
            for (std::uint16_t b = 0; b < v.bands; ++b) {
                for (std::uint32_t r = 0; r < v.height; ++r) {
                    for (std::uint32_t c = 0; c < v.width; ++c) {
                        // Compared directly with the formula for the member's own variant, so a
                        // stage that decoded another member's packets would show up as wrong
                        // samples.
                        ASSERT_EQ(sampleAt(buffer, props.getDataType(), b,
                                           static_cast<std::size_t>(r) * buffer.getTotalNumCols() + c),
                                  variantSample(v.type, b, c, r))
                            << "band " << b << " at " << c << "," << r;
                    }
                }
            }
            // Each stage is released before the next is created, and the manager only after all of
            // them.
            stage->release();
        }
        manager->release();
    }
}
