/*
 * Checks the classic metadata block in both directions against bytes that a small independent
 * encoder builds. One helper writes a database to memory and returns the bytes, another reads
 * bytes into a database and returns the status with the stream position reached. A block is a
 * four-byte header, a start record, the metadata records and an end record, with optional marks
 * around it that the flags select. The tables then cover malformed, truncated and oversized input
 * as well as output streams that run out of room. Statuses are compared as plain numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/NVIMetadataClassicalReader.h"
#include "foundation/NVIMetadataClassicalWriter.h"
#include "foundation/NVIMetadataDatabase.h"
#include "foundation/NVIOMemStream.h"
#include "foundation/NVIOStreamFunctions.h"

namespace Norvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An encoder of its own, written from the block layout, so that the reader
// and the writer are checked against something other than each other.
class Block {
public:
    // Takes ints so that characters and values above 127 can be listed without casts; each keeps
    // its low eight bits.
    Block& raw(std::initializer_list<int> bytes)
    {
        for (int b : bytes) m_bytes.push_back(static_cast<std::uint8_t>(b));
        return *this;
    }
    // Appends the low size bytes of value, highest first: be(640, 4) gives 00 00 02 80.
    Block& be(std::uint64_t value, int size)
    {
        for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) m_bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        return *this;
    }
    Block& i32(std::int32_t v) { return be(static_cast<std::uint32_t>(v), 4); }
    // Copies the bit pattern instead of converting the number, so 1.5 becomes 3F C0 00 00.
    Block& f32(float v)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return be(bits, 4);
    }
    Block& f64(double v)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return be(bits, 8);
    }
    // Strings carry no length of their own; the null byte ends them.
    Block& text(const std::string& s)
    {
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        m_bytes.push_back(0);
        return *this;
    }
    Block& header(std::int16_t version = 1) { return be(static_cast<std::uint16_t>(version), 2).be(0, 2); }
    // Length, name, code, count, dimensions; the values follow separately.
    Block& record(const std::string& name, std::int32_t code, std::int32_t count, std::vector<std::int32_t> dims)
    {
        // The length counts the name without its null, the three 32-bit fields and the dimensions,
        // but not the values. For IMAGE::SOM with one dimension it is 10 + 12 + 4 = 26, or 0x1A.
        i32(static_cast<std::int32_t>(name.size() + 12 + 4 * dims.size())).text(name).i32(code).i32(count);
        i32(static_cast<std::int32_t>(dims.size()));
        for (std::int32_t d : dims) i32(d);
        return *this;
    }
    // A marker is an ordinary record holding a single 16-bit value of 1; its name is what sets it
    // apart.
    Block& marker(const std::string& name) { return record(name, 2, 1, {1}).be(1, 2); }
    Block& som() { return marker("IMAGE::SOM"); }
    Block& eom() { return marker("IMAGE::EOM"); }

    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// Returns the output even when the expected status is a failure, so tests can check how far the
// writer got. The bytes are copied out before the memory stream is destroyed.
Bytes writeBlock(const NVIMetadataDatabase& db, std::uint32_t flags, NVStatus expected = NV_SUCCESS)
{
    std::unique_ptr<NVIODynamicMemStream> out(openDynamicMemStream());
    EXPECT_NE(out, nullptr);
    NVIMetadataClassicalWriter writer(db, flags, *out);
    EXPECT_EQ(writer.write(), expected);
    return Bytes(out->getData(), out->getData() + out->getSize());
}

struct ReadResult {
    NVStatus status;
    std::int64_t position;
};

// Also returns where the reader stopped, which shows whether bytes after the end record were left
// alone.
ReadResult readBlock(const Bytes& bytes, NVIMetadataDatabase& db)
{
    Bytes copy = bytes;  // borrowed by the stream
    NVIOMemStream in;
    EXPECT_EQ(in.initialize(copy.data(), copy.size()), NV_SUCCESS);
    EXPECT_EQ(in.open(), NV_SUCCESS);
    NVIMetadataClassicalReader reader(db, in);
    const NVStatus st = reader.read();
    return {st, in.tell()};
}

template <class T>
T scalar(const NVIMetadataDatabase& db, const char* name)
{
    const NVIMetadataRecord* r = nullptr;
    EXPECT_EQ(db.getRecordByName(name, r), NV_SUCCESS) << name;
    // A missing or undersized record gives a zero value, so the caller's comparison fails without
    // reading past the data.
    if (!r || r->getDataSize() < sizeof(T)) return T{};
    std::uint32_t numDims = 0;
    const std::uint32_t* dims = nullptr;
    T value;
    std::memcpy(&value, r->getArrayData(numDims, dims), sizeof value);
    return value;
}

// Lists the names in the database's own order, so the tests can tell sorted from insertion order.
std::vector<std::string> names(const NVIMetadataDatabase& db)
{
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < db.getRecordCount(); ++i) {
        const NVIMetadataRecord* r = nullptr;
        db.getRecordByIndex(i, r);
        out.emplace_back(r->getTagName());
    }
    return out;
}

// The header takes 4 bytes and each marker record 33, which makes the 70 bytes the tests below
// count on.
const Bytes kEmptyBlock = Block().header().som().eom().bytes();

TEST(ClassicBlock, MarkerRecordMatchesTheWorkedExample)
{
    const Bytes som = Block().som().bytes();
    const Bytes expected = {0x00, 0x00, 0x00, 0x1A, 0x49, 0x4D, 0x41, 0x47, 0x45, 0x3A, 0x3A, 0x53, 0x4F, 0x4D, 0x00, 0x00, 0x00,
                            0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(som, expected);
    EXPECT_EQ(kEmptyBlock.size(), 70u);
}

struct FlagsCase {
    const char* name;
    std::uint32_t flags;
    Bytes prefix;
    Bytes suffix;
};

void PrintTo(const FlagsCase& c, std::ostream* os) { *os << c.name; }

// Bit 1 puts FF D1 before the block and FF D2 after it, and bit 2 appends four FF bytes. With both
// set, only the frame is written.
const FlagsCase kFlagsCases[] = {
    {"plain", 0, {}, {}},
    {"framed", 1, {0xFF, 0xD1}, {0xFF, 0xD2}},
    {"end_mark", 2, {}, {0xFF, 0xFF, 0xFF, 0xFF}},
    {"framed_wins_over_end_mark", 3, {0xFF, 0xD1}, {0xFF, 0xD2}},
};

class ClassicBlockFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(ClassicBlockFlags, EmptyDatabaseBlock)
{
    const FlagsCase& c = GetParam();
    NVIMetadataDatabase empty;
    Bytes expected = c.prefix;
    expected.insert(expected.end(), kEmptyBlock.begin(), kEmptyBlock.end());
    expected.insert(expected.end(), c.suffix.begin(), c.suffix.end());
    const Bytes written = writeBlock(empty, c.flags);
    EXPECT_EQ(written, expected);

    // The reader starts at the version field and leaves the end marker.
    NVIMetadataDatabase db;
    // Cuts off the start marker because the reader does not expect it. What follows the block
    // stays in, and the position of 70 proves that it was not consumed.
    const Bytes block(written.begin() + static_cast<std::ptrdiff_t>(c.prefix.size()), written.end());
    const ReadResult r = readBlock(block, db);
    EXPECT_EQ(r.status, NV_SUCCESS);
    EXPECT_EQ(r.position, 70);
    EXPECT_EQ(db.getRecordCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Metadata, ClassicBlockFlags, ::testing::ValuesIn(kFlagsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClassicBlock, WidthRecordBytes)
{
    NVIMetadataDatabase db;
    const std::uint32_t width = 640;
    // Added by tag number, yet the block must carry the name IMAGE::WIDTH. The value 640 is 0x280,
    // the last four bytes before the end record.
    ASSERT_EQ(db.addRecord(NVIMetadataRecord(113, NVI_METADATA_UINT32, &width)), NV_SUCCESS);
    const Bytes expected =
        Block().header().som().raw({0, 0, 0, 0x1C}).text("IMAGE::WIDTH").raw({0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1})
            .raw({0, 0, 2, 0x80}).eom().bytes();
    EXPECT_EQ(writeBlock(db, 0), expected);
}

TEST(ClassicBlock, RecordsSortedAndInputNameOnlyOnRequest)
{
    NVIMetadataDatabase db;
    const std::uint32_t width = 640;
    const char* datum = "WGS84";
    const char* input = "a.tif";
    ASSERT_EQ(db.addRecord(NVIMetadataRecord("IMAGE::WIDTH", NVI_METADATA_UINT32, &width)), NV_SUCCESS);
    ASSERT_EQ(db.addRecord(NVIMetadataRecord("GEO::HORIZONTAL_DATUM", NVI_METADATA_ASCII, &datum)), NV_SUCCESS);
    ASSERT_EQ(db.addRecord(NVIMetadataRecord("IMAGE::INPUT_NAME", NVI_METADATA_ASCII, &input)), NV_SUCCESS);

    // Flag 2 asks for the end mark alone, so the input name is left out; 6 adds bit 4, which keeps
    // it.
    const Bytes withoutName = writeBlock(db, 2);
    EXPECT_EQ(Bytes(withoutName.end() - 4, withoutName.end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    NVIMetadataDatabase back;
    EXPECT_EQ(readBlock(withoutName, back).status, NV_SUCCESS);
    EXPECT_EQ(names(back), (std::vector<std::string>{"GEO::HORIZONTAL_DATUM", "IMAGE::WIDTH"}));

    NVIMetadataDatabase withName;
    EXPECT_EQ(readBlock(writeBlock(db, 6), withName).status, NV_SUCCESS);
    EXPECT_EQ(names(withName), (std::vector<std::string>{"GEO::HORIZONTAL_DATUM", "IMAGE::INPUT_NAME", "IMAGE::WIDTH"}));
    EXPECT_EQ(db.getRecordCount(), 3u);  // the writer works on a copy
    // The width was added first and is still first, so sorting and dropping the name did not touch
    // the caller's database.
    EXPECT_EQ(names(db)[0], "IMAGE::WIDTH");
}

// Every value type, hand-encoded in name order; reading it and writing the
// result back must give the same bytes.
TEST(ClassicBlock, EveryValueTypeBothWays)
{
    Block b;
    b.header().som();
    // For text the count is the number of strings, not of bytes: "a" and an empty string take
    // three bytes but count as 2.
    b.record("A::ASCII", 5, 2, {2}).raw({0x61, 0x00, 0x00});
    b.record("A::F32", 6, 1, {1}).raw({0x3F, 0xC0, 0x00, 0x00});
    b.record("A::F64", 7, 2, {2}).raw({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}).f64(-0.0);
    b.record("A::S16", 9, 1, {1}).raw({0xFF, 0xFE});
    // Written as a subtraction because 2147483648 does not fit an int, so the minimum has no
    // direct int literal.
    b.record("A::S32", 10, 1, {1}).i32(-2147483647 - 1);
    // S8 comes after S32 because names sort by character. The records must stand in this order for
    // the final byte comparison to hold.
    b.record("A::S8", 8, 1, {1}).raw({0x80});
    b.record("A::U16", 2, 6, {2, 3}).be(1, 2).be(2, 2).be(3, 2).be(4, 2).be(5, 2).be(0xFFFF, 2);
    b.record("A::U32", 3, 1, {1}).raw({0, 0, 2, 0x80});
    b.record("A::U8", 1, 3, {3}).raw({0, 0x7F, 0xFF});
    b.eom();

    NVIMetadataDatabase db;
    const ReadResult r = readBlock(b.bytes(), db);
    ASSERT_EQ(r.status, NV_SUCCESS);
    EXPECT_EQ(r.position, static_cast<std::int64_t>(b.bytes().size()));
    ASSERT_EQ(db.getRecordCount(), 9u);

    const NVIMetadataRecord* rec = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(db.getRecordByName("A::ASCII", rec), NV_SUCCESS);
    EXPECT_EQ(rec->getDataType(), NVI_METADATA_ASCII);
    auto strings = static_cast<const char* const*>(rec->getVectorData(count));
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(strings[0], "a");
    EXPECT_STREQ(strings[1], "");
    EXPECT_EQ(scalar<float>(db, "A::F32"), 1.5f);
    ASSERT_EQ(db.getRecordByName("A::F64", rec), NV_SUCCESS);
    auto doubles = static_cast<const double*>(rec->getVectorData(count));
    EXPECT_EQ(doubles[0], 1.0);
    // -0.0 compares equal to 0.0, so the sign bit is tested directly.
    EXPECT_TRUE(std::signbit(doubles[1]));
    EXPECT_EQ(scalar<std::int16_t>(db, "A::S16"), -2);
    EXPECT_EQ(scalar<std::int32_t>(db, "A::S32"), -2147483647 - 1);
    EXPECT_EQ(scalar<std::int8_t>(db, "A::S8"), -128);
    EXPECT_EQ(scalar<std::uint32_t>(db, "A::U32"), 640u);
    ASSERT_EQ(db.getRecordByName("A::U16", rec), NV_SUCCESS);
    std::uint32_t numDims = 0;
    const std::uint32_t* dims = nullptr;
    auto u16 = static_cast<const std::uint16_t*>(rec->getArrayData(numDims, dims));
    ASSERT_EQ(numDims, 2u);
    EXPECT_EQ(dims[0], 2u);
    EXPECT_EQ(dims[1], 3u);
    EXPECT_EQ(u16[0], 1);
    EXPECT_EQ(u16[5], 0xFFFF);
    ASSERT_EQ(db.getRecordByName("A::U8", rec), NV_SUCCESS);
    EXPECT_EQ(static_cast<const std::uint8_t*>(rec->getVectorData(count))[2], 0xFF);

    // Closes the round trip: order, dimensions and bit patterns must all survive for the bytes to
    // match.
    EXPECT_EQ(writeBlock(db, 0), b.bytes());
}

TEST(ClassicBlock, ReadingReplacesRecordsOfTheSameName)
{
    NVIMetadataDatabase db;
    const std::uint32_t old = 1;
    ASSERT_EQ(db.addRecord(NVIMetadataRecord("IMAGE::WIDTH", NVI_METADATA_UINT32, &old)), NV_SUCCESS);
    ASSERT_EQ(db.addRecord(NVIMetadataRecord("IMAGE::HEIGHT", NVI_METADATA_UINT32, &old)), NV_SUCCESS);
    const Bytes block = Block().header().som().record("IMAGE::WIDTH", 3, 1, {}).i32(640).eom().bytes();
    EXPECT_EQ(readBlock(block, db).status, NV_SUCCESS);
    // The width was added first but now comes last: the record that was read replaces the old one
    // without keeping its place.
    EXPECT_EQ(names(db), (std::vector<std::string>{"IMAGE::HEIGHT", "IMAGE::WIDTH"}));
    EXPECT_EQ(scalar<std::uint32_t>(db, "IMAGE::WIDTH"), 640u);
    const NVIMetadataRecord* rec = nullptr;
    db.getRecordByName("IMAGE::WIDTH", rec);
    EXPECT_TRUE(rec->isScalar());  // no dimensions make a scalar
}

// One input block with the status the reader must return and the number of records in the database
// afterwards, which is also checked after a failure.
struct ReadCase {
    const char* name;
    Bytes bytes;
    NVStatus status;
    std::uint32_t recordsKept;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Header, start record and one valid record, the common beginning of most rows. The chain ends in
// a reference to a temporary, so the move hands its bytes to the returned Block instead of copying
// them.
Block withOne() { return std::move(Block().header().som().record("IMAGE::WIDTH", 3, 1, {1}).i32(640)); }

// 50508 stands for input that ends too early, 50510 for a record whose fields do not agree and
// 50511 for a refused version. The count must equal the product of the dimensions, or 1 when there
// are none, so {2, 3} needs 6 values. Reading is not rolled back: records completed before an
// error stay in the database. In type_code_4_short_dims the early end wins, so the dimensions are
// read before the type code is judged.
const ReadCase kReadCases[] = {
    {"version_2", Block().header(2).som().eom().bytes(), 50511, 0},
    {"version_minus_1_accepted", Block().header(-1).som().eom().bytes(), NV_SUCCESS, 0},
    {"short_header", Block().raw({0, 1, 0}).bytes(), 50508, 0},
    {"no_som_needed", Block().header().record("X", 1, 1, {1}).raw({7}).eom().bytes(), NV_SUCCESS, 1},
    {"empty_name_ends_block", withOne().i32(0).raw({0}).raw({0xDE, 0xAD}).bytes(), NV_SUCCESS, 1},
    {"stops_at_eom", withOne().eom().record("Y", 1, 1, {1}).raw({1}).bytes(), NV_SUCCESS, 1},
    {"missing_eom", withOne().bytes(), 50508, 1},
    {"name_without_nul", withOne().i32(5).raw({'A', 'B'}).bytes(), 50508, 1},
    {"eleven_dims", withOne().record("X", 1, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}).raw({0}).eom().bytes(), 50510, 1},
    {"ten_dims", withOne().record("X", 1, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}).raw({0}).eom().bytes(), NV_SUCCESS, 2},
    {"negative_dims", withOne().i32(0).text("X").i32(1).i32(1).i32(-1).eom().bytes(), 50510, 1},
    {"dims_2x3_6_values", withOne().record("X", 1, 6, {2, 3}).raw({1, 2, 3, 4, 5, 6}).eom().bytes(), NV_SUCCESS, 2},
    {"dims_2x3_5_values", withOne().record("X", 1, 5, {2, 3}).raw({1, 2, 3, 4, 5}).eom().bytes(), 50510, 1},
    {"dims_product_overflow", withOne().record("X", 1, 6, {3, 0x7FFFFFFF}).eom().bytes(), 50510, 1},
    {"zero_dim", withOne().record("X", 1, 0, {0}).eom().bytes(), 50510, 1},
    {"no_dims_one_value", withOne().record("X", 1, 1, {}).raw({9}).eom().bytes(), NV_SUCCESS, 2},
    {"no_dims_two_values", withOne().record("X", 1, 2, {}).raw({9, 9}).eom().bytes(), 50510, 1},
    {"negative_count", withOne().record("X", 1, -1, {}).eom().bytes(), 50510, 1},
    {"type_code_4", withOne().record("X", 4, 1, {1}).raw({0, 0}).eom().bytes(), 50510, 1},
    {"type_code_4_short_dims", withOne().i32(0).text("X").i32(4).i32(1).i32(1).raw({0, 0}).bytes(), 50508, 1},
    {"truncated_float64", withOne().record("X", 7, 1, {1}).raw({0x3F, 0xF0, 0, 0}).bytes(), 50508, 1},
    {"truncated_ascii", withOne().record("X", 5, 2, {2}).raw({'a', 0, 'b'}).bytes(), 50508, 1},
    // Counts that the stream cannot hold are refused before any allocation.
    {"lying_uint8_count", withOne().record("X", 1, 0x7FFFFFFF, {0x7FFFFFFF}).raw({1, 2, 3, 4}).bytes(), 50508, 1},
    {"lying_float64_count", withOne().record("X", 7, 0x7FFFFFFF, {0x7FFFFFFF}).raw({1, 2, 3, 4}).bytes(), 50508, 1},
    {"lying_ascii_count", withOne().record("X", 5, 0x7FFFFFFF, {0x7FFFFFFF}).raw({'a', 0}).bytes(), 50508, 1},
};

class ClassicBlockRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ClassicBlockRead, StatusAndRecordsKept)
{
    const ReadCase& c = GetParam();
    NVIMetadataDatabase db;
    // The database starts empty, so recordsKept counts just what this read added.
    EXPECT_EQ(readBlock(c.bytes, db).status, c.status);
    EXPECT_EQ(db.getRecordCount(), c.recordsKept);
}

INSTANTIATE_TEST_SUITE_P(Metadata, ClassicBlockRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream that cannot tell its position or size, as a pipe.
class UnsizedStream : public NVIOStreamInf {
public:
    explicit UnsizedStream(Bytes bytes) : m_bytes(std::move(bytes)) {}
    bool isEOF() override { return m_at >= m_bytes.size(); }
    bool isOpen() override { return true; }
    NVStatus open() override { return NV_SUCCESS; }
    NVStatus close() override { return NV_SUCCESS; }
    // Hands out what is left when less than count remains, and 0 at the end, so a short read is
    // the sole sign that the data is over.
    std::uint32_t read(void* buffer, std::uint32_t count) override
    {
        const std::size_t n = std::min<std::size_t>(count, m_bytes.size() - m_at);
        std::memcpy(buffer, m_bytes.data() + m_at, n);
        m_at += n;
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t write(const void*, std::uint32_t) override { return 0; }
    // Seeking fails and tell returns -1, so a reader cannot work out how many bytes remain.
    NVStatus seek(std::int64_t, SeekOrigin) override { return NV_FAILURE; }
    std::int64_t tell() override { return -1; }
    NVIOStreamInf* duplicate() override { return nullptr; }
    NVStatus getLastError() override { return NV_FAILURE; }
    const char* getID() override { return "unsized:"; }

private:
    Bytes m_bytes;
    std::size_t m_at = 0;
};

TEST(ClassicBlock, UnsizedStreamsReadOnlyWhatArrives)
{
    NVIMetadataDatabase db;
    // The count claims 0x7FFFFFFF doubles, about 16 GiB, with three bytes behind it. The size
    // cannot be checked up front here, so the reader has to notice the shortage while reading and
    // still keep the width record.
    UnsizedStream lying(withOne().record("X", 7, 0x7FFFFFFF, {0x7FFFFFFF}).raw({1, 2, 3}).bytes());
    EXPECT_EQ(NVIMetadataClassicalReader(db, lying).read(), 50508u);
    EXPECT_EQ(db.getRecordCount(), 1u);

    NVIMetadataDatabase again;
    // The counterpart: a large but truthful count must be read in full, so an unknown stream size
    // alone is no reason to refuse a record.
    const std::vector<std::uint8_t> big(200000, 0xAB);
    Block b = withOne();
    b.record("BIG", 1, static_cast<std::int32_t>(big.size()), {static_cast<std::int32_t>(big.size())});
    for (std::uint8_t v : big) b.raw({v});
    UnsizedStream honest(b.eom().bytes());
    EXPECT_EQ(NVIMetadataClassicalReader(again, honest).read(), NV_SUCCESS);
    const NVIMetadataRecord* rec = nullptr;
    ASSERT_EQ(again.getRecordByName("BIG", rec), NV_SUCCESS);
    EXPECT_EQ(rec->getNumValues(), big.size());
}

TEST(ClassicBlock, WriterRefusesRecordsWithoutClassicCode)
{
    NVIMetadataDatabase db;
    const std::uint32_t value = 1;
    // The 7 is a type value of the database, not the block's code 7, which means a 64-bit float.
    // This type comes out as code 11.
    ASSERT_EQ(db.addRecord(NVIMetadataRecord("TYPELESS", 7, &value)), NV_SUCCESS);
    // The writer fails only on reaching the values, so everything before them is already in the
    // output and is compared below.
    const Bytes written = writeBlock(db, 1, 50509);
    // Start marker, header, start record, then the record up to its dimensions.
    const Bytes expected = Block().raw({0xFF, 0xD1}).header().som().record("TYPELESS", 11, 1, {1}).bytes();
    EXPECT_EQ(written, expected);
}

TEST(ClassicBlock, EmptyRecordsAreWrittenButNotReadBack)
{
    NVIMetadataDatabase db;
    const std::uint32_t zero = 0;
    // A dimension of zero with no data gives a record with a count of 0, which the writer accepts.
    ASSERT_EQ(db.addRecord(NVIMetadataRecord("EMPTY", NVI_METADATA_UINT16, nullptr, 1, &zero)), NV_SUCCESS);
    const Bytes written = writeBlock(db, 0);
    EXPECT_EQ(written, Block().header().som().record("EMPTY", 2, 0, {0}).eom().bytes());
    NVIMetadataDatabase back;
    // The reader refuses a zero dimension, as in the zero_dim row above, so such a record does not
    // survive a round trip.
    EXPECT_EQ(readBlock(written, back).status, 50510u);
}

// room is the number of bytes the output stream can take before writes fall short.
struct ShortWriteCase {
    const char* name;
    std::uint32_t flags;
    std::uint64_t room;
    NVStatus status;
};

void PrintTo(const ShortWriteCase& c, std::ostream* os) { *os << c.name; }

// The empty block is 70 bytes, or 74 with a frame or an end mark. Room for 3 holds the two marker
// bytes but not the header, 40 ends inside the end record that starts at byte 37, and 73 lacks the
// last byte of the frame. A cut frame marker reports NV_FAILURE, the other parts 50509.
const ShortWriteCase kShortWrites[] = {
    {"start_marker", 1, 1, NV_FAILURE},
    {"header", 1, 3, 50509},
    {"record", 0, 40, 50509},
    {"end_of_frame", 1, 73, NV_FAILURE},
    {"end_mark", 2, 72, 50509},
    {"enough_room", 3, 74, NV_SUCCESS},
};

class ClassicBlockShortWrite : public ::testing::TestWithParam<ShortWriteCase> {};

TEST_P(ClassicBlockShortWrite, ReportsWhichPartFailed)
{
    const ShortWriteCase& c = GetParam();
    NVIMetadataDatabase empty;
    NVIOMemStream out;
    // Given a size and no buffer, the stream holds that many bytes and does not grow, unlike the
    // dynamic one in writeBlock.
    ASSERT_EQ(out.initialize(c.room), NV_SUCCESS);
    ASSERT_EQ(out.open(), NV_SUCCESS);
    EXPECT_EQ(NVIMetadataClassicalWriter(empty, c.flags, out).write(), c.status);
}

INSTANTIATE_TEST_SUITE_P(Metadata, ClassicBlockShortWrite, ::testing::ValuesIn(kShortWrites),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace Norvane
