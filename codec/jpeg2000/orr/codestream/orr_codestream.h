#pragma once
#include <cstdint>
#include <string>

#include "orr/codestream/orr_codestream_comment.h"
#include "orr/codestream/orr_interrupt.h"
#include "orr/codestream/tiles/orr_tile.h"
#include "orr/orr_dims.h"

class ord_codestream_state;
class orr_compressed_source;
class orr_compressed_target;
class orr_message;
class orr_params;
class siz_params;
class orr_thread_env;
struct ord_tile_ref;

// The handle through which everything reaches one JPEG 2000 code-stream.
// Copies share the state; `destroy` deletes it. Every region, index and
// size the handle reports or accepts is apparent: restricted, reduced by
// discarded resolution levels and, when asked, transposed and flipped.
//
// No thread environment is supported: `env` arguments must be null.
class orr_codestream {
public:
    orr_codestream() = default;
    bool exists() const { return state_ != nullptr; }
    bool operator!() const { return state_ == nullptr; }

    // Reads SOC, SIZ and the rest of the main header. On failure the handle
    // already refers to the partly built state, which the caller destroys.
    // `interrupt` (see `set_interrupt`) is asked while the main header is
    // read, which may take long for a header of millions of segments.
    // `memory_limit` (see `set_precinct_record_limit`) bounds from the
    // start what the main header's parameter objects take: a header whose
    // segments make more (a COC and QCC for each of thousands of
    // components) is refused with its cause, and `take_memory_refusal`
    // then says so.
    void create(orr_compressed_source* source, orr_thread_env* env = nullptr, orr_interrupt* interrupt = nullptr,
        std::int64_t memory_limit = 0);
    // The same, passing over the pointer segments (TLM, PLT): tile-parts
    // are found from SOT to SOT and packets read in sequence, as for a
    // source that cannot seek, while known tile-part addresses are still
    // sought. For streams whose pointers cannot be followed.
    void create_without_pointers(orr_compressed_source* source, orr_thread_env* env = nullptr,
        orr_interrupt* interrupt = nullptr, std::int64_t memory_limit = 0);
    // True once the pointer segments proved unusable: the error just raised
    // is cured by creating the code-stream again without them.
    bool pointers_failed() const;
    // Where the first tile-part's SOT marker stands, as the reading of the
    // main header met it (the byte after the header); -1 when the header
    // ended without one.
    std::int64_t get_first_tile_part_pos() const;
    // The last note of damage the code-stream met (a cut or damaged stream,
    // concealed packets), when notes have come since the count `seen`,
    // which is brought up to date; whichever thread met the damage.
    // `notice`: the note is a writer's fault made up for, not damage.
    bool take_damage_note(std::uint64_t& seen, std::string& text, bool& notice) const;
    void destroy();

