/*
 * Turns three integer planes into one luma-like and two difference planes and back, and decides
 * which transform code fits a pair of colour codes. The forward step is a chain of rounded
 * additions in which each addend depends only on values the inverse can rebuild, so the inverse
 * subtracts the same addends in the opposite order and recovers the input exactly. Both directions
 * use 32-bit products for small differences and 64-bit ones otherwise, with equal results. The
 * factory picks the direction from its flag, not from the transform code.
 */
#include "pyrion/coding/QV3ColorTransformSupport.h"

#include <cstdlib>
#include <new>

#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

namespace {

// floor((v + 8192) / 16384): a Q14 product rounded to nearest, ties upward.
inline std::int32_t rnd(std::int64_t v) { return static_cast<std::int32_t>((v + 8192) >> 14); }

// Beyond the fast path the products are formed in 64 bits, which gives the
// results of exact integer arithmetic.
inline std::int64_t rnd64(std::int64_t v) { return (v + 8192) >> 14; }

// Limit on r - g and b - g for 32-bit products. At the limit the first sum reaches 35748 * 19911 =
// 711778428, and t1 grows to 47425, giving 19309 * 47425 = 915729325, still below 2^31.
constexpr std::int32_t kFastForward = 19911;
// The matching limit on i and q: t1p is at most 22624 + 18876 = 41500, and 19309 * 41500 =
// 801323500 still fits.
constexpr std::int32_t kFastInverse = 18876;
// Beyond this the sums of the fast path could leave 32 bits.
constexpr std::int32_t kLarge = 1 << 29;

} // namespace

// Works on differences from g, so grey (v, v, v) becomes (v, 0, 0). For (100, 50, 20), t1 and t2
// start at 50 and -30, g1 is 50 - 79 = -29, t1 becomes 91 and t2 77, and the result is (62, 77,
// 1).
void QV3ColorTransformSupport::RGB2YIQ::forward(std::int32_t& r, std::int32_t& g, std::int32_t& b)
{
    // The differences are taken in 64 bits because two 32-bit samples can differ by more than 32
    // bits hold.
    const std::int64_t d1 = std::int64_t{r} - g;
    const std::int64_t d2 = std::int64_t{b} - g;
    if (d1 >= -kFastForward && d1 <= kFastForward && d2 >= -kFastForward && d2 <= kFastForward && g > -kLarge &&
        g < kLarge) {
        std::int32_t t1 = static_cast<std::int32_t>(d1);
        std::int32_t t2 = static_cast<std::int32_t>(d2);
        const std::int32_t g1 = g + rnd(24279 * t2 - 11469 * t1);
        t1 += rnd(-22640 * t2);
        t2 += rnd(19309 * t1);
        r = g1 + t1;
        g = t2;
        b = rnd(19637 * t2) - t1;
        return;
    }
    const std::int64_t wideT1 = d1;
    const std::int64_t wideT2 = d2;
    const std::int64_t g1 = g + rnd64(24279 * wideT2 - 11469 * wideT1);
    const std::int64_t t1p = wideT1 + rnd64(-22640 * wideT2);
    const std::int64_t t2p = wideT2 + rnd64(19309 * t1p);
    r = static_cast<std::int32_t>(g1 + t1p);
    g = static_cast<std::int32_t>(t2p);
    b = static_cast<std::int32_t>(rnd64(19637 * t2p) - t1p);
}

void QV3ColorTransformSupport::YIQ2RGB::inverse(std::int32_t& y, std::int32_t& i, std::int32_t& q)
{
    if (y == 0 && i == 0 && q == 0) {
        return;
    }
    if (i >= -kFastInverse && i <= kFastInverse && q >= -kFastInverse && q <= kFastInverse && y > -kLarge &&
        y < kLarge) {
        // Undoes the forward steps last to first: t2 must be restored before t1, and both before
        // g. From (62, 77, 1) come g1 = -29, t1p = 91, t2 = -30, t1 = 50 and g = 50, which gives
        // back (100, 50, 20).
        const std::int32_t g1 = q + y - rnd(19637 * i);
        const std::int32_t t1p = y - g1;
        const std::int32_t t2 = i - rnd(19309 * t1p);
        const std::int32_t t1 = t1p - rnd(-22640 * t2);
        const std::int32_t g = g1 - rnd(24279 * static_cast<std::int64_t>(t2) - 11469 * static_cast<std::int64_t>(t1));
        y = t1 + g;
        i = g;
        q = t2 + g;
        return;
    }
    const std::int64_t g1 = std::int64_t{q} + y - rnd64(19637 * std::int64_t{i});
    const std::int64_t t1p = y - g1;
    const std::int64_t t2 = i - rnd64(19309 * t1p);
    const std::int64_t t1 = t1p - rnd64(-22640 * t2);
    const std::int64_t g = g1 - rnd64(24279 * t2 - 11469 * t1);
    y = static_cast<std::int32_t>(t1 + g);
    i = static_cast<std::int32_t>(g);
    q = static_cast<std::int32_t>(t2 + g);
}

