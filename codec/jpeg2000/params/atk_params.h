#pragma once
// Arbitrary transform kernels (ATK marker segments), one instance per kernel index.
// Their marker segments are not read yet: the class declines them.

#include "jpeg2000/params/orr_params.h"

class atk_params : public orr_params {
public:
    atk_params();
    orr_params* make_object() override { return new atk_params; }
    bool accepts_marker_segment(std::uint16_t, int, const std::uint8_t*, int&) override { return false; }
};
