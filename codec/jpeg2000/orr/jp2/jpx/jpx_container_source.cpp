/*
 * Turns the repeating containers of a JPX file into numbered code-streams, compositing layers and
 * presentation tracks, and finds code-stream boxes nested in Multiple Codestream boxes. Containers
 * are taken in file order, because each one starts its numbering where the one before stops. A
 * container keeps one record per header of its base repetition; further repetitions are arithmetic
 * on the number, carried beside the record as a repetition index. The Multiple Codestream code
 * works lazily, walking sub-boxes or seeking straight to one, and registers what it finds with the
 * shared source state. The handle methods at the end wrap a container state and tolerate a null
 * one.
 */
#include "orr/jp2/jpx/jpx_container_source.h"

#include <algorithm>
#include <climits>
#include <string>

#include "orr/jp2/jpx/ord_jpx_state.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

constexpr std::uint32_t kJpch = jp2_box_type("jpch");
constexpr std::uint32_t kJplh = jp2_box_type("jplh");
constexpr std::uint32_t kInst = jp2_box_type("inst");
constexpr std::uint32_t kJ2cx = jp2_box_type("j2cx");
constexpr std::uint32_t kFtbl = jp2_box_type("ftbl");

const char* const kBadRepetition =
    "Invalid repetition index used to map codestream or compositing layer indices for a JPX container (Compositing "
    "Layer Extensions box).  Problem most likely caused by corruption of a `jpx_codestream_source' or "
    "`jpx_layer_source' interface object.";
const char* const kInsufficientHeaders =
    "Insufficient Codestream or Compositing Layer header boxes found inside Compositing Layer Extensions box, given "
    "the counts advertised by its JCLI (INFO) sub-box.";
const char* const kJ2cxShort = "Multiple Codestream (J2CX) box advertises more codestreams than can be found within "
                               "its sub-boxes.";

// A repetition of an indefinite container exists only once code-streams for
// it are known: numbers beyond them are absent, as beyond the last
// code-stream of any other file.
bool known_rep(jpx_container_state& c, int rep)
{
    if (!c.valid_rep(rep))
        return false;
    // Finishing the scan of Multiple Codestream boxes is the costly step, so it is put off until a
    // repetition beyond the known ones is asked for. The count is compared again afterwards
    // because the scan may have raised it.
    if (c.indefinite && rep >= c.reps)
        c.owner->finish_multibox_scan();
    return rep < c.reps;
}

// Record i of a container's code-streams or layers at repetition rep (of an
// indefinite container, also one beyond the repetitions known so far); with
// find_first_rep, at the first known repetition from rep on whose streams
// can be confirmed.
template <typename Source, typename Record>
Source access_record(jpx_container_state& c, const std::vector<std::unique_ptr<Record>>& records,
    bool (Record::*confirm)(int, bool), int i, int rep, bool need_stream, bool find_first_rep)
{
    // The index i is a position among the base records of this container, not a file-wide number.
    if (i < 0 || i >= static_cast<int>(records.size()) || rep < 0)
        return {};
    Record* rec = records[static_cast<std::size_t>(i)].get();
    if (!rec->finish())
        return {};
    // Without find_first_rep the body runs at most once: an indefinite container enters it even
    // for a repetition beyond reps, and the break below ends it. With find_first_rep the search
    // stops at reps, which keeps it finite for an indefinite container too.
    for (; rep < c.reps || (c.indefinite && !find_first_rep); ++rep) {
        if ((rec->*confirm)(rep, need_stream))
            return Source(rec, rep);
        if (!find_first_rep)
            break;
    }
    return {};
}

std::uint32_t clamp_info_value(std::uint32_t v, bool& clamped)
{
    // These values are later cast to int, where anything above INT32_MAX would not fit.
    if (v > std::uint32_t(INT32_MAX)) {
        clamped = true;
        return INT32_MAX;
    }
    return v;
}

} // namespace

// ---------------------------------------------------------------------------
// Containers

jpx_container_state::jpx_container_state() = default;
jpx_container_state::~jpx_container_state() = default;

