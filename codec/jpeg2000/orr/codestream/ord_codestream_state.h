#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orr/codestream/markers/ord_code_buffer_pool.h"
#include "orr/codestream/markers/ord_code_buffer_server.h"
#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/ord_cs_thread_context.h"
#include "orr/codestream/markers/ord_marker_reader.h"
#include "orr/codestream/generation/ord_rate_control.h"
#include "orr/codestream/orr_codestream_comment.h"
#include "orr/codestream/orr_interrupt.h"
#include "orr/orr_dims.h"

class orr_compressed_source;
class orr_compressed_target;
class ord_compressed_output;
class orr_message;
class orr_params;
struct ord_tile_kernel;
class ord_tile_state;
class orr_code_block;
class ord_precinct_server;
class ord_precinct_state;
struct ord_tpart_address;
struct ord_sot_segment;
class ord_pp_markers;
class ord_tpart_pointer_server;
struct ord_transform_block;
struct ord_transform_stage;
struct ord_flush_state;
struct ord_resolution_state;
struct ord_pending_tpart;
struct ord_tpart_layout;
class ord_rate_stats;

// The largest number of discarded resolution levels: a tile-component has at
// most 32 DWT levels.
constexpr int ORD_MAX_DISCARD_LEVELS = 32;

// One code-stream component.
struct ord_component_info {
    orr_coords sub_sampling;
    float crg_x = 0.0f;
    float crg_y = 0.0f;
    int precision = 0;
    bool is_signed = false;
    // For each number d of discarded levels, the horizontal (vertical)
    // splits among the first d decomposition levels.
    std::uint8_t hor_depth[ORD_MAX_DISCARD_LEVELS + 1];
    std::uint8_t vert_depth[ORD_MAX_DISCARD_LEVELS + 1];
    // Position among the apparent components; negative when excluded.
    int apparent_idx = 0;
    // In the record at position n: the component apparent index n designates.
    ord_component_info* from_apparent = nullptr;
};

// One output component (of the inverse multi-component transform).
struct ord_output_component_info {
    int precision = 0;
    bool is_signed = false;
    // The component whose dimensions this output component takes.
    ord_component_info* subsampling_ref = nullptr;
    int apparent_idx = 0;
    // In the record at position n: the real index of apparent output n.
    int from_apparent = 0;
    // Stage outputs of a multi-component transform: the block producing this
    // output (null: none, the output reads as 0), the output's index within
    // it and among its outputs of interest.
    ord_transform_block* block = nullptr;
    int block_output_idx = 0;
    int block_interest_idx = 0;
    bool is_of_interest = false;
};

// Tile reference state bits.
constexpr int ORD_TILE_OPEN = 0x01;
constexpr int ORD_TILE_DISCARDED = 0x02;
// With a thread environment: opening scheduled in the background, closing
// scheduled in the background, on a background list, a thread waits for the
// background opening.
constexpr int ORD_TILE_BG_OPEN = 0x10;
constexpr int ORD_TILE_BG_CLOSE = 0x20;
constexpr int ORD_TILE_BG_LISTED = 0x40;
constexpr int ORD_TILE_WAITED = 0x80;

// How a tile's SOP numbers stand to its packets' places over its whole run
// of tile-parts, judged once per code-stream
// (`ord_codestream_state::judge_sop_run`).
struct ord_sop_run {
    enum class rule {
        // The numbers stand at the places: every jump in them is a loss.
        in_place,
        // The writer numbered the tile's later tile-parts ahead of their
        // packets: each tile-part's numbers run its offset (modulo 65536)
        // ahead of its packets' places.
        numbered_ahead,
        // The run could not be placed: it could not be looked at within
        // what the look may spend (memory booked, a source that cannot be
        // sought in or is served by a cache), the index lacks its
        // tile-parts, they are damaged, or the numbers read neither way.
        // Judged as the packets are read, by the jump at the first
        // later tile-part's first packet (numbering where it is a whole
        // multiple of the first tile-part's packets), every later jump at a
        // tile-part's first packet then being the writer's.
        first_jump,
    };
    rule verdict = rule::in_place;
    struct tpart {
        std::int64_t at; // its SOT segment
        int offset;
        // Its offset is the distance of its first number from the tile's
        // count of packets read when it is met (it follows a tile-part whose
        // packets carry no SOP segments, whose places only the reading
        // counts).
        bool counted;
    };
    // The tile's tile-parts by their SOT segments' places (numbered ahead
    // only).
    std::vector<tpart> tparts;
    // The tile-part whose SOT segment is at `at` (null: none of the run's).
    const tpart* at(std::int64_t at) const;
    // Tile-parts without SOP segments whose packets, read one after
    // another, the run's numbers contradict, by their SOT segments' places
    // (`at`): the place (in the tile's sequence) from which the packets
    // read in them may be others' (`ord_tile_state::sop_numbering_state::
    // misread_tparts`; -1: no loss located); `lost_only` where only that
    // place's packet was lost, every packet after it parsing at its place
    // through the run (no other place of the tile-part reads so); and
    // `end`, the place at which the numbers of the tile-part after it
    // start (-1: unknown), where its packets end.
    struct misread_tpart {
        std::int64_t at;
        std::int64_t from;
        std::int64_t end = -1;
        bool lost_only = false;
        // A tile-part with SOP segments whose first packets carry none:
        // `from` is among those first packets, and `end` unknown.
        bool leading = false;
    };
    std::vector<misread_tpart> misread;
    // The entry of `misread` whose tile-part's SOT segment is at `at`
    // (null: none).
    const misread_tpart* misread_at(std::int64_t at) const;

    // The standard reading taken where tile-parts of the run hold no
    // packets, and the numbered tile-part after them holds more packets
    // than SOP segments, read in the places they leave: legal bytes, but
    // what a loss of those tile-parts' packets leaves too, the packets
    // then read as others'. The numbered tile-part's SOT segment (-1:
    // none).
    std::int64_t filled_after_empty = -1;
};

