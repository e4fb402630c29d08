#pragma once
// Byte limits on resolutions of a code-stream being written: the cumulative
// limits of `Creslengths` (for the whole image on the main COD object, for one
// component on its COC object), grouped by quality layer, and the component
// aggregation of `Cagglengths`.
#include <cstdint>
#include <vector>

// The most resolutions a tile-component has.
constexpr int ORD_MAX_RESOLUTIONS = 33;

struct ord_res_limits {
    // limits[record][group][d]: record 0 the whole image, 1 + c component c;
    // group g bounds the bytes of layers 0..g (the last group every later
    // layer too); d counts resolutions down from the highest, the limit
    // covering resolution d and all below it. Empty: no limit.
    std::vector<std::vector<std::vector<std::int64_t>>> limits;
    // agg[c][d]: the other component whose limit also counts component c's
    // bytes at resolution d (-1: none).
    std::vector<std::vector<int>> agg;
    // Each warning about the limits is given once per code-stream.
    bool warned_incremental = false;
    bool warned_auto = false;
    bool warned_trans_out = false;
    bool warned_unsatisfiable = false;

    bool present() const
    {
        for (const auto& record : limits)
            if (!record.empty())
                return true;
        return false;
    }
    // Whether `bytes[c][d]` (component c's bytes at resolution d, layers
    // 0..layer) exceed a limit for `layer`, or leave too little room under
    // the limits of the layers after it (of `num_layers`) for their packets
    // of at least `empty[c][d]` bytes each.
    bool exceeded(int layer, int num_layers, const std::vector<std::vector<std::int64_t>>& bytes,
        const std::vector<std::vector<std::int64_t>>& empty) const;
};
