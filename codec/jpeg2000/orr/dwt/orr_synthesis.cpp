/*
 * Builds the inverse transform as one root stage whose leaves are subband decoders, and returns it
 * in a pull interface.
 */
#include "orr/dwt/orr_synthesis.h"

#include <memory>

#include "orr/dwt/ord_synthesis.h"
#include "orr/subband/orr_decoder.h"

namespace {

// The leaves of the decode road are subband decoders.
class ord_decoder_leaves : public ord_leaf_factory {
public:
    orr_pull_ifc make_leaf(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization,
        int pull_offset, orr_thread_env* env, orr_thread_queue* env_queue, int flags,
        const orr_sample_line* layout) const override
    {
        return orr_decoder(subband, pool, use_shorts, normalization, pull_offset, env, env_queue, flags, layout);
    }
};

// The stage keeps a pointer to this factory, so it has static storage rather than living inside
// create.
const ord_decoder_leaves decoder_leaves;

} // namespace

orr_synthesis orr_synthesis::create(orr_resolution resolution, orr_sample_pool* pool, bool use_shorts,
    float normalization, orr_thread_env* env, orr_thread_queue* env_queue)
{
    auto stage = std::make_unique<ord_synthesis>(&decoder_leaves);
    // Offset 0 puts column x_min at index 0 of the pulled line.
    stage->configure(resolution.access_node(), pool, use_shorts, normalization, 0, env, env_queue, 0);
    return orr_synthesis(stage.release());
}
