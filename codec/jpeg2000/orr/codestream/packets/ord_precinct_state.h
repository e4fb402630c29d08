#pragma once
// A precinct of a resolution: the code-blocks of each of the resolution's
// subbands that fall inside it, and the packets (one per quality layer)
// that carry their data.
//
// Each resolution keeps one 64-bit slot per precinct of its index range:
//   0                 never touched;
//   odd ((A<<2)|1|B)  no object, but the packets can be found again at
//                     address A (B = 2: already counted or partly read);
//   3                 released without an address: never created again;
//   otherwise         a pointer to the live precinct.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "orr/codestream/packets/ord_code_block_state.h"
#include "orr/orr_dims.h"

class ord_codestream_state;
class ord_code_buffer_server;
class ord_compressed_output;
class orr_compressed_target;
class ord_input;
class orr_output;
class ord_precinct_size_class;
class ord_tile_state;
struct ord_dwt_node_state;
struct ord_resolution_state;

// The code-blocks of one subband inside a precinct: their indices in the
// subband's block partition and their state, null until the precinct's
// records are made. A writer's blocks are full records that are also the
// nodes of their tag trees (`blocks`: the leaves, row by row, then the upper
// levels). A reader keeps compact tag nodes (`tags`, the leaves row by row;
// `upper`, the other levels) and a full record only for a block that keeps
// data once it is included (see `ord_precinct_state::block_record`).
struct ord_precinct_band {
    ord_dwt_node_state* subband = nullptr;
    orr_dims block_indices;
    ord_code_block_state* blocks = nullptr;
    ord_block_tags* tags = nullptr;
    ord_tag_node* upper = nullptr;
};

// Ends the call with an error that names what of resolution `res` needs
// more memory than the code-stream's record limit allows:
// "tile T, resolution R: <lead><count><what><bytes>; maxmemory is L".
// `bytes` is the whole need of what is refused; `held_elsewhere` (what
// everything else holds) is the code-stream's held figure when negative,
// and is given where the refused thing holds part of its need already.
[[noreturn]] void ord_refuse_precinct_memory(const ord_resolution_state* res, const char* lead, std::int64_t count,
    const char* what, std::int64_t bytes, std::int64_t held_elsewhere = -1);

// The same for the state of tile `tnum` (its tile-components and their
// resolutions): "tile T: C components in R resolutions need B; maxmemory
// is L".
// Figures as the refusals give them: "1.5 MiB", "16,384".
std::string ord_byte_size(std::int64_t bytes);
std::string ord_with_separators(std::int64_t v);

// `resolutions` 0: the tile-components' records alone. `note`, when given,
// is said in brackets after the need.
// A tile's decoding engine of `components` components that would take the
// held bytes past the limit: its bytes so far, and what the rest holds.
[[noreturn]] void ord_refuse_engine_memory(ord_codestream_state* cs, int tnum, std::int64_t components,
    std::int64_t bytes, std::int64_t held_elsewhere);
[[noreturn]] void ord_refuse_tile_memory(ord_codestream_state* cs, int tnum, std::int64_t components,
    std::int64_t resolutions, std::int64_t bytes, const std::string& note = std::string());

// The same for the parameter objects the main header makes beyond the
// cluster heads (one per COC, QCC or RGN segment of a component, per POC
// segment or table): "main header: N parameter objects of component, POC
// and table segments need B; maxmemory is L".
[[noreturn]] void ord_refuse_header_memory(ord_codestream_state* cs, std::int64_t objects, std::int64_t bytes);

class ord_precinct_state {
public:
    ord_precinct_state() = default;
    // Tells the heap of a large precinct's records still held as the
    // code-stream goes (a refused read closes it at once).
    ~ord_precinct_state();
    ord_precinct_state(const ord_precinct_state&) = delete;
    ord_precinct_state& operator=(const ord_precinct_state&) = delete;

    static constexpr std::uint32_t CORRUPTED = 0x2;
    static constexpr std::uint32_t COMPLETE = 0x4;
    static constexpr std::uint32_t ADDRESSABLE = 0x8;
    static constexpr std::uint32_t IDLE = 0x10;
    static constexpr std::uint32_t PARKED = 0x20;
    static constexpr std::uint32_t RELEVANT = 0x40;
    static constexpr std::uint32_t COUNTED = 0x100;
    static constexpr std::uint32_t LOADED = 0x200;
    static constexpr std::uint32_t NO_MORE_PACKETS = 0x400;
    // With CORRUPTED: the precinct's packets were lost whole (their places
    // passed over by an SOP segment further on), none read in part, so its
    // tag trees stand as its last packet read left them.
    static constexpr std::uint32_t PACKETS_LOST = 0x800;
    // Of the packets parsed: one included nothing; one included something.
    static constexpr std::uint32_t READ_EMPTY = 0x1000;
    static constexpr std::uint32_t READ_INCLUDED = 0x2000;

