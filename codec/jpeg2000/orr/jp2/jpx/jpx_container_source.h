#pragma once
// One Compositing Layer Extensions container of a JPX file: code-stream and
// layer headers that repeat, and presentation tracks of their own. A value
// handle on a record of the `jpx_source`; an empty handle answers with 0,
// false, -1 or empty handles.

#include "orr/jp2/jpx/jpx_codestream_source.h"
#include "orr/jp2/jpx/jpx_composition.h"
#include "orr/jp2/jpx/jpx_layer_source.h"

struct jpx_container_state;

class jpx_container_source {
public:
    jpx_container_source(jpx_container_state* state = nullptr) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    // -1 for an empty handle.
    int get_container_id() const;
    // The repetition count M (0 for an empty handle). An indefinite container
    // first has every Multiple Codestream box scanned.
    int count_repetitions();
    // F, and C through `num_codestreams`.
    int get_base_codestreams(int& num_codestreams) const;
    // F_L, and L through `num_layers`.
    int get_base_layers(int& num_layers) const;
    int get_num_top_codestreams() const;
    int get_num_top_layers() const;
    int count_tracks() const;
    // For track `t` (1-based, clamped to the tracks there are): the first layer
    // it covers and, through `num_layers`, how many; -1 when there are none.
    int get_track_layers(int t, int& num_layers) const;
    // The number of base code-stream or layer `n` in repetition `rep`; -1 for a
    // bad repetition when `quiet`, else an error.
    int map_codestream_id(int n, int rep, bool quiet = false) const;
    int map_layer_id(int n, int rep, bool quiet = false) const;
    // Base code-stream (or layer) `i` of repetition `rep`; with
    // `find_first_rep` the repetition advances until one is available.
    jpx_codestream_source access_codestream(int i, int rep, bool need_stream = true, bool find_first_rep = false);
    jpx_layer_source access_layer(int i, int rep, bool need_stream = true, bool find_first_rep = false);
    // The composition of track `t` (1-based, clamped to the last track).
    jpx_composition access_presentation_track(int t);
    // Whether every code-stream and layer number listed is top-level or one
    // of the container's base numbers; with `any_repetition`, or a number of
    // any of its repetitions (unbounded when it repeats indefinitely).
    bool check_compatibility(int num_codestreams, const int* codestreams, int num_layers, const int* layers,
                             bool any_repetition = false) const;
    // The container numbered `id` among those whose info box has been read;
    // empty when there is none.
    jpx_container_source find_by_id(int id) const;

private:
    jpx_container_state* state_;
};
