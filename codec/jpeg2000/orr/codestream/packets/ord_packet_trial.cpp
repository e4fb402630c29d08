#include "orr/codestream/packets/ord_packet_trial.h"

#include <algorithm>
#include <climits>

#include "orr/codestream/ord_codestream_state.h"
#include "orr/codestream/markers/ord_compressed_input.h"
#include "orr/codestream/markers/ord_input.h"
#include "orr/codestream/markers/ord_marker_reader.h"
#include "orr/codestream/packets/ord_header_in.h"
#include "orr/codestream/packets/ord_packet_sequencer.h"
#include "orr/codestream/packets/ord_precinct_state.h"
#include "orr/codestream/tiles/ord_tile_state.h"
#include "orr/codestream/tiles/ord_tile_structure.h"

namespace {

// A trial takes no more packets or precincts than this: past it the run is
// judged by its numbers alone.
constexpr std::int64_t MOST_PACKETS = std::int64_t(1) << 20;

// One precinct-band's tag state as a header parse moves it on.
struct header_band {
    ord_block_tags* leaves;
    ord_tag_node* upper;
    int rows, cols;
};

// Parses the packet header at `at` (past its SOP segment) with the tag
// state `band(b)` gives for each of its `bands` precinct-bands: the bytes
// its body takes into `body`, and where the header ends (past its EPH
// marker where `eph`), or -1 where it fails: a marker code inside it, the
// data ending in it, a fault in its codes, or EPH missing. The input is
// left past what was read.
template <typename Band>
std::int64_t parse_header(ord_compressed_input* in, std::int64_t at, std::size_t bands, int modes, int layer,
    bool eph, std::int64_t& body, Band band)
{
    in->seek(at);
    ord_header_in hdr(in);
    ord_block_contribution c;
    body = 0;
    int stuffed = 0;
    in->enable_marker_scanning(true);
    try {
        if (hdr.get_bit()) {
            for (std::size_t b = 0; b < bands; b++) {
                const header_band nb = band(b);
                const std::int64_t n = static_cast<std::int64_t>(nb.rows) * nb.cols;
                for (std::int64_t i = 0; i < n; i++) {
                    ord_tag_tree::parse_block(nb.leaves, nb.upper, nb.rows, nb.cols, i, modes, layer, hdr, c);
                    if (c.new_passes == 0) {
                        i += c.excluded_run - 1;
                        continue;
                    }
                    body += c.total;
                }
            }
        }
        if (hdr.last_byte_was_ff()) {
            std::uint8_t stuff;
            if (!in->get(stuff))
                throw ord_header_exhausted {};
            stuffed = 1;
        }
    } catch (const ord_header_exhausted&) {
        in->disable_marker_scanning();
        return -1;
    } catch (const ord_marker_exception&) {
        in->disable_marker_scanning();
        return -1;
    } catch (const ord_header_fault&) {
        in->disable_marker_scanning();
        return -1;
    }
    in->disable_marker_scanning();
    std::int64_t pos = at + hdr.get_bytes_used() + stuffed;
    in->seek(pos);
    if (eph) {
        std::uint8_t m[2];
        if (in->read(m, 2) < 2 || ((m[0] << 8) | m[1]) != ORR_EPH)
            return -1;
        pos += 2;
    }
    return pos;
}

} // namespace

template <typename T>
bool ord_packet_trial::room_for(std::vector<T>& v, std::size_t n)
{
    if (n <= v.capacity())
        return true;
    const std::size_t cap = std::max(n, v.capacity() * 2);
    if (book && !book(static_cast<std::int64_t>((cap - v.capacity()) * sizeof(T))))
        return false;
    v.reserve(cap);
    return true;
}

