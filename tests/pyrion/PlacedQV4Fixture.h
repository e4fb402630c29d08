#pragma once
// QV4 files written by the QV4 writer from generated pixels, placed by a geo
// coordinate and carrying chosen records in their classic metadata, the way
// other tools name a coordinate system (GeoTIFF keys, GeoCS tags, IMG
// projection records) instead of a WKT.
#include <cstdint>
#include <functional>
#include <string>

#include "pipeline/NVIGeoCoord.h"
#include "foundation/NVIMetadataDatabase.h"
#include "pipeline/NVIScene.h"
#include "pyrion/writer/QV4ImageWriter.h"
#include "TestPipeline.h"

namespace Norvane::test {

using MetadataRecords = std::function<void(NVIMetadataDatabase&)>;

class PlacedTestSource : public TestImageReader {
public:
    using TestImageReader::TestImageReader;
    NVIMetadataDatabase& metadata() { return *getMetadataDatabase(); }
};

// Writes an 8-bit RGB QV4 file of the default generator's pixels at path.
inline NVStatus writePlacedQV4(const std::string& path, std::uint32_t width, std::uint32_t height,
                               const NVIGeoCoord& placement, const MetadataRecords& records)
{
    auto* source = new PlacedTestSource(width, height, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    TestPipeline pipeline(source);
    if (const NVStatus status = source->setGeoCoord(placement)) {
        return status;
    }
    if (records) {
        records(source->metadata());
    }
    QV4ImageWriter writer;
    if (const NVStatus status = writer.initialize(source, nullptr)) {
        return status;
    }
    if (const NVStatus status = writer.setEncodingApplication("test", "1.0", nullptr)) {
        return status;
    }
    return writeToFile(writer, NVIScene(0.0, 0.0, width, height, 1.0), path);
}

} // namespace Norvane::test
