// The QV2 band database, decoder and reader against fixtures of the test
// writer: exact pixels at level 0, an independent full-image reference
// decoder at other levels, and a forward 9/7 round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "pyrion/lock/Encryption.h"
#include "pyrion/lock/KeyProvider.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIODynamicMemStream.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pipeline/NVITypes.h"
#include "PyrionTestSupport.h"
#include "pyrion/qv2/QV2Database.h"
#include "pyrion/qv2/QV2Decoder.h"
#include "pyrion/qv2/QV2ImageReader.h"
#include "QV2TestWriter.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PacketType.h"
#include "pyrion/container/QV3PacketWriter.h"
#include "pyrion/container/QV3QV2Packet.h"
#include "pyrion/container/QV3Version.h"

namespace Norvane {
namespace {

using test::Bytes;
using test::QV2Fixture;
using test::QV2TestWriter;
using test::streamOf;

// Lets a unique_ptr own what create() returns: the reader ends through its own release(), not
// through delete.
struct ReaderDeleter {
    void operator()(QV2ImageReader* r) const { r->release(); }
};
using ReaderPtr = std::unique_ptr<QV2ImageReader, ReaderDeleter>;

// Replaces whatever reader the pointer held, so one ReaderPtr can serve several openings in a
// test. The pointer is filled before initialize runs, so after a failed opening it still holds a
// reader, and the status is what tells the two apart.
NVStatus openReader(const Bytes& bytes, ReaderPtr& reader)
{
    reader.reset(QV2ImageReader::create());
    // The stream leaves its unique_ptr here, so nothing on this side frees it any more; the reader
    // gets the bare pointer.
    return reader->initialize(streamOf(bytes).release(), true, nullptr, 1, 3);
}

// A fixture whose subbands all hold data, with coefficients from a seed.
QV2Fixture randomFixture(std::uint32_t w, std::uint32_t h, std::uint32_t levels, std::uint32_t bands,
                         unsigned seed, int spread)
{
    // Coefficients are indexed by subband, then by band. Subband 0 is the low-pass image and three
    // detail subbands follow for each level, so 3 levels make 10 lists.
    QV2Fixture f;
    f.width = w;
    f.height = h;
    f.levels = levels;
    f.bands = bands;
    // The seed makes a run repeatable with one standard library. The values of
    // uniform_int_distribution may differ between libraries, so tests compare against a result
    // computed from the same fixture, not against stored pixels.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(-spread, spread);
    f.coefficients.resize(3 * levels + 1);
    f.steps.resize(3 * levels + 1);
    for (std::uint32_t i = 0; i <= 3 * levels; ++i) {
        std::uint32_t sw, sh;
        test::qv2SubbandDims(w, h, levels, i, sw, sh);
        for (std::uint32_t b = 0; b < bands; ++b) {
            std::vector<std::int32_t> plane(std::size_t(sw) * sh);
            // The low-pass values stay within spread of 100, so 60 to 140 for a spread of 40,
            // which keeps the picture near mid-range. In a detail subband one draw in three picks
            // a value and the rest become 0.
            for (auto& v : plane) {
                // Mostly zeros in the detail bands, as in real files.
                v = i == 0 ? 100 + pick(rng) : (rng() % 3 == 0 ? pick(rng) : 0);
            }
            f.coefficients[i].push_back(plane);
            f.steps[i].push_back(i == 0 ? 1.0f : 0.75f);
        }
    }
    return f;
}

// --- the reference decoder: whole signals, whole subbands ---------------

std::int64_t mirrorRef(std::int64_t p, std::int64_t n)
{
    // Reflects a position about the first and last samples without repeating them: with n = 5, -1
    // becomes 1 and 5 becomes 3. Both reflections keep the parity of p, on which the lifting
    // passes rely. n must be at least 2, since with a single sample 1 and -1 map to each other and
    // the loop does not end.
    while (p < 0 || p >= n) {
        p = p < 0 ? -p : 2 * (n - 1) - p;
    }
    return p;
}

// Rebuilds one signal from its two halves. Low samples go to the even positions and high samples
// to the odd ones, then four lifting passes run in place. No scaling pass follows, because refNode
// already divides each subband's quantiser step by its gain.
std::vector<float> synth1D(const std::vector<float>& low, const std::vector<float>& high)
{
    // The halves must fit an interleaving: low is as long as high or one longer. A signal of 77
    // has 39 low and 38 high samples; any other split would index past x.
    const std::int64_t n = std::int64_t(low.size() + high.size());
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < low.size(); ++k) {
        x[2 * k] = low[k];
    }
    for (std::size_t k = 0; k < high.size(); ++k) {
        x[2 * k + 1] = high[k];
    }
    // Reads the current contents of x, so each pass sees what the pass before it wrote. A pass
    // changes one parity and reads the other, also at the mirrored ends, so updating in place does
    // not disturb its own input.
    const auto at = [&](std::int64_t p) { return x[std::size_t(mirrorRef(p, n))]; };
    // The four passes are those of analysis1D in reverse order with the signs turned round.
    // Swapping two of them, or changing a factor in only one of the functions, breaks the round
    // trip.
    for (std::int64_t p = 0; p < n; p += 2) {
        x[p] = x[p] - (at(p - 1) + at(p + 1)) * 0.44350684f;
    }
    for (std::int64_t p = 1; p < n; p += 2) {
        x[p] = x[p] - (at(p - 1) + at(p + 1)) * 0.8829111f;
    }
    for (std::int64_t p = 0; p < n; p += 2) {
        x[p] = (at(p - 1) + at(p + 1)) * 0.052980117f + x[p];
    }
    for (std::int64_t p = 1; p < n; p += 2) {
        x[p] = (at(p - 1) + at(p + 1)) * 1.5861344f + x[p];
    }
    return x;
}

// A row-major float image. The column comes first in at(), and neither coordinate is checked.
struct Plane {
    std::int64_t w = 0, h = 0;
    std::vector<float> v;
    float& at(std::int64_t x, std::int64_t y) { return v[std::size_t(y * w + x)]; }
};

// Joins four subbands into the image one level finer. Columns go first: ll with lh gives the
// horizontally low half, hl with hh the high half. Rows then join the two halves. This undoes a
// forward transform that does rows before columns.
Plane synth2D(Plane& ll, Plane& hl, Plane& lh, Plane& hh)
{
    // Sizes add up from the subbands, so odd images need no special case: 39 and 38 columns give
    // 77. hl must be as high as ll, and hh as high as lh, because the loops below take the row
    // counts from both members of a pair.
    const std::int64_t h = ll.h + lh.h;
    const std::int64_t w = ll.w + hl.w;
    Plane a{ll.w, h, std::vector<float>(std::size_t(ll.w * h))};
    Plane b{hl.w, h, std::vector<float>(std::size_t(hl.w * h))};
    // Pointers, not copies, go into the tuples, so that the columns written through out land in a
    // and b.
    for (auto [lo, hi, out] : {std::tuple{&ll, &lh, &a}, std::tuple{&hl, &hh, &b}}) {
        for (std::int64_t c = 0; c < lo->w; ++c) {
            std::vector<float> l, hv;
            for (std::int64_t r = 0; r < lo->h; ++r) l.push_back(lo->at(c, r));
            for (std::int64_t r = 0; r < hi->h; ++r) hv.push_back(hi->at(c, r));
            const auto col = synth1D(l, hv);
            for (std::int64_t r = 0; r < h; ++r) out->at(c, r) = col[std::size_t(r)];
        }
    }
    Plane result{w, h, std::vector<float>(std::size_t(w * h))};
    for (std::int64_t r = 0; r < h; ++r) {
        std::vector<float> l, hv;
        for (std::int64_t c = 0; c < a.w; ++c) l.push_back(a.at(c, r));
        for (std::int64_t c = 0; c < b.w; ++c) hv.push_back(b.at(c, r));
        const auto row = synth1D(l, hv);
        for (std::int64_t c = 0; c < w; ++c) result.at(c, r) = row[std::size_t(c)];
    }
    return result;
}

// Rebuilds a coefficient at the middle of its quantiser bin. For v > 0 this is (v + 0.06) times
// the step: 10 with a step of 10 gives 95.6 + 5 = 100.6. Negative values mirror this, and 0 stays
// exactly 0.
float dequant(std::int32_t v, float x)
{
    if (x == 0.0f || v == 0) return 0.0f;
    return v > 0 ? (float(v) - 0.44f) * x + x * 0.5f : (float(v) + 0.44f) * x - x * 0.5f;
}

// The image at level `node` of band b, whose node gain is g and size w x h.
Plane refNode(const QV2Fixture& f, std::uint32_t b, std::int32_t node, float g, std::int64_t w, std::int64_t h,
              float c)
{
    // Recurses towards the coarsest level. At node == levels the image is subband 0 itself; at a
    // finer node it is the next coarser image joined with the three detail subbands of this node.
    const std::int32_t levels = std::int32_t(f.levels);
    // Gives a dequantised subband, or a plane of zeros when the fixture has no such subband. Where
    // there is data, its plane must hold sw * sh values and a step must exist for band b.
    const auto subband = [&](std::uint32_t i, float gain, std::int64_t sw, std::int64_t sh) {
        Plane p{sw, sh, std::vector<float>(std::size_t(sw * sh), 0.0f)};
        if (i < f.coefficients.size() && !f.coefficients[i].empty()) {
            // The stored step is divided by the gain of the subband and by c, the factor shared by
            // the whole level. At level 0 c is 1, so only the gain remains.
            const float step = f.steps[i][b] * ((1.0f / c) / gain);
            for (std::size_t k = 0; k < p.v.size(); ++k) p.v[k] = dequant(f.coefficients[i][b][k], step);
        }
        return p;
    };
    if (node == levels) {
        return subband(0, g, w, h);
    }
    const double lo = 1.1496044397354126, hi = 0.8698644206960049;
    // The low-pass half takes the extra sample of an odd size, hence the rounding up here and the
    // rounding down for the detail sizes. The product of lo and hi is 1 to within rounding, so the
    // two mixed subbands keep the gain g, while this one grows by lo * lo.
    Plane ll = refNode(f, b, node + 1, float(double(g) * lo * lo), (w + 1) / 2, (h + 1) / 2, c);
    // Detail subbands are numbered from the coarsest up. With 3 levels, node 2 starts at 1 and
    // node 0 at 7. Below node 0 the file has no details, and 1000 is an index past the fixture's
    // lists, so subband() returns zeros and the image is merely enlarged.
    const std::uint32_t first = node < 0 ? 1000 : 1 + 3 * std::uint32_t(levels - (node + 1));
    Plane hl = subband(first, float(double(g) * hi * lo), w / 2, (h + 1) / 2);
    Plane lh = subband(first + 1, float(double(g) * lo * hi), (w + 1) / 2, h / 2);
    Plane hh = subband(first + 2, float(double(g) * hi * hi), w / 2, h / 2);
    return synth2D(ll, hl, lh, hh);
}

// 8-bit pixels of the whole image at a level, band-interleaved rows.
std::vector<std::uint8_t> referenceDecode(const QV2Fixture& f, std::int32_t level, std::int64_t& w,
                                          std::int64_t& h)
{
    // A negative level enlarges: the size doubles per step and the gain starts below 1. Each
    // recursion in refNode multiplies the gain by about 1.3215904, so it is back at 1 when node 0
    // is reached.
    float g = 1.0f;
    w = f.width;
    h = f.height;
    if (level < 0) {
        g = std::pow(1.3215904f, float(level));
        w <<= -level;
        h <<= -level;
    }
    // Halves with rounding up, once per level, as the low-pass subbands do: 53 rows become 27,
    // then 14. Shifting by the level in one go would give 13.
    for (std::int32_t i = 0; i < level; ++i) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        g = g * 1.3215904f;
    }
    // Equals 1 at level 0. refNode divides every step by it, so it scales all subbands of the
    // requested level alike.
    const float c = float(std::pow(1.5133281569763917, double(level)));
    std::vector<Plane> planes;
    for (std::uint32_t b = 0; b < f.bands; ++b) planes.push_back(refNode(f, b, level, g, w, h, c));
    std::vector<std::uint8_t> out(std::size_t(w * h) * f.bands);
    // Adds a half and lets the conversion cut the fraction off, which rounds to nearest: 100.6
    // gives 101. The clamp has to come before the conversion, since converting a float outside the
    // range of the byte is undefined.
    const auto store = [](float v) { return std::uint8_t(std::min(std::max(v + 0.5f, 0.0f), 255.0f)); };
    for (std::int64_t i = 0; i < w * h; ++i) {
        // One band is written as it is. Otherwise three planes are read and three bytes written
        // per pixel, so this decoder serves fixtures of one or three bands only.
        if (f.bands == 1) {
            out[std::size_t(i)] = store(planes[0].v[std::size_t(i)]);
            continue;
        }
        const float Y = planes[0].v[std::size_t(i)], I = planes[1].v[std::size_t(i)], Q = planes[2].v[std::size_t(i)];
        out[std::size_t(i) * 3] = store((I * 0.94521606f + Y) + Q * 0.63271606f);
        out[std::size_t(i) * 3 + 1] = store((Y - I * 0.28935185f) - Q * 0.60185188f);
        out[std::size_t(i) * 3 + 2] = store((Y - I * 1.0995370f) + Q * 1.7129630f);
    }
    return out;
}

