// Code-stream generation: the output form of the code-stream state, layer
// sizing by slope thresholds or byte targets, the main header, tile-parts
// (SOT, tile header, PLT, SOD, packets), TLM and EOC.
#include <algorithm>
#include <cstring>
#include <vector>

#include "jpeg2000/codestream/ord_codestream_state.h"
#include "jpeg2000/codestream/ord_compressed_output.h"
#include "jpeg2000/codestream/ord_marker_reader.h"
#include "jpeg2000/codestream/ord_packet_sequencer.h"
#include "jpeg2000/codestream/ord_precinct_state.h"
#include "jpeg2000/codestream/ord_tile_state.h"
#include "jpeg2000/codestream/ord_tile_structure.h"
#include "jpeg2000/orr_compressed_target.h"
#include "jpeg2000/params/ord_param_report.h"
#include "jpeg2000/params/orr_attribute_names.h"
#include "jpeg2000/params/siz_params.h"

namespace {

// flush refuses more layer specifications than this, while trans_out cuts its own layer count down
// to it.
constexpr int MAX_LAYERS = 16384;
constexpr char VERSION_COMMENT[] = "Orrery-v1.0";

// Bytes held in memory, for a tile-part whose length must be known before
// its SOT is written.
class ord_memory_output : public orr_output {
public:
    std::vector<std::uint8_t> bytes;
    ~ord_memory_output() override = default;
    // Bytes may still sit in the base class's buffer, so they are moved across before the vector
    // is handed out. The vector may change with later writes, so sizes should be taken once the
    // tile-part is finished.
    const std::vector<std::uint8_t>& get()
    {
        flush_buf();
        return bytes;
    }

protected:
    // Appends the filled part of the base buffer and rewinds it; without the rewind the same bytes
    // would be appended again at the next flush.
    void flush_buf() override
    {
        bytes.insert(bytes.end(), buffer_, next_buf_);
        next_buf_ = buffer_;
    }
};

// Keeps the low eight bits, which put_u16 relies on when it passes a whole word for the second
// byte.
void put_u8(std::vector<std::uint8_t>& v, unsigned x)
{
    v.push_back(static_cast<std::uint8_t>(x));
}
// Code-stream integers are big-endian: 0x1234 goes out as 0x12, then 0x34.
void put_u16(std::vector<std::uint8_t>& v, unsigned x)
{
    put_u8(v, x >> 8);
    put_u8(v, x);
}

// What a packet's position in the sequence is, for dividing tile-parts and
// PLT segments at changes of resolution (1), layer (2) or component (4).
struct packet_place {
    int res, layer, comp;
    // `which` is a sum of the change kinds: 5 cuts at a change of resolution or component but not
    // of layer, and 0 never cuts.
    bool differs(const packet_place& o, int which) const
    {
        return ((which & 1) && res != o.res) || ((which & 2) && layer != o.layer) || ((which & 4) && comp != o.comp);
    }
};

// PLT segments for the packet lengths of a tile-part: each length in 7-bit
// groups, the high bit set on all but the last; a segment holds at most
// 65535 - 3 bytes of lengths and is also cut where `cuts` asks.
std::vector<std::uint8_t> plt_segments(
    const std::vector<std::int64_t>& lengths, const std::vector<packet_place>& places, int cuts)
{
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> seg;
    // The segment index is local to this call, so numbering restarts at 0 with each tile-part; it
    // is stored in one byte, which allows 256 segments.
    int zplt = 0;
    // Ends the segment being gathered and writes it with its header. An empty segment is dropped
    // without using up an index, so calling this with nothing gathered is harmless.
    auto close = [&]() {
        if (seg.empty())
            return;
        if (zplt > 255)
            ord_core_error("Cannot satisfy the request to generate PLT marker segments!  There are so many packets in "
                           "one tile-part that it is beyond the capacity of the maximum 256 marker segments to "
                           "represent length information for all tile-parts!!");
        put_u16(out, ORR_PLT);
        // The length field counts itself (2 bytes) and the index (1 byte) but not the marker,
        // hence the 3.
        put_u16(out, static_cast<unsigned>(seg.size() + 3));
        put_u8(out, static_cast<unsigned>(zplt++));
        out.insert(out.end(), seg.begin(), seg.end());
        seg.clear();
    };
    size_t seg_first = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        // Ten groups of 7 bits cover 70 bits, enough for a 64-bit length.
        std::uint8_t groups[10];
        int n = 0;
        std::uint64_t v = static_cast<std::uint64_t>(lengths[i]);
        // The test comes after the first group so that a length of 0 still yields one byte.
        do {
            groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        // The fit is tested before the groups are added, so that a length is not split between two
        // segments. The place is compared with the segment's first packet rather than with the
        // previous one.
        if (seg.size() + static_cast<size_t>(n) > 65535 - 3 || (!seg.empty() && places[i].differs(places[seg_first], cuts)))
            close();
        if (seg.empty())
            seg_first = i;
        // Groups were gathered from the low end and go out from the high end: 300 splits into 44
        // and 2 and is written as 0x82, 0x2C.
        for (int k = n - 1; k >= 0; k--)
            seg.push_back(static_cast<std::uint8_t>(groups[k] | (k > 0 ? 0x80 : 0)));
    }
    // The last segment has no following packet to close it.
    close();
    return out;
}

// One tile-part being formed: its packets and their lengths and places.
struct tile_part {
    ord_memory_output body;
    std::vector<std::int64_t> lengths;
    std::vector<packet_place> places;
};

// Every precinct slot of a tile, with the resolution it belongs to.
template <typename F> void for_each_slot(ord_tile_state* tile, F f)
{
    // Slots are visited whether or not their precinct was ever opened, so the callback has to
    // allow for `of_slot` giving null.
    for (ord_tile_component_state& tc : tile->comps)
        for (ord_resolution_state& res : tc.resolutions) {
            std::uint64_t* slots = res.access_precinct_slots();
            for (std::int64_t n = 0; n < res.num_precincts; n++)
                f(res, slots + n);
        }
}

} // namespace

