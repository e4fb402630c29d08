#pragma once
// A baseline JP2 file written without the JPX machinery: the target writes
// the signature box, a file-type box and the JP2 header box from its header
// objects, then opens the contiguous code-stream box, through which the
// code-stream is written.

#include <memory>

#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_output_box.h"
#include "orr/jp2/jp2_palette.h"
#include "orr/jp2/jp2_resolution.h"

struct j2_header;

class jp2_target : public jp2_output_box {
public:
    jp2_target();
    // Frees the header objects, then the buffer.
    ~jp2_target() override;

    using jp2_output_box::open;
    // The target has no box of its own to open without a family target.
    void open(std::uint32_t) override {}
    // Binds to `tgt`, to which nothing may have been written yet, with fresh
    // header objects.
    virtual void open(jp2_family_tgt* tgt);
    // Writes the signature, file-type and JP2 header boxes; the result of
    // closing the header box.
    bool write_header();
    // Opens the contiguous code-stream box (of rubber length when asked).
    void open_codestream(bool rubber_length);

    jp2_dimensions access_dimensions();
    jp2_colour access_colour();
    jp2_palette access_palette();
    jp2_channels access_channels();
    jp2_resolution access_resolution();

private:
    std::unique_ptr<j2_header> header_;
    jp2_family_tgt* tgt_ = nullptr;
    bool header_written_ = false;
};