    // The live precinct a slot holds, or null for an empty, address or
    // released slot.
    static ord_precinct_state* of_slot(std::uint64_t slot)
    {
        return (slot == 0 || (slot & 1)) ? nullptr : reinterpret_cast<ord_precinct_state*>(slot);
    }
    // The code-block indices, in subband `band` of `res`, of the precinct
    // at `idx` (relative to the resolution's first precinct index); an
    // empty range when the precinct covers nothing of the subband.
    static orr_dims band_block_indices(const ord_resolution_state* res, orr_coords idx, std::size_t band);
    // The unique identifier of the precinct at `idx` of `res` (relative to
    // the resolution's first precinct index): its sequence index in the
    // tile-component (the precincts of all lower resolutions first, then
    // x + y * precincts across in its own resolution), interleaved over the
    // components and then the tiles of the code-stream.
    static std::int64_t unique_id(const ord_resolution_state* res, orr_coords idx);
    // The same for this precinct, found from its slot.
    std::int64_t unique_id() const;

    // Takes an object from the code-stream's precinct server and sets it up
    // for the precinct at `idx` whose slot is `slot`, which then points at
    // it. A slot holding an address makes the precinct addressable.
    static ord_precinct_state* create(std::uint64_t* slot, ord_resolution_state* res, orr_coords idx);
    // Sets the precinct up for index `idx` (relative to the resolution's
    // first precinct index): relevance, the precinct's rectangle in each
    // subband and the blocks to open. Records for its code-blocks and tag
    // trees are not made yet: packets that include nothing never need them.
    void initialize(ord_resolution_state* res, orr_coords idx);
    // Makes the code-block state of every band: when a packet header is
    // first not empty (compact tag nodes; a block's full record follows when
    // it is included and keeps data), or the full records and tag trees for
    // writing. Reading, they are booked against the code-stream's record
    // limit, and a precinct that would pass it is refused with an error that
    // names it.
    void build_blocks();
    bool has_blocks() const { return blocks_built; }
    // The full record of the block at `offset` (row by row) of `pb`: null
    // before the records are made, and for a read block that has kept no
    // data.
    ord_code_block_state* block_record(const ord_precinct_band& pb, std::int64_t offset) const;
    // The same, made (and booked) for a read block that has none, once the
    // precinct's state is made: a block coded into a read code-stream is
    // stored there.
    ord_code_block_state* make_record(ord_precinct_band& pb, std::int64_t offset);
    // Refreshes the layers required and the blocks still to open of a
    // precinct found again (in its slot or taken off the inactive list).
    void reactivate();

    // Reads the precinct's next packet from the code-stream input: an SOP
    // marker segment when the tile uses them, the header, an EPH marker when
    // used, then the bodies into the code-blocks. Statistics are counted for
    // layers from `stats_threshold` on. False when the tile-part ends (SOT),
    // the input runs out, or resilient recovery finds no later packet;
    // the other faults are errors.
    bool read_packet(int stats_threshold);
    // Resilient recovery from a corrupt packet: true when the packet can be
    // taken as read (empty) because an SOP of a later packet was found.
    // `why`, given where the damage is first found, names it in the one
    // warning the code-stream issues for concealed packets.
    bool handle_corrupt_packet(const char* why = nullptr);
    // A precinct whose packets were lost whole, all those parsed before
    // including nothing (so that the lost ones may well have included
    // nothing too), at its next packet: true where that packet is present
    // with its SOP segment and parses exactly (see
    // `ord_packet_trial::fits_precinct`) as though the packets lost had
    // included nothing, the precinct's tag trees then moved on as those
    // packets would have moved them and the SOP segment taken as the
    // packet's. A packet that does not fit ends the precinct's trials.
    bool conceal_lost_packets();
    // The place in the tile's packet sequence (modulo 65536) of the packet
    // whose SOP segment (at byte `at`) is numbered `number`: the number less
    // the offset by which the writer numbered its tile-part's packets ahead,
    // where the tile's run of tile-parts shows such numbering.
    int sop_place(int number, std::int64_t at);
    // Makes the packets that the code-blocks need available, reading the
    // tile's packets in sequence (those of other precincts too) as far as
    // this precinct needs.
    void load_required_packets();
    // `read_packet` plus the bookkeeping of the tile's packet sequence.
    bool read_next_packet_in_sequence();

