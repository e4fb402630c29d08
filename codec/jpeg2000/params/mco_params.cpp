/*
 * Declares the number of transform stages and the ordered list of MCC indices; the order matters
 * because the last stage yields the output components.
 */
#include "jpeg2000/params/mco_params.h"

#include "jpeg2000/params/orr_attribute_names.h"

mco_params::mco_params() : orr_params("MCO", true, false, false)
{
    define_attribute(Mnum_stages,
                     "Number of transform stages. Default: 0 when `Mcomponents' is not 0.",
                     "I", 0);
    define_attribute(Mstages,
                     "MCC index of each stage, in order; the last stage produces the output components.",
                     "I", ORD_ATTR_MULTI_RECORD);
}
