#include "orr/output/orr_stripe_decompressor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "orr/messaging/orr_error.h"
#include "orr/ord_startup.h"
#include "orr/output/ord_generic_transfer.h"
#include "orr/mct/ord_multi_synthesis.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/samples/orr_sample_line.h"

namespace {

const char* const lead_in = "Error in Orrery Stripe Decompressor:\n";

[[noreturn]] void stripe_error(const char* text)
{
    {
        orr_error e(lead_in);
        e << text;
    }
    throw -1; // not reached: ending an error throws
}

const char* const misuse_text
    = "Inappropriate use of `orr_stripe_decompressor' object.  Image component samples must not be processed by "
      "this object in such disproportionate fashion as to require the object to maintain multiple rows of open "
      "tile pointers!  See description of the `orr_stripe_decompressor::pull_line' interface function for more "
      "details on how to use it correctly.";

const char* const access_failed_text
    = "Attempt to open tile via `orr_codestream::access_tile' has failed, even though the call involved a "
      "blocking wait.  Something seems to have gone wrong internally.";

// A record from a free list, or a new one when the list is empty; its link
// is cleared.
template <class Record>
Record* take_record(Record*& free_list)
{
    Record* r = free_list;
    if (r)
        free_list = r->next;
    else
        r = new Record;
    r->next = nullptr;
    return r;
}

} // namespace

orr_stripe_decompressor::orr_stripe_decompressor() = default;

orr_stripe_decompressor::~orr_stripe_decompressor()
{
    reset(true);
}

void orr_stripe_decompressor::start(orr_codestream codestream, bool force_precise, bool want_fastest,
    orr_thread_env* env, orr_thread_queue* env_queue, int env_dbuf_height, int env_tile_concurrency, void*)
{
    ord_initialise_codec();
    if (codestream_.exists())
        stripe_error("You may not call `orr_stripe_decompressor::start' again without first calling `finish' or "
                     "`reset'.");
    codestream_ = codestream;
    force_precise_ = force_precise;
    want_fastest_ = want_fastest;
    num_components_ = codestream.get_num_components(true);
    orr_dims valid;
    codestream.get_valid_tiles(valid);
    current_tile_idx_ = valid.pos;
    tile_rows_left_ = std::max(valid.size.y, 0);
    tiles_across_ = std::max(valid.size.x, 0);
    all_done_ = false;
    if (tile_rows_left_ == 0 || tiles_across_ == 0)
        tile_rows_left_ = 0;
    env_ = env && env->exists() ? env : nullptr;
    if (env_ && !env_->attach_queue(&queue_, env_queue, nullptr))
        env_ = nullptr; // a queue of another group: decode on this thread
    bg_window_ = env_ && tile_rows_left_ > 0 ? valid : orr_dims();
    next_to_open_ = valid.pos;
    tile_rows_left_to_open_ = tile_rows_left_;
    extra_queued_tiles_ = 0;
    max_extra_queued_tiles_ = 0;
    dbuf_height_ = env_dbuf_height;
    if (env_) {
        // About one tile per two threads keeps every thread busy without
        // holding more tiles open than that needs.
        const int c = env_tile_concurrency > 0 ? env_tile_concurrency : (env_->get_num_threads() + 2) / 2;
        max_extra_queued_tiles_ = tiles_across_ < c ? tiles_across_ : c - 1;
    }

    components_ = std::make_unique<component_record[]>(static_cast<size_t>(std::max(num_components_, 1)));
    for (int c = 0; c < num_components_; c++) {
        component_record& comp = components_[c];
        comp.comp_idx = c;
        orr_dims dims;
        codestream.get_dims(c, dims, true);
        comp.pos_x = dims.pos.x;
        comp.width = dims.size.x;
        comp.image_rows_left = std::max(dims.size.y, 0);
        comp.bit_depth = std::abs(codestream.get_bit_depth(c, true));
        codestream.get_subsampling(c, comp.sub_sampling, true);
        comp.tile_rows_remaining = tile_rows_left_;
        comp.tile_row_idx = valid.pos.y;
        if (tile_rows_left_ > 0) {
            orr_dims td;
            codestream.get_tile_dims(valid.pos, c, td, true);
            comp.tile_row_rows_left = td.size.y;
            comp.max_tile_row_height = td.size.y;
            if (tile_rows_left_ > 1) {
                codestream.get_tile_dims(orr_coords(valid.pos.y + 1, valid.pos.x), c, td, true);
                comp.next_tile_row_height = td.size.y;
                comp.max_tile_row_height = std::max(comp.max_tile_row_height, td.size.y);
            }
        }
    }
}

bool orr_stripe_decompressor::finish()
{
    if (!codestream_.exists())
        return false;
    release_records();
    return all_done_;
}

void orr_stripe_decompressor::reset(bool free_memory)
{
    release_records();
    if (free_memory)
        while (tile_record* t = free_tiles_) {
            free_tiles_ = t->next;
            t->engine.destroy();
            delete t;
        }
}

