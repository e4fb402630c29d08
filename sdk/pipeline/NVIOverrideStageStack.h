#pragma once
// The stage that holds every image property itself except its size: the
// property mixins stacked over NVIImageStage, innermost first Metadata,
// PixelLookupTables, Delegates, StripHeight, IsSelective, Magnification,
// GeoCoord, PixelProps. Readers add the dimensions; the mosaic filter builds
// on it directly. Destruction frees the five pixels, the geo coord, the
// lookup table and the metadata, in this order.
#include "NVIImageStage.h"
#include "NVIOverrideDelegates.h"
#include "NVIOverrideGeoCoord.h"
#include "NVIOverrideIsSelective.h"
#include "NVIOverrideMagnification.h"
#include "NVIOverrideMetadata.h"
#include "NVIOverridePixelLookupTables.h"
#include "NVIOverridePixelProps.h"
#include "NVIOverrideStripHeight.h"

namespace Norvane {

class NVIOverrideStageStack
    : public NVIOverridePixelProps<NVIOverrideGeoCoord<NVIOverrideMagnification<NVIOverrideIsSelective<
          NVIOverrideStripHeight<NVIOverrideDelegates<NVIOverridePixelLookupTables<NVIOverrideMetadata<NVIImageStage>>>>>>>> {
public:
    NVIOverrideStageStack() = default;
    ~NVIOverrideStageStack() override;
};

} // namespace Norvane
