/*
 * These tests drive the stream classes over files, stdio handles, fixed and growing memory,
 * windows of a parent stream and a null sink, together with the free functions that format, copy
 * and compare streams. One table sends five of the classes through a common sequence of refusals
 * and reads, because their status codes differ for the same misuse. A second table fixes the
 * capacities a growing stream passes through. The remaining tests take one class or helper at a
 * time and check positions, end-of-file flags, buffer ownership and what a refused call leaves
 * unchanged. Most data comes from a byte ramp, so that a value read back reveals the offset it
 * came from.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NVIODynamicMemStream.h"
#include "foundation/NVIOFileStream.h"
#include "foundation/NVIOMemStream.h"
#include "foundation/NVIONullStream.h"
#include "foundation/NVIOStreamFunctions.h"
#include "foundation/NVIOSubStream.h"
#include "foundation/NVSTDIOStream.h"
#include "TestTempFolder.h"

namespace Norvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using StreamPtr = std::unique_ptr<NVIOStreamInf>;

// One of two origin values that each class in the refusal table must reject; the other, 5, is
// passed directly in the test.
constexpr auto kBadOrigin = static_cast<NVIOStreamInf::SeekOrigin>(1);

// Byte i holds i modulo 256, because the cast keeps the low eight bits: offset 110 reads 110,
// while offset 260 reads 4. Expected values in the tests rely on this.
Bytes ramp(std::size_t n)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    return bytes;
}

// Copies getSize() bytes, which is the data written so far and not the larger capacity, so spare
// room in the buffer never enters a comparison.
Bytes contents(const NVIODynamicMemStream& stream)
{
    return Bytes(stream.getData(), stream.getData() + stream.getSize());
}

// Everything a refusal-table row needs: a temporary folder, a 300-byte buffer
// and a stdio file holding the same bytes.
struct StreamWorld {
    // Members are destroyed after the destructor body has run, so the stdio file is closed before
    // the folder object goes.
    test::TestTempFolder tmp;
    Bytes bytes = ramp(300);
    // Stays null when the file cannot be opened for reading; the test asserts on it before any
    // stream is built.
    std::FILE* stdioFile = nullptr;

    StreamWorld()
    {
        std::FILE* f = std::fopen((tmp / "data.bin").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        // Closing flushes the 300 bytes to disk, which has to happen before the same path is
        // opened for reading.
        std::fclose(f);
        stdioFile = std::fopen((tmp / "data.bin").c_str(), "rb");
    }
    ~StreamWorld()
    {
        // The file belongs to this struct and is merely lent to the stdio stream. The guard is
        // needed because fclose does not accept a null pointer.
        if (stdioFile) {
            std::fclose(stdioFile);
        }
    }
    NVFileSpec file() const { return NVFileSpec((tmp / "data.bin").c_str(), NVFileSpec::kUTF8); }
};

// One row per stream class. The status fields record how that class answers a misuse, and some
// rows expect NV_SUCCESS where others refuse, so a changed value here means changed behaviour for
// callers.
struct RefusalCase {
    const char* name;
    // The streams built here point into the world's buffer or file, so the world must outlive
    // them; the test declares it first for that reason.
    std::function<StreamPtr(StreamWorld&)> makeInitialised;  // initialised, not open
    std::function<StreamPtr()> makeBare;                     // constructed only
    NVStatus badOrigin;
    std::int64_t outOfRange;  // an offset from the start the stream cannot take
    NVStatus outOfRangeStatus;
    NVStatus openTwice;
    NVStatus bareOpen;
    NVStatus lastError;  // of the open stream after a read
};

const RefusalCase kRefusalCases[] = {
    {"file",
     [](StreamWorld& w) {
         auto s = std::make_unique<NVIOFileStream>();
         EXPECT_EQ(s->initialize(w.file(), "rb"), NV_SUCCESS);
         return StreamPtr(std::move(s));
     },
     [] { return StreamPtr(new NVIOFileStream); }, NVIOStreamInf::kInvalidArguments, -1, NV_FAILURE,
     NVIOStreamInf::kInvalidState, NVIOStreamInf::kNotInitialized, NV_SUCCESS},
    {"memory",
     [](StreamWorld& w) {
         // This class accepts a seek to 1000 in its 300-byte buffer and a second open, and it
         // opens even without a buffer. Its row therefore expects NV_SUCCESS in three places where
         // the file row expects a refusal.
         auto s = std::make_unique<NVIOMemStream>();
         EXPECT_EQ(s->initialize(w.bytes.data(), w.bytes.size()), NV_SUCCESS);
         return StreamPtr(std::move(s));
     },
     [] { return StreamPtr(new NVIOMemStream); }, NV_BAD_PARAMETER, 1000, NV_SUCCESS, NV_SUCCESS, NV_SUCCESS,
     NV_FAILURE},
    {"dynamic_memory",
     [](StreamWorld& w) {
         auto s = std::make_unique<NVIODynamicMemStream>();
         // Starting at 16 bytes forces the 300-byte write below to grow the buffer.
         EXPECT_EQ(s->initialize(16, 2.0f), NV_SUCCESS);
         // Writing needs an open stream, but the row must hand back a closed one. The data survive
         // the close, and the test's own open starts again at position 0.
         s->open();
         s->write(w.bytes.data(), 300);
         s->close();
         return StreamPtr(std::move(s));
     },
     [] { return StreamPtr(new NVIODynamicMemStream); }, NV_FAILURE, std::int64_t{1} << 31,
     NVIOStreamInf::kInvalidArguments, NV_SUCCESS, NV_SUCCESS, NV_FAILURE},
    {"sub",
     [](StreamWorld& w) {
         // The parent is initialised but left closed, since opening the sub-stream opens it too.
         auto parent = std::make_unique<NVIOMemStream>();
         parent->initialize(w.bytes.data(), w.bytes.size());
         auto s = std::make_unique<NVIOSubStream>();
         // The window runs from parent offset 100 up to 200, so it is 100 bytes long. Offset 100
         // is its end and still a valid position, which makes 101 the first refused one. Passing
         // true together with release() hands the parent over to the sub-stream.
         EXPECT_EQ(s->initialize(parent.release(), 100, 200, true), NV_SUCCESS);
         return StreamPtr(std::move(s));
     },
     [] { return StreamPtr(new NVIOSubStream); }, NV_FAILURE, 101, NVIOStreamInf::kInvalidArguments, NV_SUCCESS,
     NVIOStreamInf::kNotInitialized, NV_FAILURE},
    {"stdio",
     [](StreamWorld& w) {
         // Uses the handle that the world opened and will close. The refused offset, 2^31, is one
         // more than a signed 32-bit number can hold.
         auto s = std::make_unique<NVSTDIOStream>();
         EXPECT_EQ(s->initialize(w.stdioFile), NV_SUCCESS);
         return StreamPtr(std::move(s));
     },
     [] { return StreamPtr(new NVSTDIOStream); }, NV_FAILURE, std::int64_t{1} << 31, NV_FAILURE, NV_SUCCESS,
     NV_FAILURE, NV_SUCCESS},
};

class StreamRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Runs one table row: first a stream that was never initialised, then misuse of an open one, and
// last a valid seek and read to show that the refusals did no damage.
TEST_P(StreamRefusals, RefuseAsTheirClassDoes)
{
    const RefusalCase& c = GetParam();
    StreamWorld world;
    ASSERT_NE(world.stdioFile, nullptr);

    // A stream without initialisation must transfer nothing and report a count of 0. Opening it
    // comes last, because for some classes that succeeds.
    StreamPtr bare = c.makeBare();
    std::uint8_t buffer[16] = {};
    EXPECT_FALSE(bare->isOpen());
    EXPECT_EQ(bare->read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(bare->write(buffer, sizeof buffer), 0u);
    EXPECT_EQ(bare->open(), c.bareOpen);

    StreamPtr stream = c.makeInitialised(world);
    ASSERT_EQ(stream->open(), NV_SUCCESS);
    EXPECT_TRUE(stream->isOpen());
    EXPECT_EQ(stream->tell(), 0);
    // Whether the second open is refused or accepted, the stream has to remain open afterwards.
    EXPECT_EQ(stream->open(), c.openTwice);
    EXPECT_TRUE(stream->isOpen());

    EXPECT_EQ(stream->seek(5, kBadOrigin), c.badOrigin);
    EXPECT_EQ(stream->seek(5, static_cast<NVIOStreamInf::SeekOrigin>(5)), c.badOrigin);
    // In the memory row this seek succeeds and really moves the position, so the checks below
    // begin with a fresh seek from the start.
    EXPECT_EQ(stream->seek(c.outOfRange, NVIOStreamInf::Start), c.outOfRangeStatus);

    // Every class reads the same bytes after a valid seek.
    ASSERT_EQ(stream->seek(10, NVIOStreamInf::Start), NV_SUCCESS);
    ASSERT_EQ(stream->read(buffer, 4), 4u);
    EXPECT_EQ(stream->tell(), 14);
    // The sub-stream's offset 10 is parent offset 100 + 10, where the ramp holds 110; the other
    // classes read 10 there. The fourth byte is then 113 or 13.
    const std::uint8_t first = std::strcmp(c.name, "sub") == 0 ? 110 : 10;
    EXPECT_EQ(buffer[0], first);
    EXPECT_EQ(buffer[3], first + 3);
    // Read right after a complete read, yet the memory-based classes and the sub-stream still
    // expect NV_FAILURE. The byte count, not this value, tells whether a read worked.
    EXPECT_EQ(stream->getLastError(), c.lastError);

    std::unique_ptr<NVIOStreamInf> copy(stream->duplicate());
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->getID(), stream->getID());
    EXPECT_EQ(stream->close(), NV_SUCCESS);
}

// The row's name becomes part of the test name, so it must be unique and use just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Foundation, StreamRefusals, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- fixed memory stream ------------------------------------------------------

TEST(MemStream, ReadsUpToTheEndAndFlagsOverrun)
{
    Bytes bytes = ramp(10);
    NVIOMemStream stream;
    ASSERT_EQ(stream.initialize(bytes.data(), bytes.size()), NV_SUCCESS);
    ASSERT_EQ(stream.open(), NV_SUCCESS);
    std::uint8_t buffer[4] = {};

    // Reading the last two bytes exactly does not set the end flag. Asking for four from the same
    // offset returns two and does set it, so the flag means that a read wanted more than was left.
    ASSERT_EQ(stream.seek(8, NVIOStreamInf::Start), NV_SUCCESS);
    EXPECT_EQ(stream.read(buffer, 2), 2u);
    EXPECT_FALSE(stream.isEOF());
    ASSERT_EQ(stream.seek(8, NVIOStreamInf::Start), NV_SUCCESS);
    EXPECT_EQ(stream.read(buffer, 4), 2u);
    EXPECT_TRUE(stream.isEOF());
    EXPECT_EQ(buffer[1], 9);

    // Writes never grow the buffer; a seek far before the start stays harmless.
    ASSERT_EQ(stream.seek(-3, NVIOStreamInf::End), NV_SUCCESS);
    // Three bytes from the end of ten is offset 7, so a, b and c land at 7, 8 and 9 and the d is
    // dropped. The stream writes straight into the caller's vector, which is why bytes[9] changes.
    EXPECT_EQ(stream.write("abcd", 4), 3u);
    EXPECT_EQ(bytes[9], 'c');
    // The write ended at offset 10, so this asks for -90. The seek reports success all the same,
    // and it is the read that yields nothing.
    ASSERT_EQ(stream.seek(-100, NVIOStreamInf::Current), NV_SUCCESS);
    EXPECT_EQ(stream.read(buffer, 4), 0u);
    EXPECT_TRUE(stream.isEOF());

    stream.close();
    // A closed memory stream answers with this value instead of a position, so a caller must not
    // use it as an offset.
    EXPECT_EQ(stream.tell(), 0xFFFFFFFF);
    EXPECT_EQ(stream.read(buffer, 4), 0u);
    EXPECT_EQ(NVIOMemStream().duplicate(), nullptr);
}

// --- growing memory stream -----------------------------------------------------

TEST(DynamicMemStream, FillsTheGapWithZeros)
{
    // The helper returns a stream that is already open and that the caller owns.
    std::unique_ptr<NVIODynamicMemStream> stream(openDynamicMemStream());
    ASSERT_NE(stream, nullptr);
    const Bytes ten(10, 0xAA);
    ASSERT_EQ(stream->write(ten.data(), 10), 10u);
    // Seeking past the end at 10 is allowed. The write that follows fills offsets 10 to 19 with
    // zeros before storing its five bytes at 20.
    ASSERT_EQ(stream->seek(20, NVIOStreamInf::Start), NV_SUCCESS);
    ASSERT_EQ(stream->write(ten.data(), 5), 5u);

    Bytes expected(25, 0);
    std::fill(expected.begin(), expected.begin() + 10, 0xAA);
    std::fill(expected.begin() + 20, expected.end(), 0xAA);
    EXPECT_EQ(contents(*stream), expected);
    EXPECT_EQ(stream->tell(), 25);

    // Data survive a close: open again and read from the start.
    stream->close();
    EXPECT_EQ(stream->tell(), 0xFFFFFFFF);
    ASSERT_EQ(stream->open(), NV_SUCCESS);
    // Five bytes more than the stream holds, so that the read comes back short with 25 and sets
    // the end flag.
    Bytes back(30);
    EXPECT_EQ(stream->read(back.data(), 30), 25u);
    EXPECT_TRUE(stream->isEOF());
    back.resize(25);
    EXPECT_EQ(back, expected);
}

// A growth factor with the capacities it must produce. The length of the capacity list also sets
// how many writes the test makes.
struct GrowthCase {
    const char* name;
    float growth;
    // When false, the stream gets a null reallocate function and has to grow with allocate and
    // free alone.
    bool withReallocate;
    std::vector<std::uint32_t> capacities;  // after each write of 1000 bytes
};

// Capacity is multiplied by the factor and cut to a whole number when a write no longer fits. With
// 1.6, four writes fit in 4096; the fifth needs 5000 and gives 6553 (from 6553.6), the seventh
// gives 10484 and the eleventh 16774. With 2.0 the steps are 8192 at the fifth write and 16384 at
// the ninth.
const GrowthCase kGrowthCases[] = {
    {"factor_1_6", 1.6f, true, {4096, 4096, 4096, 4096, 6553, 6553, 10484, 10484, 10484, 10484, 16774}},
    {"factor_2_without_realloc", 2.0f, false, {4096, 4096, 4096, 4096, 8192, 8192, 8192, 8192, 16384, 16384, 16384}},
};

class DynamicMemStreamGrowth : public ::testing::TestWithParam<GrowthCase> {};

// Records the capacity after each write and compares the whole list at the end, then checks that
// the contents came through each move of the buffer intact.
TEST_P(DynamicMemStreamGrowth, GrowsGeometricallyAndKeepsData)
{
    const GrowthCase& c = GetParam();
    NVIODynamicMemStream stream;
    ASSERT_EQ(stream.initializeWithAllocator(4096, &std::malloc, &std::free, c.withReallocate ? &std::realloc : nullptr,
                                             c.growth),
              NV_SUCCESS);
    ASSERT_EQ(stream.open(), NV_SUCCESS);
    const Bytes piece = ramp(1000);
    Bytes expected;
    std::vector<std::uint32_t> capacities;
    for (std::size_t i = 0; i < c.capacities.size(); ++i) {
        ASSERT_EQ(stream.write(piece.data(), 1000), 1000u);
        expected.insert(expected.end(), piece.begin(), piece.end());
        capacities.push_back(stream.getCapacity());
    }
    EXPECT_EQ(capacities, c.capacities);
    EXPECT_EQ(contents(stream), expected);

    // A single write larger than the geometric step gets exactly what it needs.
    const Bytes big(50000, 7);
    // 11000 bytes are stored already, so 61000 are needed. One geometric step would reach 26838 or
    // 32768, too little in both rows, and the capacity becomes the exact need.
    ASSERT_EQ(stream.write(big.data(), 50000), 50000u);
    EXPECT_EQ(stream.getCapacity(), 61000u);
}

INSTANTIATE_TEST_SUITE_P(Foundation, DynamicMemStreamGrowth, ::testing::ValuesIn(kGrowthCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DynamicMemStream, RefusesGrowthThatWouldOverflow)
{
    NVIODynamicMemStream stream;
    // A factor of 1.0 would never enlarge the buffer. It is refused, as is 2.5, while 2.0 is
    // accepted.
    EXPECT_EQ(stream.initialize(16, 1.0f), NVIOStreamInf::kInvalidArguments);
    EXPECT_EQ(stream.initialize(16, 2.5f), NVIOStreamInf::kInvalidArguments);
    ASSERT_EQ(stream.initialize(16, 2.0f), NV_SUCCESS);
    ASSERT_EQ(stream.open(), NV_SUCCESS);
    // An open stream cannot be initialised again, which protects the buffer it is using.
    EXPECT_EQ(stream.initialize(16, 2.0f), NVIOStreamInf::kInvalidState);
    ASSERT_EQ(stream.write("abc", 3), 3u);

    // position + count past 2^31 - 1 (and, in 32 bits, wrapping to a small
    // number) is refused without touching the buffer.
    ASSERT_EQ(stream.seek(0x10, NVIOStreamInf::Start), NV_SUCCESS);
    std::uint8_t byte = 1;
    // 0x10 + 0xFFFFFFF8 is 0x100000008, which wraps to 8 in 32 bits and would seem to fit in the
    // 16-byte buffer. Since the source is a single byte, the refusal must come before anything is
    // copied.
    EXPECT_EQ(stream.write(&byte, 0xFFFFFFF8u), 0u);
    EXPECT_EQ(stream.getLastError(), NVIOStreamInf::kOutOfMemory);
    ASSERT_EQ(stream.seek(0x7FFFFFFF, NVIOStreamInf::Start), NV_SUCCESS);
    EXPECT_EQ(stream.write(&byte, 1), 0u);
    EXPECT_EQ(stream.getLastError(), NVIOStreamInf::kOutOfMemory);
    // Neither the seeks past the end nor the refused writes change the size or the capacity; a gap
    // is filled when a write succeeds.
    EXPECT_EQ(stream.getSize(), 3u);
    EXPECT_EQ(stream.getCapacity(), 16u);

    // Seeks: offsets beyond 32 bits, before the start, or past 2^31 - 1.
    EXPECT_EQ(stream.seek(std::int64_t{1} << 31, NVIOStreamInf::Start), NVIOStreamInf::kInvalidArguments);
    ASSERT_EQ(stream.seek(2, NVIOStreamInf::Start), NV_SUCCESS);
    // From position 2 these lead to -1 and -3. Both are refused and the position stays at 2.
    EXPECT_EQ(stream.seek(-3, NVIOStreamInf::Current), NV_FAILURE);
    EXPECT_EQ(stream.seek(-5, NVIOStreamInf::Current), NV_FAILURE);
    EXPECT_EQ(stream.tell(), 2);
    // 2^31 - 1 is the highest position the stream takes. One step further is refused with
    // kInvalidArguments, a different status from the one for landing before the start.
    ASSERT_EQ(stream.seek(0x7FFFFFFF, NVIOStreamInf::Start), NV_SUCCESS);
    EXPECT_EQ(stream.seek(1, NVIOStreamInf::Current), NVIOStreamInf::kInvalidArguments);
    EXPECT_EQ(stream.tell(), 0x7FFFFFFF);
}

// Stands in for an exhausted heap, so that the failure path of initialisation can be tested.
void* failingAllocate(std::size_t) { return nullptr; }

TEST(DynamicMemStream, ReadUntilDuplicateAndDetach)
{
    std::unique_ptr<NVIODynamicMemStream> stream(openDynamicMemStream());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(stream->write("ab\ncd", 5), 5u);
    ASSERT_EQ(stream->seek(0, NVIOStreamInf::Start), NV_SUCCESS);

    // The returned text includes the delimiter and sits in a buffer of its own, which the caller
    // releases with free.
    char* line = stream->readUntil('\n');
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line, 3), "ab\n");
    std::free(line);
    EXPECT_EQ(stream->tell(), 3);
    // No newline follows "cd", so the result is null, but the two bytes are consumed and the
    // position moves to 5.
    EXPECT_EQ(stream->readUntil('\n'), nullptr);
    EXPECT_TRUE(stream->isEOF());
    EXPECT_EQ(stream->tell(), 5);

    std::unique_ptr<NVIOStreamInf> copy(stream->duplicate());
    ASSERT_NE(copy, nullptr);
    // The duplicate starts closed, unlike its source, and reads from the beginning once opened.
    EXPECT_FALSE(copy->isOpen());
    ASSERT_EQ(copy->open(), NV_SUCCESS);
    // Zeroed and longer than the five bytes read, so the text is terminated for the string
    // comparison.
    char text[8] = {};
    EXPECT_EQ(copy->read(text, 8), 5u);
    EXPECT_STREQ(text, "ab\ncd");

    std::uint8_t* buffer = nullptr;
    // Detaching passes the buffer to the caller, who must free it, and leaves the stream closed
    // and empty.
    EXPECT_EQ(stream->detachBuffer(buffer), NV_SUCCESS);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::memcmp(buffer, "ab\ncd", 5), 0);
    std::free(buffer);
    EXPECT_FALSE(stream->isOpen());
    EXPECT_EQ(stream->getSize(), 0u);
    EXPECT_EQ(stream->getData(), nullptr);

    NVIODynamicMemStream failing;
    EXPECT_EQ(failing.initializeWithAllocator(16, &failingAllocate, &std::free, nullptr, 2.0f),
              NVIOStreamInf::kOutOfMemory);
}

// --- sub-stream ------------------------------------------------------------------

TEST(SubStream, WindowOfItsParent)
{
    test::TestTempFolder tmp;
    const Bytes bytes = ramp(300);
    std::FILE* f = std::fopen((tmp / "w.bin").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);

    // Allocated with new because the sub-stream takes ownership. The raw pointer is kept to look
    // at the parent's state while the sub-stream is alive.
    auto* parent = new NVIOFileStream;
    ASSERT_EQ(parent->initialize(NVFileSpec((tmp / "w.bin").c_str(), NVFileSpec::kUTF8), "r+b"), NV_SUCCESS);
    NVIOSubStream sub;
    ASSERT_EQ(sub.initialize(parent, 100, 200, true), NV_SUCCESS);
    ASSERT_EQ(sub.open(), NV_SUCCESS);
    // Opening the sub-stream opens the parent and moves it to the window's start, so position 0
    // here is 100 there.
    EXPECT_TRUE(parent->isOpen());
    EXPECT_EQ(sub.tell(), 0);
    EXPECT_EQ(parent->tell(), 100);

    std::uint8_t buffer[10] = {};
    EXPECT_EQ(sub.seek(101, NVIOStreamInf::Start), NVIOStreamInf::kInvalidArguments);
    EXPECT_EQ(sub.seek(-1, NVIOStreamInf::Start), NVIOStreamInf::kInvalidArguments);
    // The end of the window is a valid place to stand, but reading there gives nothing even though
    // the parent has 100 more bytes.
    ASSERT_EQ(sub.seek(100, NVIOStreamInf::Start), NV_SUCCESS);
    EXPECT_EQ(sub.read(buffer, 10), 0u);
    EXPECT_TRUE(sub.isEOF());

    // Five before the window's end is 95 in the window and 195 in the parent.
    ASSERT_EQ(sub.seek(-5, NVIOStreamInf::End), NV_SUCCESS);
    EXPECT_EQ(sub.read(buffer, 10), 5u);  // clipped at the window's end
    EXPECT_TRUE(sub.isEOF());
    EXPECT_EQ(buffer[0], 195);
    EXPECT_EQ(sub.tell(), 100);

    // Writes are clipped the same way, and duplicates share the position.
    ASSERT_EQ(sub.seek(98, NVIOStreamInf::Start), NV_SUCCESS);
    const std::uint8_t marks[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // From 98 just two bytes fit before the window ends at 100, so the parent's byte 200 is not
    // overwritten.
    EXPECT_EQ(sub.write(marks, 4), 2u);
    ASSERT_EQ(sub.seek(-4, NVIOStreamInf::Current), NV_SUCCESS);
    std::unique_ptr<NVIOStreamInf> copy(sub.duplicate());
    ASSERT_NE(copy, nullptr);
    // Four back from 100. The window's bytes 96 to 99 now hold 196, 197 and two marks, and reading
    // them through the copy also moves the original to 100.
    EXPECT_EQ(copy->tell(), 96);
    EXPECT_EQ(copy->read(buffer, 4), 4u);
    EXPECT_EQ(buffer[1], 197);
    EXPECT_EQ(buffer[2], 0xEE);
    EXPECT_EQ(sub.tell(), 100);
    copy.reset();  // closes the shared parent, as every sub-stream does when it goes
    EXPECT_FALSE(sub.isOpen());

    // This parent lives on the stack. With the start at 20 and the end at 10 the call fails, and
    // the sub-stream must not delete the parent although true was passed.
    NVIOMemStream other;
    NVIOSubStream reversed;
    EXPECT_EQ(reversed.initialize(&other, 20, 10, true), NV_FAILURE);  // kept but never owned
}

// --- helpers ---------------------------------------------------------------------

TEST(StreamFunctions, BigEndianWritersAreByteExact)
{
    std::unique_ptr<NVIODynamicMemStream> stream(openDynamicMemStream());
    ASSERT_TRUE(writeUInt64BE(*stream, 0x0102030405060708ull));
    ASSERT_TRUE(writeFloat64BE(*stream, 1.0));
    ASSERT_TRUE(writeFloat64BE(*stream, -2.5));
    // The first row is the integer, highest byte first, then 1.0 as 0x3FF0000000000000. The second
    // is -2.5, or -1.25 times 2: the sign bit and exponent give 0xC00 and the fraction 0.25 gives
    // the 4.
    const Bytes expected = {1,    2,    3, 4, 5, 6, 7, 8, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0,
                            0xC0, 0x04, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(contents(*stream), expected);

    // One byte short of the eight a 64-bit value needs, so the writer has to report failure.
    std::uint8_t small[7];
    NVIOMemStream tooSmall;
    tooSmall.initialize(small, sizeof small);
    tooSmall.open();
    EXPECT_FALSE(writeUInt64BE(tooSmall, 1));
}

TEST(StreamFunctions, PrintfGrowsItsBuffer)
{
    std::unique_ptr<NVIODynamicMemStream> stream(openDynamicMemStream());
    const std::string long5000(5000, 'x');
    EXPECT_EQ(streamPrintf(*stream, "%s", long5000.c_str()), 5000);
    EXPECT_EQ(streamPrintf(*stream, "%s", ""), 0);
    EXPECT_EQ(streamPrintf(*stream, "[%d %s]", 42, "ok"), 7);
    // 5000 + 0 + 7: no terminating zero is written to the stream after any of the three texts.
    EXPECT_EQ(stream->getSize(), 5007u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->getData()) + 5000, 7), "[42 ok]");

    // Never opened, so it accepts no bytes and the formatted print returns -1.
    NVIONullStream closed;
    EXPECT_EQ(streamPrintf(closed, "abc"), -1);
}

TEST(StreamFunctions, ReadUntilGrowsThroughPieces)
{
    // A thousand letters, the newline and one more byte make 1002, so the delimiter is found at
    // offset 1000 and the result is 1001 bytes long.
    Bytes line(1000, 'a');
    line.push_back('\n');
    line.push_back('b');
    NVIOStreamInf* stream = nullptr;
    ASSERT_EQ(openMemStreamCopy(stream, line.data(), static_cast<std::uint32_t>(line.size())), NV_SUCCESS);
    char* got = stream->readUntil('\n');
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Bytes(got, got + 1001), Bytes(line.begin(), line.begin() + 1001));
    std::free(got);
    EXPECT_EQ(stream->tell(), 1001);
    EXPECT_EQ(stream->readUntil('\n'), nullptr);  // the 'b' is consumed
    EXPECT_EQ(stream->tell(), 1002);
    // Takes the pointer by reference and sets it to null after deleting the stream.
    EXPECT_EQ(closeAndDeleteStream(stream), NV_SUCCESS);
    EXPECT_EQ(stream, nullptr);
}

// A destination that takes at most 'chunk' bytes per write and then says
// "try again", or fails for good with 'hardError'.
class ChokingStream : public NVIONullStream {
public:
    // Opens itself, so a test can pass the object straight to a copy.
    ChokingStream(std::uint32_t chunk, NVStatus error) : m_chunk(chunk), m_error(error) { open(); }
    std::uint32_t write(const void* buffer, std::uint32_t count) override
    {
        // Taking the smaller of the two makes a write short whenever more than m_chunk bytes are
        // offered. A chunk of 0 gives a writer that never advances.
        const std::uint32_t n = std::min(count, m_chunk);
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        received.insert(received.end(), p, p + n);
        return n;
    }
    // The same error is reported after full writes as well, so a copy may consult it only when a
    // write came up short.
    NVStatus getLastError() override { return m_error; }
    Bytes received;

private:
    std::uint32_t m_chunk;
    NVStatus m_error;
};

TEST(StreamFunctions, CopySizeDuplicateAndCompare)
{
    const Bytes bytes = ramp(200000);
    NVIOStreamInf* source = nullptr;
    ASSERT_EQ(openMemStreamCopy(source, bytes.data(), static_cast<std::uint32_t>(bytes.size())), NV_SUCCESS);
    std::unique_ptr<NVIOStreamInf> owned(source);
    // Measuring the size must leave the position where it was.
    EXPECT_EQ(getStreamSize(*source), 200000);
    EXPECT_EQ(source->tell(), 0);

    // Partial writes with EAGAIN are retried to completion.
    ChokingStream slow(1000, 11);
    ASSERT_EQ(source->seek(10, NVIOStreamInf::Start), NV_SUCCESS);
    // At no more than 1000 bytes per write this takes at least 150 writes, and the received bytes
    // show that nothing was lost or sent twice between them.
    EXPECT_EQ(copyStreamBytes(slow, *source, 150000), NV_SUCCESS);
    EXPECT_EQ(slow.received, Bytes(bytes.begin() + 10, bytes.begin() + 150010));
    // Other errors end the copy; a stalled EAGAIN writer does not hang it.
    ChokingStream broken(1000, 28);
    EXPECT_EQ(copyStreamBytes(broken, *source, 5000), 28u);
    ChokingStream stalled(0, 11);
    EXPECT_EQ(copyStreamBytes(stalled, *source, 5000), 11u);
    // Asking for more than the source holds copies what there is.
    std::unique_ptr<NVIODynamicMemStream> all(openDynamicMemStream());
    ASSERT_EQ(source->seek(0, NVIOStreamInf::Start), NV_SUCCESS);
    // The largest 64-bit count; running out of source data is not an error here.
    EXPECT_EQ(copyStreamBytes(*all, *source, ~std::uint64_t{0}), NV_SUCCESS);
    EXPECT_EQ(contents(*all), bytes);

    ASSERT_EQ(source->seek(123, NVIOStreamInf::Start), NV_SUCCESS);
    // Gives an open stream at the same position, where duplicate() on the growing memory stream
    // gave a closed one.
    std::unique_ptr<NVIOStreamInf> copy(duplicateStreamAtPosition(*source));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->isOpen());
    EXPECT_EQ(copy->tell(), 123);

    ASSERT_EQ(all->seek(77, NVIOStreamInf::Start), NV_SUCCESS);
    // The streams stand at 77 and 123 and still compare equal, so the comparison covers the
    // contents from the start and then restores both positions.
    EXPECT_EQ(compareStreams(*all, *source), NV_SUCCESS);
    EXPECT_EQ(all->tell(), 77);
    EXPECT_EQ(source->tell(), 123);
    const std::uint8_t changed = 0xFF;
    // Offset 77 held 77, so writing 0xFF there makes the contents differ by one byte.
    all->write(&changed, 1);
    EXPECT_EQ(compareStreams(*all, *source), NV_FAILURE);

    test::TestTempFolder tmp;
    const NVFileSpec out((tmp / "copy.bin").c_str(), NVFileSpec::kUTF8);
    // The whole 200000 bytes are copied although the source stands at 123, and that position is
    // restored afterwards.
    EXPECT_EQ(copyStreamToFile(*source, out), NV_SUCCESS);
    EXPECT_EQ(out.getFileSize(), 200000);
    EXPECT_EQ(source->tell(), 123);
}

TEST(NullStream, CountsWithoutStoring)
{
    NVIONullStream stream;
    // Filled with nines so that any byte stored by a read would show.
    std::uint8_t buffer[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(stream.write(buffer, 4), 0u);
    EXPECT_EQ(stream.seek(0, NVIOStreamInf::Start), NV_FAILURE);
    ASSERT_EQ(stream.open(), NV_SUCCESS);
    Bytes hundred(100);
    EXPECT_EQ(stream.write(hundred.data(), 100), 100u);
    // Moving back from 100 and writing five gives 15: the stream tracks a position, not a total of
    // bytes written.
    ASSERT_EQ(stream.seek(10, NVIOStreamInf::Start), NV_SUCCESS);
    EXPECT_EQ(stream.write(buffer, 5), 5u);
    EXPECT_EQ(stream.tell(), 15);
    // With nothing stored there is no end to seek from, so this fails and the position stays.
    EXPECT_EQ(stream.seek(0, NVIOStreamInf::End), NV_FAILURE);
    EXPECT_EQ(stream.tell(), 15);
    EXPECT_EQ(stream.readUntil('\n'), nullptr);
    EXPECT_EQ(stream.read(buffer, 1), 1u);  // counted, the buffer untouched
    EXPECT_EQ(buffer[0], 9);
    // The read moved the position to 16, and this brings it back to 15. Closing and reopening then
    // keeps it, whereas the growing memory stream restarts at 0.
    EXPECT_EQ(stream.seek(-1, NVIOStreamInf::Current), NV_SUCCESS);
    stream.close();
    stream.open();
    EXPECT_EQ(stream.tell(), 15);
    EXPECT_STREQ(stream.getID(), "null://null");
}

} // namespace
} // namespace Norvane