// Reads the counts that fix this container's place in the file-wide numbering, then its sub-boxes.
// It returns false while the box is not yet complete, leaving the state untouched so that the call
// can be repeated. It must run on containers in file order, since awaiting_info serves as this
// container's own position in the list.
bool jpx_container_state::read_info()
{
    if (info_read)
        return true;
    jpx_source_state& o = *owner;
    // These defaults describe the implicit container, the one with a negative id and no box to
    // read: one repetition of one code-stream and one layer, with no tracks.
    std::uint32_t m = 0, c = 1, l = 1, t = 0, f = 0, start = 0;
    if (id >= 0) {
        if (!box.exists() || !box.contents_complete())
            return false;
        jp2_input_box info;
        const char* const truncated =
            "Error in Compositing Layer Extensions Info box: box appears to be prematurely trunctated.";
        if (!info.open(&box))
            ord_jp2_error(truncated);
        // The start time is present only when the track count is non-zero, so a box without tracks
        // ends after five values.
        if (!info.read(m) || !info.read(c) || !info.read(l) || !info.read(t) || !info.read(f) ||
            (t != 0 && !info.read(start))) {
            info.close();
            ord_jp2_error(truncated);
        }
        info.close();
        bool clamped = false;
        m = clamp_info_value(m, clamped);
        c = clamp_info_value(c, clamped);
        l = clamp_info_value(l, clamped);
        f = clamp_info_value(f, clamped);
        if (clamped)
            ord_jp2_warning("Compositing Layer Extensions Info box contains one or more ridiculously large "
                            "parameters!!  Values are being truncated; memory allocation faults may also arise.");
    }
    // The top-level counts are kept as they stand now; numbers below them mean the same thing in
    // every repetition and are never shifted.
    top_layers = static_cast<int>(o.layers.size());
    top_codestreams = static_cast<int>(o.codestreams.size());
    const std::size_t me = o.awaiting_info;
    if (me > 0) {
        const jpx_container_state& prev = *o.containers[me - 1];
        // An indefinite container has no last number, so nothing after it could be given a first
        // one.
        if (prev.indefinite)
            ord_jp2_error("A Compositing Layer Extensions box that specifies indefinite repetition (Mjclx=0) should not "
                          "be followed by further Compositing Layer Extensions boxes.");
        first_layer = static_cast<int>(prev.layer_limit());
        first_codestream = static_cast<int>(prev.codestream_limit());
        max_tracks = prev.max_tracks;
    } else {
        first_layer = top_layers;
        first_codestream = top_codestreams;
    }
    if (l == 0)
        ord_jp2_error("Error in Compositing Layer Extensions Info box: the number of base compositing layers must be "
                      "non-zero.");
    if (t == 0 && f != 0)
        ord_jp2_error("Error in Compositing Layer Extensions Info box: the number of presentation threads (or tracks) "
                      "is declared as zero, yet the number of presentation frames is declared non-zero.");
    // An indefinite container gets its repetition count by dividing by c, so c must be at least 1
    // here.
    if (m == 0 && c < 1)
        ord_jp2_error("Error in Compositing Layer Extensions Info box: indefinite repetition (Mjclx=0) is allowed only "
                      "for boxes that provide at least one new Codestream Header (Cjclx > 0).");
    // Every code-stream and layer header is a box of at least 8 bytes and
    // every track has at least one instruction-set box: counts the box cannot
    // hold are refused before any record is made.
    if (id >= 0 && (std::int64_t(c) + l + t) * 8 > box.bytes_left())
        ord_jp2_error(kInsufficientHeaders);
    num_layers = static_cast<int>(l);
    num_codestreams = static_cast<int>(c);
    num_tracks = static_cast<int>(t);
    num_frames = static_cast<int>(f);
    track_start_time = start;
    max_tracks = std::max(max_tracks, num_tracks);
    indefinite = m == 0;
    // Only whole repetitions count, and at least one is assumed. With 10 code-streams known, the
    // first at number 2 and 3 in each repetition, (10 - 2) / 3 gives 2 repetitions.
    reps = indefinite ? static_cast<int>(std::max<std::int64_t>(1, (o.total_codestreams - first_codestream) / c))
                      : static_cast<int>(m);
    // Numbers are held as int, so the end of the last repetition has to fit in one.
    if (layer_limit() > INT32_MAX || codestream_limit() > INT32_MAX)
        ord_jp2_error("Compositing Layer Extensions Info box describes more codestreams or compositing layers than a "
                      "JPX file can number.");

    // Records and tracks are made as their boxes are met (the implicit
    // container's two at once): a box may claim more than the file holds.
    if (id < 0) {
        add_codestream_record();
        add_layer_record();
    }

    // With info_read set, grow_to may act on this container, and moving awaiting_info on makes the
    // next container the one to read. Both happen before read_boxes, which relies on the counts
    // and first numbers fixed above.
    info_read = true;
    ++o.awaiting_info;
    o.total_layers = std::max(o.total_layers, layer_limit());
    o.raise_codestream_total(codestream_limit());
    o.update_all_known();
    // The implicit container has no sub-boxes to supply headers, so its two records are finished
    // at once and the box walk is marked as done.
    if (id < 0) {
        codestreams[0]->finish();
        layers[0]->finish();
        boxes_read = true;
    } else
        read_boxes();
    return true;
}

