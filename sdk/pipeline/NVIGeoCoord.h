#pragma once
// Places an image in a world coordinate system: an affine transform of six
// numbers and, optionally, the coordinate system as WKT text.
#include <memory>

#include "pipeline/NVIScene.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVFileSpec;
class NVIMetadataDatabase;
class NVIOStreamInf;

class NVIGeoCoord {
public:
    // Default: x 0, y 0, resolutions 1 and -1, no rotation, no WKT.
    NVIGeoCoord() = default;
    // Throws NVUtilException(8) when the WKT cannot be copied.
    NVIGeoCoord(double x, double y, double xRes, double yRes, double xRot, double yRot, const char* wkt = nullptr);
    NVIGeoCoord(const NVIGeoCoord& other);
    NVIGeoCoord& operator=(const NVIGeoCoord& other);
    ~NVIGeoCoord() = default;

    double getX() const { return x_; }
    double getY() const { return y_; }
    double getXRes() const { return xRes_; }
    double getYRes() const { return yRes_; }
    double getXRot() const { return xRot_; }
    double getYRot() const { return yRot_; }
    void setX(double v) { x_ = v; }
    void setY(double v) { y_ = v; }
    void setXRes(double v) { xRes_ = v; }
    void setYRes(double v) { yRes_ = v; }
    void setXRot(double v) { xRot_ = v; }
    void setYRot(double v) { yRot_ = v; }
    void set(double x, double y, double xRes, double yRes, double xRot, double yRot);

    // None when absent.
    const char* getWKT() const { return wkt_.get(); }
    // A copy of the text; none clears. Throws NVUtilException(8) when out of memory.
    void setWKT(const char* wkt);

    bool isNonNorthUp() const;

    // Pixel positions are those of the image at the magnification.
    NVStatus pixelToGeo(double col, double row, double magnification, double& x, double& y) const;
    // 1 when the transform cannot be inverted (outputs unchanged).
    NVStatus geoToPixel(double x, double y, double magnification, double& col, double& row) const;
    // The same about the centres of reduced pixels.
    NVStatus pixelToGeoCentered(double col, double row, double magnification, double& x, double& y) const;
    NVStatus geoToPixelCentered(double x, double y, double magnification, double& col, double& row) const;

    NVIGeoCoord getAtMagnification(double xMagnification, double yMagnification) const;
    // The placement of a scene's own pixels.
    NVIGeoCoord getForScene(const NVIScene& scene) const;

    // The world-file suffix of an image: the image suffix's first and last
    // characters and "W" when both are capitals A to Z, else "w"; "xxx" for
    // a suffix of fewer than two characters. out holds at least 4 characters;
    // 50010 when it is null.
    static NVStatus getWorldFileExtension(const NVFileSpec& imageFile, char* out);
    // Six numbers separated by white space: x resolution, y rotation,
    // x rotation, y resolution, x, y. 50006 when the stream is too large,
    // cannot be sized or holds fewer than six numbers; the geo coord is then
    // unchanged. The WKT is kept.
    NVStatus readWorldFile(NVIOStreamInf& stream);
    // found tells whether the file exists; a missing file is not an error.
    // With replaceSuffix the world file beside the image is read.
    NVStatus readWorldFile(const NVFileSpec& file, bool replaceSuffix, bool& found);
    // Six lines of "%.15f"; 50005 when the file cannot be written (no partial
    // file is left).
    NVStatus writeWorldFile(const NVFileSpec& file, bool replaceSuffix) const;

    // The placement records of an image's metadata: a missing record gives
    // found false and 0, any other failure is returned with found untouched.
    NVStatus readMetadata(const NVIMetadataDatabase& database, bool& found);
    NVStatus writeMetadata(NVIMetadataDatabase& database) const;

    // Tolerant comparison.
    bool operator==(const NVIGeoCoord& other) const;
    bool operator!=(const NVIGeoCoord& other) const { return !(*this == other); }

private:
    struct FreeText {
        void operator()(char* p) const;
    };
    static std::unique_ptr<char, FreeText> copyText(const char* text);
    NVStatus toPixel(double originX, double originY, double x, double y, double magnification, double& col,
                     double& row) const;

    double x_ = 0.0;
    double y_ = 0.0;
    double xRes_ = 1.0;
    double yRes_ = -1.0;
    double xRot_ = 0.0;
    double yRot_ = 0.0;
    std::unique_ptr<char, FreeText> wkt_;
};

} // namespace Norvane
