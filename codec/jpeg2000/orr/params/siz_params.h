#pragma once
// The root of every parameter tree: canvas and tile geometry, components,
// profile and Part-2 extension flags (SIZ, CAP and CBD marker segments).

#include "orr/params/orr_params.h"

class siz_params : public orr_params {
public:
    siz_params();
    bool accepts_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int& idx) override;
    bool parse_marker_segment(std::uint16_t code, int num_bytes, const std::uint8_t* bytes, int tpart_idx) override;
    int generate_marker_segment(orr_output* out, orr_params* last_marked, int tpart_idx) override;
    // Completes missing geometry and checks it; only fills what is missing,
    // so it may run several times.
    void finalize(bool after_reading = false) override;
    // Builds this object from another code-stream's SIZ object for the
    // geometry left after discarding components and resolution levels,
    // transposing and flipping.
    void copy_with_transforms(orr_params* source, int skip_components, int discard_levels, bool transpose, bool vflip,
                              bool hflip) override;

private:
    void read_siz(const std::uint8_t* bp, const std::uint8_t* end);
    void read_cap(const std::uint8_t* bp, const std::uint8_t* end);
    // Writing: the profile and Part-2 flags the coding choices call for.
    void finalize_for_writing(int profile);
    // Digital cinema and broadcast profiles: the image they allow, and the
    // organisation, levels and progression they prescribe.
    void apply_profile_rules(int profile, bool multi_tile);
    // Moves direction d of the canvas to non-negative tile coordinates.
    void shift_canvas(int d, int size[2], int origin[2], int tiles[2], int tile_origin[2]);
    void read_cbd(const std::uint8_t* bp, const std::uint8_t* end);
    // Raises an error whose text is followed by this object's attributes.
    [[noreturn]] void fail_with_attributes(const char* text);
};