bool ord_packet_trial::prepare(ord_tile_state* t, ord_compressed_input* input, std::int64_t room, std::function<void()> h,
    std::function<bool(std::int64_t)> b)
{
    tile = t;
    in = input;
    hear = std::move(h);
    book = std::move(b);
    if (tile == nullptr || in == nullptr || tile->pph || !tile->use_sop || tile->num_layers <= 0
        || tile->num_layers > 0xFFFF)
        return false;
    const std::int64_t total = static_cast<std::int64_t>(tile->num_layers) * tile->total_precincts;
    if (total <= 0 || total > MOST_PACKETS)
        return false;
    // What the sequence and the precincts' accounts take; the tag nodes get
    // what is left.
    const std::int64_t fixed = total * static_cast<std::int64_t>(sizeof(packet))
        + tile->total_precincts * static_cast<std::int64_t>(sizeof(precinct));
    if (fixed >= room)
        return false;
    node_room = (room - fixed) / static_cast<std::int64_t>(sizeof(ord_block_tags));
    resolutions.clear();
    first_precinct.clear();
    std::vector<std::size_t> comp_base;
    for (ord_tile_component_state& tc : tile->comps) {
        if (!tc.built)
            return false;
        comp_base.push_back(resolutions.size());
        for (ord_resolution_state& r : tc.resolutions) {
            resolutions.push_back(&r);
            first_precinct.push_back(tile->precinct_number(r, 0));
        }
    }
    if (resolutions.size() > 0xFFFF)
        return false;
    // The sequence walked as a whole (a reader may count on fewer packets
    // than the tile has: the walk wants every one).
    struct kept_count {
        ord_tile_state* tile;
        std::int64_t was;
        ~kept_count() { tile->packets_to_complete = was; }
    } keep { tile, tile->packets_to_complete };
    tile->packets_to_complete = total;
    sequence.clear();
    if (!room_for(sequence, static_cast<std::size_t>(total))
        || !room_for(precincts, static_cast<std::size_t>(tile->total_precincts)))
        return false;
    const bool whole = ord_packet_sequencer::walk_all_packets(
        tile, [&](ord_resolution_state& r, std::int64_t number, int layer) {
            const std::size_t c = static_cast<std::size_t>(r.tile_comp->cnum);
            const std::size_t at = comp_base[c] + static_cast<std::size_t>(&r - r.tile_comp->resolutions.data());
            sequence.push_back(
                { static_cast<std::uint32_t>(number), static_cast<std::uint16_t>(layer), static_cast<std::uint16_t>(at) });
        });
    return whole && static_cast<std::int64_t>(sequence.size()) == total;
}

bool ord_packet_trial::make_bands(precinct& pr, const packet& p)
{
    const ord_resolution_state* res = resolutions[p.res];
    const std::int64_t k = static_cast<std::int64_t>(p.precinct) - first_precinct[p.res];
    const std::int64_t across = res->precinct_indices.size.x;
    if (across <= 0 || k < 0)
        return false;
    const orr_coords idx(static_cast<int>(k / across), static_cast<int>(k % across));
    pr.first_band = static_cast<std::uint32_t>(bands.size());
    for (std::size_t b = 0; b < res->subbands.size(); b++) {
        const orr_dims bi = ord_precinct_state::band_block_indices(res, idx, b);
        band nb;
        nb.rows = std::max(bi.size.y, 0);
        nb.cols = std::max(bi.size.x, 0);
        const std::int64_t leaves = static_cast<std::int64_t>(nb.rows) * nb.cols;
        const std::int64_t nodes = ord_tag_tree::count_nodes(nb.rows, nb.cols);
        node_room -= nodes;
        if (node_room < 0)
            return false;
        nb.leaves = leaf_pool.size();
        nb.upper = upper_pool.size();
        if (!room_for(leaf_pool, leaf_pool.size() + static_cast<std::size_t>(leaves))
            || !room_for(upper_pool, upper_pool.size() + static_cast<std::size_t>(nodes - leaves))
            || !room_for(bands, bands.size() + 1))
            return false;
        leaf_pool.resize(leaf_pool.size() + static_cast<std::size_t>(leaves));
        upper_pool.resize(upper_pool.size() + static_cast<std::size_t>(nodes - leaves));
        bands.push_back(nb);
    }
    pr.made = true;
    return true;
}

