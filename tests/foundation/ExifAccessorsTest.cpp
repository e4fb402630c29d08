/*
 * Checks the EXIF directory code by building small tag trees in memory, running one operation on
 * them and comparing tags, values, types and return codes. The helpers make entries, hang
 * sub-directories below pointer tags and turn a tree back into tag lists, rational pairs or a
 * written length. The tests cover building a block from an image's directory, rational encoding,
 * orientation, resolution, pixel dimensions, trimming to a size limit and the field getters. Each
 * test builds its own tree, but steps within a test often depend on what earlier steps left in it.
 */
#include "foundation/ExifAccessors.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/ExifFieldGetters.h"
#include "TIFFTestSupport.h"

using namespace Norvane;
using namespace Norvane::test;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Tags = std::vector<std::uint16_t>;

// The count is in values of the given type, not in bytes: a text counts its characters and its
// NUL, a rational counts one for each pair.
std::unique_ptr<TIFFDirectoryEntry> makeEntry(std::uint16_t tag, std::uint16_t type, std::uint64_t count,
                                              const void* value)
{
    return std::make_unique<TIFFDirectoryEntry>(tag, type, count, value);
}

// Counts the terminating NUL, so a one-letter reference such as "N" has a count of 2.
std::unique_ptr<TIFFDirectoryEntry> asciiEntry(std::uint16_t tag, const std::string& text)
{
    return makeEntry(tag, TIFF_TYPE_ASCII, text.size() + 1, text.c_str());
}

// Makes an entry that adds exactly writtenSize bytes to a block: 12 for the entry itself and the
// rest for its value. A size of 112 gives 100 value bytes. The size must be at least 12, as the
// subtraction is unsigned and would wrap; the sizes used here also keep the value too long to fit
// inside the entry.
std::unique_ptr<TIFFDirectoryEntry> filler(std::uint16_t tag, std::uint64_t writtenSize)
{
    const Bytes bytes(writtenSize - 12, 0x5A);
    return makeEntry(tag, TIFF_TYPE_UNDEFINED, bytes.size(), bytes.data());
}

// Takes numerators and denominators in turn, so {1, 250} is the single value 1/250. The list needs
// an even length, as the halved count would drop an odd last number.
std::unique_ptr<TIFFDirectoryEntry> rationals(std::uint16_t tag, std::vector<std::uint32_t> pairs)
{
    return makeEntry(tag, TIFF_TYPE_RATIONAL, pairs.size() / 2, pairs.data());
}

// Returns the new sub-directory for the caller to fill after it has been attached. The reference
// is taken before the entry is moved away and stays good afterwards, because the move passes on
// ownership without moving the directory itself. It is good only as long as the parent keeps that
// entry.
TIFFDirectory& attach(TIFFDirectory& parent, std::uint16_t pointerTag)
{
    auto entry = makeEntry(pointerTag, TIFF_TYPE_LONG, 1, nullptr);
    entry->subDirectory = std::make_unique<TIFFDirectory>();
    TIFFDirectory& sub = *entry->subDirectory;
    parent.addEntry(std::move(entry));
    return sub;
}

// Lists the tags in the order the directory holds them, so comparisons check order as well as
// content. The loop relies on getEntry returning null past the last index.
Tags tagsOf(const TIFFDirectory& dir)
{
    Tags tags;
    for (std::size_t i = 0; const TIFFDirectoryEntry* e = dir.getEntry(i); ++i) {
        tags.push_back(e->tag);
    }
    return tags;
}

// Gives {0, 0} for a missing entry, another type or a count other than one. No test expects a zero
// denominator, so such an entry fails the comparison instead of crashing the test.
std::pair<std::uint32_t, std::uint32_t> rationalOf(const TIFFDirectoryEntry* e)
{
    std::uint32_t pair[2] = {};
    if (e != nullptr && e->type == TIFF_TYPE_RATIONAL && e->value.size() == 8) {
        std::memcpy(pair, e->value.data(), 8);
    }
    return {pair[0], pair[1]};
}

