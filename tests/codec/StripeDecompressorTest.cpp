// The multi-component engine and the stripe decompressor over stages of
// known content (the engine's component stages replaced by a generator), and
// the generic sample conversions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <utility>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/threads/orr_thread.h"
#include "orr/output/ord_generic_transfer.h"
#include "orr/mct/ord_multi_synthesis.h"
#include "orr/mct/orr_multi_synthesis.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/output/orr_stripe_decompressor.h"

using codec_test::errorText;
using namespace codestream_test;

namespace {

struct OpenStream {
    VectorSource source;
    orr_codestream cs;
    explicit OpenStream(Bytes data)
        : source(std::move(data))
    {
        cs.create(&source);
    }
    ~OpenStream() { cs.destroy(); }
};

// A main header with COD and QCD and an empty tile-part of tile 0: the 5/3
// kernel (reversible) or the 9/7 kernel with expounded step sizes.
Bytes makeStream(const SizSpec& spec, int levels, bool ycc, bool irreversible)
{
    if (!irreversible)
        return simpleStream(spec, levels, 1, ycc);
    Bytes s = mainHeaderStart(spec);
    Bytes cod = codBody(levels, 1, ycc);
    cod.back() = 0; // 9/7
    appendSegment(s, 0xFF52, cod);
    Bytes qcd = { (2 << 5) | 2 };
    for (int i = 0; i < 3 * levels + 1; i++) {
        qcd.push_back(static_cast<std::uint8_t>(10 << 3));
        qcd.push_back(0);
    }
    appendSegment(s, 0xFF5C, qcd);
    appendSegment(s, 0xFF90, Bytes { 0, 0, 0, 0, 0, 14, 0, 1 });
    s.insert(s.end(), { 0xFF, 0x93, 0xFF, 0xD9 });
    return s;
}

// The value a generated stage gives at a position of component c's grid, as
// an integer centred on zero of `bits` bits.
int generated(int c, int y, int x, int bits)
{
    const int range = 1 << std::min(bits, 12);
    return ((x * 7 + y * 13 + c * 50) % range) - range / 2;
}

// What the engine asked of each stage, and the first line it was given.
struct StageRecord {
    int component;
    int res_level;
    bool use_shorts;
    float normalization;
    int line_flags = -1;
    int line_width = -1;
};
std::vector<StageRecord>* records = nullptr;

// Writes generated(c, y, x) rows in the form of the line it is given.
class GeneratedStage : public orr_pull_ifc_base {
public:
    GeneratedStage(int comp, orr_dims dims, int bits, StageRecord* record)
        : comp_(comp), dims_(dims), bits_(bits), record_(record)
    {
    }
    bool start(orr_thread_env*) override { return true; }
    void pull(orr_sample_line& line, orr_thread_env*) override
    {
        if (record_ && record_->line_flags < 0) {
            record_->line_flags = line.get_flags() & 3;
            record_->line_width = line.get_width();
        }
        const int y = dims_.pos.y + row_++;
        for (int i = 0; i < line.get_width(); i++) {
            const int v = generated(comp_, y, dims_.pos.x + i, bits_);
            if (line.is_absolute()) {
                if (line.has_shorts())
                    line.get_buf16()[i] = static_cast<std::int16_t>(v);
                else
                    line.get_buf32()[i] = v;
            } else if (line.has_shorts())
                line.get_buf16()[i] = static_cast<std::int16_t>(std::ldexp(v, 13 - bits_));
            else
                line.get_fbuf()[i] = std::ldexp(static_cast<float>(v), -bits_);
        }
    }

private:
    int comp_;
    orr_dims dims_;
    int bits_;
    StageRecord* record_;
    int row_ = 0;
};

orr_pull_ifc generatedStage(const ord_component_stage_request& r)
{
    StageRecord* rec = nullptr;
    if (records) {
        records->push_back({ r.component_idx, r.resolution.get_res_level(), r.use_shorts, r.normalization });
        rec = &records->back();
    }
    orr_dims dims;
    r.resolution.get_dims(dims);
    return orr_pull_ifc(new GeneratedStage(r.component_idx, dims, r.component.get_bit_depth(), rec));
}

// Installs the generated stages for the life of a test, and a sink that
// shows any codec error in the test's output.
struct PrintingSink : codec_test::RecordingSink {
    void put_text(const char* text) override { std::fputs(text, stderr); }
};
struct GeneratedStages {
    PrintingSink sink;
    codec_test::ScopedSinks sinks { &sink };
    explicit GeneratedStages(std::vector<StageRecord>* r = nullptr)
    {
        records = r;
        if (r)
            r->reserve(64);
        ord_set_component_stage_factory(generatedStage);
    }
    ~GeneratedStages()
    {
        ord_set_component_stage_factory(nullptr);
        records = nullptr;
    }
};

} // namespace

