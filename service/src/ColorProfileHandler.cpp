/*
 * Picks the source and target colour profiles for one request and hands them to the pipeline
 * parameters, or leaves those untouched when there is nothing to transform.
 */
#include "ColorProfileHandler.h"

#include <string>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVITypes.h"
#include "ParameterBag.h"
#include "PipelineParams.h"

namespace Norvane {

void ColorProfileHandler::updatePipelineParams(NVIImageStage& stage, PipelineParams& params)
{
    const std::string rgb = requestBag.getValue<std::string>("rgbcolorprofile", "");
    const std::string cmyk = requestBag.getValue<std::string>("cmykcolorprofile", "");
    // Both profiles must be configured; one alone changes nothing.
    if (rgb.empty() || cmyk.empty()) {
        return;
    }
    const bool embedded = stage.hasMetadataBlob("iccprofile");
    // The premultiplied flag is masked off so that the comparisons below see the bare colour
    // space.
    const NVIColorSpace source = stage.getColorSpace() & ~NVI_CS_PREMULTIPLIED;
    const NVIColorSpace target = params.getOutputColorSpace(stage) & ~NVI_CS_PREMULTIPLIED;
    const bool colorCorrect = requestBag.getValue<bool>("colorcorrect", true);
    const bool embed = requestBag.getValue<bool>("embedcolorprofile", false);
    // Turning "colorcorrect" off has no effect on an image with an embedded profile.
    if (!embedded && !colorCorrect) {
        return;
    }

    const std::string* targetProfile = nullptr;
    if (target == NVI_CS_RGB) {
        targetProfile = &rgb;
    } else if (target == NVI_CS_CMYK) {
        targetProfile = &cmyk;
    } else if (target == NVI_CS_GRAYSCALE && source == NVI_CS_CMYK) {
        targetProfile = &rgb;
    }
    // An embedded profile describes the source itself.
    const std::string* sourceProfile = nullptr;
    if (!embedded) {
        if (source == NVI_CS_RGB) {
            sourceProfile = &rgb;
        } else if (source == NVI_CS_CMYK) {
            sourceProfile = &cmyk;
        }
    }
    // Comparing addresses is enough, as both point at the same two strings: plain RGB to RGB stops
    // here, while RGB with an embedded profile has a null source and goes on.
    if (sourceProfile == targetProfile) {
        // Both none, or the same configured profile: nothing to transform.
        return;
    }
    params.setColorProfiles(sourceProfile ? sourceProfile->c_str() : nullptr,
                            targetProfile ? targetProfile->c_str() : nullptr, embed);
}

} // namespace Norvane
