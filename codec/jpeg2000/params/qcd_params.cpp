/*
 * Declares the quantisation attributes and decodes QCD and QCC marker segments into them.
 * `accepts_marker_segment' derives the component index from a segment, and `parse_marker_segment'
 * checks that the segment belongs to this object before it stores guard bits, style and the values
 * of the subbands. Both need `num_comps_' to be set, since it decides the width of the QCC
 * component index.
 */
#include "jpeg2000/params/qcd_params.h"

#include <cmath>

#include "jpeg2000/params/ord_param_markers.h"
#include "jpeg2000/params/ord_param_report.h"
#include "jpeg2000/params/ord_segment_reader.h"
#include "jpeg2000/params/orr_attribute_names.h"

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

bool qcd_params::accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx)
{
    if (code == ORD_MARKER_QCD) {
        // QCD holds the defaults for all components, so it has no index.
        idx = -1;
        return true;
    }
    // Two bytes are required so that the wider index form can be read without running past the
    // body.
    if (code != ORD_MARKER_QCC || num_bytes < 2)
        return false;
    idx = num_comps_ > 256 ? (bytes[0] << 8 | bytes[1]) : bytes[0];
    return true;
}

bool qcd_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    // Only the first tile-part is read; the object with a negative component index takes QCD and
    // the others take QCC.
    if (tpart_idx != 0 || (comp_idx_ < 0 ? code != ORD_MARKER_QCD : code != ORD_MARKER_QCC))
        return false;
    const std::uint8_t* bp = bytes;
    const std::uint8_t* end = bytes + num_bytes;
    try {
        // Leaves before any attribute is set when the segment is for another component.
        if (code == ORD_MARKER_QCC && static_cast<int>(ord_read_big(bp, end, num_comps_ > 256 ? 2 : 1)) != comp_idx_)
            return false;
        if (tile_idx_ >= 0) {
            // Without a SIZ cluster this default keeps the profile warning silent.
            int profile = 2;
            if (orr_params* siz = access_cluster("SIZ"))
                siz->get_int(Sprofile, 0, 0, profile);
            if (profile == 0)
                ord_core_warning("Profile violation detected (code-stream is technically illegal).  QCD/QCC marker "
                                 "segments may only appear in the main header of a Profile-0 code-stream.  You "
                                 "should set \"Sprofile\" to 1 or 2.  Problem detected in tile ",
                                 tile_idx_, ".");
        }
        // The top 3 bits are guard bits and the low 5 the style: 0x42 gives 2 guard bits and style
        // 2.
        unsigned sq = ord_read_big(bp, end, 1);
        set_int(Qguard, 0, 0, static_cast<int>(sq >> 5));
        unsigned style = sq & 31;
        if (style == 1 || style == 2)
            set_bool(Qderived, 0, 0, style == 1);
        else if (style != 0)
            ord_core_error("Undefined style byte found in QCD/QCC marker segment!");
        int n = 0;
        if (style == 0) {
            // The range bits sit in the upper 5 bits of each byte: 0x48 gives 9.
            while (bp < end)
                set_int(Qabs_ranges, n++, 0, static_cast<int>(ord_read_big(bp, end, 1) >> 3));
        } else {
            // A single leftover byte ends the loop and is reported by the final check.
            while (end - bp >= 2) {
                unsigned word = ord_read_big(bp, end, 2);
                int exponent = static_cast<int>(word >> 11);
                // For 0x4C00 the exponent is 9 and the mantissa 1 + 1024/2048 = 1.5, so the step
                // is 1.5/512.
                double mantissa = 1.0 + (word & 0x7FF) / 2048.0;
                set_float(Qabs_steps, n++, 0, std::ldexp(mantissa, -exponent));
            }
        }
        if (n == 0)
            throw ord_segment_too_small{};
    } catch (const ord_segment_too_small&) {
        ord_core_error("Malformed QCD/QCC marker segment encountered. Marker segment is too small.");
    }
    if (bp != end)
        ord_core_error("Malformed QCD/QCC marker segment encountered. The final ", static_cast<int>(end - bp),
                       " bytes were not consumed!");
    return true;
}
