#pragma once
// A source of region-of-interest mask rows for the compression side: one
// byte per sample, non-zero for the foreground, delivered top to bottom.

#include <cstdint>

class orr_roi_node {
public:
    virtual ~orr_roi_node() = default;
    // The consumer needs no more rows.
    virtual void release() {}
    // Writes the next mask row (`width` bytes) into `line`.
    virtual void pull(std::uint8_t* line, int width) = 0;
};
