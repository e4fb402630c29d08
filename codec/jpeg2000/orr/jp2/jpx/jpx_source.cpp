/*
 * Reads JP2 and JPX files box by box, on demand, and hands out handles on their code-streams,
 * layers, containers, composition and metadata. `jpx_source::open` checks the signature and file
 * type and stops there or one box later; after that, accessors and counters call
 * `parse_top_level_boxes`, which consumes one top-level box per call, until their question is
 * settled. The parsed records live in one `jpx_source_state`, which `close` deletes, so no handle
 * may outlive it. Numbering runs top-level records first, then containers and Multiple Codestream
 * boxes in file order, each placed only once the ones before it are read. An accessor's empty or
 * null result can mean "not yet known" as well as "absent".
 */
#include "orr/jp2/jpx/jpx_source.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "orr/jp2/jp2_family_src.h"
#include "orr/jp2/jpx_meta/ord_jpx_meta.h"
#include "orr/jp2/jpx/ord_jpx_state.h"
#include "orr/jp2/ord_jp2_report.h"

namespace {

constexpr std::uint32_t kSignature = jp2_box_type("jP  ");
constexpr std::uint32_t kFtyp = jp2_box_type("ftyp");
constexpr std::uint32_t kRreq = jp2_box_type("rreq");
constexpr std::uint32_t kJp2Brand = jp2_box_type("jp2 ");
constexpr std::uint32_t kJpxBrand = jp2_box_type("jpx ");
constexpr std::uint32_t kJpxbBrand = jp2_box_type("jpxb");
constexpr std::uint32_t kJp2h = jp2_box_type("jp2h");
constexpr std::uint32_t kDtbl = jp2_box_type("dtbl");
constexpr std::uint32_t kFtbl = jp2_box_type("ftbl");
constexpr std::uint32_t kFlst = jp2_box_type("flst");
constexpr std::uint32_t kJpch = jp2_box_type("jpch");
constexpr std::uint32_t kJplh = jp2_box_type("jplh");
constexpr std::uint32_t kJ2cx = jp2_box_type("j2cx");
constexpr std::uint32_t kJclx = jp2_box_type("jclx");
constexpr std::uint32_t kComp = jp2_box_type("comp");

// The two texts differ only in the spacing between their sentences: this one reports a missing
// feature count, `kRreqShort1` a vendor feature that is cut short.
const char* const kRreqShort2 =
    "Malformed reader requirements (rreq) box found in JPX data source.  Box terminated unexpectedly.";
const char* const kRreqShort1 =
    "Malformed reader requirements (rreq) box found in JPX data source. Box terminated unexpectedly.";

// Template of growth of the record arrays: 1, 3, 7, 15, ... entries.
template <typename T> void grow_for_one_more(std::vector<T>& v)
{
    // Growing moves the elements. The record arrays hold `unique_ptr`s, so the raw record pointers
    // given out by `add_codestream` and `add_layer` stay valid.
    if (v.size() == v.capacity())
        v.reserve(2 * v.capacity() + 1);
}

// Reads `ml` mask bytes into eight words (at most 32 bytes are kept; the
// rest are read and dropped so that the fields behind stay aligned).
void read_mask(jp2_input_box& box, int ml, std::uint32_t mask[8])
{
    // Bytes fill each word from its high end: byte 5 goes to `mask[1]` shifted left by 16. They
    // are ORed in, so the words must be zero on entry.
    for (int i = 0; i < ml; ++i) {
        std::uint8_t b = 0;
        // A short read is not reported here; the caller notices it when its next read of a count
        // or feature fails.
        if (box.read(&b, 1) != 1)
            return;
        if (i < 32)
            mask[i / 4] |= std::uint32_t(b) << (24 - 8 * (i % 4));
    }
}

} // namespace

// ---------------------------------------------------------------------------
// File type and reader requirements

bool ord_read_ftyp_box(jp2_input_box& box, jpx_compatibility_state& compat)
{
    std::uint32_t brand = 0, minor = 0, entry = 0;
    box.read(brand);
    box.read(minor);
    bool jp2_listed = false, jpx_listed = false, jpxb_listed = false;
    // The entries run to the end of the box without a count, so a failed read ends the loop, and
    // bytes still left after it make the box malformed.
    while (box.read(entry)) {
        if (entry == kJp2Brand)
            jp2_listed = true;
        else if (entry == kJpxBrand)
            jpx_listed = true;
        else if (entry == kJpxbBrand)
            jpx_listed = jpxb_listed = true;
    }
    const std::int64_t left = box.bytes_left();
    if (!box.close() || left > 0)
        ord_jp2_error("JP2-family data source contains a malformed file type box.");
    // `compat` is still untouched here, so a refused file leaves no half-filled record.
    if (!jp2_listed && !jpx_listed)
        return false;
    // Either condition is enough to treat the file as plain JP2. Brand 'jp2 ' with 'jpx ' in the
    // list is plain, as is brand 'jpx ' with only 'jp2 ' listed; brand 'jpx ' with 'jp2 ' and
    // 'jpxb' listed is not, and sets both flags below.
    compat.plain_jp2 = brand == kJp2Brand || !jpx_listed;
    compat.jp2_compatible = jp2_listed;
    compat.jpx_baseline = jpxb_listed;
    compat.have_rreq = false;
    return true;
}

