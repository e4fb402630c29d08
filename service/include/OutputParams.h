#pragma once
// The file format of a rendered image and the options of its writer:
// JPEG, PNG, TIFF (with GeoTIFF keys) or Pyrion. Every format also takes
// "printdensity", which rewrites the output's print-resolution metadata.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIOverrideMetadata.h"
#include "ParameterBag.h"

namespace Norvane {

class NVIImage;
class NVIImageStage;
class NVIImageWriter;
class NVIOStreamInf;
class NVIScene;
class PipelineParams;
struct ImageStageRef;
struct WriterStatus;

// The value of "printdensity".
struct PrintDensity {
    // 1: remove the print-resolution metadata; 0: set it.
    std::int32_t remove = 0;
    float x = 0.0f;
    float y = 0.0f;
    // The TIFF resolution unit: 1 none, 2 inch, 3 centimetre; 0 when removing.
    std::int32_t unit = 0;

    bool operator==(const PrintDensity&) const = default;
};

class OutputParams {
public:
    // The name, version and comment that Pyrion output records as its
    // encoding application.
    struct EncodingApplication {
        std::string name;
        std::string version;
        std::optional<std::string> comment;
    };

    // A stage that shows its previous stage with a metadata database of its
    // own, so that an output's metadata can be edited without touching the
    // image's.
    class EditMetadataFilter : public NVIOverrideMetadata<NVIImageFilter> {};

    virtual ~OutputParams();

    virtual const char* getMimeType() const = 0;
    // Narrows the data type, colour space and alpha of a copy of the
    // request's pipeline parameters to what the format can hold. Throws
    // Error (3) for a requested data type or colour space it cannot hold.
    virtual void updatePipelineParams(const NVIImage& image, PipelineParams& params) const = 0;
    // A new writer of the format over the pipeline head, configured with the
    // options and writing to the caller's stream (which it does not own).
    // The print density is applied first. Throws Error with the failing
    // step's status; nothing half-built is left behind.
    virtual std::unique_ptr<NVIImageWriter> createImageWriter(NVIImageStage& image, const NVIScene& scene,
                                                              NVIOStreamInf& stream) const = 0;

    // The format of "outputformat" (default "image/jpeg"), its keyword or
    // MIME type compared without case, with its options read from the bag.
    // Throws Error (3) "unsupported output file format" for any other text,
    // and the errors of the format's options.
    static std::unique_ptr<OutputParams> create(const ParameterBag& bag);

    // Process-wide, set once at start before any job or request runs; none
    // until then.
    static void setEncodingApplication(const char* name, const char* version, const char* comment);
    static std::optional<EncodingApplication> getEncodingApplication();

    const PrintDensity* getPrintDensity() const { return printDensity_.get(); }

protected:
    OutputParams() = default;
    // Null for none.
    void setPrintDensity(const PrintDensity* density);
    // "printdensity" from the bag: none when absent.
    static std::unique_ptr<PrintDensity> readPrintDensity(const ParameterBag& bag);
    // With a print density, puts an EditMetadataFilter on the image (held
    // by the record) and sets or removes its print resolution.
    void hackupMetadata(ImageStageRef& image) const;
    // Throws the message of the failing step, the format named as "JPEG",
    // "PNG", "TIFF" or "Pyrion"; nothing for a writer that is ready.
    static void checkWriter(const WriterStatus& result, const char* format);

private:
    std::unique_ptr<PrintDensity> printDensity_;
};

// "printdensity": a JSON number v for v by v without unit, "remove" or
// "delete", or a text "x[ *|x|X y][ dpi|in|dpcm|cm]". Anything else is the
// bag's conversion error.
template <>
PrintDensity ParameterBag::convertValue<PrintDensity>(const std::string& key, const nlohmann::json& value);

} // namespace Norvane
