#pragma once
// The records of a tile's structure: tile-components, their resolutions,
// the DWT nodes of each resolution's decomposition and the subbands. All
// geometry here is real (untransposed, unflipped) canvas geometry.
#include <cstdint>
#include <memory>
#include <vector>

#include "orr/codestream/packets/ord_precinct_slots.h"
#include "orr/codestream/tiles/ord_kernel_steps.h"
#include "orr/ord_heap_blocks.h"
#include "orr/orr_dims.h"
#include "orr/params/orr_kernels.h"

class ord_codestream_state;
class ord_tile_state;
struct ord_component_info;
struct ord_resolution_state;
struct ord_tile_component_state;

// Branch values of a node relative to its parent, per direction.
constexpr std::uint8_t ORD_BRANCH_LOW = 0;
constexpr std::uint8_t ORD_BRANCH_HIGH = 1;
constexpr std::uint8_t ORD_BRANCH_NONE = 2;

struct ord_dwt_node_state {
    ord_dwt_node_state* parent = nullptr;
    ord_resolution_state* resolution = nullptr;
    orr_dims dims;
    orr_dims region;
    std::uint8_t branch_x = ORD_BRANCH_NONE;
    std::uint8_t branch_y = ORD_BRANCH_NONE;
    bool is_leaf = false;
    // Non-leaf nodes only.
    orr_dims covered;
    bool covered_empty = true;
    ord_dwt_node_state* children[4] = { nullptr, nullptr, nullptr, nullptr }; // LL, HL, LH, HH
    std::uint8_t num_hor_steps = 0;
    std::uint8_t num_vert_steps = 0;
    std::uint16_t num_descendant_nodes = 0;
    std::uint16_t num_descendant_leaves = 0;
    // Horizontal gain before the first step and after each step, then the
    // vertical ones.
    std::vector<float> bibo_gains;
    // Subband part (leaves only).
    std::uint16_t descriptor = 0;
    std::uint8_t orientation = 0;
    std::uint8_t band_idx = 0;
    std::uint8_t transpose_band_idx = 0;
    int epsilon = 0;
    int magnitude_bits = 0;
    int magnitude_bits_with_roi = 0;
    float step_size = 0.0f;
    float roi_weight = -1.0f;
    // Writing: visual weights times the energy gains of the band's
    // synthesis paths (0 when reading).
    float distortion_weight = 0.0f;
    orr_dims block_partition;
    orr_dims block_indices;
    orr_dims region_block_indices;
    orr_coords blocks_per_precinct;
    orr_coords log2_blocks_per_precinct;
};

struct ord_resolution_state {
    ord_codestream_state* codestream = nullptr;
    ord_tile_component_state* tile_comp = nullptr;
    int res_level = 0;
    int dwt_level = 0;
    int hor_depth = 0;
    int vert_depth = 0;
    ord_dwt_node_state node;
    orr_dims precinct_partition;
    orr_dims precinct_indices;
    orr_dims region_indices;
    bool propagate_roi = false;
    bool can_flip = true;
    // Split flags of this resolution's level (0 or 1 each).
    int split_x = 0;
    int split_y = 0;
    std::vector<ord_dwt_node_state> intermediate_nodes;
    std::vector<ord_dwt_node_state> subbands;
    std::int64_t num_precincts = 0;
    // Precinct slots, made in pages as the packet layer first needs them.
    ord_precinct_slots precinct_slots;
    // The largest code-block node count of a precinct (the key of its
    // precincts' size class); -1 until found.
    int max_precinct_nodes = -1;

    void build_decomposition(orr_kernels& kernels, int decomp_word);
    // Finds (and keeps) the largest code-block node count of a precinct.
    int find_precinct_sizing();

private:
    void build_branch(ord_dwt_node_state* parent, int branch_code, int parent_split_x, int parent_split_y, int sub_word,
        int depth, int orientation, std::vector<bool>& hpath, std::vector<bool>& vpath, orr_kernels& kernels,
        size_t& next_node, size_t& next_band);
    void set_node_gains(ord_dwt_node_state* node, int split_x, int split_y, const std::vector<bool>& hpath,
        const std::vector<bool>& vpath, orr_kernels& kernels);
};

