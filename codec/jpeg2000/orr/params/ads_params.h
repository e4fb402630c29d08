/*
 * Declares the parameter object whose finalize expands Ddecomp words into the DOads and DSads
 * lists, which its marker methods read from and write to segments, while the custom-field methods
 * handle the text form of Ddecomp.
 */
#pragma once
// Arbitrary decomposition styles (ADS marker segments), one instance per table index.

#include "orr/params/orr_params.h"

class ads_params : public orr_params {
public:
    ads_params();
    orr_params* make_object() override { return new ads_params; }
    bool accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx) override;
    bool parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx) override;
    int generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx) override;
    void finalize(bool after_reading = false) override;
    int parse_custom_field(const char* text, const char* name, int field, int& value) override;
    void textualize_custom_field(orr_message& msg, const char* name, int field, int value) override;
};
