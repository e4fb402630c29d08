#pragma once
// The codec's entry point for decoding: walks the tiles of a started
// code-stream and delivers the samples of every output component in
// horizontal stripes into the caller's buffers, converted to the caller's
// sample type (8-bit, 16-bit, 32-bit integer or float), precision and
// signedness, optionally with a constant pad channel beside each component.
//
// Use: `start`; repeated `pull_line` calls, each delivering the given number
// of rows per component (`get_recommended_stripe_heights` proposes them; a
// component given no rows may be given no buffer either, a null pointer);
// `finish` (true when the whole image was delivered); `reset` or the
// destructor. One object serves one code-stream at a time and may be
// restarted. Every failure is an orr_error; the object then stays bound so
// that `finish`, `reset` and the destructor release it.
//
// Pad flags: bit 0 pad before, bit 1 pad after (before wins when both are
// set), bit 8 pad value low, bit 9 pad value high (high wins); a pad needs a
// sample gap above 1.

#include <cstdint>
#include <memory>
#include <vector>

#include "orr/codestream/orr_codestream.h"
#include "orr/output/ord_transfer_kernels.h"
#include "orr/mct/orr_multi_synthesis.h"
#include "orr/threads/orr_thread.h"
#include "orr/samples/orr_sample_pool.h"

class orr_sample_line;

class orr_stripe_decompressor {
public:
    orr_stripe_decompressor();
    ~orr_stripe_decompressor();
    orr_stripe_decompressor(const orr_stripe_decompressor&) = delete;
    orr_stripe_decompressor& operator=(const orr_stripe_decompressor&) = delete;

    // Binds the object to `codestream`, whose restrictions are already
    // applied. Without a thread environment everything runs on the calling
    // thread. With one, tiles are opened ahead in tile queues so that the
    // engines of several tiles work at once on the environment's group while
    // the calling thread delivers rows: one tile per queue while the stripes
    // cover whole tile rows, else a whole row per queue. Besides the tile
    // being delivered, up to `env_tile_concurrency` - 1 further tiles are
    // kept queued (0 or less: half the environment's threads plus one; never
    // more than a row's tiles), and the code-stream's background job opens
    // each tile row as it is reached. `env_dbuf_height` other than 0 asks the
    // engines to buffer that many rows per buffer in several buffers, so that
    // the next rows are produced while the caller's stripe is filled;
    // negative: half a tile row when the stripes cover whole tile rows of a
    // several-tiles-wide image, otherwise the engine's own choice.
    // `env_queue`, when given, is the queue under which the object's own
    // queue attaches. The last argument is accepted and has no effect.
    void start(orr_codestream codestream, bool force_precise = false, bool want_fastest = false,
        orr_thread_env* env = nullptr, orr_thread_queue* env_queue = nullptr, int env_dbuf_height = -1,
        int env_tile_concurrency = 0, void* multi_xform_extra_params = nullptr);
    bool finish();
    void reset(bool free_memory = false);

    // Proposes stripe heights per component between `preferred_min` and
    // `absolute_max`; true when the image has more than one tile across.
    bool get_recommended_stripe_heights(
        int preferred_min, int absolute_max, int stripe_heights[], int* max_stripe_heights = nullptr);