// Refuses the flush unless every tile is initialised and no precinct still waits for code-blocks.
// It changes nothing itself, so a refusal leaves the output without a partial code-stream.
void ord_codestream_state::check_all_coded()
{
    // The loops go on to use the tile right after this check, so they depend on ord_core_error not
    // returning.
    auto refuse = []() {
        ord_core_error("You may not currently flush compressed code-stream data without completing the "
                       "compression of all code-blocks in all precincts of all tiles.");
    };
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_state* tile = tile_refs[n].tile;
        if (!ord_is_real_tile(tile) || !tile->initialized)
            refuse();
        for (ord_tile_component_state& tc : tile->comps)
            for (ord_resolution_state& res : tc.resolutions) {
                std::uint64_t* slots = res.access_precinct_slots();
                for (std::int64_t k = 0; k < res.num_precincts; k++) {
                    if (ord_precinct_state* p = ord_precinct_state::of_slot(slots[k])) {
                        // An opened precinct counts down its blocks, so anything above zero means
                        // that some were not delivered.
                        if (p->blocks_remaining > 0)
                            refuse();
                        continue;
                    }
                    // A precinct never reached must hold no code-block.
                    orr_coords idx(static_cast<int>(k / res.precinct_indices.size.x),
                        static_cast<int>(k % res.precinct_indices.size.x));
                    // The slot number was turned into row and column above: with 4 precincts
                    // across, slot 9 is row 2, column 1. One band with blocks in that precinct is
                    // enough to refuse.
                    for (size_t b = 0; b < res.subbands.size(); b++)
                        if (!ord_precinct_state::band_block_indices(&res, idx, b).is_empty())
                            refuse();
                }
            }
    }
}

// Prepares the state for writing with its own copy of the parameters, so the caller's set is not
// used after this returns. No code-stream bytes are produced here; the main header waits for flush
// or trans_out.
void ord_codestream_state::create_output(orr_params* siz_root, orr_compressed_target* tgt)
{
    writing = true;
    target = tgt;
    out = std::make_unique<ord_compressed_output>(tgt);
    siz = new siz_params;
    siz->copy_from(siz_root, -1, -1);
    common_construction();
    // The remaining clusters are copied only when the source has a COD cluster, and after
    // common_construction has run on the copied size parameters.
    if (siz_root->access_cluster("COD") != nullptr)
        siz->copy_all(siz_root);
    header_complete = true;
}

// Gives the total length of the packets of the first `num_layers` layers over the real tiles,
// without writing them. size_layers calls it for each threshold it tries, so its cost is
// multiplied by the length of that search.
std::int64_t ord_codestream_state::simulate_all(int num_layers, const std::uint16_t* thresholds)
{
    std::int64_t total = 0;
    std::vector<std::int64_t> lengths(static_cast<size_t>(num_layers));
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_state* tile = tile_refs[n].tile;
        if (!ord_is_real_tile(tile))
            continue;
        // An empty packet is one header byte plus the optional SOP (6 bytes) and EPH (2 bytes)
        // markers: 9 bytes with both in use.
        const std::int64_t empty_packet = 1 + (tile->use_sop ? 6 : 0) + (tile->use_eph ? 2 : 0);
        for_each_slot(tile, [&](ord_resolution_state&, std::uint64_t* slot) {
            ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
            // An unopened precinct still owes one packet per layer; leaving these out would make
            // the forecast too small for images with many empty precincts.
            if (p == nullptr) {
                total += empty_packet * num_layers;
                return;
            }
            p->simulate_packets(num_layers, thresholds, lengths.data());
            for (int l = 0; l < num_layers; l++)
                total += lengths[static_cast<size_t>(l)];
        });
    }
    return total;
}

