#include "jpeg2000/ord_startup.h"

#include <mutex>

#include "jpeg2000/coding/ord_context_luts.h"
#include "jpeg2000/coding/ord_mq_decoder.h"

namespace {

void build_tables()
{
    // The block coder's context tables, then the MQ decoder's state table.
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
