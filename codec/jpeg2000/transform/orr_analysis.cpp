/*
 * Builds an analysis stage on the resolution's node, configures it and wraps it in the returned
 * object.
 */
#include "jpeg2000/transform/orr_analysis.h"

#include <memory>

#include "jpeg2000/transform/ord_analysis.h"

orr_analysis orr_analysis::create(orr_resolution resolution, orr_sample_pool* pool, bool use_shorts,
    float normalization, orr_roi_node* roi, const ord_analysis_leaf_factory* leaves, orr_thread_env* env,
    orr_thread_queue* env_queue)
{
    auto stage = std::make_unique<ord_analysis>(leaves);
    stage->configure(resolution.access_node(), pool, use_shorts, normalization, roi, env, env_queue, 0);
    // Released only after configure() returns, so an exception there still frees the stage.
    return orr_analysis(stage.release());
}
