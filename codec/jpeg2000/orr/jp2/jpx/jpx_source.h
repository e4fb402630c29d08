#pragma once
// The reader of JP2 and JPX files. Opened on a `jp2_family_src`, it reads only
// the signature, file-type and reader-requirements boxes; every later question
// (how many code-streams, where code-stream n lies, how layer n is coloured)
// parses further top-level boxes, one at a time, only until it can be
// answered. Used by one thread at a time.

#include "orr/jp2/jp2_data_references.h"
#include "orr/jp2/jpx/jpx_codestream_source.h"
#include "orr/jp2/jpx/jpx_compatibility.h"
#include "orr/jp2/jpx/jpx_composition.h"
#include "orr/jp2/jpx/jpx_container_source.h"
#include "orr/jp2/jpx/jpx_layer_source.h"
#include "orr/jp2/jpx_meta/jpx_metanode.h"

class jp2_family_src;
struct jpx_source_state;

class jpx_source {
public:
    jpx_source() = default;
    jpx_source(const jpx_source&) = delete;
    jpx_source& operator=(const jpx_source&) = delete;
    virtual ~jpx_source();

    // 1 opened; -1 when the data is not a JP2-family file or not JP2/JPX
    // compatible and `return_if_incompatible` is set (otherwise an error).
    virtual int open(jp2_family_src* src, bool return_if_incompatible);
    // Whether the source had been completely opened; false without a state.
    virtual bool close();

    // True when the count is final.
    bool count_codestreams(int& count);
    bool count_compositing_layers(int& count);
    // Empty when absent or not yet available; with `need_stream` the stream box
    // must also be locatable.
    jpx_codestream_source access_codestream(int index, bool need_stream = true);
    // A plain JP2 file has only layer 0.
    jpx_layer_source access_layer(int index, bool need_stream = true);
    // Null unless the open is complete.
    jpx_compatibility access_compatibility();
    // Compositing Layer Extensions containers: the number known (true when
    // final) and container `index` once its info box has been read.
    bool count_containers(int& count);
    jpx_container_source access_container(int index);
    // The one container that the numbers listed can belong to: numbers below
    // the top-level counts are ignored; empty when no number reaches into the
    // containers, or when the last container starting at or below the largest
    // numbers does not hold all of them (in any repetition).
    jpx_container_source find_container(int num_codestreams, const int* codestreams, int num_layers,
                                        const int* layers);
    // The top-level composition once its box has been read (or the top level
    // shows there is none); empty before.
    jpx_composition access_composition();
    // The data reference table once its box has been read or the top level is
    // complete; empty otherwise.
    jp2_data_references access_data_references();
    // The metadata tree of the file (empty before the open is complete).
    jpx_meta_manager access_meta_manager();
    jp2_family_src* get_family_source();
    // Code-stream number of registration entry `b` of layer `a`; -1 when not
    // available.
    int get_layer_codestream_id(int a, int b);
    int get_num_layer_codestreams(int a);

private:
    jpx_source_state* state_ = nullptr;
};
