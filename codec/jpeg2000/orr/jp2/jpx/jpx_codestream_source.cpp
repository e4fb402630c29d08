/*
 * Gathers the description of one code-stream in a JPX file and opens its data, reading the file
 * only as far as each question requires. The record (jpx_codestream_state) merges its own header
 * box with the file's default JP2 header in finish(), and most queries on the handle
 * (jpx_codestream_source) give an empty answer until that has succeeded. A handle pairs a shared
 * record with a repetition number, which stream_number() turns into the actual code-stream number
 * for records inside a container. Data is then located through the owner's list of code-stream
 * boxes, and layers that use the stream are found by searching the top-level layers and then the
 * containers.
 */
#include "orr/jp2/jpx/jpx_codestream_source.h"

#include <algorithm>
#include <climits>

#include "orr/codestream/orr_codestream.h"
#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/jpx/ord_jpx_state.h"
#include "orr/jp2/ord_jp2_report.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/orr_params.h"

// ---------------------------------------------------------------------------
// The record

void jpx_codestream_state::give_header_box(jp2_input_box& box)
{
    // The locator is kept separately because finish() closes the box once its contents are read.
    // The result of finish() is not needed here: if the defaults are still out of reach, a later
    // call carries on from what was gathered.
    header_box.transplant(&box);
    header_loc = header_box.get_locator();
    header_given = true;
    finish();
}

// Returns false when more of the file must be read first, and can then be called again; the *_seen
// flags keep what earlier calls found. A property in the code-stream's own header wins over the
// default JP2 header, which only fills the gaps.
bool jpx_codestream_state::finish()
{
    if (finished)
        return true;
    jpx_source_state& o = *owner;
    if (container != nullptr) {
        if (!header_given && container->id >= 0) {
            container->read_boxes();
            // Tested again because reading the container's boxes may have delivered the header
            // through give_header_box().
            if (!header_given)
                return false;
        }
    } else
        while (!header_given && !o.top_complete && (o.num_jpch == 0 || o.containers.empty()))
            if (!o.parse_top_level_boxes())
                break;
    if (header_box.exists()) {
        jp2_input_box sub;
        while (sub.open(&header_box)) {
            const std::uint32_t type = sub.get_box_type();
            if (type == jp2_box_type("ihdr")) {
                jp2_dimensions(&dims).read_ihdr_box(&sub);
                ihdr_seen = true;
            } else if (type == jp2_box_type("bpcc")) {
                jp2_dimensions(&dims).read_bpcc_box(&sub);
                bpcc_seen = true;
            } else if (type == jp2_box_type("pclr")) {
                jp2_palette(&palette).read_pclr_box(sub);
                pclr_seen = true;
            } else if (type == jp2_box_type("cmap")) {
                cmap.read_cmap_box(sub);
                cmap_seen = true;
            }
            sub.close();
        }
        header_box.close();
    }
    // The JP2 defaults are decidable once the top level is complete, or, in a
    // file with code-stream headers, once a container follows them.
    if (!header_given && !o.top_complete && container == nullptr && (o.num_jpch == 0 || o.containers.empty()))
        return false;

    bool missing = false;
    if (!ihdr_seen) {
        if (o.read_jp2h_box()) {
            if (o.dims.num_components == 0)
                ord_jp2_error("JPX source contains no image header box for a codestream.  The image header (ihdr) "
                              "box cannot be found in a codestream header (chdr) box, and does not exist within a "
                              "default JP2 header (jp2h) box.");
            dims.copy(&o.dims);
            ihdr_seen = true;
        } else
            missing = true;
    }
    // A palette is optional, but only the default header can tell whether one is inherited, so
    // that header is consulted even when this record has its own ihdr.
    if (!missing && !pclr_seen) {
        if (!o.read_jp2h_box())
            missing = true;
        else if (o.palette.initialized) {
            palette.copy(&o.palette);
            pclr_seen = true;
        }
    }
    // A component mapping matters only with a palette, whether that palette is the record's own or
    // was just inherited, so this step has to follow the palette step.
    if (!missing && palette.initialized && !cmap_seen) {
        if (!o.read_jp2h_box())
            missing = true;
        else if (!o.cmap.uses_component_mapping())
            ord_jp2_error("JPX source contains a codestream with a palette (pclr) box, but no component mapping (cmap) "
                          "box.  This illegal situation has been detected after examining both the codestream header "
                          "(chdr) box, if any, for that codestream, and the default JP2 header (jp2h) box, if any.");
        else {
            cmap.copy(&o.cmap);
            cmap_seen = true;
        }
    }
    if (missing) {
        // While top-level boxes remain, the default header may still turn up, so this is a request
        // to retry and not yet an error.
        if (!o.top_complete)
            return false;
        ord_jp2_error("Expected a JP2 Header box to complete the descriptive metadata (e.g., dimensions, component "
                      "map, etc.) for a codestream that does not have all this information.  The file appears to be "
                      "invalid.");
    }
    // The component mapping is finalised against the dimensions and the palette, so both must be
    // finalised before it.
    dims.finalize();
    palette.finalize();
    cmap.finalize(&dims, palette.initialized ? &palette : nullptr);
    finished = true;
    return true;
}

