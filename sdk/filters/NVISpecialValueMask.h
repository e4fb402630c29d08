#pragma once
// The no-data and background values a pixel transform kernel protects. A
// pixel equal to one of them in every band without alpha is marked and left
// alone (and kept out of window sums); a computed pixel that comes out equal
// to one of them is moved to its substitute (value + 1, or value - 1 at the
// type's maximum), so a transform never turns image into no-data.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "pipeline/NVIImageStage.h"
#include "pipeline/NVIPixel.h"
#include "pipeline/NVISceneBufferRows.h"
#include "foundation/NVStatus.h"

namespace Norvane {

template <class T>
class NVISpecialValueMask {
public:
    // Takes the previous stage's no-data pixel, then its background pixel when
    // it differs, for the request's bands without alpha, and sizes the mask
    // for a strip of the stage's strip height plus the margins. 8 when out of
    // memory.
    NVStatus initialize(const NVIImageStage& previous, const NVIPixel& request, std::uint32_t columns,
                        std::int32_t marginY, std::int32_t marginX)
    {
        reset();
        bands_ = request.getNumBandsWithoutAlpha();
        try {
            const NVIPixel* noData = previous.getNoDataPixel();
            const NVIPixel* background = previous.getBackgroundPixel();
            if (noData && takeValues(*noData, request, first_, firstSubstitute_)) {
                count_ = 1;
            }
            if (background && (!noData || *background != *noData)) {
                std::vector<T>& values = count_ == 0 ? first_ : second_;
                std::vector<T>& substitutes = count_ == 0 ? firstSubstitute_ : secondSubstitute_;
                if (takeValues(*background, request, values, substitutes)) {
                    ++count_;
                }
            }
            if (count_ > 0) {
                const std::uint64_t rows = std::uint64_t(previous.getStripHeight()) + 2 * std::uint64_t(marginY);
                const std::uint64_t cols = std::uint64_t(columns) + 2 * std::uint64_t(marginX);
                grow(rows, cols);
            }
        } catch (const std::bad_alloc&) {
            reset();
            return NV_OUT_OF_MEMORY;
        }
        return NV_SUCCESS;
    }

    void reset()
    {
        count_ = 0;
        first_.clear();
        firstSubstitute_.clear();
        second_.clear();
        secondSubstitute_.clear();
        bits_.clear();
        bits_.shrink_to_fit();
        maskRows_ = 0;
        wordsPerRow_ = 0;
    }

    std::int32_t count() const { return count_; }

    // Clears the mask, then marks every pixel of the rows x columns window
    // (from the tables' origin) that equals the first or the second values.
    // Throws std::bad_alloc when the mask cannot grow to the window.
    void mark(const NVISceneBufferRows<T>& rows, std::uint32_t numRows, std::uint32_t numCols)
    {
        if (count_ == 0) {
            return;
        }
        grow(numRows, numCols);
        std::fill(bits_.begin(), bits_.end(), 0u);
        for (std::uint32_t r = 0; r < numRows; ++r) {
            std::uint32_t* word = &bits_[std::size_t(r) * wordsPerRow_];
            for (std::uint32_t c = 0; c < numCols; ++c) {
                if (equals(rows, r, c, first_) || (count_ == 2 && equals(rows, r, c, second_))) {
                    word[c / 32] |= 1u << (c % 32);
                }
            }
        }
    }

    // False outside the window last marked.
    bool isMarked(std::uint32_t row, std::uint32_t col) const
    {
        if (count_ == 0 || row >= maskRows_ || col / 32 >= wordsPerRow_) {
            return false;
        }
        return (bits_[std::size_t(row) * wordsPerRow_ + col / 32] >> (col % 32)) & 1u;
    }

    // For every output pixel of the window whose source position (row +
    // rowOffset, col + colOffset) is not marked: all bands equal to the first
    // values become the first substitutes, else (two values) all equal to the
    // second become the second substitutes.
    void avoidCollisions(const NVISceneBufferRows<T>& rows, std::uint32_t numRows, std::uint32_t numCols,
                         std::int64_t rowOffset, std::int64_t colOffset) const
    {
        if (count_ == 0) {
            return;
        }
        for (std::uint32_t r = 0; r < numRows; ++r) {
            for (std::uint32_t c = 0; c < numCols; ++c) {
                const std::int64_t sourceRow = r + rowOffset;
                const std::int64_t sourceCol = c + colOffset;
                if (sourceRow >= 0 && sourceCol >= 0 && isMarked(std::uint32_t(sourceRow), std::uint32_t(sourceCol))) {
                    continue;
                }
                if (equals(rows, r, c, first_)) {
                    store(rows, r, c, firstSubstitute_);
                } else if (count_ == 2 && equals(rows, r, c, second_)) {
                    store(rows, r, c, secondSubstitute_);
                }
            }
        }
    }

private:
    static T substituteOf(T value)
    {
        return value == std::numeric_limits<T>::max() ? T(value - 1) : T(value + 1);
    }

    // The pixel's values for the request's bands; false when the pixel does
    // not have a band the request names.
    bool takeValues(const NVIPixel& pixel, const NVIPixel& request, std::vector<T>& values,
                    std::vector<T>& substitutes)
    {
        values.clear();
        substitutes.clear();
        for (std::uint16_t b = 0; b < bands_; ++b) {
            const std::uint16_t index = request.getSample(b).getIndex();
            if (index >= pixel.getNumBands() || pixel.getSample(index).getNumBytes() != sizeof(T)) {
                values.clear();
                substitutes.clear();
                return false;
            }
            const T value = pixel.getBandValue<T>(index);
            values.push_back(value);
            substitutes.push_back(substituteOf(value));
        }
        return bands_ > 0;
    }

    void grow(std::uint64_t rows, std::uint64_t cols)
    {
        const std::size_t words = std::size_t((cols + 31) / 32);
        if (rows <= maskRows_ && words <= wordsPerRow_) {
            return;
        }
        const std::size_t newWords = std::max(words, wordsPerRow_);
        const std::size_t newRows = std::max<std::size_t>(std::size_t(rows), maskRows_);
        bits_.assign(newRows * newWords, 0u);
        maskRows_ = newRows;
        wordsPerRow_ = newWords;
    }

    bool equals(const NVISceneBufferRows<T>& rows, std::uint32_t r, std::uint32_t c,
                const std::vector<T>& values) const
    {
        for (std::uint16_t b = 0; b < bands_; ++b) {
            if (rows.getRow(b, r)[c] != values[b]) {
                return false;
            }
        }
        return true;
    }

    void store(const NVISceneBufferRows<T>& rows, std::uint32_t r, std::uint32_t c,
               const std::vector<T>& values) const
    {
        for (std::uint16_t b = 0; b < bands_; ++b) {
            rows.getRow(b, r)[c] = values[b];
        }
    }

    std::int32_t count_ = 0;
    std::uint16_t bands_ = 0;
    std::vector<T> first_;
    std::vector<T> firstSubstitute_;
    std::vector<T> second_;
    std::vector<T> secondSubstitute_;
    std::vector<std::uint32_t> bits_;
    std::size_t maskRows_ = 0;
    std::size_t wordsPerRow_ = 0;
};

} // namespace Norvane
