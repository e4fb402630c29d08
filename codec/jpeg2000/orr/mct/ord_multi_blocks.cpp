/*
 * Holds the arithmetic of the blocks that make up a multi-component transform: null, matrix,
 * reversible matrix, dependency and wavelet blocks. setup() reads a block's description from the
 * tile, joins its inputs to lines of one collection and publishes its outputs in the next;
 * scale_coefficients() then adapts irreversible blocks to the bit depths of their lines. After
 * that synthesize() computes output rows from input rows, and analyze() goes the other way once
 * check_invertible() has accepted the block. Reversible data stay integers that wrap to their
 * line's width, while irreversible data are floats or 16-bit values with 13 fraction bits.
 */
#include "orr/mct/ord_multi_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "orr/messaging/orr_error.h"
#include "orr/params/ord_param_report.h"
#include "orr/dwt/ord_lifting_kernels.h"
#include "orr/simd/ord_processor_probe.h"

namespace {

const char* const inconsistent_text = "The tile's multi-component transform description is inconsistent.";

// Keeps the low 16 bits, so overflow wraps: 40000 becomes -25536. Reversible steps count on this,
// since adding and then subtracting the same term modulo 65536 cancels exactly.
std::int16_t to_short(std::int64_t v)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(v)));
}

// The same wrap at 32 bits; the way through unsigned types drops the high bits by definition.
std::int32_t to_int(std::int64_t v)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

int fixed_offset(float offset)
{
    const double v = std::floor(static_cast<double>(offset) * 8192.0 + 0.5);
    return static_cast<int>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// The block's entry in the tile's description, checked against the
// collections it joins.
struct ord_block_info {
    // The counts come from the first query in describe(), and the vectors are sized by them for
    // the second. in_idx and out_idx are line numbers in the two collections.
    int stage_inputs = 0, stage_outputs = 0, block_inputs = 0, block_outputs = 0;
    std::vector<int> in_idx, out_idx, rev_offsets;
    std::vector<float> irrev_offsets;
};

void describe(orr_tile tile, int s, int b, const ord_mct_collection& in, const ord_mct_collection& out,
    ord_block_info& d)
{
    if (!tile.get_mct_block_info(s, b, d.stage_inputs, d.stage_outputs, d.block_inputs, d.block_outputs)
        || d.block_inputs < 0 || d.block_outputs < 0 || d.block_outputs > out.num_lines)
        ord_core_error(inconsistent_text);
    // All vectors share one length, the larger of the two counts, so that each has room for
    // whatever the second query writes. The minimum of 1 keeps data() from being taken of an empty
    // vector.
    const size_t n = static_cast<size_t>(std::max({ d.block_inputs, d.block_outputs, 1 }));
    d.in_idx.assign(n, -1);
    d.out_idx.assign(n, -1);
    d.rev_offsets.assign(n, 0);
    d.irrev_offsets.assign(n, 0.0f);
    tile.get_mct_block_info(s, b, d.stage_inputs, d.stage_outputs, d.block_inputs, d.block_outputs, d.in_idx.data(),
        d.out_idx.data(), d.irrev_offsets.data(), d.rev_offsets.data());
    for (int i = 0; i < d.block_inputs; i++)
        if (d.in_idx[static_cast<size_t>(i)] < 0 || d.in_idx[static_cast<size_t>(i)] >= in.num_lines)
            ord_core_error(inconsistent_text);
    for (int i = 0; i < d.block_outputs; i++) {
        // An output line that is already set belongs to an earlier block, and a second producer
        // for it makes the description inconsistent.
        const int k = d.out_idx[static_cast<size_t>(i)];
        if (k < 0 || k >= out.num_lines || out.lines[k])
            ord_core_error(inconsistent_text);
    }
}

// Reversible samples (16 or 32-bit) as 32-bit integers, and back.
std::int32_t rev_sample(const orr_sample_line& l, int i)
{
    // The 16-bit buffer is tried first and the 32-bit one is then used without a test, so the line
    // must hold integers in one of the two.
    if (const std::int16_t* p = l.get_buf16())
        return p[i];
    return l.get_buf32()[i];
}

void put_rev(const orr_sample_line& l, int i, std::int64_t v)
{
    if (std::int16_t* p = l.get_buf16())
        p[i] = to_short(v);
    else
        l.get_buf32()[i] = to_int(v);
}

// Row `src` in the irreversible form of `dst` (float, or 16-bit with 13
// fraction bits), without any offset.
void load_float(const ord_mct_line& src, const ord_mct_line& dst, float* out, int n)
{
    const orr_sample_line& s = src.line;
    // Normalised values are relative to the bit depth, so a change of depth is a change of scale.
    // An integer 64 going to an 8-bit line becomes 64 / 256 = 0.25, and a float going from a
    // 10-bit line to an 8-bit one is multiplied by 4. A row that is neither integer nor float is
    // taken as zero.
    if (s.is_absolute()) {
        const float scale = std::ldexp(1.0f, -dst.bit_depth);
        for (int i = 0; i < n; i++)
            out[i] = static_cast<float>(rev_sample(s, i)) * scale;
    } else if (const float* f = s.get_fbuf()) {
        const float scale = std::ldexp(1.0f, src.bit_depth - dst.bit_depth);
        for (int i = 0; i < n; i++)
            out[i] = f[i] * scale;
    } else
        std::fill(out, out + n, 0.0f);
}

void load_fixed(const ord_mct_line& src, const ord_mct_line& dst, std::int32_t* out, int n)
{
    const orr_sample_line& s = src.line;
    // d is the number of bits to move up. An integer row going to an 8-bit line gets 13 - 8 = 5,
    // so 64 becomes 2048, which is 0.25 with 13 fraction bits. A negative d shifts down instead,
    // with half a unit added to round. Multiplying rather than shifting left is defined for
    // negative samples too.
    const int e = s.is_absolute() ? 13 : src.bit_depth;
    const int d = std::clamp(e - dst.bit_depth, -31, 31);
    for (int i = 0; i < n; i++) {
        const std::int64_t v = s.get_buf16() ? s.get_buf16()[i] : (s.get_buf32() ? s.get_buf32()[i] : 0);
        out[i] = to_int(d >= 0 ? v * (std::int64_t{ 1 } << d) : (v + (std::int64_t{ 1 } << (-d - 1))) >> -d);
    }
}

// The 16-bit form of coefficients whose largest magnitude is `m`.
int short_shift(double m)
{
    // Finds the number of fraction bits, at most 16, at which m first passes 16383; the scaled
    // value is then no more than 32766 and fits 16 bits. For m = 1.0 the loop ends at n = 14 and
    // the coefficient becomes 16384. An m above 16383 gets n = 0 and may need the clamp in
    // short_coefficient().
    int n = 0;
    while (n < 16 && m * std::ldexp(1.0, n) <= 16383.0)
        n++;
    return n;
}

std::int16_t short_coefficient(double c, int n)
{
    return static_cast<std::int16_t>(std::clamp(std::floor(std::ldexp(c, n) + 0.5), -32768.0, 32767.0));
}

// e with 2^e == |d|, or -1.
int power_of_two(int d)
{
    // The sign is ignored, so -4 gives 2, and callers that forbid negative divisors test for them
    // on their own. Zero, and the most negative int, whose magnitude does not fit an int, both
    // give -1.
    const unsigned v = static_cast<unsigned>(std::abs(static_cast<long long>(d)) > 0x7FFFFFFF ? 0 : std::abs(d));
    if (v == 0 || (v & (v - 1)) != 0)
        return -1;
    int e = 0;
    while ((1u << e) != v)
        e++;
    return e;
}

void rxform_divisor_error(int divisor)
{
    // err throws as it goes out of scope at the end, so callers continue only with a valid
    // divisor.
    orr_error err("Orrery Core Error:\n");
    err << "Multi-component reversible decorrelation transforms must have exact positive powers of 2 for the "
           "divisors which are used to scale and round the update terms.  The offending divisor is "
        << divisor << ".";
}

void dependency_divisor_error(int divisor)
{
    orr_error err("Orrery Core Error:\n");
    err << "Multi-component reversible dependency transforms must have exact positive powers of 2 on "
           "the diagonal of their triangular coefficient matrix; these are the divisors used to scale "
           "and round the prediction terms.  The offending divisor is "
        << divisor << ".";
}

// Connects a block of n inputs and n outputs, n = the block's input count
// (reversible matrices and dependency transforms): every input that is not
// constant gains a consumer, and block output k is transform output
// active[k], taking that output's reversible offset when asked.
void connect_square(ord_multi_block& b, const ord_block_info& d, ord_mct_collection& in, ord_mct_collection& out,
    const std::vector<int>& active, bool reversible, bool precise, bool take_rev_offsets)
{
    // All n outputs exist as lines even when fewer are published, because the transforms write
    // every row. Only the entries of `active` for the block's declared outputs are linked into
    // `out`.
    const int n = d.block_inputs;
    b.outputs = std::make_unique<ord_mct_line[]>(static_cast<size_t>(std::max(n, 1)));
    b.inputs = std::make_unique<ord_mct_line*[]>(static_cast<size_t>(std::max(n, 1)));
    for (int j = 0; j < n; j++) {
        ord_mct_line* l = in.lines[d.in_idx[static_cast<size_t>(j)]];
        // A missing line stays a null input, which the transforms read as zeros. A constant line
        // stays connected and is read like the others, unlike in the matrix block, which folds it
        // into offsets.
        b.inputs[j] = l;
        if (!l)
            continue;
        if (!l->is_constant)
            l->num_consumers++;
        if (reversible)
            l->reversible = true;
        l->need_precision = l->need_precision || precise;
    }
    for (int j = 0; j < n; j++) {
        ord_mct_line& o = b.outputs[j];
        o.block = &b;
        o.reversible = reversible;
        o.need_irreversible = !reversible;
        o.need_precision = precise;
    }
    if (d.block_outputs > n)
        ord_core_error(inconsistent_text);
    for (int k = 0; k < d.block_outputs; k++) {
        const int j = active[static_cast<size_t>(k)];
        if (j < 0 || j >= n)
            ord_core_error(inconsistent_text);
        // Dependency blocks do not ask for this: their offsets are part of the recurrence and are
        // kept in the block, not in the lines.
        if (take_rev_offsets)
            b.outputs[j].rev_offset = d.rev_offsets[static_cast<size_t>(k)];
        out.lines[d.out_idx[static_cast<size_t>(k)]] = &b.outputs[j];
    }
}

// Step t of a reversible matrix over the rows of `work` (n rows of w
// samples): row i = n - 1 - (t mod n) takes the rounded, scaled sum of the
// other rows weighted by column t of the coefficients, subtracted in
// synthesis and added back in analysis; a negative divisor (allowed on the
// last step only) also negates the row. Rows are kept to their lines' width.
void rxform_step(const std::vector<int>& coefficients, std::int32_t* work, const ord_mct_line* outputs, int n, int w,
    int t, bool synthesis)
{
    auto row = [&](int k) { return work + static_cast<size_t>(k) * w; };
    // For n = 3 the steps t = 0 to 3 change rows 2, 1, 0 and 2 again, so the last row is lifted
    // twice. Column t holds the weights of step t, with the divisor in row i's own place.
    const int i = n - 1 - (t % n);
    const int divisor = coefficients[static_cast<size_t>(i) * (n + 1) + t];
    const int e = power_of_two(divisor);
    if (e < 0 || (divisor < 0 && t < n))
        rxform_divisor_error(divisor);
    const bool narrow = outputs[i].line.has_shorts();
    for (int x = 0; x < w; x++) {
        // Starting from half the divisor makes the shift round: with divisor 4 and a weighted sum
        // of 5 the term is (2 + 5) >> 2 = 1. Row i is left out of the sum, so analysis finds the
        // same term and can take it back exactly.
        std::int64_t acc = std::abs(divisor) >> 1;
        for (int k = 0; k < n; k++) {
            const int c = coefficients[static_cast<size_t>(k) * (n + 1) + t];
            if (k != i && c != 0)
                acc += static_cast<std::int64_t>(c) * row(k)[x];
        }
        const std::int64_t term = acc >> e;
        // For a negative divisor the new value is term - x. That is its own inverse, so one
        // formula serves both directions.
        const std::int64_t v = divisor < 0 ? term - row(i)[x] : synthesis ? row(i)[x] - term : row(i)[x] + term;
        row(i)[x] = narrow ? to_short(v) : to_int(v);
    }
}

void set_precise(ord_multi_block& b)
{
    // Precision is settled for the block as a whole: one line that needs it takes all the others
    // along, since the float loops have no case for 16-bit fixed-point rows.
    for (int i = 0; i < b.num_inputs; i++)
        if (b.inputs[i])
            b.inputs[i]->need_precision = true;
    for (int i = 0; i < b.num_outputs; i++)
        b.outputs[i].need_precision = true;
}

} // namespace