void orr_stripe_decompressor::release_records()
{
    // With threads, every job of every tile is stopped first (those running
    // end), so the tiles below close with nothing else using the code-stream.
    orr_thread_env* const env = env_;
    const orr_codestream codestream = codestream_;
    if (env) {
        env->terminate(&queue_);
        // Tiles handed to the background opening that no record took are
        // closed (or their opening cancelled): the rest of the row of the
        // next tile to open and the rows below it up to the window. The
        // code-stream's background job ends before the records' tiles close
        // on this thread alone. Once a job of the group has failed, the
        // code-stream's lock raises that failure to every caller, which must
        // not happen here (this also runs in the destructor while the
        // failure unwinds): the background job is then stopped first and the
        // tiles closed without the environment.
        if (codestream.exists()) {
            const bool failed = env->check_failure(false);
            if (!failed)
                close_unreached_tiles(env);
            env->cs_terminate(codestream);
            if (failed)
                close_unreached_tiles(nullptr);
        }
        env_ = nullptr;
        bg_window_ = orr_dims();
    }
    // Every queue was detached with the decompressor's queue above (or with
    // the group, when that ended first).
    for (tile_queue** list : { &active_head_, &free_queues_ })
        while (tile_queue* q = *list) {
            *list = q->next;
            delete q;
        }
    active_tail_ = nullptr;
    extra_queued_tiles_ = 0;
    tile_rows_left_to_open_ = 0;
    components_.reset();
    num_components_ = 0;
    codestream_ = orr_codestream();
    for (tile_record** list : { &partial_tiles_, &closing_head_ })
        while (tile_record* t = *list) {
            close_tile(t);
            *list = t->next;
            t->queue = nullptr;
            t->next = free_tiles_;
            free_tiles_ = t;
        }
    closing_tail_ = nullptr;
}

void orr_stripe_decompressor::open_ahead(int last_row)
{
    while (bg_window_.size.y > 0 && bg_window_.pos.y <= last_row) {
        codestream_.open_tiles(orr_dims(bg_window_.pos, orr_coords(1, bg_window_.size.x)), true, env_);
        bg_window_.pos.y++;
        bg_window_.size.y--;
    }
}

void orr_stripe_decompressor::close_unreached_tiles(orr_thread_env* env)
{
    if (tile_rows_left_to_open_ <= 0 || next_to_open_.y >= bg_window_.pos.y)
        return;
    const int across = bg_window_.size.x;
    codestream_.close_tiles(
        orr_dims(next_to_open_, orr_coords(1, current_tile_idx_.x + across - next_to_open_.x)), env);
    if (bg_window_.pos.y > next_to_open_.y + 1)
        codestream_.close_tiles(orr_dims(orr_coords(next_to_open_.y + 1, current_tile_idx_.x),
                                    orr_coords(bg_window_.pos.y - next_to_open_.y - 1, across)),
            env);
}

bool orr_stripe_decompressor::stripe_ends_inside(int row) const
{
    for (int c = 0; c < num_components_; c++) {
        const component_record& comp = components_[c];
        if (row == current_tile_idx_.y) {
            if (comp.stripe_rows_left < comp.tile_row_rows_left)
                return true;
            continue;
        }
        // A later row: what the caller will probably pull there is the rest
        // of this stripe, else the recommended height, else this stripe.
        int rows = comp.stripe_rows_left - comp.tile_row_rows_left;
        if (rows <= 0)
            rows = comp.recommended_stripe_height;
        if (rows <= 0)
            rows = comp.stripe_rows_left;
        orr_dims td;
        codestream_.get_tile_dims(orr_coords(row, current_tile_idx_.x), c, td, true);
        if (rows < td.size.y)
            return true;
    }
    return false;
}

bool orr_stripe_decompressor::open_next_group()
{
    if (tile_rows_left_to_open_ <= 0)
        return false;
    const int row = next_to_open_.y;
    const int row_start = current_tile_idx_.x;
    const int count = next_to_open_.x == row_start && stripe_ends_inside(row) ? tiles_across_ : 1;
    open_ahead(row);

    // Buffer rows for the engines: half a tile row when the caller's stripes
    // take whole tile rows of a several-tiles-wide image, so that one half is
    // produced while the other is delivered.
    int buffer_rows = dbuf_height_ == 0 ? 1 : dbuf_height_;
    if (buffer_rows < 0 && tiles_across_ > 1) {
        bool covered = true;
        int tallest = 0;
        for (int c = 0; c < num_components_; c++) {
            const component_record& comp = components_[c];
            covered = covered
                && (row == current_tile_idx_.y ? comp.stripe_rows_left >= comp.tile_row_rows_left
                                               : comp.recommended_stripe_height >= comp.max_tile_row_height);
            orr_dims td;
            codestream_.get_tile_dims(orr_coords(row, row_start), c, td, true);
            tallest = std::max(tallest, td.size.y);
        }
        if (covered)
            buffer_rows = (tallest + 1) / 2;
    }

    tile_queue* q = take_record(free_queues_);
    q->first_tile = q->last_tile = nullptr;
    q->num_tiles = 0;
    // The queue is listed before anything can fail, so that `finish` and
    // `reset` find its tiles.
    if (active_tail_)
        active_tail_->next = q;
    else
        active_head_ = q;
    const bool extra = active_tail_ != nullptr;
    active_tail_ = q;
    const bool attached = env_->attach_queue(q, &queue_, nullptr, queue_sequence_);
    if (++queue_sequence_ < 0)
        queue_sequence_ = 0;
    int flags = (force_precise_ ? ORR_MULTI_XFORM_PRECISE : 0) | (want_fastest_ ? ORR_MULTI_XFORM_FAST : 0);
    if (dbuf_height_ != 0)
        flags |= ORR_MULTI_XFORM_MT_DWT;
    if (attached)
        flags |= ORR_MULTI_XFORM_DELAYED_START;

    // The group's records follow the last tile already queued.
    tile_record** link = &partial_tiles_;
    while (*link)
        link = &(*link)->next;
    for (int k = 0; k < count; k++) {
        const orr_coords idx = next_to_open_;
        if (++next_to_open_.x >= row_start + tiles_across_) {
            next_to_open_.x = row_start;
            next_to_open_.y++;
            tile_rows_left_to_open_--;
        }
        tile_record* t = take_tile_record();
        *link = t;
        link = &t->next;
        t->queue = q;
        if (!q->first_tile)
            q->first_tile = t;
        q->last_tile = t;
        q->num_tiles++;
        if (extra)
            extra_queued_tiles_++;
        t->tile = codestream_.access_tile(idx, true, env_);
        if (!t->tile.exists())
            stripe_error(access_failed_text);
        t->engine.create(codestream_, t->tile, env_, attached ? q : &queue_, flags, buffer_rows, &t->pool);
        set_up_tile_components(t, idx);
    }
    // Started together, the engines' first jobs are queued one tile after
    // the other.
    for (bool all = false; !all;) {
        all = true;
        for (tile_record* t = q->first_tile; t; t = t == q->last_tile ? nullptr : t->next)
            if (!t->engine.get_state()->start(env_))
                all = false;
    }
    return true;
}

