/*
 * Keeps the quantisation settings of the main header, a tile or a component and converts them
 * between attributes and QCD/QCC bytes. For writing, finalize completes the guard bits and style,
 * then keeps the values it was given or derives them by walking the subbands with the kernel's
 * gains; generate_marker_segment then packs the result. These steps and copy_with_transforms look
 * up the COD instance of the same tile and component, because its level count, reversibility and
 * decomposition decide how many values there are and which subband each belongs to. Value 0 is the
 * LL band, and the rest run from the deepest level to the finest.
 */
#include "orr/params/qcd_params.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "orr/params/cod_params.h"
#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_kernels.h"

namespace {

// A quantisation step as its 16-bit exponent and 11-bit mantissa word.
unsigned ord_step_word(float step)
{
    // Written as a negated comparison so that NaN, like zero and negative steps, leaves here
    // before the scaling loops.
    if (!(step > 0.0f))
        return 0;
    // Scales the step into [1, 2) while counting doublings, so that step = 2^-exponent * (1 +
    // mantissa / 2048). For 0.75 one doubling gives 1.5, hence exponent 1, mantissa 1024 and the
    // word 2048 + 1024 = 3072. The limit of 64 bounds both loops.
    double s = step;
    int exponent = 0;
    while (s < 1.0 && exponent < 64) {
        s *= 2.0;
        ++exponent;
    }
    while (s >= 2.0 && exponent > -64) {
        s *= 0.5;
        --exponent;
    }
    int mantissa = static_cast<int>(std::floor((s - 1.0) * 2048.0 + 0.5));
    // Rounding can carry a value just below 2 up to 2048, which does not fit 11 bits. It is then
    // exactly the next power of two: mantissa 0 with one doubling fewer.
    if (mantissa >= 2048) {
        mantissa = 0;
        --exponent;
    }
    // Steps outside the range of the word are clamped to its ends: 2^-31 for very small ones, and
    // exponent 0 with mantissa 2047, just under 2, for those of 2 or more.
    if (exponent > 31)
        return 31u << 11;
    if (exponent < 0)
        return 2047u;
    return static_cast<unsigned>(exponent) << 11 | static_cast<unsigned>(mantissa);
}

} // namespace

qcd_params::qcd_params() : orr_params("QCD", true, true, false)
{
    define_attribute(Qguard, "Number of guard bits. Default: 1.", "I");
    define_attribute(Qderived,
                     "Step sizes are derived from the LL band's (scalar derived quantisation); not with reversible "
                     "processing. Default: no.",
                     "B");
    define_attribute(Qstep, "Base step size, 0 to 2, from which irreversible step sizes are derived. Default: 1/256.",
                     "F");
    define_attribute(Qabs_steps,
                     "Absolute step size of each subband as a fraction of its nominal range, in the order LL_D, "
                     "HL_D, LH_D, ..., HL_1, LH_1, HH_1 (one value only with `Qderived').",
                     "F", ORD_ATTR_MULTI_RECORD);
    define_attribute(Qabs_ranges,
                     "Number of range bits of each subband for reversible processing, in the same order.", "I",
                     ORD_ATTR_MULTI_RECORD);
    set_dependencies({"COD", "ADS"});
}

// Tells the caller which component a segment belongs to, with -1 for a QCD, which applies to no
// single component. The component index of a QCC takes two bytes once the image has more than 256
// components, so bytes 1 and 2 then mean component 258. Requiring two bytes up front covers both
// widths.
bool qcd_params::accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx)
{
    if (code == ORD_MARKER_QCD) {
        idx = -1;
        return true;
    }
    if (code != ORD_MARKER_QCC || num_bytes < 2)
        return false;
    idx = num_comps_ > 256 ? (bytes[0] << 8 | bytes[1]) : bytes[0];
    return true;
}

