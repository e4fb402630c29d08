#pragma once
// Coefficient arrays of the multi-component transform (MCT marker segments), one instance per array index.
// Their marker segments are not read yet: the class declines them.

#include "jpeg2000/params/orr_params.h"

class mct_params : public orr_params {
public:
    mct_params();
    orr_params* make_object() override { return new mct_params; }
    bool accepts_marker_segment(std::uint16_t, int, const std::uint8_t*, int&) override { return false; }
};