TEST(CodecSampleTransfer, GenericConversions)
{
    // Line form, sample, buffer, precision, bit depth, signed -> output.
    struct Case {
        const char* what;
        int buffer;
        bool shorts, integers;
        double sample;
        int precision, bits;
        bool is_signed;
        double expected;
    } cases[] = {
        { "float 0.25 to 8 bits", ord_transfer_bytes, false, false, 0.25, 8, 8, false, 192 },
        { "fixed 1024 to 8 bits", ord_transfer_bytes, true, false, 1024, 8, 8, false, 160 },
        { "12-bit 0 to 8 bits", ord_transfer_bytes, true, true, 0, 8, 12, false, 128 },
        { "12-bit 2047 to 8 bits", ord_transfer_bytes, true, true, 2047, 8, 12, false, 255 },
        { "12-bit 2047 in 32-bit lines", ord_transfer_bytes, false, true, 2047, 8, 12, false, 255 },
        { "4-bit scaled up", ord_transfer_bytes, true, true, 7, 8, 4, false, 240 },
        { "signed 12 limits high", ord_transfer_words, true, true, 5000, 12, 12, true, 2047 },
        { "signed 12 limits low", ord_transfer_words, true, true, -5000, 12, 12, true, -2048 },
        { "unsigned 16 from fixed", ord_transfer_words, true, false, 4095, 16, 8, false, 65528 },
        { "signed 16 from float", ord_transfer_words, false, false, -0.5, 16, 8, true, -32768 },
        { "32-bit from 16 integer", ord_transfer_ints, true, true, -3, 20, 16, true, -48 },
        { "32-bit from float top", ord_transfer_ints, false, false, 0.7, 8, 8, false, 255 },
        { "32-bit unsigned 32 from 38 bits", ord_transfer_ints, false, true, 0, 32, 38, false, 2147483648.0 },
        { "float unsigned", ord_transfer_floats, false, false, 0.25, 0, 8, false, 0.75 },
        { "float signed", ord_transfer_floats, false, false, 0.25, 0, 8, true, 0.25 },
        { "float unclipped", ord_transfer_floats, false, false, 3.0, 0, 8, true, 3.0 },
        { "float from integers", ord_transfer_floats, true, true, 64, 1, 8, false, 1.5 },
    };
    for (const Case& c : cases) {
        std::int16_t s16 = static_cast<std::int16_t>(c.sample);
        std::int32_t s32 = static_cast<std::int32_t>(c.sample);
        float f = static_cast<float>(c.sample);
        const void* src = c.shorts ? static_cast<const void*>(&s16)
            : c.integers           ? static_cast<const void*>(&s32)
                                   : static_cast<const void*>(&f);
        union {
            std::uint8_t b;
            std::int16_t w;
            std::int32_t i;
            float f;
        } out {};
        ord_generic_transfer(c.buffer, src, c.shorts, c.integers, &out, 1, 1, c.precision, c.bits, c.is_signed);
        double got = out.f;
        if (c.buffer == ord_transfer_bytes)
            got = out.b;
        else if (c.buffer == ord_transfer_words)
            got = c.is_signed ? double(out.w) : double(static_cast<std::uint16_t>(out.w));
        else if (c.buffer == ord_transfer_ints)
            got = c.is_signed ? double(out.i) : double(static_cast<std::uint32_t>(out.i));
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(CodecSampleTransfer, PadChannels)
{
    // Pad before and high for 8 bits; pad after and low for signed 16 bits;
    // nothing at sample gap 1.
    std::uint8_t bytes[8] = { 9, 9, 9, 9, 9, 9, 9, 9 };
    ord_generic_pad(ord_transfer_bytes, bytes + 1, 3, 2, 6, false, 1 | 0x200);
    EXPECT_EQ(std::vector<int>(bytes, bytes + 7), (std::vector<int> { 63, 9, 63, 9, 63, 9, 9 }));
    std::int16_t words[6] = {};
    ord_generic_pad(ord_transfer_words, words, 3, 2, 12, true, 2 | 0x100);
    EXPECT_EQ(std::vector<int>(words, words + 6), (std::vector<int> { 0, -2048, 0, -2048, 0, -2048 }));
    ord_generic_pad(ord_transfer_words, words, 3, 1, 12, true, 2 | 0x100);
    EXPECT_EQ(words[0], 0);
    float floats[4] = {};
    ord_generic_pad(ord_transfer_floats, floats, 2, 2, 0, false, 2);
    EXPECT_EQ(floats[1], 0.5f);
}

TEST(CodecStripeDecompressor, RecommendedStripeHeights)
{
    for (int across : { 1, 2 }) {
        SizSpec s;
        s.size_y = 2048;
        s.size_x = 1024 * static_cast<std::uint32_t>(across);
        s.tiles_y = s.tiles_x = 1024;
        s.components = { {}, {}, {} };
        OpenStream st(simpleStream(s, 2));
        orr_stripe_decompressor d;
        int heights[3] = {}, max_heights[3] = {};
        d.start(st.cs);
        EXPECT_EQ(d.get_recommended_stripe_heights(8, 100, heights, max_heights), across > 1);
        const int expected = across == 1 ? 8 : 94;
        EXPECT_EQ(std::vector<int>(heights, heights + 3), std::vector<int>(3, expected)) << across;
        EXPECT_EQ(std::vector<int>(max_heights, max_heights + 3), std::vector<int>(3, expected)) << across;
        d.finish();
    }
    orr_stripe_decompressor unstarted;
    int h[1];
    EXPECT_NE(errorText([&] { unstarted.get_recommended_stripe_heights(8, 100, h); }).find("without first calling"),
        std::string::npos);
}

// The engine's line choice and what the component stages receive from it:
// 16-bit lines unless the reversible depth with its internal bits exceeds 15,
// float lines for irreversible data unless speed is asked for, and the three
// colour-transformed components sharing one form.
TEST(CodecMultiComponentEngine, LineChoiceContract)
{
    struct Case {
        const char* what;
        std::vector<int> bits;
        bool irreversible;
        int levels, discard;
        bool ycc;
        int flags;
        std::vector<bool> precise; // per code-stream component
    } cases[] = {
        { "8-bit 5/3", { 8 }, false, 3, 0, false, 0, { false } },
        { "11-bit 5/3", { 11 }, false, 3, 0, false, 0, { false } },
        { "12-bit 5/3", { 12 }, false, 3, 0, false, 0, { true } },
        { "16-bit 5/3", { 16 }, false, 5, 0, false, 0, { true } },
        { "11-bit 5/3 no levels", { 11 }, false, 0, 0, false, 0, { false } },
        { "16-bit 5/3 all levels discarded", { 16 }, false, 2, 2, false, 0, { true } },
        { "8-bit RCT", { 8, 8, 8 }, false, 2, 0, true, 0, { false, false, false } },
        { "12-bit RCT", { 12, 12, 12 }, false, 2, 0, true, 0, { true, true, true } },
        { "RCT with one deep component", { 8, 8, 12 }, false, 2, 0, true, 0, { true, true, true } },
        { "12-bit without RCT", { 8, 8, 12 }, false, 2, 0, false, 0, { false, false, true } },
        { "8-bit 9/7", { 8 }, true, 3, 0, false, 0, { true } },
        { "8-bit 9/7 fast", { 8 }, true, 3, 0, false, ORR_MULTI_XFORM_FAST, { false } },
        { "16-bit 9/7 fast", { 16 }, true, 3, 0, false, ORR_MULTI_XFORM_FAST, { false } },
        { "8-bit ICT fast", { 8, 8, 8 }, true, 1, 0, true, ORR_MULTI_XFORM_FAST, { false, false, false } },
        { "8-bit 5/3 precise", { 8 }, false, 3, 0, false, ORR_MULTI_XFORM_PRECISE, { true } },
        { "8-bit 9/7 no levels", { 8 }, true, 0, 0, false, 0, { true } },
    };
    for (const Case& c : cases) {
        SizSpec s;
        s.size_y = 21;
        s.size_x = 35;
        s.components.clear();
        for (int b : c.bits)
            s.components.push_back({ b, false });
        OpenStream st(makeStream(s, c.levels, c.ycc, c.irreversible));
        st.cs.apply_input_restrictions(0, 0, c.discard, 0, nullptr);
        std::vector<StageRecord> recs;
        GeneratedStages stages(&recs);
        orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
        orr_multi_synthesis engine;
        orr_sample_pool pool;
        engine.create(st.cs, tile, nullptr, nullptr, c.flags, 1, &pool);
        ASSERT_EQ(recs.size(), c.bits.size()) << c.what;
        for (size_t n = 0; n < c.bits.size(); n++) {
            const int comp = static_cast<int>(n);
            EXPECT_EQ(engine.is_line_precise(comp), c.precise[n]) << c.what << " component " << n;
            EXPECT_EQ(engine.is_line_absolute(comp), !c.irreversible) << c.what;
            // The stage is told the same form, and the rows it fills have it.
            const StageRecord& r = recs[n];
            EXPECT_EQ(r.use_shorts, !c.precise[n]) << c.what;
            EXPECT_EQ(r.normalization, 1.0f) << c.what;
            EXPECT_EQ(r.res_level, c.levels - c.discard) << c.what;
            ASSERT_NE(engine.get_line(comp), nullptr) << c.what;
            if (c.ycc)
                for (int k = 0; k < 3; k++)
                    if (k != comp)
                        engine.get_line(k);
            EXPECT_EQ(r.line_flags,
                (c.precise[n] ? 0 : orr_sample_line::shorts_flag) | (c.irreversible ? 0 : orr_sample_line::absolute_flag))
                << c.what;
            EXPECT_EQ(r.line_width, engine.get_size(comp).x) << c.what;
        }
        engine.destroy();
        tile.close();
    }
}

TEST(CodecMultiComponentEngine, ColourTransformRowsComeTogether)
{
    SizSpec s;
    s.size_y = 4;
    s.size_x = 9;
    s.components = { {}, {}, {} };
    OpenStream st(makeStream(s, 1, true, false));
    GeneratedStages stages;
    orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
    orr_multi_synthesis engine;
    engine.create(st.cs, tile);
    // Component 1 first: the three rows are made together.
    orr_sample_line* g = engine.get_line(1);
    ASSERT_NE(g, nullptr);
    orr_sample_line* r = engine.get_line(0);
    ASSERT_NE(r, nullptr);
    // Row 1 of component 0 waits until component 2 has taken row 0.
    EXPECT_EQ(engine.get_line(0), nullptr);
    orr_sample_line* b = engine.get_line(2);
    ASSERT_NE(b, nullptr);
    for (int x = 0; x < 9; x++) {
        const int y0 = generated(0, 0, x, 8), cb = generated(1, 0, x, 8), cr = generated(2, 0, x, 8);
        const int green = y0 - ((cb + cr) >> 2);
        EXPECT_EQ(g->get_buf16()[x], green);
        EXPECT_EQ(r->get_buf16()[x], cr + green);
        EXPECT_EQ(b->get_buf16()[x], cb + green);
    }
    EXPECT_NE(engine.get_line(0), nullptr);
    engine.destroy();
    tile.close();
}

namespace {

// A group of `threads` threads (the calling one included).
void startGroup(orr_thread_env& env, int threads)
{
    ASSERT_TRUE(env.create());
    for (int t = 1; t < threads; t++)
        ASSERT_TRUE(env.add_thread());
}

// Every row of every output component, pulled row by row in component order
// (all of them, or `limit` rows when not negative).
std::vector<std::vector<std::int16_t>> engineRows(orr_multi_synthesis& engine, int comps, orr_thread_env* env, int limit = -1)
{
    std::vector<std::vector<std::int16_t>> rows(static_cast<size_t>(comps));
    const int height = engine.get_size(0).y;
    for (int y = 0; y < height && y != limit; y++)
        for (int c = 0; c < comps; c++) {
            orr_sample_line* l = engine.get_line(c, env);
            if (!l) {
                ADD_FAILURE() << "no row " << y << " of component " << c;
                return rows;
            }
            rows[static_cast<size_t>(c)].insert(rows[static_cast<size_t>(c)].end(), l->get_buf16(), l->get_buf16() + l->get_width());
        }
    return rows;
}

} // namespace

// With a thread environment, components with several row buffers are
// synthesised by jobs that fill the buffers ahead of the engine: the rows
// come out as on the calling thread alone whatever the number of threads,
// the buffer height, the colour transform or the component's height; an
// engine abandoned while its jobs run stops them (ASan sees any job left
// behind). Rows asked without the environment are refused.
TEST(CodecMultiComponentEngine, SeveralBufferComponentsAreFilledByJobs)
{
    struct Case {
        const char* what;
        int rows, comps;
        bool ycc;
        int buffer_rows, threads, abandon_after;
    } cases[] = {
        { "colour transform, 8 threads, short buffers", 45, 3, true, 2, 8, -1 },
        { "one component, automatic buffers, 1 thread", 70, 1, false, -1, 1, -1 },
        { "buffers taller than the tile, 4 threads", 5, 2, false, 16, 4, -1 },
        { "one row", 1, 3, true, 3, 2, -1 },
        { "abandoned while filling", 300, 3, true, 2, 4, 7 },
    };
    GeneratedStages stages;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SizSpec s;
        s.size_y = c.rows;
        s.size_x = 9;
        s.components.assign(static_cast<size_t>(c.comps), {});
        OpenStream st(makeStream(s, 1, c.ycc, false));
        orr_thread_env env;
        startGroup(env, c.threads);
        orr_tile tile = st.cs.open_tile(orr_coords(0, 0), &env);
        orr_multi_synthesis alone;
        alone.create(st.cs, tile);
        const auto expected = engineRows(alone, c.comps, nullptr, c.abandon_after);
        alone.destroy();
        orr_multi_synthesis engine;
        orr_sample_pool pool;
        engine.create(st.cs, tile, &env, nullptr, ORR_MULTI_XFORM_MT_DWT, c.buffer_rows, &pool);
        EXPECT_EQ(engineRows(engine, c.comps, &env, c.abandon_after), expected);
        engine.destroy();
        tile.close(&env);
        EXPECT_TRUE(env.destroy());
    }

    struct Refusal {
        int rows_first; // taken with the environment before
        const char* text;
    } refusals[] = {
        { 0, "Attempting to invoke `orr_multi_synthesis::exchange_line' on an object that was configured for "
             "asynchronous multi-threaded DWT processing, but without supplying a `orr_thread_env' reference!" },
        { 2, "Attempting to invoke `orr_multi_synthesis::get_line' on an object that was configured for "
             "asynchronous multi-threaded DWT processing, but without supplying a `orr_thread_env' reference!" },
    };
    for (const Refusal& r : refusals) {
        SizSpec s;
        s.size_y = 20;
        s.size_x = 9;
        s.components = { {} };
        OpenStream st(makeStream(s, 1, false, false));
        orr_thread_env env;
        startGroup(env, 2);
        orr_tile tile = st.cs.open_tile(orr_coords(0, 0), &env);
        orr_multi_synthesis engine;
        // Two rows per buffer: the third row releases the first buffer.
        engine.create(st.cs, tile, &env, nullptr, ORR_MULTI_XFORM_MT_DWT, 2);
        engineRows(engine, 1, &env, r.rows_first);
        EXPECT_NE(errorText([&] { engine.get_line(0); }).find(r.text), std::string::npos) << r.rows_first;
        engine.destroy();
        tile.close(&env);
        EXPECT_TRUE(env.destroy());
    }
}

namespace {

// Decodes the whole image into one 8-bit buffer per component with the given
// stripe heights (0: the recommended ones).
std::vector<std::vector<std::uint8_t>> decodeBytes(orr_codestream cs, int stripe, std::uint64_t* allocations = nullptr)
{
    const int n = cs.get_num_components(true);
    std::vector<std::vector<std::uint8_t>> out(static_cast<size_t>(n));
    std::vector<orr_dims> dims(static_cast<size_t>(n));
    std::vector<std::uint8_t*> ptrs(static_cast<size_t>(n));
    std::vector<int> heights(static_cast<size_t>(n)), done(static_cast<size_t>(n));
    for (int c = 0; c < n; c++) {
        cs.get_dims(c, dims[static_cast<size_t>(c)], true);
        out[static_cast<size_t>(c)].assign(
            static_cast<size_t>(dims[static_cast<size_t>(c)].size.y) * static_cast<size_t>(dims[static_cast<size_t>(c)].size.x), 0);
    }
    orr_stripe_decompressor d;
    d.start(cs);
    std::uint64_t after_first = 0;
    for (bool more = true; more;) {
        if (stripe > 0) {
            // `stripe` more rows of component 0; the others up to the same
            // canvas row.
            orr_coords sub0;
            cs.get_subsampling(0, sub0, true);
            const int canvas_end = (dims[0].pos.y + std::min(done[0] + stripe, dims[0].size.y)) * sub0.y;
            for (int c = 0; c < n; c++) {
                auto k = static_cast<size_t>(c);
                orr_coords sub;
                cs.get_subsampling(c, sub, true);
                const int end = std::min(dims[k].size.y, (canvas_end + sub.y - 1) / sub.y - dims[k].pos.y);
                heights[k] = std::max(0, end - done[k]);
            }
        } else
            d.get_recommended_stripe_heights(8, 64, heights.data());
        for (int c = 0; c < n; c++) {
            auto k = static_cast<size_t>(c);
            heights[k] = std::min(heights[k], dims[k].size.y - done[k]);
            ptrs[k] = out[k].data() + static_cast<size_t>(done[k]) * static_cast<size_t>(dims[k].size.x);
            done[k] += heights[k];
        }
        more = d.pull_line(ptrs.data(), heights.data());
        if (!after_first)
            after_first = d.get_sample_block_allocations();
    }
    if (allocations)
        *allocations = d.get_sample_block_allocations() - after_first;
    EXPECT_TRUE(d.finish());
    return out;
}

} // namespace

TEST(CodecStripeDecompressor, StripeHeightsGiveIdenticalPixels)
{
    // Tiles with an offset origin, odd sizes and a vertically sub-sampled
    // component.
    SizSpec s;
    s.origin_y = 3;
    s.origin_x = 5;
    s.size_y = 3 + 150;
    s.size_x = 5 + 77;
    s.tile_origin_y = 1;
    s.tile_origin_x = 2;
    s.tiles_y = 40;
    s.tiles_x = 30;
    s.components = { {}, { 8, false, 2, 1 }, { 6, false } };
    OpenStream st(makeStream(s, 2, false, false));
    st.cs.set_persistent();
    GeneratedStages stages;
    std::uint64_t grown = 99;
    const auto reference = decodeBytes(st.cs, 0, &grown);
    EXPECT_EQ(grown, 0u) << "sample memory allocated after the first tile row";
    for (int c = 0; c < 3; c++) {
        orr_dims d;
        st.cs.get_dims(c, d, true);
        const int bits = c == 2 ? 6 : 8;
        for (int y = 0; y < d.size.y; y++)
            for (int x = 0; x < d.size.x; x++) {
                const int expected = (generated(c, d.pos.y + y, d.pos.x + x, bits) + (1 << (bits - 1))) << (8 - bits);
                ASSERT_EQ(reference[static_cast<size_t>(c)][static_cast<size_t>(y * d.size.x + x)], expected)
                    << c << " " << y << " " << x;
            }
    }
    for (int stripe : { 1, 7, 94 })
        EXPECT_EQ(decodeBytes(st.cs, stripe), reference) << stripe;
}

TEST(CodecStripeDecompressor, PullsAfterTheEndAndMisuse)
{
    SizSpec s;
    s.size_y = 16;
    s.size_x = 8;
    s.tiles_y = 8;
    s.tiles_x = 8;
    s.components = { {}, {} };
    OpenStream st(makeStream(s, 1, false, false));
    st.cs.set_persistent();
    GeneratedStages stages;
    {
        orr_stripe_decompressor d;
        d.start(st.cs);
        std::vector<std::uint8_t> a(128, 7), b(128, 7);
        std::uint8_t* bufs[2] = { a.data(), b.data() };
        int first[2] = { 4, 4 };
        EXPECT_TRUE(d.pull_line(bufs, first));
        EXPECT_FALSE(d.finish()) << "a partial decode is not complete";
        d.start(st.cs);
        int all[2] = { 100, 100 }; // taller than the image: clamped
        EXPECT_FALSE(d.pull_line(bufs, all));
        const auto kept = a;
        EXPECT_FALSE(d.pull_line(bufs, all));
        EXPECT_EQ(a, kept);
        EXPECT_TRUE(d.finish());
        EXPECT_FALSE(d.finish());
    }
    {
        // Component 0 asks beyond its tile row while component 1 asks
        // nothing: the first tile row would have to stay open.
        orr_stripe_decompressor d;
        d.start(st.cs);
        std::vector<std::uint8_t> a(128), b(128);
        std::uint8_t* bufs[2] = { a.data(), b.data() };
        int heights[2] = { 10, 0 };
        EXPECT_NE(errorText([&] { d.pull_line(bufs, heights); }).find("disproportionate"), std::string::npos);
        d.reset();
    }
}

TEST(CodecStripeDecompressor, InterleavedFormsWithPadAndPrecision)
{
    SizSpec s;
    s.size_y = 5;
    s.size_x = 6;
    s.components = { {}, {}, {} };
    OpenStream st(makeStream(s, 1, false, false));
    GeneratedStages stages;
    orr_stripe_decompressor d;
    d.start(st.cs);
    std::vector<std::int16_t> buf(5 * 6 * 4, 0x1111);
    int heights[3] = { 5, 5, 5 };
    int offsets[3] = { 0, 1, 2 };
    int gaps[3] = { 4, 4, 4 };
    int precisions[3] = { 12, 12, 100 }; // 100 is clamped to 16
    bool is_signed[3] = { true, true, false };
    int pads[3] = { 0, 0, 2 | 0x200 };
    EXPECT_FALSE(d.pull_line(buf.data(), heights, offsets, gaps, nullptr, precisions, is_signed, pads));
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 6; x++) {
            const std::int16_t* px = &buf[static_cast<size_t>((y * 6 + x) * 4)];
            EXPECT_EQ(px[0], generated(0, y, x, 8) * 16);
            EXPECT_EQ(px[1], generated(1, y, x, 8) * 16);
            EXPECT_EQ(static_cast<std::uint16_t>(px[2]), (generated(2, y, x, 8) + 128) * 256);
            EXPECT_EQ(static_cast<std::uint16_t>(px[3]), 65535);
        }
    EXPECT_TRUE(d.finish());
}

