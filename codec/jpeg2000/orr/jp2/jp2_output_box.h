#pragma once
// One box being written: a top-level box of a `jp2_family_tgt`, a sub-box of
// another open `jp2_output_box`, or a box without parent whose contents are
// kept for `emit_to_target`. The contents wait in a growing buffer until the
// box's length is known at close; then its header and contents go to the
// parent in one go. A box writes through at once instead when it has a rubber
// length (its header says that it runs to the end of the data), when its
// length is declared ahead (`set_target_size`), or when it has no header.
//
// Boxes are values owned by their users; they point to, and never own, their
// target and parent. A sub-box must be closed before its parent is written to
// again or closed. A failing write to the destination is not raised: it is
// recorded, every later write returns false and `close` returns false.

#include <cstdint>
#include <memory>

#include "orr/orr_compressed_target.h"

class jp2_family_tgt;

class jp2_output_box : public orr_compressed_target {
public:
    jp2_output_box() = default;
    jp2_output_box(const jp2_output_box&) = delete;
    jp2_output_box& operator=(const jp2_output_box&) = delete;
    // Frees the buffer only: a box destroyed without close contributes
    // nothing to its parent.
    ~jp2_output_box() override;

    // False when a write to the parent or target failed.
    bool close() override;
    // Steps back `backtrack` bytes of the contents so that they can be written
    // again; false when that is not possible (the box is left as it was).
    bool open_rewrite(std::int64_t backtrack) override;
    // Returns to where the contents stood before `open_rewrite`.
    bool close_rewrite() override;
    // True when all bytes were accepted and nothing has failed so far.
    bool write(const std::uint8_t* buf, int num_bytes) override;
    // Declares the contents length ahead: the header is written at once and
    // the contents from then on go straight to the parent.
    void set_target_size(std::int64_t num_bytes) override;

    // A box without parent; its contents stay here for `emit_to_target`.
    virtual void open(std::uint32_t box_type);
    virtual void open(jp2_output_box* super_box, std::uint32_t box_type, bool rubber_length = false,
                      bool no_header = false);
    virtual void open(jp2_family_tgt* tgt, std::uint32_t box_type, bool rubber_length = false,
                      bool no_header = false);
    // Opens again in the parent or target of the previous open.
    virtual void open_next(std::uint32_t box_type, bool rubber_length = false, bool no_header = false);
    // A top-level box of a file (or a target that can rewind) writes through
    // behind a 16-byte header that close rewrites with the real length.
    virtual void write_header_last();
    // Reopens a closed box of known length to overwrite its contents from
    // `offset`, giving it type `box_type`; the bytes that may be written from
    // there, -1 when refused.
    virtual std::int64_t overwrite_at(std::uint32_t box_type, std::int64_t offset);
    // Appends a "free" box of `free_length` bytes so that the box reaches its
    // declared (or thereby declared) length, then closes; the close result.
    virtual bool write_free_and_close(std::int64_t free_length);

    // Asks for the 16-byte header form; 16, or 0 for a box without header or
    // a reopened box.
    int use_long_header();
    bool write(std::uint32_t value);
    bool write(std::uint16_t value);
    // Writes the buffered box (a box without parent) to `tgt`; the bytes
    // written, -1 on a write failure, 0 when there is nothing to emit. The box
    // stays open.
    std::int64_t emit_to_target(jp2_family_tgt* tgt, bool omit_header = false);
    // The whole length with header: declared size if any, else the bytes
    // written so far.
    std::int64_t full_length() const;
    // 0, 8 or 16.
    int header_size() const;

    bool exists() const { return box_type_ != 0; }
    std::uint32_t get_box_type() const { return box_type_; }

private:
    void open_common(std::uint32_t box_type, bool rubber_length, bool no_header);
    // Passes bytes to the parent or target; records a failure.
    bool pass_on(const std::uint8_t* buf, std::int64_t num_bytes);
    // Writes the header, then the buffered contents, and writes through from
    // then on.
    void flush_buffered();
    void emit_box_header();
    void make_rubber();
    // The contents length the header states.
    std::int64_t stated_length() const;
    bool needs_long_form(std::int64_t length) const;

    std::uint32_t box_type_ = 0;
    std::uint32_t last_box_type_ = 0;
    bool rubber_length_ = false;
    bool no_header_ = false;
    bool reopened_ = false;
    jp2_family_tgt* tgt_ = nullptr;
    jp2_output_box* super_box_ = nullptr;
    std::int64_t buffer_capacity_ = 0;
    std::int64_t start_pos_ = 0;
    std::int64_t cur_size_ = 0;
    std::int64_t declared_size_ = -1;
    std::int64_t rewrite_restore_ = -1;
    std::unique_ptr<std::uint8_t[]> buffer_;
    bool failed_ = false;
    bool write_through_ = false;
    bool header_last_ = false;
    bool long_header_ = false;
    // While reopened: where the target's end stood, and the parent and target
    // the box was opened in (a reopened sub-box of a closed parent writes into
    // the nearest open ancestor or the target instead).
    std::int64_t reopen_restore_ = -1;
    jp2_output_box* opened_super_ = nullptr;
    jp2_family_tgt* opened_tgt_ = nullptr;
};
