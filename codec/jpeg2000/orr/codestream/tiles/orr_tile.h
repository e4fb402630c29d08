#pragma once
#include <cstdint>

#include "orr/codestream/packets/orr_precinct.h"
#include "orr/orr_dims.h"
#include "orr/params/orr_kernels.h"

struct ord_tile_ref;
struct ord_tile_component_state;
struct ord_resolution_state;
struct ord_dwt_node_state;
class orr_thread_env;
class orr_tile_component;
class orr_resolution;
class orr_dwt_node;
class orr_subband;
class orr_code_block;
class orr_thread_queue;
class orr_thread_entity;
class orr_thread_context;

// A handle on an open tile. It becomes invalid when the tile is closed;
// every operation but `close` then raises an error.
class orr_tile {
public:
    orr_tile() = default;
    explicit orr_tile(ord_tile_ref* ref)
        : ref_(ref)
    {
    }
    bool exists() const { return ref_ != nullptr; }
    bool operator!() const { return ref_ == nullptr; }

    void close(orr_thread_env* env = nullptr, bool schedule_only = false);
    orr_tile_component access_component(int comp);
    orr_coords get_tile_idx();
    int get_tnum();
    bool get_ycc();
    int get_num_components();
    int get_num_layers();
    void set_components_of_interest(int num, const int* indices = nullptr);
    float find_component_gain_info(int comp, bool restrict_to_interest);
    // Adds the bytes and packets parsed so far per layer (either array may
    // be null) and returns the number of precincts of the resolutions
    // visited.
    std::int64_t get_parsed_packet_stats(int comp, int discard_levels, int num_layers,
        std::int64_t* layer_bytes = nullptr, std::int64_t* layer_packets = nullptr);
    // Reads the packets of every precinct inside the region of every enabled
    // tile-component, so that their statistics are counted without decoding
    // anything. With `start_from_scratch`, statistics already gathered from
    // precincts outside the region are dropped first, which needs every live
    // precinct to be findable again by its address; false when that is not
    // so, or when the code-stream is not being read.
    bool parse_relevant_packets(bool start_from_scratch, orr_thread_env* env = nullptr);
    // The description of the tile's inverse multi-component transform: a
    // single null block (and the colour transform) when the code-stream has
    // no multi-component stages.
    bool get_mct_block_info(int stage, int block, int& stage_inputs, int& stage_outputs, int& block_inputs,
        int& block_outputs, int* block_input_indices = nullptr, int* block_output_indices = nullptr,
        float* irrev_offsets = nullptr, int* rev_offsets = nullptr, int* stage_input_indices = nullptr);
    bool get_mct_matrix_info(int stage, int block, float* coefficients = nullptr);
    bool get_mct_rxform_info(int stage, int block, int* coefficients = nullptr, int* active_outputs = nullptr);
    bool get_mct_dependency_info(int stage, int block, bool& is_reversible, float* irrev_coefficients = nullptr,
        float* irrev_offsets = nullptr, int* rev_coefficients = nullptr, int* rev_offsets = nullptr,
        int* active_outputs = nullptr);
    const orr_kernel_step* get_mct_dwt_info(int stage, int block, bool& is_reversible, int& num_levels, int& canvas_min,
        int& canvas_lim, int& num_steps, bool& symmetric, bool& symmetric_extension, const float*& coefficients,
        int* active_inputs = nullptr, int* active_outputs = nullptr);

    ord_tile_ref* get_ref() const { return ref_; }

private:
    // The open tile behind the handle, or the invalid-interface error naming
    // `operation` (the handle is nulled first).
    class ord_tile_state* check(const char* operation);

    ord_tile_ref* ref_ = nullptr;
};

class orr_tile_component {
public:
    orr_tile_component() = default;
    explicit orr_tile_component(ord_tile_component_state* state)
        : state_(state)
    {
    }
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }
    bool get_reversible() const;
    int get_bit_depth(bool internal = false) const;
    bool get_signed() const;
    int get_num_resolutions() const;
    // The levels a request discards beyond those of this tile-component
    // (0 for most): its highest resolution is then its lowest, to be reduced
    // by 2 to this power.
    int get_extra_discard() const;
    orr_coords get_sub_sampling() const;
    orr_resolution access_resolution(int res_level) const;
    orr_resolution access_resolution() const;

private:
    ord_tile_component_state* state_ = nullptr;
};

