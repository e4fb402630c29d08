/*
 * Checks that a subblock handed to the rate control as not coded leads to the same file as one
 * that was coded and came out empty. An encoder subclass slips a wrapper between the pass driver
 * and the real rate control; the wrapper diverts empty subblocks to the skip calls, and the output
 * must equal that of a plain run. Smaller tests drive the algorithm classes directly with a plane
 * writer that only counts, and check the area answers, the ownership of rate models and the mask
 * offset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/NVIScene.h"
#include "PyrionAreaSupport.h"
#include "PyrionTestSupport.h"
#include "pyrion/writer/QV3EncoderTool.h"
#include "pyrion/container/QV3ImageInfo.h"
#include "pyrion/writer/QV3OptAlg.h"
#include "pyrion/coding/QV3PlaneWriter.h"
#include "pyrion/writer/QV3RateModel.h"
#include "pyrion/coding/QV3Subblock.h"
#include "TestPipeline.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

constexpr std::int32_t kWidth = 150;
constexpr std::int32_t kHeight = 118;

// A fixed hash of position and band lays noise over a ramp, so repeated runs encode the same
// picture. The unsigned products may wrap, which C++ defines. The ramp adds 0 to 63 and the top
// six hash bits add another 0 to 63, so values stay within 60 to 186 and fit 8 bits. The origin of
// band 0 hashes to 0 and gives 60.
double texture(std::uint16_t band, std::uint32_t x, std::uint32_t y)
{
    std::uint32_t h = (x + 5 * band) * 73856093u ^ y * 19349663u;
    h = (h ^ (h >> 13)) * 0x5bd1e995u;
    return static_cast<double>(60 + (x * 3 + y * 2 + band * 17) % 64 + (h >> 26));
}

// A bitplane counts as present when it holds data or merely carries the coded flag, since a coded
// but empty record is not the same as none.
bool hasRecords(const QV3Subblock& subblock)
{
    for (std::uint16_t p = 0; p < subblock.getPlaneCount(); ++p) {
        for (int j = 0; j < QV3Subblock::kBitplanes; ++j) {
            const QV3SubblockBitplane& record = subblock.record(p, j);
            if (record.hasData() || (record.flags & QV3SubblockBitplane::kCoded) != 0) {
                return true;
            }
        }
    }
    return false;
}

// Stands between the pass driver and the real rate control and hands it
// every residual-band subblock that the coder left without records as a
// subblock that is not coded.
class SkippingRateControl : public QV3OptAlg {
public:
    // Description, writer and pass count are those of the wrapped object, so the base class part
    // of the wrapper agrees with what it fronts.
    SkippingRateControl(QV3OptAlg& inner, QV3PlaneWriter& writer)
        : QV3OptAlg(inner.descriptionB(), inner.descriptionB(), writer, inner.passCount()), m_inner(inner)
    {
    }
    NVStatus begin(std::int64_t bytesWritten) override { return m_inner.begin(bytesWritten); }
    NVStatus analyse(QV3Subblock& subblock, bool partial, bool offset) override
    {
        if (!skipped(subblock)) {
            return m_inner.analyse(subblock, partial, offset);
        }
        // The skip call has to count all planes of the subblock. A mismatch fails the test, but
        // the pass goes on.
        EXPECT_EQ(m_inner.analyseSkipped(subblock), subblock.getPlaneCount());
        return NV_SUCCESS;
    }
    void prepareLastPass() override { m_inner.prepareLastPass(); }
    NVStatus code(QV3Subblock& subblock, bool partial, bool offset) override
    {
        // Decides again from the records as they are now, so coding does not rely on what analyse
        // chose.
        return skipped(subblock) ? m_inner.codeSkipped(subblock) : m_inner.code(subblock, partial, offset);
    }
    NVStatus finish() override { return m_inner.finish(); }
    void resetCounter() override
    {
        // The last-pass state is kept on the wrapper, so it has to be handed on before the inner
        // counter is reset. Without this the inner object would not learn that the last pass has
        // come.
        m_inner.setLastPass(isLastPass());
        m_inner.resetCounter();
    }
    std::uint64_t skips = 0;

private:
    // Only bands 1, 5, 9 and so on qualify; the others take the normal path even when empty. The
    // counter rises with each decision to skip, so a subblock can add to it in analysis and again
    // in coding.
    bool skipped(const QV3Subblock& subblock)
    {
        const bool skip = subblock.getBand() % 4 == 1 && !hasRecords(subblock);
        skips += skip ? 1 : 0;
        return skip;
    }

    QV3OptAlg& m_inner;
};

class SkippingEncoder : public QV3EncoderTool {
public:
    bool skipping = false;
    std::uint64_t skips = 0;

protected:
    // Swaps the rate control for the length of one call. The count is copied out because the
    // wrapper ends with the function; with skipping off, skips stays 0.
    NVStatus writePlaneData(QV3PlaneWriter& writer, QV3OptAlg& rateControl, std::int64_t position) override
    {
        if (!skipping) {
            return QV3EncoderTool::writePlaneData(writer, rateControl, position);
        }
        SkippingRateControl wrapper(rateControl, writer);
        const NVStatus status = QV3EncoderTool::writePlaneData(writer, wrapper, position);
        skips = wrapper.skips;
        return status;
    }
};

// The settings are tried by encode in a fixed order: groups, then optimizer, then quality. With
// none of them set, the encoder keeps its defaults, as in the lossless case.
struct Config {
    const char* name;
    std::uint32_t optimizer; // 0: lossless or quality
    std::int64_t target;
    double quality;
    bool groups;
    bool area;
    std::int64_t areaTarget;
    std::uint32_t maskValue;
};

std::vector<std::uint8_t> encode(const Config& c, bool skipping, std::uint64_t& skips)
{
    auto* reader = new TestImageReader(kWidth, kHeight, NVIPixel(NVI_CS_RGB, 3, NVI_UINT8), texture);
    std::vector<std::uint8_t> bytes;
    {
        SkippingEncoder tool;
        tool.skipping = skipping;
        EXPECT_EQ(tool.setup(*reader, nullptr, nullptr, nullptr, 2), NV_SUCCESS);
        // Neither side divides by 16: 150 and 118 both leave a remainder of 6, so the image does
        // not fill a whole number of blocks.
        EXPECT_TRUE(tool.setBlockSize(16));
        if (c.groups) {
            const std::uint16_t map[3] = {0, 1, 1};
            // Band 0 has a group of its own and bands 1 and 2 share the other. Each group takes
            // half the target, so 8000 becomes 4000 and 4000.
            const std::int64_t sizes[2] = {c.target / 2, c.target / 2};
            EXPECT_EQ(tool.setBandGroups(2, map, sizes), NV_SUCCESS);
        } else if (c.optimizer != 0) {
            EXPECT_TRUE(tool.setOptimizerType(c.optimizer));
            EXPECT_TRUE(tool.setTargetSize(c.target, true));
        } else if (c.quality > 0.0) {
            EXPECT_TRUE(tool.setQuality(c.quality));
        }
        // Mask and area share this rectangle. None of its values is a multiple of 16, so it does
        // not line up with the block size.
        const QV3Rect rect{41, 30, 107, 83};
        if (c.maskValue != 0) {
            auto* mask = new RectMaskSource(rect);
            EXPECT_EQ(tool.setMask(c.maskValue, mask), NV_SUCCESS);
            mask->release();
        }
        if (c.area) {
            EXPECT_EQ(tool.setAOIRect(rect, 0, tool.getImageInfo().levels, 2.0f), NV_SUCCESS);
            EXPECT_TRUE(tool.setAOITargetSize(c.areaTarget, true));
        }
        auto out = streamOf();
        EXPECT_EQ(tool.encodeToStream(*out, true), NV_SUCCESS);
        const auto* data = static_cast<const std::uint8_t*>(out->getData());
        bytes.assign(data, data + out->getSize());
        skips = tool.skips;
    }
    // The tool has left its scope by now, so it never outlasts the reader it was set up with.
    reader->release();
    return bytes;
}

// A plane writer that notes what it is asked to do.
class NotingWriter : public QV3PlaneWriter {
public:
    NotingWriter() : QV3PlaneWriter(0, 0, 0, 0) {}
    NVStatus begin() override { return NV_SUCCESS; }
    NVStatus finish() override { return NV_SUCCESS; }
    NVStatus writeRecord(const QV3BitplaneKey&, const QV3SubblockBitplane&) override
    {
        ++writes;
        return NV_SUCCESS;
    }
    void skipRecord() override { ++skips; }
    void skipRecords(std::uint32_t count) override { skips += count; }
    std::uint64_t writes = 0;
    std::uint64_t skips = 0;
};

QV3ImageInfo smallInfo()
{
    QV3ImageInfo info = describeCoded(64, 64, 1, 3, 0, 255, 32);
    info.colorTransform = 1;
    info.storedColorCode = 1;
    return info;
}

} // namespace

TEST(QV3OptAlg, SubblocksHandedAsNotCodedKeepTheirPlaces)
{
    // 8-bit data codes every residual band empty. Handing those subblocks
    // over as not coded must give the same file with every algorithm: their
    // planes keep their places in the coding order and their record
    // positions are skipped, in the same pass as the others.
    const Config configs[] = {
        {"lossless", 0, 0, 0.0, false, false, 0, 0},
        {"quality", 0, 0, 0.4, false, false, 0, 0},
        {"one pass", 1, 6000, 0.0, false, false, 0, 0},
        {"two pass", 2, 6000, 0.0, false, false, 0, 0},
        {"band groups", 0, 8000, 0.0, true, false, 0, 0},
        {"area, lossless inside", 2, 5000, 0.0, false, true, 0, 0},
        {"area within both budgets", 2, 5000, 0.0, false, true, 3000, 0},
        {"area with a mask value", 2, 5000, 0.0, false, true, 3000, 20},
    };
    for (const Config& c : configs) {
        SCOPED_TRACE(c.name);
        std::uint64_t skips = 0;
        const std::vector<std::uint8_t> plain = encode(c, false, skips);
        const std::vector<std::uint8_t> skipped = encode(c, true, skips);
        // Equality alone would also hold if the wrapper never diverted anything, so the count left
        // by the second run must be above zero.
        EXPECT_GT(skips, 0u);
        EXPECT_EQ(skipped, plain);
    }
}

TEST(QV3OptAlg, SkippedOperationsOfTheBase)
{
    const QV3ImageInfo info = smallInfo();
    QV3Subblock subblock;
    ASSERT_EQ(subblock.setPlaneCount(info.planeCount), NV_SUCCESS);
    subblock.setPosition(1, 0, info);
    NotingWriter writer;
    QV3OptAlgLossless lossless(info, info, writer);
    ASSERT_EQ(lossless.begin(0), NV_SUCCESS);
    EXPECT_EQ(lossless.analyseSkipped(subblock), 3u);
    EXPECT_EQ(lossless.codeSkipped(subblock), NV_SUCCESS);
    // The lossless algorithm passes the positions on at once: three planes with kBitplanes
    // positions each, and no record written.
    EXPECT_EQ(writer.skips, 3u * QV3Subblock::kBitplanes);
    EXPECT_EQ(writer.writes, 0u);

    // The one-pass algorithm leaves the positions to its finish.
    NotingWriter held;
    QV3OptAlgOnePass onePass(info, info, held, 1000, false);
    ASSERT_EQ(onePass.begin(0), NV_SUCCESS);
    EXPECT_EQ(onePass.codeSkipped(subblock), NV_SUCCESS);
    EXPECT_EQ(held.skips, 0u);
    ASSERT_EQ(onePass.finish(), NV_SUCCESS);
    // Only one subblock was skipped, yet finish accounts for the whole image: 32 positions for
    // each plane of each subblock.
    EXPECT_EQ(held.skips, std::uint64_t{32} * info.planeCount * info.subblockTotal);
}

TEST(QV3OptAlg, AreaAnswersAndTheRateModel)
{
    const QV3ImageInfo info = smallInfo();
    NotingWriter writer;
    QV3OptAlgLossless alg(info, info, writer);
    // Without a rate model no subblock is in the area.
    EXPECT_FALSE(alg.inArea(0, 0));
    EXPECT_FALSE(alg.isPartial(0, 0));
    // A model without a locator: the whole image, no subblock partly.
    QV3RateModel shared(info);
    alg.setRateModel(&shared, false);
    EXPECT_TRUE(alg.inArea(0, 0));
    EXPECT_FALSE(alg.isPartial(0, 0));
    // Owned models go with the object or when replaced; a model that is
    // not owned stays (the leak and use-after-free checks watch this).
    alg.setRateModel(std::make_unique<QV3RateModel>(info));
    alg.setRateModel(new QV3RateModel(info), true);
    alg.setRateModel(&shared, false);
    EXPECT_EQ(alg.getRateModel(), &shared);
    // shared is declared after alg and destroyed before it. Ending on an owned model means alg no
    // longer points to shared by then.
    alg.setRateModel(new QV3RateModel(info), true);

    // The mask value goes onto band 0 only.
    const struct {
        std::int32_t value;
        std::uint32_t band;
        // A negative value counts as an offset too; only zero means none. Band 4 is turned down
        // just like band 1.
        bool adds;
    } cases[] = {{0, 0, false}, {24, 0, true}, {-3, 0, true}, {24, 1, false}, {24, 4, false}};
    for (const auto& c : cases) {
        alg.setMask(c.value, nullptr, 0);
        EXPECT_EQ(alg.addsOffset(c.band), c.adds) << c.value << " band " << c.band;
    }
}
