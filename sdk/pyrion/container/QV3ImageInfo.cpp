/*
 * Holds the description of one image, translates it to and from the big-endian body of a header
 * packet, and works out how the image splits into bands and subblocks. computeBandLayout turns
 * size, level count and subblock size into the band table; the subblock methods index that table
 * without checking that it exists, so it has to run first, which readBody does itself.
 * mapRectToLevel and getLevelRect scale rectangles with inclusive corners between resolution
 * levels. The free functions near the end translate colour and sample-type codes, largely through
 * two constant tables where an unknown code yields 0 or false.
 */
#include "pyrion/container/QV3ImageInfo.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/LevelArithmetic.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVUtilException.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ByteOrder.h"

namespace Norvane {

QV3ImageInfo::QV3ImageInfo(const QV3ImageInfo& other) { copyConstruct(other); }

// The plain fields come first because the last two steps depend on them: setPlaneRanges sizes its
// array by planeCount, and the band table is computed again from size, levels and subblockSizeS
// instead of being copied. If either step fails, exception 8 is thrown with the plain fields
// already overwritten.
void QV3ImageInfo::copyConstruct(const QV3ImageInfo& other)
{
    imageNumber = other.imageNumber;
    levels = other.levels;
    width = other.width;
    height = other.height;
    subblockSizeS = other.subblockSizeS;
    planeCount = other.planeCount;
    bitPlanes = other.bitPlanes;
    sampleType = other.sampleType;
    valueMinimum = other.valueMinimum;
    valueMaximum = other.valueMaximum;
    sourceColorCode = other.sourceColorCode;
    storedColorCode = other.storedColorCode;
    colorTransform = other.colorTransform;
    reservedByte = other.reservedByte;
    filterByte = other.filterByte;
    reservedWord = other.reservedWord;
    spare1 = other.spare1;
    spare2 = other.spare2;
    bandCount = other.bandCount;
    subblockTotal = other.subblockTotal;
    region = other.region;
    regionLevel = other.regionLevel;
    regionSet = other.regionSet;
    keyNumbersStored = other.keyNumbersStored;
    keyNumberWidth = other.keyNumberWidth;
    distortionStored = other.distortionStored;
    subblockOrder = other.subblockOrder;
    planeLayout = other.planeLayout;
    if (setPlaneRanges(other.planeRanges.get(), false) != NV_SUCCESS) {
        throw NVUtilException(8);
    }
    if (other.bands && computeBandLayout() != NV_SUCCESS) {
        throw NVUtilException(8);
    }
}

namespace {

// A NaN is unequal even to itself under ==, so nanEqual decides whether two NaNs count as a match.
bool sameFloat(float a, float b, bool nanEqual)
{
    if (std::isnan(a) || std::isnan(b)) {
        return nanEqual && std::isnan(a) && std::isnan(b);
    }
    return a == b;
}

} // namespace

// The band table and subblockTotal are left out, since computeBandLayout derives them from fields
// that are compared.
bool QV3ImageInfo::operator==(const QV3ImageInfo& o) const
{
    if (imageNumber != o.imageNumber || width != o.width || height != o.height || levels != o.levels ||
        planeCount != o.planeCount || bitPlanes != o.bitPlanes || subblockSizeS != o.subblockSizeS ||
        bandCount != o.bandCount || valueMinimum != o.valueMinimum || valueMaximum != o.valueMaximum ||
        sourceColorCode != o.sourceColorCode || storedColorCode != o.storedColorCode ||
        colorTransform != o.colorTransform || reservedByte != o.reservedByte || filterByte != o.filterByte ||
        reservedWord != o.reservedWord || spare1 != o.spare1 || spare2 != o.spare2 || sampleType != o.sampleType ||
        region.x0 != o.region.x0 || region.y0 != o.region.y0 || region.x1 != o.region.x1 ||
        region.y1 != o.region.y1 || regionSet != o.regionSet || regionLevel != o.regionLevel ||
        keyNumbersStored != o.keyNumbersStored || keyNumberWidth != o.keyNumberWidth ||
        distortionStored != o.distortionStored || subblockOrder != o.subblockOrder || planeLayout != o.planeLayout) {
        return false;
    }
    if (planeRanges.get() == o.planeRanges.get()) {
        return true;
    }
    if (!planeRanges || !o.planeRanges) {
        return false;
    }
    // planeCount is known to be equal here, so it bounds both arrays. A NaN in offset or scale
    // makes the descriptions differ, whereas maximum and third match when both are NaN.
    for (std::uint16_t p = 0; p < planeCount; ++p) {
        const QV3PlaneRange& a = planeRanges[p];
        const QV3PlaneRange& b = o.planeRanges[p];
        if (!sameFloat(a.offset, b.offset, false) || !sameFloat(a.scale, b.scale, false) ||
            !sameFloat(a.maximum, b.maximum, true) || !sameFloat(a.third, b.third, true)) {
            return false;
        }
    }
    return true;
}

// Drops the old table first and stores the new one only at the end, so bands is null after a
// failure.
NVStatus QV3ImageInfo::computeBandLayout()
{
    bands.reset();
    if (levels > kMaxLevels) {
        return PYRION_BAD_LEVEL_COUNT;
    }
    if (subblockSizeS == 0) {
        return PYRION_BAD_ARGUMENT;
    }
    // One band for the coarsest level plus four per level: 3 levels give 13 bands.
    bandCount = static_cast<std::uint8_t>(4 * levels + 1);
    // These corners mark a region that has not been set yet; it becomes the whole image.
    if (region.x0 == 0 && region.y0 == 1 && region.x1 == -1 && region.y1 == 0) {
        region = {0, 0, width - 1, height - 1};
    }
    std::unique_ptr<QV3BandInfo[]> table(new (std::nothrow) QV3BandInfo[bandCount]);
    if (!table) {
        return PYRION_OUT_OF_MEMORY;
    }
    std::int64_t w = width;
    std::int64_t h = height;
    auto half = [](std::int64_t v, bool up) { return up ? (v + 1) / 2 : v / 2; };
    // Starting at full size, each pass splits the current size into four bands and goes on with
    // the rounded-up half. Rounded-down and rounded-up halves add up to the size, so no row or
    // column is lost. A 5 by 3 image with one level gives entry 4 as 2x1, 3 as 3x1, 2 as 2x2 and 1
    // as 3x2; entry 0, set after the loop, is 3x2 as well.
    for (std::uint32_t g = levels; g >= 1; --g) {
        table[4 * g] = {static_cast<std::int32_t>(half(w, false)), static_cast<std::int32_t>(half(h, false)), 0, 0};
        table[4 * g - 1] = {static_cast<std::int32_t>(half(w, true)), static_cast<std::int32_t>(half(h, false)), 0, 0};
        table[4 * g - 2] = {static_cast<std::int32_t>(half(w, false)), static_cast<std::int32_t>(half(h, true)), 0, 0};
        table[4 * g - 3] = {static_cast<std::int32_t>(half(w, true)), static_cast<std::int32_t>(half(h, true)), 0, 0};
        w = half(w, true);
        h = half(h, true);
    }
    table[0] = {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 0, 0};
    const std::int64_t s = subblockSizeS;
    std::uint64_t total = 0;
    for (std::uint32_t k = 0; k < bandCount; ++k) {
        const std::int64_t bw = std::max<std::int64_t>(table[k].width, 0);
        const std::int64_t bh = std::max<std::int64_t>(table[k].height, 0);
        // Rounds up so that a partial subblock at the edge counts: a band 130 wide with subblocks
        // of 64 has (130 + 63) / 64 = 3 columns. An empty band gets none.
        const std::uint64_t rows = static_cast<std::uint64_t>((bh + s - 1) / s);
        const std::uint64_t columns = static_cast<std::uint64_t>((bw + s - 1) / s);
        // Subblock numbers are 32-bit in the plane data.
        if (rows * columns > std::numeric_limits<std::uint32_t>::max()) {
            return PYRION_CORRUPT_FILE;
        }
        table[k].subblockRows = static_cast<std::uint32_t>(rows);
        table[k].subblockColumns = static_cast<std::uint32_t>(columns);
        total += rows * columns;
    }
    subblockTotal = total;
    bands = std::move(table);
    return NV_SUCCESS;
}

// Stores a copy of planeCount entries, so planeCount must be set beforehand and ranges must hold
// that many. The old array is released first: a failure leaves no ranges at all, and the argument
// must not point into that array. Null just clears.
NVStatus QV3ImageInfo::setPlaneRanges(const QV3PlaneRange* ranges, bool validate)
{
    planeRanges.reset();
    if (ranges == nullptr) {
        return NV_SUCCESS;
    }
    if (validate) {
        for (std::uint16_t p = 0; p < planeCount; ++p) {
            // The offset serves as the lower end of the range and the scale as its step.
            if (!rangeFitsIn32Bits(ranges[p].scale, ranges[p].offset, ranges[p].maximum, false)) {
                return PYRION_QUANTIZATION_OVERFLOW;
            }
        }
    }
    std::unique_ptr<QV3PlaneRange[]> copy(new (std::nothrow) QV3PlaneRange[planeCount]);
    if (!copy) {
        return NV_OUT_OF_MEMORY;
    }
    std::copy(ranges, ranges + planeCount, copy.get());
    planeRanges = std::move(copy);
    return NV_SUCCESS;
}

std::uint32_t QV3ImageInfo::samplePrecision() const { return qv3SampleTypePrecision(sampleType); }
std::uint32_t QV3ImageInfo::bytesPerSample() const { return qv3SampleTypeBytes(sampleType); }

// Counts the bits needed for the span between the two limits after widening it to include zero:
// 100 to 1000 becomes 0 to 1000 and needs 10 bits, while -5 to 10 spans 15 and needs 4. The 64-bit
// arithmetic has room for the full span of two 32-bit limits. Two zero limits give 0.
std::uint8_t QV3ImageInfo::valueRangeBits() const
{
    const std::int64_t lo = std::min<std::int64_t>(valueMinimum, 0);
    const std::int64_t hi = std::max<std::int64_t>(valueMaximum, 0);
    std::uint64_t span = static_cast<std::uint64_t>(hi - lo);
    std::uint8_t bits = 0;
    while (span != 0) {
        ++bits;
        span >>= 1;
    }
    return bits;
}

// Numbers run row by row and start again at 0 in each band.
std::uint32_t QV3ImageInfo::subblockIndex(std::uint32_t k, std::uint32_t row, std::uint32_t column) const
{
    return row * bands[k].subblockColumns + column;
}

void QV3ImageInfo::subblockPosition(std::uint32_t k, std::uint32_t index, std::uint32_t& row,
                                    std::uint32_t& column) const
{
    // An empty band has no columns; the minimum of 1 avoids a division by zero.
    const std::uint32_t columns = std::max<std::uint32_t>(bands[k].subblockColumns, 1);
    row = index / columns;
    column = index % columns;
}

// The result is in band coordinates and is cut at the band's right and bottom edges. In a band 130
// wide with subblocks of 64, column 2 covers x from 128 to min(192, 130) - 1 = 129.
QV3Rect QV3ImageInfo::subblockRect(std::uint32_t k, std::uint32_t index) const
{
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    subblockPosition(k, index, row, column);
    const std::int64_t s = subblockSizeS;
    const std::int64_t x0 = column * s;
    const std::int64_t y0 = row * s;
    return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
            static_cast<std::int32_t>(std::min<std::int64_t>(x0 + s, bands[k].width) - 1),
            static_cast<std::int32_t>(std::min<std::int64_t>(y0 + s, bands[k].height) - 1)};
}

