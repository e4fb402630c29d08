#pragma once
// The inverse wavelet transform of one tile-component resolution: a tree of
// pull stages whose leaves are subband decoders.

#include "orr/codestream/tiles/orr_tile.h"
#include "orr/samples/orr_pull_ifc.h"

class orr_sample_pool;
class orr_thread_queue;

class orr_synthesis : public orr_pull_ifc {
public:
    // Builds the transform of `resolution` (which has at least one DWT
    // level), reserving its line memory in `pool` (still reserving). The
    // caller releases it with `destroy`. Codec errors are raised through
    // orr_error.
    static orr_synthesis create(orr_resolution resolution, orr_sample_pool* pool, bool use_shorts,
        float normalization, orr_thread_env* env = nullptr, orr_thread_queue* env_queue = nullptr);

private:
    explicit orr_synthesis(orr_pull_ifc_base* state)
        : orr_pull_ifc(state)
    {
    }
};