// ---- null block ----

void ord_multi_null_block::setup(int s, int b, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out)
{
    ord_block_info d;
    describe(tile, s, b, in, out, d);
    num_outputs = d.block_outputs;
    outputs = std::make_unique<ord_mct_line[]>(static_cast<size_t>(num_outputs));
    // Inputs and outputs pair up by position. Inputs beyond the last output are ignored, and
    // outputs beyond the last input become constants that carry just their offset.
    num_inputs = std::min(d.block_outputs, d.block_inputs);
    inputs = std::make_unique<ord_mct_line*[]>(static_cast<size_t>(std::max(num_inputs, 1)));
    for (int i = 0; i < num_inputs; i++)
        inputs[i] = in.lines[d.in_idx[static_cast<size_t>(i)]];
    for (int i = 0; i < num_outputs; i++) {
        ord_mct_line& o = outputs[i];
        o.block = this;
        out.lines[d.out_idx[static_cast<size_t>(i)]] = &o;
        ord_mct_line* input = i < num_inputs ? inputs[i] : nullptr;
        if (input) {
            o.reversible = input->reversible;
            o.need_irreversible = input->need_irreversible;
            // A constant input lives in its offsets alone, so the output takes them over, becomes
            // constant itself and drops the input. An input offset of 10 and a block offset of 5
            // make an output of 15.
            if (input->is_constant) {
                o.is_constant = true;
                o.rev_offset = input->rev_offset;
                o.irrev_offset = input->irrev_offset;
                inputs[i] = nullptr;
            } else
                input->num_consumers++;
        } else
            o.is_constant = true;
        o.rev_offset += d.rev_offsets[static_cast<size_t>(i)];
        o.irrev_offset += d.irrev_offsets[static_cast<size_t>(i)];
    }
}

// ---- irreversible decorrelation matrix ----

void ord_multi_matrix_block::setup(int s, int b, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out)
{
    ord_block_info d;
    describe(tile, s, b, in, out, d);
    num_outputs = d.block_outputs;
    num_inputs = d.block_inputs;
    // Row i holds the weights of output i, num_inputs to a row. The scaling, synthesis and
    // inversion code all index it this way.
    coefficients.assign(static_cast<size_t>(num_outputs) * static_cast<size_t>(num_inputs), 0.0f);
    tile.get_mct_matrix_info(s, b, coefficients.data());
    outputs = std::make_unique<ord_mct_line[]>(static_cast<size_t>(num_outputs));
    inputs = std::make_unique<ord_mct_line*[]>(static_cast<size_t>(std::max(num_inputs, 1)));
    for (int j = 0; j < num_inputs; j++) {
        inputs[j] = in.lines[d.in_idx[static_cast<size_t>(j)]];
        if (inputs[j] && !inputs[j]->is_constant)
            inputs[j]->num_consumers++;
    }
    for (int i = 0; i < num_outputs; i++) {
        ord_mct_line& o = outputs[i];
        o.block = this;
        o.need_irreversible = true;
        o.irrev_offset = d.irrev_offsets[static_cast<size_t>(i)];
        out.lines[d.out_idx[static_cast<size_t>(i)]] = &o;
    }
    // A constant input shows only in the output offsets.
    for (int j = 0; j < num_inputs; j++)
        if (inputs[j] && inputs[j]->is_constant) {
            // A constant of 0.5 with a weight of 2 adds 1.0 to the output's offset. The input is
            // then set to null and takes no further part in the rows, the scaling or the
            // inversion.
            for (int i = 0; i < num_outputs; i++)
                outputs[i].irrev_offset
                    += inputs[j]->irrev_offset * coefficients[static_cast<size_t>(i) * num_inputs + j];
            inputs[j] = nullptr;
        }
}

void ord_multi_matrix_block::scale_coefficients()
{
    // Turns weights for real sample values into weights for normalised ones: each is multiplied by
    // 2^(input depth - output depth), so 1.0 from an 8-bit input to a 10-bit output becomes 0.25.
    // This happens in place and must be done just once. A depth of 0 is unknown; it leaves its
    // side unscaled and makes the block precise.
    bool precise = false;
    for (int j = 0; j < num_inputs; j++) {
        ord_mct_line* in = inputs[j];
        if (!in)
            continue;
        precise = precise || in->bit_depth == 0 || in->need_precision;
        if (in->bit_depth > 0)
            for (int i = 0; i < num_outputs; i++)
                coefficients[static_cast<size_t>(i) * num_inputs + j] *= std::ldexp(1.0f, in->bit_depth);
    }
    for (int i = 0; i < num_outputs; i++) {
        const ord_mct_line& o = outputs[i];
        precise = precise || o.bit_depth == 0 || o.need_precision;
        if (o.bit_depth > 0)
            for (int j = 0; j < num_inputs; j++)
                coefficients[static_cast<size_t>(i) * num_inputs + j] *= std::ldexp(1.0f, -o.bit_depth);
    }
    if (precise)
        set_precise(*this);
}

void ord_multi_matrix_block::synthesize()
{
    for (int i = 0; i < num_outputs; i++) {
        ord_mct_line& o = outputs[i];
        const int n = o.line.get_width();
        const float* m = coefficients.data() + static_cast<size_t>(i) * num_inputs;
        if (float* dst = o.line.get_fbuf()) {
            // The row starts at the offset and the inputs are added on top, so an output without a
            // live input still gets its constant.
            std::fill(dst, dst + n, o.irrev_offset);
            for (int j = 0; j < num_inputs; j++) {
                const ord_mct_line* in = inputs[j];
                if (!in || m[j] == 0.0f)
                    continue;
                if (in->line.is_absolute()) {
                    // Integer rows are not normalised, so the depth factor that
                    // scale_coefficients() put into the weight is taken out again.
                    const float c = m[j] * std::ldexp(1.0f, -in->bit_depth);
                    for (int x = 0; x < n; x++)
                        dst[x] += c * static_cast<float>(rev_sample(in->line, x));
                } else if (const float* f = in->line.get_fbuf())
                    for (int x = 0; x < n; x++)
                        dst[x] += m[j] * f[x];
            }
            continue;
        }
        std::int16_t* dst = o.line.get_buf16();
        if (!dst)
            continue;
        // The 16-bit weights are made on the first row that needs them, so scale_coefficients()
        // must have run by then; later changes to the float weights would go unseen. One shift,
        // taken from the largest weight of a present input, serves the whole matrix.
        if (short_coefficients.empty()) {
            double big = 0.00001;
            for (int k = 0; k < num_outputs * num_inputs; k++)
                if (inputs[k % num_inputs])
                    big = std::max(big, std::fabs(static_cast<double>(coefficients[static_cast<size_t>(k)])));
            short_downshift = short_shift(big);
            short_coefficients.resize(coefficients.size());
            for (size_t k = 0; k < coefficients.size(); k++)
                short_coefficients[k] = inputs[static_cast<int>(k % static_cast<size_t>(num_inputs))]
                    ? short_coefficient(coefficients[k], short_downshift)
                    : 0;
        }
        accumulator.assign(static_cast<size_t>(n), 0);
        const std::int16_t* c = short_coefficients.data() + static_cast<size_t>(i) * num_inputs;
        for (int j = 0; j < num_inputs; j++) {
            const ord_mct_line* in = inputs[j];
            if (!in || c[j] == 0)
                continue;
            const std::int16_t* s = in->line.get_buf16();
            if (!s)
                continue;
            std::int64_t cc = c[j];
            int up = 0;
            // Integer samples have to be brought to 13 fraction bits. Up to a depth of 13 the
            // sample is shifted up, by 5 for 8 bits. Above that the weight is scaled down with
            // rounding instead: for 16 bits, 16384 becomes (16384 + 4) >> 3 = 2048.
            if (in->line.is_absolute()) {
                const int b = in->bit_depth;
                if (b <= 13)
                    up = 13 - b;
                else
                    cc = (cc + (std::int64_t{ 1 } << (b - 14))) >> (b - 13);
            }
            for (int x = 0; x < n; x++)
                accumulator[static_cast<size_t>(x)] += cc * (static_cast<std::int64_t>(s[x]) << up);
        }
        const int sh = short_downshift;
        // The offset has 13 fraction bits and the sums have sh more, so it is shifted up to match
        // them; half a unit on top makes the final shift round.
        const std::int64_t base
            = (sh > 0 ? (std::int64_t{ 1 } << (sh - 1)) : 0) + (static_cast<std::int64_t>(fixed_offset(o.irrev_offset)) << sh);
        for (int x = 0; x < n; x++)
            dst[x] = to_short((base + accumulator[static_cast<size_t>(x)]) >> sh);
    }
}