    void mark_complete();
    // The last relevant code-block was closed.
    void all_blocks_closed();
    // `count` relevant code-blocks were closed by threads that did not take
    // the code-stream's lock. When reading, the last of them makes the
    // precinct idle, as `all_blocks_closed`, after returning the bytes those
    // threads left (unless the code-stream is persistent); when writing, the
    // precinct's packets may then be formed.
    void count_deferred_closes(int count);
    // Parks an addressable precinct whose packets can be found again, or
    // closes its slot.
    void release_or_park();
    // Gives the slot its final value (an address, or 3) and the object back
    // to its size class, with every code-block's buffers.
    void close_slot();
    // Empties every code-block for re-reading the packets.
    void reset_blocks();
    // The packets of the precinct in slot `slot` of `res` at `idx` lie at
    // `address`. False when this completed the tile and released it.
    static bool set_address(std::uint64_t* slot, ord_resolution_state* res, orr_coords idx, std::int64_t address);

    // Returns every code-block's chain to the server (a reader's records
    // are emptied, its tag nodes kept; a writer's tag trees are cleared).
    void release_blocks(ord_code_buffer_server* server);

    // ---- Writing ----
    // Prepares the tag trees of every band for writing; done before the
    // precinct's code-blocks are stored.
    void prepare_for_writing();
    // Writes the precinct's next packet (layer = packets written so far)
    // to `out`: SOP when the tile uses it (sequence number = the tile's
    // completed packets modulo 65536), the header, EPH when used, then the
    // bodies. A packet asked to be `empty` (a layer beyond those generated)
    // has a header of a single 0 bit. Without an output nothing is
    // written and no state changes except the tag trees (see
    // `simulate_packets`). Returns the packet's bytes; `body_bytes` gets its
    // body bytes.
    std::int64_t write_packet(std::uint16_t slope_threshold, bool empty, orr_output* out, std::int64_t* body_bytes);
    // The lengths of the packets of layers [packets written, num_layers)
    // under the given per-layer thresholds, leaving the precinct as it was.
    void simulate_packets(int num_layers, const std::uint16_t* thresholds, std::int64_t* lengths);
    // Writes every remaining packet of the precinct (up to the tile's number
    // of layers; those from `num_layers` on empty) to `out` for a structured
    // `target`, which is told the precinct's unique identifier and packet
    // count before and the packets' lengths after. Returns the body bytes
    // written; `packet_lengths` holds each packet's length. SOP sequence
    // numbers give each packet's place in the tile's progression (from the
    // tile's `sop_numbers`), not the order the packets are written in.
    std::int64_t write_packets(int num_layers, const std::uint16_t* thresholds, ord_compressed_output& out,
        orr_compressed_target* target);

    ord_resolution_state* resolution = nullptr;
    std::uint64_t* slot = nullptr;
    // The slot's index in its resolution (x + y * precincts across).
    std::int64_t slot_index = 0;
    std::uint32_t flags = 0;
    int required_layers = 0;
    // Packets of this precinct that have passed in the code-stream's packet
    // sequence.
    int num_packets_sequenced = 0;
    // Packets parsed into the code-blocks; -1 when the precinct's data lies
    // in a tile-part that was not delivered.
    int num_layers_read = 0;
    int blocks_remaining = 0;
    // The tile-part (its SOT segment) of this precinct's last packet read
    // without an SOP segment in a tile that uses them (-1: none), and that
    // packet's place in the tile's sequence.
    int unnumbered_place = 0;
    std::int64_t unnumbered_at = -1;
    // Packets generated so far when writing, and the length of each one (by
    // layer).
    int num_packets_written = 0;
    std::vector<std::int64_t> packet_lengths;
    std::int64_t address = 0;
    // Bytes of the last packet read: SOP, header (EPH included) and body.
    std::int64_t last_packet_bytes = 0;
    std::vector<ord_precinct_band> bands;

