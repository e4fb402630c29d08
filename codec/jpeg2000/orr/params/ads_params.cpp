/*
 * Converts arbitrary decomposition styles between packed Ddecomp words, the DOads and DSads lists,
 * and the ADS marker segment. With after_reading false, finalize checks each Ddecomp word and
 * expands it into the two lists, which generate_marker_segment then packs into bytes. In the other
 * direction, accepts_marker_segment extracts the table index and parse_marker_segment fills the
 * lists straight from the bytes, so finalize(true) leaves them alone. Ddecomp itself is not
 * written to the segment.
 */
#include "orr/params/ads_params.h"

#include <cstdio>
#include <cstring>

#include "orr/orr_message.h"
#include "orr/params/ord_decomp_text.h"
#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"

ads_params::ads_params() : orr_params("ADS", true, false, true, false, true)
{
    define_attribute(Ddecomp,
                     "Decomposition structures of the COD/COC objects that use this table (kept by the parameter"
                     " system).",
                     "C", ORD_ATTR_MULTI_RECORD);
    define_attribute(DOads,
                     "Number of sub-levels of each successive DWT level, highest first, 1 to 3.",
                     "I", ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
    // These numbers must match the two-bit split codes inside Ddecomp, which finalize stores here
    // unchanged. Only the marker segment needs translation, through the ORD_SPLIT tables.
    define_attribute(DSads,
                     "Splitting instructions: X none, H horizontal, V vertical, B both.",
                     "(X=0,H=1,V=2,B=3)", ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
}

int ads_params::parse_custom_field(const char* text, const char* name, int field, int& value)
{
    value = 0;
    if (std::strcmp(name, Ddecomp) != 0 || field != 0)
        return 0;
    return ord_parse_decomp(text, value);
}

void ads_params::textualize_custom_field(orr_message& msg, const char* name, int field, int value)
{
    if (std::strcmp(name, Ddecomp) != 0 || field != 0)
        return;
    char buf[32];
    ord_textualize_decomp(buf, value);
    msg << buf;
}

bool ads_params::accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx)
{
    if (code != ORD_MARKER_ADS || num_bytes < 1)
        return false;
    // The index is stored before its range is tested, so idx changes even when the segment is then
    // refused.
    idx = bytes[0];
    return idx >= 1 && idx <= 127;
}

bool ads_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    if (tpart_idx != 0 || code != ORD_MARKER_ADS || num_bytes < 2 || bytes[0] != inst_idx_)
        return false;
    auto read_body = [&](const std::uint8_t*& bp, const std::uint8_t* end) {
        // Steps over the index byte, already compared with inst_idx_; without this read the index
        // would be taken for the level count.
        ord_read_big(bp, end, 1);
        int levels = static_cast<int>(ord_read_big(bp, end, 1));
        ord_read_packed_codes(bp, end, levels, [&](int i, int v) { set_int(DOads, i, 0, v); });
        int splits = static_cast<int>(ord_read_big(bp, end, 1));
        ord_read_packed_codes(bp, end, splits, [&](int i, int v) { set_int(DSads, i, 0, ORD_SPLIT_FROM_SEGMENT[v]); });
    };
    ord_read_segment_body(bytes, num_bytes, read_body, "ADS",
                          "Malformed ADS marker segment encountered. Marker segment is too small.");
    return true;
}

namespace {

// Bits 0-1 of a word hold the primary split; above them sits one 10-bit group for primary 1 or 2,
// or three for primary 3. A group keeps its own split in its low two bits, then two-bit codes for
// up to four children. Bits describing a band that does not exist must be zero: 0x25 passes
// (primary 1, group 9 with split 1), while 0x4 fails because its primary is 0.
bool decomp_well_formed(unsigned w)
{
    unsigned primary = w & 3;
    if (primary == 0)
        return w == 0;
    if (primary != 3 && (w >> 12) != 0)
        return false;
    int groups = primary == 3 ? 3 : 1;
    for (int k = 0; k < groups; ++k) {
        unsigned group = (w >> (2 + 10 * k)) & 0x3FF;
        unsigned split = group & 3;
        if ((split == 0 && (group >> 2) != 0) || ((split == 1 || split == 2) && (group >> 6) != 0))
            return false;
    }
    return true;
}

} // namespace

