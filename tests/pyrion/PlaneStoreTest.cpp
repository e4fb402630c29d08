#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "DecodeBase.h"
#include "NVISceneBuffer.h"
#include "PipelinedWaveletDecoder.h"
#include "NVIInterruptDelegate.h"
#include "NVIOStreamFunctions.h"
#include "PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "QV3ByteOrder.h"
#include "QV3ContentsPacket.h"
#include "QV3FilePlaneStore.h"
#include "QV3HeaderPacket.h"
#include "QV3MetadataPacket.h"
#include "QV3PacketDB.h"
#include "QV3PacketWriter.h"
#include "QV3FilePlaneWriter.h"
#include "QV3PlaneItems.h"
#include "QV3PlanesetPacket.h"
#include "QV3Subblock.h"
#include "QV3SubblockIter.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// A coded image: every subblock of every band, coded from random
// coefficients (some subblocks all zero), with the coefficients kept.
struct CodedImage {
    QV3ImageInfo info;
    std::vector<std::vector<std::unique_ptr<QV3Subblock>>> subblocks; // [band][number]
    std::vector<std::vector<std::vector<std::int32_t>>> values;       // [band][number] planes * S * S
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
    info.keyNumbersStored = keyWidth != 0;
    info.keyNumberWidth = keyWidth;
    EXPECT_EQ(info.computeBandLayout(), NV_SUCCESS);
    std::mt19937 random(seed);
    std::vector<float> table(257);
    buildDistortionTable(table.data());
    image->subblocks.resize(info.bandCount);
    image->values.resize(info.bandCount);
    for (std::uint32_t band = 0; band < info.bandCount; ++band) {
        const std::uint32_t count = info.band(band).subblockRows * info.band(band).subblockColumns;
        for (std::uint32_t n = 0; n < count; ++n) {
            auto sb = std::make_unique<QV3Subblock>();
            sb->setPlaneCount(planes);
            sb->setPosition(static_cast<std::uint8_t>(band), n, info);
            const std::size_t area = static_cast<std::size_t>(sb->getWidth()) * sb->getHeight();
            std::vector<std::int32_t> coefficients(area * planes, 0);
            const bool empty = random() % 4 == 0;
            for (auto& v : coefficients) {
                if (!empty && random() % 3 != 0) {
                    v = static_cast<std::int32_t>(random() % 2001) - 1000;
                }
            }
            std::vector<std::int32_t> work = coefficients;
            std::vector<std::int32_t*> rows;
            for (std::uint16_t p = 0; p < planes; ++p) {
                rows.push_back(work.data() + p * area);
            }
            table[0] = bandWeight(band);
            EXPECT_EQ(sb->encode(rows.data(), -1, 0, table.data(), false), NV_SUCCESS);
            for (std::uint16_t p = 0; p < planes; ++p) {
                for (int j = 0; j < 32; ++j) {
                    sb->record(p, j).keyNumber = keyWidth == 1 ? 0xA5u : 0x12345678u & ((keyWidth == 2) ? 0xFFFFu : ~0u);
                }
            }
            image->subblocks[band].push_back(std::move(sb));
            image->values[band].push_back(std::move(coefficients));
        }
    }
    return image;
}

struct Item {
    bool record;
    std::uint64_t number;
    const QV3SubblockBitplane* bits;
};

// The items of the plane data in the order, written independently of the
// library's plane writers.
std::vector<Item> itemsOf(const CodedImage& image, std::uint32_t order)
{
    std::unique_ptr<QV3SubblockIter> it(createSubblockIter(order));
    EXPECT_TRUE(it->init(image.info));
    it->reset();
    std::vector<Item> items;
    std::uint64_t run = 0;
    for (; !it->atEnd(); it->advance(1)) {
        const QV3Subblock& sb = *image.subblocks[it->band][it->subblockNumber];
        for (std::uint16_t p = 0; p < image.info.planeCount; ++p) {
            for (int j = 0; j < 32; ++j) {
                const QV3SubblockBitplane& record = sb.record(p, j);
                if (!record.hasData()) {
                    ++run;
                    continue;
                }
                if (run != 0) {
                    items.push_back({false, run, nullptr});
                    run = 0;
                }
                items.push_back({true, record.length, &record});
            }
        }
    }
    if (run != 0) {
        items.push_back({false, run, nullptr});
    }
    return items;
}