void QV3ImageInfo::subblockSize(std::uint32_t k, std::uint32_t index, std::int32_t& w, std::int32_t& h) const
{
    const QV3Rect r = subblockRect(k, index);
    w = r.x1 - r.x0 + 1;
    h = r.y1 - r.y0 + 1;
}

// Scales a rectangle by a power of two: a positive level shrinks it, a negative one enlarges it.
// With regionRelative the rectangle is first moved by the region's origin. out is written only on
// success.
NVStatus QV3ImageInfo::mapRectToLevel(std::int8_t level, const QV3Rect& rect, bool regionRelative, QV3Rect& out) const
{
    QV3Rect r = rect;
    std::int32_t clampLevel = level;
    if (regionRelative) {
        r.x0 += region.x0;
        r.x1 += region.x0;
        r.y0 += region.y0;
        r.y1 += region.y0;
        // Region corners are given at regionLevel, so the distance from the full image is the sum
        // of both levels.
        clampLevel = regionLevel + level;
    }
    const std::int32_t w = r.x1 - r.x0 + 1;
    const std::int32_t h = r.y1 - r.y0 + 1;
    if (level < 0 && (shiftLeftOverflows(r.x0, level) || shiftLeftOverflows(r.y0, level) ||
                      shiftLeftOverflows(w, level) || shiftLeftOverflows(h, level))) {
        return PYRION_INTEGER_OVERFLOW;
    }
    QV3Rect result;
    // The corner is rounded down and the size, not the far corner, is rounded up. At level 1, x
    // from 3 to 6 has size 4 and becomes 1 to 2.
    result.x0 = shiftRightFloor(r.x0, level);
    result.y0 = shiftRightFloor(r.y0, level);
    result.x1 = result.x0 + shiftRightCeil(w, level) - 1;
    result.y1 = result.y0 + shiftRightCeil(h, level) - 1;
    if (level < 0) {
        if (shiftLeftOverflows(width, clampLevel) || shiftLeftOverflows(height, clampLevel)) {
            return PYRION_INTEGER_OVERFLOW;
        }
        // Enlarging a size that was once rounded up can overshoot the image. For width 5, a region
        // from 0 to 2 at regionLevel 1 enlarged by level -1 would end at 5; clampLevel is 0, so it
        // is cut to 4.
        result.x1 = std::min(result.x1, shiftRightCeil(width, clampLevel) - 1);
        result.y1 = std::min(result.y1, shiftRightCeil(height, clampLevel) - 1);
    }
    out = result;
    return NV_SUCCESS;
}

