#pragma once
// A scene bound to an image: places, moves, clips and checks the scene
// against that image. A navigator is itself the scene it holds. The image is
// not retained and must outlive the navigator.
#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIScene.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIImage;

class NVINavigator : public NVIScene {
public:
    // How setScene fits the scene to the image.
    static constexpr int kFitNone = 1;
    static constexpr int kFitInside = 2; // the scene must lie inside the image
    static constexpr int kFitClip = 3;   // the scene is clipped to the image
    // The result of an unknown fit mode.
    static constexpr NVStatus kUnknownFitMode = 2;

    // The whole image at magnification 1.0.
    explicit NVINavigator(const NVIImage& image);
    NVINavigator(const NVIImage& image, const NVIScene& scene);

    const NVIScene& getScene() const { return *this; }
    const NVIImage& getImage() const { return *image_; }

    // The scene is assigned in every case, then fitted: 50013 when it lies
    // outside the image (kFitInside) or nothing overlaps (kFitClip, the
    // scene then stays as assigned); kUnknownFitMode for another mode.
    NVStatus setScene(const NVIScene& scene, int fitMode);
    bool isInsideImage() const;
    // False, and the scene unchanged, when nothing of it lies in the image.
    bool clipToImage();
    // The overlap with the other scene at the own magnification; false, and
    // the scene unchanged, when the overlap is empty or thinner than 1e-8.
    bool intersect(const NVIScene& other);
    NVStatus moveBy(double dx, double dy, int fitMode);
    NVStatus moveTo(double x, double y, int fitMode);
    // Position and size stay; only the magnification changes.
    NVStatus zoomTo(double magnification, int fitMode);
    NVStatus zoomBy(double factor, int fitMode);
    // Every value to floor(v + 0.5).
    void roundToPixels();

    NVStatus setSceneAsUpperLeft(double x, double y, double width, double height, double magnification);
    // Inclusive corners.
    NVStatus setSceneAsCorners(double x0, double y0, double x1, double y1, double magnification);
    NVStatus setSceneAsCenter(double centerX, double centerY, double width, double height, double magnification);
    NVStatus setSceneAsFullImage();
    NVStatus setSceneAsFullImageAtMinMagnification();
    // World positions and sizes through the image's geo coord; 1 when it
    // cannot be inverted.
    NVStatus setSceneAsGeoUpperLeft(double x, double y, double width, double height, double magnification);
    NVStatus setSceneAsGeoCenter(double centerX, double centerY, double width, double height, double magnification);
    NVStatus setSceneAsGeoCorners(double x0, double y0, double x1, double y1, double magnification);
    // The placement of the scene's own pixels.
    NVIGeoCoord getGeoCoord() const;
    // The whole image at the largest power-of-two magnification (from the
    // smaller of its maximum and 256 down) at which it is no wider than the
    // width and lower than the height; 1 below the image's minimum.
    NVStatus findSceneToFit(double width, double height, NVIScene& scene) const;

private:
    const NVIImage* image_;
};

} // namespace Norvane
