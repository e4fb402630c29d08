#pragma once
// The forward multi-component transform of one tile: the compression-side
// twin of `orr_multi_synthesis`. The caller writes the rows of the output
// components (centred on zero, as the synthesis engine delivers them) into
// the lines the engine hands out; the engine removes the offsets, applies the
// forward colour transform where the tile uses it, and pushes each
// code-stream component's rows into its forward wavelet transform (or the
// subband encoder of a component without wavelet levels).

#include <cstdint>

#include "orr/codestream/orr_codestream.h"
#include "orr/orr_coords.h"
#include "orr/orr_dims.h"

class ord_multi_analysis;
class orr_roi_node;
class orr_sample_line;
class orr_sample_pool;
class orr_thread_env;
class orr_thread_queue;

// Hands out the region-of-interest mask of each code-stream component.
class orr_roi_source {
public:
    virtual ~orr_roi_source() = default;
    // The mask node of component `comp` over `dims` (the component's region
    // in the tile), or null for none. The node is released by its consumer.
    virtual orr_roi_node* acquire_node(int comp, const orr_dims& dims) = 0;
};

class orr_multi_analysis {
public:
    orr_multi_analysis() = default;
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }

    // Builds the engine of `tile` with its line memory in `pool` (an engine
    // of its own when null) and returns the bytes of sample memory the pool
    // holds. Flags and buffer rows as for the synthesis engine. Codec errors
    // are raised through orr_error; the handle then holds the partly built
    // engine, which `destroy` releases.
    //
    // With a thread environment `env` (and `env_queue`, or null, as the
    // queue to attach under) the subband encoders code their blocks in jobs
    // on the group's threads while rows are pushed on the caller's thread;
    // the `exchange_line` call that hands over the last row waits for every
    // job of the tile and raises a job's failure. `destroy` before then
    // stops the jobs (those running end first).
    std::int64_t create(orr_codestream codestream, orr_tile tile, orr_thread_env* env = nullptr,
        orr_thread_queue* env_queue = nullptr, int flags = 0, int buffer_rows = 1, orr_sample_pool* pool = nullptr,
        orr_roi_source* roi = nullptr);
    void destroy();

    // With `supplied`, first takes the row the caller wrote into the line
    // last returned for `comp`. Returns the line for the next row of output
    // component `comp`, or null when all its rows are done or the line is
    // not free yet (the colour transform still waits for the same row of
    // another component).
    orr_sample_line* exchange_line(int comp, bool supplied, orr_thread_env* env = nullptr);
    orr_coords get_size(int comp) const;
    bool is_line_precise(int comp) const;
    bool is_line_absolute(int comp) const;

    ord_multi_analysis* get_state() const { return state_; }

private:
    ord_multi_analysis* state_ = nullptr;
};
