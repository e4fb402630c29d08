/*
 * Owns a zero-initialised block of samples and uses it to turn a buffer of indices into a buffer
 * of pixel values. The constructors size the block from the pixel description, and setEntry and
 * getEntry reach a sample at byte (band * entries_ + entry) * sampleBytes_. apply checks types and
 * bands, then gives applyBand the start of one table band; applyBand reads each index, has entryOf
 * clamp it, and copies that entry's bytes unconverted. The destructor frees the block.
 */
#include "pipeline/NVIPixelLookupTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {

namespace {

unsigned char* allocateTable(std::size_t bytes) {
    // A request for zero bytes still asks for one, since calloc may return null for size 0 and
    // null must mean failure here.
    auto* table = static_cast<unsigned char*>(std::calloc(bytes ? bytes : 1, 1));
    if (!table)
        throw NVUtilException(NV_OUT_OF_MEMORY);
    return table;
}

std::size_t tableSize(std::uint64_t entries, std::uint64_t bands, std::uint64_t sampleBytes) {
    // The 64-bit product cannot overflow, so only the narrowing to size_t needs a test. 256
    // entries of 3 bands with 2-byte samples give 1536.
    const std::uint64_t bytes = entries * bands * sampleBytes; // below 2^32 * 2^16 * 8
    if (bytes > std::numeric_limits<std::size_t>::max())
        throw NVUtilException(NV_OUT_OF_MEMORY);
    return static_cast<std::size_t>(bytes);
}

// Entry for an index value: negatives give 0, values past the end the last.
template <class Index>
std::uint32_t entryOf(Index value, std::uint32_t entries) {
    if constexpr (std::is_floating_point_v<Index>) {
        if (!(value >= Index(0))) // negative or NaN
            return 0;
        // Tested before the cast, because converting a floating value outside the target range is
        // undefined. With 256 entries, 300.7 gives 255 and 12.9 gives 12.
        if (value >= static_cast<Index>(entries))
            return entries - 1;
        return static_cast<std::uint32_t>(value); // truncation toward zero
    } else {
        if constexpr (std::is_signed_v<Index>) {
            if (value < 0)
                return 0;
        }
        // Negatives are gone by now, so widening to unsigned 64 bits keeps the value. entries must
        // be at least 1, or entries - 1 wraps; apply ensures that.
        if (static_cast<std::uint64_t>(value) >= entries)
            return entries - 1;
        return static_cast<std::uint32_t>(value);
    }
}

template <class Index>
void applyBand(const NVISceneBuffer& indices, NVISceneBuffer& output, std::uint16_t band, const unsigned char* column,
               std::uint32_t entries, std::uint32_t size, std::uint32_t cols, std::uint32_t rows) {
    const auto* src = static_cast<const unsigned char*>(indices.getBandData(0));
    auto* dst = static_cast<unsigned char*>(output.getBandData(band));
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c) {
            Index index;
            // memcpy rather than a typed read, so neither buffer has to be aligned for its sample
            // type.
            std::memcpy(&index, src + std::size_t(c) * sizeof(Index), sizeof index);
            std::memcpy(dst + std::size_t(c) * size, column + std::size_t(entryOf(index, entries)) * size, size);
        }
        // The step is the full row width, not cols, because a buffer may be wider than the area
        // being mapped.
        src += std::size_t(indices.getTotalNumCols()) * sizeof(Index);
        dst += std::size_t(output.getTotalNumCols()) * size;
    }
}

} // namespace

// Each member is computed from the ones before it, so they must stay declared in this order.
NVIPixelLookupTable::NVIPixelLookupTable(const NVIPixel& pixel, std::uint32_t entries)
    : NVIPixel(pixel), entries_(entries), sampleBytes_(getDataTypeNumBytes(getDataType())),
      tableBytes_(tableSize(entries, getNumBands(), sampleBytes_)), table_(allocateTable(tableBytes_)) {}

NVIPixelLookupTable::NVIPixelLookupTable(const NVIPixelLookupTable& other)
    : NVIPixel(other), entries_(other.entries_), sampleBytes_(getDataTypeNumBytes(getDataType())),
      tableBytes_(tableSize(entries_, getNumBands(), sampleBytes_)), table_(allocateTable(tableBytes_)) {
    std::memcpy(table_, other.table_, std::min(tableBytes_, other.tableBytes_));
}

NVIPixelLookupTable::~NVIPixelLookupTable() { std::free(table_); }

std::size_t NVIPixelLookupTable::setTable(const void* source) {
    return setTable(source, tableBytes_);
}

