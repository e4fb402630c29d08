/*
 * Walks the subblocks of all bands once per rate-control pass. qv3EncodePlaneData opens rate
 * control, sets up each pass and closes it; runPass copies one subblock at a time from all planes
 * into a scratch buffer, transforms its colours there, encodes it and hands it over. Passes before
 * the last only analyse, so each pass encodes the same data again.
 */
#include "QV3PlanesetEncoder.h"

#include <algorithm>
#include <memory>
#include <new>

#include "PyrionStatus.h"
#include "QV3ColorTransformSupport.h"
#include "QV3EncoderSupport.h"
#include "QV3ImageInfo.h"
#include "QV3OptAlg.h"
#include "QV3Subblock.h"
#include "QV3SubblockIter.h"

namespace Norvane {

namespace {

NVStatus runPass(const QV3ImageInfo& info, const std::vector<QV3BandPlanes>& bands, std::uint8_t headroom,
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
        // Residual bands are those with band % 4 == 1. With three levels, band 9 is the finest and
        // is skipped from a headroom of 3 - 2 = 1 on, band 1 only from 3 - 0 = 3 on.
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
            // Rows are packed w apart, so a subblock narrowed by the band edge leaves no gaps.
            for (std::int32_t y = 0; y < h; ++y) {
                std::copy(from + static_cast<std::size_t>(y) * layout.width,
                          from + static_cast<std::size_t>(y) * layout.width + w, rows[p] + static_cast<std::size_t>(y) * w);
            }
        }
        // Works on the scratch copy, because later passes read the bands again. Planes from the
        // fourth on keep their values.
        if (!skip && colour && info.planeCount >= 3) {
            colour->apply(rows[0], rows[1], rows[2], w, 0, w, h);
        }
        // Entry 0 holds the weight of the current band, so it is replaced for each subblock before
        // encoding.
        table[0] = bandWeight(band);
        if ((status = subblock.encode(rows.data(), w, 0, table.data(), skip)) != NV_SUCCESS) {
            return status;
        }
        // A skipped subblock comes here too, so rate control sees each subblock of the order.
        status = rateControl.isLastPass() ? rateControl.code(subblock) : rateControl.analyse(subblock);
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
        // With two passes the first analyses, then the second is prepared and codes. A single pass
        // has no analysis to prepare from and codes at once.
        rateControl.setLastPass(pass == passes);
        if (pass == passes && passes > 1) {
            rateControl.prepareLastPass();
        }
        rateControl.resetCounter();
        // A failed pass returns without finish().
        if ((status = runPass(info, bands, headroom, rateControl, progress)) != NV_SUCCESS) {
            return status;
        }
    }
    return rateControl.finish();
}

} // namespace Norvane
