/*
 * Translates one stage of a multi-component transform between an MCC marker segment and four
 * attributes. The segment lists component indices block by block, while the attributes hold
 * inclusive ranges that run on over all blocks; `Mstage_collections' gives the counts needed to
 * divide them up again. Parsing therefore compresses indices into ranges, and generation expands
 * the ranges and deals the indices out in block order. finalize proves that ranges, counts and
 * transform records agree, which generation depends on for a consistent segment. Copying takes the
 * records over unchanged; adapting to a different number of components is done by mco_params.
 */
#include "orr/params/mcc_params.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"

mcc_params::mcc_params() : orr_params("MCC", true, false, true, false, true)
{
    define_attribute(Mstage_inputs,
                     "Input components of the stage, as inclusive index ranges.",
                     "II", ORD_ATTR_MULTI_RECORD);
    define_attribute(Mstage_outputs,
                     "Output components of the stage, as inclusive index ranges.",
                     "II", ORD_ATTR_MULTI_RECORD);
    define_attribute(Mstage_collections,
                     "Per transform block: number of input and of output components.",
                     "II", ORD_ATTR_MULTI_RECORD);
    define_attribute(Mstage_xforms,
                     "Per transform block: kind; coefficient array index (for DWT the kernel: 0 W9X7, 1 W5X3, "
                     "else an ATK index); offset vector index (0 none); for DWT the number of levels and the "
                     "transform origin, otherwise reversibility and 0.",
                     "(DEP=0,MATRIX=9,DWT=3,MAT=1000)IIII", ORD_ATTR_MULTI_RECORD);
}

bool mcc_params::accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx)
{
    if (code != ORD_MARKER_MCC || num_bytes < 3)
        return false;
    // The instance index follows a two-byte field, so three bytes are needed before it can be
    // read. Every index from 0 to 255 is accepted.
    idx = bytes[2];
    return true;
}

