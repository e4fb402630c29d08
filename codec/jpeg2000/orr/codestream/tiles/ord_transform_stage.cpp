/*
 * Builds the list of multi-component transform stages from the code-stream parameters and works
 * out which stage inputs a chosen set of outputs needs. create_stages links the stages in
 * processing order, gives each block its index lists, resolves its coefficients when a tile is
 * given, and connects each output record to its block. apply_output_restrictions then walks from
 * the last stage to the first, as the inputs one stage requires decide which outputs of the stage
 * before are of interest. It can be run again for another selection, since it resets the marks it
 * derives. require_inputs_together may widen the first stage's result afterwards.
 */
#include "orr/codestream/tiles/ord_transform_stage.h"

#include <algorithm>
#include <cstdint>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/tiles/ord_kernel_steps.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"

namespace {

// The first limit holds for the inputs or outputs of one block, the second for the component
// indices of a whole stage.
constexpr int MAX_BLOCK_COMPONENTS = 16384;
constexpr int MAX_STAGE_COMPONENTS = 65535;

const char* const constraint_text
    = "Multi-component transform does not satisfy the constraints imposed by Part 2 of the JPEG2000 standard.  The "
      "first transform stage must touch every codestream image component (no more and no less), while subsequent "
      "stages must touch every component produced by the previous stage.";

const char* const ridiculous_text = "Multi-component transform stage appears to have a ridiculous number of component "
                                    "inputs or outputs -- greater than 65535!  Treating this as an error.";

// Walks the inclusive index ranges of `Mstage_inputs` or `Mstage_outputs`.
class ord_range_reader {
public:
    ord_range_reader(orr_params* obj, const char* name)
        : obj_(obj)
        , name_(name)
    {
    }
    // Returns the next index and loads a new record once the current range is used up; false means
    // the records have run out. Records (0, 2) and (5, 5) yield 0, 1, 2, 5. An end below its start
    // counts as a single index.
    bool next(int& value)
    {
        if (cur_ > last_) {
            int a = 0, b = 0;
            if (!obj_->get_int(name_, record_, 0, a, true, false) || !obj_->get_int(name_, record_, 1, b, true, false))
                return false;
            record_++;
            cur_ = a;
            last_ = (b < a) ? a : b;
        }
        // Checked per index as it is handed out, so a range is rejected only when a block really
        // reaches its bad part. The 64-bit counter can step past the largest int without overflow.
        if (cur_ < 0 || cur_ >= MAX_STAGE_COMPONENTS)
            ord_core_error(ridiculous_text);
        value = static_cast<int>(cur_++);
        return true;
    }

private:
    orr_params* obj_;
    const char* name_;
    int record_ = 0;
    std::int64_t cur_ = 0;
    std::int64_t last_ = -1;
};

// A field that is absent reads as 0, which the callers take as "none" or "not reversible".
int xform_field(orr_params* mcc, int record, int field)
{
    int v = 0;
    if (!mcc->get_int(Mstage_xforms, record, field, v, true, false))
        v = 0;
    return v;
}

// The MCT object of `inst` whose `size_name` holds `count`, or null.
orr_params* find_mct(orr_params* mct, int tile, int inst, const char* size_name, std::int64_t count)
{
    orr_params* obj = mct ? mct->access_instance(tile, -1, inst, true) : nullptr;
    int size = 0;
    // The stored size must equal the expected count exactly, so a caller that gets an object knows
    // how many coefficients it holds.
    if (!obj || !obj->get_int(size_name, 0, 0, size) || size != count)
        return nullptr;
    return obj;
}

// Field 0 is the transform kind, 1 the coefficient instance or wavelet kernel, 2 the offset
// instance, 3 the reversible flag or the number of wavelet levels, and 4 the wavelet's canvas
// origin. Paths that return early or match no kind leave is_null_transform untouched, though
// offsets may already be attached.
void resolve_transform(ord_transform_block& b, orr_params* siz, orr_params* mcc, orr_params* mct, int record,
    int tile, int cmct)
{
    int f[5];
    for (int k = 0; k < 5; k++)
        f[k] = xform_field(mcc, record, k);
    const int nk = b.num_inputs, mk = b.num_outputs;
    if (f[0] == ORD_MCT_MATRIX && f[3] != 0 && cmct == 0) {
        // Reversible matrices of streams without `Cmct' store their
        // coefficients transposed.
        f[0] = ORD_MCT_MAT;
        // The new kind is also written back to the parameter object, so a later read of this
        // record sees it too.
        mcc->set_int(Mstage_xforms, record, 0, ORD_MCT_MAT);
    }
    b.kind = f[0];
    // Offsets apply to outputs, hence the size check against the output count; this is done for
    // each kind of transform, including null ones.
    if (f[2] != 0) {
        b.offset_params = find_mct(mct, tile, f[2], Mvector_size, mk);
        if (!b.offset_params)
            ord_core_error("Unable to access the offset parameters identified by an `Mstage_xforms' parameter "
                           "attribute.  Specifically, there should be an `Mvector_size' attribute, with instance "
                           "index ",
                f[2], " and value ", mk,
                ", corresponding to the number of output components produced by the multi-component transform "
                "block in question.");
    }
    const bool is_matrix = (f[0] == ORD_MCT_MATRIX || f[0] == ORD_MCT_MAT);
    if (nk != mk && !(is_matrix && f[3] == 0))
        ord_core_error("Except for irreversible matrix-based decorrelation transforms, all multi-component transform "
                       "blocks described by the `Mstage_collections' and `Mstage_xforms' parameter attributes must "
                       "produce exactly one output component for each of their input components.");
    if (is_matrix) {
        b.is_reversible = f[3] != 0;
        // Three components need 9 coefficients when irreversible and 12 when reversible.
        // Reversible blocks have passed the equal-count check above, so nk and mk agree there.
        const std::int64_t count = static_cast<std::int64_t>(mk) * nk + (b.is_reversible ? nk : 0);
        // Instance 0 means that no matrix is named, so the block passes its inputs through, with
        // the offsets if there are any.
        if (f[1] == 0)
            return;
        orr_params* obj = find_mct(mct, tile, f[1], Mmatrix_size, count);
        if (!obj)
            ord_core_error("Unable to access the matrix parameters identified by an `Mstage_xforms' parameter "
                           "attribute.  Specifically, there should be an `Mmatrix_size' attribute, with instance "
                           "index ",
                f[1], " and value ", static_cast<int>(count),
                ", corresponding to the total number of coefficients required to describe the irreversible "
                "decorrelation transform or reversible SERM transform in question -- note that reversible "
                "transforms are described by M*(M+1) coefficients, where M is the number of input (or output) "
                "components.");
        b.is_null_transform = false;
        if (f[0] == ORD_MCT_MAT && b.is_reversible)
            b.old_mat_params = obj;
        else
            b.matrix_params = obj;
    } else if (f[0] == ORD_MCT_DEP) {
        b.is_reversible = f[3] != 0;
        // Only entries below the diagonal count: four components need 6, or 9 when reversible,
        // where three diagonal entries are added.
        const std::int64_t count
            = static_cast<std::int64_t>(nk) * (nk - 1) / 2 + (b.is_reversible ? nk - 1 : 0);
        if (f[1] == 0)
            return;
        orr_params* obj = find_mct(mct, tile, f[1], Mtriang_size, count);
        if (!obj)
            ord_core_error("Unable to access the matrix parameters identified by an `Mstage_xforms' parameter "
                           "attribute.  Specifically, there should be an `Mtriang_size' attribute, with instance "
                           "index ",
                f[1], " and value ", static_cast<int>(count),
                ", corresponding to the total number of coefficients in the lower triangular matrix which "
                "describes the dependency transform in question.  For irreversible dependency transforms, the "
                "matrix should not contain any diagonal entries.  For reversible dependency transforms, however, "
                "all but the first diagonal entries should also be included, as normalization factors for the "
                "integer predictors.");
        b.is_null_transform = false;
        b.triang_params = obj;
    } else if (f[0] == ORD_MCT_DWT && f[3] >= 1) {
        if (f[3] > 32)
            ord_core_error("A multi-component wavelet transform block may have at most 32 levels.");
        b.dwt_num_levels = f[3];
        b.dwt_canvas_origin = f[4];
        ord_kernel_description desc;
        // Kernel numbers 0 and 1 are passed on as they are; a larger number is passed as -1
        // together with the instance to look up.
        ord_get_kernel_steps(f[1] <= 1 ? f[1] : -1, f[1], siz, tile, desc);
        if (desc.num_steps < 1)
            ord_core_error("The kernel of a multi-component wavelet transform block has no lifting steps.");
        b.is_null_transform = false;
        b.is_reversible = desc.reversible;
        b.dwt_num_steps = desc.num_steps;
        b.dwt_symmetric = desc.symmetric;
        b.dwt_symmetric_extension = desc.symmetric_extension;
        // Steps and coefficients are copied into the block because `desc` is local to this branch.
        b.dwt_step_info = desc.steps;
        b.dwt_coefficients = desc.coefficients;
        orr_kernels kernels;
        kernels.init_from_steps(desc.num_steps, desc.steps.data(), desc.coefficients.data(), desc.symmetric,
            desc.symmetric_extension, desc.reversible);
        // These supports tell analyse_dwt_needs which low and high samples contribute to an
        // output. The half-length is not used.
        int half = 0;
        kernels.get_filter_taps(2, half, &b.dwt_synth_low_min, &b.dwt_synth_low_max);
        kernels.get_filter_taps(3, half, &b.dwt_synth_high_min, &b.dwt_synth_high_max);
        if (desc.reversible) {
            b.dwt_low_gain = b.dwt_high_gain = 1.0f;
        } else {
            b.dwt_low_gain = 1.0f / kernels.get_low_scale();
            b.dwt_high_gain = 0.5f / kernels.get_high_scale();
        }
    }
}

// Whole-sample symmetric reflection of `q` into [a, e).
int reflect(int q, int a, int e)
{
    // A range of one sample has nothing to reflect about, and the loop below would bounce between
    // its two ends without finishing.
    if (e - a <= 1)
        return a;
    // Each reflection keeps the parity of q, which analyse_dwt_needs relies on to keep low and
    // high samples apart. In [2, 6), 1 maps to 3 and 6 to 4; -3 goes to 7 first and then to 3.
    while (q < a || q >= e)
        q = (q < a) ? 2 * a - q : 2 * e - q - 2;
    return q;
}

int ceil_half(int v)
{
    // Widened so that adding 1 to the largest int does not overflow. 5 gives 3, 4 gives 2 and -3
    // gives -1.
    return static_cast<int>((static_cast<std::int64_t>(v) + 1) >> 1);
}

} // namespace

