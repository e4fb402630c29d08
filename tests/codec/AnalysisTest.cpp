// The forward wavelet transform: its subband rows, captured at the leaves,
// go back through the inverse transform and must give the input again
// (exactly for the reversible kernel), and they must equal a plain forward
// DWT written here from the standard's lifting equations. The geometry comes
// from real code-stream headers. The region-of-interest masks handed to the
// leaves are checked against a direct dilation of the mask through the
// kernel's synthesis supports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CodecFixtures.h"
#include "CodestreamTestSupport.h"
#include "DwtReference.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/orr_codestream.h"
#include "orr/codestream/tiles/orr_tile.h"
#include "orr/params/orr_params.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/dwt/ord_analysis.h"
#include "orr/dwt/ord_roi_level.h"
#include "orr/dwt/ord_synthesis.h"
#include "orr/dwt/orr_analysis.h"
#include "orr/samples/orr_roi_node.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

using namespace codestream_test;
using namespace dwt_reference;

namespace {

using BandKey = std::pair<int, int>; // (resolution level, band index)

// What the leaves of one transform received.
struct Capture {
    // Filled in push order. A band that is never pushed to has no entry here, though its
    // dimensions are still in dims.
    std::map<BandKey, Plane> rows;
    std::map<BandKey, orr_dims> dims;
    std::map<BandKey, std::vector<std::vector<std::uint8_t>>> masks;
};

// Reads whichever of the three buffers the line holds, trying 16-bit, then 32-bit, then float. A
// double holds all three kinds exactly, so the reversible comparisons can ask for equality.
std::vector<double> lineValues(const orr_sample_line& line, int n)
{
    std::vector<double> v(static_cast<size_t>(n));
    for (int k = 0; k < n; k++)
        v[size_t(k)] = line.get_buf16() ? line.get_buf16()[k] : line.get_buf32() ? line.get_buf32()[k] : line.get_fbuf()[k];
    return v;
}

// End of the forward chain for one subband: it stores each row pushed to it and, when it was given
// a mask node, pulls one mask row alongside, so row i of the mask belongs to row i of the samples.
class CaptureLeaf : public orr_push_ifc_base {
public:
    CaptureLeaf(orr_subband band, orr_roi_node* roi, Capture* out)
        : roi_(roi)
        , out_(out)
    {
        key_ = { band.access_resolution().get_res_level(), band.get_band_idx() };
        band.get_dims(dims_);
        // Noted at construction rather than on the first push, so that roundTrip can detect a band
        // that should have received rows and got none.
        out_->dims[key_] = dims_;
    }
    ~CaptureLeaf() override
    {
        // The leaf gives its mask node back only when it is destroyed. The release counts in
        // runMaskCase depend on this: the source must stay unreleased until the whole chain is
        // gone.
        if (roi_)
            roi_->release();
    }
    bool start(orr_thread_env*) override { return true; }
    void push(orr_sample_line& line, orr_thread_env*) override
    {
        EXPECT_EQ(line.get_width(), dims_.size.x) << "band " << key_.first << "/" << key_.second;
        Plane& p = out_->rows[key_];
        // Checked before the row is added, so the size is the number of rows already stored: a
        // band of 5 rows accepts the push that finds 4 and reports the one that finds 5.
        EXPECT_LT(static_cast<int>(p.size()), dims_.size.y) << "band pushed past its last row";
        p.push_back(lineValues(line, dims_.size.x));
        if (roi_) {
            std::vector<std::uint8_t> mask(static_cast<size_t>(dims_.size.x));
            roi_->pull(mask.data(), dims_.size.x);
            out_->masks[key_].push_back(mask);
        }
    }

private:
    orr_roi_node* roi_;
    Capture* out_;
    BandKey key_;
    orr_dims dims_;
};

// Factory handed to the forward transform. Its leaves write through a pointer into capture, so the
// factory has to outlive them; capture is mutable because make_leaf is const.
class CaptureLeaves : public ord_analysis_leaf_factory {
public:
    orr_push_ifc make_leaf(orr_subband band, orr_sample_pool*, bool, float, orr_roi_node* roi, orr_thread_env*,
        orr_thread_queue*, int) const override
    {
        return orr_push_ifc(new CaptureLeaf(band, roi, &capture));
    }
    mutable Capture capture;
};

// Hands the captured subband rows to the inverse transform.
class ReplayLeaf : public orr_pull_ifc_base {
public:
    // The leaf keeps only the pointer, so the captured rows must stay in place while the inverse
    // transform runs.
    ReplayLeaf(const Plane* rows, int offset)
        : rows_(rows)
        , offset_(offset)
    {
    }
    bool start(orr_thread_env*) override { return true; }
    void pull(orr_sample_line& line, orr_thread_env*) override
    {
        // The assertion returns from pull and leaves the line as it was, so asking for more rows
        // than were captured is a test failure and not a read past the end.
        ASSERT_LT(row_, rows_->size());
        const std::vector<double>& r = (*rows_)[row_++];
        for (size_t k = 0; k < r.size(); k++) {
            // The band's first sample goes to position offset, not 0: with an offset of 1, three
            // samples land at positions 1 to 3.
            const int at = offset_ + static_cast<int>(k);
            if (line.get_buf16())
                line.get_buf16()[at] = static_cast<std::int16_t>(r[k]);
            else if (line.get_buf32())
                line.get_buf32()[at] = static_cast<std::int32_t>(r[k]);
            else
                line.get_fbuf()[at] = static_cast<float>(r[k]);
        }
    }

private:
    const Plane* rows_;
    int offset_;
    size_t row_ = 0;
};

class ReplayLeaves : public ord_leaf_factory {
public:
    explicit ReplayLeaves(const Capture* c)
        : capture_(c)
    {
    }
    orr_pull_ifc make_leaf(orr_subband band, orr_sample_pool*, bool, float, int offset, orr_thread_env*,
        orr_thread_queue*, int, const orr_sample_line*) const override
    {
        // Stands in for a band without captured rows. It is static because the leaf keeps its
        // address after this call returns; a pull from it fails the row assertion.
        static const Plane none;
        auto it = capture_->rows.find({ band.access_resolution().get_res_level(), band.get_band_idx() });
        return orr_pull_ifc(new ReplayLeaf(it == capture_->rows.end() ? &none : &it->second, offset));
    }

private:
    const Capture* capture_;
};

// ---- the reference forward DWT ----

// Splits `in` (over the node's dims) into the node's children and compares
// every leaf with what the transform pushed.
void checkReference(orr_dwt_node node, Plane in, const Capture& got, const RefKernel& kernel, double tolerance)
{
    orr_dims d;
    node.get_dims(d);
    orr_subband band = node.access_subband();
    // A node without a first child is not split further, so its samples are a finished subband and
    // are compared here.
    if (!node.access_child(0).exists()) {
        const BandKey key{ band.access_resolution().get_res_level(), band.get_band_idx() };
        auto it = got.rows.find(key);
        if (d.size.x <= 0 || d.size.y <= 0) {
            // Both forms of nothing occur: a band never pushed to has no entry, but roundTrip's
            // row count check looks it up with operator[] and so inserts an empty one.
            EXPECT_TRUE(it == got.rows.end() || it->second.empty());
            return;
        }
        ASSERT_TRUE(it != got.rows.end()) << "band " << key.first << "/" << key.second << " received nothing";
        ASSERT_EQ(it->second.size(), size_t(d.size.y));
        // Stops after five mismatches, so that one wrong lifting step doesn't flood the log with a
        // message per sample.
        int bad = 0;
        for (int y = 0; y < d.size.y && bad < 5; y++)
            for (int x = 0; x < d.size.x && bad < 5; x++) {
                const double want = in[size_t(y)][size_t(x)], have = it->second[size_t(y)][size_t(x)];
                // Relative for references above 1 and absolute below: at 2e-5, a reference of 100
                // may be off by 0.002 and one of 0.5 by 0.00002. A tolerance of 0 demands
                // equality.
                if (std::fabs(want - have) > tolerance * std::max(1.0, std::fabs(want))) {
                    ADD_FAILURE() << "band " << key.first << "/" << key.second << " at (" << y << ", " << x
                                  << "): " << have << ", reference " << want;
                    bad++;
                }
            }
        return;
    }
    // Child 1 exists only when the node is split horizontally and child 2 only when it is split
    // vertically, so either direction may be missing.
    const bool hsplit = node.access_child(1).exists(), vsplit = node.access_child(2).exists();
    // A transposed reversible node runs the code-stream's own order: its
    // rows first.
    const bool rows_first = kernel.reversible && node.get_directions() == 7;
    if (hsplit && rows_first)
        liftRows(in, d.pos.x, kernel, false);
    // The node's origin goes along because the parity of a sample's absolute coordinate, not its
    // index in the row or column, decides whether it is low-pass or high-pass.
    if (vsplit)
        liftColumns(in, d.pos.y, kernel, false);
    if (hsplit && !rows_first)
        liftRows(in, d.pos.x, kernel, false);
    // Each child gets its share of the lifted samples and is checked in turn, so the recursion
    // reaches every leaf, detail bands as well as the low-pass chain.
    for (int c = 0; c < 4; c++) {
        orr_dwt_node child = node.access_child(c);
        if (child.exists())
            checkReference(child, childSamples(in, d, child, c, hsplit, vsplit), got, kernel, tolerance);
    }
}

struct Case {
    const char* name;
    // The size is an extent, not an end coordinate: 9 by 7 at origin (1, 0) is pushed as 7 rows of
    // 9 samples. discard stays below levels in the table and in the random cases.
    int size_x, size_y, origin_x, origin_y, levels, discard;
};

const Case cases[] = {
    { "8x8 one level", 8, 8, 0, 0, 1, 0 },
    { "odd size", 37, 23, 0, 0, 3, 0 },
    { "odd origins", 41, 30, 3, 5, 3, 0 },
    { "odd origin, odd end", 20, 19, 1, 1, 2, 0 },
    { "1x1 at odd origin", 2, 2, 1, 1, 2, 0 },
    { "1x1 at even origin", 1, 1, 0, 0, 1, 0 },
    { "one row", 33, 1, 0, 0, 3, 0 },
    { "one odd row", 34, 1, 2, 3, 3, 0 },
    { "one column", 1, 29, 0, 0, 3, 0 },
    { "one odd column", 1, 17, 3, 2, 2, 0 },
    { "two by two", 2, 2, 0, 0, 1, 0 },
    { "short lines", 3, 5, 1, 0, 2, 0 },
    { "more levels than samples", 5, 6, 1, 1, 5, 0 },
    { "reduced resolution", 70, 45, 3, 0, 4, 2 },
    { "tall", 6, 140, 0, 1, 5, 0 },
    { "eight levels", 300, 270, 7, 2, 8, 0 },
};

// Subband values can exceed the input's range, so 16-bit samples stay within 1000 of zero, well
// inside the limit of 32767. The 32-bit amplitude is far beyond what 16 bits hold, so a path that
// narrowed its samples would show.
int amplitudeFor(bool use_shorts)
{
    return use_shorts ? 1000 : 1000000;
}

// Noise computed from the absolute coordinates and the seed alone, so the same image can be
// produced again at will: forwardAt relies on this to feed two runs the same input.
double sampleValue(int y, int x, bool reversible, int amplitude, std::uint32_t seed)
{
    // Unsigned arithmetic, where overflow wraps by definition.
    std::uint32_t h = static_cast<std::uint32_t>(y) * 83492791u ^ static_cast<std::uint32_t>(x) * 2654435761u ^ seed;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // Integers from -amplitude to +amplitude: with 1000 the remainder is 0 to 2000, which the
    // subtraction moves to -1000 to 1000.
    if (reversible)
        return static_cast<double>(static_cast<int>(h % static_cast<std::uint32_t>(2 * amplitude + 1)) - amplitude);
    // Values from -0.5 up to but not including 0.5, whatever the amplitude: a remainder of 25000
    // gives -0.25.
    return static_cast<double>(h % 100000u) / 100000.0 - 0.5;
}

// Pushes an image through the forward transform of `res`, checks the leaves
// against the reference and pulls the image back through the inverse.
// Irreversible 16-bit samples are fixed point (13 fraction bits) and lose a
// little on every step: they are checked on the round trip only, within
// `tolerance` (in the line's units).
// The forward transform is checked against the generic arithmetic of the
// inverse: vector lifting rounds the 16-bit 9/7 steps a little differently
// (its own tests hold it to the generic arithmetic), and with a large
// normalising shift those differences would blur what this test measures.
// The level is set whatever the suite ran before, so the outcome does not
// depend on test order.
struct GenericInverse {
    // The member initialiser runs before the constructor's body, so this is the level in force
    // before 0 is forced.
    int suite_level = ord_get_simd_level();
    GenericInverse() { ord_force_simd_level(0); }
    ~GenericInverse()
    {
        // A saved level equal to the detected one is restored by lifting the override, which
        // leaves no forced level behind; a different one must have been forced and is forced
        // again.
        if (suite_level == ord_detect_simd_level())
            ord_release_forced_simd_level();
        else
            ord_force_simd_level(suite_level);
    }
};

// The tolerance applies to irreversible kernels only, as reversible samples must come back equal.
// When downshift is given, it receives the forward stage's normalising shift, and the inverse must
// report an upshift of the same size.
void roundTrip(orr_resolution res, const RefKernel& kernel, bool use_shorts, std::uint32_t seed,
    float normalization = 1.0f, double tolerance = 1e-4, int* downshift = nullptr)
{
    // Constructed before either transform, so the forward one runs at level 0 as well, and the
    // destructor restores the level on every way out, exceptions included.
    GenericInverse generic;
    const bool fixed = use_shorts && !res.get_reversible();
    const bool rev = res.get_reversible();
    orr_dims dims;
    res.get_dims(dims);
    Plane input;
    for (int y = 0; y < dims.size.y; y++) {
        std::vector<double> row;
        // The floor is taken here, not left to the later cast, so that input holds exactly the
        // integers that are pushed: a sample of -0.25 is stored as -2048.
        for (int x = 0; x < dims.size.x; x++)
            row.push_back(fixed ? std::floor(8192.0 * sampleValue(dims.pos.y + y, dims.pos.x + x, false, 0, seed))
                                : sampleValue(dims.pos.y + y, dims.pos.x + x, rev, amplitudeFor(use_shorts), seed));
        input.push_back(row);
    }

    CaptureLeaves leaves;
    {
        orr_sample_pool pool;
        // The raw pointer gives access to configure and the downshift, which the push interface is
        // not used for; it is not touched after forward.destroy().
        ord_analysis* top = new ord_analysis(&leaves);
        orr_push_ifc forward(top);
        top->configure(res.access_node(), &pool, use_shorts, normalization, nullptr, nullptr, nullptr, 0);
        if (downshift)
            *downshift = top->get_normalizing_downshift();
        orr_sample_line line;
        // The order matters at each use of a pool here: configure and pre_create come before
        // finalize, and create comes after it, before any sample is written.
        line.pre_create(&pool, dims.size.x, rev, use_shorts);
        pool.finalize();
        line.create();
        EXPECT_TRUE(forward.start(nullptr));
        for (const auto& row : input) {
            for (int x = 0; x < dims.size.x; x++) {
                if (use_shorts)
                    line.get_buf16()[x] = static_cast<std::int16_t>(row[size_t(x)]);
                else if (rev)
                    line.get_buf32()[x] = static_cast<std::int32_t>(row[size_t(x)]);
                else
                    line.get_fbuf()[x] = static_cast<float>(row[size_t(x)]);
            }
            forward.push(line);
        }
        forward.destroy();
    }
    // A band of zero width must get no rows even if it has a height, as with the horizontal
    // high-pass band of a one-column image at an even origin. Otherwise one row per line of the
    // band is due.
    for (const auto& [key, d] : leaves.capture.dims)
        EXPECT_EQ(leaves.capture.rows[key].size(), d.size.x > 0 ? size_t(std::max(0, d.size.y)) : 0u)
            << "band " << key.first << "/" << key.second << " did not receive all its rows";
    // Reversible subbands must equal the reference exactly; float ones may differ by rounding.
    if (!fixed)
        checkReference(res.access_node(), input, leaves.capture, kernel, rev ? 0.0 : 2e-5);

    ReplayLeaves replay(&leaves.capture);
    orr_sample_pool pool;
    ord_synthesis inverse(&replay);
    inverse.configure(res.access_node(), &pool, use_shorts, normalization, 0, nullptr, nullptr, 0);
    if (downshift) {
        EXPECT_EQ(inverse.get_normalizing_upshift(), *downshift);
    }
    orr_sample_line line;
    // One sample wider than the node; only the first dims.size.x samples are read back and
    // compared.
    line.pre_create(&pool, dims.size.x + 1, rev, use_shorts);
    pool.finalize();
    line.create();
    int bad = 0;
    for (int y = 0; y < dims.size.y && bad < 5; y++) {
        inverse.pull(line, nullptr);
        const std::vector<double> got = lineValues(line, dims.size.x);
        for (int x = 0; x < dims.size.x && bad < 5; x++) {
            const double want = input[size_t(y)][size_t(x)];
            // Unlike the check of the subbands, the tolerance here is absolute, in the units of
            // the line.
            if (rev ? got[size_t(x)] != want : std::fabs(got[size_t(x)] - want) > tolerance) {
                ADD_FAILURE() << "round trip at (" << y << ", " << x << "): " << got[size_t(x)] << ", input " << want;
                bad++;
            }
        }
    }
}

struct Options {
    // Null keeps the decomposition that makeStream gave. The words are not copied, so they must
    // outlive the call to runCase.
    const std::vector<int>* decomposition = nullptr;
    bool install = false; // the kernel as explicit steps
    bool transpose = false;
};

// Builds a real code-stream for the geometry and runs roundTrip on its first component. An
// exception from any step comes back from errorText as text and fails the final comparison, so one
// broken case does not end the loop over the others.
void runCase(const Case& c, const RefKernel& kernel, bool use_shorts, Options opt = {})
{
    SCOPED_TRACE(std::string(c.name) + (use_shorts ? " 16-bit" : " 32-bit"));
    const std::string err = codec_test::errorText([&] {
        OpenStream st(makeStream(imageOf(c.size_x, c.size_y, c.origin_x, c.origin_y), c.levels, kernel.reversible));
        if (opt.decomposition)
            setDecomposition(st.cs, *opt.decomposition);
        if (opt.transpose)
            st.cs.change_appearance(true, false, false);
        // The decomposition, the transposition and the discarded levels are all set before the
        // tile is opened, since the nodes under test are reached through that tile.
        st.cs.apply_input_restrictions(0, 0, c.discard, 0, nullptr, 0);
        orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
        // Explicit steps are installed in the opened tile's resolution, so this has to follow
        // open_tile and precede roundTrip, where both directions of the transform are configured
        // from it.
        if (opt.install)
            installKernel(tile.access_component(0).access_resolution(), kernel);
        roundTrip(tile.access_component(0).access_resolution(), kernel, use_shorts, 17u);
        tile.close();
    });
    EXPECT_EQ(err, "<no error>");
}

} // namespace