// Reads the mask length, the two file-wide masks, the standard features and the vendor features,
// in that order. No field carries an offset, so each must be consumed in full for the next to be
// found.
void ord_read_rreq_box(jp2_input_box& box, jpx_compatibility_state& compat)
{
    std::uint8_t ml = 0;
    box.read(&ml, 1);
    read_mask(box, ml, compat.fully_understand);
    read_mask(box, ml, compat.decode_completely);
    // The masks before this count may have ended early without a report; the failed read here
    // turns that into an error.
    std::uint16_t nsf = 0;
    if (!box.read(nsf))
        ord_jp2_error(kRreqShort2);
    compat.have_rreq = true;
    compat.standard_features.clear();
    for (int i = 0; i < nsf; ++i) {
        jpx_compatibility_state::standard_feature f;
        // A box that ends inside the features fails at the vendor count below;
        // records are made only for features that are there.
        if (!box.read(f.feature))
            break;
        read_mask(box, ml, f.mask);
        f.supported = f.feature != 16;
        compat.standard_features.push_back(f);
    }
    std::uint16_t nvf = 0;
    if (!box.read(nvf))
        ord_jp2_error(kRreqShort2);
    compat.vendor_features.clear();
    for (int i = 0; i < nvf; ++i) {
        jpx_compatibility_state::vendor_feature f;
        if (box.read(f.uuid, 16) != 16)
            ord_jp2_error(kRreqShort1);
        // Mask bytes past the 32nd are read but dropped, so that the next UUID starts at the right
        // byte. Unlike in `read_mask`, a missing byte is an error at once, as no later count would
        // reveal it for the last feature.
        const int keep = std::min<int>(ml, 32);
        for (int b = 0; b < ml; ++b) {
            std::uint8_t v = 0;
            if (box.read(&v, 1) != 1)
                ord_jp2_error(kRreqShort1);
            if (b < keep)
                f.mask[b / 4] |= std::uint32_t(v) << (24 - 8 * (b % 4));
        }
        compat.vendor_features.push_back(f);
    }
    const std::int64_t left = box.bytes_left();
    if (!box.close() || left > 0)
        ord_jp2_error("Malformed reader requirements (rreq) box found in JPX data source.  Box appears to be too long.");
}

// ---------------------------------------------------------------------------
// Fragment tables

bool ord_read_ftbl_box(jp2_input_box& box, jpx_fragment_list& list)
{
    // Here false means "not readable now": the box is left as it was, and the caller keeps a
    // placeholder with its position to try again later.
    if (!box.exists() || box.get_box_type() != kFtbl || !box.contents_complete())
        return false;
    jp2_input_box sub;
    while (sub.open(&box)) {
        if (sub.get_box_type() == kFlst) {
            // The first fragment list decides the result; sub-boxes behind it are not looked at.
            const bool ok = list.read_flst_box(&sub, true);
            sub.close();
            box.close();
            return ok;
        }
        sub.close();
    }
    box.close();
    ord_jp2_error("Encountered Fragment Table (FTBL) box that does not contain a Fragment List sub-box.  File is "
                  "invalid.");
}

// ---------------------------------------------------------------------------
// The source state

jpx_source_state::jpx_source_state() : meta(std::make_unique<jpx_meta_manager_state>(this))
{
    composition.owner = this;
}

jpx_source_state::~jpx_source_state() = default;

jpx_codestream_state* jpx_source_state::add_codestream()
{
    // The new record's index is the array size before the push, so index and position agree for as
    // long as records are only appended.
    grow_for_one_more(codestreams);
    auto rec = std::make_unique<jpx_codestream_state>();
    rec->owner = this;
    rec->index = static_cast<int>(codestreams.size());
    codestreams.push_back(std::move(rec));
    // This may also enlarge the last container, whose extent can depend on how many code-streams
    // there are.
    raise_codestream_total(static_cast<std::int64_t>(codestreams.size()));
    return codestreams.back().get();
}

jpx_layer_state* jpx_source_state::add_layer()
{
    grow_for_one_more(layers);
    auto rec = std::make_unique<jpx_layer_state>();
    rec->owner = this;
    rec->index = static_cast<int>(layers.size());
    layers.push_back(std::move(rec));
    // The total may already count layers beyond the array, so it is raised here and never lowered.
    total_layers = std::max<std::int64_t>(total_layers, static_cast<std::int64_t>(layers.size()));
    return layers.back().get();
}

bool jpx_source_state::parse_top_level_boxes(bool box_already_open)
{
    // Handles one top-level box and returns true if there was one. `in_parse` stops re-entry:
    // reading a box can lead to a lookup that asks for more boxes, and a nested call would replace
    // `top_box` while it is in use.
    if (!open_complete || top_complete || in_parse)
        return false;
    // Running out of boxes is what completes the top level, so the call that returns false here
    // may just have set `top_complete`. Callers check that flag to tell the end from a refusal.
    if (!box_already_open && !top_box.open_next()) {
        complete_top_level();
        return false;
    }
    in_parse = true;
    try {
        act_on_top_level_box();
    } catch (...) {
        // The box is closed and the flag cleared before the error goes on; otherwise every later
        // call would be turned away as re-entry.
        top_box.close();
        in_parse = false;
        throw;
    }
    top_box.close();
    in_parse = false;
    // A plain JP2 file has exactly one layer and no box that declares it, so it is made as soon as
    // the first code-stream record exists.
    if (plain_jp2 && layers.empty() && !codestreams.empty())
        add_layer();
    return true;
}

