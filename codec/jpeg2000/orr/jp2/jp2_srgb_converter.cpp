/*
 * Converts lines of decoded samples to sRGB in place. The init method clears the object and lets
 * setup choose stages for the colour space: a first matrix or the codec's inverse colour
 * transform, a linearising table for each channel, a matrix in linear light and an output table.
 * The convert methods then run just the stages that were set up, and refuse lines when the channel
 * count does not fit. Samples are centred on 0, with the unit range lying at about -4096 to 4096.
 * The functions at the end fill coefficient records for luma-chroma conversion and share no state
 * with the converter.
 */
#include "orr/jp2/jp2_srgb_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orr/ord_startup.h"
#include "orr/mct/ord_colour_transforms.h"
#include "orr/samples/orr_sample_line.h"

namespace {

// sRGB primaries and its D65 white.
constexpr double srgb_primaries[3][2] = {{0.64, 0.33}, {0.3, 0.6}, {0.15, 0.06}};
constexpr double d65_white[2] = {0.3127, 0.329};
constexpr double d50_white[2] = {0.3457, 0.3585};
// XYZ of the D50 and D65 whites (Y = 1).
constexpr double d50_xyz[3] = {0.9642, 1.0, 0.8249};
// The chromaticity (x, y) becomes (x/y, 1, (1-x-y)/y), here about (0.9505, 1, 1.0891).
constexpr double d65_xyz[3] = {0.3127 / 0.329, 1.0, (1.0 - 0.3127 - 0.329) / 0.329};
// One entry for each sample from -4096 to 4095.
constexpr int one_channel_entries = 8192;

void multiply(const double a[9], const double b[9], double out[9])
{
    // The product is built in a local array, so `out` may be the same matrix as `a` or `b`;
    // callers rely on this to multiply in place.
    double r[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    std::memcpy(out, r, sizeof(r));
}

// Gauss-Jordan elimination with partial pivoting; false for a singular or
// non-finite matrix.
bool invert(const double m[9], double inv[9])
{
    // The left half starts as the matrix and the right half as the identity. The row steps that
    // turn the left into the identity leave the inverse on the right.
    double a[3][6];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            a[i][j] = m[3 * i + j];
            a[i][3 + j] = i == j ? 1.0 : 0.0;
        }
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        // Written as a negated comparison so that a NaN pivot fails here too.
        if (!(std::fabs(a[pivot][col]) > 1e-12))
            return false;
        if (pivot != col)
            for (int j = 0; j < 6; ++j)
                std::swap(a[pivot][j], a[col][j]);
        const double p = a[col][col];
        for (int j = 0; j < 6; ++j)
            a[col][j] /= p;
        for (int r = 0; r < 3; ++r)
            if (r != col) {
                // Saved first, because the loop overwrites a[r][col] in its course.
                const double f = a[r][col];
                for (int j = 0; j < 6; ++j)
                    a[r][j] -= f * a[col][j];
            }
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            inv[3 * i + j] = a[i][3 + j];
            if (!std::isfinite(inv[3 * i + j]))
                return false;
        }
    return true;
}

// The RGB-to-XYZ matrix of three primaries and a white, white Y = 1.
bool matrix_from_chromaticities(const double primaries[3][2], const double white[2], double out[9])
{
    double p[9];
    for (int c = 0; c < 3; ++c) {
        const double x = primaries[c][0], y = primaries[c][1];
        // Each column is a primary scaled to Y = 1. Red at (0.64, 0.33) gives about (1.939, 1,
        // 0.091).
        p[c] = x / y;
        p[3 + c] = 1.0;
        p[6 + c] = (1.0 - x - y) / y;
    }
    const double w[3] = {white[0] / white[1], 1.0, (1.0 - white[0] - white[1]) / white[1]};
    double inv[9];
    if (!invert(p, inv))
        return false;
    for (int c = 0; c < 3; ++c) {
        // Solves for the amount of each primary that makes RGB (1, 1, 1) land on the white. As the
        // middle row of p is all ones, s is also the primary's share of luminance: about 0.2126,
        // 0.7152 and 0.0722 for sRGB.
        const double s = inv[3 * c] * w[0] + inv[3 * c + 1] * w[1] + inv[3 * c + 2] * w[2];
        for (int r = 0; r < 3; ++r)
            out[3 * r + c] = p[3 * r + c] * s;
    }
    return true;
}

// A float made an integer, range-checked: non-finite values give 0.
std::int32_t to_fixed(double v, double limit)
{
    if (!std::isfinite(v))
        return 0;
    // Clamping comes before the cast, which would be undefined for a value outside the integer's
    // range. Halves round upwards.
    return static_cast<std::int32_t>(std::floor(std::clamp(v, -limit, limit) + 0.5));
}