// Measures by really writing the block, so the trim tests compare the limit with true output and
// not with a second copy of the size arithmetic.
std::uint64_t writtenSize(TIFFDirectoryHolder& holder)
{
    Bytes bytes;
    EXPECT_EQ(writeBlock(holder, bytes), NV_SUCCESS);
    return bytes.size();
}

} // namespace

// The source holds a tag that would be copied, so the refusal comes from the lack of an EXIF
// directory and not from an empty source.
TEST(ExifBuild, ImageWithoutExifDirectoryHasNoBlock)
{
    TIFFDirectory source;
    source.setShort(274, 1);
    TIFFDirectoryHolder holder;
    EXPECT_EQ(buildExifDirectory(holder, source), NV_BAD_PARAMETER);
    EXPECT_EQ(holder, nullptr);
}

TEST(ExifBuild, CopiesTheImageLevelTagsAndDefaultsTheResolution)
{
    TIFFDirectory source;
    // Each tag's value is the tag number itself. Ten of these must not reach the block: 256 to
    // 259, 273, 277 to 279, 50000 and 65000. The resolution tags 282, 283 and 296 are left out on
    // purpose, so that the build has to supply them.
    for (std::uint16_t tag : {256, 257, 258, 259, 262, 270, 271, 272, 273, 274, 277, 278, 279, 301, 305, 306, 315,
                              318, 319, 529, 532, 33432, 50000, 65000}) {
        source.setShort(tag, tag);
    }
    TIFFDirectory& exif = attach(source, TIFF_TAG_EXIF_IFD);
    exif.addEntry(asciiEntry(36867, "2024:05:06 07:08:09"));
    attach(exif, TIFF_TAG_INTEROPERABILITY_IFD).addEntry(asciiEntry(1, "R98"));
    attach(source, TIFF_TAG_GPS_IFD).addEntry(asciiEntry(1, "N"));

    TIFFDirectoryHolder holder;
    ASSERT_EQ(buildExifDirectory(holder, source), NV_SUCCESS);
    // Nineteen tags: the fourteen copied ones, three resolution defaults and the two directory
    // pointers, in ascending order.
    EXPECT_EQ(tagsOf(*holder), (Tags{262, 270, 271, 272, 274, 282, 283, 296, 301, 305, 306, 315, 318, 319, 529, 532,
                                     33432, 34665, 34853}));
    EXPECT_EQ(rationalOf(holder->findEntry(282)), std::make_pair(72u, 1u));
    EXPECT_EQ(rationalOf(holder->findEntry(283)), std::make_pair(72u, 1u));
    EXPECT_EQ(holder->findEntry(296)->type, TIFF_TYPE_SHORT);
    EXPECT_EQ(holder->findEntry(296)->getValueAsDouble(0), 2);

    // The EXIF tree is a copy, down to the Interoperability directory.
    const TIFFDirectory* copiedExif = holder->findEntry(TIFF_TAG_EXIF_IFD)->subDirectory.get();
    ASSERT_NE(copiedExif, nullptr);
    // A different address shows that the block has a directory of its own and does not share the
    // source's.
    ASSERT_NE(copiedExif, &exif);
    ASSERT_NE(copiedExif->findEntry(TIFF_TAG_INTEROPERABILITY_IFD)->subDirectory, nullptr);
    EXPECT_NE(copiedExif->findEntry(TIFF_TAG_INTEROPERABILITY_IFD)->subDirectory->findEntry(1), nullptr);
    ASSERT_NE(holder->findEntry(TIFF_TAG_GPS_IFD)->subDirectory, nullptr);

    // Present resolution tags are copied as they are.
    source.setRational(282, 300);
    source.setShort(296, 3);
    ASSERT_EQ(buildExifDirectory(holder, source), NV_SUCCESS);
    EXPECT_EQ(rationalOf(holder->findEntry(282)), std::make_pair(300u, 1u));
    EXPECT_EQ(rationalOf(holder->findEntry(283)), std::make_pair(72u, 1u));
    EXPECT_EQ(holder->findEntry(296)->getValueAsDouble(0), 3);

    // And the block survives a write and a reload.
    Bytes bytes;
    ASSERT_EQ(writeBlock(holder, bytes), NV_SUCCESS);
    TIFFDirectoryHolder back;
    ASSERT_EQ(loadBlock(bytes, back), NV_SUCCESS);
    EXPECT_EQ(tagsOf(*back), tagsOf(*holder));
}

