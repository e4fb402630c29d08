/*
 * Holds an R*-tree in memory, changes and searches it, tests its boxes for gaps and converts it to
 * and from the stored form. Levels count up from 0 at the leaves, and an inner entry carries the
 * union of its child's boxes, which lets a search skip whole subtrees. Insertion descends to a
 * target level and passes splits back up; removal takes under-filled nodes apart and sends their
 * entries through the same insertion. Iterators point into the live nodes, so the tree must not
 * change while one is in use.
 */
#include "geometry/NVIMemoryRStarTree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <new>

#include "foundation/NVIOStreamInf.h"
#include "geometry/RStarTreeFormat.h"

namespace Norvane {

namespace {

using Box = NVIRStarTree::Box;
using Node = NVIMemoryRStarTree::Node;
using Entry = NVIMemoryRStarTree::Entry;

// Starts from the first entry's box, so that a default box never enters the union; an empty node
// gives the default box itself.
Box unionOf(const Node& node)
{
    if (node.entries.empty())
        return {};
    Box box = node.entries.front().box;
    for (const Entry& entry : node.entries)
        box = box.united(entry.box);
    return box;
}

double enlargement(const Box& box, const Box& added)
{
    return box.united(added).area() - box.area();
}

// The child entry that takes the box with the least enlargement; then the
// smaller area; then the first.
std::size_t chooseSubtree(const Node& node, const Box& box)
{
    std::size_t best = 0;
    double bestEnlargement = 0.0;
    double bestArea = 0.0;
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
        const double area = node.entries[i].box.area();
        const double grow = enlargement(node.entries[i].box, box);
        // The first entry is taken unconditionally, so the zeros set above never compete with real
        // values.
        if (i == 0 || grow < bestEnlargement || (grow == bestEnlargement && area < bestArea)) {
            best = i;
            bestEnlargement = grow;
            bestArea = area;
        }
    }
    return best;
}

// Quadratic split of a full node and an eleventh entry. The node keeps group
// A; group B comes back as the new sibling.
std::unique_ptr<Node> splitNode(Node& node, Entry extra)
{
    // The ten entries and the new one are pooled, so that the new entry can become a seed like the
    // others.
    std::vector<Entry> pool = std::move(node.entries);
    pool.push_back(std::move(extra));
    node.entries.clear();

    std::size_t seedA = 0;
    std::size_t seedB = 1;
    // Waste is negative when boxes overlap: two equal boxes of area 4 give 4 - 4 - 4 = -4.
    // Starting at 0 would ignore such pairs. The pair that wastes the most area together is kept
    // apart as the seeds of the two groups.
    double worstWaste = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < pool.size(); ++i)
        for (std::size_t j = i + 1; j < pool.size(); ++j) {
            const double waste = pool[i].box.united(pool[j].box).area() - pool[i].box.area() - pool[j].box.area();
            if (waste > worstWaste) {
                worstWaste = waste;
                seedA = i;
                seedB = j;
            }
        }

    auto sibling = std::make_unique<Node>();
    sibling->level = node.level;
    Box boxA = pool[seedA].box;
    Box boxB = pool[seedB].box;
    node.entries.push_back(std::move(pool[seedA]));
    sibling->entries.push_back(std::move(pool[seedB]));
    std::vector<Entry> rest;
    for (std::size_t i = 0; i < pool.size(); ++i)
        if (i != seedA && i != seedB)
            rest.push_back(std::move(pool[i]));

