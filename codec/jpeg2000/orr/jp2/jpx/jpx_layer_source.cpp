/*
 * Completes the description of a compositing layer and answers queries about it. The record takes
 * in its header box, then finish works through registration, code-stream lookup, layer size, and
 * colour, channel and resolution defaults from the JP2 header. finish can be called repeatedly: it
 * returns false while the file has not yet yielded what it needs, and flags in the record keep
 * completed steps from being repeated. Layers inside a container use relative code-stream numbers,
 * which are mapped once to those of the first repetition; the handle then applies its own
 * repetition number.
 */
#include "orr/jp2/jpx/jpx_layer_source.h"

#include <algorithm>
#include <climits>
#include <string>

#include "orr/jp2/jpx/ord_jpx_state.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

const char* const kCregFields = "Malformed Codestream Registration (creg) box found in JPX data source.  Insufficient "
                                "or illegal fields encountered.";
const char* const kNoJp2Header =
    "Expected a JP2 Header box to complete the descriptive metadata (e.g., colour, channel bindings, etc.) for a "
    "compositing layer that does not have all this information.  The file appears to be invalid.";

// Rounds up without forming v + d - 1, which could overflow: 7 by 2 gives 3 + 1 = 4, and 8 by 2
// gives 3 + 1 = 4. For v of 0 or less, truncation towards zero already rounds up. The divisor must
// be positive.
std::int64_t ceil_div(std::int64_t v, std::int64_t d)
{
    return v > 0 ? (v - 1) / d + 1 : v / d;
}

} // namespace

// ---------------------------------------------------------------------------
// The record

void jpx_layer_state::give_header_box(jp2_input_box& box)
{
    header_box.transplant(&box);
    // Kept separately because finish closes the header box once its sub-boxes are read, while
    // get_header_locator is asked later.
    header_loc = header_box.get_locator();
    header_given = true;
    // The result is ignored on purpose: if something is still lacking, a later call to finish
    // carries on from here.
    finish();
}

// Reads the two denominators and then one 6-byte entry per code-stream, so 16 bytes of contents
// give (16 - 4) / 6 = 2 entries. The numbers are stored as written; for a layer in a container
// they stay relative until finish maps them.
void jpx_layer_state::read_creg_box(jp2_input_box& box)
{
    if (creg_seen)
        ord_jp2_error("JPX data source appears to contain multiple JPX Codestream Registration (creg) boxes within the "
                      "same compositing layer header (jplh) box.");
    creg_seen = true;
    std::uint16_t xs = 0, ys = 0;
    // Zero denominators must be refused here, because finish later divides the layer size by them.
    if (!box.read(xs) || !box.read(ys) || xs == 0 || ys == 0)
        ord_jp2_error(kCregFields);
    const std::int64_t left = box.bytes_left();
    if (left < 0 || left % 6 != 0)
        ord_jp2_error("Malformed Codestream Registration (creg) box found in JPX data source.  Box size does not seem to "
                      "be equal to 4+6k where k must be the number of referenced codestreams.");
    registration.xs = xs;
    registration.ys = ys;
    registration.entries.clear();
    // Entries are made as their bytes arrive, never by the declared length
    // alone.
    for (std::int64_t k = left / 6; k > 0; --k) {
        std::uint16_t cdn = 0;
        std::uint8_t f[4];
        if (!box.read(cdn) || box.read(f, 4) != 4)
            ord_jp2_error(kCregFields);
        jpx_registration_entry e;
        e.codestream = cdn;
        e.xr = f[0];
        e.yr = f[1];
        e.xo = f[2];
        e.yo = f[3];
        // A zero factor would remove the code-stream's own extent from the size computed in
        // finish.
        if (e.xr == 0 || e.yr == 0) {
            const std::string number = std::to_string(cdn);
            ord_jp2_error("Malformed Codestream Registration (creg) box found in JPX data source.  Illegal "
                          "(zero-valued) resolution parameters found for codestream ",
                          number.c_str(), ".");
        }
        if (e.xo >= xs || e.yo >= ys)
            ord_jp2_error("Malformed Codestream Registration (creg) box found in JPX data source.  Alignment offsets "
                          "must be strictly less than the denominator (point density) parameters, as explained in the "
                          "JPX standard (accounting for corrigenda).");
        registration.entries.push_back(e);
    }
    box.close();
}

