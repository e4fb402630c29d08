/*
 * Turns pushed subband lines into coded blocks: samples gather in pool lines, become
 * sign-magnitude words and go to the block encoder. The calls run in order: `init` reserves pool
 * memory, `start` lays it out once the pool is finalized, and `push` fills a buffer and hands its
 * jobs to `encode_blocks`. Pusher and workers share the buffers through two atomics, a busy flag
 * and a count of pending jobs. A buffer belongs to the pusher until it is launched and to the jobs
 * until the flag clears.
 */
#include "orr/subband/ord_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "orr/codestream/packets/ord_code_block_state.h"
#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/ord_cs_thread_context.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/coding/ord_block_encoder.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"
#include "orr/subband/ord_encoder_kernels.h"
#include "orr/simd/ord_processor_probe.h"
#include "orr/subband/orr_encoder.h"
#include "orr/samples/orr_roi_node.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

namespace {

constexpr std::uint32_t sign_bit = 0x80000000u;
constexpr std::uint32_t magnitude_mask = 0x7FFFFFFFu;

// The inner braces end the error object's life right after the text is written, which is what
// raises it; the throw behind it satisfies `noreturn`.
[[noreturn]] void report(const char* text)
{
    {
        orr_error e("Orrery Core Error:\n");
        e << text;
    }
    throw -1; // not reached: ending an error throws
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t to)
{
    return (v + to - 1) / to * to;
}

// Magnitudes above 31 bits saturate instead of spilling into the sign bit. A zero magnitude drops
// its sign, so a zero sample is the word 0 whatever its sign was.
std::uint32_t signed_word(std::uint64_t magnitude, bool negative)
{
    const auto m = static_cast<std::uint32_t>(std::min<std::uint64_t>(magnitude, magnitude_mask));
    return m == 0 ? 0 : (negative ? (m | sign_bit) : m);
}

} // namespace

// ---- quantisation ----

void ord_check_reversible_encoding_precision(int K)
{
    if (K > 31)
        report("Insufficient implementation precision available for true reversible compression!");
}

// Derives the scale that puts the top of K bit-planes at bit 30. Both factors are cleared first,
// so the early returns leave a quantiser whose irreversible words are all 0.
void ord_quantizer::set(int k, bool rev, bool shorts, float delta)
{
    K = k;
    reversible = rev;
    use_shorts = shorts;
    factor = 0.0;
    factor16 = 0;
    if (reversible || K <= 0)
        return;
    // A zero or unusable step leaves every word 0 rather than overflowing.
    if (!(delta > 0.0f) || !std::isfinite(delta))
        return;
    // The factor is 2^(31-K) / delta. With K = 8 and delta = 1/256 it is 2^31, so a float sample
    // of 0.5 becomes 2^30, the topmost magnitude bit.
    factor = std::ldexp(1.0, 31 - K) / static_cast<double>(delta);
    // Shorts carry 13 fraction bits, so their factor is smaller by 8192 and rounded to the nearest
    // integer: 2^31 becomes 2^18. The cap at 2^32 keeps the product with a 16-bit magnitude within
    // 47 bits, clear of 64-bit overflow.
    const double g = std::floor(factor / 8192.0 + 0.5);
    factor16 = static_cast<std::int64_t>(std::min(g, 4294967296.0));
}

// Widening before taking the absolute value keeps -32768 valid. In the reversible case with K = 8,
// -5 becomes 5 << 23 with the sign set, 0x82800000.
std::uint32_t ord_quantizer::word16(std::int16_t v) const
{
    const std::int64_t a = std::abs(static_cast<std::int64_t>(v));
    if (reversible)
        return (K <= 0 || K > 31) ? 0 : signed_word(static_cast<std::uint64_t>(a) << (31 - K), v < 0);
    return signed_word(static_cast<std::uint64_t>(a * factor16), v < 0);
}

