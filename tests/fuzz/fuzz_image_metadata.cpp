// Reads arbitrary bytes as a classic metadata block and rebuilds image
// properties, descriptive records and areas of interest from whatever records
// it holds, as a reader of a file with such a block does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pipeline/NVIImageReader.h"
#include "foundation/NVIMetadataClassicalReader.h"
#include "pipeline/NVIMetadataWriteHelper.h"
#include "foundation/NVIOMemStream.h"
#include "pipeline/NVIPixelLookupTable.h"

using namespace Norvane;

namespace {

// The smallest concrete reader, there so that the base class can take its properties from
// metadata. The decode steps report success without touching a buffer, as no pixels are read here.
class MetadataReader : public NVIImageReader {
public:
    MetadataReader() : NVIImageReader(false) {}
    const char* getSourceName() const override { return "fuzz"; }
    NVStatus decodeBegin(const NVIPixel&, const NVIScene&) override { return NV_SUCCESS; }
    NVStatus decodeStrip(NVISceneBuffer&, const NVIScene&) override { return NV_SUCCESS; }
    NVStatus decodeEnd() override { return NV_SUCCESS; }
};

// Applies the records on top of start, first through the read helper alone and then through a
// whole reader whose properties are written out again.
void readImageRecords(const NVIMetadataDatabase& db, const NVIPixel& start) {
    const NVIMetadataReadHelper helper(db);
    NVIPixel pixel(start);
    helper.getPixelProps(pixel);
    // Copied after getPixelProps, so both carry the layout the records asked for rather than that
    // of start.
    NVIPixel minimum(pixel);
    NVIPixel maximum(pixel);
    helper.getDynamicRange(minimum, maximum);
    // The two pixels are reused as plain outputs; their range values are no longer needed.
    helper.getBackgroundPixel(minimum);
    helper.getNoDataPixel(maximum);
    std::unique_ptr<NVIPixelLookupTable> table;
    helper.getPixelLookupTable(pixel, table);

    MetadataReader* reader = new MetadataReader;
    if (reader->init(nullptr) == NV_SUCCESS && reader->setMetadata(db) == NV_SUCCESS) {
        reader->setDimensions(17, 9);
        reader->setPropertiesFromMetadata(*reader->getMetadataDatabase(), start, true, true);
        NVIMetadataDatabase out;
        NVIMetadataWriteHelper(out).writeImageProperties(*reader);
    }
    // Outside the condition, so the reader is also released when init or setMetadata fails.
    reader->release();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> input(data, data + size);
    NVIOMemStream in;
    if (in.initialize(input.data(), input.size()) != NV_SUCCESS || in.open() != NV_SUCCESS)
        std::abort();
    NVIMetadataDatabase db;
    NVIMetadataClassicalReader(db, in).read();

    // The same records meet three layouts that differ in band count and sample type, so a record
    // that fits one may clash with another.
    readImageRecords(db, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8));
    readImageRecords(db, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16));
    readImageRecords(db, NVIPixel(NVI_CS_RGB | NVI_CS_ALPHA, 4, NVI_FLOAT64));

    NVIMetadataWriteHelper helper(db);
    NVIGeoCoord geo;
    helper.getGeoCoord(geo);
    NVIModificationFlags flags = 0;
    helper.getModifications(flags);
    float x = 0.0f, y = 0.0f;
    std::int32_t unit = 0;
    helper.getPrintResolution(x, y, unit);
    std::vector<std::uint16_t> indices;
    helper.getAOIIndices(indices);
    for (std::uint16_t index : indices) {
        // Declared inside the loop so that no area starts with values left by the one before.
        NVIScene scene;
        std::int32_t method = 0;
        double weight = 0.0;
        const char* overlay = nullptr;
        std::int32_t layer = 0;
        const char* name = nullptr;
        helper.getAOIBounds(index, scene, method, weight, &overlay, &layer, &name);
    }
    // Clipping comes after the loop, so the bounds above are read as the input gave them.
    helper.clipAOIsToScene(NVIScene(3.0, 2.0, 40.0, 30.0, 1.0));
    // Both arguments are the same database and the result is dropped; only the walk over the
    // records matters.
    compareMetadataRecords(db, db);
    return 0;
}