void orr_stripe_decompressor::retire_queue(tile_queue* q)
{
    tile_queue** at = &active_head_;
    tile_queue* prev = nullptr;
    while (*at && *at != q) {
        prev = *at;
        at = &(*at)->next;
    }
    if (!*at)
        return;
    *at = q->next;
    if (active_tail_ == q)
        active_tail_ = prev;
    if (!prev)
        extra_queued_tiles_ -= q->next ? q->next->num_tiles : 0; // the following queue comes first now
    else
        extra_queued_tiles_ -= q->num_tiles;
    // Every row of its tiles has been delivered, so nothing of the queue
    // runs any more; terminating rather than joining also ends the queues of
    // stages that were never read to their end.
    env_->terminate(q);
    // Its tiles leave the partial list together for the closing list.
    tile_record** link = &partial_tiles_;
    while (*link && *link != q->first_tile)
        link = &(*link)->next;
    if (*link) {
        *link = q->last_tile->next;
        q->last_tile->next = nullptr;
        if (closing_tail_)
            closing_tail_->next = q->first_tile;
        else
            closing_head_ = q->first_tile;
        closing_tail_ = q->last_tile;
    }
    for (tile_record* t = q->first_tile; t; t = t == q->last_tile ? nullptr : t->next)
        t->queue = nullptr;
    q->first_tile = q->last_tile = nullptr;
    q->num_tiles = 0;
    q->next = free_queues_;
    free_queues_ = q;
}

void orr_stripe_decompressor::close_tile(tile_record* t)
{
    // The engine goes first: its stages refer to the tile's structures.
    t->engine.destroy();
    if (t->tile.exists())
        t->tile.close(env_, true);
    t->tile = orr_tile();
}

std::uint64_t orr_stripe_decompressor::get_sample_block_allocations() const
{
    std::uint64_t n = 0;
    for (const tile_record* list : { partial_tiles_, closing_head_, free_tiles_ })
        for (const tile_record* t = list; t; t = t->next)
            n += t->pool.get_block_allocations();
    return n;
}

int orr_stripe_decompressor::get_num_tile_records() const
{
    int n = 0;
    for (const tile_record* list : { partial_tiles_, closing_head_, free_tiles_ })
        for (const tile_record* t = list; t; t = t->next)
            n++;
    return n;
}

std::uint64_t orr_stripe_decompressor::get_sample_pool_bytes() const
{
    std::uint64_t n = 0;
    for (const tile_record* list : { partial_tiles_, closing_head_, free_tiles_ })
        for (const tile_record* t = list; t; t = t->next)
            n += t->pool.get_bytes_allocated();
    return n;
}