void ads_params::finalize(bool after_reading)
{
    if (after_reading)
        return;
    // Runs on across all records, since DSads is one flat list; restarting it for each j would
    // overwrite the splits of earlier levels.
    int next_split = 0;
    int word;
    for (int j = 0; get_int(Ddecomp, j, 0, word, false, false); ++j) {
        // Tested inside the loop, so an instance without any Ddecomp record is accepted whatever
        // its index.
        if (inst_idx_ < 1 || inst_idx_ > 127)
            ord_core_error("The `Ddecomp' attribute may be defined only for index values in the range 1 to 127.  "
                           "Perhaps your decomposition structure requires too many distinct ADS marker segments.");
        unsigned w = static_cast<unsigned>(word);
        if (!decomp_well_formed(w)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%X", w);
            ord_core_error("Encountered invalid `Ddecomp' attribute value", ", 0x", hex, ".");
        }
        // Reached only when a Ddecomp record exists, so lists supplied directly as DOads and DSads
        // are left alone otherwise.
        if (j == 0) {
            delete_unparsed_attribute(DOads);
            delete_unparsed_attribute(DSads);
        }
        unsigned primary = w & 3;
        int bands = primary == 3 ? 3 : (primary == 0 ? 0 : 1);
        bool any_split = false, any_further = false;
        for (int k = 0; k < bands; ++k) {
            unsigned group = (w >> (2 + 10 * k)) & 0x3FF;
            any_split |= group != 0;
            any_further |= (group >> 2) != 0;
        }
        // The deepest band decides for the whole level: 1 when no band is split again, 2 when some
        // band is, 3 when some child is split too.
        int sub_levels = !any_split ? 1 : (any_further ? 3 : 2);
        set_int(DOads, j, 0, sub_levels);
        if (sub_levels == 1)
            continue;
        // Bands go out from the highest group down, each split followed by its children, also
        // highest first, with unsplit ones listed as 0. Thus 0x25 gives three sub-levels and
        // appends 1, 0, 2, while 0xC00003 gives two and appends 3, 0, 0.
        for (int k = bands - 1; k >= 0; --k) {
            unsigned group = (w >> (2 + 10 * k)) & 0x3FF;
            unsigned split = group & 3;
            set_int(DSads, next_split++, 0, static_cast<int>(split));
            if (sub_levels == 3 && split != 0)
                for (int i = split == 3 ? 4 : 2; i >= 1; --i)
                    set_int(DSads, next_split++, 0, static_cast<int>((group >> (2 * i)) & 3));
        }
    }
}

int ads_params::generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx)
{
    if (inst_idx_ < 1 || inst_idx_ > 127 || tpart_idx != 0 || comp_idx_ >= 0)
        return 0;
    int levels = 0, splits = 0, v;
    while (get_int(DOads, levels, 0, v, false, false))
        ++levels;
    while (get_int(DSads, splits, 0, v, false, false))
        ++splits;
    if (levels == 0 && splits == 0)
        return 0;
    if (last_marked) {
        auto agree = [&](const char* name, int own) {
            int theirs_own = 0;
            while (last_marked->get_int(name, theirs_own, 0, v, false, false))
                ++theirs_own;
            // Runs to the longer of the two counts, so a surplus record on either side is compared
            // as well.
            for (int r = 0; r < (own > theirs_own ? own : theirs_own); ++r) {
                int a, b;
                if (!get_int(name, r, 0, a) || !last_marked->get_int(name, r, 0, b) || a != b)
                    return false;
            }
            return true;
        };
        if (agree(DOads, levels) && agree(DSads, splits))
            return 0;
    }
    ord_segment_writer w(out);
    w.begin_segment(ORD_MARKER_ADS);
    w.u8(static_cast<unsigned>(inst_idx_));
    w.u8(static_cast<unsigned>(levels));
    ord_write_packed_codes(w, levels, [&](int i) {
        get_int(DOads, i, 0, v, false, false);
        return v;
    });
    w.u8(static_cast<unsigned>(splits));
    ord_write_packed_codes(w, splits, [&](int i) {
        get_int(DSads, i, 0, v, false, false);
        return ORD_SPLIT_TO_SEGMENT[v & 3];
    });
    w.end_segment();
    return w.finish();
}
