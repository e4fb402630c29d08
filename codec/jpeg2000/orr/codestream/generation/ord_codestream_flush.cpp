// Writing the code-stream a piece at a time: the main header (with the TLM
// reservation) on the first flush, then, on each flush, the tile-parts whose
// packets are ready (every code-block of their precincts coded), and the
// final TLM segments and EOC once every tile is written. Also automatic
// flushing, the byte budget and its rate statistics, and restarting a
// code-stream to write another one with the same parameters.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/generation/ord_compressed_output.h"
#include "orr/codestream/generation/ord_flush_state.h"
#include "orr/codestream/ord_geometry.h"
#include "orr/codestream/markers/ord_marker_reader.h"
#include "orr/codestream/packets/ord_packet_sequencer.h"
#include "orr/codestream/markers/ord_pointer_servers.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"
#include "orr/codestream/tiles/ord_transform_stage.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/orr_compressed_target.h"
#include "orr/orr_message.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/siz_params.h"
#include "orr/threads/orr_thread.h"

namespace {

void put_u8(std::vector<std::uint8_t>& v, unsigned x)
{
    v.push_back(static_cast<std::uint8_t>(x));
}
// High byte first, as code-stream markers need; `put_u8` keeps just the low 8 bits of what it is
// given, so no masking is done here.
void put_u16(std::vector<std::uint8_t>& v, unsigned x)
{
    put_u8(v, x >> 8);
    put_u8(v, x);
}

// PLT segments for the packet lengths of a tile-part: each length in 7-bit
// groups, the high bit set on all but the last; a segment holds at most
// 65535 - 3 bytes of lengths and is also cut where `cuts` asks.
std::vector<std::uint8_t> plt_segments(
    const std::vector<std::int64_t>& lengths, const std::vector<ord_packet_place>& places, int cuts)
{
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> seg;
    int zplt = 0;
    auto close = [&]() {
        if (seg.empty())
            return;
        // The segment index is a single byte, so numbers 0 to 255 are all there are. The test sits
        // after the empty check, so a close with nothing gathered can't raise the error.
        if (zplt > 255)
            ord_core_error("Cannot satisfy the request to generate PLT marker segments!  There are so many packets in "
                           "one tile-part that it is beyond the capacity of the maximum 256 marker segments to "
                           "represent length information for all tile-parts!!");
        put_u16(out, ORR_PLT);
        // The length field covers itself and the index byte but not the marker, hence the 3 added
        // to the lengths gathered.
        put_u16(out, static_cast<unsigned>(seg.size() + 3));
        put_u8(out, static_cast<unsigned>(zplt++));
        out.insert(out.end(), seg.begin(), seg.end());
        seg.clear();
    };
    size_t seg_first = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        std::uint8_t groups[10];
        int n = 0;
        std::uint64_t v = static_cast<std::uint64_t>(lengths[i]);
        // Groups come out lowest first and are written back in reverse. 300 splits into 0x2C and
        // 0x02 and is written as 0x82 0x2C. The do-while gives a zero length its one byte, and ten
        // groups are enough for 64 bits.
        do {
            groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        // Tested before any byte of this length is added, so one length is never split between
        // segments. Places are compared with the first packet of the segment, which is what
        // `seg_first` remembers.
        if (seg.size() + static_cast<size_t>(n) > 65535 - 3
            || (!seg.empty() && places[i].differs(places[seg_first], cuts)))
            close();
        if (seg.empty())
            seg_first = i;
        for (int k = n - 1; k >= 0; k--)
            seg.push_back(static_cast<std::uint8_t>(groups[k] | (k > 0 ? 0x80 : 0)));
    }
    close();
    return out;
}

const char NOT_ALL_CODED[] = "You may not currently flush compressed code-stream data without completing the "
                             "compression of all code-blocks in all precincts of all tiles.";

} // namespace

// ---- rate statistics ----

static_assert(ord_rate_stats::MAX_THREADS >= orr_thread_entity::MAX_THREADS, "a histogram for every thread of a group");

// Files the bytes of each coding pass under its slope, so that `threshold_for` can later sum them
// from the steepest down. Bytes of passes after the last one with a slope are not counted, but the
// block's samples count even when it has no passes.
void ord_rate_histogram::add_block(std::int64_t samples, int num_passes, const int* lengths, const std::uint16_t* slopes)
{
    samples_seen += samples;
    std::int64_t carried = 0;
    for (int p = 0; p < num_passes; p++) {
        carried += lengths[p];
        if (slopes[p] == 0)
            continue; // no slope: its bytes go with the next pass that has one
        // A bin covers 16 slope values starting at 0x8000: 0x9000 is 36864, and 36864 / 16 - 2048
        // gives bin 256. Lower slopes share bin 0, and the top is held at the last bin.
        const int bin = slopes[p] < 0x8000 ? 0 : std::min(slopes[p] / 16 - 2048, NUM_BINS - 1);
        bins[static_cast<size_t>(bin)] += carried;
        carried = 0;
        lowest_bin = std::min(lowest_bin, bin);
        highest_bin = std::max(highest_bin, bin);
    }
}

// Adds these counts to `to` and leaves this histogram empty, so that no byte is counted twice.
// Only the bins between the lowest and highest used are visited. Returns false when there was
// nothing to move.
bool ord_rate_histogram::move_to(ord_rate_histogram& to)
{
    if (samples_seen == 0 && lowest_bin > highest_bin)
        return false;
    for (int b = lowest_bin; b <= highest_bin; b++) {
        to.bins[static_cast<size_t>(b)] += bins[static_cast<size_t>(b)];
        bins[static_cast<size_t>(b)] = 0;
    }
    if (lowest_bin <= highest_bin) {
        to.lowest_bin = std::min(to.lowest_bin, lowest_bin);
        to.highest_bin = std::max(to.highest_bin, highest_bin);
    }
    to.samples_seen += samples_seen;
    samples_seen = 0;
    // Lowest above highest marks a histogram with no bytes in it; the min and max in `add_block`
    // then settle on the first bin used.
    lowest_bin = NUM_BINS - 1;
    highest_bin = 0;
    return true;
}

// The budget is spread evenly over the samples, and an image without samples gets 1 byte each to
// avoid dividing by zero. The margin used in predictions is a sixteenth of the image plus 4096
// samples, and the first trim comes after about an eighth of it.
ord_rate_stats::ord_rate_stats(std::int64_t max_bytes, std::int64_t total_samples, bool trim_periodically)
    : max_bytes(max_bytes)
    , total_samples(total_samples)
    , bytes_per_sample(total_samples > 0 ? static_cast<double>(max_bytes) / static_cast<double>(total_samples) : 1.0)
    , trim_periodically(trim_periodically)
    , margin(total_samples / 16 + 4096)
    , next_trim((total_samples + 7) / 8)
{
}

// The parts made by `add_thread_block` belong to this object, so no thread may still be adding
// blocks when it goes.
ord_rate_stats::~ord_rate_stats()
{
    for (std::atomic<thread_part*>& p : parts_)
        delete p.load(std::memory_order_acquire);
}

void ord_rate_stats::add_thread_block(
    int thread, std::int64_t samples, int num_passes, const int* lengths, const std::uint16_t* slopes)
{
    // Only the thread itself makes its part; a collector sees it once
    // published.
    std::atomic<thread_part*>& slot = parts_[thread];
    // Acquire here and release below pair up, so a collector that finds the pointer also finds the
    // part fully built. No compare-and-swap is needed because a slot has a single writer.
    thread_part* part = slot.load(std::memory_order_acquire);
    if (part == nullptr) {
        part = new thread_part;
        slot.store(part, std::memory_order_release);
    }
    // The lock keeps `collect` from moving the counts out while this thread is half-way through
    // adding a block. It is one lock per thread, so coding threads don't wait for each other.
    std::lock_guard<std::mutex> g(part->guard);
    part->counts.add_block(samples, num_passes, lengths, slopes);
}

