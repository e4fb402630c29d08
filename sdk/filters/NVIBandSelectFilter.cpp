/*
 * Builds an image whose bands are picked from a source's bands in any order, with repeats allowed.
 * Initialisation records the choice in one band map, and decodeBegin derives a second map from it
 * for just the requested bands. decodeStrip then lets the source write straight into the caller's
 * buffer and copies memory for repeated bands alone. The function at the end chooses a map that
 * brings a pipeline head to a requested pixel layout and puts the filter on top.
 */
#include "filters/NVIBandSelectFilter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "pipeline/NVIMetadataWriteHelper.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

constexpr NVStatus kIllegalBandNumber = 50231;
constexpr const char* kInputFileSize = "IMAGE::INPUT_FILE_SIZE";
constexpr const char* kInputName = "IMAGE::INPUT_NAME";

// Holds one counted reference on a stage.
class StageHold {
public:
    StageHold() = default;
    // Copying is barred because two holders of one counted reference would release it twice.
    StageHold(const StageHold&) = delete;
    StageHold& operator=(const StageHold&) = delete;
    ~StageHold() { reset(nullptr); }
    void reset(NVIImageStage* stage)
    {
        // The new stage is retained before the old one is released, so resetting to the stage
        // already held cannot drop its last reference in between.
        if (stage) {
            stage->retain();
        }
        NVIImageStage* old = std::exchange(stage_, stage);
        if (old) {
            old->release();
        }
    }
    NVIImageStage* get() const { return stage_; }

private:
    NVIImageStage* stage_ = nullptr;
};

} // namespace

// Links output bands to source bands in both directions. Entries 2, 0, 2 over a four-band source
// give firstOutput 1, -1, 0, -1, a sourcePixel with bands 0 and 2, and a third entry whose
// duplicateOf is 0. The bands of the entries must be filled in before build is called.
struct NVIBandSelectFilter::BandMap {
    struct Entry {
        std::uint16_t band = 0;
        // The output band of this map that takes the same source band
        // first, or -1 when this entry is the first to take it.
        std::int32_t duplicateOf = -1;
    };

    // Every entry reads the same source, so one reference serves them all.
    StageHold source;
    std::vector<Entry> entries;
    // The source bands some entry takes, in ascending source band order;
    // its samples keep the source band indices.
    std::unique_ptr<NVIPixel> sourcePixel;
    // Per source band: the first output band that takes it, or -1.
    std::vector<std::int32_t> firstOutput;

    // Fills the duplicate links, the table and the source pixel from the
    // entries' bands. 50231 for a band the source does not have.
    NVStatus build(NVIImageStage* stage)
    {
        sourcePixel.reset();
        source.reset(stage);
        const std::uint16_t sourceBands = stage->getNumBands();
        try {
            firstOutput.assign(sourceBands, -1);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                Entry& entry = entries[i];
                // Links are recomputed because decodeBegin copies entries from the configured map,
                // where duplicateOf counts positions in the full output. With a map of 0, 0 and a
                // request for output 1 alone, the copied link to 0 would make the band its own
                // duplicate, and it must become -1.
                entry.duplicateOf = -1;
                // Tested before the band is used as an index into firstOutput, which has one cell
                // for each source band.
                if (entry.band >= sourceBands) {
                    return kIllegalBandNumber;
                }
                std::int32_t& cell = firstOutput[entry.band];
                if (cell == -1) {
                    cell = static_cast<std::int32_t>(i);
                } else {
                    entry.duplicateOf = cell;
                }
            }
            std::vector<std::uint16_t> used;
            // Walking the source bands upwards drops repeats and puts sourcePixel in ascending
            // order, whatever order the entries have.
            for (std::uint16_t b = 0; b < sourceBands; ++b) {
                if (firstOutput[b] != -1) {
                    used.push_back(b);
                }
            }
            sourcePixel.reset(new (std::nothrow) NVIPixel(stage->getPixelProps(), used.data(),
                                                          static_cast<std::uint16_t>(used.size())));
        } catch (...) {
            return statusFromException();
        }
        return sourcePixel ? NV_SUCCESS : NV_OUT_OF_MEMORY;
    }
};

NVIBandSelectFilter* NVIBandSelectFilter::create() { return new (std::nothrow) NVIBandSelectFilter(); }

NVIBandSelectFilter::NVIBandSelectFilter() = default;

NVIBandSelectFilter::~NVIBandSelectFilter() = default;