void ord_transform_stage::destroy_list(ord_transform_stage*& head, ord_transform_stage*& tail)
{
    // The head moves on before the node is deleted, as the link lives in the node itself.
    while (ord_transform_stage* s = head) {
        head = s->next;
        delete s;
    }
    head = tail = nullptr;
}

// Any old list is destroyed first, so head and tail stay null when there is no transform. A
// negative `t` stands for the main header: the structure is built and checked, but block
// coefficients are not resolved.
void ord_transform_stage::create_stages(ord_transform_stage*& head, ord_transform_stage*& tail, orr_params* siz,
    int t, int num_components, ord_component_info* components, int num_output_components,
    ord_output_component_info* output_components)
{
    destroy_list(head, tail);
    orr_params* mco = siz->access_cluster("MCO");
    orr_params* mco_obj = mco ? mco->access_instance(t, -1, 0, true) : nullptr;
    int num_stages = 0;
    if (!mco_obj || !mco_obj->get_int(Mnum_stages, 0, 0, num_stages) || num_stages <= 0)
        return;
    int cmct = 0;
    orr_params* cod = siz->access_cluster("COD");
    orr_params* cod_obj = cod ? cod->access_instance(t, -1, 0, true) : nullptr;
    // A missing attribute counts as 0, which makes resolve_transform treat reversible matrices as
    // stored transposed.
    if (!cod_obj || !cod_obj->get_int(Cmct, 0, 0, cmct))
        cmct = 0;
    orr_params* mcc = siz->access_cluster("MCC");
    orr_params* mct = siz->access_cluster("MCT");

    for (int s = 0; s < num_stages; s++) {
        int inst = 0, dummy = 0;
        orr_params* mcc_obj = nullptr;
        if (!mco_obj->get_int(Mstages, s, 0, inst, true, false) || !mcc
            || !(mcc_obj = mcc->access_instance(t, -1, inst, true))
            || !mcc_obj->get_int(Mstage_collections, 0, 0, dummy) || !mcc_obj->get_int(Mstage_collections, 0, 1, dummy))
            ord_core_error("Unable to access the description of stage ", s,
                " (starting from 0) in the multi-component transform for some tile (or in the main header).  Either "
                "the `Mstages' attribute contains insufficient entries, or no `Mstage_collections' attribute exists "
                "with the instance identifier provided by `Mstages'.");
        auto* stage = new ord_transform_stage;
        // The stage joins the list before its contents are checked, so if an error leaves this
        // function the list's owner can still free it through head.
        stage->prev = tail;
        if (tail)
            tail->next = stage;
        else
            head = stage;
        tail = stage;
        ord_transform_stage* prev = stage->prev;

        int nb = 0;
        // A record counts as a block only if both its input and its output count are present.
        for (int a, b; mcc_obj->get_int(Mstage_collections, nb, 0, a, true, false)
             && mcc_obj->get_int(Mstage_collections, nb, 1, b, true, false);)
            nb++;
        stage->num_blocks = nb;
        // Output records will hold pointers to these blocks, so the vector must keep this size
        // from here on.
        stage->blocks.resize(static_cast<size_t>(nb));
        // One pair of readers serves the whole stage: each block continues where the previous one
        // stopped, even in the middle of a range. The blocks must therefore be filled in record
        // order.
        ord_range_reader inputs(mcc_obj, Mstage_inputs), outputs(mcc_obj, Mstage_outputs);
        // Each stage output comes from one block, so a stage's blocks
        // produce at most 65535 outputs; their inputs are bounded likewise
        // (generously, as blocks may share inputs), so that a few header
        // bytes cannot ask for huge index arrays.
        std::int64_t total_inputs = 0, total_outputs = 0;
        for (int k = 0; k < nb; k++) {
            ord_transform_block& b = stage->blocks[static_cast<size_t>(k)];
            b.stage = stage;
            mcc_obj->get_int(Mstage_collections, k, 0, b.num_inputs, true, false);
            mcc_obj->get_int(Mstage_collections, k, 1, b.num_outputs, true, false);
            if (b.num_inputs < 1 || b.num_outputs < 1)
                ord_core_error("Multi-component transform blocks must each have a strictly positive number of inputs "
                               "and outputs, as identified by the `Mstage_collections' parameter attribute.");
            if (b.num_inputs > MAX_BLOCK_COMPONENTS || b.num_outputs > MAX_BLOCK_COMPONENTS)
                ord_core_error("Multi-component transform block identifies more input components or more output "
                               "components than the maximum number of image components in a codestream.  Seems "
                               "like an error!");
            total_inputs += b.num_inputs;
            total_outputs += b.num_outputs;
            if (total_outputs > MAX_STAGE_COMPONENTS || total_inputs > 16 * static_cast<std::int64_t>(MAX_STAGE_COMPONENTS))
                ord_core_error(ridiculous_text);
            b.input_indices.resize(static_cast<size_t>(b.num_inputs));
            b.required_inputs.assign(static_cast<size_t>(b.num_inputs), 0);
            b.output_indices.resize(static_cast<size_t>(b.num_outputs));
            for (int& v : b.input_indices) {
                if (!inputs.next(v))
                    ord_core_error("Insufficient input ranges supplied with`Mstage_inputs' codestream attribute to "
                                   "accommodate the dimensions supplied by an `Mstage_collections' attribute.");
                // The stage's size is its highest index plus one; gaps below it are found by the
                // `touched` check further down.
                stage->num_inputs = std::max(stage->num_inputs, v + 1);
            }
            for (int& v : b.output_indices) {
                if (!outputs.next(v))
                    ord_core_error("Insufficient output ranges supplied with`Mstage_inputs' codestream attribute to "
                                   "accommodate the dimensions supplied by an `Mstage_collections' attribute.");
                stage->num_outputs = std::max(stage->num_outputs, v + 1);
            }
            // Coefficients belong to a tile. For the main header the sizes and index lists are
            // enough to check the structure and find the subsampling references.
            if (t >= 0)
                resolve_transform(b, siz, mcc_obj, mct, k, t, cmct);
        }
        if (stage->num_inputs > MAX_STAGE_COMPONENTS || stage->num_outputs > MAX_STAGE_COMPONENTS)
            ord_core_error(ridiculous_text);
        if (prev && prev->num_outputs < stage->num_inputs) {
            // Outputs no block of the previous stage produces read as 0.
            ord_output_component_info blank;
            blank.apparent_idx = -1;
            prev->output_comp_info.resize(static_cast<size_t>(stage->num_inputs), blank);
            prev->num_outputs = stage->num_inputs;
        }
        // The last stage gets a record for each declared output, even those no block produces. If
        // it has more outputs than declared, the check after the loop rejects it.
        if (s == num_stages - 1)
            stage->num_outputs = std::max(stage->num_outputs, num_output_components);

        // -1 marks an input as not required; apply_output_restrictions replaces it with a running
        // number where needed.
        stage->input_required_indices.assign(static_cast<size_t>(stage->num_inputs), -1);
        ord_output_component_info blank;
        blank.apparent_idx = -1;
        stage->output_comp_info.assign(static_cast<size_t>(stage->num_outputs), blank);
        // Starts as the identity mapping, to be overwritten once outputs are restricted.
        for (int n = 0; n < stage->num_outputs; n++)
            stage->output_comp_info[static_cast<size_t>(n)].from_apparent = n;
        std::vector<std::uint8_t> touched(static_cast<size_t>(stage->num_inputs), 0);
        for (ord_transform_block& b : stage->blocks) {
            for (int v : b.input_indices)
                touched[static_cast<size_t>(v)] = 1;
            ord_component_info* candidate = nullptr;
            for (int j = 0; j < b.num_outputs; j++) {
                ord_output_component_info& rec = stage->output_comp_info[static_cast<size_t>(b.output_indices[j])];
                // This also catches an index listed twice within the same block, since the first
                // use has already set the pointer.
                if (rec.block)
                    ord_core_error("Multi-component transform stage contains multiple transform blocks which provide "
                                   "different definitions for the same stage output component.");
                rec.block = &b;
                rec.block_output_idx = j;
                // Output j takes its subsampling from input j. Outputs past the last input, or
                // whose input has no reference, reuse the latest one found.
                if (j < b.num_inputs) {
                    const int in = b.input_indices[static_cast<size_t>(j)];
                    // In the first stage the reference is the code-stream component itself; later
                    // stages inherit the one recorded by the stage before, so it carries through
                    // the whole chain.
                    ord_component_info* ref = prev ? prev->output_comp_info[static_cast<size_t>(in)].subsampling_ref
                                                   : (in < num_components ? components + in : nullptr);
                    if (ref)
                        candidate = ref;
                }
                rec.subsampling_ref = candidate;
                if (candidate)
                    for (int jj = j - 1; jj >= 0; jj--) {
                        ord_output_component_info& earlier
                            = stage->output_comp_info[static_cast<size_t>(b.output_indices[jj])];
                        if (earlier.subsampling_ref)
                            break;
                        earlier.subsampling_ref = candidate;
                    }
            }
        }
        // No input may be left unused: the first stage must match the component count exactly, and
        // a later one must take in at least what the previous stage produced.
        const bool all_touched = std::all_of(touched.begin(), touched.end(), [](std::uint8_t v) { return v != 0; });
        if (!all_touched || (!prev && stage->num_inputs != num_components)
            || (prev && stage->num_inputs < prev->num_outputs))
            ord_core_error(constraint_text);
    }

    if (tail->num_outputs > num_output_components)
        ord_core_error("The last stage of the multi-component transform may not produce more output components than "
                       "the number specified in the CBD marker segment (i.e. the `Mcomponents' value).");
    // After the check above, the last stage has exactly num_output_components records, so both
    // arrays can be indexed together.
    for (int n = 0; n < tail->num_outputs; n++) {
        ord_output_component_info& rec = tail->output_comp_info[static_cast<size_t>(n)];
        rec.precision = output_components[n].precision;
        rec.is_signed = output_components[n].is_signed;
        // Only the main header pass insists on a reference for each output, since image dimensions
        // are derived from it.
        if (t < 0 && !rec.subsampling_ref)
            ord_core_error("Although not strictly illegal, the present Part-2 codestream contains insufficient "
                           "information to determine the dimensions of all image components output by the "
                           "multi-component transform, based on main header marker segments.  The fact that this is "
                           "not illegal is almost certainly an oversight in the development of the Part-2 syntax, "
                           "but Orrery cannot work with such codestreams.");
    }
    // A count of 0 without a list selects all visible outputs, so a new list starts out
    // unrestricted.
    apply_output_restrictions(tail, output_components, 0, nullptr);
}

