/*
 * Turns a bag of request options into settings and then into a chain of image stages that delivers
 * the requested pixels. Options are read first; the two update methods may then settle a data type
 * and colour space the request left open against what an output format accepts; building the
 * pipeline comes last, since it reads those fields and changes none of them. The small getters
 * combine a setting with an image's own properties, and the builder and update methods rely on
 * them. Unusable settings and failed stages end in a thrown error. The objects share two default
 * profile paths, kept behind a mutex.
 */
#include "PipelineParams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "foundation/Error.h"
#include "FormattedScan.h"
#include "pipeline/ImageStageRef.h"
#include "JsonNumbers.h"
#include "foundation/NVFileSpec.h"
#include "pipeline/NVIImage.h"
#include "pipeline/NVIImageStage.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVIPixel.h"
#include "foundation/NVStatus.h"
#include "SceneParams.h"
#include "PipelineStages.h"
#include "OptionWords.h"
#include "ImageOpening.h"

namespace Norvane {

using nlohmann::json;

namespace {

// Written at start-up before any request exists, but a lock costs nothing
// here and keeps a late writer from racing the request threads.
std::mutex defaultProfilesLock;
// Both strings are touched only under the lock above, and the getters hand out copies, so no
// caller holds a reference that a later write could change.
std::string defaultRGBProfile;
std::string defaultCMYKProfile;

// Accepts a JSON boolean or one of the words the Utils tests recognise. A number, an array or an
// unknown word falls through to convertError, which must not return because no value follows it.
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

// Returns a reference into the given object, so it is valid only while that object lives and is
// unchanged. A missing member is reported under the joined name, for example "crop.width", with
// the whole object as the offending value.
const json& objectMember(const std::string& key, const json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end()) {
        ParameterBag::convertError(key + "." + name, object);
    }
    return *it;
}

// Both members are required, and a missing one is reported by objectMember. Further members are
// ignored.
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
        // The array form takes the same order as the string form: x, y, width, height. The key
        // carries no index here, so an error names the whole option, while the object form below
        // names the member.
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
    // The sums are made in 64 bits because x and width may each be near the 32-bit limit. x = 10
    // and width = 100 give x1 = 109; x = 2147483647 and width = 2 give 2147483648, which is
    // refused. A width of 0 gives x1 = x - 1 and passes here; buildPipeline refuses it when it
    // works the width out again.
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

// Passes each plain field's present value as the fallback, so an option the request omits keeps
// what the object already held. The options that need their own parsing are fetched as raw JSON
// instead and skipped when null.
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
        // The map is parsed into a local and moved into the field after the size test, so a
        // refused map leaves the old one in place. The test also refuses exactly 65535 entries:
        // getOutputNumBands may add one for alpha, and 65534 + 1 still fits in 16 bits.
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
    // Unlike the other options, this one is stored as raw JSON with no fallback, so it replaces
    // any earlier filter. Its contents are examined in buildPipeline, where a value that is not an
    // array is passed over.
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

// NVI_DATATYPE_UNKNOWN means the request left the type open. After updateDataType it remains only
// if the image's own type is one the format allows, so the fallback is then acceptable to the
// format.
NVIDataType PipelineParams::getDataType(const NVIImage& image) const
{
    return dataType_ != NVI_DATATYPE_UNKNOWN ? dataType_ : image.getDataType();
}

// An explicit setting wins. Otherwise the image's space is taken without alpha, and a grayscale
// image with three or more colour bands counts as RGB; one with two bands stays grayscale.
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

// For any mode other than true or false the answer depends on the image, and so it can change as
// stages are added to a pipeline. buildPipeline therefore asks once at the start and keeps the
// result.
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

// A null image or one without an alpha band gives false. For the rest, the image is asked about a
// scene covering its full width and height: if it reports the alpha as opaque there, the band
// carries no information and is treated as absent.
bool PipelineParams::hasNonOpaqueAlpha(const NVIImage* image)
{
    if (!image || !image->getPixelProps().hasAlpha()) {
        return false;
    }
    const NVIScene whole(0.0, 0.0, image->getWidth(), image->getHeight(), 1.0);
    return (image->getModifications(whole) & NVI_MOD_OPAQUE_ALPHA) == 0;
}

// When alpha is wanted and the image has it, the alpha part is taken over from the image's own
// colour space. When the image has none, the plain alpha bit is added to the colour space.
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

// The colour bands are counted from the band map first, then from a strict colour space, then from
// the image, and a wanted alpha adds one. A five-band image gives 3 with strict RGB and 4 with
// alpha; a two-entry band map with alpha gives 3. Multispectral names no fixed count, so
// strictness is skipped for it.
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

// The results are numbered like the TIFF/EXIF orientation values, with the mirroring applied after
// the rotation: 90 with a flip is 5, the transpose, whereas flipping first would be 7. Other
// angles, including 360 and -90, give 0, which buildPipeline refuses as invalid.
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

// Besides answering, this validates the list: it must hold one pair, one per band, or one per
// colour band, otherwise it throws. An empty list, or one where both bounds of every pair are NaN,
// sets nothing and gives false.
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

// A requested type is checked and kept, never replaced. An open one is left open when the image's
// own type is allowed, and is filled in only when a conversion is needed.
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
    // The order of the choices is the order of preference. A NVI_FLOAT64 image for a format
    // allowing 8- and 16-bit unsigned samples tries NVI_FLOAT32 and NVI_SINT16, then settles on
    // NVI_UINT16. NVI_UINT8 is the last resort.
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

// Overwrites the strictness read by init, even when the colour space itself needs no change, so
// the caller's argument decides from here on.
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
    // Reached when the image's own space is not allowed. A two-band grayscale image with RGB and
    // multispectral allowed has more bands than grayscale names, so it goes multispectral and
    // keeps them. A four-band CMYK image with RGB and grayscale allowed has no surplus and becomes
    // RGB, having more than two colour bands.
    if ((own == NVI_CS_MULTISPECTRAL || colorBands > getNumBandsOfColorSpace(own)) &&
        contains(allowed, NVI_CS_MULTISPECTRAL)) {
        colorSpace_ = NVI_CS_MULTISPECTRAL;
    } else {
        colorSpace_ = colorBands > 2 ? NVI_CS_RGB : NVI_CS_GRAYSCALE;
    }
}

