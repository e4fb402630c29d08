/*
 * Decodes a subband's code-blocks into pool memory and hands the result out line by line. `init`
 * fixes the layout and reserves bytes while the pool is still reserving; `start`, run by the first
 * `pull`, builds the state record, jobs and line pointers there once the pool is finalised. Each
 * job runs `decode_blocks` for its share of a block row, inline or on the group's threads. In
 * threaded mode buffers are launched and read in the same rotation, and a few atomics pass each
 * one between the jobs and the single puller.
 */
#include "orr/subband/ord_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/coding/ord_block_decoder.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"
#include "orr/subband/ord_decoder_kernels.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/subband/orr_decoder.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

orr_decoder::orr_decoder(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization,
    int pull_offset, orr_thread_env* env, orr_thread_queue* env_queue, int flags, const orr_sample_line* layout)
{
    // The unique pointer frees the decoder if `init` throws; `release` below hands ownership to
    // `state_` only once everything has succeeded.
    auto decoder = std::make_unique<ord_decoder>(
        subband, pool, use_shorts, normalization, pull_offset, env, env_queue, flags, layout);
    decoder->init(env);
    // The decoder and its block decoder, for whoever books the engine.
    if (pool != nullptr)
        pool->count_stage_bytes(ord_heap_block_bytes(static_cast<std::int64_t>(sizeof(ord_decoder)))
            + ord_heap_block_bytes(static_cast<std::int64_t>(sizeof(void*))));
    state_ = decoder.release();
}

// A thread environment that does not exist is stored as null, which selects the inline mode in
// `init`.
ord_decoder::ord_decoder(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization,
    int pull_offset, orr_thread_env* env, orr_thread_queue* env_queue, int flags, const orr_sample_line* layout)
    : block_decoder_(ord_block_decoder::create())
    , subband_(subband)
    , pool_(pool)
    , pull_offset_(pull_offset)
    , flags_(flags)
    , use_shorts_(use_shorts)
    , normalization_(normalization)
    , env_(env && env->exists() ? env : nullptr)
    , env_queue_(env_queue)
{
    // Only lines of this decoder's own form, filled from their sample 0.
    if (layout && pull_offset == 0 && layout->has_shorts() == use_shorts) {
        // The consumer's line shape lets the plan lay out lines whose storage can be swapped with
        // the consumer's; `pull` compares each line with these values again before swapping.
        geometry_.consumer_width = layout->get_width();
        geometry_.consumer_left = layout->get_left_extension();
        geometry_.consumer_right = layout->get_right_extension();
    }
}

ord_decoder::~ord_decoder()
{
    // Jobs still running use this object: they end before it goes.
    if (is_attached() && env_ && env_->exists())
        env_->terminate(this);
}