// The code-stream's tile-parts, found by one forward walk of its SOT
// segments (each tile-part passed by its length; where no SOT segment
// stands at its end, the walk reads on from the next SOT marker after its
// header, as the reader does), kept with the code-stream: where each lies,
// its tile and index, and what its SOP segments say, counted when its tile
// is first judged (its header segments are passed only then). The walk
// goes as far as the tile judged needs (until it has met every tile-part
// the tile declares, or the end) and goes on from there for a later one;
// it starts where the reader's own walk has come, the tile-parts before
// that taken from the addresses the reader kept. Booked against the decode
// limit.
struct ord_tpart_index {
    static constexpr std::uint32_t none = 0xFFFFFFFFu;
    struct tpart {
        std::int64_t at; // its SOT segment
        // Its packet data, past SOD (-1: no SOD found; -2: not looked for
        // yet).
        std::int64_t data;
        std::int64_t end; // its end (-1: at the end of the data)
        int tnum;
        std::uint8_t index;
        std::uint8_t declared;
        // Its SOP segments, once counted: how many, the first and last
        // numbers and the places they cover (the count with the numbers
        // skipped between them); `sop_damaged` where a number inside runs
        // further than the tile's packets, `cut` where the data ended
        // inside it.
        bool counted = false;
        bool sop_damaged = false;
        bool cut = false;
        std::int64_t data_bytes = 0;
        std::int64_t sops = 0;
        std::int64_t places = 0;
        int first = -1;
        int last = -1;
        // The tile's next tile-part in stream order (`none`: none met yet).
        std::uint32_t next_of_tile = none;
    };
    std::vector<tpart> tparts; // in stream order
    // Each tile's first and last tile-part met (`none`: none yet).
    std::vector<std::uint32_t> tile_head;
    std::vector<std::uint32_t> tile_tail;
    // Where the walk goes on (-1: it has ended), the last SOT segment read,
    // its end and whether it is indexed, and the tiles met so far (a
    // tile-part without a length, Psot 0, ends the code-stream only where no
    // tile is still to come).
    std::int64_t walk_at = -1;
    std::int64_t last_at = -1;
    std::int64_t last_end = -1;
    bool last_indexed = false;
    std::vector<bool> met;
    std::int64_t tiles_met = 0;
    // Where the reader's walk had come when the index was made (-1: the
    // index walks from the first tile-part): a tile's tile-parts before it
    // are taken from the addresses the reader kept, once the tile is asked
    // for (`taken`).
    std::int64_t from_reader = -1;
    std::vector<bool> taken;
    // The walk reached the code-stream's end (its EOC marker, the end of the
    // data or a tile-part running to it); false where it ended finding no
    // further SOT segment before something else.
    bool complete = false;
    std::int64_t booked = 0;
};

// One entry of the tile array.
struct ord_tile_ref {
    ord_tpart_address* tpart_head = nullptr;
    ord_tpart_address* tpart_tail = nullptr;
    // Null: not created yet; ord_tile_never(): will never be created.
    ord_tile_state* tile = nullptr;
    std::atomic<int> state { 0 };
    // Background processing (under the code-stream lock): the thread waiting
    // for the tile's opening and the next entry of a background list.
    orr_thread_condition* waiter = nullptr;
    ord_tile_ref* bg_next_open = nullptr;
    ord_tile_ref* bg_next_close = nullptr;
    bool on_close_list = false;
    // The tile's tile-parts met walking the code-stream in its order, and
    // the count its SOT segments declare (0: not declared; 256 more for each
    // time its tile-parts' 8-bit indices wrap), so that a tile the data
    // leaves short can be named.
    std::uint16_t tparts_met = 0;
    std::uint16_t tparts_declared = 0;
    // The index of the last of them.
    std::uint8_t last_walked_tpart = 0;
    // A warning has named the tile as left short of tile-parts (or holding
    // a copy, or tile-parts out of order): no other tile-part warning names
    // it again.
    bool tparts_named = false;
    // Whether the tile's tile-parts run on past the count `wrap_count`
    // (its declared one, 256 more for each wrap already found) and their
    // 8-bit indices wrap from 255 to 0 (0: not judged yet), and where the
    // tile-part of index 0 after the wrap starts: found once by
    // `ord_codestream_state::tparts_wrap` and kept.
    std::uint16_t wrap_count = 0;
    bool wraps = false;
    std::int64_t wrap_at = -1;
    // The tile's SOP numbering judged over its run of tile-parts, once a
    // number stood out of place in a later tile-part (null: not yet).
    std::unique_ptr<ord_sop_run> sop_run;
};

// What the tile-part walk and the tiles have found amiss among the
// tile-parts, and which of it has been said (each warning once per
// code-stream).
struct ord_tpart_anomalies {
    // The first tile-part the walk met whose index does not follow its
    // tile's last one met (-1: none): where a tile holds more tile-parts
    // than declared, it is the copy among them.
    int repeated_tnum = -1;
    int repeated_tpart = -1;
    std::int64_t repeated_at = -1;
    // The tile and tile-part that a tile-part astray was warned of lacking
    // (-1: none), which need not be warned of again.
    int astray_lacking_tnum = -1;
    int astray_lacking_tpart = -1;
    // Warnings given: tile-parts out of order, indices that wrap, a copy,
    // tile-parts beyond the declared count.
    bool order_reported = false;
    bool wrap_reported = false;
    bool copy_reported = false;
    bool extra_reported = false;
    // Some warning has named a tile for its tile-parts: a wrap is not told
    // after it (it is no damage, and the reader keeps one warning).
    bool tile_named = false;
};

// What a tile-part met reading the code-stream is to the tile it names.
enum class ord_met_tpart {
    // The tile's next (or one of a tile not made yet, judged when it is).
    next,
    // The tile's next, whose 8-bit index wraps from 255 to 0.
    wrap,
    // A tile-part of an index the tile has read already.
    copy,
    // A tile-part of a later index than the one due.
    out_of_order,
    // The tile-part of index 0 that the tile's indices wrap to, met while
    // indices up to 255 are due: those are missing.
    wrap_too_soon,
    // One that names another tile than the two tile-parts of one tile it
    // stands between, with the index between theirs.
    astray,
    // One that names a tile beyond the image's tiles.
    stray,
};

inline ord_tile_state* ord_tile_never()
{
    return reinterpret_cast<ord_tile_state*>(~std::uintptr_t(0));
}
inline bool ord_is_real_tile(const ord_tile_state* t)
{
    return t != nullptr && t != ord_tile_never();
}