namespace {

// Throws the caller's message for a stage that could not be made or set up.
void checkStage(const StageStatus& result, const char* createMessage, const char* addMessage)
{
    // Creation is tested before the status, so a stage that was not made is reported as out of
    // memory with the first message. One that was made but failed its set-up keeps its own status
    // code.
    if (!result.created) {
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("%s", createMessage);
    }
    if (result.status != NV_SUCCESS) {
        throw NV_ERROR(result.status).appendf("%s", addMessage);
    }
}

void checkStatus(NVStatus status, const char* message)
{
    if (status != NV_SUCCESS) {
        throw NV_ERROR(status).appendf("%s", message);
    }
}

// One pair for every band, or one pair per band; NaN keeps that bound.
void applyRangeOverrides(NVIPixel& minimum, NVIPixel& maximum, const PipelineParams::DynamicRangeList& ranges)
{
    if (ranges.empty()) {
        return;
    }
    auto apply = [](NVIPixel& pixel, std::uint16_t band, double value) {
        if (!std::isnan(value) && band < pixel.getNumBands()) {
            // A value outside the type's range leaves the sample as it is.
            pixel.getSample(band).setValueFromDouble(value);
        }
    };
    // The two pixels may differ in band count, so the loop runs to the larger and the lambda
    // checks the band against the pixel it writes.
    const std::uint16_t bands = std::max(minimum.getNumBands(), maximum.getNumBands());
    for (std::uint16_t band = 0; band < bands; ++band) {
        const PipelineParams::DynamicRange* range = nullptr;
        if (ranges.size() == 1) {
            range = &ranges[0];
        } else if (band < ranges.size()) {
            range = &ranges[band];
        } else {
            // A list that covers just the colour bands ends before the alpha: with three pairs and
            // four bands, band 3 keeps its bounds. A single pair, by contrast, is applied to all
            // bands.
            break;
        }
        apply(minimum, band, range->min);
        apply(maximum, band, range->max);
    }
}

// Bands beyond what the colour space names (or any band of a
// multispectral image).
bool hasExtraBands(const NVIImage& image)
{
    const NVIColorSpace colorSpace = image.getColorSpace();
    return getColorSpaceWithoutAlpha(colorSpace) == NVI_CS_MULTISPECTRAL ||
           image.getNumBands() > getNumBandsOfColorSpace(colorSpace);
}

// The caller owns the returned stream. A failed lookup throws, while a null result with a success
// status means there is no embedded profile; callers test for that.
std::unique_ptr<NVIOStreamInf> readEmbeddedProfile(const NVIImage& image)
{
    std::unique_ptr<NVIOStreamInf> profile;
    checkStatus(image.getMetadataBlob("iccprofile", profile), "could not load source color profile");
    return profile;
}

// Converts from the head's embedded profile, else from the source profile
// file, to the target profile file; without either there is nothing to
// convert from.
void pushApplyColorProfileFilter(ImageStageRef& head, const std::string& target, const std::string& source, bool embed)
{
    // The profile is read from the current head, not the opened image, so it reflects stages
    // already added. It takes precedence even when a source file was given.
    const std::unique_ptr<NVIOStreamInf> embedded = readEmbeddedProfile(*head.stage);
    if (embedded) {
        checkStage(stages::addColorProfileFilterWithTargetFile(head, embedded.get(), target, embed),
                   "could not create a color profile transformer filter",
                   "could not add color profile transformer filter");
    } else if (!source.empty()) {
        checkStage(stages::addColorProfileFilterFromFiles(head, source, target, embed),
                   "could not create a color profile transformer filter",
                   "could not add color profile transformer filter");
    }
}

// The widest and tallest box window a "filter" operation may ask for.
constexpr std::int32_t kMaxPixelWindow = 1001;

bool hasKernels(NVIDataType dataType)
{
    return dataType == NVI_UINT8 || dataType == NVI_SINT8 || dataType == NVI_UINT16 || dataType == NVI_SINT16;
}

// Adds one stage on top of the current head, so successive operations work on each other's result.
// The window rules apply to the box kind alone; the other kinds skip them.
void pushPixelTransform(ImageStageRef& head, const PixelOperation& operation)
{
    // Kernels exist for 8- and 16-bit samples only: other data reaching
    // here is refused rather than passed through unfiltered.
    if (!hasKernels(head.stage->getDataType())) {
        throw NV_ERROR(NVI_UNSUPPORTED_DATA_TYPE).appendf("could not add a pixel transform filter");
    }
    // The box kernel takes odd windows of at least 3 only; another window
    // would silently filter nothing. The filter holds the strips enlarged by
    // half the window on every side, so the window is bounded too.
    if (operation.kind == PixelOperation::Kind::Box &&
        (operation.width < 3 || operation.height < 3 || operation.width % 2 == 0 || operation.height % 2 == 0 ||
         operation.width > kMaxPixelWindow || operation.height > kMaxPixelWindow)) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not add a pixel transform filter");
    }
    checkStage(stages::addPixelTransform(head, operation), "could not create a pixel transform filter",
               "could not add a pixel transform filter");
}