bool orr_stripe_decompressor::get_recommended_stripe_heights(
    int preferred_min, int absolute_max, int stripe_heights[], int* max_stripe_heights)
{
    if (!codestream_.exists())
        stripe_error("You may not call `orr_stripe_decompressor's `get_recommended_stripe_heights' function without "
                     "first calling the `start' function.");
    const int min_h = std::max(preferred_min, 1);
    const int max_h = std::max(absolute_max, min_h);
    const int limit = tiles_across_ == 1 ? min_h : max_h;
    if (num_components_ > 0 && components_[0].recommended_stripe_height == 0) {
        int m = 0;
        for (int c = 0; c < num_components_; c++) {
            components_[c].recommended_stripe_height = components_[c].max_tile_row_height;
            m = std::max(m, components_[c].max_tile_row_height);
        }
        if (limit < m) {
            const int k = (m - 1) / limit + 1;
            for (int c = 0; c < num_components_; c++)
                components_[c].recommended_stripe_height
                    = std::min(components_[c].max_tile_row_height / k + 1, limit);
        }
    }
    int t = 0;
    for (int c = 0; c < num_components_; c++) {
        stripe_heights[c] = components_[c].tile_row_rows_left;
        t = std::max(t, stripe_heights[c]);
        if (max_stripe_heights)
            max_stripe_heights[c] = components_[c].recommended_stripe_height;
    }
    if (limit < t) {
        const int k = (t - 1) / limit + 1;
        for (int c = 0; c < num_components_; c++)
            stripe_heights[c] = stripe_heights[c] / k + 1;
    }
    for (int c = 0; c < num_components_; c++)
        stripe_heights[c] = std::max(0,
            std::min({ stripe_heights[c], components_[c].recommended_stripe_height,
                components_[c].tile_row_rows_left }));
    return tiles_across_ > 1;
}

void orr_stripe_decompressor::prepare_pull(int buffer_type, void* const* bufs, void* interleaved,
    const int* stripe_heights, const int* sample_offsets, const int* sample_gaps, const int* row_gaps,
    const int* precisions, const bool* is_signed, const int* pad_flags, int default_precision, int min_precision,
    int max_precision, bool default_signed)
{
    const int sample_bytes = 1 << (buffer_type & 3);
    // One buffer for all components, which a stripe of no rows may leave
    // null.
    const bool one_buffer = bufs == nullptr;
    for (int c = 0; c < num_components_; c++) {
        component_record& comp = components_[c];
        comp.buffer_type = buffer_type;
        int gap;
        if (sample_gaps)
            gap = sample_gaps[c];
        else if (one_buffer && !sample_offsets)
            gap = num_components_;
        else
            gap = 1;
        comp.sample_gap = gap;
        comp.row_gap = row_gaps ? row_gaps[c] : gap * comp.width;
        if (one_buffer) {
            const int offset = sample_offsets ? sample_offsets[c] : c;
            comp.write_pos = interleaved
                ? static_cast<std::uint8_t*>(interleaved) + static_cast<std::ptrdiff_t>(offset) * sample_bytes
                : nullptr;
        } else
            comp.write_pos = static_cast<std::uint8_t*>(bufs[c]);
        comp.pad_flags = pad_flags ? pad_flags[c] : 0;
        comp.stripe_rows_left = std::max(stripe_heights[c], 0);
        comp.precision = std::clamp(precisions ? precisions[c] : default_precision, min_precision, max_precision);
        comp.is_signed = is_signed ? is_signed[c] : default_signed;
    }
}

bool orr_stripe_decompressor::pull_line(std::uint8_t** bufs, const int* heights, const int* sample_gaps,
    const int* row_gaps, const int* precisions, const int* pad_flags, int prefs)
{
    if (!codestream_.exists())
        return false;
    prepare_pull(buf_bytes, reinterpret_cast<void* const*>(bufs), nullptr, heights, nullptr, sample_gaps, row_gaps,
        precisions, nullptr, pad_flags, 8, 1, 8, false);
    return pull_common(prefs);
}

bool orr_stripe_decompressor::pull_line(std::int16_t** bufs, const int* heights, const int* sample_gaps,
    const int* row_gaps, const int* precisions, const bool* is_signed, const int* pad_flags, int prefs)
{
    if (!codestream_.exists())
        return false;
    prepare_pull(buf_words, reinterpret_cast<void* const*>(bufs), nullptr, heights, nullptr, sample_gaps, row_gaps,
        precisions, is_signed, pad_flags, 16, 1, 16, true);
    return pull_common(prefs);
}

bool orr_stripe_decompressor::pull_line(std::int32_t** bufs, const int* heights, const int* sample_gaps,
    const int* row_gaps, const int* precisions, const bool* is_signed, const int* pad_flags, int prefs)
{
    if (!codestream_.exists())
        return false;
    prepare_pull(buf_ints, reinterpret_cast<void* const*>(bufs), nullptr, heights, nullptr, sample_gaps, row_gaps,
        precisions, is_signed, pad_flags, 32, 1, 32, true);
    return pull_common(prefs);
}

bool orr_stripe_decompressor::pull_line(float** bufs, const int* heights, const int* sample_gaps,
    const int* row_gaps, const int* precisions, const bool* is_signed, const int* pad_flags, int prefs)
{
    if (!codestream_.exists())
        return false;
    prepare_pull(buf_floats, reinterpret_cast<void* const*>(bufs), nullptr, heights, nullptr, sample_gaps, row_gaps,
        precisions, is_signed, pad_flags, 0, -64, 64, true);
    return pull_common(prefs);
}

bool orr_stripe_decompressor::pull_line(std::uint8_t* buffer, const int* heights, const int* sample_offsets,
    const int* sample_gaps, const int* row_gaps, const int* precisions, const int* pad_flags, int prefs)
{
    if (!codestream_.exists())
        return false;
    prepare_pull(buf_bytes, nullptr, buffer, heights, sample_offsets, sample_gaps, row_gaps, precisions, nullptr,
        pad_flags, 8, 1, 8, false);
    return pull_common(prefs);
}

