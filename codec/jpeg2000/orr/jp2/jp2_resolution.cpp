/*
 * Turns resolution boxes into vertical resolutions per metre plus horizontal-to-vertical ratios,
 * and back again. On reading, read_res_box walks the sub-boxes and hands each capture or display
 * one to read_resc_resd_box, which fills the shared j2_resolution state. On writing, init must
 * come first, the setters then refine the state, and save_box decides which sub-boxes are needed
 * and encodes them as 16-bit fractions with a decimal exponent. Throughout, a resolution or ratio
 * of 0 stands for a value not given.
 */
#include "orr/jp2/jp2_resolution.h"

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <cstdint>

#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

// Exponents reach +-127, beyond the range of a float: such values stay at the
// largest float instead of being undefined.
float to_float(double v)
{
    // Only the upper end needs a limit: callers pass values that are not negative, and a very
    // small one just rounds towards 0.
    return static_cast<float>(std::min(v, double(FLT_MAX)));
}

} // namespace

void j2_resolution::finalize()
{
    // One missing ratio discards the other as well: 2.0 and 0.0 become 1.0 and 1.0.
    if (display_ratio <= 0.0F || capture_ratio <= 0.0F)
        display_ratio = capture_ratio = 1.0F;
}

void jp2_resolution::read_resc_resd_box(jp2_input_box& box)
{
    // Any type other than "resc" is handled as the display kind, so callers must pass just these
    // two types.
    const bool capture = box.get_box_type() == jp2_box_type("resc");
    std::uint16_t vnum = 0, vden = 0, hnum = 0, hden = 0;
    std::uint8_t exps[2];
    // The vertical fraction precedes the horizontal one. A zero denominator would divide by zero
    // below, and a zero vertical numerator would do so when the ratio is formed.
    if (!box.read(vnum) || !box.read(vden) || !box.read(hnum) || !box.read(hden) || box.read(exps, 2) != 2 ||
        vnum == 0 || vden == 0 || hnum == 0 || hden == 0)
        ord_jp2_error("Malformed capture or display resolution sub-box found in JP2-family data source.  "
                      "Insufficient or illegal data fields.");
    // For example 30000 / 254 with exponent 2 gives 118.11 x 100, about 11811 points per metre,
    // which is 300 per inch.
    double v = double(vnum) / double(vden);
    double h = double(hnum) / double(hden);
    // The exponents scale by repeated multiplication, with the single-precision
    // tenth for negative ones, so stored values reproduce exactly.
    const double tenth = double(0.1F);
    // The exponent byte is signed, so 0xFE means -2; the loop steps towards 0 from either side.
    for (int e = static_cast<std::int8_t>(exps[0]); e != 0; e += (e > 0) ? -1 : 1)
        v *= (e > 0) ? 10.0 : tenth;
    for (int e = static_cast<std::int8_t>(exps[1]); e != 0; e += (e > 0) ? -1 : 1)
        h *= (e > 0) ? 10.0 : tenth;
    // Taken from the doubles, before either resolution is limited to the range of a float.
    const float ratio = to_float(h / v);
    // Without a state the fields are still checked and the box is still closed; just the storing
    // is skipped.
    if (state_) {
        j2_resolution& r = *state_;
        if (capture) {
            r.capture_ratio = ratio;
            // A lone sub-box lends its ratio to the other kind. The test on the other resolution
            // keeps a ratio that was read from its own sub-box, so the two may come in either
            // order.
            if (r.display_res <= 0.0F)
                r.display_ratio = ratio;
            r.capture_res = to_float(v);
        } else {
            r.display_ratio = ratio;
            if (r.capture_res <= 0.0F)
                r.capture_ratio = ratio;
            r.display_res = to_float(v);
        }
    }
    if (!box.close())
        ord_jp2_error("Malformed capture or display resolution sub-box found in JP2-family data source.  Box "
                      "appears to be too long.");
}

bool jp2_resolution::read_res_box(jp2_input_box& box)
{
    if (state_ && state_->display_ratio > 0.0F)
        ord_jp2_error("JP2-family data source contains multiple instances of the resolution (res) box within the "
                      "same JP2 header box or compositing layer header box!");
    jp2_input_box sub;
    while (sub.open(&box)) {
        if (!sub.contents_complete()) {
            sub.close();
            box.seek(0);
            return false;
        }
        // Sub-boxes of other types are closed unread, so they do not stop the walk.
        const std::uint32_t type = sub.get_box_type();
        if (type == jp2_box_type("resc") || type == jp2_box_type("resd"))
            read_resc_resd_box(sub);
        else
            sub.close();
        if (!box.exists())
            break; // a sub-box of rubber length ran to the end of the data
    }
    if (state_ && state_->display_res <= 0.0F && state_->capture_res <= 0.0F)
        ord_jp2_error("The JP2 resolution box must contain at least one of the capture or display resolution "
                      "sub-boxes.");
    if (!box.close())
        ord_jp2_error("Malformed resolution box found in JP2-family data source.  Box appears to be too long.");
    return true;
}

float jp2_resolution::get_aspect_ratio(bool for_display) const
{
    if (!state_)
        return 0.0F;
    return for_display ? state_->display_ratio : state_->capture_ratio;
}

// Unlike the ratio, a resolution is not borrowed from the other kind: it stays 0 when its own
// sub-box was absent.
float jp2_resolution::get_resolution(bool for_display) const
{
    if (!state_)
        return 0.0F;
    return for_display ? state_->display_res : state_->capture_res;
}

// A display ratio above 0 doubles as the mark of an initialised state, so a state already filled
// by reading is refused too.
void j2_resolution::init(float aspect_ratio)
{
    if (display_ratio > 0.0F)
        ord_jp2_error("JP2 resolution information may be initialized only once!");
    display_ratio = capture_ratio = aspect_ratio;
    display_res = 0.0F;
}