// Appends the next base code-stream record. Its number follows from its position, so records must
// be added in the order of their header boxes. The vector holds owning pointers, so a returned
// pointer survives later additions.
jpx_codestream_state* jpx_container_state::add_codestream_record()
{
    auto rec = std::make_unique<jpx_codestream_state>();
    rec->owner = owner;
    rec->container = this;
    rec->index = first_codestream + static_cast<int>(codestreams.size());
    codestreams.push_back(std::move(rec));
    return codestreams.back().get();
}

// Numbers layers the same way as add_codestream_record does code-streams, counting from
// first_layer.
jpx_layer_state* jpx_container_state::add_layer_record()
{
    auto rec = std::make_unique<jpx_layer_state>();
    rec->owner = owner;
    rec->container = this;
    rec->index = first_layer + static_cast<int>(layers.size());
    layers.push_back(std::move(rec));
    return layers.back().get();
}

// Appends a track that starts from the canvas size and loop count of the top-level composition.
// Its layer range is not known yet; close_group fills that in once the instruction boxes end.
jpx_composition_state* jpx_container_state::add_track()
{
    jpx_source_state& o = *owner;
    const int i = static_cast<int>(tracks.size());
    auto comp = std::make_unique<jpx_composition_state>();
    comp->owner = &o;
    comp->container = this;
    comp->track_idx = i + 1;
    comp->height = o.composition.height;
    comp->width = o.composition.width;
    comp->loop_count = o.composition.loop_count;
    // Each track continues the same-numbered track of the nearest earlier
    // container that has tracks, else the top-level composition.
    comp->prev_container_track = &o.composition;
    // Later matches overwrite earlier ones, so the nearest earlier container with tracks wins. If
    // that container has fewer tracks, its last one is used: a third track after a container with
    // two continues the second.
    for (auto it = o.containers.begin(); it != o.containers.end() && it->get() != this; ++it)
        if (!(*it)->tracks.empty())
            comp->prev_container_track =
                (*it)->tracks[std::min(static_cast<std::size_t>(i), (*it)->tracks.size() - 1)].get();
    // The link is made before the push, while back() is still the previous track.
    if (i > 0)
        tracks.back()->next_track = comp.get();
    tracks.push_back(std::move(comp));
    return tracks.back().get();
}

// Raises the repetition count of an indefinite container as more code-streams become known; it
// never lowers it. With first_codestream 4, two code-streams per repetition and a total of 11, (11
// - 4) / 2 gives 3 repetitions, and the odd code-stream left over waits for its partner.
void jpx_container_state::grow_to(std::int64_t total_codestreams)
{
    if (!indefinite || !info_read || num_codestreams <= 0)
        return;
    const std::int64_t m = (total_codestreams - first_codestream) / num_codestreams;
    // Growth that would push layer numbers past INT32_MAX is ignored, and the old count stays.
    if (m <= reps || std::int64_t(first_layer) + std::int64_t(num_layers) * m > INT32_MAX)
        return;
    reps = static_cast<int>(m);
    owner->total_layers = std::max(owner->total_layers, layer_limit());
}

// Ends a run of instruction boxes and gives its track the layer headers met since the previous
// run. If two headers come before the first run and three before the second, the tracks get
// offsets 0 and 2 and use 2 and 3 layers. Calling it with no open run does nothing.
void jpx_container_state::close_group()
{
    if (!group_open)
        return;
    group_open = false;
    jpx_composition_state& track = *tracks[static_cast<std::size_t>(groups_read)];
    track.first_layer = first_layer + group_first_header;
    // Zero stands for endless repetition here, since reps of an indefinite container is only the
    // number known so far.
    track.repetitions = indefinite ? 0 : reps;
    track.layers_used = jplh_read - group_first_header;
    track.layers_per_rep = num_layers;
    track.finish();
    // While a run is open, groups_read is the index of its track in tracks; it moves on only after
    // that track is finished.
    ++groups_read;
    group_first_header = jplh_read;
}

