/*
 * Runs a strip-wise read around the decode operations that a concrete stage supplies. readBegin
 * checks the request, records the scene and strip count in stripState_ and starts the decode;
 * readStrip decodes one strip; readEnd finishes the decode and drops the state. After each
 * successful decode step the interrupt delegate is asked first and the progress delegate second,
 * and either can turn the step into a failure. read goes through the same three virtual calls with
 * a single strip, so overrides of them apply to it too.
 */
#include "pipeline/NVIImageStage.h"

#include <algorithm>
#include <limits>
#include <new>

#include "pipeline/NVIInterruptDelegate.h"
#include "pipeline/NVIProgressDelegate.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane {

NVIImageStage::~NVIImageStage() = default;

const NVIScene& NVIImageStage::getDefaultScene() {
    static const NVIScene scene(0.0, 0.0, 0.0, 0.0, -1.0);
    return scene;
}

NVStatus NVIImageStage::checkReadBegin(const NVIPixel& pixelProps, const NVIScene& scene) const {
    const double magnification = scene.getMagnification();
    // Written so that a NaN magnification fails too.
    if (!(magnification >= getMinMagnification() && magnification <= getMaxMagnification()))
        return NVI_MAGNIFICATION_OUT_OF_RANGE;
    // A stage without the capability serves powers of two only: 0.5 or 0.25 can pass, 0.3 cannot.
    if (!isPowerOfTwo(magnification) && !hasCapability(NVI_CAPABILITY_ANY_MAGNIFICATION))
        return NVI_MAGNIFICATION_OUT_OF_RANGE;
    if (scene.getUpperLeftCol() < 0 || scene.getUpperLeftRow() < 0)
        return NVI_SCENE_OUT_OF_RANGE;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (const NVStatus status = getDimsAtMag(magnification, width, height))
        return status;
    // The scene is measured in pixels at its own magnification, and its lower-right pixel is
    // inclusive: in a width of 1000, column 999 passes and 1000 fails. The 64-bit casts keep the
    // signed coordinates and unsigned sizes comparable.
    if (std::int64_t(scene.getLowerRightCol()) >= std::int64_t(width) ||
        std::int64_t(scene.getLowerRightRow()) >= std::int64_t(height))
        return NVI_SCENE_OUT_OF_RANGE;
    return pixelProps.checkSampleMap(getPixelProps());
}

NVStatus NVIImageStage::readBegin(const NVIPixel& pixelProps, const NVIScene& scene) {
    // A refused request returns before the state is reset, so it does not disturb a read already
    // in progress.
    if (const NVStatus status = checkReadBegin(pixelProps, scene))
        return status;
    stripState_.reset();

    // A strip height of 0 would divide by zero; one beyond the signed range
    // cannot be counted in the strip state.
    const std::uint32_t rows = getStripHeight();
    if (rows == 0)
        return NV_BAD_PARAMETER;
    const std::int64_t stripHeight = std::min<std::int64_t>(rows, std::numeric_limits<std::int32_t>::max());
    const std::int64_t sceneRows = std::max<std::int64_t>(scene.getNumRows(), 0);

    std::unique_ptr<StripState> state(new (std::nothrow) StripState);
    if (!state)
        return NV_OUT_OF_MEMORY;
    state->scene = scene;
    state->stripHeight = static_cast<std::int32_t>(stripHeight);
    // Rounds up, so a shorter last strip is counted: 1000 rows in strips of 256 give (1000 + 255)
    // / 256 = 4. A scene without rows gives 0.
    state->numStrips = static_cast<std::int32_t>((sceneRows + stripHeight - 1) / stripHeight);
    // The state is in place before decodeBegin, so a stage can already ask for its strips and
    // current scene there.
    stripState_ = std::move(state);

    NVStatus status = decodeBegin(pixelProps, scene);
    if (status == NV_SUCCESS) {
        if (NVIInterruptDelegate* interrupt = getInterruptDelegate())
            status = interrupt->checkInterrupt();
        if (status == NV_SUCCESS) {
            if (NVIProgressDelegate* progress = getProgressDelegate())
                status = progress->reportProgress(0.0f);
        }
        // The consumer does not end a read whose begin failed, so a begun
        // decode is ended here; otherwise the stages below stay mid-read.
        if (status != NV_SUCCESS)
            decodeEnd();
    }
    if (status != NV_SUCCESS)
        stripState_.reset();
    return status;
}

