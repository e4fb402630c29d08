#pragma once
// Which region of an image a request renders, and at which magnification.
// A request names the region in one of five ways; SceneParams::create picks
// the variant from the first key present.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "NVIGeomDim.h"
#include "pipeline/NVIScene.h"
#include "ParameterBag.h"

namespace Norvane {

class NVIImage;

// The value of "tile": a 512-pixel tile of a resolution level.
struct TileIndex {
    std::int32_t level = 0;
    std::int32_t row = 0;
    std::int32_t column = 0;
};

// The value of "bounds", in the units of the image's geo coordinates.
struct GeoBounds {
    double xmin = 0.0;
    double ymin = 0.0;
    double xmax = 0.0;
    double ymax = 0.0;
};

class SceneParams {
public:
    virtual ~SceneParams() = default;

    // The magnification to render the image at. Throws Error (3) when it
    // comes out as no finite number greater than zero.
    virtual double getMagnification(const NVIImage& image) const = 0;
    // The requested pixel height over the requested pixel width, relative to
    // the image's own pixels; the image may be absent.
    virtual double getAspectRatio(const NVIImage* image) const = 0;
    // The scene to render. Throws Error (3) when it cannot be built.
    virtual void getScene(const NVIImage& image, NVIScene& scene) const = 0;
    // True when the region was given in geographic coordinates.
    virtual bool isGeoScene() const { return false; }

    // The variant of the first key present of "tile", "scene", "bounds"
    // (with "size"), "size" (with "snaptolevel") and "mag". Throws Error:
    // 3 "the output scene is missing" when none is present, the bag's
    // conversion and missing-key errors, and the checks of each value.
    static std::unique_ptr<SceneParams> create(const ParameterBag& bag);

    // The magnification itself when it is finite and greater than zero;
    // otherwise throws Error (3).
    static double checkMagnification(double magnification);
};

// Texts are read as "%d,%d,%d", "%d,%d,%d,%d,%lf", "%lf,%lf,%lf,%lf" and
// "%d,%d" (or one number for a square) would read them; arrays hold exactly
// that many numbers; "scene" also takes an object of "x", "y", "width",
// "height" and "mag"; "size" also takes a JSON number for a square.
template <>
TileIndex ParameterBag::convertValue<TileIndex>(const std::string& key, const nlohmann::json& value);
template <>
NVIScene ParameterBag::convertValue<NVIScene>(const std::string& key, const nlohmann::json& value);
template <>
GeoBounds ParameterBag::convertValue<GeoBounds>(const std::string& key, const nlohmann::json& value);
template <>
NVIGeomDim ParameterBag::convertValue<NVIGeomDim>(const std::string& key, const nlohmann::json& value);

} // namespace Norvane
