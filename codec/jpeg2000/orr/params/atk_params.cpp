/*
 * Holds a custom wavelet kernel as lifting steps and moves it between attributes and the ATK
 * marker segment. Ksteps has one four-field record per step, and Kcoeffs is a flat list of all
 * taps, so a tap is found only by summing the lengths of earlier steps. finalize validates both
 * through dc_gain and fills in Kextension and Ksymmetric, which generate_marker_segment requires.
 * The segment stores steps last first and only half the taps of a symmetric kernel; read_segment
 * undoes both. copy_with_transforms carries a kernel to another object, mirroring it when both
 * flips apply.
 */
#include "orr/params/atk_params.h"

#include <cmath>
#include <vector>

#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"

atk_params::atk_params() : orr_params("ATK", true, false, true, false, true)
{
    define_attribute(Kreversible,
                     "The kernel is reversible; must agree with `Creversible' where the kernel is used.",
                     "B", 0);
    define_attribute(Ksymmetric,
                     "The kernel is whole-sample symmetric; determined from the coefficients when not given.",
                     "B", 0);
    define_attribute(Kextension,
                     "Boundary extension of the lifting steps: CON replicates, SYM extends symmetrically. "
                     "Default: SYM for symmetric kernels, else CON.",
                     "(CON=0,SYM=1)", 0);
    // The 24 limit on the downshift and the zero rule for irreversible kernels are enforced in
    // dc_gain, not here.
    define_attribute(Ksteps,
                     "Per lifting step: number of coefficients, position of the first coefficient, and for "
                     "reversible kernels the downshift and rounding offset (both 0 when irreversible).",
                     "IIII", ORD_ATTR_MULTI_RECORD);
    define_attribute(Kcoeffs,
                     "Lifting coefficients of all steps in order.",
                     "F", ORD_ATTR_MULTI_RECORD);
}

namespace {

constexpr const char* DS_RANGE_ERROR = "Invalid downshifting value (3'rd field) found while checking supplied "
                                       "`Ksteps' attributes.  Values must be in the range 0 to 24.";

// Position of the first coefficient of a whole-sample symmetric step s of
// `length` taps.
int symmetric_start(int length, int s)
{
    int p = s & 1;
    int n = length + p - 1;
    return -(n >= 0 ? n / 2 : -((-n + 1) / 2));
}

// Buffers one decoded step, because the segment delivers the last step first while the attributes
// are filled from step 0 upwards.
struct ord_atk_step {
    int length = 0, start = 0, downshift = 0, rounding = 0;
    std::vector<float> coeffs;
};

} // namespace

bool atk_params::accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx)
{
    if (code != ORD_MARKER_ATK || num_bytes < 2)
        return false;
    // The index is the low byte of the leading 16-bit field, whose high byte carries the flags,
    // hence bytes[1]. Indices 0 and 1 are refused.
    idx = bytes[1];
    return idx >= 2;
}

bool atk_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    if (tpart_idx != 0 || code != ORD_MARKER_ATK || num_bytes < 2 || bytes[1] != inst_idx_)
        return false;
    ord_read_segment_body(
        bytes, num_bytes, [this](const std::uint8_t*& bp, const std::uint8_t* end) { read_segment(bp, end); }, "ATK",
        "Malformed ATK marker segment encountered.  Marker segment is too small.");
    return true;
}

