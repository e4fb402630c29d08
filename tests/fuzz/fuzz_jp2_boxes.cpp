// Walks every box of arbitrary bytes as a JP2-family file, descending into the
// super-boxes down to the nesting limit, and reads each header box it meets
// with the codec's header objects, then binds a JP2 header's objects together
// as a reader does. Codec errors (the thrown integer) are expected; anything
// else (a crash, a sanitizer report, another exception) is a finding. The
// same bytes are walked once more through a source that cannot seek, and read
// by the plain JP2 source, whose header is then written again by the plain
// JP2 target. Every box that is read is also described by the box
// textualizer, from a copy of the open box, and a header's colour description
// builds a colour converter that converts a few lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orr/jp2/j2_component_map.h"
#include "orr/jp2/jp2_box_textualizer.h"
#include "orr/jp2/jp2_channels.h"
#include "orr/jp2/jp2_colour.h"
#include "orr/jp2/jp2_data_references.h"
#include "orr/jp2/jp2_dimensions.h"
#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jp2_palette.h"
#include "orr/jp2/jp2_resolution.h"
#include "orr/jp2/jp2_source.h"
#include "orr/jp2/jp2_srgb_converter.h"
#include "orr/jp2/jp2_target.h"
#include "orr/jp2/jpx_box_textualizers.h"
#include "orr/orr_message.h"
#include "orr/samples/orr_sample_line.h"
#include "orr/samples/orr_sample_pool.h"

namespace {

class BytesSource : public orr_compressed_source {
public:
    BytesSource(const std::uint8_t* data, std::size_t size, bool seekable)
        : data_(data), size_(static_cast<std::int64_t>(size)), seekable_(seekable)
    {
    }
    int get_capabilities() override { return seekable_ ? 3 : 1; }
    int read(std::uint8_t* buf, int n) override
    {
        const std::int64_t got = std::clamp<std::int64_t>(size_ - pos_, 0, n);
        if (got > 0)
            std::memcpy(buf, data_ + pos_, static_cast<std::size_t>(got));
        pos_ += got;
        return static_cast<int>(got);
    }
    bool seek(std::int64_t offset) override
    {
        if (!seekable_)
            return false;
        pos_ = std::clamp<std::int64_t>(offset, 0, size_);
        return true;
    }
    std::int64_t get_pos() override { return pos_; }

private:
    const std::uint8_t* data_;
    std::int64_t size_;
    bool seekable_;
    std::int64_t pos_ = 0;
};

// Converts lines of every sample value with a converter built from `colour`,
// in both table precisions.
void convert_with(const j2_colour& colour)
{
    orr_sample_pool pool;
    pool.reset();
    orr_sample_line lines[4];
    constexpr int width = 64;
    for (orr_sample_line& l : lines)
        l.pre_create(&pool, width, false, true);
    pool.finalize();
    for (orr_sample_line& l : lines)
        l.create();
    for (bool wide : {false, true}) {
        jp2_srgb_converter conv;
        if (!conv.init(jp2_colour(const_cast<j2_colour*>(&colour)), wide, wide))
            continue;
        for (int start = -32768; start < 32768; start += 4 * width) {
            for (int c = 0; c < 4; ++c)
                for (int i = 0; i < width; ++i)
                    lines[c].get_buf16()[i] = static_cast<std::int16_t>(start + 4 * i + c);
            conv.convert(lines[0]);
            conv.convert(lines[0], lines[1], lines[2], lines[3], width - (start & 7));
        }
    }
}

// The header objects of one JP2 header box.
struct Header {
    j2_dimensions dims;
    j2_palette palette;
    j2_component_map map;
    j2_channels channels;
    j2_colour colour;
    j2_resolution resolution;
    bool have_cmap = false;

    void convert_lines()
    {
        if (colour.initialized)
            convert_with(colour);
    }

