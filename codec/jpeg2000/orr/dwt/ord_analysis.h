#pragma once
// The forward wavelet transform of one DWT node: a push stage that takes the
// node's rows top to bottom, splits each into its even and odd columns,
// lifts vertically and horizontally in analysis order and pushes the four
// subband rows to its children (further stages, or subband encoders at the
// leaves). It mirrors the inverse transform and shares its step
// descriptors, line pairs and line queues.
//
// Queue k (k = -1 .. Nv-1) holds rows of parity k & 1 (queue -1 odd rows)
// that have had steps 0 .. k-1 applied: queue -1 and queue 0 receive the
// pushed rows, step i reads its targets from queue i-1 and its sources from
// queue i and hands its results to queue i+1; the results of the last step
// and the rows of queue Nv-1 that no step reads any more are finished.

#include <cstdint>
#include <memory>
#include <vector>

#include "orr/codestream/tiles/orr_tile.h"
#include "orr/dwt/ord_roi_level.h"
#include "orr/dwt/ord_synthesis.h"
#include "orr/samples/orr_pull_ifc.h"
#include "orr/samples/orr_sample_line.h"

class orr_sample_pool;
class orr_thread_queue;
class orr_roi_node;

// Makes the stage of a leaf subband. The subband encoders are the leaves of
// the compression road; a test may make stages of its own.
class ord_analysis_leaf_factory {
public:
    virtual ~ord_analysis_leaf_factory() = default;
    virtual orr_push_ifc make_leaf(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization,
        orr_roi_node* roi, orr_thread_env* env, orr_thread_queue* env_queue, int flags) const = 0;
};

class ord_analysis : public orr_push_ifc_base {
public:
    explicit ord_analysis(const ord_analysis_leaf_factory* leaves)
        : leaves_(leaves)
    {
    }
    ~ord_analysis() override;
    ord_analysis(const ord_analysis&) = delete;
    ord_analysis& operator=(const ord_analysis&) = delete;

    // Builds the stage of `node` and its children. `roi` (or null) delivers
    // the node's mask rows; it stays the caller's and is released here when
    // the node's resolution does not pass masks on. env, env_queue and flags
    // are handed to every child.
    void configure(orr_dwt_node node, orr_sample_pool* pool, bool use_shorts, float normalization, orr_roi_node* roi,
        orr_thread_env* env, orr_thread_queue* env_queue, int flags);

    bool start(orr_thread_env* env) override;
    // Accepts the next row of the node, samples 0 .. width-1 of `line` being
    // columns x_min .. x_max, in the form the stage was configured for.
    void push(orr_sample_line& line, orr_thread_env* env) override;

    // For tests: what configuration decided.
    int get_num_line_pairs() const { return static_cast<int>(pairs_.size()); }
    int get_normalizing_downshift() const { return normalizing_downshift_; }
    float get_child_normalization(int band) const { return child_normalization_[band]; }
    bool is_horizontal_first() const { return horizontal_first_; }

private:
    static int u(int s) { return (s & 1) ? 0 : 1; }
    ord_line_queue& queue(int k) { return queues_[static_cast<std::size_t>(k + 1)]; }
    bool vertical_lifting() const { return num_vert_steps_ > 0 && !vert_bypass_; }
    // First and last row of parity p in the node.
    std::int64_t first_of(int p) const { return y_min_ + ((y_min_ ^ p) & 1); }
    std::int64_t last_of(int p) const { return y_max_ - ((y_max_ ^ p) & 1); }

    void init_queues();
    ord_line_pair* take_pair(bool dry);
    void give_pair(ord_line_pair* pair);
    // Accepts row y in `pair` (already split) and runs the vertical steps as
    // far as the rows held allow; with `dry` only the bookkeeping runs.
    void accept_row(std::int64_t y, ord_line_pair* pair, bool dry);
    void split_row(const orr_sample_line& line, ord_line_pair* pair);
    void double_row(ord_line_pair* pair);
    void horizontal_lifting(ord_line_pair* pair);
    void extend_source(ord_line_pair* pair, int parity, int count);
    void vertical_step(int i, ord_line_pair* target, ord_line_pair* dest);
    // Horizontal analysis (unless done already) and the push to the children.
    void analyze_row(ord_line_pair* pair, int parity, orr_thread_env* env);

    const ord_analysis_leaf_factory* leaves_;
    orr_thread_env* env_ = nullptr;
    orr_push_ifc children_[4];
    float child_normalization_[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
    std::unique_ptr<ord_roi_level_splitter> roi_;

    bool reversible_ = false;
    bool started_ = false;
    bool has_vsplit_ = false, has_hsplit_ = false;
    bool use_shorts_ = false;
    bool vert_bypass_ = false, hor_bypass_ = false;
    bool empty_ = true;
    bool horizontal_first_ = false;
    int num_vert_steps_ = 0, num_hor_steps_ = 0;
    ord_lifting_step* vert_steps_ = nullptr;
    ord_lifting_step* hor_steps_ = nullptr;
    bool vert_symmetric_ = true, hor_symmetric_ = true;
    int normalizing_downshift_ = 0;
    // Vector de-interleave of a pushed row into the halves, or null for the
    // generic loop (one of them, by sample width).
    void (*deinterleave16_)(const std::int16_t*, std::int16_t*, std::int16_t*, int, int) = nullptr;
    void (*deinterleave32_)(const std::int32_t*, std::int32_t*, std::int32_t*, int) = nullptr;
    ord_node_kernel kernel_;

    // Vertical machinery: queues -1 .. Nv-1, the next target row of each
    // step, the next row of queue Nv-1 to leave, source pointers, the free
    // list and every pair.
    std::vector<ord_line_queue> queues_;
    std::vector<std::int64_t> next_target_;
    std::int64_t next_leave_ = 0;
    std::vector<ord_line_pair*> source_pairs_;
    std::vector<std::int16_t*> rows16_;
    std::vector<std::int32_t*> rows32_;
    ord_line_pair* free_list_ = nullptr;
    std::vector<std::unique_ptr<ord_line_pair>> pairs_;

    std::int64_t y_min_ = 0, y_max_ = -1, next_in_row_ = 0;
    std::int64_t x_min_ = 0, x_max_ = -1;
    // Columns of each parity in the node and the half index of the first
    // column of each parity.
    int count_[2] = { 0, 0 };
    std::int64_t base_[2] = { 0, 0 };
    int max_extend_ = 0;
};