void atk_params::read_segment(const std::uint8_t*& bp, const std::uint8_t* end)
{
    unsigned satk = ord_read_big(bp, end, 2);
    int size_code = static_cast<int>((satk >> 8) & 3);
    // The two-bit size code gives 1, 2, 4 or 8 bytes per coefficient; the first two sizes are
    // integers, the others floating point.
    int coeff_bytes = 1 << size_code;
    bool symmetric = satk & 0x800, reversible = satk & 0x1000, sym_ext = satk & 0x4000;
    int parity = (satk >> 13) & 1;
    // finalize applies the same rule to attributes: a symmetric kernel without symmetric extension
    // is an error.
    if (symmetric && !sym_ext)
        ord_core_error("Malformed ATK marker segment encountered.  Transform kernels identified as whole-sample "
                       "symmetric must also use the symmetric boundary extension method.");
    if (reversible && coeff_bytes >= 4)
        ord_core_error("Cannot process ATK marker segment describing a reversible transform kernel with "
                       "floating-point coefficient values.");
    set_bool(Kreversible, 0, 0, reversible);
    set_bool(Ksymmetric, 0, 0, symmetric);
    set_int(Kextension, 0, 0, sym_ext ? 1 : 0);
    if (!reversible)
        ord_read_big(bp, end, coeff_bytes); // the scaling factor follows from the steps
    int num_steps = static_cast<int>(ord_read_big(bp, end, 1));
    // A step's role depends on whether its index is odd or even. When the step count disagrees
    // with the parity bit, an empty step 0 is put in front to shift the others by one: three steps
    // with parity 0 land in slots 3, 2, 1 of four, whereas with parity 1 they fill 2, 1, 0.
    bool extra_step = (num_steps & 1) != parity;
    std::vector<ord_atk_step> steps(static_cast<std::size_t>(num_steps + (extra_step ? 1 : 0)));
    for (int j = 0; j < num_steps; ++j) {
        int s = extra_step ? num_steps - j : num_steps - 1 - j;
        ord_atk_step& step = steps[static_cast<std::size_t>(s)];
        int offset = symmetric ? 0 : ord_read_signed(bp, end, 1);
        if (reversible) {
            step.downshift = static_cast<int>(ord_read_big(bp, end, 1));
            // Checked here, before it scales any coefficient.
            if (step.downshift > 24)
                ord_core_error(DS_RANGE_ERROR);
            step.rounding = ord_read_signed(bp, end, coeff_bytes);
        }
        int stored = static_cast<int>(ord_read_big(bp, end, 1));
        // A symmetric step stores only its second half and no offset, so the full length is twice
        // the stored count and the start is computed from the length and step index.
        step.length = symmetric ? 2 * stored : stored;
        step.start = symmetric ? symmetric_start(step.length, s) : offset;
        std::vector<float> taps(static_cast<std::size_t>(stored));
        for (float& tap : taps) {
            float value;
            switch (size_code) {
            case 0:
            case 1: value = static_cast<float>(ord_read_signed(bp, end, coeff_bytes)); break;
            case 2: value = ord_read_float(bp, end); break;
            default: value = static_cast<float>(ord_read_double(bp, end)); break;
            }
            // Reversible taps are stored as integers scaled up by the downshift: a stored 1 with
            // downshift 2 becomes 0.25.
            tap = reversible ? std::ldexp(value, -step.downshift) : value;
        }
        // Puts the reversed half in front, so stored taps a, b become b, a, a, b once the
        // insertion below has run.
        if (symmetric)
            step.coeffs.assign(taps.rbegin(), taps.rend());
        step.coeffs.insert(step.coeffs.end(), taps.begin(), taps.end());
    }
    // For a symmetric kernel the empty step must start at 1, the value symmetric_start gives for
    // it. Left at 0, it would fail the alignment test in dc_gain, and finalize would reject the
    // kernel.
    if (extra_step)
        steps[0].start = symmetric ? symmetric_start(0, 0) : 0;
    // Not reset between steps, as Kcoeffs has no step boundaries of its own.
    int k = 0;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const ord_atk_step& step = steps[s];
        int r = static_cast<int>(s);
        set_int(Ksteps, r, 0, step.length);
        set_int(Ksteps, r, 1, step.start);
        set_int(Ksteps, r, 2, step.downshift);
        set_int(Ksteps, r, 3, step.rounding);
        for (float c : step.coeffs)
            set_float(Kcoeffs, k++, 0, c);
    }
}

