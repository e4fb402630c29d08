#include "orr/codestream/packets/ord_packet_trial.h"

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

} // namespace

bool ord_packet_trial::prepare(ord_tile_state* t, ord_compressed_input* input, std::int64_t room, std::function<void()> h)
{
    tile = t;
    in = input;
    hear = std::move(h);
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
    sequence.reserve(static_cast<std::size_t>(total));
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
        leaf_pool.resize(leaf_pool.size() + static_cast<std::size_t>(leaves));
        upper_pool.resize(upper_pool.size() + static_cast<std::size_t>(nodes - leaves));
        bands.push_back(nb);
    }
    pr.made = true;
    return true;
}

bool ord_packet_trial::try_packet(const packet& p, std::int64_t at, std::int64_t end)
{
    const ord_resolution_state* res = resolutions[p.res];
    const precinct& pr = precincts[p.precinct];
    const int modes = static_cast<std::uint8_t>(res->tile_comp->modes);
    in->seek(at);
    ord_header_in hdr(in);
    std::int64_t body = 0;
    int stuffed = 0;
    in->enable_marker_scanning(true);
    try {
        if (hdr.get_bit()) {
            for (std::size_t b = 0; b < res->subbands.size(); b++) {
                band& nb = bands[pr.first_band + b];
                const std::int64_t n = static_cast<std::int64_t>(nb.rows) * nb.cols;
                for (std::int64_t i = 0; i < n; i++) {
                    ord_tag_tree::parse_block(leaf_pool.data() + nb.leaves, upper_pool.data() + nb.upper, nb.rows,
                        nb.cols, i, modes, p.layer, hdr, contribution);
                    if (contribution.new_passes == 0) {
                        i += contribution.excluded_run - 1;
                        continue;
                    }
                    body += contribution.total;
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
        return false;
    } catch (const ord_marker_exception&) {
        in->disable_marker_scanning();
        return false;
    } catch (const ord_header_fault&) {
        in->disable_marker_scanning();
        return false;
    }
    in->disable_marker_scanning();
    std::int64_t pos = at + hdr.get_bytes_used() + stuffed;
    if (tile->use_eph) {
        std::uint8_t eph[2];
        in->seek(pos);
        if (in->read(eph, 2) < 2 || ((eph[0] << 8) | eph[1]) != ORR_EPH)
            return false;
        pos += 2;
    }
    return end < 0 || pos + body == end;
}

std::int64_t ord_packet_trial::contradictions(const std::vector<tpart>& run)
{
    const std::int64_t total = static_cast<std::int64_t>(sequence.size());
    const std::int64_t room = node_room;
    precincts.assign(static_cast<std::size_t>(tile->total_precincts), precinct());
    bands.clear();
    leaf_pool.clear();
    upper_pool.clear();
    std::int64_t fails = 0, tried = 0;
    std::int64_t next = 0;
    for (const tpart& t : run) {
        const std::vector<sop>& sops = *t.sops;
        for (std::size_t i = 0; i < sops.size(); i++) {
            const std::int64_t place = next + ((sops[i].number - t.offset - next) & 0xFFFF);
            if (place >= total)
                continue; // the numbers contradict the reading: counted apart
            // The places passed over were lost: their precincts cannot be
            // parsed further.
            for (; next < place; next++)
                precincts[sequence[static_cast<std::size_t>(next)].precinct].broken = true;
            next = place + 1;
            const packet& p = sequence[static_cast<std::size_t>(place)];
            precinct& pr = precincts[p.precinct];
            if (pr.broken || pr.layers != p.layer) {
                pr.broken = true;
                continue;
            }
            if (++tried % 256 == 0 && hear)
                hear();
            if (!pr.made && !make_bands(pr, p)) {
                node_room = room;
                return -1;
            }
            const std::int64_t end = i + 1 < sops.size() ? sops[i + 1].at : t.end;
            if (try_packet(p, sops[i].at + 6, end)) {
                pr.layers++;
            } else {
                fails++;
                pr.broken = true;
            }
        }
    }
    node_room = room;
    return fails;
}