void jpx_source_state::record_stream_box(jp2_input_box& box, int k)
{
    // Slot `k` gets either the fragment list itself or a placeholder telling how to reach the
    // data: a cache's code-stream id, or a file position.
    jpx_fragment_list& slot = stream_boxes.record_slot(k);
    if (box.get_box_type() == jp2_codestream_4cc) {
        const std::int64_t id = box.equivalent_codestream_id();
        if (id >= 0)
            slot.set_placeholder(JPX_CACHED_PLACEHOLDER, id);
        else
            slot.set_placeholder(JPX_JP2C_PLACEHOLDER, box.get_locator().get_file_pos());
    } else {
        // The position is taken first because `ord_read_ftbl_box` closes the box when it reads it.
        const std::int64_t pos = box.get_locator().get_file_pos();
        if (!ord_read_ftbl_box(box, slot))
            slot.set_placeholder(JPX_FTBL_PLACEHOLDER, pos);
    }
    // One past the highest number recorded so far; boxes may be recorded out of order, hence the
    // maximum.
    stream_box_limit = std::max(stream_box_limit, k + 1);
}

void jpx_source_state::record_top_stream_box()
{
    record_stream_box(top_box, num_stream_boxes);
    ++num_stream_boxes;
    // Only the first stream box makes a record. Later ones just count, since header boxes may
    // still supply the records; `complete_top_level` makes up the difference. Three stream boxes
    // without headers give one record now and three at the end.
    if (codestreams.empty())
        add_codestream();
}

// Dispatches on the box type. Boxes whose content is needed later are transplanted into a box of
// their own, because `top_box` is closed and reused straight after this call.
void jpx_source_state::act_on_top_level_box()
{
    const std::uint32_t type = top_box.get_box_type();
    if (type == kDtbl) {
        if (dtbl_seen)
            ord_jp2_error("JP2-family data source appears to contain more than one data reference (dtbl) box.  At "
                          "most one should be found in the file.");
        dtbl_seen = true;
        dtbl_box.transplant(&top_box);
        dtbl.read_dtbl_box(dtbl_box);
        return;
    }
    if (type == jp2_codestream_4cc || type == kFtbl) {
        // Numbers inside Multiple Codestream boxes start after the top-level ones, so a later
        // top-level stream box would need a number already taken.
        if (num_j2cx > 0)
            ord_jp2_error("Top-level Contiguous Codestream boxes and Fragment Table boxes must all precede any "
                          "Multiple Codestream boxes in a JPX file.");
        record_top_stream_box();
        return;
    }
    if (type == kJp2h) {
        if (jp2h_seen)
            ord_jp2_error("JP2-family data source contains more than one top-level JP2 header (jp2h) box.");
        jp2h_box.transplant(&top_box);
        // Set before the walk, so that a header that fails half-way still counts as seen and a
        // second one is still rejected.
        jp2h_seen = true;
        walk_jp2h();
        return;
    }
    if (type == kComp) {
        if (composition_seen) {
            ord_jp2_warning("JPX data source appears to contain multiple composition boxes!! This is illegal.  All "
                            "but first will be ignored.");
            return;
        }
        composition_seen = true;
        composition.box.transplant(&top_box);
        composition.read_comp_box();
        return;
    }
    // In a plain JP2 file the JPX header boxes below get no special treatment and reach only the
    // metadata test at the end.
    if (!plain_jp2) {
        if (type == kJpch) {
            if (num_jclx > 0)
                ord_jp2_error("Top-level Codestream Header boxes must all precede any Compositing Layer Extensions "
                              "boxes in a JPX file.");
            // The n-th header box describes code-stream n, whose record a stream box may already
            // have made. With `num_jpch` 2 and one record, two are added and the header goes to
            // record 2.
            while (static_cast<int>(codestreams.size()) <= num_jpch)
                add_codestream();
            jpx_codestream_state* rec = codestreams[static_cast<std::size_t>(num_jpch)].get();
            ++num_jpch;
            // Metadata must be read before `give_header_box`, which takes `top_box` over.
            read_header_metadata(rec->index, -1, nullptr);
            rec->give_header_box(top_box);
            return;
        }
        if (type == kJplh) {
            if (num_jclx > 0)
                ord_jp2_error("Top-level Compositing Layer Header boxes must all precede any Compositing Layer "
                              "Extensions boxes in a JPX file.");
            ++num_jplh;
            // Layers, unlike code-streams, come into being only through their header box here, so
            // each box simply makes the next one.
            jpx_layer_state* rec = add_layer();
            read_header_metadata(-1, rec->index, nullptr);
            rec->give_header_box(top_box);
            return;
        }
        if (type == kJ2cx) {
            if (codestreams.empty())
                ord_jp2_error("At least one top-level Contiguous Codestream box or Fragment Table box must precede "
                              "any Multiple Codestream box in a legal JPX file.");
            if (num_j2cx++ == 0) {
                // The code-streams of Multiple Codestream boxes follow every
                // top-level one: records made by header boxes and top-level
                // stream boxes alike, so that no number is given twice.
                mb_next_first = std::max(static_cast<int>(codestreams.size()), num_stream_boxes);
            }
            // The box is queued rather than numbered directly: its first number is known only once
            // all earlier Multiple Codestream boxes have been placed.
            auto rec = std::make_unique<jpx_multibox_state>();
            rec->owner = this;
            rec->box.transplant(&top_box);
            multiboxes.push_back(std::move(rec));
            place_multiboxes();
            return;
        }
        if (type == kJclx) {
            if (layers.empty())
                ord_jp2_error("At least one top-level Compositing Layer box must precede any Compositing Layer "
                              "Extensions box in a legal JPX file.");
            if (num_jpch == 0)
                ord_jp2_error("At least one top-level Codestream Header box must precede any Compositing Layer "
                              "Extensions box in a legal JPX file.");
            // More records than header boxes means that something referred to a code-stream
            // without a header. Containers number theirs from this count, so it has to be settled
            // now.
            if (static_cast<int>(codestreams.size()) != num_jpch)
                ord_jp2_error("Looks like a top-level JPX Compositing Layer Header box refers to a non-existent "
                              "top-level codestream; top-level Codestream Header boxes must all appear before "
                              "Compositing Layer Extensions boxes.");
            if (!composition_seen)
                ord_jp2_error("Top-level Composition box must precede any Compositing Layer Extensions box in a legal "
                              "JPX file.");
            composition.layers_used = static_cast<int>(layers.size());
            add_container(num_jclx++);
            // The fork is taken before the transplant, which leaves nothing in `top_box` to read
            // the metadata from.
            jp2_input_box meta_view;
            meta_view.fork(&top_box);
            jpx_container_state* c = containers.back().get();
            c->box.transplant(&top_box);
            // Read at once only if no earlier container is still waiting. With three containers
            // and `awaiting_info` 2 the new one is read; with 1 it has to wait for its
            // predecessor.
            if (awaiting_info + 1 == containers.size())
                read_container_infos();
            // Container-relative numbers in its metadata need the info box.
            if (c->info_read)
                meta->read_header_box(meta_view, -1, -1, c);
            return;
        }
    }
    // Metadata boxes (association, label, XML, UUID and the like) go into the
    // metadata tree; every other box is skipped.
    if (meta->admits(type))
        meta->read_box(meta->root, top_box);
}