    void bind()
    {
        dims.finalize();
        palette.finalize();
        map.finalize(&dims, &palette);
        if (colour.initialized)
            channels.finalize(colour.num_colours, false);
        channels.resolve_cmap_channels(&map, 0);
        colour.finalize(&channels);
        convert_lines();
        jp2_channels ch(&channels);
        for (int c = 0; c < ch.get_num_colours(); ++c) {
            int comp, lut, cs;
            std::int32_t key;
            ch.get_colour_mapping(c, comp, lut, cs);
            ch.get_opacity_mapping(c, comp, lut, cs);
            ch.get_chroma_key(c, key);
        }
    }
};

constexpr std::uint32_t type(const char (&t)[5])
{
    return jp2_box_type(t);
}

bool is_super(std::uint32_t t)
{
    return t == type("jp2h") || t == type("jpch") || t == type("jplh") || t == type("asoc") || t == type("uinf") ||
           t == type("cgrp") || t == type("ftbl") || t == type("comp") || t == type("jclx");
}

const jp2_box_textualizer& textualizer()
{
    static jp2_box_textualizer t;
    static const bool attached = [] {
        jp2_add_box_textualizers(t);
        return jpx_add_box_textualizers(t);
    }();
    (void)attached;
    return t;
}

// Reads one box (open on entry, closed on return or by the error).
void read_box(jp2_input_box& box, Header& h)
{
    {
        jp2_input_box copy;
        copy.fork(&box);
        orr_message text;
        text.set_hex_mode((box.get_box_type() & 1) != 0);
        textualizer().describe_box(&copy, text, true, -1);
    }
    const std::uint32_t t = box.get_box_type();
    if (t == type("ihdr"))
        jp2_dimensions(&h.dims).read_ihdr_box(&box);
    else if (t == type("bpcc"))
        jp2_dimensions(&h.dims).read_bpcc_box(&box);
    else if (t == type("colr") && !h.colour.initialized)
        jp2_colour(&h.colour).read_colr_box(box);
    else if (t == type("pclr"))
        jp2_palette(&h.palette).read_pclr_box(box);
    else if (t == type("cmap"))
        h.map.read_cmap_box(box);
    else if (t == type("cdef") || t == type("opct"))
        h.channels.read_cdef_opct_box(box);
    else if (t == type("res "))
        jp2_resolution(&h.resolution).read_res_box(box);
    else if (t == type("dtbl")) {
        j2_data_references refs;
        refs.read_dtbl_box(box);
        jp2_data_references handle(&refs);
        for (int i = 0; i <= handle.get_num_urls(); ++i)
            handle.get_file_url(i);
    }
}

// Walks the sub-boxes of an open super-box; a JP2 header's objects are then
// bound together.
void walk(jp2_input_box& super, bool header)
{
    if (super.get_depth() >= JP2_MAX_BOX_DEPTH)
        return;
    Header h;
    jp2_input_box sub;
    for (bool open = sub.open(&super); open; open = sub.open_next()) {
        try {
            if (is_super(sub.get_box_type()))
                walk(sub, false);
            else
                read_box(sub, h);
        } catch (int) {
        }
        sub.close();
        if (!super.exists())
            return;
    }
    if (header)
        try {
            h.bind();
        } catch (int) {
        }
}

void walk_file(const std::uint8_t* data, std::size_t size, bool seekable)
{
    BytesSource source(data, size, seekable);
    jp2_family_src src;
    src.open(&source);
    jp2_input_box box;
    try {
        for (bool open = box.open(&src, jp2_locator()); open; open = box.open_next()) {
            try {
                const std::uint32_t t = box.get_box_type();
                if (t == type("jp2h")) {
                    if (box.bytes_left() >= 0 && box.bytes_left() < 4096)
                        box.hold_in_memory(4096);
                    walk(box, true);
                } else if (is_super(t))
                    walk(box, false);
                else {
                    Header h;
                    read_box(box, h);
                }
            } catch (int) {
            }
            box.close();
        }
    } catch (int) {
    }
}

void read_plain(const std::uint8_t* data, std::size_t size)
{
    BytesSource source(data, size, true);
    jp2_family_src src;
    src.open(&source);
    jp2_source jp2;
    try {
        if (!jp2.open(&src) || !jp2.read_header())
            return;
        std::uint8_t buf[4096];
        while (jp2.read(buf, sizeof(buf)) > 0) {
        }
        jp2_family_tgt tgt;
        tgt.open(std::int64_t(0));
        jp2_target target;
        target.open(&tgt);
        target.access_dimensions().copy(jp2.access_dimensions());
        target.access_colour().copy(jp2.access_colour());
        target.access_palette().copy(jp2.access_palette());
        target.access_channels().copy(jp2.access_channels());
        target.access_resolution().copy(jp2.access_resolution());
        target.write_header();
    } catch (int) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    walk_file(data, size, true);
    walk_file(data, size, false);
    read_plain(data, size);
    return 0;
}