// Reads the line as 32-bit integers when reversible and as floats otherwise, so the line must have
// been stored in the matching form.
std::uint32_t ord_quantizer::word32(const void* line, int index) const
{
    if (reversible) {
        const std::int32_t v = static_cast<const std::int32_t*>(line)[index];
        if (K <= 0 || K > 31)
            return 0; // no exact form: refused before any block is quantised
        // The 64-bit absolute value also covers the most negative 32-bit sample. With K = 8 a
        // magnitude of 300 is not below 256 and becomes 0x7FFFFFFF.
        const std::uint64_t a = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(v)));
        // A magnitude that does not fit K bit-planes saturates.
        return signed_word(a >= (std::uint64_t{ 1 } << K) ? magnitude_mask : a << (31 - K), v < 0);
    }
    const float v = static_cast<const float*>(line)[index];
    const float p = std::fabs(v) * static_cast<float>(factor);
    // The negated test also sends NaN to 0, which a plain p < 1 would let through.
    if (!(p >= 1.0f))
        return 0;
    // Large and infinite products are caught before the integer conversion, which is undefined for
    // values out of range. The rest truncate towards zero.
    return signed_word(p >= 2147483647.0f ? magnitude_mask : static_cast<std::uint64_t>(p), v < 0.0f);
}

// Works in place. An up-shift is realised by moving background down while foreground stays at the
// top: with K = 8 and K_with_roi = 20, foreground keeps bits 30 to 23 and the background's top
// plane drops from bit 30 to bit 18.
ord_roi_result ord_apply_roi(std::int32_t* words, const std::uint8_t* mask, int count, int K, int K_with_roi,
    std::uint32_t or_value)
{
    ord_roi_result r;
    r.planes = K_with_roi;
    r.or_value = or_value;
    const int up = K_with_roi - K;
    if (up > 0) {
        // Only the K planes survive, so that background samples shifted down
        // by the up-shift never reach them.
        const int s = 31 - K;
        if (s > 0) {
            // For K = 8, s is 23 and the low 23 bits are cleared. The s >= 31 case, met when K is
            // 0 or less, avoids a shift by the full word width or more.
            const std::uint32_t keep = s >= 31 ? 0 : ~((std::uint32_t{ 1 } << s) - 1);
            r.or_value = 0;
            for (int n = 0; n < count; n++) {
                std::uint32_t w = static_cast<std::uint32_t>(words[n]);
                std::uint32_t m = w & magnitude_mask & keep;
                words[n] = static_cast<std::int32_t>(m == 0 ? 0 : (m | (w & sign_bit)));
                // The OR is rebuilt because clearing low bits may have emptied words that counted
                // in the value passed in.
                r.or_value |= m;
            }
        }
    }
    if (mask == nullptr)
        return r;
    // Without an up-shift the words stay as they are, and the scan stops at the first foreground
    // sample since one is enough to weight the block.
    if (up <= 0) {
        for (int n = 0; n < count && !r.foreground; n++)
            r.foreground = mask[n] != 0;
        return r;
    }
    bool background = false;
    std::uint32_t fg_or = 0, bg_or = 0;
    for (int n = 0; n < count; n++) {
        const std::uint32_t w = static_cast<std::uint32_t>(words[n]);
        const std::uint32_t m = w & magnitude_mask;
        if (mask[n] != 0) {
            r.foreground = true;
            fg_or |= m;
            continue;
        }
        background = true;
        const std::uint32_t shifted = up >= 31 ? 0 : m >> up;
        // A background word whose magnitude is shifted out entirely loses its sign too, keeping
        // zero words free of a sign bit.
        words[n] = static_cast<std::int32_t>(shifted == 0 ? 0 : (shifted | (w & sign_bit)));
        bg_or |= shifted;
    }
    r.or_value = fg_or | bg_or;
    // A block that is all foreground has nothing in the lower planes, so it counts K planes; a
    // single background sample makes it count K_with_roi.
    r.planes = background ? K_with_roi : K;
    return r;
}

// Finds the highest set magnitude bit, counting down from bit 30. The first coded plane takes one
// pass and each further one three: 0x10000000 with 8 planes has 2 missing, so 6 planes remain and
// give 3 * 6 - 2 = 16 passes. A block with nothing in its counted planes reports them all missing
// and has no passes.
void ord_block_planes(std::uint32_t or_value, int planes, int& missing_msbs, int& num_passes)
{
    int missing = 0;
    or_value &= magnitude_mask;
    if (or_value == 0)
        missing = 31;
    else
        for (std::uint32_t bit = 0x40000000u; (or_value & bit) == 0; bit >>= 1)
            missing++;
    const int P = std::clamp(planes, 0, 31);
    if (missing < P)
        num_passes = 3 * (P - missing) - 2;
    else {
        missing = P;
        num_passes = 0;
    }
    missing_msbs = missing;
}

