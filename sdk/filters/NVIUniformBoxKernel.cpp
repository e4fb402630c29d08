/*
 * Computes a windowed mean, or an unsharp mask against it, for each pixel. setSize() fixes the
 * margins and the amount, begin() hands the margins to the window pass, and apply() has the pass
 * call mean() for each strip. mean() keeps one vertical running sum and count per source column,
 * then slides a horizontal sum across those columns. Samples outside the source and protected
 * pixels are left out of both sum and count, so the divisor is the number of samples really used.
 */
#include "filters/NVIUniformBoxKernel.h"

#include <algorithm>
#include <vector>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/KernelPasses.h"

namespace Norvane {

template <class T>
class NVIUniformBoxKernel::Imp : public NVIUniformBoxKernel {
public:
    explicit Imp(const NVIPixel& pixelProps) : NVIUniformBoxKernel(pixelProps) {}

    NVStatus begin(const NVIImageStage& previous, const NVIScene& scene, const NVIPixel& request) override
    {
        if (const NVStatus status = setPositionFrame(previous, scene)) {
            return status;
        }
        // The pass receives the margins here, while mean() reads the members directly. A setSize()
        // between begin() and the last apply() would make the two disagree.
        return pass_.begin(previous, scene, request, marginX_, marginY_);
    }

    void apply(const NVIGeomRect& sourceRect, const NVISceneBuffer& source, const NVIGeomRect& destinationRect,
               NVISceneBuffer& destination) override
    {
        pass_.apply(sourceRect, source, destinationRect, destination, [this](const Strip& strip) { mean(strip); });
    }

    void end() override { pass_.end(); }

private:
    using Strip = typename PixelTransform::WindowKernelPass<T>::Strip;