// Reads a scene through the reader's strips (strip height 0: one strip).
NVStatus readScene(QV2ImageReader& reader, const NVIScene& scene, std::uint32_t stripHeight,
                   std::vector<std::uint8_t>& pixels, NVIDataType type = NVI_UINT8)
{
    // Takes colour space and band count from the reader, and only the sample type from the caller.
    const NVIPixel props(reader.getPixelProps().getColorSpace(), reader.getPixelProps().getNumBands(), type);
    const auto cols = std::uint32_t(scene.getNumCols()), rows = std::uint32_t(scene.getNumRows());
    NVISceneBuffer buffer(props, cols, rows);
    NVStatus status = NV_SUCCESS;
    if (stripHeight == 0) {
        status = reader.read(buffer, scene);
    } else {
        // The strip height is set before readBegin, and the number of strips is asked for only
        // after it, once the scene is known.
        reader.setStripHeight(stripHeight);
        status = reader.readBegin(props, scene);
        for (std::uint32_t s = 0; status == NV_SUCCESS && s < reader.getNumStrips(); ++s) {
            const NVIScene strip = reader.getStripScene(s);
            // A window onto the rows of the buffer that this strip fills. Strip rows count from
            // the top of the image, so the start of the scene is subtracted: for a scene from row
            // 5 in strips of 6, the second strip starts at row 11 and lands at buffer row 6.
            NVISceneBuffer window(buffer, 0, std::uint32_t(strip.getUpperLeftRow() - scene.getUpperLeftRow()), cols,
                                  std::uint32_t(strip.getNumRows()));
            status = reader.readStrip(window, strip);
        }
        // readEnd runs after a failed strip too, so that each readBegin has its end. The earlier
        // error is the one returned; the status of readEnd counts only when all else went well.
        const NVStatus end = reader.readEnd();
        status = status != NV_SUCCESS ? status : end;
    }
    // The samples are gathered whatever the status, so after a failure the vector has its full
    // size but its contents mean nothing. Each sample is read as one byte, which suits the default
    // type.
    pixels.clear();
    const std::uint16_t bands = props.getNumBands();
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            for (std::uint16_t b = 0; b < bands; ++b) {
                pixels.push_back(*static_cast<std::uint8_t*>(buffer.getSampleAddr(c, r, b)));
            }
        }
    }
    return status;
}

// --- the file layout -----------------------------------------------------