TEST(ExifRational, EncodesEachRangeOfValues)
{
    struct Row {
        const char* name;
        double x;
        std::uint32_t numerator, denominator;
    };
    // A whole number that fits 32 bits is kept over 1. Other values use the largest 32-bit number
    // on one side for precision: 0.5 * 4294967295 = 2147483647.5 is cut to 2147483647 as the
    // numerator, while for 1.5 the numerator is the largest and 4294967295 / 1.5 = 2863311530 the
    // denominator. Negative values and NaN become 0/1, and values too large stop at 4294967295/1.
    const Row rows[] = {
        {"whole", 72, 72, 1},
        {"whole 300", 300, 300, 1},
        {"half", 0.5, 2147483647u, 4294967295u},
        {"above one", 1.5, 4294967295u, 2863311530u},
        {"zero", 0, 0, 1},
        {"negative", -1, 0, 1},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 0, 1},
        {"largest numerator", 4294967295.0, 4294967295u, 1},
        {"beyond 32 bits", 1e10, 4294967295u, 1},
        {"infinity", std::numeric_limits<double>::infinity(), 4294967295u, 1},
        {"fraction above 2^31", 3000000000.5, 4294967295u, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new directory for each row, so a value left by the row before cannot pass for this
        // one's.
        TIFFDirectory dir;
        ASSERT_EQ(dir.setRational(282, r.x), NV_SUCCESS);
        EXPECT_EQ(rationalOf(dir.findEntry(282)), std::make_pair(r.numerator, r.denominator));
        EXPECT_EQ(dir.findEntry(282)->count, 1u);
    }
}

TEST(ExifOrientation, ReadsTheFirstValueOrMinusOne)
{
    TIFFDirectoryHolder holder;
    EXPECT_EQ(getExifOrientation(holder), -1);
    holder = std::make_unique<TIFFDirectory>();
    // A missing directory and a missing tag give the same -1.
    EXPECT_EQ(getExifOrientation(holder), -1);
    holder->setShort(274, 6);
    EXPECT_EQ(getExifOrientation(holder), 6);
    // Only the low 16 bits count: 0x10008 is 65544, and without its upper half it reads as 8.
    const std::uint32_t wide = 0x10008;
    holder->addEntry(makeEntry(274, TIFF_TYPE_LONG, 1, &wide));
    EXPECT_EQ(getExifOrientation(holder), 8);
    // An entry that is there but holds no number gives 0, unlike the -1 of an absent one; the text
    // "6" is not parsed. Adding a tag the directory already holds takes the place of the earlier
    // entry, which this test relies on.
    holder->addEntry(asciiEntry(274, "6"));
    EXPECT_EQ(getExifOrientation(holder), 0);
}

TEST(ExifOrientation, SetRefusesOutOfRangeAndSkipsAnAbsentOne)
{
    TIFFDirectoryHolder holder;
    EXPECT_EQ(setExifOrientation(holder, 6), NV_BAD_CONTEXT);
    holder = std::make_unique<TIFFDirectory>();
    holder->addEntry(asciiEntry(271, "Maker"));
    EXPECT_EQ(setExifOrientation(holder, 0), NV_BAD_PARAMETER);
    EXPECT_EQ(setExifOrientation(holder, 9), NV_BAD_PARAMETER);
    // Setting 1 where no orientation is stored succeeds without adding an entry, so the list still
    // holds only 271.
    EXPECT_EQ(setExifOrientation(holder, 1), NV_SUCCESS);
    EXPECT_EQ(tagsOf(*holder), (Tags{271}));
    EXPECT_EQ(setExifOrientation(holder, 6), NV_SUCCESS);
    EXPECT_EQ(getExifOrientation(holder), 6);
    // A refused value leaves the stored 6 as it was.
    EXPECT_EQ(setExifOrientation(holder, 9), NV_BAD_PARAMETER);
    EXPECT_EQ(getExifOrientation(holder), 6);
    // With an entry present, 1 is written over it; only an absent entry is skipped.
    EXPECT_EQ(setExifOrientation(holder, 1), NV_SUCCESS);
    EXPECT_EQ(getExifOrientation(holder), 1);
    EXPECT_EQ(holder->findEntry(274)->type, TIFF_TYPE_SHORT);
}

