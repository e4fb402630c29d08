// The SSSE3 W9X7 lifting routines on 16-bit samples: rounded high multiplies
// by table C, 8 samples a step from index 0 (see ord_lifting_kernels.h).

#include "orr/dwt/ord_lifting_kernels.h"
#include "orr/simd/ord_simd_targets.h"

#include <cmath>
#include <mutex>

namespace {

// Q15 lifting factors: -0.586134 (step 0, after adding the pair once),
// -0.423840 (step 1, scaled by 8), 0.882911 and 0.443507.
std::int16_t table_c[4];
std::once_flag table_c_once;

} // namespace

const std::int16_t* ord_init_ssse3_w9x7_multipliers()
{
    std::call_once(table_c_once, [] {
        const double exact[4] = { -19205.94921875, -13887.919921875, 28931.73046875, 14533.3330078125 };
        for (int s = 0; s < 4; s++)
            table_c[s] = static_cast<std::int16_t>(std::floor(exact[s]));
    });
    return table_c;
}

#if ORD_X86_KERNELS

#define ORD_LIFT_TARGET ORD_SSSE3
#define ORD_LIFT_NAME(x) ord_ssse3_##x
#define ORD_LIFT_VEC ord_v128_ssse3
#define ORD_LIFT_W9X7_C
#include "orr/dwt/ord_lifting_vector.h"

#endif
