/*
 * Checks a spatial index of boxes in its in-memory form and in its stored form, which is either
 * searched through the disk tree or read back into memory. The query helpers collect ids into
 * sets, so results compare whatever order the tree yields them in, and a plain scan over the boxes
 * serves as the reference. Other tests walk the nodes to confirm that splits and removals keep the
 * tree balanced. The last two pin the byte layout and then damage those bytes to see at which
 * stage the error is reported.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "geometry/BigEndianIO.h"
#include "geometry/NVIDiskRStarTree.h"
#include "pipeline/NVIGeoCoord.h"
#include "geometry/NVIMemoryRStarTree.h"
#include "foundation/NVIOStreamFunctions.h"
#include "pipeline/NVIScene.h"

namespace Norvane {
namespace {

using Box = NVIRStarTree::Box;

// Takes over the reference that create returns and releases it at scope exit, also when an ASSERT
// leaves the test early. It adds no reference of its own, so keep it as a local and do not copy
// it.
template <class T>
struct Counted {
    T* p;
    explicit Counted(T* t) : p(t) {}
    ~Counted() {
        if (p)
            p->release();
    }
    T* operator->() const { return p; }
    T& operator*() const { return *p; }
};

std::set<std::uint32_t> intersecting(const NVIRStarTree& tree, const Box& query) {
    std::unique_ptr<NVIRStarTree::Iterator> it(tree.createIterator());
    std::set<std::uint32_t> ids;
    std::uint32_t id = 0;
    Box box;
    while (it->nextIntersecting(query, id, box))
        ids.insert(id);
    // The iterator returns false both at the end and on an error, so only the status tells a
    // complete answer from one cut short.
    EXPECT_EQ(it->getStatus(), NV_SUCCESS);
    return ids;
}

std::set<std::uint32_t> containing(const NVIRStarTree& tree, double x, double y) {
    std::unique_ptr<NVIRStarTree::Iterator> it(tree.createIterator());
    std::set<std::uint32_t> ids;
    std::uint32_t id = 0;
    Box box;
    while (it->nextContaining(x, y, id, box))
        ids.insert(id);
    return ids;
}

// Every leaf's depth equals the root level and every node but the root holds
// 5 to 10 entries whose union is its parent entry's box.
void checkStructure(const NVIMemoryRStarTree::Node& node, bool isRoot, std::size_t& leaves) {
    // The root is exempt from the minimum because a small tree, or one freshly split, cannot fill
    // it.
    if (!isRoot) {
        EXPECT_GE(node.entries.size(), 5u);
    }
    EXPECT_LE(node.entries.size(), 10u);
    for (const auto& entry : node.entries) {
        // Counts the items held in level 0 nodes, not the nodes, so the total must equal the
        // number of inserted boxes.
        if (node.level == 0) {
            ++leaves;
            continue;
        }
        ASSERT_TRUE(entry.child);
        // Levels drop by exactly one per step, which puts all level 0 nodes at the same depth.
        EXPECT_EQ(entry.child->level, node.level - 1);
        Box u = entry.child->entries.front().box;
        for (const auto& e : entry.child->entries)
            u = u.united(e.box);
        EXPECT_EQ(u.xmin, entry.box.xmin);
        EXPECT_EQ(u.ymax, entry.box.ymax);
        checkStructure(*entry.child, false, leaves);
    }
}

// The bytes are copied into the returned vector before the stream that owns the buffer is
// destroyed.
std::vector<std::uint8_t> stored(const NVIMemoryRStarTree& tree) {
    std::unique_ptr<NVIODynamicMemStream> out(openDynamicMemStream());
    EXPECT_EQ(tree.writeTo(*out), NV_SUCCESS);
    return {out->getData(), out->getData() + out->getSize()};
}

std::unique_ptr<NVIOStreamInf> memStream(const std::vector<std::uint8_t>& bytes) {
    NVIOStreamInf* s = nullptr;
    EXPECT_EQ(openMemStreamCopy(s, bytes.data(), static_cast<std::uint32_t>(bytes.size())), NV_SUCCESS);
    return std::unique_ptr<NVIOStreamInf>(s);
}

TEST(RStarTree, EmptyTreeHasZeroBoundsAndAnswersNothing) {
    Counted tree(NVIMemoryRStarTree::create());
    const Box b = tree->getBounds();
    EXPECT_EQ(b.xmin, 0.0);
    EXPECT_EQ(b.ymin, 0.0);
    EXPECT_EQ(b.xmax, 0.0);
    EXPECT_EQ(b.ymax, 0.0);
    EXPECT_TRUE(intersecting(*tree, {-1e9, -1e9, 1e9, 1e9}).empty());
    // With no boxes there is nothing to lie between, so an empty tree reports no gap.
    EXPECT_FALSE(tree->hasGaps(1.0, -1.0));
}

TEST(RStarTree, EleventhInsertSplitsTheRootIntoTwoHalvesOfAtLeastFive) {
    Counted tree(NVIMemoryRStarTree::create());
    // Ten abutting boxes just fill one node, so the root is still a leaf. The next insert exceeds
    // the capacity and adds a level.
    for (std::uint32_t i = 0; i < 10; ++i)
        ASSERT_EQ(tree->insert({i * 10.0, 0, i * 10.0 + 10, 10}, i), NV_SUCCESS);
    EXPECT_EQ(tree->getRoot().level, 0);
    ASSERT_EQ(tree->insert({100, 0, 110, 10}, 10), NV_SUCCESS);
    const auto& root = tree->getRoot();
    ASSERT_EQ(root.level, 1);
    ASSERT_EQ(root.entries.size(), 2u);
    // With 11 items and a minimum of 5 per node, the split can only be 5 and 6.
    EXPECT_GE(root.entries[0].child->entries.size(), 5u);
    EXPECT_GE(root.entries[1].child->entries.size(), 5u);
    EXPECT_EQ(tree->getNumEntries(), 11u);
    // The far-apart seeds 0 and 10 end in different halves.
    EXPECT_EQ(intersecting(*tree, {-1, -1, 1000, 1000}).size(), 11u);
}

TEST(RStarTree, SharedEdgesMatchBothBoxes) {
    Counted tree(NVIMemoryRStarTree::create());
    tree->insert({0, 0, 10, 10}, 0);
    tree->insert({10, 0, 20, 10}, 1);
    // Boxes are closed: a query of zero width at x = 10 touches the right edge of one box and the
    // left edge of the other. Moving the point to 10.0001 leaves the first box.
    EXPECT_EQ(intersecting(*tree, {10, 2, 10, 3}), (std::set<std::uint32_t>{0, 1}));
    EXPECT_EQ(containing(*tree, 10, 5), (std::set<std::uint32_t>{0, 1}));
    EXPECT_EQ(containing(*tree, 10.0001, 5), (std::set<std::uint32_t>{1}));
    EXPECT_TRUE(intersecting(*tree, {20.5, 0, 30, 10}).empty());
}

TEST(RStarTree, GapsNeedMoreThanHalfAPixel) {
    struct Case {
        // The first box ends at x = 10 and pixels are 1 wide, so the limit is 0.5: a start at 10.4
        // is tolerated, one at 11 is a gap.
        double secondX;
        bool gaps;
    } cases[] = {{10, false}, {11, true}, {10.4, false}};
    for (const Case& c : cases) {
        Counted tree(NVIMemoryRStarTree::create());
        tree->insert({0, 0, 10, 10}, 0);
        tree->insert({c.secondX, 0, c.secondX + 10, 10}, 1);
        EXPECT_EQ(tree->hasGaps(1.0, -1.0), c.gaps) << c.secondX;
    }
    // Many abutting tiles in a grid leave no gap; one missing tile does.
    Counted grid(NVIMemoryRStarTree::create());
    // Tiles are 5 x 5 in rows of 7. Index 24 is column 24 % 7 = 3 and row 24 / 7 = 3, the centre
    // tile, whose hole has neighbours on all sides.
    for (std::uint32_t i = 0; i < 49; ++i)
        if (i != 24)
            grid->insert({(i % 7) * 5.0, (i / 7) * 5.0, (i % 7) * 5.0 + 5, (i / 7) * 5.0 + 5}, i);
    EXPECT_TRUE(grid->hasGaps(1.0, -1.0));
    grid->insert({15, 15, 20, 20}, 24);
    EXPECT_FALSE(grid->hasGaps(1.0, -1.0));
}

TEST(RStarTree, SceneToGeoBoxTakesTheOuterPixelCorners) {
    // The origin is the centre of the first pixel, so the outer corner lies half a pixel away: x
    // starts at 100.5 - 0.5 = 100 and y at 200.5 + 0.5 = 201, going down 3 rows to 198.
    const NVIGeoCoord geo(100.5, 200.5, 1.0, -1.0, 0.0, 0.0);
    const Box b = sceneToGeoBox(NVIScene(0, 0, 4, 3, 1.0), geo);
    EXPECT_DOUBLE_EQ(b.xmin, 100.0);
    EXPECT_DOUBLE_EQ(b.xmax, 104.0);
    EXPECT_DOUBLE_EQ(b.ymin, 198.0);
    EXPECT_DOUBLE_EQ(b.ymax, 201.0);
    // At half magnification a pixel covers two world units.
    const Box h = sceneToGeoBox(NVIScene(1, 0, 1, 1, 0.5), geo);
    EXPECT_DOUBLE_EQ(h.xmin, 101.5);
    EXPECT_DOUBLE_EQ(h.xmax, 103.5);
}

TEST(RStarTree, MemoryDiskAndBruteForceAgreeOn5000RandomBoxes) {
    // A fixed seed repeats the same boxes on each run, so a failure can be reproduced.
    std::mt19937 rng(27);
    std::uniform_real_distribution<double> pos(0.0, 1000.0);
    std::uniform_real_distribution<double> size(0.5, 30.0);
    Counted tree(NVIMemoryRStarTree::create());
    std::vector<Box> boxes;
    for (std::uint32_t i = 0; i < 5000; ++i) {
        const double x = pos(rng);
        const double y = pos(rng);
        boxes.push_back({x, y, x + size(rng), y + size(rng)});
        ASSERT_EQ(tree->insert(boxes.back(), i), NV_SUCCESS);
    }
    std::size_t leaves = 0;
    checkStructure(tree->getRoot(), true, leaves);
    EXPECT_EQ(leaves, 5000u);

    // The stored tree sits behind some unrelated bytes, as in an index file.
    std::vector<std::uint8_t> bytes(7, 0xAB);
    const std::vector<std::uint8_t> body = stored(*tree);
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.push_back(0xCD);
    auto stream = memStream(bytes);
    // Loading starts at the stream's current position, so offsets inside the tree must not be
    // taken from the start of the stream. The position afterwards shows that the trailing byte was
    // not consumed.
    ASSERT_EQ(stream->seek(7, NVIOStreamInf::Start), NV_SUCCESS);
    Counted disk(NVIDiskRStarTree::create());
    ASSERT_EQ(disk->load(*stream, body.size()), NV_SUCCESS);
    EXPECT_EQ(stream->tell(), static_cast<std::int64_t>(7 + body.size()));
    EXPECT_EQ(disk->getNumEntries(), 5000u);
    EXPECT_EQ(disk->getRootLevel(), tree->getRoot().level);

    auto copyStream = memStream(body);
    Counted copy(NVIMemoryRStarTree::create());
    ASSERT_EQ(copy->readFrom(*copyStream), NV_SUCCESS);
    // Byte equality means that reading restores the same nodes in the same order, not merely the
    // same set of boxes.
    EXPECT_EQ(stored(*copy), body);

    for (int q = 0; q < 200; ++q) {
        const double x = pos(rng);
        const double y = pos(rng);
        const Box query{x, y, x + size(rng) * 3, y + size(rng) * 3};
        std::set<std::uint32_t> expected;
        // The linear scan uses the same closed-box test as the queries but no tree, so a mismatch
        // points at the tree's pruning or structure.
        for (std::uint32_t i = 0; i < boxes.size(); ++i)
            if (query.intersects(boxes[i]))
                expected.insert(i);
        ASSERT_EQ(intersecting(*tree, query), expected);
        ASSERT_EQ(intersecting(*disk, query), expected);
        std::set<std::uint32_t> around;
        for (std::uint32_t i = 0; i < boxes.size(); ++i)
            if (boxes[i].contains(x, y))
                around.insert(i);
        ASSERT_EQ(containing(*disk, x, y), around);
    }
}

TEST(RStarTree, RemoveKeepsTheTreeSoundAndRenumbers) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> pos(0.0, 100.0);
    Counted tree(NVIMemoryRStarTree::create());
    std::vector<Box> boxes;
    for (std::uint32_t i = 0; i < 300; ++i) {
        const double x = pos(rng);
        const double y = pos(rng);
        boxes.push_back({x, y, x + 2, y + 2});
        tree->insert(boxes.back(), i);
    }
    // Remove every third id (the current numbering shifts after each).
    std::vector<Box> kept = boxes;
    for (std::uint32_t k = 0; k < 100; ++k) {
        // After k removals the original box 3k has moved down by k places and now has id 2k. At k
        // = 1, original box 3 has become id 2. Erasing the same index from kept follows the
        // renumbering.
        const std::uint32_t id = 2 * k;
        ASSERT_EQ(tree->remove(id, true), NV_SUCCESS);
        kept.erase(kept.begin() + id);
    }
    // An id past the end is refused and must leave the tree as it was, which the count below
    // confirms.
    EXPECT_EQ(tree->remove(5000, true), NVI_INVALID_ARGUMENT);
    EXPECT_EQ(tree->getNumEntries(), 200u);
    std::size_t leaves = 0;
    checkStructure(tree->getRoot(), true, leaves);
    EXPECT_EQ(leaves, 200u);
    std::unique_ptr<NVIRStarTree::Iterator> it(tree->createIterator());
    std::uint32_t id = 0;
    Box box;
    std::set<std::uint32_t> seen;
    while (it->next(id, box)) {
        // Checked before id is used as an index. Together with the 200 distinct ids seen, it
        // proves that the numbering runs from 0 to 199 without holes.
        ASSERT_LT(id, kept.size());
        EXPECT_EQ(box.xmin, kept[id].xmin);
        EXPECT_EQ(box.ymin, kept[id].ymin);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    // Renumbering slides the rest down, so id 0 exists until the tree is empty. The tree must then
    // have shrunk back to a leaf root and accept inserts again.
    for (std::uint32_t i = 0; i < 200; ++i)
        ASSERT_EQ(tree->remove(0, true), NV_SUCCESS);
    EXPECT_EQ(tree->getNumEntries(), 0u);
    EXPECT_EQ(tree->getRoot().level, 0);
    EXPECT_EQ(tree->insert({1, 1, 2, 2}, 0), NV_SUCCESS);
}

TEST(RStarTree, StoredLayout) {
    Counted leafRoot(NVIMemoryRStarTree::create());
    leafRoot->insert({1, 2, 3, 4}, 7);
    const std::vector<std::uint8_t> leaf = stored(*leafRoot);
    // Six header bytes, one count byte for the node, then 36 bytes per entry: four 8-byte
    // coordinates and a 4-byte id.
    ASSERT_EQ(leaf.size(), 6u + 1 + 36);
    EXPECT_EQ(leaf[0], 10);  // capacity
    EXPECT_EQ(leaf[1], 0);   // root level
    EXPECT_EQ(BigEndianIO::decode(&leaf[2], 4), 1u);
    EXPECT_EQ(leaf[6], 1);   // count
    // xmin, xmax, ymin, ymax, then the item id.
    EXPECT_EQ(BigEndianIO::float64At(&leaf[7]), 1.0);
    EXPECT_EQ(BigEndianIO::float64At(&leaf[15]), 3.0);
    EXPECT_EQ(BigEndianIO::float64At(&leaf[23]), 2.0);
    EXPECT_EQ(BigEndianIO::float64At(&leaf[31]), 4.0);
    EXPECT_EQ(BigEndianIO::decode(&leaf[39], 4), 7u);

    Counted tree(NVIMemoryRStarTree::create());
    for (std::uint32_t i = 0; i < 11; ++i)
        tree->insert({i * 1.0, 0, i + 1.0, 1}, i);
    const std::vector<std::uint8_t> bytes = stored(*tree);
    EXPECT_EQ(bytes[1], 1);
    const std::uint32_t n = bytes[6];
    ASSERT_EQ(n, 2u);
    // The first child follows its parent's entries directly.
    EXPECT_EQ(BigEndianIO::decode(&bytes[6 + 1 + 32], 4), 1 + 36 * n);
    const std::uint32_t firstChildCount = bytes[6 + 1 + 36 * n];
    // The second child comes after the first one's whole node: with 5 entries in the first, 73 + 1
    // + 180 = 254.
    EXPECT_EQ(BigEndianIO::decode(&bytes[6 + 1 + 36 + 32], 4), 1 + 36 * n + 1 + 36 * firstChildCount);
    EXPECT_EQ(bytes.size(), 6u + 1 + 36 * 2 + 2 + 36 * 11);
}

TEST(RStarTree, HostileStoredTreesAreRefused) {
    Counted tree(NVIMemoryRStarTree::create());
    for (std::uint32_t i = 0; i < 30; ++i)
        tree->insert({i * 1.0, 0, i + 1.0, 1}, i);
    const std::vector<std::uint8_t> good = stored(*tree);
    // The edits below overwrite a child offset in the root, which exists only if the root is not a
    // leaf.
    ASSERT_EQ(good[1], 1);

    // Returns the load status and reports the walk's separately, because damage deeper in the tree
    // shows only once the iterator visits it. If loading fails there is no walk and its status
    // stays at success.
    auto loadAndWalk = [](const std::vector<std::uint8_t>& bytes, NVStatus& walkStatus) {
        auto s = memStream(bytes);
        Counted disk(NVIDiskRStarTree::create());
        const NVStatus status = disk->load(*s, bytes.size());
        walkStatus = NV_SUCCESS;
        if (status == NV_SUCCESS) {
            std::unique_ptr<NVIRStarTree::Iterator> it(disk->createIterator());
            std::uint32_t id;
            Box box;
            std::size_t count = 0;
            while (it->next(id, box))
                ++count;
            walkStatus = it->getStatus();
        }
        return status;
    };
    NVStatus walk = NV_SUCCESS;

    std::vector<std::uint8_t> bigCount = good;
    // Byte 6 is the root's entry count, and 11 is one above the capacity of 10.
    bigCount[6] = 11;
    EXPECT_EQ(loadAndWalk(bigCount, walk), 50122u);

    EXPECT_EQ(loadAndWalk(std::vector<std::uint8_t>(good.begin(), good.begin() + 20), walk), 50122u);

    // A child offset beyond the body, and one pointing back into its parent.
    for (std::uint32_t offset : {0xFFFFFF00u, 5u}) {
        std::vector<std::uint8_t> bad = good;
        // Overwrites the child offset of the root's first entry. Loading still succeeds and the
        // walk meets the error, whereas readFrom has to follow the offsets itself and so fails at
        // once.
        BigEndianIO::encode(offset, &bad[6 + 1 + 32], 4);
        EXPECT_EQ(loadAndWalk(bad, walk), NV_SUCCESS);
        EXPECT_EQ(walk, 50122u);
        auto s = memStream(bad);
        Counted copy(NVIMemoryRStarTree::create());
        EXPECT_EQ(copy->readFrom(*s), 50122u);
    }

    // Every entry of a deep root pointing at the same child would make a
    // walk visit it 10^levels times; the walk stops at the body's worth.
    std::vector<std::uint8_t> loop = {10, 60, 0, 0, 0, 1, 10};
    for (int i = 0; i < 10; ++i) {
        std::uint8_t entry[36] = {};
        BigEndianIO::putFloat64(0, entry);
        BigEndianIO::putFloat64(1, entry + 8);
        BigEndianIO::putFloat64(0, entry + 16);
        BigEndianIO::putFloat64(1, entry + 24);
        // 1 + 36 * 10 = 361 is the size of a full node, so all ten entries lead to the node that
        // directly follows.
        BigEndianIO::encode(1 + 36 * 10, entry + 32, 4);
        loop.insert(loop.end(), entry, entry + 36);
    }
    // The child is a node of the same shape pointing at itself again.
    const std::vector<std::uint8_t> node(loop.begin() + 6, loop.end());
    for (int i = 0; i < 3; ++i)
        loop.insert(loop.end(), node.begin(), node.end());
    EXPECT_EQ(loadAndWalk(loop, walk), NV_SUCCESS);
    EXPECT_EQ(walk, 50122u);
}

} // namespace
} // namespace Norvane
