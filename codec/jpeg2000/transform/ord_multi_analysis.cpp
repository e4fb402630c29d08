/*
 * Takes image rows one at a time and turns them into code-stream component rows for wavelet
 * analysis or block coding, running the multi-component transform backwards. Setup builds the
 * transform, checks that each code-stream component can be traced from some output line, and
 * creates one push stage per component. A caller then fills the line it was handed and passes it
 * back through exchange_line, which copies the row back through the null blocks, removes offsets
 * and, where a colour transform is in use, holds the first three components until all have
 * arrived. Finished rows collect in a ring per component and go to the stage in batches. Only null
 * blocks can be traced back; any other block on the path leaves its component unfed and raises an
 * error.
 */
#include "jpeg2000/transform/ord_multi_analysis.h"

#include <algorithm>

#include "jpeg2000/messaging/orr_error.h"
#include "jpeg2000/ord_startup.h"
#include "jpeg2000/transform/ord_colour_transforms.h"
#include "jpeg2000/transform/orr_analysis.h"
#include "jpeg2000/transform/orr_encoder.h"
#include "jpeg2000/transform/orr_multi_synthesis.h"
#include "jpeg2000/transform/orr_roi_node.h"

namespace {

// The inner scope ends the error object before the last statement, and it is that ending which
// throws with the collected text.
[[noreturn]] void core_error(const char* text)
{
    {
        orr_error e("Orrery Core Error:\n");
        e << text;
    }
    throw -1; // not reached: ending an error throws
}

const char* const not_invertible_text
    = "Cannot perform forward multi-component transform based on the source image components supplied.  The "
      "multi-component transform is defined from the perspective of decompression (i.e., synthesis, or inverse "
      "transformation).  Not all of the defined transform blocks may be invertible.  Also, if the defined "
      "transform blocks do not use all codestream components to produce final output image components during "
      "decompression, it will not be possible to work back from the final image components to codestream "
      "components which can be subjected to spatial wavelet transformation and coding.  One of these conditions "
      "has been encountered with the configuration you are targeting during compression.";

void* samples_of(orr_sample_line& l)
{
    return l.get_samples();
}

// Subtracts the line's own offsets from its current row.
void remove_offsets(ord_mct_line& l)
{
    // The offsets are negated for one add_offset call and then restored, because the line needs
    // them again for its next row.
    const int rev = l.rev_offset;
    const float irrev = l.irrev_offset;
    l.rev_offset = -rev;
    l.irrev_offset = -irrev;
    l.add_offset();
    l.rev_offset = rev;
    l.irrev_offset = irrev;
}

// dst := src less src's offsets, in dst's form.
void copy_back(ord_mct_line& dst, const ord_mct_line& src)
{
    // The destination's offsets are only borrowed to carry the negated source offsets into the
    // copy. They must be restored, since remove_offsets later takes off the destination's own.
    const int rev = dst.rev_offset;
    const float irrev = dst.irrev_offset;
    dst.rev_offset = -src.rev_offset;
    dst.irrev_offset = -src.irrev_offset;
    dst.copy_from(src);
    dst.rev_offset = rev;
    dst.irrev_offset = irrev;
}

} // namespace

ord_multi_analysis::~ord_multi_analysis()
{
    // The stages use the engine's pool; they go first.
    for (orr_push_ifc& s : stages_)
        s.destroy();
}

std::int64_t ord_multi_analysis::create(
    orr_codestream codestream, orr_tile tile, int flags, int buffer_rows, orr_sample_pool* pool, orr_roi_source* roi)
{
    ord_initialise_codec(); // the colour-transform kernels
    xform_.pool = pool ? pool : &xform_.own_pool;
    xform_.pool->reset();
    started_ = false;
    xform_.construct(codestream, tile, flags, buffer_rows == 0 ? 1 : buffer_rows);
    // Checked before any stage is created, so a configuration that can't be inverted fails early.
    check_invertible();

    const int n_comps = xform_.num_codestream_components;
    stages_.resize(static_cast<size_t>(n_comps));
    for (int n = 0; n < n_comps; n++) {
        ord_mct_codestream_component& comp = xform_.components[n];
        orr_tile_component tc = tile.access_component(comp.comp_idx);
        orr_resolution res = tc.access_resolution();
        orr_dims dims;
        res.get_dims(dims);
        orr_roi_node* node = roi ? roi->acquire_node(comp.comp_idx, dims) : nullptr;
        const bool use_shorts = !comp.line.need_precision;
        // A resolution above level 0 is split further by an analysis stage. Level 0 has nothing
        // left to split, so its band goes straight to an encoder.
        if (res.get_res_level() > 0)
            stages_[size_t(n)] = orr_analysis::create(res, xform_.pool, use_shorts, 1.0f, node);
        else {
            int min_idx = 0;
            res.get_valid_band_indices(min_idx);
            stages_[size_t(n)] = orr_encoder(res.access_subband(min_idx), xform_.pool, use_shorts, 1.0f, node);
        }
    }
    xform_.allocate_lines();

    const int outputs = xform_.last_collection().num_lines;
    row_counters_.assign(static_cast<size_t>(std::max(outputs, 1)), 0);
    waiting_.assign(static_cast<size_t>(n_comps), false);
    // Without the delayed-start flag this loops until every stage reports that it has started;
    // with it, the first exchange_line call does that work.
    if (!(flags & ORR_MULTI_XFORM_DELAYED_START))
        while (!start(nullptr)) {
        }
    return static_cast<std::int64_t>(xform_.pool->get_bytes_allocated());
}

