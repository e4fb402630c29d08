/*
 * Builds the forward transform as one root stage and hands it back in a push interface. Both
 * create overloads end in the same code, the shorter one passing this file's subband encoder
 * factory as the leaves.
 */
#include "orr/dwt/orr_analysis.h"

#include <memory>

#include "orr/dwt/ord_analysis.h"
#include "orr/subband/orr_encoder.h"

namespace {

// The leaves of the compression road: subband encoders.
class encoder_leaves : public ord_analysis_leaf_factory {
public:
    orr_push_ifc make_leaf(orr_subband subband, orr_sample_pool* pool, bool use_shorts, float normalization,
        orr_roi_node* roi, orr_thread_env* env, orr_thread_queue* env_queue, int flags) const override
    {
        return orr_encoder(subband, pool, use_shorts, normalization, roi, env, env_queue, flags);
    }
};

const encoder_leaves subband_encoders;

} // namespace

orr_analysis orr_analysis::create(orr_resolution resolution, orr_sample_pool* pool, bool use_shorts,
    float normalization, orr_roi_node* roi, orr_thread_env* env, orr_thread_queue* env_queue, int flags)
{
    return create(resolution, pool, use_shorts, normalization, roi, &subband_encoders, env, env_queue, flags);
}

orr_analysis orr_analysis::create(orr_resolution resolution, orr_sample_pool* pool, bool use_shorts,
    float normalization, orr_roi_node* roi, const ord_analysis_leaf_factory* leaves, orr_thread_env* env,
    orr_thread_queue* env_queue, int flags)
{
    // A null factory is accepted too and means the ordinary subband encoders.
    if (leaves == nullptr)
        leaves = &subband_encoders;
    // The unique_ptr owns the stage until configure returns, so an exception thrown there deletes
    // it; release then passes ownership to the returned interface.
    auto stage = std::make_unique<ord_analysis>(leaves);
    stage->configure(resolution.access_node(), pool, use_shorts, normalization, roi, env, env_queue, flags);
    return orr_analysis(stage.release());
}