void jpx_source_state::read_header_metadata(int codestream, int layer, jpx_container_state* container)
{
    // Works on a fork so that `top_box` can still be handed to the record afterwards. An index of
    // -1 or a null container means that the metadata does not belong to that kind of entity.
    jp2_input_box meta_view;
    meta_view.fork(&top_box);
    meta->read_header_box(meta_view, codestream, layer, container);
}

void jpx_source_state::complete_top_level()
{
    // With header boxes present, they alone define the top-level code-streams, so a record without
    // one is an error. Without them, each stream box gets a record.
    if (num_jpch > 0) {
        if (num_jpch < static_cast<int>(codestreams.size()))
            ord_jp2_error("Looks like a top-level JPX compositing layer header box refers to a non-existent top-level "
                          "codestream.  The file contains at least one codestream header box, but not enough of them "
                          "to accommodate the referenced codestreams.");
    } else {
        while (static_cast<int>(codestreams.size()) < num_stream_boxes)
            add_codestream();
        if (codestreams.empty())
            ord_jp2_error("JPX data source appears to contain no codestreams at all.");
    }
    // Set ahead of the steps below: reading container infos must not start another parse, and
    // `update_all_known` tests the flag.
    top_complete = true;
    // Without layer headers each code-stream gets a layer of its own: three code-streams give
    // three layers.
    if (layers.empty()) {
        while (layers.size() < codestreams.size())
            add_layer();
        // Every code-stream of a Multiple Codestream box gets a layer of its
        // own through a container without box that repeats indefinitely.
        if (num_jpch == 0 && num_j2cx > 0 && !plain_jp2) {
            // The id -1 marks the implicit container; the public container functions use it to
            // leave this one out.
            add_container(-1);
            read_container_infos();
        }
    }
    composition.layers_used = static_cast<int>(layers.size());
    // The composition may have been read before the number of layers was known, so its frames are
    // counted again with the final total.
    if (composition.finished)
        composition.count_frames_for(total_layers);
    update_all_known();
}

void jpx_source_state::add_container(int id)
{
    auto c = std::make_unique<jpx_container_state>();
    c->owner = this;
    c->id = id;
    containers.push_back(std::move(c));
}

void jpx_source_state::update_all_known()
{
    // The counts are final when every container's info is read and none can follow, either because
    // the boxes have ended or because the last container repeats without end.
    if (awaiting_info < containers.size())
        return;
    if (top_complete || (!containers.empty() && containers.back()->indefinite))
        all_known = true;
}

void jpx_source_state::raise_codestream_total(std::int64_t n)
{
    if (n <= total_codestreams)
        return;
    total_codestreams = n;
    // Only a last container whose info has been read can be extended; one still waiting will see
    // the new total when it is read.
    if (!containers.empty() && awaiting_info >= containers.size())
        containers.back()->grow_to(total_codestreams);
}

