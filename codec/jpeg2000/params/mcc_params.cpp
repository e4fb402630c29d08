/*
 * Declares the four record lists that describe one transform stage: its input and output
 * components, and the blocks that connect them.
 */
#include "jpeg2000/params/mcc_params.h"

#include "jpeg2000/params/orr_attribute_names.h"

mcc_params::mcc_params() : orr_params("MCC", true, false, true, false, true)
{
    // Both ends of a range count, so the record 0,2 names three components.
    define_attribute(Mstage_inputs,
                     "Input components of the stage, as inclusive index ranges.",
                     "II", ORD_ATTR_MULTI_RECORD);
    define_attribute(Mstage_outputs,
                     "Output components of the stage, as inclusive index ranges.",
                     "II", ORD_ATTR_MULTI_RECORD);
    define_attribute(Mstage_collections,
                     "Per transform block: number of input and of output components.",
                     "II", ORD_ATTR_MULTI_RECORD);
    // Records run per transform block as in `Mstage_collections', so the same record index
    // describes the same block in both.
    define_attribute(Mstage_xforms,
                     "Per transform block: kind; coefficient array index (for DWT the kernel: 0 W9X7, 1 W5X3, "
                     "else an ATK index); offset vector index (0 none); for DWT the number of levels and the "
                     "transform origin, otherwise reversibility and 0.",
                     "(DEP=0,MATRIX=9,DWT=3,MAT=1000)IIII", ORD_ATTR_MULTI_RECORD);
}