// Collects every colour description of the group in file order, which is the order access_colour
// numbers them in. Other boxes in the group are skipped.
void jpx_layer_state::read_cgrp_box()
{
    jp2_input_box sub;
    while (sub.open(&cgrp_box)) {
        if (sub.get_box_type() == jp2_box_type("colr"))
            colours.read_colr_box(sub);
        sub.close();
    }
    cgrp_box.close();
}

// Returns true once the record is complete and false when more of the file must be parsed first;
// contradictions in the file are errors. Since it may stop at several points and be called again,
// each step must either be harmless to repeat or be guarded by a flag or by the state it leaves
// behind.
bool jpx_layer_state::finish()
{
    if (finished)
        return true;
    jpx_source_state& o = *owner;
    // A layer in a container gets its header by having the container read its boxes. A top-level
    // layer parses on through the file until its header arrives, parsing can go no further, or a
    // container has been met, after which no header is waited for.
    if (container != nullptr) {
        if (!header_given && container->id >= 0) {
            container->read_boxes();
            if (!header_given)
                return false;
        }
    } else
        while (!header_given && !o.top_complete && !o.plain_jp2 && o.containers.empty())
            if (!o.parse_top_level_boxes())
                break;
    // Runs once: the box is closed after the loop, so a resumed call goes straight on to the steps
    // below.
    if (header_box.exists()) {
        jp2_input_box sub;
        while (sub.open(&header_box)) {
            const std::uint32_t type = sub.get_box_type();
            if (type == jp2_box_type("cdef") || type == jp2_box_type("opct")) {
                channels.read_cdef_opct_box(sub);
                // Remembered so that the channel definitions of the JP2 header do not replace the
                // layer's own.
                cdef_seen = true;
            } else if (type == jp2_box_type("cgrp") && !cgrp_box.exists()) {
                cgrp_seen = true;
                cgrp_box.transplant(&sub);
                read_cgrp_box();
            } else if (type == jp2_box_type("creg"))
                read_creg_box(sub);
            else if (type == jp2_box_type("res ")) {
                jp2_resolution(&resolution).read_res_box(sub);
                res_seen = true;
            }
            sub.close();
        }
        header_box.close();
    }
    // A header may still come, so nothing is decided yet. Once the file is fully parsed, is a
    // plain JP2, or has shown a container, a top-level layer without a header continues with
    // implicit registration and defaults.
    if (!header_given && !o.top_complete && !o.plain_jp2 && container == nullptr && o.containers.empty())
        return false;

    // Without registration, layer n uses code-stream n at factors of 1, so the layer has that
    // code-stream's size. In a container, the binding must first be shown to hold for the
    // repetitions too.
    if (registration.entries.empty()) {
        if (container != nullptr)
            check_implicit_binding();
        jpx_registration_entry e;
        e.codestream = index;
        e.xr = e.yr = 1;
        registration.entries.push_back(e);
        registration.xs = registration.ys = 1;
    } else if (container != nullptr && !relative_numbers_mapped) {
        for (jpx_registration_entry& e : registration.entries)
            e.codestream = map_relative_codestream(e.codestream);
    }
    // Set for implicit binding as well, whose number is not relative. A later return of false
    // brings the next call back here, and mapping a number twice would shift it again or raise an
    // error.
    relative_numbers_mapped = true;
    bool unresolved = false;
    // Each entry keeps its resolved state between calls, so a resumed call looks up only those
    // still open. The loop does not stop at the first open entry, which lets the others make
    // progress.
    for (jpx_registration_entry& e : registration.entries) {
        if (e.resolved)
            continue;
        jpx_codestream_state* cs = nullptr;
        // Numbers from the container's first code-stream up are looked up in the container itself;
        // lower ones are top-level and go through the source.
        if (container != nullptr && e.codestream >= container->first_codestream) {
            // Its header may still be ahead in the container.
            const std::size_t idx = static_cast<std::size_t>(e.codestream - container->first_codestream);
            if (idx >= container->codestreams.size()) {
                unresolved = true;
                continue;
            }
            cs = container->codestreams[idx].get();
        } else {
            cs = o.find_codestream(e.codestream);
            // A top-level layer has no repetition through which to reach a
            // code-stream that only a container defines.
            if (cs != nullptr && cs->container != nullptr && container == nullptr)
                ord_jp2_error("Encountered a JPX compositing layer box which utilizes a non-existent codestream!");
        }
        // A missing code-stream is an error only when no further header can supply it: the file is
        // fully parsed, or code-stream headers were seen and a container has followed. Otherwise
        // the layer waits.
        if (cs == nullptr) {
            if (o.top_complete || (o.num_jpch > 0 && !o.containers.empty()))
                ord_jp2_error("Encountered a JPX compositing layer box which utilizes a non-existent codestream!");
            unresolved = true;
        } else if (cs->finish()) {
            // The record pointer is set only with this flag. The steps after the loop use it
            // without a test, which is valid because an entry left open returns false first.
            e.resolved = true;
            e.record = cs;
        } else
            unresolved = true;
    }
    if (unresolved)
        return false;

    // The layer covers the area common to its code-streams: the smallest extent on the
    // registration grid, divided by the denominator and rounded up. A width of 100 with factor 2,
    // offset 1 and denominator 2 gives 201 / 2, so 101.
    if (registration.height == 0 || registration.width == 0) {
        // 64-bit: a code-stream up to 2^31 - 1 samples high, sampled 255 times
        // over, does not fit 32 bits.
        std::int64_t h = INT64_MAX, w = INT64_MAX;
        for (const jpx_registration_entry& e : registration.entries) {
            const orr_coords size = e.record->dims.size;
            h = std::min(h, std::int64_t(size.y) * e.yr + e.yo);
            w = std::min(w, std::int64_t(size.x) * e.xr + e.xo);
        }
        h = ceil_div(h, registration.ys);
        w = ceil_div(w, registration.xs);
        if (h > INT32_MAX || w > INT32_MAX)
            ord_jp2_error("JPX compositing layer is too large: its codestream registration gives a height or width of "
                          "2^31 or more.");
        registration.height = static_cast<std::int32_t>(h);
        registration.width = static_cast<std::int32_t>(w);
    }

    // A file without a JP2 header has no defaults to give.
    const auto header_defaults = [&o] { return o.read_jp2h_box() && o.jp2h_seen; };
    // Gaps are gathered here and judged after the resolution step, as the JP2 header may still be
    // ahead in the file. They become an error only when the top level is fully parsed.
    bool missing = false;
    if (colours.empty()) {
        if (header_defaults())
            colours.copy_from(o.colours, o.src);
        else
            missing = true;
    }
    // Unlike colours, channel definitions are optional: a JP2 header that was read but holds none
    // leaves nothing missing.
    if (!cdef_seen) {
        if (!o.read_jp2h_box())
            missing = true;
        else if (o.cdef_seen) {
            channels.copy(&o.channels);
            cdef_seen = true;
        }
    }
    // A display ratio of 0 or less means that the layer has no resolution of its own. The header's
    // value is copied only if it is positive, so a resumed call may pass here again without harm.
    if (resolution.display_ratio <= 0.0F) {
        if (!header_defaults()) {
            if (!o.top_complete)
                return false;
            ord_jp2_error(kNoJp2Header);
        }
        if (o.resolution.display_ratio > 0.0F)
            resolution = o.resolution;
    }
    if (missing) {
        if (!o.top_complete)
            return false;
        ord_jp2_error(kNoJp2Header);
    }

    // A description passed over at the end of the list (its profile larger
    // than is read, or more than the file may keep) describes nothing; the
    // ones before it describe the layer.
    if (colours.size() > 1 && !colours.get(colours.size() - 1)->initialized)
        colours.drop_last();
    int colour_channels = 0;
    // The first description with a nonzero count decides how many colour channels there are; if
    // none has one, the count stays 0.
    for (int i = 0; i < colours.size() && colour_channels == 0; ++i)
        colour_channels = colours.get(i)->num_colours;
    // The order matters: the channel set is settled first, then each registered code-stream's
    // component mapping may resolve channels, and only after the last one can an unresolved
    // channel be called an error. The colours come last because they are finalized against the
    // finished channels.
    channels.finalize(colour_channels, false);
    for (const jpx_registration_entry& e : registration.entries) {
        channels.resolve_cmap_channels(&e.record->cmap, e.record->index);
    }
    if (!channels.all_channels_resolved())
        ord_jp2_error("JP2/JPX source is internally inconsistent.  Either an explicit channel mapping box, or the set of "
                      "channels implicitly identified by a colour space box, cannot all be associated with available "
                      "code-stream image components.");
    for (int i = 0; i < colours.size(); ++i)
        colours.get(i)->finalize(&channels);
    // Set only at the very end, since confirm_streams and the colour, channel and locator
    // accessors take it as proof that the record is complete.
    finished = true;
    return true;
}

