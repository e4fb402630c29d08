#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <vector>

#include "pyrion/wavelet/DecodeBase.h"
#include "pipeline/NVIMaskSource.h"
#include "pipeline/NVIRunListBuilder.h"
#include "pipeline/NVIScene.h"
#include "pipeline/NVISceneBuffer.h"
#include "pyrion/wavelet/PipelinedWaveletDecoder.h"
#include "PyrionAreaSupport.h"
#include "pyrion/readers/PyrionImageReader.h"
#include "pyrion/container/PyrionStatus.h"
#include "PyrionTestSupport.h"
#include "pyrion/writer/QV3EncoderTool.h"
#include "pyrion/coding/QV3FilePlaneWriter.h"
#include "pyrion/writer/QV3OptAlg.h"
#include "pyrion/coding/QV3FilePlaneStore.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3PacketDB.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/coding/QV3SubblockLocator.h"
#include "TestPipeline.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

constexpr std::int32_t kWidth = 200;
constexpr std::int32_t kHeight = 176;
// Small subblocks follow the area closely, so that few of them are covered
// only partly.
constexpr std::uint32_t kBlockSize = 16;

struct Source {
    Source() : reader(new TestImageReader(kWidth, kHeight, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), hashedTexture)) {}
    ~Source() { reader->release(); }
    TestImageReader* reader;
};

// PSNR of the decoded pixels inside the rectangle (inside) or outside it.
double psnr(const std::vector<std::int32_t>& pixels, const QV3Rect& r, bool inside)
{
    double sum = 0.0;
    std::int64_t count = 0;
    for (std::int32_t y = 0; y < kHeight; ++y) {
        for (std::int32_t x = 0; x < kWidth; ++x) {
            const bool in = x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1;
            if (in != inside) {
                continue;
            }
            const double d = pixels[static_cast<std::size_t>(y) * kWidth + x] - hashedTexture(0, x, y);
            sum += d * d;
            ++count;
        }
    }
    return sum == 0.0 ? 999.0 : 10.0 * std::log10(255.0 * 255.0 * count / sum);
}

enum class Area { None, Rect, Mask };

struct Encoding {
    std::int64_t bytes = 0;
    std::vector<std::int32_t> pixels;
};

// Optimizer 0 stands for one group of bands with the target as its size.
Encoding encodeWith(Area area, const QV3Rect& rect, std::int64_t target, std::int64_t areaTarget,
                    std::uint32_t optimizer, std::uint32_t blockSize = kBlockSize)
{
    Encoding result;
    Source source;
    QV3EncoderTool tool;
    EXPECT_EQ(tool.setup(*source.reader, nullptr, nullptr, nullptr, 2), NV_SUCCESS);
    EXPECT_TRUE(tool.setBlockSize(blockSize));
    const std::uint16_t map[1] = {0};
    const std::int64_t wholeGroup[1] = {target};
    const std::int64_t areaGroup[1] = {areaTarget};
    if (optimizer == 0) {
        EXPECT_EQ(tool.setBandGroups(1, map, wholeGroup), NV_SUCCESS);
    } else {
        EXPECT_TRUE(tool.setOptimizerType(optimizer));
        EXPECT_TRUE(tool.setTargetSize(target, true));
    }
    const std::uint8_t levels = tool.getImageInfo().levels;
    if (area == Area::Rect) {
        EXPECT_EQ(tool.setAOIRect(rect, 0, levels, 1.0f), NV_SUCCESS);
    } else if (area == Area::Mask) {
        auto* mask = new RectMaskSource(rect);
        EXPECT_EQ(tool.setAOIMask(*mask, 0, levels, 1.0f), NV_SUCCESS);
        mask->release();
    }
    if (area != Area::None && optimizer == 0) {
        EXPECT_EQ(tool.setAOIBandGroups(1, map, areaGroup), NV_SUCCESS);
    } else if (area != Area::None) {
        EXPECT_TRUE(tool.setAOITargetSize(areaTarget, true));
    }
    auto out = streamOf();
    EXPECT_EQ(tool.encodeToStream(*out, true), NV_SUCCESS);
    result.bytes = out->getSize();
    EXPECT_EQ(decodeContainer(*out, result.pixels), NV_SUCCESS);
    return result;
}