TEST(QV2Layout, SubbandSizesFollowTheLevels)
{
    // Subband 0 comes first, then three subbands per level from the coarsest to the finest. The
    // 700 rows halve to 350 and 175, and 175 splits into 88 low and 87 high rows, which is why the
    // heights differ within the first level.
    const std::uint32_t expected[10][2] = {{125, 88},  {125, 88},  {125, 87},  {125, 87},  {250, 175},
                                           {250, 175}, {250, 175}, {500, 350}, {500, 350}, {500, 350}};
    for (std::uint32_t i = 0; i < 10; ++i) {
        std::uint32_t w, h;
        qv2SubbandSize(1000, 700, 3, i, w, h);
        EXPECT_EQ(w, expected[i][0]) << i;
        EXPECT_EQ(h, expected[i][1]) << i;
    }
}

// Builds a header by hand so that fields can be given values the fixture writer would not produce.
// The signature, three version bytes and four big-endian words take 23 bytes; a table with one
// word per subband follows, then the tail.
Bytes headerBytes(const char* sig, std::uint8_t major, std::uint8_t minor, std::uint32_t bands,
                  std::uint32_t levels, const Bytes& tail)
{
    Bytes b(sig, sig + 4);
    b.insert(b.end(), {major, minor, 0});
    for (std::uint32_t v : {bands, levels, 64u, 48u}) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
    }
    // The subband table holds zeros. Its length stops growing at 9 levels, so the header with 10
    // levels is refused for its level count and does not need a longer table.
    b.resize(b.size() + 4 * (3 * std::min(levels, 9u) + 1), 0);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(QV2Layout, HeaderFieldsAndOptionalBlocks)
{
    // The pair that closes a header; the data begins right behind it.
    const Bytes end = {0xFF, 0xD3};
    // Two levels make seven table words. Dropping three bytes leaves the last word incomplete, so
    // the read fails inside the table.
    const Bytes shortHeader = headerBytes("pyrn", 1, 1, 1, 2, {});
    // The rows stand on both sides of each limit: versions up to 1.1 pass and 1.2 does not, 9
    // levels pass and 10 do not, and 0, 2 and 5 bands are corrupt. The last row opens a support
    // block but supplies just one of its five words.
    struct Case {
        Bytes bytes;
        NVStatus status;
    } cases[] = {
        {headerBytes("pyrx", 1, 1, 1, 0, end), QV2_NOT_QV2},
        {headerBytes("pyrn", 1, 2, 1, 0, end), QV2_BAD_VERSION},
        {headerBytes("pyrn", 2, 0, 1, 0, end), QV2_BAD_VERSION},
        {headerBytes("pyrn", 0, 7, 1, 0, end), NV_SUCCESS},
        {headerBytes("pyrn", 1, 0, 3, 9, end), NV_SUCCESS},
        {headerBytes("pyrn", 1, 1, 2, 0, end), QV2_CORRUPT},
        {headerBytes("pyrn", 1, 1, 5, 0, end), QV2_CORRUPT},
        {headerBytes("pyrn", 1, 1, 0, 0, end), QV2_CORRUPT},
        {headerBytes("pyrn", 1, 1, 1, 10, end), QV2_CORRUPT},
        {Bytes(shortHeader.begin(), shortHeader.end() - 3), QV2_READ_ERROR},
        {headerBytes("pyrn", 1, 1, 1, 0, {0xFF, 0xD2, 0, 0, 0, 1}), QV2_READ_ERROR},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        QV2Header header;
        EXPECT_EQ(header.read(*streamOf(cases[i].bytes)), cases[i].status) << i;
    }

    // Without a support block the header fills in the whole image at level 0: 64 by 48 gives the
    // last column 63 and the last row 47. The data starts at 23 + 4 + 2 = 29, behind one table
    // word and the closing pair.
    QV2Header plain;
    ASSERT_EQ(plain.read(*streamOf(headerBytes("pyrn", 1, 1, 1, 0, end))), NV_SUCCESS);
    EXPECT_EQ(plain.support[2], 63);
    EXPECT_EQ(plain.support[3], 47);
    EXPECT_EQ(plain.support[4], 0);
    EXPECT_EQ(plain.dataStart, 29);

    // A metadata offset followed by a foreign pair ends the header.
    QV2Header foreign;
    ASSERT_EQ(foreign.read(*streamOf(headerBytes("pyrn", 1, 1, 1, 0, {0xFF, 0xD0, 0, 0, 1, 0, 0xFF, 0xD9}))),
              NV_SUCCESS);
    // The word behind FF D0 is 00 00 01 00, so 256.
    EXPECT_EQ(foreign.metadataOffset, 256u);
    EXPECT_FALSE(foreign.hasSupport);
    // The read succeeds although the closing pair was not met; -1 is how a caller learns that no
    // data start is known.
    EXPECT_EQ(foreign.dataStart, -1);

    // Five big-endian words between the two pairs: first column, first row, last column, last row
    // and level, here 4, 2, 19, 9 and 1.
    const Bytes support = {0xFF, 0xD2, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 19, 0, 0, 0, 9, 0, 0, 0, 1, 0xFF, 0xD3};
    QV2Header withSupport;
    ASSERT_EQ(withSupport.read(*streamOf(headerBytes("pyrn", 1, 1, 1, 2, support))), NV_SUCCESS);
    EXPECT_TRUE(withSupport.hasSupport);
    EXPECT_EQ(withSupport.support[0], 4);
    EXPECT_EQ(withSupport.support[3], 9);
    EXPECT_EQ(withSupport.support[4], 1);
}

std::uint32_t be32At(const Bytes& b, std::size_t at)
{
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}
// Overwrites four bytes in place and does not grow the vector, so every other offset in a damaged
// file stays valid.
void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}

// A fixture without detail subbands, so its pixels follow straight from the coefficients. The
// height must be at least 4, because row 3 is cleared in each band.
QV2Fixture levelZeroFixture(std::uint32_t w, std::uint32_t h, std::uint32_t bands, unsigned seed)
{
    QV2Fixture f;
    f.width = w;
    f.height = h;
    f.bands = bands;
    f.coefficients.resize(1);
    std::mt19937 rng(seed);
    for (std::uint32_t b = 0; b < bands; ++b) {
        std::vector<std::int32_t> plane(std::size_t(w) * h);
        for (std::size_t i = 0; i < plane.size(); ++i) {
            // Mixes magnitudes so that short and long codes all occur: three draws in eight give
            // 0, others -73 to 75, 76 to 255, the negatives of those, -15000 to 14999, or 0 to
            // 255.
            const int kind = int(rng() % 8);
            plane[i] = kind < 3 ? 0 : kind == 3 ? int(rng() % 149) - 73 : kind == 4 ? int(rng() % 180) + 76
                     : kind == 5 ? -int(rng() % 180) - 76 : kind == 6 ? int(rng() % 30000) - 15000
                                                              : int(rng() % 256);
        }
        // A row of zeros longer than any short run.
        std::fill_n(plane.begin() + std::ptrdiff_t(w) * 3, w, 0);
        f.coefficients[0].push_back(plane);
    }
    return f;
}

