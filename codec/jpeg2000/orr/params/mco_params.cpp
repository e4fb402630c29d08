/*
 * Holds the ordered list of MCC indices that make up a multi-component transform and carries it to
 * and from the MCO marker segment. `Mnum_stages' governs how many `Mstages' records count, and
 * finalize ties it to `Mcomponents' in the SIZ parameters. Copying may also create an MCC instance
 * in the same parameter set, when the target keeps fewer components than the source.
 */
#include "orr/params/mco_params.h"

#include "orr/params/ord_param_markers.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/ord_segment_reader.h"
#include "orr/params/ord_segment_writer.h"
#include "orr/params/orr_attribute_names.h"

mco_params::mco_params() : orr_params("MCO", true, false, false)
{
    define_attribute(Mnum_stages,
                     "Number of transform stages. Default: 0 when `Mcomponents' is not 0.",
                     "I", 0);
    define_attribute(Mstages,
                     "MCC index of each stage, in order; the last stage produces the output components.",
                     "I", ORD_ATTR_MULTI_RECORD);
}

bool mco_params::accepts_marker_segment(std::uint16_t code, int, const std::uint8_t*, int& idx)
{
    // The segment carries no instance index, so -1 is reported.
    idx = -1;
    return code == ORD_MARKER_MCO;
}

bool mco_params::parse_marker_segment(std::uint16_t, int num_bytes, const std::uint8_t* bytes, int tpart_idx)
{
    if (tpart_idx != 0)
        return false;
    auto read_body = [&](const std::uint8_t*& bp, const std::uint8_t* end) {
        int stages = static_cast<int>(ord_read_big(bp, end, 1));
        // The count is stored even when it is 0, which records a transform without stages as
        // distinct from no MCO information.
        set_int(Mnum_stages, 0, 0, stages);
        for (int i = 0; i < stages; ++i)
            set_int(Mstages, i, 0, static_cast<int>(ord_read_big(bp, end, 1)));
    };
    ord_read_segment_body(bytes, num_bytes, read_body, "MCO",
                          "Malformed MCO marker segment encountered. Marker segment is too small.");
    return true;
}

void mco_params::finalize(bool after_reading)
{
    if (after_reading)
        return;
    int components = 0;
    // `Mcomponents' belongs to another cluster, so the SIZ values have to be set before this runs.
    // If the cluster or the value is missing, 0 remains and counts as no multi-component
    // transform.
    if (orr_params* siz = access_cluster("SIZ"))
        siz->get_int(Mcomponents, 0, 0, components);
    int stages;
    if (get_int(Mnum_stages, 0, 0, stages)) {
        if (components == 0)
            ord_core_error("You may not provide a value for the `Mnum_stages' attribute without also supplying a "
                           "non-zero number of MCT output components via the `Mcomponents' attribute.");
    } else if (components > 0) {
        // With output components but no stage count, an explicit 0 is stored, so that
        // generate_marker_segment finds a value and writes a segment.
        stages = 0;
        set_int(Mnum_stages, 0, 0, 0);
    } else {
        return;
    }
    int stage;
    // Looking up the last required record is enough to detect a list that is too short: with 3
    // stages, record 2 must exist. Surplus records are not reported, and the loops that use the
    // list stop at the stage count.
    if (stages > 0 && !get_int(Mstages, stages - 1, 0, stage))
        ord_core_error("The number of records supplied for the `Mstages' attribute must match the value identified "
                       "by `Mnum_stages'.");
}

int mco_params::generate_marker_segment(orr_output* out, orr_params* last_marked, int)
{
    int stages;
    if (comp_idx_ >= 0 || inst_idx_ != 0 || !get_int(Mnum_stages, 0, 0, stages, false, false))
        return 0;
    // The count is written as one byte.
    if (stages >= 256 || stages < 0)
        ord_core_error("Cannot write MCO marker segment; `Mnum_stages' value exceeds the limit of 255.");
    // The segment is left out when it would repeat the one last marked. Only the first `stages'
    // records are compared, so two empty lists are equal; a record missing on either side makes
    // them differ.
    if (last_marked) {
        int theirs, a, b;
        bool same = last_marked->get_int(Mnum_stages, 0, 0, theirs) && theirs == stages;
        for (int i = 0; same && i < stages; ++i)
            same = get_int(Mstages, i, 0, a) && last_marked->get_int(Mstages, i, 0, b) && a == b;
        if (same)
            return 0;
    }
    ord_segment_writer w(out);
    w.begin_segment(ORD_MARKER_MCO);
    w.u8(static_cast<unsigned>(stages));
    for (int i = 0; i < stages; ++i) {
        int v = 0;
        get_int(Mstages, i, 0, v);
        w.u8(static_cast<unsigned>(v));
    }
    w.end_segment();
    return w.finish();
}