TEST(QV3OptAlgROI, AreaGetsHigherQualityWithinTheBudget)
{
    // Whole-image and area targets are the same figure; the area is about a
    // tenth of the image and away from the borders.
    const QV3Rect rect{64, 48, 127, 111};
    constexpr std::int64_t kTarget = 4000;
    const Encoding plain = encodeWith(Area::None, rect, kTarget, 0, 2);
    EXPECT_LE(plain.bytes, kTarget);
    struct Case {
        Area area;
        std::uint32_t optimizer; // one pass turns into two pass with an area
    };
    for (const Case& c : {Case{Area::Rect, 1}, Case{Area::Rect, 2}, Case{Area::Mask, 2}}) {
        SCOPED_TRACE(testing::Message() << (c.area == Area::Rect ? "rect" : "mask") << " optimizer " << c.optimizer);
        const Encoding roi = encodeWith(c.area, rect, kTarget, kTarget, c.optimizer);
        const double in = psnr(roi.pixels, rect, true);
        const double out = psnr(roi.pixels, rect, false);
        EXPECT_GT(in, out + 3.0);
        // The area is better than the same target gives it without an area,
        // and the surround is no better than it was.
        EXPECT_GT(in, psnr(plain.pixels, rect, true) + 3.0);
        EXPECT_LE(out, psnr(plain.pixels, rect, false) + 0.5);
        // The whole image's budget outside the area and the area's inside
        // it: the file stays within both together.
        EXPECT_LE(roi.bytes, 2 * kTarget);
        EXPECT_GT(roi.bytes, kTarget);
    }
}

TEST(QV3OptAlgROI, FileStaysWithinBothBudgets)
{
    // Partly covered subblocks are coded again from both versions after the
    // budgets are spent; the larger the subblocks, the more of them and the
    // more bytes that takes. The file still never passes the two targets
    // together, comes close to them, and keeps the area ahead: with one or
    // two passes asked for (both become two), and with band groups.
    const QV3Rect rect{64, 48, 127, 111};
    struct Targets {
        std::int64_t whole;
        std::int64_t area;
    };
    for (std::uint32_t blockSize : {16u, 32u, 64u}) {
        for (Area area : {Area::Rect, Area::Mask}) {
            for (std::uint32_t optimizer : {0u, 1u, 2u}) {
                if (optimizer == 0 && area == Area::Mask) {
                    continue;
                }
                for (const Targets& t : {Targets{1500, 1500}, Targets{4000, 4000}, Targets{6000, 2500}}) {
                    SCOPED_TRACE(testing::Message() << "block " << blockSize << (area == Area::Rect ? " rect" : " mask")
                                                    << (optimizer == 0 ? " groups" : " optimizer ") << optimizer << " targets " << t.whole << "/"
                                                    << t.area);
                    const Encoding roi = encodeWith(area, rect, t.whole, t.area, optimizer, blockSize);
                    EXPECT_LE(roi.bytes, t.whole + t.area);
                    EXPECT_GT(roi.bytes, (t.whole + t.area) * 85 / 100);
                    EXPECT_GT(psnr(roi.pixels, rect, true), psnr(roi.pixels, rect, false) + 3.0);
                }
            }
        }
    }
}

TEST(QV3OptAlgROI, LosslessAreaInsideALossySurround)
{
    // No area target: the area algorithm is lossless, the area exact where
    // no surrounding subblock reaches into it.
    const QV3Rect rect{64, 48, 127, 111};
    const Encoding roi = encodeWith(Area::Rect, rect, 3000, 0, 2);
    const QV3Rect core{72, 56, 119, 103};
    EXPECT_EQ(psnr(roi.pixels, core, true), 999.0);
    EXPECT_LT(psnr(roi.pixels, rect, false), 60.0);
}