// Relative numbers count the top-level code-streams first and the container's own directly after
// them. With 2 top-level ones and a container of 3 whose first is number 5, relative 1 stays 1,
// relative 3 becomes 5 + (3 - 2) = 6, and relative 5 is an error.
int jpx_layer_state::map_relative_codestream(int cdn) const
{
    const jpx_container_state& c = *container;
    if (cdn < c.top_codestreams)
        return cdn;
    if (std::int64_t(cdn) - c.top_codestreams < c.num_codestreams)
        return c.first_codestream + (cdn - c.top_codestreams);
    ord_relative_index_error("codestream", std::int64_t(cdn) - c.top_codestreams);
}

// Reports the index as counted from the container's first base entity, not as written in the box.
// Callers rely on this not returning.
void ord_relative_index_error(const char* entity, std::int64_t relative_index)
{
    const std::string first = std::string("Invalid relative ") + entity +
                              " found inside Codesteam Registration or Number List box, within a JPX container "
                              "(Compositing Layer Extensions box).  All such indices must either identify top-level "
                              "image entities or else one of the base entities defined by the container, expressed "
                              "relative to a hypothetical file in which top-level entities are immediately followed "
                              "by the container in question.  The offending relative index is ";
    const std::string offending = std::to_string(relative_index) + ".";
    ord_jp2_error(first.c_str(), offending.c_str(), "");
}

