// Opens arbitrary bytes as a Pyrion file through the composite reader, reads
// its metadata blobs and decodes the corner of its coarsest level and of its
// full resolution; every failure must be a status.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <cpl_conv.h>

#include "foundation/NVFileSpec.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"
#include "pyrion/readers/PyrionImageReader.h"
#include "ReaderFuzzHarness.h"

using namespace Norvane;

namespace {

// Coordinate systems named by GeoTIFF keys, GeoCS or IMG records need GDAL's
// data; without it their parsers would never run.
void findGDALData()
{
    if (CPLGetConfigOption("GDAL_DATA", nullptr)) {
        return;
    }
    if (const char* file = CPLFindFile("gdal", "gdalvrt.xsd")) {
        std::string directory(file);
        directory.erase(directory.find_last_of('/'));
        CPLSetConfigOption("GDAL_DATA", directory.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = "/tmp/fuzz_pyrion_reader." + std::to_string(getpid()) + ".pyr";
    static const bool gdalData = (findGDALData(), true);
    (void)gdalData;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return 0;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    PyrionImageReader* reader = PyrionImageReader::create();
    if (reader && reader->initialize(NVFileSpec(path.c_str(), NVFileSpec::kNative), false, 1, 3) == NV_SUCCESS) {
        for (const char* name : {"exif", "xmp", "iccprofile", "photoshop"}) {
            fuzz::readBlob(*reader, name);
        }
        // The corner of at most 64 x 64 pixels at the coarsest level, then
        // at full resolution (through every level's inverse transform): the
        // decode's work stays small.
        for (const double m : {reader->getMinMagnification(), 1.0}) {
            std::uint32_t width = 0;
            std::uint32_t height = 0;
            if (reader->getDimsAtMag(m, width, height) != NV_SUCCESS || width == 0 || height == 0) {
                continue;
            }
            const NVIScene scene(0, 0, width < 64 ? width : 64, height < 64 ? height : 64, m);
            try {
                NVISceneBuffer buffer(reader->getPixelProps(), static_cast<std::uint32_t>(scene.getNumCols()),
                                      static_cast<std::uint32_t>(scene.getNumRows()));
                reader->read(buffer, scene);
            } catch (const NVUtilException&) {
            }
        }
    }
    if (reader) {
        reader->release();
    }
    std::remove(path.c_str());
    return 0;
}
