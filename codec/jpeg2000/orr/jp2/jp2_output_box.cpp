/*
 * Writes boxes either into memory or straight through to a super-box or a family target. A newly
 * opened box normally collects its contents in a buffer, because the header goes first and states
 * the length; once that length is declared, given up as rubber, or fixed by closing, the header
 * and the buffered bytes go out and later writes pass directly on. Bytes of a sub-box travel up
 * through the `write` of its super-box, so each level counts them and may buffer them in turn.
 * Write failures are remembered in `failed_` and reported by `close`. Rewrite sections and
 * `overwrite_at` step back over bytes already written and return to the old end afterwards.
 */
#include "orr/jp2/jp2_output_box.h"

#include <climits>
#include <cstring>
#include <new>

#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

// Contents lengths from here on need the 16-byte header. 4294967287 contents bytes plus the 8
// header bytes make 4294967295, the largest total a 32-bit length field holds; one byte more would
// wrap to 0.
constexpr std::int64_t kShortLimit = (std::int64_t(1) << 32) - 8;

void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// A box header for `length` contents bytes: 8 bytes, or 16 with the extended
// length. Lengths are taken modulo 2^64: a placeholder header written before
// the length is known may hold any value.
int make_header(std::uint8_t out[16], std::uint32_t type, std::int64_t length, bool long_form, bool rubber)
{
    // A length field of 0 marks a box that runs to the end of the data, so `length` is ignored
    // here.
    if (rubber) {
        put32(out, 0);
        put32(out + 4, type);
        return 8;
    }
    // A length field of 1 announces a 64-bit length after the type. The total counts the header
    // too: 100 contents bytes are stated as 116.
    if (long_form) {
        const std::uint64_t total = static_cast<std::uint64_t>(length) + 16;
        put32(out, 1);
        put32(out + 4, type);
        put32(out + 8, static_cast<std::uint32_t>(total >> 32));
        put32(out + 12, static_cast<std::uint32_t>(total));
        return 16;
    }
    put32(out, static_cast<std::uint32_t>(length + 8));
    put32(out + 4, type);
    return 8;
}

} // namespace

// Destruction does not close the box: contents still buffered are dropped and a header left for
// the end is not filled in, so `close` has to be called first.
jp2_output_box::~jp2_output_box() = default;

bool jp2_output_box::needs_long_form(std::int64_t length) const
{
    return long_header_ || length >= kShortLimit;
}

// The declared length wins over the count so far, so that the header size worked out for a box
// matches the header written for that declaration.
std::int64_t jp2_output_box::stated_length() const
{
    return declared_size_ >= 0 ? declared_size_ : cur_size_;
}

// The order of the tests matters: a headerless box takes no header bytes whatever its length, and
// a forced long header counts as 16 even for short contents. Without a declared length, the result
// can still grow from 8 to 16 as contents are written.
int jp2_output_box::header_size() const
{
    if (no_header_)
        return 0;
    if (long_header_)
        return 16;
    if (rubber_length_)
        return 8;
    return needs_long_form(stated_length()) ? 16 : 8;
}

std::int64_t jp2_output_box::full_length() const
{
    return stated_length() + header_size();
}

// Resets everything that depends on the single use of the box. `last_box_type_` is set along with
// `box_type_` but is not cleared by `close`, which lets `overwrite_at` recognise a box that was
// open before.
void jp2_output_box::open_common(std::uint32_t box_type, bool rubber_length, bool no_header)
{
    box_type_ = last_box_type_ = box_type;
    rubber_length_ = rubber_length;
    no_header_ = no_header;
    reopened_ = false;
    cur_size_ = 0;
    declared_size_ = -1;
    rewrite_restore_ = -1;
    reopen_restore_ = -1;
    failed_ = header_last_ = long_header_ = false;
    // These boxes have no length to wait for: a rubber header states none, and a headerless box
    // has no header. Their contents need no buffering.
    write_through_ = rubber_length || no_header;
    buffer_.reset();
    buffer_capacity_ = 0;
}

// A box with neither super-box nor target. Its contents stay in the buffer, `emit_to_target` can
// copy them out while it is open, and `close` discards them.
void jp2_output_box::open(std::uint32_t box_type)
{
    if (box_type_ != 0)
        ord_jp2_error("Attempting to open a `jp2_output_box' object which is already open.");
    tgt_ = opened_tgt_ = nullptr;
    super_box_ = opened_super_ = nullptr;
    start_pos_ = 0;
    open_common(box_type, false, false);
}

