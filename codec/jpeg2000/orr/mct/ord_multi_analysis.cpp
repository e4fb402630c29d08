/*
 * Runs a tile's multi-component network backwards for compression. create() has the network built,
 * lets check_invertible() settle which block writes which line, and opens one forward stage per
 * code-stream component. A row given to exchange_line() marks its output line as holding a row,
 * and pump() then moves rows from block outputs to block inputs until they reach the code-stream
 * lines, where deliver() passes them on in batches. The holds_row flags are the shared state that
 * orders all this: a line is refilled only when its last row has moved on.
 */
#include "orr/mct/ord_multi_analysis.h"

#include <algorithm>

#include "orr/codestream/ord_cs_thread_context.h"
#include "orr/messaging/orr_error.h"
#include "orr/ord_startup.h"
#include "orr/mct/ord_colour_transforms.h"
#include "orr/dwt/orr_analysis.h"
#include "orr/subband/orr_encoder.h"
#include "orr/mct/orr_multi_synthesis.h"
#include "orr/samples/orr_roi_node.h"

namespace {

[[noreturn]] void core_error(const char* text)
{
    {
        // The inner scope matters: e gathers the text and throws when its lifetime ends at the
        // closing brace, so a call does not return to its caller.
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

const char* const exchange_without_env_text
    = "Attempting to invoke `orr_multi_analysis::exchange_line' on an object that was configured for asynchronous "
      "multi-threaded DWT processing, but without supplying a `orr_thread_env' reference!";

void* samples_of(orr_sample_line& l)
{
    return l.get_samples();
}

// dst := src less src's offsets, in dst's form.
void copy_back(ord_mct_line& dst, const ord_mct_line& src)
{
    // copy_from() works with dst's offsets, so for the time of the copy they are the negatives of
    // src's: with src.rev_offset 128, a sample of 130 comes back as 2. They are put back
    // afterwards because a later step takes dst's own offsets off the row.
    const int rev = dst.rev_offset;
    const float irrev = dst.irrev_offset;
    dst.rev_offset = -src.rev_offset;
    dst.irrev_offset = -src.irrev_offset;
    dst.copy_from(src);
    dst.rev_offset = rev;
    dst.irrev_offset = irrev;
}

} // namespace

ord_multi_analysis::~ord_multi_analysis() = default;

std::int64_t ord_multi_analysis::create(orr_codestream codestream, orr_tile tile, int flags, int buffer_rows,
    orr_sample_pool* pool, orr_roi_source* roi, orr_thread_env* env, orr_thread_queue* env_queue)
{
    ord_initialise_codec(); // the colour-transform kernels
    // Without a live environment no queue is made, and stop_queues() and finish() then return at
    // once.
    env_ = ord_live_env(env);
    if (env_) {
        queue_ = std::make_unique<orr_thread_queue>();
        if (!env_->attach_queue(queue_.get(), env_queue, nullptr))
            core_error("Failed to create thread queue inside `ord_multi_transform::construct'.  Possible cause is "
                       "that the thread group might not have been created first using `orr_thread_env::create', "
                       "before passing its reference to `orr_multi_analysis' or `orr_multi_synthesis'.  Another "
                       "possible cause is that the super-queue passed into the relevant `create' function was not "
                       "itself successfully added to the thread group first -- you should check the return return "
                       "value from `orr_thread_entity::attach_queue'.");
    }
    xform_.pool = pool ? pool : &xform_.own_pool;
    xform_.pool->reset();
    started_ = false;
    xform_.construct(codestream, tile, flags, buffer_rows == 0 ? 1 : buffer_rows);
    xform_.plan_buffers(flags, buffer_rows == 0 ? 1 : buffer_rows, env_, queue_.get(), true);
    // This needs the blocks that construct() has linked and must come before rows flow: it sets
    // block inputs to null where rows must not be written back.
    check_invertible();

    const int n_comps = xform_.num_codestream_components;
    for (int n = 0; n < n_comps; n++) {
        ord_mct_codestream_component& comp = xform_.components[n];
        orr_tile_component tc = tile.access_component(comp.comp_idx);
        orr_resolution res = tc.access_resolution();
        orr_dims dims;
        res.get_dims(dims);
        orr_roi_node* node = roi ? roi->acquire_node(comp.comp_idx, dims) : nullptr;
        // Rows pass from the line to the stage without conversion, so both must use the same
        // sample width; a line that needs precision rules out 16-bit samples.
        const bool use_shorts = !comp.line.need_precision;
        // A component served by jobs groups its encoders' queues under its
        // own, so that stopping it stops them too.
        orr_thread_queue* const stage_queue = comp.queue ? comp.queue.get() : queue_.get();
        // At resolution level 0 there is nothing left to decompose, so the rows go straight to the
        // encoder of the one valid subband.
        if (res.get_res_level() > 0)
            comp.push_ifc = orr_analysis::create(res, xform_.pool, use_shorts, 1.0f, node, env_, stage_queue);
        else {
            int min_idx = 0;
            res.get_valid_band_indices(min_idx);
            comp.push_ifc
                = orr_encoder(res.access_subband(min_idx), xform_.pool, use_shorts, 1.0f, node, env_, stage_queue);
        }
    }
    xform_.allocate_lines();
    // One component with its own queue is enough to make a live environment compulsory in
    // exchange_line(), as deliver() uses it to release and await buffers.
    several_buffers_ = false;
    for (int n = 0; n < n_comps; n++)
        several_buffers_ = several_buffers_ || xform_.components[n].queue;

    const int outputs = xform_.last_collection().num_lines;
    row_counters_.assign(static_cast<size_t>(std::max(outputs, 1)), 0);
    // start() returns false while some stage is not ready, so it is called until all have started.
    // With a delayed start the same loop in exchange_line() does this on the first call.
    if (!(flags & ORR_MULTI_XFORM_DELAYED_START))
        while (!start(env_)) {
        }
    return static_cast<std::int64_t>(xform_.pool->get_bytes_allocated());
}

// A line has one writer on the way back, and `fed` records that it has been found. Walking from
// the last block to the first means that a block's consumers have claimed its outputs before the
// block itself is asked whether it can be inverted, and the blocks' own checks rely on this.
void ord_multi_analysis::check_invertible()
{
    blocks_.clear();
    for (ord_multi_block* b = xform_.first_block; b; b = b->next)
        blocks_.push_back(b);
    refused_.assign(blocks_.size(), false);
    // The application writes every non-constant output line; a line that
    // several outputs share is written through the first of them.
    const ord_mct_collection& last = xform_.last_collection();
    feeds_.assign(static_cast<size_t>(last.num_lines), false);
    for (int c = 0; c < last.num_lines; c++) {
        ord_mct_line* l = last.lines[c];
        if (l && !l->is_constant && !l->fed) {
            l->fed = true;
            feeds_[size_t(c)] = true;
        }
    }
    // Back from the last block to the first: each input line is written by
    // its first consumer that can produce it; the others drop it.
    const char* explanation = nullptr;
    // Constant lines need no data, and a line already fed has its writer, so in both cases the
    // pointer is dropped. When two blocks consume one line, the later one in network order keeps
    // it.
    auto claim = [](ord_mct_line*& in) {
        if (!in)
            return;
        if (in->is_constant || in->fed)
            in = nullptr;
        else
            in->fed = true;
    };
    for (size_t k = blocks_.size(); k-- > 0;) {
        ord_multi_block* b = blocks_[k];
        if (b->is_null_transform) {
            for (int i = 0; i < b->num_inputs; i++) {
                const ord_mct_line& out = b->outputs[i];
                if (out.bypass || !out.fed || out.is_constant)
                    b->inputs[i] = nullptr; // nothing to copy back
                else
                    claim(b->inputs[i]);
            }
            continue;
        }
        // A refusal is not an error in itself, as another path may still reach the code-stream
        // lines. The explanation kept is that of the first refusal met, which is the last refused
        // block in network order.
        if (const char* why = b->check_invertible()) {
            refused_[k] = true;
            if (!explanation)
                explanation = why;
            // Taking `fed` back lets the check on feeds_ below see that rows given to these
            // outputs lead nowhere.
            for (int i = 0; i < b->num_outputs; i++)
                b->outputs[i].fed = false;
            for (int j = 0; j < b->num_inputs; j++)
                b->inputs[j] = nullptr;
            continue;
        }
        for (int j = 0; j < b->num_inputs; j++)
            claim(b->inputs[j]);
    }
    for (int c = 0; c < last.num_lines; c++)
        if (feeds_[size_t(c)] && !last.lines[c]->fed)
            feeds_[size_t(c)] = false; // its block cannot be run back: the rows are dropped
    for (int n = 0; n < xform_.num_codestream_components; n++)
        if (!xform_.components[n].line.fed) {
            orr_error e("Orrery Core Error:\n");
            e << not_invertible_text;
            if (explanation)
                e << "  The following additional explanation is available ---- " << explanation;
        }
}

void ord_multi_analysis::stop_queues(orr_thread_env* env)
{
    // An engine abandoned before its last row: the encoders' jobs that have
    // not started are dropped, those running end before this returns.
    if (!queue_ || !queue_->is_attached())
        return;
    // env may be null, as when destroy() calls this; the environment kept by create() then stands
    // in. It is set whenever queue_ exists.
    orr_thread_env* self = ord_live_env(env) ? env : env_;
    self->terminate(queue_.get());
}

void ord_multi_analysis::finish(orr_thread_env* env)
{
    if (!queue_ || !queue_->is_attached())
        return;
    // While any component still expects rows this does nothing, so it can be called after each row
    // and joins only when the last one is in.
    for (int n = 0; n < xform_.num_codestream_components; n++)
        if (xform_.components[n].rows_left > 0)
            return;
    orr_thread_env* self = ord_live_env(env) ? env : env_;
    if (!self->join(queue_.get()))
        self->check_failure(true);
}

// A pass tries every stage, without stopping at the first that is not ready. comp.started keeps a
// stage from being started twice in a later pass, and started_ makes further calls cheap.
bool ord_multi_analysis::start(orr_thread_env* env)
{
    if (started_)
        return true;
    bool all = true;
    for (int n = 0; n < xform_.num_codestream_components; n++) {
        ord_mct_codestream_component& comp = xform_.components[n];
        orr_push_ifc& stage = comp.push_ifc;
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
    // Null before the network exists and for an index out of range; the queries below turn that
    // into a default size or false.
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

// The row already lies in ring[next_pos], since comp.line.line points there. This advances the
// counters, passes the rows on when the ring or buffer is full or the last row is in, and aims the
// line at the next free slot.
void ord_multi_analysis::deliver(int n, orr_thread_env* env)
{
    ord_mct_codestream_component& comp = xform_.components[n];
    if (comp.rows_left <= 0)
        core_error("Attempting to push more rows of a code-stream component than its tile-component holds.");
    comp.rows_available++;
    comp.rows_left--;
    comp.next_pos = (comp.next_pos + 1) % comp.ring_size;
    if (ord_multi_queue* q = comp.queue.get()) {
        // A full buffer goes to the component's job; the next row needs a
        // buffer the job has pushed through already.
        if (comp.rows_available == comp.rows_per_buffer || comp.rows_left == 0) {
            q->release_buffer(env);
            comp.rows_available = 0;
            if (comp.rows_left > 0)
                q->wait_for_buffer(env);
        }
    } else if (comp.rows_available == comp.ring_size || comp.rows_left == 0) {
        // The ring's rows, oldest first.
        const int first = (comp.next_pos - comp.rows_available + comp.ring_size) % comp.ring_size;
        // With a ring of 4 and a last batch of 2 rows, next_pos is 2, so first = (2 - 2 + 4) % 4 =
        // 0 and slots 0 and 1 are pushed.
        for (int r = 0; r < comp.rows_available; r++)
            comp.push_ifc.push(comp.ring[(first + r) % comp.ring_size], env);
        comp.rows_available = 0;
        comp.next_pos = 0;
    }
    comp.line.line = comp.ring[comp.next_pos];
    comp.line.row_idx++;
}

bool ord_multi_analysis::run_block(size_t k)
{
    ord_multi_block* b = blocks_[k];
    if (refused_[k])
        return false;
    if (b->is_null_transform) {
        bool moved = false;
        for (int i = 0; i < b->num_inputs; i++) {
            ord_mct_line* in = b->inputs[i];
            ord_mct_line& out = b->outputs[i];
            // The lines of a null block move independently, so some may advance while others wait.
            // Testing that the input is free keeps a row not yet taken from being overwritten.
            if (in && out.holds_row && !in->holds_row) {
                copy_back(*in, out);
                out.holds_row = false;
                in->holds_row = true;
                moved = true;
            }
        }
        return moved;
    }
    // All fed outputs must hold the row and every input must be free.
    bool any = false;
    for (int i = 0; i < b->num_outputs; i++)
        if (b->outputs[i].fed) {
            if (!b->outputs[i].holds_row)
                return false;
            any = true;
        }
    for (int j = 0; j < b->num_inputs; j++)
        if (b->inputs[j] && b->inputs[j]->holds_row)
            return false;
    // Without a fed output there is no row to wait for, and the block would otherwise run whenever
    // its inputs were free, making up rows that nobody supplied.
    if (!any)
        return false;
    b->analyze();
    for (int i = 0; i < b->num_outputs; i++)
        b->outputs[i].holds_row = false;
    for (int j = 0; j < b->num_inputs; j++)
        if (b->inputs[j])
            b->inputs[j]->holds_row = true;
    return true;
}

bool ord_multi_analysis::take_codestream_rows(orr_thread_env* env)
{
    bool moved = false;
    // With the colour transform in use the first three components are held back until all three
    // hold a row, since the kernel rewrites the three rows together in place.
    const int first = xform_.use_ycc ? 3 : 0;
    for (int n = first; n < xform_.num_codestream_components; n++) {
        ord_mct_line& l = xform_.components[n].line;
        if (!l.holds_row)
            continue;
        l.remove_offset();
        l.holds_row = false;
        deliver(n, env);
        moved = true;
    }
    if (first == 3 && xform_.components[0].line.holds_row && xform_.components[1].line.holds_row
        && xform_.components[2].line.holds_row) {
        ord_mct_line* c[3];
        for (int k = 0; k < 3; k++) {
            c[k] = &xform_.components[k].line;
            c[k]->remove_offset();
        }
        const orr_sample_line& f = c[0]->line;
        // The form of the first line picks the kernel for all three, so they must agree in width
        // and kind: absolute samples take the RCT, the others the ICT.
        const int entry = f.has_shorts() ? (f.is_absolute() ? ord_forward_rct16 : ord_forward_ict16)
                                         : (f.is_absolute() ? ord_forward_rct32 : ord_forward_ict_float);
        ord_colour_transform_table[entry](
            samples_of(c[0]->line), samples_of(c[1]->line), samples_of(c[2]->line), f.get_width());
        for (int k = 0; k < 3; k++) {
            c[k]->holds_row = false;
            deliver(k, env);
        }
        moved = true;
    }
    return moved;
}

void ord_multi_analysis::pump(orr_thread_env* env)
{
    // Visiting the blocks from last to first lets a row cross the network in one pass. Handing
    // rows to the components frees lines that held a block up, hence further passes until one
    // changes nothing. run_block() stands before the `||` so that it is called for every block.
    for (bool moved = true; moved;) {
        moved = false;
        for (size_t k = blocks_.size(); k-- > 0;)
            moved = run_block(k) || moved;
        moved = take_codestream_rows(env) || moved;
    }
}

// With `supplied`, first takes the row written into the buffer returned earlier, then returns the
// buffer for the next one. Null means that comp is out of range, constant or finished, or that its
// last row still waits for rows of other components; in that case the caller supplies those and
// asks again.
orr_sample_line* ord_multi_analysis::exchange_line(int comp, bool supplied, orr_thread_env* env)
{
    env = ord_live_env(env);
    if (!env && several_buffers_)
        core_error(exchange_without_env_text);
    while (!start(env)) {
    }
    if (comp < 0 || comp >= xform_.last_collection().num_lines)
        return nullptr;
    ord_mct_line* l = xform_.last_collection().lines[comp];
    if (l->is_constant)
        return nullptr;
    const bool feeds = feeds_[size_t(comp)];
    if (supplied && row_counters_[size_t(comp)] < l->size.y && !(feeds && l->holds_row)) {
        // Rows of a line that feeds nothing are counted and dropped, so the application can treat
        // all its components alike.
        if (feeds) {
            l->holds_row = true;
            pump(env);
        }
        row_counters_[size_t(comp)]++;
        finish(env);
    }
    if (row_counters_[size_t(comp)] >= l->size.y || l->holds_row)
        return nullptr; // done, or the line's previous row still waits
    return &l->line;
}

// ---- the handle ----

std::int64_t orr_multi_analysis::create(orr_codestream codestream, orr_tile tile, orr_thread_env* env,
    orr_thread_queue* env_queue, int flags, int buffer_rows, orr_sample_pool* pool, orr_roi_source* roi)
{
    // state_ is set before anything can fail, so after a throw the engine is still there for
    // stop_queues() below and for destroy() later.
    state_ = new ord_multi_analysis;
    try {
        // Building the engine reads the tile's structures, which the group's
        // threads may be changing while they store code-blocks of other
        // tiles.
        ord_cs_lock lock(codestream.get_state(), env);
        return state_->create(codestream, tile, flags, buffer_rows, pool, roi, env, env_queue);
    } catch (...) {
        // Outside the lock: jobs already scheduled may be waiting for it.
        state_->stop_queues(env);
        throw;
    }
}

void orr_multi_analysis::destroy()
{
    if (state_) {
        // Jobs must have ended before the engine is deleted, as the queues and rings they work
        // with belong to it.
        state_->stop_queues(nullptr);
        delete state_;
        state_ = nullptr;
    }
}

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