bool mcc_params::parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    if (tpart_idx != 0 || code != ORD_MARKER_MCC || num_bytes < 3 || bytes[2] != inst_idx_)
        return false;
    auto read_body = [&](const std::uint8_t*& bp, const std::uint8_t* end) {
        // z and y surround the instance index, which is skipped because it was matched above. Both
        // must be 0, meaning that the description is complete in this one segment;
        // generate_marker_segment writes them as 0 too.
        unsigned z = ord_read_big(bp, end, 2);
        ord_read_big(bp, end, 1);
        unsigned y = ord_read_big(bp, end, 2);
        if (z != 0 || y != 0)
            ord_core_error("Encountered MCC (Multi-component transform Component Collection) information which has "
                           "been split across multiple marker segments.  While this is not illegal, Orrery does not "
                           "currently support such massive multi-component transform descriptions.  It is a rare "
                           "application indeed that would need multiple marker segments.");
        int collections = static_cast<int>(ord_read_big(bp, end, 2));
        // These counters live outside the block loop, so the ranges of each block are appended
        // after those of the blocks before it instead of overwriting them.
        int input_records = 0, output_records = 0;
        // Reads a list of component indices as runs of consecutive indices,
        // one record each; returns the number of indices.
        auto read_runs = [&](const char* name, int& record) {
            unsigned count = ord_read_big(bp, end, 2);
            // The top bit of the count selects two-byte indices and the low 15 bits are the count
            // itself. For example 0x8003 announces three indices of two bytes each.
            int index_bytes = (count & 0x8000) ? 2 : 1;
            int n = static_cast<int>(count & 0x7FFF);
            int first = 0, last = 0;
            for (int i = 0; i < n; ++i) {
                int index = static_cast<int>(ord_read_big(bp, end, index_bytes));
                // Indices 3, 4, 5, 9 become the records (3,5) and (9,9), and the result is 4. A
                // repeated or descending index starts a new run, so the original order survives.
                // The test on i matters because last starts at 0, and a first index of 1 would
                // otherwise pass for a continuation.
                if (i > 0 && index == last + 1) {
                    last = index;
                    continue;
                }
                if (i > 0) {
                    set_int(name, record, 0, first);
                    set_int(name, record++, 1, last);
                }
                first = last = index;
            }
            // Stores the run still open when the list ends. An empty list stores no record and
            // returns 0, which the dimension check below rejects. Closing the run here also keeps
            // neighbouring blocks from being merged into one range.
            if (n > 0) {
                set_int(name, record, 0, first);
                set_int(name, record++, 1, last);
            }
            return n;
        };
        for (int c = 0; c < collections; ++c) {
            unsigned kind = ord_read_big(bp, end, 1);
            // Maps the segment's kinds 0, 1 and 3 to the attribute values 0 (DEP), 9 (MATRIX) and
            // 3 (DWT). Any other kind becomes -1 and is rejected once the block has been read.
            int type = kind == 0 ? 0 : kind == 1 ? 9 : kind == 3 ? 3 : -1;
            int inputs = read_runs(Mstage_inputs, input_records);
            int outputs = read_runs(Mstage_outputs, output_records);
            set_int(Mstage_collections, c, 0, inputs);
            set_int(Mstage_collections, c, 1, outputs);
            // Three packed bytes: the lowest is the coefficient array or kernel index, the middle
            // one the offset vector index, and the highest the level count or reversibility flag.
            // For a matrix block, 0x010203 means reversible, offset vector 2, coefficient array 3.
            unsigned t = ord_read_big(bp, end, 3);
            // A DWT block has six bits for its levels, which can express up to 63, so the check
            // below still has to limit them to 32. The other kinds use a single bit.
            int fourth = type == 3 ? static_cast<int>((t >> 16) & 0x3F) : static_cast<int>((t >> 16) & 1);
            // The four origin bytes are present only in DWT blocks; reading them for another kind
            // would put the cursor inside the next block.
            int origin = type == 3 ? ord_read_signed(bp, end, 4) : 0;
            // Only a matrix block may have different numbers of inputs and outputs.
            if (inputs == 0 || outputs == 0 || type < 0 || fourth > 32 || (type != 9 && inputs != outputs))
                ord_core_error("Malformed MCC marker segment encountered.  Invalid component collection dimensions, "
                               "transform type or number of DWT levels.");
            set_int(Mstage_xforms, c, 0, type);
            set_int(Mstage_xforms, c, 1, static_cast<int>(t & 0xFF));
            set_int(Mstage_xforms, c, 2, static_cast<int>((t >> 8) & 0xFF));
            set_int(Mstage_xforms, c, 3, fourth);
            set_int(Mstage_xforms, c, 4, origin);
        }
    };
    ord_read_segment_body(bytes, num_bytes, read_body, "MCC",
                          "Malformed MCC marker segment encountered.  Marker segment is too small.");
    return true;
}