// ---- the encoder ----

orr_encoder::orr_encoder(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization,
    orr_roi_node* roi, orr_thread_env* env, orr_thread_queue* env_queue, int flags)
{
    // The smart pointer holds the encoder until `init` has succeeded, so an exception there
    // destroys it, which also leaves the thread group and releases the mask node.
    auto encoder
        = std::make_unique<ord_encoder>(subband, pool, use_shorts, normalization, roi, env, env_queue, flags);
    encoder->init();
    state_ = encoder.release();
}

ord_encoder::ord_encoder(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization,
    orr_roi_node* roi, orr_thread_env* env, orr_thread_queue* env_queue, int /*flags: none is defined yet*/)
    : block_encoder_(ord_block_encoder::create())
    , subband_(subband)
    , pool_(pool)
    , roi_(roi)
    , use_shorts_(use_shorts)
    , normalization_(normalization)
    , env_(ord_live_env(env))
    , env_queue_(env_queue)
{
}

ord_encoder::~ord_encoder()
{
    // Jobs still queued are dropped and those running end before the lines
    // and records they use go.
    if (is_attached() && env_ && env_->exists())
        env_->terminate(this);
    release_roi();
}

// The member is cleared before the release, so the calls from `init` and from the destructor
// cannot release the node twice.
void ord_encoder::release_roi()
{
    if (roi_ != nullptr) {
        orr_roi_node* roi = roi_;
        roi_ = nullptr;
        roi->release();
    }
}

// Must run before the pool is finalized, as it reserves memory there. The mask decision comes
// ahead of the size computation because a dropped mask node needs no mask lines.
void ord_encoder::init()
{
    K_ = subband_.get_magnitude_bits();
    K_with_roi_ = subband_.get_magnitude_bits_with_roi();
    reversible_ = subband_.get_reversible();
    msb_weight_ = subband_.get_msb_distortion_weight();
    float roi_weight = 1.0f;
    const bool weighted = subband_.get_roi_weight(roi_weight);
    if (weighted)
        roi_weight_ = roi_weight;
    // A mask matters only to an up-shift or a weight.
    if (K_with_roi_ == K_ && !weighted)
        release_roi();
    quant_.set(K_, reversible_, use_shorts_, subband_.get_step_size() * normalization_);
    bool transpose = false, vflip = false, hflip = false;
    subband_.get_block_geometry(transpose, vflip, hflip);
    // The kernel is chosen for the subband's geometry as a whole; `quantize` still checks each
    // block before using it.
    kernel_ = ord_choose_encoder_kernel(quant_, transpose || vflip || hflip, ord_simd_level());

    orr_dims dims;
    subband_.get_dims(dims);
    subband_.get_block_size(nominal_block_, first_block_);
    orr_dims valid;
    subband_.get_valid_blocks(valid);
    first_block_idx_ = valid.pos;
    width_ = dims.size.x;
    height_ = dims.size.y;
    block_rows_ = valid.size.y;
    blocks_across_ = valid.size.x;
    // An empty subband reserves nothing and joins no thread group; `start` and `push` return early
    // on this flag.
    empty_ = width_ <= 0 || height_ <= 0 || block_rows_ <= 0 || blocks_across_ <= 0;
    if (empty_) {
        release_roi();
        return;
    }
    if (nominal_block_.y <= 0 || nominal_block_.x <= 0 || first_block_.y <= 0 || first_block_.x <= 0)
        report("Subband encoder met a code-block partition without code-blocks of positive size.");

    if (env_) {
        // The buffers let the pusher fill one block row while the threads
        // code the others; a row is shared out among about one job per
        // thread.
        const int threads = std::max(env_->get_num_threads(), 1);
        buffers_ = threads > 4 ? 3 : 2;
        // Having no more jobs than blocks across ensures that each job has at least one block to
        // code.
        jobs_per_row_ = std::min(blocks_across_, threads);
        threaded_ = true;
        if (!env_->attach_queue(this, env_queue_, "Block-Coder-Thread-Domain"))
            report("Failed to create thread queue when constructing `orr_encoder' object.  One possible cause is "
                   "that the thread group might not have been created first using `orr_thread_env::create', "
                   "before passing its reference to `orr_encoder'.  Another possible (highly unlikely) cause is "
                   "that too many thread working domains are in use.");
    }

    // Per buffer, one block row of lines, with a mask line per line when a
    // mask is used.
    lines_ = std::min(nominal_block_.y, height_);
    // Lines are padded to 64-byte multiples: 100 shorts take 200 bytes and reserve 256. `start`
    // must walk the memory with these same sizes.
    line_bytes_ = round_up(std::uint64_t(width_) * (use_shorts_ ? 2 : 4), 64);
    mask_bytes_ = roi_ != nullptr ? round_up(std::uint64_t(width_), 64) : 0;
    const std::uint64_t total = (line_bytes_ + mask_bytes_) * std::uint64_t(lines_) * std::uint64_t(buffers_);
    pool_offset_ = pool_->reserve(total);
}