TEST(CodecAnalysis, ReversibleRoundTripAndReference)
{
    for (const Case& c : cases)
        for (bool shorts : { true, false })
            runCase(c, kernel53, shorts);
}

TEST(CodecAnalysis, IrreversibleRoundTripAndReference)
{
    // Float lines only: roundTrip skips the reference for 16-bit irreversible samples, which have
    // a test of their own with wider tolerances.
    for (const Case& c : cases)
        runCase(c, kernel97, false);
}

TEST(CodecAnalysis, RandomSmallGeometries)
{
    // The fixed seed makes every run draw the same 120 geometries, so a failing trial number can
    // be repeated.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 120; trial++) {
        Case c{};
        c.name = "random";
        c.size_x = 1 + int(rng() % 24);
        c.size_y = 1 + int(rng() % 24);
        c.origin_x = int(rng() % 9);
        c.origin_y = int(rng() % 9);
        c.levels = 1 + int(rng() % 6);
        // The remainder keeps discard between 0 and levels - 1, so at least one level is left to
        // transform.
        c.discard = int(rng() % unsigned(c.levels));
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(c.size_x) + "x"
            + std::to_string(c.size_y) + " at " + std::to_string(c.origin_x) + "," + std::to_string(c.origin_y)
            + " levels " + std::to_string(c.levels) + " discard " + std::to_string(c.discard));
        // Even trials use 16-bit lines and odd ones 32-bit.
        runCase(c, kernel53, trial % 2 == 0);
        runCase(c, kernel97, false);
    }
}

