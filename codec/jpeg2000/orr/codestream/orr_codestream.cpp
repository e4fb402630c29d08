/*
 * Gives the application its handle on a JPEG 2000 code-stream, for reading or for writing. The
 * handle holds one pointer to a heap-allocated state, which a `create` method makes and `destroy`
 * frees, and most methods forward to that state or set and read its fields. Except where a method
 * tests for null, it needs the state to exist. `flush`, `ready_for_flush` and `auto_flush` first
 * hold off the background job, then take the code-stream lock, and keep both until they return.
 * Settings that shape how the main header is read are stored before the input is opened, and a
 * restart copies the view settings out of the state before replacing them.
 */
#include "orr/codestream/orr_codestream.h"

#include <vector>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/ord_cs_thread_context.h"
#include "orr/codestream/packets/ord_precinct_server.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/messaging/orr_error.h"
#include "orr/orr_freed_memory.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_params.h"
#include "orr/threads/ord_thread_group.h"

namespace {

// An output operation given no environment on a code-stream that has a
// thread context still waits for a flush the background job is running, and
// the job's next flush waits for it. A flush that failed in the job is
// raised here, so that the failure is not lost when nothing else given the
// environment follows.
std::unique_lock<std::recursive_mutex> hold_background_flush(ord_codestream_state* cs, orr_thread_env* env)
{
    // With a live environment, or with no thread context, the lock returned is empty and owns
    // nothing, so callers can keep the result in either case.
    if (ord_live_env(env) || !cs->thread_context)
        return {};
    ord_cs_thread_context* context = cs->thread_context.get();
    std::unique_lock<std::recursive_mutex> held(context->lock);
    // The context's lock is already held here, so no background flush is running while the group's
    // failure flag is examined.
    if (ord_thread_group* g = context->get_group()) {
        bool failed;
        {
            // The flag is copied out in a scope of its own, so the group's lock is released before
            // `raise_failure` is called. If that throws, `held` is released by unwinding.
            std::lock_guard<std::mutex> lk(g->lock);
            failed = g->failed;
        }
        if (failed)
            g->raise_failure();
    }
    // Ownership moves to the caller. Its local must live for the whole operation, since dropping
    // it lets the background job flush again.
    return held;
}

} // namespace

// Opens a code-stream for reading. Only running out of memory is translated into this library's
// error; other exceptions pass through with `state_` already set, so `destroy` can still free the
// state.
void orr_codestream::create(
    orr_compressed_source* source, orr_thread_env* env, orr_interrupt* interrupt, std::int64_t memory_limit)
{
    try {
        state_ = new ord_codestream_state;
        // The interrupt and the limit go in before `create_input`, so that they are in force while
        // the input is opened. A limit of zero, which negative arguments also become, means no
        // limit: `booking::take` compares against it only when it is positive.
        state_->interrupt = interrupt;
        state_->precinct_record_limit = memory_limit > 0 ? memory_limit : 0;
        state_->create_input(source);
        ord_cs_setup_threads(state_, env);
    } catch (const std::bad_alloc&) {
        // This call does not return: it ends by throwing or by aborting, so a creation that failed
        // for lack of memory is not mistaken for a finished one.
        orr_report_allocation_failure("code-stream", "not enough memory to read the main header");
    }
}

void orr_codestream::create_without_pointers(
    orr_compressed_source* source, orr_thread_env* env, orr_interrupt* interrupt, std::int64_t memory_limit)
{
    try {
        state_ = new ord_codestream_state;
        state_->interrupt = interrupt;
        state_->precinct_record_limit = memory_limit > 0 ? memory_limit : 0;
        // Must be set before `create_input`, as it is the only thing that sets this method apart
        // from `create` for a source.
        state_->ignore_pointers = true;
        state_->create_input(source);
        ord_cs_setup_threads(state_, env);
    } catch (const std::bad_alloc&) {
        orr_report_allocation_failure("code-stream", "not enough memory to read the main header");
    }
}

bool orr_codestream::pointers_failed() const
{
    // Tolerates a missing state, so it can be asked after a creation that failed before the state
    // was made.
    return state_ != nullptr && state_->pointers_failed;
}

