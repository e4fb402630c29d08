// The plane-data layouts as the writers lay them out, the packet writer's
// operations, and what a failing stream makes of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "PyrionTestSupport.h"
#include "pyrion/coding/QV3FilePlaneWriter.h"
#include "pyrion/container/QV3PacketWriter.h"
#include "pyrion/coding/QV3Subblock.h"
#include "pyrion/container/QV3UnknownPacket.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

// A memory stream that accepts only so many bytes in all and then reports
// the given error (0: none) for every short write.
class FailingStream : public NVIODynamicMemStream {
public:
    FailingStream(std::uint64_t budget, NVStatus error) : m_budget(budget), m_error(error)
    {
        initialize(4096, 2.0f);
        open();
    }
    std::uint32_t write(const void* buffer, std::uint32_t count) override
    {
        const auto allowed = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, m_budget));
        m_budget -= allowed;
        const std::uint32_t written = allowed == 0 ? 0 : NVIODynamicMemStream::write(buffer, allowed);
        if (written < count) {
            m_failed = true;
        }
        return written;
    }
    NVStatus getLastError() override { return m_failed ? m_error : NVIODynamicMemStream::getLastError(); }

private:
    std::uint64_t m_budget;
    NVStatus m_error;
    bool m_failed = false;
};

std::uint64_t bigEndian64(const Bytes& bytes, std::size_t at)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value = value << 8 | bytes[at + i];
    }
    return value;
}

// Two records of 3 and 40 coded bytes among empty bit planes, ending in a
// run: skip 2, record A, skip 5, record B, skip 24.
struct Records {
    std::uint8_t a[3] = {0xA1, 0xA2, 0xA3};
    std::uint8_t b[40] = {};
    QV3SubblockBitplane first;
    QV3SubblockBitplane second;
    Records()
    {
        for (int i = 0; i < 40; ++i) {
            b[i] = static_cast<std::uint8_t>(0xB0 + i);
        }
        first.set(a, false, 3, 0, false);
        second.set(b, false, 40, 0, true);
    }
};

NVStatus writePlaneData(QV3PlaneWriter& writer, Records& records)
{
    NVStatus status = writer.begin();
    if (status != NV_SUCCESS) {
        return status;
    }
    writer.skipRecords(2);
    if ((status = writer.writeRecord(QV3BitplaneKey{}, records.first)) != NV_SUCCESS) {
        return status;
    }
    writer.skipRecords(4);
    writer.skipRecord();
    if ((status = writer.writeRecord(QV3BitplaneKey{}, records.second)) != NV_SUCCESS) {
        return status;
    }
    writer.skipRecords(24);
    return writer.finish();
}

// The items of the sequence above, long form: run 2, record of 3, run 5,
// raw record of 40 (two header bytes), run 24.
const Bytes kItems = {0x02, 0x83, 0x05, 0xE8, 0x01, 0x18};

} // namespace

// Distortion values off and no lock: a record's bytes are exactly its coded
// bytes, so the data-first plane data is 2 + 16 + record bytes + items, with
// or without a scratch stream of the caller's, and a borrowed scratch stream
// is left where it was.
TEST(QV3DataFirstPlaneWriter, LaysOutCountOffsetRecordBytesThenItems)
{
    Bytes expected = {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2 + 16 + 43};
    expected.insert(expected.end(), {0xA1, 0xA2, 0xA3});
    for (int i = 0; i < 40; ++i) {
        expected.push_back(static_cast<std::uint8_t>(0xB0 + i));
    }
    append(expected, kItems);
    ASSERT_EQ(expected.size(), 2u + 16u + 43u + kItems.size());

    for (const bool borrowed : {false, true}) {
        SCOPED_TRACE(borrowed ? "borrowed scratch stream" : "own scratch stream");
        auto out = streamOf();
        auto scratch = streamOf({'x', 'y', 'z'});
        scratch->seek(3, NVIOStreamInf::Start);
        Records records;
        {
            std::unique_ptr<QV3DataFirstPlaneWriter> writer(
                QV3DataFirstPlaneWriter::create(1, *out, borrowed ? scratch.get() : nullptr, false, 0, nullptr));
            ASSERT_NE(writer, nullptr);
            ASSERT_EQ(writePlaneData(*writer, records), NV_SUCCESS);
            EXPECT_EQ(out->tell(), static_cast<std::int64_t>(expected.size()));
        }
        EXPECT_EQ(bytesOf(*out), expected);
        EXPECT_EQ(scratch->tell(), 3);
    }
}

