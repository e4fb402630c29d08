#pragma once
// The code-stream's description of its inverse multi-component transform: a
// chain of stages, each made of independent transform blocks, built from
// the MCO, MCC and MCT parameters once for the main header and once per
// tile. It holds no samples; the tile's transform queries read it.

#include <cstdint>
#include <vector>

#include "orr/params/orr_kernels.h"

class orr_params;
struct ord_component_info;
struct ord_output_component_info;
struct ord_transform_stage;

// Transform kinds of an `Mstage_xforms` record.
constexpr int ORD_MCT_DEP = 0;
constexpr int ORD_MCT_DWT = 3;
constexpr int ORD_MCT_MATRIX = 9;
constexpr int ORD_MCT_MAT = 1000; // reversible matrix with transposed (legacy) coefficients

struct ord_transform_block {
    ord_transform_stage* stage = nullptr;
    int num_inputs = 0;
    int num_required_inputs = 0;
    std::vector<int> input_indices; // the stage input consumed as block input i
    std::vector<std::uint8_t> required_inputs;
    int num_outputs = 0;
    int num_outputs_of_interest = 0;
    std::vector<int> output_indices; // the stage output produced as block output j
    int kind = ORD_MCT_DEP;
    bool is_reversible = false;
    bool is_null_transform = true;
    orr_params* offset_params = nullptr;
    orr_params* matrix_params = nullptr;     // standard order
    orr_params* old_mat_params = nullptr;    // reversible, legacy (transposed) order
    orr_params* triang_params = nullptr;
    // Wavelet blocks.
    int dwt_num_steps = 0;
    int dwt_num_levels = 0;
    int dwt_canvas_origin = 0;
    bool dwt_symmetric = false;
    bool dwt_symmetric_extension = false;
    std::vector<orr_kernel_step> dwt_step_info;
    std::vector<float> dwt_coefficients; // the taps of each step in step order
    int dwt_synth_low_min = 0, dwt_synth_low_max = 0;
    int dwt_synth_high_min = 0, dwt_synth_high_max = 0;
    float dwt_low_gain = 1.0f, dwt_high_gain = 1.0f;

    // Which inputs the outputs of interest of a wavelet block need.
    void analyse_dwt_needs();
    // Writing: adds to `weights` (one entry per output of the block's
    // stage) the response of the block's inverse transform to `weight` at
    // block input `input`, rounding ignored, and widens [min_out, max_out]
    // to the stage outputs it reaches; outputs not of interest are left out
    // when asked. False when the block kind has no response model here
    // (wavelet blocks, reversible matrices).
    bool accumulate_output_weights(int input, double weight, std::vector<double>& weights, int& min_out,
        int& max_out, bool restrict_to_interest) const;
};

struct ord_transform_stage {
    int num_inputs = 0;
    int num_required_inputs = 0;
    std::vector<int> input_required_indices; // -1, or the index among the required inputs
    int num_outputs = 0;
    int num_apparent_outputs = 0;
    std::vector<ord_output_component_info> output_comp_info;
    int num_blocks = 0;
    std::vector<ord_transform_block> blocks;
    ord_transform_stage* prev = nullptr;
    ord_transform_stage* next = nullptr;

    // Builds the stage list of the main header (tile -1) or of one tile;
    // head and tail stay null when the transform has no stages.
    static void create_stages(ord_transform_stage*& head, ord_transform_stage*& tail, orr_params* siz, int tile_idx,
        int num_components, ord_component_info* components, int num_output_components,
        ord_output_component_info* output_components);
    // Marks what the output components of interest need, from the last
    // stage back to the first. No list: the first `num_of_interest` visible
    // outputs (all when 0).
    static void apply_output_restrictions(ord_transform_stage* last, ord_output_component_info* output_components,
        int num_of_interest, const int* apparent_indices);
    // When any of the first stage's inputs 0 .. count-1 is required, all of
    // them become required (the colour transform works on the first three
    // code-stream components together).
    static void require_inputs_together(ord_transform_stage* first, int count);
    static void destroy_list(ord_transform_stage*& head, ord_transform_stage*& tail);
};

// Owns a stage list.
struct ord_stage_list {
    ord_transform_stage* head = nullptr;
    ord_transform_stage* tail = nullptr;
    ord_stage_list() = default;
    ord_stage_list(const ord_stage_list&) = delete;
    ord_stage_list& operator=(const ord_stage_list&) = delete;
    ~ord_stage_list() { ord_transform_stage::destroy_list(head, tail); }
};
