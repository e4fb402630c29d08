// Packed packet headers (PPM/PPT), tile-part addresses (TLM) and precinct
// addresses (PLT): streams rewritten with packed headers decode every block
// as their originals, seeking reads only what a region or a reduced
// resolution needs and decodes the same blocks, and damaged segments give
// clean errors.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "PackedHeaderStreams.h"
#include "CodestreamTestSupport.h"
#include "orr/codestream/markers/ord_pointer_servers.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/coding/ord_block_decoder.h"

using namespace codec_test;
using codestream_test::Bytes;
using codestream_test::VectorSource;
using namespace packed_streams;

namespace {

// A seekable source (not in memory) that counts the bytes it delivers.
class CountingSource : public VectorSource {
public:
    CountingSource(Bytes data, int caps)
        : VectorSource(std::move(data), caps)
    {
    }
    int read(std::uint8_t* buf, int n) override
    {
        int got = VectorSource::read(buf, n);
        bytes_read += got;
        return got;
    }
    long bytes_read = 0;
};

constexpr int SEEKABLE = ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE;
constexpr int SEQUENTIAL = ORR_SOURCE_CAP_SEQUENTIAL;

using BlockKey = std::vector<int>; // tile y, x, component, resolution, band, block y, x
using Blocks = std::map<BlockKey, std::vector<std::int32_t>>;

struct Decoded {
    Blocks blocks;
    long bytes_read = 0;
};

// Opens every valid tile of an open code-stream and decodes every valid
// block.
Blocks walkBlocks(orr_codestream& cs)
{
    Blocks blocks;
    auto decoder = ord_block_decoder::create();
    orr_dims tiles;
    cs.get_valid_tiles(tiles);
    for (int ty = 0; ty < tiles.size.y; ty++)
        for (int tx = 0; tx < tiles.size.x; tx++) {
            orr_coords ti(tiles.pos.y + ty, tiles.pos.x + tx);
            orr_tile t = cs.open_tile(ti);
            for (int c = 0; c < t.get_num_components(); c++) {
                orr_tile_component tc = t.access_component(c);
                for (int r = 0; r < tc.get_num_resolutions(); r++) {
                    orr_resolution res = tc.access_resolution(r);
                    int min_band = 0, num_bands = res.get_valid_band_indices(min_band);
                    for (int b = min_band; b < min_band + num_bands; b++) {
                        orr_subband band = res.access_subband(b);
                        orr_dims valid;
                        band.get_valid_blocks(valid);
                        for (int y = 0; y < valid.size.y; y++)
                            for (int x = 0; x < valid.size.x; x++) {
                                orr_coords bi(valid.pos.y + y, valid.pos.x + x);
                                orr_code_block* cb = band.open_block(bi);
                                decoder->decode(cb);
                                blocks[{ ti.y, ti.x, c, r, b, bi.y, bi.x }].assign(cb->sample_buffer,
                                    cb->sample_buffer + static_cast<std::ptrdiff_t>(cb->size.y) * cb->size.x);
                                band.close_block(cb);
                            }
                    }
                }
            }
            t.close();
        }
    return blocks;
}

// Decodes every valid block after the given restrictions (discard levels,
// and a region on the full-resolution canvas when given).
Decoded decodeBlocks(const Bytes& stream, int caps, int discard = 0, const orr_dims* region = nullptr)
{
    Decoded out;
    CountingSource source(stream, caps);
    orr_codestream cs;
    DestroyGuard guard { cs };
    cs.create(&source);
    if (discard > 0 || region != nullptr)
        cs.apply_input_restrictions(0, 0, discard, 0, region);
    out.blocks = walkBlocks(cs);
    out.bytes_read = source.bytes_read;
    return out;
}

void writeFile(const std::string& path, const Bytes& b)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// OpenJPEG's decoded image of a code-stream, as the bytes of a PGM file.
Bytes opjDecode(const TempDir& dir, const Bytes& stream, const std::string& name)
{
    std::string in = dir.path() + "/" + name + ".j2k", out = dir.path() + "/" + name + ".pgm";
    writeFile(in, stream);
    EXPECT_EQ(run("opj_decompress -quiet -i '" + in + "' -o '" + out + "' >/dev/null 2>&1"), 0) << name;
    return readFile(out);
}

} // namespace