std::int16_t clamp16(std::int64_t v)
{
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

// sRGB encoding of a linear value, with odd symmetry below zero.
double srgb_encode(double v)
{
    if (v < 0.0)
        return -srgb_encode(-v);
    // k is the linear value where the straight part meets the power part, about 0.00304, and the
    // slope is about 12.92. Both branches give 0.055 / 1.4, about 0.0393, at k, so the curve has
    // no step.
    static const double k = std::pow(0.08937034529451593, 2.4);
    static const double slope = 0.055 / (1.4 * k);
    if (v < k)
        return v * slope;
    return 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// An encoded value in the sample form.
std::int16_t encoded_sample(double e)
{
    if (!std::isfinite(e))
        return 0;
    // 0.0 gives -4095, 0.5 gives 0 and 1.0 gives 4096. The wide clamp keeps the cast defined, and
    // clamp16 then saturates.
    return clamp16(static_cast<std::int64_t>(std::floor(std::clamp((e - 0.5) * 8191.0 + 0.5, -40000.0, 40000.0))));
}

// A linear value in the sample form the tone stage's matrix works on: index
// (sample + 4096) of the output table stands for linear value index / 8192.
std::int16_t linear_sample(double v)
{
    if (!std::isfinite(v))
        return 0;
    // 0.0 gives -4096, 0.5 gives 0 and 1.0 gives 4096. The scale differs slightly from
    // encoded_sample, since the output table is indexed in steps of 1/8192.
    return clamp16(static_cast<std::int64_t>(std::floor(std::clamp(v * 8192.0 - 4096.0 + 0.5, -40000.0, 40000.0))));
}

// Table lookup: index = sample + 4096, clamped to the last entry; below the
// table the curve continues with odd symmetry about index 0 (an encoded or
// linear sample of value -v being -sample - 8192).
inline int lookup(const std::int16_t* table, int last, int sample)
{
    // A sample of -4196 has index -100, so entry 100 is read and mirrored: if that entry were
    // -3996, the result would be 3996 - 8192 = -4196.
    int i = sample + 4096;
    if (i >= 0)
        return table[i > last ? last : i];
    i = -i;
    return -static_cast<int>(table[i > last ? last : i]) - 8192;
}

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t pos)
{
    // Does no bounds check: the caller must make sure that four bytes exist from `pos` on.
    return (std::uint32_t(b[pos]) << 24) | (std::uint32_t(b[pos + 1]) << 16) | (std::uint32_t(b[pos + 2]) << 8) |
           b[pos + 3];
}

// A tone reproduction curve of an ICC profile, whose point count lies at
// `pos`: no points is the identity, one point a power (point / 256), more
// points a piecewise linear curve.
struct icc_curve {
    // Curve values scaled to 0..1. After a successful read the list is either empty or holds at
    // least two points, which the interpolation needs.
    std::vector<double> points;
    // Used only while `points` is empty; 1.0 means the identity.
    double gamma = 1.0;
    // Appends to the list, so it is meant for one call on a fresh object.
    bool read(const std::vector<std::uint8_t>& bytes, std::int64_t pos)
    {
        const auto size = static_cast<std::int64_t>(bytes.size());
        if (pos <= 0 || pos > size - 4)
            return false;
        const std::int64_t n = be32(bytes, static_cast<std::size_t>(pos));
        // Compares the count with the space left for two-byte entries, so a false count can
        // neither overrun the profile nor cause a huge allocation.
        if (n > (size - pos - 4) / 2)
            return false;
        for (std::int64_t i = 0; i < n; ++i) {
            const std::size_t at = static_cast<std::size_t>(pos + 4 + 2 * i);
            points.push_back(((bytes[at] << 8) | bytes[at + 1]) / 65535.0);
        }
        if (points.size() == 1) {
            // Undoes the division by 65535 to get the raw entry back: 563 / 256 is a gamma of
            // about 2.2.
            gamma = points[0] * 65535.0 / 256.0;
            points.clear();
        }
        return true;
    }
    double operator()(double x) const
    {
        if (points.empty())
            return gamma == 1.0 ? x : (x < 0.0 ? -std::pow(-x, gamma) : std::pow(x, gamma));
        const double t = std::clamp(x, 0.0, 1.0) * static_cast<double>(points.size() - 1);
        // Capping k at the last but one point lets x = 1 use the final segment. With three points
        // t is 2, k is 1 and the fraction 1, which yields points[2].
        const std::size_t k = std::min(static_cast<std::size_t>(t), points.size() - 2);
        return points[k] + (t - static_cast<double>(k)) * (points[k + 1] - points[k]);
    }
};

// Source curve of gamma `gamma` and beta `beta`: a power law with a linear
// segment at the bottom (none when beta is 0).
double source_curve(double x, double gamma, double beta)
{
    if (x < 0.0)
        return -source_curve(-x, gamma, beta);
    const double g = 1.0 / gamma;
    // The point where the straight segment meets the power law. For gamma 1/0.45 and beta 0.099 it
    // is 0.45 x 0.099 / 0.55 = 0.081, where both branches give about 0.0179.
    const double b_break = g * beta / (1.0 - g);
    if (b_break > 0.0 && x < b_break) {
        const double c = std::pow(b_break / ((beta + 1.0) * g), gamma);
        return x * c / b_break;
    }
    return std::pow((x + beta) / (beta + 1.0), gamma);
}

// Inverse of the CIE L* function on v = L* / 100.
double lab_inverse(double v)
{
    // At 0.08 both branches give (6/29)^3, about 0.00886, so they join without a step. The
    // straight part also serves negative arguments, which occur once a* and b* have been mixed in.
    if (v > 0.08)
        return std::pow((v + 0.16) / 1.16, 3.0);
    return v * std::pow(6.0 / 29.0, 3.0) / 0.08;
}

// Runs the codec's inverse colour transform that suits the lines' form; the
// three lines must share it.
bool inverse_ycc(orr_sample_line& l0, orr_sample_line& l1, orr_sample_line& l2, int n)
{
    const std::uint8_t form = orr_sample_line::absolute_flag | orr_sample_line::shorts_flag;
    // A mismatch is found before any sample is touched, so the lines are unchanged when this
    // returns false.
    if ((l0.get_flags() & form) != (l1.get_flags() & form) || (l0.get_flags() & form) != (l2.get_flags() & form))
        return false;
    void* p[3];
    orr_sample_line* lines[3] = {&l0, &l1, &l2};
    for (int i = 0; i < 3; ++i) {
        orr_sample_line& l = *lines[i];
        p[i] = l.has_shorts() ? static_cast<void*>(l.get_buf16())
                              : (l.is_absolute() ? static_cast<void*>(l.get_buf32()) : static_cast<void*>(l.get_fbuf()));
        if (!p[i])
            return false;
    }
    // Absolute integer samples take the reversible transform and the others the irreversible one,
    // each in the kernel for its sample width.
    const int entry = l0.has_shorts() ? (l0.is_absolute() ? ord_inverse_rct16 : ord_inverse_ict16)
                                      : (l0.is_absolute() ? ord_inverse_rct32 : ord_inverse_ict_float);
    // The table's vector kernels run over whole vectors past the count; only
    // whole vectors go to them, so that no sample beyond the count changes,
    // and the rest to the generic kernel.
    const int sample_bytes = l0.has_shorts() ? 2 : 4;
    // Rounds down to whole groups of 16 short or 8 wider samples. For n = 30 that is 16 with 14
    // left over, or 24 with 6 left over.
    const int head = n & ~(l0.has_shorts() ? 15 : 7);
    if (head > 0)
        ord_colour_transform_table[entry](p[0], p[1], p[2], head);
    if (n > head) {
        // Moves each pointer by bytes, because the sample type is no longer known behind the void
        // pointers.
        for (void*& q : p)
            q = static_cast<std::uint8_t*>(q) + static_cast<std::ptrdiff_t>(head) * sample_bytes;
        ord_generic_colour_kernels[entry](p[0], p[1], p[2], n - head);
    }
    return true;
}

// The samples to convert: `width`, or the first line's width when negative,
// never more than any of the lines holds.
int count_of(orr_sample_line* const* lines, int num_lines, int width)
{
    // A width of -1 on lines of 100, 100 and 98 samples gives 98. At least one line must be
    // passed.
    int n = width < 0 ? lines[0]->get_width() : width;
    for (int i = 0; i < num_lines; ++i)
        n = std::min(n, lines[i]->get_width());
    return std::max(n, 0);
}

} // namespace

