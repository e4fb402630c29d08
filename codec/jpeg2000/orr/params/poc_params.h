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
    // tile-part headers. A real tile needs a handful, and none past its
    // layers x resolutions x components can change its packet order; a
    // header may repeat POC segments without bound. A segment that would
    // take the tile past the limit is passed over (parse_marker_segment
    // answers false), with one warning for the tile.
    static constexpr int kMaxTileRecords = 1024;
    // What keeping a POC segment of `num_bytes` costs in memory: its
    // instance and its records.
    static std::int64_t kept_bytes(int num_bytes);

private:
    // Kept by the first instance of a tile's list.
    int kept_records_ = 0;
    bool passed_over_ = false;
};
