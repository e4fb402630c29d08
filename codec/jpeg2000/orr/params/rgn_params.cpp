/*
 * Carries the region-of-interest up-shift of a component between the Rshift attribute and an RGN
 * segment. Segments are parsed and written only by instances bound to a component, and one is
 * written only where the shift differs from the one already marked. Rlevels and Rweight do not
 * enter the segment; finalize merely gives Rlevels its default.
 */
#include "orr/params/rgn_params.h"

#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"

rgn_params::rgn_params() : orr_params("RGN", true, true, false, true)
{
    define_attribute(Rshift, "Region-of-interest up-shift. Default: 0.", "I");
    define_attribute(Rlevels,
                     "Number of highest-frequency DWT levels through which the region's geometry is propagated. "
                     "Default: 4.",
                     "I");
    define_attribute(Rweight, "Significance weight of code-blocks in the region (rate control).", "F");
}

bool rgn_params::accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx)
{
    // Two bytes are enough for either width of the component index, which grows from one byte to
    // two above 256 components.
    if (code != ORD_MARKER_RGN || num_bytes < 2)
        return false;
    idx = num_comps_ > 256 ? (bytes[0] << 8 | bytes[1]) : bytes[0];
    return true;
}

bool rgn_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    if (tpart_idx != 0 || code != ORD_MARKER_RGN || comp_idx_ < 0)
        return false;
    auto read_body = [&](const std::uint8_t*& bp, const std::uint8_t* end) {
        if (static_cast<int>(ord_read_big(bp, end, num_comps_ > 256 ? 2 : 1)) != comp_idx_)
            return false;
        // The style byte has to be 0, the only form handled here, before the next byte can be
        // taken as the shift.
        if (ord_read_big(bp, end, 1) != 0)
            ord_core_error("Encountered non-Part1 RGN marker segment!");
        set_int(Rshift, 0, 0, static_cast<int>(ord_read_big(bp, end, 1)));
        return true;
    };
    return ord_read_segment_body(bytes, num_bytes, read_body, "RGN",
                                 "Malformed RGN marker segment encountered. Marker segment is too small.");
}

int rgn_params::generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx)
{
    if (comp_idx_ < 0 || tpart_idx != 0)
        return 0;
    // An unset shift counts as 0, so a component without a region writes nothing. If the earlier
    // mark was 7 and this one is 0, a segment is still written, as it has to cancel the 7.
    int shift = 0, theirs = 0;
    get_int(Rshift, 0, 0, shift);
    if (last_marked)
        last_marked->get_int(Rshift, 0, 0, theirs);
    if (shift == theirs)
        return 0;
    // The shift is stored in a single byte.
    if (shift < 0 || shift > 255)
        ord_core_error("Illegal ROI up-shift, ", shift, ". Legal range is from 0 to 255!");
    int profile = 2;
    if (orr_params* siz = access_cluster("SIZ"))
        siz->get_int(Sprofile, 0, 0, profile);
    if (profile >= 4 && profile <= 9)
        ord_core_error("Profile violation detected.  RGN marker segments are disallowed in code-streams marked with "
                       "any of the Digital Cinema or BROADCAST profiles.");
    ord_segment_writer w(out);
    w.begin_segment(ORD_MARKER_RGN);
    w.put(static_cast<unsigned>(comp_idx_), num_comps_ > 256 ? 2 : 1);
    w.u8(0);
    w.u8(static_cast<unsigned>(shift));
    w.end_segment();
    return w.finish();
}

// Only the shift is carried over, and as a single number for the component it is unaffected by
// flips, transposition or discarded levels.
void rgn_params::copy_with_transforms(orr_params* source, int, int, bool, bool, bool)
{
    int shift;
    if (source->get_int(Rshift, 0, 0, shift))
        set_int(Rshift, 0, 0, shift);
}

void rgn_params::finalize(bool after_reading)
{
    if (after_reading)
        return;
    int v;
    if (!get_int(Rlevels, 0, 0, v))
        set_int(Rlevels, 0, 0, 4);
    // Only a shift set on this object is checked, so an inherited one does not repeat the warning
    // for each tile.
    if (get_int(Rshift, 0, 0, v, false) && v > 37)
        ord_core_warning("Up-shift values in the RGN marker segment should not need to exceed 37 under any "
                         "circumstances.  The use of a larger value, ",
                         v, " in this case, may cause problems.");
}