// Streams rewritten with packed packet headers (PPM with headers and Nppm
// runs split over many segments, PPM segments stored in reverse Z order,
// PPT) decode every block as the original, through seekable and
// sequential sources; OpenJPEG decodes each rewrite as the original, which
// checks the rewriter.
TEST(CodecPacketPointers, PackedHeadersDecodeAsTheOriginal)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 256, 200, 1);
    const char* options[] = {
        "-SOP -EPH -n 4 -r 20,5,1",
        "-SOP -EPH -t 100,96 -TP R -p RPCL -c [64,64],[32,32] -b 16,16",
        "-SOP -EPH -t 128,128 -TP L -r 10,1 -M 5",
    };
    for (const char* opt : options) {
        SCOPED_TRACE(opt);
        Bytes original = opjCompress(dir, grey, opt);
        ASSERT_FALSE(original.empty());
        Parsed parsed = parseSopEph(original);
        Decoded want = decodeBlocks(original, SEQUENTIAL);
        ASSERT_FALSE(want.blocks.empty());
        Bytes reference = opjDecode(dir, original, "original");
        const orr_dims region(orr_coords(120, 150), orr_coords(50, 60));
        const Blocks want_region = decodeBlocks(original, SEQUENTIAL, 0, &region).blocks;
        struct Variant {
            const char* name;
            Packing packing;
            size_t chunk;
        };
        for (const Variant& v : { Variant { "ppm", Packing::ppm, 60000 }, Variant { "ppm_small", Packing::ppm, 97 },
                 Variant { "ppm_reversed", Packing::ppm_reversed, 150 }, Variant { "ppt", Packing::ppt, 60000 },
                 Variant { "ppt_small", Packing::ppt, 40 } }) {
            SCOPED_TRACE(v.name);
            Bytes packed = rewrite(parsed, v.packing, v.chunk);
            EXPECT_EQ(opjDecode(dir, packed, v.name), reference);
            for (int caps : { SEQUENTIAL, SEEKABLE }) {
                Decoded got = decodeBlocks(packed, caps);
                EXPECT_TRUE(got.blocks == want.blocks) << "caps " << caps;
            }
            // Tiles outside a region are passed over with their packed
            // headers.
            EXPECT_TRUE(decodeBlocks(packed, SEEKABLE, 0, &region).blocks == want_region);
        }
    }
}

// A persistent code-stream that unloads its closed tiles reads them again,
// each with its own packed headers: first a region's tile out of stream
// order, then all of them.
TEST(CodecPacketPointers, UnloadedTilesReadTheirOwnPackedHeadersAgain)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 96, 80, 1);
    Bytes original = opjCompress(dir, grey, "-SOP -EPH -n 3 -t 32,32 -TP R -r 10,1");
    ASSERT_FALSE(original.empty());
    const Blocks want = decodeBlocks(original, SEQUENTIAL).blocks;
    const orr_dims corner(orr_coords(70, 70), orr_coords(10, 20));
    const Blocks want_corner = decodeBlocks(original, SEQUENTIAL, 0, &corner).blocks;
    const Parsed parsed = parseSopEph(original);
    for (Packing packing : { Packing::ppm, Packing::ppt }) {
        SCOPED_TRACE(packing == Packing::ppm ? "ppm" : "ppt");
        CountingSource source(rewrite(parsed, packing, 97), SEEKABLE);
        orr_codestream cs;
        DestroyGuard guard { cs };
        cs.create(&source);
        cs.set_persistent();
        EXPECT_TRUE(walkBlocks(cs) == want);
        cs.set_tile_unloading_threshold(0);
        cs.apply_input_restrictions(0, 0, 0, 0, &corner);
        EXPECT_TRUE(walkBlocks(cs) == want_corner);
        cs.set_tile_unloading_threshold(0);
        cs.apply_input_restrictions(0, 0, 0, 0, nullptr);
        EXPECT_TRUE(walkBlocks(cs) == want);
    }
}