std::int64_t orr_codestream::get_first_tile_part_pos() const
{
    return state_ != nullptr ? state_->first_sot_pos : -1;
}

// Opens a code-stream for writing. The environment is not used here; threads are set up when
// `auto_flush` is called.
void orr_codestream::create(orr_params* siz, orr_compressed_target* target, orr_thread_env*)
{
    try {
        state_ = new ord_codestream_state;
        state_->create_output(siz, target);
    } catch (const std::bad_alloc&) {
        orr_report_allocation_failure("code-stream", "not enough memory to set up code-stream generation");
    }
}

void orr_codestream::flush(std::int64_t* layer_bytes, int num_layer_specs, std::uint16_t* layer_thresholds, bool,
    bool record_in_comseg, double, orr_thread_env* env, int flags)
{
    // The background hold is declared before the code-stream lock, so it is taken first and
    // released last. `ready_for_flush` and `auto_flush` keep the same order, and a method taking
    // both in the opposite order could deadlock with them.
    auto held = hold_background_flush(state_, env);
    ord_cs_lock lock(state_, env);
    state_->flush(layer_bytes, num_layer_specs, layer_thresholds, flags, record_in_comseg);
}

bool orr_codestream::ready_for_flush(orr_thread_env* env)
{
    auto held = hold_background_flush(state_, env);
    ord_cs_lock lock(state_, env);
    return state_->ready_for_flush();
}

void orr_codestream::auto_flush(int first_trigger, int trigger_interval, int first_incr_trigger,
    int incr_trigger_interval, std::int64_t* layer_bytes, int num_layer_specs, std::uint16_t* layer_thresholds, bool,
    bool, double, orr_thread_env* env, int flags)
{
    // The background job reads the specifications when it flushes.
    ord_cs_setup_threads(state_, env);
    // Comes after the thread set-up because the hold looks at the state's thread context, which
    // has to be settled by then.
    auto held = hold_background_flush(state_, env);
    ord_cs_lock lock(state_, env);
    // A structured target takes each precinct as soon as it is coded, so it
    // is flushed by the incremental triggers when they are given.
    if (state_->structured_target && first_incr_trigger > 0 && incr_trigger_interval > 0) {
        // Both values are replaced together, and only when both incremental ones are positive;
        // otherwise the ordinary triggers stand, even for a structured target.
        first_trigger = first_incr_trigger;
        trigger_interval = incr_trigger_interval;
    }
    state_->auto_flush(layer_bytes, num_layer_specs, layer_thresholds, first_trigger, trigger_interval, flags);
}

void orr_codestream::enable_restart()
{
    state_->enable_restart();
}

void orr_codestream::restart(orr_compressed_target* target, orr_thread_env*)
{
    state_->restart_output(target);
}

void orr_codestream::restart(orr_compressed_source* source, orr_thread_env* env)
{
    // The restrictions and appearance carry over to the new code-stream;
    // the component selection only when the component count is the same.
    ord_codestream_state* cs = state_;
    // Everything to be carried over is copied into locals before `restart_input`, which sets the
    // state up for the new source.
    const int discard = cs->discard_levels, layers = cs->max_apparent_layers, mode = cs->component_access_mode;
    const int old_components = cs->num_components;
    std::vector<int> selected;
    // `from_apparent` points into `components`, so subtracting the start of the array gives the
    // real index. If components 0 and 2 of three are visible, `selected` becomes {0, 2}. Indices
    // stay meaningful across the restart, where pointers into the old array would not.
    for (int n = 0; n < cs->num_apparent_components; n++)
        selected.push_back(static_cast<int>(cs->components[static_cast<size_t>(n)].from_apparent - cs->components.data()));
    const bool transpose = cs->transpose, vflip = cs->vflip, hflip = cs->hflip;
    cs->restart_input(source);
    // The saved indices are used only if the new stream has as many components as the old one and
    // the access mode was 0. Otherwise no selection is passed, but the discarded levels, the layer
    // limit and the mode still are.
    if (cs->num_components == old_components && mode == 0)
        apply_input_restrictions(static_cast<int>(selected.size()), selected.data(), discard, layers, nullptr, 0, env);
    else
        apply_input_restrictions(0, 0, discard, layers, nullptr, mode, env);
    change_appearance(transpose, vflip, hflip, env);
}