TEST(QV2Layout, TileAndBandRecordsAreChecked)
{
    // The positions below are worked out by walking the writer's own output. They hold for one
    // band: a single band offset at s + 8 puts the tile's rectangle at s + 12.
    QV2Fixture f = levelZeroFixture(20, 12, 1, 1);
    const Bytes good = QV2TestWriter::write(f);
    // Byte 23 starts the subband table, so this is the position of subband 0.
    const std::uint32_t s = be32At(good, 23);
    const std::size_t rect = s + 8 + 4;
    const std::uint32_t band = be32At(good, s + 8);
    std::uint32_t symbols = 0;
    // The 16 counts say how many symbols follow them. Without this sum the fields behind the
    // symbol list cannot be found, as its length depends on the data.
    for (int i = 0; i < 16; ++i) symbols += good[band + 2 + i];
    const std::size_t blockWidthAt = band + 18 + symbols + 4;
    const std::size_t firstBlockAt = blockWidthAt + 8;

    // Each row damages one field of a good file. Damage to the subband and tile records shows on
    // opening; damage to band and block records shows only once pixels are read. Where open is an
    // error, decode is a filler and is not looked at.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        NVStatus open, decode;
    } cases[] = {
        {"x1 at the subband width", [&](Bytes& b) { put32(b, rect + 8, 20); }, QV2_TILE_OUTSIDE_SUBBAND, 0},
        {"corners reversed", [&](Bytes& b) { put32(b, rect, 5), put32(b, rect + 8, 2); }, QV2_TILE_OUTSIDE_SUBBAND,
         0},
        {"bad subband marker", [&](Bytes& b) { b[s + 1] = 0xAB; }, QV2_BAD_MARKER, 0},
        {"tile table past the end", [&](Bytes& b) { put32(b, s + 4, 0x10000000); }, QV2_READ_ERROR, 0},
        {"bad band marker", [&](Bytes& b) { b[band + 1] = 0xAB; }, NV_SUCCESS, QV2_BAD_MARKER},
        {"block width 0", [&](Bytes& b) { put32(b, blockWidthAt, 0); }, NV_SUCCESS, QV2_CORRUPT},
        {"block height negative", [&](Bytes& b) { put32(b, blockWidthAt + 4, 0xFFFFFFF0u); }, NV_SUCCESS,
         QV2_CORRUPT},
        {"block offsets out of order", [&](Bytes& b) { put32(b, firstBlockAt, be32At(b, firstBlockAt + 4) + 1); },
         NV_SUCCESS, QV2_CORRUPT},
        {"256 Huffman symbols", [&](Bytes& b) { b[band + 2 + 7] = 255, b[band + 2 + 8] = 1; }, NV_SUCCESS,
         QV2_DECODE_ERROR},
        {"codes that overflow their length",
         [&](Bytes& b) {
             // Two codes of length 1 leave no room for longer ones; the
             // symbol count stays.
             std::uint8_t* counts = &b[band + 2];
             // Finds a longer code length with enough codes to spare and moves them to length 1.
             // With no code of length 1 and three of length k, two move and one stays. The sum is
             // unchanged, so the fields behind the symbols keep their places and only the code
             // lengths are wrong.
             for (int k = 1; k < 16; ++k) {
                 if (counts[k] >= 2 - counts[0]) {
                     counts[k] = std::uint8_t(counts[k] - (2 - counts[0]));
                     counts[0] = 2;
                     break;
                 }
             }
         },
         NV_SUCCESS, QV2_DECODE_ERROR},
        {"block without its marker", [&](Bytes& b) { b[be32At(b, firstBlockAt) + 1] = 0; }, NV_SUCCESS,
         QV2_BAD_BLOCK},
    };
    for (const Case& c : cases) {
        // Every case starts from an undamaged copy, so one damage cannot hide another.
        Bytes bytes = good;
        c.damage(bytes);
        ReaderPtr reader;
        ASSERT_EQ(openReader(bytes, reader), c.open) << c.what;
        if (c.open != NV_SUCCESS) continue;
        std::vector<std::uint8_t> pixels;
        EXPECT_EQ(readScene(*reader, NVIScene(0, 0, 20, 12, 1.0), 0, pixels), c.decode) << c.what;
    }
}

TEST(QV2Layout, BandOffsetsPastTheSubbandAreRefused)
{
    // Band 0 ends where band 1 starts: far past the file, so no block of
    // band 0 may be sized from it.
    Bytes bytes = QV2TestWriter::write(levelZeroFixture(12, 10, 3, 3));
    // With three bands the offsets of the bands stand at s + 8, s + 12 and s + 16; the write below
    // hits the second.
    const std::uint32_t s = be32At(bytes, 23);
    put32(bytes, s + 8 + 4, 0x7FFFFFF0u);
    ReaderPtr reader;
    // Opening does not look at band offsets, so the refusal has to come from the read.
    ASSERT_EQ(openReader(bytes, reader), NV_SUCCESS);
    std::vector<std::uint8_t> pixels;
    EXPECT_EQ(readScene(*reader, NVIScene(0, 0, 12, 10, 1.0), 0, pixels), QV2_CORRUPT);
}

TEST(QV2Layout, TileGridVisitsOnlyTheTilesARegionNeeds)
{
    // Fifteen tiles of 10 by 10 pixels, numbered row by row: tile = 3 * tile row + tile column.
    QV2Fixture f = levelZeroFixture(30, 50, 1, 2);
    f.tilesAcross = 3;
    f.tilesDown = 5;
    const Bytes bytes = QV2TestWriter::write(f);
    auto stream = streamOf(bytes);
    QV2DBInfo db(*stream, nullptr, false, true, false);
    ASSERT_EQ(db.read(), NV_SUCCESS);
    QV2SubbandInfo* subband = db.getSubband(0);
    ASSERT_NE(subband, nullptr);
    EXPECT_EQ(subband->getNumTiles(), 15u);
    // Collects the tile numbers in the order of the iterator, so the expectations check order as
    // well as choice. A null current() marks the end.
    const auto visit = [&](const QV2Rect& rect) {
        std::vector<std::uint32_t> tiles;
        QV2TileIterator it(*subband);
        EXPECT_EQ(it.start(rect), NV_SUCCESS);
        while (it.current()) {
            tiles.push_back(it.current()->tile);
            EXPECT_EQ(it.step(), NV_SUCCESS);
        }
        return tiles;
    };
    // Corners are inclusive. Rows 40 to 49 are tile row 4, hence 12 to 14.
    EXPECT_EQ(visit({0, 40, 29, 49}), (std::vector<std::uint32_t>{12, 13, 14}));
    EXPECT_EQ(visit({10, 10, 10, 10}), (std::vector<std::uint32_t>{4}));
    // Columns 9 to 20 touch all three tile columns and rows 19 and 20 lie in tile rows 1 and 2.
    // One pixel of overlap is enough for a tile to be visited.
    EXPECT_EQ(visit({9, 19, 20, 20}), (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8}));
    // A region wholly below the image is no error: the iterator starts well and has no tile.
    EXPECT_TRUE(visit({0, 50, 29, 60}).empty());
}

// --- exact pixels at level 0 ---------------------------------------------

std::uint8_t clampByte(float v) { return std::uint8_t(std::min(std::max(v + 0.5f, 0.0f), 255.0f)); }

// Computes the pixels without any transform. With a step of 1 a positive coefficient is rebuilt
// 0.06 too high, which rounding removes: 100 gives 100.06 and then 100. Negative grey values end
// at 0.
std::vector<std::uint8_t> expectedLevelZero(const QV2Fixture& f)
{
    std::vector<std::uint8_t> out;
    const std::size_t n = std::size_t(f.width) * f.height;
    for (std::size_t i = 0; i < n; ++i) {
        float v[4] = {};
        for (std::uint32_t b = 0; b < f.bands; ++b) v[b] = dequant(f.coefficients[0][b][i], 1.0f);
        if (f.bands == 1) {
            out.push_back(clampByte(v[0]));
            continue;
        }
        const float R = (v[1] * 0.94521606f + v[0]) + v[2] * 0.63271606f;
        const float G = (v[0] - v[1] * 0.28935185f) - v[2] * 0.60185188f;
        const float B = (v[0] - v[1] * 1.0995370f) + v[2] * 1.7129630f;
        if (f.bands == 3) {
            out.insert(out.end(), {clampByte(R), clampByte(G), clampByte(B)});
            continue;
        }
        // For four bands the colours are turned into inks on a doubled scale, 0 to 510. The fourth
        // band then says how much of the common ink stays in the colours.
        const auto cl = [](float x) { return std::min(std::max(x, 0.0f), 510.0f); };
        const float C = cl(2.0f * (255.0f - R)), M = cl(2.0f * (255.0f - G)), Y = cl(2.0f * (255.0f - B));
        const float u = std::min(std::min(C, M), Y);
        // K is what remains of the smallest ink. With R, G and B at 155 the inks are 200; a fourth
        // band of 50 gives K = 150 and leaves 50 in each colour. A negative fourth band counts as
        // 0 and moves all the common ink to K.
        const float K = u - std::min(u, std::max(v[3], 0.0f));
        // Unlike clampByte this adds no half; the callers add it before K is subtracted, and in
        // float arithmetic that order can decide the last digit.
        const auto st = [](float x) { return std::uint8_t(std::min(std::max(x, 0.0f), 255.0f)); };
        out.insert(out.end(), {st((C + 0.5f) - K), st((M + 0.5f) - K), st((Y + 0.5f) - K), st(K + 0.5f)});
    }
    return out;
}

