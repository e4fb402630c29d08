#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/tiles/ord_transform_stage.h"
#include "orr/orr_dims.h"

class ord_codestream_state;
class ord_packet_sequencer;
class ord_pp_markers;
class ord_pph_input;
class ord_precinct_pointer_server;
struct ord_sot_segment;
struct ord_tpart_address;
class orr_params;
struct ord_tile_ref;
enum class ord_met_tpart;

// The internal record of one tile: its structure built from the parameter
// objects, its restrictions and its life cycle (created, initialised, open,
// closed, then recycled for another tile or destroyed).
class ord_tile_state {
public:
    ord_tile_state(ord_codestream_state* cs, ord_tile_ref* ref, orr_coords idx, orr_dims dims);
    ~ord_tile_state();
    ord_tile_state(const ord_tile_state&) = delete;
    ord_tile_state& operator=(const ord_tile_state&) = delete;

    void initialize();
    // Re-uses a released object for another tile.
    void reinitialize(ord_tile_ref* ref, orr_coords idx, orr_dims dims);
    void finish_recycling();
    void apply_restrictions();
    void open();
    // Returns the tile ref's tile pointer after closing.
    ord_tile_state* close();
    void release();
    // Prints the tile's attributes to the code-stream's textualisation sink
    // (a code-stream being written, when one is set).
    void report_attributes();
    // Declares that no more data of the tile will be read; true when this
    // released the tile.
    bool finished_reading();
    // Reads the next tile-part header of this tile, reading the headers of
    // other tiles' tile-parts on the way (creating those tiles); false when
    // no further tile-part of this tile can be found. Tile-parts stored out
    // of order are taken in the order of their indices where the stream can
    // be sought in.
    bool read_tile_part_header();
    // The header of the tile from a cache of data-bins.
    bool read_cached_tile_header();
    // Reads the rest of the current tile-part's packets in sequence while
    // this tile is the active one, then leaves it.
    void read_remaining_packets();
    // This tile stops being the one whose packets the input delivers; a
    // tile whose last tile-part (by its TNsot) was read gets no more data.
    void leave_active();
    // Its last tile-part read, the tile still lacks packets the reading
    // needs (its last packets dropped whole): said, once per code-stream,
    // unless damage was said already.
    void warn_packets_run_out();
    // A packet read in sequence ends at `at`: the tile's last one ending
    // before its tile-part does shows tile-parts that do not hold the
    // packets read from them (one lost whole before them, its packets
    // taken for another's). Said once per code-stream, unless damage was
    // said already.
    void judge_packet_end(std::int64_t at);
    // Gives every live precinct back (parked ones too), each slot keeping
    // its address or becoming released.
    void release_precincts();

    // Whether the current restrictions need only part of the tile's data,
    // its tile-part has no packet lengths to load precincts by, and its
    // tile-parts can be found again.
    bool restricted_to_part() const;

    void add_to_unloadable_list();
    void remove_from_unloadable_list();
    // A tile neither open nor the active one joins the list of tiles a
    // persistent code-stream may unload; any other leaves it.
    void adjust_unloadability();

    // Writing: the energy gain of component `c` into the output components
    // (relative to its own nominal range), through the colour transform or
    // the tile's transform stages, counting only the outputs of interest
    // when asked; at least 0.0001.
    float compute_component_gain(int c, bool restrict_to_interest);
    // Writing: counts the subbands of each tile-component that hold samples.
    void count_nonempty_subbands();
    // The same through the component's gain caches; 1 when the code-stream
    // components are accessed directly.
    float find_component_gain(int c, bool restrict_to_interest);
    // Writing to a structured target: the tile's header, the marker segments
    // of a tile written as one tile-part (no SOT, SOD or packet lengths),
    // between the target's tile-header hooks; the first call only. Returns
    // the bytes written.
    std::int64_t write_tile_header_once();