void jp2_output_box::open(jp2_output_box* super_box, std::uint32_t box_type, bool rubber_length, bool no_header)
{
    if (box_type_ != 0)
        ord_jp2_error("Attempting to open a `jp2_output_box' object which is already open.");
    tgt_ = opened_tgt_ = nullptr;
    super_box_ = opened_super_ = super_box;
    // Position of this box's header within the contents of the super-box, needed later by
    // `overwrite_at`. A buffered box sends its header only when flushed, so the value holds only
    // if nothing else is written to the super-box in between.
    start_pos_ = super_box->cur_size_;
    open_common(box_type, rubber_length, no_header);
    if (rubber_length && !no_header) {
        // A super-box cannot state its length when its last sub-box has no known end, so it
        // becomes rubber as well, and its own header and buffered contents go out before this
        // header.
        super_box->make_rubber();
        emit_box_header();
    }
}

void jp2_output_box::open(jp2_family_tgt* tgt, std::uint32_t box_type, bool rubber_length, bool no_header)
{
    if (box_type_ != 0)
        ord_jp2_error("Attempting to open a `jp2_output_box' object which is already open.");
    if (tgt->holds_rubber_box_)
        ord_jp2_error("Attempting to open a `jp2_output_box' to write to a `jp2_family_tgt' object which already "
                      "contains a rubber length box.  Any rubber length box must be the last box in the data "
                      "stream.");
    tgt_ = opened_tgt_ = tgt;
    super_box_ = opened_super_ = nullptr;
    start_pos_ = tgt->position_;
    open_common(box_type, rubber_length, no_header);
    if (rubber_length && !no_header)
        emit_box_header();
}

// `opened_super_` and `opened_tgt_` survive `close`, so the new box follows in the same place as
// the last one. The box must be closed by then, as the `open` it calls checks.
void jp2_output_box::open_next(std::uint32_t box_type, bool rubber_length, bool no_header)
{
    if (opened_super_ != nullptr)
        open(opened_super_, box_type, rubber_length, no_header);
    else if (opened_tgt_ != nullptr)
        open(opened_tgt_, box_type, rubber_length, no_header);
    else
        ord_jp2_error("You cannot call `jp2_output_box::open_next' on a box which has never been opened either as a "
                      "sub-box of another box or as a top-level box within a valid `jp2_family_tgt' object.");
}

// Hands bytes to the super-box or the target without touching this box's own count. Any failure
// sets `failed_`, which makes later writes return false and `close` report it, so callers may
// ignore the result here.
bool jp2_output_box::pass_on(const std::uint8_t* buf, std::int64_t num_bytes)
{
    bool ok = true;
    if (super_box_ != nullptr)
        for (std::int64_t done = 0; ok && done < num_bytes;) {
            // `write` takes an int count, while a flushed buffer may be longer than that, so the
            // bytes go up in pieces of at most INT_MAX.
            const int n = static_cast<int>(std::min<std::int64_t>(num_bytes - done, INT_MAX));
            ok = super_box_->write(buf + done, n);
            done += n;
        }
    else if (tgt_ != nullptr)
        ok = tgt_->write_bytes(buf, num_bytes);
    else
        ok = false;
    if (!ok)
        failed_ = true;
    return ok;
}

bool jp2_output_box::write(const std::uint8_t* buf, int num_bytes)
{
    if (box_type_ == 0 || failed_ || num_bytes < 0)
        return false;
    int count = num_bytes;
    // Writes inside a rewrite section stop where the section began; the excess is dropped and
    // false returned. With 100 bytes written and a backtrack of 10, a write of 16 bytes stores 10,
    // leaves `cur_size_` at 100 and returns false.
    if (rewrite_restore_ >= 0 && cur_size_ + count > rewrite_restore_) {
        count = static_cast<int>(rewrite_restore_ - cur_size_);
        if (count <= 0)
            return num_bytes == 0;
    }
    cur_size_ += count;
    if (declared_size_ >= 0 && cur_size_ > declared_size_) {
        if (reopened_)
            ord_jp2_error("Attempting to write beyond the end of a re-opened JP2 output box.");
        ord_jp2_error("Attempting to write more bytes to a JP2 output box than the number which was specified via a "
                      "previous call to `jp2_output_box::set_target_size'.");
    }
    if (write_through_)
        return pass_on(buf, count) && count == num_bytes;
    if (cur_size_ > buffer_capacity_) {
        // At least doubles, so that small writes are copied only rarely.
        if (buffer_capacity_ > INT64_MAX - 1024 - cur_size_)
            throw std::bad_alloc();
        // A first write of 10 bytes allocates 10 + 0 + 1024 = 1034; growing to 1035 bytes then
        // allocates 1035 + 1034 + 1024 = 3093.
        const std::int64_t capacity = cur_size_ + buffer_capacity_ + 1024;
        if (static_cast<std::uint64_t>(capacity) > SIZE_MAX)
            throw std::bad_alloc();
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[static_cast<std::size_t>(capacity)]);
        if (buffer_ && buffer_capacity_ > 0)
            std::memcpy(grown.get(), buffer_.get(), static_cast<std::size_t>(buffer_capacity_));
        buffer_ = std::move(grown);
        buffer_capacity_ = capacity;
    }
    // `cur_size_` already includes the new bytes, so they start `count` below it. In a rewrite
    // section this lands on the old bytes.
    if (count > 0)
        std::memcpy(buffer_.get() + (cur_size_ - count), buf, static_cast<std::size_t>(count));
    return count == num_bytes;
}