void ord_decoder::init(orr_thread_env*)
{
    K_ = subband_.get_magnitude_bits();
    K_with_roi_ = subband_.get_magnitude_bits_with_roi();
    reversible_ = subband_.get_reversible();
    delta_ = subband_.get_step_size() * normalization_;

    orr_dims dims;
    subband_.get_dims(dims);
    orr_coords nominal, first;
    subband_.get_block_size(nominal, first);
    orr_dims valid;
    subband_.get_valid_blocks(valid);
    first_block_idx_ = valid.pos;

    geometry_.width = dims.size.x;
    geometry_.height = dims.size.y;
    geometry_.nominal_block = nominal;
    geometry_.first_block = first;
    geometry_.blocks_across = valid.size.x;
    geometry_.block_rows = valid.size.y;
    geometry_.use_shorts = use_shorts_;
    geometry_.flags = flags_;
    // The first plan uses one buffer, because the buffer count chosen below depends on its
    // `jobs_per_row`.
    geometry_.num_threads = env_ ? std::max(env_->get_num_threads(), 1) : 1;
    geometry_.buffers = 1;
    plan_ = ord_plan_decoder(geometry_);
    if (plan_.empty)
        return;
    if (env_) {
        // Enough buffers that the threads decode ahead of the puller; more
        // for many threads when a row has few jobs to share out.
        const int threads = geometry_.num_threads;
        // With 4 threads there are 2 buffers and with 6 there are 3. With 12 threads, 5 jobs per
        // row give 4 buffers (10 < 12), while 6 jobs give 3 (12 is not below 12). The result must
        // not exceed `MAX_BUFFERS`, which sizes the per-buffer atomics.
        int buffers = 2;
        if (threads > 4)
            buffers = 3;
        if (threads > 8 && 2 * plan_.jobs_per_row < threads)
            buffers = 4;
        geometry_.buffers = buffers;
        // `get_max_jobs` multiplies the plan's buffers and jobs when `threaded_` is set, so both
        // are final before the queue is attached.
        plan_ = ord_plan_decoder(geometry_);
        threaded_ = true;
        if (!env_->attach_queue(this, env_queue_, "Block-Coder-Thread-Domain")) {
            orr_error e("Orrery Core Error:\n");
            e << "Failed to create thread queue when constructing `orr_decoder' object.  One possible cause is that "
                 "the thread group might not have been created first using `orr_thread_env::create', before passing "
                 "its reference to `orr_decoder'.  Another possible (highly unlikely) cause is that too many thread "
                 "working domains are in use.";
        }
    }
    // Only an offset is kept, since the base address does not exist until the pool is finalised.
    // An empty plan has returned above and reserves nothing.
    pool_offset_ = pool_->reserve(plan_.total_bytes);
    select_kernels();
}

void ord_decoder::select_kernels()
{
    // Zero kernels from level 2; transfer kernels (16-bit from level 2,
    // replaced at levels 4 and 7 when reversible and at level 6 when
    // irreversible; 32-bit reversible from 4, replaced at 7, irreversible
    // from 6) only when blocks need neither transposition nor flips, since
    // they copy whole rows forwards.
    const int level = ord_simd_level();
    // Uses the stored level, so the start-up sequence must have stored it before a decoder is
    // configured. The chosen pointers are copied into each job by `start`; a later change of level
    // does not reach this decoder.
    bool transpose = false, vflip = false, hflip = false;
    subband_.get_block_geometry(transpose, vflip, hflip);
    const bool reorients = transpose || vflip || hflip;
    zero_kernel_ = ord_choose_decoder_zero_kernel(use_shorts_, level);
    transfer_kernel_ = ord_choose_decoder_transfer_kernel(use_shorts_, reversible_, reorients, level);
}

