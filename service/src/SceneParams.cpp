/*
 * Turns a request's options into the SceneParams object that decides which part of an image is
 * rendered and at what size. create() picks the kind of scene from the options present and asks
 * the bag for typed values. The convertValue specializations at the end define how a tile, scene,
 * bounds or size is read from text or JSON. The scene, bounds and size conversions also check
 * ranges before they return, so create() can pass their results straight to the constructors. Bad
 * input ends in an exception, not in a default scene.
 */
#include "SceneParams.h"

#include <cmath>

#include "foundation/Error.h"
#include "FormattedScan.h"
#include "GeoSceneParams.h"
#include "ImageSceneParams.h"
#include "JsonNumbers.h"
#include "foundation/NVStatus.h"
#include "ScaleSceneParams.h"
#include "ThumbnailSceneParams.h"
#include "TileSceneParams.h"

namespace Norvane {

using nlohmann::json;

namespace {

// Scans a text option with the kinds of scanNumbers; anything but exactly
// `count` numbers (or one of the accepted counts) is the conversion error.
int scanOption(const std::string& key, const json& value, std::string_view kinds, ScannedNumber* out)
{
    // Callers must have tested is_string() already, since get_ref throws on any other JSON type.
    // They read "d" entries from integer and "f" entries from real, and give out one slot per
    // letter of kinds.
    const int count = scanNumbers(value.get_ref<const std::string&>().c_str(), kinds, out);
    // Only a negative count is refused here. Other counts go back to the caller, which decides
    // what it accepts: three for a tile, but one or two for a size.
    if (count < 0) {
        ParameterBag::convertError(key, value);
    }
    return count;
}

// Reports a missing member under a dotted key, such as "scene.width" for key "scene". convertError
// must not return here, because the iterator would then be end(). The result refers into object
// and lives no longer than it does.
const json& objectMember(const std::string& key, const json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end()) {
        ParameterBag::convertError(key + "." + name, object);
    }
    return *it;
}

// Width is tested first, so a size of 0 by 0 is reported as a bad width.
void checkPositiveSize(std::int32_t width, std::int32_t height)
{
    if (width <= 0) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("width must be greater than zero (%d)", width);
    }
    if (height <= 0) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("height must be greater than zero (%d)", height);
    }
}

// An option set to JSON null counts as absent, so a null "tile" lets create() go on to the next
// kind of scene.
bool isPresent(const ParameterBag& bag, const char* key)
{
    return !bag.getValue(key).is_null();
}

} // namespace

// Hands its argument back so that a getter can check and return in one expression. The isfinite
// test is needed beside the range test: NaN <= 0.0 is false and infinity is above zero, so both
// would otherwise pass.
double SceneParams::checkMagnification(double magnification)
{
    if (!std::isfinite(magnification) || magnification <= 0.0) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("the magnification must be a finite number greater than zero (%f)",
                                                 magnification);
    }
    return magnification;
}

// The first option present decides, in the order tile, scene, bounds, size, mag. Bounds must be
// tested before size because it needs a size too: with the two swapped, a request holding both
// would become a thumbnail and its bounds would be ignored.
std::unique_ptr<SceneParams> SceneParams::create(const ParameterBag& bag)
{
    if (isPresent(bag, "tile")) {
        const auto tile = bag.getRequiredValue<TileIndex>("tile");
        return std::make_unique<TileSceneParams>(tile.level, tile.row, tile.column);
    }
    if (isPresent(bag, "scene")) {
        return std::make_unique<ImageSceneParams>(bag.getRequiredValue<NVIScene>("scene"));
    }
    if (isPresent(bag, "bounds")) {
        const auto bounds = bag.getRequiredValue<GeoBounds>("bounds");
        const auto size = bag.getRequiredValue<NVIGeomDim>("size");
        return std::make_unique<GeoSceneParams>(bounds.xmin, bounds.ymin, bounds.xmax, bounds.ymax, size.width,
                                                size.height);
    }
    if (isPresent(bag, "size")) {
        const auto size = bag.getRequiredValue<NVIGeomDim>("size");
        // Read only for thumbnails; the other kinds of scene ignore this option.
        const bool snapToLevel = bag.getValue<bool>("snaptolevel", false);
        return std::make_unique<ThumbnailSceneParams>(size.width, size.height, snapToLevel);
    }
    if (isPresent(bag, "mag")) {
        const double magnification = bag.getRequiredValue<double>("mag");
        // A magnification of zero or below, or none at all, renders nothing
        // sensible: refuse it here rather than build an empty or endless scene.
        if (!std::isfinite(magnification) || magnification <= 0.0) {
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("mag must be greater than zero (%f)", magnification);
        }
        return std::make_unique<ScaleSceneParams>(magnification);
    }
    throw NV_ERROR(NV_BAD_PARAMETER).appendf("the output scene is missing");
}