bool jpx_source_state::read_container_infos()
{
    // Infos are read strictly in file order, since each container starts where the previous one
    // ends. `read_info` has to advance `awaiting_info` when it succeeds, or this loop would not
    // end. False means that the data is not there yet.
    while (awaiting_info < containers.size()) {
        if (!containers[awaiting_info]->read_info())
            return false;
    }
    return true;
}

void jpx_source_state::place_multiboxes()
{
    // Numbers the boxes back to back: one that starts at 3 with limit 7 holds 3 to 6, and the next
    // starts at 7.
    while (mb_unplaced < multiboxes.size()) {
        jpx_multibox_state& rec = *multiboxes[mb_unplaced];
        if (!rec.info_read) {
            // The start must be set before the info is read, as the limit is counted from it.
            rec.first = mb_next_first;
            rec.read_info();
        }
        if (!rec.count_given && !rec.done)
            return; // the next box starts where this one's scan ends
        mb_next_first = static_cast<int>(rec.limit);
        ++mb_unplaced;
        stream_box_limit = std::max(stream_box_limit, mb_next_first);
        raise_codestream_total(rec.limit);
    }
}

bool jpx_source_state::finish_multibox_scan()
{
    // Alternates between placing boxes, scanning the one with an open count and fetching more
    // top-level boxes. `scan_to_end` must leave its box done, or the same box would come up again
    // without end.
    for (;;) {
        place_multiboxes();
        if (mb_unplaced < multiboxes.size()) {
            multiboxes[mb_unplaced]->scan_to_end();
            continue;
        }
        if (top_complete)
            return true;
        // The failed parse may be the one that reached the end of the file, so the flag decides
        // and not the return value.
        if (!parse_top_level_boxes())
            return top_complete;
    }
}

void jpx_source_state::walk_jp2h()
{
    jp2_input_box sub;
    while (sub.open(&jp2h_box)) {
        const std::uint32_t type = sub.get_box_type();
        if (type == jp2_box_type("ihdr"))
            jp2_dimensions(&dims).read_ihdr_box(&sub);
        else if (type == jp2_box_type("bpcc")) {
            jp2_dimensions(&dims).read_bpcc_box(&sub);
            bpcc_seen = true;
        } else if (type == jp2_box_type("colr"))
            colours.read_colr_box(sub);
        else if (type == jp2_box_type("pclr"))
            jp2_palette(&palette).read_pclr_box(sub);
        else if (type == jp2_box_type("cmap"))
            cmap.read_cmap_box(sub);
        else if (type == jp2_box_type("cdef")) {
            channels.read_cdef_opct_box(sub);
            cdef_seen = true;
        } else if (type == jp2_box_type("res "))
            jp2_resolution(&resolution).read_res_box(sub);
        sub.close();
    }
    jp2h_box.close();
    // Done only after all sub-boxes are read, and `jp2h_complete` is set last, so an error on the
    // way leaves the header marked as incomplete.
    resolution.finalize();
    jp2h_complete = true;
}

bool jpx_source_state::read_jp2h_box()
{
    if (jp2h_complete)
        return true;
    while (!jp2h_seen && !top_complete)
        if (!parse_top_level_boxes())
            break;
    // True here means that the file is known to have no header box; false means that one may still
    // come.
    if (!jp2h_seen)
        return top_complete;
    // A header whose reading failed earlier stays unavailable.
    if (!jp2h_complete && jp2h_box.exists())
        walk_jp2h();
    return jp2h_complete;
}

jpx_codestream_state* jpx_source_state::find_codestream(int i, int* rep)
{
    // `rep` stays 0 for top-level records; for a container's record it tells which repetition the
    // number falls on.
    if (rep != nullptr)
        *rep = 0;
    if (i < 0)
        return nullptr;
    // Parsing for more records stops once a container exists, because the top-level count is final
    // by then and a higher number can only belong to a container.
    while (i >= static_cast<int>(codestreams.size()) && containers.empty()) {
        if (all_known || !parse_top_level_boxes())
            break;
    }
    if (i < static_cast<int>(codestreams.size()))
        return codestreams[static_cast<std::size_t>(i)].get();
    int r = 0;
    jpx_codestream_state* rec = find_container_codestream(i, r);
    if (rep != nullptr)
        *rep = r;
    return rec;
}

jpx_layer_state* jpx_source_state::find_layer(int i, int* rep)
{
    if (rep != nullptr)
        *rep = 0;
    if (i < 0)
        return nullptr;
    // Same search as in `find_codestream`: no layer header may follow the first container, so the
    // layer array no longer grows after that.
    while (i >= static_cast<int>(layers.size()) && containers.empty()) {
        if (all_known || !parse_top_level_boxes())
            break;
    }
    if (i < static_cast<int>(layers.size()))
        return layers[static_cast<std::size_t>(i)].get();
    int r = 0;
    jpx_layer_state* rec = find_container_layer(i, r);
    if (rep != nullptr)
        *rep = r;
    return rec;
}

