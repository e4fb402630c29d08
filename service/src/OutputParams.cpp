/*
 * Turns parameters into the settings object for one output format and holds the steps the formats
 * share. create picks the format and lets that object's init read the bag, while readPrintDensity
 * parses the print density through the convertValue specialisation. When a writer is made,
 * hackupMetadata puts a filter carrying the changed density in front of the image, and checkWriter
 * turns a failed setup step into an exception. The encoding application is process-wide state
 * behind its own mutex, separate from these objects.
 */
#include "OutputParams.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>

#include "foundation/Error.h"
#include "pipeline/ImageStageRef.h"
#include "JPEGOutputParams.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVStatus.h"
#include "PNGOutputParams.h"
#include "PyrionOutputParams.h"
#include "PipelineStages.h"
#include "TIFFOutputParams.h"
#include "OptionWords.h"

namespace Norvane {

using nlohmann::json;

namespace {

std::mutex encodingApplicationLock;
std::optional<OutputParams::EncodingApplication> encodingApplication;

// Stops at the terminating zero at the latest, since that is not white space. The cast is needed
// because isspace is undefined for negative char values.
const char* skipSpace(const char* p)
{
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

// True when the text begins with the word, ASCII letters compared without case.
bool startsWithIgnoreCase(const char* text, std::string_view word)
{
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (text[i] == '\0' || !Utils::equalsIgnoreCase(std::string_view(text + i, 1), word.substr(i, 1))) {
            return false;
        }
    }
    return true;
}

// A density read as a double must also be one as a float, and a count of
// pixels per unit is positive: writers would store a negative one wrapped
// or fail on it only after the whole scene was decoded.
bool toDensity(double value, float& density)
{
    // Written as a negated range so that NaN is refused too. The second test catches values such
    // as 1e-60, which are positive as a double but become 0 as a float.
    if (!(value > 0.0 && value <= FLT_MAX) || static_cast<float>(value) <= 0.0f) {
        return false;
    }
    density = static_cast<float>(value);
    return true;
}

} // namespace

// Accepts a plain number or a text of one or two numbers with an optional unit. "300x200 dpi"
// gives x 300, y 200 and unit 2; "72" gives 72 for both axes and unit 1. convertError throws, so
// the code after each check runs only with valid values.
template <>
PrintDensity ParameterBag::convertValue<PrintDensity>(const std::string& key, const json& value)
{
    PrintDensity density;
    if (value.is_number()) {
        if (!toDensity(value.get<double>(), density.x)) {
            convertError(key, value);
        }
        density.y = density.x;
        density.unit = 1;
        return density;
    }
    if (!value.is_string()) {
        convertError(key, value);
    }
    const char* p = skipSpace(value.get_ref<const std::string&>().c_str());
    // Must come before strtod, which finds no number in these words. The zeros are not written as
    // a density, because hackupMetadata tests remove first.
    if (startsWithIgnoreCase(p, "remove") || startsWithIgnoreCase(p, "delete")) {
        return PrintDensity{1, 0.0f, 0.0f, 0};
    }
    char* end = nullptr;
    const double x = std::strtod(p, &end);
    if (end == p || !toDensity(x, density.x)) {
        convertError(key, value);
    }
    p = skipSpace(end);
    // A single number counts for both axes; a second one after the separator replaces y.
    density.y = density.x;
    if (*p == '*' || *p == 'x' || *p == 'X') {
        p = skipSpace(p + 1);
        const double y = std::strtod(p, &end);
        if (end == p || !toDensity(y, density.y)) {
            convertError(key, value);
        }
        p = skipSpace(end);
    }
    if (*p == '\0') {
        density.unit = 1;
    } else if (startsWithIgnoreCase(p, "dpi") || startsWithIgnoreCase(p, "in")) {
        density.unit = 2;
    } else if (startsWithIgnoreCase(p, "dpcm") || startsWithIgnoreCase(p, "cm")) {
        density.unit = 3;
    } else {
        convertError(key, value);
    }
    return density;
}

OutputParams::~OutputParams() = default;

// Stores a copy, so the caller's object may go away afterwards; null clears the density.
void OutputParams::setPrintDensity(const PrintDensity* density)
{
    printDensity_.reset(density ? new PrintDensity(*density) : nullptr);
}

// Null means the parameter is absent, and hackupMetadata then leaves the metadata alone. A value
// that cannot be parsed throws.
std::unique_ptr<PrintDensity> OutputParams::readPrintDensity(const ParameterBag& bag)
{
    const json& value = bag.getValue("printdensity");
    if (value.is_null()) {
        return nullptr;
    }
    return std::make_unique<PrintDensity>(ParameterBag::convertValue<PrintDensity>("printdensity", value));
}

// On return, image refers to the new filter instead of the stage passed in, so callers must build
// the writer from image.stage.
void OutputParams::hackupMetadata(ImageStageRef& image) const
{
    if (!printDensity_) {
        return;
    }
    auto* filter = new (std::nothrow) EditMetadataFilter();
    if (!filter) {
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not update metadata");
    }
    NVStatus status = filter->init(image.stage);
    if (status == NV_SUCCESS) {
        status = filter->setMetadata(image.stage->getMetadata());
    }
    if (status != NV_SUCCESS) {
        // Nothing else holds the filter yet, so this reference has to be dropped before the throw.
        filter->release();
        throw NV_ERROR(status).appendf("could not update metadata");
    }
    // The record now holds the filter, and through it the image.
    image.reset(filter);
    // Drops the reference from creation. It must follow reset, which needs the filter alive to
    // take its own.
    filter->release();

    NVIMetadataWriteHelper metadata(*filter->getMetadataDatabase());
    if (printDensity_->remove) {
        if ((status = metadata.removePrintResolution()) != NV_SUCCESS) {
            throw NV_ERROR(status).appendf("could not remove print density");
        }
    } else if ((status = metadata.setPrintResolution(printDensity_->x, printDensity_->y, printDensity_->unit)) !=
               NV_SUCCESS) {
        throw NV_ERROR(status).appendf("could not update print density");
    }
}

// Returns only for Step::None. Create reports NV_OUT_OF_MEMORY whatever status came with it; the
// other steps pass their status on.
void OutputParams::checkWriter(const WriterStatus& result, const char* format)
{
    using Step = WriterStatus::Step;
    switch (result.step) {
    case Step::None:
        return;
    case Step::Create:
        throw NV_ERROR(NV_OUT_OF_MEMORY).appendf("could not create a %s writer", format);
    case Step::Setup:
        throw NV_ERROR(result.status).appendf("could not setup the %s writer", format);
    case Step::PaletteSize:
        throw NV_ERROR(result.status).appendf("could not set the pallet size");
    case Step::EncodingApplication:
        throw NV_ERROR(result.status).appendf("could not setup encoding application");
    case Step::Statistics:
        throw NV_ERROR(result.status).appendf("could not setup statistics generation");
    case Step::DynamicRange:
        throw NV_ERROR(result.status).appendf("could not setup dynamic range");
    case Step::CompressionRatio:
        throw NV_ERROR(result.status).appendf("could not set compression ratio");
    case Step::OutputStream:
        throw NV_ERROR(result.status).appendf("could not set output stream");
    }
    // The switch has no default, so a step without a case of its own still ends in an exception.
    throw NV_ERROR(result.status).appendf("could not setup the %s writer", format);
}

// A missing outputformat means JPEG. Keyword and MIME type are both matched without case, so "PNG"
// and "image/png" pick the same class. init runs before the object is returned, so bad options
// throw from here.
std::unique_ptr<OutputParams> OutputParams::create(const ParameterBag& bag)
{
    const std::string format = bag.getValue<std::string>("outputformat", "image/jpeg");
    auto is = [&format](const char* keyword, const char* mimeType) {
        return Utils::equalsIgnoreCase(format, keyword) || Utils::equalsIgnoreCase(format, mimeType);
    };
    if (is("jpeg", "image/jpeg")) {
        auto params = std::make_unique<JPEGOutputParams>();
        params->init(bag);
        return params;
    }
    if (is("png", "image/png")) {
        auto params = std::make_unique<PNGOutputParams>();
        params->init(bag);
        return params;
    }
    if (is("tiff", "image/tiff")) {
        auto params = std::make_unique<TIFFOutputParams>();
        params->init(bag);
        return params;
    }
    if (is("pyrion", "image/pyrion")) {
        auto params = std::make_unique<PyrionOutputParams>();
        params->init(bag);
        return params;
    }
    throw NV_ERROR(NV_BAD_PARAMETER).appendf("unsupported output file format");
}

// A null name or version clears the setting; a null comment only leaves the comment out.
void OutputParams::setEncodingApplication(const char* name, const char* version, const char* comment)
{
    std::lock_guard<std::mutex> lock(encodingApplicationLock);
    if (!name || !version) {
        encodingApplication.reset();
        return;
    }
    encodingApplication = EncodingApplication{name, version, comment ? std::optional<std::string>(comment) : std::nullopt};
}

// Returns a copy made under the lock, so a later set does not affect what the caller holds.
std::optional<OutputParams::EncodingApplication> OutputParams::getEncodingApplication()
{
    std::lock_guard<std::mutex> lock(encodingApplicationLock);
    return encodingApplication;
}

} // namespace Norvane