TEST(CodecStripeDecompressor, StripesOfNoRowsNeedNoBuffer)
{
    // Tiles two rows tall from canvas row 0 over an image from row 1, one
    // level discarded: the first tile row has no row at that resolution, so
    // the recommended stripe for it is empty and comes without a buffer (a
    // null pointer, as an empty vector's data may be).
    SizSpec s;
    s.origin_y = 1;
    s.origin_x = 3;
    s.size_y = 1 + 13;
    s.size_x = 3 + 19;
    s.tiles_y = 2;
    s.tiles_x = 8;
    OpenStream st(makeStream(s, 1, false, false));
    st.cs.set_persistent();
    st.cs.apply_input_restrictions(0, 0, 1, 0, nullptr);
    orr_dims d;
    st.cs.get_dims(0, d, true);
    ASSERT_EQ(d.size.y, 6);
    ASSERT_EQ(d.size.x, 9);
    GeneratedStages stages;
    for (const bool one_buffer : { false, true }) {
        SCOPED_TRACE(one_buffer ? "one buffer for all components" : "one buffer per component");
        std::vector<std::uint8_t> out;
        int empty_stripes = 0;
        orr_stripe_decompressor dec;
        dec.start(st.cs);
        for (bool more = true; more;) {
            int height = 0;
            dec.get_recommended_stripe_heights(8, 64, &height);
            std::vector<std::uint8_t> stripe(static_cast<std::size_t>(height) * static_cast<std::size_t>(d.size.x));
            std::uint8_t* buf = height > 0 ? stripe.data() : nullptr;
            empty_stripes += height == 0;
            more = one_buffer ? dec.pull_line(buf, &height) : dec.pull_line(&buf, &height);
            out.insert(out.end(), stripe.begin(), stripe.end());
        }
        EXPECT_TRUE(dec.finish());
        EXPECT_GE(empty_stripes, 1);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(d.size.y) * static_cast<std::size_t>(d.size.x));
        for (int y = 0; y < d.size.y; y++)
            for (int x = 0; x < d.size.x; x++)
                ASSERT_EQ(out[static_cast<std::size_t>(y * d.size.x + x)], generated(0, d.pos.y + y, d.pos.x + x, 8) + 128)
                    << y << " " << x;
    }
}