bool jp2_output_box::write(std::uint32_t value)
{
    std::uint8_t b[4];
    put32(b, value);
    return write(b, 4);
}

bool jp2_output_box::write(std::uint16_t value)
{
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return write(b, 2);
}

// Depends on `declared_size_` being final, except for a rubber box, where it is still -1 and
// ignored, and for a header written last, where the value is a placeholder.
void jp2_output_box::emit_box_header()
{
    if (no_header_ || reopened_)
        return;
    std::uint8_t h[16];
    const int n = make_header(h, box_type_, declared_size_, needs_long_form(declared_size_), rubber_length_);
    pass_on(h, n);
}

// The one-way switch from buffering to writing through. The header goes out before the contents,
// also for an empty box, and the buffer is then released.
void jp2_output_box::flush_buffered()
{
    write_through_ = true;
    emit_box_header();
    // Only the bytes below the write position are contents (a rewrite section
    // has been ended before any flush).
    if (cur_size_ > 0 && buffer_)
        pass_on(buffer_.get(), cur_size_);
    buffer_.reset();
    buffer_capacity_ = 0;
}

// Turns a box that is still buffering into a rubber one, along with its super-boxes. A box with
// neither super-box nor target is left alone, which also ends the climb there: it stays buffered
// and its length remains known.
void jp2_output_box::make_rubber()
{
    if (no_header_ || reopened_ || (tgt_ == nullptr && super_box_ == nullptr) || rubber_length_)
        return;
    if (write_through_)
        ord_jp2_error("Attempting to set a rubber length for a JP2 box whose total length has already been "
                      "declared, or is to be written at the end.");
    if (long_header_)
        ord_jp2_error("Attempting to set a rubber length for a JP2 box for which `jp2_output_box::use_long_headers' "
                      "has been called -- rubber length boxes must use the short (8 byte) header style.");
    if (rewrite_restore_ >= 0)
        ord_jp2_error("Attempting to set a rubber length for a JP2 box which is currently inside a rewrite section.");
    if (super_box_ != nullptr)
        super_box_->make_rubber();
    rubber_length_ = true;
    flush_buffered();
}

// Fixes the length ahead of the contents, which sends the header at once and ends buffering. From
// then on `write` refuses to exceed the length and `close` refuses to fall short of it.
void jp2_output_box::set_target_size(std::int64_t num_bytes)
{
    if (no_header_ || reopened_)
        return;
    if (rubber_length_)
        ord_jp2_error("Attempting to set the target size of a JP2 box which has already been assigned a rubber "
                      "length.");
    if (write_through_)
        ord_jp2_error("Attempting to set the target size of a JP2 box whose content length is already known, or is "
                      "to be written at the end.");
    if (rewrite_restore_ >= 0)
        ord_jp2_error("Attempting to set the target size of a JP2 box which is currently inside a rewrite section.");
    if (tgt_ == nullptr && super_box_ == nullptr)
        return;
    // Bytes already buffered count towards the target size. A negative size is refused here as
    // well, since `cur_size_` is never below 0.
    if (num_bytes < cur_size_)
        ord_jp2_error("Attempting to set the target size of a JP2 box to which a larger number of bytes has already "
                      "been written.");
    declared_size_ = num_bytes;
    flush_buffered();
}