bool orr_stripe_decompressor::pull_line(std::int16_t* buffer, const int* heights, const int* sample_offsets,
    const int* sample_gaps, const int* row_gaps, const int* precisions, const bool* is_signed, const int* pad_flags,
    int prefs)
{
    if (!codestream_.exists())
        return false;
    prepare_pull(buf_words, nullptr, buffer, heights, sample_offsets, sample_gaps, row_gaps, precisions, is_signed,
        pad_flags, 16, 1, 16, true);
    return pull_common(prefs);
}

bool orr_stripe_decompressor::pull_line(std::int32_t* buffer, const int* heights, const int* sample_offsets,
    const int* sample_gaps, const int* row_gaps, const int* precisions, const bool* is_signed, const int* pad_flags,
    int prefs)
{
    if (!codestream_.exists())
        return false;
    prepare_pull(buf_ints, nullptr, buffer, heights, sample_offsets, sample_gaps, row_gaps, precisions, is_signed,
        pad_flags, 32, 1, 32, true);
    return pull_common(prefs);
}

bool orr_stripe_decompressor::pull_line(float* buffer, const int* heights, const int* sample_offsets,
    const int* sample_gaps, const int* row_gaps, const int* precisions, const bool* is_signed, const int* pad_flags,
    int prefs)
{
    if (!codestream_.exists())
        return false;
    prepare_pull(buf_floats, nullptr, buffer, heights, sample_offsets, sample_gaps, row_gaps, precisions, is_signed,
        pad_flags, 0, -64, 64, true);
    return pull_common(prefs);
}

orr_stripe_decompressor::tile_record* orr_stripe_decompressor::take_tile_record()
{
    // Each record stays listed until nothing more can fail on it: closing a
    // tile raises a failure another thread of the group met meanwhile, and
    // the teardown must still find the record.
    if (tile_record* t = closing_head_) {
        close_tile(t);
        closing_head_ = t->next;
        if (!closing_head_)
            closing_tail_ = nullptr;
        t->next = free_tiles_;
        free_tiles_ = t;
    }
    if (!free_tiles_)
        free_tiles_ = new tile_record;
    tile_record* t = free_tiles_;
    if (t->num_tile_comps != num_components_) {
        t->comps = std::make_unique<tile_component_record[]>(static_cast<size_t>(std::max(num_components_, 1)));
        t->num_tile_comps = num_components_;
    }
    free_tiles_ = t->next;
    t->next = nullptr;
    int min_sub = 0;
    for (int c = 0; c < num_components_; c++)
        if (c == 0 || components_[c].sub_sampling.y < min_sub)
            min_sub = components_[c].sub_sampling.y;
    for (int c = 0; c < num_components_; c++) {
        tile_component_record& tc = t->comps[c];
        // The pad line's memory outlives the record's reset, so that tile
        // after tile reuses it.
        std::vector<std::uint32_t> pad_store = std::move(tc.pad_store);
        tc = tile_component_record();
        tc.pad_store = std::move(pad_store);
        tc.bit_depth = components_[c].bit_depth;
        tc.vert_sub = std::max(components_[c].sub_sampling.y, 1);
        tc.min_vert_sub = std::max(min_sub, 1);
    }
    return t;
}

void orr_stripe_decompressor::open_tile(tile_record* t, orr_coords idx)
{
    if (env_) {
        open_ahead(idx.y);
        t->tile = codestream_.access_tile(idx, true, env_);
        if (!t->tile.exists())
            stripe_error(access_failed_text);
    } else
        t->tile = codestream_.open_tile(idx, env_);
    int flags = (force_precise_ ? ORR_MULTI_XFORM_PRECISE : 0) | (want_fastest_ ? ORR_MULTI_XFORM_FAST : 0);
    // With threads, each component's wavelet synthesis runs in jobs that
    // fill buffers of rows ahead of this thread (their height chosen by the
    // engine).
    if (env_)
        flags |= ORR_MULTI_XFORM_MT_DWT;
    t->engine.create(codestream_, t->tile, env_, env_ ? &queue_ : nullptr, flags, env_ ? -1 : 1, &t->pool);
    set_up_tile_components(t, idx);
}

void orr_stripe_decompressor::set_up_tile_components(tile_record* t, orr_coords idx)
{
    for (int c = 0; c < num_components_; c++) {
        tile_component_record& tc = t->comps[c];
        const orr_coords size = t->engine.get_size(c);
        tc.rows_left = std::max(size.y, 0);
        tc.width = std::max(size.x, 0);
        tc.shorts = !t->engine.is_line_precise(c);
        tc.integers = t->engine.is_line_absolute(c);
        orr_dims dims;
        codestream_.get_tile_dims(idx, c, dims, true);
        tc.hor_offset = dims.pos.x - components_[c].pos_x;
        tc.vert_acc = 0;
        tc.rows_to_deliver = 0;
    }
}