int orr_codestream::trans_out(
    std::int64_t max_bytes, std::int64_t* layer_bytes, int layer_bytes_entries, bool record_in_comseg, orr_thread_env* env)
{
    ord_cs_lock lock(state_, env);
    return state_->trans_out(max_bytes, layer_bytes, layer_bytes_entries, record_in_comseg);
}

void orr_codestream::set_min_slope_threshold(std::uint16_t threshold)
{
    state_->min_slope_threshold = threshold;
}

void orr_codestream::set_no_version_comment(bool no_comment)
{
    state_->no_version_comment = no_comment;
}

orr_codestream_comment orr_codestream::add_comment()
{
    // Without a state there is no list to append to, so an empty comment handle is returned
    // instead.
    if (state_ == nullptr)
        return orr_codestream_comment();
    return orr_codestream_comment(state_->comments.append());
}

bool orr_codestream::is_last_fragment() const
{
    return state_->writing && state_->writes_eoc;
}

std::int64_t orr_codestream::get_packet_bytes() const
{
    return state_->packet_bytes;
}

std::int64_t orr_codestream::get_packet_header_bytes() const
{
    return state_->packet_header_bytes;
}

void orr_codestream::destroy()
{
    delete state_;
    // Clearing the pointer makes a second `destroy` harmless, since deleting null does nothing. It
    // clears this handle's pointer only.
    state_ = nullptr;
}

void orr_codestream::share_buffering(orr_codestream other)
{
    ord_code_buffer_pool* pool = state_->buf_pool;
    // The peaks are tested, not the current use, so a pool that has handed out anything and got it
    // back still counts as used. This test comes before the one for an identical pool, so a used
    // pool is refused even when both code-streams already share it.
    if (pool->get_peak_groups() != 0 || pool->get_peak_structure_units() != 0)
        ord_core_error("You cannot use the `orr_codestream::share_buffering' function if the codestream object which "
                       "will be sharing another codestream's buffering has already allocated some internal resources.");
    ord_code_buffer_pool* target = other.state_->buf_pool;
    if (target == pool)
        return;
    // The server is detached while its old pool still exists, as dropping the reference may free
    // that pool. The new pool gets its reference before the state points to it, and the server is
    // attached last.
    state_->buf_servers[0].detach();
    pool->release_ref();
    target->add_ref();
    target->make_shared();
    state_->buf_pool = target;
    state_->buf_servers[0].attach(target);
}

std::int64_t orr_codestream::add_cache_allowance(int bytes)
{
    return state_->buf_pool->add_cache_allowance(bytes);
}

void orr_codestream::set_parked_precinct_limit(std::int64_t bytes)
{
    state_->parked_precinct_limit = std::max<std::int64_t>(bytes, 0);
}

std::int64_t orr_codestream::get_compressed_data_memory(bool get_peak) const
{
    const ord_code_buffer_pool* pool = state_->buf_pool;
    if (get_peak)
        return static_cast<std::int64_t>(pool->get_peak_groups()) * ORD_GROUP_BYTES;
    // Groups the buffer server holds in reserve are not counted: with 10 in use and 3 held, 7 are
    // reported. The peak above has no such deduction, so the two figures are not directly
    // comparable. Widening to 64 bits before multiplying avoids overflow.
    return static_cast<std::int64_t>(pool->get_groups_in_use() - state_->buf_servers[0].get_held_groups())
        * ORD_GROUP_BYTES;
}

std::int64_t orr_codestream::get_compressed_state_memory(bool get_peak) const
{
    const ord_code_buffer_pool* pool = state_->buf_pool;
    if (get_peak)
        return static_cast<std::int64_t>(pool->get_peak_structure_units()) * ORD_GROUP_BYTES;
    // The current figure adds the server's adjustment in bytes to the whole structure units; the
    // peak figure is made of units alone.
    return static_cast<std::int64_t>(pool->get_structure_units()) * ORD_GROUP_BYTES
        + state_->buf_servers[0].get_structure_adjustment();
}