// Cuts a rectangle out of band-interleaved rows. The rectangle must lie inside the image, as
// nothing is clipped.
std::vector<std::uint8_t> crop(const std::vector<std::uint8_t>& full, std::int64_t w, std::uint32_t bands,
                               std::int64_t x0, std::int64_t y0, std::int64_t cw, std::int64_t ch)
{
    std::vector<std::uint8_t> out;
    for (std::int64_t y = y0; y < y0 + ch; ++y) {
        const auto row = full.begin() + std::ptrdiff_t((y * w + x0) * bands);
        out.insert(out.end(), row, row + std::ptrdiff_t(cw * bands));
    }
    return out;
}

TEST(QV2LevelZero, PixelsAreTheCoefficientsExactly)
{
    // The tile and block sizes are chosen so that tile borders, block borders and image borders
    // fall at different places.
    struct Case {
        std::uint32_t w, h, bands, tilesAcross, tilesDown;
        std::int32_t bw, bh;
    } cases[] = {
        {37, 150, 1, 2, 3, 8, 8},   // small blocks: strips and regions end inside blocks
        {200, 90, 1, 1, 1, 64, 64}, // long zero runs (105, 106)
        {41, 70, 3, 1, 2, 8, 16},   // YIQ to RGB
        {23, 33, 4, 2, 1, 5, 7},    // CMYK
    };
    for (const Case& c : cases) {
        QV2Fixture f = levelZeroFixture(c.w, c.h, c.bands, c.w);
        f.tilesAcross = c.tilesAcross;
        f.tilesDown = c.tilesDown;
        f.blockWidth = c.bw;
        f.blockHeight = c.bh;
        const Bytes bytes = QV2TestWriter::write(f);
        const Bytes stuffed = {0xFF, 0x00};
        // Checks the fixture, not the reader: a file without the pair FF 00 would pass without
        // that pair ever being met.
        EXPECT_NE(std::search(bytes.begin(), bytes.end(), stuffed.begin(), stuffed.end()), bytes.end());
        ReaderPtr reader;
        ASSERT_EQ(openReader(bytes, reader), NV_SUCCESS);
        EXPECT_EQ(reader->getWidth(), c.w);
        EXPECT_EQ(reader->getHeight(), c.h);
        const auto expected = expectedLevelZero(f);
        std::vector<std::uint8_t> whole, strips, region;
        ASSERT_EQ(readScene(*reader, NVIScene(0, 0, c.w, c.h, 1.0), 0, whole), NV_SUCCESS);
        EXPECT_EQ(whole, expected) << c.w;
        ASSERT_EQ(readScene(*reader, NVIScene(0, 0, c.w, c.h, 1.0), 64, strips), NV_SUCCESS);
        EXPECT_EQ(strips, expected) << c.w;
        // A region whose columns and rows end inside blocks, read in strips
        // of a few rows so that every strip resumes inside its blocks.
        ASSERT_EQ(readScene(*reader, NVIScene(3, 5, c.w - 7, c.h - 9, 1.0), 6, region), NV_SUCCESS);
        // The region leaves margins on all sides. For the 23 by 33 image it covers columns 3 to 18
        // and rows 5 to 28, so four strips of 6 rows.
        EXPECT_EQ(region, crop(expected, c.w, c.bands, 3, 5, c.w - 7, c.h - 9)) << c.w;
    }
}

TEST(QV2LevelZero, DitherAndZeroStep)
{
    QV2Fixture f;
    f.width = 6;
    f.height = 4;
    // A single subband with a single band of 24 equal values, so any difference between pixels
    // comes from the dither alone.
    f.coefficients = {{std::vector<std::int32_t>(24, 10)}};
    f.steps = {{10.0f}};
    f.noDither = false;
    ReaderPtr reader;
    ASSERT_EQ(openReader(QV2TestWriter::write(f), reader), NV_SUCCESS);
    std::vector<std::uint8_t> pixels;
    ASSERT_EQ(readScene(*reader, NVIScene(0, 0, 6, 4, 1.0), 0, pixels), NV_SUCCESS);
    // 10 dequantises to 100.6; the table's first rows then move it.
    EXPECT_EQ(pixels[0], 102);  // - 10 x -0.164586
    EXPECT_EQ(pixels[1], 99);   // - 10 x 0.124951
    EXPECT_EQ(pixels[2], 103);  // - 10 x -0.201814
    // The rows are 6 wide, so index 6 is the first pixel of row 1 and index 12 that of row 2. Here
    // 100.6 - 1.78876 = 98.81, which rounds to 99.
    EXPECT_EQ(pixels[6], 99);   // - 10 x 0.178876
    EXPECT_EQ(pixels[12], 101); // row 2 is not published: no change

    // The dither is scaled by the step, so a step of 0 removes it together with the coefficients
    // and leaves plain zeros, though dithering is still switched on.
    f.steps = {{0.0f}};
    ASSERT_EQ(openReader(QV2TestWriter::write(f), reader), NV_SUCCESS);
    ASSERT_EQ(readScene(*reader, NVIScene(0, 0, 6, 4, 1.0), 0, pixels), NV_SUCCESS);
    EXPECT_EQ(pixels, std::vector<std::uint8_t>(24, 0));
}

// --- other levels against the reference decoder --------------------------

TEST(QV2Levels, MatchTheReferenceDecoder)
{
    struct Case {
        std::uint32_t w, h, levels, bands, tiles;
        std::int32_t bw;
    } cases[] = {{77, 53, 2, 3, 1, 8}, {64, 200, 3, 1, 2, 8}, {130, 45, 1, 1, 3, 16}, {19, 23, 2, 3, 1, 4}};
    for (const Case& c : cases) {
        QV2Fixture f = randomFixture(c.w, c.h, c.levels, c.bands, c.w * 7 + c.h, 40);
        f.tilesAcross = c.tiles;
        f.tilesDown = c.tiles;
        f.blockWidth = f.blockHeight = c.bw;
        ReaderPtr reader;
        ASSERT_EQ(openReader(QV2TestWriter::write(f), reader), NV_SUCCESS);
        // Runs from one doubling, where the details are zeros, to the coarsest level, where
        // subband 0 is the whole picture.
        for (std::int32_t level = -1; level <= std::int32_t(c.levels); ++level) {
            std::int64_t w, h;
            const auto expected = referenceDecode(f, level, w, h);
            // A level is a power of two of the magnification: level -1 is 2.0, level 2 is 0.25.
            const double mag = std::ldexp(1.0, -level);
            std::uint32_t rw, rh;
            ASSERT_EQ(reader->getDimsAtMag(mag, rw, rh), NV_SUCCESS);
            ASSERT_EQ(rw, std::uint32_t(w));
            ASSERT_EQ(rh, std::uint32_t(h));
            for (std::uint32_t strip : {0u, 16u}) {
                std::vector<std::uint8_t> pixels;
                ASSERT_EQ(readScene(*reader, NVIScene(0, 0, double(w), double(h), mag), strip, pixels),
                          NV_SUCCESS);
                ASSERT_EQ(pixels.size(), expected.size());
                // A difference of 1 is allowed because two float results that agree closely can
                // round apart: 99.499 gives 99 and 99.501 gives 100.
                int worst = 0;
                for (std::size_t i = 0; i < pixels.size(); ++i) {
                    worst = std::max(worst, std::abs(int(pixels[i]) - int(expected[i])));
                }
                EXPECT_LE(worst, 1) << c.w << "x" << c.h << " level " << level << " strip " << strip;
            }
            std::vector<std::uint8_t> region;
            // An inner region must match the same part of the whole image, so the reader has to
            // take in the coefficients around it that the filters reach. At 77 by 53 it covers
            // columns 25 to 62 and rows 13 to 38.
            const std::int64_t x0 = w / 3, y0 = h / 4, cw = w / 2, ch = h / 2;
            ASSERT_EQ(readScene(*reader, NVIScene(double(x0), double(y0), double(cw), double(ch), mag), 7, region),
                      NV_SUCCESS);
            const auto part = crop(expected, w, c.bands, x0, y0, cw, ch);
            int worst = 0;
            for (std::size_t i = 0; i < part.size(); ++i) {
                worst = std::max(worst, std::abs(int(region[i]) - int(part[i])));
            }
            EXPECT_LE(worst, 1) << "region at level " << level;
        }
    }
}

