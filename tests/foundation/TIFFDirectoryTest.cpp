/*
 * Tests a TIFF directory tree held in memory: built entry by entry or loaded from bytes, written
 * out as a classic or BigTIFF block, and loaded again. Most write tests compare sizes and offsets
 * worked out by hand, then read the block back and compare the trees. Tables of damaged blocks
 * check which status a refused read or write gives. The last two tests compare against tiffdump,
 * tiffcp and convert, and are skipped where these tools are not installed. Values inside entries
 * are in host byte order; the order of the file matters only while reading and writing.
 */
#include "foundation/TIFFDirectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/TIFFStreamFields.h"
#include "foundation/TIFFTagNames.h"
#include "TIFFTestSupport.h"
#include "TestTempFolder.h"
#include "TiffdumpOracle.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// `value` must point to `count` values of the given type in host byte order, or be null for an
// entry whose value comes later or not at all.
std::unique_ptr<TIFFDirectoryEntry> makeEntry(std::uint16_t tag, std::uint16_t type, std::uint64_t count,
                                              const void* value)
{
    return std::make_unique<TIFFDirectoryEntry>(tag, type, count, value);
}

// The terminating zero belongs to the value, so "Canon" has a count of 6. Sizes and offsets below
// depend on that extra byte.
std::unique_ptr<TIFFDirectoryEntry> asciiEntry(std::uint16_t tag, const std::string& text)
{
    return makeEntry(tag, TIFF_TYPE_ASCII, text.size() + 1, text.c_str());
}

// The value is null because the offset of the sub-directory is not known until the block is laid
// out. Type and count are parameters so that tests can also build pointers the writer must refuse.
std::unique_ptr<TIFFDirectoryEntry> pointerEntry(std::uint16_t tag, std::unique_ptr<TIFFDirectory> sub,
                                                 std::uint16_t type = TIFF_TYPE_LONG, std::uint64_t count = 1)
{
    auto entry = makeEntry(tag, type, count, nullptr);
    entry->subDirectory = std::move(sub);
    return entry;
}

std::vector<std::uint16_t> tagsOf(const TIFFDirectory& dir)
{
    std::vector<std::uint16_t> tags;
    // getEntry returns null past the last entry, which ends the loop; no count is needed.
    for (std::size_t i = 0; const TIFFDirectoryEntry* e = dir.getEntry(i); ++i) {
        tags.push_back(e->tag);
    }
    return tags;
}

// Writes a BigTIFF block the way writeTIFFDirectory writes a classic one.
NVStatus writeBigBlock(TIFFDirectoryHolder& holder, Bytes& bytes, bool bigEndian)
{
    // Works in two passes over the same bytes. The first writes the header and directory to
    // reserve their space and then lets writeValues place the values behind them. The second goes
    // back to 0 and writes both again, now with the real offsets. Each step runs only if the
    // status is still NV_SUCCESS, so the first failure is the one returned.
    return writeToBytes(
        [&](NVIOStreamInf& s) {
            std::uint64_t first = 0;
            std::uint64_t end = 0;
            // The 0 is a placeholder for the offset of the first directory, which is read from the
            // stream position just after the header, at 16 for BigTIFF.
            NVStatus st = writeTIFFHeader(s, bigEndian, true, 0);
            if (st == NV_SUCCESS && !tellTIFFStream(s, first)) {
                st = NV_FAILURE;
            }
            if (st == NV_SUCCESS) st = holder->writeDirectory(s, bigEndian, true, 0);
            if (st == NV_SUCCESS) st = holder->writeValues(s, bigEndian, true, 1);
            if (st == NV_SUCCESS && (!tellTIFFStream(s, end) || !seekTIFFStream(s, 0))) {
                st = NV_FAILURE;
            }
            if (st == NV_SUCCESS) st = writeTIFFHeader(s, bigEndian, true, first);
            if (st == NV_SUCCESS) st = holder->writeDirectory(s, bigEndian, true, 0);
            // Moves back behind the values, since the second pass leaves the stream just after the
            // directory.
            if (st == NV_SUCCESS && !seekTIFFStream(s, end)) {
                st = NV_FAILURE;
            }
            return st;
        },
        bytes);
}

// Recurses into sub-directories and compares the other entries by their bytes. The value of a
// pointer entry is left out when both sides have a sub-directory, because it is an offset that
// depends on the layout and not on the content.
void expectSameTree(const TIFFDirectory& a, const TIFFDirectory& b)
{
    // Equal tag lists also mean equal entry counts, so the entry fetched from `b` in the loop
    // cannot be null. As an ASSERT it leaves only this call, not the calling test.
    ASSERT_EQ(tagsOf(a), tagsOf(b));
    for (std::size_t i = 0; const TIFFDirectoryEntry* ea = a.getEntry(i); ++i) {
        const TIFFDirectoryEntry* eb = b.getEntry(i);
        SCOPED_TRACE(ea->tag);
        EXPECT_EQ(ea->type, eb->type);
        EXPECT_EQ(ea->count, eb->count);
        EXPECT_EQ(ea->subDirectory != nullptr, eb->subDirectory != nullptr);
        if (ea->subDirectory && eb->subDirectory) {
            expectSameTree(*ea->subDirectory, *eb->subDirectory);
        } else {
            EXPECT_EQ(ea->value, eb->value);
        }
    }
}

void saveFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes loadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(TIFFFieldTypes, SizesNamesAndUnlistedCodes)
{
    struct Row {
        std::uint16_t type;
        std::uint32_t size;
        const char* name;
    };
    // Size 0 marks a code that is not listed, such as 14, 15 or 19. Reading and writing rely on
    // this: the byte length of such a value cannot be computed.
    const Row rows[] = {{1, 1, "Byte"},    {2, 1, "ASCII"},     {3, 2, "Short"},  {4, 4, "Long"},
                        {5, 8, "Rational"}, {6, 1, "SByte"},    {7, 1, "Undefined"}, {8, 2, "SShort"},
                        {9, 4, "SLong"},   {10, 8, "SRational"}, {11, 4, "Float"}, {12, 8, "Double"},
                        {13, 4, "IFD"},    {16, 8, "Long8"},    {17, 8, "SLong8"}, {18, 8, "IFD8"},
                        {0, 0, "UNKNOWN"}, {14, 0, "UNKNOWN"},  {15, 0, "UNKNOWN"}, {19, 0, "UNKNOWN"},
                        {65535, 0, "UNKNOWN"}};
    for (const Row& r : rows) {
        EXPECT_EQ(tiffTypeSize(r.type), r.size) << r.type;
        EXPECT_STREQ(tiffTypeName(r.type), r.name) << r.type;
    }
}

