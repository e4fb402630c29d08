// The profile description of a code-stream: its coding parameters as XML.
#include <cstdarg>
#include <memory>
#include <new>

#include "foundation/NVFileSpec.h"
#include "foundation/NVIOFileStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "jpeg2000/JPCReader.h"

namespace Norvane {

namespace {

// Returned when the file cannot be opened and when a write or the close fails, so a caller cannot
// tell these cases apart.
constexpr NVStatus J2K_CANNOT_WRITE_FILE = 50901;

// Every write is checked: a short one (a full disk) must not pass for a
// written profile.
struct ProfileOut {
    NVIOStreamInf& stream;
    bool failed = false;
};

// The attribute has the compiler check the arguments from the third on against the format in the
// second.
void print(ProfileOut& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void print(ProfileOut& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The flag is only ever set, so one failed write marks the whole profile while the later
    // writes still run.
    if (streamVPrintf(out.stream, format, args) < 0)
        out.failed = true;
    va_end(args);
}

NVStatus writeProfileBody(ProfileOut& out, const JPCReader& reader)
{
    // The text goes through "%s", so a percent sign in it is printed and not taken for a
    // conversion.
    auto line = [&out](const char* text) { print(out, "%s", text); };
    line("<?xml version=\"1.0\"?>\n");
    line("<Jp2Profile version=\"1.0\">\n");
    // The reader gives the header neither a name nor a description.
    line("  <Header>\n");
    line("  </Header>\n");

    line("  <Codestream>\n");
    line("    <layers>\n");
    print(out, "      %d\n", reader.getQualityLayers());
    line("    </layers>\n");
    line("    <levels>\n");
    print(out, "      %d\n", reader.getNumLevels());
    line("    </levels>\n");
    // Without precinct sizes the element is left out altogether. With two levels of 256 and 128
    // the line reads "256 256  128 128  ".
    if (reader.getNumPrecinctSizes() > 0) {
        line("    <precinctSize>\n");
        line("      ");
        for (std::int32_t level = 0; level < reader.getNumPrecinctSizes(); ++level) {
            std::int32_t width = 0, height = 0;
            reader.getPrecinctSize(level, width, height);
            print(out, "%d %d  ", width, height);
        }
        line("\n");
        line("    </precinctSize>\n");
    }
    static const char* const kOrders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    const std::int32_t order = reader.getProgressionOrder();
    line("    <progressionOrder>\n");
    // Orders count from 1: order 2 picks kOrders[1], "RLCP". Outside 1 to 5 the index would leave
    // the table, so the body stops here with the elements before it already written.
    if (order < 1 || order > 5)
        return J2K_BAD_PROGRESSION_ORDER;
    print(out, "      %s\n", kOrders[order - 1]);
    line("    </progressionOrder>\n");
    std::int32_t blockWidth = 0, blockHeight = 0;
    reader.getCodeBlockSize(blockWidth, blockHeight);
    line("    <codeblockSize>\n");
    print(out, "      %d %d\n", blockWidth, blockHeight);
    line("    </codeblockSize>\n");
    line("    <!-- pltMarkers setting unknown -->\n");
    line("    <!-- tlmMarkers setting unknown -->\n");
    line("    <wavelet97>\n");
    print(out, "      %s\n", reader.isWavelet97() ? "true" : "false");
    line("    </wavelet97>\n");
    line("    <ycc>\n");
    print(out, "      %s\n", reader.isYCC() ? "true" : "false");
    line("    </ycc>\n");
    line("  </Codestream>\n");

    line("  <Extras>\n");
    line("  </Extras>\n");
    line("</Jp2Profile>\n");
    return NV_SUCCESS;
}

} // namespace

NVStatus JPCReader::writeProfile(const NVFileSpec& file) const
{
    std::unique_ptr<NVIOFileStream> out(new (std::nothrow) NVIOFileStream());
    if (!out)
        return NV_OUT_OF_MEMORY;
    if (out->initialize(file, "wb") != NV_SUCCESS || out->open() != NV_SUCCESS)
        return J2K_CANNOT_WRITE_FILE;
    ProfileOut body{*out};
    const NVStatus status = writeProfileBody(body, *this);
    // Closing comes before the status is looked at, so a body that stopped early still gets its
    // file closed. The close result matters because buffered data may only reach the disk then.
    const NVStatus closed = out->close();
    if (status)
        return status;
    // The body's own error was returned first, so a bad progression order is reported even if a
    // write failed too.
    return closed || body.failed ? J2K_CANNOT_WRITE_FILE : NV_SUCCESS;
}

} // namespace Norvane
