/*
 * Forms the pass-through base of a processing chain: queries, settings and the three decode steps
 * are handed to the previous stage, so a concrete filter overrides just what it changes. The
 * filter keeps no copy of the previous stage's properties, and a change there shows at once.
 * Without a previous stage, queries return neutral values, while setters with a status and decode
 * calls return NV_NULL_POINTER. The stage pointer is changed only through setPreviousStage and
 * releasePreviousStage, which keep the reference count balanced.
 */
#include "pipeline/NVIImageFilter.h"

#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIOStreamInf.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane {

namespace {

// What a filter without a previous stage answers: empty descriptions and
// status 7, so that a filter used before its initialisation fails cleanly.
const NVIPixel& emptyPixel() {
    // Static, because the getters return references that must outlive the call; all filters
    // without a previous stage share this one object.
    static const NVIPixel pixel;
    return pixel;
}

const NVIGeoCoord& defaultGeoCoord() {
    static const NVIGeoCoord geoCoord;
    return geoCoord;
}

const NVIMetadataDatabase& emptyMetadata() {
    static const NVIMetadataDatabase metadata;
    return metadata;
}

} // namespace

NVIImageFilter::~NVIImageFilter() { releasePreviousStage(); }

NVStatus NVIImageFilter::init(NVIImageStage* previous) {
    // Null is accepted and leaves the filter without a previous stage; the status is still 0.
    setPreviousStage(previous);
    return NV_SUCCESS;
}

void NVIImageFilter::releasePreviousStage() {
    if (previous_)
        previous_->release();
    // Cleared so that a second call, or the destructor after an explicit release, does not give
    // the reference back twice.
    previous_ = nullptr;
}

void NVIImageFilter::setPreviousStage(NVIImageStage* previous) {
    if (previous == previous_)
        return;
    // Retained before the old stage is released, because the old stage may hold the last reference
    // to the new one. This happens when a filter is taken out of a chain and its own previous
    // stage is put in its place.
    if (previous)
        previous->retain();
    releasePreviousStage();
    previous_ = previous;
}

std::uint32_t NVIImageFilter::getWidth() const { return previous_ ? previous_->getWidth() : 0; }

std::uint32_t NVIImageFilter::getHeight() const { return previous_ ? previous_->getHeight() : 0; }

NVStatus NVIImageFilter::getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const {
    // Without a previous stage, width and height are left untouched, so callers must check the
    // status before using them.
    return previous_ ? previous_->getDimsAtMag(magnification, width, height) : NV_NULL_POINTER;
}

const NVIPixel& NVIImageFilter::getPixelProps() const {
    return previous_ ? previous_->getPixelProps() : emptyPixel();
}

const NVIPixel* NVIImageFilter::getBackgroundPixel() const {
    return previous_ ? previous_->getBackgroundPixel() : nullptr;
}

const NVIPixel* NVIImageFilter::getNoDataPixel() const { return previous_ ? previous_->getNoDataPixel() : nullptr; }

const NVIPixelLookupTable* NVIImageFilter::getPixelLookupTable() const {
    return previous_ ? previous_->getPixelLookupTable() : nullptr;
}

const NVIPixel& NVIImageFilter::getMinDynamicRange() const {
    return previous_ ? previous_->getMinDynamicRange() : emptyPixel();
}

const NVIPixel& NVIImageFilter::getMaxDynamicRange() const {
    return previous_ ? previous_->getMaxDynamicRange() : emptyPixel();
}

const NVIGeoCoord& NVIImageFilter::getGeoCoord() const {
    return previous_ ? previous_->getGeoCoord() : defaultGeoCoord();
}

bool NVIImageFilter::isGeoCoordImplicit() const { return previous_ ? previous_->isGeoCoordImplicit() : false; }

const NVIMetadataDatabase& NVIImageFilter::getMetadata() const {
    return previous_ ? previous_->getMetadata() : emptyMetadata();
}

// Both limits are 1.0 without a previous stage, which leaves full size as the only magnification.
double NVIImageFilter::getMinMagnification() const { return previous_ ? previous_->getMinMagnification() : 1.0; }

double NVIImageFilter::getMaxMagnification() const { return previous_ ? previous_->getMaxMagnification() : 1.0; }

bool NVIImageFilter::isSelective() const { return previous_ ? previous_->isSelective() : false; }

bool NVIImageFilter::claimWholeRead() {
    // The claim travels up the chain only while the stage above is not selective; a selective or
    // absent one ends it with true. The test asks the previous stage, not this filter's own
    // isSelective, which a subclass may override.
    return previous_ != nullptr && !previous_->isSelective() ? previous_->claimWholeRead() : true;
}

