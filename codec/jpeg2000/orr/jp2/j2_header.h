#pragma once
// The JP2 header of a plain JP2 file: the header objects of its one
// code-stream and layer (dimensions, colour, palette, component map, channel
// definitions and resolution), read from a JP2 header box ("jp2h") or saved
// into one.

#include <memory>

#include "orr/jp2/j2_component_map.h"
#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_palette.h"
#include "orr/jp2/jp2_resolution.h"

class jp2_output_box;

struct j2_header {
    // Reads the sub-boxes of the JP2 header box.
    jp2_input_box sub_box;
    // The JP2 header box being read; the header binds to the first one.
    jp2_input_box* jp2h = nullptr;
    j2_dimensions dimensions;
    j2_colour colour;
    j2_palette palette;
    j2_component_map component_map;
    j2_channels channels;
    j2_resolution resolution;

    // Reads the open JP2 header box into the objects, binds them to each
    // other and closes the box. False when the box is not the one this
    // header was bound to, or when its data is not yet all available (call
    // again later).
    bool read_jp2h(jp2_input_box* box);
    // Completes the objects as a plain JP2 file needs them and writes the
    // header boxes into the open JP2 header box `jp2h`.
    void save_jp2_header(jp2_output_box* box);
    // True when the code-stream is JPEG 2000 of a profile a plain JP2 file
    // may embed (0, 1, 2, 4, 5 or 6).
    bool plain_jp2_codestream() const;
};
