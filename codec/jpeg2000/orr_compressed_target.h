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
    // Hooks of structured targets around the headers and precincts written.
    virtual void start_main_header() {}
    virtual void end_main_header() {}
    virtual void start_tile_header(int) {}
    virtual void end_tile_header(int) {}
    virtual void start_precinct(std::int64_t) {}
    virtual void end_precinct(int, const int*, const int*) {}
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