bool qcd_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    // Only the first tile-part may carry these segments, and an instance takes only its own kind:
    // QCD without a component, QCC with one.
    if (tpart_idx != 0 || (comp_idx_ < 0 ? code != ORD_MARKER_QCD : code != ORD_MARKER_QCC))
        return false;
    auto read_body = [&](const std::uint8_t*& bp, const std::uint8_t* end) {
        // This read also moves past the component index, so it has to come before the style byte
        // is read. A QCC for another component is declined before any attribute is touched.
        if (code == ORD_MARKER_QCC && static_cast<int>(ord_read_big(bp, end, num_comps_ > 256 ? 2 : 1)) != comp_idx_)
            return false;
        if (tile_idx_ >= 0) {
            int profile = 2;
            if (orr_params* siz = access_cluster("SIZ"))
                siz->get_int(Sprofile, 0, 0, profile);
            if (profile == 0)
                ord_core_warning("Profile violation detected (code-stream is technically illegal).  QCD/QCC marker "
                                 "segments may only appear in the main header of a Profile-0 code-stream.  You "
                                 "should set \"Sprofile\" to 1 or 2.  Problem detected in tile ",
                                 tile_idx_, ".");
        }
        // The top three bits hold the guard bits and the low five the style. The byte 34, for
        // example, gives 1 guard bit and style 2, a separate step for each subband.
        unsigned sq = ord_read_big(bp, end, 1);
        set_int(Qguard, 0, 0, static_cast<int>(sq >> 5));
        unsigned style = sq & 31;
        if (style == 1 || style == 2)
            set_bool(Qderived, 0, 0, style == 1);
        else if (style != 0)
            ord_core_error("Undefined style byte found in QCD/QCC marker segment!");
        int n = 0;
        // Style 0 has one byte per subband with the range in its upper five bits, so 72 is read as
        // 9. The number of values is taken from the segment's length alone, since the COD
        // information is not consulted while parsing.
        if (style == 0) {
            while (bp < end)
                set_int(Qabs_ranges, n++, 0, static_cast<int>(ord_read_big(bp, end, 1) >> 3));
        } else {
            // Each word is the inverse of ord_step_word: 16384 has exponent 8 and mantissa 0,
            // which gives 1/256. Asking for two bytes per turn keeps the loop from reading half a
            // word.
            while (end - bp >= 2) {
                unsigned word = ord_read_big(bp, end, 2);
                int exponent = static_cast<int>(word >> 11);
                double mantissa = 1.0 + (word & 0x7FF) / 2048.0;
                set_float(Qabs_steps, n++, 0, std::ldexp(mantissa, -exponent));
            }
        }
        // The loops above simply end on an empty body, so a segment without even the LL value has
        // to be rejected here.
        if (n == 0)
            throw ord_segment_too_small{};
        return true;
    };
    return ord_read_segment_body(bytes, num_bytes, read_body, "QCD/QCC",
                                 "Malformed QCD/QCC marker segment encountered. Marker segment is too small.");
}