int jpx_codestream_state::stream_number(int rep) const
{
    return container == nullptr ? index : container->map_codestream(index, rep, false);
}

// Without need_stream this only checks that the number lies below the known count of code-streams,
// finishing the scan if the count so far is too low. With it, the box must also be available, and
// the repetition is remembered so that the next query for it skips the lookup. Only the latest
// confirmed repetition is kept.
bool jpx_codestream_state::confirm_stream(int rep, bool need_stream)
{
    if (rep == confirmed_rep)
        return true;
    const int number = stream_number(rep);
    if (!need_stream) {
        if (number < owner->stream_box_limit)
            return true;
        owner->finish_multibox_scan();
        return number < owner->stream_box_limit;
    }
    bool available = false;
    jpx_fragment_list* list = owner->find_codestream_box(number, available);
    if (list == nullptr || !available)
        return false;
    confirmed_rep = rep;
    return true;
}

void jpx_codestream_state::complete_dimensions()
{
    if (dims_completed || !finished)
        return;
    // Set before the attempt, so the main header is tried only once per record, whatever the
    // outcome.
    dims_completed = true;
    // A box of its own: the record's box may be in use by a reader of the
    // code-stream.
    jpx_input_box box;
    orr_codestream cs;
    try {
        // Repetition 0 stands for all of them, since they share this record's dimensions.
        jpx_codestream_source handle(this, 0);
        orr_compressed_source* stream = handle.open_stream(&box);
        if (stream == nullptr)
            return;
        cs.create(stream);
        orr_params* siz = cs.access_siz();
        int h = 0, w = 0, y0 = 0, x0 = 0, nc = 0;
        if (siz != nullptr && siz->get_int(Ssize, 0, 0, h) && siz->get_int(Ssize, 0, 1, w) &&
            siz->get_int(Sorigin, 0, 0, y0) && siz->get_int(Sorigin, 0, 1, x0) &&
            siz->get_int(Scomponents, 0, 0, nc) && nc > 0 && h >= y0 && w >= x0) {
            std::vector<int> depths(static_cast<std::size_t>(nc));
            bool ok = true;
            for (int c = 0; c < nc && ok; ++c) {
                int precision = 0;
                bool is_signed = false;
                ok = siz->get_int(Sprecision, c, 0, precision) && siz->get_bool(Ssigned, c, 0, is_signed);
                // The sign carries signedness: 8-bit signed samples give -8, unsigned ones 8.
                depths[static_cast<std::size_t>(c)] = is_signed ? -precision : precision;
            }
            // The three fields are replaced together, and only when every component's depth was
            // read, so the description never mixes header-box values with a partly read
            // code-stream header. The size excludes the origin: an extent of 600 with origin 100
            // gives 500.
            if (ok) {
                dims.size = orr_coords(h - y0, w - x0);
                dims.num_components = nc;
                dims.bit_depths = std::move(depths);
            }
        }
        dims.finalize_compatibility(siz);
    } catch (int) {
        // A code-stream whose main header cannot be read keeps the header
        // boxes' description.
    }
    // The code-stream reads from the box, so it is destroyed before the box is closed.
    if (cs.exists())
        cs.destroy();
    box.close();
}

// ---------------------------------------------------------------------------
// The handle

orr_compressed_source* jpx_codestream_source::open_stream(jpx_input_box* box)
{
    if (state_ == nullptr)
        return nullptr;
    jpx_source_state& o = *state_->owner;
    bool available = false;
    jpx_fragment_list* list = o.find_codestream_box(state_->stream_number(rep_), available);
    if (list == nullptr || !available)
        return nullptr;
    // Without a caller's box the record's single internal one is used, which all handles on this
    // record share; hence the check that it is not already open.
    if (box == nullptr) {
        box = &state_->own_box;
        if (box->exists())
            ord_jp2_error("Attempting to use `jpx_codestream_source::open_stream' a second time, to gain access to the "
                          "same codestream, without first closing the box.  To maintain multiple open instances of the "
                          "same codestream, you should supply your own `jpx_input_box' object, rather than attempting "
                          "to use the internal resource multiple times concurrently.");
    }
    // A code-stream held in one ordinary box is opened directly at its file position; anything
    // else is presented as a code-stream box assembled from its fragment list.
    if (list->get_kind() == JPX_JP2C_PLACEHOLDER && list->get_position() >= 0) {
        box->open(o.src, jp2_locator(list->get_position()));
        return box;
    }
    // Fragments in other files need the data reference table, which may lie
    // further down the file than the fragment table.
    if (list->any_remote_fragments())
        while (!o.dtbl_seen && o.parse_top_level_boxes()) {
        }
    box->open_as(list, o.dtbl_seen ? jp2_data_references(&o.dtbl) : jp2_data_references(), o.src,
                 jp2_codestream_4cc);
    return box;
}