// Everything behind one `orr_codestream` handle (the input form).
class ord_codestream_state {
public:
    static constexpr int NUM_BUF_SERVERS = 65;

    ord_codestream_state();
    ~ord_codestream_state();
    ord_codestream_state(const ord_codestream_state&) = delete;
    ord_codestream_state& operator=(const ord_codestream_state&) = delete;

    // Creation over a source: SOC, SIZ, the common construction and the rest
    // of the main header.
    void create_input(orr_compressed_source* source);
    // Creation for writing over a target: the parameter tree is a copy of
    // the one `siz` heads.
    void create_output(orr_params* siz_root, orr_compressed_target* target);
    // The caller's SIZ (and parameter tree) for a code-stream being written.
    void adopt_parameters(orr_params* siz_root);
    // Writing: sizes the layers and writes the whole code-stream (see
    // `orr_codestream::flush`).
    // With `record_in_comseg` the main header gets a comment recording the
    // layers' thresholds and sizes.
    void flush(std::int64_t* layer_bytes, int num_layer_specs, std::uint16_t* layer_thresholds, int flags,
        bool record_in_comseg = false);
    // Writes already coded blocks as they are layered (see
    // `orr_codestream::trans_out`); returns the number of layers.
    int trans_out(std::int64_t max_bytes, std::int64_t* layer_bytes, int layer_bytes_entries,
        bool record_in_comseg = false);
    void read_main_header();
    // Turns the main header's TLM segments into tile-part addresses. An
    // error in them marks the pointers failed. When they list fewer
    // tile-parts than the stream holds, the walk in stream order takes over
    // past the listed ones.
    void translate_tlm();
    // Asked when a tile has used every listed tile-part and may have more:
    // true, the walk having taken over, when the TLM list (not looked at
    // before) does not cover the code-stream.
    bool tlm_falls_short();
    void walk_past_tlm();
    // Whether a TLM list ending at `end` covers the whole code-stream.
    bool tlm_list_complete(std::int64_t end);
    // Whether the TLM list holds at the listed tile-part `a` (true for an
    // address the list did not give): an SOT segment is there, and its
    // length is the listed one, or the list's next tile-part is where the
    // list puts it (the tile-part's own length damaged). Its tile is left to
    // the reader, which says a tile-part of another tile.
    bool listed_tpart_holds(const ord_tpart_address* a);
    // The same with the SOT segment read at its place (null: none there) and
    // whether the data end inside it.
    bool listed_tpart_holds(const ord_tpart_address* a, const ord_sot_segment* found, bool ended);
    // Whether the SOT segment `sot` at the place of the TLM list's entry
    // `i` agrees with the list's chain of places.
    bool tlm_entry_in_chain(std::size_t i, const ord_sot_segment& sot);
    // Whether every entry of the TLM list from `first` on holds a tile-part
    // of its tile in the list's chain of places.
    bool tlm_chain_holds_from(std::size_t first);
    // The TLM list found wrong at its entry `wrong` (a tile-part lost whole
    // puts every later one at the wrong place): it is followed no further
    // than the last entry found to hold before it, and the walk in stream
    // order takes over from the end of that one. The entries after it that
    // were not found to hold are dropped from the tiles' lists; those that
    // were stay, and the walk passes over them. Said once; a list found
    // wrong again, or while the walk has gone past its end, makes the
    // pointers fail.
    void walk_past_wrong_tlm(std::int64_t wrong);
    // Whether the walk is to pass over the tile-part at `at` as one a tile
    // lists already.
    bool tlm_kept_at(std::int64_t at) const;
    // Whether the data end before `bytes` (at most 16) bytes from `at`.
    bool data_ends_within(std::int64_t at, int bytes);
    void finalize_setup();
    void finish_setup();

    // Geometry helpers in real canvas coordinates.
    // The scale factors of a component at the current discard level.
    std::int64_t factor_y(const ord_component_info* c) const
    {
        return static_cast<std::int64_t>(c->sub_sampling.y) << c->vert_depth[discard_levels];
    }
    std::int64_t factor_x(const ord_component_info* c) const
    {
        return static_cast<std::int64_t>(c->sub_sampling.x) << c->hor_depth[discard_levels];
    }
    // The component an apparent index designates (nullptr when none);
    // output components in mode 0 give the component they take their
    // dimensions from.
    ord_component_info* designated_component(int comp, bool want_output) const;
    // Real <-> apparent geometry.
    orr_dims to_apparent(orr_dims d) const;
    orr_dims from_apparent(orr_dims d) const;
    orr_coords point_to_apparent(orr_coords p) const;
    orr_coords point_from_apparent(orr_coords p) const;
    // A tile's rectangle on the canvas (clipped to the image) from its real
    // index.
    orr_dims tile_rect(orr_coords real_idx) const;

    // The tile ref of a real tile index; null outside the tile span.
    ord_tile_ref* tile_ref_at(orr_coords real_idx) const;
    // The real index of an entry of `tile_refs`.
    orr_coords tile_ref_index(const ord_tile_ref* ref) const;
    // Creates (or recycles) the structure of a tile, or marks the ref as
    // never to be created; returns the ref's tile pointer.
    ord_tile_state* create_tile(ord_tile_ref* ref, orr_coords real_idx);
    ord_tile_state* build_tile(ord_tile_ref* ref, orr_coords real_idx);
    // Takes a tile that is not discarded as far as it can be opened: created
    // and recycling finished; null when it cannot be opened.
    ord_tile_state* prepare_tile(ord_tile_ref* ref, orr_coords real_idx);
    // Releases closed tiles of a persistent code-stream beyond the threshold
    // or the memory allowance; parked precincts go first (see
    // `close_parked_precincts`).
    void unload_tiles();
    // Closes parked precincts, least recently used first, while the
    // code-stream holds more than its memory allowance or its precincts more
    // than `parked_precinct_limit`. A parked precinct is read again by its
    // address alone, whereas a tile unloaded reads its headers and makes its
    // structure again: a large tile (an image of one tile) keeps its
    // structure, and gives up its precincts to stay within the allowance.
    void close_parked_precincts();
    // What the code-stream holds now: its compressed data and its structure
    // (the figure of `get_compressed_data_memory` and
    // `get_compressed_state_memory`).
    std::int64_t held_memory() const;
    // Unloads every closed tile kept for later reads but `keep`.
    void unload_all_tiles(const ord_tile_state* keep);