std::int64_t ord_codestream_state::fixed_bytes()
{
    // Bytes besides the packets: the main header, each tile's SOT, SOD and
    // header segments, EOC. PLT lengths are not foreseen (a few bytes per
    // packet).
    std::int64_t fixed = writes_eoc ? 2 : 0;
    if (writes_main_header) {
        // With a null output the segments are measured and not written; the 2 is the SOC marker.
        fixed += 2 + siz->generate_marker_segments(nullptr, -1, 0);
        // A comment segment costs marker, length and type fields of 2 bytes each besides its text,
        // so the 11 characters of the version comment take 17 bytes.
        if (!no_version_comment)
            fixed += 6 + static_cast<std::int64_t>(std::strlen(VERSION_COMMENT));
        // Text comments are held with a closing byte that is not written, so it is taken off here
        // as in write_main_header.
        for (ord_codestream_comment* c = comments.first(); c != nullptr; c = c->next)
            fixed += 6 + static_cast<std::int64_t>(c->data.size()) - (c->is_text ? 1 : 0);
    }
    // The 14 bytes are the 12 of SOT and the 2 of SOD. One tile-part per tile is assumed, so
    // dividing tiles further adds bytes that are not in this sum.
    for (int n = 0; n < num_tile_refs; n++)
        if (ord_is_real_tile(tile_refs[n].tile))
            fixed += 14 + siz->generate_marker_segments(nullptr, tile_refs[n].tile->tnum, 0);

    return fixed;
}

// Chooses slope thresholds from `first_sized` on so that the code-stream up to and including layer
// l fits targets[l]. Targets are therefore cumulative, counted from the start of the code-stream.
// Entries before `first_sized` are taken as given and must already be set, since each search reads
// its predecessor.
void ord_codestream_state::size_layers(
    int num_layers, const std::int64_t* targets, std::uint16_t* thresholds, int first_sized)
{
    const std::int64_t fixed = fixed_bytes();
    for (int l = first_sized; l < num_layers; l++) {
        // A layer may not have a higher threshold than the one before it, so the predecessor is
        // the upper end of the search; layer 0 starts from the 16-bit maximum.
        std::uint16_t hi = (l == 0) ? 0xFFFF : thresholds[l - 1];
        std::uint16_t lo = min_slope_threshold;
        if (targets[l] <= 0) {
            // No budget: the last layer takes everything left, another
            // layer what lies between its neighbours' thresholds.
            thresholds[l] = (l == num_layers - 1) ? lo : hi;
            continue;
        }
        // No room is left between the floor and the previous layer, so this layer repeats its
        // threshold and adds nothing.
        if (lo >= hi) {
            thresholds[l] = hi;
            continue;
        }
        // The smallest threshold whose layers fit the budget: packets shrink
        // as the threshold rises.
        std::uint16_t a = lo, b = hi;
        thresholds[l] = a;
        // The lowest threshold is tried first: if everything down to the floor fits, no search is
        // needed. Otherwise `a` is known to be too big, which the loop below relies on.
        if (fixed + simulate_all(l + 1, thresholds) <= targets[l]) {
            continue;
        }
        // `a` stays a threshold that is over budget and `b` one that fits, or the untested upper
        // end. With a = 100, b = 108 and 103 the lowest fit, the middles 104, 102 and 103 are
        // tried and b ends at 103. A 16-bit range needs at most 16 rounds.
        while (b - a > 1) {
            std::uint16_t mid = static_cast<std::uint16_t>((a + b) / 2);
            thresholds[l] = mid;
            if (fixed + simulate_all(l + 1, thresholds) <= targets[l])
                b = mid;
            else
                a = mid;
        }
        // The array still holds the last middle tried, which may be over budget, so the result is
        // stored again. If no middle fitted, b is still the predecessor's threshold.
        thresholds[l] = b;
    }
}