// Follows a constant signal of 1 through the lifting steps and returns the resulting low-pass
// gain, checking Ksteps and Kcoeffs on the way. If the pointer is given, it also reports whether
// alignment and taps fit a whole-sample symmetric kernel.
double atk_params::dc_gain(bool* symmetric_candidate)
{
    double g_prev = 1.0, g = 1.0;
    bool candidate = true;
    int k = 0, s = 0;
    for (int length; get_int(Ksteps, s, 0, length); ++s) {
        int start, downshift, rounding;
        if (!get_int(Ksteps, s, 1, start) || !get_int(Ksteps, s, 2, downshift) ||
            !get_int(Ksteps, s, 3, rounding))
            ord_core_error("Incomplete `Ksteps' record (need 4 fields in each record) found while in "
                           "`atk_params::finalize'.");
        if (downshift < 0 || downshift > 24)
            ord_core_error(DS_RANGE_ERROR);
        bool reversible = false;
        get_bool(Kreversible, 0, 0, reversible);
        if (!reversible && (downshift > 0 || rounding > 0))
            ord_core_error("For irreversible transforms (`Kreversible' = false), the third and fourth fields in each "
                           "record of the `Ksteps' attribute must both be 0.");
        // Symmetry needs an even length, the computed start and taps that read the same from both
        // ends. One failing step settles the answer for the whole kernel.
        if ((length & 1) || start != symmetric_start(length, s))
            candidate = false;
        for (int j = 0; candidate && j < length / 2; ++j) {
            float a, b;
            if (!get_float(Kcoeffs, k + j, 0, a) || !get_float(Kcoeffs, k + length - 1 - j, 0, b) || a != b)
                candidate = false;
        }
        double sum = 0.0;
        for (int j = 0; j < length; ++j, ++k) {
            float c;
            if (!get_float(Kcoeffs, k, 0, c))
                ord_core_error("Insufficient `Kcoeffs' records found while in `atk_params::finalize'.  The number of "
                               "coefficients must be equal to the sum of the lifting step lengths recorded in the "
                               "`Ksteps' attribute.");
            sum += c;
        }
        // Each step adds the other channel, weighted by its tap sum, to the channel being updated,
        // then the two swap roles. With tap sums -1 and 0.5, the first step gives 1 * -1 + 1 = 0
        // and the second 0 * 0.5 + 1 = 1, so the gain is 1.
        double next = g * sum + g_prev;
        g_prev = g;
        g = next;
    }
    float extra;
    // k now equals the sum of the step lengths, so a readable record here means there are more
    // coefficients than steps to use them.
    if (get_float(Kcoeffs, k, 0, extra))
        ord_core_error("Too many `Kcoeffs' records found while in `atk_params::finalize'.  The number of "
                       "coefficients must be equal to the sum of the lifting step lengths recorded in the `Ksteps' "
                       "attribute.");
    if (symmetric_candidate)
        *symmetric_candidate = candidate;
    // Odd-indexed steps update the low-pass channel. After an odd number of steps the last update
    // went to the other channel, so the low-pass value sits in g_prev.
    return (s & 1) ? g_prev : g;
}

// Runs the same checks whatever the flag says. The order matters: dc_gain supplies the symmetry
// verdict that sets the default extension, and both together decide Ksymmetric.
void atk_params::finalize(bool)
{
    bool reversible;
    if (!get_bool(Kreversible, 0, 0, reversible)) {
        int i;
        float f;
        // An instance with no kernel data at all is valid and is left empty; steps or coefficients
        // without Kreversible are not.
        if (get_int(Ksteps, 0, 0, i) || get_float(Kcoeffs, 0, 0, f))
            ord_core_error("You cannot provide custom transform kernel data via `Ksteps' or `Kcoeffs' without also "
                           "providing a value for the `Kreversible' attribute.");
        return;
    }
    bool candidate = true;
    double gain = dc_gain(&candidate);
    // Written as a negated range test so that a NaN gain is rejected too.
    if (reversible && !(gain <= 1.001 && gain >= 0.999))
        ord_core_error("Reversible lifting steps defined by `Ksteps' and `Kcoeffs' produce a low-pass analysis filter "
                       "whose DC gain is not equal to 1.");
    int extension;
    if (!get_int(Kextension, 0, 0, extension)) {
        extension = candidate ? 1 : 0;
        set_int(Kextension, 0, 0, extension);
    }
    bool symmetric;
    // A kernel may be declared non-symmetric even if its taps are symmetric; only a claim of
    // symmetry that the steps or the extension contradict is an error.
    if (!get_bool(Ksymmetric, 0, 0, symmetric, true, true, false))
        set_bool(Ksymmetric, 0, 0, candidate && extension == 1);
    else if (symmetric && !(candidate && extension == 1))
        ord_core_error("A transform kernel (ATK) declared whole-sample symmetric has lifting step alignment and "
                       "coefficients that are not compatible with the whole-sample symmetric class of wavelet kernels "
                       "defined by Part-2 of the JPEG2000 standard.");
}