TEST(QV2Levels, StripsOf64RowsEqualOneStrip)
{
    // A thousand rows make sixteen strips, the last of 40 rows, so the filter state is carried
    // across many strip borders.
    QV2Fixture f = randomFixture(120, 1000, 3, 1, 5, 30);
    ReaderPtr reader;
    ASSERT_EQ(openReader(QV2TestWriter::write(f), reader), NV_SUCCESS);
    std::vector<std::uint8_t> one, strips;
    ASSERT_EQ(readScene(*reader, NVIScene(0, 0, 120, 1000, 1.0), 0, one), NV_SUCCESS);
    ASSERT_EQ(readScene(*reader, NVIScene(0, 0, 120, 1000, 1.0), 64, strips), NV_SUCCESS);
    // Both sides come from the same decoder, so they must be equal to the byte; the tolerance used
    // against the reference decoder has no place here.
    EXPECT_EQ(one, strips);
    std::uint32_t w, h;
    ASSERT_EQ(reader->getDimsAtMag(2.0, w, h), NV_SUCCESS);
    EXPECT_EQ(w, 240u);
    EXPECT_EQ(h, 2000u);
}

// Forward CDF 9/7 lifting, the synthesis steps undone in reverse order.
void analysis1D(std::vector<float>& x)
{
    const std::int64_t n = std::int64_t(x.size());
    // A single sample has no neighbours and stays as it is; mirrorRef needs at least two.
    if (n < 2) return;
    const auto at = [&](std::int64_t p) { return x[std::size_t(mirrorRef(p, n))]; };
    for (std::int64_t p = 1; p < n; p += 2) x[p] = x[p] - (at(p - 1) + at(p + 1)) * 1.5861344f;
    for (std::int64_t p = 0; p < n; p += 2) x[p] = x[p] - (at(p - 1) + at(p + 1)) * 0.052980117f;
    for (std::int64_t p = 1; p < n; p += 2) x[p] = x[p] + (at(p - 1) + at(p + 1)) * 0.8829111f;
    for (std::int64_t p = 0; p < n; p += 2) x[p] = x[p] + (at(p - 1) + at(p + 1)) * 0.44350684f;
}

// Plays the encoder: transforms an image, scales and quantises its subbands, writes them and
// expects the reader to give the image back. This ties the subband order, the gains and the filter
// factors to a real picture and not only to the reference decoder.
TEST(QV2Levels, ImageRoundTripThroughAForwardTransform)
{
    const std::uint32_t W = 203, H = 150, L = 3;
    std::vector<float> image(std::size_t(W) * H);
    std::mt19937 rng(9);
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            // Smooth waves, a checkerboard of 16 pixel squares and a little noise. The sum stays
            // between 40 and 226, so no pixel is clipped and every error comes from the coding.
            image[std::size_t(y) * W + x] = float(120.0 + 80.0 * std::sin(x * 0.05) * std::cos(y * 0.07) +
                                                  20.0 * ((x / 16 + y / 16) % 2) + double(rng() % 7));
        }
    }
    QV2Fixture f;
    f.width = W;
    f.height = H;
    f.levels = L;
    f.coefficients.resize(3 * L + 1);
    f.steps.assign(3 * L + 1, {0.5f});
    // Transform level by level; the node gains of the decoder scale each
    // subband before quantisation.
    std::vector<float> ll = image;
    std::int64_t w = W, h = H;
    float gain = 1.0f;
    const double lo = 1.1496044397354126, hi = 0.8698644206960049;
    // The counterpart of dequant: 3.7 with a step of 0.5 is 7.4 steps, becomes 7, and is rebuilt
    // as 7.06 * 0.5 = 3.53. Magnitudes below 0.56 of a step become 0.
    const auto quantise = [](float value, float step) {
        const float q = std::fabs(value) / step;
        const std::int32_t v = std::int32_t(std::floor(q + 0.44f));
        return value < 0 ? -v : v;
    };
    // Level 1 is the finest. The image being split shrinks from 203 by 150 to 102 by 75, 51 by 38
    // and 26 by 19.
    for (std::uint32_t level = 1; level <= L; ++level) {
        for (std::int64_t r = 0; r < h; ++r) {
            // The row is copied out first, since its results are written back to other places of
            // the same row.
            std::vector<float> row(ll.begin() + std::ptrdiff_t(r * w), ll.begin() + std::ptrdiff_t(r * w + w));
            analysis1D(row);
            for (std::int64_t c = 0; c < w; ++c) {
                // Sorts the interleaved result into halves, even positions to the left. For 203
                // columns, column 202 goes to 101 and column 1 to 102.
                ll[std::size_t(r * w + (c % 2 ? (w + 1) / 2 + c / 2 : c / 2))] = row[std::size_t(c)];
            }
        }
        for (std::int64_t c = 0; c < w; ++c) {
            std::vector<float> col;
            for (std::int64_t r = 0; r < h; ++r) col.push_back(ll[std::size_t(r * w + c)]);
            analysis1D(col);
            for (std::int64_t r = 0; r < h; ++r) {
                ll[std::size_t((r % 2 ? (h + 1) / 2 + r / 2 : r / 2) * w + c)] = col[std::size_t(r)];
            }
        }
        const std::int64_t lw = (w + 1) / 2, lh = (h + 1) / 2;
        // The finest details have the highest numbers: with three levels, level 1 fills subbands 7
        // to 9 and level 3 fills 1 to 3.
        const std::uint32_t first = 1 + 3 * (L - level);
        // Where each detail subband lies in the split image, with its size and its share of the
        // gain. The order must be that of refNode: high columns, high rows, then both.
        const struct {
            std::int64_t x0, y0, sw, sh;
            double g;
        } details[3] = {{lw, 0, w / 2, lh, hi * lo}, {0, lh, lw, h / 2, lo * hi}, {lw, lh, w / 2, h / 2, hi * hi}};
        for (int k = 0; k < 3; ++k) {
            // The decoder divides the step by this gain, so the value is multiplied by it before
            // quantising; the two then cancel.
            const float g = float(double(gain) * details[k].g);
            std::vector<std::int32_t> plane;
            for (std::int64_t y = 0; y < details[k].sh; ++y)
                for (std::int64_t x = 0; x < details[k].sw; ++x)
                    plane.push_back(quantise(ll[std::size_t((details[k].y0 + y) * w + details[k].x0 + x)] * g, 0.5f));
            f.coefficients[first + k] = {plane};
        }
        // Packs the low-pass corner into an image of its own width. This has to come before w and
        // h change, because the old width is still the row stride of ll.
        std::vector<float> next;
        for (std::int64_t y = 0; y < lh; ++y)
            for (std::int64_t x = 0; x < lw; ++x) next.push_back(ll[std::size_t(y * w + x)]);
        ll = next;
        w = lw;
        h = lh;
        gain = float(double(gain) * lo * lo);
    }
    std::vector<std::int32_t> base;
    // By now the gain covers all three levels, which is what the decoder applies to subband 0.
    for (float v : ll) base.push_back(quantise(v * gain, 0.5f));
    f.coefficients[0] = {base};

    ReaderPtr reader;
    ASSERT_EQ(openReader(QV2TestWriter::write(f), reader), NV_SUCCESS);
    std::vector<std::uint8_t> pixels;
    ASSERT_EQ(readScene(*reader, NVIScene(0, 0, W, H, 1.0), 64, pixels), NV_SUCCESS);
    double squared = 0.0;
    int worst = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const int d = int(pixels[i]) - int(std::lround(image[i]));
        squared += double(d) * d;
        worst = std::max(worst, std::abs(d));
    }
    // The floor of 1e-12 keeps the division defined when the images are equal. The 45 dB asked for
    // below mean a mean squared error under about 2.06.
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / std::max(squared / double(pixels.size()), 1e-12));
    EXPECT_LE(worst, 2);
    EXPECT_GT(psnr, 45.0);
}

