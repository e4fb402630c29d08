#pragma once
// Shows the member images of an image-stage manager as one image: the images
// of a composite file or the tiles of a tile index. The members' extents sit
// in an R*-tree; each strip is filled with the background and every member
// that meets it is merged in, in ascending member order, so the higher index
// wins where members overlap. Members are opened on first use, get a pipeline
// of their own (a multi-resolution stage to the mosaic's grid, then an
// embedded image placing them in the mosaic's canvas), are read once per
// mosaic strip while needed and are closed as soon as the read has passed
// them. An optional overview serves every magnification at or below a
// threshold. Like every stage it serves one thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "pipeline/NVIOverrideDimensions.h"
#include "pipeline/NVIOverrideStageStack.h"

namespace Norvane {

class NVIEmbeddedImage;
class NVIImageStageManager;
class NVIMemoryRStarTree;
class NVIRStarTree;

class NVIMosaicFilter final : public NVIOverrideDimensions<NVIOverrideStageStack> {
public:
    // Called once per member pipeline between the multi-resolution stage and
    // the embedded image. head holds one counted reference; the hook may
    // replace it (releasing the old one). A non-zero status fails the
    // pipeline.
    class MemberHook {
    public:
        virtual ~MemberHook() = default;
        virtual NVStatus onMember(std::uint32_t index, NVIImageStage*& head) = 0;
    };

    // What initialize learns of each member; lives only for the call.
    struct MemberInfo {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        double minMagnification = 1.0;
        double maxMagnification = 1.0;
        std::unique_ptr<NVIPixel> pixelProps;
        std::unique_ptr<NVIPixel> minDynamicRange;
        std::unique_ptr<NVIPixel> maxDynamicRange;
        NVIGeoCoord geoCoord;
    };

    // Members whose reads may stay open from one strip to the next. A member
    // reached while this many are open is read over the current strip's rows
    // alone and closed at once, so members piled over one area are opened in
    // turn instead of all together; every member is closed as soon as its
    // last strip is read.
    static constexpr std::uint32_t kMaxHeldMembers = 64;

    // Sees each member that meets a scene: its index, pipeline and stage.
    using MemberVisitor = std::function<NVStatus(std::uint32_t index, NVIImageStage& pipeline, NVIImageStage& stage)>;

    // A new filter with one reference; null when out of memory.
    static NVIMosaicFilter* create();
    // create and initialize in one step; null with the status on failure.
    static NVIMosaicFilter* createAndInitialize(NVIImageStageManager* manager, const NVIPixel* background,
                                                bool allowMixedResolutions, bool collectMetadata,
                                                std::int32_t alphaMode, NVStatus& status);

    // Builds the mosaic from the members themselves (grid, size, pixels and
    // magnification range derived from them).
    NVStatus initialize(NVIImageStageManager* manager, const NVIPixel* background, bool allowMixedResolutions,
                        bool collectMetadata, std::int32_t alphaMode);
    // Builds the mosaic from a tile index: the description image supplies
    // every property and the tree comes ready-made.
    NVStatus initializeFromIndex(NVIImageStageManager* manager, const NVIImage& description, NVIRStarTree* tree,
                                 std::int32_t alphaMode);

    // These take effect for member pipelines built afterwards.
    NVStatus setCloseImagesAfterUse(bool flag);
    NVStatus setMergeMode(std::int32_t mode, double tolerance);
    NVStatus setResampleMethod(std::int32_t method);
    NVStatus setCenterSampling(bool flag);
    NVStatus setLevelSnapBias(double bias);
    // Also drops every member pipeline built so far. The hook is not owned.
    NVStatus setMemberCallback(MemberHook* hook);

    bool getCloseImagesAfterUse() const { return closeImagesAfterUse_; }
    std::int32_t getMergeMode() const { return mergeMode_; }
    double getTolerance() const { return tolerance_; }
    std::int32_t getAlphaMode() const { return alphaMode_; }
    std::int32_t getResampleMethod() const { return resampleMethod_; }
    bool getCenterSampling() const { return centerSampling_; }
    double getLevelSnapBias() const { return levelSnapBias_; }
    MemberHook* getMemberCallback() const { return memberHook_; }
    NVIImageStageManager* getManager() const { return manager_; }
    NVIRStarTree* getRStarTree() const { return tree_; }
    double getOverviewThreshold() const { return overviewThreshold_; }
    bool hasOverview() const { return overview_ != nullptr; }

    // Hands each member meeting the scene to the visitor, then closes it if
    // its read is over.
    NVStatus visitMembers(const NVIScene& scene, const MemberVisitor& visitor);
    // The part of a scene that a member (or, for index -1, the overview)
    // covers, in the mosaic's pixels; false when it covers none or its
    // source has no source scene for it.
    bool getMemberScene(std::int32_t index, const NVIScene& scene, NVIScene& covered);

    NVStatus getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const override;
    NVIModificationFlags getModifications(const NVIScene& scene) const override;
    bool getSourceScene(const NVIScene&, NVIScene&) const override { return false; }
    NVIMaskSource* getMaskSource() const override { return nullptr; }
    bool hasCapability(std::int32_t capability) const override
    {
        return capability == NVI_CAPABILITY_ANY_MAGNIFICATION;
    }
    NVIImageStage* getPreviousStage() const override { return nullptr; }
    NVStatus decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) override;
    NVStatus decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) override;
    NVStatus decodeEnd() override;

private:
    NVIMosaicFilter() = default;
    ~NVIMosaicFilter() override;

    NVStatus gatherMembers(const NVIPixel* background, bool collectMetadata, std::vector<MemberInfo>& members);
    NVStatus buildGeometry(bool allowMixedResolutions, const std::vector<MemberInfo>& members);
    NVStatus allocateMembers();
    NVStatus setUpOverview();
    // The members whose extents meet the scene with a non-empty overlap, in
    // ascending order; ids beyond the members are skipped.
    NVStatus queryMembers(const NVIScene& scene, std::vector<std::uint32_t>& hits) const;
    NVStatus buildPipeline(std::uint32_t index);
    // An embedded image over a head placed on the mosaic's grid; takes over
    // the head's reference.
    NVStatus embed(NVIImageStage* head, bool fillBackground, NVIEmbeddedImage*& embedded) const;
    NVStatus closeIfDone(std::uint32_t index);
    void releaseMember(std::uint32_t index);
    void releaseAllMembers();
    bool overviewServes(double magnification) const;
    NVIModificationFlags collectModifications(const NVIScene& scene);

    // A member that holds a stage or a pipeline. Only members a read or a
    // question has reached have one, so a mosaic of many members keeps state
    // for the few in use, not for every member.
    struct OpenMember {
        NVIImageStage* stage = nullptr;
        NVIEmbeddedImage* pipeline = nullptr;
        // Strips left in the read in progress; 0 read ended; negative no
        // read in progress.
        std::int32_t strips = -1;
    };
    OpenMember* findOpen(std::uint32_t index);

    NVIImageStageManager* manager_ = nullptr;
    NVIRStarTree* tree_ = nullptr;
    std::uint32_t memberCount_ = 0;
    std::unordered_map<std::uint32_t, OpenMember> open_;
    std::int32_t mergeMode_ = 0;
    double tolerance_ = 16.0;
    std::int32_t alphaMode_ = 0;
    std::int32_t resampleMethod_ = 1;
    bool centerSampling_ = true;
    double levelSnapBias_ = 0.4150374992788438;
    bool closeImagesAfterUse_ = true;
    MemberHook* memberHook_ = nullptr;
    std::vector<std::uint32_t> hits_;
    NVIEmbeddedImage* overview_ = nullptr;
    double overviewThreshold_ = 0.0;
};

} // namespace Norvane