TEST(ExifResolution, GetAppliesDefaultsAndRangeOfTheUnit)
{
    float x = 0, y = 0;
    int unit = -1;
    TIFFDirectoryHolder holder;
    EXPECT_EQ(getExifResolution(holder, x, y, unit), NV_BAD_CONTEXT);

    holder = std::make_unique<TIFFDirectory>();
    // With neither resolution nor unit stored, the result is 72 by 72 with unit 2.
    ASSERT_EQ(getExifResolution(holder, x, y, unit), NV_SUCCESS);
    EXPECT_EQ(x, 72.0f);
    EXPECT_EQ(y, 72.0f);
    EXPECT_EQ(unit, 2);

    // Only the horizontal value is stored, and the vertical one follows it to 300 and does not
    // fall back to 72. The stored unit 4 is out of range and reads as 0, whereas an absent unit
    // reads as 2.
    holder->setRational(282, 300);
    holder->setShort(296, 4);
    ASSERT_EQ(getExifResolution(holder, x, y, unit), NV_SUCCESS);
    EXPECT_EQ(x, 300.0f);
    EXPECT_EQ(y, 300.0f);
    EXPECT_EQ(unit, 0);

    holder->addEntry(rationals(283, {1, 2}));
    holder->setShort(296, 3);
    ASSERT_EQ(getExifResolution(holder, x, y, unit), NV_SUCCESS);
    EXPECT_EQ(y, 0.5f);
    EXPECT_EQ(unit, 3);

    // The number 2 would be in range, but the entry is a BYTE and not a SHORT, so the unit reads
    // as 0.
    const std::uint8_t byteUnit = 2;
    holder->addEntry(makeEntry(296, TIFF_TYPE_BYTE, 1, &byteUnit));
    ASSERT_EQ(getExifResolution(holder, x, y, unit), NV_SUCCESS);
    EXPECT_EQ(unit, 0);
}

TEST(ExifResolution, SetWritesRationalsAndOnlyAKnownUnit)
{
    TIFFDirectoryHolder holder;
    EXPECT_EQ(setExifResolution(holder, 300, 300, 2), NV_BAD_CONTEXT);
    holder = std::make_unique<TIFFDirectory>();
    holder->setShort(296, 3);
    // The unknown unit 7 is passed over without an error: both resolutions are written and the
    // stored unit stays 3.
    ASSERT_EQ(setExifResolution(holder, 300, 0.5f, 7), NV_SUCCESS);
    EXPECT_EQ(rationalOf(holder->findEntry(282)), std::make_pair(300u, 1u));
    EXPECT_EQ(rationalOf(holder->findEntry(283)), std::make_pair(2147483647u, 4294967295u));
    EXPECT_EQ(holder->findEntry(296)->getValueAsDouble(0), 3);
    ASSERT_EQ(setExifResolution(holder, 96, 96, 1), NV_SUCCESS);
    EXPECT_EQ(holder->findEntry(296)->getValueAsDouble(0), 1);
}

