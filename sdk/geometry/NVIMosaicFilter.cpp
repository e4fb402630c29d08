/*
 * Presents many georeferenced images as one image. Setup fixes the size, pixel type and
 * magnification range, either by opening the members one by one or by taking them from a stored
 * index, and fills or adopts a tree of member boxes. A strip read asks the tree which members it
 * crosses, fills the background, then merges those members in ascending index order, each through
 * its own pipeline that rescales and places it. Members are opened when first needed and tracked
 * in open_, whose strip counts tell which reads are under way. At low magnifications an overview
 * image, if the manager has one, replaces the members altogether. Reads run as decodeBegin,
 * decodeStrip for the strips, then decodeEnd.
 */
#include "geometry/NVIMosaicFilter.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "pipeline/AlphaPixel.h"
#include "pipeline/NVIEmbeddedImage.h"
#include "pipeline/NVIImageStageManager.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "geometry/NVIMemoryRStarTree.h"
#include "pipeline/NVIMetadataReadHelper.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "geometry/NVIMultiResFilter.h"
#include "pipeline/NVINavigator.h"
#include "geometry/NVIRStarTree.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kInvalidArgument = 50203;
constexpr NVStatus kIncompatibleXRes = 50206;
constexpr NVStatus kIncompatibleYRes = 50207;
constexpr const char* kInputName = "IMAGE::INPUT_NAME";
constexpr const char* kInputFileSize = "IMAGE::INPUT_FILE_SIZE";

// Accepts null, and leaves the pointer null, so calling it twice on one variable releases once.
template <class T>
void releaseAndNull(T*& object)
{
    if (object)
        object->release();
    object = nullptr;
}

// Zero counts as positive here, so 0 and 0.5 agree while 0.5 and -0.5 do not. Callers reject zero
// resolutions separately.
bool sameSign(double a, double b)
{
    return (a < 0.0) == (b < 0.0);
}

// A pixel of the props with the source's values band by band, remaining
// bands at their type's minimum, and an alpha band at its minimum.
NVIPixel pixelWithValues(const NVIPixel& props, const NVIPixel* source)
{
    NVIPixel pixel(props);
    pixel.setSampleValuesToMin();
    if (source) {
        // Only colour bands are copied. With 4-band props whose last band is alpha and a 3-band
        // source, bands 0 to 2 take values and band 3 stays at its minimum.
        const std::uint16_t colour = props.getNumBandsWithoutAlpha();
        const std::uint16_t n = std::min<std::uint16_t>(colour, source->getNumBands());
        for (std::uint16_t b = 0; b < n; ++b)
            (void)pixel.getSample(b).setValueFromDouble(source->getSample(b).getValueAsDouble());
    }
    return pixel;
}

// A counted reference released at the end of a scope unless taken.
template <class T>
struct Hold {
    T* p = nullptr;
    Hold() = default;
    explicit Hold(T* t) : p(t) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { releaseAndNull(p); }
    T* take() { return std::exchange(p, nullptr); }
};

} // namespace

// Null stands for both failures, no memory and an exception from the constructor;
// createAndInitialize reports either as out of memory.
NVIMosaicFilter* NVIMosaicFilter::create()
{
    try {
        return new NVIMosaicFilter();
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const NVUtilException&) {
        return nullptr;
    }
}

// The status is set on every path. When initialize fails the half-set filter is released and
// nulled, so the caller gets either a ready mosaic or null.
NVIMosaicFilter* NVIMosaicFilter::createAndInitialize(NVIImageStageManager* manager, const NVIPixel* background,
                                                      bool allowMixedResolutions, bool collectMetadata,
                                                      std::int32_t alphaMode, NVStatus& status)
{
    NVIMosaicFilter* mosaic = create();
    if (!mosaic) {
        status = NV_OUT_OF_MEMORY;
        return nullptr;
    }
    status = mosaic->initialize(manager, background, allowMixedResolutions, collectMetadata, alphaMode);
    if (status != NV_SUCCESS)
        releaseAndNull(mosaic);
    return mosaic;
}

// Pipelines and stages go before the manager that made the stages.
NVIMosaicFilter::~NVIMosaicFilter()
{
    releaseAndNull(overview_);
    releaseAllMembers();
    releaseAndNull(tree_);
    releaseAndNull(manager_);
}

NVIMosaicFilter::OpenMember* NVIMosaicFilter::findOpen(std::uint32_t index)
{
    const auto it = open_.find(index);
    return it == open_.end() ? nullptr : &it->second;
}

// Does nothing for an index that is not open. The pipeline is released before the stage it was
// built on. Erasing the record invalidates any reference to it, so callers must not touch the
// member afterwards.
void NVIMosaicFilter::releaseMember(std::uint32_t index)
{
    const auto it = open_.find(index);
    if (it == open_.end())
        return;
    releaseAndNull(it->second.pipeline);
    releaseAndNull(it->second.stage);
    open_.erase(it);
}

void NVIMosaicFilter::releaseAllMembers()
{
    for (auto& [index, member] : open_) {
        releaseAndNull(member.pipeline);
        releaseAndNull(member.stage);
    }
    open_.clear();
}

