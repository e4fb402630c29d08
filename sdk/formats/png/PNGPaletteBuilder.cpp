#include "formats/png/PNGPaletteBuilder.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <vector>

namespace Norvane {

namespace {

constexpr int kNumCells = 32768; // one per 15-bit colour, 5 bits per channel

// A box of the median cut. Its cells are a contiguous range of the occupied-cell
// array, so splitting a box only splits its range.
struct PaletteBox {
    std::array<int, 3> bound{0, 0, 0};       // per channel, on the 8-bit scale
    std::array<int, 3> extent{255, 255, 255};
    std::size_t firstCell = 0;
    std::size_t numCells = 0;
    std::int64_t pixelTotal = 0;
};

inline int cellOf(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
}

// The 5-bit value of a cell in channel 0 (red), 1 (green) or 2 (blue).
inline int channelValue(int cell, int channel)
{
    return (cell >> (10 - 5 * channel)) & 31;
}

// The working memory of one call; freed when the call returns.
struct PaletteWork {
    std::vector<std::int64_t> counts;   // pixels per cell
    std::vector<std::uint16_t> entries; // palette entry per cell
    std::vector<std::uint16_t> cells;   // occupied cells, grouped by box
    std::vector<PaletteBox> boxes;
};

// Picks the box (with more than one cell) and channel of largest extent; the
// first one found wins ties. False when no box can be split.
bool chooseBoxToSplit(const PaletteWork& work, std::size_t numBoxes, std::size_t& box, int& channel)
{
    int best = -1;
    for (std::size_t b = 0; b < numBoxes; ++b) {
        if (work.boxes[b].numCells <= 1)
            continue;
        for (int ch = 0; ch < 3; ++ch) {
            if (work.boxes[b].extent[ch] > best) {
                best = work.boxes[b].extent[ch];
                box = b;
                channel = ch;
            }
        }
    }
    return best >= 0;
}

// Splits a box at the pixel median of the chosen channel; the upper part goes
// into box record newBox.
void splitBox(PaletteWork& work, std::size_t box, int channel, std::size_t newBox)
{
    PaletteBox& lower = work.boxes[box];
    const auto first = work.cells.begin() + static_cast<std::ptrdiff_t>(lower.firstCell);
    const auto last = first + static_cast<std::ptrdiff_t>(lower.numCells);
    // Ties go to the following channels in cyclic order; cells are distinct
    // colours, so the order is total.
    std::sort(first, last, [channel](std::uint16_t a, std::uint16_t b) {
        for (int k = 0; k < 3; ++k) {
            const int ch = (channel + k) % 3;
            const int va = channelValue(a, ch);
            const int vb = channelValue(b, ch);
            if (va != vb)
                return va < vb;
        }
        return false;
    });

    const std::int64_t half = lower.pixelTotal / 2;
    std::int64_t lowerTotal = work.counts[*first];
    std::size_t taken = 1;
    while (taken + 1 < lower.numCells && lowerTotal + work.counts[first[taken]] <= half) {
        lowerTotal += work.counts[first[taken]];
        ++taken;
    }
    std::int64_t upperTotal = 0;
    for (std::size_t i = taken; i < lower.numCells; ++i)
        upperTotal += work.counts[first[i]];

    PaletteBox& upper = work.boxes[newBox];
    upper = lower;
    upper.firstCell = lower.firstCell + taken;
    upper.numCells = lower.numCells - taken;
    upper.pixelTotal = upperTotal;
    upper.bound[channel] = channelValue(first[taken], channel) * 8;
    upper.extent[channel] = lower.bound[channel] + lower.extent[channel] - upper.bound[channel];

    lower.extent[channel] = channelValue(first[taken - 1], channel) * 8 - lower.bound[channel];
    lower.numCells = taken;
    lower.pixelTotal = lowerTotal;
}

} // namespace

NVStatus buildPalette(std::int32_t cols, std::int32_t rows, std::int32_t& entryCount,
                      std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue,
                      std::uint8_t* indexOut, std::uint8_t* palette,
                      const std::uint8_t* background, const std::uint8_t* alpha)
{
    if (!red || !green || !blue || !palette)
        return NV_NULL_POINTER;
    const std::int32_t maxEntries = entryCount;
    const int numReserved = (alpha ? 1 : 0) + (background ? 1 : 0);
    // Every occupied image makes at least one box, so fewer entries than the
    // reserved ones plus one would overrun the palette; an index byte cannot
    // address more than 256 entries.
    if (cols < 0 || rows < 0 || maxEntries < 1 || maxEntries > kMaxPaletteEntries ||
        maxEntries < numReserved + 1 || (indexOut && maxEntries > 256))
        return NV_BAD_PARAMETER;
    const std::size_t numPixels = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    const std::uint16_t backgroundEntry = alpha ? 1 : 0;

    PaletteWork work;
    try {
        work.counts.assign(kNumCells, 0);
        work.entries.assign(kNumCells, 0);
        work.boxes.resize(static_cast<std::size_t>(maxEntries));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }

    std::fill(palette, palette + static_cast<std::size_t>(maxEntries) * 3, std::uint8_t{0});

    auto isBackground = [&](std::size_t i) {
        return background && red[i] == background[0] && green[i] == background[1] &&
               blue[i] == background[2];
    };
    for (std::size_t i = 0; i < numPixels; ++i) {
        if ((alpha && alpha[i] == 0) || isBackground(i))
            continue;
        ++work.counts[static_cast<std::size_t>(cellOf(red[i], green[i], blue[i]))];
    }

    try {
        for (int cell = 0; cell < kNumCells; ++cell)
            if (work.counts[static_cast<std::size_t>(cell)] > 0)
                work.cells.push_back(static_cast<std::uint16_t>(cell));
    } catch (const std::bad_alloc&) {
        return NV_OUT_OF_MEMORY;
    }

    std::size_t numBoxes = 0;
    if (!work.cells.empty()) {
        // The first box's total counts every pixel of the image, transparent and
        // background ones included: it only steers where the first split falls.
        work.boxes[0].numCells = work.cells.size();
        work.boxes[0].pixelTotal = static_cast<std::int64_t>(numPixels);
        numBoxes = 1;
    }
    const std::size_t boxLimit = static_cast<std::size_t>(maxEntries - numReserved);
    while (numBoxes < boxLimit) {
        std::size_t box = 0;
        int channel = 0;
        if (!chooseBoxToSplit(work, numBoxes, box, channel))
            break;
        splitBox(work, box, channel, numBoxes);
        ++numBoxes;
    }

    std::size_t entry = 0;
    if (alpha)
        ++entry; // transparent entry, already (0, 0, 0)
    if (background) {
        std::copy(background, background + 3, palette + entry * 3);
        ++entry;
    }
    for (std::size_t b = 0; b < numBoxes; ++b, ++entry) {
        const PaletteBox& box = work.boxes[b];
        std::array<std::uint32_t, 3> sums{0, 0, 0};
        for (std::size_t i = 0; i < box.numCells; ++i) {
            const std::uint16_t cell = work.cells[box.firstCell + i];
            work.entries[cell] = static_cast<std::uint16_t>(entry);
            for (int ch = 0; ch < 3; ++ch)
                sums[static_cast<std::size_t>(ch)] += static_cast<std::uint32_t>(channelValue(cell, ch));
        }
        for (int ch = 0; ch < 3; ++ch) {
            // Mean over distinct cells, widened from 5 to 8 bits (at most 248 | 7).
            const auto m = static_cast<std::uint8_t>(8 * sums[static_cast<std::size_t>(ch)] / box.numCells);
            palette[entry * 3 + static_cast<std::size_t>(ch)] = static_cast<std::uint8_t>(m | (m >> 5));
        }
    }

    for (std::size_t i = 0; i < numPixels; ++i) {
        if (alpha && alpha[i] == 0) {
            if (indexOut)
                indexOut[i] = 0;
            else
                red[i] = green[i] = blue[i] = 0;
            continue;
        }
        if (isBackground(i)) {
            if (indexOut)
                indexOut[i] = static_cast<std::uint8_t>(backgroundEntry);
            continue;
        }
        const std::uint16_t e = work.entries[static_cast<std::size_t>(cellOf(red[i], green[i], blue[i]))];
        if (indexOut) {
            indexOut[i] = static_cast<std::uint8_t>(e);
        } else {
            const std::uint8_t* colour = palette + static_cast<std::size_t>(e) * 3;
            // For a grey image the three arrays are one; every entry is grey
            // then, so the last write leaves the same value.
            red[i] = colour[0];
            green[i] = colour[1];
            blue[i] = colour[2];
        }
    }

    entryCount = static_cast<std::int32_t>(entry);
    return NV_SUCCESS;
}

} // namespace Norvane