TEST(QV3OptAlgROI, AreaOptionsAreChecked)
{
    Source source;
    QV3EncoderTool tool;
    ASSERT_EQ(tool.setup(*source.reader, nullptr, nullptr, nullptr, 1), NV_SUCCESS);
    const std::uint8_t levels = tool.getImageInfo().levels;
    const std::uint16_t map[1] = {0};
    const std::int64_t sizes[1] = {1000};
    // Nothing for the area before it exists.
    EXPECT_FALSE(tool.setAOITargetSize(1000, true));
    EXPECT_FALSE(tool.setAOIQuality(0.5));
    EXPECT_EQ(tool.setAOIBandGroups(1, map, sizes), PYRION_BAD_CONTEXT);
    EXPECT_EQ(tool.getAOISettings(), nullptr);

    struct Refused {
        QV3Rect rect;
        std::uint8_t first;
        std::uint8_t last;
        float weight;
    };
    for (const Refused& r : {Refused{{10, 10, 20, 20}, 0, levels, -1.0f},
                             Refused{{10, 10, kWidth, 20}, 0, levels, 1.0f},
                             Refused{{-1, 10, 20, 20}, 0, levels, 1.0f},
                             Refused{{20, 10, 10, 20}, 0, levels, 1.0f},
                             Refused{{10, 10, 20, 20}, 0, static_cast<std::uint8_t>(levels + 1), 1.0f},
                             Refused{{10, 10, 20, 20}, 2, 1, 1.0f}}) {
        EXPECT_EQ(tool.setAOIRect(r.rect, r.first, r.last, r.weight), PYRION_BAD_ARGUMENT)
            << r.rect.x0 << "," << r.rect.y0 << "," << r.rect.x1 << "," << r.rect.y1 << " levels " << int(r.first)
            << ".." << int(r.last) << " weight " << r.weight;
    }

    auto* failing = new FailingMaskSource;
    EXPECT_EQ(tool.setAOIMask(*failing, 0, levels, 1.0f), PYRION_READ_ERROR);
    EXPECT_EQ(tool.getAOISettings(), nullptr);
    failing->release();

    ASSERT_EQ(tool.setAOIRect({10, 10, 20, 20}, 0, levels, 1.0f), NV_SUCCESS);
    const QV3EncoderSettings* area = tool.getAOISettings();
    ASSERT_NE(area, nullptr);
    EXPECT_NE(area->areaLocator, nullptr);
    EXPECT_TRUE(area->areaDiffers);
    EXPECT_TRUE(tool.setAOITargetSize(1000, true));
    EXPECT_EQ(area->targetSize, 1000);
    EXPECT_TRUE(tool.setAOIQuality(0.5));
    const std::uint16_t badMap[1] = {1};
    EXPECT_EQ(tool.setAOIBandGroups(1, badMap, sizes), PYRION_BAD_ARGUMENT);
    EXPECT_EQ(tool.setAOIBandGroups(1, map, sizes), NV_SUCCESS);
    // The layout the area was located on stays; options that do not touch
    // it reach the area too.
    EXPECT_FALSE(tool.setBlockSize(32));
    EXPECT_FALSE(tool.setLevels(1));
    EXPECT_TRUE(tool.setOptimizerType(2));
    EXPECT_TRUE(area->twoPass);
    tool.setSharpness(0.5f);
    EXPECT_EQ(area->sharpness, 0.5f);
    EXPECT_TRUE(tool.setValueRange(0, 200));
    EXPECT_EQ(area->info.valueMaximum, 200);
    // The whole image as the area needs no locator.
    ASSERT_EQ(tool.setAOIRect({0, 0, kWidth - 1, kHeight - 1}, 0, levels, 1.0f), NV_SUCCESS);
    EXPECT_EQ(tool.getAOISettings()->areaLocator, nullptr);
    // The whole-image settings are untouched by the area's.
    EXPECT_EQ(tool.getSettings()->targetSize, 0);
    EXPECT_EQ(tool.getSettings()->groupCount, 0);
}

// ---- mask value

// Values between 60 and 187: an offset of a few dozen neither clips at 0 nor
// at 255.
double midTexture(std::uint16_t, std::uint32_t x, std::uint32_t y)
{
    std::uint32_t h = x * 73856093u ^ y * 19349663u;
    h = (h ^ (h >> 13)) * 0x5bd1e995u;
    return static_cast<double>(60 + (x * 3 + y * 2) % 64 + (h >> 26));
}

