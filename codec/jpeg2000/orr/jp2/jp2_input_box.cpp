/*
 * Opens, reads and closes JP2 boxes held in a file, an indirect source, a cache of data-bins or a
 * block of memory. Except in `open_as` without a cache, opening parses the box header through the
 * same `read` that later serves the contents, so the box counts as open, with provisional limits,
 * while its header is read. An open sub-box locks its super-box; closing it unlocks the super-box
 * and moves that box's read position past the bytes the sub-box occupied. Read positions are
 * source positions without a cache and offsets inside one data-bin with a cache.
 */
#include "orr/jp2/jp2_input_box.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

// As a contents limit this means that the end is not known yet: `bytes_left` then answers -1, and
// `read` goes on until the data or the data-bin ends.
constexpr std::int64_t kUnbounded = INT64_MAX;

constexpr int kCapSequential = ORR_SOURCE_CAP_SEQUENTIAL;
constexpr int kCapSeekable = ORR_SOURCE_CAP_SEEKABLE;
constexpr int kCapInMemory = ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE | ORR_SOURCE_CAP_IN_MEMORY;

const char* const kIllegalLength = "Illegal box length field encountered in JP2 file.";
const char* const kIllegalEquivalentLength =
    "Illegal box length field encountered in stream equivalent box header embedded within a JP2 placeholder box.";

constexpr int kMetadataBin = jp2_data_bin_cache::METADATA;

// Boxes whose contents are sub-boxes: a data-bin of one of them can hold all
// of its bytes and still not its sub-boxes' contents.
bool is_super_box_type(std::uint32_t t)
{
    static constexpr std::uint32_t types[] = {
        jp2_box_type("jp2h"), jp2_box_type("jpch"), jp2_box_type("ftbl"), jp2_box_type("drep"),
        jp2_box_type("jplh"), jp2_box_type("asoc"), jp2_box_type("grp "), jp2_box_type("uinf"),
        jp2_box_type("res "), jp2_box_type("cgrp"), jp2_box_type("comp"), jp2_box_type("jclx"),
        jp2_box_type("j2cx"), jp2_box_type("moov"), jp2_box_type("trak"), jp2_box_type("mdia"),
        jp2_box_type("minf"), jp2_box_type("dinf"), jp2_box_type("stbl"), jp2_box_type("elsm")};
    for (std::uint32_t s : types)
        if (s == t)
            return true;
    return false;
}