void ord_codestream_state::write_main_header()
{
    // This is the first use of `out` on the way to writing, so a code-stream without a target is
    // stopped here.
    if (!out)
        ord_core_error("An interchange code-stream has no compressed data target: its packets are generated "
                       "precinct by precinct through `orr_resolution::open_precinct', and it cannot be flushed.");
    if (!writes_main_header)
        return; // a later fragment
    ord_compressed_output& o = *out;
    o.put_uint16(ORR_SOC);
    siz->generate_marker_segments(&o, -1, 0);
    auto put_comment = [&](const std::uint8_t* data, int n, bool text) {
        o.put_uint16(ORR_COM);
        // The length field counts itself and the type field, 2 bytes each, and the n data bytes.
        o.put_uint16(4 + n);
        o.put_uint16(text ? 1 : 0);
        o.write(data, n);
    };
    if (!no_version_comment)
        put_comment(reinterpret_cast<const std::uint8_t*>(VERSION_COMMENT),
            static_cast<int>(std::strlen(VERSION_COMMENT)), true);
    for (ord_codestream_comment* c = comments.first(); c != nullptr; c = c->next) {
        // The closing byte of a text comment is left out, and a comment with nothing else in it is
        // not written.
        int n = static_cast<int>(c->data.size()) - (c->is_text ? 1 : 0);
        if (n > 0)
            put_comment(c->data.data(), n, c->is_text);
    }
}

