/*
 * Holds progression order changes as records of the Porder attribute and converts them to and from
 * POC marker segments. Parsing fills the records from the segment bytes, generation checks them
 * and writes them back, and copying shifts their component ranges. Both directions take the width
 * of the component fields from the component count in the SIZ cluster, so that count must be known
 * first. Records read for a tile are counted on the first instance of its list, which all
 * instances share.
 */
#include "orr/params/poc_params.h"

#include <algorithm>

#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"

poc_params::poc_params() : orr_params("POC", true, false, true)
{
    // The other methods address these fields by number: 0 first resolution, 1 first component, 2
    // layer end, 3 resolution end, 4 component end, 5 order. Changing the pattern means changing
    // them too.
    define_attribute(Porder,
                     "Progression changes: per record the first resolution level and first component (inclusive), "
                     "the layer, resolution and component upper bounds (exclusive), and the order for packets not "
                     "yet sequenced.",
                     "IIIII(LRCP=0,RLCP=1,RPCL=2,PCRL=3,CPRL=4)", ORD_ATTR_MULTI_RECORD);
}

bool poc_params::accepts_marker_segment(std::uint16_t code, int, const std::uint8_t*, int& idx)
{
    idx = -1;
    return code == ORD_MARKER_POC;
}

bool poc_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int)
{
    if (code != ORD_MARKER_POC)
        return false;
    int components = 0;
    if (orr_params* siz = access_cluster("SIZ"))
        siz->get_int(Scomponents, 0, 0, components);
    // Up to 256 components the two component fields take one byte each, above that two. A record
    // is thus 7 or 9 bytes long, and a body of 14 bytes holds two records in the short form. An
    // unknown count is treated as the short form.
    int comp_bytes = components > 256 ? 2 : 1;
    int record_bytes = 5 + 2 * comp_bytes;
    int records = num_bytes / record_bytes;
    poc_params* list = static_cast<poc_params*>(first_instance());
    if (tile_idx_ >= 0 && records > 0 && list != nullptr) {
        // A segment is taken whole or not at all. Subtracting from the limit, rather than adding
        // to the count, avoids overflow. passed_over_ limits the warning to one per list, and
        // records outside tiles are not counted.
        if (records > kMaxTileRecords - list->kept_records_) {
            if (!list->passed_over_)
                ord_core_warning("Tile ", tile_idx_, " holds more than ", kMaxTileRecords,
                    " progression changes (records of POC marker segments); the POC segments past them are passed "
                    "over.");
            list->passed_over_ = true;
            return false;
        }
        list->kept_records_ += records;
    }
    auto read_body = [&](const std::uint8_t*& bp, const std::uint8_t* end) {
        if (records == 0)
            throw ord_segment_too_small{};
        for (int r = 0; r < records; ++r) {
            set_int(Porder, r, 0, static_cast<int>(ord_read_big(bp, end, 1)));
            set_int(Porder, r, 1, static_cast<int>(ord_read_big(bp, end, comp_bytes)));
            set_int(Porder, r, 2, static_cast<int>(ord_read_big(bp, end, 2)));
            set_int(Porder, r, 3, static_cast<int>(ord_read_big(bp, end, 1)));
            int comp_end = static_cast<int>(ord_read_big(bp, end, comp_bytes));
            // One byte cannot hold 256, so 0 stands for it as an exclusive end.
            // generate_marker_segment does the reverse.
            if (comp_end == 0 && comp_bytes == 1)
                comp_end = 256;
            set_int(Porder, r, 4, comp_end);
            set_int(Porder, r, 5, static_cast<int>(ord_read_big(bp, end, 1)));
        }
    };
    ord_read_segment_body(bytes, num_bytes, read_body, "POC",
                          "Malformed POC marker segment encountered. Marker segment is too small.");
    return true;
}