NVIModificationFlags NVIImageFilter::getModifications(const NVIScene& scene) const {
    // This base cannot know what a concrete filter does to the pixels, so it adds the unknown
    // flag. A previous stage reporting NVI_MOD_SCALED yields scaled plus unknown; a subclass that
    // knows its effect overrides this.
    return (previous_ ? previous_->getModifications(scene) : 0) | NVI_MOD_UNKNOWN;
}

NVStatus NVIImageFilter::getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const {
    if (!previous_) {
        // Cleared on failure too, so the caller is not left holding a stream from an earlier call.
        stream.reset();
        return NV_NULL_POINTER;
    }
    // Asks the previous stage rather than this filter's getMetadata, so a subclass that replaces
    // only the metadata still delivers the blobs of the stage above.
    return previous_->getMetadataBlob(type, stream);
}

bool NVIImageFilter::hasMetadataBlob(const char* type) const {
    return previous_ ? previous_->hasMetadataBlob(type) : false;
}

void NVIImageFilter::setProgressDelegate(NVIProgressDelegate* delegate) {
    // The delegate is not remembered here: one set before init is dropped, and one set earlier
    // does not follow when the previous stage is exchanged.
    if (previous_)
        previous_->setProgressDelegate(delegate);
}

NVIProgressDelegate* NVIImageFilter::getProgressDelegate() const {
    return previous_ ? previous_->getProgressDelegate() : nullptr;
}

void NVIImageFilter::setInterruptDelegate(NVIInterruptDelegate* delegate) {
    if (previous_)
        previous_->setInterruptDelegate(delegate);
}

NVIInterruptDelegate* NVIImageFilter::getInterruptDelegate() const {
    return previous_ ? previous_->getInterruptDelegate() : nullptr;
}

std::uint32_t NVIImageFilter::getStripHeight() const { return previous_ ? previous_->getStripHeight() : 0; }

NVStatus NVIImageFilter::setStripHeight(std::uint32_t rows) {
    // Like the other forwarded setters, this alters the previous stage itself, so others that
    // share that stage see the change.
    return previous_ ? previous_->setStripHeight(rows) : NV_NULL_POINTER;
}

bool NVIImageFilter::getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const {
    // The scene is passed on unchanged; a filter that moves or scales the image must translate it
    // first.
    return previous_ ? previous_->getSourceScene(scene, sourceScene) : false;
}

NVStatus NVIImageFilter::setBackgroundPixel(const NVIPixel* pixel) {
    return previous_ ? previous_->setBackgroundPixel(pixel) : NV_NULL_POINTER;
}

NVStatus NVIImageFilter::setNoDataPixel(const NVIPixel* pixel) {
    return previous_ ? previous_->setNoDataPixel(pixel) : NV_NULL_POINTER;
}

NVStatus NVIImageFilter::setGeoCoord(const NVIGeoCoord& geoCoord) {
    return previous_ ? previous_->setGeoCoord(geoCoord) : NV_NULL_POINTER;
}

NVStatus NVIImageFilter::setDynamicRange(const NVIPixel& minimum, const NVIPixel& maximum) {
    return previous_ ? previous_->setDynamicRange(minimum, maximum) : NV_NULL_POINTER;
}

NVStatus NVIImageFilter::setPrecision(std::uint32_t bits) {
    return previous_ ? previous_->setPrecision(bits) : NV_NULL_POINTER;
}

NVStatus NVIImageFilter::setPixelLookupTable(const NVIPixelLookupTable* table) {
    return previous_ ? previous_->setPixelLookupTable(table) : NV_NULL_POINTER;
}

NVStatus NVIImageFilter::setMetadata(const NVIMetadataDatabase& metadata) {
    return previous_ ? previous_->setMetadata(metadata) : NV_NULL_POINTER;
}

NVStatus NVIImageFilter::setColorSpace(NVIColorSpace colorSpace) {
    return previous_ ? previous_->setColorSpace(colorSpace) : NV_NULL_POINTER;
}

NVIMaskSource* NVIImageFilter::getMaskSource() const { return previous_ ? previous_->getMaskSource() : nullptr; }

bool NVIImageFilter::hasCapability(std::int32_t capability) const {
    return previous_ ? previous_->hasCapability(capability) : false;
}

NVStatus NVIImageFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene) {
    // Pixel props and scene go up as they came, so a filter that changes pixel layout or geometry
    // has to override this and request what it needs from the stage above.
    return previous_ ? previous_->readBegin(pixelProps, scene) : NV_NULL_POINTER;
}

NVStatus NVIImageFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    // The previous stage fills the caller's buffer directly, with no copy in between; a subclass
    // can call this and then alter the pixels in place.
    return previous_ ? previous_->readStrip(buffer, stripScene) : NV_NULL_POINTER;
}

// An override should still reach this call, or the readBegin issued above is left without its
// readEnd.
NVStatus NVIImageFilter::decodeEnd() { return previous_ ? previous_->readEnd() : NV_NULL_POINTER; }

} // namespace Norvane
