#pragma once
// The processing options of one request or job: the output's data type,
// colour space, bands and alpha, colour profiles, pixel filters, rotation,
// flip, crop, watermark, reprojection and reader caching. A plain value:
// the decode service copies it before adapting it to the output format.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NVIGeomDim.h"
#include "pipeline/NVIGeomRect.h"
#include "pipeline/NVITypes.h"
#include "Optional.h"
#include "ParameterBag.h"
#include "ResampleMethod.h"

namespace Norvane {

struct ImageStageRef;
class NVIImage;

class PipelineParams {
public:
    // The alpha option: keep what the image has, drop alpha, or deliver it.
    static constexpr std::int32_t ALPHA_SAME = 0;
    static constexpr std::int32_t ALPHA_FALSE = 1;
    static constexpr std::int32_t ALPHA_TRUE = 2;

    // One band's (or every band's) range; NaN leaves that bound as it is.
    struct DynamicRange {
        double min = 0.0;
        double max = 0.0;
    };
    using DynamicRangeList = std::vector<DynamicRange>;

    struct Watermark {
        std::string filePath;
        float transparency = 0.0f;
    };

    // Reads the options of the bag in a fixed order; each present key
    // replaces its field, and "filter" is always taken (null when absent).
    // Throws the bag's conversion error (3) for a value of a wrong form; the
    // keys read before the failure stay in place.
    void init(const ParameterBag& bag);

    // Queries on the pipeline head.
    // The data type, or the image's when "same".
    NVIDataType getDataType(const NVIImage& image) const;
    // The colour space, or the image's without alpha when "same" (a
    // GRAYSCALE image with three or more colour bands counts as RGB).
    NVIColorSpace getColorSpace(const NVIImage& image) const;
    bool wantsAlpha(const NVIImage& image) const;
    // getColorSpace with alpha flags when an alpha band is wanted.
    NVIColorSpace getOutputColorSpace(const NVIImage& image) const;
    std::uint16_t getOutputNumBands(const NVIImage& image) const;
    // The EXIF orientation of rotate and flip; 0 for a rotation other than
    // 0, 90, 180 and 270.
    std::int32_t getOrientation() const;

    // False without an image or an alpha band; otherwise true unless the
    // image states its alpha is opaque for the whole image.
    static bool hasNonOpaqueAlpha(const NVIImage* image);
    // False for an empty list; true when a member is not NaN. Throws Error
    // (4) when the list has neither 1 nor one entry per band (or per colour
    // band) of the image.
    static bool hasDynamicRange(const NVIImage& image, const DynamicRangeList& ranges);

    // Adapting to an output format, before the pipeline is built. Throw
    // Error (3) when a requested data type or colour space is not allowed.
    void updateDataType(const NVIImage& image, const std::vector<NVIDataType>& allowed);
    void updateColorSpace(const NVIImage& image, const std::vector<NVIColorSpace>& allowed, bool strict);

    // Stacks the filter stages of these options on the head, in a fixed
    // order. Throws Error; stages added before a failure stay on the head.
    void buildPipeline(ImageStageRef& head) const;

    // Null texts empty the fields.
    void setColorProfiles(const char* sourceProfile, const char* targetProfile, bool embed);

    // The process-wide default RGB and CMYK ICC profile paths, set from the
    // configuration at start-up (empty when not configured).
    static void setDefaultColorProfiles(const std::string& rgbPath, const std::string& cmykPath);
    static std::string getDefaultRGBColorProfile();
    static std::string getDefaultCMYKColorProfile();

    // Single pairs that apply to every band.
    void setOutputDynamicRange(double min, double max) { outputDynamicRange_ = {{min, max}}; }
    void setSourceDynamicRange(double min, double max) { sourceDynamicRange_ = {{min, max}}; }

    // None when empty.
    const char* getCrs() const { return crs_.empty() ? nullptr : crs_.c_str(); }
    // None when unset.
    const Watermark* getWatermark() const { return watermark_ ? &watermark_.value() : nullptr; }