jpx_fragment_list* jpx_source_state::find_codestream_box(int k, bool& available)
{
    // `available` becomes true only if the data can be read from the file. A non-null list with
    // false means that the box is known but its content is not at hand.
    available = false;
    jpx_fragment_list* list = stream_boxes.find(k);
    // Until the first Multiple Codestream box turns up, code-stream `k` can only be a top-level
    // box, so reading on is enough.
    while (list == nullptr && num_j2cx == 0 && parse_top_level_boxes())
        list = stream_boxes.find(k);
    if (list == nullptr && num_j2cx > 0 && k >= 0) {
        for (;;) {
            place_multiboxes();
            jpx_multibox_state* cover = nullptr;
            // The first unplaced box is included, since its start is already known; those behind
            // it have no numbers yet.
            for (std::size_t m = 0; m < multiboxes.size() && m <= mb_unplaced; ++m) {
                jpx_multibox_state& rec = *multiboxes[m];
                if (!rec.info_read || k < rec.first)
                    break;
                // A box with an open count is taken to cover everything from its start on, until a
                // search in it finds its end. With start 3 and limit 7, number 6 is inside and 7
                // goes on to the next box.
                if ((rec.count_given || rec.done) ? k < rec.limit : true) {
                    cover = &rec;
                    break;
                }
            }
            if (cover != nullptr) {
                cover->find(k);
                list = stream_boxes.find(k);
                if (list != nullptr || cover->count_given)
                    break;
                continue; // the open count is now known
            }
            if (top_complete || !parse_top_level_boxes())
                break;
        }
    }
    if (list == nullptr) {
        const bool scanning = mb_unplaced < multiboxes.size();
        // While boxes or a scan are outstanding, the code-stream may still appear, so null is
        // returned rather than an error.
        if (!top_complete || scanning || (num_j2cx > 0 && k >= stream_box_limit && k < multiboxes.front()->first))
            return nullptr;
        const std::string number = std::to_string(k);
        ord_jp2_error("JPX source does not contain any Contiguous Codestream or Fragment Table box, either at the top "
                      "level or within a Multiple Codestream box, for the logical codestream with (zero based) index ",
                      number.c_str(), ".");
    }
    if (list->get_kind() == JPX_FTBL_PLACEHOLDER) {
        jp2_input_box box;
        jpx_fragment_list read;
        // Retries a fragment table that was incomplete when first met. If it still is, the
        // placeholder stays for the next attempt.
        if (!box.open(src, jp2_locator(list->get_position())) || !ord_read_ftbl_box(box, read))
            return list;
        *list = std::move(read);
        if (list->is_empty())
            return nullptr;
    }
    if (list->get_kind() == JPX_CACHED_PLACEHOLDER)
        return list; // only a cache of data-bins holds such code-streams
    available = true;
    return list;
}

// ---------------------------------------------------------------------------
// jpx_source

jpx_source::~jpx_source()
{
    delete state_;
}

bool jpx_source::close()
{
    if (state_ == nullptr)
        return false;
    // Read before the state is deleted. The result tells a fully opened source from one whose
    // opening never finished.
    const bool complete = state_->open_complete;
    delete state_;
    state_ = nullptr;
    return complete;
}

int jpx_source::open(jp2_family_src* src, bool return_if_incompatible)
{
    if (state_ != nullptr && state_->open_complete)
        ord_jp2_error("Attempting invoke `jpx_source::open' on a JPX source object which has been completely opened, "
                      "but not yet closed.");
    // A state left by an unfinished open is continued only for the same source. The id is compared
    // as well as the pointer, because the same object may have been opened on other data since.
    if (state_ != nullptr && (state_->src != src || state_->src_id != src->get_id())) {
        delete state_;
        state_ = nullptr;
    }
    if (state_ == nullptr) {
        state_ = new jpx_source_state;
        state_->src = src;
        state_->src_id = src->get_id();
    }
    jpx_source_state& st = *state_;
    static constexpr const char* kNoFtyp =
        "The file has no complete file-type (ftyp) box right after its signature box.";
    // Deletes the state before it reports, so `st` is dangling afterwards and each use must return
    // at once.
    auto refuse = [&](const char* text) {
        close();
        if (return_if_incompatible)
            return -1;
        ord_jp2_error(text);
    };

    if (!st.signature_read) {
        std::uint32_t word = 0;
        // The box must sit at position 0 and hold exactly the four bytes 0D 0A 87 0A, nothing
        // more.
        const bool ok = st.top_box.open(src, jp2_locator(0)) && st.top_box.contents_complete() &&
                        st.top_box.get_box_type() == kSignature && st.top_box.read(word) && word == 0x0D0A870A &&
                        st.top_box.bytes_left() == 0;
        if (!ok)
            return refuse("The file does not begin with a valid JP2-family signature box.");
        st.top_box.close();
        st.signature_read = true;
    }
    if (!st.ftyp_read) {
        // The box may still be open from an earlier attempt, in which case it must not be skipped.
        if (!st.top_box.exists() && !st.top_box.open_next())
            return refuse(kNoFtyp);
        if (!st.top_box.contents_complete() || st.top_box.get_box_type() != kFtyp)
            return refuse(kNoFtyp);
        if (!ord_read_ftyp_box(st.top_box, st.compat))
            return refuse("The file is not a JP2 or JPX file: its file-type (ftyp) box does not list JP2 ('jp2 ') "
                          "among its compatible brands, nor JPX ('jpx ' or 'jpxb').");
        st.ftyp_read = true;
        st.plain_jp2 = st.compat.plain_jp2;
    }
    // Nothing behind the file type box is needed to open a plain JP2 file; its header and
    // code-stream are read on demand.
    if (st.plain_jp2) {
        st.open_complete = true;
        return 1;
    }
    const bool have_box = st.top_box.open_next();
    // A first box of another type is accepted and handled below as an ordinary top-level box; only
    // a missing box or an incomplete rreq box is refused.
    if (!have_box || (st.top_box.get_box_type() == kRreq && !st.top_box.contents_complete()))
        return refuse("The JPX file has no complete reader requirements (rreq) box after its file-type box.");
    // Must come before the parse below, which returns at once while the open is not complete.
    st.open_complete = true;
    if (st.top_box.get_box_type() == kRreq) {
        ord_read_rreq_box(st.top_box, st.compat);
        st.rreq_read = true;
    } else
        st.parse_top_level_boxes(true);
    return 1;
}