// Gives the rectangle of the region or of the whole image at a level. With levelIsAbsolute the
// level counts on from regionLevel, without it from the full image. For regionLevel 2 and level 3
// that means 5 or 3 levels below full size. The region's corners already sit at regionLevel, so
// its branch shifts by 3 or 1, and the whole-image branch by 5 or 3.
NVStatus QV3ImageInfo::getLevelRect(std::int8_t level, bool levelIsAbsolute, bool useRegion, QV3Rect& out) const
{
    std::int32_t l = level;
    if (useRegion) {
        if (!levelIsAbsolute) {
            l -= regionLevel;
        }
        // Starts at zero because mapRectToLevel adds the region's origin.
        const QV3Rect r{0, 0, region.x1 - region.x0, region.y1 - region.y0};
        if (l < INT8_MIN || l > INT8_MAX) {
            return PYRION_INTEGER_OVERFLOW;
        }
        return mapRectToLevel(static_cast<std::int8_t>(l), r, true, out);
    }
    if (levelIsAbsolute) {
        l += regionLevel;
    }
    if (l < INT8_MIN || l > INT8_MAX) {
        return PYRION_INTEGER_OVERFLOW;
    }
    return mapRectToLevel(static_cast<std::int8_t>(l), QV3Rect{0, 0, width - 1, height - 1}, false, out);
}