// A negative `thread` gathers from every slot, otherwise only that thread's part is moved. Each
// part is locked in turn, but these shared counts are not, so the caller must keep others away
// from them.
bool ord_rate_stats::collect(int thread)
{
    const int first = thread < 0 ? 0 : thread, end = thread < 0 ? MAX_THREADS : thread + 1;
    bool added = false;
    for (int t = first; t < end; t++)
        if (thread_part* part = parts_[t].load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> g(part->guard);
            added |= part->counts.move_to(*this);
        }
    return added;
}

// Sums bytes from the steepest slopes down and stops at the bin that reaches the budget. The
// result is one below that bin's lowest slope: bin 256 starts at 0x9000 and gives 0x8FFF.
std::uint16_t ord_rate_stats::threshold_for(double budget) const
{
    // Bin 0 also holds the slopes below its range: reaching the budget
    // there says nothing about the bytes above it. No bin above the highest
    // holds anything.
    double total = 0.0;
    for (int b = highest_bin; b >= 1; b--) {
        total += static_cast<double>(bins[static_cast<size_t>(b)]);
        if (total >= budget)
            return static_cast<std::uint16_t>(b * 16 + 0x7FFF);
    }
    return 0; // everything coded so far fits
}

// For the whole image the budget is all of `max_bytes`, so a threshold appears only once the bytes
// coded exceed it. Otherwise it is the share due to the samples seen plus the margin, capped at
// the image. The extra 1.0 keeps a budget of zero from being reached before a byte is counted.
std::uint16_t ord_rate_stats::predicted_threshold(bool whole_image) const
{
    const std::int64_t samples = whole_image ? total_samples : std::min(samples_seen + margin, total_samples);
    return threshold_for(static_cast<double>(samples) * bytes_per_sample + 1.0);
}

// Answers true at most once per step and moves the mark on when it does. For 1600 samples the
// first trim falls due at 200 and the next at 300; the minimum step of 1 keeps the mark moving for
// tiny images.
bool ord_rate_stats::trim_due()
{
    if (!trim_periodically || samples_seen < next_trim)
        return false;
    next_trim += std::max<std::int64_t>((total_samples + 7) / 16, 1);
    return true;
}

// ---- output set-up and end ----

ord_flush_state& ord_codestream_state::flush_state()
{
    // Made on first use, with one output record per tile, so methods that run before any flush
    // must test `flushing` or call this. The limit of 254 interruptions leaves one more tile-part
    // within the maximum of 255 for the end of the tile.
    if (!flushing) {
        flushing = std::make_unique<ord_flush_state>();
        flushing->tiles.resize(static_cast<size_t>(num_tile_refs));
        int interrupts = 200;
        orr_params* org = siz->access_cluster("ORG");
        if (org && org->get_int(ORGtpart_interrupts, 0, 0, interrupts))
            interrupts = std::clamp(interrupts, 0, 254);
        for (ord_tile_output& t : flushing->tiles)
            t.interrupts_left = interrupts;
    }
    return *flushing;
}

void ord_codestream_state::load_tpart_options(ord_flush_state& fs)
{
    // Read once only: `begin_output` later lowers or zeroes `tlm_tparts`, and reading the
    // attributes again would undo that.
    if (fs.options_loaded)
        return;
    fs.options_loaded = true;
    orr_params* org = siz->access_cluster("ORG");
    if (org) {
        org->get_int(ORGtparts, 0, 0, fs.tparts_at);
        org->get_int(ORGplt_parts, 0, 0, fs.plt_at);
        org->get_bool(ORGgen_plt, 0, 0, fs.gen_plt);
        org->get_int(ORGgen_tlm, 0, 0, fs.tlm_tparts);
        org->get_int(ORGtlm_style, 0, 0, fs.tlm_t);
        org->get_int(ORGtlm_style, 0, 1, fs.tlm_p);
    }
}

std::int64_t ord_codestream_state::tlm_bytes()
{
    ord_flush_state& fs = flush_state();
    load_tpart_options(fs);
    if (structured_target || fragmented || fs.tlm_tparts <= 0)
        return 0;
    // As `begin_output` reserves them; a reservation it cannot make costs
    // nothing, so this may only overstate.
    const int entry = fs.tlm_t + fs.tlm_p;
    if (entry <= 0)
        return 0;
    // Ten tiles with one tile-part each and entries of 2 + 4 bytes need one segment of 6 + 60 = 66
    // bytes. The 6 are the marker, the length, the segment index and the style byte.
    const std::int64_t entries = static_cast<std::int64_t>(num_tile_refs) * std::min(fs.tlm_tparts, 255);
    const std::int64_t per_segment = (65535 - 4) / entry;
    const std::int64_t segments = (entries + per_segment - 1) / per_segment;
    // `begin_output` drops TLM altogether when more than 256 segments would be needed, so nothing
    // is charged for them.
    return segments > 256 ? 0 : 6 * segments + entries * entry;
}

// Counts the tile-parts and PLT runs into which the options divide tile `n`, for the size
// estimates. The packet walk is done once and kept; for a tile not set up yet the default layout
// is returned unmarked, so a later call still does the walk.
const ord_tpart_layout& ord_codestream_state::tpart_layout(int n)
{
    ord_flush_state& fs = flush_state();
    load_tpart_options(fs);
    if (fs.layouts.size() != fs.tiles.size())
        fs.layouts.assign(fs.tiles.size(), ord_tpart_layout());
    ord_tpart_layout& layout = fs.layouts[static_cast<size_t>(n)];
    ord_tile_state* tile = tile_refs[n].tile;
    if (layout.known || !ord_is_real_tile(tile) || !tile->initialized)
        return layout;
    layout.known = true;
    // A PLT run ends wherever a tile-part does, so its cuts include those of the tile-parts as
    // well as its own.
    const int plt_cuts = fs.gen_plt ? (fs.tparts_at | fs.plt_at) : 0;
    if ((fs.tparts_at | plt_cuts) != 0) {
        // A new tile-part (and PLT run) wherever the packet sequence moves
        // to another resolution, layer or component that the options cut at.
        bool first = true;
        ord_packet_place last { 0, 0, 0 };
        ord_packet_sequencer::walk_all_packets(tile, [&](ord_resolution_state& res, std::int64_t, int layer) {
            const ord_packet_place place { res.res_level, layer, res.tile_comp->cnum };
            if (!first) {
                if (place.differs(last, fs.tparts_at))
                    layout.tparts++;
                if (place.differs(last, plt_cuts))
                    layout.plt_runs++;
            }
            first = false;
            last = place;
        });
    }
    // With a fixed TLM count `generate_tile_parts` fills up with empty tile-parts, so a tile has
    // at least that many whatever its packets.
    if (fs.tlm_tparts > 0 && !fragmented)
        layout.tparts = std::max<std::int64_t>(layout.tparts, std::min(fs.tlm_tparts, 255));
    return layout;
}