    while (!rest.empty()) {
        const std::size_t countA = node.entries.size();
        const std::size_t countB = sibling->entries.size();
        // As soon as one group passes the minimum, the other takes what is left, so that it is not
        // starved. With 11 entries in total, a first group of minimum + 1 leaves 10 - minimum for
        // the other.
        if (countA > static_cast<std::size_t>(NVIRStarTree::kMinEntries) ||
            countB > static_cast<std::size_t>(NVIRStarTree::kMinEntries)) {
            Node& fewer = countA < countB ? node : *sibling;
            for (Entry& entry : rest)
                fewer.entries.push_back(std::move(entry));
            break;
        }
        // Each round places one entry, the one whose growth differs most between the groups.
        // Growths of 1 in A and 6 in B differ by 5, and the entry goes to A. An entry that costs
        // both groups the same meets the starting 0 in the tie branch, where the smaller area and
        // then the smaller count decide.
        double best = 0.0;
        std::size_t chosen = 0;
        bool toB = true;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const double dA = enlargement(boxA, rest[i].box);
            const double dB = enlargement(boxB, rest[i].box);
            const double difference = std::fabs(dA - dB);
            if (difference > best) {
                best = difference;
                chosen = i;
                toB = dB <= dA;
            } else if (difference == best) {
                chosen = i;
                const double areaA = boxA.area();
                const double areaB = boxB.area();
                toB = areaB < areaA || (areaA == areaB && sibling->entries.size() <= node.entries.size());
            }
        }
        Entry entry = std::move(rest[chosen]);
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(chosen));
        if (toB) {
            // The group's box grows with each entry it takes, which is why the growths are
            // computed afresh in the next round.
            boxB = boxB.united(entry.box);
            sibling->entries.push_back(std::move(entry));
        } else {
            boxA = boxA.united(entry.box);
            node.entries.push_back(std::move(entry));
        }
    }
    return sibling;
}

// Inserts below node at the target level; the sibling of a split, if any.
std::unique_ptr<Node> insertBelow(Node& node, Entry entry, std::int32_t level)
{
    // Descends until the node is at the target level. chooseSubtree needs at least one entry to
    // choose from, so an empty node is not descended into.
    if (node.level > level && !node.entries.empty()) {
        Entry& chosen = node.entries[chooseSubtree(node, entry.box)];
        std::unique_ptr<Node> split = insertBelow(*chosen.child, std::move(entry), level);
        // Recomputed from the child's entries instead of united with the new box, because a split
        // leaves the child only group A and its box may have shrunk. The reference stays valid, as
        // the recursion changes the child's entries and not this node's.
        chosen.box = unionOf(*chosen.child);
        if (!split)
            return nullptr;
        // The new sibling becomes the entry to place in this node. If this node is full too, it
        // splits in turn, and so a split can climb up to insertAtLevel.
        Entry added;
        added.box = unionOf(*split);
        added.child = std::move(split);
        entry = std::move(added);
    }
    if (node.entries.size() < static_cast<std::size_t>(NVIRStarTree::kMaxEntries)) {
        node.entries.push_back(std::move(entry));
        return nullptr;
    }
    return splitNode(node, std::move(entry));
}

// An entry with the level of the node that held it. Putting it back at that same level keeps the
// leaves below it at level 0.
struct Orphan {
    Entry entry;
    std::int32_t level;
};

// Removes the first leaf entry with the id below node; an under-filled node
// other than the root hands its entries to the orphans.
bool removeBelow(Node& node, bool isRoot, std::uint32_t id, const Box& search, std::vector<Orphan>& orphans)
{
    // The caller knows only the id, so remove passes the bounds of the whole tree as the search
    // box and the search may go through many subtrees before it finds the entry.
    bool found = false;
    for (std::size_t i = 0; i < node.entries.size() && !found; ++i) {
        Entry& entry = node.entries[i];
        if (node.level == 0) {
            if (entry.id != id)
                continue;
        } else if (!entry.box.intersects(search) || !removeBelow(*entry.child, false, id, search, orphans)) {
            continue;
        }
        found = true;
        // A child that lost its entries, to the orphans or by the removal itself, is dropped; one
        // that keeps some gets a tighter box. The last entry fills the hole, so the order of
        // entries is not preserved.
        if (node.level == 0 || entry.child->entries.empty()) {
            if (i + 1 != node.entries.size())
                node.entries[i] = std::move(node.entries.back());
            node.entries.pop_back();
        } else {
            entry.box = unionOf(*entry.child);
        }
    }
    // Checked after the child's entry may have gone, so a shortage can pass from level to level on
    // the way up. The root is exempt, since it has no siblings to share its entries.
    if (found && !isRoot && node.entries.size() < static_cast<std::size_t>(NVIRStarTree::kMinEntries)) {
        for (Entry& entry : node.entries)
            orphans.push_back({std::move(entry), node.level});
        node.entries.clear();
    }
    return found;
}