// Rebuilds the six bits that follow from the fields and passes the other bits through, among them
// kFlagOption.
std::uint64_t QV3ImageInfo::deriveFlags(std::uint64_t flags) const
{
    flags &= ~(kFlagDistortion | kFlagKeyNumbers | kFlagKeyWidth2 | kFlagKeyWidth1 | kFlagRegion | kFlagPlaneRanges);
    if (distortionStored) {
        flags |= kFlagDistortion;
    }
    if (keyNumbersStored) {
        flags |= kFlagKeyNumbers;
        // Two bits together code the key number width: 4 sets both, 2 and 1 set one each, another
        // width sets neither. readBody decodes them the same way.
        if (keyNumberWidth == 4 || keyNumberWidth == 2) {
            flags |= kFlagKeyWidth2;
        }
        if (keyNumberWidth == 1 || keyNumberWidth == 4) {
            flags |= kFlagKeyWidth1;
        }
    }
    if (regionSet) {
        flags |= kFlagRegion;
    }
    if (planeRanges) {
        flags |= kFlagPlaneRanges;
    }
    return flags;
}

// Expects the stream just behind the flags, which the caller has read and passes in. The fixed
// fields go into locals and reach the members only after the last of them was read, so a failure
// before that point changes nothing; a later one leaves the object partly filled.
NVStatus QV3ImageInfo::readBody(NVIOStreamInf& stream, std::uint64_t flags, bool sampleTypeIsPrecision)
{
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::uint8_t lv = 0;
    std::uint16_t planes = 0;
    std::uint8_t bp = 0;
    std::uint16_t s = 0;
    std::uint8_t st = 0;
    std::uint32_t vmin = 0;
    std::uint32_t vmax = 0;
    std::uint8_t src = 0;
    std::uint8_t stored = 0;
    std::uint8_t transform = 0;
    std::uint32_t word = 0;
    std::uint8_t reserved = 0;
    std::uint8_t filter = 0;
    if (!readBigEndian32(stream, w) || !readBigEndian32(stream, h)) {
        return PYRION_READ_ERROR;
    }
    // Sizes are signed in memory; zero or negative ones describe no image.
    if (static_cast<std::int32_t>(w) <= 0 || static_cast<std::int32_t>(h) <= 0) {
        return PYRION_CORRUPT_FILE;
    }
    if (!readByte(stream, lv) || !readBigEndian16(stream, planes)) {
        return PYRION_READ_ERROR;
    }
    if (planes == 0) {
        return PYRION_CORRUPT_FILE;
    }
    if (!readByte(stream, bp)) {
        return PYRION_READ_ERROR;
    }
    if (bp != 32) {
        return PYRION_CORRUPT_FILE;
    }
    if (!readBigEndian16(stream, s)) {
        return PYRION_READ_ERROR;
    }
    if (s == 0) {
        return PYRION_CORRUPT_FILE;
    }
    if (!readByte(stream, st) || !readBigEndian32(stream, vmin) || !readBigEndian32(stream, vmax) ||
        !readByte(stream, src) || !readByte(stream, stored) || !readByte(stream, transform) ||
        !readBigEndian32(stream, word) || !readByte(stream, reserved) || !readByte(stream, filter)) {
        return PYRION_READ_ERROR;
    }
    width = static_cast<std::int32_t>(w);
    height = static_cast<std::int32_t>(h);
    levels = lv;
    planeCount = planes;
    bitPlanes = bp;
    subblockSizeS = s;
    // A precision without a matching type becomes sample type 0.
    sampleType = sampleTypeIsPrecision ? qv3SampleTypeFromPrecision(st) : st;
    valueMinimum = static_cast<std::int32_t>(vmin);
    valueMaximum = static_cast<std::int32_t>(vmax);
    sourceColorCode = src;
    storedColorCode = stored;
    colorTransform = transform;
    reservedWord = word;
    reservedByte = reserved;
    filterByte = filter;
    spare1 = 0;
    spare2 = 0;
    distortionStored = (flags & kFlagDistortion) != 0;
    keyNumbersStored = (flags & kFlagKeyNumbers) != 0;
    keyNumberWidth = 0;
    if (keyNumbersStored) {
        const bool w2 = (flags & kFlagKeyWidth2) != 0;
        const bool w1 = (flags & kFlagKeyWidth1) != 0;
        keyNumberWidth = (w2 && w1) ? 4 : w2 ? 2 : w1 ? 1 : 0;
    }
    // Has to run before the region is read: it sets an unset region to the whole image, which then
    // stands when the flags announce no region.
    NVStatus status = computeBandLayout();
    if (status != NV_SUCCESS) {
        return status;
    }
    if ((flags & kFlagRegion) != 0) {
        std::uint32_t r[4];
        for (std::uint32_t& v : r) {
            if (!readBigEndian32(stream, v)) {
                return PYRION_READ_ERROR;
            }
        }
        if (!readByte(stream, regionLevel)) {
            return PYRION_READ_ERROR;
        }
        region = {static_cast<std::int32_t>(r[0]), static_cast<std::int32_t>(r[1]), static_cast<std::int32_t>(r[2]),
                  static_cast<std::int32_t>(r[3])};
    }
    // Decided by the values, not by the flag: a stored region that covers the whole image at level
    // 0 counts as not set.
    regionSet = regionLevel != 0 || region.x0 != 0 || region.y0 != 0 || region.x1 != width - 1 ||
                region.y1 != height - 1;
    if ((flags & kFlagPlaneRanges) != 0) {
        std::unique_ptr<QV3PlaneRange[]> ranges(new (std::nothrow) QV3PlaneRange[planeCount]);
        if (!ranges) {
            return PYRION_OUT_OF_MEMORY;
        }
        // Just scale and offset are in the stream, in that order; the other members of a range
        // keep their initial values.
        for (std::uint16_t p = 0; p < planeCount; ++p) {
            if (!readFloat32BE(stream, ranges[p].scale) || !readFloat32BE(stream, ranges[p].offset)) {
                return PYRION_READ_ERROR;
            }
            // Every sample is computed from these two; a non-finite one would
            // turn the whole plane into NaN or infinity.
            if (!std::isfinite(ranges[p].scale) || !std::isfinite(ranges[p].offset)) {
                return PYRION_CORRUPT_FILE;
            }
        }
        planeRanges = std::move(ranges);
    }
    return NV_SUCCESS;
}

