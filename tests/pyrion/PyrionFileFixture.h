/*
 * Makes a random image in the wavelet domain and sends it down two separate paths. fixtureImage
 * draws the coefficients, codes them and keeps both forms under the same band and subblock number.
 * writeFixtureFile puts the coded form into a container through FixturePlaneset, while
 * fixturePixels rebuilds pixels from the plain form without decoding anything. What a reader makes
 * of the file can then be compared with pixels that do not depend on that reader. The image has to
 * outlive the writing, because members and plane sets only point to it.
 */
#pragma once
// Writes small Pyrion container files from chosen wavelet coefficients and
// computes the pixels a decoder must produce from them: band 0 near
// mid-grey, small detail coefficients, every subblock coded losslessly. The
// expected pixels come from a plain whole-image inverse 5/3 transform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/NVIODynamicMemStream.h"
#include "pyrion/container/PyrionStatus.h"
#include "pyrion/container/QV3ContentsPacket.h"
#include "pyrion/coding/QV3FilePlaneWriter.h"
#include "pyrion/container/QV3GeoInfo.h"
#include "pyrion/container/QV3HeaderPacket.h"
#include "pyrion/container/QV3MetadataPacket.h"
#include "pyrion/container/QV3PacketWriter.h"
#include "pyrion/coding/QV3PlaneItems.h"
#include "pyrion/container/QV3PlanesetPacket.h"
#include "pyrion/coding/QV3Subblock.h"
#include "pyrion/coding/QV3SubblockIter.h"