    // Raises a profile violation warning once per code-stream.
    void profile_violation(const char* text, int new_profile = 2);

    orr_message* textualizer = nullptr;
    std::unique_ptr<ord_compressed_input> in;
    ord_code_buffer_pool* buf_pool = nullptr;
    std::unique_ptr<ord_code_buffer_server[]> buf_servers;
    // While the background job flushes, the server of the thread running it:
    // code buffers of the precincts written go back there, since server 0
    // is in use by thread 0 without the lock. Otherwise null (server 0).
    ord_code_buffer_server* background_server = nullptr;
    ord_code_buffer_server* release_server() { return background_server ? background_server : &buf_servers[0]; }
    orr_params* siz = nullptr;
    std::unique_ptr<ord_marker_reader> marker;
    // Precinct objects, recycled by size class.
    std::unique_ptr<ord_precinct_server> precinct_allocator;
    // The one code-block record handed out by `orr_subband::open_block`
    // (no thread environments).
    std::unique_ptr<orr_code_block> block;
    // Present while the code-stream is used from the threads of a group.
    std::unique_ptr<ord_cs_thread_context> thread_context;
    ord_comment_list comments;
    // The main header's PPM segments; tile-part addresses for seeking, on
    // seekable sources: from TLM when it is complete (`translated`), else
    // learnt from the SOT segments met in stream order.
    std::unique_ptr<ord_pp_markers> ppm_markers;
    std::unique_ptr<ord_tpart_pointer_server> tpart_pointers;
    // Without complete TLM: the position of the SOT after the furthest
    // tile-part met in stream order (0: none met yet), and whether that walk
    // has reached the last tile-part.
    std::int64_t tpart_walk_next = 0;
    bool tpart_walk_ended = false;
    // The tile-parts met in stream order so far, and the position of the
    // last one (whose place is tparts_walked - 1): a tile-part's place in
    // the code-stream names its packed headers in the PPM segments.
    std::int64_t tparts_walked = 0;
    std::int64_t last_walked_sot = -1;
    // The tile, index and length (Psot) of that last tile-part.
    int last_walked_tnum = -1;
    int last_walked_tpart = -1;
    std::uint32_t last_walked_psot = 0;
    // TLM segments that list fewer tile-parts than the stream holds: how
    // many they list, where the list ends, until the walk meets a tile-part
    // beyond it and warns (-1: nothing to warn of), and whether an illegal
    // length (below 14 bytes) ended the list.
    std::int64_t tlm_listed = 0;
    std::int64_t tlm_end = -1;
    bool tlm_cut_short = false;
    // A TLM list whose end has not been looked at yet.
    bool tlm_unchecked = false;
    // The first listed tile-part found not to hold while a tile looked over
    // its listed ones (-1: none), and whether the list was found wrong; the
    // addresses of listed tile-parts found to hold past where it was
    // followed (sorted).
    std::int64_t tlm_wrong_at = -1;
    bool tlm_found_wrong = false;
    std::vector<std::int64_t> tlm_kept_beyond;
    // Pointer segments (TLM, PLT) are passed over: tile-parts are found
    // from SOT to SOT and packets in sequence.
    bool ignore_pointers = false;
    // The pointer segments proved unusable (they lead elsewhere than the
    // data does, or come in an order that cannot be followed); an error
    // raised with this set is cured by creating the code-stream again with
    // `ignore_pointers`.
    bool pointers_failed = false;
    // The warning that names the tiles the data leaves short has been given.
    bool missing_data_reported = false;
    // A tile-part naming a tile beyond the image's tiles has been warned of;
    // so have bytes after the code-stream's final EOC marker, and a segment
    // in a later tile-part that only a tile's first may hold.
    bool stray_tpart_reported = false;
    bool trailing_bytes_reported = false;
    bool late_tile_segment_reported = false;
    // A warning has told that region-of-interest background samples held
    // bits above their subband's magnitude bit-planes (subband decoders on
    // any thread).
    std::atomic<bool> roi_bits_dropped_reported { false };
    // Tile-parts found amiss, and the warnings given of them.
    ord_tpart_anomalies tpart_anomalies;
    bool walk_end_checked = false;