// Returns 0 when no segment applies: for an index outside 2 to 255, a later tile-part, a
// component-specific object, or content equal to last_marked.
int atk_params::generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx)
{
    if (inst_idx_ < 2 || inst_idx_ > 255 || tpart_idx != 0 || comp_idx_ >= 0)
        return 0;
    bool reversible, symmetric;
    int extension;
    if (!get_bool(Kreversible, 0, 0, reversible) || !get_bool(Ksymmetric, 0, 0, symmetric) ||
        !get_int(Kextension, 0, 0, extension))
        ord_core_error("Unable to write ATK marker segment yet! Some info missing.");
    int n = 0, c = 0, v;
    // Counts by the last of the four fields, so a record lacking it ends the count.
    while (get_int(Ksteps, n, 3, v))
        ++n;
    for (float f; get_float(Kcoeffs, c, 0, f);)
        ++c;
    if (last_marked) {
        bool same = true, b;
        int i;
        same = last_marked->get_bool(Kreversible, 0, 0, b) && b == reversible &&
               last_marked->get_bool(Ksymmetric, 0, 0, b) && b == symmetric &&
               last_marked->get_int(Kextension, 0, 0, i) && i == extension;
        // Goes one record past the end on purpose, as does the coefficient loop below. There this
        // object has nothing, so an extra record in last_marked shows up as a difference.
        for (int s = 0; same && s <= n; ++s)
            for (int f = 0; same && f < 4; ++f) {
                bool mine = get_int(Ksteps, s, f, v), theirs = last_marked->get_int(Ksteps, s, f, i);
                same = mine == theirs && (!mine || v == i);
            }
        for (int k = 0; same && k <= c; ++k) {
            float a, o;
            bool mine = get_float(Kcoeffs, k, 0, a), theirs = last_marked->get_float(Kcoeffs, k, 0, o);
            same = mine == theirs && (!mine || a == o);
        }
        if (same)
            return 0;
    }
    ord_segment_writer w(out);
    w.begin_segment(ORD_MARKER_ATK);
    // The parity bit is taken from n itself, so read_segment adds no empty step to a segment
    // written here. The size code is 1 (16-bit integers) for reversible kernels and 2 (32-bit
    // floats) for the rest.
    unsigned satk = static_cast<unsigned>(inst_idx_) | (symmetric ? 0x800u : 0u) | (reversible ? 0x1000u : 0u) |
                    ((n & 1) ? 0x2000u : 0u) | (extension == 1 ? 0x4000u : 0u) | (reversible ? 0x100u : 0x200u);
    w.u16(satk);
    // Only irreversible kernels carry this factor; finalize holds the gain of reversible ones to
    // within 0.001 of 1. read_segment must still consume it, though it drops the value.
    if (!reversible)
        w.f32(static_cast<float>(dc_gain()));
    if (w.writing() && n >= 256)
        ord_core_error("Cannot write ATK (arbitrary transform kernel) marker segment with", " ", n, " ",
                       "lifting steps.  Maximum number of lifting steps is 255.");
    // Needed because the steps are written backwards while their taps lie in forward order;
    // lengths 2, 4, 2 give 0, 2, 6, 8.
    w.u8(static_cast<unsigned>(n));
    // Coefficient index of the first tap of each step.
    std::vector<int> first(static_cast<std::size_t>(n) + 1, 0);
    for (int s = 0; s < n; ++s) {
        int length = 0;
        get_int(Ksteps, s, 0, length);
        first[static_cast<std::size_t>(s) + 1] = first[static_cast<std::size_t>(s)] + (length > 0 ? length : 0);
    }
    for (int s = n - 1; s >= 0; --s) {
        int length = 0, start = 0, downshift = 0, rounding = 0;
        get_int(Ksteps, s, 0, length);
        get_int(Ksteps, s, 1, start);
        get_int(Ksteps, s, 2, downshift);
        get_int(Ksteps, s, 3, rounding);
        if (!symmetric) {
            if (w.writing() && (start > 255 || length > 255))
                ord_core_error("Cannot write ATK (arbitrary transform kernel) marker segment with a non-symmetric "
                               "wavelet kernel whose Ns or Ls value (see `Ksteps') is greater than 255.");
            w.u8(static_cast<unsigned>(start));
        }
        if (reversible) {
            w.u8(static_cast<unsigned>(downshift));
            w.u16(static_cast<unsigned>(rounding));
        }
        // The stored half count has to fit in one byte, and 510 / 2 = 255.
        if (symmetric && w.writing() && length > 510)
            ord_core_error("Cannot write ATK (arbitrary transform kernel) marker segment with a symmetric wavelet "
                           "kernel whose Ls value (see `Ksteps') is greater than 510.");
        int stored = symmetric ? length / 2 : length;
        w.u8(static_cast<unsigned>(stored));
        // Skips the first half of a symmetric step, which read_segment rebuilds by mirroring the
        // second.
        int from = first[static_cast<std::size_t>(s)] + (symmetric ? stored : 0);
        for (int k = 0; k < stored; ++k) {
            float f = 0.0f;
            get_float(Kcoeffs, from + k, 0, f);
            if (reversible) {
                // 16-bit taps; a value beyond them is held at the limit
                // rather than converted out of range.
                double tap = std::floor(std::ldexp(static_cast<double>(f), downshift) + 0.5);
                // The self-comparison must come first: NaN fails both limit tests and would
                // otherwise reach the integer conversion, which is undefined for it.
                tap = tap != tap ? 0.0 : (tap < -32768.0 ? -32768.0 : (tap > 32767.0 ? 32767.0 : tap));
                // Converting to int before unsigned keeps negative taps defined; -1 is written as
                // 0xFFFF.
                w.u16(static_cast<unsigned>(static_cast<int>(tap)) & 0xFFFFu);
            }
            else
                w.f32(f);
        }
    }
    w.end_segment();
    return w.finish();
}