void ord_codestream_state::begin_output()
{
    ord_flush_state& fs = flush_state();
    if (structured_target) {
        begin_structured_output();
        return;
    }
    write_main_header(); // refuses a code-stream without an output
    ord_compressed_output& o = *out;
    main_header_written = true;

    load_tpart_options(fs);
    if (fs.tlm_tparts > 0 && fragmented) {
        warn_fragment_tlm();
        fs.tlm_tparts = 0;
    }
    // TLM: room is reserved in the main header and filled in at the end.
    bool tlm_fixed = true;
    if (fs.tlm_tparts > 0) {
        // A tile can't have more than 255 tile-parts, so reserving entries beyond that would be a
        // waste.
        fs.tlm_tparts = std::min(fs.tlm_tparts, 255);
        if (fs.tlm_t == 0 && fs.tlm_tparts > 1)
            ord_core_error("The \"implied\" style for signalling tile numbers in TLM marker segments, as requested via "
                           "the \"ORGtlm_style\" parameter attribute, cannot be used unless there is only one tile-part "
                           "per tile, so the \"ORGgen_tlm\" parameter attribute should specify a value of 1 for the "
                           "maximum number of tile-parts per tile in this case.");
        if (fs.tlm_t == 1 && num_tile_refs > 256)
            ord_core_error("You have used the \"ORGtlm_style\" parameter attribute to specify a TLM marker segment "
                           "style in which tile numbers are represented using only one byte.  However, the number of "
                           "tiles in the image is greater than 256, so this is clearly going to be a problem.");
        const int entry = fs.tlm_t + fs.tlm_p;
        const std::int64_t entries = static_cast<std::int64_t>(num_tile_refs) * fs.tlm_tparts;
        const std::int64_t per_segment = (65535 - 4) / entry;
        const std::int64_t segments = (entries + per_segment - 1) / per_segment;
        // Buffered bytes go to the target first, and opening and closing a rewrite of zero bytes
        // then shows whether it can seek. This has to be known before room is reserved, as an
        // unfilled reservation would leave zero lengths in the header.
        o.flush();
        bool can_rewrite = target->open_rewrite(0) && target->close_rewrite();
        if (!can_rewrite || segments > 256)
            tlm_fixed = false;
        if (!can_rewrite)
            ord_core_warning("Unable to generate the TLM marker segments requested via the `ORGgen_tlm' parameter "
                             "attribute.  The reason for this is that the logical compressed data target supplied by "
                             "the application does not appear to support rewriting (i.e., seeking).  We need this to "
                             "reserve space for the TLM marker segments up front and later overwrite the reserved "
                             "space with valid tile-part lengths.");
        else if (segments > 256)
            ord_core_warning("Unable to generate the TLM marker segments requested via the `ORGgen_tlm' parameter "
                             "attribute.  The reason for this is that the total number of tile-parts whose lengths "
                             "would need to be represented exceeds the amount of data which can legally be stored in "
                             "the maximum allowable 256 TLM marker segments, allowing for 6 bytes per tile-part "
                             "length value.");
        else {
            // The position is kept for `finish_output`, which returns here. Staying negative is
            // how that method knows that nothing was reserved.
            fs.tlm_start = o.get_bytes_written();
            std::int64_t left = entries;
            for (int z = 0; left > 0; z++) {
                std::int64_t k = std::min(left, per_segment);
                put_u16(fs.tlm, ORR_TLM);
                // The length field counts itself, the index and the style byte, 4 in all, plus the
                // entries of this segment.
                put_u16(fs.tlm, static_cast<unsigned>(4 + k * entry));
                put_u8(fs.tlm, static_cast<unsigned>(z));
                // Bits 4 and 5 hold the size of the tile number and 0x40 marks 4-byte lengths, so
                // sizes 2 and 4 give 0x60.
                put_u8(fs.tlm, static_cast<unsigned>(((fs.tlm_t & 3) << 4) | (fs.tlm_p == 4 ? 0x40 : 0)));
                for (std::int64_t i = 0; i < k * entry; i++)
                    put_u8(fs.tlm, 0);
                left -= k;
            }
            o.write(fs.tlm.data(), static_cast<int>(fs.tlm.size()));
        }
    }
    if (!tlm_fixed)
        fs.tlm_tparts = 0; // no TLM: the tile-part count is not bound
    // Taken after the TLM reservation, so the header size includes it. The overhead count starts
    // from here and grows with each tile-part's own bytes.
    header_bytes = o.get_bytes_written();
    fs.overhead_bytes = header_bytes;
}

void ord_codestream_state::finish_output()
{
    ord_flush_state& fs = *flushing;
    ord_compressed_output& o = *out;
    if (writes_eoc && !structured_target) {
        o.put_uint16(ORR_EOC);
        fs.overhead_bytes += 2;
    }
    // The reserved bytes must have reached the target before they can be overwritten, and the
    // distance worked out below counts from the end of what was written.
    o.flush();
    fs.eoc_written = true;
    if (fs.tlm_start < 0)
        return;
    // The reserved entries get the tile-part lengths.
    const int entry = fs.tlm_t + fs.tlm_p;
    const std::int64_t per_segment = (65535 - 4) / entry;
    size_t at = 0;
    for (size_t i = 0; i < fs.tlm_entries.size(); i++) {
        // The 6 header bytes at the start of each segment were filled in by `begin_output` and are
        // stepped over. With 6-byte entries a segment holds 10921 of them, so entry 10921 is
        // written at 6 + 65526 + 6 = 65538.
        if (i % static_cast<size_t>(per_segment) == 0)
            at += 6;
        std::uint8_t* e = fs.tlm.data() + at;
        int k = 0;
        if (fs.tlm_t == 2) {
            e[k++] = static_cast<std::uint8_t>(fs.tlm_entries[i].first >> 8);
            e[k++] = static_cast<std::uint8_t>(fs.tlm_entries[i].first);
        } else if (fs.tlm_t == 1)
            e[k++] = static_cast<std::uint8_t>(fs.tlm_entries[i].first);
        // Entries were recorded in the order the tile-parts went out, and are written in that
        // order. A 2-byte length field can't hold more than 65535, and a longer tile-part raises
        // an error instead of being cut.
        std::uint32_t len = fs.tlm_entries[i].second;
        if (fs.tlm_p == 4) {
            e[k++] = static_cast<std::uint8_t>(len >> 24);
            e[k++] = static_cast<std::uint8_t>(len >> 16);
        } else if (len > 0xFFFF)
            ord_core_error("Attempting to write TLM (tile-part length) data where at least one tile-part's length "
                           "cannot be represented as an unsigned value with the precision identified via the "
                           "`ORGtlm_style' parameter attribute -- or 32 bits if no such attribute was specified.");
        e[k++] = static_cast<std::uint8_t>(len >> 8);
        e[k++] = static_cast<std::uint8_t>(len);
        at += static_cast<size_t>(entry);
    }
    // The rewrite is given as a distance back from the end: with 5000 bytes written and the
    // segments at 120, that is 4880. The whole image of the segments replaces the reservation,
    // byte for byte.
    std::int64_t back = o.get_bytes_written() - fs.tlm_start;
    if (!target->open_rewrite(back) || !target->write(fs.tlm.data(), static_cast<int>(fs.tlm.size()))
        || !target->close_rewrite())
        ord_core_error("Attempting to invoke `ord_tlm_generator::write_final_tlms' with a compressed data target "
                       "which does not support repositioning.");
}

// ---- readiness ----

bool ord_codestream_state::tile_fully_coded(ord_tile_state* tile)
{
    // A tile never opened, or already released, answers false. Callers must therefore look at
    // `all_written` first, or a finished tile would seem uncoded.
    if (!ord_is_real_tile(tile) || !tile->initialized)
        return false;
    for (ord_tile_component_state& tc : tile->comps)
        for (ord_resolution_state& res : tc.resolutions)
            for (std::int64_t k = 0; k < res.num_precincts; k++)
                if (!precinct_coded(res, k))
                    return false;
    return true;
}

bool ord_codestream_state::precinct_coded(ord_resolution_state& res, std::int64_t k)
{
    // A slot has three states: a live precinct, which knows how many blocks it waits for; a
    // non-zero mark left after release, which means done; and zero, never reached. In the last
    // case the index is split into row and column, so 13 in rows of 5 is row 2, column 3, and each
    // subband is checked for blocks there.
    const std::uint64_t slot = res.precinct_slots.get(k);
    if (ord_precinct_state* p = ord_precinct_state::of_slot(slot))
        return p->blocks_remaining <= 0;
    if (slot != 0)
        return true; // written and released
    // A precinct never reached must hold no code-block.
    orr_coords idx(static_cast<int>(k / res.precinct_indices.size.x), static_cast<int>(k % res.precinct_indices.size.x));
    for (size_t b = 0; b < res.subbands.size(); b++)
        if (!ord_precinct_state::band_block_indices(&res, idx, b).is_empty())
            return false;
    return true;
}