// Sets up the map first, since it validates the band numbers, and then the output's properties,
// which are taken from the source band behind each output band. The number of output bands is
// free: it may be smaller or larger than the source's.
NVStatus NVIBandSelectFilter::initialize(NVIImageStage* source, const std::uint16_t* bandMap,
                                         std::uint16_t numBands, NVIColorSpace colorSpace)
{
    // A null map is accepted when no bands are asked for, as it is then not read.
    if (!source || (!bandMap && numBands > 0)) {
        return NV_NULL_POINTER;
    }
    try {
        configured_.reset(new (std::nothrow) BandMap);
        if (!configured_) {
            return NV_OUT_OF_MEMORY;
        }
        configured_->entries.resize(numBands);
        for (std::uint16_t i = 0; i < numBands; ++i) {
            configured_->entries[i].band = bandMap[i];
        }
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = configured_->build(source)) {
        return status;
    }
    // The source decodes straight into the output buffer, which has one data
    // type: bands of another type would be written with the wrong size.
    const NVIDataType dataType = source->getDataType();
    const NVIPixel& sourcePixel = *configured_->sourcePixel;
    for (std::uint16_t b = 0; b < sourcePixel.getNumBands(); ++b) {
        // Just the bands in use are compared, so a source band of another type does no harm while
        // the map leaves it out.
        if (sourcePixel.getSample(b).getDataType() != dataType) {
            return NVI_DATA_TYPE_IMPEDANCE;
        }
    }

    if (const NVStatus status = storeMetadata(&source->getMetadata())) {
        return status;
    }
    if (const NVStatus status = init(source)) {
        return status;
    }
    try {
        if (const NVStatus status = setPixelProps(NVIPixel(colorSpace, numBands, dataType))) {
            return status;
        }
        const NVIPixel& props = getPixelProps();
        // Each output band's range, background and no-data value is the raw
        // value of the source band it takes.
        auto takeFrom = [&](const NVIPixel& from, NVIPixel& to) {
            for (std::uint16_t i = 0; i < numBands; ++i) {
                const std::uint16_t band = configured_->entries[i].band;
                // A source pixel may have fewer bands than the map refers to; such an output band
                // keeps the default set before the call. The raw copy relies on the equal data
                // types checked above.
                if (band < from.getNumBands()) {
                    to.getSample(i).setValueRaw(from.getSample(band).getValueAddr());
                }
            }
        };
        NVIPixel minimum(props);
        NVIPixel maximum(props);
        for (std::uint16_t i = 0; i < numBands; ++i) {
            // The full range of the type is the default for bands that takeFrom cannot fill.
            minimum.getSample(i).setValueToTypeMin();
            maximum.getSample(i).setValueToTypeMax();
        }
        takeFrom(source->getMinDynamicRange(), minimum);
        takeFrom(source->getMaxDynamicRange(), maximum);
        if (const NVStatus status = storeDynamicRange(minimum, maximum)) {
            return status;
        }
        if (const NVIPixel* background = source->getBackgroundPixel()) {
            NVIPixel pixel(props);
            // Gives bands absent from the source's background a defined value, the type's minimum;
            // the no-data pixel below is treated the same way.
            for (std::uint16_t i = 0; i < numBands; ++i) {
                pixel.getSample(i).setValueToTypeMin();
            }
            takeFrom(*background, pixel);
            if (const NVStatus status = storeBackgroundPixel(&pixel)) {
                return status;
            }
        }
        if (const NVIPixel* noData = source->getNoDataPixel()) {
            NVIPixel pixel(props);
            for (std::uint16_t i = 0; i < numBands; ++i) {
                pixel.getSample(i).setValueToTypeMin();
            }
            takeFrom(*noData, pixel);
            if (const NVStatus status = storeNoDataPixel(&pixel)) {
                return status;
            }
        }
    } catch (const NVUtilException& e) {
        return e.status;
    }

    // Writes whose failure leaves the copied records in place.
    NVIMetadataReadHelper sourceRecords(source->getMetadata());
    NVIMetadataWriteHelper records(*metadata_);
    double fileSize = 0.0;
    // A source without this record counts as size zero, and the record is written in either case,
    // whereas the name below is written only when it is present and not empty.
    if (sourceRecords.getFloat64ByName(kInputFileSize, fileSize) != NV_SUCCESS) {
        fileSize = 0.0;
    }
    (void)records.setFloat64ByName(kInputFileSize, fileSize);
    const char* name = nullptr;
    if (sourceRecords.getStringByName(kInputName, name) == NV_SUCCESS && name && *name) {
        (void)records.setStringByName(kInputName, name);
    }
    return NV_SUCCESS;
}