// Checks that binding layer n to code-stream n stays meaningful when the container repeats. It
// either passes silently or raises an error, and changes nothing.
void jpx_layer_state::check_implicit_binding() const
{
    const jpx_container_state& c = *container;
    const int a = index;
    if (a < c.top_codestreams) {
        if (c.indefinite)
            ord_jp2_error("Indefinitely repeated JPX container (Compositing Layer Extensions box) has embedded "
                          "compositing layer without any CREG box to bind it to a codestream; moreover the implicit "
                          "binding rule associates at least some of the indefinitely repeated layers with top-level "
                          "codestreams; there is no way to guarantee that the others will also be top-level.  At the "
                          "very least, this is a violation of the intent behind indefinitely repeated JCLX boxes.");
        // Tests the layer number in the last repetition, the highest one. With 4 top-level
        // code-streams, 2 layers per repetition and layer 1, two repetitions reach 1 + 2 = 3 and
        // pass, while three reach 5 and fail. The product is formed in 64 bits because the counts
        // come from the file.
        if (std::int64_t(a) + std::int64_t(c.reps - 1) * c.num_layers >= c.top_codestreams)
            ord_jp2_error("JPX container (Compositing Layer Extensions box) has embedded compositing layer without any "
                          "CREG box to bind it to a codestream; moreover the implicit binding rule associates some, "
                          "but not all of the compositing layers with top-level codestreams.  To avoid such illegal "
                          "situations, it is best to use Codestream Registration boxes within JPX containers.");
        return;
    }
    if (a >= c.first_codestream && std::int64_t(a) < std::int64_t(c.first_codestream) + c.num_codestreams) {
        // Each repetition advances layer numbers by the container's layer count and code-stream
        // numbers by its code-stream count. Unless these are equal, the pairing drifts apart from
        // the second repetition on, so only a single repetition is accepted.
        if (c.num_codestreams != c.num_layers && c.reps != 1)
            ord_jp2_error("JPX container (Compositing Layer Extensions box) has embedded compositing layer without any "
                          "CREG box to bind it to a codestream; moreover the implicit binding rule associates it with "
                          "a codestream that is defined within the same container.  In this situation, the container "
                          "must either not be repeated, or else the implicit binding rule must yield consistent "
                          "associations on each repetition.  This is not the case; it is best to use Codestream "
                          "Registration boxes within JPX containers.");
        return;
    }
    ord_jp2_error("JPX container (Compositing Layer Extensions box) has embedded compositing layer without any CREG "
                  "box to bind it to a codestream; moreover, the implicit binding rule associates it with a codestream "
                  "that appears to belong to a different JPX container.  Container-defined codestreams can only be "
                  "used by the container's own compositing layers.");
}

