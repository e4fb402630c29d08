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

    // The most progression changes (POC records) a tile keeps from its
    // tile-part headers: a fixed count, far above the handful a real tile
    // uses, so that headers repeating POC segments without bound cost
    // bounded memory and time. It is a count, not a bound on the records
    // that can matter: a tile of many layers, resolutions and components
    // can change its order more often than this. A segment that would take
    // the tile past the count is passed over (parse_marker_segment answers
    // false), whatever it would have changed, with one warning for the tile.
    static constexpr int kMaxTileRecords = 1024;

private:
    // Kept by the first instance of a tile's list.
    int kept_records_ = 0;
    bool passed_over_ = false;
};
