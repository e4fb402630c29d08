/*
 * Declares the progression-change attribute and decodes POC marker segments into it, one record of
 * six fields per change. The record size depends on the component count held by the SIZ cluster,
 * so SIZ has to be filled in before a segment is parsed.
 */
#include "jpeg2000/params/poc_params.h"

#include "jpeg2000/params/ord_param_markers.h"
#include "jpeg2000/params/ord_param_report.h"
#include "jpeg2000/params/ord_segment_reader.h"
#include "jpeg2000/params/orr_attribute_names.h"

poc_params::poc_params() : orr_params("POC", true, false, true)
{
    define_attribute(Porder,
                     "Progression changes: per record the first resolution level and first component (inclusive), "
                     "the layer, resolution and component upper bounds (exclusive), and the order for packets not "
                     "yet sequenced.",
                     "IIIII(LRCP=0,RLCP=1,RPCL=2,PCRL=3,CPRL=4)", ORD_ATTR_MULTI_RECORD);
}

bool poc_params::accepts_marker_segment(std::uint16_t code, int, const std::uint8_t*, int& idx)
{
    // A POC segment carries no component or table index, so -1 is reported.
    idx = -1;
    return code == ORD_MARKER_POC;
}

bool poc_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int)
{
    if (code != ORD_MARKER_POC)
        return false;
    // Stays 0 when there is no SIZ cluster, which selects one-byte component fields.
    int components = 0;
    if (orr_params* siz = access_cluster("SIZ"))
        siz->get_int(Scomponents, 0, 0, components);
    int comp_bytes = components > 256 ? 2 : 1;
    // Four one-byte or two-byte fields take 5 bytes and the two component bounds take the rest,
    // giving 7 or 9 bytes a record.
    int record_bytes = 5 + 2 * comp_bytes;
    // Rounds down, so 20 bytes at 7 a record give 2 records and leave 6 bytes for the check after
    // the loop.
    int records = num_bytes / record_bytes;
    const std::uint8_t* bp = bytes;
    const std::uint8_t* end = bytes + num_bytes;
    try {
        if (records == 0)
            throw ord_segment_too_small{};
        for (int r = 0; r < records; ++r) {
            set_int(Porder, r, 0, static_cast<int>(ord_read_big(bp, end, 1)));
            set_int(Porder, r, 1, static_cast<int>(ord_read_big(bp, end, comp_bytes)));
            set_int(Porder, r, 2, static_cast<int>(ord_read_big(bp, end, 2)));
            set_int(Porder, r, 3, static_cast<int>(ord_read_big(bp, end, 1)));
            int comp_end = static_cast<int>(ord_read_big(bp, end, comp_bytes));
            // One byte cannot hold the exclusive bound 256, so 0 stands for it.
            if (comp_end == 0 && comp_bytes == 1)
                comp_end = 256;
            set_int(Porder, r, 4, comp_end);
            set_int(Porder, r, 5, static_cast<int>(ord_read_big(bp, end, 1)));
        }
    } catch (const ord_segment_too_small&) {
        ord_core_error("Malformed POC marker segment encountered. Marker segment is too small.");
    }
    if (bp != end)
        ord_core_error("Malformed POC marker segment encountered. The final ", static_cast<int>(end - bp),
                       " bytes were not consumed!");
    return true;
}