std::int64_t ord_packet_trial::try_packet(const packet& p, std::int64_t at)
{
    const ord_resolution_state* res = resolutions[p.res];
    const precinct& pr = precincts[p.precinct];
    std::int64_t body = 0;
    const std::int64_t pos = parse_header(in, at, res->subbands.size(), static_cast<std::uint8_t>(res->tile_comp->modes),
        p.layer, tile->use_eph, body, [&](std::size_t b) {
            const band& nb = bands[pr.first_band + b];
            return header_band { leaf_pool.data() + nb.leaves, upper_pool.data() + nb.upper, nb.rows, nb.cols };
        });
    return pos < 0 ? -1 : pos + body;
}

std::int64_t ord_packet_trial::contradictions(const std::vector<tpart>& run, std::int64_t* reached, bool plain)
{
    const std::int64_t total = static_cast<std::int64_t>(sequence.size());
    const std::int64_t room = node_room;
    precincts.assign(static_cast<std::size_t>(tile->total_precincts), precinct());
    bands.clear();
    leaf_pool.clear();
    upper_pool.clear();
    std::int64_t fails = 0, tried = 0;
    std::int64_t next = 0;
    // Whether the reading leaves places without a packet, or numbers past
    // the tile's packets.
    bool gaps = false;
    // The place a number stands for under the reading, counted on from
    // `from`.
    const auto place_of = [&](const sop& s, const tpart& t, std::int64_t from) {
        return from + ((s.number - t.offset - from) & 0xFFFF);
    };
    // Whether packet `p` can be parsed now (its precinct's bands made
    // first): false where its precinct cannot be tried further, or
    // (`out_of_room`) where the trial has no room left.
    bool out_of_room = false;
    const auto ready = [&](const packet& p) {
        precinct& pr = precincts[p.precinct];
        if (pr.broken || pr.layers != p.layer) {
            pr.broken = true;
            return false;
        }
        if (!pr.made && !make_bands(pr, p)) {
            out_of_room = true;
            return false;
        }
        return true;
    };
    // Reads packets one after another from `pos` as the packets of the
    // places from `next` on, short of `limit`, up to `end`: where the
    // packets end (-1 where one fails or runs past `end`).
    const auto read_on = [&](std::int64_t pos, std::int64_t end, std::int64_t limit) {
        while (pos < end && next < limit && next < total) {
            const packet& q = sequence[static_cast<std::size_t>(next)];
            if (!ready(q))
                return std::int64_t(-1);
            if (++tried % 256 == 0 && hear)
                hear();
            const std::int64_t after = try_packet(q, pos);
            if (after < 0 || after > end) {
                precincts[q.precinct].broken = true;
                return std::int64_t(-1);
            }
            precincts[q.precinct].layers++;
            pos = after;
            next++;
        }
        return pos;
    };
    taken_offsets.assign(run.size(), 0);
    taken_starts.assign(run.size(), -1);
    for (std::size_t k = 0; k < run.size(); k++) {
        tpart t = run[k];
        const std::vector<sop>& sops = *t.sops;
        if (sops.empty()) {
            taken_starts[k] = next;
            if (t.data < 0 || t.end < 0)
                continue;
            // Where the next tile-part's numbers stand at places the reading
            // fixes, its first number ends the places this one may fill:
            // packets read past it are not this tile-part's (bytes misread
            // after a loss can parse as more packets than it holds), and
            // the next tile-part is still read at its own places.
            std::int64_t limit = total;
            if (k + 1 < run.size() && !run[k + 1].counted && !run[k + 1].sops->empty())
                limit = std::min(total, place_of(run[k + 1].sops->front(), run[k + 1], next));
            std::int64_t pos = t.data;
            if (t.lost >= 0) {
                // The packets before the one lost, then its place passed.
                pos = read_on(pos, t.end, std::min(limit, next + t.lost));
                if (pos >= 0 && next < limit)
                    precincts[sequence[static_cast<std::size_t>(next++)].precinct].broken = true;
            }
            if (pos < 0 || read_on(pos, t.end, limit) != t.end) {
                if (out_of_room) {
                    node_room = room;
                    return -1;
                }
                fails++;
            }
            continue;
        }
        const bool lead = t.data >= 0 && t.data < sops.front().at;
        if (lead && t.counted && read_on(t.data, sops.front().at, total) != sops.front().at) {
            // Its first packets, without SOP segments, read one after
            // another from where the tile-part before ended: its numbers
            // are counted from where they end.
            if (out_of_room) {
                node_room = room;
                return -1;
            }
            fails++;
        }
        if (t.counted)
            t.offset = static_cast<int>((sops.front().number - next) & 0xFFFF);
        taken_offsets[k] = t.offset;
        taken_starts[k] = place_of(sops.front(), t, next);
        if (lead && !t.counted) {
            // Packets without SOP segments ahead of its first one fill the
            // places up to its first number's.
            taken_starts[k] = next;
            const std::int64_t limit = std::min(total, place_of(sops.front(), t, next));
            std::int64_t pos = t.data;
            if (t.lost >= 0) {
                pos = read_on(pos, sops.front().at, std::min(limit, next + t.lost));
                if (pos >= 0 && next < limit)
                    precincts[sequence[static_cast<std::size_t>(next++)].precinct].broken = true;
            }
            if (pos < 0 || read_on(pos, sops.front().at, limit) != sops.front().at) {
                if (out_of_room) {
                    node_room = room;
                    return -1;
                }
                fails++;
            }
        }
        for (std::size_t i = 0; i < sops.size(); i++) {
            const std::int64_t place = place_of(sops[i], t, next);
            if (place >= total) {
                gaps = true;
                continue; // the numbers contradict the reading: counted apart
            }
            // The places passed over were lost: their precincts cannot be
            // parsed further.
            gaps = gaps || next < place;
            for (; next < place; next++)
                precincts[sequence[static_cast<std::size_t>(next)].precinct].broken = true;
            next = place + 1;
            const packet& p = sequence[static_cast<std::size_t>(place)];
            if (!ready(p)) {
                if (out_of_room) {
                    node_room = room;
                    return -1;
                }
                continue;
            }
            if (++tried % 256 == 0 && hear)
                hear();
            // What follows the packet: the next SOP segment of its
            // tile-part, or the tile-part's end, and the place the reading
            // gives the next number met (the tile's end where none follows).
            const std::int64_t end = i + 1 < sops.size() ? sops[i + 1].at : t.end;
            std::int64_t next_place = total;
            if (i + 1 < sops.size())
                next_place = place_of(sops[i + 1], t, place + 1);
            else if (k + 1 < run.size() && !run[k + 1].counted && !run[k + 1].sops->empty())
                next_place = place_of(run[k + 1].sops->front(), run[k + 1], place + 1);
            std::int64_t pos = try_packet(p, sops[i].at + 6);
            if (pos < 0) {
                fails++;
                precincts[p.precinct].broken = true;
                continue;
            }
            precincts[p.precinct].layers++;
            // Packets need not carry SOP segments: where the packet ends
            // short of what follows and the numbers leave places between,
            // the bytes between are read as the packets of those places.
            if (end >= 0 && plain)
                pos = read_on(pos, end, next_place);
            if (out_of_room) {
                node_room = room;
                return -1;
            }
            if (end >= 0 && pos != end) {
                fails++;
                precincts[p.precinct].broken = true;
            }
        }
    }
    node_room = room;
    if (reached != nullptr)
        *reached = gaps ? -1 : next;
    return fails;
}