    // One buffer per component. Each returns true while some of the image
    // remains to be delivered after the call.
    bool pull_line(std::uint8_t** stripe_bufs, const int* stripe_heights, const int* sample_gaps = nullptr,
        const int* row_gaps = nullptr, const int* precisions = nullptr, const int* pad_flags = nullptr,
        int vectorized_store_prefs = 0);
    bool pull_line(std::int16_t** stripe_bufs, const int* stripe_heights, const int* sample_gaps = nullptr,
        const int* row_gaps = nullptr, const int* precisions = nullptr, const bool* is_signed = nullptr,
        const int* pad_flags = nullptr, int vectorized_store_prefs = 0);
    bool pull_line(std::int32_t** stripe_bufs, const int* stripe_heights, const int* sample_gaps = nullptr,
        const int* row_gaps = nullptr, const int* precisions = nullptr, const bool* is_signed = nullptr,
        const int* pad_flags = nullptr, int vectorized_store_prefs = 0);
    bool pull_line(float** stripe_bufs, const int* stripe_heights, const int* sample_gaps = nullptr,
        const int* row_gaps = nullptr, const int* precisions = nullptr, const bool* is_signed = nullptr,
        const int* pad_flags = nullptr, int vectorized_store_prefs = 0);
    // One interleaved buffer for all components.
    bool pull_line(std::uint8_t* buffer, const int* stripe_heights, const int* sample_offsets = nullptr,
        const int* sample_gaps = nullptr, const int* row_gaps = nullptr, const int* precisions = nullptr,
        const int* pad_flags = nullptr, int vectorized_store_prefs = 0);
    bool pull_line(std::int16_t* buffer, const int* stripe_heights, const int* sample_offsets = nullptr,
        const int* sample_gaps = nullptr, const int* row_gaps = nullptr, const int* precisions = nullptr,
        const bool* is_signed = nullptr, const int* pad_flags = nullptr, int vectorized_store_prefs = 0);
    bool pull_line(std::int32_t* buffer, const int* stripe_heights, const int* sample_offsets = nullptr,
        const int* sample_gaps = nullptr, const int* row_gaps = nullptr, const int* precisions = nullptr,
        const bool* is_signed = nullptr, const int* pad_flags = nullptr, int vectorized_store_prefs = 0);
    bool pull_line(float* buffer, const int* stripe_heights, const int* sample_offsets = nullptr,
        const int* sample_gaps = nullptr, const int* row_gaps = nullptr, const int* precisions = nullptr,
        const bool* is_signed = nullptr, const int* pad_flags = nullptr, int vectorized_store_prefs = 0);

    // The sample pool of every tile record made so far holds this many
    // blocks in total; a decode that reuses its memory leaves it unchanged.
    std::uint64_t get_sample_block_allocations() const;
    // The bytes the sample pools of every tile record made so far hold.
    std::uint64_t get_sample_pool_bytes() const;
    // The tile records made so far: the most tiles that were open at once,
    // plus the finished ones waiting to be closed.
    int get_num_tile_records() const;

    // Buffer types; the two low bits are log2 of the sample size in bytes.
    static constexpr int buf_bytes = 0;
    static constexpr int buf_words = 1;
    static constexpr int buf_ints = 2;
    static constexpr int buf_floats = 6;

    struct component_record;
    struct tile_component_record;
    struct tile_record;
    struct tile_queue;

private:
    // Fills the component records for a pull of the given form.
    void prepare_pull(int buffer_type, void* const* bufs, void* interleaved, const int* stripe_heights,
        const int* sample_offsets, const int* sample_gaps, const int* row_gaps, const int* precisions,
        const bool* is_signed, const int* pad_flags, int default_precision, int min_precision, int max_precision,
        bool default_signed);
    bool pull_common(int vectorized_store_prefs);
    tile_record* take_tile_record();
    void open_tile(tile_record* tile, orr_coords idx);
    void close_tile(tile_record* tile);
    void configure_transfer(tile_record* tile, int vectorized_store_prefs);
    void form_groups(tile_record* tile);
    const void* fill_pad_line(tile_component_record& member);
    void transfer_group(tile_component_record& leader);
    bool transfer_lines(tile_record* tile);
    void release_records();
    // Threaded mode: hands every tile row up to `last_row` that has not yet
    // been handed over to the code-stream's background opening.
    void open_ahead(int last_row);
    // Threaded mode: closes the tiles handed to the background opening that
    // no record has taken (or cancels their opening).
    void close_unreached_tiles(orr_thread_env* env);
    // Threaded mode: opens the next tile, or the next whole row when a
    // stripe ends inside it, in a new tile queue whose engines are started
    // together. False when every tile row has been opened.
    bool open_next_group();
    // Threaded mode: whether some component's stripe ends inside tile row
    // `row` (the current row or a later one).
    bool stripe_ends_inside(int row) const;
    // Threaded mode: ends the queue whose tiles have all been delivered; the
    // tiles go to the closing list and the queue to the free list.
    void retire_queue(tile_queue* q);
    // Fills the tile-component records of a record whose engine was just
    // made for tile `idx`.
    void set_up_tile_components(tile_record* t, orr_coords idx);