// Can be called repeatedly: the first successful call builds the line pointers and job records,
// later ones return at once.
bool ord_encoder::start(orr_thread_env*)
{
    if (started_ || empty_)
        return true;
    if (pool_->is_reserving() || !pool_->get_base())
        report("Attempting to start a subband encoder whose `orr_sample_pool' has not yet been finalized.");
    std::uint8_t* at = pool_->get_base() + pool_offset_;
    std::uint8_t* const block = at;
    const std::size_t all_lines = std::size_t(lines_) * std::size_t(buffers_);
    line_ptrs_ = std::make_unique<void*[]>(all_lines);
    mask_ptrs_ = std::make_unique<std::uint8_t*[]>(all_lines);
    jobs_ = std::make_unique<ord_encoder_job[]>(std::size_t(jobs_per_row_) * std::size_t(buffers_));
    for (int b = 0; b < buffers_; b++) {
        buffer& buf = buffer_store_[b];
        buf.lines = line_ptrs_.get() + std::size_t(b) * std::size_t(lines_);
        buf.masks = mask_ptrs_.get() + std::size_t(b) * std::size_t(lines_);
        for (int n = 0; n < lines_; n++) {
            buf.lines[n] = at;
            at += line_bytes_;
        }
        for (int n = 0; n < lines_; n++) {
            // Without a mask the pointers are null and `at` stays put, matching a reservation made
            // with zero mask bytes.
            buf.masks[n] = mask_bytes_ ? at : nullptr;
            at += mask_bytes_;
        }
        // The row's blocks shared out among the jobs, each a run of
        // neighbours starting where the previous one ended.
        buf.jobs = jobs_.get() + std::size_t(b) * std::size_t(jobs_per_row_);
        int first_block = 0;
        for (int k = 0; k < jobs_per_row_; k++) {
            ord_encoder_job& job = buf.jobs[k];
            // Computing each end from the total spreads the remainder: 10 blocks over 4 jobs end
            // at 2, 5, 7 and 10, giving runs of 2, 3, 2 and 3.
            const int end = static_cast<int>(std::int64_t(blocks_across_) * (k + 1) / jobs_per_row_);
            // Adapts the generic job entry to the typed routine; the casts rely on these records
            // being `ord_encoder_job` objects run by a thread environment.
            job.do_job = [](orr_thread_job* j, orr_thread_entity* caller) {
                ord_encoder_job* ej = static_cast<ord_encoder_job*>(j);
                ej->routine(ej, static_cast<orr_thread_env*>(caller));
            };
            job.routine = &ord_encoder::encode_blocks;
            job.encoder = this;
            job.buffer_idx = b;
            job.first_block_x = first_block_idx_.x + first_block;
            // The first block may be narrower than the rest. With a first width of 20 and a
            // nominal width of 64, a job starting at block 2 begins at column 20 + 64 = 84.
            job.first_column = first_block == 0
                ? 0
                : static_cast<std::int32_t>(
                      first_block_.x + std::int64_t(first_block - 1) * nominal_block_.x);
            job.num_blocks = end - first_block;
            job.next_block = 0;
            first_block = end;
        }
    }
    if (std::uint64_t(at - block) != (line_bytes_ + mask_bytes_) * std::uint64_t(lines_) * std::uint64_t(buffers_))
        report("Memory allocation/assignment error in `ord_encoder::start'; pre-allocated memory block has "
               "different size to actual required memory block!  Compile and run in debug mode to catch this "
               "error.");
    if (threaded_) {
        std::vector<orr_thread_job*> all;
        for (std::size_t n = 0; n < std::size_t(jobs_per_row_) * std::size_t(buffers_); n++)
            all.push_back(&jobs_[n]);
        // The records are bound once here and scheduled again for each row that reuses their
        // buffer, so the job array must stay in place.
        bind_jobs(all.data(), static_cast<int>(all.size()));
    }
    next_row_height_ = std::min(first_block_.y, height_);
    row_in_buffer_ = 0;
    current_buffer_ = 0;
    started_ = true;
    return true;
}

