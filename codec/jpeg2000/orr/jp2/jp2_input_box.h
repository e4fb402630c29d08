#pragma once
// One open box of a JP2-family data source, read within its contents. A box is
// opened at a locator (a top-level box), as the next sub-box of an open
// super-box, or over a range known from elsewhere (`open_as`); it is then read,
// seeked and closed, and can be opened again. It is itself a compressed
// source, so a contiguous code-stream box can be handed to the code-stream
// machinery as it is.
//
// Boxes are plain values owned by their users; they point to, and never own,
// their family source and their super-box. Running out of data is not an
// error: an open that cannot read a whole header returns false, reads return
// fewer bytes, and word reads return false. Malformed lengths and misuse are
// codec errors.

#include <cstdint>
#include <memory>

#include "orr/jp2/jp2_locator.h"
#include "orr/orr_compressed_source.h"

class jp2_family_src;
class jpx_input_box;

// Box types as the four characters of their type field, big-endian.
constexpr std::uint32_t jp2_box_type(const char (&t)[5])
{
    return (std::uint32_t(std::uint8_t(t[0])) << 24) | (std::uint32_t(std::uint8_t(t[1])) << 16) |
           (std::uint32_t(std::uint8_t(t[2])) << 8) | std::uint32_t(std::uint8_t(t[3]));
}
constexpr std::uint32_t jp2_codestream_4cc = jp2_box_type("jp2c");
constexpr std::uint32_t jp2_placeholder_4cc = jp2_box_type("phld");

// The deepest level of box nesting the reader opens: a top-level box is level
// 1. Files nest boxes only a few levels deep; the limit keeps walkers that
// recurse into sub-boxes far from the end of their stack.
constexpr int JP2_MAX_BOX_DEPTH = 64;

class jp2_input_box : public orr_compressed_source {
public:
    jp2_input_box() = default;
    jp2_input_box(const jp2_input_box&) = delete;
    jp2_input_box& operator=(const jp2_input_box&) = delete;
    // Closes an open box without consulting anything but the box and its
    // super-box.
    ~jp2_input_box() override;

    // False when unread contents were skipped (for a rubber-length sub-box,
    // what closing its super-box returned). Closing a closed box returns true.
    bool close() override;
    int get_capabilities() override { return capabilities_; }
    // Bytes delivered, 0 at the end of the contents.
    int read(std::uint8_t* buf, int num_bytes) override;
    // `offset` from the start of the contents, clamped to them; false when the
    // family source cannot seek and the contents are not in memory.
    bool seek(std::int64_t offset) override;
    // Offset of the read position from the start of the contents; bytes of an
    // incomplete word do not count as read.
    std::int64_t get_pos() override;
    // The contents when they are held in memory, else null.
    std::uint8_t* get_memory_span(std::int64_t& pos, const std::uint8_t*& end) override;

    virtual jpx_input_box* as_jpx_input_box() { return nullptr; }
    // The next sub-box of `super_box`; false when it holds no further box,
    // also once a sub-box of rubber length has closed it. A sub-box of
    // rubber length inside a super-box of known length ends where the
    // super-box ends; only inside one of rubber length does it run to the
    // end of the data and close its super-boxes with it.
    virtual bool open(jp2_input_box* super_box);
    // The box whose header lies at `locator`; false when no header can be read.
    virtual bool open(jp2_family_src* src, jp2_locator locator);
    // The box after the one this object opened and closed last, at the same
    // level; false when none follows.
    virtual bool open_next();
    // A box whose contents are known to lie at `contents_locator`; no header is
    // read.
    virtual bool open_as(std::uint32_t box_type, jp2_family_src* src, jp2_locator box_locator,
                         jp2_locator contents_locator, std::int64_t contents_length);
    // As `close`, for a box that lives on, without consulting the source.
    virtual bool close_detached();
    // Takes over the open `donor` (which is then closed, advancing its
    // super-box past it), as a box without super-box.
    virtual void transplant(jp2_input_box* donor);
    // A copy of the open `donor` that reads independently; the donor stays open.
    virtual void fork(jp2_input_box* donor);
    // Reads the whole contents into memory (the caller's buffer when it is big
    // enough, else one the box owns) so that they and all sub-boxes are served
    // from there. False when the contents exceed `max_bytes` or cannot be held.
    virtual bool hold_in_memory(int max_bytes, std::uint8_t* buffer = nullptr, int buffer_size = 0);
    // Switches an open code-stream box of a cache-backed source to the main
    // header of code-stream `codestream_id`, which must lie in the range its
    // placeholder covers. True unless refused; with `query`, whether the cache
    // holds that whole main header.
    virtual bool select_codestream_bin(std::int64_t codestream_id, bool query = false);
    // Switches an open code-stream box of a cache-backed source to the header
    // of `tile`; true when the cache holds all of it.
    bool select_tile_header_bin(int tile);
    // Switches an open code-stream box of a cache-backed source to the
    // packets of the precinct with the unique identifier `id`.
    bool select_precinct_bin(std::int64_t id);
    // The code-stream machinery asks for tile headers and precincts through
    // these.
    bool select_tile_header(int tile, int) override { return select_tile_header_bin(tile); }
    bool select_precinct(std::int64_t id) override { return select_precinct_bin(id); }

