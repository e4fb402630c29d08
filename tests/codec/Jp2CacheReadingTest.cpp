#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "J2kDecodeSupport.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/jp2/jp2_source.h"
#include "Jp2TestSupport.h"

using namespace codec_test;

namespace {

const std::string kLead = "Error in Orrery File Format Support:\n";

constexpr int kPrecinct = jp2_data_bin_cache::PRECINCT;
constexpr int kTileHeader = jp2_data_bin_cache::TILE_HEADER;
constexpr int kMainHeader = jp2_data_bin_cache::MAIN_HEADER;
constexpr int kMetadata = jp2_data_bin_cache::METADATA;

std::uint32_t typeAt(const Bytes& b, std::size_t at)
{
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

// A placeholder for a box whose 8-byte header is `header`: flag 1 (its
// contents are in metadata bin `orig_bin`) and, with `codestream` >= 0, flag 4
// (it is code-stream `codestream` of the cache).
Bytes placeholder(const Bytes& header, std::int64_t orig_bin, std::int64_t codestream = -1)
{
    const std::uint32_t flags = (orig_bin >= 0 ? 1 : 0) | (codestream >= 0 ? 4 : 0);
    Bytes body = cat({be32(flags), be64(std::uint64_t(std::max<std::int64_t>(orig_bin, 0))), header});
    if (codestream >= 0)
        body = cat({body, be64(0), be32(8), text("jp2c"), be64(std::uint64_t(codestream))});
    return box("phld", body);
}

// A JP2 file as an image server hands it out: the top-level boxes in
// metadata bin 0, where each header super-box is replaced by a placeholder
// for its contents in a metadata bin of its own and the code-stream box by a
// placeholder for code-stream 0 held in that code-stream's main-header bin.
struct CachedFile {
    explicit CachedFile(const Bytes& file)
    {
        Bytes top;
        std::int64_t next_bin = 1;
        for (std::size_t at = 0; at + 8 <= file.size();) {
            const std::size_t length = typeAt(file, at);
            const std::uint32_t type = typeAt(file, at + 4);
            const Bytes header(file.begin() + at, file.begin() + at + 8);
            const Bytes contents(file.begin() + at + 8, file.begin() + at + length);
            if (type == jp2_box_type("jp2h")) {
                cache.put(kMetadata, 0, next_bin, contents);
                top = cat({top, placeholder(header, next_bin++)});
            } else if (type == jp2_codestream_4cc) {
                codestream = contents;
                cache.put(kMainHeader, 0, 0, contents);
                top = cat({top, placeholder(header, -1, 0)});
            } else {
                top = cat({top, Bytes(file.begin() + at, file.begin() + at + length)});
            }
            at += length;
        }
        cache.put(kMetadata, 0, 0, top);
        src.open(&cache);
    }
    MemoryBinCache cache;
    jp2_family_src src;
    Bytes codestream;
};

struct Line {
    std::int64_t offset;
    std::string type;
};

std::vector<Line> lines(const std::string& walk)
{
    std::vector<Line> out;
    std::istringstream in(walk);
    std::string depth, offset, length, type;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        fields >> depth >> offset >> length;
        std::getline(fields, type);
        out.push_back({std::stoll(offset), type.substr(1)});
    }
    return out;
}

std::string typeOf(const jp2_input_box& box)
{
    const std::uint32_t t = box.get_box_type();
    return {char(t >> 24), char(t >> 16), char(t >> 8), char(t)};
}

TEST(Jp2CacheReading, CachedFileReadsAsTheFileItCameFrom)
{
    TempDir dir;
    const std::string path = opjImage(dir, "rgb", "rgb.jp2");
    const Bytes file = readFile(path);
    CachedFile cached(file);
    MemoryFamily plain(file);
    const std::string walk = walkBoxes(plain.src);
    // The same boxes at the same file positions; the code-stream's length is
    // open in the cache, where its data-bins keep growing.
    const std::string jp2c_length = " " + std::to_string(cached.codestream.size() + 8) + " jp2c";
    std::string expected = walk;
    ASSERT_NE(expected.find(jp2c_length), std::string::npos);
    expected.replace(expected.find(jp2c_length), jp2c_length.size(), " 0 jp2c");
    EXPECT_EQ(walkBoxes(cached.src), expected);
    EXPECT_TRUE(cached.src.top_level_cached());
    EXPECT_TRUE(cached.src.codestream_header_cached(0));
    EXPECT_FALSE(cached.src.codestream_header_cached(1));

    // The code-stream box reads the main-header data-bin and is a cached
    // source for the code-stream machinery.
    jp2_input_box box;
    ASSERT_TRUE(findBox(box, nullptr, &cached.src, "jp2c"));
    EXPECT_EQ(box.get_capabilities(), ORR_SOURCE_CAP_CACHED | ORR_SOURCE_CAP_SEEKABLE);
    EXPECT_EQ(box.equivalent_codestream_id(), 0);
    EXPECT_TRUE(box.contents_complete());
    EXPECT_EQ(readAll(box), cached.codestream);
    EXPECT_FALSE(box.hold_in_memory(1 << 20));
    EXPECT_TRUE(box.close());

    // Every box, sub-boxes of a placeholder's original included, opens at its
    // file position alone.
    for (const Line& line : lines(walk)) {
        SCOPED_TRACE(line.offset);
        jp2_input_box at;
        ASSERT_TRUE(at.open(&cached.src, jp2_locator(line.offset)));
        EXPECT_EQ(typeOf(at), line.type);
        EXPECT_EQ(at.get_locator().file_pos, line.offset);
    }
}

// A plain JP2 source over a cache reads its header only once the
// code-stream's main header has arrived whole, and then stands on it.
TEST(Jp2CacheReading, PlainSourceWaitsForTheMainHeader)
{
    TempDir dir;
    const Bytes file = readFile(opjImage(dir, "rgb", "rgb.jp2"));
    CachedFile cached(file);
    const Bytes main_header = cached.codestream;
    cached.cache.put(kMainHeader, 0, 0, Bytes(main_header.begin(), main_header.begin() + 20), false);
    cached.src.refresh_cache_state();
    jp2_source src;
    ASSERT_TRUE(src.open(&cached.src));
    EXPECT_FALSE(src.read_header());
    EXPECT_FALSE(src.read_header()); // asked again: still waiting

    cached.cache.put(kMainHeader, 0, 0, main_header, true);
    cached.src.refresh_cache_state();
    ASSERT_TRUE(src.read_header());
    EXPECT_EQ(src.access_dimensions().get_num_components(), 3);
    EXPECT_EQ(readAll(src), main_header);
}

TEST(Jp2CacheReading, FilePositionsThatCannotBeReachedAreRefused)
{
    TempDir dir;
    const Bytes file = readFile(opjImage(dir, "grey", "grey.jp2"));
    CachedFile cached(file);
    MemoryFamily plain(file);
    std::int64_t jp2h = -1, jp2c = -1;
    for (const Line& line : lines(walkBoxes(plain.src))) {
        if (line.type == "jp2h")
            jp2h = line.offset;
        if (line.type == "jp2c")
            jp2c = line.offset;
    }
    ASSERT_GE(jp2h, 0);
    ASSERT_GE(jp2c, 0);
    const std::string invalid = kLead + "Invoking `jp2_input_box::open' with a `jp2_locator' object which "
                                        "references an invalid original file location.";
    const std::string hidden = kLead + "Unable to dereference file offset in the `jp2_locator' object supplied to "
                                       "`jp2_input_box::open'.  The server is deliberately preventing access to the "
                                       "original box in which the file offset resides.";
    const struct {
        std::int64_t offset;
        std::string error;
    } cases[] = {
        {jp2h + 3, invalid},            // inside the header of a top-level box
        {jp2h + 8 + 2, invalid},        // inside the header of its first sub-box
        {jp2c + 8, hidden},             // in a code-stream that only has an equivalent
        {std::int64_t(file.size()) + 5, ""}, // past the data: nothing to open
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        jp2_input_box box;
        bool opened = true;
        EXPECT_EQ(errorOrEmpty([&] { opened = box.open(&cached.src, jp2_locator(c.offset)); }), c.error);
        EXPECT_FALSE(box.exists());
        if (c.error.empty()) {
            EXPECT_FALSE(opened);
        }
    }
}

TEST(Jp2CacheReading, IncompleteBinsAnswerNotYet)
{
    // An XML box and an association whose label sub-box is all there, in
    // data-bins the cache does not hold completely yet.
    const Bytes xml = box("xml ", text("<a>0123456789</a>"));
    const Bytes asoc = box("asoc", cat({box("lbl ", text("label")), box("xml ", text("<b/>"))}));
    const Bytes top = cat({xml, asoc});
    MemoryBinCache cache;
    jp2_family_src src;
    src.open(&cache);
    // Only the first box and the first sub-box of the association so far.
    const std::size_t part = xml.size() + 8 + 13;
    cache.put(kMetadata, 0, 0, Bytes(top.begin(), top.begin() + std::ptrdiff_t(part)), false);
    EXPECT_FALSE(src.top_level_cached());

    jp2_input_box box;
    ASSERT_TRUE(box.open(&src, jp2_locator()));
    EXPECT_TRUE(box.contents_complete()); // all of its bytes are there
    box.close();
    ASSERT_TRUE(box.open_next());
    EXPECT_EQ(typeOf(box), "asoc");
    EXPECT_FALSE(box.contents_complete()); // a super-box: its sub-boxes are not all there
    jp2_input_box sub;
    ASSERT_TRUE(sub.open(&box));
    EXPECT_EQ(typeOf(sub), "lbl ");
    EXPECT_TRUE(sub.contents_complete());
    sub.close();
    EXPECT_FALSE(sub.open_next()); // the next header has not arrived
    box.close();
    EXPECT_FALSE(box.open_next());

    // Once the rest arrives (the cache state refreshed), the walk goes on.
    cache.put(kMetadata, 0, 0, top, true);
    src.refresh_cache_state();
    EXPECT_TRUE(src.top_level_cached());
    ASSERT_TRUE(findBox(box, nullptr, &src, "asoc"));
    EXPECT_TRUE(box.contents_complete());
    ASSERT_TRUE(findBox(sub, &box, nullptr, "xml "));
    EXPECT_EQ(readAll(sub), text("<b/>"));
}

TEST(Jp2CacheReading, CompleteBinEndingInsideABox)
{
    const std::string error = kLead + "Cached data-bin appears to be complete yet terminates prior to the end of "
                                      "the current JP2 box.";
    // A box that declares 20 bytes of contents, of which the complete bin
    // holds 6; a rubber-length box simply ends with its bin.
    for (const bool rubber : {false, true}) {
        SCOPED_TRACE(rubber);
        MemoryBinCache cache;
        cache.put(kMetadata, 0, 0, boxWithLength(rubber ? 0 : 28, "xml ", text("abcdef")));
        jp2_family_src src;
        src.open(&cache);
        jp2_input_box box;
        ASSERT_TRUE(box.open(&src, jp2_locator()));
        std::uint8_t buf[32];
        if (!rubber) {
            EXPECT_EQ(errorOrEmpty([&] { box.read(buf, sizeof(buf)); }), error);
            continue;
        }
        EXPECT_EQ(box.read(buf, sizeof(buf)), 6);
        EXPECT_EQ(box.bytes_left(), 0);
        EXPECT_TRUE(box.close());
    }
}

TEST(Jp2CacheReading, CodestreamBoxSwitchesBetweenItsDataBins)
{
    MemoryBinCache cache;
    // A placeholder for code-streams 3 and 4 (flags 4 | 8).
    const Bytes phld = box("phld", cat({be32(4 | 8), be64(0), be32(0), text("jp2c"), be64(0), be32(8),
                                        text("jp2c"), be64(3), be32(2)}));
    cache.put(kMetadata, 0, 0, phld);
    cache.put(kMainHeader, 3, 0, text("main3"));
    cache.put(kMainHeader, 4, 0, text("main4"), false);
    cache.put(kTileHeader, 3, 7, text("tile7"));
    cache.put(kTileHeader, 3, 8, text("tile8..."), false);
    cache.put(kPrecinct, 3, 42, text("precinct"), false);
    jp2_family_src src;
    src.open(&cache);
    jp2_input_box box;
    ASSERT_TRUE(box.open(&src, jp2_locator()));
    EXPECT_EQ(typeOf(box), "jp2c");
    EXPECT_EQ(box.equivalent_codestream_id(), 3);
    EXPECT_EQ(readAll(box), text("main3"));

    EXPECT_TRUE(box.select_tile_header_bin(7));
    EXPECT_EQ(box.bytes_left(), 5);
    EXPECT_EQ(readAll(box), text("tile7"));
    EXPECT_FALSE(box.select_tile_header_bin(8)); // not all there yet
    EXPECT_EQ(box.bytes_left(), -1);
    EXPECT_EQ(readAll(box), text("tile8..."));
    EXPECT_TRUE(box.select_precinct(42)); // as the code-stream asks for it
    EXPECT_EQ(readAll(box), text("precinct"));
    EXPECT_FALSE(box.select_tile_header(9, 10)); // none of it yet
    EXPECT_EQ(readAll(box), Bytes{});

    // Outside the placeholder's range: refused, the box reads on as before.
    for (const std::int64_t outside : {2, 5, -1}) {
        EXPECT_FALSE(box.select_codestream_bin(outside, false));
        EXPECT_EQ(box.equivalent_codestream_id(), 3);
    }
    EXPECT_TRUE(box.select_codestream_bin(4, false));
    EXPECT_EQ(readAll(box), text("main4"));
    EXPECT_FALSE(box.select_codestream_bin(4, true)); // held, but not complete
    EXPECT_TRUE(box.select_codestream_bin(3, true));
    EXPECT_EQ(readAll(box), text("main3"));

    // None of this for a box of a plain source.
    MemoryFamily plain(codec_test::box("jp2c", text("x")));
    jp2_input_box plain_box;
    ASSERT_TRUE(plain_box.open(&plain.src, jp2_locator()));
    EXPECT_FALSE(plain_box.select_tile_header_bin(0));
    EXPECT_FALSE(plain_box.select_precinct_bin(0));
    EXPECT_FALSE(plain_box.select_codestream_bin(0, false));
    EXPECT_EQ(readAll(plain_box), text("x"));
}

} // namespace

