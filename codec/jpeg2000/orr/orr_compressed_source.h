#pragma once
// The compressed byte source over which a code-stream is created. The
// code-stream reads through it and never closes or deletes it.

#include <cstdint>

// Capability flags of `get_capabilities`.
constexpr int ORR_SOURCE_CAP_SEQUENTIAL = 0x1;
constexpr int ORR_SOURCE_CAP_SEEKABLE = 0x2;
constexpr int ORR_SOURCE_CAP_CACHED = 0x4;
constexpr int ORR_SOURCE_CAP_IN_MEMORY = 0x8;

class orr_compressed_source {
public:
    virtual ~orr_compressed_source();
    virtual bool close() { return true; }
    virtual int get_capabilities() { return ORR_SOURCE_CAP_SEQUENTIAL; }
    // Delivers up to `num_bytes` bytes and returns how many; fewer (0 at the
    // end) when the data runs out.
    virtual int read(std::uint8_t* buf, int num_bytes) = 0;
    // `offset` counts from the start of the code-stream; false when the source
    // cannot seek.
    virtual bool seek(std::int64_t) { return false; }
    // -1 when the position is unknown.
    virtual std::int64_t get_pos() { return -1; }
    // Asked only of sources with ORR_SOURCE_CAP_IN_MEMORY: the source's bytes,
    // the current position within them and their end; null when unavailable.
    virtual std::uint8_t* get_memory_span(std::int64_t& pos, const std::uint8_t*& end)
    {
        pos = 0;
        end = nullptr;
        return nullptr;
    }
    // Asked only of cached sources (ORR_SOURCE_CAP_CACHED).
    virtual bool select_tile_header(int, int) { return false; }
    virtual bool select_precinct(std::int64_t) { return false; }

protected:
    orr_compressed_source() = default;
};