TEST(ExifPixelDimensions, SwapExchangesValuesAndTypes)
{
    TIFFDirectoryHolder holder;
    EXPECT_EQ(swapExifPixelDimensions(holder), NV_BAD_CONTEXT);
    holder = std::make_unique<TIFFDirectory>();
    // Without an EXIF directory there is nothing to swap, which counts as success; only a missing
    // holder is an error.
    EXPECT_EQ(swapExifPixelDimensions(holder), NV_SUCCESS);

    TIFFDirectory& exif = attach(*holder, TIFF_TAG_EXIF_IFD);
    // The two differ in type as well as value, so a swap that moved only the numbers would show.
    const std::uint32_t width = 4000;
    const std::uint16_t height = 3000;
    exif.addEntry(makeEntry(40962, TIFF_TYPE_LONG, 1, &width));
    exif.addEntry(makeEntry(40963, TIFF_TYPE_SHORT, 1, &height));
    ASSERT_EQ(swapExifPixelDimensions(holder), NV_SUCCESS);
    EXPECT_EQ(exif.findEntry(40962)->type, TIFF_TYPE_SHORT);
    EXPECT_EQ(exif.findEntry(40962)->getValueAsDouble(0), 3000);
    EXPECT_EQ(exif.findEntry(40963)->type, TIFF_TYPE_LONG);
    EXPECT_EQ(exif.findEntry(40963)->getValueAsDouble(0), 4000);

    // With one of the two gone, the swap leaves neither: the remaining 40963 is removed and not
    // moved to 40962.
    exif.removeEntry(40962);
    ASSERT_EQ(swapExifPixelDimensions(holder), NV_SUCCESS);
    EXPECT_EQ(exif.getEntryCount(), 0u);
}

TEST(ExifTrim, LargeMakerNoteIsTheOnlyEntryRemoved)
{
    // Entries adding up to 70000 written bytes, 60012 of them the MakerNote.
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    holder->addEntry(filler(270, 4964));
    TIFFDirectory& exif = attach(*holder, TIFF_TAG_EXIF_IFD);
    exif.addEntry(filler(37500, 60012));
    exif.addEntry(filler(37510, 5000));
    attach(*holder, TIFF_TAG_GPS_IFD);

    // The 70000 bytes are 4964 + 60012 + 5000 and two pointer entries of 12. Taking out the
    // largest entry is enough, so the smaller ones must stay.
    EXPECT_TRUE(trimTIFFDirectory(holder, 65529));
    EXPECT_EQ(tagsOf(*holder), (Tags{270, 34665, 34853}));
    EXPECT_EQ(tagsOf(exif), (Tags{37510}));
    // An 8-byte header, 6 bytes for each of the three directories, then the entries left: 10014
    // bytes in all.
    EXPECT_EQ(writtenSize(holder), 8u + 3 * 6 + 4964 + 12 + 12 + 5000);

    // Now it fits: nothing more goes.
    EXPECT_FALSE(trimTIFFDirectory(holder, 65529));
    EXPECT_EQ(tagsOf(exif), (Tags{37510}));
}

TEST(ExifTrim, PointerEntriesStayWhateverTheSizes)
{
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    holder->setShort(274, 1);
    TIFFDirectory& exif = attach(*holder, TIFF_TAG_EXIF_IFD);
    exif.addEntry(filler(37500, 100));
    attach(exif, TIFF_TAG_INTEROPERABILITY_IFD).addEntry(filler(2, 50));
    attach(*holder, TIFF_TAG_GPS_IFD).addEntry(filler(2, 500));

    // No block can meet a limit of 0, so everything that may go does go. The pointers 34665, 34853
    // and 40965 stay, even where their directories have been emptied.
    EXPECT_TRUE(trimTIFFDirectory(holder, 0));
    EXPECT_EQ(tagsOf(*holder), (Tags{34665, 34853}));
    EXPECT_EQ(tagsOf(exif), (Tags{40965}));
    // The result tells whether an entry was removed, not whether the block fits: it is still over
    // the limit here, but nothing removable is left.
    EXPECT_FALSE(trimTIFFDirectory(holder, 0));
    TIFFDirectoryHolder empty;
    EXPECT_FALSE(trimTIFFDirectory(empty, 0));
}