    // Plain field access.
    NVIDataType getDataTypeField() const { return dataType_; }
    void setDataType(NVIDataType dataType) { dataType_ = dataType; }
    bool getApplyDynamicRange() const { return applyDynamicRange_; }
    void setApplyDynamicRange(bool apply) { applyDynamicRange_ = apply; }
    const DynamicRangeList& getSourceDynamicRange() const { return sourceDynamicRange_; }
    const DynamicRangeList& getOutputDynamicRange() const { return outputDynamicRange_; }
    void setSourceDynamicRange(const DynamicRangeList& ranges) { sourceDynamicRange_ = ranges; }
    void setOutputDynamicRange(const DynamicRangeList& ranges) { outputDynamicRange_ = ranges; }
    NVIColorSpace getColorSpaceField() const { return colorSpace_; }
    void setColorSpace(NVIColorSpace colorSpace) { colorSpace_ = colorSpace; }
    bool getStrictColorSpace() const { return strictColorSpace_; }
    void setStrictColorSpace(bool strict) { strictColorSpace_ = strict; }
    const std::string& getSourceColorProfile() const { return sourceColorProfile_; }
    void setSourceColorProfile(const std::string& path) { sourceColorProfile_ = path; }
    const std::string& getColorProfile() const { return colorProfile_; }
    void setColorProfile(const std::string& path) { colorProfile_ = path; }
    bool getEmbedColorProfile() const { return embedColorProfile_; }
    void setEmbedColorProfile(bool embed) { embedColorProfile_ = embed; }
    std::int32_t getAlpha() const { return alpha_; }
    void setAlpha(std::int32_t alpha) { alpha_ = alpha; }
    const Int16List& getBandMap() const { return bandMap_; }
    void setBandMap(const Int16List& bandMap) { bandMap_ = bandMap; }
    ResampleMethod getResample() const { return resample_; }
    void setResample(ResampleMethod method) { resample_ = method; }
    void setCrs(const std::string& crs) { crs_ = crs; }
    bool getFlipHorizontal() const { return flipHorizontal_; }
    void setFlipHorizontal(bool flip) { flipHorizontal_ = flip; }
    std::int32_t getRotate() const { return rotate_; }
    void setRotate(std::int32_t degrees) { rotate_ = degrees; }
    const nlohmann::json& getFilter() const { return filter_; }
    void setFilter(const nlohmann::json& filter) { filter_ = filter; }
    void setWatermark(const Optional<Watermark>& watermark) { watermark_ = watermark; }
    const Optional<NVIGeomDim>& getForWatermark() const { return forWatermark_; }
    void setForWatermark(const Optional<NVIGeomDim>& size) { forWatermark_ = size; }
    const Optional<NVIGeomRect>& getCrop() const { return crop_; }
    void setCrop(const Optional<NVIGeomRect>& crop) { crop_ = crop; }
    bool getCacheReader() const { return cacheReader_; }
    void setCacheReader(bool cache) { cacheReader_ = cache; }

private:
    NVIDataType dataType_ = NVI_DATATYPE_UNKNOWN;
    bool applyDynamicRange_ = true;
    DynamicRangeList sourceDynamicRange_;
    DynamicRangeList outputDynamicRange_;
    NVIColorSpace colorSpace_ = NVI_CS_UNKNOWN;
    bool strictColorSpace_ = false;
    std::string sourceColorProfile_;
    std::string colorProfile_;
    bool embedColorProfile_ = true;
    std::int32_t alpha_ = ALPHA_SAME;
    Int16List bandMap_;
    ResampleMethod resample_ = ResampleMethod::BILINEAR;
    std::string crs_;
    bool flipHorizontal_ = false;
    std::int32_t rotate_ = 0;
    nlohmann::json filter_;
    Optional<Watermark> watermark_;
    Optional<NVIGeomDim> forWatermark_;
    Optional<NVIGeomRect> crop_;
    bool cacheReader_ = true;
};

} // namespace Norvane