// Without a list the first `num_of_interest` visible outputs are selected, or all of them for 0.
// With a list its entries are selected, so an empty list selects nothing.
void ord_transform_stage::apply_output_restrictions(
    ord_transform_stage* last, ord_output_component_info* output_components, int num_of_interest, const int* list)
{
    for (ord_transform_stage* stage = last; stage; stage = stage->prev) {
        std::vector<ord_output_component_info>& recs = stage->output_comp_info;
        if (stage == last) {
            int visible = 0;
            for (int i = 0; i < stage->num_outputs; i++) {
                recs[static_cast<size_t>(i)].apparent_idx = output_components[i].apparent_idx;
                recs[static_cast<size_t>(i)].from_apparent = output_components[i].from_apparent;
                recs[static_cast<size_t>(i)].is_of_interest = false;
                if (recs[static_cast<size_t>(i)].apparent_idx >= 0)
                    visible++;
            }
            stage->num_apparent_outputs = visible;
            if (!list) {
                for (auto& r : recs)
                    r.is_of_interest = r.apparent_idx >= 0 && (num_of_interest == 0 || r.apparent_idx < num_of_interest);
            } else {
                for (int k = 0; k < num_of_interest; k++) {
                    // List entries are positions among the visible outputs and go through
                    // from_apparent to reach the real record. Entries out of range are skipped,
                    // and repeated ones have no further effect.
                    const int v = list[k];
                    if (v < 0 || v >= visible)
                        continue;
                    const int r = recs[static_cast<size_t>(v)].from_apparent;
                    if (r >= 0 && r < stage->num_outputs)
                        recs[static_cast<size_t>(r)].is_of_interest = true;
                }
            }
        } else {
            const ord_transform_stage* next = stage->next;
            int rank = 0;
            for (int i = 0; i < stage->num_outputs; i++) {
                ord_output_component_info& r = recs[static_cast<size_t>(i)];
                // The following stage was handled in the previous pass of the loop, so its
                // required inputs are up to date here.
                r.is_of_interest = i < next->num_inputs && next->input_required_indices[static_cast<size_t>(i)] >= 0;
                // Interesting outputs are numbered without gaps. If only 1 and 3 of four are
                // needed, apparent_idx becomes -1, 0, -1, 1 and from_apparent starts with 1, 3.
                r.apparent_idx = r.is_of_interest ? rank : -1;
                if (r.is_of_interest)
                    recs[static_cast<size_t>(rank++)].from_apparent = i;
            }
            stage->num_apparent_outputs = rank;
        }

        std::fill(stage->input_required_indices.begin(), stage->input_required_indices.end(), -1);
        stage->num_required_inputs = 0;
        for (ord_transform_block& b : stage->blocks) {
            std::fill(b.required_inputs.begin(), b.required_inputs.end(), 0);
            b.num_required_inputs = 0;
            int n = 0, highest = -1;
            for (int j = 0; j < b.num_outputs; j++) {
                ord_output_component_info& r = recs[static_cast<size_t>(b.output_indices[static_cast<size_t>(j)])];
                if (r.is_of_interest) {
                    // Numbers the wanted outputs within this block. Other records keep their old
                    // value, so it has a meaning only while is_of_interest is set.
                    r.block_interest_idx = n++;
                    highest = j;
                }
            }
            b.num_outputs_of_interest = n;
            // A block with no wanted output asks for no inputs, which lets whole blocks of earlier
            // stages drop out.
            if (n == 0)
                continue;
            // Any output of a matrix may depend on each input, so one wanted output makes all
            // inputs required.
            const bool matrix = !b.is_null_transform && (b.matrix_params || b.old_mat_params);
            if ((n == b.num_outputs && b.num_outputs == b.num_inputs) || matrix)
                std::fill(b.required_inputs.begin(), b.required_inputs.end(), 1);
            else if (!b.is_null_transform && b.triang_params) {
                // In a dependency transform, output i depends on no input after i, so the highest
                // wanted output sets the limit: if that is output 2, inputs 0 to 2 are required.
                for (int i = 0; i <= highest && i < b.num_inputs; i++)
                    b.required_inputs[static_cast<size_t>(i)] = 1;
            } else if (!b.is_null_transform && b.dwt_num_levels > 0)
                b.analyse_dwt_needs();
            else
                for (int i = 0; i < b.num_inputs && i < b.num_outputs; i++)
                    b.required_inputs[static_cast<size_t>(i)]
                        = recs[static_cast<size_t>(b.output_indices[static_cast<size_t>(i)])].is_of_interest ? 1 : 0;
            for (int i = 0; i < b.num_inputs; i++)
                if (b.required_inputs[static_cast<size_t>(i)]) {
                    b.num_required_inputs++;
                    // 0 is a temporary mark here. An input shared by several blocks is marked once
                    // for the stage, although each block counts it for itself.
                    stage->input_required_indices[static_cast<size_t>(b.input_indices[static_cast<size_t>(i)])] = 0;
                }
        }
        // Replaces the marks with running numbers in index order, which must wait until all blocks
        // have marked their inputs.
        for (int& v : stage->input_required_indices)
            if (v >= 0)
                v = stage->num_required_inputs++;
    }
}