// ---- reversible matrix (SERM) ----

void ord_multi_rxform_block::setup(int s, int b, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out)
{
    ord_block_info d;
    describe(tile, s, b, in, out, d);
    const int n = d.block_inputs;
    num_inputs = num_outputs = n;
    // n rows by n + 1 columns, one column for each lifting step of rxform_step().
    coefficients.assign(static_cast<size_t>(n) * static_cast<size_t>(n + 1), 0);
    std::vector<int> active(static_cast<size_t>(std::max(n, 1)), -1);
    tile.get_mct_rxform_info(s, b, coefficients.data(), active.data());
    bool precise = false;
    // A coefficient outside the 16-bit range asks for 32-bit lines in the whole block.
    for (int c : coefficients)
        precise = precise || c < -32767 || c > 32767;
    connect_square(*this, d, in, out, active, true, precise, true);
}

void ord_multi_rxform_block::synthesize()
{
    const int n = num_inputs;
    const int w = n > 0 ? outputs[0].line.get_width() : 0;
    // All inputs are copied before the first step, because the steps change rows in place and the
    // very first one already reads the others. A missing input stays at zero.
    work.assign(static_cast<size_t>(n) * static_cast<size_t>(w), 0);
    auto row = [&](int k) { return work.data() + static_cast<size_t>(k) * w; };
    for (int k = 0; k < n; k++)
        if (inputs[k])
            for (int x = 0; x < w; x++)
                row(k)[x] = rev_sample(inputs[k]->line, x);
    for (int t = 0; t <= n && n > 0; t++)
        rxform_step(coefficients, work.data(), outputs.get(), n, w, t, true);
    // The offsets are added on the way out only, as the steps must see rows without them.
    // analyze() likewise takes them off before it undoes the steps.
    for (int k = 0; k < n; k++)
        for (int x = 0; x < w; x++)
            put_rev(outputs[k].line, x, static_cast<std::int64_t>(row(k)[x]) + outputs[k].rev_offset);
}

// ---- dependency transform ----

void ord_multi_dependency_block::setup(int s, int b, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out)
{
    ord_block_info d;
    describe(tile, s, b, in, out, d);
    const int n = d.block_inputs;
    num_inputs = num_outputs = n;
    const size_t nn = static_cast<size_t>(n) * static_cast<size_t>(n);
    std::vector<int> active(static_cast<size_t>(std::max(n, 1)), -1);
    bool rev = false;
    bool precise = false;
    if (is_reversible) {
        // The packed triangle leaves out the 1 in the top left corner: n = 3 gives 3 * 4 / 2 - 1 =
        // 5 numbers, two for row 1 and three for row 2. The last number of a row is its divisor,
        // the others are prediction weights.
        std::vector<int> packed(static_cast<size_t>(std::max(n * (n + 1) / 2 - 1, 1)), 0);
        rev_offsets.assign(static_cast<size_t>(std::max(n, 1)), 0);
        tile.get_mct_dependency_info(s, b, rev, nullptr, nullptr, packed.data(), rev_offsets.data(), active.data());
        rev_coefficients.assign(nn, 0);
        if (n > 0)
            rev_coefficients[0] = 1;
        for (int i = 1, k = 0; i < n; i++)
            for (int j = 0; j <= i; j++) {
                const int c = packed[static_cast<size_t>(k++)];
                rev_coefficients[static_cast<size_t>(i) * n + j] = c;
                precise = precise || c < -32767 || c > 32767;
            }
    } else {
        // There are no divisors here, so only the part below the diagonal is stored: 3 numbers for
        // n = 3, one for row 1 and two for row 2.
        std::vector<float> packed(static_cast<size_t>(std::max(n * (n - 1) / 2, 1)), 0.0f);
        irrev_offsets.assign(static_cast<size_t>(std::max(n, 1)), 0.0f);
        tile.get_mct_dependency_info(s, b, rev, packed.data(), irrev_offsets.data(), nullptr, nullptr, active.data());
        irrev_coefficients.assign(nn, 0.0f);
        for (int i = 1, k = 0; i < n; i++)
            for (int j = 0; j < i; j++)
                irrev_coefficients[static_cast<size_t>(i) * n + j] = packed[static_cast<size_t>(k++)];
    }
    connect_square(*this, d, in, out, active, is_reversible, precise, false);
}

void ord_multi_dependency_block::scale_coefficients()
{
    if (is_reversible)
        return;
    const int n = num_inputs;
    bool precise = false;
    for (int i = 0; i < n; i++) {
        ord_mct_line& o = outputs[i];
        // Output i is input i plus an offset and a prediction, so an output of unknown depth takes
        // over the depth of that input.
        if (o.bit_depth == 0 && inputs[i])
            o.bit_depth = inputs[i]->bit_depth;
        const int b = o.bit_depth;
        precise = precise || b == 0 || o.need_precision;
        if (b <= 0)
            continue;
        // Column i weighs output i in later rows, and row i makes output i itself. When both loops
        // have met a weight it carries 2^(depth of k - depth of i), for example 0.5 from an 8-bit
        // to a 9-bit component. The offset belongs to output i alone. As all this is in place, a
        // second call would scale twice.
        for (int k = i + 1; k < n; k++)
            irrev_coefficients[static_cast<size_t>(k) * n + i] *= std::ldexp(1.0f, b);
        for (int k = 0; k < i; k++)
            irrev_coefficients[static_cast<size_t>(i) * n + k] *= std::ldexp(1.0f, -b);
        irrev_offsets[static_cast<size_t>(i)] *= std::ldexp(1.0f, -b);
    }
    for (int i = 0; i < n; i++)
        precise = precise || (inputs[i] && inputs[i]->bit_depth == 0);
    if (precise)
        set_precise(*this);
}

void ord_multi_dependency_block::synthesize()
{
    const int n = num_inputs;
    const int w = n > 0 ? outputs[0].line.get_width() : 0;
    if (is_reversible) {
        iwork.assign(static_cast<size_t>(n) * static_cast<size_t>(w), 0);
        auto row = [&](int k) { return iwork.data() + static_cast<size_t>(k) * w; };
        // Predictions use finished outputs, so the rows must be completed in rising order.
        for (int i = 0; i < n; i++) {
            const bool narrow = outputs[i].line.has_shorts();
            std::int32_t* r = row(i);
            const int off = rev_offsets[static_cast<size_t>(i)];
            for (int x = 0; x < w; x++)
                r[x] = to_int(static_cast<std::int64_t>(inputs[i] ? rev_sample(inputs[i]->line, x) : 0) + off);
            if (i > 0) {
                const int divisor = rev_coefficients[static_cast<size_t>(i) * n + i];
                const int e = power_of_two(divisor);
                if (e < 0 || divisor < 0)
                    dependency_divisor_error(divisor);
                for (int x = 0; x < w; x++) {
                    // The arithmetic shift rounds downwards for negative sums as well: divisor 8
                    // and a sum of -13 give (4 - 13) >> 3 = -2. analyze() forms the very same
                    // term, and that makes the step reversible.
                    std::int64_t acc = divisor >> 1;
                    for (int k = 0; k < i; k++) {
                        const int c = rev_coefficients[static_cast<size_t>(i) * n + k];
                        if (c != 0)
                            acc += static_cast<std::int64_t>(c) * row(k)[x];
                    }
                    r[x] = to_int(r[x] + (acc >> e));
                }
            }
            // The row is wrapped before later rows are predicted from it, because analyze() has
            // only the 16-bit samples and must predict from the same values.
            if (narrow)
                for (int x = 0; x < w; x++)
                    r[x] = to_short(r[x]);
        }
        // Line offsets are kept out of `iwork` until here, so that no prediction includes them.
        for (int i = 0; i < n; i++)
            for (int x = 0; x < w; x++)
                put_rev(outputs[i].line, x, static_cast<std::int64_t>(row(i)[x]) + outputs[i].rev_offset);
        return;
    }
    // The form of the first output decides for the whole block: float rows here, 16-bit fixed
    // point below.
    if (n > 0 && outputs[0].line.get_fbuf()) {
        fwork.assign(static_cast<size_t>(n) * static_cast<size_t>(w), 0.0f);
        auto row = [&](int k) { return fwork.data() + static_cast<size_t>(k) * w; };
        for (int i = 0; i < n; i++) {
            float* r = row(i);
            // A missing input leaves the zeros of the assign above, and the output becomes offset
            // plus prediction.
            if (inputs[i])
                load_float(*inputs[i], outputs[i], r, w);
            const float off = irrev_offsets[static_cast<size_t>(i)];
            for (int x = 0; x < w; x++)
                r[x] += off;
            for (int k = 0; k < i; k++) {
                const float c = irrev_coefficients[static_cast<size_t>(i) * n + k];
                if (c != 0.0f)
                    for (int x = 0; x < w; x++)
                        r[x] += c * row(k)[x];
            }
        }
        for (int i = 0; i < n; i++) {
            float* dst = outputs[i].line.get_fbuf();
            for (int x = 0; x < w; x++)
                dst[x] = row(i)[x] + outputs[i].irrev_offset;
        }
        return;
    }
    build_shorts();
    iwork.assign(static_cast<size_t>(n) * static_cast<size_t>(w), 0);
    auto row = [&](int k) { return iwork.data() + static_cast<size_t>(k) * w; };
    const int sh = short_downshift;
    for (int i = 0; i < n; i++) {
        std::int32_t* r = row(i);
        if (inputs[i])
            load_fixed(*inputs[i], outputs[i], r, w);
        const int off = fixed_offset(irrev_offsets[static_cast<size_t>(i)]);
        for (int x = 0; x < w; x++)
            r[x] = to_short(static_cast<std::int64_t>(r[x]) + off);
        if (i > 0)
            for (int x = 0; x < w; x++) {
                // The weights carry sh fraction bits on top of the 13 of the samples, so the sum
                // is shifted back by sh. For sh = 14 the rounding half is 8192.
                std::int64_t acc = sh > 0 ? (std::int64_t{ 1 } << (sh - 1)) : 0;
                for (int k = 0; k < i; k++)
                    acc += static_cast<std::int64_t>(short_coefficients[static_cast<size_t>(i) * n + k]) * row(k)[x];
                r[x] = to_short(r[x] + (acc >> sh));
            }
    }
    for (int i = 0; i < n; i++) {
        std::int16_t* dst = outputs[i].line.get_buf16();
        const int off = fixed_offset(outputs[i].irrev_offset);
        for (int x = 0; x < w; x++)
            dst[x] = to_short(static_cast<std::int64_t>(row(i)[x]) + off);
    }
}