// Starts from the previous stage's flags and adjusts them for the configured map, not for the
// bands of the current read.
NVIModificationFlags NVIBandSelectFilter::getModifications(const NVIScene& scene) const
{
    const NVIImageStage* previous = getPreviousStage();
    NVIModificationFlags flags = previous ? previous->getModifications(scene) : 0;
    if (!getPixelProps().hasAlpha()) {
        flags &= ~NVI_MOD_OPAQUE_ALPHA;
    }
    if (configured_) {
        const std::vector<std::int32_t>& firstOutput = configured_->firstOutput;
        for (std::size_t b = 0; b < firstOutput.size(); ++b) {
            // Source band b must first appear at output b, so a dropped band counts as reordered
            // too: a map of 0, 1, 2 over four bands leaves -1 in the last cell. A map of 0, 1, 2,
            // 0 over three bands does not set the flag, because a later repeat leaves the table
            // unchanged.
            if (firstOutput[b] != static_cast<std::int32_t>(b)) {
                flags |= NVI_MOD_REORDERED_BANDS;
                break;
            }
        }
    }
    return flags;
}

// The strip height is the previous stage's in both directions, as strips are decoded directly into
// the caller's buffer and none are held here.
std::uint32_t NVIBandSelectFilter::getStripHeight() const { return getPreviousStage()->getStripHeight(); }

NVStatus NVIBandSelectFilter::setStripHeight(std::uint32_t rows) { return getPreviousStage()->setStripHeight(rows); }

// Builds the map for one read. Indices in the request are output bands, so each is looked up in
// the configured entries: with a map of 2, 1, 0, a request for output 2 reads source band 0.
NVStatus NVIBandSelectFilter::decodeBegin(const NVIPixel& pixelProps, const NVIScene& scene)
{
    if (!configured_) {
        return NV_BAD_CONTEXT;
    }
    // Cleared first and replaced only after a complete build, so a begin that fails on the way
    // leaves decodeStrip returning NV_BAD_CONTEXT.
    read_.reset();
    try {
        auto map = std::unique_ptr<BandMap>(new (std::nothrow) BandMap);
        if (!map) {
            return NV_OUT_OF_MEMORY;
        }
        map->entries.resize(pixelProps.getNumBands());
        for (std::uint16_t i = 0; i < pixelProps.getNumBands(); ++i) {
            const std::uint16_t output = pixelProps.getSample(i).getIndex();
            if (output >= configured_->entries.size()) {
                return kIllegalBandNumber;
            }
            map->entries[i] = configured_->entries[output];
        }
        if (const NVStatus status = map->build(configured_->source.get())) {
            return status;
        }
        read_ = std::move(map);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    return read_->source.get()->readBegin(*read_->sourcePixel, scene);
}

// Fills the caller's buffer in two steps. For a request mapping to source bands 2, 0, 2, the
// source writes band 0 into output 1 and band 2 into output 0, and then output 0 is copied to
// output 2.
NVStatus NVIBandSelectFilter::decodeStrip(NVISceneBuffer& buffer, const NVIScene& stripScene)
{
    if (!read_) {
        return NV_BAD_CONTEXT;
    }
    // The map was built for the bands given to decodeBegin, and its positions are used as band
    // numbers of this buffer, so the counts must agree.
    if (buffer.getNumBands() != read_->entries.size()) {
        return NVI_NUM_BANDS_IMPEDANCE;
    }
    const NVIPixel& sourcePixel = *read_->sourcePixel;
    try {
        // The source writes each band it is asked for straight into the
        // output band that takes it first, in ascending source band order.
        std::vector<void*> bands;
        bands.reserve(sourcePixel.getNumBands());
        for (std::uint16_t b = 0; b < sourcePixel.getNumBands(); ++b) {
            // The sample's index is a source band number, which is what firstOutput is indexed by.
            // It cannot yield -1 here, because sourcePixel holds just the bands that some entry
            // takes.
            const std::int32_t output = read_->firstOutput[sourcePixel.getSample(b).getIndex()];
            bands.push_back(buffer.getBandData(static_cast<std::uint16_t>(output)));
        }
        // The view is laid over the caller's band memory, so it must step rows by the buffer's
        // total column count, which can exceed the visible one.
        NVISceneBuffer view(sourcePixel, buffer.getNumCols(), buffer.getNumRows(), bands.data(),
                            buffer.getTotalNumCols());
        if (const NVStatus status = read_->source.get()->readStrip(view, stripScene)) {
            return status;
        }
    } catch (...) {
        return statusFromException();
    }

    const auto cols = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(stripScene.getNumCols(), 0)),
                                              buffer.getNumCols());
    const auto rows = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(stripScene.getNumRows(), 0)),
                                              buffer.getNumRows());
    for (std::size_t j = 0; j < read_->entries.size(); ++j) {
        // The link points to the first taker of the band, which the source has already written, so
        // one pass is enough and the order of the copies does not matter.
        const std::int32_t d = read_->entries[j].duplicateOf;
        if (d == -1) {
            continue;
        }
        const std::size_t sampleBytes = buffer.getPixelProps().getSample(static_cast<std::uint16_t>(j)).getNumBytes();
        // Rows are stepped by the full width but copied by the strip's width: with 512 total
        // columns of UINT16 and a strip of 100, the step is 1024 bytes and the copy 200. Bytes
        // beyond the strip are left alone.
        const std::size_t rowBytes = static_cast<std::size_t>(buffer.getTotalNumCols()) * sampleBytes;
        const auto* from = static_cast<const unsigned char*>(buffer.getBandData(static_cast<std::uint16_t>(d)));
        auto* to = static_cast<unsigned char*>(buffer.getBandData(static_cast<std::uint16_t>(j)));
        for (std::uint32_t r = 0; r < rows; ++r) {
            std::memcpy(to + r * rowBytes, from + r * rowBytes, cols * sampleBytes);
        }
    }
    return NV_SUCCESS;
}