    // Big-endian words; false when the contents end before the whole word, in
    // which case the bytes read so far wait for the next call.
    bool read(std::uint32_t& value);
    bool read(std::uint16_t& value);

    bool exists() const { return is_open_; }
    std::uint32_t get_box_type() const { return box_type_; }
    jp2_locator get_locator() const { return locator_; }
    jp2_family_src* get_src() const { return src_; }
    std::int64_t get_box_header_length() const { return header_length_; }
    // Bytes left in the contents; -1 when their end is not determined.
    std::int64_t bytes_left() const;
    // The whole length, header included; 0 for a closed box.
    std::int64_t total_length() const;
    // Whether the cache holds all of the open box's contents (which can
    // lower the end of a box whose data-bin turned out shorter); true for
    // every open box of a plain source.
    bool contents_complete();
    // Code-stream identifier of a placeholder's code-stream equivalent, else -1.
    std::int64_t equivalent_codestream_id() const;
    // Nesting level of the open box (1 for a top-level box), 0 when closed.
    int get_depth() const { return is_open_ ? depth_ : 0; }

private:
    // Parses the header at the locator; false (the box closed and cleared)
    // when the data runs out first.
    // `want_original`: a placeholder stands for the box it represents.
    bool read_box_header(bool want_original = false);
    // Finds the data-bin and position of a header known only by its file
    // position, walking the top-level boxes of a cache-backed source.
    bool walk_to_file_pos();
    int read_cached(std::uint8_t* buf, int n);
    int read_ahead(std::uint8_t* buf, int n);
    bool read_placeholder(bool want_original);
    void clear_header_state();
    void set_open_capabilities();
    // Reads exactly `n` header bytes into the scratch area.
    bool read_header_bytes(int offset, int n);
    // Closes this box and, while the closed box has rubber length, its
    // super-boxes, one after the other.
    bool close_chain();
    void release_memory();
    void copy_state_from(const jp2_input_box& donor);
    bool read_word(int size, std::uint32_t& value);

    jp2_locator locator_;
    jp2_input_box* super_box_ = nullptr;
    jp2_family_src* src_ = nullptr;
    // The byte at `contents_start_`, when the contents are in memory, and the
    // number of bytes of memory from there on (reads never go beyond them).
    std::uint8_t* contents_block_ = nullptr;
    std::int64_t block_bytes_ = 0;
    std::unique_ptr<std::uint8_t[]> owned_block_;
    bool detached_ = false;
    std::uint32_t box_type_ = 0;
    std::int64_t box_length_ = 0;
    std::int64_t header_length_ = 0;
    std::int64_t file_pos_adjustment_ = 0;
    std::int64_t stored_length_ = 0;
    std::int64_t contents_start_ = 0;
    std::int64_t contents_lim_ = 0;
    std::int64_t bin_id_ = -1;
    std::int64_t codestream_min_ = -1;
    std::int64_t codestream_lim_ = -1;
    int bin_class_ = -1;
    bool file_pos_known_ = false;
    bool rubber_length_ = false;
    // Closed by a sub-box of rubber length, which ran to the end of the data:
    // no further sub-box follows.
    bool ended_by_sub_box_ = false;
    bool is_open_ = false;
    bool is_locked_ = false;
    int capabilities_ = 0;
    std::int64_t pos_ = 0;
    std::int64_t codestream_id_ = -1;
    std::uint8_t scratch_[24] = {};
    int partial_word_bytes_ = 0;
    int depth_ = 0;
};