// Writes the tiles in order, forming the tile-parts of one tile in memory before any of them goes
// out, because SOT carries a length and a part count that are known only at the end. Memory thus
// holds one tile's packets at a time. Thresholds must be final on entry, since block data is
// released as the packets are formed.
void ord_codestream_state::write_tiles(int num_layers, const std::uint16_t* thresholds)
{
    ord_compressed_output& o = *out;
    orr_params* org = siz->access_cluster("ORG");
    bool gen_plt = false;
    // Without an ORG cluster, or where an attribute is not set, these defaults hold: no TLM, and
    // if asked for, 2-byte tile numbers with 4-byte lengths.
    int tlm_tparts = 0, tlm_t = 2, tlm_p = 4, tparts_at = 0, plt_at = 0;
    if (org) {
        org->get_int(ORGtparts, 0, 0, tparts_at);
        org->get_int(ORGplt_parts, 0, 0, plt_at);
        org->get_bool(ORGgen_plt, 0, 0, gen_plt);
        org->get_int(ORGgen_tlm, 0, 0, tlm_tparts);
        org->get_int(ORGtlm_style, 0, 0, tlm_t);
        org->get_int(ORGtlm_style, 0, 1, tlm_p);
    }
    if (tlm_tparts > 0 && fragmented) {
        warn_fragment_tlm();
        tlm_tparts = 0;
    }

    // TLM: room is reserved in the main header and filled in at the end.
    std::int64_t tlm_start = -1;
    bool tlm_tparts_fixed = true;
    std::vector<std::uint8_t> tlm;
    if (tlm_tparts > 0) {
        // A tile cannot have more than 255 parts, so reserving for more would be wasted.
        tlm_tparts = std::min(tlm_tparts, 255);
        if (tlm_t == 0 && tlm_tparts > 1)
            ord_core_error("The \"implied\" style for signalling tile numbers in TLM marker segments, as requested via "
                           "the \"ORGtlm_style\" parameter attribute, cannot be used unless there is only one tile-part "
                           "per tile, so the \"ORGgen_tlm\" parameter attribute should specify a value of 1 for the "
                           "maximum number of tile-parts per tile in this case.");
        if (tlm_t == 1 && num_tile_refs > 256)
            ord_core_error("You have used the \"ORGtlm_style\" parameter attribute to specify a TLM marker segment "
                           "style in which tile numbers are represented using only one byte.  However, the number of "
                           "tiles in the image is greater than 256, so this is clearly going to be a problem.");
        // An entry is the tile number field plus the length field, 6 bytes by default. A segment
        // then holds 65531 / 6 = 10921 entries, and 3000 tiles of 4 parts, 12000 entries, need 2
        // segments after rounding up.
        const int entry = tlm_t + tlm_p;
        const std::int64_t entries = static_cast<std::int64_t>(num_tile_refs) * tlm_tparts;
        const std::int64_t per_segment = (65535 - 4) / entry;
        const std::int64_t segments = (entries + per_segment - 1) / per_segment;
        // Buffered bytes are sent first so that the target stands at the true position when its
        // rewriting is tried.
        o.flush();
        // A rewrite of zero distance, opened and closed at once, tests whether the target can seek
        // at all. Finding out at the end would be too late, with the space already reserved.
        bool can_rewrite = target->open_rewrite(0) && target->close_rewrite();
        if (!can_rewrite || segments > 256)
            tlm_tparts_fixed = false;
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
            // The start is remembered as a count of bytes written, from which the distance back is
            // worked out at the end.
            tlm_start = o.get_bytes_written();
            std::int64_t left = entries;
            for (int z = 0; left > 0; z++) {
                std::int64_t k = std::min(left, per_segment);
                put_u16(tlm, ORR_TLM);
                put_u16(tlm, static_cast<unsigned>(4 + k * entry));
                put_u8(tlm, static_cast<unsigned>(z));
                // The style byte holds the tile number size in bits 4 and 5 and the 4-byte length
                // flag in bit 6; the defaults give 0x60.
                put_u8(tlm, static_cast<unsigned>(((tlm_t & 3) << 4) | (tlm_p == 4 ? 0x40 : 0)));
                // The entries are zero for now. Their size is already final, so the later rewrite
                // covers the same bytes exactly.
                for (std::int64_t i = 0; i < k; i++)
                    for (int b = 0; b < entry; b++)
                        put_u8(tlm, 0);
                left -= k;
            }
            o.write(tlm.data(), static_cast<int>(tlm.size()));
        }
    }
    // Clearing the count also lifts the tile-part limit and stops the padding with empty parts
    // further down.
    if (!tlm_tparts_fixed)
        tlm_tparts = 0; // no TLM: the tile-part count is not bound
    // The reserved TLM space is counted as part of the main header.
    header_bytes = o.get_bytes_written();

    // Filled in writing order. With TLM in use each tile adds exactly tlm_tparts entries, which is
    // what was reserved.
    std::vector<std::pair<int, std::uint32_t>> tlm_entries;
    for (int n = 0; n < num_tile_refs; n++) {
        ord_tile_state* tile = tile_refs[n].tile;
        if (!ord_is_real_tile(tile) || !tile->initialized)
            ord_core_error("You may not currently flush compressed code-stream data without completing the "
                           "compression of all code-blocks in all precincts of all tiles.");
        // Every precinct must have all its blocks coded.
        for_each_slot(tile, [&](ord_resolution_state&, std::uint64_t* slot) {
            ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
            if (p != nullptr && p->blocks_remaining > 0)
                ord_core_error("You may not currently flush compressed code-stream data without completing the "
                               "compression of all code-blocks in all precincts of all tiles.");
        });

        // The packets, in the tile's sequence, divided into tile-parts.
        std::vector<std::unique_ptr<tile_part>> parts;
        // Counting restarts for this pass, and the total is compared with packets_to_complete once
        // the sequence ends.
        tile->completed_packets = 0;
        ord_packet_sequencer* seq = tile->access_sequencer();
        for (;;) {
            ord_resolution_state* res = nullptr;
            orr_coords idx;
            std::uint64_t* slot = seq->next_in_sequence(res, idx);
            if (slot == nullptr)
                break;
            ord_precinct_state* p = ord_precinct_state::of_slot(*slot);
            // The precinct was never opened but its packets are still due, so it is created now.
            // That is accepted only if it has no blocks.
            if (p == nullptr) {
                p = ord_precinct_state::create(slot, res, idx);
                if (p->blocks_remaining > 0)
                    ord_core_error("You may not currently flush compressed code-stream data without completing the "
                                   "compression of all code-blocks in all precincts of all tiles.");
            }
            // Packets of a precinct go out in layer order, so the number already written is the
            // layer of the next one.
            const int layer = p->num_packets_written;
            const packet_place place { res->res_level, layer, res->tile_comp->cnum };
            // The comparison is with the first packet of the current part. With cuts at resolution
            // changes, packets of resolution 0 fill one part and the first of resolution 1 opens
            // the next.
            if (parts.empty() || place.differs(parts.back()->places.front(), tparts_at)) {
                // Part numbers and the part count are single bytes in SOT.
                if (parts.size() == 255)
                    ord_core_error("Too many tile-parts for tile ", tile->tnum,
                        ".  No tile may have more than 255 parts.  This problem can usually be managed via the "
                        "`ORGtparts' and/or `ORGtpart_interrupts' parameter attributes.");
                if (tlm_tparts > 0 && static_cast<int>(parts.size()) == tlm_tparts)
                    ord_core_error("Too many tile-parts for tile ", tile->tnum,
                        ".  The maximum number of tile-parts per tile has been fixed by the `ORGgen_tlm' parameter "
                        "attribute to ",
                        tlm_tparts,
                        ".  It may be that extra tile-parts are being generated by incremental flushing procedures, "
                        "which can be hard to predict; however, you can bound the impact of incremental flushing via "
                        "the `ORGtpart_interrupts' parameter attribute.");
                parts.push_back(std::make_unique<tile_part>());
            }
            tile_part& tp = *parts.back();
            // A tile may have more layers than were specified; the surplus goes out as empty
            // packets. With 12 tile layers and 10 specifications, layers 10 and 11 are empty, and
            // the threshold array is not read beyond its end.
            const bool empty = layer >= num_layers;
            std::int64_t body_bytes = 0;
            std::int64_t len = p->write_packet(empty ? 0 : thresholds[layer], empty, &tp.body, &body_bytes);
            tp.lengths.push_back(len);
            tp.places.push_back(place);
            packet_bytes += len;
            // What is not body is header, so any bytes write_packet adds around the body are
            // counted here.
            packet_header_bytes += len - body_bytes;
            p->num_packets_sequenced++;
            // After the last layer the coded data is not needed again, so the blocks go back to
            // the buffer server while the rest of the tile is still being formed.
            if (p->num_packets_written >= tile->num_layers) {
                p->flags |= ord_precinct_state::COMPLETE;
                p->release_blocks(&buf_servers[0]);
            }
        }
        // A progression that ends early would leave packets out of the tile, so the count is
        // checked before any of its parts is written.
        if (tile->completed_packets != tile->packets_to_complete)
            ord_core_error("Supplied progression order attributes for tile ", tile->tnum,
                " are insuffient to cover all packets for the tile!");
        // A tile without packets still needs one tile-part to carry its header.
        if (parts.empty())
            parts.push_back(std::make_unique<tile_part>());

        // With TLM fixing the count, empty tile-parts make it up.
        const int total = std::max(static_cast<int>(parts.size()), tlm_tparts);
        for (int t = 0; t < total; t++) {
            std::vector<std::uint8_t> plt;
            const std::vector<std::uint8_t>* packets = nullptr;
            std::int64_t header = 0;
            if (t < static_cast<int>(parts.size())) {
                tile_part& tp = *parts[static_cast<size_t>(t)];
                if (gen_plt)
                    plt = plt_segments(tp.lengths, tp.places, plt_at);
                // `get` moves the buffered rest into the vector first, so the size used for the
                // length below is complete.
                packets = &tp.body.get();
                header = siz->generate_marker_segments(nullptr, tile->tnum, t);
            }
            // The length runs from the SOT marker to the end of the data: 12 for SOT, the header
            // segments, PLT, 2 for SOD, then the packets. With no header segments, 20 bytes of PLT
            // and 1000 of packets it is 1034; a padding part is 14.
            std::int64_t psot = 12 + header + static_cast<std::int64_t>(plt.size()) + 2
                + (packets ? static_cast<std::int64_t>(packets->size()) : 0);
            if (psot > 0xFFFFFFFFll)
                ord_core_error("Length of current tile-part exceeds the maximum value which can be represented by the "
                               "32-bit length field in the SOT marker!  You will have to split the code-stream into "
                               "smaller tile-parts -- see the \"ORGtparts\" parameter attribute.");
            o.put_uint16(ORR_SOT);
            // The SOT length is fixed: itself 2, tile number 2, tile-part length 4, part number 1
            // and part count 1.
            o.put_uint16(10);
            o.put_uint16(tile->tnum);
            o.put_uint32(static_cast<std::uint32_t>(psot));
            std::uint8_t tp_fields[2] = { static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(total) };
            o.write(tp_fields, 2);
            if (packets) {
                // This must produce as many bytes as the measuring call above returned, or the
                // length already written in SOT would be wrong.
                siz->generate_marker_segments(&o, tile->tnum, t);
                if (!plt.empty())
                    o.write(plt.data(), static_cast<int>(plt.size()));
            }
            o.put_uint16(ORR_SOD);
            // The output takes its length as an int, so the data goes out in pieces of at most 1
            // MiB.
            for (size_t at = 0; packets && at < packets->size();) {
                int k = static_cast<int>(std::min<size_t>(packets->size() - at, 1 << 20));
                o.write(packets->data() + at, k);
                at += static_cast<size_t>(k);
            }
            tlm_entries.push_back({ tile->tnum, static_cast<std::uint32_t>(psot) });
        }
        // The tile is given up once its parts are written, so it cannot be flushed a second time.
        tile->release();
    }
    if (writes_eoc)
        o.put_uint16(ORR_EOC);
    // The target must have received everything before it is moved back for the TLM entries.
    o.flush();

    if (tlm_start >= 0) {
        // The reserved entries get the tile-part lengths.
        const int entry = tlm_t + tlm_p;
        // This has to be the same division as at the reservation, or entries would land across
        // segment headers.
        const std::int64_t per_segment = (65535 - 4) / entry;
        size_t at = 0;
        for (size_t i = 0; i < tlm_entries.size(); i++) {
            // Each segment opens with 6 bytes to step over: marker, length, index and style. With
            // 6-byte entries, entry 10921 is the first of the second segment and lies at offset 6
            // + 65526 + 6 = 65538.
            if (i % static_cast<size_t>(per_segment) == 0)
                at += 6;
            std::uint8_t* e = tlm.data() + at;
            int k = 0;
            // With a tile number size of 0 nothing is stored for the tile, and the reader goes by
            // the order of the entries.
            if (tlm_t == 2) {
                e[k++] = static_cast<std::uint8_t>(tlm_entries[i].first >> 8);
                e[k++] = static_cast<std::uint8_t>(tlm_entries[i].first);
            } else if (tlm_t == 1)
                e[k++] = static_cast<std::uint8_t>(tlm_entries[i].first);
            std::uint32_t len = tlm_entries[i].second;
            // The upper half is written here only for 4-byte lengths; the lower half below is
            // common to both sizes. A length that does not fit in 2 bytes stops with an error
            // instead of being cut.
            if (tlm_p == 4) {
                e[k++] = static_cast<std::uint8_t>(len >> 24);
                e[k++] = static_cast<std::uint8_t>(len >> 16);
            } else if (len > 0xFFFF)
                ord_core_error("A tile-part of ", len,
                    " bytes cannot be recorded with 2-byte lengths in TLM marker segments; choose 4-byte lengths "
                    "with the \"ORGtlm_style\" parameter attribute.");
            e[k++] = static_cast<std::uint8_t>(len >> 8);
            e[k++] = static_cast<std::uint8_t>(len);
            at += static_cast<size_t>(entry);
        }
        // The distance is measured back from the current end to the first reserved byte, and the
        // whole block, headers included, is written again.
        std::int64_t back = o.get_bytes_written() - tlm_start;
        if (!target->open_rewrite(back) || !target->write(tlm.data(), static_cast<int>(tlm.size()))
            || !target->close_rewrite())
            ord_core_error("The compressed data target did not accept the rewriting of the reserved TLM marker "
                           "segments; the code-stream cannot be completed.");
    }
}