void ord_d50_to_d65_adaptation(double out[9])
{
    static const double cone[9] = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    const double d65[3] = {d65_white[0] / d65_white[1], 1.0, (1.0 - d65_white[0] - d65_white[1]) / d65_white[1]};
    double inv_cone[9];
    invert(cone, inv_cone);
    double scale[9] = {};
    for (int i = 0; i < 3; ++i) {
        // The white of each illuminant is taken into the cone space, and the ratio of the two
        // responses becomes the gain of that cone channel.
        const double src = cone[3 * i] * d50_xyz[0] + cone[3 * i + 1] * d50_xyz[1] + cone[3 * i + 2] * d50_xyz[2];
        const double dst = cone[3 * i] * d65[0] + cone[3 * i + 1] * d65[1] + cone[3 * i + 2] * d65[2];
        scale[4 * i] = dst / src;
    }
    // The order matters: into the cone space, scaled there, then back out. The D50 white thus maps
    // onto the D65 white.
    multiply(scale, cone, out);
    multiply(inv_cone, out, out);
}


// Leaves a state in which no stage is active and the channel count of 0 makes each convert method
// return false. Setup relies on these defaults, as it sets only what differs from them.
void jp2_srgb_converter::clear()
{
    wide_gamut_ = false;
    lut_bits_ = 13;
    channels_ = 0;
    approximate_ = false;
    skip_first_stage_ = true;
    use_standard_ict_ = false;
    black_channel_ = false;
    std::fill(std::begin(first_offsets_), std::end(first_offsets_), 0.0f);
    std::fill(std::begin(first_ioffsets_), std::end(first_ioffsets_), 0);
    std::fill(std::begin(first_matrix_), std::end(first_matrix_), 0.0f);
    std::fill(std::begin(first_imatrix_), std::end(first_imatrix_), 0);
    no_curves_ = true;
    for (int c = 0; c < 3; ++c) {
        linearising_[c] = {};
        table_of_channel_[c] = c;
    }
    matrix_is_identity_ = true;
    std::fill(std::begin(second_matrix_), std::end(second_matrix_), 0.0f);
    std::fill(std::begin(second_imatrix_), std::end(second_imatrix_), 0);
    output_table_ = {};
    one_channel_table_ = {};
    one_channel_bilevel_ = false;
}

