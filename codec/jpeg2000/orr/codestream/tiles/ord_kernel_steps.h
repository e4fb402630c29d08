#pragma once
#include <vector>

#include "orr/params/orr_kernels.h"

class orr_params;

// The lifting steps of a kernel as the parameters describe it.
struct ord_kernel_description {
    bool reversible = false;
    bool symmetric = false;
    bool symmetric_extension = false;
    int num_steps = 0;
    std::vector<orr_kernel_step> steps;
    // The support of each step in step order.
    std::vector<float> coefficients;
};

// Fills `out` for kernel id 0 (9/7), 1 (5/3) or -1 (the ATK kernel with
// index `atk_index` of tile `tile`); other ids give no steps.
void ord_get_kernel_steps(int kernel_id, int atk_index, orr_params* siz, int tile, ord_kernel_description& out);
