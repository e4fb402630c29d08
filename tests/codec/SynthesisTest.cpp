// The inverse wavelet transform against a plain inverse DWT written here from
// the standard's lifting equations: whole-line 1-D synthesis with periodic
// symmetric extension, rows first, then columns, level by level. The
// transform's leaves are replaced by stages that deliver known subband
// samples, and the geometry comes from real code-stream headers, so every
// origin parity, short line and region case meets the line machinery.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "jpeg2000/codestream/orr_codestream.h"
#include "jpeg2000/codestream/orr_tile.h"
#include "jpeg2000/transform/ord_lifting_step.h"
#include "jpeg2000/transform/ord_synthesis.h"
#include "jpeg2000/transform/orr_sample_line.h"
#include "jpeg2000/transform/orr_sample_pool.h"

using namespace codestream_test;

namespace {

// ---- known subband samples ----

// A value per (resolution, band, y, x): integers of the given amplitude for
// reversible data, floats in [-0.5, 0.5) otherwise.
double bandValue(int res, int band, int y, int x, int amplitude, bool reversible)
{
    std::uint32_t h = static_cast<std::uint32_t>(res) * 73856093u ^ static_cast<std::uint32_t>(band) * 19349663u
        ^ static_cast<std::uint32_t>(y) * 83492791u ^ static_cast<std::uint32_t>(x) * 2654435761u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    if (reversible)
        return static_cast<double>(static_cast<int>(h % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude);
    return static_cast<double>(h % 100000u) / 100000.0 - 0.5;
}

struct LeafLog {
    // Normalisation each leaf was given, by (resolution, band).
    std::map<std::pair<int, int>, float> normalization;
};

class KnownLeaf : public orr_pull_ifc_base {
public:
    KnownLeaf(orr_subband band, bool use_shorts, float normalization, int offset, int amplitude)
        : use_shorts_(use_shorts)
        , normalization_(normalization)
        , offset_(offset)
        , amplitude_(amplitude)
    {
        band.get_dims(dims_);
        res_ = band.access_resolution().get_res_level();
        band_ = band.get_band_idx();
        reversible_ = band.get_reversible();
        row_ = dims_.pos.y;
    }
    bool start(orr_thread_env*) override { return true; }
    void pull(orr_sample_line& line, orr_thread_env*) override
    {
        EXPECT_LT(row_, dims_.pos.y + dims_.size.y) << "leaf pulled past its last row";
        EXPECT_LE(offset_ + dims_.size.x, line.get_width()) << "leaf line too narrow";
        for (int k = 0; k < dims_.size.x; k++) {
            double v = bandValue(res_, band_, row_, dims_.pos.x + k, amplitude_, reversible_);
            if (use_shorts_)
                line.get_buf16()[offset_ + k] = static_cast<std::int16_t>(v);
            else if (reversible_)
                line.get_buf32()[offset_ + k] = static_cast<std::int32_t>(v);
            else
                line.get_fbuf()[offset_ + k] = static_cast<float>(v * normalization_);
        }
        row_++;
    }

private:
    orr_dims dims_;
    bool use_shorts_, reversible_ = true;
    float normalization_;
    int offset_, amplitude_, res_ = 0, band_ = 0, row_ = 0;
};

class KnownLeaves : public ord_leaf_factory {
public:
    explicit KnownLeaves(int amplitude)
        : amplitude_(amplitude)
    {
    }
    orr_pull_ifc make_leaf(orr_subband band, orr_sample_pool*, bool use_shorts, float normalization, int offset,
        orr_thread_env*, orr_thread_queue*, int) const override
    {
        log.normalization[{ band.access_resolution().get_res_level(), band.get_band_idx() }] = normalization;
        return orr_pull_ifc(new KnownLeaf(band, use_shorts, normalization, offset, amplitude_));
    }
    mutable LeafLog log;

private:
    int amplitude_;
};

// ---- the reference inverse DWT ----

using Plane = std::vector<std::vector<double>>; // [row][column] over a node's dims

// 1-D synthesis of x[i0 .. i1) in place (interleaved: even positions low-pass).
void synthesize1d(std::vector<double>& x, int i0, bool reversible)
{
    const int n = static_cast<int>(x.size());
    const int i1 = i0 + n;
    if (n == 1) {
        if ((i0 & 1) && reversible)
            x[0] = std::floor(x[0] / 2);
        return;
    }
    const int ext = 6;
    auto at = [&](int i) { // periodic symmetric extension
        const int span = i1 - 1 - i0;
        int m = (i - i0) % (2 * span);
        if (m < 0)
            m += 2 * span;
        if (m > span)
            m = 2 * span - m;
        return m;
    };
    std::vector<double> y(static_cast<size_t>(n + 2 * ext));
    for (int i = i0 - ext; i < i1 + ext; i++)
        y[static_cast<size_t>(i - i0 + ext)] = x[static_cast<size_t>(at(i))];
    auto Y = [&](int i) -> double& { return y[static_cast<size_t>(i - i0 + ext)]; };
    auto lift = [&](int parity, auto&& f) {
        for (int i = i0 - ext + 1; i < i1 + ext - 1; i++)
            if (((i % 2) + 2) % 2 == parity)
                Y(i) = f(i);
    };
    if (reversible) {
        lift(0, [&](int i) { return Y(i) - std::floor((Y(i - 1) + Y(i + 1) + 2) / 4); });
        lift(1, [&](int i) { return Y(i) + std::floor((Y(i - 1) + Y(i + 1)) / 2); });
    } else {
        const double alpha = -1.586134342059924, beta = -0.052980118572961, gamma = 0.882911075530934,
                     delta = 0.443506852043971;
        lift(0, [&](int i) { return Y(i) - delta * (Y(i - 1) + Y(i + 1)); });
        lift(1, [&](int i) { return Y(i) - gamma * (Y(i - 1) + Y(i + 1)); });
        lift(0, [&](int i) { return Y(i) - beta * (Y(i - 1) + Y(i + 1)); });
        lift(1, [&](int i) { return Y(i) - alpha * (Y(i - 1) + Y(i + 1)); });
    }
    for (int i = i0; i < i1; i++)
        x[static_cast<size_t>(i - i0)] = Y(i);
}

Plane reference(orr_dwt_node node, const LeafLog& log, int amplitude)
{
    orr_dims d;
    node.get_dims(d);
    Plane out(static_cast<size_t>(d.size.y), std::vector<double>(static_cast<size_t>(d.size.x), 0.0));
    orr_subband band = node.access_subband();
    if (band.exists()) {
        const int res = band.access_resolution().get_res_level(), b = band.get_band_idx();
        const bool rev = band.get_reversible();
        auto it = log.normalization.find({ res, b });
        const double norm = (rev || it == log.normalization.end()) ? 1.0 : it->second;
        for (int y = 0; y < d.size.y; y++)
            for (int x = 0; x < d.size.x; x++)
                out[size_t(y)][size_t(x)] = bandValue(res, b, d.pos.y + y, d.pos.x + x, amplitude, rev) * norm;
        return out;
    }
    const bool rev = node.access_resolution().get_reversible();
    const bool hsplit = node.access_child(1).exists(), vsplit = node.access_child(2).exists();
    for (int c = 0; c < 4; c++) {
        orr_dwt_node child = node.access_child(c);
        if (!child.exists())
            continue;
        orr_dims cd;
        child.get_dims(cd);
        Plane p = reference(child, log, amplitude);
        const int px = hsplit ? (c & 1) : 0, py = vsplit ? (c >> 1) : 0;
        for (int y = 0; y < cd.size.y; y++)
            for (int x = 0; x < cd.size.x; x++) {
                const int Y = vsplit ? 2 * (cd.pos.y + y) + py : cd.pos.y + y;
                const int X = hsplit ? 2 * (cd.pos.x + x) + px : cd.pos.x + x;
                out[size_t(Y - d.pos.y)][size_t(X - d.pos.x)] = p[size_t(y)][size_t(x)];
            }
    }
    if (hsplit)
        for (auto& row : out)
            synthesize1d(row, d.pos.x, rev);
    if (vsplit)
        for (int x = 0; x < d.size.x; x++) {
            std::vector<double> col(static_cast<size_t>(d.size.y));
            for (int y = 0; y < d.size.y; y++)
                col[size_t(y)] = out[size_t(y)][size_t(x)];
            synthesize1d(col, d.pos.y, rev);
            for (int y = 0; y < d.size.y; y++)
                out[size_t(y)][size_t(x)] = col[size_t(y)];
        }
    return out;
}

// ---- streams and decoding ----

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

// A one-tile header with the 5/3 kernel (reversible) or the 9/7 kernel.
Bytes makeStream(const SizSpec& spec, int levels, bool reversible)
{
    if (reversible)
        return simpleStream(spec, levels);
    Bytes s = mainHeaderStart(spec);
    Bytes cod = codBody(levels);
    cod.back() = 0; // 9/7
    appendSegment(s, 0xFF52, cod);
    appendSegment(s, 0xFF5C, { (2 << 5) | 1, 0x48, 0x00 }); // scalar derived
    appendSegment(s, 0xFF90, { 0, 0, 0, 0, 0, 14, 0, 1 });
    s.insert(s.end(), { 0xFF, 0x93, 0xFF, 0xD9 });
    return s;
}

struct Decoded {
    orr_dims dims;
    Plane samples;
    int line_pairs = 0;
};

// Decodes the top resolution of tile 0, component 0 through the transform.
Decoded decode(orr_resolution res, bool use_shorts, const KnownLeaves& leaves, bool check_plan = true)
{
    Decoded out;
    const bool rev = res.get_reversible();
    res.get_dims(out.dims);
    orr_sample_pool pool;
    ord_synthesis stage(&leaves);
    stage.configure(res.access_node(), &pool, use_shorts, 1.0f, 0, nullptr, nullptr, 0);
    out.line_pairs = stage.get_num_line_pairs();
    if (check_plan) {
        // A second dry run over every row needs no more pairs than
        // configuration made.
        orr_sample_pool spare;
        ord_synthesis planned(&leaves);
        planned.configure(res.access_node(), &spare, use_shorts, 1.0f, 0, nullptr, nullptr, 0);
        planned.plan_line_pairs(0);
        EXPECT_EQ(planned.get_num_line_pairs(), out.line_pairs);
    }
    orr_sample_line line;
    line.pre_create(&pool, out.dims.size.x + 1, rev, use_shorts);
    pool.finalize();
    line.create();
    EXPECT_TRUE(stage.start(nullptr));
    for (int y = 0; y < out.dims.size.y; y++) {
        stage.pull(line, nullptr);
        std::vector<double> row(static_cast<size_t>(out.dims.size.x));
        for (int x = 0; x < out.dims.size.x; x++)
            row[size_t(x)] = use_shorts ? line.get_buf16()[x] : rev ? line.get_buf32()[x] : line.get_fbuf()[x];
        out.samples.push_back(row);
    }
    return out;
}

struct Case {
    const char* name;
    int size_x, size_y, origin_x, origin_y, levels, discard;
    // A region on the full-resolution canvas, or none when width is 0.
    int rx, ry, rw, rh;
};

const Case cases[] = {
    { "8x8 one level", 8, 8, 0, 0, 1, 0, 0, 0, 0, 0 },
    { "odd size", 37, 23, 0, 0, 3, 0, 0, 0, 0, 0 },
    { "odd origins", 41, 30, 3, 5, 3, 0, 0, 0, 0, 0 },
    { "odd origin, odd end", 20, 19, 1, 1, 2, 0, 0, 0, 0, 0 },
    { "1x1 at odd origin", 2, 2, 1, 1, 2, 0, 0, 0, 0, 0 },
    { "1x1 at even origin", 1, 1, 0, 0, 1, 0, 0, 0, 0, 0 },
    { "one row", 33, 1, 0, 0, 3, 0, 0, 0, 0, 0 },
    { "one odd row", 34, 4, 2, 3, 3, 0, 0, 0, 0, 0 },
    { "one column", 1, 29, 0, 0, 3, 0, 0, 0, 0, 0 },
    { "one odd column", 4, 17, 3, 2, 2, 0, 0, 0, 0, 0 },
    { "two by two", 2, 2, 0, 0, 1, 0, 0, 0, 0, 0 },
    { "short lines", 3, 5, 1, 0, 2, 0, 0, 0, 0, 0 },
    { "more levels than samples", 5, 6, 1, 1, 5, 0, 0, 0, 0, 0 },
    { "reduced resolution", 70, 45, 3, 0, 4, 2, 0, 0, 0, 0 },
    { "region", 90, 80, 0, 0, 3, 0, 17, 9, 31, 40 },
    { "region at odd origin", 90, 80, 5, 7, 4, 0, 30, 21, 13, 9 },
    { "region of one sample", 64, 64, 0, 0, 3, 0, 33, 21, 1, 1 },
    { "region at reduced resolution", 120, 100, 1, 2, 5, 1, 40, 30, 25, 27 },
    { "tall", 6, 140, 0, 1, 5, 0, 0, 0, 0, 0 },
};

std::string caseName(const Case& c, bool rev, bool shorts)
{
    return std::string(c.name) + (rev ? " 5/3" : " 9/7") + (shorts ? " 16-bit" : " 32-bit");
}

void runCaseBody(const Case& c, bool reversible, bool use_shorts);

void runCase(const Case& c, bool reversible, bool use_shorts)
{
    SCOPED_TRACE(caseName(c, reversible, use_shorts));
    EXPECT_EQ(codec_test::errorText([&] { runCaseBody(c, reversible, use_shorts); }), "<no error>");
}

void runCaseBody(const Case& c, bool reversible, bool use_shorts)
{
    SizSpec s;
    s.origin_x = static_cast<std::uint32_t>(c.origin_x);
    s.origin_y = static_cast<std::uint32_t>(c.origin_y);
    s.size_x = static_cast<std::uint32_t>(c.origin_x + c.size_x);
    s.size_y = static_cast<std::uint32_t>(c.origin_y + c.size_y);
    s.tiles_x = s.size_x;
    s.tiles_y = s.size_y;
    const int amplitude = use_shorts ? 500 : 1000000;
    const Bytes bytes = makeStream(s, c.levels, reversible);

    // The whole image, and the reference over it.
    KnownLeaves full_leaves(amplitude);
    OpenStream full(bytes);
    full.cs.apply_input_restrictions(0, 0, c.discard, 0, nullptr, 0);
    orr_tile tile = full.cs.open_tile(orr_coords(0, 0));
    orr_resolution top = tile.access_component(0).access_resolution();
    Decoded whole = decode(top, use_shorts, full_leaves);
    Plane expected = reference(top.access_node(), full_leaves.log, amplitude);
    tile.close();

    Decoded got = whole;
    KnownLeaves region_leaves(amplitude);
    OpenStream part(bytes);
    if (c.rw > 0) {
        orr_dims region(orr_coords(c.origin_y + c.ry, c.origin_x + c.rx), orr_coords(c.rh, c.rw));
        part.cs.apply_input_restrictions(0, 0, c.discard, 0, &region, 0);
        orr_tile t = part.cs.open_tile(orr_coords(0, 0));
        got = decode(t.access_component(0).access_resolution(), use_shorts, region_leaves);
        t.close();
    }
    ASSERT_EQ(got.samples.size(), static_cast<size_t>(got.dims.size.y));
    const double tolerance = reversible ? 0.0 : 2e-5;
    int bad = 0;
    for (int y = 0; y < got.dims.size.y && bad < 5; y++)
        for (int x = 0; x < got.dims.size.x && bad < 5; x++) {
            const double want
                = expected[size_t(got.dims.pos.y - whole.dims.pos.y + y)][size_t(got.dims.pos.x - whole.dims.pos.x + x)];
            const double have = got.samples[size_t(y)][size_t(x)];
            if (std::fabs(want - have) > tolerance * std::max(1.0, std::fabs(want))) {
                ADD_FAILURE() << "at (" << got.dims.pos.y + y << ", " << got.dims.pos.x + x << "): " << have
                              << ", reference " << want;
                bad++;
            }
        }
}

} // namespace

TEST(CodecSynthesis, ReversibleMatchesReferenceInverseDwt)
{
    for (const Case& c : cases)
        for (bool shorts : { true, false })
            runCase(c, true, shorts);
}

TEST(CodecSynthesis, IrreversibleFloatMatchesReferenceInverseDwt)
{
    for (const Case& c : cases)
        runCase(c, false, false);
}