bool jp2_srgb_converter::init(jp2_colour colour, bool wide_gamut, bool prefer_fast)
{
    ord_initialise_codec();
    clear();
    const j2_colour* c = colour.get_state();
    if (!c || !c->initialized)
        return false;
    wide_gamut_ = wide_gamut;
    // Must follow clear, which resets it, and precede setup, which sizes its tables from it. With
    // 14 bits the tables have 16384 entries and reach about twice the nominal white, so values
    // above 1 are not cut off at once.
    lut_bits_ = wide_gamut ? 14 : 13;
    // A setup that fails half way may have filled some stages; clearing again keeps them from
    // being used.
    if (!setup(*c, prefer_fast)) {
        clear();
        return false;
    }
    return true;
}

void jp2_srgb_converter::set_first_matrix(const double m[9], const double offsets[3])
{
    skip_first_stage_ = false;
    for (int i = 0; i < 9; ++i) {
        // The matrix is kept both as floats and as integers with 12 fraction bits: 1.1689497
        // becomes 4788. Offsets are scaled by 8192 like the samples, so 0.009765625 becomes 80.
        first_matrix_[i] = static_cast<float>(m[i]);
        first_imatrix_[i] = to_fixed(m[i] * 4096.0, double(1 << 24));
    }
    for (int i = 0; i < 3; ++i) {
        first_offsets_[i] = static_cast<float>(offsets[i]);
        first_ioffsets_[i] = to_fixed(offsets[i] * 8192.0, double(1 << 24));
    }
}

// Expects one linearising table per channel, or just the first when table_of_channel_ sends all
// channels to it. The table sizes must match lut_bits_, because convert3 derives its last index
// from that.
void jp2_srgb_converter::set_linear_stage(std::vector<double> (&linear)[3], const double to_xyz[9], bool adapt_d50)
{
    double srgb[9], from_xyz[9], m[9];
    matrix_from_chromaticities(srgb_primaries, d65_white, srgb);
    invert(srgb, from_xyz);
    std::memcpy(m, to_xyz, sizeof(m));
    if (adapt_d50) {
        double adapt[9];
        ord_d50_to_d65_adaptation(adapt);
        multiply(adapt, m, m);
    }
    // The whole chain is folded into one matrix from source RGB to linear sRGB; the rightmost
    // factor acts first.
    multiply(from_xyz, m, m);
    matrix_is_identity_ = true;
    for (int i = 0; i < 9; ++i)
        if (!(std::fabs(m[i] - ((i % 4) == 0 ? 1.0 : 0.0)) <= 0.01))
            matrix_is_identity_ = false;
    no_curves_ = false;
    for (int c = 0; c < 3; ++c) {
        if (linear[c].empty())
            continue;
        std::vector<std::int16_t>& t = linearising_[c];
        t.resize(linear[c].size());
        // Without a matrix in between, linearising and sRGB encoding are folded into one table,
        // which saves the second lookup. Otherwise the table holds linear values for the matrix to
        // work on.
        for (std::size_t i = 0; i < t.size(); ++i)
            t[i] = matrix_is_identity_ ? encoded_sample(srgb_encode(linear[c][i])) : linear_sample(linear[c][i]);
    }
    if (matrix_is_identity_)
        return;
    for (int i = 0; i < 9; ++i) {
        second_matrix_[i] = static_cast<float>(m[i]);
        second_imatrix_[i] = to_fixed(m[i] * 4096.0, double(1 << 24));
    }
    // Entry i holds the encoding of i / 8192, so entry 4096 stands for linear 0.5, the same scale
    // that linear_sample uses.
    output_table_.resize(std::size_t{1} << lut_bits_);
    for (std::size_t i = 0; i < output_table_.size(); ++i)
        output_table_[i] = encoded_sample(srgb_encode(static_cast<double>(i) / 8192.0));
}

