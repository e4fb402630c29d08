#pragma once
// The writer of JPX files (readable as JP2 files too when the first
// code-stream and layer allow it). The application opens a `jpx_target` on a
// family target, adds code-streams and compositing layers and fills in their
// header objects, calls `write_headers` until it returns no box, writes each
// code-stream's data through its `jpx_codestream_target` (a contiguous
// code-stream box or a fragment table), calls `write_metadata` until it
// returns no box and finally `close`. Used by one thread at a time.

#include <cstdint>

#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jp2_data_references.h"
#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_palette.h"
#include "orr/jp2/jp2_resolution.h"
#include "orr/jp2/jpx/jpx_codestream_source.h"
#include "orr/jp2/jpx/jpx_compatibility.h"
#include "orr/jp2/jpx/jpx_composition.h"
#include "orr/jp2/jpx/jpx_layer_source.h"
#include "orr/jp2/jpx_meta/jpx_metanode.h"
#include "orr/orr_coords.h"

class jp2_family_tgt;
class jp2_output_box;
class jpx_fragment_list;
struct jpx_target_state;
struct jpx_codestream_target_state;
struct jpx_layer_target_state;
struct jpx_container_target_state;
class jpx_meta_manager;

// One code-stream of the file: its image header, palette and where its data
// go. An empty handle must not be used.
class jpx_codestream_target {
public:
    jpx_codestream_target(jpx_codestream_target_state* state = nullptr) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    int get_codestream_id() const;
    jp2_dimensions access_dimensions();
    jp2_palette access_palette();
    jpx_fragment_list* access_fragment_list();
    // The code-stream box, open after `open_stream`.
    jp2_output_box* access_stream();
    // Adds a byte range of this file (`url_or_path` null), of the file at a
    // local path (`is_path`), or of a URL to the code-stream's fragments.
    void add_fragment(const char* url_or_path, std::int64_t offset, std::int64_t length, bool is_path = false);
    // Opens the contiguous code-stream box through which the application
    // writes the code-stream (and which it closes).
    jp2_output_box* open_stream();
    // Writes the fragments added so far as the code-stream's fragment table.
    void write_fragment_table();
    // Makes `jpx_target::write_headers` return this code-stream's open header
    // box, so that the application can add boxes of its own to it.
    void set_breakpoint(int i_param, void* addr_param);
    // Takes the image header (completed from the code-stream itself) and
    // the palette of a code-stream being read.
    void copy_attributes(jpx_codestream_source src);

private:
    jpx_codestream_target_state* state_;
};

// One compositing layer: colour descriptions, channel definitions,
// resolution and code-stream registration. An empty handle must not be used.
class jpx_layer_target {
public:
    jpx_layer_target(jpx_layer_target_state* state = nullptr) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    int get_layer_id() const;
    jp2_channels access_channels();
    jp2_resolution access_resolution();
    // Colour description `which`; empty out of range.
    jp2_colour access_colour(int which);
    // A new colour description with the given precedence (-128 to 127) and
    // approximation level (0 to 4).
    jp2_colour add_colour(int precedence = 0, std::uint8_t approx = 0);
    // Places code-stream `codestream_idx` on the layer's registration grid.
    void set_codestream_registration(int codestream_idx, orr_coords alignment, orr_coords sampling,
                                     orr_coords denominator);
    void set_breakpoint(int i_param, void* addr_param);
    bool uses_codestream(int codestream_idx) const;
    // Takes the colour descriptions, resolution, channel definitions and
    // registration of a top-level layer being read.
    void copy_attributes(jpx_layer_source src);

private:
    jpx_layer_target_state* state_;
};

// A Compositing Layer Extensions container: base code-streams and layers
// that repeat a fixed number of times (or, for the last container,
// indefinitely), with presentation tracks that animate them. An empty
// handle answers 0 or empty handles.
class jpx_container_target {
public:
    jpx_container_target(jpx_container_target_state* state = nullptr) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    int get_container_id() const;
    // First base layer (code-stream) index, with their number in `count`; 0
    // with `count` untouched when the container has no base layers.
    int get_base_layers(int& count) const;
    int get_base_codestreams(int& count) const;
    // Top-level layers and code-streams when the container was added.
    int count_top_level_layers() const;
    int count_top_level_codestreams() const;
    jpx_layer_target access_layer(int base_idx);
    jpx_codestream_target access_codestream(int base_idx);
    // A track over the next `num_track_layers` base layers; its frames are
    // added through the returned composition.
    jpx_composition add_presentation_track(int num_track_layers);

private:
    jpx_container_target_state* state_;
};

class jpx_target {
public:
    jpx_target() = default;
    jpx_target(const jpx_target&) = delete;
    jpx_target& operator=(const jpx_target&) = delete;
    // Closes the target.
    virtual ~jpx_target();

    virtual void open(jp2_family_tgt* tgt);
    // True when the target was open. Writes what is still due (with
    // warnings for what the application left unfinished) and the data
    // reference table, then forgets everything.
    virtual bool close();
    bool exists() const { return state_ != nullptr; }

    jpx_codestream_target add_codestream();
    jpx_layer_target add_layer();
    // A container of `num_base_codestreams` code-streams and
    // `num_base_layers` layers repeated `repetitions` times (0: indefinitely,
    // only for the last container).
    jpx_container_target add_container(int num_base_codestreams, int num_base_layers, int repetitions);
    // Keeps the right to add containers after the headers have started.
    void expect_containers();
    jpx_container_target access_container(int which);
    // Code-streams of containers, when written as fragment tables or
    // contiguous streams, are packed into Multiple Codestream boxes of
    // `min_streams` to `max_streams` entries (off when `max_streams` < 2).
    void configure_codestream_packing(int min_streams, int max_streams);
    jpx_compatibility access_compatibility();
    // The top-level composition, to which the application adds frames.
    jpx_composition access_composition();
    jp2_data_references access_data_references();
    // The metadata tree written by `write_metadata`.
    jpx_meta_manager access_meta_manager();

    // Writes the file's header boxes, returning the open header box of a
    // code-stream or layer with a breakpoint (its values in `i_param` and
    // `addr_param`); call again until it returns null. With a non-negative
    // `codestream_threshold` only the headers up to that code-stream (and
    // the layers that need them) are written.
    jp2_output_box* write_headers(int* i_param = nullptr, void** addr_param = nullptr, int codestream_threshold = -1);
    // Writes the metadata boxes; call until it returns null.
    jp2_output_box* write_metadata(int* i_param = nullptr, void** addr_param = nullptr);

private:
    jpx_target_state* state_ = nullptr;
};
