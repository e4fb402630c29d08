// JPX containers on the writer's side: Compositing Layer Extensions boxes
// ("jclx") whose base code-streams and layers repeat, with the presentation
// tracks that animate them, and the repetition bookkeeping of their
// code-streams.

#include <algorithm>

#include "orr/jp2/jp2_family_tgt.h"
#include "orr/jp2/jpx_write/jpx_target.h"
#include "orr/jp2/jpx_meta/jpx_metanode.h"
#include "orr/jp2/jpx_meta/ord_jpx_meta.h"
#include "orr/jp2/jpx_write/ord_jpx_meta_write.h"
#include "orr/jp2/jpx_write/ord_jpx_target.h"
#include "orr/jp2/ord_jp2_report.h"

// ---------------------------------------------------------------------------
// The handle

int jpx_container_target::get_container_id() const
{
    // An empty handle answers -1, while real containers are numbered from 0 in the order they were
    // added.
    return state_ ? state_->index : -1;
}

int jpx_container_target::get_base_layers(int& count) const
{
    // When 0 comes back because the handle is empty, count is left untouched, so a caller must
    // initialise it before relying on it.
    if (state_ == nullptr || state_->num_base_layers <= 0)
        return 0;
    count = state_->num_base_layers;
    return state_->first_layer;
}

int jpx_container_target::get_base_codestreams(int& count) const
{
    if (state_ == nullptr || state_->num_base_layers <= 0)
        return 0;
    // The guard above tests layers, not codestreams, so a container without codestreams of its own
    // still reports its starting index, with a count of 0.
    count = state_->num_base_codestreams;
    return state_->first_codestream;
}

int jpx_container_target::count_top_level_layers() const
{
    // The value is the number of top-level layers at the moment the container was added; it does
    // not follow later changes to the target.
    return state_ == nullptr || state_->num_base_layers <= 0 ? 0 : state_->top_layers;
}

int jpx_container_target::count_top_level_codestreams() const
{
    return state_ == nullptr || state_->num_base_layers <= 0 ? 0 : state_->top_codestreams;
}

jpx_layer_target jpx_container_target::access_layer(int base_idx)
{
    // The index is relative to the container, from 0 to one less than the base count, and not the
    // file-wide layer index. The handle returned points into state that the container owns.
    if (state_ == nullptr || base_idx < 0 || base_idx >= state_->num_base_layers)
        return jpx_layer_target();
    return jpx_layer_target(state_->layers[static_cast<std::size_t>(base_idx)].get());
}

jpx_codestream_target jpx_container_target::access_codestream(int base_idx)
{
    if (state_ == nullptr || base_idx < 0 || base_idx >= state_->num_base_codestreams)
        return jpx_codestream_target();
    return jpx_codestream_target(state_->codestreams[static_cast<std::size_t>(base_idx)].get());
}

jpx_composition jpx_container_target::add_presentation_track(int num_track_layers)
{
    if (state_ == nullptr)
        return jpx_composition();
    jpx_container_target_state& s = *state_;
    if (s.finalized)
        ord_jp2_error("Attempting to add presentation tracks to a JPX container that has already been finalized -- "
                      "has probably already been written to the file!");
    // Tracks lie end to end over the base layers. With 5 base layers, tracks of 2 and 3 layers
    // start at 0 and 2; a further track would start at 5, where 5 - 5 leaves no room and any
    // positive count is refused.
    const int start = s.tracks.empty() ? 0 : s.tracks.back().first_layer + s.tracks.back().num_layers;
    if (num_track_layers <= 0 || num_track_layers > s.num_base_layers - start)
        ord_jp2_error("Invalid number of track layers passed to `jpx_container_target::add_presentation_track'.  The "
                      "total number of layers for all presentation tracks in a JPX container must not exceed the "
                      "number of base compositing layers defined for the container.");
    jpx_track_record t;
    t.first_layer = start;
    t.num_layers = num_track_layers;
    t.composition = std::make_unique<jpx_composition_state>();
    // The composition lives on the heap, so this reference, the next_track links and the returned
    // handle stay valid when the record is moved into the vector and when the vector grows.
    jpx_composition_state& c = *t.composition;
    // The composition counts layers across the whole file, while the track record counts from the
    // container's first base layer; write() relies on the latter.
    c.first_layer = s.first_layer + start;
    c.repetitions = s.repetitions;
    c.layers_used = num_track_layers;
    // This is the base layer count of the whole container, not of the track, because the same
    // layer recurs that many indices later in the next repetition.
    c.layers_per_rep = s.num_base_layers;
    c.track_idx = static_cast<int>(s.tracks.size()) + 1;
    if (!s.tracks.empty())
        s.tracks.back().composition->next_track = &c;
    s.tracks.push_back(std::move(t));
    return jpx_composition(&c);
}

