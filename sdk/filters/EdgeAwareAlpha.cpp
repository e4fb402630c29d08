/*
 * Decides which pixels of a strip match a key colour and writes the answer as alpha.
 * beginEdgeAwareRead comes first: it sizes and fills a bordered buffer and opens the source read.
 * Then, for each strip from the top down, fetchEdgeAwareStrip slides the buffer and reads the new
 * rows, and detectEdgeAwareAlpha classifies the pixels and cleans up the result without changing
 * the state. The three share EdgeAwareBorderState, whose heldFirst, heldLast and nextRow tie
 * buffer rows to image rows.
 */
#include "filters/EdgeAwareAlpha.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "pipeline/NVIImageStage.h"
#include "foundation/NVUtilException.h"
#include "filters/SampleTypeDispatch.h"

namespace Norvane {

namespace {

constexpr NVStatus kUnsupportedDataType = 50201;
constexpr std::int32_t kMargin = EdgeAwareBorderState::kMargin;
// The clean-up reaches this far beyond the detection of a pixel.
constexpr std::int32_t kCleanUpReach = kMargin - 1;

// Fills rows [first, first + count) of the buffer with the fill pixel (zero without one).
NVStatus fillRows(const EdgeAwareBorderState& state, std::uint32_t first, std::uint32_t count)
{
    if (count == 0) {
        return NV_SUCCESS;
    }
    // A window onto the state's buffer, so filling it fills those rows in place.
    NVISceneBuffer rows(*state.buffer, 0, first, state.buffer->getNumCols(), count);
    if (!state.fill) {
        rows.zeroData();
        return NV_SUCCESS;
    }
    return rows.fill(*state.fill);
}

// A new owned buffer of the rows, the held rows copied to its top and the
// rest filled.
NVStatus growBuffer(EdgeAwareBorderState& state, std::uint32_t rows)
{
    // The held rows must already start at buffer row 0, and heldFirst and heldLast must describe
    // them, because the copy takes them from the top. This reference ends with the old buffer when
    // state.buffer is replaced below.
    const NVISceneBuffer& old = *state.buffer;
    auto grown = std::make_unique<NVISceneBuffer>(old.getPixelProps(), old.getNumCols(), rows);
    const std::int32_t held = std::max(state.heldLast - state.heldFirst + 1, 0);
    for (std::uint16_t b = 0; b < old.getNumBands(); ++b) {
        // Whole stored rows are copied in one block, which relies on both buffers having the same
        // total column count; they are built with the same pixel properties and columns.
        const std::size_t bytes = std::size_t(old.getTotalNumCols()) * old.getPixelProps().getSample(b).getNumBytes();
        std::memcpy(grown->getBandData(b), old.getBandData(b), bytes * std::uint32_t(held));
    }
    state.buffer = std::move(grown);
    return fillRows(state, std::uint32_t(held), rows - std::uint32_t(held));
}

// The type for sums and differences of samples. Unsigned samples would wrap on 10 - 20, and nine
// 16-bit samples add up to as much as 589815, which needs 32 bits; 32-bit samples need 64.
template <class T>
using Wide = std::conditional_t<std::is_floating_point_v<T>, T,
                                std::conditional_t<(sizeof(T) <= 2), std::int32_t, std::int64_t>>;

template <class T>
T typeMin()
{
    // Floating alpha runs from 0 to 1, not over the type's limits. For signed integers the minimum
    // is negative, such as -128 for 8 bits.
    return std::is_floating_point_v<T> ? T(0) : std::numeric_limits<T>::lowest();
}

template <class T>
T typeMax()
{
    return std::is_floating_point_v<T> ? T(1) : std::numeric_limits<T>::max();
}

// Builds a mask larger than the strip, classifies its pixels, cleans it up and copies out the
// middle. T is the sample type of key and buffer as well as of the alpha. Columns are counted from
// state.x0, so the strip must begin at the scene's left edge.
template <class T>
NVStatus detect(const EdgeAwareBorderState& state, const NVIScene& strip, const NVIPixel& key, double tolerance,
                void* alphaOut, std::size_t alphaStride)
{
    using V = Wide<T>;
    const NVISceneBuffer& buffer = *state.buffer;
    const std::uint16_t bands = key.getNumBands();
    if (buffer.getNumBands() != bands) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    for (std::uint16_t b = 0; b < bands; ++b) {
        // Both sides are read as T below, so a differing type would misread the samples.
        if (buffer.getPixelProps().getSample(b).getDataType() != key.getSample(b).getDataType()) {
            return NVI_DATA_TYPE_IMPEDANCE;
        }
    }
    const std::int32_t cols = strip.getNumCols();
    const std::int32_t rows = strip.getNumRows();
    const std::int32_t s0 = strip.getUpperLeftRow();
    if (cols <= 0 || rows <= 0) {
        return NV_SUCCESS;
    }
    // The detection covers the strip and the reach of the clean-up.
    const std::int32_t mCols = cols + 2 * kCleanUpReach;
    // A strip of 100 x 16 pixels gets a mask of 108 x 24. The 3 x 3 neighbourhoods add one more
    // pixel on each side, hence the + 2 in the check below, which asks for a buffer of at least
    // 110 x 26.
    const std::int32_t mRows = rows + 2 * kCleanUpReach;
    const std::int32_t mFirstCol = state.x0 - kCleanUpReach;
    const std::int32_t mFirstRow = s0 - kCleanUpReach;
    // Fails unless the buffer was last positioned for this very strip, so fetchEdgeAwareStrip has
    // to run before each new strip.
    if (std::uint32_t(mCols + 2) > buffer.getNumCols() || std::uint32_t(mRows + 2) > buffer.getNumRows() ||
        state.heldFirst != s0 - kMargin) {
        return NV_BAD_CONTEXT;
    }

    V t;
    V half;
    V twice;
    if constexpr (std::is_floating_point_v<T>) {
        t = static_cast<V>(tolerance);
        half = t * V(0.5);
        twice = t * V(2);
    } else {
        const double limit = double(std::numeric_limits<T>::max());
        // Integer samples use whole thresholds: a tolerance of 5.8 gives t = 5, half = 2 and twice
        // = 10. Clamping first keeps the cast defined for negative or huge tolerances.
        t = static_cast<V>(std::clamp(std::trunc(tolerance), 0.0, limit));
        half = t / 2;
        twice = 2 * t;
    }
    std::vector<V> keys(bands);
    std::vector<const T*> planes(bands);
    for (std::uint16_t b = 0; b < bands; ++b) {
        T k;
        std::memcpy(&k, key.getSample(b).getValueAddr(), sizeof k);
        keys[b] = static_cast<V>(k);
        planes[b] = static_cast<const T*>(buffer.getBandData(b));
    }
    const std::ptrdiff_t stride = buffer.getTotalNumCols();
    const T lo = typeMin<T>();
    const T hi = typeMax<T>();

    // Mask pixels outside the image keep this value, but the loops and windows below stay inside
    // the image and do not read them.
    std::vector<T> m(std::size_t(mCols) * mRows, lo);
    std::vector<T> n(m.size(), lo);
    // M's pixels inside the image.
    const std::int32_t iFirst = std::max(0, -mFirstCol);
    const std::int32_t iLast = std::min(mCols - 1, state.imageCols - 1 - mFirstCol);
    const std::int32_t jFirst = std::max(0, -mFirstRow);
    const std::int32_t jLast = std::min(mRows - 1, state.imageRows - 1 - mFirstRow);
    const auto absolute = [](V v) { return v < V(0) ? V(-v) : v; };

    for (std::int32_t j = jFirst; j <= jLast; ++j) {
        for (std::int32_t i = iFirst; i <= iLast; ++i) {
            bool reject = false;
            // One rejecting band is enough to make the pixel a non-key pixel; a key pixel has to
            // pass in each band.
            for (std::uint16_t b = 0; b < bands && !reject; ++b) {
                // The mask starts one pixel inside the buffer, so mask (i, j) is buffer (i + 1, j
                // + 1) and its eight neighbours are in the buffer even at the mask's edge.
                const T* p = planes[b] + (j + 1) * stride + (i + 1);
                const V v = p[0];
                const V k = keys[b];
                const V d = absolute(V(v - k));
                // With t = 10, a distance above 20 rejects at once and one below 5 passes this
                // band at once. Distances from 5 to 20 are left to the neighbourhood.
                if (d > twice) {
                    reject = true;
                    break;
                }
                if (d < half) {
                    continue;
                }
                const V UL = p[-stride - 1], U = p[-stride], UR = p[-stride + 1];
                const V L = p[-1], R = p[1];
                const V DL = p[stride - 1], D = p[stride], DR = p[stride + 1];
                // The distance of the 3 x 3 mean from the key. A noisy pixel whose surroundings
                // average close to the key passes the band here.
                const V e = absolute(V((UL + U + UR + L + v + R + DL + D + DR) / V(9) - k));
                if (e < half) {
                    continue;
                }
                const V gx = (UR + V(2) * R + DR) - (UL + V(2) * L + DL);
                const V gy = (DL + V(2) * D + DR) - (UL + V(2) * U + UR);
                // Dividing by 8 turns the Sobel sums into a slope per pixel: a ramp rising by 3
                // per column gives gx = 24 and g = 3.
                const V g = (absolute(gx) + absolute(gy)) / V(8);
                // A gradient that is small against the mean's distance means no clear edge, so the
                // plain tolerance decides. With t = 10 and e = 15 the limit is 10: at g = 9, a
                // distance of 12 rejects and one of 8 passes.
                if (g < (V(2) * e) / V(3)) {
                    reject = d > t;
                } else {
                    reject = (UL + UR + DL + D - V(4) * v) / V(2) > V(0);
                }
            }
            m[std::size_t(j) * mCols + i] = reject ? hi : lo;
        }
    }

    // 3 x 3 minimum or maximum, the window cut at the image's edges.
    const auto morph = [&](const std::vector<T>& in, std::vector<T>& out, bool dilate) {
        for (std::int32_t j = jFirst; j <= jLast; ++j) {
            const std::int32_t j0 = std::max(j - 1, jFirst), j1 = std::min(j + 1, jLast);
            for (std::int32_t i = iFirst; i <= iLast; ++i) {
                const std::int32_t i0 = std::max(i - 1, iFirst), i1 = std::min(i + 1, iLast);
                T value = in[std::size_t(j) * mCols + i];
                for (std::int32_t y = j0; y <= j1; ++y) {
                    for (std::int32_t x = i0; x <= i1; ++x) {
                        const T w = in[std::size_t(y) * mCols + x];
                        value = dilate ? std::max(value, w) : std::min(value, w);
                    }
                }
                out[std::size_t(j) * mCols + i] = value;
            }
        }
    };
    // Minimum then maximum removes non-key specks too small to hold a 3 x 3 block; maximum then
    // minimum fills key-coloured holes of that kind. Swapping the pairs changes the result. Each
    // pass looks one pixel further, which makes up the reach of four, and the even number of
    // passes leaves the result in m.
    morph(m, n, false);
    morph(n, m, true);
    morph(m, n, true);
    morph(n, m, false);

    T* alpha = static_cast<T*>(alphaOut);
    for (std::int32_t r = 0; r < rows; ++r) {
        // The outer four rows and columns are dropped. Windows there were cut by the mask's edge
        // even where the image goes on, and that error moves inward by one pixel per pass.
        const T* from = m.data() + std::size_t(r + kCleanUpReach) * mCols + kCleanUpReach;
        std::copy(from, from + cols, alpha + std::size_t(r) * alphaStride);
    }
    return NV_SUCCESS;
}

} // namespace

// Resets the geometry and the buffer for a new scene. For columns 2 to 101 of a 1000-column image,
// the buffer covers columns -3 to 106, 110 in all, while the source read covers 0 to 106.
NVStatus beginEdgeAwareRead(EdgeAwareBorderState& state, NVIImageStage& source, const NVIScene& scene,
                            std::uint32_t stripHeight, bool& readBegun)
{
    readBegun = false;
    const NVIGeomRect rect = scene.getGeomRect();
    state.magnification = scene.getMagnification();
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (const NVStatus status = source.getDimsAtMag(state.magnification, width, height)) {
        return status;
    }
    // The limit leaves room to add the margin to an image size in 32 bits. A scene with reversed
    // corners is refused.
    if (width > std::uint32_t(std::numeric_limits<std::int32_t>::max() - kMargin) ||
        height > std::uint32_t(std::numeric_limits<std::int32_t>::max() - kMargin) || rect.x1 < rect.x0 ||
        rect.y1 < rect.y0) {
        return NVI_INVALID_SCENE;
    }
    state.imageCols = std::int32_t(width);
    state.imageRows = std::int32_t(height);
    state.x0 = rect.x0;
    state.x1 = rect.x1;
    state.heldFirst = rect.y0 - kMargin;
    // An end just before the start means that no rows are held yet, so the first fetch treats all
    // the rows it needs as new.
    state.heldLast = state.heldFirst - 1;
    // Counted in 64 bits so that an oversized scene fails the check below instead of wrapping to a
    // small buffer. A strip height of 0 counts as 1.
    const std::uint64_t cols = std::uint64_t(rect.x1) - rect.x0 + 1 + 2 * kMargin;
    const std::uint64_t rows = std::uint64_t(std::max<std::uint32_t>(stripHeight, 1)) + 2 * kMargin;
    if (cols > std::numeric_limits<std::uint32_t>::max() || rows > std::numeric_limits<std::uint32_t>::max()) {
        return NVI_INVALID_SCENE;
    }
    try {
        const NVIPixel* noData = source.getNoDataPixel();
        state.fill.reset(noData ? new NVIPixel(*noData) : nullptr);
        state.buffer = std::make_unique<NVISceneBuffer>(source.getPixelProps(), std::uint32_t(cols),
                                                        std::uint32_t(rows));
        // Filling the whole buffer matters for the columns beside the image: later reads write
        // just the columns inside it, so the fill set here stays in place from strip to strip.
        if (const NVStatus status = fillRows(state, 0, std::uint32_t(rows))) {
            return status;
        }
    } catch (...) {
        return statusFromException();
    }
    state.readFirstCol = std::max(rect.x0 - kMargin, 0);
    state.readLastCol = std::min(rect.x1 + kMargin, state.imageCols - 1);
    state.readFirstRow = std::max(rect.y0 - kMargin, 0);
    state.readLastRow = std::min(rect.y1 + kMargin, state.imageRows - 1);
    state.nextRow = state.readFirstRow;
    // Even with its border the scene misses the image, so there is nothing to read and readBegun
    // stays false.
    if (state.readFirstCol > state.readLastCol || state.readFirstRow > state.readLastRow) {
        return NV_SUCCESS;
    }
    // One read covers the whole bordered scene; the strips then take their rows from it in turn.
    const NVIScene bordered(state.readFirstCol, state.readFirstRow, state.readLastCol - state.readFirstCol + 1,
                            state.readLastRow - state.readFirstRow + 1, state.magnification);
    const NVStatus status = source.readBegin(source.getPixelProps(), bordered);
    readBegun = status == NV_SUCCESS;
    return status;
}

NVStatus fetchEdgeAwareStrip(EdgeAwareBorderState& state, NVIImageStage& source, const NVIScene& strip)
{
    if (!state.buffer) {
        return NV_BAD_CONTEXT;
    }
    const std::int32_t needFirst = strip.getUpperLeftRow() - kMargin;
    const std::int32_t needLast = strip.getLowerRightRow() + kMargin;
    // The buffer moves downwards only, since rows above heldFirst have been given up.
    if (needLast < needFirst || needFirst < state.heldFirst) {
        return NV_BAD_CONTEXT;
    }
    NVISceneBuffer& buffer = *state.buffer;
    // The rows this strip shares with the last move to the buffer's top.
    if (state.heldLast >= needFirst) {
        // With strips of 16 rows from row 0, the first holds rows -5 to 20 and the second needs 11
        // to 36. So from is 16 and count is 10: rows 11 to 20 move to the top, and reading resumes
        // at row 21.
        const std::uint32_t from = std::uint32_t(needFirst - state.heldFirst);
        const std::uint32_t count = std::uint32_t(state.heldLast - needFirst + 1);
        if (from > 0) {
            for (std::uint16_t b = 0; b < buffer.getNumBands(); ++b) {
                const std::size_t rowBytes =
                    std::size_t(buffer.getTotalNumCols()) * buffer.getPixelProps().getSample(b).getNumBytes();
                auto* base = static_cast<unsigned char*>(buffer.getBandData(b));
                // The two ranges overlap when fewer rows are dropped than kept, which memcpy does
                // not allow.
                std::memmove(base, base + from * rowBytes, count * rowBytes);
            }
        }
    } else {
        // No rows are shared, so the held range becomes empty just above the new strip.
        state.heldLast = needFirst - 1;
    }
    // Set before growing, because growBuffer works out the number of rows to keep from heldFirst
    // and heldLast.
    state.heldFirst = needFirst;
    const std::uint32_t needRows = std::uint32_t(needLast - needFirst + 1);
    try {
        // Happens when a strip is taller than the height given at the start. Growing replaces the
        // buffer, so the local reference must not be used after this.
        if (state.buffer->getNumRows() < needRows) {
            if (const NVStatus status = growBuffer(state, needRows)) {
                return status;
            }
        }
    } catch (...) {
        return statusFromException();
    }

    const std::int32_t first = state.heldLast + 1;
    const std::int32_t readFirst = std::max(first, state.readFirstRow);
    const std::int32_t readLast = std::min(needLast, state.readLastRow);
    if (readFirst <= readLast) {
        // Rows of the source come once and in order.
        if (readFirst != state.nextRow) {
            return NV_BAD_CONTEXT;
        }
        const std::uint32_t count = std::uint32_t(readLast - readFirst + 1);
        const std::uint32_t readCols = std::uint32_t(state.readLastCol - state.readFirstCol + 1);
        try {
            // The offsets turn image positions into buffer positions. With x0 = 2 the buffer
            // starts at column -3, so the window starts at buffer column 3 and the three columns
            // before it keep their fill.
            NVISceneBuffer window(*state.buffer, std::uint32_t(state.readFirstCol - (state.x0 - kMargin)),
                                  std::uint32_t(readFirst - state.heldFirst), readCols, count);
            const NVIScene rows(state.readFirstCol, readFirst, readCols, count, state.magnification);
            if (const NVStatus status = source.readStrip(window, rows)) {
                return status;
            }
        } catch (const NVUtilException& e) {
            return e.status;
        }
        state.nextRow = readLast + 1;
    }
    // Rows outside the image hold the fill.
    for (std::int32_t row = first; row <= needLast; ++row) {
        // Buffer rows are reused, so a row above or below the image may still carry samples of an
        // earlier strip and has to be filled again.
        if (row < state.readFirstRow || row > state.readLastRow) {
            if (const NVStatus status = fillRows(state, std::uint32_t(row - state.heldFirst), 1)) {
                return status;
            }
        }
    }
    // Updated last, so that rows are not counted as held when a read or fill fails.
    state.heldLast = needLast;
    return NV_SUCCESS;
}

NVStatus detectEdgeAwareAlpha(const EdgeAwareBorderState& state, const NVIScene& strip, const NVIPixel& key,
                              double tolerance, void* alpha, std::size_t alphaStride)
{
    if (!state.buffer) {
        return NV_BAD_CONTEXT;
    }
    // Stays in place when the dispatch finds no matching sample type and the lambda does not run.
    NVStatus status = kUnsupportedDataType;
    try {
        withSampleType(key.getDataType(), [&](auto sample) {
            // The argument serves for its type alone; its value is not used.
            status = detect<decltype(sample)>(state, strip, key, tolerance, alpha, alphaStride);
        });
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return status;
}

} // namespace Norvane
