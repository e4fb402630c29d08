/*
 * Reads the front of a JP2 file as a resumable walk over its top-level boxes. The flags record how
 * far read_header has come, so a call that returned false for lack of data can be repeated and
 * goes on at the box still open. Opening on another source, or on the same one with a changed id,
 * throws this progress away. The access methods then hand out views into the one header object
 * that the walk fills.
 */
#include "orr/jp2/jp2_source.h"

#include "orr/jp2/j2_header.h"
#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/ord_jp2_report.h"

// Constructor and destructor are defined here because the unique_ptr member needs the complete
// j2_header type, which the class's header only declares.
jp2_source::jp2_source() = default;

jp2_source::~jp2_source()
{
    header_.reset();
}

bool jp2_source::open(jp2_family_src* src, jp2_locator locator)
{
    // The source must not be null, since its id is read. With the same source and id the parsed
    // header is kept, and only the box position changes.
    if (src != bound_src_ || src->get_id() != bound_open_count_) {
        header_.reset();
        signature_read_ = file_type_read_ = header_read_ = codestream_found_ = header_complete_ = false;
        header_bytes_ = 0;
        bound_src_ = src;
        bound_open_count_ = src->get_id();
    }
    return jp2_input_box::open(src, locator);
}

bool jp2_source::read_header()
{
    if (header_complete_)
        return true;
    if (!signature_read_) {
        if (!exists())
            ord_jp2_error("Unable to open JP2 file.  Perhaps the file contains no box headers, or perhaps you forgot "
                          "to call or check the return value from `jp2_source::open' before invoking "
                          "`jp2_source::read_header'.");
        if (get_box_type() != jp2_box_type("jP  "))
            ord_jp2_error("Source supplied to `jp2_source::open' does not contain a valid JP2 header.");
        if (!contents_complete())
            return false;
        std::uint32_t signature = 0;
        // The box must hold exactly these four bytes; anything left over is an error as well.
        if (!read(signature) || signature != 0x0D0A870A || bytes_left() != 0)
            ord_jp2_error("JP2 source does not commence with a valid signature box.");
        // The length is added before close, while the box is still open.
        header_bytes_ += total_length();
        close();
        signature_read_ = true;
        header_ = std::make_unique<j2_header>();
    }
    for (;;) {
        if (codestream_found_) {
            // A cache-fed code-stream is read from its main-header data-bin,
            // which must have arrived whole before the header can be read.
            if (get_src() != nullptr && get_src()->get_cache() != nullptr && !select_codestream_bin(0, true))
                return false;
            header_complete_ = true;
            return true;
        }
        // A box left open by an earlier call is taken up again; the next one is opened only when
        // none is open.
        if (!exists() && !open_next())
            return false;
        const std::uint32_t type = get_box_type();
        // A repeated file type or header box fails its flag test and falls through to the final
        // close, so the first one counts.
        if (type == jp2_box_type("ftyp") && !file_type_read_) {
            if (!contents_complete())
                return false;
            std::uint32_t brand = 0, minor = 0, entry = 0;
            bool jp2_compatible = false;
            read(brand);
            read(minor);
            // The compatibility list has no count: entries are read until the box yields no more.
            while (read(entry))
                jp2_compatible = jp2_compatible || entry == jp2_box_type("jp2 ");
            header_bytes_ += total_length();
            if (!close())
                ord_jp2_error("JP2 source contains a malformed file type box.");
            file_type_read_ = true;
            if (!jp2_compatible)
                ord_jp2_error("JP2 source contains a file type box whose compatibility list does not include JP2.");
        } else if (type == jp2_box_type("jp2h") && !header_read_) {
            // Reading closes the box: its length is taken first.
            const std::int64_t length = total_length();
            if (!contents_complete() || !header_->read_jp2h(this))
                return false;
            header_bytes_ += length;
            header_read_ = true;
        } else if (type == jp2_codestream_4cc) {
            if (!file_type_read_ || !header_read_)
                ord_jp2_error("A contiguous codestream box has been encountered within the JP2 source without first "
                              "finding both the file-type box and the image header box.");
            // The box is left open on purpose, as the code-stream is read through it. The next
            // turn of the loop does the cache check and finishes.
            codestream_found_ = true;
        } else
            close();
    }
}

jp2_dimensions jp2_source::access_dimensions()
{
    // The handle points into header_, so it must not be used after the source is destroyed or
    // opened afresh. The other access methods work alike.
    return jp2_dimensions(header_read_ ? &header_->dimensions : nullptr);
}

jp2_colour jp2_source::access_colour()
{
    return jp2_colour(header_read_ ? &header_->colour : nullptr);
}

jp2_palette jp2_source::access_palette()
{
    return jp2_palette(header_read_ ? &header_->palette : nullptr);
}

jp2_channels jp2_source::access_channels()
{
    return jp2_channels(header_read_ ? &header_->channels : nullptr, 0, 0);
}

jp2_resolution jp2_source::access_resolution()
{
    return jp2_resolution(header_read_ ? &header_->resolution : nullptr);
}