// ---------------------------------------------------------------------------
// Adding containers

jpx_container_target jpx_target::add_container(int num_base_codestreams, int num_base_layers, int repetitions)
{
    if (state_ == nullptr)
        return jpx_container_target();
    jpx_target_state& t = *state_;
    if ((t.headers_started || t.write_headers_in_progress) && !t.containers_expected)
        ord_jp2_error("In order to retain the right to add JPX containers after the first call to "
                      "`jpx_target::write_headers' or `jpx_target::write_metadata', you must add at least one "
                      "container or invoke `jpx_target::expect_containers' before that first call.");
    // The layers and codestreams of a following container are numbered after all repetitions of
    // this one, which is impossible while their number is open.
    if (!t.containers.empty() && t.containers.back()->indefinite)
        ord_jp2_error("A JPX container must either have a fixed number of repetitions or be the last one in the "
                      "file; you are attempting to add another container after one for which the number of "
                      "repetitions was supplied as 0 (indefinite).");
    // Open-ended repetitions are counted by the codestreams written for them (see count_write), so
    // without any codestream there would be nothing to count.
    if (repetitions <= 0 && num_base_codestreams <= 0)
        ord_jp2_error("A JPX container for which the number of repetitions is not fixed (zero repetition factor "
                      "supplied) must have at least one codestream header box (non-zero `num_base_codestreams' "
                      "value).");
    if (num_base_layers <= 0)
        ord_jp2_error("JPX containers must have at least one compositing layer header box.");
    if (t.codestreams.empty() || t.layers.empty())
        ord_jp2_error("You must add at least one top-level compositing layer and one top-level codestream to a "
                      "`jpx_target' object before invoking its `add_container' function.");
    num_base_codestreams = std::max(num_base_codestreams, 0);
    repetitions = std::max(repetitions, 0);
    // The indices of every repetition must stay representable (the boxes
    // record them in 32 bits, the handles in `int`).
    const std::int64_t reps = repetitions == 0 ? 1 : repetitions;
    // The sums are formed in 64 bits so that they cannot wrap before the test: 1,000,000
    // repetitions of 3,000 layers make 3,000,000,000, above 2,147,483,647, and are refused. An
    // indefinite container is tested as if it had one repetition.
    if (t.total_layers + reps * num_base_layers > INT32_MAX ||
        t.total_codestreams + reps * std::int64_t(num_base_codestreams) > INT32_MAX)
        ord_jp2_error("The JPX container added would take the number of compositing layers or codestreams in the "
                      "file beyond 2^31-1.");
    t.containers_expected = true;
    t.need_creg = true;
    auto c = std::make_unique<jpx_container_target_state>();
    c->index = static_cast<int>(t.containers.size());
    c->owner = &t;
    // A plain pointer is enough here, since each container is held by its own unique_ptr and does
    // not move when the vector grows. finalize() walks these links backwards to find earlier
    // tracks.
    c->prev = t.containers.empty() ? nullptr : t.containers.back().get();
    c->indefinite = repetitions == 0;
    c->repetitions = repetitions;
    c->num_base_layers = num_base_layers;
    c->num_base_codestreams = num_base_codestreams;
    c->top_layers = static_cast<int>(t.layers.size());
    c->top_codestreams = static_cast<int>(t.codestreams.size());
    // The starting indices must be taken before the totals grow further down. If the total stands
    // at 2, a container with 3 base layers and 4 repetitions starts at layer 2 and raises the
    // total to 14, where the next container starts.
    c->first_layer = static_cast<int>(t.total_layers);
    c->first_codestream = static_cast<int>(t.total_codestreams);
    for (int i = 0; i < num_base_layers; ++i) {
        auto l = std::make_unique<jpx_layer_target_state>();
        l->owner = &t;
        l->container = c.get();
        l->index = c->first_layer + i;
        c->layers.push_back(std::move(l));
    }
    for (int i = 0; i < num_base_codestreams; ++i) {
        auto cs = std::make_unique<jpx_codestream_target_state>();
        cs->owner = &t;
        cs->container = c.get();
        cs->index = c->first_codestream + i;
        c->codestreams.push_back(std::move(cs));
    }
    auto& r = c->meta_record;
    r = std::make_unique<jpx_container_state>();
    r->id = c->index;
    r->info_read = true;
    r->indefinite = c->indefinite;
    // The metadata record shows one repetition for an indefinite container and keeps the
    // distinction in its own flag, whereas the container itself stores 0.
    r->reps = c->indefinite ? 1 : repetitions;
    r->top_layers = c->top_layers;
    r->top_codestreams = c->top_codestreams;
    r->first_layer = c->first_layer;
    r->first_codestream = c->first_codestream;
    r->num_layers = num_base_layers;
    r->num_codestreams = num_base_codestreams;
    // This multiplies by repetitions, not reps, so an indefinite container adds nothing yet;
    // count_write adds its share as each repetition begins.
    t.total_layers += std::int64_t(repetitions) * num_base_layers;
    t.total_codestreams += std::int64_t(repetitions) * num_base_codestreams;
    t.containers.push_back(std::move(c));
    return jpx_container_target(t.containers.back().get());
}