// Damaged packed headers give the codec's own errors.
TEST(CodecPacketPointers, DamagedPackedHeadersAreRefused)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 64, 64, 1);
    Parsed parsed = parseSopEph(opjCompress(dir, grey, "-SOP -EPH -n 3 -t 32,32"));
    ASSERT_EQ(parsed.tparts.size(), 4u);
    Bytes ppm = rewrite(parsed, Packing::ppm);
    Bytes ppt = rewrite(parsed, Packing::ppt);
    size_t ppm_at = ppm.size();
    for (size_t p = 2; p + 1 < ppm.size(); p += 2 + static_cast<size_t>(be16(ppm, p + 2)))
        if (be16(ppm, p) == 0xFF60) {
            ppm_at = p;
            break;
        }
    ASSERT_LT(ppm_at, ppm.size());
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* error;
    };
    std::vector<Case> cases = {
        { "Nppm of 2^31",
            [&] {
                Bytes s = ppm;
                s[ppm_at + 5] = 0x80;
                return s;
            },
            "Insufficient packet header data in PPM marker segments, or else Nppm values must be incorrect!" },
        { "Nppm one short",
            [&] {
                Bytes s = ppm;
                s[ppm_at + 8]--;
                return s;
            },
            "Exhausted PPM/PPT marker segment data while attempting to parse a packet header!" },
        { "two segments with Zppm 0",
            [&] {
                Bytes s = ppm;
                size_t len = static_cast<size_t>(be16(s, ppm_at + 2));
                Bytes copy(s.begin() + static_cast<long>(ppm_at), s.begin() + static_cast<long>(ppm_at + 2 + len));
                s.insert(s.begin() + static_cast<long>(ppm_at), copy.begin(), copy.end());
                return s;
            },
            "Found multiple PPM/PPT marker segments with identical Zppt/Zppm indices" },
        { "empty PPM",
            [&] {
                Bytes s = ppm;
                Bytes empty { 0xFF, 0x60, 0x00, 0x02 };
                s.insert(s.begin() + static_cast<long>(ppm_at), empty.begin(), empty.end());
                return s;
            },
            "PPM/PPT marker segments must be at least 3 bytes long!" },
        { "PPM with PPT",
            [&] {
                Bytes s = ppt;
                size_t at = 2;
                while (be16(s, at) != 0xFF90)
                    at += 2 + static_cast<size_t>(be16(s, at + 2));
                Bytes seg { 0xFF, 0x60, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00 };
                s.insert(s.begin() + static_cast<long>(at), seg.begin(), seg.end());
                return s;
            },
            "Use of both PPM and PPT marker segments is illegal!" },
        { "PPT short of its last header",
            [&] {
                Parsed cut = parsed;
                cut.tparts[0].packets.back().header.pop_back();
                cut.tparts[0].packets.back().header.pop_back();
                return rewrite(cut, Packing::ppt);
            },
            "Exhausted PPM/PPT marker segment data while attempting to parse a packet header!" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = c.make();
        std::string text = errorText([&] { decodeBlocks(s, SEEKABLE); });
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
}

// Streams with TLM and PLT through a seekable source: a region or a reduced
// resolution reads far fewer bytes than the stream holds and decodes the
// same blocks as a full sequential read; without restrictions seeking
// decodes every block as the sequential read does.
TEST(CodecPacketPointers, SeekingReadsOnlyWhatIsNeeded)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm", rgb = dir.path() + "/rgb.ppm";
    writePnm(grey, 512, 512, 1);
    writePnm(rgb, 384, 256, 3);
    // Small precincts at every resolution put a reduced resolution's
    // packets all over a position-dominant stream, and a single precinct per
    // resolution leaves a region nothing to skip: each stream is cut only
    // in the ways that can save reading.
    struct Case {
        const std::string* input;
        std::string options;
        bool discard;
        bool region = true;
    };
    const Case cases[] = {
        { &grey, "-t 128,128 -TLM -PLT -p RPCL -c [64,64],[32,32] -b 16,16", true },
        { &grey, "-t 256,256 -TP R -TLM -PLT -p RPCL -r 20,5,1 -c [64,64],[32,32] -b 16,16", true },
        { &rgb, "-TLM -PLT -p PCRL -c [64,64],[32,32] -b 16,16 -SOP -EPH", false },
        { &rgb, "-TLM -PLT -p PCRL -r 10,1 -b 16,16", true, false },
        { &rgb, "-t 128,128 -TP C -TLM -PLT -p CPRL -r 10,1 -c [32,32] -b 16,16", false },
        { &rgb, "-t 128,128 -TP R -TLM -PLT -p CPRL -r 10,1 -b 16,16", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Bytes s = opjCompress(dir, *c.input, c.options);
        ASSERT_FALSE(s.empty());
        Decoded full = decodeBlocks(s, SEQUENTIAL);
        EXPECT_TRUE(decodeBlocks(s, SEEKABLE).blocks == full.blocks);
        orr_dims region(orr_coords(40, 136), orr_coords(30, 40));
        for (int discard : { 0, 3 }) {
            SCOPED_TRACE(discard);
            if (discard > 0 ? !c.discard : !c.region)
                continue;
            const orr_dims* r = discard == 0 ? &region : nullptr;
            Decoded part = decodeBlocks(s, SEEKABLE, discard, r);
            Decoded seq = decodeBlocks(s, SEQUENTIAL, discard, r);
            ASSERT_FALSE(part.blocks.empty());
            EXPECT_TRUE(part.blocks == seq.blocks);
            for (const auto& [key, samples] : part.blocks) {
                auto it = full.blocks.find(key);
                ASSERT_NE(it, full.blocks.end());
                EXPECT_TRUE(it->second == samples);
            }
            EXPECT_LT(part.bytes_read * 3, static_cast<long>(s.size()))
                << "read " << part.bytes_read << " of " << s.size();
        }
    }
}

// Packet lengths in LRCP order with several layers cannot give precinct
// addresses; they are dropped silently and the stream is read in order.
TEST(CodecPacketPointers, UnusablePacketLengthsAreIgnored)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 256, 256, 1);
    Bytes s = opjCompress(dir, grey, "-PLT -p LRCP -r 20,5,1 -c [64,64] -b 16,16");
    EXPECT_TRUE(decodeBlocks(s, SEEKABLE).blocks == decodeBlocks(s, SEQUENTIAL).blocks);
}

