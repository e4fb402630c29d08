#pragma once
// An image that is read strip by strip. The public half of a read
// (readBegin, readStrip, readEnd) is common to all stages; each stage
// supplies its own half (decodeBegin, decodeStrip, decodeEnd).
#include <cstdint>
#include <memory>

#include "pipeline/NVIImage.h"

namespace Norvane {

class NVIInterruptDelegate;
class NVIMaskSource;
class NVIProgressDelegate;

class NVIImageStage : public NVIImage {
public:
    // The bookkeeping of the read in progress.
    struct StripState {
        NVIScene scene;
        std::int32_t stripHeight = 0;
        std::int32_t numStrips = 0;
    };

    ~NVIImageStage() override;

    // Delegates are not owned; their creator keeps them alive while set.
    virtual void setProgressDelegate(NVIProgressDelegate* delegate) = 0;
    virtual NVIProgressDelegate* getProgressDelegate() const = 0;
    virtual void setInterruptDelegate(NVIInterruptDelegate* delegate) = 0;
    virtual NVIInterruptDelegate* getInterruptDelegate() const = 0;

    // The pixel props name the wanted bands: a band selection of this
    // stage's own props. A consumer calls readBegin once, then readStrip for
    // each strip scene in order, then readEnd once, also after a failed strip.
    virtual NVStatus readBegin(const NVIPixel& pixelProps, const NVIScene& scene);
    // The buffer has the requested props and at least the strip's columns
    // and rows.
    virtual NVStatus readStrip(NVISceneBuffer& buffer, const NVIScene& stripScene);
    virtual NVStatus readEnd();

    virtual std::uint32_t getStripHeight() const = 0;
    // Must not be 0.
    virtual NVStatus setStripHeight(std::uint32_t rows) = 0;
    // The part of this stage's source that a scene needs; false when none.
    virtual bool getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const = 0;
    // The setters keep copies; none clears.
    virtual NVStatus setBackgroundPixel(const NVIPixel* pixel) = 0;
    virtual NVStatus setNoDataPixel(const NVIPixel* pixel) = 0;
    virtual NVStatus setGeoCoord(const NVIGeoCoord& geoCoord) = 0;
    virtual NVStatus setDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum) = 0;
    virtual NVStatus setPrecision(std::uint32_t bits) = 0;
    virtual NVStatus setPixelLookupTable(const NVIPixelLookupTable* table) = 0;
    virtual NVStatus setMetadata(const NVIMetadataDatabase& metadata) = 0;
    virtual NVStatus setColorSpace(NVIColorSpace colorSpace) = 0;
    // Null when the stage has no mask of valid data.
    virtual NVIMaskSource* getMaskSource() const = 0;
    // NVI_CAPABILITY_ANY_MAGNIFICATION is the only capability asked.
    virtual bool hasCapability(std::int32_t capability) const = 0;
    // Not retained for the caller.
    virtual NVIImageStage* getPreviousStage() const = 0;
    // True when decodeStrip writes every pixel of a strip scene that lies
    // inside the image, from the buffer's upper-left corner, so that a
    // consumer's prefill of the buffer would never be seen. A stage answers
    // for itself; filters do not pass the question on.
    virtual bool writesWholeStrips() const { return false; }
    // Asked of a stage that is not selective just before a read that would
    // read all of it (a strong reduction): true when it may be read whole
    // now; false asks the reader to read it row by row instead. A stage that
    // books the memory such a read holds reserves it for the next read.
    virtual bool claimWholeRead() { return true; }
    virtual NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) = 0;
    virtual NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) = 0;
    virtual NVStatus decodeEnd() = 0;

    // The check of every read; the first failing test decides: the
    // magnification (50015), the scene's position and extent (50014, or the
    // status of getDimsAtMag), then the requested bands (50018, 50016).
    NVStatus checkReadBegin(const NVIPixel& pixelProps, const NVIScene& scene) const;
    // Strip bookkeeping, valid while a read is in progress (0 strips and the
    // default scene otherwise).
    std::uint32_t getNumStrips() const;
    NVIScene getStripScene(std::uint32_t index) const;
    // The scene of the read in progress, else the default scene.
    NVIScene getCurrentScene() const;
    // True when the props differ from the stage's own in their band count or
    // in any sample's index (sample i must name band i).
    bool isBandSelection(const NVIPixel& pixelProps) const;
    // Reads a scene into a buffer as one strip; the strip height is set for
    // the read and restored afterwards.
    NVStatus read(NVISceneBuffer& buffer, const NVIScene& scene);
    // checkReadBegin with the buffer's props, then 50027 when the buffer's
    // window is smaller than the scene.
    NVStatus checkRead(const NVISceneBuffer& buffer, const NVIScene& scene) const;

    // The scene of an idle stage: position and size 0, magnification -1.0.
    static const NVIScene& getDefaultScene();

protected:
    // Present while a read is in progress.
    std::unique_ptr<StripState> stripState_;
};

} // namespace Norvane
