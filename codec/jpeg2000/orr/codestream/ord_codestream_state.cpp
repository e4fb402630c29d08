/*
 * Builds the shared state of one code-stream and takes it down again. For reading, create_input
 * checks the opening markers, then common_construction derives the geometry, links the parameter
 * clusters, reads the main header up to the first SOT and completes the set-up. Parameters and TLM
 * records are held against a memory limit as they grow, and long loops ask now and then whether to
 * stop. Threads that close code-blocks leave their precincts on a lock-free list, which
 * process_deferred_releases empties. The remaining functions convert between the code-stream's own
 * coordinates and those of a transposed or flipped view.
 */
#include "orr/codestream/ord_codestream_state.h"

#include "orr/codestream/generation/ord_compressed_output.h"
#include "orr/codestream/generation/ord_flush_state.h"

#include <algorithm>
#include <string>
#include <chrono>
#include <cstdlib>
#include <new>

#include "orr/codestream/ord_geometry.h"
#include "orr/codestream/markers/ord_pointer_servers.h"
#include "orr/codestream/packets/ord_precinct_server.h"
#include "orr/messaging/ord_process_terminator.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_transform_stage.h"
#include "orr/codestream/packets/orr_code_block.h"
#include "orr/messaging/orr_error.h"
#include "orr/messaging/orr_warning.h"
#include "orr/orr_compressed_source.h"
#include "orr/params/ord_param_report.h"
#include "orr/params/orr_attribute_names.h"
#include "orr/params/siz_params.h"

namespace {

// Milliseconds of a monotonic clock, so that a change of the system time does not disturb
// differences between two readings.
std::int64_t clock_ticks()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}


} // namespace

ord_codestream_state::ord_codestream_state()
    : creation_ticks(clock_ticks())
{
}

// The order matters: the background job ends first, then the deferred closes are counted, then
// tiles and stages go, and the buffer servers and their pool go last, after the objects that use
// them.
ord_codestream_state::~ord_codestream_state()
{
    // With the background job gone no other thread can hold the lock.
    thread_context.reset();
    // The list is linked through the precincts themselves, so it has to be emptied while they
    // still exist.
    process_deferred_releases();
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_state* t = tile_refs[n].tile;
        // A reference may hold a value that is not a tile object; only real tiles are reported and
        // deleted.
        if (ord_is_real_tile(t)) {
            t->report_attributes();
            delete t;
        }
        tile_refs[n].tile = nullptr;
    }
    while (free_tiles) {
        ord_tile_state* t = free_tiles;
        free_tiles = t->next_free;
        delete t;
    }
    ord_transform_stage::destroy_list(mct_head, mct_tail);
    precinct_allocator.reset();
    block.reset();
    in.reset();
    out.reset();
    delete siz; // deleting the root deletes every cluster
    siz = nullptr;
    marker.reset();
    comments.clear();
    // With `siz` null, book_params counts 0 bytes and so books the negative of what it booked
    // before. The comments, just cleared, are settled the same way. Both need server 0, so they
    // come before it is detached.
    if (buf_servers) {
        book_comments();
        book_params();
        buf_servers[0].detach();
    }
    buf_servers.reset();
    if (buf_pool)
        buf_pool->release_ref();
}

// May be called by several threads at once. If closes of 2 and then 3 arrive before the list is
// processed, the first finds 0 pending and lists the precinct, the second finds 2 and only adds,
// and processing later takes all 5 together.
void ord_codestream_state::defer_block_closes(ord_precinct_state* p, int count)
{
    // Only the close that finds nothing pending lists the precinct: it stays
    // listed until its closes are counted.
    if (p->closes_pending.fetch_add(count, std::memory_order_acq_rel) != 0)
        return;
    // The relaxed load is only a first guess: a failed exchange reloads `head`, and the link is
    // set again before the next try. Release order on success makes the link visible to the thread
    // that takes the list.
    ord_precinct_state* head = deferred_releases.load(std::memory_order_relaxed);
    do
        p->next_deferred = head;
    while (!deferred_releases.compare_exchange_weak(head, p, std::memory_order_release, std::memory_order_relaxed));
}

// Moves the coded data of a block into its precinct's record, making the record first if there is
// none. `thread` selects the buffer server, so it must be a valid index into `buf_servers`.
void ord_codestream_state::store_coded_block(orr_code_block* block, ord_precinct_state* p, int thread)
{
    // A block already stored has no state left and no place to make one;
    // one coded into a precinct of a read code-stream whose packets did not
    // include it has none yet.
    if (p == nullptr || (block->block_state == nullptr && block->precinct_band == nullptr))
        return;
    // Held until return by the guard below, on the early exit and on an exception as well, so that
    // two threads cannot both build the precinct's records.
    p->lock_blocks();
    struct unlock {
        ord_precinct_state* p;
        ~unlock() { p->unlock_blocks(); }
    } u { p };
    // The precinct's records are made now, so the coded data is kept.
    if (block->block_state == nullptr) {
        p->build_blocks();
        block->block_state = p->make_record(*block->precinct_band, block->block_offset);
        // Without a record there is nowhere to keep the data, so nothing is stored and the block
        // stays as it was.
        if (block->block_state == nullptr)
            return;
    }
    ord_code_block_state* state = block->block_state;
    state->store_data(block, &buf_servers[thread]);
    // Stored: closing the block has nothing left to keep.
    block->block_state = nullptr;
    // With both pointers null, a second call for this block returns at the first test.
    block->precinct_band = nullptr;
}

