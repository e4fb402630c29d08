#pragma once
// Coefficient arrays of the multi-component transform (MCT marker segments), one instance per array index.

#include "orr/params/orr_params.h"

class mct_params : public orr_params {
public:
    mct_params();
    orr_params* make_object() override { return new mct_params; }
    bool accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx) override;
    bool parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx) override;
    int generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx) override;
    void copy_with_transforms(orr_params* source, int skip_components, int discard_levels, bool transpose, bool vflip,
                              bool hflip) override;
    void finalize(bool after_reading = false) override;
    void clear_marked_hook() override;

private:
    // Per array type (dependency, matrix, vector): segments of the Zmct series
    // read so far and the last Zmct the series announced.
    int series_read_[3] = {0, 0, 0};
    int series_last_[3] = {-1, -1, -1};
};