    // Block closes made without the code-stream's lock and not yet counted
    // in `blocks_remaining`; while above 0 the precinct is on the
    // code-stream's deferred list, linked through `next_deferred`.
    std::atomic<int> closes_pending { 0 };
    ord_precinct_state* next_deferred = nullptr;

    // Writing: threads store their coded blocks without the code-stream's
    // lock. Two blocks of a precinct share tag tree nodes, and a trim passes
    // over the stored blocks under the lock, so each takes the precinct's
    // blocks for a moment; a trim passes over a precinct that is busy.
    void lock_blocks()
    {
        while (blocks_busy.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
    }
    bool try_lock_blocks() { return !blocks_busy.exchange(true, std::memory_order_acquire); }
    void unlock_blocks() { blocks_busy.store(false, std::memory_order_release); }
    std::atomic<bool> blocks_busy { false };

    // The server's inactive list and the object's size class.
    ord_precinct_state* next_inactive = nullptr;
    ord_precinct_state* prev_inactive = nullptr;
    ord_precinct_size_class* size_class = nullptr;

private:
    // The blocks that intersect their subband's region (found from the
    // rectangles, without visiting the blocks).
    int count_relevant_blocks() const;
    // Marks discarded the blocks outside their subband's region that hold
    // nothing yet.
    void mark_blocks_outside_region();
    // Marks discarded the blocks the tile's current restrictions do not
    // need: a resolution above those kept, a disabled component, outside
    // the region. Before the records are made, they are marked when made.
    void discard_unneeded_blocks();
    // Closes the slot of a complete precinct of a persistent code-stream
    // whose packets included nothing; false when it is kept.
    bool close_if_empty();
    [[noreturn]] void refuse_records(std::int64_t bytes, std::int64_t blocks) const;
    // Gives the records back (and their booking) when the precinct is
    // released.
    void drop_blocks();
    // The relevance test of a precinct at `idx` of `res`.
    static bool would_be_relevant(const ord_resolution_state* res, orr_coords idx);
    // Packet bodies: the bytes of every block with pending bytes.
    enum class body_result { done, short_input, marker };
    body_result read_bodies(ord_input* in, ord_code_buffer_server* server, std::int64_t& bytes,
        std::uint16_t& marker);

    // Reading: whether the block of `pb` at (row, col) in its precinct-band
    // keeps the data its packets include.
    bool keeps_data(const ord_precinct_band& pb, int row, int col) const;
    // Books `bytes` more of records, and `buffers` of the first code
    // buffers their blocks take as they are included, against the record
    // limit, refusing them first when they would pass it, as a precinct of
    // `blocks` blocks that needs `need` bytes in all. The buffers are
    // counted apart from the structure, since the buffer pool counts them
    // there.
    void book_records(std::int64_t bytes, std::int64_t buffers, std::int64_t blocks, std::int64_t need);
    // Reading: calls `f` on every full record made.
    template <typename F>
    void for_each_record(F f);

    std::vector<ord_code_block_state> nodes;
    // Reading: the compact tag nodes of each band (its leaves, then its
    // upper nodes) in zeroed memory, booked whole; where the allocator maps
    // the block from the system (above its mapping threshold) its pages
    // take memory only once the parse first writes them. (Re)made for band
    // `b` by `make_tags`.
    struct free_tags {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::vector<std::unique_ptr<unsigned char, free_tags>> band_tags;
    void make_tags(std::size_t b);
    // The full records, made in chunks that never move (open blocks point
    // at them), and the band and leaf of each ((band << 32) | offset).
    static constexpr int RECORDS_PER_CHUNK = 64;
    // Records freed at once from which the heap is told of them.
    static constexpr std::int64_t LARGE_RECORD_BYTES = std::int64_t(1) << 20;
    std::vector<std::unique_ptr<ord_code_block_state[]>> record_chunks;
    std::vector<std::uint64_t> record_leaves;
    std::uint32_t num_records = 0;
    // The bodies of the packet being read, in order: the record each goes
    // to (null: skipped) and its bytes; consecutive skips are merged.
    struct body_part {
        ord_code_block_state* record;
        std::int64_t bytes;
    };
    std::vector<body_part> bodies;
    bool blocks_built = false;
    // Marks to make on the records when they are made.
    bool mark_outside_when_built = false;
    bool discard_when_built = false;
    // Bytes of the records booked against the code-stream's record limit,
    // and of those the first code buffers of their blocks.
    std::int64_t booked_record_bytes = 0;
    std::int64_t booked_buffer_bytes = 0;
};
