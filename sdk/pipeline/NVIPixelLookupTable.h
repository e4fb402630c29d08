#pragma once
// The colour table of an index image: a pixel description of the entries
// and a band-sequential block of entries x bands samples (all entries of
// band 0, then of band 1, ...), in native byte order.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pipeline/NVIPixel.h"

namespace Norvane {

class NVISceneBuffer;

class NVIPixelLookupTable : public NVIPixel {
public:
    // A zero-filled table; throws NVUtilException(8) when the block cannot
    // be allocated. A description of mixed data types gives an empty block.
    NVIPixelLookupTable(const NVIPixel& pixel, std::uint32_t entries);
    NVIPixelLookupTable(const NVIPixelLookupTable& other);
    NVIPixelLookupTable& operator=(const NVIPixelLookupTable&) = delete;
    ~NVIPixelLookupTable() override;

    std::uint32_t getTableSize() const { return entries_; }
    void* getTable() { return table_; }
    const void* getTable() const { return table_; }
    // Bytes of the block: entries x bands x bytes per sample.
    std::size_t getTableNumBytes() const { return tableBytes_; }

    // Copies a whole table's bytes; returns the number copied (0 for a null
    // source or table).
    std::size_t setTable(const void* source);
    // Copies at most sourceBytes bytes, for sources of a known length.
    std::size_t setTable(const void* source, std::size_t sourceBytes);
    // Each band's value of the pixel into the entry; entries past the end
    // are ignored.
    void setEntry(std::uint32_t entry, const NVIPixel& pixel);
    // A new pixel holding the entry's values; null when out of memory or the
    // entry is past the end.
    std::unique_ptr<NVIPixel> getEntry(std::uint32_t entry) const;

    // Maps the indices in band 0 of the index buffer into the output buffer,
    // each output band showing the table band its sample index names.
    // 50021 for a table band of another data type than its output band,
    // 50018 for a sample index past the table's bands, 50001 for an unknown
    // index or output type, 50003 for a table without entries.
    NVStatus apply(const NVISceneBuffer& indices, NVISceneBuffer& output) const;

private:
    std::uint32_t entries_;
    std::uint32_t sampleBytes_;
    std::size_t tableBytes_;
    unsigned char* table_;
};

} // namespace Norvane