namespace {

// When set, the next stage made fails this group, as a job of the group
// failing on another thread at that moment would.
orr_thread_env* fail_at_next_stage = nullptr;

orr_pull_ifc failingStage(const ord_component_stage_request& r)
{
    if (orr_thread_env* env = std::exchange(fail_at_next_stage, nullptr))
        env->handle_exception(-1);
    return generatedStage(r);
}

} // namespace

// A group that fails while a tile row is being opened, after its first tile
// took the record of a finished tile and before the next one takes another:
// closing that record meets the failure, and the record must stay where the
// teardown finds it (ASan reports it lost otherwise). Stripes of half a tile
// row open whole rows at once, and no row is opened ahead, so the finished
// row's two records wait to be closed when the next row opens.
TEST(CodecStripeDecompressor, RecordsSurviveAGroupFailingWhileARowOpens)
{
    SizSpec s;
    s.size_y = 24;
    s.size_x = 16;
    s.tiles_y = 8;
    s.tiles_x = 8;
    s.components = { {} };
    OpenStream st(makeStream(s, 1, false, false));
    GeneratedStages stages;
    ord_set_component_stage_factory(failingStage);
    orr_thread_env env;
    startGroup(env, 3);
    {
        orr_stripe_decompressor d;
        d.start(st.cs, false, false, &env, nullptr, -1, 1);
        std::vector<std::uint8_t> out(24 * 16);
        std::uint8_t* bufs[1] = { out.data() };
        int heights[1] = { 4 };
        for (int k = 0; k < 2; k++, bufs[0] += 4 * 16)
            ASSERT_TRUE(d.pull_line(bufs, heights));
        const int records = d.get_num_tile_records();
        ASSERT_EQ(records, 2);
        fail_at_next_stage = &env;
        EXPECT_ANY_THROW(d.pull_line(bufs, heights));
        EXPECT_EQ(fail_at_next_stage, nullptr) << "no stage was made";
        fail_at_next_stage = nullptr;
        EXPECT_EQ(d.get_num_tile_records(), records);
        EXPECT_FALSE(d.finish());
        EXPECT_EQ(d.get_num_tile_records(), records);
    }
    EXPECT_FALSE(env.destroy());
}