// The whole image through the Pyrion reader.
NVStatus readThroughReader(const NVIODynamicMemStream& file, std::vector<std::int32_t>& pixels)
{
    const TemporaryFile written(file.getData(), file.getSize());
    NVStatus status = written.path().empty() ? PYRION_WRITE_ERROR : NV_SUCCESS;
    if (status == NV_SUCCESS) {
        PyrionImageReader* reader = PyrionImageReader::create();
        status = reader->initialize(NVFileSpec(written.path().c_str(), NVFileSpec::kNative), false, 1, 3);
        if (status == NV_SUCCESS) {
            NVISceneBuffer buffer(reader->getPixelProps(), kWidth, kHeight);
            status = reader->read(buffer, NVIScene(0.0, 0.0, kWidth, kHeight, 1.0));
            const auto* data = static_cast<const std::uint8_t*>(buffer.getBandData(0));
            pixels.clear();
            for (std::int32_t y = 0; y < kHeight; ++y) {
                for (std::int32_t x = 0; x < kWidth; ++x) {
                    pixels.push_back(data[static_cast<std::size_t>(y) * buffer.getTotalNumCols() + x]);
                }
            }
        }
        reader->release();
    }
    return status;
}

// A lossy surround (3000 bytes) and a lossless area on two levels, so that a
// band-0 sample stands for 4 x 4 pixels; the mask value and its mask when
// value is not 0.
std::vector<std::int32_t> encodeWithMask(Area area, const QV3Rect& areaRect, const QV3Rect* maskRect,
                                         std::int32_t value)
{
    TestImageReader* reader = new TestImageReader(kWidth, kHeight, NVIPixel(NVI_CS_GRAYSCALE, 1, NVI_UINT8), midTexture);
    std::vector<std::int32_t> pixels;
    {
        QV3EncoderTool tool;
        EXPECT_EQ(tool.setup(*reader, nullptr, nullptr, nullptr, 2), NV_SUCCESS);
        EXPECT_TRUE(tool.setBlockSize(kBlockSize));
        EXPECT_TRUE(tool.setOptimizerType(2));
        EXPECT_TRUE(tool.setTargetSize(3000, true));
        if (value != 0) {
            RectMaskSource* mask = maskRect != nullptr ? new RectMaskSource(*maskRect) : nullptr;
            EXPECT_EQ(tool.setMask(static_cast<std::uint32_t>(value), mask), NV_SUCCESS);
            if (mask != nullptr) {
                mask->release();
            }
        }
        // After the masks: they follow the new band layout.
        EXPECT_TRUE(tool.setLevels(2));
        if (area == Area::Rect) {
            EXPECT_EQ(tool.setAOIRect(areaRect, 0, 2, 1.0f), NV_SUCCESS);
        } else if (area == Area::Mask) {
            auto* mask = new RectMaskSource(areaRect);
            EXPECT_EQ(tool.setAOIMask(*mask, 0, 2, 1.0f), NV_SUCCESS);
            mask->release();
        }
        auto out = streamOf();
        EXPECT_EQ(tool.encodeToStream(*out, true), NV_SUCCESS);
        EXPECT_EQ(readThroughReader(*out, pixels), NV_SUCCESS);
    }
    reader->release();
    return pixels;
}

QV3Rect grown(const QV3Rect& r, std::int32_t by) { return {r.x0 - by, r.y0 - by, r.x1 + by, r.y1 + by}; }

bool contains(const QV3Rect& r, std::int32_t x, std::int32_t y) { return x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1; }