TEST(CodecAnalysis, SplitsInOneDirection)
{
    const std::vector<int> decompositions[] = { { 1, 1, 1 }, { 2, 2, 2 }, { 1, 2, 3 }, { 3, 1, 2 } };
    for (const std::vector<int>& words : decompositions) {
        SCOPED_TRACE("splits " + std::to_string(words[0]) + std::to_string(words[1]) + std::to_string(words[2]));
        for (const Case& c : cases) {
            // Each decomposition has three words, one per level, so only the three-level cases
            // fit.
            if (c.levels != 3)
                continue;
            Options opt;
            opt.decomposition = &words;
            runCase(c, kernel53, true, opt);
            runCase(c, kernel97, false, opt);
        }
    }
}

TEST(CodecAnalysis, KernelsOfExplicitSteps)
{
    Options opt;
    opt.install = true;
    for (const Case& c : cases) {
        // These traces last until the end of the loop's body, so a failure in the last kernel
        // lists all three; the innermost one names the kernel at fault.
        SCOPED_TRACE("4-tap reversible, nearest-sample extension");
        for (bool shorts : { true, false })
            runCase(c, kernelLong, shorts, opt);
        SCOPED_TRACE("three steps, one without taps");
        runCase(c, kernelOdd, false, opt);
        SCOPED_TRACE("wide one-sided supports");
        runCase(c, kernelWide, false, opt);
    }
}