// Sets the layer thresholds, from the caller's slopes or by search against byte targets, then
// writes the whole code-stream. Both arrays serve as input and output: on return they hold the
// thresholds used and the cumulative bytes per layer. It can run once, because the blocks are
// released while writing.
void ord_codestream_state::flush(std::int64_t* layer_bytes, int num_layer_specs, std::uint16_t* layer_thresholds, int flags)
{
    if (!writing)
        ord_core_error("Attempting to flush a code-stream that was not created for writing.");
    if (main_header_written)
        ord_core_error("When generating code-stream output incrementally, each call to `orr_codestream::flush' or "
                       "`orr_codestream::auto_flush' must provide the same number of quality layer specifications.");
    if (num_layer_specs < 1 || num_layer_specs > MAX_LAYERS)
        ord_core_error("A code-stream holds from 1 to ", MAX_LAYERS, " quality layers; ", num_layer_specs,
            " layer specifications were given to `orr_codestream::flush'.");
    finalize_setup();
    check_all_coded(); // before any byte goes out
    std::vector<std::uint16_t> thresholds(static_cast<size_t>(num_layer_specs), 0);
    // A target of 0 means no budget, which is also what a null `layer_bytes` gives.
    std::vector<std::int64_t> targets(static_cast<size_t>(num_layer_specs), 0);
    for (int l = 0; l < num_layer_specs; l++)
        if (layer_bytes != nullptr)
            targets[static_cast<size_t>(l)] = layer_bytes[l];
    // A first threshold of 0 normally means that the array is there just to receive results. Flag
    // 2 makes the given values count even then.
    bool by_threshold = layer_thresholds != nullptr && (layer_thresholds[0] != 0 || (flags & 2));
    if (by_threshold) {
        for (int l = 0; l < num_layer_specs; l++)
            thresholds[static_cast<size_t>(l)] = layer_thresholds[l];
        if ((flags & 1) && layer_bytes != nullptr) {
            // Byte targets bound the threshold-driven layers too.
            std::vector<std::uint16_t> bounded(thresholds.size());
            size_layers(num_layer_specs, targets.data(), bounded.data(), 0);
            // A higher threshold keeps less data, so the larger of the two respects both limits.
            // Layers without a target keep the caller's value.
            for (size_t l = 0; l < thresholds.size(); l++)
                if (targets[l] > 0)
                    thresholds[l] = std::max(thresholds[l], bounded[l]);
        }
    } else
        size_layers(num_layer_specs, targets.data(), thresholds.data(), 0);

    // What each layer comes to, foreseen before the blocks' data go out.
    std::vector<std::int64_t> cumulative(static_cast<size_t>(num_layer_specs));
    // The simulation needs the block data that write_tiles releases, so it has to run before the
    // writing. The last layer is left out because its true figure is the number of bytes written.
    if (layer_bytes != nullptr) {
        const std::int64_t fixed = fixed_bytes();
        for (int l = 0; l + 1 < num_layer_specs; l++)
            cumulative[static_cast<size_t>(l)] = fixed + simulate_all(l + 1, thresholds.data());
    }

    write_main_header();
    // Set before the tiles are written, so a failure partway also rules out another flush.
    main_header_written = true;
    write_tiles(num_layer_specs, thresholds.data());

    if (layer_thresholds != nullptr)
        for (int l = 0; l < num_layer_specs; l++)
            layer_thresholds[l] = thresholds[static_cast<size_t>(l)];
    if (layer_bytes != nullptr) {
        // The other entries are forecasts; this one is measured and includes PLT and TLM bytes.
        cumulative.back() = out->get_bytes_written();
        for (int l = 0; l < num_layer_specs; l++)
            layer_bytes[l] = cumulative[static_cast<size_t>(l)];
    }
}

