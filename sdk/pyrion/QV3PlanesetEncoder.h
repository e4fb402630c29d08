#pragma once
// Coding of transformed bands into the plane data: every subblock in the
// description's subblock order, colour-transformed across planes when the
// description asks for it, coded completely and handed to rate control,
// once per pass that the rate control asks for.
#include <cstdint>
#include <vector>

#include "NVStatus.h"
#include "QV3ForwardWavelet.h"

namespace Norvane {

class QV3ImageInfo;
class QV3OptAlg;
class QV3ProgressCounter;

// Runs the rate control's passes over the bands (left unchanged) between
// its begin (bytesWritten: the file's bytes before the plane data) and its
// finish. Residual bands of the levels the headroom covers are coded empty
// (255: no headroom). The plane writer's begin and finish are the caller's.
// 2012 out of memory; coder, rate-control and writer failures pass through.
NVStatus qv3EncodePlaneData(const QV3ImageInfo& info, const std::vector<QV3BandPlanes>& bands, std::uint8_t headroom,
                            QV3OptAlg& rateControl, std::int64_t bytesWritten, QV3ProgressCounter* progress);

} // namespace Norvane