// A kernel as tile-components use it: its lifting steps (and their mirror
// images for flipped geometry), filter supports and gains, and the kernel
// object the decomposition's gains come from. Every tile-component of a
// code-stream that names the same steps shares one record, so that a tile
// costs no kernel derivation of its own (a row of thousands of one-column
// tiles may be open at once).
struct ord_tile_kernel {
    ord_kernel_description desc;
    std::vector<orr_kernel_step> flipped_steps;
    std::vector<float> flipped_coefficients;
    int low_support_min = 0, low_support_max = 0, high_support_min = 0, high_support_max = 0;
    float low_gain = 1.0f;
    float high_gain = 1.0f;
    // Its gain caches fill as tiles are built; tiles are built one at a time
    // under the code-stream's lock.
    orr_kernels kernels;
};

// The shared record of the kernel `desc` describes, made on first use. The
// code-stream keeps the few most recent ones.
std::shared_ptr<ord_tile_kernel> ord_find_tile_kernel(ord_codestream_state* cs, ord_kernel_description& desc);

struct ord_tile_component_state {
    ord_codestream_state* codestream = nullptr;
    ord_tile_state* tile = nullptr;
    ord_component_info* comp_info = nullptr;
    int cnum = 0;
    orr_coords sub_sampling;
    orr_dims dims;
    orr_dims region;
    int dwt_levels = 0;
    int apparent_dwt_levels = 0;
    // Levels a request discards beyond those this tile-component has: it is
    // decoded at its lowest resolution and reduced by 2^extra_discard
    // afterwards, so that it meets the other tile-components at the
    // request's level.
    int extra_discard = 0;
    bool reversible = false;
    int kernel_id = 0;
    bool symmetric = true;
    bool symmetric_extension = true;
    int num_steps = 0;
    std::shared_ptr<ord_tile_kernel> kernel;
    float low_gain = 1.0f;
    float high_gain = 1.0f;
    int low_support_min = 0, low_support_max = 0, high_support_min = 0, high_support_max = 0;
    float gain_cache = -1.0f;
    float interest_gain_cache = -1.0f;
    int extra_precision_bits = 0;
    orr_coords block_size;
    int modes = 0;
    // Reading, a tile-component's resolutions are made only when a request
    // needs its samples or the packet walk reaches its packets: a stream of
    // thousands of components shown through a few costs the few. Empty
    // until made.
    std::vector<ord_resolution_state> resolutions;
    bool built = false;
    // Every packet of the tile-component was passed by the walk while no
    // request needed it, and its resolutions were given back: the walk
    // offers nothing of it any more.
    bool passed = false;
    // Known before the resolutions are made: the precincts over all of
    // them, the finest precinct grid step on the canvas (the position orders'
    // step) and, reading, the packets the walk has passed.
    std::int64_t num_precincts = 0;
    std::int64_t grid_step_y = 1, grid_step_x = 1;
    std::int64_t packets_passed = 0;
    // Parsed-packet statistics (packets, bytes per resolution and layer):
    // allocated when first counted, booked with the tile's structure.
    std::unique_ptr<std::uint64_t[]> packet_stats;
    std::size_t packet_stats_entries = 0;
    bool enabled = true;
    bool is_of_interest = true;
    // Writing: how many of its subbands hold samples.
    int num_nonempty_subbands = 0;

    // The statistics table of (resolution, layer) entries, two counters
    // each (packets, bytes); made when the packet layer first counts.
    std::uint64_t* access_packet_stats(int num_layers);
    std::int64_t packet_stats_bytes() const
    {
        return ord_heap_block_bytes(static_cast<std::int64_t>(packet_stats_entries * sizeof(std::uint64_t)));
    }

    const orr_kernel_step* steps_for(bool flipped) const
    {
        return !kernel ? nullptr : flipped ? kernel->flipped_steps.data() : kernel->desc.steps.data();
    }
    const float* coefficients_for(bool flipped) const
    {
        return !kernel ? nullptr : flipped ? kernel->flipped_coefficients.data() : kernel->desc.coefficients.data();
    }
};