int jp2_output_box::use_long_header()
{
    if (no_header_ || reopened_)
        return 0;
    if (box_type_ == 0)
        ord_jp2_error("You cannot call `jp2_output_box::use_long_header' unless the box is open.");
    if (rubber_length_)
        ord_jp2_error("You cannot call `jp2_output_box::use_long_header' if the JP2 box in question has already been "
                      "assigned a rubber length -- rubber lengths must be written using the short header format with "
                      "8 bytes instead of 16 bytes.");
    long_header_ = true;
    return 16;
}

// Lets contents of unknown length be written without buffering: a placeholder header goes out now
// and `close` replaces it. That needs a target that can step back, so a sub-box is refused.
void jp2_output_box::write_header_last()
{
    if (box_type_ == 0)
        ord_jp2_error("You cannot use `jp2_output_box::write_header_last' unless the box is open.");
    if (no_header_ || write_through_ || header_last_ || (tgt_ == nullptr && super_box_ == nullptr))
        return;
    bool rewindable = false;
    if (super_box_ == nullptr) {
        if (tgt_->fp_ != nullptr || tgt_->simulated_)
            rewindable = true;
        else if (tgt_->indirect_ != nullptr && tgt_->indirect_->open_rewrite(0)) {
            tgt_->indirect_->close_rewrite();
            rewindable = true;
        }
    }
    if (!rewindable)
        ord_jp2_error("You cannot use `jp2_output_box::write_header_last' unless this is a top level box and the "
                      "underlying `jp2_family_tgt' object represents a file.");
    header_last_ = true;
    // The header cannot grow once contents follow it, so room for the 64-bit length is reserved
    // whatever the final size.
    long_header_ = true;
    // The largest possible value keeps the overrun check in `write` from triggering; `close` puts
    // the real length in its place.
    set_target_size(INT64_MAX);
}

// Moves the write position back by `backtrack` bytes. For a box that writes through, the step is
// repeated in each super-box up to the first that still buffers, or to the target. The distance is
// counted from the end of each level, so this box's bytes must be the last ones written there.
// Sections do not nest.
bool jp2_output_box::open_rewrite(std::int64_t backtrack)
{
    if (box_type_ == 0 || rewrite_restore_ >= 0 || backtrack < 0 || backtrack > cur_size_ || reopened_)
        return false;
    rewrite_restore_ = cur_size_;
    cur_size_ -= backtrack;
    if (!write_through_)
        return true; // later writes overwrite the buffer
    bool ok = false;
    if (super_box_ != nullptr)
        ok = super_box_->open_rewrite(backtrack);
    else if (tgt_ != nullptr) {
        if (tgt_->indirect_ != nullptr)
            ok = tgt_->indirect_->open_rewrite(backtrack);
        else
            ok = tgt_->move_to(tgt_->position_ - backtrack);
        if (ok)
            tgt_->position_ -= backtrack;
    }
    // If a level above refuses, this box returns to its old position as though no section had been
    // opened.
    if (!ok) {
        cur_size_ = rewrite_restore_;
        rewrite_restore_ = -1;
    }
    return ok;
}

bool jp2_output_box::close_rewrite()
{
    if (rewrite_restore_ < 0 || reopened_)
        return false;
    // The part of the section that was not overwritten is skipped and keeps its old bytes: after a
    // backtrack of 10 and 4 bytes written, the position moves on by 6.
    const std::int64_t distance = rewrite_restore_ - cur_size_;
    cur_size_ = rewrite_restore_;
    rewrite_restore_ = -1;
    if (!write_through_)
        return true;
    if (super_box_ != nullptr)
        return super_box_->close_rewrite();
    if (tgt_ == nullptr)
        return true;
    bool ok = true;
    if (tgt_->indirect_ != nullptr)
        ok = tgt_->indirect_->close_rewrite();
    else if (distance > 0)
        ok = tgt_->move_to(tgt_->position_ + distance);
    tgt_->position_ += distance;
    if (!ok)
        failed_ = true;
    return ok;
}

