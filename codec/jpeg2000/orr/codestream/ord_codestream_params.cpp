// The parameter clusters of a code-stream, linked behind its SIZ root.
#include "orr/codestream/ord_codestream_state.h"
#include "orr/params/ads_params.h"
#include "orr/params/atk_params.h"
#include "orr/params/cod_params.h"
#include "orr/params/crg_params.h"
#include "orr/params/dfs_params.h"
#include "orr/params/mcc_params.h"
#include "orr/params/mco_params.h"
#include "orr/params/mct_params.h"
#include "orr/params/org_params.h"
#include "orr/params/poc_params.h"
#include "orr/params/qcd_params.h"
#include "orr/params/rgn_params.h"
#include "orr/params/siz_params.h"

// Needs `siz`, `num_tiles` and `num_components` to be set, and must run before the main header is
// read, because its segments are dispatched through `siz`.
void ord_codestream_state::link_parameter_clusters()
{
    // The caller has already held the tile count to 65535, so the product fits an int.
    int tiles = num_tiles.y * num_tiles.x;
    auto link = [&](orr_params* cluster, int num_tiles_arg, int num_comps_arg) {
        // A cluster that fails to link is not yet owned by the tree.
        try {
            // Once linked, a cluster belongs to the tree and goes when `siz` is deleted; those
            // linked before a failure therefore need no clean-up here.
            cluster->link(siz, -1, -1, num_tiles_arg, num_comps_arg);
        } catch (...) {
            delete cluster;
            throw;
        }
    };
    link(new mct_params, tiles, 0);
    link(new mcc_params, tiles, 0);
    link(new mco_params, tiles, 0);
    link(new atk_params, tiles, 0);
    link(new cod_params, tiles, num_components);
    link(new dfs_params, 0, 0);
    link(new ads_params, tiles, 0);
    link(new qcd_params, tiles, num_components);
    link(new rgn_params, tiles, num_components);
    link(new poc_params, tiles, 0);
    link(new org_params, tiles, 0);
    // CRG segments occur in the main header alone, so no tile count is passed.
    link(new crg_params, 0, 0);
}
