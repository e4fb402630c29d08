/*
 * Walks the subblocks of an image in the order OrderingPipe defines, and scales sizes and
 * rectangles between resolution levels. init builds the ordering and must succeed before reset or
 * advance can yield a subblock; reset zeroes the position and lets advance(0) load the first one.
 * band and subblockNumber then describe the current subblock.
 */
#include "pyrion/coding/QV3SubblockIter.h"

#include <new>

#include "foundation/LevelArithmetic.h"
#include "pyrion/container/PyrionStatus.h"

namespace Norvane {

bool PipeSubblockIter::init(const QV3ImageInfo& info)
{
    // The pointer is kept, not a copy, so info must outlive the iterator.
    m_info = &info;
    if (info.bands == nullptr || info.width <= 0 || info.height <= 0) {
        return false;
    }
    try {
        m_ordering = std::make_unique<OrderingPipe>(info.subblockSizeS, info.levels,
                                                    static_cast<std::uint32_t>(info.height),
                                                    static_cast<std::uint32_t>(info.width));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void PipeSubblockIter::reset()
{
    subblockNumber = 0;
    plane = 0;
    band = 0;
    bitplane = 0;
    m_position = 0;
    advance(0);
}

std::uint8_t PipeSubblockIter::advance(std::uint64_t count)
{
    if (!m_ordering || atEnd()) {
        setEnd();
        return band;
    }
    m_position += count;
    std::uint32_t a = 0;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    if (m_position >= m_info->subblockTotal || !m_ordering->subblockAt(m_position, a, row, column)) {
        setEnd();
        return band;
    }
    band = static_cast<std::uint8_t>(a);
    subblockNumber = m_info->subblockIndex(a, row, column);
    return band;
}

QV3SubblockIter* createSubblockIter(std::uint32_t order)
{
    // The caller owns the result; null means an unknown order or a failed allocation.
    switch (order) {
    case 1: return new (std::nothrow) PipeSubblockIter;
    case 5: return new (std::nothrow) SBCPSubblockIter<0>;
    default: return nullptr;
    }
}

NVStatus levelSize(std::int32_t width, std::int32_t height, std::int32_t level, std::int32_t& outWidth,
                   std::int32_t& outHeight)
{
    // A negative level enlarges, which is where overflow can occur; the outputs are then left
    // unset.
    if (level < 0 && (shiftLeftOverflows(width, level) || shiftLeftOverflows(height, level))) {
        return PYRION_INTEGER_OVERFLOW;
    }
    outWidth = shiftRightCeil(width, level);
    outHeight = shiftRightCeil(height, level);
    return NV_SUCCESS;
}

QV3Rect scaleRectToLevel(const QV3Rect& rect, std::int32_t level)
{
    if (level == 0) {
        return rect;
    }
    QV3Rect out;
    // The size is scaled apart from the corner, so x from 3 to 6 at level 1 becomes 1 to 2, not 1
    // to 3.
    const std::int32_t w = rect.x1 - rect.x0 + 1;
    const std::int32_t h = rect.y1 - rect.y0 + 1;
    out.x0 = shiftRightFloor(rect.x0, level);
    out.y0 = shiftRightFloor(rect.y0, level);
    out.x1 = out.x0 + shiftRightCeil(w, level) - 1;
    out.y1 = out.y0 + shiftRightCeil(h, level) - 1;
    return out;
}

int rectToLevelIfInside(QV3Rect& rect, const QV3Rect& bounds, std::int32_t level)
{
    // rect and bounds are compared before scaling; 1 means rect sticks out and stays unchanged.
    if (rect.x0 < bounds.x0 || rect.y0 < bounds.y0 || rect.x1 > bounds.x1 || rect.y1 > bounds.y1) {
        return 1;
    }
    rect = scaleRectToLevel(rect, level);
    return 0;
}

} // namespace Norvane
