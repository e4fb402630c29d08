// Writing: the DFS and ADS table indices of a COD/COC object whose
// `Cdecomp` describes a structure that only those tables can signal. An
// existing table describing the same structure is shared; otherwise the next
// free index gets a new (empty) table, which the object's structure fills.
#include "orr/params/cod_params.h"

#include <algorithm>

#include "orr/params/ord_param_report.h"
#include "orr/params/orr_attribute_names.h"

namespace {

constexpr int MAX_TABLE_INDEX = 127;

bool has_any(orr_params* obj, const char* name)
{
    int v;
    return obj->get_int(name, 0, 0, v, false, false);
}

} // namespace

int cod_params::next_ads_index()
{
    orr_params* cluster = access_cluster("ADS");
    if (!cluster)
        return 0;
    int largest = 0;
    // A table already describing this object's structure (each missing
    // record counting as the plain split), else 0.
    auto search = [&](int t) {
        for (int i = 1; i <= MAX_TABLE_INDEX; i++) {
            orr_params* ads = cluster->find_instance(t, -1, i);
            if (!ads)
                continue;
            // Tables made for other objects count even while still empty.
            largest = std::max(largest, i);
            if (!(has_any(ads, Ddecomp) || has_any(ads, DOads) || has_any(ads, DSads)))
                continue;
            bool same = has_any(ads, Ddecomp);
            int own, word;
            for (int r = 0; same; r++) {
                const bool a = get_int(Cdecomp, r, 0, own, true, false);
                const bool b = ads->get_int(Ddecomp, r, 0, word, false, false);
                if (!a && !b)
                    break;
                same = (a ? own : 3) == (b ? word : 3);
            }
            if (same)
                return i;
        }
        return 0;
    };
    if (tile_idx_ >= 0) {
        bool own_tables = false;
        for (int i = 1; !own_tables && i <= MAX_TABLE_INDEX; i++)
            own_tables = cluster->find_instance(tile_idx_, -1, i) != nullptr;
        if (own_tables)
            if (int i = search(tile_idx_))
                return i;
    }
    if (int i = search(-1))
        return i;
    if (largest >= MAX_TABLE_INDEX)
        ord_core_error("No ADS (Arbitrary Decomposition Styles) table index is left for the decomposition structure of "
                       "a COD/COC object; at most 127 tables can be signalled.");
    cluster->access_instance(tile_idx_, -1, largest + 1, false);
    return largest + 1;
}

int cod_params::next_dfs_index()
{
    orr_params* cod = access_cluster("COD");
    if (tile_idx_ >= 0) {
        // Tiles share the main header's downsampling structure.
        orr_params* main = cod ? cod->access_instance(-1, comp_idx_, 0, true) : nullptr;
        int dfs = 0;
        if (main)
            main->get_int(Cdfs, 0, 0, dfs);
        if (dfs == 0)
            ord_core_error("You are attempting to define a decomposition structure within a tile, which involves a "
                           "different downsampling structure (different primary subband decomposition -- first "
                           "character code of each record in `Cdecomp' attribute) to that defined (implicitly or "
                           "explicitly) for the main codestream header.  This is illegal.");
        return dfs;
    }
    int last = 0;
    if (comp_idx_ >= 0 && cod) {
        // The main-header default first, then the earlier components.
        for (int c = -1; c < comp_idx_; c++) {
            orr_params* other = cod->find_instance(-1, c, 0);
            int dfs = 0;
            if (!other || !other->get_int(Cdfs, 0, 0, dfs, false, false) || dfs <= 0)
                continue;
            last = std::max(last, dfs);
            bool same = true;
            int mine, theirs;
            for (int r = 0; same; r++) {
                const bool a = get_int(Cdecomp, r, 0, mine, true, false);
                const bool b = other->get_int(Cdecomp, r, 0, theirs, true, false);
                if (!a && !b)
                    break;
                same = ((a ? mine : 3) & 3) == ((b ? theirs : 3) & 3);
            }
            if (same)
                return dfs;
        }
    }
    if (last >= MAX_TABLE_INDEX)
        ord_core_error("No DFS (Downsampling Factor Styles) table index is left for the decomposition structure of a "
                       "COD/COC object; at most 127 tables can be signalled.");
    orr_params* cluster = access_cluster("DFS");
    if (cluster)
        cluster->access_instance(-1, -1, last + 1, false);
    return last + 1;
}