std::uint32_t be32(const std::uint8_t* p)
{
    // The first three bytes are widened before the shift, because a byte of 0x80 or more shifted
    // by 24 would overflow an `int`. The bytes 00 00 01 2C give 300.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint64_t be64(const std::uint8_t* p)
{
    return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
}

// Lengths and identifiers of 64 bits above INT64_MAX read as -1, which every
// length check refuses.
std::int64_t as_signed64(std::uint64_t v)
{
    return v > std::uint64_t(INT64_MAX) ? -1 : std::int64_t(v);
}

// Sums of file-controlled lengths saturate instead of wrapping.
std::int64_t sat_add(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    // A sum can overflow only when both terms have the same sign, so the sign of `b` alone tells
    // which end to saturate to.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

} // namespace

jp2_input_box::~jp2_input_box()
{
    // Closing an open box writes to its super-box, so a super-box must outlive a sub-box that is
    // still open.
    close_detached();
}

// Puts the box back to closed, before a header is parsed and after one fails. The locator must be
// set first, since `file_pos_known_` is derived from it. `src_`, `super_box_` and the locator
// survive for `open_next`, and the zero `box_length_` makes a top-level `open_next` end its walk
// after a header that could not be read.
void jp2_input_box::clear_header_state()
{
    box_type_ = 0;
    rubber_length_ = false;
    ended_by_sub_box_ = false;
    is_open_ = false;
    box_length_ = header_length_ = file_pos_adjustment_ = stored_length_ = 0;
    codestream_id_ = codestream_min_ = codestream_lim_ = -1;
    file_pos_known_ = locator_.file_pos >= 0;
    contents_block_ = nullptr;
    block_bytes_ = 0;
    partial_word_bytes_ = 0;
}

// Reads the next `n` header bytes into `scratch_` and moves `pos_` on. A short read closes the box
// again, so callers just return false and need no clean-up of their own.
bool jp2_input_box::read_header_bytes(int offset, int n)
{
    if (read(scratch_ + offset, n) == n)
        return true;
    clear_header_state();
    return false;
}

// Parses the header that the locator or the super-box's read position points at and sets the
// contents range. False means that no whole header was there; an illegal length raises an error
// with the box closed. Success with a `box_type_` of 0 means a filler, which the callers skip or
// refuse. `want_original` matters only for a placeholder read from a cache, where it prefers the
// represented box to a stream equivalent.
bool jp2_input_box::read_box_header(bool want_original)
{
    if (detached_)
        return false;
    clear_header_state();
    const bool cached = src_ != nullptr && src_->cache_ != nullptr;
    if (cached) {
        // Headers lie in metadata data-bins; a sub-box's locator names its
        // super-box's data-bin and read position.
        pos_ = locator_.bin_pos;
        bin_id_ = locator_.bin_id;
        bin_class_ = kMetadataBin;
    } else {
        // Without a cache the read position is a position in the source. A
        // sub-box's header lies where its super-box's read position stands
        // (which is its file position too unless placeholders came before
        // it).
        pos_ = super_box_ ? super_box_->pos_ : locator_.file_pos;
        bin_id_ = -1;
        bin_class_ = -1;
    }
    // `read` refuses a closed box and stops at `contents_lim_`, so both are set up here for the
    // header bytes; the real contents range replaces them once the length is known.
    is_open_ = true;
    contents_start_ = pos_;
    contents_lim_ = kUnbounded;
    if (super_box_ != nullptr) {
        if (super_box_->contents_block_ != nullptr) {
            // A sub-box of a box in memory reads from the same block, which stays the super-box's.
            // With the super-box's contents starting at 100, `pos_` at 120 and a block of 50
            // bytes, the sub-box's block begins 20 bytes in and has 30 bytes. A position outside
            // the block leaves 0 bytes, so the header read fails.
            const std::int64_t offset = pos_ - super_box_->contents_start_;
            const std::int64_t avail = super_box_->block_bytes_;
            contents_block_ = super_box_->contents_block_ + std::clamp<std::int64_t>(offset, 0, avail);
            block_bytes_ = (offset < 0 || offset > avail) ? 0 : avail - offset;
        }
        // The header cannot be read past the super-box's end.
        if (!super_box_->rubber_length_)
            contents_lim_ = super_box_->contents_lim_;
    }
    partial_word_bytes_ = 0;
    const std::int64_t header_start = pos_;

    if (!read_header_bytes(0, 8))
        return false;
    // Four bytes of length, which counts the header too, then four bytes of type. A length of 0
    // means up to the end, and 1 means that a 64-bit length follows the type.
    std::int64_t lbox = be32(scratch_);
    box_length_ = lbox;
    box_type_ = be32(scratch_ + 4);
    const bool placeholder = box_type_ == jp2_placeholder_4cc;
    if (placeholder) {
        if (cached) {
            // The placeholder's own bytes stand in the super-box's data-bin
            // for the represented box, so neither end is known any longer.
            if (super_box_ != nullptr)
                super_box_->contents_lim_ = kUnbounded;
            contents_lim_ = kUnbounded;
        }
        // The least placeholder is its 8-byte header plus the 20 bytes of flags, data-bin and
        // represented header that are read next. The test also turns away the special lengths 0
        // and 1.
        if (box_length_ < 28) {
            clear_header_state();
            ord_jp2_error("Illegal placeholder box encountered.  Placeholders must not use the extended length "
                          "field and must have a length of at least 28 bytes!");
        }
        // Without a cache, read positions are positions in the source: the
        // super-box keeps its end, and the placeholder itself must end within
        // it like any other sub-box.
        if (!cached && super_box_ != nullptr && !super_box_->rubber_length_ &&
            box_length_ > super_box_->contents_lim_ - contents_start_) {
            // `contents_start_` is still the start of the header at this point, so it is the whole
            // length, header included, that was compared with the room left in the super-box.
            clear_header_state();
            ord_jp2_error(kIllegalLength);
        }
    }
    header_length_ = 8;
    if (lbox == 1) {
        if (!read_header_bytes(8, 8))
            return false;
        header_length_ = 16;
        box_length_ = as_signed64(be64(scratch_ + 8));
    }
    rubber_length_ = box_length_ == 0;
    if (rubber_length_ && super_box_ != nullptr && super_box_->contents_block_ != nullptr) {
        // Inside an in-memory super-box the box runs to the end of the
        // super-box's memory.
        const std::int64_t lim = std::min(super_box_->contents_lim_, sat_add(pos_, block_bytes_ - header_length_));
        // `block_bytes_` still counts from the start of the header while `pos_` already stands
        // behind it, hence the subtraction above. With 50 bytes left from an 8-byte header on, the
        // contents are 42 bytes and the box length becomes 50.
        box_length_ = std::max<std::int64_t>(lim - pos_, 0) + header_length_;
        rubber_length_ = false;
    } else if (rubber_length_ && super_box_ != nullptr && !super_box_->rubber_length_ &&
               super_box_->contents_lim_ != kUnbounded) {
        // Inside a super-box whose end is known the box runs to that end,
        // not past it: the super-box stays open when it closes, and its
        // walk ends there.
        box_length_ = std::max<std::int64_t>(super_box_->contents_lim_ - pos_, 0) + header_length_;
        rubber_length_ = false;
    }
    // This also catches the -1 that `as_signed64` gives for a 64-bit length above INT64_MAX.
    if (!rubber_length_ && box_length_ < header_length_) {
        clear_header_state();
        ord_jp2_error(kIllegalLength);
    }
    // The bytes the box takes up in its container. For a placeholder read from a cache
    // `box_length_` later becomes the length of the represented box, while this stays the
    // placeholder's own.
    stored_length_ = box_length_;

    if (!placeholder) {
        // The block and `contents_start_` must move past the header together, because `read` finds
        // its byte in the block at `pos_ - contents_start_`. The header was read from this block,
        // so `block_bytes_` cannot fall below 0.
        if (contents_block_ != nullptr) {
            contents_block_ += header_length_;
            block_bytes_ -= header_length_;
        }
        contents_start_ = pos_;
        if (rubber_length_) {
            contents_lim_ = kUnbounded;
            return true;
        }
        const std::int64_t body = box_length_ - header_length_;
        // A box ends within its super-box, and its end must be representable.
        const bool bounded_by_super = super_box_ != nullptr && !super_box_->rubber_length_;
        // The first test is written as a subtraction and comes first, so `pos_ + body` in the
        // second cannot wrap. With the super-box ending at 500 and `pos_` at 308, a body of 192
        // fits and one of 193 is refused.
        if (body > kUnbounded - pos_ || (bounded_by_super && pos_ + body > super_box_->contents_lim_)) {
            clear_header_state();
            ord_jp2_error(kIllegalLength);
        }
        contents_lim_ = pos_ + body;
        return true;
    }

    if (cached)
        return read_placeholder(want_original);

    // A placeholder stands for another box, or a stream equivalent, held in
    // data-bins of a cache. A plain source has no data-bins, so neither can
    // be reached: once its fields are checked, the placeholder is an empty
    // filler of its own length, which walks skip. (Reading the data-bin
    // positions as positions in the source would present the start of the
    // file again as the box's contents: walkers descending into such boxes
    // would read the file again and again.) Its fields lie within its own
    // length.
    contents_lim_ = std::min(contents_lim_, header_start + stored_length_);
    if (!read_header_bytes(0, 20))
        return false;
    // The 20 bytes are flags (0 to 3, of which the last byte is used), the represented box's
    // data-bin (4 to 11), its length (12 to 15) and its type (16 to 19). The fields after them
    // depend on the length and the flags, so they must be read in this order.
    const int flags = scratch_[3];
    const std::int64_t orig_lbox = be32(scratch_ + 12);
    std::int64_t orig_length = orig_lbox;
    std::int64_t orig_header = 8;
    if (orig_lbox == 1) {
        if (!read_header_bytes(0, 8))
            return false;
        orig_length = as_signed64(be64(scratch_));
        orig_header = 16;
    }
    if (orig_length != 0 && orig_length < orig_header) {
        clear_header_state();
        ord_jp2_error(kIllegalLength);
    }
    // Either flag means that the fields of a stream equivalent follow: its data-bin in 8 bytes,
    // then a length and a type of 4 bytes each.
    if (flags & 6) {
        if (!read_header_bytes(0, 16))
            return false;
        const std::int64_t equiv_lbox = be32(scratch_ + 8);
        // A length field of 20 gives a body of 12; one of 5 gives -3 and is refused below. A field
        // of 0 gives -8 but is legal, meaning an open end, which is why the check leaves it out.
        std::int64_t equiv_body = equiv_lbox - 8;
        if (equiv_lbox == 1) {
            if (!read_header_bytes(0, 8))
                return false;
            const std::int64_t xl = as_signed64(be64(scratch_));
            equiv_body = xl < 0 ? -1 : xl - 16;
        }
        if ((flags & 2) && equiv_lbox != 0 && equiv_body < 0) {
            clear_header_state();
            ord_jp2_error(kIllegalEquivalentLength);
        }
        if (flags & 4) {
            if (!read_header_bytes(0, (flags & 8) ? 12 : 8))
                return false;
        }
    }
    // Type 0 marks the filler. Its read position is put at its end, so there is nothing to read
    // and `close` reports nothing left over. `box_length_` still equals `stored_length_`, so walks
    // step over the placeholder's own bytes.
    box_type_ = 0;
    header_length_ = 8;
    contents_start_ = header_start + header_length_;
    contents_lim_ = pos_ = header_start + stored_length_;
    if (contents_block_ != nullptr) {
        contents_block_ += header_length_;
        block_bytes_ -= header_length_;
    }
    return true;
}

// Turns a placeholder read from a cache into what it stands for: the original box, a stream
// equivalent, a code-stream or a filler. The original is taken when it is there and either wanted
// or without an alternative. `stored_length_` is left alone, so that closing the box can tell the
// bytes it occupied from the length it represents.
bool jp2_input_box::read_placeholder(bool want_original)
{
    // Flags, the represented box's data-bin and its header.
    if (!read_header_bytes(0, 20))
        return false;
    const int flags = scratch_[3];
    const std::int64_t orig_id = as_signed64(be64(scratch_ + 4));
    const std::int64_t orig_lbox = be32(scratch_ + 12);
    box_type_ = be32(scratch_ + 16);
    box_length_ = orig_lbox;
    header_length_ = 8;
    if (orig_lbox == 1) {
        // The long form puts the 64-bit length behind the 20 bytes just read; `scratch_` is filled
        // from its start again, which is why the earlier fields were taken out first.
        if (!read_header_bytes(0, 8))
            return false;
        box_length_ = as_signed64(be64(scratch_));
        header_length_ = 16;
    }
    rubber_length_ = box_length_ == 0;
    if (!rubber_length_ && box_length_ < header_length_) {
        clear_header_state();
        ord_jp2_error(kIllegalLength);
    }
    if ((want_original && (flags & 1)) || !(flags & 6)) {
        // The represented box itself, or (when it is not available either)
        // an empty filler that walks skip.
        bin_id_ = orig_id;
        // The data-bin holds the contents without their header, so positions start at 0. An
        // original of length 108 with an 8-byte header has its contents at 0 to 100, the end not
        // included.
        contents_start_ = pos_ = 0;
        if (flags & 1) {
            contents_lim_ = rubber_length_ ? kUnbounded : box_length_ - header_length_;
        } else {
            box_type_ = 0;
            contents_lim_ = 0;
        }
        return true;
    }
    // A stream equivalent: its data-bin and header.
    file_pos_known_ = false;
    if (!read_header_bytes(0, 16))
        return false;
    // The bytes of an equivalent are not those at the box's place in the file. With
    // `file_pos_known_` off, sub-boxes opened in it get a file position of -1.
    const std::int64_t equiv_id = as_signed64(be64(scratch_));
    const std::int64_t equiv_lbox = be32(scratch_ + 8);
    const std::uint32_t equiv_type = be32(scratch_ + 12);
    std::int64_t equiv_body = equiv_lbox - 8;
    if (equiv_lbox == 1) {
        if (!read_header_bytes(0, 8))
            return false;
        const std::int64_t xl = as_signed64(be64(scratch_));
        equiv_body = xl < 0 ? -1 : xl - 16;
    }
    // The type can be 0 only when flag 4 is set, and that case replaces it below with the
    // code-stream type.
    box_type_ = (flags & 2) ? equiv_type : 0;
    if ((flags & 2) && equiv_lbox != 0 && equiv_body < 0) {
        clear_header_state();
        ord_jp2_error(kIllegalEquivalentLength);
    }
    // The code-stream form wins when both flags are set; the equivalent's header has then been
    // read just to reach the fields behind it.
    if (!(flags & 4)) {
        bin_id_ = equiv_id;
        // A negative body can only come from a length field of 0 by now, so the end stays unknown
        // until the whole data-bin has been read.
        contents_lim_ = equiv_body < 0 ? kUnbounded : equiv_body;
        contents_start_ = pos_ = 0;
        return true;
    }
    // A contiguous code-stream (or several) held in code-stream data-bins.
    if (!read_header_bytes(0, (flags & 8) ? 12 : 8))
        return false;
    const std::int64_t csid = as_signed64(be64(scratch_));
    const std::int64_t count = (flags & 8) ? std::int64_t(be32(scratch_ + 8)) : 1;
    codestream_min_ = csid;
    // The identifiers form a half-open range: a first one of 3 and a count of 4 allow 3 to 6, with
    // 7 as the limit. `select_codestream_bin` checks against it.
    codestream_lim_ = sat_add(csid, count);
    box_type_ = jp2_codestream_4cc;
    // The box starts out on the main header of the first code-stream; the `select_` methods move
    // it to other data-bins.
    bin_class_ = jp2_data_bin_cache::MAIN_HEADER;
    bin_id_ = 0;
    codestream_id_ = csid;
    contents_lim_ = kUnbounded;
    contents_start_ = pos_ = 0;
    return true;
}

// Must run after the box type is settled, since a code-stream read from a cache is marked as
// cached instead of sequential. A box in memory needs no source for this; for the others `src_`
// must be set.
void jp2_input_box::set_open_capabilities()
{
    if (contents_block_ != nullptr) {
        capabilities_ = kCapInMemory;
        return;
    }
    const bool cached = src_->cache_ != nullptr && box_type_ == jp2_codestream_4cc;
    capabilities_ = (cached ? ORR_SOURCE_CAP_CACHED : kCapSequential) | (src_->is_seekable() ? kCapSeekable : 0);
}

// Opens the next sub-box at the super-box's read position, skipping fillers, and locks the
// super-box. It returns false when no further header can be read, so a caller can loop over the
// sub-boxes with `close` and `open_next`.
bool jp2_input_box::open(jp2_input_box* super_box)
{
    if (is_open_)
        ord_jp2_error("Attempting to call `jp2_input_box::open' without first closing the box.");
    // A rubber-length sub-box closes its super-box along with itself. That is the normal end of a
    // walk, so it is answered with false instead of the error below.
    if (super_box != nullptr && super_box->ended_by_sub_box_ && !super_box->is_open_)
        return false;
    if (super_box == nullptr || super_box->is_locked_ || !super_box->is_open_)
        ord_jp2_error("Attempting to open a sub-box of a box which is not itself open, or which has already been "
                      "locked by another open sub-box which has not yet been closed.");
    // Top-level boxes have depth 1 and each sub-box adds one, so the nesting that a file can
    // impose on code descending through it is bounded.
    if (super_box->depth_ >= JP2_MAX_BOX_DEPTH)
        ord_jp2_error("JP2-family data source contains boxes nested more than 64 levels deep.");
    super_box_ = super_box;
    src_ = super_box->src_;
    detached_ = false;
    is_locked_ = false;
    depth_ = super_box->depth_ + 1;
    const bool cached = src_ != nullptr && src_->cache_ != nullptr;
    if (cached && super_box->bin_class_ != kMetadataBin)
        ord_jp2_error("Attempting to open a sub-box of a contiguous codestream box (may be a stream equivalent "
                      "contiguous codestream for a real original box, which might have had sub-boxes), but you "
                      "should have checked.");
    for (;;) {
        // Asked before the header is read: a stop leaves this box closed and
        // the super-box unlocked where it was.
        if (src_ != nullptr)
            src_->ask_interrupt();
        // The adjustment makes up for placeholders passed earlier. In a super-box at 1000 with an
        // 8-byte header, a placeholder of 44 bytes for a box of 500 moves the read position by 44
        // and the adjustment by 456, so the next box is at 1000 + 8 + 456 + 44 = 1508.
        if (super_box->file_pos_known_)
            locator_.file_pos = sat_add(sat_add(super_box->locator_.file_pos, super_box->header_length_),
                                        sat_add(super_box->file_pos_adjustment_,
                                                super_box->pos_ - super_box->contents_start_));
        else
            locator_.file_pos = -1;
        locator_.bin_id = cached ? super_box->bin_id_ : -1;
        locator_.bin_pos = cached ? super_box->pos_ : -1;
        if (!read_box_header())
            return false;
        if (box_type_ != 0)
            break;
        // Type-0 boxes are fillers; nothing follows one of rubber length.
        const bool rubber = rubber_length_;
        // Closing the filler moves the super-box's read position past it, so the next turn reads
        // the header that follows.
        close();
        if (rubber)
            return false;
    }
    set_open_capabilities();
    // Locked only now, so a failed or interrupted open leaves the super-box usable.
    super_box->is_locked_ = true;
    return true;
}

// Opens the box at a locator as a top-level box, with no super-box to lock; `open_next` then goes
// on from the locator. With a cache, a locator that has just a file position is first turned into
// a data-bin and an offset.
bool jp2_input_box::open(jp2_family_src* src, jp2_locator locator)
{
    if (is_open_)
        ord_jp2_error("Attempting to call `jp2_input_box::open' without first closing the box.");
    is_locked_ = false;
    detached_ = false;
    locator_ = locator;
    super_box_ = nullptr;
    src_ = src;
    depth_ = 1;
    if (src != nullptr && src->cache_ != nullptr && locator_.bin_id < 0 && !walk_to_file_pos())
        return false;
    if (!read_box_header())
        return false;
    // A filler cannot be skipped here, because the caller asked for this very box. It is marked
    // closed before the error so that the object can be used again.
    if (box_type_ == 0) {
        is_open_ = false;
        ord_jp2_error("Unable to open the box identified by the `jp2_locator' object supplied to "
                      "`jp2_input_box::open'.  The server is deliberately preventing access to the box or any "
                      "stream equivalent.");
    }
    set_open_capabilities();
    return true;
}

// Opens the box after the one closed last, at the same level. Inside a super-box the place is the
// super-box's read position; at the top level it is worked out from the locator and the lengths of
// the old box, which `close` therefore keeps.
bool jp2_input_box::open_next()
{
    if (src_ == nullptr || is_open_)
        ord_jp2_error("You may not use `jp2_input_box::open_next' unless the object has been previously used to "
                      "open and then close a box within the source.");
    if (super_box_ != nullptr)
        return open(super_box_);
    if (detached_)
        return false;
    if (src_->cache_ != nullptr) {
        for (;;) {
            // Headers follow one another in the metadata data-bin; the file
            // position follows the represented boxes while it is known.
            if (box_length_ == 0)
                return false;
            src_->ask_interrupt();
            if (locator_.file_pos >= 0)
                locator_.file_pos = sat_add(locator_.file_pos, box_length_);
            // The two positions advance by different lengths. Past a 44-byte placeholder for a box
            // of 500 bytes, the data-bin offset grows by 44 and the file position by 500.
            locator_.bin_pos = sat_add(locator_.bin_pos, stored_length_);
            if (!read_box_header())
                return false;
            if (box_type_ != 0)
                break;
            close();
        }
        set_open_capabilities();
        return true;
    }
    for (;;) {
        // A box whose length field was 0 is the last of its level, even once
        // its end has been found by reading.
        if (box_length_ == 0 || locator_.file_pos < 0)
            return false;
        // Read positions are source positions, so the walk steps over the
        // bytes the box occupies (its own length, also for a placeholder).
        if (stored_length_ > INT64_MAX - locator_.file_pos)
            return false;
        // Asked before the walk moves on: a stop leaves the box closed where
        // it was.
        src_->ask_interrupt();
        locator_.file_pos += stored_length_;
        if (!read_box_header())
            return false;
        if (box_type_ != 0)
            break;
        // The filler's `stored_length_` is still there after closing, and the next turn steps over
        // it.
        close();
    }
    set_open_capabilities();
    return true;
}

// Opens contents whose place is known from elsewhere as a box of the given type. Without a cache
// no header is read and the range is taken from the arguments. With one, the box at `box_locator`
// is opened as usual, then its type is replaced and its contents are cut to `contents_length`;
// `contents_locator` is not used.
bool jp2_input_box::open_as(std::uint32_t box_type, jp2_family_src* src, jp2_locator box_locator,
                            jp2_locator contents_locator, std::int64_t contents_length)
{
    if (is_open_)
        ord_jp2_error("Attempting to call `jp2_input_box::open_as' without first closing the box.");
    if (src == nullptr)
        ord_jp2_error("Attempting to call `jp2_input_box::open_as' with a NULL `jp2_family_src' reference.");
    if (box_type == 0)
        return false;
    contents_length = std::max<std::int64_t>(contents_length, 0);
    if (src->cache_ != nullptr) {
        if (!open(src, box_locator))
            return false;
        box_type_ = box_type;
        // `open` set the capabilities by the header's own type, so they are worked out again for
        // the new one.
        set_open_capabilities();
        if (!rubber_length_)
            contents_lim_ = std::min(contents_lim_, sat_add(contents_start_, contents_length));
        return true;
    }
    // Contents at 5000 for a box at 4992 and a length of 300 give a header of 8, a limit of 5300
    // and a box length of 308.
    const std::int64_t cpos = contents_locator.file_pos;
    const std::int64_t bpos = box_locator.file_pos;
    std::int64_t header = 0;
    std::int64_t lim = 0;
    std::int64_t length = 0;
    // Positions and lengths come from fragment tables of the file: ranges
    // that cannot be represented are not opened.
    if (cpos < 0 || __builtin_sub_overflow(cpos, bpos, &header) || __builtin_add_overflow(cpos, contents_length, &lim) ||
        __builtin_add_overflow(contents_length, header, &length))
        return false;
    is_locked_ = false;
    detached_ = false;
    super_box_ = nullptr;
    src_ = src;
    depth_ = 1;
    locator_ = box_locator;
    clear_header_state();
    is_open_ = true;
    box_type_ = box_type;
    // The contents may lie before the box's own position, which makes the difference negative; the
    // header then counts as 0 bytes.
    header_length_ = std::max<std::int64_t>(0, header);
    box_length_ = stored_length_ = length;
    contents_start_ = pos_ = cpos;
    contents_lim_ = lim;
    file_pos_known_ = true;
    bin_id_ = -1;
    bin_class_ = -1;
    set_open_capabilities();
    return true;
}

// Reads up to `num_bytes` of the contents and returns how many arrived, 0 at the end. Bytes come
// from the memory block, the cache, the read-ahead block or the source directly, tried in that
// order. `pos_` belongs to this box, while the source's `last_read_pos_` is shared by its boxes,
// so the two are brought together before each direct read.
int jp2_input_box::read(std::uint8_t* buf, int num_bytes)
{
    if (src_ == nullptr || !is_open_ || is_locked_)
        ord_jp2_error("Illegal attempt to read from a JP2 box which is either not open or else has an open "
                      "sub-box.");
    if (detached_ || pos_ < 0)
        return 0;
    std::int64_t n = num_bytes;
    if (!rubber_length_)
        n = std::min(n, contents_lim_ - pos_);
    if (n <= 0)
        return 0;
    if (contents_block_ != nullptr) {
        const std::int64_t offset = pos_ - contents_start_;
        if (offset < 0 || offset >= block_bytes_)
            return 0;
        n = std::min(n, block_bytes_ - offset);
        std::memcpy(buf, contents_block_ + offset, static_cast<std::size_t>(n));
        pos_ += n;
        return static_cast<int>(n);
    }
    jp2_family_src& src = *src_;
    if (!src.exists())
        return 0; // the family source was closed under the box
    if (src.cache_ != nullptr)
        return read_cached(buf, static_cast<int>(n));
    // Larger reads bypass the block and leave it as it is: it stays usable because it records
    // which source bytes it holds. Files opened by name do not use it, as stdio has its own
    // buffer.
    if (src.indirect_ != nullptr && src.seekable_ && n < jp2_family_src::kReadAhead) {
        const int got = read_ahead(buf, static_cast<int>(n));
        if (got < n && rubber_length_) {
            contents_lim_ = pos_;
            rubber_length_ = false;
        }
        return got;
    }
    src.lock();
    if (src.seekable_) {
        // Seeks only when another box, or a `seek` on this one, has moved the two positions apart.
        if (src.last_read_pos_ != pos_) {
            const bool moved = src.fp_ ? fseeko(src.fp_, pos_, SEEK_SET) == 0 : src.indirect_->seek(pos_);
            if (!moved) {
                // After a failed seek the pointer's place is unknown, and -1 makes the next read
                // seek again.
                src.last_read_pos_ = -1;
                src.unlock();
                return 0;
            }
            src.last_read_pos_ = pos_;
        }
    } else {
        // A source that cannot seek is read forward to the wanted byte. To get from 50 to 100 this
        // takes reads of 24, 24 and 2 bytes.
        std::uint8_t skip[24];
        while (src.last_read_pos_ >= 0 && src.last_read_pos_ < pos_) {
            const int want = static_cast<int>(std::min<std::int64_t>(sizeof(skip), pos_ - src.last_read_pos_));
            const int got = src.fp_ ? static_cast<int>(std::fread(skip, 1, want, src.fp_))
                                    : src.indirect_->read(skip, want);
            src.last_read_pos_ += std::max(got, 0);
            if (got < want)
                break;
        }
        // Reached when the wanted byte is already behind the source's pointer or the data ended
        // during the skip. The lock is released first because the error does not come back here.
        if (src.last_read_pos_ != pos_) {
            src.unlock();
            ord_jp2_error("Non-seekable JP2 sources must be read sequentially.  You are probably trying to read "
                          "from multiple boxes simultaneously.");
        }
    }
    int got = src.fp_ ? static_cast<int>(std::fread(buf, 1, static_cast<std::size_t>(n), src.fp_))
                      : src.indirect_->read(buf, static_cast<int>(n));
    // A negative answer counts as no bytes, so neither position can move backwards.
    got = std::max(got, 0);
    pos_ += got;
    src.last_read_pos_ += got;
    src.unlock();
    if (got < n && rubber_length_) {
        // The end of a rubber-length box is the end of the data. Its length
        // field stays 0, so it still ends its level.
        contents_lim_ = pos_;
        rubber_length_ = false;
    }
    return got;
}

// Serves a small read from the source's read-ahead block and refills the block from `pos_` when
// the request is not wholly inside it. The caller makes sure that `n` is above 0 and below the
// block size.
int jp2_input_box::read_ahead(std::uint8_t* buf, int n)
{
    jp2_family_src& src = *src_;
    src.lock();
    std::int64_t offset = pos_ - src.ahead_start_;
    // With 4096 bytes held from 8192 on, a read of 16 bytes at 12280 has offset 4088 and would
    // need 4104 bytes, so the block is filled afresh from 12280.
    if (offset < 0 || offset + n > src.ahead_bytes_) {
        // Emptied before the seek, so that a failure leaves no bytes behind under a wrong
        // position.
        src.ahead_bytes_ = 0;
        if (src.last_read_pos_ != pos_) {
            if (!src.indirect_->seek(pos_)) {
                src.last_read_pos_ = -1;
                src.unlock();
                return 0;
            }
            src.last_read_pos_ = pos_;
        }
        int filled = 0;
        // The source may answer with less than asked. The loop asks for a full block each time but
        // stops as soon as the request is covered, or when the data ends.
        while (filled < n) {
            const int got = src.indirect_->read(src.ahead_ + filled, jp2_family_src::kReadAhead - filled);
            if (got <= 0)
                break;
            filled += got;
        }
        src.ahead_start_ = pos_;
        src.ahead_bytes_ = filled;
        // The source's pointer stands behind the whole block, not at `pos_`; the next direct read
        // must know that to seek back.
        src.last_read_pos_ = pos_ + filled;
        offset = 0;
    }
    const int got = static_cast<int>(std::min<std::int64_t>(n, src.ahead_bytes_ - offset));
    std::memcpy(buf, src.ahead_ + offset, static_cast<std::size_t>(got));
    pos_ += got;
    src.unlock();
    return got;
}

// Reads from the data-bin this box stands on. The cache has a single selected data-bin and
// position for all boxes, so both are set again under the lock when they differ.
int jp2_input_box::read_cached(std::uint8_t* buf, int n)
{
    jp2_family_src& src = *src_;
    src.lock();
    src.select_bin(bin_class_, bin_class_ == kMetadataBin ? 0 : codestream_id_, bin_id_);
    if (src.last_read_pos_ != pos_) {
        if (!src.cache_->seek(pos_)) {
            src.last_read_pos_ = -1;
            src.unlock();
            ord_jp2_error("Caching source does not appear to support seeking!");
        }
        src.last_read_pos_ = pos_;
    }
    const int got = std::max(src.cache_->read(buf, n), 0);
    pos_ += got;
    src.last_read_pos_ += got;
    // The next read then seeks again instead of relying on where a short read left the cache.
    if (got < n)
        src.last_read_pos_ = -1;
    // Copied under the lock, since another box may select a different data-bin once it is
    // released.
    const bool bin_complete = src.cached_bin_complete_;
    const std::int64_t bin_length = src.cached_bin_length_;
    src.unlock();
    // A short read from an incomplete data-bin is not the end of the box: the limit stays, and a
    // later read goes on from the same `pos_` when the cache holds more.
    if (got < n && bin_complete && pos_ == bin_length) {
        // The whole data-bin has been read: the box ends here.
        if (!rubber_length_ && bin_class_ == kMetadataBin && contents_lim_ != pos_ && contents_lim_ != kUnbounded)
            ord_jp2_error("Cached data-bin appears to be complete yet terminates prior to the end of the current "
                          "JP2 box.");
        contents_lim_ = pos_;
        rubber_length_ = false;
    }
    return got;
}

// Turns a bare file position into a data-bin and offset, left in `locator_` for the caller to
// open. For a wanted position of 40 with boxes of 12 and 20 bytes in front, the walk goes 0, 12,
// 32; if the box at 32 has an 8-byte header and ends after 40, it is entered and its first sub-box
// is at 40.
bool jp2_input_box::walk_to_file_pos()
{
    // The top-level boxes are walked from the start of metadata data-bin 0,
    // stepping over the boxes that end before the wanted position and
    // entering the one that holds it.
    const std::int64_t wanted = locator_.file_pos;
    if (wanted < 0)
        return false;
    jp2_locator at;
    at.file_pos = 0;
    at.bin_id = 0;
    at.bin_pos = 0;
    while (at.file_pos != wanted) {
        src_->ask_interrupt();
        locator_ = at;
        // File positions refer to the original boxes, so the original is asked for even where a
        // stream equivalent is offered.
        if (!read_box_header(true))
            return false;
        // Just the header is needed. Marking the box closed here keeps it closed through the
        // errors below.
        is_open_ = false;
        const std::int64_t end = rubber_length_ ? kUnbounded : sat_add(at.file_pos, box_length_);
        // A position inside a header cannot be the start of a box, and a box of open length gives
        // no end to step to.
        if (wanted < sat_add(at.file_pos, header_length_) || rubber_length_)
            ord_jp2_error("Invoking `jp2_input_box::open' with a `jp2_locator' object which references an invalid "
                          "original file location.");
        if (end <= wanted) {
            at.file_pos = end;
            at.bin_pos = sat_add(at.bin_pos, stored_length_);
            continue;
        }
        if (box_type_ == 0 || !file_pos_known_)
            ord_jp2_error("Unable to dereference file offset in the `jp2_locator' object supplied to "
                          "`jp2_input_box::open'.  The server is deliberately preventing access to the original box "
                          "in which the file offset resides.");
        at.file_pos = sat_add(at.file_pos, header_length_);
        // For a placeholder this is the represented box's own data-bin, where the contents begin
        // at offset 0; for a plain box it is the data-bin its header was in.
        at.bin_id = bin_id_;
        at.bin_pos = contents_start_;
    }
    clear_header_state();
    locator_ = at;
    return true;
}

// Reads a big-endian word of `size` bytes. Bytes of an unfinished word stay in `scratch_`, counted
// by `partial_word_bytes_`: if 3 of 4 bytes are there the call returns false, and the next one
// needs a single byte more.
bool jp2_input_box::read_word(int size, std::uint32_t& value)
{
    if (partial_word_bytes_ < size) {
        const int got = read(scratch_ + partial_word_bytes_, size - partial_word_bytes_);
        partial_word_bytes_ += got;
        if (partial_word_bytes_ < size)
            return false;
    }
    value = 0;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | scratch_[i];
    partial_word_bytes_ = 0;
    return true;
}

bool jp2_input_box::read(std::uint32_t& value)
{
    return read_word(4, value);
}

bool jp2_input_box::read(std::uint16_t& value)
{
    // Two or three bytes waiting can only be the start of a 4-byte word, which a 2-byte read would
    // break up. One byte can begin either size and is taken over.
    if (partial_word_bytes_ > 1)
        ord_jp2_error("Attempting to read a 2-byte word from a JP2 box, after first reading a partial 4-byte word!");
    std::uint32_t v = 0;
    if (!read_word(2, v))
        return false;
    value = static_cast<std::uint16_t>(v);
    return true;
}

// The offset in the contents. Bytes waiting in an unfinished word count as not yet read, here and
// in `bytes_left`.
std::int64_t jp2_input_box::get_pos()
{
    return pos_ - partial_word_bytes_ - contents_start_;
}

std::int64_t jp2_input_box::bytes_left() const
{
    if (rubber_length_ || contents_lim_ == kUnbounded)
        return -1;
    return contents_lim_ - pos_ + partial_word_bytes_;
}

std::int64_t jp2_input_box::total_length() const
{
    if (!is_open_)
        return 0;
    // For a box of open length the contents read so far stand in for the total, so the value grows
    // with reading.
    return sat_add(header_length_, (rubber_length_ ? pos_ : contents_lim_) - contents_start_);
}

// Moves this box's position and nothing in the source; the next read does the actual seek. Offsets
// are clamped to the contents, and an unfinished word is dropped because its bytes belong to the
// old place.
bool jp2_input_box::seek(std::int64_t offset)
{
    if (!is_open_ || is_locked_)
        ord_jp2_error("Attempting to seek inside a JP2 box which is not open, or is sharing its read pointer with "
                      "an open sub-box.");
    if (contents_block_ == nullptr && (detached_ || src_ == nullptr || !src_->is_seekable()))
        return false;
    pos_ = contents_start_ + std::clamp<std::int64_t>(offset, 0, std::max<std::int64_t>(contents_lim_ - contents_start_, 0));
    partial_word_bytes_ = 0;
    return true;
}

// Returns the first contents byte of a box in memory, not the current one, whose offset goes to
// `pos`. `end` respects both the box's limit and the bytes really held. The pointers are good
// until the box is closed.
std::uint8_t* jp2_input_box::get_memory_span(std::int64_t& pos, const std::uint8_t*& end)
{
    if (contents_block_ == nullptr)
        return nullptr;
    pos = pos_ - contents_start_;
    end = contents_block_ + std::clamp<std::int64_t>(contents_lim_ - contents_start_, 0, block_bytes_);
    return contents_block_;
}

// Frees the block if this box owns it; a block lent by a super-box or a caller is merely
// forgotten.
void jp2_input_box::release_memory()
{
    contents_block_ = nullptr;
    block_bytes_ = 0;
    owned_block_.reset();
}

// False means that contents were left unread. With a cache, `contents_complete` runs for its side
// effect: it cuts the limit to the length of a complete data-bin, so that the missing tail does
// not count as unread.
bool jp2_input_box::close()
{
    if (!is_open_)
        return true;
    if (!detached_ && src_ != nullptr && src_->cache_ != nullptr)
        contents_complete();
    return close_chain();
}

bool jp2_input_box::close_chain()
{
    jp2_input_box* box = this;
    bool result = true;
    // A rubber-length sub-box runs to the end of the data, and so does its
    // super-box: closing it closes the super-box too, level after level.
    for (;;) {
        box->is_open_ = false;
        box->box_type_ = 0;
        box->capabilities_ = 0;
        // Set anew for each level, so the answer is that of the outermost box closed here.
        result = true;
        if (!box->rubber_length_ && box->pos_ < box->contents_lim_) {
            box->pos_ = box->contents_lim_;
            result = false;
        }
        jp2_input_box* super = box->super_box_;
        bool close_super = false;
        if (super != nullptr) {
            super->is_locked_ = false;
            // Without a cache the bytes a box occupies are its file bytes,
            // also for a placeholder, so file positions need no adjustment.
            super->pos_ = sat_add(super->pos_, box->stored_length_);
            // A placeholder occupies other bytes than the box it stands for.
            super->file_pos_adjustment_ = sat_add(super->file_pos_adjustment_, box->box_length_ - box->stored_length_);
            // The super-box's end was lost to a placeholder, but its declared length is not: once
            // the bytes represented so far add up to it, the end is here. For a length of 516, the
            // 8-byte header, 52 bytes read and an adjustment of 456 make exactly that. The wider
            // type keeps saturated values from overflowing the sum.
            if (super->contents_lim_ == kUnbounded) {
                const __int128 used = __int128(super->file_pos_adjustment_) - super->contents_start_ +
                                      super->header_length_ + super->pos_;
                if (used == super->box_length_)
                    super->contents_lim_ = super->pos_;
            }
            // By its length field: a rubber-length box whose end has been
            // found by reading still ran to the end of the data.
            if (box->box_length_ == 0) {
                // The length field said nothing about the bytes used, so the super-box takes over
                // where reading stopped. A placeholder for a rubber-length box has a stored
                // length, and its `pos_` lies in a different data-bin, so it must not be copied.
                if (box->stored_length_ == 0)
                    super->pos_ = box->pos_;
                // The flag lets a later `open` on this super-box return false instead of raising
                // an error.
                close_super = super->is_open_;
                super->ended_by_sub_box_ = close_super;
            }
        }
        box->release_memory();
        if (!close_super)
            return result;
        box = super;
    }
}

// Closes the box without touching the source, which may already be gone: the flag makes `close`
// leave out the cache query. The super-box is still updated.
bool jp2_input_box::close_detached()
{
    detached_ = true;
    const bool result = close();
    detached_ = false;
    return result;
}

// Loads the whole contents so that later reads, and sub-boxes, work from memory. It needs a source
// that can seek and has no cache. A caller's buffer is used when it is large enough; it is not
// owned and must live until the box is closed.
bool jp2_input_box::hold_in_memory(int max_bytes, std::uint8_t* buffer, int buffer_size)
{
    if (contents_block_ != nullptr)
        return true;
    if (!is_open_ || detached_ || src_ == nullptr || is_locked_ || src_->cache_ != nullptr)
        return false;
    // Does not count the bytes of an unfinished word, so they are read again from memory
    // afterwards.
    const std::int64_t saved = get_pos();
    if (!seek(0))
        return false;
    if (rubber_length_) {
        // Only a file opened by name tells where the data ends.
        if (src_->fp_ == nullptr)
            return false;
        src_->lock();
        std::int64_t end = -1;
        if (fseeko(src_->fp_, 0, SEEK_END) == 0)
            end = ftello(src_->fp_);
        // The file pointer was moved behind the boxes' backs, so the shared position has to
        // follow, or become unknown when `end` is -1.
        src_->last_read_pos_ = end;
        src_->unlock();
        if (end < 0)
            return false;
        contents_lim_ = end;
        rubber_length_ = false;
    }
    const std::int64_t size = contents_lim_ - contents_start_;
    if (size < 0 || size > max_bytes || size > INT_MAX)
        return false;
    std::unique_ptr<std::uint8_t[]> owned;
    std::uint8_t* block = buffer;
    std::int64_t got = 0;
    if (buffer != nullptr && buffer_size >= size) {
        while (got < size) {
            const int n = read(block + got, static_cast<int>(size - got));
            if (n <= 0)
                break;
            got += n;
        }
    } else {
        // The declared size is only a claim: the buffer grows with the bytes
        // that actually arrive, so a box claiming more than the data holds
        // allocates no more than the data.
        std::int64_t capacity = 0;
        while (got < size) {
            if (got == capacity) {
                // Starts at 64 KiB and doubles up to the declared size: for 150000 bytes the
                // capacities are 65536, 131072 and 150000.
                const std::int64_t grown = std::min<std::int64_t>(size, std::max<std::int64_t>(capacity * 2, 1 << 16));
                std::unique_ptr<std::uint8_t[]> bigger(new (std::nothrow) std::uint8_t[grown]);
                if (!bigger)
                    return false;
                if (got > 0)
                    std::memcpy(bigger.get(), owned.get(), static_cast<std::size_t>(got));
                owned = std::move(bigger);
                capacity = grown;
            }
            const int n = read(owned.get() + got, static_cast<int>(capacity - got));
            if (n <= 0)
                break;
            got += n;
        }
        // An empty box still gets one byte, because a non-null `contents_block_` is what marks a
        // box as held in memory.
        if (!owned)
            owned.reset(new (std::nothrow) std::uint8_t[1]);
        if (!owned)
            return false;
        block = owned.get();
    }
    // Null when the caller's buffer was used, which also tells `fork` that the block is borrowed.
    owned_block_ = std::move(owned);
    contents_block_ = block;
    block_bytes_ = got;
    // When the data ended early the box shrinks to what arrived, so the limit does not point past
    // the block.
    contents_lim_ = contents_start_ + got;
    capabilities_ = kCapInMemory;
    pos_ = contents_start_ + std::clamp<std::int64_t>(saved, 0, got);
    partial_word_bytes_ = 0;
    return true;
}

// Copies everything about the open box except its memory block, which `transplant` and `fork`
// treat differently. The copy has no super-box, so closing it neither unlocks nor advances the
// donor's. Depth is kept so that the nesting limit goes on counting from here.
void jp2_input_box::copy_state_from(const jp2_input_box& donor)
{
    locator_ = donor.locator_;
    src_ = donor.src_;
    box_type_ = donor.box_type_;
    box_length_ = donor.box_length_;
    header_length_ = donor.header_length_;
    file_pos_adjustment_ = donor.file_pos_adjustment_;
    stored_length_ = donor.stored_length_;
    contents_start_ = donor.contents_start_;
    contents_lim_ = donor.contents_lim_;
    bin_id_ = donor.bin_id_;
    codestream_min_ = donor.codestream_min_;
    codestream_lim_ = donor.codestream_lim_;
    bin_class_ = donor.bin_class_;
    codestream_id_ = donor.codestream_id_;
    file_pos_known_ = donor.file_pos_known_;
    rubber_length_ = donor.rubber_length_;
    capabilities_ = donor.capabilities_;
    pos_ = donor.pos_;
    // The count and the bytes in `scratch_` belong together: without both, a word begun on the
    // donor could not be finished on the copy.
    partial_word_bytes_ = donor.partial_word_bytes_;
    std::memcpy(scratch_, donor.scratch_, sizeof(scratch_));
    depth_ = donor.depth_;
    super_box_ = nullptr;
    is_open_ = true;
    is_locked_ = false;
    detached_ = false;
}

// Takes over the donor's contents and closes the donor, which frees its super-box for the next
// sub-box while this box can still be read. A borrowed block stays borrowed, so its owner has to
// outlive this box.
void jp2_input_box::transplant(jp2_input_box* donor)
{
    if (is_open_ || donor == nullptr || !donor->is_open_)
        ord_jp2_error("Attempting to invoke `jp2_input_box::transplant' on a box which is currently open, or using "
                      "a donor which is not currently open.");
    copy_state_from(*donor);
    contents_block_ = donor->contents_block_;
    block_bytes_ = donor->block_bytes_;
    owned_block_ = std::move(donor->owned_block_);
    // The donor gives up the block before it is closed, leaving this box as its one holder.
    donor->contents_block_ = nullptr;
    donor->block_bytes_ = 0;
    donor->close();
}

// Makes an independent reader of the same contents and leaves the donor open, with its own read
// position.
void jp2_input_box::fork(jp2_input_box* donor)
{
    if (is_open_ || donor == nullptr || !donor->is_open_)
        ord_jp2_error("Attempting to invoke `jp2_input_box::fork' on a box which is currently open, or using a "
                      "forking source which is not currently open.");
    copy_state_from(*donor);
    contents_block_ = nullptr;
    block_bytes_ = 0;
    owned_block_.reset();
    capabilities_ &= ~ORR_SOURCE_CAP_IN_MEMORY;
    // A block the donor merely borrows is not copied, since its lifetime is not the donor's to
    // give. The copy reads the source instead, where the same `pos_` is valid because blocks are
    // loaded without a cache.
    if (donor->owned_block_ != nullptr) {
        std::int64_t size = donor->contents_lim_ - donor->contents_start_;
        if (size < 0 || size > INT_MAX)
            size = 0;
        size = std::min(size, donor->block_bytes_);
        std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[std::max<std::int64_t>(size, 1)]);
        // If the memory cannot be had, the copy likewise falls back on the source.
        if (copy) {
            if (size > 0)
                std::memcpy(copy.get(), donor->contents_block_, static_cast<std::size_t>(size));
            owned_block_ = std::move(copy);
            contents_block_ = owned_block_.get();
            block_bytes_ = size;
            capabilities_ |= ORR_SOURCE_CAP_IN_MEMORY;
        }
    }
}