TEST(QV3InterleavedPlaneWriter, PatchesTheCountAndKeepsBytesBehindTheirItems)
{
    auto out = streamOf({0xEE});
    out->seek(1, NVIOStreamInf::Start);
    Records records;
    std::unique_ptr<QV3InterleavedPlaneWriter> writer(QV3InterleavedPlaneWriter::create(1, *out, false, 0, nullptr));
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(writePlaneData(*writer, records), NV_SUCCESS);
    Bytes expected = {0xEE, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0x02, 0x83, 0xA1, 0xA2, 0xA3, 0x05, 0xE8, 0x01};
    for (int i = 0; i < 40; ++i) {
        expected.push_back(static_cast<std::uint8_t>(0xB0 + i));
    }
    expected.push_back(0x18);
    EXPECT_EQ(bytesOf(*out), expected);
    EXPECT_EQ(out->tell(), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(bigEndian64(bytesOf(*out), 3), 2u);
}

// Where a write fails decides the status: a short write of the plane data
// gives 2002; a short item header gives the header stream's own error, or
// 2002 when it reports none; a failed copy of the items passes its status up.
TEST(QV3FilePlaneWriter, WriteFailuresGiveTheirStatus)
{
    constexpr NVStatus kNoSpace = 28;
    struct Case {
        const char* name;
        int layout;
        std::uint64_t outputBudget;
        std::uint64_t scratchBudget;
        NVStatus error;
        NVStatus expected;
    };
    const Case cases[] = {
        {"interleaved plane header", 0, 1, 0, kNoSpace, 2002},
        {"interleaved count placeholder", 0, 5, 0, kNoSpace, 2002},
        {"interleaved record bytes", 0, 10 + 2 + 1, 0, kNoSpace, 2002},
        {"interleaved item header", 0, 10, 0, kNoSpace, kNoSpace},
        {"interleaved item header, no error", 0, 10, 0, 0, 2002},
        {"data-first placeholder", 2, 10, 1000, kNoSpace, 2002},
        {"data-first record bytes", 2, 18 + 20, 1000, kNoSpace, 2002},
        {"data-first item header", 2, 1000, 3, kNoSpace, kNoSpace},
        {"data-first item header, no error", 2, 1000, 3, 0, 2002},
        {"data-first copy of the items", 2, 18 + 43 + 2, 1000, kNoSpace, kNoSpace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool dataFirst = c.layout == 2;
        FailingStream scratch(c.scratchBudget, c.error);
        FailingStream output(c.outputBudget, c.error);
        Records records;
        std::unique_ptr<QV3PlaneWriter> writer;
        if (dataFirst) {
            writer.reset(QV3DataFirstPlaneWriter::create(1, output, &scratch, false, 0, nullptr));
        } else {
            writer.reset(QV3InterleavedPlaneWriter::create(1, output, false, 0, nullptr));
        }
        ASSERT_NE(writer, nullptr);
        EXPECT_EQ(writePlaneData(*writer, records), c.expected);
    }
}

// The packet writer writes the file header when asked to, and every one of
// its packet operations writes header, body and patched length alike.
TEST(QV3FilePacketWriter, EveryPacketOperationWritesThePacket)
{
    QV3UnknownPacket packet(QV3PacketType(9, 0, 0, 0, 0, 0));
    packet.setBytes({1, 2, 3, 4, 5});
    Bytes expected;
    {
        auto out = streamOf();
        ASSERT_EQ(QV3PacketWriter::writePacket(*out, packet), NV_SUCCESS);
        expected = bytesOf(*out);
        ASSERT_EQ(bigEndian64(expected, expected.size() - 13), 5u);
    }
    using Operation = NVStatus (QV3PacketWriter::*)(QV3Packet&);
    const Operation operations[] = {&QV3PacketWriter::writeContentsPacket, &QV3PacketWriter::writeHeaderPacket,
                                    &QV3PacketWriter::writeSecurityPacket, &QV3PacketWriter::writeMetadataPacket,
                                    &QV3PacketWriter::writePlanesetPacket, &QV3PacketWriter::writeQV2Packet,
                                    &QV3PacketWriter::writeOtherPacket};
    for (const Operation operation : operations) {
        auto out = streamOf();
        QV3FilePacketWriter writer(*out, QV3Version::qv4Version(), true);
        ASSERT_EQ(writer.begin(), NV_SUCCESS);
        ASSERT_EQ((writer.*operation)(packet), NV_SUCCESS);
        ASSERT_EQ(writer.finish(), NV_SUCCESS);
        Bytes file(bytesOf(*out));
        ASSERT_EQ(file.size(), 8 + expected.size());
        EXPECT_EQ(std::memcmp(file.data(), "pyrn\x03\x04\x00\x61", 8), 0);
        EXPECT_EQ(Bytes(file.begin() + 8, file.end()), expected);
    }
    // Without the file-header flag, begin writes nothing.
    auto out = streamOf();
    QV3FilePacketWriter bare(*out, QV3Version::qv4Version(), false);
    EXPECT_EQ(bare.begin(), NV_SUCCESS);
    EXPECT_EQ(out->getSize(), 0u);
    // A stream that takes nothing: the file header and the packet header
    // fail with 2002.
    FailingStream full(0, 28);
    QV3FilePacketWriter failing(full, QV3Version::qv4Version(), true);
    EXPECT_EQ(failing.begin(), 2002);
    EXPECT_EQ(failing.writeOtherPacket(packet), 2002);
}
