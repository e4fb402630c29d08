#pragma once
// The inverse multi-component transform of one open tile: the engine through
// which every decoded sample leaves the codec. It builds, for each code-stream
// component the tile needs, the stage that delivers that component's rows
// (the inverse wavelet transform, or the subband decoder of a component
// without wavelet levels), joins them through the tile's transform network
// (the colour transform of a Part-1 tile, or a null block) and hands out the
// rows of the output components, centred on zero.

#include <cstdint>

#include "orr/codestream/orr_codestream.h"
#include "orr/orr_coords.h"

class ord_multi_synthesis;
class orr_sample_line;
class orr_sample_pool;
class orr_thread_env;
class orr_thread_queue;

// Creation flags.
constexpr int ORR_MULTI_XFORM_PRECISE = 1;      // every line 32-bit
constexpr int ORR_MULTI_XFORM_FAST = 2;         // 16-bit irreversible lines where possible
constexpr int ORR_MULTI_XFORM_SKIP_YCC = 4;     // leave the colour transform undone
constexpr int ORR_MULTI_XFORM_MT_DWT = 0x100;   // several row buffers (thread environment only)
constexpr int ORR_MULTI_XFORM_DELAYED_START = 0x400;

class orr_multi_synthesis {
public:
    orr_multi_synthesis() = default;
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }

    // Builds the engine of `tile` with its line memory in `pool` (an engine
    // of its own when null) and returns the bytes of sample memory the pool
    // holds. Buffer rows 0 count as 1, values above 256 as 256; negative
    // means automatic. Codec errors are raised through orr_error; the handle
    // then holds the partly built engine, which `destroy` releases.
    std::int64_t create(orr_codestream codestream, orr_tile tile, orr_thread_env* env = nullptr,
        orr_thread_queue* env_queue = nullptr, int flags = 0, int buffer_rows = 1, orr_sample_pool* pool = nullptr);
    // Stops any queues and deletes the engine.
    void destroy();

    // The next row of output component `comp`, or null when it cannot be
    // given yet (another consumer of a shared line has not taken the current
    // row).
    orr_sample_line* get_line(int comp, orr_thread_env* env = nullptr);
    orr_coords get_size(int comp) const;
    bool is_line_precise(int comp) const;
    bool is_line_absolute(int comp) const;

    ord_multi_synthesis* get_state() const { return state_; }

private:
    ord_multi_synthesis* state_ = nullptr;
};