// Writes the flags too, unlike readBody, which gets them from its caller. The flags should come
// from deriveFlags, because they alone decide whether a region follows. After an error the stream
// may already hold part of the body.
NVStatus QV3ImageInfo::writeBody(NVIOStreamInf& stream, std::uint64_t flags, bool sampleTypeIsPrecision) const
{
    const std::uint32_t st = sampleTypeIsPrecision ? qv3SampleTypePrecision(sampleType) : sampleType;
    if (!writeUInt64BE(stream, flags) || !writeBigEndian32(stream, static_cast<std::uint32_t>(width)) ||
        !writeBigEndian32(stream, static_cast<std::uint32_t>(height)) || !writeByte(stream, levels) ||
        !writeBigEndian16(stream, planeCount) || !writeByte(stream, bitPlanes) ||
        !writeBigEndian16(stream, subblockSizeS) || !writeByte(stream, static_cast<std::uint8_t>(st)) ||
        !writeBigEndian32(stream, static_cast<std::uint32_t>(valueMinimum)) ||
        !writeBigEndian32(stream, static_cast<std::uint32_t>(valueMaximum)) ||
        !writeByte(stream, static_cast<std::uint8_t>(sourceColorCode)) ||
        !writeByte(stream, static_cast<std::uint8_t>(storedColorCode)) ||
        !writeByte(stream, static_cast<std::uint8_t>(colorTransform)) || !writeBigEndian32(stream, reservedWord) ||
        !writeByte(stream, static_cast<std::uint8_t>(reservedByte)) ||
        !writeByte(stream, static_cast<std::uint8_t>(filterByte))) {
        return PYRION_WRITE_ERROR;
    }
    if ((flags & kFlagRegion) != 0) {
        if (!writeBigEndian32(stream, static_cast<std::uint32_t>(region.x0)) ||
            !writeBigEndian32(stream, static_cast<std::uint32_t>(region.y0)) ||
            !writeBigEndian32(stream, static_cast<std::uint32_t>(region.x1)) ||
            !writeBigEndian32(stream, static_cast<std::uint32_t>(region.y1)) || !writeByte(stream, regionLevel)) {
            return PYRION_WRITE_ERROR;
        }
    }
    // A set option flag ends the write here, with the fixed fields and the region already in the
    // stream.
    if ((flags & kFlagOption) != 0) {
        return PYRION_NOTREACHED;
    }
    if ((flags & kFlagPlaneRanges) != 0 && planeRanges) {
        for (std::uint16_t p = 0; p < planeCount; ++p) {
            if (!writeFloat32BE(stream, planeRanges[p].scale) || !writeFloat32BE(stream, planeRanges[p].offset)) {
                return PYRION_WRITE_ERROR;
            }
        }
    }
    return NV_SUCCESS;
}