void jpx_target::expect_containers()
{
    if (state_ == nullptr)
        return;
    // Once the flag is set, by this method or by add_container, further calls are accepted even
    // after header writing has started.
    if ((state_->headers_started || state_->write_headers_in_progress) && !state_->containers_expected)
        ord_jp2_error("The first call to `jpx_target::expect_containers' or `jpx_target::add_container' must appear "
                      "before the first call to `jpx_target::write_headers' or `jpx_target::write_metadata'.");
    state_->containers_expected = true;
}

jpx_container_target jpx_target::access_container(int which)
{
    if (state_ == nullptr || which < 0 || which >= static_cast<int>(state_->containers.size()))
        return jpx_container_target();
    return jpx_container_target(state_->containers[static_cast<std::size_t>(which)].get());
}

// ---------------------------------------------------------------------------
// Finalizing and writing

jpx_codestream_target_state* jpx_container_target_state::find_codestream(int idx)
{
    // Only indices of the first repetition are found. With a first codestream of 5, 2 base
    // codestreams and 3 repetitions, 5 and 6 match, while 7 to 10 give null.
    const std::int64_t k = std::int64_t(idx) - first_codestream;
    if (k < 0 || k >= num_base_codestreams)
        return nullptr;
    return codestreams[static_cast<std::size_t>(k)].get();
}

void jpx_container_target_state::finalize()
{
    if (finalized)
        return;
    finalized = true;
    jpx_target_state& t = *owner;
    // Both values are the running totals before this container adds its own at the end, so
    // containers must be finalized in file order. life_start later becomes the start time written
    // to the info box.
    frames_before = t.cumulative_frames;
    life_start = t.cumulative_duration;
    for (auto& cs : codestreams)
        cs->finalize();
    for (auto& l : layers)
        l->finalize();
    // Tracks carry on the tracks of the nearest earlier container that has
    // any (as the reader chains them), else the top-level composition.
    jpx_container_target_state* earlier = prev;
    while (earlier != nullptr && earlier->tracks.empty())
        earlier = earlier->prev;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        jpx_composition_state& c = *tracks[i].composition;
        // Each track carries on the same-numbered track before it (the last
        // one when there are fewer), which links forward to its counterpart.
        jpx_composition_state* before = &t.composition;
        // If the earlier container has 2 tracks and this one has 4, tracks 0 and 1 link back to 0
        // and 1, and tracks 2 and 3 both link back to 1. The forward link is set only for the
        // first two, so that track 1 keeps its true counterpart as successor.
        if (earlier != nullptr)
            before = earlier->tracks[std::min(i, earlier->tracks.size() - 1)].composition.get();
        if (i == 0 || (earlier != nullptr && i < earlier->tracks.size()))
            before->next_container_track = &c;
        c.prev_container_track = before;
        // Loop count and size are handed down link by link from the top-level composition, which
        // is why the predecessor must already hold its final values.
        c.loop_count = before->loop_count;
        c.height = before->height;
        c.width = before->width;
        if (c.frames.empty())
            ord_jp2_error("Presentation track added to JPX container has no compositing instructions defined!  "
                          "Tracks are delineated within their containers by one or more compositing instructions.");
        ord_finalize_track(c);
        if (i == 0)
            frames_per_track = c.num_frames;
        else if (c.num_frames != frames_per_track)
            ord_jp2_error("All presentation tracks added to a JPX container must have exactly the same total number "
                          "of frames.");
        // Tracks must agree in frame count but may differ in length of time; the longest one
        // decides when the next container's tracks begin.
        duration = std::max(duration, c.total_duration);
    }
    // Tracks before that have no counterpart here go on in the last track.
    if (earlier != nullptr && !tracks.empty())
        for (std::size_t i = tracks.size(); i < earlier->tracks.size(); ++i)
            earlier->tracks[i].composition->next_container_track = tracks.back().composition.get();
    // A container without tracks leaves the running totals alone, so the next one starts at the
    // same frame and time.
    if (!tracks.empty()) {
        t.cumulative_frames = frames_before + frames_per_track;
        t.cumulative_duration = life_start + duration;
    }
}