bool jpx_source::count_codestreams(int& count)
{
    count = 0;
    if (state_ == nullptr || !state_->open_complete)
        return false;
    jpx_source_state& st = *state_;
    // Waiting container infos go first, since no later container can be numbered before them. If
    // neither step makes progress, the count so far is given with a false result.
    while (!st.all_known) {
        if (st.awaiting_info < st.containers.size()) {
            if (!st.read_container_infos())
                break;
        } else if (!st.parse_top_level_boxes())
            break;
    }
    bool final_count = true;
    // An indefinite last container makes `all_known` true before the file is read to its end, yet
    // the number of code-streams still depends on the Multiple Codestream boxes, so these must be
    // scanned in full.
    if (!st.all_known || (!st.containers.empty() && st.containers.back()->indefinite))
        final_count = st.finish_multibox_scan() && st.all_known;
    count = static_cast<int>(std::min<std::int64_t>(st.total_codestreams, INT32_MAX));
    return final_count;
}

bool jpx_source::count_compositing_layers(int& count)
{
    count = 0;
    if (state_ == nullptr || !state_->open_complete)
        return false;
    if (state_->plain_jp2) {
        count = 1;
        return true;
    }
    int streams = 0;
    // Counting the code-streams also reads the container infos and so settles the layer total,
    // which must be fetched afterwards.
    const bool final_count = count_codestreams(streams);
    count = static_cast<int>(std::min<std::int64_t>(state_->total_layers, INT32_MAX));
    return final_count;
}

bool jpx_source::count_containers(int& count)
{
    count = 0;
    // A plain JP2 file has no containers, and the zero is final.
    if (state_ == nullptr || !state_->open_complete || state_->plain_jp2)
        return state_ != nullptr && state_->open_complete;
    jpx_source_state& st = *state_;
    while (!st.all_known) {
        if (st.awaiting_info < st.containers.size()) {
            if (!st.read_container_infos())
                break;
        } else if (!st.parse_top_level_boxes())
            break;
    }
    std::size_t n = std::min(st.awaiting_info, st.containers.size());
    // Testing the front is enough: the implicit container is made only when there are no
    // code-stream headers, and a real one is rejected without them, so the two never occur
    // together.
    if (n > 0 && st.containers.front()->id < 0)
        n = 0; // the implicit container is not one of the file's boxes
    count = static_cast<int>(n);
    return st.all_known;
}

jpx_container_source jpx_source::access_container(int index)
{
    if (state_ == nullptr || !state_->open_complete || index < 0)
        return {};
    jpx_source_state& st = *state_;
    // A container counts as known once its info is read; the implicit one never does.
    const auto known = [&] {
        return static_cast<std::size_t>(index) < std::min(st.awaiting_info, st.containers.size()) &&
               st.containers[static_cast<std::size_t>(index)]->id >= 0;
    };
    while (!known()) {
        if (st.awaiting_info < st.containers.size()) {
            if (!st.read_container_infos())
                return {};
        } else if (st.all_known || !st.parse_top_level_boxes())
            break;
    }
    return known() ? jpx_container_source(st.containers[static_cast<std::size_t>(index)].get()) : jpx_container_source();
}

jpx_composition jpx_source::access_composition()
{
    if (state_ == nullptr || !state_->open_complete)
        return {};
    jpx_source_state& st = *state_;
    while (!st.composition_seen && !st.top_complete)
        if (!st.parse_top_level_boxes())
            break;
    // An empty handle means "not yet known"; a file read to its end without a composition box gets
    // an empty composition instead.
    if (!st.composition_seen && !st.top_complete)
        return {};
    if (!st.composition.finished) // no "comp" box: an empty composition
        st.composition.finish();
    return jpx_composition(&st.composition);
}

jpx_codestream_source jpx_source::access_codestream(int index, bool need_stream)
{
    if (state_ == nullptr || !state_->open_complete || index < 0)
        return {};
    int rep = 0;
    jpx_codestream_state* rec = state_->find_codestream(index, &rep);
    // The order matters: `finish` completes the record from its headers before the stream of this
    // repetition is checked.
    if (rec == nullptr || !rec->finish() || !rec->confirm_stream(rep, need_stream))
        return {};
    return jpx_codestream_source(rec, rep);
}

