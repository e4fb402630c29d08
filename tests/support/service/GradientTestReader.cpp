/*
 * Turns a small text file of key=value words into an image stage with computed samples. The reader
 * table's functions share one object: create gives a placeholder reader, initialise parses the
 * file into its GradientSpec and sets the stage up from it, and the orientation and memory
 * functions then answer from that same spec. Samples come from gradientValue, which tests can call
 * for the expected values.
 */
#include "GradientTestReader.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/RequestInterruptScope.h"
#include "foundation/StatusData.h"
#include "TestPipeline.h"

namespace Norvane::test {

std::atomic<std::int32_t> GradientReaderStats::live{0};
std::atomic<std::int32_t> GradientReaderStats::opened{0};

namespace {

constexpr std::size_t kMaxFileBytes = 4096;
constexpr std::uint32_t kMaxSide = 65536;
constexpr std::int32_t kMaxDelayMs = 2000;
constexpr double kSmallestMagnification = 1.0 / 1024.0;

template <typename T>
bool parseNumber(const std::string& text, T& out)
{
    // The whole value has to be consumed, so "12x" fails, as does an empty value or one outside
    // T's range, such as 70000 for the 16-bit bands.
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, out);
    return error == std::errc() && ptr == end;
}

bool isPowerOfTwoReduction(double value)
{
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(value >= kSmallestMagnification && value <= 1.0)) {
        return false;
    }
    int exponent = 0;
    // frexp gives a fraction in [0.5, 1) and an exponent, so only exact powers of two yield 0.5:
    // 0.25 is 0.5 * 2^-1 and passes, 0.75 stays 0.75 and fails.
    return std::frexp(value, &exponent) == 0.5;
}

// NV_BAD_PARAMETER for a word that is not understood or out of range.
NVStatus parseSpec(const std::string& text, GradientSpec& spec)
{
    // The last of repeated keys wins, and an empty text succeeds with the spec's defaults. On
    // failure the spec keeps what earlier words have set.
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) {
            return NV_BAD_PARAMETER;
        }
        const std::string key = word.substr(0, equals);
        const std::string value = word.substr(equals + 1);
        // Stays false for a key that no branch knows, so a misspelt key is an error.
        bool ok = false;
        if (key == "width") {
            ok = parseNumber(value, spec.width) && spec.width >= 1 && spec.width <= kMaxSide;
        } else if (key == "height") {
            ok = parseNumber(value, spec.height) && spec.height >= 1 && spec.height <= kMaxSide;
        } else if (key == "bands") {
            ok = parseNumber(value, spec.bands) && (spec.bands == 1 || spec.bands == 3 || spec.bands == 4);
        } else if (key == "type") {
            ok = value == "u8" || value == "u16";
            spec.sixteenBits = value == "u16";
        } else if (key == "minmag") {
            ok = parseNumber(value, spec.minMagnification) && isPowerOfTwoReduction(spec.minMagnification);
        } else if (key == "memory") {
            ok = parseNumber(value, spec.readerMemory);
        } else if (key == "imagememory") {
            ok = parseNumber(value, spec.imageMemory);
        } else if (key == "orientation") {
            ok = parseNumber(value, spec.orientation);
        } else if (key == "fail") {
            ok = parseNumber(value, spec.fail);
        } else if (key == "untilstopped") {
            ok = value == "0" || value == "1";
            spec.untilStopped = value == "1";
        } else if (key == "delayms") {
            ok = parseNumber(value, spec.delayMs) && spec.delayMs >= 0 && spec.delayMs <= kMaxDelayMs;
        }
        if (!ok) {
            return NV_BAD_PARAMETER;
        }
    }
    return NV_SUCCESS;
}

NVIColorSpace colorSpaceOf(std::uint16_t bands)
{
    switch (bands) {
    case 1:
        return NVI_CS_GRAYSCALE;
    case 4:
        return NVI_CS_RGB | NVI_CS_ALPHA;
    default:
        return NVI_CS_RGB;
    }
}

// The shared synthetic reader, with its size, pixels and samples taken from
// the file when it is initialised.
class GradientTestReader : public TestImageReader {
public:
    static GradientTestReader* create() { return new (std::nothrow) GradientTestReader(); }

