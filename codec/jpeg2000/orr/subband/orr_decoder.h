#pragma once
// The subband decoder: delivers the dequantised rows of one subband, decoding
// a row of code-blocks whenever its first line is pulled.

#include "orr/codestream/tiles/orr_tile.h"
#include "orr/samples/orr_pull_ifc.h"

class orr_sample_line;
class orr_sample_pool;
class orr_thread_queue;

class orr_decoder : public orr_pull_ifc {
public:
    // Builds the decoder of `subband`, reserving its memory in `pool` (which
    // must still be reserving). `normalization` scales the subband's step
    // size; samples are written from `pull_offset` in the caller's lines.
    // `layout`, if given, is a line of the form the caller will pull into
    // (width and extensions; its memory need not exist yet): rows then go
    // over by exchanging storage instead of being copied. The caller
    // releases the stage with `destroy`. Codec errors are raised through
    // orr_error.
    orr_decoder(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization,
        int pull_offset = 0, orr_thread_env* env = nullptr, orr_thread_queue* env_queue = nullptr, int flags = 0,
        const orr_sample_line* layout = nullptr);
};
