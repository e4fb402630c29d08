#pragma once
// Code-stream organisation chosen by a code-stream writer (tile-parts, TLM and
// PLT generation); no marker segment carries it.

#include "orr/params/orr_params.h"

class org_params : public orr_params {
public:
    org_params();
    orr_params* make_object() override { return new org_params; }
    bool accepts_marker_segment(std::uint16_t, int, const std::uint8_t*, int&) override { return false; }
    void copy_with_transforms(orr_params* source, int skip_components, int discard_levels, bool transpose, bool vflip,
                              bool hflip) override;
};
