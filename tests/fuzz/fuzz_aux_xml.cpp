// Reads arbitrary bytes as the GDAL side file (image path + ".aux.xml") of a
// small RGB image and takes its placement and coordinate system. The read
// either fails with a status or leaves the image with a geocoding it can
// hand back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <cpl_error.h>
#include <cpl_vsi.h>

#include "formats/gdal/AuxXmlDataset.h"
#include "foundation/NVFileSpec.h"
#include "TestPipeline.h"

using namespace Norvane;

namespace {

constexpr const char* kImage = "/vsimem/fuzz_aux_xml/image.png";
constexpr const char* kSideFile = "/vsimem/fuzz_aux_xml/image.png.aux.xml";

struct Releaser {
    void operator()(NVIImageStage* stage) const
    {
        if (stage) {
            stage->release();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        CPLSetErrorHandler(CPLQuietErrorHandler);
        return true;
    }();
    (void)quiet;
    VSILFILE* file = VSIFileFromMemBuffer(kSideFile, const_cast<GByte*>(data), size, FALSE);
    if (!file) {
        std::abort();
    }
    VSIFCloseL(file);
    std::unique_ptr<NVIImageStage, Releaser> source(
        new test::TestImageReader(20, 10, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8)));
    bool found = false;
    const NVStatus status = readAuxXmlGeoCoord(source.get(), NVFileSpec(kImage, NVFileSpec::kUTF8), found);
    VSIUnlink(kSideFile);
    if (status == NV_SUCCESS && found) {
        // What was taken must be usable.
        const NVIGeoCoord& geo = source->getGeoCoord();
        (void)geo.getX();
        (void)geo.getWKT();
    }
    return 0;
}
