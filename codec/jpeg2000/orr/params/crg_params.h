#pragma once
// Component registration offsets (CRG marker segment).

#include "orr/params/orr_params.h"

class crg_params : public orr_params {
public:
    crg_params();
    orr_params* make_object() override { return new crg_params; }
    bool accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx) override;
    bool parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx) override;
    int generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx) override;
    // Offsets of the kept components scaled to the target's image extent;
    // under a flip the offsets no longer apply and are not copied.
    void copy_with_transforms(orr_params* source, int skip_components, int discard_levels, bool transpose, bool vflip,
                              bool hflip) override;
};