void ord_multi_analysis::check_invertible()
{
    // owner_ maps each code-stream component to the one output line that feeds it. If outputs 0, 1
    // and 2 trace to components 0, 0 and 2, the owners are 0, -1 and 2, and the missing owner of
    // component 1 raises the error.
    const int n_comps = xform_.num_codestream_components;
    owner_.assign(static_cast<size_t>(n_comps), -1);
    const ord_mct_collection& last = xform_.last_collection();
    for (int c = 0; c < last.num_lines; c++) {
        const int n = source_component(c);
        // A line read by several outputs is fed by the first.
        if (n >= 0 && owner_[size_t(n)] < 0)
            owner_[size_t(n)] = c;
    }
    for (int n = 0; n < n_comps; n++)
        if (owner_[size_t(n)] < 0)
            core_error(not_invertible_text);
}

int ord_multi_analysis::source_component(int comp) const
{
    // Walks from an output line towards the code stream. Output i of a null block stands for its
    // input i, and i is found from the line's position in the block's output array. The result is
    // -1 when the path meets a constant line, a block that isn't null or an output with no
    // matching input.
    const ord_mct_line* l = xform_.collections[xform_.num_collections - 1].lines[comp];
    while (l != nullptr && !l->is_constant && l->codestream_idx < 0) {
        const ord_multi_block* b = l->block;
        if (b == nullptr || !b->is_null_transform)
            return -1;
        const int i = static_cast<int>(l - b->outputs.get());
        l = i < b->num_inputs ? b->inputs[i] : nullptr;
    }
    return (l != nullptr && !l->is_constant) ? l->codestream_idx : -1;
}

void ord_multi_analysis::stop_queues(orr_thread_env*) {}

bool ord_multi_analysis::start(orr_thread_env* env)
{
    // May be called repeatedly until it returns true. Components that have started are skipped, so
    // a retry only touches the stages that were not ready.
    if (started_)
        return true;
    bool all = true;
    for (int n = 0; n < xform_.num_codestream_components; n++) {
        ord_mct_codestream_component& comp = xform_.components[n];
        orr_push_ifc& stage = stages_[size_t(n)];
        if (comp.started || !stage.exists())
            continue;
        if (stage.start(env))
            comp.started = true;
        else
            all = false;
    }
    started_ = all;
    return all;
}

const ord_mct_line* ord_multi_analysis::output_line(int comp) const
{
    // Returns null before the collections exist or for an index out of range, and the queries
    // below then answer with a default size or false.
    if (!xform_.collections || comp < 0 || comp >= xform_.collections[xform_.num_collections - 1].num_lines)
        return nullptr;
    return xform_.collections[xform_.num_collections - 1].lines[comp];
}

orr_coords ord_multi_analysis::get_line_size(int comp) const
{
    const ord_mct_line* l = output_line(comp);
    return l ? l->size : orr_coords();
}

bool ord_multi_analysis::line_needs_precision(int comp) const
{
    const ord_mct_line* l = output_line(comp);
    return l && l->need_precision;
}

bool ord_multi_analysis::line_is_reversible(int comp) const
{
    const ord_mct_line* l = output_line(comp);
    return l && l->reversible;
}

void ord_multi_analysis::deliver(int n, orr_thread_env* env)
{
    ord_mct_codestream_component& comp = xform_.components[n];
    if (comp.rows_left <= 0)
        core_error("Attempting to push more rows of a code-stream component than its tile-component holds.");
    // Counts the row just written and moves on in the ring. With a ring of 4 and 10 rows in all,
    // the stage is pushed 4, 4 and then 2 rows, the last batch going out because no rows are left.
    comp.rows_available++;
    comp.rows_left--;
    comp.next_pos = (comp.next_pos + 1) % comp.ring_size;
    if (comp.rows_available == comp.ring_size || comp.rows_left == 0) {
        // The ring's rows, oldest first.
        const int first = (comp.next_pos - comp.rows_available + comp.ring_size) % comp.ring_size;
        for (int r = 0; r < comp.rows_available; r++)
            stages_[size_t(n)].push(comp.ring[(first + r) % comp.ring_size], env);
        comp.rows_available = 0;
        comp.next_pos = 0;
    }
    // The line now points at the next free row of the ring, which is where the caller's next
    // samples will land.
    comp.line.line = comp.ring[comp.next_pos];
    comp.line.row_idx++;
}

