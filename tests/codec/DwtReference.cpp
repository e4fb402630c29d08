/*
 * Computes wavelet lifting in double precision on whole planes, for comparison with the codec's
 * transforms. One RefKernel serves both sides: installKernel writes it into a tile-component, and
 * lift1d runs the same steps over rows or columns. Planes are interleaved, so after analysis
 * childSamples picks a subband out by position parity, and placeChild must put every child back
 * before synthesis. The remaining helpers build and open small code-streams.
 */
#include "DwtReference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/params/orr_params.h"

namespace dwt_reference {

using namespace codestream_test;

// In the first step, neighbours 10 and 14 give floor((1 - 24) / 2) = -12 for the odd sample
// between them.
const RefKernel kernel53 = { true, true, { { 0, { -1, -1 }, 1, 1 }, { -1, { 1, 1 }, 2, 2 } } };
const RefKernel kernel97 = { false, true,
    { { 0, { -1.586134342059924, -1.586134342059924 } }, { -1, { -0.052980118572961, -0.052980118572961 } },
        { 0, { 0.882911075530934, 0.882911075530934 } }, { -1, { 0.443506852043971, 0.443506852043971 } } } };
const RefKernel kernelLong = { true, false, { { -1, { 1, -9, -9, 1 }, 4, 8 }, { -1, { 1, 1 }, 2, 2 } } };
const RefKernel kernelOdd = { false, false, { { -1, { 0.0625, -0.5625, -0.5625, 0.0625 } }, { 0, {} }, { 0, { 0.3 } } } };
const RefKernel kernelWide = { false, true, { { -2, { 0.01, -0.07, 0.3, -0.2, 0.05 } }, { 1, { 0.25, -0.125 } } } };

void installKernel(orr_resolution res, const RefKernel& k)
{
    ord_tile_component_state* tc = res.get_state()->tile_comp;
    tc->kernel_id = -1;
    tc->symmetric = false;
    tc->symmetric_extension = k.symmetric_extension;
    tc->num_steps = static_cast<int>(k.steps.size());
    auto kernel = std::make_shared<ord_tile_kernel>();
    kernel->desc.num_steps = tc->num_steps;
    for (const RefStep& st : k.steps) {
        // The taps go into one flat list in step order, and the length stored with each step tells
        // how many are its own. Reversible taps are stored divided by 2^downshift, so the 5/3 taps
        // of 1 become 0.25.
        kernel->desc.steps.push_back({ static_cast<int>(st.taps.size()), st.first, st.downshift, st.rounding });
        for (double t : st.taps)
            kernel->desc.coefficients.push_back(static_cast<float>(k.reversible ? std::ldexp(t, -st.downshift) : t));
    }
    kernel->flipped_steps = kernel->desc.steps;
    kernel->flipped_coefficients = kernel->desc.coefficients;
    tc->kernel = kernel;
}

void lift1d(std::vector<double>& x, int i0, const RefKernel& k, bool synthesis)
{
    const int n = static_cast<int>(x.size());
    const int i1 = i0 + n;
    // A lone sample has no neighbours and would make the reflection period zero. With a reversible
    // kernel an odd position is doubled by analysis and halved back by synthesis; otherwise the
    // sample stays unchanged.
    if (n == 1) {
        if ((i0 & 1) && k.reversible)
            x[0] = synthesis ? std::floor(x[0] / 2) : x[0] * 2;
        return;
    }
    auto source = [&](int i) {
        if (i >= i0 && i < i1)
            return x[size_t(i - i0)];
        if (k.symmetric_extension) {
            // Reflection repeats with period 2 * span, so far indices fold back inside too. With
            // i0 0 and n 5 the period is 8: index -1 becomes 7 and then 1, and index 5 becomes 3.
            const int span = n - 1;
            int m = (i - i0) % (2 * span);
            if (m < 0)
                m += 2 * span;
            if (m > span)
                m = 2 * span - m;
            return x[size_t(m)];
        }
        int e = i < i0 ? i0 : i1 - 1;
        // Moves one sample inward when the end has the wrong parity, which n >= 2 leaves room for.
        // Over positions 0 to 4, index -1 reads 1 and index 6 reads 4.
        if (((e ^ i) & 1) != 0)
            e += i < i0 ? 1 : -1;
        return x[size_t(e - i0)];
    };
    const int steps = static_cast<int>(k.steps.size());
    for (int t = 0; t < steps; t++) {
        const int s = synthesis ? steps - 1 - t : t;
        const RefStep& st = k.steps[size_t(s)];
        const int parity = (s & 1) ? 0 : 1;
        // A step reads only the parity it does not change, and both extensions keep parity.
        // Synthesis can therefore recompute the same term from the same samples and subtract it,
        // taking the steps in reverse.
        std::vector<double> updated = x;
        for (int i = i0; i < i1; i++) {
            if ((i & 1) != parity)
                continue;
            double sum = k.reversible ? st.rounding : 0.0;
            for (size_t j = 0; j < st.taps.size(); j++)
                sum += st.taps[j] * source((i ^ 1) + 2 * (st.first + static_cast<int>(j)));
            const double term = k.reversible ? std::floor(sum / std::ldexp(1.0, st.downshift)) : sum;
            updated[size_t(i - i0)] += synthesis ? -term : term;
        }
        x = updated;
    }
}

void liftRows(Plane& p, int x0, const RefKernel& k, bool synthesis)
{
    for (auto& row : p)
        lift1d(row, x0, k, synthesis);
}

void liftColumns(Plane& p, int y0, const RefKernel& k, bool synthesis)
{
    const size_t width = p.empty() ? 0 : p[0].size();
    for (size_t x = 0; x < width; x++) {
        std::vector<double> col(p.size());
        for (size_t y = 0; y < p.size(); y++)
            col[y] = p[y][x];
        lift1d(col, y0, k, synthesis);
        for (size_t y = 0; y < p.size(); y++)
            p[y][x] = col[y];
    }
}

namespace {

// Calls f(child row, child column, parent row, parent column) for every
// sample of child `c`, the parent positions relative to the parent's dims.
template <typename F>
void forChildSamples(const orr_dims& d, orr_dwt_node child, int c, bool hsplit, bool vsplit, F&& f)
{
    orr_dims cd;
    child.get_dims(cd);
    // Bit 0 of c selects odd columns and bit 1 odd rows; a direction that is not split ignores its
    // bit.
    const int px = hsplit ? (c & 1) : 0, py = vsplit ? (c >> 1) : 0;
    for (int y = 0; y < cd.size.y; y++)
        for (int x = 0; x < cd.size.x; x++) {
            // Parity is counted on the canvas, not within the plane: a parent starting at column 3
            // has its first sample in the odd child, at child position 1.
            const int Y = vsplit ? 2 * (cd.pos.y + y) + py : cd.pos.y + y;
            const int X = hsplit ? 2 * (cd.pos.x + x) + px : cd.pos.x + x;
            f(size_t(y), size_t(x), size_t(Y - d.pos.y), size_t(X - d.pos.x));
        }
}

} // namespace

Plane childSamples(const Plane& parent, const orr_dims& parent_dims, orr_dwt_node child, int c, bool hsplit,
    bool vsplit)
{
    orr_dims cd;
    child.get_dims(cd);
    Plane p(size_t(std::max(0, cd.size.y)), std::vector<double>(size_t(std::max(0, cd.size.x))));
    forChildSamples(parent_dims, child, c, hsplit, vsplit,
        [&](size_t y, size_t x, size_t Y, size_t X) { p[y][x] = parent[Y][X]; });
    return p;
}

void placeChild(Plane& parent, const orr_dims& parent_dims, const Plane& samples, orr_dwt_node child, int c,
    bool hsplit, bool vsplit)
{
    forChildSamples(parent_dims, child, c, hsplit, vsplit,
        [&](size_t y, size_t x, size_t Y, size_t X) { parent[Y][X] = samples[y][x]; });
}

OpenStream::OpenStream(Bytes data)
    : source(std::move(data))
{
    // The code-stream is given the address of the source member, so the destructor body destroys
    // it while source still exists.
    cs.create(&source);
}

OpenStream::~OpenStream()
{
    cs.destroy();
}

Bytes makeStream(const SizSpec& spec, int levels, bool reversible)
{
    if (reversible)
        return simpleStream(spec, levels);
    Bytes s = mainHeaderStart(spec);
    Bytes cod = codBody(levels);
    cod.back() = 0; // 9/7
    appendSegment(s, 0xFF52, cod);
    appendSegment(s, 0xFF5C, { (2 << 5) | 1, 0x48, 0x00 }); // scalar derived
    // The tile-part length of 14 covers this segment, 12 bytes with its marker, and the 2-byte
    // marker after it, so the tile has no packet data.
    appendSegment(s, 0xFF90, { 0, 0, 0, 0, 0, 14, 0, 1 });
    s.insert(s.end(), { 0xFF, 0x93, 0xFF, 0xD9 });
    return s;
}

void setDecomposition(orr_codestream& cs, const std::vector<int>& words)
{
    cs.get_state()->setup_finalized = false;
    orr_params* cluster = cs.access_siz()->access_cluster("COD");
    for (int t : { -1, 0 })
        for (int c : { -1, 0 })
            if (orr_params* cod = cluster->access_instance(t, c, 0, true))
                for (size_t d = 0; d < words.size(); d++)
                    cod->set_int("Cdecomp", static_cast<int>(d), 0, words[d]);
}

SizSpec imageOf(int width, int height, int origin_x, int origin_y)
{
    SizSpec s;
    s.origin_x = static_cast<std::uint32_t>(origin_x);
    s.origin_y = static_cast<std::uint32_t>(origin_y);
    // Sizes are counted from the canvas origin: width 20 at origin 5 gives 25 for both image and
    // tile.
    s.size_x = s.tiles_x = static_cast<std::uint32_t>(origin_x + width);
    s.size_y = s.tiles_y = static_cast<std::uint32_t>(origin_y + height);
    return s;
}

} // namespace dwt_reference