    void mean(const Strip& strip)
    {
        const std::int64_t cols = strip.cols;
        const std::int64_t rowsCount = strip.rows;
        const std::int64_t sourceCols = strip.sourceCols;
        const std::int64_t sourceRows = strip.sourceRows;
        const std::int64_t rowOffset = strip.rowOffset;
        const std::int64_t colOffset = strip.colOffset;
        const NVISceneBufferRows<T>& in = strip.in;
        const NVISceneBufferRows<T>& out = strip.out;
        const bool masked = strip.masked;

        // Integer sums stay exact however often rows are added and removed. Floating-point running
        // sums would gather rounding error down the strip.
        std::vector<std::int64_t> columnSums;
        std::vector<std::int64_t> columnCounts;
        try {
            columnSums.assign(std::size_t(sourceCols), 0);
            columnCounts.assign(std::size_t(sourceCols), 0);
        } catch (const std::bad_alloc&) {
            // This runs inside a callback without a status to return, so running out of memory is
            // reported as an exception.
            throw NVUtilException(NVI_ALLOCATION_FAILURE);
        }
        // Adds (sign 1) or removes (sign -1) one source row from the column sums.
        const auto addRow = [&](std::uint16_t band, std::int64_t row, std::int64_t sign) {
            // Adding and removing use the same bounds test, so a row that was never added is never
            // subtracted. Near the top and bottom the window just holds fewer rows.
            if (row < 0 || row >= sourceRows) {
                return;
            }
            const T* line = in.getRow(band, std::uint32_t(row));
            for (std::int64_t c = 0; c < sourceCols; ++c) {
                // A skipped sample changes neither sum nor count. The mask must answer the same
                // when the row leaves as when it entered, or the sums would drift.
                if (masked && pass_.isProtected(row, c)) {
                    continue;
                }
                columnSums[std::size_t(c)] += sign * std::int64_t(line[c]);
                columnCounts[std::size_t(c)] += sign;
            }
        };
        for (std::uint16_t b = 0; b < pass_.bands(); ++b) {
            // The first row of a band only adds, so the previous band's totals have to be cleared
            // first.
            std::fill(columnSums.begin(), columnSums.end(), 0);
            std::fill(columnCounts.begin(), columnCounts.end(), 0);
            for (std::int64_t r = 0; r < rowsCount; ++r) {
                const std::int64_t centreRow = r + rowOffset;
                // The first row builds the whole window and later rows move it down by one. With
                // marginY_ = 1 and centreRow = 5, row 3 leaves and row 6 enters, giving rows 4 to
                // 6.
                if (r == 0) {
                    for (std::int64_t y = centreRow - marginY_; y <= centreRow + marginY_; ++y) {
                        addRow(b, y, 1);
                    }
                } else {
                    addRow(b, centreRow - marginY_ - 1, -1);
                    addRow(b, centreRow + marginY_, 1);
                }
                T* outLine = out.getRow(b, std::uint32_t(r));
                const T* centreLine =
                    centreRow >= 0 && centreRow < sourceRows ? in.getRow(b, std::uint32_t(centreRow)) : nullptr;
                std::int64_t sum = 0;
                std::int64_t count = 0;
                const std::int64_t firstCentre = colOffset;
                // The horizontal window is rebuilt for each row, clipped to the source. With
                // colOffset = 0 and marginX_ = 1 it starts with columns 0 and 1.
                for (std::int64_t x = std::max<std::int64_t>(firstCentre - marginX_, 0);
                     x <= std::min<std::int64_t>(firstCentre + marginX_, sourceCols - 1); ++x) {
                    sum += columnSums[std::size_t(x)];
                    count += columnCounts[std::size_t(x)];
                }
                for (std::int64_t c = 0; c < cols; ++c) {
                    const std::int64_t centreCol = c + colOffset;
                    if (c > 0) {
                        // With marginX_ = 2 and centreCol = 10, column 7 leaves and column 12
                        // enters, so the window covers 8 to 12.
                        const std::int64_t leaving = centreCol - marginX_ - 1;
                        const std::int64_t entering = centreCol + marginX_;
                        if (leaving >= 0 && leaving < sourceCols) {
                            sum -= columnSums[std::size_t(leaving)];
                            count -= columnCounts[std::size_t(leaving)];
                        }
                        if (entering >= 0 && entering < sourceCols) {
                            sum += columnSums[std::size_t(entering)];
                            count += columnCounts[std::size_t(entering)];
                        }
                    }
                    const bool centreInside = centreLine && centreCol >= 0 && centreCol < sourceCols;
                    // The slide above has to run before this and the other early exits; skipping
                    // it would leave the sums one column behind for the rest of the row. A centre
                    // outside the source leaves the output sample as it was.
                    if (!centreInside) {
                        continue;
                    }
                    const T centre = centreLine[centreCol];
                    if (masked && pass_.isProtected(centreRow, centreCol)) {
                        // A protected pixel passes through.
                        outLine[c] = centre;
                        continue;
                    }
                    if (count == 0) {
                        outLine[c] = centre;
                        continue;
                    }
                    const double total = double(sum);
                    const double n = double(count);
                    // With amount 1, centre 100 and mean 90 the result is 2 x 100 - 90 = 110,
                    // which widens the difference from the surroundings. At -1 the first formula
                    // would give the mean too; below -1 the mean is used instead of extrapolating.
                    const double value =
                        amount_ > -1.0 ? (amount_ + 1.0) * double(centre) - amount_ * total / n : total / n;
                    outLine[c] = PixelTransform::storeTruncated<T>(value);
                }
            }
        }
    }

    PixelTransform::WindowKernelPass<T> pass_;
};

NVIUniformBoxKernel* NVIUniformBoxKernel::create(const NVIPixel& pixelProps)
{
    return PixelTransform::createKernel<NVIUniformBoxKernel, Imp>(pixelProps);
}

NVStatus NVIUniformBoxKernel::setSize(std::int32_t width, std::int32_t height, double amount)
{
    // Odd sizes give the window a centre pixel with equal margins on both sides: width 5 gives
    // marginX_ = 2. The check precedes all assignments, so a refused call keeps the previous
    // settings.
    if (width < 3 || height < 3 || width % 2 == 0 || height % 2 == 0) {
        return NV_BAD_PARAMETER;
    }
    marginX_ = (width - 1) / 2;
    marginY_ = (height - 1) / 2;
    amount_ = amount;
    return NV_SUCCESS;
}

void NVIUniformBoxKernel::getMargins(std::int32_t& marginX, std::int32_t& marginY) const
{
    marginX = marginX_;
    marginY = marginY_;
}

NVStatus NVIUniformBoxKernel::reset()
{
    // Margins of 1 are the 3 x 3 window. With amount 0 the formula in mean() reduces to 1 x centre
    // - 0.
    marginX_ = 1;
    marginY_ = 1;
    amount_ = 0.0;
    return NV_SUCCESS;
}

} // namespace Norvane
