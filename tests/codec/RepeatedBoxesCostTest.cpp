// A file may repeat a box or marker segment as often as its bytes allow, so
// every list built from such repeats must cost the same per copy however
// many copies there are. Each case makes a file with n and with 8n copies,
// reads it as the worker's reader does and compares the work: the list
// entries the codec touches, the heap allocations and the bytes and reads
// asked of the source. None is timed: each is a count that a busy machine
// cannot change, and a cost that grows with the count multiplies by about
// 64 where the copies multiply by 8.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "CodecFixtures.h"
#include "J2kDecodeSupport.h"
#include "Jp2TestSupport.h"
#include "PackedHeaderStreams.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jpx/jpx_codestream_source.h"
#include "orr/jp2/jpx/jpx_input_box.h"
#include "orr/jp2/jpx/jpx_layer_source.h"
#include "orr/jp2/jpx/jpx_source.h"
#include "orr/ord_list_steps.h"
#include "orr/params/orr_params.h"

using namespace codec_test;

namespace {

// A memory source that counts what is asked of it.
class CountingSource : public orr_compressed_source {
public:
    explicit CountingSource(const Bytes& data) : data_(data) {}
    int get_capabilities() override { return ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE; }
    int read(std::uint8_t* buf, int num_bytes) override
    {
        ++reads;
        const std::int64_t left = static_cast<std::int64_t>(data_.size()) - pos_;
        const int n = static_cast<int>(std::min<std::int64_t>(num_bytes, std::max<std::int64_t>(left, 0)));
        std::copy_n(data_.begin() + pos_, n, buf);
        pos_ += n;
        bytes += static_cast<std::uint64_t>(n);
        return n;
    }
    bool seek(std::int64_t offset) override
    {
        ++reads;
        pos_ = std::clamp<std::int64_t>(offset, 0, static_cast<std::int64_t>(data_.size()));
        return true;
    }
    std::int64_t get_pos() override { return pos_; }
    std::uint64_t reads = 0, bytes = 0;

private:
    const Bytes& data_;
    std::int64_t pos_ = 0;
};

struct Cost {
    std::uint64_t steps = 0, allocations = 0, reads = 0, bytes = 0;
};

Bytes repeat(int n, const Bytes& one)
{
    Bytes out;
    out.reserve(one.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out.insert(out.end(), one.begin(), one.end());
    return out;
}

Bytes signature() { return cat({be32(12), text("jP  "), be32(0x0D0A870A)}); }

Bytes ftyp(const char* brand)
{
    return box("ftyp", cat({text(brand), be32(0), text("jp2 "), text("jpx ")}));
}

Bytes ihdr() { return box("ihdr", cat({be32(16), be32(16), be16(1), Bytes{7, 7, 0, 0}})); }

Bytes colrGrey() { return box("colr", cat({Bytes{1, 0, 0}, be32(17)})); }

Bytes resc() { return box("resc", cat({be16(1), be16(1), be16(1), be16(1), Bytes{0, 0}})); }

// A 16 x 16 grey code-stream by opj_compress, made once.
const Bytes& codestream()
{
    static const Bytes bytes = [] {
        TempDir dir;
        const std::string pgm = dir.path() + "/grey.pgm";
        writePnm(pgm, 16, 16, 1);
        return opjCompress(dir, pgm, "-n 2");
    }();
    return bytes;
}

// A grey code-stream of w x h by opj_compress with `options`, made once.
const Bytes& greyStream(int w, int h, const std::string& options)
{
    static std::map<std::string, Bytes> made;
    const std::string key = std::to_string(w) + "x" + std::to_string(h) + " " + options;
    auto it = made.find(key);
    if (it == made.end()) {
        TempDir dir;
        const std::string pgm = dir.path() + "/grey.pgm";
        writePnm(pgm, w, h, 1);
        it = made.emplace(key, opjCompress(dir, pgm, options)).first;
    }
    return it->second;
}

// Where the first SOT marker of a code-stream starts (the end of its main
// header).
std::size_t firstSot(const Bytes& s)
{
    std::size_t p = 2;
    while (p + 4 <= s.size() && !(s[p] == 0xFF && s[p + 1] == 0x90))
        p += 2 + ((std::size_t(s[p + 2]) << 8) | s[p + 3]);
    return p;
}

Bytes segment(std::uint16_t code, const Bytes& body) { return cat({be16(code), be16(body.size() + 2), body}); }

// The one-tile code-stream with `extra` at the end of its main header.
Bytes withMainHeaderSegments(const Bytes& extra)
{
    const Bytes& s = codestream();
    Bytes out(s.begin(), s.begin() + static_cast<long>(firstSot(s)));
    return cat({out, extra, Bytes(s.begin() + static_cast<long>(firstSot(s)), s.end())});
}

// The one-tile code-stream with `extra` in its tile-part header, its length
// field grown to match.
Bytes withTilePartSegments(const Bytes& extra)
{
    const Bytes& s = codestream();
    const std::size_t sot = firstSot(s);
    Bytes out(s.begin(), s.begin() + static_cast<long>(sot + 12));
    std::uint32_t psot = (std::uint32_t(out[sot + 6]) << 24) | (out[sot + 7] << 16) | (out[sot + 8] << 8) | out[sot + 9];
    psot += static_cast<std::uint32_t>(extra.size());
    for (int i = 0; i < 4; ++i)
        out[sot + 6 + std::size_t(i)] = std::uint8_t(psot >> (24 - 8 * i));
    return cat({out, extra, Bytes(s.begin() + static_cast<long>(sot + 12), s.end())});
}

// The one-tile code-stream padded to more than n bytes by a comment.
Bytes paddedStream(int n)
{
    return withMainHeaderSegments(segment(0xFF64, cat({be16(1), Bytes(static_cast<std::size_t>(n), 'x')})));
}

Bytes plainJp2(const Bytes& header_extra, const Bytes& after = {})
{
    return cat({signature(), ftyp("jp2 "), box("jp2h", cat({ihdr(), colrGrey(), header_extra})),
                box("jp2c", codestream()), after});
}

Bytes jpx(const Bytes& body)
{
    const Bytes rreq = box("rreq", cat({Bytes{1, 0, 0}, be16(0), be16(0)}));
    return cat({signature(), ftyp("jpx "), rreq, box("jp2h", cat({ihdr(), colrGrey()})), body});
}

// What the worker's reader asks of a file: the code-stream count, the first
// layer's colour and channels and the code-stream it shows.
void openAsReader(jpx_source& jpx)
{
    int count = 0;
    jpx.count_codestreams(count);
    ASSERT_GT(count, 0);
    jpx_layer_source layer = jpx.access_layer(0);
    ASSERT_TRUE(layer.exists());
    EXPECT_TRUE(layer.access_colour(0).exists());
    EXPECT_GT(layer.access_channels().get_num_colours(), 0);
    EXPECT_TRUE(jpx.access_codestream(0).exists());
}

struct Case {
    const char* name;
    int n;
    std::function<Bytes(int)> make;
    // Extra use of the open source, after openAsReader.
    std::function<void(jpx_source&, int)> use = nullptr;
    // A raw code-stream, decoded whole instead.
    bool codestream = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Cost measure(const Case& c, int copies)
{
    const Bytes file = c.make(copies);
    CountingSource source(file);
    Cost cost;
    const std::uint64_t steps = ord_list_steps.load();
    const std::uint64_t allocations = allocationCount();
    const std::string error = errorText([&] {
        if (c.codestream) {
            const DecodeResult result = decodeSource(source, DecodeOptions());
            EXPECT_EQ(result.planes.size(), 1u);
            EXPECT_TRUE(result.complete);
            return;
        }
        jp2_family_src family;
        family.open(&source);
        jpx_source jpx;
        jpx.open(&family, false);
        openAsReader(jpx);
        if (c.use)
            c.use(jpx, copies);
        jpx.close();
    });
    EXPECT_EQ(error, "<no error>") << c.name << " with " << copies << " copies";
    cost.steps = ord_list_steps.load() - steps;
    cost.allocations = allocationCount() - allocations;
    cost.reads = source.reads;
    cost.bytes = source.bytes;
    return cost;
}

// What 8n copies may cost against n: eight times as much with room for the
// logarithmic growth of arrays and maps, plus a constant for the file's fixed
// part. A cost that grows with the count is 64 times as much.
void expectLinear(const char* what, const Case& c, std::uint64_t small, std::uint64_t large)
{
    EXPECT_LE(large, 10 * small + 1000) << c.name << ": " << what << " for " << c.n << " copies " << small
                                        << ", for " << 8 * c.n << " copies " << large;
}

class RepeatedBoxesCost : public ::testing::TestWithParam<Case> {};

TEST_P(RepeatedBoxesCost, CostPerCopyDoesNotGrowWithTheCount)
{
    const Case& c = GetParam();
    ASSERT_FALSE(codestream().empty());
    const Cost small = measure(c, c.n);
    const Cost large = measure(c, 8 * c.n);
    std::printf("%-22s n=%-6d steps %llu -> %llu, allocations %llu -> %llu, reads %llu -> %llu\n", c.name, c.n,
                static_cast<unsigned long long>(small.steps), static_cast<unsigned long long>(large.steps),
                static_cast<unsigned long long>(small.allocations),
                static_cast<unsigned long long>(large.allocations), static_cast<unsigned long long>(small.reads),
                static_cast<unsigned long long>(large.reads));
    expectLinear("list steps", c, small.steps, large.steps);
    expectLinear("allocations", c, small.allocations, large.allocations);
    expectLinear("source reads", c, small.reads, large.reads);
    expectLinear("bytes read", c, small.bytes, large.bytes);
}

const Case kCases[] = {
    {"colr in jp2h", 1000, [](int n) { return plainJp2(repeat(n, colrGrey())); },
     [](jpx_source& jpx, int n) {
         // The last description is reached as cheaply as the first.
         jpx_layer_source layer = jpx.access_layer(0);
         EXPECT_TRUE(layer.access_colour(n).exists());
         EXPECT_FALSE(layer.access_colour(n + 1).exists());
     }},
    {"colr in a layer", 1000,
     [](int n) {
         return jpx(cat({box("jplh", box("cgrp", repeat(n, colrGrey()))), box("jp2c", codestream())}));
     },
     [](jpx_source& jpx, int n) { EXPECT_TRUE(jpx.access_layer(0).access_colour(n - 1).exists()); }},
    {"resolution sub-boxes", 1000, [](int n) { return plainJp2(box("res ", repeat(n, resc()))); }},
    {"label", 1000, [](int n) { return plainJp2({}, repeat(n, box("lbl ", text("label")))); }},
    {"xml", 1000, [](int n) { return plainJp2({}, repeat(n, box("xml ", text("<a/>")))); }},
    {"uuid", 1000, [](int n) { return plainJp2({}, repeat(n, box("uuid", Bytes(20, 7)))); }},
    {"association children", 1000,
     [](int n) {
         return plainJp2({}, box("asoc", cat({box("lbl ", text("x")), repeat(n, box("xml ", text("<a/>")))})));
     }},
    {"free in jp2h", 1000, [](int n) { return plainJp2(repeat(n, box("free", {}))); }},
    {"code-stream boxes", 200, [](int n) { return jpx(repeat(n, box("jp2c", codestream()))); },
     [](jpx_source& jpx, int n) {
         for (int i = 0; i < n; ++i)
             EXPECT_TRUE(jpx.access_codestream(i).exists());
     }},
    {"code-stream headers", 200,
     [](int n) { return jpx(cat({repeat(n, box("jpch", ihdr())), repeat(n, box("jp2c", codestream()))})); },
     [](jpx_source& jpx, int n) {
         for (int i = 0; i < n; ++i)
             EXPECT_TRUE(jpx.access_codestream(i).exists());
     }},
    {"compositing layers", 200,
     [](int n) { return jpx(cat({repeat(n, box("jplh", Bytes{})), repeat(n, box("jp2c", codestream()))})); },
     [](jpx_source& jpx, int n) {
         int count = 0;
         jpx.count_compositing_layers(count);
         EXPECT_EQ(count, n);
         for (int i = 0; i < n; ++i)
             EXPECT_TRUE(jpx.access_layer(i).exists());
     }},
    {"fragments", 1000,
     [](int n) {
         // The code-stream (padded to at least n bytes by a comment) lies in
         // a free box byte by byte with a gap after each, and the fragment
         // table lists each byte as a fragment of its own.
         const Bytes stream = paddedStream(n);
         const Bytes head = jpx({});
         const std::size_t ftbl_size = 8 + 8 + 2 + 14 * stream.size();
         const std::size_t base = head.size() + ftbl_size + 8;
         Bytes flst = be16(static_cast<std::uint32_t>(stream.size())), spread;
         for (std::size_t i = 0; i < stream.size(); ++i) {
             const Bytes entry = cat({be32(0), be32(static_cast<std::uint32_t>(base + 2 * i)), be32(1), be16(0)});
             flst.insert(flst.end(), entry.begin(), entry.end());
             spread.push_back(stream[i]);
             spread.push_back(0);
         }
         return cat({head, box("ftbl", box("flst", flst)), box("free", spread)});
     },
     [](jpx_source& jpx, int n) {
         // The whole code-stream is read through its fragments.
         jpx_input_box box;
         jpx.access_codestream(0).open_stream(&box);
         EXPECT_TRUE(readAll(box) == paddedStream(n));
         box.close();
     }},
    {"instruction sets", 1000,
     [](int n) {
         const Bytes inst = box("inst", cat({be16(5), be16(0), be32(1), be32(0), be32(0), be32(1), be32(0)}));
         const Bytes copt = box("copt", cat({be32(16), be32(16), Bytes{0}}));
         return jpx(cat({box("comp", cat({copt, repeat(n, inst)})), box("jp2c", codestream())}));
     }},
    {"COM in the main header", 1000,
     [](int n) { return withMainHeaderSegments(repeat(n, segment(0xFF64, cat({be16(1), text("comment")})))); },
     nullptr, true},
    {"COM in a tile-part header", 1000,
     [](int n) { return withTilePartSegments(repeat(n, segment(0xFF64, cat({be16(1), text("comment")})))); },
     nullptr, true},
    {"POC in a tile-part header", 500,
     [](int n) {
         // Each segment: every progression volume of the one component,
         // resolutions 0-2 and the one layer, in LRCP order.
         return withTilePartSegments(repeat(n, segment(0xFF5F, Bytes{0, 0, 0, 1, 3, 1, 0})));
     },
     nullptr, true},
    {"tiles with TLM and PLT", 64, [](int n) { return greyStream(8 * n, 8, "-n 1 -t 8,8 -TLM -PLT"); }, nullptr,
     true},
    {"tiles with PPM", 64,
     [](int n) {
         return packed_streams::rewrite(packed_streams::parseSopEph(greyStream(8 * n, 8, "-n 1 -t 8,8 -SOP -EPH")),
                                        packed_streams::Packing::ppm);
     },
     nullptr, true},
};

INSTANTIATE_TEST_SUITE_P(Kinds, RepeatedBoxesCost, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });


// How often `phrase` occurs in `text`.
int occurrences(const std::string& text, const std::string& phrase)
{
    int n = 0;
    for (std::size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + 1))
        ++n;
    return n;
}

// What a JP2-family file's colour boxes leave kept, as the worker's reader
// opens it under a limit on the source's metadata account.
struct KeptColours {
    std::string errors, warnings;
    std::int64_t kept = 0;
    std::uint64_t allocations = 0;
    int layerDescriptions = 0;
    int firstSpace = 0;
};

KeptColours openWithMetadataLimit(const Bytes& file, std::int64_t limit)
{
    KeptColours k;
    RecordingSink errors, warnings;
    CountingSource source(file);
    jp2_family_src family;
    family.set_metadata_limit(limit);
    const std::uint64_t allocations = allocationCount();
    {
        ScopedSinks sinks(&errors, &warnings);
        try {
            family.open(&source);
            jpx_source jpx;
            jpx.open(&family, false);
            openAsReader(jpx);
            jpx_layer_source layer = jpx.access_layer(0);
            k.firstSpace = layer.access_colour(0).get_space();
            while (layer.access_colour(k.layerDescriptions).exists())
                ++k.layerDescriptions;
            k.kept = family.get_kept_metadata();
            k.allocations = allocationCount() - allocations;
            jpx.close();
        } catch (int) {
            k.errors = errors.text();
        }
    }
    k.warnings = warnings.text();
    return k;
}

// A header or a layer may repeat colour boxes without bound. What their
// descriptions hold is booked in the source's account as it is made - the
// descriptions a layer copies from the header as well - so what is made
// stays in line with what is booked; past the limit the boxes are passed
// over with one warning, but the first usable description is kept even
// when the account is full before it.
TEST(RepeatedColourBoxes, DescriptionsMadeAreBookedAndPassedOverOnceAtTheLimit)
{
    const Bytes colrUnknownMethod = box("colr", Bytes{9, 0, 0});
    const std::string warning = "do not fit in what may be kept";
    const struct {
        const char* name;
        std::function<Bytes(int)> make;
        int n;
        std::int64_t limit;
        bool passedOver;
    } cases[] = {
        {"no limit", [](int n) { return plainJp2(repeat(n, colrGrey())); }, 600, -1, false},
        // The header's descriptions fit, the layer's copies of them do not.
        {"header within the limit, its copy past it", [](int n) { return plainJp2(repeat(n, colrGrey())); }, 600,
         256 << 10, true},
        {"header past the limit", [](int n) { return plainJp2(repeat(n, colrGrey())); }, 20000, 256 << 10, true},
        {"layer past the limit",
         [](int n) { return jpx(cat({box("jplh", box("cgrp", repeat(n, colrGrey()))), box("jp2c", codestream())})); },
         20000, 256 << 10, true},
        // Every description past the limit from the first: the usable one
        // after an unknown method is still kept.
        {"account full before the header",
         [&](int n) {
             return cat({signature(), ftyp("jp2 "),
                         box("jp2h", cat({ihdr(), colrUnknownMethod, repeat(n, colrGrey())})),
                         box("jp2c", codestream())});
         },
         100, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const KeptColours one = openWithMetadataLimit(c.make(1), c.limit);
        const KeptColours many = openWithMetadataLimit(c.make(c.n), c.limit);
        for (const KeptColours* k : {&one, &many}) {
            ASSERT_EQ(k->errors, "");
            EXPECT_EQ(k->firstSpace, 17);
        }
        EXPECT_EQ(occurrences(many.warnings, warning), c.passedOver ? 1 : 0) << many.warnings.substr(0, 400);
        // Past the limit by no more than the one description each list
        // cannot do without.
        if (c.limit >= 0) {
            EXPECT_LE(many.kept, c.limit + 1024);
        }
        if (c.passedOver)
            EXPECT_LT(many.layerDescriptions, c.n + 1);
        else
            EXPECT_EQ(many.layerDescriptions, c.n + 1);
        // Each allocation the repeats cost is a description (or a list's
        // growth), booked with more than its own size.
        EXPECT_LE((many.allocations - one.allocations) * sizeof(j2_colour),
                  std::uint64_t(many.kept - one.kept) + 64 * sizeof(j2_colour))
            << many.allocations << " allocations, " << one.allocations << " for one box; " << many.kept
            << " bytes kept, " << one.kept << " for one box";
    }
}

struct Decoded {
    std::vector<std::int32_t> samples;
    std::string errors, warnings;
    std::uint64_t allocations = 0;
};

Decoded decodeWithMessages(const Bytes& file)
{
    Decoded d;
    RecordingSink errors, warnings;
    const std::uint64_t allocations = allocationCount();
    {
        ScopedSinks sinks(&errors, &warnings);
        CountingSource source(file);
        try {
            const DecodeResult result = decodeSource(source, DecodeOptions());
            if (!result.planes.empty())
                d.samples = result.planes[0].samples;
        } catch (int) {
            d.errors = errors.text();
        }
    }
    d.allocations = allocationCount() - allocations;
    d.warnings = warnings.text();
    return d;
}

// The codec's structure memory once tile 0's header has been read.
std::int64_t stateMemoryWithTileOpen(const Bytes& file)
{
    CountingSource source(file);
    orr_codestream cs;
    cs.create(&source);
    DestroyGuard<orr_codestream> guard(cs);
    orr_tile tile = cs.open_tile(orr_coords(0, 0));
    const std::int64_t bytes = cs.get_compressed_state_memory(false);
    tile.close();
    return bytes;
}

// A tile-part header may repeat POC segments without bound; a tile keeps
// the first progression changes up to a fixed number of records, passes
// the segments after them over with one warning, and books what it keeps.
// Each segment here repeats the whole progression of the one-layer,
// two-resolution tile, so the picture is the plain stream's.
TEST(RepeatedHeaderSegments, PocSegmentsPastTheTileLimitArePassedOverWithOneWarning)
{
    const Decoded plain = decodeWithMessages(codestream());
    ASSERT_FALSE(plain.samples.empty());
    const Bytes whole = segment(0xFF5F, Bytes{0, 0, 0, 1, 2, 1, 0});
    const std::string warning = "progression changes (records of POC marker segments)";
    const std::int64_t base = stateMemoryWithTileOpen(codestream());

    const Decoded within = decodeWithMessages(withTilePartSegments(repeat(1000, whole)));
    EXPECT_EQ(within.errors, "");
    EXPECT_EQ(occurrences(within.warnings, warning), 0);
    EXPECT_EQ(within.samples, plain.samples);

    // Twice and sixteen times the limit: what is kept, and so the work of
    // keeping it, does not grow past it.
    const Decoded past = decodeWithMessages(withTilePartSegments(repeat(2048, whole)));
    const Decoded far = decodeWithMessages(withTilePartSegments(repeat(16384, whole)));
    for (const Decoded* d : {&past, &far}) {
        EXPECT_EQ(d->errors, "");
        EXPECT_EQ(occurrences(d->warnings, warning), 1) << d->warnings;
        EXPECT_EQ(d->samples, plain.samples);
    }
    EXPECT_LE(far.allocations, past.allocations + 100);

    // What the tile keeps is booked: more than a bare instance per kept
    // segment.
    const std::int64_t kept = stateMemoryWithTileOpen(withTilePartSegments(repeat(16384, whole)));
    EXPECT_GE(kept - base, 1024 * static_cast<std::int64_t>(sizeof(orr_params)));
    EXPECT_LE(kept - base, 1024 * 4096);
}

// The main header may repeat COM segments without bound, and nothing reads
// comments past the first few: a code-stream keeps them up to a fixed
// number of bytes, books those, and passes the rest over with one warning
// that counts them.
TEST(RepeatedHeaderSegments, MainHeaderCommentsAreKeptWithinTheLimitAndBooked)
{
    const std::int64_t base = stateMemoryWithTileOpen(codestream());
    const struct {
        int count;
        bool all_kept;
    } cases[] = {{3, true}, {20000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        Bytes comments;
        for (int i = 0; i < c.count; ++i) {
            const Bytes one = segment(0xFF64, cat({be16(1), text("c" + std::to_string(i))}));
            comments.insert(comments.end(), one.begin(), one.end());
        }
        const Bytes file = withMainHeaderSegments(comments);
        RecordingSink errors, warnings;
        ScopedSinks sinks(&errors, &warnings);
        CountingSource source(file);
        orr_codestream cs;
        cs.create(&source);
        DestroyGuard<orr_codestream> guard(cs);
        // The stream's own comment (its writer's) comes first.
        orr_codestream_comment k = cs.get_comment(orr_codestream_comment());
        ASSERT_TRUE(k.exists());
        int kept = 0;
        for (k = cs.get_comment(k); k.exists(); k = cs.get_comment(k)) {
            EXPECT_EQ(k.get_text(), "c" + std::to_string(kept));
            ++kept;
        }
        const std::int64_t booked = cs.get_compressed_state_memory(false);
        if (c.all_kept) {
            EXPECT_EQ(kept, c.count);
            EXPECT_EQ(warnings.text(), "");
            continue;
        }
        EXPECT_GT(kept, 1000);
        EXPECT_LT(kept, c.count);
        EXPECT_LE(static_cast<std::int64_t>(kept) * static_cast<std::int64_t>(sizeof(ord_codestream_comment)),
                  ord_comment_list::kMaxReadBytes);
        EXPECT_EQ(occurrences(warnings.text(), "the last " + std::to_string(c.count - kept) + " are passed over"), 1)
            << warnings.text();
        EXPECT_GE(booked - base, ord_comment_list::kMaxReadBytes / 2);
    }
}

} // namespace