bool jp2_output_box::close()
{
    if (box_type_ == 0)
        return true;
    // A box reopened by `overwrite_at` only ends its rewrite section and returns to the old end.
    // Its header and length stay as they are, so writing fewer bytes than remain is allowed.
    if (reopened_) {
        bool ok = true;
        if (super_box_ != nullptr)
            ok = super_box_->close_rewrite();
        else if (tgt_ != nullptr) {
            if (tgt_->indirect_ != nullptr)
                ok = tgt_->indirect_->close_rewrite();
            else
                ok = tgt_->move_to(reopen_restore_);
            tgt_->position_ = reopen_restore_;
        }
        if (!ok)
            failed_ = true;
        // Brings back the state of a normally closed box, including the original super-box and
        // target, so that `overwrite_at` and `open_next` work again.
        cur_size_ = declared_size_;
        reopened_ = false;
        box_type_ = 0;
        write_through_ = false;
        reopen_restore_ = -1;
        super_box_ = opened_super_;
        tgt_ = opened_tgt_;
        return !failed_;
    }
    if (rewrite_restore_ >= 0)
        close_rewrite();
    // Must precede the flush, which builds the header from `declared_size_`. The value is kept
    // after closing, as `overwrite_at` needs the length.
    if (declared_size_ < 0 || header_last_)
        declared_size_ = cur_size_;
    else if (declared_size_ != cur_size_)
        ord_jp2_error("Attempting to close an output JP2 box whose length was defined ahead of time, having written "
                      "less bytes than indicated by that length value.");
    if (tgt_ == nullptr && super_box_ == nullptr) {
        buffer_.reset();
        buffer_capacity_ = 0;
        write_through_ = false;
        header_last_ = false;
    } else if (!write_through_)
        flush_buffered();
    // Goes back over the contents and the 16 header bytes to replace the placeholder. For 1000
    // contents bytes ending at position 1016, the header starts at 1016 - 1000 - 16 = 0.
    if (header_last_ && tgt_ != nullptr && !failed_) {
        std::uint8_t h[16];
        make_header(h, box_type_, declared_size_, true, false);
        const std::int64_t start = tgt_->position_ - declared_size_ - 16;
        bool ok;
        if (tgt_->indirect_ != nullptr) {
            ok = tgt_->indirect_->open_rewrite(declared_size_ + 16);
            ok = ok && tgt_->indirect_->write(h, 16);
            // The closing call stands first in the condition so that it runs even when the write
            // failed; the file branch returns to the end in the same way.
            ok = tgt_->indirect_->close_rewrite() && ok;
        } else if (tgt_->fp_ != nullptr) {
            const std::int64_t end = tgt_->position_;
            ok = tgt_->move_to(start) && std::fwrite(h, 1, 16, tgt_->fp_) == 16;
            ok = tgt_->move_to(end) && ok;
        } else
            ok = true;
        if (!ok)
            failed_ = true;
    }
    // From here on the target refuses further top-level boxes, because a reader would take them
    // for contents of this one.
    if (rubber_length_ && !no_header_ && tgt_ != nullptr)
        tgt_->holds_rubber_box_ = true;
    box_type_ = 0;
    return !failed_;
}

// Fills the rest of the box with a `free` sub-box before closing. `free_length` includes the
// sub-box's header: 20 gives an 8-byte header and 12 zero bytes. Zero or less adds nothing.
bool jp2_output_box::write_free_and_close(std::int64_t free_length)
{
    if (free_length > 0) {
        if (free_length < 8)
            ord_jp2_error("When invoking `jp2_output_box::write_free_and_close', the supplied length for the free box "
                          "to be written at the end must be >= 8 bytes, in order to accommodate the header length.");
        if (declared_size_ >= 0) {
            if (declared_size_ - cur_size_ != free_length)
                ord_jp2_error("When invoking `jp2_output_box::write_free_and_close' on a JP2 output box whose total "
                              "size is fixed/known, the `free' sub-box to be written before closure must precisely "
                              "span all remaining bytes in the box.");
        } else
            set_target_size(cur_size_ + free_length);
        std::uint8_t h[16];
        int header;
        // Compared with the full 32-bit range rather than `kShortLimit`, because `free_length`
        // already counts the header.
        if (free_length > 0xFFFFFFFFLL) {
            put32(h, 1);
            put32(h + 4, jp2_box_type("free"));
            put32(h + 8, static_cast<std::uint32_t>(static_cast<std::uint64_t>(free_length) >> 32));
            put32(h + 12, static_cast<std::uint32_t>(free_length));
            header = 16;
        } else {
            put32(h, static_cast<std::uint32_t>(free_length));
            put32(h + 4, jp2_box_type("free"));
            header = 8;
        }
        write(h, header);
        // When earlier bytes are being overwritten, the header alone is enough: the old bytes
        // after it remain and become the contents of the `free` box.
        if (rewrite_restore_ < 0 && !reopened_) {
            static const std::uint8_t zeros[1024] = {};
            for (std::int64_t left = free_length - header; left > 0;) {
                const int n = static_cast<int>(std::min<std::int64_t>(left, sizeof(zeros)));
                if (!write(zeros, n))
                    break;
                left -= n;
            }
        }
    }
    return close();
}