void writeHeader(NVIOStreamInf& stream, const Item& item, bool longForm)
{
    const bool raw = item.record && item.bits->isRaw();
    if (longForm) {
        ASSERT_TRUE(writeItemHeader(stream, item.record, raw, item.number));
    } else {
        ASSERT_TRUE(writeShortItemHeader(stream, item.record, raw, static_cast<std::uint32_t>(item.number)));
    }
}

void writeBytes(NVIOStreamInf& stream, const CodedImage& image, const QV3SubblockBitplane& record)
{
    if (image.info.distortionStored) {
        writeBigEndian16(stream, static_cast<std::uint16_t>(record.distortion));
    }
    if (image.info.keyNumbersStored) {
        writeBigEndianVarWidth(stream, image.info.keyNumberWidth, record.keyNumber);
    }
    stream.write(record.bytes, record.length);
}

// A plane-set packet (header and body) of the image at the stream's start.
std::unique_ptr<NVIODynamicMemStream> planesetFile(const CodedImage& image, std::uint32_t order, std::uint8_t layout,
                                                   std::uint8_t minor)
{
    auto stream = streamOf();
    QV3PacketType type(4, 0, 0, 1, 0, minor);
    std::int64_t lengthPosition = 0;
    EXPECT_EQ(type.write(*stream, lengthPosition), NV_SUCCESS);
    const std::int64_t bodyStart = stream->tell();
    const std::vector<Item> items = itemsOf(image, order);
    std::uint64_t records = 0;
    for (const Item& item : items) {
        records += item.record ? 1 : 0;
    }
    writeByte(*stream, static_cast<std::uint8_t>(order));
    writeByte(*stream, layout);
    writeUInt64BE(*stream, records);
    const bool longForm = minor == 1;
    if (layout == 0) {
        for (const Item& item : items) {
            writeHeader(*stream, item, longForm);
            if (item.record) {
                writeBytes(*stream, image, *item.bits);
            }
        }
    } else {
        const std::int64_t offsetAt = stream->tell();
        longForm ? writeUInt64BE(*stream, 0) : writeBigEndian32(*stream, 0);
        for (const Item& item : items) {
            if (item.record) {
                writeBytes(*stream, image, *item.bits);
            }
        }
        const std::int64_t itemsAt = stream->tell();
        for (const Item& item : items) {
            writeHeader(*stream, item, longForm);
        }
        const std::int64_t end = stream->tell();
        stream->seek(offsetAt, NVIOStreamInf::Start);
        if (longForm) {
            writeUInt64BE(*stream, static_cast<std::uint64_t>(itemsAt - bodyStart));
        } else {
            // Counted from the packet's first byte.
            writeBigEndian32(*stream, static_cast<std::uint32_t>(itemsAt));
        }
        stream->seek(end, NVIOStreamInf::Start);
    }
    const std::int64_t end = stream->tell();
    EXPECT_EQ(type.patchLength(*stream, lengthPosition, static_cast<std::uint64_t>(end - bodyStart)), NV_SUCCESS);
    stream->seek(0, NVIOStreamInf::Start);
    return stream;
}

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
void expectAllSubblocks(const CodedImage& image, NVIODynamicMemStream& file, std::int32_t model)
{
    file.seek(0, NVIOStreamInf::Start);
    auto planeset = readPlaneset(file);
    QV3FilePlaneStore store(image.info, model);
    std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(image.info, *planeset, &file, false, true));
    ASSERT_NE(scanner, nullptr);
    ASSERT_EQ(store.load(*scanner, planeset->getPlaneDataPosition()), NV_SUCCESS);
    QV3FilePlaneStoreClient client(store, createPlaneReader(image.info, *planeset, &file, false, true));
    for (std::uint32_t band = 0; band < image.info.bandCount; ++band) {
        for (std::uint32_t n = 0; n < image.subblocks[band].size(); ++n) {
            const QV3Subblock& original = *image.subblocks[band][n];
            QV3Subblock loaded;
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
                        ASSERT_EQ(std::vector<std::uint8_t>(a.bytes, a.bytes + a.length),
                                  std::vector<std::uint8_t>(b.bytes, b.bytes + b.length));
                        ASSERT_EQ(a.isRaw(), b.isRaw());
                        ASSERT_EQ(a.keyNumber, image.info.keyNumbersStored ? b.keyNumber : a.keyNumber);
                        if (image.info.distortionStored) {
                            ASSERT_EQ(a.distortion, b.distortion);
                        }
                    }
                }
            }
            EXPECT_EQ(client.hasSubblock(band, n), any);
            const std::size_t area = static_cast<std::size_t>(loaded.getWidth()) * loaded.getHeight();
            std::vector<std::int32_t> decoded(area * image.info.planeCount);
            std::vector<std::int32_t*> rows;
            for (std::uint16_t p = 0; p < image.info.planeCount; ++p) {
                rows.push_back(decoded.data() + p * area);
            }
            ASSERT_EQ(loaded.decode(rows.data(), loaded.getWidth(), 0, false), NV_SUCCESS);
            ASSERT_EQ(decoded, image.values[band][n]) << band << "/" << n;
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
    const Case cases[] = {{1, 0, 1, true, 0}, {1, 2, 1, true, 2}, {1, 2, 0, false, 0}, {5, 0, 0, false, 1},
                          {5, 2, 1, true, 4}, {1, 0, 0, true, 0}};
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << c.order << " layout " << int(c.layout) << " minor "
                                        << int(c.minor));
        const auto image = codedImage(75, 41, 2, 8, 2, c.distortion, c.keyWidth, seed++);
        auto file = planesetFile(*image, c.order, c.layout, c.minor);
        {
            SCOPED_TRACE("full");
            expectAllSubblocks(*image, *file, QV3FilePlaneStore::kFull);
        }
        if (c.layout == 2) {
            SCOPED_TRACE("partial");
            expectAllSubblocks(*image, *file, QV3FilePlaneStore::kPartial);
        }
    }
}