    orr_codestream codestream_;
    bool force_precise_ = false;
    bool want_fastest_ = false;
    bool all_done_ = true;
    int num_components_ = 0;
    std::unique_ptr<component_record[]> components_;
    orr_coords current_tile_idx_;
    int tile_rows_left_ = 0;
    int tiles_across_ = 0;
    tile_record* partial_tiles_ = nullptr;
    tile_record* closing_head_ = nullptr;
    tile_record* closing_tail_ = nullptr;
    tile_record* free_tiles_ = nullptr;
    // Threaded mode: the environment and the queue under which every tile
    // queue attaches.
    orr_thread_env* env_ = nullptr;
    orr_thread_queue queue_;
    int dbuf_height_ = 0;
    // Threaded mode: the queues whose tiles are being delivered or wait, in
    // tile order, and recycled ones.
    tile_queue* active_head_ = nullptr;
    tile_queue* active_tail_ = nullptr;
    tile_queue* free_queues_ = nullptr;
    // Threaded mode: the next tile to open and the tile rows not yet fully
    // opened; the sequence index of the next queue.
    orr_coords next_to_open_;
    int tile_rows_left_to_open_ = 0;
    std::int64_t queue_sequence_ = 0;
    // Threaded mode: the tiles in active queues after the first, and how many
    // may wait there (0 without an environment).
    int extra_queued_tiles_ = 0;
    int max_extra_queued_tiles_ = 1;
    // Threaded mode: the valid tiles whose rows have not yet been handed to
    // the code-stream's background opening.
    orr_dims bg_window_;
};

struct orr_stripe_decompressor::component_record {
    int comp_idx = 0;
    int pos_x = 0;
    int width = 0;
    int bit_depth = 0;
    orr_coords sub_sampling;
    int row_gap = 0;
    int sample_gap = 0;
    int precision = 0;
    bool is_signed = false;
    int buffer_type = -1;
    std::uint8_t* write_pos = nullptr;
    int pad_flags = 0;
    int stripe_rows_left = 0;
    int tile_row_rows_left = 0;
    int next_tile_row_height = 0;
    int max_tile_row_height = 0;
    int recommended_stripe_height = 0;
    int tile_rows_remaining = 0;
    int tile_row_idx = 0;
    int image_rows_left = 0; // rows of the image not yet delivered
};

struct orr_stripe_decompressor::tile_component_record {
    int rows_left = 0;
    int width = 0;
    bool shorts = false;   // 16-bit lines
    bool integers = false; // reversible (integer) lines
    int hor_offset = 0;
    int vert_acc = 0;
    int rows_to_deliver = 0;
    int sample_gap = 0;
    int row_gap = 0;
    int precision = 0;
    bool is_signed = false;
    int buffer_type = -1;
    std::uint8_t* write_pos = nullptr;
    int pad_flags = 0;
    int bit_depth = 0;
    int vert_sub = 1;
    int min_vert_sub = 1;
    int store_prefs = 0;
    // A vector conversion for this tile-component's layout, or null for the
    // generic one.
    ord_transfer_kernel kernel = nullptr;
    // Interleaved 8-bit groups: every member names the record whose kernel
    // writes the whole group (the group's last member) and its own channel
    // inside the pixel; null and -1 outside a group.
    tile_component_record* leader = nullptr;
    int channel = -1;
    int group_size = 0; // on the leader: the channels of its group
    // On the leader: each channel's line of the current row, filled as the
    // members pull them.
    const orr_sample_line* group_lines[4] = {};
    // On the leader: the constant line feeding each pad channel of the group
    // (null for a component's channel).
    const void* group_pads[4] = {};
    // A member whose pad channel lies inside its group: that channel's index,
    // and the line of `pad_words` 32-bit words holding the pad value in this
    // component's line representation (kept across tiles; refilled when its
    // value or width changes). -1 and empty otherwise.
    int pad_channel = -1;
    int pad_words = 0;
    std::uint32_t* pad_line = nullptr;
    std::vector<std::uint32_t> pad_store;
};

struct orr_stripe_decompressor::tile_record {
    orr_tile tile;
    orr_multi_synthesis engine;
    orr_sample_pool pool;
    tile_record* next = nullptr;
    tile_queue* queue = nullptr; // threaded mode: the queue holding the tile
    int num_tile_comps = 0;
    std::unique_ptr<tile_component_record[]> comps;
};

// Threaded mode: the tiles opened together, whose engines' queues attach
// under it. Its tiles are consecutive records of the partial list.
struct orr_stripe_decompressor::tile_queue : orr_thread_queue {
    tile_record* first_tile = nullptr;
    tile_record* last_tile = nullptr;
    int num_tiles = 0;
    tile_queue* next = nullptr;
};