namespace {

std::uint32_t be16At(const Bytes& b, std::size_t at)
{
    return (std::uint32_t(b[at]) << 8) | b[at + 1];
}

// A code-stream as an image server hands it to a client: its main header,
// one header data-bin per tile (the tile-part header segments but SOT, SOD
// and the packet lengths) and one data-bin per precinct holding its packets
// layer after layer, found by the packet lengths (PLT) of an LRCP stream with
// one precinct per resolution. Code-stream 0 of the cache, reached through a
// placeholder in metadata bin 0.
struct CachedCodestream {
    CachedCodestream(const Bytes& stream, int components, int resolutions, int layers, int tiles)
    {
        std::size_t at = 2;
        while (be16At(stream, at) != 0xFF90)
            at += 2 + be16At(stream, at + 2);
        cache.put(kMainHeader, 0, 0, Bytes(stream.begin(), stream.begin() + std::ptrdiff_t(at)));
        std::map<std::int64_t, Bytes> precincts;
        std::map<int, Bytes> headers;
        while (at + 12 <= stream.size() && be16At(stream, at) == 0xFF90) {
            const int tile = int(be16At(stream, at + 4));
            const std::size_t end = at + typeAt(stream, at + 6);
            std::vector<std::size_t> lengths;
            std::size_t p = at + 12;
            Bytes& header = headers[tile];
            for (; be16At(stream, p) != 0xFF93; p += 2 + be16At(stream, p + 2)) {
                const std::size_t seg_end = p + 2 + be16At(stream, p + 2);
                if (be16At(stream, p) != 0xFF58) {
                    header.insert(header.end(), stream.begin() + std::ptrdiff_t(p), stream.begin() + std::ptrdiff_t(seg_end));
                    continue;
                }
                std::size_t value = 0;
                for (std::size_t q = p + 5; q < seg_end; q++) {
                    value = (value << 7) | (stream[q] & 0x7F);
                    if (!(stream[q] & 0x80)) {
                        lengths.push_back(value);
                        value = 0;
                    }
                }
            }
            p += 2;
            EXPECT_EQ(int(lengths.size()), layers * resolutions * components);
            for (std::size_t k = 0; k < lengths.size(); k++) {
                const std::int64_t r = std::int64_t(k) / components % resolutions;
                const std::int64_t c = std::int64_t(k) % components;
                Bytes& bin = precincts[(r * components + c) * tiles + tile];
                bin.insert(bin.end(), stream.begin() + std::ptrdiff_t(p), stream.begin() + std::ptrdiff_t(p + lengths[k]));
                p += lengths[k];
            }
            EXPECT_EQ(p, end);
            at = end;
        }
        for (const auto& [tile, header] : headers)
            cache.put(kTileHeader, 0, tile, header);
        for (const auto& [id, bin] : precincts)
            cache.put(kPrecinct, 0, id, bin);
        cache.put(kMetadata, 0, 0, placeholder(cat({be32(0), text("jp2c")}), -1, 0));
        src.open(&cache);
    }
    // Decodes code-stream 0 through the cache.
    DecodeResult decode()
    {
        jp2_input_box box;
        EXPECT_TRUE(box.open(&src, jp2_locator()));
        EXPECT_EQ(box.get_capabilities() & ORR_SOURCE_CAP_CACHED, ORR_SOURCE_CAP_CACHED);
        return decodeSource(box, DecodeOptions());
    }
    MemoryBinCache cache;
    jp2_family_src src;
};

TEST(Jp2CacheReading, CodestreamFromDataBinsDecodesAsFromTheFile)
{
    TempDir dir;
    const std::string pnm = dir.path() + "/in.ppm";
    writePnm(pnm, 70, 50, 3);
    // 2 x 2 tiles, 3 resolutions, 2 layers (the last one lossless).
    const Bytes stream = opjCompress(dir, pnm, "-t 40,32 -n 3 -r 8,1 -p LRCP -PLT");
    ASSERT_FALSE(stream.empty());
    const DecodeResult expected = decodeCodestream(stream.data(), stream.size(), DecodeOptions());
    ASSERT_TRUE(expected.complete);

    CachedCodestream cached(stream, 3, 3, 2, 4);
    const DecodeResult got = cached.decode();
    EXPECT_TRUE(got.complete);
    ASSERT_EQ(got.planes.size(), expected.planes.size());
    for (std::size_t c = 0; c < got.planes.size(); c++)
        EXPECT_EQ(got.planes[c].samples, expected.planes[c].samples) << "component " << c;
    // Every tile header and precinct came from its own data-bin.
    EXPECT_EQ(cached.cache.selected[kTileHeader].size(), 4u);
    EXPECT_EQ(cached.cache.selected[kPrecinct].size(), 3u * 3u * 4u);

    // Data that has not all arrived: a tile without its header, precincts
    // holding only their first bytes. What is there decodes; nothing fails.
    CachedCodestream partial(stream, 3, 3, 2, 4);
    partial.cache.bins.erase({kTileHeader, 0, 3});
    for (auto& [key, bin] : partial.cache.bins)
        if (std::get<0>(key) == kPrecinct) {
            bin.bytes.resize(bin.bytes.size() / 3);
            bin.complete = false;
        }
    const DecodeResult some = partial.decode();
    ASSERT_EQ(some.planes.size(), expected.planes.size());
    EXPECT_NE(some.planes[0].samples, expected.planes[0].samples);
    EXPECT_EQ(some.planes[0].samples.size(), expected.planes[0].samples.size());
}

TEST(Jp2CacheReading, PersistentCodestreamUnloadsClosedTilesBeyondItsThreshold)
{
    TempDir dir;
    const std::string pnm = dir.path() + "/in.ppm";
    writePnm(pnm, 70, 50, 3);
    const Bytes stream = opjCompress(dir, pnm, "-t 40,32 -n 3 -r 8,1 -p LRCP -PLT");
    ASSERT_FALSE(stream.empty());
    // Tiles 0 and 1 are opened and closed, then tile 0 again: the header of a
    // tile that was unloaded comes from its data-bin once more. Closed tiles
    // are kept up to the threshold while their memory is within the cache
    // allowance.
    const struct {
        int threshold;
        int allowance;
        bool header_again;
    } cases[] = { { 0, 1 << 24, true }, { 1, 1 << 24, false }, { 64, 1 << 24, false }, { 64, 0, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold << " " << c.allowance);
        CachedCodestream cached(stream, 3, 3, 2, 4);
        jp2_input_box box;
        ASSERT_TRUE(box.open(&cached.src, jp2_locator()));
        orr_codestream cs;
        cs.create(&box);
        cs.set_persistent();
        cs.add_cache_allowance(c.allowance);
        cs.set_tile_unloading_threshold(c.threshold);
        for (int x : { 0, 1 }) {
            orr_tile tile = cs.open_tile(orr_coords(0, x));
            ASSERT_TRUE(tile.exists());
            tile.close();
        }
        cached.cache.selected.clear();
        orr_tile again = cs.open_tile(orr_coords(0, 0));
        EXPECT_TRUE(again.exists());
        again.close();
        EXPECT_EQ(cached.cache.selected[kTileHeader].count({ 0, 0 }), c.header_again ? 1u : 0u);
        cs.destroy();
    }
}

} // namespace