namespace {

// Offsets of the marker segments with `code`: in the main header, or in
// the tile-part headers (following the tile-part lengths).
std::vector<size_t> segmentsAt(const Bytes& s, int code)
{
    std::vector<size_t> at;
    size_t p = 2;
    while (p + 4 <= s.size() && be16(s, p) != 0xFF90) {
        if (be16(s, p) == code)
            at.push_back(p);
        p += 2 + static_cast<size_t>(be16(s, p + 2));
    }
    while (p + 12 <= s.size() && be16(s, p) == 0xFF90) {
        size_t sot = p;
        long psot = be32(s, p + 6);
        p += 12;
        while (p + 4 <= s.size() && be16(s, p) != 0xFF93) {
            if (be16(s, p) == code)
                at.push_back(p);
            p += 2 + static_cast<size_t>(be16(s, p + 2));
        }
        if (psot == 0)
            break;
        p = sot + static_cast<size_t>(psot);
    }
    return at;
}

} // namespace

// A TLM list's addresses are held for the whole read, at several times the
// bytes of its segments: they are booked against the decode limit, and a
// list the limit has no room for is not used (the tile-parts are found by
// walking, every block decoded alike) rather than held past it.
TEST(CodecPacketPointers, TileLengthListsAreBookedAgainstTheDecodeLimit)
{
    TempDir dir;
    const std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 512, 512, 1);
    const Bytes s = opjCompress(dir, grey, "-t 64,64 -TP R -TLM -p RPCL -r 10,1 -b 16,16");
    ASSERT_FALSE(s.empty());
    std::int64_t tparts = 0;
    size_t p = 2;
    while (p + 4 <= s.size() && be16(s, p) != 0xFF90)
        p += 2 + static_cast<size_t>(be16(s, p + 2));
    for (; p + 12 <= s.size() && be16(s, p) == 0xFF90 && be32(s, p + 6) > 0; p += static_cast<size_t>(be32(s, p + 6)))
        tparts++;
    ASSERT_GT(tparts, 64);
    const std::int64_t listed = tparts * ord_tpart_pointer_server::kEntryBytes;
    // The figure booked once the main header is read, and every block.
    const auto open = [&](bool pointers, std::int64_t limit, Blocks* blocks = nullptr) {
        VectorSource source(s, SEEKABLE);
        orr_codestream cs;
        DestroyGuard guard { cs };
        if (pointers)
            cs.create(&source, nullptr, nullptr, limit);
        else
            cs.create_without_pointers(&source, nullptr, nullptr, limit);
        const std::int64_t booked = cs.get_precinct_record_bytes();
        if (blocks != nullptr)
            *blocks = walkBlocks(cs);
        return booked;
    };
    const std::int64_t without = open(false, 0);
    Blocks all, walked;
    EXPECT_EQ(open(true, 0, &all) - without, listed);
    {
        // A list dropped for lack of room is said, as one that cannot be
        // followed is.
        RecordingSink errors, warnings;
        ScopedSinks sinks(&errors, &warnings);
        EXPECT_EQ(open(true, without + listed - 1, &walked), without);
        EXPECT_NE(warnings.text().find("The TLM segments of the main header cannot be used"), std::string::npos)
            << warnings.text();
    }
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(walked == all);
    RecordingSink errors, warnings;
    ScopedSinks sinks(&errors, &warnings);
    EXPECT_EQ(open(true, without + listed), without + listed);
    EXPECT_EQ(warnings.text(), "");
}

