/*
 * Breaks a subblock into one writeRecord or skipRecord call for each plane and bit plane, in
 * ascending order, stopping at the first failed write.
 */
#include "pyrion/coding/QV3PlaneWriter.h"

#include "pyrion/coding/QV3Subblock.h"

namespace Norvane {

NVStatus QV3PlaneWriter::writeSubblock(const QV3Subblock& subblock)
{
    QV3BitplaneKey key;
    key.subblockNumber = subblock.getSubblockNumber();
    key.band = subblock.getBand();
    for (std::uint16_t p = 0; p < subblock.getPlaneCount(); ++p) {
        key.plane = p;
        for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
            key.bitplane = static_cast<std::uint8_t>(j);
            const QV3SubblockBitplane& record = subblock.record(p, j);
            if (record.hasData()) {
                const NVStatus status = writeRecord(key, record);
                if (status != NV_SUCCESS) {
                    return status;
                }
            } else {
                // Empty bit planes must be reported too, or later records would be taken for
                // earlier positions.
                skipRecord();
            }
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane
