#pragma once
// The read-only description of an image: size, pixels, placement, metadata
// and the magnifications it delivers. Results are views owned by the image;
// they stay valid until the image changes or goes away.
#include <cstdint>
#include <memory>

#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIReferenceCountedObject.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVITypes.h"

namespace Norvane {

class NVIMetadataDatabase;
class NVIOStreamInf;
class NVIPixelLookupTable;
class NVISceneBuffer;

class NVIImage : public NVIReferenceCountedObject {
public:
    // The nine named points of an image.
    enum class Position { UpperLeft, UpperCenter, UpperRight, CenterLeft, Center, CenterRight, LowerLeft,
                          LowerCenter, LowerRight };

    // Columns and rows at magnification 1.0.
    virtual std::uint32_t getWidth() const = 0;
    virtual std::uint32_t getHeight() const = 0;
    virtual NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const = 0;
    // The description of every pixel delivered.
    virtual const NVIPixel& getPixelProps() const = 0;
    // Null when there is none.
    virtual const NVIPixel* getBackgroundPixel() const = 0;
    virtual const NVIPixel* getNoDataPixel() const = 0;
    virtual const NVIPixelLookupTable* getPixelLookupTable() const = 0;
    virtual const NVIPixel& getMinDynamicRange() const = 0;
    virtual const NVIPixel& getMaxDynamicRange() const = 0;
    virtual const NVIGeoCoord& getGeoCoord() const = 0;
    // True when the placement is the implicit one rather than the source's.
    virtual bool isGeoCoordImplicit() const = 0;
    virtual const NVIMetadataDatabase& getMetadata() const = 0;
    virtual double getMinMagnification() const = 0;
    virtual double getMaxMagnification() const = 0;
    // Reading a region costs less than reading the whole image.
    virtual bool isSelective() const = 0;
    // What reading the scene does to the source pixels.
    virtual NVIModificationFlags getModifications(const NVIScene& scene) const = 0;
    // "photoshop" and "iccprofile" (exact case) give a new opened memory
    // stream over a copy of the record's bytes; other types and missing
    // records give 0 and no stream.
    virtual NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const;
    virtual bool hasMetadataBlob(const char* type) const;

    // Colour space of the pixel props, alpha flags included.
    NVIColorSpace getColorSpace() const { return getPixelProps().getColorSpace(); }
    // 0 when the bands differ.
    NVIDataType getDataType() const { return getPixelProps().getDataType(); }
    std::uint16_t getNumBands() const { return getPixelProps().getNumBands(); }
    std::uint16_t getNumBandsWithoutAlpha() const { return getPixelProps().getNumBandsWithoutAlpha(); }
    // Bytes of the whole image at magnification 1.0, without and with alpha.
    std::uint64_t getUncompressedSizeWithoutAlpha() const;
    std::uint64_t getUncompressedSize() const;
    bool hasFullDynamicRange() const;
    // A copy of the background pixel; without one, the pixel props at their
    // types' minimum (maximum for CMY and CMYK), alpha at its maximum. Null
    // when the pixel cannot be allocated.
    std::unique_ptr<NVIPixel> createBackgroundPixel() const;
    // Fills the scene-sized upper-left part of the buffer's window with the
    // background pixel, else the no-data pixel, else the types' minimum.
    NVStatus fillBackground(const NVIScene& scene, NVISceneBuffer& buffer) const;
    // The same with a given pixel.
    static NVStatus fillScene(const NVIScene& scene, NVISceneBuffer& buffer, const NVIPixel& pixel);
    // World coordinates of one of the nine named points, through the geo coord.
    void getGeoPointOfPosition(Position position, double& x, double& y) const;
};

} // namespace Norvane