void orr_stripe_decompressor::configure_transfer(tile_record* t, int prefs)
{
    for (int c = 0; c < num_components_; c++) {
        tile_component_record& tc = t->comps[c];
        const component_record& comp = components_[c];
        tc.rows_to_deliver = std::min(comp.stripe_rows_left, tc.rows_left);
        tc.sample_gap = comp.sample_gap;
        tc.row_gap = comp.row_gap;
        tc.precision = comp.precision;
        tc.is_signed = comp.is_signed;
        tc.buffer_type = comp.buffer_type;
        tc.pad_flags = comp.pad_flags;
        if ((tc.pad_flags & 3) == 3)
            tc.pad_flags &= ~2;
        // A component that delivers no rows in this stripe may come without
        // a buffer: nothing is computed from its position then.
        tc.write_pos = tc.rows_to_deliver > 0
            ? comp.write_pos + (static_cast<std::ptrdiff_t>(tc.hor_offset) * comp.sample_gap << (comp.buffer_type & 3))
            : nullptr;
        tc.store_prefs = prefs;
        tc.leader = nullptr;
        tc.channel = -1;
        tc.group_size = 0;
        tc.pad_channel = -1;
        // One component per buffer with unit gaps, and three or four
        // channels of one interleaved 8-bit buffer (pad channels included),
        // go through a vector kernel where the processor has one for their
        // line form.
        const bool may_group = tc.sample_gap == 3 || tc.sample_gap == 4;
        tc.kernel = tc.sample_gap == 1 || may_group
            ? ord_select_transfer_kernel(tc.shorts, tc.integers, tc.buffer_type, tc.sample_gap, tc.width,
                  tc.precision, tc.bit_depth, ord_simd_level())
            : nullptr;
    }
    form_groups(t);
    // The engine's lines keep the alignment and the room past their ends that
    // the vector kernels rely on.
    orr_core_sample_alignment_checker(
        ORR_OVERREAD_BYTES, ORR_PREALIGN_BYTES, ORR_ALIGN_SAMPLES16, ORR_ALIGN_SAMPLES32, false, true);
}