// Takes the whole list in one exchange, so precincts pushed meanwhile start a new list that waits
// for the next call. Acquire order pairs with the release in defer_block_closes and makes the
// links readable.
void ord_codestream_state::process_deferred_releases()
{
    ord_precinct_state* p = deferred_releases.exchange(nullptr, std::memory_order_acquire);
    while (p != nullptr) {
        // The link is read before the count is taken: from then on another
        // close may list the precinct again.
        ord_precinct_state* next = p->next_deferred;
        p->next_deferred = nullptr;
        p->count_deferred_closes(p->closes_pending.exchange(0, std::memory_order_acq_rel));
        p = next;
    }
}

// Reads the source from its first byte. SOC and SIZ must be the first two markers, since the tile
// and component counts in SIZ are needed before the other parameters can be linked.
void ord_codestream_state::create_input(orr_compressed_source* source)
{
    in = std::make_unique<ord_compressed_input>(source);
    cached_source = (source->get_capabilities() & ORR_SOURCE_CAP_CACHED) != 0;
    in_memory_source = in->is_in_memory();
    marker = std::make_unique<ord_marker_reader>(in.get(), &resilient);
    if (!marker->read() || marker->get_code() != ORR_SOC)
        ord_core_error("Code-stream must start with an SOC marker!");
    siz = new siz_params;
    // Tile index -1 stands for the main header here and in the later calls on the parameter tree.
    if (!marker->read() || marker->get_code() != ORR_SIZ
        || !siz->dispatch_marker_segment(marker->get_code(), marker->get_length(), marker->get_bytes(), -1, 0))
        ord_core_error("Code-stream must contain a valid SIZ marker segment, immediately after the SOC marker!");
    common_construction();
    // Reached only when no step above raised an error, so the flag tells a complete header from
    // one that stopped part way.
    header_complete = true;
}