TEST(QV3PlaneStore, LibraryWritersProduceTheSameItems)
{
    const auto image = codedImage(40, 24, 1, 8, 1, true, 0, 9);
    for (std::uint8_t layout : {0, 2}) {
        const auto expected = planesetFile(*image, 1, layout, 1);
        auto stream = streamOf();
        QV3PacketType type(4, 0, 0, 1, 0, 1);
        std::int64_t lengthPosition = 0;
        ASSERT_EQ(type.write(*stream, lengthPosition), NV_SUCCESS);
        const std::int64_t bodyStart = stream->tell();
        auto scratch = streamOf();
        std::unique_ptr<QV3FilePlaneWriter> writer;
        if (layout == 0) {
            writer = std::make_unique<QV3InterleavedPlaneWriter>(1, *stream, true, 0);
        } else {
            writer = std::make_unique<QV3DataFirstPlaneWriter>(1, *stream, *scratch, true, 0);
        }
        ASSERT_EQ(writer->begin(), NV_SUCCESS);
        std::unique_ptr<QV3SubblockIter> it(createSubblockIter(1));
        ASSERT_TRUE(it->init(image->info));
        for (it->reset(); !it->atEnd(); it->advance(1)) {
            ASSERT_EQ(writer->writeSubblock(*image->subblocks[it->band][it->subblockNumber]), NV_SUCCESS);
        }
        ASSERT_EQ(writer->finish(), NV_SUCCESS);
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
    ASSERT_EQ(partial.load(*reader, planeset->getPlaneDataPosition()), NV_SUCCESS);
    for (std::uint32_t band = 0; band < image->info.bandCount; ++band) {
        const QV3BandInfo& b = image->info.band(band);
        for (std::uint32_t n = 0; n < b.subblockRows * b.subblockColumns; ++n) {
            ASSERT_EQ(full.getTable()->hasSubblock(band, n), partial.getTable()->hasSubblock(band, n));
        }
        for (std::uint32_t row = 0; row < b.subblockRows; ++row) {
            const std::uint32_t first = row * b.subblockColumns;
            EXPECT_EQ(full.getTable()->countSubblocksInRange(band, first + 1, first + b.subblockColumns - 1),
                      partial.getTable()->countSubblocksInRange(band, first + 1, first + b.subblockColumns - 1));
        }
        EXPECT_EQ(partial.getTable()->countSubblocksInRange(band, 4, 2), 0u);
    }
    // Lookups along a row, in both directions, find what the full table finds.
    std::unique_ptr<QV3FilePlaneReader> walker(createPlaneReader(image->info, *planeset, file.get(), false, true));
    for (int pass = 0; pass < 2; ++pass) {
        const std::uint32_t columns = image->info.band(4).subblockColumns;
        for (std::uint32_t k = 0; k < columns; ++k) {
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
            if (foundFull) {
                EXPECT_EQ(a.plane, b.plane);
                EXPECT_EQ(a.bitplane, b.bitplane);
                EXPECT_EQ(ab, bb);
                EXPECT_EQ(ah, bh);
            }
        }
    }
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
            QV3FilePlaneStore store(image->info, QV3FilePlaneStore::kFull);
            std::unique_ptr<QV3FilePlaneReader> reader(
                createPlaneReader(image->info, planeset, stream.get(), false, true));
            EXPECT_NE(store.load(*reader, planeset.getPlaneDataPosition()), NV_SUCCESS) << cut;
        }
    }
    // A store refuses subblocks beyond the description.
    QV3FilePlaneStore store(image->info, QV3FilePlaneStore::kFull);
    QV3RecordKey key;
    key.band = 9;
    key.subblockNumber = 0;
    EXPECT_EQ(store.addRecordPosition(key, 0, 0), PYRION_CORRUPT_FILE);
}

