#pragma once
// The common base of the readers of one Pyrion member image: it keeps the
// image-stage manager (and with it the open container) alive as long as the
// reader lives, and states the modifications the file recorded.
#include "pipeline/NVIGeoImageReader.h"
#include "pyrion/readers/PyrionImageReaderInterface.h"

namespace Norvane {

class NVIImageStageManager;

class PyrionSingleImageReaderBase : public NVIGeoImageReader, public PyrionImageReaderInterface {
public:
    static constexpr std::uint32_t kStripHeight = 64;

    // The flags recorded in the metadata (1 when none are), plus SCALED away
    // from magnification 1.0.
    NVIModificationFlags getModifications(const NVIScene& scene) const override;

protected:
    explicit PyrionSingleImageReaderBase(bool selectsBandsItself);
    ~PyrionSingleImageReaderBase() override;

    // Takes a counted reference to the manager.
    void holdManager(NVIImageStageManager* manager);
    // The placement the metadata records, when it does; without a WKT of
    // its own it takes the coordinate system of the GeoTIFF keys, the GeoCS
    // tags or the IMG projection records, the first group that names one.
    NVStatus readGeoCoordFromMetadata(NVIGeoCoord& geo, bool& found) const;

private:
    NVIImageStageManager* m_manager = nullptr;
};

} // namespace Norvane
