#pragma once
// Order of the multi-component transform stages of a tile or the main header (MCO marker segments).
// Their marker segments are not read yet: the class declines them.

#include "jpeg2000/params/orr_params.h"

class mco_params : public orr_params {
public:
    mco_params();
    orr_params* make_object() override { return new mco_params; }
    bool accepts_marker_segment(std::uint16_t, int, const std::uint8_t*, int&) override { return false; }
};