std::int64_t orr_codestream::release_free_memory(std::int64_t min_free_bytes)
{
    std::int64_t freed = 0;
    // Free precinct storage is trimmed only when reading. The gain is measured as the drop in
    // `allocated_bytes`, and `min_free_bytes` does not affect it, being passed on to the buffer
    // pool alone.
    if (ord_precinct_server* precincts = state_->precinct_allocator.get(); precincts != nullptr && !state_->writing) {
        const std::int64_t before = precincts->allocated_bytes;
        precincts->trim_free();
        freed += before - precincts->allocated_bytes;
    }
    freed += state_->buf_pool->release_free_chunks(min_free_bytes);
    if (freed > 0)
        ord_note_freed_memory(freed);
    return freed;
}

std::int64_t orr_codestream::estimate_read_bytes(
    std::int64_t precincts, std::int64_t code_blocks, std::int64_t data_bytes)
{
    constexpr std::int64_t per_precinct
        = static_cast<std::int64_t>(sizeof(ord_precinct_state) + sizeof(ord_precinct_band));
    // A leaf and its share of the upper tag nodes, the record and its two
    // list entries, and the unused part of the block's last buffer.
    constexpr std::int64_t per_block = static_cast<std::int64_t>(sizeof(ord_block_tags) + sizeof(ord_tag_node) / 2
        + sizeof(ord_code_block_state) + sizeof(std::uint64_t) + 2 * sizeof(std::int64_t) + sizeof(ord_code_buffer));
    constexpr std::int64_t payload = ord_code_buffer::PAYLOAD_BYTES;
    const std::int64_t data = std::max<std::int64_t>(data_bytes, 0);
    // Negative counts are treated as zero. The added one covers a partly filled last buffer: data
    // filling exactly two payloads is counted as three buffers, and no data at all as one.
    return std::max<std::int64_t>(precincts, 0) * per_precinct + std::max<std::int64_t>(code_blocks, 0) * per_block
        + (data / payload + 1) * static_cast<std::int64_t>(sizeof(ord_code_buffer));
}

void orr_codestream::set_persistent()
{
    if (!state_->in)
        return;
    // The mode has to be chosen before any tile is opened; afterwards the call ends in an error.
    // For output the method has already returned without effect.
    if (state_->tiles_accessed)
        ord_core_error("You may only set the codestream object into its \"persistent\" mode prior to opening the first "
                       "tile.");
    state_->persistent = true;
}

void orr_codestream::set_resilient(bool expect_sops)
{
    // `resilient` and `fussy` are kept from being set together: this method, `set_fussy` and
    // `set_fast` each write both flags, so the last call wins. `expect_sops` is changed only here
    // and keeps its value when the mode changes.
    state_->resilient = true;
    state_->expect_sops = expect_sops;
    state_->fussy = false;
}

void orr_codestream::set_interrupt(orr_interrupt* interrupt)
{
    state_->interrupt = interrupt;
}

bool orr_codestream::stopped_in_header() const
{
    return state_ != nullptr && state_->stopped_in_header;
}

void orr_codestream::set_precinct_record_limit(std::int64_t bytes)
{
    state_->precinct_record_limit = bytes > 0 ? bytes : 0;
}

bool orr_codestream::take_memory_refusal()
{
    // Reading the flag also clears it, so each refusal is reported once and a later true means a
    // new one.
    const bool refused = state_->memory_refused;
    state_->memory_refused = false;
    return refused;
}

std::int64_t orr_codestream::get_precinct_record_bytes() const
{
    return state_->precinct_record_bytes;
}

void orr_codestream::set_fussy()
{
    state_->resilient = false;
    state_->fussy = true;
}

void orr_codestream::set_fast()
{
    state_->resilient = false;
    state_->fussy = false;
}