void ord_multi_analysis::take_codestream_row(int n, orr_thread_env* env)
{
    if (!(xform_.use_ycc && n < 3)) {
        remove_offsets(xform_.components[n].line);
        deliver(n, env);
        return;
    }
    // The colour transform needs all three components of a row at once, so the first two to arrive
    // only set their flag and stay in their line buffers.
    waiting_[size_t(n)] = true;
    if (!waiting_[0] || !waiting_[1] || !waiting_[2])
        return;
    ord_mct_line* c[3];
    for (int k = 0; k < 3; k++) {
        c[k] = &xform_.components[k].line;
        remove_offsets(*c[k]);
    }
    const orr_sample_line& f = c[0]->line;
    // The first line decides the kernel and the width for all three, so they must share sample
    // size, form and width. Absolute samples take the reversible transform, the others the
    // irreversible one.
    const int entry = f.has_shorts() ? (f.is_absolute() ? ord_forward_rct16 : ord_forward_ict16)
                                     : (f.is_absolute() ? ord_forward_rct32 : ord_forward_ict_float);
    ord_colour_transform_table[entry](
        samples_of(c[0]->line), samples_of(c[1]->line), samples_of(c[2]->line), f.get_width());
    for (int k = 0; k < 3; k++) {
        waiting_[size_t(k)] = false;
        deliver(k, env);
    }
}

orr_sample_line* ord_multi_analysis::exchange_line(int comp, bool supplied, orr_thread_env* env)
{
    while (!start(env)) {
    }
    if (comp < 0 || comp >= xform_.last_collection().num_lines)
        return nullptr;
    ord_mct_line* l = xform_.last_collection().lines[comp];
    if (l->is_constant)
        return nullptr;
    const int n = source_component(comp);
    // Only the owning output feeds its component. Rows supplied on other outputs are counted but
    // go no further.
    const bool feeds = n >= 0 && owner_[size_t(n)] == comp;
    if (supplied && row_counters_[size_t(comp)] < l->size.y) {
        if (feeds && waiting_[size_t(n)])
            return nullptr; // the previous row is still held
        if (feeds) {
            // Back through the null blocks to the code-stream line.
            ord_mct_line* at = l;
            // The walk needs no checks of its own, because source_component has just followed the
            // same path and found every block null and every input present.
            while (at->codestream_idx < 0) {
                ord_multi_block* b = at->block;
                ord_mct_line* in = b->inputs[at - b->outputs.get()];
                copy_back(*in, *at);
                at = in;
            }
            take_codestream_row(n, env);
        }
        row_counters_[size_t(comp)]++;
    }
    if (row_counters_[size_t(comp)] >= l->size.y)
        return nullptr;
    // The line's buffer still holds a row waiting for its colour partners, so it can't be handed
    // out. With three components, supplying 0 and 1 returns null; once 2 is supplied all three are
    // delivered, and 0 and 1 can be fetched with supplied set to false.
    if (feeds && waiting_[size_t(n)])
        return nullptr;
    return &l->line;
}

// ---- the handle ----

std::int64_t orr_multi_analysis::create(orr_codestream codestream, orr_tile tile, orr_thread_env*,
    orr_thread_queue*, int flags, int buffer_rows, orr_sample_pool* pool, orr_roi_source* roi)
{
    // The pointer is stored before the inner create runs, so destroy can still free the state if
    // that call throws.
    state_ = new ord_multi_analysis;
    return state_->create(codestream, tile, flags, buffer_rows, pool, roi);
}

void orr_multi_analysis::destroy()
{
    // Clearing the pointer makes a second destroy do nothing.
    if (state_) {
        state_->stop_queues(nullptr);
        delete state_;
        state_ = nullptr;
    }
}

// This and the queries below use the state directly, so create must have been called first.
orr_sample_line* orr_multi_analysis::exchange_line(int comp, bool supplied, orr_thread_env* env)
{
    return state_->exchange_line(comp, supplied, env);
}

orr_coords orr_multi_analysis::get_size(int comp) const
{
    return state_->get_line_size(comp);
}

bool orr_multi_analysis::is_line_precise(int comp) const
{
    return state_->line_needs_precision(comp);
}

bool orr_multi_analysis::is_line_absolute(int comp) const
{
    return state_->line_is_reversible(comp);
}