TEST(TIFFFieldTypes, SwapReversesUnitsOfEachWidth)
{
    std::uint8_t shorts[] = {1, 2, 3, 4};
    swapTIFFValueBytes(shorts, TIFF_TYPE_SSHORT, 2);
    EXPECT_EQ(Bytes(shorts, shorts + 4), (Bytes{2, 1, 4, 3}));
    std::uint8_t rational[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A Rational is two 32-bit numbers, so it is swapped as 4 + 4 bytes. Reversing all 8 would
    // exchange numerator and denominator; an IFD8 of the same size is one unit and is reversed
    // whole.
    swapTIFFValueBytes(rational, TIFF_TYPE_RATIONAL, 1);
    EXPECT_EQ(Bytes(rational, rational + 8), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
    std::uint8_t wide[] = {1, 2, 3, 4, 5, 6, 7, 8};
    swapTIFFValueBytes(wide, TIFF_TYPE_IFD8, 1);
    EXPECT_EQ(Bytes(wide, wide + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    std::uint8_t bytes[] = {1, 2, 3, 4};
    swapTIFFValueBytes(bytes, TIFF_TYPE_UNDEFINED, 4);
    // An unlisted type has no known unit width, so its bytes are left as they are.
    swapTIFFValueBytes(bytes, 14, 4);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{1, 2, 3, 4}));
}

TEST(TIFFDirectoryEntry, ValueAsDoubleConvertsEachType)
{
    struct Row {
        const char* name;
        std::uint16_t type;
        Bytes value;
        double expected; // NaN: expect NaN
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The bytes are those of a little-endian host: 34 12 is 0x1234, and FD FF FF FF is -3, giving
    // -3/4 = -0.75. The Long8 row is 2^63, which would come out negative if it passed through a
    // signed 64-bit integer. Text and Undefined values have no numeric meaning and give NaN.
    const Row rows[] = {
        {"byte", TIFF_TYPE_BYTE, {200}, 200},
        {"sbyte", TIFF_TYPE_SBYTE, {0xFE}, -2},
        {"short", TIFF_TYPE_SHORT, {0x34, 0x12}, 0x1234},
        {"sshort", TIFF_TYPE_SSHORT, {0xFF, 0xFF}, -1},
        {"long", TIFF_TYPE_LONG, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295.0},
        {"slong", TIFF_TYPE_SLONG, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {"rational", TIFF_TYPE_RATIONAL, {3, 0, 0, 0, 4, 0, 0, 0}, 0.75},
        {"srational", TIFF_TYPE_SRATIONAL, {0xFD, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0}, -0.75},
        {"float", TIFF_TYPE_FLOAT, {0, 0, 0xC0, 0x3F}, 1.5},
        {"double", TIFF_TYPE_DOUBLE, {0, 0, 0, 0, 0, 0, 0x04, 0x40}, 2.5},
        {"long8 above 2^63", TIFF_TYPE_LONG8, {0, 0, 0, 0, 0, 0, 0, 0x80}, 9223372036854775808.0},
        {"slong8", TIFF_TYPE_SLONG8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {"ifd", TIFF_TYPE_IFD, {8, 0, 0, 0}, 8},
        {"ascii", TIFF_TYPE_ASCII, {'7'}, nan},
        {"undefined", TIFF_TYPE_UNDEFINED, {7}, nan},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TIFFDirectoryEntry e(1, r.type, 1, r.value.data());
        // NaN is not equal to itself, so EXPECT_EQ could not check these rows.
        if (std::isnan(r.expected)) {
            EXPECT_TRUE(std::isnan(e.getValueAsDouble(0)));
        } else {
            EXPECT_EQ(e.getValueAsDouble(0), r.expected);
        }
        EXPECT_TRUE(std::isnan(e.getValueAsDouble(1))); // past the count
    }
    // 1/0 gives infinity rather than NaN, so a caller that tests only for NaN will let it through.
    const std::uint32_t zeroDenominator[] = {1, 0};
    EXPECT_TRUE(std::isinf(TIFFDirectoryEntry(1, TIFF_TYPE_RATIONAL, 1, zeroDenominator).getValueAsDouble(0)));
}

TEST(TIFFDirectory, AddEntryKeepsTagOrderAndReplacesSameTag)
{
    TIFFDirectory dir;
    // The second 5 replaces the first instead of adding an entry. Tags above 32767 are included
    // because they would sort to the front if they were compared as signed 16-bit numbers.
    for (std::uint16_t tag : {300, 5, 65535, 40000, 5}) {
        const std::uint16_t v = tag;
        ASSERT_EQ(dir.addEntry(makeEntry(tag, TIFF_TYPE_SHORT, 1, &v)), NV_SUCCESS);
    }
    EXPECT_EQ(tagsOf(dir), (std::vector<std::uint16_t>{5, 300, 40000, 65535}));
    dir.removeEntry(300);
    // Removing a tag that is not there changes nothing.
    dir.removeEntry(301);
    EXPECT_EQ(tagsOf(dir), (std::vector<std::uint16_t>{5, 40000, 65535}));
    EXPECT_EQ(dir.findEntry(301), nullptr);
    EXPECT_EQ(dir.getEntry(3), nullptr);
    // Copying a null entry is accepted and counts as success, so a caller may pass on the result
    // of a failed lookup.
    EXPECT_EQ(dir.addEntryCopy(nullptr), NV_SUCCESS);
}

TEST(TIFFDirectory, CopiesAreDeep)
{
    auto exif = std::make_unique<TIFFDirectory>();
    exif->addEntry(asciiEntry(36867, "2024:01:01 00:00:00"));
    TIFFDirectory source;
    source.addEntry(pointerEntry(TIFF_TAG_EXIF_IFD, std::move(exif)));
    source.addEntry(asciiEntry(271, "Maker"));

    TIFFDirectory copy;
    ASSERT_EQ(copy.copyFrom(source), NV_SUCCESS);
    // The source is changed after the copy, in a sub-directory and in a value's bytes; a copy
    // sharing either one would show the change.
    source.findEntry(TIFF_TAG_EXIF_IFD)->subDirectory->removeEntry(36867);
    source.findEntry(271)->value[0] = 'X';

    expectSameTree(copy, copy);
    ASSERT_NE(copy.findEntry(TIFF_TAG_EXIF_IFD)->subDirectory, nullptr);
    EXPECT_NE(copy.findEntry(TIFF_TAG_EXIF_IFD)->subDirectory->findEntry(36867), nullptr);
    EXPECT_EQ(copy.findEntry(271)->value[0], 'M');
}

TEST(TIFFDirectoryRead, OutOfOrderAndDuplicateTagsComeBackAscendingWithTheLaterDuplicate)
{
    TIFFBytes b;
    b.classicHeader().u16(4);
    // Tag 305 occurs twice, with 1 and then 3, and the later value must win.
    b.shortEntry(305, 1).shortEntry(271, 2).shortEntry(305, 3).shortEntry(256, 4).u32(0);
    TIFFDirectoryHolder holder;
    ASSERT_EQ(loadBlock(b.bytes, holder), NV_SUCCESS);
    EXPECT_EQ(tagsOf(*holder), (std::vector<std::uint16_t>{256, 271, 305}));
    EXPECT_EQ(holder->findEntry(305)->getValueAsDouble(0), 3);

    Bytes written;
    ASSERT_EQ(writeBlock(holder, written), NV_SUCCESS);
    // Header 8, entry count 2, three entries of 12 and the next-directory offset 4 make 50 bytes,
    // so the duplicate takes no room.
    ASSERT_EQ(written.size(), 8u + 2 + 3 * 12 + 4);
    EXPECT_EQ(be16(written, 8), 3);
    EXPECT_EQ(be16(written, 10), 256);
    EXPECT_EQ(be16(written, 22), 271);
    EXPECT_EQ(be16(written, 34), 305);
    // Each entry is tag 2, type 2, count 4 and value 4 bytes, so the value of the entry at 34
    // starts at 42. A Short occupies the first two bytes of its field. The block was read as
    // little-endian and is written as big-endian, so the number must have been swapped in between.
    EXPECT_EQ(be16(written, 34 + 8), 3);
}

TEST(TIFFDirectoryRead, BigEndianAndBigTIFFValuesComeBackInHostOrder)
{
    // BigTIFF, big-endian: a Rational fits the 8-byte field, five Shorts do
    // not.
    TIFFBytes b(true);
    b.bigHeader().u64(2);
    b.u16(282).u16(TIFF_TYPE_RATIONAL).u64(1).u32(300).u32(1);
    // The Shorts start right behind the directory: header 16, entry count 8, two entries of 20 and
    // the next offset 8 add up to 72. They take 10 bytes, two more than the field holds.
    b.u16(258).u16(TIFF_TYPE_SHORT).u64(5).u64(16 + 8 + 2 * 20 + 8);
    b.u64(0).u16(8).u16(16).u16(0xABCD).u16(1).u16(2);
    TIFFDirectoryHolder holder;
    ASSERT_EQ(loadBlock(b.bytes, holder), NV_SUCCESS);
    EXPECT_EQ(holder->findEntry(282)->getValueAsDouble(0), 300);
    const TIFFDirectoryEntry* bits = holder->findEntry(258);
    ASSERT_EQ(bits->count, 5u);
    EXPECT_EQ(bits->getValueAsDouble(2), 0xABCD);
    EXPECT_EQ(bits->getValueAsDouble(4), 2);

    // Starts as 1 so that the 0 expected below must have been read from the block.
    std::uint64_t next = 1;
    ByteSource source(b.bytes);
    TIFFDirectory dir;
    ASSERT_EQ(dir.readWithNextOffset(16, source.stream(), true, true, 0, next), NV_SUCCESS);
    EXPECT_EQ(next, 0u);
}

TEST(TIFFDirectoryRead, UnlistedTypeKeepsItsCountAndWritesAZeroField)
{
    TIFFBytes b;
    // The size of type 14 is unknown, so the field could be a value or an offset. The reader keeps
    // type and count but no bytes, and the writer puts 0 in the field rather than an offset that
    // would no longer be right.
    b.classicHeader().u16(1).entry(700, 14, 5, {0xDE, 0xAD, 0xBE, 0xEF}).u32(0);
    TIFFDirectoryHolder holder;
    ASSERT_EQ(loadBlock(b.bytes, holder), NV_SUCCESS);
    const TIFFDirectoryEntry* e = holder->findEntry(700);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->count, 5u);
    EXPECT_TRUE(e->value.empty());

    Bytes written;
    ASSERT_EQ(writeBlock(holder, written), NV_SUCCESS);
    ASSERT_EQ(written.size(), 8u + 2 + 12 + 4);
    EXPECT_EQ(be16(written, 12), 14);
    EXPECT_EQ(be32(written, 14), 5u);
    EXPECT_EQ(be32(written, 18), 0u);
}

TEST(TIFFDirectoryWrite, ValuesUpToTheFieldSizeStayInline)
{
    struct Row {
        const char* name;
        bool bigTIFF;
        std::uint16_t type;
        std::uint64_t count;
        bool inlineValue;
    };
    // The field has 4 bytes in a classic block and 8 in BigTIFF, and a value that fills it exactly
    // still stays inline. That is why a Rational of 8 bytes lies outside in one format and inside
    // in the other, while five Shorts, 10 bytes, fit neither.
    const Row rows[] = {
        {"classic ascii 4", false, TIFF_TYPE_ASCII, 4, true},   {"classic ascii 5", false, TIFF_TYPE_ASCII, 5, false},
        {"classic two shorts", false, TIFF_TYPE_SHORT, 2, true}, {"classic one long", false, TIFF_TYPE_LONG, 1, true},
        {"classic rational", false, TIFF_TYPE_RATIONAL, 1, false}, {"big ascii 8", true, TIFF_TYPE_ASCII, 8, true},
        {"big ascii 9", true, TIFF_TYPE_ASCII, 9, false},       {"big rational", true, TIFF_TYPE_RATIONAL, 1, true},
        {"big five shorts", true, TIFF_TYPE_SHORT, 5, false},   {"big double", true, TIFF_TYPE_DOUBLE, 1, true},
    };
    for (const Row& r : rows) {
        for (bool bigEndian : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (bigEndian ? " MM" : " II"));
            Bytes value(tiffTypeSize(r.type) * r.count);
            for (std::size_t i = 0; i < value.size(); ++i) {
                // The factor 37 is odd, so neighbouring bytes all differ and a swapped or shifted
                // value cannot look right by chance.
                value[i] = std::uint8_t(i * 37 + 1);
            }
            TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
            holder->addEntry(makeEntry(1000, r.type, r.count, value.data()));
            Bytes written;
            ASSERT_EQ(r.bigTIFF ? writeBigBlock(holder, written, bigEndian) : writeBlock(holder, written, bigEndian),
                      NV_SUCCESS);
            // The parts that are there in any case: 16 + 8 + 20 + 8 = 52 bytes for BigTIFF, and 8
            // + 2 + 12 + 4 = 26 for a classic block with one entry.
            const std::uint64_t fixed = r.bigTIFF ? 16 + 8 + 20 + 8 : 8 + 2 + 12 + 4;
            EXPECT_EQ(written.size(), fixed + (r.inlineValue ? 0 : value.size()));
            // getWrittenSize covers the entry itself, 12 or 20 bytes, plus its value if that lies
            // outside the field. Header, entry count and next offset are not part of it.
            EXPECT_EQ(holder->findEntry(1000)->getWrittenSize(r.bigTIFF),
                      (r.bigTIFF ? 20 : 12) + (r.inlineValue ? 0 : value.size()));

            TIFFDirectoryHolder back;
            ASSERT_EQ(loadBlock(written, back), NV_SUCCESS);
            ASSERT_NE(back->findEntry(1000), nullptr);
            // The value must come back the same for both byte orders, since the swap on writing is
            // undone on reading.
            EXPECT_EQ(back->findEntry(1000)->value, value);
        }
    }
}

TEST(TIFFDirectoryWrite, BlockOfInlineEntriesHasTheFixedSizeAndBigEndianLayout)
{
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    holder->setShort(274, 6);
    holder->setRational(282, 72);
    Bytes written;
    ASSERT_EQ(writeBlock(holder, written), NV_SUCCESS);
    const Bytes expected = {
        'M', 'M', 0, 42, 0, 0, 0, 8,                     // header
        0, 2,                                            // two entries
        0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0,        // 274 Short 6, left-justified
        0x01, 0x1A, 0, 5, 0, 0, 0, 1, 0, 0, 0, 38,       // 282 Rational at 38
        0, 0, 0, 0,                                      // no next directory
        0, 0, 0, 72, 0, 0, 0, 1,                         // 72/1
    };
    EXPECT_EQ(written, expected);

    holder->removeEntry(282);
    // Twenty new tags and the remaining 274 make 21 entries, all inline, hence 8 + 2 + 252 + 4 =
    // 266 bytes.
    for (std::uint16_t tag = 1; tag <= 20; ++tag) {
        holder->setShort(tag, tag);
    }
    ASSERT_EQ(writeBlock(holder, written, false), NV_SUCCESS);
    EXPECT_EQ(written.size(), 8u + 2 + 12 * 21 + 4);
}

TEST(TIFFDirectoryWrite, OddLengthValueMakesTheNextValueStartAtAnOddOffset)
{
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    // Two entries end the directory at 8 + 2 + 24 + 4 = 38. The five bytes there push the next
    // value to 43, as values are packed without padding. The total is 38 + 5 + 6 = 49.
    holder->addEntry(asciiEntry(270, "abcd"));  // 5 bytes at 38
    holder->addEntry(asciiEntry(271, "Canon")); // 6 bytes right after
    Bytes written;
    ASSERT_EQ(writeBlock(holder, written), NV_SUCCESS);
    EXPECT_EQ(be32(written, 10 + 8), 38u);
    EXPECT_EQ(be32(written, 22 + 8), 43u);
    EXPECT_EQ(std::string(written.begin() + 43, written.begin() + 48), "Canon");
    EXPECT_EQ(written.size(), 49u);
}

TEST(TIFFDirectoryWrite, SubDirectoriesFollowTheirParentsValues)
{
    auto interop = std::make_unique<TIFFDirectory>();
    interop->addEntry(asciiEntry(1, "R98"));
    auto exif = std::make_unique<TIFFDirectory>();
    // Four Undefined bytes fit the field, so this value takes no extra room. The ten bytes of the
    // next entry do not fit and follow the EXIF directory.
    exif->addEntry(makeEntry(36864, TIFF_TYPE_UNDEFINED, 4, "0230"));
    exif->addEntry(makeEntry(37500, TIFF_TYPE_UNDEFINED, 10, "makernote!"));
    exif->addEntry(pointerEntry(TIFF_TAG_INTEROPERABILITY_IFD, std::move(interop), TIFF_TYPE_IFD));
    auto gps = std::make_unique<TIFFDirectory>();
    const std::uint8_t version[] = {2, 3, 0, 0};
    gps->addEntry(makeEntry(0, TIFF_TYPE_BYTE, 4, version));
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    holder->setShort(274, 1);
    holder->addEntry(pointerEntry(TIFF_TAG_EXIF_IFD, std::move(exif)));
    holder->addEntry(pointerEntry(TIFF_TAG_GPS_IFD, std::move(gps)));

    Bytes written;
    ASSERT_EQ(writeBlock(holder, written), NV_SUCCESS);
    // Header 8; main directory 8..50; EXIF directory 50..92, its MakerNote
    // 92..102; Interoperability directory 102..120; GPS directory 120..138.
    ASSERT_EQ(written.size(), 138u);
    // Entries start at 10 and are sorted by tag, so the EXIF pointer is the second and the GPS
    // pointer the third; adding 8 reaches the value field. The three-entry directories take 2 + 36
    // + 4 = 42 bytes and the one-entry ones 18. The tree is written depth first: the
    // Interoperability directory under EXIF comes before GPS.
    EXPECT_EQ(be32(written, 10 + 12 + 8), 50u);
    EXPECT_EQ(be32(written, 10 + 24 + 8), 120u);
    EXPECT_EQ(be16(written, 50), 3);
    EXPECT_EQ(be32(written, 52 + 12 + 8), 92u);
    EXPECT_EQ(be32(written, 52 + 24 + 8), 102u);
    EXPECT_EQ(be16(written, 102), 1);
    EXPECT_EQ(be16(written, 120), 1);

    TIFFDirectoryHolder back;
    ASSERT_EQ(loadBlock(written, back), NV_SUCCESS);
    expectSameTree(*back, *holder);
}

TEST(TIFFDirectoryWrite, BigTIFFSubDirectoryRoundTrips)
{
    auto exif = std::make_unique<TIFFDirectory>();
    // Twelve bytes exceed even the 8-byte field, so the sub-directory has a value outside its
    // entry and the offsets on both levels are tested.
    exif->addEntry(makeEntry(37500, TIFF_TYPE_UNDEFINED, 12, "twelve bytes"));
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    holder->addEntry(pointerEntry(TIFF_TAG_EXIF_IFD, std::move(exif), TIFF_TYPE_IFD8));
    for (bool bigEndian : {false, true}) {
        Bytes written;
        ASSERT_EQ(writeBigBlock(holder, written, bigEndian), NV_SUCCESS);
        TIFFDirectoryHolder back;
        ASSERT_EQ(loadBlock(written, back), NV_SUCCESS);
        expectSameTree(*back, *holder);
    }
}

TEST(TIFFDirectoryWrite, WidePointerInAClassicBlockIsWrittenAsA32BitOne)
{
    auto exif = std::make_unique<TIFFDirectory>();
    exif->setShort(41989, 50);
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    holder->addEntry(pointerEntry(TIFF_TAG_EXIF_IFD, std::move(exif), TIFF_TYPE_LONG8));
    Bytes written;
    ASSERT_EQ(writeBlock(holder, written), NV_SUCCESS);
    // Two directories of 2 + 12 + 4 = 18 bytes each follow the header. The second starts at 8 + 18
    // = 26, the offset expected in the pointer field below.
    EXPECT_EQ(written.size(), 8u + 18 + 18);
    EXPECT_EQ(be16(written, 12), TIFF_TYPE_LONG);
    EXPECT_EQ(be32(written, 18), 26u);
    TIFFDirectoryHolder back;
    ASSERT_EQ(loadBlock(written, back), NV_SUCCESS);
    ASSERT_NE(back->findEntry(TIFF_TAG_EXIF_IFD)->subDirectory, nullptr);
    EXPECT_EQ(back->findEntry(TIFF_TAG_EXIF_IFD)->subDirectory->findEntry(41989)->getValueAsDouble(0), 50);
}

TEST(TIFFDirectoryWrite, RefusesWhatTheLayoutCannotHold)
{
    struct Row {
        const char* name;
        // Builds the faulty directory anew for each row, so that no row depends on another.
        std::function<void(TIFFDirectory&)> build;
        NVStatus expected;
    };
    const Row rows[] = {
        {"pointer of count 2",
         [](TIFFDirectory& d) { d.addEntry(pointerEntry(TIFF_TAG_EXIF_IFD, std::make_unique<TIFFDirectory>(), TIFF_TYPE_LONG, 2)); },
         NV_BAD_IFD_WRITE},
        {"pointer of type Short",
         [](TIFFDirectory& d) { d.addEntry(pointerEntry(TIFF_TAG_GPS_IFD, std::make_unique<TIFFDirectory>(), TIFF_TYPE_SHORT)); },
         NV_BAD_IFD_WRITE},
        {"value shorter than its count",
         [](TIFFDirectory& d) {
             // The entry is created consistently and its count raised afterwards, so it claims 20
             // bytes but holds 10. Writing by the count would read past the end of the value.
             auto e = makeEntry(270, TIFF_TYPE_ASCII, 10, "0123456789");
             e->count = 20;
             d.addEntry(std::move(e));
         },
         NV_BAD_IFD_WRITE},
        {"classic count above 32 bits",
         [](TIFFDirectory& d) {
             // An unlisted type has size 0, so its empty value agrees with any count. That leaves
             // the count itself as the reason to refuse: 2^32 does not fit the 32-bit count of a
             // classic entry.
             auto e = makeEntry(700, 14, 0, nullptr);
             e->count = 1ull << 32;
             d.addEntry(std::move(e));
         },
         NV_BAD_IFD_WRITE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
        r.build(*holder);
        Bytes written;
        EXPECT_EQ(writeBlock(holder, written), r.expected);
    }
    // A holder without a directory is reported as a wrong call, with a status of its own, and not
    // as a write failure.
    TIFFDirectoryHolder empty;
    Bytes written;
    EXPECT_EQ(writeBlock(empty, written), NV_BAD_CONTEXT);
}

TEST(TIFFDirectoryWrite, ClassicDirectoryOf65536EntriesIsRefused)
{
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    // Tags 0 to 65535 make 65536 entries, one more than the 16-bit entry count can express; the
    // written count would become 0. The loop variable has 32 bits because a 16-bit one would wrap
    // and never end the loop.
    for (std::uint32_t tag = 0; tag <= 65535; ++tag) {
        holder->addEntry(makeEntry(std::uint16_t(tag), TIFF_TYPE_BYTE, 0, nullptr));
    }
    Bytes written;
    EXPECT_EQ(writeBlock(holder, written), NV_BAD_IFD_WRITE);
}

namespace {

// One damaged input with the status expected from loading it; `name` appears in the trace of a
// failure.
struct BadBlock {
    const char* name;
    Bytes bytes;
    NVStatus expected;
};

// A classic little-endian block whose main directory holds one EXIF pointer.
Bytes pointerBlock(std::uint16_t type, std::uint32_t count, std::uint32_t field)
{
    TIFFBytes b;
    b.classicHeader().u16(1).entry32(TIFF_TAG_EXIF_IFD, type, count, field).u32(0);
    return b.bytes;
}

// Directories at 8, 26, 44, ... each pointing to the next; the last one is
// empty.
Bytes chainBlock(int levels)
{
    TIFFBytes b;
    b.classicHeader();
    for (int i = 0; i < levels; ++i) {
        // Each directory takes 18 bytes, so number i lies at 8 + 18 * i and points to 8 + 18 * (i
        // + 1). With two levels there are directories at 8 and 26 and the empty one at 44: always
        // one more than `levels`.
        b.u16(1).entry32(TIFF_TAG_EXIF_IFD, TIFF_TYPE_LONG, 1, std::uint32_t(8 + 18 * (i + 1))).u32(0);
    }
    b.u16(0).u32(0);
    return b.bytes;
}

std::vector<BadBlock> badBlocks()
{
    std::vector<BadBlock> rows;
    // A byte order mark that is neither II nor MM gives NV_FAILURE, while the other rows, even the
    // empty block, give NV_BAD_IFD_READ. Callers can thus tell "not a TIFF" from "a damaged TIFF"
    // here.
    rows.push_back({"mark IM", TIFFBytes().text("IM").u16(42).u32(8).bytes, NV_FAILURE});
    rows.push_back({"version 41", TIFFBytes().text("II").u16(41).u32(8).u16(0).u32(0).bytes, NV_BAD_IFD_READ});
    // A BigTIFF header states the size of its offsets, which must be 8, followed by a reserved
    // field that must be 0. This row and the next break one rule each.
    rows.push_back({"BigTIFF offset size 4", TIFFBytes().text("II").u16(43).u16(4).u16(0).u64(16).bytes, NV_BAD_IFD_READ});
    rows.push_back({"BigTIFF reserved 1", TIFFBytes().text("II").u16(43).u16(8).u16(1).u64(16).bytes, NV_BAD_IFD_READ});
    // Only one byte of the four-byte directory offset is present.
    rows.push_back({"short header", TIFFBytes().text("MM").u16(42).u8(0).bytes, NV_BAD_IFD_READ});
    rows.push_back({"empty", {}, NV_BAD_IFD_READ});
    rows.push_back({"first directory past the end", TIFFBytes().classicHeader(4096).bytes, NV_BAD_IFD_READ});
    rows.push_back({"pointer of type Short", pointerBlock(TIFF_TYPE_SHORT, 1, 26), NV_BAD_IFD_READ});
    rows.push_back({"pointer of count 2", pointerBlock(TIFF_TYPE_LONG, 2, 26), NV_BAD_IFD_READ});
    rows.push_back({"pointer past the end", pointerBlock(TIFF_TYPE_LONG, 1, 1u << 30), NV_BAD_IFD_READ});
    // Following this pointer would read the directory at 8 over and over, so the reader has to
    // stop by itself.
    rows.push_back({"pointer back to the main directory", pointerBlock(TIFF_TYPE_LONG, 1, 8), NV_BAD_IFD_READ});
    // Six levels are refused here and four are accepted in a later test; five is not tested, so
    // the exact limit is not fixed by these tests.
    rows.push_back({"sub-directories nested six deep", chainBlock(6), NV_BAD_IFD_READ});
    rows.push_back({"value past the end",
                    TIFFBytes().classicHeader().u16(1).entry32(270, TIFF_TYPE_ASCII, 100, 8).u32(0).bytes,
                    NV_BAD_IFD_READ});
    // 0xFFFFFFFF doubles of 8 bytes come to just under 32 GiB, claimed by a block of 26 bytes. The
    // count alone must not lead to an allocation of that size.
    rows.push_back({"16 GiB value",
                    TIFFBytes().classicHeader().u16(1).entry32(273, TIFF_TYPE_DOUBLE, 0xFFFFFFFFu, 8).u32(0).bytes,
                    NV_BAD_IFD_READ});
    // 2^62 values of 8 bytes are 2^65, which wraps to 0 in 64 bits. An unchecked product would
    // make this look like an empty value that fits the field.
    rows.push_back({"BigTIFF count overflowing the value size",
                    TIFFBytes().bigHeader().u64(1).u16(273).u16(TIFF_TYPE_DOUBLE).u64(1ull << 62).u64(16).u64(0).bytes,
                    NV_BAD_IFD_READ});
    // The block promises three entries but ends after the first.
    rows.push_back({"entry count beyond the stream", TIFFBytes().classicHeader().u16(3).shortEntry(256, 1).bytes,
                    NV_BAD_IFD_READ});
    // With 20 bytes per entry, the size of this directory cannot be computed in 64 bits without
    // overflow.
    rows.push_back({"BigTIFF entry count of 2^64 - 1", TIFFBytes().bigHeader().u64(~0ull).bytes, NV_BAD_IFD_READ});
    {
        // 2000 entries all pointing at one 64 KiB value: fine for each entry,
        // but together a gigabyte-size demand from a 90 KB block.
        TIFFBytes b;
        // The shared value starts at 24014, so the block is 24014 + 65536 = 89550 bytes long.
        // Reading it once per entry would store 2000 * 65536 = 131,072,000 bytes, so checking each
        // entry against the stream is not enough: the total has to be limited too.
        const std::uint32_t valueAt = 8 + 2 + 2000 * 12 + 4;
        b.classicHeader().u16(2000);
        for (std::uint16_t tag = 1; tag <= 2000; ++tag) {
            b.entry32(tag, TIFF_TYPE_UNDEFINED, 65536, valueAt);
        }
        b.u32(0).zeros(65536);
        rows.push_back({"one large value shared by 2000 entries", b.bytes, NV_BAD_IFD_READ});
    }
    return rows;
}

} // namespace

TEST(TIFFDirectoryRead, UntrustedHeadersCountsAndOffsetsAreRefused)
{
    for (const BadBlock& r : badBlocks()) {
        SCOPED_TRACE(r.name);
        TIFFDirectoryHolder holder;
        EXPECT_EQ(loadBlock(r.bytes, holder), r.expected);
    }
}

TEST(TIFFDirectoryRead, FailedReadKeepsTheEntriesReadSoFar)
{
    TIFFBytes b;
    // The entry count says three, but the bytes end where the third entry would start.
    b.classicHeader().u16(3).shortEntry(256, 1).shortEntry(257, 2);
    TIFFDirectoryHolder holder;
    ASSERT_EQ(loadBlock(b.bytes, holder), NV_BAD_IFD_READ);
    // A failed read can still leave a directory in the holder, so callers must go by the status
    // and not by whether the holder is set.
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(tagsOf(*holder), (std::vector<std::uint16_t>{256, 257}));
}

TEST(TIFFDirectoryRead, NestingOfTheStandardDepthIsRead)
{
    TIFFDirectoryHolder holder;
    // Four levels give the main directory and four nested ones, the last of them empty.
    ASSERT_EQ(loadBlock(chainBlock(4), holder), NV_SUCCESS);
    int depth = 0;
    // Counts the pointers followed; the loop ends at the empty directory, which has no EXIF entry.
    for (const TIFFDirectory* d = holder.get(); d->findEntry(TIFF_TAG_EXIF_IFD); ++depth) {
        d = d->findEntry(TIFF_TAG_EXIF_IFD)->subDirectory.get();
        ASSERT_NE(d, nullptr);
    }
    EXPECT_EQ(depth, 4);
}

TEST(TIFFDirectoryRead, BaseIsAddedToSubDirectoryOffsets)
{
    // A block that starts 100 bytes into the stream, as inside a raw file.
    TIFFBytes b;
    // The header lies at 100..108 and the directory at 108..126. The pointer holds 26, counted
    // from the start of the block, so the sub-directory is at 100 + 26 = 126 in the stream.
    b.zeros(100).classicHeader().u16(1).entry32(TIFF_TAG_EXIF_IFD, TIFF_TYPE_LONG, 1, 26).u32(0);
    b.u16(1).shortEntry(41989, 35).u32(0);
    ByteSource source(b.bytes);
    TIFFDirectory dir;
    // The first argument is already a position in the stream and includes the 100; the base is
    // added only to the offsets found inside the block.
    ASSERT_EQ(dir.read(108, source.stream(), false, false, 100), NV_SUCCESS);
    ASSERT_NE(dir.findEntry(TIFF_TAG_EXIF_IFD)->subDirectory, nullptr);
    EXPECT_EQ(dir.findEntry(TIFF_TAG_EXIF_IFD)->subDirectory->findEntry(41989)->getValueAsDouble(0), 35);
}

TEST(TIFFDirectoryRead, EntryValueReadInPlaceByTheRawReader)
{
    // The raw reader positions the stream at a value and reads it into an
    // entry it made itself.
    TIFFBytes b(true);
    // The three zeros put the value at the odd position 3, so the stream holds nine bytes and
    // nothing may depend on alignment.
    b.zeros(3).u16(1).u16(2).u16(3);
    ByteSource source(b.bytes);
    ASSERT_TRUE(seekTIFFStream(source.stream(), 3));
    // Type and count tell readValue how many bytes to take, here 6; the null value only means that
    // none are there yet.
    TIFFDirectoryEntry entry(258, TIFF_TYPE_SHORT, 3, nullptr);
    ASSERT_EQ(entry.readValue(source.stream(), true, false, 0), NV_SUCCESS);
    EXPECT_EQ(entry.getValueAsDouble(2), 3);
    TIFFDirectoryEntry tooLong(258, TIFF_TYPE_SHORT, 4, nullptr);
    // The first read has moved the stream, so it must be positioned again. Four Shorts need 8
    // bytes and only 6 are left, so the failure comes from the length and not from a wrong start.
    ASSERT_TRUE(seekTIFFStream(source.stream(), 3));
    EXPECT_EQ(tooLong.readValue(source.stream(), true, false, 0), NV_BAD_IFD_READ);
}

TEST(TIFFDirectoryDump, ListsEntriesWithNamesTypesAndValues)
{
    auto gps = std::make_unique<TIFFDirectory>();
    gps->addEntry(asciiEntry(1, "N"));
    TIFFDirectory dir;
    dir.addEntry(asciiEntry(271, "Ca\tn"));
    // Two Rationals as pairs of numerator and denominator: 72/1 and 3/2.
    const std::uint32_t rational[] = {72, 1, 3, 2};
    dir.addEntry(makeEntry(282, TIFF_TYPE_RATIONAL, 2, rational));
    dir.addEntry(makeEntry(50000, TIFF_TYPE_UNDEFINED, 2, "\x01\xab"));
    dir.addEntry(pointerEntry(TIFF_TAG_GPS_IFD, std::move(gps)));
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    dir.dump(file);
    // A C stream needs a repositioning call between writing and reading, and the text has to be
    // read from its start.
    std::rewind(file);
    std::string text;
    // The variable is an int so that EOF stays distinct from a byte of 0xFF.
    for (int c; (c = std::fgetc(file)) != EOF;) {
        text.push_back(char(c));
    }
    std::fclose(file);
    // Entries appear in tag order, not in the order they were added, and a sub-directory follows
    // its pointer, indented by three more spaces. The pointer shows 0 because this directory was
    // never written and has no offset yet. Unprintable characters appear as \x and two digits, and
    // a tag without a name as its number.
    EXPECT_EQ(text, "   Make (ASCII): count = 5 => { Ca\\x09n\\x00 }\n"
                    "   XResolution (Rational): count = 2 => { 72/1, 3/2,  }\n"
                    "   GPSIFDOffset (Long): count = 1 => { 0,  }\n"
                    "      LatitudeRef (ASCII): count = 2 => { N\\x00 }\n"
                    "   50000 (Undefined): count = 2 => { 01ab }\n");
    EXPECT_STREQ(exifTagName(42240), "Gamma");
    EXPECT_STREQ(gpsTagName(30), "Differential");
    // Tag 1 has no name in the main table although the dump above calls it LatitudeRef inside the
    // GPS directory: the same number needs the table of its own directory.
    EXPECT_EQ(tiffTagName(1), nullptr);
}

TEST(TIFFDirectoryOracle, TiffdumpReadsAWrittenBlockWithTheSameTagsAndValues)
{
    if (!haveTiffdump()) {
        GTEST_SKIP() << "tiffdump not on PATH";
    }
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    // The entries mix inline and outside values and signed, unsigned and floating types, with
    // extremes such as -32768 and 4294967295 that a wrong sign or width would change.
    holder->addEntry(asciiEntry(271, "Norvane"));
    holder->addEntry(asciiEntry(272, "odd"));
    holder->setShort(274, 6);
    holder->setRational(282, 300);
    holder->setRational(283, 0.5);
    const std::int16_t sshorts[] = {-3, 7, -32768};
    holder->addEntry(makeEntry(40001, TIFF_TYPE_SSHORT, 3, sshorts));
    const std::uint32_t longs[] = {1, 70000, 4294967295u};
    holder->addEntry(makeEntry(40002, TIFF_TYPE_LONG, 3, longs));
    const std::int32_t srational[] = {-3, 4};
    holder->addEntry(makeEntry(40003, TIFF_TYPE_SRATIONAL, 1, srational));
    const double doubles[] = {2.5, -1e10};
    holder->addEntry(makeEntry(40004, TIFF_TYPE_DOUBLE, 2, doubles));
    const float floats[] = {0.25f};
    holder->addEntry(makeEntry(40005, TIFF_TYPE_FLOAT, 1, floats));
    holder->addEntry(makeEntry(40006, TIFF_TYPE_UNDEFINED, 5, "\x01\x02\x03\x04\x05"));

    TestTempFolder folder;
    for (bool bigEndian : {true, false}) {
        SCOPED_TRACE(bigEndian ? "MM" : "II");
        Bytes written;
        ASSERT_EQ(writeBlock(holder, written, bigEndian), NV_SUCCESS);
        const std::string path = folder / "block.tif";
        saveFile(path, written);
        const auto dumped = runTiffdump(path);
        ASSERT_TRUE(dumped.has_value());
        // Must stop the test on a mismatch: the loop uses one index for both lists and
        // dereferences getEntry without checking for null.
        ASSERT_EQ(dumped->size(), holder->getEntryCount());
        for (std::size_t i = 0; i < dumped->size(); ++i) {
            const TiffdumpEntry& d = (*dumped)[i];
            const TIFFDirectoryEntry& e = *holder->getEntry(i);
            SCOPED_TRACE(e.tag);
            EXPECT_EQ(d.tag, e.tag);
            EXPECT_EQ(d.type, e.type);
            EXPECT_EQ(d.count, e.count);
            if (e.type == TIFF_TYPE_ASCII) {
                // tiffdump shows the terminating zero as the two characters \0, so the stored zero
                // is cut off and that text is added in its place.
                EXPECT_EQ(d.values, std::string(e.value.begin(), e.value.end() - 1) + "\\0");
                continue;
            }
            const std::vector<double> numbers = tiffdumpNumbers(d.values);
            ASSERT_EQ(numbers.size(), e.count);
            for (std::size_t k = 0; k < numbers.size(); ++k) {
                // getValueAsDouble gives NaN for Undefined, so those bytes are compared directly.
                const double ours = e.type == TIFF_TYPE_UNDEFINED ? e.value[k] : e.getValueAsDouble(k);
                // The tolerance is relative because the dump is text with a limited number of
                // digits: 300 may differ by 0.003, while an expected 0 has to match exactly.
                EXPECT_NEAR(numbers[k], ours, std::fabs(ours) * 1e-5) << k;
            }
        }
    }
}

TEST(TIFFDirectoryOracle, ReadsWhatLibtiffWritesInEveryByteOrderAndWidth)
{
    if (!haveTiffdump() || !haveTool("tiffcp") || !haveTool("convert")) {
        GTEST_SKIP() << "tiffdump, tiffcp or convert not on PATH";
    }
    TestTempFolder folder;
    const std::string base = folder / "base.tif";
    // The comment gives the image a text tag, so the ASCII branch below has something to compare.
    // Paths are in single quotes for the shell.
    ASSERT_EQ(std::system(("convert -size 7x5 xc:red -set comment 'a comment' '" + base + "' 2>/dev/null").c_str()),
              0);
    // -L and -B choose little-endian and big-endian output, and -8 makes it BigTIFF, which
    // together cover the four header forms the reader accepts.
    const char* variants[] = {"-L", "-B", "-8 -L", "-8 -B"};
    for (const char* options : variants) {
        SCOPED_TRACE(options);
        const std::string path = folder / "variant.tif";
        ASSERT_EQ(std::system(("tiffcp " + std::string(options) + " '" + base + "' '" + path + "'").c_str()), 0);
        const auto dumped = runTiffdump(path);
        ASSERT_TRUE(dumped.has_value());
        TIFFDirectoryHolder holder;
        // The loader is not told which variant it gets; it has to find byte order and width from
        // the header.
        ASSERT_EQ(loadBlock(loadFile(path), holder), NV_SUCCESS);
        ASSERT_EQ(holder->getEntryCount(), dumped->size());
        for (std::size_t i = 0; i < dumped->size(); ++i) {
            const TiffdumpEntry& d = (*dumped)[i];
            const TIFFDirectoryEntry& e = *holder->getEntry(i);
            SCOPED_TRACE(d.tag);
            EXPECT_EQ(e.tag, d.tag);
            EXPECT_EQ(e.type, d.type);
            EXPECT_EQ(e.count, d.count);
            if (e.type == TIFF_TYPE_ASCII) {
                EXPECT_EQ(std::string(e.value.begin(), e.value.end() - 1) + "\\0", d.values);
                continue;
            }
            // All entries that are not text go through getValueAsDouble here, so the test image
            // must not bring Undefined tags: those give NaN, and EXPECT_NEAR would fail.
            const std::vector<double> numbers = tiffdumpNumbers(d.values);
            ASSERT_EQ(numbers.size(), e.count);
            for (std::size_t k = 0; k < numbers.size(); ++k) {
                EXPECT_NEAR(e.getValueAsDouble(k), numbers[k], std::fabs(numbers[k]) * 1e-5) << k;
            }
        }
    }
}
