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
#include "DwtReference.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/tiles/orr_tile.h"
#include "orr/params/orr_params.h"
#include "orr/dwt/ord_dwt_positions.h"
#include "orr/dwt/ord_lifting_step.h"
#include "orr/dwt/ord_synthesis.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

using namespace codestream_test;
using namespace dwt_reference;

namespace {

// ---- known subband samples ----

// A value per (resolution, band, y, x): integers of the given amplitude for
// reversible data, floats in [-0.5, 0.5) otherwise.
double bandValue(int res, int band, int y, int x, int amplitude, bool reversible)
{
    // Multiplication binds tighter than xor, so each index is scaled by its own constant before
    // the mix. The arithmetic is unsigned and wraps, so the value depends on nothing but the four
    // indices. KnownLeaf and the reference can therefore compute the same sample independently,
    // with no stored plane between them.
    std::uint32_t h = static_cast<std::uint32_t>(res) * 73856093u ^ static_cast<std::uint32_t>(band) * 19349663u
        ^ static_cast<std::uint32_t>(y) * 83492791u ^ static_cast<std::uint32_t>(x) * 2654435761u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The modulus 2 * amplitude + 1 makes the range symmetric and inclusive: with amplitude 500, h
    // % 1001 gives 0 to 1000, which shifts to -500 to 500.
    if (reversible)
        return static_cast<double>(static_cast<int>(h % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude);
    // The amplitude is ignored here. A remainder of 0 gives -0.5 and 99999 gives 0.49999.
    return static_cast<double>(h % 100000u) / 100000.0 - 0.5;
}

// Filled as the transform makes its leaves and read afterwards by reference(), which has to start
// from subband samples scaled exactly as the leaves scaled theirs.
struct LeafLog {
    // Normalisation each leaf was given, by (resolution, band).
    std::map<std::pair<int, int>, float> normalization;
};

// A pull source at the bottom of the transform that computes its rows on demand. The constructor
// takes all it needs from the subband, and each pull delivers the next row down; there is no way
// back to an earlier one.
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
        // The cursor holds an absolute subband row, not a count from zero. A leaf of a region
        // decode thus produces the same samples at the same coordinates as a leaf of the whole
        // image, which is what makes the two comparable.
        row_ = dims_.pos.y;
    }
    bool start(orr_thread_env*) override { return true; }
    void pull(orr_sample_line& line, orr_thread_env*) override
    {
        // These expectations record a failure but do not stop the pull.
        EXPECT_LT(row_, dims_.pos.y + dims_.size.y) << "leaf pulled past its last row";
        EXPECT_LE(offset_ + dims_.size.x, line.get_width()) << "leaf line too narrow";
        // Samples go in from offset_ onwards while their values come from the absolute column
        // dims_.pos.x + k. The normalisation reaches float samples alone; both integer branches
        // store the value unscaled, and reference() uses a factor of 1 for reversible bands to
        // match.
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
        orr_thread_env*, orr_thread_queue*, int, const orr_sample_line*) const override
    {
        // Indexing overwrites an existing entry. decode() configures a second stage with the same
        // factory, so a band can be logged twice, but both stages are configured with the same
        // arguments.
        log.normalization[{ band.access_resolution().get_res_level(), band.get_band_idx() }] = normalization;
        return orr_pull_ifc(new KnownLeaf(band, use_shorts, normalization, offset, amplitude_));
    }
    // Mutable because make_leaf is const in the factory interface yet has to record what it was
    // given.
    mutable LeafLog log;

private:
    int amplitude_;
};

// ---- the reference inverse DWT ----

Plane reference(orr_dwt_node node, const LeafLog& log, int amplitude, const RefKernel& kernel)
{
    // Recursive: a node with a subband returns its samples directly, and another node gathers its
    // children's planes and then lifts them in place. The log must already be filled, so a stage
    // has to be configured on the same node with the same leaves first.
    orr_dims d;
    node.get_dims(d);
    Plane out(static_cast<size_t>(d.size.y), std::vector<double>(static_cast<size_t>(d.size.x), 0.0));
    orr_subband band = node.access_subband();
    if (band.exists()) {
        const int res = band.access_resolution().get_res_level(), b = band.get_band_idx();
        const bool rev = band.get_reversible();
        // The lookup can miss, because a stage over an empty region makes no children and so logs
        // nothing. A miss counts as a factor of 1 instead of dereferencing the end iterator.
        auto it = log.normalization.find({ res, b });
        const double norm = (rev || it == log.normalization.end()) ? 1.0 : it->second;
        for (int y = 0; y < d.size.y; y++)
            for (int x = 0; x < d.size.x; x++)
                out[size_t(y)][size_t(x)] = bandValue(res, b, d.pos.y + y, d.pos.x + x, amplitude, rev) * norm;
        return out;
    }
    // The split directions are read off the children: child 1 exists when the node is split
    // horizontally, child 2 when it is split vertically. A node split one way only has fewer than
    // four children, and the loop skips the gaps.
    const bool hsplit = node.access_child(1).exists(), vsplit = node.access_child(2).exists();
    for (int c = 0; c < 4; c++) {
        orr_dwt_node child = node.access_child(c);
        if (!child.exists())
            continue;
        placeChild(out, d, reference(child, log, amplitude, kernel), child, c, hsplit, vsplit);
    }
    // Rows have to come before columns: the reversible kernels round in each step, so swapping the
    // two passes can change the integers. The node's absolute origin goes along because the parity
    // of a coordinate, not of an array index, tells low-pass from high-pass samples.
    if (hsplit)
        liftRows(out, d.pos.x, kernel, true);
    if (vsplit)
        liftColumns(out, d.pos.y, kernel, true);
    return out;
}

// ---- decoding ----

