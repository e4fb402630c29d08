// Compression with a thread group: the code-blocks of every subband are coded
// by jobs on the group's threads while the calling thread pushes rows through
// the forward transforms. The code-stream must not depend on the number of
// threads, a failing job must end the encode on the calling thread with one
// report, and an encode given up half way must leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CodecFixtures.h"
#include "EncodeSupport.h"
#include "Jp2TestSupport.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/generation/ord_flush_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/orr_compressed_target.h"
#include "orr/params/siz_params.h"
#include "orr/threads/orr_thread.h"
#include "orr/mct/orr_multi_analysis.h"
#include "orr/mct/orr_multi_synthesis.h"
#include "orr/samples/orr_roi_node.h"
#include "orr/samples/orr_sample_line.h"

using namespace codec_test;

namespace {

// The images of these tests.
Image makeImage(int w, int h, int comps, unsigned seed)
{
    return codec_test::makeImage(w, h, comps, seed, Wave { 5, 0.06, 0.045, 12 });
}

// The foreground rectangle of every component's mask, in canvas
// coordinates of the component's full resolution.
constexpr int fg_y0 = 20, fg_x0 = 30, fg_y1 = 70, fg_x1 = 110;

class RectNode : public orr_roi_node {
public:
    explicit RectNode(orr_dims dims)
        : dims_(dims)
    {
    }
    void pull(std::uint8_t* line, int width) override
    {
        const int y = dims_.pos.y + row_++;
        for (int k = 0; k < width; k++) {
            const int x = dims_.pos.x + k;
            line[k] = y >= fg_y0 && y < fg_y1 && x >= fg_x0 && x < fg_x1 ? 1 : 0;
        }
    }
    void release() override { delete this; }

private:
    orr_dims dims_;
    int row_ = 0;
};

class RectSource : public orr_roi_source {
public:
    orr_roi_node* acquire_node(int, const orr_dims& dims) override { return new RectNode(dims); }
};

struct Encoding {
    const char* name;
    int width, height, comps;
    std::vector<std::string> attributes;
    std::vector<std::int64_t> layer_bytes; // cumulative targets, one per layer
    bool lossless;
    bool roi = false; // foreground mask through every resolution
    // The engine's flags and buffer rows: with ORR_MULTI_XFORM_MT_DWT and a
    // group, jobs push each component's buffers through its transform.
    int flags = 0;
    int buffer_rows = 1;
    // A byte budget (`set_max_bytes`, with periodic trimming): the passes of
    // closed blocks are counted by slope.
    std::int64_t max_bytes = 0;
    // Automatic flushes every `flush_rows` subband rows (0: none), the layers
    // sized by `layer_bytes`, or by `flush_thresholds` when these are given.
    int flush_rows = 0;
    std::vector<std::uint16_t> flush_thresholds = {};
    // The target refuses every byte (a full device).
    bool target_fails = false;
};

// The rate statistics of an encode with a budget, once the layers are sized.
struct Stats {
    std::int64_t samples = 0;
    int lowest = 0, highest = 0;
    std::vector<std::int64_t> bins;
    bool operator==(const Stats& o) const
    {
        return samples == o.samples && lowest == o.lowest && highest == o.highest && bins == o.bins;
    }
};

// Runs `threads` (0: no thread group) through the whole encode of `im`;
// `stop_after` > 0 gives the encode up after that many rows of the first
// tile, with the group ended first when `group_first`.
std::vector<std::uint8_t> encode(const Image& im, const Encoding& e, int threads, int stop_after = 0,
    bool group_first = false, Stats* stats = nullptr)
{
    orr_thread_env env;
    if (threads > 0) {
        EXPECT_TRUE(env.create());
        for (int t = 1; t < threads; t++)
            EXPECT_TRUE(env.add_thread());
    }
    orr_thread_env* const envp = threads > 0 ? &env : nullptr;

    siz_params siz;
    setImageSiz(siz, im.width, im.height, std::vector<int>(size_t(e.comps), 8));
    parseSizAttributes(siz, e.attributes);
    siz.finalize(false);
    MemoryTarget target;
    target.fail = e.target_fails;
    orr_codestream cs;
    DestroyGuard guard { cs };
    cs.create(&siz, &target);
    orr_params* root = cs.access_siz();
    EXPECT_TRUE(root->parse_attribute_string(
        ("Clayers=" + std::to_string(std::max<size_t>(e.layer_bytes.size(), 1))).c_str()));
    parseCodingAttributes(root, e.attributes);
    if (e.max_bytes > 0)
        cs.set_max_bytes(e.max_bytes);
    if (e.flush_rows > 0) {
        std::vector<std::int64_t> bytes = e.layer_bytes;
        bytes.resize(std::max<size_t>(bytes.size(), 1), 0);
        std::vector<std::uint16_t> thresholds = e.flush_thresholds;
        thresholds.resize(bytes.size(), 0);
        cs.auto_flush(e.flush_rows, e.flush_rows, 0, 0, bytes.data(), static_cast<int>(bytes.size()),
            thresholds.data(), true, false, 0.0, envp);
    }

    RectSource roi;
    orr_dims tiles;
    cs.get_valid_tiles(tiles);
    for (int ty = 0; ty < tiles.size.y; ty++)
        for (int tx = 0; tx < tiles.size.x; tx++) {
            orr_tile tile = cs.open_tile(orr_coords(tiles.pos.y + ty, tiles.pos.x + tx), envp);
            if (e.roi)
                for (int c = 0; c < e.comps; c++)
                    for (auto& r : tile.access_component(c).access_resolution().get_state()->tile_comp->resolutions)
                        r.propagate_roi = true;
            orr_multi_analysis engine;
            DestroyGuard guard { engine };
            engine.create(cs, tile, envp, nullptr, e.flags, e.buffer_rows, nullptr, e.roi ? &roi : nullptr);
            std::vector<orr_dims> dims(static_cast<size_t>(e.comps));
            for (int c = 0; c < e.comps; c++) {
                orr_tile_component tc = tile.access_component(c);
                tc.access_resolution(tc.get_num_resolutions() - 1).get_dims(dims[size_t(c)]);
            }
            std::vector<int> next(size_t(e.comps), 0);
            std::vector<orr_sample_line*> lines(size_t(e.comps), nullptr);
            int pushed = 0;
            for (bool more = true; more;) {
                more = false;
                for (int c = 0; c < e.comps; c++) {
                    const orr_dims& d = dims[size_t(c)];
                    if (next[size_t(c)] >= d.size.y)
                        continue;
                    more = true;
                    orr_sample_line* l = lines[size_t(c)] ? lines[size_t(c)] : engine.exchange_line(c, false, envp);
                    if (!l)
                        continue;
                    const int* src = im.planes[size_t(c)].data() + size_t(d.pos.y + next[size_t(c)]) * size_t(im.width)
                        + size_t(d.pos.x);
                    for (int x = 0; x < d.size.x; x++) {
                        const int v = src[x] - 128;
                        if (std::int16_t* b = l->get_buf16())
                            b[x] = static_cast<std::int16_t>(l->is_absolute() ? v : std::lround(v * 32.0)); // 13 fraction bits
                        else if (std::int32_t* b32 = l->get_buf32())
                            b32[x] = v;
                        else
                            l->get_fbuf()[x] = static_cast<float>(v) / 256.0f;
                    }
                    next[size_t(c)]++;
                    lines[size_t(c)] = engine.exchange_line(c, true, envp);
                    if (stop_after > 0 && ++pushed == stop_after) {
                        // Give up with jobs queued and running.
                        if (group_first) {
                            EXPECT_TRUE(env.destroy());
                        }
                        engine.destroy();
                        tile.close();
                        cs.destroy();
                        return {};
                    }
                }
            }
            engine.destroy();
            tile.close(envp);
        }
    std::vector<std::int64_t> bytes = e.layer_bytes;
    if (bytes.empty())
        bytes.push_back(0);
    std::vector<std::uint16_t> thresholds = e.flush_thresholds;
    thresholds.resize(bytes.size(), 0);
    cs.flush(bytes.data(), static_cast<int>(bytes.size()), thresholds.data());
    if (stats != nullptr && cs.get_state()->rate_stats) {
        const ord_rate_stats& r = *cs.get_state()->rate_stats;
        *stats = Stats { r.samples_seen, r.lowest_bin, r.highest_bin, r.bins };
    }
    cs.destroy();
    return target.bytes;
}

double psnr(const std::vector<int>& a, const std::vector<int>& b)
{
    double se = 0;
    for (size_t i = 0; i < a.size(); i++)
        se += double(a[i] - b[i]) * double(a[i] - b[i]);
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

} // namespace

// Streams written with 1, 2, 4 and 8 threads are the bytes of the stream
// written without a group; opj_decompress gives the image back (exactly for
// lossless coding).
TEST(CodecEncodeThreads, StreamsDoNotDependOnTheThreadCount)
{
    const Encoding cases[] = {
        { "lossless RGB, colour transform, tiles, small blocks", 200, 150, 3,
            { "Stiles={96,80}", "Clevels=3", "Cblk={16,16}", "Cycc=yes", "Creversible=yes", "Corder=RPCL" }, {},
            true },
        { "lossy grey, precincts, three layers to byte targets", 211, 143, 1,
            { "Clevels=4", "Cblk={32,32}", "Cprecincts={64,64}", "Creversible=no" }, { 1500, 4000, 0 }, false },
        { "lossy RGB, colour transform, tiles", 160, 130, 3,
            { "Stiles={64,64}", "Clevels=2", "Cblk={16,16}", "Cycc=yes", "Creversible=no" }, {}, false },
        { "lossless, two components, region of interest up-shift", 140, 90, 2,
            { "Clevels=2", "Cblk={16,16}", "Cycc=no", "Creversible=yes", "Rshift=16" }, {}, true, true },
        { "lossless RGB, colour transform, tiles, buffers of 2 rows pushed by jobs", 200, 150, 3,
            { "Stiles={96,80}", "Clevels=3", "Cblk={16,16}", "Cycc=yes", "Creversible=yes", "Corder=RPCL" }, {}, true,
            false, ORR_MULTI_XFORM_MT_DWT, 2 },
        { "lossy grey, three layers, automatic buffers pushed by jobs", 211, 143, 1,
            { "Clevels=4", "Cblk={32,32}", "Cprecincts={64,64}", "Creversible=no" }, { 1500, 4000, 0 }, false, false,
            ORR_MULTI_XFORM_MT_DWT, -1 },
        { "lossless, region of interest, buffers of 5 rows pushed by jobs", 140, 90, 2,
            { "Clevels=2", "Cblk={16,16}", "Cycc=no", "Creversible=yes", "Rshift=16" }, {}, true, true,
            ORR_MULTI_XFORM_MT_DWT, 5 },
        { "lossy RGB without wavelet levels, buffers of 3 rows pushed by jobs", 70, 47, 3,
            { "Clevels=0", "Cblk={16,16}", "Cycc=yes", "Creversible=no" }, {}, false, false, ORR_MULTI_XFORM_MT_DWT,
            3 },
        // Block coders stop early and stored passes are trimmed as the
        // statistics of the blocks closed so far bound the last layer.
        { "lossy RGB, two layers within a byte budget", 200, 150, 3,
            { "Stiles={96,160}", "Clevels=3", "Cblk={16,16}", "Cycc=yes", "Creversible=no" }, { 1200, 0 }, false,
            false, 0, 1, 200 * 150 * 3 / 20 },
        { "lossless grey within a byte budget, buffers of 4 rows pushed by jobs", 211, 143, 1,
            { "Clevels=4", "Cblk={32,32}", "Cprecincts={64,64}", "Creversible=yes" }, { 0 }, false, false,
            ORR_MULTI_XFORM_MT_DWT, 4, 211 * 143 / 8 },
    };
    TempDir dir;
    for (const Encoding& e : cases) {
        SCOPED_TRACE(e.name);
        const Image im = makeImage(e.width, e.height, e.comps, 7u);
        std::vector<std::uint8_t> single;
        ASSERT_EQ(errorText([&] { single = encode(im, e, 0); }), "<no error>");
        ASSERT_FALSE(single.empty());
        for (int threads : { 1, 2, 4, 8 }) {
            std::vector<std::uint8_t> threaded;
            ASSERT_EQ(errorText([&] { threaded = encode(im, e, threads); }), "<no error>") << threads << " threads";
            EXPECT_TRUE(threaded == single) << threads << " threads: " << threaded.size() << " bytes against "
                                            << single.size();
        }
        const auto planes = opjDecodePlanes(dir, single, e.comps);
        ASSERT_EQ(planes.size(), size_t(e.comps));
        for (int c = 0; c < e.comps; c++) {
            if (e.lossless) {
                EXPECT_TRUE(planes[size_t(c)] == im.planes[size_t(c)]) << "component " << c;
            } else {
                EXPECT_GT(psnr(planes[size_t(c)], im.planes[size_t(c)]), 30.0) << "component " << c;
            }
        }
    }
}

// Each thread counts the passes of the blocks it closes on its own; what
// the code-stream holds once the layers are sized is what one thread counts
// alone: every sample and every pass byte, in the bin of its slope. (The
// budget is beyond the stream, so that no coder stops early.)
TEST(CodecEncodeThreads, RateStatisticsDoNotDependOnTheThreadCount)
{
    for (int flags : { 0, ORR_MULTI_XFORM_MT_DWT }) {
        const Encoding e { "lossy RGB, tiles", 200, 150, 3,
            { "Stiles={96,160}", "Clevels=3", "Cblk={16,16}", "Cycc=yes", "Creversible=no" }, { 1500, 0 }, false,
            false, flags, flags ? 3 : 1, 200 * 150 * 3 };
        SCOPED_TRACE(flags ? "jobs push rows" : "rows pushed by the caller");
        const Image im = makeImage(e.width, e.height, e.comps, 9u);
        Stats single;
        ASSERT_EQ(errorText([&] { encode(im, e, 0, 0, false, &single); }), "<no error>");
        EXPECT_EQ(single.samples, 200 * 150 * 3);
        EXPECT_LT(single.lowest, single.highest);
        for (int threads : { 1, 2, 4, 8 }) {
            Stats threaded;
            ASSERT_EQ(errorText([&] { encode(im, e, threads, 0, false, &threaded); }), "<no error>");
            EXPECT_TRUE(threaded == single) << threads << " threads: " << threaded.samples << " samples, bins "
                                            << threaded.lowest << ".." << threaded.highest;
        }
    }
}

// A code-block error met by jobs on several threads ends the encode on the
// calling thread with the error reported once, as without a group.
TEST(CodecEncodeThreads, AJobErrorReachesTheCallerOnce)
{
    // An up-shift below the subbands' magnitude bit-planes is refused by
    // every block.
    Encoding e { "up-shift too small", 180, 120, 3, { "Clevels=2", "Cblk={16,16}", "Creversible=yes", "Rshift=3" },
        {}, true, true };
    const Image im = makeImage(e.width, e.height, e.comps, 3u);
    const std::string expected = errorText([&] { encode(im, e, 0); });
    ASSERT_NE(expected.find("You have selected too small a value for the ROI up-shift parameter."), std::string::npos)
        << expected;
    // Also with the rows pushed into the transforms by jobs of their own.
    for (int flags : { 0, ORR_MULTI_XFORM_MT_DWT }) {
        e.flags = flags;
        e.buffer_rows = flags ? 4 : 1;
        for (int threads : { 1, 2, 8 }) {
            const std::string text = errorText([&] { encode(im, e, threads); });
            EXPECT_EQ(text, expected) << threads << " threads, flags " << flags;
        }
    }
}

// Automatic flushes made by the code-stream's background job while jobs code
// blocks on 1, 2, 4 and 8 threads. When the background job gets to a flush
// depends on the threads' timing, so the tile-parts (and, for layers sized to
// byte targets, the layers) may differ from the stream written without a
// group: opj_decompress must read every stream back to the original
// (lossless), to the samples of the stream written without a group (layers
// by slope thresholds), or within the byte budget (layers by byte targets).
TEST(CodecEncodeThreads, AutoFlushedStreamsDecodeAlikeAtEveryThreadCount)
{
    const Encoding cases[] = {
        { "lossless RGB, tiles, one layer, flushed every 8 rows", 200, 150, 3,
            { "Stiles={96,80}", "Clevels=3", "Cblk={16,16}", "Cycc=yes", "Creversible=yes", "Corder=RPCL" }, {},
            true, false, 0, 1, 0, 8 },
        { "lossless grey, precincts, rows pushed by jobs, flushed every 16 rows", 211, 143, 1,
            { "Clevels=4", "Cblk={16,16}", "Cprecincts={32,32}", "Creversible=yes", "Corder=PCRL" }, {}, true, false,
            ORR_MULTI_XFORM_MT_DWT, 4, 0, 16 },
        { "lossy grey, precincts, two layers by slope thresholds, flushed every 8 rows", 211, 143, 1,
            { "Clevels=4", "Cblk={16,16}", "Cprecincts={32,32}", "Creversible=no", "Corder=PCRL" }, { 0, 0 }, false,
            false, 0, 1, 0, 8, { 46000, 43000 } },
        { "lossy RGB, precincts, two layers within a byte budget, flushed every 8 rows", 200, 150, 3,
            { "Clevels=3", "Cblk={16,16}", "Cprecincts={32,32}", "Cycc=yes", "Creversible=no", "Corder=PCRL" },
            { 3000, 0 }, false, false, 0, 1, 8000, 8 },
    };
    TempDir dir;
    for (const Encoding& e : cases) {
        SCOPED_TRACE(e.name);
        const Image im = makeImage(e.width, e.height, e.comps, 11u);
        std::vector<std::uint8_t> single;
        ASSERT_EQ(errorText([&] { single = encode(im, e, 0); }), "<no error>");
        ASSERT_FALSE(single.empty());
        const auto reference = opjDecodePlanes(dir, single, e.comps);
        ASSERT_EQ(reference.size(), size_t(e.comps));
        for (int threads : { 0, 1, 2, 4, 8 }) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            std::vector<std::uint8_t> stream = single;
            if (threads > 0) {
                ASSERT_EQ(errorText([&] { stream = encode(im, e, threads); }), "<no error>");
            }
            const auto planes = threads > 0 ? opjDecodePlanes(dir, stream, e.comps) : reference;
            ASSERT_EQ(planes.size(), size_t(e.comps));
            if (e.max_bytes > 0) {
                EXPECT_LE(std::int64_t(stream.size()), e.max_bytes);
            }
            for (int c = 0; c < e.comps; c++) {
                if (e.lossless) {
                    EXPECT_TRUE(planes[size_t(c)] == im.planes[size_t(c)]) << "component " << c;
                } else if (!e.flush_thresholds.empty()) {
                    EXPECT_TRUE(planes[size_t(c)] == reference[size_t(c)]) << "component " << c;
                    EXPECT_GT(psnr(planes[size_t(c)], im.planes[size_t(c)]), 25.0) << "component " << c;
                } else {
                    EXPECT_GT(psnr(planes[size_t(c)], im.planes[size_t(c)]), 25.0) << "component " << c;
                }
            }
        }
    }
}

