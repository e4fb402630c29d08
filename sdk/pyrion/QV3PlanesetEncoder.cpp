#include "QV3PlanesetEncoder.h"

#include <memory>
#include <new>

#include "PyrionStatus.h"
#include "QV3ColorTransformSupport.h"
#include "QV3ImageInfo.h"
#include "QV3PlaneWriter.h"
#include "QV3Subblock.h"
#include "QV3SubblockIter.h"

namespace Norvane {

NVStatus qv3EncodeLosslessPlaneData(const QV3ImageInfo& info, std::vector<QV3BandPlanes>& bands,
                                    std::uint8_t headroom, QV3PlaneWriter& writer)
{
    if (bands.size() != info.bandCount) {
        return PYRION_BAD_ARGUMENT;
    }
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
    std::vector<std::int32_t*> rows(info.planeCount);
    if ((status = writer.begin()) != NV_SUCCESS) {
        return status;
    }
    for (order->reset(); !order->atEnd(); order->advance(1)) {
        const std::uint8_t band = order->band;
        const QV3BandInfo& layout = info.band(band);
        subblock.setPosition(band, order->subblockNumber, info);
        // 255 stands for no headroom at all (the range already starts below
        // the window): every residual band is coded then.
        const bool skip = band % 4 == 1 && headroom != 255 && headroom >= info.levels - band / 4;
        for (std::uint16_t p = 0; p < info.planeCount; ++p) {
            rows[p] = bands[band][p].data() + static_cast<std::size_t>(subblock.y0) * layout.width;
        }
        if (!skip && colour && info.planeCount >= 3) {
            colour->apply(rows[0], rows[1], rows[2], layout.width, subblock.x0, subblock.getWidth(),
                          subblock.getHeight());
        }
        table[0] = bandWeight(band);
        if ((status = subblock.encode(rows.data(), layout.width, subblock.x0, table.data(), skip)) != NV_SUCCESS ||
            (status = writer.writeSubblock(subblock)) != NV_SUCCESS) {
            return status;
        }
    }
    return writer.finish();
}

} // namespace Norvane
