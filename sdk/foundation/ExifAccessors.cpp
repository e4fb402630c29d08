/*
 * Creates, queries, edits and shrinks a tree of TIFF directories owned by a holder.
 * buildExifDirectory starts a fresh tree from a selection of the source's tags; the setters and
 * the dimension swap then change entries in place and report failures as status codes. Trimming
 * walks the whole tree once, puts each entry without a sub-directory into one heap, and removes
 * the largest first until the running total fits. Directories themselves are not removed, which
 * keeps the pointers held by the heap valid.
 */
#include "foundation/ExifAccessors.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace Norvane {

namespace {

// Main-directory tags that make up an image's EXIF block, in the order they
// are copied; the resolution tags get defaults when absent.
constexpr std::uint16_t kLeadingTags[] = {262, 270, 271, 272, TIFF_TAG_ORIENTATION};
// Kept apart from the leading tags because the resolution tags 282, 283 and 296 go between 274 and
// 301, so that buildExifDirectory adds its tags in ascending order.
constexpr std::uint16_t kTrailingTags[] = {301, 305, 306, 315, 318, 319, 529, 532, 33432, TIFF_TAG_EXIF_IFD,
                                           TIFF_TAG_GPS_IFD};

constexpr double kDefaultResolution = 72.0;
constexpr int kDefaultResolutionUnit = 2; // inch

// Converting a finite double outside float's range is undefined in C++, so such values become
// infinity of the same sign: 1e39 gives +infinity. NaN and infinities go through the plain cast.
float toFloat(double v)
{
    if (std::isfinite(v) && std::fabs(v) > double(FLT_MAX)) {
        return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return float(v);
}

// Truncation of a double to an integer that saturates instead of overflowing;
// NaN gives 0.
std::int64_t truncToInt64(double v)
{
    if (std::isnan(v)) {
        return 0;
    }
    // As a double this constant rounds up to 2^63, the first value that no longer fits, so >= is
    // needed; with > the cast below would overflow for exactly 2^63.
    if (v >= 9223372036854775807.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (v <= -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return std::int64_t(v);
}

// Count 1 holding the first value of `from`, under another tag.
std::unique_ptr<TIFFDirectoryEntry> firstValueAs(std::uint16_t tag, const TIFFDirectoryEntry& from)
{
    // The new entry keeps the source's type, so a Short with three values becomes a Short with
    // one. A source without a complete first value gives an entry of count 0. No data is passed to
    // the constructor, so the memcpy depends on it having sized the value buffer for the count.
    const std::uint64_t unit = tiffTypeSize(from.type);
    const bool hasValue = from.count != 0 && from.value.size() >= unit;
    auto entry = std::make_unique<TIFFDirectoryEntry>(tag, from.type, hasValue ? 1 : 0, nullptr);
    if (hasValue && unit != 0) {
        std::memcpy(entry->value.data(), from.value.data(), unit);
    }
    return entry;
}

// Names an entry by its directory and tag rather than by pointer, so removing other entries cannot
// leave a candidate dangling.
struct TrimCandidate {
    TIFFDirectory* directory;
    std::uint64_t size;
    std::uint16_t tag;
};

// A max-heap on the written size. The order among equal sizes is part of the
// observable behaviour (which of two equal entries leaves first), so the
// moves are spelled out rather than left to a library heap.
class TrimHeap {
public:
    void push(const TrimCandidate& candidate)
    {
        m_items.push_back(candidate);
        siftUp(m_items.size() - 1);
    }

    bool empty() const { return m_items.empty(); }

    // The heap must not be empty. The hole left by the top sinks to a leaf, the larger child
    // moving up each time, and the last item is then dropped in and sifted up. Sizes 9, 5, 7, 3
    // return 9: 7 moves to the root, 3 fills the hole, and 7, 5, 3 remain.
    TrimCandidate popLargest()
    {
        const TrimCandidate top = m_items.front();
        const TrimCandidate last = m_items.back();
        m_items.pop_back();
        const std::size_t n = m_items.size();
        if (n == 0) {
            return top;
        }
        std::size_t hole = 0;
        for (;;) {
            const std::size_t left = 2 * hole + 1;
            const std::size_t right = left + 1;
            std::size_t child;
            if (right < n) {
                // On equal sizes the right child moves up, which is part of the fixed removal
                // order.
                child = m_items[left].size > m_items[right].size ? left : right;
            } else if (left < n) {
                child = left;
            } else {
                break;
            }
            m_items[hole] = m_items[child];
            hole = child;
        }
        m_items[hole] = last;
        siftUp(hole);
        return top;
    }

private:
    // Only a strictly smaller parent moves down, so a new item stays below an equal one.
    void siftUp(std::size_t at)
    {
        const TrimCandidate moving = m_items[at];
        while (at > 0) {
            const std::size_t parent = (at - 1) / 2;
            if (!(m_items[parent].size < moving.size)) {
                break;
            }
            m_items[at] = m_items[parent];
            at = parent;
        }
        m_items[at] = moving;
    }

    std::vector<TrimCandidate> m_items;
};

// Clamping keeps an overflowing sum from wrapping to a small total that would seem to fit the
// limit.
std::uint64_t addSaturated(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Adds the written size of the directory tree to `total`: each directory's
// entry count and next-directory offset (6 bytes), each entry with its
// out-of-line value, and the sub-directories. Entries that own a
// sub-directory are kept; every other entry is a candidate for removal.
void collectTrimCandidates(TIFFDirectory& directory, TrimHeap& heap, std::uint64_t& total)
{
    total = addSaturated(total, 6);
    // getEntry returning null marks the end of the directory.
    for (std::size_t i = 0; TIFFDirectoryEntry* entry = directory.getEntry(i); ++i) {
        const std::uint64_t size = entry->getWrittenSize(false);
        total = addSaturated(total, size);
        if (entry->subDirectory) {
            // The owning entry's size is already counted; the recursion adds what lies beneath it
            // and offers those entries for removal.
            collectTrimCandidates(*entry->subDirectory, heap, total);
        } else {
            heap.push({&directory, size, entry->tag});
        }
    }
}

} // namespace

const TIFFDirectoryEntry* findTIFFEntry(const TIFFDirectory* directory, std::uint16_t tag)
{
    return directory != nullptr ? directory->findEntry(tag) : nullptr;
}

TIFFDirectoryEntry* findTIFFEntry(TIFFDirectory* directory, std::uint16_t tag)
{
    return directory != nullptr ? directory->findEntry(tag) : nullptr;
}

// The entry is owned from the call on, so it is freed if creating the directory fails, and the
// holder then stays empty.
NVStatus addEntryToHolder(TIFFDirectoryHolder& holder, std::unique_ptr<TIFFDirectoryEntry> entry)
{
    if (!holder) {
        try {
            holder = std::make_unique<TIFFDirectory>();
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
    }
    return holder->addEntry(std::move(entry));
}

int getExifOrientation(const TIFFDirectoryHolder& holder)
{
    const TIFFDirectoryEntry* entry = findTIFFEntry(holder.get(), TIFF_TAG_ORIENTATION);
    if (entry == nullptr) {
        return -1;
    }
    // The mask keeps a stored value from being mistaken for the -1 of a missing tag: a stored -1
    // gives 65535, and 65542 gives 6. The result is not limited to 1 to 8.
    return int(std::uint64_t(truncToInt64(entry->getValueAsDouble(0))) & 0xFFFFu);
}

NVStatus getExifResolution(const TIFFDirectoryHolder& holder, float& x, float& y, int& unit)
{
    // The three outputs are left untouched in this case.
    if (!holder) {
        return NV_BAD_CONTEXT;
    }
    const TIFFDirectoryEntry* xEntry = holder->findEntry(TIFF_TAG_X_RESOLUTION);
    const TIFFDirectoryEntry* yEntry = holder->findEntry(TIFF_TAG_Y_RESOLUTION);
    const TIFFDirectoryEntry* unitEntry = holder->findEntry(TIFF_TAG_RESOLUTION_UNIT);
    x = xEntry != nullptr ? toFloat(xEntry->getValueAsDouble(0)) : float(kDefaultResolution);
    y = yEntry != nullptr ? toFloat(yEntry->getValueAsDouble(0)) : x;
    if (unitEntry == nullptr) {
        unit = kDefaultResolutionUnit;
    } else if (unitEntry->value.size() < 2) {
        // Not a Short as the standard has it: the unit is unknown.
        unit = 0;
    } else {
        std::uint16_t first = 0;
        std::memcpy(&first, unitEntry->value.data(), sizeof first);
        // Only the size was checked, not the type. The first two bytes are read in host order: 3
        // stays 3, while 4 becomes 0.
        unit = first >= 1 && first <= 3 ? first : 0;
    }
    return NV_SUCCESS;
}

NVStatus setExifOrientation(TIFFDirectoryHolder& holder, int orientation)
{
    // Checked before the holder, so a bad orientation is reported as such even when the holder is
    // empty.
    if (orientation < 1 || orientation > 8) {
        return NV_BAD_PARAMETER;
    }
    if (!holder) {
        return NV_BAD_CONTEXT;
    }
    // The standard's default orientation is 1, so adding the tag would only enlarge the block.
    if (orientation == 1 && holder->findEntry(TIFF_TAG_ORIENTATION) == nullptr) {
        return NV_SUCCESS;
    }
    return holder->setShort(TIFF_TAG_ORIENTATION, orientation);
}

NVStatus setExifResolution(TIFFDirectoryHolder& holder, float x, float y, int unit)
{
    if (!holder) {
        return NV_BAD_CONTEXT;
    }
    if (NVStatus st = holder->setRational(TIFF_TAG_X_RESOLUTION, x); st != NV_SUCCESS) {
        return st;
    }
    if (NVStatus st = holder->setRational(TIFF_TAG_Y_RESOLUTION, y); st != NV_SUCCESS) {
        return st;
    }
    // Any other unit leaves an existing unit tag as it was and still counts as success.
    if (unit >= 1 && unit <= 3) {
        return holder->setShort(TIFF_TAG_RESOLUTION_UNIT, unit);
    }
    return NV_SUCCESS;
}

NVStatus swapExifPixelDimensions(TIFFDirectoryHolder& holder)
{
    if (!holder) {
        return NV_BAD_CONTEXT;
    }
    TIFFDirectoryEntry* pointer = holder->findEntry(TIFF_TAG_EXIF_IFD);
    // Without an EXIF directory there is nothing to exchange, which is not an error.
    if (pointer == nullptr || !pointer->subDirectory) {
        return NV_SUCCESS;
    }
    TIFFDirectory& exif = *pointer->subDirectory;
    const TIFFDirectoryEntry* width = exif.findEntry(EXIF_TAG_PIXEL_X_DIMENSION);
    const TIFFDirectoryEntry* height = exif.findEntry(EXIF_TAG_PIXEL_Y_DIMENSION);
    if (width != nullptr && height != nullptr) {
        std::unique_ptr<TIFFDirectoryEntry> newWidth;
        std::unique_ptr<TIFFDirectoryEntry> newHeight;
        try {
            // Both replacements are built before the directory changes, because width and height
            // point into it and the first addEntry may replace what they refer to. Running out of
            // memory here therefore leaves the old pair intact. With 4000 by 3000 stored, the new
            // width is 3000 and the new height 4000, each keeping the type of the entry it came
            // from.
            newWidth = firstValueAs(EXIF_TAG_PIXEL_X_DIMENSION, *height);
            newHeight = firstValueAs(EXIF_TAG_PIXEL_Y_DIMENSION, *width);
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
        if (NVStatus st = exif.addEntry(std::move(newWidth)); st != NV_SUCCESS) {
            return st;
        }
        return exif.addEntry(std::move(newHeight));
    }
    // After the turn a lone dimension would describe the wrong side, and there is no partner to
    // take the right value from.
    if (width != nullptr) {
        exif.removeEntry(EXIF_TAG_PIXEL_X_DIMENSION);
    } else if (height != nullptr) {
        exif.removeEntry(EXIF_TAG_PIXEL_Y_DIMENSION);
    }
    return NV_SUCCESS;
}

NVStatus copyOrDefaultRational(TIFFDirectory& target, const TIFFDirectory& source, std::uint16_t tag,
                               double fallback)
{
    // An existing entry is copied without a check of its type; the fallback is used only when the
    // tag is absent.
    if (const TIFFDirectoryEntry* entry = source.findEntry(tag)) {
        return target.addEntryCopy(entry);
    }
    return target.setRational(tag, fallback);
}

NVStatus copyOrDefaultShort(TIFFDirectory& target, const TIFFDirectory& source, std::uint16_t tag, int fallback)
{
    if (const TIFFDirectoryEntry* entry = source.findEntry(tag)) {
        return target.addEntryCopy(entry);
    }
    return target.setShort(tag, fallback);
}

NVStatus buildExifDirectory(TIFFDirectoryHolder& holder, const TIFFDirectory& source)
{
    // Tested before the holder is assigned, so a source without EXIF leaves the holder as it was.
    // Later failures leave a partly filled directory in it.
    if (source.findEntry(TIFF_TAG_EXIF_IFD) == nullptr) {
        return NV_BAD_PARAMETER;
    }
    try {
        // The assignment destroys any directory the holder owned, so `source` must not be that
        // directory.
        holder = std::make_unique<TIFFDirectory>();
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    TIFFDirectory& target = *holder;
    for (std::uint16_t tag : kLeadingTags) {
        // A tag the source lacks is passed on as null, so both loops depend on addEntryCopy
        // accepting null.
        if (NVStatus st = target.addEntryCopy(source.findEntry(tag)); st != NV_SUCCESS) {
            return st;
        }
    }
    if (NVStatus st = copyOrDefaultRational(target, source, TIFF_TAG_X_RESOLUTION, kDefaultResolution);
        st != NV_SUCCESS) {
        return st;
    }
    if (NVStatus st = copyOrDefaultRational(target, source, TIFF_TAG_Y_RESOLUTION, kDefaultResolution);
        st != NV_SUCCESS) {
        return st;
    }
    if (NVStatus st = copyOrDefaultShort(target, source, TIFF_TAG_RESOLUTION_UNIT, kDefaultResolutionUnit);
        st != NV_SUCCESS) {
        return st;
    }
    for (std::uint16_t tag : kTrailingTags) {
        if (NVStatus st = target.addEntryCopy(source.findEntry(tag)); st != NV_SUCCESS) {
            return st;
        }
    }
    return NV_SUCCESS;
}

// With a total of 100, a limit of 60 and removable sizes 30, 25 and 10, the total goes to 70, then
// 45, and the 10 stays. The result tells whether anything was removed, not whether the limit was
// met: directory overhead and entries owning sub-directories remain even when the heap runs empty.
bool trimTIFFDirectoryToSize(TIFFDirectory& directory, std::uint64_t limit)
{
    TrimHeap heap;
    std::uint64_t total = 0;
    collectTrimCandidates(directory, heap, total);
    bool removed = false;
    while (total > limit && !heap.empty()) {
        const TrimCandidate largest = heap.popLargest();
        largest.directory->removeEntry(largest.tag);
        total -= largest.size;
        removed = true;
    }
    return removed;
}

bool trimTIFFDirectory(TIFFDirectoryHolder& holder, std::uint64_t maximumBlockSize)
{
    if (!holder) {
        return false;
    }
    constexpr std::uint64_t kHeaderSize = 8;
    // The comparison prevents unsigned wrap-around: a maximum of 65527 gives 65519, while 8 or
    // less gives 0, which removes every candidate.
    return trimTIFFDirectoryToSize(*holder, maximumBlockSize > kHeaderSize ? maximumBlockSize - kHeaderSize : 0);
}

} // namespace Norvane