namespace {

// One resolution value as numerator / denominator x 10^exponent.
struct EncodedValue {
    // Kept as a double so that the range check sees the value before it is narrowed to 16 bits.
    double numerator = 0.0;
    int denominator = 1;
    int exponent = 0;

    double value() const
    {
        // Reconstructed as a reader does.
        double v = numerator / denominator;
        const double tenth = double(0.1F);
        for (int e = exponent; e != 0; e += (e > 0) ? -1 : 1)
            v *= (e > 0) ? 10.0 : tenth;
        return v;
    }
};

// The metric form counts per centimetre, the imperial one per inch.
EncodedValue encode(double v, bool imperial)
{
    EncodedValue r;
    // Since 0.0254 is 254 / 10^4, denominator 254 with exponent 4 restores v. At 11811.02 per
    // metre this gives 300, which the loops below turn into 30000 with exponent 2.
    double value = imperial ? v * 0.0254 : v / 100.0;
    r.exponent = imperial ? 4 : 2;
    r.denominator = imperial ? 254 : 1;
    const double tenth = double(0.1F);
    // Together the loops aim at 6000 to 65535, which keeps about four digits in 16 bits. The
    // exponent limits also end them for infinity and 0, whose numerators the caller then rejects.
    while (value > 65535.0 && r.exponent < 127) {
        value *= tenth;
        ++r.exponent;
    }
    // The last pass may start at -127 and leave -128, the lowest value of a signed byte.
    while (value < 6000.0 && r.exponent >= -127) {
        value *= 10.0;
        --r.exponent;
    }
    r.numerator = std::floor(value + 0.5);
    return r;
}

void write_resolution_box(jp2_output_box* super_box, std::uint32_t type, double vertical, double horizontal)
{
    const EncodedValue metric = encode(vertical, false), imperial = encode(vertical, true);
    // The unit that reproduces the vertical value more closely wins, and a tie goes to imperial.
    // The horizontal value then follows the same unit.
    const bool use_imperial = !(std::fabs(metric.value() - vertical) < std::fabs(imperial.value() - vertical));
    const EncodedValue v = use_imperial ? imperial : metric;
    const EncodedValue h = encode(horizontal, use_imperial);
    // Checked before any conversion: a value that is not finite fails here.
    if (!(v.numerator >= 1.0 && v.numerator <= 65535.0 && h.numerator >= 1.0 && h.numerator <= 65535.0))
        ord_jp2_error("Unable to save resolution information having illegal or ridiculously small or large values!");
    jp2_output_box sub;
    sub.open(super_box, type);
    sub.write(static_cast<std::uint16_t>(v.numerator));
    sub.write(static_cast<std::uint16_t>(v.denominator));
    sub.write(static_cast<std::uint16_t>(h.numerator));
    sub.write(static_cast<std::uint16_t>(h.denominator));
    // Going through a signed byte keeps the two's complement form the reader expects: -1 is stored
    // as 0xFF.
    const std::uint8_t exps[2] = {static_cast<std::uint8_t>(static_cast<std::int8_t>(v.exponent)),
                                  static_cast<std::uint8_t>(static_cast<std::int8_t>(h.exponent))};
    sub.write(exps, 2);
    sub.close();
}

} // namespace

void j2_resolution::save_box(jp2_output_box* super_box)
{
    const bool square = std::fabs(display_ratio - 1.0F) <= 0.01F && std::fabs(capture_ratio - 1.0F) <= 0.01F;
    if (square && display_res <= 0.0F && capture_res <= 0.0F)
        return;
    // A reader that finds one sub-box applies its ratio to both kinds, so ratios more than 1%
    // apart ask for both.
    const bool ratios_differ = std::fabs(double(capture_ratio) / double(display_ratio) - 1.0) > 0.01;
    const bool resc = capture_res > 0.0F || ratios_differ;
    // The last term makes sure that the super-box holds at least one sub-box.
    const bool resd = display_res > 0.0F || ratios_differ || !resc;
    jp2_output_box res;
    res.open(super_box, jp2_box_type("res "));
    if (resd) {
        // With no display resolution, 1.0 serves as the vertical value so that the fraction still
        // carries the ratio.
        const double v = display_res > 0.0F ? display_res : 1.0;
        write_resolution_box(&res, jp2_box_type("resd"), v, v * display_ratio);
    }
    if (resc) {
        const double v = capture_res > 0.0F ? capture_res : display_res;
        write_resolution_box(&res, jp2_box_type("resc"), v, v * capture_ratio);
    }
    res.close();
}

bool jp2_resolution::init(float aspect_ratio)
{
    // The negated comparison also turns away a NaN ratio.
    if (!state_ || !(aspect_ratio > 0.0F))
        return false;
    state_->init(aspect_ratio);
    return true;
}

// Copies the whole state, not the handle, and does nothing if either handle is empty.
void jp2_resolution::copy(jp2_resolution src)
{
    if (state_ && src.state_)
        *state_ = *src.state_;
}

bool jp2_resolution::set_capture_aspect_ratio(float aspect_ratio)
{
    if (!state_ || !(aspect_ratio > 0.0F) || !(state_->display_ratio > 0.0F))
        return false;
    state_->capture_ratio = aspect_ratio;
    return true;
}

bool jp2_resolution::set_grid_resolution(float resolution, bool for_display)
{
    // Needs an earlier init or copy of a filled state. The resolution itself is not checked here;
    // save_box treats 0 or less as not given.
    if (!state_ || !(state_->display_ratio > 0.0F))
        return false;
    (for_display ? state_->display_res : state_->capture_res) = resolution;
    return true;
}