// Needs `siz` to be filled in. Each stage relies on the one before: the geometry gives the tile
// and component counts, the clusters are linked with those counts, and the header's segments are
// then dispatched into the clusters.
void ord_codestream_state::common_construction()
{
    setup_finalized = false;
    siz->finalize(!writing);

    // Index 0 is vertical and index 1 horizontal in these arrays and in the loops over `d` below.
    int size[2] = { 0, 0 }, origin[2] = { 0, 0 }, tiles[2] = { 0, 0 }, tile_origin[2] = { 0, 0 };
    // A missing attribute stops the chain and leaves the later array entries at 0. A zero image or
    // tile size is then refused by the canvas check below, so the result itself need not be
    // tested.
    bool ok = siz->get_int(Sprofile, 0, 0, profile) && siz->get_int(Scomponents, 0, 0, num_components)
        && siz->get_int(Ssize, 0, 0, size[0]) && siz->get_int(Ssize, 0, 1, size[1])
        && siz->get_int(Sorigin, 0, 0, origin[0]) && siz->get_int(Sorigin, 0, 1, origin[1])
        && siz->get_int(Stiles, 0, 0, tiles[0]) && siz->get_int(Stiles, 0, 1, tiles[1])
        && siz->get_int(Stile_origin, 0, 0, tile_origin[0]) && siz->get_int(Stile_origin, 0, 1, tile_origin[1]);
    (void)ok;
    // Profile-0 starts at tile 0; -1 is set for the other profiles.
    profile0_next_tile = (profile == 0) ? 0 : -1;
    for (int v : { size[0], size[1], origin[0], origin[1], tiles[0], tiles[1], tile_origin[0], tile_origin[1] })
        if (v < 0)
            ord_core_error("One or more 32-bit fields within the SIZ marker segment is greater than or equal to 2^31.  "
                           "This is legal, but this version of Orrery expects all codestream dimensions (including "
                           "tile dimensions) to be positive, when interpreted as 32-bit signed integers.  If this "
                           "proves to be a practical limitation, the restriction may be removed in the future.");
    // Ssize is the far edge of the image, not its extent: a size of 1000 with an origin of 100
    // gives 900. Both are non-negative by now, so the subtraction cannot overflow.
    canvas = orr_dims({ origin[0], origin[1] }, { size[0] - origin[0], size[1] - origin[1] });
    tile_partition = orr_dims({ tile_origin[0], tile_origin[1] }, { tiles[0], tiles[1] });
    // The first tile must start at or before the image origin and end after it. With tile origin 0
    // and tile size 128, an image origin of 127 passes and 128 is refused. A tile size of 0 fails
    // too, which keeps the division by `tiles[d]` below valid.
    for (int d = 0; d < 2; d++) {
        std::int64_t extent = d ? canvas.size.x : canvas.size.y;
        std::int64_t tile_end = static_cast<std::int64_t>(tile_origin[d]) + tiles[d];
        if (extent < 1 || origin[d] < tile_origin[d] || origin[d] >= tile_end)
            ord_core_error("Illegal canvas coordinates: the first tile is required to have a non-empty intersection "
                           "with the image on the high resolution grid.");
    }
    if (num_components > 16384)
        ord_core_error(
            "Trying to create a `orr_codestream' object with more than 16384 image components -- this is the "
            "maximum number allowed by the standard.");
    if (num_components < 1)
        ord_core_error("No information available concerning component sample bit-depths (i.e., sample precision).");

    // Pointers into this array are kept in `from_apparent` and `subsampling_ref`, so it must not
    // be resized while they are in use.
    components.resize(static_cast<size_t>(num_components));
    for (int c = 0; c < num_components; c++) {
        poll_header_interrupt();
        ord_component_info& ci = components[static_cast<size_t>(c)];
        if (!siz->get_int(Sprecision, c, 0, ci.precision))
            ord_core_error("No information available concerning component sample bit-depths (i.e., sample precision).");
        if (!siz->get_bool(Ssigned, c, 0, ci.is_signed))
            ord_core_error("No information available regarding whether components are signed or unsigned.");
        if (!siz->get_int(Ssampling, c, 0, ci.sub_sampling.y) || !siz->get_int(Ssampling, c, 1, ci.sub_sampling.x))
            ord_core_error("No information available concerning component sub-sampling factors.");
        // Every sample path of the decoder works with at most 38 bits; a
        // larger depth can only come from a damaged SIZ segment.
        if (ci.precision < 1 || ci.precision > 38) {
            orr_error e("Orrery Core Error:\n");
            e << "Component " << c << " has a sample bit-depth of " << ci.precision
              << " bits; only bit-depths from 1 to 38 are supported.";
        }
        // At first each component is its own apparent component.
        ci.apparent_idx = c;
        ci.from_apparent = &ci;
        // Until the decomposition is known, each discarded level is taken to halve both
        // directions: at d = 3 both depths are 3, a factor of 8. finish_setup replaces the entries
        // above 0.
        for (int d = 0; d <= ORD_MAX_DISCARD_LEVELS; d++)
            ci.hor_depth[d] = ci.vert_depth[d] = static_cast<std::uint8_t>(d);
    }

    std::int64_t counts[2];
    for (int d = 0; d < 2; d++) {
        std::int64_t end = (d ? static_cast<std::int64_t>(canvas.pos.x) + canvas.size.x
                              : static_cast<std::int64_t>(canvas.pos.y) + canvas.size.y);
        // Tiles are counted from the tile origin to the far edge of the image, rounded up: with an
        // edge at 1000, tile origin 0 and tile size 256, the result is 4, the last tile being
        // partial.
        counts[d] = ord_ceil_div(end - tile_origin[d], tiles[d]);
    }
    // Tested in 64 bits before narrowing: 255 by 257 tiles makes 65535 and passes, 256 by 256
    // makes 65536 and does not. The int products of the two counts used later depend on this.
    if (counts[0] > 65535 || counts[1] > 65535 || counts[0] * counts[1] > 65535)
        ord_core_error("Maximum number of allowable tiles is 65535 for any JPEG2000 code-stream.  You have managed to "
                       "exceed this number!!");
    num_tiles = orr_coords(static_cast<int>(counts[0]), static_cast<int>(counts[1]));
    tile_span = orr_dims({ 0, 0 }, num_tiles);
    // The count follows the array, so that a failed allocation leaves
    // nothing for destruction to walk.
    tile_refs = std::make_unique<ord_tile_ref[]>(static_cast<size_t>(num_tiles.y) * static_cast<size_t>(num_tiles.x));
    num_tile_refs = num_tiles.y * num_tiles.x;

    int total_tiles = num_tile_refs;
    // The checks form one chain, so at most one warning comes from here. It also changes
    // `profile`, so the PPM check in read_main_header sees the new value.
    if (profile == 0 && total_tiles > 1 && (tiles[0] != 128 || tiles[1] != 128))
        profile_violation("Profile violation detected (code-stream is technically illegal).  Profile-0 code-streams "
                          "must either be untiled or else the tile dimensions must be exactly 128x128.  Try setting "
                          "\"Sprofile\" to 1 or 2 or avoid using tiles.");
    else if (profile == 0 && (tile_origin[0] || tile_origin[1] || origin[0] || origin[1]))
        profile_violation("Profile violation detected (code-stream is technically illegal).  Profile-0 code-streams "
                          "must have image and tiling origins (anchor points) set to zero.  Try setting \"Sprofile\" "
                          "to 1 or 2.");
    else if (profile == 0 && std::any_of(components.begin(), components.end(), [](const ord_component_info& c) {
                 auto bad = [](int s) { return s != 1 && s != 2 && s != 4; };
                 return bad(c.sub_sampling.x) || bad(c.sub_sampling.y);
             }))
        profile_violation("Profile violation detected (code-stream is technically illegal).  Component sub-sampling "
                          "factors for Profile-0 code-streams are restricted to the values 1, 2 and 4.  Try setting "
                          "\"Sprofile\" to 1 or 2.");
    else if (profile == 1 && total_tiles > 1 && tiles[0] != tiles[1])
        profile_violation("Profile violation detected (code-stream is technically illegal).  Profile-1 code-streams "
                          "must either be untiled or else the horizontal and vertical tile dimensions must be "
                          "identical (square tiles on the hi-res canvas).  You might like to set \"Sprofile\" to 2 or "
                          "avoid using tiles.");
    else if (profile == 1 && total_tiles > 1
        && std::any_of(components.begin(), components.end(), [&](const ord_component_info& c) {
               // Multiplying the sub-sampling avoids a rounded division: factor 1 allows tiles up
               // to 1024 on the canvas, factor 2 up to 2048.
               return static_cast<std::int64_t>(c.sub_sampling.y) * 1024 < tiles[0]
                   || static_cast<std::int64_t>(c.sub_sampling.x) * 1024 < tiles[1];
           }))
        profile_violation("Profile violation detected (code-stream is technically illegal).  If a Profile-1 "
                          "code-stream is tiled (has multiple tiles), the width and height of its tiles, projected "
                          "onto any given image component, may not exceed 1024.  You might like to set \"Sprofile\" "
                          "to 2 or avoid using tiles.");

    // Must come before read_main_header, whose segments would otherwise have no clusters to go to.
    link_parameter_clusters();

    // The servers must exist before the header is read: book_params marks its bytes as booked even
    // without them, and server 0 would not be told of those later.
    if (buf_pool == nullptr) { // a restarted code-stream keeps its pool
        buf_pool = new ord_code_buffer_pool;
        buf_servers = std::make_unique<ord_code_buffer_server[]>(NUM_BUF_SERVERS);
        buf_servers[0].attach(buf_pool);
    }

    read_main_header();
    // read_main_header returns at once when there is no input, so the output components may still
    // be unset here.
    if (output_components.empty())
        setup_output_components();

    // The view starts unrestricted: the whole canvas, no levels discarded, all components, and
    // 65535 layers, the most the standard allows.
    region = canvas;
    discard_levels = 0;
    min_dwt_levels = 100;
    max_apparent_layers = 65535;
    num_apparent_components = num_components;
    max_tile_layers = 1;
    tiles_accessed = false;
    flip_incompatible = false;
}

// Only warns. Work goes on under `new_profile`, which later profile tests then use.
void ord_codestream_state::profile_violation(const char* text, int new_profile)
{
    orr_warning w("Orrery Core Warning:\n");
    w << text;
    profile = new_profile;
}

// Walks the segments after SIZ up to the first SOT: packed headers, TLM and comments are stored
// apart, the rest goes to the parameter clusters. Finalizing, translating the TLM list and the
// set-up follow only once all segments are in. On a normal end the marker reader is left holding
// the SOT segment.
void ord_codestream_state::read_main_header()
{
    if (!in)
        return;
    // Tile-part addresses are of use only where the input can seek by byte position, which a
    // cached source does not offer.
    if (in->is_seekable() && !cached_source)
        tpart_pointers = std::make_unique<ord_tpart_pointer_server>();
    bool tlm_found = false;
    first_sot_pos = -1;
    const std::int64_t comments_passed_over = comments.passed_over();
    for (int segments = 1;; segments++) {
        // A header may hold millions of segments: the work is asked about
        // as the walk goes.
        if (segments % kSegmentsPerQuestion == 0)
            check_interrupt();
        if (!marker->read()) {
            // Data that simply ends is accepted as a short header; a marker that cannot be read
            // while data remains is an error.
            if (in->is_exhausted()) {
                input_ended_early = true;
                break;
            }
            ord_core_error("Main code-stream header appears corrupt!");
        }
        std::uint16_t code = marker->get_code();
        if (code == ORR_PPM) {
            if (cached_source)
                ord_core_error("You cannot use PPM or PPT marker segments (packed packet headers) with cached "
                               "compressed data sources.");
            if (profile == 0)
                profile_violation("Profile violation detected (code-stream is technically illegal).  PPM marker "
                                  "segments may not appear within a Profile-0 code-stream.  You should set "
                                  "\"Sprofile\" to 1 or 2.");
            if (!ppm_markers)
                ppm_markers = std::make_unique<ord_pp_markers>();
            ppm_markers->add_marker(code, marker->get_bytes(), marker->get_length());
        } else if (code == ORR_TLM) {
            tlm_found = !ignore_pointers;
            if (tpart_pointers && !ignore_pointers) {
                // Set around the call so that it stays true if the call throws: whoever catches
                // the error can tell that the pointer segments caused it.
                pointers_failed = true;
                tpart_pointers->add_tlm_marker(marker->get_bytes(), marker->get_length());
                pointers_failed = false;
            }
        } else if (code == ORR_COM) {
            comments.add_from_segment(marker->get_bytes(), marker->get_length());
        } else {
            // The result is not looked at, so a segment that is not accepted is passed over. The
            // SOT segment also comes through here before it ends the loop.
            siz->dispatch_marker_segment(code, marker->get_length(), marker->get_bytes(), -1, 0);
            // A segment per component may make an object each: they are
            // held against the limit as they come.
            book_params();
        }
        // The reader stands just past the SOT segment, which takes 12 bytes: marker 2, length 2
        // and body 8. At position 212 the tile-part therefore starts at 200.
        if (code == ORR_SOT) {
            // A cached source has no byte positions.
            if (!cached_source)
                first_sot_pos = in->get_position() - 12;
            break;
        }
    }
    book_comments();
    // Taken as a difference from the start of this walk, so comments passed over earlier are not
    // reported again.
    if (const std::int64_t passed = comments.passed_over() - comments_passed_over; passed > 0)
        ord_core_warning("The main header holds more comments (COM marker segments) than the ",
            static_cast<int>(ord_comment_list::kMaxReadBytes >> 20), " MiB a code-stream keeps of them: the last ",
            std::to_string(passed).c_str(), " are passed over.");
    siz->finalize_all(-1, true, [this] { poll_header_interrupt(); });
    // Booked once more so that anything finalizing has added is counted as well.
    book_params();
    if (tpart_pointers) {
        if (marker->get_code() != ORR_SOT) {
            // The header ended early: there is no tile data to seek in.
            tpart_pointers.reset();
        } else if (tlm_found) {
            translate_tlm();
        }
    }
    finalize_setup();
}

// Must be called while the input still stands just past the first SOT segment, as the first
// tile-part's address is worked out from that position.
void ord_codestream_state::translate_tlm()
{
    // The list is held for the whole read, at several times the bytes of
    // its segments: booked like the header's other records. A list the
    // decode limit has no room for is not used; the tile-parts are found by
    // walking the code-stream, as without one.
    const std::int64_t bytes = tpart_pointers->listed_entries() * ord_tpart_pointer_server::kEntryBytes;
    // The list is compared with the room left: with a limit of 1000 and 900 held, a list of 100
    // bytes is kept and one of 101 is dropped. A limit of 0 means none is applied.
    if (!writing && precinct_record_limit > 0 && bytes > precinct_record_limit - held_bytes()) {
        tpart_pointers->drop_tlm_markers();
        // Said as where the list cannot be followed: the tile-parts are
        // found by walking (a seek to a far tile reads the stream before it).
        orr_warning w("Orrery Core Warning:\n");
        w << "The TLM segments of the main header cannot be used; the code-stream is read from tile-part to "
             "tile-part.";
        return;
    }
    if (buf_servers)
        buf_servers[0].augment_structure_bytes(bytes);
    if (!writing)
        precinct_record_bytes += bytes;
    // As for adding a TLM segment, this stays true if translating throws.
    pointers_failed = true;
    tpart_pointers->translate_markers(in->get_position() - 12, num_tile_refs, tile_refs.get());
    pointers_failed = false;
    // Whether the list covers the stream is looked at when a tile runs out
    // of listed tile-parts, once the request's byte limit is known.
    tlm_unchecked = !tpart_pointers->listing.cut_short;
    // A list cut short is known to be incomplete, so the walk is prepared at once instead of after
    // a look at the list's end.
    if (tpart_pointers->listing.cut_short)
        walk_past_tlm();
}

// Returns true when the list has just been found to end before the code-stream does, with the walk
// then ready to go on. Later calls return false until a list is translated again.
bool ord_codestream_state::tlm_falls_short()
{
    if (!tlm_unchecked || !tpart_pointers)
        return false;
    // Cleared before the look, so the input is not moved a second time for the same list.
    tlm_unchecked = false;
    if (tlm_list_complete(tpart_pointers->listing.end))
        return false;
    walk_past_tlm();
    return true;
}

void ord_codestream_state::walk_past_tlm()
{
    // The tile-parts listed are taken as met by a walk in stream order,
    // which goes on from the end of the list to find the others by their
    // SOT segments, and warns once it meets the first of them: a warning
    // at translation would stand for damage no request may ever reach, and
    // reads that open the code-stream again would repeat it.
    const ord_tlm_listing& listing = tpart_pointers->listing;
    tpart_pointers->translated = false;
    // After 3 listed tile-parts the walk resumes at the list's end with 3 counted as met. With an
    // empty list the walk's variables are left as they are.
    if (listing.entries > 0) {
        tpart_walk_next = listing.end;
        tparts_walked = listing.entries;
        last_walked_sot = listing.last_address;
        last_walked_psot = listing.last_length;
        last_walked_tnum = listing.last_tile;
        // The listing holds no tile-part index for its last entry, so -1 marks it as unknown.
        last_walked_tpart = -1;
    }
    // Kept so that the later warning can say how far the list went.
    tlm_listed = listing.entries;
    tlm_end = listing.end;
    tlm_cut_short = listing.cut_short;
}

bool ord_codestream_state::tlm_list_complete(std::int64_t end)
{
    // The list covers the code-stream when its end is the EOC marker or the
    // end of the data: one look there, and the input goes back to the first
    // tile-part's header.
    const std::int64_t resume = in->get_position();
    in->seek(end);
    std::uint8_t code[2];
    // EOC is the byte pair FF D9. Fewer than two bytes left also counts as the end, so a stream
    // without EOC does not start a walk.
    const bool complete = in->read(code, 2) < 2 || (code[0] == 0xFF && code[1] == 0xD9);
    // The input must be put back, since reading goes on with the first tile-part's header from
    // there.
    in->seek(resume);
    return complete;
}

// Sets up the output components with the identity mapping. Needs `components` to be filled, as
// precision, sign and sub-sampling may be taken from there.
void ord_codestream_state::setup_output_components()
{
    int extensions = 0;
    if (!siz->get_int(Sextensions, 0, 0, extensions))
        extensions = 0;
    has_mct = (extensions & 256) != 0;
    int mct_components = 0;
    const bool declared = siz->get_int(Mcomponents, 0, 0, mct_components) && mct_components > 0;
    // The MCT flag (256) and a positive Mcomponents must come together; either one alone is
    // refused.
    if (declared != has_mct)
        ord_core_error("The `Mcomponents' parameter attribute must be assigned a non-zero value if and only if the "
                       "`MCT' flag is present in the `Sextensions' attribute.");
    // Without a multi-component transform the output components are the
    // code-stream components.
    num_output_components = num_components;
    if (declared) {
        if (mct_components > 16384)
            ord_core_error("Number of multi-component transform output components defined by CBD marker segment "
                           "exceeds the maximum allowed value of 16384.");
        num_output_components = mct_components;
    }
    num_apparent_output_components = num_output_components;
    output_components.assign(static_cast<size_t>(num_output_components), ord_output_component_info());
    for (int c = 0; c < num_output_components; c++) {
        poll_header_interrupt();
        ord_output_component_info& oc = output_components[static_cast<size_t>(c)];
        // A declared component without Mprecision keeps its default precision, which the range
        // check below tests as well.
        if (!declared) {
            oc.precision = components[static_cast<size_t>(c)].precision;
            oc.is_signed = components[static_cast<size_t>(c)].is_signed;
        } else if (siz->get_int(Mprecision, c, 0, oc.precision)) {
            siz->get_bool(Msigned, c, 0, oc.is_signed);
        }
        // The output paths work with at most 38 bits, as for code-stream
        // components.
        if (declared && (oc.precision < 1 || oc.precision > 38)) {
            orr_error e("Orrery Core Error:\n");
            e << "Output component " << c << " of the multi-component transform has a sample bit-depth of "
              << oc.precision << " bits; only bit-depths from 1 to 38 are supported.";
        }
        // A first reference by equal index; outputs beyond the code-stream's components get null.
        // With a multi-component transform, finish_setup replaces these by the references of the
        // last stage.
        oc.subsampling_ref = c < num_components ? &components[static_cast<size_t>(c)] : nullptr;
        oc.apparent_idx = c;
        oc.from_apparent = c;
    }
    component_access_mode = 0;
}

// Does its work once, however often it is called.
void ord_codestream_state::finalize_setup()
{
    if (output_components.empty())
        setup_output_components();
    if (setup_finalized)
        return;
    // Set before the work starts, so a call made from within finish_setup returns at once.
    setup_finalized = true;
    try {
        finish_setup();
    } catch (...) {
        // Stopped part way (or refused): the next call does it again.
        setup_finalized = false;
        throw;
    }
}