// Walks the container's sub-boxes once, making records and tracks as their boxes appear, and then
// checks the totals against the info box. The flag is set before the walk, so a second call
// returns at once.
void jpx_container_state::read_boxes()
{
    if (boxes_read)
        return;
    boxes_read = true;
    if (group_first_header < 0)
        group_first_header = 0;
    jp2_input_box sub;
    while (sub.open(&box)) {
        const std::uint32_t type = sub.get_box_type();
        // Any box other than an instruction set ends the current run, even metadata that is
        // otherwise passed over.
        if (type != kInst)
            close_group();
        if (type == kJpch) {
            // Checking before the record is made keeps the number of records within the advertised
            // count.
            if (jpch_read >= num_codestreams)
                ord_jp2_error("Too many Codestream headers found inside Compositing Layer Extensions box, given count "
                              "advertised in itsJCLI (INFO) sub-box.");
            ++jpch_read;
            add_codestream_record()->give_header_box(sub);
            continue;
        }
        if (type == kJplh) {
            if (jplh_read >= num_layers)
                ord_jp2_error("Too many Compositing Layer headers found inside Compositing Layer Extensions box, given "
                              "count advertised by its JCLI (INFO) sub-box.");
            ++jplh_read;
            add_layer_record()->give_header_box(sub);
            continue;
        }
        if (type == kInst) {
            if (!group_open) {
                if (groups_read >= num_tracks)
                    ord_jp2_error("Number of groups of Instruction Set boxes encountered within a Compositing Layer "
                                  "Extensions box exceeds the number of presentation tracks (or threads) advertised "
                                  "by its INFO sub-box.");
                // After a run closes, group_first_header equals jplh_read. A new run with no layer
                // header in between therefore means that one track's instructions were split by
                // another box.
                if (jplh_read == group_first_header)
                    ord_jp2_error("The Instruction Set boxes that define a Presentation Track (or thread) within a "
                                  "Compositing Layer Extensions box must appear one after the other, without any "
                                  "other boxes in between.");
                group_open = true;
                add_track();
            }
            tracks[static_cast<std::size_t>(groups_read)]->read_iset_box(sub);
            continue;
        }
        // Metadata inside the container ("asoc", "grp ", labels, XML and the
        // like) is read into the metadata tree, under the container's node,
        // from a view of its own on the container box; this walk passes over
        // it.
        sub.close();
    }
    box.close();
    // A run at the very end of the container has no following box to close it.
    close_group();
    if (jpch_read != num_codestreams || jplh_read != num_layers)
        ord_jp2_error(kInsufficientHeaders);
    if (groups_read != num_tracks)
        ord_jp2_error("Number of distinct collections of Instruction Set boxes found in Compositing Layer Extensions "
                      "box does not agree with the number of presentation threads (or tracks) advertised by the JCLI "
                      "(INFO) sub-box.");
    for (auto& track : tracks) {
        // A zero frame count declares nothing to check, and an indefinite container has no fixed
        // number of layers to check against.
        if (num_frames == 0 || indefinite)
            continue;
        // The track is asked how many frames its layers yield over all repetitions; 2 layers
        // repeated 5 times are offered as 10.
        if (track->count_frames_for(std::int64_t(track->layers_used) * reps) < num_frames)
            ord_jp2_error("Compositing Layer Extensions Info box identifies a frame count for its presentation tracks "
                          "which is larger than the number of frames that can be synthesized using the compositing "
                          "layers and compositing instructions recorded in its parent Compositing Layer Extensions "
                          "box.");
    }
}