// Runs its body once and returns true at once on later calls. The memory is carved in the order
// state record with its pointer tables, then jobs and line array per buffer, then all the lines.
// This order and every rounding must match the plan, or the size check near the end raises an
// error.
bool ord_decoder::start(orr_thread_env* env)
{
    if (start_complete_)
        return true;
    started_ = true;
    if (plan_.empty) {
        start_complete_ = true;
        return true;
    }
    if (pool_->is_reserving() || !pool_->get_base()) {
        orr_error e("Orrery Core Error:\n");
        e << "Attempting to start a subband decoder whose `orr_sample_pool' has not yet been finalized.";
    }
    std::uint8_t* const block = pool_->get_base() + pool_offset_;
    std::uint8_t* at = block;

    const int lines_per_buffer = plan_.lines_per_buffer;
    const int total_lines = lines_per_buffer * plan_.buffers;
    const int jobs_per_row = plan_.jobs_per_row;

    // The state record: counters, then the line and job pointers.
    state_ = new (at) ord_decoder_state;
    state_->block_rows = geometry_.block_rows;
    state_->next_row_height = geometry_.first_block.y;
    state_->rows_left = geometry_.height;
    state_->total_lines = total_lines;
    state_->lines_per_buffer = lines_per_buffer;
    state_->alignment_offset = plan_.alignment_offset;
    // One table holds all line pointers, buffer after buffer, followed by all job pointers in the
    // same buffer order; `job_at` and `pull` index it by that rule.
    void** const state_lines = state_->line_pointers();
    void** const state_jobs = state_lines + total_lines;
    at += plan_.state_bytes;

    // Per buffer: its jobs, then its line array.
    const std::int64_t nominal_span = std::int64_t{ geometry_.nominal_block.x } << plan_.log2_job_blocks;
    // For example, `log2_job_blocks` 1 with blocks 64 wide gives two blocks and a nominal span of
    // 128 columns per job.
    const std::int64_t blocks_per_job = std::int64_t{ 1 } << plan_.log2_job_blocks;
    std::vector<orr_thread_job*> all_jobs;
    for (int b = 0; b < plan_.buffers; b++) {
    ord_decoder_job* const buffer_jobs = reinterpret_cast<ord_decoder_job*>(at);
    if (b == 0)
        jobs_ = buffer_jobs;
    // Jobs are spaced by the fixed `ORD_DECODER_JOB_BYTES`, not by their size, so they are
    // addressed through bytes and cannot be indexed as a plain array.
    at += ORD_DECODER_JOB_BYTES * std::uint64_t(jobs_per_row);
    void** const job_lines = reinterpret_cast<void**>(at);
    // Rounds the pointer array up to a multiple of 64 bytes: 20 lines take 160 bytes and advance
    // by 192.
    at += (8 * std::uint64_t(lines_per_buffer) + 63) / 64 * 64;
    // The horizontal split starts afresh for each buffer, as every buffer covers the full width of
    // the subband.
    std::int64_t remaining_width = geometry_.width;
    std::int64_t remaining_blocks = geometry_.blocks_across;
    std::int64_t column = plan_.alignment_offset;
    std::int32_t first_x = first_block_idx_.x;
    for (int k = 0; k < jobs_per_row; k++) {
        ord_decoder_job* job = new (reinterpret_cast<std::uint8_t*>(buffer_jobs) + k * ORD_DECODER_JOB_BYTES)
            ord_decoder_job;
        // Adapts the thread group's generic call to `routine`, which inline decoding calls
        // directly.
        job->do_job = [](orr_thread_job* j, orr_thread_entity* caller) {
            ord_decoder_job* dj = static_cast<ord_decoder_job*>(j);
            dj->routine(dj, static_cast<orr_thread_env*>(caller));
        };
        job->routine = &ord_decoder::decode_blocks;
        job->subband = subband_;
        job->decoder = this;
        job->block_decoder = block_decoder_.get();
        job->zero_kernel = zero_kernel_;
        job->transfer_kernel = transfer_kernel_;
        job->K = K_;
        job->K_with_roi = K_with_roi_;
        job->reversible = reversible_;
        job->use_shorts = use_shorts_;
        job->delta = delta_;
        job->buffers = plan_.buffers;
        job->buffer_idx = b;
        // Buffer b starts at block row b; `decode_blocks` then moves it on by the number of
        // buffers after each run.
        job->block_row = first_block_idx_.y + b;
        job->first_block_x = first_x;
        // The first block may be narrower than the nominal one, so the first job's span shrinks by
        // the difference. With two blocks per job, a nominal width of 64 and a first block of 20,
        // it is 128 - 64 + 20 = 84 columns.
        const std::int64_t span = k == 0 ? nominal_span - geometry_.nominal_block.x + geometry_.first_block.x
                                         : nominal_span;
        const std::int64_t width = std::min(remaining_width, span);
        const std::int64_t blocks = std::min(remaining_blocks, blocks_per_job);
        job->first_column = static_cast<std::int32_t>(column);
        job->width = static_cast<std::int32_t>(width);
        job->num_blocks = static_cast<std::int32_t>(blocks);
        job->next_block = 0;
        // The jobs of a buffer share one counter and one line array, and write to separate column
        // ranges of the same lines.
        job->pending_jobs = &pending_jobs_[b];
        job->lines = job_lines;
        state_jobs[b * jobs_per_row + k] = job;
        if (threaded_)
            all_jobs.push_back(job);
        column += width;
        remaining_width -= width;
        remaining_blocks -= blocks;
        first_x += static_cast<std::int32_t>(blocks);
    }
    }

    // The lines; each buffer's first job holds that buffer's line array.
    for (int n = 0; n < total_lines; n++) {
        job_at(n / lines_per_buffer, 0)->lines[n % lines_per_buffer] = state_lines[n]
            = at + std::size_t(plan_.lead) * std::size_t(plan_.sample_bytes);
        at += plan_.line_bytes;
    }

    if (std::uint64_t(at - block) != plan_.total_bytes) {
        orr_error e("Orrery Core Error:\n");
        e << "Memory allocation/assignment error in `ord_decoder::start'; pre-allocated memory block has "
             "different size to actual required memory block!  Compile and run in debug mode to catch this error.";
    }
    start_complete_ = true;
    if (threaded_) {
        // All jobs are bound to the queue before the first of them is scheduled.
        bind_jobs(all_jobs.data(), static_cast<int>(all_jobs.size()));
        for (int b = 0; b < plan_.buffers; b++)
            launch_row(b, env ? env : env_);
    }
    return true;
}

