/*
 * Collects the code-streams, layers, composition and metadata of a JPX file in one shared
 * jpx_target_state and writes them out as boxes. The first header call finalizes what was
 * collected, takes file-wide defaults from the first code-stream and the first layer, and writes
 * the opening boxes; the header box of a code-stream or layer then mostly records what differs
 * from those defaults. Header and metadata writing can stop at a breakpoint with a box left open,
 * and the caller repeats the call until it returns null. Code-stream data and fragment tables are
 * accepted once the headers have started and no header sequence is pending. Closing ends pending
 * packed data, judges completeness and writes the data-reference table last.
 */
#include "orr/jp2/jpx_write/jpx_target.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jp2_input_box.h"
#include "orr/jp2/jpx_meta/ord_jpx_meta.h"
#include "orr/jp2/jpx_write/ord_jpx_meta_write.h"
#include "orr/jp2/jpx_write/ord_jpx_target.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

// Shared by the two calls that place code-stream data; both test that headers have started and
// that no header sequence is still in progress.
const char* const kOpenStreamTooEarly =
    "You may not call `jpx_codestream_target::open_stream' or `jpx_codestream_target::write_fragment_table' until "
    "after the JPX file header has been written using `jpx_target::write_headers'.";

// Rounds up for a positive den: 641 / 2 becomes (641 + 1) / 2 = 321. For num <= 0 the integer
// division truncates towards zero, which already is the ceiling, so -3 / 2 gives -1.
std::int64_t ceil_div(std::int64_t num, std::int64_t den)
{
    return num > 0 ? (num + den - 1) / den : num / den;
}

} // namespace

// ---------------------------------------------------------------------------
// Top-level boxes

std::int64_t jpx_target_state::open_top_box(jp2_output_box* box, std::uint32_t type, int simulation)
{
    // These calls run before the position is read further down, so whatever they still write lies
    // ahead of the new box. The first one raises an error if a code-stream box was left open.
    finish_open_stream();
    finish_packer();
    close_mdat();
    if (simulation != sim_mode) {
        // Measuring starts again from where the file stands; the mode is
        // remembered, so boxes simulated one after the other lie one after
        // the other.
        next_to_write_sim = -1;
        sim_tgt.close();
        // The simulated target starts at the real file's present length, so simulated positions
        // match those the real boxes would get: with 5000 bytes written, the first simulated box
        // is reported at 5000.
        if (simulation != 0)
            sim_tgt.open(tgt->get_bytes_written());
        sim_mode = simulation;
    }
    // open_top keeps pointing at the last box after that box has closed, so the box object must
    // outlive the next call. The callers here pass member boxes, not locals.
    if (open_top != nullptr && open_top->exists())
        ord_jp2_error("Attempting to open a new top-level box within a JPX file, while another top-level box is "
                      "already open!");
    jp2_family_tgt* to = simulation == 0 ? tgt : &sim_tgt;
    // Read before the box is opened, so the returned value is where the box itself begins, not
    // where its content begins.
    const std::int64_t pos = to->get_bytes_written();
    box->open(to, type);
    open_top = box;
    return pos;
}

// A simulated pass moves a counter of its own and leaves next_to_write alone, so measuring
// containers does not make the real pass skip them.
void jpx_target_state::advance_container_cursor(int simulation)
{
    if (simulation == 0)
        ++next_to_write;
    else
        next_to_write_sim = static_cast<std::int64_t>(container_cursor(simulation)) + 1;
}

// Ends the bookkeeping for the code-stream opened last. Closing its box is the caller's job; this
// only checks that it happened and, for a packed code-stream, records where the data went.
void jpx_target_state::finish_open_stream()
{
    if (open_stream == nullptr)
        return;
    if (open_stream->stream.exists())
        ord_jp2_error("Attempting to open a new top-level box or a new code-stream, while another contiguous "
                      "code-stream box is still open.  After a call to `jpx_codestream_target::open_stream', you "
                      "must be sure to finish writing the code-stream and close the box, before attempting to open "
                      "another one, close the `jpx_target' object or invoke its `write_headers' or `write_metadata' "
                      "function.");
    jpx_codestream_target_state* done = open_stream;
    // Cleared before the placement below, so that a nested call to this function returns at once
    // instead of handling the same code-stream twice.
    open_stream = nullptr;
    // A packed_pos of -1 means the code-stream had its own box. Otherwise the length is measured
    // up to the present end of the file, so nothing else may be written between closing the stream
    // and this point: a start of 1200 and an end of 5200 give a fragment of 4000 bytes at 1200.
    if (done->packed_pos >= 0) {
        // The code-stream lies in "mdat" without a box of its own; its
        // place is recorded as a one-fragment table.
        jpx_fragment_list where;
        where.add_fragment(0, done->packed_pos, tgt->get_bytes_written() - done->packed_pos);
        done->packed_pos = -1;
        place_packed(where);
    }
}

// Looks among the top-level code-streams only. An index outside the list, negative ones included,
// gives null, which lets a layer go on to search its container. The list keeps ownership of the
// result.
jpx_codestream_target_state* jpx_target_state::find_codestream(int index)
{
    if (index < 0 || index >= static_cast<int>(codestreams.size()))
        return nullptr;
    return codestreams[static_cast<std::size_t>(index)].get();
}

// ---------------------------------------------------------------------------
// Code-stream targets

void jpx_codestream_target_state::finalize()
{
    if (finalized)
        return;
    finalized = true;
    // The component map is finalized from the dimensions and the palette, so both must be settled
    // first.
    dimensions.finalize();
    palette.finalize();
    component_map.finalize(&dimensions, &palette);
}