namespace {

// The coefficients of a whole band row as the coded image holds them.
std::vector<std::int32_t> expectedRow(const CodedImage& image, std::uint32_t band, std::int32_t y, std::uint16_t plane)
{
    const QV3BandInfo& b = image.info.band(band);
    const std::int32_t s = image.info.subblockSizeS;
    std::vector<std::int32_t> row(b.width);
    for (std::int32_t x = 0; x < b.width; ++x) {
        const std::uint32_t n = image.info.subblockIndex(band, static_cast<std::uint32_t>(y / s),
                                                         static_cast<std::uint32_t>(x / s));
        const QV3Subblock& sb = *image.subblocks[band][n];
        const std::size_t area = static_cast<std::size_t>(sb.getWidth()) * sb.getHeight();
        row[x] = image.values[band][n][plane * area + static_cast<std::size_t>(y % s) * sb.getWidth() + x % s];
    }
    return row;
}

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
    // A subblock row of the finest HH band without any records.
    const QV3BandInfo& hh = image->info.band(8);
    for (std::uint32_t c = 0; c < hh.subblockColumns; ++c) {
        const std::uint32_t n = image->info.subblockIndex(8, 1, c);
        image->subblocks[8][n]->clearBitplanes();
        std::fill(image->values[8][n].begin(), image->values[8][n].end(), 0);
    }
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
                    std::int32_t* rows[2] = {nullptr, nullptr};
                    const int readsBefore = stream.reads;
                    ASSERT_EQ(decoder.decodeSubblockRow(rows, band, y, 0, b.width - 1), NV_SUCCESS);
                    if (band == 8 && y / 8 == 1) {
                        EXPECT_EQ(stream.reads, readsBefore);
                    }
                    for (std::uint16_t p = 0; p < 2; ++p) {
                        ASSERT_EQ(std::vector<std::int32_t>(rows[p], rows[p] + b.width), expectedRow(*image, band, y, p))
                            << "band " << band << " row " << y << " threads " << threads;
                    }
                    // A part of the row from the held strip.
                    if (b.width > 10) {
                        ASSERT_EQ(decoder.decodeSubblockRow(rows, band, y, 9, 10), NV_SUCCESS);
                        EXPECT_EQ(rows[0][0], expectedRow(*image, band, y, 0)[9]);
                    }
                }
            }
            std::int32_t* untouched[2] = {nullptr, nullptr};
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
        QV3FilePlaneStoreClient client(store, createPlaneReader(image->info, *planeset, file.get(), false, true));
        CountingInterrupt interrupt;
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

