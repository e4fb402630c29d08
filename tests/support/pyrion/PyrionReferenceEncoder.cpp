/*
 * Encodes an image in the most direct way: whole planes are held in memory, transformed level by
 * level, and then coded one subblock at a time. ReferenceEncoderTool::writePlaneData drives the
 * three stages, with readPlanes filling integer planes from the source's strips,
 * qv3ForwardTransform turning them into bands, and qv3EncodePlaneData walking the bands once per
 * rate-control pass. The bands stay unchanged across passes, since each subblock is copied to
 * scratch memory before it is altered. Errors travel as NVStatus values, and the first one ends
 * the work.
 */
#include "PyrionReferenceEncoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <new>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/coding/QV3ColorTransformSupport.h"
#include "pyrion/writer/QV3EncoderSupport.h"
#include "pyrion/wavelet/QV3ForwardWavelet.h"
#include "pyrion/wavelet/QV3Lifting.h"
#include "pyrion/writer/QV3OptAlg.h"
#include "pyrion/coding/QV3Subblock.h"
#include "pyrion/coding/QV3SubblockIter.h"

namespace Norvane {

namespace {

// One level of one plane, in place on the w x h samples: rows first, then
// the vertical lifting steps on whole rows; the four quadrants go to their
// bands and the clipped low band becomes the next level's input.
void transformLevel(std::vector<std::int32_t>& samples, std::int32_t w, std::int32_t h, std::int32_t windowLow,
                    std::int32_t windowHigh, std::vector<std::int32_t>& residual, std::vector<std::int32_t>& hl,
                    std::vector<std::int32_t>& lh, std::vector<std::int32_t>& hh, std::vector<std::int32_t>& next)
{
    // The low half gets the extra sample of an odd size, so w = 5 splits into 3 and 2. The four
    // band vectors must already have these quadrant sizes; only next is resized here.
    const std::int32_t lw = (w + 1) / 2;
    const std::int32_t hw = w / 2;
    const std::int32_t lhRows = (h + 1) / 2;
    const std::int32_t hhRows = h / 2;
    std::vector<std::int32_t> line(static_cast<std::size_t>(w));
    auto row = [&](std::int32_t y) { return samples.data() + static_cast<std::size_t>(y) * w; };
    for (std::int32_t y = 0; y < h; ++y) {
        // The row is copied out first because its low and high halves are written back over the
        // same samples.
        std::copy(row(y), row(y) + w, line.begin());
        qv3Forward53Line(line.data(), w, row(y), row(y) + lw);
    }
    // A single row has no vertical neighbours and mirroring needs at least two, so it passes
    // through as the low row.
    if (h > 1) {
        // This loop writes odd rows from even ones and the next does the opposite, so both can
        // work in place. The next loop needs the finished high rows and must stay second. With h =
        // 4, the row below row 3 mirrors back to row 2, which then counts twice.
        for (std::int32_t m = 0; m < hhRows; ++m) {
            std::int32_t* odd = row(2 * m + 1);
            const std::int32_t* above = row(2 * m);
            const std::int32_t* below = row(qv3Mirror(2 * m + 2, h));
            for (std::int32_t x = 0; x < w; ++x) {
                odd[x] = static_cast<std::int32_t>(odd[x] - qv3Rne2(std::int64_t{above[x]} + below[x]));
            }
        }
        for (std::int32_t m = 0; m < lhRows; ++m) {
            std::int32_t* even = row(2 * m);
            const std::int32_t* highAbove = row(qv3Mirror(2 * m - 1, h));
            const std::int32_t* highBelow = row(qv3Mirror(2 * m + 1, h));
            for (std::int32_t x = 0; x < w; ++x) {
                even[x] = static_cast<std::int32_t>(even[x] + qv3Rne4(std::int64_t{highAbove[x]} + highBelow[x]));
            }
        }
    }
    next.resize(static_cast<std::size_t>(lw) * lhRows);
    for (std::int32_t m = 0; m < lhRows; ++m) {
        const std::int32_t* even = row(2 * m);
        for (std::int32_t x = 0; x < lw; ++x) {
            // The clipped value and the residual always add up to the original. With a window of
            // -128 to 127, a value of 130 passes 127 to the next level and leaves a residual of 3;
            // a value inside the window leaves 0.
            const std::int32_t value = even[x];
            const std::int32_t clipped = std::clamp(value, windowLow, windowHigh);
            next[static_cast<std::size_t>(m) * lw + x] = clipped;
            residual[static_cast<std::size_t>(m) * lw + x] = value - clipped;
        }
        std::copy(even + lw, even + w, hl.begin() + static_cast<std::ptrdiff_t>(m) * hw);
    }
    for (std::int32_t m = 0; m < hhRows; ++m) {
        const std::int32_t* odd = row(2 * m + 1);
        std::copy(odd, odd + lw, lh.begin() + static_cast<std::ptrdiff_t>(m) * lw);
        std::copy(odd + lw, odd + w, hh.begin() + static_cast<std::ptrdiff_t>(m) * hw);
    }
}

} // namespace

// Consumes planes: once the arguments are accepted, they are empty on return whether or not the
// transform succeeds. bands is left empty if memory runs out inside a task, so a caller never sees
// half-filled bands from that case.
NVStatus qv3ForwardTransform(const QV3ImageInfo& info, std::vector<std::vector<std::int32_t>>&& planes,
                             std::int32_t windowLow, std::int32_t windowHigh, std::vector<QV3BandPlanes>& bands)
{
    const std::size_t area = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height);
    if (info.bands == nullptr || info.width <= 0 || info.height <= 0 || planes.size() != info.planeCount ||
        info.bandCount != 4u * info.levels + 1u) {
        return PYRION_BAD_ARGUMENT;
    }
    for (const auto& plane : planes) {
        if (plane.size() != area) {
            return PYRION_BAD_ARGUMENT;
        }
    }
    try {
        bands.assign(info.bandCount, QV3BandPlanes(info.planeCount));
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    // The planes are independent: each is transformed (and its samples
    // released) on its own task.
    std::atomic<bool> failed{false};
    tbb::parallel_for(std::size_t{0}, static_cast<std::size_t>(info.planeCount), [&](std::size_t p) {
        try {
            // Each task touches only element p of the band vectors, which were given their full
            // plane count beforehand, so the tasks need no lock.
            for (std::uint32_t k = 0; k < info.bandCount; ++k) {
                const QV3BandInfo& band = info.band(k);
                bands[k][p].assign(static_cast<std::size_t>(band.width) * static_cast<std::size_t>(band.height), 0);
            }
            std::vector<std::int32_t> current = std::move(planes[p]);
            std::vector<std::int32_t> next;
            std::int32_t w = info.width;
            std::int32_t h = info.height;
            for (std::uint8_t level = 0; level < info.levels; ++level) {
                // The first level is the finest and has the highest group. With three levels,
                // level 0 fills bands 9 to 12 and level 2 fills bands 1 to 4.
                const std::uint32_t group = static_cast<std::uint32_t>(info.levels - level);
                transformLevel(current, w, h, windowLow, windowHigh, bands[4 * group - 3][p], bands[4 * group - 2][p],
                               bands[4 * group - 1][p], bands[4 * group][p], next);
                // After the swap, next holds the old, larger samples; shrinking it gives that
                // memory back before the next level allocates.
                current.swap(next);
                next.clear();
                next.shrink_to_fit();
                w = (w + 1) / 2;
                h = (h + 1) / 2;
            }
            bands[0][p] = std::move(current);
        } catch (const std::bad_alloc&) {
            failed = true;
        }
    });
    planes.clear();
    if (failed) {
        bands.clear();
        return PYRION_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

namespace {

// One walk over all subblocks in the stored order. A single QV3Subblock and one scratch area serve
// every step, so rate control has to take what it needs from a subblock during its analyse or code
// call, before the next encode overwrites it.
NVStatus runReferencePass(const QV3ImageInfo& info, const std::vector<QV3BandPlanes>& bands, std::uint8_t headroom,
                 QV3OptAlg& rateControl, QV3ProgressCounter* progress)
{
    std::unique_ptr<QV3SubblockIter> order(createSubblockIter(info.subblockOrder));
    if (!order || !order->init(info)) {
        return PYRION_BAD_ARGUMENT;
    }
    std::unique_ptr<QV3ColorTransformSupport::Transformer> colour(
        QV3ColorTransformSupport::createTransformer(info, false, nullptr));
    std::vector<float> table(257);
    buildDistortionTable(table.data());
    QV3Subblock subblock;
    NVStatus status = subblock.setPlaneCount(info.planeCount);
    if (status != NV_SUCCESS) {
        return status;
    }
    const std::size_t area = static_cast<std::size_t>(info.subblockSizeS) * info.subblockSizeS;
    std::vector<std::int32_t> scratch;
    std::vector<std::int32_t*> rows(info.planeCount);
    try {
        scratch.resize(area * info.planeCount);
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint16_t p = 0; p < info.planeCount; ++p) {
        rows[p] = scratch.data() + area * p;
    }
    for (order->reset(); !order->atEnd(); order->advance(1)) {
        const std::uint8_t band = order->band;
        const QV3BandInfo& layout = info.band(band);
        subblock.setPosition(band, order->subblockNumber, info);
        const std::int32_t w = subblock.getWidth();
        const std::int32_t h = subblock.getHeight();
        // 255 stands for no headroom at all (the range already starts below
        // the window): every residual band is coded then.
        const bool skip = band % 4 == 1 && headroom != 255 && headroom >= info.levels - band / 4;
        for (std::uint16_t p = 0; p < info.planeCount; ++p) {
            const std::int32_t* from = bands[band][p].data() + static_cast<std::size_t>(subblock.y0) * layout.width +
                                       subblock.x0;
            // Rows are packed at the subblock's own width w, not at the full block size, which
            // matches the stride passed to apply and encode.
            for (std::int32_t y = 0; y < h; ++y) {
                std::copy(from + static_cast<std::size_t>(y) * layout.width,
                          from + static_cast<std::size_t>(y) * layout.width + w, rows[p] + static_cast<std::size_t>(y) * w);
            }
        }
        // The colour step changes the scratch copy alone. Applied to the bands themselves, it
        // would be applied again in each later pass.
        if (!skip && colour && info.planeCount >= 3) {
            colour->apply(rows[0], rows[1], rows[2], w, 0, w, h);
        }
        // Slot 0 depends on the band, so it is refreshed for each subblock; the order may move
        // between bands at any step.
        table[0] = bandWeight(band);
        if ((status = subblock.encode(rows.data(), w, 0, table.data(), skip)) != NV_SUCCESS) {
            return status;
        }
        status = rateControl.isLastPass() ? rateControl.code(subblock, false, false)
                                          : rateControl.analyse(subblock, false, false);
        if (status != NV_SUCCESS) {
            return status;
        }
        if (progress != nullptr && (status = progress->advance()) != NV_SUCCESS) {
            return status;
        }
    }
    return NV_SUCCESS;
}

} // namespace

// Keeps the call order for rate control: begin, then for each pass the last-pass flag and a
// counter reset before the subblocks, and finish at the end. With three passes, the first two
// analyse and the third codes. A failing pass returns at once, without finish.
NVStatus qv3EncodePlaneData(const QV3ImageInfo& info, const std::vector<QV3BandPlanes>& bands, std::uint8_t headroom,
                            QV3OptAlg& rateControl, std::int64_t bytesWritten, QV3ProgressCounter* progress)
{
    if (bands.size() != info.bandCount) {
        return PYRION_BAD_ARGUMENT;
    }
    NVStatus status = rateControl.begin(bytesWritten);
    if (status != NV_SUCCESS) {
        return status;
    }
    const int passes = rateControl.passCount();
    for (int pass = 1; pass <= passes; ++pass) {
        rateControl.setLastPass(pass == passes);
        // With a single pass nothing has been analysed beforehand, so there is nothing to prepare
        // from.
        if (pass == passes && passes > 1) {
            rateControl.prepareLastPass();
        }
        rateControl.resetCounter();
        if ((status = runReferencePass(info, bands, headroom, rateControl, progress)) != NV_SUCCESS) {
            return status;
        }
    }
    return rateControl.finish();
}

// Loads the whole image as one integer plane per band. Once readBegin has succeeded, every way out
// goes through readEnd, and an earlier error takes precedence over the status readEnd returns.
NVStatus ReferenceEncoderTool::readPlanes(std::vector<std::vector<std::int32_t>>& planes)
{
    const std::int32_t width = getImageInfo().width;
    const std::int32_t height = getImageInfo().height;
    const std::uint16_t bands = getImageInfo().planeCount;
    const NVIPixel& pixel = source()->getPixelProps();
    const NVIDataType type = pixel.getDataType();
    try {
        planes.assign(bands, std::vector<std::int32_t>(static_cast<std::size_t>(width) * height));
    } catch (const std::bad_alloc&) {
        return PYRION_OUT_OF_MEMORY;
    }
    const NVIScene scene(0.0, 0.0, width, height, 1.0);
    NVStatus status = source()->setStripHeight(stripHeight());
    if (status == NV_SUCCESS) {
        status = source()->readBegin(pixel, scene);
    }
    if (status != NV_SUCCESS) {
        return status;
    }
    std::unique_ptr<NVISceneBuffer> buffer;
    try {
        buffer = std::make_unique<NVISceneBuffer>(pixel, static_cast<std::uint32_t>(width), stripHeight());
    } catch (...) {
        source()->readEnd();
        return PYRION_OUT_OF_MEMORY;
    }
    for (std::uint32_t i = 0; status == NV_SUCCESS && i < source()->getNumStrips(); ++i) {
        const NVIScene strip = source()->getStripScene(i);
        const std::int32_t y0 = strip.getUpperLeftRow();
        // The last strip may reach past the image: with height 1000 and a strip at row 960, only
        // 40 rows are converted. The check that follows guards the writes into planes, which are
        // indexed by y0 + r without further tests.
        const std::int32_t rows = std::min<std::int32_t>(strip.getNumRows(), height - y0);
        if (y0 < 0 || rows <= 0 || static_cast<std::uint32_t>(rows) > stripHeight() ||
            strip.getNumCols() != width) {
            status = PYRION_BAD_ARGUMENT;
            break;
        }
        NVISceneBuffer view(*buffer, 0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(strip.getNumRows()));
        // Samples that the source leaves unwritten thus convert from zero, not from whatever the
        // buffer held before.
        view.zeroData();
        if ((status = source()->readStrip(view, strip)) != NV_SUCCESS) {
            break;
        }
        const std::size_t rowBytes = static_cast<std::size_t>(view.getTotalNumCols()) * getDataTypeNumBytes(type);
        for (std::uint16_t b = 0; status == NV_SUCCESS && b < bands; ++b) {
            // The list of float ranges may be shorter than the number of bands; a band without an
            // entry gets a null range.
            const QV3FloatRange* range = b < floatRanges().size() ? &floatRanges()[b] : nullptr;
            const auto* data = static_cast<const std::uint8_t*>(view.getBandData(b));
            for (std::int32_t r = 0; status == NV_SUCCESS && r < rows; ++r) {
                std::int32_t* out = planes[b].data() + static_cast<std::size_t>(y0 + r) * width;
                status = qv3SamplesToIntegers(type, data + static_cast<std::size_t>(r) * rowBytes, width, range, out);
            }
        }
    }
    const NVStatus endStatus = source()->readEnd();
    return status != NV_SUCCESS ? status : endStatus;
}

// Runs all three stages inside one arena, so the parallel loop in qv3ForwardTransform is bounded
// by threadCount(). execute returns only when the lambda has ended, which is why status can be
// captured by reference.
NVStatus ReferenceEncoderTool::writePlaneData(QV3PlaneWriter&, QV3OptAlg& rateControl, std::int64_t position)
{
    if ((stripHeight() & 1) != 0 || stripHeight() == 0) {
        return PYRION_BAD_ARGUMENT;
    }
    const QV3ImageInfo& info = m_settings->info;
    QV3ProgressCounter progress(progressDelegate(), interruptDelegate());
    const double subblocks = static_cast<double>(info.subblockTotal);
    const int passes = rateControl.passCount();
    // One step is one subblock in one pass: 1000 subblocks in 2 passes give 0.0005 each. An image
    // without subblocks gets 0 to avoid dividing by zero.
    progress.setStep(subblocks > 0 ? 1.0 / (subblocks * passes) : 0.0);
    // The integer division comes first, so fewer than 16384 subblocks give an interval of 0, and
    // 40000 subblocks in 2 passes give 2 * 2 = 4.
    progress.setInterval(static_cast<std::int32_t>(passes * (info.subblockTotal / 16384)));
    tbb::task_arena arena(threadCount());
    NVStatus status = NV_SUCCESS;
    arena.execute([&] {
        std::vector<std::vector<std::int32_t>> planes;
        if ((status = readPlanes(planes)) != NV_SUCCESS) {
            return;
        }
        std::vector<QV3BandPlanes> bands;
        // The planes are moved in, so the transform can release each plane's samples as it goes
        // and they are gone before coding begins.
        status = qv3ForwardTransform(info, std::move(planes), windowLow(), windowHigh(), bands);
        if (status != NV_SUCCESS) {
            return;
        }
        status = qv3EncodePlaneData(info, bands, getRangeHeadroom(), rateControl, position, &progress);
    });
    return status;
}

} // namespace Norvane