// The operation of one "filter" element for the head's pixels: the first
// operation key found decides; false for an element naming none.
bool pixelOperationOf(const json& element, const json& filter, const NVIImage& image, PixelOperation& operation)
{
    if (!element.is_object()) {
        return false;
    }
    // Gives a pointer into the element, or null when the key is absent. A key holding JSON null
    // still counts as present, and its value then goes to the number conversion.
    const auto member = [&element](const char* key) {
        const auto it = element.find(key);
        return it == element.end() ? nullptr : &*it;
    };
    // A side that is left out gets 3, the smallest window pushPixelTransform accepts.
    const auto window = [&filter](const json& value, const char* key) {
        const auto it = value.find(key);
        return it == value.end() ? 3 : jsonInt32Member(*it, "filter", filter);
    };
    // The order of these tests is a priority. An element with both "saturate" and "sepia" yields
    // the saturation alone; to apply both, the request needs two elements.
    if (const json* v = member("saturate")) {
        operation = {PixelOperation::Kind::Saturate, jsonDoubleMember(*v)};
        return true;
    }
    if (const json* v = member("hue-rotate")) {
        operation = {PixelOperation::Kind::HueRotate, jsonDoubleMember(*v)};
        return true;
    }
    if (const json* v = member("sepia")) {
        operation = {PixelOperation::Kind::Sepia, jsonDoubleMember(*v)};
        return true;
    }
    // Brightness counts only together with contrast. On its own it falls through to the keys
    // below, and the element is skipped if it has none of them.
    if (const json* v = member("brightness")) {
        if (const json* contrast = member("contrast")) {
            operation = {};
            operation.kind = PixelOperation::Kind::OffsetGain;
            // The brightness is a fraction of the data type's maximum: 0.1 on 8-bit samples is an
            // offset of 25.5. The image is the current head, so this is the type after the dynamic
            // range step.
            operation.offset = jsonDoubleMember(*v) * getDataTypeMaxValue(image.getDataType());
            operation.gain = jsonDoubleMember(*contrast);
            return true;
        }
    }
    if (const json* v = member("box-blur")) {
        operation = {};
        operation.kind = PixelOperation::Kind::Box;
        // Blur and unsharp mask share the box kind and differ in this value alone: -1.0 for the
        // blur, the weight for the unsharp mask.
        operation.value = -1.0;
        if (v->is_object()) {
            operation.width = window(*v, "width");
            operation.height = window(*v, "height");
        } else {
            operation.width = operation.height = jsonInt32Member(*v, "filter", filter);
        }
        return true;
    }
    if (const json* v = member("unsharp-mask")) {
        operation = {};
        operation.kind = PixelOperation::Kind::Box;
        if (v->is_object()) {
            // "size" sets both sides and wins over "width" and "height".
            if (v->contains("size")) {
                operation.width = operation.height = jsonInt32Member(v->at("size"), "filter", filter);
            } else {
                operation.width = window(*v, "width");
                operation.height = window(*v, "height");
            }
            const auto weight = v->find("weight");
            operation.value = weight == v->end() ? 0.1 : jsonDoubleMember(*weight);
        } else {
            // A bare number is the weight here, with the window left as a default operation has
            // it. For "box-blur" a bare number is the window size, so 5 means 5 by 5 there.
            operation.value = jsonDoubleMember(*v);
        }
        return true;
    }
    return false;
}

} // namespace