// Copies one line into the current buffer, and on the last line of a block row codes or launches
// that row. Rows must arrive in order from the top, since their position follows from the count
// pushed so far.
void ord_encoder::push(orr_sample_line& line, orr_thread_env* env)
{
    if (empty_)
        return;
    if (rows_pushed_ >= height_)
        report("Subband encoder was pushed more rows than its subband has.");
    // A threaded encoder still needs an environment for waiting and scheduling, so the one given
    // at construction stands in when the caller passes no live one.
    if (threaded_ && ord_live_env(env) == nullptr)
        env = env_;
    while (!start(env)) {
    }
    if (line.get_samples() == nullptr || line.has_shorts() != use_shorts_ || line.is_absolute() != reversible_
        || line.get_width() < width_)
        report("Subband encoder was pushed a line of another sample form, or one too short.");
    const int b = current_buffer_;
    buffer& buf = buffer_store_[b];
    // Waiting is needed just before the first line of a buffer, as jobs from its previous use may
    // still be reading it.
    if (threaded_ && row_in_buffer_ == 0)
        wait_for_buffer(b, env);
    std::memcpy(buf.lines[row_in_buffer_], line.get_samples(), std::size_t(width_) * (use_shorts_ ? 2 : 4));
    if (roi_ != nullptr) {
        // Mask nodes of several components may share sources: one thread of
        // the group pulls at a time.
        ord_cs_lock lock(threaded_ ? subband_.get_state()->resolution->codestream : nullptr, threaded_ ? env : nullptr);
        roi_->pull(buf.masks[row_in_buffer_], width_);
    }
    rows_pushed_++;
    if (++row_in_buffer_ < next_row_height_)
        return;
    buf.height = next_row_height_;
    row_in_buffer_ = 0;
    // The last row may be short: a height of 150 with a first block of 20 and a nominal 64 gives
    // rows of 20, 64, 64 and 2.
    next_row_height_ = std::min(nominal_block_.y, height_ - rows_pushed_);
    const int row = first_block_idx_.y + rows_launched_;
    rows_launched_++;
    // Writing to the records is sound here because the buffer is not yet busy, so none of its jobs
    // is scheduled.
    for (int k = 0; k < jobs_per_row_; k++)
        buf.jobs[k].block_row = row;
    if (!threaded_) {
        for (int k = 0; k < jobs_per_row_; k++)
            buf.jobs[k].routine(&buf.jobs[k], nullptr);
        return;
    }
    launch_buffer(b, env);
    current_buffer_ = (b + 1) % buffers_;
}

void ord_encoder::wait_for_buffer(int b, orr_thread_env* env)
{
    // Helping with jobs while this buffer's row is still being coded; a
    // failure of the group is raised here.
    buffer& buf = buffer_store_[b];
    while (buf.busy.load()) {
        // The condition is published before the flag is tested again, while `buffer_complete`
        // clears the flag before taking the condition. Whichever side comes second sees the
        // other's write, so a wake-up cannot be lost. The loop also covers wake-ups caused by
        // another buffer.
        waiting_.store(env->get_condition());
        if (!buf.busy.load())
            break;
        env->wait_for_condition("push line");
    }
    waiting_.store(nullptr);
    env->check_failure(true);
}

void ord_encoder::launch_buffer(int b, orr_thread_env* env)
{
    buffer& buf = buffer_store_[b];
    if (terminating_.load())
        return;
    // The flag and the count are set before any job is scheduled, because a job may finish before
    // the loop below ends.
    buf.busy.store(true);
    buf.pending_jobs.store(jobs_per_row_);
    const bool last = rows_launched_ == block_rows_;
    for (int k = 0; k < jobs_per_row_; k++)
        schedule_job(&buf.jobs[k], env, last && k == jobs_per_row_ - 1);
}