TEST(CodecAnalysis, TransposedNodesLiftRowsFirst)
{
    // Reversible rounding depends on the order of the two directions: a
    // transposed view runs the code-stream's order, as its inverse expects.
    Options opt;
    opt.transpose = true;
    for (const Case& c : cases) {
        for (bool shorts : { true, false })
            runCase(c, kernel53, shorts, opt);
        runCase(c, kernel97, false, opt);
    }
}

// ---- region-of-interest masks ----

namespace {

// A mask over a node: a rectangle or an ellipse, pulled row by row.
class ShapeMask : public orr_roi_node {
public:
    // Works out every row in advance, in absolute coordinates, so that checkMasks can still read
    // the mask after the transform has consumed it. Both radii must be above zero, as they are
    // divisors.
    ShapeMask(orr_dims dims, bool ellipse, double cx, double cy, double rx, double ry)
        : dims_(dims)
    {
        for (int y = 0; y < dims.size.y; y++) {
            std::vector<std::uint8_t> row(static_cast<size_t>(dims.size.x));
            for (int x = 0; x < dims.size.x; x++) {
                const double dx = (dims.pos.x + x - cx) / rx, dy = (dims.pos.y + y - cy) / ry;
                // Edges count as foreground: a rectangle with cx 6 and rx 1 covers columns 5 to 7.
                row[size_t(x)] = ellipse ? (dx * dx + dy * dy <= 1.0) : (std::fabs(dx) <= 1.0 && std::fabs(dy) <= 1.0);
            }
            rows.push_back(row);
        }
    }
    void pull(std::uint8_t* line, int width) override
    {
        ASSERT_EQ(width, dims_.size.x);
        ASSERT_LT(next_, rows.size()) << "mask pulled past its last row";
        std::copy(rows[next_].begin(), rows[next_].end(), line);
        next_++;
    }
    // Only counts: the masks are local variables of the tests, so there is nothing to free, and
    // the count shows whether the release came once and at the right time.
    void release() override { releases++; }
    std::vector<std::vector<std::uint8_t>> rows;
    int releases = 0;

private:
    orr_dims dims_;
    size_t next_ = 0;
};

using Mask = std::vector<std::vector<std::uint8_t>>;

// Each subband sample is foreground when a foreground sample of its node
// lies within its synthesis filter's support, taken directly in two
// dimensions; the low-pass band's mask goes on to the next level.
void checkMasks(orr_dwt_node node, const Mask& mask, const Capture& got)
{
    const bool hsplit = node.access_child(1).exists(), vsplit = node.access_child(2).exists();
    orr_dims d;
    node.get_dims(d);
    // First index: 0 vertical, 1 horizontal. Second: lowest and highest offset of the low-pass
    // support, then the same two of the high-pass one. A direction without a split keeps zeros.
    int ext[2][4] = {};
    for (int dir = 0; dir < 2; dir++) {
        if (!(dir == 0 ? vsplit : hsplit))
            continue;
        int steps = 0;
        float lg = 0, hg = 0;
        bool sym = false, symext = false;
        node.get_kernel_info(dir == 0, steps, lg, hg, sym, symext, ext[dir][0], ext[dir][1], ext[dir][2], ext[dir][3]);
        EXPECT_EQ(std::vector<int>(ext[dir], ext[dir] + 4), (std::vector<int>{ -1, 1, -2, 2 }));
    }
    for (int c = 0; c < 4; c++) {
        orr_dwt_node child = node.access_child(c);
        if (!child.exists())
            continue;
        orr_dims cd;
        child.get_dims(cd);
        // The child's index holds its parities, bit 0 horizontal and bit 1 vertical: child 2 is
        // low-pass across and high-pass down. In an unsplit direction the parity is 0.
        const int px = hsplit ? (c & 1) : 0, py = vsplit ? (c >> 1) : 0;
        Mask m(size_t(std::max(0, cd.size.y)), std::vector<std::uint8_t>(size_t(std::max(0, cd.size.x)), 0));
        for (int r = 0; r < cd.size.y; r++)
            for (int k = 0; k < cd.size.x; k++) {
                // Maps the subband sample to its place in the node, 2n for low-pass and 2n + 1 for
                // high-pass. High-pass index 3 sits at 7 and its support covers 5 to 9; low-pass
                // index 3 sits at 6 and covers 5 to 7.
                const int Y = vsplit ? 2 * (cd.pos.y + r) + py : cd.pos.y + r;
                const int X = hsplit ? 2 * (cd.pos.x + k) + px : cd.pos.x + k;
                const int y0 = vsplit ? ext[0][2 * py] : 0, y1 = vsplit ? ext[0][2 * py + 1] : 0;
                const int x0 = hsplit ? ext[1][2 * px] : 0, x1 = hsplit ? ext[1][2 * px + 1] : 0;
                // The support is cut at the node's edges, where the mask has no samples to look
                // up.
                for (int y = std::max(Y + y0, d.pos.y); y <= std::min(Y + y1, d.pos.y + d.size.y - 1); y++)
                    for (int x = std::max(X + x0, d.pos.x); x <= std::min(X + x1, d.pos.x + d.size.x - 1); x++)
                        m[size_t(r)][size_t(k)] |= mask[size_t(y - d.pos.y)][size_t(x - d.pos.x)];
            }
        // This child is split again. If its level passes masks on, the mask just computed becomes
        // the source for the next round; if not, bands 1 to 3 of that level must have received
        // none.
        if (child.access_child(0).exists()) {
            if (child.access_resolution().propagate_roi())
                checkMasks(child, m, got);
            else
                for (int b = 1; b < 4; b++)
                    EXPECT_EQ(got.masks.count({ child.access_resolution().get_res_level(), b }), 0u)
                        << "a level that drops masks handed one on";
            continue;
        }
        // An empty band gets no rows, so its leaf never pulled a mask and there is no entry to
        // compare.
        if (cd.size.x <= 0 || cd.size.y <= 0)
            continue;
        orr_subband band = child.access_subband();
        const BandKey key{ band.access_resolution().get_res_level(), band.get_band_idx() };
        auto it = got.masks.find(key);
        ASSERT_TRUE(it != got.masks.end()) << "band " << key.first << "/" << key.second << " received no mask";
        EXPECT_EQ(it->second, m) << "mask of band " << key.first << "/" << key.second;
    }
}

// Runs a 5/3 forward transform with a mask; `propagating` resolution levels
// pass masks on (the others drop them).
void runMaskCase(const Case& c, bool ellipse, const std::vector<int>* decomposition, int propagating)
{
    SCOPED_TRACE(std::string(c.name) + (ellipse ? " ellipse" : " rectangle"));
    const std::string err = codec_test::errorText([&] {
        OpenStream st(makeStream(imageOf(c.size_x, c.size_y, c.origin_x, c.origin_y), c.levels, true));
        if (decomposition)
            setDecomposition(st.cs, *decomposition);
        orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
        orr_resolution res = tile.access_component(0).access_resolution();
        // Counts from the highest level down: with 3 levels, propagating 1 marks level 3 alone,
        // and propagating 3 marks levels 1 to 3. It has to be set before the transform is created
        // from these resolutions.
        for (auto& r : res.get_state()->tile_comp->resolutions)
            r.propagate_roi = r.res_level > c.levels - propagating;
        orr_dims dims;
        res.get_dims(dims);
        // Placed off centre, 40% across and 60% down, so that swapped axes or a mirrored mask
        // would show. The added 0.5 keeps the radii above zero on images one sample wide or high.
        ShapeMask mask(dims, ellipse, dims.pos.x + 0.4 * dims.size.x, dims.pos.y + 0.6 * dims.size.y,
            0.2 * dims.size.x + 0.5, 0.15 * dims.size.y + 0.5);
        CaptureLeaves leaves;
        orr_sample_pool pool;
        orr_analysis forward = orr_analysis::create(res, &pool, false, 1.0f, &mask, &leaves);
        orr_sample_line line;
        line.pre_create(&pool, dims.size.x, true, false);
        pool.finalize();
        line.create();
        // The sample values don't matter to the masks; rows are pushed because each one makes the
        // leaves pull a row of their mask.
        for (int y = 0; y < dims.size.y; y++) {
            for (int x = 0; x < dims.size.x; x++)
                line.get_buf32()[x] = x ^ y;
            forward.push(line);
        }
        EXPECT_EQ(mask.releases, 0) << "mask released while subbands still use it";
        forward.destroy();
        EXPECT_EQ(mask.releases, 1) << "the mask is released once, after its last consumer";

        // The chain is gone by now, but the mask's rows and the captured copies are both still
        // held here.
        checkMasks(res.access_node(), mask.rows, leaves.capture);
        tile.close();
    });
    EXPECT_EQ(err, "<no error>");
}

} // namespace