bool ord_codestream_state::all_tiles_coded()
{
    // Written tiles are passed over by their flag, because `write_ready` may have released them
    // and `tile_fully_coded` would then say no.
    for (int n = 0; n < num_tile_refs; n++)
        if (!(flushing && flushing->tiles[static_cast<size_t>(n)].all_written) && !tile_fully_coded(tile_refs[n].tile))
            return false;
    return true;
}

void ord_codestream_state::check_closed_tiles_coded()
{
    // A closed tile is not opened again for writing: blocks it left uncoded
    // would keep the code-stream from ever being completed.
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_state* tile = tile_refs[n].tile;
        // Open tiles can still receive blocks and are left alone, as are tiles whose output is
        // complete.
        if (!ord_is_real_tile(tile) || tile->is_open || (flushing && flushing->tiles[static_cast<size_t>(n)].all_written))
            continue;
        if (!tile_fully_coded(tile))
            ord_core_error(NOT_ALL_CODED);
    }
}

// Only the next packet in progression order is looked at: packets further on may be ready, but
// they can't be written before it. A finished sequence also counts as ready, because the closing
// work in `generate_tile_parts` remains to be done.
bool ord_codestream_state::tile_has_ready_packet(int n)
{
    ord_tile_state* tile = tile_refs[n].tile;
    if (!ord_is_real_tile(tile) || !tile->initialized)
        return false;
    if (structured_target)
        return structured_tile_ready(n);
    ord_resolution_state* res = nullptr;
    orr_coords idx;
    std::uint64_t* slot = tile->access_sequencer()->next_in_sequence(res, idx);
    if (slot == nullptr)
        return true; // the tile's last tile-part can be finished
    // A precinct not reached before gets its state here, since that state holds the count of
    // blocks still awaited. So this query can allocate, although it writes nothing.
    ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
    if (p == nullptr)
        p = ord_precinct_state::create(slot, res, idx);
    return p->blocks_remaining <= 0;
}

bool ord_codestream_state::ready_for_flush()
{
    if (!writing || (flushing && flushing->eoc_written))
        return false;
    // Releases queued by other threads are taken in first; without them precincts whose last block
    // has just been closed would still look unfinished.
    process_deferred_releases();
    for (int n = 0; n < num_tile_refs; n++)
        if (!(flushing && flushing->tiles[static_cast<size_t>(n)].all_written) && tile_has_ready_packet(n))
            return true;
    return false;
}

// ---- tile-parts ----

void ord_codestream_state::emit_tile_part(int n, ord_pending_tpart* part, bool last)
{
    ord_flush_state& fs = *flushing;
    ord_tile_output& to = fs.tiles[static_cast<size_t>(n)];
    ord_tile_state* tile = tile_refs[n].tile;
    ord_compressed_output& o = *out;
    // The count so far is also the index of this tile-part, written as one byte. It goes up only
    // at the end, after the checks and the write.
    const int t = to.tparts_written;
    if (t >= 255)
        ord_core_error("Too many tile-parts for tile ", tile->tnum,
            ".  No tile may have more than 255 parts.  This problem can usually be managed via the `ORGtparts' "
            "and/or `ORGtpart_interrupts' parameter attributes.");
    if (fs.tlm_tparts > 0 && t >= fs.tlm_tparts)
        ord_core_error("Too many tile-parts for tile ", tile->tnum,
            ".  The maximum number of tile-parts per tile has been fixed by the `ORGgen_tlm' parameter attribute to ",
            fs.tlm_tparts,
            ".  It may be that extra tile-parts are being generated by incremental flushing procedures, which can "
            "be hard to predict; however, you can bound the impact of incremental flushing via the "
            "`ORGtpart_interrupts' parameter attribute.");

    // Profile-0: every tile's first tile-part comes before any other
    // tile-part, in tile order.
    if (profile == 0) {
        const bool in_order = (t == 0) ? n == fs.next_first_tpart : fs.next_first_tpart >= num_tile_refs;
        if (!in_order)
            profile_violation("Profile violation detected (code-stream is technically illegal).  In a Profile-0 "
                              "code-stream, all first tile-parts of all tiles must appear first, in exactly the same "
                              "order as their respective tile numbers.");
    }
    // `next_first_tpart` is the lowest tile still without a tile-part. It steps past tiles that
    // already have one: if tiles 1 and 2 have started and tile 0 follows, it goes from 0 to 3.
    if (t == 0 && n == fs.next_first_tpart)
        for (fs.next_first_tpart++; fs.next_first_tpart < num_tile_refs
             && fs.tiles[static_cast<size_t>(fs.next_first_tpart)].tparts_written > 0;)
            fs.next_first_tpart++;

    std::vector<std::uint8_t> plt;
    const std::vector<std::uint8_t>* packets = nullptr;
    std::int64_t header = 0, packet_total = 0;
    // A null `part` makes an empty tile-part of 14 bytes, SOT and SOD with nothing between, which
    // is used to make up a fixed count.
    if (part != nullptr) {
        if (fs.gen_plt)
            plt = plt_segments(part->lengths, part->places, fs.plt_at);
        packets = &part->body.get();
        packet_total = static_cast<std::int64_t>(packets->size());
        // Called without an output this only measures the header segments. The length goes out in
        // SOT before the segments themselves, so the real call below must produce the same number
        // of bytes.
        header = siz->generate_marker_segments(nullptr, tile->tnum, t);
    }
    // 12 is the SOT marker with its 10-byte segment and 2 is SOD. With no header segments, 10
    // bytes of PLT and 1000 of packets, the length is 12 + 0 + 10 + 2 + 1000 = 1024.
    const std::int64_t psot = 12 + header + static_cast<std::int64_t>(plt.size()) + 2 + packet_total;
    if (psot > 0xFFFFFFFFll)
        ord_core_error("Length of current tile-part exceeds the maximum value which can be represented by the "
                       "32-bit length field in the SOT marker!  You will have to split the code-stream into smaller "
                       "tile-parts -- see the \"ORGtparts\" parameter attribute.");
    // Without tile numbers in the entries, an entry's position is its tile number. There is one
    // entry per tile at this style, so the entries recorded so far must equal the number of this
    // tile.
    if (fs.tlm_start >= 0 && fs.tlm_t == 0 && tile->tnum != static_cast<int>(fs.tlm_entries.size()))
        ord_core_error("Attempting to write TLM (tile-part length) data using the \"implied\" tile-numbering style, "
                       "as specified via the `ORGtlm_style' parameter attribute.  However, this requires tiles to be "
                       "written in lexicographic order, which is not what's happening!");
    // TNsot: the fixed count when TLM fixes it, else known on the last part.
    const int tnsot = fs.tlm_tparts > 0 ? fs.tlm_tparts : (last ? t + 1 : 0);
    o.put_uint16(ORR_SOT);
    o.put_uint16(10);
    o.put_uint16(tile->tnum);
    o.put_uint32(static_cast<std::uint32_t>(psot));
    std::uint8_t tp_fields[2] = { static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(tnsot) };
    o.write(tp_fields, 2);
    if (part != nullptr) {
        siz->generate_marker_segments(&o, tile->tnum, t);
        if (!plt.empty())
            o.write(plt.data(), static_cast<int>(plt.size()));
    }
    o.put_uint16(ORR_SOD);
    // The body goes out in pieces of at most 1 MiB, because the output takes its count as an int
    // while a tile-part can be nearly 4 GiB.
    for (std::int64_t at = 0; at < packet_total;) {
        int k = static_cast<int>(std::min<std::int64_t>(packet_total - at, 1 << 20));
        o.write(packets->data() + at, k);
        at += k;
    }
    // Packet bytes are kept out of the overhead, as `generate_tile_parts` has already counted
    // them, by layer or as surplus.
    fs.overhead_bytes += psot - packet_total;
    fs.tlm_entries.push_back({ tile->tnum, static_cast<std::uint32_t>(psot) });
    to.tparts_written++;
}