void ord_encoder::buffer_complete(int b, orr_thread_env* env)
{
    // Rows can finish out of order, so the last one is found by counting completions. The result
    // is kept in a local for use after the buffer is given back.
    const bool last = rows_completed_.fetch_add(1) + 1 == block_rows_;
    // The code-stream may flush what this row completed.
    subband_.block_row_generated(buffer_store_[b].height, last, env);
    // Clearing the flag lets the pusher refill the buffer and change its height, so the height is
    // read before this.
    buffer_store_[b].busy.store(false);
    if (orr_thread_condition* c = waiting_.exchange(nullptr))
        env->wake_thread(c);
    // The encoder may go as soon as its queue is all done.
    if (last)
        all_done(env);
}

// Writes the region in the block's own orientation. The kernel receives no stride, hence its
// demand that the region span the block's full width; other cases take the scalar loop.
std::uint32_t ord_encoder::quantize(const buffer& buf, orr_code_block* block, int column, int width, int height)
{
    const bool transpose = block->transpose != 0, vflip = block->vflip != 0, hflip = block->hflip != 0;
    const int stride = block->size.x;
    std::int32_t* const base = block->sample_buffer + std::ptrdiff_t(block->region.pos.y) * stride
        + block->region.pos.x;
    // Whole rows of a multiple of 8 samples go through the vector kernel.
    if (kernel_ != nullptr && !transpose && !vflip && !hflip && block->region.pos.x == 0 && width == stride
        && (width & 7) == 0)
        return kernel_(buf.lines, height, column, width, base, quant_);
    const std::ptrdiff_t row_step = transpose ? 1 : stride;
    const std::ptrdiff_t col_step = transpose ? stride : 1;
    std::uint32_t or_value = 0;
    for (int i = 0; i < height; i++) {
        // A vertical flip reads the lines from the bottom up and a horizontal one reads samples
        // from the right, while the destination advances the same way.
        const int li = vflip ? height - 1 - i : i;
        const void* src = buf.lines[li];
        std::int32_t* dst = base + i * row_step;
        for (int j = 0; j < width; j++, dst += col_step) {
            const int x = column + (hflip ? width - 1 - j : j);
            const std::uint32_t w = use_shorts_ ? quant_.word16(static_cast<const std::int16_t*>(src)[x])
                                                : quant_.word32(src, x);
            *dst = static_cast<std::int32_t>(w);
            or_value |= w;
        }
    }
    // The loop ORs whole words, so the collected sign bits are removed here.
    return or_value & magnitude_mask;
}

