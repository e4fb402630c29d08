#pragma once
// One compositing layer of a JP2 or JPX file: its colour descriptions, its
// channel bindings to code-stream components and its registration on a common
// grid. A value handle on a record of the `jpx_source`.

#include <cstdint>

#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jp2_locator.h"
#include "orr/jp2/jp2_resolution.h"
#include "orr/orr_coords.h"

struct jpx_layer_state;

class jpx_layer_source {
public:
    jpx_layer_source(jpx_layer_state* state = nullptr, int rep = 0) : state_(state), rep_(rep) {}
    bool exists() const { return state_ != nullptr; }

    // Colour description `n` in file order; empty when the layer has fewer.
    jp2_colour access_colour(int n);
    jp2_channels access_channels();
    jp2_resolution access_resolution();
    int get_layer_id() const;
    // Height and width of the layer on its registration grid.
    orr_coords get_layer_size() const;
    int get_num_codestreams() const;
    // Code-stream number of registration entry `i`, -1 out of range.
    int get_codestream_id(int i) const;
    // Alignment offsets, sampling factors and denominators of entry `i`; the
    // code-stream number, -1 when `i` is out of range (the denominators are
    // given even then).
    int get_codestream_registration(int i, orr_coords& alignment, orr_coords& sampling,
                                    orr_coords& denominator) const;
    jp2_locator get_header_locator() const;

private:
    jpx_layer_state* state_;
    int rep_;
};
