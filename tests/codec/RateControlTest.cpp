// Rate control of code-stream writing beyond byte targets: byte limits on
// resolutions (counted from the PLT segments of the written stream, not from
// the writer), the layer-information comment (read back by our reader and
// opj_dump), the slope threshold that lets block coders stop early, and
// periodic trimming of coded passes. Streams are decoded by opj_decompress.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "EncodeSupport.h"
#include "Jp2TestSupport.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/generation/ord_flush_state.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/orr_codestream_comment.h"
#include "orr/params/siz_params.h"
#include "orr/mct/orr_multi_analysis.h"

using namespace codec_test;

namespace {

enum class Flush { once, twice, auto_flush, trans_out };

struct Job {
    std::vector<std::string> attributes;
    std::vector<std::int64_t> layer_bytes = { 0 }; // cumulative targets, one per layer
    std::int64_t max_bytes = 0;                    // `set_max_bytes` budget (0: none)
    bool trimming = true;
    bool record_in_comseg = false;
    std::vector<std::string> comments;
    Flush flush = Flush::once;
    bool plt = true; // the stream's packet lengths in PLT segments
};

struct Result {
    std::vector<std::uint8_t> stream;
    std::vector<std::uint16_t> thresholds;
    std::vector<std::int64_t> layer_bytes;
    std::int64_t peak_data_memory = 0;
    // What block coders were given when the last block was closed.
    int coder_threshold = 0;
    std::string warnings;
    std::string error;
};

// Pushes `im` through the forward transforms of a one-tile code-stream
// (irreversible, colour transform, RLCP with PLT unless told otherwise) and
// writes it.
Result encode(const Image& im, const Job& job)
{
    Result r;
    RecordingSink errors, warnings;
    {
        ScopedSinks sinks(&errors, &warnings);
        r.error = "<no error>";
        try {
            siz_params siz;
            setImageSiz(siz, im.width, im.height, std::vector<int>(size_t(im.comps), 8));
            // Flushing while coding: the top half is a tile of its own,
            // flushed before the bottom half is coded.
            const int tile_rows = job.flush == Flush::twice ? 2 : 1;
            const int tile_height = (im.height + tile_rows - 1) / tile_rows;
            if (tile_rows > 1) {
                EXPECT_TRUE(siz.parse_attribute_string(
                    ("Stiles={" + std::to_string(tile_height) + "," + std::to_string(im.width) + "}").c_str()));
            }
            siz.finalize(false);
            MemoryTarget target;
            orr_codestream cs;
            cs.create(&siz, &target);
            DestroyGuard destroy { cs };
            orr_params* root = cs.access_siz();
            const int layers = static_cast<int>(job.layer_bytes.size());
            for (const std::string& a : { std::string("Clevels=3"), std::string("Creversible=no"),
                     std::string("Cblk={32,32}"), std::string("Corder=RLCP"), std::string(job.plt ? "ORGgen_plt=yes" : "ORGgen_plt=no"),
                     "Clayers=" + std::to_string(layers) })
                EXPECT_TRUE(root->parse_attribute_string(a.c_str())) << a;
            for (const std::string& a : job.attributes)
                EXPECT_TRUE(root->parse_attribute_string(a.c_str())) << a;
            for (const std::string& text : job.comments)
                cs.add_comment().put_text(text.c_str());
            if (job.max_bytes > 0)
                cs.set_max_bytes(job.max_bytes, false, job.trimming);
            std::vector<std::int64_t> bytes = job.layer_bytes;
            std::vector<std::uint16_t> thresholds(size_t(layers), 0);
            if (job.flush == Flush::auto_flush) {
                // Far more rows than the image has: the triggers never fire.
                cs.auto_flush(1 << 30, 1 << 30, 0, 0, bytes.data(), layers, thresholds.data());
                cs.auto_flush(1 << 30, 1 << 30, 0, 0, bytes.data(), layers, thresholds.data());
            }
            for (int t = 0; t < tile_rows; t++) {
                orr_tile tile = cs.open_tile(orr_coords(t, 0));
                const int y0 = t * tile_height, rows = std::min(tile_height, im.height - y0);
                orr_multi_analysis fwd;
                fwd.create(cs, tile);
                pushTileRows(fwd, std::vector<orr_dims>(size_t(im.comps), orr_dims({ 0, 0 }, { rows, im.width })),
                    [&](int c, int y, int x) { return im.planes[size_t(c)][size_t((y0 + y) * im.width + x)] - 128; });
                fwd.destroy();
                r.coder_threshold
                    = tile.access_component(0).access_resolution(3).access_subband(1).get_slope_threshold();
                tile.close();
                if (t + 1 < tile_rows)
                    cs.flush(bytes.data(), layers, thresholds.data(), true, job.record_in_comseg);
            }
            if (job.flush == Flush::trans_out) {
                r.layer_bytes.assign(size_t(layers), 0);
                cs.trans_out(job.max_bytes, r.layer_bytes.data(), layers, job.record_in_comseg);
            } else {
                cs.flush(bytes.data(), layers, thresholds.data(), true, job.record_in_comseg);
                r.thresholds = thresholds;
                r.layer_bytes = bytes;
            }
            r.peak_data_memory = cs.get_compressed_data_memory(true);
            r.stream = target.bytes;
        } catch (int) {
            r.error = errors.text();
        }
    }
    r.warnings = warnings.text();
    return r;
}

Image photo(int w, int h, unsigned seed)
{
    return makeImage(w, h, 3, seed, Wave { 5, 0.09, 0.06, 12 });
}

double psnr(const Image& im, const std::vector<std::vector<int>>& planes)
{
    double se = 0;
    size_t n = 0;
    for (size_t c = 0; c < planes.size(); c++)
        for (size_t i = 0; i < planes[c].size(); i++, n++)
            se += (im.planes[c][i] - planes[c][i]) * (im.planes[c][i] - planes[c][i]);
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// bytes[l][c][d]: the packet bytes of layer l, component c, resolution d
// (counted from the highest) of an RLCP stream with one precinct per
// resolution, summed over its tiles; from the stream's PLT segments.
using ResBytes = std::vector<std::vector<std::vector<std::int64_t>>>;
ResBytes resolutionBytes(const std::vector<std::uint8_t>& stream, int layers, int comps, int levels)
{
    ResBytes bytes(size_t(layers),
        std::vector<std::vector<std::int64_t>>(size_t(comps), std::vector<std::int64_t>(size_t(levels + 1))));
    std::map<int, int> packets; // of each tile so far
    for (const TilePartHeader& h : tilePartHeaders(stream))
        for (const MarkerSegment& m : h.segments) {
            if (m.code != 0xFF58)
                continue;
            std::int64_t v = 0;
            for (size_t i = 1; i < m.body.size(); i++) { // after Zplt
                v = (v << 7) | (m.body[i] & 0x7F);
                if (m.body[i] & 0x80)
                    continue;
                const int n = packets[h.tile]++;
                const int r = n / (layers * comps), l = n / comps % layers, c = n % comps;
                EXPECT_LE(r, levels);
                if (r <= levels)
                    bytes[size_t(l)][size_t(c)][size_t(levels - r)] += v;
                v = 0;
            }
        }
    for (const auto& [tile, n] : packets)
        EXPECT_EQ(n, layers * comps * (levels + 1)) << "tile " << tile;
    return bytes;
}

// Bytes of layers 0..l of the given components at resolution d and below.
std::int64_t cumulative(const ResBytes& b, int l, const std::vector<int>& comps, int d)
{
    std::int64_t sum = 0;
    for (int j = 0; j <= l; j++)
        for (int c : comps)
            for (size_t k = size_t(d); k < b[size_t(j)][size_t(c)].size(); k++)
                sum += b[size_t(j)][size_t(c)][k];
    return sum;
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

} // namespace

// Limits on the bytes of the lower resolutions (cumulative from the lowest,
// for the image, one component, or a component counting another's bytes
// too, per layer) raise the layer thresholds until the written packets obey
// them; the streams still decode.
TEST(CodecRateControl, ResolutionLimitsBoundTheWrittenPackets)
{
    const Image im = photo(96, 80, 3);
    const std::int64_t budget = 96 * 80 * 3 / 6;
    const int levels = 3;
    // Unlimited, each resolution's share of the budget.
    Job free_job;
    free_job.layer_bytes = { budget / 3, budget };
    const Result free = encode(im, free_job);
    ASSERT_EQ(free.error, "<no error>");
    const ResBytes fb = resolutionBytes(free.stream, 2, 3, levels);
    auto limit = [&](int l, const std::vector<int>& comps, int d, double f) {
        return std::to_string(static_cast<std::int64_t>(cumulative(fb, l, comps, d) * f));
    };

    struct Case {
        const char* name;
        std::vector<std::string> attributes;
        // Limits checked: layer, components counted, resolution, limit.
        struct Check {
            int layer;
            std::vector<int> comps;
            int d;
            std::string limit;
            bool binding = true; // the bytes come close to the limit
        };
        std::vector<Check> checks;
    };
    const std::string img1 = limit(1, { 0, 1, 2 }, 1, 0.6), img2 = limit(1, { 0, 1, 2 }, 2, 0.5);
    const std::string c0 = limit(1, { 0 }, 1, 0.5);
    const std::string agg = limit(1, { 1, 2 }, 1, 0.5);
    const std::string l0 = limit(0, { 0, 1, 2 }, 1, 0.5), l1 = limit(1, { 0, 1, 2 }, 1, 0.7);
    const std::vector<Case> cases = {
        { "image", { "Creslengths=1000000," + img1 + "," + img2 },
            { { 1, { 0, 1, 2 }, 1, img1, false }, { 1, { 0, 1, 2 }, 2, img2 } } },
        { "component", { "Creslengths:C0=1000000," + c0 }, { { 1, { 0 }, 1, c0 } } },
        { "aggregated", { "Creslengths:C1=1000000," + agg, "Cagglengths:C2=1" }, { { 1, { 1, 2 }, 1, agg } } },
        { "per layer", { "Creslengths=1000000," + l0 + ",0,1000000," + l1 },
            { { 0, { 0, 1, 2 }, 1, l0 }, { 1, { 0, 1, 2 }, 1, l1, false } } },
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job job = free_job;
        job.attributes = c.attributes;
        const Result r = encode(im, job);
        ASSERT_EQ(r.error, "<no error>");
        EXPECT_EQ(r.warnings, "");
        const ResBytes b = resolutionBytes(r.stream, 2, 3, levels);
        for (const Case::Check& k : c.checks) {
            EXPECT_LE(cumulative(b, k.layer, k.comps, k.d), std::stoll(k.limit)) << "layer " << k.layer << " d " << k.d;
            // Binding: not far below the limit either.
            if (k.binding) {
                EXPECT_GT(cumulative(b, k.layer, k.comps, k.d), std::stoll(k.limit) * 8 / 10) << "layer " << k.layer;
            }
        }
        EXPECT_LE(static_cast<std::int64_t>(r.stream.size()), budget);
        EXPECT_EQ(opjDecodePlanes(dir, r.stream, 3, size_t(96 * 80)).size(), 3u);
    }

    // A limit nothing can meet: one warning, the tightest thresholds.
    Job job = free_job;
    job.attributes = { "Creslengths=1000000,1000000,1000000,2" };
    const Result r = encode(im, job);
    ASSERT_EQ(r.error, "<no error>");
    EXPECT_EQ(count(r.warnings, "Unable to find modified distortion-length slope thresholds which can satisfy the "
                                "compressed length constraints imposed by the supplied `Creslength' parameter "
                                "attribute(s)."),
        1)
        << r.warnings;
    EXPECT_EQ(r.thresholds[0], 0xFFFF);
    EXPECT_EQ(opjDecodePlanes(dir, r.stream, 3, size_t(96 * 80)).size(), 3u);
}

// Where resolution limits cannot be applied (flushes made one by one, and
// transcoding) they are ignored with a warning, once per code-stream.
TEST(CodecRateControl, ResolutionLimitsIgnoredWithOneWarning)
{
    const Image im = photo(48, 40, 4);
    struct Case {
        Flush flush;
        const char* warning;
    };
    const Case cases[] = {
        { Flush::twice, "You cannot currently use the `Creslength' parameter attribute in conjunction with "
                        "incremental flushing of the codestream.  Ignoring the `Creslength' constraints." },
        { Flush::auto_flush, "With incremental codestream flushing, you cannot currently expect the supplied "
                             "`Creslengths' constraints to be applied correctly -- this weakness can be corrected in "
                             "the future if there is a good reason for wanting both features to work together." },
        { Flush::trans_out, "You cannot currently use the `Creslength' parameter attribute in conjunction with "
                            "`orr_codestream::trans_out' (i.e., you cannot use this parameter to control the "
                            "compressed lengths of individual resolutions during transcoding).  Ignoring the "
                            "`Creslength' constraints." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        Job job;
        job.attributes = { "Creslengths=100000,20" };
        job.flush = c.flush;
        const Result r = encode(im, job);
        ASSERT_EQ(r.error, "<no error>");
        EXPECT_EQ(count(r.warnings, c.warning), 1) << r.warnings;
        // Ignored while flushing as coding goes on: resolution 1 and below
        // keep more than the limit.
        if (c.flush == Flush::twice) {
            EXPECT_GT(cumulative(resolutionBytes(r.stream, 1, 3, 3), 0, { 0, 1, 2 }, 1), 20);
        }
    }
}

// With `record_in_comseg` the main header holds a comment of each layer's
// threshold (as log2 of the slope) and cumulative bytes, replacing an older
// one; its segment has the size reserved before the layers were sized.
TEST(CodecRateControl, LayerInformationComment)
{
    const Image im = photo(64, 48, 5);
    Job job;
    job.layer_bytes = { 400, 900, 2000 };
    job.record_in_comseg = true;
    job.comments = { "Orr-Layer-Info: stale", "kept" };
    const Result r = encode(im, job);
    ASSERT_EQ(r.error, "<no error>");

    int com_segments = 0;
    for (const MarkerSegment& m : mainHeaderSegments(r.stream))
        if (m.code == 0xFF64) {
            com_segments++;
            if (std::string(m.body.begin() + 2, m.body.end()).rfind("Orr-Layer-Info: ", 0) == 0) {
                EXPECT_EQ(m.body.size() + 4, 77u + 17 * 3); // marker, Lcom and the reservation
            }
        }
    EXPECT_EQ(com_segments, 3); // version, "kept", layer information

    // Read back through our reader.
    codestream_test::VectorSource src(r.stream);
    orr_codestream in;
    in.create(&src);
    std::vector<std::string> texts;
    for (orr_codestream_comment c = in.get_comment(orr_codestream_comment()); c.exists(); c = in.get_comment(c))
        texts.push_back(c.get_text());
    in.destroy();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "kept");
    std::istringstream lines(texts[2]);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Orr-Layer-Info: log_2{Delta-D(squared-error)/Delta-L(bytes)}, L(bytes)");
    for (int l = 0; l < 3; l++) {
        ASSERT_TRUE(std::getline(lines, line));
        double slope = 0, bytes = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf, %lf", &slope, &bytes), 2) << line;
        EXPECT_NEAR(slope, r.thresholds[size_t(l)] / 256.0 - 192.0, 0.051);
        // Two significant digits of the layer's size.
        EXPECT_NEAR(bytes, static_cast<double>(r.layer_bytes[size_t(l)]), 0.05 * r.layer_bytes[size_t(l)]);
    }
    EXPECT_FALSE(std::getline(lines, line));

    TempDir dir;
    const std::string path = dir.path() + "/layers.j2k";
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(r.stream.data()), static_cast<std::streamsize>(r.stream.size()));
    }
    // opj_dump lists the segment with its reserved length.
    const std::string dump = opjDump(path);
    std::istringstream dump_lines(dump);
    int reserved_com = 0;
    while (std::getline(dump_lines, line))
        if (line.find("type=0xff64") != std::string::npos && line.find("len=128") != std::string::npos)
            reserved_com++;
    EXPECT_EQ(reserved_com, 1) << dump;
    EXPECT_EQ(opjDecodePlanes(dir, r.stream, 3, size_t(64 * 48)).size(), 3u);
}

