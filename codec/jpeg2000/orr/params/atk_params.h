#pragma once
// Arbitrary transform kernels (ATK marker segments), one instance per kernel
// index (2 to 255), described as lifting steps.

#include "orr/params/orr_params.h"

class atk_params : public orr_params {
public:
    atk_params();
    orr_params* make_object() override { return new atk_params; }
    bool accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx) override;
    bool parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx) override;
    int generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx) override;
    void copy_with_transforms(orr_params* source, int skip_components, int discard_levels, bool transpose, bool vflip,
                              bool hflip) override;
    void finalize(bool after_reading = false) override;

    // DC gain of the low-pass analysis filter of the lifting steps, checking
    // the steps on the way; sets whether they fit the whole-sample symmetric
    // class.
    double dc_gain(bool* symmetric_candidate = nullptr);

private:
    // Reads the body from `bp`, leaving `bp` after what it used.
    void read_segment(const std::uint8_t*& bp, const std::uint8_t* end);
};
