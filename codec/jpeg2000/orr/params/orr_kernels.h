#pragma once
#include <cstdint>
#include <vector>

// One lifting step of a wavelet kernel. Step s of parity p = s % 2 updates
// the samples of the other parity:
//   X[2k+1-p] += TRUNC(sum_{n=support_min}^{support_min+support_length-1} C(n) X[2k+p+2n])
// where TRUNC is the identity for irreversible kernels and
// floor(a + rounding_offset * 2^-downshift) for reversible ones.
struct orr_kernel_step {
    int32_t support_length = 0;
    int32_t support_min = 0;
    int32_t downshift = 0;
    int32_t rounding_offset = 0;
};

// Kernel ids of the two Part-1 kernels; -1 marks a kernel built from
// explicit lifting steps (or an empty object).
constexpr int ORR_W9X7 = 0;
constexpr int ORR_W5X3 = 1;

// A one-dimensional wavelet kernel described by its lifting steps, with the
// equivalent filters, the subband normalisation and the BIBO and energy
// gains of decomposition paths derived from them.
//
// A gain query names a subband by a number of low-pass levels followed by a
// path of n splits; path[k] is true where split k keeps the high-pass band,
// path[n-1] being the subband's own branch.
class orr_kernels {
public:
    orr_kernels() { clear(); }
    ~orr_kernels() { reset(); }
    orr_kernels(const orr_kernels&) = delete;
    orr_kernels& operator=(const orr_kernels&) = delete;

    void clear();
    void reset();

    void init_from_id(int kernel_id, bool reversible);
    // `coefficients` lists the taps step by step (support_length values for
    // each step in turn).
    void init_from_steps(int num_steps, const orr_kernel_step* steps, const float* coefficients, bool symmetric,
        bool symmetric_extension, bool reversible);

    int get_kernel_id() const { return kernel_id; }
    bool get_reversible() const { return reversible; }
    bool get_symmetric() const { return symmetric; }
    bool get_symmetric_extension() const { return symmetric_extension; }
    int get_num_steps() const { return num_steps; }
    int get_max_step_length() const { return max_step_length; }
    const orr_kernel_step* get_steps() const { return steps.data(); }
    // Coefficient j of step s is at index j * num_steps + s.
    const float* get_coefficients() const { return coefficients.data(); }
    float get_low_scale() const { return low_scale; }
    float get_high_scale() const { return high_scale; }

    // which: 0 low analysis, 1 high analysis, 2 low synthesis, 3 high synthesis.
    // Returns taps indexed -half_length..half_length, or null for any other
    // value of `which` (or an empty kernel).
    const float* get_filter_taps(
        int which, int& half_length, int* support_min = nullptr, int* support_max = nullptr) const;

    double get_bibo_gain(int num_levels, int path_length, const bool* path);
    // Returns the per-step BIBO gains of the last split (one per step).
    const double* compute_bibo_gains(
        int num_levels, int path_length, const bool* path, double& low_gain, double& high_gain);
    double get_energy_gain(int num_levels, int path_length, const bool* path);

private:
    struct ord_filter {
        int half_length = 0;
        int support_min = 0;
        int support_max = 0;
        std::vector<float> taps; // 2 * half_length + 1 values, index 0 is tap -half_length
        const float* centre() const { return taps.empty() ? nullptr : taps.data() + half_length; }
    };
    struct ord_gain_entry {
        int32_t level;
        double gain;
    };
    static constexpr int CACHE_SIZE = 15;
    static constexpr int MAX_GAIN_LEVELS = 4;

    // The answers of compute_bibo_gains for paths met before.
    struct ord_bibo_memo {
        int num_levels;
        int path_length;
        std::uint32_t path_bits;
        double low_gain;
        double high_gain;
        std::vector<double> step_gains;
    };
    static constexpr std::size_t max_bibo_memo = 256;

    void derive_filters_and_scales();
    // compute_bibo_gains with its arguments already clamped, into step_gains.
    void compute_bibo_gains_uncached(
        int num_levels, int path_length, const bool* path, double& low_gain, double& high_gain);
    void reserve_work_buffers(int half_length);
    int accumulate_upsampled_filter(const float* src, int src_half, const float* filter, int filter_half, float* dst);
    static int cache_index(int path_length, const bool* path);

    int32_t kernel_id;
    bool reversible;
    bool symmetric;
    bool symmetric_extension;
    int32_t num_steps;
    int32_t max_step_length;
    std::vector<orr_kernel_step> steps;
    std::vector<float> coefficients;
    float low_scale;
    float high_scale;
    ord_filter filters[4];
    std::vector<double> step_gains;
    std::vector<ord_bibo_memo> bibo_memo;
    int32_t max_gain_levels;
    int32_t work_half_length;
    std::vector<float> work[2]; // each 2 * work_half_length + 1 values, centred
    ord_gain_entry energy_cache[CACHE_SIZE];
    ord_gain_entry bibo_cache[CACHE_SIZE];
};