void orr_codestream::set_max_bytes(std::int64_t max_bytes, bool simulate_parsing, bool allow_periodic_trimming)
{
    // For output only the byte limit and the trimming choice are used; for input only the limit
    // and `simulate_parsing`.
    if (state_->writing) {
        state_->set_output_max_bytes(max_bytes, allow_periodic_trimming);
        return;
    }
    if (!state_->in)
        return;
    state_->simulate_parsing = simulate_parsing;
    // A stream that already ran out (a truncated main header) is not made
    // so by the limit.
    bool was_exhausted = state_->in->is_exhausted();
    // The input is compared before and after the limit is imposed, so that an error is raised only
    // when this limit is what exhausted it.
    state_->in->set_max_bytes(max_bytes);
    if (state_->in->is_exhausted() && !was_exhausted) {
        orr_error e("Orrery Core Error:\n");
        e << "Attempting to impose too small a limit on the number of code-stream bytes. ";
        // The message streams 32-bit numbers; larger limits are never too small.
        e << static_cast<int>(std::min<std::int64_t>(max_bytes, 0x7FFFFFFF));
        e << " bytes is insufficient to accomodate even the main header!";
    }
}

void orr_codestream::set_block_truncation(int factor)
{
    state_->block_truncation = std::max(factor, 0);
}

void orr_codestream::set_textualization(orr_message* target)
{
    if (target) {
        state_->siz->textualize_attributes(*target, -1, -1);
        target->flush(false);
    }
    // Stored even when null, which turns textualization off; the SIZ parameters are written out
    // first only when there is a target.
    state_->textualizer = target;
}

orr_params* orr_codestream::access_siz() const
{
    return state_->siz;
}

int orr_codestream::get_num_components(bool want_output) const
{
    // Output components are counted separately only in access mode 0. In other modes `want_output`
    // has no effect, here or in `get_bit_depth` and `get_signed`.
    if (want_output && state_->component_access_mode == 0)
        return state_->num_apparent_output_components;
    return state_->num_apparent_components;
}

int orr_codestream::get_bit_depth(int comp, bool want_output) const
{
    if (want_output && state_->component_access_mode == 0) {
        if (comp < 0 || comp >= state_->num_apparent_output_components)
            return 0;
        // The lookup takes two steps in the same array: entry `comp` supplies the real index, and
        // the entry at that index supplies the precision. If entry 0 maps to 2, the precision is
        // read from entry 2. `get_signed` follows the same path.
        int real = state_->output_components[static_cast<size_t>(comp)].from_apparent;
        return state_->output_components[static_cast<size_t>(real)].precision;
    }
    const ord_component_info* ci = state_->designated_component(comp, false);
    // A component that cannot be designated yields 0, the same answer as an output index out of
    // range.
    return ci ? ci->precision : 0;
}

bool orr_codestream::get_signed(int comp, bool want_output) const
{
    if (want_output && state_->component_access_mode == 0) {
        if (comp < 0 || comp >= state_->num_apparent_output_components)
            return false;
        int real = state_->output_components[static_cast<size_t>(comp)].from_apparent;
        return state_->output_components[static_cast<size_t>(real)].is_signed;
    }
    const ord_component_info* ci = state_->designated_component(comp, false);
    return ci ? ci->is_signed : false;
}

int orr_codestream::get_min_dwt_levels()
{
    // A stored value above 32 means the count is still to be worked out. It is then taken from the
    // COD parameters, or set to 32 where they do not give it, and kept, so later calls return it
    // directly.
    if (state_->min_dwt_levels > 32) {
        int levels = 32;
        orr_params* cod = state_->siz->access_cluster("COD");
        if (!cod || !cod->get_int("Clevels", 0, 0, levels))
            levels = 32;
        state_->min_dwt_levels = std::min(levels, 32);
    }
    return state_->min_dwt_levels;
}

int orr_codestream::get_num_tparts() const
{
    return state_->num_tparts_read;
}

int orr_codestream::get_max_tile_layers() const
{
    return state_->max_tile_layers;
}

std::int64_t orr_codestream::get_total_bytes(bool) const
{
    // Only the compression side records a main-header length, so for input
    // nothing is subtracted for it.
    if (!state_->in)
        return 0;
    return state_->in->get_offset() - state_->in->get_excluded_bytes();
}

orr_codestream_comment orr_codestream::get_comment(orr_codestream_comment prev) const
{
    // Walks the comment list: an empty handle asks for the first comment, and passing back each
    // result moves to the next.
    if (!prev.exists())
        return orr_codestream_comment(state_->comments.first());
    return orr_codestream_comment(prev.get_state()->next);
}