// Returns null when the box is complete, or the open box when a breakpoint is set. In that case
// the caller may add boxes of its own, and the next call in the same mode closes the box and
// returns null.
jp2_output_box* jpx_codestream_target_state::write_header(jp2_output_box* super_box, int simulation)
{
    if (header_mode != simulation) {
        // A box left open at a breakpoint goes where it was opened; the
        // header is written again in this mode.
        if (jpch.exists())
            jpch.close();
        header_written = false;
        header_mode = simulation;
    }
    // A box still open in the same mode means the last call stopped at the breakpoint with the
    // content already written, so closing it is all that remains.
    if (jpch.exists()) { // resumed after a breakpoint
        jpch.close();
        header_written = true;
        return nullptr;
    }
    jpx_target_state& t = *owner;
    if (super_box != nullptr)
        jpch.open(super_box, jp2_box_type("jpch"));
    else
        t.open_top_box(&jpch, jp2_box_type("jpch"), simulation);
    // The defaults in the target were copied from code-stream 0, so a code-stream with the same
    // dimensions leaves this box out.
    if (!dimensions.compare(&t.dimensions))
        dimensions.save_box(&jpch);
    // With a default palette in the file, the palette and the map are each compared with the
    // default and saved where they differ. Without one there is nothing to compare against, and
    // both go straight to save_box.
    if (t.palette.num_luts > 0) {
        if (!palette.compare(&t.palette))
            palette.save_box(&jpch);
        if (!component_map.compare(&t.component_map))
            component_map.save_box(&jpch, true);
    } else {
        palette.save_box(&jpch);
        component_map.save_box(&jpch);
    }
    // header_written stays false here, so write_headers comes back to this code-stream on its next
    // call instead of passing over it.
    if (have_breakpoint)
        return &jpch;
    jpch.close();
    header_written = true;
    return nullptr;
}

int jpx_codestream_target::get_codestream_id() const
{
    return state_->index;
}

// An empty handle gives an interface built on null, so asking an unset target for its parts does
// not dereference the missing state. The other accessors written this way follow the same rule.
jp2_dimensions jpx_codestream_target::access_dimensions()
{
    return jp2_dimensions(state_ ? &state_->dimensions : nullptr);
}

jp2_palette jpx_codestream_target::access_palette()
{
    return jp2_palette(state_ ? &state_->palette : nullptr);
}

// Hands out the live list, so entries added through it count in the emptiness tests of open_stream
// and write_fragment_table.
jpx_fragment_list* jpx_codestream_target::access_fragment_list()
{
    return state_ ? &state_->fragments : nullptr;
}

jp2_output_box* jpx_codestream_target::access_stream()
{
    return state_ ? &state_->stream : nullptr;
}

// With a null url_or_path the index stays 0, the same index finish_open_stream uses for data lying
// in this file. Otherwise the URL goes into the list shared by the whole target, and the fragment
// keeps just its index there.
void jpx_codestream_target::add_fragment(const char* url_or_path, std::int64_t offset, std::int64_t length,
                                         bool is_path)
{
    jp2_data_references refs(&state_->owner->data_references);
    int idx = 0;
    if (url_or_path != nullptr)
        idx = is_path ? refs.add_file_url(url_or_path) : refs.add_url(url_or_path);
    state_->fragments.add_fragment(idx, offset, length);
}

jp2_output_box* jpx_codestream_target::open_stream()
{
    jpx_target_state& t = *state_->owner;
    if (!t.headers_started || t.write_headers_in_progress)
        ord_jp2_error(kOpenStreamTooEarly);
    // A code-stream is written either as data or as references to fragments. Pending references
    // therefore rule out opening a stream until write_fragment_table has emptied the list.
    if (!state_->fragments.is_empty())
        ord_jp2_error("You may not call `open_stream' on a `jpx_codestream_target' object to which one or more "
                      "codestream fragment references have already been added.");
    if (state_->stream.exists())
        ord_jp2_error("You may not call `open_stream' on a `jpx_codestream_target' object before closing any "
                      "existing open box obtained via a previous call to `open_stream'.");
    state_->check_write(true);
    // Called here directly because the packing branch does not pass through open_top_box. The
    // previous packed code-stream must be measured before this one adds bytes to the file.
    t.finish_open_stream();
    if (t.packing_applies()) {
        t.open_mdat();
        state_->stream.open(&t.mdat, jp2_codestream_4cc, false, true);
        // Taken after the box is opened, so whatever open_mdat wrote is not counted as code-stream
        // data. finish_open_stream subtracts this value to get the length.
        state_->packed_pos = t.tgt->get_bytes_written();
    } else
        t.open_top_box(&state_->stream, jp2_codestream_4cc);
    state_->count_write();
    // Remembered so that the next code-stream or top-level box ends this one through
    // finish_open_stream.
    t.open_stream = state_;
    return &state_->stream;
}

void jpx_codestream_target::write_fragment_table()
{
    jpx_target_state& t = *state_->owner;
    if (!t.headers_started || t.write_headers_in_progress)
        ord_jp2_error(kOpenStreamTooEarly);
    if (state_->stream.exists())
        ord_jp2_error("You may not call `write_fragment_table' on a `jpx_codestream_target' object before closing "
                      "any existing open box obtained via a previous call to `open_stream'.");
    state_->check_write(false);
    if (state_->fragments.is_empty())
        ord_jp2_error("You must not call `jpx_codestream_target::write_fragment_table' without first adding one or "
                      "more references to codestream fragments.");
    // The URL indices are checked before the table is written, so a bad reference is met while the
    // file has no trace of this table.
    ord_check_fragment_urls(state_->fragments, t.data_references);
    t.write_fragment_table(state_->fragments);
    // Emptied once written, so a later table starts afresh and the test in open_stream no longer
    // sees these references.
    state_->fragments.reset();
    state_->count_write();
}

// The two parameters are not interpreted here; write_headers hands them back with the open box so
// the caller can tell which breakpoint was reached. addr_param is kept as a bare pointer, so its
// target must live as long as the caller means to use it.
void jpx_codestream_target::set_breakpoint(int i_param, void* addr_param)
{
    state_->have_breakpoint = true;
    state_->i_param = i_param;
    state_->addr_param = addr_param;
}

// Copies the dimensions, and the palette if the source has lookup tables. The component map is not
// copied; it is left to finalize and to the layers that assign channels to it.
void jpx_codestream_target::copy_attributes(jpx_codestream_source src)
{
    jp2_dimensions(&state_->dimensions).copy(src.access_dimensions(true));
    const jp2_palette palette = src.access_palette();
    if (palette.get_num_luts() > 0)
        jp2_palette(&state_->palette).copy(palette);
}

// ---------------------------------------------------------------------------
// Layer targets

j2_colour* jpx_layer_target_state::colour(int which)
{
    return colours.get(which);
}

