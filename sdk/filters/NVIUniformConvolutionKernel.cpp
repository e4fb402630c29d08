/*
 * Convolves each band with a Gaussian window held as two one-dimensional profiles. setGaussian()
 * builds the profiles and their common factor, begin() passes the resulting margins to the window
 * pass, and apply() has the pass call convolve() for each strip. For every output row, convolve()
 * first weights the source columns vertically into columnSums, then combines those sums
 * horizontally and multiplies by scale_ once. Weights of samples that are outside the source or
 * protected are dropped without rescaling the rest, so such windows give a smaller total.
 */
#include "filters/NVIUniformConvolutionKernel.h"

#include <algorithm>
#include <cmath>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "filters/KernelPasses.h"

namespace Norvane {

template <class T>
class NVIUniformConvolutionKernel::Imp : public NVIUniformConvolutionKernel {
public:
    explicit Imp(const NVIPixel& pixelProps) : NVIUniformConvolutionKernel(pixelProps) {}

    NVStatus begin(const NVIImageStage& previous, const NVIScene& scene, const NVIPixel& request) override
    {
        if (const NVStatus status = setPositionFrame(previous, scene)) {
            return status;
        }
        std::int32_t marginX = 0;
        std::int32_t marginY = 0;
        getMargins(marginX, marginY);
        return pass_.begin(previous, scene, request, marginX, marginY);
    }

    void apply(const NVIGeomRect& sourceRect, const NVISceneBuffer& source, const NVIGeomRect& destinationRect,
               NVISceneBuffer& destination) override
    {
        // Without weights the kernel is an identity, and the destination is left as it stands.
        if (rowWeights_.empty()) {
            return;
        }
        pass_.apply(sourceRect, source, destinationRect, destination,
                    [this](const Strip& strip) { convolve(strip); });
    }

    void end() override { pass_.end(); }

private:
    using Strip = typename PixelTransform::WindowKernelPass<T>::Strip;

    void convolve(const Strip& strip)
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
        const std::int64_t marginX = (columns_ - 1) / 2;
        const std::int64_t marginY = (rows_ - 1) / 2;
        // The flags tell a column whose weighted sum happens to be 0 from one that received no
        // sample.
        std::vector<double> columnSums;
        std::vector<std::uint8_t> columnHasSamples;
        try {
            columnSums.assign(std::size_t(sourceCols), 0.0);
            columnHasSamples.assign(std::size_t(sourceCols), 0);
        } catch (const std::bad_alloc&) {
            throw NVUtilException(NVI_ALLOCATION_FAILURE);
        }
        for (std::uint16_t b = 0; b < pass_.bands(); ++b) {
            // Both passes start afresh for each output row, because a sample's weight changes with
            // its distance from the centre and a running sum cannot be reused. Two passes still
            // cost about rows_ + columns_ steps per pixel rather than rows_ x columns_.
            for (std::int64_t r = 0; r < rowsCount; ++r) {
                const std::int64_t centreRow = r + rowOffset;
                // The column pass: each source column weighted down the window.
                std::fill(columnSums.begin(), columnSums.end(), 0.0);
                std::fill(columnHasSamples.begin(), columnHasSamples.end(), 0);
                for (std::int64_t k = 0; k < rows_; ++k) {
                    // Window row k lies k - marginY rows from the centre. With rows_ = 5 and
                    // centreRow = 10, k = 0 to 4 reads rows 8 to 12.
                    const std::int64_t y = centreRow - marginY + k;
                    if (y < 0 || y >= sourceRows) {
                        continue;
                    }
                    const T* line = in.getRow(b, std::uint32_t(y));
                    const double w = rowWeights_[std::size_t(k)];
                    for (std::int64_t x = 0; x < sourceCols; ++x) {
                        // A protected sample adds nothing to its neighbours' results, and the
                        // remaining weights are not raised to make up for it.
                        if (masked && pass_.isProtected(y, x)) {
                            continue;
                        }
                        columnSums[std::size_t(x)] += w * double(line[x]);
                        columnHasSamples[std::size_t(x)] = 1;
                    }
                }
                T* outLine = out.getRow(b, std::uint32_t(r));
                const bool rowInside = centreRow >= 0 && centreRow < sourceRows;
                for (std::int64_t c = 0; c < cols; ++c) {
                    const std::int64_t centreCol = c + colOffset;
                    // The bounds tests come first, since the mask lookup and the row read below
                    // need a centre inside the source.
                    if (rowInside && centreCol >= 0 && centreCol < sourceCols && masked &&
                        pass_.isProtected(centreRow, centreCol)) {
                        // A protected pixel passes through.
                        outLine[c] = in.getRow(b, std::uint32_t(centreRow))[centreCol];
                        continue;
                    }
                    double sum = 0.0;
                    bool any = false;
                    for (std::int64_t k = 0; k < columns_; ++k) {
                        const std::int64_t x = centreCol - marginX + k;
                        // Columns beyond the source, or without any usable sample in this window,
                        // contribute nothing.
                        if (x < 0 || x >= sourceCols || !columnHasSamples[std::size_t(x)]) {
                            continue;
                        }
                        sum += columnWeights_[std::size_t(k)] * columnSums[std::size_t(x)];
                        any = true;
                    }
                    // When no sample at all was usable, the output is 0. A centre outside the
                    // source still gets a value if its window reaches into the source.
                    outLine[c] = any ? PixelTransform::storeTruncated<T>(sum * scale_) : T(0);
                }
            }
        }
    }