// Tells whether all of the contents can be read now. Without a cache, or in memory, that is taken
// as given. With one it depends on the data-bin, and a complete data-bin shorter than the declared
// contents also cuts the limit.
bool jp2_input_box::contents_complete()
{
    if (!is_open_ || src_ == nullptr || detached_)
        return false;
    if (contents_block_ != nullptr || src_->cache_ == nullptr)
        return true;
    src_->lock();
    src_->select_bin(bin_class_, bin_class_ == kMetadataBin ? 0 : codestream_id_, bin_id_);
    const std::int64_t held = src_->cached_bin_length_;
    const bool complete = src_->cached_bin_complete_;
    src_->unlock();
    // With no declared end to compare with, only a complete data-bin settles the question.
    if (bin_class_ != kMetadataBin || rubber_length_)
        return complete;
    if (complete) {
        if (held < contents_lim_)
            contents_lim_ = held;
        return true;
    }
    // A super-box's bytes can all be there while the data-bins its
    // placeholders point to are not.
    return held >= contents_lim_ && (contents_lim_ == pos_ || !is_super_box_type(box_type_));
}

// Moves a code-stream box to the header data-bin of a tile, from its start. False can mean that
// nothing was changed, or that the box was moved but the data-bin is not complete yet; in the
// second case the bytes held can be read.
bool jp2_input_box::select_tile_header_bin(int tile)
{
    if (!is_open_ || detached_ || src_ == nullptr || src_->cache_ == nullptr || codestream_id_ < 0 || tile < 0)
        return false;
    bin_class_ = jp2_data_bin_cache::TILE_HEADER;
    bin_id_ = tile;
    contents_start_ = pos_ = 0;
    partial_word_bytes_ = 0;
    src_->lock();
    src_->select_bin(bin_class_, codestream_id_, bin_id_);
    const bool complete = src_->cached_bin_complete_;
    const std::int64_t held = src_->cached_bin_length_;
    src_->unlock();
    // A complete data-bin gives the exact end at once; otherwise `read_cached` finds it later.
    contents_lim_ = complete ? held : kUnbounded;
    return complete;
}