bool jpx_layer_target_state::finalize()
{
    // Repeated calls return the answer worked out the first time, so calling again adds no further
    // registration records. The code-streams must be finalized before the first call because their
    // sizes are read below.
    if (finalized)
        return needs_creg;
    finalized = true;
    resolution.finalize();
    int colour_channels = 0;
    for (int i = 0; i < colours.size(); ++i) {
        const int n = colour(i)->num_colours;
        // A count of 0 says nothing about the channels and is passed over. The other counts must
        // agree: 3, 0, 3 is accepted, while 3 and 1 is refused.
        if (n == 0)
            continue;
        if (colour_channels != 0 && n != colour_channels)
            ord_jp2_error("The `jpx_layer_target::add_colour' function has been used to add multiple colour "
                          "descriptions for a JPX compositing layer, but not all colour descriptions have the same "
                          "number of colour channels.");
        colour_channels = n;
    }
    channels.finalize(colour_channels, true);

    // Nothing was registered for this layer, so a density of 1 by 1 is used, which makes the size
    // below equal to the code-stream size for a sampling of 1.
    if (denominator.y == 0 || denominator.x == 0)
        denominator = orr_coords(1, 1);
    for (int c = 0; c < channels.num_colours; ++c)
        for (int f = 0; f < 3; ++f) {
            // The three slots hold the code-stream used for colour, opacity and premultiplied
            // opacity; a negative value marks a slot as unused. A code-stream in use but never
            // registered gets a record whose sampling equals the denominator, a scale of one to
            // one.
            const int cs = channels.channels[static_cast<std::size_t>(c)].codestream_idx[f];
            if (cs < 0)
                continue;
            bool found = false;
            for (const jpx_registration_record& r : registration)
                found = found || r.codestream == cs;
            if (!found) {
                jpx_registration_record r;
                r.codestream = cs;
                r.sampling = denominator;
                registration.push_back(r);
            }
        }
    // The opposite check: each registered code-stream must serve some channel. Past this loop the
    // registration list matches the code-streams in use, so the steps below can walk it instead of
    // the channels.
    for (const jpx_registration_record& r : registration) {
        bool used = false;
        for (int c = 0; c < channels.num_colours; ++c)
            for (int f = 0; f < 3; ++f)
                used = used || channels.channels[static_cast<std::size_t>(c)].codestream_idx[f] == r.codestream;
        if (!used) {
            const std::string text =
                "Registration information has been supplied via the `jpx_layer_target::set_codestream_registration' "
                "for a codestream which is not used by any channel defined for the compositing layer in question!  "
                "The codestream in question has (zero-based) index " +
                std::to_string(r.codestream) + " and the compositing layer has (zero-based) index " +
                std::to_string(index) + ".";
            ord_jp2_error(text.c_str());
        }
    }

    // The layer covers the area common to its code-streams, hence the minimum. With denominator 2,
    // a width of 1000 at sampling 1 and alignment 3 gives 1003, a width of 500 at sampling 2 gives
    // 1000, and the layer is 1000 / 2 = 500 wide. The products are formed in 64 bits so they
    // cannot overflow.
    std::int64_t h = INT64_MAX, w = INT64_MAX;
    for (const jpx_registration_record& r : registration) {
        // No registration is needed when layer n uses just code-stream n at full scale with no
        // offset. Layer 2 on code-stream 2 passes; layer 2 on code-stream 0 needs the box.
        if (r.codestream != index || r.sampling != denominator || r.alignment.y != 0 || r.alignment.x != 0)
            needs_creg = true;
        jpx_codestream_target_state* cs = owner->find_codestream(r.codestream);
        // A layer inside a container may use top-level code-streams as well as those of its own
        // container, so the top level is searched first.
        if (cs == nullptr && container != nullptr)
            cs = container->find_codestream(r.codestream);
        if (cs == nullptr)
            ord_jp2_error("Application has configured a JPX compositing layer box which utilizes a non-existent "
                          "codestream!");
        channels.assign_cmap_channels(&cs->component_map, r.codestream);
        h = std::min(h, std::int64_t(cs->dimensions.size.y) * r.sampling.y + r.alignment.y);
        w = std::min(w, std::int64_t(cs->dimensions.size.x) * r.sampling.x + r.alignment.x);
    }
    // Without any registration h and w still hold INT64_MAX, so the size is left as it was.
    if (!registration.empty())
        size = orr_coords(static_cast<std::int32_t>(ceil_div(h, denominator.y)),
                          static_cast<std::int32_t>(ceil_div(w, denominator.x)));
    // Colours come last because they are finalized against the channels, which the loop above may
    // still have changed.
    for (int i = 0; i < colours.size(); ++i)
        colour(i)->finalize(&channels);
    return needs_creg;
}