    PixelTransform::WindowKernelPass<T> pass_;
};

NVIUniformConvolutionKernel* NVIUniformConvolutionKernel::create(const NVIPixel& pixelProps)
{
    return PixelTransform::createKernel<NVIUniformConvolutionKernel, Imp>(pixelProps);
}

NVStatus NVIUniformConvolutionKernel::setGaussian(double sigmaX, double sigmaY)
{
    // Written as negated comparisons so that NaN fails too; infinity passes them and is caught by
    // isfinite.
    if (!(sigmaX > 0.0) || !(sigmaY > 0.0) || !std::isfinite(sigmaX) || !std::isfinite(sigmaY)) {
        return NV_BAD_PARAMETER;
    }
    // The window reaches up to two sigmas each way: sigma 1 gives 5 entries, and sigma 0.4 gives
    // one.
    const double rows = 2.0 * std::floor(2.0 * sigmaY) + 1.0;
    const double columns = 2.0 * std::floor(2.0 * sigmaX) + 1.0;
    // The limit is tested while the sizes are still doubles, since a huge sigma would not fit the
    // integer conversions below. Sigma 1024 gives 4097 and passes; 1024.5 gives 4099 and is
    // refused.
    if (rows > kMaxWindow || columns > kMaxWindow) {
        return NV_BAD_PARAMETER;
    }
    // The new profiles are built in locals, so running out of memory leaves the current weights in
    // force.
    std::vector<double> rowWeights;
    std::vector<double> columnWeights;
    try {
        rowWeights.resize(std::size_t(rows));
        columnWeights.resize(std::size_t(columns));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    const std::int32_t marginY = (std::int32_t(rows) - 1) / 2;
    const std::int32_t marginX = (std::int32_t(columns) - 1) / 2;
    for (std::int32_t k = 0; k < std::int32_t(rows); ++k) {
        const double dy = k - marginY;
        // With sigmaY = 1 the profile is about 0.135, 0.607, 1, 0.607, 0.135. Its peak is 1
        // because the common factor is kept apart in scale_.
        rowWeights[std::size_t(k)] = std::exp(-0.5 * (dy * dy / (sigmaY * sigmaY)));
    }
    for (std::int32_t k = 0; k < std::int32_t(columns); ++k) {
        const double dx = k - marginX;
        columnWeights[std::size_t(k)] = std::exp(-0.5 * (dx * dx / (sigmaX * sigmaX)));
    }
    // Profiles, sizes and factor change together, after the last step that can fail. convolve()
    // indexes the profiles by rows_ and columns_, so these must match the vector lengths.
    rowWeights_ = std::move(rowWeights);
    columnWeights_ = std::move(columnWeights);
    rows_ = std::int32_t(rows);
    columns_ = std::int32_t(columns);
    // This factor does not make the sampled weights sum to 1. Sigma 0.4 in both directions gives a
    // single weight of about 0.995, so a sample of 200 becomes 198 after truncation.
    scale_ = 1.0 / (6.283185307179586 * sigmaX * sigmaY);
    return NV_SUCCESS;
}

double NVIUniformConvolutionKernel::getWeight(std::int32_t row, std::int32_t col) const
{
    if (rowWeights_.empty() || row < 0 || col < 0 || row >= rows_ || col >= columns_) {
        return 0.0;
    }
    // The full two-dimensional weight is the product convolve() applies in steps. For sigma 1 in
    // both directions the centre, row 2 and column 2, is about 0.159.
    return rowWeights_[std::size_t(row)] * columnWeights_[std::size_t(col)] * scale_;
}

void NVIUniformConvolutionKernel::getMargins(std::int32_t& marginX, std::int32_t& marginY) const
{
    marginX = (columns_ - 1) / 2;
    marginY = (rows_ - 1) / 2;
}

NVStatus NVIUniformConvolutionKernel::reset()
{
    // Empty profiles are what isIdentity() and apply() test for. Sizes of 1 bring both margins
    // back to 0.
    rowWeights_.clear();
    columnWeights_.clear();
    rows_ = 1;
    columns_ = 1;
    scale_ = 0.0;
    return NV_SUCCESS;
}

} // namespace Norvane