void jpx_container_target_state::forget_write()
{
    if (jclx.exists())
        jclx.close();
    for (auto& cs : codestreams) {
        if (cs->jpch.exists())
            cs->jpch.close();
        cs->header_written = false;
    }
    for (auto& l : layers) {
        if (l->jplh.exists())
            l->jplh.close();
        l->header_written = false;
    }
    // The cursor only moves back here. Forgetting containers 3 and 1, in either order, with the
    // cursor at 4 leaves it at 1, so write_containers starts again from the earliest one.
    if (written)
        owner->next_to_write = std::min(owner->next_to_write, static_cast<std::size_t>(index));
    written = box_started = written_by_meta = false;
    next_jpch = next_jplh = next_track = 0;
}

jp2_output_box* jpx_container_target_state::write(int* i_param, void** addr_param, jp2_output_box* super_box,
                                                  bool keep_open, int simulation)
{
    // The method can be resumed: a non-null return is an open box for the caller to fill and close
    // before calling again, and null means the container is done. The cursors and flags carry the
    // position between calls, and a change of mode discards them.
    if (write_mode != simulation) {
        // Written (or begun) in another mode: written again from the start.
        // A box still open goes where it was opened.
        if (jclx.exists())
            jclx.close();
        written = box_started = false;
        next_jpch = next_jplh = next_track = 0;
        write_mode = simulation;
    }
    if (written)
        return nullptr;
    jpx_target_state& t = *owner;
    if (!box_started) {
        // The largest start time accepted is 4294967295 ms; one more would become 0 in the 32-bit
        // cast below.
        if (life_start >= (std::int64_t(1) << 32))
            ord_jp2_error("Cumulative frame times for all compositing instructions that appear prior to a JPX "
                          "container may not equal or exceed 2^32 milliseconds, since the LIFE-START field of the "
                          "Compositing Layer Extensions Info box must be a 32-bit unsigned integer.");
        if (super_box != nullptr)
            jclx.open(super_box, jp2_box_type("jclx"));
        else
            t.open_top_box(&jclx, jp2_box_type("jclx"), simulation);
        // Set before any early return, so that a resumed call goes on inside the same box and does
        // not open a second one with another info box.
        box_started = true;
        jp2_output_box jlxi;
        jlxi.open(&jclx, jp2_box_type("jlxi"));
        jlxi.write(static_cast<std::uint32_t>(repetitions));
        jlxi.write(static_cast<std::uint32_t>(num_base_codestreams));
        jlxi.write(static_cast<std::uint32_t>(num_base_layers));
        jlxi.write(static_cast<std::uint32_t>(tracks.size()));
        jlxi.write(static_cast<std::uint32_t>(tracks.empty() ? 0 : frames_per_track));
        if (!tracks.empty())
            jlxi.write(static_cast<std::uint32_t>(life_start));
        jlxi.close();
    }
    for (; next_jpch < num_base_codestreams; ++next_jpch) {
        jpx_codestream_target_state& cs = *codestreams[static_cast<std::size_t>(next_jpch)];
        // The cursor does not advance when an open box is returned, so the next call comes back to
        // the same codestream and moves on only once its header is complete.
        if (cs.header_written && cs.header_mode == simulation)
            continue;
        if (jp2_output_box* open = cs.write_header(&jclx, simulation)) {
            if (i_param != nullptr)
                *i_param = cs.i_param;
            if (addr_param != nullptr)
                *addr_param = cs.addr_param;
            return open;
        }
    }
    for (; next_jplh < num_base_layers; ++next_jplh) {
        jpx_layer_target_state& l = *layers[static_cast<std::size_t>(next_jplh)];
        // Unlike the codestream loop, this one must not skip ahead for a finished layer: a layer
        // completed on a resumed call may be the last of a track, whose instruction sets still
        // have to follow it.
        if (!l.header_written || l.header_mode != simulation) {
            if (jp2_output_box* open = l.write_header(true, &jclx, simulation)) {
                if (i_param != nullptr)
                    *i_param = l.i_param;
                if (addr_param != nullptr)
                    *addr_param = l.addr_param;
                return open;
            }
        }
        // A track's instruction sets follow the last layer it uses.
        while (next_track < static_cast<int>(tracks.size())) {
            const jpx_track_record& tr = tracks[static_cast<std::size_t>(next_track)];
            // With tracks of 2 and 3 layers, the instruction sets go after base layers 1 and 4.
            // Layers beyond the last track get none.
            if (tr.first_layer + tr.num_layers - 1 != next_jplh)
                break;
            ord_write_iset_boxes(*tr.composition, &jclx);
            ++next_track;
        }
    }
    // With keep_open the container counts as written while its box is still open; complete()
    // therefore also tests the box.
    written = true;
    if (!keep_open)
        jclx.close();
    t.advance_container_cursor(simulation);
    return nullptr;
}