// Copies the kernel from source, adapting it to flipped geometry. Nothing is copied if source has
// no Kreversible value.
void atk_params::copy_with_transforms(orr_params* source, int, int, bool, bool vflip, bool hflip)
{
    bool reversible, symmetric;
    if (!source->get_bool(Kreversible, 0, 0, reversible))
        return;
    if (!source->get_bool(Ksymmetric, 0, 0, symmetric)) {
        // Ksymmetric may not have been worked out yet, and the flip rules below depend on it, so
        // the source is finalized first.
        source->finalize(false);
        if (!source->get_bool(Ksymmetric, 0, 0, symmetric))
            return;
    }
    set_bool(Kreversible, 0, 0, reversible);
    set_bool(Ksymmetric, 0, 0, symmetric);
    int extension;
    if (source->get_int(Kextension, 0, 0, extension))
        set_int(Kextension, 0, 0, extension);
    if (!symmetric && vflip != hflip)
        ord_core_error("Cannot transpose ATK marker segment information to a new codestream which has flippped "
                       "geometry unless the transform filters are whole-sample symmetric, or flipping is to be applied "
                       "in both the vertical and horizontal directions.  The reason for this is that the same "
                       "transform kernels must be used in both directions, only one of which requires reversal of the "
                       "lifting coefficients.");
    // Under both flips a non-symmetric kernel is mirrored: each step's taps
    // run the other way round its new first position.
    bool mirror = !symmetric && vflip && hflip;
    int k = 0, length;
    for (int s = 0; source->get_int(Ksteps, s, 0, length); ++s) {
        int f[4] = {length, 0, 0, 0};
        for (int i = 1; i < 4; ++i)
            source->get_int(Ksteps, s, i, f[i]);
        // Mirrors positions p to 1 - p in even steps and to -1 - p in odd ones. An even step with
        // taps at 0, 1, 2 then covers 1, 0, -1, so its new start is 2 - 0 - 0 - 3 = -1. Symmetric
        // starts map to themselves.
        if (mirror)
            f[1] = 2 - 2 * (s & 1) - f[1] - f[0];
        for (int i = 0; i < 4; ++i)
            set_int(Ksteps, s, i, f[i]);
        for (int j = 0; j < length; ++j) {
            float c;
            // Reversal stays within the step, so k is the base index for both source and
            // destination.
            if (source->get_float(Kcoeffs, k + (mirror ? length - 1 - j : j), 0, c))
                set_float(Kcoeffs, k + j, 0, c);
        }
        k += length > 0 ? length : 0;
    }
}