// --- failures --------------------------------------------------------------

struct AlwaysInterrupt : NVIInterruptDelegate {
    // Any status other than success asks the decoder to stop.
    NVStatus checkInterrupt() override { return 1; }
};

TEST(QV2Decoding, RefusalsOfTheDecoder)
{
    // Too narrow for its levels: a high-pass band of no columns.
    QV2Fixture narrow = randomFixture(3, 40, 3, 1, 1, 5);
    ReaderPtr reader;
    // The file itself is in order and opens. Three columns halve to 2 and then 1, and the third
    // split leaves 1 low column and 0 high ones, which is refused on reading.
    ASSERT_EQ(openReader(QV2TestWriter::write(narrow), reader), NV_SUCCESS);
    std::vector<std::uint8_t> pixels;
    EXPECT_EQ(readScene(*reader, NVIScene(0, 0, 3, 40, 1.0), 0, pixels), QV2_BAD_REGION);

    // Drives the database and the decoder without a reader, so that the output type and the
    // interrupt can be chosen freely. The status of the strip and that of decodeEnd are handed
    // back separately.
    const auto decodeInto = [](const QV2Fixture& f, const NVIPixel& props, NVIInterruptDelegate* interrupt,
                               NVStatus& end) {
        const Bytes bytes = QV2TestWriter::write(f);
        auto stream = streamOf(bytes);
        QV2DBInfo db(*stream, nullptr, false, true, false);
        EXPECT_EQ(db.read(), NV_SUCCESS);
        // The decoder takes the address of a pointer, which needs a named variable.
        QV2DBInfo* pointer = &db;
        QV2Decoder decoder(&pointer, interrupt);
        EXPECT_EQ(decoder.initialize(), NV_SUCCESS);
        // The region has inclusive corners, hence the - 1. The strip height of 64 exceeds every
        // image used here, so one decodeStrip call covers the whole picture.
        EXPECT_EQ(decoder.decodeBegin({0, 0, std::int32_t(f.width) - 1, std::int32_t(f.height) - 1}, 0, 64),
                  NV_SUCCESS);
        NVISceneBuffer buffer(props, f.width, f.height);
        const NVStatus status = decoder.decodeStrip(buffer);
        end = decoder.decodeEnd();
        return status;
    };
    NVStatus end = -1;
    EXPECT_EQ(decodeInto(levelZeroFixture(8, 8, 4, 1), NVIPixel(NVI_CS_CMYK, 4, NVI_FLOAT32), nullptr, end),
              QV2_BAD_COLOR_CONVERSION);
    EXPECT_EQ(decodeInto(levelZeroFixture(8, 8, 1, 1), NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_SINT16), nullptr, end),
              NVI_UNSUPPORTED_DATA_TYPE);
    EXPECT_EQ(decodeInto(levelZeroFixture(8, 8, 3, 1), NVIPixel(NVI_CS_RGB, 3, NVI_FLOAT32), nullptr, end),
              NV_SUCCESS);
    AlwaysInterrupt interrupt;
    EXPECT_EQ(decodeInto(randomFixture(40, 40, 2, 1, 3, 5), NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), &interrupt,
                         end),
              QV2_INTERRUPT);
    // An interrupted decode still ends well: only the status of the strip tells that the pixels
    // are incomplete.
    EXPECT_EQ(end, NV_SUCCESS);

    // A scene outside the support.
    ASSERT_EQ(openReader(QV2TestWriter::write(levelZeroFixture(8, 8, 1, 1)), reader), NV_SUCCESS);
    // The last column of the image is 7, so this rectangle reaches one column too far while its
    // rows fit.
    QV2Rect rect{4, 4, 8, 7};
    std::int32_t level = 0;
    EXPECT_EQ(reader->getDatabase()->mapSceneRegion(rect, level), QV2_OUTSIDE_SUPPORT);
}

TEST(QV2Decoding, CorruptCodeDataFailsWithoutReadingPastTheBlock)
{
    // One block covers the whole image, so cutting the file inside that block damages nothing
    // else.
    QV2Fixture f = levelZeroFixture(16, 16, 1, 4);
    f.blockWidth = f.blockHeight = 16;
    const Bytes good = QV2TestWriter::write(f);
    const std::uint32_t s = be32At(good, 23);
    const std::uint32_t band = be32At(good, s + 8);
    std::uint32_t symbols = 0;
    for (int i = 0; i < 16; ++i) symbols += good[band + 2 + i];
    // Behind the symbols come three words, two of them the block size, and then the first block
    // offset.
    const std::uint32_t block = be32At(good, band + 18 + symbols + 12);
    // Cut the block short: the offsets of a 16x16 block left only 4 bytes.
    Bytes cut(good.begin(), good.begin() + block + 4);
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    ReaderPtr reader;
    Bytes noMetadata = cut;
    // The cut removed the metadata at the end of the file, so the header must stop pointing to it
    // or opening would fail first. The word stands behind one table word and its FF D0 pair, which
    // holds for a file without levels.
    put32(noMetadata, 23 + 4 + 2, 0); // metadata offset 0
    ASSERT_EQ(openReader(noMetadata, reader), NV_SUCCESS);
    std::vector<std::uint8_t> pixels;
    EXPECT_EQ(readScene(*reader, NVIScene(0, 0, 16, 16, 1.0), 0, pixels), QV2_DECODE_ERROR);
}

// --- the reader ------------------------------------------------------------

TEST(QV2Reader, PropertiesAndMetadata)
{
    QV2Fixture f = levelZeroFixture(10, 6, 3, 2);
    f.metadata = false;
    ReaderPtr reader;
    const Bytes bytes = QV2TestWriter::write(f);
    ASSERT_EQ(openReader(bytes, reader), NV_SUCCESS);
    EXPECT_EQ(reader->getPixelProps().getColorSpace(), NVI_CS_RGB);
    EXPECT_EQ(reader->getPixelProps().getDataType(), NVI_UINT8);
    EXPECT_EQ(reader->getNumLevels(), 0);
    EXPECT_FALSE(reader->isLocked());
    reader->setNumThreads(8);
    // The request for 8 threads is accepted without error but has no effect on what is reported.
    EXPECT_EQ(reader->getNumThreads(), 1u);
    const NVIMetadataDatabase& md = *reader->getMetadataDatabase();
    double size = 0.0;
    // The size of the file is kept as a double under tag 106.
    ASSERT_EQ(md.getScalarByTag(NVI_METADATA_FLOAT64, 106, size), NV_SUCCESS);
    EXPECT_EQ(size, double(bytes.size()));
    EXPECT_TRUE(md.hasRecordByTag(102));
    std::uint32_t w, h;
    // Without levels there is nothing smaller than the full image to decode, so a magnification
    // below 1 is refused.
    EXPECT_EQ(reader->getDimsAtMag(0.5, w, h), NVI_MAGNIFICATION_OUT_OF_RANGE);

    // Two bands, and a trailing block that is there but unreadable.
    Bytes twoBands = bytes;
    // The band count follows the 4 signature and 3 version bytes. The reader reports its own code
    // here, where the header alone reports a corrupt file.
    put32(twoBands, 7, 2);
    EXPECT_EQ(openReader(twoBands, reader), QV2ImageReader::kUnsupportedColorSpace);
    f.metadata = true;
    Bytes damaged = QV2TestWriter::write(f);
    const std::uint32_t offset = be32At(damaged, 23 + 4 + 2);
    // The cut leaves six bytes of the trailing block, so the byte changed next still lies inside
    // the vector.
    damaged.resize(offset + 6);
    damaged[offset + 2] = 0x7F;
    EXPECT_EQ(openReader(damaged, reader), QV2ImageReader::kMetadataError);
    // Three bytes are too few even for the signature.
    EXPECT_EQ(openReader(Bytes{'p', 'y', 'r'}, reader), QV2ImageReader::kInvalidFormat);
}