TEST(ExifTrim, LimitCountsEveryByteOfTheWrittenBlock)
{
    // Four directories: their counts and next-directory offsets are 24 bytes
    // that a count of entries alone would miss.
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    TIFFDirectory& exif = attach(*holder, TIFF_TAG_EXIF_IFD);
    TIFFDirectory& interop = attach(exif, TIFF_TAG_INTEROPERABILITY_IFD);
    TIFFDirectory& gps = attach(*holder, TIFF_TAG_GPS_IFD);
    holder->addEntry(filler(270, 20000));
    exif.addEntry(filler(37500, 30000));
    interop.addEntry(filler(2, 100));
    gps.addEntry(filler(27, 300));
    // The part of the block that no trim can take away: the 8-byte header, 6 bytes for each of
    // four directories and 12 for each of three pointer entries, 68 in all.
    const std::uint64_t fixed = 8 + 4 * 6 + 3 * 12;

    // A block of exactly the limit stays; one byte over loses an entry.
    exif.addEntry(filler(37510, kExifApp1BlockLimit - fixed - 50400));
    ASSERT_EQ(writtenSize(holder), kExifApp1BlockLimit);
    EXPECT_FALSE(trimTIFFDirectory(holder, kExifApp1BlockLimit));

    // Replaces the 37510 entry added above with one a byte longer, so the block grows by exactly
    // that byte.
    exif.addEntry(filler(37510, kExifApp1BlockLimit - fixed - 50400 + 1));
    ASSERT_EQ(writtenSize(holder), kExifApp1BlockLimit + 1);
    EXPECT_TRUE(trimTIFFDirectory(holder, kExifApp1BlockLimit));
    // The largest entry goes, though a far smaller one would have made up for the single byte.
    EXPECT_EQ(exif.findEntry(37500), nullptr);
    EXPECT_LE(writtenSize(holder), kExifApp1BlockLimit);
    EXPECT_EQ(kExifApp1BlockLimit, 65527u);
}

TEST(ExifTrim, EqualSizesLeaveInTheOrderOfTheHeap)
{
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    for (std::uint16_t tag = 1; tag <= 4; ++tag) {
        holder->addEntry(filler(tag, 112));
    }
    const std::uint64_t full = 8 + 6 + 4 * 112;
    ASSERT_EQ(writtenSize(holder), full);
    // The block is 462 bytes and the limit 349. One removal leaves 350, still a byte over, so
    // exactly two entries have to go.
    EXPECT_TRUE(trimTIFFDirectory(holder, full - 112 - 1));
    // Tags 1 and 3 leave, not 1 and 2: among equal sizes the heap's order decides, not the tag
    // order. Changing how the heap is filled or compared can change which entries survive.
    EXPECT_EQ(tagsOf(*holder), (Tags{2, 4}));
}

namespace {

// A block with the fields the getters read.
TIFFDirectoryHolder fieldBlock()
{
    TIFFDirectoryHolder holder = std::make_unique<TIFFDirectory>();
    holder->addEntry(asciiEntry(271, "Canon"));
    holder->addEntry(makeEntry(272, TIFF_TYPE_ASCII, 5, "EOS R")); // no terminating NUL
    holder->addEntry(asciiEntry(306, "2024:05:06 07:08:09"));
    TIFFDirectory& exif = attach(*holder, TIFF_TAG_EXIF_IFD);
    exif.addEntry(asciiEntry(36867, "2024:05:06 07:08:00"));
    exif.addEntry(asciiEntry(37521, "12"));
    exif.addEntry(asciiEntry(36880, "+02:00"));
    // Four characters without a NUL, read as two pairs: "02" is the major version 2 and "31" the
    // minor version 31.
    exif.addEntry(makeEntry(36864, TIFF_TYPE_UNDEFINED, 4, "0231"));
    // An 8-byte character code followed by the 5 bytes of the comment. The count is given
    // explicitly because the code holds NULs, where a string length would stop.
    exif.addEntry(makeEntry(37510, TIFF_TYPE_UNDEFINED, 13, "ASCII\0\0\0Hello"));
    exif.addEntry(rationals(33434, {1, 250}));
    // 3/2 is stored where a whole number is wanted, so the getter has to refuse it; the 1/1 stored
    // under 41987 is accepted as 1.
    exif.addEntry(rationals(34850, {3, 2}));
    const std::uint16_t iso = 400;
    exif.addEntry(makeEntry(34855, TIFF_TYPE_SHORT, 1, &iso));
    exif.addEntry(rationals(41987, {1, 1}));
    const std::uint32_t longFlash = 0xFFFFFFFFu;
    exif.addEntry(makeEntry(37385, TIFF_TYPE_LONG, 1, &longFlash));
    exif.addEntry(asciiEntry(42032, "Owner"));
    TIFFDirectory& gps = attach(*holder, TIFF_TAG_GPS_IFD);
    const std::uint8_t version[] = {2, 3, 0, 0};
    gps.addEntry(makeEntry(0, TIFF_TYPE_BYTE, 4, version));
    // The references are in lower case to check that the getters accept them as well as capitals.
    gps.addEntry(asciiEntry(1, "n"));
    // 51 degrees, 30 minutes and 36 seconds: 51 + 30/60 + 36/3600 = 51.51.
    gps.addEntry(rationals(2, {51, 1, 30, 1, 36, 1}));
    gps.addEntry(asciiEntry(3, "w"));
    gps.addEntry(rationals(4, {0, 1, 7, 1, 3999, 100}));
    // A reference of 1 makes the altitude negative, so the 25/2 below reads as -12.5.
    const std::uint8_t below = 1;
    gps.addEntry(makeEntry(5, TIFF_TYPE_BYTE, 1, &below));
    gps.addEntry(rationals(6, {25, 2}));
    gps.addEntry(asciiEntry(12, "n"));
    gps.addEntry(rationals(13, {50, 1}));
    gps.addEntry(asciiEntry(18, "WGS-84"));
    return holder;
}

} // namespace