namespace {

// Whether `n` is top-level (below `top`) or, counting from `first` in runs of
// `per_rep`, lies in the base run or, with `any_rep`, in any of the `reps`
// runs (every run when `indefinite`).
bool belongs(int n, int top, int first, int per_rep, int reps, bool indefinite, bool any_rep)
{
    if (n < 0)
        return false;
    if (n < top)
        return true;
    // Numbers between the top-level ones and first belong to an earlier container. With top 2,
    // first 5, per_rep 3 and reps 2, the numbers 0 to 1 and 5 to 10 belong, but without any_rep
    // just 0 to 1 and 5 to 7.
    if (n < first || per_rep <= 0)
        return false;
    const std::int64_t k = std::int64_t(n) - first;
    if (!any_rep)
        return k < per_rep;
    return indefinite || k < std::int64_t(per_rep) * reps;
}

// The base-repetition form of `n`, -1 when it does not belong.
int to_base(int n, int top, int first, int per_rep, int reps, bool indefinite)
{
    if (!belongs(n, top, first, per_rep, reps, indefinite, true))
        return -1;
    if (n < top)
        return n;
    // Whole repetitions are taken off and the place within the run is kept. With first 5 and
    // per_rep 3, number 9 gives k = 4, one whole repetition, and so base number 6.
    const int k = n - first;
    return n - (k / per_rep) * per_rep;
}

const char* const kNotInContainer = "Attempting to create a container-embedded number list with one or more codestream "
                                    "or compositing layer indices that do not belong to the relevant JPX container.";

} // namespace

// Tests both lists and fails on the first number that does not belong; empty lists pass.
bool jpx_container_state::compatible(int num_cs, const int* cs, int num_l, const int* l, bool any_rep) const
{
    for (int i = 0; i < num_cs; ++i)
        if (!belongs(cs[i], top_codestreams, first_codestream, num_codestreams, reps, indefinite, any_rep))
            return false;
    for (int i = 0; i < num_l; ++i)
        if (!belongs(l[i], top_layers, first_layer, num_layers, reps, indefinite, any_rep))
            return false;
    return true;
}

// Reduces a code-stream number from any repetition to its base form. A number outside the
// container gives -1 when quiet and raises an error otherwise.
int jpx_container_state::base_codestream(int n, bool quiet) const
{
    const int b = to_base(n, top_codestreams, first_codestream, num_codestreams, reps, indefinite);
    if (b < 0 && !quiet)
        ord_jp2_error(kNotInContainer);
    return b;
}

int jpx_container_state::base_layer(int n, bool quiet) const
{
    const int b = to_base(n, top_layers, first_layer, num_layers, reps, indefinite);
    if (b < 0 && !quiet)
        ord_jp2_error(kNotInContainer);
    return b;
}

namespace {

// Number n of repetition rep: top-level numbers stay, the others move on by
// per_rep numbers a repetition.
int map_number(const jpx_container_state& c, int n, int rep, bool quiet, int top, int per_rep)
{
    // The caller is expected to pass a base number, as no check is made that n lies in this
    // container. Top-level numbers return before the repetition is looked at, so even an invalid
    // one does not matter for them.
    if (n < top)
        return n;
    if (!c.valid_rep(rep)) {
        if (quiet)
            return -1;
        ord_jp2_error(kBadRepetition);
    }
    // The sum is formed in 64 bits and held at INT32_MAX. Base number 6 at repetition 2 with 3 per
    // repetition becomes 12.
    return static_cast<int>(std::min<std::int64_t>(INT32_MAX, n + std::int64_t(rep) * per_rep));
}

} // namespace

int jpx_container_state::map_codestream(int n, int rep, bool quiet) const
{
    return map_number(*this, n, rep, quiet, top_codestreams, num_codestreams);
}

int jpx_container_state::map_layer(int n, int rep, bool quiet) const
{
    return map_number(*this, n, rep, quiet, top_layers, num_layers);
}

// ---------------------------------------------------------------------------
// Finding numbers inside the containers