void ord_decoder::report_dropped_roi_bits()
{
    // The flag belongs to the code-stream and is swapped atomically, so of all the jobs and
    // decoders that get here only the first one warns.
    ord_codestream_state* const cs = subband_.get_state()->resolution->codestream;
    if (cs->roi_bits_dropped_reported.exchange(true))
        return;
    orr_warning w("Orrery Core Warning:\n");
    w << "Region-of-interest background samples hold bits above their subband's magnitude bit-planes, which no "
         "sample can keep; those bits are dropped.\n";
}

// Called only from `start` and `pull`, so the plain `rows_launched` counter stays with the pulling
// thread. Does nothing once every block row has been launched or termination was requested.
void ord_decoder::launch_row(int b, orr_thread_env* env)
{
    ord_decoder_state* const st = state_;
    if (terminating_.load() || st->rows_launched >= st->block_rows)
        return;
    // The ready flag and the job count are set before scheduling, because a job may run and finish
    // before the loop below ends.
    buffer_ready_[b].store(false);
    pending_jobs_[b].store(plan_.jobs_per_row);
    st->rows_launched++;
    // Marks the very last job of the subband, so the scheduler learns that no more will follow.
    const bool last = st->rows_launched == st->block_rows;
    for (int k = 0; k < plan_.jobs_per_row; k++)
        schedule_job(job_at(b, k), env, last && k == plan_.jobs_per_row - 1);
    subband_.request_block_rows(this, 1, 0, env);
}

void ord_decoder::buffer_complete(int b, orr_thread_env* env)
{
    // The flag is raised before the waiter is looked up. A puller that registers too late to be
    // found here then sees the flag when it checks again.
    buffer_ready_[b].store(true);
    // Buffers may complete out of row order, so the end is found by counting completed rows, not
    // by the buffer's number.
    const bool last = rows_completed_.fetch_add(1) + 1 == geometry_.block_rows;
    if (orr_thread_condition* c = waiting_.exchange(nullptr))
        env->wake_thread(c);
    if (last)
        all_done(env);
}

void ord_decoder::request_termination(orr_thread_entity* caller)
{
    // Set before the waiter is taken, as in `buffer_complete`: a puller either is woken here or
    // sees the flag before it waits.
    terminating_.store(true);
    if (orr_thread_condition* c = waiting_.exchange(nullptr))
        caller->wake_thread(c);
}

