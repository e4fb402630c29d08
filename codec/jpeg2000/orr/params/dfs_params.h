#pragma once
// Downsampling factor styles (DFS marker segments of the main header), one instance per table index.

#include "orr/params/orr_params.h"

class dfs_params : public orr_params {
public:
    dfs_params();
    orr_params* make_object() override { return new dfs_params; }
    bool accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx) override;
    bool parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx) override;
    int generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx) override;
    void finalize(bool after_reading = false) override;
};