namespace {

// Where a component's pad channel goes in an 8-bit buffer (its own position
// without a pad flag).
std::uint8_t* pad_position(const orr_stripe_decompressor::tile_component_record& tc)
{
    return (tc.pad_flags & 1) ? tc.write_pos - 1 : (tc.pad_flags & 2) ? tc.write_pos + 1 : tc.write_pos;
}

// The pad value in a line representation: converted like a decoded sample,
// it gives the generic pad fill's value (2^P - 1 high, 0 low, 2^(P-1)
// otherwise) for every precision.
std::uint32_t pad_word(const orr_stripe_decompressor::tile_component_record& tc)
{
    const bool high = (tc.pad_flags & 0x200) != 0;
    const bool low = !high && (tc.pad_flags & 0x100) != 0;
    if (tc.shorts) {
        const int h = tc.integers ? 1 << (std::clamp(tc.bit_depth, 1, 16) - 1) : 4096;
        const auto v = static_cast<std::uint16_t>(high ? h - 1 : low ? -h : 0);
        return static_cast<std::uint32_t>(v) * 0x10001u;
    }
    if (tc.integers) {
        const std::int64_t h = std::int64_t(1) << (std::clamp(tc.bit_depth, 1, 32) - 1);
        return static_cast<std::uint32_t>(high ? h - 1 : low ? -h : 0);
    }
    const float f = high ? 0.5f : low ? -0.5f : 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

} // namespace

// The member's pad line, W words of its pad value aligned to 32 bytes with
// room past the end for the kernels' whole-vector reads; memory is reused
// while large enough, and the words are rewritten only when the value or the
// width changed.
const void* orr_stripe_decompressor::fill_pad_line(tile_component_record& tc)
{
    constexpr int spare = 39;
    const std::uint32_t word = pad_word(tc);
    if (tc.pad_words != tc.width || !tc.pad_line || tc.pad_line[0] != word) {
        const size_t words = static_cast<size_t>(std::max(tc.width, 0)) + spare;
        if (tc.pad_store.size() < words)
            tc.pad_store.resize(words);
        const auto at = reinterpret_cast<std::uintptr_t>(tc.pad_store.data());
        tc.pad_line = tc.pad_store.data() + ((32 - at % 32) % 32) / sizeof(std::uint32_t);
        std::fill(tc.pad_line, tc.pad_line + (words - 8), word);
        tc.pad_words = tc.width;
    }
    return tc.pad_line;
}

namespace {

// Members of one group must be converted alike and pull their lines in the
// same passes, since the leader converts every channel with its own
// parameters once its own line has come.
bool same_group_layout(const orr_stripe_decompressor::tile_component_record& a,
    const orr_stripe_decompressor::tile_component_record& b)
{
    return a.rows_left == b.rows_left && a.rows_to_deliver == b.rows_to_deliver && a.width == b.width
        && a.shorts == b.shorts && a.integers == b.integers && a.sample_gap == b.sample_gap
        && a.row_gap == b.row_gap && a.buffer_type == b.buffer_type && a.precision == b.precision
        && a.bit_depth == b.bit_depth && a.is_signed == b.is_signed && a.vert_sub == b.vert_sub
        && a.vert_acc == b.vert_acc && a.kernel == b.kernel;
}

} // namespace

void orr_stripe_decompressor::form_groups(tile_record* t)
{
    // Runs of consecutive components whose kernels are the interleaved ones
    // gather channels until they fill a pixel (n reaches the sample gap): a
    // component brings its own channel, and its pad channel one sample
    // before or after it. They form a group only when all these channels are
    // distinct channels of one pixel. The last member leads: by its turn
    // every member has pulled the row's line.
    int first = 0, n = 0;
    for (int c = 0; c < num_components_; c++) {
        tile_component_record& tc = t->comps[c];
        // A member that delivers no rows in this stripe would never hand its
        // line to the leader (and has no position in the buffer).
        if (!tc.kernel || tc.sample_gap == 1 || tc.rows_to_deliver <= 0) {
            n = 0;
            continue;
        }
        const int m = (tc.pad_flags & 3) ? 2 : 1;
        if (n == 0 || n + m > tc.sample_gap || !same_group_layout(t->comps[c - 1], tc)) {
            first = c;
            n = 0;
        }
        n += m;
        if (n < tc.sample_gap)
            continue;
        std::uint8_t* base = tc.write_pos;
        for (int k = first; k <= c; k++)
            base = std::min({ base, t->comps[k].write_pos, pad_position(t->comps[k]) });
        unsigned seen = 0;
        bool ok = true;
        auto claim = [&](const std::uint8_t* at) {
            const std::ptrdiff_t index = at - base; // 8-bit samples
            ok = ok && index >= 0 && index < tc.sample_gap && !(seen & (1u << index));
            if (ok)
                seen |= 1u << index;
        };
        for (int k = first; k <= c && ok; k++) {
            claim(t->comps[k].write_pos);
            if (t->comps[k].pad_flags & 3)
                claim(pad_position(t->comps[k]));
        }
        if (ok) {
            for (int k = 0; k < 4; k++)
                tc.group_pads[k] = nullptr;
            for (int k = first; k <= c; k++) {
                tile_component_record& member = t->comps[k];
                member.leader = &tc;
                member.channel = static_cast<int>(member.write_pos - base);
                if (member.pad_flags & 3) {
                    member.pad_channel = static_cast<int>(pad_position(member) - base);
                    tc.group_pads[member.pad_channel] = fill_pad_line(member);
                }
            }
            tc.group_size = n;
            n = 0;
        } else {
            // The abandoned members convert generically; the current one may
            // still begin a group with the components after it.
            first = c;
            n = m;
        }
    }
    // An interleaved kernel writes every channel of a pixel, so a component
    // left outside a complete group must not run it alone.
    for (int c = 0; c < num_components_; c++) {
        tile_component_record& tc = t->comps[c];
        if (tc.sample_gap != 1 && !tc.leader)
            tc.kernel = nullptr;
    }
}

void orr_stripe_decompressor::transfer_group(tile_component_record& leader)
{
    const int gap = leader.group_size;
    const void* sources[4] = {};
    bool whole = true;
    for (int k = 0; k < gap; k++) {
        if (leader.group_pads[k]) {
            sources[k] = leader.group_pads[k];
            continue;
        }
        const orr_sample_line* line = leader.group_lines[k];
        whole = whole && line && line->get_width() == leader.width && line->has_shorts() == leader.shorts
            && line->is_absolute() == leader.integers;
        if (whole)
            sources[k] = line->has_shorts() ? static_cast<const void*>(line->get_buf16())
                : line->is_absolute()            ? static_cast<const void*>(line->get_buf32())
                                                 : static_cast<const void*>(line->get_fbuf());
    }
    std::uint8_t* pixel = leader.write_pos - leader.channel;
    if (whole) {
        leader.kernel(pixel, sources, leader.width, leader.precision, leader.bit_depth, leader.integers,
            leader.is_signed, leader.store_prefs);
        return;
    }
    // A line of another form than the one the kernel was chosen for: every
    // channel converts generically, as it would outside a group; a pad line
    // holds the form the group was chosen for.
    for (int k = 0; k < gap; k++) {
        if (leader.group_pads[k]) {
            ord_generic_transfer(leader.buffer_type, leader.group_pads[k], leader.shorts, leader.integers, pixel + k,
                leader.width, gap, leader.precision, leader.bit_depth, leader.is_signed);
            continue;
        }
        const orr_sample_line* line = leader.group_lines[k];
        const void* src = line->has_shorts() ? static_cast<const void*>(line->get_buf16())
            : line->is_absolute()            ? static_cast<const void*>(line->get_buf32())
                                             : static_cast<const void*>(line->get_fbuf());
        ord_generic_transfer(leader.buffer_type, src, line->has_shorts(), line->is_absolute(), pixel + k,
            std::min(leader.width, line->get_width()), gap, leader.precision, leader.bit_depth, leader.is_signed);
    }
}

bool orr_stripe_decompressor::transfer_lines(tile_record* t)
{
    for (bool any = true; any;) {
        any = false;
        for (int c = 0; c < num_components_; c++) {
            tile_component_record& tc = t->comps[c];
            if (tc.rows_to_deliver <= 0)
                continue;
            any = true;
            tc.vert_acc -= tc.min_vert_sub;
            if (tc.vert_acc >= 0)
                continue;
            orr_sample_line* line = t->engine.get_line(c, env_);
            if (!line)
                stripe_error(misuse_text);
            tc.vert_acc += tc.vert_sub;
            tc.rows_left--;
            tc.rows_to_deliver--;
            const void* src = line->has_shorts() ? static_cast<const void*>(line->get_buf16())
                : line->is_absolute()            ? static_cast<const void*>(line->get_buf32())
                                                 : static_cast<const void*>(line->get_fbuf());
            if (tc.leader) {
                // Members hand their line to the leader, which writes the
                // whole pixel row once the last of them has come.
                tc.leader->group_lines[tc.channel] = line;
                if (tc.leader == &tc)
                    transfer_group(tc);
                tc.write_pos += static_cast<std::ptrdiff_t>(tc.row_gap) << (tc.buffer_type & 3);
                continue;
            }
            const int width = std::min(tc.width, line->get_width());
            if (tc.kernel && width == tc.width && line->has_shorts() == tc.shorts
                && line->is_absolute() == tc.integers)
                tc.kernel(tc.write_pos, &src, width, tc.precision, tc.bit_depth, tc.integers, tc.is_signed,
                    tc.store_prefs);
            else
                ord_generic_transfer(tc.buffer_type, src, line->has_shorts(), line->is_absolute(), tc.write_pos,
                    width, tc.sample_gap, tc.precision, tc.bit_depth, tc.is_signed);
            if (tc.pad_flags & 3)
                ord_generic_pad(
                    tc.buffer_type, tc.write_pos, width, tc.sample_gap, tc.precision, tc.is_signed, tc.pad_flags);
            tc.write_pos += static_cast<std::ptrdiff_t>(tc.row_gap) << (tc.buffer_type & 3);
        }
    }
    for (int c = 0; c < num_components_; c++)
        if (t->comps[c].rows_left > 0)
            return false;
    return true;
}

bool orr_stripe_decompressor::pull_common(int prefs)
{
    if (tile_rows_left_ <= 0)
        return false;
    // A stripe taller than the rows left in the image is clamped, so that no
    // tile beyond the valid range is ever opened.
    for (int c = 0; c < num_components_; c++)
        components_[c].stripe_rows_left = std::min(components_[c].stripe_rows_left, components_[c].image_rows_left);
    // With threads, tile groups are opened ahead until the queues after the
    // first hold as many tiles as allowed; once every tile row has been
    // opened, this call stops trying.
    bool may_open_ahead = env_ != nullptr;
    for (;;) {
        bool row_finished = false;
        orr_coords idx = current_tile_idx_;
        tile_record** link = &partial_tiles_;
        for (int col = 0; col < tiles_across_; col++, idx.x++) {
            if (env_) {
                while (may_open_ahead && (!partial_tiles_ || extra_queued_tiles_ < max_extra_queued_tiles_))
                    may_open_ahead = open_next_group();
                // A stripe ending inside the row visits every tile of the row
                // in turn, so each must be open whatever the limit.
                while (!*link)
                    if (!open_next_group())
                        stripe_error(access_failed_text);
            }
            tile_record* t = *link;
            if (!t) {
                t = take_tile_record();
                t->next = *link;
                *link = t;
            }
            if (!t->tile.exists())
                open_tile(t, idx);
            if (closing_tail_ && closing_tail_->tile.exists())
                for (tile_record* c = closing_head_; c; c = c->next)
                    close_tile(c);
            configure_transfer(t, prefs);
            if (transfer_lines(t)) {
                if (col == tiles_across_ - 1)
                    row_finished = true;
                if (tile_queue* q = t->queue) {
                    // A queue's tiles stay in the partial list until its last
                    // one is done; then they all go to the closing list.
                    if (t == q->last_tile) {
                        retire_queue(q);
                        link = &partial_tiles_;
                    } else
                        link = &t->next;
                    continue;
                }
                *link = t->next;
                t->next = nullptr;
                if (closing_tail_)
                    closing_tail_->next = t;
                else
                    closing_head_ = t;
                closing_tail_ = t;
            } else {
                if (!env_ && col < tiles_across_ - 1 && !t->next)
                    t->next = take_tile_record();
                link = &t->next;
            }
        }
        if (row_finished) {
            current_tile_idx_.y++;
            tile_rows_left_--;
            all_done_ = tile_rows_left_ == 0;
        }
        bool owed = false;
        for (int c = 0; c < num_components_; c++) {
            component_record& comp = components_[c];
            const int n = std::min(comp.stripe_rows_left, comp.tile_row_rows_left);
            comp.stripe_rows_left -= n;
            comp.tile_row_rows_left -= n;
            comp.image_rows_left -= n;
            comp.write_pos += (static_cast<std::ptrdiff_t>(n) * comp.row_gap) << (comp.buffer_type & 3);
            if (comp.tile_row_rows_left <= 0 && row_finished) {
                comp.tile_row_rows_left = comp.next_tile_row_height;
                comp.next_tile_row_height = 0;
                comp.tile_rows_remaining--;
                comp.tile_row_idx++;
                if (comp.tile_rows_remaining >= 2) {
                    orr_dims td;
                    codestream_.get_tile_dims(orr_coords(current_tile_idx_.y + 1, current_tile_idx_.x), c, td, true);
                    comp.next_tile_row_height = td.size.y;
                }
            }
            if (comp.stripe_rows_left > 0)
                owed = true;
        }
        if (!owed)
            return !all_done_;
        if (!row_finished)
            stripe_error(misuse_text);
        if (tile_rows_left_ <= 0)
            return false;
    }
}