// Writes the segment for the first tile-part, or returns 0 when `last_marked` already says the
// same. The values must be complete by now: whatever finalize could not settle is reported here as
// an error.
int qcd_params::generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx)
{
    if (tpart_idx != 0)
        return 0;
    orr_params* cod_cluster = access_cluster("COD");
    auto cod_of = [&](const qcd_params* q) {
        return cod_cluster ? cod_cluster->access_instance(q->tile_idx_, q->comp_idx_, 0, true) : nullptr;
    };
    orr_params* cod = cod_of(this);
    int levels;
    bool reversible;
    if (!cod || !cod->get_int(Clevels, 0, 0, levels) || !cod->get_bool(Creversible, 0, 0, reversible))
        ord_core_error("Cannot write QCD/QCC marker segment without first completing relevant COD/COC information!");
    int guard;
    if (!get_int(Qguard, 0, 0, guard))
        ord_core_error("Cannot write QCD/QCC marker segment yet! No info on guard bits.");
    bool derived = false;
    if (!reversible && !get_bool(Qderived, 0, 0, derived))
        ord_core_error("Cannot write QCD/QCC marker segment yet!  Not clear whether quant steps are derived from the "
                       "LL band step size.");
    // Counts the LL value plus the bands each level adds. The first descriptor of a level is its
    // low band, which the next level splits further, so it is not counted. Five levels of four
    // bands each need 1 + 5 * 3 = 16 values; derived steps need just one.
    int num_values = 1;
    if (!derived)
        for (int l = 0; l < levels; ++l) {
            int word = 3;
            cod->get_int(Cdecomp, l, 0, word);
            std::uint16_t bands[49];
            num_values += cod_params::expand_decomp_bands(word, bands) - 1;
        }
    const char* missing = reversible ? "Cannot write QCD/QCC marker segment yet!  Absolute reversible ranging "
                                       "information not available."
                                     : "Cannot write QCD/QCC marker segment yet!  Absolute step size information "
                                       "not available.";
    // The other object's values are judged under its own COD settings: equal numbers do not mean
    // the same thing if reversibility or the level count differs. One of our own values missing
    // during the comparison is an error, while one missing on the other side only makes the two
    // differ.
    if (last_marked) {
        orr_params* their_cod = cod_of(static_cast<qcd_params*>(last_marked));
        int their_levels, their_guard;
        bool their_rev, their_derived = false;
        if (!their_cod || !their_cod->get_int(Clevels, 0, 0, their_levels) ||
            !their_cod->get_bool(Creversible, 0, 0, their_rev))
            ord_core_error("Cannot write QCD/QCC marker segment without first completing all relevant COD/COC "
                           "information!");
        bool same = their_rev == reversible && their_levels == levels &&
                    last_marked->get_int(Qguard, 0, 0, their_guard) && their_guard == guard &&
                    (reversible || (last_marked->get_bool(Qderived, 0, 0, their_derived) && their_derived == derived));
        for (int i = 0; same && i < num_values; ++i) {
            if (reversible) {
                int a, b;
                if (!get_int(Qabs_ranges, i, 0, a))
                    ord_core_error(missing);
                same = last_marked->get_int(Qabs_ranges, i, 0, b) && a == b;
            } else {
                float a, b;
                if (!get_float(Qabs_steps, i, 0, a))
                    ord_core_error(missing);
                same = last_marked->get_float(Qabs_steps, i, 0, b) && a == b;
            }
        }
        if (same)
            return 0;
    }
    // The guard bits share a byte with the style and have three bits there, hence the limit of 7.
    if (guard < 0 || guard > 7)
        ord_core_error("Illegal number of guard bits, ", guard, ". Legal range is from 0 to 7.");
    int profile = 2;
    if (orr_params* siz = access_cluster("SIZ"))
        siz->get_int(Sprofile, 0, 0, profile);
    if (tile_idx_ >= 0 && profile == 0)
        ord_core_warning("Profile violation detected (code-stream is technically illegal).  QCD/QCC marker segments "
                         "may only appear in the main header of a Profile-0 code-stream.  You should set \"Sprofile\" "
                         "to 1 or 2.  Problem detected in tile ",
                         tile_idx_, ".");
    if (tile_idx_ >= 0 && profile >= 4 && profile <= 9)
        ord_core_error("Profile violation detected.  QCD/QCC marker segments may only appear in the main header of a "
                       "code-stream marked with one of the Digital Cinema or BROADCAST profiles.");

    ord_segment_writer w(out);
    if (comp_idx_ < 0) {
        w.begin_segment(ORD_MARKER_QCD);
    } else {
        w.begin_segment(ORD_MARKER_QCC);
        w.put(static_cast<unsigned>(comp_idx_), num_comps_ > 256 ? 2 : 1);
    }
    // The style is 0 for reversible, 1 for derived and 2 for separate steps. One guard bit with
    // separate steps gives 32 + 2 = 34, the byte the parser splits again.
    w.u8(static_cast<unsigned>(guard) * 32u + (reversible ? 0u : derived ? 1u : 2u));
    for (int i = 0; i < num_values; ++i) {
        if (reversible) {
            // A missing or illegal value is an error only while bytes are really being written.
            // Otherwise the placeholder, 0 here and 1.0 for steps, keeps the number of bytes put
            // into the segment the same.
            int range = 0;
            bool present = get_int(Qabs_ranges, i, 0, range);
            if (w.writing() && !present)
                ord_core_error("Insufficient absolute ranging parameters available for writing QCD/QCC marker "
                               "segment");
            if (w.writing() && (range < 0 || range > 31))
                ord_core_error("Absolute ranging parameters for reversibly compressed subbands must be non-negative, "
                               "no larger than 31!");
            // The range goes into the upper five bits, so 9 becomes 72. The mask keeps an
            // unchecked range from spilling over the byte.
            w.u8(static_cast<unsigned>(range & 31) * 8u);
            continue;
        }
        float step = 1.0f;
        bool present = get_float(Qabs_steps, i, 0, step);
        if (w.writing() && !present)
            ord_core_error("Insufficient absolute quantization step size parameters available for writing QCD/QCC "
                           "marker segment.");
        if (w.writing() && !(step > 0.0f))
            ord_core_error("Absolute quantization step sizes must be strictly positive.");
        w.u16(ord_step_word(step));
    }
    w.end_segment();
    return w.finish();
}

