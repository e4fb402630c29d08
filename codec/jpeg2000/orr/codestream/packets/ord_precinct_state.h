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
// `upper`, the other levels) and a record only for a block that keeps data
// once it is included (see `ord_precinct_state::block_data`).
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
    // first not empty (compact tag nodes; a block's record follows when
    // it is included and keeps data), or the full records and tag trees for
    // writing. Reading, they are booked against the code-stream's record
    // limit, and a precinct that would pass it is refused with an error that
    // names it.
    void build_blocks();
    bool has_blocks() const { return blocks_built; }
    // A writer's record of the block at `offset` (row by row) of `pb`:
    // null before the records are made, and in a reader's precinct unless
    // a block coded into it was stored there (`make_record`).
    ord_code_block_state* block_record(const ord_precinct_band& pb, std::int64_t offset) const
    {
        if (!blocks_built)
            return nullptr;
        if (pb.blocks != nullptr)
            return pb.blocks + offset;
        if (pb.tags == nullptr || !(pb.tags[offset].record & CODED_RECORD))
            return nullptr;
        const std::uint32_t k = (pb.tags[offset].record & ~CODED_RECORD) - 1;
        return &rd->coded->chunks[k / CODED_PER_CHUNK][k % CODED_PER_CHUNK];
    }
    // A reader's record of the same block: null before the records are
    // made, and for a block that has kept no data.
    ord_block_data* block_data(const ord_precinct_band& pb, std::int64_t offset) const
    {
        if (!blocks_built || pb.tags == nullptr || pb.tags[offset].record == 0
            || (pb.tags[offset].record & CODED_RECORD))
            return nullptr;
        const std::uint32_t k = pb.tags[offset].record - 1;
        return rd->record_chunks[k >> rd->record_chunk_shift].get()
            + (k & ((std::uint32_t(1) << rd->record_chunk_shift) - 1));
    }
    // A writer's record for a block coded into the precinct, made (and
    // booked) in a reader's precinct that has none for it, once the
    // precinct's state is made.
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
    // are emptied and its byte store freed, its tag nodes kept; a writer's
    // tag trees are cleared).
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
    // without an SOP segment in a tile that uses them (-1: none), that
    // packet's place in the tile's sequence, and whether it was read after
    // the tile's run was judged (placed by the judgement, not read blind).
    int unnumbered_place = 0;
    std::int64_t unnumbered_at = -1;
    bool unnumbered_judged = false;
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
    // Books `bytes` more of records (or of the byte store, or of the
    // packet's body list), and `buffers` of the first code buffers blocks
    // take as they start their chains, against the record limit: false,
    // with nothing booked, where they would pass it. The buffers are counted
    // apart from the structure, since the buffer pool counts them there.
    bool book_records(std::int64_t bytes, std::int64_t buffers = 0);
    // Gives `bytes` of records, store or body list back.
    void unbook_records(std::int64_t bytes);
    // Reading: keeps contribution `c` (to the packet of `layer`) of the
    // block at `offset` of `pb`, making and booking its record, a span of
    // the byte store or its first code buffer as it needs them, and notes
    // its body. False, with nothing made for the block, where these would
    // pass the record limit: what the rest of the packet needs is then only
    // counted (`count_need`), and the precinct refused when its header has
    // been parsed. `keeps` says the caller found already that the block
    // has no record and keeps data.
    bool keep_block(ord_precinct_band& pb, std::int64_t offset, const ord_block_contribution& c, int layer,
        ord_code_buffer_server* server, bool keeps = false);
    // Counts what keeping `c` for the block at `offset` of `pb` would
    // take, into the code-stream's `packet_short_need`.
    void count_need(const ord_precinct_band& pb, std::int64_t offset, const ord_block_contribution& c);
    // A record for the block at `offset` of `pb`; null where it cannot be
    // booked.
    ord_block_data* add_record(ord_precinct_band& pb, std::int64_t offset);
    // `bytes` (even) of the byte store; null where they cannot be booked.
    std::uint8_t* take_span(int bytes);
    // Notes a body of `bytes` for the record of index `record` (plus one;
    // 0: a block that keeps nothing) in the code-stream's list of the
    // packet's bodies; false where the list cannot grow.
    bool note_body(std::uint32_t record, std::int64_t bytes);
    // Makes room for more entries in that list, booking it; false where
    // it cannot be booked.
    bool grow_bodies();
    // Frees the byte store and gives its booking back.
    void drop_store();
    // The precinct's need once the packet being parsed is kept, counted
    // item by item (whatever the chunks they come in): refuses it.
    [[noreturn]] void refuse_short() const;
    // Reading: calls `f` on every record made.
    template <typename F>
    void for_each_record(F f);

    std::vector<ord_code_block_state> nodes;

    struct free_bytes {
        void operator()(void* p) const { std::free(p); }
    };
    struct delete_bytes {
        void operator()(void* p) const { ::operator delete(p); }
    };
    // Writer's records made in a reader's precinct for blocks coded into
    // it: their tags' record index (plus one) carries this mark.
    static constexpr std::uint32_t CODED_RECORD = 0x80000000u;
    static constexpr std::uint32_t CODED_PER_CHUNK = 64;
    static constexpr int MIN_RECORD_CHUNK_SHIFT = 6;
    static constexpr int MAX_RECORD_CHUNK_SHIFT = 15;
    static constexpr std::int64_t MIN_STORE_CHUNK = 512;
    static constexpr std::int64_t MAX_STORE_CHUNK = std::int64_t(1) << 20;
    // Records freed at once from which the heap is told of them.
    static constexpr std::int64_t LARGE_RECORD_BYTES = std::int64_t(1) << 20;
    // Writer's records made in a reader's precinct for blocks coded into
    // it.
    struct coded_records {
        std::vector<std::unique_ptr<ord_code_block_state[]>> chunks;
        std::uint32_t count = 0;
    };
    // What a reader's precinct holds for its blocks once a packet includes
    // something (made then, and booked with its tag nodes): a precinct of
    // empty packets holds none of it.
    struct reader_state {
        // The compact tag nodes of each band (its leaves, then its upper
        // nodes) in zeroed memory, booked whole; where the allocator maps
        // the block from the system (above its mapping threshold) its pages
        // take memory only once the parse first writes them.
        std::vector<std::unique_ptr<unsigned char, free_bytes>> band_tags;
        std::int64_t tag_bytes = 0;
        // The records, made in chunks that never move (open blocks point at
        // them) of 2^`record_chunk_shift` records each: 64 for a precinct of
        // few blocks, up to 1 MiB of them for one of millions (so that the
        // allocator maps such chunks from the system and gives them back as
        // they are freed; a record is written only as it is handed out, so
        // a chunk's pages take memory as its records are used). A chunk is
        // made no larger than the precinct's blocks need.
        std::vector<std::unique_ptr<ord_block_data, delete_bytes>> record_chunks;
        std::uint32_t num_records = 0;
        int record_chunk_shift = MIN_RECORD_CHUNK_SHIFT;
        std::unique_ptr<coded_records> coded;
        // The byte store of the blocks' small first contributions (see
        // `ord_block_data`): chunks that double from 512 bytes up to 1 MiB,
        // none larger than a sixteenth of what the precinct's blocks could
        // put there, nor than the blocks still without a span could fill.
        std::vector<std::unique_ptr<std::uint8_t, delete_bytes>> store_chunks;
        std::uint8_t* store_at = nullptr;
        std::int32_t store_left = 0;
        std::int32_t last_store_chunk = 0;
        std::int64_t store_booked = 0;
        // Bytes the spans taken hold, and the spans.
        std::int64_t span_bytes = 0;
        std::int64_t spans_taken = 0;
        // Chains started (a first code buffer each), and those booked: they
        // are booked a batch at a time.
        std::int64_t chains_started = 0;
        std::int64_t chains_booked = 0;
    };
    std::unique_ptr<reader_state> rd;
    // (Re)makes the compact tag nodes of band `b`.
    void make_tags(std::size_t b);
    bool blocks_built = false;
    // Marks to make on the records when they are made.
    bool mark_outside_when_built = false;
    bool discard_when_built = false;
    // Bytes of the records booked against the code-stream's record limit,
    // and of those the first code buffers of their blocks.
    std::int64_t booked_record_bytes = 0;
    std::int64_t booked_buffer_bytes = 0;
};