// A flush that fails in the background job (the target is full) ends the
// encode on the calling thread with the error reported once, as the flush
// made by the rows' own thread does without a group.
TEST(CodecEncodeThreads, ABackgroundFlushErrorReachesTheCallerOnce)
{
    Encoding e { "full target, flushed every 4 rows", 160, 120, 1,
        { "Clevels=3", "Cblk={16,16}", "Cprecincts={32,32}", "Creversible=yes", "Corder=PCRL" }, {}, true, false, 0,
        1, 0, 4 };
    e.target_fails = true;
    const Image im = makeImage(e.width, e.height, e.comps, 13u);
    const std::string expected = errorText([&] { encode(im, e, 0); });
    ASSERT_NE(expected.find("The compressed data target did not accept all of the code-stream bytes"),
        std::string::npos)
        << expected;
    for (int threads : { 1, 2, 8 }) {
        EXPECT_EQ(errorText([&] { encode(im, e, threads); }), expected) << threads << " threads";
    }
}

// An encode given up half way through its first tile, with jobs queued and
// running, ends cleanly whether the engine or the group goes first; ASan
// reports any job left touching what was destroyed and any leak.
TEST(CodecEncodeThreads, AbandonedEncodeTearsDownCleanly)
{
    Encoding e { "abandoned", 300, 260, 3, { "Clevels=3", "Cblk={16,16}", "Creversible=no" }, {}, false };
    const Image im = makeImage(e.width, e.height, e.comps, 5u);
    // Also with jobs pushing buffers of rows into the transforms, and with a
    // byte budget (blocks counted in the threads' own statistics).
    for (int flags : { 0, ORR_MULTI_XFORM_MT_DWT }) {
        e.flags = flags;
        e.buffer_rows = flags ? 6 : 1;
        for (std::int64_t budget : { 0, 300 * 260 * 3 / 20 }) {
            e.max_bytes = budget;
            // Automatic flushes leave the background job with flushes to
            // make (or making one) as the encode is given up.
            for (int flush_rows : { 0, 2 }) {
                e.flush_rows = flush_rows;
                for (bool group_first : { false, true }) {
                    SCOPED_TRACE(std::string(group_first ? "group ended first" : "engine first")
                        + (flags ? ", jobs push rows" : "") + (budget ? ", byte budget" : "")
                        + (flush_rows ? ", automatic flushes" : ""));
                    EXPECT_EQ(errorText([&] { encode(im, e, 8, 3 * 130, group_first); }), "<no error>");
                }
            }
        }
    }
}

// An engine whose rows are pushed by jobs refuses rows handed over without
// the environment.
TEST(CodecEncodeThreads, RowsPushedByJobsNeedTheEnvironment)
{
    orr_thread_env env;
    ASSERT_TRUE(env.create());
    ASSERT_TRUE(env.add_thread());
    siz_params siz;
    setImageSiz(siz, 40, 30, { 8 });
    siz.finalize(false);
    MemoryTarget target;
    orr_codestream cs;
    cs.create(&siz, &target);
    orr_tile tile = cs.open_tile(orr_coords(0, 0), &env);
    orr_multi_analysis engine;
    engine.create(cs, tile, &env, nullptr, ORR_MULTI_XFORM_MT_DWT, 4);
    ASSERT_NE(engine.exchange_line(0, false, &env), nullptr);
    EXPECT_NE(errorText([&] { engine.exchange_line(0, true, nullptr); })
                  .find("Attempting to invoke `orr_multi_analysis::exchange_line' on an object that was configured "
                        "for asynchronous multi-threaded DWT processing, but without supplying a `orr_thread_env' "
                        "reference!"),
        std::string::npos);
    engine.destroy();
    tile.close();
    cs.destroy();
    EXPECT_TRUE(env.destroy());
}