// Reopens a closed box at `offset` in its contents to overwrite them, with a new type if wanted,
// and returns the number of bytes from there to its end. The length cannot change. `close` ends
// the overwriting.
std::int64_t jp2_output_box::overwrite_at(std::uint32_t box_type, std::int64_t offset)
{
    if (box_type_ != 0 || last_box_type_ == 0 || declared_size_ < 0 || offset < 0 || offset > declared_size_)
        return -1;
    if (opened_super_ == nullptr && opened_tgt_ == nullptr)
        return -1;
    // Where the box starts in its nearest open ancestor, or in the target.
    std::int64_t start = start_pos_;
    jp2_output_box* parent = opened_super_;
    jp2_family_tgt* tgt = opened_tgt_;
    // Each closed super-box adds its header and its own start. A box at 20 in the contents of a
    // closed super-box with an 8-byte header at target position 100 starts at 20 + 8 + 100 = 128.
    // The super-box objects passed on the way must still exist and must not have been opened as
    // another box since.
    while (parent != nullptr && parent->box_type_ == 0) {
        start += parent->header_size() + parent->start_pos_;
        tgt = parent->opened_tgt_;
        parent = parent->opened_super_;
    }
    if (parent == nullptr && tgt == nullptr)
        return -1;
    if (parent != nullptr && parent->reopened_)
        return -1;
    const int header = header_size();
    if (box_type != last_box_type_ && header > 0) {
        std::uint8_t t[4];
        put32(t, box_type);
        // The type field follows the 4-byte length field in both header forms. It is replaced in a
        // section of its own, closed before the one for the contents is opened, because sections
        // do not nest.
        const std::int64_t at = start + 4;
        if (parent != nullptr) {
            if (!parent->open_rewrite(parent->cur_size_ - at))
                return -1;
            parent->write(t, 4);
            parent->close_rewrite();
        } else if (tgt->fp_ != nullptr) {
            const std::int64_t end = tgt->position_;
            bool ok = tgt->move_to(at) && std::fwrite(t, 1, 4, tgt->fp_) == 4;
            ok = tgt->move_to(end) && ok;
            if (!ok)
                return -1;
        } else if (tgt->indirect_ != nullptr) {
            if (!tgt->indirect_->open_rewrite(tgt->position_ - at))
                return 0;
            tgt->indirect_->write(t, 4);
            tgt->indirect_->close_rewrite();
        }
    }
    const std::int64_t point = start + header + offset;
    if (parent != nullptr) {
        if (!parent->open_rewrite(parent->cur_size_ - point))
            return -1;
    } else {
        bool ok;
        if (tgt->indirect_ != nullptr)
            ok = tgt->indirect_->open_rewrite(tgt->position_ - point);
        else
            ok = tgt->move_to(point);
        if (!ok)
            return -1;
        // The target has no rewrite section of its own to remember the old end, so this box keeps
        // it for `close`. An open super-box remembers its own.
        reopen_restore_ = tgt->position_;
        tgt->position_ = point;
    }
    // Bytes go directly to the nearest open super-box or to the target, passing over closed boxes
    // in between; `close` puts the original links back.
    super_box_ = parent;
    tgt_ = parent != nullptr ? nullptr : tgt;
    box_type_ = box_type;
    reopened_ = true;
    write_through_ = true;
    cur_size_ = offset;
    failed_ = false;
    return declared_size_ - offset;
}

// Copies a box that is still buffering to `tgt`, leaving it open and its buffer intact, so it can
// be emitted again. Returns the bytes written, header included, or -1 on failure; a box to which
// nothing was written yields 0 and no header.
std::int64_t jp2_output_box::emit_to_target(jp2_family_tgt* tgt, bool omit_header)
{
    if (box_type_ == 0 || write_through_ || !buffer_)
        return 0;
    // Inside a rewrite section `cur_size_` is only the stepped-back position; the whole contents
    // reach to where the section began.
    const std::int64_t length = rewrite_restore_ > 0 ? rewrite_restore_ : cur_size_;
    std::int64_t written = 0;
    bool ok = true;
    if (!no_header_ && !omit_header) {
        std::uint8_t h[16];
        const int n = make_header(h, box_type_, length, needs_long_form(length), false);
        ok = tgt->write_bytes(h, n);
        written += n;
    }
    ok = tgt->write_bytes(buffer_.get(), length) && ok;
    written += length;
    return ok ? written : -1;
}
