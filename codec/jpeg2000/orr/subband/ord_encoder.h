#pragma once
// The subband encoder behind `orr_encoder`, the leaf of the compression push
// pipeline and the twin of the subband decoder. Pushed rows collect in one
// buffer of lines (one row of code-blocks high) in the tile's sample pool;
// when the buffer is full each of its code-blocks is opened, quantised into
// sign-magnitude words (flips and transposition undone), scaled for any
// region of interest, coded by the block encoder and stored back into its
// code-block state.
//
// Without a thread environment a row of code-blocks is one job, run inline
// inside `push`. With one, the encoder is a thread queue: it fills one of two
// or three buffers while the group's threads code the rows already full, and
// `push` waits only when no buffer is free. The blocks are coded and stored
// the same way whichever thread codes them, so the code-stream does not
// depend on the number of threads.

#include <atomic>
#include <cstdint>
#include <memory>

#include "orr/codestream/tiles/orr_tile.h"
#include "orr/orr_coords.h"
#include "orr/threads/orr_thread.h"
#include "orr/samples/orr_pull_ifc.h"

class orr_block_encoder_base;
class orr_code_block;
class orr_roi_node;
class orr_sample_pool;
class orr_sample_line;
class ord_encoder;

// How a block's samples become sign-magnitude words: bit 31 the sign, the
// most significant of K magnitude bit-planes at bit 30.
struct ord_quantizer {
    int K = 0;
    bool reversible = false;
    bool use_shorts = false;
    // Irreversible: the factor taking a line sample (float, or fixed point
    // with 13 fraction bits) to its word, and its 16-bit integer form.
    double factor = 0.0;
    std::int64_t factor16 = 0;

    void set(int K, bool reversible, bool use_shorts, float delta);
    // The word of one line sample.
    std::uint32_t word16(std::int16_t v) const;
    std::uint32_t word32(const void* line, int index) const;
};

// Raises "Insufficient implementation precision available for true
// reversible compression!" when K > 31.
void ord_check_reversible_encoding_precision(int K);

// The region-of-interest treatment of one block's words (`count` of them,
// with `mask` bytes beside them, null for none). Returns the number of
// magnitude bit-planes the block counts and updates `or_value` (the OR of
// the magnitudes) and `weighted` (some sample is foreground, for weighting
// without an up-shift).
struct ord_roi_result {
    int planes = 0;
    std::uint32_t or_value = 0;
    bool foreground = false;
};
ord_roi_result ord_apply_roi(std::int32_t* words, const std::uint8_t* mask, int count, int K, int K_with_roi,
    std::uint32_t or_value);

// The missing most significant bit-planes and pass count of a block whose
// magnitudes OR to `or_value` and which counts `planes` bit-planes.
void ord_block_planes(std::uint32_t or_value, int planes, int& missing_msbs, int& num_passes);

// One job: a run of neighbouring code-blocks of one block row, read from a
// fixed span of its buffer's lines.
struct ord_encoder_job : orr_thread_job {
    void (*routine)(ord_encoder_job* job, orr_thread_env* env) = nullptr;
    ord_encoder* encoder = nullptr;
    std::int32_t buffer_idx = 0;
    std::int32_t block_row = 0; // apparent index of the row coded next
    std::int32_t first_block_x = 0;
    std::int32_t first_column = 0;
    std::int32_t num_blocks = 0;
    std::int32_t next_block = 0;
};

class ord_encoder : public orr_push_ifc_base, public orr_thread_queue {
public:
    ord_encoder(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization, orr_roi_node* roi,
        orr_thread_env* env, orr_thread_queue* env_queue, int flags);
    ~ord_encoder() override;
    ord_encoder(const ord_encoder&) = delete;
    ord_encoder& operator=(const ord_encoder&) = delete;

    // Reads the subband, joins the thread group when there is one and
    // reserves the pool memory.
    void init();
    bool start(orr_thread_env* env) override;
    void push(orr_sample_line& line, orr_thread_env* env) override;
    // The job routine: codes the job's code-blocks of its current block row.
    static void encode_blocks(ord_encoder_job* job, orr_thread_env* env);

    int get_max_jobs() override { return threaded_ ? buffers_ * jobs_per_row_ : 0; }
    void request_termination(orr_thread_entity*) override { terminating_.store(true); }

    static constexpr int MAX_BUFFERS = 3;

private:
    // One block row of lines (and mask lines) with the jobs that code it.
    struct buffer {
        void** lines = nullptr;
        std::uint8_t** masks = nullptr;
        ord_encoder_job* jobs = nullptr;
        int height = 0; // rows of the block row it holds
        std::atomic<int> pending_jobs { 0 };
        std::atomic<bool> busy { false };
    };

    void release_roi();
    // Quantises the region of `block` from the lines of `buf`, starting at
    // apparent column `column`; returns the OR of the magnitudes.
    std::uint32_t quantize(const buffer& buf, orr_code_block* block, int column, int width, int height);
    // Threaded mode: schedules the jobs of the buffer just filled, waits for
    // a buffer to fill next, and reports a buffer whose last job has ended.
    void launch_buffer(int b, orr_thread_env* env);
    void wait_for_buffer(int b, orr_thread_env* env);
    void buffer_complete(int b, orr_thread_env* env);

    std::unique_ptr<orr_block_encoder_base> block_encoder_;
    orr_subband subband_;
    orr_sample_pool* pool_;
    orr_roi_node* roi_;
    int K_ = 0;
    int K_with_roi_ = 0;
    bool reversible_ = false;
    bool use_shorts_;
    float normalization_;
    ord_quantizer quant_;
    // The vector quantisation kernel for full-width rows, or null.
    std::uint32_t (*kernel_)(void* const* lines, int num_lines, int column, int width, std::int32_t* dest,
        const ord_quantizer& q) = nullptr;
    double msb_weight_ = 1.0;
    double roi_weight_ = 1.0;
    std::atomic<bool> warned_roi_shift_ { false };

    int width_ = 0, height_ = 0;
    orr_coords nominal_block_, first_block_;
    orr_coords first_block_idx_;
    int block_rows_ = 0, blocks_across_ = 0;
    bool empty_ = true;

    // Pool block: per buffer `lines_` sample lines, then as many mask lines.
    std::uint64_t pool_offset_ = 0;
    std::uint64_t line_bytes_ = 0, mask_bytes_ = 0;
    int lines_ = 0;
    int buffers_ = 1;
    int jobs_per_row_ = 1;
    std::unique_ptr<void*[]> line_ptrs_;
    std::unique_ptr<std::uint8_t*[]> mask_ptrs_;
    std::unique_ptr<ord_encoder_job[]> jobs_;
    buffer buffer_store_[MAX_BUFFERS];
    bool started_ = false;

    int rows_pushed_ = 0;
    int row_in_buffer_ = 0;
    int current_buffer_ = 0;
    int rows_launched_ = 0;
    int next_row_height_ = 0; // rows of the block row being filled

    // Threaded mode.
    orr_thread_env* env_ = nullptr;
    orr_thread_queue* env_queue_ = nullptr;
    bool threaded_ = false;
    std::atomic<int> rows_completed_ { 0 };
    std::atomic<orr_thread_condition*> waiting_ { nullptr };
    std::atomic<bool> terminating_ { false };
};