// Codes the job's blocks from left to right, with `column` carrying the position in the lines from
// one block to the next. It reads the buffer and leaves it unchanged, so the jobs of one row can
// share it.
void ord_encoder::encode_blocks(ord_encoder_job* job, orr_thread_env* env)
{
    ord_encoder* self = job->encoder;
    const buffer& buf = self->buffer_store_[job->buffer_idx];
    orr_subband subband = self->subband_;
    int column = job->first_column;
    std::vector<std::uint8_t> mask;
    for (job->next_block = 0; job->next_block < job->num_blocks; job->next_block++) {
        const int b = job->next_block;
        orr_code_block* block = subband.open_block(
            orr_coords(job->block_row, job->first_block_x + b), nullptr, env, job->num_blocks - b, b == 0);
        const int rows = std::max(block->size.y, 0), columns = std::max(block->size.x, 0);
        const bool transpose = block->transpose != 0;
        // The region is given in the block's orientation, so a transposed block swaps its sides to
        // measure lines and columns of the buffer.
        const int width = transpose ? block->region.size.y : block->region.size.x;
        const int height = transpose ? block->region.size.x : block->region.size.y;
        if (column + width > self->width_ || height != buf.height)
            report("Subband encoder met a code-block that does not fit its row of code-blocks.");

        // Rows are rounded up to a multiple of 4 and at least 4096 entries are kept: 30 rows of 64
        // need 32 * 64 = 2048 and get 4096. The limit checked next also keeps the later cast to
        // int in range.
        const std::int64_t entries = std::max<std::int64_t>(4096, 4 * ((std::int64_t(rows) + 3) / 4) * columns);
        if (entries > (1 << 26))
            report("Subband encoder met a code-block far larger than any code-stream allows.");
        if (block->sample_buffer == nullptr || block->sample_capacity < entries) {
            block->reserve_sample_buffer(0, static_cast<int>(entries));
            block->sample_buffer = block->reserved_buffer(0);
            block->sample_capacity = block->reserved_capacity(0);
        }
        if (self->reversible_)
            ord_check_reversible_encoding_precision(self->K_);
        const std::size_t count = std::size_t(rows) * std::size_t(columns);
        // The buffer may hold words of an earlier block, so entries outside the region and the
        // padding must be cleared.
        std::fill(block->sample_buffer, block->sample_buffer + entries, 0);
        std::uint32_t or_value = self->quantize(buf, block, column, width, height);

        // The mask, laid out like the samples (0 outside the region).
        const std::uint8_t* mask_data = nullptr;
        if (self->roi_ != nullptr) {
            mask.assign(count, 0);
            const int stride = columns;
            const std::ptrdiff_t row_step = transpose ? 1 : stride, col_step = transpose ? stride : 1;
            std::uint8_t* base = mask.data() + std::ptrdiff_t(block->region.pos.y) * stride + block->region.pos.x;
            for (int i = 0; i < height; i++) {
                // Flips and transposition follow the same mapping as in `quantize`, so that each
                // mask byte lines up with its word.
                const std::uint8_t* src = buf.masks[block->vflip ? height - 1 - i : i];
                std::uint8_t* dst = base + i * row_step;
                for (int j = 0; j < width; j++, dst += col_step)
                    *dst = src[column + (block->hflip ? width - 1 - j : j)] != 0 ? 1 : 0;
            }
            mask_data = mask.data();
        }

        const int K = self->K_, Kr = self->K_with_roi_;
        // An up-shift below K would make the planes overlap: with K = 8 and a shift of 6, the
        // background reaches bit 24 while the foreground extends down to bit 23.
        if (Kr > K && Kr - K < K)
            report("You have selected too small a value for the ROI up-shift parameter.  The up-shift should be "
                   "at least as large as the largest number of magnitude bit-planes in any subband; otherwise, the "
                   "foreground and background regions might not be properly distinguished by the decompressor.");
        const ord_roi_result roi
            = ord_apply_roi(block->sample_buffer, mask_data, static_cast<int>(count), K, Kr, or_value);
        double weight = self->msb_weight_;
        // The weight applies to the whole block as soon as one of its samples is foreground, and
        // not when an up-shift already separates the two.
        if (mask_data != nullptr && Kr == K && roi.foreground)
            weight *= self->roi_weight_;
        // The exchange stands last so that the flag is set just when the other conditions hold;
        // being atomic, it lets a single thread issue the warning.
        if (roi.planes > 30 && self->reversible_ && Kr > K && !self->warned_roi_shift_.exchange(true)) {
            orr_warning w("Orrery Core Warning:\n");
            w << "The ROI shift (`Rshift' attribute) which you are using is too large to ensure truly lossless "
                 "recovery of both the foreground and the background regions, at least by Orrery -- other "
                 "compliant implementations may give up much earlier.  You might like to consider using the "
                 "`Rweight' attribute instead of `Rshift' -- a 32x32 code-block size (not the default) is "
                 "recommended in this case and `Rweight' should be set to around 2 to the power of the `Rshift' "
                 "value you would have used.";
        }

        int missing = 0, passes = 0;
        ord_block_planes(roi.or_value, roi.planes, missing, passes);
        block->missing_msbs = missing;
        block->K_max_prime = std::min(roi.planes, 31);
        block->num_passes = passes;
        if (passes > 0)
            // The threshold rises as the code-stream's rate statistics grow.
            self->block_encoder_->encode(block, self->reversible_, weight, subband.get_slope_threshold());
        else
            block->num_passes = 0;
        // Stored by the thread that coded it, without the code-stream's lock.
        subband.get_state()->resolution->codestream->store_coded_block(
            block, block->precinct, env ? env->get_thread_id() : 0);
        subband.close_block(block, env);
        column += width;
    }
    if (self->threaded_) {
        // The job record may be scheduled again as soon as its buffer is
        // complete: nothing of it is used after the count drops.
        const int b = job->buffer_idx;
        // The decrement that finds 1 belongs to the row's last running job, so exactly one thread
        // completes the buffer.
        if (self->buffer_store_[b].pending_jobs.fetch_sub(1) == 1)
            self->buffer_complete(b, env);
    } else {
        // One job per row without threads: the code-stream may flush what
        // this row completed.
        const bool last = self->rows_completed_.fetch_add(1) + 1 == self->block_rows_;
        subband.block_row_generated(buf.height, last, env);
    }
}
