#include "orr/ord_startup.h"

#include <mutex>

#include "orr/coding/ord_block_encoder.h"
#include "orr/coding/ord_context_luts.h"
#include "orr/coding/ord_mq_decoder.h"
#include "orr/coding/ord_mq_encoder.h"
#include "orr/mct/ord_colour_transforms.h"
#include "orr/simd/ord_processor_probe.h"

namespace {

void run_sequence()
{
    // 1. The thread machinery keeps each codec thread's entity in a
    //    thread_local slot, which needs no allocation.
    // 2. The colour-transform table. It asks the processor for the level
    //    itself, so it never sees an unprobed level although the level is
    //    stored only in the next step.
    ord_select_colour_transform_kernels();
    // 3. The SIMD level and the two further probe results.
    ord_store_processor_probes();
    // 4. The block coder's tables, in their fixed order: the block encoder's
    //    distortion tables and the MQ encoder's states, then the
    //    significance-context and sign-context tables and the MQ decoder's
    //    states.
    ord_init_significance_distortion_tables();
    ord_init_refinement_distortion_tables();
    ord_init_mq_encoder_states();
    ord_init_significance_context_luts();
    ord_init_sign_context_lut();
    ord_init_mq_decoder_states();
}

} // namespace

void ord_initialise_codec()
{
    static std::once_flag once;
    std::call_once(once, run_sequence);
}
