#include "jpeg2000/ord_startup.h"

#include <mutex>

#include "jpeg2000/coding/ord_block_encoder.h"
#include "jpeg2000/coding/ord_context_luts.h"
#include "jpeg2000/coding/ord_mq_decoder.h"
#include "jpeg2000/coding/ord_mq_encoder.h"

namespace {

void build_tables()
{
    // The block encoder's distortion tables and the MQ encoder's state table,
    // then the block coder's context tables and the MQ decoder's state table.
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
    std::call_once(once, build_tables);
}