// Follows the same stop-and-resume protocol as the code-stream header. write_creg is decided for
// the file as a whole, so a layer that needs no registration itself may still get the box.
jp2_output_box* jpx_layer_target_state::write_header(bool write_creg, jp2_output_box* super_box, int simulation)
{
    if (header_mode != simulation) {
        if (jplh.exists())
            jplh.close();
        header_written = false;
        header_mode = simulation;
    }
    if (jplh.exists()) { // resumed after a breakpoint
        jplh.close();
        header_written = true;
        return nullptr;
    }
    jpx_target_state& t = *owner;
    if (super_box != nullptr)
        jplh.open(super_box, jp2_box_type("jplh"));
    else
        t.open_top_box(&jplh, jp2_box_type("jplh"), simulation);
    // A single description without a match among the defaults causes the whole set to be written,
    // not just that one: with defaults A and B, a layer with A and C gets a group holding A and C.
    // A layer with no descriptions gets no group.
    bool all_default = true;
    for (int i = 0; i < colours.size() && all_default; ++i) {
        bool found = false;
        for (const auto& d : t.colours)
            found = found || colour(i)->compare(d.get());
        all_default = found;
    }
    if (!all_default) {
        jp2_output_box cgrp;
        cgrp.open(&jplh, jp2_box_type("cgrp"));
        for (int i = 0; i < colours.size(); ++i)
            colour(i)->save_box(&cgrp);
        cgrp.close();
    }
    // The file-wide channels are not filled from layer 0 when that layer has a chroma key, so this
    // comparison can fail for layer 0 too and put its channels into its own header.
    if (!channels.compare(&t.channels))
        channels.save_box(&jplh, index == 0);
    if (write_creg) {
        jp2_output_box creg;
        creg.open(&jplh, jp2_box_type("creg"));
        // The horizontal value goes first in the box, whereas orr_coords takes the vertical one
        // first. Swapping the two writes would exchange the axes.
        creg.write(static_cast<std::uint16_t>(denominator.x));
        creg.write(static_cast<std::uint16_t>(denominator.y));
        for (const jpx_registration_record& r : registration) {
            // A container's own code-streams are numbered as if the
            // container followed the top-level code-streams directly.
            std::int64_t written_idx = r.codestream;
            // With 2 top-level code-streams and a container whose first code-stream is 6, index 7
            // is written as 2 + 7 - 6 = 3, while top-level index 1 stays 1. An index that is
            // neither at the top level nor in this layer's container becomes -1 and is refused
            // below.
            if (r.codestream >= static_cast<int>(t.codestreams.size()))
                written_idx = container != nullptr && container->find_codestream(r.codestream) != nullptr
                                  ? std::int64_t(container->top_codestreams) + r.codestream -
                                        container->first_codestream
                                  : -1;
            if (written_idx < 0)
                ord_jp2_error("Use of inaccessible codestream from within a compositing layer!  You may be "
                              "receiving this error because a top-level compositing layer has referenced a "
                              "non-existent codestream or one that is not found at the top-level of the file.  You "
                              "may also be receiving this error because a compositing layer found within a JPX "
                              "container has referenced a codestream that lies neither at the top-level of the file "
                              "nor within the same container.");
            // Checked before the casts below cut the values to 16 and 8 bits. Records filled in by
            // finalize never went through set_codestream_registration: with a denominator of 300
            // they carry a sampling of 300, which is refused here.
            if (written_idx > 65535 || r.sampling.x < 1 || r.sampling.x > 255 || r.sampling.y < 1 ||
                r.sampling.y > 255 || r.alignment.x >= denominator.x || r.alignment.y >= denominator.y)
                ord_jp2_error("One or more codestreams registration parameters supplied using "
                              "`jpx_layer_target::set_codestream_registration' cannot be recorded in a legal JPX "
                              "Codestream Registration (creg) box.");
            creg.write(static_cast<std::uint16_t>(written_idx));
            const std::uint8_t b[4] = {static_cast<std::uint8_t>(r.sampling.x), static_cast<std::uint8_t>(r.sampling.y),
                                       static_cast<std::uint8_t>(std::min(r.alignment.x, 255)),
                                       static_cast<std::uint8_t>(std::min(r.alignment.y, 255))};
            creg.write(b, 4);
        }
        creg.close();
    }
    // Exact comparison of the ratios works because the defaults were copied from layer 0 after it
    // was finalized; a layer given the same settings leaves the box out.
    const j2_resolution& d = t.resolution;
    if (resolution.display_ratio != d.display_ratio || resolution.capture_ratio != d.capture_ratio ||
        resolution.display_res != d.display_res || resolution.capture_res != d.capture_res)
        resolution.save_box(&jplh);
    if (have_breakpoint)
        return &jplh;
    jplh.close();
    header_written = true;
    return nullptr;
}

int jpx_layer_target::get_layer_id() const
{
    return state_->index;
}

jp2_channels jpx_layer_target::access_channels()
{
    return jp2_channels(state_ ? &state_->channels : nullptr);
}

jp2_resolution jpx_layer_target::access_resolution()
{
    return jp2_resolution(state_ ? &state_->resolution : nullptr);
}

jp2_colour jpx_layer_target::access_colour(int which)
{
    return jp2_colour(state_ ? state_->colour(which) : nullptr);
}

jp2_colour jpx_layer_target::add_colour(int precedence, std::uint8_t approx)
{
    // Tested before the entry is created, so a refused call adds no half-filled description.
    // approx is unsigned and needs no lower bound.
    if (precedence < -128 || precedence > 127 || approx > 4)
        ord_jp2_error("Invalid `precedence' or `approx' parameter supplied to `jpx_layer_target::add_colour'.  Legal "
                      "values for the precedence parameter must lie in the range -128 to +127, while legal values for "
                      "the approximation level parameter are 0, 1, 2, 3 and 4.");
    j2_colour* c = state_->colours.add();
    c->precedence = precedence;
    c->approx = approx;
    return jp2_colour(c);
}

void jpx_layer_target::set_codestream_registration(int codestream_idx, orr_coords alignment, orr_coords sampling,
                                                   orr_coords denominator)
{
    jpx_layer_target_state& s = *state_;
    // A denominator of 0 by 0 means none has been given yet; the first call fixes it for the layer
    // and later calls must repeat it.
    if (s.denominator.y == 0 && s.denominator.x == 0)
        s.denominator = denominator;
    else if (s.denominator != denominator)
        ord_jp2_error("The denominator values supplied via all calls to `jpx_layer_target::set_codestream_registration' "
                      "within the same compositing layer must be identical.  This is because the codestream "
                      "registration (creg) box can record only one denominator (point density) to be shared by all "
                      "the codestream sampling and alignment parameters.");
    if (denominator.y < 1 || denominator.y > 65535 || denominator.x < 1 || denominator.x > 65535 ||
        alignment.y < 0 || alignment.y > 255 || alignment.y >= denominator.y || alignment.x < 0 ||
        alignment.x > 255 || alignment.x >= denominator.x || sampling.y < 1 || sampling.y > 255 || sampling.x < 1 ||
        sampling.x > 255)
        ord_jp2_error("Illegal alignment or sampling parameters passed to "
                      "`jpx_layer_target::set_codestream_registration'.  The alignment offset and sampling numerator "
                      "values must be non-negative (non-zero for sampling factors) and no larger than 255; moreover, "
                      "the alignment offsets must be strictly less than the denominator (point density) values and "
                      "the common sampling denominator must lie be in the range 1 to 65535.");
    // A second call for the same code-stream replaces the earlier values, which keeps the list at
    // one record per code-stream.
    for (jpx_registration_record& r : s.registration)
        if (r.codestream == codestream_idx) {
            r.alignment = alignment;
            r.sampling = sampling;
            return;
        }
    jpx_registration_record r;
    r.codestream = codestream_idx;
    r.alignment = alignment;
    r.sampling = sampling;
    s.registration.push_back(r);
}

// Works as for code-streams: write_headers returns the open layer header box along with these two
// values.
void jpx_layer_target::set_breakpoint(int i_param, void* addr_param)
{
    state_->have_breakpoint = true;
    state_->i_param = i_param;
    state_->addr_param = addr_param;
}

