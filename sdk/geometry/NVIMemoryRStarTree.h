#pragma once
// An R*-tree built in memory by inserting boxes: least-enlargement descent,
// quadratic split, and removal that dissolves under-filled nodes and inserts
// their entries again. It also tells whether its boxes leave gaps, and it
// reads and writes the stored form that tile-index files hold.
#include <cstdint>
#include <memory>
#include <vector>

#include "geometry/NVIRStarTree.h"

namespace Norvane {

class NVIOStreamInf;

class NVIMemoryRStarTree final : public NVIRStarTree {
public:
    struct Node;
    struct Entry {
        Box box;
        std::unique_ptr<Node> child;  // inner entries only
        std::uint32_t id = 0;         // leaf entries only
    };
    struct Node {
        std::int32_t level = 0;
        std::vector<Entry> entries;
    };

    // A new empty tree holding one reference; null when out of memory.
    static NVIMemoryRStarTree* create();

    NVStatus insert(const Box& box, std::uint32_t id);
    // The union of the root's entries; all zeros when empty.
    Box getBounds() const;
    // True when the leaf boxes leave a part of their bounding box uncovered
    // that is wider than |xRes|/2 and taller than |yRes|/2.
    bool hasGaps(double xRes, double yRes) const;
    // Removes the entry with the id; with renumber every greater id drops by
    // one. 50003 when no entry has the id.
    NVStatus remove(std::uint32_t id, bool renumber);
    NVStatus clear();

    // The stored form; 50121 when writing fails, 50122 when reading does.
    NVStatus writeTo(NVIOStreamInf& stream) const;
    NVStatus readFrom(NVIOStreamInf& stream);

    const Node& getRoot() const { return *root_; }

    std::uint32_t getNumEntries() const override { return numItems_; }
    Iterator* createIterator() const override;

private:
    NVIMemoryRStarTree();
    ~NVIMemoryRStarTree() override;

    void insertAtLevel(Entry entry, std::int32_t level);

    std::unique_ptr<Node> root_;
    std::uint32_t numItems_ = 0;
};

} // namespace Norvane
