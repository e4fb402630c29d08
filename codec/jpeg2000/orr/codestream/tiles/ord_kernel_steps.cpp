/*
 * Turns a kernel choice into a list of lifting steps with one flat run of coefficients. The two
 * built-in kernels are filled from constants; a custom one is read from the ATK parameters in two
 * passes, the first to count and bound the steps, the second to copy them. Faults found in a
 * custom kernel go to ord_core_error.
 */
#include "orr/codestream/tiles/ord_kernel_steps.h"

#include <algorithm>

#include "orr/messaging/orr_error.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_params.h"

namespace {

constexpr int MAX_KERNEL_COEFFICIENTS = 16384;

} // namespace

void ord_get_kernel_steps(int kernel_id, int atk_index, orr_params* siz, int tile, ord_kernel_description& out)
{
    // Clears what a reused `out` still holds; the 9/7 branch appends to the coefficients and
    // relies on this.
    out = ord_kernel_description();
    if (kernel_id == -1) {
        orr_params* atk = siz ? siz->access_cluster("ATK") : nullptr;
        orr_params* kernel = atk ? atk->access_instance(tile, -1, atk_index, true) : nullptr;
        if (!kernel)
            ord_core_error(
                "Unable to find ATK marker segment referenced from within an COD/COC or MCC marker segment.");
        int extension = 0;
        if (!kernel->get_bool("Ksymmetric", 0, 0, out.symmetric) || !kernel->get_int("Kextension", 0, 0, extension)
            || !kernel->get_bool("Kreversible", 0, 0, out.reversible))
            ord_core_error("The ATK marker segment referenced from within an COD/COC or MCC marker segment lacks its "
                           "symmetry, extension or reversibility information.");
        out.symmetric_extension = (extension == 1);
        // Records are read without extrapolation: the last one would
        // otherwise repeat for ever.
        int total = 0, length = 0;
        while (kernel->get_int("Ksteps", out.num_steps, 0, length, true, false)) {
            total += std::max(length, 0);
            // Steps without support add nothing to total, so the step count has its own bound.
            if (total > MAX_KERNEL_COEFFICIENTS || out.num_steps >= MAX_KERNEL_COEFFICIENTS)
                ord_core_error("Custom DWT kernel found in ATK marker segment contains a ridiculously large number of "
                               "coefficients!");
            out.num_steps++;
        }
        out.steps.resize(static_cast<size_t>(out.num_steps));
        out.coefficients.assign(static_cast<size_t>(total), 0.0f);
        int next = 0;
        for (int s = 0; s < out.num_steps; s++) {
            orr_kernel_step& st = out.steps[static_cast<size_t>(s)];
            int v[4] = { 0, 0, 0, 0 };
            for (int f = 0; f < 4; f++)
                if (!kernel->get_int("Ksteps", s, f, v[f], true, false))
                    break;
            // A negative length becomes 0 here as in the counting pass, so next stays within
            // total.
            st = { std::max(v[0], 0), v[1], v[2], v[3] };
            // next runs on across the steps: with lengths 2 and 4, the first step takes
            // coefficients 0 and 1, the second 2 to 5.
            for (int j = 0; j < st.support_length; j++, next++)
                kernel->get_float("Kcoeffs", next, 0, out.coefficients[static_cast<size_t>(next)], true, false);
        }
        return;
    }
    // An id that matches neither kernel below leaves with both flags set and no steps.
    out.symmetric = out.symmetric_extension = true;
    if (kernel_id == ORR_W5X3) {
        out.reversible = true;
        out.num_steps = 2;
        out.steps = { { 2, 0, 1, 1 }, { 2, -1, 2, 2 } };
        out.coefficients = { -0.5f, -0.5f, 0.25f, 0.25f };
    } else if (kernel_id == ORR_W9X7) {
        out.reversible = false;
        out.num_steps = 4;
        out.steps = { { 2, 0, 0, 0 }, { 2, -1, 0, 0 }, { 2, 0, 0, 0 }, { 2, -1, 0, 0 } };
        const float factors[4] = { -1.5861343f, -0.052980117f, 0.8829111f, 0.44350687f };
        // The two coefficients of a step are equal, so each factor goes in twice, giving 8 values
        // for 4 steps.
        for (float f : factors)
            out.coefficients.insert(out.coefficients.end(), { f, f });
    }
}
