#pragma once
// Stages of the multi-component transform (MCC marker segments), one instance per stage index.
// Their marker segments are not read yet: the class declines them.

#include "jpeg2000/params/orr_params.h"

class mcc_params : public orr_params {
public:
    mcc_params();
    orr_params* make_object() override { return new mcc_params; }
    bool accepts_marker_segment(std::uint16_t, int, const std::uint8_t*, int&) override { return false; }
};