    // Writing: a code-stream over `target` with the parameters of the tree
    // that `siz` heads (copied). Attributes may be added through
    // `access_siz` until the first tile is opened; the tiles' code-blocks
    // are then opened, coded and closed, and `flush` writes the code-stream.
    void create(orr_params* siz, orr_compressed_target* target, orr_thread_env* env = nullptr);
    // The same for one fragment of the code-stream: the tiles that
    // `fragment_region` covers (its edges on tile or image boundaries),
    // after `fragment_tiles_generated` tiles written by earlier fragments
    // (`fragment_tile_bytes_generated` bytes). The first fragment writes the
    // main header, the one that completes the tiles writes EOC; the pieces
    // joined in order form the code-stream. A null region is the whole
    // image.
    void create(orr_params* siz, orr_compressed_target* target, const orr_dims* fragment_region,
        int fragment_tiles_generated, std::int64_t fragment_tile_bytes_generated, orr_thread_env* env = nullptr);
    // An interchange code-stream over the parameters of the tree `siz` heads
    // (copied): no compressed data source or target; its tiles' precincts
    // are reached through `orr_resolution::open_precinct`, which writes
    // their code-blocks and generates their packets.
    void create(siz_params* siz, orr_thread_env* env = nullptr);
    // Sizes `num_layer_specs` quality layers and writes the code-stream.
    // Layers follow `layer_thresholds` (slope thresholds) when given with a
    // non-zero first entry (or with flag 0x2), else the cumulative byte
    // targets `layer_bytes` (0 = no target; the last layer then takes
    // everything); with flag 0x1 non-zero byte targets also bound
    // threshold-driven layers. Returns the thresholds used and the
    // cumulative bytes of each layer in the same arrays. `Creslengths`
    // limits raise the layer thresholds when the code-stream is flushed
    // once, after coding. With `record_in_comseg` the main header gets a
    // comment "Orr-Layer-Info: ..." of each layer's threshold and size (not
    // when flushing while coding goes on).
    void flush(std::int64_t* layer_bytes, int num_layer_specs, std::uint16_t* layer_thresholds = nullptr,
        bool trim_to_rate = true, bool record_in_comseg = false, double tolerance = 0.0,
        orr_thread_env* env = nullptr, int flags = 0);
    // Transcoding output: blocks copied in from another code-stream (their
    // last pass of each layer l carries the slope ~l) are written with one
    // layer per layer of the tiles, the last layer cut to keep the whole
    // code-stream within `max_bytes` (no limit when not positive). Returns
    // the number of layers; `layer_bytes` gets their cumulative sizes.
    int trans_out(std::int64_t max_bytes = 0, std::int64_t* layer_bytes = nullptr, int layer_bytes_entries = 0,
        bool record_in_comseg = false, orr_thread_env* env = nullptr);
    // Incremental flushing: `flush` may be called while compression goes on;
    // each call writes the tile-parts whose packets are ready (every
    // code-block of their precincts coded) and the last call, once every
    // block is coded, completes the code-stream. Every call must give the
    // same number of layers; the first call's specifications hold for all.
    // True when a flush would write something now. Over a structured
    // target (ORR_TARGET_CAP_STRUCTURED) every precinct goes out, all its
    // layers at once, as soon as its code-blocks are coded, whatever the
    // progression order.
    bool ready_for_flush(orr_thread_env* env = nullptr);
    // Flushes are made automatically as code-block rows are generated: the
    // first once `first_trigger` subband rows are coded, then every
    // `trigger_interval` rows, whenever something is ready. Over a
    // structured target the last two triggers take their place when both
    // are positive. `flush` must still be called at the end. With a thread
    // environment the flushes are made by the code-stream's background job.
    void auto_flush(int first_trigger, int trigger_interval, int first_incr_trigger, int incr_trigger_interval,
        std::int64_t* layer_bytes, int num_layer_specs, std::uint16_t* layer_thresholds = nullptr,
        bool trim_to_rate = true, bool record_in_comseg = false, double tolerance = 0.0,
        orr_thread_env* env = nullptr, int flags = 0);
    // Restarting: `enable_restart` (before the first tile is opened) lets
    // `restart` start another code-stream of the same parameters, as a fresh
    // code-stream over `target` would.
    void enable_restart();
    void restart(orr_compressed_target* target, orr_thread_env* env = nullptr);
    void restart(orr_compressed_source* source, orr_thread_env* env = nullptr);
    void set_min_slope_threshold(std::uint16_t threshold);
    void set_no_version_comment(bool no_comment = true);
    orr_codestream_comment add_comment();
    // Whether this output code-stream ends with EOC: it is not a fragment,
    // or the last fragment of one.
    bool is_last_fragment() const;
    std::int64_t get_packet_bytes() const;
    std::int64_t get_packet_header_bytes() const;

    void share_buffering(orr_codestream other);
    std::int64_t add_cache_allowance(int bytes);
    // Bounds what a persistent code-stream keeps beside its tiles' structure
    // while any of it is parked precincts (those whose packets can be found
    // again by their addresses): beyond `bytes` of precincts, their data and
    // the few header objects, the least recently used parked ones are
    // closed. The cache allowance bounds the structure and the precincts
    // together; parked precincts go before whole tiles there too.
    void set_parked_precinct_limit(std::int64_t bytes);
    std::int64_t get_compressed_data_memory(bool get_peak = true) const;
    std::int64_t get_compressed_state_memory(bool get_peak = true) const;
    // Gives back what the code-stream keeps free for later reads: the
    // pooled precinct objects beyond a few of each size, and the store's
    // buffers where whole chunks of them are free, once at least
    // `min_free_bytes` are. For a caller between reads (no tile open, no
    // thread working). Returns the bytes given back.
    std::int64_t release_free_memory(std::int64_t min_free_bytes);
    // About what reading `precincts` precincts of `code_blocks` code-blocks
    // and `data_bytes` of packet data at once holds, every block included:
    // the precincts' objects, each block's tags, record and last buffer's
    // slack, and the data in code buffers.
    static std::int64_t estimate_read_bytes(std::int64_t precincts, std::int64_t code_blocks,
        std::int64_t data_bytes);