TEST(CodecAnalysis, RoiMasksAreDilatedThroughTheSynthesisSupports)
{
    // The 5/3 synthesis filters reach one sample either side of a low-pass
    // sample and two either side of a high-pass one.
    for (const Case& c : cases) {
        // runMaskCase applies no input restriction, so a case that discards levels would run at
        // full resolution instead.
        if (c.discard != 0)
            continue;
        for (bool ellipse : { false, true })
            for (int propagating : { 1, c.levels })
                runMaskCase(c, ellipse, nullptr, propagating);
    }
    const std::vector<int> splits = { 1, 2, 3 };
    for (const Case& c : cases)
        if (c.levels == 3)
            runMaskCase(c, true, &splits, 3);
}

TEST(CodecAnalysis, RowsBeyondTheNodeAndLinesOfAnotherFormAreRefused)
{
    struct Misuse {
        const char* name;
        bool extra_row;    // one row more than the node has
        bool wrong_form;   // 32-bit line into a 16-bit stage
    };
    const Misuse misuses[] = { { "extra row", true, false }, { "other sample form", false, true } };
    for (const Misuse& m : misuses) {
        SCOPED_TRACE(m.name);
        // Here an error is the expected result: the test fails if every push is accepted.
        const std::string err = codec_test::errorText([&] {
            OpenStream st(makeStream(imageOf(9, 7, 1, 0), 2, true));
            orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
            orr_resolution res = tile.access_component(0).access_resolution();
            CaptureLeaves leaves;
            orr_sample_pool pool;
            orr_analysis forward = orr_analysis::create(res, &pool, true, 1.0f, nullptr, &leaves);
            orr_sample_line line;
            // The transform is created for 16-bit samples, so the misuse is the line's 32-bit
            // form; everything else about the line fits the node.
            line.pre_create(&pool, 9, true, !m.wrong_form);
            pool.finalize();
            line.create();
            // Clears the line by bytes, as its form varies: 9 samples take 36 bytes in 32-bit form
            // and 18 in 16-bit form.
            std::fill(static_cast<std::uint8_t*>(line.get_samples()),
                static_cast<std::uint8_t*>(line.get_samples()) + 9 * (m.wrong_form ? 4 : 2), std::uint8_t{ 0 });
            // The node has 7 rows, so the extra-row case is expected to fail on the eighth push.
            const int rows = m.extra_row ? 8 : 7;
            // A refused push leaves this block by an exception, so the guard takes care of
            // destroying the chain. Being declared last, it acts before the line and the pool go.
            codec_test::DestroyGuard guard { forward };
            for (int y = 0; y < rows; y++)
                forward.push(line);
        });
        EXPECT_NE(err, "<no error>");
    }
}

