#pragma once
// Limits of one read of a TIFF block from untrusted bytes. Every value must
// lie inside the stream; all values and entries read together may not add up
// to more than a small multiple of the stream (a directory of 65536 entries
// pointing at the same large value would otherwise allocate without bound);
// sub-directories nest at most kMaxDepth levels below the first directory and
// never lead back to a directory that encloses them.
#include <cstdint>
#include <vector>

#include "foundation/TIFFTypes.h"

namespace Norvane {

class NVIOStreamInf;

class TIFFReadContext {
public:
    // The standards nest three levels (main, EXIF, Interoperability).
    static constexpr std::size_t kMaxDepth = 4;
    // Charged per entry on top of its value bytes: entries cost memory even
    // when their values are empty.
    static constexpr std::uint64_t kEntryCharge = 64;

    // Measures the stream; its position is kept.
    NVStatus begin(NVIOStreamInf& stream);

    // True when `size` bytes at `position` lie inside the stream.
    bool holds(std::uint64_t position, std::uint64_t size) const;
    // Takes `bytes` from the allowance of the read; false when it is used up.
    bool charge(std::uint64_t bytes);
    // What the read may still take, and a tighter bound on it for callers
    // that read many small blocks from one large stream.
    std::uint64_t allowance() const { return m_allowance; }
    void limitAllowance(std::uint64_t bytes)
    {
        if (bytes < m_allowance) {
            m_allowance = bytes;
        }
    }

    // Enters the directory at `offset`; false for a directory nested too deep
    // or one that is already being read further up.
    bool enter(std::uint64_t offset);
    void leave();

    std::uint64_t streamSize() const { return m_streamSize; }

private:
    std::uint64_t m_streamSize = 0;
    std::uint64_t m_allowance = 0;
    std::vector<std::uint64_t> m_openDirectories;
};

} // namespace Norvane