// Clears the bits worth 64 and 128, so 72 and 136 both give 8.
std::uint32_t qv3ColorBase(std::uint32_t code) { return code & ~0xC0u; }

namespace {

struct ColorRow {
    std::uint32_t code;
    NVIColorSpace colorSpace;
    std::uint32_t bands;
};

// Adding 64 or 128 to a base code gives a variant with one more band: 8 has 3, 72 and 136 have 4.
// Row order matters for the search by colour space, which takes the first match: 0x10303 stands
// under both 72 and 4 and yields 72.
constexpr ColorRow kColorRows[] = {
    {1, 0x0101, 1},    {5, 0xFF01, 1},    {8, 0x0303, 3},    {9, 0x0403, 4},    {10, 0x0301, 3},
    {11, 0x0402, 4},   {12, 0x0401, 4},   {72, 0x10303, 4},  {4, 0x10303, 4},   {65, 0x10101, 2},
    {69, 0x1FF01, 2},  {73, 0x10403, 5},  {74, 0x10301, 4},  {75, 0x10402, 5},  {76, 0x10401, 5},
    {129, 0x30101, 2}, {133, 0x3FF01, 2}, {136, 0x30303, 4}, {137, 0x30403, 5}, {138, 0x30301, 4},
    {139, 0x30402, 5}, {140, 0x30401, 5},
};

// The precision differs from the bit count for signed and float types, for example 15 for the
// signed 16-bit type. A dataType of 0 means that the sample type has no counterpart there.
struct SampleRow {
    std::uint32_t bits;
    std::uint32_t precision;
    NVIDataType dataType;
    bool signedOrFloat;
};

// Indexed by sample-type code 0 to 14; code 0 has no meaning.
constexpr SampleRow kSampleRows[] = {
    {0, 0, 0, false},   {8, 0, 0, false},   {16, 0, 0, false},  {24, 0, 0, false},  {32, 0, 0, false},
    {8, 8, 1, false},   {8, 7, 2, true},    {16, 16, 3, false}, {16, 15, 4, true},  {32, 32, 5, false},
    {32, 31, 6, true},  {64, 64, 0, false}, {64, 63, 0, true},  {32, 24, 7, true},  {64, 48, 0, true},
};

// Returns null for type 0 and for types past the table, which the callers turn into 0 or false.
const SampleRow* sampleRow(std::uint32_t type)
{
    return type < sizeof kSampleRows / sizeof kSampleRows[0] && type != 0 ? &kSampleRows[type] : nullptr;
}

} // namespace

