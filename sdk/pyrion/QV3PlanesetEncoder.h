#pragma once
// Coding of transformed bands into the plane data: every subblock in the
// description's subblock order, colour-transformed across planes when the
// description asks for it, handed whole to the plane writer.
#include <cstdint>
#include <vector>

#include "NVStatus.h"
#include "QV3ForwardWavelet.h"

namespace Norvane {

class QV3ImageInfo;
class QV3PlaneWriter;

// Codes the bands (consumed: the coded regions become sign-magnitude) and
// writes every bit plane of every subblock through the writer, between its
// begin and finish. Residual bands of the levels the headroom covers are
// coded empty. 2012 out of memory; coder and writer failures pass through.
NVStatus qv3EncodeLosslessPlaneData(const QV3ImageInfo& info, std::vector<QV3BandPlanes>& bands,
                                    std::uint8_t headroom, QV3PlaneWriter& writer);

} // namespace Norvane