namespace {

// The record of number i among the containers' code-streams or layers (the
// members named), and its repetition; null when no container holds it.
template <typename Record>
Record* find_in_containers(jpx_source_state& s, int i, int& rep, int jpx_container_state::*first,
    int jpx_container_state::*per_rep, std::vector<std::unique_ptr<Record>> jpx_container_state::*records)
{
    rep = 0;
    for (std::size_t ci = 0;; ++ci) {
        // Top-level boxes are parsed only as far as needed for container ci to appear; when
        // nothing more can be parsed, the number is not found.
        while (ci >= s.containers.size())
            if (s.all_known || s.top_complete || !s.parse_top_level_boxes())
                return nullptr;
        // A container may be listed before its info box has been read, and its ranges mean nothing
        // until then.
        if (ci >= s.awaiting_info && !s.read_container_infos())
            return nullptr;
        jpx_container_state& c = *s.containers[ci];
        // First numbers never decrease from one container to the next, so no later container can
        // hold i either.
        if (i < c.*first)
            return nullptr;
        // An indefinite container claims every number from its first on. Otherwise, with first 5,
        // 3 per repetition and 4 repetitions, it covers 5 to 16; number 12 gives k = 7, hence
        // repetition 2 and record 1.
        if (c.indefinite || i < std::int64_t(c.*first) + std::int64_t(c.*per_rep) * c.reps) {
            if (c.*per_rep <= 0)
                return nullptr;
            const int k = i - c.*first;
            rep = k / c.*per_rep;
            const std::size_t idx = static_cast<std::size_t>(k % c.*per_rep);
            // Records are made as header boxes are met, so there may be fewer of them than the
            // info box announced.
            if (!known_rep(c, rep) || idx >= (c.*records).size())
                return nullptr;
            return (c.*records)[idx].get();
        }
    }
}

} // namespace

jpx_codestream_state* jpx_source_state::find_container_codestream(int i, int& rep)
{
    return find_in_containers(*this, i, rep, &jpx_container_state::first_codestream,
        &jpx_container_state::num_codestreams, &jpx_container_state::codestreams);
}

jpx_layer_state* jpx_source_state::find_container_layer(int i, int& rep)
{
    return find_in_containers(
        *this, i, rep, &jpx_container_state::first_layer, &jpx_container_state::num_layers, &jpx_container_state::layers);
}

// ---------------------------------------------------------------------------
// Multiple Codestream boxes

void jpx_multibox_state::read_info()
{
    // Reads the info sub-box once and decides how code-streams will be found: by seeking to
    // equal-sized slots when the table value allows it, else by walking the sub-boxes in order.
    if (info_read)
        return;
    info_read = true;
    next_number = first;
    jp2_input_box info;
    std::uint32_t ncs = 0, ltbl = 0;
    if (!info.open(&box) || !info.read(ncs) || !info.read(ltbl)) {
        info.close();
        ord_jp2_error("Invalid J2CI (Multiple Codetream Info) box found while parsing JPX source -- each such box "
                      "should hold two unsigned 32-bit integers: Ncs and Ltbl.");
    }
    info.close();
    first_sub_pos = box.get_pos();
    // The count is cut so that first + ncs still fits an int.
    ncs = static_cast<std::uint32_t>(std::min<std::int64_t>(ncs, std::int64_t(INT32_MAX) - first));
    limit = std::int64_t(first) + ncs;
    // A zero count means the box does not say how many code-streams it holds; limit is then
    // settled by the scan.
    count_given = ncs != 0;
    // The top six bits of ltbl are a shift and the low 26 bits a byte stride. The bound keeps the
    // shift at 30 or less. For 0x0C000040 the shift is 3 and the stride 64, so each slot stands
    // for 8 code-streams and slots lie 64 bytes apart.
    if (ltbl != 0 && ncs != 0 && ltbl < 0x7C000000U) {
        group_shift = static_cast<int>(ltbl >> 26);
        stride = ltbl & 0x3FFFFFFU;
        // Seeking is used only when there is more than one slot and the source accepts a seek;
        // otherwise the sequential walk takes over.
        if ((std::int64_t(1) << group_shift) < std::int64_t(ncs) && box.seek(first_sub_pos))
            grouped = true;
    }
}

// Makes sure code-stream k is registered in the owner's stream_boxes, if this box holds it, and
// tells whether it is. It tries the cheap answers first: the range, the streams already
// registered, then slots or known children, and last a further scan.
bool jpx_multibox_state::find(int k)
{
    read_info();
    if (k < first || (count_given && k >= limit))
        return false;
    if (owner->stream_boxes.find(k) != nullptr)
        return true;
    if (grouped)
        return find_grouped(k);
    for (auto& child : children) {
        if (k < child->first)
            break;
        // A child with neither a count nor a finished scan has no known end, so it is taken to
        // hold every number from its first on.
        if ((child->count_given || child->done) ? k < child->limit : true)
            return child->find(k);
    }
    if (done)
        return false;
    return scan_until(k);
}

// Walks what is left so that the number of code-streams becomes known. Grouped boxes are skipped
// because they always have a count, and so are children with a count of their own.
void jpx_multibox_state::scan_to_end()
{
    read_info();
    if (grouped || done)
        return;
    for (auto& child : children)
        if (!child->count_given)
            child->scan_to_end();
    scan_until(-1);
}