// Gives the same text for every key asked for, whatever its number.
class FixedKeyProvider : public KeyProvider {
public:
    explicit FixedKeyProvider(std::string text) : text_(std::move(text)) {}
    std::string getKeyText(std::uint32_t) override { return text_; }
    std::int32_t getKeyType() const override { return kKeyTypePassword; }

private:
    std::string text_;
};

// Registers a provider of the password type for the scope.
class ScopedProvider {
public:
    // The reference is kept because the same one is needed to unregister. The destructor also runs
    // when a failed assertion leaves the test early, so no provider stays behind for later tests.
    explicit ScopedProvider(const std::string& text) : ref_(new FixedKeyProvider(text)) { registerKeyProvider(ref_); }
    ~ScopedProvider() { unregisterKeyProvider(ref_); }

private:
    KeyProviderRef ref_;
};

TEST(QV2Reader, LockedImagesUnlockWithTheProvidersKeyText)
{
    const std::string keyText = "the key text that wraps this image's key";
    const std::uint8_t content[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    // IMAGE::KEY is what enciphering under the key text turns into the
    // content key; IMAGE::SIGNATURE the check text under the content key.
    Encryption wrapper;
    // The content key is deciphered under the key text, so that enciphering the result brings it
    // back; encrypt in place of decrypt here would store a key that does not unlock.
    wrapper.setKeyText(keyText.c_str());
    std::vector<std::uint8_t> wrapped(content, content + 16);
    wrapper.decrypt(wrapped.data(), wrapped.size());
    Encryption image;
    image.setKey(content, sizeof content);
    std::vector<std::uint8_t> signature(kSignatureCheckText, kSignatureCheckText + 32);
    image.encrypt(signature.data(), signature.size());

    QV2Fixture f = randomFixture(30, 20, 1, 3, 8, 20);
    // Written before the encipher hook is set, so the plain and the locked file hold the same
    // coefficients.
    const Bytes plain = QV2TestWriter::write(f);
    // Both hooks refer to local objects, which must live until the locked file has been written.
    f.encipher = [&](std::uint8_t* data, std::size_t n) { image.encrypt(data, n); };
    f.addMetadata = [&](NVIMetadataDatabase& db) {
        db.setVectorByTag<std::uint8_t>(NVI_METADATA_UINT8, kTagImageKey, wrapped.data(), 16);
        db.setVectorByTag<std::uint8_t>(NVI_METADATA_UINT8, kTagImageSignature, signature.data(), 32);
    };
    const Bytes locked = QV2TestWriter::write(f);
    ReaderPtr reader;
    // Opening needs no key: the lock is reported, and only reading pixels asks for the key text.
    ASSERT_EQ(openReader(locked, reader), NV_SUCCESS);
    EXPECT_TRUE(reader->isLocked());
    const NVIScene whole(0, 0, 30, 20, 1.0);
    std::vector<std::uint8_t> pixels, expected;
    // No provider, on every request until one is there.
    EXPECT_EQ(readScene(*reader, whole, 0, pixels), 4011);
    EXPECT_EQ(readScene(*reader, whole, 0, pixels), 4011);
    {
        // Each provider lives in its own block, so that it is gone before the next one registers.
        ScopedProvider wrong("not the key text of this image at all....");
        EXPECT_EQ(readScene(*reader, whole, 0, pixels), 4006);
    }
    {
        // A text of 73 characters gets a status of its own, distinct from that of a wrong text.
        ScopedProvider tooLong(std::string(73, 'k'));
        EXPECT_EQ(readScene(*reader, whole, 0, pixels), 4009);
    }
    {
        // The earlier failures leave no trace: the same reader unlocks as soon as the right text
        // is there.
        ScopedProvider right(keyText);
        EXPECT_EQ(readScene(*reader, whole, 0, pixels), NV_SUCCESS);
    }
    // Once unlocked the reader keeps its key.
    EXPECT_EQ(readScene(*reader, whole, 64, pixels), NV_SUCCESS);
    ReaderPtr plainReader;
    ASSERT_EQ(openReader(plain, plainReader), NV_SUCCESS);
    ASSERT_EQ(readScene(*plainReader, whole, 0, expected), NV_SUCCESS);
    // The pixels come from the last read, made after the provider was gone.
    EXPECT_EQ(pixels, expected);
}

TEST(QV2Reader, EmbeddedImageDecodesAsTheFile)
{
    QV2Fixture f = randomFixture(50, 40, 2, 3, 12, 25);
    f.tilesAcross = 2;
    const Bytes qv2 = QV2TestWriter::write(f);
    auto container = streamOf();
    QV3FilePacketWriter writer(*container, QV3Version::qv4Version(), true);
    ASSERT_EQ(writer.begin(), NV_SUCCESS);
    std::int64_t lengthAt = 0;
    const QV3PacketType type(QV3QV2Packet::typeIndex == 0 ? 7 : 7, 0, 0, 1, 0, 0);
    // The length is not final yet, so the place of its field is kept in lengthAt and patched once
    // the body is written.
    ASSERT_EQ(type.write(*container, lengthAt), NV_SUCCESS);
    const std::int64_t bodyAt = container->tell();
    container->write(qv2.data(), std::uint32_t(qv2.size()));
    // A copy, because the original is const and patchLength is called on a changeable object.
    QV3PacketType patcher = type;
    ASSERT_EQ(patcher.patchLength(*container, lengthAt, qv2.size()), NV_SUCCESS);
    // Writing left the stream at its end; loading starts from the beginning.
    container->seek(0, NVIOStreamInf::Start);

    QV3PacketDB db;
    ASSERT_EQ(db.load(*container), NV_SUCCESS);
    DBObject* object = nullptr;
    ASSERT_EQ(db.findObject(QV3PacketType(7, QV3PacketType::kAny, QV3PacketType::kAny, QV3PacketType::kAny, 0, 0),
                            object),
              NV_SUCCESS);
    auto* packet = dynamic_cast<QV3QV2Packet*>(object);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->getBodyStart(), bodyAt);

    // Declared after the stream and the packet database it is given, and therefore released before
    // both.
    ReaderPtr embedded(QV2ImageReader::create());
    // Tiles cached and the stream kept open, unlike the file's reader.
    ASSERT_EQ(embedded->initializeEmbedded(*container, *packet, 4, 2), NV_SUCCESS);
    ReaderPtr file;
    ASSERT_EQ(openReader(qv2, file), NV_SUCCESS);
    // Full size, one level down and one doubling. The size is asked of the file's reader and used
    // for both, and the pixels must be equal to the byte.
    for (double mag : {1.0, 0.5, 2.0}) {
        std::uint32_t w, h;
        ASSERT_EQ(file->getDimsAtMag(mag, w, h), NV_SUCCESS);
        std::vector<std::uint8_t> a, b;
        ASSERT_EQ(readScene(*embedded, NVIScene(0, 0, w, h, mag), 64, a), NV_SUCCESS);
        ASSERT_EQ(readScene(*file, NVIScene(0, 0, w, h, mag), 64, b), NV_SUCCESS);
        EXPECT_EQ(a, b) << mag;
    }
}

} // namespace
} // namespace Norvane