struct Decoded {
    // The samples are indexed from zero, so samples[y][x] lies at dims.pos plus (y, x) in the
    // resolution's coordinates.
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
    // The buffers follow a fixed order: the stage and the output line both reserve their space
    // while the pool is open, finalize() closes it, and only then can the line be created and the
    // stage started. Anything that reserves from this pool must come before finalize().
    orr_sample_pool pool;
    ord_synthesis stage(&leaves);
    stage.configure(res.access_node(), &pool, use_shorts, 1.0f, 0, nullptr, nullptr, 0);
    out.line_pairs = stage.get_num_line_pairs();
    if (check_plan) {
        // A second dry run over every row needs no more pairs than
        // configuration made.
        orr_sample_pool spare;
        // This stage only plans. It reserves from a pool of its own that is never finalised, so
        // the buffers of the stage that does the decoding are not affected.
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
    // One pull gives one row, top to bottom. The row is copied out at once because the next pull
    // reuses the same line.
    for (int y = 0; y < out.dims.size.y; y++) {
        stage.pull(line, nullptr);
        std::vector<double> row(static_cast<size_t>(out.dims.size.x));
        for (int x = 0; x < out.dims.size.x; x++)
            row[size_t(x)] = use_shorts ? line.get_buf16()[x] : rev ? line.get_buf32()[x] : line.get_fbuf()[x];
        out.samples.push_back(row);
    }
    return out;
}

// The sizes exclude the origin, and runCaseBody adds the two: size 41 at origin 3 ends at canvas
// column 44. The region's rx and ry are likewise counted from the image's origin, which is added
// before the region is applied.
struct Case {
    const char* name;
    int size_x, size_y, origin_x, origin_y, levels, discard;
    // A region on the full-resolution canvas, or none when width is 0.
    int rx, ry, rw, rh;
};

// Several names describe what an inner level sees, not the image itself. In "one odd row", rows 3
// to 6 (end 7) halve to rows 2 and 3 (end 4) and then to the single row 1 (end 2), at an odd
// position. Changing an origin or size can silently lose the case its name promises.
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

void runCaseBody(const Case& c, const RefKernel& kernel, bool install, bool use_shorts,
    const std::vector<int>* decomposition);

// Decodes the case whole and over its region with `kernel` (the stream's
// own, or installed as explicit steps) and compares with the reference.
void runCase(const Case& c, const RefKernel& kernel, bool install, bool use_shorts,
    const std::vector<int>* decomposition = nullptr)
{
    // A code-stream sizes the regions of the children from its own kernel's
    // supports, so kernels installed afterwards are checked on whole images.
    if (install && c.rw > 0)
        return;
    SCOPED_TRACE(std::string(c.name) + (use_shorts ? " 16-bit" : " 32-bit"));
    // An error raised by the code-stream or the transform becomes a failed expectation showing its
    // text, so the remaining cases of the table still run.
    EXPECT_EQ(codec_test::errorText([&] { runCaseBody(c, kernel, install, use_shorts, decomposition); }),
        "<no error>");
}

// Opens the same bytes twice, once for the whole image and once for the region. The reference is
// computed over the whole image alone, and the region decode has to equal the matching cut-out of
// it.
void runCaseBody(const Case& c, const RefKernel& kernel, bool install, bool use_shorts,
    const std::vector<int>* decomposition)
{
    const bool reversible = kernel.reversible;
    SizSpec s;
    s.origin_x = static_cast<std::uint32_t>(c.origin_x);
    s.origin_y = static_cast<std::uint32_t>(c.origin_y);
    // The header's size fields are the canvas end, not the extent, hence the added origin. The
    // tile size is set to that same end, so a single tile covers the image and tile (0, 0) is all
    // there is to decode.
    s.size_x = static_cast<std::uint32_t>(c.origin_x + c.size_x);
    s.size_y = static_cast<std::uint32_t>(c.origin_y + c.size_y);
    s.tiles_x = s.size_x;
    s.tiles_y = s.size_y;
    // Subband values can grow through the levels, so 500 leaves about 65-fold headroom within 16
    // bits. The 32-bit amplitude is far outside the 16-bit range, so a path that narrowed those
    // samples would show up as mismatches.
    const int amplitude = use_shorts ? 500 : 1000000;
    const Bytes bytes = makeStream(s, c.levels, reversible);

    // The whole image, and the reference over it.
    KnownLeaves full_leaves(amplitude);
    OpenStream full(bytes);
    // The decomposition is changed before the restrictions are applied and the tile is opened, and
    // the region stream below repeats the same order, so both decodes see the same tree.
    if (decomposition)
        setDecomposition(full.cs, *decomposition);
    full.cs.apply_input_restrictions(0, 0, c.discard, 0, nullptr, 0);
    orr_tile tile = full.cs.open_tile(orr_coords(0, 0));
    orr_resolution top = tile.access_component(0).access_resolution();
    // The kernel has to be in place before decode() configures a stage on this resolution.
    // reference() gets the same kernel as an argument.
    if (install)
        installKernel(top, kernel);
    Decoded whole = decode(top, use_shorts, full_leaves);
    if (decomposition) {
        // The words run from the top level down, so skipping c.discard levels leaves word
        // c.discard at the top. Bit 1 stands for a horizontal split and bit 2 for a vertical one,
        // so 3 is both.
        const int split = (*decomposition)[size_t(c.discard)];
        EXPECT_EQ(top.access_node().get_directions() & 3, split);
        if (split == 1) {
            EXPECT_EQ(whole.line_pairs, 1) << "a node split only horizontally needs no queues";
        }
    }
    // Placed between two constraints: it needs the log that decode() filled, and it walks the
    // node's geometry, so it comes before the tile is closed.
    Plane expected = reference(top.access_node(), full_leaves.log, amplitude, kernel);
    tile.close();

    // Without a region this copy is what gets compared, so the checks below serve both kinds of
    // case.
    Decoded got = whole;
    KnownLeaves region_leaves(amplitude);
    OpenStream part(bytes);
    if (decomposition)
        setDecomposition(part.cs, *decomposition);
    if (c.rw > 0) {
        // orr_coords takes y before x, and the same holds for the size. "region at odd origin" has
        // image origin (5, 7) and region offset (30, 21) as x, y, which gives row 28, column 35, 9
        // rows by 13 columns.
        orr_dims region(orr_coords(c.origin_y + c.ry, c.origin_x + c.rx), orr_coords(c.rh, c.rw));
        part.cs.apply_input_restrictions(0, 0, c.discard, 0, &region, 0);
        orr_tile t = part.cs.open_tile(orr_coords(0, 0));
        if (install)
            installKernel(t.access_component(0).access_resolution(), kernel);
        got = decode(t.access_component(0).access_resolution(), use_shorts, region_leaves);
        t.close();
    }
    // Fatal on purpose: the loops below index the samples by these dimensions.
    ASSERT_EQ(got.samples.size(), static_cast<size_t>(got.dims.size.y));
    // Reversible results must match exactly. Float results get 2e-5, relative above magnitude 1
    // and absolute below it: a wanted 0.3 may be off by 2e-5, a wanted 4 by 8e-5. The reference
    // works in double and the transform in float, so exact equality cannot be asked for.
    const double tolerance = reversible ? 0.0 : 2e-5;
    int bad = 0;
    for (int y = 0; y < got.dims.size.y && bad < 5; y++)
        for (int x = 0; x < got.dims.size.x && bad < 5; x++) {
            // The reference covers the whole image, so the difference between the two positions
            // locates the region inside it. For "region of one sample" the one comparison is
            // against expected[21][33].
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
            runCase(c, kernel53, false, shorts);
}

TEST(CodecSynthesis, IrreversibleFloatMatchesReferenceInverseDwt)
{
    for (const Case& c : cases)
        runCase(c, kernel97, false, false);
}

TEST(CodecSynthesis, RandomSmallGeometriesMatchReferenceInverseDwt)
{
    // Many small images, origins, level counts, resolutions and regions: the
    // row machine's corner cases live at the edges of short columns.
    std::mt19937 rng(5);
    // The seed is fixed and the values come from plain remainders, not from library distributions,
    // whose output differs between implementations. A trial number in a failure therefore names
    // the same geometry everywhere.
    for (int trial = 0; trial < 150; trial++) {
        // Zero-initialised, so a trial that draws no region keeps rw at 0, which means none.
        Case c{};
        c.name = "random";
        c.size_x = 1 + int(rng() % 24);
        c.size_y = 1 + int(rng() % 24);
        c.origin_x = int(rng() % 9);
        c.origin_y = int(rng() % 9);
        c.levels = int(rng() % 6);
        c.discard = c.levels > 0 ? int(rng() % (c.levels + 1)) : 0;
        // The extent is drawn from what is left after the offset, so the region is never empty and
        // stays inside the image: with size 24 and offset 20, the width is 1 to 4.
        if (rng() % 2) {
            c.rx = int(rng() % unsigned(c.size_x));
            c.ry = int(rng() % unsigned(c.size_y));
            c.rw = 1 + int(rng() % unsigned(c.size_x - c.rx));
            c.rh = 1 + int(rng() % unsigned(c.size_y - c.ry));
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(c.size_x) + "x"
            + std::to_string(c.size_y) + " at " + std::to_string(c.origin_x) + "," + std::to_string(c.origin_y)
            + " levels " + std::to_string(c.levels) + " discard " + std::to_string(c.discard) + " region "
            + std::to_string(c.rx) + "," + std::to_string(c.ry) + " " + std::to_string(c.rw) + "x"
            + std::to_string(c.rh));
        // Comes after the trial's last draw, so a skipped trial does not shift the random numbers
        // of those that follow. It also covers images without any levels, whose discard is 0.
        if (c.discard == c.levels)
            continue; // no transform at the lowest resolution
        runCase(c, kernel53, false, trial % 2 == 0);
        runCase(c, kernel97, false, false);
        if (c.rw == 0)
            runCase(c, trial % 3 ? kernelWide : kernelOdd, true, false);
    }
}

TEST(CodecSynthesis, KernelsOfExplicitStepsMatchReferenceInverseDwt)
{
    for (const Case& c : cases) {
        SCOPED_TRACE("4-tap reversible, nearest-sample extension");
        for (bool shorts : { true, false })
            runCase(c, kernelLong, true, shorts);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("three steps, one without taps");
        runCase(c, kernelOdd, true, false);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE("wide one-sided supports, symmetric extension");
        runCase(c, kernelWide, true, false);
    }
}

namespace {

// The top stage of tile 0, component 0 of a header-only stream, configured
// with known leaves; `run` gets it before the pool is finalised.
template <typename F>
void withTopStage(const SizSpec& spec, int levels, bool reversible, int discard, bool use_shorts, F&& run)
{
    const std::string err = codec_test::errorText([&] {
        OpenStream st(makeStream(spec, levels, reversible));
        st.cs.apply_input_restrictions(0, 0, discard, 0, nullptr, 0);
        orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
        // Declared before the stage, which keeps a pointer to it, so the leaves are destroyed
        // after the stage.
        KnownLeaves leaves(100);
        orr_sample_pool pool;
        ord_synthesis stage(&leaves);
        stage.configure(tile.access_component(0).access_resolution().access_node(), &pool, use_shorts, 1.0f, 0,
            nullptr, nullptr, 0);
        run(stage, pool);
        tile.close();
    });
    EXPECT_EQ(err, "<no error>");
}

} // namespace

TEST(CodecSynthesis, SplitsInOneDirectionMatchReferenceInverseDwt)
{
    const std::vector<int> decompositions[] = { { 1, 1, 1 }, { 2, 2, 2 }, { 1, 2, 3 }, { 3, 1, 2 } };
    for (const std::vector<int>& words : decompositions) {
        SCOPED_TRACE("splits " + std::to_string(words[0]) + std::to_string(words[1]) + std::to_string(words[2]));
        for (const Case& c : cases) {
            // Each list has three words, one per level, so only the three-level cases fit.
            if (c.levels != 3)
                continue;
            runCase(c, kernel53, false, true, &words);
            runCase(c, kernel97, false, false, &words);
        }
    }
}

TEST(CodecSynthesis, StepDescriptorsOfTheStandardKernels)
{
    struct Case {
        const char* name;
        bool reversible, shorts;
        std::vector<int> downshifts, offsets;
        std::vector<std::vector<int>> icoeffs;
    };
    // An integer coefficient is the real one times two to the downshift, rounded. The first 9/7
    // step has about -1.586134, and times 16384 that is -25987; one more bit would give -51974,
    // which no longer fits 16 bits. The rounding offset is half the divisor, 8192 for a shift of
    // 14. For a shift of 16 that would be 32768, one too many for 16 bits, hence 32767.
    const Case cases[] = {
        // Irreversible 16-bit: as many fraction bits as keep every
        // coefficient below one half, at most 16 (offset 0x7FFF there).
        { "9/7, 16-bit", false, true, { 14, 16, 15, 16 }, { 8192, 32767, 16384, 32767 },
            { { -25987, -25987 }, { -3472, -3472 }, { 28931, 28931 }, { 29066, 29066 } } },
        // Reversible: the kernel's own downshifts and offsets.
        { "5/3, 16-bit", true, true, { 1, 2 }, { 1, 2 }, { { -1, -1 }, { 1, 1 } } },
        { "5/3, 32-bit", true, false, { 1, 2 }, { 1, 2 }, { { -1, -1 }, { 1, 1 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT inside this lambda returns from the lambda only, so the helper still closes
        // the tile.
        withTopStage(imageOf(32, 32), 2, c.reversible, 0, c.shorts, [&](ord_synthesis& stage, orr_sample_pool&) {
            int nv = 0, nh = 0;
            const ord_lifting_step* v = stage.get_vertical_steps(nv);
            const ord_lifting_step* h = stage.get_horizontal_steps(nh);
            ASSERT_EQ(nv, static_cast<int>(c.downshifts.size()));
            ASSERT_EQ(nh, nv);
            EXPECT_EQ(v, h) << "one table serves both directions";
            for (int s = 0; s < nv; s++) {
                EXPECT_EQ(v[s].downshift, c.downshifts[size_t(s)]) << "step " << s;
                EXPECT_EQ(v[s].rounding_offset, c.offsets[size_t(s)]) << "step " << s;
                EXPECT_EQ(std::vector<int>(v[s].icoeffs, v[s].icoeffs + v[s].support_length), c.icoeffs[size_t(s)])
                    << "step " << s;
            }
        });
    }
}

TEST(CodecSynthesis, LinePairsAndEmptyRegions)
{
    // A single row needs no vertical lifting and so a single pair.
    withTopStage(imageOf(40, 1), 3, true, 0, true,
        [](ord_synthesis& stage, orr_sample_pool&) { EXPECT_EQ(stage.get_num_line_pairs(), 1); });

    // One column at an odd origin has no columns at half resolution: the
    // stage makes no children and leaves the caller's line as it was.
    withTopStage(imageOf(1, 9, 1, 0), 2, true, 1, true, [](ord_synthesis& stage, orr_sample_pool& pool) {
        // The column at x = 1 spans 1 to 2 on the canvas. Halved and rounded up, both ends become
        // 1, which leaves a width of zero.
        EXPECT_EQ(stage.get_num_line_pairs(), 0);
        orr_sample_line line;
        // Possible here because the helper hands over the pool before it is finalised.
        line.pre_create(&pool, 4, true, true);
        pool.finalize();
        line.create();
        // The value 7 is a marker: any write by the pull below would change it.
        for (int k = 0; k < 4; k++)
            line.get_buf16()[k] = 7;
        EXPECT_TRUE(stage.start(nullptr));
        stage.pull(line, nullptr);
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(line.get_buf16()[k], 7);
    });
}

TEST(CodecSynthesis, LiftingStepArithmetic)
{
    // 5/3 step 0 on 16-bit samples, and one whose result wraps at 16 bits.
    std::int32_t ic53[2] = { -1, -1 };
    float c53[2] = { -0.5f, -0.5f };
    // The integer and float coefficients describe the same taps: -1 with a downshift of 1 is -0.5.
    // They have to be changed together with the downshift and the rounding offset.
    ord_lifting_step st;
    st.support_length = 2;
    st.downshift = 1;
    st.rounding_offset = 1;
    st.reversible = true;
    st.kernel_id = 1;
    st.coefficients = c53;
    st.icoeffs = ic53;
    std::int16_t a[3] = { 10, -7, 32767 }, b[3] = { 3, -8, 32767 }, t[3] = { 100, 100, 32767 };
    std::int16_t* src[2] = { a, b };
    std::int16_t out[3];
    ord_lifting_step_apply16(&st, src, out, t, 3, 0, true);
    // t + floor((a + b) / 2): 100 + 6, 100 - 8, and 32767 + 32767 wrapping.
    EXPECT_EQ(out[0], 106);
    // The sum is rounded down, not towards zero: -15 / 2 gives -8. In the step's own terms (7 + 8
    // + 1) >> 1 is 8, which synthesis subtracts from 100.
    EXPECT_EQ(out[1], 92);
    // The true result 65534 does not fit and wraps by 65536 to -2; it is not clamped to 32767.
    EXPECT_EQ(out[2], static_cast<std::int16_t>(-2));

    // Analysis then synthesis restores integer samples exactly, taps unequal.
    std::int32_t ic4[4] = { 1, -9, -9, 1 };
    float c4[4] = { 1 / 16.f, -9 / 16.f, -9 / 16.f, 1 / 16.f };
    st.support_length = 4;
    st.downshift = 4;
    st.rounding_offset = 8;
    st.coefficients = c4;
    st.icoeffs = ic4;
    std::int32_t rows[4][5] = { { 1, 2, 3, 4, 5 }, { -9, 8, -7, 6, -5 }, { 100, 0, -100, 50, 7 }, { 3, 3, 3, 3, 3 } };
    std::int32_t* sources[4] = { rows[0], rows[1], rows[2], rows[3] };
    std::int32_t x[5] = { 11, -12, 13, 1000, -1000 }, y[5], z[5];
    // The call handles four samples from index 1, so index 0 is left unwritten in y and z and is
    // copied by hand. At index 1 the taps give 2 - 72 - 0 + 3 = -67, and (-67 + 8) >> 4 is -4.
    // Analysis turns -12 into -16, and synthesis takes the same -4 away again. The result is exact
    // because the source rows do not change between the calls.
    ord_lifting_step_apply32(&st, sources, y, x, 4, 1, false);
    y[0] = x[0];
    ord_lifting_step_apply32(&st, sources, z, y, 4, 1, true);
    z[0] = y[0];
    for (int k = 0; k < 5; k++)
        EXPECT_EQ(z[k], x[k]) << k;
}

// Boundary reflection against folding one sample at a time: inside, one
// reflection off either end (the short path) and lines shorter than the
// distance, which fold back several times.
TEST(CodecSynthesis, ReflectionFoldsIntoTheRange)
{
    // Both bounds are inclusive. The early return is needed for a range of one sample, where
    // mirroring would jump between two outside positions forever.
    auto fold = [](std::int64_t pos, std::int64_t lo, std::int64_t hi) {
        if (hi <= lo)
            return lo;
        // Mirrors about the end sample without repeating it. In [0, 1], position 3 goes to -1 and
        // then to 1.
        while (pos < lo || pos > hi)
            pos = pos < lo ? 2 * lo - pos : 2 * hi - pos;
        return pos;
    };
    // The last range ends at the largest 32-bit integer, so the positions past it and the doubled
    // bounds need 64-bit arithmetic.
    const std::int64_t ranges[][2] = { { 0, 0 }, { 0, 1 }, { 3, 4 }, { -5, 2 }, { 7, 20 }, { 2147483000, 2147483647 } };
    // Forty positions beyond either end is enough for several folds even in the range 7 to 20:
    // position 60 goes to -20, 34, 6 and then 8.
    for (const auto& r : ranges)
        for (std::int64_t pos = r[0] - 40; pos <= r[1] + 40; pos++)
            EXPECT_EQ(ord_dwt::reflect(pos, r[0], r[1]), fold(pos, r[0], r[1]))
                << "pos " << pos << " in [" << r[0] << ", " << r[1] << "]";
}
