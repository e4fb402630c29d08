#pragma once
// The whole-image encoder path that the streaming encoder replaced, kept as
// the reference the tests compare it with: every plane read whole,
// transformed whole into bands, and the bands coded subblock by subblock in
// pipeline order, once per pass.
#include <cstdint>
#include <vector>

#include "foundation/NVStatus.h"
#include "pyrion/writer/QV3EncoderTool.h"
#include "pyrion/container/QV3ImageInfo.h"

namespace Norvane {

class QV3OptAlg;
class QV3ProgressCounter;

// Coefficients of one band, one vector per plane, band width * band height.
using QV3BandPlanes = std::vector<std::vector<std::int32_t>>;

// Transforms whole planes (each width * height, row-major; consumed) into
// the bands of the description's band table. 2012 out of memory, 2009 for
// planes that do not match the description.
NVStatus qv3ForwardTransform(const QV3ImageInfo& info, std::vector<std::vector<std::int32_t>>&& planes,
                             std::int32_t windowLow, std::int32_t windowHigh, std::vector<QV3BandPlanes>& bands);

// Runs the rate control's passes over the held bands between its begin and
// its finish, re-coding every subblock in each pass.
NVStatus qv3EncodePlaneData(const QV3ImageInfo& info, const std::vector<QV3BandPlanes>& bands, std::uint8_t headroom,
                            QV3OptAlg& rateControl, std::int64_t bytesWritten, QV3ProgressCounter* progress);

// An encoder tool that writes its plane data through the whole-image path.
class ReferenceEncoderTool : public QV3EncoderTool {
protected:
    NVStatus writePlaneData(QV3PlaneWriter& writer, QV3OptAlg& rateControl, std::int64_t position) override;

private:
    NVStatus readPlanes(std::vector<std::vector<std::int32_t>>& planes);
};

} // namespace Norvane