    // Reads the spec first because the delay, the wait and the forced failure are themselves
    // settings of the file; the stage is set up only when none of them has failed.
    NVStatus initialize(const NVFileSpec& file, bool worldFile)
    {
        const char* path = file.getUTF8String() ? file.getUTF8String() : "";
        setSourceName(path);
        NVStatus status = readSpec(path);
        if (status == NV_SUCCESS && m_spec.delayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_spec.delayMs));
        }
        if (status == NV_SUCCESS && m_spec.untilStopped) {
            // The outcome if the 60 seconds run out; an interrupt replaces it with its own status.
            // Neither is success, so the fail setting has no effect together with untilstopped.
            status = NV_FAILURE;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < end) {
                if (const NVStatus stopped = RequestInterruptScope::check()) {
                    status = stopped;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (status == NV_SUCCESS && m_spec.fail != 0) {
            status = m_spec.fail;
        }
        if (status == NV_SUCCESS) {
            status = applySpec(file, worldFile);
        }
        if (status != NV_SUCCESS) {
            StatusData::setNote(status, path);
            return status;
        }
        ++GradientReaderStats::opened;
        return NV_SUCCESS;
    }

    const GradientSpec& spec() const { return m_spec; }

private:
    // The base class takes a size, a pixel type and a sample function before the file is read, so
    // it gets a 1 by 1 grey placeholder that applySpec replaces. The function captures this and
    // looks at m_spec only when called, so it follows the parsed spec.
    GradientTestReader()
        : TestImageReader(1, 1, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8),
                          [this](std::uint16_t band, std::uint32_t col, std::uint32_t row) {
                              return double(gradientValue(m_spec, col, row, band));
                          })
    {
        ++GradientReaderStats::live;
    }
    ~GradientTestReader() override { --GradientReaderStats::live; }

    NVStatus readSpec(const char* path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return NVFileSpec::kFileNotFound;
        }
        // One byte more than the limit is asked for: a file of 4096 bytes passes, while a longer
        // one shows as 4097 and is refused without being read whole.
        std::string text(kMaxFileBytes + 1, '\0');
        in.read(text.data(), std::streamsize(text.size()));
        text.resize(std::size_t(in.gcount()));
        return text.size() > kMaxFileBytes ? NV_BAD_PARAMETER : parseSpec(text, m_spec);
    }

    NVStatus applySpec(const NVFileSpec& file, bool worldFile)
    {
        NVStatus status = init(worldFile);
        if (status == NV_SUCCESS) {
            status = setDimensions(m_spec.width, m_spec.height);
        }
        if (status == NV_SUCCESS) {
            status = setPixelProps(NVIPixel(colorSpaceOf(m_spec.bands), m_spec.bands,
                                            m_spec.sixteenBits ? NVI_UINT16 : NVI_UINT8));
        }
        if (status == NV_SUCCESS) {
            status = setMagnification(m_spec.minMagnification, 1.0);
        }
        if (status == NV_SUCCESS) {
            status = setDefaultGeoCoord(*this);
        }
        if (status == NV_SUCCESS) {
            // Only the returned status counts; found is needed for the call but not looked at.
            bool found = false;
            status = readWorldFile(file, found, true);
        }
        return status;
    }

    GradientSpec m_spec;
};

NVIImageStage* createGradientReader()
{
    return GradientTestReader::create();
}

NVStatus initializeGradientReader(NVIImageStage& reader, const NVFileSpec& file, bool worldFile)
{
    // The cast is unchecked, so the stage must be one that createGradientReader made. The three
    // functions below rely on the same.
    return static_cast<GradientTestReader&>(reader).initialize(file, worldFile);
}

std::int32_t gradientOrientation(const NVIImageStage& reader)
{
    return static_cast<const GradientTestReader&>(reader).spec().orientation;
}

std::uint64_t gradientReaderMemory(const NVIImageStage& reader)
{
    return static_cast<const GradientTestReader&>(reader).spec().readerMemory;
}

std::uint64_t gradientImageMemory(const NVIImageStage& reader)
{
    return static_cast<const GradientTestReader&>(reader).spec().imageMemory;
}

} // namespace

std::string GradientSpec::toText() const
{
    std::ostringstream out;
    // Seventeen significant digits bring any finite double back unchanged when it is parsed again.
    out.precision(17);
    out << "width=" << width << " height=" << height << " bands=" << bands << " type=" << (sixteenBits ? "u16" : "u8")
        << " minmag=" << minMagnification << " memory=" << readerMemory << " imagememory=" << imageMemory
        << " orientation=" << orientation << " fail=" << fail << " delayms=" << delayMs
        << " untilstopped=" << (untilStopped ? 1 : 0) << "\n";
    return out.str();
}

bool writeGradientFile(const std::string& path, const GradientSpec& spec)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << spec.toText();
    return bool(out);
}

std::uint32_t gradientValue(const GradientSpec& spec, std::uint32_t x, std::uint32_t y, std::uint16_t band)
{
    const std::uint64_t range = spec.sixteenBits ? 65536 : 256;
    if (spec.bands == 4 && band == 3) {
        return std::uint32_t(range - 1);
    }
    // For x = 200, y = 30 and band 1 the sum is 200 + 60 + 64 = 324, which gives 68 in 8 bits and
    // 324 in 16.
    return std::uint32_t((std::uint64_t(x) + 2 * std::uint64_t(y) + 64 * std::uint64_t(band)) % range);
}

const ReaderEntry& gradientReaderClass()
{
    // The two memory functions have the same type, so swapping them would still compile.
    static const ReaderEntry readerClass = {
        "GradientTestReader", &createGradientReader, &initializeGradientReader,
        &gradientOrientation,  &gradientReaderMemory, &gradientImageMemory,
    };
    return readerClass;
}

ScopedGradientReader::ScopedGradientReader()
{
    registerExtraReader(kGradientSuffix, gradientReaderClass());
}

ScopedGradientReader::~ScopedGradientReader()
{
    unregisterExtraReader(kGradientSuffix);
}

} // namespace Norvane::test
