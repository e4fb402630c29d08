#pragma once
// The forward multi-component engine behind `orr_multi_analysis`. It builds
// the same network of lines as the synthesis engine and runs it backwards:
// output rows lose their offsets, travel back through null blocks to the
// code-stream component lines, pass the forward colour transform, and fill
// each component's ring of rows, which is pushed into the component's
// forward transform whenever it is full.

#include <cstdint>
#include <memory>
#include <vector>

#include "orr/mct/ord_multi_synthesis.h"
#include "orr/threads/orr_thread.h"
#include "orr/mct/orr_multi_analysis.h"

class ord_multi_analysis {
public:
    ~ord_multi_analysis();
    std::int64_t create(orr_codestream codestream, orr_tile tile, int flags, int buffer_rows, orr_sample_pool* pool,
        orr_roi_source* roi, orr_thread_env* env = nullptr, orr_thread_queue* env_queue = nullptr);
    void stop_queues(orr_thread_env* env);
    orr_coords get_line_size(int comp) const;
    orr_sample_line* exchange_line(int comp, bool supplied, orr_thread_env* env);
    bool line_needs_precision(int comp) const;
    bool line_is_reversible(int comp) const;

private:
    const ord_mct_line* output_line(int comp) const;
    bool start(orr_thread_env* env);
    // Decides, from the last block back to the first, which lines each
    // block writes, and checks that every code-stream line is reached.
    void check_invertible();
    // Runs block k backwards when its rows are ready; true when it did.
    bool run_block(size_t k);
    // Hands complete code-stream rows to their components; true when any.
    bool take_codestream_rows(orr_thread_env* env);
    // Pushes rows back through the network until nothing moves.
    void pump(orr_thread_env* env);
    void deliver(int n, orr_thread_env* env);
    // With threads, once every row is in: waits (helping) for the encoders'
    // jobs, raising a failure of any of them here.
    void finish(orr_thread_env* env);

    ord_multi_transform xform_;
    std::vector<int> row_counters_;
    std::vector<ord_multi_block*> blocks_; // in network order
    std::vector<bool> refused_;            // per block: cannot be run backwards
    std::vector<bool> feeds_;              // per output component: its rows enter the network
    bool started_ = false;
    bool several_buffers_ = false; // some component's rows are pushed by jobs
    // With threads: the environment and the queue that groups the queues of
    // this tile's subband encoders.
    orr_thread_env* env_ = nullptr;
    std::unique_ptr<orr_thread_queue> queue_;
};
