#pragma once
// The tile-parts of a code-stream in stream order, from the first one the
// reading of the main header met, and the marker segments of their headers:
// a look at what the tiles hold before any of them is opened. The input and
// the marker reading are those a tile's reading uses, so a header is framed
// here as it is when its tile is read, through one buffer, forward. Nothing
// is warned (the tile's own reading tells what is wrong), and the
// code-stream's own input is not moved: the walk reads through a source of
// its own over the same bytes.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

class orr_compressed_source;
class ord_compressed_input;
class ord_marker_reader;

class orr_tile_part_headers {
public:
    // `source` is seekable and holds the code-stream from its first byte;
    // `first_sot` is where its first SOT marker stands
    // (`orr_codestream::get_first_tile_part_pos`), negative for none.
    // `keep_going` is asked for every 64 KiB passed over between tile-parts;
    // when it answers false the walk ends.
    orr_tile_part_headers(orr_compressed_source* source, std::int64_t first_sot,
        std::function<bool()> keep_going = {});
    ~orr_tile_part_headers();
    orr_tile_part_headers(const orr_tile_part_headers&) = delete;
    orr_tile_part_headers& operator=(const orr_tile_part_headers&) = delete;

    // Moves to the next tile-part: the first at the first call, then the
    // one the last one's length leads to, or the next SOT segment past any
    // bytes between them. False when none can be followed: the code-stream
    // ends (EOC, the end of its data, a tile-part that runs to its end), a
    // tile-part length cannot hold SOT and SOD, or `keep_going` said no.
    bool next_tile_part();
    // The current tile-part's SOT fields as written, and its place.
    int get_tile() const { return tile_; }
    int get_tpart() const { return tpart_; }
    int get_num_tparts() const { return num_tparts_; }
    std::int64_t get_pos() const { return pos_; }
    // Where the tile-part ends; -1 when it runs to the end of the stream.
    std::int64_t get_end() const { return end_; }

    // Segments of other known codes than `codes` are passed over by
    // `next_segment` where that is cheapest (not all of them: a caller
    // still skips what it does not look at).
    void set_wanted(std::initializer_list<std::uint16_t> codes);

    // The next marker segment of the current tile-part's header. False at
    // the header's end (its SOD, or the end of the tile-part), when
    // `header_ended` is true, and where the header cannot be followed.
    bool next_segment();
    bool header_ended() const { return header_ended_; }
    std::uint16_t get_code() const;
    int get_length() const;
    const std::uint8_t* get_bytes() const;

private:
    void move_to(std::int64_t at);
    bool find_sot(std::int64_t from, std::int64_t& at);

    std::unique_ptr<ord_compressed_input> in_;
    std::unique_ptr<ord_marker_reader> marker_;
    std::function<bool()> keep_going_;
    bool resilient_ = false;
    std::int64_t next_ = -1; // where the next tile-part is looked for
    std::int64_t pos_ = -1;
    std::int64_t end_ = -1;
    int tile_ = 0;
    int tpart_ = 0;
    int num_tparts_ = 0;
    bool header_ended_ = false;
    bool sought_ = false;
    std::uint64_t wanted_ = ~std::uint64_t(0);
};