// ---- wavelet transform along the component axis ----

namespace {

int ceil_half(int v)
{
    // Maps a bound of one level to the next coarser one, where position x stands for 2x. The even
    // positions in [3, 8) are 4 and 6, and the halved bounds, rounded up, give [2, 4). Widening to
    // 64 bits first keeps the + 1 from overflowing.
    return static_cast<int>((static_cast<std::int64_t>(v) + 1) >> 1);
}

// The smallest value >= v of the given parity, the largest <= v.
int up_to_parity(int v, int parity)
{
    // The test v & 1 holds for negative positions too: -3 with parity 0 goes up to -2 here and
    // down to -4 in down_to_parity().
    return ((v & 1) == parity) ? v : v + 1;
}
int down_to_parity(int v, int parity)
{
    return ((v & 1) == parity) ? v : v - 1;
}

} // namespace

// Works from the finest level, num_levels - 1, to the coarsest, level 0, to find which positions
// each level must hold. It then gives those positions lines and input slots, and last joins the
// block's inputs and outputs to them. The later parts depend on the ranges found by the earlier
// ones, so the order cannot be changed.
void ord_multi_dwt_block::setup(int s, int b, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out)
{
    ord_block_info d;
    describe(tile, s, b, in, out, d);
    bool sym = false, sym_ext = false;
    int lmin = 0, llim = 0, num_steps = 0;
    const float* coeffs = nullptr;
    const orr_kernel_step* info
        = tile.get_mct_dwt_info(s, b, reversible, num_levels, lmin, llim, num_steps, sym, sym_ext, coeffs);
    const int n = llim - lmin;
    if (!info || n < 1 || num_levels < 1 || num_levels > 32 || num_steps < 1)
        ord_core_error(inconsistent_text);
    // The active lists can be sized only after the first query has returned the range, so the
    // description is asked for twice.
    std::vector<int> active_in(static_cast<size_t>(n), -1), active_out(static_cast<size_t>(n), -1);
    info = tile.get_mct_dwt_info(s, b, reversible, num_levels, lmin, llim, num_steps, sym, sym_ext, coeffs,
        active_in.data(), active_out.data());
    symmetric_extension = sym_ext;
    range_count = n;

    // Lifting steps, with 16-bit integer coefficients for irreversible ones.
    steps.assign(static_cast<size_t>(num_steps), ord_lifting_step());
    step_coefficients.assign(static_cast<size_t>(num_steps), {});
    step_icoefficients.assign(static_cast<size_t>(num_steps), {});
    int total = 0;
    for (int k = 0; k < num_steps; k++) {
        ord_lifting_step& st = steps[static_cast<size_t>(k)];
        std::vector<float>& c = step_coefficients[static_cast<size_t>(k)];
        std::vector<std::int32_t>& ic = step_icoefficients[static_cast<size_t>(k)];
        // The limits are those of the narrow fields that the support is cast to below.
        if (info[k].support_length < 0 || info[k].support_length > 255 || info[k].support_min < -32768
            || info[k].support_min > 32767)
            ord_core_error(inconsistent_text);
        st.step_idx = static_cast<std::uint8_t>(k);
        st.support_length = static_cast<std::uint8_t>(info[k].support_length);
        st.support_min = static_cast<std::int16_t>(info[k].support_min);
        st.reversible = reversible;
        st.kernel_id = 255;
        c.assign(coeffs + total, coeffs + total + st.support_length);
        total += st.support_length;
        int e = 0, r = 0;
        if (reversible) {
            e = info[k].downshift;
            r = info[k].rounding_offset;
            if (e < 0 || e > 31 || r < -32768 || r > 32767)
                ord_core_error(inconsistent_text);
        } else {
            // Finds how far the step's coefficients can be scaled up and still fit 16 bits: the
            // largest magnitude is halved until it is below 0.499. For 1.586 this takes two
            // halvings, to 0.793 and 0.3965, so e = 14 and the integer coefficient is 25985.
            // Starting at 0.4 means that small coefficients all use e = 16.
            float m = 0.4f;
            for (float v : c)
                m = std::max(m, std::fabs(v));
            e = 16;
            while (m >= 0.499f && e > 0) {
                e--;
                m *= 0.5f;
            }
            r = e > 0 ? (1 << (e - 1)) : 0;
        }
        st.downshift = static_cast<std::uint8_t>(e);
        st.rounding_offset = static_cast<std::int16_t>(r);
        ic.resize(c.size());
        for (size_t m = 0; m < c.size(); m++)
            ic[m] = static_cast<std::int32_t>(std::clamp(
                std::floor(std::ldexp(static_cast<double>(c[m]), e) + 0.5), -2147483648.0, 2147483647.0));
        // The steps keep raw pointers into step_coefficients and step_icoefficients, so these
        // vectors must not be resized afterwards.
        st.coefficients = c.data();
        st.icoeffs = ic.data();
    }
    // The copy is made before lift_level() has routines chosen for `steps`, so analysis keeps a
    // set that this choice does not touch. Both sets point at the same coefficients.
    analysis_steps = steps;
    orr_kernels kernels;
    kernels.init_from_steps(num_steps, info, coeffs, sym, sym_ext, reversible);
    int half = 0, l0 = 0, l1 = 0, h0 = 0, h1 = 0;
    kernels.get_filter_taps(2, half, &l0, &l1);
    kernels.get_filter_taps(3, half, &h0, &h1);

    // The range of interest at the finest level.
    int f = llim, g = lmin;
    // f and g start at the opposite ends and close around the wanted outputs, giving the smallest
    // half-open range [f, g) that holds them all.
    for (int k = 0; k < d.block_outputs; k++) {
        const int j = active_out[static_cast<size_t>(k)];
        if (j < 0 || j >= n)
            ord_core_error(inconsistent_text);
        f = std::min(f, lmin + j);
        g = std::max(g, lmin + j + 1);
    }
    levels.assign(static_cast<size_t>(num_levels), ord_level());
    int a = lmin, e = llim;
    for (int lev = num_levels - 1; lev >= 0; lev--) {
        ord_level& L = levels[static_cast<size_t>(lev)];
        L.first = a;
        L.count = e - a;
        // [dd, cc) is the range of subband samples that reach [f, g) through the filters, low-pass
        // samples on even positions and high-pass on odd ones. With taps -1..1 and -2..2 and [4,
        // 6) wanted, dd = min(4, 3) = 3 and cc = max(7, 8) = 8.
        int dd = std::min(up_to_parity(f - l1, 0), up_to_parity(f - h1, 1));
        int cc = std::max(1 + down_to_parity(g - 1 - l0, 0), 1 + down_to_parity(g - 1 - h0, 1));
        if (e - a <= 1) {
            dd = a;
            cc = e;
        }
        // Positions outside [a, e) stand for mirrored samples, so the range must hold their mirror
        // images: with a = 0 and dd = -2, position 2 is needed and cc becomes at least 3. An image
        // made at one end can stick out past the other, hence the loop. If it does not settle, the
        // full range is taken.
        for (int guard = 0; dd < a || cc > e; guard++) {
            if (guard > 64) {
                dd = a;
                cc = e;
                break;
            }
            if (dd < a && 2 * a - dd >= cc)
                cc = 2 * a - dd + 1;
            dd = std::max(dd, a);
            if (cc > e) {
                dd = std::min(dd, 2 * e - cc - 1);
                cc = e;
            }
        }
        dd = std::max(dd, a);
        if (cc <= dd) // nothing of interest here: keep one position
            cc = dd + 1;
        L.ext_first = dd;
        L.ext_count = cc - dd;
        // The even positions kept at this level are what the next coarser level has to produce, so
        // its wanted range is this one halved.
        f = ceil_half(dd);
        g = ceil_half(cc);
        a = ceil_half(a);
        e = ceil_half(e);
    }

    // Gains from the finest level down; a level of one position keeps the
    // running factor.
    double t = 1.0;
    for (int lev = num_levels - 1, depth = 0; lev >= 0; lev--, depth++) {
        ord_level& L = levels[static_cast<size_t>(lev)];
        if (reversible) {
            L.low_gain = 1.0f;
            L.high_gain = 2.0f;
            continue;
        }
        if (L.count <= 1) {
            L.low_gain = L.high_gain = static_cast<float>(t);
            continue;
        }
        double lg = 0.0, hg = 0.0;
        const double* sg = kernels.compute_bibo_gains(depth, 0, nullptr, lg, hg);
        // The largest growth found at the low-pass output or at any lifting step counts, and no
        // less than 1, so that intermediate values are covered as well as results.
        double big = std::max(1.0, lg);
        for (int k = 0; sg && k < num_steps; k++)
            big = std::max(big, sg[k]);
        double gain = big * t;
        double low = t / kernels.get_low_scale();
        t = t / kernels.get_high_scale();
        // 16-bit samples with 13 fraction bits end just below 4, so too large a gain is halved and
        // the halvings counted: 10 becomes 5 with upshift 1, and lift_level() doubles the result
        // again after the steps.
        while (gain > 6.0) {
            gain *= 0.5;
            low *= 0.5;
            t *= 0.5;
            L.upshift++;
        }
        L.low_gain = static_cast<float>(low);
        L.high_gain = static_cast<float>(t);
        // This level's low band is the next coarser level's result, so its factor becomes the
        // running one.
        t = low;
    }

    // Working lines: the finest level's extended positions, then at each
    // coarser level the positions the finer level does not hold.
    int count = 0;
    std::vector<std::vector<int>> owner(static_cast<size_t>(num_levels));
    for (int lev = num_levels - 1; lev >= 0; lev--) {
        ord_level& L = levels[static_cast<size_t>(lev)];
        owner[static_cast<size_t>(lev)].assign(static_cast<size_t>(L.ext_count), -1);
        for (int p = 0; p < L.ext_count; p++) {
            const int x = L.ext_first + p;
            // Position x here is position 2x of the finer level, and where the finer level holds
            // it both share one line; a level's result is then in place for the next without
            // copying. With a finer range of 3 to 7, x = 2 finds index 1, while x = 1 gives -1 and
            // needs a line of its own.
            if (lev < num_levels - 1) {
                const ord_level& F = levels[static_cast<size_t>(lev + 1)];
                const int fx = 2 * x - F.ext_first;
                if (fx >= 0 && fx < F.ext_count) {
                    owner[static_cast<size_t>(lev)][static_cast<size_t>(p)]
                        = owner[static_cast<size_t>(lev + 1)][static_cast<size_t>(fx)];
                    continue;
                }
            }
            owner[static_cast<size_t>(lev)][static_cast<size_t>(p)] = count++;
        }
    }
    num_outputs = count;
    outputs = std::make_unique<ord_mct_line[]>(static_cast<size_t>(count));
    for (int k = 0; k < count; k++) {
        outputs[k].block = this;
        outputs[k].right_extension = 16; // room for whole-vector lifting
        outputs[k].reversible = reversible;
        outputs[k].need_irreversible = !reversible;
    }
    for (int lev = 0; lev < num_levels; lev++) {
        ord_level& L = levels[static_cast<size_t>(lev)];
        L.lines.resize(static_cast<size_t>(L.ext_count));
        for (int p = 0; p < L.ext_count; p++)
            L.lines[static_cast<size_t>(p)] = &outputs[owner[static_cast<size_t>(lev)][static_cast<size_t>(p)]];
        // -1 marks a position that takes no input. On the finer levels these are the even
        // positions, which the coarser level fills.
        L.slots.assign(static_cast<size_t>(L.ext_count), -1);
    }
    // Input slots: the coarsest level's even then odd positions, then the
    // odd positions of each finer level.
    int slots = 0;
    {
        ord_level& C = levels[0];
        for (int parity = 0; parity < 2; parity++)
            for (int p = 0; p < C.ext_count; p++)
                if (((C.ext_first + p) & 1) == parity)
                    C.slots[static_cast<size_t>(p)] = slots++;
    }
    for (int lev = 1; lev < num_levels; lev++) {
        ord_level& L = levels[static_cast<size_t>(lev)];
        for (int p = 0; p < L.ext_count; p++)
            if ((L.ext_first + p) & 1)
                L.slots[static_cast<size_t>(p)] = slots++;
    }
    num_inputs = slots;
    inputs = std::make_unique<ord_mct_line*[]>(static_cast<size_t>(std::max(slots, 1)));
    for (int k = 0; k < slots; k++)
        inputs[k] = nullptr;

    // Outputs of interest are the finest level's lines at their positions.
    ord_level& fine = levels[static_cast<size_t>(num_levels - 1)];
    for (int k = 0; k < d.block_outputs; k++) {
        const int p = lmin + active_out[static_cast<size_t>(k)] - fine.ext_first;
        if (p < 0 || p >= fine.ext_count)
            ord_core_error(inconsistent_text);
        ord_mct_line* l = fine.lines[static_cast<size_t>(p)];
        // The published lines are remembered because check_invertible() later asks whether all of
        // them are fed.
        interest.push_back(l);
        l->rev_offset += d.rev_offsets[static_cast<size_t>(k)];
        l->irrev_offset += d.irrev_offsets[static_cast<size_t>(k)];
        out.lines[d.out_idx[static_cast<size_t>(k)]] = l;
    }

    // Required inputs, numbered over the subbands: the coarsest low band,
    // its high band, then the finer high bands.
    struct band {
        int level, parity, size;
    };
    std::vector<band> bands;
    auto parity_count = [](int first, int cnt, int parity) {
        int c = 0;
        for (int x = first; x < first + cnt; x++)
            c += ((x & 1) == parity) ? 1 : 0;
        return c;
    };
    // The bands are sized over first and count, not over the extended range, as the input numbers
    // run over whole subbands.
    bands.push_back({ 0, 0, parity_count(levels[0].first, levels[0].count, 0) });
    for (int lev = 0; lev < num_levels; lev++)
        bands.push_back({ lev, 1,
            parity_count(levels[static_cast<size_t>(lev)].first, levels[static_cast<size_t>(lev)].count, 1) });
    for (int k = 0; k < d.block_inputs; k++) {
        // With band sizes of 2, 2 and 4, input 5 lies past the first two bands and becomes sample
        // 1 of the third. A negative number stops at the first band and is refused by the idx < 0
        // test.
        int idx = active_in[static_cast<size_t>(k)];
        size_t bi = 0;
        while (bi < bands.size() && idx >= bands[bi].size)
            idx -= bands[bi++].size;
        if (bi == bands.size() || idx < 0)
            ord_core_error(inconsistent_text);
        ord_level& L = levels[static_cast<size_t>(bands[bi].level)];
        const int first = ((L.first & 1) == bands[bi].parity) ? L.first : L.first + 1;
        // The samples of a band lie two positions apart, from the level's first position of that
        // parity: sample 1 of the high band in a level that starts at 0 is position 3.
        const int p = first + 2 * idx - L.ext_first;
        if (p < 0 || p >= L.ext_count || L.slots[static_cast<size_t>(p)] < 0)
            ord_core_error("A component of a multi-component wavelet transform block lies outside the range its "
                           "outputs need; the code-stream's MCC description is corrupt.");
        ord_mct_line* line = in.lines[d.in_idx[static_cast<size_t>(k)]];
        inputs[L.slots[static_cast<size_t>(p)]] = line;
        if (line) {
            if (!line->is_constant)
                line->num_consumers++;
            if (reversible)
                line->reversible = true;
        }
    }
    // Constant inputs are read like any other line: their buffers hold the
    // constant. The engine skips fetching them.
}