// Closes the hole that a removed id leaves: with ids 0..5, removing 3 turns 4 and 5 into 3 and 4.
// Inner entries hold no id of their own and are only descended through.
void renumberBelow(Node& node, std::uint32_t removed)
{
    for (Entry& entry : node.entries) {
        if (node.level == 0) {
            if (entry.id > removed)
                --entry.id;
        } else {
            renumberBelow(*entry.child, removed);
        }
    }
}

// Visits leaf entries depth first, handing the same visitor down by reference.
template <class Visit>
void forEachLeaf(const Node& node, Visit&& visit)
{
    for (const Entry& entry : node.entries) {
        if (node.level == 0)
            visit(entry);
        else
            forEachLeaf(*entry.child, visit);
    }
}

// Depth-first walk that keeps a cursor and a node pointer per level, so a call resumes where the
// one before it stopped. Nodes are not copied.
class MemoryIterator final : public NVIRStarTree::Iterator {
public:
    explicit MemoryIterator(const Node& root) : root_(root), frames_(static_cast<std::size_t>(root.level) + 1)
    {
        reset();
    }

    bool nextContaining(double x, double y, std::uint32_t& id, Box& box) override
    {
        return walk([x, y](const Box& b) { return b.contains(x, y); }, id, box);
    }
    bool nextIntersecting(const Box& query, std::uint32_t& id, Box& box) override
    {
        return walk([&query](const Box& b) { return query.intersects(b); }, id, box);
    }
    bool next(std::uint32_t& id, Box& box) override
    {
        return walk([](const Box&) { return true; }, id, box);
    }
    void reset() override
    {
        depth_ = 0;
        // Deeper frames need no clearing, because a descent overwrites the frame it enters.
        frames_[0] = {0, &root_};
    }

private:
    struct Frame {
        std::size_t cursor = 0;
        const Node* node = nullptr;
    };

    template <class Test>
    bool walk(Test&& test, std::uint32_t& id, Box& box)
    {
        while (depth_ >= 0) {
            Frame& frame = frames_[static_cast<std::size_t>(depth_)];
            if (frame.cursor >= frame.node->entries.size()) {
                --depth_;
                continue;
            }
            // The cursor moves on before the test, so a returned entry is not returned again by
            // the next call.
            const Entry& entry = frame.node->entries[frame.cursor++];
            if (!test(entry.box))
                continue;
            if (frame.node->level == 0) {
                id = entry.id;
                box = entry.box;
                return true;
            }
            // Levels fall by one per step, so a root at level 2 needs frames 0, 1 and 2 and
            // reaches its leaves in the last one.
            if (static_cast<std::size_t>(depth_) + 1 < frames_.size())
                frames_[static_cast<std::size_t>(++depth_)] = {0, entry.child.get()};
        }
        return false;
    }

    const Node& root_;
    std::vector<Frame> frames_;
    std::int32_t depth_ = 0;
};

// Lays out 36 bytes: four big-endian doubles and a 4-byte reference, which is the id in a leaf and
// the child's offset in an inner node. Both x values come before the y values, unlike the xmin,
// ymin, xmax, ymax order of a Box initializer.
void putEntry(std::uint8_t* p, const Box& box, std::uint64_t reference)
{
    BigEndianIO::putFloat64(box.xmin, p);
    BigEndianIO::putFloat64(box.xmax, p + 8);
    BigEndianIO::putFloat64(box.ymin, p + 16);
    BigEndianIO::putFloat64(box.ymax, p + 24);
    BigEndianIO::encode(reference, p + 32, 4);
}