void jp2_srgb_converter::set_tone_stage(double gamma, double beta, const double to_xyz[9], bool adapt_d50)
{
    std::vector<double> linear[3];
    linear[0].resize(std::size_t{1} << lut_bits_);
    // Index 8191 is exactly 1.0; the larger indexes of a wide-gamut table continue the curve above
    // it.
    for (std::size_t i = 0; i < linear[0].size(); ++i)
        linear[0][i] = source_curve(static_cast<double>(i) / 8191.0, gamma, beta);
    // The three channels share one curve, so only table 0 is filled and all of them are pointed to
    // it.
    table_of_channel_[0] = table_of_channel_[1] = table_of_channel_[2] = 0;
    set_linear_stage(linear, to_xyz, adapt_d50);
}

bool jp2_srgb_converter::setup_icc(const j2_icc_profile& p)
{
    // Only profiles built from curves and a matrix to XYZ can be handled by these stages; others
    // are left to the caller.
    if (p.needs_full_icc || !p.pcs_is_xyz || !(p.uses_input_device || p.uses_display_device))
        return false;
    if (p.num_colours == 1) {
        icc_curve curve;
        if (!curve.read(p.bytes, p.trc_offsets[0]))
            return false;
        channels_ = 1;
        one_channel_table_.resize(one_channel_entries);
        // Grey needs no matrix, so the profile curve and the sRGB encoding go into one table.
        for (int i = 0; i < one_channel_entries; ++i)
            one_channel_table_[i] = encoded_sample(srgb_encode(curve(i / 8191.0)));
        return true;
    }
    if (p.num_colours != 3)
        return false;
    std::vector<double> linear[3];
    double to_xyz[9];
    for (int c = 0; c < 3; ++c) {
        icc_curve curve;
        if (!curve.read(p.bytes, p.trc_offsets[c]))
            return false;
        linear[c].resize(std::size_t{1} << lut_bits_);
        for (std::size_t i = 0; i < linear[c].size(); ++i)
            linear[c][i] = curve(static_cast<double>(i) / 8191.0);
        const std::int64_t at = p.colorant_offsets[c];
        // Three big-endian numbers of four bytes follow, so 12 bytes must remain from this offset.
        if (at <= 0 || at > static_cast<std::int64_t>(p.bytes.size()) - 12)
            return false;
        // Each colorant fills one column. The numbers are signed with 16 fraction bits, so 65536
        // reads as 1.0.
        for (int r = 0; r < 3; ++r)
            to_xyz[3 * r + c] =
                static_cast<std::int32_t>(be32(p.bytes, static_cast<std::size_t>(at + 4 * r))) / 65536.0;
    }
    channels_ = 3;
    // The XYZ connection space of ICC profiles is relative to D50, hence the adaptation to the D65
    // white of sRGB.
    set_linear_stage(linear, to_xyz, true);
    return true;
}