// Registers a sub-box that stands for a single code-stream under number k and closes it. On false
// the sub-box is left open, because the callers go on to look at its type or hand it to a child.
bool jpx_multibox_state::record_sub_box(jp2_input_box& sub, int k)
{
    const std::uint32_t type = sub.get_box_type();
    if (type != jp2_codestream_4cc && type != kFtbl)
        return false;
    owner->record_stream_box(sub, k);
    sub.close();
    ++recorded;
    return true;
}

// Resumes the sequential walk at next_number and stops once k has been passed; a negative k walks
// to the end. next_number is the number the next sub-box will receive, so each branch that
// consumes a box must move it on.
bool jpx_multibox_state::scan_until(int k)
{
    jp2_input_box sub;
    while (!done && (k < 0 || next_number <= k)) {
        if (count_given && next_number >= limit) {
            done = true;
            break;
        }
        if (!sub.open(&box)) {
            done = true;
            break;
        }
        if (record_sub_box(sub, next_number)) {
            ++next_number;
            continue;
        }
        if (sub.get_box_type() == kJ2cx) {
            auto child = std::make_unique<jpx_multibox_state>();
            child->owner = owner;
            child->parent = this;
            child->first = next_number;
            child->box.transplant(&sub);
            child->read_info();
            // Without a count, the child's end is found only by scanning it, and the numbers of
            // all boxes after it depend on that end.
            if (!child->count_given)
                child->scan_to_end();
            const std::int64_t end = child->count_given ? child->limit : child->next_number;
            // A child cannot run past its parent's own count: starting at 10 with 8 code-streams
            // under a limit of 15, it moves next_number to 15, not 18.
            next_number = static_cast<int>(count_given ? std::min(end, limit) : end);
            children.push_back(std::move(child));
            if (k >= 0 && k < next_number)
                return children.back()->find(k);
            continue;
        }
        sub.close();
        done = true;
    }
    if (done) {
        // An uncounted box learns its limit here, while a counted one that ran out of sub-boxes
        // early is an error.
        if (!count_given)
            limit = next_number;
        else if (next_number < limit)
            ord_jp2_error(kJ2cxShort);
    }
    return k >= 0 && owner->stream_boxes.find(k) != nullptr;
}

// Goes straight to the slot holding k. With first 4 and a shift of 3, k = 21 gives slot (21 - 4)
// >> 3 = 2, found two strides after first_sub_pos, and a nested box there starts at number 4 + 16
// = 20.
bool jpx_multibox_state::find_grouped(int k)
{
    const std::int64_t g = std::int64_t(k - first) >> group_shift;
    // Slots opened before as nested boxes are kept by slot number, so their box is not opened
    // again.
    auto it = groups.find(g);
    if (it != groups.end())
        return it->second->find(k);
    const std::int64_t pos = g * stride + first_sub_pos;
    jp2_input_box sub;
    if (!box.seek(pos) || box.get_pos() != pos || !sub.open(&box))
        ord_jp2_error("Multiple Codestream (J2CX) box appears malformed; embedded J2CI (info) sub-box advertises "
                      "existence of sub-boxes that cannot be read.  This error could also arise if your data source "
                      "does not support seeking.");
    if (record_sub_box(sub, k))
        return true;
    if (sub.get_box_type() != kJ2cx) {
        sub.close();
        ord_jp2_error(kJ2cxShort);
    }
    // A shift of 0 promises one code-stream per slot, which a nested multiple box contradicts.
    if (group_shift == 0) {
        sub.close();
        ord_jp2_error("Multiple Codestream (J2CX) box appears to have invalid J2CI info sub-box, advertising the fact "
                      "that all sub-boxes refer to at most one codestream whereas at least one sub-box appears to "
                      "refer to multiple codestreams.");
    }
    auto child = std::make_unique<jpx_multibox_state>();
    child->owner = owner;
    child->parent = this;
    child->first = static_cast<int>(first + (g << group_shift));
    child->box.transplant(&sub);
    child->read_info();
    // The raw pointer is taken before ownership moves into the map.
    jpx_multibox_state* raw = child.get();
    groups.emplace(g, std::move(child));
    return raw->find(k);
}

// ---------------------------------------------------------------------------
// The handle