// With a byte budget, block coders may stop once the passes coded so far at
// slopes above a threshold already exceed the budget: the last layer's
// threshold lies above it, so nothing the layers keep is lost. The result
// matches full coding at the same size in quality while storing less.
TEST(CodecRateControl, EarlyTerminationKeepsWhatTheLayersKeep)
{
    TempDir dir;
    // The second image is busy above and flat below: a prediction from the
    // share coded so far would be far too high.
    Image split = photo(128, 128, 7);
    for (auto& plane : split.planes)
        for (size_t i = plane.size() / 2; i < plane.size(); i++)
            plane[i] = 128;
    const Image images[] = { photo(128, 128, 6), split };
    for (const Image& im : images) {
        const std::int64_t budget = 128 * 128 * 3 / 20;
        Job full;
        full.layer_bytes = { budget / 4, budget };
        Job early = full;
        early.max_bytes = budget;
        early.trimming = false;
        const Result a = encode(im, full), b = encode(im, early);
        ASSERT_EQ(a.error, "<no error>");
        ASSERT_EQ(b.error, "<no error>");
        EXPECT_EQ(a.coder_threshold, 1);
        EXPECT_GT(b.coder_threshold, 1);
        EXPECT_LT(b.coder_threshold, b.thresholds.back());
        EXPECT_LT(b.peak_data_memory, a.peak_data_memory);
        const auto pa = opjDecodePlanes(dir, a.stream, 3, size_t(128 * 128));
        const auto pb = opjDecodePlanes(dir, b.stream, 3, size_t(128 * 128));
        ASSERT_EQ(pa.size(), 3u);
        ASSERT_EQ(pb.size(), 3u);
        EXPECT_LE(static_cast<std::int64_t>(b.stream.size()), budget);
        EXPECT_GE(psnr(im, pb), psnr(im, pa) - 0.05) << a.stream.size() << " vs " << b.stream.size() << " bytes";
    }
}