bool ord_multi_dwt_block::fill_bit_depths(bool inputs_missing, bool outputs_missing)
{
    // The depths around one block are tied together: known output depths must agree, the coarsest
    // level's inputs share that depth, and the finer high-band inputs get one bit more. With 8-bit
    // outputs these are 8 and 9. Only depths still at 0 are filled in, and the result tells
    // whether any was.
    if (!inputs_missing && !outputs_missing)
        return false;
    int c = 0;
    for (int k = 0; k < num_outputs; k++) {
        const int b = outputs[k].bit_depth;
        if (b == 0)
            continue;
        if (c == 0)
            c = b;
        else if (c != b)
            return false;
    }
    if (c == 0) {
        // With no output depth known the coarsest level's inputs must supply it, which works only
        // when the caller says none is missing. The smallest of their depths is used.
        if (inputs_missing)
            return false;
        const ord_level& C = levels[0];
        for (int p = 0; p < C.ext_count; p++) {
            const int s = C.slots[static_cast<size_t>(p)];
            const ord_mct_line* l = s >= 0 ? inputs[s] : nullptr;
            if (l && l->bit_depth > 0 && (c == 0 || l->bit_depth < c))
                c = l->bit_depth;
        }
        if (c == 0)
            return false;
    }
    bool changed = false;
    if (outputs_missing)
        for (int k = 0; k < num_outputs; k++)
            if (outputs[k].bit_depth == 0) {
                outputs[k].bit_depth = c;
                changed = true;
            }
    if (inputs_missing)
        for (int lev = 0; lev < num_levels; lev++) {
            const ord_level& L = levels[static_cast<size_t>(lev)];
            for (int p = 0; p < L.ext_count; p++) {
                const int s = L.slots[static_cast<size_t>(p)];
                ord_mct_line* l = s >= 0 ? inputs[s] : nullptr;
                if (l && l->bit_depth == 0) {
                    l->bit_depth = lev == 0 ? c : c + 1;
                    changed = true;
                }
            }
        }
    return changed;
}

void ord_multi_dwt_block::scale_coefficients()
{
    if (reversible)
        return;
    // No coefficient changes here, as load_input() applies gains and depths sample by sample. This
    // gives all working lines one common depth, including those that are not published, and
    // settles precision for the block.
    int b = 0;
    bool precise = false;
    for (int k = 0; k < num_outputs; k++) {
        b = std::max(b, outputs[k].bit_depth);
        precise = precise || outputs[k].need_precision;
    }
    precise = precise || b == 0;
    for (int k = 0; k < num_inputs; k++)
        if (inputs[k])
            precise = precise || inputs[k]->need_precision || inputs[k]->bit_depth == 0;
    for (int k = 0; k < num_outputs; k++) {
        ord_mct_line& o = outputs[k];
        if (o.bit_depth == 0)
            o.bit_depth = b;
        else if (o.bit_depth != b)
            ord_core_error("Inconsistent bit-depths encountered amongst output image components produced by a DWT "
                           "transform block embedded inside the multi-component transform network.  All output "
                           "(i.e., synthesized) components produced by a single DWT block must be declared with the "
                           "same bit-depth.  Anything else makes no sense, so Orrery does not bother trying to "
                           "accommodate this case.");
    }
    if (precise)
        set_precise(*this);
}