void mcc_params::finalize(bool after_reading)
{
    // Parsed values are not checked again here; parse_marker_segment makes its own checks on the
    // dimensions, kind and level count of each block.
    if (after_reading)
        return;
    // Validates every range of one attribute and returns how many components they cover. Ranges
    // (0,2) and (5,5) give 3 + 1 = 4. Overlapping ranges are counted in full, since a component
    // may be listed more than once.
    auto listed = [&](const char* name, const char* message) {
        int total = 0, a, b;
        for (int r = 0; get_int(name, r, 0, a, false, false); ++r) {
            if (!get_int(name, r, 1, b, false, false) || a < 0 || a > b || b > 16383)
                ord_core_error(message);
            total += b - a + 1;
        }
        return total;
    };
    int inputs = listed(Mstage_inputs, "Illegal parameters supplied for `Mstage_inputs' attribute.  Component index "
                                       "ranges must have lower bounds which do not exceed their corresponding upper "
                                       "bounds, both of which must be in the range 0 to 16383.");
    int outputs = listed(Mstage_outputs, "Illegal parameters supplied for `Mstage_outputs' attribute.  Component "
                                         "index ranges must have lower bounds which do not exceed their corresponding "
                                         "upper bounds, both of which must be in the range 0 to 16383.");
    const char* malformed = "Malformed `Mstage_collections' attribute encountered in `mcc_params::finalize'.  ";
    const char* xforms = "Malformed `Mstage_xforms' attribute encountered in `mcc_params::finalize'.  ";
    // Summed in 64 bits, so that large counts in many records cannot wrap round and match the
    // listed totals by accident.
    std::int64_t sum_in = 0, sum_out = 0;
    int blocks = 0, n, m;
    for (; get_int(Mstage_collections, blocks, 0, n, false, false); ++blocks) {
        if (!get_int(Mstage_collections, blocks, 1, m, false, false) || n <= 0 || m <= 0)
            ord_core_error(malformed, "Each transform block must be assigned a strictly positive number of input and "
                                      "output components.");
        sum_in += n;
        sum_out += m;
    }
    // Generation walks the lists with one cursor per direction, so the block counts must use up
    // the lists exactly. With 4 listed inputs, blocks of 3 and 1 pass, but blocks of 3 and 2 do
    // not.
    if (sum_in != inputs || sum_out != outputs)
        ord_core_error(malformed, "The transform blocks must together consume all input components defined by "
                                  "`Mstage_inputs' (no more and no less) and produce all output components defined by "
                                  "`Mstage_outputs' (no more and no less).");
    int records = 0, f[5];
    for (; get_int(Mstage_xforms, records, 0, f[0], false, false); ++records) {
        for (int i = 1; i < 5; ++i)
            if (!get_int(Mstage_xforms, records, i, f[i], false, false))
                f[1] = -1;
        if (f[1] < 0 || f[1] > 255 || f[2] < 0 || f[2] > 255)
            ord_core_error(xforms, "Each record must have 5 fields, the second and third of which must lie in the "
                                   "range 0 to 255.");
        if (f[0] == 3 && (f[3] < 0 || f[3] > 32))
            ord_core_error(xforms, "The fourth field in a DWT record must contain a number of DWT levels in the range "
                                   "0 to 32.");
        // Applies to every kind except DWT, so a `MAT' record passes here; it is refused when the
        // segment is written.
        if (f[0] != 3 && ((f[3] != 0 && f[3] != 1) || f[4] != 0))
            ord_core_error(xforms, "The fourth field in a DEP or MATRIX record must hold one of the values 0 "
                                   "(irreversible) or 1 (reversible), with the fifth field equal to zero.");
    }
    if (records != blocks)
        ord_core_error(xforms, "The number of records in this attribute must be identical to the number of records in "
                               "`Mstage_collections'.");
}