// Damaged TLM and PLT segments: errors where the information would mislead
// a seeking reader, the warning and sequential reading where the stream can
// still be read in order; a source that cannot seek never uses the lengths
// and decodes the damaged streams as the originals.
TEST(CodecPacketPointers, DamagedPointerSegments)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 128, 128, 1);
    const Bytes good = opjCompress(dir, grey, "-t 64,64 -TLM -PLT -p RPCL -r 10,1 -c [32,32] -b 16,16");
    const Blocks want = decodeBlocks(good, SEQUENTIAL).blocks;
    const std::vector<size_t> tlm = segmentsAt(good, 0xFF55), plt = segmentsAt(good, 0xFF58);
    ASSERT_EQ(tlm.size(), 1u);
    ASSERT_EQ(plt.size(), 4u);
    const size_t t = tlm[0];
    const int stlm = good[t + 5];
    const int st = (stlm >> 4) & 3, ptlm_bytes = (stlm & 0x40) ? 4 : 2;
    const size_t first_ptlm = t + 6 + static_cast<size_t>(st);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* message; // error, or warning when `decodes`
        bool decodes = false;
    };
    const std::vector<Case> cases = {
        { "Ptlm below 14", [&](Bytes& s) {
             for (int k = 0; k < ptlm_bytes; k++)
                 s[first_ptlm + static_cast<size_t>(k)] = 0;
             s[first_ptlm + static_cast<size_t>(ptlm_bytes) - 1] = 13;
         },
            "TLM marker segments contain one or more illegal lengths (< 14 bytes).", true },
        { "ST of 3", [&](Bytes& s) { s[t + 5] = static_cast<std::uint8_t>(stlm | 0x30); },
            "Illegal Stlm field encountered in TLM marker segment!" },
        { "TLM length not a whole number of entries", [&](Bytes& s) {
             s.insert(s.begin() + static_cast<long>(t + 6), 0);
             s[t + 3]++;
         },
            "Malformed TLM marker segment encountered in main header." },
        { "tile index beyond the tiles", [&](Bytes& s) {
             if (st == 0)
                 return;
             s[t + 6] = 0xFF;
             s[t + 5 + static_cast<size_t>(st)] = 0xFF;
         },
            "Illegal TLM marker segment data encountered in main header.  An illegal tile number" },
        // The list is checked where it is used: from the first place that
        // holds no SOT segment on, the tile-parts are found by walking.
        { "Ptlm pointing into a tile-part", [&](Bytes& s) { s[first_ptlm + static_cast<size_t>(ptlm_bytes) - 1] += 3; },
            "found by walking the code-stream", true },
        { "Iplt with its continuation bit on the last byte", [&](Bytes& s) {
             size_t end = plt[1] + 2 + static_cast<size_t>(be16(s, plt[1] + 2));
             s[end - 1] |= 0x80;
         },
            "Malformed PLT marker segment encountered in tile-part header." },
        { "Zplt out of order", [&](Bytes& s) { s[plt[0] + 4] = 1; },
            "PLT marker segments appear out of order within one or more tile-part headers." },
        { "PLT short of its last packet", [&](Bytes& s) {
             // Cut the last Iplt (k bytes) and make the tile-part that
             // much shorter, in its SOT and in TLM.
             size_t end = plt[2] + 2 + static_cast<size_t>(be16(s, plt[2] + 2));
             size_t first = end - 1;
             while (s[first - 1] & 0x80)
                 first--;
             int k = static_cast<int>(end - first);
             s.erase(s.begin() + static_cast<long>(first), s.begin() + static_cast<long>(end));
             s[plt[2] + 3] = static_cast<std::uint8_t>(s[plt[2] + 3] - k);
             size_t sot = plt[2];
             while (be16(s, sot) != 0xFF90)
                 sot--;
             long psot = be32(s, sot + 6) - k;
             s[sot + 8] = static_cast<std::uint8_t>(psot >> 8);
             s[sot + 9] = static_cast<std::uint8_t>(psot);
             size_t entry = first_ptlm + 2 * static_cast<size_t>(st + ptlm_bytes);
             s[entry + static_cast<size_t>(ptlm_bytes) - 1] = static_cast<std::uint8_t>(psot);
             s[entry + static_cast<size_t>(ptlm_bytes) - 2] = static_cast<std::uint8_t>(psot >> 8);
         },
            "Unexpectedly ran out of packet length information while processing tile-parts." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes s = good;
        c.damage(s);
        if (s == good)
            continue; // not applicable to the TLM form OpenJPEG wrote
        EXPECT_TRUE(decodeBlocks(s, SEQUENTIAL).blocks == want);
        if (c.decodes) {
            RecordingSink errors, warnings;
            ScopedSinks sinks(&errors, &warnings);
            EXPECT_TRUE(decodeBlocks(s, SEEKABLE).blocks == want);
            EXPECT_NE(warnings.text().find(c.message), std::string::npos) << warnings.text();
        } else
        {
            std::string text = errorText([&] { decodeBlocks(s, SEEKABLE); });
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
    }
}

// A persistent code-stream whose closed tiles were unloaded finds their
// tile-parts again, through TLM or through the addresses met reading the
// stream, and gives the same blocks a second time.
TEST(CodecPacketPointers, UnloadedTilesAreReadAgainThroughTileLengths)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 128, 128, 1);
    for (const char* tlm : { " -TLM", "" }) {
        SCOPED_TRACE(*tlm ? "TLM" : "no TLM");
        const Bytes s = opjCompress(dir, grey, std::string("-t 64,64 -TP R -PLT -p RPCL -r 10,1 -c [32,32] -b 16,16") + tlm);
        const Blocks want = decodeBlocks(s, SEQUENTIAL).blocks;
        CountingSource source(s, SEEKABLE);
        orr_codestream cs;
        DestroyGuard guard { cs };
        cs.create(&source);
        cs.set_persistent();
        EXPECT_TRUE(walkBlocks(cs) == want);
        cs.set_tile_unloading_threshold(0);
        Blocks again;
        EXPECT_EQ(errorText([&] { again = walkBlocks(cs); }), "<no error>");
        EXPECT_TRUE(again == want);
    }
}

// Without TLM, a region in the last tiles of a seekable stream passes the
// tile-parts before it by their lengths instead of reading their packets,
// and decodes the blocks the sequential read gives.
TEST(CodecPacketPointers, RegionWithoutTileLengthsSkipsEarlierTiles)
{
    TempDir dir;
    std::string grey = dir.path() + "/grey.pgm";
    writePnm(grey, 512, 512, 1);
    for (const char* options : { "-t 128,128", "-t 128,128 -TP R -r 20,5,1" }) {
        SCOPED_TRACE(options);
        const Bytes s = opjCompress(dir, grey, options);
        ASSERT_FALSE(s.empty());
        const orr_dims region(orr_coords(470, 470), orr_coords(30, 30));
        Decoded part = decodeBlocks(s, SEEKABLE, 0, &region);
        Decoded seq = decodeBlocks(s, SEQUENTIAL, 0, &region);
        ASSERT_FALSE(part.blocks.empty());
        EXPECT_TRUE(part.blocks == seq.blocks);
        EXPECT_LT(part.bytes_read * 3, static_cast<long>(s.size())) << "read " << part.bytes_read << " of " << s.size();
    }
}