void ord_multi_dwt_block::load_input(ord_level& L, int p)
{
    ord_mct_line& dst = *L.lines[static_cast<size_t>(p)];
    const int s = L.slots[static_cast<size_t>(p)];
    const ord_mct_line* src = s >= 0 ? inputs[s] : nullptr;
    const int w = dst.line.get_width();
    // Working lines are lifted in place and still hold the result of the previous row, so a
    // position without an input has to be cleared each time.
    if (!src) {
        if (std::int16_t* d = dst.line.get_buf16())
            std::fill(d, d + w, std::int16_t{ 0 });
        else if (std::int32_t* d = dst.line.get_buf32())
            std::fill(d, d + w, 0);
        else if (float* d = dst.line.get_fbuf())
            std::fill(d, d + w, 0.0f);
        return;
    }
    if (reversible) {
        for (int x = 0; x < w; x++)
            put_rev(dst.line, x, rev_sample(src->line, x));
        return;
    }
    const bool odd = ((L.ext_first + p) & 1) != 0;
    // input_gain() gives analysis the same factor; if one of them changes, the other must follow
    // or the round trip no longer holds.
    const double gain = odd ? L.high_gain * 0.5 : L.low_gain;
    const orr_sample_line& sl = src->line;
    if (float* d = dst.line.get_fbuf()) {
        if (sl.is_absolute()) {
            const double k = gain * std::ldexp(1.0, -dst.bit_depth);
            for (int x = 0; x < w; x++)
                d[x] = static_cast<float>(rev_sample(sl, x) * k);
        } else if (const float* f = sl.get_fbuf()) {
            const double k = gain * std::ldexp(1.0, src->bit_depth - dst.bit_depth);
            for (int x = 0; x < w; x++)
                d[x] = static_cast<float>(f[x] * k);
        }
        return;
    }
    std::int16_t* d = dst.line.get_buf16();
    const std::int16_t* sv = sl.get_buf16();
    if (!d || !sv)
        return;
    // v is the wanted factor, which becomes an integer a with n fraction bits. For an 8-bit
    // integer input at gain 1, v = 8192 / 256 = 32; nine doublings give a = 16384 and n = 9, and a
    // sample of 64 becomes (256 + 1048576) >> 9 = 2048.
    double v = gain * std::ldexp(1.0, -dst.bit_depth) * (sl.is_absolute() ? 8192.0 : std::ldexp(1.0, src->bit_depth));
    int n = 0;
    if (v > 0.0) {
        while (v < 16383.0 && n < 40) {
            v *= 2.0;
            n++;
        }
        // A factor that starts above 32767 is halved instead and n goes negative, which turns the
        // closing shift into a multiplication.
        while (v > 32767.0 && n > -40) {
            v *= 0.5;
            n--;
        }
    }
    const std::int64_t a = static_cast<std::int64_t>(std::floor(v + 0.5));
    for (int x = 0; x < w; x++) {
        const std::int64_t prod = a * sv[x];
        d[x] = to_short(n >= 0 ? ((n > 0 ? (std::int64_t{ 1 } << (n - 1)) : 0) + prod) >> n : prod * (std::int64_t{ 1 } << -n));
    }
}

// Needs at least two positions in the level: with a single one the reflection below would jump
// back and forth outside the range for ever. lift_level() and analyze_level() deal with that case
// before they call this.
void ord_multi_dwt_block::apply_step(ord_level& L, const ord_lifting_step& st, bool synthesis)
{
    const int first = L.ext_first, last = L.ext_first + L.ext_count - 1;
    auto bring_in = [&](int q) {
        // Reflection about an end keeps the parity of q, so a source stays of the kind the step
        // expects. For positions 0 to 4, -1 becomes 1 and 6 becomes 2. Without symmetric extension
        // -1 also becomes 1, but 6 becomes 4.
        if (symmetric_extension) {
            while (q < first || q > last)
                q = (q < first) ? 2 * first - q : 2 * last - q;
            return q;
        }
        // The nearest end position of the same parity.
        if (q < first)
            q = ((q - first) & 1) ? first + 1 : first;
        else if (q > last)
            q = ((last - q) & 1) ? last - 1 : last;
        return q;
    };
    // Step 0 changes the odd positions, step 1 the even ones, and so on by turns. A step reads
    // positions of the other parity only, so the order of x does not matter and the same sources
    // are still there when the step is undone.
    const int parity = (st.step_idx + 1) & 1;
    sources.resize(static_cast<size_t>(std::max<int>(st.support_length, 1)));
    for (int x = first; x <= last; x++) {
        if ((x & 1) != parity)
            continue;
        for (int m = 0; m < st.support_length; m++) {
            // x ^ 1 is the neighbour below an odd x and above an even one. For x = 5, support_min
            // 0 and two taps, the sources are positions 4 and 6; for x = 4 and support_min -1 they
            // are 3 and 5.
            const int q = bring_in((x ^ 1) + 2 * (st.support_min + m));
            sources[static_cast<size_t>(m)] = L.lines[static_cast<size_t>(q - first)]->line.get_samples();
        }
        orr_sample_line& d = L.lines[static_cast<size_t>(x - first)]->line;
        const int w = d.get_width();
        if (d.has_shorts()) {
            std::int16_t* dv = d.get_buf16();
            ord_lifting_step_apply16(&st, reinterpret_cast<std::int16_t**>(sources.data()), dv, dv, w, 0, synthesis);
        } else {
            // Float rows take this path too, passed as pointers to 32-bit words.
            std::int32_t* dv = static_cast<std::int32_t*>(d.get_samples());
            ord_lifting_step_apply32(&st, reinterpret_cast<std::int32_t**>(sources.data()), dv, dv, w, 0, synthesis);
        }
    }
}

void ord_multi_dwt_block::lift_level(ord_level& L)
{
    if (L.ext_count == 1) {
        ord_mct_line& l = *L.lines[0];
        // A lone odd position is a high-pass sample that the reversible transform carries doubled,
        // so 10 becomes 5 here. analyze_level() doubles it again.
        if (reversible && (L.ext_first & 1))
            for (int x = 0; x < l.line.get_width(); x++)
                put_rev(l.line, x, static_cast<std::int64_t>(rev_sample(l.line, x)) >> 1);
        return;
    }
    // The choice depends on the sample width of the allocated lines, so it is made on the first
    // row that is lifted and kept for all later rows and levels.
    if (!routines_chosen) {
        const bool shorts = L.lines[0]->line.has_shorts();
        ord_choose_lifting_routines(steps.data(), static_cast<int>(steps.size()), true, shorts, ord_get_simd_level());
        // Routines that add two 16-bit sources before scaling could wrap
        // with the gains of this transform; the plain loop cannot.
        for (ord_lifting_step& st : steps)
            if (st.vert_add_shorts_first)
                st.vlift16 = nullptr;
        routines_chosen = true;
    }
    // Synthesis undoes the analysis steps, so they run from the last to the first.
    for (int s = static_cast<int>(steps.size()) - 1; s >= 0; s--)
        apply_step(L, steps[static_cast<size_t>(s)], true);
    // Makes up for the halvings counted in setup(). It follows the lifting, so that the steps work
    // on the reduced values and the finer level receives full-scale ones.
    if (L.upshift > 0)
        for (int p = 0; p < L.ext_count; p++) {
            orr_sample_line& l = L.lines[static_cast<size_t>(p)]->line;
            const int w = l.get_width();
            if (float* f = l.get_fbuf()) {
                const float k = std::ldexp(1.0f, L.upshift);
                for (int x = 0; x < w; x++)
                    f[x] *= k;
            } else if (std::int16_t* v = l.get_buf16())
                for (int x = 0; x < w; x++)
                    v[x] = to_short(static_cast<std::int64_t>(v[x]) << L.upshift);
        }
}

void ord_multi_dwt_block::synthesize()
{
    // The coarsest level comes first, because its result lies in the lines that the next level
    // uses as even positions. Each level therefore loads only the positions that have a slot, and
    // may be lifted only after the coarser ones.
    for (int lev = 0; lev < num_levels; lev++) {
        ord_level& L = levels[static_cast<size_t>(lev)];
        for (int p = 0; p < L.ext_count; p++)
            if (L.slots[static_cast<size_t>(p)] >= 0)
                load_input(L, p);
        lift_level(L);
    }
    ord_level& fine = levels[static_cast<size_t>(num_levels - 1)];
    // Offsets come last, since lifting must work on rows without them.
    for (ord_mct_line* l : fine.lines)
        l->add_offset();
}

// ---- the forward (analysis) direction ----

namespace {

const char* const irreversible_on_reversible_tail
    = " which operates on reversible codestream sample data.  While we allow such transforms to be processed "
      "during decompression, it is unreasonable to generate reversibly compressed component samples using an "
      "irreversible inverse multi-component transform during compression.  Orrery will not invert this transform "
      "during compression.  This can prevent the compression process from proceeding if there are no other paths "
      "back from the MCT output components to the codestream components.";

// The explanation for an irreversible block of `kind` ("decorrelation",
// "dependency" or "DWT") over reversible samples; kept for the process.
const char* irreversible_on_reversible(int kind)
{
    static const char* const names[3] = { "decorrelation", "dependency", "DWT" };
    static const std::string texts[3] = {
        std::string("Encountered an irreversible ") + names[0] + " transform block" + irreversible_on_reversible_tail,
        std::string("Encountered an irreversible ") + names[1] + " transform block" + irreversible_on_reversible_tail,
        std::string("Encountered an irreversible ") + names[2] + " transform block" + irreversible_on_reversible_tail,
    };
    return texts[kind].c_str();
}

bool any_reversible_input(const ord_multi_block& b)
{
    for (int j = 0; j < b.num_inputs; j++)
        if (b.inputs[j] && b.inputs[j]->reversible)
            return true;
    return false;
}

// Row of irreversible line `l` in normalised units (float, or 16-bit with 13
// fraction bits), less the line's own offset.
void read_normalised(const ord_mct_line& l, double* v, int n)
{
    // In fixed point a sample of 2048 with no offset reads as 2048 / 8192 = 0.25. A row in neither
    // form reads as zeros.
    if (const float* f = l.line.get_fbuf()) {
        for (int x = 0; x < n; x++)
            v[x] = static_cast<double>(f[x]) - static_cast<double>(l.irrev_offset);
    } else if (const std::int16_t* s = l.line.get_buf16()) {
        const int o = fixed_offset(l.irrev_offset);
        for (int x = 0; x < n; x++)
            v[x] = (s[x] - o) / 8192.0;
    } else
        std::fill(v, v + n, 0.0);
}

// Writes normalised values into line `l` in its own form: float, 16-bit
// with 13 fraction bits, or integers of the line's bit depth.
void write_normalised(ord_mct_line& l, const double* v, int n)
{
    if (float* f = l.line.get_fbuf()) {
        for (int x = 0; x < n; x++)
            f[x] = static_cast<float>(v[x]);
        return;
    }
    // 0.25 becomes 64 in an 8-bit integer line and 2048 in fixed point. The clamp bounds the value
    // before the cast; one too large for a 16-bit line still wraps in put_rev().
    const double scale = l.line.is_absolute() ? std::ldexp(1.0, l.bit_depth) : 8192.0;
    for (int x = 0; x < n; x++) {
        const double q = std::clamp(std::floor(v[x] * scale + 0.5), -2147483648.0, 2147483647.0);
        put_rev(l.line, x, static_cast<std::int64_t>(q));
    }
}

} // namespace

const char* ord_multi_matrix_block::check_invertible()
{
    // The caller must have settled `fed` for the outputs first, since only fed outputs count as
    // equations. The solve covers every input present now; inputs that the engine drops
    // afterwards, because another block writes them, are merely skipped in analyze().
    std::vector<int> rows, cols;
    for (int i = 0; i < num_outputs; i++)
        if (outputs[i].fed)
            rows.push_back(i);
    for (int j = 0; j < num_inputs; j++)
        if (inputs[j])
            cols.push_back(j);
    if (rows.size() < cols.size())
        return "Encountered underdetermined system while trying to invert a multi-component transform block so as to "
               "convert MCT output components into codestream components during compression.";
    if (any_reversible_input(*this))
        return irreversible_on_reversible(0);
    // Least squares: inverse = (M^T M)^-1 M^T over the fed outputs and the
    // present inputs, through a Cholesky factor of M^T M.
    const size_t p = cols.size();
    auto m = [&](int i, size_t c) {
        return static_cast<double>(coefficients[static_cast<size_t>(i) * num_inputs + cols[c]]);
    };
    // `a` is M^T M, and its largest diagonal entry sets the scale against which pivots are judged,
    // so the test does not depend on the size of the weights.
    std::vector<double> a(p * p, 0.0);
    double biggest = 0.0;
    for (size_t r = 0; r < p; r++)
        for (size_t c = 0; c < p; c++) {
            for (int i : rows)
                a[r * p + c] += m(i, r) * m(i, c);
            if (r == c)
                biggest = std::max(biggest, a[r * p + r]);
        }
    std::vector<double> l(p * p, 0.0);
    for (size_t k = 0; k < p; k++) {
        double pivot = a[k * p + k];
        for (size_t q = 0; q < k; q++)
            pivot -= l[k * p + q] * l[k * p + q];
        // A pivot that is tiny beside the largest diagonal entry means that the columns nearly
        // depend on one another, and dividing by its root would magnify rounding errors. Written
        // as a negated comparison, the test also catches a NaN.
        if (!(pivot >= 1e-13 * biggest) || pivot <= 0.0)
            return "Near singular irreversible decorrelation transform block encountered in multi-component transform "
                   "description.  This can prevent the compression process from proceeding if there are no other "
                   "paths back from the MCT output components to the codestream components.";
        l[k * p + k] = std::sqrt(pivot);
        for (size_t r = k + 1; r < p; r++) {
            double v = a[r * p + k];
            for (size_t q = 0; q < k; q++)
                v -= l[r * p + q] * l[k * p + q];
            l[r * p + k] = v / l[k * p + k];
        }
    }
    inverse.assign(static_cast<size_t>(num_inputs) * static_cast<size_t>(num_outputs), 0.0);
    std::vector<double> y(p);
    // Each fed output gives one right-hand side, and its solution is one column of the inverse.
    // With two outputs that both equal a single input, `a` is 2 and each solution is 0.5, so
    // analyze() takes the average.
    for (int i : rows) {
        // Solve L L^T x = (row i of M over the present inputs).
        for (size_t r = 0; r < p; r++) {
            double v = m(i, r);
            for (size_t q = 0; q < r; q++)
                v -= l[r * p + q] * y[q];
            y[r] = v / l[r * p + r];
        }
        // Back substitution overwrites y from its end; entry r needs only the later entries, which
        // are already solved.
        for (size_t r = p; r-- > 0;) {
            double v = y[r];
            for (size_t q = r + 1; q < p; q++)
                v -= l[q * p + r] * y[q];
            y[r] = v / l[r * p + r];
        }
        // Entries for absent inputs and for outputs without data keep the zero of the assign
        // above.
        for (size_t c = 0; c < p; c++)
            inverse[static_cast<size_t>(cols[c]) * num_outputs + i] = y[c];
    }
    return nullptr;
}

void ord_multi_matrix_block::analyze()
{
    int w = 0;
    for (int i = 0; i < num_outputs; i++)
        w = std::max(w, outputs[i].line.get_width());
    // Each output has its row at i * w whether fed or not; the rows of outputs that are not fed
    // stay zero and meet zero weights.
    std::vector<double> u(static_cast<size_t>(num_outputs) * static_cast<size_t>(w), 0.0);
    for (int i = 0; i < num_outputs; i++)
        if (outputs[i].fed)
            read_normalised(outputs[i], u.data() + static_cast<size_t>(i) * w, outputs[i].line.get_width());
    std::vector<double> v(static_cast<size_t>(w));
    for (int j = 0; j < num_inputs; j++) {
        if (!inputs[j])
            continue;
        std::fill(v.begin(), v.end(), 0.0);
        for (int i = 0; i < num_outputs; i++) {
            const double c = inverse.empty() ? 0.0 : inverse[static_cast<size_t>(j) * num_outputs + i];
            if (c != 0.0)
                for (int x = 0; x < w; x++)
                    v[static_cast<size_t>(x)] += c * u[static_cast<size_t>(i) * w + x];
        }
        write_normalised(*inputs[j], v.data(), std::min(w, inputs[j]->line.get_width()));
    }
}

const char* ord_multi_rxform_block::check_invertible()
{
    // Every step may draw on all the other rows, so one missing output blocks the whole inverse.
    // An output that setup() did not publish has no consumer to feed it, so a block with fewer
    // outputs than inputs is refused as well.
    for (int k = 0; k < num_outputs; k++)
        if (!outputs[k].fed)
            return "Reversible decorrelation transform block cannot be inverted unless all of its outputs can be "
                   "computed by downstream transform blocks, or by the application supplying them.";
    return nullptr;
}

void ord_multi_rxform_block::analyze()
{
    const int n = num_inputs;
    const int w = n > 0 ? outputs[0].line.get_width() : 0;
    work.assign(static_cast<size_t>(n) * static_cast<size_t>(w), 0);
    auto row = [&](int k) { return work.data() + static_cast<size_t>(k) * w; };
    for (int k = 0; k < n; k++) {
        const bool narrow = outputs[k].line.has_shorts();
        for (int x = 0; x < w; x++) {
            // Taking off the offset and wrapping to the line's width gives back exactly the value
            // with which synthesis ended its steps.
            const std::int64_t v = static_cast<std::int64_t>(rev_sample(outputs[k].line, x)) - outputs[k].rev_offset;
            row(k)[x] = narrow ? to_short(v) : to_int(v);
        }
    }
    // The steps of synthesis undone from the last to the first.
    for (int t = n; t >= 0 && n > 0; t--)
        rxform_step(coefficients, work.data(), outputs.get(), n, w, t, false);
    // A null input is one that was missing or that the engine dropped; its recovered row is
    // discarded.
    for (int k = 0; k < n; k++)
        if (inputs[k])
            for (int x = 0; x < w; x++)
                put_rev(inputs[k]->line, x, row(k)[x]);
}

const char* ord_multi_dependency_block::check_invertible()
{
    // Output i depends on inputs 0 to i alone, so an unbroken run of fed outputs from the first
    // recovers as many inputs. With outputs 0, 1 and 3 fed, num_inverted is 2 and the inputs from
    // 2 on are dropped.
    num_inverted = 0;
    while (num_inverted < num_outputs && outputs[num_inverted].fed)
        num_inverted++;
    if (num_inverted == 0)
        return "Dependency transform block cannot be inverted or partially inverted unless a contiguous prefix of the "
               "output components can be computed by downstream transform blocks, or by the application supplying "
               "them.";
    if (!is_reversible && any_reversible_input(*this))
        return irreversible_on_reversible(1);
    // Inputs past the prefix cannot be recovered.
    for (int j = num_inverted; j < num_inputs; j++)
        inputs[j] = nullptr;
    return nullptr;
}

void ord_multi_dependency_block::build_shorts()
{
    // Both directions use these weights, so that analysis subtracts the same rounded prediction
    // that synthesis adds. They are made once, from the values scale_coefficients() has left,
    // which must therefore have run before.
    if (have_shorts)
        return;
    double big = 0.0;
    for (float c : irrev_coefficients)
        big = std::max(big, std::fabs(static_cast<double>(c)));
    short_downshift = short_shift(big);
    short_coefficients.resize(irrev_coefficients.size());
    for (size_t k = 0; k < irrev_coefficients.size(); k++)
        short_coefficients[k] = short_coefficient(irrev_coefficients[k], short_downshift);
    have_shorts = true;
}