void ord_packet_trial::include_nothing_before(ord_block_tags* leaves, ord_tag_node* upper, int rows, int cols, int layer)
{
    if (rows <= 0 || cols <= 0 || layer <= 0)
        return;
    const std::int64_t n = static_cast<std::int64_t>(rows) * cols;
    const std::int64_t up = ord_tag_tree::count_nodes(rows, cols) - n;
    const auto bound = static_cast<std::uint16_t>(std::min(layer, 0xFFFF));
    // A value is known once its lower bound has moved past it.
    const auto raise = [bound](ord_tag_node& t) {
        if (t.inclusion_lower == t.inclusion_value && t.inclusion_lower < bound)
            t.inclusion_lower = t.inclusion_value = bound;
    };
    for (std::int64_t i = 0; i < n; i++)
        if (leaves[i].lblock == 0)
            raise(leaves[i]);
    for (std::int64_t i = 0; i < up; i++)
        raise(upper[i]);
}

bool ord_packet_trial::fits_precinct(const ord_precinct_state& p, int layer, int included_before,
    ord_compressed_input* in, std::int64_t at, std::int64_t* body_bytes)
{
    const ord_resolution_state* res = p.resolution;
    const ord_tile_state* tile = res->tile_comp->tile;
    const ord_codestream_state* cs = res->codestream;
    // The precinct's tag nodes, copied (fresh where they are not made yet).
    std::int64_t leaves = 0, total = 0;
    for (const ord_precinct_band& pb : p.bands) {
        const std::int64_t rows = std::max(pb.block_indices.size.y, 0), cols = std::max(pb.block_indices.size.x, 0);
        leaves += rows * cols;
        total += ord_tag_tree::count_nodes(rows, cols);
        if (p.has_blocks() && rows * cols > 0 && pb.tags == nullptr)
            return false; // a writer's records
    }
    const std::int64_t bytes = leaves * static_cast<std::int64_t>(sizeof(ord_block_tags))
        + (total - leaves) * static_cast<std::int64_t>(sizeof(ord_tag_node));
    if (total > INT_MAX || (cs->precinct_record_limit > 0 && bytes > cs->precinct_record_limit - cs->held_bytes()))
        return false;
    std::vector<ord_block_tags> leaf_copy(static_cast<std::size_t>(leaves));
    std::vector<ord_tag_node> upper_copy(static_cast<std::size_t>(total - leaves));
    std::vector<std::size_t> leaf_at, upper_at;
    std::size_t nl = 0, nu = 0;
    for (const ord_precinct_band& pb : p.bands) {
        const std::int64_t rows = std::max(pb.block_indices.size.y, 0), cols = std::max(pb.block_indices.size.x, 0);
        const std::size_t n = static_cast<std::size_t>(rows * cols);
        const std::size_t up = static_cast<std::size_t>(ord_tag_tree::count_nodes(rows, cols)) - n;
        leaf_at.push_back(nl);
        upper_at.push_back(nu);
        if (p.has_blocks() && n > 0) {
            std::copy(pb.tags, pb.tags + n, leaf_copy.begin() + static_cast<std::ptrdiff_t>(nl));
            std::copy(pb.upper, pb.upper + up, upper_copy.begin() + static_cast<std::ptrdiff_t>(nu));
        }
        if (included_before > 0)
            include_nothing_before(leaf_copy.data() + nl, upper_copy.data() + nu, static_cast<int>(rows),
                static_cast<int>(cols), included_before);
        nl += n;
        nu += up;
    }

    const bool was_exhausted = in->is_exhausted();
    struct back_to_start {
        ord_compressed_input* in;
        std::int64_t at;
        bool exhausted;
        ~back_to_start()
        {
            in->disable_marker_scanning();
            in->seek(at);
            if (exhausted)
                in->set_exhausted();
        }
    } back { in, at, was_exhausted };
    std::int64_t body = 0;
    const std::int64_t pos = parse_header(in, at, p.bands.size(), static_cast<std::uint8_t>(res->tile_comp->modes),
        layer, tile->use_eph, body, [&](std::size_t b) {
            const ord_precinct_band& pb = p.bands[b];
            return header_band { leaf_copy.data() + leaf_at[b], upper_copy.data() + upper_at[b],
                std::max(pb.block_indices.size.y, 0), std::max(pb.block_indices.size.x, 0) };
        });
    if (pos < 0)
        return false;
    if (body_bytes != nullptr)
        *body_bytes = body;
    // The body, free of marker codes, up to what follows it.
    std::uint8_t last = 0;
    for (std::int64_t k = 0; k < body; k++) {
        std::uint8_t b;
        if (!in->get(b))
            return false;
        if (last == 0xFF && b > 0x8F)
            return false;
        last = b;
    }
    std::uint8_t next[6];
    const int got = in->read(next, 6);
    if (got == 0)
        return in->at_data_end();
    if (last == 0xFF || got < 2 || next[0] != 0xFF)
        return false;
    if (next[1] == 0x90 || next[1] == 0xD9)
        return true;
    return next[1] == 0x91 && got == 6 && next[2] == 0 && next[3] == 4;
}