    void set_persistent();
    void set_resilient(bool expect_sops = false);
    void set_fussy();
    // The interrupt asked before each tile opened and code-block read, and
    // as tile-part headers are read, and every few thousand packets read in
    // sequence (not owned; null, the default: never asked).
    void set_interrupt(orr_interrupt* interrupt);
    // True once the interrupt stopped the reading of a tile-part header
    // part way: the code-stream cannot read that tile-part again and is to
    // be created anew before another read.
    bool stopped_in_header() const;
    // Bounds the code-block records and tag trees the precincts being read
    // hold at once, beside the tiles' state and the main header's parameter
    // objects (bytes; 0, the default: no bound). A precinct that would
    // pass it ends the call with an error naming the precinct and what it
    // needs; `take_memory_refusal` then says so, once.
    void set_precinct_record_limit(std::int64_t bytes);
    bool take_memory_refusal();
    // The bytes those records take now.
    std::int64_t get_precinct_record_bytes() const;
    // Books `bytes` of a tile's decoding engine (its sample lines and
    // stages for `components` components) against the same limit, beside
    // the tiles' state and precincts; closed tiles kept for later reads are
    // unloaded first, and an engine that would still pass it is refused with
    // its cause (the engine's `components` so far and `engine_total`, its
    // bytes with these). `give_back_engine_bytes` returns them when the
    // engine goes.
    void book_engine_bytes(int tnum, int components, std::int64_t bytes, std::int64_t engine_total, orr_thread_env* env);
    void give_back_engine_bytes(std::int64_t bytes);
    std::int64_t get_engine_bytes() const;
    void set_fast();
    void set_max_bytes(std::int64_t max_bytes, bool simulate_parsing = false, bool allow_periodic_trimming = true);
    void set_block_truncation(int factor);
    void set_textualization(orr_message* target);

    orr_params* access_siz() const;
    int get_num_components(bool want_output = false) const;
    int get_bit_depth(int comp, bool want_output = false) const;
    bool get_signed(int comp, bool want_output = false) const;
    int get_min_dwt_levels();
    int get_num_tparts() const;
    int get_max_tile_layers() const;
    std::int64_t get_total_bytes(bool exclude_main_header = false) const;
    orr_codestream_comment get_comment(orr_codestream_comment prev) const;
    // True when the input ran out before the code-stream's end (a truncated
    // stream decodes what it holds).
    bool input_ended_before_eoc() const;

    void set_timing_stats(int num_coder_iterations);
    double get_timing_stats(std::int64_t* num_samples, bool coder_only = false);

    // Geometry, appearance and input restrictions.
    void apply_input_restrictions(int first_component, int max_components, int discard_levels, int max_layers,
        const orr_dims* region, int component_access_mode = 0, orr_thread_env* env = nullptr);
    void apply_input_restrictions(int num_indices, const int* component_indices, int discard_levels, int max_layers,
        const orr_dims* region, int component_access_mode = 0, orr_thread_env* env = nullptr);
    void change_appearance(bool transpose, bool vflip, bool hflip, orr_thread_env* env = nullptr);
    bool can_flip() const;
    void get_dims(int comp, orr_dims& dims, bool want_output = false) const;
    void map_region(int comp, orr_dims region, orr_dims& result, bool want_output = false) const;
    void get_tile_dims(orr_coords tile_idx, int comp, orr_dims& dims, bool want_output = false) const;
    void get_tile_partition(orr_dims& partition) const;
    void get_valid_tiles(orr_dims& indices) const;
    void get_subsampling(int comp, orr_coords& subs, bool want_output = false) const;
    void get_registration(int comp, orr_coords scale, orr_coords& crg, bool want_output = false) const;
    void get_relative_registration(
        int comp, int ref_comp, orr_coords scale, orr_coords& crg, bool want_output = false) const;
    bool find_tile(int comp, orr_coords location, orr_coords& tile_idx, bool want_output = false) const;

    // Tile access; indices are apparent.
    orr_tile open_tile(orr_coords tile_idx, orr_thread_env* env = nullptr);
    void open_tiles(orr_dims tile_indices, bool open_in_background = false, orr_thread_env* env = nullptr);
    orr_tile access_tile(orr_coords tile_idx, bool wait = true, orr_thread_env* env = nullptr);
    void close_tiles(orr_dims tile_indices, orr_thread_env* env = nullptr);
    void create_tile(orr_coords tile_idx, orr_thread_env* env = nullptr);
    int set_tile_unloading_threshold(int max_tiles, orr_thread_env* env = nullptr);

    ord_codestream_state* get_state() const { return state_; }

private:
    void check_restrictable(
        const char* env_text, const char* open_text, const char* persist_text, orr_thread_env* env) const;
    // The result of waiting for a tile's background opening.
    static orr_tile access_opened_tile(ord_tile_ref* ref);

    ord_codestream_state* state_ = nullptr;
};

// Compares a caller's sample-buffer alignment constants with the core's.
bool orr_core_sample_alignment_checker(
    int overread_bytes, int prealign_bytes, int align_sample16, int align_sample32, bool silent, bool strict);
[[noreturn]] void orr_report_allocation_failure(const char* subsystem, const char* text);
const char* orr_get_core_version();

constexpr int ORR_OVERREAD_BYTES = 128;
constexpr int ORR_PREALIGN_BYTES = 64;
constexpr int ORR_ALIGN_SAMPLES16 = 16;
constexpr int ORR_ALIGN_SAMPLES32 = 8;