    // True when every tile has met, walking the code-stream, at least one
    // tile-part and as many as its SOT segments declare.
    bool all_tparts_met() const;
    // Records a tile-part met for the first time walking the code-stream,
    // warning when it holds more tile-parts for its tile than declared.
    void note_walked_tpart(ord_tile_ref* ref, int tnum, int tpart, int num_tparts, std::int64_t sot_pos);
    // Whether the tile-parts of `ref` (tile `tnum`), which declares
    // `count` of them (256 more for each wrap found), run on past that count
    // and their 8-bit indices wrap from 255 to 0: a tile of more than 255
    // tile-parts. Looks on in stream order from its tile-part at `from` (one
    // beyond the count when `from_beyond`, else its last counted one),
    // passing over copies, swaps and gaps in its indices and a few other
    // tiles' tile-parts: the wrap is seen where an index 0 of the tile
    // follows indices that rose past the count into the upper half of their
    // range. Found once per count and kept in `ref` (with where the index 0
    // starts); the SOT segments are read forward, and the input's position
    // is kept. False on a source that cannot seek.
    bool tparts_wrap(ord_tile_ref* ref, int tnum, int count, std::int64_t from, bool from_beyond);
    // Reads the SOT segment at `at` into `sot` (its fields as written,
    // unchecked), keeping the input's position: false where none is, or the
    // source cannot seek.
    bool peek_sot(std::int64_t at, ord_sot_segment& sot);
    // Judges how tile `tnum`'s SOP numbers stand to its `total_packets`
    // packets over its whole run of tile-parts, wherever they lie: its
    // tile-parts are taken from the code-stream's tile-part index (made by
    // one forward walk the first time any tile is judged) in the order of
    // their indices from the one at `first_at` (where the tile's first
    // packet was read), and each one's SOP segments are counted once, with
    // its first and last numbers. Every writer numbers a tile-part's packets
    // one by one, and a loss inside it skips numbers; so each tile-part
    // covers the places from its first number to its last. The run is read
    // every way this reader knows: the numbers at their places (every jump
    // a loss); every jump the writer's (grk_compress numbers each later
    // tile-part ahead, by at least the first tile-part's places and at most
    // the places before it); the writer's numbering with the loss a jump
    // holds at the start of its tile-part, at the end of the one before, or
    // nowhere, the best of these found in one pass; and the reading of the
    // rules before (losses made up by whole multiples of the first
    // tile-part's places, a tile-part lost whole before a jump with the
    // later ones renumbered, tile-parts without SOP segments placed by the
    // numbers after them). Each reading is scored by what the run's numbers
    // bear out: contradictions (numbers past the tile's packets, places read
    // twice or backwards, a tile-part missing or without packets given no
    // places, packets without numbers given no room, a jump the writer's
    // numbering cannot make), then losses no missing tile-part accounts for
    // (tile-parts missing at the end of a declared count may each stand for
    // one lost whole before a jump, the later ones renumbered). Where the
    // tile's packets can be tried (`tile`'s structure, its tile-parts all
    // numbered), each reading's packets are parsed where it places them and
    // every packet that fails there (a marker code in its header, EPH not
    // where its header ends, header and body not reaching the next SOP
    // segment or the tile-part's end) is a contradiction too, as is each
    // jump a reading takes for the writer's numbering ahead where the
    // writer is seen numbering on across a tile-part's start in another
    // tile of the code-stream (`numbering_seen_on`). The best is
    // taken; on a tie, the reading of the first-jump rule as it first judged
    // it (the jump at the first later tile-part holding packets taken for
    // the writer's where it is as many times the first tile-part's places as
    // tile-parts lie between and the numbers after it jump again or fill the
    // tile). Read at their places, a run whose tile has tile-parts past the
    // count it declares is judged by the first jump as it is read
    // (`first_jump`), as is one whose tile-parts are damaged or missing from
    // the index, or one past what the look may spend (an index that does not
    // fit within the decode limit, a source that cannot be sought in or is
    // served by a cache). The input's position is kept, and the request's
    // stop is heard on the way.
    std::unique_ptr<ord_sop_run> judge_sop_run(ord_tile_state* tile, int tnum, std::int64_t first_at, std::int64_t total_packets);
    // Whether the tile-part `sot` at `sot_pos` names another tile than those
    // around it in stream order: the tile-part before it (of tile
    // `before_tnum`, index `before_tpart`) and the one after it are of one
    // tile, with the indices before and after its own. No stream of
    // tile-parts in order has that.
    bool tpart_astray(const ord_sot_segment& sot, std::int64_t sot_pos, int before_tnum, int before_tpart);
    // The same for a tile-part reached by its listed address, whose
    // neighbours are found through the lists of the tile after it; that
    // tile, which lacks it, in `lacking_tnum`.
    bool listed_tpart_astray(const ord_sot_segment& sot, std::int64_t sot_pos, int& lacking_tnum);
    // The same seen from tile `tnum`, which lacks its tile-part after its
    // last one read (at `last_at`): true, with the warning
    // given, when the tile-part there is astray.
    bool tpart_astray_after(int tnum, std::int64_t last_at);
    // Warns, once, of the tile-part astray `sot` at `sot_pos`, naming the
    // tile `lacking_tnum` that lacks it; the tile is named.
    void warn_tpart_astray(const ord_sot_segment& sot, std::int64_t sot_pos, int lacking_tnum);
    // Marks tile `tnum` as named by a warning about its tile-parts.
    void name_tile(int tnum);
    // Warns that tile `tnum` holds more tile-parts than the `declared` ones,
    // naming the first extra one (`tpart` at `sot_pos`): they are passed
    // over.
    void warn_extra_tparts(int tnum, int declared, int tpart, std::int64_t sot_pos);
    // Warns, once, that tile `tnum` holds its tile-part `tpart` twice, the
    // copy at `sot_pos` being passed over.
    void warn_tpart_copy(int tnum, int tpart, std::int64_t sot_pos);
    // Warns, once, of the tiles the walk found without all their data once
    // it has met the stream's end: at its final EOC, or where the data
    // stops (`data_end`, a truncated stream) with `partial_tile` the tile it
    // stopped in (-1: between tile-parts).
    void report_missing_data(bool final_eoc, std::int64_t data_end, int partial_tile);
    // Warns of damage that changes the picture, and keeps the text for
    // whoever reads the code-stream: a warning raised by a thread of a group
    // reaches only the group's sinks, while the reading thread can take the
    // note (`orr_codestream::take_damage_note`) and say it where it reports.
    void warn_damage(const std::string& text);
    // Warns of a writer's fault the reading makes up for (the picture is
    // whole): said only while no damage has been, and never in its place.
    void warn_writer_fault(const std::string& text);
    std::mutex damage_lock;
    std::string damage_note;
    std::uint64_t damage_notes = 0;
    bool damage_said = false;
    // Raises an error about pointer segments that cannot be followed.
    [[noreturn]] void pointer_error(const char* text);

    int profile = 0;
    bool has_mct = false;
    int num_components = 0;
    int num_apparent_components = 0;
    int num_output_components = 0;
    int num_apparent_output_components = 0;
    int component_access_mode = 0;
    orr_dims canvas;
    orr_dims tile_partition;
    orr_coords num_tiles;
    orr_dims tile_span;
    int discard_levels = 0;
    int min_dwt_levels = 100;
    int max_apparent_layers = 65535;
    int max_tile_layers = 1;
    int num_open_tiles = 0;
    orr_dims region;
    bool flip_incompatible = false;

    std::vector<ord_component_info> components;
    // The kernels tile-components share, most recently made last.
    std::vector<std::shared_ptr<ord_tile_kernel>> tile_kernels;
    std::vector<ord_output_component_info> output_components;
    // The main header's multi-component transform stages.
    ord_transform_stage* mct_head = nullptr;
    ord_transform_stage* mct_tail = nullptr;
    std::unique_ptr<ord_tile_ref[]> tile_refs;
    int num_tile_refs = 0;

