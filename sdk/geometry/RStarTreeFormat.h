#pragma once
// The stored form of an R*-tree: a 6-byte header (capacity, root level, item
// count) and the nodes in depth-first pre-order, each a count byte and 36
// bytes per entry (xmin, xmax, ymin, ymax as float64, then a uint32 that is
// the item id in a leaf and the child's offset from this node's count byte in
// an inner node). Everything big-endian.
#include <cstdint>

#include "geometry/BigEndianIO.h"
#include "geometry/NVIRStarTree.h"

namespace Norvane::RStarTreeFormat {

constexpr NVStatus kWriteError = 50121;
constexpr NVStatus kReadError = 50122;
constexpr std::uint32_t kHeaderSize = 6;
constexpr std::uint32_t kEntrySize = 36;
// The smallest node an inner node may point at: a count and one entry.
constexpr std::uint32_t kMinChildNodeSize = 1 + kEntrySize;

struct StoredEntry {
    NVIRStarTree::Box box;
    std::uint32_t reference = 0;
};

struct StoredNode {
    std::int32_t level = 0;
    std::uint8_t count = 0;
    StoredEntry entries[NVIRStarTree::kMaxEntries];
};

struct Header {
    std::uint8_t capacity = 0;
    std::uint8_t rootLevel = 0;
    std::uint32_t itemCount = 0;
};

inline bool readHeader(NVIOStreamInf& stream, Header& header)
{
    std::uint8_t bytes[kHeaderSize];
    if (!BigEndianIO::readBytes(stream, bytes, kHeaderSize))
        return false;
    header.capacity = bytes[0];
    header.rootLevel = bytes[1];
    header.itemCount = static_cast<std::uint32_t>(BigEndianIO::decode(bytes + 2, 4));
    return true;
}

// The node at the stream's position; a count above the capacity is refused
// before anything beyond the count byte is read.
inline bool readNode(NVIOStreamInf& stream, StoredNode& node)
{
    std::uint8_t count = 0;
    if (!BigEndianIO::readBytes(stream, &count, 1) || count > NVIRStarTree::kMaxEntries)
        return false;
    std::uint8_t bytes[NVIRStarTree::kMaxEntries * kEntrySize];
    if (count > 0 && !BigEndianIO::readBytes(stream, bytes, count * kEntrySize))
        return false;
    node.count = count;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes + i * kEntrySize;
        StoredEntry& entry = node.entries[i];
        entry.box.xmin = BigEndianIO::float64At(p);
        entry.box.xmax = BigEndianIO::float64At(p + 8);
        entry.box.ymin = BigEndianIO::float64At(p + 16);
        entry.box.ymax = BigEndianIO::float64At(p + 24);
        entry.reference = static_cast<std::uint32_t>(BigEndianIO::decode(p + 32, 4));
    }
    return true;
}

// Where an inner entry's child starts, or -1 when the offset does not point
// past the parent's own entries and inside the tree's body [0, bodyEnd).
inline std::int64_t childPosition(std::int64_t nodeStart, const StoredNode& node, std::uint32_t offset,
                                  std::int64_t bodyEnd)
{
    const std::int64_t position = nodeStart + offset;
    if (offset < 1 + kEntrySize * node.count || position + kMinChildNodeSize > bodyEnd)
        return -1;
    return position;
}

} // namespace Norvane::RStarTreeFormat
