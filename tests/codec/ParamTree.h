#pragma once
// A parameter tree as a code-stream builds it: the SIZ root with the twelve
// other clusters linked behind it, in the code-stream's order.

#include <cstdint>
#include <vector>

#include "orr/params/ads_params.h"
#include "orr/params/atk_params.h"
#include "orr/params/cod_params.h"
#include "orr/params/crg_params.h"
#include "orr/params/dfs_params.h"
#include "orr/params/mcc_params.h"
#include "orr/params/mco_params.h"
#include "orr/params/mct_params.h"
#include "orr/params/org_params.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/poc_params.h"
#include "orr/params/qcd_params.h"
#include "orr/params/rgn_params.h"
#include "orr/params/siz_params.h"

namespace codec_test {

class ParamTree {
public:
    ParamTree(int tiles, int comps) : ParamTree(new siz_params, tiles, comps) {}
    // Takes over a root that may already hold values.
    ParamTree(siz_params* siz, int tiles, int comps) : root(siz)
    {
        (new mct_params)->link(root, -1, -1, tiles, 0);
        (new mcc_params)->link(root, -1, -1, tiles, 0);
        (new mco_params)->link(root, -1, -1, tiles, 0);
        (new atk_params)->link(root, -1, -1, tiles, 0);
        (new cod_params)->link(root, -1, -1, tiles, comps);
        (new dfs_params)->link(root, -1, -1, 0, 0);
        (new ads_params)->link(root, -1, -1, tiles, 0);
        (new qcd_params)->link(root, -1, -1, tiles, comps);
        (new rgn_params)->link(root, -1, -1, tiles, comps);
        (new poc_params)->link(root, -1, -1, tiles, 0);
        (new org_params)->link(root, -1, -1, tiles, 0);
        (new crg_params)->link(root, -1, -1, 0, 0);
    }
    ~ParamTree() { delete root; }
    ParamTree(const ParamTree&) = delete;
    ParamTree& operator=(const ParamTree&) = delete;

    orr_params* cluster(const char* name) { return root->access_cluster(name); }
    // The object answering for a position (read-only).
    orr_params* at(const char* name, int tile, int comp, int inst = 0)
    {
        return cluster(name)->access_instance(tile, comp, inst, true);
    }
    bool dispatch(std::uint16_t code, const std::vector<std::uint8_t>& body, int tile = -1, int tpart = 0)
    {
        return root->dispatch_marker_segment(code, static_cast<int>(body.size()), body.data(), tile, tpart);
    }

    siz_params* root;
};

} // namespace codec_test