// Periodic trimming drops stored passes no layer can keep: the same
// code-stream with less code-buffer memory.
TEST(CodecRateControl, TrimmingKeepsTheStreamAndFreesMemory)
{
    // Busy above, flat below: the budget is spent on the top half.
    Image im = photo(160, 160, 8);
    for (auto& plane : im.planes)
        for (size_t i = plane.size() / 2; i < plane.size(); i++)
            plane[i] = 128;
    const std::int64_t budget = 160 * 160 * 3 / 30;
    Job trimmed;
    trimmed.layer_bytes = { budget / 5, budget / 2, budget };
    trimmed.max_bytes = budget;
    Job kept = trimmed;
    kept.trimming = false;
    const Result a = encode(im, trimmed), b = encode(im, kept);
    ASSERT_EQ(a.error, "<no error>");
    ASSERT_EQ(b.error, "<no error>");
    EXPECT_TRUE(a.stream == b.stream);
    EXPECT_LT(a.peak_data_memory, b.peak_data_memory);
    TempDir dir;
    EXPECT_EQ(opjDecodePlanes(dir, a.stream, 3, size_t(160 * 160)).size(), 3u);
}

// Byte targets and the byte budget bound the written stream with all its
// marker segments: PLT (whose lengths the sizing foresees from the simulated
// packets), TLM, SOP/EPH and the SOT of every tile-part; the stream comes
// close to the target all the same, and opj_decompress reads it.
TEST(CodecRateControl, ByteTargetsCountEveryMarkerSegment)
{
    TempDir dir;
    const Image im = photo(128, 128, 11);
    const std::int64_t budget = 128 * 128 * 3 / 16;
    const struct {
        const char* name;
        std::vector<std::string> attributes;
        bool plt;
        bool by_budget; // the budget of `set_max_bytes`, no layer targets
        Flush flush;
    } cases[] = {
        { "no PLT", {}, false, false, Flush::once },
        { "PLT", {}, true, false, Flush::once },
        { "PLT, budget", {}, true, true, Flush::once },
        { "PLT, TLM", { "ORGgen_tlm=1" }, true, false, Flush::once },
        { "PLT, SOP, EPH", { "Cuse_sop=yes", "Cuse_eph=yes" }, true, false, Flush::once },
        { "PLT, tile-parts per resolution, TLM", { "ORGtparts=R", "ORGgen_tlm=4" }, true, false, Flush::once },
        { "PLT cut per layer, budget", { "ORGplt_parts=L", "Cuse_sop=yes" }, true, true, Flush::once },
        { "PLT, two flushes", { "ORGgen_tlm=1" }, true, false, Flush::twice },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        job.attributes = c.attributes;
        job.plt = c.plt;
        job.flush = c.flush;
        job.layer_bytes = { budget / 3, budget };
        if (c.by_budget) {
            job.layer_bytes = { 0 };
            job.max_bytes = budget;
            job.trimming = false;
        }
        const Result r = encode(im, job);
        ASSERT_EQ(r.error, "<no error>");
        const std::int64_t size = static_cast<std::int64_t>(r.stream.size());
        EXPECT_LE(size, budget);
        EXPECT_GE(size, budget * 95 / 100);
        if (c.plt && !c.by_budget) {
            // The first layer: the whole stream but the second layer's
            // packets (counted from the PLT segments).
            const ResBytes b = resolutionBytes(r.stream, 2, 3, 3);
            const std::int64_t first = size - cumulative(b, 1, { 0, 1, 2 }, 0) + cumulative(b, 0, { 0, 1, 2 }, 0);
            EXPECT_LE(first, budget / 3);
            EXPECT_GE(first, budget / 3 * 9 / 10);
        }
        const auto planes = opjDecodePlanes(dir, r.stream, 3, size_t(128 * 128));
        ASSERT_EQ(planes.size(), 3u);
        EXPECT_GT(psnr(im, planes), 25.0);
    }
}

