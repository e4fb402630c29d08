/*
 * Fills a reader's properties, either from another image or from metadata records, and wraps the
 * strip reads of the stage base. readBegin, readStrip and readEnd pass their status through
 * withNote, so a failure carries the name of the source. For a reader that cannot select bands, a
 * read of some bands is begun with all of them, and readStrip copies the wanted ones out of a full
 * buffer. readBegin and readStrip make the same test for this, and both must come to the same
 * answer, since the decode runs with the props chosen at the beginning.
 */
#include "pipeline/NVIImageReader.h"

#include <cstring>
#include <new>
#include <string>

#include "pipeline/NVIMetadataWriteHelper.h"
#include "pipeline/NVINavigator.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "foundation/StatusData.h"
#include "foundation/StringConversion.h"

namespace Norvane {

NVIImageReader::NVIImageReader(bool selectsBandsItself) : selectsBandsItself_(selectsBandsItself) {}

NVIImageReader::~NVIImageReader() = default;

NVStatus NVIImageReader::init(const NVIImage* image) {
    // Without an image only the metadata is touched; the other properties keep the values they
    // had.
    if (!image)
        return storeMetadata(nullptr);
    try {
        // The steps stop at the first failure and nothing is rolled back, so properties stored
        // before it remain.
        if (const NVStatus status = setDimensions(image->getWidth(), image->getHeight()))
            return status;
        if (const NVStatus status = setPixelProps(image->getPixelProps()))
            return status;
        if (const NVStatus status = storeBackgroundPixel(image->getBackgroundPixel()))
            return status;
        if (const NVStatus status = storeNoDataPixel(image->getNoDataPixel()))
            return status;
        if (const NVStatus status = storePixelLookupTable(image->getPixelLookupTable()))
            return status;
        if (const NVStatus status = storeDynamicRange(image->getMinDynamicRange(), image->getMaxDynamicRange()))
            return status;
        // An implicit placement is not copied from the image; the default is set on this reader
        // instead.
        const NVStatus geoStatus =
            image->isGeoCoordImplicit() ? setDefaultGeoCoord(*this) : storeGeoCoord(image->getGeoCoord());
        if (geoStatus != NV_SUCCESS)
            return geoStatus;
        if (const NVStatus status = setMagnification(image->getMinMagnification(), image->getMaxMagnification()))
            return status;
        if (const NVStatus status = storeMetadata(&image->getMetadata()))
            return status;
    } catch (const NVUtilException& e) {
        return e.status;
    }
    return NVIMetadataWriteHelper(*getMetadataDatabase()).removeImageProperties();
}

NVStatus NVIImageReader::setPropertiesFromMetadata(const NVIMetadataDatabase& database, const NVIPixel& pixelProps,
                                                   bool apply, bool readGeoCoord) {
    const NVIMetadataReadHelper helper(database);
    try {
        // Without apply, this copy stays equal to the given props: it is the template for the
        // pixels read below, and the reader's own pixel props are not set.
        NVIPixel props(pixelProps);
        if (apply) {
            if (const NVStatus status = helper.getPixelProps(props))
                return status;
        }
        NVIPixel minimum(props);
        NVIPixel maximum(props);
        // A range that cannot be read is no failure. Both ends are then reset together, so a
        // half-read pair is never stored.
        if (helper.getDynamicRange(minimum, maximum) != NV_SUCCESS) {
            minimum.setSampleValuesToMin();
            maximum.setSampleValuesToMax();
        }
        if (apply) {
            if (const NVStatus status = setPixelProps(props))
                return status;
        }
        if (const NVStatus status = storeDynamicRange(minimum, maximum))
            return status;

        // A background or no-data pixel that cannot be read is stored as null, not reported as an
        // error. The copy of props gives the helper a pixel of the right layout to fill.
        NVIPixel background(props);
        const bool hasBackground = helper.getBackgroundPixel(background) == NV_SUCCESS;
        if (const NVStatus status = storeBackgroundPixel(hasBackground ? &background : nullptr))
            return status;
        NVIPixel noData(props);
        const bool hasNoData = helper.getNoDataPixel(noData) == NV_SUCCESS;
        if (const NVStatus status = storeNoDataPixel(hasNoData ? &noData : nullptr))
            return status;

        // Unlike the two pixels above, a failing table lookup ends the call. A table left null by
        // a successful lookup is passed on as null.
        std::unique_ptr<NVIPixelLookupTable> table;
        if (const NVStatus status = helper.getPixelLookupTable(props, table))
            return status;
        if (const NVStatus status = storePixelLookupTable(table.get()))
            return status;

        // Without readGeoCoord the placement stays as it was.
        if (readGeoCoord) {
            NVIGeoCoord geo;
            bool found = false;
            if (const NVStatus status = geo.readMetadata(database, found))
                return status;
            const NVStatus status = found ? storeGeoCoord(geo) : setDefaultGeoCoord(*this);
            if (status != NV_SUCCESS)
                return status;
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }
    // The removal comes last because the database read above may be the reader's own. A reader
    // without one has nothing to remove.
    NVIMetadataDatabase* own = getMetadataDatabase();
    return own ? NVIMetadataWriteHelper(*own).removeImageProperties() : NV_SUCCESS;
}

NVStatus NVIImageReader::getDimsAtMag(double magnification, std::uint32_t& width, std::uint32_t& height) const {
    if (!(magnification >= getMinMagnification() && magnification <= getMaxMagnification()))
        return NVI_MAGNIFICATION_OUT_OF_RANGE;
    return computeDimsAtMagnification(getWidth(), getHeight(), magnification, width, height);
}

NVIModificationFlags NVIImageReader::getModifications(const NVIScene& scene) const {
    NVIModificationFlags flags = NVI_MOD_LOSSLESS;
    const double magnification = scene.getMagnification();
    if (magnification != 1.0 && magnification >= getMinMagnification() && magnification <= getMaxMagnification())
        flags |= NVI_MOD_SCALED;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // For a magnification outside the range this fails too, so the call answers with LOSSLESS
    // alone.
    if (getDimsAtMag(magnification, width, height) != NV_SUCCESS)
        return flags;
    // Only sizes are compared, at the scene's magnification, not positions. If the image measures
    // 500 by 500 at an allowed magnification of 0.5, a scene of 400 by 500 there is both SCALED
    // and CROPPED.
    if (std::int64_t(scene.getNumCols()) < std::int64_t(width) || std::int64_t(scene.getNumRows()) < std::int64_t(height))
        flags |= NVI_MOD_CROPPED;
    return flags;
}

NVStatus NVIImageReader::withNote(NVStatus status) const {
    if (status == NV_SUCCESS)
        return status;
    // A decoder that says why it failed leaves "<file>: <reason>" as the
    // note of its status; that note stays, the bare file name is for the
    // others.
    const char* name = getSourceName();
    // A note counts only when the recorded code equals this status; otherwise it belongs to
    // another failure and is replaced.
    std::int32_t code = -1;
    const char* note = nullptr;
    if (name != nullptr && *name != '\0' && StatusData::beginReading(code) == NV_SUCCESS &&
        code == static_cast<std::int32_t>(status) && StatusData::getNote(note) == NV_SUCCESS && note != nullptr) {
        // The colon must follow the name directly. With the name "a.tif", the note "a.tif: bad
        // tile" stays, while "a.tiff: bad tile" has an "f" at index 5 and is replaced.
        const std::size_t length = std::strlen(name);
        if (std::strncmp(note, name, length) == 0 && note[length] == ':')
            return status;
    }
    // The path as messages quote it, long ones cut in the middle.
    try {
        StatusData::setNote(status, name != nullptr ? shortenedForMessage(name) : std::string());
    } catch (const std::bad_alloc&) {
        StatusData::setNote(status, name);
    }
    return status;
}

NVStatus NVIImageReader::readBegin(const NVIPixel& pixelProps, const NVIScene& scene) {
    if (selectsBandsItself_ || !isBandSelection(pixelProps))
        return withNote(NVIImageStage::readBegin(pixelProps, scene));
    // The selection itself is checked first, since the read below runs with
    // all bands; a selection naming bands this reader lacks fails here.
    if (const NVStatus status = checkReadBegin(pixelProps, scene))
        return withNote(status);
    return withNote(NVIImageStage::readBegin(getPixelProps(), scene));
}

NVStatus NVIImageReader::readStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    const NVIPixel& wanted = buffer.getPixelProps();
    if (selectsBandsItself_ || !isBandSelection(wanted))
        return withNote(NVIImageStage::readStrip(buffer, stripScene));
    // The buffer comes with each call, so its bands are checked again here rather than relying on
    // the check in readBegin.
    if (const NVStatus status = wanted.checkSampleMap(getPixelProps()))
        return withNote(status);
    NVStatus status = NV_SUCCESS;
    try {
        // This buffer has the reader's full props but the caller's columns and rows, so each band
        // can be copied across at equal size. It lives for one strip; an exception while it is
        // made becomes the status.
        NVISceneBuffer all(getPixelProps(), buffer.getNumCols(), buffer.getNumRows());
        status = NVIImageStage::readStrip(all, stripScene);
        // Copying starts only after a good decode and stops at the first failure. If the caller
        // wants bands 2 and 0, in that order, its band 0 is taken from index 2 and its band 1 from
        // index 0.
        for (std::uint16_t band = 0; status == NV_SUCCESS && band < buffer.getNumBands(); ++band)
            status = buffer.copyBand(band, all, buffer.getSampleIndexOfBand(band));
    } catch (const NVUtilException& e) {
        status = e.status;
    }
    return withNote(status);
}

NVStatus NVIImageReader::readEnd() { return withNote(NVIImageStage::readEnd()); }

bool NVIImageReader::getSourceScene(const NVIScene& scene, NVIScene& sourceScene) const {
    NVINavigator navigator(*this, scene);
    const bool overlaps = navigator.clipToImage();
    // The result is written even when nothing overlaps, so callers must go by the returned value.
    sourceScene = navigator.getScene();
    return overlaps;
}

} // namespace Norvane