// Copies the values of the subbands that survive the discarded levels, renumbering them without
// gaps. Flips need no work, as they change neither the set of subbands nor their order.
void qcd_params::copy_with_transforms(orr_params* source, int, int discard_levels, bool transpose, bool, bool)
{
    int guard;
    if (source->get_int(Qguard, 0, 0, guard))
        set_int(Qguard, 0, 0, guard);
    bool derived = false;
    if (source->get_bool(Qderived, 0, 0, derived))
        set_bool(Qderived, 0, 0, derived);
    // The source's own COD describes how its values are laid out, so that one is used and not this
    // object's. Without it only the guard bits and the style are copied.
    const qcd_params* src = static_cast<qcd_params*>(source);
    orr_params* cod_cluster = source->access_cluster("COD");
    orr_params* cod = cod_cluster ? cod_cluster->access_instance(src->tile_idx_, src->comp_idx_, 0, true) : nullptr;
    int levels;
    bool reversible;
    if (!cod || !cod->get_int(Clevels, 0, 0, levels) || !cod->get_bool(Creversible, 0, 0, reversible))
        return;
    // `in` counts in the source's numbering and `out` in the new one. `out` moves on even when a
    // value is missing, so that later values still land on their own subbands.
    int out = 0;
    auto copy_value = [&](int in) {
        if (reversible) {
            int v;
            if (source->get_int(Qabs_ranges, in, 0, v))
                set_int(Qabs_ranges, out, 0, v);
        } else {
            float v;
            if (source->get_float(Qabs_steps, in, 0, v))
                set_float(Qabs_steps, out, 0, v);
        }
        ++out;
    };
    copy_value(0); // the LL band
    if (derived)
        return;
    // Values run from the lowest resolution up: the deepest level first, the
    // levels to discard last.
    int base = 1;
    // Level 0 is the finest, so discarding drops the lowest level numbers. `base` is the source
    // index of the level's first band and advances for dropped levels too. With 5 levels of three
    // detail bands and 2 discarded, values 1 to 9 are copied and 10 to 15 are left out.
    for (int level = levels - 1; level >= 0; --level) {
        int word = 3;
        cod->get_int(Cdecomp, level, 0, word);
        std::uint16_t bands[49];
        int n = cod_params::expand_decomp_bands(word, bands);
        if (level >= discard_levels) {
            if (!transpose) {
                for (int b = 1; b < n; ++b)
                    copy_value(base + b - 1);
            } else {
                // Goes through the bands in the order of the transposed decomposition and finds
                // the source band for each. The low byte of a descriptor is horizontal and the
                // high byte vertical, so exchanging the bytes turns one band into its mirror:
                // 0x0501 in the output takes its value from 0x0105 in the source.
                std::uint16_t turned[49];
                int nt = cod_params::expand_decomp_bands(cod_params::transpose_decomp(word), turned);
                for (int j = 1; j < nt; ++j) {
                    std::uint16_t wanted = static_cast<std::uint16_t>((turned[j] >> 8) | ((turned[j] & 0xFF) << 8));
                    for (int b = 1; b < n; ++b)
                        if (bands[b] == wanted) {
                            copy_value(base + b - 1);
                            break;
                        }
                }
            }
        }
        base += n - 1;
    }
}

