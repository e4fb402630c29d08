#pragma once
// The component mapping ("cmap") of one code-stream: its channels, each a
// code-stream component taken directly or through one palette lookup table.
// Without a "cmap" box every component is one channel.

#include <vector>

class jp2_input_box;
class jp2_output_box;
struct j2_dimensions;
struct j2_palette;

struct j2_cmap_channel {
    int component_idx = 0;
    // -1: the component is used directly.
    int lut_idx = -1;
    // -1 until the map is finalised.
    int bit_depth = -1;
    bool is_signed = false;
};

class j2_component_map {
public:
    // Parses an open "cmap" box and closes it.
    void read_cmap_box(jp2_input_box& box);
    // Binds the map to its code-stream's image header and palette and
    // completes every channel.
    void finalize(j2_dimensions* dimensions, j2_palette* palette);
    // Copies the flag and the channels into this empty map.
    void copy(const j2_component_map* src);

    bool uses_component_mapping() const { return use_cmap_box_; }
    int get_num_cmap_channels() const { return static_cast<int>(channels_.size()); }
    // Channel `idx`, or null out of range.
    const j2_cmap_channel* get_channel(int idx) const;

    // Writer side: the index of the channel that takes `component_idx`
    // through table `lut_idx` (negative: directly), added when there is none
    // yet. Needs the map to be bound to its image header and palette.
    int add_cmap_channel(int component_idx, int lut_idx);
    // Same channels, each with the same component and table.
    bool compare(const j2_component_map* other) const;
    // Writes "cmap" into `super_box` when the map is in use or `force`.
    void save_box(jp2_output_box* super_box, bool force = false);

private:
    bool use_cmap_box_ = false;
    j2_dimensions* dimensions_ = nullptr;
    j2_palette* palette_ = nullptr;
    std::vector<j2_cmap_channel> channels_;
};
