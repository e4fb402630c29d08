/*
 * Checks pixel buffers that hold each band as its own block of rows: allocation, windows, fills,
 * copies, resizing and the conversions to and from interleaved and band-sequential bytes. Most
 * cases write a position-coded pattern or a known constant, run one operation, and then read
 * single samples back, so an expected number shows which row, column and band it came from.
 * Refused operations are checked by their numeric status, and often by what the buffer holds
 * afterwards. The stream cases run the same layouts through a memory stream, which must be
 * initialized and opened before use and rewound before reading back what was written.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "foundation/NVIOMemStream.h"
#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIRunMask.h"
#include "pipeline/NVISceneBuffer.h"
#include "foundation/NVUtilException.h"

namespace Norvane {
namespace {

// Sample (c, r) of band b holds 100 * b + 10 * r + c.
void fillPattern(NVISceneBuffer& buf) {
    for (std::uint16_t b = 0; b < buf.getNumBands(); ++b)
        for (std::uint32_t r = 0; r < buf.getNumRows(); ++r)
            for (std::uint32_t c = 0; c < buf.getNumCols(); ++c) {
                const std::uint32_t v = 100 * b + 10 * r + c;
                // The sample takes the band's own data type so that the conversion and the byte
                // count of the copy both match the buffer. Its index and colour play no part,
                // since only the value bytes are copied.
                NVISample s(0, 0, buf.getPixelProps().getSample(b).getDataType());
                // The remainder keeps the value inside an 8-bit sample. Band 2, row 3, column 3
                // gives 233 unchanged, while band 2, row 5, column 6 would be 256 and is stored as
                // 0.
                s.setValueFromDouble(v % 256);
                std::memcpy(buf.getSampleAddr(c, r, b), s.getValueAddr(), s.getNumBytes());
            }
}

// Reads a single byte, so it gives the sample value only for 8-bit bands; tests on wider bands
// cast the address themselves.
std::uint8_t at(const NVISceneBuffer& buf, std::uint32_t c, std::uint32_t r, std::uint16_t b = 0) {
    return *static_cast<const std::uint8_t*>(buf.getSampleAddr(c, r, b));
}

// Gives every row the same runs, so a test can expect equal results in all rows that the mask
// covers. Both ends of a run are included.
NVIRunMask maskOf(std::uint32_t rows, std::vector<NVIRunPair> runs) {
    NVIRunMask mask;
    mask.reset(rows);
    NVIRunListBuilder builder;
    for (std::uint32_t r = 0; r < rows; ++r) {
        // One builder serves all rows, so it is emptied first to keep the runs of the previous row
        // out of this one.
        builder.clear();
        for (NVIRunPair run : runs)
            builder.appendRunPair(run);
        mask.setRow(r, builder.makeRunList());
    }
    return mask;
}

TEST(SceneBuffer, AllocatesZeroFilledBlocksWithASpareSample) {
    NVISceneBuffer buf(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 5, 4);
    EXPECT_EQ(buf.getNumPixels(), 20u);
    EXPECT_EQ(buf.getTotalNumCols(), 5u);
    for (std::uint16_t b = 0; b < 3; ++b) {
        const auto* p = static_cast<const std::uint8_t*>(buf.getBandData(b));
        for (int i = 0; i < 21; ++i) // the 21st sample is the spare one
            EXPECT_EQ(p[i], 0) << b << " " << i;
    }
    // Sample indexes here run from 0 to 2, so index 3 has no band and the lookup answers -1.
    EXPECT_EQ(buf.getBandOfSampleIndex(2), 2);
    EXPECT_EQ(buf.getBandOfSampleIndex(3), -1);
}

TEST(SceneBuffer, OversizedOrUnallocatableGivesOutOfMemory) {
    NVISceneBuffer empty;
    // (2^32 - 1)^2 8-byte samples do not fit in 64 bits.
    EXPECT_EQ(empty.initialize(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT64), 0xFFFFFFFFu, 0xFFFFFFFFu), 8u);
    // The failed call leaves the buffer without bands, both in its own count and in its pixel
    // properties.
    EXPECT_EQ(empty.getNumBands(), 0);
    EXPECT_EQ(empty.getPixelProps().getNumBands(), 0);
    try {
        // A constructor cannot return a status, so the same failure arrives as an exception
        // carrying it. Two-byte samples already overflow here: (2^32 - 1)^2 nearly fills 64 bits
        // before doubling.
        NVISceneBuffer big(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16), 0xFFFFFFFFu, 0xFFFFFFFFu);
        FAIL() << "no exception";
    } catch (const NVUtilException& e) {
        EXPECT_EQ(e.status, 8u);
    }
}

TEST(SceneBuffer, WindowsAddressTheParent) {
    NVISceneBuffer parent(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 5, 4);
    fillPattern(parent);
    {
        NVISceneBuffer window(parent, 2, 1, 2, 2);
        EXPECT_EQ(window.getTotalNumCols(), 5u);
        // The window starts at column 2, row 1, so its (0, 0) is the parent's (2, 1).
        EXPECT_EQ(at(window, 0, 0, 1), at(parent, 2, 1, 1));
        // Offsets of nested windows add up: column 2 + 1 = 3 and row 1 + 1 = 2 in the outermost
        // buffer.
        NVISceneBuffer inner(window, 1, 1, 1, 1);
        EXPECT_EQ(inner.getBandData(0), parent.getSampleAddr(3, 2, 0));

        NVIPixel white(NVI_CS_RGB, 3, NVI_UINT8);
        // The pattern peaks at 200 + 30 + 4 = 234 in a 5 x 4 buffer, so a 255 can come only from
        // this fill and counting them is reliable.
        white.setAllSampleValuesFromDouble(255);
        ASSERT_EQ(window.fill(white), NV_SUCCESS);
        EXPECT_EQ(window.resize(10, 10), 1u); // a view never resizes
    }
    for (std::uint16_t b = 0; b < 3; ++b) {
        int changed = 0;
        for (std::uint32_t r = 0; r < 4; ++r)
            for (std::uint32_t c = 0; c < 5; ++c)
                changed += at(parent, c, r, b) == 255;
        // The 2 x 2 window accounts for exactly four samples per band; more would mean that the
        // fill ran on into the parent's columns between window rows.
        EXPECT_EQ(changed, 4) << b;
    }
    EXPECT_EQ(at(parent, 0, 0, 2), 200); // intact after the windows are gone
}

TEST(SceneBuffer, FillTakesValuesBySampleIndex) {
    // A buffer holding band 2 then band 0 of an RGB image.
    NVISample selection[] = {NVISample(2, NVI_COLOR_BLUE, NVI_UINT16), NVISample(0, NVI_COLOR_RED, NVI_UINT16)};
    // Band 0 of the buffer carries sample index 2 and band 1 carries index 0, so a fill matched by
    // band position would swap the expected 3000 and 1000.
    NVISceneBuffer buf(NVIPixel(selection, 2, 0), 3, 2);
    NVIPixel value(NVI_CS_RGB, 3, NVI_UINT16);
    const std::uint16_t rgb[] = {1000, 2000, 3000};
    value.setBandValues(rgb);
    ASSERT_EQ(buf.fill(value), NV_SUCCESS);
    EXPECT_EQ(*static_cast<std::uint16_t*>(buf.getSampleAddr(2, 1, 0)), 3000);
    EXPECT_EQ(*static_cast<std::uint16_t*>(buf.getSampleAddr(2, 1, 1)), 1000);

    const NVIPixel twoBands(NVI_CS_MULTISPECTRAL, 2, NVI_UINT16);
    // The buffer needs sample index 2, which a two-band value does not have. The next call has the
    // index but the wrong data type, which gives a different status.
    EXPECT_EQ(buf.fill(twoBands), 50018u);
    EXPECT_EQ(buf.fill(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8)), 50016u);
    EXPECT_EQ(*static_cast<std::uint16_t*>(buf.getSampleAddr(0, 0, 0)), 3000);

    // A window of zero columns is legal, and filling it succeeds without touching the parent.
    NVISceneBuffer none(buf, 0, 0, 0, 2);
    EXPECT_EQ(none.fill(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16)), NV_SUCCESS);
    EXPECT_EQ(*static_cast<std::uint16_t*>(buf.getSampleAddr(0, 0, 0)), 3000);
}

// Pairs a run with the columns it should reach in a buffer 10 columns wide. The run may start
// below 0 or end past column 9.
struct RunCase {
    NVIRunPair run;
    std::vector<std::uint32_t> columns;
};

TEST(SceneBuffer, MaskedFillAndCopyClipRuns) {
    // The run 8 to 20 keeps columns 8 and 9, and the run 12 to 15 lies wholly to the right and
    // sets nothing, which still counts as success.
    const RunCase cases[] = {{{-3, 2}, {0, 1, 2}}, {{8, 20}, {8, 9}}, {{12, 15}, {}}};
    NVIPixel seven(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    seven.setAllSampleValuesFromDouble(7);
    for (const RunCase& c : cases) {
        // The mask has 2 rows, the buffers 3: the last row is never touched.
        const NVIRunMask mask = maskOf(2, {c.run});
        NVISceneBuffer filled(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 10, 3);
        ASSERT_EQ(filled.fillMasked(mask, seven), NV_SUCCESS);
        NVISceneBuffer copied(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), 10, 3);
        ASSERT_EQ(copied.copyBandMasked(0, filled, 0, &mask), NV_SUCCESS);
        for (const NVISceneBuffer* buf : {&filled, &copied}) {
            std::vector<std::uint32_t> set;
            for (std::uint32_t col = 0; col < 10; ++col) {
                if (at(*buf, col, 0) == 7)
                    set.push_back(col);
                // Row 1 must equal row 0 because the mask repeats its runs in each of its rows.
                EXPECT_EQ(at(*buf, col, 1), at(*buf, col, 0));
                EXPECT_EQ(at(*buf, col, 2), 0);
            }
            EXPECT_EQ(set, c.columns) << c.run.first << ".." << c.run.last;
        }
    }
}

TEST(SceneBuffer, CopiesCoverTheOverlap) {
    const NVIPixel gray(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    NVISceneBuffer small(gray, 4, 6), large(gray, 10, 10);
    fillPattern(small);
    // Neither copy needs equal sizes. The 4 x 6 source lands at the origin, so (3, 5) is the last
    // sample written and its neighbours at column 4 and row 6 stay zero.
    ASSERT_EQ(large.copyBand(0, small, 0), NV_SUCCESS);
    EXPECT_EQ(at(large, 3, 5), 53);
    EXPECT_EQ(at(large, 4, 5), 0);
    EXPECT_EQ(at(large, 3, 6), 0);

    fillPattern(large);
    ASSERT_EQ(small.importData(large), NV_SUCCESS);
    EXPECT_EQ(at(small, 3, 5), 53);

    NVISceneBuffer rgb(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 4, 6);
    // Importing a whole buffer requires a source band for each of the three bands, and one band is
    // not enough.
    EXPECT_EQ(rgb.importData(small), 50018u);
    NVISceneBuffer wide(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT16), 4, 6);
    EXPECT_EQ(wide.importData(small), 50016u);
    EXPECT_EQ(wide.copyBand(0, small, 0), 50016u); // would read past the narrower rows
}

TEST(SceneBuffer, BipAndBsqLayouts) {
    NVISceneBuffer rgb(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16), 2, 1);
    fillPattern(rgb);
    void* block = nullptr;
    // The export allocates the block and hands it over, so the caller releases it with std::free.
    ASSERT_EQ(rgb.exportDataBIP(block), NV_SUCCESS);
    // Two pixels of three bands each: all bands of column 0 come first, then all bands of column
    // 1.
    const std::uint16_t expected[] = {0, 100, 200, 1, 101, 201};
    EXPECT_EQ(std::memcmp(block, expected, sizeof expected), 0);

    NVISceneBuffer back(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16), 2, 1);
    ASSERT_EQ(back.importDataBIP(block), NV_SUCCESS);
    std::free(block);
    EXPECT_EQ(*static_cast<std::uint16_t*>(back.getSampleAddr(1, 0, 2)), 201);

    const std::uint8_t bsq[] = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
    NVISceneBuffer two(NVIPixel(NVI_CS_MULTISPECTRAL, 2, NVI_UINT8), 3, 2, nullptr, 5);
    ASSERT_EQ(two.importDataBSQ(static_cast<const void*>(bsq)), NV_SUCCESS);
    // In the 3 x 2 layout, row 1 of band 0 starts at element 3, which holds 4. The last sample of
    // band 1 is element 6 + 3 + 2 = 11, which holds 16.
    EXPECT_EQ(at(two, 0, 1, 0), 4);
    EXPECT_EQ(at(two, 2, 1, 1), 16);
    void* out = nullptr;
    ASSERT_EQ(two.exportDataBSQ(out), NV_SUCCESS);
    EXPECT_EQ(std::memcmp(out, bsq, sizeof bsq), 0);
    std::free(out);
    void** bands = nullptr;
    // The type of the argument picks the form: a void* receives one block with the bands in
    // sequence, a void** receives an array of separate band blocks. Each band block and the array
    // itself must be freed.
    ASSERT_EQ(two.exportDataBSQ(bands), NV_SUCCESS);
    EXPECT_EQ(std::memcmp(bands[1], bsq + 6, 6), 0);
    std::free(bands[0]);
    std::free(bands[1]);
    std::free(bands);

    // Interleaved with a pixel step of 2 bytes and bands side by side.
    std::uint8_t packed[12] = {};
    // The steps are bytes per pixel, per row and per band. Column 2, row 1, band 1 goes to byte 2
    // * 2 + 1 * 6 + 1 = 11.
    ASSERT_EQ(two.exportData(packed, 2, 6, 1), NV_SUCCESS);
    const std::uint8_t interleaved[] = {1, 11, 2, 12, 3, 13, 4, 14, 5, 15, 6, 16};
    EXPECT_EQ(std::memcmp(packed, interleaved, sizeof packed), 0);
    // The first two bands of a three-band buffer from two samples per pixel.
    NVISceneBuffer three(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 3, 2);
    // Only as many bands are written as the source has samples per pixel, so band 2 keeps its
    // zeros.
    ASSERT_EQ(three.importDataBIP(interleaved, 2), NV_SUCCESS);
    EXPECT_EQ(at(three, 2, 1, 0), 6);
    EXPECT_EQ(at(three, 2, 1, 1), 16);
    EXPECT_EQ(at(three, 2, 1, 2), 0);
    EXPECT_EQ(two.importDataBIP(interleaved, 3), NV_BAD_PARAMETER); // more bands than the buffer has
}

TEST(SceneBuffer, InterleavedAndBandSequentialTransfersOfRandomDataForEveryType) {
    // Random bytes in a window of a larger buffer (so row strides differ
    // from the window's width), for every data type: band-sequential in and
    // out, interleaved out by strides and by the BIP forms, and interleaved
    // back in, all against layouts computed here.
    std::srand(18);
    constexpr std::uint32_t cols = 7, rows = 5;
    constexpr std::uint16_t bands = 3;
    for (NVIDataType type = NVI_UINT8; type <= NVI_FLOAT64; ++type) {
        SCOPED_TRACE(type);
        const NVIPixel props(NVI_CS_RGB, bands, type);
        const std::size_t size = props.getSample(0).getNumBytes();
        const std::size_t bandBytes = cols * rows * size;
        std::vector<std::uint8_t> bsq(bandBytes * bands);
        for (std::uint8_t& byte : bsq)
            byte = static_cast<std::uint8_t>(std::rand());
        std::vector<std::uint8_t> bip(bsq.size());
        // Builds the interleaved reference independently of the buffer code. With 2-byte samples,
        // sample 2 of band 1 moves from byte 70 + 4 = 74 to byte (2 * 3 + 1) * 2 = 14.
        for (std::uint16_t b = 0; b < bands; ++b)
            for (std::uint32_t i = 0; i < cols * rows; ++i)
                std::memcpy(&bip[(i * bands + b) * size], &bsq[b * bandBytes + i * size], size);

        NVISceneBuffer parent(props, cols + 4, rows + 3);
        // Window rows hold 7 samples but start 11 samples apart, so code that treats the window as
        // one contiguous block fails here.
        NVISceneBuffer window(parent, 3, 2, cols, rows);
        ASSERT_EQ(window.importDataBSQ(static_cast<const void*>(bsq.data())), NV_SUCCESS);
        for (std::uint16_t b = 0; b < bands; ++b)
            for (std::uint32_t r = 0; r < rows; ++r)
                ASSERT_EQ(std::memcmp(window.getSampleAddr(0, r, b), &bsq[b * bandBytes + r * cols * size], cols * size),
                          0);

        void* out = nullptr;
        ASSERT_EQ(window.exportDataBSQ(out), NV_SUCCESS);
        EXPECT_EQ(std::memcmp(out, bsq.data(), bsq.size()), 0);
        std::free(out);

        std::vector<std::uint8_t> strided(bip.size());
        // All three strides are in bytes and scale with the sample size: 6, 42 and 2 for 2-byte
        // samples.
        ASSERT_EQ(window.exportData(strided.data(), std::ptrdiff_t(bands * size), std::ptrdiff_t(cols * bands * size),
                                    std::ptrdiff_t(size)),
                  NV_SUCCESS);
        EXPECT_EQ(strided, bip);

        // The memory form of the interleaved export refuses 8-byte samples, so for those the
        // strided export above is the check.
        if (size <= 4) {
            void* interleaved = nullptr;
            ASSERT_EQ(window.exportDataBIP(interleaved), NV_SUCCESS);
            EXPECT_EQ(std::memcmp(interleaved, bip.data(), bip.size()), 0);
            std::free(interleaved);
        }

        NVISceneBuffer back(props, cols, rows);
        ASSERT_EQ(back.importDataBIP(bip.data()), NV_SUCCESS);
        // The pointer still holds the address of the block freed above, so it is cleared before
        // being handed over again.
        out = nullptr;
        ASSERT_EQ(back.exportDataBSQ(out), NV_SUCCESS);
        EXPECT_EQ(std::memcmp(out, bsq.data(), bsq.size()), 0);
        std::free(out);

        // The stream forms carry the same bytes.
        NVIOMemStream stream;
        ASSERT_EQ(stream.initialize(bip.size()), NV_SUCCESS);
        ASSERT_EQ(stream.open(), NV_SUCCESS);
        ASSERT_EQ(window.exportDataBSQ(stream), NV_SUCCESS);
        // Writing leaves the position at the end of the data, so the import would find nothing to
        // read without this rewind.
        ASSERT_EQ(stream.seek(0, NVIOStreamInf::Start), NV_SUCCESS);
        NVISceneBuffer fromStream(props, cols, rows);
        ASSERT_EQ(fromStream.importDataBSQ(stream), NV_SUCCESS);
        out = nullptr;
        ASSERT_EQ(fromStream.exportDataBSQ(out), NV_SUCCESS);
        EXPECT_EQ(std::memcmp(out, bsq.data(), bsq.size()), 0);
        std::free(out);
    }
}

// The memory form needs samples of one size, at most 4 bytes. The stream form accepts mixed sizes,
// as the stream tests below show.
TEST(SceneBuffer, BipExportRefusesEightByteAndMixedSamples) {
    NVISceneBuffer f64(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT64), 2, 2);
    void* block = nullptr;
    EXPECT_EQ(f64.exportDataBIP(block), 50001u);
    EXPECT_EQ(block, nullptr);
    NVISample mixed[] = {NVISample(0, NVI_COLOR_GRAY, NVI_UINT8), NVISample(1, NVI_COLOR_ALPHA, NVI_UINT16)};
    NVISceneBuffer m(NVIPixel(mixed, 2, 0x10101), 2, 2);
    std::uint8_t out[16];
    EXPECT_EQ(m.exportDataBIP(out, 2), 50001u);
}

TEST(SceneBuffer, ByteSwap) {
    NVISceneBuffer f(NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_FLOAT32), 1, 1);
    const std::uint8_t one[] = {0x00, 0x00, 0x80, 0x3F};
    std::memcpy(f.getBandData(0), one, 4);
    // Reverses the bytes inside each sample in place. The test compares raw bytes, so it does not
    // depend on the byte order of the host.
    f.byteSwap();
    const std::uint8_t swapped[] = {0x3F, 0x80, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(f.getBandData(0), swapped, 4), 0);
}

TEST(SceneBuffer, Resize) {
    NVISceneBuffer buf(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 4, 4);
    fillPattern(buf);
    // A request that already fits succeeds without shrinking the buffer.
    EXPECT_EQ(buf.resize(2, 2), NV_SUCCESS);
    EXPECT_EQ(buf.getNumCols(), 4u);
    EXPECT_EQ(buf.resize(4, 50), NV_SUCCESS);
    EXPECT_EQ(buf.getNumRows(), 50u);
    // Row 3, column 3 of band 2 still reads 200 + 30 + 3.
    EXPECT_EQ(at(buf, 3, 3, 2), 233); // same column count: rows keep their place
    EXPECT_EQ(buf.resize(100, 3), NV_SUCCESS);
    EXPECT_EQ(buf.getNumCols(), 100u);
    EXPECT_EQ(buf.getTotalNumCols(), 100u);
    EXPECT_EQ(buf.getNumRows(), 3u);
    NVIPixel one(NVI_CS_RGB, 3, NVI_UINT8);
    EXPECT_EQ(buf.fill(one), NV_SUCCESS); // every sample of the new size is addressable

    std::uint8_t memory[3][16] = {};
    void* bands[] = {memory[0], memory[1], memory[2]};
    NVISceneBuffer wrapped(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 4, 4, bands);
    // Neither memory supplied by the caller nor a buffer laid out with an offset window can be
    // resized, even though the second one was given no memory of its own.
    EXPECT_EQ(wrapped.resize(8, 8), 1u);
    NVISceneBuffer offset(NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), 4, 4, 0, 1, 4, 3, nullptr);
    EXPECT_EQ(offset.resize(8, 8), 1u);
}

TEST(SceneBuffer, WrapsCallerMemoryWithOffsets) {
    std::uint16_t memory[2][20];
    for (int i = 0; i < 20; ++i) {
        memory[0][i] = static_cast<std::uint16_t>(i);
        memory[1][i] = static_cast<std::uint16_t>(100 + i);
    }
    void* bands[] = {memory[0], memory[1]};
    // A 3 x 2 window at column 1, row 2 of a 5 x 4 block. Its (0, 0) is element 2 * 5 + 1 = 11,
    // and its (2, 1) is element 3 * 5 + 3 = 18.
    NVISceneBuffer buf(NVIPixel(NVI_CS_MULTISPECTRAL, 2, NVI_UINT16), 5, 4, 1, 2, 3, 2, bands);
    EXPECT_EQ(*static_cast<std::uint16_t*>(buf.getSampleAddr(0, 0, 0)), 11);
    EXPECT_EQ(*static_cast<std::uint16_t*>(buf.getSampleAddr(2, 1, 1)), 118);
    buf.zeroData();
    EXPECT_EQ(memory[1][18], 0);
    // Element 19 is column 4 of the same row, just right of the window, so zeroing must leave it
    // alone.
    EXPECT_EQ(memory[1][19], 119);
}

TEST(SceneBuffer, RoundUpToMultiple) {
    EXPECT_EQ(roundUpToMultiple(10, 4), 12u);
    EXPECT_EQ(roundUpToMultiple(12, 4), 12u);
    EXPECT_EQ(roundUpToMultiple(7, 1), 7u);
    // A multiple of 0 returns the value as it is.
    EXPECT_EQ(roundUpToMultiple(7, 0), 7u);
}

} // namespace
} // namespace Norvane

namespace Norvane {
namespace {

// A memory stream over a caller's bytes, opened.
struct MemStream {
    // The stream works directly on the vector's bytes, so the vector must outlive it and must not
    // be resized meanwhile. EXPECT is used because the fatal ASSERT forms cannot be used in a
    // constructor.
    explicit MemStream(std::vector<std::uint8_t>& bytes) {
        EXPECT_EQ(stream.initialize(bytes.data(), bytes.size()), NV_SUCCESS);
        EXPECT_EQ(stream.open(), NV_SUCCESS);
    }
    NVIOMemStream stream;
};

TEST(SceneBufferStreams, ImportReadsExactlyOneWindow) {
    // 3 x 2 pixels of UINT8 gray and UINT16 alpha: 3 bytes a pixel.
    NVISample samples[] = {NVISample(0, NVI_COLOR_GRAY, NVI_UINT8), NVISample(1, NVI_COLOR_ALPHA, NVI_UINT16)};
    const NVIPixel props(samples, 2, 0x10101);
    std::vector<std::uint8_t> bip;
    for (std::uint8_t i = 0; i < 6; ++i) {
        const std::uint16_t alpha = static_cast<std::uint16_t>(1000 + i);
        bip.push_back(i);
        bip.insert(bip.end(), reinterpret_cast<const std::uint8_t*>(&alpha),
                   reinterpret_cast<const std::uint8_t*>(&alpha) + 2);
    }
    NVISceneBuffer buf(props, 3, 2);
    {
        MemStream in(bip);
        ASSERT_EQ(buf.importDataBIP(in.stream), NV_SUCCESS);
    }
    // Column 2, row 1 is pixel 1 * 3 + 2 = 5, hence gray 5 and alpha 1005.
    EXPECT_EQ(at(buf, 2, 1, 0), 5);
    EXPECT_EQ(*static_cast<std::uint16_t*>(buf.getSampleAddr(2, 1, 1)), 1005);

    // The stream export writes each band with its own size: the same bytes.
    std::vector<std::uint8_t> out(bip.size());
    {
        MemStream sink(out);
        ASSERT_EQ(buf.exportDataBIP(sink.stream), NV_SUCCESS);
    }
    EXPECT_EQ(out, bip);

    // With 17 of the 18 bytes present the window cannot be completed, and the import passes on the
    // stream's own error.
    std::vector<std::uint8_t> shortBlock(bip.begin(), bip.end() - 1);
    NVISceneBuffer untouched(props, 3, 2);
    MemStream in(shortBlock);
    EXPECT_EQ(untouched.importDataBIP(in.stream), in.stream.getLastError());
    EXPECT_EQ(at(untouched, 0, 0, 0), 0);

    std::vector<std::uint8_t> small(bip.size() - 1);
    // A sink one byte too small must make the export fail rather than report a truncated image as
    // written.
    MemStream sink(small);
    EXPECT_NE(buf.exportDataBIP(sink.stream), NV_SUCCESS);
}

TEST(SceneBufferStreams, BsqRoundTrip) {
    NVISceneBuffer buf(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16), 2, 2);
    fillPattern(buf);
    // 2 columns, 2 rows, 3 bands and 2 bytes per sample make 24 bytes.
    std::vector<std::uint8_t> bsq(2 * 2 * 3 * 2);
    {
        MemStream sink(bsq);
        ASSERT_EQ(buf.exportDataBSQ(sink.stream), NV_SUCCESS);
    }
    const auto* words = reinterpret_cast<const std::uint16_t*>(bsq.data());
    EXPECT_EQ(words[3], 11);  // band 0, (1, 1)
    EXPECT_EQ(words[4], 100); // band 1 starts after band 0's four samples
    NVISceneBuffer back(NVIPixel(NVI_CS_RGB, 3, NVI_UINT16), 2, 2);
    MemStream in(bsq);
    ASSERT_EQ(back.importDataBSQ(in.stream), NV_SUCCESS);
    EXPECT_EQ(*static_cast<std::uint16_t*>(back.getSampleAddr(1, 1, 2)), 211);
}

} // namespace
} // namespace Norvane