bool orr_codestream::input_ended_before_eoc() const
{
    return state_->input_ended_early;
}

void orr_codestream::set_timing_stats(int)
{
    // A steady clock is used, so changes to the system time cannot distort the intervals measured
    // by `get_timing_stats`. The argument is ignored.
    state_->creation_ticks
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
}

double orr_codestream::get_timing_stats(std::int64_t* num_samples, bool coder_only)
{
    std::int64_t now
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
    double elapsed = static_cast<double>(now - state_->creation_ticks) * 0.001;
    // Each call restarts the clock, even with `coder_only`, so the result covers the time since
    // the previous call or `set_timing_stats`. Ticks are milliseconds: 2500 of them give 2.5
    // seconds.
    state_->creation_ticks = now;
    if (num_samples) {
        *num_samples = 0;
        // Sums height times width over the components currently visible, so restrictions and
        // appearance changes can alter the count. With `coder_only` the count stays 0.
        if (!coder_only)
            for (int c = 0; c < get_num_components(); c++) {
                orr_dims d;
                get_dims(c, d);
                *num_samples += static_cast<std::int64_t>(d.size.y) * d.size.x;
            }
    }
    // The block coder's own timing belongs to the code-block layer.
    return coder_only ? 0.0 : elapsed;
}

bool orr_core_sample_alignment_checker(
    int overread_bytes, int prealign_bytes, int align_sample16, int align_sample32, bool silent, bool strict)
{
    const int theirs[4] = { overread_bytes, prealign_bytes, align_sample16, align_sample32 };
    const int ours[4] = { ORR_OVERREAD_BYTES, ORR_PREALIGN_BYTES, ORR_ALIGN_SAMPLES16, ORR_ALIGN_SAMPLES32 };
    bool ok = true;
    // Strict mode needs all four constants equal; otherwise the caller's may be smaller than the
    // library's. A caller's 16 against 32 here passes the loose test and fails the strict one,
    // while 64 against 32 fails both.
    for (int i = 0; i < 4; i++)
        ok = ok && (strict ? theirs[i] == ours[i] : theirs[i] <= ours[i]);
    if (ok || silent)
        return ok;
    static const char* const names[4][2] = {
        { "  `overread_bytes' = ", "; `ORR_OVERREAD_BYTES' = " },
        { "  `prealign_bytes' = ", "; `ORR_PREALIGN_BYTES' = " },
        { "  `align_sample16' = ", "; `ORR_ALIGN_SAMPLES16' = " },
        { "  `align_sample32' = ", "; `ORR_ALIGN_SAMPLES32' = " },
    };
    // Reached only on a mismatch when not silent. The message is gathered in `e` and raised when
    // it goes out of scope, so such a caller gets an exception, whereas a silent one gets false.
    orr_error e("Orrery Core Error:\n");
    e << "The core system was compiled with sample alignment constraints that are incompatible with those expected "
         "by the application, or another linked library.  You are receiving this error because a dangerous "
         "condition has arise due to changes in sample alignment constants such as `ORR_ALIGN_SAMPLE16' between "
         "the point at which the core system was compiled and the point at which another dependent element was "
         "compiled.  For debugging purposes, the call to `orr_core_sample_alignment_checker' has been invoked "
         "with:\n\t"
      << "  `strict' = " << (strict ? "true" : "false") << " while:\n\t";
    for (int i = 0; i < 4; i++)
        e << names[i][0] << theirs[i] << names[i][1] << ours[i] << "\n\t";
    return false;
}

void orr_report_allocation_failure(const char* subsystem, const char* text)
{
    {
        // The inner scope makes the error end, and so throw, before the abort is reached. The
        // abort guarantees that callers, which have no recovery code after this call, are not
        // returned to.
        orr_error e("Orrery Core Error:\n");
        e << "Memory allocation failure in sub-system \"" << subsystem << "\" with message: \"" << text << "\".";
    }
    std::abort(); // ending an error throws
}

const char* orr_get_core_version()
{
    return "v1.0";
}
