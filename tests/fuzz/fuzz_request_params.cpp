// Reads arbitrary bytes as the query of a "/decode" request ("key=value"
// pairs split at '&', a key without '=' taking an empty text, as the HTTP
// front end stores them) and takes its options as the request handler does:
// the image location, the scene, the output format and the pipeline options,
// then the scene of a small image and the options' answers for it. Every
// refusal must be an Error; nothing may crash, hang or allocate by a number
// the query gives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/Error.h"
#include "foundation/NVFileSpec.h"
#include "OutputParams.h"
#include "ParameterBag.h"
#include "PipelineParams.h"
#include "SceneParams.h"
#include "TestPipeline.h"
#include "foundation/URI.h"

using namespace Norvane;

namespace {

struct Releaser {
    void operator()(NVIImageStage* stage) const
    {
        if (stage) {
            stage->release();
        }
    }
};

void fillBag(const std::string& query, ParameterBag& bag)
{
    std::size_t begin = 0;
    while (begin <= query.size()) {
        std::size_t end = query.find('&', begin);
        if (end == std::string::npos) {
            end = query.size();
        }
        const std::string pair = query.substr(begin, end - begin);
        const std::size_t equals = pair.find('=');
        const std::string key = pair.substr(0, equals);
        if (!key.empty()) {
            bag.insert(key, equals == std::string::npos ? std::string() : pair.substr(equals + 1));
        }
        begin = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string query(reinterpret_cast<const char*>(data), size);
    ParameterBag server;
    ParameterBag request(&server);
    try {
        fillBag(query, request);
    } catch (const std::exception&) {
        return 0;
    }
    std::ostringstream logged;
    request.dump(logged);

    // A placed image, so that "bounds" scenes are built too.
    auto* reader = new test::TestImageReader(300, 200, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    std::unique_ptr<NVIImageStage, Releaser> image(reader);
    reader->setGeoCoord(NVIGeoCoord(500000.0, 4649776.0, 30.0, -30.0, 0.0, 0.0));
    try {
        const std::string location = request.getValue<std::string>("image", "");
        const URI uri(NVFileSpec(location.c_str(), NVFileSpec::kUTF8));
        // The image cache keys on the text form; a location given as a URI
        // text must survive the round trip through it too.
        const URI parsed(location.c_str());
        (void)URI(parsed.toEncodedString().c_str()).toString();
        (void)uri.toString();
        NVFileSpec file;
        (void)parsed.toFileSpec(file, NVFileSpec::kUTF8);
    } catch (const Error&) {
    }
    try {
        const std::unique_ptr<SceneParams> scene = SceneParams::create(request);
        (void)scene->getAspectRatio(image.get());
        (void)scene->getAspectRatio(nullptr);
        NVIScene region;
        scene->getScene(*image, region);
        (void)scene->getMagnification(*image);
    } catch (const Error&) {
    }
    try {
        const std::unique_ptr<OutputParams> output = OutputParams::create(request);
        (void)output->getMimeType();
    } catch (const Error&) {
    }
    try {
        PipelineParams pipeline;
        pipeline.init(request);
        (void)pipeline.getDataType(*image);
        (void)pipeline.getOutputColorSpace(*image);
        (void)pipeline.getOutputNumBands(*image);
        (void)pipeline.getOrientation();
    } catch (const Error&) {
    }
    return 0;
}
