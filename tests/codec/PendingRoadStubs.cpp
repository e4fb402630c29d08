// Stand-ins for the parts of the decode road that are still being built
// (code-block access and the inverse wavelet transform), so that the suites
// of the parts around them link. Each raises a codec error when reached.
// This file leaves the build as soon as those parts arrive.

#include "jpeg2000/codestream/orr_tile.h"
#include "jpeg2000/messaging/orr_error.h"
#include "jpeg2000/transform/orr_synthesis.h"

namespace {
[[noreturn]] void pending(const char* what)
{
    {
        orr_error e("Orrery Core Error:\n");
        e << what << " is not available in this build.";
    }
    throw -1;
}
} // namespace

orr_code_block* orr_subband::open_block(orr_coords, int*, orr_thread_env*, int, bool)
{
    pending("orr_subband::open_block");
}
void orr_subband::close_block(orr_code_block*, orr_thread_env*) { pending("orr_subband::close_block"); }
void orr_subband::get_block_size(orr_coords&, orr_coords&) const { pending("orr_subband::get_block_size"); }
void orr_subband::get_valid_blocks(orr_dims&) const { pending("orr_subband::get_valid_blocks"); }
int orr_subband::get_block_geometry(bool&, bool&, bool&) const { pending("orr_subband::get_block_geometry"); }
orr_synthesis orr_synthesis::create(
    orr_resolution, orr_sample_pool*, bool, float, orr_thread_env*, orr_thread_queue*)
{
    pending("orr_synthesis::create");
}