    bool transpose = false;
    bool vflip = false;
    bool hflip = false;
    // Asked before each tile opened and code-block read (see
    // check_interrupt); not owned, null: never.
    orr_interrupt* interrupt = nullptr;
    // Ends the call under way when the interrupt says the work should stop.
    void check_interrupt();
    // The same in the walk over a tile-part header, noting a stop there
    // (stopped_in_header).
    void check_header_interrupt();
    // How many marker segments a header walk reads between questions to
    // the interrupt.
    static constexpr int kSegmentsPerQuestion = 256;
    // Set when the interrupt ended a tile-part header walk part way.
    bool stopped_in_header = false;
    // Books what the comments read from COM segments hold (their change
    // since the last call) in the code-stream's structure memory.
    void book_comments();
    std::int64_t comments_booked = 0;
    // Books what the main header's parameter objects beyond the cluster
    // heads take (a COC, QCC or RGN segment per component, POC segments,
    // tables; see orr_params::main_header_bytes), their change since the
    // last call, in the code-stream's structure memory and, when reading,
    // against the decode limit beside the tiles and precincts: objects that
    // would take the total past the limit are refused with their cause.
    void book_params();
    std::int64_t params_booked = 0;
    // Asks the interrupt once every kSegmentsPerQuestion steps of a walk of
    // the open over components, tiles or parameter objects (as
    // check_header_interrupt: the code-stream is to be created anew).
    void poll_header_interrupt(int steps = 1);
    // Counts `steps` down: true when the interrupt is to be asked now (and
    // the count starts again at `steps_per_ask`); never without one.
    bool interrupt_due(int steps, int steps_per_ask);
    // The same, asked once every few thousand calls: for walks whose steps
    // are cheap (packets in sequence, code-block records made).
    void poll_interrupt(int steps = 1);
    int interrupt_countdown = 0;

    // The code-block records and tag trees of live precincts being read:
    // made when a packet first includes something, booked here and given
    // back when the precinct is released; and the pages of precinct slots
    // made, given back with their tile's structure. Records or a page whose
    // bytes would take the total past the limit (bytes; 0: none) are refused
    // with their cause, and `memory_refused` set.
    std::int64_t precinct_record_limit = 0;
    std::int64_t precinct_record_bytes = 0;
    // The packet being read (one at a time, under the lock): the bodies its
    // header announced, in order (the record each goes to in its precinct,
    // its index plus one, 0 where the block keeps nothing; and its bytes;
    // bodies passed over in a row are one), the list's room past a small
    // first part booked as it grows and freed after the packet; and, where
    // the precinct's records found no room, what the rest of its header
    // still needs (-1: none short) and the step that found none.
    struct packet_body {
        std::uint32_t record;
        std::uint32_t bytes;
    };
    std::vector<packet_body> packet_bodies;
    std::int64_t packet_bodies_booked = 0;
    std::int64_t packet_short_need = -1;
    std::int64_t packet_short_step = 0;
    // Entries of the list held beyond a packet without booking.
    static constexpr std::size_t kUnbookedPacketBodies = 2048;
    // What the decoding engines of open tiles take (sample lines, subband
    // decoders and synthesis stages), held against the same limit; given
    // back without the lock when an engine goes.
    std::atomic<std::int64_t> engine_bytes{0};
    // Everything held against the limit.
    std::int64_t held_bytes() const { return precinct_record_bytes + engine_bytes.load(); }
    // What was held when a tile's state last found no room: engines may be
    // given back by other threads before the refusal is worded.
    std::int64_t held_at_refusal = 0;
    bool memory_refused = false;

    bool resilient = false;
    bool expect_sops = false;
    bool fussy = false;
    // A warning has told that packets were concealed (resilient mode); one
    // that SOP numbers ran ahead of intact packets; one that a tile's
    // tile-parts ended before its packets did.
    bool concealment_reported = false;
    bool sop_numbering_reported = false;
    // One that a packet body held a marker code (read as it stands).
    bool body_marker_reported = false;
    // Every tile-part of the code-stream, for judging SOP numbering (null:
    // not walked yet).
    std::unique_ptr<ord_tpart_index> tpart_index;
    // The buffer the look's and the judge's scans read packet data through:
    // made and booked for a judgement, given back at its end.
    std::vector<std::uint8_t> sop_scan_buffer;
    // The index was refused once (it does not fit within the decode limit,
    // or the source cannot be sought in): it is not walked again.
    bool tpart_index_refused = false;
    // Walks the code-stream's tile-parts into `tpart_index` as far as tile
    // `tnum` needs (`to_end`: to the code-stream's end): false where it
    // cannot (a source that cannot be sought in, or an index that does not
    // fit within the decode limit).
    bool index_tparts(int tnum, bool to_end = false);
    // Counts the SOP segments of the indexed tile-part `t` of a tile of
    // `total_packets` packets, once.
    void count_sops(ord_tpart_index::tpart& t, std::int64_t total_packets);
    // Whether the code-stream's writer is seen numbering SOP segments on
    // across a tile-part's start, in a tile other than `tnum`: among tiles
    // 0, 1 and 2 (the first two of them other than `tnum`), one whose
    // tile-parts 0 and 1 each hold numbers running one by one and whose
    // tile-part 1 goes on from tile-part 0's last number. A writer that
    // numbers later tile-parts ahead jumps there whatever packets were lost
    // (a loss only widens a jump), so it never shows that. Each tile is
    // looked at once per code-stream (`numbered_on_seen`: -1 not yet).
    bool numbering_seen_on(int tnum);
    std::int8_t numbered_on_seen[3] = { -1, -1, -1 };
    bool packets_run_out_reported = false;
    bool simulate_parsing = false;
    bool persistent = false;
    bool cached_source = false;
    bool in_memory_source = false;
    bool tiles_accessed = false;
    bool setup_finalized = false;
    bool header_complete = false;
    // The input ran out before the EOC marker (a truncated stream).
    bool input_ended_early = false;
    // Where the main header's reading met the first SOT marker (-1: none).
    std::int64_t first_sot_pos = -1;