int mcc_params::generate_marker_segment(orr_output* out, orr_params*, int tpart_idx)
{
    int v;
    // Without a transform record there is no stage to describe, and the instance produces no
    // segment.
    if (inst_idx_ > 255 || tpart_idx != 0 || comp_idx_ >= 0 || !get_int(Mstage_xforms, 0, 0, v))
        return 0;
    // The listed component indices, in order.
    auto list = [&](const char* name) {
        std::vector<int> out_list;
        int a, b;
        for (int r = 0; get_int(name, r, 0, a) && get_int(name, r, 1, b); ++r)
            for (int i = a; i <= b && i <= 16383; ++i)
                out_list.push_back(i);
        return out_list;
    };
    std::vector<int> inputs = list(Mstage_inputs), outputs = list(Mstage_outputs);
    // One width serves the whole segment: a single index of 256 or more, on either side, makes
    // every list use two-byte indices.
    int index_bytes = 1;
    for (const std::vector<int>* l : {&inputs, &outputs})
        for (int i : *l)
            if (i >= 256)
                index_bytes = 2;
    int blocks = 0;
    // The 11 fixed bytes are marker, length, the two zero fields, instance index and block count.
    // Each block adds a kind byte, two counts and three packed bytes, 8 in all, or 12 with the DWT
    // origin. One matrix block with 3 inputs and 3 outputs below 256 takes 11 + 6 + 8 = 25 bytes.
    std::int64_t size = 11 + static_cast<std::int64_t>(index_bytes) * static_cast<std::int64_t>(inputs.size() + outputs.size());
    for (; get_int(Mstage_xforms, blocks, 0, v); ++blocks)
        size += v == 3 ? 12 : 8;
    // The 16-bit length field covers everything but the two marker bytes, hence 65535 + 2.
    if (size > 65537)
        ord_core_error("Unable to write MCC (Multi-component transform Component Collection) marker segment, since "
                       "the amount of information is too large to fit within a single marker segment.  The "
                       "codestream syntax for this Part-2 marker segment allows the information to be split across "
                       "multiple marker segments, but this feature is not yet implemented in Orrery -- it is a rare "
                       "application indeed that should need this.");
    ord_segment_writer w(out);
    w.begin_segment(ORD_MARKER_MCC);
    w.u16(0);
    w.u8(static_cast<unsigned>(inst_idx_));
    w.u16(0);
    w.u16(static_cast<unsigned>(blocks));
    // These cursors persist across blocks, so each block continues in the lists where the previous
    // one stopped.
    std::size_t next_in = 0, next_out = 0;
    auto indices = [&](const std::vector<int>& l, std::size_t& next, int count) {
        w.u16(static_cast<unsigned>(count) | (index_bytes == 2 ? 0x8000u : 0u));
        // If a list runs short, zeros are written in its place, so the number of indices always
        // agrees with the count just written.
        for (int i = 0; i < count; ++i, ++next)
            w.put(next < l.size() ? static_cast<unsigned>(l[next]) : 0u, index_bytes);
    };
    for (int c = 0; c < blocks; ++c) {
        int f[5] = {0, 0, 0, 0, 0};
        for (int i = 0; i < 5; ++i)
            get_int(Mstage_xforms, c, i, f[i]);
        int kind = f[0] == 0 ? 0 : f[0] == 9 ? 1 : f[0] == 3 ? 3 : -1;
        // The unsupported kind is reported only while the writer is really writing. Otherwise a 0
        // stands in for it below, which leaves the length of the block unchanged.
        if (kind < 0 && w.writing())
            ord_core_error(
                "You can no longer generate a codestream which uses the `MAT' (`Mxform_MAT' in source code) option "
                "for the `Mstage_xforms' parameter attribute.  From Orrery v6.0, matrix-based multi-component "
                "transform blocks should use the `MATRIX' (`Mxform_MATRIX' in source code) identifier.  This change "
                "is designed to force awareness of the fact that the organization of matrix coefficients for "
                "reversible matrix decorrelation transforms has been altered, in order to comply with IS15444-2.  In "
                "particular, versions prior to v6.0 considered the coefficients for reversible (SERM) matrix "
                "transforms to have a transposed order, relative to that specified in the standard.  If you are "
                "trying to generate a codestream which employs only irreversible matrix transforms, you have simply "
                "to substitute `MATRIX' for `MAT'.  If you are working with reversible matrix multi-component "
                "transforms, you should first transpose the coefficient matrix.");
        w.u8(static_cast<unsigned>(kind < 0 ? 0 : kind));
        int n = 0, m = 0;
        get_int(Mstage_collections, c, 0, n);
        get_int(Mstage_collections, c, 1, m);
        indices(inputs, next_in, n);
        indices(outputs, next_out, m);
        // The order is the reverse of the field order, because parsing reads these three bytes as
        // one big-endian number with f[1] lowest.
        w.u8(static_cast<unsigned>(f[3]));
        w.u8(static_cast<unsigned>(f[2]));
        w.u8(static_cast<unsigned>(f[1]));
        if (f[0] == 3)
            w.u32(static_cast<std::uint32_t>(f[4]));
    }
    w.end_segment();
    return w.finish();
}

void mcc_params::copy_with_transforms(orr_params* source, int, int, bool, bool, bool)
{
    // Each attribute is paired with its number of fields per record, which the copy loop needs to
    // fetch complete records.
    static const std::pair<const char*, int> attributes[] = {
        {Mstage_inputs, 2}, {Mstage_outputs, 2}, {Mstage_collections, 2}, {Mstage_xforms, 5}};
    for (const auto& [name, fields] : attributes) {
        int v;
        // A record counts as present when its first field is, and the copy ends at the first
        // absent one. Other fields are copied only where the source has them.
        for (int r = 0; source->get_int(name, r, 0, v, false, false); ++r)
            for (int f = 0; f < fields; ++f)
                if (source->get_int(name, r, f, v, false, false))
                    set_int(name, r, f, v);
    }
}