// Takes level, row and column in that order, so [2, 5, 7] is level 2, row 5, column 7. Row comes
// before column, unlike a scene, where x comes before y.
template <>
TileIndex ParameterBag::convertValue<TileIndex>(const std::string& key, const json& value)
{
    TileIndex tile;
    if (value.is_string()) {
        ScannedNumber n[3];
        if (scanOption(key, value, "ddd", n) != 3) {
            convertError(key, value);
        }
        tile.level = n[0].integer;
        tile.row = n[1].integer;
        tile.column = n[2].integer;
    } else if (value.is_array() && value.size() == 3) {
        tile.level = jsonInt32Member(value[0], key, value);
        tile.row = jsonInt32Member(value[1], key, value);
        tile.column = jsonInt32Member(value[2], key, value);
    } else {
        convertError(key, value);
    }
    return tile;
}

// Text, a five-element array and an object all fill the same locals, so the checks after the
// branches hold for each form. [0, 0, 512, 256, 20] is a 512 by 256 scene at the origin with
// magnification 20. x and y get no range check here.
template <>
NVIScene ParameterBag::convertValue<NVIScene>(const std::string& key, const json& value)
{
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double magnification = 0.0;
    if (value.is_string()) {
        ScannedNumber n[5];
        if (scanOption(key, value, "ddddf", n) != 5) {
            convertError(key, value);
        }
        x = n[0].integer;
        y = n[1].integer;
        width = n[2].integer;
        height = n[3].integer;
        magnification = n[4].real;
    } else if (value.is_array() && value.size() == 5) {
        x = jsonInt32Member(value[0], key, value);
        y = jsonInt32Member(value[1], key, value);
        width = jsonInt32Member(value[2], key, value);
        height = jsonInt32Member(value[3], key, value);
        magnification = jsonDoubleMember(value[4]);
    } else if (value.is_object()) {
        // Members are looked up by name, so their order is free and extra ones are ignored,
        // whereas the text and array forms go by position.
        x = jsonInt32Member(objectMember(key, value, "x"), key + ".x", value);
        y = jsonInt32Member(objectMember(key, value, "y"), key + ".y", value);
        width = jsonInt32Member(objectMember(key, value, "width"), key + ".width", value);
        height = jsonInt32Member(objectMember(key, value, "height"), key + ".height", value);
        magnification = jsonDoubleMember(objectMember(key, value, "mag"));
    } else {
        convertError(key, value);
    }
    checkPositiveSize(width, height);
    if (!std::isfinite(magnification) || magnification <= 0.0) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("mag must be greater than zero (%f)", magnification);
    }
    return NVIScene(x, y, width, height, magnification);
}

// The four numbers fill GeoBounds in the order its fields are declared, so reordering those fields
// would change what the option means. Both comparisons below are strict: an xmin and xmax of 10
// are refused, as the area would have no width.
template <>
GeoBounds ParameterBag::convertValue<GeoBounds>(const std::string& key, const json& value)
{
    GeoBounds bounds;
    if (value.is_string()) {
        ScannedNumber n[4];
        if (scanOption(key, value, "ffff", n) != 4) {
            convertError(key, value);
        }
        bounds = {n[0].real, n[1].real, n[2].real, n[3].real};
    } else if (value.is_array() && value.size() == 4) {
        bounds = {jsonDoubleMember(value[0]), jsonDoubleMember(value[1]), jsonDoubleMember(value[2]),
                  jsonDoubleMember(value[3])};
    } else {
        convertError(key, value);
    }
    // Written so that NaN fails too.
    if (!(bounds.xmin < bounds.xmax)) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("xmin must be less than xmax (%f < %f)", bounds.xmin, bounds.xmax);
    }
    if (!(bounds.ymin < bounds.ymax)) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("ymin must be less than ymax (%f < %f)", bounds.ymin, bounds.ymax);
    }
    return bounds;
}

// A single number means a square: 256, as text or as a JSON number, gives 256 by 256, while [640,
// 480] gives 640 by 480. An array must hold exactly two elements, so [256] is a conversion error.
template <>
NVIGeomDim ParameterBag::convertValue<NVIGeomDim>(const std::string& key, const json& value)
{
    NVIGeomDim size;
    if (value.is_string()) {
        ScannedNumber n[2];
        const int count = scanOption(key, value, "dd", n);
        if (count == 1) {
            size = {n[0].integer, n[0].integer};
        } else if (count == 2) {
            size = {n[0].integer, n[1].integer};
        } else {
            convertError(key, value);
        }
    } else if (value.is_number()) {
        const std::int32_t side = jsonInt32Member(value, key, value);
        size = {side, side};
    } else if (value.is_array() && value.size() == 2) {
        size = {jsonInt32Member(value[0], key, value), jsonInt32Member(value[1], key, value)};
    } else {
        convertError(key, value);
    }
    checkPositiveSize(size.width, size.height);
    return size;
}

} // namespace Norvane
