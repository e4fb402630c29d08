#pragma once
// The image header of one code-stream of a JP2-family file: size, component
// count, per-component bit depth and signedness, compression type, and the
// UnkC and IPR flags. Read from an image header box ("ihdr") and, when its
// depth byte says so, a bits-per-component box ("bpcc"). Bit depths are signed:
// +n for unsigned n-bit samples, -n for signed ones, 0 while still to be read.

#include <cstdint>
#include <vector>

#include "orr/orr_coords.h"

class jp2_input_box;
class jp2_output_box;
class orr_params;
class siz_params;

struct j2_dimensions {
    orr_coords size;
    // 7 is JPEG 2000; -1 until a header has been read or set.
    int compression_type = -1;
    int profile = 2;
    int part2_caps = 0;
    bool is_jp2_compatible = true;
    int num_components = 0;
    bool colour_space_unknown = false;
    bool ipr_box_available = false;
    std::vector<int> bit_depths;

    // Checks a state filled by reading, copying or a writer.
    void finalize();
    // Derives profile, Part-2 capabilities and plain-JP2 compatibility from the
    // code-stream's parameter tree, once its main header has been read.
    void finalize_compatibility(orr_params* root);
    // Takes the whole header of `src` into this empty state.
    void copy(const j2_dimensions* src);

    // Writer side: a header of `num_components` components whose depths are
    // still to be set.
    void init(orr_coords size, int num_components, bool unknown_space, int compression_type);
    // The header of the code-stream that `siz` describes.
    void init(siz_params* siz, bool unknown_space);
    // Same size, compression type, component count, flags and depths.
    bool compare(const j2_dimensions* other) const;
    // Writes "ihdr", then "bpcc" when the depths differ, into `super_box`.
    void save_box(jp2_output_box* super_box);
};

// A handle on a `j2_dimensions` state owned elsewhere; an empty handle answers
// every query with 0 or false.
class jp2_dimensions {
public:
    jp2_dimensions(j2_dimensions* state = nullptr) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    // Parse a box positioned at the start of its body, and close it.
    void read_ihdr_box(jp2_input_box* box);
    void read_bpcc_box(jp2_input_box* box);

    orr_coords get_size() const;
    int get_compression_type() const;
    int get_num_components() const;
    // Magnitude of the depth; 0 for a component out of range.
    int get_bit_depth(int component) const;
    bool get_signed(int component) const;
    bool colour_space_unknown() const;
    bool is_ipr_box_available() const;

    // Writer side; each initialisation may be made only once.
    void init(orr_coords size, int num_components, bool unknown_space, int compression_type = 7);
    void init(siz_params* siz, bool unknown_space = false);
    // Profile `profile`; plain-JP2 compatible unless the profile is the
    // Part-2 one and the hint says otherwise.
    void finalize_compatibility(int profile, bool is_jp2_compatible);
    // Profile and compatibility of another header.
    void finalize_compatibility(jp2_dimensions src);
    void copy(jp2_dimensions src);
    // False for an empty handle or a component out of range.
    bool set_bit_depth(int component, int bit_depth, bool is_signed);
    void mark_ipr_box();
    j2_dimensions* get_state() const { return state_; }

private:
    j2_dimensions* state_;
};
