#include "OutputParams.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "Error.h"
#include "JPEGOutputParams.h"
#include "NVStatus.h"
#include "PNGOutputParams.h"
#include "PyrionOutputParams.h"
#include "TIFFOutputParams.h"
#include "Utils.h"

namespace Norvane {

using nlohmann::json;

namespace {

std::mutex encodingApplicationLock;
std::optional<OutputParams::EncodingApplication> encodingApplication;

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

// A density read as a double must also be one as a float.
bool toDensity(double value, float& density)
{
    if (!(std::fabs(value) <= FLT_MAX)) {
        return false;
    }
    density = static_cast<float>(value);
    return true;
}

} // namespace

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
    if (startsWithIgnoreCase(p, "remove") || startsWithIgnoreCase(p, "delete")) {
        return PrintDensity{1, 0.0f, 0.0f, 0};
    }
    char* end = nullptr;
    const double x = std::strtod(p, &end);
    if (end == p || !toDensity(x, density.x)) {
        convertError(key, value);
    }
    p = skipSpace(end);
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

void OutputParams::setPrintDensity(const PrintDensity* density)
{
    printDensity_.reset(density ? new PrintDensity(*density) : nullptr);
}

std::unique_ptr<PrintDensity> OutputParams::readPrintDensity(const ParameterBag& bag)
{
    const json& value = bag.getValue("printdensity");
    if (value.is_null()) {
        return nullptr;
    }
    return std::make_unique<PrintDensity>(ParameterBag::convertValue<PrintDensity>("printdensity", value));
}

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

void OutputParams::setEncodingApplication(const char* name, const char* version, const char* comment)
{
    std::lock_guard<std::mutex> lock(encodingApplicationLock);
    if (!name || !version) {
        encodingApplication.reset();
        return;
    }
    encodingApplication = EncodingApplication{name, version, comment ? std::optional<std::string>(comment) : std::nullopt};
}

std::optional<OutputParams::EncodingApplication> OutputParams::getEncodingApplication()
{
    std::lock_guard<std::mutex> lock(encodingApplicationLock);
    return encodingApplication;
}

} // namespace Norvane