jp2_dimensions jpx_codestream_source::access_dimensions(bool complete_from_codestream)
{
    if (state_ == nullptr)
        return {};
    if (complete_from_codestream)
        state_->complete_dimensions();
    // Unlike the palette, the dimensions are handed out even before finish() has succeeded. The
    // handle refers to the shared record, so completing them shows through every handle on it.
    return jp2_dimensions(&state_->dims);
}

jp2_palette jpx_codestream_source::access_palette()
{
    if (state_ == nullptr || !state_->finished)
        return {};
    return jp2_palette(&state_->palette);
}

int jpx_codestream_source::get_codestream_id() const
{
    return (state_ == nullptr || !state_->finished) ? -1 : state_->stream_number(rep_);
}

const jpx_fragment_list* jpx_codestream_source::access_fragment_list()
{
    if (state_ == nullptr)
        return nullptr;
    bool available = false;
    jpx_fragment_list* list = state_->owner->find_codestream_box(state_->stream_number(rep_), available);
    if (list == nullptr || !available || list->count_fragments() == 0)
        return nullptr;
    return list;
}

jp2_locator jpx_codestream_source::get_header_locator() const
{
    if (state_ == nullptr || !state_->finished)
        return jp2_locator(0);
    return state_->header_loc;
}

bool jpx_codestream_source::stream_ready()
{
    return state_ != nullptr && state_->confirm_stream(rep_, true);
}

// Steps through the layers that use this code-stream in increasing order: start with -1 and pass
// back each result until -1 is returned. That value also covers the case where too little of the
// file has been read to tell.
int jpx_codestream_source::enum_layer_ids(int last_layer_id)
{
    if (state_ == nullptr || !state_->finished)
        return -1;
    jpx_source_state& o = *state_->owner;
    const int k = state_->stream_number(rep_);
    if (last_layer_id < -1)
        last_layer_id = -1;
    // Every top-level layer record exists once a container does or the top
    // level is complete.
    if (o.plain_jp2)
        return (k == 0 && last_layer_id < 0) ? 0 : -1;
    // No answer can be given yet, as further top-level layers may still appear.
    if (o.known_container(0) == nullptr && !o.top_complete)
        return -1;
    for (std::size_t i = static_cast<std::size_t>(last_layer_id + 1); i < o.layers.size(); ++i) {
        jpx_layer_state& layer = *o.layers[i];
        if (!layer.finish())
            continue;
        for (const jpx_registration_entry& e : layer.registration.entries)
            if (e.codestream == k)
                return static_cast<int>(i);
    }
    // A container's base layer li names its code-streams for repetition 0;
    // repetition r uses the same top-level ones and its base ones moved on by
    // r x C. Later containers hold higher layer numbers, so the first
    // container with a match has the answer.
    for (std::size_t ci = 0;; ++ci) {
        jpx_container_state* c = o.known_container(ci);
        if (c == nullptr)
            return -1;
        // The scan comes before reps and layer_limit() are consulted, so an indefinite container
        // is judged by what the scan finds.
        if (c->indefinite)
            o.finish_multibox_scan();
        if (c->reps <= 0 || c->layer_limit() <= last_layer_id + 1)
            continue;
        // Base layers interleave across repetitions, so the first match need not be the lowest.
        // With two base layers, a match on the first in repetition 3 lies 6 above first_layer,
        // while one on the second in repetition 1 lies only 3 above.
        std::int64_t best = INT64_MAX;
        for (std::size_t li = 0; li < c->layers.size(); ++li) {
            jpx_layer_state& layer = *c->layers[li];
            if (!layer.finish())
                continue;
            const std::int64_t base = std::int64_t(c->first_layer) + static_cast<std::int64_t>(li);
            for (const jpx_registration_entry& e : layer.registration.entries) {
                std::int64_t rep = -1;
                if (e.codestream < c->top_codestreams) {
                    if (e.codestream != k)
                        continue;
                    // Every repetition uses it: the first one above the last.
                    rep = std::max<std::int64_t>(0, (std::int64_t(last_layer_id) + 1 - base + c->num_layers - 1) /
                                                        c->num_layers);
                } else if (c->num_codestreams > 0 && k >= e.codestream &&
                           (k - e.codestream) % c->num_codestreams == 0)
                    rep = (k - e.codestream) / c->num_codestreams;
                if (rep < 0 || rep >= c->reps)
                    continue;
                const std::int64_t id = base + rep * c->num_layers;
                // A container's own stream yields the same repetition on every call, so layers
                // already returned must be filtered out for the enumeration to advance and end.
                if (id > last_layer_id)
                    best = std::min(best, id);
            }
        }
        if (best != INT64_MAX)
            return static_cast<int>(best);
    }
}