bool jpx_container_target_state::complete() const
{
    if (!written || write_mode != 0 || jclx.exists())
        return false;
    if (num_base_codestreams <= 0)
        return true;
    // A repetition begun must be finished. With 3 base codestreams and 2 repetitions, 6 are
    // needed; after 4 the counter stands at 1 and the container is incomplete. An indefinite
    // container needs at least one full repetition.
    if (streams_in_rep != 0)
        return false;
    return indefinite ? reps_done > 0 : reps_done >= repetitions;
}

void jpx_target_state::finalize_containers()
{
    // The position is kept between calls, so containers added later are picked up by the next
    // call, still in file order.
    for (; next_to_finalize < containers.size(); ++next_to_finalize) {
        containers[next_to_finalize]->finalize();
    }
}

jp2_output_box* jpx_target_state::write_containers(int* i_param, void** addr_param)
{
    finalize_containers();
    // The flag stays set when an open box is returned below, so add_container and
    // expect_containers see that header writing has begun.
    write_headers_in_progress = true;
    while (next_to_write < containers.size()) {
        // A container that holds number lists is written by the metadata
        // writer, with the metadata before them; every other one here.
        jpx_container_target_state& c = *containers[next_to_write];
        // A container whose box was already started is finished by write() below, unless a
        // metadata sequence is under way, which must be continued first.
        const bool by_meta =
            meta->writer->sequence_active || (!c.box_started && ord_last_embedded(*meta, c.meta_record.get()));
        if (by_meta) {
            jpx_metanode last(ord_last_embedded(*meta, c.meta_record.get()));
            if (jp2_output_box* open = jpx_meta_manager(meta.get()).write_pass_sequence(last, i_param, addr_param))
                return open;
            if (c.written)
                continue;
        }
        if (jp2_output_box* open = c.write(i_param, addr_param))
            return open;
    }
    write_headers_in_progress = false;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Repetitions of container code-streams

void jpx_codestream_target_state::check_write(bool stream_call)
{
    const char* const too_many =
        stream_call ? "Too many calls to `jpx_codestream_target::open_stream' for a given codestream header instance."
                    : "Too many calls to `jpx_codestream_target::write_fragment_table' for a given codestream "
                      "header instance.";
    if (container == nullptr) {
        // A codestream outside any container takes exactly one stream or fragment table.
        if (streams_written > 0)
            ord_jp2_error(too_many);
        return;
    }
    jpx_container_target_state& c = *container;
    if (!c.indefinite && c.reps_done >= c.repetitions)
        ord_jp2_error(too_many);
    // Each base codestream must have been written once per finished repetition. With two, A and B,
    // a second A before B is refused, as 1 differs from 0 repetitions done; within a repetition, B
    // may come before A.
    if (streams_written != c.reps_done)
        ord_jp2_error("You appear to be generating contiguous codestreams or fragment tables out of order for "
                      "codestreams that are described within a JPX container.");
}

void jpx_codestream_target_state::count_write()
{
    ++streams_written;
    ++owner->streams_written;
    if (container == nullptr)
        return;
    jpx_container_target_state& c = *container;
    // This must be tested before the counter is raised, as 0 marks the first stream of a
    // repetition. The whole repetition is then added at once: with 2 codestreams and 3 layers, the
    // totals grow by 2 and 3 on the first stream and not on the second.
    if (c.streams_in_rep == 0 && c.indefinite) {
        owner->total_codestreams += c.num_base_codestreams;
        owner->total_layers += c.num_base_layers;
    }
    if (++c.streams_in_rep == c.num_base_codestreams) {
        c.streams_in_rep = 0;
        ++c.reps_done;
    }
}