std::size_t NVIPixelLookupTable::setTable(const void* source, std::size_t sourceBytes) {
    if (!source || !table_)
        return 0;
    // A short source leaves the tail of the table as it was; a long one is cut at tableBytes_.
    const std::size_t bytes = std::min(sourceBytes, tableBytes_);
    std::memcpy(table_, source, bytes);
    return bytes;
}

void NVIPixelLookupTable::setEntry(std::uint32_t entry, const NVIPixel& pixel) {
    if (entry >= entries_ || sampleBytes_ == 0)
        return;
    // Bands the pixel lacks keep their old value in the table.
    const std::uint16_t bands = std::min(getNumBands(), pixel.getNumBands());
    for (std::uint16_t b = 0; b < bands; ++b)
        std::memcpy(table_ + (std::size_t(b) * entries_ + entry) * sampleBytes_, pixel.getSample(b).getValueAddr(),
                    sampleBytes_);
}

std::unique_ptr<NVIPixel> NVIPixelLookupTable::getEntry(std::uint32_t entry) const {
    if (entry >= entries_)
        return nullptr;
    std::unique_ptr<NVIPixel> pixel;
    try {
        // Copies only the NVIPixel part of this object, so the result has the band descriptions
        // but no table. A null from nothrow new and an exception from the copy both end as null.
        pixel.reset(new (std::nothrow) NVIPixel(*this));
    } catch (const NVUtilException&) {
        return nullptr;
    }
    if (!pixel)
        return nullptr;
    if (sampleBytes_ != 0)
        for (std::uint16_t b = 0; b < getNumBands(); ++b)
            pixel->getSample(b).setValueRaw(table_ + (std::size_t(b) * entries_ + entry) * sampleBytes_);
    return pixel;
}

NVStatus NVIPixelLookupTable::apply(const NVISceneBuffer& indices, NVISceneBuffer& output) const {
    if (entries_ == 0)
        return NVI_INVALID_ARGUMENT;
    if (indices.getNumBands() == 0)
        return NVI_NUM_BANDS_IMPEDANCE;
    const NVIDataType indexType = indices.getPixelProps().getSample(0).getDataType();
    if (indexType < NVI_UINT8 || indexType > NVI_FLOAT64)
        return NVI_UNSUPPORTED_DATA_TYPE;
    const std::uint32_t cols = std::min(indices.getNumCols(), output.getNumCols());
    const std::uint32_t rows = std::min(indices.getNumRows(), output.getNumRows());
    // Bands are checked and written one at a time, so an error at a later band leaves the earlier
    // ones already mapped.
    for (std::uint16_t i = 0; i < output.getNumBands(); ++i) {
        const NVISample& out = output.getPixelProps().getSample(i);
        if (out.getDataType() < NVI_UINT8 || out.getDataType() > NVI_FLOAT64)
            return NVI_UNSUPPORTED_DATA_TYPE;
        const std::uint16_t t = out.getIndex();
        if (t >= getNumBands())
            return NVI_NUM_BANDS_IMPEDANCE;
        // A table of mixed data types has no block to read from.
        if (getSample(t).getDataType() != out.getDataType() || sampleBytes_ == 0)
            return NVI_DATA_TYPE_MISMATCH;
        // Start of table band t: with 256 entries of 2 bytes, band 1 begins at byte 512.
        const unsigned char* column = table_ + std::size_t(t) * entries_ * sampleBytes_;
        const std::uint32_t size = sampleBytes_;
        // Chosen once per band, so the pixel loop works with a fixed index type. The default
        // stands for NVI_FLOAT64.
        switch (indexType) {
        case NVI_UINT8: applyBand<std::uint8_t>(indices, output, i, column, entries_, size, cols, rows); break;
        case NVI_SINT8: applyBand<std::int8_t>(indices, output, i, column, entries_, size, cols, rows); break;
        case NVI_UINT16: applyBand<std::uint16_t>(indices, output, i, column, entries_, size, cols, rows); break;
        case NVI_SINT16: applyBand<std::int16_t>(indices, output, i, column, entries_, size, cols, rows); break;
        case NVI_UINT32: applyBand<std::uint32_t>(indices, output, i, column, entries_, size, cols, rows); break;
        case NVI_SINT32: applyBand<std::int32_t>(indices, output, i, column, entries_, size, cols, rows); break;
        case NVI_FLOAT32: applyBand<float>(indices, output, i, column, entries_, size, cols, rows); break;
        default: applyBand<double>(indices, output, i, column, entries_, size, cols, rows); break;
        }
    }
    return NV_SUCCESS;
}

} // namespace Norvane