namespace {

// The kernel the derivations measure gains with: the ATK kernel when one is
// named, else the Part-1 kernel of `Ckernels`.
void ord_init_derivation_kernel(orr_kernels& kernels, orr_params* cod, orr_params* atk, bool reversible)
{
    // The 9/7 kernel stands in when the COD information names none.
    if (!atk) {
        int id = ORR_W9X7;
        cod->get_int(Ckernels, 0, 0, id);
        kernels.init_from_id(id, reversible);
        return;
    }
    // Step records are read without extrapolation, or the last one would
    // repeat for ever; their count is bounded like a kernel read from a
    // code-stream.
    constexpr int max_coefficients = 16384;
    std::vector<orr_kernel_step> steps;
    int length = 0, total = 0;
    while (atk->get_int(Ksteps, static_cast<int>(steps.size()), 0, length, true, false)) {
        int v[4] = { std::max(length, 0), 0, 0, 0 };
        for (int f = 1; f < 4; ++f)
            atk->get_int(Ksteps, static_cast<int>(steps.size()), f, v[f], true, false);
        total += v[0];
        // The number of steps is limited as well as the coefficients, since steps of length 0
        // would never raise the total.
        if (total > max_coefficients || static_cast<int>(steps.size()) >= max_coefficients)
            ord_core_error("Custom DWT kernel found in ATK marker segment contains a ridiculously large number of "
                           "coefficients!");
        steps.push_back({ v[0], v[1], v[2], v[3] });
    }
    std::vector<float> coefficients(static_cast<size_t>(total), 0.0f);
    for (int n = 0; n < total; ++n)
        atk->get_float(Kcoeffs, n, 0, coefficients[static_cast<size_t>(n)]);
    kernels.init_from_steps(static_cast<int>(steps.size()), steps.data(), coefficients.data(), false, false,
                            reversible);
}

// Walks the subbands of a decomposition from the highest resolution down,
// calling `band(b, hgain, vgain)` for every band number b, the LL band last.
template <class Gain, class Band>
void ord_walk_decomposition(orr_params* cod, int levels, int num_bands, Gain gain, Band band)
{
    // The depths count the low-pass splits made so far in each direction. They are kept apart
    // because a level may split only one direction, which then deepens that one alone.
    int hdepth = 0, vdepth = 0;
    // Bands are numbered from LL upwards but visited from the finest level, so the number counts
    // down. With two levels of four bands and 7 bands in all, the first level gets 6, 5, 4, the
    // second 3, 2, 1, and LL gets 0 at the end.
    int b = num_bands - 1;
    for (int level = 0; level < levels; ++level) {
        int word = 3;
        cod->get_int(Cdecomp, level, 0, word);
        std::uint16_t bands[49];
        int n = cod_params::expand_decomp_bands(word, bands);
        for (int d = n - 1; d >= 1; --d, --b) {
            // Each byte of a descriptor holds the number of splitting steps in its low two bits
            // and one flag per step in the three bits above. In 0x0105 both directions take one
            // step, and only the horizontal flag is set.
            int hsteps = bands[d] & 3, vsteps = (bands[d] >> 8) & 3;
            int hflags = (bands[d] >> 2) & 7, vflags = (bands[d] >> 10) & 7;
            double hg = gain(hdepth, hsteps, hflags), vg = gain(vdepth, vsteps, vflags);
            // Guards against a `num_bands` smaller than the decomposition yields, where the count
            // would run below zero.
            if (b >= 0)
                band(b, hg, vg);
        }
        hdepth += bands[0] & 3;
        vdepth += (bands[0] >> 8) & 3;
    }
    band(0, gain(hdepth, 0, 0), gain(vdepth, 0, 0));
}

// The flags of a step path, step 0 in bit 0.
struct ord_step_path {
    bool flags[3];
    explicit ord_step_path(int bits)
    {
        for (int k = 0; k < 3; ++k)
            flags[k] = ((bits >> k) & 1) != 0;
    }
};

} // namespace

void qcd_params::derive_abs_ranges(orr_params* qcd, orr_params* cod, orr_params* atk, int levels, int num_bands,
                                   int precision, int guard_bits)
{
    // The range starts at the precision less the guard bits and gains one bit for each halving
    // needed to bring the band's worst-case gain down to the bound. With precision 8, one guard
    // bit and a gain of 2, it goes from 7 to 9 while the gain falls to 0.5.
    orr_kernels kernels;
    ord_init_derivation_kernel(kernels, cod, atk, true);
    auto gain = [&](int depth, int steps, int flags) {
        ord_step_path path(flags);
        return kernels.get_bibo_gain(depth, steps, path.flags);
    };
    ord_walk_decomposition(cod, levels, num_bands, gain, [&](int b, double hg, double vg) {
        double w = hg * vg;
        int r = precision - guard_bits;
        // The bound is the single-precision 0.9, as the ranges were always
        // derived with it.
        const double bound = static_cast<double>(0.9f);
        // The limit of 255 ends the loop even for a gain that halving cannot bring down.
        while (w > bound && r < 255) {
            ++r;
            w /= 2.0;
        }
        qcd->set_int(Qabs_ranges, b, 0, r);
    });
}