// Delivers one subband line into `line`, starting at `pull_offset_`. When the current row of
// code-blocks is used up it first obtains the next one, by waiting for a buffer or by decoding
// inline. A line no wider than the offset has no room for samples and is left alone.
void ord_decoder::pull(orr_sample_line& line, orr_thread_env* env)
{
    if (line.get_width() <= pull_offset_)
        return;
    if (threaded_ && !env)
        env = env_;
    while (!start(env)) {
    }
    ord_decoder_state* const st = state_;
    if (st->lines_left == 0 && threaded_) {
        if (st->rows_left <= 0)
            return;
        // Wait (helping with jobs) until the buffer's row is decoded.
        const int b = st->buffer_reading;
        while (!buffer_ready_[b].load()) {
            // Registers first and checks again afterwards. Without the second check, a buffer
            // completed between the loop's test and the registration would wake nobody, and the
            // puller could wait for ever. The loop also covers being woken for a different buffer.
            waiting_.store(env->get_condition());
            if (buffer_ready_[b].load() || terminating_.load())
                break;
            env->wait_for_condition("pull line");
        }
        waiting_.store(nullptr);
        // Stopped: the row will never come, and whoever pulls is about to
        // give up; the line is left as it is.
        if (terminating_.load() && !buffer_ready_[b].load())
            return;
        st->lines_left = st->next_row_height;
        st->rows_left -= st->next_row_height;
        st->next_row_height = std::min(geometry_.nominal_block.y, st->rows_left);
    }
    if (st->lines_left == 0) {
        if (st->rows_left <= 0)
            return; // every row has been delivered
        // Decode the next row of code-blocks.
        for (int k = 0; k < plan_.jobs_per_row; k++) {
            // Inline mode has one buffer, so its jobs are the first `jobs_per_row` entries after
            // the line pointers.
            ord_decoder_job* job = reinterpret_cast<ord_decoder_job*>(st->line_pointers()[st->total_lines + k]);
            job->routine(job, env);
        }
        // Block rows may differ in height at both ends. With a height of 100, a first row of 20
        // and nominal blocks of 64, the rows have 20, 64 and 16 lines; `rows_left` goes from 100
        // to 80, 16 and 0.
        st->lines_left = st->next_row_height;
        st->rows_left -= st->next_row_height;
        st->next_row_height = std::min(geometry_.nominal_block.y, st->rows_left);
    }

    const int buffer = threaded_ ? st->buffer_reading : 0;
    void** const lines = st->line_pointers() + std::ptrdiff_t(buffer) * st->lines_per_buffer;
    // A reference, so that an exchange below stores the caller's old storage in the state table.
    void*& slot = lines[st->line_index];
    const int sample_bytes = plan_.sample_bytes;
    // A ring line fits when its width and right extension together fill exactly one planned line
    // and nothing lies to the left.
    const bool ring = line.is_ring_line() && line.get_left_extension() == 0
        && line.get_width() + line.get_right_extension() == plan_.line_length;
    // A line of the form the lines were laid out for (the storage of each
    // serves the other).
    const bool planned = plan_.exchange && line.get_width() == geometry_.consumer_width
        && line.get_left_extension() == geometry_.consumer_left
        && line.get_right_extension() == geometry_.consumer_right;
    // Swapping gives the caller the whole storage, so samples must start at 0 on both sides, the
    // form must match, and the line must own ordinary storage that is already there. Otherwise
    // only the subband's own columns are copied, skipping the alignment offset in the source.
    if (pull_offset_ == 0 && plan_.alignment_offset == 0 && (ring || planned) && !line.is_pre_created()
        && line.get_samples() != nullptr && line.has_shorts() == use_shorts_)
        slot = line.exchange_samples(slot);
    else
        std::memcpy(static_cast<std::uint8_t*>(line.get_samples()) + std::size_t(pull_offset_) * sample_bytes,
            static_cast<const std::uint8_t*>(slot) + std::size_t(plan_.alignment_offset) * sample_bytes,
            std::size_t(geometry_.width) * sample_bytes);

    st->line_index++;
    st->lines_left--;
    if (st->lines_left == 0) {
        // Storage received by exchange is decoded into next time.
        std::memcpy(job_at(buffer, 0)->lines, lines, sizeof(void*) * std::size_t(st->lines_per_buffer));
        st->line_index = 0;
        if (threaded_) {
            // Must come after the pointers are copied to the jobs' array, since the launched jobs
            // may write through it at once.
            launch_row(buffer, env);
            // Follows the order of launching, so rows are read from top to bottom.
            st->buffer_reading = (buffer + 1) % plan_.buffers;
        }
    }
}