// Writes the packets of tile `n` in progression order until one isn't ready or the sequence ends.
// Packets gather in `to.pending`, which can outlive the call, so packets may be counted as written
// before their tile-part reaches the output. The result tells whether a tile-part went out.
bool ord_codestream_state::generate_tile_parts(int n, int num_layers, const std::uint16_t* thresholds)
{
    ord_flush_state& fs = *flushing;
    ord_tile_output& to = fs.tiles[static_cast<size_t>(n)];
    ord_tile_state* tile = tile_refs[n].tile;
    if (to.all_written || !ord_is_real_tile(tile) || !tile->initialized)
        return false;
    if (!to.started) {
        to.started = true;
        // Zeroed on the tile's first call only, as the check at the end of the sequence compares a
        // count that runs over several flushes.
        tile->completed_packets = 0;
    }
    const int written_before = to.tparts_written;
    ord_packet_sequencer* seq = tile->access_sequencer();
    for (;;) {
        ord_resolution_state* res = nullptr;
        orr_coords idx;
        std::uint64_t* slot = seq->next_in_sequence(res, idx);
        if (slot == nullptr) {
            if (tile->completed_packets != tile->packets_to_complete)
                ord_core_error("Supplied progression order attributes for tile ", tile->tnum,
                    " are insuffient to cover all packets for the tile!");
            // A tile that never produced a packet still gets one tile-part, so that its header
            // segments appear. With TLM the count written is the fixed one, and this part need not
            // be the last, since empty ones may follow.
            if (to.pending || to.tparts_written == 0) {
                if (!to.pending)
                    to.pending = std::make_unique<ord_pending_tpart>();
                emit_tile_part(n, to.pending.get(), fs.tlm_tparts == 0);
                to.pending.reset();
            }
            // With TLM fixing the count, empty tile-parts make it up.
            while (to.tparts_written < fs.tlm_tparts)
                emit_tile_part(n, nullptr, true);
            to.all_written = true;
            fs.tiles_written++;
            return true; // released by `write_ready`
        }
        ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
        if (p == nullptr)
            p = ord_precinct_state::create(slot, res, idx);
        if (p->blocks_remaining > 0) {
            // Not ready: the tile-part formed so far goes out now only while
            // interruptions are left; otherwise it waits for more packets.
            if (to.pending && !to.pending->lengths.empty()) {
                // Each early tile-part uses up one interruption. Once they are gone the packets
                // stay in `to.pending` and the warning is given once for the whole code-stream,
                // not for each tile.
                if (to.interrupts_left > 0) {
                    to.interrupts_left--;
                    emit_tile_part(n, to.pending.get(), false);
                    to.pending.reset();
                } else if (!fs.interrupt_warning_given) {
                    fs.interrupt_warning_given = true;
                    ord_core_warning("Unable to introduce sufficient tile-part interruptions to flush codestream "
                                     "data in the optimal manner.  You are receiving this warning to inform you that "
                                     "you may be able to improve performance by increasing the tile-part "
                                     "interruption limit supplied via the `ORGtpart_interrupts' parameter "
                                     "attribute.");
                }
            }
            break;
        }
        const int layer = p->num_packets_written;
        const ord_packet_place place { res->res_level, layer, res->tile_comp->cnum };
        // The cut is made before this packet is added, so that it opens the next tile-part.
        // Comparing with the first packet is enough, as each packet added since has agreed with
        // it.
        if (to.pending && !to.pending->places.empty() && place.differs(to.pending->places.front(), fs.tparts_at)) {
            emit_tile_part(n, to.pending.get(), false);
            to.pending.reset();
        }
        if (!to.pending)
            to.pending = std::make_unique<ord_pending_tpart>();
        ord_pending_tpart& tp = *to.pending;
        // Layers beyond those specified are still written, as empty packets, because the tile
        // declares `num_layers` of them for each precinct. Their bytes count as overhead, since no
        // layer target covers them.
        const bool empty = layer >= num_layers;
        std::int64_t body_bytes = 0;
        std::int64_t len = p->write_packet(empty ? 0 : thresholds[layer], empty, &tp.body, &body_bytes);
        tp.lengths.push_back(len);
        tp.places.push_back(place);
        // `len` is the whole packet, so what remains after taking off the body is its header.
        packet_bytes += len;
        packet_header_bytes += len - body_bytes;
        if (layer < num_layers)
            fs.layer_packet_bytes[static_cast<size_t>(layer)] += len;
        else
            fs.overhead_bytes += len;
        p->num_packets_sequenced++;
        if (p->num_packets_written >= tile->num_layers) {
            // Every packet is out: the precinct and its code buffers go back.
            p->flags |= ord_precinct_state::COMPLETE;
            p->close_slot();
        }
    }
    return to.tparts_written != written_before;
}

void ord_codestream_state::write_ready(int num_layers, const std::uint16_t* thresholds)
{
    ord_flush_state& fs = *flushing;
    // Grows but never shrinks, so bytes counted by earlier flushes are kept.
    if (static_cast<int>(fs.layer_packet_bytes.size()) < num_layers)
        fs.layer_packet_bytes.resize(static_cast<size_t>(num_layers), 0);
    for (int n = 0; n < num_tile_refs; n++) {
        if (structured_target)
            write_structured_tile(n, num_layers, thresholds);
        else
            generate_tile_parts(n, num_layers, thresholds);
    }
    // Only now do the tiles written out go: releasing one counts the block
    // closes other threads queued meanwhile, and precincts of the tiles
    // after it made ready so would be written at thresholds sized without
    // them.
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_state* tile = tile_refs[n].tile;
        // An open tile is left to its user even when its output is complete.
        if (fs.tiles[static_cast<size_t>(n)].all_written && ord_is_real_tile(tile) && !tile->is_open)
            tile->release();
    }
    if (fs.tiles_written == num_tile_refs && !fs.eoc_written)
        finish_output();
    else
        out->flush();
}

// ---- sizing over what is ready ----

std::int64_t ord_codestream_state::simulate_ready(int num_layers, const std::uint16_t* thresholds, bool refuse_written)
{
    // Adds up what the ready precincts would take at these thresholds without writing them.
    // `size_ready_layers` uses it both as the measure while sizing and as the final check, so it
    // has to agree with what `generate_tile_parts` writes.
    std::int64_t total = 0;
    std::vector<std::int64_t> lengths(static_cast<size_t>(num_layers));
    ord_flush_state& fs = flush_state();
    load_tpart_options(fs);
    const bool plt = fs.gen_plt && !structured_target;
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_state* tile = tile_refs[n].tile;
        if (!ord_is_real_tile(tile) || !tile->initialized || fs.tiles[static_cast<size_t>(n)].all_written)
            continue;
        // The PLT segments of the tile-part this flush writes.
        std::int64_t plt_lengths = 0;
        // Empty packets in the extra layers also have a length in PLT. With 2 layers sized in a
        // tile of 5, all 5 are simulated so that their PLT bytes are counted too.
        const int all_layers = plt ? std::max(num_layers, tile->num_layers) : num_layers;
        std::vector<std::uint16_t> plt_thresholds;
        const std::uint16_t* thr = extend_thresholds(num_layers, thresholds, all_layers, plt_thresholds);
        if (lengths.size() < static_cast<size_t>(all_layers))
            lengths.resize(static_cast<size_t>(all_layers));
        for (ord_tile_component_state& tc : tile->comps)
            for (ord_resolution_state& res : tc.resolutions) {
                const ord_precinct_slots& slots = res.precinct_slots;
                for (std::int64_t k = 0; k < res.num_precincts; k++) {
                    ord_precinct_state* p = ord_precinct_state::of_slot(slots.get(k));
                    // Precincts never reached, still waiting for blocks or already finished add
                    // nothing to this flush.
                    if (p == nullptr || p->blocks_remaining > 0 || (p->flags & ord_precinct_state::COMPLETE))
                        continue;
                    // A precinct with some packets out can't be simulated from its first layer
                    // again. The caller chooses whether that is an error or the precinct is left
                    // out of the sum.
                    if (p->num_packets_written > 0) {
                        if (refuse_written)
                            ord_core_error("Attempting to run rate-control simulation on a precinct for which one or "
                                           "more packets have already been written to the code-stream.  Problem is "
                                           "most likely caused by trying to use the incremental code-stream flushing "
                                           "feature with one of the progression orders, LRCP or RLCP.");
                        continue;
                    }
                    p->simulate_packets(all_layers, thr, lengths.data());
                    ord_count_simulated_lengths(lengths.data(), all_layers, num_layers, total, plt_lengths);
                }
            }
        if (plt)
            total += ord_plt_segment_bytes(plt_lengths, tpart_layout(n).plt_runs);
    }
    return total;
}

