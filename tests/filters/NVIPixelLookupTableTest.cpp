/*
 * Checks a colour table that turns index samples into multi-band pixels. The tests fill a small
 * ramp whose values reveal both band and entry, then look at the raw memory, at single entries and
 * at the result of applying the table to one-row index buffers. Entries are stored band after
 * band, indices outside the table are pulled to its nearest end, and an output buffer must agree
 * with the table in sample type and band positions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pipeline/NVIPixelLookupTable.h"
#include "pipeline/NVISceneBuffer.h"

namespace Norvane {
namespace {

// A 16-entry RGB table whose entry e holds (e, 100 + e, 200 + e).
NVIPixelLookupTable rampTable(NVIDataType type = NVI_UINT8) {
    NVIPixelLookupTable table(NVIPixel(NVI_CS_RGB, 3, type), 16);
    for (std::uint32_t e = 0; e < 16; ++e) {
        NVIPixel entry(NVI_CS_RGB, 3, type);
        // With 16 entries the largest value is 215, which still fits the default 8-bit type.
        for (std::uint16_t b = 0; b < 3; ++b)
            entry.getSample(b).setValueFromDouble(100.0 * b + e);
        table.setEntry(e, entry);
    }
    return table;
}

TEST(PixelLookupTable, LayoutIsBandAfterBand) {
    // Three bands of 256 one-byte entries make 768 bytes, which start out as zero.
    NVIPixelLookupTable table(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 256);
    EXPECT_EQ(table.getTableSize(), 256u);
    EXPECT_EQ(table.getTableNumBytes(), 768u);
    EXPECT_EQ(table.setTable(nullptr), 0u);
    const auto* bytes = static_cast<const std::uint8_t*>(table.getTable());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 768), std::vector<std::uint8_t>(768, 0));

    NVIPixelLookupTable ramp = rampTable(NVI_UINT16);
    const auto* words = static_cast<const std::uint16_t*>(ramp.getTable());
    EXPECT_EQ(words[0], 0);
    // The position is band * 16 + entry, so 16 + 5 is entry 5 of band 1, holding 100 + 5.
    EXPECT_EQ(words[16 + 5], 105);
    EXPECT_EQ(words[32 + 15], 215);
    std::unique_ptr<NVIPixel> entry = ramp.getEntry(7);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->getSample(2).getValueAsDouble(), 207.0);
    // Entries run from 0 to 15, so 16 yields null.
    EXPECT_FALSE(ramp.getEntry(16));

    // A short source fills only what it has.
    const std::uint8_t three[] = {9, 8, 7};
    EXPECT_EQ(table.setTable(three, sizeof three), 3u);
    // The pointer was taken before setTable, so the new bytes must land in the same storage.
    EXPECT_EQ(bytes[2], 7);
    EXPECT_EQ(bytes[3], 0);
}

TEST(PixelLookupTable, CopiesAreIndependent) {
    NVIPixelLookupTable a = rampTable();
    NVIPixelLookupTable b(a);
    EXPECT_EQ(std::memcmp(a.getTable(), b.getTable(), a.getTableNumBytes()), 0);
    EXPECT_NE(a.getTable(), b.getTable());
    // A write through the copy must not show in the original, which a shared buffer would fail.
    static_cast<std::uint8_t*>(b.getTable())[0] = 99;
    EXPECT_EQ(static_cast<std::uint8_t*>(a.getTable())[0], 0);
    EXPECT_EQ(b.getColorSpace(), NVI_CS_RGB);
}

// T must be the C++ type that matches the data type argument, since the values are copied in as
// raw bytes.
template <class T>
std::unique_ptr<NVISceneBuffer> indexBuffer(NVIDataType type, std::vector<T> values) {
    auto buf = std::make_unique<NVISceneBuffer>(NVIPixel(NVI_CS_PALETTE, 1, type),
                                                static_cast<std::uint32_t>(values.size()), 1);
    std::memcpy(buf->getBandData(0), values.data(), values.size() * sizeof(T));
    return buf;
}

// Reads the first row as bytes, so it suits 8-bit buffers.
std::vector<std::uint8_t> band(const NVISceneBuffer& buf, std::uint16_t b) {
    const auto* p = static_cast<const std::uint8_t*>(buf.getBandData(b));
    return std::vector<std::uint8_t>(p, p + buf.getNumCols());
}

TEST(PixelLookupTable, ApplyClampsIndices) {
    const NVIPixelLookupTable table = rampTable();
    using V = std::vector<std::uint8_t>;
    struct Case {
        std::unique_ptr<NVISceneBuffer> indices;
        V red;
    };
    // Fractions are cut off, so 2.9 selects entry 2, and -0.5 and -3 end at entry 0. Values such
    // as 1e300 have to be limited before the conversion, because converting an out-of-range double
    // to an integer is undefined in C++.
    Case cases[] = {
        {indexBuffer<std::uint8_t>(NVI_UINT8, {0, 15, 16, 255}), V{0, 15, 15, 15}},
        {indexBuffer<std::int16_t>(NVI_SINT16, {-3, 4, 0, 300}), V{0, 4, 0, 15}},
        {indexBuffer<float>(NVI_FLOAT32, {2.9f, -0.5f, 15.5f, 100.0f}), V{2, 0, 15, 15}},
        {indexBuffer<double>(NVI_FLOAT64, {0.0, 1.99, 1e300, -1e300}), V{0, 1, 15, 0}},
    };
    for (Case& c : cases) {
        NVISceneBuffer out(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 4, 1);
        ASSERT_EQ(table.apply(*c.indices, out), NV_SUCCESS);
        EXPECT_EQ(band(out, 0), c.red);
        V blue;
        for (std::uint8_t r : c.red)
            blue.push_back(static_cast<std::uint8_t>(200 + r));
        EXPECT_EQ(band(out, 2), blue);
    }
}

TEST(PixelLookupTable, ApplyRefusals) {
    const NVIPixelLookupTable table = rampTable();
    const auto indexOwner = indexBuffer<std::uint8_t>(NVI_UINT8, {1, 2});
    const NVISceneBuffer& indices = *indexOwner;
    NVISceneBuffer wide(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16), 2, 1);
    EXPECT_EQ(table.apply(indices, wide), 50021u);

    // Band position 3 does not exist in a three-band table, whose positions are 0 to 2.
    NVISample beyond[] = {NVISample(3, NVI_COLOR_OTHER, NVI_UINT8)};
    NVISceneBuffer fourth(NVIPixel(beyond, 1, NVI_CS_MULTISPECTRAL), 2, 1);
    EXPECT_EQ(table.apply(indices, fourth), 50018u);

    NVIPixelLookupTable empty(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 0);
    NVISceneBuffer out(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 2, 1);
    EXPECT_EQ(empty.apply(indices, out), 50003u);

    // Bands of different types cannot share one element size, so the table has no bytes and apply
    // refuses it.
    NVISample mixed[] = {NVISample(0, NVI_COLOR_GRAY, NVI_UINT8), NVISample(1, NVI_COLOR_ALPHA, NVI_UINT16)};
    NVIPixelLookupTable mixedTable(NVIPixel(mixed, 2, 0x10101), 4);
    EXPECT_EQ(mixedTable.getTableNumBytes(), 0u);
    NVISceneBuffer gray(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 2, 1);
    EXPECT_EQ(mixedTable.apply(indices, gray), 50021u);
}

} // namespace
} // namespace Norvane