std::uint32_t qv3ColorBandCount(std::uint32_t code)
{
    for (const ColorRow& row : kColorRows) {
        if (row.code == code) {
            return row.bands;
        }
    }
    return 0;
}

bool qv3ColorHasAlpha(std::uint32_t code) { return code >= 64; }

std::uint32_t qv3ColorCodeFromColorSpace(NVIColorSpace colorSpace)
{
    for (const ColorRow& row : kColorRows) {
        if (row.colorSpace == colorSpace) {
            return row.code;
        }
    }
    return 0;
}

NVIColorSpace qv3ColorSpaceFromColorCode(std::uint32_t code)
{
    for (const ColorRow& row : kColorRows) {
        if (row.code == code) {
            return row.colorSpace;
        }
    }
    return 0;
}

std::uint32_t qv3SampleTypeBits(std::uint32_t type)
{
    const SampleRow* row = sampleRow(type);
    return row != nullptr ? row->bits : 0;
}

std::uint32_t qv3SampleTypePrecision(std::uint32_t type)
{
    const SampleRow* row = sampleRow(type);
    return row != nullptr ? row->precision : 0;
}

// Rounds up to whole bytes.
std::uint32_t qv3SampleTypeBytes(std::uint32_t type) { return (qv3SampleTypeBits(type) + 7) / 8; }