// Completes what depends on the whole header: the parameters when writing, the component offsets,
// the depth tables and the transform stages. Called through finalize_setup, which guards against
// repeats.
void ord_codestream_state::finish_setup()
{
    if (writing) {
        siz->finalize_all(-1, false);
        // Tiles and tile-components with settings of their own complete them
        // too: a tile's own decomposition structure needs quantisation values
        // for its own subbands, not those of the main header.
        const std::int64_t tiles = static_cast<std::int64_t>(num_tiles.y) * num_tiles.x;
        for (std::int64_t t = 0; t < tiles; t++)
            siz->finalize_all(static_cast<int>(t), false);
    }
    if (orr_params* crg = siz->access_cluster("CRG"))
        for (int c = 0; c < num_components; c++) {
            poll_header_interrupt();
            float y = 0.0f, x = 0.0f;
            ord_component_info& ci = components[static_cast<size_t>(c)];
            // An offset is taken only when both coordinates are there; otherwise the component
            // keeps the values it had.
            if (crg->get_float(CRGoffset, c, 0, y) && crg->get_float(CRGoffset, c, 1, x)) {
                ci.crg_y = y;
                ci.crg_x = x;
            }
        }
    orr_params* cod = siz->access_cluster("COD");
    for (int c = 0; c < num_components; c++) {
        poll_header_interrupt();
        ord_component_info& ci = components[static_cast<size_t>(c)];
        // Without a COD object the loop below uses the value 3, a split in both directions, for
        // each level.
        orr_params* obj = cod ? cod->access_instance(-1, c, 0, true) : nullptr;
        // Levels past the last record repeat it: once one is met, the rest
        // need not be asked.
        bool repeat = false;
        int value = 3;
        for (int d = 0; d < ORD_MAX_DISCARD_LEVELS; d++) {
            if (!repeat) {
                int v = 3;
                // This form fails past the last record, while the second one still answers by
                // repeating it. Telling the two apart is what allows `repeat` to be set.
                if (obj && obj->get_int(Cdecomp, d, 0, v, true, false))
                    value = v;
                else if (obj && obj->get_int(Cdecomp, d, 0, v))
                    value = v, repeat = true; // past the last record
                else
                    value = 3;
            }
            // Bit 0 of the value adds a horizontal halving and bit 1 a vertical one. With records
            // 3 and 1, the horizontal depths run 0, 1, 2, 3 and the vertical ones 0, 1, 1, 1, as
            // the last record is repeated.
            ci.hor_depth[d + 1] = static_cast<std::uint8_t>(ci.hor_depth[d] + (value & 1));
            ci.vert_depth[d + 1] = static_cast<std::uint8_t>(ci.vert_depth[d] + ((value >> 1) & 1));
        }
    }
    if (has_mct) {
        // The main header's stages serve only the output components'
        // dimensions.
        ord_transform_stage::create_stages(mct_head, mct_tail, siz, -1, num_components, components.data(),
            num_output_components, output_components.data());
        // The outputs of the last stage are the output components, so their references come from
        // there. With no stage the earlier references stay.
        if (mct_tail)
            for (int c = 0; c < num_output_components && c < mct_tail->num_outputs; c++)
                output_components[static_cast<size_t>(c)].subsampling_ref
                    = mct_tail->output_comp_info[static_cast<size_t>(c)].subsampling_ref;
    }
}

// Turns an apparent index into the component that gives its sub-sampling. Null means the index is
// out of range, or the output component has no reference, so callers must test for it.
ord_component_info* ord_codestream_state::designated_component(int comp, bool want_output) const
{
    if (comp < 0)
        return nullptr;
    // Output components are looked up only in access mode 0; otherwise the index is taken as one
    // of the code-stream's own components.
    if (want_output && component_access_mode == 0) {
        if (comp >= num_apparent_output_components)
            return nullptr;
        int real = output_components[static_cast<size_t>(comp)].from_apparent;
        if (real < 0 || real >= num_output_components)
            return nullptr;
        return output_components[static_cast<size_t>(real)].subsampling_ref;
    }
    if (comp >= num_apparent_components)
        return nullptr;
    return components[static_cast<size_t>(comp)].from_apparent;
}

// Transposes first and flips afterwards, so `hflip` and `vflip` refer to the axes of the apparent
// view. from_apparent has to undo the steps in the opposite order.
orr_dims ord_codestream_state::to_apparent(orr_dims d) const
{
    if (transpose) {
        std::swap(d.pos.y, d.pos.x);
        std::swap(d.size.y, d.size.x);
    }
    // Mirrors about 0: position 10 with size 5 covers 10 to 14, which becomes -14 to -10, so the
    // new position is 1 - 10 - 5 = -14. The sum is made in 64 bits and clamped.
    if (hflip)
        d.pos.x = ord_clamp32(1 - static_cast<std::int64_t>(d.pos.x) - d.size.x);
    if (vflip)
        d.pos.y = ord_clamp32(1 - static_cast<std::int64_t>(d.pos.y) - d.size.y);
    return d;
}

