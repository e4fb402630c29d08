/*
 * Writes the opening boxes of a JP2 file in the order the format demands: signature, file type,
 * JP2 header, then the start of the code-stream box. open() binds the output and makes a blank
 * header, the access functions hand out handles through which the caller fills it, and
 * write_header() saves what it holds at that moment. open_codestream() then leaves a box open,
 * into which the caller writes the code-stream.
 */
#include "orr/jp2/jp2_target.h"

#include "orr/jp2/j2_header.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/ord_jp2_report.h"

// Constructor and destructor are defined here, where j2_header is a complete type, because the
// unique_ptr member must be able to delete it.
jp2_target::jp2_target() = default;

jp2_target::~jp2_target()
{
    header_.reset();
}

void jp2_target::open(jp2_family_tgt* tgt)
{
    tgt_ = tgt;
    if (tgt->get_bytes_written() != 0)
        ord_jp2_error("The `jp2_target::open' function must be supplied with a `jp2_family_tgt' object to which "
                      "nothing has yet been written.");
    // A repeated open() frees the previous header, so handles taken before it must not be used
    // afterwards.
    header_ = std::make_unique<j2_header>();
    header_written_ = false;
}

bool jp2_target::write_header()
{
    if (!header_ || tgt_ == nullptr)
        ord_jp2_error("You may not call `jp2_target::write_header' until after you have called `jp2_target::open'.");
    if (tgt_->get_bytes_written() != 0)
        ord_jp2_error("At the point when `jp2_target::write_header' is called, no other information should have been "
                      "written to the `jp2_family_tgt' object with which it was opened.");
    if (!header_->plain_jp2_codestream())
        ord_jp2_error("Attempting to embed a codestream which does not conform to Part-1 of the JPEG2000 standard "
                      "within a plain JP2 file.  For this, you must either write a raw codestream, or embed the "
                      "codestream within the more advanced JPX file format.");
    if (header_written_)
        ord_jp2_error("Attempting to invoke `jp2_target::write_header' after the JP2 header has already been "
                      "written.");
    header_written_ = true;

    jp2_output_box::open(tgt_, jp2_box_type("jP  "));
    write(std::uint32_t(0x0D0A870A));
    close();
    jp2_output_box::open(tgt_, jp2_box_type("ftyp"));
    // Brand, minor version, then a compatibility list whose one entry repeats the brand.
    write(jp2_box_type("jp2 "));
    write(std::uint32_t(0));
    write(jp2_box_type("jp2 "));
    close();
    jp2_output_box::open(tgt_, jp2_box_type("jp2h"));
    header_->save_jp2_header(this);
    return close();
}

void jp2_target::open_codestream(bool rubber_length)
{
    if (!header_written_)
        ord_jp2_error("You may not call `jp2_target::open_codestream' until after you have called "
                      "`jp2_target::open' and `jp2_target::write_header'.");
    open_next(jp2_codestream_4cc, rubber_length);
}

jp2_dimensions jp2_target::access_dimensions()
{
    // Before open() the handle is built on a null pointer; after write_header() changes made
    // through it no longer reach the file.
    return jp2_dimensions(header_ ? &header_->dimensions : nullptr);
}

jp2_colour jp2_target::access_colour()
{
    return jp2_colour(header_ ? &header_->colour : nullptr);
}

jp2_palette jp2_target::access_palette()
{
    return jp2_palette(header_ ? &header_->palette : nullptr);
}

jp2_channels jp2_target::access_channels()
{
    return jp2_channels(header_ ? &header_->channels : nullptr);
}

jp2_resolution jp2_target::access_resolution()
{
    return jp2_resolution(header_ ? &header_->resolution : nullptr);
}