// A node's count and entries, then its children's subtrees in order; the
// entries of an inner node are written once the children's offsets are known.
bool writeNode(NVIOStreamInf& stream, const Node& node)
{
    using namespace RStarTreeFormat;
    const std::int64_t start = stream.tell();
    if (start < 0)
        return false;
    const auto count = static_cast<std::uint8_t>(node.entries.size());
    std::vector<std::uint8_t> bytes(1 + kEntrySize * count, 0);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    bytes[0] = count;
    if (node.level == 0) {
        for (std::size_t i = 0; i < node.entries.size(); ++i)
            putEntry(bytes.data() + 1 + i * kEntrySize, node.entries[i].box, node.entries[i].id);
        return stream.write(bytes.data(), size) == size;
    }
    // Reserves the node's space with its count and zeroed entries, so that the children can follow
    // directly behind it.
    if (stream.write(bytes.data(), size) != size)
        return false;
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
        const std::int64_t childStart = stream.tell();
        if (childStart < 0 || !writeNode(stream, *node.entries[i].child))
            return false;
        // Offsets count from the start of this node, not of the stream. With 36-byte entries a
        // node of two children takes 1 + 72 = 73 bytes, so its first child has offset 73. The
        // stored field has 4 bytes, and a larger offset would be cut short.
        const auto offset = static_cast<std::uint64_t>(childStart - start);
        if (offset > 0xFFFFFFFFu)
            return false;
        putEntry(bytes.data() + 1 + i * kEntrySize, node.entries[i].box, offset);
    }
    // After going back to fill in the entries, the stream must return to the end of the subtree,
    // since the next sibling is written from there.
    const std::int64_t end = stream.tell();
    return end >= 0 && stream.seek(start, NVIOStreamInf::Start) == NV_SUCCESS &&
           stream.write(bytes.data(), size) == size && stream.seek(end, NVIOStreamInf::Start) == NV_SUCCESS;
}

// Reading the stored form back: every node must lie inside [start, end), and
// a walk may read no more nodes than that range can hold, so offsets that
// point several entries at one subtree cannot multiply the work.
struct NodeReader {
    NVIOStreamInf& stream;
    std::int64_t end;
    std::uint64_t budget;

    // Reads a node and its subtree, returning false on the first failure with the node partly
    // filled; the caller then discards it. Recursion is at most as deep as the root's level,
    // because each step down lowers the level by one.
    bool read(std::int64_t position, std::int32_t level, Node& node, bool isRoot)
    {
        using namespace RStarTreeFormat;
        if (budget == 0 || stream.seek(position, NVIOStreamInf::Start) != NV_SUCCESS)
            return false;
        --budget;
        StoredNode stored;
        // An empty node is accepted only as the root, where it stands for an empty tree.
        if (!readNode(stream, stored) || (!isRoot && stored.count == 0))
            return false;
        node.level = level;
        node.entries.clear();
        node.entries.reserve(stored.count);
        for (std::uint32_t i = 0; i < stored.count; ++i) {
            Entry entry;
            entry.box = stored.entries[i].box;
            if (level == 0) {
                entry.id = stored.entries[i].reference;
            } else {
                // The node's own position goes along because stored offsets are relative to it.
                // The seek for the child moves the stream, which does no harm here: the entries of
                // this node are already in stored.
                const std::int64_t child = childPosition(position, stored, stored.entries[i].reference, end);
                entry.child = std::make_unique<Node>();
                if (child < 0 || !read(child, level - 1, *entry.child, false))
                    return false;
            }
            node.entries.push_back(std::move(entry));
        }
        return true;
    }
};

} // namespace