void mco_params::copy_with_transforms(orr_params* source, int skip_components, int, bool, bool, bool)
{
    int stages;
    if (!source->get_int(Mnum_stages, 0, 0, stages))
        return;
    int n_new = 0, n_src = 0;
    if (orr_params* siz = access_cluster("SIZ"))
        siz->get_int(Scomponents, 0, 0, n_new);
    if (orr_params* siz = source->access_cluster("SIZ"))
        siz->get_int(Scomponents, 0, 0, n_src);
    int first = 0;
    if (skip_components > 0 || n_new != n_src) {
        // A null stage in front hands the kept components to the source's
        // first stage; further outputs are 0.
        orr_params* mcc_cluster = access_cluster("MCC");
        // Looks for the lowest MCC index from 1 to 255 that has no instance or an instance without
        // inputs. Only instances already in this parameter set are seen, so the source's MCC
        // instances have to be copied before this call, or their indices would look free.
        int i = 1;
        for (; i < 256; ++i) {
            orr_params* mcc = mcc_cluster ? mcc_cluster->find_instance(tile_idx_, -1, i) : nullptr;
            int v;
            if (!mcc || !mcc->get_int(Mstage_inputs, 0, 0, v, false, false))
                break;
        }
        orr_params* mcc = i < 256 && mcc_cluster ? mcc_cluster->access_instance(tile_idx_, -1, i) : nullptr;
        // The steps below use mcc unconditionally, so they rely on ord_core_error not returning.
        if (!mcc)
            ord_core_error("Unable to modify the existing multi-component transform to work with a reduced number of "
                           "codestream image components during transcoding.  Cannot create a taylored null transform "
                           "to interface the components, since all allowed MCC marker segment instance indices have "
                           "been used up already.");
        int skip = skip_components;
        mcc->set_int(Mstage_inputs, 0, 0, 0);
        mcc->set_int(Mstage_inputs, 0, 1, n_new - 1);
        int r = 0;
        auto output = [&](int a, int b) {
            mcc->set_int(Mstage_outputs, r, 0, a);
            mcc->set_int(Mstage_outputs, r++, 1, b);
        };
        // The kept components come first, because the stage maps its inputs to its outputs in
        // order. With 5 source components, 1 skipped and 3 kept, inputs 0-2 go to outputs 1-3,
        // followed by 0-0 and 4-4 for the dropped ones.
        output(skip, skip + n_new - 1);
        if (skip > 0)
            output(0, skip - 1);
        if (skip + n_new < n_src)
            output(skip + n_new, n_src - 1);
        // These counts must match the ranges above, as mcc_params::finalize demands: in the
        // example 3 inputs, and 3 + 1 + 1 = 5 outputs.
        mcc->set_int(Mstage_collections, 0, 0, n_new);
        mcc->set_int(Mstage_collections, 0, 1, n_src);
        // A matrix block with coefficient array 0 and offset vector 0; mct_params accepts only
        // indices from 1, so neither refers to a stored array.
        const int null_matrix[5] = {9, 0, 0, 0, 0};
        for (int f = 0; f < 5; ++f)
            mcc->set_int(Mstage_xforms, 0, f, null_matrix[f]);
        set_int(Mstages, 0, 0, i);
        first = 1;
    }
    // With a null stage in record 0 the source's stages move up by one, and the count stored last
    // includes it.
    for (int s = 0; s < stages; ++s) {
        int v;
        if (source->get_int(Mstages, s, 0, v))
            set_int(Mstages, first + s, 0, v);
    }
    set_int(Mnum_stages, 0, 0, stages + first);
}
