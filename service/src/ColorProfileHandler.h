#pragma once
// Chooses the colour profiles of one "/decode" request from the configured
// RGB and CMYK profiles, the image's colour space, its embedded profile and
// the requested output colour space. Every option is read through the
// request bag, so a request may override the server's values.
#include "DecodeService.h"

namespace Norvane {

class ParameterBag;

class ColorProfileHandler : public DecodeService::Delegate {
public:
    // The bag is not owned and must outlive the handler.
    explicit ColorProfileHandler(const ParameterBag& requestBag) : requestBag(requestBag) {}

    void updatePipelineParams(NVIImageStage& stage, PipelineParams& params) override;

private:
    const ParameterBag& requestBag;
};

} // namespace Norvane