TEST(CodecAnalysis, MaskSourceIsReleasedAfterAllFourSubbands)
{
    const std::string err = codec_test::errorText([&] {
        // 12 by 10 at origin (1, 1) covers columns 1 to 12 and rows 1 to 10, with as many even as
        // odd coordinates, so all four bands are 6 wide and 5 high.
        OpenStream st(makeStream(imageOf(12, 10, 1, 1), 1, true));
        orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
        orr_dwt_node node = tile.access_component(0).access_resolution().access_node();
        orr_dims dims;
        node.get_dims(dims);
        ShapeMask mask(dims, false, dims.pos.x + 5, dims.pos.y + 4, 1, 1);
        {
            auto splitter = ord_roi_level_splitter::create(node, &mask);
            ord_roi_level_node* bands[4];
            for (int b = 0; b < 4; b++)
                bands[b] = splitter->access_child(b);
            // HL and LH leave before their first row; LL and HH still get
            // every row, the last pull past the end a cleared line.
            bands[1]->release();
            bands[2]->release();
            // Filled with 7, so that a pull that left the row untouched could not pass for the
            // cleared line expected below.
            std::vector<std::uint8_t> row(16, 7);
            for (int y = 0; y < 5; y++) {
                bands[0]->pull(row.data(), 6);
                bands[3]->pull(row.data(), 6);
            }
            EXPECT_EQ(mask.releases, 0);
            // The sixth pull from a band of 5 rows.
            bands[0]->pull(row.data(), 6);
            EXPECT_EQ(std::vector<std::uint8_t>(row.begin(), row.begin() + 6), std::vector<std::uint8_t>(6, 0));
            bands[0]->release();
            EXPECT_EQ(mask.releases, 0);
            // The last of the four bands to leave; only now may the source be released.
            bands[3]->release();
            EXPECT_EQ(mask.releases, 1);
        }
        EXPECT_EQ(mask.releases, 1) << "destroying the splitter does not release its source again";
        tile.close();
    });
    EXPECT_EQ(err, "<no error>");
}

