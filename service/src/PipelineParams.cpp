#include "PipelineParams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "Error.h"
#include "FormattedScan.h"
#include "JsonNumbers.h"
#include "NVIImage.h"
#include "NVStatus.h"
#include "SceneParams.h"
#include "Utils.h"

namespace Norvane {

using nlohmann::json;

namespace {

// Written at start-up before any request exists, but a lock costs nothing
// here and keeps a late writer from racing the request threads.
std::mutex defaultProfilesLock;
std::string defaultRGBProfile;
std::string defaultCMYKProfile;

std::int32_t alphaFromValue(const std::string& key, const json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>() ? PipelineParams::ALPHA_TRUE : PipelineParams::ALPHA_FALSE;
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (Utils::isTrue(text)) {
            return PipelineParams::ALPHA_TRUE;
        }
        if (Utils::isFalse(text)) {
            return PipelineParams::ALPHA_FALSE;
        }
        if (Utils::isSame(text)) {
            return PipelineParams::ALPHA_SAME;
        }
    }
    ParameterBag::convertError(key, value);
}

const json& objectMember(const std::string& key, const json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end()) {
        ParameterBag::convertError(key + "." + name, object);
    }
    return *it;
}

PipelineParams::Watermark watermarkFromValue(const std::string& key, const json& value)
{
    if (!value.is_object()) {
        ParameterBag::convertError(key, value);
    }
    const json& filePath = objectMember(key, value, "filepath");
    const json& transparency = objectMember(key, value, "transparency");
    // Other JSON types are the JSON library's own type errors.
    return {filePath.get<std::string>(), transparency.get<float>()};
}

// (x, y, width, height) as the inclusive rectangle (x, y, x + width - 1, y + height - 1).
NVIGeomRect cropFromValue(const std::string& key, const json& value)
{
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    if (value.is_string()) {
        ScannedNumber n[4];
        if (scanNumbers(value.get_ref<const std::string&>().c_str(), "dddd", n) != 4) {
            ParameterBag::convertError(key, value);
        }
        x = n[0].integer;
        y = n[1].integer;
        width = n[2].integer;
        height = n[3].integer;
    } else if (value.is_array() && value.size() == 4) {
        x = jsonInt32Member(value[0], key, value);
        y = jsonInt32Member(value[1], key, value);
        width = jsonInt32Member(value[2], key, value);
        height = jsonInt32Member(value[3], key, value);
    } else if (value.is_object()) {
        x = jsonInt32Member(objectMember(key, value, "x"), key + ".x", value);
        y = jsonInt32Member(objectMember(key, value, "y"), key + ".y", value);
        width = jsonInt32Member(objectMember(key, value, "width"), key + ".width", value);
        height = jsonInt32Member(objectMember(key, value, "height"), key + ".height", value);
    } else {
        ParameterBag::convertError(key, value);
    }
    const std::int64_t x1 = std::int64_t(x) + width - 1;
    const std::int64_t y1 = std::int64_t(y) + height - 1;
    if (!std::in_range<std::int32_t>(x1) || !std::in_range<std::int32_t>(y1)) {
        ParameterBag::convertError(key, value);
    }
    return {x, y, static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y1)};
}

template <class T>
bool contains(const std::vector<T>& set, T value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

} // namespace