// If any of the first `count` inputs is required, all of them become so, and the whole map is
// renumbered. With count 3, the map -1, 0, -1, 1 becomes 0, 1, 2, 3. The blocks' own
// required_inputs stay as they are.
void ord_transform_stage::require_inputs_together(ord_transform_stage* first, int count)
{
    if (!first || first->num_inputs < count)
        return;
    std::vector<int>& map = first->input_required_indices;
    if (std::none_of(map.begin(), map.begin() + count, [](int v) { return v >= 0; }))
        return;
    std::fill(map.begin(), map.begin() + count, 0);
    first->num_required_inputs = 0;
    for (int& v : map)
        if (v >= 0)
            v = first->num_required_inputs++;
}

// Traces wanted outputs back through the synthesis, finest level first. Inputs hold the remaining
// low band first, then the details from coarsest to finest, so they are assigned from the end.
// With origin 0, five inputs and two levels, the first level sets inputs 3 and 4, the second input
// 2, and the low band inputs 0 and 1.
void ord_transform_block::analyse_dwt_needs()
{
    const int n = num_inputs;
    const std::vector<ord_output_component_info>& recs = stage->output_comp_info;
    int a = dwt_canvas_origin, e = dwt_canvas_origin + n;
    std::vector<std::uint8_t> marks(static_cast<size_t>(n), 0), next(static_cast<size_t>(n), 0);
    for (int j = 0; j < num_outputs && j < n; j++)
        marks[static_cast<size_t>(j)] = recs[static_cast<size_t>(output_indices[static_cast<size_t>(j)])].is_of_interest;
    int end = n; // inputs from here on are assigned
    for (int lev = 0; lev < dwt_num_levels && e > a; lev++) {
        std::fill(next.begin(), next.begin() + (e - a), 0);
        for (int p = a; p < e; p++) {
            if (!marks[static_cast<size_t>(p - a)])
                continue;
            // Sample p is built from low samples at even positions and high samples at odd ones,
            // each within its filter's support. Positions outside the range are reflected back
            // into it.
            for (int q = p - dwt_synth_low_max; q <= p - dwt_synth_low_min; q++)
                if ((q & 1) == 0)
                    next[static_cast<size_t>(reflect(q, a, e) - a)] = 1;
            for (int q = p - dwt_synth_high_max; q <= p - dwt_synth_high_min; q++)
                if ((q & 1) != 0)
                    next[static_cast<size_t>(reflect(q, a, e) - a)] = 1;
        }
        // Finds the last odd position below e; the high samples are then assigned downwards from
        // there.
        const int top_odd = ((e - 1) & 1) ? e - 1 : e - 2;
        for (int p = top_odd; p >= a && end > 0; p -= 2)
            required_inputs[static_cast<size_t>(--end)] = next[static_cast<size_t>(p - a)];
        const int na = ceil_half(a), ne = ceil_half(e);
        // Even positions 2q become the outputs wanted from the next level. For range 5..9 the low
        // band is 3..4, read from positions 6 and 8.
        for (int q = na; q < ne; q++)
            marks[static_cast<size_t>(q - na)] = next[static_cast<size_t>(2 * q - a)];
        a = na;
        e = ne;
    }
    // What is left after the last level is the lowest band, which fills the inputs still
    // unassigned at the front.
    for (int p = e - 1; p >= a && end > 0; p--)
        required_inputs[static_cast<size_t>(--end)] = marks[static_cast<size_t>(p - a)];
}
