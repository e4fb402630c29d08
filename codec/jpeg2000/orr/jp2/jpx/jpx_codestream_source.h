#pragma once
// One code-stream of a JP2 or JPX file: its header boxes (dimensions, palette,
// component mapping, with the JP2 header as the default) and its bytes, read
// through a `jpx_input_box`. A small value handle on a record of the
// `jpx_source`; an empty handle answers with empty results.

#include <cstdint>

#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_locator.h"
#include "orr/jp2/jp2_palette.h"

class jpx_fragment_list;
class jpx_input_box;
class orr_compressed_source;
struct jpx_codestream_state;

class jpx_codestream_source {
public:
    jpx_codestream_source(jpx_codestream_state* state = nullptr, int rep = 0) : state_(state), rep_(rep) {}
    bool exists() const { return state_ != nullptr; }

    // Opens the code-stream's bytes in `box`, or in the record's own box when
    // null; null when the handle is empty or the stream box cannot be located.
    orr_compressed_source* open_stream(jpx_input_box* box = nullptr);
    // With `complete_from_codestream`, first takes the size and component
    // parameters of the code-stream's own main header (once).
    jp2_dimensions access_dimensions(bool complete_from_codestream = false);
    jp2_palette access_palette();
    // -1 for an empty handle or an unfinished record.
    int get_codestream_id() const;
    // The fragments of the stream box; null when it cannot be located or has
    // none.
    const jpx_fragment_list* access_fragment_list();
    jp2_locator get_header_locator() const;
    bool stream_ready();
    // The first compositing layer above `last_layer_id` whose registration
    // uses this code-stream; -1 when there is none.
    int enum_layer_ids(int last_layer_id = -1);

private:
    jpx_codestream_state* state_;
    int rep_;
};
