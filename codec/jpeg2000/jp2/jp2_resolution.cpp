/*
 * Turns the capture and display sub-boxes of a resolution box into vertical resolutions and aspect
 * ratios. read_res_box walks the sub-boxes and passes each resc or resd to read_resc_resd_box,
 * which stores the results in the state. A display ratio above zero also marks a resolution box as
 * already read, so finalize, which supplies default ratios, has to come after the reading.
 */
#include "jpeg2000/jp2/jp2_resolution.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>

#include "jpeg2000/jp2/jp2_input_box.h"
#include "jpeg2000/jp2/ord_jp2_report.h"

namespace {

// Exponents reach +-127, beyond the range of a float: such values stay at the
// largest float instead of being undefined.
float to_float(double v)
{
    return static_cast<float>(std::min(v, double(FLT_MAX)));
}

} // namespace

void j2_resolution::finalize()
{
    if (display_ratio <= 0.0F || capture_ratio <= 0.0F)
        display_ratio = capture_ratio = 1.0F;
}

void jp2_resolution::read_resc_resd_box(jp2_input_box& box)
{
    const bool capture = box.get_box_type() == jp2_box_type("resc");
    std::uint16_t vnum = 0, vden = 0, hnum = 0, hden = 0;
    std::uint8_t exps[2];
    // Zero numerators are refused along with zero denominators, because v itself is a divisor
    // further down.
    if (!box.read(vnum) || !box.read(vden) || !box.read(hnum) || !box.read(hden) || box.read(exps, 2) != 2 ||
        vnum == 0 || vden == 0 || hnum == 0 || hden == 0)
        ord_jp2_error("Malformed capture or display resolution sub-box found in JP2-family data source.  "
                      "Insufficient or illegal data fields.");
    double v = double(vnum) / double(vden);
    double h = double(hnum) / double(hden);
    // The exponents scale by repeated multiplication, with the single-precision
    // tenth for negative ones, so stored values reproduce exactly.
    const double tenth = double(0.1F);
    // The exponent byte is signed: 0xFE is -2 and multiplies twice by the tenth, while 2
    // multiplies twice by 10. The counter steps towards zero from either side.
    for (int e = static_cast<std::int8_t>(exps[0]); e != 0; e += (e > 0) ? -1 : 1)
        v *= (e > 0) ? 10.0 : tenth;
    for (int e = static_cast<std::int8_t>(exps[1]); e != 0; e += (e > 0) ? -1 : 1)
        h *= (e > 0) ? 10.0 : tenth;
    // Horizontal over vertical: 600 against 300 with equal exponents gives 2.
    const float ratio = to_float(h / v);
    if (state_) {
        j2_resolution& r = *state_;
        if (capture) {
            r.capture_ratio = ratio;
            // Until a resd box supplies its own values, the display ratio borrows the capture one.
            // The display resolution stays unset, which is how a later call sees that the ratio
            // was only borrowed.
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

// May be 0 even when the matching aspect ratio is set, because a missing sub-box borrows only the
// ratio of the other.
float jp2_resolution::get_resolution(bool for_display) const
{
    if (!state_)
        return 0.0F;
    return for_display ? state_->display_res : state_->capture_res;
}