bool qv3SampleTypeIsSignedOrFloat(std::uint32_t type)
{
    const SampleRow* row = sampleRow(type);
    return row != nullptr && row->signedOrFloat;
}

std::uint32_t qv3SampleTypeFromDataType(NVIDataType dataType)
{
    for (std::uint32_t type = 1; type < sizeof kSampleRows / sizeof kSampleRows[0]; ++type) {
        // Rows without a data type are skipped, so that data type 0 gives 0 and not the first such
        // row.
        if (kSampleRows[type].dataType != 0 && kSampleRows[type].dataType == dataType) {
            return type;
        }
    }
    return 0;
}

NVIDataType qv3DataTypeFromSampleType(std::uint32_t type)
{
    const SampleRow* row = sampleRow(type);
    return row != nullptr ? row->dataType : 0;
}

// Inverse of qv3SampleTypePrecision for types 5 to 14, whose precisions are all different. Types 1
// to 4 share precision 0 and come back as 0.
std::uint32_t qv3SampleTypeFromPrecision(std::uint32_t precision)
{
    switch (precision) {
    case 7: return 6;
    case 8: return 5;
    case 15: return 8;
    case 16: return 7;
    case 24: return 13;
    case 31: return 10;
    case 32: return 9;
    case 48: return 14;
    case 63: return 12;
    case 64: return 11;
    default: return 0;
    }
}

// Checks that the number of steps between minimum and maximum leaves 4 spare bits in a 32-bit
// value, or 6 when wide is set. The negated comparison also rejects NaN limits.
bool rangeFitsIn32Bits(double scale, double minimum, double maximum, bool wide)
{
    if (!(minimum <= maximum) || !std::isfinite(scale) || !std::isfinite(minimum) || !std::isfinite(maximum)) {
        return false;
    }
    // Rounds to the nearest step count. A zero scale gives infinity or NaN and is refused below,
    // as is a negative count from a negative scale.
    const double n = std::floor((maximum - minimum) / scale + 0.5);
    if (!std::isfinite(n)) {
        return false;
    }
    if (n < 0.0) {
        return false;
    }
    if (n <= 1.0) {
        return true;
    }
    // For a range of 0 to 1000 and scale 0.5, n is 2000 and b is 11; 11 + 4 fits. The largest n
    // accepted is 2^28, or 2^26 when wide.
    const double b = std::ceil(std::log2(n));
    return b + (wide ? 6 : 4) <= 32;
}

// Finds the smallest n for which 2^(n + 2) reaches the shorter side, so that n halvings bring that
// side down to 4 or less: 512 gives 7, 513 gives 8. Sides up to 4, including zero and negative
// ones, give 0. For 32-bit sizes the loop ends at 29 at the latest.
std::uint8_t defaultLevelCount(std::int32_t w, std::int32_t h)
{
    const std::int64_t m = std::min(w, h);
    if (m <= 4) {
        return 0;
    }
    std::uint8_t n = 0;
    while (n < 62 && (std::int64_t{1} << (n + 2)) < m) {
        ++n;
    }
    return n;
}

} // namespace Norvane