int jpx_container_source::get_container_id() const
{
    return state_ == nullptr ? -1 : state_->id;
}

// For an indefinite container this may read on through the file, since the count depends on all
// code-streams being known.
int jpx_container_source::count_repetitions()
{
    if (state_ == nullptr)
        return 0;
    if (state_->indefinite)
        state_->owner->finish_multibox_scan();
    return state_->reps;
}

int jpx_container_source::get_base_codestreams(int& num_codestreams) const
{
    num_codestreams = 0;
    if (state_ == nullptr)
        return 0;
    num_codestreams = state_->num_codestreams;
    return state_->first_codestream;
}

int jpx_container_source::get_base_layers(int& num_layers) const
{
    num_layers = 0;
    if (state_ == nullptr)
        return 0;
    num_layers = state_->num_layers;
    return state_->first_layer;
}

int jpx_container_source::get_num_top_codestreams() const
{
    return state_ == nullptr ? 0 : state_->top_codestreams;
}

int jpx_container_source::get_num_top_layers() const
{
    return state_ == nullptr ? 0 : state_->top_layers;
}

int jpx_container_source::count_tracks() const
{
    return state_ == nullptr ? 0 : state_->num_tracks;
}

int jpx_container_source::get_track_layers(int t, int& num_layers) const
{
    num_layers = 0;
    if (state_ == nullptr || state_->num_tracks == 0)
        return -1;
    // An out-of-range track number is moved to the nearest valid one, so 0 gives the first track
    // and a large value the last.
    t = std::clamp(t, 1, state_->num_tracks);
    // The layer range of a track is valid only after close_group has run for it; until then the
    // answer is -1.
    if (t > state_->groups_read || t > static_cast<int>(state_->tracks.size()))
        return -1;
    const jpx_composition_state& track = *state_->tracks[static_cast<std::size_t>(t - 1)];
    num_layers = track.layers_used;
    return track.first_layer;
}

int jpx_container_source::map_codestream_id(int n, int rep, bool quiet) const
{
    return state_ == nullptr ? -1 : state_->map_codestream(n, rep, quiet);
}

int jpx_container_source::map_layer_id(int n, int rep, bool quiet) const
{
    return state_ == nullptr ? -1 : state_->map_layer(n, rep, quiet);
}

jpx_codestream_source jpx_container_source::access_codestream(int i, int rep, bool need_stream, bool find_first_rep)
{
    if (state_ == nullptr)
        return {};
    return access_record<jpx_codestream_source>(
        *state_, state_->codestreams, &jpx_codestream_state::confirm_stream, i, rep, need_stream, find_first_rep);
}

jpx_layer_source jpx_container_source::access_layer(int i, int rep, bool need_stream, bool find_first_rep)
{
    if (state_ == nullptr)
        return {};
    return access_record<jpx_layer_source>(
        *state_, state_->layers, &jpx_layer_state::confirm_streams, i, rep, need_stream, find_first_rep);
}

jpx_composition jpx_container_source::access_presentation_track(int t)
{
    if (state_ == nullptr || state_->num_tracks == 0)
        return {};
    // Tracks come into being during the box walk, so it has to run before they are looked up.
    state_->read_boxes();
    t = std::clamp(t, 1, state_->num_tracks);
    if (t > static_cast<int>(state_->tracks.size()))
        return {};
    return jpx_composition(state_->tracks[static_cast<std::size_t>(t - 1)].get());
}

bool jpx_container_source::check_compatibility(int num_codestreams, const int* codestreams, int num_layers,
                                               const int* layers, bool any_repetition) const
{
    // A null list is accepted as long as its count is not positive.
    if (state_ == nullptr || (num_codestreams > 0 && codestreams == nullptr) || (num_layers > 0 && layers == nullptr))
        return false;
    return state_->compatible(num_codestreams, codestreams, num_layers, layers, any_repetition);
}

jpx_container_source jpx_container_source::find_by_id(int id) const
{
    if (state_ == nullptr)
        return {};
    const jpx_source_state& o = *state_->owner;
    // Only containers whose info has been read are searched; this lookup parses nothing further,
    // so a container later in the file may not be found yet.
    const std::size_t known = std::min(o.awaiting_info, o.containers.size());
    for (std::size_t i = 0; i < known; ++i)
        if (o.containers[i]->id == id)
            return jpx_container_source(o.containers[i].get());
    return {};
}
