// Opens arbitrary bytes as a JP2 or JPX file with the JPX source, counts its
// code-streams and layers, reads every code-stream's description and bytes
// (across fragment tables and Multiple Codestream boxes), binds every layer's
// colours and channels, and walks the frames of the composition and of every
// container's presentation tracks, and queries the metadata tree.
// Codec errors (the thrown integer) are expected; anything else (a crash, a
// sanitizer report, another exception, a hang) is a finding. Fragments in
// other files are never reached: the source names no file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/jpx/jpx_input_box.h"
#include "orr/jp2/jpx/jpx_source.h"

namespace {

// A view over the caller's bytes, which are not copied, so the input must outlive this source and
// every object opened on it. The position stays between 0 and the size, because both read and seek
// clamp.
class BytesSource : public orr_compressed_source {
public:
    BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(static_cast<std::int64_t>(size)) {}
    int get_capabilities() override { return ORR_SOURCE_CAP_SEQUENTIAL | ORR_SOURCE_CAP_SEEKABLE; }
    int read(std::uint8_t* buf, int n) override
    {
        // With 10 bytes, the position at 8 and n at 4, got is 2 and the position becomes 10; the
        // next read returns 0, which is how the end is signalled. A negative n is not allowed,
        // since the clamp needs its upper bound to be at least 0.
        const std::int64_t got = std::clamp<std::int64_t>(size_ - pos_, 0, n);
        if (got > 0)
            std::memcpy(buf, data_ + pos_, static_cast<std::size_t>(got));
        pos_ += got;
        return static_cast<int>(got);
    }
    bool seek(std::int64_t offset) override
    {
        // An offset outside the input moves to the nearest end and still succeeds: seeking to 500
        // in 100 bytes lands on 100, and the next read returns 0.
        pos_ = std::clamp<std::int64_t>(offset, 0, size_);
        return true;
    }
    std::int64_t get_pos() override { return pos_; }

private:
    const std::uint8_t* data_;
    std::int64_t size_;
    std::int64_t pos_ = 0;
};

void exercise(jpx_source& jpx)
{
    // Starting at zero means that a count the call leaves untouched gives no rounds. The cap of 16
    // keeps a huge declared count from stretching the run.
    int count = 0;
    jpx.count_codestreams(count);
    jpx.access_compatibility().test_fully_understand();
    for (int i = 0; i < std::min(count, 16); ++i) {
        jpx_codestream_source cs = jpx.access_codestream(i);
        if (!cs.exists())
            continue;
        cs.access_dimensions().get_num_components();
        jpx_input_box box;
        if (orr_compressed_source* s = cs.open_stream(&box)) {
            std::uint8_t buf[4096];
            std::int64_t total = 0;
            // The total is tested before each read, so reading stops once 4 MiB (4194304 bytes) is
            // reached; a short read along the way can make the total overshoot by less than one
            // buffer.
            for (int n; total < (1 << 22) && (n = s->read(buf, sizeof(buf))) > 0;)
                total += n;
            // Jumps back into bytes already delivered, for instance to 5000 after 10000, so the
            // stream must find its place again after a purely forward read.
            s->seek(total / 2);
            s->read(buf, 100);
            box.close();
        }
    }
    int layers = 0;
    jpx.count_compositing_layers(layers);
    for (int i = 0; i < std::min(layers, 16); ++i) {
        jpx_layer_source layer = jpx.access_layer(i);
        if (!layer.exists())
            continue;
        layer.access_colour(0).get_space();
        jp2_channels channels = layer.access_channels();
        int comp = 0, lut = 0, stream = 0;
        for (int c = 0; c < channels.get_num_colours(); ++c)
            channels.get_colour_mapping(c, comp, lut, stream);
    }
}

void walk_frames(const jpx_composition& comp)
{
    orr_coords size;
    comp.get_global_info(size);
    const int frames = std::min(comp.count_frames(), 64);
    for (int n = 0; n < frames; ++n) {
        // Odd frame numbers pass true and even ones false, so both forms of the request occur in
        // any walk of two or more frames.
        const jpx_frame frame = comp.access_frame(n, (n & 1) != 0);
        std::int64_t start = 0, duration = 0;
        const int instructions = std::min(frame.get_info(start, duration), 64);
        orr_coords sp, ss, tp, ts;
        bool t = false, v = false, h = false;
        for (int i = 0; i < instructions; ++i)
            frame.get_instruction(i, sp, ss, tp, ts, t, v, h);
        // The neighbours are queried without an exists() test, at the first and last frame too.
        frame.access_next().get_frame_idx();
        frame.access_prev().get_frame_idx();
    }
}

// Track-wide queries: counts, frames along a track, layer matches, members.
void query_tracks(jpx_source& jpx, jpx_composition top)
{
    int tracks = 0, frames = 0;
    std::int64_t time = 0;
    top.count_tracks(tracks);
    for (int t = 1; t <= std::min(tracks, 3); ++t) {
        top.count_track_frames(t, frames);
        top.count_track_time(t, time);
        // The count itself is passed on: with 5 frames, the loop below opens at most 0 to 4 while
        // this call asks about 5.
        top.check_frames(t, frames);
        for (int n = 0; n < std::min(frames, 16); ++n) {
            const jpx_frame frame = top.access_frame(t, n, (n & 1) != 0);
            jpx_frame_expander expander;
            expander.construct(frame);
            int layer = -1;
            orr_dims source, target;
            top.get_member_for_codestream(frame, n, layer, source, target);
        }
        const int wanted[] = {0, 1, frames};
        int inst = -1;
        jpx_frame f = top.find_layer_match({}, inst, t, wanted, 3);
        // Each search resumes at the frame after the last match. When no frame follows, f becomes
        // an empty frame and the loop ends; searching from an empty frame would be the same
        // request as the first call above. Eight rounds at most.
        for (int k = 0; k < 8 && f.exists(); ++k) {
            const jpx_frame next = f.access_next();
            f = next.exists() ? top.find_layer_match(next, inst, t, wanted, 3) : jpx_frame();
        }
        const jpx_container_source c = jpx.access_container(0);
        top.match_numlist({}, inst, t, c, wanted, 3);
        c.check_compatibility(0, nullptr, 3, wanted, true);
        jpx.find_container(0, nullptr, 3, wanted);
    }
    int streams = 0;
    jpx.count_codestreams(streams);
    for (int i = 0; i < std::min(streams, 4); ++i) {
        jpx_codestream_source cs = jpx.access_codestream(i, false);
        // Each id found is the starting point for the next, and a negative one ends the list; k
        // stops the enumeration after 8 ids.
        for (int l = cs.enum_layer_ids(), k = 0; l >= 0 && k < 8; l = cs.enum_layer_ids(l), ++k) {
        }
    }
}

void exercise_composition(jpx_source& jpx)
{
    // The frames are requested before this function counts anything on the source, unlike in
    // exercise, where counting comes first. Moving the counts up would lose that order.
    walk_frames(jpx.access_composition());
    query_tracks(jpx, jpx.access_composition());
    int containers = 0;
    jpx.count_containers(containers);
    for (int c = 0; c < std::min(containers, 8); ++c) {
        jpx_container_source container = jpx.access_container(c);
        const int reps = container.count_repetitions();
        int base = 0;
        container.get_base_layers(base);
        // The last repetition is requested: 3 repetitions give index 2, while a count of 0 or
        // below gives index 0.
        for (int i = 0; i < std::min(base, 4); ++i)
            container.access_layer(i, std::max(reps - 1, 0), true, true).get_codestream_id(0);
        for (int t = 1; t <= std::min(container.count_tracks(), 4); ++t)
            walk_frames(container.access_presentation_track(t));
    }
}

// Walks the metadata tree (a bounded number of nodes) through the accessors
// of every node kind, the searches and the path finder.
void exercise_metadata(jpx_source& jpx)
{
    jpx_meta_manager meta = jpx.access_meta_manager();
    meta.load_matching(-1, nullptr, -1, nullptr);
    jpx_metanode root = meta.get_root();
    // The work list is a stack, so the walk goes depth first and takes the last child pushed
    // first. Only the size of seen matters: it ends the walk at 512 nodes.
    std::vector<jpx_metanode> work{root}, seen;
    while (!work.empty() && seen.size() < 512) {
        jpx_metanode n = work.back();
        work.pop_back();
        seen.push_back(n);
        int count = 0, nc = 0, nl = 0, type = 0, first = 0;
        bool rendered = false;
        n.count_children(count);
        n.get_label();
        if (n.get_numlist_counts(nc, nl, rendered)) {
            // Index nc lies just past the counted entries when they are numbered from 0, and nl +
            // 1 one further: a count of 2 asks for entry 2 here, then entry 3 for layers.
            n.numlist_codestream(nc, -1);
            n.numlist_layer(nl + 1, -1);
            n.total_numlist_layers(count);
            n.numlist_has_layer(n.numlist_layer(0, 2));
            n.numlist_position_of_codestream(n.numlist_codestream(0, 1));
            n.container_layer_range(first, count);
        }
        n.regions_overlap(n.regions_bounding_box());
        n.has_roi_below();
        n.get_link(type, true);
        n.next_linker(jpx_metanode());
        n.order_by_numlist(root);
        // The current node is already in seen, so the searches run at nodes 1, 17, 33 and so on up
        // to 497, which is 32 times at most.
        if (seen.size() % 16 == 1) { // each search may visit the whole tree
            root.next_step_towards(n, 7, 7);
            n.next_step_towards(root, 0, 7, 0, nullptr, nullptr, true);
        }
        for (jpx_metanode c = n.next_child(jpx_metanode()); c.exists(); c = n.next_child(c))
            work.push_back(c);
    }
    jpx_metanode m;
    // Each match is the start of the next search, while the arguments vary with i: the second
    // cycles through 0 to 2, the third through -1 to 3, and the flag is true only in the fourth
    // round.
    for (int i = 0; i < 16 && (m = meta.find_next_match(m, i % 3, i % 5 - 1, i == 3, orr_dims(), 0)).exists(); ++i) {
    }
    const orr_dims everywhere(orr_coords(0, 0), orr_coords(1 << 30, 1 << 30));
    // The search goes on from whatever m the loop above left: an empty node if it ran out of
    // matches, otherwise its sixteenth match.
    for (int i = 0; i < 16 && (m = meta.find_next_match(m, -1, -1, false, everywhere, 1)).exists(); ++i) {
    }
    while (meta.pop_touched().exists()) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // All three passes share this source, so it is rewound between them. Being declared first, it
    // is destroyed after the objects that read through it. Each pass has its own try block, so an
    // error thrown in one does not keep the later ones from running.
    BytesSource source(data, size);
    jp2_family_src family;
    family.open(&source);
    jpx_source jpx;
    try {
        if (jpx.open(&family, true) == 1)
            exercise(jpx);
    } catch (int) {
    }
    // Again on a fresh source, the animation first.
    source.seek(0);
    jp2_family_src again;
    again.open(&source);
    jpx_source other;
    try {
        if (other.open(&again, true) == 1)
            exercise_composition(other);
    } catch (int) {
    }
    // And the metadata tree on a third.
    source.seek(0);
    jp2_family_src third;
    third.open(&source);
    jpx_source meta;
    try {
        if (meta.open(&third, true) == 1)
            exercise_metadata(meta);
    } catch (int) {
    }
    return 0;
}
