#pragma once
#include <cstdint>
#include <new>

#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVStatus.h"

namespace Norvane {

// Per-band tables of row pointers over the window of a scene buffer, so that
// inner loops index samples as rows[band][row][col] instead of recomputing
// addresses. The tables stay valid while the buffer's window and memory are
// unchanged. T is the sample type of the buffer's bands.
template <class T>
class NVISceneBufferRows {
public:
    NVISceneBufferRows() = default;
    ~NVISceneBufferRows() { release(); }
    NVISceneBufferRows(const NVISceneBufferRows&) = delete;
    NVISceneBufferRows& operator=(const NVISceneBufferRows&) = delete;

    // Builds the tables of every band: 0, or 50008 with the object left empty.
    NVStatus initialize(const NVISceneBuffer& buffer)
    {
        release();
        const std::uint16_t bands = buffer.getNumBands();
        const std::uint32_t rows = buffer.getNumRows();
        tables_ = new (std::nothrow) T**[bands ? bands : 1];
        if (!tables_) {
            return NVI_ALLOCATION_FAILURE;
        }
        for (std::uint16_t b = 0; b < bands; ++b) {
            T** table = new (std::nothrow) T*[rows ? rows : 1];
            if (!table) {
                numBands_ = b;
                release();
                return NVI_ALLOCATION_FAILURE;
            }
            T* row = static_cast<T*>(buffer.getBandData(b));
            for (std::uint32_t r = 0; r < rows; ++r) {
                table[r] = row;
                row += buffer.getTotalNumCols();
            }
            tables_[b] = table;
        }
        buffer_ = &buffer;
        numBands_ = bands;
        numRows_ = rows;
        return NV_SUCCESS;
    }

    void release()
    {
        if (tables_) {
            for (std::uint16_t b = 0; b < numBands_; ++b) {
                delete[] tables_[b];
            }
            delete[] tables_;
        }
        tables_ = nullptr;
        buffer_ = nullptr;
        numBands_ = 0;
        numRows_ = 0;
    }

    bool isEmpty() const { return tables_ == nullptr; }
    const NVISceneBuffer* getBuffer() const { return buffer_; }
    std::uint16_t getNumBands() const { return numBands_; }
    std::uint32_t getNumRows() const { return numRows_; }
    T* const* getBandRows(std::uint16_t band) const { return tables_[band]; }
    T* getRow(std::uint16_t band, std::uint32_t row) const { return tables_[band][row]; }

private:
    const NVISceneBuffer* buffer_ = nullptr;
    T*** tables_ = nullptr;
    std::uint16_t numBands_ = 0;
    std::uint32_t numRows_ = 0;
};

} // namespace Norvane