// Checks that every code-stream of the layer is available for repetition rep, stopping at the
// first that is not. Without need_stream, a code-stream may agree before its data has been
// located.
bool jpx_layer_state::confirm_streams(int rep, bool need_stream)
{
    if (!finished)
        return false;
    // Only the last confirmed repetition is remembered, so going back and forth between
    // repetitions runs the checks again.
    if (rep == confirmed_rep)
        return true;
    bool all_located = true;
    if (container != nullptr && !container->valid_rep(rep))
        return false;
    for (const jpx_registration_entry& e : registration.entries) {
        jpx_codestream_state* cs = e.record;
        if (cs == nullptr || !cs->confirm_stream(rep, need_stream))
            return false;
        if (!need_stream && cs->confirmed_rep != rep)
            all_located = false;
    }
    // Remembered only when every stream was really located. Otherwise a later call with
    // need_stream would take the shortcut above and report streams that nobody had found.
    if (need_stream || all_located)
        confirmed_rep = rep;
    return true;
}

// ---------------------------------------------------------------------------
// The handle

jp2_colour jpx_layer_source::access_colour(int n)
{
    if (state_ == nullptr || !state_->finished)
        return {};
    return jp2_colour(state_->colours.get(n));
}

jp2_channels jpx_layer_source::access_channels()
{
    if (state_ == nullptr || !state_->finished)
        return {};
    if (state_->container == nullptr)
        return jp2_channels(&state_->channels, 0, 0);
    const jpx_container_state& c = *state_->container;
    // The call is made for its error report alone; its result is not used.
    if (!c.valid_rep(rep_))
        c.map_codestream(c.first_codestream, rep_, false); // the repetition error
    // The shift is the number of code-streams in the repetitions before this one: repetition 2 of
    // a container with 3 gives 6. It is formed in 64 bits and capped so that the cast to int
    // cannot overflow.
    return jp2_channels(&state_->channels, c.top_codestreams,
                        static_cast<int>(std::min<std::int64_t>(INT32_MAX, std::int64_t(rep_) * c.num_codestreams)));
}

jp2_resolution jpx_layer_source::access_resolution()
{
    if (state_ == nullptr)
        return {};
    // Given out even before the record is finished, unlike colours and channels; until then it may
    // lack the values taken from the JP2 header.
    return jp2_resolution(&state_->resolution);
}

int jpx_layer_source::get_layer_id() const
{
    if (state_ == nullptr)
        return -1;
    return state_->container == nullptr ? state_->index : state_->container->map_layer(state_->index, rep_, false);
}

orr_coords jpx_layer_source::get_layer_size() const
{
    if (state_ == nullptr)
        return {};
    // Height comes first, as elsewhere for coordinates here. The values are meaningful only once
    // finish has computed them.
    return orr_coords(state_->registration.height, state_->registration.width);
}

int jpx_layer_source::get_num_codestreams() const
{
    return state_ == nullptr ? 0 : static_cast<int>(state_->registration.entries.size());
}

int jpx_layer_source::get_codestream_id(int i) const
{
    if (state_ == nullptr || i < 0 || i >= get_num_codestreams())
        return -1;
    const int n = state_->registration.entries[static_cast<std::size_t>(i)].codestream;
    // The stored number belongs to the first repetition, so for a container layer it is mapped to
    // this handle's repetition.
    return state_->container == nullptr ? n : state_->container->map_codestream(n, rep_, false);
}

int jpx_layer_source::get_codestream_registration(int i, orr_coords& alignment, orr_coords& sampling,
                                                  orr_coords& denominator) const
{
    if (state_ == nullptr)
        return -1;
    // Set before the index is checked, so a caller gets the denominators even when i is out of
    // range and the result is -1; alignment and sampling are then left untouched.
    denominator = orr_coords(state_->registration.ys, state_->registration.xs);
    if (i < 0 || i >= get_num_codestreams())
        return -1;
    const jpx_registration_entry& e = state_->registration.entries[static_cast<std::size_t>(i)];
    alignment = orr_coords(e.yo, e.xo);
    sampling = orr_coords(e.yr, e.xr);
    return e.codestream;
}

jp2_locator jpx_layer_source::get_header_locator() const
{
    if (state_ == nullptr || !state_->finished)
        return jp2_locator(0);
    return state_->header_loc;
}
