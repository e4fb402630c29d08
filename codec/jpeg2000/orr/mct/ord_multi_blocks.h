#pragma once
// The transform blocks of the multi-component engine: the irreversible
// decorrelation matrix, the reversible matrix of successive elementary
// reversible steps (SERM), the triangular dependency transform and the
// wavelet transform along the component axis. Each computes one row of all
// its outputs from the current rows of its inputs.

#include <cstdint>
#include <vector>

#include "orr/dwt/ord_lifting_step.h"
#include "orr/mct/ord_multi_synthesis.h"
#include "orr/params/orr_kernels.h"

class ord_multi_matrix_block : public ord_multi_block {
public:
    void setup(int stage_idx, int block_idx, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out) override;
    void scale_coefficients() override;
    void synthesize() override;
    const char* check_invertible() override;
    void analyze() override;

private:
    std::vector<float> coefficients;   // outputs x inputs, one row per output
    std::vector<double> inverse;       // inputs x outputs: least-squares inverse over the fed outputs
    std::vector<std::int16_t> short_coefficients; // built on first use
    int short_downshift = 0;
    std::vector<std::int64_t> accumulator;
};

class ord_multi_rxform_block : public ord_multi_block {
public:
    void setup(int stage_idx, int block_idx, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out) override;
    void synthesize() override;
    const char* check_invertible() override;
    void analyze() override;

private:
    std::vector<int> coefficients; // per component k the N+1 step coefficients
    std::vector<std::int32_t> work; // one row per component
};

class ord_multi_dependency_block : public ord_multi_block {
public:
    explicit ord_multi_dependency_block(bool reversible)
        : is_reversible(reversible)
    {
    }
    void setup(int stage_idx, int block_idx, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out) override;
    void scale_coefficients() override;
    void synthesize() override;
    const char* check_invertible() override;
    void analyze() override;

private:
    void build_shorts();

    bool is_reversible;
    int num_inverted = 0; // forward direction: outputs 0 .. num_inverted - 1 are run back
    std::vector<int> rev_coefficients;     // N x N, diagonal = divisors
    std::vector<int> rev_offsets;
    std::vector<float> irrev_coefficients; // N x N, strictly below the diagonal
    std::vector<float> irrev_offsets;
    std::vector<std::int16_t> short_coefficients;
    int short_downshift = 0;
    bool have_shorts = false;
    std::vector<std::int32_t> iwork;
    std::vector<float> fwork;
};

class ord_multi_dwt_block : public ord_multi_block {
public:
    void setup(int stage_idx, int block_idx, orr_tile tile, ord_mct_collection& in, ord_mct_collection& out) override;
    void scale_coefficients() override;
    bool fill_bit_depths(bool inputs_missing, bool outputs_missing) override;
    void synthesize() override;
    const char* check_invertible() override;
    void analyze() override;

    struct ord_level {
        int first = 0, count = 0;         // the level's range
        int ext_first = 0, ext_count = 0; // its extended range
        std::vector<ord_mct_line*> lines; // one per extended position
        std::vector<int> slots;           // input index of each extended position, or -1
        int upshift = 0;
        float low_gain = 1.0f, high_gain = 1.0f;
    };

private:
    void load_input(ord_level& lev, int pos);
    void store_input(ord_level& lev, int pos);
    void lift_level(ord_level& lev);
    void apply_step(ord_level& lev, const ord_lifting_step& st, bool synthesis);
    void analyze_level(ord_level& lev);
    double input_gain(const ord_level& lev, int pos) const;

    int num_levels = 0;
    std::vector<ord_level> levels; // 0: coarsest
    // Steps in the form the spatial wavelet transform uses, with their
    // coefficient storage and the vector routines chosen on first use.
    std::vector<ord_lifting_step> steps;
    std::vector<ord_lifting_step> analysis_steps; // generic arithmetic only
    std::vector<ord_mct_line*> interest;          // the outputs of interest
    int range_count = 0;                          // positions of the finest level
    std::vector<std::vector<float>> step_coefficients;
    std::vector<std::vector<std::int32_t>> step_icoefficients;
    bool routines_chosen = false;
    std::vector<void*> sources;
    bool reversible = false;
    bool symmetric_extension = false;
};