class orr_resolution {
public:
    orr_resolution() = default;
    explicit orr_resolution(ord_resolution_state* state)
        : state_(state)
    {
    }
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }
    int get_res_level() const;
    int get_dwt_level() const;
    bool get_reversible() const;
    bool propagate_roi() const;
    orr_dwt_node access_node() const;
    orr_resolution access_next() const;
    void get_dims(orr_dims& dims) const;
    int get_valid_band_indices(int& min_idx) const;
    orr_subband access_subband(int band_idx) const;
    void get_valid_precincts(orr_dims& indices) const;
    std::int64_t get_precinct_id(orr_coords precinct_idx) const;
    double get_precinct_relevance(orr_coords precinct_idx) const;
    std::int64_t get_precinct_samples(orr_coords precinct_idx) const;
    // Interchange code-streams only: the precinct at `precinct_idx`, found
    // or created.
    orr_precinct open_precinct(orr_coords precinct_idx);

    ord_resolution_state* get_state() const { return state_; }

private:
    ord_resolution_state* state_ = nullptr;
};

class orr_dwt_node {
public:
    orr_dwt_node() = default;
    explicit orr_dwt_node(ord_dwt_node_state* state)
        : state_(state)
    {
    }
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }
    orr_dwt_node access_child(int band) const;
    orr_resolution access_resolution() const;
    orr_subband access_subband() const;
    int get_directions() const;
    int get_num_descendants(int& num_leaves) const;
    void get_dims(orr_dims& dims) const;
    int get_kernel_id() const;
    const orr_kernel_step* get_kernel_info(bool vertical, int& num_steps, float& low_gain, float& high_gain,
        bool& symmetric, bool& symmetric_extension, int& low_min, int& low_max, int& high_min, int& high_max) const;
    const float* get_kernel_coefficients(bool vertical) const;
    const float* get_bibo_gains(int& num_steps, bool vertical) const;

    ord_dwt_node_state* get_state() const { return state_; }

private:
    ord_dwt_node_state* state_ = nullptr;
};

class orr_subband {
public:
    orr_subband() = default;
    explicit orr_subband(ord_dwt_node_state* state)
        : state_(state)
    {
    }
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }
    int get_band_idx() const;
    orr_resolution access_resolution() const;
    void get_dims(orr_dims& dims) const;
    int get_magnitude_bits() const;
    int get_magnitude_bits_with_roi() const;
    float get_step_size() const;
    bool get_roi_weight(float& energy_weight) const;
    bool get_reversible() const;
    bool in_top_resolution() const;
    // The squared-error weight of the most significant bit-plane and the
    // 16-bit slope threshold below which block coding may stop early: 1.0
    // and 1 (none) for a code-stream that is read.
    double get_msb_distortion_weight() const;
    int get_slope_threshold() const;

    // Code-block access, in apparent geometry. A block is open between
    // `open_block` and `close_block`; at most one block is open per thread.
    // Opening the blocks of a precinct loads its packets on demand; closing
    // its last block releases it. A positive `hscan_length` announces a run
    // of that many blocks to the right, opened in order, whose precinct
    // bookkeeping is done once when the run's last block closes.
    orr_code_block* open_block(orr_coords block_idx, int* return_tpart = nullptr, orr_thread_env* env = nullptr,
        int hscan_length = 0, bool hscan_start = false);
    void close_block(orr_code_block* block, orr_thread_env* env = nullptr);
    // The nominal block size and the size of the region's first block.
    void get_block_size(orr_coords& nominal_size, orr_coords& first_size) const;
    void get_valid_blocks(orr_dims& indices) const;
    // The code-stream's transpose and flip flags; returns the band index.
    int get_block_geometry(bool& transpose, bool& vflip, bool& hflip) const;
    // Block-row notification, which only does work under a thread context.
    void request_block_rows(orr_thread_queue* queue, int rows, int shift, orr_thread_env* env = nullptr);
    bool attach_block_notifier(orr_thread_queue* queue, orr_thread_env* env = nullptr);
    bool detach_block_notifier(orr_thread_queue* queue, orr_thread_env* env = nullptr);
    void block_row_generated(int rows, bool subband_finished, orr_thread_env* env = nullptr);
    // The code-stream's thread context; null without an entity.
    orr_thread_context* access_thread_context(orr_thread_entity* env);

    ord_dwt_node_state* get_state() const { return state_; }

private:
    ord_dwt_node_state* state_ = nullptr;
};