std::int64_t ord_codestream_state::total_samples() const
{
    std::int64_t total = 0;
    for (const ord_component_info& c : components) {
        // Both ends are rounded up, so only samples on the component's grid count. With a spacing
        // of 2, a canvas from 1 to 5 gives 1 to 3, which is 2 samples, at positions 2 and 4.
        const std::int64_t y0 = ord_ceil_div(canvas.pos.y, c.sub_sampling.y);
        const std::int64_t y1 = ord_ceil_div(static_cast<std::int64_t>(canvas.pos.y) + canvas.size.y, c.sub_sampling.y);
        const std::int64_t x0 = ord_ceil_div(canvas.pos.x, c.sub_sampling.x);
        const std::int64_t x1 = ord_ceil_div(static_cast<std::int64_t>(canvas.pos.x) + canvas.size.x, c.sub_sampling.x);
        total += (y1 - y0) * (x1 - x0);
    }
    return total;
}

// Fills `thresholds` for the packets now ready and returns false when they can't be written
// without eating into the room the rest needs. It writes nothing itself; `flush_incrementally`
// acts on the answer.
bool ord_codestream_state::size_ready_layers(std::vector<std::uint16_t>& thresholds)
{
    ord_flush_state& fs = *flushing;
    const int num_layers = fs.num_layers;
    // Each cumulative target is scaled by the share of the image coded so
    // far, less what the layer (and those below it) already hold.
    const std::int64_t total = total_samples();
    const std::int64_t coded = samples_coded.load(std::memory_order_relaxed);
    // With nothing to code, or all of it coded, the share is exactly 1, so the last flush works
    // with the full targets and not a rounded fraction.
    const double share
        = (total <= 0 || coded >= total) ? 1.0 : static_cast<double>(coded) / static_cast<double>(total);
    std::vector<std::int64_t> targets(static_cast<size_t>(num_layers), 0);
    // Bytes besides the packets that this flush adds: the SOT, SOD and header
    // segments of a tile-part for each tile with something ready, the main
    // header on the first flush, and EOC on the last.
    std::int64_t written = fs.overhead_bytes;
    if (!main_header_written)
        written += fixed_main_header_bytes() + tlm_bytes();
    const bool completes = all_tiles_coded();
    for (int n = 0; n < num_tile_refs; n++) {
        const ord_tile_output& to = fs.tiles[static_cast<size_t>(n)];
        // When this flush completes the image, every unfinished tile gets a tile-part, so its
        // header is charged without asking whether a packet is ready.
        if (!to.all_written && (completes || tile_has_ready_packet(n)))
            written += tile_header_bytes(n);
    }
    if (completes && writes_eoc && !structured_target)
        written += 2;
    for (int l = 0; l < num_layers; l++) {
        if (l < static_cast<int>(fs.layer_packet_bytes.size()))
            written += fs.layer_packet_bytes[static_cast<size_t>(l)];
        const std::int64_t t = fs.targets[static_cast<size_t>(l)];
        // `written` grows by each layer's earlier bytes in turn, which suits cumulative targets. A
        // target of 100000 at a share of 0.25 with 20000 written leaves 5000. The floor of 1 keeps
        // a used-up target from turning into 0, which stands for no target.
        if (t > 0)
            targets[static_cast<size_t>(l)] = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::floor(t * share)) - written);
    }
    // The last target bounds the whole code-stream (the byte budget, when
    // there is one). The share of the samples coded says little about what
    // is ready: blocks count once coded, and their precincts may still wait
    // for others. A flush made when nearly every block is coded could spend
    // the whole budget on the precincts that are ready and leave the last
    // one with too little for the tile-part header, EOC and the packets of
    // the rest, however small. Each flush therefore leaves room for the
    // fewest bytes that the rest will take.
    const std::int64_t limit = fs.targets.empty() ? 0 : fs.targets.back();
    std::int64_t room = 0;
    if (limit > 0) {
        // On the completing flush nothing has to be held back. Otherwise each target is also
        // capped by what is left of the limit after the least the remaining packets can take.
        room = limit - written - (completes ? 0 : unwritten_minimum_bytes());
        for (std::int64_t& t : targets)
            if (t > 0)
                t = std::max<std::int64_t>(1, std::min(t, room));
    }
    const auto ready_bytes = [&](int layers, const std::uint16_t* thr) { return simulate_ready(layers, thr, true); };
    size_layers(num_layers, targets.data(), thresholds.data(), 0, ready_bytes, limit > 0);
    // Sizing can end above the room, since even the fewest bytes for what is ready may be too
    // many. The result is therefore simulated once more; the completing flush skips this, as there
    // is no later one to wait for.
    return limit <= 0 || completes || simulate_ready(num_layers, thresholds.data(), true) <= room;
}

// A lower estimate of what must still follow the flush being sized: EOC, tile-part headers, PLT
// data and empty packets. It is asked before anything is written, so ready packets are left out
// here and counted by `simulate_ready` instead.
std::int64_t ord_codestream_state::unwritten_minimum_bytes()
{
    ord_flush_state& fs = *flushing;
    load_tpart_options(fs);
    const bool plt = fs.gen_plt && !structured_target;
    std::int64_t total = (writes_eoc && !structured_target) ? 2 : 0;
    for (int n = 0; n < num_tile_refs; n++) {
        const ord_tile_output& to = fs.tiles[static_cast<size_t>(n)];
        if (to.all_written)
            continue;
        ord_tile_state* tile = tile_refs[n].tile;
        if (!ord_is_real_tile(tile) || !tile->initialized) {
            // A tile not opened yet: its packets are paid for by the share
            // of the samples not yet coded.
            total += tile_header_bytes(n);
            continue;
        }
        // A tile-part held back (no interruption left) gets the PLT lengths
        // of its packets when it goes out.
        if (plt && to.pending) {
            std::int64_t held = 0;
            for (std::int64_t len : to.pending->lengths)
                held += ord_plt_length_bytes(len);
            total += ord_plt_segment_bytes(held, tpart_layout(n).plt_runs);
        }
        // Packets of precincts not ready (or never reached) are written
        // after this flush, empty at the least.
        std::int64_t packets = 0;
        for (ord_tile_component_state& tc : tile->comps)
            for (ord_resolution_state& res : tc.resolutions) {
                const ord_precinct_slots& slots = res.precinct_slots;
                for (std::int64_t k = 0; k < res.num_precincts; k++) {
                    const ord_precinct_state* p = ord_precinct_state::of_slot(slots.get(k));
                    // Counts precincts still waiting for blocks, less the packets they already
                    // have out, and those whose slot is zero. A non-zero slot without a live state
                    // is a released precinct and owes nothing.
                    if (p != nullptr ? p->blocks_remaining > 0 : slots.get(k) == 0)
                        packets += tile->num_layers - (p != nullptr ? p->num_packets_written : 0);
                }
            }
        if (packets == 0)
            continue; // this flush writes the rest of the tile
        // An empty packet takes one byte, plus 6 for SOP and 2 for EPH where the tile uses them.
        // Five such packets with both markers need 5 * 9 = 45 bytes.
        const std::int64_t empty_packet = 1 + (tile->use_sop ? 6 : 0) + (tile->use_eph ? 2 : 0);
        total += packets * empty_packet;
        if (structured_target) {
            total += tile_header_bytes(n);
            continue;
        }
        // A tile-part at least, after the one this flush may write; more
        // where the tile-part options divide what is left.
        const int next = to.tparts_written + (tile_has_ready_packet(n) ? 1 : 0);
        const ord_tpart_layout& layout = tpart_layout(n);
        // 14 bytes are SOT and SOD. Only the first of the remaining tile-parts is charged with
        // header segments; the others, up to the maximum of 255, count 14 each.
        total += 14 + siz->generate_marker_segments(nullptr, tile->tnum, next)
            + 14 * (std::min<std::int64_t>(layout.tparts, 255) - 1);
        // An empty packet is shorter than 128 bytes, so its length takes one PLT byte and the
        // packet count serves as the byte count.
        if (plt)
            total += ord_plt_segment_bytes(packets, layout.plt_runs);
    }
    return total;
}