void QV3ColorTransformSupport::RGB2YIQ::apply(std::int32_t* p0, std::int32_t* p1, std::int32_t* p2,
                                              std::int32_t stride, std::int32_t offset, std::int32_t columns,
                                              std::int32_t rows) const
{
    for (std::int32_t r = 0; r < rows; ++r) {
        // The row offset is widened before multiplying, so a large row times stride does not
        // overflow 32 bits.
        const std::ptrdiff_t base = offset + static_cast<std::ptrdiff_t>(r) * stride;
        for (std::int32_t c = 0; c < columns; ++c) {
            forward(p0[base + c], p1[base + c], p2[base + c]);
        }
    }
}

void QV3ColorTransformSupport::YIQ2RGB::apply(std::int32_t* p0, std::int32_t* p1, std::int32_t* p2,
                                              std::int32_t stride, std::int32_t offset, std::int32_t columns,
                                              std::int32_t rows) const
{
    for (std::int32_t r = 0; r < rows; ++r) {
        const std::ptrdiff_t base = offset + static_cast<std::ptrdiff_t>(r) * stride;
        for (std::int32_t c = 0; c < columns; ++c) {
            inverse(p0[base + c], p1[base + c], p2[base + c]);
        }
    }
}

int QV3ColorTransformSupport::chooseTransform(std::uint32_t sourceColorCode, std::uint32_t storedColorCode)
{
    const std::uint32_t source = qv3ColorBase(sourceColorCode);
    const std::uint32_t stored = qv3ColorBase(storedColorCode);
    if (source < 1 || source > 16 || stored < 1 || stored > 16) {
        return -1;
    }
    // Equal codes are settled first; any pair not listed below falls through to 0, which
    // isTransformValid rejects.
    if (source == stored) {
        return 1;
    }
    if ((source == 5 || source == 10) && stored == 8) {
        return 10;
    }
    if (source == 11 && stored == 9) {
        return 13;
    }
    return 0;
}

bool QV3ColorTransformSupport::isTransformValid(std::uint32_t sourceColorCode, std::uint32_t storedColorCode,
                                                std::uint32_t transform)
{
    const std::uint32_t source = qv3ColorBase(sourceColorCode);
    const std::uint32_t stored = qv3ColorBase(storedColorCode);
    switch (transform) {
    // Codes 4 and 7 are the opposite directions of 10 and 13, so their source and stored colours
    // are swapped.
    case 1: return source == stored || source == 5 || stored == 5;
    case 4: return source == 8 && (stored == 10 || stored == 5);
    case 7: return source == 9 && stored == 11;
    case 10: return (source == 10 || source == 5) && stored == 8;
    case 13: return source == 11 && stored == 9;
    default: return false;
    }
}

QV3ColorTransformSupport::Transformer* QV3ColorTransformSupport::createTransformer(const QV3ImageInfo& info,
                                                                                   bool inverse,
                                                                                   const QV3PlaneSelection* selection)
{
    const std::uint32_t code = info.colorTransform;
    if (code != 4 && code != 7 && code != 10 && code != 13) {
        return nullptr;
    }
    if (info.planeCount < 3) {
        return nullptr;
    }
    // A selection as large as the image counts as complete and its bits are not looked at. For a
    // smaller one the null test must come first, since isSelected dereferences bits.
    if (selection != nullptr && selection->count != info.planeCount &&
        (selection->bits == nullptr || !selection->isSelected(0) || !selection->isSelected(1) ||
         !selection->isSelected(2))) {
        return nullptr;
    }
    // The caller owns the returned object; a failed allocation yields null.
    if (inverse) {
        return new (std::nothrow) YIQ2RGB;
    }
    return new (std::nothrow) RGB2YIQ;
}

} // namespace Norvane
