#pragma once
// Downsampling factor styles (DFS marker segments of the main header), one instance per table index.
// Their marker segments are not read yet: the class declines them.

#include "jpeg2000/params/orr_params.h"

class dfs_params : public orr_params {
public:
    dfs_params();
    orr_params* make_object() override { return new dfs_params; }
    bool accepts_marker_segment(std::uint16_t, int, const std::uint8_t*, int&) override { return false; }
};
