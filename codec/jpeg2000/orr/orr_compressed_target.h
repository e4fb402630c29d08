#pragma once
// The byte sink of code-stream generation.

#include <cstdint>

// Capability flag of `get_capabilities` that selects structured output.
constexpr int ORR_TARGET_CAP_STRUCTURED = 0x400;

class orr_compressed_target {
public:
    virtual ~orr_compressed_target();
    virtual bool close() { return true; }
    virtual int get_capabilities() { return 256; }
    // Hooks of structured targets (ORR_TARGET_CAP_STRUCTURED), which take
    // the code-stream as separate pieces instead of one sequence of bytes:
    // the main header (SOC, its marker segments and comments), each tile's
    // header (the marker segments of its tile-part header, without SOT, SOD
    // or packet lengths; `tnum` is the tile number) and each precinct's
    // packets, layer after layer. Every byte is written between the start
    // and end hooks of its piece, and each piece comes once. A precinct is
    // known by its unique identifier; `num_packets` is the number of packets
    // (quality layers) that follow, and `end_precinct` gives each one's
    // length in bytes. Nothing happens in the base class.
    virtual void start_main_header() {}
    virtual void end_main_header() {}
    virtual void start_tile_header(int /*tnum*/) {}
    virtual void end_tile_header(int /*tnum*/) {}
    virtual void start_precinct(std::int64_t /*unique_id*/, int /*num_packets*/) {}
    virtual void end_precinct(int /*num_packets*/, const std::int64_t* /*packet_lengths*/) {}
    // Steps back `backtrack` bytes so that they can be written again; false
    // when the target cannot reposition.
    virtual bool open_rewrite(std::int64_t) { return false; }
    // Returns to where the output stood before `open_rewrite`.
    virtual bool close_rewrite() { return false; }
    // False when the bytes could not all be written.
    virtual bool write(const std::uint8_t* buf, int num_bytes) = 0;
    virtual void set_target_size(std::int64_t) {}

protected:
    orr_compressed_target() = default;
};