// The steps depend on one another: buildGeometry needs the gathered member list, setUpOverview
// needs the geo coordinate and magnification range, and the gap test needs the filled tree and the
// final pixel type. A null background means the first member's own background is used.
NVStatus NVIMosaicFilter::initialize(NVIImageStageManager* manager, const NVIPixel* background,
                                     bool allowMixedResolutions, bool collectMetadata, std::int32_t alphaMode)
{
    if (!manager)
        return NV_NULL_POINTER;
    alphaMode_ = alphaMode;
    // Retained before the old one is released, since both may be the same object with a single
    // reference left.
    manager->retain();
    releaseAndNull(manager_);
    manager_ = manager;
    if (manager_->getNumImages() == 0)
        return kInvalidArgument;
    releaseAndNull(tree_);
    NVIMemoryRStarTree* tree = NVIMemoryRStarTree::create();
    if (!tree)
        return NV_OUT_OF_MEMORY;
    tree_ = tree;
    try {
        std::vector<MemberInfo> members;
        if (const NVStatus status = gatherMembers(background, collectMetadata, members))
            return status;
        if (const NVStatus status = buildGeometry(allowMixedResolutions, members))
            return status;
        if (const NVStatus status = allocateMembers())
            return status;
        if (const NVStatus status = setUpOverview())
            return status;
        const NVIPixel& props = getPixelProps();
        const NVIGeoCoord& geo = getGeoCoord();
        // Gaps matter only when nothing else marks them: with an alpha band, or a no-data pixel
        // from the first member, uncovered areas can already be told apart.
        if (!getNoDataPixel() && !props.hasAlpha() && tree->hasGaps(geo.getXRes(), geo.getYRes())) {
            // Uncovered areas then read as no data.
            NVIPixel noData(props);
            noData.setSampleValuesToMin();
            return setNoDataPixel(&noData);
        }
    } catch (const NVUtilException& e) {
        return e.status != NV_SUCCESS ? e.status : NV_FAILURE;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

// Opens each member once and copies what later steps need, because the stage is released at the
// end of its turn in the loop. With thousands of members only one is open at a time.
NVStatus NVIMosaicFilter::gatherMembers(const NVIPixel* background, bool collectMetadata,
                                        std::vector<MemberInfo>& members)
{
    const std::uint32_t count = manager_->getNumImages();
    members.resize(count);
    bool selective = true;
    bool withAlpha = alphaMode_ != 0;
    std::string names;
    double fileSize = 0.0;
    NVIModificationFlags modifications = 0;
    std::unique_ptr<NVIPixel> noData0;
    std::unique_ptr<NVIPixel> background0;
    for (std::uint32_t i = 0; i < count; ++i) {
        NVIImageStage* created = nullptr;
        const NVStatus status = manager_->createImage(i, created);
        // Takes the stage before the status is looked at, so one returned along with an error is
        // still released.
        Hold<NVIImageStage> stage(created);
        if (status != NV_SUCCESS)
            return status;
        if (!stage.p)
            return kInvalidArgument;
        MemberInfo& m = members[i];
        m.width = stage.p->getWidth();
        m.height = stage.p->getHeight();
        m.minMagnification = stage.p->getMinMagnification();
        m.maxMagnification = stage.p->getMaxMagnification();
        m.pixelProps = std::make_unique<NVIPixel>(stage.p->getPixelProps());
        m.minDynamicRange = std::make_unique<NVIPixel>(stage.p->getMinDynamicRange());
        m.maxDynamicRange = std::make_unique<NVIPixel>(stage.p->getMaxDynamicRange());
        m.geoCoord = stage.p->getGeoCoord();
        selective = selective && stage.p->isSelective();
        withAlpha = withAlpha || m.pixelProps->hasAlpha();
        if (collectMetadata) {
            NVIMetadataReadHelper records(stage.p->getMetadata());
            const char* name = nullptr;
            if (records.getStringByName(kInputName, name) == NV_SUCCESS && name && *name) {
                names += name;
                if (i + 1 < count)
                    names += ", ";
            }
            double size = 0.0;
            if (records.getFloat64ByName(kInputFileSize, size) == NV_SUCCESS)
                fileSize += size;
            modifications |= stage.p->getModifications(NVIScene(0, 0, m.width, m.height, 1.0));
        }
        // The first member supplies the mosaic's metadata, no-data pixel and, unless the caller
        // gave one, background. The collected records further down are written into this metadata,
        // so it has to be set first.
        if (i == 0) {
            if (const NVStatus s = setMetadata(stage.p->getMetadata()))
                return s;
            if (const NVIPixel* p = stage.p->getNoDataPixel())
                noData0 = std::make_unique<NVIPixel>(*p);
            if (!background)
                if (const NVIPixel* p = stage.p->getBackgroundPixel())
                    background0 = std::make_unique<NVIPixel>(*p);
        }
    }
    setIsSelective(selective);
    if (collectMetadata) {
        NVIMetadataWriteHelper records(*getMetadataDatabase());
        if (!names.empty())
            (void)records.setStringByName(kInputName, names.c_str());
        if (fileSize != 0.0)
            (void)records.setFloat64ByName(kInputFileSize, fileSize);
        (void)records.setModifications(modifications & ~NVI_MOD_OPAQUE_ALPHA);
    }

    const MemberInfo& first = members[0];
    std::unique_ptr<NVIPixel> props = std::make_unique<NVIPixel>(*first.pixelProps);
    std::unique_ptr<NVIPixel> minimum = std::make_unique<NVIPixel>(*first.minDynamicRange);
    std::unique_ptr<NVIPixel> maximum = std::make_unique<NVIPixel>(*first.maxDynamicRange);
    // One member with alpha, or a nonzero alpha mode, gives the whole mosaic an alpha band. If the
    // first member lacks it, its pixel and both range ends are extended together so that their
    // bands still line up.
    if (withAlpha && !props->hasAlpha()) {
        props = makePixelWithAlpha(*props);
        minimum = makePixelWithAlpha(*minimum);
        maximum = makePixelWithAlpha(*maximum);
        if (!props || !minimum || !maximum)
            return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus s = setPixelProps(*props))
        return s;
    // The last band. It is alpha only when the props have alpha, so each use below is guarded by
    // that test.
    const std::uint16_t alphaBand = props->getNumBands() - 1;
    if (noData0) {
        const NVIPixel noData = pixelWithValues(*props, noData0.get());
        if (const NVStatus s = setNoDataPixel(&noData))
            return s;
    }
    // The background comes from the caller, else the first member, else createBackgroundPixel.
    NVIPixel bg = pixelWithValues(*props, background ? background : background0.get());
    if (!background && !background0) {
        std::unique_ptr<NVIPixel> fallback = createBackgroundPixel();
        if (!fallback)
            return NV_OUT_OF_MEMORY;
        bg = *fallback;
    }
    // Whatever the source of the colours, the background's alpha is the type's minimum.
    if (props->hasAlpha())
        bg.getSample(alphaBand).setValueToTypeMin();
    if (const NVStatus s = setBackgroundPixel(&bg))
        return s;

    // Widens the range over the members, band by band. The first member's range is the start, so
    // the loop begins at 1: ranges 0 to 2000 and 100 to 4000 give 0 to 4000. The first member that
    // is incompatible in more than alpha ends the setup.
    bool rangeHasAlpha = first.minDynamicRange->hasAlpha();
    for (std::uint32_t i = 1; i < count; ++i) {
        const MemberInfo& m = members[i];
        if (const NVStatus s = m.pixelProps->checkCompatibleIgnoringAlpha(*props))
            return s;
        rangeHasAlpha = rangeHasAlpha || m.minDynamicRange->hasAlpha();
        const std::uint16_t n = std::min(m.minDynamicRange->getNumBandsWithoutAlpha(), props->getNumBandsWithoutAlpha());
        for (std::uint16_t b = 0; b < n; ++b) {
            minimum->getSample(b).setValueToMinOf(m.minDynamicRange->getSample(b));
            maximum->getSample(b).setValueToMaxOf(m.maxDynamicRange->getSample(b));
        }
    }
    // No member told a range for alpha, so the added band gets the full range of its type.
    if (props->hasAlpha() && !rangeHasAlpha) {
        minimum->getSample(alphaBand).setValueToTypeMin();
        maximum->getSample(alphaBand).setValueToTypeMax();
    }
    return setDynamicRange(*minimum, *maximum);
}

// Expects tree_ to be the empty in-memory tree that initialize has just stored, which is what
// makes the cast valid. Resolution is settled first, then the tree, then size from the tree's
// bounds, then magnifications.
NVStatus NVIMosaicFilter::buildGeometry(bool allowMixedResolutions, const std::vector<MemberInfo>& members)
{
    auto* tree = static_cast<NVIMemoryRStarTree*>(tree_);
    const NVIGeoCoord& g0 = members[0].geoCoord;
    double xRes = std::fabs(g0.getXRes());
    double yRes = std::fabs(g0.getYRes());
    // The signs must agree with the first member's on each axis, because a mirrored member cannot
    // be placed by scale and offset alone. With mixed resolutions the finest one wins: members at
    // 2 and 0.5 give 0.5; otherwise the first member's is used.
    for (const MemberInfo& m : members) {
        if (!sameSign(m.geoCoord.getXRes(), g0.getXRes()))
            return kIncompatibleXRes;
        if (!sameSign(m.geoCoord.getYRes(), g0.getYRes()))
            return kIncompatibleYRes;
        if (allowMixedResolutions) {
            xRes = std::min(xRes, std::fabs(m.geoCoord.getXRes()));
            yRes = std::min(yRes, std::fabs(m.geoCoord.getYRes()));
        }
    }
    // The minimum was taken over absolute values, so the sign is put back: -2 and -0.5 give 0.5,
    // then -0.5.
    xRes = std::copysign(xRes, g0.getXRes());
    yRes = std::copysign(yRes, g0.getYRes());
    if (xRes == 0.0 || yRes == 0.0 || !std::isfinite(xRes) || !std::isfinite(yRes))
        return kInvalidArgument;
    // The entry's id is the member's index in the manager. queryMembers returns these ids and
    // buildPipeline opens members by them, so the numbering must stay the same.
    for (std::uint32_t i = 0; i < members.size(); ++i) {
        const MemberInfo& m = members[i];
        const NVIRStarTree::Box box = sceneToGeoBox(NVIScene(0, 0, m.width, m.height, 1.0), m.geoCoord);
        if (const NVStatus s = tree->insert(box, i))
            return s;
    }
    const NVIRStarTree::Box b = tree->getBounds();
    // The coordinate names the centre of the first pixel, half a pixel in from the corner of the
    // bounds. With xmin 100, ymax 500 and resolutions 2 and -2 it is (101, 499).
    NVIGeoCoord geo(b.xmin + xRes / 2.0, b.ymax + yRes / 2.0, xRes, yRes, 0.0, 0.0, g0.getWKT());
    if (const NVStatus s = setGeoCoord(geo))
        return s;
    // Rounds to the nearest pixel, so an extent of 999.9999 pixels, short only through
    // floating-point error, still gives 1000.
    const double width = std::floor((b.xmax - b.xmin) / std::fabs(xRes) + 0.5);
    const double height = std::floor((b.ymax - b.ymin) / std::fabs(yRes) + 0.5);
    // Written as a negated test so that NaN fails it too. It must precede the casts, as converting
    // an out-of-range double to an integer is undefined.
    if (!(width >= 1.0 && height >= 1.0 && width <= 2147483647.0 && height <= 2147483647.0))
        return NVI_INTEGER_OVERFLOW;
    if (const NVStatus s = setDimensions(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)))
        return s;

    double lo = 1.0;
    double hi = 1.0;
    for (const MemberInfo& m : members) {
        const double sx = m.geoCoord.getXRes() / xRes;
        const double sy = m.geoCoord.getYRes() / yRes;
        // Small differences in resolution pass as long as they add up to less than half a pixel
        // across the member. At 10000 pixels wide a ratio of 1.00004 drifts 0.4 and is accepted;
        // 1.00006 drifts 0.6 and is refused.
        if (!allowMixedResolutions) {
            if (std::fabs(m.width * sx - m.width) >= 0.5)
                return kIncompatibleXRes;
            if (std::fabs(m.height * sy - m.height) >= 0.5)
                return kIncompatibleYRes;
        }
        // Turns a member's magnifications into the mosaic's. A member with pixels twice as large
        // on both axes has s = 2, so its own magnification 1 is the mosaic's 0.5. The earlier sign
        // check keeps the product from going negative.
        const double s = std::sqrt(sx * sy);
        lo = std::min(lo, m.minMagnification / s);
        hi = std::max(hi, m.maxMagnification / s);
    }
    lo = snapMagnificationToLevel(lo, NVIMultiResFilter::DEFAULT_LEVEL_SNAP_BIAS);
    hi = snapMagnificationToLevel(hi, NVIMultiResFilter::DEFAULT_LEVEL_SNAP_BIAS);
    // Goes on halving until the whole mosaic shrinks to at most 1024 pixels in area, even if no
    // member reaches so low. For 4096 by 4096, starting at 1, it stops at 1/128, which gives 32 by
    // 32.
    while (width * height * lo * lo > 1024.0)
        lo /= 2.0;
    return setMagnification(lo, hi);
}

// The quick way in: everything comes from the description and the ready tree, and no member is
// opened here. Members are not checked against the description, and no gap test is made, since
// this tree need not be the in-memory kind.
NVStatus NVIMosaicFilter::initializeFromIndex(NVIImageStageManager* manager, const NVIImage& description,
                                              NVIRStarTree* tree, std::int32_t alphaMode)
{
    if (!manager || !tree)
        return NV_NULL_POINTER;
    manager->retain();
    releaseAndNull(manager_);
    manager_ = manager;
    tree->retain();
    releaseAndNull(tree_);
    tree_ = tree;
    alphaMode_ = alphaMode;
    if (manager_->getNumImages() == 0)
        return kInvalidArgument;
    try {
        // Each step runs only while s is still success, so the first failure is the one returned.
        // The overview comes last because it is compared with the pixel type and geo coordinate
        // and widens the magnification range set above.
        NVStatus s = setDimensions(description.getWidth(), description.getHeight());
        if (!s)
            s = setMagnification(description.getMinMagnification(), description.getMaxMagnification());
        if (!s)
            s = setPixelProps(description.getPixelProps());
        if (!s)
            s = setDynamicRange(description.getMinDynamicRange(), description.getMaxDynamicRange());
        if (!s)
            s = setNoDataPixel(description.getNoDataPixel());
        if (!s)
            s = setBackgroundPixel(description.getBackgroundPixel());
        if (!s)
            s = setMetadata(description.getMetadata());
        if (!s) {
            s = setGeoCoord(description.getGeoCoord());
            geoCoordImplicit_ = description.isGeoCoordImplicit();
        }
        if (!s)
            s = allocateMembers();
        if (!s)
            s = setUpOverview();
        if (s)
            return s;
    } catch (const NVUtilException& e) {
        return e.status != NV_SUCCESS ? e.status : NV_FAILURE;
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    setIsSelective(description.isSelective());
    return NV_SUCCESS;
}

NVStatus NVIMosaicFilter::allocateMembers()
{
    // Nothing is made per member here: a member gets its record when a read
    // or a question first reaches it.
    releaseAllMembers();
    memberCount_ = manager_->getNumImages();
    try {
        hits_.clear();
        // Capped, so a mosaic with millions of members does not reserve room for all of them when
        // a strip usually meets few.
        hits_.reserve(std::min<std::uint32_t>(memberCount_, 1024));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return NV_SUCCESS;
}

// Places head in the mosaic's pixel grid. It consumes the caller's reference to head on every
// path, failures included, so callers must not release head afterwards. On failure embedded is
// null.
NVStatus NVIMosaicFilter::embed(NVIImageStage* head, bool fillBackground, NVIEmbeddedImage*& embedded) const
{
    Hold<NVIImageStage> held(head);
    embedded = nullptr;
    Hold<NVIEmbeddedImage> e(NVIEmbeddedImage::create());
    if (!e.p)
        return NV_OUT_OF_MEMORY;
    const NVIGeoCoord& mosaic = getGeoCoord();
    const NVIGeoCoord& h = head->getGeoCoord();
    // Offsets are in mosaic pixels at magnification 1. With a mosaic origin of (101, 499),
    // resolutions 2 and -2, and a head at (301, 299), both offsets are 100; the negative y
    // resolution makes southward positive.
    const double xOffset = (h.getX() - mosaic.getX()) / mosaic.getXRes();
    const double yOffset = (h.getY() - mosaic.getY()) / mosaic.getYRes();
    std::int32_t alpha = 0;
    if (head->getPixelProps().hasAlpha() != getPixelProps().hasAlpha())
        alpha = alphaMode_ == 2 ? NVIEmbeddedImage::ALPHA_ADD_OPAQUE_FOOTPRINT : NVIEmbeddedImage::ALPHA_ADD;
    NVStatus s = e.p->initialize(head, getWidth(), getHeight(), xOffset, yOffset, nullptr, nullptr, alpha);
    if (!s)
        s = e.p->setFillBackground(fillBackground);
    if (!s)
        s = e.p->setMergeMode(mergeMode_, tolerance_);
    if (s)
        return s;
    embedded = e.take();
    return NV_SUCCESS;
}

// A manager without an overview is no error: the function returns success and overview_ stays
// null. The threshold is set together with overview_ at the very end, so a failure half-way leaves
// reads going to the members.
NVStatus NVIMosaicFilter::setUpOverview()
{
    releaseAndNull(overview_);
    overviewThreshold_ = 0.0;
    NVIImageStage* created = nullptr;
    NVStatus s = manager_->createOverviewImage(created);
    Hold<NVIImageStage> stage(created);
    if (s || !stage.p)
        return s;
    if ((s = stage.p->getPixelProps().checkCompatibleIgnoringAlpha(getPixelProps())))
        return s;
    const NVIGeoCoord& mosaic = getGeoCoord();
    const NVIGeoCoord& o = stage.p->getGeoCoord();
    if (!sameSign(o.getXRes(), mosaic.getXRes()))
        return kIncompatibleXRes;
    if (!sameSign(o.getYRes(), mosaic.getYRes()))
        return kIncompatibleYRes;
    const double sx = o.getXRes() / mosaic.getXRes();
    const double sy = o.getYRes() / mosaic.getYRes();
    const double g = std::sqrt(sx * sy);
    if (!(g > 0.0) || !std::isfinite(g))
        return kInvalidArgument;
    // The mosaic magnification at which the overview is read at its own full resolution. With
    // pixels 16 times the mosaic's, g is 16 and the threshold 1/16; above that the overview would
    // have to be enlarged.
    const double threshold = 1.0 / g;
    // The overview's own limits are scaled by the same factor. If it goes down to 1/64 and the
    // threshold is 1/16, the mosaic can now be read down to 1/1024.
    const double minimum = std::min(getMinMagnification(), stage.p->getMinMagnification() * threshold);
    const double maximum = std::max(getMaxMagnification(), stage.p->getMaxMagnification() * threshold);
    if ((s = setMagnification(minimum, maximum)))
        return s;
    Hold<NVIMultiResFilter> multi(NVIMultiResFilter::create());
    if (!multi.p)
        return NV_OUT_OF_MEMORY;
    multi.p->setScale(sx, sy);
    if ((s = multi.p->initialize(stage.p, 1.0, minimum, maximum)))
        return s;
    NVIEmbeddedImage* embedded = nullptr;
    // The overview fills its own background, as it is the only thing drawn in such a read. Members
    // are embedded without filling, or each would paint over those before it.
    if ((s = embed(multi.take(), true, embedded)))
        return s;
    overview_ = embedded;
    overviewThreshold_ = threshold;
    return NV_SUCCESS;
}

// With the flag on, a member is released once its read or question is done and must be opened
// again next time. With it off, open_ keeps every member reached, so memory grows with the area
// visited.
NVStatus NVIMosaicFilter::setCloseImagesAfterUse(bool flag)
{
    closeImagesAfterUse_ = flag;
    return NV_SUCCESS;
}

// Member pipelines take the mode from embed when they are built; the overview pipeline already
// exists, so it is told directly.
NVStatus NVIMosaicFilter::setMergeMode(std::int32_t mode, double tolerance)
{
    mergeMode_ = mode;
    tolerance_ = tolerance;
    return overview_ ? overview_->setMergeMode(mode, tolerance) : NV_SUCCESS;
}

// Like the centre-sampling flag and the snap bias below, this is only stored; buildPipeline reads
// it, so it acts on member pipelines built afterwards.
NVStatus NVIMosaicFilter::setResampleMethod(std::int32_t method)
{
    resampleMethod_ = method;
    return NV_SUCCESS;
}

NVStatus NVIMosaicFilter::setCenterSampling(bool flag)
{
    centerSampling_ = flag;
    return NV_SUCCESS;
}

NVStatus NVIMosaicFilter::setLevelSnapBias(double bias)
{
    levelSnapBias_ = bias;
    return NV_SUCCESS;
}

// Pipelines are dropped because the hook has its say only while one is built; the costlier stages
// stay open and are used again. A read under way would lose its pipelines without readEnd, so call
// this between reads.
NVStatus NVIMosaicFilter::setMemberCallback(MemberHook* hook)
{
    memberHook_ = hook;
    for (auto it = open_.begin(); it != open_.end();) {
        releaseAndNull(it->second.pipeline);
        it->second.strips = -1;
        if (!it->second.stage)
            it = open_.erase(it);
        else
            ++it;
    }
    return NV_SUCCESS;
}

NVStatus NVIMosaicFilter::getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const
{
    // The negated form also turns away NaN, for which both comparisons are false.
    if (!(magnification >= getMinMagnification() && magnification <= getMaxMagnification()))
        return NVI_MAGNIFICATION_OUT_OF_RANGE;
    return computeDimsAtMagnification(getWidth(), getHeight(), magnification, width, height);
}

// On success the hits are ascending and without repeats. decodeStrip relies on that for its binary
// search and for a steady merge order. With no tree there are no hits, and that counts as success.
NVStatus NVIMosaicFilter::queryMembers(const NVIScene& scene, std::vector<std::uint32_t>& hits) const
{
    hits.clear();
    if (!tree_)
        return NV_SUCCESS;
    std::unique_ptr<NVIRStarTree::Iterator> it(tree_->createIterator());
    if (!it)
        return NV_OUT_OF_MEMORY;
    const NVIRStarTree::Box query = sceneToGeoBox(scene, getGeoCoord());
    const std::size_t members = memberCount_;
    std::uint32_t id = 0;
    NVIRStarTree::Box box;
    while (it->nextIntersecting(query, id, box)) {
        // A damaged index may name members that do not exist, or name one
        // many times: those are skipped, and the hits never outgrow the members.
        if (id >= members)
            continue;
        // Boxes that merely touch are not hits. If the query ends at x = 200 and a neighbour's box
        // starts there, the overlap is 0 wide and the neighbour is not opened for nothing.
        if (std::min(box.xmax, query.xmax) - std::max(box.xmin, query.xmin) > 0.0 &&
            std::min(box.ymax, query.ymax) - std::max(box.ymin, query.ymin) > 0.0) {
            hits.push_back(id);
            if (hits.size() > members) {
                std::sort(hits.begin(), hits.end());
                hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
            }
        }
    }
    // The loop also ends when the iterator fails, so the status tells a complete list from a
    // cut-off one.
    if (const NVStatus s = it->getStatus())
        return s;
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    return NV_SUCCESS;
}

// After success findOpen(index) has both a stage and a pipeline. An existing pipeline is kept as
// it is, even in the middle of a read. If a later step fails, the stage stays in open_ and the
// next call starts from it.
NVStatus NVIMosaicFilter::buildPipeline(std::uint32_t index)
{
    if (index >= memberCount_)
        return kInvalidArgument;
    if (const OpenMember* open = findOpen(index); open && open->pipeline)
        return NV_SUCCESS;
    if (const OpenMember* open = findOpen(index); !open || !open->stage) {
        NVIImageStage* created = nullptr;
        const NVStatus s = manager_->createImageStage(index, created);
        if (s) {
            releaseAndNull(created);
            return s;
        }
        // The mosaic relies on a stage for every member.
        if (!created)
            return kInvalidArgument;
        Hold<NVIImageStage> held(created);
        try {
            // The record is made before the stage is taken out of held, so if the map cannot grow,
            // held still releases the stage.
            OpenMember& slot = open_[index];
            slot.stage = held.take();
        } catch (const std::bad_alloc&) {
            return NV_OUT_OF_MEMORY;
        }
    }
    NVIImageStage* stage = findOpen(index)->stage;
    Hold<NVIMultiResFilter> multi(NVIMultiResFilter::create());
    if (!multi.p)
        return NV_OUT_OF_MEMORY;
    const NVIGeoCoord& mosaic = getGeoCoord();
    const NVIGeoCoord& m = stage->getGeoCoord();
    // The ratio of pixel sizes: a member at resolution 4 in a mosaic at 2 gets scale 2, each of
    // its pixels covering two mosaic pixels along each axis.
    multi.p->setScale(m.getXRes() / mosaic.getXRes(), m.getYRes() / mosaic.getYRes());
    NVStatus s = multi.p->setCenterSampling(centerSampling_);
    if (!s)
        s = multi.p->initialize(stage, 1.0, getMinMagnification(), getMaxMagnification());
    if (s)
        return s;
    multi.p->setLevelSnapBias(levelSnapBias_);
    if ((s = multi.p->setResampleMethod(resampleMethod_)))
        return s;
    NVIImageStage* head = multi.take();
    // The hook sees the rescaled member before it is placed in the mosaic, and embed uses whatever
    // head holds afterwards. On an error the head is released here, since embed, which would
    // otherwise consume it, is not reached.
    if (memberHook_) {
        s = memberHook_->onMember(index, head);
        if (s) {
            releaseAndNull(head);
            return s;
        }
        if (!head)
            return kInvalidArgument;
    }
    NVIEmbeddedImage* embedded = nullptr;
    if ((s = embed(head, false, embedded)))
        return s;
    // The member's record exists: its stage was stored above.
    OpenMember& member = *findOpen(index);
    member.pipeline = embedded;
    // In strips, -1 means no read, 0 a read that has delivered its last strip but still needs
    // readEnd, and a positive number the strips still to come.
    member.strips = -1;
    return NV_SUCCESS;
}

// Called after each use of a member, whether or not it was being read. A member with strips left
// is not touched, so a question asked during a read cannot end it. The record may be gone on
// return.
NVStatus NVIMosaicFilter::closeIfDone(std::uint32_t index)
{
    OpenMember* member = findOpen(index);
    if (!member)
        return NV_SUCCESS;
    NVStatus s = NV_SUCCESS;
    if (member->strips == 0 && member->pipeline) {
        s = member->pipeline->readEnd();
        // Ended once: a member kept open counts as having no read.
        member->strips = -1;
    }
    if (member->strips < 1 && closeImagesAfterUse_)
        releaseMember(index);
    return s;
}

// The single test that picks overview or members. decodeBegin, decodeStrip and decodeEnd must all
// get the same answer within one read, or a read would be begun on one side and ended on the
// other.
bool NVIMosaicFilter::overviewServes(double magnification) const
{
    return overview_ && magnification <= overviewThreshold_;
}

// Members are not begun here: decodeStrip begins each one at the first strip that meets it, so
// members far down the scene are not opened early.
NVStatus NVIMosaicFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    if (!overviewServes(scene.getMagnification()))
        return NV_SUCCESS;
    if (const NVStatus s = overview_->setStripHeight(getStripHeight()))
        return s;
    return overview_->readBegin(pixelProps, scene);
}

NVStatus NVIMosaicFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& strip)
{
    const double m = strip.getMagnification();
    if (overviewServes(m))
        return overview_->readStrip(buffer, strip);
    NVStatus s = queryMembers(strip, hits_);
    if (s)
        return s;
    // A member whose read is under way reads every strip until its count
    // runs out, even where rounding keeps its box off this strip. Those are
    // the members held open from strip to strip.
    std::uint32_t held = 0;
    for (const auto& [i, member] : open_) {
        if (member.strips < 1)
            continue;
        ++held;
        // Inserted at its sorted place, so the list stays ordered for the next search and for
        // merging.
        if (!std::binary_search(hits_.begin(), hits_.end(), i))
            hits_.insert(std::upper_bound(hits_.begin(), hits_.end(), i), i);
    }
    if ((s = fillBackground(strip, buffer)))
        return s;
    // A new member is mapped against the whole scene, not this strip, to learn how many further
    // rows it will take part in.
    const NVIScene whole = getCurrentScene();
    const std::int64_t row = strip.getUpperLeftRow();
    const std::int64_t stripEnd = row + strip.getNumRows();
    // A strip may cross thousands of members, each opened and read on its
    // own: an abandoned request stops between them, not after all of them.
    NVIInterruptDelegate* interrupt = getInterruptDelegate();
    for (const std::uint32_t i : hits_) {
        if (interrupt && (s = interrupt->checkInterrupt()))
            return s;
        if ((s = buildPipeline(i)))
            return s;
        // Looked up only after buildPipeline, which may have just added the record.
        OpenMember& member = *findOpen(i);
        NVIEmbeddedImage& pipeline = *member.pipeline;
        if (member.strips < 1) {
            if ((s = pipeline.setStripHeight(getStripHeight())))
                return s;
            NVIScene mapped;
            std::int64_t end = row;
            // The first row past the member, in mosaic rows at magnification m. With m = 0.5, a y
            // offset of 101 and a last mapped row of 199, it is 51 + 199 + 1 = 251; a read begun
            // at row 128 then covers 123 rows. If the mapping fails, end stays at row and the
            // member is skipped.
            if (pipeline.mapSceneToSource(whole, mapped) && mapped.getNumRows() > 0 && mapped.getNumCols() > 0)
                end = static_cast<std::int64_t>(std::floor(m * pipeline.getYOffset() + 0.5)) +
                      mapped.getLowerRightRow() + 1;
            // Past the members already held open, this one is read over this
            // strip's rows only: begun again in each strip it meets rather
            // than kept open across them.
            if (held >= kMaxHeldMembers)
                end = std::min(end, stripEnd);
            const NVIScene memberScene(strip.getUpperLeftCol(), row, strip.getNumCols(),
                                       static_cast<double>(std::max<std::int64_t>(end - row, 0)), m);
            if (end <= row || memberScene.getNumRows() <= 0) {
                // Nothing of it in this read: closed before the next member opens.
                if ((s = closeIfDone(i)))
                    return s;
                continue;
            }
            if ((s = pipeline.readBegin(buffer.getPixelProps(), memberScene)))
                return s;
            member.strips = static_cast<std::int32_t>(pipeline.getNumStrips());
            // Only a member that goes on into a later strip counts as held; one with a single
            // strip is ended below, before the next is opened.
            if (member.strips > 1)
                ++held;
        }
        if ((s = pipeline.readStrip(buffer, strip)))
            return s;
        // A member whose read has just passed it is closed before the next
        // member opens, so the members of one strip are not all open at once.
        if (--member.strips <= 0) {
            // A count that began at 0 would now be -1, which closeIfDone takes for no read;
            // setting 0 makes sure readEnd is called.
            member.strips = 0;
            if ((s = closeIfDone(i)))
                return s;
        }
    }
    return NV_SUCCESS;
}

// Ends the members that still have strips to come, as after an interrupted or failed read;
// finished ones were ended in decodeStrip. Every such member is ended even if one fails, and the
// first error is returned.
NVStatus NVIMosaicFilter::decodeEnd()
{
    if (overviewServes(getCurrentScene().getMagnification()))
        return overview_->readEnd();
    NVStatus first = NV_SUCCESS;
    for (auto& [i, member] : open_) {
        if (member.pipeline && member.strips > 0) {
            const NVStatus s = member.pipeline->readEnd();
            if (s && !first)
                first = s;
            member.strips = -1;
        }
    }
    if (closeImagesAfterUse_)
        releaseAllMembers();
    return first;
}

// Uses its own hit list, leaving hits_ to the strip reads. A failed query gives no flags at all,
// while a member that cannot be opened just adds none. Two or more hits set the mosaicked flag.
NVIModificationFlags NVIMosaicFilter::collectModifications(const NVIScene& scene)
{
    std::vector<std::uint32_t> hits;
    if (queryMembers(scene, hits) != NV_SUCCESS)
        return 0;
    NVIModificationFlags flags = hits.size() >= 2 ? NVI_MOD_MOSAICKED : 0;
    for (const std::uint32_t i : hits) {
        if (buildPipeline(i) == NV_SUCCESS)
            flags |= findOpen(i)->pipeline->getModifications(scene);
        (void)closeIfDone(i);
    }
    return flags & ~NVI_MOD_OPAQUE_ALPHA;
}

NVIModificationFlags NVIMosaicFilter::getModifications(const NVIScene& scene) const
{
    // Asking builds member pipelines on the way, as reading does.
    return const_cast<NVIMosaicFilter*>(this)->collectModifications(scene);
}

// Calls the visitor in ascending index order and stops at the first error. The member is closed
// even when the visitor fails, and the visitor's error outranks the closing one. The references
// passed may die after the call, so the visitor must not keep them.
NVStatus NVIMosaicFilter::visitMembers(const NVIScene& scene, const MemberVisitor& visitor)
{
    std::vector<std::uint32_t> hits;
    NVStatus s = queryMembers(scene, hits);
    for (std::size_t k = 0; !s && k < hits.size(); ++k) {
        const std::uint32_t i = hits[k];
        s = buildPipeline(i);
        if (!s) {
            const OpenMember& member = *findOpen(i);
            s = visitor(i, *member.pipeline, *member.stage);
        }
        const NVStatus c = closeIfDone(i);
        if (!s)
            s = c;
    }
    return s;
}

// Finds the part of the scene that one member covers, in mosaic coordinates; a negative index asks
// about the overview. Covered is written only when the result is true.
bool NVIMosaicFilter::getMemberScene(std::int32_t index, const NVIScene& scene, NVIScene& covered)
{
    NVIEmbeddedImage* pipeline = nullptr;
    if (index < 0) {
        pipeline = overview_;
    } else if (buildPipeline(static_cast<std::uint32_t>(index)) == NV_SUCCESS) {
        pipeline = findOpen(static_cast<std::uint32_t>(index))->pipeline;
    }
    NVIScene mapped;
    NVIScene source;
    bool found = pipeline && pipeline->mapSceneToSource(scene, mapped) &&
                 pipeline->getPreviousStage()->getSourceScene(mapped, source);
    if (found) {
        const double m = scene.getMagnification();
        // Moves the mapped scene back into the mosaic with the offset rounded to whole pixels, as
        // decodeStrip does for rows. At m = 0.25 and an x offset of 100, a mapped left edge of 10
        // becomes 35.
        covered = NVIScene(mapped.getUpperLeftX() + std::floor(m * pipeline->getXOffset() + 0.5),
                           mapped.getUpperLeftY() + std::floor(m * pipeline->getYOffset() + 0.5),
                           mapped.getWidth(), mapped.getHeight(), m);
    }
    // Comes last because it may release the pipeline used above. An index that was never opened is
    // simply ignored.
    if (index >= 0)
        (void)closeIfDone(static_cast<std::uint32_t>(index));
    return found;
}

} // namespace Norvane