TEST(CodecAnalysis, IrreversibleFixedPointRoundTripAndHeadroom)
{
    // A large nominal scale leaves no headroom in 16 bits: the stage
    // shifts its input down and the inverse shifts back up by as much.
    // Rounding on every step of eight levels costs up to about 1% of the
    // nominal range (4096) without a shift, more with one.
    for (float normalization : { 1.0f, 40.0f }) {
        for (const Case& c : cases) {
            if (normalization > 1.0f && c.levels > 5)
                continue; // the shifted-out bits of every level add up beyond any useful bound
            SCOPED_TRACE(std::string(c.name) + " normalisation " + std::to_string(normalization));
            // Starts at a value no check accepts, so a shift that was never reported can't pass as
            // positive.
            int downshift = -1;
            const std::string err = codec_test::errorText([&] {
                OpenStream st(makeStream(imageOf(c.size_x, c.size_y, c.origin_x, c.origin_y), c.levels, false));
                st.cs.apply_input_restrictions(0, 0, c.discard, 0, nullptr, 0);
                orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
                // In units of 1/8192: 48 is about 0.006 of a sample unit and 600 about 0.07.
                roundTrip(tile.access_component(0).access_resolution(), kernel97, true, 23u, normalization,
                    normalization > 1.0f ? 600.0 : 48.0, &downshift);
                tile.close();
            });
            EXPECT_EQ(err, "<no error>");
            // Small images are left out of this check; for them only the match between downshift
            // and upshift is tested.
            if (normalization > 1.0f && c.size_x > 8 && c.size_y > 8) {
                EXPECT_GT(downshift, 0);
            }
        }
    }
}

