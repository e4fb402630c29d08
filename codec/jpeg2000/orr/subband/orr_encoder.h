#pragma once
// The subband encoder: accepts the rows of one subband (from the forward
// wavelet transform, or directly for a component without wavelet levels),
// quantises each full row of code-blocks and codes its blocks.

#include "orr/codestream/tiles/orr_tile.h"
#include "orr/samples/orr_pull_ifc.h"

class orr_sample_pool;
class orr_thread_queue;
class orr_roi_node;

class orr_encoder : public orr_push_ifc {
public:
    // Builds the encoder of `subband`, reserving its memory in `pool` (which
    // must still be reserving). `normalization` scales the subband's step
    // size. `roi` (or null) delivers the subband's mask rows; the encoder
    // releases it. The caller releases the stage with `destroy`. Codec
    // errors are raised through orr_error.
    orr_encoder(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization,
        orr_roi_node* roi = nullptr, orr_thread_env* env = nullptr, orr_thread_queue* env_queue = nullptr,
        int flags = 0);
};