// Without a byte budget the targets come back unchanged. With a budget of 1000, targets of 500,
// 3000 and 0 become 500, 1000 and 1000; a zero in a layer other than the last stays zero, meaning
// no target.
std::vector<std::int64_t> ord_codestream_state::bounded_targets(const std::vector<std::int64_t>& targets) const
{
    std::vector<std::int64_t> bounded = targets;
    if (!rate_stats || bounded.empty())
        return bounded;
    // The byte budget bounds every layer; the last takes it when it has no
    // target of its own.
    for (std::int64_t& t : bounded)
        if (t > rate_stats->max_bytes)
            t = rate_stats->max_bytes;
    if (bounded.back() <= 0)
        bounded.back() = rate_stats->max_bytes;
    return bounded;
}

// Chooses thresholds, writes what is ready if it fits, and reports. Given thresholds are used as
// they are unless bit 0 of the flags asks for them to be bounded by the byte limit as well;
// otherwise they are sized from the targets. After EOC the call writes nothing and repeats the
// last thresholds.
void ord_codestream_state::flush_incrementally(std::int64_t* layer_bytes, std::uint16_t* layer_thresholds)
{
    ord_flush_state& fs = *flushing;
    const int num_layers = fs.num_layers;
    std::vector<std::uint16_t> thresholds = fs.thresholds;
    bool fits = true;
    if (fs.eoc_written)
        thresholds = fs.last_thresholds;
    else if (!fs.by_threshold)
        fits = size_ready_layers(thresholds);
    else if (fs.flags & 1) {
        std::vector<std::uint16_t> bounded(thresholds.size());
        fits = size_ready_layers(bounded);
        bound_threshold_layers(thresholds, bounded);
    }
    // A flush that cannot keep that room writes nothing: its packets wait
    // for a later flush, and the last one has room for them.
    if (fits && !main_header_written)
        begin_output();
    // This follows the main header, because tile-parts must come after it and its size is part of
    // the overhead they add to.
    if (fits && !fs.eoc_written)
        write_ready(num_layers, thresholds.data());
    fs.last_thresholds = thresholds;

    if (layer_thresholds != nullptr)
        for (int l = 0; l < num_layers; l++)
            layer_thresholds[l] = thresholds[static_cast<size_t>(l)];
    if (layer_bytes != nullptr) {
        // The sums are cumulative and include all overhead from the first layer on. With 200 bytes
        // of overhead and layers of 1000 and 500, the results are 1200 and 1700.
        std::int64_t sum = fs.overhead_bytes;
        for (int l = 0; l < num_layers; l++) {
            sum += fs.layer_packet_bytes[static_cast<size_t>(l)];
            layer_bytes[l] = sum;
        }
    }
}

// ---- automatic flushing ----

void ord_codestream_state::auto_flush(const std::int64_t* layer_bytes, int num_layer_specs,
    const std::uint16_t* layer_thresholds, std::int64_t first_trigger, std::int64_t trigger_interval, int flags)
{
    if (!writing)
        ord_core_error("Attempting to flush a code-stream that was not created for writing.");
    ord_flush_state& fs = flush_state();
    // Bytes are kept per layer from one flush to the next, so a different number of layers would
    // no longer match them. Zero means that no number has been set yet.
    if (fs.num_layers != 0 && num_layer_specs != fs.num_layers)
        ord_core_error("When generating code-stream output incrementally, each call to `orr_codestream::flush' or "
                       "`orr_codestream::auto_flush' must provide the same number of quality layer specifications.");
    if (num_layer_specs < 1 || num_layer_specs > ORD_MAX_LAYERS)
        ord_core_error("A code-stream holds from 1 to ", ORD_MAX_LAYERS, " quality layers; ", num_layer_specs,
            " layer specifications were given to `orr_codestream::auto_flush'.");
    fs.auto_enabled = true;
    // Clears any threshold predicted from earlier blocks, which would otherwise stay in force
    // until the statistics next grow.
    if (rate_stats)
        rate_stats->coder_threshold.store(0, std::memory_order_relaxed);
    if (load_res_limits() && !res_limits->warned_auto) {
        res_limits->warned_auto = true;
        ord_core_warning("With incremental codestream flushing, you cannot currently expect the supplied "
                         "`Creslengths' constraints to be applied correctly -- this weakness can be corrected in the "
                         "future if there is a good reason for wanting both features to work together.");
    }
    // Either array may be null, and its values then stay zero. Copies are kept because the flushes
    // happen later, when the caller's arrays may be gone.
    fs.auto_bytes.assign(static_cast<size_t>(num_layer_specs), 0);
    fs.auto_thresholds.assign(static_cast<size_t>(num_layer_specs), 0);
    for (int l = 0; l < num_layer_specs; l++) {
        if (layer_bytes != nullptr)
            fs.auto_bytes[static_cast<size_t>(l)] = layer_bytes[l];
        if (layer_thresholds != nullptr)
            fs.auto_thresholds[static_cast<size_t>(l)] = layer_thresholds[l];
    }
    fs.auto_flags = flags;
    // Both counts are raised to at least 1, so a zero or negative value means a flush is
    // considered at the next rows reported.
    fs.auto_rows_left = std::max<std::int64_t>(first_trigger, 1);
    fs.auto_interval = std::max<std::int64_t>(trigger_interval, 1);
}

bool ord_codestream_state::auto_flush_due(int rows)
{
    if (!flushing || !flushing->auto_enabled || rows <= 0)
        return false;
    ord_flush_state& fs = *flushing;
    // Counts the rows down and restarts at a full interval, without carrying over any excess: 10
    // left, 16 rows done and an interval of 64 gives 64, not 58. The restart happens even if
    // nothing is ready, so the next attempt is an interval away.
    fs.auto_rows_left -= rows;
    if (fs.auto_rows_left > 0)
        return false;
    fs.auto_rows_left = fs.auto_interval;
    return ready_for_flush();
}

void ord_codestream_state::run_auto_flush()
{
    if (!flushing || !flushing->auto_enabled || !ready_for_flush())
        return;
    ord_flush_state& fs = *flushing;
    // Copies are passed because a flush can write its resulting sizes and thresholds back into the
    // arrays. Handing over the stored ones would replace the settings for the next automatic
    // flush.
    std::vector<std::int64_t> bytes = fs.auto_bytes;
    std::vector<std::uint16_t> thresholds = fs.auto_thresholds;
    flush(bytes.data(), static_cast<int>(bytes.size()), thresholds.data(), fs.auto_flags);
}