NVIMemoryRStarTree* NVIMemoryRStarTree::create()
{
    try {
        return new NVIMemoryRStarTree();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// An empty root node exists from the start, so the first insertion and a walk of an empty tree
// need no special case.
NVIMemoryRStarTree::NVIMemoryRStarTree() : root_(std::make_unique<Node>()) {}

NVIMemoryRStarTree::~NVIMemoryRStarTree() = default;

void NVIMemoryRStarTree::insertAtLevel(Entry entry, std::int32_t level)
{
    // A split that reaches the root comes back here, and the tree gains a level. A leaf root with
    // ten entries that takes an eleventh becomes one of two leaves under a new root at level 1.
    std::unique_ptr<Node> split = insertBelow(*root_, std::move(entry), level);
    if (!split)
        return;
    auto newRoot = std::make_unique<Node>();
    newRoot->level = root_->level + 1;
    Entry left;
    // The level and the box have to be taken from the old root before it is moved into the entry.
    left.box = unionOf(*root_);
    left.child = std::move(root_);
    Entry right;
    right.box = unionOf(*split);
    right.child = std::move(split);
    newRoot->entries.push_back(std::move(left));
    newRoot->entries.push_back(std::move(right));
    root_ = std::move(newRoot);
}

// Ids are not checked for duplicates; when several entries share one, remove takes out the first
// it meets. The count rises only once the entry is in place.
NVStatus NVIMemoryRStarTree::insert(const Box& box, std::uint32_t id)
{
    try {
        Entry entry;
        entry.box = box;
        entry.id = id;
        insertAtLevel(std::move(entry), 0);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    ++numItems_;
    return NV_SUCCESS;
}

NVIRStarTree::Box NVIMemoryRStarTree::getBounds() const
{
    return unionOf(*root_);
}

// Starts with the bounds as one uncovered rectangle and cuts each leaf box out of what remains;
// anything left at the end is a gap. An empty tree has none.
bool NVIMemoryRStarTree::hasGaps(double xRes, double yRes) const
{
    if (root_->entries.empty())
        return false;
    // A remnant counts only if it is more than half a resolution step wide and high. With a step
    // of 1, a sliver 0.4 wide is dropped as rounding noise. The absolute value admits resolutions
    // with a negative sign.
    const double tx = std::fabs(xRes) / 2.0;
    const double ty = std::fabs(yRes) / 2.0;
    std::list<Box> uncovered{getBounds()};
    forEachLeaf(*root_, [&](const Entry& entry) {
        const Box& e = entry.box;
        // Remnants are gathered apart and spliced in after the loop, so they are not tested
        // against the box that has just been cut out.
        std::list<Box> added;
        auto add = [&](double x0, double y0, double x1, double y1) {
            if (x1 - x0 > tx && y1 - y0 > ty)
                added.push_front({x0, y0, x1, y1});
        };
        for (auto q = uncovered.begin(); q != uncovered.end();) {
            if (!q->intersects(e)) {
                ++q;
                continue;
            }
            const Box i{std::max(q->xmin, e.xmin), std::max(q->ymin, e.ymin), std::min(q->xmax, e.xmax),
                        std::min(q->ymax, e.ymax)};
            // Cuts the rectangle into at most four pieces that do not overlap. Taking 2..6 by 3..5
            // out of 0..10 by 0..10 leaves full-width bands at y 0..3 and 5..10, then 0..2 and
            // 6..10 in x for the rows 3..5. A side where the box reaches past the rectangle yields
            // no piece, and one where the edges coincide yields a piece of zero size, which add
            // drops.
            if (e.ymin == i.ymin)
                add(q->xmin, q->ymin, q->xmax, i.ymin);
            if (e.ymax == i.ymax)
                add(q->xmin, i.ymax, q->xmax, q->ymax);
            if (e.xmin == i.xmin)
                add(q->xmin, i.ymin, i.xmin, i.ymax);
            if (e.xmax == i.xmax)
                add(i.xmax, i.ymin, q->xmax, i.ymax);
            q = uncovered.erase(q);
        }
        uncovered.splice(uncovered.begin(), added);
    });
    return !uncovered.empty();
}

NVStatus NVIMemoryRStarTree::remove(std::uint32_t id, bool renumber)
{
    try {
        std::vector<Orphan> orphans;
        // An unknown id ends here with the tree unchanged.
        if (!removeBelow(*root_, true, id, getBounds(), orphans))
            return NVI_INVALID_ARGUMENT;
        if (root_->entries.empty()) {
            // An empty root takes the level of the highest orphans, or becomes
            // a leaf again when nothing is left.
            std::int32_t level = 0;
            for (const Orphan& orphan : orphans)
                level = std::max(level, orphan.level);
            // For example, a level 2 root whose last child handed over its level 1 entries becomes
            // a level 1 root, which takes those entries directly.
            root_->level = level;
        }
        // Higher orphans first, so that an emptied root has inner entries to
        // descend into before lower orphans arrive.
        std::stable_sort(orphans.begin(), orphans.end(),
                         [](const Orphan& a, const Orphan& b) { return a.level > b.level; });
        for (Orphan& orphan : orphans)
            insertAtLevel(std::move(orphan.entry), orphan.level);
        // Orphans went back through insertAtLevel, which does not count, so one removal lowers the
        // count by exactly one.
        --numItems_;
        // Must come after the orphans are back, because renumberBelow reaches only entries that
        // hang in the tree.
        if (renumber)
            renumberBelow(*root_, id);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus NVIMemoryRStarTree::clear()
{
    try {
        // The old nodes are released only once the new root exists, so running out of memory
        // leaves the tree as it was.
        root_ = std::make_unique<Node>();
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    numItems_ = 0;
    return NV_SUCCESS;
}

NVIRStarTree::Iterator* NVIMemoryRStarTree::createIterator() const
{
    return new (std::nothrow) MemoryIterator(*root_);
}

NVStatus NVIMemoryRStarTree::writeTo(NVIOStreamInf& stream) const
{
    using namespace RStarTreeFormat;
    try {
        // The level is stored in a single byte, and the position is checked before anything is
        // written.
        if (root_->level > 255 || stream.tell() < 0)
            return kWriteError;
        // Capacity, level and item count form the header. The root has to follow it directly, as
        // readers look for it right behind the header.
        const std::uint8_t head[2] = {static_cast<std::uint8_t>(kMaxEntries), static_cast<std::uint8_t>(root_->level)};
        if (stream.write(head, 2) != 2 || !BigEndianIO::writeUnsigned<std::uint32_t>(stream, numItems_) ||
            !writeNode(stream, *root_))
            return kWriteError;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

NVStatus NVIMemoryRStarTree::readFrom(NVIOStreamInf& stream)
{
    using namespace RStarTreeFormat;
    try {
        const std::int64_t start = stream.tell();
        Header header;
        // The tree is taken to run from the current position to the end of the stream, so nothing
        // else may follow it there. The end found here bounds the child positions.
        if (start < 0 || stream.seek(0, NVIOStreamInf::End) != NV_SUCCESS)
            return kReadError;
        const std::int64_t end = stream.tell();
        if (end < start + kHeaderSize || stream.seek(start, NVIOStreamInf::Start) != NV_SUCCESS ||
            !readHeader(stream, header))
            return kReadError;
        // The nodes are built under a separate root, which replaces the old one only after a
        // complete read; a failure keeps the previous tree.
        auto root = std::make_unique<Node>();
        const std::int64_t rootPosition = start + kHeaderSize;
        NodeReader reader{stream, end, static_cast<std::uint64_t>(end - rootPosition) / kMinChildNodeSize + 1};
        if (!reader.read(rootPosition, header.rootLevel, *root, true))
            return kReadError;
        root_ = std::move(root);
        numItems_ = header.itemCount;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

} // namespace Norvane