NVStatus NVIImageStage::readStrip(NVISceneBuffer& buffer, const NVIScene& stripScene) {
    if (!stripState_)
        return NV_BAD_CONTEXT;
    if (const NVStatus status = decodeStrip(buffer, stripScene))
        return status;
    if (NVIInterruptDelegate* interrupt = getInterruptDelegate()) {
        if (const NVStatus status = interrupt->checkInterrupt())
            return status;
    }
    if (NVIProgressDelegate* progress = getProgressDelegate()) {
        const NVIScene& scene = stripState_->scene;
        // Measured to the top of the strip just read, so the first strip reports 0. In a scene
        // 1000 high, the strip starting 256 below its top reports 0.256; 1.0 is left to readEnd.
        const double fraction = (stripScene.getUpperLeftY() - scene.getUpperLeftY()) / scene.getHeight();
        if (const NVStatus status = progress->reportProgress(static_cast<float>(fraction)))
            return status;
    }
    return NV_SUCCESS;
}

NVStatus NVIImageStage::readEnd() {
    NVStatus status = decodeEnd();
    if (status == NV_SUCCESS) {
        if (NVIInterruptDelegate* interrupt = getInterruptDelegate())
            status = interrupt->checkInterrupt();
        if (status == NV_SUCCESS) {
            if (NVIProgressDelegate* progress = getProgressDelegate())
                status = progress->reportProgress(1.0f);
        }
    }
    // The state goes whatever the status, so a failed or interrupted end still leaves the stage
    // idle.
    stripState_.reset();
    return status;
}

std::uint32_t NVIImageStage::getNumStrips() const {
    return stripState_ ? static_cast<std::uint32_t>(std::max(stripState_->numStrips, 0)) : 0;
}

NVIScene NVIImageStage::getStripScene(std::uint32_t index) const {
    if (!stripState_)
        return getDefaultScene();
    const NVIScene& scene = stripState_->scene;
    const double stripHeight = stripState_->stripHeight;
    // With 1000 rows in strips of 256, index 3 starts 768 below the scene's top and is min(1000 -
    // 768, 256) = 232 high. The index is not checked; it must be below getNumStrips.
    const double y = scene.getUpperLeftY() + double(index) * stripHeight;
    const double height = std::min(scene.getUpperLeftY() + scene.getHeight() - y, stripHeight);
    return NVIScene(scene.getUpperLeftX(), y, scene.getWidth(), height, scene.getMagnification());
}

NVIScene NVIImageStage::getCurrentScene() const { return stripState_ ? stripState_->scene : getDefaultScene(); }

bool NVIImageStage::isBandSelection(const NVIPixel& pixelProps) const {
    if (pixelProps.getNumBands() != getPixelProps().getNumBands())
        return true;
    for (std::uint16_t i = 0; i < pixelProps.getNumBands(); ++i) {
        // A mere reordering counts as well: bands 1, 0 of a two-band stage are a selection
        // although the count matches.
        if (pixelProps.getSample(i).getIndex() != i)
            return true;
    }
    return false;
}

NVStatus NVIImageStage::checkRead(const NVISceneBuffer& buffer, const NVIScene& scene) const {
    if (const NVStatus status = checkReadBegin(buffer.getPixelProps(), scene))
        return status;
    if (std::int64_t(buffer.getNumCols()) < scene.getNumCols() || std::int64_t(buffer.getNumRows()) < scene.getNumRows())
        return NVI_SCENE_SIZE_DIFFERS;
    return NV_SUCCESS;
}

NVStatus NVIImageStage::read(NVISceneBuffer& buffer, const NVIScene& scene) {
    // Checked before the strip height is changed, so a refused request leaves the stage's setting
    // alone.
    if (const NVStatus status = checkRead(buffer, scene))
        return status;
    // A scene without rows has no strip to read.
    if (scene.getNumRows() < 1)
        return NVI_INVALID_SCENE;
    const std::uint32_t previousHeight = getStripHeight();
    const std::uint32_t rows = static_cast<std::uint32_t>(scene.getNumRows());
    // The height is rounded up to an even number, 7 rows to 8 and 8 to 8, which always covers the
    // scene in one strip.
    if (const NVStatus status = setStripHeight((rows + 1u) & ~1u))
        return status;
    NVStatus status = readBegin(buffer.getPixelProps(), scene);
    if (status == NV_SUCCESS) {
        status = readStrip(buffer, scene);
        // The end follows a failed strip too, but not a failed begin, which has already cleaned up
        // after itself. The earliest failure is the one returned.
        const NVStatus endStatus = readEnd();
        if (status == NV_SUCCESS)
            status = endStatus;
    }
    const NVStatus restoreStatus = setStripHeight(previousHeight);
    return status != NV_SUCCESS ? status : restoreStatus;
}

} // namespace Norvane
