#pragma once
// An R*-tree read from a stream one node at a time: only the header and the
// root stay in memory, and each iterator reads the nodes its walk descends
// into. The stream is borrowed; its owner keeps it open, and used by one
// thread at a time, for the tree's whole life.
#include <cstdint>
#include <memory>

#include "geometry/NVIRStarTree.h"

namespace Norvane {

class NVIOStreamInf;
namespace RStarTreeFormat {
struct StoredNode;
}

class NVIDiskRStarTree final : public NVIRStarTree {
public:
    // A new empty tree holding one reference; null when out of memory.
    static NVIDiskRStarTree* create();

    // Reads the header and the root at the stream's position from a stored
    // tree of size bytes, then leaves the stream at the tree's end. 50122
    // when a read or seek fails, a node holds more than 10 entries or the
    // root does not fit in size.
    NVStatus load(NVIOStreamInf& stream, std::uint64_t size);

    std::uint32_t getNumEntries() const override { return numItems_; }
    Iterator* createIterator() const override;

    std::int32_t getRootLevel() const { return rootLevel_; }

private:
    NVIDiskRStarTree();
    ~NVIDiskRStarTree() override;

    NVIOStreamInf* stream_ = nullptr;
    std::uint8_t capacity_ = 0;
    std::uint32_t numItems_ = 0;
    std::int32_t rootLevel_ = 0;
    std::int64_t rootPosition_ = 0;
    std::int64_t end_ = 0;
    std::unique_ptr<RStarTreeFormat::StoredNode> root_;
};

} // namespace Norvane