// Called for each coded block. The sample count feeds `size_ready_layers` and is kept with or
// without a byte budget, while slopes and lengths matter only when there is one. A block without
// passes still counts its samples.
void ord_codestream_state::note_block_coded(const orr_code_block* block, int thread, ord_code_buffer_server* server)
{
    const std::int64_t samples = static_cast<std::int64_t>(std::max(block->size.y, 0)) * std::max(block->size.x, 0);
    samples_coded.fetch_add(samples, std::memory_order_relaxed);
    if (!rate_stats)
        return;
    const bool passes = block->num_passes > 0 && block->pass_lengths != nullptr && block->pass_slopes != nullptr;
    const int n = passes ? block->num_passes : 0;
    // A worker thread uses its own part and so doesn't touch the shared histogram. With a negative
    // `thread` the block goes straight into the shared counts, which the caller must have to
    // itself.
    if (thread >= 0) {
        // Added to the shared counts the next time the thread holds the lock.
        rate_stats->add_thread_block(thread, samples, n, block->pass_lengths, block->pass_slopes);
        return;
    }
    rate_stats->add_block(samples, n, block->pass_lengths, block->pass_slopes);
    rate_stats_grew(server);
}

void ord_codestream_state::gather_closed_blocks()
{
    process_deferred_releases();
    // All threads are gathered, and with no buffer server given, `rate_stats_grew` updates the
    // threshold but trims nothing.
    collect_rate_stats(-1, nullptr);
}

void ord_codestream_state::collect_rate_stats(int thread, ord_code_buffer_server* server)
{
    if (rate_stats && rate_stats->collect(thread))
        rate_stats_grew(server);
}

void ord_codestream_state::rate_stats_grew(ord_code_buffer_server* server)
{
    const bool allowed = rate_prediction_allowed();
    // The whole-image prediction is used, so a threshold is published only when the bytes already
    // coded exceed the full budget. Coding threads may read the value at any time, hence the
    // atomic store.
    rate_stats->coder_threshold.store(allowed ? rate_stats->predicted_threshold(true) : 0, std::memory_order_relaxed);
    // `trim_due` comes first in the test so that its schedule moves on even when trimming isn't
    // allowed or there is no server.
    if (rate_stats->trim_due() && allowed && server != nullptr)
        trim_coded_blocks(server);
}

void ord_codestream_state::set_output_max_bytes(std::int64_t max_bytes, bool allow_periodic_trimming)
{
    if (rate_stats)
        ord_core_error("\"orr_codestream::set_max_bytes\" may not be called multiple times.");
    // The statistics hold only blocks noted after this point, as `note_block_coded` drops the
    // slopes of earlier ones. `restart_output` clears them, after which a new budget can be set.
    rate_stats = std::make_unique<ord_rate_stats>(max_bytes, total_samples(), allow_periodic_trimming);
}

// ---- restart ----

void ord_codestream_state::enable_restart()
{
    if (restart_enabled)
        return;
    // A repeated call returns before this test, so asking again after tiles were opened does no
    // harm once restarting is enabled.
    if (tiles_accessed)
        ord_core_error("You may not call `orr_codestream::enable_restart' after opening the first tile.");
    restart_enabled = true;
}

void ord_codestream_state::drop_tiles_for_restart()
{
    process_deferred_releases();
    // All tiles are checked before any is deleted, so the error leaves the whole set as it was.
    // Queued releases were taken in just before, since a tile closed by another thread could still
    // be marked open.
    for (int n = 0; n < num_tile_refs; n++)
        if (tile_refs[n].state.load() & ORD_TILE_OPEN)
            ord_core_error("You must close all open tile interfaces before calling `orr_codestream::restart'.");
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_ref& ref = tile_refs[n];
        if (ord_is_real_tile(ref.tile)) {
            ord_tile_state* t = ref.tile;
            t->report_attributes();
            t->tile_ref = nullptr; // the ref is cleared below
            delete t;
        }
        ref.tile = nullptr;
        ref.tpart_head = ref.tpart_tail = nullptr;
        ref.state.store(0);
    }
    // Tiles kept for reuse are no longer reachable from `tile_refs`, so they are deleted from
    // their own list. The link is read before its owner goes.
    while (free_tiles) {
        ord_tile_state* t = free_tiles;
        free_tiles = t->next_free;
        delete t;
    }
    // These pointers may lead to tiles just deleted, so they are cleared before anything can
    // follow them.
    unloadable_head = unloadable_tail = unloadable_cursor = nullptr;
    num_unloadable_tiles = 0;
    active_tile = nullptr;
    comments.clear();
    block.reset();
}

void ord_codestream_state::restart_input(orr_compressed_source* source)
{
    if (!restart_enabled)
        ord_core_error("You may not use the `orr_codestream::restart' function unless `orr_codestream::enable_restart' "
                       "was called after the code-stream management machinery was first created.");
    if (writing || !in)
        ord_core_error("You may not use the input form of `orr_codestream::restart' if the code-stream management "
                       "machinery was originally created using anything other than the input form of "
                       "`orr_codestream::create'.");
    // Tiles go first, while the parameters they were built from still exist; `siz` is deleted
    // further down.
    drop_tiles_for_restart();
    // Everything read from the old code-stream goes; the structures are built
    // again from the new one's headers, keeping the buffer pool.
    ppm_markers.reset();
    tpart_pointers.reset();
    tpart_walk_next = 0;
    tpart_walk_ended = false;
    tparts_walked = 0;
    last_walked_sot = -1;
    last_walked_tnum = -1;
    last_walked_psot = 0;
    tlm_listed = 0;
    tlm_end = -1;
    tlm_cut_short = false;
    tlm_unchecked = false;
    stray_tpart_reported = false;
    trailing_bytes_reported = false;
    late_tile_segment_reported = false;
    tpart_anomalies = ord_tpart_anomalies();
    concealment_reported = false;
    body_marker_reported = false;
    ord_transform_stage::destroy_list(mct_head, mct_tail);
    marker.reset();
    in.reset();
    delete siz;
    siz = nullptr;
    book_params();
    components.clear();
    output_components.clear();
    tile_refs.reset();
    num_tile_refs = 0;
    active_tile_pos = 0;
    num_tparts_read = 0;
    input_ended_early = false;
    block_truncation = 0;
    num_open_tiles = 0;
    header_complete = false;
    // Runs last, as it reads the new headers into the state emptied above; a counter left from the
    // old code-stream would be taken for part of the new one.
    create_input(source);
}

void ord_codestream_state::restart_output(orr_compressed_target* new_target)
{
    if (!restart_enabled)
        ord_core_error("You may not use the `orr_codestream::restart' function unless `orr_codestream::enable_restart' "
                       "was called after the code-stream management machinery was first created.");
    if (!writing)
        ord_core_error("You may not use the output form of `orr_codestream::restart' if the code-stream management "
                       "machinery was originally created using anything other than the output form of "
                       "`orr_codestream::create'.");
    // The old output is finished with first: what it buffered goes to the
    // old target, never to the new one.
    drop_tiles_for_restart();
    out.reset();
    // Drops all per-tile output records, the TLM image and any automatic flush settings.
    // `flush_state` makes a fresh object on the next use, so automatic flushing has to be asked
    // for again.
    flushing.reset();
    samples_coded.store(0);
    rate_stats.reset();
    res_limits.reset();
    layer_info_bytes = 0;
    main_header_written = false;
    header_bytes = packet_bytes = packet_header_bytes = 0;
    num_open_tiles = 0;
    tiles_accessed = false;
    siz->clear_marks(false);
    // The parameters themselves survive the restart; the profile is read from them again because
    // it decides whether the tile order has to be tracked.
    siz->get_int("Sprofile", 0, 0, profile);
    profile0_next_tile = (profile == 0) ? 0 : -1;
    target = new_target;
    out = std::make_unique<ord_compressed_output>(new_target);
    structured_target = new_target && (new_target->get_capabilities() & ORR_TARGET_CAP_STRUCTURED);
}

bool ord_codestream_state::tile_output_done(int n) const
{
    // A tile number out of range, or a code-stream that was never flushed, simply answers false.
    return flushing && n >= 0 && n < num_tile_refs && flushing->tiles[static_cast<size_t>(n)].all_written;
}