    int block_truncation = 0;
    // Precincts whose code-blocks threads of a group closed without taking
    // the lock (a thread reading packets may hold it for long; coded blocks
    // are stored by the threads that coded them), pushed with atomic
    // exchanges. Whoever next holds the lock counts their closes: for
    // reading it releases or parks the precincts whose last block went, for
    // writing their packets may then be formed. So do closing and releasing
    // a tile, flushing, restart, the end of threaded processing and
    // destruction.
    std::atomic<ord_precinct_state*> deferred_releases { nullptr };
    // Keeps what a block encoder left in `block` in its code-block state (of
    // precinct `p`), through the buffer server of thread `thread` (0 without
    // a group); any thread, no lock.
    void store_coded_block(orr_code_block* block, ord_precinct_state* p, int thread);
    // Queues `count` closes of blocks of `p` (any thread, no lock).
    void defer_block_closes(ord_precinct_state* p, int count);
    // Counts every queued close; under the lock, or with no other thread
    // using the code-stream.
    void process_deferred_releases();

    // Code-blocks handed out for decoding since creation, counted under the
    // lock; what a region costs is seen here.
    std::int64_t blocks_opened = 0;
    ord_tile_state* active_tile = nullptr;
    std::int64_t active_tile_pos = 0;
    int profile0_next_tile = -1;
    int num_tparts_read = 0;
    std::int64_t creation_ticks = 0;

    // Closed tiles of a persistent code-stream that keep their structures.
    ord_tile_state* unloadable_head = nullptr;
    ord_tile_state* unloadable_tail = nullptr;
    ord_tile_state* unloadable_cursor = nullptr;
    int num_unloadable_tiles = 0;
    int tile_unloading_threshold = 64;
    // The structure of every tile made (booked with `held_memory`), and the
    // most the rest (precincts and their data, with the little the main
    // header keeps) may hold while any of it is parked precincts.
    std::int64_t tile_structure_bytes = 0;
    std::int64_t parked_precinct_limit = INT64_MAX;
    ord_tile_state* free_tiles = nullptr;

    // Writing.
    bool writing = false;
    std::unique_ptr<ord_compressed_output> out;
    orr_compressed_target* target = nullptr;
    bool main_header_written = false;
    bool no_version_comment = false;
    std::uint16_t min_slope_threshold = 0;
    std::int64_t header_bytes = 0;
    std::int64_t packet_bytes = 0;
    std::int64_t packet_header_bytes = 0;
    // Fragments: the first writes the main header, the last the EOC; a
    // fragment of part of the image has the tile span, canvas and region of
    // its tiles only.
    bool writes_main_header = true;
    bool writes_eoc = true;
    bool fragmented = false;
    double fragment_area_fraction = 1.0;
    int fragment_tiles_before = 0;
    std::int64_t fragment_bytes_before = 0;
    // Checks the fragment region against the tiles and, for part of the
    // image, narrows the code-stream to its tiles.
    void set_fragment(const orr_dims& fragment_region, int tiles_generated, std::int64_t tile_bytes_generated);
    // An interchange code-stream: parameters only, no source or target.
    bool interchange = false;
    void create_interchange(orr_params* siz_root);

