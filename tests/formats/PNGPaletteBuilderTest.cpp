/*
 * Checks buildPalette, which reduces three 8-bit colour planes to a palette of at most the
 * requested number of entries. Most tests build an Image, send it through runIndexed and get a
 * Result with the status, the final count, the entries and one index per pixel;
 * expectEntriesAreCellMeans then works the entries out again from the index. Entries come in a
 * fixed order: transparent black if there is an alpha plane, then the background colour if one is
 * given, then those made from 15-bit colour cells. Without an index buffer the planes themselves
 * are overwritten.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "formats/png/PNGPaletteBuilder.h"

using namespace Norvane;

namespace {

using Rgb = std::array<std::uint8_t, 3>;

// An image as three planes plus an optional alpha plane.
struct Image {
    int cols = 0, rows = 0;
    // The alpha plane starts empty, so a test must fill it to size() before it asks runIndexed to
    // pass it on.
    std::vector<std::uint8_t> r, g, b, a;

    // A width of 0 puts all pixels in one row. Otherwise the pixel count should be a multiple of
    // the width, since the division drops a rest: 1000 pixels at width 40 give 25 rows.
    explicit Image(const std::vector<Rgb>& pixels, int width = 0)
    {
        cols = width ? width : static_cast<int>(pixels.size());
        rows = cols ? static_cast<int>(pixels.size()) / cols : 0;
        for (const Rgb& p : pixels) {
            r.push_back(p[0]);
            g.push_back(p[1]);
            b.push_back(p[2]);
        }
    }
    std::size_t size() const { return r.size(); }
    Rgb pixel(std::size_t i) const { return {r[i], g[i], b[i]}; }
};

struct Result {
    NVStatus status = 0;
    std::int32_t count = 0;
    std::vector<Rgb> palette;
    std::vector<std::uint8_t> index;
};

// Here n goes in as the wished count and res.count comes back as the count reached. The index has
// one byte per pixel, so n must not be above 256 for a call meant to succeed.
Result runIndexed(Image& img, std::int32_t n, const Rgb* bg = nullptr, bool withAlpha = false)
{
    Result res;
    res.count = n;
    // The fill value 0xEE (238) shows bytes the call left unwritten: with at most 64 entries, an
    // index of 238 fails the range check in expectEntriesAreCellMeans.
    std::vector<std::uint8_t> pal(static_cast<std::size_t>(n) * 3, 0xEE);
    res.index.assign(img.size(), 0xEE);
    res.status = buildPalette(img.cols, img.rows, res.count, img.r.data(), img.g.data(), img.b.data(),
                              res.index.data(), pal.data(), bg ? bg->data() : nullptr,
                              withAlpha ? img.a.data() : nullptr);
    for (std::int32_t e = 0; e < res.count && res.status == 0; ++e)
        res.palette.push_back({pal[e * 3], pal[e * 3 + 1], pal[e * 3 + 2]});
    return res;
}

// Joins the top five bits of each channel to a number from 0 to 32767. Both (10, 20, 30) and (12,
// 22, 30) give 1 << 10 | 2 << 5 | 3 = 1091.
int cellOf(const Rgb& p) { return (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3); }

// Each entry made from boxes must be the mean of the distinct 15-bit cells
// that map to it, widened to 8 bits; every cell maps to one entry.
void expectEntriesAreCellMeans(const Image& img, const Result& res, int firstBoxEntry,
                               const std::set<std::size_t>& skipped = {})
{
    // Cells are kept as a set, so a cell with a hundred pixels weighs as much in the mean as a
    // cell with one.
    std::map<int, std::set<int>> cellsOfEntry;
    std::map<int, int> entryOfCell;
    for (std::size_t i = 0; i < img.size(); ++i) {
        if (skipped.count(i))
            continue;
        const int cell = cellOf(img.pixel(i));
        const int e = res.index[i];
        ASSERT_GE(e, firstBoxEntry);
        ASSERT_LT(e, res.count);
        // emplace leaves an existing pair alone, so it->second is the entry the cell got from its
        // first pixel.
        auto [it, inserted] = entryOfCell.emplace(cell, e);
        ASSERT_EQ(it->second, e) << "one cell, two entries";
        cellsOfEntry[e].insert(cell);
    }
    EXPECT_EQ(static_cast<int>(cellsOfEntry.size()), res.count - firstBoxEntry) << "every box entry is used";
    for (const auto& [e, cells] : cellsOfEntry) {
        for (int ch = 0; ch < 3; ++ch) {
            unsigned sum = 0;
            for (int cell : cells)
                sum += (cell >> (10 - 5 * ch)) & 31;
            // Cell value 31 alone gives 248, and 248 | 7 = 255, so full intensity is kept. The
            // division rounds down: values 0, 0 and 31 give 248 / 3 = 82, and 82 | 2 is still 82.
            const unsigned m = 8 * sum / cells.size();
            EXPECT_EQ(res.palette[static_cast<std::size_t>(e)][static_cast<std::size_t>(ch)], (m | (m >> 5)) & 0xFF)
                << "entry " << e << " channel " << ch;
        }
    }
}

// The multipliers are odd, so each channel runs through all 256 values and colour i + 256 equals
// colour i: from 256 pixels on there are exactly 256 different colours.
std::vector<Rgb> distinctColours(int n)
{
    std::vector<Rgb> px;
    for (int i = 0; i < n; ++i) // spread over many 15-bit cells, some pixels sharing a cell
        px.push_back({static_cast<std::uint8_t>(i * 37 % 256), static_cast<std::uint8_t>(i * 11 % 256),
                      static_cast<std::uint8_t>(i * 101 % 256)});
    return px;
}

} // namespace

TEST(PaletteBuilder, MedianCutSplitsAtPixelMedianOfWidestChannel)
{
    // Three single-pixel cells: black, red, blue. The first split is on red
    // (first channel of the widest extent); sorted by red, then green, then
    // blue the order is black, blue, red; the lower half is black alone.
    Image img({{0, 0, 0}, {255, 0, 0}, {0, 0, 255}});
    Result two = runIndexed(img, 2);
    ASSERT_EQ(two.status, 0u);
    ASSERT_EQ(two.count, 2);
    EXPECT_EQ(two.palette[0], (Rgb{0, 0, 0}));
    EXPECT_EQ(two.palette[1], (Rgb{127, 0, 127})); // mean of cells 31 and 0: 8*31/2 = 124 -> 124|3
    EXPECT_EQ(two.index, (std::vector<std::uint8_t>{0, 1, 1}));

    Result three = runIndexed(img, 3);
    ASSERT_EQ(three.status, 0u);
    ASSERT_EQ(three.count, 3);
    // The box of blue and red is split next. Its red and blue extents are equal and red comes
    // first, so blue, with red 0, becomes entry 1 and red entry 2.
    EXPECT_EQ(three.palette, (std::vector<Rgb>{{0, 0, 0}, {0, 0, 255}, {255, 0, 0}}));
    EXPECT_EQ(three.index, (std::vector<std::uint8_t>{0, 2, 1}));
}

TEST(PaletteBuilder, LowerPartTakesCellsUpToHalfThePixels)
{
    // Grey cells 0, 8, 16, 24 with 5, 1, 1, 1 pixels: the heavy first cell
    // already exceeds half of 8, so it stays alone in the lower part.
    std::vector<Rgb> px(5, Rgb{0, 0, 0});
    px.push_back({8, 8, 8});
    px.push_back({16, 16, 16});
    px.push_back({24, 24, 24});
    Image img(px);
    Result res = runIndexed(img, 2);
    ASSERT_EQ(res.status, 0u);
    EXPECT_EQ(res.index, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 1, 1, 1}));
    // Light first cell: 1, 1, 1, 5 pixels; lower takes cells while <= 4, but
    // always leaves one cell for the upper part.
    Image img2({{0, 0, 0}, {8, 8, 8}, {16, 16, 16}, {24, 24, 24}, {24, 24, 24}, {24, 24, 24}, {24, 24, 24}, {24, 24, 24}});
    Result res2 = runIndexed(img2, 2);
    ASSERT_EQ(res2.status, 0u);
    EXPECT_EQ(res2.index, (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 1, 1, 1}));
}

TEST(PaletteBuilder, ManyColoursReduceToRequestedCount)
{
    Image img(distinctColours(1000), 40);
    Result res = runIndexed(img, 16);
    ASSERT_EQ(res.status, 0u);
    EXPECT_EQ(res.count, 16);
    expectEntriesAreCellMeans(img, res, 0);
}

TEST(PaletteBuilder, FewerCellsThanEntriesGiveOneEntryPerCell)
{
    // (10,20,30) and (12,22,30) share a 15-bit cell.
    Image img({{10, 20, 30}, {12, 22, 30}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}});
    // No pixel has this colour, yet it takes entry 0; that is why only four different indexes
    // occur below while the count is 5.
    const Rgb bg{1, 2, 3};
    Result res = runIndexed(img, 64, &bg);
    ASSERT_EQ(res.status, 0u);
    EXPECT_EQ(res.count, 1 + 4); // the background entry plus four cells
    EXPECT_EQ(res.index[0], res.index[1]);
    std::set<std::uint8_t> distinct(res.index.begin(), res.index.end());
    EXPECT_EQ(distinct.size(), 4u);
    expectEntriesAreCellMeans(img, res, 1);
}

// Reserved entries and their pixels stay out of the cell averages. Pixels 3 to 6 cover the
// combinations: 3 is background, 4 background and transparent, 5 and 6 transparent.
TEST(PaletteBuilder, ReservedEntriesComeFirst)
{
    const Rgb bg{9, 99, 199};
    std::vector<Rgb> px = distinctColours(300);
    // The pattern itself never yields the background colour: green 99 comes only from i = 9 and
    // 265, where red is 77.
    px[3] = bg;
    px[4] = bg;
    Image img(px, 30);
    img.a.assign(img.size(), 255);
    img.a[5] = 0;
    img.a[6] = 0;
    img.a[4] = 0; // transparent wins over the background colour

    struct Case {
        const char* name;
        bool alpha, background;
        int bgEntry; // -1: none
    } cases[] = {
        {"alpha only", true, false, -1},
        {"background only", false, true, 0},
        {"alpha and background", true, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image copy = img;
        Result res = runIndexed(copy, 64, c.background ? &bg : nullptr, c.alpha);
        ASSERT_EQ(res.status, 0u);
        EXPECT_LE(res.count, 64);
        const int reserved = (c.alpha ? 1 : 0) + (c.background ? 1 : 0);
        if (c.alpha) {
            EXPECT_EQ(res.palette[0], (Rgb{0, 0, 0}));
            EXPECT_EQ(res.index[4], 0);
            EXPECT_EQ(res.index[5], 0);
            EXPECT_EQ(res.index[6], 0);
        }
        if (c.background) {
            // The background entry keeps its exact colour; averaged as a cell, (9, 99, 199) would
            // come out as (8, 99, 198).
            EXPECT_EQ(res.palette[static_cast<std::size_t>(c.bgEntry)], bg);
            EXPECT_EQ(res.index[3], c.bgEntry);
            if (!c.alpha) {
                EXPECT_EQ(res.index[4], c.bgEntry);
            }
        }
        // What counts as special depends on the case: with alpha only, pixel 3 is an ordinary
        // opaque pixel and its cell must be part of an entry's mean.
        std::set<std::size_t> skipped;
        for (std::size_t i = 3; i <= 6; ++i)
            if ((c.alpha && copy.a[i] == 0) || (c.background && copy.pixel(i) == bg))
                skipped.insert(i);
        expectEntriesAreCellMeans(copy, res, reserved, skipped);
    }
}

// With no opaque pixel there are no cells to split, so the count drops from 64 to 1 and no box
// entry is made.
TEST(PaletteBuilder, FullyTransparentImageHasOnlyTheTransparentEntry)
{
    Image img(distinctColours(50), 10);
    img.a.assign(img.size(), 0);
    Result res = runIndexed(img, 64, nullptr, true);
    ASSERT_EQ(res.status, 0u);
    EXPECT_EQ(res.count, 1);
    EXPECT_EQ(res.palette[0], (Rgb{0, 0, 0}));
    EXPECT_EQ(res.index, std::vector<std::uint8_t>(img.size(), 0));
}

// With a null index the pixels are overwritten with their entry's colour, so the limit of 256
// entries that index bytes impose does not apply.
TEST(PaletteBuilder, InPlaceReplacementUsesEntryColours)
{
    std::vector<Rgb> px = distinctColours(400);
    const Rgb bg = px[7];
    Image img(px, 20);
    // An alpha of 200 counts as opaque: only 0 leads to the transparent entry, so pixel 7 still
    // gets the background colour.
    img.a.assign(img.size(), 200);
    img.a[0] = 0;
    const std::vector<std::uint8_t> alphaBefore = img.a;
    std::int32_t n = 300; // above 256: the writer asks for in-place replacement
    std::vector<std::uint8_t> pal(static_cast<std::size_t>(n) * 3);
    ASSERT_EQ(buildPalette(img.cols, img.rows, n, img.r.data(), img.g.data(), img.b.data(), nullptr, pal.data(),
                           bg.data(), img.a.data()),
              0u);
    ASSERT_LE(n, 300);
    std::set<Rgb> entries;
    for (std::int32_t e = 0; e < n; ++e)
        entries.insert({pal[e * 3], pal[e * 3 + 1], pal[e * 3 + 2]});
    EXPECT_EQ(img.pixel(0), (Rgb{0, 0, 0}));
    EXPECT_EQ(img.pixel(7), bg);
    for (std::size_t i = 0; i < img.size(); ++i)
        EXPECT_TRUE(entries.count(img.pixel(i))) << "pixel " << i;
    EXPECT_EQ(img.a, alphaBefore);
}

TEST(PaletteBuilder, GreyImageGivesGreyEntries)
{
    std::vector<std::uint8_t> grey(256);
    for (int i = 0; i < 256; ++i)
        grey[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::int32_t n = 8;
    std::vector<std::uint8_t> pal(8 * 3);
    std::vector<std::uint8_t> index(256);
    ASSERT_EQ(buildPalette(16, 16, n, grey.data(), grey.data(), grey.data(), index.data(), pal.data(), nullptr,
                           nullptr),
              0u);
    EXPECT_EQ(n, 8);
    for (int e = 0; e < n; ++e) {
        EXPECT_EQ(pal[e * 3], pal[e * 3 + 1]);
        EXPECT_EQ(pal[e * 3], pal[e * 3 + 2]);
    }
    // In place, the one array ends up holding grey entry values.
    std::int32_t m = 300;
    std::vector<std::uint8_t> pal2(300 * 3);
    // This call needs the array as it was first filled: had the indexed call above replaced the
    // values by its 8 entries, 32 cells could not be found.
    ASSERT_EQ(buildPalette(16, 16, m, grey.data(), grey.data(), grey.data(), nullptr, pal2.data(), nullptr, nullptr),
              0u);
    EXPECT_EQ(m, 32); // 32 grey cells
    // For i = 100 this is 96 | 3 = 99, the low edge of the cell widened by its top three bits.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(grey[static_cast<std::size_t>(i)], ((i & ~7) | (i >> 5))) << i;
}

TEST(PaletteBuilder, RefusesArgumentsItCannotHonour)
{
    // The palette has room for 32769 entries, so even the count above the limit comes with a
    // buffer that matches it.
    std::vector<std::uint8_t> plane(4, 10), index(4), pal(32769 * 3);
    const std::uint8_t bg[3] = {1, 2, 3};
    struct Case {
        const char* name;
        int cols, rows;
        std::int32_t n;
        bool withIndex, withBg, withAlpha, nullRed;
        NVStatus expected;
    } cases[] = {
        {"no entries", 2, 2, 0, true, false, false, false, NV_BAD_PARAMETER},
        {"too many entries", 2, 2, 32769, false, false, false, false, NV_BAD_PARAMETER},
        {"index bytes cannot hold 257 entries", 2, 2, 257, true, false, false, false, NV_BAD_PARAMETER},
        {"no room beside the reserved entries", 2, 2, 2, true, true, true, false, NV_BAD_PARAMETER},
        {"negative size", -2, 2, 16, true, false, false, false, NV_BAD_PARAMETER},
        {"missing plane", 2, 2, 16, true, false, false, true, NV_NULL_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t n = c.n;
        EXPECT_EQ(buildPalette(c.cols, c.rows, n, c.nullRed ? nullptr : plane.data(), plane.data(), plane.data(),
                               c.withIndex ? index.data() : nullptr, pal.data(), c.withBg ? bg : nullptr,
                               c.withAlpha ? plane.data() : nullptr),
                  c.expected);
        EXPECT_EQ(n, c.n) << "entry count untouched on failure";
    }
    // Exactly the reserved entries plus one is enough.
    std::int32_t n = 3;
    EXPECT_EQ(buildPalette(2, 2, n, plane.data(), plane.data(), plane.data(), index.data(), pal.data(), bg,
                           plane.data()),
              0u);
    // The alpha value 10 makes no pixel transparent, yet the transparent entry is still counted:
    // 1, plus 1 for the background, plus 1 cell makes 3.
    EXPECT_EQ(n, 3);
}
