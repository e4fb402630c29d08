// Runs the codec suite at a forced SIMD level when CODEC_TEST_SIMD_LEVEL is
// set (0 checks every generic routine on a processor that would otherwise
// choose vector kernels). The level is forced before any test builds a codec
// object, and the colour-transform table is rebuilt for it.

#include <gtest/gtest.h>

#include <cstdlib>

#include "orr/ord_startup.h"
#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_processor_probe.h"

namespace {

class SimdLevelEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* level = std::getenv("CODEC_TEST_SIMD_LEVEL");
        if (!level || !*level)
            return;
        ord_initialise_codec();
        ord_force_simd_level(std::atoi(level));
        ord_select_colour_transform_kernels();
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SimdLevelEnvironment);

} // namespace
