/*
 * Carries the per-level split codes of one table index between DFS marker segments and the `DSdfs'
 * attribute, translating them through one lookup table on parsing and another on generation. Both
 * directions serve only an instance without tile or component, and only tile-part 0. finalize
 * checks index and values when the attributes do not come from reading a codestream.
 */
#include "orr/params/dfs_params.h"

#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"

dfs_params::dfs_params() : orr_params("DFS", false, false, true, false, true)
{
    define_attribute(DSdfs,
                     "Primary split of each DWT level, highest first: B both, H horizontal, V vertical, X none.",
                     "(X=0,H=1,V=2,B=3)", ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
}

bool dfs_params::accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx)
{
    if (code != ORD_MARKER_DFS || num_bytes < 2)
        return false;
    // Low byte of the two-byte index field: bytes 0x00 0x05 select instance 5. Index 0 and
    // anything above 127 are refused.
    idx = bytes[1];
    return idx >= 1 && idx <= 127;
}

bool dfs_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    if (tpart_idx != 0 || tile_idx_ >= 0 || comp_idx_ >= 0 || code != ORD_MARKER_DFS || num_bytes < 2 ||
        bytes[1] != inst_idx_)
        return false;
    auto read_body = [&](const std::uint8_t*& bp, const std::uint8_t* end) {
        // Steps over the index, already matched above, so that the cursor stands on the level
        // count.
        ord_read_big(bp, end, 2);
        int levels = static_cast<int>(ord_read_big(bp, end, 1));
        ord_read_packed_codes(bp, end, levels, [&](int i, int v) { set_int(DSdfs, i, 0, ORD_SPLIT_FROM_SEGMENT[v]); });
    };
    ord_read_segment_body(bytes, num_bytes, read_body, "DFS",
                          "Malformed DFS marker segment encountered. Marker segment is too small.");
    return true;
}

void dfs_params::finalize(bool after_reading)
{
    if (after_reading)
        return;
    int value;
    for (int i = 0; get_int(DSdfs, i, 0, value, false, false); ++i) {
        // Tested inside the loop, so an instance without `DSdfs' records passes whatever its
        // index.
        if (inst_idx_ < 1 || inst_idx_ > 127)
            ord_core_error("The `DSdfs' attribute may be defined only for index values in the range 1 to 127.  "
                           "Perhaps your decomposition structure requires too many distinct DFS marker segments.");
        if (value < 0 || value > 3)
            ord_core_error("Illegal `DSdfs' attribute value encountered.  Legal values must be in the range 0 to 3.");
    }
}

int dfs_params::generate_marker_segment(orr_output* out, orr_params*, int tpart_idx)
{
    if (inst_idx_ < 1 || inst_idx_ > 127 || tile_idx_ >= 0 || comp_idx_ >= 0 || tpart_idx != 0)
        return 0;
    int levels = 0, v;
    // The count relies on get_int failing at the first absent record, even though the attribute is
    // defined as able to extrapolate.
    while (get_int(DSdfs, levels, 0, v, false, false))
        ++levels;
    ord_segment_writer w(out);
    w.begin_segment(ORD_MARKER_DFS);
    w.u16(static_cast<unsigned>(inst_idx_));
    w.u8(static_cast<unsigned>(levels));
    ord_write_packed_codes(w, levels, [&](int i) {
        get_int(DSdfs, i, 0, v, false, false);
        // The mask keeps the table index within 0 to 3 whatever value is stored.
        return ORD_SPLIT_TO_SEGMENT[v & 3];
    });
    w.end_segment();
    return w.finish();
}
