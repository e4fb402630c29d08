#pragma once
// The subband decoder behind `orr_decoder`: the leaf of the decoding pull
// pipeline. It decodes one row of code-blocks at a time, when the row's
// first line is pulled, into lines that live in one block of the tile's
// sample pool, reserved when the pipeline is configured: undoing any
// region-of-interest up-shift, dequantising and applying the code-stream's
// flips and transposition on the way. Rows are handed out by exchanging line
// storage with the caller where its line allows it, else by copying.
//
// Without a thread environment a row of code-blocks is one buffer whose jobs
// run inline inside `pull`. With one, the decoder is a thread queue: it holds
// two to four buffers, each decoded by jobs on the group's threads while
// the puller reads another, and `pull` waits only for a buffer that is not
// complete yet.

#include <atomic>
#include <cstdint>
#include <memory>

#include "orr/codestream/tiles/orr_tile.h"
#include "orr/subband/ord_decoder_plan.h"
#include "orr/threads/orr_thread.h"
#include "orr/samples/orr_pull_ifc.h"

class orr_block_decoder_base;
class orr_sample_pool;
class orr_sample_line;
class ord_decoder;

// Processor-specific routines, chosen by SIMD level when the decoder is
// configured. A zero kernel clears `width` samples from `column` of
// `num_lines` lines; a transfer kernel dequantises a full-width block of
// `width` (a multiple of 8) columns, rows `width` entries apart.
using ord_decoder_zero_kernel = void (*)(void* const* lines, int num_lines, int column, int width);
using ord_decoder_transfer_kernel = void (*)(const std::int32_t* source, void* const* lines, int num_lines,
    int column, int width, int K, float delta);

// The line bookkeeping at the start of the decoder's pool block, followed by
// one pointer per line and one per job.
struct ord_decoder_state {
    std::int32_t block_rows = 0;
    // Used only with a thread environment.
    std::int32_t rows_finished = 0;
    std::int32_t rows_launched = 0;
    std::int32_t rows_requested = 0;
    std::int32_t buffer_launching = 0;
    std::int32_t ready_jobs = 0;
    std::int32_t buffer_reading = 0;
    std::int32_t line_index = 0;
    std::int32_t lines_left = 0;
    std::int32_t next_row_height = 0;
    std::int32_t rows_left = 0; // subband rows not yet decoded
    std::int32_t total_lines = 0;
    std::int32_t lines_per_buffer = 0;
    std::int32_t alignment_offset = 0;

    void** line_pointers() { return reinterpret_cast<void**>(this + 1); }
};
static_assert(sizeof(ord_decoder_state) == ORD_DECODER_STATE_HEADER_BYTES);

// One job: a run of neighbouring code-blocks of one block row, written into
// a fixed span of the buffer's lines.
struct ord_decoder_job : orr_thread_job {
    void (*routine)(ord_decoder_job* job, orr_thread_env* env) = nullptr;
    orr_subband subband;
    ord_decoder* decoder = nullptr;
    orr_block_decoder_base* block_decoder = nullptr;
    ord_decoder_zero_kernel zero_kernel = nullptr;
    ord_decoder_transfer_kernel transfer_kernel = nullptr;
    std::int32_t K = 0;
    std::int32_t K_with_roi = 0;
    bool reversible = false;
    bool use_shorts = false;
    float delta = 0.0f;
    std::int32_t buffers = 1;
    std::int32_t buffer_idx = 0;
    std::int32_t block_row = 0; // apparent index of the row decoded next
    std::int32_t first_block_x = 0;
    std::int32_t first_column = 0;
    std::int32_t width = 0;
    std::int32_t num_blocks = 0;
    std::int32_t next_block = 0;
    std::atomic<std::int32_t>* pending_jobs = nullptr;
    // The buffer's line array, held by the buffer's first job.
    void** lines = nullptr;
};
static_assert(sizeof(ord_decoder_job) <= ORD_DECODER_JOB_BYTES);

class ord_decoder : public orr_pull_ifc_base, public orr_thread_queue {
public:
    ord_decoder(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization, int pull_offset,
        orr_thread_env* env, orr_thread_queue* env_queue, int flags, const orr_sample_line* layout = nullptr);
    ~ord_decoder() override;

    // Reads the subband, sizes the jobs, reserves the pool memory and picks
    // the kernels.
    void init(orr_thread_env* env);
    bool start(orr_thread_env* env) override;
    void pull(orr_sample_line& line, orr_thread_env* env) override;
    // The job routine: decodes the job's code-blocks of its current block row.
    static void decode_blocks(ord_decoder_job* job, orr_thread_env* env);

    int get_max_jobs() override { return threaded_ ? plan_.buffers * plan_.jobs_per_row : 0; }
    // Also releases a puller waiting for a buffer whose jobs will now never
    // run (the puller may itself be a job of the group).
    void request_termination(orr_thread_entity* caller) override;

    static constexpr int MAX_BUFFERS = 4;

private:
    void select_kernels();
    // Warns, once per code-stream, that an up-shift undone left background
    // bits that no sample word holds.
    void report_dropped_roi_bits();
    // Threaded mode: schedules the jobs of the next code-block row into
    // buffer `b`, and reports a buffer whose last job has ended.
    void launch_row(int b, orr_thread_env* env);
    void buffer_complete(int b, orr_thread_env* env);
    ord_decoder_job* job_at(int b, int k) const
    {
        return reinterpret_cast<ord_decoder_job*>(state_->line_pointers()[state_->total_lines + b * plan_.jobs_per_row + k]);
    }

    std::unique_ptr<orr_block_decoder_base> block_decoder_;
    orr_subband subband_;
    orr_sample_pool* pool_;
    int pull_offset_;
    int flags_;
    int K_ = 0;
    int K_with_roi_ = 0;
    bool reversible_ = false;
    bool use_shorts_;
    float normalization_;
    float delta_ = 0.0f;
    ord_decoder_geometry geometry_;
    orr_coords first_block_idx_; // apparent index of the region's first block
    ord_decoder_plan plan_;
    std::uint64_t pool_offset_ = 0;
    ord_decoder_state* state_ = nullptr;
    ord_decoder_job* jobs_ = nullptr; // buffer 0's jobs
    std::atomic<std::int32_t> pending_jobs_[MAX_BUFFERS] = {};
    // Threaded mode.
    orr_thread_env* env_ = nullptr;
    orr_thread_queue* env_queue_ = nullptr;
    bool threaded_ = false;
    std::atomic<bool> buffer_ready_[MAX_BUFFERS] = {};
    std::atomic<int> rows_completed_ { 0 };
    std::atomic<orr_thread_condition*> waiting_ { nullptr };
    std::atomic<bool> terminating_ { false };
    ord_decoder_zero_kernel zero_kernel_ = nullptr;
    ord_decoder_transfer_kernel transfer_kernel_ = nullptr;
    bool started_ = false;
    bool start_complete_ = false;
};