namespace Norvane::test {

using Band = std::vector<std::vector<std::int32_t>>; // [row][column]

// The two arrays run in parallel: values[band][n] holds the coefficients that were coded into
// subblocks[band][n], one plane after another and row by row within a plane.
struct FixtureImage {
    QV3ImageInfo info;
    std::vector<std::vector<std::unique_ptr<QV3Subblock>>> subblocks; // [band][number]
    std::vector<std::vector<std::vector<std::int32_t>>> values;       // [band][number] planes * area
};

// An 8-bit image (grey for one plane, RGB for three) of chosen size and levels.
inline std::unique_ptr<FixtureImage> fixtureImage(std::int32_t width, std::int32_t height, std::uint8_t levels,
                                                  std::uint16_t planes, std::uint32_t seed, std::uint16_t s = 32)
{
    auto image = std::make_unique<FixtureImage>();
    QV3ImageInfo& info = image->info;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.subblockSizeS = s;
    info.planeCount = planes;
    info.bitPlanes = 32;
    info.sampleType = 5;
    info.valueMinimum = 0;
    info.valueMaximum = 255;
    info.sourceColorCode = planes == 3 ? 10 : 1;
    info.storedColorCode = info.sourceColorCode;
    info.filterByte = 4;
    info.distortionStored = true;
    EXPECT_EQ(info.computeBandLayout(), NV_SUCCESS);
    // The C++ standard fixes the output of mt19937 for a given seed, and the draws below take
    // remainders instead of using a library distribution, so a seed does not give different
    // coefficients with another standard library.
    std::mt19937 random(seed);
    std::vector<float> table(257);
    buildDistortionTable(table.data());
    image->subblocks.resize(info.bandCount);
    image->values.resize(info.bandCount);
    for (std::uint32_t band = 0; band < info.bandCount; ++band) {
        const std::uint32_t count = info.band(band).subblockRows * info.band(band).subblockColumns;
        // Residual bands stay empty, as a lossless 8-bit image leaves them.
        const bool residual = band > 0 && (band % 4) == 1;
        for (std::uint32_t n = 0; n < count; ++n) {
            auto sb = std::make_unique<QV3Subblock>();
            sb->setPlaneCount(planes);
            sb->setPosition(static_cast<std::uint8_t>(band), n, info);
            const std::size_t area = static_cast<std::size_t>(sb->getWidth()) * sb->getHeight();
            std::vector<std::int32_t> coefficients(area * planes, 0);
            for (auto& v : coefficients) {
                if (band == 0) {
                    // Gives 60 to 199, which leaves the detail bands room to add or subtract
                    // within 0 to 255.
                    v = 60 + static_cast<std::int32_t>(random() % 140);
                } else if (!residual && random() % 2 == 0) {
                    // Gives -6 to 6. The cast comes before the subtraction because the draw is
                    // unsigned and 0 - 6 would wrap around.
                    v = static_cast<std::int32_t>(random() % 13) - 6;
                }
            }
            // The encoder gets writable pointers into this copy, so whatever it does to its rows,
            // coefficients keeps the values that fixtureBand reads later.
            std::vector<std::int32_t> work = coefficients;
            std::vector<std::int32_t*> rows;
            for (std::uint16_t p = 0; p < planes; ++p) {
                rows.push_back(work.data() + p * area);
            }
            // Entry 0 depends on the band while the rest of the table is shared, so it has to be
            // set before the subblock is encoded.
            table[0] = bandWeight(band);
            EXPECT_EQ(sb->encode(rows.data(), -1, 0, table.data(), false), NV_SUCCESS);
            // Appending in the order of n makes the vector index equal to the number given to
            // setPosition, by which fixtureBand and FixturePlaneset look subblocks up.
            image->subblocks[band].push_back(std::move(sb));
            image->values[band].push_back(std::move(coefficients));
        }
    }
    return image;
}

inline Band fixtureBand(const FixtureImage& image, std::uint32_t band, std::uint16_t plane)
{
    const QV3BandInfo& b = image.info.band(band);
    const std::int32_t s = image.info.subblockSizeS;
    Band rows(b.height, std::vector<std::int32_t>(b.width));
    for (std::int32_t y = 0; y < b.height; ++y) {
        for (std::int32_t x = 0; x < b.width; ++x) {
            const std::uint32_t n = image.info.subblockIndex(band, static_cast<std::uint32_t>(y / s),
                                                             static_cast<std::uint32_t>(x / s));
            const QV3Subblock& sb = *image.subblocks[band][n];
            const std::size_t area = static_cast<std::size_t>(sb.getWidth()) * sb.getHeight();
            // The row stride is the subblock's own width, not s, since a subblock may be narrower
            // than s. With s = 32, x = 35 and y = 33 fall in row 1, column 1 of the subblock grid;
            // if that subblock is 8 wide, the sample lies 1 * 8 + 3 = 11 past the start of the
            // plane.
            rows[y][x] = image.values[band][n][plane * area + static_cast<std::size_t>(y % s) * sb.getWidth() + x % s];
        }
    }
    return rows;
}

// Rounds s / d to the nearest integer and a tie to the even neighbour; d must be positive. 6 / 4
// has q = 1 and r = 2, a tie with q odd, and gives 2, while 2 / 4 ties at q = 0 and stays 0.
inline std::int64_t fixtureDivideHalfEven(std::int64_t s, int d)
{
    // Integer division truncates toward zero, so a negative s needs its own branch to get the
    // floor: -6 / 4 becomes -((6 + 3) / 4) = -2. That keeps r within 0 to d - 1, which the tie
    // test relies on.
    std::int64_t q = s >= 0 ? s / d : -((-s + d - 1) / d);
    const std::int64_t r = s - q * d;
    if (2 * r > d || (2 * r == d && (q & 1) != 0)) {
        ++q;
    }
    return q;
}

// Low holds the even positions and high the odd ones, so low must be as long as high or one
// longer. For low {100, 104} and high {4, 2} the even pass gives 98 and 102, the odd pass 104 and
// 104, and the line is {98, 104, 102, 104}.
inline std::vector<std::int32_t> fixtureInverseLine(const std::vector<std::int32_t>& low,
                                                    const std::vector<std::int32_t>& high)
{
    const int n = static_cast<int>(low.size() + high.size());
    auto at = [n](int p) {
        while (p < 0 || p >= n) {
            // Mirrors about the end samples without repeating them: with n = 5, -1 becomes 1 and 5
            // becomes 3. Odd positions stay odd and even ones even, so a mirrored index still
            // picks from the right half.
            p = p < 0 ? -p : 2 * (n - 1) - p;
        }
        return p;
    };
    // A single sample has no neighbour to mirror to; at(-1) would bounce between -1 and 1 forever.
    if (n == 1) {
        return {low[0]};
    }
    std::vector<std::int32_t> out(n);
    for (int p = 0; p < n; p += 2) {
        out[p] = static_cast<std::int32_t>(
            low[p / 2] - fixtureDivideHalfEven(std::int64_t{high[at(p - 1) / 2]} + high[at(p + 1) / 2], 4));
    }
    // Needs the even pass to be complete, because each odd sample is predicted from the finished
    // even samples beside it.
    for (int p = 1; p < n; p += 2) {
        out[p] = static_cast<std::int32_t>(high[p / 2] +
                                           fixtureDivideHalfEven(std::int64_t{out[p - 1]} + out[at(p + 1)], 2));
    }
    return out;
}

// The 8-bit pixels of one plane at a decoding level (0 full size).
inline Band fixturePixels(const FixtureImage& image, std::uint16_t plane, int level)
{
    // The number of synthesis steps to run: 3 levels decoded at level 1 leave 2 steps, which use
    // bands 1 to 8. When level equals levels, band 0 alone is the result.
    const int a = image.info.levels - level;
    Band low = fixtureBand(image, 0, plane);
    for (int g = 1; g <= a; ++g) {
        const Band residual = fixtureBand(image, 4 * g - 3, plane);
        const Band hl = fixtureBand(image, 4 * g - 2, plane);
        const Band lh = fixtureBand(image, 4 * g - 1, plane);
        const Band hh = fixtureBand(image, 4 * g, plane);
        for (std::size_t y = 0; y < low.size(); ++y) {
            for (std::size_t x = 0; x < low[y].size(); ++x) {
                // The residual corrects the low band before it enters the step, so it must cover
                // at least the size of low. In images from fixtureImage it is all zero.
                low[y][x] += residual[y][x];
            }
        }
        const int h = static_cast<int>(low.size() + lh.size());
        const int wl = static_cast<int>(low[0].size());
        const int wh = hl.empty() ? 0 : static_cast<int>(hl[0].size());
        // Columns are joined first, low with lh and hl with hh, and the rows afterwards. Each pass
        // rounds, so swapping the two can change pixels.
        Band lowCols(h, std::vector<std::int32_t>(wl));
        Band highCols(h, std::vector<std::int32_t>(wh));
        for (int x = 0; x < wl; ++x) {
            std::vector<std::int32_t> l(low.size()), hi(lh.size());
            for (std::size_t y = 0; y < low.size(); ++y) l[y] = low[y][x];
            for (std::size_t y = 0; y < lh.size(); ++y) hi[y] = lh[y][x];
            const auto column = fixtureInverseLine(l, hi);
            for (int y = 0; y < h; ++y) lowCols[y][x] = column[y];
        }
        for (int x = 0; x < wh; ++x) {
            std::vector<std::int32_t> l(hl.size()), hi(hh.size());
            for (std::size_t y = 0; y < hl.size(); ++y) l[y] = hl[y][x];
            for (std::size_t y = 0; y < hh.size(); ++y) hi[y] = hh[y][x];
            const auto column = fixtureInverseLine(l, hi);
            for (int y = 0; y < h; ++y) highCols[y][x] = column[y];
        }
        Band out(h);
        for (int y = 0; y < h; ++y) {
            out[y] = fixtureInverseLine(lowCols[y], highCols[y]);
        }
        low = std::move(out);
    }
    for (auto& row : low) {
        for (auto& v : row) {
            // Clamping waits for the last step, since cutting an intermediate low band to 0 to 255
            // would alter the steps built on it.
            v = std::clamp(v, 0, 255);
        }
    }
    return low;
}

// A plane-set packet that writes the coded subblocks of an image.
class FixturePlaneset : public QV3PlanesetPacket {
public:
    // Keeps a reference to the image, and order selects the iterator that decides the sequence in
    // which subblocks are written.
    FixturePlaneset(const FixtureImage& image, std::uint32_t imageNumber, std::uint32_t order)
        : QV3PlanesetPacket(QV3PacketType(4, 0, 0, imageNumber, 0, 1)), m_image(image), m_order(order)
    {
    }
    // Needs a plane writer to be set beforehand. The first nonzero status from it ends the loop
    // and is returned.
    NVStatus writePlaneData(std::int64_t) override
    {
        std::unique_ptr<QV3SubblockIter> it(createSubblockIter(m_order));
        if (!it->init(m_image.info)) {
            return PYRION_BAD_ARGUMENT;
        }
        for (it->reset(); !it->atEnd(); it->advance(1)) {
            if (const NVStatus status = m_planeWriter->writeSubblock(*m_image.subblocks[it->band][it->subblockNumber])) {
                return status;
            }
        }
        return NV_SUCCESS;
    }

private:
    const FixtureImage& m_image;
    std::uint32_t m_order;
};

// Owns neither pointer; a null geo means that no metadata packet is written for the member.
struct FixtureMember {
    const FixtureImage* image;
    std::uint32_t number;
    const QV3GeoInfo* geo = nullptr;
};

// A QV4 (or QV3) container of the members; overview -1 writes no contents packet.
inline void writeFixtureFile(const std::string& path, const std::vector<FixtureMember>& members,
                             std::int32_t overview = -1, QV3Version version = QV3Version::qv4Version())
{
    // The container is built in memory and reaches path only after finish, so an assertion that
    // fails earlier leaves path untouched. A failed ASSERT returns from this function alone, and
    // the calling test runs on unless it checks for a fatal failure.
    NVIODynamicMemStream file;
    ASSERT_EQ(file.initialize(4096, 2.0f), NV_SUCCESS);
    ASSERT_EQ(file.open(), NV_SUCCESS);
    QV3FilePacketWriter writer(file, version, true);
    ASSERT_EQ(writer.begin(), NV_SUCCESS);
    if (overview >= 0) {
        QV3ContentsPacket contents(QV3PacketType(6, 0, 0, 0, 0, 0), nullptr);
        contents.setOverviewImage(overview);
        ASSERT_EQ(QV3PacketWriter::writePacket(file, contents), NV_SUCCESS);
    }
    for (const FixtureMember& member : members) {
        // The image number goes into a copy, so one const image can serve several members under
        // different numbers.
        QV3ImageInfo info(member.image->info);
        info.imageNumber = member.number;
        QV3HeaderPacket header(QV3HeaderPacket::makeType(member.number, info));
        header.setImageInfo(&info, false);
        ASSERT_EQ(writer.writeHeaderPacket(header), NV_SUCCESS);
        if (member.geo) {
            NVIODynamicMemStream body;
            ASSERT_EQ(body.initialize(256, 2.0f), NV_SUCCESS);
            ASSERT_EQ(body.open(), NV_SUCCESS);
            ASSERT_EQ(member.geo->write(body), NV_SUCCESS);
            std::uint8_t* bytes = nullptr;
            // Read before detachBuffer, so the length does not depend on what the stream reports
            // once its buffer is gone.
            const std::uint32_t length = body.getSize();
            ASSERT_EQ(body.detachBuffer(bytes), NV_SUCCESS);
            QV3MetadataPacket metadata(QV3PacketType(2, 3, 0, member.number, 0, 0));
            metadata.setData(bytes, length);
            ASSERT_EQ(writer.writeMetadataPacket(metadata), NV_SUCCESS);
        }
        FixturePlaneset planeset(*member.image, member.number, 1);
        NVIODynamicMemStream scratch;
        ASSERT_EQ(scratch.initialize(4096, 2.0f), NV_SUCCESS);
        ASSERT_EQ(scratch.open(), NV_SUCCESS);
        QV3DataFirstPlaneWriter planeWriter(1, file, scratch, member.image->info.distortionStored, 0);
        planeset.setPlaneWriter(&planeWriter);
        ASSERT_EQ(writer.writePlanesetPacket(planeset), NV_SUCCESS);
    }
    ASSERT_EQ(writer.finish(), NV_SUCCESS);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(file.getData(), 1, file.getSize(), out), file.getSize());
    std::fclose(out);
}

} // namespace Norvane::test
