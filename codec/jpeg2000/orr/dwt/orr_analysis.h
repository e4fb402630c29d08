#pragma once
// The forward wavelet transform of one tile-component resolution: a tree of
// push stages whose leaves are subband encoders.

#include "orr/codestream/tiles/orr_tile.h"
#include "orr/samples/orr_pull_ifc.h"

class orr_sample_pool;
class orr_thread_queue;
class orr_roi_node;
class ord_analysis_leaf_factory;

class orr_analysis : public orr_push_ifc {
public:
    // Builds the transform of `resolution` (which has at least one DWT
    // level), reserving its line memory in `pool` (still reserving), with
    // subband encoders at the leaf subbands. `roi` (or null) is the mask of
    // the resolution. The caller releases it with `destroy`. Codec errors
    // are raised through orr_error.
    static orr_analysis create(orr_resolution resolution, orr_sample_pool* pool, bool use_shorts,
        float normalization, orr_roi_node* roi = nullptr, orr_thread_env* env = nullptr,
        orr_thread_queue* env_queue = nullptr, int flags = 0);
    // The same with the stages `leaves` makes at the leaf subbands (tests
    // observe the transform through leaves of their own).
    static orr_analysis create(orr_resolution resolution, orr_sample_pool* pool, bool use_shorts,
        float normalization, orr_roi_node* roi, const ord_analysis_leaf_factory* leaves,
        orr_thread_env* env = nullptr, orr_thread_queue* env_queue = nullptr, int flags = 0);

private:
    explicit orr_analysis(orr_push_ifc_base* state)
        : orr_push_ifc(state)
    {
    }
};
