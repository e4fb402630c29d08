#pragma once
// A baseline JP2 file read without the JPX machinery: the source walks the
// top-level boxes, checks the signature and file-type boxes, reads the JP2
// header box into its header objects and stops open on the contiguous
// code-stream box, through which the code-stream is then read.

#include <cstdint>
#include <memory>

#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_palette.h"
#include "orr/jp2/jp2_resolution.h"

struct j2_header;

class jp2_source : public jp2_input_box {
public:
    jp2_source();
    // Frees the header objects, then closes as a box does.
    ~jp2_source() override;

    // A JP2 source is never a sub-box.
    bool open(jp2_input_box*) override { return false; }
    // Opens the box at `locator`; a source other than the one last opened
    // on (or reopened since) starts the header afresh.
    bool open(jp2_family_src* src, jp2_locator locator = jp2_locator()) override;
    // True once the header has been read and the source stands open on the
    // code-stream box; false while the data is not yet available.
    bool read_header();

    // Total length of the signature, file-type and JP2 header boxes read.
    std::int64_t get_header_bytes() const { return header_bytes_; }
    // Empty handles until the JP2 header box has been read.
    jp2_dimensions access_dimensions();
    jp2_colour access_colour();
    jp2_palette access_palette();
    jp2_channels access_channels();
    jp2_resolution access_resolution();

private:
    bool signature_read_ = false;
    bool file_type_read_ = false;
    bool header_read_ = false;
    bool codestream_found_ = false;
    bool header_complete_ = false;
    std::unique_ptr<j2_header> header_;
    std::int64_t header_bytes_ = 0;
    jp2_family_src* bound_src_ = nullptr;
    int bound_open_count_ = 0;
};