// The inverse of to_apparent. A flip undoes itself (1 + 14 - 5 = 10), but the flips must come
// before the transposition.
orr_dims ord_codestream_state::from_apparent(orr_dims d) const
{
    if (hflip)
        d.pos.x = ord_clamp32(1 - static_cast<std::int64_t>(d.pos.x) - d.size.x);
    if (vflip)
        d.pos.y = ord_clamp32(1 - static_cast<std::int64_t>(d.pos.y) - d.size.y);
    if (transpose) {
        std::swap(d.pos.y, d.pos.x);
        std::swap(d.size.y, d.size.x);
    }
    return d;
}

// A point is only negated: 10 becomes -10, the same as a region of size 1 at 10 gives in
// to_apparent.
orr_coords ord_codestream_state::point_to_apparent(orr_coords p) const
{
    if (transpose)
        std::swap(p.y, p.x);
    if (hflip)
        p.x = ord_clamp32(-static_cast<std::int64_t>(p.x));
    if (vflip)
        p.y = ord_clamp32(-static_cast<std::int64_t>(p.y));
    return p;
}

// Undoes point_to_apparent, so the flips come first and the transposition last.
orr_coords ord_codestream_state::point_from_apparent(orr_coords p) const
{
    if (hflip)
        p.x = ord_clamp32(-static_cast<std::int64_t>(p.x));
    if (vflip)
        p.y = ord_clamp32(-static_cast<std::int64_t>(p.y));
    if (transpose)
        std::swap(p.y, p.x);
    return p;
}

// The tile's cell of the partition, cut to the canvas. With tiles of 256 from 0 and a canvas from
// 100 to 1000, index 0 spans 100 to 256 and index 3 spans 768 to 1000. Corners are kept in 64
// bits, as the last cell may reach beyond 32.
orr_dims ord_codestream_state::tile_rect(orr_coords idx) const
{
    ord_rect r = ord_rect::of(tile_partition);
    r.y0 += static_cast<std::int64_t>(idx.y) * tile_partition.size.y;
    r.x0 += static_cast<std::int64_t>(idx.x) * tile_partition.size.x;
    r.y1 = r.y0 + tile_partition.size.y;
    r.x1 = r.x0 + tile_partition.size.x;
    return r.intersect(ord_rect::of(canvas)).dims();
}

// Books only the change since the last call, which may be negative. Without buffer servers nothing
// is marked as booked, so a later call makes up for it.
void ord_codestream_state::book_comments()
{
    const std::int64_t bytes = comments.read_bytes();
    if (bytes != comments_booked && buf_servers) {
        buf_servers[0].augment_structure_bytes(bytes - comments_booked);
        comments_booked = bytes;
    }
}

// Brings the booked bytes in line with what the parameter tree now holds. It can be called as
// often as needed: with 4200 booked and 5000 held it adds 800, and with nothing changed it does
// nothing.
void ord_codestream_state::book_params()
{
    std::int64_t objects = 0;
    const std::int64_t bytes = siz != nullptr ? siz->main_header_bytes(objects) : 0;
    const std::int64_t more = bytes - params_booked;
    if (more == 0)
        return;
    // Only growth while reading is held against the limit, so giving bytes back is not refused.
    // The comparison with the room left comes before anything is booked.
    if (!writing && more > 0 && precinct_record_limit > 0 && more > precinct_record_limit - held_bytes())
        ord_refuse_header_memory(this, objects, bytes);
    if (buf_servers)
        buf_servers[0].augment_structure_bytes(more);
    if (!writing)
        precinct_record_bytes += more;
    params_booked = bytes;
}

// Counts work down so that the interrupt is not asked at each step. With 96 left, 100 steps give
// true and restart the count at `steps_per_ask`; the 4 steps over are dropped. Header and general
// polls share this one count.
bool ord_codestream_state::interrupt_due(int steps, int steps_per_ask)
{
    if (interrupt == nullptr)
        return false;
    interrupt_countdown -= steps;
    if (interrupt_countdown > 0)
        return false;
    interrupt_countdown = steps_per_ask;
    return true;
}

void ord_codestream_state::poll_header_interrupt(int steps)
{
    if (interrupt_due(steps, kSegmentsPerQuestion))
        check_header_interrupt();
}

// Used while the header is handled; the flag records that the stop fell there. It is set before
// terminate(), as code after that call may not run.
void ord_codestream_state::check_header_interrupt()
{
    if (interrupt != nullptr && interrupt->should_stop()) {
        stopped_in_header = true;
        ord_get_process_terminator().terminate();
    }
}

void ord_codestream_state::check_interrupt()
{
    if (interrupt != nullptr && interrupt->should_stop())
        ord_get_process_terminator().terminate();
}

// For work other than the header: it asks after about 4096 steps and leaves `stopped_in_header`
// alone.
void ord_codestream_state::poll_interrupt(int steps)
{
    constexpr int STEPS_PER_ASK = 4096;
    if (interrupt_due(steps, STEPS_PER_ASK))
        check_interrupt();
}