void jpx_layer_target::copy_attributes(jpx_layer_source src)
{
    for (int n = 0;; ++n) {
        const jp2_colour c = src.access_colour(n);
        if (!c.exists())
            break;
        // Goes through add_colour, so the source's precedence and approximation level pass the
        // same range test, and the copies are added after any descriptions the layer already has.
        add_colour(c.get_precedence(), static_cast<std::uint8_t>(c.get_approximation_level())).copy(c);
    }
    jp2_resolution(&state_->resolution).copy(src.access_resolution());
    // The channels are taken through the source's handle, which gives each
    // channel's code-stream as the file numbers it.
    const jp2_channels from = src.access_channels();
    jp2_channels to = access_channels();
    to.init(from.get_num_colours());
    for (int c = 0; c < from.get_num_colours(); ++c) {
        int comp = 0, lut = 0, cs = 0;
        // Each getter reports whether the mapping exists and fills the same three variables, so
        // its setter must follow directly, before the next getter runs.
        if (from.get_colour_mapping(c, comp, lut, cs))
            to.set_colour_channel(c, comp, lut, cs);
        if (from.get_opacity_mapping(c, comp, lut, cs))
            to.set_opacity_channel(c, comp, lut, cs);
        if (from.get_premult_mapping(c, comp, lut, cs))
            to.set_premult_channel(c, comp, lut, cs);
        std::int32_t key = 0;
        if (from.get_chroma_key(c, key))
            to.set_chroma_key_value(c, key);
    }
    // The code-stream numbers must agree with those just given to the channels, as finalize
    // refuses a registration that no channel uses.
    for (int i = 0; i < src.get_num_codestreams(); ++i) {
        orr_coords alignment, sampling, denominator;
        src.get_codestream_registration(i, alignment, sampling, denominator);
        // The code-stream as the source's repetition numbers it (the
        // repetition is checked there).
        set_codestream_registration(src.get_codestream_id(i), alignment, sampling, denominator);
    }
}

