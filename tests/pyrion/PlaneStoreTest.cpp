/*
 * Exercises the path from stored plane data to decoded pixels. Random coefficients are coded into
 * subblocks and written as a plane-set packet in a memory stream; a store then scans that packet
 * once for record positions, a client loads single subblocks through the store, DecodeBase turns
 * them into coefficient rows, and PipelinedWaveletDecoder runs the inverse transform over those
 * rows. Results are compared with the coefficients the image still holds or with a separate
 * reference inverse. A store must be loaded before a client uses it, and an image must be coded
 * again after its bands change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "pyrion/wavelet/DecodeBase.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"
#include "pipeline/NVIInterruptDelegate.h"
#include "foundation/NVIOStreamFunctions.h"
#include "PyrionFixtureWriter.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/container/QV3ByteOrder.h"
#include "pyrion/container/QV3ContentsPacket.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3MetadataPacket.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PacketWriter.h"
#include "pyrion/coding/QV3FilePlaneWriter.h"
#include "pyrion/coding/QV3PlaneInfoTool.h"
#include "pyrion/coding/QV3PlaneItems.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/coding/QV3Subblock.h"
#include "pyrion/coding/QV3SubblockIter.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// A coded image: random coefficients (some subblocks all zero) and every
// subblock coded from them.
struct CodedImage {
    QV3ImageInfo info;
    // Indexed as [band][plane][y * band width + x].
    PyrionBands bands;
    std::vector<std::vector<std::unique_ptr<QV3Subblock>>> subblocks; // [band][number]

    // Rebuilds the subblocks from the bands. After a change to the bands this must run again
    // before a file is written, or the file carries the old records while comparisons use the new
    // coefficients.
    void code() { subblocks = codeSubblocks(info, bands); }
    // Coefficients of one subblock, plane after plane, the same arrangement that decoding into one
    // vector gives in expectAllSubblocks.
    std::vector<std::int32_t> values(std::uint32_t band, std::uint32_t n) const
    {
        return subblockCoefficients(info, bands, band, n);
    }
};

std::unique_ptr<CodedImage> codedImage(std::int32_t width, std::int32_t height, std::uint8_t levels,
                                       std::uint16_t s, std::uint16_t planes, bool distortion, std::uint8_t keyWidth,
                                       std::uint32_t seed)
{
    auto image = std::make_unique<CodedImage>();
    QV3ImageInfo& info = image->info;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.subblockSizeS = s;
    info.planeCount = planes;
    info.bitPlanes = 32;
    info.distortionStored = distortion;
    // A key width of 0 stands for no stored key numbers, so one argument sets both fields.
    info.keyNumbersStored = keyWidth != 0;
    info.keyNumberWidth = keyWidth;
    // The layout depends on the sizes set above and provides the band count and band sizes used
    // below. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(info.computeBandLayout(), NV_SUCCESS);
    std::mt19937 random(seed);
    image->bands.resize(info.bandCount);
    for (std::uint32_t band = 0; band < info.bandCount; ++band) {
        const QV3BandInfo& b = info.band(band);
        image->bands[band].assign(planes, PyrionPlane(static_cast<std::size_t>(b.width) * b.height, 0));
        for (std::uint32_t n = 0; n < b.subblockRows * b.subblockColumns; ++n) {
            // Drawn once per subblock, before the loop over the planes, so a skipped subblock is
            // zero in all of them and gets no records. About one in four is skipped.
            if (random() % 4 == 0) {
                continue; // an empty subblock
            }
            QV3Subblock sb;
            // This subblock is never coded. It only turns a band and number into a rectangle,
            // which at the right and bottom edges can be smaller than the nominal size.
            sb.setPosition(static_cast<std::uint8_t>(band), n, info);
            for (PyrionPlane& plane : image->bands[band]) {
                for (std::int32_t y = sb.y0; y < sb.y0 + sb.getHeight(); ++y) {
                    for (std::int32_t x = sb.x0; x < sb.x0 + sb.getWidth(); ++x) {
                        // About a third of the coefficients stay 0. The others lie in -1000 to
                        // 1000; the cast comes before the subtraction because unsigned arithmetic
                        // would wrap for remainders below 1000.
                        if (random() % 3 != 0) {
                            plane[static_cast<std::size_t>(y) * b.width + x] =
                                static_cast<std::int32_t>(random() % 2001) - 1000;
                        }
                    }
                }
            }
        }
    }
    image->code();
    return image;
}

// A plane-set packet (header and body) of the image at the stream's start.
std::unique_ptr<NVIODynamicMemStream> planesetFile(const CodedImage& image, std::uint32_t order, std::uint8_t layout,
                                                   std::uint8_t minor)
{
    return streamOf(planesetPacket(image.info, image.subblocks, 1, static_cast<std::uint8_t>(order), layout, minor));
}

// Expects the stream at the start of the packet and reads the header, then the body. The packet
// returned knows where its plane data lies in that stream, so the later plane readers must be
// given the same stream.
std::unique_ptr<QV3PlanesetPacket> readPlaneset(NVIOStreamInf& stream)
{
    QV3PacketType type(0, 0, 0, 0, 0, 0);
    std::uint64_t length = 0;
    EXPECT_EQ(type.read(stream, length), NV_SUCCESS);
    auto packet = std::make_unique<QV3PlanesetPacket>(type);
    EXPECT_EQ(packet->read(stream, length), NV_SUCCESS);
    return packet;
}

// Loads every subblock through a store of the model and compares the
// decoded coefficients with the coded ones.
void expectAllSubblocks(const CodedImage& image, NVIODynamicMemStream& file, std::int32_t model, bool buffered)
{
    // Callers pass the same file several times, so it is rewound before the header is read.
    file.seek(0, NVIOStreamInf::Start);
    auto planeset = readPlaneset(file);
    QV3FilePlaneStore store(image.info, model);
    std::unique_ptr<QV3FilePlaneReader> scanner(
        createPlaneReader(image.info, *planeset, &file, false, true, buffered));
    ASSERT_NE(scanner, nullptr);
    // The scan fills the store with record positions; without it the client would have nothing to
    // look up. The client gets a reader of its own, separate from the one used for the scan.
    ASSERT_EQ(store.load(*scanner, planeset->getPlaneDataPosition()), NV_SUCCESS);
    QV3FilePlaneStoreClient client(store, createPlaneReader(image.info, *planeset, &file, false, true, buffered));
    for (std::uint32_t band = 0; band < image.info.bandCount; ++band) {
        for (std::uint32_t n = 0; n < image.subblocks[band].size(); ++n) {
            const QV3Subblock& original = *image.subblocks[band][n];
            QV3Subblock loaded;
            // Plane count and position go in before the load, since they tell the subblock its
            // shape; the load then supplies the records.
            loaded.setPlaneCount(image.info.planeCount);
            loaded.setPosition(static_cast<std::uint8_t>(band), n, image.info);
            ASSERT_EQ(client.loadSubblock(band, n, loaded), NV_SUCCESS);
            bool any = false;
            for (std::uint16_t p = 0; p < image.info.planeCount; ++p) {
                for (int j = 0; j < 32; ++j) {
                    const QV3SubblockBitplane& a = original.record(p, j);
                    const QV3SubblockBitplane& b = loaded.record(p, j);
                    ASSERT_EQ(a.hasData(), b.hasData()) << band << "/" << n << " " << p << ":" << j;
                    if (a.hasData()) {
                        any = true;
                        ASSERT_EQ(a.length, b.length);
                        // The two records keep their bytes in different buffers, so contents are
                        // compared and not pointers.
                        ASSERT_EQ(std::vector<std::uint8_t>(a.bytes, a.bytes + a.length),
                                  std::vector<std::uint8_t>(b.bytes, b.bytes + b.length));
                        ASSERT_EQ(a.isRaw(), b.isRaw());
                        // Without stored key numbers the coded value is compared with itself,
                        // because the loaded record has nothing from the file to match it.
                        ASSERT_EQ(a.keyNumber, image.info.keyNumbersStored ? b.keyNumber : a.keyNumber);
                        if (image.info.distortionStored) {
                            ASSERT_EQ(a.distortion, b.distortion);
                        }
                    }
                }
            }
            // A subblock counts as present exactly when at least one of its bitplane records has
            // data, in whichever plane.
            EXPECT_EQ(client.hasSubblock(band, n), any);
            const std::size_t area = static_cast<std::size_t>(loaded.getWidth()) * loaded.getHeight();
            // One block of width times height per plane. The pointers in rows mark the start of
            // each plane's block, and the loaded width passed to decode is the distance between
            // rows.
            std::vector<std::int32_t> decoded(area * image.info.planeCount);
            std::vector<std::int32_t*> rows;
            for (std::uint16_t p = 0; p < image.info.planeCount; ++p) {
                rows.push_back(decoded.data() + p * area);
            }
            // Equal records are not enough: decoding also has to give back the coefficients the
            // image was coded from, zeros included.
            ASSERT_EQ(loaded.decode(rows.data(), loaded.getWidth(), 0, false), NV_SUCCESS);
            ASSERT_EQ(decoded, image.values(band, n)) << band << "/" << n;
        }
    }
}

} // namespace

TEST(QV3PlaneItems, HeaderWidthsAndForms)
{
    struct Case {
        std::uint64_t number;
        std::size_t size;
    };
    // The first byte holds 5 bits of the number and each further byte 7. So 31 fits one byte and
    // 32 needs two, 4095 is the last with 12 bits, and 2^54 - 1 fills 5 + 7 * 7 = 54 bits in eight
    // bytes.
    for (const Case& c : {Case{1, 1}, Case{31, 1}, Case{32, 2}, Case{4095, 2}, Case{4096, 3}, Case{(1ull << 54) - 1, 8}}) {
        auto stream = streamOf();
        ASSERT_TRUE(writeItemHeader(*stream, true, true, c.number));
        EXPECT_EQ(stream->getSize(), c.size) << c.number;
        stream->seek(0, NVIOStreamInf::Start);
        QV3ItemHeader header;
        ASSERT_EQ(readItemHeader(*stream, true, header), NV_SUCCESS);
        EXPECT_EQ(header.number, c.number);
        EXPECT_TRUE(header.record);
        EXPECT_TRUE(header.raw);
        EXPECT_EQ(header.size, c.size);
    }
    // The short form is read by the same function with its flag set to false. The values sit on
    // both sides of the 5, 12 and 19 bit steps and end at 27 bits; only the number and the record
    // flag are checked, not the size.
    for (std::uint32_t number : {5u, 31u, 32u, 4095u, 4096u, (1u << 19) - 1, 1u << 19, (1u << 27) - 1}) {
        auto stream = streamOf();
        ASSERT_TRUE(writeShortItemHeader(*stream, false, false, number));
        stream->seek(0, NVIOStreamInf::Start);
        QV3ItemHeader header;
        ASSERT_EQ(readItemHeader(*stream, false, header), NV_SUCCESS);
        EXPECT_EQ(header.number, number);
        EXPECT_FALSE(header.record);
    }
    QV3ItemHeader header;
    // The eighth byte still has its top bit set and a ninth follows, more than the eight bytes of
    // the longest header above. That is refused as a bad form, while input that merely ends too
    // early is a read error.
    EXPECT_EQ(readItemHeader(*streamOf({0xA0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x01}), true, header),
              PYRION_BAD_CONTEXT);
    EXPECT_EQ(readItemHeader(*streamOf({0x00}), true, header), PYRION_READ_ERROR);
    EXPECT_EQ(readItemHeader(*streamOf({0xA0}), true, header), PYRION_READ_ERROR);
}

TEST(QV3PlaneStore, EveryLayoutLoadsTheSameSubblocks)
{
    struct Case {
        std::uint32_t order;
        std::uint8_t layout;
        std::uint8_t minor;
        bool distortion;
        std::uint8_t keyWidth;
    };
    // Layout 0 is interleaved and layout 2 data-first. Together the cases cover orders 1 and 5 in
    // both layouts, both body versions, and key numbers that are absent or 1, 2 or 4 bytes wide.
    const Case cases[] = {{1, 0, 1, true, 0}, {1, 2, 1, true, 2}, {1, 2, 0, false, 0}, {5, 0, 0, false, 1},
                          {5, 2, 1, true, 4}, {1, 0, 0, true, 0}};
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " layout " << int(c.layout) << " minor "
                                        << int(c.minor));
        // Neither 75 nor 41 is a multiple of 8, so the bands end in partial subblocks. The seed
        // moves on with each case, giving each its own coefficients.
        const auto image = codedImage(75, 41, 2, 8, 2, c.distortion, c.keyWidth, seed++);
        auto file = planesetFile(*image, c.order, c.layout, c.minor);
        // Through read buffers or straight from the stream.
        for (bool buffered : {false, true}) {
            SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
            {
                SCOPED_TRACE("full");
                expectAllSubblocks(*image, *file, QV3FilePlaneStore::kFull, buffered);
            }
            // The partial model is run on data-first files only, but for both subblock orders.
            if (c.layout == 2) {
                SCOPED_TRACE("partial");
                expectAllSubblocks(*image, *file, QV3FilePlaneStore::kPartial, buffered);
            }
        }
    }
}

// Compares the library's plane writers with the test support's packet builder. Agreement matters
// because the other tests here read files from that builder and would otherwise prove only that
// the reader matches the builder.
TEST(QV3PlaneStore, LibraryWritersProduceTheSameItems)
{
    const auto image = codedImage(40, 24, 1, 8, 1, true, 0, 9);
    for (std::uint8_t layout : {0, 2}) {
        const auto expected = planesetFile(*image, 1, layout, 1);
        auto stream = streamOf();
        // Type 4, image 1 and version 0.1 must repeat what planesetFile puts in its header, since
        // the comparison below covers the whole packet and not just the plane data.
        QV3PacketType type(4, 0, 0, 1, 0, 1);
        std::int64_t lengthPosition = 0;
        ASSERT_EQ(type.write(*stream, lengthPosition), NV_SUCCESS);
        const std::int64_t bodyStart = stream->tell();
        auto scratch = streamOf();
        std::unique_ptr<QV3FilePlaneWriter> writer;
        if (layout == 0) {
            writer = std::make_unique<QV3InterleavedPlaneWriter>(1, *stream, true, 0);
        } else {
            // The data-first writer gets a second stream besides the output; the interleaved one
            // writes with the output alone.
            writer = std::make_unique<QV3DataFirstPlaneWriter>(1, *stream, *scratch, true, 0);
        }
        ASSERT_EQ(writer->begin(), NV_SUCCESS);
        // The iterator's order must be the order 1 given to the writer and to planesetFile.
        // Another order would put the same items in a different sequence and the bytes would
        // differ.
        std::unique_ptr<QV3SubblockIter> it(createSubblockIter(1));
        ASSERT_TRUE(it->init(image->info));
        for (it->reset(); !it->atEnd(); it->advance(1)) {
            ASSERT_EQ(writer->writeSubblock(*image->subblocks[it->band][it->subblockNumber]), NV_SUCCESS);
        }
        ASSERT_EQ(writer->finish(), NV_SUCCESS);
        // The body length is the distance from bodyStart to the position after finish. Measured
        // before finish, it could leave out what finish still writes.
        ASSERT_EQ(type.patchLength(*stream, lengthPosition, static_cast<std::uint64_t>(stream->tell() - bodyStart)),
                  NV_SUCCESS);
        EXPECT_EQ(bytesOf(*stream), bytesOf(*expected)) << int(layout);
    }
}

TEST(QV3PlaneStore, FullAndPartialTablesAgreeAndWalkRows)
{
    // A wide finest band: rows of many subblocks, some without records.
    const auto image = codedImage(160, 24, 1, 4, 1, false, 0, 21);
    auto file = planesetFile(*image, 1, 2, 1);
    auto planeset = readPlaneset(*file);
    QV3FilePlaneStore full(image->info, QV3FilePlaneStore::kFull);
    QV3FilePlaneStore partial(image->info, QV3FilePlaneStore::kPartial);
    std::unique_ptr<QV3FilePlaneReader> reader(createPlaneReader(image->info, *planeset, file.get(), false, true));
    ASSERT_EQ(full.load(*reader, planeset->getPlaneDataPosition()), NV_SUCCESS);
    // The same reader serves both scans, which works because load is told where the plane data
    // begins and does not rely on where the previous scan stopped.
    ASSERT_EQ(partial.load(*reader, planeset->getPlaneDataPosition()), NV_SUCCESS);
    for (std::uint32_t band = 0; band < image->info.bandCount; ++band) {
        const QV3BandInfo& b = image->info.band(band);
        for (std::uint32_t n = 0; n < b.subblockRows * b.subblockColumns; ++n) {
            ASSERT_EQ(full.getTable()->hasSubblock(band, n), partial.getTable()->hasSubblock(band, n));
        }
        for (std::uint32_t row = 0; row < b.subblockRows; ++row) {
            const std::uint32_t first = row * b.subblockColumns;
            // Both ends of the range are inclusive. Starting one past the first column makes the
            // count begin inside a row, where the partial table cannot simply use a whole row's
            // total.
            EXPECT_EQ(full.getTable()->countSubblocksInRange(band, first + 1, first + b.subblockColumns - 1),
                      partial.getTable()->countSubblocksInRange(band, first + 1, first + b.subblockColumns - 1));
        }
        // A range whose start lies after its end is empty and counts 0; the unsigned difference
        // must not wrap.
        EXPECT_EQ(partial.getTable()->countSubblocksInRange(band, 4, 2), 0u);
    }
    // Lookups along a row, in both directions, find what the full table finds.
    std::unique_ptr<QV3FilePlaneReader> walker(createPlaneReader(image->info, *planeset, file.get(), false, true));
    for (int pass = 0; pass < 2; ++pass) {
        const std::uint32_t columns = image->info.band(4).subblockColumns;
        for (std::uint32_t k = 0; k < columns; ++k) {
            // Walks the second subblock row of band 4, first left to right and then right to left.
            // With 20 columns, for example, that is 20 to 39 and then 39 back to 20. The walker
            // reader is shared by both tables and both passes.
            const std::uint32_t n = columns + (pass == 0 ? k : columns - 1 - k);
            QV3RecordKey key;
            key.band = 4;
            key.subblockNumber = n;
            bool foundFull = false;
            bool foundPartial = false;
            QV3RecordKey a;
            QV3RecordKey b;
            std::int64_t ab = 0, ah = 0, bb = 0, bh = 0;
            ASSERT_EQ(full.getTable()->findRecordPosition(key, *walker, foundFull, a, ab, ah), NV_SUCCESS);
            ASSERT_EQ(partial.getTable()->findRecordPosition(key, *walker, foundPartial, b, bb, bh), NV_SUCCESS);
            ASSERT_EQ(foundFull, foundPartial) << n;
            // For a subblock without records both lookups succeed with the found flag false, and
            // the key and positions are then not compared. Otherwise both tables must name the
            // same plane, bitplane and pair of positions.
            if (foundFull) {
                EXPECT_EQ(a.plane, b.plane);
                EXPECT_EQ(a.bitplane, b.bitplane);
                EXPECT_EQ(ab, bb);
                EXPECT_EQ(ah, bh);
            }
        }
    }
    // Model 4 can be constructed but names no kind of table, so the load refuses it.
    // resolveMemoryModel is what turns 4 into full or partial.
    QV3FilePlaneStore model4(image->info, 4);
    EXPECT_EQ(model4.load(*reader, planeset->getPlaneDataPosition()), PYRION_STATUS_INVALID);
}

TEST(QV3PlaneStore, DamagedPlaneDataIsRefused)
{
    const auto image = codedImage(24, 24, 1, 8, 1, false, 0, 3);
    for (std::uint8_t layout : {0, 2}) {
        auto file = planesetFile(*image, 1, layout, 1);
        Bytes bytes = bytesOf(*file);
        // Cut the plane data short: the scan no longer covers every position.
        for (std::size_t cut : {std::size_t{1}, std::size_t{7}, bytes.size() / 2}) {
            Bytes shortened(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(cut));
            auto stream = streamOf(shortened);
            QV3PacketType type(0, 0, 0, 0, 0, 0);
            std::uint64_t length = 0;
            ASSERT_EQ(type.read(*stream, length), NV_SUCCESS);
            QV3PlanesetPacket planeset(type);
            // The packet's length now runs past the stream; a file load
            // refuses that, so read the shorter body as it stands.
            ASSERT_EQ(planeset.read(*stream, kLengthToEnd), NV_SUCCESS);
            for (bool buffered : {false, true}) {
                QV3FilePlaneStore store(image->info, QV3FilePlaneStore::kFull);
                std::unique_ptr<QV3FilePlaneReader> reader(
                    createPlaneReader(image->info, planeset, stream.get(), false, true, buffered));
                // Which error appears depends on where the cut falls, so the check asks only that
                // the load does not succeed.
                EXPECT_NE(store.load(*reader, planeset.getPlaneDataPosition()), NV_SUCCESS) << cut;
            }
        }
    }
    // Buffers: one per band interleaved; data-first, one for the items and
    // one per band, or the items' one alone.
    auto interleaved = readPlaneset(*planesetFile(*image, 1, 0, 1));
    auto dataFirst = readPlaneset(*planesetFile(*image, 1, 2, 1));
    // With one level there are five bands, numbered 0 to 4. Interleaved data therefore uses 0 or 5
    // buffers and data-first data 1 or 1 + 5 = 6.
    for (const auto& [planeset, buffered, count] :
         {std::tuple{interleaved.get(), false, 0u}, std::tuple{interleaved.get(), true, 5u},
          std::tuple{dataFirst.get(), false, 1u}, std::tuple{dataFirst.get(), true, 6u}}) {
        // No stream is passed because nothing is read; the memory streams behind these two packets
        // are already gone at this point.
        std::unique_ptr<QV3FilePlaneReader> reader(createPlaneReader(image->info, *planeset, nullptr, false, true, buffered));
        EXPECT_EQ(reader->bufferCount(), count);
    }
    // The variable is looked up on every call, as the changing results within one process show. It
    // is cleared first so that a setting from the shell cannot decide the result, and again at the
    // end for the tests that follow.
    unsetenv("QV3_USE_STREAM_BUFFERS");
    EXPECT_FALSE(qv3UseStreamBuffers());
    setenv("QV3_USE_STREAM_BUFFERS", "", 1);
    EXPECT_TRUE(qv3UseStreamBuffers());
    unsetenv("QV3_USE_STREAM_BUFFERS");
    // A store refuses subblocks beyond the description.
    QV3FilePlaneStore store(image->info, QV3FilePlaneStore::kFull);
    // The image has bands 0 to 4, so band 9 lies outside the description. It is reported as a
    // corrupt file because such a key would come from the file's records.
    QV3RecordKey key;
    key.band = 9;
    key.subblockNumber = 0;
    EXPECT_EQ(store.addRecordPosition(key, 0, 0), PYRION_CORRUPT_FILE);
}

TEST(QV3PlaneStore, TablesStayWithinWhatThePlaneDataCanHold)
{
    // The plane data of a small image read under a description that declares
    // a vast one. The partial table's row slots of a band (several MB) far
    // exceed what a few hundred bytes of plane data can need: it refuses
    // before allocating them. The full table holds only the subblocks that
    // have records, so it stays small and the scan goes on until the
    // records stop making sense under that description.
    const auto image = codedImage(24, 24, 1, 8, 1, false, 0, 5);
    struct Case {
        std::int32_t model;
        std::int32_t width;
        std::int32_t height;
        std::uint8_t layout;
        NVStatus status;
    };
    // The status tells where the load stopped. The partial table refuses its size at once as a
    // corrupt file; the full table scans on and ends with a read error. 1 << 23 is 8388608 pixels
    // along one side.
    for (const Case& c : {Case{QV3FilePlaneStore::kFull, 1 << 23, 16, 0, PYRION_READ_ERROR},
                          Case{QV3FilePlaneStore::kFull, 16, 1 << 23, 2, PYRION_READ_ERROR},
                          Case{QV3FilePlaneStore::kPartial, 16, 1 << 23, 2, PYRION_CORRUPT_FILE},
                          Case{QV3FilePlaneStore::kPartial, 16, 1 << 23, 0, PYRION_CORRUPT_FILE}}) {
        QV3ImageInfo declared;
        // Levels, subblock size and plane count stay those of the real image. Only width and
        // height are replaced, and the band layout has to be computed again for them to take
        // effect.
        declared.copyConstruct(image->info);
        declared.width = c.width;
        declared.height = c.height;
        ASSERT_EQ(declared.computeBandLayout(), NV_SUCCESS);
        auto file = planesetFile(*image, 1, c.layout, 1);
        auto planeset = readPlaneset(*file);
        QV3FilePlaneStore store(declared, c.model);
        std::unique_ptr<QV3FilePlaneReader> reader(createPlaneReader(declared, *planeset, file.get(), false, true));
        EXPECT_EQ(store.load(*reader, planeset->getPlaneDataPosition()), c.status)
            << c.model << " " << c.width << "x" << c.height;
    }
    // A nearly blank image of the largest kind the encoder writes by default
    // (64-pixel subblocks): a record in the last subblock of every band,
    // a few hundred bytes of plane data. The table is charged for these
    // records only, never for the slots of every subblock of a band.
    QV3ImageInfo sparse;
    sparse.width = 32768;
    sparse.height = 32768;
    sparse.levels = 9;
    sparse.subblockSizeS = 64;
    sparse.planeCount = 1;
    sparse.bitPlanes = 32;
    ASSERT_EQ(sparse.computeBandLayout(), NV_SUCCESS);
    std::unique_ptr<QV3FullMSPTable> table(QV3FullMSPTable::create(sparse));
    ASSERT_NE(table, nullptr);
    // Nine levels give 1 + 4 * 9 = 37 bands, so the limit is computed for 37 * 8 = 296 bytes of
    // plane data. It is set before the first record is added so that it governs every addition.
    table->setMemoryLimit(QV3FilePlaneStore::tableMemoryLimit(std::uint64_t{sparse.bandCount} * 8));
    for (std::uint8_t band = 0; band < sparse.bandCount; ++band) {
        const std::uint32_t last = sparse.band(band).subblockRows * sparse.band(band).subblockColumns - 1;
        QV3RecordKey key;
        key.band = band;
        key.subblockNumber = last;
        key.plane = 0;
        key.bitplane = 20;
        ASSERT_EQ(table->addRecordPosition(key, 100 + band, 200 + band), NV_SUCCESS) << int(band);
        EXPECT_TRUE(table->hasSubblock(band, last));
        // The coarsest bands are 32768 / 2^9 = 64 pixels wide and have a single subblock. There
        // the last subblock is also number 0, so the lookup has to find it.
        EXPECT_EQ(table->hasSubblock(band, 0), last == 0);
        // The only record sits at the upper end of the range, which the count includes.
        EXPECT_EQ(table->countSubblocksInRange(band, 0, last), 1u);
    }
    // The bound grows with the plane data, never wraps.
    EXPECT_EQ(QV3FilePlaneStore::tableMemoryLimit(0), std::uint64_t{1} << 20);
    EXPECT_EQ(QV3FilePlaneStore::tableMemoryLimit(UINT64_MAX), UINT64_MAX);
}

TEST(QV3PlaneStore, ClientOpensThePlaneDataOncePerReadSpan)
{
    // A stream that counts how often it is opened.
    class CountingStream : public NVIODynamicMemStream {
    public:
        // Counts the call and then opens the stream as usual, so reads behave as with the plain
        // memory stream.
        NVStatus open() override
        {
            ++opens;
            return NVIODynamicMemStream::open();
        }
        int opens = 0;
    };
    const auto image = codedImage(40, 40, 1, 8, 1, false, 0, 9);
    const Bytes bytes = bytesOf(*planesetFile(*image, 1, 2, 1));
    CountingStream file;
    ASSERT_EQ(file.initialize(static_cast<std::uint32_t>(bytes.size()), 2.0f), NV_SUCCESS);
    ASSERT_EQ(file.open(), NV_SUCCESS);
    ASSERT_EQ(file.write(bytes.data(), static_cast<std::uint32_t>(bytes.size())), bytes.size());
    file.seek(0, NVIOStreamInf::Start);
    auto planeset = readPlaneset(file);
    QV3FilePlaneStore store(image->info, QV3FilePlaneStore::kFull);
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(image->info, *planeset, &file, false, true));
    ASSERT_EQ(store.load(*scanner, planeset->getPlaneDataPosition()), NV_SUCCESS);
    // Closed after the scan, so that from here on every open counted is one made through the
    // client.
    ASSERT_EQ(file.close(), NV_SUCCESS);

    // The last flag is false here, unlike for the scan above, and the stream is closed. Opening it
    // is therefore left to the client and its reader.
    QV3FilePlaneStoreClient client(store, createPlaneReader(image->info, *planeset, &file, false, false));
    const std::uint32_t count = static_cast<std::uint32_t>(image->subblocks[0].size());
    // With a single subblock, one open per load and one open per span would give the same count
    // and the test would show nothing.
    ASSERT_GT(count, 1u);
    // Without beginReads each load opens the stream and closes it again. After beginReads it is
    // opened once and stays open until endReads.
    for (bool span : {false, true}) {
        file.opens = 0;
        if (span) {
            ASSERT_EQ(client.beginReads(), NV_SUCCESS);
        }
        for (std::uint32_t n = 0; n < count; ++n) {
            QV3Subblock loaded;
            loaded.setPlaneCount(image->info.planeCount);
            loaded.setPosition(0, n, image->info);
            ASSERT_EQ(client.loadSubblock(0, n, loaded), NV_SUCCESS);
            EXPECT_EQ(file.isOpen(), span);
        }
        // Called without a matching beginReads in the first round too: that must succeed and leave
        // the stream closed.
        EXPECT_EQ(client.endReads(), NV_SUCCESS);
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(file.opens, span ? 1 : static_cast<int>(count)) << span;
    }
}

namespace {

// The coefficients of a whole band row as the coded image holds them.
std::vector<std::int32_t> expectedRow(const CodedImage& image, std::uint32_t band, std::int32_t y, std::uint16_t plane)
{
    const std::int32_t w = image.info.band(band).width;
    const auto first = image.bands[band][plane].begin() + static_cast<std::ptrdiff_t>(y) * w;
    return std::vector<std::int32_t>(first, first + w);
}

// Lets limit calls pass and interrupts from then on: with a limit of 3 the fourth call is the
// first to fail. The counter is atomic because several decoding threads may ask at once. It is not
// reset, so raising the limit is what lets decoding go on.
class CountingInterrupt : public NVIInterruptDelegate {
public:
    NVStatus checkInterrupt() override
    {
        return ++calls > limit ? NVI_INTERRUPTED : NV_SUCCESS;
    }
    std::atomic<int> calls{0};
    int limit = 1 << 30;
};

} // namespace

TEST(DecodeBase, RowsMatchTheCodedCoefficientsAtAnyThreadCount)
{
    auto image = codedImage(300, 70, 2, 8, 2, true, 0, 31);
    // A subblock row of the finest level without any records (its four
    // bands' strips of a row are decoded together with several threads).
    const QV3BandInfo& hh = image->info.band(8);
    // With two levels, bands 5 to 8 belong to the finest level. Rows 8 to 15 are the second
    // subblock row at a subblock size of 8.
    for (std::uint32_t band = 5; band <= 8; ++band) {
        const std::int32_t w = image->info.band(band).width;
        for (PyrionPlane& plane : image->bands[band]) {
            std::fill(plane.begin() + 8 * w, plane.begin() + 16 * w, 0);
        }
    }
    // The coefficients changed after codedImage had coded them, so the subblocks are built again
    // before the file is written.
    image->code();
    const Bytes file = bytesOf(*planesetFile(*image, 1, 2, 1));
    CountingStream stream;
    stream.initialize(4096, 2.0f);
    stream.open();
    stream.write(file.data(), static_cast<std::uint32_t>(file.size()));
    stream.seek(0, NVIOStreamInf::Start);
    auto planeset = readPlaneset(stream);
    for (std::int32_t model : {QV3FilePlaneStore::kFull, QV3FilePlaneStore::kPartial}) {
        QV3FilePlaneStore store(image->info, model);
        std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(image->info, *planeset, &stream, false, true));
        ASSERT_EQ(store.load(*scanner, planeset->getPlaneDataPosition()), NV_SUCCESS);
        for (std::int32_t threads : {1, 8}) {
            QV3FilePlaneStoreClient client(store, createPlaneReader(image->info, *planeset, &stream, false, true));
            DecodeBase decoder(image->info, client, nullptr, threads);
            for (std::uint32_t band = 0; band < image->info.bandCount; ++band) {
                const QV3BandInfo& b = image->info.band(band);
                for (std::int32_t y = 0; y < b.height; ++y) {
                    // The decoder points these at rows in memory of its own; the test allocates
                    // nothing and compares the contents before it asks for another row.
                    std::int32_t* rows[2] = {nullptr, nullptr};
                    const int readsBefore = stream.reads;
                    ASSERT_EQ(decoder.decodeSubblockRow(rows, band, y, 0, b.width - 1), NV_SUCCESS);
                    // The store's table already shows that this strip has no records, so its zeros
                    // must come without touching the stream.
                    if (band >= 5 && y / 8 == 1) {
                        EXPECT_EQ(stream.reads, readsBefore);
                    }
                    for (std::uint16_t p = 0; p < 2; ++p) {
                        ASSERT_EQ(std::vector<std::int32_t>(rows[p], rows[p] + b.width), expectedRow(*image, band, y, p))
                            << "band " << band << " row " << y << " threads " << threads;
                    }
                    // A part of the row from the held strip.
                    if (b.width > 10) {
                        // The pointers returned start at the first column asked for and not at the
                        // start of the row, so index 0 here is column 9.
                        ASSERT_EQ(decoder.decodeSubblockRow(rows, band, y, 9, 10), NV_SUCCESS);
                        EXPECT_EQ(rows[0][0], expectedRow(*image, band, y, 0)[9]);
                    }
                }
            }
            std::int32_t* untouched[2] = {nullptr, nullptr};
            // Bands run from 0 to 8. A band beyond them succeeds and leaves the pointers as they
            // were, whereas a row or column one past the edge of an existing band is a bad
            // argument.
            EXPECT_EQ(decoder.decodeSubblockRow(untouched, 9, 0, 0, 0), NV_SUCCESS);
            EXPECT_EQ(untouched[0], nullptr);
            EXPECT_EQ(decoder.decodeSubblockRow(untouched, 8, 0, 0, hh.width), PYRION_BAD_ARGUMENT);
            EXPECT_EQ(decoder.decodeSubblockRow(untouched, 8, hh.height, 0, 0), PYRION_BAD_ARGUMENT);
        }
    }
}

TEST(DecodeBase, FailuresAreKeptAndTheStripIsNotServed)
{
    auto image = codedImage(300, 16, 1, 8, 1, false, 0, 5);
    auto file = planesetFile(*image, 1, 0, 1);
    auto planeset = readPlaneset(*file);
    QV3FilePlaneStore store(image->info, QV3FilePlaneStore::kFull);
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(image->info, *planeset, file.get(), false, true));
    ASSERT_EQ(store.load(*scanner, planeset->getPlaneDataPosition()), NV_SUCCESS);
    for (std::int32_t threads : {1, 8}) {
        // Client and decoder are made anew for each thread count, so a failure kept by the first
        // decoder cannot reach the second.
        QV3FilePlaneStoreClient client(store, createPlaneReader(image->info, *planeset, file.get(), false, true));
        CountingInterrupt interrupt;
        // Three checks pass and the fourth interrupts, which stops the strip partway with some
        // subblocks already decoded.
        interrupt.limit = 3;
        DecodeBase decoder(image->info, client, &interrupt, threads);
        const QV3BandInfo& b = image->info.band(4);
        std::int32_t* rows[1] = {nullptr};
        EXPECT_EQ(decoder.decodeSubblockRow(rows, 4, 0, 0, b.width - 1), NVI_INTERRUPTED);
        // Asked again after the failure, the strip is decoded anew.
        interrupt.limit = 1 << 30;
        ASSERT_EQ(decoder.decodeSubblockRow(rows, 4, 0, 0, b.width - 1), NV_SUCCESS);
        EXPECT_EQ(std::vector<std::int32_t>(rows[0], rows[0] + b.width), expectedRow(*image, 4, 0, 0));
    }
}

namespace {

using Band = std::vector<PyrionPlane>; // [row][column]

// Undoes a levels of the transform. When a is less than the image's level count the result is the
// reduced image, and the residual is added if asked for. It works on the image's own coefficients,
// without the file, the store or the decoder.
Band referenceInverse(const CodedImage& image, std::uint16_t plane, int a, bool addResidual)
{
    return inverse53(image.info, image.bands, plane, a, addResidual);
}

// Holds the whole reading chain for one image. Each member uses the ones declared before it: the
// client the store and file, the base the client. Members are destroyed in reverse order, so this
// order of declaration must be kept.
struct Decoding {
    std::unique_ptr<NVIODynamicMemStream> file;
    std::unique_ptr<QV3PlanesetPacket> planeset;
    std::unique_ptr<QV3FilePlaneStore> store;
    std::unique_ptr<QV3FilePlaneStoreClient> client;
    std::unique_ptr<DecodeBase> base;

    Decoding(const CodedImage& image, std::int32_t threads)
    {
        file = planesetFile(image, 1, 2, 1);
        planeset = readPlaneset(*file);
        store = std::make_unique<QV3FilePlaneStore>(image.info, QV3FilePlaneStore::kFull);
        std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(image.info, *planeset, file.get(), false, true));
        // ASSERT cannot be used in a constructor, so a failed scan is recorded here and the chain
        // is still built.
        EXPECT_EQ(store->load(*scanner, planeset->getPlaneDataPosition()), NV_SUCCESS);
        client = std::make_unique<QV3FilePlaneStoreClient>(
            *store, createPlaneReader(image.info, *planeset, file.get(), false, true));
        base = std::make_unique<DecodeBase>(image.info, *client, nullptr, threads);
    }
};

} // namespace

TEST(PipelinedWaveletDecoder, OneDimensionalExamples)
{
    const std::int32_t low[] = {5, 4, 5};
    const std::int32_t high[] = {5, 6, 7};
    std::int32_t out[6];
    // Three low and three high values interleave into six samples. The second example has one high
    // value fewer, giving an odd length of five, and negative high values that test the rounding
    // below zero.
    qv3Inverse53Line(low, 3, high, 3, out);
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 6), (std::vector<std::int32_t>{3, 7, 1, 8, 2, 9}));
    const std::int32_t low2[] = {3, 2, 3};
    const std::int32_t high2[] = {-3, -3};
    std::int32_t out2[5];
    qv3Inverse53Line(low2, 3, high2, 2, out2);
    EXPECT_EQ(std::vector<std::int32_t>(out2, out2 + 5), (std::vector<std::int32_t>{5, 1, 4, 1, 5}));
    // The reference inverse must give the same result as the library on this example, since the
    // tests below take it as the expected output.
    EXPECT_EQ(inverse53Line({5, 4, 5}, {5, 6, 7}), (std::vector<std::int32_t>{3, 7, 1, 8, 2, 9}));
}

TEST(PipelinedWaveletDecoder, RegionsEqualTheWholeImageInverse)
{
    std::mt19937 random(11);
    int checked = 0;
    for (int trial = 0; trial < 14; ++trial) {
        const std::int32_t width = static_cast<std::int32_t>(random() % 90) + 20;
        const std::int32_t height = static_cast<std::int32_t>(random() % 70) + 20;
        const std::uint8_t levels = static_cast<std::uint8_t>(trial % 6 + 1);
        auto image = codedImage(width, height, levels, 8, 1, false, 0, 100 + trial);
        // The offset is the number of finest levels left out, 0 or 1. For a one-level image min(1,
        // 0) keeps it at 0, so at least one level is always undone.
        const int offset = static_cast<int>(random() % 2) == 0 ? 0 : std::min<int>(1, levels - 1);
        const int a = levels - offset;
        const Band reference = referenceInverse(*image, 0, a, offset > 0);
        const std::int32_t h = static_cast<std::int32_t>(reference.size());
        const std::int32_t w = static_cast<std::int32_t>(reference[0].size());
        if (w <= 2 || h <= 2) {
            continue;
        }
        for (int region = 0; region < 4; ++region) {
            // Region 0 is the whole image and the others are random. Both corners are inclusive:
            // x1 is at most x0 + (w - x0 - 1) = w - 1, and a region can be a single pixel wide or
            // high.
            QV3Rect r;
            r.x0 = region == 0 ? 0 : static_cast<std::int32_t>(random() % w);
            r.x1 = region == 0 ? w - 1 : r.x0 + static_cast<std::int32_t>(random() % (w - r.x0));
            r.y0 = region == 0 ? 0 : static_cast<std::int32_t>(random() % h);
            r.y1 = region == 0 ? h - 1 : r.y0 + static_cast<std::int32_t>(random() % (h - r.y0));
            for (std::int32_t threads : {1, 8}) {
                SCOPED_TRACE(testing::Message() << width << "x" << height << " levels " << int(levels) << " offset "
                                                << offset << " region " << r.x0 << "," << r.y0 << "-" << r.x1 << ","
                                                << r.y1 << " threads " << threads);
                Decoding decoding(*image, threads);
                std::unique_ptr<PipelinedWaveletDecoder> decoder(PipelinedWaveletDecoder::create(
                    r, static_cast<std::uint8_t>(a), h, w, 1, static_cast<std::int8_t>(offset), image->info,
                    *decoding.base));
                ASSERT_NE(decoder, nullptr);
                // The full 32-bit range switches clamping off in effect, so the rows can be
                // compared with the raw reference.
                ASSERT_EQ(decoder->begin(16, INT32_MIN, INT32_MAX), NV_SUCCESS);
                const std::int32_t rw = r.x1 - r.x0 + 1;
                // Strips of odd height.
                for (std::int32_t t0 = r.y0; t0 <= r.y1; t0 += 3) {
                    // The last strip can be shorter than three rows. For rows 0 to 6 the strips
                    // are 0-2, 3-5 and 6-6.
                    const std::int32_t t1 = std::min(t0 + 2, r.y1);
                    std::vector<std::int32_t> rows(static_cast<std::size_t>(rw) * (t1 - t0 + 1));
                    std::int32_t* planes[] = {rows.data()};
                    ASSERT_EQ(decoder->getRows(t0, t1, planes, rw), NV_SUCCESS);
                    for (std::int32_t y = t0; y <= t1; ++y) {
                        for (std::int32_t x = r.x0; x <= r.x1; ++x) {
                            // Output is relative to the region and the strip, while the reference
                            // uses image coordinates, hence the subtraction of t0 and r.x0.
                            ASSERT_EQ(rows[static_cast<std::size_t>(y - t0) * rw + (x - r.x0)], reference[y][x])
                                << "at " << x << "," << y;
                        }
                    }
                }
                EXPECT_EQ(decoder->end(), NV_SUCCESS);
                ++checked;
            }
        }
    }
    // 14 trials with 4 regions and 2 thread counts make 112 decodings at most. The lower bound
    // keeps the test from passing when too many trials are skipped.
    EXPECT_GE(checked, 80);
}

TEST(PipelinedWaveletDecoder, WideRegionsDecodeInStripesAsOnePipe)
{
    // Wide enough for several column stripes at 8 threads: the rows equal
    // the whole-image inverse, whichever stripe computes them, with a level
    // left out (its residual added per stripe) or not.
    ASSERT_GT(PipelinedWaveletDecoder::stripeCount(1331, 8), 1);
    EXPECT_EQ(PipelinedWaveletDecoder::stripeCount(1331, 1), 1);
    EXPECT_EQ(PipelinedWaveletDecoder::stripeCount(512, 8), 1);
    auto image = codedImage(2662, 23, 3, 8, 2, false, 0, 41);
    for (int offset : {0, 1}) {
        const int a = 3 - offset;
        // The reference is made for plane 1, the second of two, so the comparison also shows that
        // planes are not mixed up between stripes.
        const Band reference = referenceInverse(*image, 1, a, offset > 0);
        const auto h = static_cast<std::int32_t>(reference.size());
        const auto w = static_cast<std::int32_t>(reference[0].size());
        // The second region starts at column 3 and stops one short of the right edge, so the
        // stripes do not begin where the image does.
        for (const QV3Rect& r : {QV3Rect{0, 0, w - 1, h - 1}, QV3Rect{3, 5, w - 2, h - 1}}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " region " << r.x0 << "-" << r.x1);
            ASSERT_GT(PipelinedWaveletDecoder::stripeCount(r.x1 - r.x0 + 1, 8), 1);
            Decoding decoding(*image, 8);
            std::unique_ptr<PipelinedWaveletDecoder> decoder(PipelinedWaveletDecoder::create(
                r, static_cast<std::uint8_t>(a), h, w, 2, static_cast<std::int8_t>(offset), image->info,
                *decoding.base));
            ASSERT_NE(decoder, nullptr);
            ASSERT_EQ(decoder->begin(16, INT32_MIN, INT32_MAX), NV_SUCCESS);
            const std::int32_t rw = r.x1 - r.x0 + 1;
            for (std::int32_t t0 = r.y0; t0 <= r.y1; t0 += 5) {
                const std::int32_t t1 = std::min(t0 + 4, r.y1);
                std::vector<std::int32_t> rows(2 * static_cast<std::size_t>(rw) * (t1 - t0 + 1));
                // One vector holds both planes: the first half is plane 0, the second half plane
                // 1.
                std::int32_t* planes[] = {rows.data(), rows.data() + rows.size() / 2};
                ASSERT_EQ(decoder->getRows(t0, t1, planes, rw), NV_SUCCESS);
                for (std::int32_t y = t0; y <= t1; ++y) {
                    for (std::int32_t x = r.x0; x <= r.x1; ++x) {
                        ASSERT_EQ(planes[1][static_cast<std::size_t>(y - t0) * rw + (x - r.x0)], reference[y][x])
                            << "at " << x << "," << y;
                    }
                }
            }
            EXPECT_EQ(decoder->end(), NV_SUCCESS);
        }
    }
}

TEST(PipelinedWaveletDecoder, RefusedShapesAndClampedOutput)
{
    auto image = codedImage(40, 30, 2, 8, 1, false, 0, 77);
    Decoding decoding(*image, 1);
    const QV3Rect whole{0, 0, 39, 29};
    // Refused because the image is only two rows high. The next two calls fail for a region that
    // reaches column 40 when 39 is the last, and for a plane count of 0.
    EXPECT_EQ(PipelinedWaveletDecoder::create(QV3Rect{0, 0, 1, 1}, 2, 2, 40, 1, 0, image->info, *decoding.base),
              nullptr);
    EXPECT_EQ(PipelinedWaveletDecoder::create(QV3Rect{0, 0, 40, 29}, 2, 30, 40, 1, 0, image->info, *decoding.base),
              nullptr);
    EXPECT_EQ(PipelinedWaveletDecoder::create(whole, 2, 30, 40, 0, 0, image->info, *decoding.base), nullptr);
    std::unique_ptr<PipelinedWaveletDecoder> decoder(
        PipelinedWaveletDecoder::create(whole, 2, 30, 40, 1, 0, image->info, *decoding.base));
    ASSERT_NE(decoder, nullptr);
    ASSERT_EQ(decoder->begin(4, 0, 255), NV_SUCCESS);
    const Band reference = referenceInverse(*image, 0, 2, false);
    NVIPixel pixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8);
    NVISceneBuffer buffer(pixel, 40, 5);
    ASSERT_EQ(decoder->decodeStrip(0, 4, buffer), NV_SUCCESS);
    // Records whether some reference value really lies outside 0 to 255. Without one, the
    // comparison would pass even if nothing were clamped.
    bool clamped = false;
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 40; ++x) {
            const auto v = static_cast<const std::uint8_t*>(buffer.getBandData(0))[y * 40 + x];
            EXPECT_EQ(v, std::clamp(reference[y][x], 0, 255));
            clamped = clamped || reference[y][x] < 0 || reference[y][x] > 255;
        }
    }
    EXPECT_TRUE(clamped);
    // Rows above the last produced one cannot be produced again.
    EXPECT_EQ(decoder->decodeStrip(2, 6, buffer), PYRION_BAD_ARGUMENT);

    // 16-bit samples clamp to the value range; float samples are scaled.
    QV3PlaneRange range;
    // A decoded value v becomes v * 0.5 - 2 in float samples, for example 100 becomes 48. The
    // ranges are set on the image before the decoders below are built from it.
    range.scale = 0.5f;
    range.offset = -2.0f;
    ASSERT_EQ(image->info.setPlaneRanges(&range, false), NV_SUCCESS);
    for (NVIDataType type : {NVIDataType{3}, NVIDataType{NVI_FLOAT32}}) {
        Decoding again(*image, 2);
        std::unique_ptr<PipelinedWaveletDecoder> strip(
            PipelinedWaveletDecoder::create(whole, 2, 30, 40, 1, 0, image->info, *again.base));
        // The lower limit of -100 cannot be held in unsigned samples, so 16-bit output is expected
        // within 0 to 600. The expected float value is scaled and not clamped.
        ASSERT_EQ(strip->begin(4, -100, 600), NV_SUCCESS);
        NVISceneBuffer out(NVIPixel(NVI_CS_GRAYSCALE, 1, type), 40, 3);
        ASSERT_EQ(strip->decodeStrip(0, 2, out), NV_SUCCESS);
        for (int x = 0; x < 40; ++x) {
            if (type == 3) {
                // The part of the range below 0 does not fit the samples.
                EXPECT_EQ(static_cast<const std::uint16_t*>(out.getBandData(0))[40 + x],
                          static_cast<std::uint16_t>(std::clamp(reference[1][x], 0, 600)));
            } else {
                // The offset of 40 selects the second row of the strip, matching row 1 of the
                // reference.
                EXPECT_EQ(static_cast<const float*>(out.getBandData(0))[40 + x],
                          static_cast<float>(reference[1][x]) * 0.5f - 2.0f);
            }
        }
    }

    // A stored range wider than the sample type clamps to the type as well:
    // values never wrap around.
    struct Wide {
        NVIDataType type;
        std::int32_t minimum;
        std::int32_t maximum;
        std::int32_t low;
        std::int32_t high;
    };
    // The limits in force are the overlap of the stored range and the type: -5 to 300 becomes 0 to
    // 255, and -300 to 300 becomes -128 to 127. Without the second clamp, 300 stored in a byte
    // would wrap to 44.
    for (const Wide& c : {Wide{NVI_UINT8, -5, 300, 0, 255}, Wide{NVI_SINT8, -300, 300, -128, 127}}) {
        Decoding again(*image, 1);
        std::unique_ptr<PipelinedWaveletDecoder> strip(
            PipelinedWaveletDecoder::create(whole, 2, 30, 40, 1, 0, image->info, *again.base));
        ASSERT_EQ(strip->begin(4, c.minimum, c.maximum), NV_SUCCESS);
        NVISceneBuffer out(NVIPixel(NVI_CS_GRAYSCALE, 1, c.type), 40, 5);
        ASSERT_EQ(strip->decodeStrip(0, 4, out), NV_SUCCESS);
        bool outside = false;
        for (int y = 0; y < 5; ++y) {
            for (int x = 0; x < 40; ++x) {
                const std::int32_t v = c.type == NVI_UINT8
                                           ? static_cast<const std::uint8_t*>(out.getBandData(0))[y * 40 + x]
                                           : static_cast<const std::int8_t*>(out.getBandData(0))[y * 40 + x];
                EXPECT_EQ(v, std::clamp(reference[y][x], c.low, c.high)) << x << "," << y;
                outside = outside || reference[y][x] < c.low || reference[y][x] > c.high;
            }
        }
        EXPECT_TRUE(outside);
    }
}

TEST(QV3PlaneStore, MemoryModels)
{
    QV3ImageInfo info;
    info.width = 1000;
    info.height = 1000;
    info.levels = 3;
    info.subblockSizeS = 64;
    info.planeCount = 3;
    info.bitPlanes = 32;
    ASSERT_EQ(info.computeBandLayout(), NV_SUCCESS);
    // The estimate has 8 bytes for each bitplane of each plane, here 8 * 32 * 3 = 768 per
    // subblock, then 3.4 * 3000 / 3 = 3400 for the plane data size, and a constant.
    EXPECT_EQ(QV3FilePlaneStore::estimateMemory(info, 3000),
              static_cast<std::uint64_t>(8.0 * 32 * 3 * info.subblockTotal + 3.4 * 3000 / 3) + 11814);
    unsetenv("NV_QV3_MEMORY_MODEL");
    // Model 4 leaves the choice to the estimate: 1000 bytes gives the full table, while
    // 0x10000000, which is 256 MiB, gives the partial one.
    EXPECT_EQ(QV3FilePlaneStore::resolveMemoryModel(4, 1000, 1, 2, 0), QV3FilePlaneStore::kFull);
    EXPECT_EQ(QV3FilePlaneStore::resolveMemoryModel(4, 0x10000000u, 1, 2, 0), QV3FilePlaneStore::kPartial);
    // Partial needs data-first plane data in pipeline order.
    EXPECT_EQ(QV3FilePlaneStore::resolveMemoryModel(3, 0, 1, 0, 0), QV3FilePlaneStore::kFull);
    EXPECT_EQ(QV3FilePlaneStore::resolveMemoryModel(3, 0, 5, 2, 0), QV3FilePlaneStore::kFull);
    struct Case {
        const char* value;
        std::int32_t model;
    };
    // The variable overrides the model passed in. "partialX" shows that text after the word is
    // ignored, and "Full" that case matters. A 4 in this table marks a value that is not
    // recognised, so the model passed in still applies.
    for (const Case& c : {Case{"partial", 3}, Case{"partialX", 3}, Case{"full", 2}, Case{"Full", 4},
                          Case{"default", 2}, Case{"other", 4}}) {
        setenv("NV_QV3_MEMORY_MODEL", c.value, 1);
        // A constructed model of 4 with a small estimate resolves to full.
        const std::int32_t resolved = QV3FilePlaneStore::resolveMemoryModel(4, 1000, 1, 2, 0);
        EXPECT_EQ(resolved, c.model == 4 ? QV3FilePlaneStore::kFull : c.model) << c.value;
    }
    unsetenv("NV_QV3_MEMORY_MODEL");
}

TEST(PyrionFixtureFile, EveryVariantDecodesToTheWrittenPixels)
{
    // Four members, one of each order, layout and plane-set body version;
    // the first built from pixels through the forward transform, the others
    // from chosen coefficients. Contents packets of both body versions.
    struct Variant {
        std::uint8_t order;
        std::uint8_t layout;
        std::uint8_t minor;
    };
    const Variant variants[] = {{1, 2, 1}, {5, 0, 0}, {5, 2, 0}, {1, 0, 1}};
    std::vector<PyrionPlane> pixels(1, PyrionPlane(61 * 47));
    std::mt19937 random(7);
    for (std::int32_t& v : pixels[0]) {
        v = static_cast<std::int32_t>(random() % 256);
    }
    for (std::int32_t contents : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "contents version " << contents);
        PyrionFixtureFile fixture;
        fixture.contentsVersion = contents;
        fixture.overviewImage = 2;
        std::uint32_t seed = 600;
        for (const Variant& v : variants) {
            PyrionFixtureImage image;
            if (fixture.images.empty()) {
                image.info.width = 61;
                image.info.height = 47;
                image.info.levels = 3;
                image.info.subblockSizeS = 8;
                image.info.planeCount = 1;
                image.info.bitPlanes = 32;
                ASSERT_EQ(image.info.computeBandLayout(), NV_SUCCESS);
                image.bands = forward53(image.info, pixels);
            } else {
                // The seed was already raised after the first image, so these use 601 to 603 and
                // get widths of 37, 38 and 39. Distortion values are stored only with body version
                // 0. Just the description and bands are taken over from the coded image.
                auto coded = codedImage(30 + static_cast<std::int32_t>(seed % 11), 25, 2, 8, 1, v.minor == 0, 0, seed);
                image.info.copyConstruct(coded->info);
                image.bands = coded->bands;
            }
            ++seed;
            image.order = v.order;
            image.layout = v.layout;
            image.planesetMinor = v.minor;
            image.xmp = {'x', 'm', 'p'};
            fixture.images.push_back(std::move(image));
        }
        auto file = streamOf(writePyrionFile(fixture));
        QV3PacketDB db;
        ASSERT_EQ(db.load(*file), NV_SUCCESS);
        // One contents packet and, for each of the four images, a header, a metadata and a
        // plane-set packet: 13 in all.
        ASSERT_EQ(db.size(), 1 + 3 * fixture.images.size());
        DBObject* object = nullptr;
        ASSERT_EQ(db.findObject(QV3PacketType(6, 0, 0, QV3PacketType::kAny, 255, 255), object), NV_SUCCESS);
        EXPECT_EQ(static_cast<QV3ContentsPacket*>(object)->getOverviewImage(), 2);
        for (std::uint32_t number = 1; number <= fixture.images.size(); ++number) {
            SCOPED_TRACE(testing::Message() << "image " << number);
            const PyrionFixtureImage& source = fixture.images[number - 1];
            ASSERT_EQ(db.findObject(QV3PacketType(1, QV3PacketType::kAny, QV3PacketType::kAny, number, 255, 255), object),
                      NV_SUCCESS);
            // A lookup that finds no single match still reports success and leaves the object
            // null, so the status alone does not show that the packet was found.
            ASSERT_NE(object, nullptr);
            // From here on decoding uses the description read from the file and not the one the
            // fixture was built from, so a header stored wrongly shows up in the pixels.
            const QV3ImageInfo& info = *static_cast<QV3HeaderPacket*>(object)->getImageInfo();
            EXPECT_EQ(info.width, source.info.width);
            EXPECT_EQ(info.distortionStored, source.info.distortionStored);
            ASSERT_EQ(db.findObject(QV3PacketType(2, 4, QV3PacketType::kAny, number, 255, 255), object), NV_SUCCESS);
            ASSERT_NE(object, nullptr);
            ASSERT_EQ(db.findObject(QV3PacketType(4, QV3PacketType::kAny, QV3PacketType::kAny, number, 255, 255), object),
                      NV_SUCCESS);
            ASSERT_NE(object, nullptr);
            const auto& planeset = *static_cast<QV3PlanesetPacket*>(object);
            EXPECT_EQ(planeset.getSubblockOrder(), source.order);
            EXPECT_EQ(planeset.getPlaneLayout(), source.layout);
            QV3FilePlaneStore store(info, QV3FilePlaneStore::kFull);
            // Plane data is read from the same stream the database was loaded from, at the
            // position the packet recorded, so that stream has to stay alive.
            std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(info, planeset, file.get(), false, true));
            ASSERT_NE(scanner, nullptr);
            ASSERT_EQ(store.load(*scanner, planeset.getPlaneDataPosition()), NV_SUCCESS);
            QV3FilePlaneStoreClient client(store, createPlaneReader(info, planeset, file.get(), false, true));
            DecodeBase base(info, client, nullptr, 4);
            const QV3Rect whole{0, 0, info.width - 1, info.height - 1};
            std::unique_ptr<PipelinedWaveletDecoder> decoder(
                PipelinedWaveletDecoder::create(whole, info.levels, info.height, info.width, 1, 0, info, base));
            ASSERT_NE(decoder, nullptr);
            ASSERT_EQ(decoder->begin(16, INT32_MIN, INT32_MAX), NV_SUCCESS);
            std::vector<std::int32_t> decoded(static_cast<std::size_t>(info.width) * info.height);
            std::int32_t* planes[] = {decoded.data()};
            ASSERT_EQ(decoder->getRows(0, info.height - 1, planes, info.width), NV_SUCCESS);
            if (number == 1) {
                // Only the first image began as pixels. For it the chain of forward transform,
                // coding, file and decoding must be lossless.
                EXPECT_EQ(decoded, pixels[0]);
            }
            // Images built from chosen coefficients have no original pixels, so the reference
            // inverse of those coefficients stands in for them.
            const Band reference = inverse53(source.info, source.bands, 0, info.levels, false);
            for (std::int32_t y = 0; y < info.height; ++y) {
                ASSERT_EQ(std::vector<std::int32_t>(decoded.begin() + y * info.width,
                                                    decoded.begin() + (y + 1) * info.width),
                          reference[y])
                    << "row " << y;
            }
        }
    }
}

TEST(PyrionFixtureFile, ForwardTransformInvertsExactly)
{
    std::mt19937 random(3);
    // The shapes cover the edges of the transform: a single pixel, odd sides, and 33 rows over six
    // levels, which halve as 17, 9, 5, 3, 2, 1.
    for (const auto& [w, h, levels] : {std::tuple{1, 1, 1}, std::tuple{2, 3, 1}, std::tuple{17, 9, 3},
                                       std::tuple{64, 33, 6}}) {
        QV3ImageInfo info;
        info.width = w;
        info.height = h;
        info.levels = static_cast<std::uint8_t>(levels);
        info.subblockSizeS = 8;
        info.planeCount = 2;
        info.bitPlanes = 32;
        ASSERT_EQ(info.computeBandLayout(), NV_SUCCESS);
        std::vector<PyrionPlane> planes(2, PyrionPlane(static_cast<std::size_t>(w) * h));
        for (auto& plane : planes) {
            for (auto& v : plane) {
                // Covers the whole signed 16-bit range, -32768 to 32767, so negative values pass
                // through the rounding of both directions.
                v = static_cast<std::int32_t>(random() % 65536) - 32768;
            }
        }
        const PyrionBands bands = forward53(info, planes);
        for (std::uint16_t p = 0; p < 2; ++p) {
            const Band rows = inverse53(info, bands, p, levels, false);
            for (std::int32_t y = 0; y < h; ++y) {
                ASSERT_EQ(rows[y], PyrionPlane(planes[p].begin() + y * w, planes[p].begin() + (y + 1) * w))
                    << w << "x" << h << " row " << y;
            }
        }
    }
}

TEST(QV3PlaneInfoTool, VisitsEveryBitplaneRecord)
{
    const auto image = codedImage(50, 30, 2, 8, 2, true, 0, 41);
    auto file = planesetFile(*image, 5, 2, 1);
    auto planeset = readPlaneset(*file);
    QV3FilePlaneStore store(image->info, QV3FilePlaneStore::kFull);
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(image->info, *planeset, file.get(), false, true));
    ASSERT_EQ(store.load(*scanner, planeset->getPlaneDataPosition()), NV_SUCCESS);
    QV3PlaneInfoTool tool;
    // The tool has no store or reader before init, and a walk is refused as a bad argument instead
    // of visiting nothing and succeeding.
    EXPECT_EQ(tool.visitBitplanes([](const QV3RecordKey&, const QV3SubblockBitplane&) { return NV_SUCCESS; }, false),
              PYRION_BAD_ARGUMENT);
    ASSERT_EQ(tool.init(store, createPlaneReader(image->info, *planeset, file.get(), false, true)), NV_SUCCESS);
    std::uint64_t visits = 0;
    std::uint64_t withData = 0;
    ASSERT_EQ(tool.visitBitplanes(
                  [&](const QV3RecordKey& key, const QV3SubblockBitplane& record) {
                      ++visits;
                      // The key passed to the visitor must lead to the same coded record, so a
                      // record reported under the wrong plane or bitplane fails here.
                      const QV3SubblockBitplane& coded =
                          image->subblocks[key.band][key.subblockNumber]->record(key.plane, key.bitplane);
                      EXPECT_EQ(record.hasData(), coded.hasData());
                      if (record.hasData()) {
                          ++withData;
                          EXPECT_EQ(record.length, coded.length);
                          EXPECT_EQ(record.distortion, coded.distortion);
                      }
                      return NV_SUCCESS;
                  },
                  false),
              NV_SUCCESS);
    // Bitplanes without data are visited too: 2 planes times 32 bitplanes for each subblock. Only
    // those with data count towards the record total stored in the packet.
    EXPECT_EQ(visits, image->info.subblockTotal * 2 * 32);
    EXPECT_EQ(withData, planeset->getRecordCount());
    // The visitor's first failure ends the walk.
    int calls = 0;
    EXPECT_EQ(tool.visitBitplanes(
                  [&](const QV3RecordKey&, const QV3SubblockBitplane&) { return ++calls == 40 ? NVI_INTERRUPTED : NV_SUCCESS; },
                  false),
              NVI_INTERRUPTED);
    // The fortieth call returns the interruption and there is no forty-first; the walk passes that
    // status on unchanged.
    EXPECT_EQ(calls, 40);
}