void PipelineParams::init(const ParameterBag& bag)
{
    dataType_ = bag.getValue<DataTypeName>("datatype", dataType_);
    applyDynamicRange_ = bag.getValue<bool>("applydynamicrange", applyDynamicRange_);
    colorSpace_ = bag.getValue<ColorSpaceName>("colorspace", colorSpace_);
    strictColorSpace_ = bag.getValue<bool>("strictcolorspace", strictColorSpace_);
    colorProfile_ = bag.getValue<std::string>("colorprofile", colorProfile_);
    sourceColorProfile_ = bag.getValue<std::string>("sourcecolorprofile", sourceColorProfile_);
    embedColorProfile_ = bag.getValue<bool>("embedcolorprofile", embedColorProfile_);
    if (const json& value = bag.getValue("alpha"); !value.is_null()) {
        alpha_ = alphaFromValue("alpha", value);
    }
    resample_ = bag.getValue<ResampleMethod>("resample", resample_);
    if (const json& value = bag.getValue("bandmap"); !value.is_null()) {
        Int16List bandMap = ParameterBag::convertValue<Int16List>("bandmap", value);
        // Band counts are 16-bit; a longer map could not be honoured.
        if (bandMap.size() >= std::numeric_limits<std::uint16_t>::max()) {
            ParameterBag::convertError("bandmap", value);
        }
        bandMap_ = std::move(bandMap);
    }
    crs_ = bag.getValue<std::string>("crs", crs_);
    flipHorizontal_ = bag.getValue<bool>("flip-horizontal", flipHorizontal_);
    rotate_ = bag.getValue<std::int32_t>("rotate", rotate_);
    filter_ = bag.getValue("filter");
    if (const json& value = bag.getValue("watermark"); !value.is_null()) {
        watermark_.set(watermarkFromValue("watermark", value));
    }
    if (const json& value = bag.getValue("forwatermark"); !value.is_null()) {
        forWatermark_.set(ParameterBag::convertValue<NVIGeomDim>("forwatermark", value));
    }
    if (const json& value = bag.getValue("crop"); !value.is_null()) {
        crop_.set(cropFromValue("crop", value));
    }
    cacheReader_ = bag.getValue<bool>("cache-reader", cacheReader_);
}

NVIDataType PipelineParams::getDataType(const NVIImage& image) const
{
    return dataType_ != NVI_DATATYPE_UNKNOWN ? dataType_ : image.getDataType();
}

NVIColorSpace PipelineParams::getColorSpace(const NVIImage& image) const
{
    if (colorSpace_ != NVI_CS_UNKNOWN) {
        return colorSpace_;
    }
    const NVIColorSpace own = getColorSpaceWithoutAlpha(image.getColorSpace());
    if (own == NVI_CS_GRAYSCALE && image.getNumBandsWithoutAlpha() >= 3) {
        return NVI_CS_RGB;
    }
    return own;
}

bool PipelineParams::wantsAlpha(const NVIImage& image) const
{
    switch (alpha_) {
    case ALPHA_TRUE:
        return true;
    case ALPHA_FALSE:
        return false;
    default:
        return hasNonOpaqueAlpha(&image);
    }
}

bool PipelineParams::hasNonOpaqueAlpha(const NVIImage* image)
{
    if (!image || !image->getPixelProps().hasAlpha()) {
        return false;
    }
    const NVIScene whole(0.0, 0.0, image->getWidth(), image->getHeight(), 1.0);
    return (image->getModifications(whole) & NVI_MOD_OPAQUE_ALPHA) == 0;
}

NVIColorSpace PipelineParams::getOutputColorSpace(const NVIImage& image) const
{
    const NVIColorSpace colorSpace = getColorSpace(image);
    if (!wantsAlpha(image)) {
        return colorSpace;
    }
    if (image.getPixelProps().hasAlpha()) {
        return colorSpaceWithAlphaOf(colorSpace, image.getColorSpace());
    }
    return colorSpace | NVI_CS_ALPHA;
}

std::uint16_t PipelineParams::getOutputNumBands(const NVIImage& image) const
{
    std::uint16_t bands;
    if (!bandMap_.empty()) {
        bands = static_cast<std::uint16_t>(bandMap_.size());
    } else if (strictColorSpace_ && getColorSpace(image) != NVI_CS_MULTISPECTRAL) {
        bands = getNumBandsOfColorSpace(getColorSpace(image));
    } else {
        bands = image.getNumBandsWithoutAlpha();
    }
    return wantsAlpha(image) ? static_cast<std::uint16_t>(bands + 1) : bands;
}