using Band = std::vector<std::vector<std::int32_t>>; // [row][column]

Band bandOf(const CodedImage& image, std::uint32_t band, std::uint16_t plane)
{
    Band rows(image.info.band(band).height);
    for (std::int32_t y = 0; y < image.info.band(band).height; ++y) {
        rows[y] = expectedRow(image, band, y, plane);
    }
    return rows;
}

std::int64_t divideHalfEven(std::int64_t s, int d)
{
    // Division rounded to nearest with ties to even, written plainly.
    std::int64_t q = s >= 0 ? s / d : -((-s + d - 1) / d);
    const std::int64_t r = s - q * d;
    if (2 * r > d || (2 * r == d && (q & 1) != 0)) {
        ++q;
    }
    return q;
}

// The one-dimensional inverse on an interleaved sequence, extended
// symmetrically before lifting.
std::vector<std::int32_t> inverseLine(const std::vector<std::int32_t>& low, const std::vector<std::int32_t>& high)
{
    const int n = static_cast<int>(low.size() + high.size());
    std::vector<std::int64_t> x(n + 2);
    auto at = [n](int p) {
        while (p < 0 || p >= n) {
            p = p < 0 ? -p : 2 * (n - 1) - p;
        }
        return p;
    };
    if (n == 1) {
        return {low[0]};
    }
    std::vector<std::int32_t> out(n);
    for (int p = 0; p < n; p += 2) {
        out[p] = static_cast<std::int32_t>(low[p / 2] - divideHalfEven(std::int64_t{high[at(p - 1) / 2]} + high[at(p + 1) / 2], 4));
    }
    for (int p = 1; p < n; p += 2) {
        out[p] = static_cast<std::int32_t>(high[p / 2] + divideHalfEven(std::int64_t{out[p - 1]} + out[at(p + 1)], 2));
    }
    return out;
}

