// Reads arbitrary bytes as a classic metadata block and derives coordinate
// systems from whatever GEO:: and IMG:: records it holds, as a reader that
// finds placement records without a WKT does; then removes both families.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <cpl_conv.h>

#include "foundation/NVIMetadataClassicalReader.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIOMemStream.h"
#include "georef/ProjectionMetadata.h"

using namespace Norvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* file = CPLFindFile("gdal", "gdalvrt.xsd"))
        CPLSetConfigOption("GDAL_DATA", std::filesystem::path(file).parent_path().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> input(data, data + size);
    NVIOMemStream in;
    if (in.initialize(input.data(), input.size()) != NV_SUCCESS || in.open() != NV_SUCCESS)
        std::abort();
    NVIMetadataDatabase db;
    NVIMetadataClassicalReader(db, in).read();

    std::string wkt;
    if (hasGeoCSMetadata(db))
        wktFromGeoCSMetadata(db, wkt);
    if (hasImgProjectionMetadata(db))
        wktFromImgProjectionMetadata(db, wkt);
    // Derivation is also tried without the presence test.
    wktFromImgProjectionMetadata(db, wkt);
    removeGeoCSMetadata(db);
    removeImgProjectionMetadata(db);
    if (hasGeoCSMetadata(db) || hasImgProjectionMetadata(db))
        std::abort();
    return 0;
}