// Layers without a byte target of their own get a share of the bytes: with
// a first target only, with the budget alone and with no target at all,
// every layer holds packets, each one adds bytes, and opj_decompress shows
// the picture improving layer by layer.
TEST(CodecRateControl, LayersWithoutTargetsShareTheBytes)
{
    TempDir dir;
    const Image im = photo(128, 128, 12);
    const struct {
        const char* name;
        std::vector<std::int64_t> targets;
        std::int64_t budget;
    } cases[] = {
        { "first target only", { 5000, 0, 0 }, 0 },
        { "budget alone", { 0, 0, 0 }, 20000 },
        { "no targets", { 0, 0, 0 }, 0 },
        { "a target between two without", { 0, 6000, 0, 0 }, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        job.layer_bytes = c.targets;
        job.max_bytes = c.budget;
        job.trimming = false;
        const Result r = encode(im, job);
        ASSERT_EQ(r.error, "<no error>");
        const int layers = static_cast<int>(c.targets.size());
        const ResBytes b = resolutionBytes(r.stream, layers, 3, 3);
        double last_psnr = 0;
        for (int l = 0; l < layers; l++) {
            SCOPED_TRACE("layer " + std::to_string(l));
            const std::int64_t own = cumulative(b, l, { 0, 1, 2 }, 0) - (l ? cumulative(b, l - 1, { 0, 1, 2 }, 0) : 0);
            // More than a byte for each of its 12 packets: real code-block data.
            EXPECT_GT(own, 100);
            if (l > 0) {
                EXPECT_GT(r.layer_bytes[size_t(l)], r.layer_bytes[size_t(l - 1)]);
                EXPECT_GT(r.thresholds[size_t(l - 1)], r.thresholds[size_t(l)]);
            }
            const auto planes = opjDecodePlanes(dir, r.stream, 3, size_t(128 * 128), l + 1);
            ASSERT_EQ(planes.size(), 3u);
            const double q = psnr(im, planes);
            EXPECT_GT(q, last_psnr + 0.5);
            last_psnr = q;
        }
        if (c.targets[0] > 0) {
            EXPECT_LE(r.layer_bytes[0], c.targets[0]);
        }
        if (c.budget > 0) {
            EXPECT_LE(static_cast<std::int64_t>(r.stream.size()), c.budget);
        }
    }
}

// The sizes the rule gives layers without a byte target, from the total T
// (the last layer, which takes everything): when the last two have none,
// the second-last lies geometrically midway between the last target given
// and T, or at T / sqrt 2 when no target is given; layers between two sized
// neighbours step by equal ratios; those below the first sized layer step
// down by sqrt 2 each. Each layer comes within the sizing's tolerance below
// its size.
TEST(CodecRateControl, SizesOfLayersWithoutTargets)
{
    const Image im = photo(128, 128, 12);
    const struct {
        const char* name;
        std::vector<std::int64_t> targets;
        std::int64_t budget;
        // The expected cumulative bytes of each layer from the last one's.
        std::vector<double> (*sizes)(double total);
    } cases[] = {
        { "a first target", { 2000, 0, 0 }, 0,
            [](double t) { return std::vector<double> { 2000, std::sqrt(2000 * t), t }; } },
        { "no targets", { 0, 0, 0 }, 0, [](double t) { return std::vector<double> { t / 2, t / std::sqrt(2.0), t }; } },
        { "the budget alone", { 0, 0, 0 }, 12000,
            [](double t) { return std::vector<double> { t / 2, t / std::sqrt(2.0), t }; } },
        { "a target after one without", { 0, 3000, 0, 0 }, 0,
            [](double t) { return std::vector<double> { 3000 / std::sqrt(2.0), 3000, std::sqrt(3000 * t), t }; } },
        { "two between targets", { 1000, 0, 0, 8000, 0 }, 0,
            [](double t) { return std::vector<double> { 1000, 2000, 4000, 8000, t }; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        job.layer_bytes = c.targets;
        job.max_bytes = c.budget;
        job.trimming = false;
        const Result r = encode(im, job);
        ASSERT_EQ(r.error, "<no error>");
        const double total = static_cast<double>(r.layer_bytes.back());
        if (c.budget > 0) {
            EXPECT_LE(total, c.budget);
            EXPECT_GE(total, 0.95 * c.budget);
        }
        const std::vector<double> want = c.sizes(c.budget > 0 ? c.budget : total);
        ASSERT_EQ(r.layer_bytes.size(), want.size());
        // Without a budget the total holds far more than any target, so the
        // second-last layer tells the geometric middle from T / sqrt 2.
        if (c.budget == 0) {
            EXPECT_GT(total, 8 * 3000.0);
        }
        for (size_t l = 0; l + 1 < want.size(); l++) {
            SCOPED_TRACE("layer " + std::to_string(l));
            EXPECT_LE(static_cast<double>(r.layer_bytes[l]), want[l]);
            EXPECT_GE(static_cast<double>(r.layer_bytes[l]), 0.9 * want[l]);
        }
    }
}