    // Incremental flushing, output limits and restart.
    std::unique_ptr<ord_flush_state> flushing;
    std::unique_ptr<ord_rate_stats> rate_stats;
    // Resolution byte limits, read when the layers are first sized (null:
    // not read yet).
    std::unique_ptr<ord_res_limits> res_limits;
    // Bytes reserved in the main header for the layer-information comment
    // while the layers are sized (0: none).
    std::int64_t layer_info_bytes = 0;
    // While the layers of a whole code-stream are sized at once: the
    // resolution byte limits apply.
    bool res_limits_active = false;
    // The slope threshold below which block coders may stop early: never
    // above the threshold the last layer will get (1: none).
    int coder_slope_threshold() const;
    bool restart_enabled = false;
    // Whether a flush would write anything now: some tile's next packet in
    // sequence belongs to a precinct whose code-blocks are all coded.
    bool ready_for_flush();
    // Stores layer specifications for flushes made automatically as block
    // rows are generated: the first after `first_trigger` subband rows, then
    // every `trigger_interval` rows, whenever something is ready.
    void auto_flush(const std::int64_t* layer_bytes, int num_layer_specs, const std::uint16_t* layer_thresholds,
        std::int64_t first_trigger, std::int64_t trigger_interval, int flags);
    // Counts `rows` newly generated subband rows towards the next automatic
    // flush: true when a trigger was passed with something ready to write.
    bool auto_flush_due(int rows);
    // The automatic flush with the stored specifications, when something is
    // still ready (a flush made meanwhile may have written it).
    void run_auto_flush();
    // A code-block closed for writing: its samples (and passes, for the
    // rate statistics). Closed by thread `thread` of a group (any thread, no
    // lock), the passes wait in the thread's own statistics; otherwise
    // (-1) they are added at once and `server` takes the code buffers that
    // periodic trimming frees.
    void note_block_coded(const orr_code_block* block, int thread, ord_code_buffer_server* server);
    // Adds the statistics kept by thread `thread` (every thread's when
    // negative) to the shared ones; under the lock. A trim falling due then
    // frees its buffers to `server` (none: no trim).
    void collect_rate_stats(int thread, ord_code_buffer_server* server);
    // Before layers are sized: every queued close is counted and every
    // thread's statistics collected.
    void gather_closed_blocks();
    // Samples of the closed code-blocks (for scaling byte targets of an
    // incremental flush); counted by closing threads without the lock.
    std::atomic<std::int64_t> samples_coded { 0 };
    void set_output_max_bytes(std::int64_t max_bytes, bool allow_periodic_trimming);
    void enable_restart();
    void restart_output(orr_compressed_target* new_target);
    void restart_input(orr_compressed_source* source);
    // Whether a tile has had all its tile-parts written.
    bool tile_output_done(int tile_ref_index) const;
    std::int64_t total_samples() const;
    // A structured target (capability ORR_TARGET_CAP_STRUCTURED) takes the
    // main header, each tile's header and each precinct's packets as pieces
    // between its hooks, with no tile-parts, TLM or EOC.
    bool structured_target = false;
    // The bytes a structured target gets besides the packets: the main
    // header and the header of every tile, from the marker-segment writers
    // run without output.
    std::int64_t header_size_estimate();

private:
    // TLM cannot be generated across fragments (warning).
    void warn_fragment_tlm();
    void common_construction();
    // Writing: the per-layer slope thresholds meeting cumulative byte
    // targets; the main header; every tile's tile-parts.
    // Layers from `first_sized` on are sized; those before keep their
    // thresholds. With `last_bounds_all`, the last target bounds every
    // layer (a byte budget): where the layers below leave the last one too
    // little even for its empty packets, they are raised with it.
    void size_layers(int num_layers, const std::int64_t* targets, std::uint16_t* thresholds, int first_sized,
        bool last_bounds_all = false);
    // The same with `measure` giving the bytes of the first layers under
    // their thresholds.
    void size_layers(int num_layers, const std::int64_t* targets, std::uint16_t* thresholds, int first_sized,
        const std::function<std::int64_t(int, const std::uint16_t*)>& measure, bool last_bounds_all = false);
    // Raises every layer's threshold to the lowest common floor at which all
    // of them fit `target`, the last layer's.
    void raise_to_last_target(int num_layers, std::int64_t target, std::uint16_t* thresholds,
        const std::function<std::int64_t(int, const std::uint16_t*)>& measure);
    // Incremental generation (ord_codestream_flush.cpp).
    ord_flush_state& flush_state();
    void begin_output();
    void finish_output();
    bool tile_fully_coded(ord_tile_state* tile);
    bool all_tiles_coded();
    void check_closed_tiles_coded();
    bool tile_has_ready_packet(int n);
    void emit_tile_part(int n, ord_pending_tpart* part, bool last);
    bool generate_tile_parts(int n, int num_layers, const std::uint16_t* thresholds);
    void write_ready(int num_layers, const std::uint16_t* thresholds);
    std::int64_t simulate_ready(int num_layers, const std::uint16_t* thresholds, bool refuse_written);
    // Sizes the layers of a flush over what is ready; with a bound on the
    // code-stream's size, false when even the smallest packets of this flush
    // would leave too little for `unwritten_minimum_bytes`.
    bool size_ready_layers(std::vector<std::uint16_t>& thresholds);
    // The fewest bytes that everything of the opened tiles not yet ready
    // (empty packets, their PLT lengths, a header for each tile-part still to
    // come), the headers of tiles not yet opened and EOC will take.
    std::int64_t unwritten_minimum_bytes();
    std::vector<std::int64_t> bounded_targets(const std::vector<std::int64_t>& targets) const;
    // Raises threshold-driven layers to the thresholds `bounded` sized for
    // their byte targets (none when empty); with a byte budget, no layer
    // below the last one's threshold.
    void bound_threshold_layers(std::vector<std::uint16_t>& thresholds, const std::vector<std::uint16_t>& bounded) const;
    void flush_incrementally(std::int64_t* layer_bytes, std::uint16_t* layer_thresholds);
    // Restart: refuses while a tile is open, then deletes every tile and the
    // comments.
    void drop_tiles_for_restart();
    // The bytes of the packets of the first `num_layers` layers, with the
    // PLT segments that carry their lengths.
    std::int64_t simulate_all(int num_layers, const std::uint16_t* thresholds);
    // `thresholds` of the first `num_layers` layers extended to `all_layers`
    // for bounding the PLT lengths of the layers after them (in `buf`).
    const std::uint16_t* extend_thresholds(
        int num_layers, const std::uint16_t* thresholds, int all_layers, std::vector<std::uint16_t>& buf) const;
    // Bytes of the code-stream besides its packets and PLT segments.
    std::int64_t fixed_bytes();
    // The tile-part options (`ORGtparts`, `ORGgen_plt`, `ORGplt_parts`,
    // `ORGgen_tlm`, `ORGtlm_style`) into `fs`.
    void load_tpart_options(ord_flush_state& fs);
    // Tile n's tile-parts as a single flush writes them: how many, and the
    // runs of packets its PLT segments are cut into (kept once found).
    const ord_tpart_layout& tpart_layout(int n);
    // Bytes of the TLM segments reserved in the main header (0: none).
    std::int64_t tlm_bytes();
    std::int64_t fixed_main_header_bytes();
    void write_main_header();
    // Rate control (ord_rate_control.cpp): the resolution byte limits, read
    // once; whether any exist.
    bool load_res_limits();
    // Raises the threshold of layer `l` (never above layer l - 1's) until no
    // resolution limit is exceeded.
    void enforce_res_limits(int l, int num_layers, std::uint16_t* thresholds);
    // The bytes of each component's resolutions in layers 0..l; `empty`
    // gets the bytes of one layer of empty packets.
    std::vector<std::vector<std::int64_t>> resolution_bytes(
        int l, const std::uint16_t* thresholds, std::vector<std::vector<std::int64_t>>* empty = nullptr);
    // Whether trimming and early termination may predict the last layer's
    // threshold: not once the code-stream is flushed while it is coded.
    bool rate_prediction_allowed() const;
    // Drops the coded passes that no layer can keep, freeing code buffers;
    // passes over a precinct whose blocks a thread is storing meanwhile.
    void trim_coded_blocks(ord_code_buffer_server* server);
    // The rate statistics have grown: publishes the block coders' threshold
    // and trims when a trim point was passed (with a server to free to).
    void rate_stats_grew(ord_code_buffer_server* server);
    // Replaces an earlier layer-information comment by a reservation.
    void reserve_layer_info(int num_layers);
    // Appends the layer-information comment in the space reserved.
    void record_layer_info(int num_layers, const std::uint16_t* thresholds, const std::int64_t* cumulative);
    // Creates the other parameter clusters behind the SIZ root.
    void link_parameter_clusters();
    void setup_output_components();
    // Structured output (ord_structured_output.cpp): the main header between
    // the target's hooks; a tile's header and its precincts that are ready;
    // whether some of that can be written now; the bytes a tile's header
    // adds to what is written now.
    void begin_structured_output();
    void write_structured_tile(int n, int num_layers, const std::uint16_t* thresholds);
    bool structured_tile_ready(int n);
    std::int64_t tile_header_bytes(int n);
    // Whether the precinct in slot `k` of `res` has all its code-blocks
    // coded (a precinct never reached must hold none); true for one written
    // already.
    static bool precinct_coded(ord_resolution_state& res, std::int64_t k);
};
