#pragma once
// Progression order changes (POC marker segments); one instance per segment of
// a header.

#include "orr/params/orr_params.h"

class poc_params : public orr_params {
public:
    poc_params();
    orr_params* make_object() override { return new poc_params; }
    bool accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx) override;
    void copy_with_transforms(orr_params* source, int skip_components, int discard_levels, bool transpose, bool vflip,
                              bool hflip) override;
    bool parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx) override;
    int generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx) override;
};
