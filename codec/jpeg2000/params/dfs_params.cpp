/*
 * Declares the single multi-record attribute of a DFS table, whose split letters stand for the
 * codes 0 to 3.
 */
#include "jpeg2000/params/dfs_params.h"

#include "jpeg2000/params/orr_attribute_names.h"

dfs_params::dfs_params() : orr_params("DFS", false, false, true, false, true)
{
    define_attribute(DSdfs,
                     "Primary split of each DWT level, highest first: B both, H horizontal, V vertical, X none.",
                     "(X=0,H=1,V=2,B=3)", ORD_ATTR_MULTI_RECORD | ORD_ATTR_CAN_EXTRAPOLATE);
}