// Replaces the head with a longer chain step by step. The order matters, since each step reads the
// head the previous one left. Nothing here undoes stages already added when a later step throws.
void PipelineParams::buildPipeline(ImageStageRef& head) const
{
    if (!head.stage) {
        throw NV_ERROR(NV_NULL_POINTER).appendf("no image to build the pipeline on");
    }
    // The head changes as stages are added; every step looks at the current one.
    const auto image = [&head]() -> NVIImageStage& { return *head.stage; };

    // 0. The pixel the pipeline delivers.
    const NVIDataType dataType = getDataType(image());
    // The target is worked out before the first stage is added. Later the head may have lost its
    // alpha or changed its bands, and the same getters could then answer differently.
    const NVIColorSpace colorSpace = getOutputColorSpace(image());
    const std::uint16_t numBands = getOutputNumBands(image());
    const bool alpha = wantsAlpha(image());
    const NVIPixel target(colorSpace, numBands, dataType);

    // 1. Dynamic range.
    if (dataType != image().getDataType() || hasDynamicRange(image(), outputDynamicRange_) ||
        hasDynamicRange(image(), sourceDynamicRange_) || (applyDynamicRange_ && !image().hasFullDynamicRange())) {
        NVIPixel sourceMin(image().getMinDynamicRange());
        NVIPixel sourceMax(image().getMaxDynamicRange());
        applyRangeOverrides(sourceMin, sourceMax, sourceDynamicRange_);
        // The output bounds borrow the source's colour space and band count, so that the bands
        // pair up, but use the target type. They start as its full range, 0 to 255 for NVI_UINT8,
        // and the overrides then narrow single bounds.
        NVIPixel outputMin(sourceMin.getColorSpace(), sourceMin.getNumBands(), dataType);
        NVIPixel outputMax(sourceMax.getColorSpace(), sourceMax.getNumBands(), dataType);
        outputMin.setSampleValuesToMin();
        outputMax.setSampleValuesToMax();
        applyRangeOverrides(outputMin, outputMax, outputDynamicRange_);
        checkStage(stages::addDynamicRangeFilter(head, sourceMin, sourceMax, outputMin, outputMax),
                   "could not create a dynamic range filter", "could not add a dynamic range filter");
    }

    // 2. Alpha: a real alpha band masks when the target has none; an opaque
    // one is dropped when not wanted; a wanted one is made when missing.
    if (hasNonOpaqueAlpha(&image())) {
        checkStatus(stages::pushAlphaMaskFilter(head, target, nullptr), "could not add an alpha mask filter");
    } else if (!alpha) {
        // Reached when the image has no alpha or an opaque one. The new layout keeps the data type
        // and samples and leaves out the alpha; for an image without alpha it equals the present
        // layout.
        const NVIPixel& props = image().getPixelProps();
        const NVIPixel withoutAlpha(props.getColorSpaceWithoutAlpha(), props.getNumBandsWithoutAlpha(),
                                    props.getDataType(), props.getSamples());
        checkStatus(stages::pushBandSelectFilter(head, withoutAlpha), "could not add band select filter to drop alpha");
    }
    // Alpha mode 3: alpha from the no-data pixel.
    checkStatus(stages::pushAddAlphaFilter(head, target, 3), "could not add an add alpha filter");

    // 3. Pixel filters and colour profiles. Filters work on RGB: a CMYK image
    // goes through RGB and back around them.
    const bool cmyk = getColorSpaceWithoutAlpha(image().getColorSpace()) == NVI_CS_CMYK;
    // Copied once, so the conversion to RGB and the one back use the same paths even if another
    // thread changes the defaults meanwhile.
    const std::string defaultRGB = getDefaultRGBColorProfile();
    const std::string defaultCMYK = getDefaultCMYKColorProfile();
    if (filter_.is_array()) {
        std::unique_ptr<NVIOStreamInf> cmykProfile;
        if (cmyk) {
            // The CMYK profile has to be saved before the conversion below, because afterwards the
            // head carries the RGB profile. It is needed only when no target profile was
            // requested, for the way back.
            if (colorProfile_.empty()) {
                cmykProfile = readEmbeddedProfile(image());
            }
            // Embedding is forced on here whatever the request says, since the return conversion
            // reads the RGB profile from the head.
            pushApplyColorProfileFilter(head, defaultRGB, defaultCMYK, true);
        }
        for (const json& element : filter_) {
            PixelOperation operation;
            if (pixelOperationOf(element, filter_, image(), operation)) {
                pushPixelTransform(head, operation);
            }
        }
        if (cmyk && colorProfile_.empty()) {
            const std::unique_ptr<NVIOStreamInf> rgbProfile = readEmbeddedProfile(image());
            // Goes back to the image's own CMYK profile if it had one, and embeds it again.
            // Otherwise the default CMYK file is the target and is not embedded.
            const StageStatus result =
                cmykProfile ? stages::addColorProfileFilter(head, rgbProfile.get(), cmykProfile.get(), true)
                            : stages::addColorProfileFilterWithTargetFile(head, rgbProfile.get(), defaultCMYK, false);
            checkStage(result, "could not create a color profile transformer filter",
                       "could not add color profile transformer filter");
        } else if (cmyk) {
            // The head was already converted to the default RGB profile, so a request for that
            // same path needs no second conversion.
            if (colorProfile_ != defaultRGB) {
                pushApplyColorProfileFilter(head, colorProfile_, sourceColorProfile_, embedColorProfile_);
            }
        } else if (!colorProfile_.empty()) {
            pushApplyColorProfileFilter(head, colorProfile_, sourceColorProfile_, embedColorProfile_);
        }
    } else if (!colorProfile_.empty()) {
        pushApplyColorProfileFilter(head, colorProfile_, sourceColorProfile_, embedColorProfile_);
    }

    // 4. Colour space; images with extra bands get there by band selection.
    if (colorSpace != image().getColorSpace() && !hasExtraBands(image())) {
        checkStatus(stages::pushColorTransformer(head, colorSpace), "could not add a color transformer filter");
    }

    // 5. Band selection.
    Int16List bandMap = bandMap_;
    // Evaluated again on the current head, because the steps above may have changed its colour
    // space.
    const NVIColorSpace strictSpace = getColorSpace(image());
    // A multispectral target names no band count (as for the output band
    // count), so strictness cannot shape it.
    if (strictColorSpace_ && strictSpace != NVI_CS_MULTISPECTRAL) {
        const std::uint16_t wanted = getNumBandsOfColorSpace(strictSpace);
        const std::uint16_t colorBands = image().getNumBandsWithoutAlpha();
        if (bandMap.empty()) {
            // With the right band count and colour space the map stays empty, and no band
            // selection stage is added.
            if (colorBands != wanted || strictSpace != getColorSpaceWithoutAlpha(image().getColorSpace())) {
                // A one-band image maps every output band to band 0.
                for (std::uint16_t band = 0; band < wanted; ++band) {
                    // Bands past the last colour band repeat it. For three wanted bands, five
                    // source bands give 0, 1, 2, two give 0, 1, 1 and one gives 0, 0, 0. The inner
                    // maximum keeps the index from becoming -1 when there are no colour bands.
                    bandMap.push_back(static_cast<std::int16_t>(std::min<int>(band, std::max(colorBands - 1, 0))));
                }
            }
        } else if (bandMap.size() < wanted) {
            // An explicit map must match a strict colour space exactly; it is neither padded nor
            // cut.
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("bad band too small for colorspace");
        } else if (bandMap.size() > wanted) {
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("bad band too large for colorspace");
        }
    }
    if (!bandMap.empty()) {
        std::vector<std::uint16_t> sourceBands;
        sourceBands.reserve(bandMap.size() + 1);
        for (const std::int16_t band : bandMap) {
            // Band indices come from the request: one the image lacks is
            // refused here, before any filter reads with it.
            if (band < 0 || band >= image().getNumBands()) {
                throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not add a band select filter");
            }
            sourceBands.push_back(static_cast<std::uint16_t>(band));
        }
        // The map names colour bands, so a wanted alpha is appended here. Its index equals the
        // number of colour bands, as the alpha band follows them. Three mapped bands plus alpha
        // make four, matching numBands from the start.
        if (alpha && image().getPixelProps().hasAlpha()) {
            sourceBands.push_back(image().getNumBandsWithoutAlpha());
        }
        checkStage(stages::addBandSelectFilter(head, sourceBands, numBands, colorSpace),
                   "could not create a band select filter", "could not add a band select filter");
    }

    // 6. Orientation.
    const std::int32_t orientation = getOrientation();
    // Zero stands for a rotation other than 0, 90, 180 or 270.
    if (orientation == 0) {
        throw NV_ERROR(NV_BAD_PARAMETER).appendf("invalid orientation");
    }
    checkStatus(formatTable().pushApplyOrientationFilter(head, orientation), "could not add orientation filter");

    // 7. Crop.
    if (crop_) {
        // The crop follows the orientation step, so its coordinates refer to the turned and
        // mirrored image.
        const NVIGeomRect& rect = crop_.value();
        // Both corners are inclusive, hence the + 1: 10 to 109 is 100 pixels. The subtraction is
        // done in 64 bits because corners of opposite sign can lie further apart than 32 bits
        // hold.
        const std::int64_t width = std::int64_t(rect.x1) - rect.x0 + 1;
        const std::int64_t height = std::int64_t(rect.y1) - rect.y0 + 1;
        // An empty, inverted or oversized canvas cannot be made.
        if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() ||
            height > std::numeric_limits<std::int32_t>::max()) {
            throw NV_ERROR(NV_BAD_PARAMETER).appendf("could not add a crop filter");
        }
        checkStage(stages::addCropFilter(head, rect), "could not create a crop filter", "could not add a crop filter");
    }

    // 8. Watermark, or the frame a watermark would get.
    if (watermark_) {
        // The mark's path is read as UTF-8. When both options are set, the watermark wins and the
        // frame is ignored.
        const Watermark& watermark = watermark_.value();
        ImageStageRef mark;
        openImage(mark, NVFileSpec(watermark.filePath.c_str(), NVFileSpec::kUTF8), false, nullptr);
        // Position 8: centred; no margin.
        checkStage(stages::addWatermarkFilter(head, *mark.stage, watermark.transparency, 8, 0),
                   "could not create watermark filter", "could not add watermark filter");
    } else if (forWatermark_) {
        const NVIGeomDim& frame = forWatermark_.value();
        // Centres the image in the frame, using its size after rotation and crop. A frame of 100
        // around a width of 80 gives 10. A larger image gives a negative offset, and the division
        // drops the fraction toward zero: 80 around 101 gives -10.
        const std::int64_t x = (std::int64_t(frame.width) - image().getWidth()) / 2;
        const std::int64_t y = (std::int64_t(frame.height) - image().getHeight()) / 2;
        checkStage(stages::addEmbeddedImage(head, frame.width, frame.height, double(x), double(y)),
                   "could not create an embedded filter", "could not add an embedded filter");
    }
}

// Replaces all three profile settings read by init. A null pointer becomes an empty string, since
// building a std::string from null is undefined; an empty target means no profile was requested.
void PipelineParams::setColorProfiles(const char* sourceProfile, const char* targetProfile, bool embed)
{
    sourceColorProfile_ = sourceProfile ? sourceProfile : "";
    colorProfile_ = targetProfile ? targetProfile : "";
    embedColorProfile_ = embed;
}

// Both paths change under one lock. The getters lock separately, so a reader calling one after the
// other may still see a change in between.
void PipelineParams::setDefaultColorProfiles(const std::string& rgbPath, const std::string& cmykPath)
{
    std::lock_guard<std::mutex> lock(defaultProfilesLock);
    defaultRGBProfile = rgbPath;
    defaultCMYKProfile = cmykPath;
}

// The copy is made before the lock is released, because the return value is built before the guard
// is destroyed.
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
