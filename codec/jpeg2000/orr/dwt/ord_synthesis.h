#pragma once
// The inverse wavelet transform of one DWT node: a pull stage that rebuilds
// the node's rows from up to four children (further stages, or subband
// decoders at the leaves), one output row per pull.
//
// Positions are interleaved: column (row) x even holds low-pass sample x/2 of
// the children, x odd high-pass sample (x-1)/2. A row taken from the children
// is kept as a pair of half lines (even columns, odd columns); horizontal
// lifting runs between the two halves, vertical lifting between rows held in
// one queue per vertical step. Every line is reserved in the caller's sample
// pool while the stage is configured; nothing is allocated afterwards.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "orr/codestream/tiles/orr_tile.h"
#include "orr/dwt/ord_lifting_step.h"
#include "orr/samples/orr_pull_ifc.h"
#include "orr/samples/orr_sample_line.h"

class orr_sample_pool;
class orr_thread_queue;

// Makes the stage of a leaf subband. The transform's own entry point makes
// subband decoders; a test may make stages of its own.
class ord_leaf_factory {
public:
    virtual ~ord_leaf_factory() = default;
    // `layout` is a line of the form the leaf's rows are pulled into.
    virtual orr_pull_ifc make_leaf(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization,
        int pull_offset, orr_thread_env* env, orr_thread_queue* env_queue, int flags,
        const orr_sample_line* layout) const = 0;
};

// One row of a node as two half lines: half 0 the even columns, half 1 the
// odd ones (only half 0 without a horizontal split).
struct ord_line_pair {
    orr_sample_line halves[2];
    ord_line_pair* next = nullptr;
    // Binds both halves to their pool memory.
    void finalize();
};

// The rows of one parity on which one vertical step reads its sources, each
// row having had every step above that one applied. Queue -1 holds finished
// odd rows, queue 0 finished even rows (and the sources of step 0).
struct ord_line_queue {
    // Reflection bounds.
    std::int64_t lo = 0, hi = -1;
    ord_line_pair* head = nullptr;
    ord_line_pair* tail = nullptr;
    std::int64_t first_row = 0, last_row = -2;
    // The first row the step will still read.
    std::int64_t next_source_row = 0;
    // The next row the queue's reader (the step below, or the output) asks for.
    std::int64_t reader_pos = 0;
    // Rows from this one on stay, since the boundary extension reads them again.
    std::int64_t release_limit = 0;
    bool symmetric = true;
    std::int8_t step_idx = 0;

    bool is_queued(std::int64_t row) const
    {
        return head != nullptr && row >= first_row && row <= last_row && ((row - first_row) & 1) == 0;
    }
    // The pairs of rows first, first + 2, ... (n rows, reflected into
    // [lo, hi]); false when one of them is not queued yet. The caller
    // releases rows once the step has read them.
    bool get_sources(std::int64_t first, int n, ord_line_pair** pairs);
    // The pair of `row`, or null when it is not queued.
    ord_line_pair* access_row(std::int64_t row, ord_line_pair*& free_list);
    void append_row(std::int64_t row, ord_line_pair* pair, ord_line_pair*& free_list);
    void release(ord_line_pair*& free_list);
    // Returns every queued pair to the free list.
    void clear(ord_line_pair*& free_list);
};

// The lifting steps a DWT node reports for its split directions as step
// descriptors, with the gains, extension style and support extents the
// stages of both transform directions need.
struct ord_node_kernel {
    bool reversible = false;
    // [0] vertical, [1] horizontal; a direction without a split has no steps.
    int num_steps[2] = { 0, 0 };
    float low_gain[2] = { 1.0f, 1.0f }, high_gain[2] = { 1.0f, 1.0f };
    bool symmetric_ext[2] = { true, true };
    // Low-pass minimum and maximum, high-pass minimum and maximum.
    int support[2][4] = {};
    // The descriptors and their coefficients; the horizontal descriptors are
    // the vertical ones when the node reports one table for both.
    std::vector<ord_lifting_step> steps;
    std::vector<float> coeffs;
    std::vector<std::int32_t> icoeffs;
    ord_lifting_step* vertical = nullptr;
    ord_lifting_step* horizontal = nullptr;

    // Codec errors (an incomplete or oversized kernel) go through orr_error.
    void build(orr_dwt_node node, bool vsplit, bool hsplit, bool reversible, int kernel_id);
    // The most source rows or columns any one step reads (at least 1): the
    // room the per-step source pointer tables need.
    int max_support_length() const;
};

// The normalisations of children LL, HL, LH, HH of a node whose output has
// `normalization`, and the shift that keeps 16-bit intermediate values of an
// irreversible node in range (each unit halving the children's).
int ord_child_normalizations(orr_dwt_node node, const ord_node_kernel& kernel, bool vlift, bool hlift,
    bool use_shorts, float normalization, float child_normalization[4]);

class ord_synthesis : public orr_pull_ifc_base {
public:
    explicit ord_synthesis(const ord_leaf_factory* leaves)
        : leaves_(leaves)
    {
    }
    ~ord_synthesis() override;
    ord_synthesis(const ord_synthesis&) = delete;
    ord_synthesis& operator=(const ord_synthesis&) = delete;