TEST(QV3OptAlgROI, MaskValueLiftsTheMaskedAreaOnly)
{
    // The value goes onto band 0 of the area's algorithm under band 0's
    // mask: the decoded image moves by exactly the value where both the
    // area and the mask hold, and stays put wherever either is away. A
    // band-0 sample reaches 4 pixels, and the inverse transform smears its
    // edge by a few more, hence the margins.
    constexpr std::int32_t kInner = 8;
    constexpr std::int32_t kOuter = 12;
    const QV3Rect wide{48, 40, 151, 135};
    const QV3Rect narrow{72, 64, 127, 111};
    struct Case {
        const char* name;
        Area area;
        QV3Rect areaRect;
        const QV3Rect* mask;
        std::int32_t value;
        QV3Rect lifted;
    };
    for (const Case& c : {Case{"mask inside a rectangle", Area::Rect, wide, &narrow, 24, narrow},
                          Case{"rectangle inside a mask", Area::Rect, narrow, &wide, -24, narrow},
                          Case{"no band masks", Area::Rect, narrow, nullptr, 24, narrow},
                          Case{"mask inside a mask area", Area::Mask, wide, &narrow, 24, narrow}}) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int32_t> plain = encodeWithMask(c.area, c.areaRect, nullptr, 0);
        const std::vector<std::int32_t> lifted = encodeWithMask(c.area, c.areaRect, c.mask, c.value);
        ASSERT_EQ(plain.size(), lifted.size());
        const QV3Rect inner = grown(c.lifted, -kInner);
        const QV3Rect outer = grown(c.lifted, kOuter);
        int wrong = 0;
        for (std::int32_t y = 0; y < kHeight; ++y) {
            for (std::int32_t x = 0; x < kWidth; ++x) {
                const std::int32_t d = lifted[static_cast<std::size_t>(y) * kWidth + x] -
                                       plain[static_cast<std::size_t>(y) * kWidth + x];
                const bool ok = contains(inner, x, y)    ? d == c.value
                                : !contains(outer, x, y) ? d == 0
                                                         : std::abs(d) <= std::abs(c.value) && d * c.value >= 0;
                if (!ok && ++wrong <= 5) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " moved by " << d;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(QV3OptAlgROI, BandMasksHalveTheImageMask)
{
    // Two levels of a 9 x 7 image. Every band merges its level's rows in
    // pairs and halves the runs; the low-pass side of an axis has the odd
    // sample. Runs reaching outside the image are clipped to it, and
    // overlapping halves merge while touching ones stay apart.
    QV3ImageInfo info;
    info.width = 9;
    info.height = 7;
    info.levels = 2;
    info.subblockSizeS = 8;
    info.planeCount = 1;
    info.bitPlanes = 32;
    info.sampleType = 5;
    info.valueMaximum = 255;
    info.sourceColorCode = 1;
    info.storedColorCode = 1;
    info.colorTransform = 1;
    ASSERT_EQ(info.computeBandLayout(), NV_SUCCESS);
    ASSERT_EQ(info.bandCount, 9);
    NVIRunMask scene;
    ASSERT_EQ(scene.reset(7), NV_SUCCESS);
    NVIRunListBuilder builder;
    const auto row = [&](std::uint32_t y, std::initializer_list<NVIRunPair> runs) {
        builder.clear();
        for (const NVIRunPair& r : runs) {
            builder.appendRunPair(r);
        }
        scene.setRow(y, builder.makeRunList());
    };
    row(2, {{3, 4}});
    row(3, {{7, 20}});
    row(6, {{-5, 0}});
    std::vector<NVIRunMask> bands;
    ASSERT_EQ(qv3HalveMaskToBands(scene, info, bands), NV_SUCCESS);
    using Rows = std::vector<std::vector<NVIRunPair>>;
    const Rows finestLow{{}, {{1, 2}, {3, 4}}, {}, {{0, 0}}};
    const Rows coarseLow{{{0, 2}}, {{0, 0}}};
    const Rows expected[9] = {coarseLow,
                              coarseLow,
                              {{{0, 1}}, {{0, 0}}},
                              coarseLow,
                              {{{0, 1}}, {{0, 0}}},
                              finestLow,
                              {{}, {{1, 2}, {3, 3}}, {}, {{0, 0}}},
                              {{}, {{1, 2}, {3, 4}}, {}},
                              {{}, {{1, 2}, {3, 3}}, {}}};
    ASSERT_EQ(bands.size(), 9u);
    for (std::uint32_t b = 0; b < 9; ++b) {
        Rows got;
        for (std::uint32_t y = 0; y < bands[b].getNumRows(); ++y) {
            const NVIRunList* list = bands[b].getRow(y);
            got.emplace_back();
            if (list != nullptr) {
                got.back().assign(list->begin(), list->end());
            }
        }
        EXPECT_EQ(got, expected[b]) << "band " << b;
    }
}

TEST(QV3OptAlgROI, MaskValueNeedsAnArea)
{
    // Only the area's algorithm adds the value; without an area the masks
    // change nothing.
    const QV3Rect mask{72, 64, 127, 111};
    EXPECT_EQ(encodeWithMask(Area::None, mask, &mask, 24), encodeWithMask(Area::None, mask, nullptr, 0));
}

// ---- bounded plane data

// Forwards to a plane writer and notes which positions got a record.
class NotingWriter : public QV3PlaneWriter {
public:
    explicit NotingWriter(QV3PlaneWriter& target) : QV3PlaneWriter(0, 0, 0, 0), m_target(target) {}
    NVStatus begin() override { return m_target.begin(); }
    NVStatus finish() override { return m_target.finish(); }
    NVStatus writeRecord(const QV3BitplaneKey& key, const QV3SubblockBitplane& record) override
    {
        written.push_back(true);
        return m_target.writeRecord(key, record);
    }
    void skipRecord() override
    {
        written.push_back(false);
        m_target.skipRecord();
    }
    void skipRecords(std::uint32_t count) override
    {
        for (std::uint32_t i = 0; i < count; ++i) {
            skipRecord();
        }
    }
    std::vector<bool> written;

private:
    QV3PlaneWriter& m_target;
};

TEST(QV3BoundedPlaneWriter, CountsThePlaneDataAndNeverPassesTheBound)
{
    // Six planes of 32 positions: records of lengths whose count code takes
    // one to three bytes, gaps of every kind, and a closing run.
    constexpr int kPlanes = 6;
    std::vector<std::uint32_t> lengths(kPlanes * QV3Subblock::kBitplanes, 0);
    std::uint32_t h = 12345;
    for (std::size_t i = 0; i < lengths.size() - 40; ++i) {
        h = h * 1103515245u + 12345u;
        static constexpr std::uint32_t kLengths[] = {0, 0, 1, 7, 31, 32, 300, 4100};
        lengths[i] = kLengths[(h >> 16) % 8];
    }
    std::vector<std::uint8_t> data(5000, 0x5A);
    const std::int64_t reserve = qv3CountBytes(lengths.size());
    for (const bool distortions : {false, true}) {
        for (const std::int64_t bound : {std::int64_t{INT64_MAX}, std::int64_t{40000}, std::int64_t{9000},
                                         std::int64_t{350}, std::int64_t{3}}) {
            SCOPED_TRACE(testing::Message() << "distortions " << distortions << " bound " << bound);
            auto stream = streamOf();
            QV3InterleavedPlaneWriter file(1, *stream, distortions, 2);
            NotingWriter noting(file);
            QV3BoundedPlaneWriter bounded;
            bounded.start(&noting, bound, 2 + (distortions ? 2 : 0), reserve);
            ASSERT_EQ(noting.begin(), NV_SUCCESS);
            const std::int64_t start = stream->tell();
            QV3BitplaneKey key;
            for (std::size_t i = 0; i < lengths.size(); ++i) {
                if (lengths[i] == 0) {
                    bounded.skipRecord();
                    continue;
                }
                QV3SubblockBitplane record;
                record.set(data.data(), false, lengths[i], 0x3F00, false);
                ASSERT_EQ(bounded.writeRecord(key, record), NV_SUCCESS);
            }
            ASSERT_EQ(noting.finish(), NV_SUCCESS);
            const std::int64_t bytes = stream->getSize() - start;
            EXPECT_EQ(bytes, bounded.total());
            EXPECT_LE(bytes, bound);
            EXPECT_EQ(bounded.dropped(), bound < bounded.wanted());
            // What is written of a plane is where its records start: a
            // dropped record takes the rest of its plane along.
            ASSERT_EQ(noting.written.size(), lengths.size());
            for (int p = 0; p < kPlanes; ++p) {
                bool cut = false;
                for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
                    const std::size_t i = static_cast<std::size_t>(p) * QV3Subblock::kBitplanes + j;
                    if (lengths[i] != 0 && !noting.written[i]) {
                        cut = true;
                    }
                    EXPECT_FALSE(cut && noting.written[i]) << "plane " << p << " record " << j;
                }
            }
        }
    }
}

} // namespace
