/*
 * Walks a stored tree depth first straight from its stream, keeping one node per level in memory.
 * load reads the header and the root and notes where the root and the tree's end lie;
 * createIterator passes these to an iterator, which seeks to a child and reads it when that
 * child's box passes the test. Iterators borrow the stream and the root of their tree, so the tree
 * has to outlive them and must not be loaded again while one is in use.
 */
#include "geometry/NVIDiskRStarTree.h"

#include <cstdint>
#include <new>
#include <vector>

#include "geometry/RStarTreeFormat.h"

namespace Norvane {

namespace {

using namespace RStarTreeFormat;
using Box = NVIRStarTree::Box;

class DiskIterator final : public NVIRStarTree::Iterator {
public:
    // One frame per level, so a root at level 2 gets three. The vector is not resized later, which
    // keeps references to frames valid while walk fills the next one.
    DiskIterator(NVIOStreamInf* stream, const StoredNode& root, std::int64_t rootPosition, std::int64_t end)
        : stream_(stream), root_(root), rootPosition_(rootPosition), end_(end),
          frames_(static_cast<std::size_t>(root.level) + 1)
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
        status_ = NV_SUCCESS;
        frames_[0].cursor = 0;
        frames_[0].position = rootPosition_;
        frames_[0].node = root_;
        // A walk of a sound tree reads each node once; more reads than the
        // tree's bytes can hold nodes means offsets that revisit subtrees.
        budget_ = static_cast<std::uint64_t>(end_ - rootPosition_) / kMinChildNodeSize + 1;
    }
    NVStatus getStatus() const override { return status_; }

private:
    struct Frame {
        std::uint32_t cursor = 0;
        std::int64_t position = 0;
        StoredNode node;
    };

    // Ends the walk: no frame is ever walked with stale contents.
    bool fail()
    {
        // A depth of -1 makes later calls return false at once until reset; getStatus then tells a
        // failed read from an ordinary end.
        status_ = kReadError;
        depth_ = -1;
        return false;
    }

    template <class Test>
    bool walk(Test&& test, std::uint32_t& id, Box& box)
    {
        while (depth_ >= 0) {
            Frame& frame = frames_[static_cast<std::size_t>(depth_)];
            if (frame.cursor >= frame.node.count) {
                --depth_;
                continue;
            }
            // Advancing before the test lets the next call, or the return from a subtree, go on
            // with the following entry.
            const StoredEntry& entry = frame.node.entries[frame.cursor++];
            if (!test(entry.box))
                continue;
            if (frame.node.level == 0) {
                id = entry.reference;
                box = entry.box;
                return true;
            }
            const std::int64_t child = childPosition(frame.position, frame.node, entry.reference, end_);
            if (child < 0 || budget_ == 0 || static_cast<std::size_t>(depth_) + 1 >= frames_.size())
                return fail();
            --budget_;
            Frame& next = frames_[static_cast<std::size_t>(depth_) + 1];
            // Only a root may be empty, so a child without entries counts as a failed read.
            if (!stream_ || stream_->seek(child, NVIOStreamInf::Start) != NV_SUCCESS || !readNode(*stream_, next.node) ||
                next.node.count == 0)
                return fail();
            // Stored nodes carry no level, so it follows from the parent's; at level 0 the
            // references are ids instead of child offsets.
            next.node.level = frame.node.level - 1;
            next.cursor = 0;
            next.position = child;
            ++depth_;
        }
        return false;
    }

    NVIOStreamInf* stream_;
    const StoredNode& root_;
    std::int64_t rootPosition_;
    std::int64_t end_;
    std::vector<Frame> frames_;
    std::int32_t depth_ = 0;
    std::uint64_t budget_ = 0;
    NVStatus status_ = NV_SUCCESS;
};

} // namespace

NVIDiskRStarTree* NVIDiskRStarTree::create()
{
    try {
        return new NVIDiskRStarTree();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

NVIDiskRStarTree::NVIDiskRStarTree() : root_(std::make_unique<StoredNode>()) {}

NVIDiskRStarTree::~NVIDiskRStarTree() = default;

NVStatus NVIDiskRStarTree::load(NVIOStreamInf& stream, std::uint64_t size)
{
    const std::int64_t start = stream.tell();
    // A tree needs its header and at least the root's count byte. Comparing with INT64_MAX - start
    // rules out overflow when the end is computed.
    if (start < 0 || size < kHeaderSize + 1 || size > static_cast<std::uint64_t>(INT64_MAX - start))
        return kReadError;
    const std::int64_t end = start + static_cast<std::int64_t>(size);
    // Both are read into locals, so a failure up to the last seek leaves the loaded tree
    // unchanged, though not the stream's position.
    Header header;
    StoredNode root;
    if (!readHeader(stream, header) || !readNode(stream, root))
        return kReadError;
    const std::int64_t afterRoot = stream.tell();
    if (afterRoot < 0 || afterRoot > end || stream.seek(end, NVIOStreamInf::Start) != NV_SUCCESS)
        return kReadError;
    root.level = header.rootLevel;
    *root_ = root;
    stream_ = &stream;
    capacity_ = header.capacity;
    numItems_ = header.itemCount;
    rootLevel_ = header.rootLevel;
    rootPosition_ = start + kHeaderSize;
    end_ = end;
    return NV_SUCCESS;
}

NVIRStarTree::Iterator* NVIDiskRStarTree::createIterator() const
{
    try {
        // An unloaded tree has an empty root, so its walks never read.
        return new DiskIterator(stream_, *root_, rootPosition_, end_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace Norvane
