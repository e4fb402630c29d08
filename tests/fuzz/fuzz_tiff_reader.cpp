// Opens arbitrary bytes as a TIFF file through the reader (GeoTIFF keys
// included), reads its blobs, then the first strip or row of tiles and a
// small sub-scene at magnification 1.0, and releases the reader.
//
// The reader opens files only, so each input is written to a scratch file of
// the process, on /dev/shm where it exists so that it stays in memory, and
// removed again after the input (libFuzzer may end without running atexit).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "TIFFXImageReader.h"
#include "NVFileSpec.h"
#include "NVIOStreamInf.h"
#include "NVISceneBuffer.h"
#include "NVUtilException.h"

using namespace Norvane;

namespace {

const std::string& scratchPath()
{
    static const std::string path = [] {
        std::string dir = "/dev/shm";
        if (access(dir.c_str(), W_OK) != 0) {
            const char* tmp = std::getenv("TMPDIR");
            dir = tmp && *tmp ? tmp : "/tmp";
        }
        return dir + "/fuzz_tiff_reader." + std::to_string(getpid()) + ".tif";
    }();
    return path;
}

bool writeScratch(const std::uint8_t* data, std::size_t size)
{
    std::FILE* file = std::fopen(scratchPath().c_str(), "wb");
    if (!file) {
        return false;
    }
    const bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

void readBlob(const TIFFXImageReader& reader, const char* name)
{
    std::unique_ptr<NVIOStreamInf> blob;
    if (reader.getMetadataBlob(name, blob) != NV_SUCCESS || !blob) {
        return;
    }
    unsigned char chunk[4096];
    while (blob->read(chunk, sizeof chunk) > 0) {
    }
    blob->close();
}

// Reads the first strips of the scene, strip by strip as a consumer does.
void readStrips(TIFFXImageReader& reader, const NVIScene& scene, std::uint32_t maxStrips)
{
    if (reader.readBegin(reader.getPixelProps(), scene) == NV_SUCCESS) {
        const std::uint32_t strips = std::min(reader.getNumStrips(), maxStrips);
        for (std::uint32_t i = 0; i < strips; ++i) {
            const NVIScene strip = reader.getStripScene(i);
            try {
                NVISceneBuffer buffer(reader.getPixelProps(), static_cast<std::uint32_t>(strip.getNumCols()),
                                      static_cast<std::uint32_t>(strip.getNumRows()));
                if (reader.readStrip(buffer, strip) != NV_SUCCESS) {
                    break;
                }
            } catch (const NVUtilException&) {
                break;
            }
        }
    }
    reader.readEnd();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!writeScratch(data, size)) {
        std::abort();
    }
    TIFFXImageReader* reader = TIFFXImageReader::create();
    if (!reader) {
        std::abort();
    }
    if (reader->initialize(NVFileSpec(scratchPath().c_str(), NVFileSpec::kUTF8), false) == NV_SUCCESS) {
        for (const char* name : {"exif", "xmp", "iccprofile", "photoshop"}) {
            readBlob(*reader, name);
        }
        // Scenes stay small: one row of tiles or one strip at most.
        const double width = std::min<double>(reader->getWidth(), 256.0);
        const double height = reader->getHeight();
        const double rows = std::min<double>({height, 64.0, double(reader->getStripHeight())});
        readStrips(*reader, NVIScene(0.0, 0.0, width, rows, 1.0), 1);
        if (height > 8.0 && width > 2.0) {
            readStrips(*reader, NVIScene(width / 2.0, height / 2.0, width / 2.0, 4.0, 1.0), 1);
        }
    }
    reader->release();
    std::remove(scratchPath().c_str());
    return 0;
}