    // Builds the stage of `node` and its children. `normalization` is the
    // nominal scale the parent wants of this node's output; the output row
    // lands in the parent's line from index 0, which holds column
    // x_min - offset. env, env_queue and flags are handed to every child.
    void configure(orr_dwt_node node, orr_sample_pool* pool, bool use_shorts, float normalization, int offset,
        orr_thread_env* env, orr_thread_queue* env_queue, int flags);

    bool start(orr_thread_env* env) override;
    void pull(orr_sample_line& line, orr_thread_env* env) override;

    // For tests: what configuration decided.
    int get_num_line_pairs() const { return static_cast<int>(pairs_.size()); }
    int get_normalizing_upshift() const { return normalizing_upshift_; }
    const ord_lifting_step* get_vertical_steps(int& num) const
    {
        num = num_vert_steps_;
        return vert_steps_;
    }
    const ord_lifting_step* get_horizontal_steps(int& num) const
    {
        num = num_hor_steps_;
        return hor_steps_;
    }
    float get_child_normalization(int band) const { return child_normalization_[band]; }
    // The peak number of pairs the row machine needs over rows y_min to
    // y_max - skip (a dry run without data).
    int plan_line_pairs(int skip);

private:
    static int u(int s) { return (s & 1) ? 0 : 1; }
    ord_line_queue& queue(int k) { return queues_[static_cast<std::size_t>(k + 1)]; }
    bool vertical_lifting() const { return num_vert_steps_ > 0 && !vert_bypass_; }

    void init_queues();
    // Makes the pairs of `plan_line_pairs(0)`, running the plan only for a
    // row machine not met before in this process.
    void make_planned_pairs();
    ord_line_pair* take_pair();
    ord_line_pair* head_pair();
    void give_pair(ord_line_pair* pair);
    // Runs the row machine until the next output row is ready and returns
    // its pair; without `dry` rows are pulled and lifted.
    ord_line_pair* next_row_pair(bool dry);
    void synthesize_row(ord_line_pair* pair, int parity, bool pull_children, orr_thread_env* env);
    void horizontal_lifting(ord_line_pair* pair);
    // The boundary extension of each half: the sample each extension slot
    // copies, worked out once from the node's columns.
    void plan_extensions();
    void extend_source(ord_line_pair* pair, int parity, int count);
    void vertical_step(int i, ord_line_pair* target, ord_line_pair* dest);
    void halve_row(ord_line_pair* pair);
    void copy_pair(ord_line_pair* dst, const ord_line_pair* src);
    void write_output(const ord_line_pair* pair, orr_sample_line& line);

    const ord_leaf_factory* leaves_;
    orr_thread_env* env_ = nullptr;
    orr_pull_ifc children_[4];
    float child_normalization_[4] = { 1.0f, 1.0f, 1.0f, 1.0f };

    bool reversible_ = false;
    bool started_ = false;
    bool has_vsplit_ = false, has_hsplit_ = false;
    bool use_shorts_ = false;
    bool vert_bypass_ = false, hor_bypass_ = false;
    bool empty_ = true;
    bool vertical_first_ = false;
    int kernel_id_ = 0;
    int num_vert_steps_ = 0, num_hor_steps_ = 0;
    ord_lifting_step* vert_steps_ = nullptr;
    ord_lifting_step* hor_steps_ = nullptr;
    bool vert_symmetric_ = true, hor_symmetric_ = true;
    int normalizing_upshift_ = 0;
    // Step descriptors and their coefficients.
    ord_node_kernel kernel_;

    // Vertical machinery: queues -1 .. Nv-1, the next target row of each
    // step, source pointers, the free list and every pair.
    std::vector<ord_line_queue> queues_;
    std::vector<std::int64_t> next_target_;
    std::vector<ord_line_pair*> source_pairs_;
    std::vector<std::int16_t*> rows16_;
    std::vector<std::int32_t*> rows32_;
    ord_line_pair* free_list_ = nullptr;
    // Made in blocks (the plan adds them one at a time); their addresses stay
    // fixed while more are added.
    std::deque<ord_line_pair> pairs_;

    // Rows and columns are held in 64 bits: positions near the ends of the
    // 32-bit canvas (or of a flipped view) leave room for the arithmetic.
    // Rows.
    std::int64_t y_min_ = 0, y_max_ = -1, next_out_row_ = 0;
    std::int64_t first_row_[2] = { 0, 0 }, next_row_[2] = { 0, 0 }, last_row_[2] = { -1, -1 };
    // Columns: buffer origin R, the covered range, per half the needed
    // samples, where the child's data starts, the child's width and the gaps,
    // the output region and where it starts in each half.
    std::int64_t origin_ = 0;
    std::int64_t x_lo_ = 0, x_hi_ = -1;
    int count_[2] = { 0, 0 };
    int first_needed_[2] = { 0, 0 };
    int data_start_[2] = { 0, 0 };
    int child_width_[2] = { 0, 0 };
    int left_gap_[2] = { 0, 0 }, right_gap_[2] = { 0, 0 };
    std::int64_t x_min_ = 0, x_max_ = -1;
    int out_count_[2] = { 0, 0 };
    int out_first_[2] = { 0, 0 };
    std::int64_t out_origin_ = 0;
    // Largest horizontal extension.
    int max_extend_ = 0;
    // Per half: for k = 1 .. max_extend_ the index copied to first_needed - k,
    // then the one copied to the last needed index + k.
    std::vector<int> extension_index_[2];

    // Null: the generic interleave.
    void (*interleave_)(const void* even, const void* odd, void* out, int pairs, int upshift) = nullptr;
};