TEST(ExifGetters, ReadTextsBoundedByTheirValues)
{
    // The views filled below own no text, so the block is kept for the whole test.
    const TIFFDirectoryHolder holder = fieldBlock();
    std::string_view text, sub, offset;
    EXPECT_TRUE(getExifMake(holder, text));
    EXPECT_EQ(text, "Canon");
    // This value has no NUL, so its end must come from the entry's count. "Canon" has one, which
    // must not appear in the view.
    EXPECT_TRUE(getExifModel(holder, text));
    EXPECT_EQ(text, "EOS R");
    // A getter that finds nothing also clears its output: the view still held "EOS R" before this
    // call.
    EXPECT_FALSE(getExifSoftware(holder, text));
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(getExifCameraOwnerName(holder, text));
    EXPECT_EQ(text, "Owner");

    // Sub-seconds and offset are optional. This date has only an offset and the original date only
    // sub-seconds, and both calls succeed with the missing part empty. Without the date itself,
    // the call fails.
    EXPECT_TRUE(getExifDateTime(holder, text, sub, offset));
    EXPECT_EQ(text, "2024:05:06 07:08:09");
    EXPECT_TRUE(sub.empty());
    EXPECT_EQ(offset, "+02:00");
    EXPECT_TRUE(getExifDateTimeOriginal(holder, text, sub, offset));
    EXPECT_EQ(sub, "12");
    EXPECT_TRUE(offset.empty());
    EXPECT_FALSE(getExifDateTimeDigitized(holder, text, sub, offset));

    int major = 0, minor = 0;
    EXPECT_TRUE(getExifVersion(holder, major, minor));
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 31);
    std::string_view code, comment;
    EXPECT_TRUE(getExifUserComment(holder, code, comment));
    // The length is given because a view made from the literal alone would end at its first NUL.
    EXPECT_EQ(code, std::string_view("ASCII\0\0\0", 8));
    EXPECT_EQ(comment, "Hello");

    TIFFDirectoryHolder empty;
    EXPECT_FALSE(getExifMake(empty, text));
    EXPECT_FALSE(getExifCameraOwnerName(empty, text));
    // A block without an EXIF directory is a case of its own, as the owner's name is stored in
    // that directory and not at the top level.
    TIFFDirectoryHolder noExif = std::make_unique<TIFFDirectory>();
    EXPECT_FALSE(getExifCameraOwnerName(noExif, text));
}