    ord_codestream_state* codestream;
    int tnum;
    orr_coords t_idx;
    ord_tile_ref* tile_ref;
    ord_tile_state* next_unloadable = nullptr;
    ord_tile_state* prev_unloadable = nullptr;
    ord_tile_state* next_free = nullptr;

    bool structure_typical = false;
    bool fully_typical = false;
    int num_components = 0;
    int num_layers = 0;
    int max_layers = 0;
    int layers_to_read = 0;
    std::int64_t total_precincts = 0;
    std::int64_t packets_to_complete = 0;
    orr_dims dims;
    orr_dims region;
    orr_coords coding_origin;
    std::vector<ord_tile_component_state> comps;
    // The tile's multi-component transform stages (none without one).
    ord_stage_list mct_stages;
    std::int64_t structure_bytes = 0;
    // Of those, what is held against the code-stream's decode limit
    // (reading only).
    std::int64_t limit_bytes = 0;
    // What the tile's own parameters from its tile-part headers take that
    // a header may repeat without bound (POC segments), booked with the
    // structure.
    std::int64_t param_bytes = 0;

    bool use_sop = false;
    bool use_eph = false;
    bool use_ycc = false;
    bool empty = false;
    bool is_open = false;
    bool in_unloadable_list = false;
    bool release_when_done = false;
    bool initialized = false;
    bool awaiting_reinit = false;
    bool exhausted = false;
    // A persistent code-stream's tile without packet lengths opened for
    // part of its data (some resolutions, components or a region): its
    // precincts keep only the data the open read needs, and the tile is
    // unloaded when it closes, to be read again when next opened.
    bool partial = false;
    int num_tparts = 0;
    int next_tpart = 0;
    // Where the last tile-part header read starts (-1: none read).
    std::int64_t last_tpart_at = -1;
    // The index (TPsot) the next tile-part carries: 8 bits, which wrap in a
    // tile of more than 255 tile-parts.
    int due_tpart_index() const { return next_tpart & 0xFF; }
    std::int64_t completed_packets = 0;
    int sequenced_packets = 0;
    // The tile's packet order, made when packets are first read.
    ord_packet_sequencer* access_sequencer();
    // Tile-component `c` as the packet walk reaches it: its resolutions made
    // (and booked) first; null when every packet of it was passed and its
    // state given back.
    ord_tile_component_state* walk_component(int c);
    // Books the packet statistics `tc` is about to make, refusing them
    // beyond the decode limit.
    void book_packet_stats(const ord_tile_component_state& tc, std::int64_t bytes);
    // The walk passed `n` more packets of `tc`; once every packet of a
    // tile-component no request of this reading needs has been passed, its
    // resolutions and precincts are given back at the walk's next step.
    void note_packets_passed(ord_tile_component_state& tc, std::int64_t n);
    void give_back_passed_components();
    // Precinct `k` of `res` numbered over the whole tile: the precincts of
    // each component in turn, each component's from its lowest resolution.
    std::int64_t precinct_number(const ord_resolution_state& res, std::int64_t k) const;
    // Structured output with SOP: each packet's place in the tile's packet
    // sequence (modulo 65536), by precinct number and layer; made on first
    // use.
    std::vector<std::uint16_t> sop_numbers;
    std::unique_ptr<ord_packet_sequencer> sequencer;
    // What the sequencer takes, booked with the structure while it lives.
    std::int64_t sequencer_bytes = 0;
    void drop_sequencer();
    // An SOP found ahead of its packet by resilient recovery (its place in
    // the packet sequence).
    bool sop_pending = false;
    int pending_sop_sequence = 0;
    // How the writer codes a packet that includes nothing, as the tile's
    // packets read show it: a single 0 bit (which leaves the precinct's tag
    // trees as they were) or a header saying no block is included (which
    // moves the inclusion trees of the blocks not yet included on past its
    // layer). What a precinct's lost packets are taken to have been, where
    // its next packet is read as though they included nothing.
    enum class empty_packets : std::uint8_t { unseen, zero_bit, header };
    empty_packets empty_packet_coding = empty_packets::unseen;
    // The TLM address of the tile's next tile-part was checked before its
    // packets were first read on past a loss.
    bool listing_checked = false;
    // How the SOP numbers of the tile-part being read stand to the places
    // of its packets: `offset` ahead, a writer's numbering taken from the
    // tile's run of tile-parts (`ord_tile_ref::sop_run`) for the tile-part
    // whose SOT segment is at `tpart_at`. `first_tpart` and `first_tpart_at`:
    // the tile-parts read and where the last of them starts when the tile's
    // first packet was read. A number out of place in a later tile-part has
    // the run judged (once a reading): `numbered_ahead` where the writer
    // numbered the tile's later tile-parts ahead, each tile-part then read
    // with its own offset; `in_place` where every jump is a loss;
    // `first_jump` where the run was past what the look may spend: the jump
    // at the first later tile-part's first packet met is judged
    // (`jumps_numbered`: a whole multiple of the packets before it, taken
    // for the writer's numbering, as is every later tile-part's jump).
    // `jumped_tpart`: the first tile-part read with an offset.
    enum class sop_verdict { unjudged, numbered_ahead, in_place, first_jump };
    struct sop_numbering_state {
        int offset = 0;
        std::int64_t tpart_at = -1;
        int first_tpart = 0;
        std::int64_t first_tpart_at = -1;
        sop_verdict verdict = sop_verdict::unjudged;
        bool jumps_numbered = false;
        int jumped_tpart = -1;
        // The packet being read carries no SOP segment in a tile that uses
        // them; the tile-part (its SOT segment) of the last packet read with
        // one; the tile-parts without SOP segments in which a packet was
        // found damaged: past a packet lost among packets without SOP
        // segments nothing shows where the next starts, so every packet
        // read in that tile-part may be some other's, and the later packets
        // of its precincts would refine whatever their code-blocks took. (A
        // tile-part whose packets carry SOP segments, damaged in a packet
        // without, is not one: its packets were found by their numbers.)
        // Where EPH markers end the headers in the code-stream, a header
        // read from the wrong bytes is found where it is read: only the
        // packets from the one found damaged on (`from`, its place in the
        // tile's sequence) may be another's, those before it stand.
        // Kept sorted, and no more than `max_misread` of them: a stream of
        // many such tile-parts costs no more than that, the later ones
        // concealed as any damaged packet.
        struct misread_tpart {
            std::int64_t at;
            int from;
            // Only the packet of place `from` was lost (the judgement found
            // the packets after it at their places): those read once the
            // run was judged are not misread.
            bool lost_only;
        };
        bool reading_unnumbered = false;
        // The run was judged ahead of the first packets, without SOP
        // segments, of a later tile-part that has some (once a reading of
        // the tile: see `ord_precinct_state::read_packet`).
        bool judged_ahead = false;
        std::int64_t numbered_at = -1;
        std::vector<misread_tpart> misread_tparts;
        static constexpr std::size_t max_misread = 4096;
        bool misread(std::int64_t at, int place, bool judged) const
        {
            const auto it = std::lower_bound(misread_tparts.begin(), misread_tparts.end(), at,
                [](const misread_tpart& m, std::int64_t a) { return m.at < a; });
            return it != misread_tparts.end() && it->at == at && place >= it->from && !(judged && it->lost_only);
        }
        // `located`: the place the judgement of the tile's run found the
        // loss at, which a place noted as the packets were read (not
        // knowing where the loss lay) gives way to.
        // A packet found damaged as it was read (not `located`) makes every
        // packet from there on misread, whatever was judged.
        void note_misread(std::int64_t at, int from, bool located = false, bool lost_only = false)
        {
            const auto it = std::lower_bound(misread_tparts.begin(), misread_tparts.end(), at,
                [](const misread_tpart& m, std::int64_t a) { return m.at < a; });
            if (it != misread_tparts.end() && it->at == at) {
                it->from = located ? from : std::min(it->from, from);
                it->lost_only = located && lost_only;
            } else if (misread_tparts.size() < max_misread) {
                misread_tparts.insert(it, misread_tpart { at, from, located && lost_only });
            }
        }
    } sop_numbering;
    // Recovery distrusts a first SOP far ahead of the sequence, once.
    bool sop_distrust_armed = true;
    bool sop_exempt = false;
    // The current tile-part has packet lengths (PLT) to seek by.
    bool uses_plt = false;
    // PPT segments of the tile-part header being read; the tile's packed
    // packet headers (PPM or PPT), from which packet headers are read.
    std::unique_ptr<ord_pp_markers> ppt_markers;
    std::unique_ptr<ord_pph_input> pph;
    // Precinct addresses from the tile's PLT segments.
    std::unique_ptr<ord_precinct_pointer_server> plt;
    // The tile's next tile-part address from TLM (null: none left).
    ord_tpart_address* next_tpart_address = nullptr;

private:
    bool read_next_tile_part_header();
    // The index (TPsot) of a listed tile-part of this tile, read from its
    // SOT segment the first time it is asked for.
    int listed_tpart_index(ord_tpart_address* a);
    // Finds the tile-part due (`next_tpart`) among the listed ones after
    // `taken` and exchanges their places, making `taken` the next address;
    // false when none is listed.
    bool take_listed_tpart(ord_tpart_address* taken);
    // Warns, once per code-stream, that the tile-part due (at `found_at`)
    // came after `misplaced_tpart`.
    void warn_tparts_out_of_order(std::int64_t found_at);
    // The tile has read as many tile-parts as its SOT segments declare:
    // true when it reads on, its tile-parts running on through index 255
    // and wrapping to 0 (the count is raised by 256); otherwise false, and
    // extra tile-parts listed by TLM are warned of, as the walk warns of
    // those it meets.
    bool reads_on_past_declared_count();
    // Reads the marker segments of this tile's tile-part `sot` (at
    // `sot_pos`, the `tpart_index`-th in the code-stream, -1: unknown) up
    // to SOD, for the tile `reader` reading on its way to its own next
    // tile-part, and starts the tile-part: this tile becomes the active
    // one. False where the header cannot be read to its end (the reader's
    // tile-parts end when this is the reader).
    bool read_tpart_segments(
        ord_tile_state* reader, const ord_sot_segment& sot, std::int64_t sot_pos, std::int64_t tpart_index);
    // What the tile-part `sot` at `sot_pos` is to the tile `g` it names
    // (null or not real: none made yet, or one not read): met by the walk
    // in stream order for the first time (`first_walk`), or reached by its
    // listed address (`by_address`); for a tile-part astray reached by its
    // address, the tile that lacks it in `lacking_tnum`. Reads the SOT
    // segments around a tile-part only where it may be astray; warns of
    // nothing.
    ord_met_tpart classify_met_tpart(const ord_sot_segment& sot, std::int64_t sot_pos, bool first_walk,
        bool by_address, const ord_tile_state* g, int& lacking_tnum) const;
    // During one search for the next tile-part: the first tile-part of a
    // later index met instead (-1: none) and where it starts.
    int misplaced_tpart = -1;
    std::int64_t misplaced_at = -1;
    // Ends this tile's tile-parts: an error for `fault` unless resilient,
    // then the tile is finished; always false.
    bool end_of_tile_parts(const char* fault);
    // Where the walk in stream order finds no tile-part where the last one
    // met ends by its length (a damaged length, a length of 0 on a tile-part
    // that is not the last, an EOC marker or bytes between tile-parts), the
    // next SOT marker after that tile-part's header is looked for; true,
    // with a warning, when one is found and the marker reader holds it.
    bool find_next_tpart(std::int64_t expected);
    // Warns, once per code-stream, of a segment that only a tile's first
    // tile-part may hold (COD, COC, QCD, QCC, RGN) in a later one.
    void warn_late_tile_segment(std::uint16_t code, const ord_sot_segment& sot, std::int64_t sot_pos);
    // The marker reader stopped at an EOC marker that bytes follow: true,
    // with a warning that they are ignored (once), when every tile has met
    // its tile-parts, so that the code-stream ends there.
    bool ends_before_trailing_bytes();
    // The walk has met the end of the stream without finding a tile-part
    // this tile lacks: tells which tiles the stream leaves short.
    void report_walk_end();
    // The active tile-part, the furthest the walk has met, is done and the
    // input stands where its length ends: a final EOC (or the end of the
    // data) there ends the walk now, so that the read meeting it tells of
    // the tiles the stream leaves short. An SOT read there stays for the
    // next tile-part header.
    void look_past_walk_frontier();
    // Drops the per-tile-part reading state (packed headers, PLT).
    void reset_reading_state();
    void build_structure();
    // The parts of tile-component `c` every request needs, and its
    // resolutions where the code-stream is written (a reader makes them as
    // they are needed).
    void build_component(int c);
    // The precinct count and grid step of `tc`, before its resolutions.
    void survey_precincts(ord_tile_component_state& tc, orr_params* cod, bool use_precincts);
    void build_resolutions(ord_tile_component_state& tc);
    // Makes the resolutions of every enabled tile-component that lacks them,
    // booked (and refused) together.
    void build_enabled_components();
    // The bytes of `tc`'s records and resolutions.
    static std::int64_t component_bytes(const ord_tile_component_state& tc);
    // Whether `tc` serves the current request (output restrictions, the
    // colour transform, the multi-component transform).
    bool component_enabled(const ord_tile_component_state& tc) const;
    void restrict_resolutions(ord_tile_component_state& tc, bool count_packets);
    // Components whose packets have all been passed, to give back at the
    // walk's next step (their records may be in use until then).
    std::vector<int> passed_components;
    bool restrictions_applied = false;
    void compute_geometry(ord_tile_component_state& tc);
    void read_quantisation(ord_tile_component_state& tc);
    // Books what the structure about to be built is expected to take,
    // refusing it beyond the decode limit.
    void reserve_structure_bytes();
    void account_structure_bytes();
    // Whether `bytes` more fit the decode limit, closed tiles unloaded first
    // where they do not (always, writing or without a limit).
    bool make_room(std::int64_t bytes);
    void set_structure_bytes(std::int64_t bytes);
    // Asks the interrupt once every few hundred steps of the walks that
    // build the structure (a step: a resolution or a component).
    void poll_structure_interrupt(int steps = 1);
    static constexpr int STRUCTURE_STEPS_PER_ASK = 512;
    // Books `bytes` more of the tile's parameters at once.
    void book_bytes(std::int64_t bytes);
    void return_structure_bytes();
    // Deletes the parameter objects of the tile's own positions. Read from
    // a source, their places go too: the tile answers as before its headers
    // were read, so that one unloaded for a later read makes them anew from
    // its headers (what its headers made is never kept beside a closed
    // tile).
    void delete_own_params();
    // Applies the request to `tc`, whose `enabled` is already decided.
    void restrict_component(ord_tile_component_state& tc, bool count_packets);
    // Writing: each subband's distortion weight from the component's
    // visual weights and the kernel's energy gains.
    void set_distortion_weights(ord_tile_component_state& tc, orr_kernels& kernels);
    // The sum over the output components of the squared response of the
    // tile's inverse transform stages to a unit sample of component `c`,
    // each scaled to its output's nominal range; false when some block on
    // the way has no response model.
    bool stage_energy_gain(int c, bool restrict_to_interest, double& sum) const;
    int output_precision(int o) const;
};
