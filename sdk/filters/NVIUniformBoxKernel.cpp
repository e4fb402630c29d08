#include "filters/NVIUniformBoxKernel.h"

#include <algorithm>
#include <vector>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/NVISpecialValueMask.h"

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
        bands_ = request.getNumBandsWithoutAlpha();
        return special_.initialize(previous, request, std::uint32_t(scene.getNumCols()), marginY_, marginX_);
    }

    void apply(const NVIGeomRect& sourceRect, const NVISceneBuffer& source, const NVIGeomRect& destinationRect,
               NVISceneBuffer& destination) override
    {
        const std::int64_t cols = std::int64_t(destinationRect.x1) - destinationRect.x0 + 1;
        const std::int64_t rowsCount = std::int64_t(destinationRect.y1) - destinationRect.y0 + 1;
        const std::int64_t sourceCols = std::min<std::int64_t>(std::int64_t(sourceRect.x1) - sourceRect.x0 + 1,
                                                               source.getNumCols());
        const std::int64_t sourceRows = std::min<std::int64_t>(std::int64_t(sourceRect.y1) - sourceRect.y0 + 1,
                                                               source.getNumRows());
        if (cols <= 0 || rowsCount <= 0 || sourceCols <= 0 || sourceRows <= 0) {
            return;
        }
        // Source position of destination pixel (r, c): (r + rowOffset, c + colOffset).
        const std::int64_t rowOffset = std::int64_t(destinationRect.y0) - sourceRect.y0;
        const std::int64_t colOffset = std::int64_t(destinationRect.x0) - sourceRect.x0;
        NVISceneBufferRows<T> in;
        NVISceneBufferRows<T> out;
        PixelTransform::buildRows(in, source);
        PixelTransform::buildRows(out, destination);
        special_.mark(in, std::uint32_t(sourceRows), std::uint32_t(sourceCols));
        const bool masked = special_.count() > 0;

        std::vector<std::int64_t> columnSums;
        std::vector<std::int64_t> columnCounts;
        try {
            columnSums.assign(std::size_t(sourceCols), 0);
            columnCounts.assign(std::size_t(sourceCols), 0);
        } catch (const std::bad_alloc&) {
            throw NVUtilException(NVI_ALLOCATION_FAILURE);
        }
        // Adds (sign 1) or removes (sign -1) one source row from the column sums.
        const auto addRow = [&](std::uint16_t band, std::int64_t row, std::int64_t sign) {
            if (row < 0 || row >= sourceRows) {
                return;
            }
            const T* line = in.getRow(band, std::uint32_t(row));
            for (std::int64_t c = 0; c < sourceCols; ++c) {
                if (masked && special_.isMarked(std::uint32_t(row), std::uint32_t(c))) {
                    continue;
                }
                columnSums[std::size_t(c)] += sign * std::int64_t(line[c]);
                columnCounts[std::size_t(c)] += sign;
            }
        };
        for (std::uint16_t b = 0; b < bands_; ++b) {
            std::fill(columnSums.begin(), columnSums.end(), 0);
            std::fill(columnCounts.begin(), columnCounts.end(), 0);
            for (std::int64_t r = 0; r < rowsCount; ++r) {
                const std::int64_t centreRow = r + rowOffset;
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
                for (std::int64_t x = std::max<std::int64_t>(firstCentre - marginX_, 0);
                     x <= std::min<std::int64_t>(firstCentre + marginX_, sourceCols - 1); ++x) {
                    sum += columnSums[std::size_t(x)];
                    count += columnCounts[std::size_t(x)];
                }
                for (std::int64_t c = 0; c < cols; ++c) {
                    const std::int64_t centreCol = c + colOffset;
                    if (c > 0) {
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
                    if (!centreInside) {
                        continue;
                    }
                    const T centre = centreLine[centreCol];
                    if (masked && special_.isMarked(std::uint32_t(centreRow), std::uint32_t(centreCol))) {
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
                    const double value =
                        amount_ > -1.0 ? (amount_ + 1.0) * double(centre) - amount_ * total / n : total / n;
                    outLine[c] = PixelTransform::storeTruncated<T>(value);
                }
            }
        }
        special_.avoidCollisions(out, std::uint32_t(rowsCount), std::uint32_t(cols), rowOffset, colOffset);
    }

    void end() override { special_.reset(); }

private:
    std::uint16_t bands_ = 0;
    NVISpecialValueMask<T> special_;
};

NVIUniformBoxKernel* NVIUniformBoxKernel::create(const NVIPixel& pixelProps)
{
    return PixelTransform::createKernel<NVIUniformBoxKernel, Imp>(pixelProps);
}

NVStatus NVIUniformBoxKernel::setSize(std::int32_t width, std::int32_t height, double amount)
{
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
    marginX_ = 1;
    marginY_ = 1;
    amount_ = 0.0;
    return NV_SUCCESS;
}

} // namespace Norvane