TEST(ExifGetters, ReadNumbersOfTheRequiredTypes)
{
    const TIFFDirectoryHolder holder = fieldBlock();
    double d = 0;
    int i = 0;
    EXPECT_TRUE(getExifExposureTime(holder, d));
    EXPECT_EQ(d, 1.0 / 250);
    EXPECT_FALSE(getExifFNumber(holder, d));
    EXPECT_TRUE(getExifISOSpeed(holder, i));
    EXPECT_EQ(i, 400);
    EXPECT_FALSE(getExifExposureProgram(holder, i)); // 3/2 is not whole
    EXPECT_TRUE(getExifWhiteBalance(holder, i));
    EXPECT_EQ(i, 1);
    // The stored 0xFFFFFFFF does not fit a signed int and comes out as -1, with the call still
    // succeeding.
    EXPECT_TRUE(getExifFlash(holder, i));
    EXPECT_EQ(i, -1);

    std::array<int, 4> version{};
    EXPECT_TRUE(getExifGPSVersion(holder, version));
    EXPECT_EQ(version, (std::array<int, 4>{2, 3, 0, 0}));
    double latitude = 0, longitude = 0;
    std::string_view datum;
    EXPECT_TRUE(getExifGPSPosition(holder, latitude, longitude, datum));
    EXPECT_DOUBLE_EQ(latitude, 51.51);
    // 7 minutes and 3999/100 = 39.99 seconds, negative because the reference is west.
    EXPECT_DOUBLE_EQ(longitude, -(7 + 39.99 / 60) / 60);
    EXPECT_EQ(datum, "WGS-84");
    EXPECT_TRUE(getExifGPSAltitude(holder, d));
    EXPECT_EQ(d, -12.5);
    int unit = -1;
    EXPECT_TRUE(getExifGPSSpeed(holder, d, unit));
    EXPECT_EQ(d, 50);
    EXPECT_EQ(unit, 2);
    std::string_view text;
    EXPECT_FALSE(getExifGPSSatellites(holder, text));
}

TEST(ExifGetters, GPSCoordinatesRefuseWhatCannotBeConverted)
{
    struct Row {
        const char* name;
        std::vector<std::uint32_t> dms;
        std::string reference;
        bool ok;
        double degrees;
    };
    // Degrees must be whole, and minutes may have a fraction only if the seconds are zero: 61/2
    // minutes is 30.5 and gives 10 + 30.5/60, but the same with 5 seconds is refused. "NN" has a
    // count of 3 with its NUL, where a reference needs 2.
    const Row rows[] = {
        {"whole", {10, 1, 30, 1, 0, 1}, "S", true, -10.5},
        {"fractional minutes, no seconds", {10, 1, 61, 2, 0, 1}, "N", true, 10 + 30.5 / 60},
        {"fractional minutes with seconds", {10, 1, 61, 2, 5, 1}, "N", false, 0},
        {"fractional degrees", {21, 2, 0, 1, 0, 1}, "N", false, 0},
        {"zero degree denominator", {10, 0, 0, 1, 0, 1}, "N", false, 0},
        {"zero minute denominator", {10, 1, 0, 0, 0, 1}, "N", false, 0},
        {"zero second denominator", {10, 1, 0, 1, 5, 0}, "N", false, 0},
        {"two parts", {10, 1, 30, 1}, "N", false, 0},
        {"unknown reference", {10, 1, 0, 1, 0, 1}, "X", false, 0},
        {"reference of count 3", {10, 1, 0, 1, 0, 1}, "NN", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TIFFDirectory gps;
        gps.addEntry(rationals(2, r.dms));
        gps.addEntry(asciiEntry(1, r.reference));
        // No row expects 99, so the refused rows also show that the output is set to 0 and not
        // left alone.
        double degrees = 99;
        // The first letter is the one that makes the result negative: 10 degrees 30 minutes with
        // "S" gives -10.5.
        EXPECT_EQ(getGPSCoordinateWithRef(&gps, 2, 1, 'S', 'N', degrees), r.ok);
        EXPECT_DOUBLE_EQ(degrees, r.degrees);
    }
}