// Looks at the registration list, not at the channels. Before finalize it knows just the
// code-streams registered explicitly; finalize adds those the channels use.
bool jpx_layer_target::uses_codestream(int codestream_idx) const
{
    for (const jpx_registration_record& r : state_->registration)
        if (r.codestream == codestream_idx)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// The header sequence

void jpx_target_state::record_codestream_features(const jpx_codestream_target_state* cs)
{
    jpx_compatibility_record& c = compatibility;
    const j2_dimensions& d = cs->dimensions;
    // Only code-stream 0 affects the two file-wide compatibility flags. Both start out true in
    // jpx_target::open and are merely cleared while features are recorded.
    const bool first = cs->index == 0;
    if (d.compression_type == 7) {
        // Any Part 2 capability outweighs the profile: profile 0 with no capabilities records
        // feature 3, but the same profile with a capability bit set records feature 6. Profiles
        // other than 0, 1 and 3 end up as feature 5.
        if (d.profile == 3 || d.part2_caps != 0) {
            c.record(6, true);
            c.default_feature[0] = false;
            if (first) {
                c.jp2_compatible = false;
                if (!d.is_jp2_compatible)
                    c.jpx_baseline = false;
            }
        } else if (d.profile == 0)
            c.record(3, true);
        else if (d.profile == 1)
            c.record(4, true);
        else
            c.record(5, true);
        // A set 0x8000 bit also makes part2_caps non-zero, so feature 84 is recorded in addition
        // to feature 6 from the branch above.
        if (d.part2_caps & 0x8000)
            c.record(84, true);
    } else {
        c.default_feature[0] = false;
        if (first)
            c.jp2_compatible = c.jpx_baseline = false;
        if (d.compression_type == 5)
            c.record(7, true);
    }
}

// Needs a finalized layer, because the registration list and channel assignments it reads are
// completed there. As with code-streams, the compatibility flags depend on index 0 alone.
void jpx_target_state::record_layer_features(jpx_layer_target_state* l)
{
    jpx_compatibility_record& c = compatibility;
    const bool first = l->index == 0;
    const j2_channels& ch = l->channels;
    if (!first)
        c.record(2, true);
    if (ch.uses_palette())
        c.record(42, true);
    bool opacity = false, premult = false;
    for (int i = 0; i < ch.num_colours; ++i) {
        opacity = opacity || ch.channels[static_cast<std::size_t>(i)].codestream_idx[1] >= 0;
        premult = premult || ch.channels[static_cast<std::size_t>(i)].codestream_idx[2] >= 0;
    }
    if (opacity)
        c.record(9, true);
    if (premult)
        c.record(10, true);
    if (ch.have_chroma_key) {
        c.record(11, true);
        if (first)
            c.jp2_compatible = false;
    }
    // More than one record means the layer combines several code-streams. One whose sampling
    // differs from the first is enough for feature 32, so the search stops there.
    if (l->registration.size() > 1) {
        c.record(21, true);
        if (first)
            c.jp2_compatible = c.jpx_baseline = false;
        for (const jpx_registration_record& r : l->registration)
            if (r.sampling != l->registration.front().sampling) {
                c.record(32, true);
                break;
            }
    }
    // Allows about one percent of deviation from 1: a ratio of 1.005 records nothing, 1.02 records
    // feature 62.
    const float ratio = l->resolution.display_ratio;
    if (ratio < 0.99F || ratio > 1.01F)
        c.record(62, true);
    // Only the description a reader would pick first must be decodable.
    int best = -1;
    // The strict comparison lets the earlier description win a tie: precedences 2, 5, 5 select
    // index 1.
    for (int i = 0; i < l->colours.size(); ++i)
        if (best < 0 || l->colour(i)->precedence > l->colour(best)->precedence)
            best = i;
    bool any_feature = false, any_jp2 = false;
    for (int i = 0; i < l->colours.size(); ++i) {
        const j2_colour* col = l->colour(i);
        // The interface class takes a non-const pointer; the cast serves queries and the
        // description is not changed through it.
        any_jp2 = any_jp2 || jp2_colour(const_cast<j2_colour*>(col)).is_jp2_space();
        const bool cie_default = jp2_colour(const_cast<j2_colour*>(col)).check_cie_default();
        int f = 0;
        // Turns the colour space number into a feature number. Spaces 14 and 19 have two features
        // each, chosen by whether the default CIE parameters are in use. A space not listed leaves
        // f at 0, so nothing is recorded for it.
        switch (col->space) {
        case 0: f = 47; break;
        case 1: f = 49; break;
        case 3: f = 50; break;
        case 4: f = 51; break;
        case 9: f = 52; break;
        case 11: f = 54; break;
        case 12: f = 55; break;
        case 13: f = 53; break;
        case 14: f = cie_default ? 56 : 57; break;
        case 15: f = 48; break;
        case 16: f = 45; break;
        case 17: f = 46; break;
        case 18: f = 70; break;
        case 19: f = cie_default ? 58 : 59; break;
        case 20: f = 60; break;
        case 21: f = 61; break;
        case 100:
        case 101: f = 43; break;
        case 102: f = 44; break;
        default: break;
        }
        if (f != 0) {
            c.record(f, i == best);
            any_feature = true;
        }
    }
    // any_jp2 and any_feature cover all descriptions of the layer, so one suitable description in
    // layer 0 keeps the flag, whatever its precedence.
    if (first && !any_jp2)
        c.jp2_compatible = false;
    if (first && !any_feature)
        c.jpx_baseline = false;
}

void jpx_target_state::record_features()
{
    for (const auto& cs : codestreams)
        record_codestream_features(cs.get());
    for (const auto& l : layers)
        record_layer_features(l.get());
    for (const auto& con : containers) {
        for (const auto& cs : con->codestreams)
            record_codestream_features(cs.get());
        for (const auto& l : con->layers)
            record_layer_features(l.get());
    }
    record_composition_features();
}

void jpx_target_state::record_composition_features()
{
    jpx_compatibility_record& c = compatibility;
    const auto& frames = composition.frames;
    if (frames.empty() || frames.front()->instructions.size() == 1)
        c.record(18, true);
    // Without frames the rest has nothing to examine; several layers with no composition are
    // recorded as feature 19.
    if (frames.empty()) {
        if (layers.size() > 1)
            c.record(19, true);
        return;
    }
    c.record(17, true);
    // The frames of the tracks that carry the composition on count too; a
    // track never draws layer 0.
    std::int64_t track_frames = 0;
    for (const auto& con : containers)
        if (!con->tracks.empty())
            track_frames += con->frames_per_track;
    if (frames.size() == 1 && track_frames == 0)
        c.record(24, true);
    else {
        // Stays true if no container adds track frames and each frame starts with layer 0 drawn at
        // the origin over the whole canvas. For a canvas 640 wide and 480 high the first
        // instruction must have target size (480, 640).
        bool full = track_frames == 0;
        for (const auto& f : frames) {
            const jpx_instruction& i = f->instructions.front();
            full = full && i.layer_idx == 0 && i.target_pos == orr_coords() &&
                   i.target_size == orr_coords(static_cast<std::int32_t>(composition.height),
                                               static_cast<std::int32_t>(composition.width));
        }
        c.record(full ? 25 : 26, true);
    }
    bool reuse = false, persistent = true, scales = false;
    for (const auto& f : frames) {
        persistent = persistent && f->persistent;
        for (const jpx_instruction& i : f->instructions) {
            // Reuse is noted before the test on contributes, so an instruction that draws nothing
            // visible still counts for features 27 and 28 but not for scaling.
            reuse = reuse || i.next_use > 0;
            if (!i.contributes)
                continue;
            orr_coords source = i.source_size;
            // A source size of zero stands for the whole layer, so the size computed when the
            // layer was finalized is used instead.
            if (source == orr_coords() && i.layer_idx >= 0 && i.layer_idx < static_cast<int>(layers.size()))
                source = layers[static_cast<std::size_t>(i.layer_idx)]->size;
            // A transposed source is compared with its sides exchanged: 480 high and 640 wide
            // drawn at 640 high and 480 wide is not scaling.
            scales = scales || (i.transpose ? orr_coords(source.x, source.y) : source) != i.target_size;
        }
    }
    c.record(reuse ? 28 : 27, true);
    c.record(persistent ? 29 : 30, true);
    if (scales)
        c.record(33, true);
}

// Runs once, before the first byte of the headers. The order matters: layers read the sizes of
// finalized code-streams, the defaults are taken from finalized objects, and the features are
// recorded when everything else is settled.
void jpx_target_state::prepare_headers()
{
    need_creg = containers_expected;
    for (auto& cs : codestreams)
        cs->finalize();
    // The loop does not stop at the first layer that needs registration, because each must be
    // finalized. A single one that needs it makes every top-level layer header carry the box.
    for (auto& l : layers)
        if (l->finalize())
            need_creg = true;
    // front() is valid because write_headers has already refused an empty code-stream or layer
    // list. The map is copied after the layer loop, since finalizing a layer passes the
    // code-streams' maps to assign_cmap_channels.
    const jpx_codestream_target_state& cs0 = *codestreams.front();
    dimensions.copy(&cs0.dimensions);
    palette.copy(&cs0.palette);
    component_map.copy(&cs0.component_map);
    component_map.finalize(&dimensions, &palette);
    jpx_layer_target_state& l0 = *layers.front();
    resolution = l0.resolution;
    if (!l0.channels.have_chroma_key)
        channels.copy(&l0.channels);
    for (int i = 0; i < l0.colours.size(); ++i) {
        colours.push_back(std::make_unique<j2_colour>());
        colours.back()->copy(l0.colour(i));
    }
    ord_finalize_composition(composition, static_cast<int>(layers.size()));
    cumulative_frames = composition.num_frames;
    cumulative_duration = composition.total_duration;
    finalize_containers();
    record_features();
}

void jpx_target_state::write_jp2h()
{
    open_top_box(&box, jp2_box_type("jp2h"));
    dimensions.save_box(&box);
    // The list size stands for "none found". The first description in a JP2 colour space is
    // written ahead of the others, because a plain JP2 reader uses the first one it meets: if only
    // entry 1 of 3 qualifies, the order becomes 1, 0, 2.
    std::size_t first_jp2 = colours.size();
    for (std::size_t i = 0; i < colours.size() && first_jp2 == colours.size(); ++i)
        if (jp2_colour(colours[i].get()).is_jp2_space())
            first_jp2 = i;
    if (first_jp2 < colours.size())
        colours[first_jp2]->save_box(&box);
    for (std::size_t i = 0; i < colours.size(); ++i)
        if (i != first_jp2)
            colours[i]->save_box(&box);
    palette.save_box(&box);
    component_map.save_box(&box);
    channels.save_box(&box, true);
    resolution.save_box(&box);
    box.close();
}

// Each call walks the lists from the start and passes over headers already written, so resuming
// needs no stored position. A non-null result is a box open at a breakpoint; null means that the
// part selected by the threshold is done.
jp2_output_box* jpx_target_state::write_headers(int* i_param, void** addr_param, int codestream_threshold)
{
    if (write_metadata_in_progress)
        ord_jp2_error("Calling `jpx_target::write_headers' before completing an outstanding sequence of calls to "
                      "`jpx_target::write_metadata'.  You must call each of these functions until they return NULL "
                      "before calling the other.");
    // The threshold is fixed when a sequence begins; a different value passed while resuming from
    // a breakpoint is ignored.
    if (!write_headers_in_progress)
        threshold = codestream_threshold;
    if (!top_headers_written) {
        if (codestreams.empty() || layers.empty())
            ord_jp2_error("Attempting to write a JPX file which has no top-level code-stream, or no top-level "
                          "compositing layer.");
        if (containers_expected && composition.frames.empty())
            ord_jp2_error("JPX containers may not be written to a file that contains no top-level composition box.  "
                          "You need to add at least one top-level composition frame.");
        if (!headers_started && !write_headers_in_progress) {
            // Preparation comes first because the boxes that follow depend on it, the
            // compatibility boxes on the recorded features above all. The signature box must open
            // the file and the file type box must come right after it.
            prepare_headers();
            finish_open_stream();
            open_top_box(&box, jp2_box_type("jP  "));
            box.write(std::uint32_t(0x0D0A870A));
            box.close();
            compatibility.write_ftyp(*this);
            compatibility.write_rreq(*this);
            ord_write_comp_box(composition, *this);
            write_jp2h();
            // From here on no top-level code-stream or layer can be added, since the defaults and
            // the features have been written.
            headers_started = true;
        }
        write_headers_in_progress = true;
        for (auto& cs : codestreams) {
            // A threshold of 0 stops after the first code-stream's header; a negative one lets
            // them all through.
            if (threshold >= 0 && cs->index > threshold)
                break;
            if (cs->written_for_real())
                continue;
            // Returning here leaves write_headers_in_progress set, which holds back open_stream
            // and write_metadata until the caller has resumed and finished the sequence.
            if (jp2_output_box* open = cs->write_header()) {
                if (i_param != nullptr)
                    *i_param = cs->i_param;
                if (addr_param != nullptr)
                    *addr_param = cs->addr_param;
                return open;
            }
        }
        for (auto& l : layers) {
            if (!l->written_for_real()) {
                if (jp2_output_box* open = l->write_header(need_creg)) {
                    if (i_param != nullptr)
                        *i_param = l->i_param;
                    if (addr_param != nullptr)
                        *addr_param = l->addr_param;
                    return open;
                }
            }
            // Layers are written up to and including the first that uses the threshold
            // code-stream: with threshold 1 and layers on code-streams 0, 1 and 2, the first two
            // are written. The test also runs for layers written earlier, so a resumed call stops
            // at the same place.
            if (threshold >= 0 && jpx_layer_target(l.get()).uses_codestream(threshold))
                break;
        }
        bool all = true;
        for (const auto& cs : codestreams)
            all = all && cs->written_for_real();
        for (const auto& l : layers)
            all = all && l->written_for_real();
        top_headers_written = all;
        // The sequence has ended even if headers beyond the threshold remain; top_headers_written
        // then stays false and a later call carries on with them.
        write_headers_in_progress = false;
    }
    // Containers wait while the threshold names a top-level code-stream. With 3 of them, a
    // threshold of 2 returns here, while 3 or -1 goes on to the containers.
    if (threshold >= 0 && threshold < static_cast<int>(codestreams.size()))
        return nullptr;
    return write_containers(i_param, addr_param);
}

// ---------------------------------------------------------------------------
// The target

jpx_target::~jpx_target()
{
    // A refusal while closing (a code-stream box left open) has been
    // reported through the error sink; it must not leave the destructor.
    try {
        close();
    } catch (...) {
    }
}

void jpx_target::open(jp2_family_tgt* tgt)
{
    if (state_ != nullptr)
        ord_jp2_error("Attempting to open a `jpx_target' object which is already opened for writing a JPX file.");
    // Owned by this object until close takes it over. The target is stored as a pointer and is
    // still written to during close, so it must remain usable until then.
    state_ = new jpx_target_state;
    state_->tgt = tgt;
    state_->compatibility.jp2_compatible = true;
    state_->compatibility.jpx_baseline = true;
}

jpx_codestream_target jpx_target::add_codestream()
{
    if (state_ == nullptr)
        return jpx_codestream_target();
    if (state_->headers_started || state_->write_headers_in_progress || !state_->containers.empty())
        ord_jp2_error("Addition of top-level codestreams to a JPX file via `jpx_target::add_codestream' must cease "
                      "after the first call to `jpx_target::write_headers' or `jpx_target::add_container'.");
    // Held through a pointer, so the handle returned below stays valid when the vector grows. The
    // index is the position in the list and must not change afterwards, as layers refer to
    // code-streams by it.
    auto cs = std::make_unique<jpx_codestream_target_state>();
    cs->owner = state_;
    cs->index = static_cast<int>(state_->codestreams.size());
    state_->codestreams.push_back(std::move(cs));
    ++state_->total_codestreams;
    return jpx_codestream_target(state_->codestreams.back().get());
}

jpx_layer_target jpx_target::add_layer()
{
    if (state_ == nullptr)
        return jpx_layer_target();
    // Same cut-off as for code-streams. The first layer added here later supplies the file-wide
    // colours, channels and resolution.
    if (state_->headers_started || state_->write_headers_in_progress || !state_->containers.empty())
        ord_jp2_error("Addition of top-level compositing layers to a JPX file via `jpx_target::add_layer' must cease "
                      "after the first call to `jpx_target::write_headers' or `jpx_target::add_container'.");
    auto l = std::make_unique<jpx_layer_target_state>();
    l->owner = state_;
    l->index = static_cast<int>(state_->layers.size());
    state_->layers.push_back(std::move(l));
    ++state_->total_layers;
    return jpx_layer_target(state_->layers.back().get());
}

void jpx_target::configure_codestream_packing(int min_streams, int max_streams)
{
    if (state_ == nullptr)
        return;
    if (max_streams > 1) {
        // Packing needs at least two streams, and the maximum is raised to the minimum if it is
        // lower: (1, 8) becomes 2 and 8, (5, 3) becomes 5 and 5.
        state_->min_packing = std::max(min_streams, 2);
        state_->max_packing = std::max(max_streams, state_->min_packing);
    } else if (state_->streams_written <= static_cast<int>(state_->codestreams.size()) ||
               state_->min_packing == 0) {
        // Switching packing off takes effect while no more streams have been written than there
        // are top-level code-streams, or if it was off already. Later requests leave the settings
        // as they are.
        state_->min_packing = state_->max_packing = 0;
    }
}

jpx_compatibility jpx_target::access_compatibility()
{
    return state_ ? jpx_compatibility(&state_->compatibility) : jpx_compatibility();
}

jpx_composition jpx_target::access_composition()
{
    return jpx_composition(state_ ? &state_->composition : nullptr);
}

jp2_data_references jpx_target::access_data_references()
{
    return jp2_data_references(state_ ? &state_->data_references : nullptr);
}

jp2_output_box* jpx_target::write_headers(int* i_param, void** addr_param, int codestream_threshold)
{
    if (state_ == nullptr)
        return nullptr;
    return state_->write_headers(i_param, addr_param, codestream_threshold);
}

jpx_meta_manager jpx_target::access_meta_manager()
{
    return jpx_meta_manager(state_ != nullptr ? state_->meta.get() : nullptr);
}

jp2_output_box* jpx_target::write_metadata(int* i_param, void** addr_param)
{
    if (state_ == nullptr)
        return nullptr;
    jpx_target_state& s = *state_;
    // Header writing begun here (and stopped at a breakpoint) is continued
    // here; one the application began must be finished by it.
    if (s.write_headers_in_progress && !s.headers_for_metadata)
        ord_jp2_error("Calling `jpx_target::write_metadata' before completing an outstanding sequence of calls to "
                      "`jpx_target::write_headers'.  You must call each of these functions until they return NULL "
                      "before calling the other.");
    // Skipped when an earlier call stopped at a metadata breakpoint; the pass below then simply
    // continues.
    if (!s.write_metadata_in_progress) {
        if (!s.headers_for_metadata && !ord_meta_has_unwritten(*s.meta))
            return nullptr;
        // The metadata follows the headers up to the first code-stream, or
        // all headers when number lists are to be embedded in containers
        // (those go into the containers' boxes).
        bool embeds = false;
        for (const auto& c : s.containers)
            embeds = embeds || (!c->written && ord_last_embedded(*s.meta, c->meta_record.get()) != nullptr);
        if (!s.top_headers_written || embeds || s.headers_for_metadata) {
            // Set before the headers are written, so that after a breakpoint the next call is let
            // through the check above and continues them.
            s.headers_for_metadata = true;
            if (jp2_output_box* open = s.write_headers(i_param, addr_param, embeds ? -1 : 0))
                return open;
            if (embeds)
                s.finalize_containers();
        }
        s.headers_for_metadata = false;
        s.write_metadata_in_progress = true;
    }
    jp2_output_box* open = jpx_meta_manager(s.meta.get()).write_pass_sequence(jpx_metanode(), i_param, addr_param);
    // Null means that the pass is complete; clearing the flag allows write_headers to be called
    // again.
    if (open == nullptr)
        s.write_metadata_in_progress = false;
    return open;
}

bool jpx_target::close()
{
    if (state_ == nullptr)
        return false;
    // Ownership moves to a local and state_ is cleared before anything can raise an error, so the
    // state is released either way and a second close, such as the destructor's, just returns
    // false.
    std::unique_ptr<jpx_target_state> owned(state_);
    state_ = nullptr;
    jpx_target_state& s = *owned;

    // A top-level code-stream is complete when its header has been written, at least one stream or
    // fragment table was produced, and its box is closed.
    bool codestreams_complete = true;
    for (const auto& cs : s.codestreams)
        codestreams_complete = codestreams_complete && cs->written_for_real() && cs->streams_written > 0 &&
                               !cs->stream.exists();
    bool containers_complete = true;
    for (const auto& c : s.containers)
        containers_complete = containers_complete && c->complete();
    // Raises an error if a stream box is still open, and the steps below are then not reached. A
    // packed code-stream must be placed here before the packer is flushed.
    s.finish_open_stream();
    s.close_mdat();
    // The last Multiple Codestream box is completed so that its count is
    // recorded and its entries are not lost.
    s.flush_packer();
    if (s.headers_started && !codestreams_complete)
        ord_jp2_warning("Started writing a JPX file, but failed to write all top-level codestreams before calling "
                        "`jpx_target::close'.");
    else if (s.headers_started && !containers_complete)
        ord_jp2_warning("Started writing a JPX file, but failed to complete the writing of all JPX containers and/or "
                        "all of their associated codestreams.");
    else if (s.write_headers_in_progress)
        ord_jp2_warning("Started writing JPX file headers, but failed to finish initiated sequence of calls to "
                        "`jpx_target::write_headers'.  Problem is most likely due to the use of "
                        "`jpx_codestream_target::set_breakpoint' or `jpx_layer_target::set_breakpoint' and failure "
                        "to handle the breakpoints via multiple calls to `jpx_target::write_headers'.");
    else if (s.headers_started && !s.write_metadata_in_progress) {
        // Writes the headers that remain. Each non-null result is a breakpoint that the
        // application did not handle, and the next round closes that box and moves on. This is not
        // tried during an unfinished metadata sequence, since write_headers would refuse the call.
        bool caught = false;
        while (s.write_headers(nullptr, nullptr, -1) != nullptr)
            caught = true;
        if (caught)
            ord_jp2_warning("Failed to catch all breakpoints installed via `jpx_codestream_target::set_breakpoint' "
                            "or `jpx_layer_target::set_breakpoint'.  All required compositing layer header boxes and "
                            "codestream header boxes have been automatically written while closing the file, but "
                            "some of these included application-installed breakpoints where the application would "
                            "ordinarily have written its own extra boxes.  This suggests that the application has "
                            "failed to make sufficient explicit calls to `jpx_target::write_headers'.");
    }
    // Comes last because add_fragment can register new URLs right up to closing; with no URLs the
    // table is left out.
    if (!s.data_references.urls.empty()) {
        s.open_top_box(&s.box, jp2_box_type("dtbl"));
        s.data_references.save_box(&s.box);
    }
    // Tells that a file was open, not that it is complete; missing parts are reported through the
    // warnings above.
    return true;
}