// Moves the box to a precinct's data-bin without asking the cache, so true says nothing about how
// many bytes are held.
bool jp2_input_box::select_precinct_bin(std::int64_t id)
{
    if (!is_open_ || detached_ || src_ == nullptr || src_->cache_ == nullptr || codestream_id_ < 0 || id < 0)
        return false;
    bin_class_ = jp2_data_bin_cache::PRECINCT;
    bin_id_ = id;
    contents_start_ = pos_ = 0;
    contents_lim_ = kUnbounded;
    partial_word_bytes_ = 0;
    return true;
}

// Switches to the main header of a code-stream in the box's range. For a box without code-streams
// the range is -1 to -1, so no identifier passes. With `query` the answer is whether that header
// is complete, and the switch is made either way.
bool jp2_input_box::select_codestream_bin(std::int64_t codestream_id, bool query)
{
    if (!is_open_ || detached_ || src_ == nullptr || src_->cache_ == nullptr || codestream_id < codestream_min_ ||
        codestream_id >= codestream_lim_)
        return false;
    codestream_id_ = codestream_id;
    bin_class_ = jp2_data_bin_cache::MAIN_HEADER;
    bin_id_ = 0;
    contents_start_ = pos_ = 0;
    contents_lim_ = kUnbounded;
    partial_word_bytes_ = 0;
    if (!query)
        return true;
    src_->lock();
    src_->select_bin(bin_class_, codestream_id_, bin_id_);
    const bool complete = src_->cached_bin_complete_;
    src_->unlock();
    return complete;
}

// Boxes not opened as code-streams from data-bins have an empty range and answer -1.
std::int64_t jp2_input_box::equivalent_codestream_id() const
{
    return (is_open_ && codestream_lim_ > codestream_min_) ? codestream_id_ : -1;
}