void qcd_params::derive_abs_steps(orr_params* qcd, orr_params* cod, orr_params* atk, int levels, int num_bands,
                                  float base_step, bool derived)
{
    // Divides the base step by the square root of the band's energy gain, so that subbands which
    // amplify errors more are quantised more finely. A base of 1/256 with an energy gain of 4
    // gives 1/512.
    orr_kernels kernels;
    ord_init_derivation_kernel(kernels, cod, atk, false);
    auto gain = [&](int depth, int steps, int flags) {
        ord_step_path path(flags);
        return kernels.get_energy_gain(depth, steps, path.flags);
    };
    ord_walk_decomposition(cod, levels, num_bands, gain, [&](int b, double hg, double vg) {
        if (derived && b != 0)
            return;
        float root = static_cast<float>(std::sqrt(hg * vg));
        qcd->set_float(Qabs_steps, b, 0, base_step / root);
    });
}

namespace {

// A step size as the marker segment can carry it: an exponent of 0 to 31
// and an 11-bit mantissa.
float ord_representable_step(float step)
{
    // Uses the rounding of ord_step_word but returns the value the word stands for: 0.3 becomes
    // 1.2 after two doublings, mantissa 410, and comes back as about 0.30005. Steps of 2 or more
    // need no halving loop, because their mantissa overflows, the exponent drops to -1 and the
    // clamp below gives the largest step.
    double s = step;
    int exponent = 0;
    while (s < 1.0 && exponent < 64) {
        s *= 2.0;
        ++exponent;
    }
    int mantissa = static_cast<int>(std::floor((s - 1.0) * 2048.0 + 0.5));
    if (mantissa >= 2048) {
        mantissa = 0;
        --exponent;
    }
    if (exponent < 0) {
        mantissa = 2047;
        exponent = 0;
    } else if (exponent >= 32) {
        mantissa = 0;
        exponent = 31;
    }
    return static_cast<float>(std::ldexp(1.0 + mantissa / 2048.0, -exponent));
}

} // namespace