std::int32_t PipelineParams::getOrientation() const
{
    switch (rotate_) {
    case 0:
        return flipHorizontal_ ? 2 : 1;
    case 90:
        return flipHorizontal_ ? 5 : 6;
    case 180:
        return flipHorizontal_ ? 4 : 3;
    case 270:
        return flipHorizontal_ ? 7 : 8;
    default:
        return 0;
    }
}

bool PipelineParams::hasDynamicRange(const NVIImage& image, const DynamicRangeList& ranges)
{
    if (ranges.empty()) {
        return false;
    }
    if (ranges.size() != 1 && ranges.size() != image.getNumBands() && ranges.size() != image.getNumBandsWithoutAlpha()) {
        throw NV_ERROR(NV_BAD_CONTEXT).appendf("wrong number of bands for the dynamic range");
    }
    return std::any_of(ranges.begin(), ranges.end(),
                       [](const DynamicRange& r) { return !std::isnan(r.min) || !std::isnan(r.max); });
}

void PipelineParams::updateDataType(const NVIImage& image, const std::vector<NVIDataType>& allowed)
{
    if (dataType_ != NVI_DATATYPE_UNKNOWN) {
        if (!contains(allowed, dataType_)) {
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("output format does not support then given datatype");
        }
        return;
    }
    const NVIDataType own = image.getDataType();
    if (contains(allowed, own)) {
        return;
    }
    auto firstAllowed = [&](std::initializer_list<NVIDataType> choices) {
        for (const NVIDataType choice : choices) {
            if (contains(allowed, choice)) {
                return choice;
            }
        }
        return NVI_UINT8;
    };
    switch (own) {
    case NVI_FLOAT32:
    case NVI_FLOAT64:
        dataType_ = firstAllowed({NVI_FLOAT32, NVI_SINT16, NVI_UINT16});
        break;
    case NVI_SINT16:
        dataType_ = firstAllowed({NVI_UINT16});
        break;
    default:
        dataType_ = NVI_UINT8;
        break;
    }
}

void PipelineParams::updateColorSpace(const NVIImage& image, const std::vector<NVIColorSpace>& allowed, bool strict)
{
    strictColorSpace_ = strict;
    if (colorSpace_ != NVI_CS_UNKNOWN) {
        if (!contains(allowed, colorSpace_)) {
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("output format does not support the given colorspace");
        }
        return;
    }
    const NVIColorSpace own = getColorSpaceWithoutAlpha(image.getColorSpace());
    if (contains(allowed, own)) {
        return;
    }
    const std::uint16_t colorBands = image.getNumBandsWithoutAlpha();
    if ((own == NVI_CS_MULTISPECTRAL || colorBands > getNumBandsOfColorSpace(own)) &&
        contains(allowed, NVI_CS_MULTISPECTRAL)) {
        colorSpace_ = NVI_CS_MULTISPECTRAL;
    } else {
        colorSpace_ = colorBands > 2 ? NVI_CS_RGB : NVI_CS_GRAYSCALE;
    }
}

void PipelineParams::setColorProfiles(const char* sourceProfile, const char* targetProfile, bool embed)
{
    sourceColorProfile_ = sourceProfile ? sourceProfile : "";
    colorProfile_ = targetProfile ? targetProfile : "";
    embedColorProfile_ = embed;
}

void PipelineParams::setDefaultColorProfiles(const std::string& rgbPath, const std::string& cmykPath)
{
    std::lock_guard<std::mutex> lock(defaultProfilesLock);
    defaultRGBProfile = rgbPath;
    defaultCMYKProfile = cmykPath;
}

std::string PipelineParams::getDefaultRGBColorProfile()
{
    std::lock_guard<std::mutex> lock(defaultProfilesLock);
    return defaultRGBProfile;
}

std::string PipelineParams::getDefaultCMYKColorProfile()
{
    std::lock_guard<std::mutex> lock(defaultProfilesLock);
    return defaultCMYKProfile;
}

} // namespace Norvane