namespace {

// The leaves a forward transform of `res` gives at the SIMD level given
// (the suite's level is restored afterwards).
Capture forwardAt(orr_resolution res, bool use_shorts, int level, std::uint32_t seed)
{
    const int suite_level = ord_get_simd_level();
    // Forced before the stage is created and configured, so the whole run, set-up included,
    // happens at the requested level.
    ord_force_simd_level(level);
    const bool fixed = use_shorts && !res.get_reversible();
    const bool rev = res.get_reversible();
    orr_dims dims;
    res.get_dims(dims);
    CaptureLeaves leaves;
    {
        orr_sample_pool pool;
        ord_analysis* top = new ord_analysis(&leaves);
        orr_push_ifc forward(top);
        top->configure(res.access_node(), &pool, use_shorts, 1.0f, nullptr, nullptr, nullptr, 0);
        orr_sample_line line;
        line.pre_create(&pool, dims.size.x, rev, use_shorts);
        pool.finalize();
        line.create();
        EXPECT_TRUE(forward.start(nullptr));
        for (int y = 0; y < dims.size.y; y++) {
            for (int x = 0; x < dims.size.x; x++) {
                // The same samples as roundTrip makes for the same seed, so two calls that differ
                // only in level see identical input.
                const double v = fixed ? std::floor(8192.0 * sampleValue(dims.pos.y + y, dims.pos.x + x, false, 0, seed))
                                       : sampleValue(dims.pos.y + y, dims.pos.x + x, rev, amplitudeFor(use_shorts), seed);
                if (use_shorts)
                    line.get_buf16()[x] = static_cast<std::int16_t>(v);
                else if (rev)
                    line.get_buf32()[x] = static_cast<std::int32_t>(v);
                else
                    line.get_fbuf()[x] = static_cast<float>(v);
            }
            forward.push(line);
        }
        forward.destroy();
    }
    if (suite_level == ord_detect_simd_level())
        ord_release_forced_simd_level();
    else
        ord_force_simd_level(suite_level);
    return leaves.capture;
}

} // namespace

// The forward transform's vector lifting and de-interleave routines, at every
// level the processor has, give the generic arithmetic's subbands: exactly
// for 5/3, within float rounding for 9/7 on floats, and within a few units
// for 9/7 in 16-bit fixed point (the vector steps use their own multipliers).
TEST(CodecAnalysis, VectorRoutinesMatchTheGenericArithmetic)
{
    struct Form {
        const char* what;
        const RefKernel* kernel;
        bool shorts;
        // In the units of the line, so the 12 allowed for 16-bit 9/7 is 12/8192, about 0.0015 of a
        // sample unit.
        double tolerance;
    };
    const Form forms[] = {
        { "5/3 16-bit", &kernel53, true, 0.0 },
        { "5/3 32-bit", &kernel53, false, 0.0 },
        { "9/7 float", &kernel97, false, 1e-5 },
        { "9/7 16-bit", &kernel97, true, 12.0 },
    };
    const Case wide[] = {
        { "wide, odd origin", 203, 37, 3, 1, 3, 0 },
        { "wide, even origin", 160, 20, 0, 2, 2, 0 },
        { "narrow", 19, 9, 1, 0, 2, 0 },
    };
    for (const Form& f : forms)
        for (const Case& c : wide)
            for (int level : { 2, 4, 7 }) {
                // Levels above the detected one are skipped, since the processor may lack their
                // instructions: a machine at level 4 runs 2 and 4.
                if (level > ord_detect_simd_level())
                    continue;
                SCOPED_TRACE(std::string(f.what) + ", " + c.name + ", level " + std::to_string(level));
                const std::string err = codec_test::errorText([&] {
                    OpenStream st(makeStream(imageOf(c.size_x, c.size_y, c.origin_x, c.origin_y), c.levels,
                        f.kernel->reversible));
                    orr_tile tile = st.cs.open_tile(orr_coords(0, 0));
                    orr_resolution res = tile.access_component(0).access_resolution();
                    // Both runs use the same resolution and seed, one after the other, so any
                    // difference between the captures comes from the arithmetic.
                    const Capture generic = forwardAt(res, f.shorts, 0, 5u);
                    const Capture vector = forwardAt(res, f.shorts, level, 5u);
                    ASSERT_EQ(vector.rows.size(), generic.rows.size());
                    for (const auto& [key, plane] : generic.rows) {
                        const Plane& got = vector.rows.at(key);
                        ASSERT_EQ(got.size(), plane.size());
                        // Tracks the largest difference in the band, so a failure reports one
                        // figure per band that can be set against the tolerance.
                        double worst = 0.0;
                        for (size_t y = 0; y < plane.size(); y++)
                            for (size_t x = 0; x < plane[y].size(); x++)
                                worst = std::max(worst, std::fabs(got[y][x] - plane[y][x]));
                        EXPECT_LE(worst, f.tolerance) << "band " << key.first << "/" << key.second;
                    }
                    tile.close();
                });
                EXPECT_EQ(err, "<no error>");
            }
}