// Decodes the job's blocks from left to right and writes each into the buffer's lines at a running
// column. Everything is taken from the job record, so jobs of several buffers can run at the same
// time.
void ord_decoder::decode_blocks(ord_decoder_job* job, orr_thread_env* env)
{
    orr_subband subband = job->subband;
    int column = job->first_column;
    for (job->next_block = 0; job->next_block < job->num_blocks; job->next_block++) {
        const int b = job->next_block;
        orr_code_block* block = subband.open_block(
            orr_coords(job->block_row, job->first_block_x + b), nullptr, env, job->num_blocks - b, b == 0);
        // A block without coding passes is not decoded, and its sample buffer is not read below:
        // its area is filled with zeros.
        if (block->num_passes > 0)
            job->block_decoder->decode(block);
        const bool has_passes = block->num_passes > 0;
        const bool wide = block->K_max_prime > ORD_NARROW_PLANES;
        if (has_passes && (job->K_with_roi > job->K || wide)) {
            // The height is rounded up to a multiple of 4, so 30 rows are processed as 32. Either
            // the wide or the region-of-interest routine runs, not both, and each tells whether
            // bits were lost.
            const int count = ((block->size.y + 3) & ~3) * block->size.x;
            const bool dropped = wide
                ? ord_narrow_wide_samples(block->sample_buffer, count, job->K, block->K_max_prime, block->missing_msbs)
                : ord_undo_roi_shift(block->sample_buffer, count, job->K, job->K_with_roi);
            if (dropped)
                job->decoder->report_dropped_roi_bits();
        }

        ord_block_transfer t;
        t.transpose = block->transpose != 0;
        t.vflip = block->vflip != 0;
        t.hflip = block->hflip != 0;
        // Width and height are those of the output, so a transposed block swaps them; `stride`
        // stays the width of the block as stored.
        t.width = t.transpose ? block->region.size.y : block->region.size.x;
        t.height = t.transpose ? block->region.size.x : block->region.size.y;
        t.stride = block->size.x;
        t.lines = job->lines;
        t.column = column;

        bool done = false;
        // The kernels need whole stored rows and a width that is a multiple of 8: a block 64 wide
        // qualifies, one 20 wide does not. No test for flips is needed here, as zeros look the
        // same either way and the transfer kernel is null when blocks are reoriented.
        if (block->region.pos.x == 0 && t.width == block->size.x && (t.width & 7) == 0) {
            // Full-width rows go through the vector kernels when there are any.
            if (!has_passes && job->zero_kernel) {
                job->zero_kernel(t.lines, t.height, t.column, t.width);
                done = true;
            }
            else if (has_passes && job->transfer_kernel) {
                if (job->reversible)
                    ord_check_reversible_precision(job->K);
                job->transfer_kernel(block->sample_buffer + std::ptrdiff_t(block->region.pos.y) * t.stride, t.lines,
                    t.height, t.column, t.width, job->K, job->delta);
                done = true;
            }
        }
        if (!done) {
            if (!has_passes)
                ord_transfer_zeros(t, job->use_shorts);
            else {
                // Unlike the kernel path, this one also skips columns to the left of the region,
                // so it handles blocks cut on any side.
                t.source = block->sample_buffer + std::ptrdiff_t(block->region.pos.y) * t.stride + block->region.pos.x;
                if (job->reversible) {
                    if (job->use_shorts)
                        ord_transfer_rev16(t, job->K);
                    else
                        ord_transfer_rev32(t, job->K);
                }
                else if (job->use_shorts)
                    ord_transfer_fixed16(t, job->delta, job->K);
                else
                    ord_transfer_float(t, job->delta, job->K);
            }
        }
        subband.close_block(block, env);
        column += t.width;
    }
    // With 3 buffers, the jobs of buffer 1 decode rows 1, 4, 7 and so on, counted from the first.
    job->block_row += job->buffers;
    ord_decoder* const decoder = job->decoder;
    if (decoder->threaded_) {
        // The job record may be scheduled again as soon as its buffer is
        // complete: nothing of it is used after the count drops.
        const int b = job->buffer_idx;
        // `fetch_sub` returns the value before the decrement, so exactly one job of the buffer
        // sees 1 and reports completion.
        if (job->pending_jobs->fetch_sub(1) == 1)
            decoder->buffer_complete(b, env);
    }
}