void qcd_params::finalize(bool after_reading)
{
    // Values read from a code-stream stay as they were parsed; defaults belong to writing only.
    if (after_reading)
        return;
    int guard;
    if (!get_int(Qguard, 0, 0, guard)) {
        guard = 1;
        set_int(Qguard, 0, 0, guard);
    }
    orr_params* cod_cluster = access_cluster("COD");
    orr_params* cod = cod_cluster ? cod_cluster->access_instance(tile_idx_, comp_idx_, 0, true) : nullptr;
    int levels = 0, atk_idx = 0;
    bool reversible = false;
    if (!cod || !cod->get_int(Clevels, 0, 0, levels) || !cod->get_bool(Creversible, 0, 0, reversible))
        return; // the COD/COC writer reports what is missing
    cod->get_int(Catk, 0, 0, atk_idx);
    orr_params* atk = nullptr;
    if (atk_idx != 0) {
        orr_params* atk_cluster = access_cluster("ATK");
        atk = atk_cluster ? atk_cluster->access_instance(tile_idx_, -1, atk_idx, true) : nullptr;
    }
    // The same count as in generate_marker_segment for separate values, so a full set here is a
    // full set there.
    int bands = 1;
    for (int l = 0; l < levels; ++l) {
        int word = 3;
        cod->get_int(Cdecomp, l, 0, word);
        std::uint16_t descriptors[49];
        bands += cod_params::expand_decomp_bands(word, descriptors) - 1;
    }
    // Values given for this tile-component, its own or inherited; values an
    // earlier finalisation derived do not count, so they follow the current
    // settings (a component given only its own guard bits still uses the
    // steps or ranges given for the whole image).
    auto given = [&](const char* name) {
        // Counts from value 0 up to the first gap, at most `bands`. The name is compared by
        // address, so callers have to pass the attribute constant itself.
        int n = 0, v;
        float f;
        if (name == Qabs_ranges)
            while (n < bands && get_int(name, n, 0, v, true, false, false))
                ++n;
        else
            while (n < bands && get_float(name, n, 0, f, true, false, false))
                ++n;
        return n;
    };

    if (reversible) {
        // Derived steps have no meaning for reversible coding, so the style is forced off even if
        // it was asked for.
        bool derived;
        if (!get_bool(Qderived, 0, 0, derived) || derived)
            set_bool(Qderived, 0, 0, false);
        if (given(Qabs_ranges) >= bands)
            return;
        orr_params* siz = access_cluster("SIZ");
        int precision = 0, components = 0;
        if (!siz || !siz->get_int(Sprecision, comp_idx_ < 0 ? 0 : comp_idx_, 0, precision))
            ord_core_error("Trying to finalize quantization parameter attributes without first providing any "
                           "information about the image component bit-depths (i.e. \"Sprecision\").");
        siz->get_int(Scomponents, 0, 0, components);
        // The ranges depend on the bit depth, so a component whose depth differs from that of
        // component 0 cannot share the main header's values. Asking for its own instance lets it
        // have its own set, as with a 12-bit component beside 8-bit ones.
        if (tile_idx_ < 0 && comp_idx_ < 0)
            for (int c = 1; c < components && c < num_comps_; ++c) {
                int p;
                if (siz->get_int(Sprecision, c, 0, p) && p != precision)
                    access_instance(-1, c, 0, false);
            }
        // Room for the colour transform's extra bit, and a floor for very
        // shallow samples.
        int nominal = precision + (components > 2 ? 1 : 0);
        if (nominal < 5)
            ++nominal;
        derive_abs_ranges(this, cod, atk, levels, bands, nominal, guard);
        // The mark lets a later finalize tell these from given ranges and derive them afresh.
        set_derived(Qabs_ranges);
        return;
    }

    float base_step;
    bool derived = false;
    bool has_derived = get_bool(Qderived, 0, 0, derived);
    // Without a base step the given values decide the style: a full set is used as it is, a single
    // value means derived, and any other number falls back to 1/256. The full set is tested first
    // because with no levels one value is already complete.
    if (!get_float(Qstep, 0, 0, base_step)) {
        int n = given(Qabs_steps);
        if (n >= bands) {
            derived = false;
            set_bool(Qderived, 0, 0, false);
        } else if (n == 1) {
            derived = true;
            set_bool(Qderived, 0, 0, true);
        } else {
            base_step = 1.0f / 256;
            set_float(Qstep, 0, 0, base_step);
        }
    }
    if (get_float(Qstep, 0, 0, base_step)) {
        float f;
        // Looks only at steps given to this very object, not at inherited or derived ones, which
        // would raise the warning without cause.
        if (get_float(Qabs_steps, 0, 0, f, false, false, false))
            ord_core_warning("Some absolute step sizes which you have supplied will be ignored, since `Qstep' has "
                             "been used or a default value for `Qstep' has been forced.  If you want to specify "
                             "explicit absolute step sizes, you must not use `Qstep' anywhere in the inheritance "
                             "path of the relevant tile-component.  In practice, this means that you must prevent a "
                             "default `Qstep' attribute from being synthesized at a higher level in the inheritance "
                             "path (e.g., at the global level) by using one of the available methods to explicitly "
                             "specify quantization step sizes -- you can specify a full set, or you can specify a "
                             "single value and use the efficient `Qderived' option.");
        if (!has_derived) {
            derived = false;
            set_bool(Qderived, 0, 0, false);
        }
        derive_abs_steps(this, cod, atk, levels, bands, base_step, derived);
        set_derived(Qabs_steps);
    }
    // Steps of this object become the values the marker segment will carry.
    int count = derived ? 1 : bands;
    for (int b = 0; b < count; ++b) {
        float step;
        // Inherited steps are not looked at, so an object without steps of its own stops at once
        // and does not take on copies of its parent's.
        if (!get_float(Qabs_steps, b, 0, step, false, false))
            break;
        if (!(step > 0.0f))
            ord_core_error("Absolute quantization step sizes must be strictly positive.");
        float representable = ord_representable_step(step);
        if (representable != step)
            set_float(Qabs_steps, b, 0, representable);
    }
}
