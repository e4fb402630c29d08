#pragma once
// The channel definitions ("cdef") of a JP2 header or JPX compositing layer, or
// its opacity box ("opct"): for every colour, which channel carries its colour,
// its opacity and its pre-multiplied opacity samples, and, once resolved
// against the component maps of the code-streams, which code-stream,
// component and lookup table those channels come from.

#include <cstdint>
#include <vector>

class jp2_input_box;
class jp2_output_box;
class j2_component_map;

// One colour. Functions are indexed 0 colour, 1 opacity, 2 pre-multiplied
// opacity (the "cdef" Typ values).
struct j2_channel {
    int channel_idx[3] = {-1, -1, -1};
    int codestream_idx[3] = {-1, -1, -1};
    int component_idx[3] = {-1, -1, -1};
    int lut_idx[3] = {-1, -1, -1};
    // The channel was declared for the whole image (association 0).
    bool all_channels[3] = {false, false, false};
    std::int32_t chroma_key = 0;
    int bit_depth = -1;
    bool is_signed = false;
};

struct j2_channels {
    std::vector<j2_channel> channels; // the allocated records; the first num_colours are colours
    int num_colours = 0;
    bool have_chroma_key = false;
    bool opct_opacity = false;
    bool opct_premult = false;
    // Channels assigned so far while several code-streams are resolved.
    std::int64_t resolved_cmap_channels = 0;
    std::vector<std::uint8_t> chroma_key_buf;

    // Parses an open "cdef" or "opct" box and closes it; other boxes are left
    // alone.
    void read_cdef_opct_box(jp2_input_box& box);
    // Makes the colour records consistent with a colour space of `colours`
    // colours (0: the state's own count).
    void finalize(int colours, bool for_writing);
    // Binds the channel numbers in this code-stream's channel range to its
    // components and tables.
    void resolve_cmap_channels(const j2_component_map* map, int codestream_idx);
    bool all_channels_resolved() const;
    void copy(const j2_channels* src);

    // Writer side: `colours` fresh colour records.
    void init(int colours);
    // Numbers the channels of the functions that code-stream
    // `codestream_idx` carries through its component map (adding map
    // channels as needed); once per code-stream.
    void assign_cmap_channels(j2_component_map* map, int codestream_idx);
    // Same colours with the same channel numbers (and chroma keys).
    bool compare(const j2_channels* other) const;
    // True when a colour is taken through a palette table.
    bool uses_palette() const;
    // Writes "opct" (never when `jp2_only`, unless for a chroma key), or
    // "cdef", or nothing, into `super_box`.
    void save_box(jp2_output_box* super_box, bool jp2_only);
};

// A handle on a `j2_channels` state owned elsewhere, with the code-stream base
// and offset of the layer it belongs to: resolved code-stream indices at or
// above the base are reported with the offset added.
class jp2_channels {
public:
    jp2_channels(j2_channels* state = nullptr, int codestream_base = 0, int codestream_offset = 0)
        : state_(state), codestream_base_(codestream_base), codestream_offset_(codestream_offset)
    {
    }
    bool exists() const { return state_ != nullptr; }

    int get_num_colours() const;
    // False when the colour is out of range or the function has no
    // code-stream.
    bool get_colour_mapping(int colour, int& comp_idx, int& lut_idx, int& codestream_idx) const;
    bool get_opacity_mapping(int colour, int& comp_idx, int& lut_idx, int& codestream_idx) const;
    bool get_premult_mapping(int colour, int& comp_idx, int& lut_idx, int& codestream_idx) const;
    // False when no chroma key is present.
    bool get_chroma_key(int colour, std::int32_t& key) const;
    bool has_opacity() const;
    bool has_premultiplied_opacity() const;

    // Writer side; the setters are false for an empty handle or a colour out
    // of range.
    void init(int num_colours);
    // Takes the records of `src`; the channel numbers are assigned afresh
    // when this header is written.
    void copy(jp2_channels src);
    bool set_colour_channel(int colour, int comp_idx, int lut_idx = -1, int codestream_idx = 0);
    bool set_opacity_channel(int colour, int comp_idx, int lut_idx = -1, int codestream_idx = 0);
    bool set_premult_channel(int colour, int comp_idx, int lut_idx = -1, int codestream_idx = 0);
    bool set_chroma_key_value(int colour, std::int32_t key_value);
    j2_channels* get_state() const { return state_; }

private:
    bool get_mapping(int function, int colour, int& comp_idx, int& lut_idx, int& codestream_idx) const;
    bool any_codestream(int function) const;

    j2_channels* state_;
    int codestream_base_;
    int codestream_offset_;
};