// The whole-image inverse of a levels, with band 4a + 1 added when levels
// are left out.
Band referenceInverse(const CodedImage& image, std::uint16_t plane, int a, bool addResidual)
{
    Band low = bandOf(image, 0, plane);
    for (int g = 1; g <= a; ++g) {
        const Band residual = bandOf(image, 4 * g - 3, plane);
        const Band hl = bandOf(image, 4 * g - 2, plane);
        const Band lh = bandOf(image, 4 * g - 1, plane);
        const Band hh = bandOf(image, 4 * g, plane);
        for (std::size_t y = 0; y < low.size(); ++y) {
            for (std::size_t x = 0; x < low[y].size(); ++x) {
                low[y][x] += residual[y][x];
            }
        }
        const int h = static_cast<int>(low.size() + lh.size());
        const int wl = static_cast<int>(low[0].size());
        const int wh = hl.empty() ? 0 : static_cast<int>(hl[0].size());
        Band lowCols(h, std::vector<std::int32_t>(wl));
        Band highCols(h, std::vector<std::int32_t>(wh));
        for (int x = 0; x < wl; ++x) {
            std::vector<std::int32_t> l(low.size()), hi(lh.size());
            for (std::size_t y = 0; y < low.size(); ++y) l[y] = low[y][x];
            for (std::size_t y = 0; y < lh.size(); ++y) hi[y] = lh[y][x];
            const auto column = inverseLine(l, hi);
            for (int y = 0; y < h; ++y) lowCols[y][x] = column[y];
        }
        for (int x = 0; x < wh; ++x) {
            std::vector<std::int32_t> l(hl.size()), hi(hh.size());
            for (std::size_t y = 0; y < hl.size(); ++y) l[y] = hl[y][x];
            for (std::size_t y = 0; y < hh.size(); ++y) hi[y] = hh[y][x];
            const auto column = inverseLine(l, hi);
            for (int y = 0; y < h; ++y) highCols[y][x] = column[y];
        }
        Band out(h);
        for (int y = 0; y < h; ++y) {
            out[y] = inverseLine(lowCols[y], highCols[y]);
        }
        low = std::move(out);
    }
    if (addResidual) {
        const Band residual = bandOf(image, 4 * a + 1, plane);
        for (std::size_t y = 0; y < low.size(); ++y) {
            for (std::size_t x = 0; x < low[y].size(); ++x) {
                low[y][x] += residual[y][x];
            }
        }
    }
    return low;
}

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
    qv3Inverse53Line(low, 3, high, 3, out);
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 6), (std::vector<std::int32_t>{3, 7, 1, 8, 2, 9}));
    const std::int32_t low2[] = {3, 2, 3};
    const std::int32_t high2[] = {-3, -3};
    std::int32_t out2[5];
    qv3Inverse53Line(low2, 3, high2, 2, out2);
    EXPECT_EQ(std::vector<std::int32_t>(out2, out2 + 5), (std::vector<std::int32_t>{5, 1, 4, 1, 5}));
    EXPECT_EQ(inverseLine({5, 4, 5}, {5, 6, 7}), (std::vector<std::int32_t>{3, 7, 1, 8, 2, 9}));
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
        const int offset = static_cast<int>(random() % 2) == 0 ? 0 : std::min<int>(1, levels - 1);
        const int a = levels - offset;
        const Band reference = referenceInverse(*image, 0, a, offset > 0);
        const std::int32_t h = static_cast<std::int32_t>(reference.size());
        const std::int32_t w = static_cast<std::int32_t>(reference[0].size());
        if (w <= 2 || h <= 2) {
            continue;
        }
        for (int region = 0; region < 4; ++region) {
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
                ASSERT_EQ(decoder->begin(16, INT32_MIN, INT32_MAX), NV_SUCCESS);
                const std::int32_t rw = r.x1 - r.x0 + 1;
                // Strips of odd height.
                for (std::int32_t t0 = r.y0; t0 <= r.y1; t0 += 3) {
                    const std::int32_t t1 = std::min(t0 + 2, r.y1);
                    std::vector<std::int32_t> rows(static_cast<std::size_t>(rw) * (t1 - t0 + 1));
                    std::int32_t* planes[] = {rows.data()};
                    ASSERT_EQ(decoder->getRows(t0, t1, planes, rw), NV_SUCCESS);
                    for (std::int32_t y = t0; y <= t1; ++y) {
                        for (std::int32_t x = r.x0; x <= r.x1; ++x) {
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
    EXPECT_GE(checked, 80);
}

TEST(PipelinedWaveletDecoder, RefusedShapesAndClampedOutput)
{
    auto image = codedImage(40, 30, 2, 8, 1, false, 0, 77);
    Decoding decoding(*image, 1);
    const QV3Rect whole{0, 0, 39, 29};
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
    range.scale = 0.5f;
    range.offset = -2.0f;
    ASSERT_EQ(image->info.setPlaneRanges(&range, false), NV_SUCCESS);
    for (NVIDataType type : {NVIDataType{3}, NVIDataType{NVI_FLOAT32}}) {
        Decoding again(*image, 2);
        std::unique_ptr<PipelinedWaveletDecoder> strip(
            PipelinedWaveletDecoder::create(whole, 2, 30, 40, 1, 0, image->info, *again.base));
        ASSERT_EQ(strip->begin(4, -100, 600), NV_SUCCESS);
        NVISceneBuffer out(NVIPixel(NVI_CS_GRAYSCALE, 1, type), 40, 3);
        ASSERT_EQ(strip->decodeStrip(0, 2, out), NV_SUCCESS);
        for (int x = 0; x < 40; ++x) {
            if (type == 3) {
                EXPECT_EQ(static_cast<const std::uint16_t*>(out.getBandData(0))[40 + x],
                          static_cast<std::uint16_t>(std::clamp(reference[1][x], -100, 600)));
            } else {
                EXPECT_EQ(static_cast<const float*>(out.getBandData(0))[40 + x],
                          static_cast<float>(reference[1][x]) * 0.5f - 2.0f);
            }
        }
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
    EXPECT_EQ(QV3FilePlaneStore::estimateMemory(info, 3000),
              static_cast<std::uint64_t>(8.0 * 32 * 3 * info.subblockTotal + 3.4 * 3000 / 3) + 11814);
    unsetenv("NV_QV3_MEMORY_MODEL");
    EXPECT_EQ(QV3FilePlaneStore::resolveMemoryModel(4, 1000, 1, 2, 0), QV3FilePlaneStore::kFull);
    EXPECT_EQ(QV3FilePlaneStore::resolveMemoryModel(4, 0x10000000u, 1, 2, 0), QV3FilePlaneStore::kPartial);
    // Partial needs data-first plane data in pipeline order.
    EXPECT_EQ(QV3FilePlaneStore::resolveMemoryModel(3, 0, 1, 0, 0), QV3FilePlaneStore::kFull);
    EXPECT_EQ(QV3FilePlaneStore::resolveMemoryModel(3, 0, 5, 2, 0), QV3FilePlaneStore::kFull);
    struct Case {
        const char* value;
        std::int32_t model;
    };
    for (const Case& c : {Case{"partial", 3}, Case{"partialX", 3}, Case{"full", 2}, Case{"Full", 4},
                          Case{"default", 2}, Case{"other", 4}}) {
        setenv("NV_QV3_MEMORY_MODEL", c.value, 1);
        // A constructed model of 4 with a small estimate resolves to full.
        const std::int32_t resolved = QV3FilePlaneStore::resolveMemoryModel(4, 1000, 1, 2, 0);
        EXPECT_EQ(resolved, c.model == 4 ? QV3FilePlaneStore::kFull : c.model) << c.value;
    }
    unsetenv("NV_QV3_MEMORY_MODEL");
}

namespace {

// A plane-set packet that writes the coded subblocks of an image.
class FixturePlaneset : public QV3PlanesetPacket {
public:
    FixturePlaneset(const CodedImage& image, std::uint32_t imageNumber, std::uint32_t order)
        : QV3PlanesetPacket(QV3PacketType(4, 0, 0, imageNumber, 0, 1)), m_image(image), m_order(order)
    {
    }
    NVStatus writePlaneData(std::int64_t) override
    {
        std::unique_ptr<QV3SubblockIter> it(createSubblockIter(m_order));
        if (!it->init(m_image.info)) {
            return PYRION_BAD_ARGUMENT;
        }
        for (it->reset(); !it->atEnd(); it->advance(1)) {
            const NVStatus status = m_planeWriter->writeSubblock(*m_image.subblocks[it->band][it->subblockNumber]);
            if (status != NV_SUCCESS) {
                return status;
            }
        }
        return NV_SUCCESS;
    }

private:
    const CodedImage& m_image;
    std::uint32_t m_order;
};

} // namespace

TEST(PyrionFixtureFile, ContainerOfTwoImagesDecodes)
{
    // Two member images with header, metadata and plane-set packets, and a
    // contents packet naming the second as the overview.
    auto first = codedImage(70, 50, 3, 8, 1, false, 0, 501);
    auto second = codedImage(35, 25, 2, 8, 1, true, 0, 502);
    first->info.imageNumber = 1;
    second->info.imageNumber = 2;
    auto file = streamOf();
    QV3FilePacketWriter writer(*file, QV3Version::qv4Version(), true);
    ASSERT_EQ(writer.begin(), NV_SUCCESS);
    QV3ContentsPacket contents(QV3PacketType(6, 0, 0, 0, 0, 0), nullptr);
    contents.setOverviewImage(2);
    ASSERT_EQ(QV3PacketWriter::writePacket(*file, contents), NV_SUCCESS);
    std::uint32_t number = 1;
    for (CodedImage* image : {first.get(), second.get()}) {
        QV3HeaderPacket header(QV3HeaderPacket::makeType(number, image->info));
        header.setImageInfo(&image->info, false);
        ASSERT_EQ(writer.writeHeaderPacket(header), NV_SUCCESS);
        auto metadata = std::make_unique<QV3MetadataPacket>(QV3PacketType(2, 4, 0, number, 0, 0));
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(3));
        std::copy_n("xmp", 3, bytes);
        metadata->setData(bytes, 3);
        ASSERT_EQ(writer.writeMetadataPacket(*metadata), NV_SUCCESS);
        const std::uint32_t order = number == 1 ? 1 : 5;
        FixturePlaneset planeset(*image, number, order);
        auto scratch = streamOf();
        std::unique_ptr<QV3FilePlaneWriter> planeWriter;
        if (number == 1) {
            planeWriter = std::make_unique<QV3DataFirstPlaneWriter>(order, *file, *scratch, false, 0);
        } else {
            planeWriter = std::make_unique<QV3InterleavedPlaneWriter>(order, *file, true, 0);
        }
        planeset.setPlaneWriter(planeWriter.get());
        ASSERT_EQ(writer.writePlanesetPacket(planeset), NV_SUCCESS);
        ++number;
    }
    ASSERT_EQ(writer.finish(), NV_SUCCESS);

    file->seek(0, NVIOStreamInf::Start);
    QV3PacketDB db;
    ASSERT_EQ(db.load(*file), NV_SUCCESS);
    ASSERT_EQ(db.size(), 7u);
    DBObject* object = nullptr;
    ASSERT_EQ(db.findObject(QV3PacketType(6, 0, 0, QV3PacketType::kAny, 255, 255), object), NV_SUCCESS);
    EXPECT_EQ(static_cast<QV3ContentsPacket*>(object)->getOverviewImage(), 2);
    for (std::uint32_t image = 1; image <= 2; ++image) {
        const CodedImage& source = image == 1 ? *first : *second;
        ASSERT_EQ(db.findObject(QV3PacketType(1, QV3PacketType::kAny, QV3PacketType::kAny, image, 255, 255), object),
                  NV_SUCCESS);
        ASSERT_NE(object, nullptr);
        const QV3ImageInfo& info = *static_cast<QV3HeaderPacket*>(object)->getImageInfo();
        EXPECT_EQ(info.width, source.info.width);
        EXPECT_EQ(info.distortionStored, source.info.distortionStored);
        ASSERT_EQ(db.findObject(QV3PacketType(4, QV3PacketType::kAny, QV3PacketType::kAny, image, 255, 255), object),
                  NV_SUCCESS);
        ASSERT_NE(object, nullptr);
        const auto& planeset = *static_cast<QV3PlanesetPacket*>(object);
        EXPECT_EQ(planeset.getRecordCount() > 0, true);
        QV3FilePlaneStore store(info, QV3FilePlaneStore::kFull);
        std::unique_ptr<QV3FilePlaneReader> scanner(createPlaneReader(info, planeset, file.get(), false, true));
        ASSERT_EQ(store.load(*scanner, planeset.getPlaneDataPosition()), NV_SUCCESS);
        QV3FilePlaneStoreClient client(store, createPlaneReader(info, planeset, file.get(), false, true));
        DecodeBase base(info, client, nullptr, 4);
        const QV3Rect whole{0, 0, info.width - 1, info.height - 1};
        std::unique_ptr<PipelinedWaveletDecoder> decoder(
            PipelinedWaveletDecoder::create(whole, info.levels, info.height, info.width, 1, 0, info, base));
        ASSERT_NE(decoder, nullptr);
        ASSERT_EQ(decoder->begin(16, INT32_MIN, INT32_MAX), NV_SUCCESS);
        std::vector<std::int32_t> pixels(static_cast<std::size_t>(info.width) * info.height);
        std::int32_t* planes[] = {pixels.data()};
        ASSERT_EQ(decoder->getRows(0, info.height - 1, planes, info.width), NV_SUCCESS);
        const Band reference = referenceInverse(source, 0, info.levels, false);
        for (std::int32_t y = 0; y < info.height; ++y) {
            ASSERT_EQ(std::vector<std::int32_t>(pixels.begin() + y * info.width, pixels.begin() + (y + 1) * info.width),
                      reference[y])
                << "image " << image << " row " << y;
        }
    }
}
