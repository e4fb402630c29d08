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
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jpx/jpx_codestream_source.h"
#include "orr/jp2/jpx/jpx_input_box.h"
#include "orr/jp2/jpx/jpx_layer_source.h"
#include "orr/jp2/jpx/jpx_source.h"
#include "orr/ord_list_steps.h"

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

} // namespace