int poc_params::generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx)
{
    int v;
    // Each instance answers only for the tile-part whose number equals its own index, and only if
    // it has a first record. Returning 0 means nothing was written.
    if (inst_idx_ != tpart_idx || !get_int(Porder, 0, 0, v, false, false))
        return 0;
    int records = 0;
    while (get_int(Porder, records, 0, v, false, false))
        ++records;
    // An object may leave out its segment when it repeats last_marked, which belongs to another
    // tile index. All six fields of each record must agree, and last_marked must have no further
    // record: two records here against three there are still written. A tile with a second
    // instance does not use this shortcut.
    if (last_marked && static_cast<poc_params*>(last_marked)->tile_idx_ != tile_idx_) {
        bool second = find_instance(tile_idx_, -1, 1) != nullptr && tile_idx_ >= 0;
        bool same = !second;
        for (int r = 0; same && r < records; ++r)
            for (int f = 0; same && f < 6; ++f) {
                int a, b;
                if (!get_int(Porder, r, f, a, false, false))
                    ord_core_error("Information required to write POC marker segment is not currently complete!");
                same = last_marked->get_int(Porder, r, f, b, false, false) && a == b;
            }
        if (same && !last_marked->get_int(Porder, records, 0, v, false, false))
            return 0;
    }
    int components = 0;
    if (orr_params* siz = access_cluster("SIZ"))
        siz->get_int(Scomponents, 0, 0, components);
    int comp_bytes = components > 256 ? 2 : 1;
    int limit = comp_bytes == 1 ? 256 : 16384;
    int profile = 2;
    if (orr_params* siz = access_cluster("SIZ"))
        siz->get_int(Sprofile, 0, 0, profile);
    if (profile == 4 || profile == 6)
        ord_core_error("Profile violation detected.  POC marker segments may not be included in 2K Digital Cinema "
                       "(CINEMA2K) or BROADCAST code-streams.  You should either modify the `Sprofile' attribute or "
                       "remove the `Porder' attribute.");
    if (profile == 9)
        ord_core_error("Profile violation detected.  POC marker segments may not be included in code-streams marked "
                       "with the \"long term storage\" digital cinema profile.");
    if ((profile == 5 || profile == 7 || profile == 8) && tile_idx_ >= 0)
        ord_core_error("Profile violation detected.  POC marker segments may not be included in tile-part headers of "
                       "Digital Cinema code-streams.  You should either remove the `Sprofile' attribute, or remove "
                       "the tile-specific `Porder' attribute.");
    ord_segment_writer w(out);
    w.begin_segment(ORD_MARKER_POC);
    for (int r = 0; r < records; ++r) {
        int f[6] = {0, 0, 0, 0, 0, 0};
        bool complete = true;
        for (int i = 0; i < 6; ++i)
            complete = get_int(Porder, r, i, f[i], false, false) && complete;
        // Completeness and ranges are checked only when bytes are really written. The length of a
        // record depends on comp_bytes alone, not on the values.
        if (w.writing()) {
            if (!complete)
                ord_core_error("Information required to write POC marker segment is not currently complete!");
            if (f[0] < 0 || f[0] >= 33)
                ord_core_error("Illegal lower bound, ", f[0], ", for resolution level indices in progression order "
                               "change attribute.  Legal range is from 0 to 32.");
            // Upper bounds are exclusive, so each must exceed its lower bound to cover at least
            // one level. A layer end of 0 is allowed further down, which lets the empty records
            // made by copy_with_transforms pass.
            if (f[3] <= f[0] || f[3] > 33)
                ord_core_error("Illegal upper bound (exclusive), ", f[3], ", for resolution level indices in "
                               "progression order change attribute.  Legal range is from the lower bound + 1 to 33.");
            if (f[1] < 0 || f[1] >= limit)
                ord_core_error("Illegal lower bound, ", f[1], ", for component indices in progression order change "
                               "attribute.  Legal range is from 0 to ", limit - 1, ".");
            if (f[4] <= f[1] || f[4] > limit)
                ord_core_error("Illegal upper bound (exclusive), ", f[4], ", for component indices in progression "
                               "order change attribute.  Legal range is from the lower bound + 1 to ", limit, ".");
            if (f[2] < 0 || f[2] >= 65536)
                ord_core_error("Illegal upper bound (exclusive), ", f[2], ", for layer indices in progression order "
                               "change attribute.  Legal range is from 0 to ", 65535, ".");
        }
        w.u8(static_cast<unsigned>(f[0]));
        w.put(static_cast<unsigned>(f[1]), comp_bytes);
        w.u16(static_cast<unsigned>(f[2]));
        w.u8(static_cast<unsigned>(f[3]));
        w.put(static_cast<unsigned>(f[4] == 256 && comp_bytes == 1 ? 0 : f[4]), comp_bytes);
        w.u8(static_cast<unsigned>(f[5]));
    }
    w.end_segment();
    return w.finish();
}

void poc_params::copy_with_transforms(orr_params* source, int skip_components, int, bool, bool, bool)
{
    int v;
    for (int r = 0; source->get_int(Porder, r, 0, v, false, false); ++r) {
        int f[6] = {0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 6; ++i)
            source->get_int(Porder, r, i, f[i], false, false);
        // Component numbers move down by the number skipped, and a start inside the skipped part
        // becomes 0. Skipping 2 turns the range 1 to 5 into 0 to 3.
        f[1] = f[1] > skip_components ? f[1] - skip_components : 0;
        f[4] -= skip_components;
        if (f[4] <= 0) {
            // No component left: an empty progression.
            f[4] = 1;
            f[2] = 0;
        }
        // The emptied record is kept, so later records keep their numbers. A range of 0 to 2 with
        // 2 skipped becomes 0 to 1 with layer end 0, which still satisfies the component check on
        // writing.
        for (int i = 0; i < 6; ++i)
            set_int(Porder, r, i, f[i]);
    }
}
