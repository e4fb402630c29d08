#pragma once
// A precinct of a resolution: the code-blocks of each of the resolution's
// subbands that fall inside it, and the packets (one per quality layer)
// that carry their data.
//
// Each resolution keeps one 64-bit slot per precinct of its index range:
//   0                 never touched;
//   odd ((A<<2)|1|B)  no object, but the packets can be found again at
//                     address A (B = 2: already counted or partly read);
//   3                 released without an address: never created again;
//   otherwise         a pointer to the live precinct.
#include <cstdint>

struct ord_resolution_state;

class ord_precinct_state {
public:
    static constexpr std::uint32_t CORRUPTED = 0x2;
    static constexpr std::uint32_t COMPLETE = 0x4;
    static constexpr std::uint32_t ADDRESSABLE = 0x8;
    static constexpr std::uint32_t IDLE = 0x10;
    static constexpr std::uint32_t PARKED = 0x20;
    static constexpr std::uint32_t RELEVANT = 0x40;
    static constexpr std::uint32_t COUNTED = 0x100;
    static constexpr std::uint32_t LOADED = 0x200;
    static constexpr std::uint32_t NO_MORE_PACKETS = 0x400;

    // The live precinct a slot holds, or null for an empty, address or
    // released slot.
    static ord_precinct_state* of_slot(std::uint64_t slot)
    {
        return (slot == 0 || (slot & 1)) ? nullptr : reinterpret_cast<ord_precinct_state*>(slot);
    }

    ord_resolution_state* resolution = nullptr;
    std::uint64_t* slot = nullptr;
    std::uint32_t flags = 0;
    int required_layers = 0;
    // Packets of this precinct that have passed in the code-stream's packet
    // sequence.
    int num_packets_sequenced = 0;
    // Packets parsed into the code-blocks; -1 when the precinct's data lies
    // in a tile-part that was not delivered.
    int num_layers_read = 0;
    int blocks_remaining = 0;
    std::int64_t address = 0;
};
