#pragma once
// The stage that holds every image property itself except its size: the
// property mixins stacked over NVIImageStage, innermost first Metadata,
// PixelLookupTables, Delegates, StripHeight, IsSelective, Magnification,
// GeoCoord, PixelProps. Readers add the dimensions; the mosaic filter builds
// on it directly. Destruction frees the five pixels, the geo coord, the
// lookup table and the metadata, in this order.
#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIOverrideDelegates.h"
#include "pipeline/NVIOverrideGeoCoord.h"
#include "pipeline/NVIOverrideIsSelective.h"
#include "pipeline/NVIOverrideMagnification.h"
#include "pipeline/NVIOverrideMetadata.h"
#include "pipeline/NVIOverridePixelLookupTables.h"
#include "pipeline/NVIOverridePixelProps.h"
#include "pipeline/NVIOverrideStripHeight.h"

namespace Norvane {

class NVIOverrideStageStack
    : public NVIOverridePixelProps<NVIOverrideGeoCoord<NVIOverrideMagnification<NVIOverrideIsSelective<
          NVIOverrideStripHeight<NVIOverrideDelegates<NVIOverridePixelLookupTables<NVIOverrideMetadata<NVIImageStage>>>>>>>> {
public:
    NVIOverrideStageStack() = default;
    ~NVIOverrideStageStack() override;
};

} // namespace Norvane