void ord_multi_dependency_block::analyze()
{
    const int n = num_inputs;
    const int m = std::min(num_inverted, n);
    const int w = n > 0 ? outputs[0].line.get_width() : 0;
    if (is_reversible) {
        iwork.assign(static_cast<size_t>(n) * static_cast<size_t>(w), 0);
        auto row = [&](int k) { return iwork.data() + static_cast<size_t>(k) * w; };
        for (int i = 0; i < m; i++) {
            const bool narrow = outputs[i].line.has_shorts();
            for (int x = 0; x < w; x++) {
                const std::int64_t v = static_cast<std::int64_t>(rev_sample(outputs[i].line, x)) - outputs[i].rev_offset;
                row(i)[x] = narrow ? to_short(v) : to_int(v);
            }
        }
        // Predictions come from the outputs alone, so each component is
        // recovered on its own, the last first.
        for (int i = m - 1; i >= 0; i--) {
            int e = 0, divisor = 1;
            if (i > 0) {
                divisor = rev_coefficients[static_cast<size_t>(i) * n + i];
                e = power_of_two(divisor);
                if (e < 0 || divisor < 0)
                    dependency_divisor_error(divisor);
            }
            if (!inputs[i])
                continue;
            for (int x = 0; x < w; x++) {
                std::int64_t v = row(i)[x];
                if (i > 0) {
                    std::int64_t acc = divisor >> 1;
                    for (int k = 0; k < i; k++) {
                        const int c = rev_coefficients[static_cast<size_t>(i) * n + k];
                        if (c != 0)
                            acc += static_cast<std::int64_t>(c) * row(k)[x];
                    }
                    // Synthesis added offset and prediction, and both come off again here. Row 0
                    // has no prediction and keeps v as read.
                    v -= acc >> e;
                }
                put_rev(inputs[i]->line, x, v - rev_offsets[static_cast<size_t>(i)]);
            }
        }
        return;
    }
    if (n > 0 && outputs[0].line.get_fbuf()) {
        fwork.assign(static_cast<size_t>(n) * static_cast<size_t>(w), 0.0f);
        auto row = [&](int k) { return fwork.data() + static_cast<size_t>(k) * w; };
        for (int i = 0; i < m; i++) {
            const float* src = outputs[i].line.get_fbuf();
            for (int x = 0; x < w; x++)
                row(i)[x] = src[x] - outputs[i].irrev_offset;
        }
        std::vector<double> v(static_cast<size_t>(w));
        for (int i = m - 1; i >= 0; i--) {
            if (!inputs[i])
                continue;
            // r is in units of output i's depth, and the ldexp undoes the scaling of load_float():
            // with an 8-bit output and a 10-bit input, 1.0 becomes 0.25.
            for (int x = 0; x < w; x++) {
                float r = row(i)[x] - irrev_offsets[static_cast<size_t>(i)];
                for (int k = 0; k < i; k++) {
                    const float c = irrev_coefficients[static_cast<size_t>(i) * n + k];
                    if (c != 0.0f)
                        r -= c * row(k)[x];
                }
                // Back to the input's own bit depth.
                v[static_cast<size_t>(x)] = std::ldexp(static_cast<double>(r), outputs[i].bit_depth - inputs[i]->bit_depth);
            }
            write_normalised(*inputs[i], v.data(), w);
        }
        return;
    }
    build_shorts();
    iwork.assign(static_cast<size_t>(n) * static_cast<size_t>(w), 0);
    auto row = [&](int k) { return iwork.data() + static_cast<size_t>(k) * w; };
    for (int i = 0; i < m; i++) {
        const std::int16_t* src = outputs[i].line.get_buf16();
        const int off = fixed_offset(outputs[i].irrev_offset);
        // These rows must equal the 16-bit values that synthesis predicted from, so the line
        // offset comes off first and the result wraps in the same way.
        for (int x = 0; x < w; x++)
            row(i)[x] = to_short(static_cast<std::int64_t>(src ? src[x] : 0) - off);
    }
    const int sh = short_downshift;
    for (int i = m - 1; i >= 0; i--) {
        if (!inputs[i])
            continue;
        const int off = fixed_offset(irrev_offsets[static_cast<size_t>(i)]);
        // The reverse of the bit-depth change on loading.
        const int d = std::clamp((inputs[i]->line.is_absolute() ? 13 : inputs[i]->bit_depth) - outputs[i].bit_depth, -31, 31);
        for (int x = 0; x < w; x++) {
            std::int64_t v = static_cast<std::int64_t>(row(i)[x]) - off;
            if (i > 0) {
                std::int64_t acc = sh > 0 ? (std::int64_t{ 1 } << (sh - 1)) : 0;
                for (int k = 0; k < i; k++)
                    acc += static_cast<std::int64_t>(short_coefficients[static_cast<size_t>(i) * n + k]) * row(k)[x];
                v -= acc >> sh;
            }
            // A positive d is the number of bits load_fixed() moved the sample up, taken back with
            // rounding: for d = 1, 5 becomes (5 + 1) >> 1 = 3. A negative d is undone by
            // multiplying, but bits rounded away on loading do not return.
            v = d > 0 ? (v + (std::int64_t{ 1 } << (d - 1))) >> d : v * (std::int64_t{ 1 } << -d);
            put_rev(inputs[i]->line, x, v);
        }
    }
}

const char* ord_multi_dwt_block::check_invertible()
{
    // Lifting mixes neighbouring positions, so every position of the range must be both published
    // and fed. A block that outputs just part of its range cannot be run back.
    bool all = static_cast<int>(interest.size()) == range_count;
    for (const ord_mct_line* l : interest)
        all = all && l->fed;
    if (!all)
        return "DWT transform block cannot be inverted unless all output components can be computed by downstream "
               "transform blocks in the multi-component transform network, or by the application supplying them.";
    if (!reversible && any_reversible_input(*this))
        return irreversible_on_reversible(2);
    return nullptr;
}

double ord_multi_dwt_block::input_gain(const ord_level& L, int p) const
{
    const bool odd = ((L.ext_first + p) & 1) != 0;
    return odd ? L.high_gain * 0.5 : L.low_gain;
}

// The reverse of load_input: the working line's subband sample, brought back
// to the input's own form.
void ord_multi_dwt_block::store_input(ord_level& L, int p)
{
    const ord_mct_line& src = *L.lines[static_cast<size_t>(p)];
    // The caller has checked that the position has a slot with an input behind it, so dst is used
    // without a test.
    ord_mct_line* dst = inputs[L.slots[static_cast<size_t>(p)]];
    const int w = std::min(src.line.get_width(), dst->line.get_width());
    if (reversible) {
        for (int x = 0; x < w; x++)
            put_rev(dst->line, x, rev_sample(src.line, x));
        return;
    }
    const double gain = input_gain(L, p);
    std::vector<double> v(static_cast<size_t>(w));
    if (const float* f = src.line.get_fbuf()) {
        // load_input: working = input x gain x 2^(B(input) - B(working)).
        const double k = gain * std::ldexp(1.0, dst->bit_depth - src.bit_depth);
        // Dividing by the factor undoes the multiplication on loading; a factor of zero has no
        // inverse and gives zeros.
        for (int x = 0; x < w; x++)
            v[static_cast<size_t>(x)] = k != 0.0 ? f[x] / k : 0.0;
        write_normalised(*dst, v.data(), w);
        return;
    }
    const std::int16_t* sv = src.line.get_buf16();
    std::int16_t* d = dst->line.get_buf16();
    if (!sv || !d)
        return;
    // The same factor as load_input, so that the round trip only rounds.
    double f = gain * std::ldexp(1.0, -src.bit_depth) * std::ldexp(1.0, dst->bit_depth);
    int n = 0;
    // Repeats the choice of a and n made in load_input(), so that the rounded factor really
    // applied there is the one divided out. With gain 1, a 9-bit input and an 8-bit working line,
    // f = 2 leads to n = 13 and a = 16384, so k = 8192 / 16384 = 0.5.
    if (f > 0.0) {
        while (f < 16383.0 && n < 40) {
            f *= 2.0;
            n++;
        }
        while (f > 32767.0 && n > -40) {
            f *= 0.5;
            n--;
        }
    }
    const double a = std::floor(f + 0.5);
    const double k = a > 0.0 ? std::ldexp(1.0, n) / a : 0.0;
    for (int x = 0; x < w; x++)
        d[x] = to_short(static_cast<std::int64_t>(std::clamp(std::floor(sv[x] * k + 0.5), -32768.0, 32767.0)));
}

void ord_multi_dwt_block::analyze_level(ord_level& L)
{
    // Synthesis scales up after its steps, so analysis scales down before them. In 16 bits this
    // rounds: with upshift 1, 5 becomes (5 + 1) >> 1 = 3.
    if (L.upshift > 0)
        for (int p = 0; p < L.ext_count; p++) {
            orr_sample_line& l = L.lines[static_cast<size_t>(p)]->line;
            const int w = l.get_width();
            if (float* f = l.get_fbuf()) {
                const float k = std::ldexp(1.0f, -L.upshift);
                for (int x = 0; x < w; x++)
                    f[x] *= k;
            } else if (std::int16_t* v = l.get_buf16()) {
                const int r = 1 << (L.upshift - 1);
                for (int x = 0; x < w; x++)
                    v[x] = to_short((static_cast<std::int64_t>(v[x]) + r) >> L.upshift);
            }
        }
    if (L.ext_count == 1) {
        ord_mct_line& l = *L.lines[0];
        // The counterpart of the halving in lift_level(): a lone odd sample of 5 is carried as 10.
        if (reversible && (L.ext_first & 1))
            for (int x = 0; x < l.line.get_width(); x++)
                put_rev(l.line, x, static_cast<std::int64_t>(rev_sample(l.line, x)) * 2);
        return;
    }
    // The steps run in rising order here, the opposite of lift_level(), on the copies that setup()
    // set aside.
    for (const ord_lifting_step& st : analysis_steps)
        apply_step(L, st, false);
}

void ord_multi_dwt_block::analyze()
{
    ord_level& fine = levels[static_cast<size_t>(num_levels - 1)];
    // Offsets come off before any lifting, mirroring synthesize(), which adds them last.
    for (ord_mct_line* l : fine.lines)
        l->remove_offset();
    for (int lev = num_levels - 1; lev >= 0; lev--) {
        ord_level& L = levels[static_cast<size_t>(lev)];
        analyze_level(L);
        // The level's subband samples go to their inputs; its even positions
        // stay in place as the next coarser level's lines.
        for (int p = 0; p < L.ext_count; p++) {
            const int s = L.slots[static_cast<size_t>(p)];
            // A slot without an input was read as zeros in synthesis or has been dropped by the
            // engine, so its sample is discarded.
            if (s >= 0 && inputs[s])
                store_input(L, p);
        }
    }
}