jpx_layer_source jpx_source::access_layer(int index, bool need_stream)
{
    // In a plain JP2 file any index but 0 is turned down without parsing.
    if (state_ == nullptr || !state_->open_complete || index < 0 || (state_->plain_jp2 && index != 0))
        return {};
    int rep = 0;
    jpx_layer_state* rec = state_->find_layer(index, &rep);
    if (rec == nullptr || !rec->finish() || !rec->confirm_streams(rep, need_stream))
        return {};
    return jpx_layer_source(rec, rep);
}

jpx_compatibility jpx_source::access_compatibility()
{
    if (state_ == nullptr || !state_->open_complete)
        return {};
    return jpx_compatibility(&state_->compat);
}

jp2_data_references jpx_source::access_data_references()
{
    // Does not parse by itself: the handle stays empty until other calls have met the box or
    // reached the end of the top level.
    if (state_ == nullptr || !(state_->dtbl_seen || state_->top_complete))
        return {};
    return jp2_data_references(&state_->dtbl);
}

jpx_meta_manager jpx_source::access_meta_manager()
{
    if (state_ == nullptr || !state_->open_complete)
        return {};
    return jpx_meta_manager(state_->meta.get());
}

jp2_family_src* jpx_source::get_family_source()
{
    return state_ ? state_->src : nullptr;
}

int jpx_source::get_layer_codestream_id(int a, int b)
{
    if (state_ == nullptr || !state_->open_complete || a < 0 || b < 0 || (state_->plain_jp2 && a != 0))
        return -1;
    int rep = 0;
    jpx_layer_state* rec = state_->find_layer(a, &rep);
    // Unlike `access_layer`, this does not ask for the streams to be present, so the number can be
    // had from the headers alone.
    if (rec == nullptr || !rec->finish())
        return -1;
    return jpx_layer_source(rec, rep).get_codestream_id(b);
}

int jpx_source::get_num_layer_codestreams(int a)
{
    if (state_ == nullptr || !state_->open_complete || a < 0 || (state_->plain_jp2 && a != 0))
        return 0;
    jpx_layer_state* rec = state_->find_layer(a);
    if (rec == nullptr || !rec->finish())
        return 0;
    // Repetitions share one record, so the count is the same for each and `rep` is not needed.
    return static_cast<int>(rec->registration.entries.size());
}

jpx_container_state* jpx_source_state::known_container(std::size_t ci)
{
    // Reads on until container `ci` exists and its info is read; null if it does not exist or
    // cannot be reached yet.
    while (ci >= std::min(awaiting_info, containers.size())) {
        if (awaiting_info < containers.size()) {
            if (!read_container_infos())
                return nullptr;
        } else if (all_known || !parse_top_level_boxes())
            return nullptr;
    }
    return containers[ci].get();
}

std::size_t jpx_source_state::container_index(const jpx_container_state* c) const
{
    for (std::size_t i = 0; i < containers.size(); ++i)
        if (containers[i].get() == c)
            return i;
    // The array size stands for "not found", so callers must compare before they index.
    return containers.size();
}

jpx_container_source jpx_source::find_container(int num_codestreams, const int* codestreams, int num_layers,
                                                const int* layers)
{
    if (state_ == nullptr || !state_->open_complete || state_->plain_jp2 || num_codestreams < 0 || num_layers < 0 ||
        (num_codestreams > 0 && codestreams == nullptr) || (num_layers > 0 && layers == nullptr))
        return {};
    jpx_source_state& st = *state_;
    // The top-level counts are final once any container exists.
    if (st.known_container(0) == nullptr)
        return {};
    const int top_cs = static_cast<int>(st.codestreams.size());
    const int top_l = static_cast<int>(st.layers.size());
    // Top-level numbers say nothing about a container, so only higher ones are considered; -1
    // means that there are none.
    int max_cs = -1, max_l = -1;
    for (int i = 0; i < num_codestreams; ++i)
        if (codestreams[i] >= top_cs)
            max_cs = std::max(max_cs, codestreams[i]);
    for (int i = 0; i < num_layers; ++i)
        if (layers[i] >= top_l)
            max_l = std::max(max_l, layers[i]);
    if (max_cs < 0 && max_l < 0)
        return {};
    jpx_container_state* found = nullptr;
    // Containers start at rising numbers, so the last one starting at or below both maxima is the
    // candidate. With starts 4, 6 and 8 and a highest code-stream of 7, the search stops at 8 and
    // keeps the second.
    for (std::size_t ci = 0;; ++ci) {
        jpx_container_state* c = st.known_container(ci);
        // The implicit container has no box of the file to belong to.
        if (c == nullptr || c->id < 0 || (max_cs >= 0 && c->first_codestream > max_cs) || (max_l >= 0 && c->first_layer > max_l))
            break;
        found = c;
        // Nothing can follow a container that repeats without end, so there is no need to look for
        // another.
        if (c->indefinite)
            break;
    }
    // The search used only the largest numbers; the full lists are checked here, as a smaller one
    // may belong to an earlier container.
    if (found == nullptr || !found->compatible(num_codestreams, codestreams, num_layers, layers, true))
        return {};
    return jpx_container_source(found);
}
