#pragma once
// A trial read of a tile's packets under one reading of its SOP numbers:
// each packet whose SOP segment the reading places is parsed as the packet
// of that place (its precinct, layer, resolution and component from the
// tile's progression, with the precinct's own tag-tree state, kept apart
// from the reader's) and checked against its neighbours: its header free of
// marker codes, EPH where the style puts one and where the header ends, and
// header and body reaching exactly the next SOP segment or the tile-part's
// end. Packets need not carry SOP segments: where a packet ends short of
// what follows it and the reading leaves places between, the bytes between
// are read on as the packets of those places (packets without SOP segments)
// before the rest is called a loss. A precinct that lost a packet (a place
// the reading leaves empty) or whose packet failed cannot be parsed
// further: its later packets are not tried. A reading's contradictions are the packets that failed.
//
// The trial reads each packet header once per reading and skips the
// bodies: it costs what parsing the headers costs, once a reading.
#include <cstdint>
#include <functional>
#include <vector>

#include "orr/codestream/packets/ord_code_block_state.h"

class ord_compressed_input;
class ord_precinct_state;
class ord_tile_state;
struct ord_resolution_state;

class ord_packet_trial {
public:
    // An SOP segment of a tile-part: where it stands and its number.
    struct sop {
        std::int64_t at;
        int number;
    };
    // A tile-part of the run as a reading takes it: its SOP segments, the
    // end of its data (-1: unknown) and the offset of its numbers.
    // Where `counted`, its offset is the distance of its first number from
    // the places read before it. A tile-part without SOP segments (`sops`
    // empty) has its packets read one after another from `data` to its end.
    // `lost` (a tile-part without SOP segments only, 0 or more): the packet
    // of its place that many packets into it taken for lost, the bytes read
    // on as the packets after it.
    // A tile-part with SOP segments given its `data` has the bytes before
    // its first SOP segment read as packets from where the tile-part before
    // ended: `counted`, its numbers then counted from where they end;
    // otherwise as the packets of the places before its first number
    // (`lost` as above among them), its start then the first of them.
    struct tpart {
        const std::vector<sop>* sops;
        std::int64_t end;
        int offset;
        bool counted = false;
        std::int64_t data = -1;
        std::int64_t lost = -1;
    };

    // False where the tile's packets cannot be tried: its headers packed
    // (PPM/PPT), a component without its structure, a progression that
    // leaves packets out, or more packets or precincts than a trial takes
    // within `room` bytes. `hear` is called every few hundred packets (it
    // may end the call). What the trial makes is asked of `book` before it
    // is made (the bytes it adds; false where they do not fit: the trial
    // then cannot be made or finished); unset, nothing is asked.
    bool prepare(ord_tile_state* tile, ord_compressed_input* in, std::int64_t room, std::function<void()> hear,
        std::function<bool(std::int64_t)> book = {});
    // The packets that fail where the reading `run` (the tile's tile-parts
    // in the order read) places them. The input is left wherever the trial
    // read last.
    // `reached` (where given): the places the reading came to, its last
    // packet's place + 1 (-1 where it left places without a packet or
    // placed a number past the tile's packets). `plain`: packets without
    // SOP segments are read on from the packet before (the standard
    // reading); otherwise every place an SOP segment passes over is taken
    // for lost.
    std::int64_t contradictions(const std::vector<tpart>& run, std::int64_t* reached = nullptr, bool plain = false);
    // The offset each tile-part of the last run tried was read with (those
    // `counted` as they were counted).
    const std::vector<int>& offsets() const { return taken_offsets; }
    // The place at which each tile-part of the last run tried was read
    // from: its first number's place, or where the packets before it ended
    // (-1: not reached).
    const std::vector<std::int64_t>& starts() const { return taken_starts; }

    // Whether the packet whose header starts at `at` (past its SOP segment)
    // parses as precinct `p`'s packet of layer `layer` from the tag state
    // the precinct holds now (a copy: the precinct is left as it is), with
    // EPH where the style puts one and where the header ends, and its
    // header and body reaching exactly the next SOP segment, SOT or EOC
    // marker or the end of the data, no marker code between. False too
    // where the copy would pass the record limit. The input is left at `at`.
    // Where `included_before` is above 0, the packets lost are taken for
    // headers that included nothing (see `include_nothing_before`).
    // `body` (where given): the bytes its body takes.
    static bool fits_precinct(const ord_precinct_state& p, int layer, int included_before, ord_compressed_input* in,
        std::int64_t at, std::int64_t* body = nullptr);
    // Moves the inclusion tag trees of a precinct-band (`leaves` row by row
    // of an R x C grid, `upper` the other levels) on as packet headers that
    // include no block up to layer `layer` (exclusive) would: every node
    // whose value is still unknown is known to be at least `layer`.
    static void include_nothing_before(ord_block_tags* leaves, ord_tag_node* upper, int rows, int cols, int layer);

private:
    struct packet {
        std::uint32_t precinct; // its number in the tile
        std::uint16_t layer;
        std::uint16_t res; // into `resolutions`
    };
    struct band {
        int rows = 0, cols = 0;
        std::size_t leaves = 0, upper = 0; // into the pools
    };
    struct precinct {
        std::int32_t layers = 0; // parsed so far
        bool broken = false;
        bool made = false;
        std::uint32_t first_band = 0;
    };

    // Where the packet whose header starts at `at` ends (header and body),
    // or -1 where its header fails.
    std::int64_t try_packet(const packet& p, std::int64_t at);
    // Room for `n` items in `v`, booked before the vector grows.
    template <typename T>
    bool room_for(std::vector<T>& v, std::size_t n);
    bool make_bands(precinct& pr, const packet& p);

    ord_tile_state* tile = nullptr;
    ord_compressed_input* in = nullptr;
    std::function<void()> hear;
    std::function<bool(std::int64_t)> book;
    std::int64_t node_room = 0;
    std::vector<ord_resolution_state*> resolutions;
    std::vector<std::int64_t> first_precinct; // per resolution, its first number
    std::vector<packet> sequence;
    std::vector<precinct> precincts;
    std::vector<band> bands;
    std::vector<ord_block_tags> leaf_pool;
    std::vector<ord_tag_node> upper_pool;
    std::vector<int> taken_offsets;
    std::vector<std::int64_t> taken_starts;
};