NVStatus NVIBandSelectFilter::decodeEnd()
{
    // Without a map from decodeBegin, the end of the read goes to the previous stage directly.
    if (!read_) {
        return getPreviousStage()->readEnd();
    }
    return read_->source.get()->readEnd();
}

// Leaves head untouched when it already fits or when anything fails. On success the caller's
// reference to the old head is given up and head refers to the new filter.
NVStatus pushBandSelectFilter(NVIImageStage*& head, const NVIPixel& pixelProps)
{
    if (!head) {
        return NV_NULL_POINTER;
    }
    const std::uint16_t headBands = head->getNumBands();
    const std::uint16_t numBands = pixelProps.getNumBands();
    // Only the band count and colour space are compared, so a difference in data type alone adds
    // no filter.
    if (headBands == numBands && head->getColorSpace() == pixelProps.getColorSpace()) {
        return NV_SUCCESS;
    }
    std::vector<std::uint16_t> bandMap;
    try {
        bandMap.resize(numBands);
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }
    // A grey image spreads its one grey band over the output; a grey image
    // with extra bands keeps them, or dropping its alpha would turn every
    // extra band into a copy of the grey one.
    const NVIPixel& headProps = head->getPixelProps();
    // Grey with alpha counts as a single grey band too, since alpha is left out of the count.
    const bool singleGrey = getColorSpaceWithoutAlpha(head->getColorSpace()) == NVI_CS_GRAYSCALE &&
                            headProps.getNumBandsWithoutAlpha() <= 1;
    const bool fromBandZero = headBands < numBands || singleGrey;
    for (std::uint16_t i = 0; i < numBands; ++i) {
        bandMap[i] = fromBandZero ? 0 : i;
    }
    // Alpha is taken to be the last band on both sides and overrides the choice made above: grey
    // with alpha to RGBA gives the map 0, 0, 0, 1.
    if (numBands > 0 && headBands > 0 && headProps.hasAlpha() && pixelProps.hasAlpha()) {
        bandMap[numBands - 1] = static_cast<std::uint16_t>(headBands - 1);
    }
    NVIBandSelectFilter* filter = NVIBandSelectFilter::create();
    if (!filter) {
        return NV_OUT_OF_MEMORY;
    }
    if (const NVStatus status = filter->initialize(head, bandMap.data(), numBands, pixelProps.getColorSpace())) {
        filter->release();
        return status;
    }
    // The filter holds its own reference on the old head.
    head->release();
    head = filter;
    return NV_SUCCESS;
}

} // namespace Norvane
