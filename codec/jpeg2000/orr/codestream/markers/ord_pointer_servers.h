#pragma once
// The stores that change how packets are found: packed packet headers
// (PPM/PPT) kept apart from the packet bodies, tile-part addresses from
// TLM, and precinct addresses condensed from PLT packet lengths.
#include <cstdint>
#include <deque>
#include <list>
#include <utility>
#include <vector>

class ord_pph_input;
class orr_params;
struct ord_tile_ref;

// One stored marker segment: its payload (the Z index byte first) and how
// far it has been consumed.
struct ord_stored_segment {
    std::uint16_t code = 0;
    std::vector<std::uint8_t> payload;
    int z = 0;
    int read_pos = 1;

    int unread() const { return static_cast<int>(payload.size()) - read_pos; }
};

// The PPM segments of the main header, or the PPT segments of one
// tile-part header, in ascending Z order.
class ord_pp_markers {
public:
    void add_marker(std::uint16_t code, const std::uint8_t* bytes, int length);
    // PPT: moves the packet headers of the tile-part into `dest`.
    void transfer_tpart(ord_pph_input* dest);
    // PPM: copies the packet headers of the tile-part that comes `index`-th
    // in the code-stream (from 0) into `dest`. They stay, so that a tile
    // read again (unloaded by a persistent code-stream, or reached by its
    // tile-part addresses out of stream order) finds its own headers.
    // `resilient`: Nppm fields that run past the data end the headers (that
    // tile-part and the later ones get none) instead of raising an error.
    void transfer_tpart(ord_pph_input* dest, std::int64_t index, bool resilient);

private:
    // Joins the PPM segments into `joined_` (their payloads in Z order)
    // the first time headers are asked for.
    void join_segments();
    std::list<ord_stored_segment> segments_;
    std::vector<std::uint8_t> joined_;
    // Where each segment's payload ends in `joined_`: an Nppm field may not
    // straddle two.
    std::vector<std::int64_t> segment_ends_;
    bool joined_done_ = false;
    // Offset and length in `joined_` of the headers of each tile-part found
    // so far, and where the next tile-part's Nppm field starts.
    std::vector<std::pair<std::int64_t, std::int64_t>> tparts_;
    std::int64_t next_nppm_ = 0;
    // The Nppm fields have run past the data: later tile-parts have none.
    bool headers_ended_ = false;
};

struct ord_tpart_address {
    static constexpr int UNKNOWN = -1;
    static constexpr int UNREADABLE = -2;
    std::int64_t address = 0;
    // The tile-part's place in the code-stream (from 0; -1: unknown).
    std::int64_t index = -1;
    // Its index within its tile (TPsot) once read, for tile-parts stored
    // out of order (UNREADABLE: no SOT segment of the tile is found there).
    int tpart = UNKNOWN;
    ord_tpart_address* next = nullptr;
};

// What the TLM segments list: the number of tile-parts with usable lengths,
// where the last of them starts, its length and tile, and where the list
// ends (the address after its last tile-part).
struct ord_tlm_listing {
    std::int64_t entries = 0;
    std::int64_t last_address = -1;
    std::uint32_t last_length = 0;
    int last_tile = -1;
    std::int64_t end = 0;
    // A length below 14 bytes stopped the list.
    bool cut_short = false;
};

// Tile-part addresses for seeking, from the main header's TLM segments.
class ord_tpart_pointer_server {
public:
    ord_tpart_pointer_server() = default;
    ord_tpart_pointer_server(const ord_tpart_pointer_server&) = delete;
    ord_tpart_pointer_server& operator=(const ord_tpart_pointer_server&) = delete;

    void add_tlm_marker(const std::uint8_t* bytes, int length);
    // Turns the stored segments into the tiles' address lists, counting
    // each listed tile-part as met (`ord_tile_ref::tparts_met`), and says
    // what they list in `listing`. A length below 14 bytes stops the list;
    // the tile-parts before it keep their addresses.
    void translate_markers(std::int64_t first_address, int num_tiles, ord_tile_ref* refs);
    // The tile-parts the stored segments list (those of a malformed segment
    // not counted: translating it fails), and what translating holds for
    // each: its address record and its entry below.
    std::int64_t listed_entries() const;
    // Lets go of the stored segments untranslated: the server then keeps
    // what a walk finds, as for a code-stream without them.
    void drop_tlm_markers() { segments_.clear(); }
    static constexpr std::int64_t kEntryBytes = static_cast<std::int64_t>(
        sizeof(ord_tpart_address) + sizeof(std::int64_t) + sizeof(int) + sizeof(std::uint8_t) + 1);
    ord_tlm_listing listing;
    void add_address(ord_tile_ref* ref, std::int64_t address, std::int64_t index);
    bool translated = false;
    // Where each listed tile-part starts (the list's end after the last)
    // and its tile, and whether it was found where the list puts it: a
    // listed tile-part is checked where it is used.
    std::vector<std::int64_t> entry_at;
    std::vector<int> entry_tile;
    // The index each would have as its tile's next listed tile-part.
    std::vector<std::uint8_t> entry_tpart;
    std::vector<bool> entry_held;
    // Where the entries from which on every one was found in the list's
    // chain of places start (the count of entries: none checked so).
    std::int64_t chain_held_from = 0;
    // The entries still followed: every one, until the list is found wrong
    // (then those up to the last that held).
    std::int64_t entries_followed = 0;
    // Whether `a` is the address of a listed tile-part still followed.
    bool follows(const ord_tpart_address* a) const
    {
        return a->index >= 0 && a->index < entries_followed && entry_at[static_cast<std::size_t>(a->index)] == a->address;
    }

private:
    std::list<ord_stored_segment> segments_;
    // Addresses are handed out from blocks of 32.
    std::list<std::vector<ord_tpart_address>> blocks_;
    ord_tpart_address* free_ = nullptr;
};

// The precinct addresses of one tile, condensed from the packet lengths of
// its PLT segments where the packets of each precinct follow each other.
class ord_precinct_pointer_server {
public:
    // `failed` (may be null) is set before any error about lengths that
    // cannot be followed is raised.
    explicit ord_precinct_pointer_server(bool enabled, bool* failed = nullptr)
        : enabled_(enabled)
        , failed_(failed)
    {
    }

    void add_plt_marker(const std::uint8_t* bytes, int length, orr_params* cod, orr_params* poc);
    void start_tpart(std::int64_t body_address, std::int64_t body_length, orr_params* cod, orr_params* poc,
        bool packed_headers, bool length_unknown);
    // The address of the next precinct in sequence: 0 when disabled, -1 when
    // the current tile-part holds no further precinct.
    std::int64_t next_address();
    void release();
    // True while condensed precinct lengths are there to seek by.
    bool has_lengths() const { return enabled_ && (!lengths_.empty() || addresses_given_); }

private:
    [[noreturn]] void fail(const char* text);

    bool enabled_;
    bool* failed_ = nullptr;
    std::deque<std::int64_t> lengths_;
    int expected_z_ = 0;
    std::int64_t next_address_ = 0;
    std::int64_t tpart_bytes_left_ = 0;
    bool tpart_length_unknown_ = false;
    int num_layers_ = 0;
    bool addresses_given_ = false;
    int packets_left_ = 0;
    std::int64_t accumulated_ = 0;
};