// Writes with the layers the blocks already carry rather than choosing new ones, and lets
// `max_bytes` trim the last layer alone. Returns the number of layers written. Like flush, it can
// run once.
int ord_codestream_state::trans_out(std::int64_t max_bytes, std::int64_t* layer_bytes, int layer_bytes_entries)
{
    if (!writing)
        ord_core_error("Attempting to flush a code-stream that was not created for writing.");
    if (main_header_written)
        ord_core_error("When generating code-stream output incrementally, each call to `orr_codestream::flush' or "
                       "`orr_codestream::auto_flush' must provide the same number of quality layer specifications.");
    finalize_setup();
    check_all_coded();
    // One layer per layer of the tiles: the block records carry the slope
    // ~l on the last pass of each layer l.
    int layers = 1;
    // Tiles may differ in layer count, so the largest decides; write_tiles asks each tile for its
    // own number of packets.
    for (int n = 0; n < num_tile_refs; n++)
        if (ord_is_real_tile(tile_refs[n].tile))
            layers = std::max(layers, tile_refs[n].tile->num_layers);
    layers = std::min(layers, MAX_LAYERS);
    std::vector<std::uint16_t> thresholds(static_cast<size_t>(layers));
    // The threshold lies one below the slope that marks the layer: layer 0 has slope 65535 and
    // threshold 65534. With at most 16384 layers the lowest value is 49151, so there is no
    // wrap-around.
    for (int l = 0; l < layers; l++)
        thresholds[static_cast<size_t>(l)] = static_cast<std::uint16_t>(65534 - l);
    // No limit is expressed as a budget of 2^52 bytes, so the same search serves both cases.
    if (max_bytes <= 0)
        max_bytes = std::int64_t(1) << 52;
    std::vector<std::int64_t> targets(static_cast<size_t>(layers), 0);
    targets.back() = max_bytes;
    // The budget bounds the last layer: it may end early, never later.
    const std::uint16_t last = thresholds.back();
    // Starting at the last layer leaves the earlier thresholds untouched.
    size_layers(layers, targets.data(), thresholds.data(), layers - 1);
    // A generous budget lets the search sink to the slope floor, and the maximum lifts it back.
    // With three layers the thresholds begin as 65534, 65533 and 65532, and the last ends at 65532
    // or, when the budget is tight, at 65533.
    thresholds.back() = std::max(thresholds.back(), last);

    std::vector<std::int64_t> cumulative(static_cast<size_t>(layers));
    const std::int64_t fixed = fixed_bytes();
    // Taken before the writing for the same reason as in flush: the packets can no longer be
    // simulated once the blocks are released.
    for (int l = 0; l + 1 < layers; l++)
        cumulative[static_cast<size_t>(l)] = fixed + simulate_all(l + 1, thresholds.data());
    write_main_header();
    main_header_written = true;
    write_tiles(layers, thresholds.data());
    cumulative.back() = out->get_bytes_written();
    // The caller may ask for more entries than there are layers; the extra ones repeat the total.
    for (int l = 0; l < layer_bytes_entries && layer_bytes != nullptr; l++)
        layer_bytes[l] = l < layers ? cumulative[static_cast<size_t>(l)] : cumulative.back();
    return layers;
}