bool jp2_srgb_converter::setup(const j2_colour& c, bool prefer_fast)
{
    // Studio-range luma (black at 16/256, white at 235/256) takes the same
    // gain in all three primaries, so that neutral input stays neutral.
    constexpr double luma = 1.1689497;
    // Samples are centred, so black 16/256 enters as -0.4375. Adding 0.009765625 and multiplying
    // by 1.1689497 gives -0.5, and white 235/256 likewise ends at +0.5.
    const double ycc_offsets[3] = {0.009765625, 0.0, 0.0};
    const double bt709_like[3][2] = {{0.64, 0.33}, {0.3, 0.6}, {0.15, 0.06}};
    const double smpte_like[3][2] = {{0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}};
    double to_xyz[9];
    switch (c.space) {
    case 0:
    case 15: {
        // Bi-level: 1 is black in space 0, white in space 15.
        channels_ = 1;
        one_channel_bilevel_ = true;
        one_channel_table_.resize(one_channel_entries);
        for (int i = 0; i < one_channel_entries; ++i) {
            // The lower half of the table covers samples below 0. In space 0 these become 4095, in
            // space 15 they become -4096.
            const bool low = i < one_channel_entries / 2;
            one_channel_table_[i] = static_cast<std::int16_t>((low == (c.space == 0)) ? 4095 : -4096);
        }
        return true;
    }
    case 17:
    case 16:
        // No stage is switched on, so the convert methods accept the lines and leave the samples
        // as they are.
        channels_ = c.space == 17 ? 1 : 3;
        return true;
    case 1:
    case 4: {
        channels_ = 3;
        // The fast path runs only the codec's own transform, with no change of range, primaries or
        // tone curve, and so reports itself as approximate.
        if (prefer_fast) {
            use_standard_ict_ = true;
            approximate_ = true;
            return true;
        }
        const double m[9] = {luma, 0.0, 1.6022857, luma, -0.3932986, -0.8161557,
                             luma, 2.0251429, 0.0};
        set_first_matrix(m, ycc_offsets);
        matrix_from_chromaticities(c.space == 1 ? bt709_like : smpte_like, d65_white, to_xyz);
        set_tone_stage(1.0 / 0.45, 0.099, to_xyz, false);
        return true;
    }
    case 3:
        channels_ = 3;
        // The codec's transform takes the place of the first matrix here; convert3 skips its own
        // matrix when this flag is set.
        use_standard_ict_ = true;
        if (prefer_fast) {
            approximate_ = true;
            return true;
        }
        matrix_from_chromaticities(smpte_like, d65_white, to_xyz);
        set_tone_stage(1.0 / 0.45, 0.099, to_xyz, false);
        return true;
    case 9: {
        channels_ = 3;
        const double m[9] = {1.4019346, 0.0, 1.8874528, 1.3462575, -0.4462927, -0.9614112, 1.2968487, 2.2980158, 0.0};
        const double offsets[3] = {0.14335, -0.1094, -0.0352};
        set_first_matrix(m, offsets);
        matrix_from_chromaticities(bt709_like, d65_white, to_xyz);
        set_tone_stage(1.0 / 0.45, 0.099, to_xyz, false);
        return true;
    }
    case 11:
    case 12: {
        channels_ = 3;
        approximate_ = true;
        black_channel_ = c.space == 12;
        // Negating a centred sample turns v into about 1 - v, which takes ink amounts to light: a
        // full-ink 4095 becomes -4095.
        const double m[9] = {-1, 0, 0, 0, -1, 0, 0, 0, -1};
        const double offsets[3] = {0, 0, 0};
        set_first_matrix(m, offsets);
        return true;
    }
    case 13:
        // The luma-chroma channels code the inverted CMY; the black channel
        // darkens the result as in CMYK.
        channels_ = 3;
        approximate_ = true;
        use_standard_ict_ = true;
        black_channel_ = true;
        return true;
    case JP2_CIELab_SPACE: {
        // Just D50 and D65 are supported, each given either by its own code or by the shared code
        // with a temperature of 5000 or 6500.
        const bool d50 = c.illuminant == 0x00443530u || (c.illuminant == 0x43540000u && c.temperature == 5000);
        const bool d65 = c.illuminant == 0x00443635u || (c.illuminant == 0x43540000u && c.temperature == 6500);
        if (!d50 && !d65)
            return false;
        double offsets[3], scale[3];
        for (int i = 0; i < 3; ++i) {
            // A precision of at least 1 keeps 2^p - 1 above 0, so the division below is defined.
            if (c.range[i] <= 0 || c.precision[i] <= 0 || c.precision[i] > 38)
                return false;
            // Adds back the 0.5 removed by centring and takes off the stored zero point. For 8
            // bits and an offset of 128 that is 0.5 - 128/255, about -0.002.
            offsets[i] = 0.5 - c.offset[i] / (std::ldexp(1.0, c.precision[i]) - 1.0);
            scale[i] = c.range[i];
        }
        // L*/100, shifted by a* and b* as the cube-root arguments of X and Z.
        const double l = scale[0] / 100.0;
        // The cube-root argument for X is (L* + 16) / 116 + a* / 500. In units of L* / 100 the a*
        // term grows by 1.16, which lab_inverse divides out again; b* / 200 is subtracted for Z in
        // the same way.
        const double m[9] = {l, 1.16 * scale[1] / 500.0, 0.0, l, 0.0, 0.0, l, 0.0, -1.16 * scale[2] / 200.0};
        // The stage hands on v - 0.5, so half a unit of L* is taken off.
        offsets[0] -= 0.5 / l;
        channels_ = 3;
        set_first_matrix(m, offsets);
        std::vector<double> linear[3];
        linear[0].resize(std::size_t{1} << lut_bits_);
        for (std::size_t i = 0; i < linear[0].size(); ++i)
            linear[0][i] = lab_inverse(static_cast<double>(i) / 8192.0);
        table_of_channel_[0] = table_of_channel_[1] = table_of_channel_[2] = 0;
        const double* white = d50 ? d50_xyz : d65_xyz;
        // The shared table yields X, Y and Z relative to the white, so a diagonal matrix holding
        // the white makes them absolute.
        const double diag[9] = {white[0], 0, 0, 0, white[1], 0, 0, 0, white[2]};
        set_linear_stage(linear, diag, d50);
        return true;
    }
    case 18:
        channels_ = 3;
        use_standard_ict_ = true;
        return true;
    case 20: {
        channels_ = 3;
        // Works out to 2v - 0.75 on the unit range: 0.375 becomes 0 and 0.875 becomes 1.
        const double m[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
        const double offsets[3] = {-0.125, -0.125, -0.125};
        set_first_matrix(m, offsets);
        return true;
    }
    case 21: {
        channels_ = 3;
        const double romm[3][2] = {{0.7347, 0.2653}, {0.1596, 0.8404}, {0.0366, 0.0001}};
        matrix_from_chromaticities(romm, d50_white, to_xyz);
        // Beta 0 gives a pure power curve. The primaries are relative to the D50 white, so the
        // result has to be adapted.
        set_tone_stage(1.8, 0.0, to_xyz, true);
        return true;
    }
    case 22:
    case 23: {
        channels_ = 3;
        const double m[9] = {luma, 0.0, 1.8006858, luma, -0.2575389, -0.5448532, luma, 2.088, 0.0};
        set_first_matrix(m, ycc_offsets);
        // The first matrix is already set at this point, so the fast path keeps the range
        // expansion and drops only the tone stage.
        if (prefer_fast) {
            approximate_ = true;
            return true;
        }
        const double ypbpr[3][2] = {{0.67, 0.33}, {0.21, 0.71}, {0.15, 0.06}};
        matrix_from_chromaticities(ypbpr, d65_white, to_xyz);
        set_tone_stage(1.0 / 0.45, 0.099, to_xyz, false);
        return true;
    }
    case 24: {
        channels_ = 3;
        // The chroma gains are twice those of jp2_setup_ycc_bt601, such as 2.804 for 1.402, so
        // chroma is taken as stored at half scale.
        const double m[9] = {1, 0, 2.804, 1, -0.6882726, -1.4282726, 1, 3.544, 0};
        const double offsets[3] = {0, 0, 0};
        set_first_matrix(m, offsets);
        return true;
    }
    case 100:
    case 101:
    case 102:
        return c.icc_profile && setup_icc(*c.icc_profile);
    default:
        return false;
    }
}

bool jp2_srgb_converter::convert(orr_sample_line& line, int width) const
{
    if (channels_ != 1)
        return false;
    // No table means that the samples are already in their final form, so they need not be 16-bit
    // either.
    if (one_channel_table_.empty())
        return true;
    std::int16_t* s = line.get_buf16();
    if (!s)
        return false;
    orr_sample_line* lines[1] = {&line};
    const int n = count_of(lines, 1, width);
    const int last = static_cast<int>(one_channel_table_.size()) - 1;
    const std::int16_t* t = one_channel_table_.data();
    for (int i = 0; i < n; ++i) {
        int idx = s[i] + 4096;
        if (idx >= 0)
            s[i] = t[idx > last ? last : idx];
        else if (one_channel_bilevel_)
            s[i] = t[0];
        else {
            idx = -idx;
            s[i] = clamp16(-static_cast<int>(t[idx > last ? last : idx]) - 8192);
        }
    }
    return true;
}

void jp2_srgb_converter::convert3(std::int16_t* c0, std::int16_t* c1, std::int16_t* c2, int n) const
{
    std::int16_t* ch[3] = {c0, c1, c2};
    if (!skip_first_stage_ && !use_standard_ict_)
        for (int i = 0; i < n; ++i) {
            // All three inputs are copied first, as each output depends on all of them and
            // overwrites one of the lines.
            std::int64_t in[3];
            for (int j = 0; j < 3; ++j)
                in[j] = static_cast<std::int64_t>(ch[j][i]) + first_ioffsets_[j];
            for (int r = 0; r < 3; ++r)
                ch[r][i] = clamp16((first_imatrix_[3 * r] * in[0] + first_imatrix_[3 * r + 1] * in[1] +
                                    first_imatrix_[3 * r + 2] * in[2] + 2048) >>
                                   12);
        }
    if (no_curves_)
        return;
    const int last = (1 << lut_bits_) - 1;
    const std::int16_t* t[3];
    for (int c = 0; c < 3; ++c)
        t[c] = linearising_[table_of_channel_[c]].data();
    for (int i = 0; i < n; ++i) {
        std::int64_t v[3];
        for (int c = 0; c < 3; ++c)
            v[c] = lookup(t[c], last, ch[c][i]);
        // The tables already contain the sRGB encoding in this case, so their output is final.
        if (matrix_is_identity_) {
            for (int c = 0; c < 3; ++c)
                ch[c][i] = clamp16(v[c]);
            continue;
        }
        for (int r = 0; r < 3; ++r) {
            // Linear 0 is stored as -4096, so 4096 is added before the matrix and taken off after
            // it; otherwise the bias would be scaled too. For a neutral input of 0 and a row
            // summing to 4096 the result is 4096 - 4096 = 0.
            const std::int64_t lin = ((second_imatrix_[3 * r] * (v[0] + 4096) + second_imatrix_[3 * r + 1] * (v[1] + 4096) +
                                       second_imatrix_[3 * r + 2] * (v[2] + 4096) + 2048) >>
                                      12) -
                                     4096;
            ch[r][i] = clamp16(lookup(output_table_.data(), last, clamp16(lin)));
        }
    }
}

bool jp2_srgb_converter::convert(orr_sample_line& line0, orr_sample_line& line1, orr_sample_line& line2,
                                 int width) const
{
    // A space with a black channel needs the overload with four lines; refusing here avoids
    // dropping the black unnoticed.
    if (channels_ != 3 || black_channel_)
        return false;
    orr_sample_line* lines[3] = {&line0, &line1, &line2};
    const int n = count_of(lines, 3, width);
    if (skip_first_stage_ && !use_standard_ict_ && no_curves_)
        return true;
    // With the codec transform as the sole stage, 32-bit and float lines are accepted as well. The
    // table stages below work on 16-bit samples only.
    if (use_standard_ict_ && no_curves_)
        return inverse_ycc(line0, line1, line2, n);
    if (!line0.get_buf16() || !line1.get_buf16() || !line2.get_buf16())
        return false;
    if (use_standard_ict_)
        inverse_ycc(line0, line1, line2, n);
    convert3(line0.get_buf16(), line1.get_buf16(), line2.get_buf16(), n);
    return true;
}

bool jp2_srgb_converter::convert(orr_sample_line& line0, orr_sample_line& line1, orr_sample_line& line2,
                                 orr_sample_line& line3, int width) const
{
    if (channels_ != 3)
        return false;
    if (!black_channel_) {
        orr_sample_line* lines[4] = {&line0, &line1, &line2, &line3};
        // Without a black channel the fourth line is left unchanged; it only limits the number of
        // samples.
        return convert(line0, line1, line2, count_of(lines, 4, width));
    }
    orr_sample_line* lines[4] = {&line0, &line1, &line2, &line3};
    const int n = count_of(lines, 4, width);
    std::int16_t* k = line3.get_buf16();
    if (!line0.get_buf16() || !line1.get_buf16() || !line2.get_buf16() || !k)
        return false;
    if (use_standard_ict_)
        inverse_ycc(line0, line1, line2, n);
    convert3(line0.get_buf16(), line1.get_buf16(), line2.get_buf16(), n);
    std::int16_t* ch[3] = {line0.get_buf16(), line1.get_buf16(), line2.get_buf16()};
    for (int i = 0; i < n; ++i) {
        // Scales the distance from black by the share of light the black ink lets through. With k
        // = -4096, a is 8191 and b is 0, so the sample hardly changes; with k = 4095, a is 0 and
        // the result is -4096, which is black.
        const std::int64_t a = 4095 - static_cast<std::int64_t>(k[i]);
        const std::int64_t b = (a - 8191) * 4096;
        for (int c = 0; c < 3; ++c)
            ch[c][i] = clamp16((ch[c][i] * a + b) >> 13);
    }
    return true;
}

namespace {

void setup_ycc(jp2_ycc_to_rgb& r, const double coef[4], float offset, float scale, float y_gain, float cb_gain,
               float cr_gain)
{
    r.offsets[0] = offset;
    r.offsets[1] = 0.0f;
    r.offsets[2] = 0.0f;
    // The common scale applies to luma and chroma alike, while each channel's gain applies only to
    // its own terms. The coefficients come in the order red from Cr, blue from Cb, green from Cb,
    // green from Cr.
    r.y_weight = scale * y_gain;
    r.cr_to_r = static_cast<float>(coef[0] * scale * cr_gain);
    r.cb_to_b = static_cast<float>(coef[1] * scale * cb_gain);
    r.cb_to_g = static_cast<float>(coef[2] * scale * cb_gain);
    r.cr_to_g = static_cast<float>(coef[3] * scale * cr_gain);
}

} // namespace

void jp2_setup_ycc_bt601(jp2_ycc_to_rgb& record, float offset, float scale, float y_gain, float cb_gain,
                         float cr_gain)
{
    // These follow from luma weights 0.299, 0.587 and 0.114: 1.402 is 2 x (1 - 0.299), 1.772 is 2
    // x (1 - 0.114), and the first green term is -1.772 x 0.114 / 0.587.
    static const double coef[4] = {1.402, 1.772, -0.3441362862010222, -0.7141362862010222};
    setup_ycc(record, coef, offset, scale, y_gain, cb_gain, cr_gain);
}

void jp2_setup_ycc_smpte240m(jp2_ycc_to_rgb& record, float offset, float scale, float y_gain, float cb_gain,
                             float cr_gain)
{
    // The same derivation with luma weights 0.2122, 0.7013 and 0.0865: 2 x (1 - 0.2122) is 1.5756
    // and 2 x (1 - 0.0865) is 1.827.
    static const double coef[4] = {1.5756, 1.827, -0.2253464993583345, -0.4767464993583345};
    setup_ycc(record, coef, offset, scale, y_gain, cb_gain, cr_gain);
}
